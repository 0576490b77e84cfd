// The GPU admission's edge search of a filtered rotation (does any output pixel
// sample a source position just below the edge?) against the CPU rotation it
// guards, on thin and square L images: both times and their ratio, for which the
// search should stay a small share on every shape. The search runs on one
// thread, the rotation on the pool. Both start from the CPU's matrix, whose
// decimal rounding of the sine and cosine is most of a small search: its time is
// shown apart. Built with -DZARVEL_BENCH=ON.
// Usage: rotate_edge_bench [repeats]; prints one line per case.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "library_bench.hpp"

#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_gpu/admission/geometry.hpp"

using namespace zarvel;
using raster::dynamic::DynamicImage;
using Rotate = pipeline::PipelineOp::Rotate;

namespace {

double ulps(double angle, int n) {
    for (int i = 0; i < std::abs(n); ++i) angle = std::nextafter(angle, n > 0 ? INFINITY : -INFINITY);
    return angle;
}

struct Case {
    const char* name;
    std::uint32_t width, height;
    double angle;
    bool expand;
};

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::atoi(argv[1]) : 3;
    const Case cases[] = {
        {"1 x 2^28, 30 deg", 1, 1u << 28, 30.0, false},
        {"2^28 x 1, 30 deg", 1u << 28, 1, 30.0, false},
        {"16384^2, 30 deg", 16384, 16384, 30.0, false},
        {"16384^2, 45 deg", 16384, 16384, 45.0, false},
        {"16382^2, 90 deg - 3 ulps, expanded", 16382, 16382, ulps(90.0, -3), true},
        // Thin expanded rotations: an ulp or two from a right angle, and a hair from none.
        {"1 x (2^27 - 1), 90 deg + 1 ulp, expanded", 1, (1u << 27) - 1, ulps(90.0, 1), true},
        {"2^26 x 1, 360 deg - 1 ulp, expanded", 1u << 26, 1, ulps(360.0, -1), true},
        {"3 x 2^25, 270 deg - 1 ulp, expanded", 3, 1u << 25, ulps(270.0, -1), true},
        {"2^22 x 8, 0.0001 deg, expanded", 1u << 22, 8, 0.0001, true},
        {"8 x 2^22, 0.0001 deg, expanded", 8, 1u << 22, 0.0001, true},
        {"1024^2, 30 deg, expanded", 1024, 1024, 30.0, true},
        {"64^2, 30 deg, expanded", 64, 64, 30.0, true},
        {"16^2, 30 deg, expanded", 16, 16, 30.0, true},
        // An output past MAX_PIXELS: both refuse it at once.
        {"1 x 40e6, 45 deg, expanded", 1, 40'000'000, 45.0, true},
    };
    std::printf("%-42s %10s %12s %12s %10s  %s\n", "case", "matrix ms", "search ms", "rotate ms", "ratio",
                "edge found");
    for (const Case& c : cases) {
        const std::size_t n = std::size_t{c.width} * c.height;
        auto buffer = raster::buffer::Luma8Buffer::from_raw(c.width, c.height, synthetic_bytes(n));
        const DynamicImage image(std::move(*buffer));
        const Rotate op{.filter = 1, .expand = c.expand, .angle = c.angle};
        bool edge = false, refused = false;
        const auto [search, rotate] = millis_pair(
            [&] {
                edge = compute::pool_gpu::gpu_rotate_samples_below_map_edge(op, image.variant(), "L", c.width,
                                                                             c.height);
            },
            [&] {
                const auto out = compute::pool_cpu::ops::geometry::rotate_sampled(image, op, "L");
                refused = !out;
            },
            repeats);
        volatile std::uint32_t sink = 0;
        const double matrix = millis(
            [&] {
                sink = compute::pool_cpu::ops::geometry::rotation_matrix(c.width, c.height, c.angle, c.expand,
                                                                         std::nullopt, std::nullopt)
                           .width;
            },
            repeats);
        std::printf("%-42s %10.4f %12.4f %12.4f %10.2e  %s\n", c.name, matrix, search, rotate, search / rotate,
                    refused ? "refused" : edge ? "yes" : "no");
    }
    return 0;
}
