// The sample rules: saturating casts, narrowing, widening and luma.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "raster/traits/primitive.hpp"

namespace pr = zarvel::raster::traits::primitive;

namespace raster_primitive_test {

// The fraction is cut towards zero, so 254.9 gives 254 and -7.7 gives -7. NaN becomes 0 here,
// while the unit float rules further down send it to full scale; the two must not be interchanged.
TEST(SaturateCast, ClampsTruncatesAndSendsNanToZero) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(pr::saturate_cast<std::uint8_t>(std::nanf("")), 0);
    EXPECT_EQ(pr::saturate_cast<std::uint8_t>(-inf), 0);
    EXPECT_EQ(pr::saturate_cast<std::uint8_t>(inf), 255);
    EXPECT_EQ(pr::saturate_cast<std::uint8_t>(255.9f), 255);
    EXPECT_EQ(pr::saturate_cast<std::uint8_t>(254.9f), 254);
    EXPECT_EQ(pr::saturate_cast<std::uint8_t>(-0.9f), 0);
    // 2^31 as float is above INT32_MAX; -2^31 is exactly the minimum.
    EXPECT_EQ(pr::saturate_cast<std::int32_t>(2147483648.0f), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(pr::saturate_cast<std::int32_t>(-2147483648.0f), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(pr::saturate_cast<std::int32_t>(-1e30), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(pr::saturate_cast<std::uint64_t>(1e300), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(pr::saturate_cast<std::int64_t>(-7.7), -7);
    // Integer sources are clamped as well. A plain cast would wrap -5 to 65531 and 70000 to 4464.
    EXPECT_EQ(pr::saturate_cast<std::uint16_t>(-5), 0);
    EXPECT_EQ(pr::saturate_cast<std::uint16_t>(70000LL), 65535);
    EXPECT_EQ(pr::saturate_cast<std::int8_t>(200u), 127);
}

// 65535 / 255 is 257, so dividing by 257 maps full scale to full scale. As 257 is odd, no integer
// lies exactly halfway: 65406 / 257 is 254.498 and 65407 / 257 is 254.502, the two sides of the
// last step.
TEST(SampleRules, SixteenToEightRoundsByDivisionBy257) {
    EXPECT_EQ(pr::narrow16(0), 0);
    EXPECT_EQ(pr::narrow16(128), 0);
    EXPECT_EQ(pr::narrow16(129), 1);
    EXPECT_EQ(pr::narrow16(385), 1);
    EXPECT_EQ(pr::narrow16(386), 2);
    EXPECT_EQ(pr::narrow16(65406), 254);
    EXPECT_EQ(pr::narrow16(65407), 255);
    EXPECT_EQ(pr::narrow16(65535), 255);
    for (int s = 0; s < 256; ++s) {
        EXPECT_EQ(pr::widen8(static_cast<std::uint8_t>(s)), s * 257);
        // Widening yields exact multiples of 257, so narrowing must return the original value for
        // all 256 inputs.
        EXPECT_EQ(pr::narrow16(pr::widen8(static_cast<std::uint8_t>(s))), s);
    }
    // saturate16 caps without rescaling: 300 becomes 255, where narrow16 would give 1.
    EXPECT_EQ(pr::saturate16(300), 255);
    EXPECT_EQ(pr::saturate16(129), 129);
}

TEST(SampleRules, FloatToEightBit) {
    struct Case {
        float v;
        int want8;
        int want16;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // The two depths round separately from the same float. 0.998 * 255 is 254.49 and gives 254,
    // while 0.998 * 65535 is 65403.9 and gives 65404. NaN of either sign gives the maximum.
    for (const Case c : {Case{0.5f, 128, 32768}, Case{0.998f, 254, 65404}, Case{0.999f, 255, 65469},
                         Case{-0.2f, 0, 0}, Case{-0.0f, 0, 0}, Case{0.002f, 1, 131}, Case{1.0f, 255, 65535},
                         Case{1.5f, 255, 65535}, Case{std::nanf(""), 255, 65535}, Case{-std::nanf(""), 255, 65535},
                         Case{inf, 255, 65535}, Case{-inf, 0, 0}, Case{std::nextafter(1.0f, 0.0f), 255, 65535}}) {
        EXPECT_EQ(pr::unit_f32_to_u8(c.v), c.want8) << c.v;
        EXPECT_EQ(pr::unit_f32_to_u16(c.v), c.want16) << c.v;
    }
}

// The library-free rounding equals std::round on every float of [0, 65536) that
// sits at or next to a half, and on random floats of [0, 1) scaled as the rules do.
TEST(SampleRules, RoundingMatchesStdRound) {
    for (int k = 0; k < 65536; ++k) {
        const float half = static_cast<float>(k) + 0.5f;
        // Just below 0.5 is the trap: adding 0.5 in single precision rounds up to 1.0, so
        // truncating that sum would give 1 instead of 0. At the top, 65535.5 rounds to 65536,
        // which needs more than 16 bits.
        for (const float p : {half, std::nextafter(half, 0.0f), std::nextafter(half, 1e9f), static_cast<float>(k)}) {
            ASSERT_EQ(pr::round_half_up_small(p), static_cast<std::uint32_t>(std::round(p))) << p;
        }
    }
    std::mt19937 rng(3);
    for (int i = 0; i < 1000000; ++i) {
        // 0x3F800000 is the bit pattern of 1.0f, so smaller patterns are the non-negative floats
        // below it. Drawing patterns instead of values gives tiny exponents the same weight as
        // large ones.
        const float v = std::bit_cast<float>(static_cast<std::uint32_t>(rng() % 0x3F80'0000u));  // [0, 1)
        ASSERT_EQ(pr::unit_f32_to_u8(v), static_cast<int>(std::round(v * 255.0f))) << v;
        ASSERT_EQ(pr::unit_f32_to_u16(v), static_cast<int>(std::round(v * 65535.0f))) << v;
    }
}

TEST(F64ToF32, SpecialValuesTiesAndOverflow) {
    EXPECT_EQ(pr::f64_to_f32(1.0 + std::ldexp(1.0, -24)), 1.0f);  // a tie, to even
    EXPECT_EQ(pr::f64_to_f32(1.0 + 3 * std::ldexp(1.0, -24)), 1.0f + std::ldexp(1.0f, -22));  // tie, up to even
    // This value lies halfway between the largest float and 2^128, and the tie goes to infinity.
    // The next line is the largest float itself and must stay finite.
    EXPECT_EQ(pr::f64_to_f32(3.4028235677973366e38), std::numeric_limits<float>::infinity());
    EXPECT_EQ(pr::f64_to_f32(3.4028234663852886e38), std::numeric_limits<float>::max());
    // Compared as bits, because -0.0 == 0.0 would hide a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(pr::f64_to_f32(-0.0)), 0x8000'0000u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(pr::f64_to_f32(-4.9e-324)), 0x8000'0000u);  // double subnormal
    EXPECT_EQ(pr::f64_to_f32(std::ldexp(1.0, -149)), std::numeric_limits<float>::denorm_min());
    EXPECT_EQ(pr::f64_to_f32(std::ldexp(1.0, -150)), 0.0f);                                     // tie to even zero
    EXPECT_EQ(pr::f64_to_f32(std::ldexp(1.5, -150)), std::numeric_limits<float>::denorm_min());  // above the tie
    EXPECT_EQ(pr::f64_to_f32(-1e300), -std::numeric_limits<float>::infinity());
    // NaN: sign kept, top fraction bits kept, quiet bit set.
    const double nan = std::bit_cast<double>(0xFFF0'0000'0000'0001ull | (0x12345ull << 29));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(pr::f64_to_f32(nan)), 0xFFC0'0000u | 0x12345u);
}

// The bit-pattern conversion equals the hardware's for every class of double.
TEST(F64ToF32, MatchesHardwareConversion) {
    std::mt19937_64 rng(7);
    // Biased exponents for 2^-160 to 2^140 cover float subnormals, underflow to zero and overflow
    // past 2^128.
    std::uniform_int_distribution<int> exp_dist(1023 - 160, 1023 + 140);
    for (int i = 0; i < 400000; ++i) {
        std::uint64_t bits = rng();
        if (i % 4 != 0) {  // mostly exponents near the float range, where rounding is interesting
            // Keeps the random sign and fraction and replaces only the 11 exponent bits.
            bits = (bits & 0x800F'FFFF'FFFF'FFFFull) | (std::uint64_t(exp_dist(rng)) << 52);
        }
        // Clears the low 28 bits and leaves bit 28 random. For a normal float result, 29 bits are
        // dropped, so a set bit 28 is exactly half a step and a clear one needs no rounding.
        if (i % 16 == 1) bits &= ~((1ull << 28) - 1) | (1ull << 28);  // exact ties and neighbours
        const double d = std::bit_cast<double>(bits);
        // Bit comparison also covers NaN payloads and the sign of zero, which a float comparison
        // cannot.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(pr::f64_to_f32(d)), std::bit_cast<std::uint32_t>(static_cast<float>(d)))
            << std::hex << bits;
    }
}

// Over the whole 8-bit RGB range, the integer luminance equals the single-precision
// weighted sum of the rule (y + 0.5, truncated, at most 255).
TEST(Luminance, IntegerFormEqualsFloatRuleOverAllRgb8) {
    for (int r = 0; r < 256; ++r) {
        for (int g = 0; g < 256; ++g) {
            const float pg = static_cast<float>(g) * pr::LUMA_WG;
            const float pr_ = static_cast<float>(r) * pr::LUMA_WR;
            // Float addition is not associative, so red and green must be summed before blue to
            // reproduce the rule.
            const float s = pr_ + pg;
            for (int b = 0; b < 256; ++b) {
                const float y = (s + static_cast<float>(b) * pr::LUMA_WB) + 0.5f;
                const auto want = static_cast<std::uint8_t>(std::min(static_cast<int>(y), 255));
                const auto got = pr::luma8(static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                                           static_cast<std::uint8_t>(b));
                // FAIL returns from the test, so the first mismatch among the 16777216 colours
                // ends the search and reports its triple.
                if (got != want) FAIL() << r << "," << g << "," << b << ": " << int(got) << " vs " << int(want);
            }
        }
    }
    // The primaries add up to 76 + 150 + 29 = 255, the same as white.
    EXPECT_EQ(pr::luma8(255, 0, 0), 76);
    EXPECT_EQ(pr::luma8(0, 255, 0), 150);
    EXPECT_EQ(pr::luma8(0, 0, 255), 29);
    EXPECT_EQ(pr::luma8(255, 255, 255), 255);
    EXPECT_EQ(pr::luma8(100, 150, 200), 141);
}

TEST(Luminance, SixteenBitAndFloatForms) {
    EXPECT_EQ(pr::luma16(65535, 128, 385), 19714);
    EXPECT_EQ(pr::luma16(1000, 2000, 3000), 1815);
    EXPECT_EQ(pr::luma16(65535, 65535, 65535), 65535);
    EXPECT_EQ(pr::luma16(0, 0, 0), 0);
    const float inf = std::numeric_limits<float>::infinity();
    // An infinite sum is clamped to the largest finite float, while NaN is passed on for the later
    // conversion to handle.
    EXPECT_EQ(pr::luma_f32(inf, 0, 0), std::numeric_limits<float>::max());
    EXPECT_EQ(pr::luma_f32(-inf, 0, 0), -std::numeric_limits<float>::max());
    EXPECT_TRUE(std::isnan(pr::luma_f32(0.5f, std::nanf(""), 0)));
    // Three negative zeros must yield positive zero, so a sign bit does not leak out of the sum.
    EXPECT_FALSE(std::signbit(pr::luma_f32(-0.0f, -0.0f, -0.0f)));
    EXPECT_EQ(pr::luma_f32(0.25f, 0.6f, 0.9f), 0.5295509099960327f);
}

}  // namespace raster_primitive_test
