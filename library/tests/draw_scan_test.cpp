// The shared scan helpers (polygon runs, line walk, wide-line corners) and the
// draw object's inks, normalisers and queued records.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <tuple>

#include "draw/mod.hpp"
#include "image/image.hpp"

namespace draw_scan_test {

using namespace zarvel;
using draw::Point;
using pipeline::PipelineOp;
using Run = std::tuple<std::int32_t, std::int32_t, std::int32_t>;  // y, first x, last x
using Pts = std::vector<Point>;

// Collects runs in the order they are emitted, without sorting or removing duplicates, so a
// comparison also checks order and repeats. In the Triangle case row 0 appears twice: once for the
// horizontal edge and once for the scanned row.
std::vector<Run> runs(const Pts& pts, std::int32_t w, std::int32_t h) {
    std::vector<Run> out;
    auto take = [&](std::int32_t y, std::int32_t a, std::int32_t b) { out.emplace_back(y, a, b); };
    draw::for_each_polygon_fill_span(pts, w, h, take);
    return out;
}

struct FillCase {
    // Becomes part of the test's name, where googletest accepts only letters, digits and
    // underscores and needs each name to be unique.
    const char* name;
    Pts points;
    std::int32_t w, h;
    // Runs from horizontal edges come first, in edge order, followed by the scanned rows from top
    // to bottom.
    std::vector<Run> expected;
};

// TwoPoints is walked there and back, so both crossings on a row coincide and pair up into a
// one-pixel run. In AboveTheCanvas the edge on row -5 is dropped, while the one on row 1 is
// emitted before rows 0 and 1 are scanned.
const FillCase FILL_CASES[] = {
    {"Triangle", {{0, 0}, {4, 0}, {0, 4}}, 10, 10, {{0, 0, 4}, {0, 0, 4}, {1, 0, 3}, {2, 0, 2}, {3, 0, 1}, {4, 0, 0}}},
    {"TwoPoints", {{0, 0}, {4, 4}}, 10, 10, {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}}},
    {"Square",
     {{1, 1}, {8, 1}, {8, 8}, {1, 8}},
     10,
     10,
     {{1, 1, 8}, {8, 1, 8}, {1, 1, 8}, {2, 1, 8}, {3, 1, 8}, {4, 1, 8}, {5, 1, 8}, {6, 1, 8}, {7, 1, 8}, {8, 1, 8}}},
    // Consecutive horizontal edges in one direction merge: one run per direction.
    {"Flat", {{1, 3}, {3, 3}, {6, 3}, {2, 3}}, 10, 10, {{3, 1, 6}, {3, 2, 6}, {3, 1, 2}}},
    {"AboveTheCanvas", {{0, -5}, {4, -5}, {4, 1}, {0, 1}}, 10, 10, {{1, 0, 4}, {0, 0, 4}, {1, 0, 4}}},
    {"BelowTheCanvas", {{0, 8}, {3, 8}, {3, 20}}, 10, 10, {{8, 0, 3}, {8, 0, 3}, {9, 0, 3}}},
    // Crossings at x = 2.5 round away at the start and toward zero at the end.
    {"HalfCrossingStart", {{2, 0}, {3, 2}, {7, 2}, {7, 0}}, 10, 10, {{2, 3, 7}, {0, 2, 7}, {0, 2, 7}, {1, 3, 7}, {2, 3, 7}}},
    {"HalfCrossingEnd", {{0, 0}, {2, 0}, {3, 2}, {0, 2}}, 10, 10, {{0, 0, 2}, {2, 0, 3}, {0, 0, 2}, {1, 0, 2}, {2, 0, 3}}},
    {"OffToTheRight", {{20, 0}, {30, 0}, {30, 5}}, 10, 10, {}},
    {"OnePoint", {{3, 3}}, 10, 10, {}},
};

class PolygonFill : public ::testing::TestWithParam<FillCase> {};

TEST_P(PolygonFill, EmitsTheReferenceRuns) {
    const FillCase& c = GetParam();
    EXPECT_EQ(runs(c.points, c.w, c.h), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PolygonFill, ::testing::ValuesIn(FILL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The filler's rule as first written: every edge tested on every row, the vertex rule
// over all earlier edges. The filler walks only the active edges and must emit the same
// runs in the same order.
namespace reference {

// x0 and y0 keep the starting vertex because the slope is measured from it; the other four are the
// sorted bounds. A slope of 0 means either vertical or horizontal, so horizontal edges are
// recognised by ymin == ymax instead.
struct Edge {
    std::int32_t x0, y0, xmin, xmax, ymin, ymax;
    float slope;
};

Edge make_edge(Point a, Point b) {
    Edge e{a.x, a.y, std::min(a.x, b.x), std::max(a.x, b.x), std::min(a.y, b.y), std::max(a.y, b.y), 0.0f};
    if (a.y != b.y) {
        // Subtracts with 32-bit wraparound, since a signed difference such as INT32_MAX -
        // INT32_MIN would overflow; here it gives -1. The divisor cannot become 0, because two
        // different 32-bit values never wrap to the same one.
        const auto sub = [](std::int32_t u, std::int32_t v) {
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(u) - static_cast<std::uint32_t>(v));
        };
        e.slope = static_cast<float>(sub(b.x, a.x)) / static_cast<float>(sub(b.y, a.y));
    }
    return e;
}

// Both rows become float before the subtraction, which avoids integer overflow. The order of
// operations matters: a different rounding here can push a crossing over a half pixel and change
// the run.
float x_at(const Edge& e, std::int32_t y) {
    return e.slope * (static_cast<float>(y) - static_cast<float>(e.y0)) + static_cast<float>(e.x0);
}

// Converting a double outside the int64 range is undefined, so the ends are tested first. 2^63
// itself is already too large, hence >= at the top, while -2^63 still fits, hence < at the bottom.
std::int64_t clamp64(double v) {
    if (v >= 0x1p63) return INT64_MAX;
    if (v < -0x1p63) return INT64_MIN;
    return static_cast<std::int64_t>(v);
}

std::vector<Run> runs(const Pts& points, std::int32_t width, std::int32_t height) {
    std::vector<Run> out;
    const std::size_t n = points.size();
    // The first edge below reads points[1], so fewer than two points must leave here.
    if (n < 2 || width <= 0 || height <= 0) return out;
    // Clips a run to the canvas columns and drops it if nothing remains. With width 10, a run from
    // 20 to 30 becomes 20 to 9 and vanishes.
    const auto emit = [&](std::int32_t y, std::int64_t a, std::int64_t b) {
        a = std::max<std::int64_t>(a, 0);
        b = std::min<std::int64_t>(b, width - 1);
        if (a <= b) out.emplace_back(y, static_cast<std::int32_t>(a), static_cast<std::int32_t>(b));
    };
    std::vector<Edge> edges{make_edge(points[0], points[1])};
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const Point p = points[i - 1], q = points[i], r = points[i + 1];
        // edges.back() is the edge from p to q, so a further step in the same direction only
        // widens it. The comparisons are strict: a repeated point or a turn starts a new edge. For
        // x = 1, 3, 6, 2 the first edge grows to 1..6, then 6 to 2 becomes its own edge.
        if (p.y == q.y && q.y == r.y && p.x < q.x && q.x < r.x) {
            edges.back().xmax = r.x;
        } else if (p.y == q.y && q.y == r.y && p.x > q.x && q.x > r.x) {
            edges.back().xmin = r.x;
        } else {
            edges.push_back(make_edge(q, r));
        }
    }
    // The closing edge is added without merging, so it gives its own run even when it continues a
    // horizontal one. If the last point repeats the first, the outline is already closed.
    if (points[n - 1] != points[0]) edges.push_back(make_edge(points[n - 1], points[0]));
    std::int32_t ymin_all = INT32_MAX, ymax_all = INT32_MIN;
    // Holds pointers into edges, which must not grow from here on.
    std::vector<const Edge*> sloped;
    for (const Edge& e : edges) {
        ymin_all = std::min(ymin_all, e.ymin);
        ymax_all = std::max(ymax_all, e.ymax);
        // Horizontal edges are emitted at once and take no part in the crossings, but they have
        // already counted towards the overall row range.
        if (e.ymin != e.ymax) {
            sloped.push_back(&e);
        } else if (e.ymin >= 0 && e.ymin < height) {
            emit(e.ymin, e.xmin, e.xmax);
        }
    }
    // last may equal height, a row the loop doesn't visit. That is deliberate for the tests
    // against last below: when the polygon continues under the canvas, the bottom visible row is
    // still treated as an inner row.
    const std::int32_t first = std::max(ymin_all, 0), last = std::min(height, ymax_all);
    if (sloped.empty()) return out;
    for (std::int32_t y = first; y <= last && y < height; ++y) {
        std::vector<float> xs;
        for (std::size_t k = 0; k < sloped.size(); ++k) {
            const Edge& e = *sloped[k];
            if (y < e.ymin || y > e.ymax) continue;
            float x = x_at(e, y);
            xs.push_back(x);
            // An edge ending on an inner row counts twice, to keep the pairing even where another
            // edge takes over. With a vertex at x = 2 and the opposite side at x = 7, the row
            // holds 2, 2, 2, 7 and gives 2..2 and 2..7; counted once, the 7 would be left without
            // a partner. On the last row no edge continues downwards, so one crossing is enough.
            if (y == e.ymax && y != last) {
                xs.push_back(x);
                continue;
            }
            // Only a sloped edge with an end on this row can be adjusted, and only against earlier
            // edges, so the first one has nothing to compare with.
            if ((y != e.ymin && y != e.ymax) || e.slope == 0.0f || k == 0) continue;
            const float r = std::round(x);
            // The neighbouring row that this edge also covers: the one above if it ends here, the
            // one below if it starts here.
            const std::int32_t w = y == e.ymax ? y - 1 : y + 1;
            // Looks for the first earlier sloped edge that meets this one at the same rounded
            // pixel and also covers row w. The search stops at that edge even if no adjustment
            // follows.
            for (std::size_t j = 0; j < k; ++j) {
                const Edge& o = *sloped[j];
                if ((o.ymin != y && o.ymax != y) || o.slope == 0.0f) continue;
                if (std::round(x_at(o, y)) != r || w < o.ymin || w > o.ymax) continue;
                const float a = x_at(e, w), b = x_at(o, w);
                // Both edges lead away to the left by more than a pixel, so the vertex is a flat
                // tip pointing right. With x = 10, a = 2 and b = 6, this crossing moves to 7 while
                // the earlier edge keeps 10, and the row covers 7..10 rather than the tip alone.
                // The other branch mirrors this.
                if (x > a + 1.0f && x > b + 1.0f) {
                    x = std::round(std::max(a, b)) + 1.0f;
                } else if (x < a - 1.0f && x < b - 1.0f) {
                    x = std::round(std::min(a, b)) - 1.0f;
                }
                xs.back() = x;
                break;
            }
        }
        // The pairing below joins neighbours from left to right, so the crossings must be in
        // order. An odd one at the end is ignored.
        std::stable_sort(xs.begin(), xs.end());
        for (std::size_t i = 0; i + 1 < xs.size(); i += 2) {
            const double a = xs[i], b = xs[i + 1];
            // Starts round halves away from zero and ends round them towards zero: 2.5 gives 3 as
            // a start and 2 as an end, -2.5 gives -3 and -2. A pair that is 2.5 on both sides
            // therefore becomes 3..2, which emit drops. Working in double keeps the added half
            // from being rounded into the sum.
            const std::int64_t xa = clamp64(a >= 0 ? std::floor(a + 0.5) : -std::floor(0.5 - a));
            const std::int64_t xb = clamp64(b >= 0 ? std::ceil(b - 0.5) : -std::ceil(-0.5 - b));
            if (xa < width && xb >= 0) emit(y, xa, xb);
        }
    }
    return out;
}

}  // namespace reference

// Random polygons against the rule: shared rows and columns (horizontal edges, vertices
// on pixel centres, repeated points), self-crossings, shapes of a pixel or less, and
// coordinates up to the 32-bit range.
TEST(PolygonFill, ActiveEdgesGiveTheRuleRuns) {
    // The fixed seed makes a failing polygon come back on the next run with the same standard
    // library.
    std::mt19937 rng(91);
    const std::int32_t w = 23, h = 17;
    // Scale 0 stays close to the canvas, 1 has only four values so that coordinates often
    // coincide, 2 lies mostly outside, and the default mixes small values with extreme ones.
    const auto pick = [&](int scale) -> std::int32_t {
        switch (scale) {
            case 0: return std::uniform_int_distribution<std::int32_t>(-3, 26)(rng);
            case 1: return std::uniform_int_distribution<std::int32_t>(5, 8)(rng);
            case 2: return std::uniform_int_distribution<std::int32_t>(-400, 400)(rng);
            default: {
                const std::int32_t ends[] = {INT32_MIN, INT32_MIN + 1, -(1 << 30), -1, 0, 16, 1 << 24, INT32_MAX};
                return rng() % 3 == 0 ? std::uniform_int_distribution<std::int32_t>(-2, 20)(rng) : ends[rng() % 8];
            }
        }
    };
    for (int k = 0; k < 4000; ++k) {
        const int scale = k % 4;
        Pts pts(2 + rng() % 9);
        for (Point& p : pts) p = {pick(scale), pick(scale)};
        // Runs along a row: a point now and then takes the previous one's row or column.
        for (std::size_t i = 1; i < pts.size(); ++i) {
            // The previous point may itself have been changed already, so a row can carry over
            // several points and form the long horizontal runs that get merged. When both
            // coordinates are copied, the point is repeated.
            if (rng() % 3 == 0) pts[i].y = pts[i - 1].y;
            if (rng() % 5 == 0) pts[i].x = pts[i - 1].x;
        }
        // Spells out the polygon for the failure message, as the loop index alone would not show
        // it.
        std::string where;
        for (const Point& p : pts) where += "(" + std::to_string(p.x) + "," + std::to_string(p.y) + ")";
        ASSERT_EQ(runs(pts, w, h), reference::runs(pts, w, h)) << where;
    }
}

// The default limits lie beyond any 32-bit coordinate, so without them the complete line is
// expected.
std::vector<std::pair<std::int64_t, std::int64_t>> walk(std::int32_t x0, std::int32_t y0, std::int32_t x1,
                                                        std::int32_t y1, std::int64_t xl = INT64_MAX,
                                                        std::int64_t yl = INT64_MAX) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    draw::for_each_bresenham_point(x0, y0, x1, y1, [&](std::int64_t x, std::int64_t y) { out.emplace_back(x, y); },
                                   xl, yl);
    return out;
}

TEST(Bresenham, VisitsTheReferencePoints) {
    using P = std::vector<std::pair<std::int64_t, std::int64_t>>;
    // Here dx = 5 and dy = 2, so the error term starts at 2*2 - 5 = -1 and runs -1, 3, -3, 1, -5.
    // y advances after the steps with 3 and 1, which puts the changes at x = 2 and x = 4.
    EXPECT_EQ(walk(0, 0, 5, 2), (P{{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 2}}));
    EXPECT_EQ(walk(0, 0, 2, 5), (P{{0, 0}, {0, 1}, {1, 2}, {1, 3}, {2, 4}, {2, 5}}));
    EXPECT_EQ(walk(3, 3, 3, 3), (P{{3, 3}}));
    EXPECT_EQ(walk(2, 0, 0, 0), (P{{2, 0}, {1, 0}, {0, 0}}));
    EXPECT_EQ(walk(0, 2, 0, 0), (P{{0, 2}, {0, 1}, {0, 0}}));
    EXPECT_EQ(walk(0, 0, -2, 2), (P{{0, 0}, {-1, 1}, {-2, 2}}));
}

// The walk as the rule states it, step by step: the reference for the skipping walk.
std::vector<std::pair<std::int64_t, std::int64_t>> stepwise(std::int64_t x0, std::int64_t y0, std::int64_t x1,
                                                            std::int64_t y1) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    const std::int64_t dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
    const std::int64_t sx = x1 < x0 ? -1 : 1, sy = y1 < y0 ? -1 : 1;
    std::int64_t x = x0, y = y0;
    // A single point takes no steps; the final emplace_back adds it once. The loops likewise emit
    // only the points before the end.
    if (dx == 0 && dy == 0) {
    } else if (dx == 0) {
        for (std::int64_t i = 0; i < dy; ++i, y += sy) out.emplace_back(x, y);
    } else if (dy == 0) {
        for (std::int64_t i = 0; i < dx; ++i, x += sx) out.emplace_back(x, y);
    } else if (dy < dx) {
        // The sign of e decides whether the shorter axis moves too, and a tie at 0 moves it.
        // Everything is doubled to stay in integers.
        std::int64_t e = 2 * dy - dx;
        for (std::int64_t i = 0; i < dx; ++i) {
            out.emplace_back(x, y);
            x += sx;
            if (e >= 0) {
                y += sy;
                e += 2 * dy - 2 * dx;
            } else {
                e += 2 * dy;
            }
        }
    } else {
        // Exact diagonals come here as well: with dx = dy = 2, e starts at 2 and changes by 0, so
        // both axes move on each step.
        std::int64_t e = 2 * dx - dy;
        for (std::int64_t i = 0; i < dy; ++i) {
            out.emplace_back(x, y);
            y += sy;
            if (e >= 0) {
                x += sx;
                e += 2 * dx - 2 * dy;
            } else {
                e += 2 * dx;
            }
        }
    }
    out.emplace_back(x1, y1);
    return out;
}

TEST(Bresenham, SkippingOutsideTheCanvasKeepsThePointsInside) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<std::int32_t> coord(-60, 90);
    // Takes the points by value, so filtering leaves the reference list intact for the caller.
    const auto inside = [](auto pts, std::int64_t w, std::int64_t h) {
        std::erase_if(pts, [&](const auto& p) { return p.first < 0 || p.second < 0 || p.first >= w || p.second >= h; });
        return pts;
    };
    for (int k = 0; k < 3000; ++k) {
        const std::int32_t x0 = coord(rng), y0 = coord(rng), x1 = coord(rng), y1 = coord(rng);
        const auto ref = stepwise(x0, y0, x1, y1);
        ASSERT_EQ(walk(x0, y0, x1, y1), ref) << x0 << "," << y0 << " " << x1 << "," << y1;
        // With limits the walk may still visit points outside, so both lists are filtered before
        // comparing; those inside must match in number and order.
        ASSERT_EQ(inside(walk(x0, y0, x1, y1, 31, 17), 31, 17), inside(ref, 31, 17));
    }
    // A line across the whole coordinate range costs only the canvas.
    const auto far = walk(INT32_MIN, 5, INT32_MAX, 5, 8, 8);
    EXPECT_EQ(inside(far, 8, 8).size(), 8u);
    // One point more than the canvas is wide is tolerated. Without skipping, this line would have
    // 2^32 points.
    EXPECT_LE(far.size(), 9u);
}

TEST(WideLine, Corners) {
    using C = std::array<Point, 4>;
    // Width 5 reaches two rows to either side. Width 4 covers rows -1 to 2, so the extra row of an
    // even width falls on one side. The corners are listed around the outline.
    EXPECT_EQ(draw::wide_line_polygon_points(0, 0, 10, 0, 5), (C{{{0, 2}, {10, 2}, {10, -2}, {0, -2}}}));
    EXPECT_EQ(draw::wide_line_polygon_points(0, 0, 10, 0, 4), (C{{{0, 2}, {10, 2}, {10, -1}, {0, -1}}}));
    EXPECT_EQ(draw::wide_line_polygon_points(0, 0, 0, 10, 5), (C{{{-2, 0}, {-2, 10}, {2, 10}, {2, 0}}}));
    // A line without length has no direction to widen across, so there is no polygon.
    EXPECT_EQ(draw::wide_line_polygon_points(4, 4, 4, 4, 9), std::nullopt);
    // Width 0 is the largest half-width; every corner saturates instead of wrapping.
    const auto huge = draw::wide_line_polygon_points(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, 0);
    ASSERT_TRUE(huge);
    EXPECT_EQ((*huge)[0], (Point{INT32_MIN, -1}));
    EXPECT_EQ((*huge)[2], (Point{INT32_MAX, 0}));
}

// ---- the draw object ----

draw::Draw draw_on(std::string_view mode, std::optional<std::string> draw_mode = std::nullopt) {
    return *draw::Draw::new_(*image::Image::new_(4, 4, mode, 0), std::move(draw_mode));
}

// The first byte goes into the lowest bits: ink(0, 0, 255, 0x40) is 0x40FF0000. Arguments must not
// exceed 255, as nothing masks them.
constexpr draw::Ink ink(std::uint32_t b0, std::uint32_t b1, std::uint32_t b2, std::uint32_t b3) {
    return b0 | b1 << 8 | b2 << 16 | b3 << 24;
}

struct ColourCase {
    const char* mode;
    draw::DrawColorInput input;
    std::optional<draw::Ink> expected;  // none: the error below
    const char* error = "";
};

const ColourCase COLOUR_CASES[] = {
    {"L", std::int64_t{300}, ink(255, 255, 255, 255)},
    {"L", std::int64_t{-5}, ink(0, 0, 0, 255)},
    {"L", std::int64_t{1} << 40, std::nullopt, "color must be int, or tuple of one, three or four elements"},
    {"I;16", std::int64_t{1} << 40 | 0x1234, ink(0x34, 0x12, 0, 255)},
    {"LA", std::int64_t{128}, ink(128, 128, 128, 0)},
    {"LA", std::int64_t{-1}, ink(255, 255, 255, 255)},
    {"RGBA", std::int64_t{0x40FF0000}, ink(0, 0, 255, 0x40)},
    {"RGB", std::int64_t{0x40FF0000}, ink(0, 0, 255, 255)},
    {"I", std::int64_t{-2}, 0xFFFFFFFEu},
    {"F", 0.5, 0x3F000000u},
    {"F", std::int64_t{3}, 0x40400000u},
    {"L", 0.5, std::nullopt, "color must be int or single-element tuple"},
    {"RGB", 0.5, std::nullopt, "color must be int or tuple"},
    {"PA", std::vector<std::int64_t>{10}, ink(10, 10, 10, 0)},
    {"PA", std::vector<std::int64_t>{10, 300}, ink(10, 10, 10, 255)},
    {"LA", std::vector<std::int64_t>{10}, std::nullopt, "color must be int, or tuple of one or two elements"},
    {"RGB", std::vector<std::int64_t>{1, 2}, std::nullopt, "color must be int, or tuple of one, three or four elements"},
    {"RGB", std::vector<std::int64_t>{300, -4, 7}, ink(255, 0, 7, 255)},
    {"RGB", std::vector<std::int64_t>{}, std::nullopt, "color must be int, or tuple of one, three or four elements"},
    {"I", std::vector<std::int64_t>{5}, std::nullopt, "color must be int, or tuple of one, three or four elements"},
    {"L", std::vector<std::int64_t>{7}, ink(7, 7, 7, 255)},
    {"I;16B", std::vector<std::int64_t>{0x1234}, ink(0x34, 0x12, 0, 255)},
    {"I;16", std::vector<std::int64_t>{1, 2}, std::nullopt, "color must be int or single-element tuple"},
    {"L", std::string("red"), ink(255, 0, 0, 255)},
    {"RGB", std::monostate{}, ink(255, 255, 255, 255)},
    {"L", std::monostate{}, ink(0, 0, 0, 255)},
    {"RGB", draw::UnsupportedColor{}, std::nullopt, "color must be int, or tuple of one, three or four elements"},
};

class DrawColour : public ::testing::TestWithParam<ColourCase> {};

TEST_P(DrawColour, InkOrTypeError) {
    const ColourCase& c = GetParam();
    const auto r = draw_on(c.mode).color_with_input(c.input);
    if (c.expected) {
        // googletest evaluates the streamed message only on failure, so error() is not called on a
        // successful result.
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, *c.expected);
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), error::VekErrorKind::TypeError);
        EXPECT_EQ(r.error().message(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DrawColour, ::testing::ValuesIn(COLOUR_CASES));

TEST(DrawObject, ModesBlendAndDefaultInks) {
    // An RGB image drawn on in RGBA mode keeps the colour's own alpha, 0x40 below, where plain RGB
    // drawing would force 255.
    const draw::Draw blend = draw_on("RGB", "RGBA");
    EXPECT_TRUE(blend.alpha_blend_rgb());
    EXPECT_EQ(blend.effective_mode(), "RGBA");
    EXPECT_EQ(blend.default_shape_ink(), ink(255, 255, 255, 255));
    EXPECT_EQ(*blend.color_with_input(std::int64_t{0x40FF0000}), ink(0, 0, 255, 0x40));
    EXPECT_EQ(draw::Draw::new_(*image::Image::new_(2, 2, "L", 0), "RGB").error().message(), "mode mismatch");
    EXPECT_EQ(draw_on("L").default_shape_ink(), std::nullopt);
    EXPECT_EQ(draw_on("F").default_shape_ink(), 0x3F800000u);
    EXPECT_EQ(draw_on("I").default_shape_ink(), 1u);
    EXPECT_EQ(*draw_on("I;16").text_color_with_input(std::monostate{}), ink(0, 0, 0, 255));
    EXPECT_EQ(*draw_on("RGBa").text_color_with_input(std::monostate{}), ink(255, 255, 255, 255));
}

TEST(DrawObject, Normalisers) {
    using V = std::vector<std::int32_t>;
    using VV = std::vector<std::vector<std::int32_t>>;
    EXPECT_EQ(*draw::normalize_draw_box(V{1, 2, 3, 4}), (std::array<std::int32_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(*draw::normalize_draw_box(VV{{5, 6}, {7, 8}}), (std::array<std::int32_t, 4>{5, 6, 7, 8}));
    // Joins kind and message so one comparison checks both. The result passed in must hold an
    // error.
    const auto err = [](const auto& r) { return std::pair(r.error().kind(), r.error().message()); };
    using K = error::VekErrorKind;
    // Three values and five are both odd counts but fail differently: three are a ValueError,
    // while five are a TypeError for having too many coordinates.
    EXPECT_EQ(err(draw::normalize_draw_box(V{1, 2, 3})), std::pair(K::ValueError, std::string("wrong number of coordinates")));
    EXPECT_EQ(err(draw::normalize_draw_box(V{1, 2, 3, 4, 5})),
              std::pair(K::TypeError, std::string("coordinate list must contain exactly 2 coordinates")));
    EXPECT_EQ(err(draw::normalize_draw_box(VV{{1, 2}, {3}})), std::pair(K::ValueError, std::string("incorrect coordinate type")));
    EXPECT_EQ(err(draw::normalize_draw_box(VV{{1, 2}})),
              std::pair(K::TypeError, std::string("coordinate list must contain exactly 2 coordinates")));
    // With false a single point is an error; with true it yields an empty list. Malformed input is
    // still refused with true, as the short pair and the three values below show.
    EXPECT_EQ(err(draw::normalize_draw_points(V{1, 2}, false)),
              std::pair(K::TypeError, std::string("coordinate list must contain at least 2 coordinates")));
    EXPECT_TRUE(draw::normalize_draw_points(V{1, 2}, true)->empty());
    EXPECT_TRUE(draw::normalize_draw_points(VV{{1, 2}}, true)->empty());
    EXPECT_EQ(err(draw::normalize_draw_points(VV{{1}}, true)), std::pair(K::ValueError, std::string("incorrect coordinate type")));
    EXPECT_EQ(err(draw::normalize_draw_points(V{1, 2, 3}, true)), std::pair(K::ValueError, std::string("wrong number of coordinates")));
    EXPECT_EQ(*draw::normalize_draw_point_input(V{1, 2, 3, 4}), (Pts{{1, 2}, {3, 4}}));
    EXPECT_TRUE(draw::normalize_draw_point_input(V{})->empty());
    EXPECT_EQ(err(draw::normalize_draw_point_input(draw::OtherSequence{})),
              std::pair(K::ValueError, std::string("incorrect coordinate type")));
    EXPECT_EQ(err(draw::normalize_draw_point_input(draw::NotSequence{})),
              std::pair(K::TypeError, std::string("argument must be sequence")));
}

// An image without a pipeline counts as having nothing queued. The span owns nothing and reflects
// one moment, so take it again after queuing another shape.
std::span<const PipelineOp> pending(const draw::Draw& d) {
    const auto* p = d.image().pipeline();
    return p ? p->ops.as_slice() : std::span<const PipelineOp>{};
}

TEST(DrawObject, ShapesQueueRecords) {
    draw::Draw l = draw_on("L");
    // With neither fill nor outline the polygon is still queued, and both stay empty because L has
    // no default ink. The same call on RGB below gets a white outline.
    l.polygon(Pts{{0, 0}, {3, 0}, {0, 3}}, std::nullopt, std::nullopt, 1);
    ASSERT_EQ(pending(l).size(), 1u);
    const auto* poly = pending(l)[0].get_if<PipelineOp::DrawPolygon>();
    ASSERT_TRUE(poly);
    EXPECT_EQ(poly->fill, std::nullopt);
    EXPECT_EQ(poly->outline, std::nullopt);
    l.polygon(Pts{{1, 1}}, ink(1, 1, 1, 1), std::nullopt, 1);  // fewer than two points: nothing
    EXPECT_EQ(pending(l).size(), 1u);

    draw::Draw rgb = draw_on("RGB");
    rgb.polygon(Pts{{0, 0}, {3, 0}}, std::nullopt, std::nullopt, -1);
    const auto* p2 = pending(rgb)[0].get_if<PipelineOp::DrawPolygon>();
    EXPECT_EQ(p2->outline, ink(255, 255, 255, 255));
    EXPECT_EQ(p2->width, 0xFFFFFFFFu);  // a negative width travels as its bits
    EXPECT_FALSE(p2->blend);

    draw::Draw line = draw_on("RGB", "RGBA");
    // Four points give three separate line records, each sharing an end with the next; the last
    // runs from (2,0) to (3,3).
    line.polyline(Pts{{0, 0}, {1, 1}, {2, 0}, {3, 3}}, 7, 2);
    ASSERT_EQ(pending(line).size(), 3u);
    const auto* last = pending(line)[2].get_if<PipelineOp::DrawLine>();
    EXPECT_EQ((std::array{last->x0, last->y0, last->x1, last->y1}), (std::array{2, 0, 3, 3}));
    EXPECT_EQ(last->ink, 7u);
    EXPECT_EQ(last->width, 2u);
    EXPECT_TRUE(last->blend);

    draw::Draw e = draw_on("RGB");
    EXPECT_EQ(e.ellipse(5, 0, 4, 10, 1, std::nullopt, 1).error().message(), "x1 must be greater than or equal to x0");
    // Both axes are reversed here, and the x error is the one reported. None of the three refused
    // ellipses leaves a record.
    EXPECT_EQ(e.ellipse(5, 5, 4, 1, 1, std::nullopt, 1).error().message(), "x1 must be greater than or equal to x0");
    EXPECT_EQ(e.ellipse(0, 5, 4, 1, 1, std::nullopt, 1).error().message(), "y1 must be greater than or equal to y0");
    EXPECT_EQ(pending(e).size(), 0u);
    // Equal x coordinates are accepted, so a box one column wide is valid.
    ASSERT_TRUE(e.ellipse(2, 0, 2, 3, std::nullopt, 9, 3));
    // The reversed box is queued, and the start angle of -10 is stored unchanged. As a fill is
    // given, the missing outline is not replaced by a default.
    e.pieslice(9, 9, 0, 0, 1, std::nullopt, -10.0, 400.0, 2);  // no check
    ASSERT_EQ(pending(e).size(), 2u);
    const auto* pie = pending(e)[1].get_if<PipelineOp::DrawPieslice>();
    EXPECT_EQ(pie->fill, 1u);
    EXPECT_EQ(pie->outline, std::nullopt);
    EXPECT_EQ(pie->start, -10.0);
}

TEST(DrawObject, SetImageKeepsOnlyNumericAndCmykModes) {
    // The 4 by 4 image takes on the buffer's size of 2 by 3 in all three cases. Only L gives way
    // to the buffer's RGBA; CMYK and F keep their mode.
    for (const auto& [mode, expected] : {std::pair{"CMYK", "CMYK"}, {"F", "F"}, {"L", "RGBA"}}) {
        draw::Draw d = draw_on(mode);
        d.set_image(*raster::buffer::Rgba8Buffer::new_(2, 3));
        EXPECT_EQ(*d.image().mode(), expected);
        EXPECT_EQ(*d.image().size(), (std::pair<std::uint32_t, std::uint32_t>{2, 3}));
        EXPECT_EQ(d.image().state(), image::ImageState::Loaded);
    }
}

}  // namespace draw_scan_test
