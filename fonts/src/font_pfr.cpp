// PFR files as faces: the header and logical-font directory locate one physical font,
// whose character advances and box make the face's metrics.

#include <algorithm>
#include <string>

#include "be_reader.hpp"
#include "font.hpp"

namespace glyphmill::font {

namespace {

using Bytes = std::span<const std::uint8_t>;

// This error and the next are shared by locate_physical_font and pfr_face, so a fault reads the
// same whichever step finds it.
FontError header_error() { return FontError::invalid_truetype_font("PFR stream operation: invalid PFR header"); }
FontError index_error() { return FontError::invalid_argument("PFR face index out of range"); }

// The bytes of the physical font of logical font `face_index`.
Result<Bytes> locate_physical_font(Bytes bytes, std::uint64_t face_index) {
    const BeReader r(bytes, "");
    const std::size_t n = bytes.size();
    const auto bad = [](const char* msg) { return std::unexpected(FontError::invalid_table(msg)); };
    // The length test must stay first: it makes the fixed header reads here, and that of byte 41
    // further down, lie inside the file.
    if (n < 58 || *r.u16(4) > 4 || bytes[6] != 0x0D || bytes[7] != 0x0A || *r.u16(8) < 58)
        return std::unexpected(header_error());
    const std::uint64_t directory = *r.u16(12);
    if (directory + 1 >= n) return bad("truncated PFR logical directory");
    const std::uint16_t count = *r.u16(directory);
    if (face_index >= count) return std::unexpected(index_error());
    // Entries follow the two-byte count and take five bytes, a 16-bit size and a 24-bit offset.
    // Face 2 is at directory + 12.
    const std::uint64_t entry = directory + 2 + 5 * face_index;
    if (entry + 1 >= n) return bad("truncated PFR logical directory entry");
    const std::uint64_t size = *r.u16(entry);
    if (entry + 4 >= n) return bad("invalid PFR logical font offset");
    const std::uint64_t offset = *r.u24(entry + 2);
    if (offset + size > n) return bad("PFR logical font outside stream");
    // With no optional fields, the physical font's size and offset take bytes 13 to 17, so 18 is
    // the least that can hold them.
    if (size < 18) return bad("truncated PFR logical font");
    const Bytes logical = bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
    const std::uint8_t flags = logical[12];
    std::size_t p = 13;
    if ((flags & 0x04) != 0) {
        // Steps over optional fields whose lengths depend on the flags. Flags 0x0C give 14 + 1 + 3
        // = 18.
        p = 14 + ((flags & 0x08) != 0 ? 1 : 0) + ((flags & 0x03) == 0 ? 3 : 0);
    }
    if ((flags & 0x10) != 0) p += (flags & 0x20) != 0 ? 2 : 1;
    if ((flags & 0x40) != 0) {
        if (p >= size) return bad("missing PFR extra-item count");
        const std::uint8_t items = logical[p++];
        for (std::uint8_t i = 0; i < items; ++i) {
            if (p >= size) return bad("truncated PFR extra item");
            // An item is a length byte, one more byte and the payload, so a length of 5 moves p by
            // 7. Landing exactly on the end is allowed here, and the check after the loop then
            // refuses it.
            p += std::size_t{logical[p]} + 2;
            if (p > size) return bad("PFR extra item outside table");
        }
    }
    if (p + 1 >= size) return bad("truncated PFR physical font size");
    std::uint64_t physical_size = (std::uint64_t{logical[p]} << 8) | logical[p + 1];
    if (p + 4 >= size) return bad("invalid PFR physical font offset");
    const std::uint64_t physical_offset =
        (std::uint64_t{logical[p + 2]} << 16) | (std::uint64_t{logical[p + 3]} << 8) | logical[p + 4];
    // A nonzero header byte 41 adds a third, highest byte to the size, stored after the offset:
    // 0x01 with 0x2345 makes 0x12345.
    if (bytes[41] != 0) {
        if (p + 5 >= size) return bad("truncated high PFR physical font size");
        physical_size |= std::uint64_t{logical[p + 5]} << 16;
    }
    if (physical_offset + physical_size > n) return bad("PFR physical font outside stream");
    return bytes.subspan(static_cast<std::size_t>(physical_offset), static_cast<std::size_t>(physical_size));
}

}  // namespace

Result<Font> pfr_face(const BufferView& file, std::uint64_t face_index, float char_size) {
    const Bytes bytes = file.span();
    const Bytes physical = GM_TRY(locate_physical_font(bytes, face_index));
    auto parsed = pfr::PfrFont::parse_physical(physical);
    if (!parsed) {
        const std::string& msg = parsed.error();
        // The parser reports plain strings; these two are turned back into the shared errors and
        // the others become table errors.
        if (msg == "PFR face index out of range") return std::unexpected(index_error());
        if (msg == "invalid PFR header") return std::unexpected(header_error());
        return std::unexpected(FontError::invalid_table(msg));
    }
    pfr::PfrFont& pfr = *parsed;
    // Leaves room for one glyph beyond the codes, so that the count passed below still fits 16
    // bits.
    if (pfr.codes.size() > 0xFFFE) return std::unexpected(FontError::invalid_truetype_font("too many PFR glyphs"));
    NonSfntFontInfo info;
    info.family_name = "PFR";
    info.bbox = pfr.bbox;
    const std::int32_t max_advance = *std::max_element(pfr.advances.begin(), pfr.advances.end());
    auto fd = non_sfnt_outline_font_data(file, info, static_cast<std::uint16_t>(pfr.codes.size() + 1),
                                         pfr.outline_resolution, max_advance, max_advance, char_size);
    Font face = Font::from_font_data(FaceKind::pfr(), std::move(fd), char_size, false);
    face.family_name.clear();
    face.style_name.clear();
    // Moved last, because the codes, box, advances and resolution are read from it above.
    face.pfr_font = std::move(pfr);
    return face;
}

}  // namespace glyphmill::font
