// Point tables and the generated images: gradients and the Mandelbrot.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "compute/cpu_features.hpp"
#include "cpu_level_guard.hpp"
#include "ops/generated.hpp"
#include "ops/point.hpp"

namespace point_generated_test {

using namespace zarvel;
namespace mf = ops::module_fns;

TEST(EvalTables, ReplicateOrRefuse) {
    const image::Image rgb = *image::Image::new_(1, 1, "RGB", 0);
    std::vector<std::uint8_t> t256(256, 1), t768(768, 2), t300(300, 3);
    struct Case { std::size_t bands; const std::vector<std::uint8_t>* table; std::string message; };
    for (const Case& c : {Case{0, &t256, "invalid band count"}, Case{5, &t256, "invalid band count"},
                          Case{1, &t768, "wrong number of lut entries: expected 256 or 256 got 768"},
                          Case{3, &t300, "wrong number of lut entries: expected 256 or 768 got 300"}}) {
        const auto r = mf::eval_replicated(rgb, *c.table, c.bands);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
    }
    ASSERT_TRUE(mf::eval_replicated(rgb, t256, 3));
    ASSERT_TRUE(mf::eval_replicated_for_image(rgb, t768));
    const auto l = mf::eval_point_transform(*image::Image::new_(1, 1, "L", 0), 1.0, 0.0);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message(), "point operation not supported for this mode");
}

// The "F" transform against its steps written out in double, on samples that test the
// conversions (NaN payloads, infinities, zeros of both signs, subnormals, huge values),
// at the level in force and at the plain level, over lengths around the vector blocks.
TEST(PointTransform, FloatSamplesFollowTheDoubleSteps) {
    namespace cf = compute::cpu_features;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const std::vector<float> special{0.0f, -0.0f, 1.5f, -2.25f, nan, -nan, std::bit_cast<float>(0x7FC12345u),
                                     std::bit_cast<float>(0x7F800001u), inf, -inf, 1e-45f, -1e-40f, 3.4e38f,
                                     -3.4e38f, 16777217.0f, 0.1f, 255.75f};
    const double dnan = std::numeric_limits<double>::quiet_NaN();
    for (const std::uint32_t w : {1u, 7u, 8u, 17u, 600u}) {
        std::vector<float> v(std::size_t{w} * 3);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = special[(i * 7) % special.size()] * (i % 5 == 4 ? 1.0f : 1.0f + float(i) / 64);
        std::vector<std::uint8_t> bytes(v.size() * 4);
        std::memcpy(bytes.data(), v.data(), bytes.size());
        const image::Image im = *image::Image::frombytes_with_data("F", w, 3, bytes);
        for (const auto& [scale, offset] : {std::pair{2.0, 1.0}, std::pair{-0.1, 1e-300}, std::pair{1e300, -7.5},
                                            std::pair{0.0, 0.0}, std::pair{dnan, 1.0}, std::pair{1.0, dnan},
                                            std::pair{double(inf), 0.0}}) {
            std::vector<std::uint32_t> want(v.size());
            for (std::size_t i = 0; i < v.size(); ++i)
                want[i] = std::bit_cast<std::uint32_t>(static_cast<float>(offset + static_cast<double>(v[i]) * scale));
            for (const bool plain : {false, true}) {
                const test::ScopedCpuLevel at(plain ? cf::CpuLevel::Plain : cf::level());
                const auto r = mf::eval_point_transform(im, scale, offset);
                ASSERT_TRUE(r);
                EXPECT_EQ(*r->mode(), "F");
                const auto px = *r->materialized_shared();
                std::vector<std::uint32_t> got(v.size());
                ASSERT_EQ(px->as_bytes().size(), got.size() * 4);
                std::memcpy(got.data(), px->as_bytes().data(), px->as_bytes().size());
                if (std::isnan(scale) || std::isnan(offset)) {
                    // Two NaN operands: which payload survives is the compiler's operand order.
                    for (const std::uint32_t g : got) EXPECT_TRUE(std::isnan(std::bit_cast<float>(g)));
                } else {
                    EXPECT_EQ(got, want) << w << " " << scale << " " << offset << " " << plain;
                }
            }
        }
    }
}

TEST(Mandelbrot, PixelValuesAndTheWideCounter) {
    const double eps2 = 9.0 * 0x1p-45;
    EXPECT_EQ(mf::mandelbrot_pixel(-17.0, 0.0, 2, eps2), 127);
    EXPECT_EQ(mf::mandelbrot_pixel(3.0, 0.0, 2, eps2), 255);
    EXPECT_EQ(mf::mandelbrot_pixel(2.0, 0.0, 2, eps2), 126);
    EXPECT_EQ(mf::mandelbrot_pixel(0.0, 0.0, 2, eps2), 0);
    // Just outside the cusp a point runs millions of steps before it escapes, so
    // 255 * k leaves the 32-bit range: the value still comes out without overflow.
    constexpr std::int32_t q = 2147483647;
    const double eps = 4611686018427387904.0 * 0x1p-45;
    const std::uint8_t v = mf::mandelbrot_pixel(0.25 + 1e-13, 0.0, q, eps);
    EXPECT_EQ(v, 0);  // |wrapped 255k| < q for every k <= q + 1
}

}  // namespace point_generated_test
