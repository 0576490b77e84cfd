// Throughput of the CPU resize, reduce and rotate kernels on a 4928 x 3279 RGB
// image, on one thread and on all cores, in source megapixels per second.
// Build with -DZARVEL_BENCH=ON; run <build>/bench/geometry_bench [repeats] [cpu level].

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "compute/cpu_features.hpp"
#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "ops/vek_resize.hpp"

using namespace zarvel;
namespace geo = compute::pool_cpu::ops::geometry;
using raster::dynamic::DynamicImage;

namespace {

constexpr std::uint32_t W = 4928, H = 3279;

// The generator starts from a fixed seed, so each run times the same pixels.
DynamicImage photo() {
    // Smooth gradients with some texture, so no all-zero or constant shortcut applies.
    std::vector<std::uint8_t> s(std::size_t{W} * H * 3);
    std::uint32_t r = 12345;
    for (std::uint32_t y = 0; y < H; ++y)
        for (std::uint32_t x = 0; x < W; ++x) {
            // A linear congruential step; the unsigned overflow is intended and wraps modulo 2^32.
            r = r * 1664525u + 1013904223u;
            std::uint8_t* p = &s[(std::size_t{y} * W + x) * 3];
            // The noise comes from the high bits, as the low bits of such a generator repeat
            // quickly. It adds 0 to 7 to red and 0 to 31 to green, and the mask wraps the sum: at
            // the right edge 254 + 7 = 261 becomes 5.
            p[0] = static_cast<std::uint8_t>((x * 255 / W + (r >> 29)) & 0xFF);
            p[1] = static_cast<std::uint8_t>((y * 255 / H + (r >> 27)) & 0xFF);
            p[2] = static_cast<std::uint8_t>(((x + y) >> 4) & 0xFF);
        }
    return DynamicImage(*raster::buffer::Rgb8Buffer::from_raw(W, H, std::move(s)));
}

// Returns the fastest run, since interruptions by other work can only add time. repeats must be at
// least 1, otherwise the 1e30 start value comes back; main clamps it for that reason.
template <class F>
double best_seconds(int repeats, bool one_thread, F&& f) {
    double best = 1e30;
    for (int i = 0; i < repeats; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (one_thread) {
            // Work started inside the pool runs every nested loop on this thread.
            compute::pool_cpu::parallel_for(1, 1, [&](std::size_t, std::size_t) { f(); });
        } else {
            f();
        }
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

}  // namespace

// The red band as one 32-bit float ("F") or integer ("I") sample per pixel.
DynamicImage four_byte(const DynamicImage& rgb, bool is_float) {
    // The image must be W x H with three bytes per pixel, because the loop indexes by those
    // constants and not by the image's own size.
    const auto s = rgb.as_bytes();
    std::vector<std::uint8_t> b(std::size_t{W} * H * 4);
    for (std::size_t i = 0; i < std::size_t{W} * H; ++i) {
        if (is_float) {
            // A red value of 200 becomes 100.0 here and 100000 in the integer branch, whose range
            // of -100000 to 155000 also covers negative samples.
            const float f = s[i * 3] * 0.5f;
            std::memcpy(&b[i * 4], &f, 4);
        } else {
            const std::int32_t v = s[i * 3] * 1000 - 100000;
            std::memcpy(&b[i * 4], &v, 4);
        }
    }
    // Four bytes per pixel fit the RGBA buffer; the mode in the case table makes the kernels read
    // them as one sample.
    return DynamicImage(*raster::buffer::Rgba8Buffer::from_raw(W, H, std::move(b)));
}

int main(int argc, char** argv) {
    // atoi gives 0 for text that is no number, which the clamp turns into one run.
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    // A CPU level ("sse4.1", "plain") caps the kernels' fast paths, to time each path.
    compute::cpu_features::CpuLevel cap;
    // cap is used only after parse_level accepts the name; an unknown name leaves the level
    // uncapped without a message. The cap is set before any kernel is timed, so all cases share
    // it.
    if (argc > 2 && compute::cpu_features::parse_level(argv[2], cap)) compute::cpu_features::cap_level_for_testing(cap);
    const DynamicImage src = photo();
    const DynamicImage f_img = four_byte(src, true), i_img = four_byte(src, false);
    const double mp = double(W) * H / 1e6;
    // Cases without an image use the RGB source and pass no mode; the "F" and "I" cases need both
    // fields.
    struct Case {
        const char* name;
        pipeline::PipelineOp op;
        Result<DynamicImage> (*fn)(const DynamicImage&, const pipeline::PipelineOp&, std::optional<std::string_view>);
        const DynamicImage* image = nullptr;
        std::optional<std::string_view> mode = std::nullopt;
    };
    // 852 x 567 shrinks both sides by about 5.78, so the aspect ratio stays nearly the same. The
    // first Resize number selects the filter named in the label.
    const Case cases[] = {
        {"resize lanczos 852x567", pipeline::PipelineOp::Resize{3, 852, 567}, geo::execute_resize},
        {"resize bicubic 852x567", pipeline::PipelineOp::Resize{2, 852, 567}, geo::execute_resize},
        {"resize bilinear 852x567", pipeline::PipelineOp::Resize{1, 852, 567}, geo::execute_resize},
        {"reduce 2x2", pipeline::PipelineOp::Reduce{2, 2}, geo::execute_reduce},
        {"reduce 4x4", pipeline::PipelineOp::Reduce{4, 4}, geo::execute_reduce},
        {"rotate 30 nearest", pipeline::PipelineOp::Rotate{0, false, {}, true, 30.0, {}, {}}, geo::execute_rotate},
        {"rotate 30 bilinear", pipeline::PipelineOp::Rotate{1, false, {}, false, 30.0, {}, {}}, geo::execute_rotate},
        {"rotate 30 bicubic", pipeline::PipelineOp::Rotate{2, false, {}, false, 30.0, {}, {}}, geo::execute_rotate},
        {"transpose rotate_90", pipeline::PipelineOp::Transpose{2}, geo::execute_transpose},
        {"F resize lanczos", pipeline::PipelineOp::Resize{3, 852, 567}, geo::execute_resize, &f_img, "F"},
        {"I resize lanczos", pipeline::PipelineOp::Resize{3, 852, 567}, geo::execute_resize, &i_img, "I"},
        {"F reduce 2x2", pipeline::PipelineOp::Reduce{2, 2}, geo::execute_reduce, &f_img, "F"},
        {"I reduce 2x2", pipeline::PipelineOp::Reduce{2, 2}, geo::execute_reduce, &i_img, "I"},
        {"F reduce 3x3", pipeline::PipelineOp::Reduce{3, 3}, geo::execute_reduce, &f_img, "F"},
        {"I reduce 3x3", pipeline::PipelineOp::Reduce{3, 3}, geo::execute_reduce, &i_img, "I"},
    };
    std::printf("source %ux%u RGB (%.2f MP), %zu threads, best of %d\n", W, H, mp,
                compute::pool_cpu::current_num_threads(), repeats);
    std::printf("%-26s %14s %14s\n", "kernel", "1 thread MP/s", "all MP/s");
    for (const auto& c : cases) {
        double secs[2];
        // one doubles as the array index: secs[1] holds the one-thread time and secs[0] the time
        // on all cores.
        for (int one = 1; one >= 0; --one) {
            secs[one] = best_seconds(repeats, one == 1, [&] {
                auto r = c.fn(c.image ? *c.image : src, c.op, c.mode);
                // A failing kernel ends the program, so no rate is ever printed for work that
                // wasn't done.
                if (!r) {
                    std::fprintf(stderr, "%s: %s\n", c.name, r.error().display().c_str());
                    std::exit(1);
                }
            });
        }
        // Rates count source pixels, whatever the output size: 16.16 MP in 0.1 s prints as about
        // 161.6.
        std::printf("%-26s %14.1f %14.1f\n", c.name, mp / secs[1], mp / secs[0]);
    }
}
