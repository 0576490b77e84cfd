#pragma once
// The unscaled outline record the glyph loaders return and the scaler consumes. The
// charstring interpreters fill it as described beside each field; the TrueType loader of
// the outline subsystem fills the rest.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace glyphmill::tt::glyf {

inline constexpr std::uint8_t TAG_ON_CURVE = 1;
inline constexpr std::uint8_t TAG_CUBIC = 2;

struct OutlinePoint {
    std::int32_t x = 0;  // font units
    std::int32_t y = 0;
    std::uint8_t tag = 0;       // TAG_ON_CURVE or TAG_CUBIC
    std::uint8_t on_curve = 0;  // 1 for on-curve points
    friend bool operator==(const OutlinePoint&, const OutlinePoint&) = default;
};

// One component of a composite glyph (the TrueType loader's).
struct CompositeComponent {
    std::uint16_t glyph_index = 0;
    std::uint16_t flags = 0;
    std::int32_t arg1 = 0;
    std::int32_t arg2 = 0;
    std::array<std::int32_t, 4> transform{0x10000, 0, 0, 0x10000};  // 16.16
    friend bool operator==(const CompositeComponent&, const CompositeComponent&) = default;
};

struct GlyphOutline {
    std::vector<std::uint16_t> contour_ends;  // index of each contour's last point
    std::vector<OutlinePoint> points;
    std::vector<std::uint8_t> instructions;      // empty from the charstring interpreters
    std::vector<CompositeComponent> components;  // empty from the charstring interpreters
    std::optional<std::vector<std::pair<std::int32_t, std::int32_t>>> point_deltas;  // absent from them
    std::optional<std::vector<std::pair<std::int32_t, std::int32_t>>> fixed_points;  // the points in 16.16
    std::int32_t x_min = 0;  // bounding box of the points, control points included
    std::int32_t y_min = 0;
    std::int32_t x_max = 0;
    std::int32_t y_max = 0;
    std::int32_t origin_x = 0;  // x_min for charstring outlines
    std::int32_t origin_y = 0;  // y_max for charstring outlines
    std::int32_t advance_x = 0;
    std::int32_t advance_y = 0;
    std::int16_t contour_count = 0;
    std::uint8_t composite = 0;
    std::uint8_t cubic = 0;  // 1 for a non-empty charstring outline
    friend bool operator==(const GlyphOutline&, const GlyphOutline&) = default;
};

}  // namespace glyphmill::tt::glyf
