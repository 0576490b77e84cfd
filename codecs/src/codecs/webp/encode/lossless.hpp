#pragma once
// The WebP writer's uses of the lossless encoder: the lossless road (a simple "VP8L" file) and
// the ALPH payload of a lossy file with transparency.

#include <cstdint>

#include "codecs/webp/encode/mod.hpp"
#include "codecs/webp/native/encoder/frame.hpp"

namespace tarnwick::codecs::webp::encode {

// The encoder's error as the codec's: Cancelled, WorkBudgetExceeded (EncodeWorkUnits), or
// Internal for a broken invariant.
[[nodiscard]] error::CodecError lossless_error(const native::encoder::LosslessEncodeError& e);

// The transform set the lossless road hands the frame stream.
struct LosslessPlan {
    native::encoder::EncodingMode mode = native::encoder::EncodingMode::Direct;
    bool red_and_blue_always_zero = false;
    unsigned transform_bits = 3;
    std::vector<std::uint32_t> palette;  // the distinct colours, ascending (at most 257 listed)
};

// Chooses the transforms of ARGB words (transparent pixels already cleared) by palette size and
// the entropy of thirteen histograms.
[[nodiscard]] Result<LosslessPlan> plan_lossless(std::span<const std::uint32_t> argb, std::uint32_t width,
                                                 std::uint32_t height, const error::WorkToken* token);

// Width and height in 1..16384, else Dimensions "WebP lossless dimensions are invalid"; the
// entry checks this before it converts any pixel.
[[nodiscard]] Status check_lossless_dimensions(std::uint32_t width, std::uint32_t height);

// The lossless road: prepared pixels (layout 0 or 1) as a RIFF file with one "VP8L" chunk.
[[nodiscard]] Result<Bytes> encode_lossless_file(const PreparedPixels& pixels, std::uint32_t width,
                                                 std::uint32_t height, WebPEncoder& encoder,
                                                 const error::WorkToken* token);

// The ALPH payload of RGBA prepared pixels: header byte 0x01 and the alpha as an indexed image
// stream, or header 0x00 and the raw alpha bytes when the stream would not be shorter.
[[nodiscard]] Result<Bytes> alpha_payload(const PreparedPixels& pixels, std::uint32_t width, std::uint32_t height,
                                          WebPEncoder& encoder, const error::WorkToken* token);

}  // namespace tarnwick::codecs::webp::encode
