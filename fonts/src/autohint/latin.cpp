// Latin analysis: segments, links and edges of one dimension; stem widths; width merging;
// scaling a style's metrics for a size.

#include "latin.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "../fixed.hpp"
#include "../glyphmill_log.hpp"

namespace glyphmill::autohint::latin {

using namespace types;
using fixed::div_fix;
using fixed::mul_fix;

namespace {

// Saturates instead of wrapping, so a coordinate of 40000 is stored in a segment's 16-bit field as
// 32767, not as a negative number.
std::int16_t sat16(std::int64_t v) noexcept { return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767)); }

// The running extent of a segment while it is being walked.
struct SegmentExtent {
    // The starting bounds form an inverted, empty interval, so the first point or extent joined in
    // replaces them.
    std::int32_t min_pos = 32000;
    std::int32_t max_pos = -32000;
    std::int32_t min_coord = 32000;
    std::int32_t max_coord = -32000;
    // The flags of the points that set min_coord and max_coord. write() needs them to tell whether
    // a run ends in a curve, so they change together with their coordinate.
    std::uint16_t min_flags = 0;
    std::uint16_t max_flags = 0;
    // The range along the run covered by on-curve points alone. While it is still empty, max_on -
    // min_on is -64000, which passes as below any flat threshold in write().
    std::int32_t min_on = 32000;
    std::int32_t max_on = -32000;

    void start(const HintPoint& p) noexcept {
        min_pos = max_pos = p.u;
        min_coord = max_coord = p.v;
        min_flags = max_flags = p.flags;
        if ((p.flags & PT_CONTROL) != 0) {
            min_on = 32000;
            max_on = -32000;
        } else {
            min_on = max_on = p.v;
        }
    }
    void add(const HintPoint& p) noexcept {
        min_pos = std::min(min_pos, p.u);
        max_pos = std::max(max_pos, p.u);
        // The strict comparison keeps the flags of the first point to reach an extreme when a
        // later one ties with it.
        if (p.v < min_coord) {
            min_coord = p.v;
            min_flags = p.flags;
        }
        if (p.v > max_coord) {
            max_coord = p.v;
            max_flags = p.flags;
        }
        if ((p.flags & PT_CONTROL) == 0) {
            min_on = std::min(min_on, p.v);
            max_on = std::max(max_on, p.v);
        }
    }
    // Widens only the position across the run and leaves the coordinates along it alone. The spike
    // handling uses this when one of the two runs is to supply the length.
    void unite_positions(const SegmentExtent& o) noexcept {
        min_pos = std::min(min_pos, o.min_pos);
        max_pos = std::max(max_pos, o.max_pos);
    }
    void unite(const SegmentExtent& o) noexcept {
        unite_positions(o);
        if (o.min_coord < min_coord) {
            min_coord = o.min_coord;
            min_flags = o.min_flags;
        }
        if (o.max_coord > max_coord) {
            max_coord = o.max_coord;
            max_flags = o.max_flags;
        }
        min_on = std::min(min_on, o.min_on);
        max_on = std::max(max_on, o.max_on);
    }
    // Stores the middle of the position range and half its width: positions 100 to 110 give pos
    // 105 and delta 5. The segment counts as round when a control point sits at either end and the
    // on-curve points span less than the threshold, so a long flat stretch with curved ends stays
    // straight.
    void write(Segment& s, std::int32_t flat_threshold) const noexcept {
        s.pos = sat16((std::int64_t{min_pos} + max_pos) >> 1);
        s.delta = sat16((std::int64_t{max_pos} - min_pos) >> 1);
        s.flags = 0;
        if (((min_flags | max_flags) & PT_CONTROL) != 0 && std::int64_t{max_on} - min_on < flat_threshold)
            s.flags = EDGE_ROUND;
        s.min_coord = sat16(min_coord);
        s.max_coord = sat16(max_coord);
        s.height = sat16(std::int64_t{s.max_coord} - s.min_coord);
    }
};

}  // namespace

// Rebuilds the dimension's segments by walking each contour once and collecting runs of points
// whose outgoing direction lies along the major axis, either way. It also overwrites u and v of
// every point, so those two always belong to the dimension computed last.
void compute_segments(GlyphHints& hints, Dimension dim) {
    auto& axis = hints.axis[dim_index(dim)];
    auto& segs = axis.segments;
    segs.clear();
    auto& pts = hints.points;
    // One fourteenth of the em; the fallback of 146 is what an em of 2048 units gives.
    const std::int32_t flat_threshold = hints.metrics ? hints.metrics->units_per_em / 14 : 146;
    // u is the position across a segment and v the coordinate along it. Swapping them here lets
    // the rest of the analysis serve both dimensions with the same code.
    for (auto& p : pts) {
        p.u = dim == Dimension::Horizontal ? p.fx : p.fy;
        p.v = dim == Dimension::Horizontal ? p.fy : p.fx;
    }
    if (dim == Dimension::Horizontal)
        axis.major_dir = hints.reversed ? DIR_UP : DIR_DOWN;
    else
        axis.major_dir = hints.reversed ? DIR_LEFT : DIR_RIGHT;
    const int major = std::abs(axis.major_dir);
    const auto along = [&](std::uint32_t i) { return std::abs(pts[i].out_dir) == major; };

    for (std::size_t c = 0; c < hints.contours.size(); ++c) {
        std::uint32_t point = hints.contours[c];
        // When the contour's first point lies inside a run, step back to where that run begins;
        // otherwise the walk would cut one segment in two. If the whole contour runs along the
        // axis, the search stops on returning to its start.
        if ((pts[point].flags & PT_FIXED) == 0 && along(pts[point].prev) && along(point)) {
            const std::uint32_t start = point;
            for (;;) {
                point = pts[point].prev;
                if (!along(point)) {
                    point = pts[point].next;
                    break;
                }
                if (point == start) break;
            }
        }
        const std::uint32_t walk_start = point;
        bool passed = false;
        bool on_edge = false;
        Segment seg;
        SegmentExtent ext;
        // Kept as an index because push_back can move the segments. It is reset for each contour,
        // so runs of different contours are never joined.
        std::uint32_t prev_seg = NONE;
        SegmentExtent prev_ext;
        for (;;) {
            const HintPoint& p = pts[point];
            if (on_edge) {
                ext.add(p);
                // The point where the direction changes still belongs to the run it ends, and the
                // same visit may open the next run from it. Two adjoining runs therefore share a
                // point. Returning to the walk's start also closes whatever is open.
                if ((p.flags & PT_FIXED) != 0 || p.out_dir != seg.dir || point == walk_start) {
                    seg.last = point;
                    on_edge = false;
                    if (prev_seg != NONE && segs[prev_seg].last == seg.first && (p.flags & PT_FIXED) == 0) {
                        // A spike: the two runs share a point; keep one segment.
                        Segment& ps = segs[prev_seg];
                        // Both runs arrive at their last points in the same direction, so they
                        // continue each other and the full extents are joined.
                        if (pts[seg.first].in_dir == p.in_dir) {
                            prev_ext.unite(ext);
                            prev_ext.write(ps, flat_threshold);
                        } else if (std::abs(ext.max_coord - ext.min_coord) >=
                                   std::abs(prev_ext.max_coord - prev_ext.min_coord)) {
                            // The runs turn back on each other and the newer is at least as long:
                            // it supplies the first point, direction and coordinates, while the
                            // older adds only its position range.
                            SegmentExtent taken = ext;
                            taken.unite_positions(prev_ext);
                            prev_ext = taken;
                            ps.first = seg.first;
                            ps.dir = seg.dir;
                            prev_ext.write(ps, flat_threshold);
                        } else {
                            prev_ext.unite_positions(ext);
                            // The older, longer run keeps its own roundness; write() would work
                            // the flags out again, so they are put back afterwards.
                            const std::uint8_t keep_flags = ps.flags;
                            prev_ext.write(ps, flat_threshold);
                            ps.flags = keep_flags;
                        }
                        ps.last = point;
                    } else {
                        ext.write(seg, flat_threshold);
                        segs.push_back(seg);
                        prev_seg = static_cast<std::uint32_t>(segs.size() - 1);
                        prev_ext = ext;
                    }
                }
            }
            // The start is met twice. The first visit only opens the walk, and the second leaves
            // it, after the block above has closed the last run.
            if (point == walk_start) {
                if (passed) break;
                passed = true;
            }
            // A point that is its own predecessor is a contour of one point. It gets a segment
            // even without a direction along the axis, which compute_edges can later attach to a
            // nearby edge. Fixed points never begin a segment.
            if (!on_edge && (p.flags & PT_FIXED) == 0 && (along(point) || p.prev == point)) {
                // Too many segments abandon the whole dimension, earlier contours included, and
                // leave the list empty rather than partly filled.
                if (segs.size() > MAX_SEGMENTS) {
                    segs.clear();
                    return;
                }
                seg = Segment{};
                seg.dir = p.out_dir;
                seg.first = seg.last = point;
                ext.start(p);
                on_edge = true;
            }
            point = p.next;
        }
    }

    // Lengthen segments by half of the run-in and run-out, to tell serifs from stems.
    for (auto& s : segs) {
        // Only height grows here; min_coord and max_coord keep the real extent, which linking uses
        // to measure overlap. A run from 100 to 500 with neighbours at 60 and 520 goes from height
        // 400 to 400 + 20 + 10 = 430. Neighbours that fold back over the run add nothing.
        const std::int32_t first_v = pts[s.first].v;
        const std::int32_t last_v = pts[s.last].v;
        const std::int32_t before = pts[pts[s.first].prev].v;
        const std::int32_t after = pts[pts[s.last].next].v;
        std::int64_t h = s.height;
        if (first_v < last_v) {
            if (before < first_v) h += (std::int64_t{first_v} - before) >> 1;
            if (after > last_v) h += (std::int64_t{after} - last_v) >> 1;
        } else {
            if (before > first_v) h += (std::int64_t{before} - first_v) >> 1;
            if (after < last_v) h += (std::int64_t{last_v} - after) >> 1;
        }
        s.height = static_cast<std::int16_t>(std::min<std::int64_t>(h, 32767));
    }
}

// 32000 is the score to beat: link_segments_inner accepts only lower ones, so a pair with a
// demerit of 32000 can never be linked.
void reset_links(std::span<Segment> segments) noexcept {
    for (auto& s : segments) {
        s.score = 32000;
        s.link = NONE;
        s.serif = NONE;
    }
}

// Finds the nearest finished edge on each side of edge i, not looking at i itself; a side without
// one gives null. The pointers refer into the caller's edges and last only as long as that storage
// stays put.
std::pair<const Edge*, const Edge*> done_neighbours(std::span<const Edge> edges, std::size_t i) noexcept {
    const Edge* before = nullptr;
    const Edge* after = nullptr;
    for (std::size_t k = i; k-- > 0;)
        if ((edges[k].flags & EDGE_DONE) != 0) {
            before = &edges[k];
            break;
        }
    for (std::size_t k = i + 1; k < edges.size(); ++k)
        if ((edges[k].flags & EDGE_DONE) != 0) {
            after = &edges[k];
            break;
        }
    return {before, after};
}

// Pairs opposite segments into stems. Each segment remembers its best-scoring partner, and the
// final pass keeps only mutual choices as links, turning the others into serif relations.
void link_segments_inner(GlyphHints& hints, Dimension dim, std::size_t width_count, std::span<const Width> widths) {
    auto& axis = hints.axis[dim_index(dim)];
    auto& segs = axis.segments;
    const std::int64_t upem = hints.units_per_em();
    // Both limits are set for an em of 2048 units and scaled to the face's: 2048 gives 8 and 6000,
    // 1000 gives 3 and 2929. The minimum of 1 also keeps the division by len below from dividing
    // by zero.
    const std::int64_t len_threshold = std::max<std::int64_t>(1, upem * 8 / 2048);
    const std::int64_t len_score = upem * 6000 / 2048;
    // Takes the last width in use, which is the widest when the list is in ascending order. Zero
    // means none is known, and the plain distance then serves as the demerit.
    const std::int64_t max_width =
        width_count > 0 && width_count <= widths.size() ? widths[width_count - 1].org : 0;
    reset_links(segs);
    for (std::uint32_t i = 0; i < segs.size(); ++i) {
        if (segs[i].dir != axis.major_dir) continue;
        for (std::uint32_t j = 0; j < segs.size(); ++j) {
            Segment& s1 = segs[i];
            Segment& s2 = segs[j];
            // A partner must run the opposite way and lie at a strictly greater position, so each
            // pair is examined once, from its major-direction side.
            if (s1.dir + s2.dir != 0 || s2.pos <= s1.pos) continue;
            const std::int64_t lo = std::max(s1.min_coord, s2.min_coord);
            const std::int64_t hi = std::min(s1.max_coord, s2.max_coord);
            const std::int64_t len = hi - lo;
            if (len < len_threshold) continue;
            const std::int64_t dist = std::int64_t{s2.pos} - s1.pos;
            std::int64_t demerit = dist;
            if (max_width > 0) {
                // The distance in 1/1024 of the widest width. Up to one width costs nothing, then
                // the cost grows with the square: a width of 100 and a distance of 200 give v =
                // 2048 and 1024 * 1024 / 3000 = 349. From 11025, nearly eleven widths, the pair is
                // ruled out.
                const std::int64_t v = (dist << 10) / max_width;
                if (v >= 11025)
                    demerit = 32000;
                else if (v <= 1024)
                    demerit = 0;
                else
                    demerit = static_cast<std::int64_t>(static_cast<std::uint64_t>((v - 1024) * (v - 1024)) / 3000U);
            }
            // A short overlap costs more: at an em of 2048, an overlap of 100 units adds 60 and
            // one of 10 adds 600.
            const auto score = static_cast<std::int32_t>(demerit + len_score / len);
            if (score < s1.score) {
                s1.score = score;
                s1.link = j;
            }
            if (score < s2.score) {
                s2.score = score;
                s2.link = i;
            }
        }
    }
    for (std::uint32_t i = 0; i < segs.size(); ++i) {
        const std::uint32_t l = segs[i].link;
        // The partner chose another segment. If segments 0 and 1 both pick 2 but 2 picks 1, then 1
        // and 2 stay linked and 0 becomes a serif of 1. The pass edits links in place, so a
        // partner whose link was already cleared passes on NONE.
        if (l != NONE && segs[l].link != i) {
            segs[i].link = NONE;
            segs[i].serif = segs[l].link;
        }
    }
}

// Groups segments at nearly the same position into edges. Segments with a direction create edges
// or join them, those without may only join, and link_edges then carries the segment links over.
// Links and serifs must already be set on the segments.
void compute_edges(GlyphHints& hints, Dimension dim, const AfLatinMetrics* metrics) {
    auto& axis = hints.axis[dim_index(dim)];
    auto& segs = axis.segments;
    auto& edges = axis.edges;
    edges.clear();
    const std::int32_t scale = dim == Dimension::Horizontal ? hints.x_scale : hints.y_scale;
    // Thresholds are pixel sizes turned back into font units. Across the horizontal dimension a
    // segment must be a full pixel long, measured with the y scale because such segments run
    // vertically; the vertical dimension has no minimum.
    const std::int32_t len_threshold = dim == Dimension::Horizontal ? div_fix(64, hints.y_scale) : 0;
    const std::int32_t width_threshold = div_fix(32, scale);
    const std::int32_t axis_threshold = metrics ? metrics->axis[dim_index(dim)].edge_distance_threshold : 0;
    // Capped at a quarter of a pixel on screen. Without metrics it comes to zero at any nonzero
    // scale, and since the comparisons are strict, no segment then joins an existing edge.
    const std::int32_t edge_threshold = div_fix(std::min(mul_fix(axis_threshold, scale), 16), scale);

    // An edge's segments form a ring through edge_next, with the last pointing back to the first.
    // The loops in link_edges end on meeting first again, so the ring must stay closed after each
    // insertion.
    const auto append = [&](std::uint32_t e, std::uint32_t s) {
        Edge& edge = edges[e];
        segs[s].edge_next = edge.first;
        segs[edge.last].edge_next = s;
        edge.last = s;
    };

    for (std::uint32_t s = 0; s < segs.size(); ++s) {
        Segment& seg = segs[s];
        // Segments dropped by the tests below keep NONE here, which is how link_edges knows to
        // ignore them as partners.
        seg.edge = NONE;
        seg.edge_next = NONE;
        if (seg.dir == DIR_NONE) continue;
        if (seg.height < len_threshold || seg.delta > width_threshold) continue;
        // A serif segment must be half as long again as the usual minimum: with a threshold of 64
        // units, it needs a height of 96.
        if (seg.serif != NONE && 2 * std::int64_t{seg.height} < 3 * std::int64_t{len_threshold}) continue;
        std::uint32_t found = NONE;
        for (std::uint32_t e = 0; e < edges.size(); ++e) {
            if (edges[e].dir != seg.dir) continue;
            if (std::abs(std::int32_t{seg.pos} - edges[e].fpos) < edge_threshold) {
                found = e;
                break;
            }
        }
        if (found != NONE) {
            append(found, s);
            continue;
        }
        // Keeps the edges ascending by position. At equal positions a segment in the major
        // direction goes after the existing edges and one in the opposite direction before them.
        std::size_t at = edges.size();
        while (at > 0) {
            if (edges[at - 1].fpos < seg.pos) break;
            if (edges[at - 1].fpos == seg.pos && seg.dir == axis.major_dir) break;
            --at;
        }
        Edge edge;
        edge.fpos = seg.pos;
        edge.opos = edge.pos = mul_fix(seg.pos, scale);
        edge.dir = seg.dir;
        edge.first = edge.last = s;
        edges.insert(edges.begin() + static_cast<std::ptrdiff_t>(at), edge);
        // A ring of one. The edge's index is not stored in the segment yet, because later
        // insertions and the sort below can still shift it.
        seg.edge_next = s;
    }

    for (std::uint32_t s = 0; s < segs.size(); ++s) {
        Segment& seg = segs[s];
        if (seg.dir != DIR_NONE) continue;
        // Joins the first edge within reach, in position order; a segment without a direction that
        // finds none stays outside all edges.
        for (std::uint32_t e = 0; e < edges.size(); ++e) {
            if (std::abs(std::int32_t{seg.pos} - edges[e].fpos) < edge_threshold) {
                append(e, s);
                break;
            }
        }
    }

    // Scripts hinted from top to bottom need descending edges. This has to precede link_edges,
    // which records edge indices.
    if (edges.size() > 1 && metrics && metrics->top_to_bottom && dim == Dimension::Vertical)
        std::stable_sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.fpos > b.fpos; });

    link_edges(hints, dim, true);
}

// Turns links between segments into links between edges. The first loop must finish for all edges
// before the second starts, since a segment's partner may belong to an edge further on.
void link_edges(GlyphHints& hints, Dimension dim, bool only_other_edges) {
    auto& segs = hints.axis[dim_index(dim)].segments;
    auto& edges = hints.axis[dim_index(dim)].edges;
    for (std::uint32_t e = 0; e < edges.size(); ++e) {
        std::uint32_t s = edges[e].first;
        do {
            segs[s].edge = e;
            s = segs[s].edge_next;
        } while (s != edges[e].first);
    }
    for (std::uint32_t e = 0; e < edges.size(); ++e) {
        Edge& edge = edges[e];
        int is_round = 0;
        int is_straight = 0;
        std::uint32_t s = edge.first;
        do {
            const Segment& seg = segs[s];
            if ((seg.flags & EDGE_ROUND) != 0)
                ++is_round;
            else
                ++is_straight;
            // A serif relation counts only if it leads to a different edge; otherwise the
            // segment's link is considered instead.
            const bool is_serif = seg.serif != NONE && segs[seg.serif].edge != NONE && segs[seg.serif].edge != e;
            if (is_serif || (seg.link != NONE && segs[seg.link].edge != NONE)) {
                const std::uint32_t seg2 = is_serif ? seg.serif : seg.link;
                std::uint32_t edge2 = is_serif ? edge.serif : edge.link;
                if (edge2 != NONE) {
                    // When several segments of the edge suggest partners, a new one replaces the
                    // current only if its segment lies closer than the current edge does.
                    const std::int32_t edge_delta = std::abs(std::int32_t{edge.fpos} - edges[edge2].fpos);
                    const std::int32_t seg_delta = std::abs(std::int32_t{seg.pos} - segs[seg2].pos);
                    if (seg_delta < edge_delta) edge2 = segs[seg2].edge;
                } else {
                    edge2 = segs[seg2].edge;
                }
                // Two linked segments can end up in one edge; with only_other_edges set, that edge
                // is not linked to itself.
                if (!only_other_edges || edge2 != e) {
                    if (is_serif) {
                        edge.serif = edge2;
                        edges[edge2].flags |= EDGE_SERIF;
                    } else {
                        edge.link = edge2;
                    }
                }
            }
            s = seg.edge_next;
        } while (s != edge.first);
        edge.flags = 0;
        // A tie counts as round: two round and two straight segments make a round edge.
        if (is_round > 0 && is_round >= is_straight) edge.flags |= EDGE_ROUND;
        // A stem link outranks a serif relation, so an edge never leaves here with both.
        if (edge.serif != NONE && edge.link != NONE) edge.serif = NONE;
    }
}

// Finds the nearest standard width less than 98 units (about a pixel and a half) away, then adopts
// it only if width is within 48 of that reference's rounded value on its own side. With reference
// 70, which rounds to 64, a width of 90 becomes 70 but 115 stays. With no candidate the width
// comes back unchanged.
std::int32_t snap_width(std::span<const std::int32_t> scaled_widths, std::int32_t width) noexcept {
    std::int64_t best = 64 + 32 + 2;
    std::int32_t reference = width;
    for (const auto w : scaled_widths) {
        const std::int64_t d = std::llabs(std::int64_t{width} - w);
        if (d < best) {
            best = d;
            reference = w;
        }
    }
    const std::int32_t scaled = fixed::pix_round(reference);
    if (width >= reference) {
        if (width < scaled + 48) width = reference;
    } else if (width > scaled - 48) {
        width = reference;
    }
    return width;
}

// Fits a stem width in 1/64 pixel. The work is done on the magnitude and the sign restored at the
// end, so a stem measured in either direction gets the same size. The snap bit of the dimension
// chooses between gentle adjustment and near-whole pixels.
std::int32_t compute_stem_width(std::uint32_t option_bits, std::int32_t ppem, bool vertical, std::int32_t width,
                                std::int32_t base_delta, std::uint8_t base_flags, std::uint8_t stem_flags,
                                std::span<const std::int32_t> scaled_widths, bool extra_light) {
    if ((option_bits & OPT_STEM_ADJUST) == 0 || extra_light) return width;
    const bool negative = width < 0;
    std::int32_t dist = negative ? -width : width;
    const bool snap = vertical ? (option_bits & OPT_VERT_SNAP) != 0 : (option_bits & OPT_HORZ_SNAP) != 0;
    if (!snap) {
        if ((stem_flags & EDGE_SERIF) != 0 && vertical && dist < 3 * 64) return width;
        if ((base_flags & EDGE_ROUND) != 0) {
            if (dist < 80) dist = 64;
        } else if (dist < 56) {
            dist = 56;
        }
        if (!scaled_widths.empty()) {
            const std::int32_t w0 = scaled_widths[0];
            // Close to the standard width, the stem takes it exactly, so similar stems match; the
            // result is at least three quarters of a pixel.
            if (std::abs(dist - w0) < 40) {
                dist = std::max(w0, 48);
            } else if (dist < 3 * 64) {
                // Below three pixels only the fraction is adjusted, to avoid visible jumps: 150 is
                // 128 + 22 and becomes 138, while 170 is 128 + 42 and becomes 182.
                const std::int32_t f = dist & 63;
                dist &= ~63;
                if (f < 10)
                    dist += f;
                else if (f < 32)
                    dist += 10;
                else if (f < 54)
                    dist += 54;
                else
                    dist += f;
            } else {
                std::int32_t bdelta = 0;
                // If the base edge was already moved in the stem's direction, part of that shift
                // is taken off before rounding, fading out between 10 and 30 ppem. At 20 ppem a
                // shift of 24 counts as 12, so a width of 230 rounds to 192 instead of 256.
                if ((width > 0 && base_delta > 0) || (width < 0 && base_delta < 0)) {
                    if (ppem < 10)
                        bdelta = base_delta;
                    else if (ppem < 30)
                        bdelta = base_delta * (30 - ppem) / 20;
                    bdelta = std::abs(bdelta);
                }
                dist = (dist - bdelta + 32) & ~63;
            }
        }
    } else {
        const std::int32_t org = dist;
        dist = snap_width(scaled_widths, dist);
        if (vertical) {
            // Rounds up only from three quarters of a pixel: 111 gives 64 and 112 gives 128.
            // Anything thinner becomes one full pixel.
            dist = dist >= 64 ? (dist + 16) & ~63 : 64;
        } else if ((option_bits & OPT_MONO) != 0) {
            dist = dist < 64 ? 64 : (dist + 32) & ~63;
        } else if (dist < 48) {
            dist = (dist + 64) >> 1;
        } else if (dist < 128) {
            dist = (dist + 22) & ~63;
            // Rounding that moves the stem a quarter pixel or more from its width before snapping
            // is undone: 90 would become 64, so it stays 90. That earlier width can be below 48,
            // hence the second thinning test.
            if (std::abs(dist - org) >= 16) {
                dist = org;
                if (dist < 48) dist = (dist + 64) >> 1;
            }
        } else {
            dist = (dist + 32) & ~63;
        }
    }
    return negative ? -dist : dist;
}

// Works in place on the first count entries and lowers count to those that remain; entries beyond
// the new count hold leftovers. The threshold is in the same units as org.
void sort_and_quantize_widths(std::size_t& count, std::span<Width, MAX_WIDTHS> widths, std::int32_t threshold) {
    count = std::min(count, MAX_WIDTHS);
    if (count <= 1) return;
    // Insertion sort, ascending, is enough for so short a list. The comparison against
    // cluster_value relies on this order.
    for (std::size_t i = 1; i < count; ++i)
        for (std::size_t j = i; j > 0 && widths[j].org < widths[j - 1].org; --j) std::swap(widths[j], widths[j - 1]);
    std::size_t cluster = 0;
    std::int32_t cluster_value = widths[0].org;
    for (std::size_t i = 1; i < count; ++i) {
        const bool last = i == count - 1;
        const bool beyond = widths[i].org - cluster_value > threshold;
        if (!beyond && !last) continue;
        const std::size_t end = last && !beyond ? i + 1 : i;
        std::int64_t sum = 0;
        for (std::size_t k = cluster; k < end; ++k) {
            sum += widths[k].org;
            if (k > cluster) widths[k].org = 0;
        }
        widths[cluster].org = static_cast<std::int32_t>(sum / static_cast<std::int64_t>(end));
        if (!last) {
            cluster = i + 1;
            cluster_value = widths[i + 1].org;
        }
    }
    // Zero marks an entry as absorbed, so the compaction drops it. The first entry is kept
    // whatever its value, and count never falls below one here.
    std::size_t kept = 1;
    for (std::size_t i = 1; i < count; ++i)
        if (widths[i].org != 0) widths[kept++] = widths[i];
    count = kept;
}

namespace {

void scale_widths(LatinAxis& axis, std::int32_t scale) {
    for (auto& w : axis.widths) w.scaled = w.fitted = mul_fix(w.org, scale);
    // A standard width under 40/64 of a pixel marks the axis as extra light, the condition on
    // which compute_stem_width leaves widths alone.
    axis.extra_light = mul_fix(axis.standard_width, scale) < 40;
}

}  // namespace

// Scales both axes in place and returns the scales used. The x scale passes through; the y scale
// may first be altered so that the x-height falls on a whole pixel. Everything vertical is scaled
// after that decision, so widths and zones agree with the returned value.
std::pair<std::int32_t, std::int32_t> metrics_scale_dim_with_increase_x_height(AfLatinMetrics& metrics,
                                                                              std::int32_t x_scale,
                                                                              std::int32_t y_scale,
                                                                              std::uint32_t increase_x_height,
                                                                              std::int32_t ppem) {
    auto& h = metrics.axis[0];
    h.scale = x_scale;
    h.delta = 0;
    scale_widths(h, x_scale);

    auto& v = metrics.axis[1];
    const std::int32_t y_in = y_scale;
    for (std::size_t i = 0; i < v.zones.size(); ++i) {
        const auto& zone = v.zones[i];
        if ((zone.flags & ZONE_X_HEIGHT) == 0) continue;
        const std::int32_t scaled = mul_fix(zone.shoot.org, y_scale);
        // The larger bias rounds up sooner: 40 from a fraction of 24, 52 from 12. A scaled height
        // of 468 is 448 + 20, so it normally falls to 448 but rises to 512 when the increase
        // applies, from 6 ppem up to the given limit.
        const std::int32_t threshold =
            ppem > 5 && increase_x_height != 0 && increase_x_height >= static_cast<std::uint32_t>(ppem) ? 52 : 40;
        const std::int32_t fitted = (scaled + threshold) & ~63;
        GM_LOG(log::Level::Trace, LOG_TARGET,
               "[XHT] ai=" + std::to_string(i) + " shoot_org=" + std::to_string(zone.shoot.org) +
                   " scaled=" + std::to_string(scaled) + " fitted=" + std::to_string(fitted) +
                   " v_in=" + std::to_string(y_scale));
        // A scaled height of zero also fits to zero, so the division by scaled is never reached
        // with a zero divisor.
        if (scaled != fitted) {
            const auto new_scale = static_cast<std::int32_t>(fixed::ft_mul_div_long(y_scale, fitted, scaled));
            std::int32_t max_height = metrics.units_per_em;
            for (const auto& z : v.zones) max_height = std::max({max_height, z.ascender, -z.descender});
            // Measures how much the tallest extent would change and rejects two pixels or more. At
            // scale 65536 and an em of 1000, an x-height of 500 fits to 512; the em then grows by
            // about 24/64 pixel, so the new scale is accepted.
            const std::int32_t dist = mul_fix(max_height, std::int64_t{new_scale} - y_scale);
            if (-128 < dist && dist < 128) {
                y_scale = new_scale;
                GM_LOG(log::Level::Trace, LOG_TARGET,
                       "[XHT] adjusted v_scale=" + std::to_string(y_scale) + " dist=" + std::to_string(dist));
            }
        }
        // Only the first x-height zone decides the scale, even if its adjustment was rejected.
        break;
    }
    GM_LOG(log::Level::Trace, LOG_TARGET,
           "[XHT] VERT v_out=" + std::to_string(y_scale) + " base=" + std::to_string(y_in));

    v.scale = y_scale;
    v.delta = 0;
    scale_widths(v, y_scale);
    for (auto& zone : v.zones) {
        zone.ref.scaled = zone.ref.fitted = mul_fix(zone.ref.org, y_scale);
        zone.shoot.scaled = zone.shoot.fitted = mul_fix(zone.shoot.org, y_scale);
        // The metrics may have been scaled before, so activity is decided afresh for this size.
        zone.flags &= ~ZONE_ACTIVE;
        const std::int32_t dist = mul_fix(std::int64_t{zone.ref.org} - zone.shoot.org, y_scale);
        // Only zones at most three quarters of a pixel high are active; taller ones keep their
        // unrounded positions. The reference goes to a whole pixel and the overshoot to 0, 32 or
        // 64 from it: 500 and 535 become 512 and 544.
        if (dist >= -48 && dist <= 48) {
            zone.ref.fitted = fixed::pix_round(zone.ref.scaled);
            const std::int32_t a = std::abs(dist);
            const std::int32_t d = a < 32 ? 0 : a < 48 ? 32 : 64;
            zone.shoot.fitted = dist >= 0 ? zone.ref.fitted - d : zone.ref.fitted + d;
            zone.flags |= ZONE_ACTIVE;
        }
    }
    // Runs once all zones are fitted, since it compares fitted positions. An active sub-top zone
    // gives way to an active ordinary zone that overlaps or just touches it; sub-top zones are not
    // tested against each other.
    for (auto& zone : v.zones) {
        if ((zone.flags & (ZONE_ACTIVE | ZONE_SUB_TOP)) != (ZONE_ACTIVE | ZONE_SUB_TOP)) continue;
        for (const auto& other : v.zones) {
            if ((other.flags & ZONE_ACTIVE) == 0 || (other.flags & ZONE_SUB_TOP) != 0) continue;
            if (other.ref.fitted <= zone.shoot.fitted && other.shoot.fitted >= zone.ref.fitted) {
                zone.flags &= ~ZONE_ACTIVE;
                break;
            }
        }
    }
    return {x_scale, y_scale};
}

}  // namespace glyphmill::autohint::latin
