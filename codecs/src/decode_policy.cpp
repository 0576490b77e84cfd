// Caller limits for a decode.

#include "decode_policy.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "byte_cursor.hpp"
#include "codecs/gif/inspect.hpp"
#include "codecs/jpeg/decode/parser.hpp"
#include "codecs/png/decode.hpp"
#include "codecs/tiff/inspect.hpp"

namespace tarnwick::decode_policy {

using codecs::error::CodecError;
using types::ImageFormat;
using types::error::ImageError;
using types::error::ImageErrorKind;
using types::error::ResourceLimit;

namespace {

// Measures how much of an encoded image is something other than picture data, holds that against a
// caller's limit, and charges later frames of a sequence to a running budget.
// measure_metadata_bytes picks the measurer for the format: PNG, GIF, WebP and JPEG are walked and
// their picture payload subtracted from the length covered, BMP and ICO are computed from header
// fields, and TIFF is handed to its own inspector. The measurers report a CodecError, which
// check_metadata_bytes turns into an ImageError for its caller. The sequence budget carries its
// remaining allowance from one call to the next, so each granted frame lowers what later ones may
// use.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Comparing b with the room left above a avoids computing a sum that could wrap. A total too large
// for 64 bits stays at the maximum, so it still exceeds a limit instead of wrapping to a small
// number.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return b > U64_MAX - a ? U64_MAX : a + b; }
// Floors at zero, so an fdAT chunk of 2 bytes, shorter than its sequence number, contributes 0
// image bytes rather than a huge wrapped value.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

ImageError limit_error(ImageFormat format, capabilities::CodecOperation op, ResourceLimit resource,
                       std::uint64_t maximum, std::uint64_t observed) {
    ImageError e;
    e.kind = ImageErrorKind::LimitExceeded;
    e.format = format;
    e.operation = op;
    e.resource = resource;
    e.maximum = maximum;
    e.observed = observed;
    return e;
}

// Only chunk payloads are subtracted from the reader's final offset, so the length, type and
// checksum around an IDAT or fdAT still count as metadata.
Result<std::uint64_t> measure_png(std::span<const std::uint8_t> input) {
    // The length test must come first, because std::equal reads as many input bytes as the
    // signature has.
    if (input.size() < 8 || !std::equal(codecs::png::decode::SIGNATURE.begin(), codecs::png::decode::SIGNATURE.end(),
                                        input.begin()))
        return std::unexpected(CodecError::malformed("PNG signature is missing or invalid"));
    codecs::png::decode::Chunks chunks(input, 8, false);
    std::uint64_t image_bytes = 0;
    for (;;) {
        const auto chunk = TW_TRY(chunks.next());
        if (!chunk) break;
        const std::uint64_t len = chunk->data.size();
        if (chunk->type == codecs::png::decode::chunk_type("IDAT")) image_bytes = sat_add(image_bytes, len);
        // The sequence number of a frame-data chunk is metadata, the rest image data.
        else if (chunk->type == codecs::png::decode::chunk_type("fdAT")) image_bytes = sat_add(image_bytes, sat_sub(len, 4));
    }
    return sat_sub(chunks.offset(), image_bytes);
}

// The result is the position just past the trailer less the bytes inside image data sub-blocks.
// Sub-blocks of 255 and 10 bytes remove 265, while their two length bytes, the closing zero and
// the code size byte stay counted. Input that ends before a trailer gives an error, not a partial
// figure.
Result<std::uint64_t> measure_gif(std::span<const std::uint8_t> input) {
    if (input.size() < 6) return std::unexpected(CodecError::need_more("truncated GIF field", 6));
    if (std::memcmp(input.data(), "GIF89a", 6) != 0 && std::memcmp(input.data(), "GIF87a", 6) != 0)
        return std::unexpected(CodecError::malformed("invalid GIF signature"));
    codecs::gif::inspect::Input in(input, 6);
    TW_TRY(in.u16());
    TW_TRY(in.u16());
    const std::uint8_t packed = TW_TRY(in.u8());
    TW_TRY(in.u8());  // background index
    TW_TRY(in.u8());  // pixel aspect ratio
    // The low three bits give the colour table's size: 7 means 3 << 8 = 768 bytes, or 256 entries
    // of three bytes, and 0 means 6 bytes.
    if (packed & 0x80) TW_TRY_VOID(in.skip(3u << ((packed & 7) + 1)));
    std::uint64_t image_bytes = 0;
    for (;;) {
        // Taken before the marker is read, so a failure is reported at the block's start.
        const std::uint64_t at = in.position();
        auto marker = in.u8();
        if (!marker) return std::unexpected(CodecError::at(std::move(marker).error(), "gif_block", at));
        switch (*marker) {
            case 0x21: {
                const std::uint64_t label_at = in.position();
                // The steps run in a lambda so that an early return from the TW_TRY macros lands
                // here, where the error gains its stage name and offset before leaving the
                // function.
                auto r = [&]() -> Status {
                    TW_TRY(in.u8());
                    return in.skip_sub_blocks();
                }();
                if (!r) return std::unexpected(CodecError::at(std::move(r).error(), "gif_extension", label_at));
                break;
            }
            case 0x2C: {
                const std::uint64_t desc_at = in.position();
                auto d = [&]() -> Status {
                    // Skips the image's left, top, width and height, two bytes each, to reach the
                    // flags byte that tells whether a local colour table follows.
                    TW_TRY_VOID(in.skip(8));
                    const std::uint8_t local = TW_TRY(in.u8());
                    if (local & 0x80) TW_TRY_VOID(in.skip(3u << ((local & 7) + 1)));
                    return {};
                }();
                if (!d) return std::unexpected(CodecError::at(std::move(d).error(), "gif_image", desc_at));
                const std::uint64_t data_at = in.position();
                auto data = [&]() -> Status {
                    TW_TRY(in.u8());  // LZW minimum code size
                    for (;;) {
                        const std::uint8_t len = TW_TRY(in.u8());
                        // A zero length ends this image's data only; the outer loop then goes on
                        // to the next block.
                        if (len == 0) return {};
                        TW_TRY_VOID(in.skip(len));
                        image_bytes += len;  // bounded by the input length
                    }
                }();
                if (!data) return std::unexpected(CodecError::at(std::move(data).error(), "gif_image_data", data_at));
                break;
            }
            case 0x3B: return sat_sub(in.position(), image_bytes);
            default: return std::unexpected(CodecError::malformed("unknown GIF block marker"));
        }
    }
}

// The pixel data offset stored at byte 10 is itself the answer, since everything ahead of the
// pixels is headers or tables. A 14-byte file header and a 40-byte info header with no palette
// give 54.
Result<std::uint64_t> measure_bmp(std::span<const std::uint8_t> input) {
    if (input.size() < 2)
        return std::unexpected(
            CodecError::at(CodecError::need_more("truncated BMP file signature", 2), "bmp_signature", 0));
    if (input[0] != 'B' || input[1] != 'M')
        return std::unexpected(CodecError::at(CodecError::malformed("invalid BMP file signature"), "bmp_signature", 0));
    if (input.size() < 14)
        return std::unexpected(CodecError::at(CodecError::need_more("truncated BMP 32-bit field", 14), "bmp_field", 10));
    auto pixel_offset = ByteCursor(input, 10).u32le("truncated BMP 32-bit field");
    if (!pixel_offset) return std::unexpected(CodecError::at(std::move(pixel_offset).error(), "bmp_field", 10));
    return *pixel_offset;
}

Result<std::uint64_t> measure_webp(std::span<const std::uint8_t> input) {
    const char* sig = "invalid WebP RIFF signature";
    if (input.size() < 4) return std::unexpected(CodecError::need_more(sig, 4));
    if (std::memcmp(input.data(), "RIFF", 4) != 0) return std::unexpected(CodecError::malformed(sig));
    if (input.size() < 12) return std::unexpected(CodecError::need_more(sig, 12));
    if (std::memcmp(input.data() + 8, "WEBP", 4) != 0) return std::unexpected(CodecError::malformed(sig));
    const std::uint64_t riff_size = ByteCursor::load_u32le(input.subspan(4).first<4>());
    // The RIFF size leaves out the tag and the size field, eight bytes together, so a stored 100
    // ends at byte 108. Input beyond that end is neither walked nor counted.
    const std::uint64_t end = riff_size + 8;  // below 2^33
    if (end > input.size()) return std::unexpected(CodecError::need_more("WebP RIFF size exceeds the input length", end));
    std::uint64_t image_bytes = 0;
    // A size of 4 covers just the WEBP tag, which leaves no chunks to walk.
    if (riff_size >= 5) {
        std::uint64_t pos = 12;
        while (pos < end) {
            auto step = [&]() -> Result<std::uint64_t> {
                // Fewer than eight bytes remain here: with a RIFF size of 100 and an end of 108,
                // position 101 leaves seven.
                if (pos > riff_size) return std::unexpected(CodecError::need_more("truncated WebP chunk header", pos + 8));
                // pos <= riff_size = end - 8, so the eight header bytes lie inside the input.
                const auto id = input.subspan(static_cast<std::size_t>(pos), 4);
                const std::uint64_t size = ByteCursor::load_u32le(input.subspan(static_cast<std::size_t>(pos) + 4).first<4>());
                const std::uint64_t chunk_end = pos + 8 + size;  // below 2^34
                // Malformed rather than need_more, because the input already holds the whole RIFF
                // range and further bytes could not help.
                if (chunk_end > end) return std::unexpected(CodecError::malformed("WebP chunk exceeds the RIFF size"));
                if (std::memcmp(id.data(), "VP8 ", 4) == 0 || std::memcmp(id.data(), "ALPH", 4) == 0 ||
                    std::memcmp(id.data(), "VP8L", 4) == 0)
                    image_bytes += size;  // chunks do not overlap: bounded by end
                // Chunks start on even offsets. One at 12 with 5 bytes of data ends at 25, so the
                // next starts at 26; if 25 is also the RIFF end, the absent padding byte is
                // accepted and the walk stops.
                return chunk_end + ((chunk_end & 1) != 0 && chunk_end < end ? 1 : 0);
            }();
            if (!step) return std::unexpected(CodecError::at(std::move(step).error(), "webp_chunk", pos));
            pos = *step;
        }
    }
    return sat_sub(end, image_bytes);
}

// Everything outside the scans' entropy-coded data, markers and lengths included.
Result<std::uint64_t> measure_jpeg(std::span<const std::uint8_t> input) {
    const auto info = TW_TRY(codecs::jpeg::decode::parser::parse_jpeg(input));
    std::uint64_t image_bytes = 0;
    for (const auto& scan : info.scans) image_bytes = sat_add(image_bytes, sat_sub(scan.data_end, scan.data_start));
    // The 2 is the length of a JPEG marker after the last entropy-coded byte. Scans at 600..1000
    // and 1040..2000 with entropy_end 2000 give 2002 - 1360 = 642.
    return sat_sub(sat_add(info.entropy_end, 2), image_bytes);
}

// Counts the 6-byte header and 16 bytes per directory entry, so three entries give 54. Headers
// inside the embedded images are not included.
Result<std::uint64_t> measure_ico(std::span<const std::uint8_t> input) {
    if (input.size() < 6)
        return std::unexpected(CodecError::at(CodecError::need_more("truncated ICO header", 6), "ico_header", 0));
    auto count = ByteCursor(input, 4).u16le("truncated ICO header");
    if (!count) return std::unexpected(CodecError::at(std::move(count).error(), "ico_header", 0));
    return 6 + 16 * std::uint64_t{*count};
}

}  // namespace

Status check_image_pixels(std::uint32_t width, std::uint32_t height, std::string_view what) {
    // Widening one operand makes the product 64-bit; in 32 bits 65536 x 65536 would wrap to 0 and
    // pass. A product equal to the limit is accepted.
    if (std::uint64_t{width} * height > MAX_IMAGE_PIXELS)
        return std::unexpected(
            CodecError::dimensions(std::string(what) + " dimensions exceed Zarvel's decompression-bomb limit"));
    return {};
}

Result<std::uint64_t> measure_metadata_bytes(std::span<const std::uint8_t> input, ImageFormat format) {
    switch (format) {
        case ImageFormat::Png: return measure_png(input);
        case ImageFormat::Gif: return measure_gif(input);
        case ImageFormat::Bmp: return measure_bmp(input);
        case ImageFormat::WebP: return measure_webp(input);
        case ImageFormat::Ico: return measure_ico(input);
        case ImageFormat::Tiff: return codecs::tiff::inspect::metadata_bytes(input);
        case ImageFormat::Jpeg: return measure_jpeg(input);
        case ImageFormat::Avif: return std::unexpected(CodecError::from_image_error(ImageError::avif_disabled()));
    }
    // Reached only when format holds a value that matches no case above.
    return std::unexpected(CodecError::internal("unknown image format"));
}

std::expected<void, ImageError> DecodePolicy::check_metadata_bytes(std::optional<std::uint64_t> limit,
                                                                   std::span<const std::uint8_t> input,
                                                                   ImageFormat format,
                                                                   capabilities::CodecOperation operation) {
    // Without a limit the input is not parsed at all, so malformed data goes unreported here.
    if (!limit) return {};
    if (format == ImageFormat::Avif) return std::unexpected(ImageError::avif_disabled());
    const auto m = measure_metadata_bytes(input, format);
    if (!m)
        return std::unexpected(m.error().context("metadata measure").into_image_error_with_mode(format, CodecStage::Inspection));
    // A measure equal to the limit passes.
    if (*m > *limit) return std::unexpected(limit_error(format, operation, ResourceLimit::MetadataBytes, *limit, *m));
    return {};
}

// Charges one unit per pixel. The per-frame limit is tested first and a refusal on either limit
// leaves the remaining allowance unchanged; an absent limit is not enforced.
std::expected<void, ImageError> SequenceDecodeBudget::reserve_later_frame(std::uint32_t width, std::uint32_t height) {
    const std::uint64_t c = std::uint64_t{width} * height;  // both sides below 2^32
    if (max_frame_bytes && *max_frame_bytes < c)
        return std::unexpected(limit_error(format, capabilities::CodecOperation::SequenceDecode,
                                           ResourceLimit::FrameDecodedBytes, *max_frame_bytes, c));
    if (!remaining) return {};
    if (*remaining >= c) {
        *remaining -= c;
        return {};
    }
    const std::uint64_t t = total.value_or(0);
    // Rebuilds what earlier frames used so the error can report the total this frame would have
    // reached: with a total of 1000, 300 remaining and a frame of 400, used is 700 and the
    // observed value 1100. A remainder above the total counts as nothing used.
    const std::uint64_t used = *remaining > t ? 0 : t - *remaining;
    return std::unexpected(limit_error(format, capabilities::CodecOperation::SequenceDecode,
                                       ResourceLimit::SequenceDecodedBytes, t, sat_add(used, c)));
}

}  // namespace tarnwick::decode_policy
