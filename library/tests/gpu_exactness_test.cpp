// The exact conversions of the resize proofs, as tables of values.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <random>

#include "compute/pool_gpu/exactness.hpp"

namespace zarvel {
namespace {

namespace pg = compute::pool_gpu;
using pg::I128;
using pg::U128;

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

struct ToF32 {
    I128 v;
    std::int32_t e;
    std::optional<std::uint32_t> want;
};

TEST(GpuExactness, IntegersTimesPowersOfTwoRoundToF32) {
    const I128 min = static_cast<I128>(U128{1} << 127);
    for (const ToF32& c : {
             ToF32{16'777'217, 0, bits(16'777'216.0f)},  // a tie goes to even
             ToF32{16'777'219, 0, bits(16'777'220.0f)},
             ToF32{-3, -1, bits(-1.5f)},
             ToF32{0, 5, 0u},
             ToF32{1, -149, 1u},                               // the smallest subnormal
             ToF32{3, -151, 1u},                               // 0.75 units
             ToF32{1, -151, 0u},                               // 0.25 units
             ToF32{-1, -400, 0x80000000u},                     // far below: a signed zero
             ToF32{(1 << 24) - 1, -150, 0x00800000u},          // rounds up to the smallest normal
             ToF32{(1 << 24) - 1, 104, 0x7F7FFFFFu},           // the largest finite
             ToF32{(1 << 25) - 1, 103, 0x7F800000u},           // its carry overflows
             ToF32{-1, 128, 0xFF800000u},
             ToF32{static_cast<I128>(U128{1} << 100) + 1, -100, bits(1.0f)},
             ToF32{min, 0, std::nullopt},
         }) {
        EXPECT_EQ(pg::gpu_f64_integer_to_f32(c.v, c.e), c.want) << static_cast<double>(c.v) << " " << c.e;
    }
    EXPECT_EQ(pg::gpu_f64_u128_integer_to_f32(0, true, 0), 0x80000000u);
    EXPECT_EQ(pg::gpu_f64_u128_integer_to_f32(1, false, std::numeric_limits<std::int32_t>::max()), 0x7F800000u);
    EXPECT_EQ(pg::gpu_f64_u128_integer_to_f32(2, false, std::numeric_limits<std::int32_t>::max()), std::nullopt);
}

// Below 2^53 a value times 2^e (e from -200 to 100) is exact in double, so the
// hardware's one rounding to float is the answer.
TEST(GpuExactness, F32ConversionEqualsTheHardwareRounding) {
    std::mt19937_64 rng(75);
    for (int i = 0; i < 200'000; ++i) {
        const auto bits53 = static_cast<std::int64_t>(rng() >> (11 + rng() % 50));
        const std::int64_t v = (rng() & 1) != 0 ? -bits53 : bits53;
        const auto e = static_cast<std::int32_t>(rng() % 301) - 200;
        const float want = static_cast<float>(std::ldexp(static_cast<double>(v), e));
        const auto got = pg::gpu_f64_integer_to_f32(v, e);
        ASSERT_TRUE(got);
        ASSERT_EQ(*got, v == 0 ? 0u : bits(want)) << v << " x 2^" << e;
    }
}

struct ToI32 {
    I128 v;
    std::int32_t e;
    std::optional<std::int32_t> want;
};

TEST(GpuExactness, IntegersTimesPowersOfTwoRoundToI32AwayFromZero) {
    for (const ToI32& c : {
             ToI32{5, -1, 3},
             ToI32{-5, -1, -3},
             ToI32{7, -2, 2},  // 1.75
             ToI32{-9, -2, -2},  // -2.25
             ToI32{4'294'967'295, -1, std::nullopt},  // 2,147,483,648 does not fit
             ToI32{-4'294'967'295, -1, std::numeric_limits<std::int32_t>::min()},
             ToI32{3, 29, 1'610'612'736},
             ToI32{5, 29, std::nullopt},
             ToI32{-1, 31, std::numeric_limits<std::int32_t>::min()},
             ToI32{1, -128, 0},
             ToI32{1, 130, std::nullopt},
             ToI32{0, 200, 0},
         }) {
        EXPECT_EQ(pg::gpu_i_f64_integer_to_i32(c.v, c.e), c.want) << static_cast<double>(c.v) << " " << c.e;
    }
}

TEST(GpuExactness, I32ConversionEqualsRoundingHalfAwayFromZero) {
    std::mt19937_64 rng(76);
    for (int i = 0; i < 200'000; ++i) {
        const auto bits53 = static_cast<std::int64_t>(rng() >> (11 + rng() % 50));
        const std::int64_t v = (rng() & 1) != 0 ? -bits53 : bits53;
        const auto e = static_cast<std::int32_t>(rng() % 101) - 70;
        const double want = std::round(std::ldexp(static_cast<double>(v), e));
        const auto got = pg::gpu_i_f64_integer_to_i32(v, e);
        if (want > 2147483647.0 || want < -2147483648.0) {
            ASSERT_FALSE(got) << v << " x 2^" << e;
        } else {
            ASSERT_EQ(got, static_cast<std::int32_t>(want)) << v << " x 2^" << e;
        }
    }
}

}  // namespace
}  // namespace zarvel
