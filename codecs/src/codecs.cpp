#include "codecs.hpp"

#include "codecs/gif/inspect.hpp"
#include "codecs/jpeg/inspect.hpp"
#include "codecs/png/decode.hpp"
#include "codecs/png/inspect.hpp"

namespace tarnwick::codecs {

using types::ImageFormat;

namespace {

error::CodecError not_available(ImageFormat format, const char* what) {
    return error::CodecError::not_implemented(std::string(types::debug_name(format)) + " " + what +
                                              " is not available yet");
}

}  // namespace

Result<DecodeOutcome> decode_codec(std::span<const std::uint8_t> input, ImageFormat format,
                                   const error::WorkToken* token) {
    switch (format) {
        case ImageFormat::Png: return png::decode::decode(input, token);
        case ImageFormat::Jpeg:
        case ImageFormat::Gif:
        case ImageFormat::Bmp:
        case ImageFormat::WebP:
        case ImageFormat::Tiff:
        case ImageFormat::Ico:
        case ImageFormat::Avif:
            break;
    }
    return std::unexpected(not_available(format, "decoding"));
}

std::expected<types::ImageInfo, types::error::ImageError> inspect_format(std::span<const std::uint8_t> input,
                                                                         ImageFormat format) {
    Result<types::ImageInfo> r = std::unexpected(not_available(format, "inspection"));
    switch (format) {
        case ImageFormat::Jpeg: r = jpeg::inspect::inspect(input); break;
        case ImageFormat::Png: r = png::inspect::inspect(input); break;
        case ImageFormat::Gif: r = gif::inspect::inspect(input); break;
        case ImageFormat::Avif: {
            types::error::ImageError e;
            e.kind = types::error::ImageErrorKind::FeatureDisabled;
            e.format = ImageFormat::Avif;
            e.feature = "avif";
            return std::unexpected(e);
        }
        case ImageFormat::Bmp:
        case ImageFormat::WebP:
        case ImageFormat::Tiff:
        case ImageFormat::Ico:
            break;
    }
    if (!r) return std::unexpected(r.error().context("inspect").into_image_error_with_mode(format, CodecStage::Inspection));
    return std::move(*r);
}

}  // namespace tarnwick::codecs
