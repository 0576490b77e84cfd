#pragma once
// A whole lossless bitstream: header, the transforms the caller chose, and the main image.

#include <cstdint>
#include <span>
#include <vector>

#include "codecs/webp/native/encoder/image_writer.hpp"
#include "codecs/webp/native/encoder/transforms.hpp"

namespace tarnwick::codecs::webp::native::encoder {

// Encoder state reused from call to call: the output allocation, the image writer's scratch and
// the transform images.
struct EncoderScratch {
    std::vector<std::uint8_t> bytes;  // the next output allocation; the image writer's trial buffer
    TokenStreamScratch tokens;
    predictor::PredictorScratch predictor;
    std::vector<std::uint32_t> cross_colour;
    std::vector<std::uint32_t> indices;  // the packed index image of an alpha plane
};

enum class EncodingMode : std::uint8_t {
    Direct = 0,                // no transform
    Spatial = 1,               // predictor, then cross-colour unless red and blue are always zero
    SubtractGreen = 2,         // subtract-green
    SpatialSubtractGreen = 3,  // subtract-green, then as Spatial
    Palette = 4,               // colour indexing with the given palette
};

// Encodes width x height ARGB words (changed in place) into a complete bitstream. Width and
// height are 1..16384, transform_bits 2..9; for Palette the palette (increasing order, 1..256
// distinct colours) holds every pixel's colour. Without a token it never fails.
[[nodiscard]] EncodeResult<std::vector<std::uint8_t>> encode_frame_stream(
    std::span<std::uint32_t> pixels, std::uint32_t width, std::uint32_t height, bool alpha_hint, EncodingMode mode,
    bool red_and_blue_always_zero, unsigned transform_bits, std::vector<std::uint32_t> palette,
    EncoderScratch& scratch, const error::WorkToken* token = nullptr);

}  // namespace tarnwick::codecs::webp::native::encoder
