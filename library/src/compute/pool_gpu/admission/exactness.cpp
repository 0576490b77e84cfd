// Exact conversions of the resize proofs.

#include "compute/pool_gpu/admission/exactness.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zarvel::compute::pool_gpu {

namespace {

// Index of the leading set bit. `m` must not be zero, since `__builtin_clzll(0)` is undefined;
// callers handle zero first.
int highest_bit(U128 m) noexcept {
    const auto high = static_cast<std::uint64_t>(m >> 64);
    return high != 0 ? 127 - __builtin_clzll(high) : 63 - __builtin_clzll(static_cast<std::uint64_t>(m));
}

// m >> s rounded to nearest with ties to even (s in 1..127).
U128 shift_round_even(U128 m, int s) noexcept {
    // For m = 11 and s = 1, kept is 5 and the rest is an exact half, so the odd 5 goes up to 6;
    // for m = 10 and s = 2 the tie leaves the even 2. Rounding up can add one bit to the width,
    // which callers check for.
    const U128 kept = m >> s;
    const U128 rest = m & ((U128{1} << s) - 1);
    const U128 half = U128{1} << (s - 1);
    return rest > half || (rest == half && (kept & 1) != 0) ? kept + 1 : kept;
}

constexpr I128 I128_MIN = static_cast<I128>(U128{1} << 127);

// The negation is done unsigned, where it wraps, because negating a signed minimum would overflow.
U128 magnitude(I128 v) noexcept { return v < 0 ? U128{0} - static_cast<U128>(v) : static_cast<U128>(v); }

}  // namespace

// Gives the binary32 pattern of m x 2^e, rounded once with ties to even. Zero keeps its sign,
// overflow becomes infinity, and none is returned when the leading bit's exponent does not fit 32
// bits.
std::optional<std::uint32_t> gpu_f64_u128_integer_to_f32(U128 m, bool negative, std::int32_t e) noexcept {
    const std::uint32_t sign = negative ? 0x80000000u : 0u;
    if (m == 0) return sign;
    const int p = highest_bit(m);
    // The exponent of the leading bit: m = 5 and e = 3 give p = 2 and g = 5, as 40 is 1.25 x 2^5.
    // The sum is 64-bit so that an extreme `e` cannot overflow it.
    const std::int64_t g = std::int64_t{e} + p;
    if (g > std::numeric_limits<std::int32_t>::max() || g < std::numeric_limits<std::int32_t>::min()) return std::nullopt;
    if (g >= 128) return sign | 0x7F800000u;
    if (g >= -126) {
        // Puts the leading bit at bit 23. Short values shift up exactly; only values longer than
        // 24 bits are rounded.
        U128 significand = p <= 23 ? m << (23 - p) : shift_round_even(m, p - 23);
        std::int64_t exponent = g;
        // Rounding up 24 one bits carries into bit 24. For m = 0x1FFFFFF and e = 0 the result is
        // 0x1000000, halved to 0x800000 while the exponent goes from 24 to 25.
        if (significand == (U128{1} << 24)) {
            significand >>= 1;
            ++exponent;
        }
        // The carry may have raised the exponent from 127 to 128, which the earlier test on `g`
        // could not see.
        if (exponent >= 128) return sign | 0x7F800000u;
        return sign | static_cast<std::uint32_t>(exponent + 127) << 23 | (static_cast<std::uint32_t>(significand) & 0x7FFFFFu);
    }
    // Units of 2^-149; a unit count reaching 2^23 is the smallest normal's pattern.
    const std::int64_t shift = -(std::int64_t{e} + 149);
    // Already a whole number of units, so the shift is exact; g < -126 keeps the count below 2^23.
    if (shift <= 0) return sign | static_cast<std::uint32_t>(m << -shift);
    // m is below 2^128, so it is under half a unit here and rounds to a signed zero.
    if (shift > 128) return sign;
    // `shift_round_even` cannot take a shift of 128. Nothing would be kept, so the result is 1
    // only above the half, 2^127; the exact half ties to the even 0.
    const U128 units = shift == 128 ? (m > (U128{1} << 127) ? 1 : 0) : shift_round_even(m, static_cast<int>(shift));
    return sign | static_cast<std::uint32_t>(units);
}

std::optional<std::uint32_t> gpu_f64_integer_to_f32(I128 v, std::int32_t e) noexcept {
    if (v == I128_MIN) return std::nullopt;
    if (v == 0) return 0u;
    return gpu_f64_u128_integer_to_f32(magnitude(v), v < 0, e);
}

// Rounds half away from zero, unlike the binary32 conversions: v = 5 with e = -1 is 2.5 and gives
// 3, and v = -5 gives -3. A result outside the int32 range gives none.
std::optional<std::int32_t> gpu_i_f64_integer_to_i32(I128 v, std::int32_t e) noexcept {
    if (v == I128_MIN) return std::nullopt;
    if (v == 0) return 0;
    const U128 m = magnitude(v);
    U128 r = 0;
    if (e < 0) {
        const std::int64_t cut = -std::int64_t{e};
        // The magnitude is below 2^127, so the value is under one half.
        if (cut >= 128) return 0;
        // Adding the highest bit cut off rounds the magnitude, and the sign is applied afterwards.
        r = (m >> cut) + ((m >> (cut - 1)) & 1);
    } else {
        // Rejects any `m` of more than 128 - e bits, so the left shift below loses nothing.
        if (e >= 128 || (m >> (127 - e)) > 1) return std::nullopt;
        r = m << e;
    }
    if (v > 0) {
        if (r > 2147483647) return std::nullopt;
        return static_cast<std::int32_t>(r);
    }
    // The negative side reaches one further, to 2^31. Negating in 64 bits keeps that case from
    // overflowing.
    if (r > 2147483648u) return std::nullopt;
    return static_cast<std::int32_t>(-static_cast<std::int64_t>(r));
}

namespace {

using Kind = F64Emulated::Kind;

// A sticky state: `gpu_f64_ordered_add_product` hands it on unchanged and
// `gpu_f64_ordered_state_to_f32` turns it into none.
F64Emulated cannot_emulate() noexcept {
    F64Emulated s;
    s.cannot = true;
    return s;
}

F64Emulated infinite(bool negative) noexcept {
    F64Emulated s;
    s.kind = Kind::Infinite;
    s.negative = negative;
    return s;
}

// m x 2^e rounded to binary64, keeping the sign of a result that rounds to zero.
F64Emulated round_signed(U128 m, bool negative, std::int32_t e) noexcept {
    F64Emulated s;
    s.negative = negative;
    if (m == 0) return s;
    const int p = highest_bit(m);
    const std::int64_t g = std::int64_t{e} + p;
    if (g > std::numeric_limits<std::int32_t>::max() || g < std::numeric_limits<std::int32_t>::min())
        return cannot_emulate();
    if (g >= 1024) return infinite(negative);
    if (g >= -1022) {
        // At most 53 bits and a leading exponent of at least -1022 mean `e` is at least -1074, so
        // the value is exact and is stored without normalising it.
        if (p <= 52) {
            s.magnitude = m;
            s.exponent = e;
            return s;
        }
        U128 significand = shift_round_even(m, p - 52);
        std::int64_t exponent = std::int64_t{e} + p - 52;
        // The same carry as in the binary32 conversion, at 53 bits; it can also push the largest
        // exponent over into infinity.
        if (significand == (U128{1} << 53)) {
            significand >>= 1;
            ++exponent;
        }
        if (exponent + 52 >= 1024) return infinite(negative);
        s.magnitude = significand;
        s.exponent = static_cast<std::int32_t>(exponent);
        return s;
    }
    // Gradual underflow: units of 2^-1074.
    const std::int64_t shift = -1074 - std::int64_t{e};
    if (shift <= 0) {
        s.magnitude = m;
        s.exponent = e;
        return s;
    }
    // Set before the early return, so that a value too small for even one unit becomes a signed
    // zero in the same units.
    s.exponent = -1074;
    if (shift > 128) return s;
    s.magnitude = shift == 128 ? (m > (U128{1} << 127) ? 1 : 0) : shift_round_even(m, static_cast<int>(shift));
    return s;
}

// m x 2^(e - bottom) inside a 128-bit window, bits below it folded into bit 0.
std::optional<U128> to_window(U128 m, std::int64_t e, std::int64_t bottom) noexcept {
    // Moving up must lose no bit, or there is no result. Moving down keeps a trace of lost bits,
    // so a later rounding can tell an exact half from slightly more: m = 9 moved down by 2 is 2
    // with a remainder, stored as 3.
    if (m == 0) return U128{0};
    if (e >= bottom) {
        const std::int64_t left = e - bottom;
        if (left > 127 || (left > 0 && (m >> (128 - left)) != 0)) return std::nullopt;
        return m << left;
    }
    const std::int64_t right = bottom - e;
    if (right >= 128) return U128{1};
    const U128 kept = m >> right;
    return (m & ((U128{1} << right) - 1)) != 0 ? kept | 1 : kept;
}

// Two finite values added exactly and rounded once, in a 128-bit window whose top
// bit stays free for the carry.
F64Emulated add_exact(const F64Emulated& a, U128 m, std::int32_t e, bool negative) noexcept {
    if (m == 0) {
        // x + (+-0) is x, except -0 + +0 = +0.
        F64Emulated s = a;
        if (s.magnitude == 0) s.negative = s.negative && negative;
        return s;
    }
    if (a.magnitude == 0) return round_signed(m, negative, e);
    const std::int64_t top =
        std::max(std::int64_t{a.exponent} + highest_bit(a.magnitude), std::int64_t{e} + highest_bit(m));
    // The lower exponent makes the sum exact when both values fit; otherwise the window starts 126
    // below the leading bit. For 1 and 2^-200 the bottom is -126, the values become 2^126 and 1,
    // and the sum rounds to 1.
    const std::int64_t bottom = std::max<std::int64_t>(std::min(a.exponent, e), top - 126);
    const auto x = to_window(a.magnitude, a.exponent, bottom), y = to_window(m, e, bottom);
    if (!x || !y || bottom < std::numeric_limits<std::int32_t>::min()) return cannot_emulate();
    const auto b = static_cast<std::int32_t>(bottom);
    if (a.negative == negative) {
        if (*x > ~U128{0} - *y) return cannot_emulate();
        return round_signed(*x + *y, negative, b);
    }
    // Exact cancellation gives +0 under round to nearest, whichever side was negative.
    if (*x == *y) return F64Emulated{};
    // Subtracts the smaller from the larger so the unsigned difference cannot wrap; the larger one
    // gives the sign.
    return *x > *y ? round_signed(*x - *y, a.negative, b) : round_signed(*y - *x, negative, b);
}

}  // namespace

// Starts an accumulation from one term. A zero term drops its sign here, which `round_signed`
// would keep.
F64Emulated gpu_f64_ordered_round(U128 m, bool negative, std::int32_t e) noexcept {
    return m == 0 ? F64Emulated{} : round_signed(m, negative, e);
}

// Adds one product, m x 2^e, to a running sum; call it in the order of the terms, as each step
// rounds. Unfused rounds the product and then the sum, fused rounds only the sum. A zero product
// leaves the sum untouched.
F64Emulated gpu_f64_ordered_add_product(const F64Emulated& acc, U128 m, std::int32_t e, bool negative,
                                        bool unfused) noexcept {
    if (acc.cannot || acc.kind == Kind::NaN || m == 0) return acc;
    if (unfused) {
        const F64Emulated p = round_signed(m, negative, e);
        if (p.cannot) return p;
        if (acc.kind == Kind::Infinite) {
            // Opposite infinities have no sum. Only the unfused path can meet this, because a
            // fused product is not rounded and stays finite.
            if (p.kind == Kind::Infinite && p.negative != acc.negative) {
                F64Emulated nan;
                nan.kind = Kind::NaN;
                return nan;
            }
            return acc;
        }
        if (p.kind == Kind::Infinite) return p;
        return add_exact(acc, p.magnitude, p.exponent, p.negative);
    }
    if (acc.kind == Kind::Infinite) return acc;
    return add_exact(acc, m, e, negative);
}

namespace {

constexpr std::uint64_t F64_SIGN = std::uint64_t{1} << 63;
constexpr std::uint64_t F64_QUIET = std::uint64_t{1} << 51;
constexpr std::uint64_t F64_DEFAULT_NAN = 0x7FF8000000000000u;
constexpr std::uint64_t F64_ONE = 0x3FF0000000000000u;

// With the sign cleared, every pattern above infinity's is a NaN.
bool f64_is_nan(std::uint64_t d) noexcept { return (d & ~F64_SIGN) > 0x7FF0000000000000u; }
bool f64_is_inf(std::uint64_t d) noexcept { return (d & ~F64_SIGN) == 0x7FF0000000000000u; }
bool f64_is_zero(std::uint64_t d) noexcept { return (d & ~F64_SIGN) == 0; }

// A finite pattern as magnitude x 2^exponent.
F64Emulated f64_unpack(std::uint64_t d) noexcept {
    F64Emulated s;
    s.negative = (d & F64_SIGN) != 0;
    const auto biased = static_cast<std::int32_t>((d >> 52) & 0x7FF);
    const std::uint64_t fraction = d & ((std::uint64_t{1} << 52) - 1);
    // Normal numbers get their implicit leading bit back. Subnormals have none and share the
    // exponent of biased value 1, which is 1 - 1075 = -1074.
    s.magnitude = biased == 0 ? fraction : fraction | (std::uint64_t{1} << 52);
    s.exponent = biased == 0 ? -1074 : biased - 1075;
    return s;
}

std::uint64_t f64_pack(const F64Emulated& s) noexcept {
    const std::uint64_t sign = s.negative ? F64_SIGN : 0;
    if (s.kind == Kind::Infinite) return sign | 0x7FF0000000000000u;
    if (s.kind == Kind::NaN) return F64_DEFAULT_NAN;
    if (s.magnitude == 0) return sign;
    // round_signed leaves at most 53 bits, normal or in units of 2^-1074.
    const int p = highest_bit(s.magnitude);
    const std::int32_t top = s.exponent + p;
    // Subnormal results are stored as a plain count of 2^-1074 units, with a zero exponent field.
    if (top < -1022) return sign | static_cast<std::uint64_t>(s.magnitude << (s.exponent + 1074));
    // Moves the leading bit to bit 52, where the mask drops it: magnitude 3 with exponent 0 has p
    // = 1 and top = 1, giving a biased exponent of 1024.
    const auto significand = static_cast<std::uint64_t>(s.magnitude << (52 - p));
    return sign | static_cast<std::uint64_t>(top + 1023) << 52 | (significand & ((std::uint64_t{1} << 52) - 1));
}

}  // namespace

// Computes left x right + addend on binary64 patterns with a single rounding. Special values are
// settled first, since `f64_unpack` is only meaningful for finite patterns.
std::uint64_t gpu_f64_fma_bits(std::uint64_t left, std::uint64_t right, std::uint64_t addend) noexcept {
    const auto signalling = [](std::uint64_t d) { return f64_is_nan(d) && (d & F64_QUIET) == 0; };
    // The order decides which payload survives: a signalling NaN wins over any quiet one, and
    // within each group the addend comes before left and right.
    for (const std::uint64_t d : {addend, left, right})
        if (signalling(d)) return d | F64_QUIET;
    for (const std::uint64_t d : {addend, left, right})
        if (f64_is_nan(d)) return d;
    const bool negative = ((left ^ right) & F64_SIGN) != 0;
    if (f64_is_inf(left) || f64_is_inf(right)) {
        if (f64_is_zero(left) || f64_is_zero(right)) return F64_DEFAULT_NAN;
        if (f64_is_inf(addend) && ((addend & F64_SIGN) != 0) != negative) return F64_DEFAULT_NAN;
        return (negative ? F64_SIGN : 0) | 0x7FF0000000000000u;
    }
    if (f64_is_inf(addend)) return addend;
    const F64Emulated a = f64_unpack(left), b = f64_unpack(right), c = f64_unpack(addend);
    // The product is exact in 106 bits; the 128-bit window adds it with one rounding.
    return f64_pack(add_exact(c, a.magnitude * b.magnitude, a.exponent + b.exponent, negative));
}

// Multiplying by one is exact, so the only rounding is that of the sum.
std::uint64_t gpu_f64_add_bits(std::uint64_t a, std::uint64_t b) noexcept { return gpu_f64_fma_bits(a, F64_ONE, b); }
std::uint64_t gpu_f64_sub_bits(std::uint64_t a, std::uint64_t b) noexcept {
    // A NaN is passed as it is, so that the subtraction does not flip its sign.
    return gpu_f64_fma_bits(a, F64_ONE, f64_is_nan(b) ? b : b ^ F64_SIGN);
}
// The addend is -0, which leaves every product unchanged; +0 would turn a product of -0 into +0.
std::uint64_t gpu_f64_mul_bits(std::uint64_t a, std::uint64_t b) noexcept { return gpu_f64_fma_bits(a, b, F64_SIGN); }

// Widening is exact for all finite values. The exponent field is rebiased by 1023 - 127 = 896, and
// NaNs are made quiet with their payload moved up.
std::uint64_t gpu_f64_of_f32_bits(std::uint32_t f) noexcept {
    const std::uint64_t sign = std::uint64_t{f >> 31} << 63;
    const std::uint32_t biased = (f >> 23) & 0xFF, fraction = f & 0x7FFFFF;
    if (biased == 0xFF)
        return sign | 0x7FF0000000000000u | std::uint64_t{fraction} << 29 | (fraction != 0 ? F64_QUIET : 0);
    if (biased != 0) return sign | std::uint64_t{biased + 896} << 52 | std::uint64_t{fraction} << 29;
    if (fraction == 0) return sign;
    const int p = 31 - __builtin_clz(fraction);
    // A subnormal is fraction x 2^-149, so its biased exponent is p - 149 + 1023 = p + 874; a
    // fraction of 1 gives 874, which is 2^-149.
    return sign | std::uint64_t(p + 874) << 52 | (std::uint64_t{fraction} << (52 - p) & ((std::uint64_t{1} << 52) - 1));
}

std::uint32_t gpu_f64_bits_to_f32(std::uint64_t d) noexcept {
    const std::uint32_t sign = static_cast<std::uint32_t>(d >> 63) << 31;
    if (f64_is_nan(d)) return sign | 0x7FC00000u | static_cast<std::uint32_t>((d >> 29) & 0x7FFFFF);
    if (f64_is_inf(d)) return sign | 0x7F800000u;
    const F64Emulated s = f64_unpack(d);
    // The result is always present: an unpacked exponent lies between -1074 and 971, far inside
    // the 32-bit range.
    return *gpu_f64_u128_integer_to_f32(s.magnitude, s.negative, s.exponent);
}

// Truncates toward zero and clamps: with 8 bits, 200.7 gives 200 and 300.0, whose leading bit is
// at 8, gives 255. NaN and negative values give 0.
std::uint32_t gpu_f64_bits_to_unsigned(std::uint64_t d, unsigned bits) noexcept {
    const std::uint32_t largest = (std::uint32_t{1} << bits) - 1;
    if (f64_is_nan(d) || (d & F64_SIGN) != 0 || d == 0) return 0;
    const F64Emulated s = f64_unpack(d);
    if (f64_is_inf(d)) return largest;
    const int top = s.exponent + highest_bit(s.magnitude);
    if (top >= static_cast<int>(bits)) return largest;
    // Below 2^16 the exponent lies under -36.
    return top < 0 ? 0 : static_cast<std::uint32_t>(s.magnitude >> -s.exponent);
}

std::uint32_t gpu_f64_bits_to_byte(std::uint64_t d) noexcept { return gpu_f64_bits_to_unsigned(d, 8); }

// Finds the first value that is not a whole number of 1/65536 within int32: 0.5 passes as 32768,
// while 32768.0 scales to 2^31 and is returned. NaN and infinities are returned too.
std::optional<double> gpu_first_non_fixed_16_16(std::span<const double> values) noexcept {
    for (const double v : values) {
        const double fixed = v * 65536.0;
        if (!std::isfinite(fixed) || fixed < -2147483648.0 || fixed > 2147483647.0 || fixed != std::trunc(fixed))
            return v;
    }
    return std::nullopt;
}

// Rounds the binary64 state a second time, to binary32. Every NaN state gives the same pattern.
std::optional<std::uint32_t> gpu_f64_ordered_state_to_f32(const F64Emulated& state) noexcept {
    if (state.cannot) return std::nullopt;
    switch (state.kind) {
        case Kind::Infinite: return state.negative ? 0xFF800000u : 0x7F800000u;
        case Kind::NaN: return 0x7FC00000u;
        case Kind::Finite: break;
    }
    return gpu_f64_u128_integer_to_f32(state.magnitude, state.negative, state.exponent);
}

}  // namespace zarvel::compute::pool_gpu
