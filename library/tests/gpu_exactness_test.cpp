// The exact conversions of the resize proofs, as tables of values.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>

#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_gpu/words/coeffs.hpp"
#include "compute/pool_gpu/admission/exactness.hpp"
#include "compute/pool_gpu/admission/estimates.hpp"
#include "compute/pool_gpu/admission/geometry.hpp"
#include "compute/pool_gpu/admission/placement.hpp"
#include "f64_operands.hpp"
#include "ops/vek_resize.hpp"
#include "raster_test_util.hpp"

namespace zarvel {
namespace gpu_exactness_test {

namespace pg = compute::pool_gpu;
using pg::I128;
using pg::U128;

// Lets tests compare floats as words, so that +0 and -0 count as different and NaNs can be matched
// payload and all, which == on floats cannot do. For example, bits(1.0f) is 0x3F800000.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// One row of the conversion table: the value is v times 2^e, and `want` is the expected f32 word.
// An empty `want` means the conversion must refuse the input instead of rounding it.
struct ToF32 {
    I128 v;
    std::int32_t e;
    std::optional<std::uint32_t> want;
};

TEST(GpuExactness, IntegersTimesPowersOfTwoRoundToF32) {
    // This is -2^127, the one I128 whose magnitude I128 itself cannot hold. It is built unsigned
    // and then cast, and the table expects a refusal for it.
    const I128 min = static_cast<I128>(U128{1} << 127);
    for (const ToF32& c : {
             // Above 2^24 floats lie 2 apart. 16,777,217 is midway between 16,777,216 and
             // 16,777,218, and the even significand is the lower one; 16,777,219 is midway too,
             // but there the even one is the upper, 16,777,220. A conversion that always rounded
             // ties one way would fail one of the two rows.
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
        // Both sides are optionals, so a refusal where a word is expected fails just as a wrong
        // word does. The wide integer is printed through double because streams have no output for
        // 128-bit integers.
        EXPECT_EQ(pg::gpu_f64_integer_to_f32(c.v, c.e), c.want) << static_cast<double>(c.v) << " " << c.e;
    }
    // This form takes magnitude and sign apart, so a zero can be negative and keeps its sign bit.
    // The signed form above has no negative zero, and gives word 0 for v = 0.
    EXPECT_EQ(pg::gpu_f64_u128_integer_to_f32(0, true, 0), 0x80000000u);
    // The largest exponent with magnitude 1 is still an ordinary overflow to infinity.
    EXPECT_EQ(pg::gpu_f64_u128_integer_to_f32(1, false, std::numeric_limits<std::int32_t>::max()), 0x7F800000u);
    // Magnitude 2 moves the leading bit to exponent 2^31, one past what an int32 holds, and the
    // answer is then a refusal, not an infinity.
    EXPECT_EQ(pg::gpu_f64_u128_integer_to_f32(2, false, std::numeric_limits<std::int32_t>::max()), std::nullopt);
}

// Below 2^53 a value times 2^e (e from -200 to 100) is exact in double, so the
// hardware's one rounding to float is the answer.
TEST(GpuExactness, F32ConversionEqualsTheHardwareRounding) {
    // The seed is fixed and the engine's sequence is set by the standard, so a failing pair turns
    // up again at the same iteration.
    std::mt19937_64 rng(75);
    for (int i = 0; i < 200'000; ++i) {
        // The shift runs from 11 to 60 bits, leaving magnitudes of at most 53 down to 4 bits.
        // Short integers convert without rounding and long ones exercise it, while 53 bits is the
        // most a double holds exactly.
        const auto bits53 = static_cast<std::int64_t>(rng() >> (11 + rng() % 50));
        const std::int64_t v = (rng() & 1) != 0 ? -bits53 : bits53;
        // The exponent range reaches below the smallest f32 subnormal and above the largest finite
        // f32, yet stays well inside double's normal range, so the ldexp below never rounds and
        // the cast to float is the single rounding.
        const auto e = static_cast<std::int32_t>(rng() % 301) - 200;
        const float want = static_cast<float>(std::ldexp(static_cast<double>(v), e));
        const auto got = pg::gpu_f64_integer_to_f32(v, e);
        ASSERT_TRUE(got);
        // Words are compared because a small negative value must come back as 0x80000000, which a
        // float comparison would take for +0. An integer zero has no sign, so its word is 0.
        ASSERT_EQ(*got, v == 0 ? 0u : bits(want)) << v << " x 2^" << e;
    }
}

// One row of the integer table: v times 2^e rounded to the nearest integer with halves going away
// from zero, or empty when the rounded value does not fit an int32.
struct ToI32 {
    I128 v;
    std::int32_t e;
    std::optional<std::int32_t> want;
};

TEST(GpuExactness, IntegersTimesPowersOfTwoRoundToI32AwayFromZero) {
    for (const ToI32& c : {
             // 5 x 2^-1 is 2.5 and gives 3, its negative gives -3. The range is judged after
             // rounding: 4,294,967,295 / 2 is 2,147,483,647.5, which becomes 2,147,483,648 and is
             // refused, while the negative value lands exactly on the int32 minimum and is kept.
             // Zero is 0 whatever its exponent.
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
        // Exponents run from -70 to 30, so a 53-bit value can fall far below one half and give 0,
        // or grow far past the int32 range and be refused.
        const auto e = static_cast<std::int32_t>(rng() % 101) - 70;
        // ldexp is exact for these operands, and std::round takes halves away from zero, which is
        // the very rule under test.
        const double want = std::round(std::ldexp(static_cast<double>(v), e));
        const auto got = pg::gpu_i_f64_integer_to_i32(v, e);
        // Both limits are exact in double, and `want` is already rounded, so the comparison
        // decides the range without a rounding of its own.
        if (want > 2147483647.0 || want < -2147483648.0) {
            ASSERT_FALSE(got) << v << " x 2^" << e;
        } else {
            // Comparing the optional itself, not its content, makes an unexpected refusal a plain
            // failure with no read of an empty optional.
            ASSERT_EQ(got, static_cast<std::int32_t>(want)) << v << " x 2^" << e;
        }
    }
}

// --- Emulated binary64 accumulation ----------------------------------------

double to_double(const pg::F64Emulated& s) {
    using K = pg::F64Emulated::Kind;
    // The kind is looked at before the number, since magnitude and exponent mean nothing for a NaN
    // or an infinity. The payload is not carried over, so callers test such a result with isnan
    // and not by its bits.
    if (s.kind == K::NaN) return std::numeric_limits<double>::quiet_NaN();
    if (s.kind == K::Infinite) return s.negative ? -INFINITY : INFINITY;
    // Narrowing to 64 bits and converting to double is exact for magnitudes of up to 53 bits. The
    // helper is therefore for states that have been rounded, not for raw products, which can take
    // 77 bits.
    const double v = std::ldexp(static_cast<double>(static_cast<std::uint64_t>(s.magnitude)), s.exponent);
    // Negating a zero yields -0, so the sign of an underflowed state survives into the bit
    // comparisons.
    return s.negative ? -v : v;
}

// The emulation against the processor's own arithmetic: rounded products added
// (unfused) or fused multiply-adds, over weights and samples from the subnormal
// range to overflow.
TEST(GpuExactness, OrderedAccumulationEqualsTheHardware) {
    std::mt19937_64 rng(77);
    for (int chain = 0; chain < 20'000; ++chain) {
        // One chain in four draws weights from about 2^-950 to 2^949 and any finite sample, so
        // that products underflow and overflow. The others stay near 1, where long chains add
        // terms of similar size and rounding and cancellation matter most.
        const bool extreme = chain % 4 == 0;
        double acc = 0.0;
        // The default state stands for an accumulator of +0, matching `acc`. Both then take the
        // same taps in the same order, since rounded sums depend on it.
        pg::F64Emulated state;
        const int taps = 1 + static_cast<int>(rng() % 40);
        for (int k = 0; k < taps; ++k) {
            const int we = extreme ? static_cast<int>(rng() % 1900) - 950 : static_cast<int>(rng() % 40) - 20;
            // The shift leaves 53 bits and the OR sets the top one, so each weight has a full
            // significand and its value lies from 2^we up to 2^(we+1).
            const auto wm = (rng() >> 11) | (std::uint64_t{1} << 52);
            const bool wneg = (rng() & 3) == 0;
            const double w = std::ldexp(static_cast<double>(wm), we - 52) * (wneg ? -1 : 1);
            std::uint32_t xb = static_cast<std::uint32_t>(rng());
            // Clearing bit 30 turns an exponent field of 255 into 127 and leaves sign and fraction
            // alone, so an infinity or NaN becomes a finite value between 1 and 2 in size.
            if ((xb & 0x7F800000u) == 0x7F800000u) xb &= 0xBFFFFFFFu;  // finite
            // Ordinary chains replace the exponent field by 110 to 149, giving samples from 2^-17
            // to just below 2^23 in size.
            if (!extreme) xb = (xb & 0x807FFFFFu) | (static_cast<std::uint32_t>(110 + rng() % 40) << 23);
            // A zero sample becomes the smallest subnormal, so the integer product handed to the
            // emulation is never zero.
            if ((xb & 0x7FFFFFFFu) == 0) xb |= 1;
            const float x = std::bit_cast<float>(xb);
            const bool unfused = (rng() & 1) != 0;
            // The unfused tap rounds twice, once for the product and once for the sum; the fused
            // one adds the exact product and rounds once. Mixing them within a chain checks that
            // the emulation follows the flag tap by tap.
            if (unfused) {
                const double prod = w * static_cast<double>(x);
                acc = acc + prod;
            } else {
                acc = std::fma(w, static_cast<double>(x), acc);
            }
            // The sample is taken apart as xm times 2^xexp. A normal value gets its implied
            // leading bit and an exponent of field - 150; a subnormal has no such bit and always
            // uses -149. For 1.0 the field is 127, so xm is 2^23 and xexp is -23.
            const std::uint32_t xe = (xb >> 23) & 0xFF;
            const U128 xm = xe == 0 ? (xb & 0x7FFFFF) : ((xb & 0x7FFFFF) | 0x800000);
            const std::int32_t xexp = xe == 0 ? -149 : static_cast<std::int32_t>(xe) - 150;
            // 53 weight bits times 24 sample bits give up to 77, hence the 128-bit product. It is
            // exact: the exponents add, the signs combine by inequality, and any rounding is left
            // to the emulated step.
            state = pg::gpu_f64_ordered_add_product(state, U128{wm} * xm, we - 52 + xexp, wneg != ((xb >> 31) != 0),
                                                    unfused);
            // `cannot` marks a step the emulation declined. Finite weights and samples must never
            // cause it, even when the sum itself has become infinite.
            ASSERT_FALSE(state.cannot);
        }
        const double got = to_double(state);
        // Extreme chains can add infinities of opposite signs. The NaN's bits are not compared
        // here because to_double has dropped them.
        if (std::isnan(acc)) {
            ASSERT_TRUE(std::isnan(got));
        } else {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(acc)) << got << " vs " << acc;
            // The state is narrowed from its already rounded double value, as the processor
            // narrows `acc`. Rounding the exact sum straight to float could differ in the last
            // bit.
            ASSERT_EQ(pg::gpu_f64_ordered_state_to_f32(state), bits(static_cast<float>(acc)));
        }
    }
}

TEST(GpuExactness, OrderedRoundingAndSpecials) {
    using K = pg::F64Emulated::Kind;
    // 2^53 + 1 ties to even; 2^53 + 3 rounds up.
    EXPECT_EQ(to_double(pg::gpu_f64_ordered_round((U128{1} << 53) + 1, false, 0)), 9007199254740992.0);
    // This is a tie as well: doubles lie 2 apart here, and between 2^53 + 2 and 2^53 + 4 the even
    // significand is the upper one.
    EXPECT_EQ(to_double(pg::gpu_f64_ordered_round((U128{1} << 53) + 3, false, 0)), 9007199254740996.0);
    // 2^-1074 is the smallest double subnormal, so it must be kept exactly, sign included.
    EXPECT_EQ(to_double(pg::gpu_f64_ordered_round(1, true, -1074)), -std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(pg::gpu_f64_ordered_round(1, false, 1024).kind, K::Infinite);
    // The value is 2^1024 - 2^970, midway between the largest finite double and 2^1024. The tie
    // goes to even, the 54 one-bits carry into a new bit, and the result leaves the range.
    EXPECT_EQ(pg::gpu_f64_ordered_round((U128{1} << 54) - 1, false, 970).kind, K::Infinite);  // carries out
    EXPECT_TRUE(std::signbit(to_double(pg::gpu_f64_ordered_round(1, true, -1300))));     // a signed zero
    EXPECT_TRUE(pg::gpu_f64_ordered_round(2, false, std::numeric_limits<std::int32_t>::max()).cannot);
    // +inf then a rounded -inf product is NaN; a fused product leaves the infinity.
    const auto inf = pg::gpu_f64_ordered_add_product({}, 1, 1100, false, true);
    // 2^1100 is past the double range, so adding it to the empty state leaves +infinity to start
    // from.
    EXPECT_EQ(inf.kind, K::Infinite);
    // Unfused, the product -2^1100 is first rounded to -infinity, and the opposite infinities make
    // a NaN.
    EXPECT_EQ(pg::gpu_f64_ordered_add_product(inf, 1, 1100, true, true).kind, K::NaN);
    // Fused, the product stays an exact finite number, and adding a finite number to an infinity
    // changes nothing.
    EXPECT_EQ(pg::gpu_f64_ordered_add_product(inf, 1, 1100, true, false).kind, K::Infinite);
    // A NaN that the arithmetic made itself has no payload to keep and narrows to the positive
    // quiet NaN word.
    EXPECT_EQ(pg::gpu_f64_ordered_state_to_f32(pg::gpu_f64_ordered_add_product(inf, 1, 1100, true, true)), 0x7FC00000u);
}

// --- The 16-bit store -------------------------------------------------------

TEST(GpuExactness, Luma16StoreClampsToTheSampleRange) {
    namespace vr = ops::vek_resize;
    // Halves round up, as 2.5 gives 3, and everything outside 0 to 65,535 is clamped. 1e300 and
    // -1e300 show that the clamp has to come before any conversion to an integer, which could not
    // hold them.
    for (const auto& [v, want] : std::initializer_list<std::pair<double, std::uint16_t>>{
             {65'535.4, 0xFFFF}, {65'535.5, 0xFFFF}, {65'536.0, 0xFFFF}, {70'000.0, 0xFFFF}, {1e300, 0xFFFF},
             {-0.4, 0}, {-1.0, 0}, {-1e300, 0}, {2.5, 3}, {258.49, 258}}) {
        EXPECT_EQ(vr::luma16_resample_value(v), want) << v;
    }
    // 258 is 0x0102, so its two bytes differ and their order shows: low byte first gives {2, 1},
    // high byte first gives {1, 2}.
    EXPECT_EQ(vr::luma16_resample_write(false, 258.0), (std::array<std::uint8_t, 2>{2, 1}));
    EXPECT_EQ(vr::luma16_resample_write(true, 258.0), (std::array<std::uint8_t, 2>{1, 2}));
    // The mode name does not select the high byte first, not even for "I;16B": each of the four
    // names answers false.
    for (const char* mode : {"I;16", "I;16L", "I;16B", "I;16N"}) EXPECT_FALSE(vr::luma16_resample_big_endian(mode));
}

// --- Proofs against the CPU executors --------------------------------------

namespace geo = compute::pool_cpu::ops::geometry;
namespace vr = ops::vek_resize;
using pipeline::PipelineOp;
using raster::dynamic::DynamicImage;

using test::four_byte;

// Copies the words bit for bit into floats. Subnormals and NaN payloads must reach the passes
// unchanged, and a conversion by value would turn each word into a different number.
std::vector<float> as_floats(const std::vector<std::uint32_t>& w) {
    std::vector<float> f(w.size());
    std::memcpy(f.data(), w.data(), w.size() * 4);
    return f;
}

// A filter number, the source size in lower case and the target size in upper case.
struct Shape {
    std::uint8_t filter;
    std::uint32_t w, h, W, H;
};

// The rows of filter 4 that shrink an axis to 1 put that whole axis in one window, which sets the
// tap count exactly: 33, 16, 17 and 15. {5, 7, 16, 257, 1} enlarges across while it reduces down,
// and {3, 9, 40, 9, 1} keeps its width, so one pass is left out.
constexpr Shape SHAPES[] = {
    {1, 17, 9, 7, 3},  {2, 16, 3, 65, 9},  {3, 65, 7, 16, 17}, {4, 33, 1, 1, 1}, {4, 16, 2, 1, 2},
    {4, 17, 3, 1, 1},  {4, 15, 15, 1, 1},  {5, 7, 16, 257, 1}, {3, 9, 40, 9, 1}, {1, 2, 1, 3, 2},
};

// The ordered F proof follows the CPU's own arithmetic, so it proves every finite
// source, and its words are the CPU's: windows of 15, 16, 17 and 33 taps cover
// both the rounded and the fused taps.
TEST(GpuExactness, OrderedFloatProofGivesTheCpuBits) {
    std::mt19937 rng(78);
    for (const Shape& s : SHAPES) {
        std::vector<std::uint32_t> src(std::size_t{s.w} * s.h);
        for (auto& v : src) {
            // Any sign and fraction with an exponent field of 100 to 159, so samples range from
            // about 2^-27 to 2^33. One window thus mixes sizes far enough apart for the order of
            // the roundings to show.
            v = (rng() & 0x807FFFFFu) | ((100 + rng() % 60) << 23);
            if (rng() % 9 == 0) v &= 0x807FFFFFu;  // subnormal
        }
        const auto image = four_byte(s.w, s.h, src);
        const std::vector<PipelineOp> ops{PipelineOp::Resize{s.filter, s.W, s.H}};
        SCOPED_TRACE(testing::Message() << int{s.filter} << " " << s.w << "x" << s.h << " -> " << s.W << "x" << s.H);
        ASSERT_TRUE(pg::gpu_f_resize_ordered_is_exact(ops, image, "F"));
        const auto f = geo::wide_resize_filter(s.filter);
        std::vector<std::uint32_t> words = src;
        // Across comes first and down second, each pass rounding to float words. Rounding in
        // between makes the order part of the result, so swapping the passes could change bits. An
        // axis that keeps its size gets no pass.
        if (s.W != s.w)
            words = *pg::gpu_f_resize_f64_ordered_pass_bits(as_floats(words), s.w, s.h,
                                                            *vr::precompute_coeffs_f64(s.W, s.w, f.kernel, f.support),
                                                            pg::ResizeAxis::Horizontal);
        // The second pass reads rows of the new width s.W, but still the old height s.h.
        if (s.H != s.h)
            words = *pg::gpu_f_resize_f64_ordered_pass_bits(as_floats(words), s.W, s.h,
                                                            *vr::precompute_coeffs_f64(s.H, s.h, f.kernel, f.support),
                                                            pg::ResizeAxis::Vertical);
        // The comparison is by words, against the CPU resize called with the same image, size and
        // filter.
        EXPECT_EQ(words, test::four_byte_samples<std::uint32_t>(*geo::resize_f(image, s.W, s.H, s.filter)));
    }
}

// The exact-sum proof holds where one rounding of the exact sum is the CPU's
// chain of roundings (small integers here), and stops at 32 taps.
TEST(GpuExactness, ExactSumFloatProof) {
    // A Box table with its support of half a sample, so a reduction by a whole factor weighs each
    // window's samples equally.
    const auto box = [](std::uint32_t out, std::uint32_t in) { return vr::precompute_coeffs_f64(out, in, vr::kernel_box, 0.5); };
    // Sample i holds i + 1, so a window's mean can be read off: 1 to 8 give 4.5, and 1 to 40 give
    // 20.5.
    std::vector<float> ramp(40);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i + 1);
    // 32 samples onto 4 make windows of 8 taps weighing 1/8 each. Small integers over a power of
    // two add without any rounding, which is why the exact sum and the CPU's chain agree.
    const auto across = pg::gpu_f_resize_f64_pass_bits(std::span(ramp).first(32), 32, 1, *box(4, 32), pg::ResizeAxis::Horizontal);
    ASSERT_TRUE(across);
    EXPECT_EQ(*across, (std::vector<std::uint32_t>{bits(4.5f), bits(12.5f), bits(20.5f), bits(28.5f)}));
    // 40 taps down one column: beyond the exact sum, within the ordered proof.
    EXPECT_FALSE(pg::gpu_f_resize_f64_pass_bits(ramp, 1, 40, *box(1, 40), pg::ResizeAxis::Vertical));
    EXPECT_EQ(pg::gpu_f_resize_f64_ordered_pass_bits(ramp, 1, 40, *box(1, 40), pg::ResizeAxis::Vertical),
              (std::vector<std::uint32_t>{bits(20.5f)}));
}

// The taps are words, not floats, because the rows name particular NaN bits. `want` is the sample
// word both proofs must give.
struct Special {
    std::vector<std::uint32_t> taps;
    std::optional<std::uint32_t> want;
};

TEST(GpuExactness, InfinitiesAndNaNInAWindow) {
    const auto t = vr::precompute_coeffs_f64(1, 2, vr::kernel_box, 0.5);  // two taps of 0.5
    for (const Special& c : {
             // Quieting sets bit 22 and keeps the rest, so 0x7F800001 becomes 0x7FC00001. A NaN or
             // an infinity then outlasts any finite tap beside it.
             Special{{0x7F800001u, bits(1.0f)}, 0x7FC00001u},  // a signalling NaN comes back quiet
             Special{{bits(2.0f), 0x7FC12345u}, 0x7FC12345u},
             Special{{0x7F800000u, bits(-3.0f)}, 0x7F800000u},
             Special{{0xFF800000u, 0xFF800000u}, 0xFF800000u},
         }) {
        std::vector<float> data(2);
        std::memcpy(data.data(), c.taps.data(), 8);
        // The two proofs add finite samples differently, but their handling of specials has to be
        // the same, so each row is put to both.
        EXPECT_EQ(pg::gpu_f_resize_f64_sample_bits(data, 2, 1, *t, 0, pg::ResizeAxis::Horizontal, 0), c.want);
        EXPECT_EQ(pg::gpu_f_resize_f64_ordered_sample_bits(data, 2, 1, *t, 0, pg::ResizeAxis::Horizontal, 0), c.want);
    }
}

// Where NaNs of different bits meet in one sum, the CPU keeps whichever operand its
// compiled code puts first, which differs between builds and between its lanes: a
// window that may mix them is proven on no route, in either order. 32 taps round
// their products (whole groups of 16 across), 3 taps fuse them.
TEST(GpuExactness, WindowsMixingNaNsAreNotProven) {
    // The three NaNs differ in sign, payload or quiet bit, so the result shows which of them a sum
    // kept. The signalling one becomes 0x7FE00001 once quieted.
    constexpr std::uint32_t QUIET = 0x7FC00000u, NEGATIVE = 0xFFC00001u, SIGNALLING = 0x7FA00001u, PLUS_INF = 0x7F800000u,
                            MINUS_INF = 0xFF800000u;
    struct Taps {
        std::uint32_t n;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> at;  // (tap, word) over taps of 1.0
        std::optional<std::uint32_t> want;
    };
    // What counts is the bits after quieting. In the last row 0x7FA00001 and 0x7FE00001 become the
    // same word, so either choice gives the same sum and the +infinity beside them changes
    // nothing. The quieted signalling NaN and 0x7FC00000 stay different, and that row is refused.
    for (const Taps& c : {
             Taps{3, {{0, QUIET}, {2, NEGATIVE}}, std::nullopt},
             Taps{3, {{0, NEGATIVE}, {2, QUIET}}, std::nullopt},
             Taps{32, {{3, QUIET}, {20, NEGATIVE}}, std::nullopt},
             Taps{32, {{3, NEGATIVE}, {20, QUIET}}, std::nullopt},
             Taps{32, {{3, NEGATIVE}, {5, NEGATIVE}, {20, QUIET}}, std::nullopt},
             Taps{3, {{0, SIGNALLING}, {1, QUIET}}, std::nullopt},  // quieted, still other bits
             // Both infinities make the processor's own NaN, which a NaN sample then meets.
             Taps{3, {{0, PLUS_INF}, {1, MINUS_INF}, {2, QUIET}}, std::nullopt},
             Taps{3, {{0, QUIET}, {1, PLUS_INF}, {2, MINUS_INF}}, std::nullopt},
             Taps{32, {{1, PLUS_INF}, {2, MINUS_INF}, {30, QUIET}}, std::nullopt},
             // One NaN, however often, is every sum's NaN: proven.
             Taps{3, {{0, NEGATIVE}, {2, NEGATIVE}}, NEGATIVE},
             Taps{32, {{3, SIGNALLING}, {20, SIGNALLING | 0x400000u}, {31, PLUS_INF}}, SIGNALLING | 0x400000u},
         }) {
        // Taps not named in `at` hold 1.0 and cannot bring in a special of their own.
        std::vector<std::uint32_t> words(c.n, bits(1.0f));
        for (const auto& [k, w] : c.at) words[k] = w;
        const auto data = as_floats(words);
        // Reducing c.n samples to one puts every tap in the same window, so all the listed
        // specials do meet.
        const auto t = vr::precompute_coeffs_f64(1, c.n, vr::kernel_box, 0.5);
        SCOPED_TRACE(testing::Message() << c.n << " taps, " << std::hex << words[c.at[0].first] << " first");
        EXPECT_EQ(pg::gpu_f_resize_f64_sample_bits(data, c.n, 1, *t, 0, pg::ResizeAxis::Horizontal, 0), c.want);
        EXPECT_EQ(pg::gpu_f_resize_f64_ordered_sample_bits(data, c.n, 1, *t, 0, pg::ResizeAxis::Horizontal, 0), c.want);
        // The same data read as a single column, since the CPU's fused and rounded taps need not
        // be split alike on the two axes.
        EXPECT_EQ(pg::gpu_f_resize_f64_ordered_sample_bits(data, 1, c.n, *t, 0, pg::ResizeAxis::Vertical, 0), c.want);
        // The compact form takes no coefficient table, just the sizes of the axis, yet it must
        // refuse the same windows.
        EXPECT_EQ(pg::gpu_f_resize_compact_box_sample_bits(data, c.n, 1, c.n, 1, pg::ResizeAxis::Horizontal, 0, 0), c.want);
    }
}

TEST(GpuExactness, IntegerAndLuma16ProofsGiveTheCpuValues) {
    std::mt19937 rng(79);
    // Counts the cases that were really compared. A predicate may refuse a shape, and a refusal
    // skips the comparison without failing.
    int proved = 0;
    for (const Shape& s : SHAPES) {
        for (const std::uint32_t range : {100u, 65'536u, 1u << 30}) {
            SCOPED_TRACE(testing::Message() << int{s.filter} << " " << s.w << "x" << s.h << " -> " << s.W << "x" << s.H
                                            << " range " << range);
            std::vector<std::int32_t> ints(std::size_t{s.w} * s.h);
            // Values run from -range to range - 1. With the largest range, 2 x 2^30 still fits the
            // unsigned remainder, and the difference stays within int32.
            for (auto& v : ints) v = static_cast<std::int32_t>(rng() % (2 * range)) - static_cast<std::int32_t>(range);
            const auto image = four_byte(s.w, s.h, ints);
            const std::vector<PipelineOp> ops{PipelineOp::Resize{s.filter, s.W, s.H}};
            if (pg::gpu_i_resize_f64_is_exact(ops, image, "I")) {
                ++proved;
                const auto f = geo::wide_resize_filter(s.filter);
                // Both passes run even where a size does not change, unlike in the float test: {3,
                // 9, 40, 9, 1} is filtered across from 9 to 9 as well.
                const auto across = pg::gpu_i_resize_f64_pass_bits(
                    ints, s.w, s.h, *vr::precompute_coeffs_f64(s.W, s.w, f.kernel, f.support), pg::ResizeAxis::Horizontal);
                // The second pass starts from the first one's rounded int32 values, not from the
                // exact sums.
                const auto down = pg::gpu_i_resize_f64_pass_bits(
                    *across, s.W, s.h, *vr::precompute_coeffs_f64(s.H, s.h, f.kernel, f.support), pg::ResizeAxis::Vertical);
                EXPECT_EQ(*down, test::four_byte_samples<std::int32_t>(*geo::resize_i(image, s.W, s.H, s.filter)));
            }
            // A range of 65,536 fills a 16-bit sample exactly, 0 to 65,535; the wider one has no
            // 16-bit form.
            if (range > 65'536) continue;
            std::vector<std::uint16_t> luma(ints.size());
            for (auto& v : luma) v = static_cast<std::uint16_t>(rng() % range);
            const DynamicImage im16 = *raster::buffer::Luma16Buffer::from_raw(s.w, s.h, luma);
            if (pg::gpu_luma16_resize_f64_is_exact(ops, im16, "I;16")) {
                ++proved;
                const auto f = vr::filter_from_resample(s.filter);
                const auto across = pg::gpu_luma16_f64_pass(luma, s.w, s.h, *vr::precompute_coeffs_f64(s.W, s.w, f.kernel, f.support),
                                                            pg::ResizeAxis::Horizontal, false);
                const auto down = pg::gpu_luma16_f64_pass(*across, s.W, s.h, *vr::precompute_coeffs_f64(s.H, s.h, f.kernel, f.support),
                                                          pg::ResizeAxis::Vertical, false);
                const auto cpu = vr::vek_resize_luma16(im16, s.W, s.H, s.filter, "I;16", std::nullopt);
                // `out` points into the image held by `cpu`, which therefore has to live until the
                // samples are copied.
                const auto* out = cpu->as<raster::buffer::Luma16Buffer>();
                EXPECT_EQ(*down, std::vector<std::uint16_t>(out->samples().begin(), out->samples().end()));
            }
        }
    }
    EXPECT_GT(proved, 20);
}

TEST(GpuExactness, ConstantFloatSources) {
    const auto constant = [](std::uint32_t w, std::uint32_t h, float v) {
        return four_byte(w, h, std::vector<float>(std::size_t{w} * h, v));
    };
    // The answer is an optional word, and a constant +0 is a found constant whose word is 0. Code
    // that tested the word instead of the optional would take it for a missing one.
    EXPECT_EQ(pg::gpu_f_source_constant_bits(constant(3, 2, 0.0f)), 0u);
    EXPECT_EQ(pg::gpu_f_source_constant_bits(constant(3, 2, 1.5f)), bits(1.5f));
    // -0 is refused even when every sample has it: the sums of a resize need not keep the sign of
    // a zero.
    EXPECT_FALSE(pg::gpu_f_source_constant_bits(constant(3, 2, -0.0f)));
    EXPECT_FALSE(pg::gpu_f_source_constant_bits(constant(3, 2, INFINITY)));
    auto one_negative_zero = std::vector<float>(6, 1.0f);
    // -0 equals no other sample here, and a single odd one is enough to make the source not
    // constant.
    one_negative_zero[4] = -0.0f;
    EXPECT_FALSE(pg::gpu_f_source_constant_bits(four_byte(3, 2, one_negative_zero)));

    const PipelineOp small{PipelineOp::Thumbnail{1, 100, 100}}, large{PipelineOp::Thumbnail{1, 600, 600}};
    const auto ones = constant(1000, 1000, 1.0f);
    EXPECT_FALSE(pg::gpu_f_thumbnail_constant_is_exact(small, 1000, 1000, ones));  // a gap of 5
    EXPECT_TRUE(pg::gpu_f_thumbnail_constant_is_exact(large, 1000, 1000, ones));
    // The same reduction that is refused for ones holds for zeros, since a weighted sum of zeros
    // is zero however it is rounded.
    EXPECT_TRUE(pg::gpu_f_thumbnail_constant_is_exact(small, 1000, 1000, constant(1000, 1000, 0.0f)));
    // The predicate answers for Thumbnail only; a Resize to the same size has other proofs.
    EXPECT_FALSE(pg::gpu_f_thumbnail_constant_is_exact(PipelineOp::Resize{1, 100, 100}, 1000, 1000, ones));
}

TEST(GpuExactness, PredicatesRefuseWhatTheyCannotProve) {
    const auto f = four_byte(4, 4, std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    const std::vector<PipelineOp> half{PipelineOp::Resize{1, 2, 2}};
    // The accepted base case. The lines after it each change one thing, so every refusal has a
    // single cause: the mode, a missing mode, the nearest filter, a zero width and a second
    // operation.
    EXPECT_TRUE(pg::gpu_f_resize_ordered_is_exact(half, f, "F"));
    EXPECT_FALSE(pg::gpu_f_resize_ordered_is_exact(half, f, "I"));
    EXPECT_FALSE(pg::gpu_f_resize_ordered_is_exact(half, f, std::nullopt));
    EXPECT_FALSE(pg::gpu_f_resize_ordered_is_exact(std::vector<PipelineOp>{PipelineOp::Resize{0, 2, 2}}, f, "F"));
    EXPECT_FALSE(pg::gpu_f_resize_ordered_is_exact(std::vector<PipelineOp>{PipelineOp::Resize{1, 0, 2}}, f, "F"));
    EXPECT_FALSE(pg::gpu_f_resize_ordered_is_exact(std::vector<PipelineOp>{PipelineOp::Resize{1, 2, 2}, PipelineOp::Resize{1, 1, 1}}, f, "F"));
    // The CPU keeps a constant image, which the two passes need not.
    EXPECT_FALSE(pg::gpu_f_resize_ordered_is_exact(half, four_byte(4, 4, std::vector<float>(16, 0.1f)), "F"));
    // A NaN among the taps is proved only where the rules for specials give the CPU's bits.
    auto nan = std::vector<float>(16, 1.0f);
    // Sample 5 is column 1 of row 1. It is the one NaN in the image, so no window can mix two, and
    // each window that holds it must give its bits.
    nan[5] = std::bit_cast<float>(0x7FC00007u);
    EXPECT_TRUE(pg::gpu_f_resize_ordered_is_exact(half, four_byte(4, 4, nan), "F"));

    const DynamicImage luma = *raster::buffer::Luma16Buffer::from_raw(2, 2, std::vector<std::uint16_t>{1, 2, 65'535, 4});
    // The 16-bit predicate accepts a missing mode, where the F predicate above refuses one. A
    // named mode still has to agree with the storage, as the next two lines show.
    EXPECT_TRUE(pg::gpu_luma16_resize_f64_is_exact(std::vector<PipelineOp>{PipelineOp::Resize{1, 1, 1}}, luma, std::nullopt));
    EXPECT_FALSE(pg::gpu_luma16_resize_f64_is_exact(std::vector<PipelineOp>{PipelineOp::Resize{1, 1, 1}}, luma, "L"));
    EXPECT_FALSE(pg::gpu_luma16_resize_f64_is_exact(std::vector<PipelineOp>{PipelineOp::Resize{1, 1, 1}}, f, "I;16"));
    EXPECT_FALSE(pg::gpu_i_resize_f64_is_exact(half, luma, "I"));
}

// Packs floats into the raw bytes of an F PutData. The operation shares ownership of the buffer,
// so it can be copied into several lists after `v` is gone. It holds no size, which lets tests
// pass data that does not match the image.
PipelineOp put_f(std::vector<float> v) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(v.size() * 4);
    std::memcpy(bytes->data(), v.data(), bytes->size());
    return PipelineOp::PutData{pipeline::PixelMode::F, bytes};
}

TEST(GpuExactness, FloatFlagsPickOneRoute) {
    const auto ramp = four_byte(4, 4, std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    const auto thirds = four_byte(3, 1, std::vector<float>{0.1f, 0.2f, 0.7f});
    using Ops = std::vector<PipelineOp>;
    // Small integers halved by Box: the exact sums hold, so the ordered route is not needed.
    auto flags = pg::gpu_float_flags(Ops{PipelineOp::Resize{4, 2, 2}}, ramp, "F");
    // Two flags may hold together: the same 2 x 2 halving is proved by the exact sums and also
    // qualifies for the halving route. The flags record what is proved, and the marker tests
    // further down show which route is then chosen.
    EXPECT_TRUE(flags.wide_resize_f64_exact);
    EXPECT_TRUE(flags.float_box_halving);
    EXPECT_FALSE(flags.float_resize_ordered_bounded);
    EXPECT_FALSE(flags.float_constant_bits);
    // Bicubic on thirds: only the ordered emulation follows the CPU's roundings.
    flags = pg::gpu_float_flags(Ops{PipelineOp::Resize{2, 2, 1}}, thirds, "F");
    EXPECT_FALSE(flags.float_box_halving);
    // The ordered flag is the fallback, set just when the exact sums fail. The proof behind it
    // holds either way, as the next line checks by calling it directly.
    EXPECT_EQ(flags.float_resize_ordered_bounded, !flags.wide_resize_f64_exact);
    EXPECT_TRUE(pg::gpu_f_resize_ordered_is_exact(Ops{PipelineOp::Resize{2, 2, 1}}, thirds, "F"));
    // A constant source has its own route.
    flags = pg::gpu_float_flags(Ops{PipelineOp::Resize{3, 9, 9}}, four_byte(2, 2, std::vector<float>(4, 0.3f)), "F");
    EXPECT_EQ(flags.float_constant_bits, bits(0.3f));
    // Once the constant is known no sum is needed, so neither resize proof may be flagged beside
    // it.
    EXPECT_FALSE(flags.wide_resize_f64_exact || flags.float_resize_ordered_bounded);
    // Box enlargements after a PutData of the running size copy; a same-size resize is the identity.
    flags = pg::gpu_float_flags(Ops{put_f(std::vector<float>(16, 2.0f)), PipelineOp::Resize{4, 8, 5}}, ramp, "F");
    // 16 floats fill the running 4 x 4 size. With 15 the data fits no image of that size, and the
    // flag must drop.
    EXPECT_TRUE(flags.float_box_upscale_copy);
    EXPECT_FALSE(pg::gpu_float_flags(Ops{put_f(std::vector<float>(15, 2.0f)), PipelineOp::Resize{4, 8, 5}}, ramp, "F")
                     .float_box_upscale_copy);
    EXPECT_TRUE(pg::gpu_float_flags(Ops{PipelineOp::Resize{1, 4, 4}}, ramp, "F").float_same_size_identity);
    // Halving needs samples the f32 halving sums exactly.
    auto mixed = std::vector<float>(16, 1.0f);
    // One negative sample among positive ones is enough to lose the halving route, although 1 and
    // -1 would add exactly.
    mixed[3] = -1.0f;
    EXPECT_FALSE(pg::gpu_float_flags(Ops{PipelineOp::Resize{4, 2, 4}}, four_byte(4, 4, mixed), "F").float_box_halving);
    // Halving one axis alone qualifies; the other may keep its size.
    EXPECT_TRUE(pg::gpu_float_flags(Ops{PipelineOp::Resize{4, 4, 2}}, ramp, "F").float_box_halving);
    // Not F storage: only the wide checks of the other modes apply.
    flags = pg::gpu_float_flags(Ops{PipelineOp::Resize{4, 2, 2}}, ramp, "I");
    EXPECT_FALSE(flags.float_box_halving || flags.float_constant_bits || flags.float_resize_ordered_bounded);
}

// The exact sums prove a chain: moves and F data carried as the CPU carries them,
// each filtered resize on the samples before it, at least one of them.
TEST(GpuExactness, ExactSumChainsThroughMoves) {
    using Ops = std::vector<PipelineOp>;
    std::vector<float> v(16 * 8);
    // Integers from -9 to 9 in a scattered order: i = 0 gives -9 and i = 1 gives 37 % 19 - 9 = 9.
    // The cast to int comes before the subtraction, which would wrap around in the unsigned index
    // type.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(static_cast<int>(i * 37 % 19) - 9);
    const auto image = four_byte(16, 8, v);
    const PipelineOp box = PipelineOp::Resize{4, 8, 4};
    // Each list keeps its reductions at a factor of two, so the sums stay exact: the crop leaves
    // 12 x 8, which goes to 6 x 4. The constant F data of the second list is harmless because it
    // comes after the resize; placed before one, as in the refused lists below, it is turned down.
    for (const Ops& ops : {Ops{PipelineOp::Crop{2, 0, 14, 8}, PipelineOp::Resize{4, 6, 4}},
                           Ops{box, PipelineOp::Mirror{}, put_f(std::vector<float>(32, 0.5f)), PipelineOp::Flip{}},
                           Ops{PipelineOp::Transpose{.method = 2}, PipelineOp::Resize{4, 4, 8}, PipelineOp::Offset{1, -3}},
                           Ops{box, PipelineOp::Resize{4, 8, 4}, PipelineOp::CropBorder{1}}}) {
        EXPECT_TRUE(pg::gpu_f_resize_f64_is_exact(ops, image, "F")) << ops.size();
    }
    // Each list breaks one condition. The size rules follow the running image: a crop to column 17
    // passes the width of 16, and 12 floats cannot fill 16 x 8.
    for (const Ops& ops : {Ops{PipelineOp::Crop{2, 0, 14, 8}, PipelineOp::Mirror{}},      // no resize
                           Ops{box, PipelineOp::Invert{}},                                 // not a move
                           Ops{PipelineOp::Crop{2, 0, 17, 8}, box},                        // beyond the image
                           Ops{put_f(std::vector<float>(128, 3.0f)), box},                 // a constant: the CPU's own road
                           Ops{put_f(std::vector<float>(12, 3.0f)), box}}) {               // data of another size
        EXPECT_FALSE(pg::gpu_f_resize_f64_is_exact(ops, image, "F")) << ops.size();
    }
}

// Dyadic samples (zero or powers of two of one sign) whose sums stay exact, or
// rounded once, on both back ends.
TEST(GpuExactness, DyadicChains) {
    using Ops = std::vector<PipelineOp>;
    // Builds samples that are zero at every fifth place and otherwise a power of two of one sign,
    // with exponents from `lo` to at most `hi`. With lo = -40 and hi = -24, sample 1 is 2^(-40 +
    // 7), or 2^-33.
    const auto powers = [](std::uint32_t w, std::uint32_t h, int lo, int hi, float sign = 1.0f) {
        std::vector<float> v(std::size_t{w} * h);
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = i % 5 == 0 ? 0.0f : sign * std::ldexp(1.0f, lo + static_cast<int>(i * 7 % (hi - lo + 1)));
        return v;
    };
    const auto image = four_byte(16, 8, powers(16, 8, -3, 3));
    struct Case {
        const char* name;
        DynamicImage image;
        Ops ops;
        bool exact;
    };
    // Takes the samples by value and changes one, so every row starts from fresh data. Index 1
    // replaces a power of two, index 0 a zero.
    auto with = [](std::vector<float> v, std::size_t i, float x) {
        v[i] = x;
        return v;
    };
    // The spans set the limit. With exponents 16 apart, 64 samples add up to at most 2^22 units of
    // the smallest, well within a float's 24-bit significand; at 18 apart the proof must decline.
    // The later rows show that both axes must scale in the same direction and that a box may not
    // be followed by a bilinear resize.
    for (const Case& c : {
             Case{"box 4 x 4", image, {PipelineOp::Resize{4, 4, 2}}, true},
             Case{"bilinear doubling", image, {PipelineOp::Resize{1, 32, 16}}, true},
             Case{"box 64 wide, span 16", four_byte(64, 1, powers(64, 1, -40, -24)), {PipelineOp::Resize{4, 1, 1}}, true},
             Case{"box 64 wide, span 18", four_byte(64, 1, powers(64, 1, -40, -22)), {PipelineOp::Resize{4, 1, 1}}, false},
             Case{"an exponent below -80", four_byte(64, 1, powers(64, 1, -81, -70)), {PipelineOp::Resize{4, 1, 1}}, false},
             Case{"negative powers", four_byte(16, 8, powers(16, 8, -3, 3, -1.0f)), {PipelineOp::Resize{4, 4, 2}}, true},
             Case{"both signs", four_byte(16, 8, with(powers(16, 8, -3, 3), 1, -2.0f)), {PipelineOp::Resize{4, 4, 2}},
                  false},
             Case{"one -0", four_byte(16, 8, with(powers(16, 8, -3, 3), 0, -0.0f)), {PipelineOp::Resize{4, 4, 2}}, false},
             Case{"a mantissa", four_byte(16, 8, with(powers(16, 8, -3, 3), 1, 3.0f)), {PipelineOp::Resize{4, 4, 2}},
                  false},
             Case{"lanczos", image, {PipelineOp::Resize{3, 4, 2}}, false},
             Case{"nearest", image, {PipelineOp::Resize{0, 4, 2}}, false},
             Case{"the same size", image, {PipelineOp::Resize{4, 16, 8}}, false},
             Case{"wider and shorter", image, {PipelineOp::Resize{4, 32, 4}}, false},
             Case{"box, data, box", image,
                  {PipelineOp::Resize{4, 8, 4}, put_f(powers(8, 4, 0, 4)), PipelineOp::Resize{4, 2, 1}}, true},
             Case{"box then bilinear", image, {PipelineOp::Resize{4, 8, 4}, PipelineOp::Resize{1, 16, 8}}, false},
             Case{"data of another size", image, {put_f(powers(8, 4, 0, 4)), PipelineOp::Resize{4, 8, 4}}, false},
         }) {
        EXPECT_EQ(pg::gpu_f_resize_dyadic_is_exact(c.ops, c.image, "F"), c.exact) << c.name;
    }
    // The same image and operation as the first row, so the mode alone causes the refusal.
    EXPECT_FALSE(pg::gpu_f_resize_dyadic_is_exact(Ops{PipelineOp::Resize{4, 4, 2}}, image, "I"));
}

// A Pad with its fill given, after F data, runs its contained resize on the exact
// sums where they prove it; a constant source keeps the constant.
TEST(GpuExactness, TrailingPadsProveTheirResize) {
    namespace M = pg::resize_marker;
    using Ops = std::vector<PipelineOp>;
    std::vector<float> v(16 * 8);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(static_cast<int>(i * 37 % 19) - 9);
    const auto image = four_byte(16, 8, v);
    // The last two arguments centre the image in the padded frame. An empty colour leaves the fill
    // to be found elsewhere, and such a Pad is not proved.
    const auto pad = [](std::uint8_t filter, std::optional<std::uint32_t> color, std::uint32_t w, std::uint32_t h) {
        return PipelineOp::Pad{filter, color, w, h, 0.5, 0.5};
    };
    // Builds the operation's parameter block and returns words 6 and 7. Word 7 is the route
    // marker; word 6 usually holds the channel count, but the constant route puts the sample's
    // bits there.
    const auto marker = [](const PipelineOp& op, const DynamicImage& im, const pg::FloatFlags& flags) {
        const pg::Dims in{im.width(), im.height()};
        // The output size comes from the operation and the image, and both optionals are read
        // without a test, so the helper is only for operations valid on that image.
        const auto block = pg::gpu_parameter_block(op, pg::BlockInput{.in = in, .out = *pg::op_output_dims(op, in.first, in.second),
                                                                      .mode_code = 8, .mode = "F", .float_flags = flags});
        return std::pair{(*block)[6], (*block)[7]};
    };
    struct Case {
        const char* name;
        Ops ops;
        bool wide;
    };
    // The contained size decides: 16 x 8 fits into 8 x 8 as 8 x 4, an exact halving, while in a 32
    // x 8 frame it already fits at its own size and leaves no resize to prove.
    for (const Case& c : {Case{"box by two", {pad(4, 3, 8, 8)}, true},
                          Case{"after F data", {put_f(v), pad(4, 3, 8, 8)}, true},
                          Case{"without a fill", {pad(4, std::nullopt, 8, 8)}, false},
                          Case{"nearest", {pad(0, 3, 8, 8)}, false},
                          Case{"no resize inside", {pad(4, 3, 32, 8)}, false},
                          Case{"after a move", {PipelineOp::Mirror{}, pad(4, 3, 8, 8)}, false}}) {
        const auto flags = pg::gpu_float_flags(c.ops, image, "F");
        EXPECT_EQ(flags.wide_resize_f64_exact, c.wide) << c.name;
        if (c.wide) {
            // Only a proved row has a marker to check. The Pad is the last operation in every
            // list, and it is the one whose block is built.
            EXPECT_EQ(marker(c.ops.back(), image, flags).second, M::F_EXACT) << c.name;
        }
    }
    // F words cross a nearest pad unchanged; a constant source gives its bits.
    EXPECT_EQ(marker(pad(0, 3, 8, 8), image, {}).second, M::F_NEAREST);
    const auto constant = four_byte(16, 8, std::vector<float>(128, 1.5f));
    const auto flags = pg::gpu_float_flags(Ops{pad(2, 3, 8, 8)}, constant, "F");
    // Both words matter here: 7 names the constant route and 6 carries 1.5 as bits.
    EXPECT_EQ(marker(pad(2, 3, 8, 8), constant, flags), (std::pair{bits(1.5f), M::F_CONSTANT}));
}

// The block of each proved filtered resize names the route of the first proof
// that holds; what no flag proves keeps the byte path's word and the host.
TEST(GpuExactness, FlagsChooseTheResizeMarker) {
    namespace M = pg::resize_marker;
    using Ops = std::vector<PipelineOp>;
    std::mt19937 rng(75);
    // The generator is captured by reference, so each image continues its sequence and differs
    // from the one before. Adding or moving a call changes the data of the later rows.
    const auto noise = [&](std::uint32_t w, std::uint32_t h) {
        std::vector<float> v(std::size_t{w} * h);
        for (auto& x : v) x = std::uniform_real_distribution<float>(-1000.0f, 1000.0f)(rng);
        return four_byte(w, h, v);
    };
    // Noise with these words at these samples.
    const auto noise_with = [&](std::uint32_t w, std::uint32_t h, std::vector<std::pair<std::size_t, std::uint32_t>> at) {
        // The chosen words go in after the noise is drawn, so the specials sit exactly where the
        // row puts them.
        std::vector<float> v(std::size_t{w} * h);
        for (auto& x : v) x = std::uniform_real_distribution<float>(-1000.0f, 1000.0f)(rng);
        for (const auto& [i, word] : at) v[i] = std::bit_cast<float>(word);
        return four_byte(w, h, v);
    };
    const auto ramp = four_byte(4, 4, std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    // Neighbours have opposite signs, so halving across gives values such as (1 - 2) / 2 = -0.5:
    // exact, but not open to the halving route.
    const auto signed_ramp =
        four_byte(4, 4, std::vector<float>{1, -2, 3, -4, 5, -6, 7, -8, 9, -10, 11, -12, 13, -14, 15, -16});
    std::vector<std::int32_t> ints(17 * 9), extremes(8);
    for (std::size_t i = 0; i < ints.size(); ++i) ints[i] = static_cast<std::int32_t>(i * 7919 % 20011) - 10000;
    // Alternating int32 extremes make a bicubic enlargement overshoot past the int32 range, which
    // is what the "beyond i32" row needs.
    for (std::size_t i = 0; i < extremes.size(); ++i) extremes[i] = i % 2 ? INT32_MIN : INT32_MAX;
    std::vector<std::uint16_t> luma(17 * 9);
    for (std::size_t i = 0; i < luma.size(); ++i) luma[i] = static_cast<std::uint16_t>(i * 4093 % 65536);
    const DynamicImage luma16(*raster::buffer::Luma16Buffer::from_raw(17, 9, luma));
    // Four samples with the word under test at source 2, the one a 4 to 49 Box enlargement can
    // weigh by zero.
    const auto zero_tap = [](std::uint32_t word) {
        return std::vector<std::uint32_t>{bits(0.125f), bits(0.25f), word, bits(0.5f)};
    };
    // `channels` and `marker` are words 6 and 7 of the block, `code` is the number that goes with
    // the mode, and `proven` says whether any verdict may admit the resize to the device.
    struct Case {
        const char* name;
        DynamicImage image;
        const char* mode;
        std::uint32_t code;
        PipelineOp::Resize resize;
        std::uint32_t channels, marker;
        bool proven;
    };
    // Several proofs can hold for one row, so a row also fixes their precedence: the halving of
    // the ramp is exact too, yet it must take the halving marker.
    for (const Case& c : {
             Case{"constant", four_byte(3, 3, std::vector<float>(9, 1.5f)), "F", 8, {2, 9, 5}, bits(1.5f), M::F_CONSTANT, true},
             Case{"box upscale", ramp, "F", 8, {4, 8, 5}, 4, M::F_UNIT_BOX, true},
             Case{"same size", ramp, "F", 8, {1, 4, 4}, 4, M::F_NEAREST, true},
             Case{"box halving", ramp, "F", 8, {4, 2, 2}, 4, M::F_HALVING, true},
             // Mixed signs leave the halving route; the halves add exactly.
             Case{"exact sums", signed_ramp, "F", 8, {4, 2, 2}, 4, M::F_EXACT, true},
             Case{"ordered sums", noise(17, 9), "F", 8, {1, 7, 5}, 4, M::F_ORDERED, true},
             Case{"64-tap box", noise(128, 3), "F", 8, {4, 2, 3}, 4, M::F_FIXED, true},
             Case{"48-tap lanczos", noise(136, 5), "F", 8, {3, 17, 5}, 4, M::F_ORDERED, true},
             // 40 taps across, the first 32 as rounded products: one NaN is every sum's NaN,
             // two NaNs of other bits leave the CPU's pick to its compiler.
             Case{"one NaN twice", noise_with(40, 2, {{3, 0x7FC00000u}, {20, 0x7FC00000u}}), "F", 8, {2, 1, 2}, 4,
                  M::F_ORDERED, true},
             Case{"NaNs of both signs", noise_with(40, 2, {{3, 0x7FC00000u}, {20, 0xFFC00000u}}), "F", 8, {2, 1, 2},
                  4, 0, false},
             Case{"NaN after both infinities", noise_with(40, 2, {{1, 0x7F800000u}, {2, 0xFF800000u}, {30, 0x7FC00000u}}),
                  "F", 8, {2, 1, 2}, 4, 0, false},
             // A Box enlargement of 4 to 49 weighs source 2 by 0 at output 24: with a NaN or an
             // infinity there the copy would miss the CPU's NaN, so the exact sums decide, and
             // refuse 0 x infinity, whose NaN the processor makes.
             Case{"box upscale, NaN under a zero weight", four_byte(4, 1, zero_tap(0x7FC00000u)), "F", 8, {4, 49, 1}, 4,
                  M::F_EXACT, true},
             Case{"box upscale, infinity under a zero weight", four_byte(4, 1, zero_tap(0x7F800000u)), "F", 8,
                  {4, 49, 1}, 4, 0, false},
             Case{"box upscale down, infinity under a zero weight", four_byte(1, 4, zero_tap(0xFF800000u)), "F", 8,
                  {4, 3, 49}, 4, 0, false},
             Case{"box upscale, one NaN", four_byte(4, 1, zero_tap(0x7FC00000u)), "F", 8, {4, 8, 3}, 4, M::F_EXACT,
                  true},
             Case{"I exact sums", test::four_byte(17, 9, ints), "I", 7, {1, 7, 5}, 4, M::I_EXACT, true},
             Case{"I beyond i32", test::four_byte(8, 1, extremes), "I", 7, {2, 16, 1}, 4, 0, false},
             Case{"16-bit", luma16, "I;16", 5, {4, 7, 5}, 4, M::LUMA16_EXACT, true},
         }) {
        SCOPED_TRACE(c.name);
        const Ops ops{c.resize};
        const auto flags = pg::gpu_batch_float_flags(ops, c.image, c.mode);
        const auto verdicts = pg::gpu_resize_verdicts(flags, ops, c.image, c.mode);
        // Exactly one kind of verdict applies to a mode, so the three are joined and the table
        // needs a single expected value.
        EXPECT_EQ(verdicts.float_resize_proven || verdicts.int_resize_proven || verdicts.luma16_resize_proven, c.proven);
        const pg::Dims in{c.image.width(), c.image.height()}, out{c.resize.width, c.resize.height};
        const auto block = pg::gpu_parameter_block(
            ops[0], pg::BlockInput{.in = in, .out = out, .mode_code = c.code, .mode = c.mode, .float_flags = flags});
        // A block is built even for the unproved rows, with marker 0; the refusal shows in the
        // verdicts, not in a missing block.
        ASSERT_TRUE(block.has_value());
        EXPECT_EQ((std::vector<std::uint32_t>(block->begin() + 6, block->begin() + 8)),
                  (std::vector<std::uint32_t>{c.channels, c.marker}));
    }
}

// A Box enlargement's window reaches a second sample under weight 0 where its centre
// falls just short of a sample's edge (output 24 of 4 to 49: 1.9999999999999998). The
// CPU adds that tap, so a NaN or an infinity there makes its sum NaN: the copy route
// takes only finite samples, and the exact sums give the CPU's bits or prove nothing.
TEST(GpuExactness, BoxEnlargementsAddTheirZeroWeightTaps) {
    const auto t = vr::precompute_coeffs_f64(49, 4, vr::kernel_box, 0.5);
    // Fatal, because the next checks read this window's weights and mean nothing if it has another
    // length.
    ASSERT_EQ(t->count[24], 2u);
    // The centre is (24 + 0.5) x 4 / 49, which is 2 in exact arithmetic and falls just below it in
    // doubles. The window therefore starts at source 1 and reaches source 2 with weight 0.
    EXPECT_EQ(t->xmin[24], 1u);
    EXPECT_EQ((std::vector<double>(t->weights(24).begin(), t->weights(24).end())), (std::vector<double>{1.0, 0.0}));
    using Ops = std::vector<PipelineOp>;
    // The last word, -0, is the control: times weight 0 it adds a zero, so the finite path must
    // still give source 1 unchanged.
    for (const std::uint32_t word : {0x7FC00000u, 0x7FA00001u, 0xFFC00001u, 0x7F800000u, 0xFF800000u, bits(-0.0f)}) {
        SCOPED_TRACE(testing::Message() << std::hex << word);
        const std::vector<std::uint32_t> words{bits(0.125f), bits(0.25f), word, bits(0.5f)};
        const auto image = four_byte(4, 1, words);
        const auto cpu = test::four_byte_samples<std::uint32_t>(*geo::resize_f(image, 49, 1, vr::FILTER_BOX));
        // An exponent field of all ones marks an infinity or a NaN, and a nonzero fraction tells
        // the NaN from the infinity.
        const bool special = (word & 0x7F800000u) == 0x7F800000u, nan = special && (word & 0x7FFFFFu) != 0;
        const auto proof = pg::gpu_f_resize_f64_sample_bits(as_floats(words), 4, 1, *t, 24, pg::ResizeAxis::Horizontal, 0);
        if (nan) {
            // Even under weight 0 the NaN takes over the sum, with its sign and payload kept and
            // the quiet bit set.
            EXPECT_EQ(cpu[24], word | 0x400000u);
            EXPECT_EQ(proof, cpu[24]);
        } else if (special) {
            // This NaN is made by the processor, so only its being a NaN is checked. The proof may
            // decline, but if it answers, its bits must be the CPU's.
            EXPECT_TRUE(std::isnan(std::bit_cast<float>(cpu[24])));  // 0 x infinity
            if (proof) {
                EXPECT_EQ(*proof, cpu[24]);
            }
        } else {
            // Source 1 has weight 1, so the sum is its value, 0.25.
            EXPECT_EQ(cpu[24], bits(0.25f));
            EXPECT_EQ(proof, cpu[24]);
        }
        EXPECT_EQ(pg::gpu_float_flags(Ops{PipelineOp::Resize{vr::FILTER_BOX, 49, 1}}, image, "F").float_box_upscale_copy,
                  !special);
        // F data carried into the enlargement counts as its samples.
        const auto ones = four_byte(4, 1, std::vector<float>(4, 1.0f));
        // The image is all ones and would qualify by itself. Only the samples that PutData brings
        // can make the flag drop.
        EXPECT_EQ(pg::gpu_float_flags(Ops{put_f(as_floats(words)), PipelineOp::Resize{vr::FILTER_BOX, 49, 1}}, ones, "F")
                      .float_box_upscale_copy,
                  !special);
    }
}

// The integer-coefficient proof: fixed-point weights that are exactly the CPU's
// doubles, on samples without -0, subnormals or specials.
TEST(GpuExactness, IntegerCoefficientFloatProof) {
    using Ops = std::vector<PipelineOp>;
    std::vector<float> v(8 * 6);
    // Multiples of 0.75 from -1.5 to 3. The zero at i = 2 comes from 1.5 - 1.5 and is +0, so no
    // sample breaks the proof's conditions.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 7) * 0.75f - 1.5f;
    const auto image = four_byte(8, 6, v);
    // Box halving weighs by 1/2, bilinear doubling by quarters and Box doubling copies, so all
    // these weights are exact binary fractions. Two of the shapes change one axis alone.
    for (const Shape& s : {Shape{4, 8, 6, 4, 3}, Shape{4, 8, 6, 8, 3}, Shape{1, 8, 6, 16, 12}, Shape{4, 8, 6, 16, 6}}) {
        SCOPED_TRACE(testing::Message() << int{s.filter} << " -> " << s.W << "x" << s.H);
        ASSERT_TRUE(pg::gpu_f_resize_integer_is_exact(Ops{PipelineOp::Resize{s.filter, s.W, s.H}}, image, "F"));
        std::vector<std::uint32_t> words(v.size());
        std::memcpy(words.data(), v.data(), v.size() * 4);
        // The weights come from the fixed-point table, not from the double table used by the other
        // proofs, and the result must still match the CPU's double arithmetic.
        if (s.W != s.w)
            words = *pg::gpu_f_resize_integer_pass_bits(as_floats(words), s.w, s.h, *pg::gpu_resize_coefficients(s.W, s.w, s.filter),
                                                        pg::ResizeAxis::Horizontal);
        if (s.H != s.h)
            words = *pg::gpu_f_resize_integer_pass_bits(as_floats(words), s.W, s.h, *pg::gpu_resize_coefficients(s.H, s.h, s.filter),
                                                        pg::ResizeAxis::Vertical);
        EXPECT_EQ(words, test::four_byte_samples<std::uint32_t>(*geo::resize_f(image, s.W, s.H, s.filter)));
    }
    // Lanczos weights, and bilinear halving's clipped edge windows (3/7, 3/7, 1/7), are not
    // 22-bit fractions; one -0, subnormal or infinite sample defeats the check.
    EXPECT_FALSE(pg::gpu_f_resize_integer_is_exact(Ops{PipelineOp::Resize{3, 4, 3}}, image, "F"));
    EXPECT_FALSE(pg::gpu_f_resize_integer_is_exact(Ops{PipelineOp::Resize{1, 4, 6}}, image, "F"));
    // Sample 9 is replaced in turn by -0, a subnormal and +infinity. The resize is one whose
    // weights qualify, so the sample alone causes the refusal.
    for (const std::uint32_t odd : {0x80000000u, 0x00000010u, 0x7F800000u}) {
        auto w = v;
        std::memcpy(&w[9], &odd, 4);
        EXPECT_FALSE(pg::gpu_f_resize_integer_is_exact(Ops{PipelineOp::Resize{4, 4, 3}}, four_byte(8, 6, w), "F"));
    }
}

// Box reductions by 2^23 or more are proved without the axis's table; the bits are
// the CPU's, whose horizontal windows round the products of every group of 16.
TEST(GpuExactness, CompactBoxReductions) {
    using Ops = std::vector<PipelineOp>;
    std::mt19937 rng(80);
    // Exponent fields 120 to 129 keep samples below 8 in size and above 2^-8, with random signs,
    // so millions of them add up without overflow while every addition may round.
    const auto noise = [&](std::size_t n) {
        std::vector<float> v(n);
        for (auto& x : v)
            x = std::bit_cast<float>(static_cast<std::uint32_t>((rng() & 0x807FFFFFu) | ((120 + rng() % 10) << 23)));
        return v;
    };
    struct Case {
        std::uint32_t w, h, W, H;
    };
    // 2^23 samples onto one, first across and then down, because the CPU rounds its products
    // differently on the two axes.
    for (const Case& c : {Case{1u << 23, 1, 1, 1}, Case{1, 1u << 23, 1, 1}}) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " -> " << c.W << "x" << c.H);
        const auto v = noise(std::size_t{c.w} * c.h);
        const auto image = four_byte(c.w, c.h, v);
        const Ops ops{PipelineOp::Resize{4, c.W, c.H}};
        // The row across is followed through the flags to the marker. The row down asks the
        // predicate directly.
        if (c.W != c.w) {
            const auto flags = pg::gpu_float_flags(ops, image, "F");
            // The compact proof is reported through the ordered flag, and it is the sizes given to
            // the marker call that turn the route into the compact one.
            EXPECT_TRUE(flags.float_resize_ordered_bounded && !flags.wide_resize_f64_exact);
            EXPECT_EQ(pg::gpu_filtered_resize_marker(flags, 8, "F", 4, {c.w, c.h}, {c.W, c.H}),
                      pg::resize_marker::F_COMPACT);
        } else {
            EXPECT_TRUE(pg::gpu_f_resize_compact_box_is_exact(ops, image, "F"));
        }
        const auto axis = c.W != c.w ? pg::ResizeAxis::Horizontal : pg::ResizeAxis::Vertical;
        const std::uint32_t in = c.W != c.w ? c.w : c.h;
        // The pass gets the axis's input length and an output length of 1 in place of a
        // coefficient table with 2^23 weights.
        EXPECT_EQ(pg::gpu_f_resize_compact_box_pass_bits(v, c.w, c.h, in, 1, axis),
                  test::four_byte_samples<std::uint32_t>(*geo::resize_f(image, c.W, c.H, 4)));
    }
    // 16,777,216 x 1 -> 2 x 1 has the shape; a quotient of 8,388,607 does not, nor does
    // another filter.
    auto spike = std::vector<float>(1u << 24, 0.0f);
    // One sample that is not zero keeps the source from being constant, which would have a route
    // of its own.
    spike[5] = 1.0f;
    const auto wide = four_byte(1u << 24, 1, spike);
    EXPECT_TRUE(pg::gpu_f_resize_compact_box_is_exact(Ops{PipelineOp::Resize{4, 2, 1}}, wide, "F"));
    EXPECT_FALSE(pg::gpu_f_resize_compact_box_is_exact(Ops{PipelineOp::Resize{1, 2, 1}}, wide, "F"));
    // Dropping the first two samples leaves 16,777,214, and half of that is 8,388,607, one short
    // of 2^23. The 1.0 is still there, now at index 3.
    EXPECT_FALSE(pg::gpu_f_resize_compact_box_is_exact(Ops{PipelineOp::Resize{4, 2, 1}},
                                                       four_byte(16'777'214, 1, std::vector<float>(spike.begin() + 2, spike.end())), "F"));
}

TEST(GpuExactness, FixedPoint16_16Fold) {
    using V = std::vector<double>;
    EXPECT_EQ(pg::gpu_first_non_fixed_16_16(V{}), std::nullopt);
    // The limits of the format: -32768 is -2^31 units of 1/65536, 32767 + 65535/65536 is 2^31 - 1
    // units, and 1/65536 is a single unit.
    EXPECT_EQ(pg::gpu_first_non_fixed_16_16(V{0.5, -32768.0, 32767.0 + 65535.0 / 65536.0, 1.0 / 65536.0}), std::nullopt);
    // The answer is the first failing value in order, not the worst: 0.1 is reported although an
    // infinity follows it.
    for (const auto& [values, first] : std::initializer_list<std::pair<V, double>>{
             {{1.0, 1.0 / 131072.0, 0.1}, 1.0 / 131072.0},  // half a unit
             {{0.0, 32768.0}, 32768.0},                      // 2^31 is out of range
             {{-32768.0 - 1.0 / 65536.0}, -32768.0 - 1.0 / 65536.0},
             {{0.1, INFINITY}, 0.1},
         }) {
        EXPECT_EQ(pg::gpu_first_non_fixed_16_16(values), first);
    }
    // A NaN equals nothing, itself included, so it cannot go in the table above and is tested with
    // isnan.
    EXPECT_TRUE(std::isnan(*pg::gpu_first_non_fixed_16_16(V{2.0, NAN})));
}

// --- Binary64 on bit patterns ------------------------------------------------

// Fused multiply-adds, sums, differences and products against the processor's
// own, over every class of operand. NaN results are checked for their order
// below: the hardware picks among NaN operands by instruction encoding.
TEST(GpuExactness, EmulatedDoubleStepsEqualTheHardware) {
    using test::f64_bits;
    using test::f64_of;
    std::mt19937_64 rng(76);
    auto check = [](const char* step, std::uint64_t got, double want, std::uint64_t a, std::uint64_t b,
                    std::uint64_t c) {
        if (std::isnan(want)) {
            ASSERT_TRUE(std::isnan(f64_of(got))) << step << std::hex << " " << a << " " << b << " " << c;
        } else {
            ASSERT_EQ(got, f64_bits(want)) << step << std::hex << " " << a << " " << b << " " << c;
        }
    };
    for (int i = 0; i < 1'000'000; ++i) {
        const std::uint64_t a = test::random_f64_operand(rng), b = test::random_f64_operand(rng);
        // Random operands seldom cancel. For one triple in three the addend is therefore derived
        // from a and b, so that a fused step loses its leading digits and shows any bit dropped
        // from the product.
        const std::uint64_t c = i % 3 == 0 ? test::cancelling_addend(f64_of(a), f64_of(b), rng)
                                           : test::random_f64_operand(rng);
        const double x = f64_of(a), y = f64_of(b), z = f64_of(c);
        check("fma", pg::gpu_f64_fma_bits(a, b, c), std::fma(x, y, z), a, b, c);
        // The emulated steps take and return bit patterns, so the host's doubles serve only as the
        // reference.
        check("add", pg::gpu_f64_add_bits(a, c), x + z, a, c, 0);
        check("sub", pg::gpu_f64_sub_bits(a, c), x - z, a, c, 0);
        check("mul", pg::gpu_f64_mul_bits(a, b), x * y, a, b, 0);
    }
}

TEST(GpuExactness, EmulatedDoubleNaNOrder) {
    // Each NaN has its own lowest digit, so the result shows which operand was chosen and whether
    // its sign survived.
    constexpr std::uint64_t QA = 0x7FF8000000000001u, QL = 0xFFF8000000000002u, QR = 0x7FF8000000000003u;
    constexpr std::uint64_t SA = 0x7FF0000000000004u, SL = 0x7FF0000000000005u, SR = 0xFFF0000000000006u;
    constexpr std::uint64_t ONE = 0x3FF0000000000000u, INF = 0x7FF0000000000000u, NEG_INF = 0xFFF0000000000000u;
    // Setting bit 51 makes a signalling NaN quiet. The other constant is the NaN expected of an
    // invalid operation with no NaN operand.
    constexpr std::uint64_t QUIET = std::uint64_t{1} << 51, DEFAULT = 0x7FF8000000000000u;
    struct Case {
        // The operands of left x right + addend, as bit patterns.
        std::uint64_t left, right, addend, want;
    };
    for (const Case& c : {
             Case{SL, SR, SA, SA | QUIET},  // a signalling addend first
             Case{QL, SR, QA, SR | QUIET},  // then a signalling factor, right as well
             Case{SL, SR, QA, SL | QUIET},
             Case{QL, QR, QA, QA},          // then a quiet addend
             Case{QL, QR, ONE, QL},
             Case{ONE, QR, ONE, QR},
             Case{INF, 0, ONE, DEFAULT},    // invalid operations
             Case{0x8000000000000000u, NEG_INF, ONE, DEFAULT},
             Case{INF, ONE, NEG_INF, DEFAULT},
             Case{INF, 0, QA, QA},          // a NaN operand wins over an invalid step
             Case{INF, ONE, INF, INF},
             Case{NEG_INF, ONE, 0x7FEFFFFFFFFFFFFFu, NEG_INF},
         }) {
        // The order of choice, as the rows show it: a signalling addend, a signalling left factor,
        // a signalling right one, then the quiet ones in the same order. Infinity times zero makes
        // a NaN only when no operand is one already.
        EXPECT_EQ(pg::gpu_f64_fma_bits(c.left, c.right, c.addend), c.want)
            << std::hex << c.left << " " << c.right << " " << c.addend;
    }
    // Computing a - b as a + (-b) would flip the sign bit of a NaN subtrahend, which this line
    // rules out.
    EXPECT_EQ(pg::gpu_f64_sub_bits(ONE, QR), QR);  // the subtrahend keeps its sign
    EXPECT_EQ(pg::gpu_f64_sub_bits(INF, INF), DEFAULT);
}

// Widening every f32 class and narrowing back keep the hardware's bits, NaN
// payloads included.
TEST(GpuExactness, EmulatedDoubleConversionsEqualTheHardware) {
    std::mt19937_64 rng(761);
    for (int i = 0; i < 1'000'000; ++i) {
        auto f = static_cast<std::uint32_t>(rng());
        // A quarter of the words lose their exponent and a quarter get a full one, because plain
        // random words would seldom be subnormal, infinite or NaN.
        if (i % 4 == 0) f &= 0x807FFFFFu;  // subnormal or zero
        if (i % 4 == 1) f |= 0x7F800000u;  // infinity or NaN
        const float x = std::bit_cast<float>(f);
        // Every f32 has an exact double, so this direction never rounds. NaNs are compared by bits
        // too, which covers payload and quieting.
        ASSERT_EQ(pg::gpu_f64_of_f32_bits(f), test::f64_bits(static_cast<double>(x))) << std::hex << f;
        // Narrowing gets doubles of its own. The widened floats would all convert back without
        // rounding or overflow.
        const std::uint64_t d = test::random_f64_operand(rng);
        ASSERT_EQ(pg::gpu_f64_bits_to_f32(d), bits(static_cast<float>(test::f64_of(d)))) << std::hex << d;
    }
}

TEST(GpuExactness, EmulatedDoubleByteStore) {
    struct Case {
        double v;
        std::uint32_t want;
    };
    // The store cuts the fraction off and does not round: 254.999 gives 254 and 0.99 gives 0.
    // Values past the ends are clamped, and a NaN of either sign becomes 0.
    for (const Case& c : {Case{255.99, 255}, Case{256.0, 255}, Case{0.99, 0}, Case{1.0, 1}, Case{254.999, 254},
                          Case{-0.0, 0}, Case{-1e-300, 0}, Case{4.9e-324, 0}, Case{1e300, 255}, Case{INFINITY, 255},
                          Case{-INFINITY, 0}, Case{std::nan(""), 0}, Case{-std::nan(""), 0}, Case{128.5, 128}}) {
        EXPECT_EQ(pg::gpu_f64_bits_to_byte(test::f64_bits(c.v)), c.want) << c.v;
    }
    // The general form takes the number of bits, here 16, so the upper limit moves to 65,535 and
    // 256.0 passes unchanged where the byte store stops at 255.
    for (const Case& c : {Case{65535.99, 65535}, Case{65536.0, 65535}, Case{70000.0, 65535}, Case{255.99, 255},
                          Case{256.0, 256}, Case{65534.5, 65534}, Case{-1.0, 0}, Case{INFINITY, 65535},
                          Case{std::nan(""), 0}, Case{0.5, 0}}) {
        EXPECT_EQ(pg::gpu_f64_bits_to_unsigned(test::f64_bits(c.v), 16), c.want) << c.v;
    }
}

}  // namespace gpu_exactness_test
}  // namespace zarvel
