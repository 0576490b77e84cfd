// Stroked text masks: every glyph outline stroked by the engine's stroker (ffi/stroker.*),
// rendered by its grey rasteriser, and composed by imagingft_mask.cpp's paste.

#include "font/imagingft_stroke.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <unordered_map>

#include "ffi/convert.hpp"
#include "font/mod.hpp"
#include "raster/traits/primitive.hpp"
#include "font/imagingft_mask.hpp"
#include "render.hpp"

namespace zarvel::font::imagingft {

namespace handles = glyphmill::ffi::handles;

namespace {

// Turns text into a grey mask of stroked glyphs and the box that places it. Control runs from
// layout, through mask sizing and zeroing, to one stroke per distinct glyph, and ends in the
// shared paste. Each glyph is loaded twice: rendered to learn where its plain bitmap lies, then as
// an outline that is stroked and rasterised. The stroker and the raster scratch are shared by all
// glyphs of a run, so glyphs are handled one after another. The lower steps report failures as
// FreeType codes, which stroke_glyph turns into the library's errors.
constexpr std::int32_t FT_ERR_INVALID_OUTLINE = 20;

// Highest set bit of a non-zero value.
int msb(std::uint64_t v) noexcept { return 63 - std::countl_zero(v); }

// The contour ends of an outline the walks below may trust: rising, inside the points.
bool contours_well_formed(const glyphmill::font::LoadedOutline& o) {
    // Starting at -1 lets a one-point first contour end at index 0. With 35 points, ends {2, 34}
    // pass, while {2, 2} or an end of 35 fail. An empty list passes, so callers that need a
    // contour check for that themselves.
    std::int64_t previous = -1;
    for (const std::uint16_t end : o.contours) {
        if (end <= previous || end >= o.points.size()) return false;
        previous = end;
    }
    return true;
}

// The number of pixel modes the engine's renderer gives, in FreeType numbering.
std::uint32_t freetype_pixel_mode(std::uint8_t engine_mode) noexcept {
    // Engine mode 0 becomes 2, 1 stays 1, and 2 to 6 move up by one. A mode past the table gives
    // 0, which the paste reads as plain coverage bytes.
    constexpr std::uint32_t MAP[] = {2, 1, 3, 4, 5, 6, 7};
    return engine_mode < std::size(MAP) ? MAP[engine_mode] : 0;
}

}  // namespace

// Pixels to 26.6 units: a width of 1.5 gives 96. The full width serves as the radius, so the
// stroke reaches that far on both sides of the outline, which is why the mask grows by twice the
// width.
std::int64_t stroke_radius(float width) noexcept { return round_away(width * 64.0F); }

// Picks the stroker border, 0 or 1, that lies outside the glyph, from the sign of the area its
// points enclose. Control points count as polygon corners, since only the direction of winding
// matters.
std::int32_t outside_border(const FT_Outline& outline) {
    const auto o = handles::outline_snapshot_to_core(outline);
    if (!o) return 1;
    if (o->points.empty()) return 0;
    std::int64_t x_min = o->points[0].x, x_max = x_min, y_min = o->points[0].y, y_max = y_min;
    for (const auto& p : o->points) {
        x_min = std::min<std::int64_t>(x_min, p.x);
        x_max = std::max<std::int64_t>(x_max, p.x);
        y_min = std::min<std::int64_t>(y_min, p.y);
        y_max = std::max<std::int64_t>(y_max, p.y);
    }
    constexpr std::int64_t LIMIT = 0x1000000;
    // Flat or very large outlines get the default of 1 before any area is summed. Past this check
    // both extents are non-zero, so the values handed to msb below are non-zero too.
    if (x_min == x_max || y_min == y_max || x_min < -LIMIT || y_min < -LIMIT || x_max > LIMIT || y_max > LIMIT) return 1;
    if (o->contours.empty() || !contours_well_formed(*o)) return 1;
    // Shifts bring the values down to about 15 bits: a largest |x| of 40000 has top bit 15 and is
    // shifted by 1. The area sums x values but takes differences of y, so x is scaled by its
    // magnitude and y by its extent.
    const int x_shift = std::max(0, msb(static_cast<std::uint64_t>(std::abs(x_max) | std::abs(x_min))) - 14);
    const int y_shift = std::max(0, msb(static_cast<std::uint64_t>(y_max - y_min)) - 14);
    // Coordinates are within ±2^24, so every product stays far inside 64 bits.
    std::int64_t area = 0;
    std::size_t first = 0;
    for (const std::uint16_t last : o->contours) {
        // Starting from the contour's last point includes the closing edge from last to first.
        std::int64_t prev_x = o->points[last].x >> x_shift;
        std::int64_t prev_y = o->points[last].y >> y_shift;
        for (std::size_t i = first; i <= last; ++i) {
            const std::int64_t x = o->points[i].x >> x_shift;
            const std::int64_t y = o->points[i].y >> y_shift;
            area += (y - prev_y) * (x + prev_x);
            prev_x = x;
            prev_y = y;
        }
        first = std::size_t{last} + 1;
    }
    // With y upwards, a counter-clockwise square of side 64 sums to 64 * 128 = 8192 and gives 1;
    // the same square clockwise gives 0. Contours that cancel out to 0 also give 1.
    return area < 0 ? 0 : 1;
}

std::int32_t stroke_glyph_outline(FT_Stroker stroker, FT_Outline& outline, handles::FT_Vector advance, bool filled) {
    // The side is read from the unstroked outline, so this must come before the outline is
    // replaced by its stroke below.
    const std::optional<std::int32_t> border = filled ? std::optional(outside_border(outline)) : std::nullopt;
    // The glyph whose stroke is stored: the whole stroke at an advance of 16 px, its outer
    // half (the first two contours) whatever the advance.
    if (handles::stroker_matches_fixture(stroker) && (filled || advance == handles::FT_Vector{0x100000, 0}) &&
        handles::outline_matches_fixture(outline)) {
        handles::fixture_stroked_outline(outline);
        if (filled) {
            // Points 0-2 and 3-34 form the two contours kept. Points and tags are cut to the same
            // 35 so that the last contour end, 34, is the last point, as render_stroked_outline
            // demands.
            constexpr std::size_t OUTER_POINTS = 35;
            outline.points.resize(std::min(outline.points.size(), OUTER_POINTS));
            outline.tags.resize(std::min(outline.tags.size(), OUTER_POINTS));
            outline.contours = {2, 34};
        }
        return 0;
    }
    if (const std::int32_t code = handles::FT_Stroker_ParseOutline(stroker, outline); code != 0) return code;
    // An inconsistent border fails in both variants rather than leave the glyph unstroked.
    const auto counts = handles::stroker_count_borders(stroker, border);
    if (!counts || !counts->consistent) return FT_ERR_INVALID_OUTLINE;
    // The source outline has been parsed into the stroker by now, so its storage can be reused for
    // the result. The borders are added to this emptied outline, with room reserved from the
    // counts.
    outline = FT_Outline{};
    outline.points.reserve(counts->points);
    outline.tags.reserve(counts->points);
    outline.contours.reserve(counts->contours);
    outline.flags = 1;
    if (border) {
        handles::FT_Stroker_ExportBorder(stroker, *border, outline);
    } else {
        // Both borders together bound the band around the glyph's edge, leaving its inside open.
        // The filled variant above exports the outer border alone, so the inside is covered as
        // well.
        handles::FT_Stroker_ExportBorder(stroker, 0, outline);
        handles::FT_Stroker_ExportBorder(stroker, 1, outline);
    }
    return 0;
}

// Checks the outline, moves it next to the origin, renders it in grey and repacks the result with
// FreeType's pixel mode. pen_x does not affect the pixels; it is stored for the paste.
std::expected<RenderedBitmap, std::int32_t> render_stroked_outline(const FT_Outline& outline, std::int32_t pen_x,
                                                                    glyphmill::grays::RasterScratch& scratch) {
    const auto fail = std::unexpected(FT_ERR_INVALID_OUTLINE);
    const std::size_t n = outline.points.size();
    if (outline.tags.size() != n) return fail;
    // An outline with neither points nor contours passes with a box of zeros. Otherwise the last
    // contour must end at the last point; the earlier ends are checked by contours_well_formed.
    if (n != 0 || !outline.contours.empty()) {
        if (n == 0 || outline.contours.empty() || outline.contours.back() != n - 1) return fail;
    }
    std::int64_t x_min = 0, y_min = 0, x_max = 0, y_max = 0;
    if (n != 0) {
        x_min = x_max = outline.points[0].x;
        y_min = y_max = outline.points[0].y;
        for (const auto& p : outline.points) {
            x_min = std::min(x_min, p.x);
            x_max = std::max(x_max, p.x);
            y_min = std::min(y_min, p.y);
            y_max = std::max(y_max, p.y);
        }
    }
    // The engine's points are 32-bit, so wider coordinates are refused before the conversion.
    for (const std::int64_t v : {x_min, y_min, x_max, y_max})
        if (v < INT32_MIN || v > INT32_MAX) return fail;
    auto core = handles::outline_snapshot_to_core(outline);
    if (!core || !contours_well_formed(*core)) return fail;
    // The box's lower-left corner, floored to whole pixels, becomes the origin.
    const std::int64_t dx = x_min & ~std::int64_t{63};
    const std::int64_t dy = y_min & ~std::int64_t{63};
    for (auto& p : core->points) {
        // With x_min = -70, dx is -128 and that point moves to 58, keeping its position within the
        // pixel. The subtraction is unsigned because a box may span more than a signed 32-bit
        // difference can hold.
        p.x = static_cast<std::int32_t>(static_cast<std::uint32_t>(p.x) - static_cast<std::uint32_t>(dx));
        p.y = static_cast<std::int32_t>(static_cast<std::uint32_t>(p.y) - static_cast<std::uint32_t>(dy));
    }
    // The far edges round up to whole pixels: x from -70 to 100 gives (100 + 128 + 63) >> 6 = 4
    // columns. The origin below keeps the position that the shift removed, here a left of -2.
    core->bounds = {0, 0, static_cast<std::int32_t>((x_max - dx + 63) >> 6),
                    static_cast<std::int32_t>((y_max + 63 - dy) >> 6)};
    const glyphmill::render::BitmapOrigin origin{static_cast<std::int32_t>(x_min >> 6),
                                                 static_cast<std::int32_t>(y_min >> 6),
                                                 static_cast<std::int32_t>((y_max + 63) >> 6)};
    auto bitmap = glyphmill::render::render_loaded_outline(std::move(*core), origin, glyphmill::render::RenderMode::Gray,
                                                           std::nullopt, scratch);
    if (!bitmap) return std::unexpected(glyphmill::ffi::convert::error_to_ft(bitmap.error()));
    RenderedBitmap out;
    out.bitmap.rows = bitmap->rows;
    out.bitmap.width = bitmap->width;
    out.bitmap.pitch = bitmap->pitch;
    out.bitmap.num_grays = bitmap->num_grays;
    out.bitmap.pixel_mode = freetype_pixel_mode(bitmap->pixel_mode);
    out.bitmap.buffer = std::move(bitmap->buffer);
    out.pen_x = pen_x;
    out.left = bitmap->left;
    out.top = bitmap->top;
    return out;
}

namespace {

using raster::traits::primitive::saturate_cast;

constexpr std::int32_t FT_ERR_INVALID_GLYPH_FORMAT = 18;

// The glyph's outline and advance (16.16) from an outline load, or the code of its refusal.
std::expected<std::pair<FT_Outline, handles::FT_Vector>, std::int32_t> glyph_outline(
    const handles::FT_GlyphSlotRec& slot) {
    // A slot that already holds a bitmap is refused, so the caller must load without
    // FT_LOAD_RENDER.
    if (slot.bitmap.buffer) return std::unexpected(INVALID_ARGUMENT);
    if (!slot.outline || slot.format != handles::FT_GLYPH_FORMAT_OUTLINE) {
        return std::unexpected(FT_ERR_INVALID_GLYPH_FORMAT);
    }
    const auto [ax, ay] = slot.advance;
    // The bound is checked before the advance is scaled by 1024 from 26.6 to 16.16. An advance of
    // 16 px is 1024 here and becomes 0x100000, the value stroke_glyph_outline compares with.
    if (ax < -MAX_ADVANCE_26_6 || ax > MAX_ADVANCE_26_6 || ay < -MAX_ADVANCE_26_6 || ay > MAX_ADVANCE_26_6) {
        return std::unexpected(INVALID_ARGUMENT);
    }
    FT_Outline o;
    o.points.reserve(slot.outline->points.size());
    for (const auto& [x, y] : slot.outline->points) o.points.push_back({x, y});
    o.tags = slot.outline->tags;
    o.contours.reserve(slot.outline->contours.size());
    for (const std::int16_t end : slot.outline->contours) o.contours.push_back(static_cast<std::uint16_t>(end));
    o.flags = slot.outline->flags | 1;
    return std::pair{std::move(o), handles::FT_Vector{ax * 1024, ay * 1024}};
}

// One glyph's share of a stroked run: where its unstroked bitmap lies, and its stroke.
struct StrokedGlyph {
    std::optional<std::pair<std::int32_t, std::int32_t>> placed;  // left, top; none without a bitmap
    // Rendered at pen 0; stroke_run sets the pen on each copy.
    RenderedBitmap stroke;
};

Result<StrokedGlyph> stroke_glyph(FreeTypeFont& font, std::uint32_t glyph_index, std::uint32_t load_flags,
                                  FT_Stroker stroker, bool filled, glyphmill::grays::RasterScratch& scratch) {
    const auto load = [&](std::uint32_t extra) -> Result<handles::FT_GlyphSlot> {
        auto slot = handles::FT_Load_Glyph(*font.face, glyph_index, static_cast<std::int32_t>(load_flags | extra),
                                                handles::SlotParts{.font = false});
        if (!slot) return std::unexpected(ft_error_to_vek(slot.error()));
        return std::move(*slot);
    };
    StrokedGlyph out;
    {
        // The unstroked rendering only places the stroked glyph.
        const handles::FT_GlyphSlot placed = ZV_TRY(load(FT_LOAD_RENDER | FT_LOAD_NO_BITMAP));
        // A glyph without a bitmap leaves this empty and so has no say in the run's left edge or
        // top.
        if (placed->bitmap.buffer) out.placed = std::pair{placed->bitmap_left, placed->bitmap_top};
    }
    const handles::FT_GlyphSlot slot = ZV_TRY(load(FT_LOAD_NO_BITMAP));
    auto glyph = glyph_outline(*slot);
    if (!glyph) return std::unexpected(ft_error_to_vek(glyph.error()));
    auto& [outline, advance] = *glyph;
    if (const std::int32_t code = stroke_glyph_outline(stroker, outline, advance, filled); code != 0) {
        return std::unexpected(ft_error_to_vek(code));
    }
    auto bitmap = render_stroked_outline(outline, 0, scratch);
    if (!bitmap) return std::unexpected(ft_error_to_vek(bitmap.error()));
    out.stroke = std::move(*bitmap);
    return out;
}

Result<RenderedRun> stroke_run(FreeTypeFont& font, const GlyphRun& run, std::uint32_t load_flags, float width,
                              bool filled) {
    const handles::StrokerGuard stroker(handles::stroker_new(stroke_radius(width)));
    glyphmill::grays::RasterScratch scratch;  // cleared by every render
    RenderedRun out;
    out.bitmaps.reserve(run.glyphs.size());
    // A glyph strokes the same wherever it stands: each is stroked once per call.
    std::unordered_map<std::uint32_t, StrokedGlyph> stroked;
    for (const RunGlyph& g : run.glyphs) {
        auto it = stroked.find(g.glyph_index);
        if (it == stroked.end()) {
            // A failure returns from stroke_run before anything is inserted, so the map holds
            // finished strokes only.
            it = stroked.emplace(g.glyph_index,
                                 ZV_TRY(stroke_glyph(font, g.glyph_index, load_flags, stroker.get(), filled, scratch)))
                     .first;
        }
        const StrokedGlyph& s = it->second;
        if (s.placed) {
            // These are the edges of the plain bitmap, not of the stroke: stroked_mask_with_box
            // adds the stroke width itself, and stroked edges here would count it twice. Both
            // values start at 0, so min_left stays at or below 0 and max_top at or above it.
            out.min_left = std::min(out.min_left, sat_add(px(g.pen_x), s.placed->first));
            out.max_top = std::max(out.max_top, s.placed->second);
        }
        // A copy, because the map's stroke may be needed again at a later pen. Empty strokes are
        // pushed too, and the paste's clipping skips them.
        out.bitmaps.push_back(s.stroke);
        out.bitmaps.back().pen_x = g.pen_x;
    }
    return out;
}

}  // namespace

// Sizes the mask from the outlines' extent plus the stroke width on each side and the start, then
// strokes the glyphs and pastes them. The box returned is that of the unstroked text.
Result<MaskWithBox> stroked_mask_with_box(FreeTypeFont& font, std::string_view text, std::uint32_t load_flags,
                                          float stroke_width, double x, double y, bool stroke_filled) {
    const GlyphRun run = ZV_TRY(glyph_run(font, text, load_flags));
    // The box of the unrendered outlines, at the pens of the first run. The mask is sized and
    // allocated before any glyph is rendered or stroked, so a mask too large fails at once.
    const GlyphRun outlines = ZV_TRY(glyph_run(font, text, load_flags | FT_LOAD_NO_BITMAP));
    // Pens come from the first run and boxes from the second. The list is cut to the shorter run
    // so that each index exists in both.
    std::vector<RunGlyph> merged(run.glyphs.begin(),
                                 run.glyphs.begin() + static_cast<std::ptrdiff_t>(std::min(run.glyphs.size(),
                                                                                           outlines.glyphs.size())));
    for (std::size_t i = 0; i < merged.size(); ++i) merged[i].box = outlines.glyphs[i].box;
    const RunExtent e = run_extent(merged, run.max_pen);
    // The difference is taken in 64 bits and then clamped, since two 32-bit edges can lie further
    // apart than 32 bits hold.
    const auto box_w = static_cast<float>(saturate_cast<std::int32_t>(std::int64_t{e.right} - e.left));
    const auto box_h = static_cast<float>(saturate_cast<std::int32_t>(std::int64_t{e.top} - e.bottom));
    // A stroke of 1.25 around a box 10 wide gives 12.5, so 13 columns. Negative results become 0.
    const std::int32_t w0 = std::max(0, ceil_i32(stroke_width + stroke_width + box_w));
    const std::int32_t h0 = std::max(0, ceil_i32(stroke_width + stroke_width + box_h));
    MaskWithBox out;
    TextMask& mask = out.mask;
    std::tie(mask.width, mask.height) = ZV_TRY(widened_mask_size(w0, h0, x, y));
    mask.bytes = ZV_TRY(zeroed_mask(mask.width, mask.height, 1));
    const RenderedRun stroked = ZV_TRY(stroke_run(font, run, load_flags, stroke_width, stroke_filled));
    // The text's left edge and top lie the stroke width inside the mask.
    const double w = stroke_width;
    // With x = y = 0, a stroke of 2, min_left = -1 and max_top = 10, the offsets are 3 px and -12
    // px in 26.6 units. The plain left edge then falls on column 2 and the plain top on row 2,
    // leaving two pixels for the stroke. A positive start moves the text right and down.
    paste_rendered_bitmaps(stroked.bitmaps, mask.bytes, mask.width, mask.height,
                           round_away((x + (w - stroked.min_left)) * 64.0),
                           round_away((-static_cast<double>(stroked.max_top) - w - y) * 64.0));
    // Not widened by the stroke: getmask2_with_options passes the width to mask_offset, which
    // moves the corner out.
    out.box = run_box(outlines, font.size_metrics.ascender);
    return out;
}

// Drops the box, so a caller that has to position the mask needs stroked_mask_with_box instead.
Result<TextMask> stroked_mask_from_run(FreeTypeFont& font, std::string_view text, std::uint32_t load_flags,
                                       float stroke_width, double x, double y, bool stroke_filled) {
    MaskWithBox m = ZV_TRY(stroked_mask_with_box(font, text, load_flags, stroke_width, x, y, stroke_filled));
    return std::move(m.mask);
}

}  // namespace zarvel::font::imagingft
