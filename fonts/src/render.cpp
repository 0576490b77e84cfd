// Rendering one scaled outline into the bitmap a glyph slot publishes: sizing and placing it, and
// choosing the rasteriser (the gray one of grays.hpp, or the monochrome one here).

#include "render.hpp"

#include <algorithm>

namespace glyphmill::render {

namespace {

std::unexpected<FontError> overflow() { return std::unexpected(FontError(FontErrorKind::RasterOverflow)); }

// Bounds in 26.6, held in 64 bits so that the padding and rounding done on them cannot overflow.
struct Box {
    std::int64_t x_min = 0;
    std::int64_t y_min = 0;
    std::int64_t x_max = 0;
    std::int64_t y_max = 0;
};

// Starts from points[0], so the list must not be empty; render_any returns earlier for that case.
// Off-curve control points count too, so the box can be larger than the curve itself.
Box control_box(const std::vector<font::LoadedPoint>& points) {
    Box b{points[0].x, points[0].y, points[0].x, points[0].y};
    for (const auto& p : points) {
        b.x_min = std::min<std::int64_t>(b.x_min, p.x);
        b.x_max = std::max<std::int64_t>(b.x_max, p.x);
        b.y_min = std::min<std::int64_t>(b.y_min, p.y);
        b.y_max = std::max<std::int64_t>(b.y_max, p.y);
    }
    return b;
}

// The limits of the gray bitmap, which every mode shares: no side of 65,536 pixels or
// more, a placement inside ±2^24, and no side beyond ten times the size's ppem.
Status check_size(std::int64_t width, std::int64_t rows, std::int64_t left, std::int64_t bottom, std::int64_t top,
                  const SizeLimit& limit) {
    // Zero and negative sides pass, so callers deal with an empty box themselves.
    if (width >= 65536 || rows >= 65536) return overflow();
    if (top > 16777215 || bottom < -16777216 || left < -16777216 || left + width > 16777215) return overflow();
    // At 12 ppem a side of 120 passes and 121 fails; without a limit this test is skipped.
    if (limit && (width > 10 * std::int64_t{limit->first} || rows > 10 * std::int64_t{limit->second})) return overflow();
    return {};
}

// n zero bytes, in the thread's spare bitmap storage when it has the room.
std::vector<std::uint8_t> zeroed_buffer(std::size_t n) {
    // assign sets the size and every byte, so nothing an earlier glyph left in the spare storage
    // shows through.
    std::vector<std::uint8_t> b = font::reused_bitmap_buffer();
    b.assign(n, 0);
    return b;
}

// The parts are views into the outline, which has to stay alive and unmoved for as long as a pass
// reads them.
grays::OutlineParts parts_of(const font::LoadedOutline& o) { return {o.contours, o.points, o.tags, o.flags}; }

// One pass of the gray rasteriser over the outline's bounds into `t`.
Status draw_gray(const font::LoadedOutline& o, grays::RasterScratch& scratch, const grays::Target& t) {
    // The bounds come as x, y, x, y, while ClipBox wants both x values before both y values.
    const auto [bx0, by0, bx1, by1] = o.bounds;
    grays::Worker worker(scratch, t);
    return worker.convert_glyph(parts_of(o), {bx0, bx1, by0, by1}, o.n_contours);
}

Result<Bitmap> render_gray(font::LoadedOutline& o, BitmapOrigin org, const SizeLimit& limit,
                           grays::RasterScratch& scratch) {
    // The bounds are whole pixels already, so their differences are the bitmap's size.
    const auto [bx0, by0, bx1, by1] = o.bounds;
    const std::int64_t width = std::int64_t{bx1} - bx0;
    const std::int64_t rows = std::int64_t{by1} - by0;
    GM_TRY_VOID(check_size(width, rows, org.left, org.bottom, org.top, limit));
    Bitmap bm;
    bm.pixel_mode = PIXEL_MODE_GRAY;
    // An empty box returns with just the pixel mode set: no buffer, size or placement.
    if (width <= 0 || rows <= 0) return bm;
    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(rows);
    // Flag 0x40 selects the second branch, which draws at four times the size in both directions
    // and averages 4 × 4 samples into each pixel.
    if (!(o.flags & 0x40)) {
        bm.buffer = zeroed_buffer(w * h);
        GM_TRY_VOID(draw_gray(o, scratch, {bm.buffer, static_cast<std::int32_t>(rows), width, 1, 0, 0, 0}));
    } else {
        constexpr std::int64_t LIMIT = 536870911;
        // Keeps the enlarged width under 32,768: 8191 × 4 = 32764.
        if (width >= 8192) return overflow();
        for (auto& p : o.points) {
            // The range is -2^29 to 2^29 - 1, so the product still fits 32 bits: 536870911 × 4 =
            // 2147483644. The points are scaled in place, which is why the outline comes in as one
            // the caller can give up.
            if (p.x < -LIMIT - 1 || p.x > LIMIT || p.y < -LIMIT - 1 || p.y > LIMIT) return overflow();
            p.x *= 4;
            p.y *= 4;
        }
        // The bounds are multiplied by 4 for the clip box below, so they need the same range.
        for (const std::int64_t v : {bx0, bx1, by0, by1})
            if (v < -LIMIT - 1 || v > LIMIT) return overflow();
        std::vector<std::uint8_t> big(16 * w * h, 0);
        grays::Worker worker(scratch, {big, static_cast<std::int32_t>(4 * rows), 4 * width, 1, 0, 0, 0});
        GM_TRY_VOID(worker.convert_glyph(parts_of(o), {4 * bx0, 4 * bx1, 4 * by0, 4 * by1}, o.n_contours));
        bm.buffer.assign(w * h, 0);
        for (std::size_t r = 0; r < 4 * h; ++r) {
            const std::uint8_t* src = big.data() + r * 4 * w;
            std::uint8_t* dst = bm.buffer.data() + (r / 4) * w;
            for (std::size_t c = 0; c < 4 * w; ++c) {
                // Each sample adds 0 to 16, rounded: 255 gives 16 and 128 gives 8. Sixteen full
                // samples reach 256, which would wrap to 0 in a byte; taking off t >> 8 makes it
                // 255. Only the last sample can get there, as fifteen give at most 240.
                const unsigned t = dst[c / 4] + ((src[c] + 8U) >> 4);
                dst[c / 4] = static_cast<std::uint8_t>(t - (t >> 8));
            }
        }
    }
    bm.width = static_cast<std::uint32_t>(width);
    bm.rows = static_cast<std::uint32_t>(rows);
    bm.pitch = static_cast<std::int32_t>(width);
    bm.left = org.left;
    bm.top = org.top;
    return bm;
}

// The shift rounds toward minus infinity, so -1 lands in pixel -1 where a division would give 0.
std::int64_t floor_div64(std::int64_t v) { return v >> 6; }
// Rounds up to the next whole pixel: 1 gives 1, 64 gives 1 and -1 gives 0.
std::int64_t ceil_div64(std::int64_t v) { return (v + 63) >> 6; }

Result<Bitmap> render_lcd(const font::LoadedOutline& o, BitmapOrigin org, bool vertical, const SizeLimit& limit) {
    const Box b = control_box(o.points);
    // The outer two passes shift the outline by 21/64, about a third of a pixel, along one axis.
    // Padding that axis by the same amount keeps the shifted outline inside the box: x from 10 to
    // 630 becomes -11 to 651, pixels -1 to 11.
    const std::int64_t pad_x = vertical ? 0 : 21;
    const std::int64_t pad_y = vertical ? 21 : 0;
    const std::int64_t px_min = floor_div64(b.x_min - pad_x);
    const std::int64_t px_max = ceil_div64(b.x_max + pad_x);
    const std::int64_t py_min = floor_div64(b.y_min - pad_y);
    const std::int64_t py_max = ceil_div64(b.y_max + pad_y);
    const std::int64_t w = px_max - px_min;
    const std::int64_t h = py_max - py_min;
    const std::int64_t left = std::int64_t{org.left} + px_min;
    // origin.top belongs to the upper bound bounds[3], so it moves by as much as the padded box
    // reaches above that bound.
    const std::int64_t top = std::int64_t{org.top} + py_max - o.bounds[3];
    GM_TRY_VOID(check_size(w, h, left, top - h, top, limit));
    Bitmap bm;
    bm.pixel_mode = vertical ? PIXEL_MODE_LCD_V : PIXEL_MODE_LCD;
    bm.left = static_cast<std::int32_t>(left);
    bm.top = static_cast<std::int32_t>(top);
    // Horizontal rows are padded to a multiple of 4 bytes: w = 5 needs 15 and gets 16. Vertical
    // rows stay at w bytes.
    const std::int64_t pitch = vertical ? w : ((3 * w + 3) & ~std::int64_t{3});
    bm.width = static_cast<std::uint32_t>(vertical ? w : 3 * w);
    bm.rows = static_cast<std::uint32_t>(vertical ? 3 * h : h);
    bm.pitch = static_cast<std::int32_t>(pitch);
    bm.buffer.assign(static_cast<std::size_t>(pitch) * bm.rows, 0);
    if (w == 0 || h == 0) return bm;
    grays::RasterScratch cells;
    const grays::ClipBox clip{0, static_cast<std::int32_t>(w), 0, static_cast<std::int32_t>(h)};
    for (int pass = 0; pass < 3; ++pass) {
        // The passes interleave in one buffer. Horizontally, column x of a pass goes to byte 3x +
        // pass of its row; vertically, each pass fills every third row, starting at row number
        // pass.
        grays::Target t{bm.buffer, static_cast<std::int32_t>(h), vertical ? 3 * w : pitch, vertical ? 1 : 3, 0, 0, 0};
        if (vertical) {
            t.start = pass * w;
            // The whole-pixel part moves the box's corner to 0, where the clip box starts. The
            // rest shifts y by -21, 0 and +21, so the first pass, stored in the upper row, samples
            // the higher part of each pixel.
            t.x_offset = -64 * px_min;
            t.y_offset = -64 * py_min + (pass - 1) * 21;
        } else {
            t.start = pass;
            // The x shift is +21, 0 and -21: moving the outline right makes the first pass sample
            // the left part of each pixel.
            t.x_offset = -64 * px_min - (pass - 1) * 21;
            t.y_offset = -64 * py_min;
        }
        grays::Worker worker(cells, t);
        GM_TRY_VOID(worker.convert_glyph(parts_of(o), clip, o.n_contours));
    }
    return bm;
}

Result<Bitmap> render_mono_bitmap(font::LoadedOutline& o, BitmapOrigin org, const SizeLimit& limit) {
    const Box b = control_box(o.points);
    // Folds the low six bits into -32 to 31, the signed distance from the nearest pixel edge: 40
    // gives -24.
    const auto s6 = [](std::int64_t v) { return ((v & 63) ^ 32) - 32; };
    // Keeps the columns whose centres, at 32 of 64, lie in the box, ends included: x_min 32 still
    // takes column 0 while 33 starts at 1, and x_max 32 takes column 0 while 31 does not.
    std::int64_t ex_min = org.left + ((b.x_min + 31) >> 6);
    std::int64_t ex_max = org.left + ((b.x_max + 32) >> 6);
    std::int64_t ey_min = org.bottom + ((b.y_min + 31) >> 6);
    std::int64_t ey_max = org.bottom + ((b.y_max + 32) >> 6);
    // No centre lies inside, so the box would vanish. The sum adds both ends' distances from the
    // pixel edge they share, and its sign picks the side to widen. For 40 to 60 that is -24 - 4 =
    // -28, so the column to the left is taken; for 70 to 80 it is 6 + 16 = 22, so the one to the
    // right.
    if (((b.x_min + 31) >> 6) == ((b.x_max + 32) >> 6)) {
        if (((b.x_min + 31) & 63) + s6(b.x_max) - 31 < 0)
            --ex_min;
        else
            ++ex_max;
    }
    if (((b.y_min + 31) >> 6) == ((b.y_max + 32) >> 6)) {
        if (((b.y_min + 31) & 63) + s6(b.y_max) - 31 < 0)
            --ey_min;
        else
            ++ey_max;
    }
    // After the widening both sides are at least 1.
    const std::int64_t width = ex_max - ex_min;
    const std::int64_t rows = ey_max - ey_min;
    GM_TRY_VOID(check_size(width, rows, ex_min, ey_min, ey_max, limit));
    // Moves the bitmap's lower left pixel to the origin. The shift is a whole number of pixels, so
    // the points keep their sub-pixel position.
    const std::int64_t mx = (org.left - ex_min) * 64;
    const std::int64_t my = (org.bottom - ey_min) * 64;
    for (auto& p : o.points) {
        // Adding as unsigned makes an overflow wrap instead of being undefined.
        p.x = static_cast<std::int32_t>(static_cast<std::uint32_t>(p.x) + static_cast<std::uint32_t>(mx));
        p.y = static_cast<std::int32_t>(static_cast<std::uint32_t>(p.y) + static_cast<std::uint32_t>(my));
    }
    Bitmap bm;
    bm.pixel_mode = PIXEL_MODE_MONO;
    bm.width = static_cast<std::uint32_t>(width);
    bm.rows = static_cast<std::uint32_t>(rows);
    // Rows take whole 16-bit units: width 16 needs 2 bytes, width 17 needs 4.
    bm.pitch = static_cast<std::int32_t>(((width + 15) >> 4) * 2);
    bm.left = static_cast<std::int32_t>(ex_min);
    bm.top = static_cast<std::int32_t>(ey_max);
    bm.buffer = zeroed_buffer(static_cast<std::size_t>(bm.pitch) * bm.rows);
    if (bm.width != 0 && bm.rows != 0 && o.n_contours != 0)
        GM_TRY_VOID(render_mono(o, bm.width, bm.rows, static_cast<std::uint32_t>(bm.pitch), bm.buffer));
    return bm;
}

Result<Bitmap> render_any(font::LoadedOutline& o, BitmapOrigin org, RenderMode mode, const SizeLimit& limit,
                          grays::RasterScratch& scratch) {
    // Answered before any renderer runs, because control_box reads the first point. Mono yields
    // one blank pixel, the other modes none, and only Gray carries the origin over.
    if (o.points.empty() || o.n_contours == 0) {
        Bitmap bm;
        switch (mode) {
            case RenderMode::Gray:
                bm.left = org.left;
                bm.top = org.top;
                break;
            case RenderMode::Mono:
                bm.buffer.assign(2, 0);
                bm.width = bm.rows = 1;
                bm.pitch = 2;
                bm.top = 1;
                bm.pixel_mode = PIXEL_MODE_MONO;
                break;
            case RenderMode::Lcd:
                bm.pixel_mode = PIXEL_MODE_LCD;
                break;
            case RenderMode::LcdV:
                bm.pixel_mode = PIXEL_MODE_LCD_V;
                break;
        }
        return bm;
    }
    switch (mode) {
        case RenderMode::Gray:
            return render_gray(o, org, limit, scratch);
        case RenderMode::Mono:
            return render_mono_bitmap(o, org, limit);
        case RenderMode::Lcd:
            return render_lcd(o, org, false, limit);
        case RenderMode::LcdV:
            return render_lcd(o, org, true, limit);
    }
    // Reached only by a mode value that none of the cases names.
    return std::unexpected(FontError::invalid_argument("unknown render mode"));
}

}  // namespace

// Takes the outline by value because the oversampled gray and mono paths change its points. Its
// storage is handed back after rendering, on failure as well.
Result<Bitmap> render_loaded_outline(font::LoadedOutline outline, BitmapOrigin origin, RenderMode mode,
                                     SizeLimit size_limit, grays::RasterScratch& scratch) {
    auto bitmap = render_any(outline, origin, mode, size_limit, scratch);
    font::recycle_outline(std::move(outline));
    return bitmap;
}

// True exactly where render_any would reach the single draw_gray call, size limits aside, so it
// has to change together with the branches of render_gray.
bool renders_gray_in_place(const font::LoadedOutline& o) noexcept {
    return !o.points.empty() && o.n_contours != 0 && !(o.flags & 0x40) && o.bounds[2] > o.bounds[0] &&
           o.bounds[3] > o.bounds[1];
}

// Draws straight into the caller's bytes: `at` is the offset of the glyph's top left pixel and
// `pitch` the distance between rows, which may be wider than the glyph.
Status render_gray_into(font::LoadedOutline outline, BitmapOrigin origin, SizeLimit size_limit,
                        grays::RasterScratch& scratch, std::span<std::uint8_t> target, std::int64_t at,
                        std::int64_t pitch) {
    if (!renders_gray_in_place(outline)) return std::unexpected(FontError::invalid_argument("not a one-pass gray render"));
    const auto [bx0, by0, bx1, by1] = outline.bounds;
    const std::int64_t rows = std::int64_t{by1} - by0;
    Status done = check_size(std::int64_t{bx1} - bx0, rows, origin.left, origin.bottom, origin.top, size_limit);
    // Drawing waits for the size check, so an oversized glyph leaves the target untouched; either
    // failure still passes the recycling below.
    if (done) done = draw_gray(outline, scratch, {target, static_cast<std::int32_t>(rows), pitch, 1, at, 0, 0});
    font::recycle_outline(std::move(outline));
    return done;
}

}  // namespace glyphmill::render
