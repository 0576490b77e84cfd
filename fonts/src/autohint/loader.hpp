#pragma once
// Filling the auto-hinter's work record from a glyph: points, contours, directions and the
// weak-point marks.

#include <cstdint>
#include <span>

#include "../tt/glyf.hpp"
#include "types.hpp"

namespace glyphmill::autohint::loader {

// `points` are the positions to hint (26.6, or font units when measuring); `outline` the
// unscaled outline they come from. x_shift is subtracted from the font-unit x.
void reload(types::GlyphHints& hints, const tt::glyf::GlyphOutline& outline,
            std::span<const tt::glyf::GlyphPoint> points, std::int32_t size_basis, std::int32_t x_shift);

// The direction of a vector: along an axis when the other component is under 1/14 of it.
[[nodiscard]] std::int8_t direction_of(std::int64_t dx, std::int64_t dy) noexcept;

}  // namespace glyphmill::autohint::loader
