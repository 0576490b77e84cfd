// Text masks: glyph bitmaps composed into a grey or a colour mask sized to the text.
// Layout and boxes: imagingft.cpp; the stroked path: imagingft_stroke.cpp.

#include "font/imagingft_mask.hpp"

#include <algorithm>
#include <optional>

namespace zarvel::font::imagingft {

namespace {

// Pixel modes of a published bitmap (FreeType numbering).
constexpr std::uint32_t PIXEL_MODE_MONO = 1;
constexpr std::uint32_t PIXEL_MODE_GRAY2 = 3;
constexpr std::uint32_t PIXEL_MODE_GRAY4 = 4;
constexpr std::uint32_t PIXEL_MODE_BGRA = 7;

// The columns [j0, j1) and rows [r0, r1) of a bitmap that land inside the mask; bitmap
// pixel (r, j) lands on mask pixel (r - m, x + j).
struct Clip {
    std::int64_t x = 0;
    std::int64_t m = 0;
    std::uint32_t j0 = 0, j1 = 0, r0 = 0, r1 = 0;
};

std::optional<Clip> clip(const RenderedBitmap& b, std::int32_t width, std::int32_t height, std::int32_t x_offset,
                         std::int32_t y_offset) {
    Clip c;
    c.x = std::int64_t{px(add_sat(x_offset, b.pen_x))} + b.left;
    c.m = std::int64_t{px(y_offset)} + b.top;
    const std::int64_t j0 = std::max<std::int64_t>(0, -c.x);
    const std::int64_t j1 = std::min<std::int64_t>(b.bitmap.width, width - c.x);
    const std::int64_t r0 = std::max<std::int64_t>(0, c.m);
    const std::int64_t r1 = std::min<std::int64_t>(b.bitmap.rows, height + c.m);
    if (j0 >= j1 || r0 >= r1) return std::nullopt;
    c.j0 = static_cast<std::uint32_t>(j0);
    c.j1 = static_cast<std::uint32_t>(j1);
    c.r0 = static_cast<std::uint32_t>(r0);
    c.r1 = static_cast<std::uint32_t>(r1);
    return c;
}

// One stored row of a bitmap; bytes past the end of the buffer read as 0.
class SourceRow {
public:
    SourceRow(const RenderedBitmap& b, std::uint32_t r) {
        if (!b.bitmap.buffer) return;
        const std::span<const std::uint8_t> buffer = *b.bitmap.buffer;
        const std::uint64_t stride = b.bitmap.pitch < 0 ? 0 - std::uint64_t(std::int64_t{b.bitmap.pitch})
                                                        : std::uint64_t(b.bitmap.pitch);
        const std::uint64_t stored = b.bitmap.pitch < 0 ? b.bitmap.rows - 1 - r : r;
        const std::uint64_t start = stored * stride;  // both below 2^32
        if (start < buffer.size()) bytes_ = buffer.subspan(start);
    }
    [[nodiscard]] std::uint8_t operator[](std::uint64_t k) const noexcept { return k < bytes_.size() ? bytes_[k] : 0; }

private:
    std::span<const std::uint8_t> bytes_;
};

// Coverage of a premultiplied BGRA pixel: alpha less its luminance share.
std::uint8_t bgra_coverage(std::uint32_t b, std::uint32_t g, std::uint32_t r, std::uint32_t a) noexcept {
    if (a == 0) return 0;
    const std::uint32_t luma = (4731 * b * b + 46868 * g * g + 13937 * r * r) >> 16;  // <= 65,025
    return static_cast<std::uint8_t>(a - luma / a);  // wraps to the low 8 bits by design
}

// The coverage values of columns [j0, j1) of one bitmap row.
void source_values(const RenderedBitmap& b, const SourceRow& row, std::uint32_t j0, std::uint32_t j1,
                   std::uint8_t* out) {
    switch (b.bitmap.pixel_mode) {
        case PIXEL_MODE_MONO:
            for (std::uint32_t j = j0; j < j1; ++j) *out++ = (row[j / 8] >> (7 - j % 8)) & 1 ? 255 : 0;
            return;
        case PIXEL_MODE_GRAY2:
            for (std::uint32_t j = j0; j < j1; ++j)
                *out++ = static_cast<std::uint8_t>(((row[j / 4] >> (6 - 2 * (j % 4))) & 3) * 85);
            return;
        case PIXEL_MODE_GRAY4:
            for (std::uint32_t j = j0; j < j1; ++j)
                *out++ = static_cast<std::uint8_t>(((row[j / 2] >> (4 - 4 * (j % 2))) & 15) * 17);
            return;
        case PIXEL_MODE_BGRA:
            for (std::uint32_t j = j0; j < j1; ++j) {
                const std::uint64_t k = std::uint64_t{4} * j;
                *out++ = bgra_coverage(row[k], row[k + 1], row[k + 2], row[k + 3]);
            }
            return;
        default:
            for (std::uint32_t j = j0; j < j1; ++j) *out++ = row[j];
            return;
    }
}

// Coverage g laid over coverage d: g + d·(255 − g)/255, rounded.
std::uint8_t build_up(std::uint8_t d, std::uint8_t g) noexcept {
    const std::uint32_t t = std::uint32_t{d} * (255U - g) + 128U;
    return static_cast<std::uint8_t>(std::min(255U, g + ((t + (t >> 8)) >> 8)));
}

// Straight-alpha "over" of (c, alpha) onto the RGBA pixel d, alpha > 0.
void over(std::uint8_t* d, const std::uint32_t (&c)[3], std::uint32_t alpha) noexcept {
    const std::uint32_t i = (255 - alpha) * d[3];
    const std::uint32_t j = alpha + (i + 127) / 255;  // >= 1
    for (int k = 0; k < 3; ++k) d[k] = static_cast<std::uint8_t>(std::min(255U, (c[k] * alpha + (i * d[k] + 127) / 255 + j / 2) / j));
    d[3] = static_cast<std::uint8_t>(j);
}

}  // namespace

void paste_rendered_bitmaps(std::span<const RenderedBitmap> bitmaps, std::span<std::uint8_t> mask, std::int32_t width,
                            std::int32_t height, std::int32_t x_offset, std::int32_t y_offset) {
    if (width <= 0 || height <= 0 || mask.size() < std::uint64_t(width) * std::uint64_t(height)) return;
    std::vector<std::uint8_t> values;
    for (const RenderedBitmap& b : bitmaps) {
        const auto c = clip(b, width, height, x_offset, y_offset);
        if (!c) continue;
        values.resize(c->j1 - c->j0);
        for (std::uint32_t r = c->r0; r < c->r1; ++r) {
            source_values(b, SourceRow(b, r), c->j0, c->j1, values.data());
            std::uint8_t* d = mask.data() + std::uint64_t(r - c->m) * std::uint64_t(width) + std::uint64_t(c->x + c->j0);
            for (const std::uint8_t g : values) {
                if (g != 0) *d = build_up(*d, g);
                ++d;
            }
        }
    }
}

void paste_rendered_bitmaps_rgba(std::span<const RenderedBitmap> bitmaps, std::span<std::uint8_t> mask,
                                 std::int32_t width, std::int32_t height, std::int32_t x_offset,
                                 std::int32_t y_offset, std::uint64_t ink) {
    if (width <= 0 || height <= 0 || mask.size() / 4 < std::uint64_t(width) * std::uint64_t(height)) return;
    const std::uint32_t ink_rgb[3] = {std::uint32_t(ink & 0xFF), std::uint32_t((ink >> 8) & 0xFF),
                                      std::uint32_t((ink >> 16) & 0xFF)};
    std::vector<std::uint8_t> values;
    for (const RenderedBitmap& b : bitmaps) {
        const auto c = clip(b, width, height, x_offset, y_offset);
        if (!c) continue;
        const bool bgra = b.bitmap.pixel_mode == PIXEL_MODE_BGRA;
        values.resize(c->j1 - c->j0);
        for (std::uint32_t r = c->r0; r < c->r1; ++r) {
            const SourceRow row(b, r);
            std::uint8_t* d =
                mask.data() + 4 * (std::uint64_t(r - c->m) * std::uint64_t(width) + std::uint64_t(c->x + c->j0));
            if (bgra) {
                for (std::uint32_t j = c->j0; j < c->j1; ++j, d += 4) {
                    const std::uint64_t k = std::uint64_t{4} * j;
                    const std::uint32_t a = row[k + 3];
                    if (a == 0) continue;
                    // The premultiplied colour restored.
                    const std::uint32_t colour[3] = {std::min(255U, row[k + 2] * 255U / a),
                                                     std::min(255U, row[k + 1] * 255U / a),
                                                     std::min(255U, row[k] * 255U / a)};
                    over(d, colour, a);
                }
                continue;
            }
            source_values(b, row, c->j0, c->j1, values.data());
            for (const std::uint8_t g : values) {
                if (g != 0) over(d, ink_rgb, g);
                d += 4;
            }
        }
    }
}

std::vector<std::uint8_t> grayscale_mask_to_rgba(std::span<const std::uint8_t> mask, std::uint64_t ink) {
    std::vector<std::uint8_t> out(mask.size() * 4, 0);
    std::uint8_t* d = out.data();
    for (const std::uint8_t v : mask) {
        if (v != 0) {
            d[0] = static_cast<std::uint8_t>(ink);
            d[1] = static_cast<std::uint8_t>(ink >> 8);
            d[2] = static_cast<std::uint8_t>(ink >> 16);
            d[3] = v;
        }
        d += 4;
    }
    return out;
}

}  // namespace zarvel::font::imagingft
