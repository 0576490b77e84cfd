// Throughput of the CPU filter kernels on a 4000 x 3000 RGB image, and of the
// median on "I" and "F" images of that size, on one thread and on all cores
// (not a test). Built with -DZARVEL_BENCH=ON.

#include <chrono>
#include <cstdio>
#include <cstring>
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
    // s is copied rather than moved because the loop below reads it again.
    const DynamicImage im(*raster::buffer::Rgb8Buffer::from_raw(w, h, s));
    // Four-byte samples from the same bytes: integers, and floats of ordinary size.
    std::vector<std::uint8_t> ints(std::size_t{w} * h * 4), floats(ints.size());
    // Each sample comes from one byte: 0 to 255 maps to -100000 to 155000 for the integers and to
    // -7.25 to 120.25 for the floats, so both signs occur.
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
        const std::int32_t v = s[i] * 1000 - 100000;
        const float f = s[i] * 0.5f - 7.25f;
        std::memcpy(&ints[i * 4], &v, 4);
        std::memcpy(&floats[i * 4], &f, 4);
    }
    // The RGBA buffer serves as a plain container of four bytes per pixel; the "I" or "F" mode
    // given with the case tells the kernel how to read them.
    const DynamicImage im_i(*raster::buffer::Rgba8Buffer::from_raw(w, h, std::move(ints)));
    const DynamicImage im_f(*raster::buffer::Rgba8Buffer::from_raw(w, h, std::move(floats)));
    // The nine weights add up to 16, the same as the number after them, so dividing by it keeps
    // flat areas unchanged.
    P::Filter3x3 k3{{1, 2, 1, 2, 4, 2, 1, 2, 1}, 16, 0};
    // A null src selects the RGB image, so a case that sets src must also set the matching mode.
    struct Case {
        const char* name;
        P op;
        fx::ExecutorResult (*run)(const DynamicImage&, const P&, std::optional<std::string_view>);
        const DynamicImage* src = nullptr;
        const char* mode = "RGB";
    };
    // Indented names split up the case above them: a zero radius leaves out one direction, and
    // 1e-9 makes the blur itself negligible. The 1.375 belongs to a Gaussian of radius 2 done as
    // three box passes: one such box has variance 5 / 3.75 = 1.333, and three of them give 4,
    // which is 2 squared.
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
        {"median 3 I", P(P::MedianFilter{3}), fx::execute_median_filter, &im_i, "I"},
        {"median 3 F", P(P::MedianFilter{3}), fx::execute_median_filter, &im_f, "F"},
        {"median 5 F", P(P::MedianFilter{5}), fx::execute_median_filter, &im_f, "F"},
    };
    std::printf("%-20s %12s %12s   (%zu threads)\n", "4000x3000 RGB", "1 thread ms", "all cores ms",
                compute::pool_cpu::current_num_threads());
    for (const Case& c : cases) {
        auto once = [&] {
            auto r = c.run(c.src ? *c.src : im, c.op, c.mode);
            // An error is printed but doesn't stop the run, so the times printed for that case are
            // then those of a failing call.
            if (!r) std::printf("error: %s\n", r.error().message().c_str());
        };
        // Inside a pool body every nested pool call runs inline: one thread.
        const double one = millis_one_thread(once, 3);
        const double all = millis(once, 3);
        std::printf("%-20s %12.1f %12.1f\n", c.name, one, all);
    }
}
