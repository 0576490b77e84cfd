#pragma once
// What the image model reads of an opened file: the header inspection record and
// the encoded bytes every copy of the image shares. The model touches the
// inspection record only through the accessors below, so they are the one place
// that follows the codec library's record.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "once_cell.hpp"
#include "result.hpp"
#include "types/format.hpp"

namespace zarvel::image {

// Codec mode bytes (the codec library's image-mode codes) and their mode names.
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

// "1", "P", "L", "LA", "RGB", "RGBA", "CMYK", "I;16", "LA", "RGB", "RGBA", "RGB", "RGBA", "F", "I";
// an unknown byte names nothing (empty).
[[nodiscard]] std::string_view mode_name(std::uint8_t mode) noexcept;
}  // namespace codec_mode

struct SourcePalette {
    std::vector<std::uint8_t> entries;  // RGB, 3 bytes per entry
    std::vector<std::uint8_t> alpha;    // one byte per entry, possibly empty
};

// The header inspection of a file: the fields the model reads.
struct SourceInfo {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t mode = codec_mode::L8;
    tarnwick::types::ImageFormat format = tarnwick::types::ImageFormat::Png;
    std::optional<SourcePalette> palette;
};

[[nodiscard]] inline std::uint32_t info_width(const SourceInfo& i) noexcept { return i.width; }
[[nodiscard]] inline std::uint32_t info_height(const SourceInfo& i) noexcept { return i.height; }
[[nodiscard]] inline std::uint8_t info_mode(const SourceInfo& i) noexcept { return i.mode; }
[[nodiscard]] inline bool info_has_palette(const SourceInfo& i) noexcept { return i.palette.has_value(); }
// Empty when the record has no palette.
[[nodiscard]] inline std::span<const std::uint8_t> info_palette_entries(const SourceInfo& i) noexcept {
    return i.palette ? std::span<const std::uint8_t>(i.palette->entries) : std::span<const std::uint8_t>{};
}
[[nodiscard]] inline std::span<const std::uint8_t> info_palette_alpha(const SourceInfo& i) noexcept {
    return i.palette ? std::span<const std::uint8_t>(i.palette->alpha) : std::span<const std::uint8_t>{};
}

// The record an opened file keeps, shared by every copy of its image. (The codec's
// once-only decode result joins it with the decoding bridge.)
struct EncodedSource {
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    tarnwick::types::ImageFormat format = tarnwick::types::ImageFormat::Png;
    SourceInfo info;
    // The codec's verification of the bytes, made once and shared by every copy.
    std::shared_ptr<once_cell::OnceCell<Status>> verified = std::make_shared<once_cell::OnceCell<Status>>();
};

}  // namespace zarvel::image
