#pragma once
// Caller limits for a decode: the metadata-byte limit checked before inspection and decoding,
// the pixel limit every decode path applies before it allocates, and the budget later frames
// of a sequence are charged to.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "tarnwick_result.hpp"
#include "types.hpp"

namespace tarnwick::decode_policy {

// The decompression-bomb limit: the largest width x height that any decoder, crop or canvas
// allocates for, so a small hostile file cannot make us allocate gigabytes. The one definition.
inline constexpr std::uint64_t MAX_IMAGE_PIXELS = 178'956'970;

// Dimensions "<what> dimensions exceed Zarvel's decompression-bomb limit" over the limit.
// Both sides fit in 32 bits, so the product cannot overflow.
[[nodiscard]] Status check_image_pixels(std::uint32_t width, std::uint32_t height, std::string_view what);

struct DecodePolicy {
    std::optional<std::uint64_t> max_metadata_bytes;  // absent: unlimited

    // No limit passes without reading; otherwise LimitExceeded{MetadataBytes} when the measure
    // is over it. Measuring errors are labelled "metadata measure", stage Inspection.
    [[nodiscard]] static std::expected<void, types::error::ImageError> check_metadata_bytes(
        std::optional<std::uint64_t> limit, std::span<const std::uint8_t> input, types::ImageFormat format,
        capabilities::CodecOperation operation);
    [[nodiscard]] std::expected<void, types::error::ImageError> check(std::span<const std::uint8_t> input,
                                                                      types::ImageFormat format,
                                                                      capabilities::CodecOperation operation) const {
        return check_metadata_bytes(max_metadata_bytes, input, format, operation);
    }
};

// Bytes of the file that are not image data (markers, headers, tables, metadata); AVIF and
// formats whose structure reader has not landed yet report NotImplemented.
[[nodiscard]] Result<std::uint64_t> measure_metadata_bytes(std::span<const std::uint8_t> input,
                                                           types::ImageFormat format);

struct SequenceDecodeBudget {
    std::optional<std::uint64_t> max_frame_bytes;
    std::optional<std::uint64_t> remaining;  // absent: unlimited
    std::optional<std::uint64_t> total;      // only for reporting what was used
    types::ImageFormat format = types::ImageFormat::Gif;

    [[nodiscard]] static SequenceDecodeBudget unlimited(types::ImageFormat format) {
        SequenceDecodeBudget b;
        b.format = format;
        return b;
    }

    // Charges one later frame of width x height; a refusal leaves the budget unchanged.
    [[nodiscard]] std::expected<void, types::error::ImageError> reserve_later_frame(std::uint32_t width,
                                                                                    std::uint32_t height);
};

}  // namespace tarnwick::decode_policy
