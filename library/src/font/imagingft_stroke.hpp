#pragma once
// The stages of a stroked text mask, one glyph at a time: the stroke radius, the border
// that lies outside an outline, stroking an outline and rendering the stroke. Failures
// are FreeType codes; the mask turns them into errors.

#include <cstdint>
#include <expected>

#include "ffi/stroker.hpp"
#include "font/imagingft.hpp"
#include "grays.hpp"

namespace zarvel::font::imagingft {

using glyphmill::ffi::handles::FT_Outline;
using glyphmill::ffi::handles::FT_Stroker;

// The 26.6 radius of a stroke width: w·64 in single precision, halves away from zero.
[[nodiscard]] std::int64_t stroke_radius(float width) noexcept;

// 0 when the outline runs as TrueType contours do (negative shoelace area, or no points),
// else 1; 1 also for a flat, huge or malformed outline.
[[nodiscard]] std::int32_t outside_border(const FT_Outline& outline);

// Replaces a glyph outline (with its advance in 16.16) by its stroke: both borders, or
// with `filled` the outside one only. 0, or the FreeType code of the failure.
[[nodiscard]] std::int32_t stroke_glyph_outline(FT_Stroker stroker, FT_Outline& outline,
                                                glyphmill::ffi::handles::FT_Vector advance, bool filled);

// Renders a stroked outline to a grey bitmap placed by its control box.
[[nodiscard]] std::expected<RenderedBitmap, std::int32_t> render_stroked_outline(
    const FT_Outline& outline, std::int32_t pen_x, glyphmill::grays::RasterScratch& scratch);

}  // namespace zarvel::font::imagingft
