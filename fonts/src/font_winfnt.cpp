// Windows FNT resources (versions 2 and 3) as faces: the header becomes the face's metrics;
// the glyph bitmaps stay in the kept bytes.

#include <algorithm>
#include <string>

#include "font.hpp"
#include "utf8.hpp"

namespace glyphmill::font {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Offset 117 holds the last version 2 field; the version 3 layout ends with 16 bytes at offset
// 132, hence 148.
constexpr std::size_t V2_HEADER = 118;
constexpr std::size_t V3_HEADER = 148;

// Neither reader checks bounds, so callers must compare the size with the header length first.
std::uint16_t le16(Bytes b, std::size_t off) noexcept { return static_cast<std::uint16_t>(b[off] | (b[off + 1] << 8)); }
std::uint32_t le32(Bytes b, std::size_t off) noexcept {
    return std::uint32_t{b[off]} | (std::uint32_t{b[off + 1]} << 8) | (std::uint32_t{b[off + 2]} << 16) |
           (std::uint32_t{b[off + 3]} << 24);
}

// The header of at least 118 bytes; the version-3 fields only when the version and the
// bytes have them, the reserved tail whenever the bytes reach it.
WinFntHeader read_header(Bytes b) {
    WinFntHeader h;
    h.version = le16(b, 0);
    h.size = le32(b, 2);
    std::copy_n(b.begin() + 6, 60, h.copyright.begin());
    h.type = le16(b, 66);
    h.points = le16(b, 68);
    h.vert_res = le16(b, 70);
    h.horiz_res = le16(b, 72);
    h.ascent = le16(b, 74);
    h.internal_leading = le16(b, 76);
    h.external_leading = le16(b, 78);
    h.italic = b[80];
    h.underline = b[81];
    h.strike_out = b[82];
    // The header is packed: this 16-bit field starts at an odd offset, so fields are read by byte
    // offset and not through a struct overlay.
    h.weight = le16(b, 83);
    h.char_set = b[85];
    h.pix_width = le16(b, 86);
    h.pix_height = le16(b, 88);
    h.pitch_and_family = b[90];
    h.avg_width = le16(b, 91);
    h.max_width = le16(b, 93);
    h.first_char = b[95];
    h.last_char = b[96];
    h.default_char = b[97];
    h.break_char = b[98];
    h.width_bytes = le16(b, 99);
    h.device = le32(b, 101);
    h.face = le32(b, 105);
    h.bits_pointer = le32(b, 109);
    h.bits_offset = le32(b, 113);
    h.reserved = b[117];
    if (b.size() >= V3_HEADER) {
        if (h.version == 0x0300) {
            h.flags = le32(b, 118);
            h.a_space = le16(b, 122);
            h.b_space = le16(b, 124);
            h.c_space = le16(b, 126);
            h.color_pointer = le32(b, 128);
        }
        std::copy_n(b.begin() + 132, 16, h.reserved1.begin());
    }
    return h;
}

}  // namespace

// A probe by plausibility that leaves the version unchecked, so winfnt_face can still reject bytes
// that pass. It is stricter about the face name, which must start beyond the version 2 header.
bool has_winfnt_header_shape(Bytes bytes) noexcept {
    if (bytes.size() < V2_HEADER) return false;
    const std::uint32_t size = le32(bytes, 2);
    const std::uint32_t face = le32(bytes, 105);
    return size >= V2_HEADER && size <= bytes.size() && face >= V2_HEADER && face < size &&
           (le16(bytes, 66) & 1) == 0 && le16(bytes, 88) != 0 && bytes[95] <= bytes[96];
}

// Checks run from cheap to specific, and the length test precedes the first header read. Only
// after all of them pass is the font record built.
Result<Font> Font::winfnt_face(const BufferView& file, std::uint64_t face_index, float char_size) {
    const Bytes bytes = file.span();
    if (face_index != 0)
        return std::unexpected(FontError::invalid_truetype_font("face index " + std::to_string(face_index) +
                                                                " out of range for 1 face(s)"));
    if (bytes.size() < V2_HEADER) return std::unexpected(FontError::invalid_truetype_font("Windows FNT header too short"));
    const std::uint16_t version = le16(bytes, 0);
    if (version != 0x0200 && version != 0x0300)
        return std::unexpected(FontError(FontErrorKind::UnknownFileFormat, "unsupported Windows FNT version"));
    if (version == 0x0300 && bytes.size() < V3_HEADER)
        return std::unexpected(FontError::invalid_truetype_font("Windows FNT v3 header too short"));
    const WinFntHeader h = read_header(bytes);
    const std::size_t header_size = version == 0x0300 ? V3_HEADER : V2_HEADER;
    // The declared size may be smaller than the buffer, in which case trailing bytes are ignored,
    // but it must cover the header of its version.
    if (h.size < header_size || h.size > bytes.size())
        return std::unexpected(FontError(FontErrorKind::UnknownFileFormat, "invalid Windows FNT file size"));
    // Bit 0 of the type marks a vector font; only bitmap fonts continue.
    if ((h.type & 1) != 0)
        return std::unexpected(FontError(FontErrorKind::UnknownFileFormat, "Windows FNT vector fonts are unsupported"));
    // Later steps rely on this: the glyph count needs last >= first, the em size must not be zero,
    // and h.size - h.face would wrap if the name began past the end.
    if (h.last_char < h.first_char || h.pix_height == 0 || h.face >= h.size)
        return std::unexpected(FontError::invalid_truetype_font("invalid Windows FNT face metadata"));

    const Bytes face_bytes = bytes.subspan(h.face, h.size - h.face);
    // Without a terminating zero the name runs to the declared end of the resource.
    const auto nul = std::find(face_bytes.begin(), face_bytes.end(), std::uint8_t{0});
    auto fd = std::make_shared<tables::FontData>();
    fd->name.family = utf8::decode_lossy(face_bytes.first(static_cast<std::size_t>(nul - face_bytes.begin())));
    fd->name.style = "Regular";
    fd->file = FileBytes::viewing(file);
    // With the em equal to the pixel height, one font unit is one pixel, so header values serve as
    // metrics unscaled.
    fd->head.units_per_em = h.pix_height;
    fd->head.x_max = static_cast<std::int16_t>(h.max_width);
    fd->head.y_max = static_cast<std::int16_t>(h.pix_height);
    fd->head.mac_style = h.italic != 0 ? 2 : 0;
    fd->hhea.ascender = static_cast<std::int16_t>(h.ascent);
    // Negative below the baseline: ascent 12 with height 16 gives -4.
    fd->hhea.descender = static_cast<std::int16_t>(h.ascent - h.pix_height);
    fd->hhea.line_gap = static_cast<std::int16_t>(h.external_leading);
    fd->hhea.advance_width_max = h.max_width;
    fd->hhea.number_of_h_metrics = 1;
    // A single metric serves all glyphs, so they share the larger of the two header widths as
    // advance, with a left bearing of 0.
    fd->hmtx = tt::hmtx::HmtxTable::of({{{std::max(h.avg_width, h.max_width), 0}}});
    // The character range is inclusive: 32 to 255 gives 224 glyphs.
    fd->maxp.num_glyphs = static_cast<std::uint16_t>(h.last_char - h.first_char + 1);
    fd->working = tables::WorkingState(char_size);
    fd->self = fd;
    return from_font_data(FaceKind::windows_fnt(h), std::move(fd), char_size, h.italic != 0);
}

}  // namespace glyphmill::font
