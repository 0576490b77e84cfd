// The lossless bitstream: header, transforms, main image.

#include "codecs/webp/native/encoder/frame.hpp"

#include <utility>

namespace tarnwick::codecs::webp::native::encoder {

namespace {

// Builds a whole lossless stream in the byte vector taken from the scratch: a 40-bit header, then
// either the palette path or a chain of transforms closed by a zero bit and followed by the main
// image. The transforms change the pixels in place one after another, so the order of the calls is
// also the order recorded in the stream. The small images they yield pass through the same image
// writer as the main image and share its scratch. With a token, a check that fails ends the
// encoding with an error.
EncodeResult<bool> is_grey(std::span<const std::uint32_t> pixels, const error::WorkToken* token) {
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        if (token && i % 1024 == 1023) TW_TRY_VOID(check_token(*token));
        const std::uint32_t p = pixels[i];
        if (((p >> 16) & 0xFF) != ((p >> 8) & 0xFF) || ((p >> 8) & 0xFF) != (p & 0xFF)) return false;
    }
    return true;
}

// A transform's data image: one code group, no meta prefix image.
EncodeResult<void> write_sub_image(LosslessBitWriter& w, std::span<const std::uint32_t> image, std::uint32_t width,
                                   EncoderScratch& s, const error::WorkToken* token) {
    // With main_image false the writer emits no prefix-image flag and writes the codes of the
    // first group alone.
    return write_image_stream_configured_with_scratch(w, image, width, {false, 3, 80, 11}, s.bytes, s.tokens, token);
}

// Rounds up, so a partly filled last tile counts: width 17 at 4 bits gives (16 >> 4) + 1 = 2,
// width 16 gives 1. Width must not be 0, or the subtraction wraps.
std::uint32_t tiles_across(std::uint32_t width, unsigned bits) noexcept { return ((width - 1) >> bits) + 1; }

}  // namespace

EncodeResult<std::vector<std::uint8_t>> encode_frame_stream(std::span<std::uint32_t> pixels, std::uint32_t width,
                                                            std::uint32_t height, bool alpha_hint, EncodingMode mode,
                                                            bool red_and_blue_always_zero, unsigned transform_bits,
                                                            std::vector<std::uint32_t> palette, EncoderScratch& s,
                                                            const error::WorkToken* token) {
    if (width == 0 || height == 0 || width > 16384 || height > 16384 || transform_bits < 2 || transform_bits > 9 ||
        pixels.size() != std::size_t{width} * height)
        return std::unexpected(LosslessEncodeError{LosslessEncodeError::Kind::InternalError});
    // The allocation leaves the scratch here because s.bytes is lent out below as the trial buffer
    // while out is being written; the two must be different vectors.
    std::vector<std::uint8_t> out = std::move(s.bytes);
    out.clear();
    s.bytes = {};
    LosslessBitWriter w(out, token);

    if (token) {
        TW_TRY_VOID(w.put(0x2F, 8));
        TW_TRY_VOID(w.put(width - 1, 14));
        TW_TRY_VOID(w.put(height - 1, 14));
        TW_TRY_VOID(w.put(alpha_hint ? 1 : 0, 1));
        TW_TRY_VOID(w.put(0, 3));
    } else {
        // The same 40 bits as the separate puts above: each shift is the sum of the widths before
        // it (8, 8 + 14 = 22, 22 + 14 = 36), and the last three bits stay zero.
        const std::uint64_t header = 0x2Fu | std::uint64_t{width - 1} << 8 | std::uint64_t{height - 1} << 22 |
                                     std::uint64_t{alpha_hint} << 36;
        TW_TRY_VOID(w.put(header, 40));
    }

    if (mode == EncodingMode::Palette) {
        TW_TRY_VOID(apply_palette(w, pixels, width, height, std::move(palette), s.bytes, s.tokens, token));
    } else {
        palette = {};
        // Tested before subtract-green, which would turn a grey pixel into one with zero red and
        // blue and hide the equality.
        const bool grey = TW_TRY(is_grey(pixels, token));
        if (mode == EncodingMode::SubtractGreen || mode == EncodingMode::SpatialSubtractGreen) {
            TW_TRY_VOID(w.put(1, 1));
            TW_TRY_VOID(w.put(2, 2));
            TW_TRY_VOID(subtract_green_with_checkpoint(pixels, token));
        }
        if (mode == EncodingMode::Spatial || mode == EncodingMode::SpatialSubtractGreen) {
            // The returned size, not transform_bits, is what the stream must record and what the
            // width of the mode image follows from.
            const unsigned p =
                grey ? TW_TRY(predictor::apply_fixed(pixels, width, height, transform_bits, s.predictor, token))
                     : TW_TRY(predictor::select_and_apply(pixels, width, height, transform_bits, s.predictor, token));
            TW_TRY_VOID(w.put(1, 1));
            TW_TRY_VOID(w.put(0, 2));
            TW_TRY_VOID(w.put(p - 2, 3));
            TW_TRY_VOID(write_sub_image(w, s.predictor.modes, tiles_across(width, p), s, token));
            // Cross-colour works on the residuals the predictor left, and it alters red and blue
            // alone, so it has nothing to gain when both are zero.
            if (!red_and_blue_always_zero) {
                const unsigned c =
                    TW_TRY(cross_color::select_and_apply(pixels, width, height, transform_bits, s.cross_colour, token));
                TW_TRY_VOID(w.put(1, 1));
                TW_TRY_VOID(w.put(1, 2));
                TW_TRY_VOID(w.put(c - 2, 3));
                TW_TRY_VOID(write_sub_image(w, s.cross_colour, tiles_across(width, c), s, token));
            }
        }
        TW_TRY_VOID(w.put(0, 1));
        TW_TRY_VOID(write_image_stream_configured_with_scratch(w, pixels, width, {true, 3, 80, 11}, s.bytes, s.tokens,
                                                               token));
    }
    TW_TRY_VOID(w.finish());
    return out;
}

}  // namespace tarnwick::codecs::webp::native::encoder
