// Face globals: coverage, glyph-style maps, and each style's metrics (digit widths, standard
// widths, latin or CJK blue zones) scaled for the face's current size.

#include "globals.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>

#include "../fixed.hpp"
#include "../glyphmill_log.hpp"
#include "../tables.hpp"
#include "../utf8.hpp"
#include "charmap.hpp"
#include "latin.hpp"
#include "loader.hpp"

namespace glyphmill::autohint::globals {

using namespace types;
using fixed::mul_fix;

// Outside the anonymous namespace: FaceGlobals::State holds one.
struct Shared {
    // Null until computed or supplied by a property map. It is replaced as a whole and not edited,
    // so a reader may go on using the pointer it took.
    std::shared_ptr<const Coverage> coverage;
    // Tells a null map that was handed in, which counts as an empty one, from no map at all.
    bool has_property_map = false;
    std::shared_ptr<const std::vector<std::uint16_t>> property_map;
    std::optional<LazyStyleMap> lazy_map;     // the lazy map property_map came from, if any
    std::optional<LazyStyleMap> pending_map;  // handed in, not applied yet
    std::uint32_t increase_x_height = 0;
    // One slot per style, null until get_metrics_for_style() has measured it.
    std::array<std::shared_ptr<const AfLatinMetrics>, STYLE_SLOTS> metrics{};
};

namespace {

std::optional<std::uint32_t> glyph_of(const tables::FontData& fd, char32_t cp) {
    const auto g = fd.cmap.glyph_id(static_cast<std::uint32_t>(cp));
    // Glyph 0 stands for a missing character, so it counts as unmapped.
    if (!g || *g == 0) return std::nullopt;
    return g;
}

std::shared_ptr<const tt::glyf::GlyphOutline> outline_of(const tables::FontData& fd, std::uint32_t glyph) {
    // The loader takes 16-bit indices; a larger one would be cut down to some other glyph. A
    // failed load also gives null.
    if (glyph > 0xFFFF) return nullptr;
    auto r = fd.load_glyph_outline(static_cast<std::uint16_t>(glyph));
    return r ? *r : nullptr;
}

// Contour spans [first, last] of an outline, clipped to its points.
template <typename F>
void for_each_contour(const tt::glyf::GlyphOutline& o, F&& f) {
    std::size_t first = 0;
    for (const auto end_raw : o.contour_ends) {
        if (first >= o.points.size()) break;
        const std::size_t last = std::min<std::size_t>(end_raw, o.points.size() - 1);
        // A repeated or decreasing end is passed over without moving first: ends 3, 3, 7 give the
        // spans 0 to 3 and 4 to 7.
        if (last < first) continue;
        f(first, last);
        first = last + 1;
    }
}

std::string char_text(char32_t c) {
    std::string s;
    utf8::append(s, c);
    return s;
}

void default_widths(AfLatinMetrics& m) {
    for (auto& axis : m.axis) {
        // 50 units in an em of 2048, with a fifth of that as edge distance: an em of 1000 gets 24
        // and 4.
        axis.standard_width = 50 * m.units_per_em / 2048;
        axis.edge_distance_threshold = 50 * m.units_per_em / 10240;
        axis.width_count = 0;
    }
}

// Runs the segment and link steps on one standard glyph of the style at scale 1.0 and takes the
// distances between linked segments as stem widths.
void compute_standard_widths(AfLatinMetrics& m, const tables::FontData& fd, std::size_t style) {
    const auto& rec = styles::style_table()[style];
    std::optional<std::uint32_t> glyph;
    // The first standard character with a glyph decides; later ones are not tried even if its
    // outline fails to load.
    for (const char32_t c : rec.standard)
        if ((glyph = glyph_of(fd, c))) break;
    if (!glyph) {
        default_widths(m);
        return;
    }
    // Clears earlier measurements but keeps the blue zones. If the outline then cannot be loaded,
    // the axes stay at these initial values.
    for (auto& axis : m.axis) axis = LatinAxis{.zones = std::move(axis.zones)};
    const auto outline = outline_of(fd, *glyph);
    if (!outline) return;
    const bool cjk = styles::uses_cjk_hinter(style);
    if (!cjk && (outline->contour_ends.empty() || outline->points.empty())) {
        default_widths(m);
        return;
    }
    // Latin measurement sees the metrics under construction, CJK only the units per EM; both
    // read nothing else here.
    GlyphHints hints;
    AfLatinMetrics plain;
    plain.units_per_em = m.units_per_em;
    hints.metrics = cjk ? &plain : &m;
    // 0x10000 is 1.0 in 16.16, so nothing is scaled and widths come out in font units.
    hints.x_scale = hints.y_scale = 0x10000;
    loader::reload(hints, *outline, outline->points, m.units_per_em, 0);
    for (const auto dim : {Dimension::Horizontal, Dimension::Vertical}) {
        auto& axis = m.axis[static_cast<std::size_t>(dim)];
        latin::compute_segments(hints, dim);
        latin::link_segments_inner(hints, dim, 0, {});
        const auto& segs = hints.axis[static_cast<std::size_t>(dim)].segments;
        std::size_t count = 0;
        for (std::uint32_t s = 0; s < segs.size() && count < MAX_WIDTHS; ++s) {
            const std::uint32_t l = segs[s].link;
            // The link must be mutual, and s < l counts each stem once.
            if (l == NONE || s >= l || segs[l].link != s) continue;
            axis.widths[count++] = Width{std::abs(std::int32_t{segs[s].pos} - segs[l].pos), 0, 0};
        }
        // The order matters, since the first width after this call becomes the standard width.
        latin::sort_and_quantize_widths(count, axis.widths, m.units_per_em / 100);
        axis.width_count = count;
        // Without a measured stem a CJK axis falls back to the default widths, while a latin axis
        // gets 0 for both values.
        if (cjk) {
            axis.standard_width = count > 0 ? axis.widths[0].org : 50 * m.units_per_em / 2048;
            axis.edge_distance_threshold = count > 0 ? axis.standard_width / 5 : 50 * m.units_per_em / 10240;
        } else {
            axis.standard_width = count > 0 ? axis.widths[0].org : 0;
            axis.edge_distance_threshold = axis.standard_width / 5;
        }
    }
}

// The medians (element count / 2 of the sorted list) of the reference and overshoot lists;
// an empty list takes the other's. At least one list has elements.
std::pair<std::int32_t, std::int32_t> medians(std::vector<std::int32_t>& refs, std::vector<std::int32_t>& shoots) {
    // Sorts the callers' lists in place. For an even count the upper of the two middle values is
    // taken: 10, 20, 30, 40 gives 30.
    std::sort(refs.begin(), refs.end());
    std::sort(shoots.begin(), shoots.end());
    const auto& r = refs.empty() ? shoots : refs;
    const auto& o = shoots.empty() ? refs : shoots;
    return {r[r.size() / 2], o[o.size() / 2]};
}

// A level stretch of a contour around its extremum, as point indices. first can be greater than
// last when the stretch runs across the contour's end. The optional ends are on-curve points and
// stay empty if none was met.
struct BlueSegment {
    std::size_t first;
    std::size_t last;
    std::optional<std::size_t> on_first;
    std::optional<std::size_t> on_last;
    std::size_t forward_stop = 0;     // where the forward walk stopped
    std::int64_t forward_dist = 0;    // its last |dy|
};

// Walks from the extremum along its contour while the points stay at its height (or within a
// small angle of it), both ways.
BlueSegment walk_blue_segment(const tt::glyf::GlyphOutline& o, std::size_t best, std::size_t c_first,
                              std::size_t c_last, char32_t ch) {
    const auto& pts = o.points;
    const std::int32_t best_x = pts[best].x;
    const std::int32_t best_y = pts[best].y;
    BlueSegment seg{best, best, std::nullopt, std::nullopt};
    // An off-curve extremum leaves both on-curve ends open; the first on-curve point met on either
    // walk then fills both.
    if (pts[best].on_curve != 0) seg.on_first = seg.on_last = best;
    // The character affects logging alone, not the walk.
    const bool trace = (ch == U'e' || ch == U'c') && best_y > 1000;
    const auto stops = [&](std::size_t i, const char* way) {
        const std::int64_t dist = std::llabs(std::int64_t{pts[i].y} - best_y);
        const std::int64_t x_diff = std::llabs(std::int64_t{pts[i].x} - best_x);
        // A point leaves the level when it is more than 5 units off and the slope from the
        // extremum is 1 in 20 or steeper. At 6 units off, 120 across stops the walk and 121 does
        // not.
        const bool stop = dist > 5 && x_diff <= 20 * dist;
        if (trace)
            GM_LOG(log::Level::Trace, LOG_TARGET,
                   std::string("[BLUE_WALK] ch=") + (ch == U'e' ? "e " : "c ") + way + "=" + std::to_string(i) +
                       " x=" + std::to_string(pts[i].x) + " y=" + std::to_string(pts[i].y) +
                       " dist=" + std::to_string(dist) + " x_diff=" + std::to_string(x_diff) +
                       " stop=" + (stop ? "true" : "false"));
        return stop;
    };
    std::size_t prev = best;
    do {
        // Steps back with a wrap from the contour's first point to its last. On a wholly level
        // contour the walk ends on returning to the extremum.
        prev = prev > c_first ? prev - 1 : c_last;
        if (stops(prev, "prev")) break;
        seg.first = prev;
        if (pts[prev].on_curve != 0) {
            seg.on_first = prev;
            if (!seg.on_last) seg.on_last = prev;
        }
    } while (prev != best);
    std::size_t next = best;
    do {
        next = next < c_last ? next + 1 : c_first;
        // Recorded before the test, so these describe the point that stopped the walk and not the
        // last one kept; find_long_segment() reads them.
        seg.forward_stop = next;
        seg.forward_dist = std::llabs(std::int64_t{pts[next].y} - best_y);
        if (stops(next, "next")) break;
        seg.last = next;
        if (pts[next].on_curve != 0) {
            seg.on_last = next;
            if (!seg.on_first) seg.on_first = next;
        }
    } while (next != best);
    return seg;
}

// A long zone's extremum segment must be at least units per EM / 25 wide. From a shorter one,
// look forward along the contour for a run at nearly the same level that heads the same way
// and is that wide; it replaces the extremum. False when the contour is one vertical line.
bool find_long_segment(const tt::glyf::GlyphOutline& o, std::size_t best, std::size_t c_first, std::size_t c_last,
                       std::int32_t upem, BlueSegment& seg, std::int32_t& best_y) {
    const auto& pts = o.points;
    const std::int32_t length_threshold = upem / 25;
    const std::int32_t height_threshold = upem / 4;
    const auto step = [&](std::size_t i) { return i < c_last ? i + 1 : c_first; };
    const auto on = [&](std::size_t i) { return pts[i].on_curve != 0; };
    // Already wide enough: the extremum stands as found.
    if (std::abs(pts[seg.last].x - pts[seg.first].x) >= length_threshold) return true;
    // Steps from first to last, counted around the contour. With points 10 to 19, first 18 and
    // last 11 give (11 + 10 - 18) % 10 = 3.
    const std::size_t seg_len = (seg.last + (c_last - c_first + 1) - seg.first) % (c_last - c_first + 1);
    // The segment covers nearly the whole contour, which leaves no room for another run, so the
    // short one is accepted.
    if (seg_len + 2 > c_last - c_first) return true;
    std::size_t prev = best;
    do {
        prev = prev > c_first ? prev - 1 : c_last;
        if (pts[prev].x != pts[best].x) break;
    } while (prev != best);
    if (prev == best) return false;
    // The direction comes from the nearest earlier point with a different x. A replacement has to
    // run the same way, which keeps the opposite side of a stroke from being taken.
    const bool left_to_right = pts[prev].x < pts[best].x;
    std::size_t first = seg.last;
    std::size_t last = first;
    std::optional<std::size_t> on_first;
    std::optional<std::size_t> on_last;
    bool hit = false;
    do {
        // hit says that a candidate run is open. Once it is dropped, the next round starts a new
        // one at the point reached. A continue still goes through the loop's condition, so the
        // search ends after one trip round the contour.
        if (!hit) {
            first = last;
            on_first = on_last = on(first) ? std::optional<std::size_t>(first) : std::nullopt;
            hit = true;
        }
        last = step(last);
        // A candidate more than a quarter em from the extremum belongs to another part of the
        // glyph.
        if (std::abs(best_y - pts[first].y) > height_threshold) {
            hit = false;
            continue;
        }
        const std::int64_t dist = std::llabs(std::int64_t{pts[last].y} - pts[first].y);
        if (dist > 5 && std::llabs(std::int64_t{pts[last].x} - pts[first].x) <= 20 * dist) {
            hit = false;
            continue;
        }
        if (on(last)) {
            on_last = last;
            if (!on_first) on_first = last;
        }
        const bool l2r = pts[first].x < pts[last].x;
        // Long enough and in the right direction: this run is taken.
        if (l2r == left_to_right && std::abs(pts[last].x - pts[first].x) >= length_threshold) {
            // Extend it to its end; the level test reads the forward walk's stop and distance.
            do {
                last = step(last);
                const std::int64_t d = std::llabs(std::int64_t{pts[last].y} - pts[first].y);
                if (d > 5 && std::llabs(std::int64_t{pts[seg.forward_stop].x} - pts[first].x) <= 20 * seg.forward_dist) {
                    // The point just reached is off the level, so the run ends one point earlier,
                    // with the same wrap at the contour's start.
                    last = last > c_first ? last - 1 : c_last;
                    break;
                }
                if (on(last)) {
                    on_last = last;
                    if (!on_first) on_first = last;
                }
            } while (last != seg.first);
            // The zone takes the height of the run's first point in place of the extremum's.
            best_y = pts[first].y;
            seg.first = first;
            seg.last = last;
            seg.on_first = on_first;
            seg.on_last = on_last;
            return true;
        }
    } while (last != seg.first);
    // No wider run was found; the short segment and its height stay in use and the character still
    // counts.
    return true;
}

// For each blue string, finds every character's extremum, sorts it into flat or round, and makes a
// zone from the medians: flats give the reference, rounds the overshoot. Zones are appended to the
// vertical axis, and neighbours are trimmed at the end.
void compute_latin_blue_zones(AfLatinMetrics& m, const tables::FontData& fd, std::size_t style) {
    auto& zones = m.axis[1].zones;
    // On-curve ends farther apart than this make an extremum flat; an em of 1000 gives 71.
    const std::int32_t flat_threshold = m.units_per_em / 14;
    for (const auto& bs : styles::style_table()[style].blues) {
        const bool top = (bs.flags & (styles::BLUE_TOP | styles::BLUE_SUB_TOP)) != 0;
        std::vector<std::int32_t> flats;
        std::vector<std::int32_t> rounds;
        // Both start at 0, so the span they describe includes the baseline even if the glyphs all
        // lie on one side of it.
        std::int32_t ascender = 0;
        std::int32_t descender = 0;
        for (const char32_t ch : bs.chars) {
            const auto glyph = glyph_of(fd, ch);
            if (!glyph) continue;
            const auto outline = outline_of(fd, *glyph);
            if (!outline || outline->contour_ends.empty() || outline->points.size() <= 2) continue;
            const auto& pts = outline->points;
            std::optional<std::size_t> best;
            std::size_t best_first = 0;
            std::size_t best_last = 0;
            for_each_contour(*outline, [&](std::size_t first, std::size_t last) {
                // Contours of a single point have no outline and would give false extremes.
                if (last <= first) return;
                for (std::size_t p = first; p <= last; ++p) {
                    const std::int32_t y = pts[p].y;
                    ascender = std::max(ascender, y);
                    descender = std::min(descender, y);
                    // Strict comparison, so the first of several equally extreme points is the one
                    // the walk starts from.
                    if (!best || (top ? y > pts[*best].y : y < pts[*best].y)) {
                        best = p;
                        best_first = first;
                        best_last = last;
                    }
                }
            });
            if (!best) continue;
            BlueSegment seg = walk_blue_segment(*outline, *best, best_first, best_last, ch);
            std::int32_t best_y = pts[*best].y;
            if ((bs.flags & styles::BLUE_LONG) != 0 &&
                !find_long_segment(*outline, *best, best_first, best_last, m.units_per_em, seg, best_y))
                continue;
            bool round;
            // A wide on-curve stretch is flat whatever its ends are; otherwise an off-curve point
            // at either end makes it round.
            if (seg.on_first && seg.on_last && std::abs(pts[*seg.on_last].x - pts[*seg.on_first].x) > flat_threshold)
                round = false;
            else
                round = pts[seg.first].on_curve == 0 || pts[seg.last].on_curve == 0;
            GM_LOG(log::Level::Trace, LOG_TARGET,
                   "[BLUE_ROUND] ch=" + char_text(ch) + " round=" + (round ? "true" : "false") +
                       " best_x=" + std::to_string(pts[*best].x) + " best_y=" + std::to_string(best_y) +
                       " on_first=" + (seg.on_first ? "true" : "false") + " on_last=" +
                       (seg.on_last ? "true" : "false") + " seg_first=" + std::to_string(seg.first) +
                       " seg_last=" + std::to_string(seg.last) + " on_curve=" +
                       (pts[seg.first].on_curve != 0 ? "true" : "false"));
            // Neutral strings take their height from flat characters alone.
            if (round && (bs.flags & styles::BLUE_NEUTRAL) != 0) continue;
            (round ? rounds : flats).push_back(best_y);
            GM_LOG(log::Level::Trace, LOG_TARGET,
                   "[BLUE_METRIC] ch=" + char_text(ch) + " round=" + (round ? "true" : "false") +
                       " y=" + std::to_string(best_y));
        }
        // medians() needs at least one value, so a string without usable glyphs gives no zone.
        if (flats.empty() && rounds.empty()) continue;
        BlueZone zone;
        auto [ref, shoot] = medians(flats, rounds);
        GM_LOG(log::Level::Trace, LOG_TARGET,
               "[BLUE_FINAL] entry=" + char_text(bs.chars.empty() ? U'?' : bs.chars[0]) +
                   " flats=" + std::to_string(flats.size()) + " rounds=" + std::to_string(rounds.size()) +
                   " ref_idx=" + std::to_string(flats.size() / 2) + " shoot_idx=" + std::to_string(rounds.size() / 2) +
                   " ref=" + std::to_string(ref) + " shoot=" + std::to_string(shoot));
        // An overshoot belongs above a top reference and below a bottom one. When the medians
        // disagree with that, both take the average: a top zone with 700 and 690 becomes 695
        // twice.
        if (ref != shoot && (top != (shoot > ref))) ref = shoot = (ref + shoot) / 2;
        zone.ref.org = ref;
        zone.shoot.org = shoot;
        zone.ascender = ascender;
        zone.descender = descender;
        // The low four flags move up one bit and bits 5 and 6 stay, so the two groups do not
        // collide: 0x41 becomes 0x42.
        zone.flags = ((bs.flags & 0x0F) << 1) | (bs.flags & 0x60);
        zones.push_back(zone);
    }
    if (zones.size() < 2) return;
    const auto is_top = [](const BlueZone& z) { return (z.flags & (ZONE_TOP | ZONE_SUB_TOP)) != 0; };
    // Pointers are sorted so that the zones themselves keep the style's order. They hold because
    // nothing is appended to zones from here on.
    std::vector<BlueZone*> sorted;
    for (auto& z : zones) sorted.push_back(&z);
    // The lower end of a zone, which is the reference for a top zone and the overshoot for a
    // bottom one.
    const auto key = [&](const BlueZone* z) { return is_top(*z) ? z->ref.org : z->shoot.org; };
    for (std::size_t i = 1; i < sorted.size(); ++i)
        for (std::size_t j = i; j > 0 && key(sorted[j]) < key(sorted[j - 1]); --j) std::swap(sorted[j], sorted[j - 1]);
    for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
        // These are the upper ends. One that reaches past the next zone's is cut to it: 500 to 520
        // followed by 505 to 510 becomes 500 to 510.
        std::int32_t& a = is_top(*sorted[i]) ? sorted[i]->shoot.org : sorted[i]->ref.org;
        const std::int32_t b = is_top(*sorted[i + 1]) ? sorted[i + 1]->shoot.org : sorted[i + 1]->ref.org;
        if (b < a) a = b;
    }
}

// Takes each character's plain extremum, with no flat or round test; the string itself says which
// list a character belongs to.
void compute_cjk_blue_zones(AfLatinMetrics& m, const tables::FontData& fd, std::size_t style) {
    if (fd.has_cff_outlines() || fd.glyf.empty()) return;  // the zones read glyf outlines only
    auto& zones = m.axis[1].zones;
    for (const auto& bs : styles::style_table()[style].blues) {
        if ((bs.flags & styles::BLUE_SUB_TOP) != 0) continue;
        const bool top = (bs.flags & styles::BLUE_TOP) != 0;
        std::vector<std::int32_t> fills;
        std::vector<std::int32_t> flats;
        bool filling = true;
        for (const char32_t ch : bs.chars) {
            // The bar splits the string: characters before it give the reference, those after it
            // the overshoot.
            if (ch == U'|') {
                filling = false;
                continue;
            }
            const auto glyph = glyph_of(fd, ch);
            if (!glyph) continue;
            const auto outline = outline_of(fd, *glyph);
            if (!outline || outline->contour_ends.empty() || outline->points.size() <= 2) continue;
            std::optional<std::int32_t> best;
            for_each_contour(*outline, [&](std::size_t first, std::size_t last) {
                if (last <= first) return;
                for (std::size_t p = first; p <= last; ++p) {
                    const std::int32_t y = outline->points[p].y;
                    if (!best || (top ? y > *best : y < *best)) best = y;
                }
            });
            if (best) (filling ? fills : flats).push_back(*best);
        }
        if (fills.empty() && flats.empty()) continue;
        auto [ref, shoot] = medians(fills, flats);
        // The reverse of the latin rule: a top zone keeps an overshoot below its reference. So 880
        // with 870 stays, while 870 with 880 becomes 875 twice.
        if (ref != shoot && (top != (shoot < ref))) ref = shoot = (ref + shoot) / 2;
        BlueZone zone;
        zone.ref.org = ref;
        zone.shoot.org = shoot;
        // The zone starts without ZONE_ACTIVE; scale_cjk_metrics() sets that by size.
        zone.flags = top ? ZONE_TOP : 0;
        zones.push_back(zone);
    }
}

}  // namespace

std::pair<std::int32_t, std::int32_t> face_scales(const tables::FontData& font_data) {
    // Both scales come from a single read, so they belong to the same size.
    const auto s = font_data.working.get();
    return {s.x_scale, s.y_scale};
}

// The mutex guards shared. Glyph measuring and lazy maps are worked out without holding it, and
// the results are stored under it afterwards.
struct FaceGlobals::State {
    std::mutex mutex;
    Shared shared;
};

std::shared_ptr<FaceGlobals::State> FaceGlobals::make_state() { return std::make_shared<State>(); }

FaceGlobals FaceGlobals::new_(std::shared_ptr<const tables::FontData> font_data, bool italic) {
    FaceGlobals g;
    // Read before the move below empties the pointer. Without font data there are no glyphs.
    g.glyph_count = font_data ? font_data->maxp.num_glyphs : 0;
    g.font_data = std::move(font_data);
    g.italic = italic;
    return g;
}

// Keeps the allocated state when nothing has been stored in it and no one else holds it; otherwise
// the object is built anew, so results for the old font cannot leak into the new one.
void FaceGlobals::renew(std::shared_ptr<const tables::FontData> data, bool italic_option) {
    const auto untouched = [](const Shared& s) {
        return !s.coverage && !s.has_property_map && !s.property_map && !s.lazy_map && !s.pending_map &&
               s.increase_x_height == 0 && std::all_of(s.metrics.begin(), s.metrics.end(), [](const auto& m) { return !m; });
    };
    // Unshared, so no other thread can reach the state.
    if (!state_ || state_.use_count() != 1 || !untouched(state_->shared)) {
        *this = new_(std::move(data), italic_option);
        return;
    }
    glyph_count = data ? data->maxp.num_glyphs : 0;
    font_data = std::move(data);
    italic = italic_option;
}

FaceGlobals FaceGlobals::new_with_coverage(std::shared_ptr<const tables::FontData> font_data, bool italic,
                                           std::shared_ptr<const Coverage> coverage) {
    FaceGlobals g = new_(std::move(font_data), italic);
    // With coverage in place ensure_coverage() has nothing to compute, unless a property map comes
    // in and replaces it.
    g.state_->shared.coverage = std::move(coverage);
    return g;
}

// Gives each glyph the first style in table order whose ranges reach it, then the fallback to the
// rest, then marks digits and non-base glyphs.
Coverage compute_coverage(const tables::FontData* fd, std::uint16_t glyph_count) {
    // Marks a glyph no style has claimed yet, so it must not be a valid style index.
    constexpr std::uint8_t UNASSIGNED = 0xFF;
    std::vector<std::uint8_t> style_of(glyph_count, UNASSIGNED);
    auto non_base = std::make_shared<std::vector<std::uint8_t>>(glyph_count, 0);
    auto digits = std::make_shared<std::vector<std::uint8_t>>(glyph_count, 0);
    // A null font gets this empty table. It is declared before the map because the map keeps a
    // reference to it.
    const tt::cmap::CmapTable no_map;
    const charmap::CharMap map(fd ? fd->cmap : no_map);
    const auto lookup = [&](std::uint32_t cp) -> std::optional<std::uint32_t> {
        const auto g = map.glyph_id(cp);
        // Glyphs beyond the count are dropped here, which lets the vectors below be indexed
        // without further checks.
        if (!g || *g == 0 || *g >= glyph_count) return std::nullopt;
        return g;
    };
    if (glyph_count > 0) {
        // Only the codes the character map covers can name a glyph: a style's ranges are walked
        // where they meet it (a CJK style's ranges hold over a hundred thousand codes).
        const auto mapped = map.mapped_ranges();
        const auto table = styles::style_table();
        // Table order decides where styles overlap, since a claimed glyph is not reassigned.
        for (std::size_t s = 0; s < table.size(); ++s)
            for (const auto& r : table[s].ranges)
                charmap::for_each_mapped(mapped, r.first, r.last, [&](std::uint32_t cp) {
                    if (const auto g = lookup(cp); g && style_of[*g] == UNASSIGNED)
                        style_of[*g] = static_cast<std::uint8_t>(s);
                });
        // Has to follow the claims and precede the non-base pass, which compares final styles.
        for (auto& s : style_of)
            if (s == UNASSIGNED) s = static_cast<std::uint8_t>(styles::FALLBACK_STYLE);
        for (std::uint32_t cp = U'0'; cp <= U'9'; ++cp)
            if (const auto g = lookup(cp)) (*digits)[*g] = 1;
        // A mark counts as non-base only within the style that owns its glyph; another style's
        // ranges do not flag it.
        for (std::size_t s = 0; s < table.size(); ++s)
            for (const auto& r : table[s].non_base)
                charmap::for_each_mapped(mapped, r.first, r.last, [&](std::uint32_t cp) {
                    if (const auto g = lookup(cp); g && style_of[*g] == s) (*non_base)[*g] = 1;
                });
    }
    return Coverage{std::move(style_of), std::move(non_base), std::move(digits)};
}

void FaceGlobals::ensure_coverage() const {
    // Comes first because a pending map brings its own coverage and makes the computation below
    // unnecessary.
    apply_pending_map();
    {
        std::lock_guard lock(state_->mutex);
        if (state_->shared.coverage) return;
    }
    // Computed without the lock, so two threads may both do it; the first to store wins. After an
    // interrupted read nothing is stored, and a later call tries again.
    auto cov = std::make_shared<const Coverage>(compute_coverage(font_data.get(), glyph_count));
    std::lock_guard lock(state_->mutex);
    if (!state_->shared.coverage && !FileBytes::reads_interrupted()) state_->shared.coverage = std::move(cov);
}

namespace {

// Replaces the coverage with the map's unless the map equals the last one.
void apply_property_map(Shared& sh, std::shared_ptr<const std::vector<std::uint16_t>> shared_map,
                        std::uint16_t glyph_count) {
    const auto span_of = [](const std::shared_ptr<const std::vector<std::uint16_t>>& m) {
        return m ? std::span<const std::uint16_t>(*m) : std::span<const std::uint16_t>();
    };
    const std::span<const std::uint16_t> map = span_of(shared_map);
    if (sh.has_property_map) {
        // The cheap pointer test comes first, then the contents. Equal maps leave the current
        // coverage in place.
        if (sh.property_map == shared_map) return;
        const auto last = span_of(sh.property_map);
        if (std::equal(last.begin(), last.end(), map.begin(), map.end())) {
            sh.property_map = std::move(shared_map);  // the next call with this map is a pointer compare
            return;
        }
    }
    sh.has_property_map = true;
    sh.property_map = shared_map;
    Coverage cov;
    cov.styles.assign(glyph_count, static_cast<std::uint8_t>(styles::FALLBACK_STYLE));
    auto non_base = std::make_shared<std::vector<std::uint8_t>>(glyph_count, 0);
    auto digits = std::make_shared<std::vector<std::uint8_t>>(glyph_count, 0);
    // Glyphs past the end of a short map keep the fallback style, and surplus entries are ignored.
    const std::size_t n = std::min<std::size_t>(map.size(), glyph_count);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t e = map[i];
        // The low 13 bits hold the style code, bit 14 the non-base mark and bit 15 the digit mark:
        // 0x8005 is code 5 on a digit. Unknown codes take the fallback.
        cov.styles[i] = static_cast<std::uint8_t>(styles::style_of_code(e & 0x1FFFU).value_or(styles::FALLBACK_STYLE));
        (*non_base)[i] = (e >> 14) & 1U;
        (*digits)[i] = (e >> 15) & 1U;
    }
    cov.non_base = std::move(non_base);
    cov.digits = std::move(digits);
    sh.coverage = std::make_shared<const Coverage>(std::move(cov));
}

}  // namespace

// Copies share the cell, so a map made through one copy is there for all of them.
LazyStyleMap::LazyStyleMap(std::function<Map()> compute) : cell_(std::make_shared<Cell>()) {
    cell_->compute = std::move(compute);
}

std::shared_ptr<const LazyStyleMap::Map> LazyStyleMap::get() const {
    // No lock is held here, so threads arriving together may each run compute. An interrupted
    // result goes to this caller but is not kept.
    if (const auto* ready = cell_->map.get()) return *ready;
    auto map = std::make_shared<const Map>(cell_->compute());
    if (FileBytes::reads_interrupted()) return map;  // made from bytes a signal kept from being read
    return cell_->map.set(std::move(map));
}

void FaceGlobals::set_property_state(std::shared_ptr<const std::vector<std::uint16_t>> shared_map,
                                     std::uint32_t increase_x_height) const {
    std::lock_guard lock(state_->mutex);
    auto& sh = state_->shared;
    sh.increase_x_height = increase_x_height;
    // Dropping both lazy maps keeps an older pending one from replacing this map later.
    sh.pending_map.reset();
    sh.lazy_map.reset();
    apply_property_map(sh, std::move(shared_map), glyph_count);
}

void FaceGlobals::set_property_state(const LazyStyleMap& map, std::uint32_t increase_x_height) const {
    std::lock_guard lock(state_->mutex);
    auto& sh = state_->shared;
    sh.increase_x_height = increase_x_height;
    // The map in force came from this same lazy map and nothing newer is waiting, so there is
    // nothing to do. Otherwise it is just noted, and the work waits until coverage is asked for.
    if (!sh.pending_map && sh.has_property_map && sh.lazy_map == map) return;
    sh.pending_map = map;
}

// Takes a copy of the pending map, computes it unlocked, and applies it if it is still the pending
// one. A map replaced meanwhile is discarded and the loop starts over with its successor.
void FaceGlobals::apply_pending_map() const {
    for (;;) {
        std::optional<LazyStyleMap> pending;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->shared.pending_map) return;
            pending = state_->shared.pending_map;
        }
        auto map = pending->get();  // made outside the lock
        std::lock_guard lock(state_->mutex);
        auto& sh = state_->shared;
        if (sh.pending_map != pending) continue;  // a newer map came in meanwhile
        sh.pending_map.reset();
        sh.lazy_map = pending;
        // Applied under the same lock that clears pending_map, so no reader can see the map as
        // done while the old coverage is still in place.
        apply_property_map(sh, std::move(map), glyph_count);
        return;
    }
}

std::shared_ptr<const Coverage> FaceGlobals::coverage() const {
    // Applies a waiting map but does not compute coverage from the font, so the result can be
    // null.
    apply_pending_map();
    std::lock_guard lock(state_->mutex);
    return state_->shared.coverage;
}

std::uint32_t FaceGlobals::increase_x_height() const {
    std::lock_guard lock(state_->mutex);
    return state_->shared.increase_x_height;
}

std::size_t FaceGlobals::style_of_glyph(std::uint32_t glyph) const {
    ensure_coverage();
    const auto cov = coverage();
    // Glyph 0, glyphs outside the table and absent coverage all give the fallback style.
    if (glyph == 0 || !cov || glyph >= cov->styles.size()) return styles::FALLBACK_STYLE;
    return cov->styles[glyph];
}

// Gathers a style's measurements in font units; scaling is left to get_metrics_for_style().
// Coverage may be null, and the non-base and digit lists are then not set.
AfLatinMetrics compute_style_metrics(const tables::FontData& fd, std::size_t style, const Coverage* coverage) {
    AfLatinMetrics m;
    m.units_per_em = fd.head.units_per_em;
    if (coverage) {
        m.non_base = coverage->non_base;
        m.digits = coverage->digits;
    }
    m.adjustments = latin::glyph_adjustment_table(fd);
    m.cjk = styles::uses_cjk_hinter(style);
    m.top_to_bottom = styles::hints_top_to_bottom(style);
    m.fixed_pitch = fd.post && fd.post->is_fixed_pitch != 0;

    std::optional<std::int32_t> first_advance;
    // Stands until two digits differ. Digits without a glyph are skipped, so a font with none or
    // one of them also counts as uniform.
    m.digits_have_same_width = true;
    for (char32_t c = U'0'; c <= U'9'; ++c) {
        const auto g = glyph_of(fd, c);
        if (!g || *g > 0xFFFF) continue;
        const std::int32_t a = tt::glyf::advance_or_zero(fd.hmtx, static_cast<std::uint16_t>(*g));
        if (!first_advance) {
            first_advance = a;
        } else if (a != *first_advance) {
            m.digits_have_same_width = false;
            break;
        }
    }

    compute_standard_widths(m, fd, style);
    // Ideographic styles get CJK zones, Indic styles get none, and the rest get latin ones.
    if (styles::is_cjk_ideographs(style))
        compute_cjk_blue_zones(m, fd, style);
    else if (!styles::is_indic(style))
        compute_latin_blue_zones(m, fd, style);
    return m;
}

// Scales both axes, then fits each zone to the pixel grid where its reference and overshoot are
// close enough at this size.
void scale_cjk_metrics(AfLatinMetrics& m, std::int32_t x_scale, std::int32_t y_scale) {
    for (std::size_t d = 0; d < 2; ++d) {
        auto& axis = m.axis[d];
        const std::int32_t s = d == 0 ? x_scale : y_scale;
        axis.scale = axis.scale_copy = s;
        axis.delta = 0;
        for (auto& zone : axis.zones) {
            // An inactive zone keeps these unrounded values as its fitted ones.
            zone.ref.scaled = zone.ref.fitted = mul_fix(zone.ref.org, s);
            zone.shoot.scaled = zone.shoot.fitted = mul_fix(zone.shoot.org, s);
            zone.flags &= ~ZONE_ACTIVE;
            const std::int32_t dist = mul_fix(std::int64_t{zone.ref.org} - zone.shoot.org, s);
            // Beyond three quarters of a pixel the zone stays inactive.
            if (dist < -48 || dist > 48) continue;
            zone.ref.fitted = fixed::pix_round(zone.ref.scaled);
            // The rounded reference goes back to font units so that the overshoot is measured from
            // where the reference ended up. A zero scale gets the largest value in place of a
            // division by zero.
            const std::int32_t q = s == 0 ? 0x7FFFFFFF : fixed::div_fix(zone.ref.fitted, s);
            const std::int64_t d1 = std::int64_t{q} - zone.shoot.org;
            std::int32_t d2 = mul_fix(d1 < 0 ? -d1 : d1, s);
            // Under half a pixel the overshoot disappears. At scale 1.0, reference 120 rounds to
            // 128; an overshoot at 100 is 28 away and lands on 128 too, while one at 90 is 38 away
            // and lands on 64.
            d2 = d2 < 32 ? 0 : fixed::pix_round(d2);
            zone.shoot.fitted = d1 >= 0 ? zone.ref.fitted - d2 : zone.ref.fitted + d2;
            zone.flags |= ZONE_ACTIVE;
        }
    }
}

// Returns the stored metrics or measures and scales them once coverage is ready. Null means a
// style out of range or no coverage.
std::shared_ptr<const AfLatinMetrics> FaceGlobals::get_metrics_for_style(std::size_t style) const {
    if (style >= STYLE_SLOTS) return nullptr;
    ensure_coverage();
    std::shared_ptr<const Coverage> cov;
    std::uint32_t ixh = 0;
    {
        // Coverage and the x-height setting are read under one lock, so the measurement uses a
        // matching pair.
        std::lock_guard lock(state_->mutex);
        if (auto hit = state_->shared.metrics[style]) return hit;
        cov = state_->shared.coverage;
        ixh = state_->shared.increase_x_height;
    }
    // Coverage can still be missing here, as ensure_coverage() stores none after an interrupted
    // read.
    if (!cov) return nullptr;
    AfLatinMetrics m;
    if (font_data) {
        m = compute_style_metrics(*font_data, style, cov.get());
        const auto [xs, ys] = face_scales(*font_data);
        if (m.cjk) {
            scale_cjk_metrics(m, xs, ys);
        } else {
            std::int32_t ppem = 0;
            // Pixels per em, rounded from 26.6: scale 1.024 with an em of 1000 gives 1024, which
            // is 16. It stays 0 without an x-height setting.
            if (ixh != 0) ppem = (mul_fix(xs, m.units_per_em) + 32) >> 6;
            const auto [x_out, y_out] = latin::metrics_scale_dim_with_increase_x_height(m, xs, ys, ixh, ppem);
            (void)x_out;
            m.axis[1].scale_copy = y_out;
        }
    }
    auto shared = std::make_shared<const AfLatinMetrics>(std::move(m));
    if (FileBytes::reads_interrupted()) return shared;  // measured on bytes a signal kept from being read
    std::lock_guard lock(state_->mutex);
    // Threads that measured the same style at once each store their own result, and the last one
    // stays for later calls.
    state_->shared.metrics[style] = shared;
    return shared;
}

}  // namespace glyphmill::autohint::globals
