// The rasterisers against the reference rasteriser's bitmaps of DejaVu Sans glyphs
// (tools/make_raster_fixtures.py), and their sizing, placement and error rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "render.hpp"
#include "test_util.hpp"
#include "tt/glyf.hpp"

namespace glyphmill {
namespace raster_test {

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
    // An empty buffer gives "-", so the description of a bitmap still ends in a non-empty field
    // after its last space.
    return s.empty() ? "-" : s;
}

// An outline moved to its own pixel box, with the origin that says where the box lay. The two
// belong together: rendering one with another glyph's origin would only shift the reported left
// and top.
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
    // The tags carry only on-curve (1) and conic (0) points, since the fixture stores a single
    // on-curve bit per point.
    for (const auto& q : points) p.outline.tags.push_back(q.on_curve ? 1 : 0);
    p.outline.n_contours = static_cast<std::uint32_t>(ends.size());
    p.outline.flags = flags;
    // Without points there is no box to measure, so the bounds and the origin keep their defaults.
    if (points.empty()) return p;
    std::int32_t x0 = points[0].x, y0 = points[0].y, x1 = x0, y1 = y0;
    for (const auto& q : points) {
        x0 = std::min(x0, q.x);
        y0 = std::min(y0, q.y);
        x1 = std::max(x1, q.x);
        y1 = std::max(y1, q.y);
    }
    // Shifting right by 6 is a floor division by 64, for negative values too, and adding 63 first
    // turns it into a ceiling. An x0 of -10 gives l = -1, and a y1 of 130 gives t = 193 >> 6 = 3.
    const std::int32_t l = x0 >> 6, b = y0 >> 6, t = (y1 + 63) >> 6;
    p.origin = {l, b, t};
    for (auto& q : p.outline.points) {
        // The shift is a whole number of pixels, so each point keeps its position within its
        // pixel: with l = -1, x = -10 becomes 54. Any other shift would change the coverage.
        q.x -= l * 64;
        q.y -= b * 64;
    }
    // The box now starts at zero and holds its width and height in pixels. With x1 = 70 and l = -1
    // the width is (133 >> 6) + 1 = 3.
    p.outline.bounds = {0, 0, ((x1 + 63) >> 6) - l, t - b};
    return p;
}

// One glyph at one size: the outline the loader should produce, and the bitmaps the rasterisers
// should make of it in the four modes.
struct OracleCase {
    int ppem;
    int glyph;
    std::int32_t scale;
    std::uint32_t flags;
    std::vector<std::uint16_t> ends;
    std::vector<LoadedPoint> points;
    std::string gray;  // "left top width rows pitch hex"
    std::string mono;
    std::string lcd;
    std::string lcdv;
};

// An outline already in the fixture, found by ppem and glyph, drawn again with other flags and the
// bitmap expected for them.
struct FlagVariant {
    RenderMode mode;
    int ppem;
    int glyph;
    std::uint32_t flags;
    std::string bitmap;
};

// Reads the fixture line by line. An "outline" line opens a case, and the bitmap lines after it
// fill that case, so an outline must come before its bitmaps. "flags" lines go to `variants` when
// the caller asks for them and are dropped otherwise.
std::vector<OracleCase> read_oracle(std::vector<FlagVariant>* variants = nullptr) {
    std::vector<OracleCase> out;
    std::ifstream f(test::fixture_path("dejavu_sans_raster.txt"));
    std::string line;
    std::getline(f, line);
    // The first line records the size of the font file the goldens were made from. An unreadable
    // fixture leaves `line` empty and ends here too. The callers check that the font exists first,
    // because file_size throws when it doesn't.
    if (line != "size " + std::to_string(std::filesystem::file_size(test::DEJAVU_SANS))) return {};
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string kind;
        if (line.rfind("flags ", 0) == 0) {
            FlagVariant v;
            std::string mode;
            in >> kind >> mode >> v.ppem >> v.glyph >> v.flags;
            v.mode = mode == "gray" ? RenderMode::Gray : RenderMode::Mono;
            // The expected bitmap contains spaces itself, so the rest of the line is taken whole
            // once the separating blank is skipped.
            std::getline(in >> std::ws, v.bitmap);
            if (variants) variants->push_back(std::move(v));
            continue;
        }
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
            // Contour ends are one comma-separated word, so "3,7" gives two contours, points 0 to
            // 3 and 4 to 7.
            for (std::string e; std::getline(es, e, ',');) c.ends.push_back(static_cast<std::uint16_t>(std::stoi(e)));
            for (std::string p; in >> p;) {
                LoadedPoint q;
                int tag = 0;
                // Each remaining word is one point as "x,y,tag", and only the lowest tag bit is
                // kept, as the on-curve mark.
                std::sscanf(p.c_str(), "%d,%d,%d", &q.x, &q.y, &tag);
                q.on_curve = static_cast<std::uint8_t>(tag & 1);
                c.points.push_back(q);
            }
            out.push_back(std::move(c));
        } else {
            std::string rest;
            std::getline(in >> std::ws, rest);
            (kind == "gray" ? out.back().gray : kind == "mono" ? out.back().mono : kind == "lcd" ? out.back().lcd : out.back().lcdv) = rest;
        }
    }
    return out;
}

// Writes the fields in the order of the fixture's bitmap lines, so a bitmap can be compared as one
// string and a mismatch shows the placement next to the pixels.
std::string describe(const Bitmap& b) {
    return std::to_string(b.left) + " " + std::to_string(b.top) + " " + std::to_string(b.width) + " " +
           std::to_string(b.rows) + " " + std::to_string(b.pitch) + " " + hex(b.buffer);
}

TEST(RasterOracle, DejaVuOutlinesAndBitmapsMatchTheReference) {
    if (!std::filesystem::exists(test::DEJAVU_SANS)) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    const auto cases = read_oracle();
    if (cases.empty()) GTEST_SKIP() << "the installed DejaVu Sans differs from the one the goldens were made with";
    const auto data = test::font_data_from_sfnt(test::read_file(test::DEJAVU_SANS));
    // One scratch serves all glyphs and modes, so state left over from one render would show up as
    // a mismatch in a later one.
    grays::RasterScratch scratch;
    int gray_same = 0, mono_same = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("ppem " + std::to_string(c.ppem) + " glyph " + std::to_string(c.glyph));
        tt::glyf::GlyphLoadOptions opt;
        opt.scale_points = 1;
        // The fixture's scale is applied to both axes, and the loader must then reproduce the
        // reference's scaled points exactly.
        opt.x_scale = opt.y_scale = c.scale;
        const auto outline = tt::glyf::load_glyph_inner(data->glyf, data->loca,
                                                        static_cast<std::uint16_t>(data->head.index_to_loc_format),
                                                        static_cast<std::uint16_t>(c.glyph), data->hmtx, opt);
        ASSERT_TRUE(outline.has_value()) << outline.error().display();
        std::vector<LoadedPoint> points;
        // The loader has its own point type, so the fields are copied into LoadedPoint to make the
        // lists comparable.
        for (const auto& p : outline->points) points.push_back({p.x, p.y, p.on_curve});
        EXPECT_EQ(outline->contour_ends, c.ends);
        EXPECT_EQ(points, c.points);

        const auto size = std::make_optional(std::pair<std::uint16_t, std::uint16_t>(c.ppem, c.ppem));
        // The bitmaps are drawn from the fixture's points and not from the loader's, so a loading
        // error doesn't also appear as a rendering error.
        Placed g = place(c.ends, c.points, c.flags);
        const auto gray = render::render_loaded_outline(g.outline, g.origin, RenderMode::Gray, size, scratch);
        ASSERT_TRUE(gray.has_value()) << gray.error().display();
        EXPECT_EQ(describe(*gray), c.gray);
        gray_same += describe(*gray) == c.gray;
        Placed m = place(c.ends, c.points, c.flags);
        const auto mono = render::render_loaded_outline(m.outline, m.origin, RenderMode::Mono, size, scratch);
        ASSERT_TRUE(mono.has_value()) << mono.error().display();
        // At low precision (no 0x100 flag) the reference rounds edge intersections
        // differently from the rule built here (reference_rules_test.cpp); the boxes still agree.
        if (c.flags & 0x100) {
            EXPECT_EQ(describe(*mono), c.mono);
        } else {
            // Cuts the description at its last space, which removes the hex pixels and leaves
            // left, top, width, rows and pitch to compare.
            const auto head = [](const std::string& d) { return d.substr(0, d.rfind(' ')); };
            EXPECT_EQ(head(describe(*mono)), head(c.mono));
        }
        mono_same += describe(*mono) == c.mono;
        // The subpixel modes must match in full, whatever the precision flag says.
        for (const auto& [mode, want] : {std::pair{RenderMode::Lcd, c.lcd}, std::pair{RenderMode::LcdV, c.lcdv}}) {
            Placed l = place(c.ends, c.points, c.flags);
            const auto lcd = render::render_loaded_outline(l.outline, l.origin, mode, size, scratch);
            ASSERT_TRUE(lcd.has_value()) << lcd.error().display();
            EXPECT_EQ(describe(*lcd), want);
        }
    }
    // Gray has to match for each glyph. Mono needs only a minimum number of full matches, because
    // the low-precision cases above are held to their boxes alone; the count catches a drift in
    // their pixels.
    EXPECT_EQ(gray_same, static_cast<int>(cases.size()));
    EXPECT_GE(mono_same, 68);
}

// Even-odd filling, 4x oversampling of overlapping contours, the drop-out modes and the
// single-pass flag, set on the reference's own outlines.
TEST(RasterOracle, OutlineFlagsMatchTheReference) {
    if (!std::filesystem::exists(test::DEJAVU_SANS)) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    std::vector<FlagVariant> variants;
    const auto cases = read_oracle(&variants);
    if (cases.empty()) GTEST_SKIP() << "the installed DejaVu Sans differs from the one the goldens were made with";
    // A fixed count makes a shortened fixture fail here instead of quietly testing fewer flags.
    ASSERT_EQ(variants.size(), 48U);
    grays::RasterScratch scratch;
    for (const auto& v : variants) {
        // Variants store no points of their own, so the outline comes from the case with the same
        // size and glyph. The assertion below has to come before the iterator is used.
        const auto c = std::find_if(cases.begin(), cases.end(),
                                    [&](const OracleCase& o) { return o.ppem == v.ppem && o.glyph == v.glyph; });
        ASSERT_NE(c, cases.end());
        // The variant's flags replace the ones stored with the outline.
        Placed p = place(c->ends, c->points, v.flags);
        const auto b = render::render_loaded_outline(p.outline, p.origin, v.mode, std::nullopt, scratch);
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(describe(*b), v.bitmap) << v.ppem << " " << v.glyph << " " << v.flags;
    }
}

}  // namespace raster_test
}  // namespace glyphmill

namespace glyphmill {
namespace raster_test {

using font::LoadedOutline;
using font::LoadedPoint;
using render::RenderMode;

// A square of side `s` pixels at (x, y) pixels, counter-clockwise or clockwise.
void add_square(LoadedOutline& o, std::int32_t x, std::int32_t y, std::int32_t s, bool clockwise = true) {
    // Outline coordinates are in 1/64 pixel. A square of side 2 at (1, 0) runs from 64 to 192 in x
    // and from 0 to 128 in y.
    const std::int32_t a = x * 64, b = y * 64, c = (x + s) * 64, d = (y + s) * 64;
    // The y axis points up, so going up the left side first is clockwise. Squares that share a
    // direction add their windings where they overlap.
    std::vector<LoadedPoint> pts = clockwise ? std::vector<LoadedPoint>{{a, b, 1}, {a, d, 1}, {c, d, 1}, {c, b, 1}}
                                             : std::vector<LoadedPoint>{{a, b, 1}, {c, b, 1}, {c, d, 1}, {a, d, 1}};
    for (const auto& p : pts) {
        o.points.push_back(p);
        o.tags.push_back(1);
    }
    // A contour is stored as the index of its last point, not as a count, so it must be taken
    // after the points are added: 3 for the first square, 7 for the second.
    o.contours.push_back(static_cast<std::uint16_t>(o.points.size() - 1));
    o.n_contours = static_cast<std::uint32_t>(o.contours.size());
}

Result<render::Bitmap> render(LoadedOutline o, RenderMode mode, render::BitmapOrigin origin = {},
                              render::SizeLimit limit = std::nullopt) {
    // A new scratch for each call keeps these tests independent of one another. Inside this
    // function `render::` still names the namespace, because lookup before `::` ignores functions.
    grays::RasterScratch scratch;
    return render::render_loaded_outline(std::move(o), origin, mode, limit, scratch);
}

TEST(Render, EmptyOutlinesByMode) {
    LoadedOutline o;
    o.points = {{0, 0, 1}, {64, 64, 1}};  // points but no contours
    o.bounds = {0, 0, 1, 1};
    const render::BitmapOrigin at{3, -2, 5};
    const auto gray = render(o, RenderMode::Gray, at);
    // Gray keeps the origin's left and top, 3 and 5, for its empty bitmap.
    EXPECT_EQ(std::make_tuple(gray->buffer.size(), gray->width, gray->rows, gray->left, gray->top, gray->pixel_mode),
              std::make_tuple(0UL, 0U, 0U, 3, 5, 0));
    // Mono gives one blank pixel in a two-byte row at its own fixed position, not at the origin.
    // The subpixel modes give an empty bitmap at (0, 0).
    const auto mono = render(o, RenderMode::Mono, at);
    EXPECT_EQ(std::make_tuple(mono->buffer, mono->width, mono->rows, mono->pitch, mono->left, mono->top, mono->pixel_mode),
              std::make_tuple(std::vector<std::uint8_t>{0, 0}, 1U, 1U, 2, 0, 1, 1));
    const auto lcd = render(o, RenderMode::Lcd, at);
    EXPECT_EQ(std::make_tuple(lcd->width, lcd->left, lcd->top, lcd->pixel_mode), std::make_tuple(0U, 0, 0, 4));
    EXPECT_EQ(render(o, RenderMode::LcdV, at)->pixel_mode, 5);
    // The field reads 256 even for a one-bit bitmap, so it can't be used to tell the modes apart.
    EXPECT_EQ(mono->num_grays, 256);

    LoadedOutline flat;  // a contour but bounds of zero width
    add_square(flat, 0, 0, 1);
    flat.bounds = {0, 0, 0, 1};
    // Here there is something to draw but no area to draw it in, and left and top become 0, unlike
    // the gray case without contours.
    const auto zero = render(flat, RenderMode::Gray, at);
    EXPECT_EQ(std::make_tuple(zero->width, zero->rows, zero->left, zero->top), std::make_tuple(0U, 0U, 0, 0));
}

TEST(Render, GrayCoverageAndFillRules) {
    LoadedOutline o;
    add_square(o, 0, 0, 2);
    add_square(o, 1, 0, 2);  // overlaps the first in column 1
    o.bounds = {0, 0, 3, 2};
    // Both squares run the same way, so the shared column has a winding of 2. The default rule
    // fills any non-zero winding and the coverage stops at 255.
    EXPECT_EQ(render(o, RenderMode::Gray)->buffer, (std::vector<std::uint8_t>{255, 255, 255, 255, 255, 255}));
    o.flags = 0x02;  // even-odd: the doubly covered column is empty
    EXPECT_EQ(render(o, RenderMode::Gray)->buffer, (std::vector<std::uint8_t>{255, 0, 255, 255, 0, 255}));
    o.flags = 0x40;  // overlap: oversampled, full pixels stay 255
    EXPECT_EQ(render(o, RenderMode::Gray)->buffer, (std::vector<std::uint8_t>{255, 255, 255, 255, 255, 255}));

    LoadedOutline half;  // a half-pixel-wide stem: half coverage, either winding
    half.points = {{0, 0, 1}, {0, 64, 1}, {32, 64, 1}, {32, 0, 1}};
    half.tags = {1, 1, 1, 1};
    half.contours = {3};
    half.n_contours = 1;
    half.bounds = {0, 0, 1, 1};
    // Half of 256 is 128. The same shape wound the other way comes out one lower, at 127, and both
    // values are fixed here because an exact match with the reference depends on them.
    EXPECT_EQ(render(half, RenderMode::Gray)->buffer, (std::vector<std::uint8_t>{128}));
    // Reversing the points reverses the winding and nothing else: the tags are all equal and the
    // contour still ends at index 3.
    std::reverse(half.points.begin(), half.points.end());
    EXPECT_EQ(render(half, RenderMode::Gray)->buffer, (std::vector<std::uint8_t>{127}));
}

// A render fills the thread's spare buffer, whatever it held; a huge buffer is not kept.
TEST(Render, SpareBitmapBuffersAreReusedAndBounded) {
    LoadedOutline o;
    // The square covers only the middle of three pixels, so blank pixels on both sides would show
    // any stale 0xA5 bytes.
    add_square(o, 1, 0, 1);
    o.bounds = {0, 0, 3, 1};
    for (const RenderMode mode : {RenderMode::Gray, RenderMode::Mono}) {
        const auto fresh = render(o, mode)->buffer;
        std::vector<std::uint8_t> stale(4096, 0xA5);
        // Moving a vector hands over its storage, so an equal address after the render proves that
        // this very buffer was used and not a new one.
        const std::uint8_t* room = stale.data();
        font::recycle_bitmap_buffer(std::move(stale));
        const auto again = render(o, mode);
        EXPECT_EQ(again->buffer, fresh);
        EXPECT_EQ(again->buffer.data(), room);
    }
    // The limit is inclusive: 65537 bytes are released, while 65536 are kept and handed out by the
    // next call.
    font::recycle_bitmap_buffer(std::vector<std::uint8_t>((1 << 16) + 1));
    EXPECT_EQ(font::reused_bitmap_buffer().capacity(), 0U);
    font::recycle_bitmap_buffer(std::vector<std::uint8_t>(1 << 16));
    EXPECT_EQ(font::reused_bitmap_buffer().capacity(), 1U << 16);
}

// Drawn into a larger target, a one-pass gray render gives its bitmap's rows at the offset
// and nothing around them; the refusals are the render's.
TEST(Render, GrayIntoATargetEqualsTheBitmap) {
    LoadedOutline o;
    add_square(o, 0, 0, 2);
    // The triangle runs from x = 2.5 to 3.5 pixels, so columns 2 and 3 get partial values as well
    // as full and empty ones.
    o.points.push_back({160, 0, 1});  // a triangle for partial coverage
    o.points.push_back({224, 128, 1});
    o.points.push_back({224, 0, 1});
    o.tags.insert(o.tags.end(), {1, 1, 1});
    o.contours.push_back(static_cast<std::uint16_t>(o.points.size() - 1));
    o.n_contours = 2;
    o.bounds = {0, 0, 4, 2};
    ASSERT_TRUE(render::renders_gray_in_place(o));
    const auto bitmap = render(o, RenderMode::Gray).value();
    // The 4 by 2 bitmap sits in a target 7 wide and 4 high with at least one free pixel on each
    // side, so a write outside the box is seen. Drawing starts at index 1 * 7 + 2 = 9.
    constexpr std::int64_t PITCH = 7, TOP = 1, LEFT = 2;
    std::vector<std::uint8_t> target(PITCH * 4, 0);
    grays::RasterScratch scratch;
    ASSERT_TRUE(render::render_gray_into(o, {}, std::nullopt, scratch, target, TOP * PITCH + LEFT, PITCH));
    std::vector<std::uint8_t> want(PITCH * 4, 0);
    // Each bitmap row is moved to the target's wider pitch, so the two rows land at 9 to 12 and 16
    // to 19.
    for (std::uint32_t r = 0; r < bitmap.rows; ++r)
        std::copy_n(bitmap.buffer.begin() + r * bitmap.width, bitmap.width, want.begin() + (TOP + r) * PITCH + LEFT);
    EXPECT_EQ(target, want);

    LoadedOutline overlap = o;
    overlap.flags = 0x40;  // two passes: only as a bitmap
    EXPECT_FALSE(render::renders_gray_in_place(overlap));
    EXPECT_FALSE(render::render_gray_into(overlap, {}, std::nullopt, scratch, target, 0, PITCH));
    const render::SizeLimit tiny{{1, 1}};  // ten pixels a side at most
    LoadedOutline wide = o;
    wide.bounds = {0, 0, 11, 2};
    // The in-place render must refuse an outline that is too wide with the same error as the
    // ordinary one.
    EXPECT_EQ(render::render_gray_into(wide, {}, tiny, scratch, target, 0, PITCH).error(),
              render(wide, RenderMode::Gray, {}, tiny).error());
}

TEST(Render, AllConicContourStartsAtTheMidpoint) {
    // Four conic controls, and the same contour written out with its implied start point.
    const std::vector<LoadedPoint> controls = {{0, 128, 0}, {128, 250, 0}, {256, 128, 0}, {131, 0, 0}};
    LoadedOutline implied;
    implied.points = controls;
    implied.tags = {0, 0, 0, 0};
    implied.contours = {3};
    implied.n_contours = 1;
    implied.bounds = {0, 0, 4, 4};
    LoadedOutline expl = implied;
    // A contour without on-curve points starts halfway between its last and first controls: (131 +
    // 0) / 2 and (0 + 128) / 2 give (65, 64). The odd 131 makes the sum uneven, so the test also
    // fixes that the half is dropped.
    expl.points.insert(expl.points.begin(), LoadedPoint{(0 + 131) / 2, (128 + 0) / 2, 1});
    expl.tags = {1, 0, 0, 0, 0};
    // The inserted point moves the last index from 3 to 4.
    expl.contours = {4};
    for (const auto mode : {RenderMode::Gray, RenderMode::Mono}) {
        const auto a = render(implied, mode);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(*a, *render(expl, mode));
    }
    // With four pixels per row, index 5 is row 1, column 1, well inside the curve, and index 0 is
    // a corner the curve doesn't reach. This rules out two equal but blank bitmaps.
    EXPECT_EQ(render(implied, RenderMode::Gray)->buffer[5], 255);
    EXPECT_EQ(render(implied, RenderMode::Gray)->buffer[0], 0);
}

TEST(Render, OutlineErrors) {
    // Tags are 1 for on-curve, 0 for conic and 2 for cubic. The first three cases break the order
    // of tags, the last two the contour ends: {3, 3} makes the second contour start at 4 and end
    // at 3, and {4} names a fifth point of four.
    struct Case {
        std::vector<std::uint8_t> tags;
        std::vector<std::uint16_t> ends;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{2, 1, 1, 1}, {3}, "outline: contour starts with cubic"},
        {{1, 2, 1, 1}, {3}, "outline: bad cubic tag sequence"},
        {{1, 0, 2, 1}, {3}, "outline: expected conic tag"},
        {{1, 1, 1, 1}, {3, 3}, "outline: contour end before start"},
        {{1, 1, 1, 1}, {4}, "outline: contour end past the last point"},
    };
    for (const auto& c : cases) {
        for (const auto mode : {RenderMode::Gray, RenderMode::Mono, RenderMode::Lcd, RenderMode::LcdV}) {
            LoadedOutline o;
            // The points are marked on-curve in each case, so the tag errors can only come from
            // the tag list.
            o.points = {{0, 0, 1}, {0, 128, 1}, {128, 128, 1}, {128, 0, 1}};
            o.tags = c.tags;
            o.contours = c.ends;
            o.n_contours = static_cast<std::uint32_t>(c.ends.size());
            o.bounds = {0, 0, 2, 2};
            const auto r = render(o, mode);
            ASSERT_FALSE(r.has_value()) << c.message;
            // All four modes must report the same message, so callers need not care which one met
            // the broken outline.
            EXPECT_EQ(r.error(), FontError::invalid_outline(c.message));
        }
    }
}

TEST(Render, SizeLimitsOfEveryMode) {
    const auto overflow = FontError(FontErrorKind::RasterOverflow);
    // Builds a bar one pixel high and `w` pixels wide, so that only the width can pass a limit.
    const auto wide = [](std::int32_t w) {
        LoadedOutline o;
        o.points = {{0, 0, 1}, {0, 64, 1}, {w * 64, 64, 1}, {w * 64, 0, 1}};
        o.tags = {1, 1, 1, 1};
        o.contours = {3};
        o.n_contours = 1;
        o.bounds = {0, 0, w, 1};
        return o;
    };
    // The limit is ten pixels per ppem, so at 10 ppem a width of 100 passes and 101 fails. Without
    // a limit, 101 is accepted.
    const render::SizeLimit ppem10 = std::make_pair<std::uint16_t, std::uint16_t>(10, 10);
    EXPECT_TRUE(render(wide(100), RenderMode::Gray, {}, ppem10).has_value());
    EXPECT_EQ(render(wide(101), RenderMode::Gray, {}, ppem10).error(), overflow);
    EXPECT_TRUE(render(wide(101), RenderMode::Gray).has_value());
    // The other modes get the same limits.
    EXPECT_TRUE(render(wide(100), RenderMode::Mono, {}, ppem10).has_value());
    EXPECT_EQ(render(wide(101), RenderMode::Mono, {}, ppem10).error(), overflow);
    EXPECT_EQ(render(wide(101), RenderMode::Lcd, {}, ppem10).error(), overflow);
    EXPECT_EQ(render(wide(101), RenderMode::LcdV, {}, ppem10).error(), overflow);
    // Without a ppem limit there is still a fixed one, which 70000 pixels exceed in each of these
    // modes.
    EXPECT_EQ(render(wide(70000), RenderMode::Mono).error(), overflow);
    EXPECT_EQ(render(wide(70000), RenderMode::Lcd).error(), overflow);
    EXPECT_EQ(render(wide(70000), RenderMode::Gray).error(), overflow);
    // Overlap drawing works at four times the size, so the fixed limit is reached sooner: 8192 * 4
    // = 32768 is refused, while 8191 * 4 = 32764 still fits.
    auto overlapping = wide(8192);
    overlapping.flags = 0x40;
    EXPECT_EQ(render(overlapping, RenderMode::Gray).error(), overflow);
    overlapping = wide(8191);
    overlapping.flags = 0x40;
    EXPECT_TRUE(render(overlapping, RenderMode::Gray).has_value());
    // Placement far from the origin.
    EXPECT_EQ(render(wide(2), RenderMode::Gray, {0, 0, 16777216}).error(), overflow);
    // The bitmap's edges must stay within 2^24 = 16777216 pixels of zero. This left edge is one
    // past that on the negative side. In the next check the left edge itself is inside, but adding
    // the width of 2 reaches the bound.
    EXPECT_EQ(render(wide(2), RenderMode::Gray, {-16777217, 0, 0}).error(), overflow);
    EXPECT_EQ(render(wide(2), RenderMode::Gray, {16777214, 0, 0}).error(), overflow);
}

TEST(Render, LcdPlacementAndPitch) {
    LoadedOutline o;
    add_square(o, 0, 0, 2);
    o.bounds = {0, 0, 2, 2};
    const auto h = render(o, RenderMode::Lcd, {5, 0, 2});
    ASSERT_TRUE(h.has_value());
    // One pixel is added on each side, so left moves from 5 to 4 and the width is (2 + 2) * 3 = 12
    // samples. In the row below, 84 and 172 are 21/64 and 43/64 of 256: a third and two thirds of
    // a pixel, rounded to outline units.
    EXPECT_EQ(std::make_tuple(h->left, h->top, h->width, h->rows, h->pitch), std::make_tuple(4, 2, 12U, 2U, 12));
    // Three samples per pixel, a third of a pixel apart.
    EXPECT_EQ(std::vector<std::uint8_t>(h->buffer.begin(), h->buffer.begin() + 12),
              (std::vector<std::uint8_t>{0, 0, 84, 172, 255, 255, 255, 255, 172, 84, 0, 0}));
    LoadedOutline one;
    add_square(one, 0, 0, 1);
    one.bounds = {0, 0, 1, 1};
    // Horizontal subpixel rows are padded to a multiple of four bytes, so with 9 samples the pitch
    // is larger than the width and rows must be stepped by pitch.
    EXPECT_EQ(render(one, RenderMode::Lcd)->pitch % 4, 0);
    EXPECT_EQ(render(one, RenderMode::Lcd)->width, 9U);
    // The vertical mode turns the same rule around: the extra pixel goes above and below, so top
    // rises from 2 to 3, the rows are tripled, and the width and pitch stay at 2.
    const auto v = render(o, RenderMode::LcdV, {5, 0, 2});
    EXPECT_EQ(std::make_tuple(v->left, v->top, v->width, v->rows, v->pitch), std::make_tuple(5, 3, 2U, 12U, 2));
}

TEST(Render, MonoBoxesAndDropouts) {
    // A hairline at x = 10 (26.6) collapses and is widened by one pixel to the right.
    LoadedOutline hair;
    hair.points = {{10, 0, 1}, {10, 640, 1}, {11, 640, 1}, {11, 0, 1}};
    hair.tags = {1, 1, 1, 1};
    hair.contours = {3};
    hair.n_contours = 1;
    hair.bounds = {0, 0, 1, 10};
    // Moves the right side onto the left one, so the contour encloses no area at all.
    hair.points[2].x = hair.points[3].x = 10;
    const auto b = render(hair, RenderMode::Mono, {7, 0, 10});
    ASSERT_TRUE(b.has_value());
    // The hairline still gets a column of its own. Mono rows are padded to two bytes, hence a
    // pitch of 2 for a single pixel.
    EXPECT_EQ(std::make_tuple(b->left, b->width, b->rows, b->pitch, b->top), std::make_tuple(7, 1U, 10U, 2, 10));

    // A stem 0.25 px wide between two pixel centres: a drop-out. Simple mode sets the pixel
    // at FLOOR(x2); 0x08 ignores drop-outs.
    LoadedOutline stem;
    // The stem spans x = 40 to 56, while the pixel centres lie at 32 and 96, so no centre is
    // covered and the pixel is set only through drop-out control.
    stem.points = {{40, 0, 1}, {40, 256, 1}, {56, 256, 1}, {56, 0, 1}};
    stem.tags = {1, 1, 1, 1};
    stem.contours = {3};
    stem.n_contours = 1;
    stem.bounds = {0, 0, 1, 4};
    struct Case {
        std::uint32_t flags;
        std::uint8_t row;
    };
    for (const Case c : {Case{0x20, 0x80}, Case{0x28, 0x00}, Case{0x30, 0x80}, Case{0x120, 0x80}}) {
        LoadedOutline o = stem;
        o.flags = c.flags;
        const auto m = render(o, RenderMode::Mono);
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->width, 1U);
        // With a pitch of 2, byte 2 starts the second row, away from the stem's ends. The leftmost
        // pixel is the highest bit, 0x80.
        EXPECT_EQ(m->buffer[2], c.row) << c.flags;
    }
    // Flag 0x100 asks for 12 fractional bits, but it is honoured only for small glyphs: 129 in the
    // second argument alone is accepted, 129 in both falls back to 6. Without the flag the result
    // is 6 at any size tried here.
    EXPECT_EQ(render::mono_precision(0x100, 128, 129).bits, 12);
    EXPECT_EQ(render::mono_precision(0x100, 129, 129).bits, 6);
    EXPECT_EQ(render::mono_precision(0, 2, 2).bits, 6);
}

}  // namespace raster_test
}  // namespace glyphmill

namespace glyphmill {
namespace raster_test {

// A linear congruential generator, so the random cases are the same on every run.
struct Lcg {
    std::uint32_t seed;
    std::uint32_t operator()() {
        // Unsigned arithmetic wraps at 2^32, which serves as the generator's modulus.
        seed = seed * 1664525U + 1013904223U;
        // The low bits of such a generator repeat after short periods, so they are dropped. This
        // matters because the callers take small remainders.
        return seed >> 8;
    }
};

// An outline of every tag mix inside and around its box, which the outline's bounds give.
font::LoadedOutline random_outline(Lcg& next) {
    font::LoadedOutline o;
    const std::uint32_t n = 1 + next() % 12;
    // The box is 1 to 40 pixels wide, in 1/64 pixel units.
    const std::int32_t span = 64 * static_cast<std::int32_t>(1 + next() % 40);
    for (std::uint32_t i = 0; i < n; ++i) {
        // Coordinates run from half a box below zero to half a box past the far edge: for a span
        // of 64, from -32 to 95. Many segments therefore cross or miss the clip box.
        o.points.push_back({static_cast<std::int32_t>(next() % (2 * span)) - span / 2,
                            static_cast<std::int32_t>(next() % (2 * span)) - span / 2, static_cast<std::uint8_t>(next() & 1)});
        // The tag is drawn apart from the on-curve mark, so the two may disagree and the tag
        // sequence is often invalid.
        o.tags.push_back(static_cast<std::uint8_t>(next() % 4));
    }
    // One outline in four gets a tag list cut to between 0 and n entries, so a renderer that
    // indexes tags by point without checking would read past the end.
    if (next() % 4 == 0) o.tags.resize(next() % (n + 1));
    std::uint16_t end = 0;
    while (end < n) {
        // Each contour advances by 1 to 5 points, so the ends always rise and the loop stops.
        end = static_cast<std::uint16_t>(end + 1 + next() % 5);
        // The last end is cut to the final point or, half the time when it overshoots, to one past
        // it. With n = 3 and end = 5 the stored index is 2, which is valid, or 3, which is not.
        o.contours.push_back(static_cast<std::uint16_t>(std::min<std::uint32_t>(end, n + next() % 2) - 1));
    }
    o.n_contours = static_cast<std::uint32_t>(o.contours.size());
    // The mask lets through bits 0x02 to 0x40 and 0x100, which mixes fill rule, overlap, drop-out
    // and precision flags freely.
    o.flags = next() & 0x17E;
    o.bounds = {0, 0, span / 64, span / 64};
    // This list has 0 to 2 entries whatever the number of contours, so it may be shorter than the
    // contour list.
    o.contour_dropouts.assign(next() % 3, static_cast<std::uint8_t>(next() % 8));
    return o;
}

// Random outlines: every mode either renders a bitmap of the box's size or reports an
// outline error, and never reads outside.
TEST(Render, RandomOutlinesRenderOrFailCleanly) {
    Lcg next{12345};
    // The scratch is kept across failures, so an outline that breaks off half way must not disturb
    // the next render.
    grays::RasterScratch scratch;
    int rendered = 0;
    for (int round = 0; round < 3000; ++round) {
        const font::LoadedOutline o = random_outline(next);
        const std::int32_t side = o.bounds[2];
        for (const auto mode : {render::RenderMode::Gray, render::RenderMode::Mono, render::RenderMode::Lcd,
                                render::RenderMode::LcdV}) {
            const auto r = render::render_loaded_outline(o, {0, 0, side}, mode, std::nullopt, scratch);
            if (!r) {
                // An invalid outline is the only failure allowed. The boxes are at most 40 pixels
                // wide, so an overflow error would be wrong here.
                EXPECT_EQ(r.error().kind, FontErrorKind::InvalidOutline);
                continue;
            }
            // Readers walk the buffer by pitch and rows, so its size must be exactly their
            // product.
            EXPECT_EQ(r->buffer.size(), static_cast<std::size_t>(r->pitch) * r->rows);
            ++rendered;
        }
    }
    // Ensures that a fair share of the 12000 renders succeed; if nearly all outlines were refused,
    // the loop would check very little.
    EXPECT_GT(rendered, 1000);
}

// Small clip boxes keep their cells in a grid, others in row lists: random outlines give the
// same bitmaps (or the same error) both ways, with one grid scratch throughout, so a pass
// that failed before its sweep leaves the grid to the next.
TEST(Render, GridCellsEqualRowLists) {
    Lcg next{777};
    grays::RasterScratch grid;
    grays::RasterScratch lists;
    // Forces this scratch to use row lists even for the small boxes that would otherwise get a
    // grid, so the two scratches take different paths for the same outline.
    lists.lists_only = true;
    int compared = 0;
    for (int round = 0; round < 3000; ++round) {
        const font::LoadedOutline o = random_outline(next);
        const std::int32_t side = o.bounds[2];
        for (const auto mode : {render::RenderMode::Gray, render::RenderMode::Lcd, render::RenderMode::LcdV}) {
            const auto a = render::render_loaded_outline(o, {0, 0, side}, mode, std::nullopt, grid);
            const auto b = render::render_loaded_outline(o, {0, 0, side}, mode, std::nullopt, lists);
            // Success must agree before the bitmaps are read, since only one of the two might hold
            // a value.
            ASSERT_EQ(a.has_value(), b.has_value());
            if (!a) continue;
            EXPECT_EQ(a->buffer, b->buffer) << "round " << round;
            compared += 1;
        }
    }
    // Failed pairs are skipped above, so this makes sure that enough bitmaps were really compared.
    EXPECT_GT(compared, 600);
}

}  // namespace raster_test
}  // namespace glyphmill
