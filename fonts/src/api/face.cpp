// The glyph-loading entry: flags, the sbix, SVG and embedded-bitmap sources, the outline
// path, slot assembly, transform and render.

#include "face.hpp"

#include <algorithm>
#include <limits>

#include "../fixed.hpp"

namespace glyphmill::api {

using fixed::mul_fix;
using fixed::wrap_add;
using fixed::wrap_sub;

namespace {

// Applies a 16.16 matrix and then the 26.6 offset, so a unit matrix of 0x10000 leaves a coordinate
// as it was. With xx 0x8000, xy 0 and dx 64, an x of 128 becomes 64 + 64 = 128. Additions wrap on
// overflow.
std::pair<std::int32_t, std::int32_t> transform_point(std::int32_t x, std::int32_t y, std::int32_t xx, std::int32_t xy,
                                                      std::int32_t yx, std::int32_t yy, std::int32_t dx,
                                                      std::int32_t dy) {
    return {wrap_add(wrap_add(mul_fix(x, xx), mul_fix(y, xy)), dx), wrap_add(wrap_add(mul_fix(x, yx), mul_fix(y, yy)), dy)};
}

// Picks the advance out of the eight metrics: index 4 is the horizontal advance and index 7 the
// vertical one. The other axis is zero.
std::array<std::int32_t, 2> by_layout(bool vertical, const std::array<std::int32_t, 8>& m) {
    return vertical ? std::array<std::int32_t, 2>{0, m[7]} : std::array<std::int32_t, 2>{m[4], 0};
}

// The face's CFF random state: a load that changed it drew random numbers.
std::uint32_t cff_random_state(const tables::FontData& fd) {
    // A face with neither table yields 0 both before and after a load, so it never looks as if it
    // drew numbers.
    return fd.cff ? fd.cff->random_state.get() : fd.cff2 ? fd.cff2->random_state.get() : 0;
}

// Marks the face's raster scratch as in use for one scope, and clears the mark on every way out,
// early error returns included. It does not test the flag, so the caller must refuse a set flag
// before constructing one. Copying is deleted because a copy's destructor would clear the mark too
// early.
struct ScratchBorrow {
    explicit ScratchBorrow(bool& flag) : flag_(flag) { flag_ = true; }
    ~ScratchBorrow() { flag_ = false; }
    ScratchBorrow(const ScratchBorrow&) = delete;
    ScratchBorrow& operator=(const ScratchBorrow&) = delete;

private:
    bool& flag_;
};

}  // namespace

// The points are stored relative to the bitmap origin, so the origin is added back before the
// matrix is applied; otherwise a scale or rotation would turn about the wrong point. With
// origin.left 2, a leftmost x of 10 is 138 in place; doubled it is 276, whose pixel floor is 256,
// leaving x at 20 and left at 4.
void transform_loaded_outline_for_render(font::LoadedOutline& outline, render::BitmapOrigin& origin, std::int32_t xx,
                                         std::int32_t xy, std::int32_t yx, std::int32_t yy, std::int32_t dx,
                                         std::int32_t dy) {
    if (outline.points.empty() || outline.n_contours == 0) return;
    const std::int32_t ox = fixed::wrap_shl(origin.left, 6);
    const std::int32_t oy = fixed::wrap_shl(origin.bottom, 6);
    for (auto& p : outline.points) std::tie(p.x, p.y) = transform_point(wrap_add(p.x, ox), wrap_add(p.y, oy), xx, xy, yx, yy, dx, dy);
    // Measured before the points are shifted back, so the bounds and the new origin below are
    // derived from absolute coordinates.
    const auto b = scaler::control_box(outline.points);
    const std::int32_t fx = fixed::pix_floor(b[0]), fy = fixed::pix_floor(b[1]);
    for (auto& p : outline.points) {
        p.x = wrap_sub(p.x, fx);
        p.y = wrap_sub(p.y, fy);
    }
    // The far edges round up to whole pixels while the near edges round down, so partly covered
    // pixels stay inside. A box from 70 to 130 spans pixels 1 to 3 and gets width 2.
    const std::int32_t right = wrap_add(b[2], 63) >> 6, top = wrap_add(b[3], 63) >> 6;
    outline.bounds = {0, 0, right - (b[0] >> 6), top - (b[1] >> 6)};
    origin = {b[0] >> 6, b[1] >> 6, top};
}

// Transforms what the slot holds in place. The advance is a direction and takes the matrix only,
// whereas points and the SVG delta also take the offset.
void GlyphSlot::apply_transform(std::int32_t xx, std::int32_t xy, std::int32_t yx, std::int32_t yy, std::int32_t dx,
                                std::int32_t dy) {
    const auto [ax, ay] = advance;
    advance = {wrap_add(mul_fix(ax, xx), mul_fix(ay, xy)), wrap_add(mul_fix(ax, yx), mul_fix(ay, yy))};
    if (svg) {
        const auto m = svg->matrix;
        // The new matrix is the transform multiplied by the existing one, so the document's own
        // matrix acts first.
        svg->matrix = {wrap_add(mul_fix(xx, m[0]), mul_fix(xy, m[2])), wrap_add(mul_fix(xx, m[1]), mul_fix(xy, m[3])),
                       wrap_add(mul_fix(yx, m[0]), mul_fix(yy, m[2])), wrap_add(mul_fix(yx, m[1]), mul_fix(yy, m[3]))};
        const auto [x, y] = transform_point(svg->delta[0], svg->delta[1], xx, xy, yx, yy, dx, dy);
        svg->delta = {x, y};
    }
    if (outline)
        for (auto& p : outline->points) std::tie(p.x, p.y) = transform_point(p.x, p.y, xx, xy, yx, yy, dx, dy);
    if (render_outline) {
        render::BitmapOrigin origin{};
        transform_loaded_outline_for_render(*render_outline, origin, xx, xy, yx, yy, dx, dy);
    }
    // Both boxes are measured again from the outline and become zero without one. That is why
    // load_glyph_from_font makes the outline before it transforms, even when the caller did not
    // ask to keep it.
    cbox = bbox = outline ? scaler::control_box(outline->points) : std::array<std::int32_t, 4>{};
}

// An empty buffer still counts as a successful render: the slot reports format 3 and has_bitmap 1,
// but holds no bitmap and has zero bearings. Readers must therefore check `bitmap` itself before
// using pixels.
void GlyphSlot::set_rendered_bitmap(render::Bitmap rendered) {
    has_bitmap = 1;
    format = 3;
    if (rendered.buffer.empty()) {
        bitmap.reset();
        bitmap_left = bitmap_top = 0;
        return;
    }
    bitmap_left = rendered.left;
    bitmap_top = rendered.top;
    bitmap = std::move(rendered);
}

// The scale turns font units into 26.6 pixels, and the factor 1024 lifts that to 16.16 before
// rounding, which keeps fractions a 26.6 result would lose. With x_scale 0x10000, 100 units give
// 102400, or 1.5625 pixels.
std::int32_t Face::glyph_hori_advance_16dot16(std::uint16_t glyph) const {
    return mul_fix(font.active_size.x_scale, std::int64_t{font.glyph_index_hori_advance_font_units(glyph)} * 1024);
}

// Tries the glyph sources in a fixed order: a missing sbix bitmap, an SVG document, an embedded
// bitmap, then the outline. The first that answers returns the slot. The font must have font_data,
// which is dereferenced at once.
Result<GlyphSlot> Face::load_glyph_from_font(std::uint16_t glyph, std::uint32_t flags, Transform& transform,
                                               bool keep_outline) {
    const tables::FontData& fd = *font.font_data;
    const font::SizeMetrics& size = font.active_size;
    // The order of these four lines matters, as each may set a flag the next one reads.
    // LOAD_RENDER with LOAD_NO_RECURSE, 0x801, becomes 0x881 and then 0x4884: unscaled, unhinted,
    // without bitmaps and without rendering.
    if (size.x_ppem == 0 || size.y_ppem == 0) flags |= LOAD_NO_SCALE;
    if (flags & LOAD_NO_RECURSE) flags |= LOAD_NO_SCALE;
    if (flags & LOAD_NO_SCALE) flags = (flags & ~LOAD_RENDER) | LOAD_NO_HINTING | LOAD_NO_BITMAP;
    if (flags & LOAD_METRICS_ONLY) flags &= ~LOAD_RENDER;

    // Asked only where it decides: the flags are built from several tables.
    const auto scalable = [&] { return (font.face_flags() & 1) != 0; };
    // A face with only sbix images cannot be scaled to a size in between, so the size must be
    // square and match a strike exactly. Strikes at 20 and 32 refuse 24 by 24.
    if (fd.sbix && !fd.sbix->strikes.empty() && !scalable()) {
        const bool match = size.x_ppem == size.y_ppem &&
                           std::any_of(fd.sbix->strikes.begin(), fd.sbix->strikes.end(),
                                       [&](const auto& s) { return s.ppem == size.y_ppem; });
        if (!match) return std::unexpected(FontError(FontErrorKind::InvalidPixelSize));
    }
    // This writes to the caller's Transform, and has to come before `apply` is read below.
    if (flags & LOAD_NO_RECURSE) transform.apply = 0;
    // Mono wins over LCD, and LCD over vertical LCD, when several targets are set.
    const std::uint8_t mode = (flags & LOAD_TARGET_MONO) ? 1 : (flags & LOAD_TARGET_LCD) ? 2 : (flags & LOAD_TARGET_LCD_V) ? 3 : 0;
    const bool vertical = (flags & LOAD_VERTICAL_LAYOUT) != 0;
    const bool apply = (transform.apply & 1) != 0;

    GlyphSlot slot;
    slot.glyph_index = glyph;
    if (const auto missing = font.sbix_missing_bitmap_glyph(glyph, size.y_ppem)) {
        slot.format = 3;
        slot.has_bitmap = missing->has_image ? 1 : 0;
        std::copy(missing->metrics.begin(), missing->metrics.end(), slot.metrics.begin());
        slot.advance = by_layout(vertical, slot.metrics);
        if (apply) slot.apply_transform(transform.xx, transform.xy, transform.yx, transform.yy, transform.dx, transform.dy);
        return slot;
    }
    // Documents are considered only for color loads, and LOAD_NO_SVG overrides LOAD_COLOR.
    if ((flags & LOAD_COLOR) && !(flags & LOAD_NO_SVG) && fd.svg) {
        for (const auto& doc : fd.svg->documents) {
            // Both ends of the range are inclusive, and the first document covering the glyph is
            // used.
            if (doc.start_glyph > glyph || glyph > doc.end_glyph) continue;
            SvgGlyph svg;
            svg.document = doc.bytes;
            svg.size_metrics = size;
            svg.units_per_em = fd.head.units_per_em;
            svg.start_glyph = doc.start_glyph;
            svg.end_glyph = doc.end_glyph;
            slot.svg = std::move(svg);
            // Only the two advances are filled for an SVG glyph; the other metrics stay zero.
            slot.metrics[4] = font.glyph_index_hori_advance_26dot6(glyph);
            std::int32_t ah = 0;
            // Without vertical metrics, the advance height is the typographic ascender minus
            // descender: 800 and -200 give 1000 units. Either way the value is in font units until
            // y_scale is applied below.
            if (fd.vmtx) {
                ah = GM_TRY(tt::glyf::advance_of(*fd.vmtx, glyph));
            } else {
                const auto [asc, desc] = fd.typo_ascender_descender();
                ah = asc - desc;
            }
            slot.metrics[7] = mul_fix(ah, size.y_scale);
            slot.advance = by_layout(vertical, slot.metrics);
            slot.format = 4;
            if (apply) slot.apply_transform(transform.xx, transform.xy, transform.yx, transform.yy, transform.dx, transform.dy);
            return slot;
        }
    }
    // Reached whenever no document was used, which includes loads where LOAD_COLOR was absent or
    // LOAD_NO_SVG was set.
    if (flags & LOAD_REQUIRE_SVG)
        return std::unexpected(FontError::invalid_argument("SVG glyph not available"));

    const bool sbits_only = (flags & LOAD_SBITS_ONLY) != 0;
    bool try_sbit = false;
    // Tested first because NO_SCALE has also set NO_BITMAP above, and an unscaled load must not
    // reach a strike even on a face that cannot scale. On such a face a plain NO_BITMAP is
    // overruled.
    if (flags & LOAD_NO_SCALE) {
        if (sbits_only) return std::unexpected(FontError::invalid_argument("embedded bitmap strike not selected"));
    } else if (flags & LOAD_NO_BITMAP) {
        if (sbits_only && scalable()) return std::unexpected(FontError::invalid_argument("embedded bitmap strike not selected"));
        try_sbit = !scalable();
    } else {
        try_sbit = true;
    }
    if (try_sbit) {
        // A failed lookup only means no bitmap; without strikes there is nothing to look up.
        std::optional<tt::sbit::SbitGlyph> sbit;
        if (fd.sbit)
            if (auto found = font.load_sbit_only_glyph(glyph)) sbit = std::move(*found);
        if (sbit) {
            // Must run before the pixel mode is read below. Metrics-only loads skip it because
            // they deliver no pixels.
            if (!(flags & (LOAD_COLOR | LOAD_METRICS_ONLY))) GM_TRY_VOID(sbit->bitmap.flatten_bgra_to_gray());
            const auto& b = sbit->bitmap;
            std::copy(sbit->metrics.begin(), sbit->metrics.end(), slot.metrics.begin());
            slot.advance = by_layout(vertical, slot.metrics);
            slot.has_bitmap = sbit->has_image ? 1 : 0;
            slot.format = 3;
            if (!(flags & LOAD_METRICS_ONLY) && sbit->has_image) {
                render::Bitmap out;
                // Renumbers the embedded bitmap's pixel modes to those of render::Bitmap; the two
                // sets differ, so the value cannot be copied across.
                switch (b.pixel_mode) {
                    case 0: out.pixel_mode = 1; out.num_grays = b.num_grays; break;
                    case 1: out.pixel_mode = 2; out.num_grays = 4; break;
                    case 2: out.pixel_mode = 3; out.num_grays = 16; break;
                    case 3: out.pixel_mode = 0; out.num_grays = b.num_grays; break;
                    default: out.pixel_mode = 6; out.num_grays = b.num_grays; break;
                }
                out.buffer = std::move(sbit->bitmap.buffer);
                out.width = b.width;
                out.rows = b.rows;
                out.pitch = b.pitch;
                // Bearings come from indices 2 and 3, or 5 and 6 for vertical layout. The division
                // truncates toward zero, so -96 gives -1 where a shift would give -2.
                out.left = (vertical ? slot.metrics[5] : slot.metrics[2]) / 64;
                out.top = (vertical ? slot.metrics[6] : slot.metrics[3]) / 64;
                slot.bitmap_left = out.left;
                slot.bitmap_top = out.top;
                slot.bitmap = std::move(out);
            }
            return slot;
        }
        // Without LOAD_SBITS_ONLY a missing bitmap is no error, and the load goes on to the
        // outline.
        if (sbits_only) return std::unexpected(FontError::invalid_argument("embedded bitmap image not available"));
    }

    const bool no_autohint = (flags & LOAD_NO_AUTOHINT) != 0;
    const bool light = (flags & LOAD_TARGET_LIGHT) != 0;
    // Has to be taken before the load runs, since the comparison after it decides whether the
    // render step may be kept.
    const std::uint32_t random_before = cff_random_state(fd);
    // Made in place: nothing moves the load before the slot takes its parts.
    Result<font::GlyphSlotLoad> loaded = [&]() -> Result<font::GlyphSlotLoad> {
        // Has to precede the NO_HINTING test: NO_SCALE sets that flag too, and the scaled loader
        // would otherwise take the call.
        if (flags & LOAD_NO_SCALE) {
            if (!(flags & LOAD_NO_RECURSE)) return font.glyph_slot_load_no_scale_with_layout(glyph, vertical);
            auto load = GM_TRY(font.glyph_slot_load_no_scale_with_layout(glyph, false));
            if (font.kind.tag == font::FaceKindTag::Sfnt && !fd.has_cff_outlines())
                return font.composite_record_load(glyph, std::move(load));
            return load;
        }
        if (flags & LOAD_NO_HINTING) return font.glyph_slot_load_no_hinting(glyph);
        // LOAD_NO_AUTOHINT beats both LOAD_FORCE_AUTOHINT and LOAD_TARGET_LIGHT, so flags 0x42 end
        // in the no-autohint loader below.
        if ((flags & LOAD_FORCE_AUTOHINT) && !no_autohint) {
            return light ? font.glyph_slot_load_force_autohint_light_with_layout(glyph, vertical)
                         : font.glyph_slot_load_force_autohint_with_layout_and_mode(glyph, vertical, mode);
        }
        if (light && !no_autohint) return font.glyph_slot_load_target_light(glyph, vertical);
        if (no_autohint) {
            return font.glyph_slot_load_no_autohint_with_layout_and_mode_and_pedantic(glyph, vertical, mode,
                                                                                     (flags & LOAD_PEDANTIC) != 0);
        }
        return font.glyph_slot_load_default_with_layout_and_mode_and_hdmx_and_pedantic(
            glyph, vertical, mode, (flags & LOAD_IGNORE_HDMX) == 0, (flags & LOAD_PEDANTIC) != 0);
    }();
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    font::GlyphSlotLoad& load = *loaded;

    // A transform's boxes are the transformed outline's.
    if (keep_outline || apply) load.make_outline();
    slot.subglyphs = std::move(load.subglyphs);
    slot.outline = std::move(load.outline);
    slot.metrics = load.metrics;
    slot.cbox = load.cbox;
    slot.bbox = load.bbox;
    slot.advance = by_layout(vertical, slot.metrics);
    // The load's kind counts from 0 and the slot's format from 1, so kind 0 becomes an outline and
    // kind 1 a composite record.
    slot.format = static_cast<std::uint8_t>(load.kind + 1);
    // The render outline stays in the load rather than the slot, so apply_transform does not reach
    // it; it is transformed separately below, along with its real origin.
    std::optional<font::LoadedOutline>& render_outline = load.render_outline;
    render::BitmapOrigin origin{load.bitmap_origin[0], load.bitmap_origin[1], load.bitmap_origin[2]};
    if (apply) {
        slot.apply_transform(transform.xx, transform.xy, transform.yx, transform.yy, transform.dx, transform.dy);
        if (render_outline)
            transform_loaded_outline_for_render(*render_outline, origin, transform.xx, transform.xy, transform.yx,
                                                transform.yy, transform.dx, transform.dy);
    }
    // NO_SCALE and METRICS_ONLY have cleared RENDER above; with neither, it would render.
    if (!render_outline || (flags & (LOAD_NO_SCALE | LOAD_METRICS_ONLY))) return slot;
    // LOAD_MONOCHROME counts only without a light or LCD target, while LOAD_TARGET_MONO always
    // wins: 0x400 renders mono, 0x410 renders LCD.
    const bool mono = (flags & LOAD_TARGET_MONO) ||
                      ((flags & LOAD_MONOCHROME) && !(flags & (LOAD_TARGET_LIGHT | LOAD_TARGET_LCD | LOAD_TARGET_LCD_V)));
    const render::RenderMode render_mode = mono                          ? render::RenderMode::Mono
                                           : (flags & LOAD_TARGET_LCD)   ? render::RenderMode::Lcd
                                           : (flags & LOAD_TARGET_LCD_V) ? render::RenderMode::LcdV
                                                                         : render::RenderMode::Gray;
    if (flags & LOAD_RENDER) {
        GM_TRY_VOID(render_into(slot, std::move(*render_outline), origin, render_mode));
    } else if (cff_random_state(fd) != random_before) {
        // Rendering this outline later would not match what a fresh load with LOAD_RENDER draws,
        // so the caller has to load again.
        slot.load_again = true;
    } else {
        slot.pending_render.emplace(std::move(*render_outline), origin, render_mode);
    }
    return slot;
}

// The step is dropped on failure too, so a second call finds nothing pending and returns success;
// the first error is the one to act on.
Status Face::render_pending(GlyphSlot& slot) {
    if (!slot.pending_render) return {};
    PendingRender& pending = *slot.pending_render;
    // The outline is the render's to consume; the slot keeps no render step after it.
    const Status done = render_into(slot, std::move(pending.outline), pending.origin, pending.mode);
    slot.pending_render.reset();
    return done;
}

bool Face::renders_pending_in_place(const GlyphSlot& slot) noexcept {
    return slot.pending_render && slot.pending_render->mode == render::RenderMode::Gray &&
           render::renders_gray_in_place(slot.pending_render->outline);
}

// Both refusals come before the outline is moved, so a refused call leaves the step pending. The
// slot's format and has_bitmap are not updated here.
Status Face::render_pending_into(GlyphSlot& slot, std::span<std::uint8_t> target, std::int64_t at, std::int64_t pitch) {
    if (!renders_pending_in_place(slot)) return std::unexpected(FontError::invalid_argument("no gray render pending"));
    if (scratch_borrowed) return std::unexpected(FontError::invalid_argument("raster scratch already in use"));
    const ScratchBorrow borrow(scratch_borrowed);
    PendingRender& pending = *slot.pending_render;
    const font::SizeMetrics& size = font.active_size;
    const Status done = render::render_gray_into(std::move(pending.outline), pending.origin,
                                                 std::pair{size.x_ppem, size.y_ppem}, scratch, target, at, pitch);
    // `pending` refers into the slot, so the reset must follow its last use.
    slot.pending_render.reset();
    return done;
}

// On an error the slot's bitmap fields are left as they were, since the slot is written only after
// the render succeeds.
Status Face::render_into(GlyphSlot& slot, font::LoadedOutline&& outline, render::BitmapOrigin origin,
                         render::RenderMode mode) {
    if (scratch_borrowed) return std::unexpected(FontError::invalid_argument("raster scratch already in use"));
    const ScratchBorrow borrow(scratch_borrowed);
    const font::SizeMetrics& size = font.active_size;
    auto bitmap = GM_TRY(render::render_loaded_outline(std::move(outline), origin, mode,
                                                        std::pair{size.x_ppem, size.y_ppem}, scratch));
    slot.set_rendered_bitmap(std::move(bitmap));
    return {};
}

}  // namespace glyphmill::api
