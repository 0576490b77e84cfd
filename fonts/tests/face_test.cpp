// The face record, its kinds and the size services it is finished with.

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "font.hpp"
#include "test_util.hpp"
#include "tt/hinter/exec.hpp"
#include "tt/hinter/tables.hpp"

namespace glyphmill::font {
namespace face_test {

using test::Be;
using test::Bytes;

// Checks the path from parsed tables to a finished face. A kind, a FontData and a size in points
// go into Font::from_font_data, which works out the SizeMetrics, picks the default charmap and
// publishes the size into the working state of the FontData. That state belongs to the shared
// tables and not to the Font, so it has to be read after the wanted size was made active.
// Hand-filled tables check the formulas at their edges; the tests over the installed DejaVu Sans
// skip where it is missing.
TEST(FaceKind, EqualityComparesPayloadsOfThePayloadKinds) {
    EXPECT_EQ(FaceKind::sfnt(), FaceKind::sfnt());
    EXPECT_NE(FaceKind::sfnt(), FaceKind::bdf());
    EXPECT_EQ(FaceKind::type1(1), FaceKind::type1(1));
    EXPECT_NE(FaceKind::type1(0), FaceKind::type1(1));
    EXPECT_NE(FaceKind::type1(0), FaceKind::type42(0));
    EXPECT_NE(FaceKind::cid_type1(0), FaceKind::cid_type1(2));
    WinFntHeader a, b;
    b.pix_height = 13;
    EXPECT_EQ(FaceKind::windows_fnt(a), FaceKind::windows_fnt(a));
    EXPECT_NE(FaceKind::windows_fnt(a), FaceKind::windows_fnt(b));
    EXPECT_EQ(FaceKind::type42(1).fixed_pitch(), 1);
    EXPECT_EQ(FaceKind::pcf().fixed_pitch(), 0);
    EXPECT_EQ(FaceKind::windows_fnt(b).winfnt_header()->pix_height, 13);
    EXPECT_EQ(FaceKind::sfnt().winfnt_header(), nullptr);
    EXPECT_EQ(static_cast<int>(FaceKind::windows_fnt(a).tag), 7);
}

// Null when no bytes could be read, so a caller must test the result before using it; the tests
// here skip in that case.
std::shared_ptr<tables::FontData> dejavu() {
    const Bytes font = test::read_file(test::DEJAVU_SANS);
    if (font.empty()) return nullptr;
    return test::font_data_from_sfnt(font);
}

// Ppems, scales and the four face metrics equal what the reference rasteriser reports.
TEST(SizeMetrics, EqualTheReferenceOnDejaVuSans) {
    const auto fd = dejavu();
    if (!fd) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    std::ifstream golden(test::fixture_path("dejavu_sans_sizes.txt"));
    std::string word;
    std::size_t size = 0;
    golden >> word >> size;
    // The golden starts with a word and the byte size of the font it was made from. If it cannot
    // be opened, size stays 0 and the test skips here as well.
    if (size != fd->file->size()) GTEST_SKIP() << "the installed DejaVu Sans differs from the golden's";
    float points = 0;
    int x_ppem, y_ppem, x_scale, y_scale, asc, desc, height, adv, rows = 0;
    while (golden >> points >> x_ppem >> y_ppem >> x_scale >> y_scale >> asc >> desc >> height >> adv) {
        const Font f = Font::from_font_data(FaceKind::sfnt(), fd, points, false);
        const SizeMetrics& m = f.active_size;
        EXPECT_EQ((std::vector<int>{m.x_ppem, m.y_ppem, m.x_scale, m.y_scale, m.ascender, m.descender, m.height,
                                    m.max_advance}),
                  (std::vector<int>{x_ppem, y_ppem, x_scale, y_scale, asc, desc, height, adv}))
            << points;
        EXPECT_EQ(m.x_res, 72u);
        ++rows;
    }
    // The loop also ends on a row it cannot parse; without this count a truncated golden would
    // pass with few or no comparisons.
    EXPECT_EQ(rows, 7);
}

TEST(SizeMetrics, FormulasAtTheirEdges) {
    tables::FontData fd;
    fd.head.units_per_em = 1000;
    fd.hhea = {800, -200, 100, 1200, 1};
    // A 0 side takes the other; ppems are rounded and at least 1.
    const auto m = SizeMetrics::try_from_char_size(0, 20 * 64 + 31, fd).value();
    // 1311 in 26.6 is about 20.48 pixels: (1311 + 32) / 64 gives ppem 20, while the scale is taken
    // from the unrounded 1311.
    EXPECT_EQ(m.x_ppem, 20);
    EXPECT_EQ(m.y_ppem, 20);
    EXPECT_EQ(m.x_scale, ((1311LL << 16) + 500) / 1000);
    EXPECT_EQ(SizeMetrics::try_from_char_size(10, 0, fd)->x_ppem, 1);
    EXPECT_EQ(SizeMetrics::try_from_char_size(10, 0, fd)->x_scale, ((64LL << 16) + 500) / 1000);  // at least 64
    // ppem 0xFFFF is accepted, 0x10000 is not; from_char_size then takes 1 x 1 pixels.
    EXPECT_EQ(SizeMetrics::try_from_char_size(0xFFFF * 64, 64, fd)->x_ppem, 0xFFFF);
    // 0x10000 * 64 - 32 is the smallest size that rounds up to 0x10000, so it marks the exact
    // limit. The next line checks that a size too large to add the rounding half to is refused as
    // well.
    EXPECT_FALSE(SizeMetrics::try_from_char_size(0x10000 * 64 - 32, 64, fd).has_value());
    EXPECT_FALSE(SizeMetrics::try_from_char_size(std::numeric_limits<std::int64_t>::max(), 64, fd).has_value());
    EXPECT_EQ(SizeMetrics::from_char_size(0x10000 * 64, 64, fd), SizeMetrics::from_pixel_size(1, 1, fd));
    // Pixel sizes.
    const SizeMetrics p = SizeMetrics::from_pixel_size(16, 32, fd);
    EXPECT_EQ(p.x_scale, ((16LL * 64 << 16) + 500) / 1000);
    EXPECT_EQ(p.y_scale, ((32LL << 22) + 500) / 1000);
    // Ascender up, descender down, height and advance to nearest, in whole pixels of 26.6.
    EXPECT_EQ(p.ascender, 1664);   // 800 x 2.048 px = 1638.4 (26.6) -> 1664
    EXPECT_EQ(p.descender, -448);  // -409.6 -> -448
    EXPECT_EQ(p.height, 2240);     // 2252.8 -> 2240
    EXPECT_EQ(p.max_advance, 1216);  // 1228.8 at x scale 1.024 -> 1216
    // Clears the four face metrics and has with_face_metrics rebuild them from the scales and the
    // tables; equality with p shows that the other fields stay as they were.
    SizeMetrics bare = p;
    bare.ascender = bare.descender = bare.height = bare.max_advance = 0;
    EXPECT_EQ(SizeMetrics::with_face_metrics(bare, fd), p);
    EXPECT_EQ((std::vector<int>{p.char_width, p.char_height}), (std::vector<int>{16 * 64, 32 * 64}));
    // No units per EM: the largest scale; products keep their low 32 bits, as the reference's do.
    tables::FontData zero = fd;
    zero.head.units_per_em = 0;
    zero.hhea = {32767, -32768, 32767, 65535, 1};
    const SizeMetrics z = SizeMetrics::from_pixel_size(3, 3, zero);
    EXPECT_EQ(z.x_scale, std::numeric_limits<std::int32_t>::max());
    // The scale is just under 32768.0, so 32767 units give 32767 x 32768 = 1073709056, already a
    // whole pixel.
    EXPECT_EQ(z.ascender, 1073709056);
    EXPECT_EQ(z.height, -1073807360);  // 98302 units at scale 32768 wrap
    EXPECT_EQ(z.max_advance, 2147450880);
}

TEST(SizeMetrics, FaceMetricsFallBackToOs2) {
    tables::FontData fd;
    fd.head.units_per_em = 64;
    // An ascender and descender of 0 send the metrics to OS/2, typographic values first: 50 rounds
    // up to 64, -14 down to -64, and the height 50 + 14 + 6 = 70 goes to 64.
    fd.hhea = {0, 0, 9, 64, 1};
    tt::os2::Os2Table os2;
    os2.s_typo_ascender = 50;
    os2.s_typo_descender = -14;
    os2.s_typo_line_gap = 6;
    os2.us_win_ascent = 60;
    os2.us_win_descent = 20;
    fd.os2 = os2;
    // 1 ppem: a scale of 1.0 between font units and 26.6.
    SizeMetrics m = SizeMetrics::from_pixel_size(1, 1, fd);
    EXPECT_EQ((std::vector<int>{m.ascender, m.descender, m.height}), (std::vector<int>{64, -64, 64}));
    // With the typographic pair at 0 too, the win values are used. us_win_descent is positive
    // downwards, so 20 becomes -20 and then -64; the height 60 + 20 = 80 rounds to 64.
    fd.os2->s_typo_ascender = fd.os2->s_typo_descender = 0;
    m = SizeMetrics::from_pixel_size(1, 1, fd);
    EXPECT_EQ((std::vector<int>{m.ascender, m.descender, m.height}), (std::vector<int>{64, -64, 64}));
    // One nonzero value of the pair is enough to stay with hhea: 200 rounds up to 256, and the
    // height 200 - 0 + 9 = 209 rounds to 192.
    fd.hhea.ascender = 200;
    m = SizeMetrics::from_pixel_size(1, 1, fd);
    EXPECT_EQ((std::vector<int>{m.ascender, m.descender, m.height}), (std::vector<int>{256, 0, 192}));
}

// The scale is 16.16: 0x8000 is one half and 0x18000 is 1.5, so 3 units give 4.5 and then 5.
TEST(SizeMetrics, ScalingFontUnitsRoundsHalvesAwayFromZero) {
    EXPECT_EQ(scale_font_units(1, 0x8000), 1);
    EXPECT_EQ(scale_font_units(-1, 0x8000), -1);
    EXPECT_EQ(scale_font_units(1, 0x7FFF), 0);
    EXPECT_EQ(scale_font_units(-1, 0x7FFF), 0);
    EXPECT_EQ(scale_font_units(3, 0x18000), 5);
    EXPECT_EQ(scale_font_units(-3, 0x18000), -5);
}

TEST(ActiveSize, PublishedIntoTheSharedTables) {
    const auto fd = dejavu();
    if (!fd) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    const tables::SizeState fresh = fd->working.get();
    EXPECT_EQ(fresh.marker, 40);
    EXPECT_EQ(fresh.transform, (std::array<std::int32_t, 6>{0x10000, 0, 0, 0x10000, 0, 0}));
    // The hinting scales expected below rest on this flag, so the test stops here if the font does
    // not set it.
    ASSERT_NE(fd->head.flags & 0x8, 0);  // integer ppems
    const Font f = Font::from_font_data(FaceKind::sfnt(), fd, 12.5F, false);
    EXPECT_EQ(f.active_size.x_scale, 25600);  // 12.5 pt
    const tables::SizeState s = fd->working.get();
    // 800 / 64 is 12.5 and rounds to 13. The requested scale stays 800 * 65536 / 2048 = 25600
    // while the hinting scale is 832 * 65536 / 2048 = 26624, so the two must not be mixed.
    EXPECT_EQ(s.x_ppem, 13);
    EXPECT_EQ(s.ppem, 13);
    EXPECT_EQ(s.hint_ppem, 13);
    EXPECT_EQ(s.ratio, 0x10000);
    EXPECT_EQ((std::vector<int>{s.x_ratio, s.y_ratio}), (std::vector<int>{0x10000, 0x10000}));
    EXPECT_EQ(s.x_scale, 25600);  // as requested
    EXPECT_EQ(s.hint_x_scale, 26624);  // 13 px
    EXPECT_EQ(s.hint_y_scale, 26624);
    EXPECT_EQ(s.hint_scale, 26624);
    EXPECT_EQ(s.point_size, 800);  // the requested 12.5 pt
    EXPECT_EQ(s.char_size, 13.0F);
    // Unequal ppems, without the integer-ppem flag: the metrics' scales and the ratio.
    tables::FontData plain;
    plain.head.units_per_em = 1000;
    const SizeMetrics m = SizeMetrics::from_pixel_size(10, 40, plain);
    sync_active_size_metrics(plain, m);
    const tables::SizeState p = plain.working.get();
    EXPECT_EQ(p.x_scale, m.x_scale);
    EXPECT_EQ(p.hint_x_scale, m.x_scale);
    EXPECT_EQ(p.hint_scale, m.y_scale);  // of the larger ppem
    EXPECT_EQ(p.ppem, 40);
    // The larger ppem, 40, becomes the common one with a ratio of 1.0 on its axis; x gets 10 / 40,
    // which is 0x4000 in 16.16.
    EXPECT_EQ(p.ratio, 0x4000);
    EXPECT_EQ((std::vector<int>{p.x_ratio, p.y_ratio}), (std::vector<int>{0x4000, 0x10000}));
    EXPECT_EQ(p.point_size, 40 * 64);
    // Integer ppems apply to TrueType outlines only: a face with CFF outlines keeps the scales.
    tables::FontData rounded;
    rounded.head = {1000, 0, 0, 0, 0, 0, 0x8, 0, 0};
    const SizeMetrics half = SizeMetrics::from_char_size(800, 800, rounded);  // 12.5 px
    sync_active_size_metrics(rounded, half);
    // 800 rounds to 13 pixels, so the hinting scale is 54526 while the published x_scale stays at
    // 52429.
    EXPECT_EQ(rounded.working.get().hint_x_scale, ((13LL * 64 << 16) + 500) / 1000);
    EXPECT_EQ(rounded.working.get().x_scale, half.x_scale);
    rounded.cff = tt::cff::CffTable{};
    // Setting cff does not update the working state by itself; the metrics are synced again so
    // that the change shows.
    sync_active_size_metrics(rounded, half);
    EXPECT_EQ(rounded.working.get().hint_x_scale, half.x_scale);
    EXPECT_EQ(half.x_scale, ((800LL << 16) + 500) / 1000);
}

TEST(Font, FinishedFaceHoldsItsServicesAndNothingOfOtherKinds) {
    const auto fd = dejavu();
    if (!fd) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    const Font f = Font::from_font_data(FaceKind::sfnt(), fd, 11.0F, true, 3);
    EXPECT_EQ(f.family_name, "DejaVu Sans");
    EXPECT_EQ(f.style_name, "Book");
    EXPECT_EQ(f.char_size, 11.0F);
    EXPECT_TRUE(f.italic);
    EXPECT_EQ(f.load_mode, 3);
    // Compares pointers: the Font and its hinter globals share one FontData rather than each
    // holding a copy.
    EXPECT_EQ(f.font_data, fd);
    EXPECT_EQ(f.hinter_globals.font_data, fd);
    EXPECT_EQ(f.hinter_globals.glyph_count, fd->maxp.num_glyphs);
    EXPECT_TRUE(f.hinter_globals.italic);
    EXPECT_EQ(f.hinter_globals.coverage(), nullptr);
    EXPECT_EQ(f.hinter_globals.increase_x_height(), 0u);
    for (const auto& cell : f.bytecode_cache.cells) EXPECT_EQ(cell->get(), nullptr);
    // The default charmap of DejaVu Sans is its last (3, 10) record.
    ASSERT_GE(f.default_charmap, 0);
    // The check above must come first: without a charmap the index is -1, and the cast would turn
    // that into a huge one.
    const auto& e = fd->cmap.encodings[static_cast<std::size_t>(f.default_charmap)];
    EXPECT_EQ((std::pair<int, int>{e.platform_id, e.encoding_id}), (std::pair<int, int>{3, 10}));
    EXPECT_TRUE(f.bdf_properties.empty());
    EXPECT_FALSE(f.type1_font_info.has_value());
    EXPECT_FALSE(f.cid_identification.has_value());
    EXPECT_EQ(Font::font_format(f), "TrueType");
    // A face of another kind gets no charmap.
    const Font pcf = Font::from_font_data(FaceKind::pcf(), fd, 11.0F, false);
    // These are the tables that gave the sfnt face a charmap, so the kind alone makes the
    // difference.
    EXPECT_EQ(pcf.default_charmap, -1);
    EXPECT_EQ(Font::font_format(pcf), "PCF");
}

TEST(Font, FormatNames) {
    auto otto = std::make_shared<tables::FontData>();
    // Four zero bytes come before the tag OTTO, so the tag is found only by reading at
    // directory_offset and not at the start of the file.
    otto->file = FileBytes::copy_of(Be{}.zeros(4).u32(0x4F54544F).out);
    otto->directory_offset = 4;
    otto->head.units_per_em = 1000;
    const std::vector<std::pair<FaceKind, const char*>> cases = {
        {FaceKind::sfnt(), "CFF"},          {FaceKind::bdf(), "BDF"},          {FaceKind::pcf(), "PCF"},
        {FaceKind::pfr(), "PFR"},           {FaceKind::cid_type1(0), "CID Type 1"}, {FaceKind::type1(0), "Type 1"},
        {FaceKind::type42(1), "Type 42"},   {FaceKind::windows_fnt({}), "Windows FNT"},
    };
    for (const auto& [kind, name] : cases)
        EXPECT_EQ(Font::font_format(Font::from_font_data(kind, otto, 10.0F, false)), name);
}

// A full-repertoire record, (3, 10) or (0, 4), wins even over later Unicode records; without one
// the last Unicode record is taken. Platforms 0 and 2 count as Unicode, and (0, 6) in format 12
// still serves as an ordinary record. Macintosh and symbol records do not count, so a list of only
// those gives none.
TEST(DefaultCharmap, LaterUnicodeRecordsWin) {
    using tt::cmap::CmapEncoding;
    // The kind stays Format4 even for formats 12 and 13, so the cases differ only in their ids and
    // format number.
    const auto rec = [](std::uint16_t p, std::uint16_t e, std::uint16_t format = 4) {
        return CmapEncoding{tt::cmap::SubtableKind::Format4, 0, 0, p, e, format};
    };
    struct Case {
        const char* name;
        std::vector<CmapEncoding> encodings;
        std::optional<std::size_t> want;
    };
    const std::vector<Case> cases = {
        {"windows_then_unicode", {rec(3, 1), rec(0, 3)}, 1},
        {"full_repertoire_first", {rec(3, 10, 12), rec(3, 1), rec(0, 3)}, 0},
        {"unicode_full", {rec(0, 4, 12), rec(3, 1)}, 0},
        {"last_resort_needs_format_13", {rec(0, 6, 12), rec(1, 0, 6)}, 0},
        {"last_resort_format_13", {rec(3, 1), rec(0, 6, 13), rec(1, 0, 6)}, 1},
        {"iso_platform", {rec(2, 1), rec(1, 0, 6)}, 0},
        {"mac_only", {rec(1, 0, 6)}, std::nullopt},
        {"symbol_only", {rec(3, 0)}, std::nullopt},
        {"none", {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(default_unicode_charmap_index(c.encodings), c.want) << c.name;
}

TEST(HintingPrograms, AreOwnedCopies) {
    const Bytes program = {0xB0, 0x01, 0x2C};
    EXPECT_EQ(*tt::hinter::tables::parse_fpgm(program), program);
    // An empty table gives a pointer to an empty program, not null, so the result can be
    // dereferenced without a check.
    EXPECT_TRUE(tt::hinter::tables::parse_fpgm({})->empty());
}

}  // namespace face_test
}  // namespace glyphmill::font
