// CJK linking, edges, blue edges, stem widths and edge hinting.

#include "cjk.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "../fixed.hpp"
#include "latin.hpp"

namespace glyphmill::autohint::cjk {

using namespace types;
using fixed::div_fix;
using fixed::mul_fix;

namespace {

std::int32_t axis_scale(const GlyphHints& h, Dimension d) noexcept {
    return d == Dimension::Horizontal ? h.x_scale : h.y_scale;
}

}  // namespace

// Works in three passes: score facing segments against each other, settle nested pairs as stem or
// serif, then clear one-sided links. It must run before cjk_compute_edges, which reads the links.
void cjk_link_segments(GlyphHints& hints, Dimension dim) {
    auto& axis = hints.axis[dim_index(dim)];
    auto& segs = axis.segments;
    // The shortest overlap that counts, 8 units in an em of 2048; an em of 1000 gives 8000 / 2048
    // = 3.
    const std::int64_t len_threshold = hints.metrics ? std::int64_t{hints.metrics->units_per_em} * 8 / 2048 : 8;
    const std::int32_t scale = axis_scale(hints, dim);
    // 192 is three pixels in 26.6, turned back into font units. A zero scale gets a huge limit in
    // place of a division by zero.
    const std::int64_t dist_threshold = scale == 0 ? 0x7FFFFFFF : div_fix(192, scale);
    std::vector<std::int64_t> length(segs.size(), 0);
    latin::reset_links(segs);
    for (std::uint32_t i = 0; i < segs.size(); ++i) {
        if (segs[i].dir != axis.major_dir) continue;
        for (std::uint32_t j = 0; j < segs.size(); ++j) {
            if (j == i) continue;
            Segment& s1 = segs[i];
            Segment& s2 = segs[j];
            if (s1.dir + s2.dir != 0) continue;
            const std::int64_t dist = std::int64_t{s2.pos} - s1.pos;
            // The partner has to lie at or beyond the major-direction segment, so a facing pair is
            // measured from one side and the distance is not negative.
            if (dist < 0) continue;
            const std::int64_t len = std::int64_t{std::min(s1.max_coord, s2.max_coord)} - std::max(s1.min_coord, s2.min_coord);
            if (len < len_threshold) continue;
            // A clearly shorter distance wins outright, and a similar one wins by longer overlap.
            // Against a best of 80, a distance below 70 wins, 70 to 89 wins with a longer overlap,
            // and 90 or more loses.
            if (8 * dist < 9 * std::int64_t{s1.score} && (8 * dist < 7 * std::int64_t{s1.score} || length[i] < len)) {
                s1.score = static_cast<std::int32_t>(dist);
                length[i] = len;
                s1.link = j;
            }
            // The same contest for the other end. Each segment keeps its own best partner, so
            // links can be one-sided until the last loop.
            if (8 * dist < 9 * std::int64_t{s2.score} && (8 * dist < 7 * std::int64_t{s2.score} || length[j] < len)) {
                s2.score = static_cast<std::int32_t>(dist);
                length[j] = len;
                s2.link = i;
            }
        }
    }
    // Strokes with wider ends: the inner pair stays the stem, the outer pairs become serifs.
    for (std::uint32_t i = 0; i < segs.size(); ++i) {
        const std::uint32_t l1 = segs[i].link;
        // The inner candidate is a mutual pair, taken from its lower segment so that it comes up
        // once; pairs at the same position drop out.
        if (l1 == NONE || segs[l1].link != i || segs[l1].pos <= segs[i].pos) continue;
        if (segs[i].score >= dist_threshold) continue;
        for (std::uint32_t j = 0; j < segs.size(); ++j) {
            if (j == i || segs[j].pos > segs[i].pos) continue;
            const std::uint32_t l2 = segs[j].link;
            // The outer pair must be mutual too and enclose the inner one, with j at or below i
            // and l2 at or above l1. Pairs that coincide at both ends are left alone.
            if (l2 == NONE || segs[l2].link != j || segs[l2].pos < segs[l1].pos) continue;
            if (segs[i].pos == segs[j].pos && segs[l1].pos == segs[l2].pos) continue;
            // The outer distance has to be larger than the inner one but under four times it;
            // farther pairs count as unrelated.
            if (!(segs[i].score < segs[j].score && std::int64_t{segs[j].score} < 4 * std::int64_t{segs[i].score}))
                continue;
            // The inner pair survives if its overlap is at least three times the outer one. With
            // an outer overlap of 40, an inner 100 is unlinked and an inner 120 stays.
            if (length[i] < 3 * length[j]) {
                segs[i].link = NONE;
                segs[l1].link = NONE;
                break;
            }
            // Whatever linked to an outer segment becomes a serif of the inner segment on the same
            // side: j ends up on i, and l2 on l1.
            for (auto& s : segs) {
                if (s.link == j) {
                    s.link = NONE;
                    s.serif = l1;
                } else if (s.link == l2) {
                    s.link = NONE;
                    s.serif = i;
                }
            }
        }
    }
    for (auto& s : segs) {
        const std::uint32_t l = s.link;
        if (l == NONE) continue;
        const std::uint32_t self = static_cast<std::uint32_t>(&s - segs.data());
        // The chosen partner prefers another segment. The link goes, and the segment becomes a
        // serif of that other one if the partner's stem is under three pixels or this distance is
        // under four times the stem's.
        if (segs[l].link != self) {
            s.link = NONE;
            if (segs[l].link != NONE &&
                (segs[l].score < dist_threshold || std::int64_t{s.score} < 4 * std::int64_t{segs[l].score}))
                s.serif = segs[l].link;
        }
    }
}

// Puts each segment on the nearest edge of its direction, or on a new edge inserted in position
// order. The segments of an edge form a ring through edge_next, from first to last and back.
void cjk_compute_edges(GlyphHints& hints, Dimension dim) {
    auto& axis = hints.axis[dim_index(dim)];
    auto& segs = axis.segments;
    auto& edges = axis.edges;
    edges.clear();
    const std::int32_t scale = axis_scale(hints, dim);
    std::int32_t threshold = hints.metrics ? hints.metrics->axis[dim_index(dim)].edge_distance_threshold : 50;
    // Caps the merging distance at a quarter pixel, 16 in 26.6. At scale 1.0 a threshold of 50
    // becomes 16; at 0.25 it scales to about 13 and stays 50. A zero scale never reaches the
    // division, as its product is 0.
    if (mul_fix(threshold, scale) >= 17) threshold = div_fix(16, scale);

    for (std::uint32_t s = 0; s < segs.size(); ++s) {
        Segment& seg = segs[s];
        seg.edge = NONE;
        seg.edge_next = NONE;
        std::uint32_t found = NONE;
        // The limit shrinks with each match, so the closest edge wins and not the first one in
        // reach.
        std::int32_t best = threshold;
        for (std::uint32_t e = 0; e < edges.size(); ++e) {
            const Edge& edge = edges[e];
            if (edge.dir != seg.dir) continue;
            const std::int32_t dist = std::abs(std::int32_t{seg.pos} - edge.fpos);
            if (dist >= best) continue;
            // Being close is not enough: the partners must be close as well, or stems of different
            // widths that start at one height would share an edge.
            if (seg.link != NONE) {
                bool agree = true;
                std::uint32_t t = edge.first;
                do {
                    const Segment& other = segs[t];
                    if (other.link != NONE &&
                        std::abs(std::int32_t{segs[other.link].pos} - segs[seg.link].pos) >= threshold) {
                        agree = false;
                        break;
                    }
                    t = other.edge_next;
                } while (t != edge.first);
                if (!agree) continue;
            }
            best = dist;
            found = e;
        }
        // Appends to the ring: the new segment points at the first and the old last points at the
        // new one. The other order of ends would break the walk above.
        if (found != NONE) {
            Edge& edge = edges[found];
            seg.edge_next = edge.first;
            segs[edge.last].edge_next = s;
            edge.last = s;
            continue;
        }
        std::size_t at = 0;
        // At equal positions a major-direction edge goes after those already there and any other
        // goes before them.
        while (at < edges.size() &&
               (edges[at].fpos < seg.pos || (edges[at].fpos == seg.pos && seg.dir == axis.major_dir)))
            ++at;
        Edge edge;
        edge.fpos = seg.pos;
        edge.opos = edge.pos = mul_fix(seg.pos, scale);
        edge.dir = seg.dir;
        edge.first = edge.last = s;
        seg.edge_next = s;
        // Inserting shifts the edges behind it, so edge indices are not final inside this loop;
        // segments are tied together by segment index instead.
        edges.insert(edges.begin() + static_cast<std::ptrdiff_t>(at), edge);
    }


    // Linking edges by index has to wait until the list has stopped changing.
    latin::link_edges(hints, dim, false);
}

void cjk_compute_blue_edges(GlyphHints& hints, const AfLatinMetrics& metrics, Dimension dim) {
    auto& axis = hints.axis[dim_index(dim)];
    const auto& zones = metrics.axis[dim_index(dim)].zones;
    if (zones.empty() || axis.edges.empty()) return;
    const std::int32_t scale = metrics.axis[dim_index(dim)].scale;
    // The reach of a zone is a fortieth of the em, but at most half a pixel. An em of 1000 gives
    // 25 units, which is 26 at scale 1.024.
    const std::int32_t best_start = std::min(mul_fix(metrics.units_per_em / 40, scale), 32);
    for (auto& edge : axis.edges) {
        std::int32_t best = best_start;
        std::optional<Width> found;
        const bool major = edge.dir == axis.major_dir;
        for (const auto& zone : zones) {
            if ((zone.flags & ZONE_ACTIVE) == 0) continue;
            const bool top = (zone.flags & ZONE_TOP) != 0;
            // Major-direction edges are compared with bottom zones and the others with top zones.
            if (major == top) continue;
            // The nearer of overshoot and reference is chosen in font units; a tie goes to the
            // reference.
            const Width& cmp = std::abs(std::int32_t{edge.fpos} - zone.shoot.org) <
                                       std::abs(std::int32_t{edge.fpos} - zone.ref.org)
                                   ? zone.shoot
                                   : zone.ref;
            const std::int32_t d = mul_fix(std::abs(std::int32_t{edge.fpos} - cmp.org), scale);
            // The test is strict, so an edge exactly at the limit stays free and the earlier of
            // two equally close zones wins.
            if (d < best) {
                best = d;
                found = cmp;
            }
        }
        if (found) edge.blue_edge = found;
    }
}

// Widths are in 26.6. The sign is set aside, the size adjusted, and the sign put back, so callers
// may pass differences taken in either direction.
std::int32_t compute_stem_width(std::uint32_t option_bits, bool vertical, std::int32_t width,
                                std::span<const std::int32_t> scaled_widths) {
    if ((option_bits & OPT_STEM_ADJUST) == 0) return width;
    const bool negative = width < 0;
    std::int32_t dist = negative ? -width : width;
    const bool snap = vertical ? (option_bits & OPT_VERT_SNAP) != 0 : (option_bits & OPT_HORZ_SNAP) != 0;
    if (snap) {
        dist = latin::snap_width(scaled_widths, dist);
        // At least one pixel, then whole pixels. Vertically the count goes up from three quarters
        // of a pixel, so 111 gives 64 and 112 gives 128; horizontally it goes up from a half, at
        // 96.
        dist = dist < 64 ? 64 : (dist + (vertical ? 16 : 32)) & ~63;
    } else if (!scaled_widths.empty() && std::abs(dist - scaled_widths[0]) < 40) {
        // A width less than 40 away from the first standard width takes that width, though not
        // below 48.
        dist = std::max(scaled_widths[0], 48);
    } else if (dist < 54) {
        // Thin stems move halfway towards 54: 30 becomes 42.
        dist += (54 - dist) / 2;
    } else if (dist < 3 * 64) {
        const std::int32_t f = dist & 63;
        const std::int32_t floor = dist & ~63;
        // Under three pixels two bands of the fraction are pulled to one value: 82 is 64 + 18 and
        // becomes 74, 110 is 64 + 46 and becomes 118. Other fractions stay.
        if (f >= 10 && f < 22)
            dist = floor + 10;
        else if (f >= 42 && f < 54)
            dist = floor + 54;
    }
    return negative ? -dist : dist;
}

// Places edges from the most to the least constrained: blue zones, stems in order, then serifs and
// leftovers relative to edges already placed. EDGE_DONE marks what later steps must not place
// again.
void hint_edges(GlyphHints& hints, Dimension dim, std::span<const std::int32_t> widths) {
    auto& edges = hints.axis[dim_index(dim)].edges;
    const bool vertical = dim == Dimension::Vertical;
    const std::uint32_t opts = hints.options;
    const auto stem = [&](std::int32_t w) { return compute_stem_width(opts, vertical, w, widths); };
    bool has_anchor = false;
    for (auto& edge : edges) {
        if ((edge.flags & EDGE_DONE) != 0) continue;
        Edge* e1 = &edge;
        Edge* e2 = edge.link != NONE ? &edges[edge.link] : nullptr;
        // After this e1 is the end with a blue zone. If both ends have one, each goes to its own
        // zone and the stem width is not applied.
        if (!e1->blue_edge) {
            if (!e2 || !e2->blue_edge) continue;
            std::swap(e1, e2);
        }
        e1->pos = e1->blue_edge->fitted;
        e1->flags |= EDGE_DONE;
        if (e2 && !e2->blue_edge) {
            e2->pos = e1->pos + stem(e2->opos - e1->opos);
            e2->flags |= EDGE_DONE;
        }
        has_anchor = true;
    }

    std::int32_t delta = 0;
    std::optional<std::int32_t> last_stem;
    bool skipped = false;
    bool first_horizontal = true;
    for (std::uint32_t i = 0; i < edges.size(); ++i) {
        Edge& edge = edges[i];
        if ((edge.flags & EDGE_DONE) != 0) continue;
        if (edge.link == NONE) {
            skipped = true;
            continue;
        }
        Edge& link = edges[edge.link];
        // A stem less than a pixel beyond the last one placed is put off to the final passes, so
        // that neighbours do not collapse.
        if (last_stem && (edge.pos < *last_stem + 64 || link.pos < *last_stem + 64)) {
            skipped = true;
            continue;
        }
        // The partner comes earlier in the list or sits in a blue zone, so its position is taken
        // as it stands and this edge alone moves.
        if (edge.link < i || link.blue_edge) {
            edge.pos = link.pos + stem(edge.opos - link.opos);
            edge.flags |= EDGE_DONE;
            last_stem = edge.pos;
            continue;
        }
        const bool both_round = (edge.flags & EDGE_ROUND) != 0 && (link.flags & EDGE_ROUND) != 0;
        const std::int32_t threshold =
            (opts & OPT_STEM_ADJUST) != 0 ? 64 : both_round ? (vertical ? 55 : 49) : (vertical ? 61 : 59);
        const std::int32_t len = stem(link.opos - edge.opos);
        const std::int32_t offset = vertical || has_anchor ? delta : 0;
        const std::int32_t center = (edge.opos + link.opos) / 2 + offset;
        std::int32_t p1 = center - len / 2;
        // d1 and d2 are how far the two ends lie past a pixel line, u1 and u2 how far they are
        // from the next one. An end already on a line means no shift.
        const std::int32_t d1 = p1 & 63;
        const std::int32_t d2 = (p1 + len) & 63;
        const std::int32_t u1 = 64 - d1;
        const std::int32_t u2 = 64 - d2;
        std::int32_t s = 0;
        if (d1 != 0 && d2 != 0) {
            if (len <= threshold) {
                // d2 < len means a pixel line runs through the stem; the smaller move puts one end
                // on it. From 50 to 90, u1 is 14 and d2 is 26, so the stem moves up 14 to 64.
                if (d2 < len) s = u1 <= d2 ? u1 : -d2;
            } else if ((opts & OPT_STEM_ADJUST) != 0 ||
                       (d1 < threshold && u1 < threshold && d2 < threshold && u2 < threshold)) {
                // Weighs a shift from the near end against one from the far end and takes the
                // smaller. With stem adjustment, length 80 at 40 gives o = 16, u1 = 24, d2 = 56;
                // both candidates are 8, and the far end lands on 128.
                std::int32_t o = len & 63;
                bool zero = false;
                if (o < 32) {
                    if (!(u1 > o && d2 > o)) zero = true;
                } else {
                    o = 64 - threshold;
                }
                if (!zero) {
                    const std::int32_t a = threshold - u1;
                    const std::int32_t b = u1 - o;
                    const std::int32_t c = threshold - d2;
                    const std::int32_t e = d2 - o;
                    const std::int32_t uu = a <= b ? -a : b;
                    const std::int32_t vv = e <= c ? -e : c;
                    s = std::abs(uu) <= std::abs(vv) ? uu : vv;
                }
            }
        }
        // Without stem adjustment a stem moves by at most 14/64 of a pixel.
        if ((opts & OPT_STEM_ADJUST) == 0) s = std::clamp(s, -14, 14);
        p1 += s;
        if (edge.opos < link.opos) {
            edge.pos = p1;
            link.pos = p1 + len;
        } else {
            link.pos = p1;
            edge.pos = p1 + len;
        }
        edge.flags |= EDGE_DONE;
        link.flags |= EDGE_DONE;
        // In the horizontal pass the first stem's shift carries over to the centres of later
        // stems, which keeps their spacing. With a blue anchor, or vertically, delta stays 0.
        if (!vertical && first_horizontal && !has_anchor) delta = s;
        first_horizontal = false;
        has_anchor = true;
        last_stem = link.pos;
    }

    // Three stems, bare (6 edges) or with a serif edge on both sides (12). If their starts were
    // evenly spaced to within 8/64 of a pixel, the third moves to make them even again: 0, 128,
    // 250 becomes 0, 128, 256.
    if (!vertical && (edges.size() == 6 || edges.size() == 12)) {
        const bool six = edges.size() == 6;
        const std::uint32_t i1 = six ? 0 : 1;
        const std::uint32_t i2 = six ? 2 : 5;
        const std::uint32_t i3 = six ? 4 : 9;
        if (edges[i1].link == i1 + 1 && edges[i2].link == i2 + 1 && edges[i3].link == i3 + 1 &&
            std::abs(2 * edges[i2].opos - edges[i1].opos - edges[i3].opos) < 8) {
            const std::int32_t d = (2 * edges[i2].pos - edges[i1].pos) - edges[i3].pos;
            edges[i3].pos += d;
            edges[i3].flags |= EDGE_DONE;
            Edge& l3 = edges[edges[i3].link];
            l3.pos += d;
            l3.flags |= EDGE_DONE;
            // Edges 8 and 11 flank the third stem, 9 and 10, and move along with it.
            if (!six) {
                edges[8].pos += d;
                edges[11].pos += d;
            }
        }
    }

    // An edge without EDGE_DONE has set skipped, so otherwise nothing is left to place.
    if (!skipped) return;
    for (auto& edge : edges) {
        if ((edge.flags & EDGE_DONE) != 0 || edge.serif == NONE) continue;
        const Edge& serif = edges[edge.serif];
        // A serif keeps its unhinted distance from the edge it belongs to.
        edge.pos = serif.pos + (edge.opos - serif.opos);
        edge.flags |= EDGE_DONE;
    }
    for (std::size_t i = 0; i < edges.size(); ++i) {
        Edge& edge = edges[i];
        if ((edge.flags & EDGE_DONE) != 0) continue;
        const auto [before, after] = latin::done_neighbours(edges, i);
        // With placed edges on both sides the position is interpolated: halfway in font units
        // between 64 and 192 gives 128. With one side it keeps its unhinted distance, and
        // neighbours at equal fpos are split off because they would divide by zero.
        if (!before && !after) continue;
        if (!before)
            edge.pos = after->pos - (after->opos - edge.opos);
        else if (!after)
            edge.pos = before->pos - (before->opos - edge.opos);
        else if (before->fpos == after->fpos)
            edge.pos = before->pos;
        else
            edge.pos = before->pos + static_cast<std::int32_t>(fixed::ft_mul_div_long(
                                         std::int64_t{edge.fpos} - before->fpos, std::int64_t{after->pos} - before->pos,
                                         std::int64_t{after->fpos} - before->fpos));
    }
}

}  // namespace glyphmill::autohint::cjk
