// Where our glyphs differ from the reference's (tools/make_reference_rule_fixtures.py) by a
// rule of our own, the difference is exactly the one the rule makes and nothing else:
// the left phantom point of a hinted composite, the monochrome rasteriser's intersections,
// and the stroker's movable border point.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "api/face.hpp"
#include "ffi/stroker.hpp"
#include "render.hpp"
#include "test_util.hpp"

namespace glyphmill {
namespace reference_rules_test {

struct Point {
    std::int64_t x;
    std::int64_t y;
    int tag;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Outline {
    std::vector<std::uint16_t> ends;
    std::vector<Point> points;
};

// "<ends> <x,y,tag>..." up to a "|" or the end of the line.
Outline read_outline(std::istream& in) {
    Outline o;
    std::string ends;
    in >> ends;
    std::istringstream es(ends);
    for (std::string e; std::getline(es, e, ',');) o.ends.push_back(static_cast<std::uint16_t>(std::stoi(e)));
    for (std::string p; in >> p && p != "|";) {
        long long x = 0, y = 0;
        int t = 0;
        std::sscanf(p.c_str(), "%lld,%lld,%d", &x, &y, &t);
        o.points.push_back({x, y, t});
    }
    return o;
}

// The fixture lines of one kind, each after its kind word; none when the installed fonts
// are not the ones the fixtures were made from.
std::vector<std::string> cases(const std::string& kind) {
    std::ifstream f(test::fixture_path("reference_rule_cases.txt"));
    std::string line;
    std::getline(f, line);
    const std::string serif = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";
    if (!std::filesystem::exists(test::DEJAVU_SANS) || !std::filesystem::exists(serif) ||
        line != "size " + std::to_string(std::filesystem::file_size(test::DEJAVU_SANS)) + " " +
                    std::to_string(std::filesystem::file_size(serif)))
        return {};
    std::vector<std::string> out;
    while (std::getline(f, line))
        if (line.rfind(kind + " ", 0) == 0) out.push_back(line.substr(kind.size() + 1));
    return out;
}

// A hinted composite takes its left phantom point from the last component loaded; the
// reference takes the composite's own box and bearing. In "Ö" and "ý" of DejaVu Serif
// Condensed Italic the two differ by a font unit, so every point of ours sits `shift` away
// from the reference's (1/64 px at 16 px), components, offsets and hinting otherwise equal.
TEST(ReferenceRules, HintedCompositesMoveByTheirLastComponentsPhantomPoint) {
    const auto lines = cases("composite");
    if (lines.empty()) GTEST_SKIP() << "the installed DejaVu fonts differ from the ones the fixtures were made from";
    const auto bytes = test::read_fixture("serif_italic_composites.ttf");
    for (const auto& line : lines) {
        std::istringstream in(line);
        int ppem = 0, code = 0, glyph = 0, shift = 0;
        in >> ppem >> code >> glyph >> shift;
        SCOPED_TRACE("U+" + std::to_string(code) + " at " + std::to_string(ppem) + " px");
        const Outline want = read_outline(in);
        EXPECT_NE(shift, 0);
        auto font = font::Font::memory_face(bytes, 0, static_cast<float>(ppem));
        ASSERT_TRUE(font) << font.error().message;
        api::Face face{std::move(*font)};
        api::Transform none;
        const auto slot = face.load_glyph_from_font(static_cast<std::uint16_t>(glyph), api::LOAD_NO_BITMAP, none);
        ASSERT_TRUE(slot && slot->outline);
        EXPECT_EQ(slot->outline->contours, want.ends);
        ASSERT_EQ(slot->outline->points.size(), want.points.size());
        for (std::size_t i = 0; i < want.points.size(); ++i) {
            const auto& p = slot->outline->points[i];
            EXPECT_EQ(std::tuple(p.x, p.y, int{p.on_curve}),
                      std::tuple(want.points[i].x + shift, want.points[i].y, want.points[i].tag & 1))
                << "point " << i;
        }
    }
}

// The monochrome rasteriser truncates the first intersection of a line toward zero and
// steps on from its exact remainder, and reads a curve piece from its end; the reference
// rounds the first intersection, steps without the remainder and reads curve pieces from
// their start. On the reference's own hinted outline the bitmaps then differ in a pixel
// centre that an edge misses by less than a unit: DejaVu Sans "#" at 24 px (the tips of the
// right bars, where a steep edge passes 1/128 px left of the centre) and "O" at 48 px.
TEST(ReferenceRules, MonochromeBitmapsDifferOnlyWhereAnEdgeGrazesAPixelCentre) {
    const auto lines = cases("mono");
    if (lines.empty()) GTEST_SKIP() << "the installed DejaVu fonts differ from the ones the fixtures were made from";
    // (ppem, code point) -> the pixels (x, row from the top) only we set.
    const std::map<std::pair<int, int>, std::set<std::pair<int, int>>> ours_only = {
        {{24, '#'}, {{13, 0}, {10, 13}}},
        {{48, 'O'}, {{12, 4}}},
    };
    ASSERT_EQ(lines.size(), ours_only.size());
    for (const auto& line : lines) {
        std::istringstream in(line);
        int ppem = 0, code = 0;
        std::uint32_t flags = 0;
        in >> ppem >> code >> flags;
        SCOPED_TRACE("U+" + std::to_string(code) + " at " + std::to_string(ppem) + " px");
        const Outline o = read_outline(in);
        int left = 0, top = 0, width = 0, rows = 0, pitch = 0;
        std::string hex;
        in >> left >> top >> width >> rows >> pitch >> hex;

        // The drop-out mode of every contour comes from the flags here; the scan type the
        // reference's hinter left in the first tag is the same one.
        font::LoadedOutline lo;
        lo.contours = o.ends;
        lo.n_contours = static_cast<std::uint32_t>(o.ends.size());
        lo.flags = flags;
        std::int32_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
        for (const auto& p : o.points) {
            x0 = std::min(x0, static_cast<std::int32_t>(p.x)), y0 = std::min(y0, static_cast<std::int32_t>(p.y));
            x1 = std::max(x1, static_cast<std::int32_t>(p.x)), y1 = std::max(y1, static_cast<std::int32_t>(p.y));
        }
        for (const auto& p : o.points) {
            lo.points.push_back({static_cast<std::int32_t>(p.x) - (x0 & ~63), static_cast<std::int32_t>(p.y) - (y0 & ~63),
                                 static_cast<std::uint8_t>(p.tag & 1)});
            lo.tags.push_back(static_cast<std::uint8_t>(p.tag & 3));
        }
        lo.bounds = {0, 0, ((x1 + 63) >> 6) - (x0 >> 6), ((y1 + 63) >> 6) - (y0 >> 6)};
        grays::RasterScratch scratch;
        const auto got = render::render_loaded_outline(lo, {x0 >> 6, y0 >> 6, (y1 + 63) >> 6}, render::RenderMode::Mono,
                                                       std::nullopt, scratch);
        ASSERT_TRUE(got) << got.error().display();
        ASSERT_EQ(std::tuple(got->left, got->top, got->width, got->rows, got->pitch),
                  std::tuple(left, top, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(rows), pitch));
        std::set<std::pair<int, int>> only_ours, only_theirs;
        for (int r = 0; r < rows; ++r) {
            for (int x = 0; x < width; ++x) {
                const auto at = static_cast<std::size_t>(r * pitch + (x >> 3));
                const bool theirs = (std::stoi(hex.substr(2 * at, 2), nullptr, 16) >> (7 - (x & 7))) & 1;
                const bool mine = (got->buffer[at] >> (7 - (x & 7))) & 1;
                if (mine && !theirs) only_ours.insert({x, r});
                if (theirs && !mine) only_theirs.insert({x, r});
            }
        }
        EXPECT_EQ(only_ours, ours_only.at({ppem, code}));
        EXPECT_TRUE(only_theirs.empty());
    }
}

// A border line that adds no point (it would repeat the last one) still makes that point
// movable, so the next inside corner replaces it; the reference leaves the flag as it was
// and keeps the point. DejaVu Serif "H" at 48 px with stroke width 2 has serif steps exactly
// as tall as the radius: at each of the eight inside corners where a serif meets a stem the
// reference's inside border has two points (the corner's end and the next intersection)
// where ours has one, which leaves a notch of a few pixels. Everything else is equal.
TEST(ReferenceRules, StrokedSerifCornersKeepOnePointOfTheInsideBorder) {
    using namespace ffi::handles;
    const auto lines = cases("stroke");
    if (lines.empty()) GTEST_SKIP() << "the installed DejaVu fonts differ from the ones the fixtures were made from";
    ASSERT_EQ(lines.size(), 1U);
    std::istringstream in(lines[0]);
    int ppem = 0, code = 0, radius = 0;
    in >> ppem >> code >> radius;
    const Outline glyph = read_outline(in);
    const Outline want = read_outline(in);
    FT_Outline o;
    for (const auto& p : glyph.points) {
        o.points.push_back({p.x, p.y});
        o.tags.push_back(static_cast<std::uint8_t>(p.tag & 3));
    }
    o.contours = glyph.ends;
    const StrokerGuard h(stroker_new(radius));
    ASSERT_EQ(FT_Stroker_ParseOutline(h.get(), o), 0);
    ASSERT_TRUE(stroker_count_borders(h.get()));
    FT_Outline out;
    FT_Stroker_ExportBorder(h.get(), 0, out);
    FT_Stroker_ExportBorder(h.get(), 1, out);

    std::vector<Point> got;
    for (std::size_t i = 0; i < out.points.size(); ++i) got.push_back({out.points[i].x, out.points[i].y, out.tags[i]});
    // Ours, then the reference's, at each corner pair.
    const std::vector<std::pair<std::vector<Point>, std::vector<Point>>> corners = {
        {{{916, 128, 1}}, {{1044, 128, 1}, {916, 0, 1}}},
        {{{1763, 0, 1}, {2382, 128, 1}}, {{1635, 0, 1}, {1763, 128, 1}, {2510, 128, 1}, {2382, 0, 1}}},
        {{{2382, 2240, 1}, {1763, 2112, 1}}, {{2510, 2240, 1}, {2382, 2112, 1}, {1635, 2112, 1}, {1763, 2240, 1}}},
        {{{916, 2240, 1}, {298, 2112, 1}}, {{1044, 2240, 1}, {916, 2112, 1}, {170, 2112, 1}, {298, 2240, 1}}},
    };
    std::vector<Point> expected = want.points;
    for (const auto& [mine, theirs] : corners) {
        const auto at = std::search(expected.begin(), expected.end(), theirs.begin(), theirs.end());
        ASSERT_NE(at, expected.end());
        const auto pos = expected.erase(at, at + static_cast<std::ptrdiff_t>(theirs.size()));
        expected.insert(pos, mine.begin(), mine.end());
    }
    EXPECT_EQ(got, expected);
    // The outside border (the first contour) is the reference's unchanged.
    ASSERT_FALSE(out.contours.empty());
    EXPECT_EQ(out.contours[0], want.ends[0]);
}

}  // namespace reference_rules_test
}  // namespace glyphmill
