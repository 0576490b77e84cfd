#pragma once
// Sample-type conversions. Every conversion between sample types in the
// library goes through these, so every back end gets the same bits.

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

namespace zarvel::raster::traits::primitive {

// Float or integer to an integer type: clamped to the target's range, NaN to 0,
// fractions truncated toward zero. Round first (std::round, std::nearbyint) when
// rounding is wanted. Never undefined, whatever the input.
template <std::integral To, class From>
    requires std::is_arithmetic_v<From>
[[nodiscard]] constexpr To saturate_cast(From v) noexcept {
    constexpr To lo = std::numeric_limits<To>::min();
    constexpr To hi = std::numeric_limits<To>::max();
    if constexpr (std::is_floating_point_v<From>) {
        if (v != v) return 0;
        // (From)hi may round up to 2^k, which is itself out of range: compare with >=.
        if (v >= static_cast<From>(hi)) return hi;
        if (v <= static_cast<From>(lo)) return lo;
        return static_cast<To>(v);
    } else {
        if (std::cmp_greater(v, hi)) return hi;
        if (std::cmp_less(v, lo)) return lo;
        return static_cast<To>(v);
    }
}

// IEEE 754 double to single precision, round to nearest, ties to even, computed on
// the bit pattern. Overflow gives infinity, underflow subnormals or signed zero,
// NaN a quiet NaN keeping the sign and the top fraction bits.
[[nodiscard]] float f64_to_f32(double v) noexcept;

// 16-bit sample to 8-bit: round(s / 257).
[[nodiscard]] constexpr std::uint8_t narrow16(std::uint16_t s) noexcept {
    return static_cast<std::uint8_t>((std::uint32_t{s} + 128) / 257);
}

// 16-bit sample of a one-channel 16-bit buffer to 8-bit: saturated, not scaled.
[[nodiscard]] constexpr std::uint8_t saturate16(std::uint16_t s) noexcept {
    return static_cast<std::uint8_t>(std::min<std::uint16_t>(s, 255));
}

// 8-bit sample to 16-bit with scaling: s in both bytes.
[[nodiscard]] constexpr std::uint16_t widen8(std::uint8_t s) noexcept {
    return static_cast<std::uint16_t>(std::uint32_t{s} * 257);
}

// p rounded to the nearest integer, halves up, for 0 <= p < 2^24 (so halves are away
// from zero). Exact: the fraction p - trunc(p) is representable. Avoids a libm call.
[[nodiscard]] constexpr std::uint32_t round_half_up_small(float p) noexcept {
    const auto t = static_cast<std::uint32_t>(p);
    return t + ((p - static_cast<float>(t)) >= 0.5f ? 1u : 0u);
}

// Float in 0..1 to 8-bit: 1.0 and above, and NaN, give 255; below, max(v, 0) x 255
// in single precision rounded half away from zero.
[[nodiscard]] inline std::uint8_t unit_f32_to_u8(float v) noexcept {
    if (!(v < 1.0f)) return 255;
    const float p = std::max(v, 0.0f) * 255.0f;
    return static_cast<std::uint8_t>(round_half_up_small(p));  // p < 255
}

// As unit_f32_to_u8 with 65535 as full scale.
[[nodiscard]] inline std::uint16_t unit_f32_to_u16(float v) noexcept {
    if (!(v < 1.0f)) return 65535;
    const float p = std::max(v, 0.0f) * 65535.0f;
    return static_cast<std::uint16_t>(round_half_up_small(p));  // p < 65535
}

// Luminance weights, exact fractions of 65536.
inline constexpr float LUMA_WR = 19595.0f / 65536.0f;
inline constexpr float LUMA_WG = 38470.0f / 65536.0f;
inline constexpr float LUMA_WB = 7471.0f / 65536.0f;

// Luminance of 8-bit samples. Every single-precision step of the weighted sum is
// exact for 8-bit inputs, so the integer form gives the same value.
[[nodiscard]] constexpr std::uint8_t luma8(std::uint8_t r, std::uint8_t g, std::uint8_t b) noexcept {
    const std::uint32_t y = (19595u * r + 38470u * g + 7471u * b + 32768u) >> 16;
    return static_cast<std::uint8_t>(std::min<std::uint32_t>(y, 255));
}

// The weighted sum in single precision, in this order, each step rounded once.
[[nodiscard]] inline float luma_sum_f32(float r, float g, float b) noexcept {
    const float p = r * LUMA_WR;
    const float q = g * LUMA_WG;
    const float s = p + q;
    const float t = b * LUMA_WB;
    return s + t;
}

// Luminance of 16-bit samples (the products are inexact, so the order matters).
[[nodiscard]] inline std::uint16_t luma16(std::uint16_t r, std::uint16_t g, std::uint16_t b) noexcept {
    const float y = luma_sum_f32(r, g, b) + 0.5f;
    if (!(y > 0.0f)) return 0;
    return saturate_cast<std::uint16_t>(y);
}

// Luminance of float samples: infinities become the largest finite value of their
// sign, finite values and NaN pass unchanged, -0 becomes +0.
[[nodiscard]] inline float luma_f32(float r, float g, float b) noexcept {
    constexpr double FMAX = 3.4028234663852886e38;
    double d = static_cast<double>(luma_sum_f32(r, g, b) + 0.0f);
    if (d > FMAX) d = FMAX;
    else if (d < -FMAX) d = -FMAX;
    return f64_to_f32(d);
}

// The 32-bit samples of an "I" or "F" image read where its storage holds them, as bytes:
// each load is a byte copy, so no sample is read through a type the storage lacks.
// Indexes and offsets count samples, as a `const T*` would.
template <class T>
    requires(sizeof(T) == 4)
struct ByteWords {
    const std::byte* bytes = nullptr;
    [[gnu::always_inline]] T operator[](std::size_t i) const noexcept {
        T v;
        std::memcpy(&v, bytes + 4 * i, 4);
        return v;
    }
    [[gnu::always_inline]] ByteWords operator+(std::size_t i) const noexcept { return {bytes + 4 * i}; }
};

}  // namespace zarvel::raster::traits::primitive
