#pragma once
// The auto-hinter's records: a style's measured and scaled metrics (AfLatinMetrics, shared
// by the latin, CJK and Indic hinters) and the per-glyph work record (GlyphHints) with its
// points, segments and edges. Lists refer to each other by index; NONE is no index.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace glyphmill::autohint::types {

// The logger target of the auto-hinter's messages.
inline constexpr std::string_view LOG_TARGET = "autohint::pipeline";

enum class Dimension : std::uint8_t { Horizontal = 0, Vertical = 1 };
[[nodiscard]] inline std::size_t dim_index(Dimension d) noexcept { return static_cast<std::size_t>(d); }

inline constexpr std::uint32_t NONE = 0xFFFFFFFFU;
inline constexpr std::size_t MAX_WIDTHS = 16;

// Directions of travel.
inline constexpr std::int8_t DIR_NONE = 0;
inline constexpr std::int8_t DIR_RIGHT = 1;
inline constexpr std::int8_t DIR_LEFT = -1;
inline constexpr std::int8_t DIR_UP = 2;
inline constexpr std::int8_t DIR_DOWN = -2;

// Zone flags.
inline constexpr std::uint32_t ZONE_ACTIVE = 0x01;
inline constexpr std::uint32_t ZONE_TOP = 0x02;
inline constexpr std::uint32_t ZONE_SUB_TOP = 0x04;
inline constexpr std::uint32_t ZONE_NEUTRAL = 0x08;
inline constexpr std::uint32_t ZONE_X_HEIGHT = 0x10;
inline constexpr std::uint32_t ZONE_CAPITAL_BOTTOM = 0x20;
inline constexpr std::uint32_t ZONE_SMALL_BOTTOM = 0x40;

// Point flags.
inline constexpr std::uint16_t PT_CONIC = 0x01;
inline constexpr std::uint16_t PT_CUBIC = 0x02;
inline constexpr std::uint16_t PT_CONTROL = 0x03;
inline constexpr std::uint16_t PT_TOUCH_X = 0x04;
inline constexpr std::uint16_t PT_TOUCH_Y = 0x08;
inline constexpr std::uint16_t PT_WEAK = 0x10;
inline constexpr std::uint16_t PT_FIXED = 0x40;

// Segment and edge flags.
inline constexpr std::uint8_t EDGE_ROUND = 0x01;
inline constexpr std::uint8_t EDGE_SERIF = 0x02;
inline constexpr std::uint8_t EDGE_DONE = 0x04;
inline constexpr std::uint8_t EDGE_NEUTRAL = 0x08;
inline constexpr std::uint8_t EDGE_NO_BLUE = 0x10;

// Option bits of a hinting run.
inline constexpr std::uint32_t OPT_HORZ_SNAP = 0x01;
inline constexpr std::uint32_t OPT_VERT_SNAP = 0x02;
inline constexpr std::uint32_t OPT_STEM_ADJUST = 0x04;
inline constexpr std::uint32_t OPT_MONO = 0x08;

// A measured value in font units with its scaled and grid-fitted 26.6 forms; widths and
// zone positions both.
struct Width {
    std::int32_t org = 0;
    std::int32_t scaled = 0;
    std::int32_t fitted = 0;
    friend bool operator==(const Width&, const Width&) = default;
};

struct BlueZone {
    Width ref;
    Width shoot;
    std::int32_t ascender = 0;   // font units
    std::int32_t descender = 0;  // font units
    std::uint32_t flags = 0;
    friend bool operator==(const BlueZone&, const BlueZone&) = default;
};

struct LatinAxis {
    std::vector<BlueZone> zones;  // only the vertical axis has any
    std::size_t width_count = 0;
    std::array<Width, MAX_WIDTHS> widths{};
    std::int32_t scale = 0;  // 16.16
    std::int32_t delta = 0;
    std::int32_t edge_distance_threshold = 0;  // font units
    std::int32_t standard_width = 0;           // font units
    std::int32_t scale_copy = 0;
    std::int32_t scale_spare = 0;
    bool extra_light = false;
    friend bool operator==(const LatinAxis&, const LatinAxis&) = default;
};

using GlyphFlags = std::shared_ptr<const std::vector<std::uint8_t>>;
// (glyph, accent and tilde adjustment flags) sorted by glyph.
using GlyphAdjustments = std::shared_ptr<const std::vector<std::pair<std::uint32_t, std::uint32_t>>>;

struct AfLatinMetrics {
    std::array<LatinAxis, 2> axis;  // horizontal, vertical
    GlyphFlags non_base;  // one byte per glyph, from the coverage; shared, never changed
    GlyphFlags digits;
    GlyphAdjustments adjustments;  // the face's, when known; looked up in the character map otherwise
    std::int32_t units_per_em = 0;
    bool digits_have_same_width = false;
    bool fixed_pitch = false;
    bool top_to_bottom = false;
    bool cjk = false;  // uses the CJK hinter (ideographs and the Indic styles)

    [[nodiscard]] bool non_base_glyph(std::uint32_t glyph) const noexcept {
        return non_base && glyph < non_base->size() && (*non_base)[glyph] != 0;
    }
    [[nodiscard]] bool digit_glyph(std::uint32_t glyph) const noexcept {
        return digits && glyph < digits->size() && (*digits)[glyph] != 0;
    }
};

struct HintPoint {
    std::uint32_t next = 0;
    std::uint32_t prev = 0;
    std::int32_t ox = 0;
    std::int32_t oy = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t u = 0;  // work values: neighbour indices after reload, coordinates later
    std::int32_t v = 0;
    std::uint16_t flags = 0;
    std::int16_t fx = 0;
    std::int16_t fy = 0;
    std::int8_t in_dir = DIR_NONE;
    std::int8_t out_dir = DIR_NONE;
};

struct Segment {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::uint32_t edge = NONE;
    std::uint32_t edge_next = NONE;
    std::uint32_t link = NONE;
    std::uint32_t serif = NONE;
    std::int32_t score = 32000;
    std::int16_t pos = 0;
    std::int16_t delta = 0;
    std::int16_t min_coord = 0;
    std::int16_t max_coord = 0;
    std::int16_t height = 0;
    std::uint8_t flags = 0;
    std::int8_t dir = DIR_NONE;
};

struct Edge {
    std::optional<Width> blue_edge;
    std::uint32_t link = NONE;
    std::uint32_t serif = NONE;
    std::uint32_t first = NONE;  // segment cycle
    std::uint32_t last = NONE;
    std::int32_t opos = 0;
    std::int32_t pos = 0;
    std::int16_t fpos = 0;
    std::int8_t dir = DIR_NONE;
    std::uint8_t flags = 0;
};

struct AxisHints {
    std::vector<Segment> segments;
    std::vector<Edge> edges;
    std::int8_t major_dir = DIR_NONE;
};

struct GlyphHints {
    std::vector<HintPoint> points;
    std::vector<std::uint32_t> contours;  // first point of each contour
    std::vector<std::int32_t> contour_y_min;
    std::vector<std::int32_t> contour_y_max;
    std::array<AxisHints, 2> axis;
    const AfLatinMetrics* metrics = nullptr;  // the style's, read only; none: 2048 units per EM
    std::int32_t x_scale = 0;
    std::int32_t y_scale = 0;
    std::int32_t x_delta = 0;
    std::int32_t y_delta = 0;
    std::uint32_t options = 0;
    std::uint32_t skip = 0;
    bool reversed = false;

    [[nodiscard]] std::size_t contour_count() const noexcept { return contours.size(); }
    // One past the last point of contour c.
    [[nodiscard]] std::uint32_t contour_end(std::size_t c) const noexcept {
        return c + 1 < contours.size() ? contours[c + 1] : static_cast<std::uint32_t>(points.size());
    }
    [[nodiscard]] std::int32_t units_per_em() const noexcept { return metrics ? metrics->units_per_em : 2048; }
};

}  // namespace glyphmill::autohint::types
