// Face construction from sfnt files and face opening, on crafted fonts and Debian's fonts
// (names and counts as fontTools reads them).

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "be_reader.hpp"
#include "font.hpp"
#include "test_util.hpp"

namespace glyphmill::test {
namespace face_open_test {

using font::Font;

// An sfnt of the given tables, in the given order (duplicates allowed).
Bytes sfnt(const std::vector<std::pair<std::string, Bytes>>& tables, std::uint32_t version = 0x00010000) {
    Be b;
    b.u32(version).u16(static_cast<std::uint32_t>(tables.size())).u16(0).u16(0).u16(0);
    // Table data starts right after the directory: with 7 tables at 12 + 16 * 7 = 124.
    std::uint32_t offset = 12 + 16 * static_cast<std::uint32_t>(tables.size());
    for (const auto& [t, bytes] : tables) {
        b.tag(t.c_str()).u32(0).u32(offset).u32(static_cast<std::uint32_t>(bytes.size()));
        // The recorded length is the true one, but the next table starts at a multiple of four: a
        // 54-byte 'head' takes up 56.
        offset += (static_cast<std::uint32_t>(bytes.size()) + 3) & ~3U;
    }
    // This pass must use the same order and padding as the loop above, or the recorded offsets
    // would point at the wrong bytes.
    for (const auto& [t, bytes] : tables) b.bytes(bytes).zeros(((bytes.size() + 3) & ~3U) - bytes.size());
    return b.out;
}

Bytes head(std::uint16_t upem = 1000, std::uint16_t mac_style = 0) {
    Be b;
    // 0x5F0F3CF5 is the magic number the format requires in 'head'. The 16 zero bytes stand for
    // the two dates.
    b.u32(0x10000).u32(0).u32(0).u32(0x5F0F3CF5).u16(0).u16(upem).zeros(16);
    // An empty bounding box, the style bits, then the remaining fields. The next to last 0 selects
    // 16-bit 'loca' offsets, which the base 'loca' uses.
    b.u16(0).u16(0).u16(0).u16(0).u16(mac_style).u16(8).u16(2).u16(0).u16(0);
    return b.out;
}
// Version 0.5, which has only the glyph count, 6 bytes in all.
Bytes maxp(std::uint16_t glyphs = 2) { return Be().u32(0x5000).u16(glyphs).out; }
// The last field counts the full metrics and must agree with hmtx() below, which has two. 0xFF38
// is a descent of -200.
Bytes hhea() { return Be().u32(0x10000).u16(800).u16(0xFF38).u16(0).u16(500).zeros(22).u16(2).out; }
// An advance of 500 and a bearing of 0 for each of the two glyphs.
Bytes hmtx() { return Be().u16(500).u16(0).u16(500).u16(0).out; }
// A cmap of empty format-4 subtables with these (platform, encoding) records.
Bytes cmap(const std::vector<std::pair<int, int>>& encodings) {
    Be b;
    b.u16(0).u16(static_cast<std::uint32_t>(encodings.size()));
    // The subtable follows the records, at 4 + 8 = 12 for one encoding. There is a single one, and
    // every record points to it.
    const std::uint32_t sub = 4 + 8 * static_cast<std::uint32_t>(encodings.size());
    for (const auto& [p, e] : encodings) b.u16(p).u16(e).u32(sub);
    // 24 bytes with one segment, 0xFFFF to 0xFFFF, the end marker that format 4 requires. Its
    // delta of 1 wraps to glyph 0, so no character is mapped.
    b.u16(4).u16(24).u16(0).u16(2).u16(2).u16(0).u16(0).u16(0xFFFF).u16(0).u16(0xFFFF).u16(1).u16(0);
    return b.out;
}

std::vector<std::pair<std::string, Bytes>> base_tables() {
    // The smallest set that opens as a TrueType face. The three zero offsets in 'loca' make both
    // glyphs empty, which is why 'glyf' can have no bytes.
    return {{"head", head()},  {"maxp", maxp()}, {"cmap", cmap({{3, 1}})}, {"hhea", hhea()},
            {"hmtx", hmtx()},  {"loca", Be().u16(0).u16(0).u16(0).out},     {"glyf", {}}};
}

std::vector<std::pair<std::string, Bytes>> with(std::vector<std::pair<std::string, Bytes>> tables,
                                                const std::string& t, std::optional<Bytes> bytes) {
    // All tables of that tag go, and the new one is added at the end, so a replaced table also
    // moves to the end of the file. Passing {} gives an empty optional and removes the table;
    // Bytes{} keeps it with zero length.
    std::erase_if(tables, [&](const auto& p) { return p.first == t; });
    if (bytes) tables.emplace_back(t, *bytes);
    return tables;
}

// The low 16 bits of the index choose the face and the bits above them the named instance, counted
// from 1: 0x20000 is instance 2 of face 0.
Result<Font> open(const Bytes& b, std::uint64_t index = 0) { return Font::memory_face(b, index, 12.0F); }

TEST(SfntFace, FatalFailuresInTheirOrder) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::uint64_t index;
        FontError want;
    };
    const Bytes base = sfnt(base_tables());
    Be far_maxp;  // a directory whose 'maxp' lies beyond the file
    far_maxp.bytes(base);
    // For a truncated 'hhea' or 'vhea' the expected error comes from the table's own parser, so
    // opening must pass it on unchanged. A font may lack 'vhea', as the base does, but a broken
    // one is fatal.
    const std::vector<Case> cases = {
        {"no cmap", sfnt(with(base_tables(), "cmap", {})), 0, FontError::invalid_truetype_font("missing 'cmap' table")},
        {"no head", sfnt(with(base_tables(), "head", {})), 0, FontError::invalid_truetype_font("missing 'head' table")},
        {"no maxp", sfnt(with(base_tables(), "maxp", {})), 0, FontError::invalid_truetype_font("missing 'maxp' table")},
        {"no hhea", sfnt(with(base_tables(), "hhea", {})), 0, FontError::invalid_truetype_font("missing 'hhea' table")},
        {"no hmtx", sfnt(with(base_tables(), "hmtx", {})), 0, FontError::invalid_truetype_font("missing 'hmtx' table")},
        {"upem 10", sfnt(with(base_tables(), "head", head(10))), 0,
         FontError::invalid_table("head: units_per_em 10 is outside 16..=16384")},
        {"20-byte hhea", sfnt(with(base_tables(), "hhea", Bytes(20, 0))), 0,
         tt::hhea::parse_hhea(Bytes(20, 0)).error()},
        {"20-byte vhea", sfnt(with(base_tables(), "vhea", Bytes(20, 0))), 0,
         tt::vhea::parse_vhea(Bytes(20, 0)).error()},
        {"no loca", sfnt(with(base_tables(), "loca", {})), 0, FontError(FontErrorKind::MissingLocations)},
        {"no glyf", sfnt(with(base_tables(), "glyf", {})), 0, FontError::invalid_truetype_font("missing 'glyf' table")},
        {"instance 2 without fvar", base, 0x20000, FontError::invalid_truetype_font("named instance 2 is unavailable")},
        {"face 1 of one", base, 1, FontError::invalid_truetype_font("face index 1 out of range for 1 face(s)")},
        // The named-instance check comes before the tables.
        {"instance before head", sfnt(with(base_tables(), "head", {})), 0x10000,
         FontError::invalid_truetype_font("named instance 1 is unavailable")},
    };
    for (const auto& c : cases) {
        const auto f = open(c.bytes, c.index);
        ASSERT_FALSE(f.has_value()) << c.what;
        EXPECT_EQ(f.error(), c.want) << c.what << ": " << f.error().display();
    }
    // A 'maxp' record pointing past the file is fatal, a 'gasp' in the same place is not.
    Bytes bad = sfnt(base_tables());
    // The directory is parsed to find the record, so the patch does not depend on the order of
    // base_tables().
    const auto records = tt::parse_table_directory_at(bad, 0).value();
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].tag != tag("maxp")) continue;
        // Record i starts at 12 + 16 * i, and its offset field is 8 bytes in. 'maxp' is record 1,
        // so byte 36, the high byte of the offset, is changed.
        const std::size_t at = 12 + 16 * i + 8;
        bad[at] = 0x7F;
    }
    // A record that points outside the file has its own message, distinct from that of a table
    // that is not listed.
    EXPECT_EQ(open(bad).error(), FontError::invalid_truetype_font("invalid 'maxp' table offset"));
}

TEST(SfntFace, AbsorbedFailuresStillOpen) {
    // Each call to with() moves its table to the end of the file, so the 'maxp' replacement has to
    // stay the last one. A table added after it would give the 'maxp' reader more bytes.
    auto tables = with(base_tables(), "hmtx", Bytes{1});
    tables = with(tables, "cmap", Bytes{0, 9});
    tables = with(tables, "cvt ", Bytes{0, 1, 2});
    // One document for glyph 1, at 14 bytes into the list and 3 bytes long: only the start of a
    // gzip header. The face opens without the table.
    tables = with(tables, "SVG ", Be().u16(0).u32(10).u32(0).u16(1).u16(1).u16(1).u32(14).u32(3).bytes({0x1F, 0x8B, 0x08}).zeros(4).out);
    // Version 7 with no ranges.
    tables = with(tables, "gasp", Bytes{0, 7, 0, 0});
    // 'maxp' is read to the end of the file: 4 bytes at its end leave every field 0.
    tables = with(tables, "maxp", Be().u32(0x5000).out);
    const auto f = open(sfnt(tables));
    ASSERT_TRUE(f.has_value()) << f.error().display();
    const auto& fd = *f->font_data;
    EXPECT_EQ(fd.maxp.num_glyphs, 0);
    // A single byte cannot hold one metric, so the table reads as empty instead of failing the
    // face.
    EXPECT_EQ(fd.hmtx.long_count(), 0u);
    EXPECT_TRUE(fd.cmap.encodings.empty());
    // -1 means that no charmap is selected, which follows from the empty encoding list.
    EXPECT_EQ(f->default_charmap, -1);
    EXPECT_FALSE(fd.cvt.has_value());
    EXPECT_FALSE(fd.svg.has_value());
    EXPECT_FALSE(fd.gasp.has_value());
    EXPECT_EQ(f->family_name, "Unknown");  // no 'name'
    EXPECT_EQ(f->style_name, "Regular");

    // Zero length differs from a broken table: the three bytes above leave `cvt` absent, while no
    // bytes give a present, empty list.
    const auto empty_cvt = open(sfnt(with(base_tables(), "cvt ", Bytes{})));
    ASSERT_TRUE(empty_cvt.has_value());
    EXPECT_EQ(empty_cvt->font_data->cvt, std::vector<std::int32_t>{});
}

TEST(SfntFace, CffWithoutGlyfOpensAndDuplicateTablesReadTheFirst) {
    // The first 'head' is the valid one; the second would fail.
    auto tables = base_tables();
    // Appended directly, because with() would remove the first 'head'.
    tables.emplace_back("head", head(10));
    const auto f = open(sfnt(tables));
    ASSERT_TRUE(f.has_value()) << f.error().display();
    EXPECT_EQ(f->font_data->head.units_per_em, 1000);

    // The skip affects only the CFF part; the checks on duplicates have run by then.
    const Bytes freesans = read_file("/usr/share/fonts/opentype/freefont/FreeSans.otf");
    if (freesans.empty()) GTEST_SKIP() << "fonts-freefont-otf is not installed";
    const auto cff = open(freesans);
    ASSERT_TRUE(cff.has_value()) << cff.error().display();
    // An OpenType font with CFF outlines has no 'loca', and its absence must not raise
    // MissingLocations here.
    EXPECT_TRUE(cff->font_data->loca.empty());
    EXPECT_TRUE(cff->font_data->cff.has_value());
}

TEST(SfntFace, NamedInstances) {
    // One 'wght' axis 100..900 (default 400) and one instance at 700.
    const Bytes fvar = Be().u32(0x10000).u16(16).u16(2).u16(1).u16(20).u16(1).u16(8)
                           .tag("wght").u32(100 << 16).u32(400 << 16).u32(900 << 16).u16(0).u16(256)
                           .u16(257).u16(0).u32(700 << 16).out;
    // The 'fvar' instance is 8 bytes: a name id, flags and one 16.16 coordinate per axis.
    const Bytes font = sfnt(with(base_tables(), "fvar", fvar));
    // Instances count from 1, so with a single one in the table 2 is already out of range.
    EXPECT_EQ(open(font, 0x20000).error(), FontError::invalid_truetype_font("named instance 2 is unavailable"));
    const auto first = open(font, 0x10000);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(first->font_data->design_coords, std::vector<std::int32_t>{700 << 16});
    // (700 - 400) / (900 - 400) = 0.6, and 0.6 * 16384 = 9830.4, stored as 9830 in 2.14 format.
    EXPECT_EQ(first->font_data->normalized_coords, std::vector<std::int16_t>{9830});  // 0.6
    const auto plain = open(font, 0);
    ASSERT_TRUE(plain.has_value());
    // Without an instance the design coordinates report the axis default, but the normalized list
    // stays empty instead of holding zeros.
    EXPECT_EQ(plain->font_data->design_coords, std::vector<std::int32_t>{400 << 16});
    EXPECT_TRUE(plain->font_data->normalized_coords.empty());
    // Design coordinates given by the caller win over the instance.
    const std::vector<std::int32_t> design{900 << 16};
    const auto built = Font::truetype_face_with_load_mode_and_design_coords(font, 0, 3, design, true, 10.0F);
    ASSERT_TRUE(built.has_value());
    // 900 is the axis maximum and normalizes to 1.0: 0x4000 in 2.14 here, 0x10000 in 16.16 on the
    // next line.
    EXPECT_EQ(built->font_data->normalized_coords, std::vector<std::int16_t>{0x4000});
    EXPECT_EQ(built->font_data->normalized_coords_16, std::vector<std::int32_t>{0x10000});
    EXPECT_EQ(built->font_data->normalized_coords_16_copy, built->font_data->normalized_coords_16);
    EXPECT_EQ(built->load_mode, 3);
    EXPECT_TRUE(built->font_data->non_default_coords);
}

TEST(SfntFace, DefaultCharmap) {
    // The expected number is an index into the encodings, or -1 for none. (3, 10), which covers
    // all of Unicode, wins even from the front. Between (3, 1) and (0, 3) the later one wins in
    // both orders, and (1, 0) alone is not chosen.
    const std::vector<std::pair<std::vector<std::pair<int, int>>, int>> cases = {
        {{{3, 1}, {0, 3}}, 1}, {{{3, 10}, {3, 1}, {0, 3}}, 0}, {{{1, 0}}, -1}, {{{0, 3}, {3, 1}}, 1}};
    for (const auto& [encodings, want] : cases) {
        const auto f = open(sfnt(with(base_tables(), "cmap", cmap(encodings))));
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->default_charmap, want);
    }
}

TEST(SfntFace, ItalicSelfReferenceAndOwnedBytes) {
    // Style bit 1, value 2, marks an italic face. The buffer is not const because it is
    // overwritten below.
    Bytes b = sfnt(with(base_tables(), "head", head(1000, 2)));
    std::weak_ptr<const tables::FontData> weak;
    {
        const auto f = open(b);
        ASSERT_TRUE(f.has_value());
        EXPECT_TRUE(f->italic);
        // `self` has to be a weak pointer: a shared one would form a cycle, and the record would
        // never be freed.
        EXPECT_EQ(f->font_data->self.lock(), f->font_data);
        weak = f->font_data;
        // Clearing the caller's buffer shows whether the face holds its own bytes; a mere view of
        // `b` would now compare equal to it.
        std::fill(b.begin(), b.end(), 0);
        EXPECT_FALSE(std::ranges::equal(f->font_data->file->complete().value(), b));
    }
    // The block above has ended, so the face is gone and with it the last owner.
    EXPECT_TRUE(weak.expired());  // the record does not keep itself alive
}

// A 'kern' table of `n` format-0 subtables, subtable i holding the pair (i, i + 1) with value i.
Bytes kern(int n, int short_at = -1) {
    Be b;
    b.u16(0).u16(n);
    // A complete subtable is 14 bytes of header and one 6-byte pair, 20 in all. The one at
    // `short_at` declares 14, which leaves no room for the pair, although its bytes are still
    // written.
    for (int i = 0; i < n; ++i) b.u16(0).u16(i == short_at ? 14 : 20).u16(1).u16(1).zeros(6).u16(i).u16(i + 1).u16(i);
    return b.out;
}

TEST(SfntFace, SmallTables) {
    std::vector<tt::kern::KernPair> first32;
    for (int i = 0; i < 32; ++i)
        first32.push_back({static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(i + 1), static_cast<std::int16_t>(i)});
    // Only the first 32 of the 40 subtables are read; the rest are ignored without an error.
    EXPECT_EQ(tt::kern::parse_kern(kern(40)), first32);
    // Subtables 0, 1 and 2 give a pair each, and the short one ends the reading, so the intact
    // ones after it are not used.
    EXPECT_EQ(tt::kern::parse_kern(kern(40, 3))->size(), 3U);
    // Equal keys reduce to the first in file order; sorted by (left, right).
    const Bytes dup = Be().u16(0).u16(1).u16(0).u16(32).u16(1).u16(3).zeros(6).u16(5).u16(1).u16(7).u16(2).u16(1)
                          .u16(8).u16(5).u16(1).u16(9).out;
    // The file holds (5, 1) = 7, (2, 1) = 8 and (5, 1) = 9; the 9 is dropped.
    EXPECT_EQ(tt::kern::parse_kern(dup), (std::vector<tt::kern::KernPair>{{2, 1, 8}, {5, 1, 7}}));

    // hdmx for 2 glyphs: records of 4 bytes (2 + 5 rounded down to 4); the size field may carry 0xFFFF above.
    const Bytes hdmx = Be().u16(0).u16(2).u32(0xFFFF0004).u8(20).u8(9).u8(1).u8(2).u8(10).u8(9).u8(3).u8(4).out;
    const auto h = tt::hdmx::parse_hdmx(hdmx, 2);
    ASSERT_TRUE(h.has_value());
    // The file lists size 20 before 10, but the records come back in ascending order. The 9 after
    // each size, the maximum width, is not kept.
    EXPECT_EQ(h->records, (std::vector<tt::hdmx::DeviceRecord>{{{3, 4}, 10}, {{1, 2}, 20}}));
    Bytes many = hdmx;
    // Bytes 2 and 3 are the record count, so this makes it 0x0100. Such a count refuses the whole
    // table, unlike a missing tail, which only shortens the list.
    many[2] = 1;  // 256 records
    many[3] = 0;
    EXPECT_FALSE(tt::hdmx::parse_hdmx(many, 2).has_value());
    // Four glyphs need records of (4 + 5) rounded down to 8 bytes, which does not agree with the 4
    // in the size field.
    EXPECT_FALSE(tt::hdmx::parse_hdmx(hdmx, 4).has_value());
    // A record that does not fit ends the list.
    EXPECT_EQ(tt::hdmx::parse_hdmx(Bytes(hdmx.begin(), hdmx.end() - 1), 2)->records.size(), 1U);

    // Values are signed 16-bit and scaled by 64: 0xFFFF is -1 and gives -64, 2 gives 128.
    EXPECT_EQ(tt::cvt::parse_cvt(Bytes{0xFF, 0xFF, 0, 2}), (std::vector<std::int32_t>{-64, 128}));
    EXPECT_EQ(tt::gasp::parse_gasp(Bytes{0, 1, 0, 1, 0, 8, 0, 2}),
              (tt::gasp::GaspTable{1, {{8, 2}}}));
    // Two ranges are announced and one is there; the table is refused, not cut to what fits.
    EXPECT_FALSE(tt::gasp::parse_gasp(Bytes{0, 1, 0, 2, 0, 8, 0, 2}).has_value());

    // 'BDF ': one strike at ppem 12 with an atom, an integer, a cardinal and an unkept item.
    Be bdf;
    // The strings start at 52: 8 bytes of header, 4 for the one strike and 4 items of 10 bytes
    // each.
    bdf.u16(1).u16(1).u32(8 + 4 + 40).u16(12).u16(4);
    // Each item is a name offset, a type and a value. Types 0x10, 0x12 and 0x13 are an atom, an
    // integer and a cardinal; 0x03 lacks the 0x10 bit and is left out. For an atom the value is
    // again an offset into the strings, here 2, which is "x".
    bdf.u32(0).u16(0x10).u32(2).u32(4).u16(0x12).u32(0xFFFFFFFF).u32(6).u16(0x13).u32(7).u32(6).u16(0x03).u32(1);
    // The strings lie at offsets 0, 2, 4 and 6, each with its terminating zero, and the items
    // above refer to them by these numbers.
    bdf.u8('A').u8(0).u8('x').u8(0).u8('B').u8(0).u8('C').u8(0);
    const auto t = font::parse_sfnt_bdf(bdf.out);
    ASSERT_TRUE(t.has_value());
    ASSERT_EQ(t->strikes.size(), 1U);
    EXPECT_EQ(t->strikes[0].ppem, 12);
    ASSERT_EQ(t->strikes[0].properties.size(), 3U);
    EXPECT_EQ(t->strikes[0].properties[0].atom, "x");
    // The same 32 bits, 0xFFFFFFFF, must be read as signed for this type.
    EXPECT_EQ(t->strikes[0].properties[1].integer, -1);
    EXPECT_EQ(t->strikes[0].properties[2].cardinal, 7U);
    Bytes no_nul = bdf.out;
    // This overwrites the zero that ends the last string; without it the whole table is refused.
    no_nul.back() = 'D';
    EXPECT_FALSE(font::parse_sfnt_bdf(no_nul).has_value());
}

TEST(FaceOpening, Detection) {
    const FontError short_header = FontError::invalid_truetype_font("data too short for SFNT header");
    struct Case {
        const char* what;
        Bytes bytes;
        FontError want;
    };
    // A PFB segment: the marker 0x80, type 1 for text, a little-endian length of 4, then exactly 4
    // bytes.
    Bytes pfb = {0x80, 0x01, 4, 0, 0, 0, '%', '!', 'P', 'S'};
    Bytes pfb_long = pfb;
    pfb_long[2] = 5;  // the segment reaches past the file: not Type 1
    // The expected message shows which reader took the data. Twenty zero bytes end in the BDF
    // reader and sixteen in the sfnt one, and the PFB with an overlong segment falls through to
    // the sfnt reader, where its 10 bytes are too few for a header.
    const std::vector<Case> cases = {
        {"20 zero bytes", Bytes(20, 0), FontError(FontErrorKind::InvalidFileFormat, "BDF stream ended before a complete line")},
        {"16 zero bytes", Bytes(16, 0), FontError::invalid_truetype_font("unknown sfVersion: 0x00000000")},
        {"1 byte", Bytes{'S'}, short_header},
        {"FNT", Bytes{0, 3, 0x41}, FontError::invalid_truetype_font("Windows FNT header too short")},
        {"PCF", Bytes{1, 'f', 'c', 'p'}, FontError::invalid_truetype_font("PCF stream operation: table count")},
        {"BDF", Bytes{'\r', '\n', ' ', 'S', 'T', 'A', 'R', 'T', 'F', 'O', 'N', 'T', ' ', '2'},
         FontError(FontErrorKind::BdfHeaderCorrupted)},
        {"BDF with a BOM", Bytes{0xEF, 0xBB, 0xBF, 'S', 'T', 'A', 'R', 'T', 'F', 'O', 'N', 'T'},
         FontError::invalid_truetype_font("unknown sfVersion: 0xEFBBBF53")},
        {"BDF with a stray byte", Bytes{'S', 'T', 'A', 'R', 'T', 'F', 'O', 'N', 'T', ' ', '2', ' ', 0xFF},
         FontError::invalid_truetype_font("unknown sfVersion: 0x53544152")},
        {"PFB", pfb, FontError::invalid_truetype_font("Type 1 missing FontName")},
        {"PFB segment past the end", pfb_long, FontError::invalid_truetype_font("data too short for offset table (need 12 bytes)")},
    };
    for (const auto& c : cases) {
        const auto f = open(c.bytes);
        ASSERT_FALSE(f.has_value()) << c.what;
        EXPECT_EQ(f.error(), c.want) << c.what << ": " << f.error().display();
    }
    // The ideographic space U+3000 is skipped like the ASCII blanks and line ends before it.
    EXPECT_EQ(font::first_bdf_keyword("\n \t\r\n\u3000FONT x"), "FONT");
    EXPECT_FALSE(font::is_bdf_probe_keyword("STARTPROPERTIES"));
}

// Readers of unbounded files stop after a prefix that no format could start with.
TEST(FaceOpening, PrefixesThatMayOpen) {
    const auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    // The PFB prefix claims a segment of 0x7FFFFFFF bytes and still passes, because a prefix
    // cannot show where the file ends; opening the same bytes as a whole file would reject the
    // segment. "true" is refused here just as the directory parser refuses that version.
    const std::vector<std::pair<Bytes, bool>> cases = {
        {{0x00, 0x01, 0x00, 0x00, 0x00, 0x0C}, true}, {text("OTTO"), true}, {text("ttcf"), true},
        {{1, 'f', 'c', 'p'}, true}, {text("PFR0"), true}, {{0, 2, 0x41}, true}, {{0, 3}, true},
        {text("%!PS-AdobeFont-1.0: X"), true}, {{0x80, 0x01, 0xFF, 0xFF, 0xFF, 0x7F, '%', '!'}, true},
        {text("\r\n COMMENT x\nSTARTFONT 2.1"), true},
        {Bytes(1 << 16, 0), false}, {text("true"), false}, {text("wOFF"), false}, {text("STARTPROPERTIES 1"), false},
        {text("GIF89a"), false}, {{}, false},
    };
    // At most 8 bytes are printed, so the 65536 zeros do not flood a failure message.
    for (const auto& [prefix, may] : cases)
        EXPECT_EQ(Font::may_open_as_face(prefix), may) << std::string(prefix.begin(), prefix.begin() + std::min<std::size_t>(prefix.size(), 8));
}

TEST(FaceOpening, DebianFacesMatchFontTools) {
    struct Case {
        const char* path;
        // Identifies the font release: the figures beside it hold only for a file of exactly this
        // size.
        std::uintmax_t size;
        const char* family;
        const char* style;
        std::uint16_t upem;
        std::uint16_t glyphs;
        std::size_t kern_pairs;
    };
    const Case cases[] = {
        {DEJAVU_SANS, 759720, "DejaVu Sans", "Book", 2048, 6253, 2727},
        {"/usr/share/fonts/opentype/freefont/FreeSans.otf", 857468, "FreeSans", "Regular", 1000, 6272, 464},
        {"/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf", 512672, "Noto Sans", "Regular", 1000, 3317, 0},
    };
    for (const auto& c : cases) {
        const Bytes bytes = read_file(c.path);
        // A missing font reads as empty, so this covers both a font that is not installed and one
        // from another release.
        if (bytes.size() != c.size) {
            std::cerr << "skipping " << c.path << ": missing or not the version of the goldens\n";
            // Goes on to the next font, where GTEST_SKIP would leave the test and drop the
            // remaining ones.
            continue;
        }
        const auto f = open(bytes);
        ASSERT_TRUE(f.has_value()) << c.path << ": " << f.error().display();
        EXPECT_EQ(f->family_name, c.family);
        EXPECT_EQ(f->style_name, c.style);
        EXPECT_EQ(f->font_data->head.units_per_em, c.upem);
        EXPECT_EQ(f->font_data->maxp.num_glyphs, c.glyphs);
        // A font without 'kern' counts as 0 pairs.
        EXPECT_EQ(f->font_data->kern ? f->font_data->kern->size() : 0U, c.kern_pairs) << c.path;
        EXPECT_EQ(f->default_charmap >= 0, true);
    }
    const Bytes dejavu = read_file(DEJAVU_SANS);
    if (dejavu.size() == 759720) {
        // Used without a check because the loop has already opened this same file and would have
        // left the test on failure.
        const auto f = open(dejavu);
        // Each range holds its upper size limit and its flags: up to 8, then up to 65535, which
        // takes in all larger sizes.
        EXPECT_EQ(f->font_data->gasp, (tt::gasp::GaspTable{0, {{8, 2}, {65535, 3}}}));
        EXPECT_EQ(f->font_data->cvt->size(), 255U);
        // The opened face serves glyph loading: 'A' is glyph 36.
        EXPECT_TRUE(f->font_data->load_glyph_outline(36).has_value());
    }
}

}  // namespace face_open_test
}  // namespace glyphmill::test
