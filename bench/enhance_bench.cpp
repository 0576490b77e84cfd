// The four enhancers (brightness, contrast, colour, sharpness) on a 4000 x 3000 RGB image,
// one thread and all cores (not a test). Built with -DZARVEL_BENCH=ON.
// With a file argument it reads the raw RGB bytes from it, so bench/enhance_compare.py can time
// OpenCV on the same data; it then prints one "name one_ms all_ms" line per case.

#include <cstdio>
#include <optional>
#include <vector>

#include "library_bench.hpp"

#include "compute/pool_cpu/ops/enhance.hpp"
#include "compute/pool_cpu/parallel.hpp"

using namespace zarvel;
using raster::dynamic::DynamicImage;
using P = pipeline::PipelineOp;
namespace cops = compute::pool_cpu::ops;

int main(int argc, char** argv) {
    const std::uint32_t w = 4000, h = 3000;
    const std::vector<std::uint8_t> s = input_bytes(argc > 1 ? argv[1] : nullptr, std::size_t{w} * h * 3);
    const DynamicImage im(*raster::buffer::Rgb8Buffer::from_raw(w, h, s));
    struct Case {
        const char* name;
        P op;
        Result<DynamicImage> (*run)(const DynamicImage&, const P&, std::optional<std::string_view>);
    };
    const Case cases[] = {
        {"brightness", P(P::Brightness{0.7}), cops::cpu_execute_brightness},
        {"contrast", P(P::Contrast{1.5}), cops::cpu_execute_contrast},
        {"saturation", P(P::ColorSaturation{0.5}), cops::cpu_execute_color_saturation},
        {"sharpness", P(P::Sharpness{2.0}), cops::cpu_execute_sharpness},
    };
    for (const Case& c : cases) {
        auto once = [&] {
            auto r = c.run(im, c.op, "RGB");
            if (!r) std::printf("error: %s\n", r.error().message().c_str());
        };
        // Inside a pool body every nested pool call runs inline: one thread.
        const double one = millis_one_thread(once);
        const double all = millis(once);
        std::printf("%s %.2f %.2f\n", c.name, one, all);
    }
}
