// Layout conversions between the pixel buffers.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "raster/dynamic.hpp"
#include "raster_test_util.hpp"

namespace raster_convert_test {

using zarvel::raster::dynamic::DynamicVariant;
using zarvel::test::ints;
using zarvel::test::make_dyn;
using V = DynamicVariant;

// One pixel through all five conversions. The sample values tell the rules apart
// (saturation against narrowing, the luminance order, float edge cases).
struct ConvertCase {
    // Used as the test name suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char* id;
    V v;
    // Doubles hold 8-bit, 16-bit and float samples alike, including NaN and infinity, so one table
    // serves every layout.
    std::vector<double> in;
    // Expected samples of a single pixel; the test repeats them to match its wider image.
    std::vector<int> luma8, luma_alpha8, rgb8, rgba8, luma16;
};

// Carries only the parameter. The plain TEST further down shares the name but not this fixture:
// parameterised tests run under the prefixed suite AllLayouts/Conversions.
class Conversions : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(Conversions, EveryTarget) {
    const auto& c = GetParam();
    // Three copies of the pixel over a 3 x 1 image: every pixel is converted alike.
    std::vector<double> in;
    for (int i = 0; i < 3; ++i) in.insert(in.end(), c.in.begin(), c.in.end());
    const auto d = make_dyn(c.v, 3, 1, in);
    // Repeats the expected pixel as often as the input was repeated. The count here, the loop
    // above and the image width of 3 must change together.
    const auto rep = [](const std::vector<int>& px) {
        std::vector<int> out;
        for (int i = 0; i < 3; ++i) out.insert(out.end(), px.begin(), px.end());
        return out;
    };
    const auto l8 = d.to_luma8();
    EXPECT_EQ(l8.dimensions(), d.dimensions());
    EXPECT_EQ(ints(l8.samples()), rep(c.luma8)) << "to_luma8";
    EXPECT_EQ(ints(d.to_luma_alpha8().samples()), rep(c.luma_alpha8)) << "to_luma_alpha8";
    EXPECT_EQ(ints(d.to_rgb8().samples()), rep(c.rgb8)) << "to_rgb8";
    EXPECT_EQ(ints(d.to_rgba8().samples()), rep(c.rgba8)) << "to_rgba8";
    EXPECT_EQ(ints(d.to_luma16().samples()), rep(c.luma16)) << "to_luma16";
}

const double NaN = std::nan("");
const double INF = std::numeric_limits<double>::infinity();

// The luma16 column shows where luminance is taken. For 8-bit colour it is rounded first and then
// widened: 141 * 257 = 36237. For floats it is scaled directly: 0.5 gives 32768, not 128 * 257 =
// 32896. For Rgb16 it is computed at full depth and then narrowed: 19714 / 257 is 76.7, so luma8
// is 77. A one-channel 300 saturates to 255, while the same grey with alpha is rescaled to 1. NaN
// ends at full scale and negative infinity at zero.
INSTANTIATE_TEST_SUITE_P(
    AllLayouts, Conversions,
    ::testing::Values(
        ConvertCase{"luma8", V::ImageLuma8, {77}, {77}, {77, 255}, {77, 77, 77}, {77, 77, 77, 255}, {19789}},
        ConvertCase{"lumaa8", V::ImageLumaA8, {77, 9}, {77}, {77, 9}, {77, 77, 77}, {77, 77, 77, 9}, {19789}},
        ConvertCase{"rgb8", V::ImageRgb8, {100, 150, 200}, {141}, {141, 255}, {100, 150, 200}, {100, 150, 200, 255},
                    {36237}},
        ConvertCase{"rgba8_red", V::ImageRgba8, {255, 0, 0, 7}, {76}, {76, 7}, {255, 0, 0}, {255, 0, 0, 7}, {19532}},
        // "I" bytes 1, 0, 0, 0 are read as RGBA: the mode is not interpreted.
        ConvertCase{"rgba8_i_bytes", V::ImageRgba8, {1, 0, 0, 0}, {0}, {0, 0}, {1, 0, 0}, {1, 0, 0, 0}, {0}},
        ConvertCase{"luma16_saturates", V::ImageLuma16, {300}, {255}, {255, 255}, {255, 255, 255},
                    {255, 255, 255, 255}, {300}},
        ConvertCase{"luma16_small", V::ImageLuma16, {129}, {129}, {129, 255}, {129, 129, 129}, {129, 129, 129, 255},
                    {129}},
        ConvertCase{"lumaa16_rescales", V::ImageLumaA16, {300, 65535}, {1}, {1, 255}, {1, 1, 1}, {1, 1, 1, 255},
                    {300}},
        ConvertCase{"lumaa16_max", V::ImageLumaA16, {65535, 0}, {255}, {255, 0}, {255, 255, 255}, {255, 255, 255, 0},
                    {65535}},
        ConvertCase{"rgb16", V::ImageRgb16, {65535, 128, 385}, {77}, {77, 255}, {255, 0, 1}, {255, 0, 1, 255},
                    {19714}},
        ConvertCase{"rgba16", V::ImageRgba16, {1000, 2000, 3000, 32768}, {7}, {7, 128}, {4, 8, 12},
                    {4, 8, 12, 128}, {1815}},
        ConvertCase{"rgb32f_nan", V::ImageRgb32F, {0.5, 1.5, NaN}, {255}, {255, 255}, {128, 255, 255},
                    {128, 255, 255, 255}, {65535}},
        ConvertCase{"rgb32f_small", V::ImageRgb32F, {-0.25, 0.0, 0.002}, {0}, {0, 255}, {0, 0, 1}, {0, 0, 1, 255},
                    {0}},
        ConvertCase{"rgb32f_grey", V::ImageRgb32F, {0.5, 0.5, 0.5}, {128}, {128, 255}, {128, 128, 128},
                    {128, 128, 128, 255}, {32768}},
        ConvertCase{"rgb32f_white", V::ImageRgb32F, {1, 1, 1}, {255}, {255, 255}, {255, 255, 255},
                    {255, 255, 255, 255}, {65535}},
        ConvertCase{"rgb32f_mixed", V::ImageRgb32F, {0.25, 0.6, 0.9}, {135}, {135, 255}, {64, 153, 230},
                    {64, 153, 230, 255}, {34704}},
        ConvertCase{"rgb32f_pos_inf", V::ImageRgb32F, {INF, 0, 0}, {255}, {255, 255}, {255, 0, 0}, {255, 0, 0, 255},
                    {65535}},
        ConvertCase{"rgb32f_neg_inf", V::ImageRgb32F, {-INF, 0, 0}, {0}, {0, 255}, {0, 0, 0}, {0, 0, 0, 255}, {0}},
        ConvertCase{"rgba32f", V::ImageRgba32F, {0.5, 1.5, NaN, -1.0}, {255}, {255, 0}, {128, 255, 255},
                    {128, 255, 255, 0}, {65535}}),
    [](const auto& info) { return std::string(info.param.id); });

TEST(Conversions, SameLayoutIsACopyAndOddSizesKeepTheirShape) {
    std::vector<double> s;
    // The 60 samples run from 0 to 236 in steps of 4 without repeating, so a dropped or swapped
    // sample cannot go unnoticed.
    for (int i = 0; i < 5 * 3 * 4; ++i) s.push_back(i * 4 % 256);
    const auto d = make_dyn(V::ImageRgba8, 5, 3, s);
    const auto c = d.to_rgba8();
    EXPECT_EQ(ints(c.samples()), ints(d.as_bytes()));
    // to_rgba8 leaves its source intact and must return separate storage even when no conversion
    // is needed, whereas into_rgba8 on an rvalue may hand over the original.
    EXPECT_NE(static_cast<const void*>(c.samples().data()), static_cast<const void*>(d.as_bytes().data()));
    const auto l = d.to_luma16();
    // Unequal odd sides catch a conversion that swaps width and height, which a square image would
    // hide.
    EXPECT_EQ(l.dimensions(), (std::pair<std::uint32_t, std::uint32_t>{5, 3}));
    // With no samples to convert, the result must still carry the height of 4 instead of
    // collapsing to 0 x 0.
    const auto e = make_dyn(V::ImageRgb16, 0, 4, {});
    EXPECT_EQ(e.to_luma8().dimensions(), (std::pair<std::uint32_t, std::uint32_t>{0, 4}));
}

}  // namespace raster_convert_test
