#pragma once
// The outline-font front end: text masks and their composition.

#include <cstdint>
#include <span>
#include <vector>

#include "ffi/glyph_calls.hpp"
#include "result.hpp"

namespace zarvel::font::imagingft {

// One rendered glyph waiting to be composed into a mask.
struct RenderedBitmap {
    glyphmill::ffi::handles::FT_Bitmap_Published bitmap;  // pixel mode in FreeType numbering
    std::int32_t pen_x = 0;                               // 26.6
    std::int32_t left = 0;                                // pixels
    std::int32_t top = 0;                                 // pixels, up from the baseline
};

[[nodiscard]] error::VekError ft_error_to_vek(std::int32_t code);

void paste_rendered_bitmaps(std::span<const RenderedBitmap> bitmaps, std::span<std::uint8_t> mask, std::int32_t width,
                            std::int32_t height, std::int32_t x_offset, std::int32_t y_offset);
[[nodiscard]] std::vector<std::uint8_t> grayscale_mask_to_rgba(std::span<const std::uint8_t> mask, std::uint64_t ink);

}  // namespace zarvel::font::imagingft
