// The glyph hinting run: analysis in both dimensions, the per-character tilde and accent
// adjustments, edge placement (latin here, CJK in cjk.cpp), moving the points with their
// edges or by interpolation, and the hinted advance.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

#include "../fixed.hpp"
#include "../glyphmill_log.hpp"
#include "../glyphmill_per_thread.hpp"
#include "../tables.hpp"
#include "charmap.hpp"
#include "cjk.hpp"
#include "latin.hpp"
#include "loader.hpp"

namespace glyphmill::autohint::latin {

using namespace types;
using fixed::div_fix;
using fixed::mul_fix;
using fixed::pix_round;

namespace {

// One row gives the adjustment bits of the glyph that a code point maps to. Row order matters:
// when several code points lead to the same glyph, the first row decides.
struct Adjustment {
    std::uint32_t code;
    std::uint32_t flags;
};
#include "adjustments.inc"

// The tilde bits steer tilde_adjustments and also count in accent_separation, which reads the up,
// down and second bits too. The four NO_BLUE bits together form the mask 0xF00 that
// apply_blue_limits tests, so a new bit must stay out of that range.
constexpr std::uint32_t ADJ_UP = 0x1;
constexpr std::uint32_t ADJ_DOWN = 0x2;
constexpr std::uint32_t ADJ_SECOND = 0x4;
constexpr std::uint32_t ADJ_TILDE_TOP = 0x10;
constexpr std::uint32_t ADJ_TILDE_BOTTOM = 0x20;
constexpr std::uint32_t ADJ_TILDE_SECOND = 0x40;
constexpr std::uint32_t ADJ_NO_BLUE_CAP_TOP = 0x100;
constexpr std::uint32_t ADJ_NO_BLUE_CAP_BOTTOM = 0x200;
constexpr std::uint32_t ADJ_NO_BLUE_X_TOP = 0x400;
constexpr std::uint32_t ADJ_NO_BLUE_SMALL_BOTTOM = 0x800;
constexpr std::uint32_t ADJ_PUNCTUATION = 0x1000;

// Start values for a running minimum and maximum. A range that saw no point keeps lo > hi, and
// that is how later code recognises an empty contour. The subtraction form yields the smallest
// 32-bit value without an out-of-range literal.
constexpr std::int32_t EMPTY_MIN = 0x7FFFFFFF;
constexpr std::int32_t EMPTY_MAX = -0x7FFFFFFF - 1;

// contour_end is one past the contour's last point, so the difference is the point count.
std::uint32_t contour_size(const GlyphHints& h, std::size_t c) { return h.contour_end(c) - h.contours[c]; }

template <typename F>
void for_contour_points(GlyphHints& h, std::size_t c, F&& f) {
    for (std::uint32_t i = h.contours[c]; i < h.contour_end(c); ++i) f(h.points[i]);
}

// Changes the current y alone. The cached contour_y_min and contour_y_max stay as they were until
// recompute_vertical_extrema runs.
void shift_contour(GlyphHints& h, std::size_t c, std::int32_t amount) {
    for_contour_points(h, c, [&](HintPoint& p) { p.y += amount; });
}

// Half the rounding error of a short contour's height, keeping its middle in place.
std::int32_t height_rounding_term(std::int32_t h) { return h < 192 ? (pix_round(h) - h) / 2 : 0; }

// The touch flag makes align_strong_points pass over the on-curve points in the vertical run and
// lets align_weak_points use them as references. Control points get just PT_FIXED, so they can
// still be interpolated between those references.
void mark_fixed(GlyphHints& h, std::size_t c) {
    for_contour_points(h, c, [](HintPoint& p) {
        p.flags |= PT_FIXED;
        if ((p.flags & PT_CONTROL) == 0) p.flags |= PT_TOUCH_Y;
    });
}

// The depth of a tilde's wave: the smallest depth of at least 1/8 of its height at an
// on-curve extremum between two control points.
std::int32_t wave_depth(const GlyphHints& h, std::size_t c, std::int32_t lo, std::int32_t hi) {
    const std::int32_t height = hi - lo;
    std::int32_t best = 0;
    for (std::uint32_t i = h.contours[c]; i < h.contour_end(c); ++i) {
        const HintPoint& p = h.points[i];
        if ((p.flags & PT_CONTROL) != 0) continue;
        const HintPoint& prev = h.points[p.prev];
        const HintPoint& next = h.points[p.next];
        // A flat extremum has both neighbours at its own height. Points on the contour's very top
        // or bottom are left out, so a depth found below is greater than 0 and 0 can stand for
        // "none found".
        if (prev.y != p.y || next.y != p.y || p.y == lo || p.y == hi) continue;
        if ((prev.flags & PT_CONTROL) == 0 || (next.flags & PT_CONTROL) == 0) continue;
        // Walk out on each side to the nearest on-curve point. The test against i ends the walk on
        // a contour where no other on-curve point exists.
        std::uint32_t a = p.prev;
        while (a != i && (h.points[a].flags & PT_CONTROL) != 0) a = h.points[a].prev;
        std::uint32_t b = p.next;
        while (b != i && (h.points[b].flags & PT_CONTROL) != 0) b = h.points[b].next;
        const std::int32_t ya = h.points[a].y;
        const std::int32_t yb = h.points[b].y;
        // Stays -1 when the point is neither a valley nor a crest between its on-curve neighbours.
        std::int32_t depth = -1;
        if (p.y < ya && p.y < yb)
            depth = p.y - lo;
        else if (p.y > ya && p.y > yb)
            depth = hi - p.y;
        // With lo = 0 and hi = 100, a valley at y = 30 has depth 30, which passes the floor of 100
        // / 8 = 12. A crest at y = 60 has depth 40 and loses to it, because the smaller depth is
        // kept.
        if (depth >= 0 && depth >= height / 8 && (best == 0 || depth < best)) best = depth;
    }
    return best;
}

// ----- point steps shared by both hinters -------------------------------------------------

void align_strong_points(GlyphHints& h, Dimension dim) {
    // Places the points that belong to no edge but are not weak either, by their font-unit
    // coordinate relative to the edges. It has to follow align_edge_points, whose touch flags
    // exclude the points already on an edge.
    const auto& edges = h.axis[dim_index(dim)].edges;
    if (edges.empty()) return;
    const bool horizontal = dim == Dimension::Horizontal;
    const std::uint16_t touch = horizontal ? PT_TOUCH_X : PT_TOUCH_Y;
    for (auto& p : h.points) {
        if ((p.flags & (touch | PT_WEAK)) != 0) continue;
        const std::int32_t u = horizontal ? p.fx : p.fy;
        const std::int32_t o = horizontal ? p.ox : p.oy;
        // Finds the first edge at or beyond the point. The scan relies on the edges being in
        // ascending fpos order.
        std::size_t k = 0;
        while (k < edges.size() && edges[k].fpos < u) ++k;
        std::int32_t value;
        if (k == edges.size()) {
            // Outside the outermost edges there is nothing to interpolate with, so the point takes
            // over the shift of the nearest edge and keeps its scaled distance to it.
            value = o + edges.back().pos - edges.back().opos;
        } else if (k == 0) {
            value = o + edges[0].pos - edges[0].opos;
        } else if (edges[k].fpos == u) {
            value = edges[k].pos;
        } else {
            const Edge& b = edges[k - 1];
            const Edge& a = edges[k];
            // Linear interpolation between the two surrounding edges. With b at fpos 100 and pos
            // 64, a at fpos 300 and pos 192, a point at 150 lands at 64 + 50 * 128 / 200 = 96.
            const std::int32_t scale =
                a.fpos == b.fpos ? 0x7FFFFFFF : div_fix(std::int64_t{a.pos} - b.pos, std::int64_t{a.fpos} - b.fpos);
            value = b.pos + mul_fix(scale, std::int64_t{u} - b.fpos);
        }
        (horizontal ? p.x : p.y) = value;
        // From now on the point is a reference for align_weak_points.
        p.flags |= touch;
    }
}

// With a single reference there is no scale to derive, so the other points of the range move by
// the same distance as the reference. A zero delta changes nothing.
void iup_shift(std::span<HintPoint> pts, std::size_t first, std::size_t last, std::size_t ref) {
    const std::int32_t delta = pts[ref].u - pts[ref].v;
    if (delta == 0) return;
    for (std::size_t p = first; p <= last; ++p)
        if (p != ref) pts[p].u = pts[p].v + delta;
}

void align_weak_points(GlyphHints& h, Dimension dim) {
    const bool horizontal = dim == Dimension::Horizontal;
    auto& pts = h.points;
    // For this step u is the current coordinate and v the scaled one before hinting. iup_shift and
    // iup_interp work on this pair alone, which lets them serve both dimensions.
    for (auto& p : pts) {
        p.u = horizontal ? p.x : p.y;
        p.v = horizontal ? p.ox : p.oy;
    }
    // In the vertical run an on-curve point marked fixed by the tilde adjustments counts as a
    // reference even without the touch flag.
    const auto touched = [&](std::size_t i) {
        const auto f = pts[i].flags;
        if (horizontal) return (f & PT_TOUCH_X) != 0;
        return (f & PT_TOUCH_Y) != 0 || ((f & PT_FIXED) != 0 && (f & PT_CONTROL) == 0);
    };
    for (std::size_t c = 0; c < h.contours.size(); ++c) {
        const std::size_t first = h.contours[c];
        const std::size_t end = h.contour_end(c) - 1;
        std::size_t p = first;
        while (p <= end && !touched(p)) ++p;
        // A contour without a reference keeps its current coordinates.
        if (p > end) continue;
        const std::size_t first_touched = p;
        std::size_t last_touched = p;
        // Each round skips a run of touched points, remembers its last one, finds the next touched
        // point and interpolates the gap between the two. It ends when no touched point follows.
        for (;;) {
            while (p < end && touched(p + 1)) ++p;
            last_touched = p;
            ++p;
            while (p <= end && !touched(p)) ++p;
            if (p > end) break;
            iup_interp(pts, last_touched + 1, p - 1, last_touched, p);
        }
        // The two indices are equal just when the contour has one touched point.
        if (last_touched == first_touched) {
            iup_shift(pts, first, end, first_touched);
        } else {
            // The gap that runs over the contour's end back to its start has the last and the
            // first touched points as references. In the array it is two pieces, hence two calls
            // with the same pair.
            if (last_touched < end) iup_interp(pts, last_touched + 1, end, last_touched, first_touched);
            if (first_touched > first) iup_interp(pts, first, first_touched - 1, last_touched, first_touched);
        }
    }
    for (auto& pt : pts) (horizontal ? pt.x : pt.y) = pt.u;
}

// ----- latin edge hinting ------------------------------------------------------------------

struct LatinPass {
    GlyphHints& h;
    Dimension dim;
    std::int32_t ppem;
    // Views an array that apply_hints_with_advance holds on its stack, so a pass must not outlive
    // that call.
    std::span<const std::int32_t> widths;
    bool extra_light;

    std::int32_t stem_width(std::int32_t width, std::int32_t base_delta, std::uint8_t base_flags,
                            std::uint8_t stem_flags) const {
        return compute_stem_width(h.options, ppem, dim == Dimension::Vertical, width, base_delta, base_flags, stem_flags,
                                  widths, extra_light);
    }
    // The base must have its final position first. The distance handed on is signed: a stem edge
    // lying before its base gives a negative width.
    void align_linked(Edge& base, Edge& stem) const {
        stem.pos = base.pos + stem_width(stem.opos - base.opos, base.pos - base.opos, base.flags, stem.flags);
    }
};

// The extent along the other axis of an edge's outer segments, from their points' v values.
std::pair<std::int32_t, std::int32_t> edge_extent(const GlyphHints& h, const AxisHints& axis, const Edge& e) {
    std::int32_t lo = EMPTY_MIN;
    std::int32_t hi = EMPTY_MAX;
    for (const std::uint32_t s : {e.first, e.last}) {
        for (const std::uint32_t p : {axis.segments[s].first, axis.segments[s].last}) {
            // v is shared working space that align_weak_points overwrites. When the horizontal run
            // has taken place, the vertical run therefore finds the scaled x here, which is the
            // other axis it needs.
            lo = std::min(lo, h.points[p].v);
            hi = std::max(hi, h.points[p].v);
        }
    }
    return {lo, hi};
}

// Tells whether an edge lying between edge e and its serif base s overlaps the extent of the two
// taken together. The caller then does not tie e to that base.
bool serif_crosses(const GlyphHints& h, const AxisHints& axis, std::size_t e, std::size_t s) {
    const auto [a_lo, a_hi] = edge_extent(h, axis, axis.edges[e]);
    const auto [b_lo, b_hi] = edge_extent(h, axis, axis.edges[s]);
    const std::int32_t lo = std::min(a_lo, b_lo);
    const std::int32_t hi = std::max(a_hi, b_hi);
    // Using the smaller and larger index makes this work whether the base comes before or after
    // the edge; both ends are excluded.
    for (std::size_t k = std::min(e, s) + 1; k < std::max(e, s); ++k) {
        const Edge& mid = axis.edges[k];
        if (mid.first == NONE || mid.last == NONE) continue;
        const auto [m_lo, m_hi] = edge_extent(h, axis, mid);
        // Closed intervals, so touching counts as overlap: [0, 50] and [50, 80] cross.
        if (m_lo <= hi && lo <= m_hi) return true;
    }
    return false;
}

// Places edges in order of trust: blue zones first (vertical only), then stems, then a correction
// for three evenly spaced stems, and last the edges without a partner. EDGE_DONE carries the
// progress, so each stage leaves alone what an earlier one placed. Edges must be sorted, since
// neighbours by index are taken as neighbours in position.
void hint_edges_latin(const LatinPass& pass) {
    GlyphHints& h = pass.h;
    auto& axis = h.axis[dim_index(pass.dim)];
    auto& edges = axis.edges;
    const bool vertical = pass.dim == Dimension::Vertical;
    const bool ttb = vertical && h.metrics->top_to_bottom;
    // Index of the first placed edge. Later stems and lone edges take their shift from it.
    std::uint32_t anchor = NONE;
    bool has_serifs = false;

    if (vertical) {
        for (std::uint32_t i = 0; i < edges.size(); ++i) {
            Edge& edge = edges[i];
            if ((edge.flags & EDGE_DONE) != 0) continue;
            std::uint32_t i2 = edge.link;
            // When both sides of a stem claim a zone and one claim is neutral, that one is dropped
            // and its edge follows the stem width instead. If both are neutral, the partner gives
            // way. If neither is, both stay and each snaps to its own zone.
            if (edge.blue_edge && i2 != NONE && edges[i2].blue_edge) {
                if ((edges[i2].flags & EDGE_NEUTRAL) != 0) {
                    edges[i2].blue_edge.reset();
                    edges[i2].flags &= ~EDGE_NEUTRAL;
                } else if ((edge.flags & EDGE_NEUTRAL) != 0) {
                    edge.blue_edge.reset();
                    edge.flags &= ~EDGE_NEUTRAL;
                }
            }
            // i1 becomes the edge with the zone and i2 its partner. The roles swap when just the
            // partner has a zone.
            std::uint32_t i1 = NONE;
            if (edge.blue_edge) {
                i1 = i;
            } else if (i2 != NONE && edges[i2].blue_edge) {
                i1 = i2;
                i2 = i;
            }
            if (i1 == NONE) continue;
            Edge& e1 = edges[i1];
            e1.pos = e1.blue_edge->fitted;
            e1.flags |= EDGE_DONE;
            GM_LOG(log::Level::Trace, LOG_TARGET,
                   "[P1] E" + std::to_string(i1) + ": snap to blue.fit=" + std::to_string(e1.pos));
            // The partner is placed at once from the snapped edge, so the stem gets its hinted
            // width. A partner with a zone of its own is left for its own turn.
            if (i2 != NONE && !edges[i2].blue_edge) {
                pass.align_linked(e1, edges[i2]);
                edges[i2].flags |= EDGE_DONE;
            }
            // Edge i is placed in both cases: either it is the snapped edge or it is the partner
            // just aligned.
            if (anchor == NONE) anchor = i;
        }
    }

    for (std::uint32_t i = 0; i < edges.size(); ++i) {
        Edge& edge = edges[i];
        if ((edge.flags & EDGE_DONE) != 0) {
            if (vertical)
                GM_LOG(log::Level::Trace, LOG_TARGET, "[P2] E" + std::to_string(i) + " dim=Vert: DONE \xE2\x86\x92 skip");
            continue;
        }
        // An edge without a partner waits for the last loop, after the stems it may be placed
        // against.
        if (edge.link == NONE) {
            has_serifs = true;
            continue;
        }
        Edge& edge2 = edges[edge.link];
        if (anchor == NONE) {
            const std::int32_t org_len = edge2.opos - edge.opos;
            const std::int32_t len = pass.stem_width(org_len, 0, edge.flags, edge2.flags);
            // 96 is one and a half pixels. Stems below that are centred as a whole, because
            // rounding one side would shift their middle too visibly.
            if (len < 96) {
                const std::int32_t center = edge.opos + (org_len >> 1);
                const std::int32_t c = pix_round(center);
                // Two candidate centres lie around the rounded one, and the nearer wins. With len
                // = 64 and center = 100, c is 128 and the candidates are 96 and 160; 96 wins, so
                // the stem runs from 64 to 128 and fills one pixel exactly. Widths from 65 to 95
                // use unequal offsets, 38 and 26, that are still 64 apart.
                const std::int32_t up = len <= 64 ? 32 : 38;
                const std::int32_t down = len <= 64 ? 32 : 26;
                const std::int32_t cc = std::abs(center - (c - up)) < std::abs(center - (c + down)) ? c - up : c + down;
                edge.pos = cc - len / 2;
                edge2.pos = edge.pos + len;
            } else {
                // A wide stem starts on a pixel boundary, and align_linked below gives the other
                // side.
                edge.pos = pix_round(edge.opos);
            }
            // The partner receives its position but no done flag, so the loop does not skip it
            // when its own turn comes. By then this edge is flagged done and can serve as its
            // fixed side.
            anchor = i;
            edge.flags |= EDGE_DONE;
            pass.align_linked(edge, edge2);
        } else {
            const Edge& a = edges[anchor];
            // The edge's scaled position carried along by the anchor's shift. With the anchor
            // moved from 50 to 64, an edge at 200 starts from 214.
            const std::int32_t org_pos = edge.opos + a.pos - a.opos;
            const std::int32_t org_len = edge2.opos - edge.opos;
            const std::int32_t center = org_pos + (org_len >> 1);
            const std::int32_t len = pass.stem_width(org_len, 0, edge.flags, edge2.flags);
            GM_LOG(log::Level::Trace, LOG_TARGET,
                   "[P2_REL] E" + std::to_string(i) + "\xE2\x86\x94" + "E" + std::to_string(edge.link) +
                       " dim=" + (vertical ? "Vert" : "Horz") + ": anchor=" + std::to_string(anchor) +
                       " org_pos=" + std::to_string(org_pos) + " org_len=" + std::to_string(org_len) +
                       " el=" + (pass.extra_light ? "true" : "false"));
            // The other side is already fixed, so this side is set from it by the hinted width
            // instead of being fitted to the grid.
            if ((edge2.flags & EDGE_DONE) != 0) {
                edge.pos = edge2.pos - len;
            } else if (len < 96) {
                const std::int32_t c = pix_round(center);
                const std::int32_t up = len <= 64 ? 32 : 38;
                const std::int32_t down = len <= 64 ? 32 : 26;
                const std::int32_t cc = std::abs(center - (c - up)) < std::abs(center - (c + down)) ? c - up : c + down;
                edge.pos = cc - len / 2;
                edge2.pos = cc + len / 2;
            } else {
                // Either the first side or the far side goes on the grid, whichever keeps the
                // middle closer to its place. With org_pos = 90, org_len = 110 and len = 100 the
                // middle is 145; p1 = 64 puts it at 114 and p2 = 192 - 100 = 92 at 142, so p2
                // wins. A tie also goes to p2.
                const std::int32_t p1 = pix_round(org_pos);
                const std::int32_t p2 = pix_round(org_pos + org_len) - len;
                const std::int32_t d1 = std::abs(p1 + (len >> 1) - center);
                const std::int32_t d2 = std::abs(p2 + (len >> 1) - center);
                edge.pos = d1 < d2 ? p1 : p2;
                edge2.pos = edge.pos + len;
            }
            edge.flags |= EDGE_DONE;
            edge2.flags |= EDGE_DONE;
            // Keeps the edges in order: one that slipped past its predecessor is pulled back onto
            // it, unless the stem would then be a quarter pixel thick or less. The comparison is
            // reversed for a top-to-bottom script's vertical run.
            if (i > 0 && (ttb ? edge.pos > edges[i - 1].pos : edge.pos < edges[i - 1].pos) &&
                std::abs(edge2.pos - edges[i - 1].pos) > 16)
                edge.pos = edges[i - 1].pos;
        }
    }

    // Six edges are taken as three plain stems and twelve as three stems with serifs, as in a
    // lower-case m. The indices pick the corresponding edge of each stem.
    if (!vertical && (edges.size() == 6 || edges.size() == 12)) {
        const bool six = edges.size() == 6;
        Edge& e1 = edges[six ? 0 : 1];
        Edge& e2 = edges[six ? 2 : 5];
        Edge& e3 = edges[six ? 4 : 9];
        // Before hinting, the two distances between the stems must agree to less than 8/64 pixel.
        if (std::abs(2 * e2.opos - e1.opos - e3.opos) < 8) {
            // Moves the third stem until both distances match. With e1, e2 and e3 at 0, 192 and
            // 448, delta is 384 - 0 - 448 = -64 and e3 goes to 384.
            const std::int32_t delta = (2 * e2.pos - e1.pos) - e3.pos;
            e3.pos += delta;
            e3.flags |= EDGE_DONE;
            if (e3.link != NONE) {
                edges[e3.link].pos += delta;
                edges[e3.link].flags |= EDGE_DONE;
            }
            // Edges 8 and 11 belong to the third group as well and must follow, or its serifs
            // would stay behind.
            if (!six) {
                edges[8].pos += delta;
                edges[11].pos += delta;
            }
        }
    }

    // Without unpaired edges the stem loop has placed everything.
    if (!has_serifs && anchor != NONE) return;
    for (std::uint32_t i = 0; i < edges.size(); ++i) {
        Edge& edge = edges[i];
        if ((edge.flags & EDGE_DONE) != 0) continue;
        std::int32_t d = 1000;
        if (edge.serif != NONE) d = std::abs(edges[edge.serif].opos - edge.opos);
        bool placed = false;
        if (edge.serif != NONE && d <= 95) {
            // Another edge lies in between, so the link to the base does not hold. The edge is
            // left without the done flag and done_neighbours will pass over it.
            if (serif_crosses(h, axis, i, edge.serif)) continue;
            // Within one and a quarter pixels the serif keeps its exact scaled distance to its
            // base. From 80 up it is placed by its neighbours like an edge without a base.
            if (d < 80) {
                const Edge& s = edges[edge.serif];
                edge.pos = s.pos + (edge.opos - s.opos);
                placed = true;
            }
        }
        if (!placed) {
            // No stem and no zone gave a reference, so the first edge to get here is rounded to
            // the grid and becomes it.
            if (anchor == NONE) {
                edge.pos = pix_round(edge.opos);
                anchor = i;
            } else {
                const auto [before, after] = done_neighbours(edges, i);
                if (before && after) {
                    // Interpolates between the nearest placed edges by scaled position. If those
                    // two share one position the quotient would be undefined, so the edge just
                    // takes the first one's place.
                    edge.pos = before->pos;
                    if (before->opos != after->opos)
                        edge.pos += static_cast<std::int32_t>(
                            fixed::ft_mul_div_long(std::int64_t{edge.opos} - before->opos,
                                                   std::int64_t{after->pos} - before->pos,
                                                   std::int64_t{after->opos} - before->opos));
                } else {
                    const Edge& a = edges[anchor];
                    // With a placed edge on one side at most, the distance to the anchor is
                    // rounded to half pixels: 50 becomes (50 + 16) & ~31 = 64.
                    edge.pos = a.pos + ((edge.opos - a.opos + 16) & ~31);
                }
            }
        }
        // From here on the edge counts as a placed neighbour for those after it.
        edge.flags |= EDGE_DONE;
        if (i > 0 && (ttb ? edge.pos > edges[i - 1].pos : edge.pos < edges[i - 1].pos) && edge.link != NONE &&
            std::abs(edges[edge.link].pos - edges[i - 1].pos) > 16)
            edge.pos = edges[i - 1].pos;
        if (i + 1 < edges.size() && (edges[i + 1].flags & EDGE_DONE) != 0 &&
            (ttb ? edge.pos < edges[i + 1].pos : edge.pos > edges[i + 1].pos) && edge.link != NONE &&
            std::abs(edges[edge.link].pos - edges[i + 1].pos) > 16)
            edge.pos = edges[i + 1].pos;
    }
}

// ----- analysis helpers ---------------------------------------------------------------------

void latin_blue_edges(GlyphHints& h) {
    // Gives each edge the nearest blue position within reach. It must follow apply_blue_limits,
    // whose EDGE_NO_BLUE flags it obeys, and precede hint_edges_latin, which snaps to the result.
    const AfLatinMetrics& m = *h.metrics;
    auto& axis = h.axis[1];
    const auto& zones = m.axis[1].zones;
    const std::int32_t scale = m.axis[1].scale;
    for (std::size_t ei = 0; ei < axis.edges.size(); ++ei) {
        Edge& edge = axis.edges[ei];
        const bool traced = ei < 4;
        if (traced)
            GM_LOG(log::Level::Trace, LOG_TARGET,
                   [&] {
                       char buf[64];
                       std::snprintf(buf, sizeof buf, "[BLU_FLAGS] E%zu: flags=0x%02x round=%s", ei, edge.flags,
                                     (edge.flags & EDGE_ROUND) != 0 ? "true" : "false");
                       return std::string(buf);
                   }());
        if ((edge.flags & EDGE_NO_BLUE) != 0) continue;
        // The reach is 1/40 em but at most half a pixel. For 1000 units per em at 16 pixels, 25
        // units scale to about 26, so an edge has to be nearer than 26/64 pixel. Larger sizes stop
        // at 32.
        std::int32_t best = std::min(mul_fix(m.units_per_em / 40, scale), 32);
        std::optional<Width> found;
        bool found_neutral = false;
        const bool major = edge.dir == axis.major_dir;
        for (std::size_t zi = 0; zi < zones.size(); ++zi) {
            const BlueZone& zone = zones[zi];
            if ((zone.flags & ZONE_ACTIVE) == 0) continue;
            const bool top = (zone.flags & (ZONE_TOP | ZONE_SUB_TOP)) != 0;
            const bool neutral = (zone.flags & ZONE_NEUTRAL) != 0;
            // A top zone takes edges that run against the major direction and a bottom zone those
            // that run along it, so the inner side of a stem does not snap to the zone. Neutral
            // zones take both.
            const bool enter = (top != major) || neutral;
            if (ei == 2)
                GM_LOG(log::Level::Trace, LOG_TARGET,
                       [&] {
                           char buf[96];
                           std::snprintf(buf, sizeof buf, "[BLU2] E2 b%zu: flags=0x%x top=%s neut=%s major=%s enter=%s",
                                         zi, zone.flags, top ? "true" : "false", neutral ? "true" : "false",
                                         major ? "true" : "false", enter ? "true" : "false");
                           return std::string(buf);
                       }());
            if (!enter) continue;
            // The distance is measured in font units and then scaled, so hinted positions do not
            // influence it. On a tie the earlier zone is kept, since the comparison is strict.
            std::int32_t d = mul_fix(std::abs(std::int32_t{edge.fpos} - zone.ref.org), scale);
            if (traced)
                GM_LOG(log::Level::Trace, LOG_TARGET,
                       "[BLU] E" + std::to_string(ei) + " b" + std::to_string(zi) + ": f=" + std::to_string(edge.fpos) +
                           " ref=" + std::to_string(zone.ref.org) + " dist=" + std::to_string(d) +
                           " best=" + std::to_string(best));
            if (d < best) {
                best = d;
                found = zone.ref;
                found_neutral = neutral;
            }
            // A round edge beyond the reference, above it for a top zone and below it for a bottom
            // one, may match the overshoot instead. With a reference of 700 and an overshoot of
            // 710, an edge at 708 is 8 away from the first and 2 from the second, so the overshoot
            // is chosen.
            if ((edge.flags & EDGE_ROUND) != 0 && d != 0 && !neutral &&
                (top != (std::int32_t{edge.fpos} < zone.ref.org))) {
                d = mul_fix(std::abs(std::int32_t{edge.fpos} - zone.shoot.org), scale);
                if (d < best) {
                    best = d;
                    found = zone.shoot;
                    found_neutral = false;
                }
            }
        }
        if (found) {
            edge.blue_edge = found;
            // hint_edges_latin reads this flag to decide which side gives way when both sides of a
            // stem have a zone.
            if (found_neutral) edge.flags |= EDGE_NEUTRAL;
        }
        GM_LOG(log::Level::Trace, LOG_TARGET,
               "[BLU] E" + std::to_string(ei) + ": assigned=" + (found ? "true" : "false") +
                   " org=" + std::to_string(found ? found->org : 0));
    }
}

// Flags edges that lie too far outside the letter's height range, such as those of accents, so
// that latin_blue_edges does not pull them onto a letter zone.
void apply_blue_limits(GlyphHints& h, std::uint32_t f) {
    if ((f & 0xF00) == 0) return;
    const auto& zones = h.metrics->axis[1].zones;
    // Scaled overshoot of the first active zone of a kind. If there is none, the tests that depend
    // on the pair are left out.
    const auto shoot_of = [&](std::uint32_t flag) -> std::optional<std::int32_t> {
        for (const auto& z : zones)
            if ((z.flags & ZONE_ACTIVE) != 0 && (z.flags & flag) != 0) return z.shoot.scaled;
        return std::nullopt;
    };
    const auto T = shoot_of(ZONE_TOP);
    const auto B = shoot_of(ZONE_CAPITAL_BOTTOM);
    const auto X = shoot_of(ZONE_X_HEIGHT);
    const auto S = shoot_of(ZONE_SMALL_BOTTOM);
    for (auto& e : h.axis[1].edges) {
        bool no_blue = false;
        if (T && B) {
            // The margin is a seventh of the height plus a quarter pixel. With the top at 448 and
            // the bottom at 0 it is 64 + 16 = 80, so edges above 528 lose their zone.
            const std::int32_t margin = (*T - *B) / 7 + 16;
            if ((f & ADJ_NO_BLUE_CAP_TOP) != 0 && e.pos > *T + margin) no_blue = true;
            if ((f & ADJ_NO_BLUE_CAP_BOTTOM) != 0 && e.pos < *B - margin) no_blue = true;
        }
        if (X && S) {
            const std::int32_t margin = (*X - *S) / 7 + 16;
            if ((f & ADJ_NO_BLUE_X_TOP) != 0 && e.pos > *X + margin) no_blue = true;
            if ((f & ADJ_NO_BLUE_SMALL_BOTTOM) != 0 && e.pos < *S - margin) no_blue = true;
        }
        if (no_blue) e.flags |= EDGE_NO_BLUE;
    }
}

// Reads the cached extents, so recompute_vertical_extrema must have run. Equal bottoms are decided
// by the lower top. Empty contours hold the largest possible minimum and lose to real ones.
std::size_t find_lowest_contour(const GlyphHints& h) {
    std::size_t best = 0;
    for (std::size_t c = 1; c < h.contours.size(); ++c) {
        if (h.contour_y_min[c] < h.contour_y_min[best] ||
            (h.contour_y_min[c] == h.contour_y_min[best] && h.contour_y_max[c] < h.contour_y_max[best]))
            best = c;
    }
    return best;
}

// Moves contour c so its bottom lands on the grid (keeping a short one's middle).
std::int32_t snap_tilde_bottom(GlyphHints& h, std::size_t c) {
    const auto [lo, hi] = contour_y_bounds(h, c);
    if (lo > hi) return 0;
    // For lo = 70 and hi = 170 the height of 100 rounds to 128, which gives a term of 14. The
    // bottom goes to 64 + 14 = 78 and the top to 178, centred in the two pixels from 64 to 192.
    const std::int32_t shift = pix_round(lo) + height_rounding_term(hi - lo) - lo;
    shift_contour(h, c, shift);
    return shift;
}

// Makes flat tildes tall enough to show their wave and fits them to the grid. The contour finders
// read cached extents, so the extents are recomputed after each change before the next lookup.
void tilde_adjustments(GlyphHints& h, std::uint32_t f) {
    bool fresh = false;
    if ((f & (ADJ_TILDE_TOP | ADJ_TILDE_BOTTOM)) != 0) {
        recompute_vertical_extrema(h);
        fresh = true;
    }
    if ((f & ADJ_TILDE_SECOND) != 0) {
        if (!fresh) recompute_vertical_extrema(h);
        const std::size_t c = find_second_highest_contour(h);
        const std::int32_t s = stretch_top_tilde(h, c);
        const std::int32_t shift = snap_tilde_bottom(h, c);
        recompute_vertical_extrema(h);
        // The tilde's top rose by its stretch s plus its shift, so contours that start above its
        // new bottom move by the same sum and keep their distance. The second comparison leaves
        // out empty contours.
        const std::int32_t c_min = h.contour_y_min[c];
        for (std::size_t k = 0; k < h.contours.size(); ++k)
            if (h.contour_y_min[k] > c_min && h.contour_y_min[k] < h.contour_y_max[k]) shift_contour(h, k, shift + s);
        recompute_vertical_extrema(h);
    }
    if ((f & ADJ_TILDE_TOP) != 0 && !h.contours.empty()) {
        const std::size_t c = find_highest_contour(h);
        // Stretching comes first because the snap derives its centring from the final height.
        stretch_top_tilde(h, c);
        snap_tilde_bottom(h, c);
        recompute_vertical_extrema(h);
    }
    if ((f & ADJ_TILDE_BOTTOM) != 0 && !h.contours.empty()) {
        const std::size_t c = find_lowest_contour(h);
        auto [lo, hi] = contour_y_bounds(h, c);
        const std::int32_t height = lo <= hi ? hi - lo : 0;
        // Excludes empty and flat contours, for which the scaling below would divide by zero.
        if (height != 0) {
            const std::int32_t d = wave_depth(h, c, lo, hi);
            for (std::size_t k = 0; k < h.contours.size(); ++k) {
                if (k == c) continue;
                const auto [klo, khi] = contour_y_bounds(h, k);
                // Contours entirely at or below the tilde's bottom are marked as fixed for the
                // later point steps.
                if (klo != EMPTY_MIN && khi <= lo) mark_fixed(h, k);
            }
            // The mirror of stretch_top_tilde: here the top stays and the contour grows downwards.
            // With hi = 0, lo = -50 and d = 14 the target is 78, and the bottom point moves to
            // -78.
            const std::int32_t target = d + 64;
            if (height < target) {
                for_contour_points(h, c, [&](HintPoint& p) {
                    p.y = hi + static_cast<std::int32_t>(std::int64_t{target} * (std::int64_t{p.y} - hi) / height);
                });
            }
            std::tie(lo, hi) = contour_y_bounds(h, c);
            // The top goes to the grid here, so the centring term is subtracted instead of added.
            const std::int32_t shift = pix_round(hi) - height_rounding_term(hi - lo) - hi;
            shift_contour(h, c, shift);
            recompute_vertical_extrema(h);
        }
    }
}

// Zero for a contour of two points or fewer (empty extents).
std::int32_t contour_height(const GlyphHints& h, std::size_t c) {
    return h.contour_y_min[c] <= h.contour_y_max[c] ? h.contour_y_max[c] - h.contour_y_min[c] : 0;
}

// The clearance (below 64 only) between contour c and the non-empty contours below it (above:
// c is an accent on top) or above it (a mark underneath).
std::int32_t gap_to_others(const GlyphHints& h, std::size_t c, bool above) {
    // 64 means a full pixel or more of clearance, or no neighbour on that side. Overlapping
    // contours give a negative gap: an accent starting at 300 over a base ending at 310 yields
    // -10.
    std::int32_t gap = 64;
    for (std::size_t k = 0; k < h.contours.size(); ++k) {
        if (k == c || h.contour_y_min[k] > h.contour_y_max[k] || contour_size(h, k) <= 2)
            continue;
        const std::int32_t g = above ? (h.contour_y_min[k] < h.contour_y_min[c] ? h.contour_y_min[c] - h.contour_y_max[k] : 64)
                                     : (h.contour_y_max[k] > h.contour_y_max[c] ? h.contour_y_min[k] - h.contour_y_max[c] : 64);
        if (g < 64) gap = std::min(gap, g);
    }
    return gap;
}

// move is 64 minus a gap of at most 64, hence 0 or more. A sum of zero needs no work, and a move
// of 67 or more is accepted just when t brings the sum down to 66 or less. So 44 with t = 0
// passes, 74 with t = 0 does not, and 70 with t = -10 does.
bool move_allowed(std::int32_t move, std::int32_t t) { return move + t != 0 && move + t >= -2 && (move < 67 || move + t <= 66); }

// Opens a gap of about one pixel between a mark and its base after hinting. It works on whole
// contours with their final positions, so it must come after the point steps of both dimensions.
void accent_separation(GlyphHints& h, std::uint32_t f) {
    const std::size_t n = h.contours.size();
    if (n < 2) return;
    std::optional<std::size_t> accent;
    std::int32_t limit = 0;
    bool down_only = false;
    if ((f & (ADJ_UP | ADJ_DOWN)) != 0) {
        recompute_vertical_extrema(h);
        limit = vertical_separation_accent_height_limit(*h.metrics, f);
        if ((f & ADJ_UP) != 0)
            accent = (f & ADJ_SECOND) != 0 ? find_second_highest_contour(h) : find_highest_contour(h);
        else if ((f & ADJ_SECOND) != 0 && n >= 3)
            accent = find_second_highest_contour(h);
        else
            down_only = true;
    } else {
        // Without an up or down bit there is work just for a middle contour, which takes three
        // contours and the second bit.
        if (n == 2 || (f & ADJ_SECOND) == 0) return;
        recompute_vertical_extrema(h);
        limit = vertical_separation_accent_height_limit(*h.metrics, f);
        accent = find_second_highest_contour(h);
    }

    if (accent && !down_only) {
        const std::size_t a = *accent;
        // A contour beside the others or taller than the limit is not treated as an accent.
        // Leaving here skips the downward part too.
        if (!contour_horizontal_overlap(h, a) || contour_height(h, a) > limit) return;
        const std::int32_t a_min = h.contour_y_min[a];
        const std::int32_t a_height = contour_height(h, a);
        const std::int32_t gap = gap_to_others(h, a, true);
        const std::int32_t move = 64 - gap;
        std::int32_t t = 0;
        const std::int32_t top = h.contour_y_max[a];
        // t is the centring offset that the tilde snap gave a low tilde, half its height's
        // rounding error: a height of 100 gives (128 - 100) / 2 = 14. Taken into account, it keeps
        // a deliberately off-grid tilde from being judged as misplaced.
        if ((f & (ADJ_TILDE_TOP | ADJ_TILDE_SECOND)) != 0) {
            const std::int32_t hgt =
                (f & (ADJ_UP | ADJ_TILDE_SECOND)) != 0 ? a_height : contour_height(h, find_highest_contour(h));
            const std::int32_t ref = (f & ADJ_SECOND) != 0 && (f & ADJ_TILDE_TOP) != 0 ? top : a_min;
            // With a_min as reference and a gap below 64, the difference is the top of the nearest
            // contour underneath. The offset applies when that lies on a pixel boundary.
            if (((ref - gap) & 63) == 0 && hgt < 192) t = (pix_round(hgt) - hgt) / 2;
        }
        // For other flag combinations the offset is dropped before the move is judged.
        const bool t_counts = ((f & ADJ_SECOND) != 0 && (f & ADJ_TILDE_SECOND) != 0) ||
                              ((f & ADJ_UP) != 0 && (f & ADJ_TILDE_TOP) != 0);
        if (!t_counts) t = 0;
        if (move_allowed(move, t)) {
            // The limit lies an eighth of the accent's height below its bottom, so parts of a
            // split accent that start slightly lower move along, as does whatever sits above it.
            move_contours_up(h, a_min - a_height / 8, move);
            // The extents are still those from before the first move, so top remains a valid
            // limit. This second step reaches the contours above the accent.
            if ((f & ADJ_SECOND) != 0 && (f & ADJ_TILDE_TOP) != 0 && t != 0) move_contours_up(h, top - a_height / 8, t);
            recompute_vertical_extrema(h);
        }
    }

    if ((f & ADJ_DOWN) == 0 || n < 2) return;
    const std::size_t low = find_lowest_contour(h);
    if (!contour_horizontal_overlap(h, low) || contour_height(h, low) > limit) return;
    const std::int32_t low_max = h.contour_y_max[low];
    const std::int32_t low_height = contour_height(h, low);
    const std::int32_t gap = gap_to_others(h, low, false);
    const std::int32_t move = 64 - gap;
    std::int32_t t = 0;
    // The same offset for a tilde underneath: low_max plus the gap is the bottom of the nearest
    // contour above it.
    if ((f & ADJ_TILDE_BOTTOM) != 0 && ((low_max + gap) & 63) == 0 && low_height < 192)
        t = (pix_round(low_height) - low_height) / 2;
    if (move_allowed(move, t)) {
        // Mirrors the upward case: contours that end below an eighth of the height above the
        // mark's top move down.
        move_contours_down(h, low_max + low_height / 8, move);
        recompute_vertical_extrema(h);
    }
}

// Prefers the list held by the metrics and otherwise scans the whole table for this one glyph.
// Both ways give 0 for a glyph without an entry.
std::uint32_t glyph_adjustments(const tables::FontData* face, const AfLatinMetrics& m, std::uint32_t glyph) {
    if (!face) return 0;
    if (m.adjustments) {
        const auto& list = *m.adjustments;
        // The binary search needs the list sorted by glyph, which is how glyph_adjustment_table
        // builds it.
        const auto it = std::lower_bound(list.begin(), list.end(), glyph,
                                         [](const auto& e, std::uint32_t g) { return e.first < g; });
        return it != list.end() && it->first == glyph ? it->second : 0;
    }
    return adjustment_flags(face, glyph);
}

}  // namespace

// ----- public helpers ---------------------------------------------------------------------------

void align_edge_points(GlyphHints& h, Dimension dim, bool to_position) {
    auto& axis = h.axis[dim_index(dim)];
    const bool horizontal = dim == Dimension::Horizontal;
    for (const auto& edge : axis.edges) {
        std::uint32_t s = edge.first;
        // The segments of an edge form a ring through edge_next, so the walk ends when it is back
        // at the first one.
        do {
            const Segment& seg = axis.segments[s];
            // The end test comes after the move, so a segment of a single point is handled, and so
            // is one that runs over the contour's start.
            for (std::uint32_t p = seg.first;; p = h.points[p].next) {
                HintPoint& pt = h.points[p];
                std::int32_t& c = horizontal ? pt.x : pt.y;
                // Without to_position the points keep their distances to the edge and take over
                // its shift.
                c = to_position ? edge.pos : c + (edge.pos - edge.opos);
                pt.flags |= horizontal ? PT_TOUCH_X : PT_TOUCH_Y;
                if (p == seg.last) break;
            }
            s = seg.edge_next;
        } while (s != edge.first);
    }
}

std::uint32_t adjustment_flags(const tables::FontData* face, std::uint32_t glyph) {
    // Glyph 0 stands for missing characters, so a match with it would say nothing about a code
    // point.
    if (!face || glyph == 0) return 0;
    for (const auto& a : ADJUSTMENTS) {
        // One character map lookup per table row. For many glyphs of a face the list from
        // glyph_adjustment_table is cheaper.
        const auto g = face->cmap.glyph_id(a.code);
        if (g && *g == glyph) return a.flags;
    }
    return 0;
}

// Turns the code-point table into a list keyed by glyph. The stable sort keeps table order among
// equal glyphs and unique keeps the first of them, so the result agrees with adjustment_flags.
GlyphAdjustments glyph_adjustment_table(const tables::FontData& face) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> list;
    const charmap::CharMap map(face.cmap);
    for (const auto& a : ADJUSTMENTS) {
        const auto g = map.glyph_id(a.code);
        if (g && *g != 0) list.emplace_back(*g, a.flags);
    }
    // The first entry in code-point order wins for a glyph reached twice.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    list.erase(std::unique(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
               list.end());
    return std::make_shared<const std::vector<std::pair<std::uint32_t, std::uint32_t>>>(std::move(list));
}

std::pair<std::int32_t, std::int32_t> contour_y_bounds(const GlyphHints& h, std::size_t c) {
    // One or two points enclose no area and would distort the extents, so such a contour reports
    // an empty range, as does an index past the end.
    if (c >= h.contours.size() || contour_size(h, c) <= 2) return {EMPTY_MIN, EMPTY_MAX};
    std::int32_t lo = EMPTY_MIN;
    std::int32_t hi = EMPTY_MAX;
    for (std::uint32_t i = h.contours[c]; i < h.contour_end(c); ++i) {
        lo = std::min(lo, h.points[i].y);
        hi = std::max(hi, h.points[i].y);
    }
    return {lo, hi};
}

// Refreshes the extents that the contour finders and movers read. Any code that changes y must
// call it before using them again.
void recompute_vertical_extrema(GlyphHints& h) {
    h.contour_y_min.resize(h.contours.size());
    h.contour_y_max.resize(h.contours.size());
    for (std::size_t c = 0; c < h.contours.size(); ++c)
        std::tie(h.contour_y_min[c], h.contour_y_max[c]) = contour_y_bounds(h, c);
}

// Equal tops are decided by the higher bottom. Empty contours hold the smallest possible maximum
// and lose to real ones.
std::size_t find_highest_contour(const GlyphHints& h) {
    std::size_t best = 0;
    for (std::size_t c = 1; c < h.contours.size(); ++c) {
        if (h.contour_y_max[c] > h.contour_y_max[best] ||
            (h.contour_y_max[c] == h.contour_y_max[best] && h.contour_y_min[c] > h.contour_y_min[best]))
            best = c;
    }
    return best;
}

// Returns 0 with fewer than three contours and also when nothing qualifies. Since 0 is a valid
// index too, the caller cannot tell these cases from a real find.
std::size_t find_second_highest_contour(const GlyphHints& h) {
    if (h.contours.size() < 3) return 0;
    const std::size_t top = find_highest_contour(h);
    std::optional<std::size_t> best;
    for (std::size_t c = 0; c < h.contours.size(); ++c) {
        // Contours that start at or above the highest one's bottom are passed over, so the parts
        // of one split accent do not count as first and second.
        if (c == top || h.contour_y_min[c] >= h.contour_y_min[top]) continue;
        if (!best || h.contour_y_max[c] > h.contour_y_max[*best]) best = c;
    }
    return best.value_or(0);
}

// Returns how much the contour grew, so that the caller can raise what lies above it. 0 means
// nothing was stretched.
std::int32_t stretch_top_tilde(GlyphHints& h, std::size_t c) {
    if (c >= h.contours.size()) return 0;
    const auto [lo, hi] = contour_y_bounds(h, c);
    if (lo == EMPTY_MIN) return 0;
    const std::int32_t height = hi - lo;
    if (height == 0) return 0;
    const std::int32_t d = wave_depth(h, c, lo, hi);
    for (std::size_t k = 0; k < h.contours.size(); ++k) {
        const auto [klo, khi] = contour_y_bounds(h, k);
        // This includes the tilde itself, whose bottom equals lo, along with the contours above
        // it.
        if (klo >= lo && klo < khi) mark_fixed(h, k);
    }
    // The height has to be the wave's depth plus one full pixel. With lo = 500, hi = 560 and d =
    // 20 the target is 84: the top moves to 584, a point at 530 to 542, and 24 is returned.
    const std::int32_t target = d + 64;
    if (height >= target) return 0;
    for_contour_points(h, c, [&](HintPoint& p) {
        p.y = lo + static_cast<std::int32_t>(std::int64_t{target} * (std::int64_t{p.y} - lo) / height);
    });
    return target - height;
}

// Compares the contour's x range with the joint range of the other contours, so lying over a space
// between two of them counts as overlap.
bool contour_horizontal_overlap(const GlyphHints& h, std::size_t c) {
    if (c >= h.contours.size() || contour_size(h, c) <= 2) return false;
    std::int32_t c_lo = EMPTY_MIN;
    std::int32_t c_hi = EMPTY_MAX;
    std::int32_t o_lo = EMPTY_MIN;
    std::int32_t o_hi = EMPTY_MAX;
    for (std::size_t k = 0; k < h.contours.size(); ++k) {
        if (contour_size(h, k) <= 2) continue;
        for (std::uint32_t i = h.contours[k]; i < h.contour_end(k); ++i) {
            const std::int32_t x = h.points[i].x;
            if (k == c) {
                c_lo = std::min(c_lo, x);
                c_hi = std::max(c_hi, x);
            } else {
                o_lo = std::min(o_lo, x);
                o_hi = std::max(o_hi, x);
            }
        }
    }
    if (o_lo > o_hi) return false;
    const auto within = [&](std::int32_t x) { return x >= o_lo && x <= o_hi; };
    // The last term catches a contour that is wider than all the others and has neither end inside
    // their range.
    return within(c_lo) || within(c_hi) || (c_lo <= o_lo && c_hi >= o_hi);
}

// The greatest height at which a contour still passes for an accent, in scaled units. Missing or
// inactive zones lead to the next rougher measure.
std::int32_t vertical_separation_accent_height_limit(const AfLatinMetrics& m, std::uint32_t flags) {
    const auto& zones = m.axis[1].zones;
    const auto shoot_of = [&](std::uint32_t flag) -> std::optional<std::int32_t> {
        for (const auto& z : zones)
            if ((z.flags & ZONE_ACTIVE) != 0 && (z.flags & flag) != 0) return z.shoot.scaled;
        return std::nullopt;
    };
    if ((flags & ADJ_PUNCTUATION) != 0) {
        // Marks of '!', '?' and their kin: the dot may be as tall as the capitals' height.
        const auto top = shoot_of(ZONE_TOP);
        const auto bottom = shoot_of(ZONE_CAPITAL_BOTTOM);
        if (top && bottom) return *top - *bottom;
        return mul_fix(m.units_per_em, m.axis[1].scale);
    }
    // Two thirds of the small letters' height, so 300 gives 200. Failing that it is half the
    // capitals' height, and in the last resort 0.4 em.
    const auto x = shoot_of(ZONE_X_HEIGHT);
    const auto s = shoot_of(ZONE_SMALL_BOTTOM);
    if (x && s) return 2 * (*x - *s) / 3;
    const auto top = shoot_of(ZONE_TOP);
    const auto bottom = shoot_of(ZONE_CAPITAL_BOTTOM);
    if (top && bottom) return (*top - *bottom) / 2;
    return mul_fix(std::int64_t{m.units_per_em} * 4 / 10, m.axis[1].scale);
}

// Judges by the cached extents and moves the points without updating them, so successive calls see
// the same old positions. The second comparison leaves out empty and flat contours.
void move_contours_up(GlyphHints& h, std::int32_t limit, std::int32_t amount) {
    for (std::size_t c = 0; c < h.contours.size(); ++c)
        if (h.contour_y_min[c] > limit && h.contour_y_min[c] < h.contour_y_max[c]) shift_contour(h, c, amount);
}

void move_contours_down(GlyphHints& h, std::int32_t limit, std::int32_t amount) {
    for (std::size_t c = 0; c < h.contours.size(); ++c)
        if (h.contour_y_max[c] < limit && h.contour_y_max[c] > h.contour_y_min[c]) shift_contour(h, c, -amount);
}

// Sets u for the points first to last from two references. Each point depends on its own v and the
// references alone, so the order of the points does not matter.
void iup_interp(std::span<HintPoint> pts, std::size_t first, std::size_t last, std::size_t ref1, std::size_t ref2) {
    if (first > last) return;
    // Sorted by unhinted position, so that the comparisons below can tell outside from inside.
    if (pts[ref1].v > pts[ref2].v) std::swap(ref1, ref2);
    const HintPoint r1 = pts[ref1];
    const HintPoint r2 = pts[ref2];
    // Avoids a division by zero when the references had the same position, and spares the scaling
    // when they have the same target.
    const bool flat = r1.u == r2.u || r1.v == r2.v;
    const std::int32_t scale = flat ? 0 : div_fix(std::int64_t{r2.u} - r1.u, std::int64_t{r2.v} - r1.v);
    for (std::size_t p = first; p <= last; ++p) {
        const std::int32_t v = pts[p].v;
        // Points beyond a reference move with it, and those between are scaled. With v 0 and 100
        // moved to u 0 and 128, a point at 50 goes to 64 and one at 110 to 138.
        if (v <= r1.v)
            pts[p].u = v + r1.u - r1.v;
        else if (v >= r2.v)
            pts[p].u = v + r2.u - r2.v;
        else
            pts[p].u = flat ? r1.u : r1.u + mul_fix(std::int64_t{v} - r1.v, scale);
    }
}

// ----- the run -------------------------------------------------------------------------------

namespace {
// Each thread's work record for the hints of a glyph.
constinit per_thread::PerThread<GlyphHints> g_hints_scratch;
}  // namespace

// Loads the glyph into a work record, analyses the wanted dimensions, hints them one after the
// other, separates accents and writes the points back. The early returns come before the
// write-back, leave the caller's points as they were and report no advance.
HintResult apply_hints_with_advance(std::span<tt::glyf::GlyphPoint> points, const tt::glyf::GlyphOutline& outline,
                                    std::int32_t x_scale, std::int32_t y_scale, std::uint32_t glyph_index,
                                    const AfLatinMetrics* metrics, bool skip_horizontal, HintModes modes,
                                    const tables::FontData* face, bool mono, std::int32_t x_shift,
                                    std::optional<std::int32_t> advance_override) {
    if (!metrics) return {};
    const bool cjk = metrics->cjk;
    const bool cff = face && face->has_cff_outlines();
    // For a latin style without blue zones the run is skipped, except where the outlines are
    // cubic.
    if (!cff && outline.is_cubic == 0 && !cjk && metrics->axis[1].zones.empty()) return {};

    // One work record per thread, reused so its lists keep their capacity from glyph to glyph.
    // A call made while it is in use (a log sink that hints a glyph), or where there is no room
    // for it, gets a record of its own.
    thread_local bool scratch_busy = false;
    GlyphHints* const scratch = scratch_busy ? nullptr : g_hints_scratch.get_or_null();
    std::optional<GlyphHints> own;
    if (scratch == nullptr) own.emplace();
    GlyphHints& h = own ? *own : *scratch;
    // Gives the shared record free again on every way out, including the early return below and an
    // exception.
    struct Release {
        bool* busy;
        ~Release() {
            if (busy) *busy = false;
        }
    } release{own ? nullptr : &scratch_busy};
    scratch_busy = true;
    // Leftovers of the previous glyph must go. clear keeps the capacity, which is the point of
    // reusing the record.
    for (auto& axis : h.axis) {
        axis.segments.clear();
        axis.edges.clear();
        axis.major_dir = DIR_NONE;
    }
    h.options = 0;
    h.skip = 0;
    h.x_delta = h.y_delta = 0;
    h.metrics = metrics;
    const AfLatinMetrics& m = *metrics;
    h.x_scale = x_scale;
    h.y_scale = y_scale;
    const std::uint32_t glyph = glyph_index & 0xFFFF;
    // x_scale is a 16.16 factor to 26.6 units, hence the shift by 16 + 6 = 22. For 1000 units per
    // em, 67109 * 1000 >> 22 gives 16 pixels. The result is held between 1 and 100.
    const std::int32_t ppem = static_cast<std::int32_t>(
        std::clamp<std::int64_t>((std::llabs(std::int64_t{x_scale}) * m.units_per_em) >> 22, 1, 100));
    if (modes.horz_snap != 0) h.options |= OPT_HORZ_SNAP;
    if (modes.vert_snap != 0) h.options |= OPT_VERT_SNAP;
    if (modes.stem_adjust != 0) h.options |= OPT_STEM_ADJUST;
    if (mono) h.options |= OPT_MONO;
    // Light mode leaves latin glyphs unhinted horizontally, while CJK glyphs are still hinted in
    // both directions.
    const bool skip_h = skip_horizontal || (modes.light != 0 && !cjk);
    if (skip_h) h.skip |= 1;

    loader::reload(h, outline, points, m.units_per_em, x_shift);
    if (h.points.empty()) return {};

    // The edge hinting takes plain numbers, so the scaled values are copied out of the width
    // records. The spans point into this array, which therefore has to live until the hinting is
    // done.
    std::array<std::array<std::int32_t, MAX_WIDTHS>, 2> scaled{};
    std::array<std::span<const std::int32_t>, 2> widths;
    for (std::size_t d = 0; d < 2; ++d) {
        const std::size_t count = std::min(m.axis[d].width_count, MAX_WIDTHS);
        for (std::size_t i = 0; i < count; ++i) scaled[d][i] = m.axis[d].widths[i].scaled;
        widths[d] = std::span<const std::int32_t>(scaled[d].data(), count);
    }

    // Each step builds on the one before: segments, then their links, then edges. CJK styles get
    // their blue edges right here, whereas latin ones wait until apply_blue_limits has set its
    // flags.
    const auto analyse = [&](Dimension dim) {
        const std::size_t d = dim_index(dim);
        compute_segments(h, dim);
        if (cjk) {
            cjk::cjk_link_segments(h, dim);
            cjk::cjk_compute_edges(h, dim);
            cjk::cjk_compute_blue_edges(h, m, dim);
        } else {
            link_segments_inner(h, dim, std::min(m.axis[d].width_count, MAX_WIDTHS), m.axis[d].widths);
            compute_edges(h, dim, &m);
        }
    };
    if (!skip_h) analyse(Dimension::Horizontal);
    const std::uint32_t adjust = glyph_adjustments(face, m, glyph);
    if (face) tilde_adjustments(h, adjust);
    analyse(Dimension::Vertical);
    if (face) apply_blue_limits(h, adjust);
    // Non-base glyphs such as combining marks are not tied to the letters' zones.
    if (!cjk && !m.non_base_glyph(glyph)) latin_blue_edges(h);

    for (const auto dim : {Dimension::Horizontal, Dimension::Vertical}) {
        if (dim == Dimension::Horizontal && skip_h) continue;
        const std::size_t d = dim_index(dim);
        if (cjk) {
            cjk::hint_edges(h, dim, widths[d]);
            // Snapping passes put the points on their edges; others move them along.
            align_edge_points(h, dim, (h.options & (dim == Dimension::Horizontal ? OPT_HORZ_SNAP : OPT_VERT_SNAP)) != 0);
        } else {
            hint_edges_latin(LatinPass{h, dim, ppem, widths[d], m.axis[d].extra_light});
            align_edge_points(h, dim, true);
        }
        // The order is fixed: points on edges first, then strong points placed between the edges,
        // then weak points interpolated between those already touched.
        align_strong_points(h, dim);
        align_weak_points(h, dim);
    }
    if (face) accent_separation(h, adjust);

    std::int32_t a = 0;
    if (advance_override) {
        // a is the scaled advance before hinting, in 26.6. An override is given in font units and
        // replaces the font's own value.
        a = mul_fix(*advance_override, x_scale);
    } else if (face && glyph <= 0xFFFF) {
        // Variation data of a composite glyph counts one point per component, not the points of
        // the assembled outline.
        const std::size_t n = outline.is_composite != 0 ? outline.components.size() : outline.points.size();
        a = mul_fix(x_scale, face->hmtx_hori_advance_with_gvar_delta_or_hmtx(static_cast<std::uint16_t>(glyph), n));
    }
    const bool requested = modes.vert_snap != 0 || modes.stem_adjust != 0 || modes.horz_snap != 0 || modes.light == 0;
    // Fixed-pitch fonts and digits of equal width must keep equal advances, so the edge-based
    // advance is dropped for them at the end.
    const bool keep = requested && (m.fixed_pitch || (m.digits_have_same_width && m.digit_glyph(glyph)));
    std::int32_t advance = 0;
    const auto& hedges = h.axis[0].edges;
    if (!cjk && !skip_h && hedges.size() >= 2) {
        const Edge& e1 = hedges.front();
        const Edge& e2 = hedges.back();
        // The glyph's origin moves with its first edge, rounded to whole pixels. A side bearing
        // under 24/64 pixel gets the smaller bias and so is less readily rounded up.
        std::int32_t p1 = (e1.pos - e1.opos + (e1.opos < 24 ? 24 : 32)) & ~63;
        // Keeps the origin before an edge that began to its right. With opos = 10 and pos = 64, p1
        // is (54 + 24) & ~63 = 64, which reaches the edge, so it goes back to 0.
        if (p1 >= e1.pos && e1.opos > 0) p1 -= 64;
        if (p1 != 0)
            for (auto& p : h.points) p.x -= p1;
        if (a != 0) {
            const std::int32_t rsb = a - e2.opos;
            // The right side mirrors this: the last edge plus its scaled bearing is rounded, and a
            // pixel is added if a positive bearing would vanish. With a = 640, opos = 600 and pos
            // = 608 the bearing is 40 and p2 is 640.
            std::int32_t p2 = (e2.pos + rsb + (rsb < 24 ? 40 : 32)) & ~63;
            if (p2 <= e2.pos && rsb > 0) p2 += 64;
            advance = p2 - p1;
        }
    } else if (a != 0) {
        // Without two horizontal edges to measure from, the plain advance is rounded.
        advance = pix_round(a);
    }

    const std::size_t n = std::min(points.size(), h.points.size());
    for (std::size_t i = 0; i < n; ++i) {
        points[i].x = h.points[i].x;
        points[i].y = h.points[i].y;
    }
    // The points keep the hinted shape and the shift by p1; just the advance goes back to the
    // rounded plain one.
    if (keep) return {true, pix_round(a)};
    // A zero advance is reported as none.
    return {a != 0, advance};
}

}  // namespace glyphmill::autohint::latin
