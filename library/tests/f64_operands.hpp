#pragma once
// Binary64 operand patterns for the emulated double arithmetic: random values
// from every class (zeros, subnormals, normals near 1 and at the range ends,
// infinities, quiet and signalling NaNs with payloads), and addends that cancel
// most of a product.

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>

namespace zarvel::test {

inline std::uint64_t f64_bits(double d) { return std::bit_cast<std::uint64_t>(d); }
inline double f64_of(std::uint64_t b) { return std::bit_cast<double>(b); }

inline std::uint64_t random_f64_operand(std::mt19937_64& rng) {
    const std::uint64_t r = rng(), sign = rng() & (std::uint64_t{1} << 63);
    const std::uint64_t fraction = r & ((std::uint64_t{1} << 52) - 1);
    switch (rng() % 16) {
        case 0: return sign;                                          // +-0
        case 1: return sign | (fraction >> (rng() % 52));             // subnormal
        case 2: return sign | 0x7FF0000000000000u;                    // infinity
        case 3: return sign | 0x7FF8000000000000u | (fraction >> 13);  // quiet NaN
        case 4: return sign | 0x7FF0000000000000u | (fraction >> 13) | 1;  // signalling NaN
        case 5: return sign | std::uint64_t{1 + rng() % 60} << 52 | fraction;     // near the bottom
        case 6: return sign | std::uint64_t{2046 - rng() % 60} << 52 | fraction;  // near the top
        case 7: return sign | std::uint64_t{1 + rng() % 2046} << 52 | fraction;   // anywhere
        case 8: return f64_bits(static_cast<double>(static_cast<int>(rng() % 600) - 300));  // a byte difference
        default: return sign | std::uint64_t{1023 - 40 + rng() % 80} << 52 | fraction;  // moderate
    }
}

// left x right + addend where the addend is minus the rounded product (or close
// to it), so the exact sum is the product's rounding error.
inline std::uint64_t cancelling_addend(double left, double right, std::mt19937_64& rng) {
    const auto p = f64_bits(-(left * right));
    return p + (rng() % 5) - 2;
}

}  // namespace zarvel::test
