#include "format.hpp"

#include <array>
#include <string>

#include "error.hpp"

namespace zarvel::format {

using tarnwick::CodecStage;
using tarnwick::types::error::ImageError;
using tarnwick::types::error::ImageErrorKind;

namespace {

struct Name {
    std::string_view name;
    ImageFormat format;
};

constexpr std::array<Name, 14> NAMES{{
    {"jpg", ImageFormat::Jpeg}, {"jpe", ImageFormat::Jpeg}, {"jpeg", ImageFormat::Jpeg}, {"jfif", ImageFormat::Jpeg},
    {"png", ImageFormat::Png}, {"apng", ImageFormat::Png}, {"gif", ImageFormat::Gif}, {"bmp", ImageFormat::Bmp},
    {"webp", ImageFormat::WebP}, {"tif", ImageFormat::Tiff}, {"tiff", ImageFormat::Tiff}, {"ico", ImageFormat::Ico},
    {"cur", ImageFormat::Ico}, {"avif", ImageFormat::Avif},
}};

bool equal_ascii_nocase(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

ImageError feature_disabled_avif() {
    ImageError e;
    e.kind = ImageErrorKind::FeatureDisabled;
    e.format = ImageFormat::Avif;
    e.feature = "avif";
    return e;
}

ImageError not_available(ImageFormat format, std::string message, CodecStage stage) {
    ImageError e = ImageError::unsupported(format, std::move(message), stage);
    e.reason = tarnwick::UnsupportedReason::NotImplemented;
    return e;
}

}  // namespace

Result<ImageFormat> parse_format_str(std::string_view name) {
    for (const auto& n : NAMES) {
        if (equal_ascii_nocase(name, n.name)) return n.format;
    }
    if (equal_ascii_nocase(name, "avifs")) return ImageFormat::Avif;
    return std::unexpected(error::VekError(error::VekErrorKind::UnknownFormat, "Unsupported format: " + std::string(name)));
}

std::optional<std::string_view> format_name(std::uint8_t code) noexcept {
    if (code >= tarnwick::types::IMAGE_FORMAT_COUNT) return std::nullopt;
    return tarnwick::types::display_name(static_cast<ImageFormat>(code));
}

std::expected<std::vector<std::uint8_t>, ImageError> encode_default(const tarnwick::types::DecodedImage& image,
                                                                    ImageFormat format) {
    if (format == ImageFormat::Avif) return std::unexpected(feature_disabled_avif());
    if (auto ok = image.validate(); !ok) {
        ImageError e = std::move(ok).error();
        if ((e.kind == ImageErrorKind::Dimensions || e.kind == ImageErrorKind::Parameter) && !e.format) e.format = format;
        return std::unexpected(std::move(e));
    }
    // Hook: the codec library's encode entry replaces this refusal once it exists.
    return std::unexpected(not_available(format, "encode: encoder not implemented", CodecStage::StillEncode));
}

std::expected<void, ImageError> verify_format(std::span<const std::uint8_t>, ImageFormat format) {
    if (format == ImageFormat::Avif) return std::unexpected(feature_disabled_avif());
    // Hook: the codec library's verify entry replaces this refusal once it exists.
    return std::unexpected(not_available(format, "verify: verification not implemented", CodecStage::Verification));
}

}  // namespace zarvel::format
