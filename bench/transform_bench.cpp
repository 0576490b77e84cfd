// Throughput of the CPU transform kernel (affine and perspective, nearest,
// bilinear and bicubic) on a 4000 x 3000 RGB image, on one thread and on all
// cores, in output megapixels per second. bench/transform.py sets the same
// work next to OpenCV. Build with -DZARVEL_BENCH=ON; run
// <build>/bench/transform_bench [repeats].

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/pool_cpu/parallel.hpp"

using namespace zarvel;
namespace fx = compute::pool_cpu::ops::effects;
using raster::dynamic::DynamicImage;

namespace {

constexpr std::uint32_t W = 4000, H = 3000;

DynamicImage photo() {
    std::vector<std::uint8_t> s(std::size_t{W} * H * 3);
    std::uint32_t r = 12345;
    for (std::uint32_t y = 0; y < H; ++y)
        for (std::uint32_t x = 0; x < W; ++x) {
            r = r * 1664525u + 1013904223u;
            std::uint8_t* p = &s[(std::size_t{y} * W + x) * 3];
            p[0] = static_cast<std::uint8_t>((x * 255 / W + (r >> 29)) & 0xFF);
            p[1] = static_cast<std::uint8_t>((y * 255 / H + (r >> 27)) & 0xFF);
            p[2] = static_cast<std::uint8_t>(((x + y) >> 4) & 0xFF);
        }
    return DynamicImage(*raster::buffer::Rgb8Buffer::from_raw(W, H, std::move(s)));
}

template <class F>
double best_seconds(int repeats, bool one_thread, F&& f) {
    double best = 1e30;
    for (int i = 0; i < repeats; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (one_thread) compute::pool_cpu::parallel_for(1, 1, [&](std::size_t, std::size_t) { f(); });
        else f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::atoi(argv[1]) : 3;
    const DynamicImage src = photo();
    // Output -> source: a 30 degree turn about the centre at scale 1 / 0.9, as bench/transform.py.
    const double t = 30.0 * M_PI / 180.0, s = 0.9;
    const double a = s * std::cos(t), b = s * std::sin(t);
    const std::vector<double> affine{a, b, (1 - a) * W / 2 - b * H / 2, -b, a, b * W / 2 + (1 - a) * H / 2};
    const std::vector<double> persp{0.9, 0.12, 40.0, -0.08, 1.05, 30.0, 2e-5, -1.5e-5};
    std::printf("%-28s %12s %12s\n", "transform 4000x3000 RGB", "1 thread", "all cores");
    for (std::uint8_t method : {0, 1}) {
        for (std::uint8_t filter : {0, 1, 2}) {
            const auto& data = method == 0 ? affine : persp;
            auto run = [&] {
                if (!fx::op_transform(src, W, H, method, data, filter, 0, false, std::nullopt)) std::abort();
            };
            const double one = best_seconds(repeats, true, run), all = best_seconds(repeats, false, run);
            static const char* FILTERS[] = {"nearest", "bilinear", "bicubic"};
            std::printf("%-12s %-15s %9.1f Mpx/s %6.1f Mpx/s\n", method == 0 ? "affine" : "perspective",
                        FILTERS[filter], W * H / 1e6 / one, W * H / 1e6 / all);
        }
    }
}
