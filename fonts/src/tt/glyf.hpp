#pragma once
// The unscaled outline of one glyph, from the TrueType loader (glyf.cpp) or the charstring
// interpreters, and the TrueType loader's entry points.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "../file_bytes.hpp"
#include "../glyphmill_result.hpp"
#include "gvar.hpp"
#include "hmtx.hpp"

namespace glyphmill::tt::glyf {

inline constexpr std::uint8_t TAG_ON_CURVE = 1;
inline constexpr std::uint8_t TAG_CUBIC = 2;

struct GlyphPoint {
    std::int32_t x = 0;  // font units, or 26.6 when the load scaled them
    std::int32_t y = 0;
    std::uint8_t flag = 0;      // the glyf flag byte as read; a curve tag from the charstring loaders
    std::uint8_t on_curve = 0;  // 1 for on-curve points
    friend bool operator==(const GlyphPoint&, const GlyphPoint&) = default;
};

struct CompositeComponent {
    std::int32_t xx = 0x10000;  // 16.16 transform: x' = xx·x + xy·y, y' = yx·x + yy·y
    std::int32_t xy = 0;
    std::int32_t yx = 0;
    std::int32_t yy = 0x10000;
    std::int32_t argument1 = 0;  // x offset, or the parent's point index
    std::int32_t argument2 = 0;  // y offset, or the component's point index
    std::uint16_t glyph_index = 0;
    std::uint16_t flags = 0;
    std::uint8_t args_are_xy_values = 0;
    std::uint8_t round_xy_to_grid = 0;
    std::uint8_t use_my_metrics = 0;
    friend bool operator==(const CompositeComponent&, const CompositeComponent&) = default;
};

using FixedPoints = std::vector<std::pair<std::int32_t, std::int32_t>>;

struct GlyphOutline {
    std::vector<std::uint16_t> contour_ends;  // index of each contour's last point
    std::vector<GlyphPoint> points;
    std::vector<std::uint8_t> instructions;
    std::vector<CompositeComponent> components;
    std::optional<FixedPoints> unrounded_points;  // 26.6 font units, after gvar deltas only
    std::optional<FixedPoints> cff_points;        // 16.16, charstring outlines only
    std::int32_t x_min = 0;  // control box, font units
    std::int32_t y_min = 0;
    std::int32_t x_max = 0;
    std::int32_t y_max = 0;
    std::int32_t header_x_min = 0;  // as stored in the glyph header
    std::int32_t header_y_max = 0;
    std::int32_t lsb = 0;
    std::int32_t outline_flags = 0;  // 0x40 for overlapping contours
    std::uint16_t n_contours = 0;
    std::uint8_t is_composite = 0;
    std::uint8_t is_cubic = 0;
    friend bool operator==(const GlyphOutline&, const GlyphOutline&) = default;
};

struct GlyphLoadOptions {
    const gvar::GvarTable* gvar = nullptr;  // deltas are applied when set
    std::span<const std::int32_t> coords;   // 16.16 normalized
    std::uint32_t round_offsets = 0;        // bit 0
    std::int32_t round_x_scale = 0;
    std::int32_t round_y_scale = 0;
    std::uint32_t scale_points = 0;  // bit 0
    std::int32_t x_scale = 0;
    std::int32_t y_scale = 0;
    std::uint8_t depth = 0;
    std::uint8_t load_composite_instructions = 0;
    std::uint8_t variations_active = 0;
};

inline constexpr std::uint8_t MAX_COMPOSITE_DEPTH = 100;

struct OffsetRounding {
    bool enabled = false;
    std::int32_t x_scale = 0;
    std::int32_t y_scale = 0;
};

struct ParsedComponents {
    bool has_instructions = false;
    std::size_t instructions_offset = 0;
    std::vector<CompositeComponent> components;
};

// A glyph's [start, end) in 'glyf' by its two 'loca' entries (short ones doubled), read from
// the file; none when they lie past the table.
[[nodiscard]] Result<std::optional<std::pair<std::uint32_t, std::uint32_t>>> loca_range(const FileRange& loca,
                                                                                       std::uint16_t loca_format,
                                                                                       std::uint16_t glyph);

// Reads the glyph's entries from 'loca' and its bytes (and its components') from 'glyf' as it
// needs them.
[[nodiscard]] Result<GlyphOutline> load_glyph_inner(const FileRange& glyf, const FileRange& loca,
                                                    std::uint16_t loca_format, std::uint16_t glyph,
                                                    const hmtx::HmtxTable& metrics, const GlyphLoadOptions& options);

[[nodiscard]] Result<ParsedComponents> parse_composite_components(std::span<const std::uint8_t> glyph);

[[nodiscard]] Status apply_composite_variation(std::uint16_t glyph, std::span<CompositeComponent> components,
                                               const gvar::GvarTable& gvar, std::span<const std::int32_t> coords);

[[nodiscard]] std::pair<std::int32_t, std::int32_t> component_xy_offset(const CompositeComponent& component,
                                                                        const OffsetRounding& rounding) noexcept;

[[nodiscard]] Result<GlyphOutline> apply_simple_variation(std::uint16_t glyph, GlyphOutline outline,
                                                          const gvar::GvarTable& gvar,
                                                          std::span<const std::int32_t> coords);

// Horizontal metrics lookups, read from the file: the last long metric's advance past the
// table; the extra bearings past the long metrics; 0 where neither exists.
[[nodiscard]] Result<std::int32_t> advance_of(const hmtx::HmtxTable& metrics, std::uint16_t glyph);
[[nodiscard]] Result<std::int32_t> lsb_of(const hmtx::HmtxTable& metrics, std::uint16_t glyph);
// The advance for the callers that cannot fail (advance queries, the auto-hinter's metrics): 0
// where the table can no longer be read (the file was cut short since opening; the glyph's own
// load then fails with the read error).
[[nodiscard]] std::int32_t advance_or_zero(const hmtx::HmtxTable& metrics, std::uint16_t glyph);

}  // namespace glyphmill::tt::glyf
