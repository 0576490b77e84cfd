#pragma once
// Public entry points of the codec library: detection, inspection and decoding.
//
//   detect_format(bytes)                        -> ImageFormat | ImageError::UnknownFormat
//   codecs::inspect_format(bytes, format)       -> ImageInfo   | ImageError   (codecs.hpp)
//   decode_selected_after_policy_checks(bytes, format, budget)
//                                               -> DecodeResult | ImageError
//   decode(bytes)                               -> DecodeResult | ImageError  (detects first)

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "codecs.hpp"
#include "codecs/error.hpp"
#include "types.hpp"

namespace tarnwick {

struct DecodeResult {
    std::optional<std::uint64_t> consumed;
    types::DecodedImage image;
    std::vector<types::DecodeDiagnostic> diagnostics;
    types::ImageFormat format = types::ImageFormat::Png;
};

[[nodiscard]] std::expected<types::ImageFormat, types::error::ImageError> detect_format(
    std::span<const std::uint8_t> input) noexcept;

[[nodiscard]] std::expected<DecodeResult, types::error::ImageError> decode_selected_after_policy_checks(
    std::span<const std::uint8_t> input, types::ImageFormat format, std::optional<std::uint64_t> work_budget);

[[nodiscard]] std::expected<DecodeResult, types::error::ImageError> decode(std::span<const std::uint8_t> input);

}  // namespace tarnwick
