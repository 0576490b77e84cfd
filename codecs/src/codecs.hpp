#pragma once
// Format-level entries of the codec library: the per-format switches for decoding, inspection,
// verification and encoding. Each format joins its switch with one line.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "capabilities.hpp"
#include "codecs/error.hpp"
#include "tarnwick_result.hpp"
#include "types.hpp"

namespace tarnwick::codecs {

struct DecodeOutcome {
    std::optional<std::uint64_t> consumed;  // input length the file's own structure covers
    types::DecodedImage image;
    std::vector<types::DecodeDiagnostic> diagnostics;
};

// Decodes bytes whose format is already known (AVIF is refused by the caller). Formats whose
// decoder has not landed report NotImplemented; every decoder applies the pixel limit before it
// allocates.
[[nodiscard]] Result<DecodeOutcome> decode_codec(std::span<const std::uint8_t> input, types::ImageFormat format,
                                                 const error::WorkToken* token);

// Header facts, unlabelled; inspect_format labels and converts them.
[[nodiscard]] Result<types::ImageInfo> inspect_codec(std::span<const std::uint8_t> input, types::ImageFormat format);

// Header facts without decoding pixels; errors are labelled "inspect" with stage Inspection.
[[nodiscard]] std::expected<types::ImageInfo, types::error::ImageError> inspect_format(
    std::span<const std::uint8_t> input, types::ImageFormat format);

// Structural check behind verify(); errors are labelled "verify" with stage Verification.
[[nodiscard]] std::expected<void, types::error::ImageError> verify_format(std::span<const std::uint8_t> input,
                                                                          types::ImageFormat format);

// Validates the image, matches the options to the format and runs the format's encoder.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, types::error::ImageError> encode_format_with_token(
    const types::DecodedImage& image, types::ImageFormat format, const capabilities::EncodeOptions& options,
    const error::WorkToken* token);

}  // namespace tarnwick::codecs
