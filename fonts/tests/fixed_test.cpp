// The fixed-point rules of the glyph side.

#include <gtest/gtest.h>

#include <tuple>

#include "fixed.hpp"

namespace glyphmill::fixed {
namespace {

TEST(Fixed, MulDivRoundsHalvesAwayFromZero) {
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
    EXPECT_EQ(pix_round(-32), 0);
    EXPECT_EQ(pix_round(-33), -64);
    EXPECT_EQ(pix_floor(-1), -64);
    EXPECT_EQ(pix_ceil(1), 64);
    EXPECT_EQ(unit16_to_2_14(-5), -1);
    EXPECT_EQ(unit16_to_2_14(5), 1);
}

// Values as the reference rasteriser's own function gives them (the last bits of large
// vectors are lost to the pre-shift).
TEST(Fixed, VectorLength) {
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
    EXPECT_EQ(ft_vector_norm_len(192, 256), (NormLen{39321, 52429, 320}));
    EXPECT_EQ(ft_vector_norm_len(-192, 256), (NormLen{-39321, 52429, 320}));
}

}  // namespace
}  // namespace glyphmill::fixed
