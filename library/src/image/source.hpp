#pragma once
// What the image model keeps of an opened file: the codec's inspection record
// and the encoded bytes every copy of the image shares, with the once-only
// decode and verify results of those bytes. The model reads the inspection
// record through the accessors below.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "once_cell.hpp"
#include "raster/dynamic.hpp"
#include "result.hpp"
#include "types.hpp"

namespace zarvel::image {

// Codec mode bytes (the values of tarnwick::types::ImageMode) and their mode names.
namespace codec_mode {
inline constexpr std::uint8_t L1 = 0;
inline constexpr std::uint8_t P8 = 1;
inline constexpr std::uint8_t L8 = 2;
inline constexpr std::uint8_t La8 = 3;
inline constexpr std::uint8_t Rgb8 = 4;
inline constexpr std::uint8_t Rgba8 = 5;
inline constexpr std::uint8_t Cmyk8 = 6;
inline constexpr std::uint8_t L16 = 7;
inline constexpr std::uint8_t La16 = 8;
inline constexpr std::uint8_t Rgb16 = 9;
inline constexpr std::uint8_t Rgba16 = 10;
inline constexpr std::uint8_t Rgb32F = 11;
inline constexpr std::uint8_t Rgba32F = 12;
inline constexpr std::uint8_t F32 = 13;
inline constexpr std::uint8_t I32 = 14;
static_assert(P8 == std::to_underlying(tarnwick::types::ImageMode::P8));
static_assert(I32 == std::to_underlying(tarnwick::types::ImageMode::I32));

// "1", "P", "L", "LA", "RGB", "RGBA", "CMYK", "I;16", "LA", "RGB", "RGBA", "RGB", "RGBA", "F", "I";
// an unknown byte names nothing (empty).
[[nodiscard]] std::string_view mode_name(std::uint8_t mode) noexcept;
}  // namespace codec_mode

// The header inspection of a file.
using SourceInfo = tarnwick::types::ImageInfo;

[[nodiscard]] inline std::uint32_t info_width(const SourceInfo& i) noexcept { return i.width; }
[[nodiscard]] inline std::uint32_t info_height(const SourceInfo& i) noexcept { return i.height; }
[[nodiscard]] inline std::uint8_t info_mode(const SourceInfo& i) noexcept { return std::to_underlying(i.mode); }
[[nodiscard]] inline bool info_has_palette(const SourceInfo& i) noexcept { return i.palette.has_value(); }
// The mode name a file's decoded pixels carry beside their storage, which alone would name
// another: "1", "CMYK", "F" and "I"; none for the rest.
[[nodiscard]] std::optional<std::string_view> decoded_label(const SourceInfo& i) noexcept;
// Empty when the record has no palette.
[[nodiscard]] inline std::span<const std::uint8_t> info_palette_entries(const SourceInfo& i) noexcept {
    return i.palette ? std::span<const std::uint8_t>(i.palette->rgb) : std::span<const std::uint8_t>{};
}
[[nodiscard]] inline std::span<const std::uint8_t> info_palette_alpha(const SourceInfo& i) noexcept {
    return i.palette ? std::span<const std::uint8_t>(i.palette->alpha) : std::span<const std::uint8_t>{};
}

using SharedDynamic = std::shared_ptr<const raster::dynamic::DynamicImage>;
using DynamicCell = once_cell::OnceCell<Result<SharedDynamic>>;
using VerifyCell = once_cell::OnceCell<std::expected<void, tarnwick::types::error::ImageError>>;
using ExifCell = once_cell::OnceCell<std::shared_ptr<const std::vector<std::uint8_t>>>;

// The record an opened file keeps, shared by every copy of its image. The codec
// decodes the bytes at most once: `decoded` holds that decode already in the
// library's buffer form (so the codec's own copy of the pixels is not kept
// beside it), or the error, which every later reader gets again.
struct EncodedSource {
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    tarnwick::types::ImageFormat format = tarnwick::types::ImageFormat::Png;
    SourceInfo info;
    std::shared_ptr<DynamicCell> decoded = std::make_shared<DynamicCell>();
    std::shared_ptr<VerifyCell> verified = std::make_shared<VerifyCell>();
    // A JPEG file's EXIF block (null when it has none), read out of the bytes on first call: every
    // image over the file, and what a load makes of it, share the one block.
    std::shared_ptr<ExifCell> exif = std::make_shared<ExifCell>();

    // The decoded pixels, decoding on first call.
    [[nodiscard]] Result<SharedDynamic> decode() const;
    // A decode of its own, stored nowhere (for a caller that alone can ever read it).
    [[nodiscard]] Result<SharedDynamic> decode_uncached() const;
    // The codec's structural check of the bytes, run on first call.
    [[nodiscard]] std::expected<void, tarnwick::types::error::ImageError> verify() const;
};

// A codec error met while materialising a file, as the model reports it.
[[nodiscard]] error::VekError decode_error(tarnwick::types::error::ImageError e);

}  // namespace zarvel::image
