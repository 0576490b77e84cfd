#include "codecs.hpp"

#include "codecs/png/decode.hpp"

namespace tarnwick::codecs {

Result<DecodeOutcome> decode_codec(std::span<const std::uint8_t> input, types::ImageFormat format,
                                   const error::WorkToken* token) {
    switch (format) {
        case types::ImageFormat::Png: return png::decode::decode(input, token);
        case types::ImageFormat::Jpeg:
        case types::ImageFormat::Gif:
        case types::ImageFormat::Bmp:
        case types::ImageFormat::WebP:
        case types::ImageFormat::Tiff:
        case types::ImageFormat::Ico:
        case types::ImageFormat::Avif:
            break;
    }
    return std::unexpected(error::CodecError::not_implemented(std::string(types::debug_name(format)) +
                                                              " decoding is not available yet"));
}

}  // namespace tarnwick::codecs
