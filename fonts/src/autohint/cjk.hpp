#pragma once
// The CJK variant of the auto-hinter (ideographs and the Indic styles): linking that prefers
// longer overlaps, edges matched to their closest neighbour, half-pixel blue zones, and stem
// placement by centring. The glyph run and the point steps are the latin ones.

#include <cstdint>
#include <span>

#include "types.hpp"

namespace glyphmill::autohint::cjk {

void cjk_link_segments(types::GlyphHints& hints, types::Dimension dim);
void cjk_compute_edges(types::GlyphHints& hints, types::Dimension dim);
void cjk_compute_blue_edges(types::GlyphHints& hints, const types::AfLatinMetrics& metrics, types::Dimension dim);

[[nodiscard]] std::int32_t compute_stem_width(std::uint32_t option_bits, bool vertical, std::int32_t width,
                                              std::span<const std::int32_t> scaled_widths);

// The edge hinting of one pass.
void hint_edges(types::GlyphHints& hints, types::Dimension dim, std::span<const std::int32_t> scaled_widths);

}  // namespace glyphmill::autohint::cjk
