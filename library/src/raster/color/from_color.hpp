#pragma once
// Conversion of float pixels into 8-bit pixels, channel by channel.

#include <cstdint>

#include "raster/color/types.hpp"
#include "raster/traits/primitive.hpp"

namespace zarvel::raster::color::from_color {

inline void copy_from_color(types::Rgba<std::uint8_t>& dst, const types::Rgba<float>& src) noexcept {
    for (int i = 0; i < 4; ++i) dst.channels[i] = traits::primitive::unit_f32_to_u8(src.channels[i]);
}

// A float Rgb pixel has an implied alpha of 1.0, which converts to 255.
inline void copy_from_color(types::Rgba<std::uint8_t>& dst, const types::Rgb<float>& src) noexcept {
    for (int i = 0; i < 3; ++i) dst.channels[i] = traits::primitive::unit_f32_to_u8(src.channels[i]);
    dst.channels[3] = 255;
}

}  // namespace zarvel::raster::color::from_color
