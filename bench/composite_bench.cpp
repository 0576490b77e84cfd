// Compositing (alpha composite, blend, composite through a mask, masked paste) on
// 4000 x 3000 RGBA images, one thread and all cores (not a test). Built with
// -DZARVEL_BENCH=ON; bench/composite_compare.py times cv2.addWeighted next to it.
// Prints one "name one_ms all_ms" line per case.

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "library_bench.hpp"

#include "compute/pool_cpu/ops/composite.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "image/image.hpp"

using namespace zarvel;
using raster::dynamic::DynamicImage;
using P = pipeline::PipelineOp;
namespace cops = compute::pool_cpu::ops;

namespace {

}  // namespace

int main() {
    constexpr std::uint32_t w = 4000, h = 3000;
    const DynamicImage a(*raster::buffer::Rgba8Buffer::from_raw(w, h, synthetic_bytes(std::size_t{w} * h * 4, 1)));
    const DynamicImage b(*raster::buffer::Rgba8Buffer::from_raw(w, h, synthetic_bytes(std::size_t{w} * h * 4, 2)));
    const DynamicImage m(*raster::buffer::Luma8Buffer::from_raw(w, h, synthetic_bytes(std::size_t{w} * h, 3)));
    const auto sb = std::make_shared<const image::Image>(image::Image::from_dynamic(b));
    const auto sm = std::make_shared<const image::Image>(image::Image::from_dynamic(m));
    struct Case {
        const char* name;
        compute::registry::CpuExecutor run;
        P op;
    };
    const std::vector<Case> cases{
        {"alpha_composite", cops::cpu_execute_alpha_composite, P(P::AlphaComposite{.image = sb})},
        {"blend", cops::cpu_execute_blend_module, P(P::BlendModule{.alpha = 0.3, .image = sb})},
        {"composite", cops::cpu_execute_composite_module, P(P::CompositeModule{.image = sb, .mask = sm})},
        {"paste_masked", cops::cpu_execute_paste,
         P(P::Paste{.left = 0, .upper = 0, .width = w, .height = h, .mask = sm, .image = sb})},
    };
    for (const Case& c : cases) {
        auto once = [&] {
            auto r = c.run(a, c.op, "RGBA");
            if (!r) std::printf("error: %s\n", r.error().message().c_str());
        };
        const double one = millis_one_thread(once);
        const double all = millis(once);
        std::printf("%s %.2f %.2f\n", c.name, one, all);
    }
}
