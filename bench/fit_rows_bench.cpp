// The canvas executors (contain, pad, expand, crop border, flip) on a 4000 x 3000 RGB
// image, one thread and all cores (not a test). Built with -DZARVEL_BENCH=ON. Prints one
// "name one_ms all_ms" line per case; bench/fit_bench.py times them next to OpenCV.

#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "library_bench.hpp"

#include "compute/pool_cpu/ops/imageops.hpp"
#include "compute/pool_cpu/parallel.hpp"

using namespace zarvel;
using raster::dynamic::DynamicImage;
using P = pipeline::PipelineOp;
namespace cops = compute::pool_cpu::ops;

namespace {

}  // namespace

int main() {
    const std::uint32_t w = 4000, h = 3000;
    const DynamicImage im(*raster::buffer::Rgb8Buffer::from_raw(w, h, synthetic_bytes(std::size_t{w} * h * 3)));
    const DynamicImage mid(*raster::buffer::Rgb8Buffer::from_raw(3000, 2000, synthetic_bytes(std::size_t{3000} * 2000 * 3)));
    const std::uint32_t fill = 10 | (20 << 8) | (30 << 16) | (255u << 24);
    struct Case {
        const char* name;
        const DynamicImage* src;
        P op;
        decltype(&cops::cpu_execute_pad) run;
    };
    const Case cases[] = {
        {"contain_1000", &im, P(P::Contain{2, 1000, 1000}), cops::cpu_execute_contain},
        {"pad_1000", &im, P(P::Pad{2, fill, 1000, 1000, 0.5, 0.5}), cops::cpu_execute_pad},
        {"pad_no_resize", &mid, P(P::Pad{2, fill, 3000, 3000, 0.5, 0.5}), cops::cpu_execute_pad},
        {"expand_100", &im, P(P::Expand{100, 100, 100, 100, fill}), cops::cpu_execute_expand},
        {"crop_border_100", &im, P(P::CropBorder{100}), cops::cpu_execute_crop_border},
        {"flip", &im, P(P::Flip{}), cops::cpu_execute_flip},
    };
    for (const Case& c : cases) {
        auto once = [&] {
            auto r = c.run(*c.src, c.op, "RGB");
            if (!r) std::printf("error: %s\n", r.error().message().c_str());
        };
        // Inside a pool body every nested pool call runs inline: one thread.
        const double one = millis_one_thread(once);
        const double all = millis(once);
        std::printf("%s %.2f %.2f\n", c.name, one, all);
    }
}
