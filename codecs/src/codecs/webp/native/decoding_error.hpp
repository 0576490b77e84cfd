#pragma once
// The one error type of the WebP decoder. Its text form is the variant name; the codec
// library's CodecError is made from it once, by webp::decode::decode_error.

#include <cstdint>
#include <expected>
#include <string_view>

#include "tarnwick_result.hpp"

namespace tarnwick::codecs::webp::native::decoder {

enum class DecodingError : std::uint8_t {
    IoError,
    WebpSignatureInvalid,
    ChunkMissing,
    ChunkHeaderInvalid,
    InvalidAlphaPreprocessing,
    InvalidCompressionMethod,
    ImageTooLarge,
    FrameOutsideImage,
    LosslessSignatureInvalid,
    VersionNumberInvalid,
    InvalidColorCacheBits,
    HuffmanError,
    BitStreamError,
    TransformError,
    Vp8MagicInvalid,
    UnsupportedFeature,
    ColorSpaceInvalid,
    InconsistentImageSizes,
    InvalidChunkSize,
    NoMoreFrames,
};

[[nodiscard]] std::string_view name(DecodingError e) noexcept;

template <class T>
using DecodeResult = std::expected<T, DecodingError>;

}  // namespace tarnwick::codecs::webp::native::decoder
