#pragma once
// What the plain and the stroked text masks share beyond imagingft.hpp: the size of a mask
// widened by its start, its zeroed buffer, and the composition of coloured masks.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "font/imagingft.hpp"

namespace zarvel::font::imagingft {

// The bitmaps of a run ready to paste, with the highest bitmap top and the leftmost bitmap
// edge (both reaching 0) that place them.
struct RenderedRun {
    std::vector<RenderedBitmap> bitmaps;
    std::int32_t max_top = 0;
    std::int32_t min_left = 0;
};

// The sides of a mask of width x height pixels widened by the start's ceiling (saturating);
// ValueError "bad image size" when a side that was positive turns negative.
[[nodiscard]] Result<std::pair<std::int32_t, std::int32_t>> widened_mask_size(std::int32_t width, std::int32_t height,
                                                                              double start_x, double start_y);
// The offset of a mask from the anchored box's corner (x0, y0): truncated, or with a stroke
// moved out by its width, x rounded down and y away from zero.
[[nodiscard]] std::pair<std::int32_t, std::int32_t> mask_offset(float x0, float y0, float stroke_width);
// W·H·channels zero bytes, past the pixel limit; empty when a side is 0.
[[nodiscard]] Result<std::vector<std::uint8_t>> zeroed_mask(std::int32_t width, std::int32_t height,
                                                            std::uint8_t channels);

// Composes bitmaps "over" an RGBA mask of width x height pixels (straight alpha): BGRA
// bitmaps with their own colour, the others as coverage of the ink (red in bits 0-7).
// Placement and clipping as paste_rendered_bitmaps.
void paste_rendered_bitmaps_rgba(std::span<const RenderedBitmap> bitmaps, std::span<std::uint8_t> mask,
                                 std::int32_t width, std::int32_t height, std::int32_t x_offset,
                                 std::int32_t y_offset, std::int64_t ink);

}  // namespace zarvel::font::imagingft
