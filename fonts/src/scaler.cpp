// The glyph scaler. Its arithmetic is the reference loader's, rounding for rounding: which
// scale, which phantom points and which shift each path takes decides the output bits.

#include "scaler.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

#include "autohint/globals.hpp"
#include "autohint/latin.hpp"
#include "fixed.hpp"
#include "font.hpp"
#include "tables.hpp"
#include "tt/hinter/mod.hpp"

namespace glyphmill::scaler {

using fixed::mul_fix;
using fixed::pix_ceil;
using fixed::pix_floor;
using fixed::pix_round;
using fixed::wrap_add;
using fixed::wrap_sub;
using tables::FontData;
using tt::glyf::GlyphOutline;
using tt::glyf::GlyphPoint;
using tt::hinter::exec::ExecContext;

namespace {

// Turns one glyph at one size into a ScaledGlyph: outline, phantom points, advances, boxes and
// vertical metrics. The entry points pack their arguments into Args, start a fresh load counter
// and call scale, which loads the font-unit outline and takes one of four paths: a composite built
// from hinted components, a composite assembled unhinted, auto-hinting, or plain scaling with
// optional bytecode. compose calls scale back for components, with Walk bounding the recursion.
// Hinting must precede the boxes, and the boxes precede the move to the bitmap origin. Outlines
// and auto-hinter measurements are cached in the face data.
constexpr std::uint8_t MAX_DEPTH = tt::glyf::MAX_COMPOSITE_DEPTH;
// Counts loads over the whole tree, because two uses per level double the work at each level while
// the depth stays within its limit.
constexpr std::uint32_t MAX_COMPONENT_LOADS = 65535;


// The nesting and the component loads of one top-level scale. Each component scale, pp1
// lookup and phantom lookup goes one level down and spends one load, so a composite tree
// that uses itself, or its next glyph twice per level, ends like the glyf loader's does.
struct Walk {
    // Points at the entry point's counter, so sibling branches add to one total while depth is
    // copied per branch. It must be set before down is called.
    std::uint32_t* loads = nullptr;
    std::uint8_t depth = 0;

    [[nodiscard]] Result<Walk> down() const {
        if (depth >= MAX_DEPTH)
            return std::unexpected(FontError::invalid_outline("glyf: composite recursion too deep"));
        if (++*loads > MAX_COMPONENT_LOADS)
            return std::unexpected(FontError::invalid_outline("glyf: composite has too many components"));
        return Walk{loads, static_cast<std::uint8_t>(depth + 1)};
    }
};

bool is_glyf_face(const FontData& fd) { return !fd.has_cff_outlines(); }

// The vmtx (advance, top side bearing) of a glyph.
Result<std::pair<std::int32_t, std::int32_t>> vmtx_of(const FontData& fd, std::uint16_t glyph) {
    // fd.vmtx must hold a table here; the callers test it first.
    return std::pair{GM_TRY(tt::glyf::advance_of(*fd.vmtx, glyph)), GM_TRY(tt::glyf::lsb_of(*fd.vmtx, glyph))};
}

// The left phantom point in font units: x_min 50 with a left side bearing of 30 gives 20. In a
// composite, a component flagged use_my_metrics replaces the value with its own, found the same
// way, and the last such component wins. Its placement offset is not added.
Result<std::int32_t> pp1x_fu(const FontData& fd, std::uint16_t glyph, const GlyphOutline& outline, Walk walk) {
    std::int32_t pp1 = wrap_sub(outline.header_x_min, GM_TRY(tt::glyf::lsb_of(fd.hmtx, glyph)));
    if (!outline.is_composite) return pp1;
    for (const auto& c : outline.components) {
        if (!c.use_my_metrics) continue;
        const Walk next = GM_TRY(walk.down());
        const auto child = GM_TRY(fd.load_glyph_outline_no_hinting(c.glyph_index));
        pp1 = GM_TRY(pp1x_fu(fd, c.glyph_index, *child, next));
    }
    return pp1;
}

Result<VerticalPhantoms> vertical_phantoms(const FontData& fd, std::uint16_t glyph, std::int32_t y_max,
                                           std::size_t n, std::span<const tt::glyf::CompositeComponent> components,
                                           Walk walk) {
    // Scanning from the back finds the last flagged component at once, the same one that wins in
    // pp1x_fu, and its result replaces the composite's entirely.
    for (std::size_t i = components.size(); i-- > 0;) {
        if (!components[i].use_my_metrics) continue;
        const Walk next = GM_TRY(walk.down());
        const auto child = GM_TRY(fd.load_glyph_outline_no_hinting(components[i].glyph_index));
        // The gvar data has one delta per component of a composite but one per point of a simple
        // glyph, so the count passed down follows the child's kind.
        const std::size_t cn = child->is_composite ? child->components.size() : child->points.size();
        return vertical_phantoms(fd, components[i].glyph_index, child->header_y_max, cn, child->components, next);
    }
    VerticalPhantoms v;
    if (fd.vmtx) {
        const auto [ah, tsb] = GM_TRY(vmtx_of(fd, glyph));
        v.pp3 = wrap_add(y_max, tsb);
        v.pp4 = wrap_sub(v.pp3, ah);
    } else {
        const auto [asc, desc] = fd.typo_ascender_descender();
        // Without vmtx the typographic line stands in: ascender 800 and descender -200 give pp3 =
        // 800 and pp4 = 800 - 1000 = -200.
        v.pp3 = asc;
        v.pp4 = asc - std::abs(asc - desc);
    }
    v.pp3_26 = static_cast<std::int32_t>(static_cast<std::uint32_t>(v.pp3) << 6);
    v.pp4_26 = static_cast<std::int32_t>(static_cast<std::uint32_t>(v.pp4) << 6);
    if (fd.gvar && fd.has_variation_coords()) {
        // A gvar table that could not be read fails the glyph once variation coordinates are set;
        // at the default instance it is not looked at.
        if (!*fd.gvar) return std::unexpected(fd.gvar->error());
        std::vector<std::int32_t> coords;
        coords.reserve(fd.normalized_coords.size());
        // From 2.14 to 16.16: a coordinate of 1.0 goes from 16384 to 65536.
        for (const auto c : fd.normalized_coords) coords.push_back(std::int32_t{c} * 4);
        // Four phantom points follow the n outline entries, so pp3 and pp4 sit at n + 2 and n + 3.
        // Absent deltas count as zero.
        const auto deltas = GM_TRY(tt::gvar::GvarTable::glyph_deltas_fixed_inner(**fd.gvar, glyph, n + 4, coords, nullptr));
        const auto dy = [&](std::size_t i) -> std::int64_t {
            return deltas && i < deltas->size() ? (*deltas)[i].second : 0;
        };
        const std::int64_t d3 = dy(n + 2), d4 = dy(n + 3);
        // Deltas are 16.16. One of 1.5 is 98304: the whole-unit value moves by 2, while the 26.6
        // value moves by 96 and keeps the half for the later scaling.
        v.pp3 = static_cast<std::int32_t>(v.pp3 + ((d3 + 0x8000) >> 16));
        v.pp4 = static_cast<std::int32_t>(v.pp4 + ((d4 + 0x8000) >> 16));
        v.pp3_26 = static_cast<std::int32_t>(v.pp3_26 + ((d3 + 512) >> 10));
        v.pp4_26 = static_cast<std::int32_t>(v.pp4_26 + ((d4 + 512) >> 10));
    }
    return v;
}

using SharedOutline = std::shared_ptr<const GlyphOutline>;

// The settings of one scale call, copied so that scale and compose can alter them for a retry or a
// component without touching the caller's.
struct Args {
    GlyphScale scale;
    SharedMetrics metrics;
    // Packed: bit 0 goes to the auto-hinter's globals and its hinting call, bit 8 and the bytes at
    // 16, 24 and 32 become its hint modes, and a non-zero byte at 40 asks for vertical layout.
    std::uint64_t options = 0;
    bool hinting = true;
    std::uint32_t mono = 0;
    // Packed: byte 0 is the target mode, a non-zero byte 1 selects direct loading, bit 16 lets the
    // auto-hinter's advance replace the scaled one, and a non-zero byte 3 turns hdmx widths off.
    std::uint32_t mode = 0;
    const ExecContext* context = nullptr;
    std::uint8_t use_hdmx = 0;
};

Result<ScaledGlyph> scale(const FontData& fd, std::uint16_t glyph, const Args& a, Walk walk);

// The control box and the box of the on-curve points, from one pass over the points.
struct PointBoxes {
    Box control{};  // zeros without points
    Box on{};
};
PointBoxes point_boxes(std::span<const font::LoadedPoint> points, std::span<const std::uint8_t> tags) noexcept;

// exact_bbox with the point boxes already known.
Box curve_bbox(std::span<const font::LoadedPoint> points, std::span<const std::uint8_t> tags,
               std::span<const std::uint16_t> contours, const PointBoxes& boxes);

// Bit 0 of each byte of the face's bytecode tables.
bool has_bytecode(const FontData& fd) {
    // Any fpgm content is enough, but a prep below 8 bytes does not count, so a face with just a
    // tiny prep is treated as having no bytecode.
    return (fd.fpgm && !fd.fpgm->empty()) || (fd.prep && fd.prep->size() >= 8);
}

// Loads with composite offsets rounded at the given scale and composite instructions kept. The
// gvar error is reported before the cache is consulted, so a cached outline cannot hide it.
Result<SharedOutline> direct_load(const FontData& fd, std::uint16_t glyph, const GlyphScale& s) {
    if (fd.has_cff_outlines()) return fd.load_glyph_outline(glyph);
    tt::glyf::GlyphLoadOptions opt;
    opt.round_offsets = 1;
    opt.round_x_scale = s.x_scale;
    opt.round_y_scale = s.y_scale;
    opt.load_composite_instructions = 1;
    if (fd.gvar && fd.has_variation_coords()) {
        if (!*fd.gvar) return std::unexpected(fd.gvar->error());
        opt.gvar = &**fd.gvar;
        opt.coords = fd.normalized_coords_16;
    }
    // The scale rounds composite offsets only, so a simple glyph's outline can serve every size.
    if (auto hit = fd.direct_outline_cache.find(glyph)) return hit;
    auto outline = std::make_shared<const GlyphOutline>(GM_TRY(tt::glyf::load_glyph_inner(
        fd.glyf, fd.loca, static_cast<std::uint16_t>(fd.head.index_to_loc_format), glyph, fd.hmtx, opt)));
    // Composites stay out because the cache key is the glyph alone and their offsets depend on the
    // scale. An outline read while a signal interrupted the reads is used once and not kept.
    if (outline->is_composite == 0 && !FileBytes::reads_interrupted()) fd.direct_outline_cache.insert(glyph, outline);
    return outline;
}

Result<SharedOutline> load_unscaled(const FontData& fd, std::uint16_t glyph, const Args& a) {
    const bool direct = ((a.mode >> 8) & 0xFF) != 0;
    if (direct) return direct_load(fd, glyph, a.scale);
    // The hinting load serves native hinting: no style metrics given, and either bytecode present
    // or no loca table. Glyphs bound for the auto-hinter take the variant without hinting.
    if (!a.metrics && a.hinting && (has_bytecode(fd) || fd.loca.empty())) return fd.load_glyph_outline(glyph);
    return fd.load_glyph_outline_no_hinting(glyph);
}

// The auto-hinter's metrics for a glyph of a face without bytecode: what fresh globals over
// the snapshot measure, kept in the face data while the size stays.
SharedMetrics metrics_for_glyph(const FontData& fd, std::uint16_t glyph, std::uint64_t options) {
    // Comes first because it also brings the snapshot to the current size, and that size is the
    // cache key below.
    const auto snapshot = shared_face_data_for_autohint(fd);
    // What is measured from bytes a signal kept from being read is used for this call only.
    auto coverage = fd.autohint_measures.coverage();
    if (!coverage) {
        coverage = std::make_shared<const autohint::globals::Coverage>(
            autohint::globals::compute_coverage(snapshot.get(), snapshot ? snapshot->maxp.num_glyphs : 0));
        if (!FileBytes::reads_interrupted()) coverage = fd.autohint_measures.store_coverage(std::move(coverage));
    }
    std::size_t style = autohint::styles::FALLBACK_STYLE;
    // Glyph 0 uses the fallback style without asking the coverage. A glyph beyond the coverage
    // gets null, which scale takes as no auto-hinting.
    if (glyph != 0) {
        if (glyph >= coverage->styles.size()) return nullptr;
        style = coverage->styles[glyph];
    }
    const tables::SizeState at = snapshot ? snapshot->working.get() : tables::SizeState{};
    if (auto known = fd.autohint_measures.metrics(at, style)) return *known;
    const auto globals = autohint::globals::FaceGlobals::new_with_coverage(snapshot, (options & 1) != 0, coverage);
    SharedMetrics metrics = globals.get_metrics_for_style(style);
    if (!FileBytes::reads_interrupted()) fd.autohint_measures.store_metrics(at, style, metrics);
    return metrics;
}

std::int32_t vscale(const Args& a) {
    // The auto-hinter may fit the vertical scale, so its own copy for axis 1 replaces the size's y
    // scale for points and vertical metrics alike.
    return a.metrics ? a.metrics->axis[1].scale_copy : a.scale.y_scale;
}

struct Synth {
    std::int32_t bearing_x = 0, bearing_y = 0, advance = 0;
};

// Vertical metrics of an auto-hinted empty glyph.
Result<Synth> empty_autohint_vmetrics(const FontData& fd, std::uint16_t glyph, std::int32_t advance,
                                      std::int32_t ys, bool vertical) {
    std::int32_t ah = 0, tsb = 0;
    if (fd.vmtx) {
        std::tie(ah, tsb) = GM_TRY(vmtx_of(fd, glyph));
    } else {
        const auto [asc, desc] = fd.typo_ascender_descender();
        // Without vmtx the line height serves as the advance and half of it as the top bearing:
        // 800 and -200 give 1000 and 500.
        ah = asc - desc;
        tsb = ah / 2;
    }
    Synth s;
    s.advance = pix_round(mul_fix(ah, ys));
    const bool vm = fd.vmtx.has_value();
    const bool bearings = (is_glyf_face(fd) && (!vm || vertical)) || (fd.cff && (vm || vertical)) || (fd.cff2 && vertical);
    if (bearings) {
        // Half the horizontal advance to the left centres the glyph on the vertical origin. The
        // halving is done in font units before scaling, so an advance of 501 counts as 250.
        s.bearing_x = pix_floor(mul_fix(fd.working.get().hint_x_scale, -(advance / 2)));
        s.bearing_y = pix_floor(mul_fix(tsb, ys));
    }
    return s;
}

Synth autohint_vmetrics(const FontData& fd, const GlyphOutline& o, std::int32_t advance, std::int32_t ys,
                        const Box& cbox, bool vertical, const VerticalPhantoms& ph) {
    std::int32_t x_min = 0, y_min = 0, y_max = 0;
    if (!o.points.empty()) {
        // Starts inverted so the first point sets each limit. Control points count too, so this is
        // a box of points, not of the curve.
        x_min = y_min = std::numeric_limits<std::int32_t>::max();
        y_max = std::numeric_limits<std::int32_t>::min();
        for (const auto& p : o.points) {
            x_min = std::min(x_min, p.x);
            y_min = std::min(y_min, p.y);
            y_max = std::max(y_max, p.y);
        }
    }
    const bool vm = fd.vmtx.has_value();
    const bool glyf = is_glyf_face(fd);
    std::int32_t top = 0, ah = 0, height = wrap_sub(y_max, y_min);
    if (glyf) height = static_cast<std::int16_t>(height);
    if (vm) {
        top = wrap_sub(ph.pp3, y_max);
        ah = wrap_sub(ph.pp3, ph.pp4);
    } else {
        const auto [asc, desc] = fd.typo_ascender_descender();
        ah = asc - desc;
        // Centres the glyph's height in the line: a height of 700 in a line of 1000 leaves 150
        // above it.
        top = (ah - height) / 2;
    }
    const std::int32_t hxs = fd.working.get().hint_x_scale;
    // Starts from the hinted box and adds an unhinted offset, so whatever hinting moved carries
    // into the bearing. In the first branch subtracting the scaled y_max leaves about the scaled
    // top bearing plus that movement.
    std::int32_t vx = pix_floor(cbox[0]);
    std::int32_t vy = pix_ceil(cbox[3]);
    if (glyf || vm) {
        vx = wrap_add(vx, mul_fix(hxs, -(advance / 2)));
        vy = wrap_add(vy, mul_fix(ys, std::int64_t{top} - y_max));
    } else if (vertical) {
        const std::int32_t h2 = y_max < 0 ? std::max(height, y_max) : y_max == 0 ? height : -y_min;
        vx = wrap_sub(vx, mul_fix(hxs, advance / 2));
        vy = wrap_add(vy, mul_fix(ys, (std::int64_t{ah} - h2) / 2 - y_max));
    } else {
        vx = wrap_sub(vx, mul_fix(hxs, x_min));
        vy = wrap_sub(vy, mul_fix(ys, y_max));
    }
    return {pix_floor(vx), pix_floor(vy), pix_round(mul_fix(ys, ah))};
}

struct Composed {
    std::vector<font::LoadedPoint> points;
    std::vector<std::uint8_t> tags;
    std::optional<ComponentMetrics> metrics;
};

// Scales each component as a glyph of its own, applies its matrix and offset, and appends it to
// one point list. The result is not yet shifted by pp1, as a composite's own instructions may
// still have to run on it.
Result<Composed> compose(const FontData& fd, const GlyphOutline& outline, const Args& a, Walk walk) {
    Composed out;
    const std::uint8_t target = a.mode & 0xFF;
    Args child;
    child.options = (a.options & 1) | 0x10000;
    child.hinting = true;
    child.mono = a.mono;
    // Keeps the target and the hdmx byte but drops direct loading. In a face without bytecode,
    // components of a directly loaded composite can therefore be auto-hinted.
    child.mode = target | (a.mode & 0xFF000000U);
    child.context = a.context;
    child.use_hdmx = a.use_hdmx;
    for (const auto& c : outline.components) {
        const Walk next = GM_TRY(walk.down());
        child.scale = glyph_scale_for(fd, false);
        const ScaledGlyph g = GM_TRY(scale(fd, c.glyph_index, child, next));
        // scale moved the child to its bitmap origin; adding back the whole-pixel floor and pp1_x
        // restores the common origin before the matrix applies. A box starting at 70 with pp1_x 5
        // gives 64 + 5 = 69.
        const std::int32_t ox = wrap_add(pix_floor(g.cbox[0]), g.pp1_x);
        const std::int32_t oy = pix_floor(g.cbox[1]);
        const std::size_t base = out.points.size();
        for (std::size_t i = 0; i < g.outline.points.size(); ++i) {
            const auto& p = g.outline.points[i];
            const std::int64_t x = wrap_add(p.x, ox), y = wrap_add(p.y, oy);
            out.points.push_back({wrap_add(mul_fix(c.xx, x), mul_fix(c.xy, y)), wrap_add(mul_fix(c.yx, x), mul_fix(c.yy, y)),
                                  static_cast<std::uint8_t>(p.on_curve & 1)});
            out.tags.push_back(i < g.outline.tags.size() ? g.outline.tags[i] : p.on_curve);
        }
        std::int32_t dx = 0, dy = 0;
        if (c.args_are_xy_values) {
            dx = mul_fix(c.argument1, a.scale.x_scale);
            dy = mul_fix(c.argument2, a.scale.y_scale);
            // Grid rounding applies to y in each target mode but to x just in mode 1. The offset
            // is added after the matrix, so the matrix does not scale it.
            if (c.round_xy_to_grid) {
                dy = pix_round(dy);
                if (target == 1) dx = pix_round(dx);
            }
        } else {
            const auto parent = static_cast<std::uint32_t>(c.argument1);
            const auto own = static_cast<std::uint32_t>(c.argument2);
            // Point matching: parent must be a point of an earlier component and own a point of
            // this one. A negative argument turns into a huge unsigned value and is refused too.
            if (parent >= base || own >= g.outline.points.size())
                return std::unexpected(FontError(FontErrorKind::InvalidComposite));
            // Both points are read after the matrix was applied, so this component's point lands
            // exactly on its partner.
            dx = wrap_sub(out.points[parent].x, out.points[base + own].x);
            dy = wrap_sub(out.points[parent].y, out.points[base + own].y);
        }
        // Contour ends are 16-bit point indexes, so the assembled glyph must stay below 65536
        // points.
        if (out.points.size() >= 65536) return std::unexpected(FontError(FontErrorKind::ArrayTooLarge));
        for (std::size_t i = base; i < out.points.size(); ++i) {
            out.points[i].x = wrap_add(out.points[i].x, dx);
            out.points[i].y = wrap_add(out.points[i].y, dy);
        }
        // A later flagged component replaces an earlier one. The whole set is kept, as the caller
        // needs the advances and all four phantom points.
        if (c.use_my_metrics) out.metrics = ComponentMetrics{g.advance, g.mono_advance, g.pp1_x, g.pp2_x, g.pp3_y, g.pp4_y};
    }
    return out;
}

std::uint8_t point_tag(const GlyphOutline& o, const tt::glyf::GlyphPoint& p) {
    // Low two bits: 1 is on the curve, 0 a conic control and 2 a cubic control, the values
    // curve_bbox tests for. Cubic outlines carry them in flag; others have just the on-curve bit.
    return static_cast<std::uint8_t>(o.is_cubic ? p.flag & 3 : p.on_curve & 1);
}

void to_points(const GlyphOutline& o, std::vector<font::LoadedPoint>& pts) {
    // Only the on-curve bit is filled in; coordinates start at zero and the callers write them.
    pts.assign(o.points.size(), font::LoadedPoint{});
    for (std::size_t i = 0; i < pts.size(); ++i) pts[i].on_curve = o.points[i].on_curve & 1;
}

// The auto-hinter run on 26.6 points: its option bytes repacked, its own y scale.
std::optional<std::int32_t> autohint_points(std::vector<font::LoadedPoint>& points, const GlyphOutline& outline,
                                            std::int32_t x_scale, std::int32_t y_scale, std::uint16_t glyph,
                                            const autohint::types::AfLatinMetrics& metrics, std::uint64_t options,
                                            const FontData& fd, std::uint32_t mono, std::int32_t pp1x) {
    // The auto-hinter works on GlyphPoint, so scaled positions go out in a copy with the outline's
    // flags and come back afterwards. The outline needs at least as many points as the list.
    std::vector<GlyphPoint> work(points.size());
    for (std::size_t i = 0; i < points.size(); ++i)
        work[i] = {points[i].x, points[i].y, outline.points[i].flag, points[i].on_curve};
    const autohint::latin::HintModes modes{static_cast<std::uint8_t>((options >> 8) & 1),
                                           static_cast<std::uint8_t>(options >> 16),
                                           static_cast<std::uint8_t>(options >> 24),
                                           static_cast<std::uint8_t>(options >> 32)};
    const auto r = autohint::latin::apply_hints_with_advance(work, outline, x_scale, y_scale, glyph, &metrics,
                                                             (options & 1) != 0, modes, &fd, (mono & 1) != 0, pp1x,
                                                             std::nullopt);
    for (std::size_t i = 0; i < points.size(); ++i) {
        points[i].x = work[i].x;
        points[i].y = work[i].y;
    }
    if (r.has_advance) return r.advance;
    return std::nullopt;
}

// Later steps rely on earlier ones: the context check settles whether hinting runs, the metrics
// settle the y scale, and phantom points are scaled before the path that may replace them. pp1 to
// pp4 start from the glyph's own values, and components or bytecode may overwrite them.
Result<ScaledGlyph> scale(const FontData& fd, std::uint16_t glyph, const Args& in, Walk walk) {
    Args a = in;
    // A CVT program that sets INSTCTRL bit 0 switches glyph programs off at this size: the glyph
    // then loads as an unhinted one at the same scale, and only the size's dropout settings stay.
    const ExecContext* hinting_off = nullptr;
    if (a.hinting && !a.metrics && a.context && tt::hinter::glyph_hinting_off(*a.context)) {
        // The context moves aside so no bytecode runs, but it is still read at the end for the
        // drop-out bits. Clearing the upper mode bytes also turns direct loading off.
        hinting_off = std::exchange(a.context, nullptr);
        a.hinting = false;
        a.mode &= 0xFF;
    }
    const GlyphScale& sc = a.scale;
    const std::uint8_t target = a.mode & 0xFF;
    const bool direct = ((a.mode >> 8) & 0xFF) != 0;
    const bool no_hdmx = ((a.mode >> 24) & 0xFF) != 0;
    const bool vertical = ((a.options >> 40) & 0xFF) != 0;
    const bool glyf = is_glyf_face(fd);
    const bool coords = fd.has_variation_coords();

    const std::int32_t lsb = GM_TRY(tt::glyf::lsb_of(fd.hmtx, glyph));
    const SharedOutline shared = GM_TRY(load_unscaled(fd, glyph, a));
    const GlyphOutline& o = *shared;
    const bool composite = o.is_composite != 0;
    const std::size_t n_fu = composite ? o.components.size() : o.points.size();
    const std::int32_t advance = GM_TRY(fd.hmtx_hori_advance_with_gvar_delta(glyph, n_fu));

    ScaledGlyph out;
    out.scaled_advance = mul_fix(advance, sc.x_scale);
    std::int32_t advance26 = out.scaled_advance;
    if (glyf && !a.metrics && !a.hinting) {
        const std::int64_t p = wrap_sub(o.header_x_min, lsb);
        // Each phantom point is rounded by itself and then subtracted, which can land one 26.6
        // unit away from the advance scaled directly.
        advance26 = wrap_sub(mul_fix(sc.x_scale, p + advance), mul_fix(sc.x_scale, p));
    }
    out.lsb = mul_fix(lsb, sc.x_scale);

    // Fills in metrics when the caller gave none and the face has glyf outlines without bytecode.
    // It must come before vscale and the branches below, which test a.metrics.
    if (!a.metrics && a.hinting && !direct && !has_bytecode(fd) && !fd.loca.empty())
        a.metrics = metrics_for_glyph(fd, glyph, a.options);
    const bool autohinted = a.metrics != nullptr;
    const std::int32_t ys = vscale(a);

    // An empty glyph still needs advances and, when auto-hinted, vertical metrics. It returns
    // before any phantom or box work, so pp1 keeps its default and pp2 equals the advance.
    if (o.n_contours == 0 || o.points.empty()) {
        out.advance = out.pp2_x = out.mono_advance = advance26;
        if (autohinted) {
            out.outline.flags = static_cast<std::uint32_t>(o.outline_flags);
            const Synth v = GM_TRY(empty_autohint_vmetrics(fd, glyph, advance, ys, vertical));
            out.has_autohint_vmetrics = 1;
            out.ah_vert_bearing_x = v.bearing_x;
            out.ah_vert_bearing_y = v.bearing_y;
            out.ah_vert_advance = v.advance;
        } else {
            out.outline.flags = sc.hint_ppem < 24 ? 0x100 : static_cast<std::uint32_t>(o.outline_flags);
        }
        return out;
    }

    std::int32_t pp1x = wrap_sub(o.header_x_min, lsb);
    // A hinted or auto-hinted composite takes the x_min and lsb stored with the loaded outline
    // instead of its header and hmtx values.
    if (composite && (a.hinting || autohinted)) pp1x = wrap_sub(o.x_min, o.lsb);
    const VerticalPhantoms ph = GM_TRY(vertical_phantoms(fd, glyph, o.header_y_max, n_fu, o.components, walk));
    std::int32_t pp1 = mul_fix(sc.x_scale, pp1x);
    std::int32_t pp2 = mul_fix(sc.x_scale, std::int64_t{pp1x} + advance);
    // Varied phantoms are scaled from 26.6 font units and rounded once, so fractional deltas
    // count. At a scale of 1.0, 1.5 units are 96 and (96 + 32) >> 6 gives 2.
    std::int32_t pp3 = coords ? (mul_fix(ph.pp3_26, ys) + 32) >> 6 : mul_fix(ph.pp3, ys);
    std::int32_t pp4 = coords ? (mul_fix(ph.pp4_26, ys) + 32) >> 6 : mul_fix(ph.pp4, ys);

    std::optional<ExecContext> prepared;
    const ExecContext* ctx = nullptr;
    // Glyph programs need both fpgm and cvt; without either, ctx stays null and the points are
    // just scaled.
    if (fd.fpgm && fd.cvt && !autohinted && a.hinting) {
        if (a.context) {
            ctx = a.context;
        } else {
            prepared = GM_TRY(prepare_native_bytecode_context(fd, sc, target));
            // The freshly run CVT program switched glyph programs off. Starting over with this
            // context takes the unhinted route at the top of scale, so it does not repeat; walk is
            // passed unchanged, so no load is spent.
            if (tt::hinter::glyph_hinting_off(*prepared)) {
                Args again = in;
                again.context = &*prepared;
                return scale(fd, glyph, again, walk);
            }
            ctx = &*prepared;
        }
    }

    out.outline = font::reused_outline();
    std::vector<font::LoadedPoint>& points = out.outline.points;
    std::vector<std::uint8_t>& tags = out.outline.tags;
    std::vector<std::uint8_t>& dropouts = out.outline.contour_dropouts;
    std::uint32_t dropout_bits = 0;
    std::optional<ComponentMetrics> cm;
    std::optional<std::int32_t> ah_advance;
    bool run_bytecode = false;
    const bool has_instructions = !o.instructions.empty();

    if (composite && a.hinting && !autohinted) {
        Composed c = GM_TRY(compose(fd, o, a, walk));
        points = std::move(c.points);
        tags = std::move(c.tags);
        cm = c.metrics;
        // With nothing to execute, the composite is finished here: phantoms come from the flagged
        // component if there is one, and points shift so that pp1 becomes x = 0. With instructions
        // the shift is left out and the bytecode run gets pp1 as it is.
        if (!has_instructions || !ctx) {
            if (cm) {
                pp1 = cm->pp1_x;
                pp2 = cm->pp2_x;
                pp3 = cm->pp3_y;
                pp4 = cm->pp4_y;
            }
            advance26 = wrap_sub(pp2, pp1);
            for (auto& p : points) p.x = wrap_sub(p.x, pp1);
            dropout_bits = ctx ? tt::hinter::dropout_flags(*ctx) : 0;
        } else {
            run_bytecode = true;
        }
    } else if (composite && !autohinted) {
        const GlyphOutline assembled = GM_TRY(fd.load_glyph_scaled_no_hinting(glyph, sc.x_scale, sc.y_scale));
        // Positions come from the assembled glyph but flags and tags from o, so the assembled one
        // must have a point for each index used.
        if (assembled.points.size() < o.points.size()) return std::unexpected(FontError(FontErrorKind::InvalidComposite));
        Args child = a;
        child.metrics = nullptr;
        child.hinting = false;
        child.mono = 0;
        child.mode = target;
        child.context = nullptr;
        // Flagged components are scaled just for pp1 and pp2, and their outlines are dropped. The
        // last one wins; pp3 and pp4 stay the composite's.
        for (const auto& c : o.components) {
            if (!c.use_my_metrics) continue;
            const Walk next = GM_TRY(walk.down());
            const ScaledGlyph g = GM_TRY(scale(fd, c.glyph_index, child, next));
            pp1 = g.pp1_x;
            pp2 = g.pp2_x;
            advance26 = wrap_sub(pp2, pp1);
        }
        to_points(o, points);
        for (std::size_t i = 0; i < points.size(); ++i) {
            points[i].x = wrap_sub(assembled.points[i].x, pp1);
            points[i].y = assembled.points[i].y;
        }
        tags_from_outline_points(o, tags);
    } else if (autohinted) {
        // s is subtracted from the points before scaling, so each coordinate is rounded once;
        // shift_fu tells the auto-hinter where the left phantom is. They differ for a simple glyf
        // outline with unrounded points, which gets the second and not the first.
        std::int32_t s = 0;
        std::int32_t shift_fu = 0;
        if (composite) {
            s = shift_fu = GM_TRY(pp1x_fu(fd, glyph, o, walk));
        } else if (glyf) {
            shift_fu = pp1x;
            if (!o.unrounded_points) s = pp1x;
        }
        to_points(o, points);
        for (std::size_t i = 0; i < points.size(); ++i) {
            points[i].x = mul_fix(sc.x_scale, std::int64_t{o.points[i].x} - s);
            points[i].y = mul_fix(o.points[i].y, ys);
        }
        tags_from_outline_points(o, tags);
        ah_advance = autohint_points(points, o, sc.x_scale, ys, glyph, *a.metrics, a.options, fd, a.mono, shift_fu);
    } else {
        const bool t = a.hinting && !glyf;
        const std::int64_t fx_scale = (std::int64_t{sc.x_scale} + 32) / 64;
        const std::int64_t fy_scale = (std::int64_t{ys} + 32) / 64;
        // Rounds the product to 16.16 pixels, halves away from zero, then floors to 26.6. At an x
        // scale of 65536, 100 units are 6553600 times 1024, which gives 102400 after the first
        // shift and 100 after the second.
        const auto cff_scale = [](std::int64_t v, std::int64_t s) {
            const std::int64_t p = v * s;
            return static_cast<std::int32_t>(((p + 0x8000 - (p < 0 ? 1 : 0)) >> 16) >> 10);
        };
        const bool unrounded = o.unrounded_points || coords;
        // Unhinted glyf outlines are shifted so that pp1 becomes x = 0. With a context they stay
        // put, because hint_glyph receives pp1 itself.
        const std::int32_t shift = glyf && !ctx ? pp1 : 0;
        // One pass for points and tags.
        const std::size_t n = o.points.size();
        points.resize(n);
        tags.resize(n);
        using XY = std::pair<std::int32_t, std::int32_t>;
        const auto plain = [&](const GlyphPoint& p) -> XY { return {mul_fix(p.x, sc.x_scale), mul_fix(p.y, ys)}; };
        const auto scaled = [&](std::size_t i) -> XY {
            const auto& p = o.points[i];
            if (t) {
                std::int64_t fx = std::int64_t{p.x} * 65536, fy = std::int64_t{p.y} * 65536;
                if (o.cff_points && i < o.cff_points->size()) std::tie(fx, fy) = (*o.cff_points)[i];
                return {cff_scale(fx, fx_scale), cff_scale(fy, fy_scale)};
            }
            if (unrounded) {
                std::int64_t x26 = std::int64_t{p.x} * 64, y26 = std::int64_t{p.y} * 64;
                if (o.unrounded_points && i < o.unrounded_points->size()) std::tie(x26, y26) = (*o.unrounded_points)[i];
                // Scaled from 26.6 font units and rounded once at the end, which keeps fractions
                // that plain would lose.
                return {(mul_fix(x26, sc.x_scale) + 32) >> 6, (mul_fix(y26, ys) + 32) >> 6};
            }
            return plain(p);
        };
        const auto store = [&](std::size_t i, XY xy) {
            const auto& p = o.points[i];
            points[i] = {wrap_sub(xy.first, shift), xy.second, static_cast<std::uint8_t>(p.on_curve & 1)};
            tags[i] = point_tag(o, p);
        };
        // The plain scale (every hinted glyf glyph) gets a loop without the other modes' tests.
        if (t || unrounded) {
            for (std::size_t i = 0; i < n; ++i) store(i, scaled(i));
        } else {
            for (std::size_t i = 0; i < n; ++i) store(i, plain(o.points[i]));
        }
        run_bytecode = ctx != nullptr;
    }

    if (run_bytecode) {
        // The context already holds the size's state; hint_glyph reads only the glyph's fields.
        tt::hinter::HinterParams params;
        params.scale = sc;
        params.mode = target;
        params.pedantic = ctx->pedantic;
        params.is_composite = composite ? 1 : 0;
        params.no_hdmx = no_hdmx ? 1 : 0;
        // The flagged component's hinted phantoms stand in for the composite's own when its
        // instructions run.
        if (cm) {
            params.composite_phantoms = 1;
            params.composite_pp1_x = cm->pp1_x;
            params.composite_pp2_x = cm->pp2_x;
        }
        auto hinted = GM_TRY(tt::hinter::hint_glyph(points, o.points, tags, o.contour_ends, advance, {pp1, pp1x},
                                                    {ph.pp3, ph.pp4}, params, o.instructions, *ctx));
        // The monochrome rasteriser looks drop-out modes up by contour index. The first contour
        // has a value of its own, and the others share one.
        dropouts.assign(o.contour_ends.size(), hinted.dropout_mode);
        if (!dropouts.empty()) dropouts[0] = hinted.first_dropout;
        pp1 = hinted.pp1_x;
        pp2 = hinted.pp2_x;
        pp3 = hinted.pp3_y;
        pp4 = hinted.pp4_y;
        // A component flagged use_my_metrics decides the advance even when the composite's own
        // instructions moved its phantoms.
        advance26 = cm ? cm->advance : hinted.advance;
        dropout_bits = hinted.outline_flags;
        out.bytecode_ran = true;
    }

    // Advance adjustments.
    bool hdmx_used = false;
    if (autohinted && ((a.mode >> 16) & 1) && ah_advance) advance26 = *ah_advance;
    // An hdmx width is already in whole pixels, 9 becoming 576 in 26.6, and it overrides the
    // advances found above. It holds for default outlines, so varied faces do not use it.
    if (a.hinting && !no_hdmx && a.use_hdmx && !coords) {
        if (const auto w = hdmx_advance_for_ppem(fd, glyph, static_cast<std::uint32_t>(sc.hint_ppem))) {
            advance26 = std::int32_t{*w} << 6;
            hdmx_used = true;
        }
    }
    out.mono_advance = advance26;
    // In mode 1 without an hdmx width, a composite's monochrome advance comes from the flagged
    // component. With none flagged it is the hinted advance if the glyph has instructions, else
    // the plain scaled one.
    if (target == 1 && !hdmx_used) {
        if (cm) out.mono_advance = cm->mono_advance;
        else if (composite) out.mono_advance = has_instructions ? advance26 : out.scaled_advance;
    }
    out.advance = advance26;
    out.pp1_x = pp1;
    out.pp2_x = pp2;
    out.pp3_y = pp3;
    out.pp4_y = pp4;

    // Boxes.
    const PointBoxes boxes = point_boxes(points, tags);
    const Box& cbox = boxes.control;
    out.cbox = out.outline_bounds = cbox;
    out.bbox = curve_bbox(points, tags, o.contour_ends, boxes);
    // Left and bottom round down and right and top round up. A box from 70 to 130 covers pixels 1
    // to 3, two columns.
    out.pixel_box = {cbox[0] >> 6, cbox[1] >> 6, wrap_add(cbox[2], 63) >> 6, wrap_add(cbox[3], 63) >> 6};

    if (autohinted) {
        const Synth v = autohint_vmetrics(fd, o, advance, ys, cbox, vertical, ph);
        out.has_autohint_vmetrics = 1;
        out.ah_vert_bearing_x = v.bearing_x;
        out.ah_vert_bearing_y = v.bearing_y;
        out.ah_vert_advance = v.advance;
    } else if (fd.vmtx) {
        // Goes back to whole font units and scales again, so the published values are those of
        // integer table metrics. An advance that would not be positive becomes 0.
        const auto top = static_cast<std::int16_t>(fixed::div_fix(std::int64_t{pp3} - cbox[3], sc.y_scale));
        const std::uint16_t adv =
            pp4 < pp3 ? static_cast<std::uint16_t>(fixed::div_fix(std::int64_t{pp3} - pp4, sc.y_scale)) : 0;
        out.has_native_vmetrics = 1;
        out.native_vert_bearing_y = mul_fix(sc.y_scale, top);
        out.native_vert_advance = mul_fix(adv, sc.y_scale);
    }

    // The move to the bitmap origin.
    const std::int32_t dx = pix_floor(cbox[0]), dy = pix_floor(cbox[1]);
    for (auto& p : points) {
        p.x = wrap_sub(p.x, dx);
        p.y = wrap_sub(p.y, dy);
    }
    font::LoadedOutline& lo = out.outline;
    lo.contours.assign(o.contour_ends.begin(), o.contour_ends.end());
    lo.n_contours = o.n_contours;
    const std::int32_t width = wrap_sub(wrap_add(cbox[2], 63) >> 6, cbox[0] >> 6);
    const std::int32_t rows = wrap_sub(wrap_add(cbox[3], 63) >> 6, cbox[1] >> 6);
    lo.bounds = {0, 0, width, rows};
    // The size switched glyph programs off, yet its scan-control settings still apply, so they
    // replace the bits gathered above.
    if (hinting_off) dropout_bits = tt::hinter::dropout_flags(*hinting_off);
    // Flag 0x100 lets mono_precision choose the finer grid for small sizes; auto-hinted outlines
    // go without it here. Hinted outlines of faces without glyf data also get 0x04.
    lo.flags = static_cast<std::uint32_t>(o.outline_flags) | dropout_bits | (!glyf && a.hinting ? 0x04U : 0U) |
               (sc.hint_ppem <= 23 && !autohinted ? 0x100U : 0U);
    return out;
}

// The peak of a cubic's 1-D control values above 0, by subdivision.
std::int64_t cubic_peak(std::int64_t q1, std::int64_t q2, std::int64_t q3, std::int64_t q4) {
    const auto mag = static_cast<std::uint32_t>(std::abs(q1) | std::abs(q2) | std::abs(q3) | std::abs(q4));
    if (mag == 0) return 0;  // a flat curve: no peak above 0
    // Small values are enlarged by up to 4 for precision and large ones reduced until the top bit
    // is at most bit 27. A magnitude of 100 has top bit 6, so the shift is capped at 2.
    const int shift = std::min(27 - (31 - std::countl_zero(mag)), 2);
    const auto sh = [&](std::int64_t v) { return shift > 0 ? v * (std::int64_t{1} << shift) : v >> -shift; };
    q1 = sh(q1);
    q2 = sh(q2);
    q3 = sh(q3);
    q4 = sh(q4);
    std::int64_t peak = 0;
    // Each turn keeps the half whose end and control add up to more. For 0, 100, 100, 0, scaled to
    // 0, 400, 400, 0, one halving gives 300, 300, 200, 0; the start is flat and highest, so the
    // peak is 300 >> 2 = 75. If both controls fall to 0 or below, the peak stays 0.
    while (q2 > 0 || q3 > 0) {
        if (q1 + q2 > q3 + q4) {
            q4 = q4 + q3;
            q3 = q3 + q2;
            q2 = q2 + q1;
            q4 = q4 + q3;
            q3 = q3 + q2;
            q4 = (q4 + q3) >> 3;
            q3 = q3 >> 2;
            q2 = q2 >> 1;
        } else {
            q1 = q1 + q2;
            q2 = q2 + q3;
            q3 = q3 + q4;
            q1 = q1 + q2;
            q2 = q2 + q3;
            q1 = (q1 + q2) >> 3;
            q2 = q2 >> 2;
            q3 = q3 >> 1;
        }
        if (q1 == q2 && q1 >= q3) {
            peak = q1;
            break;
        }
        if (q3 == q4 && q2 <= q4) {
            peak = q4;
            break;
        }
    }
    return shift > 0 ? peak >> shift : peak * (std::int64_t{1} << -shift);
}

}  // namespace

bool face_has_bytecode(const FontData& fd) noexcept { return has_bytecode(fd); }

Box control_box(std::span<const font::LoadedPoint> points) noexcept {
    // Without points the box is zeros; the inverted start below would otherwise leak out.
    if (points.empty()) return {};
    Box b{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    for (const auto& p : points) {
        b[0] = std::min(b[0], p.x);
        b[1] = std::min(b[1], p.y);
        b[2] = std::max(b[2], p.x);
        b[3] = std::max(b[3], p.y);
    }
    return b;
}

GlyphScale glyph_scale_for(const FontData& fd, bool has_style_metrics) {
    const tables::SizeState s = fd.working.get();
    // The hinting scale is for native hinting. Auto-hinted faces and calls with style metrics get
    // the size's plain scale, while the ppem and ratios are the same for both.
    const bool hint = !has_style_metrics && (has_bytecode(fd) || fd.loca.empty());
    return {hint ? s.hint_x_scale : s.x_scale, hint ? s.hint_y_scale : s.y_scale, s.hint_scale, s.hint_ppem,
            s.x_ratio, s.y_ratio, s.point_size};
}

Result<ScaledGlyph> scale_glyph_impl(const FontData& fd, std::uint16_t glyph, SharedMetrics style_metrics,
                                     std::uint64_t options, std::uint32_t mono, std::uint8_t target_mode,
                                     std::uint8_t direct_flag, std::uint16_t mode_high, const ExecContext* context,
                                     std::uint8_t use_hdmx) {
    const GlyphScale s = glyph_scale_for(fd, style_metrics != nullptr);
    // Builds the packed mode that scale takes apart. mode_high fills bytes 2 and 3: its low bit
    // admits the auto-hinter's advance, and its high byte turns hdmx off.
    const std::uint32_t mode = target_mode | std::uint32_t{direct_flag} << 8 | std::uint32_t{mode_high} << 16;
    return scale_glyph_impl_with_scale(fd, glyph, s, std::move(style_metrics), options, true, mono, mode, context,
                                       use_hdmx);
}

Result<ScaledGlyph> scale_glyph_impl_with_scale(const FontData& fd, std::uint16_t glyph, GlyphScale scale_,
                                                SharedMetrics style_metrics, std::uint64_t options, bool hinting,
                                                std::uint32_t mono, std::uint32_t mode, const ExecContext* context,
                                                std::uint8_t use_hdmx) {
    // A new counter for each top-level call, kept on this frame, so Walk's pointer stays valid
    // until scale returns.
    std::uint32_t loads = 0;
    const Args a{scale_, std::move(style_metrics), options, hinting, mono, mode, context, use_hdmx};
    return scale(fd, glyph, a, Walk{&loads, 0});
}

Result<std::int32_t> effective_composite_pp1x_fu(const FontData& fd, std::uint16_t glyph, const GlyphOutline& outline) {
    std::uint32_t loads = 0;
    return pp1x_fu(fd, glyph, outline, Walk{&loads, 0});
}

Result<VerticalPhantoms> vertical_phantom_font_units(const FontData& fd, std::uint16_t glyph, std::int32_t y_max,
                                                     std::size_t point_count,
                                                     std::span<const tt::glyf::CompositeComponent> components) {
    std::uint32_t loads = 0;
    return vertical_phantoms(fd, glyph, y_max, point_count, components, Walk{&loads, 0});
}

Result<ExecContext> prepare_native_bytecode_context(const FontData& fd, const GlyphScale& scale,
                                                    std::uint8_t target_mode) {
    tt::hinter::HinterParams params = font::hinter_params_for_active_size(fd, target_mode, false);
    // The active size supplies the other settings, but the caller's scale must win, as the glyph's
    // points use it too.
    params.scale = scale;
    const std::span<const std::int32_t> cvt = fd.cvt ? std::span<const std::int32_t>(*fd.cvt) : std::span<const std::int32_t>{};
    return tt::hinter::prepare_context_sharing(cvt, fd.fpgm, fd.prep, params);
}

// The first call copies the face data and later ones reuse that copy, giving the auto-hinter
// shared ownership that a plain reference could not.
std::shared_ptr<const FontData> shared_face_data_for_autohint(const FontData& fd) {
    auto snap = fd.autohint_snapshot.get();
    if (!snap) {
        auto copy = std::make_shared<FontData>(fd);
        copy->self = copy;
        snap = fd.autohint_snapshot.set_owned(std::move(copy));
    }
    // The copy was taken at some earlier size; the auto-hinter reads the current one.
    if (snap && snap.get() != &fd) {
        const tables::SizeState now = fd.working.get();
        if (snap->working.get() != now) snap->working.set(now);
    }
    return snap;
}

void tags_from_outline_points(const GlyphOutline& outline, std::vector<std::uint8_t>& tags) {
    tags.resize(outline.points.size());
    for (std::size_t i = 0; i < tags.size(); ++i) tags[i] = point_tag(outline, outline.points[i]);
}

std::optional<std::uint8_t> hdmx_advance_for_ppem(const FontData& fd, std::uint16_t glyph, std::uint32_t ppem) {
    // An hdmx record stores its ppem in one byte, so larger sizes cannot match.
    if (!fd.hdmx || ppem >= 256) return std::nullopt;
    const auto& records = fd.hdmx->records;
    std::size_t lo = 0, hi = records.size();
    // Binary search, so the records must be in ascending ppem order. A glyph beyond the matching
    // record's widths counts as having no width, not as zero.
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (records[mid].ppem == ppem) {
            if (glyph < records[mid].widths.size()) return records[mid].widths[glyph];
            return std::nullopt;
        }
        if (records[mid].ppem < ppem) lo = mid + 1;
        else hi = mid;
    }
    return std::nullopt;
}

void bbox_conic_to(Point26 last, Point26 control, Point26 to, Box& box) {
    // One axis: min and max at box[i] and box[i + 2].
    const auto axis = [&](std::int64_t a, std::int64_t c, std::int64_t b, std::size_t i) {
        box[i] = std::min(box[i], static_cast<std::int32_t>(b));
        box[i + 2] = std::max(box[i + 2], static_cast<std::int32_t>(b));
        // The end point joined the box above; a control value inside the box needs no more work,
        // as a conic stays within the hull of its points.
        if (c >= box[i] && c <= box[i + 2]) return;
        // The conic's extreme value on one axis. With both ends at 0 and the control at 100 it is
        // 100 + (-100 * -100) / -200 = 50. The clamp keeps it in 32 bits.
        const std::int64_t e = c + fixed::ft_mul_div_long(a - c, b - c, (a - c) + (b - c));
        const auto v = static_cast<std::int32_t>(std::clamp<std::int64_t>(e, INT32_MIN, INT32_MAX));
        box[i] = std::min(box[i], v);
        box[i + 2] = std::max(box[i + 2], v);
    };
    axis(last.x, control.x, to.x, 0);
    axis(last.y, control.y, to.y, 1);
}

// Shifts the values so the current limit is 0, and cubic_peak returns how far the curve goes
// beyond it. With max 50 and values 0, 100, 100, 0 the overshoot is 25 and max becomes 75. The
// lower limit does the same with signs reversed.
void bbox_cubic_check(std::int64_t p1, std::int64_t p2, std::int64_t p3, std::int64_t p4, std::int32_t& min,
                      std::int32_t& max) {
    if (p2 > max || p3 > max)
        max = static_cast<std::int32_t>(max + cubic_peak(p1 - max, p2 - max, p3 - max, p4 - max));
    if (p2 < min || p3 < min)
        min = static_cast<std::int32_t>(min - cubic_peak(min - p1, min - p2, min - p3, min - p4));
}

namespace {

PointBoxes point_boxes(std::span<const font::LoadedPoint> points, std::span<const std::uint8_t> tags) noexcept {
    if (points.empty()) return {};
    // Each point joins the box of its kind; the control box is the two together.
    Box on{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    Box off = on;
    const auto add = [](Box& box, const font::LoadedPoint& p) {
        box[0] = std::min(box[0], p.x);
        box[1] = std::min(box[1], p.y);
        box[2] = std::max(box[2], p.x);
        box[3] = std::max(box[3], p.y);
    };
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (((i < tags.size() ? tags[i] : points[i].on_curve) & 3) == 1)
            add(on, points[i]);
        else
            add(off, points[i]);
    }
    return {{std::min(on[0], off[0]), std::min(on[1], off[1]), std::max(on[2], off[2]), std::max(on[3], off[3])}, on};
}

// Starts from the on-curve box and widens it where curves bulge past it. An outline whose tags or
// contour ends do not fit the expected pattern gets the control box instead, which holds its
// curves in any case.
Box curve_bbox(std::span<const font::LoadedPoint> points, std::span<const std::uint8_t> tags,
               std::span<const std::uint16_t> contours, const PointBoxes& boxes) {
    if (contours.empty() || points.empty()) return {};
    const Box& cbox = boxes.control;
    Box box = boxes.on;
    // Curves stay inside their control box, so if the on-curve points already reach its edges, no
    // curve has to be examined.
    if (box == cbox) return box;
    const auto tag = [&](std::size_t i) -> std::uint8_t { return (i < tags.size() ? tags[i] : points[i].on_curve) & 3; };
    const auto pt = [&](std::size_t i) { return Point26{points[i].x, points[i].y}; };
    const auto mid = [](Point26 a, Point26 b) {
        return Point26{static_cast<std::int32_t>((std::int64_t{a.x} + b.x) / 2),
                       static_cast<std::int32_t>((std::int64_t{a.y} + b.y) / 2)};
    };
    const auto cubic = [&](Point26 from, Point26 c1, Point26 c2, Point26 to) {
        if (c1.x < box[0] || c1.x > box[2] || c2.x < box[0] || c2.x > box[2])
            bbox_cubic_check(from.x, c1.x, c2.x, to.x, box[0], box[2]);
        if (c1.y < box[1] || c1.y > box[3] || c2.y < box[1] || c2.y > box[3])
            bbox_cubic_check(from.y, c1.y, c2.y, to.y, box[1], box[3]);
    };
    std::size_t first = 0;
    for (const std::uint16_t end : contours) {
        std::size_t last = end;
        if (last < first || last >= points.size()) return cbox;
        Point26 start = pt(first);
        const std::uint8_t t0 = tag(first);
        if (t0 == 2) return cbox;
        std::size_t i = first;  // the next point to read
        bool control_pending = false;
        Point26 control{};
        if (t0 == 0) {
            // A contour may begin with a conic control. It then starts at its last point if that
            // is on the curve, which is taken off the end so it is not visited twice, or else
            // midway between the two controls.
            if (tag(last) == 1) {
                start = pt(last);
                --last;
            } else {
                start = mid(start, pt(last));
            }
            control = pt(first);
            control_pending = true;
        }
        ++i;
        Point26 from = start;
        bool closed = false;
        while (!closed) {
            if (control_pending) {
                if (i > last) {
                    bbox_conic_to(from, control, start, box);
                    closed = true;
                    break;
                }
                const Point26 v = pt(i);
                const std::uint8_t t = tag(i);
                ++i;
                if (t == 1) {
                    bbox_conic_to(from, control, v, box);
                    from = v;
                    control_pending = false;
                } else if (t == 0) {
                    // Two conic controls in a row imply an on-curve point halfway between them:
                    // the first arc ends there and the next begins.
                    const Point26 m = mid(control, v);
                    bbox_conic_to(from, control, m, box);
                    from = m;
                    control = v;
                } else {
                    return cbox;
                }
                continue;
            }
            // A straight closing edge cannot widen the box, since its ends are on-curve points the
            // box already holds.
            if (i > last) break;
            const std::uint8_t t = tag(i);
            if (t == 1) {
                from = pt(i);
                ++i;
            } else if (t == 0) {
                control = pt(i);
                control_pending = true;
                ++i;
            } else {
                // Cubic controls come in pairs. The point after them ends the curve, or the
                // contour's start does if the pair was last.
                if (i + 1 > last || tag(i + 1) != 2) return cbox;
                const Point26 c1 = pt(i), c2 = pt(i + 1);
                i += 2;
                const Point26 to = i <= last ? pt(i) : start;
                cubic(from, c1, c2, to);
                if (i > last) break;
                from = to;
                ++i;
            }
        }
        // Taken from end, since last may have been lowered when the contour started at its final
        // point.
        first = std::size_t{end} + 1;
    }
    return box;
}

}  // namespace

Box exact_bbox(std::span<const font::LoadedPoint> points, std::span<const std::uint8_t> tags,
               std::span<const std::uint16_t> contours, const Box& cbox) {
    PointBoxes boxes = point_boxes(points, tags);
    // The caller's control box replaces the measured one, so it serves both as the shortcut test
    // and as the answer for malformed outlines.
    boxes.control = cbox;
    return curve_bbox(points, tags, contours, boxes);
}

}  // namespace glyphmill::scaler
