#pragma once
// What the glyph scaler hands the bytecode hinter about a size.

#include <cstdint>

namespace glyphmill::scaler {

// The scales and ppems of one size as the hinter sees them: 16.16 scales of whole ppems
// where the face asks for them, the larger ppem and each ppem's ratio to it.
struct GlyphScale {
    std::int32_t x_scale = 0x10000;
    std::int32_t y_scale = 0x10000;
    std::int32_t hint_scale = 0x10000;
    std::int32_t hint_ppem = 0;
    std::int32_t x_ratio = 0x10000;
    std::int32_t y_ratio = 0x10000;
    std::int32_t point_size = 0;  // 26.6
    friend bool operator==(const GlyphScale&, const GlyphScale&) = default;
};

}  // namespace glyphmill::scaler
