// Throughput of the CPU filter kernels on a 4000 x 3000 RGB image, on one
// thread and on all cores (not a test). Built with -DZARVEL_BENCH=ON.

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include "library_bench.hpp"

#include "compute/pool_cpu/ops/filter.hpp"
#include "compute/pool_cpu/parallel.hpp"

using namespace zarvel;
using raster::dynamic::DynamicImage;
using P = pipeline::PipelineOp;
namespace fx = compute::pool_cpu::ops::filter;

int main() {
    const std::uint32_t w = 4000, h = 3000;
    const std::vector<std::uint8_t> s = synthetic_bytes(std::size_t{w} * h * 3);
    const DynamicImage im(*raster::buffer::Rgb8Buffer::from_raw(w, h, s));
    P::Filter3x3 k3{{1, 2, 1, 2, 4, 2, 1, 2, 1}, 16, 0};
    struct Case {
        const char* name;
        P op;
        fx::ExecutorResult (*run)(const DynamicImage&, const P&, std::optional<std::string_view>);
    };
    const Case cases[] = {
        {"gaussian blur r=2", P(P::GaussianBlur{2.0f}), fx::execute_gaussian_blur},
        {"gaussian blur r=10", P(P::GaussianBlur{10.0f}), fx::execute_gaussian_blur},
        {"box blur r=5", P(P::BoxBlur{5}), fx::execute_box_blur},
        {"  rows only", P(P::BoxBlurXY{5.0f, 0.0f, 1}), fx::execute_box_blur},
        {"  columns only", P(P::BoxBlurXY{0.0f, 5.0f, 1}), fx::execute_box_blur},
        {"  copy only", P(P::BoxBlurXY{1e-9f, 1e-9f, 1}), fx::execute_box_blur},
        {"gaussian r=2", P(P::GaussianBlur{2.0f}), fx::execute_gaussian_blur},
        {"  rows only", P(P::BoxBlurXY{1.375f, 0.0f, 3}), fx::execute_box_blur},
        {"  columns only", P(P::BoxBlurXY{0.0f, 1.375f, 3}), fx::execute_box_blur},
        {"filter 3x3", P(k3), fx::execute_filter3x3},
        {"median 3", P(P::MedianFilter{3}), fx::execute_median_filter},
    };
    std::printf("%-20s %12s %12s   (%zu threads)\n", "4000x3000 RGB", "1 thread ms", "all cores ms",
                compute::pool_cpu::current_num_threads());
    for (const Case& c : cases) {
        auto once = [&] {
            auto r = c.run(im, c.op, "RGB");
            if (!r) std::printf("error: %s\n", r.error().message().c_str());
        };
        // Inside a pool body every nested pool call runs inline: one thread.
        const double one = millis_one_thread(once, 3);
        const double all = millis(once, 3);
        std::printf("%-20s %12.1f %12.1f\n", c.name, one, all);
    }
}
