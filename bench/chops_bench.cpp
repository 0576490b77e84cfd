// Channel operations (add, multiply, difference, screen) on 4000 x 3000 RGB images, one thread
// and all cores (not a test). Built with -DZARVEL_BENCH=ON; bench/chops_compare.py times
// cv2.add, cv2.multiply and cv2.absdiff next to it on the same data.
// Usage: chops_bench [a.rgb b.rgb]; prints one "name one_ms all_ms" line per case.

#include <cstdio>
#include <memory>
#include <vector>

#include "library_bench.hpp"

#include "compute/pool_cpu/ops/chops.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "image/image.hpp"

using namespace zarvel;
using raster::dynamic::DynamicImage;
using P = pipeline::PipelineOp;
namespace cops = compute::pool_cpu::ops;

namespace {

constexpr std::uint32_t W = 4000, H = 3000;

}  // namespace

int main(int argc, char** argv) {
    const DynamicImage a(*raster::buffer::Rgb8Buffer::from_raw(W, H, input_bytes(argc > 2 ? argv[1] : nullptr, std::size_t{W} * H * 3, 1)));
    const DynamicImage b(*raster::buffer::Rgb8Buffer::from_raw(W, H, input_bytes(argc > 2 ? argv[2] : nullptr, std::size_t{W} * H * 3, 2)));
    const auto sb = std::make_shared<const image::Image>(image::Image::from_dynamic(b));
    struct Case {
        const char* name;
        compute::registry::CpuExecutor run;
        P op;
    };
    const std::vector<Case> cases{
        {"add", cops::cpu_execute_add, P(P::Add{.scale = 1.0, .offset = 0.0, .image = sb})},
        {"multiply", cops::cpu_execute_multiply, P(P::Multiply{.image = sb})},
        {"difference", cops::cpu_execute_difference, P(P::Difference{.image = sb})},
        {"screen", cops::cpu_execute_screen, P(P::Screen{.image = sb})},
        {"overlay", cops::cpu_execute_overlay, P(P::Overlay{.image = sb})},
        {"add_scaled", cops::cpu_execute_add, P(P::Add{.scale = 2.0, .offset = 10.0, .image = sb})},
    };
    for (const Case& c : cases) {
        auto once = [&] {
            auto r = c.run(a, c.op, "RGB");
            if (!r) std::printf("error: %s\n", r.error().message().c_str());
        };
        const double one =
            millis_one_thread(once);
        const double all = millis(once);
        std::printf("%s %.2f %.2f\n", c.name, one, all);
    }
}
