#pragma once
// Public entry points of the codec library.
//
//   detect_format(bytes)                        -> ImageFormat | ImageError::UnknownFormat
//   decode_policy::DecodePolicy::check_metadata_bytes(limit, bytes, format, operation)
//                                               -> ok | ImageError            (decode_policy.hpp)
//   codecs::inspect_format(bytes, format)       -> ImageInfo   | ImageError   (codecs.hpp)
//   decode_selected_after_policy_checks(bytes, format, budget)
//                                               -> DecodeResult | ImageError
//   decode(bytes)                               -> DecodeResult | ImageError  (detects first)
//   codecs::verify_format(bytes, format)        -> ok | ImageError            (codecs.hpp)
//   encode_default(image, format)               -> bytes | ImageError
//   encode_with_policy(image, format, options, policy)
//                                               -> bytes | ImageError

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "capabilities.hpp"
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

// The format's options with everything unset, no output limit and no work budget.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, types::error::ImageError> encode_default(
    const types::DecodedImage& image, types::ImageFormat format);

[[nodiscard]] std::expected<std::vector<std::uint8_t>, types::error::ImageError> encode_with_policy(
    const types::DecodedImage& image, types::ImageFormat format, const capabilities::EncodeOptions& options,
    const capabilities::EncodePolicy& policy);

}  // namespace tarnwick
