#pragma once
// Format names and the codec entries the image model writes and checks through.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "types.hpp"

namespace zarvel::format {

using tarnwick::types::ImageFormat;

// A format name or file extension ("jpg", "PNG", "tiff", ...), compared without
// regard to ASCII case; anything else is UnknownFormat "Unsupported format: {}".
[[nodiscard]] Result<ImageFormat> parse_format_str(std::string_view name);

// The display name of a format code ("JPEG", "PNG", ...); absent for 8 and above.
[[nodiscard]] std::optional<std::string_view> format_name(std::uint8_t code) noexcept;

// Encodes with the format's default options, the encoders' row bands spread over
// the CPU pool. The one place the model reaches the codec's encode entry; a format
// without an encoder reports Unsupported.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, tarnwick::types::error::ImageError> encode_default(
    const tarnwick::types::DecodedImage& image, ImageFormat format);

// Lends the CPU pool to the codec library (once per process), so its encoders and decoders
// spread rows over it. Called before every encode and decode the model runs.
void lend_pool_to_codecs();

// The codec's structural check of a file, by format.
[[nodiscard]] std::expected<void, tarnwick::types::error::ImageError> verify_format(
    std::span<const std::uint8_t> bytes, ImageFormat format);

}  // namespace zarvel::format
