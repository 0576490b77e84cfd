#pragma once
// The lossless encoder's transforms: predictor (mode search per tile), cross-colour (multiplier
// search per tile), colour indexing with its palette order and index packing, subtract-green.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/webp/native/encoder/image_writer.hpp"
#include "codecs/webp/native/encoder/mod.hpp"
#include "codecs/webp/native/lossless.hpp"

namespace tarnwick::codecs::webp::native::encoder {

namespace predictor {

struct PredictorScratch {
    std::vector<std::uint32_t> modes;   // 0xFF000000 | mode << 8 per tile
    std::vector<std::uint32_t> source;  // the image before residuals
    std::vector<std::uint32_t> rows[2]; // width + 1 words: a row and the next row's first pixel
};

// The prediction of modes 1..13 from the neighbours; 0xFF000000 for 0 and 14..255.
[[nodiscard]] std::uint32_t predict(std::uint8_t mode, std::uint32_t left, std::uint32_t top_left, std::uint32_t top,
                                    std::uint32_t top_right) noexcept;

// Chooses a mode per tile of 2^bits pixels, writes the residuals and enlarges the tiles; returns
// the final bits, the modes image at that size left in the scratch.
[[nodiscard]] EncodeResult<std::uint8_t> select_and_apply(std::span<std::uint32_t> pixels, std::uint32_t width,
                                                          std::uint32_t height, unsigned bits, PredictorScratch& s,
                                                          const error::WorkToken* token);
// The same with mode 12 everywhere (grey images).
[[nodiscard]] EncodeResult<std::uint8_t> apply_fixed(std::span<std::uint32_t> pixels, std::uint32_t width,
                                                     std::uint32_t height, unsigned bits, PredictorScratch& s,
                                                     const error::WorkToken* token);
// The residuals of the modes image in the scratch.
[[nodiscard]] EncodeResult<void> apply_modes(std::span<std::uint32_t> pixels, std::uint32_t width, std::uint32_t height,
                                             unsigned bits, PredictorScratch& s, const error::WorkToken* token);

}  // namespace predictor

namespace cross_color {

struct Multipliers {
    std::uint8_t green_to_red = 0, green_to_blue = 0, red_to_blue = 0;
};

[[nodiscard]] std::uint64_t combined_shannon_entropy(std::span<const std::uint32_t, 256> x,
                                                     std::span<const std::uint32_t, 256> y) noexcept;

// Merges uniform blocks of tiles of an image of 2^bits tiles; returns the new bits and leaves
// the image at the new size.
[[nodiscard]] EncodeResult<std::uint8_t> optimize_sampling(std::vector<std::uint32_t>& image, std::uint32_t width,
                                                           std::uint32_t height, unsigned bits,
                                                           const error::WorkToken* token);

// Chooses the multipliers per tile, transforms the pixels and enlarges the tiles; returns the
// final bits with the codes image in `codes`.
[[nodiscard]] EncodeResult<std::uint8_t> select_and_apply(std::span<std::uint32_t> pixels, std::uint32_t width,
                                                          std::uint32_t height, unsigned bits,
                                                          std::vector<std::uint32_t>& codes,
                                                          const error::WorkToken* token);

}  // namespace cross_color

// Red and blue minus green.
[[nodiscard]] EncodeResult<void> subtract_green_with_checkpoint(std::span<std::uint32_t> pixels,
                                                                const error::WorkToken* token);

// Packs the indices of a width x height image, index_at(i) for pixel i, into words of 2^xbits
// indices (green byte and up, first pixel lowest); out may be the source itself, since every
// word is written after its own pixels were read.
template <class IndexAt>
[[nodiscard]] EncodeResult<void> pack_indices(std::span<std::uint32_t> out, std::uint32_t width, std::uint32_t height,
                                              unsigned xbits, IndexAt index_at, const error::WorkToken* token) {
    const std::size_t per = std::size_t{1} << xbits;
    const unsigned shift = 8u >> xbits;
    const std::size_t packed_width = (std::size_t{width} + per - 1) / per;
    std::size_t countdown = 1024;
    for (std::size_t y = 0; y < height; ++y) {
        if (token && y % 64 == 0) TW_TRY_VOID(check_token(*token));
        for (std::size_t j = 0; j < packed_width; ++j) {
            std::uint32_t w = 0xFF000000u;
            const std::size_t x0 = j * per, n = std::min(per, std::size_t{width} - x0);
            for (std::size_t q = 0; q < n; ++q) {
                const std::uint32_t l = TW_TRY(index_at(y * width + x0 + q));
                w |= l << (8 + q * shift);
            }
            out[y * packed_width + j] = w;
            if (token) {
                if (n >= countdown) {
                    TW_TRY_VOID(check_token(*token));
                    countdown = 1024;
                } else {
                    countdown -= n;
                }
            }
        }
    }
    return {};
}

// Writes the colour-indexing transform, its palette, the end of the transform list and the
// packed main image. The palette (1..256 distinct colours in increasing order) holds every
// pixel's colour.
[[nodiscard]] EncodeResult<void> apply_palette(LosslessBitWriter& w, std::span<std::uint32_t> pixels,
                                               std::uint32_t width, std::uint32_t height,
                                               std::vector<std::uint32_t> palette, std::vector<std::uint8_t>& trial,
                                               TokenStreamScratch& scratch, const error::WorkToken* token);

}  // namespace tarnwick::codecs::webp::native::encoder
