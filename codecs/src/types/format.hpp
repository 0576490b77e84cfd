/*
 * Numbers the image formats and turns each into text in two ways, once in the capitals shown to
 * users and once in the enumerator's own spelling. Both lookups are constexpr switches that share
 * no state, so a new format needs a case in each.
 */
#pragma once
// The image formats the codec library knows.

#include <cstdint>
#include <string_view>

namespace tarnwick::types {

enum class ImageFormat : std::uint8_t {
    Jpeg = 0,
    Png = 1,
    Gif = 2,
    Bmp = 3,
    WebP = 4,
    Tiff = 5,
    Ico = 6,
    Avif = 7,
};

// One more than the highest value, Avif = 7; this holds while the enumerators run from 0 without
// gaps.
inline constexpr std::uint8_t IMAGE_FORMAT_COUNT = 8;

// What users see ("PNG"); error texts print debug_name ("Png") instead.
[[nodiscard]] constexpr std::string_view display_name(ImageFormat f) noexcept {
    switch (f) {
        case ImageFormat::Jpeg: return "JPEG";
        case ImageFormat::Png: return "PNG";
        case ImageFormat::Gif: return "GIF";
        case ImageFormat::Bmp: return "BMP";
        case ImageFormat::WebP: return "WEBP";
        case ImageFormat::Tiff: return "TIFF";
        case ImageFormat::Ico: return "ICO";
        case ImageFormat::Avif: return "AVIF";
    }
    // Reached by a value cast from outside 0 to 7.
    return "?";
}

[[nodiscard]] constexpr std::string_view debug_name(ImageFormat f) noexcept {
    switch (f) {
        case ImageFormat::Jpeg: return "Jpeg";
        case ImageFormat::Png: return "Png";
        case ImageFormat::Gif: return "Gif";
        case ImageFormat::Bmp: return "Bmp";
        case ImageFormat::WebP: return "WebP";
        case ImageFormat::Tiff: return "Tiff";
        case ImageFormat::Ico: return "Ico";
        case ImageFormat::Avif: return "Avif";
    }
    return "?";
}

}  // namespace tarnwick::types
