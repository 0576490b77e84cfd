// Filling the work record: points and contours, orientation, in and out directions, the
// grouping of very short vectors and the weak points that interpolation moves later.

#include "loader.hpp"

#include <algorithm>
#include <cstdlib>

namespace glyphmill::autohint::loader {

using namespace types;

namespace {

// Values out of range saturate instead of wrapping, so 40000 becomes 32767 and a far-off point
// keeps its side of the outline.
std::int16_t clamp16(std::int64_t v) noexcept { return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767)); }

// The approximate length max + 3/8 min.
std::int64_t corner_length(std::int64_t dx, std::int64_t dy) noexcept {
    dx = std::llabs(dx);
    dy = std::llabs(dy);
    return dx > dy ? dx + ((3 * dy) >> 3) : dy + ((3 * dx) >> 3);
}

// Compares the path through the point with the direct chord and accepts a detour under a sixteenth
// of the chord. In (100,0) and out (100,10) give 100 + 103 - 203 = 0, below 12, so flat; in
// (100,0) and out (0,100) give 200 - 137 = 63, not below 8.
bool corner_is_flat(std::int64_t in_x, std::int64_t in_y, std::int64_t out_x, std::int64_t out_y) noexcept {
    const std::int64_t ax = in_x + out_x;
    const std::int64_t ay = in_y + out_y;
    const std::int64_t hypot = corner_length(ax, ay);
    return corner_length(in_x, in_y) + corner_length(out_x, out_y) - hypot < (hypot >> 4);
}

}  // namespace

// An axis wins only when it is more than 14 times the other: (100,7) is DIR_RIGHT since 98 < 100,
// while (100,8) gives 112 and DIR_NONE. A zero vector fails both strict tests and is DIR_NONE too.
std::int8_t direction_of(std::int64_t dx, std::int64_t dy) noexcept {
    const std::int64_t ax = std::llabs(dx);
    const std::int64_t ay = std::llabs(dy);
    if (14 * ax < ay) return dy > 0 ? DIR_UP : DIR_DOWN;
    if (14 * ay < ax) return dx > 0 ? DIR_RIGHT : DIR_LEFT;
    return DIR_NONE;
}

void reload(GlyphHints& hints, const tt::glyf::GlyphOutline& outline, std::span<const tt::glyf::GlyphPoint> points,
            std::int32_t size_basis, std::int32_t x_shift) {
    // Both lists are read with the same index, so the shorter one sets the count.
    const std::size_t n = std::min(points.size(), outline.points.size());
    hints.points.assign(n, HintPoint{});
    hints.contours.clear();
    hints.contour_y_min.clear();
    hints.contour_y_max.clear();
    for (std::size_t i = 0; i < n; ++i) {
        auto& p = hints.points[i];
        const auto& src = outline.points[i];
        p.x = p.ox = points[i].x;
        p.y = p.oy = points[i].y;
        // The shift applies to fx alone; x and ox keep the coordinate from points. All geometry
        // below works on fx and fy.
        p.fx = clamp16(std::int64_t{src.x} - x_shift);
        p.fy = clamp16(src.y);
        const bool on = points[i].on_curve != 0;
        if (!on) p.flags = (outline.is_cubic != 0 && (src.flag & 3) == 2) ? PT_CUBIC : PT_CONIC;
    }
    // Must come before the n - 1 expressions, which would wrap for an empty glyph.
    if (n == 0) return;

    // Contours; ends past the points are cut at the last point, empty ones dropped.
    std::uint32_t start = 0;
    for (const auto end_raw : outline.contour_ends) {
        const std::uint32_t end = std::min<std::uint32_t>(end_raw, static_cast<std::uint32_t>(n - 1));
        // With n = 10 and ends 3, 3, 20, the contours are 0..3 and 4..9: the repeated 3 lies
        // before start 4 and is skipped, and 20 is cut to 9.
        if (end < start) continue;
        hints.contours.push_back(start);
        for (std::uint32_t i = start; i <= end; ++i) {
            // Each contour becomes a closed ring; a single point links to itself.
            hints.points[i].next = i == end ? start : i + 1;
            hints.points[i].prev = i == start ? end : i - 1;
        }
        start = end + 1;
        if (start >= n) break;
    }
    // Points after the last contour end (a malformed outline) form their own contour.
    if (start < n) {
        hints.contours.push_back(start);
        const auto end = static_cast<std::uint32_t>(n - 1);
        for (std::uint32_t i = start; i <= end; ++i) {
            hints.points[i].next = i == end ? start : i + 1;
            hints.points[i].prev = i == start ? end : i - 1;
        }
    }

    auto& pts = hints.points;
    std::int64_t area = 0;
    for (const auto& p : pts) {
        const auto& q = pts[p.next];
        // Cross products along the rings sum to twice the signed area over all contours together.
        // The square (0,0), (10,0), (10,10), (0,10) gives 200, so reversed stays false.
        area += std::int64_t{p.fx} * q.fy - std::int64_t{p.fy} * q.fx;
    }
    hints.reversed = area < 0;

    for (std::size_t c = 0; c < hints.contours.size(); ++c) {
        std::int32_t lo = 0x7FFFFFFF;
        std::int32_t hi = -0x7FFFFFFF - 1;
        for (std::uint32_t i = hints.contours[c]; i < hints.contour_end(c); ++i) {
            lo = std::min<std::int32_t>(lo, pts[i].fy);
            hi = std::max<std::int32_t>(hi, pts[i].fy);
        }
        hints.contour_y_min.push_back(lo);
        hints.contour_y_max.push_back(hi);
    }

    for (auto& p : pts) {
        const auto& prev = pts[p.prev];
        const auto& next = pts[p.next];
        p.in_dir = direction_of(std::int64_t{p.fx} - prev.fx, std::int64_t{p.fy} - prev.fy);
        p.out_dir = direction_of(std::int64_t{next.fx} - p.fx, std::int64_t{next.fy} - p.fy);
    }

    // Group runs of very short vectors, so a direction is taken over a meaningful length.
    const std::int64_t near_limit = std::int64_t{size_basis} * 20 / 2048;
    const std::int64_t near_limit2 = 2 * near_limit - 1;
    for (std::size_t c = 0; c < hints.contours.size(); ++c) {
        const std::uint32_t contour_first = hints.contours[c];
        std::uint32_t next = contour_first;
        std::uint32_t prev = pts[contour_first].prev;
        // Steps back from the contour start while neighbours are close, so that a short run
        // crossing the start is not split. The walk ends after one turn at the latest.
        while (prev != contour_first) {
            const std::int64_t dx = std::int64_t{pts[next].fx} - pts[prev].fx;
            const std::int64_t dy = std::int64_t{pts[next].fy} - pts[prev].fy;
            if (std::llabs(dx) + std::llabs(dy) >= near_limit2) break;
            next = prev;
            prev = pts[prev].prev;
        }
        const std::uint32_t first = next;
        std::uint32_t curr = first;
        pts[curr].u = 0;
        pts[curr].v = 0;
        std::int64_t out_x = 0;
        std::int64_t out_y = 0;
        next = first;
        do {
            next = pts[next].next;
            out_x += std::int64_t{pts[next].fx} - pts[pts[next].prev].fx;
            out_y += std::int64_t{pts[next].fy} - pts[pts[next].prev].fy;
            // The sum runs from curr, not per vector. With a limit of 9, steps (4,0), (3,1), (5,0)
            // reach 4, 8 and 13, so the first two end points turn weak and the third closes the
            // span.
            if (std::llabs(out_x) + std::llabs(out_y) < near_limit) {
                pts[next].flags |= PT_WEAK;
                // In a do-while this jumps to the loop condition, so a short last vector still
                // ends the loop at first.
                continue;
            }
            // From here u and v hold absolute indices of the following and preceding span ends,
            // not neighbours in the ring.
            pts[curr].u = static_cast<std::int32_t>(next);
            pts[next].v = static_cast<std::int32_t>(curr);
            const std::int8_t dir = direction_of(out_x, out_y);
            pts[curr].out_dir = dir;
            // Points inside the span take its direction on both sides; the loop leaves curr at
            // next, where the next span begins.
            for (curr = pts[curr].next; curr != next; curr = pts[curr].next) {
                pts[curr].in_dir = dir;
                pts[curr].out_dir = dir;
            }
            pts[next].in_dir = dir;
            // A provisional link back to first, replaced if another span closes and kept if only
            // short vectors remain.
            pts[curr].u = static_cast<std::int32_t>(first);
            pts[first].v = static_cast<std::int32_t>(curr);
            out_x = 0;
            out_y = 0;
        } while (next != first);
    }

    const auto last_index = static_cast<std::int32_t>(pts.size() - 1);
    const auto at = [&](std::int32_t i) -> HintPoint& { return pts[static_cast<std::size_t>(std::clamp(i, 0, last_index))]; };
    const auto index_of = [&](std::int32_t i) { return std::clamp(i, 0, last_index); };

    for (auto& p : pts) {
        if ((p.flags & PT_WEAK) != 0 || p.in_dir != DIR_NONE || p.out_dir != DIR_NONE) continue;
        const auto& prev = at(p.v);
        const auto& next = at(p.u);
        const std::int64_t in_x = std::int64_t{p.fx} - prev.fx;
        const std::int64_t in_y = std::int64_t{p.fy} - prev.fy;
        const std::int64_t out_x = std::int64_t{next.fx} - p.fx;
        const std::int64_t out_y = std::int64_t{next.fy} - p.fy;
        // The XOR is negative exactly when the signs differ, with zero counted as positive. In
        // (30,20) and out (10,40) make the point weak; out (10,-40) does not.
        if ((in_x ^ out_x) >= 0 && (in_y ^ out_y) >= 0) {
            p.flags |= PT_WEAK;
            // Takes the weak point out of the u/v chain, so points visited later measure against
            // the neighbours that remain.
            at(p.v).u = index_of(p.u);
            at(p.u).v = index_of(p.v);
        }
    }

    for (auto& p : pts) {
        if ((p.flags & PT_WEAK) != 0) continue;
        if ((p.flags & PT_CONTROL) != 0) {
            p.flags |= PT_WEAK;
        } else if (p.out_dir == p.in_dir) {
            // Equal known directions mean the point lies within a straight stretch; when both are
            // DIR_NONE, the flatness test decides.
            if (p.out_dir != DIR_NONE) {
                p.flags |= PT_WEAK;
                continue;
            }
            const auto& prev = at(p.v);
            const auto& next = at(p.u);
            if (corner_is_flat(std::int64_t{p.fx} - prev.fx, std::int64_t{p.fy} - prev.fy,
                               std::int64_t{next.fx} - p.fx, std::int64_t{next.fy} - p.fy)) {
                at(p.v).u = index_of(p.u);
                at(p.u).v = index_of(p.v);
                p.flags |= PT_WEAK;
            }
        } else if (p.in_dir == -p.out_dir) {
            p.flags |= PT_WEAK;
        }
    }
}

}  // namespace glyphmill::autohint::loader
