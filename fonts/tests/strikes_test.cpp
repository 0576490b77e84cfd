// Embedded bitmap strikes, sbix lookups and strike glyphs on crafted tables.

#include <gtest/gtest.h>

#include "be_reader.hpp"
#include "font.hpp"
#include "test_util.hpp"
#include "tt/sbit.hpp"
#include "tt/sbix.hpp"

namespace glyphmill::test {
namespace strikes_test {

using namespace tt::sbit;

FontError msg(const char* m) { return FontError::invalid_truetype_font(m); }

// A location table of one strike whose index subtable covers glyphs first..last, and
// optionally a second one for glyphs first + 1..last + 1.
struct Strike {
    std::uint8_t bit_depth = 1;
    std::uint8_t ppem = 16;
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    Bytes subtable;  // index subtable from its header on
    Bytes second{};
};
Bytes location(const Strike& s, std::uint32_t version = 0x00020000) {
    const std::uint32_t count = s.second.empty() ? 1 : 2;
    Be b;
    b.u32(version).u32(1);
    b.u32(56).u32(0).u32(count).u32(0).zeros(24).u16(s.first).u16(s.last).u8(s.ppem).u8(s.ppem).u8(s.bit_depth).u8(1);
    b.u16(s.first).u16(s.last).u32(8 * count);
    if (count == 2) b.u16(s.first + 1).u16(s.last + 1).u32(16 + static_cast<std::uint32_t>(s.subtable.size()));
    b.bytes(s.subtable).bytes(s.second);
    return b.out;
}
// Index format 1 over the images, which follow each other in the data table from offset 0.
Bytes index1(std::uint16_t image_format, const std::vector<Bytes>& images) {
    Be b;
    b.u16(1).u16(image_format).u32(0);
    std::uint32_t at = 0;
    for (const auto& i : images) {
        b.u32(at);
        at += static_cast<std::uint32_t>(i.size());
    }
    b.u32(at);
    return b.out;
}
Bytes concat(const std::vector<Bytes>& parts) {
    Be b;
    for (const auto& p : parts) b.bytes(p);
    return b.out;
}

Result<SbitGlyph> find(const Strike& s, const Bytes& data, std::uint16_t glyph) {
    const Bytes loc = location(s);
    const SbitStrike strike = [&] {
        Be dir;
        dir.u32(0x10000).u16(2).zeros(6).tag("EBDT").u32(0).u32(44).u32(static_cast<std::uint32_t>(data.size()));
        dir.tag("EBLC").u32(0).u32(44 + static_cast<std::uint32_t>(data.size())).u32(static_cast<std::uint32_t>(loc.size()));
        dir.bytes(data).bytes(loc);
        return parse_sbit(tt::parse_table_directory_at(dir.out, 0).value(), dir.out).value().strikes.at(0);
    }();
    return SbitStrike::find_image(strike, loc, data, glyph, 0);
}

TEST(Sbit, Format1And5Images) {
    // Format 1, 1 bit, 3 x 2: small metrics then one byte a row.
    const Bytes f1 = {2, 3, 1, 2, 4, 0xA0, 0x40};
    const auto g = find({1, 16, 0, 0, index1(1, {f1})}, f1, 0);
    ASSERT_TRUE(g.has_value()) << g.error().display();
    EXPECT_EQ(g->bitmap, (SbitBitmap{{0xA0, 0x40}, 3, 2, 1, 2, 0}));
    EXPECT_EQ(g->metrics, (SbitMetrics{192, 128, 64, 128, 256, 0, 0, 0}));
    EXPECT_EQ(find({1, 16, 0, 0, index1(1, {Bytes{2, 3, 1, 2, 4, 0xA0}})}, Bytes{2, 3, 1, 2, 4, 0xA0}, 0).error(),
              msg("embedded bitmap image data truncated"));

    // Format 5 with index format 2: 3 x 2 pixels, 6 bits in one byte, rows unpacked to pitch 1.
    Be i2;
    i2.u16(2).u16(5).u32(0).u32(1).u8(2).u8(3).u8(0).u8(2).u8(3).u8(0).u8(0).u8(0);
    const auto g5 = find({1, 16, 0, 0, i2.out}, Bytes{0b10101100}, 0);
    ASSERT_TRUE(g5.has_value()) << g5.error().display();
    EXPECT_EQ(g5->bitmap.buffer, (Bytes{0b10100000, 0b01100000}));
    EXPECT_EQ(g5->metrics[4], 192);
    // Format 5 under index format 1 has no metrics.
    EXPECT_EQ(find({1, 16, 0, 0, index1(5, {Bytes{0xFF}})}, Bytes{0xFF}, 0).error(),
              msg("embedded bitmap bit-aligned metrics missing"));
}

TEST(Sbit, LookupFailures) {
    const Bytes img = {1, 1, 0, 0, 1, 0x80};
    const FontError missing(FontErrorKind::MissingBitmap);
    EXPECT_EQ(find({1, 16, 0, 0, index1(1, {img})}, img, 1).error(), missing);        // outside every range
    EXPECT_EQ(find({1, 16, 0, 0, index1(1, {Bytes{}})}, img, 0).error(), missing);    // equal offsets
    EXPECT_EQ(find({1, 16, 0, 0, index1(2, {img})}, img, 0).error(), msg("unsupported embedded bitmap image format 2"));
    EXPECT_EQ(find({3, 16, 0, 0, index1(1, {img})}, img, 0).error(), msg("unsupported embedded bitmap bit depth 3"));
    Bytes past = index1(1, {img});
    past[past.size() - 1] = 9;  // image end beyond the data table
    EXPECT_EQ(find({1, 16, 0, 0, past}, img, 0).error(), msg("embedded bitmap image exceeds data"));
}

// Index subtable format 1 of one image at `data_offset` in the data table.
Bytes index1_at(std::uint16_t image_format, std::uint32_t data_offset, std::uint32_t size) {
    return Be().u16(1).u16(image_format).u32(data_offset).u32(0).u32(size).out;
}

TEST(Sbit, CompoundImages) {
    // Glyph 1: a 2-bit image 2 x 1 of pixels 3 and 1. Glyph 0: an 8 x 2 format-8 compound
    // placing it at (3, 1): its bits land at bit 6 of row 1 and the bits after it stay 0.
    const Bytes pixel = {1, 2, 0, 0, 2, 0b11010000};
    Be parent;
    parent.u8(2).u8(8).u8(0).u8(0).u8(8).u8(0).u16(1).u16(1).u8(3).u8(1);
    const auto n = static_cast<std::uint32_t>(parent.out.size());
    const Bytes data = concat({parent.out, pixel});
    const auto g = find({2, 16, 0, 0, index1_at(8, 0, n), index1_at(1, n, 6)}, data, 0);
    ASSERT_TRUE(g.has_value()) << g.error().display();
    EXPECT_EQ(g->bitmap.buffer, (Bytes{0, 0, 0b00000011, 0b01000000}));
    EXPECT_EQ(g->metrics, (SbitMetrics{512, 128, 0, 0, 512, 0, 0, 0}));

    Bytes wide = data;
    wide[10] = 7;  // xOffset 7 + width 2 > 8
    EXPECT_EQ(find({2, 16, 0, 0, index1_at(8, 0, n), index1_at(1, n, 6)}, wide, 0).error(),
              msg("embedded bitmap compound component outside target"));
    // A component without an image is InvalidComposite inside a compound.
    EXPECT_EQ(find({2, 16, 0, 0, index1_at(8, 0, n), index1_at(1, n, 0)}, data, 0).error(),
              FontError(FontErrorKind::InvalidComposite));
    // Glyph 0 made of itself ends at the depth limit instead of recursing without end.
    Be self;
    self.u8(1).u8(8).u8(0).u8(0).u8(8).u8(0).u16(1).u16(0).u8(0).u8(0);
    EXPECT_EQ(find({2, 16, 0, 0, index1_at(8, 0, static_cast<std::uint32_t>(self.out.size()))}, self.out, 0).error(),
              FontError(FontErrorKind::InvalidComposite));
    Bytes cut = parent.out;
    cut.resize(10);
    EXPECT_EQ(find({2, 16, 0, 0, index1_at(8, 0, 10)}, cut, 0).error(), msg("embedded bitmap compound record truncated"));
}

TEST(Sbit, TableSelectionAndStrikeMetrics) {
    const Bytes img = {1, 1, 0, 0, 1, 0x80};
    const auto table = [&](const char* loc_tag, const char* data_tag, std::uint32_t version) {
        const Bytes loc = location({1, 16, 0, 0, index1(1, {img})}, version);
        Be dir;
        dir.u32(0x10000).u16(2).zeros(6).tag(data_tag).u32(0).u32(44).u32(6);
        dir.tag(loc_tag).u32(0).u32(50).u32(static_cast<std::uint32_t>(loc.size())).bytes(img).bytes(loc);
        return parse_sbit(tt::parse_table_directory_at(dir.out, 0).value(), dir.out);
    };
    const auto color = table("CBLC", "EBDT", 0x00030000);
    ASSERT_TRUE(color.has_value());
    EXPECT_TRUE(color->is_color);
    EXPECT_TRUE(table("EBLC", "bdat", 0x00000200).has_value());
    EXPECT_FALSE(table("EBLC", "EBDT", 0x00010000).has_value());
    EXPECT_FALSE(table("EBLC", "CFF ", 0x00020000).has_value());

    SbitStrike s;
    s.ppem_x = s.ppem_y = 16;
    s.width_max = 136;
    EXPECT_EQ(SbitTable::strike_metrics_for_ppem(std::vector{s}, 16, 16),
              (StrikeMetrics{1024, 0, 136 * 64, 16, 16, 16}));
    s.ascender = 12;
    s.descender = 4;
    s.min_after_bl = -1;
    EXPECT_EQ(SbitTable::strike_metrics_for_ppem(std::vector{s}, 16, 16),
              (StrikeMetrics{768, -256, 136 * 64, 16, 16, 16}));
    EXPECT_FALSE(SbitTable::strike_metrics_for_ppem(std::vector{s}, 16, 17).has_value());
}

TEST(Sbit, FlattenBgra) {
    SbitBitmap b{{0, 0, 0, 255, 255, 255, 255, 255, 9, 9, 9, 0, 0, 0, 255, 128}, 4, 1, 16, 256, 4};
    ASSERT_TRUE(b.flatten_bgra_to_gray().has_value());
    // (0,0,255,128): 128 - ((13937 * 65025) >> 16) / 128 = 128 - 13828 / 128 = 20.
    EXPECT_EQ(b, (SbitBitmap{{255, 0, 0, 20}, 4, 1, 4, 256, 3}));
}

// An sbix table of one strike at ppem 20 over the glyph records given.
Bytes sbix(std::uint16_t version, std::uint16_t flags, const std::vector<Bytes>& glyphs) {
    Be b;
    b.u16(version).u16(flags).u32(1).u32(12);
    Be strike;
    strike.u16(20).u16(72);
    std::uint32_t at = 4 + 4 * static_cast<std::uint32_t>(glyphs.size() + 1);
    for (const auto& g : glyphs) {
        strike.u32(at);
        at += static_cast<std::uint32_t>(g.size());
    }
    strike.u32(at);
    for (const auto& g : glyphs) strike.bytes(g);
    return b.bytes(strike.out).out;
}
Bytes record(const char* type, std::optional<std::uint16_t> target = {}) {
    Be b;
    b.u32(0).tag(type);
    if (target) b.u16(*target);
    return b.out;
}
std::optional<tt::sbix::SbixTable> parse(const Bytes& table) {
    Be dir;
    dir.u32(0x10000).u16(1).zeros(6).tag("sbix").u32(0).u32(28).u32(static_cast<std::uint32_t>(table.size())).bytes(table);
    return tt::sbix::parse_sbix(tt::parse_table_directory_at(dir.out, 0).value(), dir.out);
}

TEST(Sbix, TableAndGlyphLookups) {
    const std::vector<Bytes> glyphs = {record("png "), record("dupe", 0), record("dupe", 1), record("dupe", 2),
                                       record("dupe", 3), record("dupe", 4), record("jpg "), {}, record("abcd"),
                                       record("flip")};
    for (const std::uint16_t flags : {0, 2}) EXPECT_FALSE(parse(sbix(1, flags, glyphs)).has_value());
    EXPECT_FALSE(parse(sbix(0, 1, glyphs)).has_value());
    EXPECT_TRUE(parse(sbix(1, 3, glyphs)).has_value());
    Bytes far = sbix(1, 1, glyphs);
    far[11] = static_cast<std::uint8_t>(far.size() - 3);  // strike offset past length - 4
    far[10] = static_cast<std::uint8_t>((far.size() - 3) >> 8);
    EXPECT_FALSE(parse(far).has_value());

    const auto t = parse(sbix(1, 1, glyphs));
    ASSERT_TRUE(t.has_value());
    const auto err = [&](std::uint16_t g) { return t->load_glyph_error(g, 10, 20); };
    const FontError png(FontErrorKind::Unimplemented, "sbix PNG decoding is disabled in the pinned build");
    EXPECT_EQ(err(0), png);
    EXPECT_EQ(err(4), png);  // four follows
    EXPECT_EQ(err(5), FontError(FontErrorKind::InvalidFileFormat, "sbix duplicate/flip recursion too deep"));
    EXPECT_EQ(err(6), FontError(FontErrorKind::UnknownFileFormat, "sbix graphic type requires an unavailable decoder"));
    EXPECT_EQ(err(7), FontError(FontErrorKind::MissingBitmap));
    EXPECT_EQ(err(8), FontError(FontErrorKind::Unimplemented, "unsupported sbix graphic type"));
    EXPECT_EQ(err(9), FontError(FontErrorKind::MissingBitmap));  // 'flip' without a glyph id at the table's end
    EXPECT_EQ(err(10), FontError::invalid_argument("glyph index out of range"));
}

TEST(StrikeGlyphs, ColourFallbackAndNotSelected) {
    auto fd = std::make_shared<tables::FontData>();
    fd->head.units_per_em = 1000;
    fd->hhea.ascender = 800;
    fd->hhea.descender = -200;
    const std::pair<std::uint16_t, std::int16_t> longs[] = {{500, 20}, {600, 30}};
    const std::int16_t seven[] = {7};
    fd->hmtx = tt::hmtx::HmtxTable::of(longs, seven);
    SbitTable t;
    t.is_color = true;
    t.location_data = location({8, 16, 0, 0, index1(1, {Bytes{}})});
    t.bitmap_data = {0};
    SbitStrike strike;
    strike.ppem_x = strike.ppem_y = 16;
    strike.bit_depth = 32;
    strike.index_subtable_array_offset = 56;
    strike.index_subtable_count = 1;
    t.strikes = {strike};
    fd->sbit = t;
    font::Font f;
    f.active_size = font::SizeMetrics::from_pixel_size(16, 16, *fd);
    f.font_data = fd;
    // Glyph 2 lies past the long metrics: the last advance and the bearing array.
    const auto g = f.load_sbit_only_glyph(2);
    ASSERT_TRUE(g.has_value()) << g.error().display();
    EXPECT_FALSE(g->has_image);
    EXPECT_EQ(g->bitmap, (SbitBitmap{{}, 0, 0, 0, 0, 0}));
    // x scale 16 * 64 / 1000 in 16.16: 600 -> 614.4 -> 614, 7 -> 7.17 -> 7; without vmtx the
    // vertical values are hhea's ascender (819) and 1000 units (1024).
    EXPECT_EQ(g->metrics, (SbitMetrics{0, 0, 7, 0, 614, 0, 819, 1024}));

    // Without outlines a glyph without a readable image is the same empty glyph; with them the
    // error sends the loader to the outline.
    fd->sbit->is_color = false;
    const auto plain = f.load_sbit_only_glyph(2);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(std::tie(plain->bitmap, plain->metrics, plain->has_image), std::tie(g->bitmap, g->metrics, g->has_image));
    fd->glyf = FileRange::copy_of(test::Bytes{0});
    EXPECT_EQ(f.load_sbit_only_glyph(0).error(), FontError(FontErrorKind::MissingBitmap));
    f.active_size = font::SizeMetrics::from_pixel_size(17, 17, *fd);
    EXPECT_EQ(f.load_sbit_only_glyph(0).error(), FontError::invalid_argument("embedded bitmap strike not selected"));
    fd->sbit.reset();
    EXPECT_EQ(f.load_sbit_only_glyph(0).error(), FontError::invalid_argument("embedded bitmap strike not selected"));
}

TEST(StrikeGlyphs, SbixMissingBitmapGlyph) {
    auto fd = std::make_shared<tables::FontData>();
    fd->head.units_per_em = 1000;
    fd->maxp.num_glyphs = 10;
    fd->hmtx = tt::hmtx::HmtxTable::of({{{500, 20}}});
    fd->sbix = parse(sbix(1, 1, {record("png "), {}}));
    ASSERT_TRUE(fd->sbix.has_value());
    font::Font f;
    f.active_size = font::SizeMetrics::from_pixel_size(20, 20, *fd);
    f.font_data = fd;
    const auto g = f.sbix_missing_bitmap_glyph(1, 20);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->metrics[4], 640);  // 500 units at 20 ppem
    EXPECT_FALSE(f.sbix_missing_bitmap_glyph(0, 20).has_value());  // png: an error, not missing
    EXPECT_FALSE(f.sbix_missing_bitmap_glyph(1, 21).has_value());  // no such strike
    f.sbix_disabled = true;
    EXPECT_FALSE(f.sbix_missing_bitmap_glyph(1, 20).has_value());
}

TEST(StrikeGlyphs, DebianBitmapFonts) {
    const Bytes terminus = read_file("/usr/share/fonts/opentype/terminus/terminus-normal.otb");
    if (terminus.size() != 379108) GTEST_SKIP() << "fonts-terminus-otb is missing or not the version of the goldens";
    const auto f = font::Font::memory_face(terminus, 0, 16.0F);
    ASSERT_TRUE(f.has_value()) << f.error().display();
    EXPECT_EQ(f->family_name, "Terminus");
    EXPECT_EQ(f->style_name, "Medium");
    ASSERT_TRUE(f->font_data->sbit.has_value());
    EXPECT_EQ(f->font_data->sbit->strikes.size(), 9U);
    EXPECT_TRUE(f->sfnt_bdf.has_value());
    EXPECT_EQ(SbitTable::strike_metrics_for_ppem(f->font_data->sbit->strikes, 16, 16),
              (StrikeMetrics{768, -256, 576, 16, 16, 16}));
    // 'A' (glyph 62) as fontTools decodes it: index format 2, image format 5, 8 x 16.
    const auto g = f->load_sbit_only_glyph(62);
    ASSERT_TRUE(g.has_value()) << g.error().display();
    EXPECT_EQ(g->bitmap.buffer, (Bytes{0, 0, 0x3c, 0x42, 0x42, 0x42, 0x42, 0x7e, 0x42, 0x42, 0x42, 0x42, 0, 0, 0, 0}));
    EXPECT_EQ(g->metrics, (SbitMetrics{512, 1024, 0, 768, 512, -256, 0, 1024}));

    // Colour strikes without 'loca' are refused: strike tables are no outlines.
    const Bytes emoji = read_file("/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf");
    if (emoji.size() != 10980856) GTEST_SKIP() << "fonts-noto-color-emoji is missing or not the version of the goldens";
    EXPECT_EQ(font::Font::memory_face(emoji, 0, 16.0F).error(), FontError(FontErrorKind::MissingLocations));
}

}  // namespace strikes_test
}  // namespace glyphmill::test
