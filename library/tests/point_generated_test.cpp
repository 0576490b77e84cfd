// Point tables and the generated images: gradients and the Mandelbrot.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ops/generated.hpp"
#include "ops/point.hpp"

namespace {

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

}  // namespace
