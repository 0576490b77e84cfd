// Header and metric tables: head, maxp, hhea, hmtx, vhea, vmtx, OS/2 and post.

#include <gtest/gtest.h>

#include <sstream>

#include "be_reader.hpp"
#include "tables.hpp"
#include "test_util.hpp"

namespace glyphmill::tt {
namespace metrics_test {

using test::Be;
using test::Bytes;

// Splits first on whitespace, then on commas, so "1,2 3" gives 1, 2, 3. An empty row gives an
// empty vector. std::stoi throws on a piece that does not start with a number, so "1,,2" ends the
// test with an exception.
std::vector<int> ints(const std::string& s) {
    std::vector<int> out;
    std::istringstream in(s);
    std::string w;
    while (in >> w) {
        std::istringstream part(w);
        std::string n;
        while (std::getline(part, n, ',')) out.push_back(std::stoi(n));
    }
    return out;
}

// The generated font read here equals what fontTools reads from it.
TEST(MetricTables, EqualFontToolsOnAGeneratedFont) {
    const Bytes font = test::read_fixture("tiny_tables.ttf");
    ASSERT_FALSE(font.empty());
    auto want = test::read_expected("tiny_tables.expected");
    const auto fd = test::font_data_from_sfnt(font);
    const auto& h = fd->head;
    // ints() carries no field names, so the order in this list has to match the order of the
    // numbers in the expected row. The same holds for the lists below.
    EXPECT_EQ((std::vector<int>{h.units_per_em, h.x_min, h.y_min, h.x_max, h.y_max, h.index_to_loc_format, h.flags,
                                h.mac_style, h.lowest_rec_ppem}),
              ints(want["head"]));
    const auto& m = fd->maxp;
    EXPECT_EQ((std::vector<int>{m.num_glyphs, m.max_points, m.max_contours, m.max_twilight_points, m.max_storage,
                                m.max_function_defs, m.max_instruction_defs, m.max_stack_elements,
                                m.max_component_depth}),
              ints(want["maxp"]));
    const auto& hh = fd->hhea;
    EXPECT_EQ((std::vector<int>{hh.ascender, hh.descender, hh.line_gap, hh.advance_width_max, hh.number_of_h_metrics}),
              ints(want["hhea"]));
    // hmtx: long metrics, then the bearings of the glyphs that share the last advance.
    ASSERT_EQ(fd->hmtx.long_count(), 6u);
    // Six long metrics and two bearings cover eight glyphs: glyphs 6 and 7 have bearings of their
    // own but take the advance of glyph 5.
    ASSERT_EQ(fd->hmtx.bearing_count(), 2u);
    std::vector<int> hmtx;
    // Advance and bearing alternate, so the expected row holds two numbers for each glyph.
    for (std::size_t g = 0; g < m.num_glyphs; ++g) {
        hmtx.push_back(fd->hmtx.advance(g).value());
        hmtx.push_back(fd->hmtx.bearing(g).value());
    }
    EXPECT_EQ(hmtx, ints(want["hmtx"]));
    // Vertical metrics.
    const auto vhea = vhea::parse_vhea(*find_table_bytes(font, fd->tables, tag("vhea")));
    ASSERT_TRUE(vhea.has_value());
    EXPECT_EQ((std::vector<int>{vhea->advance_height_max, vhea->num_of_long_ver_metrics}), ints(want["vhea"]));
    const auto vmtx_bytes = *find_table_bytes(font, fd->tables, tag("vmtx"));
    // A vmtx table does not store its own counts. The glyph count comes from maxp and the number
    // of long metrics from vhea, so both are read before it.
    const auto vmtx = vmtx::read_vmtx(FileRange::copy_of(vmtx_bytes), m.num_glyphs, vhea->num_of_long_ver_metrics);
    ASSERT_TRUE(vmtx.has_value());
    std::vector<int> v;
    for (std::size_t g = 0; g < m.num_glyphs; ++g) {
        v.push_back(vmtx->advance(g).value());
        v.push_back(vmtx->bearing(g).value());
    }
    EXPECT_EQ(v, ints(want["vmtx"]));
    ASSERT_TRUE(fd->os2.has_value());
    const auto& o = *fd->os2;
    // Braces do not allow a narrowing conversion, so the unsigned 32-bit code page range needs the
    // cast to int.
    EXPECT_EQ((std::vector<int>{o.version, o.us_weight_class, o.fs_selection, o.s_typo_ascender, o.s_typo_descender,
                                o.s_typo_line_gap, o.us_win_ascent, o.us_win_descent,
                                static_cast<int>(o.ul_code_page_range1), o.sx_height, o.s_cap_height, o.us_max_context}),
              ints(want["os2"]));
    ASSERT_TRUE(fd->post.has_value());
    const auto& p = *fd->post;
    EXPECT_EQ(p.version, 0x00020000u);
    EXPECT_EQ((std::vector<int>{p.underline_position, p.underline_thickness, static_cast<int>(p.is_fixed_pitch)}),
              ints(want["post"]));
    EXPECT_EQ(std::vector<int>(p.glyph_name_indices.begin(), p.glyph_name_indices.end()), ints(want["post_indices"]));
    std::string names;
    for (const auto& n : p.names) names += (names.empty() ? "" : " ") + n;
    EXPECT_EQ(names, want["post_names"]);
}

// Builds a head table with flags at byte 16, units_per_em at 18, the four bounds at 36 to 43,
// mac_style at 44, lowest_rec_ppem at 46 and index_to_loc_format at 50. The writes come to 56
// bytes and the resize cuts them to `length`, so 53 gives a table one byte short.
Bytes head_with(std::uint16_t units_per_em, std::size_t length = 54) {
    Be b;
    b.zeros(16).u16(0x000B).u16(units_per_em).zeros(16).u16(0xFFF0).u16(0xFFE0).u16(1000).u16(900);
    b.u16(2).u16(9).u16(2).u16(0xFFFF).u16(1).u16(0);
    b.out.resize(length);
    return b.out;
}

// A one-table sfnt around `table`, with the record's length as given.
Bytes sfnt_with(const char* t, const Bytes& table, std::uint32_t length) {
    // The table starts at byte 28, right after the 12-byte header and one 16-byte record. The
    // length is written as given and not taken from `table`, which lets a record claim more bytes
    // than the file has.
    Be b;
    b.u32(SFNT_VERSION_TRUETYPE).u16(1).zeros(6).tag(t).u32(0).u32(28).u32(length).bytes(table);
    return b.out;
}

TEST(Head, ChecksAndFields) {
    struct Case {
        const char* name;
        Bytes font;
        // Empty when the read has to succeed.
        std::optional<FontError> error;
    };
    // Both ends of the units_per_em range, 16 and 16384, are accepted, and the values next to them
    // fail. A record of 55 bytes over 54 stored ones counts as a missing table, not as a short
    // one.
    const std::vector<Case> cases = {
        {"em_15", sfnt_with("head", head_with(15), 54), FontError::invalid_table("head: units_per_em 15 is outside 16..=16384")},
        {"em_16385", sfnt_with("head", head_with(16385), 54),
         FontError::invalid_table("head: units_per_em 16385 is outside 16..=16384")},
        {"em_16", sfnt_with("head", head_with(16), 54), std::nullopt},
        {"em_16384", sfnt_with("head", head_with(16384), 54), std::nullopt},
        {"length_53", sfnt_with("head", head_with(1000, 53), 53),
         FontError::invalid_truetype_font("head table too short (need 54 bytes)")},
        {"beyond_file", sfnt_with("head", head_with(1000), 55), FontError::invalid_truetype_font("missing 'head' table")},
        {"missing", sfnt_with("maxp", head_with(1000), 54), FontError::invalid_truetype_font("missing 'head' table")},
    };
    for (const auto& c : cases) {
        // The directory has to parse in every case, even with the record that runs past the file,
        // so the expected errors come from read_head.
        const auto records = parse_table_directory_at(c.font, 0).value();
        const auto h = tables::read_head(c.font, records);
        if (c.error) {
            ASSERT_FALSE(h.has_value()) << c.name;
            EXPECT_EQ(h.error(), *c.error) << c.name;
        } else {
            ASSERT_TRUE(h.has_value()) << c.name << ": " << h.error().display();
        }
    }
    const Bytes font = sfnt_with("head", head_with(2048), 54);
    // The bounds are read as signed: 0xFFF0 is -16 and 0xFFE0 is -32. The location format 0xFFFF
    // comes back as -1, without an error from read_head.
    const tables::HeadTable want{2048, -16, -32, 1000, 900, -1, 0x000B, 2, 9};
    EXPECT_EQ(tables::read_head(font, parse_table_directory_at(font, 0).value()).value(), want);
}

// After the 4-byte version come 16-bit values, so function_defs lies at byte 20 and the component
// depth, 21, at byte 30. The final 22 starts at byte 32, past the fields that are read.
Bytes maxp_v1(std::uint16_t function_defs) {
    Be b;
    b.u32(0x00010000).u16(300).u16(11).u16(12).u16(13).u16(14).u16(2).u16(15).u16(16).u16(function_defs).u16(17).u16(18);
    b.u16(19).u16(20).u16(21).u16(22);
    return b.out;
}

TEST(Maxp, VersionsAndTheFunctionDefinitionFloor) {
    using maxp::MaxpTable;
    // Five bytes end inside the glyph count. That gives a default table, not an error, unlike a
    // version 1 table that is cut short.
    EXPECT_EQ(maxp::parse_maxp(Bytes{0, 0, 0x50, 0, 1}).value(), MaxpTable{});
    EXPECT_EQ(maxp::parse_maxp(Bytes{0, 0, 0x50, 0, 1, 2}).value(), MaxpTable{0x0102});  // version 0.5
    // The function definition count is raised to at least 64: 0 becomes 64, while 64 and 65 stay
    // as they are. The other fields keep their stored values.
    EXPECT_EQ(maxp::parse_maxp(maxp_v1(0)).value(), (MaxpTable{300, 11, 12, 15, 16, 64, 17, 18, 21}));
    EXPECT_EQ(maxp::parse_maxp(maxp_v1(65)).value().max_function_defs, 65);
    EXPECT_EQ(maxp::parse_maxp(maxp_v1(64)).value().max_function_defs, 64);
    const Bytes v1 = maxp_v1(0);
    // 31 bytes cut the component depth at byte 30 in half.
    EXPECT_EQ(maxp::parse_maxp(Bytes(v1.begin(), v1.begin() + 31)).error(),
              FontError::invalid_truetype_font("maxp version 1 table too short (need 32 bytes)"));
}

TEST(HheaVhea, ShortTablesFail) {
    Be h;
    // 36 bytes: ascender at 4, descender at 6 (0xFE00 is -512), line gap at 8, largest advance at
    // 10 and the count of long metrics at 34. The same bytes serve both parsers, and vhea keeps
    // just the last two values.
    h.zeros(4).u16(0x0700).u16(0xFE00).u16(5).u16(2000).zeros(22).u16(7);
    EXPECT_EQ(hhea::parse_hhea(h.out).value(), (hhea::HheaTable{0x700, -512, 5, 2000, 7}));
    EXPECT_EQ(vhea::parse_vhea(h.out).value(), (vhea::VheaTable{2000, 7}));
    const Bytes twenty(20, 0);
    EXPECT_EQ(hhea::parse_hhea(twenty).error(), FontError::invalid_truetype_font("hhea table too short (need 36 bytes)"));
    EXPECT_EQ(vhea::parse_vhea(twenty).error(), FontError::invalid_truetype_font("vhea table too short (need 36 bytes)"));
}

TEST(Hmtx, CountsAndSizes) {
    // Two long metrics of 4 bytes, (500, -2) and (600, 3), then one 2-byte bearing: 10 bytes for
    // three glyphs.
    const Bytes table = Be{}.u16(500).u16(0xFFFE).u16(600).u16(3).u16(7).out;
    const std::pair<std::uint16_t, std::int16_t> longs[] = {{500, -2}, {600, 3}};
    const std::int16_t seven[] = {7};
    // Past the long metrics the last advance; past the bearings 0.
    for (const auto& t : {hmtx::parse_hmtx(table, 2, 3).value(), hmtx::HmtxTable::of(longs, seven)}) {
        EXPECT_EQ((std::vector<int>{t.advance(0).value(), t.bearing(0).value(), t.advance(2).value(),
                                    t.bearing(2).value(), t.advance(9).value(), t.bearing(9).value()}),
                  (std::vector<int>{500, -2, 600, 7, 600, 0}));
        EXPECT_EQ(t.long_count(), 2u);
        EXPECT_EQ(t.bearing_count(), 1u);
    }
    // With as many long metrics as glyphs no bearings follow, and the two bytes left over are no
    // error.
    EXPECT_EQ(hmtx::parse_hmtx(table, 2, 2).value().bearing_count(), 0u);
    EXPECT_EQ(hmtx::HmtxTable{}.advance(3).value(), 0);
    // The number of long metrics has to lie between 1 and the glyph count, so 0 and 4 of 3 fail.
    EXPECT_EQ(hmtx::parse_hmtx(table, 0, 3).error(), FontError::invalid_truetype_font("hmtx: num_hmetrics out of range"));
    EXPECT_EQ(hmtx::parse_hmtx(table, 4, 3).error(), FontError::invalid_truetype_font("hmtx: num_hmetrics out of range"));
    // Two long metrics and two bearings need 2 * 4 + 2 * 2 = 12 bytes.
    EXPECT_EQ(hmtx::parse_hmtx(table, 2, 4).error(),
              FontError::invalid_truetype_font("hmtx table too short: need 12 bytes, have 10"));
}

TEST(Vmtx, MissingIsNoneMalformedIsEmpty) {
    const Bytes table = Be{}.u16(1000).u16(5).u16(6).out;
    const auto file = FileRange::copy_of(table);
    const auto read = vmtx::read_vmtx(file, 2, 1);
    EXPECT_EQ(read->bearing_count(), 1u);
    EXPECT_EQ(read->bearing(1).value(), 6);
    // A count out of range, a table too short.
    for (const auto& empty : {vmtx::read_vmtx(file, 2, 0), vmtx::read_vmtx(file, 9, 1)}) {
        ASSERT_TRUE(empty.has_value());
        EXPECT_EQ(empty->long_count() + empty->bearing_count(), 0u);
    }
    EXPECT_FALSE(vmtx::read_vmtx(std::nullopt, 2, 1).has_value());
}

TEST(Os2, FieldsFollowTheLengthNotTheVersion) {
    Be b;
    // Bytes 62 and 63 hold fs_selection and bytes 76 and 77 us_win_descent, which ends the 78
    // bytes that parse_os2 needs at least.
    b.u16(5).zeros(60).u16(0x0140).zeros(76 - 64).u16(0x1234);
    ASSERT_EQ(b.size(), 78u);
    EXPECT_FALSE(os2::parse_os2(Bytes(b.out.begin(), b.out.end() - 1)).has_value());
    const auto v0 = os2::parse_os2(b.out);
    ASSERT_TRUE(v0.has_value());
    EXPECT_EQ(v0->version, 5);
    EXPECT_EQ(v0->fs_selection, 0x0140);
    EXPECT_EQ(v0->us_win_descent, 0x1234);
    EXPECT_EQ(v0->ul_code_page_range1, 0u);
    b.u32(0x11111111).u32(0x22222222).u16(0x0333);  // 88 bytes: through sxHeight
    // 86 bytes take in both code page ranges but stop just before sx_height, which therefore stays
    // 0 although the version is 5.
    const auto v = os2::parse_os2(Bytes(b.out.begin(), b.out.begin() + 86));
    EXPECT_EQ(v->ul_code_page_range2, 0x22222222u);
    EXPECT_EQ(v->sx_height, 0);
    EXPECT_EQ(os2::parse_os2(b.out)->sx_height, 0x0333);
}

Bytes post_header(std::uint32_t version) {
    // 32 bytes, with the underline position at 8 (0xFF9C is -100), the thickness at 10 and the
    // fixed pitch flag at 12.
    return Be{}.u32(version).u32(0).u16(0xFF9C).u16(50).u32(1).zeros(16).out;
}

TEST(Post, NamesOfVersions2And25) {
    EXPECT_FALSE(post::parse_post(Bytes(15, 0)).has_value());
    const auto v1 = post::parse_post(post_header(0x00010000));
    ASSERT_TRUE(v1.has_value());
    EXPECT_EQ((post::PostTable{0x00010000, -100, 50, 1, {}, {}}), *v1);

    // Version 2.0 whose largest index is 258: one custom name, with an invalid byte.
    Be one;
    // Three glyphs with indices 0, 258 and 36, then one name with its length in front. Indices
    // from 258 on point into the stored names, so 258 is names[0].
    one.bytes(post_header(0x00020000)).u16(3).u16(0).u16(258).u16(36).u8(3).u8('a').u8(0xFF).u8('b');
    const auto p1 = post::parse_post(one.out).value();
    EXPECT_EQ(p1.glyph_name_indices, (std::vector<std::uint16_t>{0, 258, 36}));
    // The byte 0xFF turns into U+FFFD, three bytes in UTF-8. The literal is split because "b"
    // would otherwise be read as another digit of the hex escape.
    EXPECT_EQ(p1.names, std::vector<std::string>{"a\xEF\xBF\xBD" "b"});
    // Skipping the names keeps the header the face reads.
    EXPECT_EQ((post::PostTable{0x00020000, -100, 50, 1, {}, {}}), post::parse_post(one.out, post::GlyphNames::Skip));

    // Indices up to 300 with ten names stored, the last cut short: names 11 to 43 are ".notdef".
    Be many;
    // The largest index decides how many names there are: 300 - 258 + 1 = 43.
    many.bytes(post_header(0x00020000)).u16(1).u16(300);
    for (int i = 0; i < 9; ++i) many.u8(2).u8('n').u8('0' + i);
    // The length says 5 but one byte is left, so the name is kept as "x".
    many.u8(5).u8('x');
    const auto p2 = post::parse_post(many.out).value();
    ASSERT_EQ(p2.names.size(), 43u);
    EXPECT_EQ(p2.names[8], "n8");
    EXPECT_EQ(p2.names[9], "x");
    for (std::size_t i = 10; i < 43; ++i) EXPECT_EQ(p2.names[i], ".notdef") << i;

    // Too short for the glyph count's indices, or no glyphs: no lists.
    EXPECT_TRUE(post::parse_post(Be{}.bytes(post_header(0x00020000)).u16(2).u16(0).out)->glyph_name_indices.empty());
    EXPECT_TRUE(post::parse_post(Be{}.bytes(post_header(0x00020000)).u16(0).out)->glyph_name_indices.empty());

    // Version 2.5: glyph g's index is g + offset when that is a standard name (0 to 257).
    Be v25;
    // The offsets are signed bytes: 5, -2, -1 and -128. Glyph 0 gives 5, glyph 1 gives -1 and so
    // 0, glyph 2 gives 1, glyph 3 gives -125 and so 0.
    v25.bytes(post_header(0x00025000)).u16(4).u8(5).u8(0xFE).u8(255).u8(0x80);
    EXPECT_EQ(post::parse_post(v25.out)->glyph_name_indices, (std::vector<std::uint16_t>{5, 0, 1, 0}));
    Be top;
    top.bytes(post_header(0x00025000)).u16(2).u8(127).u8(127);
    EXPECT_EQ(post::parse_post(top.out)->glyph_name_indices, (std::vector<std::uint16_t>{127, 128}));
    Be over;
    // The lowest offset, -128, takes glyph 385 to 257, the last standard name, so glyph 386 has no
    // offset that reaches one. With 387 glyphs the list stays empty, although all the offsets are
    // stored.
    over.bytes(post_header(0x00025000)).u16(387);
    over.zeros(387);
    EXPECT_TRUE(post::parse_post(over.out)->glyph_name_indices.empty());
}

}  // namespace metrics_test
}  // namespace glyphmill::tt
