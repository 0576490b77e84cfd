// The fixed-point rules of the glyph side.

#include <gtest/gtest.h>

#include <tuple>

#include "fixed.hpp"

namespace glyphmill::fixed {
namespace fixed_test {

// Pins the rounding of the fixed-point helpers to exact integers, with a small tolerance for some
// angle results. Scales and unit vectors are 16.16, angles are degrees in 16.16 (0x5A0000 is 90),
// and the pixel roundings work on 26.6. Products and quotients round halves away from zero, while
// pix_round sends them up. The last test only asks that extreme input returns.
TEST(Fixed, MulDivRoundsHalvesAwayFromZero) {
    // Rounding works on the magnitude: 7 / 2 = 3.5 gives 4, and -7 gives -4. A zero divisor gives
    // 0x7FFFFFFF with the sign of the product, 0 counting as positive.
    const std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t> cases[] = {
        {7, 1, 2, 4}, {-7, 1, 2, -4}, {7, -1, 2, -4}, {-7, -1, -2, -4}, {5, 3, 0, 0x7FFFFFFF}, {-5, 3, 0, -0x7FFFFFFF},
        {0, 3, 0, 0x7FFFFFFF}, {1000, 64, 3, 21333}, {6, 1, 4, 2}, {-6, 1, 4, -2},
    };
    for (const auto& [a, b, c, want] : cases) EXPECT_EQ(ft_mul_div_long(a, b, c), want) << a << " " << b << " " << c;
}

TEST(Fixed, MulFixDivFixAndRoundings) {
    EXPECT_EQ(mul_fix(-0x8000, 1), -1);
    EXPECT_EQ(mul_fix(-0x7FFF, 1), 0);
    EXPECT_EQ(mul_fix(0x8000, 1), 1);
    EXPECT_EQ(mul_fix(0x7FFF, 1), 0);
    EXPECT_EQ(mul_fix(10, 0x8000), 5);
    EXPECT_EQ(mul_fix(2048, 14336), 448);
    EXPECT_EQ(mul_fix14(3, 0x2000), 2);   // 1.5 rounds up
    EXPECT_EQ(mul_fix14(-3, 0x2000), -2);  // and away from zero
    EXPECT_EQ(div_fix(64, 0x8000), 128);
    EXPECT_EQ(div_fix(-64, 0x8000), -128);
    EXPECT_EQ(div_fix(64, 0), 0x7FFFFFFF);
    EXPECT_EQ(div_fix(-64, 0), -0x7FFFFFFF);
    EXPECT_EQ(div_fix(1, 3), 21845);
    // -32 is half a pixel and goes up to 0, not away from zero as in mul_fix; -33 is nearer to
    // -64.
    EXPECT_EQ(pix_round(-32), 0);
    EXPECT_EQ(pix_round(-33), -64);
    EXPECT_EQ(pix_floor(-1), -64);
    EXPECT_EQ(pix_ceil(1), 64);
    // Two fraction bits are dropped to nearest: -5 / 4 = -1.25 gives -1, where a plain right shift
    // would give -2.
    EXPECT_EQ(unit16_to_2_14(-5), -1);
    EXPECT_EQ(unit16_to_2_14(5), 1);
}

// Values as the reference rasteriser's own function gives them (the last bits of large
// vectors are lost to the pre-shift).
TEST(Fixed, VectorLength) {
    // The exact length of (0x30000000, 0x40000000) is 1342177280; the 4 missing from the expected
    // value are such lost bits, so an exact square root would fail here.
    const std::tuple<std::int64_t, std::int64_t, std::int64_t> cases[] = {
        {0, -5, 5}, {-7, 0, 7}, {192, 256, 320}, {3, 4, 5}, {-300, 400, 500}, {1 << 20, 1 << 20, 1482910},
        {0x40000000, 0, 0x40000000}, {0x30000000, 0x40000000, 1342177276}, {123456, -654321, 665866}, {1, 1, 1},
    };
    for (const auto& [x, y, want] : cases) EXPECT_EQ(ft_vector_length_long(x, y), want) << x << " " << y;
}

TEST(Fixed, VectorNormLen) {
    EXPECT_EQ(ft_vector_norm_len(0, 0), (NormLen{0, 0, 0}));
    EXPECT_EQ(ft_vector_norm_len(-7, 0), (NormLen{-0x10000, 0, 7}));
    EXPECT_EQ(ft_vector_norm_len(0, -9), (NormLen{0, -0x10000, 9}));
    EXPECT_EQ(ft_vector_norm_len(64, 64), (NormLen{46341, 46341, 91}));
    // 192 / 320 is 0.6 and 256 / 320 is 0.8, in 16.16 about 39321.6 and 52428.8; the first comes
    // out one below its nearest integer.
    EXPECT_EQ(ft_vector_norm_len(192, 256), (NormLen{39321, 52429, 320}));
    EXPECT_EQ(ft_vector_norm_len(-192, 256), (NormLen{-39321, 52429, 320}));
}

TEST(Fixed, Atan2RoundsToSixteenthsAndNamesTheHalfTurnNegative) {
    // x comes first, unlike std::atan2: (0, 1) is 90 degrees. (-1, 0) gives -180, not 180.
    const std::tuple<std::int64_t, std::int64_t, std::int64_t> cases[] = {
        {0, 0, 0},          {1, 1, 0x2D0000},  {-1, 0, -0xB40000}, {0, -1, -0x5A0000}, {0, 1, 0x5A0000},
        {5, 0, 0},          {-3, 3, 0x870000}, {-3, -3, -0x870000}, {64, 0, 0},        {1 << 20, 1, 0},
    };
    for (const auto& [x, y, want] : cases) EXPECT_EQ(ft_atan2(x, y), want) << x << " " << y;
    EXPECT_EQ(ft_atan2(3, 4) % 16, 0);
    EXPECT_NEAR(static_cast<double>(ft_atan2(3, 4)) / 65536.0, 53.1301, 0.001);
}

TEST(Fixed, RotateUnitAndTangent) {
    // The vector (length, 0) is turned by the angle: 96 at 45 degrees gives 67.88 on both axes,
    // rounded to 68.
    const std::tuple<std::int64_t, std::int64_t, Vec64> cases[] = {
        {77, 0, {77, 0}},          {-5, 0, {-5, 0}},           {0, 0x123456, {0, 0}},        {64, 0x5A0000, {0, 64}},
        {96, 0x2D0000, {68, 68}},  {64, 0xB40000, {-64, 0}},   {64, -0x5A0000, {0, -64}},    {1000, 0x1E0000, {866, 500}},
        // whole turns are dropped before the quarter turns; the result does not change
        {64, 0x5A0000 + 1000 * ANGLE_2PI, {0, 64}},
    };
    for (const auto& [len, angle, want] : cases) EXPECT_EQ(ft_vector_rotate_long(len, angle), want) << len << " " << angle;
    EXPECT_EQ(ft_vector_rotate_long(64, 0x2D0000 + 8 * ANGLE_2PI), ft_vector_rotate_long(64, 0x2D0000));
    EXPECT_EQ(ft_vector_rotate_long(64, -0x2D0000 - 8 * ANGLE_2PI), ft_vector_rotate_long(64, -0x2D0000));
    EXPECT_EQ(ft_vector_unit(0), (Vec64{0x10000, 0}));
    EXPECT_EQ(ft_vector_unit(0x5A0000), (Vec64{0, 0x10000}));
    EXPECT_EQ(ft_tan(0), 0);
    EXPECT_NEAR(static_cast<double>(ft_tan(0x2D0000)), 65536.0, 2.0);
    EXPECT_EQ(ft_angle_diff(0, ANGLE_PI), ANGLE_PI);
    EXPECT_EQ(ft_angle_diff(ANGLE_PI, 0), ANGLE_PI);  // (-180°, 180°]
    // The difference is second minus first: 181 + 90 = 271 degrees, brought into range as -89.
    EXPECT_EQ(ft_angle_diff(-0x5A0000, 0xB40000 + 0x10000), -0x5A0000 + 0x10000);
}

// Values no outline gives: the arithmetic wraps, and answers, without undefined behaviour
// (the sanitizer build checks) or endless quarter turns.
TEST(Fixed, TrigonometryOfExtremeValuesReturns) {
    // INT64_MIN has no positive counterpart in 64 bits, so a plain negation would overflow;
    // INT64_MIN + 1 is the lowest value that has one.
    constexpr std::int64_t extremes[] = {INT64_MIN, INT64_MIN + 1, -(std::int64_t{1} << 40), INT64_MAX, std::int64_t{1} << 32};
    for (const auto a : extremes) {
        for (const auto b : extremes) {
            (void)ft_atan2(a, b);
            (void)ft_vector_length_long(a, b);
            (void)ft_vector_rotate_long(a, b);
        }
        (void)ft_vector_unit(a);
        (void)ft_tan(a);
    }
    SUCCEED();
}

}  // namespace fixed_test
}  // namespace glyphmill::fixed
