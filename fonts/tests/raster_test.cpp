// The rasterisers against the reference rasteriser's bitmaps of DejaVu Sans glyphs
// (tools/make_raster_fixtures.py), and their sizing, placement and error rules.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "render.hpp"
#include "test_util.hpp"
#include "tt/glyf.hpp"

namespace glyphmill {
namespace {

using font::LoadedOutline;
using font::LoadedPoint;
using render::Bitmap;
using render::RenderMode;

std::string hex(const std::vector<std::uint8_t>& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (const auto v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s.empty() ? "-" : s;
}

struct Placed {
    LoadedOutline outline;
    render::BitmapOrigin origin;
};

// What glyph loading does before rendering: the floor of the control box's lower-left
// corner becomes the origin, and the bounds are the whole pixels the box covers.
Placed place(const std::vector<std::uint16_t>& ends, const std::vector<LoadedPoint>& points, std::uint32_t flags) {
    Placed p;
    p.outline.contours = ends;
    p.outline.points = points;
    for (const auto& q : points) p.outline.tags.push_back(q.on_curve ? 1 : 0);
    p.outline.n_contours = static_cast<std::uint32_t>(ends.size());
    p.outline.flags = flags;
    if (points.empty()) return p;
    std::int32_t x0 = points[0].x, y0 = points[0].y, x1 = x0, y1 = y0;
    for (const auto& q : points) {
        x0 = std::min(x0, q.x);
        y0 = std::min(y0, q.y);
        x1 = std::max(x1, q.x);
        y1 = std::max(y1, q.y);
    }
    const std::int32_t l = x0 >> 6, b = y0 >> 6, t = (y1 + 63) >> 6;
    p.origin = {l, b, t};
    for (auto& q : p.outline.points) {
        q.x -= l * 64;
        q.y -= b * 64;
    }
    p.outline.bounds = {0, 0, ((x1 + 63) >> 6) - l, t - b};
    return p;
}

struct OracleCase {
    int ppem;
    int glyph;
    std::int32_t scale;
    std::uint32_t flags;
    std::vector<std::uint16_t> ends;
    std::vector<LoadedPoint> points;
    std::string gray;  // "left top width rows pitch hex"
    std::string mono;
};

std::vector<OracleCase> read_oracle() {
    std::vector<OracleCase> out;
    std::ifstream f(test::fixture_path("dejavu_sans_raster.txt"));
    std::string line;
    std::getline(f, line);
    if (line != "size " + std::to_string(std::filesystem::file_size(test::DEJAVU_SANS))) return {};
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string kind;
        int ppem = 0, glyph = 0;
        in >> kind >> ppem >> glyph;
        if (kind == "outline") {
            OracleCase c;
            c.ppem = ppem;
            c.glyph = glyph;
            std::int32_t ys = 0;
            std::string ends;
            in >> c.scale >> ys >> c.flags >> ends;
            std::istringstream es(ends);
            for (std::string e; std::getline(es, e, ',');) c.ends.push_back(static_cast<std::uint16_t>(std::stoi(e)));
            for (std::string p; in >> p;) {
                LoadedPoint q;
                int tag = 0;
                std::sscanf(p.c_str(), "%d,%d,%d", &q.x, &q.y, &tag);
                q.on_curve = static_cast<std::uint8_t>(tag & 1);
                c.points.push_back(q);
            }
            out.push_back(std::move(c));
        } else {
            std::string rest;
            std::getline(in >> std::ws, rest);
            (kind == "gray" ? out.back().gray : out.back().mono) = rest;
        }
    }
    return out;
}

std::string describe(const Bitmap& b) {
    return std::to_string(b.left) + " " + std::to_string(b.top) + " " + std::to_string(b.width) + " " +
           std::to_string(b.rows) + " " + std::to_string(b.pitch) + " " + hex(b.buffer);
}

TEST(RasterOracle, DejaVuOutlinesAndBitmapsMatchTheReference) {
    if (!std::filesystem::exists(test::DEJAVU_SANS)) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    const auto cases = read_oracle();
    if (cases.empty()) GTEST_SKIP() << "the installed DejaVu Sans differs from the one the goldens were made with";
    const auto data = test::font_data_from_sfnt(test::read_file(test::DEJAVU_SANS));
    grays::RasterScratch scratch;
    int gray_same = 0, mono_same = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("ppem " + std::to_string(c.ppem) + " glyph " + std::to_string(c.glyph));
        tt::glyf::GlyphLoadOptions opt;
        opt.scale_points = 1;
        opt.x_scale = opt.y_scale = c.scale;
        const auto outline = tt::glyf::load_glyph_inner(data->glyf, data->loca,
                                                        static_cast<std::uint16_t>(data->head.index_to_loc_format),
                                                        static_cast<std::uint16_t>(c.glyph), data->hmtx, opt);
        ASSERT_TRUE(outline.has_value()) << outline.error().display();
        std::vector<LoadedPoint> points;
        for (const auto& p : outline->points) points.push_back({p.x, p.y, p.on_curve});
        EXPECT_EQ(outline->contour_ends, c.ends);
        EXPECT_EQ(points, c.points);

        const auto size = std::make_optional(std::pair<std::uint16_t, std::uint16_t>(c.ppem, c.ppem));
        Placed g = place(c.ends, c.points, c.flags);
        const auto gray = render::render_loaded_outline(g.outline, g.origin, RenderMode::Gray, size, scratch);
        ASSERT_TRUE(gray.has_value()) << gray.error().display();
        EXPECT_EQ(describe(*gray), c.gray);
        gray_same += describe(*gray) == c.gray;
        Placed m = place(c.ends, c.points, c.flags);
        const auto mono = render::render_loaded_outline(m.outline, m.origin, RenderMode::Mono, size, scratch);
        ASSERT_TRUE(mono.has_value()) << mono.error().display();
        EXPECT_EQ(describe(*mono), c.mono);
        mono_same += describe(*mono) == c.mono;
    }
    std::cout << "gray " << gray_same << "/" << cases.size() << " mono " << mono_same << "/" << cases.size() << "\n";
}

}  // namespace
}  // namespace glyphmill
