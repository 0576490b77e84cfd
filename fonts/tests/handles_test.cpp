// Face handles: opening, shared opening, the size-handle and charmap registries, the
// glyph-style map and the available sizes.

#include <gtest/gtest.h>

#include "autohint/styles.hpp"
#include "ffi/handles.hpp"
#include "test_util.hpp"

namespace glyphmill::ffi::handles {
namespace handles_test {

using Bytes = FileBytes::Shared;

// Default settings for most openings here. It is const, so a test that needs another interpreter
// version, CFF setting or module list changes an FT_Library of its own.
const FT_Library LIBRARY;

// Moves the bytes into a shared holder. A test that must pass the very same holder twice keeps the
// result, as SharedOpening does; a second call wraps a separate copy of equal bytes.
Bytes share(test::Bytes b) { return FileBytes::of(std::move(b)); }

// Packs the first character into the top byte, so "unic" gives 0x756E6963. Going through uint8_t
// first keeps a character above 0x7F from being sign-extended over the others. The string must
// have at least four characters, since the length is not checked.
constexpr std::uint32_t tag(const char* t) {
    return std::uint32_t{static_cast<std::uint8_t>(t[0])} << 24 | std::uint32_t{static_cast<std::uint8_t>(t[1])} << 16 |
           std::uint32_t{static_cast<std::uint8_t>(t[2])} << 8 | static_cast<std::uint8_t>(t[3]);
}

// Each failing case checks the numeric code that the handle layer returns, and asserts the failure
// first because error() is read from the result right after.
TEST(FaceHandles, OpeningFailures) {
    // An 'hmtx' record past the end fails before any parsing.
    test::Bytes bytes = test::read_fixture("tiny_composites.ttf");
    // The table count is the big-endian 16-bit word at byte 4 of the sfnt header.
    const std::size_t n = std::size_t{bytes[4]} << 8 | bytes[5];
    for (std::size_t i = 0; i < n; ++i) {
        // Directory records follow the 12-byte header at 16 bytes each: tag at 0, checksum at 4,
        // offset at 8, length at 12.
        const std::size_t r = 12 + 16 * i;
        // Byte 12 of a record is the top byte of the table's length. Setting it to 0x7F makes the
        // length at least 0x7F000000, far past the end of the fixture, while the offset stays
        // valid.
        if (bytes[r] == 'h' && bytes[r + 1] == 'm' && bytes[r + 2] == 't' && bytes[r + 3] == 'x') bytes[r + 12] = 0x7F;
    }
    const auto past = FT_New_Memory_Face_Owned(LIBRARY, share(bytes), 0, 12);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().code, 2);
    // An unknown sfnt version: 85 below 17 bytes, else 3.
    const auto short_data = FT_New_Memory_Face_Owned(LIBRARY, share(test::Bytes(16, 'x')), 0, 12);
    ASSERT_FALSE(short_data);
    EXPECT_EQ(short_data.error().code, 85);
    // One byte more than the case above, with the same unknown version 'xxxx', so the two cases
    // pin both sides of the length limit.
    const auto long_data = FT_New_Memory_Face_Owned(LIBRARY, share(test::Bytes(17, 'x')), 0, 12);
    ASSERT_FALSE(long_data);
    EXPECT_EQ(long_data.error().code, 3);
    // Other engine errors carry their converted code: a face index past the file's faces.
    const auto past_index = FT_New_Memory_Face_Owned(LIBRARY, share(test::read_fixture("tiny_cmaps.ttf")), 3, 12);
    ASSERT_FALSE(past_index);
    EXPECT_EQ(past_index.error().code, 6) << past_index.error().error.display();
}

// The tag comes from the kind of face together with the platform and encoding ids, and 0 means
// that no encoding is known for them. The same pair (0, 3) is Unicode in an sfnt face but gives 0
// in BDF and PCF faces.
TEST(FaceHandles, CharmapTags) {
    using font::FaceKindTag;
    EXPECT_EQ(charmap_encoding_tag(FaceKindTag::Sfnt, 3, 10), tag("unic"));
    EXPECT_EQ(charmap_encoding_tag(FaceKindTag::Sfnt, 3, 7), 0U);
    EXPECT_EQ(charmap_encoding_tag(FaceKindTag::Sfnt, 3, 0), tag("symb"));
    EXPECT_EQ(charmap_encoding_tag(FaceKindTag::Sfnt, 0, 3), tag("unic"));
    EXPECT_EQ(charmap_encoding_tag(FaceKindTag::Bdf, 0, 3), 0U);
    EXPECT_EQ(charmap_encoding_tag(FaceKindTag::Pcf, 0, 3), 0U);
    EXPECT_EQ(charmap_encoding_tag(FaceKindTag::Sfnt, 1, 0), tag("armn"));
    EXPECT_EQ(charmap_encoding_tag(FaceKindTag::Sfnt, 7, 3), tag("lat1"));
    EXPECT_EQ(charmap_encoding_tag(FaceKindTag::Sfnt, 7, 4), 0U);
}

// The registries are shared by all live faces, so the counts are compared with those taken before
// opening instead of with fixed numbers. The inner block ends the life of the face, which is what
// the checks after it rely on.
TEST(FaceHandles, RegistriesFollowTheFaces) {
    const test::Bytes dejavu = test::read_file(test::DEJAVU_SANS);
    if (dejavu.empty()) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    const std::size_t sizes_before = size_handle_count();
    const std::size_t charmaps_before = charmap_metadata_count();
    // Kept outside the block so that the handle can still be looked up once its face is gone.
    std::uint64_t handle = 0;
    {
        FT_Face face = FT_New_Memory_Face_Owned(LIBRARY, share(dejavu), 0, 12).value();
        ASSERT_NE(face->size, 0U);
        handle = face->size;
        EXPECT_EQ(size_handle_count(), sizes_before + 1);
        ASSERT_TRUE(size_handle_entry(handle));
        // The entry refers to the engine face weakly and has to be locked. A registry entry
        // therefore does not keep a face alive.
        EXPECT_EQ(size_handle_entry(handle)->first.lock(), face->face);
        const auto& records = face->charmaps.records();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(charmap_metadata_count(), charmaps_before + records.size());
        // Metadata is looked up by the address of the charmap record, so a record has to stay at
        // one address for as long as it is registered.
        const auto meta = charmap_metadata(records[0].get()).value();
        const auto& first = face->face->font.font_data->cmap.encodings[0];
        EXPECT_EQ(meta, (CharmapMetadata{first.format, first.language, 0}));
        // A new size republished: the active record's snapshot and the face's metrics.
        font::SizeRequest request{0, 20 * 64, 72, 72, font::SizeRequestType::Nominal};
        // The height is 20 x 64 in 26.6 units, which at 72 dpi is 20 pixels per em. The request
        // goes to the engine's font; the sync that follows brings the handle's copies up to date
        // and keeps the same size handle.
        ASSERT_EQ(face->face->font.request_size(request), font::SizeRequestStatus::Applied);
        sync_active_size_state(*face);
        EXPECT_EQ(face->size, handle);
        EXPECT_EQ(face->size_metrics.y_ppem, 20);
        EXPECT_EQ(face->sizes->sizes[0].snapshot.metrics.y_ppem, 20);
    }
    // Dropping the face removes its size handles and its charmap records.
    EXPECT_EQ(size_handle_count(), sizes_before);
    EXPECT_FALSE(size_handle_entry(handle));
    EXPECT_EQ(charmap_metadata_count(), charmaps_before);

    // Refused loads: no sizes.
    auto engine = std::make_shared<api::Face>(font::Font::memory_face(dejavu, 0, 12.0F).value());
    // The second argument marks the loads as refused. The handle is still built, but with an empty
    // size list and size 0, the value for no size handle.
    const FT_Face refused = face_to_ffi(engine, true, LIBRARY);
    EXPECT_TRUE(refused->sizes->sizes.empty());
    EXPECT_EQ(refused->size, 0U);
    EXPECT_EQ((std::array{refused->autohint_extra_a, refused->autohint_extra_b}), (std::array{0xFFFFFFFFU, 0xFFFFFFFFU}));
}

// Opening from a source face reuses its parsed tables when the bytes, the face index, the font
// type and the library settings allow it. Otherwise the result tests false, which the second half
// goes through one condition at a time.
TEST(FaceHandles, SharedOpening) {
    const test::Bytes dejavu = test::read_file(test::DEJAVU_SANS);
    if (dejavu.empty()) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    const Bytes bytes = share(dejavu);
    const FT_Face source = FT_New_Memory_Face_Owned(LIBRARY, bytes, 0, 12).value();
    const auto shared = FT_New_Memory_Face_From_Source(LIBRARY, *source, bytes, 0);
    ASSERT_TRUE(shared);
    // The new face has a FontData object of its own, so per-face state such as the outline cache
    // starts empty, while the parsed glyf data equals the source's.
    const auto& fd = *(*shared)->face->font.font_data;
    EXPECT_NE(&fd, source->face->font.font_data.get());
    EXPECT_EQ(fd.glyf, source->face->font.font_data->glyf);
    EXPECT_EQ(fd.outline_cache.size(), 0U);
    EXPECT_EQ((*shared)->shared_bytes, bytes);
    EXPECT_NE((*shared)->size, source->size);
    // Equal bytes elsewhere share too; another index, a CFF font or a variable font do not.
    EXPECT_TRUE(FT_New_Memory_Face_From_Source(LIBRARY, *source, share(dejavu), 0));
    EXPECT_FALSE(FT_New_Memory_Face_From_Source(LIBRARY, *source, bytes, 1));
    // If FreeSans is missing, only the CFF check is left out; the rest of the test still runs.
    const test::Bytes freesans = test::read_file("/usr/share/fonts/opentype/freefont/FreeSans.otf");
    if (!freesans.empty()) {
        const Bytes cff = share(freesans);
        // The source face is a temporary that lives until the end of the full expression, so the
        // reference stays valid during the call.
        EXPECT_FALSE(FT_New_Memory_Face_From_Source(LIBRARY, *FT_New_Memory_Face_Owned(LIBRARY, cff, 0, 12).value(), cff, 0));
    }
    const Bytes var = share(test::read_fixture("tiny_var.ttf"));
    EXPECT_FALSE(FT_New_Memory_Face_From_Source(LIBRARY, *FT_New_Memory_Face_Owned(LIBRARY, var, 0, 12).value(), var, 0));
    // Only interpreter version 40 shares.
    FT_Library v35;
    v35.interpreter_version = 35;
    EXPECT_FALSE(FT_New_Memory_Face_From_Source(v35, *source, bytes, 0));
    // The validator modules are noted, from the name list or a slot.
    FT_Library modules;
    modules.module_names = {"otvalid"};
    // One name goes in the list and the other in a slot, so a single opening covers both ways of
    // finding a module.
    modules.modules[3] = "gxvalid";
    const FT_Face noted = FT_New_Memory_Face_Owned(modules, bytes, 0, 12).value();
    EXPECT_TRUE(noted->otvalid_present && noted->gxvalid_present);
    EXPECT_FALSE(source->otvalid_present || source->gxvalid_present);
}

// The library's CFF setting reaches the parsed tables of faces with a CFF table only, and
// outlives a copy or rebuild of the face.
TEST(FaceHandles, CffSettingStored) {
    // One row: the font to open, the value set on the library, and the value expected in the
    // face's working state.
    struct Case {
        const char* fixture;
        std::uint32_t library;
        std::uint32_t stored;
    };
    // The CFF2 and TrueType rows set a nonzero library value and expect 0, so a setting that
    // leaked into such a face would show. The row with 0 checks that a zero setting is stored as
    // it is.
    constexpr Case CASES[] = {{"tiny_cff.otf", 123456789, 123456789}, {"tiny_cff.otf", 0, 0},
                              {"tiny_cff2.otf", 123456789, 0}, {"tiny_cmaps.ttf", 123456789, 0}};
    for (const Case& c : CASES) {
        FT_Library library;
        library.cff_setting = c.library;
        const FT_Face face = FT_New_Memory_Face_Owned(library, share(test::read_fixture(c.fixture)), 0, 12).value();
        EXPECT_EQ(face->face->font.font_data->working.get().cff_setting, c.stored) << c.fixture << " " << c.library;
        // Holding the old tables keeps them alive, so their address cannot be reused and the
        // inequality below proves that a new object was installed.
        const auto before = face->face->font.font_data;
        // An empty coordinate list is enough to make the face replace its tables, even in fonts
        // that are not variable. Without the replacement the last check would only read the first
        // value again.
        ASSERT_NE(face->face->set_var_design_coordinates({}).value(), 0) << c.fixture;
        ASSERT_NE(face->face->font.font_data, before);
        EXPECT_EQ(face->face->font.font_data->working.get().cff_setting, c.stored) << c.fixture;
    }
}

// The map is indexed by glyph, not by character. The low 13 bits of an entry hold the style code;
// 0x2000 marks a glyph claimed through a style's ranges, 0x4000 a non-base glyph and 0x8000 a
// digit. With style 57, 'a' is 0x2039 and '7' is 0xA039.
TEST(FaceHandles, GlyphStyleMap) {
    const test::Bytes dejavu = test::read_file(test::DEJAVU_SANS);
    if (dejavu.empty()) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    const FT_Face face = FT_New_Memory_Face_Owned(LIBRARY, share(dejavu), 0, 12).value();
    const auto& cmap = face->face->font.font_data->cmap;
    const auto style = [&](char32_t c) { return face->glyph_styles->at(cmap.glyph_id(c).value()); };
    constexpr std::uint16_t LATIN = 57;
    EXPECT_EQ(style('a'), LATIN | 0x2000);
    EXPECT_EQ(style('7'), LATIN | 0x2000 | 0x8000);  // digits are Latin here
    EXPECT_EQ(style(0x301) & 0x4000, 0x4000);         // a combining accent: non-base
    EXPECT_EQ(face->glyph_styles->at(0), 86);          // unassigned: 0x1FFF masked with 0xE056

    // The map walks only the codes the cmap covers: the same as looking every code up.
    std::vector<std::uint16_t> every(face->glyph_styles->size(), 0x1FFF);
    // Gives nothing for an unmapped code, for glyph 0 and for an index past the map, so the loops
    // below can index without a further check.
    const auto glyph_of = [&](std::uint32_t cp) -> std::optional<std::size_t> {
        const auto g = cmap.glyph_id(cp);
        return g && *g != 0 && *g < every.size() ? std::optional<std::size_t>(*g) : std::nullopt;
    };
    // The order of the table matters: a style takes only glyphs that are still unassigned, so when
    // two styles cover one glyph the earlier keeps it.
    for (const auto& st : autohint::styles::style_table()) {
        for (const auto& r : st.ranges)
            for (std::uint32_t cp = r.first; cp <= r.last; ++cp)
                if (const auto g = glyph_of(cp); g && (every[*g] & 0x1FFF) == 0x1FFF) every[*g] = st.code | 0x2000;
        // Runs after the ranges of the same style, because only glyphs that this style holds are
        // marked. A glyph claimed by an earlier style is left alone.
        for (const auto& r : st.non_base)
            for (std::uint32_t cp = r.first; cp <= r.last; ++cp)
                if (const auto g = glyph_of(cp); g && (every[*g] & 0x1FFF) == st.code) every[*g] |= 0x4000;
    }
    // Must follow the style loop, whose plain assignment would erase the digit bit.
    for (char32_t d = U'0'; d <= U'9'; ++d) every.at(cmap.glyph_id(d).value()) |= 0x8000;
    // Must come last, since a masked entry no longer reads as unassigned. The mask keeps the three
    // flag bits and turns the code 0x1FFF into 0x56, so an unassigned digit would end as 0x8056.
    for (auto& e : every)
        if ((e & 0x1FFF) == 0x1FFF) e &= 0xE056;
    EXPECT_EQ(*face->glyph_styles, every);

    // A face over the source's tables takes its map, which is the one a fresh face computes.
    const FT_Face clone = FT_New_Memory_Face_From_Source(LIBRARY, *face, share(dejavu), 0).value();
    EXPECT_EQ(clone->glyph_styles, face->glyph_styles);
    EXPECT_EQ(*clone->glyph_styles, glyph_style_map(clone->face->font));
}

TEST(FaceHandles, AvailableSizes) {
    const test::Bytes terminus = test::read_file("/usr/share/fonts/opentype/terminus/terminus-normal.otb");
    // The file length stands in for a version check. With another version, or none, only this
    // block is passed over and the FNT checks still run.
    if (terminus.size() == 379108) {
        const FT_Face face = FT_New_Memory_Face_Owned(LIBRARY, share(terminus), 0, 16).value();
        ASSERT_EQ(face->num_fixed_sizes, 9);
        // Sizes are in 26.6 units, so a remainder of 0 modulo 64 in the next check means a whole
        // number of pixels.
        EXPECT_EQ(face->available_sizes[2].y_ppem, face->available_sizes[2].size);
        EXPECT_EQ(face->available_sizes[2].x_ppem % 64, 0);
    }
    // Windows FNT: pixel height plus external leading, the average width.
    const test::Bytes fnt = test::read_fixture("fnt/hvgasys-0.fnt");
    const FT_Face face = FT_New_Memory_Face_Owned(LIBRARY, share(fnt), 0, 12).value();
    ASSERT_EQ(face->available_sizes.size(), 1U);
    // The expected values come from the parsed header of the same face. Height and width are plain
    // pixel counts, not 26.6 values.
    const font::WinFntHeader& h = *face->face->font.kind.winfnt_header();
    EXPECT_EQ(face->available_sizes[0].height, h.pix_height + h.external_leading);
    EXPECT_EQ(face->available_sizes[0].width, h.avg_width);
    // Outline faces have none.
    EXPECT_TRUE(FT_New_Memory_Face_Owned(LIBRARY, share(test::read_fixture("tiny_composites.ttf")), 0, 12).value()->available_sizes.empty());
}

}  // namespace handles_test
}  // namespace glyphmill::ffi::handles

namespace glyphmill::ffi::handles {
namespace handles_test {

// The expected sizes are written as the integer formulas themselves, so the rounding is tested
// along with the choice of source for each value.
TEST(FaceHandles, BdfAvailableSize) {
    // Builds a one-glyph BDF font with the given property block placed before CHARS; a block that
    // is not empty must end in a newline. The sizes are returned by value because the face is a
    // temporary and dies with the statement.
    const auto open = [](const std::string& props) {
        const std::string text = "STARTFONT 2.1\nFONT x\nSIZE 12 75 100\nFONTBOUNDINGBOX 8 13 0 -2\n" + props +
                                 "CHARS 1\nSTARTCHAR A\nENCODING 65\nBBX 8 2 0 0\nBITMAP\nFF\n81\nENDCHAR\nENDFONT\n";
        return FT_New_Memory_Face_Owned(LIBRARY, share(test::Bytes(text.begin(), text.end())), 0, 12).value()->available_sizes;
    };
    // Without properties: the box gives the height, the SIZE line the rest.
    const auto plain = open("");
    // The nominal size is 12 x 64 = 768. At 100 dpi that gives 76836 / 72 = 1067 vertically, and
    // the 75 to 100 ratio of the resolutions gives 80075 / 100 = 800 horizontally.
    ASSERT_EQ(plain.size(), 1U);
    // y_ppem = (100 × 768 + 36) / 72, x_ppem = (75 × y_ppem + 50) / 100.
    EXPECT_EQ(plain[0], (FT_Bitmap_Size{13, 9, 768, (75 * 1067 + 50) / 100, 1067}));
    // Properties first.
    const auto props = open("STARTPROPERTIES 5\nFONT_ASCENT 10\nFONT_DESCENT 3\nAVERAGE_WIDTH 71\nPIXEL_SIZE 14\n"
                            "POINT_SIZE 120\nENDPROPERTIES\n");
    ASSERT_EQ(props.size(), 1U);
    // Ascent plus descent, 10 + 3.
    EXPECT_EQ(props[0].height, 13);
    // AVERAGE_WIDTH counts tenths of a pixel, so 71 becomes 7.
    EXPECT_EQ(props[0].width, 7);
    // POINT_SIZE counts tenths of a printer's point, 72.27 to the inch, and the result is in 26.6
    // points of 72 to the inch: 55332135 / 72270 = 765, where the SIZE line alone would give 768.
    EXPECT_EQ(props[0].size, (120 * 460800 + 36135) / 72270);
    EXPECT_EQ(props[0].y_ppem, 14 * 64);
    // PIXEL_SIZE gives 896 vertically, and the resolutions from the SIZE line still scale it
    // across: 67250 / 100 = 672, or 10.5 pixels.
    EXPECT_EQ(props[0].x_ppem, (75 * 14 * 64 + 50) / 100);
}

}  // namespace handles_test
}  // namespace glyphmill::ffi::handles

namespace glyphmill::ffi::handles {
namespace handles_test {

// The same record is filled from two font formats, so both fonts must be installed for the test to
// run. Slot 3 holds the family name in either case, and slot 4 the weight.
TEST(FaceHandles, PostScriptInfo) {
    const test::Bytes freesans = test::read_file("/usr/share/fonts/opentype/freefont/FreeSans.otf");
    const test::Bytes nimbus = test::read_file("/usr/share/fonts/X11/Type1/NimbusSans-Regular.pfb");
    if (freesans.empty() || nimbus.empty()) GTEST_SKIP() << "fonts-freefont-otf or fonts-urw-base35 is not installed";
    // From the CFF Top DICT, as fontTools reads it.
    const FT_Face cff = FT_New_Memory_Face_Owned(LIBRARY, share(freesans), 0, 12).value();
    EXPECT_EQ(cff->ps_font_info[2], "FreeSans");
    EXPECT_EQ(cff->ps_font_info[3], "FreeSans");
    EXPECT_EQ(cff->ps_font_info[4], "Book");
    EXPECT_FALSE(cff->cid_registry);
    // From the Type 1 FontInfo dictionary.
    const FT_Face type1 = FT_New_Memory_Face_Owned(LIBRARY, share(nimbus), 0, 12).value();
    EXPECT_EQ(type1->ps_font_info[3], "Nimbus Sans");
    // The PostScript name is a separate field and differs from the family name checked above.
    EXPECT_EQ(type1->postscript_name, "NimbusSans-Regular");
    // Plain TrueType faces have none.
    const FT_Face ttf = FT_New_Memory_Face_Owned(LIBRARY, share(test::read_fixture("tiny_composites.ttf")), 0, 12).value();
    EXPECT_FALSE(ttf->ps_font_info[0] || ttf->ps_font_info[3]);
}

}  // namespace handles_test
}  // namespace glyphmill::ffi::handles

namespace glyphmill::ffi::handles {
namespace handles_test {

// The sfnt table records of DejaVu Sans, as fontTools reads the tables.
TEST(FaceHandles, SfntTableRecords) {
    const test::Bytes dejavu = test::read_file(test::DEJAVU_SANS);
    if (dejavu.size() != 759720) GTEST_SKIP() << "fonts-dejavu-core is missing or not the version of these values";
    const FT_Face f = FT_New_Memory_Face_Owned(LIBRARY, share(dejavu), 0, 12).value();
    // Asserted together because the checks below dereference these records.
    ASSERT_TRUE(f->header && f->horizontal && f->postscript && f->max_profile && f->os2);
    EXPECT_EQ(f->header->Magic_Number, 0x5F0F3CF5);
    EXPECT_EQ(f->header->Units_Per_EM, 2048);
    EXPECT_EQ((std::array{f->header->xMin, f->header->yMin, f->header->xMax, f->header->yMax}),
              (std::array<std::int16_t, 4>{-2090, -948, 3673, 2524}));
    // 1 stands for 32-bit glyph offsets in 'loca'.
    EXPECT_EQ(f->header->Index_To_Loc_Format, 1);
    EXPECT_EQ(f->header->Lowest_Rec_PPEM, 8);
    EXPECT_EQ((std::array{f->horizontal->Ascender, f->horizontal->Descender, f->horizontal->Line_Gap}),
              (std::array<std::int16_t, 3>{1901, -483, 0}));
    EXPECT_EQ(f->horizontal->advance_Max, 3838);
    // Fewer than the 6253 glyphs: the last 15 have no advance of their own and take that of the
    // last full metric.
    EXPECT_EQ(f->horizontal->number_Of_Metrics, 6238);
    EXPECT_EQ((std::array{f->postscript->underlinePosition, f->postscript->underlineThickness}),
              (std::array<std::int16_t, 2>{-40, 90}));
    // counts[i] is the 16-bit word at byte 4 + 2i of 'maxp', so 0 is the glyph count, 1 the most
    // points in a simple glyph and 13 the component depth.
    EXPECT_EQ(f->max_profile->counts[0], 6253);
    EXPECT_EQ(f->max_profile->counts[1], 852);
    EXPECT_EQ(f->max_profile->counts[13], 4);
    EXPECT_FALSE(f->vertical);
    EXPECT_FALSE(f->pclt);
    // Short tables give no record.
    EXPECT_FALSE(parse_tt_header(std::vector<std::uint8_t>(53)));
    // One byte less than the 36 of a 'vhea' table, as 53 is one less than the 54 of 'head'.
    EXPECT_FALSE(parse_tt_vertheader(std::vector<std::uint8_t>(35)));
    // A version 0.5 table is only 6 bytes long and ends after the glyph count. It still gives a
    // record, unlike the short tables above.
    EXPECT_EQ(parse_tt_maxprofile(std::vector<std::uint8_t>{0, 0, 0x50, 0, 0, 7}).counts[0], 7);
}

}  // namespace handles_test
}  // namespace glyphmill::ffi::handles

namespace glyphmill::ffi::handles {
namespace handles_test {

// tiny_colr.ttf (tools/make_entry_fixtures.py), as fontTools reads it back.
TEST(FaceHandles, ColourTables) {
    const FT_Face f = FT_New_Memory_Face_Owned(LIBRARY, share(test::read_fixture("tiny_colr.ttf")), 0, 12).value();
    ASSERT_TRUE(f->colr_v0);
    // Base glyph 1 is drawn as glyph 2 in palette entry 0, then glyph 1 in entry 1 on top.
    EXPECT_EQ(*f->colr_v0, (ColrV0Layers{{1, {{2, 0}, {1, 1}}}}));
    EXPECT_FALSE(f->colr_v1);
    ASSERT_TRUE(f->cpal);
    const CpalRecord& c = *f->cpal;
    EXPECT_EQ((std::array{c.palette_count, c.entry_count}), (std::array<std::uint16_t, 2>{2, 2}));
    using Colour = std::array<std::uint8_t, 4>;
    // Two palettes of two entries use four colour records; the fourth byte of each is the alpha.
    EXPECT_EQ(c.palettes, (std::vector<std::vector<Colour>>{{{0, 0, 255, 255}, {255, 0, 0, 128}}, {{0, 255, 0, 255}, {0, 0, 0, 255}}}));
    EXPECT_EQ(c.palette_types, (std::vector<std::uint32_t>{1, 2}));
    // Labels are ids into the 'name' table, where ids from 256 on are the font's own.
    EXPECT_EQ(c.palette_labels, (std::vector<std::uint16_t>{256, 257}));
    EXPECT_EQ(c.entry_labels, (std::vector<std::uint16_t>{258, 259}));
    // A palette reaching past the colour records drops the record.
    auto cpal = f->face->font.load_sfnt_table(0x4350414C).value();
    // The palettes' first-record indices follow the 12-byte header as 16-bit words, so byte 15 is
    // the low byte of the second. Starting at 3 with two entries needs records 3 and 4, but the
    // last one is 3.
    cpal[12 + 2 + 1] = 3;  // second palette from record 3 of 4
    EXPECT_FALSE(parse_cpal(cpal));
}

}  // namespace handles_test
}  // namespace glyphmill::ffi::handles
