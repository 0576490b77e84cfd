#pragma once
// Fixed-point arithmetic of the glyph side: 26.6 coordinates, 16.16 scales, 2.14 unit
// vectors. Every rounding here is part of the rendered output, bit for bit.

#include <cstdint>

namespace glyphmill::fixed {

// a × b for a 16.16 factor b, halves away from zero.
[[nodiscard]] constexpr std::int32_t mul_fix(std::int64_t a, std::int64_t b) noexcept {
    const std::int64_t p = static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
    return static_cast<std::int32_t>((p + 0x8000 + (p < 0 ? -1 : 0)) >> 16);
}

// a × b for a 2.14 factor b.
[[nodiscard]] constexpr std::int32_t mul_fix14(std::int64_t a, std::int64_t b) noexcept {
    const std::int64_t p = static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>((p + 0x2000 + (p < 0 ? -1 : 0)) >> 14)));
}

// a / b as a 16.16 quotient; 0x7FFFFFFF with the sign for b = 0.
[[nodiscard]] constexpr std::int32_t div_fix(std::int64_t a, std::int64_t b) noexcept {
    const std::uint64_t ua = a < 0 ? 0 - static_cast<std::uint64_t>(a) : static_cast<std::uint64_t>(a);
    const std::uint64_t ub = b < 0 ? 0 - static_cast<std::uint64_t>(b) : static_cast<std::uint64_t>(b);
    const std::uint64_t q = ub == 0 ? 0x7FFFFFFF : ((ua << 16) + (ub >> 1)) / ub;
    const std::uint64_t r = ((a < 0) != (b < 0)) ? 0 - q : q;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(r));
}

// 32-bit sums, differences and shifts that wrap instead of overflowing.
[[nodiscard]] constexpr std::int32_t wrap_add(std::int32_t a, std::int32_t b) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
[[nodiscard]] constexpr std::int32_t wrap_sub(std::int32_t a, std::int32_t b) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
[[nodiscard]] constexpr std::int32_t wrap_shl(std::int32_t a, int s) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) << s);
}

// 26.6 roundings.
[[nodiscard]] constexpr std::int32_t pix_round(std::int32_t v) noexcept {
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(v) + 32U) & ~63U);
}
[[nodiscard]] constexpr std::int32_t pix_floor(std::int32_t v) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) & ~63U);
}
[[nodiscard]] constexpr std::int32_t pix_ceil(std::int32_t v) noexcept {
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(v) + 63U) & ~63U);
}

// 16.16 unit vector component to 2.14, truncating toward zero.
[[nodiscard]] constexpr std::int32_t unit16_to_2_14(std::int32_t v) noexcept { return (v + (v < 0 ? 3 : 0)) >> 2; }

// a × b / c rounded, halves away from zero; 0x7FFFFFFF with the sign for c = 0.
[[nodiscard]] std::int64_t ft_mul_div_long(std::int64_t a, std::int64_t b, std::int64_t c) noexcept;

// The length of a vector, by CORDIC pseudo-rotations.
[[nodiscard]] std::int64_t ft_vector_length_long(std::int64_t x, std::int64_t y) noexcept;

struct NormLen {
    std::int32_t ux = 0;  // 16.16
    std::int32_t uy = 0;
    std::uint32_t len = 0;
    friend bool operator==(const NormLen&, const NormLen&) = default;
};

// The unit vector (16.16) and the length of a 26.6 vector, by Newton iteration.
[[nodiscard]] NormLen ft_vector_norm_len(std::int32_t x, std::int32_t y) noexcept;

// Angles are 16.16 degrees. The trigonometry below is integer CORDIC (22 steps), so the
// stroker built on it gives the same points on every platform.
inline constexpr std::int64_t ANGLE_PI = 0xB40000;
inline constexpr std::int64_t ANGLE_PI2 = 0x5A0000;
inline constexpr std::int64_t ANGLE_2PI = 0x1680000;

struct Vec64 {
    std::int64_t x = 0;
    std::int64_t y = 0;
    friend bool operator==(const Vec64&, const Vec64&) = default;
};

// The angle of (dx, dy), in (-180°, 180°] except that (-1, 0) gives -180°; 0 for (0, 0).
[[nodiscard]] std::int64_t ft_atan2(std::int64_t dx, std::int64_t dy) noexcept;
// (cos, sin) of an angle in 16.16.
[[nodiscard]] Vec64 ft_vector_unit(std::int64_t angle) noexcept;
[[nodiscard]] std::int64_t ft_tan(std::int64_t angle) noexcept;
// The vector (length, 0) rotated by the angle.
[[nodiscard]] Vec64 ft_vector_rotate_long(std::int64_t length, std::int64_t angle) noexcept;
// b - a brought into (-180°, 180°].
[[nodiscard]] constexpr std::int64_t ft_angle_diff(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t d = b - a;
    while (d <= -ANGLE_PI) d += ANGLE_2PI;
    while (d > ANGLE_PI) d -= ANGLE_2PI;
    return d;
}

}  // namespace glyphmill::fixed
