// Scan conversion shared by the drawing back ends. The float types and the
// order of every operation decide which pixels are covered: keep them.

#include <algorithm>
#include <cmath>
#include <limits>

#include "draw/mod.hpp"
#include "raster/traits/primitive.hpp"

namespace zarvel::draw {

namespace {

using raster::traits::primitive::saturate_cast;

// Turns a closed polygon into horizontal pixel spans clipped to the canvas, and builds the corners
// of a thick line as such a polygon. Points become edges; horizontal ones are reported at once as
// spans, while the others are walked from top to bottom, and their crossings with a row are sorted
// and paired into spans. A consumer receives the spans with both ends included, so filling is just
// writing pixels. Spans may overlap, and the horizontal ones come before the scanned rows, so a
// consumer must not expect rows in order or pixels reported once.
struct Edge {
    std::int32_t x0, y0, xmin, xmax, ymin, ymax;
    // Change of x per row. It stays 0 for horizontal edges and is also 0 for vertical ones, so
    // ymin == ymax is the test for a horizontal edge.
    float slope;
};

std::int32_t wrapping_sub(std::int32_t a, std::int32_t b) noexcept {
    // Unsigned arithmetic wraps where signed overflow would be undefined: 2147483647 minus -1
    // gives -2147483648.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

Edge make_edge(Point a, Point b) noexcept {
    // x0 and y0 keep the first endpoint as drawn, not the upper one, because x_at measures from
    // that point.
    Edge e{a.x, a.y, std::min(a.x, b.x), std::max(a.x, b.x), std::min(a.y, b.y), std::max(a.y, b.y), 0.0f};
    if (a.y != b.y) {
        // From (2, 0) to (8, 4) this is 6 / 4 = 1.5; drawn the other way, both signs flip and the
        // slope is the same.
        e.slope = static_cast<float>(wrapping_sub(b.x, a.x)) / static_cast<float>(wrapping_sub(b.y, a.y));
    }
    return e;
}

float x_at(const Edge& e, std::int32_t y) noexcept {
    // Both values become float before the subtraction, so it cannot overflow as an integer. The
    // edge from (2, 0) with slope 1.5 gives 1.5 * 3 + 2 = 6.5 at row 3.
    const float dy = static_cast<float>(y) - static_cast<float>(e.y0);
    const float p = e.slope * dy;
    return p + static_cast<float>(e.x0);
}

// Nearest, halves away from zero.
float round_away(float v) noexcept { return std::round(v); }

double round_half_away(double x) noexcept { return x >= 0 ? std::floor(x + 0.5) : -std::floor(0.5 - x); }
// Used for right ends, with round_half_away for left ends: crossings at 2.5 and 5.5 cover pixels 3
// to 5.
double round_half_toward(double x) noexcept { return x >= 0 ? std::ceil(x - 0.5) : -std::ceil(-0.5 - x); }

void emit_clipped(SpanRef consumer, std::int32_t y, std::int64_t a, std::int64_t b, std::int32_t width) {
    a = std::max<std::int64_t>(a, 0);
    b = std::min<std::int64_t>(b, std::int64_t{width} - 1);
    // Rounding can leave the bounds crossed, and then nothing is reported: two crossings at 2.5
    // give 3 and 2.
    if (a <= b) consumer(y, static_cast<std::int32_t>(a), static_cast<std::int32_t>(b));
}

}  // namespace

void for_each_polygon_fill_span(std::span<const Point> points, std::int32_t width, std::int32_t height,
                                SpanRef consumer) {
    const std::size_t n = points.size();
    if (n < 2 || width <= 0 || height <= 0) return;
    std::vector<Edge> edges;
    edges.reserve(n);
    edges.push_back(make_edge(points[0], points[1]));
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const Point p = points[i - 1], q = points[i], r = points[i + 1];
        if (p.y == q.y && q.y == r.y) {
            if (p.x < q.x && q.x < r.x) {
                // back() is the edge that ends at q, so a run going on in the same direction just
                // grows it. (0, 5), (4, 5), (9, 5) becomes one span 0 to 9 instead of two that
                // both report pixel 4.
                edges.back().xmax = r.x;
                continue;
            }
            if (p.x > q.x && q.x > r.x) {
                edges.back().xmin = r.x;
                continue;
            }
        }
        edges.push_back(make_edge(q, r));
    }
    // Closes the outline unless the last point already repeats the first.
    if (points[n - 1] != points[0]) edges.push_back(make_edge(points[n - 1], points[0]));

    std::int32_t ymin_all = std::numeric_limits<std::int32_t>::max();
    std::int32_t ymax_all = std::numeric_limits<std::int32_t>::min();
    std::vector<const Edge*> sloped;
    sloped.reserve(edges.size());
    for (const Edge& e : edges) {
        ymin_all = std::min(ymin_all, e.ymin);
        ymax_all = std::max(ymax_all, e.ymax);
        if (e.ymin == e.ymax) {
            if (e.ymin >= 0 && e.ymin < height) emit_clipped(consumer, e.ymin, e.xmin, e.xmax, width);
        } else {
            // These pointers stay valid because edges does not grow after this, and their
            // positions record polygon order.
            sloped.push_back(&e);
        }
    }
    const std::int32_t first = std::max(ymin_all, 0);
    // last can equal height, a row the loop does not visit; the y != last test below then holds on
    // all visited rows.
    const std::int32_t last = std::min(height, ymax_all);
    if (sloped.empty() || first > last) return;

    // The edges walked row by row: they enter in the order of their first row and leave
    // after their last, and the active ones stay in polygon order, the order the vertex
    // rule below reads them in. A row where no active edge starts or ends takes one
    // crossing from each; only rows at vertices run the rule.
    std::vector<std::size_t> entering(sloped.size());
    for (std::size_t k = 0; k < entering.size(); ++k) entering[k] = k;
    std::stable_sort(entering.begin(), entering.end(),
                     [&](std::size_t a, std::size_t b) { return sloped[a]->ymin < sloped[b]->ymin; });
    std::size_t next = 0;
    std::vector<std::size_t> active;
    std::int32_t next_end = std::numeric_limits<std::int32_t>::max();  // the least last row of the active edges

    std::vector<float> xs;
    xs.reserve(sloped.size() * 2);
    for (std::int32_t y = first; y <= last && y < height; ++y) {
        if (y > next_end) {
            // Ended edges are removed just when the row has passed the least last row, which is
            // then recomputed from the edges that remain.
            std::erase_if(active, [&](std::size_t k) { return sloped[k]->ymax < y; });
            next_end = std::numeric_limits<std::int32_t>::max();
            for (const std::size_t k : active) next_end = std::min(next_end, sloped[k]->ymax);
        }
        bool vertex = y == next_end;
        const std::size_t staying = active.size();
        // On the first row this also takes in edges that began above the canvas.
        for (; next < entering.size() && sloped[entering[next]]->ymin <= y; ++next) {
            const std::size_t k = entering[next];
            const Edge& e = *sloped[k];
            if (e.ymax < y) continue;  // ended above the canvas
            active.push_back(k);
            next_end = std::min(next_end, e.ymax);
            vertex = vertex || e.ymin == y || e.ymax == y;
        }
        if (active.size() != staying) {
            // Merged in rather than inserted one by one, which on many edges moved the list once each.
            std::sort(active.begin() + static_cast<std::ptrdiff_t>(staying), active.end());
            std::inplace_merge(active.begin(), active.begin() + static_cast<std::ptrdiff_t>(staying), active.end());
        }
        xs.clear();
        if (!vertex) {
            for (const std::size_t k : active) xs.push_back(x_at(*sloped[k], y));
        } else {
            for (std::size_t i = 0; i < active.size(); ++i) {
                const std::size_t k = active[i];
                const Edge& e = *sloped[k];
                float x = x_at(e, y);
                xs.push_back(x);
                // An edge ending here counts twice, except on the last row. Where one edge ends
                // and the next continues downward, that makes three equal crossings, which with
                // one from the opposite side pair up evenly.
                if (y == e.ymax && y != last) {
                    xs.push_back(x);
                    continue;
                }
                if ((y != e.ymin && y != e.ymax) || e.slope == 0.0f || k == 0) continue;
                // A vertex shared with an earlier edge: keep the crossing inside the
                // pair of edges at the neighbouring row.
                const float r = round_away(x);
                // The neighbouring row is the one inside this edge: above it at its end, below it
                // at its start.
                const std::int32_t w = y == e.ymax ? y - 1 : y + 1;
                for (std::size_t j = 0; j < i; ++j) {
                    const Edge& o = *sloped[active[j]];
                    if ((o.ymin != y && o.ymax != y) || o.slope == 0.0f) continue;
                    if (round_away(x_at(o, y)) != r || w < o.ymin || w > o.ymax) continue;
                    const float a = x_at(e, w);
                    const float b = x_at(o, w);
                    if (x > a + 1.0f && x > b + 1.0f) {
                        // With x = 20, a = 10.2 and b = 14.6, x becomes 15 + 1 = 16. The partner's
                        // crossing stays at 20, so this row covers 16 to 20 and touches the
                        // neighbouring row's fill, which ends at 15.
                        x = round_away(std::max(a, b)) + 1.0f;
                    } else if (x < a - 1.0f && x < b - 1.0f) {
                        x = round_away(std::min(a, b)) - 1.0f;
                    }
                    xs.back() = x;
                    break;
                }
            }
        }
        if (xs.size() < 2) continue;
        // Both branches give the same ascending order; short lists are sorted in place by
        // insertion.
        if (xs.size() < 21) {
            for (std::size_t i = 1; i < xs.size(); ++i) {
                const float v = xs[i];
                std::size_t j = i;
                for (; j > 0 && xs[j - 1] > v; --j) xs[j] = xs[j - 1];
                xs[j] = v;
            }
        } else {
            std::stable_sort(xs.begin(), xs.end());
        }
        for (std::size_t i = 0; i + 1 < xs.size(); i += 2) {
            const auto xa = saturate_cast<std::int64_t>(round_half_away(static_cast<double>(xs[i])));
            const auto xb = saturate_cast<std::int64_t>(round_half_toward(static_cast<double>(xs[i + 1])));
            if (xa >= width || xb < 0) continue;
            emit_clipped(consumer, y, xa, xb, width);
        }
    }
}

void fill_polygon(std::span<const Point> points, std::int32_t width, std::int32_t height, DrawCanvas& canvas,
                  Ink ink) {
    auto put = [&](std::int32_t y, std::int32_t a, std::int32_t b) {
        for (std::int32_t x = a; x <= b; ++x) {
            // The spans are already clipped, so neither coordinate is negative when it becomes
            // unsigned.
            canvas.put_rgba(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), ink);
        }
    };
    for_each_polygon_fill_span(points, width, height, put);
}

std::optional<std::array<Point, 4>> wide_line_polygon_points(std::int32_t x0, std::int32_t y0, std::int32_t x1,
                                                            std::int32_t y1, std::uint32_t width) {
    // Equal endpoints give no direction, and the length divided by below would be 0.
    if (x0 == x1 && y0 == y1) return std::nullopt;
    const std::int64_t dx = std::int64_t{x1} - x0;
    const std::int64_t dy = std::int64_t{y1} - y0;
    // Each square is below 2^64; their sum saturates.
    const auto sq = [](std::int64_t v) {
        const unsigned __int128 s = static_cast<unsigned __int128>(static_cast<__int128>(v) * v);
        return s;
    };
    const unsigned __int128 sum = sq(dx) + sq(dy);
    const auto max64 = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
    const double len = std::sqrt(static_cast<double>(static_cast<std::int64_t>(sum > max64 ? max64 : sum)));
    const double half = static_cast<double>(width - 1u) / 2.0;
    // An even width cannot be split evenly about the line: width 4 gives half = 1.5 and offsets 1
    // and 2, while width 5 gives 2 and 2.
    const double ratio_min = static_cast<double>(saturate_cast<std::int32_t>(std::ceil(half - 0.5))) / len;
    const double ratio_max = static_cast<double>(saturate_cast<std::int32_t>(std::floor(half + 0.5))) / len;
    const auto rnd = [](double v) { return saturate_cast<std::int32_t>(round_half_toward(v)); };
    const std::int64_t a_min = rnd(ratio_min * static_cast<double>(dy));
    const std::int64_t a_max = rnd(ratio_max * static_cast<double>(dy));
    const std::int64_t b_min = rnd(ratio_min * static_cast<double>(dx));
    const std::int64_t b_max = rnd(ratio_max * static_cast<double>(dx));
    const auto s = [](std::int64_t v) { return saturate_cast<std::int32_t>(v); };
    // The offsets follow the perpendicular (-dy, dx), and the corners go round the outline. From
    // (0, 0) to (10, 0) with width 4 they are (0, 2), (10, 2), (10, -1), (0, -1), which is four
    // rows.
    return std::array<Point, 4>{Point{s(x0 - a_min), s(y0 + b_max)}, Point{s(x1 - a_min), s(y1 + b_max)},
                                Point{s(x1 + a_max), s(y1 - b_min)}, Point{s(x0 + a_max), s(y0 - b_min)}};
}

}  // namespace zarvel::draw
