#pragma once
// Format-level entries of the codec library: decode dispatch and header inspection.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codecs/error.hpp"
#include "tarnwick_result.hpp"
#include "types.hpp"

namespace tarnwick::codecs {

struct DecodeOutcome {
    std::optional<std::uint64_t> consumed;  // input length the file's own structure covers
    types::DecodedImage image;
    std::vector<types::DecodeDiagnostic> diagnostics;
};

// Decodes bytes whose format is already known. Only PNG has a decoder so far; the other
// formats report NotImplemented.
[[nodiscard]] Result<DecodeOutcome> decode_codec(std::span<const std::uint8_t> input, types::ImageFormat format,
                                                 const error::WorkToken* token);

// Header facts without decoding pixels; errors are labelled "inspect" with stage Inspection.
[[nodiscard]] std::expected<types::ImageInfo, types::error::ImageError> inspect_format(
    std::span<const std::uint8_t> input, types::ImageFormat format);

}  // namespace tarnwick::codecs
