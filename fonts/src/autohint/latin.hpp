#pragma once
// The latin auto-hinter: segments, links and edges of one dimension, stem widths, width
// merging, the scaling of a style's metrics for a size, and the glyph hinting run that the
// CJK hinter shares (latin_hint.cpp).

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "../tt/glyf.hpp"
#include "types.hpp"

namespace glyphmill::tables {
struct FontData;
}

namespace glyphmill::autohint::latin {

inline constexpr std::size_t MAX_SEGMENTS = 1000;

void compute_segments(types::GlyphHints& hints, types::Dimension dim);
void link_segments_inner(types::GlyphHints& hints, types::Dimension dim, std::size_t width_count,
                         std::span<const types::Width> widths);
void compute_edges(types::GlyphHints& hints, types::Dimension dim, const types::AfLatinMetrics* metrics);
// Each segment's edge from the edges' cycles, then each edge's link and serif edges from its
// segments' and its round flag; with only_other_edges an edge never becomes its own link or
// serif (the latin rule).
void link_edges(types::GlyphHints& hints, types::Dimension dim, bool only_other_edges);
// The nearest edges before and after edge i that are placed (flagged done); null where none.
[[nodiscard]] std::pair<const types::Edge*, const types::Edge*> done_neighbours(std::span<const types::Edge> edges,
                                                                               std::size_t i) noexcept;
// Clears every segment's score, link and serif before linking.
void reset_links(std::span<types::Segment> segments) noexcept;
// Moves every point of every edge's segments to the edge (to_position) or by its shift, and
// marks it touched.
void align_edge_points(types::GlyphHints& hints, types::Dimension dim, bool to_position);

[[nodiscard]] std::int32_t compute_stem_width(std::uint32_t option_bits, std::int32_t ppem, bool vertical,
                                              std::int32_t width, std::int32_t base_delta, std::uint8_t base_flags,
                                              std::uint8_t stem_flags, std::span<const std::int32_t> scaled_widths,
                                              bool extra_light);

// The width snapped to the nearest scaled standard width, within 3/4 pixel of its rounding.
[[nodiscard]] std::int32_t snap_width(std::span<const std::int32_t> scaled_widths, std::int32_t width) noexcept;

void sort_and_quantize_widths(std::size_t& count, std::span<types::Width, types::MAX_WIDTHS> widths,
                              std::int32_t threshold);

// Scales both axes for the size; returns (x scale, final y scale).
std::pair<std::int32_t, std::int32_t> metrics_scale_dim_with_increase_x_height(types::AfLatinMetrics& metrics,
                                                                              std::int32_t x_scale,
                                                                              std::int32_t y_scale,
                                                                              std::uint32_t increase_x_height,
                                                                              std::int32_t ppem);

// The accent and tilde adjustment flags of a glyph: those of the first table entry, in
// code-point order, that the character map takes to it; 0 without face tables and for glyph 0.
[[nodiscard]] std::uint32_t adjustment_flags(const tables::FontData* face, std::uint32_t glyph);
// The same for every glyph of the face at once.
[[nodiscard]] types::GlyphAdjustments glyph_adjustment_table(const tables::FontData& face);

// Contour operations of the accent and tilde adjustments, on current (26.6) positions.
void recompute_vertical_extrema(types::GlyphHints& hints);
[[nodiscard]] std::pair<std::int32_t, std::int32_t> contour_y_bounds(const types::GlyphHints& hints, std::size_t c);
[[nodiscard]] std::size_t find_highest_contour(const types::GlyphHints& hints);
[[nodiscard]] std::size_t find_second_highest_contour(const types::GlyphHints& hints);
std::int32_t stretch_top_tilde(types::GlyphHints& hints, std::size_t c);
[[nodiscard]] bool contour_horizontal_overlap(const types::GlyphHints& hints, std::size_t c);
[[nodiscard]] std::int32_t vertical_separation_accent_height_limit(const types::AfLatinMetrics& metrics,
                                                                   std::uint32_t flags);
void move_contours_up(types::GlyphHints& hints, std::int32_t limit, std::int32_t amount);
void move_contours_down(types::GlyphHints& hints, std::int32_t limit, std::int32_t amount);
void iup_interp(std::span<types::HintPoint> points, std::size_t first, std::size_t last, std::size_t ref1,
                std::size_t ref2);

// Mode bytes: light, stem adjust, horizontal snap, vertical snap.
struct HintModes {
    std::uint8_t light = 0;
    std::uint8_t stem_adjust = 0;
    std::uint8_t horz_snap = 0;
    std::uint8_t vert_snap = 0;
};

struct HintResult {
    bool has_advance = false;
    std::int32_t advance = 0;  // 26.6
    friend bool operator==(const HintResult&, const HintResult&) = default;
};

// Hints one glyph's 26.6 points in place; see latin_hint.cpp.
HintResult apply_hints_with_advance(std::span<tt::glyf::GlyphPoint> points, const tt::glyf::GlyphOutline& outline,
                                    std::int32_t x_scale, std::int32_t y_scale, std::uint32_t glyph_index,
                                    const types::AfLatinMetrics* metrics, bool skip_horizontal, HintModes modes,
                                    const tables::FontData* face, bool mono, std::int32_t x_shift,
                                    std::optional<std::int32_t> advance_override);

}  // namespace glyphmill::autohint::latin
