// Face sizes: character, pixel and requested sizes, the size reset, and the read-only face
// queries (flags, summary, charmaps, raw tables).

#include <gtest/gtest.h>

#include <limits>

#include "fixed.hpp"
#include "font.hpp"
#include "test_util.hpp"
#include "tt/hinter/exec.hpp"

namespace glyphmill::font {
namespace size_test {

// Checks how a size becomes scaled metrics, how a face accepts or refuses a size request, and what
// a face reports about itself without loading a glyph. Sizes are 26.6 fixed point, so 64 is one
// pixel, and scales are 16.16. Crafted cases fill a small table set and wrap it in a face; cases
// on installed fonts are skipped where the font file is missing. An applied request writes the
// face's active size and also working state in the font data, so tests that send several requests
// to one face depend on their order.
constexpr const char* FREE_SANS = "/usr/share/fonts/opentype/freefont/FreeSans.otf";

// No bytes gives null, which the callers turn into a skipped test, so the suite still runs on
// machines without the font packages.
std::shared_ptr<tables::FontData> font_file(const char* path) {
    const test::Bytes bytes = test::read_file(path);
    return bytes.empty() ? nullptr : test::font_data_from_sfnt(bytes);
}

// Passing 0 gives a face without units, the divisor of the scale, which the division cases below
// rely on.
tables::FontData units(std::uint16_t upem) {
    tables::FontData fd;
    fd.head.units_per_em = upem;
    fd.hhea = {800, -200, 100, 1200, 1};
    return fd;
}

// The tables move into a new shared object, so a caller that passes its table set by name keeps
// its own copy, and two faces made from it each get their own font data. The active size stays as
// a new Font has it until a request is applied.
Font face_of(tables::FontData fd, FaceKind kind = FaceKind::sfnt()) {
    Font f;
    f.kind = std::move(kind);
    f.font_data = std::make_shared<tables::FontData>(std::move(fd));
    return f;
}

TEST(CharSize, EdgesOfTheCharacterSize) {
    const tables::FontData fd = units(1000);
    // Zero in both directions is measured as one pixel: the ppem is 1 and the scale is 64 / 1000
    // in 16.16, about 4194, while the character size is still recorded as 0.
    const SizeMetrics zero = SizeMetrics::try_from_char_size(0, 0, fd).value();
    EXPECT_EQ((std::vector<int>{zero.x_ppem, zero.y_ppem, zero.char_width, zero.char_height}),
              (std::vector<int>{1, 1, 0, 0}));
    EXPECT_EQ(zero.x_scale, fixed::div_fix(64, 1000));
    // A width of 0 takes the height, so both directions come out as 768, which is 12 pixels.
    const SizeMetrics twelve = SizeMetrics::try_from_char_size(0, 12 * 64, fd).value();
    EXPECT_EQ((std::vector<int>{twelve.x_ppem, twelve.y_ppem, twelve.char_width, twelve.char_height}),
              (std::vector<int>{12, 12, 768, 768}));
    // 65,535.5 rounds up to 65,536, one more than 16 bits can hold, so the size is refused instead
    // of wrapping to 0.
    EXPECT_FALSE(SizeMetrics::try_from_char_size(4194272, 4194272, fd).has_value());  // 65,535.5 pt
    // The variant without an error result falls back to the metrics of a one-pixel size.
    EXPECT_EQ(SizeMetrics::from_char_size(4194272, 4194272, fd), SizeMetrics::from_pixel_size(1, 1, fd));
    // With no units per em the scale saturates at the largest 32-bit value instead of dividing by
    // zero.
    EXPECT_EQ(SizeMetrics::try_from_char_size(640, 640, units(0))->x_scale, 0x7FFFFFFF);
}

TEST(CharSize, UseTypoMetricsComesFirst) {
    const auto fd = font_file(FREE_SANS);
    if (!fd) GTEST_SKIP() << "fonts-freefont-otf is not installed";
    // The scale is 768 / 1000. The ascender 800 gives 614.4 and rounds up to 640, the descender
    // -200 gives -153.6 and rounds down to -192, and the height 1100 gives 844.8 and rounds to the
    // nearest whole pixel, 832.
    const SizeMetrics m = SizeMetrics::from_char_size(12 * 64, 12 * 64, *fd);
    // OS/2 typo ascender 800 with USE_TYPO_METRICS, hhea 900: 640 as the reference gives, not 704.
    EXPECT_EQ((std::vector<int>{m.ascender, m.descender, m.height}), (std::vector<int>{640, -192, 832}));
}

TEST(StrikeSizes, BitmapOnlyFacesNeedAStrike) {
    tables::FontData fd = units(1000);
    tt::sbit::SbitTable sbit;
    // One strike at 16 ppem and no outline tables: a size now has to match a strike, because there
    // is nothing to scale.
    tt::sbit::SbitStrike strike;
    strike.ppem_x = strike.ppem_y = 16;
    strike.width_max = 9;
    sbit.strikes.push_back(strike);
    fd.sbit = sbit;
    ASSERT_TRUE(fd.is_bitmap_only());
    // Ascender, descender, maxBeforeBL and minAfterBL all 0: the strike is all ascender.
    const SizeMetrics m = SizeMetrics::try_from_char_size(16 * 64, 16 * 64, fd).value();
    EXPECT_EQ((std::vector<int>{m.ascender, m.descender, m.height, m.max_advance}),
              (std::vector<int>{16 * 64, 0, 16 * 64, 9 * 64}));
    // The scale still comes from the units per em, although the vertical metrics come from the
    // strike.
    EXPECT_EQ(m.x_scale, fixed::div_fix(16 * 64, 1000));
    // No strike has 12 ppem, and the nearest one is not substituted.
    EXPECT_FALSE(SizeMetrics::try_from_char_size(12 * 64, 12 * 64, fd).has_value());
    Font f = face_of(fd);
    // Kept to show that a refused request leaves the active size as it was.
    const SizeMetrics before = f.active_size;
    // The fields are width, height, the two resolutions and the type. With resolutions of 0 the
    // dimensions count as pixels in 26.6, so this asks for 12 pixels.
    EXPECT_EQ(f.request_size({0, 12 * 64, 0, 0, SizeRequestType::Nominal}), SizeRequestStatus::InvalidPixelSize);
    EXPECT_EQ(f.active_size, before);
    EXPECT_EQ(f.request_size({0, 16 * 64, 0, 0, SizeRequestType::Nominal}), SizeRequestStatus::Applied);
    EXPECT_EQ(f.active_size, m);
}

TEST(SizeRequest, Outcomes) {
    tables::FontData truetype = units(1000);
    Font tt = face_of(truetype);
    // 26 / 64 rounds to 0 ppem, which a face with TrueType outlines refuses.
    EXPECT_EQ(tt.request_size({0, 26, 0, 0, SizeRequestType::Nominal}), SizeRequestStatus::InvalidPpem);  // 0.4 px
    tables::FontData cff = units(1000);
    // The mere presence of a CFF table changes the outcome: the same request is applied below and
    // leaves a ppem of 0.
    cff.cff = tt::cff::CffTable{};
    Font c = face_of(cff);
    EXPECT_EQ(c.request_size({0, 26, 0, 0, SizeRequestType::Nominal}), SizeRequestStatus::Applied);
    EXPECT_EQ(c.active_size.y_ppem, 0);
    // Unlike the direct computation, which saturates, a request on a face without units reports
    // the division by zero.
    Font no_units = face_of(units(0));
    EXPECT_EQ(no_units.request_size({0, 0, 0, 0, SizeRequestType::Nominal}), SizeRequestStatus::DivideByZero);
    EXPECT_EQ(tt.request_size({std::int64_t{1} << 40, 0, 0, 0, SizeRequestType::Nominal}),
              SizeRequestStatus::InvalidPixelSize);
    // One point at this resolution is 64 * 0x7FFFFFFF / 72, about 1.9 billion in 26.6. That fits
    // 32 bits but is nearly 30 million pixels, far too large for a ppem.
    EXPECT_EQ(tt.request_size({64, 64, 0x7FFFFFFF, 0x7FFFFFFF, SizeRequestType::Nominal}),
              SizeRequestStatus::InvalidPixelSize);
    EXPECT_EQ(tt.request_size({-64, 64, 0, 0, SizeRequestType::Nominal}), SizeRequestStatus::InvalidPixelSize);
    // Applied maps to 0 and the four failures to distinct nonzero codes, so the numbers are part
    // of what callers may rely on.
    EXPECT_EQ((std::vector<int>{size_request_status_code(SizeRequestStatus::DivideByZero),
                                size_request_status_code(SizeRequestStatus::InvalidPixelSize),
                                size_request_status_code(SizeRequestStatus::InvalidPpem),
                                size_request_status_code(SizeRequestStatus::UnimplementedFeature),
                                size_request_status_code(SizeRequestStatus::Applied)}),
              (std::vector<int>{133, 23, 151, 7, 0}));
}

// A request at 72 dpi equals the character size, and installing it replaces the bytecode cache.
TEST(SizeRequest, AppliedRequestMatchesTheCharacterSize) {
    const auto fd = font_file(test::DEJAVU_SANS);
    if (!fd) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    Font f = Font::from_font_data(FaceKind::sfnt(), fd, 10.0F, false);
    // The copy starts with the same cache cells as the original; without that check, finding them
    // different after the request would prove nothing.
    const Font clone = f;
    EXPECT_EQ(clone.bytecode_cache.cells, f.bytecode_cache.cells);
    ASSERT_EQ(f.request_size({0, 12 * 64, 72, 72, SizeRequestType::Nominal}), SizeRequestStatus::Applied);
    SizeMetrics expected = SizeMetrics::from_char_size(12 * 64, 12 * 64, *fd);
    expected.char_width = 0;  // the request's own width
    EXPECT_EQ(f.active_size, expected);
    EXPECT_NE(clone.bytecode_cache.cells[0], f.bytecode_cache.cells[0]);
    EXPECT_EQ(f.char_size, 12.0F);
    // The size is also written to the working state of the font data passed in, so it is visible
    // outside the Font that took the request.
    EXPECT_EQ(fd->working.get().char_size, 12.0F);
    // Other request types: the real dimension and the cell.
    ASSERT_EQ(f.request_size({0, 12 * 64, 0, 0, SizeRequestType::RealDim}), SizeRequestStatus::Applied);
    // RealDim divides by ascender minus descender, 1901 + 483 = 2384, where a nominal request
    // divides by the 2048 units per em. The same 12 pixels therefore give a smaller scale, about
    // 21112 instead of 24576.
    EXPECT_EQ(f.active_size.y_scale, fixed::div_fix(12 * 64, 1901 + 483));
    // Scales takes the two dimensions as 16.16 factors, here 1.5 and 1.0. The em of 2048 units
    // becomes 3072 and 2048 in 26.6, which is 48 and 32 pixels.
    ASSERT_EQ(f.request_size({0x18000, 0x10000, 0, 0, SizeRequestType::Scales}), SizeRequestStatus::Applied);
    EXPECT_EQ((std::vector<int>{f.active_size.x_ppem, f.active_size.y_ppem}), (std::vector<int>{48, 32}));
    // The vertical ppem over the horizontal one, two thirds in 16.16.
    EXPECT_EQ(fd->working.get().y_ratio, fixed::div_fix(32, 48));
    // The reset has to clear the working state in the font data as well as the active size, or
    // hinting would still see the 32 and 48 pixel cell.
    f.reset_size_to_undefined();
    EXPECT_EQ(f.active_size, (SizeMetrics{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(fd->working.get().hint_ppem, 0);
    EXPECT_EQ(fd->working.get().char_size, 0.0F);
}

// A size install keeps the auto-hinter's state only while nothing is stored in it and no copy
// shares it: metrics measured at one size never serve another, and a copy keeps its own.
TEST(SizeRequest, AnInstalledSizeStartsFromNewHinterState) {
    const auto fd = font_file(test::DEJAVU_SANS);
    if (!fd) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    Font f = Font::from_font_data(FaceKind::sfnt(), fd, 12.0F, false);
    // Asking for metrics stores them in the hinter state, so the next size install can no longer
    // keep that state.
    const auto at_12 = f.hinter_globals.get_metrics_for_style(32);
    ASSERT_NE(at_12, nullptr);
    ASSERT_EQ(f.request_size({0, 20 * 64, 0, 0, SizeRequestType::Nominal}), SizeRequestStatus::Applied);
    const auto at_20 = f.hinter_globals.get_metrics_for_style(32);
    ASSERT_NE(at_20, nullptr);
    // This compares the objects, not their contents: metrics taken at 20 pixels must not be the
    // ones measured at 12.
    EXPECT_NE(at_20, at_12);
    // A hinter state built from scratch gives the reference values, which shows that nothing
    // measured at 12 pixels leaked through.
    EXPECT_EQ(at_20->axis, autohint::globals::FaceGlobals::new_(fd, false).get_metrics_for_style(32)->axis);
    // From here on two faces share one hinter state. The request at 30 pixels must give the
    // original a new state and leave the copy's stored metrics in place.
    const Font copy = f;
    ASSERT_EQ(f.request_size({0, 30 * 64, 0, 0, SizeRequestType::Nominal}), SizeRequestStatus::Applied);
    EXPECT_EQ(copy.hinter_globals.get_metrics_for_style(32), at_20);
    EXPECT_NE(f.hinter_globals.get_metrics_for_style(32), at_20);
    // Untouched and unshared, the state is kept, as new as a new one.
    ASSERT_EQ(f.request_size({0, 40 * 64, 0, 0, SizeRequestType::Nominal}), SizeRequestStatus::Applied);
    // The lookup before the request at 40 pixels filled the state, so that request replaced it.
    // Nothing has been looked up since, so the reset and the request at 12 pixels run on an unused
    // state, and the metrics must equal the first ones.
    f.reset_size_to_undefined();
    ASSERT_EQ(f.request_size({0, 12 * 64, 0, 0, SizeRequestType::Nominal}), SizeRequestStatus::Applied);
    EXPECT_EQ(f.hinter_globals.get_metrics_for_style(32)->axis, at_12->axis);
}

TEST(SizeRequest, WindowsFnt) {
    // A bitmap face of one size: the header's pixel height of 13 decides which requests can
    // succeed.
    WinFntHeader h;
    h.points = 10;
    h.vert_res = h.horiz_res = 96;
    h.pix_height = 13;
    h.ascent = 11;
    h.external_leading = 2;
    h.max_width = 8;
    Font f;
    f.kind = FaceKind::windows_fnt(h);
    // The type is refused although the height of 13 pixels would match.
    EXPECT_EQ(f.request_size({0, 13 * 64, 0, 0, SizeRequestType::Bbox}), SizeRequestStatus::UnimplementedFeature);
    EXPECT_EQ(f.request_size({0, 12 * 64, 0, 0, SizeRequestType::Nominal}), SizeRequestStatus::InvalidPixelSize);
    // 10 pt at 96 dpi is 13.33 px, capped at the 13 px of the font.
    ASSERT_EQ(f.request_size({0, 13 * 64, 0, 0, SizeRequestType::Nominal}), SizeRequestStatus::Applied);
    // Nothing is scaled, so the scale is 1.0. The descender is the pixel height less the ascent,
    // 13 - 11 = 2 below the baseline, and the height adds the external leading, 13 + 2 = 15.
    const SizeMetrics& m = f.active_size;
    EXPECT_EQ((std::vector<int>{m.x_scale, m.ascender, m.descender, m.height, m.max_advance, m.x_ppem, m.y_ppem}),
              (std::vector<int>{0x10000, 11 * 64, -2 * 64, 15 * 64, 8 * 64, 13, 13}));
    EXPECT_EQ(f.request_size({0, 13 * 64, 0, 0, SizeRequestType::RealDim}), SizeRequestStatus::Applied);
    // Adding half a pixel to this height, or multiplying the next one by 96, would overflow 64
    // bits; both must come back as a refused size.
    EXPECT_EQ(f.request_size({0, std::numeric_limits<std::int64_t>::max(), 0, 0, SizeRequestType::Nominal}),
              SizeRequestStatus::InvalidPixelSize);
    EXPECT_EQ(f.request_size({0, std::int64_t{1} << 60, 96, 96, SizeRequestType::Nominal}),
              SizeRequestStatus::InvalidPixelSize);
}

TEST(FaceFlags, ByKind) {
    // The face has a kind but no tables, so the flags follow from the kind and whatever the
    // adjustment fills in afterwards.
    const auto flags = [](FaceKind kind, auto&& adjust) {
        Font f;
        f.kind = std::move(kind);
        adjust(f);
        return f.face_flags();
    };
    const auto none = [](Font&) {};
    EXPECT_EQ(flags(FaceKind::bdf(), none), 0x12u);
    EXPECT_EQ(flags(FaceKind::pcf(), none), 0x12u);  // the reference says 0x16 for PCF
    EXPECT_EQ(flags(FaceKind::cid_type1(0), none), 0x1811u);
    EXPECT_EQ(flags(FaceKind::cid_type1(1), none), 0x1815u);
    EXPECT_EQ(flags(FaceKind::type1(0), none), 0xA11u);
    // Two design axes together with coordinates that have been set add 0x8100 to the 0xA15 that
    // the argument 1 gives alone.
    EXPECT_EQ(flags(FaceKind::type1(1), [](Font& f) {
                  Type1MultipleMaster mm;
                  mm.axes.resize(2);
                  f.type1_programs.emplace().multiple_master = std::make_shared<const Type1MultipleMaster>(mm);
                  f.type1_design_coords_set = true;
              }), 0x8B15u);
    EXPECT_EQ(flags(FaceKind::type42(1), none), 0xA15u);
    // Without a loaded PFR font there is nothing to report, so not even the scalable bit 0x1 is
    // set.
    EXPECT_EQ(flags(FaceKind::pfr(), none), 0u);
    EXPECT_EQ(flags(FaceKind::pfr(), [](Font& f) { f.pfr_font.emplace().proportional = true; }), 0x11u);
    EXPECT_EQ(flags(FaceKind::pfr(), [](Font& f) {
                  auto& pfr = f.pfr_font.emplace();
                  pfr.kerning.resize(3);
                  pfr.vertical = true;
              }), 0x65u);
    WinFntHeader h;
    h.avg_width = 7;
    h.max_width = 8;
    // Bit 0x4 marks a fixed width. It is off here because pix_width is 0 and the average and
    // maximum widths differ; a nonzero pix_width or equal widths, as in the next two cases, turn
    // it on.
    EXPECT_EQ(flags(FaceKind::windows_fnt(h), none), 0x12u);
    h.pix_width = 8;
    EXPECT_EQ(flags(FaceKind::windows_fnt(h), none), 0x16u);
    h.pix_width = 0;
    h.avg_width = 8;
    EXPECT_EQ(flags(FaceKind::windows_fnt(h), none), 0x16u);
}

TEST(FaceInfo, SfntFacesAsTheReferenceReportsThem) {
    const test::Bytes dejavu = test::read_file(test::DEJAVU_SANS);
    const test::Bytes free_sans = test::read_file(FREE_SANS);
    if (dejavu.empty() || free_sans.empty()) GTEST_SKIP() << "fonts-dejavu-core or fonts-freefont-otf is not installed";
    const Font d = Font::memory_face(dejavu, 0, 12.0F).value();
    // These values are in font units, so the 12 pixels the face was opened at do not affect them.
    const FaceInfo di = d.face_info();
    EXPECT_EQ(di.face_flags, 0xA59u);
    EXPECT_EQ((std::vector<int>{di.ascender, di.descender, di.height, di.underline_position, di.underline_thickness,
                                di.max_advance_height, di.units_per_em}),
              (std::vector<int>{1901, -483, 2384, -85, 90, 2384, 2048}));
    EXPECT_EQ(di.format, "TrueType");
    EXPECT_EQ(di.family_name, "DejaVu Sans");
    EXPECT_EQ(di.postscript_name, "DejaVuSans");
    const Font s = Font::memory_face(free_sans, 0, 12.0F).value();
    const FaceInfo si = s.face_info();
    // Compared with the TrueType face above, 0x800 is the one bit missing.
    EXPECT_EQ(si.face_flags, 0x259u);
    EXPECT_EQ(si.format, "CFF");
    EXPECT_EQ((std::vector<int>{si.ascender, si.descender, si.height, si.underline_position}),
              (std::vector<int>{800, -200, 1100, -151}));
    // The pairs are compared in order, so the list has to keep the sequence in which the face
    // returns its charmaps.
    std::vector<std::pair<int, int>> ids;
    for (const CharmapEntry& c : s.charmaps()) ids.emplace_back(c.platform_id, c.encoding_id);
    // The reference adds a synthesized Adobe charmap (7, 0) to CFF faces; only the cmap's are listed.
    EXPECT_EQ(ids, (std::vector<std::pair<int, int>>{{0, 3}, {0, 4}, {1, 0}, {3, 1}, {3, 10}}));
}

TEST(FaceInfo, StyleFlagsCountNamedInstances) {
    tables::FontData fd = units(1000);
    fd.head.mac_style = 3;
    tt::fvar::FvarTable fvar;
    fvar.axes.push_back({0x77676874, 100 << 16, 400 << 16, 900 << 16, 0, 256});
    fvar.axis_count = 1;
    fvar.instances.push_back({{700 << 16}, std::nullopt, 257});
    fd.fvar = fvar;
    Font f = face_of(fd);
    // The low 16 bits hold the style, 3, and the high ones the instance count. The named instance
    // sits at 700 and the axis default at 400, so the default counts as a second one.
    EXPECT_EQ(f.face_info().style_flags, 0x20003u);  // one named instance, plus the default
    fvar.instances.push_back({{400 << 16}, std::nullopt, 258});
    // The face and fd hold their own copies of the axis table, so the added instance takes effect
    // through a new face.
    f = face_of([&] { tables::FontData g = fd; g.fvar = fvar; return g; }());
    EXPECT_EQ(f.face_info().style_flags, 0x20003u);  // the default is named
}

TEST(Charmaps, Type1ListsUnicodeThenAdobe) {
    Font f;
    f.kind = FaceKind::type1(0);
    EXPECT_EQ(f.charmaps(), (std::vector<CharmapEntry>{{0, 0, 3, 1, 0}}));
    // Pairs of encoding type and the expected encoding id under platform 7; the two numberings
    // differ, so the id cannot be taken from the type directly.
    for (const auto& [type, id] : std::vector<std::pair<int, int>>{{1, 2}, {2, 0}, {3, 3}, {4, 1}}) {
        // emplace replaces the whole program set, so nothing from the previous round remains.
        f.type1_programs.emplace().encoding = Type1EncodingInfo{static_cast<std::uint8_t>(type), {}};
        EXPECT_EQ(f.charmaps(), (std::vector<CharmapEntry>{{0, 0, 3, 1, 0}, {1, 0, 7, static_cast<std::uint16_t>(id), 0}}));
    }
}

TEST(SfntTables, LoadedByTagOrRefused) {
    Font bdf;
    bdf.kind = FaceKind::bdf();
    // The face kind is checked first, as this face has no tables to search.
    EXPECT_EQ(bdf.load_sfnt_table(0x68656164).error().display(), "Invalid TrueType font: face is not SFNT");
    tables::FontData fd = units(1000);
    fd.file = FileBytes::copy_of(test::Bytes{1, 2, 3, 4, 5, 6});
    // Entries are tag, offset and length over the six bytes above. The first reads bytes 2 to 4,
    // the second would end at 4 + 9 = 13, past the file, and the third is empty.
    fd.tables = {{0x68656164, 2, 3}, {0x676C7966, 4, 9}, {0x6C6F6361, 0, 0}};
    const Font f = face_of(fd);
    EXPECT_EQ(f.load_sfnt_table(0x68656164).value(), (test::Bytes{3, 4, 5}));
    EXPECT_EQ(f.load_sfnt_table(0x6B65726E).error().display(), "Invalid TrueType font: SFNT table 0x6B65726E not found");
    // An empty table is reported like a missing one, and message holds the text without the prefix
    // that display adds.
    EXPECT_EQ(f.load_sfnt_table(0x6C6F6361).error().message, "SFNT table 0x6C6F6361 not found");  // empty
    EXPECT_EQ(f.load_sfnt_table(0x676C7966).error().message, "SFNT table read exceeds data");
}

}  // namespace size_test
}  // namespace glyphmill::font
