// The SIMD generators against the CPU's: gradients and the Mandelbrot set.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "compute/pool_simd/ops/kernels.hpp"
#include "compute/telemetry.hpp"
#include "ops/generated.hpp"
#include "simd_diff.hpp"

namespace simd_generators_test {

namespace ad = zarvel::compute::pool_simd::ops::adapters;
namespace mf = zarvel::ops::module_fns;
using zarvel::test::bytes_of;
using Bytes = std::vector<std::uint8_t>;

// Offsets count from a width of 256: one byte a pixel for "1" and the radial gradient, four for
// "F" and "I".
TEST(SimdGenerators, Gradients) {
    const auto one = ad::simd_linear_gradient_generate("1").value();
    // Row 0 is 0, yet row 7 already reads 255: mode "1" holds clear or set, not the row number.
    for (std::size_t x = 0; x < 256; ++x) {
        EXPECT_EQ(one.as_bytes()[x], 0);
        EXPECT_EQ(one.as_bytes()[256 * 7 + x], 255);
    }
    const auto f = ad::simd_linear_gradient_generate("F").value();
    // Byte 1024 starts row 1, and 00 00 80 3F is 1.0 as a little-endian float: two pixels holding
    // their row number.
    EXPECT_EQ(Bytes(f.as_bytes().begin() + 1024, f.as_bytes().begin() + 1032), (Bytes{0, 0, 0x80, 0x3F, 0, 0, 0x80, 0x3F}));
    const auto i = ad::simd_linear_gradient_generate("I").value();
    EXPECT_EQ(Bytes(i.as_bytes().begin() + 1024 * 9, i.as_bytes().begin() + 1024 * 9 + 4), (Bytes{9, 0, 0, 0}));
    for (const char* mode : {"RGB", "LA", "LL"})
        EXPECT_EQ(ad::simd_linear_gradient_generate(mode).error().message(),
                  "SIMD LinearGradient is unsupported for the validated image layout/parameters");
    // The expected values fit sqrt(2 * squared distance from (128, 128)), cut to a whole number
    // and capped at 255. At (131, 128) that is sqrt(18) = 4.24, so 4; at (0, 0) it is 256, so 255.
    const auto r = ad::simd_radial_gradient_generate().value();
    const auto at = [&](std::size_t x, std::size_t y) { return r.as_bytes()[256 * y + x]; };
    EXPECT_EQ(at(128, 128), 0);
    EXPECT_EQ(at(131, 128), 4);
    EXPECT_EQ(at(120, 128), 11);
    EXPECT_EQ(at(2, 0), 254);
    EXPECT_EQ(at(0, 0), 255);
}

// The CPU's pixel function over the same grid.
Bytes cpu_mandelbrot(std::uint32_t w, std::uint32_t h, const std::array<double, 4>& e, std::int32_t q) {
    // Both ends of the extent are sampled, hence w - 1 and h - 1. With one column the step is
    // infinite, and infinity times x = 0 is NaN.
    const double dx = (e[2] - e[0]) / static_cast<double>(w - 1), dy = (e[3] - e[1]) / static_cast<double>(h - 1);
    // Adding 1 as unsigned keeps the largest q from overflowing. For q = 100, eps is 101 * 101 *
    // 2^-45, about 2.9e-10.
    const double q1 = static_cast<double>(static_cast<std::uint32_t>(q) + 1u), eps = q1 * q1 * 0x1p-45;
    Bytes out(std::size_t{w} * h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            out[std::size_t{y} * w + x] = mf::mandelbrot_pixel(e[0] + dx * x, e[1] + dy * y, q, eps);
    return out;
}

TEST(SimdGenerators, MandelbrotEqualsTheCpu) {
    struct Case {
        std::uint32_t w, h;
        std::array<double, 4> extent;
        std::int32_t q;
    };
    // The extent running from -0.5 to -0.5 has a step of 0, so all its pixels take the same point.
    const Case cases[] = {
        {64, 48, {-2.0, -1.5, 1.0, 1.5}, 100},   {17, 9, {-0.75, 0.0, -0.74, 0.01}, 1000},
        {33, 7, {-20.0, -20.0, 20.0, 20.0}, 2},  {8, 1, {-2.0, -1.0, 1.0, 1.0}, 50},
        {1, 9, {-2.0, -1.0, 1.0, 1.0}, 50},      {16, 16, {-0.5, 0.0, -0.5, 0.0}, 300},
        {40, 30, {-2.0, -1.5, 1.0, 1.5}, 255},
    };
    for (const Case& c : cases) {
        const auto simd = ad::simd_mandelbrot_generate(c.w, c.h, c.extent, c.q);
        ASSERT_TRUE(simd.has_value()) << c.w;
        EXPECT_EQ(bytes_of(*simd), cpu_mandelbrot(c.w, c.h, c.extent, c.q)) << c.w << "x" << c.h << " q" << c.q;
    }
    // Width or height 1: every coordinate on that axis is not a number, so nothing escapes.
    for (auto b : bytes_of(*ad::simd_mandelbrot_generate(9, 1, {-2.0, -1.0, 1.0, 1.0}, 50))) EXPECT_EQ(b, 0);
    // The right edge, 0, lies left of the left edge, 1, so the extent is refused.
    EXPECT_EQ(ad::simd_mandelbrot_generate(9, 9, {1.0, 0.0, 0.0, 1.0}, 50).error().message(),
              "SIMD Mandelbrot is unsupported for the validated image layout/parameters");
}

}  // namespace simd_generators_test
