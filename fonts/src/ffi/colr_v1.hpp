#pragma once
// COLR version 1: the paint graph of every base glyph, the clip boxes and the item
// variation store. The reader is tolerant: a paint it cannot read becomes a placeholder
// that records its format, so one damaged paint never discards the rest of the table.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "../tt/varstore.hpp"

namespace glyphmill::ffi::handles {

// Paint depth is raised by layers and composites only.
inline constexpr std::uint32_t COLR_MAX_DEPTH = 32;
// Single-child paints chain forward without raising the depth; longer chains are not read.
inline constexpr std::uint32_t COLR_MAX_CHAIN = 1024;
// Layer lists may share paints, so a small table can describe an exponentially large tree:
// past this many paints per table the rest become placeholders.
inline constexpr std::uint32_t COLR_MAX_PAINTS = 1U << 20;

struct ColrV1ClipBox {
    std::uint16_t start_glyph = 0;
    std::uint16_t end_glyph = 0;
    std::int16_t x_min = 0;
    std::int16_t y_min = 0;
    std::int16_t x_max = 0;
    std::int16_t y_max = 0;
    bool variable = false;
    std::uint32_t var_index_base = 0;
    bool index_missing = false;
    friend bool operator==(const ColrV1ClipBox&, const ColrV1ClipBox&) = default;
};

struct ColrV1ColorStop {
    std::int64_t offset = 0;  // 16.16
    std::uint16_t palette_index = 0;
    std::int16_t alpha = 0;  // F2Dot14 as stored
    bool variable = false;
    std::uint32_t var_index_base = 0;
    friend bool operator==(const ColrV1ColorStop&, const ColrV1ColorStop&) = default;
};

struct ColrV1ColorLine {
    std::vector<ColrV1ColorStop> stops;
    std::uint8_t extend = 0;  // 0 pad, 1 repeat, 2 reflect
    bool variable = false;
    friend bool operator==(const ColrV1ColorLine&, const ColrV1ColorLine&) = default;
};

enum class ColrV1PaintKind : std::uint8_t {
    Unsupported = 0,
    CompositeWithoutBackdrop = 1,
    UnreadableTransform = 2,
    UnreadableGradient = 3,
    UnreadableSkew = 4,
    ColrLayers = 5,
    Solid = 6,
    Glyph = 7,
    ColrGlyph = 8,
    LinearGradient = 9,
    RadialGradient = 10,
    SweepGradient = 11,
    Transform = 12,
    Translate = 13,
    Scale = 14,
    Rotate = 15,
    Skew = 16,
    Composite = 17,
};

// One paint. `format` is the paint format read (255 for a base glyph paint that failed).
// `children`: the child; source then backdrop of a composite; the layers of ColrLayers.
// `values` by kind (16.16 unless said): LinearGradient x0 y0 x1 y1 x2 y2; RadialGradient
// x0 y0 x1 y1 radius0 radius1; SweepGradient centre x, centre y, start and end angle;
// Transform xx yx xy yy dx dy; Translate dx dy (font units); Scale scale x, scale y,
// centre x, centre y; Rotate angle, centre x, centre y; Skew x angle, y angle, centre x,
// centre y.
struct ColrV1Paint {
    ColrV1PaintKind kind = ColrV1PaintKind::Unsupported;
    std::uint8_t format = 0;
    std::vector<ColrV1Paint> children;
    std::optional<ColrV1ColorLine> color_line;
    std::array<std::int64_t, 6> values{};
    std::uint16_t palette_index = 0;  // Solid
    std::int16_t alpha = 0;           // Solid, F2Dot14 as stored
    std::uint16_t glyph_id = 0;       // Glyph, ColrGlyph
    std::uint8_t mode = 0;            // Composite, CompositeWithoutBackdrop
    bool variable = false;            // LinearGradient of format 5
    std::uint32_t var_index_base = 0;
    friend bool operator==(const ColrV1Paint&, const ColrV1Paint&) = default;
};

struct ColrV1Data {
    std::map<std::uint32_t, ColrV1Paint> paints;
    std::vector<ColrV1ClipBox> clip_boxes;
    std::optional<tt::varstore::ItemVariationStore> var_store;
};

// None for a table that is not COLR version 1 or whose lists cannot be read.
[[nodiscard]] std::optional<ColrV1Data> parse_colr_v1_table(std::span<const std::uint8_t> bytes,
                                                           std::uint16_t axis_count);

[[nodiscard]] std::optional<std::int32_t> read_i32_be(std::span<const std::uint8_t> bytes, std::size_t position);

}  // namespace glyphmill::ffi::handles
