// The TrueType outline loader: crafted glyph data for every error text and edge, composite
// fonts built by fontTools (tools/make_raster_fixtures.py) against the reference loader's
// outlines, and glyph variations against fontTools' instancer.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "be_reader.hpp"
#include "font.hpp"
#include "test_util.hpp"
#include "tt/fvar.hpp"
#include "tt/glyf.hpp"
#include "tt/mod.hpp"

namespace glyphmill::tt::glyf {
namespace glyf_test {

using test::Be;
using test::Bytes;

// glyf and long-format loca of the given glyph records.
struct Glyphs {
    Bytes glyf;
    Bytes loca;
    hmtx::HmtxTable metrics;
};

// Glyph i occupies the bytes from loca entry i to entry i + 1, so loca gets one entry more than
// there are glyphs. Nothing is padded: the long format stores byte offsets, and an empty record
// simply yields two equal entries.
Glyphs make(const std::vector<Bytes>& glyphs) {
    Glyphs g;
    Be loca;
    for (const auto& b : glyphs) {
        loca.u32(static_cast<std::uint32_t>(g.glyf.size()));
        g.glyf.insert(g.glyf.end(), b.begin(), b.end());
    }
    loca.u32(static_cast<std::uint32_t>(g.glyf.size()));
    g.loca = loca.out;
    std::vector<std::pair<std::uint16_t, std::int16_t>> metrics;
    // Each glyph gets its own left side bearing, 7 for glyph 0 and 8 for glyph 1, so a test can
    // tell whose metrics were read.
    for (std::size_t i = 0; i < glyphs.size(); ++i) metrics.emplace_back(500, static_cast<std::int16_t>(7 + i));
    g.metrics = hmtx::HmtxTable::of(metrics);
    return g;
}

// The literal 1 selects the long loca format that make() writes. Tests may replace g.loca between
// calls, since both tables are copied anew for each load.
Result<GlyphOutline> load(const Glyphs& g, std::uint16_t glyph, GlyphLoadOptions opt = {}) {
    return load_glyph_inner(FileRange::copy_of(g.glyf), FileRange::copy_of(g.loca), 1, glyph, g.metrics, opt);
}

// A simple glyph header: contours and a box 1, 2, 3, 4.
Be header(std::int16_t contours) {
    Be b;
    // A contour count of -1 becomes 0xFFFF here, which marks a composite glyph. The box is written
    // as x min, y min, x max, y max.
    b.u16(static_cast<std::uint16_t>(contours)).u16(1).u16(2).u16(3).u16(4);
    return b;
}

// One contour of three points: flags, then one-byte x and y deltas.
Bytes triangle(std::uint8_t first_flag = 0x37) {
    // The record is 23 bytes: 10 of header, 4 for the end point and instruction length, 3 flags
    // and 6 deltas. The LocaEdges offsets depend on two such records of equal size.
    Be b = header(1);
    b.u16(2).u16(0);                      // end point 2, no instructions
    b.u8(first_flag).u8(0x37).u8(0x37);  // on-curve, x and y short and positive
    b.u8(10).u8(20).u8(30).u8(5).u8(6).u8(7);
    return b.out;
}

TEST(Glyf, SimpleGlyphErrors) {
    const auto bytes = [](Be b) { return b.out; };
    // Each record stops just where the loader needs more, or breaks one rule. Flag 0x09 sets the
    // repeat bit: without a count byte it runs out, and with count 2 it makes three flags for two
    // points. 0x14 and 0x10 both say "x unchanged", so no x byte is read and the failure falls on
    // y. The last composite asks for two argument bytes and a 2x2 matrix of eight bytes but has
    // only six for the matrix.
    const std::vector<std::pair<Bytes, const char*>> cases = {
        {Bytes(9, 0), "glyf: glyph too short"},
        {bytes(header(0)), "glyf: end_pts overflow"},
        {bytes(header(2).u16(3).u16(3).u16(0)), "glyf: contour endpoints are not strictly increasing"},
        {bytes(header(1).u16(0).u16(5).u8(1)), "glyf: simple instructions overflow"},
        {bytes(header(1).u16(1).u16(0).u8(1)), "glyf: flags overflow"},
        {bytes(header(1).u16(1).u16(0).u8(0x09)), "glyf: repeat count overflow"},
        {bytes(header(1).u16(1).u16(0).u8(0x09).u8(2)), "glyf: repeat count exceeds point count"},
        {bytes(header(1).u16(0).u16(0).u8(0x02)), "glyf: x short overflow"},
        {bytes(header(1).u16(0).u16(0).u8(0x00).u8(1)), "glyf: x long overflow"},
        {bytes(header(1).u16(0).u16(0).u8(0x14)), "glyf: y short overflow"},
        {bytes(header(1).u16(0).u16(0).u8(0x10).u8(0)), "glyf: y long overflow"},
        {bytes(header(-1)), "glyf: composite header overflow"},
        {bytes(header(-1).u16(0x0001).u16(0).u16(0)), "glyf: composite component overflow"},
        {bytes(header(-1).u16(0x0080).u16(0).u8(0).u8(0).u16(0).u16(0).u16(0)), "glyf: composite component overflow"},
    };
    for (const auto& [glyph, message] : cases) {
        // The broken glyph follows a valid one, so its data starts at offset 23 rather than 0 and
        // ends with the table.
        const auto r = load(make({triangle(), glyph}), 1);
        ASSERT_FALSE(r.has_value()) << message;
        EXPECT_EQ(r.error(), FontError::invalid_outline(message));
    }
}

TEST(Glyf, SimpleGlyphs) {
    const auto t = load(make({triangle(0xF7)}), 0);
    ASSERT_TRUE(t.has_value());
    // Deltas add up: x 10, 20, 30 gives 10, 30, 60 and y 5, 6, 7 gives 5, 11, 18. The flag byte is
    // kept raw, and its lowest bit is repeated as the on-curve value.
    EXPECT_EQ(t->points, (std::vector<GlyphPoint>{{10, 5, 0xF7, 1}, {30, 11, 0x37, 1}, {60, 18, 0x37, 1}}));
    EXPECT_EQ(t->outline_flags, 0x40);  // overlap bit of the first flag
    // The box comes from the header as stored, not from the points, which reach 60 by 18. The
    // bearing 7 is the one make() gave glyph 0.
    EXPECT_EQ(std::make_tuple(t->x_min, t->y_min, t->x_max, t->y_max, t->header_x_min, t->header_y_max, t->lsb),
              std::make_tuple(1, 2, 3, 4, 1, 4, 7));
    EXPECT_EQ(std::make_tuple(t->n_contours, t->is_composite, t->is_cubic), std::make_tuple(1, 0, 0));

    // One point; a repeat count that reaches the point count exactly; long coordinates.
    Be one = header(1);
    // Flag 0x00 makes both coordinates signed 16-bit words, so 0xFFF6 reads as -10. The two
    // instruction bytes lie between their length and the flags.
    one.u16(0).u16(2).u8(0xAA).u8(0xBB).u8(0x00).u16(0xFFF6).u16(300);
    const auto p = load(make({one.out}), 0);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->points, (std::vector<GlyphPoint>{{-10, 300, 0, 0}}));
    EXPECT_EQ(p->instructions, (std::vector<std::uint8_t>{0xAA, 0xBB}));
    Be rep = header(1);
    // Flag 0x3B is on-curve, x short and positive, repeated, y unchanged. With count 2 it covers
    // all three points, so three x bytes follow and no y bytes: x runs 1, 3, 6 while y stays 0.
    rep.u16(2).u16(0).u8(0x3B).u8(2).u8(1).u8(2).u8(3);
    const auto r = load(make({rep.out}), 0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->points.size(), 3U);
    EXPECT_EQ(r->points[2], (GlyphPoint{6, 0, 0x3B, 1}));

    // Equal loca entries: the empty outline, bearing 0 whatever hmtx says.
    const auto empty = load(make({triangle(), Bytes{}}), 1);
    ASSERT_TRUE(empty.has_value());
    // Comparing with a default outline also checks the bearing, which would be 8 if it were taken
    // from the metrics.
    EXPECT_EQ(*empty, GlyphOutline{});
    // One glyph gives two loca entries. Glyph 1 would need a third for its end, so this is an
    // error and not an empty outline.
    const auto far = load(make({triangle()}), 1);
    EXPECT_EQ(far.error(), FontError::invalid_argument("loca: glyph index out of range"));
}

TEST(Glyf, LocaEdges) {
    Glyphs g = make({triangle(), triangle()});
    // The last glyph's end past glyf is clamped; another glyph's makes it empty.
    Be loca;
    // With only two entries glyph 0 is now the last glyph. Its end of 146 is cut back to the
    // table's 46 bytes, and the bytes after the first triangle are ignored.
    loca.u32(0).u32(static_cast<std::uint32_t>(g.glyf.size()) + 100);
    g.loca = loca.out;
    EXPECT_EQ(load(g, 0)->points.size(), 3U);
    loca = Be{};
    // A third entry means glyph 0 is no longer last, so the same kind of overrun gives an empty
    // outline instead of a clamped one.
    loca.u32(0).u32(1000).u32(1000);
    g.loca = loca.out;
    EXPECT_EQ(*load(g, 0), GlyphOutline{});
    // An end below the start runs to the end of glyf.
    loca = Be{};
    // The start is 23, where the second triangle begins, so reading on to the end of glyf finds a
    // whole glyph.
    loca.u32(static_cast<std::uint32_t>(g.glyf.size() / 2)).u32(0).u32(0);
    g.loca = loca.out;
    EXPECT_EQ(load(g, 0)->points.size(), 3U);
}

// The caller must set 0x0020 (more components) in the flags of each part but the last; it is not
// added here. The third member of a part holds its arguments and any scale, and the tail follows
// the last record, where the instruction length belongs.
Bytes composite(std::initializer_list<std::tuple<std::uint16_t, std::uint16_t, Bytes>> parts, Bytes tail = {}) {
    Be b = header(-1);
    for (const auto& [flags, glyph, rest] : parts) b.u16(flags).u16(glyph).bytes(rest);
    b.bytes(tail);
    return b.out;
}

TEST(Glyf, CompositeRecords) {
    // WE_HAVE_A_SCALE with WE_HAVE_A_TWO_BY_TWO reads one value; byte arguments 0xFF.
    const auto parsed = parse_composite_components(
        composite({{0x0028 | 0x0080, 0, {0xFF, 0xFF, 0x20, 0x00}}, {0x0102, 0, {0xFF, 0x01}}}, {0, 1, 0xAB}));
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->components.size(), 2U);
    const auto& a = parsed->components[0];
    // Bit 0x0002 is clear, so the arguments are point numbers and the bytes read unsigned: 0xFF is
    // 255. The scale 0x2000 is 0.5 in 2.14 and is widened to 0x8000 in 16.16; the off-diagonal
    // terms stay 0.
    EXPECT_EQ(std::make_tuple(a.xx, a.xy, a.yx, a.yy, a.argument1, a.argument2),
              std::make_tuple(0x8000, 0, 0, 0x8000, 255, 255));
    const auto& b = parsed->components[1];
    // With 0x0002 set the same byte 0xFF is a signed offset, -1. No scale flag is set, so xx is
    // 1.0 in 16.16.
    EXPECT_EQ(std::make_tuple(b.argument1, b.argument2, b.args_are_xy_values, b.xx), std::make_tuple(-1, 1, 1, 0x10000));
    EXPECT_TRUE(parsed->has_instructions);
    // Header 10, first record 8 (flags, glyph, two arguments, one scale), second record 6. The
    // offset is that of the length word, not of the first instruction.
    EXPECT_EQ(parsed->instructions_offset, 10U + 8 + 6);

    // Anchors: the parent index must be below the points assembled so far.
    const auto anchored = [](std::uint8_t parent) {
        // The first component contributes points 0 to 2 at offset zero. The second has 0x0002
        // clear, so its arguments name a parent point and its own point 0.
        return make({triangle(), composite({{0x0022, 0, {0, 0}}, {0x0000, 0, {parent, 0}}})});
    };
    const auto ok = load(anchored(2), 1);
    ASSERT_TRUE(ok.has_value());
    // The second copy's point 0 starts at (10, 5), so matching it to (60, 18) shifts that whole
    // copy by (50, 13).
    EXPECT_EQ(ok->points[3].x, 60);  // point 0 of the second copy lands on point 2
    EXPECT_EQ(load(anchored(3), 1).error(), FontError(FontErrorKind::InvalidComposite));
    // A component past loca is a composite error, not the loca message.
    EXPECT_EQ(load(make({composite({{0x0002, 9, {0, 0}}})}), 0).error(), FontError(FontErrorKind::InvalidComposite));
    // Composite instructions, read only on request.
    const Glyphs ins = make({triangle(), composite({{0x0102, 0, {0, 0}}}, {0, 2, 0xAA, 0xBB})});
    GlyphLoadOptions with;
    with.load_composite_instructions = 1;
    EXPECT_EQ(load(ins, 1, with)->instructions, (std::vector<std::uint8_t>{0xAA, 0xBB}));
    EXPECT_TRUE(load(ins, 1)->instructions.empty());
    // The tail holds one byte of the two-byte length; the next case has a full length of 3 but
    // only one instruction byte.
    const Glyphs short_len = make({triangle(), composite({{0x0102, 0, {0, 0}}}, {0})});
    EXPECT_EQ(load(short_len, 1, with).error(), FontError::invalid_outline("glyf: composite instruction length overflow"));
    const Glyphs short_ins = make({triangle(), composite({{0x0102, 0, {0, 0}}}, {0, 3, 1})});
    EXPECT_EQ(load(short_ins, 1, with).error(), FontError::invalid_outline("glyf: composite instructions overflow"));
}

TEST(Glyf, ComponentOffsetRounding) {
    CompositeComponent c;
    c.round_xy_to_grid = 1;
    const OffsetRounding half{true, 0x8000, 0x8000};
    const std::tuple<std::int32_t, std::int32_t> cases[] = {{10, 0}, {100, 128}, {-100, -128}, {62, 0}, {63, 128}};
    // The offset is scaled, rounded to whole pixels in 26.6, then scaled back to font units. At
    // scale 0.5, 100 becomes 50, rounds to 64 and returns as 128. The threshold lies between 62,
    // which scales to 31 and drops to 0, and 63, whose 31.5 ends up as 64.
    for (const auto& [arg, want] : cases) {
        c.argument1 = c.argument2 = arg;
        EXPECT_EQ(component_xy_offset(c, half), std::make_pair(want, want)) << arg;
    }
    c.argument1 = 100;
    c.argument2 = -100;
    EXPECT_EQ(component_xy_offset(c, {false, 0x8000, 0x8000}), std::make_pair(100, -100));
    c.argument1 = 1000;
    // Scaling by zero turns -100 into 0, so its sign is gone before the division back, which
    // saturates at the largest positive value.
    EXPECT_EQ(component_xy_offset(c, {true, 0x10000, 0}).second, 0x7FFFFFFF);  // r = 0: positive
    c.round_xy_to_grid = 0;
    // Without the component's own rounding flag the scales are not applied, even though rounding
    // is enabled for the load.
    EXPECT_EQ(component_xy_offset(c, half), std::make_pair(1000, -100));
}

// Unscaled composites equal the reference loader's; 100 levels of nesting load, 101 fail.
TEST(Glyf, GeneratedCompositesEqualTheReference) {
    const auto fd = test::font_data_from_sfnt(test::read_fixture("tiny_composites.ttf"));
    std::ifstream golden(test::fixture_path("tiny_composites.txt"));
    std::string line;
    int seen = 0;
    while (std::getline(golden, line)) {
        std::istringstream in(line);
        // A golden line holds a word, the glyph index, the contour ends joined by commas, then one
        // "x,y,on" group for each point.
        std::string word, ends;
        int gid = 0;
        in >> word >> gid >> ends;
        std::vector<std::uint16_t> want_ends;
        std::istringstream es(ends);
        for (std::string e; std::getline(es, e, ',');) want_ends.push_back(static_cast<std::uint16_t>(std::stoi(e)));
        std::vector<GlyphPoint> want;
        for (std::string p; in >> p;) {
            int x = 0, y = 0, on = 0;
            std::sscanf(p.c_str(), "%d,%d,%d", &x, &y, &on);
            want.push_back({x, y, 0, static_cast<std::uint8_t>(on)});
        }
        const auto o = load_glyph_inner(fd->glyf, fd->loca, static_cast<std::uint16_t>(fd->head.index_to_loc_format),
                                        static_cast<std::uint16_t>(gid), fd->hmtx, {});
        ASSERT_TRUE(o.has_value()) << line << ": " << o.error().display();
        std::vector<GlyphPoint> have = o->points;
        // The golden file records no raw flag bytes, so they are cleared before comparing; the
        // on-curve value still counts.
        for (auto& p : have) p.flag = 0;
        EXPECT_EQ(have, want) << line;
        EXPECT_EQ(o->contour_ends, want_ends) << line;
        ++seen;
    }
    // If the golden file did not open, the loop would not run at all; the exact count turns that
    // into a failure.
    EXPECT_EQ(seen, 5);
    const auto deepest = load_glyph_inner(fd->glyf, fd->loca, static_cast<std::uint16_t>(fd->head.index_to_loc_format),
                                          102, fd->hmtx, {});  // chain101
    EXPECT_EQ(deepest.error(), FontError::invalid_outline("glyf: composite recursion too deep"));
}

// Varied outlines equal fontTools' instancer: the integer points round the 16.16 result,
// the unrounded ones keep it in 26.6.
TEST(Glyf, VariationsEqualTheInstancer) {
    const Bytes font = test::read_fixture("tiny_gvar.ttf");
    const auto records = parse_table_directory_at(font, 0).value();
    // The variable can share the namespace's name because a name before :: is looked up only among
    // namespaces and types. The same holds for gvar below.
    const auto fvar = fvar::parse_fvar(*find_table_bytes(font, records, glyphmill::tag("fvar"))).value();
    const auto fd = test::font_data_from_sfnt(font);
    const auto gvar = gvar::parse_gvar(*find_table_bytes(font, records, glyphmill::tag("gvar")), fd->maxp.num_glyphs).value();
    std::ifstream golden(test::fixture_path("tiny_gvar.expected"));
    std::string line;
    int checked = 0;
    while (std::getline(golden, line)) {
        std::istringstream in(line);
        std::string kind, word;
        in >> kind;
        if (kind != "at") continue;
        // The advance is read only to step past it to the points; VariedAdvancesEqualTheInstancer
        // is the test that checks it.
        std::int32_t wght = 0, wdth = 0, gid = 0, advance = 0;
        in >> wght >> wdth >> gid >> advance;
        const std::vector<std::int32_t> design = {wght * 65536, wdth * 65536};
        const auto coords = font::normalized_variation_coords_16_16_for_design_coords(&fvar, nullptr, design);
        GlyphLoadOptions opt;
        opt.gvar = &gvar;
        opt.coords = coords;
        const auto o = load_glyph_inner(fd->glyf, fd->loca, static_cast<std::uint16_t>(fd->head.index_to_loc_format),
                                        static_cast<std::uint16_t>(gid), fd->hmtx, opt);
        ASSERT_TRUE(o.has_value()) << line;
        std::size_t i = 0;
        while (in >> word) {
            long long x = 0, y = 0;
            std::sscanf(word.c_str(), "%lld,%lld", &x, &y);
            ASSERT_LT(i, o->points.size()) << line;
            // The expected values are 16.16. Adding one half before the shift rounds halves
            // upward: 1.5 gives 2, and -1.5 gives -1.
            EXPECT_EQ(o->points[i].x, (x + 0x8000) >> 16) << line;
            EXPECT_EQ(o->points[i].y, (y + 0x8000) >> 16) << line;
            if (o->unrounded_points) {
                // Going from 16.16 to 26.6 drops ten bits, and 0x200 is half of the last bit kept.
                // For 1.5, 0x18000 becomes 96, which is 1.5 times 64.
                EXPECT_EQ((*o->unrounded_points)[i].first, (x + 0x200) >> 10) << line;
                EXPECT_EQ((*o->unrounded_points)[i].second, (y + 0x200) >> 10) << line;
            }
            ++i;
            ++checked;
        }
    }
    EXPECT_GT(checked, 20);
}

}  // namespace glyf_test
}  // namespace glyphmill::tt::glyf

namespace glyphmill::tables {
namespace glyf_test {

TEST(OutlineAccessors, CacheSharesGlyfOutlinesOnly) {
    const auto fd = test::font_data_from_sfnt(test::read_fixture("tiny_composites.ttf"));
    const auto a = fd->load_glyph_outline(103);
    const auto b = fd->load_glyph_outline(103);
    ASSERT_TRUE(a.has_value() && b.has_value());
    // Equal addresses show that the second call returned the stored outline rather than an equal
    // new one.
    EXPECT_EQ(a->get(), b->get());
    EXPECT_EQ(fd->outline_cache.size(), 1U);
    const auto c = fd->load_glyph_outline_no_hinting(103);
    // The unhinted load builds its own object: the contents match, but it neither reuses the
    // cached outline nor adds an entry.
    EXPECT_NE(c->get(), a->get());
    EXPECT_EQ(**c, **a);
    EXPECT_FALSE(fd->load_glyph_outline(999).has_value());  // errors are not cached
    EXPECT_EQ(fd->outline_cache.size(), 1U);
    const FontData copy = *fd;  // a copy starts with an empty cache
    EXPECT_EQ(copy.outline_cache.size(), 0U);
}

TEST(OutlineAccessors, VariedAdvancesEqualTheInstancer) {
    const test::Bytes font = test::read_fixture("tiny_gvar.ttf");
    const auto records = tt::parse_table_directory_at(font, 0).value();
    const auto fvar = tt::fvar::parse_fvar(*tt::find_table_bytes(font, records, glyphmill::tag("fvar"))).value();
    const auto fd = test::font_data_from_sfnt(font);
    fd->gvar = tt::gvar::parse_gvar(*tt::find_table_bytes(font, records, glyphmill::tag("gvar")), fd->maxp.num_glyphs);
    // Every coordinate 0: the plain advance even with gvar present.
    fd->normalized_coords_16 = {0, 0};
    fd->normalized_coords = {0, 0};
    // The second argument is the outline's point count. gvar numbers the phantom points that carry
    // the advance right after the real points, so the lookup needs it.
    EXPECT_EQ(*fd->hmtx_hori_advance_with_gvar_delta(1, 4), tt::glyf::advance_of(fd->hmtx, 1).value());
    std::ifstream golden(test::fixture_path("tiny_gvar.expected"));
    std::string line;
    int checked = 0;
    while (std::getline(golden, line)) {
        std::istringstream in(line);
        std::string kind;
        std::int32_t wght = 0, wdth = 0, gid = 0, advance = 0;
        in >> kind;
        if (kind != "at") continue;
        in >> wght >> wdth >> gid >> advance;
        const std::vector<std::int32_t> design = {wght * 65536, wdth * 65536};
        fd->normalized_coords_16 = font::normalized_variation_coords_16_16_for_design_coords(&fvar, nullptr, design);
        fd->normalized_coords.clear();
        // Both coordinate fields must describe the same position. Shifting by 2 turns 16.16 into
        // 2.14, so 1.0 goes from 0x10000 to 0x4000.
        for (const auto c : fd->normalized_coords_16) fd->normalized_coords.push_back(static_cast<std::int16_t>(c >> 2));
        // The outline is loaded only for its point count, which the advance lookup below takes.
        const auto outline = fd->load_glyph_outline_no_hinting(static_cast<std::uint16_t>(gid));
        ASSERT_TRUE(outline.has_value());
        const std::size_t n = (*outline)->points.size();
        EXPECT_EQ(fd->hmtx_hori_advance_with_gvar_delta_or_hmtx(static_cast<std::uint16_t>(gid), n), advance) << line;
        ++checked;
    }
    EXPECT_GT(checked, 4);
}

}  // namespace glyf_test
}  // namespace glyphmill::tables

namespace glyphmill::tt::glyf {
namespace glyf_test {

// Glyph k holds glyph k - 1 twice, down to an empty glyph: 2^40 loads if nothing stopped it.
TEST(Glyf, SharedComponentTreesAreBounded) {
    std::vector<Bytes> glyphs = {Bytes{}};
    for (int k = 1; k <= 40; ++k) {
        const auto below = static_cast<std::uint16_t>(k - 1);
        // Both components sit at offset zero, and only the first carries the "more components"
        // bit.
        glyphs.push_back(composite({{0x0022, below, {0, 0}}, {0x0002, below, {0, 0}}}));
    }
    const Glyphs g = make(glyphs);
    EXPECT_TRUE(load(g, 15).has_value());  // 2^16 - 2 loads
    // Glyph 40 nests just 40 deep, well within the 100 levels allowed, so the depth check cannot
    // stop it. Only a limit on the total number of components does.
    EXPECT_EQ(load(g, 40).error(), FontError::invalid_outline("glyf: composite has too many components"));
}

}  // namespace glyf_test
}  // namespace glyphmill::tt::glyf
