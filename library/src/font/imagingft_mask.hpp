#pragma once
// What the plain and the stroked text masks share: the roundings of mask sizes and
// placements, and the composition of coloured masks.

#include <cmath>
#include <cstdint>
#include <span>

#include "font/imagingft.hpp"
#include "raster/traits/primitive.hpp"

namespace zarvel::font::imagingft {

// A 26.6 value to whole pixels, halves up; exact for every i32.
[[nodiscard]] constexpr std::int32_t px(std::int64_t v) noexcept { return static_cast<std::int32_t>((v + 32) >> 6); }

// To the nearest i32, halves away from zero, saturating (NaN gives 0).
[[nodiscard]] inline std::int32_t round_away(double d) noexcept {
    return raster::traits::primitive::saturate_cast<std::int32_t>(std::round(d));
}

// Rounded up to an i32, saturating (NaN gives 0).
[[nodiscard]] inline std::int32_t ceil_i32(double d) noexcept {
    return raster::traits::primitive::saturate_cast<std::int32_t>(std::ceil(d));
}

[[nodiscard]] constexpr std::int32_t add_sat(std::int32_t a, std::int32_t b) noexcept {
    return raster::traits::primitive::saturate_cast<std::int32_t>(std::int64_t{a} + b);
}

// Composes bitmaps "over" an RGBA mask of width x height pixels (straight alpha): BGRA
// bitmaps with their own colour, the others as coverage of the ink (red in bits 0-7).
// Placement and clipping as paste_rendered_bitmaps.
void paste_rendered_bitmaps_rgba(std::span<const RenderedBitmap> bitmaps, std::span<std::uint8_t> mask,
                                 std::int32_t width, std::int32_t height, std::int32_t x_offset,
                                 std::int32_t y_offset, std::uint64_t ink);

}  // namespace zarvel::font::imagingft
