// Exact conversions of the resize proofs.

#include "compute/pool_gpu/exactness.hpp"

#include <limits>

namespace zarvel::compute::pool_gpu {

namespace {

// m must not be zero, as __builtin_clzll(0) is undefined. For 2^64 the high word is 1, giving 127
// - 63 = 64.
int highest_bit(U128 m) noexcept {
    const auto high = static_cast<std::uint64_t>(m >> 64);
    return high != 0 ? 127 - __builtin_clzll(high) : 63 - __builtin_clzll(static_cast<std::uint64_t>(m));
}

// m >> s rounded to nearest with ties to even (s in 1..127).
U128 shift_round_even(U128 m, int s) noexcept {
    const U128 kept = m >> s;
    const U128 rest = m & ((U128{1} << s) - 1);
    const U128 half = U128{1} << (s - 1);
    // With s = 2, 10 is a tie over an even 2 and stays 2, while 14 is a tie over an odd 3 and
    // becomes 4.
    return rest > half || (rest == half && (kept & 1) != 0) ? kept + 1 : kept;
}

constexpr I128 I128_MIN = static_cast<I128>(U128{1} << 127);

// Negates in unsigned arithmetic, where even -2^127 does not overflow.
U128 magnitude(I128 v) noexcept { return v < 0 ? U128{0} - static_cast<U128>(v) : static_cast<U128>(v); }

}  // namespace

std::optional<std::uint32_t> gpu_f64_u128_integer_to_f32(U128 m, bool negative, std::int32_t e) noexcept {
    const std::uint32_t sign = negative ? 0x80000000u : 0u;
    if (m == 0) return sign;
    const int p = highest_bit(m);
    // The value lies in [2^g, 2^(g+1)).
    const std::int64_t g = std::int64_t{e} + p;
    if (g > std::numeric_limits<std::int32_t>::max() || g < std::numeric_limits<std::int32_t>::min()) return std::nullopt;
    if (g >= 128) return sign | 0x7F800000u;
    if (g >= -126) {
        U128 significand = p <= 23 ? m << (23 - p) : shift_round_even(m, p - 23);
        std::int64_t exponent = g;
        // Rounding can carry into a 25th bit: 2^25 - 1 rounds to 2^24 units, so it is halved and
        // the exponent goes from 24 to 25.
        if (significand == (U128{1} << 24)) {
            significand >>= 1;
            ++exponent;
        }
        if (exponent >= 128) return sign | 0x7F800000u;
        return sign | static_cast<std::uint32_t>(exponent + 127) << 23 | (static_cast<std::uint32_t>(significand) & 0x7FFFFFu);
    }
    // Units of 2^-149; a unit count reaching 2^23 is the smallest normal's pattern.
    const std::int64_t shift = -(std::int64_t{e} + 149);
    if (shift <= 0) return sign | static_cast<std::uint32_t>(m << -shift);
    // Below half a unit, since m < 2^128.
    if (shift > 128) return sign;
    // Shifting by 128 is undefined, so that case is decided by comparison; a tie goes to the even
    // 0.
    const U128 units = shift == 128 ? (m > (U128{1} << 127) ? 1 : 0) : shift_round_even(m, static_cast<int>(shift));
    return sign | static_cast<std::uint32_t>(units);
}

std::optional<std::uint32_t> gpu_f64_integer_to_f32(I128 v, std::int32_t e) noexcept {
    if (v == I128_MIN) return std::nullopt;
    if (v == 0) return 0u;
    return gpu_f64_u128_integer_to_f32(magnitude(v), v < 0, e);
}

std::optional<std::int32_t> gpu_i_f64_integer_to_i32(I128 v, std::int32_t e) noexcept {
    if (v == I128_MIN) return std::nullopt;
    if (v == 0) return 0;
    const U128 m = magnitude(v);
    U128 r = 0;
    if (e < 0) {
        const std::int64_t cut = -std::int64_t{e};
        if (cut >= 128) return 0;
        // Adding the first dropped bit rounds halves up in magnitude: 5 x 2^-1 gives 2 + 1 = 3,
        // and -5 gives -3.
        r = (m >> cut) + ((m >> (cut - 1)) & 1);
    } else {
        // Refuses shifts that would push bits past 128.
        if (e >= 128 || (m >> (127 - e)) > 1) return std::nullopt;
        r = m << e;
    }
    if (v > 0) {
        if (r > 2147483647) return std::nullopt;
        return static_cast<std::int32_t>(r);
    }
    if (r > 2147483648u) return std::nullopt;
    // Negated in 64 bits because 2147483648 itself does not fit an int32.
    return static_cast<std::int32_t>(-static_cast<std::int64_t>(r));
}

}  // namespace zarvel::compute::pool_gpu
