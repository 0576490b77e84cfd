// ICO and CUR decoder: the entry with the largest declared area, decoded as PNG, as a cursor bitmap
// through the BMP decoder, or as an icon bitmap with its transparency mask.

#include "codecs/ico/decode.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "codecs/bmp/bmp.hpp"
#include "codecs/bmp/decode.hpp"
#include "byte_cursor.hpp"
#include "codecs/ico/dib.hpp"
#include "codecs/png/decode.hpp"

namespace tarnwick::codecs::ico::decode {

using error::CodecError;
using namespace detail;

namespace {

// Turns an ICO or CUR byte span into a single decoded image. Control runs from decode, which reads
// the directory for an entry index, to decode_entry, which slices that entry's payload and picks
// one of three readers. The PNG signature is tested before the cursor flag, so a cursor holding a
// PNG takes the PNG path. A reader's failure is terminalized and labelled with its path and the
// payload's offset in the input. The hotspot lives in the directory, not in the payload, so decode
// adds it after the pixels are done.
constexpr HeaderTexts DECODE_TEXTS = {
    "ICO reserved header field is nonzero",
    "ICO container type is neither icon nor cursor",
    "ICO directory count is empty or exceeds Zarvel's limit",
};

// Geometry of the stored colour data: palette entries between the 40-byte header and the rows (0
// when pixels hold their colour directly), bytes per row with padding to a multiple of four, and
// the error text for a payload too short for both.
struct Layout {
    std::uint64_t entries;
    std::uint64_t stride;
    const char* too_short;
};

// Builds a BMP file in memory and hands it to the BMP decoder. The check for 4 bytes covers
// reading the size field; the later checks h >= 40 and size >= h together guarantee the 40 bytes
// that the two helpers parse.
Result<types::DecodedImage> decode_cursor_bitmap(std::span<const std::uint8_t> payload) {
    if (payload.size() < 4) return std::unexpected(CodecError::malformed("truncated CUR DIB header size"));
    const std::uint32_t h = TW_TRY(ByteCursor(payload).u32le("truncated CUR DIB header size"));
    if (h < 40) return std::unexpected(CodecError::unsupported("unsupported CUR DIB header size"));
    if (payload.size() < h) return std::unexpected(CodecError::malformed("truncated CUR DIB header"));
    const std::uint32_t pixel_offset = TW_TRY(cursor_pixel_offset(payload));
    const auto file = TW_TRY(cursor_bmp_file(payload, pixel_offset));
    auto out = TW_TRY(bmp::decode::decode(file, nullptr));
    // A member is not moved implicitly on return, so without the move the image would be copied.
    return std::move(out.image);
}

}  // namespace

// Terminalizes first and labels second; the three wrappers differ just in the label, which tells
// the payload paths apart and matches the labels inspection uses.
CodecError dib_error(CodecError e, std::uint64_t payload_offset) {
    return CodecError::at(error::terminalize(std::move(e)), "ico_dib", payload_offset);
}
CodecError cursor_error(CodecError e, std::uint64_t payload_offset) {
    return CodecError::at(error::terminalize(std::move(e)), "ico_cur_dib", payload_offset);
}
CodecError png_error(CodecError e, std::uint64_t payload_offset) {
    return CodecError::at(error::terminalize(std::move(e)), "ico_png", payload_offset);
}

// Validates the geometry, then the payload length, then the palette indices, and allocates the
// image after that. The pixel loop does no bounds checks of its own, so it depends on those steps
// staying ahead of it.
Result<types::DecodedImage> decode_icon_bitmap(std::span<const std::uint8_t> payload, const error::WorkToken* token) {
    if (payload.size() < 40) return std::unexpected(CodecError::malformed("truncated ICO DIB header"));
    const DibFields dib = TW_TRY(read_dib_fields(payload));
    const std::uint32_t width = dib.width;
    const std::uint32_t height_field = dib.height_field;
    // The height field is unsigned here, so a negative, top-down height reads as a huge value and
    // is refused. 32769 / 2 is 16384, which holds rows to MAX_SIDE as well; a field of 2 or 3
    // gives one row.
    if (height_field > MAX_HEIGHT_FIELD || height_field < 2 || width == 0 || width > MAX_SIDE)
        return std::unexpected(
            CodecError::malformed("ICO DIB dimensions are empty or exceed the supported bounds"));
    const std::uint32_t rows = height_field / 2;
    // Sides <= 2^14: the product fits easily.
    if (std::uint64_t{width} * rows > decode_policy::MAX_IMAGE_PIXELS)
        return std::unexpected(CodecError::dimensions("ICO DIB dimensions exceed Zarvel's decompression-bomb limit"));
    const std::uint16_t bits = dib.bit_count;
    const std::uint32_t used = dib.colors_used;
    const std::uint64_t w = width;
    Layout layout{};
    switch (bits) {
        // A colour count of zero means the full palette for the depth. Width 33 at 1 bit needs 5
        // bytes, and (5 + 3) & ~3 pads them to 8.
        case 1: layout = {used ? used : 2u, ((w + 7) / 8 + 3) & ~std::uint64_t{3}, "truncated 1-bit ICO bitmap"}; break;
        case 4: layout = {used ? used : 16u, ((w + 1) / 2 + 3) & ~std::uint64_t{3}, "truncated 4-bit ICO bitmap"}; break;
        case 8: layout = {used ? used : 256u, (w + 3) & ~std::uint64_t{3}, "truncated 8-bit ICO bitmap"}; break;
        // No palette is counted at this depth, so rows start right after the header. Width 5 gives
        // 15 bytes, padded to 16.
        case 24: layout = {0, (3 * w + 3) & ~std::uint64_t{3}, "truncated 24-bit ICO bitmap"}; break;
        // Four bytes per pixel is already a multiple of four, so no rounding is needed.
        case 32: layout = {0, 4 * w, "truncated 32-bit ICO bitmap"}; break;
        default:
            return std::unexpected(CodecError::unsupported("unsupported ICO BMP pixel depth " + std::to_string(bits)));
    }
    // entries < 2^32 and stride * rows < 2^31: the sum fits in 64 bits.
    const std::uint64_t color_start = 40 + 4 * layout.entries;
    if (payload.size() < color_start + layout.stride * rows) return std::unexpected(CodecError::malformed(layout.too_short));

    // Only the first 256 entries can be addressed by an index of at most eight bits.
    std::array<std::uint8_t, 256 * 3> palette{};
    // Caps the copy at the array's size while color_start still steps over the whole declared
    // table: with 300 entries, 256 are copied and the rows start at 40 + 1200 = 1240.
    const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(layout.entries, 256));
    for (std::size_t i = 0; i < kept; ++i) {
        // Table entries are stored blue, green, red and a fourth byte that is dropped; the copy
        // reorders them to red, green, blue.
        palette[3 * i] = payload[40 + 4 * i + 2];
        palette[3 * i + 1] = payload[40 + 4 * i + 1];
        palette[3 * i + 2] = payload[40 + 4 * i];
    }
    const auto color = payload.subspan(static_cast<std::size_t>(color_start));
    // Runs after the length check because indices_in_palette reads rows unchecked. The 8-bit depth
    // is left out: the pixel loop tolerates its stray indices.
    if ((bits == 1 || bits == 4) && !indices_in_palette(color, layout.stride, width, rows, bits, layout.entries))
        return std::unexpected(CodecError::malformed(bits == 1 ? "1-bit ICO pixel references a missing palette entry"
                                                               : "4-bit ICO pixel references a missing palette entry"));

    // The mask is the payload's tail; the size check above leaves room for it (its stride never
    // exceeds the colour stride).
    const std::uint64_t mask_stride = (w + 31) / 32 * 4;
    const std::uint64_t mask_len = mask_stride * rows;
    // Counting back from the end finds the mask even when extra bytes sit between it and the
    // colour rows. Width 33 with 2 rows has a mask stride of 8, so the last 16 bytes are taken.
    // The min keeps the subtraction from wrapping below zero.
    const auto mask = payload.subspan(payload.size() - static_cast<std::size_t>(std::min<std::uint64_t>(mask_len, payload.size())));
    // A 32-bit pixel brings its own alpha, so the mask is ignored at that depth.
    const bool use_mask = bits != 32 && mask.size() == mask_len;

    types::DecodedImage img;
    img.width = width;
    img.height = rows;
    img.mode = types::ImageMode::Rgba8;
    img.color_type = types::ColorType::Rgba8;
    // The zero fill matters: a pixel whose 8-bit index has no palette entry keeps these zeros as
    // its colour.
    img.pixels.assign(static_cast<std::size_t>(w * rows * 4), 0);
    for (std::uint32_t y = 0; y < rows; ++y) {
        TW_TRY_VOID(error::check_cancelled(token));
        // Rows are stored bottom-up: with 3 rows, output row 0 comes from stored row 2. The mask
        // uses the same order.
        const std::uint32_t stored = rows - 1 - y;
        const auto src = color.subspan(static_cast<std::size_t>(layout.stride * stored));
        const auto mrow = use_mask ? mask.subspan(static_cast<std::size_t>(mask_stride * stored)) : mask;
        std::uint8_t* dst = img.pixels.data() + std::size_t{y} * width * 4;
        for (std::uint32_t x = 0; x < width; ++x, dst += 4) {
            unsigned index = 0;
            switch (bits) {
                // The leftmost pixel sits in the highest bit: x = 10 reads byte 1 shifted right by
                // 5.
                case 1: index = (src[x / 8] >> (7 - x % 8)) & 1; break;
                // An even x takes the high nibble, an odd x the low one: x = 5 is the low half of
                // byte 2.
                case 4: index = x % 2 == 0 ? src[x / 2] >> 4 : src[x / 2] & 15; break;
                case 8: index = src[x]; break;
                case 24:
                    dst[0] = src[3 * x + 2];
                    dst[1] = src[3 * x + 1];
                    dst[2] = src[3 * x];
                    break;
                default:  // 32
                    dst[0] = src[4 * x + 2];
                    dst[1] = src[4 * x + 1];
                    dst[2] = src[4 * x];
                    dst[3] = src[4 * x + 3];
                    // Skips the mask step below, which would overwrite the stored alpha; the loop
                    // header still advances dst.
                    continue;
            }
            if (bits <= 8 && index < layout.entries) {  // an 8-bit index past the palette stays black
                dst[0] = palette[3 * index];
                dst[1] = palette[3 * index + 1];
                dst[2] = palette[3 * index + 2];
            }
            // A set mask bit clears alpha and leaves the colour bytes as they are.
            const bool transparent = use_mask && ((mrow[x / 8] >> (7 - x % 8)) & 1);
            dst[3] = transparent ? 0 : 255;
        }
    }
    return img;
}

// The index is checked against the input's length, not against the directory's count, so callers
// pass one below that count.
Result<types::DecodedImage> decode_entry(std::span<const std::uint8_t> input, std::uint16_t entry_index, bool cursor,
                                         const error::WorkToken* token) {
    TW_TRY_VOID(error::check_cancelled(token));
    const EntryPayload p = TW_TRY(entry_payload(input, entry_index));
    if (is_png(p.bytes)) {
        auto r = png::decode::decode(p.bytes, token);
        if (!r) return std::unexpected(png_error(std::move(r).error(), p.offset));
        return std::move(r->image);
    }
    if (cursor) {
        auto r = decode_cursor_bitmap(p.bytes);
        if (!r) return std::unexpected(cursor_error(std::move(r).error(), p.offset));
        return std::move(*r);
    }
    auto r = decode_icon_bitmap(p.bytes, token);
    if (!r) return std::unexpected(dib_error(std::move(r).error(), p.offset));
    return std::move(*r);
}

Result<DecodeOutcome> decode(std::span<const std::uint8_t> input, const error::WorkToken* token) {
    TW_TRY_VOID(error::check_cancelled(token));
    const Directory d = TW_TRY(read_directory(input, DECODE_TEXTS, token));
    types::DecodedImage img = TW_TRY(decode_entry(input, d.chosen, d.cursor, token));
    if (d.cursor) {
        // The entry is read again because decode_entry returns the image alone. For an icon these
        // two fields hold planes and depth, hence the cursor condition.
        const EntryPayload p = TW_TRY(entry_payload(input, d.chosen));
        img.cursor_hotspot = types::CursorHotspot{p.hotspot_x, p.hotspot_y};
    }
    return DecodeOutcome{std::nullopt, std::move(img), {}};
}

}  // namespace tarnwick::codecs::ico::decode
