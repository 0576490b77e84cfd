// The auto-hinter: style table and coverage, glyph-style maps, style metrics, the analysis
// rules, and hinted outlines against the reference rasteriser's (tools/make_autohint_fixtures.py).

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <fstream>
#include <sstream>

#include "autohint/charmap.hpp"
#include "autohint/cjk.hpp"
#include "autohint/globals.hpp"
#include "autohint/latin.hpp"
#include "autohint/loader.hpp"
#include "autohint/styles.hpp"
#include "fixed.hpp"
#include "font.hpp"
#include "test_util.hpp"
#include "utf8.hpp"

namespace glyphmill {
namespace autohint_test {

using namespace autohint;
using namespace autohint::types;
using globals::FaceGlobals;
using tt::glyf::GlyphOutline;
using tt::glyf::GlyphPoint;

// Tests the auto-hinter from whole glyphs down to single steps. Recorded outlines are compared
// with hinted ones, small faces built in memory isolate the coverage, width and zone rules,
// hand-made segments and edges drive the linking and stem fitting, and random outlines look for
// faults. The helpers follow one path: a face is opened or built, its scales are set, FaceGlobals
// is made from it, and the metrics of a glyph's style are then passed to the hinter. Tests that
// rely on an installed font are skipped, or pass over that font, when it is absent.
constexpr const char* NOTO_SANS = "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf";
constexpr const char* DROID_FALLBACK = "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf";

// The modes are given by position and are all small integers, so a new order of the HintModes
// fields would change every constant here without a compile error.
constexpr latin::HintModes NORMAL{0, 1, 0, 0};
constexpr latin::HintModes LIGHT{1, 0, 0, 0};
constexpr latin::HintModes MONO{0, 1, 1, 1};
constexpr latin::HintModes LCD_V{0, 1, 0, 1};

// The face data as a face opened from the file holds it.
std::shared_ptr<const tables::FontData> open_font(const std::string& path) {
    // A null result is how a caller learns that the font is not installed, and it skips on that.
    if (!std::filesystem::exists(path)) return nullptr;
    auto face = font::Font::memory_face(test::read_file(path), 0, 12.0F);
    // The shared pointer keeps the data alive after the face opened here is gone. A file that does
    // not open as a font also gives null.
    return face ? face->font_data : nullptr;
}

// Changes only the scales and stores the rest of the working state back as it was. The state can
// be set through a const face, so every holder of the same face sees the new scales. They are
// 16.16 factors from font units to 1/64 pixel: 0x8000 on a 2048-unit em gives 1024, which is 16
// pixels.
void set_scales(const tables::FontData& fd, std::int32_t x_scale, std::int32_t y_scale) {
    auto s = fd.working.get();
    s.x_scale = x_scale;
    s.y_scale = y_scale;
    fd.working.set(s);
}

// The glyph's points after hinting, in 1/64 pixel, with the advance the hinter reports. When
// result.has_advance is false the hinter set no advance, and the caller has to work it out.
struct Hinted {
    std::vector<GlyphPoint> points;
    latin::HintResult result;
};

// What the glyph scaler does for an auto-hinted glyph: the unscaled points scaled by the
// style's (possibly x-height adjusted) scales, then hinted.
Hinted hint_glyph(const FaceGlobals& g, std::uint32_t glyph, latin::HintModes modes, bool mono = false,
                  bool skip_horizontal = false) {
    const auto& fd = *g.font_data;
    // The style is looked up per glyph, because the y scale of one style may have been adjusted to
    // its x-height while another keeps the plain scale.
    const auto metrics = g.get_metrics_for_style(g.style_of_glyph(glyph));
    const auto outline = fd.load_glyph_outline(static_cast<std::uint16_t>(glyph)).value();
    // A simple glyph's outline moves so its origin is the left side bearing's (pp1 in font
    // units); the fonts compared here have composites whose box starts at their bearing.
    const std::int32_t shift = outline->is_composite != 0 ? 0 : outline->header_x_min - outline->lsb;
    Hinted h;
    h.points = outline->points;
    for (auto& p : h.points) {
        p.x = fixed::mul_fix(p.x - shift, metrics->axis[0].scale);
        p.y = fixed::mul_fix(p.y, metrics->axis[1].scale);
    }
    // The outline passed here still has its unshifted font units, while h.points were moved by
    // shift before scaling, so shift goes along to relate the two.
    h.result = latin::apply_hints_with_advance(h.points, *outline, metrics->axis[0].scale, metrics->axis[1].scale,
                                               glyph, metrics.get(), skip_horizontal, modes, &fd, mono, shift, std::nullopt);
    return h;
}

// ----- hinted outlines against the reference --------------------------------------------------

TEST(AutohintOutlines, MatchTheReferenceWhereTheRulesAgree) {
    std::ifstream in(test::fixture_path("autohint_outlines.txt"));
    ASSERT_TRUE(in) << "missing fixture";
    std::shared_ptr<const tables::FontData> fd;
    std::optional<FaceGlobals> g;
    bool italic = false;
    std::string line;
    std::size_t checked = 0;
    std::size_t mismatched = 0;
    bool skip_font = false;
    std::string font;
    std::int32_t px = 0;
    // The fixture has three kinds of line. A font line gives path, file size, units per em and the
    // italic flag; a size line gives the pixel size and both scales; other lines give code, glyph,
    // target, advance and then the points as x,y pairs. Font and size lines set state for the
    // glyph lines below them, so their order matters.
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string kind;
        s >> kind;
        if (kind == "font") {
            std::uintmax_t size = 0;
            int upem = 0;
            s >> font >> size >> upem >> italic;
            // The file size stands in for the font's identity: another build of the same font may
            // have other outlines, for which the recorded points would not hold. All lines up to
            // the next font line are then passed over.
            skip_font = !std::filesystem::exists(font) || std::filesystem::file_size(font) != size;
            if (!skip_font) fd = open_font(font);
            continue;
        }
        if (skip_font) continue;
        if (kind == "size") {
            std::int32_t xs = 0;
            std::int32_t ys = 0;
            s >> px >> xs >> ys;
            set_scales(*fd, xs, ys);
            // Style metrics depend on the scales, so each size needs fresh globals, made after the
            // scales are set.
            g = FaceGlobals::new_(fd, false);
            continue;
        }
        std::string code;
        std::string target;
        std::uint32_t glyph = 0;
        std::int32_t advance = 0;
        s >> code >> glyph >> target >> advance;
        std::vector<std::pair<std::int32_t, std::int32_t>> expected;
        std::string pt;
        while (s >> pt) {
            const auto comma = pt.find(',');
            expected.emplace_back(std::stoi(pt.substr(0, comma)), std::stoi(pt.substr(comma + 1)));
        }
        const auto modes = target == "light" ? LIGHT : target == "mono" ? MONO : target == "lcd_v" ? LCD_V : NORMAL;
        // An italic font is hinted in the vertical direction only, which is what the last argument
        // asks for.
        auto h = hint_glyph(*g, glyph, modes, target == "mono", italic);
        // A glyph the hinter leaves alone keeps the scaler's rounded advance.
        if (!h.result.has_advance)
            h.result.advance = fixed::pix_round(
                fixed::mul_fix(tt::glyf::advance_of(fd->hmtx, static_cast<std::uint16_t>(glyph)).value(),
                               g->get_metrics_for_style(32)->axis[0].scale));
        std::vector<std::pair<std::int32_t, std::int32_t>> got;
        for (const auto& p : h.points) got.emplace_back(p.x, p.y);
        ++checked;
        if (got != expected || h.result.advance != advance) {
            ++mismatched;
            std::ostringstream msg;
            msg << font << " " << px << "px U+" << code << " " << target << ": advance " << h.result.advance
                << " want " << advance;
            // Runs to the longer of the two lists, with -1,-1 in place of a missing point, so a
            // difference in the number of points shows up in the message as well.
            for (std::size_t i = 0; i < std::max(got.size(), expected.size()); ++i) {
                const auto a = i < got.size() ? got[i] : std::pair{-1, -1};
                const auto b = i < expected.size() ? expected[i] : std::pair{-1, -1};
                if (a != b) msg << " [" << i << "] " << a.first << "," << a.second << " want " << b.first << "," << b.second;
            }
            // Reported without ending the test, so one run lists every glyph that differs.
            ADD_FAILURE() << msg.str();
        }
    }
    // Without this a machine that has none of the fonts would pass while having compared nothing.
    if (checked == 0) GTEST_SKIP() << "fonts of the fixture not installed";
    EXPECT_EQ(mismatched, 0U) << "of " << checked;
}

// ----- synthetic faces ------------------------------------------------------------------------

using Contour = std::vector<std::pair<std::int32_t, std::int32_t>>;  // on-curve points

// Contour ends are the index of the last point, inclusive: contours of 4 and 3 points give 3 and
// 6. Each contour needs at least one point, since the end is taken from the size less one.
GlyphOutline outline_of(const std::vector<Contour>& contours) {
    GlyphOutline o;
    for (const auto& c : contours) {
        for (const auto& [x, y] : c) o.points.push_back(GlyphPoint{x, y, 1, 1});
        o.contour_ends.push_back(static_cast<std::uint16_t>(o.points.size() - 1));
    }
    o.n_contours = static_cast<std::uint16_t>(contours.size());
    return o;
}

// Both forms start at the lower left corner; the default goes right first, the clockwise one goes
// up. The order matters beyond the orientation: tests that list x values expect left, right,
// right, left from the default form.
Contour rect(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, bool clockwise = false) {
    if (clockwise) return {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}};
    return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

// A glyf entry of on-curve contours (word deltas throughout).
test::Bytes glyf_entry(const std::vector<Contour>& contours) {
    // An empty entry gives the glyph a zero-length range in loca, the usual form of a glyph
    // without an outline.
    if (contours.empty()) return {};
    test::Be b;
    std::int32_t x0 = 32767, y0 = 32767, x1 = -32768, y1 = -32768;
    std::size_t n = 0;
    for (const auto& c : contours)
        for (const auto& [x, y] : c) {
            x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
            ++n;
        }
    // The header holds the contour count and the bounding box. The mask keeps the low 16 bits, so
    // that -200 is written as 0xFF38.
    b.u16(contours.size()).u16(x0 & 0xFFFF).u16(y0 & 0xFFFF).u16(x1 & 0xFFFF).u16(y1 & 0xFFFF);
    std::size_t end = 0;
    // The running total less one is the last point of each contour, so 4 and 3 points write 3 and
    // 6.
    for (const auto& c : contours) b.u16(static_cast<std::uint32_t>((end += c.size()) - 1));
    // No instructions follow, so their length is zero.
    b.u16(0);
    // Flag 0x01 says on-curve and sets neither a short nor a repeat bit, so each coordinate below
    // must be a full 16-bit difference.
    for (std::size_t i = 0; i < n; ++i) b.u8(0x01);
    // The format stores all x differences before all y differences. Each run starts from 0 and
    // carries on across contours, which is why prev is reset between the two loops but not between
    // contours.
    std::int32_t prev = 0;
    for (const auto& c : contours)
        for (const auto& p : c) b.u16(static_cast<std::uint32_t>(p.first - prev) & 0xFFFF), prev = p.first;
    prev = 0;
    for (const auto& c : contours)
        for (const auto& p : c) b.u16(static_cast<std::uint32_t>(p.second - prev) & 0xFFFF), prev = p.second;
    while (b.size() % 4 != 0) b.u8(0);
    return b.out;
}

// Rebuilds a format-4 subtable's segment arrays after `change` edits their values.
using Words = std::vector<std::uint16_t>;
template <class F>
void edit_segments(tt::cmap::Format4Subtable& t, F&& change) {
    Words starts = t.start_codes.to_vector(), ends = t.end_codes.to_vector(), deltas = t.id_deltas.to_vector(),
          range_offsets = t.id_range_offsets.to_vector();
    // A segment is made of the entries at one index in the four lists, so an edit that inserts or
    // removes must do the same in each of them.
    change(starts, ends, deltas, range_offsets);
    using Array = tt::cmap::BeArray<std::uint16_t>;
    t.start_codes = Array::of(starts);
    t.end_codes = Array::of(ends);
    t.id_deltas = Array::of(deltas);
    t.id_range_offsets = Array::of(range_offsets);
}

// A face of the given glyphs (glyph 0 empty), a character for each of glyphs 1.., one format-4
// segment per character.
std::shared_ptr<tables::FontData> synthetic_face(std::uint16_t upem, const std::vector<std::pair<char32_t, std::vector<Contour>>>& glyphs,
                                                 std::optional<std::uint16_t> glyph_count = std::nullopt) {
    auto fd = std::make_shared<tables::FontData>();
    fd->head.units_per_em = upem;
    // Format 1 means 32-bit loca offsets, matching the u32 entries written below.
    fd->head.index_to_loc_format = 1;
    // A caller may give another glyph count than the outlines imply, to test mappings beyond the
    // count or a face without glyphs.
    fd->maxp.num_glyphs = glyph_count.value_or(static_cast<std::uint16_t>(glyphs.size() + 1));
    test::Be loca;
    // The two zeros give glyph 0 an empty range. Each later glyph adds only its end, as its start
    // is the end of the one before.
    loca.u32(0).u32(0);
    test::Bytes glyf;
    tt::cmap::Format4Subtable t;
    std::vector<std::pair<char32_t, std::uint16_t>> map;
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
        const auto entry = glyf_entry(glyphs[i].second);
        glyf.insert(glyf.end(), entry.begin(), entry.end());
        loca.u32(static_cast<std::uint32_t>(glyf.size()));
        map.emplace_back(glyphs[i].first, static_cast<std::uint16_t>(i + 1));
    }
    // Every glyph has an advance of half the em and a left side bearing of 0.
    const std::vector<std::pair<std::uint16_t, std::int16_t>> metrics(glyphs.size() + 1, {static_cast<std::uint16_t>(upem / 2), 0});
    fd->hmtx = tt::hmtx::HmtxTable::of(metrics);
    fd->glyf = FileRange::copy_of(glyf);
    fd->loca = FileRange::copy_of(loca.out);
    // Format 4 lists its segments in ascending order of character, whatever order the test gave
    // the glyphs in.
    std::sort(map.begin(), map.end());
    edit_segments(t, [&](Words& starts, Words& ends, Words& deltas, Words& range_offsets) {
        for (const auto& [c, g] : map) {
            starts.push_back(static_cast<std::uint16_t>(c));
            ends.push_back(static_cast<std::uint16_t>(c));
            // The glyph is the character plus the delta, modulo 65536. 'A' (65) for glyph 1 stores
            // 0xFFC0, and 65 + 0xFFC0 wraps to 1. Characters must therefore fit in 16 bits.
            deltas.push_back(static_cast<std::uint16_t>(g - c));
            range_offsets.push_back(0);
        }
        // The table has to end with a segment at 0xFFFF; a delta of 1 makes that character wrap to
        // glyph 0.
        starts.push_back(0xFFFF), ends.push_back(0xFFFF), deltas.push_back(1), range_offsets.push_back(0);
    });
    fd->cmap.format4.push_back(t);
    // At scale 1.0 a font unit equals 1/64 pixel, so expected positions can be read straight from
    // the contours.
    set_scales(*fd, 0x10000, 0x10000);
    return fd;
}

// ----- style table and coverage ----------------------------------------------------------------

TEST(AutohintStyles, TableRowsAndTags) {
    // Style numbers are indexes into this table, and the rest of the tests use them as bare
    // numbers, such as 32 for Latin and 58 for the CJK ideographs. A row inserted in the middle
    // would shift them all.
    const auto table = styles::style_table();
    EXPECT_EQ(table[32].name, "Latin");
    EXPECT_EQ(table[32].ranges.size(), 35U);
    EXPECT_EQ(table[32].non_base.size(), 16U);
    EXPECT_EQ(table[29].tag, "lao");
    EXPECT_EQ(table[58].code, 86);
    for (const auto& bs : table[58].blues) {
        // The '|' at index 25 splits the string into two runs of 25 characters.
        ASSERT_EQ(bs.chars.size(), 51U);
        EXPECT_EQ(bs.chars[25], U'|');
    }
    EXPECT_TRUE(styles::uses_cjk_hinter(58) && styles::uses_cjk_hinter(57) && !styles::uses_cjk_hinter(29));
    EXPECT_TRUE(styles::is_indic(54) && !styles::is_indic(58));
    EXPECT_TRUE(styles::hints_top_to_bottom(14) && !styles::hints_top_to_bottom(32));
    // Style codes and style numbers are different things: code 84 belongs to style 56, just as
    // style 58 has code 86. 0x1FFF belongs to no style.
    EXPECT_EQ(styles::style_of_code(84), 56U);
    EXPECT_EQ(styles::style_of_code(0x1FFF), std::nullopt);
}

TEST(AutohintCoverage, LowerStyleWinsAndUnreachableGlyphsFallBack) {
    // Glyphs 1..3 from N'Ko (also in Arabic's ranges), 4 from Latin 'A', 5 unreachable,
    // and a mapping to glyph 9, beyond the glyph count.
    std::vector<std::pair<char32_t, std::vector<Contour>>> glyphs{
        {0x07C0, {}}, {0x07CA, {}}, {0x07FF, {}}, {U'A', {}}, {0xE000, {}}};
    auto fd = synthetic_face(1000, glyphs, 6);
    edit_segments(fd->cmap.format4[0], [](Words& starts, Words& ends, Words& deltas, Words& range_offsets) {
        // 'A' sorts first, so it is segment 0. It now leads to glyph 9 of 6 and must be ignored,
        // while the '0' inserted before it takes over glyph 4. That glyph is thus still Latin but
        // also a digit, which the digits list below checks.
        deltas[0] = static_cast<std::uint16_t>(9 - U'A');  // 'A' now maps to 9
        starts.insert(starts.begin(), U'0');
        ends.insert(ends.begin(), U'0');
        deltas.insert(deltas.begin(), static_cast<std::uint16_t>(4 - U'0'));
        range_offsets.insert(range_offsets.begin(), 0);
    });
    const auto cov = globals::compute_coverage(fd.get(), 6);
    // Glyph 0 and glyph 5, whose only character is in the private use area, get the fallback style
    // 58. Glyphs 1 to 3 go to style 1, the lower of the styles that claim them.
    EXPECT_EQ(cov.styles, (std::vector<std::uint8_t>{58, 1, 1, 1, 32, 58}));
    EXPECT_EQ(*cov.digits, (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 0}));
    // U+07EB..U+07F3 are N'Ko combining marks but the glyphs are Arabic's: no non-base flag
    // from N'Ko; none of these is an Arabic mark either.
    EXPECT_EQ(*cov.non_base, (std::vector<std::uint8_t>(6, 0)));

    const auto empty = globals::compute_coverage(fd.get(), 0);
    EXPECT_TRUE(empty.styles.empty());
}

TEST(AutohintCoverage, EmptyFaceStillComputesEveryStyle) {
    for (const std::uint16_t upem : {2048, 1000}) {
        auto fd = synthetic_face(upem, {}, 0);
        const auto g = FaceGlobals::new_(fd, false);
        for (std::size_t s = 0; s < styles::STYLE_COUNT; ++s) {
            const auto m = g.get_metrics_for_style(s);
            ASSERT_NE(m, nullptr);
            // A style without a usable glyph falls back to a width proportional to the em: 50 at
            // 2048 units, and 50 * 1000 / 2048 = 24 at 1000. The threshold is a fifth of the
            // width, 10 and 4.
            EXPECT_EQ(m->axis[0].standard_width, upem == 2048 ? 50 : 24);
            EXPECT_EQ(m->axis[1].edge_distance_threshold, upem == 2048 ? 10 : 4);
            EXPECT_TRUE(m->axis[1].zones.empty());
        }
        EXPECT_TRUE(g.coverage()->styles.empty());
        // Index 59 has no style, and the answer is null rather than a fallback.
        EXPECT_EQ(g.get_metrics_for_style(59), nullptr);
    }
}

TEST(AutohintCoverage, PropertyStateReplacesTheCoverage) {
    auto fd = synthetic_face(1000, {{U'A', {}}, {U'B', {}}, {U'C', {}}, {U'D', {}}}, 5);
    const auto g = FaceGlobals::new_(fd, false);
    const FaceGlobals copy = g;  // shares the state
    g.set_property_state({}, 7);
    // Read through the copy, which shows that a state set on one object is seen by the other. With
    // no map every glyph falls to style 58.
    auto cov = copy.coverage();
    EXPECT_EQ(cov->styles, (std::vector<std::uint8_t>(5, 58)));
    EXPECT_EQ(*cov->non_base, (std::vector<std::uint8_t>(5, 0)));
    g.set_property_state({}, 9);
    // Both sides are pointers, so equality means that the same coverage object was kept and not
    // merely rebuilt with equal contents.
    EXPECT_EQ(copy.coverage(), cov);  // the same map changes nothing but the value
    EXPECT_EQ(copy.increase_x_height(), 9U);

    // The low 13 bits are a style code and the upper bits are flags. Code 57 is style 32, with or
    // without 0x2000; 0x1FFF gives the fallback; 0x4000 marks a non-base glyph and 0x8000 a digit.
    // The sixth entry lies beyond the face's five glyphs and is dropped.
    const std::vector<std::uint16_t> map{57, 0x2000 | 57, 0x1FFF, 0x4000 | 84, 0x8000 | 86, 57};
    g.set_property_state(std::make_shared<const std::vector<std::uint16_t>>(map), 0);
    cov = g.coverage();
    EXPECT_EQ(cov->styles, (std::vector<std::uint8_t>{32, 32, 58, 56, 58}));
    EXPECT_EQ(*cov->non_base, (std::vector<std::uint8_t>{0, 0, 0, 1, 0}));
    EXPECT_EQ(*cov->digits, (std::vector<std::uint8_t>{0, 0, 0, 0, 1}));
    // A new vector with equal contents must not replace the coverage: the maps are compared by
    // value, not by address.
    g.set_property_state(std::make_shared<const std::vector<std::uint16_t>>(map), 0);  // equal, elsewhere
    EXPECT_EQ(g.coverage(), cov);
    g.ensure_coverage();  // present: kept
    EXPECT_EQ(g.coverage(), cov);
}

// ----- widths and zones --------------------------------------------------------------------------

TEST(AutohintWidths, SortAndQuantize) {
    struct Case {
        std::vector<std::int32_t> in;
        std::int32_t threshold;
        std::vector<std::int32_t> out;
    };
    // Widths within the threshold of each other merge into one: 100 and 104 give 204 / 2 = 102. In
    // the second case 60, 62 and 64 add up to 186, and the expected 31 is 186 / 6, where 6 is the
    // index just past the group. The last two cases cover sorting alone and a single width.
    for (const auto& c : {Case{{100, 104, 300}, 10, {102, 300}}, Case{{10, 12, 50, 60, 62, 64}, 5, {11, 50, 31}},
                          Case{{300, 100}, 10, {100, 300}}, Case{{42}, 10, {42}}}) {
        std::array<Width, MAX_WIDTHS> w{};
        for (std::size_t i = 0; i < c.in.size(); ++i) w[i].org = c.in[i];
        std::size_t count = c.in.size();
        // count goes in as the number of widths and comes out as the number left after merging.
        latin::sort_and_quantize_widths(count, w, c.threshold);
        std::vector<std::int32_t> got;
        for (std::size_t i = 0; i < count; ++i) got.push_back(w[i].org);
        EXPECT_EQ(got, c.out);
    }
}

TEST(AutohintWidths, ReferenceGlyphWithoutLinkedPairs) {
    // 'o' (latin) and U+7530 (CJK) are a triangle: segments, but no pair to link.
    const std::vector<Contour> triangle{{{0, 0}, {500, 0}, {250, 600}}};
    auto fd = synthetic_face(2048, {{U'o', triangle}, {0x7530, triangle}});
    const auto g = FaceGlobals::new_(fd, false);
    const auto latn = g.get_metrics_for_style(32);
    // The two hinters differ when a reference glyph exists but gives no stem: the Latin one ends
    // with width 0 and threshold 0, while the CJK one keeps the default of 50 and 10.
    EXPECT_EQ(latn->axis[0].standard_width, 0);
    EXPECT_EQ(latn->axis[0].edge_distance_threshold, 0);
    const auto hani = g.get_metrics_for_style(58);
    EXPECT_EQ(hani->axis[0].standard_width, 50);
    EXPECT_EQ(hani->axis[0].edge_distance_threshold, 10);
    // A stem pair gives its width.
    auto stem = synthetic_face(2048, {{U'o', {rect(100, 0, 300, 1000)}}});
    const auto m = FaceGlobals::new_(stem, false).get_metrics_for_style(32);
    EXPECT_EQ(m->axis[0].width_count, 1U);
    // The bar spans x from 100 to 300, so its width is 200 and the threshold a fifth of that, 40.
    // On the vertical axis the only pair is its bottom and top, hence 1000.
    EXPECT_EQ(m->axis[0].standard_width, 200);
    EXPECT_EQ(m->axis[0].edge_distance_threshold, 40);
    EXPECT_EQ(m->axis[1].standard_width, 1000);
}

TEST(AutohintZones, MissingStringsAndWrongSideOvershoots) {
    // Only the first string's 'T' (flat top at 700) and 'O' (round top at 690) exist.
    const Contour t{{0, 0}, {100, 0}, {100, 600}, {300, 600}, {300, 700}, {-200, 700}, {-200, 600}, {0, 600}};
    auto fd = synthetic_face(1000, {{U'T', {t}}, {U'O', {rect(0, 0, 400, 690)}}});
    // Make O's top round: its upper corners become off-curve.
    {
        test::Bytes glyf = test::bytes_of(fd->glyf);
        // Glyph 2 is the 'O', since glyphs are numbered from 1 in the order given. Its place in
        // glyf is read from loca, so the patch holds even if the 'T' entry changes length.
        const std::uint32_t start = tt::glyf::loca_range(fd->loca, 1, 2).value()->first;
        // The flags follow 10 bytes of header, 2 for the one contour end and 2 for the instruction
        // length. Points 2 and 3 of the rectangle are its upper corners.
        glyf[start + 10 + 2 + 2 + 2] = 0;  // flags of points 2 and 3: off-curve
        glyf[start + 10 + 2 + 2 + 3] = 0;
        fd->glyf = FileRange::copy_of(glyf);
    }
    const auto m = FaceGlobals::new_(fd, false).get_metrics_for_style(32);
    ASSERT_EQ(m->axis[1].zones.size(), 2U);  // "THEZOCQS" and "HEZLOCUS"; four strings have no glyph
    const auto& top = m->axis[1].zones[0];
    // In a top zone the round height should lie above the flat one. Here it is 690 against 700, so
    // both are replaced by their mean, (700 + 690) / 2 = 695.
    EXPECT_EQ(top.ref.org, 695);
    EXPECT_EQ(top.shoot.org, 695);
    EXPECT_EQ(top.flags & ~ZONE_ACTIVE, ZONE_TOP);
    EXPECT_EQ(m->axis[1].zones[1].flags & ~ZONE_ACTIVE, ZONE_CAPITAL_BOTTOM);
}

TEST(AutohintZones, LongZonesLookForAWideRun) {
    // U+05D3 (Hebrew's top string is long): a short bump at 700 over a wide bar at 650.
    const Contour dalet{{0, 0}, {0, 640}, {20, 690}, {60, 700}, {80, 650}, {500, 650}, {500, 0}};
    // The same outline serves a Hebrew letter and the Latin 'T', so any difference between the two
    // results comes from the rule of the string and not from the shape.
    auto fd = synthetic_face(1000, {{0x05D3, {dalet}}, {U'T', {dalet}}});
    const auto g = FaceGlobals::new_(fd, false);
    const auto hebr = g.get_metrics_for_style(24);
    ASSERT_FALSE(hebr->axis[1].zones.empty());
    // The bump at 700 is narrow, while the run at 650 goes from x 80 to 500, so the long rule
    // settles on 650 for both the flat and the round height.
    EXPECT_EQ(hebr->axis[1].zones[0].ref.org, 650);
    EXPECT_EQ(hebr->axis[1].zones[0].shoot.org, 650);
    EXPECT_EQ(hebr->axis[1].zones[0].flags & ~ZONE_ACTIVE, ZONE_TOP);  // the long bit is not kept
    // The same outline in a string that is not long keeps the bump.
    EXPECT_EQ(g.get_metrics_for_style(32)->axis[1].zones[0].ref.org, 700);
    // A contour that is one vertical line has no direction: the glyph is skipped.
    auto line = synthetic_face(1000, {{0x05D3, {{{60, 0}, {60, 700}, {60, 300}}}}});
    EXPECT_TRUE(FaceGlobals::new_(line, false).get_metrics_for_style(24)->axis[1].zones.empty());
}

TEST(AutohintZones, CjkZonesReadGlyfOnly) {
    auto fd = open_font(DROID_FALLBACK);
    if (!fd) GTEST_SKIP() << "fonts-droid-fallback is not installed";
    set_scales(*fd, 0x8000, 0x8000);
    const auto glyf_zones = FaceGlobals::new_(fd, false).get_metrics_for_style(58)->axis[1].zones;
    ASSERT_EQ(glyf_zones.size(), 2U);
    EXPECT_EQ(glyf_zones[0].flags & ZONE_TOP, ZONE_TOP);
    // The copy keeps the same glyf data and gains an empty cff table, which is enough for the face
    // to count as CFF. The zones vanish because of that alone.
    auto cff = std::make_shared<tables::FontData>(*fd);
    cff->cff.emplace();
    EXPECT_TRUE(FaceGlobals::new_(cff, false).get_metrics_for_style(58)->axis[1].zones.empty());
}

TEST(AutohintZones, CffFaceHasNoCjkZonesAndHintsLatinWithoutZones) {
    // Ideographs of DroidSansFallback (two of them in the CJK top string) and DejaVu's 'I',
    // as charstrings (tools/make_autohint_cff_fixture.py).
    const auto fd = open_font(test::fixture_path("autohint_cff.otf"));
    ASSERT_NE(fd, nullptr);
    ASSERT_TRUE(fd->has_cff_outlines());
    // The copy gets the new scales, and g is built from it, so the lookups below go through copy
    // as well.
    auto copy = std::make_shared<tables::FontData>(*fd);
    set_scales(*copy, 0x8000, 0x8000);
    const auto g = FaceGlobals::new_(copy, false);
    const auto hani = g.get_metrics_for_style(58);
    EXPECT_TRUE(hani->axis[1].zones.empty());
    EXPECT_GT(hani->axis[0].width_count, 0U);  // widths do come from the charstrings
    const auto latn = g.get_metrics_for_style(32);
    EXPECT_TRUE(latn->axis[1].zones.empty());
    for (const char32_t c : {U'I', U'\u7530'}) {
        const auto glyph = copy->cmap.glyph_id(c).value();
        EXPECT_EQ(g.style_of_glyph(glyph), c == U'I' ? 32U : 58U);
        const auto h = hint_glyph(g, glyph, NORMAL);
        // An advance from the hinter is the sign that it worked on the glyph. A TrueType glyph of
        // a style without zones is left alone and reports none.
        EXPECT_TRUE(h.result.has_advance) << static_cast<std::uint32_t>(c);
    }
}

TEST(AutohintScale, XHeightAdjustment) {
    struct Case {
        std::int32_t shoot;
        std::uint32_t increase;
        std::int32_t ppem;
        std::int32_t fitted;  // 0: not adjusted
    };
    // A scaled x-height of 460 is 7 pixels and 12/64. It normally fits down to 448, and up to 512
    // when the size is at most the given increase. So 20 at 20 ppem rises, 19 does not, and 5 ppem
    // is too small for the increase to apply. A height of 448 is already 7 whole pixels and leaves
    // the scale alone.
    for (const auto& c : {Case{460, 0, 20, 448}, Case{460, 20, 20, 512}, Case{460, 19, 20, 448}, Case{460, 20, 5, 448},
                          Case{448, 20, 20, 0}, Case{448, 0, 20, 0}}) {
        AfLatinMetrics m;
        m.units_per_em = 1000;
        BlueZone z;
        z.ref.org = 440;
        z.shoot.org = c.shoot;
        z.flags = ZONE_X_HEIGHT | ZONE_TOP;
        m.axis[1].zones.push_back(z);
        const auto [xs, ys] = latin::metrics_scale_dim_with_increase_x_height(m, 0x10000, 0x10000, c.increase, c.ppem);
        EXPECT_EQ(xs, 0x10000);
        // The adjusted scale is the old one times fitted over shoot, for example 0x10000 * 448 /
        // 460. Only the y scale changes.
        const std::int32_t want = c.fitted == 0 ? 0x10000 : static_cast<std::int32_t>(fixed::ft_mul_div_long(0x10000, c.fitted, c.shoot));
        EXPECT_EQ(ys, want) << c.shoot << " " << c.increase << " " << c.ppem;
        EXPECT_EQ(m.axis[1].scale, want);
    }
}

TEST(AutohintScale, IncreaseXHeightComparesWithTheRoundedPpem) {
    const auto fd = open_font(test::DEJAVU_SANS);
    if (!fd) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    // Taken from the face without a coverage, only to learn the x-height in font units for the
    // search below.
    const auto unscaled = globals::compute_style_metrics(*fd, 32, nullptr);
    std::int32_t shoot = 0;
    for (const auto& z : unscaled.axis[1].zones)
        if ((z.flags & ZONE_X_HEIGHT) != 0) shoot = z.shoot.org;
    ASSERT_NE(shoot, 0);
    // A size whose 26.6 ppem rounds up, at which the wider threshold changes the fit.
    std::int32_t xs = 0;
    // Looks for a scale that meets two conditions. The em must have a fraction of at least 32/64,
    // so that rounding and truncating its size differ. The x-height must end 12 to 23
    // sixty-fourths above a whole pixel, where the ordinary rule rounds down and the increased one
    // rounds up.
    for (std::int32_t s = 0x8000; s < 0x18000 && xs == 0; ++s)
        if ((fixed::mul_fix(s, 2048) & 63) >= 32 && (fixed::mul_fix(shoot, s) & 63) >= 12 &&
            (fixed::mul_fix(shoot, s) & 63) < 24)
            xs = s;
    ASSERT_NE(xs, 0);
    const std::int32_t ppem = (fixed::mul_fix(xs, 2048) + 32) >> 6;
    // Each call has its own copy of the face and new globals, so metrics computed for one increase
    // cannot serve another.
    const auto y_scale_with = [&](std::uint32_t increase) {
        auto copy = std::make_shared<tables::FontData>(*fd);
        set_scales(*copy, xs, xs);
        const auto g = FaceGlobals::new_(copy, false);
        g.set_property_state({}, increase);
        return g.get_metrics_for_style(32)->axis[1].scale;
    };
    // If the size were truncated it would equal ppem - 1, and the increase would already act here.
    // No change at ppem - 1 together with a change at ppem shows that the rounded size is
    // compared.
    EXPECT_EQ(y_scale_with(static_cast<std::uint32_t>(ppem - 1)), y_scale_with(0));
    EXPECT_NE(y_scale_with(static_cast<std::uint32_t>(ppem)), y_scale_with(0));
}

// ----- analysis ------------------------------------------------------------------------------------

GlyphHints analysed(const GlyphOutline& o, std::int32_t upem = 2048, bool ttb = false) {
    GlyphHints h;
    // Static because the returned hints keep a pointer to it, which would dangle with a local. All
    // calls share the one object, so hints from an earlier call see the values set by the latest
    // one.
    static AfLatinMetrics m;
    m.units_per_em = upem;
    m.top_to_bottom = ttb;
    m.axis[0].edge_distance_threshold = m.axis[1].edge_distance_threshold = 10;
    h.metrics = &m;
    h.x_scale = h.y_scale = 0x10000;
    loader::reload(h, o, o.points, upem, 0);
    // The steps depend on each other: links join the segments found first, and edges are built
    // from the linked segments. Each dimension is handled on its own.
    for (const auto dim : {Dimension::Horizontal, Dimension::Vertical}) {
        latin::compute_segments(h, dim);
        latin::link_segments_inner(h, dim, 0, {});
        latin::compute_edges(h, dim, h.metrics);
    }
    return h;
}

TEST(AutohintAnalysis, OrientationGivesTheMajorDirections) {
    const auto cw = analysed(outline_of({rect(0, 0, 500, 700, true)}));
    // A clockwise outline counts as reversed, and both major directions turn round: up and left,
    // where the other orientation gives down and right.
    EXPECT_TRUE(cw.reversed);
    EXPECT_EQ(cw.axis[0].major_dir, DIR_UP);
    EXPECT_EQ(cw.axis[1].major_dir, DIR_LEFT);
    const auto ccw = analysed(outline_of({rect(0, 0, 500, 700)}));
    EXPECT_EQ(ccw.axis[0].major_dir, DIR_DOWN);
    EXPECT_EQ(ccw.axis[1].major_dir, DIR_RIGHT);
    ASSERT_EQ(ccw.axis[0].edges.size(), 2U);
    // The two sides of the rectangle are linked as one stem.
    EXPECT_EQ(ccw.axis[0].edges[0].link, 1U);
}

TEST(AutohintAnalysis, LinksNeedOverlapAndKeepTheFirstOfEqualScores) {
    GlyphHints h;
    auto& axis = h.axis[1];
    axis.major_dir = DIR_RIGHT;
    const auto seg = [](std::int8_t dir, std::int16_t pos, std::int16_t lo, std::int16_t hi) {
        Segment s;
        s.dir = dir, s.pos = pos, s.min_coord = lo, s.max_coord = hi;
        return s;
    };
    // Segments 1 and 2 have the same distance of 50 and the same overlap of 100 with segment 0, so
    // their scores tie. Segments 3 and 4 share only the range from 95 to 100.
    axis.segments = {seg(DIR_RIGHT, 0, 0, 100), seg(DIR_LEFT, 50, 0, 100), seg(DIR_LEFT, 50, 0, 100),
                     seg(DIR_RIGHT, 500, 0, 100), seg(DIR_LEFT, 600, 95, 200)};
    latin::link_segments_inner(h, Dimension::Vertical, 0, {});
    EXPECT_EQ(axis.segments[0].link, 1U);
    EXPECT_EQ(axis.segments[1].link, 0U);
    EXPECT_EQ(axis.segments[2].link, NONE);  // its best partner took another: a serif of it
    EXPECT_EQ(axis.segments[2].serif, 1U);
    EXPECT_EQ(axis.segments[3].link, NONE);  // overlap 5 is under the threshold of 8
    EXPECT_EQ(axis.segments[4].link, NONE);
}

TEST(AutohintAnalysis, OnePointContourJoinsTheNearestEdgeOrNone) {
    // The bar has edges at 100 and 300 and the edge threshold is 10. A point at 105 is 5 away from
    // the first edge and joins it; one at 400 is 100 away from the nearest and stays without an
    // edge.
    for (const auto& [x, joins] : {std::pair{105, true}, std::pair{400, false}}) {
        auto o = outline_of({rect(100, 0, 300, 700), {{x, 350}}});
        const auto h = analysed(o);
        const auto& segs = h.axis[0].segments;
        ASSERT_FALSE(segs.empty());
        const auto& single = segs.back();
        EXPECT_EQ(single.dir, DIR_NONE);
        // Points 0 to 3 belong to the rectangle, so 4 is the lone point. Its segment is the last
        // in the list and has no direction.
        EXPECT_EQ(single.first, 4U);
        if (joins)
            EXPECT_EQ(single.edge, 0U);
        else
            EXPECT_EQ(single.edge, NONE);
    }
}

TEST(AutohintAnalysis, TopToBottomStylesListEdgesDownwards) {
    // Three separate bars give six horizontal edges, a bottom and a top for each, so the order of
    // the list can be checked from end to end.
    const auto o = outline_of({rect(0, 0, 300, 100), rect(0, 300, 300, 400), rect(0, 600, 300, 700)});
    const auto h = analysed(o, 2048, true);
    const auto& edges = h.axis[1].edges;
    ASSERT_EQ(edges.size(), 6U);
    for (std::size_t i = 1; i < edges.size(); ++i) EXPECT_GE(edges[i - 1].fpos, edges[i].fpos);
    const auto flat = analysed(o, 2048, false);
    for (std::size_t i = 1; i < flat.axis[1].edges.size(); ++i)
        EXPECT_LE(flat.axis[1].edges[i - 1].fpos, flat.axis[1].edges[i].fpos);
}

TEST(AutohintAnalysis, TooManySegmentsLeaveTheDimensionUnhinted) {
    std::vector<Contour> squares;
    // Each square adds two segments to the axis, so 520 of them make 1040, which is over the
    // limit, while the 400 left after the resize make 800, which is under it. The gaps keep the
    // squares apart, and the largest x is 20780, within 16 bits.
    for (int i = 0; i < 520; ++i) squares.push_back(rect(i * 40, 0, i * 40 + 20, 20));
    const auto h = analysed(outline_of(squares));
    EXPECT_TRUE(h.axis[0].segments.empty());
    EXPECT_TRUE(h.axis[0].edges.empty());
    squares.resize(400);
    EXPECT_EQ(analysed(outline_of(squares)).axis[0].segments.size(), 800U);
}

// ----- latin hinting ---------------------------------------------------------------------------

AfLatinMetrics plain_metrics(bool with_zone = true) {
    // Scales of 1.0 make font units and 1/64 pixels the same. The zone is only there so that the
    // list is not empty; leaving it out gives the case in which a TrueType glyph is not hinted.
    AfLatinMetrics m;
    m.units_per_em = 1000;
    m.axis[0].scale = m.axis[1].scale = 0x10000;
    if (with_zone) {
        BlueZone z;
        z.ref.org = z.shoot.org = 5000;  // far above anything: never snaps
        z.flags = ZONE_TOP;
        m.axis[1].zones.push_back(z);
    }
    return m;
}

// Hints an outline given in 26.6 (scale 1): returns the x of its points and the result.
std::pair<std::vector<std::int32_t>, latin::HintResult> hint_plain(const GlyphOutline& o, const AfLatinMetrics& m,
                                                                    latin::HintModes modes, const tables::FontData* face,
                                                                    std::optional<std::int32_t> advance = std::nullopt) {
    // The hinter changes the points in place, so it works on a copy, and the same outline also
    // serves as the unhinted original.
    auto pts = o.points;
    const auto r = latin::apply_hints_with_advance(pts, o, 0x10000, 0x10000, 1, &m, false, modes, face, false, 0, advance);
    std::vector<std::int32_t> xs;
    for (const auto& p : pts) xs.push_back(p.x);
    return {xs, r};
}

// Stem fitting without any of the mode switches, so the expected positions follow from the
// placement rule alone.
constexpr latin::HintModes NO_ADJUST{0, 0, 0, 0};

TEST(AutohintLatin, FirstNarrowStemIsCentred) {
    struct Case {
        std::int32_t x0, x1, left, right;
    };
    // Width 70 (above one pixel): centre at c - 38 or c + 26; width 50: c - 32 or c + 32.
    for (const auto& c : {Case{100, 170, 119, 189}, Case{65, 135, 55, 125}, Case{100, 150, 71, 121}}) {
        // The first stem has its centre at 135, which rounds to 128; of 90 and 154 the nearer is
        // 154, so it becomes 119 to 189. The second has its centre at 100 and goes to 90, giving
        // 55 to 125. The third, 50 wide with its centre at 125, goes to 96, giving 71 to 121.
        const auto [xs, r] = hint_plain(outline_of({rect(c.x0, 0, c.x1, 1000)}), plain_metrics(), NO_ADJUST, nullptr);
        EXPECT_EQ(xs, (std::vector<std::int32_t>{c.left, c.right, c.right, c.left})) << c.x0;
        EXPECT_EQ(r, (latin::HintResult{false, 0}));
    }
}

TEST(AutohintLatin, LeftSideBearingBelowAThirdOfAPixel) {
    // opos 20 < 24: p1 = round(pos - opos - 8) = round(-37) = -64, so every point moves right.
    const auto o = outline_of({rect(20, 0, 90, 1000)});
    // The stem with its centre at 55 is first fitted around 26, which puts its left side at -9,
    // hence -9 - 20 - 8 = -37. Taking away the new origin of -64 turns -9 into 55 and 61 into 125.
    const auto [xs, r] = hint_plain(o, plain_metrics(), NO_ADJUST, nullptr, 500);
    EXPECT_EQ(xs, (std::vector<std::int32_t>{55, 125, 125, 55}));
    EXPECT_EQ(r, (latin::HintResult{true, 512}));
}

TEST(AutohintLatin, TrueTypeWithoutZonesIsLeftAloneItsCffTwinIsHinted) {
    const auto o = outline_of({rect(100, 0, 170, 1000)});
    auto tt_face = synthetic_face(1000, {{U'I', {rect(100, 0, 170, 1000)}}});
    const auto m = plain_metrics(false);
    // The outline hinted is o; the face only tells the hinter which kind of font it comes from.
    const auto [tt_xs, tt_r] = hint_plain(o, m, NORMAL, tt_face.get());
    EXPECT_EQ(tt_xs, (std::vector<std::int32_t>{100, 170, 170, 100}));
    EXPECT_EQ(tt_r, (latin::HintResult{false, 0}));
    auto cff_face = std::make_shared<tables::FontData>(*tt_face);
    // The twin differs from the first face by this table alone, and the metrics are the same
    // object, so the opposite result can only come from the kind of outline.
    cff_face->cff.emplace();
    const auto [cff_xs, cff_r] = hint_plain(o, m, NORMAL, cff_face.get());
    EXPECT_NE(cff_xs, tt_xs);
    EXPECT_TRUE(cff_r.has_advance);
}

// Opens a font and prepares its globals at one scale. When the file is absent fd is null and g is
// empty, so a test has to check fd before it uses anything else.
struct DejaVu {
    std::shared_ptr<const tables::FontData> fd;
    std::optional<FaceGlobals> g;
    explicit DejaVu(const char* path = test::DEJAVU_SANS, std::int32_t scale = 0x8000) {
        fd = open_font(path);
        if (!fd) return;
        set_scales(*fd, scale, scale);
        g = FaceGlobals::new_(fd, false);
    }
    // A character the font lacks gives glyph 0 instead of an error.
    std::uint32_t glyph(char32_t c) const { return fd->cmap.glyph_id(c).value_or(0); }
};

// The points as they are before hinting, at the scales of the glyph's style. Unlike hint_glyph
// this applies no shift to the left side bearing, so the two can be compared only for glyphs whose
// box starts at that bearing.
std::vector<GlyphPoint> scaled_points(const FaceGlobals& g, std::uint32_t glyph) {
    const auto m = g.get_metrics_for_style(g.style_of_glyph(glyph));
    auto pts = g.font_data->load_glyph_outline(static_cast<std::uint16_t>(glyph)).value()->points;
    for (auto& p : pts) p.x = fixed::mul_fix(p.x, m->axis[0].scale), p.y = fixed::mul_fix(p.y, m->axis[1].scale);
    return pts;
}

TEST(AutohintLatin, LightModeHintsVerticallyOnly) {
    const DejaVu f;
    if (!f.fd) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    for (const char32_t c : {U'H', U'm', U'e'}) {
        const auto in = scaled_points(*f.g, f.glyph(c));
        const auto h = hint_glyph(*f.g, f.glyph(c), LIGHT);
        bool y_moved = false;
        for (std::size_t i = 0; i < in.size(); ++i) {
            // Exact equality, since light mode must leave x as scaled and not merely close to it.
            // For y it is enough that some point moved.
            EXPECT_EQ(h.points[i].x, in[i].x);
            y_moved |= h.points[i].y != in[i].y;
        }
        EXPECT_TRUE(y_moved);
        const auto advance = tt::glyf::advance_of(f.fd->hmtx, static_cast<std::uint16_t>(f.glyph(c))).value();
        const auto a = fixed::mul_fix(advance, 0x8000);
        // With no horizontal hinting the advance is the nominal one, scaled and rounded to whole
        // pixels, and it is still reported as set.
        EXPECT_EQ(h.result, (latin::HintResult{true, fixed::pix_round(a)}));
    }
}

TEST(AutohintLatin, FixedPitchKeepsTheRoundedAdvance) {
    const DejaVu f("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", 0x7000);
    if (!f.fd) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    // The test means something only if the metrics found the font to be monospaced, so that is
    // required first.
    ASSERT_TRUE(f.g->get_metrics_for_style(32)->fixed_pitch);
    for (const char32_t c : {U'm', U'i', U'W', U'1'}) {
        const auto h = hint_glyph(*f.g, f.glyph(c), NORMAL);
        const auto advance = tt::glyf::advance_of(f.fd->hmtx, static_cast<std::uint16_t>(f.glyph(c))).value();
        const auto a = fixed::mul_fix(advance, 0x7000);
        // Hinting may move the stems of 'm' or 'W', but the cells must stay equal, so the advance
        // is that of the font, rounded, and not one derived from the fitted edges.
        EXPECT_EQ(h.result, (latin::HintResult{true, fixed::pix_round(a)}));
    }
}

TEST(AutohintLatin, NonBaseGlyphGetsStemsButNoBlueZones) {
    const DejaVu f;
    if (!f.fd) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    const std::uint32_t o = f.glyph(U'o');
    // A copy, so that the non-base flag set below does not reach the metrics shared through the
    // globals.
    auto m = *f.g->get_metrics_for_style(32);
    const auto outline = f.fd->load_glyph_outline(static_cast<std::uint16_t>(o)).value();
    const auto run = [&](const AfLatinMetrics& metrics) {
        auto pts = scaled_points(*f.g, o);
        latin::apply_hints_with_advance(pts, *outline, 0x8000, m.axis[1].scale, o, &metrics, false, NORMAL, f.fd.get(),
                                        false, 0, std::nullopt);
        return pts;
    };
    const auto base = run(m);
    // One flag per glyph of the face, with only the one for 'o' set. Both runs are otherwise
    // alike, so the difference in y comes from the missing blue zones, and equal x shows that the
    // stems are still fitted.
    auto flags = std::vector<std::uint8_t>(f.fd->maxp.num_glyphs, 0);
    flags[o] = 1;
    m.non_base = std::make_shared<const std::vector<std::uint8_t>>(flags);
    const auto mark = run(m);
    bool y_differs = false;
    for (std::size_t i = 0; i < base.size(); ++i) {
        EXPECT_EQ(base[i].x, mark[i].x);
        y_differs |= base[i].y != mark[i].y;
    }
    EXPECT_TRUE(y_differs);
}

TEST(AutohintLatin, TildeOfNTildeIsStretchedAndLifted) {
    const DejaVu f(test::DEJAVU_SANS, 0x6000);  // 12 px
    if (!f.fd) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    const std::uint32_t g = f.glyph(U'\u00F1');
    EXPECT_EQ(latin::adjustment_flags(f.fd.get(), g), 0x11U);
    EXPECT_EQ(latin::adjustment_flags(f.fd.get(), f.glyph(U'i')), 0x1U);
    EXPECT_EQ(latin::adjustment_flags(f.fd.get(), f.glyph(U'Q')), 0x200U);
    EXPECT_EQ(latin::adjustment_flags(f.fd.get(), f.glyph(U'!')), 0x1001U);
    EXPECT_EQ(latin::adjustment_flags(f.fd.get(), 0), 0U);
    // Without a face, as for glyph 0 above, no adjustment applies and the flags are 0.
    EXPECT_EQ(latin::adjustment_flags(nullptr, g), 0U);
    const auto h = hint_glyph(*f.g, g, NORMAL);
    const auto outline = f.fd->load_glyph_outline(static_cast<std::uint16_t>(g)).value();
    ASSERT_EQ(outline->contour_ends.size(), 2U);
    // The lowest and highest y of each contour. The start values are reversed extremes, so the
    // first point replaces both.
    std::array<std::pair<std::int32_t, std::int32_t>, 2> ext{{{INT32_MAX, INT32_MIN}, {INT32_MAX, INT32_MIN}}};
    std::size_t first = 0;
    for (std::size_t c = 0; c < 2; ++c) {
        for (std::size_t i = first; i <= outline->contour_ends[c]; ++i)
            ext[c] = {std::min(ext[c].first, h.points[i].y), std::max(ext[c].second, h.points[i].y)};
        // Contour ends are inclusive, so the next contour starts one past them.
        first = outline->contour_ends[c] + 1U;
    }
    // The contour order in the font is not assumed: the tilde is the one whose lowest point is
    // higher.
    const auto& tilde = ext[0].first > ext[1].first ? ext[0] : ext[1];
    const auto& n = ext[0].first > ext[1].first ? ext[1] : ext[0];
    EXPECT_GE(tilde.second - tilde.first, 64 + 1);  // at least a pixel more than its wave
    EXPECT_GE(tilde.first - n.second, 64);          // a pixel clear of the 'n'
}

TEST(AutohintLatin, SerifEdgeCrossingAnotherStaysUnplaced) {
    // DejaVu Sans Oblique's U+0165 at 9 px: the top of the 't' (y 1438) is a serif of its bar
    // (89/64 px away), and the caron's lower edge lies between them over the same x range, so
    // the serif edge is left where it was scaled. (The reference freetype-py bundles
    // interpolates it: 383 in 26.6.)
    const DejaVu f("/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf", 18432);
    if (!f.fd) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    const std::uint32_t g = f.glyph(0x0165);
    const auto m = f.g->get_metrics_for_style(32);
    // The font is oblique, so horizontal hinting is skipped, as it is for the italic fonts of the
    // fixture.
    const auto h = hint_glyph(*f.g, g, NORMAL, false, true);
    ASSERT_GT(h.points.size(), 24U);
    // The y of points 23 and 24 with scaling alone, which is the height they must still have after
    // hinting.
    const std::int32_t scaled = fixed::mul_fix(1438, m->axis[1].scale);
    EXPECT_EQ(h.points[23].y, scaled);
    EXPECT_EQ(h.points[24].y, scaled);
}

// ----- CJK -------------------------------------------------------------------------------------------

TEST(AutohintCjk, EqualDistancesAreDecidedByTheLongerOverlap) {
    // The candidates lie at distances of 100 and 108, close enough to be treated as equal. The
    // longer overlap then wins whichever candidate has it, so swapping the overlaps swaps the
    // link.
    for (const auto& [overlap1, overlap2, want] : {std::tuple{50, 100, 2U}, std::tuple{100, 50, 1U}}) {
        GlyphHints h;
        h.x_scale = h.y_scale = 0x10000;
        auto& axis = h.axis[1];
        axis.major_dir = DIR_RIGHT;
        const auto seg = [](std::int8_t dir, std::int16_t pos, std::int16_t hi) {
            Segment s;
            s.dir = dir, s.pos = pos, s.min_coord = 0, s.max_coord = hi;
            return s;
        };
        axis.segments = {seg(DIR_RIGHT, 0, 100), seg(DIR_LEFT, 100, static_cast<std::int16_t>(overlap1)),
                         seg(DIR_LEFT, 108, static_cast<std::int16_t>(overlap2))};
        cjk::cjk_link_segments(h, Dimension::Vertical);
        EXPECT_EQ(axis.segments[0].link, want);
    }
}

// Builds the edge list the stem fitting expects, without an outline: each pair gives two
// neighbouring edges linked to each other, with the scaled and the fitted position still the same.
// Stems should be given in ascending order, as the analysis would list them.
std::vector<Edge> stem_edges(std::vector<std::pair<std::int32_t, std::int32_t>> stems, std::uint8_t flags = 0) {
    std::vector<Edge> edges;
    for (const auto& [a, b] : stems) {
        for (const auto pos : {a, b}) {
            Edge e;
            e.opos = e.pos = pos;
            e.fpos = static_cast<std::int16_t>(pos);
            e.flags = flags;
            edges.push_back(e);
        }
        const auto n = static_cast<std::uint32_t>(edges.size());
        edges[n - 2].link = n - 1;
        edges[n - 1].link = n - 2;
    }
    return edges;
}

TEST(AutohintCjk, RoundStemsUseTheRoundThreshold) {
    // A 58-unit stem from 7: the round threshold (55) leaves it, the straight one (61) moves it.
    for (const auto& [flags, lo, hi] : {std::tuple{EDGE_ROUND, 7, 65}, std::tuple{std::uint8_t{0}, 6, 64}}) {
        GlyphHints h;
        // The same stem runs through both cases and only the round flag differs, so the result
        // depends on the threshold alone.
        h.axis[1].edges = stem_edges({{7, 65}}, flags);
        cjk::hint_edges(h, Dimension::Vertical, {});
        EXPECT_EQ(h.axis[1].edges[0].pos, lo);
        EXPECT_EQ(h.axis[1].edges[1].pos, hi);
    }
    // A 0.8-pixel round stem (51): placed by the threshold-55 rule, the shift clamped to 14.
    GlyphHints h;
    h.axis[1].edges = stem_edges({{100, 151}}, EDGE_ROUND);
    cjk::hint_edges(h, Dimension::Vertical, {});
    EXPECT_EQ(h.axis[1].edges[0].pos, 86);
    EXPECT_EQ(h.axis[1].edges[1].pos, 137);
}

TEST(AutohintCjk, LightShiftStaysWithin14) {
    for (std::int32_t start = 0; start < 64; ++start) {
        for (std::int32_t len = 20; len < 200; len += 3) {
            for (const bool vertical : {false, true}) {
                GlyphHints h;
                const auto dim = vertical ? Dimension::Vertical : Dimension::Horizontal;
                h.axis[vertical ? 1 : 0].edges = stem_edges({{start, start + len}});
                cjk::hint_edges(h, dim, {});
                const auto& e = h.axis[vertical ? 1 : 0].edges;
                // This works out to start, because twice start is even: 3 and 21 give 27 / 2 = 13,
                // less 21 / 2 = 10, which is 3. The first edge may thus move by at most 14.
                const std::int32_t centred = (start + start + len) / 2 - len / 2;
                EXPECT_LE(std::abs(e[0].pos - centred), 14) << start << " " << len;
                // The stem moves as a whole, so its length stays exact.
                EXPECT_EQ(e[1].pos - e[0].pos, len);
            }
        }
    }
}

TEST(AutohintCjk, CrowdedStemIsSkippedAndInterpolated) {
    GlyphHints h;
    // The gap between the stems is only 20, under a third of a pixel, so the second has no room to
    // be fitted on its own.
    h.axis[0].edges = stem_edges({{0, 100}, {120, 220}});
    cjk::hint_edges(h, Dimension::Horizontal, {});
    const auto& e = h.axis[0].edges;
    EXPECT_NE(e[0].flags & EDGE_DONE, 0);
    EXPECT_EQ(e[2].flags & EDGE_DONE, 0);  // placed from its neighbour, not marked done
    // Both edges of the second stem keep their scaled distance from edge 1, here 20 and 120, so
    // the gap and the stem width survive.
    EXPECT_EQ(e[2].pos, e[1].pos - (e[1].opos - e[2].opos));
    EXPECT_EQ(e[3].pos, e[1].pos - (e[1].opos - e[3].opos));
}

// ----- trace records ----------------------------------------------------------------------------

TEST(AutohintTrace, BlueWalkRecordsOnlyAboveAThousandUnits) {
    // The first font has an em of more than a thousand units and should write walk records; the
    // second is expected to write none. A font that is not installed is passed over.
    for (const auto& [path, expect_walk] : {std::pair{test::DEJAVU_SANS, true}, std::pair{NOTO_SANS, false}}) {
        auto fd = open_font(path);
        if (!fd) continue;
        set_scales(*fd, 0x8000, 0x8000);
        test::CaptureSink sink;
        // Set before the metrics are built, as the records are written during that computation.
        log::set_max_level(log::Level::Trace);
        (void)FaceGlobals::new_(fd, false).get_metrics_for_style(32);
        std::size_t walk_e = 0, walk_c = 0, final_records = 0, first_final = 0;
        for (const auto& r : sink.records) {
            EXPECT_EQ(r.target, "autohint::pipeline");
            walk_e += r.message.starts_with("[BLUE_WALK] ch=e ");
            walk_c += r.message.starts_with("[BLUE_WALK] ch=c ");
            final_records += r.message.starts_with("[BLUE_FINAL] ");
            first_final += r.message.starts_with("[BLUE_FINAL] entry=T flats=");
        }
        EXPECT_EQ(walk_e > 0, expect_walk) << path;
        EXPECT_EQ(walk_c > 0, expect_walk) << path;
        // One final record for each of the six Latin blue strings, whatever the size of the em.
        EXPECT_EQ(final_records, 6U);
        EXPECT_EQ(first_final, 1U);
        sink.records.clear();
        // New globals are made below, so the metrics are computed afresh. An empty list then shows
        // that the level holds the records back, and not that there was nothing to compute.
        log::set_max_level(log::Level::Debug);
        (void)FaceGlobals::new_(fd, false).get_metrics_for_style(32);
        EXPECT_TRUE(sink.records.empty());
    }
}

TEST(AutohintCharMap, LookupsAndRanges) {
    {
        // In order, with a segment sum past 0xFFFF and a group value past it: the unreduced
        // index keeps them, the glyph id reduces the sum and drops the group value.
        tt::cmap::CmapTable t;
        tt::cmap::Format12Subtable g;
        g.start_codes = {0x10000};
        g.end_codes = {0x10010};
        g.start_glyphs = {0xFFF8};
        t.format12.push_back(g);
        tt::cmap::Format4Subtable f;
        f.start_codes = {0x41, 0xFFFF};
        f.end_codes = {0x5A, 0xFFFF};
        f.id_deltas = {0xFFFF, 1};
        f.id_range_offsets = {0, 0};
        t.format4.push_back(f);
        // t keeps its order unmarked and serves as the reference, while the copy has its order
        // noted so that the map may search. The loop then requires equal answers for every
        // character.
        tt::cmap::CmapTable searched = t;
        searched.format12[0].note_order();
        searched.format4[0].note_order();
        ASSERT_TRUE(searched.format12[0].ordered && searched.format4[0].ends_sorted);
        const charmap::CharMap map(searched);
        for (std::uint32_t c = 0; c < 0x10020; ++c) {
            ASSERT_EQ(map.glyph_id(c), t.glyph_id(c)) << c;
        }
        // 0x41 plus the delta 0xFFFF is 0x10040. The character index keeps that sum, and the glyph
        // id keeps its low 16 bits, 0x40.
        EXPECT_EQ(t.char_index(0x41), 0x10040U);  // the sum the glyph index wraps
        EXPECT_EQ(map.glyph_id(0x41), 0x40);
        // The group gives 0xFFF8 + 0x10 = 0x10008, which does not fit a glyph id. A group value is
        // not wrapped, so the lookup finds nothing.
        EXPECT_EQ(t.char_index(0x10010), 0x10008U);
        EXPECT_EQ(map.glyph_id(0x10010), std::nullopt);
        using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
        EXPECT_EQ(map.mapped_ranges(), (Ranges{{0x41, 0x5A}, {0xFFFF, 0x10010}}));  // adjacent ranges merge
    }
    // Out of order: overlapping groups and unsorted segments take the walk.
    tt::cmap::CmapTable t;
    tt::cmap::Format12Subtable g;
    // The second group starts below the first and covers it, so a binary search could not be
    // relied on to find what the walk finds.
    g.start_codes = {100, 90};
    g.end_codes = {200, 300};
    g.start_glyphs = {1, 500};
    t.format12.push_back(g);
    tt::cmap::Format4Subtable f;
    f.start_codes = {50, 10, 0xFFFF};
    f.end_codes = {60, 20, 0xFFFF};
    f.id_deltas = {0xFFD0, 0xFFF6, 1};  // -48, -10
    f.id_range_offsets = {0, 0, 0};
    t.format4.push_back(f);
    t.format12[0].note_order();
    t.format4[0].note_order();
    EXPECT_FALSE(t.format12[0].ordered || t.format4[0].ends_sorted);
    const charmap::CharMap map(t);
    for (std::uint32_t c = 0; c < 400; ++c) {
        ASSERT_EQ(map.glyph_id(c), t.glyph_id(c)) << c;
    }
    EXPECT_EQ(map.glyph_id(95), std::nullopt);  // the walk stops at the first group starting above it
    // The first group that contains 150 wins: 150 - 100 + 1 = 51, not the 560 that the second
    // group would give.
    EXPECT_EQ(map.glyph_id(150), 51);
    // 55 lies in the first segment, whose delta is -48, so the glyph is 7.
    EXPECT_EQ(map.glyph_id(55), 7);
    // Without an order the ranges cannot be listed, so the whole 32-bit range is returned and
    // callers have to look up each character.
    EXPECT_EQ(map.mapped_ranges(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0xFFFFFFFFU}}));
}

TEST(AutohintHostile, RandomOutlinesNeverFault) {
    const DejaVu f;
    if (!f.fd) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    // Glyphs whose characters carry each kind of accent and tilde adjustment.
    std::vector<std::uint32_t> glyphs{0};
    for (const char32_t c : {0x00F1, 0x0069, 0x01D5, 0x1E08, 0x1E4C, 0x1E2D, 0x1F86, 0x0021, 0x00F8, 0x1EDA, 0x0122, 0x1E1A})
        glyphs.push_back(f.glyph(c));
    std::vector<std::shared_ptr<const AfLatinMetrics>> metrics{f.g->get_metrics_for_style(32), f.g->get_metrics_for_style(58),
                                                                f.g->get_metrics_for_style(21)};
    // A fixed seed, so that a failing round can be repeated.
    std::mt19937 rng(7);
    const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int round = 0; round < 3000; ++round) {
        GlyphOutline o;
        const int contours = pick(0, 6);
        for (int c = 0; c < contours; ++c) {
            const int n = pick(1, 12);
            for (int i = 0; i < n; ++i)
                o.points.push_back(GlyphPoint{pick(-3000, 3000), pick(-3000, 3000), 0, static_cast<std::uint8_t>(pick(0, 3) != 0)});
            // About one contour in 21 claims an end five points too far, beyond the points that
            // exist or into the next contour.
            o.contour_ends.push_back(static_cast<std::uint16_t>(o.points.size() - 1 + (pick(0, 20) == 0 ? 5 : 0)));
        }
        o.is_cubic = static_cast<std::uint8_t>(pick(0, 5) == 0);
        const std::int32_t xs = pick(0x100, 0x40000);
        const std::int32_t ys = pick(0x100, 0x40000);
        auto pts = o.points;
        // In some rounds the scaled list is one point shorter than the outline, so code that walks
        // one by the length of the other would be caught.
        if (!pts.empty() && pick(0, 10) == 0) pts.pop_back();
        for (auto& p : pts) p.x = fixed::mul_fix(p.x, xs), p.y = fixed::mul_fix(p.y, ys);
        const latin::HintModes modes{static_cast<std::uint8_t>(pick(0, 1)), static_cast<std::uint8_t>(pick(0, 1)),
                                     static_cast<std::uint8_t>(pick(0, 1)), static_cast<std::uint8_t>(pick(0, 1))};
        // The style is chosen without regard to the glyph, so CJK metrics also meet the Latin
        // hinter. Nothing is asserted about the result: the round passes if it returns.
        const auto& m = metrics[static_cast<std::size_t>(pick(0, 2))];
        (void)latin::apply_hints_with_advance(pts, o, xs, ys, glyphs[static_cast<std::size_t>(pick(0, 12))], m.get(),
                                              pick(0, 3) == 0, modes, f.fd.get(), pick(0, 1) != 0, pick(-50, 50),
                                              std::nullopt);
    }
}

TEST(AutohintTrace, CharactersAreWrittenAsUtf8) {
    std::string s;
    // One character for each encoded length from 1 to 4 bytes, then a surrogate and a value past
    // U+10FFFF, which both turn into U+FFFD.
    for (const char32_t c : {U'T', U'\u00E9', U'\u7530', U'\U0001E90C', char32_t{0xD800}, char32_t{0x110000}}) utf8::append(s, c);
    EXPECT_EQ(s, "T\xC3\xA9\xE7\x94\xB0\xF0\x9E\xA4\x8C\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(AutohintHostile, RandomGlyphsNeverFaultTheStyleMetrics) {
    std::mt19937 rng(11);
    const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Characters from several scripts, so that the styles asked for at the end have outlines to
    // measure and do not just fall back to defaults.
    const std::vector<char32_t> chars{U'o', U'T', U'H', U'E', U'x', U'p', U'0', U'1', 0x05D3, 0x05D1, 0x7530, 0x4ED6, 0x0640};
    for (int round = 0; round < 60; ++round) {
        std::vector<std::pair<char32_t, std::vector<Contour>>> glyphs;
        for (const char32_t c : chars) {
            std::vector<Contour> contours(static_cast<std::size_t>(pick(0, 3)));
            for (auto& contour : contours) {
                // At least one point each, as glyf_entry writes the end of a contour as its size
                // less one.
                contour.resize(static_cast<std::size_t>(pick(1, 9)));
                for (auto& p : contour) p = {pick(-2000, 2000), pick(-2000, 2000)};
            }
            glyphs.emplace_back(c, contours);
        }
        auto fd = synthetic_face(static_cast<std::uint16_t>(pick(16, 4096)), glyphs);
        // Some points off-curve.
        test::Bytes glyf = test::bytes_of(fd->glyf);
        // Any byte of value 1 may be cleared, not only flags. A contour count or part of a
        // coordinate can change too, so damaged entries are tried along with off-curve points.
        for (auto& b : glyf)
            if (b == 0x01 && pick(0, 4) == 0) b = 0x00;
        fd->glyf = FileRange::copy_of(glyf);
        const auto g = FaceGlobals::new_(fd, false);
        for (const std::size_t style : {32U, 24U, 58U, 1U, 54U}) ASSERT_NE(g.get_metrics_for_style(style), nullptr);
    }
}

// A sink that hints another glyph from inside a hinting run.
class ReentrantSink : public log::Sink {
public:
    explicit ReentrantSink(std::function<void()> hint) : hint_(std::move(hint)) {}
    void log(log::Level, std::string_view, std::string_view) noexcept override {
        // The inner run writes records of its own, which come back here. Only the outermost call
        // hints, or the recursion would never end.
        if (depth_++ == 0) hint_();
        --depth_;
    }

private:
    std::function<void()> hint_;
    int depth_ = 0;
};

TEST(AutohintHostile, LogSinkMayHintWhileAGlyphIsHinted) {
    const DejaVu f;
    if (!f.fd) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    const std::uint32_t m = f.glyph(U'm');
    const std::uint32_t b = f.glyph(U'B');
    (void)f.g->get_metrics_for_style(32);  // records of the metrics are not the point here
    // Both results are taken before the sink is installed, so they show what each glyph gives when
    // nothing interrupts it.
    const auto want_m = hint_glyph(*f.g, m, NORMAL);
    const auto want_b = hint_glyph(*f.g, b, NORMAL);
    std::vector<Hinted> inner;
    ReentrantSink sink([&] { inner.push_back(hint_glyph(*f.g, b, NORMAL)); });
    auto* previous = log::set_sink(&sink);
    const auto level = log::max_level();
    log::set_max_level(log::Level::Trace);
    const auto got_m = hint_glyph(*f.g, m, NORMAL);
    // The level and the sink are restored before the first assertion: ASSERT_FALSE leaves the
    // function on failure, and the logger would be left with a pointer to a destroyed local.
    log::set_max_level(level);
    log::set_sink(previous);
    // If hinting wrote no record the sink would not have run, and the comparisons below would
    // prove nothing.
    ASSERT_FALSE(inner.empty());
    const auto same = [](const Hinted& a, const Hinted& z) {
        if (a.result != z.result || a.points.size() != z.points.size()) return false;
        for (std::size_t i = 0; i < a.points.size(); ++i)
            if (a.points[i].x != z.points[i].x || a.points[i].y != z.points[i].y) return false;
        return true;
    };
    // The outer glyph shows whether its state survived the nested runs, and the inner ones whether
    // they started from a clean state.
    EXPECT_TRUE(same(got_m, want_m));
    for (const auto& h : inner) EXPECT_TRUE(same(h, want_b));
}

}  // namespace autohint_test
}  // namespace glyphmill
