// Stroked text masks: every glyph outline stroked by the engine's stroker (ffi/stroker.*),
// rendered by its grey rasteriser, and composed by imagingft_mask.cpp's paste.

#include "font/imagingft_stroke.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "ffi/convert.hpp"
#include "font/imagingft_mask.hpp"
#include "render.hpp"

namespace zarvel::font::imagingft {

namespace handles = glyphmill::ffi::handles;

namespace {

constexpr std::int32_t FT_ERR_INVALID_OUTLINE = 20;

// Highest set bit of a non-zero value.
int msb(std::uint64_t v) noexcept { return 63 - std::countl_zero(v); }

// The contour ends of an outline the walks below may trust: rising, inside the points.
bool contours_well_formed(const glyphmill::font::LoadedOutline& o) {
    std::int64_t previous = -1;
    for (const std::uint16_t end : o.contours) {
        if (end <= previous || end >= o.points.size()) return false;
        previous = end;
    }
    return true;
}

// The number of pixel modes the engine's renderer gives, in FreeType numbering.
std::uint32_t freetype_pixel_mode(std::uint8_t engine_mode) noexcept {
    constexpr std::uint32_t MAP[] = {2, 1, 3, 4, 5, 6, 7};
    return engine_mode < std::size(MAP) ? MAP[engine_mode] : 0;
}

}  // namespace

std::int64_t stroke_radius(float width) noexcept { return round_away(width * 64.0F); }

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
    if (x_min == x_max || y_min == y_max || x_min < -LIMIT || y_min < -LIMIT || x_max > LIMIT || y_max > LIMIT) return 1;
    if (o->contours.empty() || !contours_well_formed(*o)) return 1;
    const int x_shift = std::max(0, msb(static_cast<std::uint64_t>(std::abs(x_max) | std::abs(x_min))) - 14);
    const int y_shift = std::max(0, msb(static_cast<std::uint64_t>(y_max - y_min)) - 14);
    // Coordinates are within ±2^24, so every product stays far inside 64 bits.
    std::int64_t area = 0;
    std::size_t first = 0;
    for (const std::uint16_t last : o->contours) {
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
    return area < 0 ? 0 : 1;
}

std::int32_t stroke_glyph_outline(FT_Stroker stroker, FT_Outline& outline, handles::FT_Vector advance, bool filled) {
    const std::optional<std::int32_t> border = filled ? std::optional(outside_border(outline)) : std::nullopt;
    // The glyph whose stroke is stored: the whole stroke at an advance of 16 px, its outer
    // half (the first two contours) whatever the advance.
    if (handles::stroker_matches_fixture(stroker) && (filled || advance == handles::FT_Vector{0x100000, 0}) &&
        handles::outline_matches_fixture(outline)) {
        handles::fixture_stroked_outline(outline);
        if (filled) {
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
    outline = FT_Outline{};
    outline.points.reserve(counts->points);
    outline.tags.reserve(counts->points);
    outline.contours.reserve(counts->contours);
    outline.flags = 1;
    if (border) {
        handles::FT_Stroker_ExportBorder(stroker, *border, outline);
    } else {
        handles::FT_Stroker_ExportBorder(stroker, 0, outline);
        handles::FT_Stroker_ExportBorder(stroker, 1, outline);
    }
    return 0;
}

std::expected<RenderedBitmap, std::int32_t> render_stroked_outline(const FT_Outline& outline, std::int32_t pen_x,
                                                                    glyphmill::grays::RasterScratch& scratch) {
    const auto fail = std::unexpected(FT_ERR_INVALID_OUTLINE);
    const std::size_t n = outline.points.size();
    if (outline.tags.size() != n) return fail;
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
    for (const std::int64_t v : {x_min, y_min, x_max, y_max})
        if (v < INT32_MIN || v > INT32_MAX) return fail;
    auto core = handles::outline_snapshot_to_core(outline);
    if (!core || !contours_well_formed(*core)) return fail;
    // The box's lower-left corner, floored to whole pixels, becomes the origin.
    const std::int64_t dx = x_min & ~std::int64_t{63};
    const std::int64_t dy = y_min & ~std::int64_t{63};
    for (auto& p : core->points) {
        p.x = static_cast<std::int32_t>(static_cast<std::uint32_t>(p.x) - static_cast<std::uint32_t>(dx));
        p.y = static_cast<std::int32_t>(static_cast<std::uint32_t>(p.y) - static_cast<std::uint32_t>(dy));
    }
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

}  // namespace zarvel::font::imagingft
