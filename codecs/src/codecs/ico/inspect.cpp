// ICO and CUR header inspection: the entry the decoder would choose, inspected as PNG, as a cursor
// bitmap (BMP rules) or as an icon bitmap (always Rgba8).

#include "codecs/ico/inspect.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "codecs/bmp/inspect.hpp"
#include "codecs/ico/dib.hpp"
#include "codecs/png/inspect.hpp"

namespace tarnwick::codecs::ico::inspect {

using error::CodecError;
using namespace detail;

namespace {

// Reports an icon's or cursor's size, mode and depth without producing pixels. inspect reads the
// directory with no cancellation token, slices the chosen entry and sends it to one of three
// inspectors. Their results meet in one place, where a failure is terminalized and labelled, or
// the fields are copied into a fresh ImageInfo marked as ICO. The bitmap inspectors may ask for
// more bytes counted from the payload's start, which is why their errors pass through that step
// before leaving inspect.
constexpr HeaderTexts INSPECT_TEXTS = {
    "invalid ICO reserved header field",
    "invalid ICO container type",
    "invalid ICO directory count",
};

constexpr std::array<std::uint8_t, 8> PNG_SIGNATURE = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

}  // namespace

// Derives everything from the header and the payload's length; pixel data is read just to check 1-
// and 4-bit indices against a short palette.
Result<types::ImageInfo> inspect_icon_dib(std::span<const std::uint8_t> payload) {
    if (payload.size() < 40) return std::unexpected(CodecError::need_more("truncated ICO DIB header", 40));
    const DibFields dib = TW_TRY(read_dib_fields(payload));
    const std::uint32_t width = dib.width;
    const std::uint32_t height_field = dib.height_field;
    // Halving before the comparison refuses height fields of both 0 and 1, which would leave no
    // colour row.
    if (width == 0 || width > MAX_SIDE || height_field > MAX_HEIGHT_FIELD || height_field / 2 < 1)
        return std::unexpected(
            CodecError::malformed("ICO DIB dimensions are empty or exceed the supported bounds"));
    const std::uint32_t rows = height_field / 2;
    const std::uint16_t bits = dib.bit_count;
    const std::uint64_t w = width;
    std::uint64_t row_bytes = 0;
    // These are unpadded row lengths; the padding to four bytes is applied once for all depths
    // below.
    switch (bits) {
        case 1: row_bytes = (w + 7) / 8; break;
        case 4: row_bytes = (w + 1) / 2; break;
        case 8: row_bytes = w; break;
        case 24: row_bytes = 3 * w; break;
        case 32: row_bytes = 4 * w; break;
        default:
            return std::unexpected(CodecError::unsupported("unsupported ICO BMP pixel depth " + std::to_string(bits)));
    }
    const std::uint32_t used = dib.colors_used;
    // A zero count means the full palette up to 8 bits and no palette above that.
    const std::uint64_t m = used != 0 ? used : (bits <= 8 ? std::uint64_t{1} << bits : 0);
    const std::uint64_t stride = (row_bytes + 3) & ~std::uint64_t{3};
    // The mask is not counted. A 16 by 16 icon at 4 bits with a full palette needs 40 + 64 + 8 *
    // 16 = 232 bytes.
    const std::uint64_t need = 40 + 4 * m + stride * rows;  // < 2^35 + 2^31: no wrap
    if (payload.size() < need) return std::unexpected(CodecError::need_more("truncated ICO bitmap payload", need));
    // Must follow the length check, since the scan reads rows unchecked. 8-bit indices are not
    // tested, in line with the decoder, which paints stray ones black.
    if ((bits == 1 || bits == 4) &&
        !indices_in_palette(payload.subspan(static_cast<std::size_t>(40 + 4 * m)), stride, width, rows, bits, m))
        return std::unexpected(CodecError::malformed(bits == 1 ? "1-bit ICO pixel references a missing palette entry"
                                                               : "4-bit ICO pixel references a missing palette entry"));
    types::ImageInfo info;
    info.width = width;
    info.height = rows;
    // The decoder expands every accepted depth to RGBA, so the mode is fixed, while `bits` keeps
    // the stored depth.
    info.mode = types::ImageMode::Rgba8;
    info.bits = static_cast<std::uint8_t>(bits & 0xFF);
    info.complete = true;
    return info;
}

// Wraps the payload as a BMP file just as decoding does, so the BMP inspector sees the halved
// height. The 40-byte check covers the header parse; the check against h covers a longer header.
Result<types::ImageInfo> inspect_cursor_dib(std::span<const std::uint8_t> payload) {
    if (payload.size() < 40) return std::unexpected(CodecError::need_more("truncated CUR DIB header", 40));
    const std::uint32_t h = TW_TRY(read_dib_fields(payload)).header_size;
    if (h < 40) return std::unexpected(CodecError::unsupported("unsupported CUR DIB header size"));
    if (payload.size() < h) return std::unexpected(CodecError::need_more("truncated CUR DIB header", h));
    const std::uint32_t pixel_offset = TW_TRY(cursor_pixel_offset(payload));
    return bmp::inspect::inspect(TW_TRY(cursor_bmp_file(payload, pixel_offset)));
}

Result<types::ImageInfo> inspect(std::span<const std::uint8_t> input) {
    const Directory d = TW_TRY(read_directory(input, INSPECT_TEXTS, nullptr));
    const EntryPayload p = TW_TRY(entry_payload(input, d.chosen));
    Result<types::ImageInfo> r;
    std::string_view label;
    // The length test guards the comparison, which reads eight bytes from the payload. As in
    // decoding, it precedes the cursor test, so a PNG cursor is inspected as PNG.
    if (p.bytes.size() >= 8 && std::equal(PNG_SIGNATURE.begin(), PNG_SIGNATURE.end(), p.bytes.begin())) {
        r = png::inspect::inspect(p.bytes);
        label = "ico_png";
    } else if (d.cursor) {
        r = inspect_cursor_dib(p.bytes);
        label = "ico_cur_dib";
    } else {
        r = inspect_icon_dib(p.bytes);
        label = "ico_dib";
    }
    // One exit serves the three branches, so `label` must be set in each of them.
    if (!r) return std::unexpected(CodecError::at(error::terminalize(std::move(r).error()), label, p.offset));
    // Starting from an empty record means that whatever else an inspector filled in, such as its
    // own format, is not carried over.
    types::ImageInfo info;
    info.palette = std::move(r->palette);
    info.source = r->source;
    info.width = r->width;
    info.height = r->height;
    info.mode = r->mode;
    info.bits = r->bits;
    info.complete = r->complete;
    // One frame is reported however many entries the directory lists, since a single entry is
    // chosen.
    info.frame_count = 1;
    info.animated = false;
    info.format = types::ImageFormat::Ico;
    // In an icon the same two fields are planes and depth, so the hotspot is set for cursors
    // alone.
    if (d.cursor) info.cursor_hotspot = types::CursorHotspot{p.hotspot_x, p.hotspot_y};
    return info;
}

}  // namespace tarnwick::codecs::ico::inspect
