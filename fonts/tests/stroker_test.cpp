// The outline stroker: DejaVu Sans strokes against the reference stroker
// (tools/make_stroker_fixtures.py), hand-built outlines for the geometry's edge cases, the
// handle rules, the count and export steps, and the stored results.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "ffi/stroker.hpp"
#include "render.hpp"
#include "test_util.hpp"

namespace glyphmill::ffi::handles {
namespace {

struct Pt {
    std::int64_t x;
    std::int64_t y;
    std::uint8_t tag;
};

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
    out.flags = 1;
    const auto counts = stroker_count_borders(h);
    EXPECT_TRUE(counts && counts->consistent);
    FT_Stroker_ExportBorder(h, 0, out);
    FT_Stroker_ExportBorder(h, 1, out);
    if (counts) {
        EXPECT_EQ(out.points.size(), counts->points);
        EXPECT_EQ(out.contours.size(), counts->contours);
    }
    return out;
}

FT_Outline stroke(const FT_Outline& in, std::int64_t radius, StrokerStyle style = {}) {
    const StrokerGuard h(stroker_new(radius, style));
    EXPECT_EQ(FT_Stroker_ParseOutline(h.get(), in), 0);
    return export_both(h.get());
}

std::string text(const FT_Outline& o) {
    std::ostringstream s;
    for (std::size_t i = 0; i < o.contours.size(); ++i) s << (i ? "," : "") << o.contours[i];
    if (o.contours.empty()) s << "-";
    for (std::size_t i = 0; i < o.points.size(); ++i) s << " " << o.points[i].x << "," << o.points[i].y << "," << int{o.tags[i]};
    return s.str();
}

FT_Outline parse_outline_text(std::istream& in) {
    FT_Outline o;
    std::string ends;
    in >> ends;
    if (ends != "-") {
        std::istringstream es(ends);
        for (std::string e; std::getline(es, e, ',');) o.contours.push_back(static_cast<std::uint16_t>(std::stoi(e)));
    }
    for (std::string p; in >> p;) {
        long long x = 0, y = 0;
        int t = 0;
        std::sscanf(p.c_str(), "%lld,%lld,%d", &x, &y, &t);
        o.points.push_back({x, y});
        o.tags.push_back(static_cast<std::uint8_t>(t));
    }
    return o;
}

TEST(StrokerOracle, DejaVuStrokesMatchTheReference) {
    if (!std::filesystem::exists(test::DEJAVU_SANS)) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    std::ifstream f(test::fixture_path("dejavu_sans_stroke.txt"));
    std::string line;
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
            glyph = parse_outline_text(in);
            continue;
        }
        std::uint32_t join = 0;
        std::int64_t radius = 0, miter = 0;
        in >> join >> radius >> miter;
        const FT_Outline want = parse_outline_text(in);
        const FT_Outline got = stroke(glyph, radius, {1, join, miter});
        EXPECT_EQ(got.contours, want.contours) << where << " join " << join << " radius " << radius;
        EXPECT_EQ(got.points.size(), want.points.size()) << where << " join " << join << " radius " << radius;
        const auto n = std::min(got.points.size(), want.points.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (got.points[i] == want.points[i] && got.tags[i] == want.tags[i]) continue;
            ADD_FAILURE() << where << " join " << join << " radius " << radius << ": point " << i << " is "
                          << got.points[i].x << "," << got.points[i].y << "," << int{got.tags[i]} << ", the reference has "
                          << want.points[i].x << "," << want.points[i].y << "," << int{want.tags[i]};
            break;
        }
        ++compared;
    }
    EXPECT_GT(compared, 100);
}

}  // namespace
}  // namespace glyphmill::ffi::handles
