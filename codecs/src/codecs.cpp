// Format-level entries of the codec library: the per-format switches for decoding, inspection,
// verification and encoding.

#include "codecs.hpp"

#include <limits>
#include <string>

#include "codecs/bmp/decode.hpp"
#include "codecs/bmp/encode.hpp"
#include "codecs/bmp/inspect.hpp"
#include "codecs/gif/decode.hpp"
#include "codecs/gif/encode.hpp"
#include "codecs/gif/inspect.hpp"
#include "codecs/ico/decode.hpp"
#include "codecs/ico/encode.hpp"
#include "codecs/ico/inspect.hpp"
#include "codecs/jpeg/decode/decode.hpp"
#include "codecs/jpeg/decode/progressive.hpp"
#include "codecs/jpeg/decode/parser.hpp"
#include "codecs/jpeg/encode/mod.hpp"
#include "codecs/jpeg/inspect.hpp"
#include "codecs/png/decode.hpp"
#include "codecs/png/encode.hpp"
#include "codecs/png/inspect.hpp"
#include "codecs/tiff/decode.hpp"
#include "codecs/tiff/encode.hpp"
#include "codecs/tiff/inspect.hpp"
#include "codecs/webp/decode.hpp"
#include "codecs/webp/encode/mod.hpp"
#include "codecs/webp/inspect.hpp"
#include "decode_policy.hpp"

namespace tarnwick::codecs {

using error::CodecError;
using types::ImageFormat;
using types::error::ImageError;
using types::error::ImageErrorKind;

namespace {

CodecError not_available(ImageFormat format, const char* what) {
    return CodecError::not_implemented(std::string(types::debug_name(format)) + " " + what + " is not available yet");
}

// Decoders that reach the pixels without inspecting first still refuse an image over the
// pixel limit before they allocate. A header inspection cannot read is left to the decoder.
Status check_pixels_before_decode(std::span<const std::uint8_t> input, ImageFormat format, const char* what) {
    // The inspection error is dropped on purpose: returning success here lets the decoder report
    // its own, more exact failure.
    const auto info = inspect_codec(input, format);
    if (!info) return {};
    return decode_policy::check_image_pixels(info->width, info->height, what);
}

// Parses the headers first, then hands the parsed info and the whole input to the progressive or
// the other reconstruction. The token is checked on both sides of the parse because parse_jpeg
// does not receive it.
Result<DecodeOutcome> decode_jpeg(std::span<const std::uint8_t> input, const error::WorkToken* token) {
    TW_TRY_VOID(error::check_cancelled(token));
    jpeg::decode::parser::JpegInfo info = TW_TRY(jpeg::decode::parser::parse_jpeg(input));
    TW_TRY_VOID(error::check_cancelled(token));
    types::DecodedImage image =
        info.progressive ? TW_TRY(jpeg::decode::progressive::progressive_reconstruct(info, input, token))
                         : TW_TRY(jpeg::decode::implementation::reconstruct_image(info, input, token));
    // Moved only after reconstruction, which still takes info as an argument.
    image.metadata = std::move(info.metadata);
    const std::uint64_t end = info.entropy_end;
    // Counts two bytes past the end of the entropy data, so an end of 1000 gives 1002. Within two
    // of the 64-bit maximum the sum would wrap to a tiny number, so end is kept as it is.
    const std::uint64_t consumed = end > std::numeric_limits<std::uint64_t>::max() - 2 ? end : end + 2;
    return DecodeOutcome{consumed, std::move(image), {}};
}

}  // namespace

// Passes the input to the decoder of the format the caller names; the bytes are not sniffed here.
// A null token is accepted, as the fuzz targets and the decoders' own calls use it.
Result<DecodeOutcome> decode_codec(std::span<const std::uint8_t> input, ImageFormat format,
                                   const error::WorkToken* token) {
    TW_TRY_VOID(error::check_cancelled(token));
    switch (format) {
        case ImageFormat::Png: return png::decode::decode(input, token);
        case ImageFormat::Gif: return gif::decode::decode(input, token);
        case ImageFormat::Jpeg: return decode_jpeg(input, token);
        case ImageFormat::Bmp: return bmp::decode::decode(input, token);
        case ImageFormat::Ico: return ico::decode::decode(input, token);  // runs the ICO branch's extra checkpoint
        case ImageFormat::WebP:
            TW_TRY_VOID(error::check_cancelled(token));
            // Must come before the decode call, so that an oversized picture is refused from its
            // header dimensions.
            TW_TRY_VOID(check_pixels_before_decode(input, format, "WebP"));
            return webp::decode::decode(input, token);
        case ImageFormat::Tiff: return tiff::decode::decode(input, token);  // runs the TIFF branch's extra checkpoint
        case ImageFormat::Avif: break;
    }
    // Reached for AVIF, whose case only leaves the switch.
    return std::unexpected(not_available(format, "decoding"));
}

// Returns the codec's own error type, which lets check_pixels_before_decode use it directly;
// inspect_format wraps it for outside callers.
Result<types::ImageInfo> inspect_codec(std::span<const std::uint8_t> input, ImageFormat format) {
    switch (format) {
        case ImageFormat::Jpeg: return jpeg::inspect::inspect(input);
        case ImageFormat::Png: return png::inspect::inspect(input);
        case ImageFormat::Gif: return gif::inspect::inspect(input);
        case ImageFormat::Bmp: return bmp::inspect::inspect(input);
        case ImageFormat::WebP: return webp::inspect::inspect(input);
        case ImageFormat::Tiff: return tiff::inspect::inspect(input);
        case ImageFormat::Ico: return ico::inspect::inspect(input);
        case ImageFormat::Avif: break;
    }
    return std::unexpected(not_available(format, "inspection"));
}

// Answers AVIF before the switch, so callers get the disabled error and not the "not available
// yet" one from inspect_codec.
std::expected<types::ImageInfo, ImageError> inspect_format(std::span<const std::uint8_t> input, ImageFormat format) {
    if (format == ImageFormat::Avif) return std::unexpected(ImageError::avif_disabled());
    auto r = inspect_codec(input, format);
    // The context is added while the error is still a CodecError; the conversion then attaches the
    // format and the stage.
    if (!r) return std::unexpected(r.error().context("inspect").into_image_error_with_mode(format, CodecStage::Inspection));
    return std::move(*r);
}

namespace {

// Walks the chunks up to IEND without decoding pixels. The start offset 33 is 8 signature bytes
// plus the IHDR chunk: 4 for length, 4 for type, 13 of data and 4 for the CRC.
Status verify_png(std::span<const std::uint8_t> input) {
    // Strict: every CRC must match. Starts after the signature and a 13-byte IHDR.
    png::decode::Chunks chunks(input, 33, true);
    for (;;) {
        const auto chunk = TW_TRY(chunks.next());
        // An empty result means the chunks ran out before IEND; a damaged chunk has already
        // returned through TW_TRY.
        if (!chunk) return std::unexpected(CodecError::malformed("PNG is missing its IEND chunk"));
        // The image-data test waits for IEND because only then can no more data chunks follow.
        // Anything after IEND is not looked at.
        if (chunk->type == png::decode::chunk_type("IEND")) {
            if (chunks.seen_image_data()) return {};
            return std::unexpected(CodecError::malformed("PNG contains no image-data chunk"));
        }
    }
}

}  // namespace

std::expected<void, ImageError> verify_format(std::span<const std::uint8_t> input, ImageFormat format) {
    // Starts as success, so a branch only has to assign it when something fails.
    Status r;
    switch (format) {
        case ImageFormat::Jpeg: {
            // The header value itself is not needed; only its error is carried over into the
            // Status.
            auto h = jpeg::inspect::verify_header(input);
            if (!h) r = std::unexpected(std::move(h).error());
            break;
        }
        case ImageFormat::Png: r = verify_png(input); break;
        case ImageFormat::WebP: r = webp::decode::verify(input); break;
        case ImageFormat::Avif: return std::unexpected(ImageError::avif_disabled());
        // These formats have no separate check here, so success says nothing about their bytes.
        case ImageFormat::Gif:
        case ImageFormat::Bmp:
        case ImageFormat::Tiff:
        case ImageFormat::Ico:
            return {};
    }
    if (!r) return std::unexpected(r.error().context("verify").into_image_error_with_mode(format, CodecStage::Verification));
    return {};
}

// Checks run in a fixed order: cancellation, AVIF, the image, then the options. An earlier failure
// hides later ones, so a cancelled request reports that even when its image is also invalid.
std::expected<std::vector<std::uint8_t>, ImageError> encode_format_with_token(const types::DecodedImage& image,
                                                                             ImageFormat format,
                                                                             const capabilities::EncodeOptions& options,
                                                                             const error::WorkToken* token) {
    const auto convert = [format](const CodecError& e) {
        return e.into_image_error_with_mode(format, CodecStage::StillEncode);
    };
    if (auto c = error::check_cancelled(token); !c) return std::unexpected(convert(c.error()));
    if (format == ImageFormat::Avif) return std::unexpected(ImageError::avif_disabled());
    if (auto v = image.validate(); !v) {
        ImageError e = std::move(v).error();
        // Validation does not know the target format, so it is filled in for these two kinds, but
        // a format already set is kept.
        if ((e.kind == ImageErrorKind::Dimensions || e.kind == ImageErrorKind::Parameter) && !e.format) e.format = format;
        return std::unexpected(std::move(e));
    }
    const ImageFormat options_format = capabilities::options_format(options);
    // The std::get calls below rely on this test; with a mismatched record they would throw
    // bad_variant_access instead of returning an error.
    if (options_format != format) {
        ImageError e;
        e.kind = ImageErrorKind::Parameter;
        e.format = format;
        e.stage = CodecStage::StillEncode;
        e.message = std::string(types::display_name(options_format)) + " options cannot be used to encode " +
                    std::string(types::display_name(format));
        return std::unexpected(std::move(e));
    }
    // Holds an error from the start, so a format that assigns nothing in the switch still returns
    // a failure.
    Result<std::vector<std::uint8_t>> out = std::unexpected(not_available(format, "encoding"));
    switch (format) {
        case ImageFormat::Png:
            out = png::encode::encode_with_token(image, std::get<capabilities::PngEncodeOptions>(options), token);
            break;
        case ImageFormat::Jpeg:
            out = jpeg::encode::encode_with_token(image, std::get<capabilities::JpegEncodeOptions>(options), token);
            break;
        case ImageFormat::Gif:
            // The GIF entry takes the token by reference, so a null pointer must go to the
            // overload without one and not be dereferenced.
            out = token ? gif::encode::encode_with_token(image, std::get<capabilities::GifEncodeOptions>(options), *token)
                        : gif::encode::encode(image, std::get<capabilities::GifEncodeOptions>(options));
            break;
        case ImageFormat::Bmp:
            // The BMP record has no fields, so the options are not passed on.
            out = bmp::encode::encode_with_token(image, token);
            break;
        case ImageFormat::Tiff:
            out = tiff::encode::encode_with_token(image, std::get<capabilities::TiffEncodeOptions>(options).predictor,
                                                  std::get<capabilities::TiffEncodeOptions>(options).compression,
                                                  token);
            break;
        case ImageFormat::WebP:
            out = webp::encode::encode_with_token(image, std::get<capabilities::WebPEncodeOptions>(options), token);
            break;
        case ImageFormat::Ico:
            out = ico::encode::encode_with_token(image, std::get<capabilities::IcoEncodeOptions>(options), token);
            break;
        case ImageFormat::Avif: break;
    }
    if (!out) return std::unexpected(convert(out.error().context("encode")));
    // A cancellation that arrives during the encode still wins: the finished bytes are dropped and
    // the error is returned.
    if (auto c = error::check_cancelled(token); !c) return std::unexpected(convert(c.error()));
    return std::move(*out);
}

}  // namespace tarnwick::codecs
