// PFR faces on assembled files: the header, the logical-font directory, the physical font
// record with its kerning items, and the FontData of faces without sfnt tables.

#include <gtest/gtest.h>

#include "font.hpp"
#include "test_util.hpp"

namespace glyphmill::test {
namespace pfr_test {

using font::Font;

// A proportional physical font: characters (code, advance), and a kerning item of one-byte
// codes and adjustments when `kerning` holds pairs.
Bytes physical(std::uint16_t resolution, const std::vector<std::pair<int, int>>& chars,
               const std::vector<std::array<int, 3>>& kerning = {}) {
    Be b;
    // The seven 16-bit fields take 14 bytes: a zero reference, the outline and metrics
    // resolutions, then the bounding box. Negative values are written in two's complement, so
    // 0xFFF6 is -10 and 0xFF38 is -200, the value OpensEachLogicalFont expects in head.y_min.
    b.u16(0).u16(resolution).u16(resolution).u16(0xFFF6).u16(0xFF38).u16(900).u16(800);
    // Bit 0x80 announces the extra-item list, so it must be set exactly when the block below
    // writes one; otherwise the reader would take the wrong bytes for the auxiliary data.
    b.u8(0x04 | (kerning.empty() ? 0 : 0x80));
    if (!kerning.empty()) {
        Be item;
        // The item starts with the pair count, a 16-bit base adjustment of 0 and a flags byte of
        // 0. Three bytes per pair follow, so one pair makes an item of 4 + 3 = 7 bytes.
        item.u8(static_cast<std::uint32_t>(kerning.size())).u16(0).u8(0);
        for (const auto& [l, r, v] : kerning) item.u8(static_cast<std::uint32_t>(l)).u8(static_cast<std::uint32_t>(r)).u8(static_cast<std::uint32_t>(v));
        b.u8(1).u8(static_cast<std::uint32_t>(item.size())).u8(4).bytes(item.out);
    }
    // The three-byte field is a length, 2, and the 16-bit zero after it is the data of that
    // length.
    b.u24(2).u16(0);                                                           // auxiliary data
    b.u8(1).u16(0xFFF1).u8(1).u8(2).u16(80).u16(70).u16(static_cast<std::uint32_t>(chars.size()));  // blues, stems
    // Each character record takes 6 bytes: code, 16-bit advance, and a zero glyph-program size and
    // offset. The "cut character" case depends on this record being the last thing in the physical
    // font.
    for (const auto& [code, advance] : chars) b.u8(static_cast<std::uint32_t>(code)).u16(static_cast<std::uint32_t>(advance)).u8(0).u16(0);
    return b.out;
}

// A PFR file holding one logical font per physical font.
Bytes pfr(const std::vector<Bytes>& physicals) {
    Be b;
    // The fields written first fill 14 bytes, with the version's low byte at 5, CR LF at 6 and 7
    // and the directory offset at 12. The zeros pad the header to 58, where the directory starts.
    b.tag("PFR0").u16(4).u8(0x0D).u8(0x0A).u16(58).u16(0).u16(58).zeros(58 - 14);
    // The directory is a 16-bit count followed by 5 bytes per font, a 16-bit size and a 24-bit
    // offset. With two fonts it ends at 58 + 2 + 10 = 70.
    const std::size_t directory_end = 58 + 2 + 5 * physicals.size();
    // 12 bytes of zeros, a flags byte, a 16-bit physical size and a 24-bit physical offset add up
    // to 18.
    const std::size_t logical_size = 18;
    std::size_t physical_at = directory_end + logical_size * physicals.size();
    b.u16(static_cast<std::uint32_t>(physicals.size()));
    for (std::size_t i = 0; i < physicals.size(); ++i) b.u16(logical_size).u24(static_cast<std::uint32_t>(directory_end + logical_size * i));
    for (const auto& p : physicals) {
        b.zeros(12).u8(0).u16(static_cast<std::uint32_t>(p.size())).u24(static_cast<std::uint32_t>(physical_at)).zeros(0);
        physical_at += p.size();
    }
    for (const auto& p : physicals) b.bytes(p);
    return b.out;
}

Result<Font> open(const Bytes& b, std::uint64_t index = 0) { return Font::memory_face(b, index, 12.0F); }

TEST(PfrFace, OpensEachLogicalFont) {
    const Bytes file = pfr({physical(1000, {{65, 600}, {66, 700}}), physical(2048, {{32, 512}, {65, 1200}, {66, 900}}, {{65, 66, 0xFF}})});
    const auto first = open(file).value();
    EXPECT_EQ(Font::font_format(first), "PFR");
    EXPECT_EQ(first.font_data->head.units_per_em, 1000);
    // The glyph count is one more than the character count, here 2 + 1, and 3 + 1 for the second
    // font.
    EXPECT_EQ(first.font_data->maxp.num_glyphs, 3);
    EXPECT_EQ(first.font_data->hhea.advance_width_max, 700);
    // The name table gets a "PFR" placeholder while the face's own family and style names stay
    // empty.
    EXPECT_EQ(first.font_data->name.family, "PFR");
    EXPECT_EQ(first.family_name, "");
    EXPECT_EQ(first.style_name, "");
    EXPECT_EQ(first.font_data->head.y_min, -200);

    const auto second = open(file, 1).value();
    EXPECT_EQ(second.font_data->head.units_per_em, 2048);
    EXPECT_EQ(second.font_data->maxp.num_glyphs, 4);
    EXPECT_EQ(second.pfr_font->codes, (std::vector<std::uint16_t>{32, 65, 66}));
    EXPECT_EQ(second.pfr_font->advances, (std::vector<std::int32_t>{512, 1200, 900}));
    // A one-byte adjustment is unsigned: 0xFF adds 255.
    EXPECT_EQ(second.pfr_font->kerning, (std::vector<pfr::KerningPair>{{65, 66, 255}}));
    EXPECT_TRUE(second.pfr_font->proportional);

    // The file holds two logical fonts, so 1 is the last valid index and 2 is the first one
    // refused.
    EXPECT_EQ(open(file, 2).error(), FontError::invalid_argument("PFR face index out of range"));
}

TEST(PfrFace, LogicalFontFields) {
    // Stroke (low bits 0: three more bytes), bold (one byte), one extra item, and the high
    // byte of the physical size that header byte 41 announces.
    const Bytes phys = physical(500, {{65, 250}});
    Be b;
    // The padding is split so that the byte at offset 41 can be set to 1; the header still ends at
    // 58.
    b.tag("PFR0").u16(4).u8(0x0D).u8(0x0A).u16(58).u16(0).u16(58).zeros(41 - 14).u8(1).zeros(58 - 42);
    const std::uint32_t logical_at = 58 + 2 + 5;
    const std::uint32_t logical_size = 30;
    b.u16(1).u16(logical_size).u24(logical_at);
    b.zeros(12).u8(0x04 | 0x10 | 0x40).zeros(4).u8(0);  // flags, stroke and bold fields
    b.u8(1).u8(2).u8(1).u16(0);                          // one extra item of two bytes
    // The size takes bytes 23 and 24 of the logical font and the offset 25 to 27, which puts the
    // size's high byte at 28, the byte patched below.
    b.u16(static_cast<std::uint32_t>(phys.size())).u24(logical_at + logical_size).u8(0).zeros(1);
    // The patches below use fixed offsets into the logical font, so its real length must agree
    // with the size in the directory.
    ASSERT_EQ(b.size(), logical_at + logical_size);
    b.bytes(phys);
    const auto face = open(b.out);
    ASSERT_TRUE(face.has_value()) << face.error().display();
    EXPECT_EQ(face->font_data->head.units_per_em, 500);
    Bytes high = b.out;
    high[logical_at + 28] = 1;  // 64 KiB more physical font than the file holds
    EXPECT_EQ(open(high).error(), FontError::invalid_table("PFR physical font outside stream"));
    Bytes many_items = b.out;
    // Byte 18 is the item count. With 9 items the reader runs on into the size and offset fields,
    // and the offset's low byte, 65 + 30 = 95, becomes an item size larger than what is left.
    many_items[logical_at + 18] = 9;
    EXPECT_EQ(open(many_items).error(), FontError::invalid_table("PFR extra item outside table"));
}

TEST(PfrFace, Failures) {
    const Bytes good = pfr({physical(1000, {{65, 600}})});
    // Copies the good file and replaces one byte, so that each case differs from a readable file
    // only where its name says.
    const auto changed = [&](std::size_t at, std::uint8_t v) {
        Bytes b = good;
        b[at] = v;
        return b;
    };
    Bytes cut_directory = good;
    cut_directory.resize(60);
    const std::size_t logical = 58 + 2 + 5;
    const std::size_t physical_at = logical + 18;
    struct Case {
        const char* name;
        Bytes bytes;
        FontError error;
    };
    const std::vector<Case> cases = {
        {"version 5", changed(5, 5), FontError::invalid_truetype_font("PFR stream operation: invalid PFR header")},
        {"no CR LF", changed(6, 0x20), FontError::invalid_truetype_font("PFR stream operation: invalid PFR header")},
        {"directory past the end", changed(12, 0xFF), FontError::invalid_table("truncated PFR logical directory")},
        {"short logical font", changed(58 + 3, 17), FontError::invalid_table("truncated PFR logical font")},
        {"logical font past the end", changed(58 + 2, 0xFF), FontError::invalid_table("PFR logical font outside stream")},
        {"physical font past the end", changed(logical + 13, 0xFF), FontError::invalid_table("PFR physical font outside stream")},
        {"zero resolution", [&] { Bytes b = changed(physical_at + 2, 0); b[physical_at + 3] = 0; return b; }(),
         FontError::invalid_table("invalid zero PFR resolution")},
        {"no characters", pfr({physical(1000, {})}), FontError::invalid_table("PFR physical font has no characters")},
        {"cut character", [&] { Bytes b = pfr({physical(1000, {{65, 600}})}); b[logical + 14] -= 1; return b; }(),
         FontError::invalid_table("truncated PFR character descriptor")},
    };
    for (const auto& c : cases) {
        const auto r = open(c.bytes);
        // Asserts rather than expects, because error() may be read only when the result holds no
        // value.
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().display();
    }
    // 14 bytes hold the fixed fields but not the flags byte that must follow them.
    EXPECT_EQ(pfr::PfrFont::parse_physical(Bytes(14, 1)).error(), "truncated PFR physical font");
}

TEST(NonSfntFontData, StyleBitsAndLineGap) {
    font::NonSfntFontInfo info;
    info.family_name = "Zv";
    info.bbox = {0, -250, 1000, 1000};
    // The weight is matched exactly and with case: "bold" in lower case leaves the style bit
    // clear, yet it is still copied into the style name.
    for (const auto& [weight, bold] : {std::pair{"Bold", 1}, {"Black", 1}, {"bold", 0}, {"Regular", 0}}) {
        info.weight = weight;
        const auto fd = font::non_sfnt_outline_font_data({}, info, 5, 1000, 600, 700, 12.0F);
        EXPECT_EQ(fd->head.mac_style, bold) << weight;
        EXPECT_EQ(fd->name.style, weight);
    }
    const auto fd = font::non_sfnt_outline_font_data({}, info, 5, 1000, 70000, -5, 12.0F);
    // The line gap is 1.2 times the 1000 units per em less the box height of 1000 + 250, and it
    // may go negative, here -50. The out-of-range advances are clamped to 16 bits instead: 70000
    // becomes 65535 and -5 becomes 0.
    EXPECT_EQ(fd->hhea.line_gap, 1200 - 1250);
    EXPECT_EQ(fd->hmtx.advance(0), 65535);
    EXPECT_EQ(fd->hhea.advance_width_max, 0);
    EXPECT_EQ(fd->maxp.num_glyphs, 5);
}

}  // namespace pfr_test
}  // namespace glyphmill::test
