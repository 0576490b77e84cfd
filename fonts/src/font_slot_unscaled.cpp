// Unscaled glyph loads: the glyph in font units, and a composite's own records.

#include <algorithm>
#include <limits>

#include "fixed.hpp"
#include "font.hpp"
#include "scaler.hpp"

namespace glyphmill::font {

namespace {

using Box = std::array<std::int32_t, 4>;

using detail::half;

// The result is {min x, min y, max x, max y} over on-curve and off-curve points alike, with x
// measured after x_shift is taken away. The extremes start inverted, so an empty vector would
// return them inverted: both callers deal with empty outlines before they get here.
Box control_box(const std::vector<tt::glyf::GlyphPoint>& points, std::int32_t x_shift) {
    Box b{std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max(),
          std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min()};
    for (const auto& p : points) {
        const std::int32_t x = p.x - x_shift;
        b[0] = std::min(b[0], x);
        b[1] = std::min(b[1], p.y);
        b[2] = std::max(b[2], x);
        b[3] = std::max(b[3], p.y);
    }
    return b;
}

// Left and bottom are floored and the top is rounded up to whole multiples of 64, so the origin
// never cuts into the box. A box {-10, -70, 100, 130} gives {-1, -2, 3}: the shift rounds negative
// values down, where a division would round them toward zero.
std::array<std::int32_t, 3> origin_of(const Box& b) { return {b[0] >> 6, b[1] >> 6, (b[3] + 63) >> 6}; }

}  // namespace

// The points are shifted here but the box is stored as given, so the caller must have computed it
// with the same x_shift. Of on_curve just the lowest bit is kept, while the tags are built from
// the source outline.
LoadedOutline no_scale_slot_outline(const tt::glyf::GlyphOutline& outline, std::int32_t x_shift, const Box& box) {
    LoadedOutline o;
    o.contours = outline.contour_ends;
    o.points.reserve(outline.points.size());
    for (const auto& p : outline.points)
        o.points.push_back({fixed::wrap_sub(p.x, x_shift), p.y, static_cast<std::uint8_t>(p.on_curve & 1)});
    scaler::tags_from_outline_points(outline, o.tags);
    o.n_contours = outline.n_contours;
    o.flags = static_cast<std::uint32_t>(outline.outline_flags);
    o.bounds = box;
    return o;
}

LoadedOutline no_scale_render_outline(const tt::glyf::GlyphOutline& outline, std::int32_t x_shift, const Box& box) {
    LoadedOutline o = no_scale_slot_outline(outline, x_shift, box);
    // Clearing the low six bits moves the outline by whole multiples of 64, so the position inside
    // a cell survives. With box[0] = 130 the move is 128 and a point at 130 lands on 2; with
    // box[0] = -10 the move is -64 and that point lands on 54.
    const std::int32_t dx = box[0] & ~63, dy = box[1] & ~63;
    for (auto& p : o.points) {
        p.x = fixed::wrap_sub(p.x, dx);
        p.y = fixed::wrap_sub(p.y, dy);
    }
    // From here the bounds are a size in cells of 64 and no longer coordinates. For x from 130 to
    // 300 the width is (363 >> 6) - (130 >> 6) = 5 - 2 = 3.
    o.bounds = {0, 0, ((box[2] + 63) >> 6) - (box[0] >> 6), ((box[3] + 63) >> 6) - (box[1] >> 6)};
    return o;
}

// Three sources are tried in turn: Type 1 programs, CFF outlines, then 'glyf'. The metrics slots
// hold width, height, left, top and advance, then left, top and advance for vertical layout. The
// `vertical` argument matters just for CFF glyphs without 'vmtx'.
Result<GlyphSlotLoad> Font::glyph_slot_load_no_scale_with_layout(std::uint16_t glyph, bool vertical) const {
    if (kind.tag == FaceKindTag::Type1) {
        const Type1GlyphOutline program = GM_TRY(type1_glyph_program(glyph));
        GlyphSlotLoad s = GlyphSlotLoad::empty();
        // A glyph without points, such as a space, must leave here: the box below starts from
        // inverted extremes and would give nonsense sizes.
        if (program.points.empty() || program.contour_ends.empty()) {
            s.metrics[4] = program.advance_width;
            return s;
        }
        LoadedOutline o;
        o.contours = program.contour_ends;
        o.tags = program.tags;
        o.n_contours = static_cast<std::uint32_t>(program.contour_ends.size());
        Box b{std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max(),
              std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min()};
        for (const auto& p : program.points) {
            o.points.push_back({p.x, p.y, p.on_curve});
            b = {std::min(b[0], p.x), std::min(b[1], p.y), std::max(b[2], p.x), std::max(b[3], p.y)};
        }
        o.bounds = b;
        // The copy has to come before the move on the next line. Both outlines are the same on
        // this path; the render outline is not moved toward the origin as no_scale_render_outline
        // does.
        s.outline = o;
        s.render_outline = std::move(o);
        s.bitmap_origin = origin_of(b);
        s.metrics = {b[2] - b[0], b[3] - b[1], b[0], b[3], program.advance_width, 0, 0, 0};
        s.cbox = s.bbox = b;
        return s;
    }
    // cid_type1_face does not fill type1_programs, and the tables behind such a face are made up
    // from its header, so there is no outline to read below.
    if (kind.tag == FaceKindTag::CidType1 && !type1_programs) return GlyphSlotLoad::empty();
    const tables::FontData& fd = *font_data;
    const auto [asc, desc] = fd.typo_ascender_descender();
    const std::int32_t a = GM_TRY(tt::glyf::advance_of(fd.hmtx, glyph));
    // Through 16 bits to unsigned, so that halving an advance rounds down: 1001 gives 500.
    const auto ua = static_cast<std::uint32_t>(static_cast<std::uint16_t>(a));
    // This dereferences fd.vmtx, so each caller tests it first. The pair is the advance, then the
    // bearing.
    const auto vmtx = [&]() -> Result<std::pair<std::int32_t, std::int32_t>> {
        return std::pair{GM_TRY(tt::glyf::advance_of(*fd.vmtx, glyph)), GM_TRY(tt::glyf::lsb_of(*fd.vmtx, glyph))};
    };
    GlyphSlotLoad s;
    if (fd.has_cff_outlines()) {
        const auto shared = GM_TRY(fd.load_glyph_outline(glyph));
        // A copy, because the flags are changed below and the loaded outline is reached through a
        // pointer.
        tt::glyf::GlyphOutline outline = *shared;
        const Box b = outline.points.empty() ? Box{} : control_box(outline.points, 0);
        const std::int64_t h = std::int64_t{b[3]} - b[1];
        s.metrics = {b[2] - b[0], static_cast<std::int32_t>(h), b[0], b[3], a, 0, 0, 0};
        if (fd.vmtx) {
            const auto [ah, tsb] = GM_TRY(vmtx());
            s.metrics[5] = b[0] - static_cast<std::int32_t>(ua / 2);
            s.metrics[6] = tsb;
            s.metrics[7] = ah;
        } else if (vertical) {
            // With the top at or above the baseline, h2 is the part below it: a box from -200 to
            // 700 gives 200. With ascender 800 and descender -200 the advance is 1000 and the top
            // bearing half of 800. When ascender equals descender the advance is 1.2 times h2,
            // here 240.
            const std::int64_t h2 = b[3] >= 0 ? -std::int64_t{b[1]} : std::max<std::int64_t>(h, b[3]);
            const std::int64_t vadv = asc == desc ? h2 * 12 / 10 : std::int64_t{asc} - desc;
            s.metrics[7] = static_cast<std::int32_t>(vadv);
            s.metrics[6] = half(vadv - h2);
            s.metrics[5] = b[0] - static_cast<std::int32_t>(ua / 2);
        } else {
            s.metrics[7] = asc - desc;
        }
        outline.outline_flags |= 0x04;
        // Set before the two calls below, so that both outlines carry the same flags. The limit is
        // inclusive: 23 sets the bit, 24 does not.
        if (active_size.y_ppem <= 23) outline.outline_flags |= 0x100;
        s.outline = no_scale_slot_outline(outline, 0, b);
        s.render_outline = no_scale_render_outline(outline, 0, b);
        s.bitmap_origin = origin_of(b);
        s.cbox = s.bbox = b;
        return s;
    }
    const tt::glyf::GlyphOutline outline = GM_TRY(tt::glyf::load_glyph_inner(
        fd.glyf, fd.loca, static_cast<std::uint16_t>(fd.head.index_to_loc_format), glyph, fd.hmtx, {}));
    // Recorded before the test for an empty outline, so a composite that yields no points still
    // reports its components.
    for (const auto& c : outline.components)
        s.subglyphs.push_back({c.xx, c.xy, c.yx, c.yy, c.argument1, c.argument2, c.glyph_index, c.flags});
    const std::int32_t lsb = GM_TRY(tt::glyf::lsb_of(fd.hmtx, glyph));
    if (outline.n_contours == 0 || outline.points.empty()) {
        s.outline = LoadedOutline{};
        s.render_outline = LoadedOutline{};
        s.metrics[4] = a;
        s.metrics[5] = -static_cast<std::int32_t>(ua / 2);
        if (fd.vmtx) {
            const auto [ah, tsb] = GM_TRY(vmtx());
            s.metrics[6] = outline.header_y_max + tsb;
            s.metrics[7] = ah;
        } else {
            s.metrics[6] = half(std::int64_t{asc} - desc);
            s.metrics[7] = asc - desc;
        }
        return s;
    }
    // Moves the glyph so that the header's left edge falls on the 'hmtx' bearing: with x_min 50
    // and bearing 30 the shift is 20, and a point at 50 lands on 30.
    const std::int32_t shift = outline.header_x_min - lsb;
    const Box b = control_box(outline.points, shift);
    s.metrics = {b[2] - b[0], b[3] - b[1], b[0], b[3], a, b[0] - static_cast<std::int32_t>(ua / 2), 0, 0};
    if (fd.vmtx) {
        const auto [ah, tsb] = GM_TRY(vmtx());
        s.metrics[6] = outline.header_y_max + tsb - b[3];
        s.metrics[7] = ah;
    } else {
        // Centres the box in the ascender-descender distance: 800 and -200 with a box from 0 to
        // 700 leave 300, so half of that lies above.
        s.metrics[6] = half(std::int64_t{asc} - desc + b[1] - b[3]);
        s.metrics[7] = asc - desc;
    }
    s.outline = no_scale_slot_outline(outline, shift, b);
    s.render_outline = no_scale_render_outline(outline, shift, b);
    s.bitmap_origin = origin_of(b);
    s.cbox = s.bbox = b;
    return s;
}

// Simple and empty glyphs get `unscaled` back unchanged. A composite gets a new slot with its
// component records, metrics and boxes but no outline, marked by kind 1.
Result<GlyphSlotLoad> Font::composite_record_load(std::uint16_t glyph, GlyphSlotLoad unscaled) const {
    const tables::FontData& fd = *font_data;
    const auto loca_format = static_cast<std::uint16_t>(fd.head.index_to_loc_format);
    const auto range = GM_TRY(tt::glyf::loca_range(fd.loca, loca_format, glyph));
    if (!range) return std::unexpected(FontError::invalid_outline("loca: glyph index out of range"));
    const std::uint64_t start = range->first, end = range->second;
    if (start > end || end > fd.glyf.size()) return std::unexpected(FontError::invalid_outline("glyf: data out of range"));
    if (end - start == 1) return std::unexpected(FontError::invalid_outline("glyf: glyph too short"));
    if (end == start) return unscaled;
    if (end - start < 2) return unscaled;
    const auto contours = GM_TRY(fd.glyf.fetch(start, 2));
    // The first two bytes are a big-endian signed contour count, and a negative one marks a
    // composite: FF FF reads as -1.
    if (static_cast<std::int16_t>(contours[0] << 8 | contours[1]) >= 0) return unscaled;
    tt::glyf::GlyphLoadOptions opt;
    opt.load_composite_instructions = 1;
    const tt::glyf::GlyphOutline o = GM_TRY(tt::glyf::load_glyph_inner(
        fd.glyf, fd.loca, static_cast<std::uint16_t>(fd.head.index_to_loc_format), glyph, fd.hmtx, opt));
    GlyphSlotLoad s;
    s.subglyphs = std::move(unscaled.subglyphs);
    const Box b{o.header_x_min, o.y_min, o.x_max, o.y_max};
    const std::int32_t a = GM_TRY(tt::glyf::advance_of(fd.hmtx, glyph));
    const std::int32_t height = b[3] - b[1];
    s.metrics = {b[2] - b[0], height, b[0], b[3], a,
                 b[0] - static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(a)) / 2), 0, 0};
    if (fd.vmtx) {
        // The bearing is used as it stands in the table, without the header's y maximum that the
        // outline load adds.
        s.metrics[6] = GM_TRY(tt::glyf::lsb_of(*fd.vmtx, glyph));
        s.metrics[7] = GM_TRY(tt::glyf::advance_of(*fd.vmtx, glyph));
    } else {
        const auto [asc, desc] = fd.typo_ascender_descender();
        s.metrics[6] = half(std::int64_t{asc} - desc - height);
        s.metrics[7] = asc - desc;
    }
    s.cbox = s.bbox = b;
    s.kind = 1;
    return s;
}

}  // namespace glyphmill::font
