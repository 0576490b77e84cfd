// The TrueType outline loader: loca lookup, simple glyphs, composite assembly, gvar deltas
// and the optional scaling to 26.6.

#include "glyf.hpp"

#include <algorithm>
#include <string>
#include <tuple>

#include "../be_reader.hpp"
#include "../fixed.hpp"

namespace glyphmill::tt::glyf {

namespace {

using fixed::div_fix;
using fixed::mul_fix;
using fixed::wrap_add;
using fixed::wrap_shl;
using fixed::wrap_sub;

std::unexpected<FontError> outline_error(const char* m) { return std::unexpected(FontError::invalid_outline(m)); }

// Rounds 16.16 to an integer with halves going up: 0x8000 gives 1 and -0x8000 gives 0. The sum is
// taken in 64 bits so that a delta near the top of the range does not overflow.
std::int32_t round_delta(std::int32_t d) noexcept { return static_cast<std::int32_t>((std::int64_t{d} + 0x8000) >> 16); }

// Reads checked by the caller against the glyph's length; a failure here would be a
// loader fault, reported as an invalid outline rather than read outside.
class GlyphBytes {
public:
    explicit GlyphBytes(std::span<const std::uint8_t> g) : r_(g, "glyf: data out of range") {}
    [[nodiscard]] std::size_t size() const noexcept { return r_.size(); }
    [[nodiscard]] bool has(std::size_t off, std::size_t n) const noexcept { return r_.has(off, n); }
    // This read and the two below index the bytes directly, without a bounds test. The caller must
    // have compared the offset with size() or called has() first; the ten header bytes are covered
    // by the length test in load_counted.
    [[nodiscard]] std::uint8_t u8(std::size_t off) const noexcept { return r_.data()[off]; }
    [[nodiscard]] std::uint16_t u16(std::size_t off) const noexcept {
        return static_cast<std::uint16_t>((r_.data()[off] << 8) | r_.data()[off + 1]);
    }
    [[nodiscard]] std::int16_t i16(std::size_t off) const noexcept { return static_cast<std::int16_t>(u16(off)); }

private:
    BeReader r_;
};

// Coordinates are stored as differences from the previous point, with the x values in one run and
// the y values in the next. The offset is passed by reference and left after the last byte used,
// so the y call starts where the x call stopped. There must be at least as many points as flags.
Result<std::int32_t> read_coordinates(const GlyphBytes& g, std::size_t& off, std::span<const std::uint8_t> flags,
                                      std::span<GlyphPoint> points, bool is_x) {
    const std::uint8_t short_bit = is_x ? 0x02 : 0x04;
    const std::uint8_t same_bit = is_x ? 0x10 : 0x20;
    std::int32_t v = 0;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        const std::uint8_t f = flags[i];
        // The two bits select the encoding. With the short bit, one unsigned byte follows and the
        // other bit is its sign, set for plus. Without it, a set bit repeats the previous value
        // and a clear bit announces a signed 16-bit difference. From 0, a short +50, a repeat and
        // a long -20 give 50, 50 and 30.
        if (f & short_bit) {
            if (!g.has(off, 1)) return outline_error(is_x ? "glyf: x short overflow" : "glyf: y short overflow");
            const std::int32_t d = g.u8(off++);
            v = (f & same_bit) ? wrap_add(v, d) : wrap_sub(v, d);
        } else if (!(f & same_bit)) {
            if (!g.has(off, 2)) return outline_error(is_x ? "glyf: x long overflow" : "glyf: y long overflow");
            v = wrap_add(v, g.i16(off));
            off += 2;
        }
        (is_x ? points[i].x : points[i].y) = v;
    }
    return v;
}

Result<GlyphOutline> load_simple(const GlyphBytes& g, std::int32_t contours, const hmtx::HmtxTable& metrics,
                                 std::uint16_t glyph) {
    const auto c = static_cast<std::size_t>(contours);
    const std::size_t size = g.size();
    // The fixed part is the 10-byte header, two bytes per contour end and the two-byte instruction
    // length, so the reads up to that length are covered here.
    if (12 + 2 * c > size) return outline_error("glyf: end_pts overflow");
    GlyphOutline out;
    out.contour_ends.reserve(c);
    for (std::size_t i = 0; i < c; ++i) {
        const std::uint16_t e = g.u16(10 + 2 * i);
        // Strict growth rules out empty contours and makes the last end the largest, which the
        // point count below depends on.
        if (i > 0 && e <= out.contour_ends.back())
            return outline_error("glyf: contour endpoints are not strictly increasing");
        out.contour_ends.push_back(e);
    }
    // Ends are inclusive point indices, so ends of 3 and 7 mean 8 points. Without contours there
    // is no last end to read.
    const std::size_t n = c == 0 ? 0 : std::size_t{out.contour_ends.back()} + 1;
    const std::size_t ins_len = g.u16(10 + 2 * c);
    const std::size_t ins_at = 12 + 2 * c;
    if (ins_at + ins_len > size) return outline_error("glyf: simple instructions overflow");
    out.instructions.reserve(ins_len);
    for (std::size_t i = 0; i < ins_len; ++i) out.instructions.push_back(g.u8(ins_at + i));

    if (n > 0) {
        std::vector<std::uint8_t> flags;
        flags.reserve(n);
        std::size_t off = ins_at + ins_len;
        while (flags.size() < n) {
            if (off >= size) return outline_error("glyf: flags overflow");
            const std::uint8_t f = g.u8(off);
            flags.push_back(f);
            // Bit 0x08 says that the next byte counts further copies of this flag. A flag of 0x09
            // followed by 3 describes four points, the first of which has already been pushed.
            if (f & 0x08) {
                if (off + 1 >= size) return outline_error("glyf: repeat count overflow");
                const std::size_t r = g.u8(off + 1);
                // Checked before inserting, so the flag list ends at exactly n entries and matches
                // the points one to one.
                if (flags.size() + r > n) return outline_error("glyf: repeat count exceeds point count");
                flags.insert(flags.end(), r, f);
                off += 2;
            } else {
                off += 1;
            }
        }
        out.points.resize(n);
        GM_TRY(read_coordinates(g, off, flags, out.points, true));
        GM_TRY(read_coordinates(g, off, flags, out.points, false));
        for (std::size_t i = 0; i < n; ++i) {
            out.points[i].flag = flags[i];
            out.points[i].on_curve = flags[i] & 1;
        }
        // Only the first point's flag carries this outline-wide bit. load_composite maps its own
        // 0x400 component flag to the same 0x40.
        out.outline_flags = flags[0] & 0x40;
    }
    // The box comes from the glyph header in font units. apply_simple_variation may recompute it,
    // but scale_simple changes the points alone, so it stays unscaled.
    out.x_min = out.header_x_min = g.i16(2);
    out.y_min = g.i16(4);
    out.x_max = g.i16(6);
    out.y_max = out.header_y_max = g.i16(8);
    out.lsb = GM_TRY(lsb_of(metrics, glyph));
    out.n_contours = static_cast<std::uint16_t>(c);
    return out;
}

void scale_simple(GlyphOutline& o, const GlyphLoadOptions& opt) {
    for (auto& p : o.points) {
        if (opt.variations_active) {
            // With variations the product is formed with six extra fraction bits and then rounded,
            // the same formula load_composite uses on unrounded points. At a scale of 0x8000, 100
            // becomes 6400, then 3200, then 50.
            p.x = (mul_fix(wrap_shl(p.x, 6), opt.x_scale) + 32) >> 6;
            p.y = (mul_fix(wrap_shl(p.y, 6), opt.y_scale) + 32) >> 6;
        } else {
            p.x = mul_fix(p.x, opt.x_scale);
            p.y = mul_fix(p.y, opt.y_scale);
        }
    }
}

// Component loads of one top-level load. Nesting is bounded, but a hostile tree of shared
// components (each holding the next twice) would otherwise take 2^100 loads.
constexpr std::uint32_t MAX_COMPONENT_LOADS = 65535;

Result<GlyphOutline> load_counted(const FileRange& glyf, const FileRange& loca,
                                  std::uint16_t loca_format, std::uint16_t glyph, const hmtx::HmtxTable& metrics,
                                  const GlyphLoadOptions& options, std::uint32_t& loads);

// Builds the outline by loading the components in order through load_counted, which comes back
// here for nested composites. Each child is transformed, shifted and appended, so later components
// can attach to points placed by earlier ones. Children arrive already varied and scaled as the
// options ask.
Result<GlyphOutline> load_composite(const GlyphBytes& g, std::span<const std::uint8_t> glyph_data,
                                    const FileRange& glyf, const FileRange& loca,
                                    std::uint16_t loca_format, std::uint16_t glyph, const hmtx::HmtxTable& metrics,
                                    const GlyphLoadOptions& opt, std::uint32_t& loads) {
    auto parsed = GM_TRY(parse_composite_components(glyph_data));
    // Varying the offsets must come before the placement below. The outlines of the components get
    // their own deltas when they are loaded, since the child options carry the same gvar and
    // coordinates.
    if (opt.gvar) GM_TRY_VOID(apply_composite_variation(glyph, parsed.components, *opt.gvar, opt.coords));

    GlyphOutline out;
    out.outline_flags = (!parsed.components.empty() && (parsed.components[0].flags & 0x400)) ? 0x40 : 0;
    std::uint32_t contour_total = 0;
    GlyphLoadOptions child_opt = opt;
    child_opt.depth = static_cast<std::uint8_t>(opt.depth + 1);
    std::vector<GlyphPoint> moved;
    for (const auto& comp : parsed.components) {
        // The counter is shared by reference through the whole tree, so it limits the total work,
        // while the depth test limits nesting.
        if (++loads > MAX_COMPONENT_LOADS) return outline_error("glyf: composite has too many components");
        GlyphOutline child = GM_TRY(load_counted(glyf, loca, loca_format, comp.glyph_index, metrics, child_opt, loads));
        moved.assign(child.points.begin(), child.points.end());
        // A child has unrounded points when it is a simple glyph that received deltas. For other
        // children, nested composites included, the points as loaded are used.
        const bool unrounded = opt.scale_points & 1 && child.unrounded_points.has_value();
        for (std::size_t i = 0; i < moved.size(); ++i) {
            std::int32_t x = moved[i].x;
            std::int32_t y = moved[i].y;
            if (unrounded && i < child.unrounded_points->size()) {
                // Scaling from the unrounded position avoids rounding twice. A point at 100 with a
                // delta of 0.5 is held as 6432; at a scale of 2.0 that gives 201, while the
                // rounded 101 would give 202.
                x = (mul_fix((*child.unrounded_points)[i].first, opt.x_scale) + 32) >> 6;
                y = (mul_fix((*child.unrounded_points)[i].second, opt.y_scale) + 32) >> 6;
            }
            // Both lines need the untransformed pair, hence the copies in x and y: reading
            // moved[i].x in the second line would use the value just overwritten.
            moved[i].x = wrap_add(mul_fix(comp.xx, x), mul_fix(comp.xy, y));
            moved[i].y = wrap_add(mul_fix(comp.yx, x), mul_fix(comp.yy, y));
        }
        std::int32_t dx = 0;
        std::int32_t dy = 0;
        if (comp.args_are_xy_values) {
            // The offset must be in the units of the points. When the points are scaled it is
            // scaled too, without grid rounding; otherwise it stays in font units and
            // component_xy_offset may snap it.
            if (opt.scale_points & 1) {
                dx = mul_fix(comp.argument1, opt.x_scale);
                dy = mul_fix(comp.argument2, opt.y_scale);
            } else {
                std::tie(dx, dy) = component_xy_offset(
                    comp, {(opt.round_offsets & 1) != 0, opt.round_x_scale, opt.round_y_scale});
            }
        } else {
            // Here the arguments are point numbers: one in the outline built so far, one in the
            // transformed child. The shift makes the two coincide, so a parent at (300, 0) and an
            // own point at (120, 10) give (180, -10). A negative number becomes huge when unsigned
            // and fails the range test, as does a first component, which has no parent points yet.
            const auto parent = static_cast<std::uint32_t>(comp.argument1);
            const auto own = static_cast<std::uint32_t>(comp.argument2);
            if (parent >= out.points.size() || own >= moved.size())
                return std::unexpected(FontError(FontErrorKind::InvalidComposite));
            dx = wrap_sub(out.points[parent].x, moved[own].x);
            dy = wrap_sub(out.points[parent].y, moved[own].y);
        }
        // Staying below 65536 points lets the base and the shifted contour ends fit in 16 bits.
        if (out.points.size() + moved.size() >= 65536) return std::unexpected(FontError(FontErrorKind::ArrayTooLarge));
        contour_total += child.n_contours;
        if (contour_total > 0xFFFF) return std::unexpected(FontError(FontErrorKind::ArrayTooLarge));
        const auto base = static_cast<std::uint16_t>(out.points.size());
        for (const auto& p : moved)
            out.points.push_back({wrap_add(p.x, dx), wrap_add(p.y, dy), p.flag, static_cast<std::uint8_t>(p.on_curve & 1)});
        // The child's ends count from its own first point. After 8 points, an end of 3 becomes 11.
        for (const auto e : child.contour_ends) out.contour_ends.push_back(static_cast<std::uint16_t>(e + base));
        // These are overwritten on each pass, so the values of the last component remain. The
        // composite's own header value goes to header_x_min.
        out.x_min = child.x_min;
        out.lsb = child.lsb;
    }
    if (opt.load_composite_instructions && !out.points.empty() && parsed.has_instructions) {
        const std::size_t at = parsed.instructions_offset;
        // The length field has to be readable before it can be used to check the bytes that follow
        // it.
        if (!g.has(at, 2)) return outline_error("glyf: composite instruction length overflow");
        const std::size_t len = g.u16(at);
        if (!g.has(at, 2 + len)) return outline_error("glyf: composite instructions overflow");
        out.instructions.assign(glyph_data.begin() + static_cast<std::ptrdiff_t>(at + 2),
                                glyph_data.begin() + static_cast<std::ptrdiff_t>(at + 2 + len));
    }
    out.components = std::move(parsed.components);
    // The rest of the box is taken from the composite's header, neither varied nor scaled, even
    // when the points are.
    out.y_min = g.i16(4);
    out.x_max = g.i16(6);
    out.y_max = out.header_y_max = g.i16(8);
    out.header_x_min = g.i16(2);
    out.n_contours = static_cast<std::uint16_t>(contour_total);
    out.is_composite = 1;
    return out;
}

}  // namespace

Result<std::int32_t> advance_of(const hmtx::HmtxTable& metrics, std::uint16_t glyph) {
    return GM_TRY(metrics.advance(glyph));
}

Result<std::int32_t> lsb_of(const hmtx::HmtxTable& metrics, std::uint16_t glyph) {
    return GM_TRY(metrics.bearing(glyph));
}

// For callers that can go on without an advance: a failed lookup counts as 0 instead of being
// passed on as an error.
std::int32_t advance_or_zero(const hmtx::HmtxTable& metrics, std::uint16_t glyph) {
    return metrics.advance(glyph).value_or(0);
}

// Records have no stored count; the 0x20 flag of each one says whether another follows, so at
// least one is read. Every record is checked twice, first for its flags and glyph index, then for
// the full length those flags imply.
Result<ParsedComponents> parse_composite_components(std::span<const std::uint8_t> glyph) {
    const GlyphBytes g(glyph);
    ParsedComponents out;
    std::size_t off = 10;
    std::uint16_t flags = 0;
    do {
        if (!g.has(off, 4)) return outline_error("glyf: composite header overflow");
        flags = g.u16(off);
        CompositeComponent c;
        c.flags = flags;
        c.glyph_index = g.u16(off + 2);
        const std::size_t arg_bytes = (flags & 0x01) ? 4 : 2;
        // If several transform flags are set, the first in this order wins. The branches below
        // test in the same order, so the bytes read match the bytes skipped. Word arguments with a
        // single scale make a record of 4 + 4 + 2 = 10 bytes.
        const std::size_t transform_bytes = (flags & 0x08) ? 2 : (flags & 0x40) ? 4 : (flags & 0x80) ? 8 : 0;
        if (!g.has(off, 4 + arg_bytes + transform_bytes)) return outline_error("glyf: composite component overflow");
        std::size_t at = off + 4;
        // Words are read as signed for offsets and point numbers alike. Bytes are signed only as
        // offsets (0x02), since point numbers go up to 255.
        if (flags & 0x01) {
            c.argument1 = g.i16(at);
            c.argument2 = g.i16(at + 2);
        } else if (flags & 0x02) {
            c.argument1 = static_cast<std::int8_t>(g.u8(at));
            c.argument2 = static_cast<std::int8_t>(g.u8(at + 1));
        } else {
            c.argument1 = g.u8(at);
            c.argument2 = g.u8(at + 1);
        }
        at += arg_bytes;
        // Multiplying by 4 turns 2.14 into 16.16: 0x4000, which is 1.0, becomes 0x10000.
        const auto f2dot14 = [&](std::size_t k) { return std::int32_t{g.i16(at + 2 * k)} * 4; };
        if (flags & 0x08) {
            c.xx = c.yy = f2dot14(0);
            c.xy = c.yx = 0;
        } else if (flags & 0x40) {
            c.xx = f2dot14(0);
            c.yy = f2dot14(1);
            c.xy = c.yx = 0;
        } else if (flags & 0x80) {
            // The file stores the matrix by columns, so yx comes before xy. Swapping them would
            // turn a rotation the other way.
            c.xx = f2dot14(0);
            c.yx = f2dot14(1);
            c.xy = f2dot14(2);
            c.yy = f2dot14(3);
        }
        c.args_are_xy_values = (flags >> 1) & 1;
        c.round_xy_to_grid = (flags >> 2) & 1;
        c.use_my_metrics = (flags >> 9) & 1;
        out.components.push_back(c);
        off = at + transform_bytes;
    } while (flags & 0x20);
    // The flags left over from the last component decide this, and off then points at the
    // instruction length that load_composite reads.
    out.has_instructions = (flags & 0x100) != 0;
    out.instructions_offset = off;
    return out;
}

// Snapping scales the offset to 26.6 pixels, rounds to a whole pixel and divides back, so the
// result stays in font units. At a scale of 0x8000, 100 gives 50, rounds to 64 and returns as 128.
std::pair<std::int32_t, std::int32_t> component_xy_offset(const CompositeComponent& c,
                                                          const OffsetRounding& rounding) noexcept {
    if (!c.round_xy_to_grid || !rounding.enabled) return {c.argument1, c.argument2};
    const auto snap = [](std::int32_t a, std::int32_t scale) {
        const std::int32_t r = fixed::pix_floor(mul_fix(a, scale) + 32);
        return div_fix(r, scale);
    };
    return {snap(c.argument1, rounding.x_scale), snap(c.argument2, rounding.y_scale)};
}

// gvar treats a composite as a list of points, one per component, whose coordinates are its
// offsets. They are passed in 16.16, and the rounded deltas are added to the arguments in place.
Status apply_composite_variation(std::uint16_t glyph, std::span<CompositeComponent> components,
                                 const gvar::GvarTable& gvar, std::span<const std::int32_t> coords) {
    const std::size_t k = components.size();
    if (k == 0) return {};
    FixedPoints ref;
    std::vector<std::uint16_t> ends;
    ref.reserve(k);
    ends.reserve(k);
    for (std::size_t i = 0; i < k; ++i) {
        ref.emplace_back(wrap_shl(components[i].argument1, 16), wrap_shl(components[i].argument2, 16));
        // Ending a contour at each component keeps them separate, so a missing delta is not
        // interpolated from neighbouring components.
        ends.push_back(static_cast<std::uint16_t>(std::min<std::size_t>(i, 0xFFFF)));
    }
    const gvar::GvarOutline reference{ref, ends};
    // The extra four are the phantom points that follow the real ones in gvar data. Their deltas
    // are not used; the minimum below cuts them off.
    const auto deltas = GM_TRY(gvar::GvarTable::glyph_deltas_fixed_inner(gvar, glyph, k + 4, coords, &reference));
    if (!deltas) return {};
    const std::size_t m = std::min(deltas->size(), k);
    for (std::size_t i = 0; i < m; ++i) {
        // Point numbers are not distances, so a delta must not change them.
        if (!components[i].args_are_xy_values) continue;
        components[i].argument1 = wrap_add(components[i].argument1, round_delta((*deltas)[i].first));
        components[i].argument2 = wrap_add(components[i].argument2, round_delta((*deltas)[i].second));
    }
    return {};
}

// Moves the points by their deltas and keeps two results: rounded font units in the points, and
// 26.6 font units for a parent composite to scale. Without deltas the outline comes back as it
// was, with no unrounded points.
Result<GlyphOutline> apply_simple_variation(std::uint16_t glyph, GlyphOutline outline, const gvar::GvarTable& gvar,
                                            std::span<const std::int32_t> coords) {
    const std::size_t n = outline.points.size();
    FixedPoints ref;
    ref.reserve(n);
    for (const auto& p : outline.points) ref.emplace_back(wrap_shl(p.x, 16), wrap_shl(p.y, 16));
    const gvar::GvarOutline reference{ref, outline.contour_ends};
    const auto deltas = GM_TRY(gvar::GvarTable::glyph_deltas_fixed_inner(gvar, glyph, n + 4, coords, &reference));
    if (!deltas) return outline;
    const std::size_t m = std::min(deltas->size(), n);
    FixedPoints unrounded;
    unrounded.reserve(m);
    for (std::size_t j = 0; j < m; ++j) {
        auto& p = outline.points[j];
        const auto [dx, dy] = (*deltas)[j];
        // Takes 16.16 to 26.6 with rounding: 0x8000, a half, becomes 32.
        const auto frac = [](std::int32_t d) { return static_cast<std::int32_t>((std::int64_t{d} + 0x200) >> 10); };
        // This has to come before the two updates below, or the delta would be added twice.
        unrounded.emplace_back(wrap_add(wrap_shl(p.x, 6), frac(dx)), wrap_add(wrap_shl(p.y, 6), frac(dy)));
        p.x = wrap_add(p.x, round_delta(dx));
        p.y = wrap_add(p.y, round_delta(dy));
    }
    outline.unrounded_points = std::move(unrounded);
    if (n == 0) {
        // With no points there is nothing to measure, and points[0] must not be touched.
        outline.x_min = outline.y_min = outline.x_max = outline.y_max = outline.header_x_min = 0;
    } else {
        outline.x_min = outline.x_max = outline.points[0].x;
        outline.y_min = outline.y_max = outline.points[0].y;
        for (const auto& p : outline.points) {
            outline.x_min = std::min(outline.x_min, p.x);
            outline.x_max = std::max(outline.x_max, p.x);
            outline.y_min = std::min(outline.y_min, p.y);
            outline.y_max = std::max(outline.y_max, p.y);
        }
    }
    return outline;
}

namespace {

Result<GlyphOutline> load_counted(const FileRange& glyf, const FileRange& loca,
                                  std::uint16_t loca_format, std::uint16_t glyph, const hmtx::HmtxTable& metrics,
                                  const GlyphLoadOptions& options, std::uint32_t& loads) {
    if (options.depth > MAX_COMPOSITE_DEPTH) return outline_error("glyf: composite recursion too deep");
    const auto range = GM_TRY(loca_range(loca, loca_format, glyph));
    if (!range) {
        // A bad index at the top level is the caller's argument; deeper down it comes from the
        // font's own component record, so the error kind differs.
        if (options.depth == 0) return std::unexpected(FontError::invalid_argument("loca: glyph index out of range"));
        return std::unexpected(FontError(FontErrorKind::InvalidComposite));
    }
    auto [start, end] = *range;
    const std::size_t entry = loca_format != 0 ? 4 : 2;
    const auto limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(glyf.size(), 0xFFFFFFFFU));
    // loca has one more entry than there are glyphs, so the last glyph is the entry count minus 2.
    // A short loca of 8 bytes has 4 entries, and glyph 2 is the last.
    const bool is_last = loca.size() / entry - 2 == glyph;
    bool empty = start > limit;
    // An end beyond the table is cut back for the last glyph, but makes another glyph empty.
    if (!empty && end > limit) {
        if (is_last)
            end = limit;
        else
            empty = true;
    }
    // An end before the start is replaced by the end of the table, which also keeps the size from
    // wrapping.
    if (!empty && end < start) end = limit;
    // An empty glyph, such as a space, is a success with a default outline; its bearing is not
    // looked up.
    if (empty || end == start) return GlyphOutline{};
    const std::uint64_t size = end - start;
    if (std::uint64_t{start} + size > glyf.size()) return outline_error("glyf: data out of range");
    if (size < 10) return outline_error("glyf: glyph too short");
    const auto data = GM_TRY(glyf.fetch(start, size));
    const GlyphBytes g(data);
    const std::int16_t contours = g.i16(0);
    // A negative contour count marks a composite. It returns before the steps below because its
    // components have already been varied and scaled one by one.
    if (contours < 0) return load_composite(g, data, glyf, loca, loca_format, glyph, metrics, options, loads);

    GlyphOutline out = GM_TRY(load_simple(g, contours, metrics, glyph));
    // Variation precedes scaling because deltas are in font units.
    if (options.gvar) out = GM_TRY(apply_simple_variation(glyph, std::move(out), *options.gvar, options.coords));
    if ((options.scale_points & 1) && !out.points.empty()) scale_simple(out, options);
    return out;
}

}  // namespace

// A glyph's extent is its own offset and the next one, so two entries must fit: glyph 5 in the
// short format needs 14 bytes. Too short a table gives none, while a failed read is an error. The
// offsets are returned as stored, and load_counted sorts out bad ones.
Result<std::optional<std::pair<std::uint32_t, std::uint32_t>>> loca_range(const FileRange& loca,
                                                                         std::uint16_t loca_format,
                                                                         std::uint16_t glyph) {
    const std::size_t entry = loca_format != 0 ? 4 : 2;
    const std::uint64_t at = std::uint64_t{glyph} * entry;
    if (at + 2 * entry > loca.size()) return std::nullopt;
    const BeReader r(GM_TRY(loca.fetch(at, 2 * entry)), "loca: glyph index out of range");
    if (entry == 4) return std::pair{GM_TRY(r.u32(0)), GM_TRY(r.u32(4))};
    // Short entries hold half the offset, so 0x0100 means byte 0x200.
    return std::pair{std::uint32_t{GM_TRY(r.u16(0))} * 2, std::uint32_t{GM_TRY(r.u16(2))} * 2};
}

Result<GlyphOutline> load_glyph_inner(const FileRange& glyf, const FileRange& loca,
                                      std::uint16_t loca_format, std::uint16_t glyph, const hmtx::HmtxTable& metrics,
                                      const GlyphLoadOptions& options) {
    // The count starts afresh for each top-level load and covers components, not the top glyph
    // itself.
    std::uint32_t loads = 0;
    return load_counted(glyf, loca, loca_format, glyph, metrics, options, loads);
}

}  // namespace glyphmill::tt::glyf
