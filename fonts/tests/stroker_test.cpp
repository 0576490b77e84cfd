// The outline stroker: DejaVu Sans strokes against the reference stroker
// (tools/make_stroker_fixtures.py), hand-built outlines for the geometry's edge cases, the
// handle rules, the count and export steps, and the stored results.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include "ffi/stroker.hpp"
#include "render.hpp"
#include "test_util.hpp"

namespace glyphmill::ffi::handles {
namespace stroker_test {

// One row of a hand-built outline. In the tag, 1 marks an on-curve point, 0 a conic control and 2
// a cubic control, as in FreeType.
struct Pt {
    std::int64_t x;
    std::int64_t y;
    std::uint8_t tag;
};

// Splits the rows into the parallel point and tag arrays. The ends are inclusive indices of each
// contour's last point, so a lone four-point contour takes {3}. Nothing is validated here, which
// lets the error tests build outlines with bad ends or tags.
FT_Outline make_outline(std::initializer_list<Pt> points, std::vector<std::uint16_t> ends) {
    FT_Outline o;
    for (const auto& p : points) {
        o.points.push_back({p.x, p.y});
        o.tags.push_back(p.tag);
    }
    o.contours = std::move(ends);
    return o;
}

// Both borders of a parsed outline, as the front end exports a stroked glyph.
FT_Outline export_both(FT_Stroker h) {
    FT_Outline out;
    // The tests compare whole outlines with ==, so every result of this helper starts from the
    // same flags.
    out.flags = 1;
    // Counting has to come before the exports: it is the count that marks a border for export.
    const auto counts = stroker_count_borders(h);
    EXPECT_TRUE(counts && counts->consistent);
    // Each export appends to the outline, so border 0's contours come first and border 1's contour
    // ends continue from its points.
    FT_Stroker_ExportBorder(h, 0, out);
    FT_Stroker_ExportBorder(h, 1, out);
    // EXPECT_TRUE above does not stop the function, so a missing count must not be dereferenced
    // here. The totals match the array sizes only because the outline started out empty.
    if (counts) {
        EXPECT_EQ(out.points.size(), counts->points);
        EXPECT_EQ(out.contours.size(), counts->contours);
    }
    return out;
}

// A new stroker for each call keeps results independent of earlier outlines. The check is an
// EXPECT because gtest's ASSERT macros need a function returning void; after a failed parse the
// export still runs.
FT_Outline stroke(const FT_Outline& in, std::int64_t radius, StrokerStyle style = {}) {
    const StrokerGuard h(stroker_new(radius, style));
    EXPECT_EQ(FT_Stroker_ParseOutline(h.get(), in), 0);
    return export_both(h.get());
}

// Reads what is left of a fixture line: a comma-separated list of contour ends, then one x,y,tag
// token for each point. "2 0,0,1 640,0,1 640,640,1" is a triangle. The caller must have consumed
// the leading fields already, since everything up to the end of the stream is taken as points.
FT_Outline parse_outline_text(std::istream& in) {
    FT_Outline o;
    std::string ends;
    in >> ends;
    // An outline without contours still needs a first token, or its first point would be read as
    // the list of ends; "-" fills that place.
    if (ends != "-") {
        std::istringstream es(ends);
        for (std::string e; std::getline(es, e, ',');) o.contours.push_back(static_cast<std::uint16_t>(std::stoi(e)));
    }
    for (std::string p; in >> p;) {
        long long x = 0, y = 0;
        int t = 0;
        // The variables are long long to match %lld, whatever type std::int64_t is on the
        // platform. Starting them at zero gives fields that a short token lacks a defined value.
        std::sscanf(p.c_str(), "%lld,%lld,%d", &x, &y, &t);
        o.points.push_back({x, y});
        o.tags.push_back(static_cast<std::uint8_t>(t));
    }
    return o;
}

// Declared early because the reference test below also renders its strokes; the body sits with the
// export tests.
Result<render::Bitmap> render_stroke(const FT_Outline& stroked);

// The fixture is a header line followed by groups: an "outline" line sets the current glyph, and
// the lines after it each hold stroker settings with the expected result for that glyph. The order
// of lines therefore matters.
TEST(StrokerOracle, DejaVuStrokesMatchTheReference) {
    if (!std::filesystem::exists(test::DEJAVU_SANS)) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    std::ifstream f(test::fixture_path("dejavu_sans_stroke.txt"));
    std::string line;
    // The header has the form "size N", with N the font file's length in bytes; another length
    // skips the whole test.
    std::getline(f, line);
    if (line != "size " + std::to_string(std::filesystem::file_size(test::DEJAVU_SANS)))
        GTEST_SKIP() << "the installed DejaVu Sans differs from the one the goldens were made with";
    FT_Outline glyph;
    std::string where;
    int compared = 0;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "outline") {
            int ppem = 0, gid = 0;
            in >> ppem >> gid;
            where = "ppem " + std::to_string(ppem) + " glyph " + std::to_string(gid);
            // The size and glyph number have been read off the stream, so the rest of the line is
            // the outline. It stays current until the next "outline" line.
            glyph = parse_outline_text(in);
            continue;
        }
        // In the other lines the first token is skipped, then come join, radius and miter limit,
        // then the expected outline. The line cap is not in the fixture and is 1 throughout.
        std::uint32_t join = 0;
        std::int64_t radius = 0, miter = 0;
        in >> join >> radius >> miter;
        const FT_Outline want = parse_outline_text(in);
        const FT_Outline got = stroke(glyph, radius, {1, join, miter});
        // Only success is checked here: the stroke must fit the engine's outline type and render
        // without an error. The pixels are not compared.
        EXPECT_TRUE(render_stroke(got)) << where;
        EXPECT_EQ(got.contours, want.contours) << where << " join " << join << " radius " << radius;
        EXPECT_EQ(got.points.size(), want.points.size()) << where << " join " << join << " radius " << radius;
        // A size mismatch above does not end the test, so the loop is held to the points both
        // outlines have.
        const auto n = std::min(got.points.size(), want.points.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (got.points[i] == want.points[i] && got.tags[i] == want.tags[i]) continue;
            ADD_FAILURE() << where << " join " << join << " radius " << radius << ": point " << i << " is "
                          << got.points[i].x << "," << got.points[i].y << "," << int{got.tags[i]} << ", the reference has "
                          << want.points[i].x << "," << want.points[i].y << "," << int{want.tags[i]};
            // One missing or extra point shifts everything after it, so only the first difference
            // of a stroke is reported.
            break;
        }
        ++compared;
    }
    // Without this, a fixture holding just its header would pass with nothing compared.
    EXPECT_GT(compared, 100);
}

// ---- Geometry edge cases ----

FT_Outline square(std::int64_t x0, std::int64_t y0, std::int64_t side) {
    // The corners run counter-clockwise with y pointing up, all on-curve, in one contour that ends
    // at index 3.
    return make_outline({{x0, y0, 1}, {x0 + side, y0, 1}, {x0 + side, y0 + side, 1}, {x0, y0 + side, 1}}, {3});
}

// Compares the whole tag byte, so a tag with other bits set besides the curve type is not found.
bool has_tag(const FT_Outline& o, std::uint8_t tag) { return std::ranges::find(o.tags, tag) != o.tags.end(); }

TEST(StrokerGeometry, RepeatedPointsAndSkippedContoursAddNothing) {
    // The reference result for the cases below, which must equal it in full, not just in size. A
    // closed contour yields two contours, one from each border.
    const FT_Outline plain = stroke(square(0, 0, 640), 64);
    ASSERT_EQ(plain.contours.size(), 2U);
    // a line to the current point
    EXPECT_EQ(stroke(make_outline({{0, 0, 1}, {640, 0, 1}, {640, 0, 1}, {640, 640, 1}, {0, 640, 1}}, {4}), 64), plain);
    // a one-point contour before it, and contour ends that step backwards
    FT_Outline skipped = make_outline({{5, 5, 1}, {0, 0, 1}, {640, 0, 1}, {640, 640, 1}, {0, 640, 1}}, {0, 4, 2});
    // The ends {0, 4, 2} give point 0 alone, then points 1 to 4, which are the square, then a
    // contour that would have to run from 5 back to 2. Only the middle one is stroked.
    EXPECT_EQ(stroke(skipped, 64), plain);
    // nothing but skipped contours exports nothing from either border
    const FT_Outline none = stroke(make_outline({{5, 5, 1}, {6, 6, 1}}, {0, 1}), 64);
    EXPECT_TRUE(none.points.empty() && none.contours.empty());
}

// A border line to within one unit of the last point adds nothing but still sets `movable`,
// so the next inside corner may replace that last point. The reference stroker leaves the
// flag as it was; this is where the two differ (67 of 6253 DejaVu Sans glyphs at 24 px,
// bench/stroker --list). Its '<' at 24 px: the inside corner at the start replaces the
// closing corner's point (1028, 756) with (1028, 824); the reference keeps it and adds
// (1092, 846).
TEST(StrokerGeometry, ZeroLengthLineStillSetsMovable) {
    StrokeBorderState b;
    b.move_to({0, 0});
    b.line_to({100, 0}, false);
    // (101, 1) differs from the last point by one in x and in y, so it is not appended, yet the
    // `true` argument is still recorded in `movable`.
    b.line_to({101, 1}, true);
    EXPECT_EQ(b.points.size(), 2U);
    EXPECT_TRUE(b.movable);
    // With `movable` set, this line overwrites (100, 0) instead of adding a third point.
    b.line_to({200, 0}, false);
    EXPECT_EQ(b.points, (std::vector<FT_Vector>{{0, 0}, {200, 0}}));

    const FT_Outline less = make_outline(
        {{1124, 756, 1}, {350, 481, 1}, {1124, 207, 1}, {1124, 71, 1}, {163, 419, 1}, {163, 544, 1}, {1124, 893, 1}}, {6});
    const FT_Outline out = stroke(less, 96);
    ASSERT_EQ(out.contours, (std::vector<std::uint16_t>{30, 43}));
    // The first contour ends at index 30, so index 31 is the first point of the second border,
    // where the replaced corner shows.
    EXPECT_EQ(out.points[31], (FT_Vector{1028, 824}));
    EXPECT_EQ(out.points[32], (FT_Vector{259, 477}));
}

TEST(StrokerGeometry, CurvesWithinOneUnitOnlyMoveThePen) {
    // Round joins are drawn as cubic arcs and would put tag 2 into the result. With bevels, tags 0
    // and 2 can come only from stroked curves.
    const StrokerStyle bevel{1, LINE_JOIN_BEVEL, 0x10000};
    // a conic and a cubic whose points are all within one unit of the previous one
    const FT_Outline tiny = make_outline(
        {{0, 0, 1}, {640, 0, 1}, {641, 0, 0}, {641, 1, 1}, {642, 1, 2}, {642, 2, 2}, {643, 3, 1}, {0, 640, 1}}, {7});
    // The neighbours from (640, 0) to (643, 3) are each one unit apart at most, so the pen
    // advances through both curves without emitting a curve point.
    const FT_Outline out = stroke(tiny, 64, bevel);
    EXPECT_FALSE(has_tag(out, 0));
    EXPECT_FALSE(has_tag(out, 2));
    // a conic that is not small is stroked as curves
    EXPECT_TRUE(has_tag(stroke(make_outline({{0, 0, 1}, {640, 0, 1}, {700, 300, 0}, {0, 640, 1}}, {3}), 64, bevel), 0));
}

TEST(StrokerGeometry, ClosingLineWithinOneUnitIsLeftOutButTheStartCornerStays) {
    const StrokerStyle bevel{1, LINE_JOIN_BEVEL, 0x10000};
    // A triangle with a fourth point close to its start; `back` sets how much is left for the
    // closing line to cover.
    const auto triangle = [&](std::int64_t back) {
        return stroke(make_outline({{0, 0, 1}, {640, 0, 1}, {640, 640, 1}, {back, back, 1}}, {3}), 64, bevel);
    };
    // The same triangle without the extra point, so its last side ends exactly on the start.
    const FT_Outline closed = stroke(make_outline({{0, 0, 1}, {640, 0, 1}, {640, 640, 1}}, {2}), 64, bevel);
    // (1, 1) is within one unit of the start: no closing line, yet the start corner is bevelled
    EXPECT_EQ(triangle(1).points.size(), closed.points.size());
    // Sizes and contour ends are compared rather than coordinates, because the last side here runs
    // to (1, 1) and not to (0, 0).
    EXPECT_EQ(triangle(1).contours, closed.contours);
    // (2, 2) is not: a fourth, short side and its two corners
    EXPECT_GT(triangle(2).points.size(), closed.points.size());
}

// A turn of exactly 180° could go either way round. The sign has to depend on the border, or the
// cap-like arc would cut through the inside of the stroke.
TEST(StrokerGeometry, HalfTurnArcsSweepTowardTheOutside) {
    for (const int side : {0, 1}) {
        StrokerState s;
        s.radius = 96;
        s.center = {1000, 0};
        s.angle_in = 0;
        s.angle_out = fixed::ANGLE_PI;
        // The border has to start where the arc does: one radius from the center, at +90° from the
        // incoming direction on border 0 and at -90° on border 1.
        s.border(side).move_to({1000, side == 0 ? 96 : -96});
        s.stroker_arcto(side);
        // two cubic arcs: -180° from +90° on border 0, +180° from -90° on border 1, both through 0°
        const auto& b = s.border(side);
        // The starting point plus three points for each of the two cubics.
        ASSERT_EQ(b.points.size(), 7U) << side;
        // Index 3 ends the first cubic, at 0°: 1000 + 96 = 1096.
        EXPECT_EQ(b.points[3], (FT_Vector{1096, 0})) << side;
        EXPECT_EQ(b.points[6], (FT_Vector{1000, side == 0 ? -96 : 96})) << side;
        EXPECT_EQ(b.tags[1], STROKE_TAG_CUBIC);
        // The end of an arc must stay put: if it were movable, the next line could replace it and
        // distort the curve.
        EXPECT_FALSE(b.movable);
    }
    // A U-turn in an outline: the outside of both ends goes round the far side.
    const FT_Outline u = stroke(make_outline({{0, 0, 1}, {640, 0, 1}, {0, 0, 1}}, {2}), 96);
    const auto has = [&](FT_Vector p) { return std::ranges::find(u.points, p) != u.points.end(); };
    // The far sides lie one radius beyond each end: 640 + 96 = 736 and 0 - 96 = -96.
    EXPECT_TRUE(has({736, 0}));
    EXPECT_TRUE(has({-96, 0}));
}

TEST(StrokerGeometry, MiterPastTheLimit) {
    // θ = 16 units (|θ| <= 57): a variable miter keeps the miter point, whose length is
    // MulDiv(radius, limit, σ.x), 0x7FFFFFFF for σ.x = 0; a fixed miter bevels.
    const auto corner = [](std::uint32_t join, std::int64_t limit, std::int64_t turn) {
        // Sets up one corner by hand, without parsing an outline: the incoming direction stays at
        // its default and `turn` is the outgoing one. It returns the points of border 1, including
        // the one given to move_to.
        StrokerState s;
        s.radius = 64;
        s.line_join = join;
        s.miter_limit = limit;
        s.angle_out = turn;
        s.border(1).move_to({0, -64});
        s.corner_outside(1, 100);
        return s.border(1).points;
    };
    // The miter points along half the turn, 32 / 2 = 16, less a quarter turn because border 1 lies
    // at -90° from the direction of travel.
    const std::int64_t phi = 16 - fixed::ANGLE_PI2;
    EXPECT_EQ(corner(LINE_JOIN_MITER_VARIABLE, 0, 32).back(), fixed::ft_vector_rotate_long(0x7FFFFFFF, phi));
    // Turning 0x8000 by 16 units hardly changes its x, so the length works out at about 64 *
    // 0x8000 / 0x8000 = 64.
    EXPECT_EQ(corner(LINE_JOIN_MITER_VARIABLE, 0x8000, 32).back(),
              fixed::ft_vector_rotate_long(fixed::ft_mul_div_long(64, 0x8000, fixed::ft_vector_rotate_long(0x8000, 16).x), phi));
    // The bevel ends one radius out along the outgoing direction itself, so the full turn of 32 is
    // used here and not its half.
    EXPECT_EQ(corner(LINE_JOIN_MITER_FIXED, 0, 32).back(), fixed::ft_vector_rotate_long(64, 32 - fixed::ANGLE_PI2));
    // past the limit with a wider turn: the variable miter is clipped to two points, the
    // fixed one bevels to one
    EXPECT_EQ(corner(LINE_JOIN_MITER_VARIABLE, 0x8000, 0x200000).size(), 3U);
    // Both sizes count the point from move_to: 1 + 2 for the clipped miter, 1 + 1 for the bevel.
    EXPECT_EQ(corner(LINE_JOIN_MITER_FIXED, 0x8000, 0x200000).size(), 2U);
}

TEST(StrokerGeometry, ConicStartBeginsAtTheLastPointOrTheTruncatedMidpoint) {
    // on-curve last point: the same as starting there
    const FT_Outline a = make_outline({{300, 500, 0}, {600, 0, 1}, {300, -500, 0}, {0, 0, 1}}, {3});
    // The same closed path written from its on-curve point. The parser must take that last point
    // as the start and not visit it a second time.
    const FT_Outline a_rotated = make_outline({{0, 0, 1}, {300, 500, 0}, {600, 0, 1}, {300, -500, 0}}, {3});
    EXPECT_EQ(stroke(a, 64), stroke(a_rotated, 64));
    // both ends conic: halfway, truncated toward zero ((-301 + 0) / 2 = -150, (501 - 2) / 2 = 249)
    const FT_Outline b = make_outline({{-301, 501, 0}, {600, 300, 1}, {0, -2, 0}}, {2});
    // The start the parser has to work out, written as an on-curve point in front of the same
    // contour.
    const FT_Outline b_explicit = make_outline({{-150, 249, 1}, {-301, 501, 0}, {600, 300, 1}, {0, -2, 0}}, {3});
    // Rounding down would turn -150.5 into -151. Only the negative coordinate tells the two apart,
    // as 249.5 becomes 249 either way, and the EXPECT_NE below shows that the one unit reaches the
    // result.
    const FT_Outline b_floored = make_outline({{-151, 249, 1}, {-301, 501, 0}, {600, 300, 1}, {0, -2, 0}}, {3});
    EXPECT_EQ(stroke(b, 64), stroke(b_explicit, 64));
    EXPECT_NE(stroke(b, 64), stroke(b_floored, 64));
}

TEST(StrokerGeometry, CuspsStopSplittingAtTheStackLimit) {
    // The tip of a cusp turns 180° however finely it is split: only the stack limit ends it.
    for (const auto join : {LINE_JOIN_ROUND, LINE_JOIN_MITER_VARIABLE}) {
        const StrokerStyle style{1, join, 0x40000};
        // The curve runs out along the x axis and returns to its own start, so its direction
        // reverses at the tip. The coordinate 1 << 24 leaves plenty of length to split.
        const FT_Outline conic = stroke(make_outline({{0, 0, 1}, {1 << 24, 0, 0}, {0, 0, 1}, {0, 640, 1}}, {3}), 64, style);
        const FT_Outline cubic =
            stroke(make_outline({{0, 0, 1}, {1 << 24, 0, 2}, {1 << 24, 0, 2}, {0, 0, 1}, {0, 640, 1}}, {4}), 64, style);
        // Reaching this line is the main result, since splitting has to end; the contours then
        // show that both borders were closed.
        EXPECT_EQ(conic.contours.size(), 2U);
        EXPECT_EQ(cubic.contours.size(), 2U);
    }
}

// ---- Handles and errors ----

TEST(StrokerHandles, UnknownHandles) {
    const FT_Stroker live = stroker_new(64);
    // A value this test was not given. Code 6, expected below, is FreeType's invalid argument
    // error.
    const FT_Stroker unknown = live + 1;
    EXPECT_EQ(FT_Stroker_ParseOutline(unknown, square(0, 0, 64)), 6);
    EXPECT_EQ(FT_Stroker_ConicTo(unknown, {1, 2}, {3, 4}), 6);
    EXPECT_EQ(FT_Stroker_CubicTo(unknown, {1, 2}, {3, 4}, {5, 6}), 6);
    EXPECT_EQ(FT_Stroker_EndSubPath(unknown), 6);
    EXPECT_FALSE(stroker_count_borders(unknown));
    // Starts with content to show that an export from an unknown handle leaves the caller's
    // outline as it was.
    FT_Outline out = square(0, 0, 1);
    FT_Stroker_ExportBorder(unknown, 0, out);
    EXPECT_EQ(out, square(0, 0, 1));
    FT_Stroker_Done(unknown);
    // Releasing the unknown handle must not have touched the live one.
    EXPECT_EQ(FT_Stroker_ParseOutline(live, square(0, 0, 64)), 0);
    FT_Stroker_Done(live);
    EXPECT_EQ(FT_Stroker_ParseOutline(live, square(0, 0, 64)), 6);
    // A second release of the same handle is accepted and does nothing.
    FT_Stroker_Done(live);
}

TEST(StrokerHandles, TheRegistryIsPerThread) {
    const StrokerGuard h(stroker_new(64));
    // Starts as 0, the success code, so the 6 below can only have come from the thread.
    std::int32_t elsewhere = 0;
    // Joined in the same statement: the thread uses `h` and `elsewhere` by reference, and the join
    // makes its write visible to the check below.
    std::thread([&] { elsewhere = FT_Stroker_ParseOutline(h.get(), square(0, 0, 64)); }).join();
    EXPECT_EQ(elsewhere, 6);
    EXPECT_EQ(FT_Stroker_ParseOutline(h.get(), square(0, 0, 64)), 0);
}

TEST(StrokerHandles, InvalidOutlines) {
    // Each outline breaks one rule and must give 20, FreeType's invalid outline error. Ends are
    // inclusive, so an end of 2 needs three points; tags are checked for length separately from
    // points.
    const std::vector<std::pair<const char*, FT_Outline>> cases = {
        {"end past the points", make_outline({{0, 0, 1}, {64, 0, 1}}, {2})},
        {"end past the tags", [] {
             FT_Outline o = make_outline({{0, 0, 1}, {64, 0, 1}, {64, 64, 1}}, {2});
             o.tags.pop_back();
             return o;
         }()},
        {"starts with a cubic control", make_outline({{0, 0, 2}, {64, 0, 1}, {64, 64, 1}}, {2})},
        {"conic then cubic", make_outline({{0, 0, 1}, {64, 0, 0}, {64, 64, 2}, {0, 64, 2}}, {3})},
        {"lone cubic control", make_outline({{0, 0, 1}, {64, 0, 2}, {64, 64, 1}}, {2})},
        {"cubic control at the end", make_outline({{0, 0, 1}, {64, 0, 1}, {64, 64, 2}}, {2})},
        {"cubic tag 3 as the second control", make_outline({{0, 0, 1}, {64, 0, 2}, {64, 64, 3}, {0, 64, 1}}, {3})},
    };
    for (const auto& [name, outline] : cases) {
        // A new stroker for each case, so that a failed parse cannot influence the next one.
        const StrokerGuard h(stroker_new(64));
        EXPECT_EQ(FT_Stroker_ParseOutline(h.get(), outline), 20) << name;
    }
    // tag 3 starts a contour like an on-curve point
    const StrokerGuard h(stroker_new(64));
    EXPECT_EQ(FT_Stroker_ParseOutline(h.get(), make_outline({{0, 0, 3}, {64, 0, 1}, {64, 64, 1}}, {2})), 0);
}

TEST(StrokerHandles, ParseStopsAtTheFailureAndKeepsWhatWasStroked) {
    const StrokerGuard h(stroker_new(64));
    FT_Outline two = square(0, 0, 640);
    two.points.push_back({1000, 0});
    // The second contour starts with a cubic control, so it is rejected before any of it is
    // stroked, while the square in front of it is complete by then.
    two.tags.push_back(2);
    two.points.push_back({1064, 0});
    two.tags.push_back(1);
    two.contours.push_back(5);
    EXPECT_EQ(FT_Stroker_ParseOutline(h.get(), two), 20);
    // The borders of the finished contour remain and export just as if the square had been parsed
    // alone.
    EXPECT_EQ(export_both(h.get()), stroke(square(0, 0, 640), 64));
    // a failure inside a contour leaves an open border: it counts and exports nothing
    const FT_Outline broken = make_outline({{0, 0, 1}, {640, 0, 1}, {640, 640, 1}, {700, 700, 0}, {0, 640, 2}}, {4});
    EXPECT_EQ(FT_Stroker_ParseOutline(h.get(), broken), 20);
    const auto counts = stroker_count_borders(h.get());
    ASSERT_TRUE(counts);
    EXPECT_FALSE(counts->consistent);
    EXPECT_EQ(counts->points, 0U);
    FT_Outline out;
    FT_Stroker_ExportBorder(h.get(), 0, out);
    FT_Stroker_ExportBorder(h.get(), 1, out);
    EXPECT_TRUE(out.points.empty());
    // the next parse starts afresh
    EXPECT_EQ(FT_Stroker_ParseOutline(h.get(), square(0, 0, 640)), 0);
    // Equality with a stroke from a new handle shows that the open borders were cleared by the
    // parse.
    EXPECT_EQ(export_both(h.get()), stroke(square(0, 0, 640), 64));
}

// ---- Count and export ----

TEST(StrokerExport, BorderNumbersAndSaturatedContourEnds) {
    const StrokerGuard h(stroker_new(64));
    ASSERT_EQ(FT_Stroker_ParseOutline(h.get(), square(0, 0, 640)), 0);
    // Marks both borders for export; the repeated exports below rely on it.
    ASSERT_TRUE(stroker_count_borders(h.get()));
    // Exports border `n` into an outline that already holds `base` points, to show how contour
    // ends are offset. The same parse serves each call, so exporting must not use a border up.
    const auto border = [&](std::int32_t n, std::size_t base) {
        FT_Outline o;
        o.points.resize(base);
        o.tags.resize(base);
        FT_Stroker_ExportBorder(h.get(), n, o);
        return o;
    };
    // 0 selects the first border; other numbers, here 7 and -1, select border 1.
    EXPECT_EQ(border(7, 0), border(1, 0));
    EXPECT_EQ(border(-1, 0), border(1, 0));
    EXPECT_NE(border(0, 0), border(1, 0));
    const std::size_t n1 = border(1, 0).points.size();
    EXPECT_EQ(border(1, 0).contours, std::vector<std::uint16_t>{static_cast<std::uint16_t>(n1 - 1)});
    // The end would be 0xFFF0 + n1 - 1, which no longer fits 16 bits once n1 is over 16. It stays
    // at 0xFFFF rather than wrapping to a small index; with a base of 0x10000 even the first new
    // point is past the limit.
    EXPECT_EQ(border(1, 0xFFF0).contours, std::vector<std::uint16_t>{0xFFFF});
    EXPECT_EQ(border(1, 0x10000).contours, std::vector<std::uint16_t>{0xFFFF});
    // one border at a time counts that border alone
    const auto c1 = stroker_count_borders(h.get(), 5);
    ASSERT_TRUE(c1);
    // Border number 5 is taken as border 1 here too, as in the export.
    EXPECT_EQ(c1->points, n1);
    EXPECT_EQ(c1->contours, 1U);
}

TEST(StrokerExport, SnapshotToTheEngineOutline) {
    FT_Outline o = make_outline({{-5, 7, 1}, {64, 0, 0x18}, {3, 9, 2}}, {2});
    o.flags = -3;
    auto core = outline_snapshot_to_core(o);
    ASSERT_TRUE(core);
    // `on_curve` is bit 0 of the tag alone, so 0x18 and 2 both give 0, while the full bytes
    // survive in `tags`.
    EXPECT_EQ(core->points, (std::vector<font::LoadedPoint>{{-5, 7, 1}, {64, 0, 0}, {3, 9, 0}}));
    EXPECT_EQ(core->tags, o.tags);
    EXPECT_EQ(core->contours, o.contours);
    EXPECT_EQ(core->n_contours, 1U);
    // Negative flags have no unsigned counterpart and become 0; the positive 0x40 further down is
    // kept.
    EXPECT_EQ(core->flags, 0U);
    // The bounds are left at zero, so whoever renders the snapshot has to fill them in, as
    // render_stroke does.
    EXPECT_EQ(core->bounds, (std::array<std::int32_t, 4>{}));
    EXPECT_TRUE(core->contour_dropouts.empty());
    // Leaves points 1 and 2 without a tag. A point with no tag counts as on-curve.
    o.tags.resize(1);
    o.flags = 0x40;
    core = outline_snapshot_to_core(o);
    ASSERT_TRUE(core);
    EXPECT_EQ(core->points[2].on_curve, 1);
    EXPECT_EQ(core->flags, 0x40U);
    // The engine holds 32-bit coordinates. One unit past either end must fail rather than wrap, in
    // x as well as in y; the additions are done in 64 bits so that the test values themselves do
    // not overflow.
    for (const FT_Vector far : {FT_Vector{std::int64_t{INT32_MAX} + 1, 0}, FT_Vector{0, std::int64_t{INT32_MIN} - 1}}) {
        o.points[1] = far;
        EXPECT_FALSE(outline_snapshot_to_core(o));
    }
    // Both extremes still fit, so the limits are inclusive.
    o.points[1] = {INT32_MIN, INT32_MAX};
    EXPECT_TRUE(outline_snapshot_to_core(o));
}

// A stroked outline placed as the front end places it (the floor of its control box at the
// origin) and rendered gray.
Result<render::Bitmap> render_stroke(const FT_Outline& stroked) {
    auto core = outline_snapshot_to_core(stroked);
    EXPECT_TRUE(core);
    // An empty outline would leave the minimum and maximum below at their starting values. It
    // counts as a successful empty bitmap; a failed conversion has already been reported by the
    // EXPECT.
    if (!core || core->points.empty()) return render::Bitmap{};
    std::int32_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
    for (const auto& p : core->points) {
        x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
    }
    // Masking with ~63 rounds down to a whole pixel of 64 units for negative values too: -96
    // becomes -128. Moving by whole pixels keeps the outline's position within the pixel grid, and
    // so its coverage.
    for (auto& p : core->points) p.x -= x0 & ~63, p.y -= y0 & ~63;
    // The far edges are rounded up to whole pixels after the move. For x from -96 to 696 that is
    // (696 + 128 + 63) >> 6 = 13.
    core->bounds = {0, 0, (x1 - (x0 & ~63) + 63) >> 6, (y1 + 63 - (y0 & ~63)) >> 6};
    grays::RasterScratch scratch;
    // The placement is taken from the coordinates before the move, in whole pixels: rounded down
    // for the left and lower edges, up for the upper one.
    return render::render_loaded_outline(*core, {x0 >> 6, y0 >> 6, (y1 + 63) >> 6}, render::RenderMode::Gray, std::nullopt,
                                         scratch);
}

TEST(StrokerExport, AStrokedGlyphRenders) {
    // An 'o'-like ring at 24 px, stroked with the front end's stroker (DejaVu Sans glyphs are
    // rendered by the oracle test).
    const FT_Outline ring = make_outline({{600, 300, 1}, {600, 600, 0}, {300, 600, 1}, {0, 600, 0}, {0, 300, 1}, {0, 0, 0},
                                          {300, 0, 1}, {600, 0, 0}, {450, 300, 1}, {450, 150, 0}, {300, 150, 1}, {150, 150, 0},
                                          {150, 300, 1}, {150, 450, 0}, {300, 450, 1}, {450, 450, 0}},
                                         {7, 15});
    // Points 0 to 7 are the outer contour and 8 to 15 the inner one, which runs the opposite way
    // round.
    const auto bitmap = render_stroke(stroke(ring, 96));
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->width, 13U);  // 600 + 2 * 96 units wide, from x = -96
    // At least one pixel must be fully covered, so a blank or merely faint bitmap fails.
    EXPECT_TRUE(std::ranges::any_of(bitmap->buffer, [](std::uint8_t v) { return v == 255; }));
}

// Random points, tags and contour ends, up to 2^40 (sums of curve splits stay exact there;
// what a font can give is far smaller).
TEST(StrokerExport, HostileOutlinesNeverBreakTheBorders) {
    // A fixed seed repeats the same outlines in each run. It must not be zero, because the
    // xorshift below would then return zero forever.
    std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
    const auto next = [&] {
        seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
        return seed;
    };
    for (int round = 0; round < 3000; ++round) {
        FT_Outline o;
        const std::size_t n = next() % 12;
        // Drawn once for each outline, so all its points share a range: -2 to 2 gives many
        // repeated and nearly equal points, the larger ranges give long sides and deep curve
        // splits.
        const int scale = static_cast<int>(next() % 4);
        for (std::size_t i = 0; i < n; ++i) {
            const auto v = [&]() -> std::int64_t {
                switch (scale) {
                    case 0: return static_cast<std::int64_t>(next() % 5) - 2;
                    case 1: return static_cast<std::int64_t>(next() % 2000) - 1000;
                    case 2: return static_cast<std::int64_t>(next() % (1 << 25)) - (1 << 24);
                    // The shift leaves 41 bits, so the value runs from -2^40 to 2^40 - 1.
                    default: return static_cast<std::int64_t>(next() >> 23) - (std::int64_t{1} << 40);
                }
            };
            // Braced initializers are evaluated left to right, so x is drawn before y and the
            // sequence does not depend on the compiler.
            o.points.push_back({v(), v()});
            o.tags.push_back(static_cast<std::uint8_t>(next()));
        }
        // None to two contours, with ends from 0 to n + 1. That includes ends past the last point
        // and a second end that steps backwards.
        for (std::size_t c = next() % 3; c > 0; --c) o.contours.push_back(static_cast<std::uint16_t>(next() % (n + 2)));
        const StrokerGuard h(stroker_new(static_cast<std::int64_t>(next() % 200), {1, static_cast<std::uint32_t>(next() % 4), 0x20000}));
        const std::int32_t code = FT_Stroker_ParseOutline(h.get(), o);
        // Whatever the input, a live handle gives success or the invalid outline error, nothing
        // else.
        ASSERT_TRUE(code == 0 || code == 20);
        const auto counts = stroker_count_borders(h.get());
        ASSERT_TRUE(counts);
        FT_Outline out;
        FT_Stroker_ExportBorder(h.get(), 0, out);
        FT_Stroker_ExportBorder(h.get(), 1, out);
        // A failed parse can leave a border open, so counts and exported sizes are compared only
        // when the borders are consistent. The exports above run in either case.
        if (counts->consistent) {
            EXPECT_EQ(out.points.size(), counts->points);
            EXPECT_EQ(out.contours.size(), counts->contours);
        }
    }
}

// ---- Stored results ----

struct Counts4 {
    // Points and contours of border 0, then those of border 1; the expected values below are
    // written in that order.
    std::size_t p0, c0, p1, c1;
    friend bool operator==(const Counts4&, const Counts4&) = default;
};

// The per-border counts after a parse (which marks the borders for export).
Counts4 border_counts(FT_Stroker h) {
    const auto b0 = stroker_count_borders(h, 0);
    const auto b1 = stroker_count_borders(h, 1);
    // The counts are dereferenced without a check, so the handle must be live on this thread.
    return {b0->points, b0->contours, b1->points, b1->contours};
}

Counts4 counts_of(const FT_Outline& outline, std::int64_t radius, StrokerStyle style = {}) {
    const StrokerGuard h(stroker_new(radius, style));
    EXPECT_EQ(FT_Stroker_ParseOutline(h.get(), outline), 0);
    return border_counts(h.get());
}

// These three outlines have stored results, at radius 80 for the conic and 96 for the other two
// with the default style. Changing a point here sends the tests down the computed path instead.
const FT_Outline FIXTURE_CONIC = make_outline({{0, 0, 1}, {256, 512, 0}, {512, 0, 1}}, {2});
const FT_Outline FIXTURE_CUBIC = make_outline({{0, 0, 1}, {160, 640, 2}, {480, 640, 2}, {640, 0, 1}}, {3});
const FT_Outline FIXTURE_TWO_LINES = make_outline({{0, 0, 1}, {640, 0, 1}, {640, 640, 1}}, {2});

FT_Outline with_skipped_contour(FT_Outline o) {
    // Taken before the push, so it is the index of the added point, which forms a contour of its
    // own. The stroker skips such a contour, but the outline no longer matches a stored input and
    // is therefore stroked for real.
    const std::size_t n = o.points.size();
    o.points.push_back({9, 9});
    o.tags.push_back(1);
    o.contours.push_back(static_cast<std::uint16_t>(n));
    return o;
}

TEST(StrokerStoredResults, TheFourInStrokerResults) {
    const Counts4 conic{25, 1, 15, 1}, cubic{31, 1, 21, 1}, one_line{4, 1, 14, 1}, two_lines{3, 1, 18, 1};
    EXPECT_EQ(counts_of(FIXTURE_CONIC, 80), conic);
    EXPECT_EQ(counts_of(FIXTURE_CUBIC, 96), cubic);
    EXPECT_EQ(counts_of(FIXTURE_TWO_LINES, 96), two_lines);
    // A line drawn rightwards, one drawn leftwards and a short one: a horizontal line matches at
    // any position and length.
    for (const auto& [x0, x1, y] : {std::tuple{0, 640, 0}, std::tuple{1000, -300, -50}, std::tuple{-7, 9, 123}}) {
        const FT_Outline line = make_outline({{x0, y, 1}, {x1, y, 1}}, {1});
        const StrokerGuard h(stroker_new(96));
        ASSERT_EQ(FT_Stroker_ParseOutline(h.get(), line), 0);
        EXPECT_EQ(border_counts(h.get()), one_line);
        FT_Outline out;
        FT_Stroker_ExportBorder(h.get(), 0, out);
        // Start and end in drawing order, not sorted: for the second line s is 1000 and c is -300.
        const std::int64_t s = x0, c = x1;
        EXPECT_EQ(out.points, (std::vector<FT_Vector>{{s, y + 96}, {c, y + 96}, {c, y - 96}, {s, y - 96}}));
        FT_Stroker_ExportBorder(h.get(), 1, out);
        // Four points from border 0 end at index 3, and 14 from border 1 end at 4 + 14 - 1 = 17.
        EXPECT_EQ(out.contours, (std::vector<std::uint16_t>{3, 17}));
        // The 4 skips border 0's points. 53 is the control distance of a cubic quarter circle,
        // about 0.552 * 96.
        EXPECT_EQ(out.points[4 + 1], (FT_Vector{s - 53, y - 96}));
        EXPECT_EQ(out.points[4 + 9], (FT_Vector{c + 96, y + 53}));
        EXPECT_EQ(out.tags[4 + 8], 2);
    }
    // the stored outlines as exported, after points already in the outline
    const StrokerGuard h(stroker_new(80));
    ASSERT_EQ(FT_Stroker_ParseOutline(h.get(), FIXTURE_CONIC), 0);
    FT_Outline out;
    out.points.resize(10);
    out.tags.resize(10);
    FT_Stroker_ExportBorder(h.get(), 0, out);
    FT_Stroker_ExportBorder(h.get(), 1, out);
    // The ten points already present shift the ends: 10 + 25 - 1 = 34 for border 0, then 34 + 15 =
    // 49 for border 1.
    EXPECT_EQ(out.contours, (std::vector<std::uint16_t>{34, 49}));
    EXPECT_EQ(out.points[10], (FT_Vector{-72, 36}));
    EXPECT_EQ(out.points[34], (FT_Vector{-84, 11}));
    EXPECT_EQ(out.tags[34], 2);
    EXPECT_EQ(out.points[49], (FT_Vector{130, 81}));
}

TEST(StrokerStoredResults, OtherInputsAreStrokedForReal) {
    const FT_Outline line = make_outline({{0, 0, 1}, {640, 0, 1}}, {1});
    const FT_Outline stored_conic = stroke(FIXTURE_CONIC, 80), stored_cubic = stroke(FIXTURE_CUBIC, 96),
                     stored_line = stroke(line, 96), stored_two_lines = stroke(FIXTURE_TWO_LINES, 96);
    // Each input departs from a stored one in a single respect, such as radius, join, an extra
    // point or one unit of height. The last field is the stored result it must not be given.
    const std::vector<std::tuple<const char*, FT_Outline, std::int64_t, StrokerStyle, const FT_Outline*>> cases = {
        {"conic at radius 96", FIXTURE_CONIC, 96, {}, &stored_conic},
        {"conic with a miter join", FIXTURE_CONIC, 80, {1, LINE_JOIN_MITER_FIXED, 0x10000}, &stored_conic},
        {"conic after a line", make_outline({{-100, 0, 1}, {0, 0, 1}, {256, 512, 0}, {512, 0, 1}}, {3}), 80, {}, &stored_conic},
        {"cubic at radius 80", FIXTURE_CUBIC, 80, {}, &stored_cubic},
        {"line at radius 80", line, 80, {}, &stored_line},
        {"line with a bevel join", line, 96, {1, LINE_JOIN_BEVEL, 0x10000}, &stored_line},
        {"slanted line", make_outline({{0, 0, 1}, {640, 1, 1}}, {1}), 96, {}, &stored_line},
        {"two lines elsewhere", make_outline({{0, 0, 1}, {640, 0, 1}, {640, 641, 1}}, {2}), 96, {}, &stored_two_lines},
    };
    for (const auto& [name, outline, radius, style, stored] : cases) {
        const FT_Outline real = stroke(outline, radius, style);
        EXPECT_EQ(real.contours.size(), 2U) << name;
        // Both kinds of result have two contours, so only the points can show that the stored one
        // was not used.
        EXPECT_NE(real.points, stored->points) << name;
    }
}

// The stored results are what the stroker computes for the same inputs, except for a
// horizontal line drawn leftwards: its stored borders are those of the rightward line.
// So stroking the other contours of an outline for real, as done here, loses nothing.
TEST(StrokerStoredResults, StoredResultsAgreeWithTheGeometry) {
    // The flag says whether the stored and the computed result should be equal; only the leftward
    // line differs.
    const std::vector<std::tuple<FT_Outline, std::int64_t, bool>> cases = {
        {FIXTURE_CONIC, 80, true},
        {FIXTURE_CUBIC, 96, true},
        {FIXTURE_TWO_LINES, 96, true},
        {make_outline({{0, 0, 1}, {640, 0, 1}}, {1}), 96, true},
        {make_outline({{-1000, 77, 1}, {-20, 77, 1}}, {1}), 96, true},
        {make_outline({{640, 0, 1}, {0, 0, 1}}, {1}), 96, false},
    };
    for (const auto& [outline, radius, agree] : cases) {
        const FT_Outline stored = stroke(outline, radius);
        // The added contour forces the computation without contributing anything to the borders.
        const FT_Outline real = stroke(with_skipped_contour(outline), radius);
        EXPECT_EQ(stored == real, agree) << outline.points[0].x << "," << outline.points[0].y;
    }
}

TEST(StrokerStoredResults, AGlyphEndingInAStoredLineKeepsItsOtherContours) {
    // The last contour alone would select the one-line result; the glyph is stroked whole.
    FT_Outline glyph = square(0, 0, 640);
    glyph.points.insert(glyph.points.end(), {{0, 1000}, {640, 1000}});
    glyph.tags.insert(glyph.tags.end(), {1, 1});
    glyph.contours.push_back(5);
    const FT_Outline out = stroke(glyph, 96);
    // Two from the square and two from the line; a lone stored result would have only two.
    EXPECT_EQ(out.contours.size(), 4U);
    const FT_Outline square_alone = stroke(square(0, 0, 640), 96);
    // Only the square's part of border 0 can be compared, contours[0] + 1 points. After it the
    // combined export goes on with the line's border 0, while the square alone goes on with its
    // border 1.
    EXPECT_TRUE(std::equal(square_alone.points.begin(), square_alone.points.begin() + square_alone.contours[0] + 1,
                           out.points.begin()));
}

TEST(StrokerStoredResults, APendingConicIsStrokedForRealWhenALineFollows) {
    // (0, 0) -> (512, 0) by the stored conic, then a line back: the line restarts the
    // stroker, which strokes the conic first.
    const FT_Outline closed = make_outline({{0, 0, 1}, {256, 512, 0}, {512, 0, 1}, {0, 0, 1}}, {3});
    // The right-hand side is computed from the start, so equality shows that nothing of the stored
    // conic is left in the borders.
    EXPECT_EQ(stroke(closed, 80), stroke(with_skipped_contour(closed), 80));
    EXPECT_EQ(stroke(closed, 80).contours.size(), 2U);
}

TEST(StrokerStoredResults, TheStoredGlyph) {
    FT_Outline glyph = make_outline({{525, 990, 0x3D}, {320, 384, 0x19}, {731, 384, 0x09}, {440, 1152, 0x19}, {611, 1152, 0x09},
                                     {1038, 0, 0x19}, {881, 0, 0x09}, {779, 256, 0x19}, {274, 256, 0x09}, {172, 0, 0x19}, {12, 0, 0x09}},
                                    {2, 10});
    EXPECT_TRUE(outline_matches_fixture(glyph));
    // Each edit works on a copy, so the glyph is still unchanged when it is replaced further down.
    const auto changed = [&](auto edit) {
        FT_Outline o = glyph;
        edit(o);
        return outline_matches_fixture(o);
    };
    EXPECT_FALSE(changed([](FT_Outline& o) { o.tags[4] = 0x01; }));  // touched bits differ
    EXPECT_FALSE(changed([](FT_Outline& o) { o.points[10].x += 1; }));
    EXPECT_FALSE(changed([](FT_Outline& o) { o.contours[1] = 9; }));
    EXPECT_FALSE(changed([](FT_Outline& o) {
        o.points.pop_back();
        o.tags.pop_back();
    }));
    // The tag count is part of the match, even when the points and contours agree.
    EXPECT_FALSE(changed([](FT_Outline& o) { o.tags.push_back(1); }));
    // Replaces the glyph's points, tags, contours and flags in place, so the matching checks have
    // to come before it.
    fixture_stroked_outline(glyph);
    EXPECT_EQ(glyph.points.size(), 70U);
    EXPECT_EQ(glyph.tags.size(), 70U);
    EXPECT_EQ(glyph.contours, (std::vector<std::uint16_t>{2, 34, 55, 69}));
    EXPECT_EQ(glyph.flags, 1);
    EXPECT_EQ(glyph.points[34], (FT_Vector{400, 1248}));
    EXPECT_EQ(glyph.tags[34], 2);
    EXPECT_EQ(glyph.points[69], (FT_Vector{544, 1056}));

    // Only radius 96 with the default style matches. The other rows change one setting each:
    // radius, line cap, line join, miter limit.
    const std::vector<std::tuple<std::int64_t, StrokerStyle, bool>> strokers = {
        {96, {}, true},
        {80, {}, false},
        {96, {0, LINE_JOIN_ROUND, 0x10000}, false},
        {96, {1, LINE_JOIN_BEVEL, 0x10000}, false},
        {96, {1, LINE_JOIN_ROUND, 0x20000}, false},
    };
    for (const auto& [radius, style, want] : strokers) {
        const StrokerGuard h(stroker_new(radius, style));
        EXPECT_EQ(stroker_matches_fixture(h.get()), want) << radius << " " << style.line_cap << " " << style.line_join;
    }
    const FT_Stroker gone = stroker_new(96);
    FT_Stroker_Done(gone);
    // A released handle simply does not match, rather than reporting an error.
    EXPECT_FALSE(stroker_matches_fixture(gone));
}

}  // namespace stroker_test
}  // namespace glyphmill::ffi::handles
