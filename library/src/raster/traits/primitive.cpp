// Sample-type conversions.

#include "raster/traits/primitive.hpp"

#include <bit>

namespace zarvel::raster::traits::primitive {

namespace {

// v >> shift rounded to nearest, ties to even (1 <= shift <= 63).
std::uint64_t shift_round_even(std::uint64_t v, unsigned shift) noexcept {
    const std::uint64_t q = v >> shift;
    const std::uint64_t rem = v & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t half = std::uint64_t{1} << (shift - 1);
    return (rem > half || (rem == half && (q & 1))) ? q + 1 : q;
}

}  // namespace

float f64_to_f32(double v) noexcept {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    const std::uint32_t sign = static_cast<std::uint32_t>(bits >> 63) << 31;
    const std::int32_t exp = static_cast<std::int32_t>((bits >> 52) & 0x7ff);
    const std::uint64_t frac = bits & ((std::uint64_t{1} << 52) - 1);

    if (exp == 0x7ff) {
        if (frac == 0) return std::bit_cast<float>(sign | 0x7f80'0000u);
        const auto top = static_cast<std::uint32_t>(frac >> 29);
        return std::bit_cast<float>(sign | 0x7f80'0000u | 0x0040'0000u | top);
    }
    // Zeros and double subnormals are far below the smallest float subnormal.
    if (exp == 0) return std::bit_cast<float>(sign);

    const std::int32_t e = exp - 1023 + 127;
    if (e >= 0xff) return std::bit_cast<float>(sign | 0x7f80'0000u);
    if (e <= 0) {
        // Subnormal result: the 53-bit significand shifted down to the 2^-149 unit.
        const unsigned shift = static_cast<unsigned>(29 + 1 - e);
        if (shift > 54) return std::bit_cast<float>(sign);
        const std::uint64_t m = frac | (std::uint64_t{1} << 52);
        // A carry into bit 23 yields the smallest normal, which is the right pattern.
        return std::bit_cast<float>(sign | static_cast<std::uint32_t>(shift_round_even(m, shift)));
    }
    // A rounding carry out of the fraction bumps the exponent, up to infinity: still right.
    const std::uint32_t mag = (static_cast<std::uint32_t>(e) << 23) + static_cast<std::uint32_t>(shift_round_even(frac, 29));
    return std::bit_cast<float>(sign | mag);
}

}  // namespace zarvel::raster::traits::primitive
