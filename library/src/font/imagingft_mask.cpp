// Text masks: glyph bitmaps composed into a grey or a colour mask sized to the text.
// Layout and boxes: imagingft.cpp; the stroked path: imagingft_stroke.cpp.

#include "font/imagingft_mask.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include "checked_dims.hpp"
#include "ffi/convert.hpp"
#include "font/mod.hpp"
#include "per_thread.hpp"
#include "raster/traits/primitive.hpp"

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
    c.x = std::int64_t{px(sat_add(x_offset, b.pen_x))} + b.left;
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

// Where a bitmap's row r starts in its buffer: a negative pitch stores the rows bottom-up.
std::uint64_t row_start(const RenderedBitmap& b, std::uint32_t r) noexcept {
    const std::uint64_t stride = b.bitmap.pitch < 0 ? 0 - std::uint64_t(std::int64_t{b.bitmap.pitch})
                                                    : std::uint64_t(b.bitmap.pitch);
    const std::uint32_t stored = b.bitmap.pitch < 0 ? b.bitmap.rows - 1 - r : r;
    return stored * stride;  // both below 2^32
}

// One stored row of a bitmap; bytes past the end of the buffer read as 0.
class SourceRow {
public:
    SourceRow(const RenderedBitmap& b, std::uint32_t r) {
        if (!b.bitmap.buffer) return;
        const std::span<const std::uint8_t> buffer = *b.bitmap.buffer;
        const std::uint64_t start = row_start(b, r);
        if (start < buffer.size()) bytes_ = buffer.subspan(start);
    }
    [[nodiscard]] std::uint8_t operator[](std::uint64_t k) const noexcept { return k < bytes_.size() ? bytes_[k] : 0; }
    [[nodiscard]] std::span<const std::uint8_t> stored() const noexcept { return bytes_; }

private:
    std::span<const std::uint8_t> bytes_;
};

// Coverage of a premultiplied BGRA pixel: alpha less its luminance share.
std::uint8_t bgra_coverage(std::uint32_t b, std::uint32_t g, std::uint32_t r, std::uint32_t a) noexcept {
    if (a == 0) return 0;
    const std::uint32_t luma = (4731 * b * b + 46868 * g * g + 13937 * r * r) >> 16;  // <= 65,025
    return static_cast<std::uint8_t>(a - luma / a);  // wraps to the low 8 bits by design
}

// Whether a bitmap's pixels are coverage bytes as stored (source_values' default branch).
bool is_byte_mode(const RenderedBitmap& b) noexcept {
    switch (b.bitmap.pixel_mode) {
        case PIXEL_MODE_MONO:
        case PIXEL_MODE_GRAY2:
        case PIXEL_MODE_GRAY4:
        case PIXEL_MODE_BGRA: return false;
        default: return true;
    }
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
            if (j1 <= row.stored().size()) {
                std::copy(row.stored().begin() + j0, row.stored().begin() + j1, out);
                return;
            }
            for (std::uint32_t j = j0; j < j1; ++j) *out++ = row[j];
            return;
    }
}

// The buffer of a bitmap whose clipped pixels are coverage bytes as stored and all lie inside
// it, so its rows are read in place; null otherwise.
const std::uint8_t* in_place_rows(const RenderedBitmap& b, const Clip& c) noexcept {
    if (!is_byte_mode(b) || !b.bitmap.buffer) return nullptr;
    const std::vector<std::uint8_t>& buffer = *b.bitmap.buffer;
    // The stored row farthest into the buffer that the clip reads.
    const std::uint64_t last = row_start(b, b.bitmap.pitch < 0 ? c.r0 : c.r1 - 1);
    return last + c.j1 <= buffer.size() ? buffer.data() : nullptr;
}

// Coverage g laid over coverage d: g + d·(255 − g)/255, rounded.
std::uint8_t build_up(std::uint8_t d, std::uint8_t g) noexcept {
    const std::uint32_t t = std::uint32_t{d} * (255U - g) + 128U;
    return static_cast<std::uint8_t>(std::min(255U, g + ((t + (t >> 8)) >> 8)));
}

// Whether n bytes from p are all 0, read eight at a time.
bool all_zero(const std::uint8_t* p, std::size_t n) noexcept {
    std::uint64_t any = 0;
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + k, 8);
        any |= w;
    }
    for (; k < n; ++k) any |= p[k];
    return any == 0;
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
    bool first = true;  // the mask comes zeroed: the first bitmap's rows are copies
    for (const RenderedBitmap& b : bitmaps) {
        const auto c = clip(b, width, height, x_offset, y_offset);
        if (!c) continue;
        const bool over_nothing = std::exchange(first, false);
        const std::uint8_t* in_place = in_place_rows(b, *c);
        for (std::uint32_t r = c->r0; r < c->r1; ++r) {
            std::span<const std::uint8_t> from;
            if (in_place) {
                from = {in_place + row_start(b, r) + c->j0, c->j1 - c->j0};
            } else {
                const SourceRow row(b, r);
                values.resize(c->j1 - c->j0);
                source_values(b, row, c->j0, c->j1, values.data());
                from = values;
            }
            std::uint8_t* d = mask.data() + std::uint64_t(r - c->m) * std::uint64_t(width) + std::uint64_t(c->x + c->j0);
            // Over nothing g stays g: a row segment still all 0 (glyphs rarely overlap) is a copy.
            if (over_nothing || all_zero(d, from.size())) {
                std::memcpy(d, from.data(), from.size());
                continue;
            }
            for (const std::uint8_t g : from) {
                if (g != 0) *d = *d == 0 ? g : build_up(*d, g);
                ++d;
            }
        }
    }
}

void paste_rendered_bitmaps_rgba(std::span<const RenderedBitmap> bitmaps, std::span<std::uint8_t> mask,
                                 std::int32_t width, std::int32_t height, std::int32_t x_offset,
                                 std::int32_t y_offset, std::int64_t ink) {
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

std::vector<std::uint8_t> grayscale_mask_to_rgba(std::span<const std::uint8_t> mask, std::int64_t ink) {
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

// ---- Masks of a run ----

Result<std::pair<std::int32_t, std::int32_t>> widened_mask_size(std::int32_t width, std::int32_t height,
                                                                double start_x, double start_y) {
    const std::int32_t w = sat_add(width, ceil_i32(start_x));
    const std::int32_t h = sat_add(height, ceil_i32(start_y));
    if ((width > 0 && w < 0) || (height > 0 && h < 0)) return std::unexpected(error::value_error("bad image size"));
    return std::pair{std::max(w, 0), std::max(h, 0)};
}

std::pair<std::int32_t, std::int32_t> mask_offset(float x0, float y0, float stroke_width) {
    using raster::traits::primitive::saturate_cast;
    if (stroke_width == 0.0F) return {saturate_cast<std::int32_t>(x0), saturate_cast<std::int32_t>(y0)};
    const float dx = x0 - stroke_width;
    const float dy = y0 - stroke_width;
    // x rounds down, y away from zero.
    return {saturate_cast<std::int32_t>(std::floor(dx)),
            saturate_cast<std::int32_t>(dy < 0.0F ? std::floor(dy) : std::ceil(dy))};
}

Result<std::vector<std::uint8_t>> zeroed_mask(std::int32_t width, std::int32_t height, std::uint8_t channels) {
    if (width <= 0 || height <= 0) return std::vector<std::uint8_t>{};
    const auto dims = ZV_TRY(checked_dims::CheckedDims::new_(static_cast<std::uint32_t>(width),
                                                             static_cast<std::uint32_t>(height), channels));
    return dims.alloc_buffer();
}

namespace {

namespace handles = glyphmill::ffi::handles;
using raster::traits::primitive::saturate_cast;

Status render_run(FreeTypeFont& font, const GlyphRun& run, std::uint32_t load_flags, LoadedGlyphs& loaded,
                  RenderedRun& out) {
    out.bitmaps.reserve(run.glyphs.size());
    // A glyph renders the same wherever it stands: each is rendered once per call, from the
    // layout's load of it, and its bitmap moved to its first place in the run; later places
    // copy that one.
    for (const RunGlyph& g : run.glyphs) {
        LoadedGlyph& l = *loaded.find(g.glyph_index);
        if (!l.rendered) {
            handles::FT_GlyphSlotRec& s = l.slot;
            if (auto done = handles::render_loaded_glyph(*font.face, s, static_cast<std::int32_t>(load_flags),
                                                         handles::SlotParts{.font = false, .outline = false});
                !done)
                return std::unexpected(ft_error_to_vek(done.error()));
            l.rendered = true;
            l.left = s.bitmap_left;
            l.top = s.bitmap_top;
            if (s.bitmap.buffer) {
                l.first = out.bitmaps.size();
                out.bitmaps.push_back(RenderedBitmap{std::move(s.bitmap), g.pen_x, s.bitmap_left, s.bitmap_top});
            }
        } else if (l.first != SIZE_MAX) {
            RenderedBitmap copy = out.bitmaps[l.first];
            copy.pen_x = g.pen_x;
            out.bitmaps.push_back(std::move(copy));
        }
        out.max_top = std::max(out.max_top, l.top);
        out.min_left = std::min(out.min_left, sat_add(px(g.pen_x), l.left));
    }
    return {};
}

// A run of one glyph whose load left a one-pass gray render is drawn straight into its zeroed
// mask, where the bitmap lands wholly inside it: the pixels the bitmap's paste over nothing
// gives. Nothing when it cannot be; the render's failure otherwise.
std::optional<Status> render_alone_into_mask(FreeTypeFont& font, const GlyphRun& run, std::uint32_t load_flags,
                                             LoadedGlyphs& loaded, TextMask& mask, double x, double y) {
    if (run.glyphs.size() != 1 || !font.face->face) return std::nullopt;
    const RunGlyph& g = run.glyphs[0];
    glyphmill::api::GlyphSlot& slot = loaded.find(g.glyph_index)->slot.engine_slot;
    if (slot.load_again || !glyphmill::api::Face::renders_pending_in_place(slot) ||
        !glyphmill::ffi::convert::load_flags_to_core(load_flags | FT_LOAD_RENDER))
        return std::nullopt;
    const glyphmill::api::PendingRender& pending = *slot.pending_render;
    const auto& bounds = pending.outline.bounds;
    const std::int64_t width = std::int64_t{bounds[2]} - bounds[0], rows = std::int64_t{bounds[3]} - bounds[1];
    const std::int32_t left = pending.origin.left, top = pending.origin.top;
    // Placed as render_run and the paste place its bitmap.
    const std::int32_t min_left = std::min(0, sat_add(px(g.pen_x), left));
    const std::int32_t max_top = std::max(0, top);
    const std::int32_t x_offset = round_away((x - min_left) * 64.0);
    const std::int32_t y_offset = round_away((-static_cast<double>(max_top) - y) * 64.0);
    const std::int64_t column = std::int64_t{px(sat_add(x_offset, g.pen_x))} + left;
    const std::int64_t row = -(std::int64_t{px(y_offset)} + top);  // the mask row of the bitmap's first
    if (column < 0 || column + width > mask.width || row < 0 || row + rows > mask.height) return std::nullopt;
    if (auto done = font.face->face->render_pending_into(slot, mask.bytes, row * mask.width + column, mask.width);
        !done)
        return std::unexpected(ft_error_to_vek(glyphmill::ffi::convert::error_to_ft(std::move(done.error()))));
    return Status{};
}

// The run, loads and bitmaps of one mask. A thread keeps one between masks, so a short text
// allocates none of them again; each mask releases what it held, and room for more than a
// few hundred glyphs is not kept.
struct MaskWork {
    GlyphRun run;
    LoadedGlyphs loaded;
    RenderedRun rendered;
    bool busy = false;
};

// Each thread's work record, which a borrow takes while no other call of the thread holds it.
constinit per_thread::PerThread<MaskWork> g_mask_work;

class MaskWorkBorrow {
public:
    MaskWorkBorrow() {
        MaskWork* shared = g_mask_work.get_or_null();
        work_ = shared == nullptr || shared->busy ? &own_.emplace() : shared;
        work_->busy = true;
    }
    ~MaskWorkBorrow() {
        constexpr std::size_t KEEP_GLYPHS = 1024;
        constexpr std::size_t KEEP_LOADS = 64;  // a record is most of a kilobyte
        MaskWork& w = *work_;
        w.run.glyphs.clear();
        if (w.run.glyphs.capacity() > KEEP_GLYPHS) decltype(w.run.glyphs)().swap(w.run.glyphs);
        w.loaded.clear(KEEP_LOADS);
        for (RenderedBitmap& b : w.rendered.bitmaps)
            if (b.bitmap.buffer) glyphmill::font::recycle_bitmap_buffer(std::move(*b.bitmap.buffer));
        w.rendered.bitmaps.clear();
        if (w.rendered.bitmaps.capacity() > KEEP_GLYPHS) decltype(w.rendered.bitmaps)().swap(w.rendered.bitmaps);
        w.rendered.max_top = w.rendered.min_left = 0;
        w.busy = false;
    }
    MaskWorkBorrow(const MaskWorkBorrow&) = delete;
    MaskWorkBorrow& operator=(const MaskWorkBorrow&) = delete;
    MaskWork& operator*() const noexcept { return *work_; }

private:
    MaskWork* work_ = nullptr;
    std::optional<MaskWork> own_;  // when the thread's is in use
};

// A mask of the run's box widened by the start, and the run's glyphs composed into it
// (channels 1: coverage; 4: RGBA over the ink).
Result<MaskWithBox> mask_of_run(FreeTypeFont& font, std::string_view text, std::uint32_t load_flags, double x, double y,
                            std::uint8_t channels, std::int64_t ink) {
    const MaskWorkBorrow borrow;
    MaskWork& work = *borrow;
    const GlyphRun& run = work.run;
    ZV_TRY_VOID(glyph_run_into(font, text, load_flags, work.run, &work.loaded));
    MaskWithBox out;
    if (run.glyphs.empty()) return out;
    const RunExtent e = run_extent(run.glyphs, run.max_pen);
    const auto [w, h] = ZV_TRY(widened_mask_size(saturate_cast<std::int32_t>(std::int64_t{e.right} - e.left),
                                                 saturate_cast<std::int32_t>(std::int64_t{e.top} - e.bottom), x, y));
    out.mask.width = w;
    out.mask.height = h;
    out.box = extent_box(e, font.size_metrics.ascender);
    if (w == 0 || h == 0) return out;
    out.mask.bytes = ZV_TRY(zeroed_mask(w, h, channels));
    if (channels == 1) {
        if (const auto alone = render_alone_into_mask(font, run, load_flags, work.loaded, out.mask, x, y)) {
            ZV_TRY_VOID(*alone);
            return out;
        }
    }
    const RenderedRun& rendered = work.rendered;
    ZV_TRY_VOID(render_run(font, run, load_flags, work.loaded, work.rendered));
    // The leftmost bitmap starts at column x, the highest top lies at row y.
    const std::int32_t x_offset = round_away((x - rendered.min_left) * 64.0);
    const std::int32_t y_offset = round_away((-static_cast<double>(rendered.max_top) - y) * 64.0);
    if (channels == 4) {
        paste_rendered_bitmaps_rgba(rendered.bitmaps, out.mask.bytes, w, h, x_offset, y_offset, ink);
    } else {
        paste_rendered_bitmaps(rendered.bitmaps, out.mask.bytes, w, h, x_offset, y_offset);
    }
    return out;
}

}  // namespace

Result<MaskWithBox> mask_from_run_with_start_and_bbox(FreeTypeFont& font, std::string_view text,
                                                      std::uint32_t load_flags, double x, double y) {
    return mask_of_run(font, text, load_flags, x, y, 1, 0);
}

Result<TextMask> mask_from_run_with_start(FreeTypeFont& font, std::string_view text, std::uint32_t load_flags,
                                          double x, double y) {
    MaskWithBox m = ZV_TRY(mask_of_run(font, text, load_flags, x, y, 1, 0));
    return std::move(m.mask);
}

// The face's foreground colour is not kept: glyph loading never reads it.
Result<TextMask> color_mask_from_run_with_start(FreeTypeFont& font, std::string_view text, std::uint32_t load_flags,
                                                std::int64_t ink, double x, double y) {
    MaskWithBox m = ZV_TRY(mask_of_run(font, text, load_flags, x, y, 4, ink));
    return std::move(m.mask);
}

Result<TextMask> getmask(FreeTypeFont& font, std::string_view text) {
    ZV_TRY_VOID(check_text_length(text));
    return mask_from_run_with_start(font, text, 0, 0.0, 0.0);
}

Result<TextMask> getmask2(FreeTypeFont& font, std::string_view text) {
    ZV_TRY_VOID(check_text_length(text));
    return getmask2_with_start(font, text, 0.0, 0.0);
}

Result<TextMask> getmask2_with_start(FreeTypeFont& font, std::string_view text, double x, double y) {
    ZV_TRY_VOID(check_text_length(text));
    MaskWithBox m = ZV_TRY(mask_from_run_with_start_and_bbox(font, text, 0, x, y));
    m.mask.x = m.box[0];
    m.mask.y = m.box[1];
    return std::move(m.mask);
}

namespace {

// The options ask for nothing but (perhaps) a start and an ink.
bool only_start_or_ink(const ImageFontTextOptions& o) {
    return (!o.mode || o.mode->empty()) && !o.wants_complex_layout() && o.stroke_width == 0.0F && !o.anchor &&
           !o.embedded_color && !o.start_type_flag;
}

bool has_ink(const ImageFontTextOptions& o) { return o.ink.value_or(0) != 0; }

}  // namespace

Result<TextMask> getmask2_with_options(FreeTypeFont& font, std::string_view text, const ImageFontTextOptions& options) {
    ZV_TRY_VOID(check_text_length(text));
    if (options.wants_complex_layout()) return std::unexpected(error::VekError::unsupported_libraqm());
    if (options.start_type_flag) {
        return std::unexpected(error::type_error("render() argument 11 must be 2-item sequence, not float"));
    }
    if (only_start_or_ink(options) && !has_ink(options) && !options.start) return getmask2(font, text);
    const bool rgba = options.mode && *options.mode == "RGBA";
    const float w = options.stroke_width;
    std::uint32_t flags = 0;
    if (rgba) {
        flags = FT_LOAD_COLOR;
    } else {
        if (options.mode && *options.mode == "1") flags = FT_LOAD_TARGET_MONO;
        if (options.embedded_color && w == 0.0F) flags |= FT_LOAD_COLOR;
    }
    const std::int64_t ink = options.ink.value_or(0);
    const auto [sx, sy] = options.start.value_or(std::pair{0.0, 0.0});
    // Each branch lays the text out with the flags that place the mask, and keeps its box.
    MaskWithBox m;
    if (w == 0.0F) {
        m = ZV_TRY(mask_of_run(font, text, flags, sx, sy, rgba || options.embedded_color ? 4 : 1, ink));
    } else {
        if (text.empty()) {
            const std::int32_t side = ceil_i32(2.0F * w);
            if (side < 0) return std::unexpected(error::value_error("bad image size"));
            m.mask.width = m.mask.height = side;
            m.mask.bytes = ZV_TRY(zeroed_mask(side, side, 1));
        } else {
            m = ZV_TRY(stroked_mask_with_box(font, text, flags, w, sx, sy, options.stroke_filled));
        }
        if (options.uses_color_mask()) m.mask.bytes = grayscale_mask_to_rgba(m.mask.bytes, ink);
    }
    TextMask& mask = m.mask;
    const BoxF anchored = ZV_TRY(anchored_bbox(font, m.box, options.anchor, options.anchor_length_message));
    std::tie(mask.x, mask.y) = mask_offset(anchored[0], anchored[1], w);
    return std::move(mask);
}

}  // namespace zarvel::font::imagingft

namespace zarvel::font {

namespace {

bool asks_for_nothing_else(const ImageFontTextOptions& o) {
    return (!o.mode || o.mode->empty()) && !o.wants_complex_layout() && o.stroke_width == 0.0F && !o.anchor &&
           !o.embedded_color && !o.start_type_flag && o.ink.value_or(0) == 0;
}

}  // namespace

Result<imagingft::TextMask> FreeTypeFont::getmask2_with_options(std::string_view text,
                                                                const ImageFontTextOptions& options) {
    if (asks_for_nothing_else(options)) {
        if (options.start) return imagingft::getmask2_with_start(*this, text, options.start->first, options.start->second);
        ZV_TRY_VOID(imagingft::check_text_length(text));
        return imagingft::getmask2_with_start(*this, text, 0.0, 0.0);
    }
    return imagingft::getmask2_with_options(*this, text, options);
}

Result<imagingft::TextMask> FreeTypeFont::getmask_with_options(std::string_view text,
                                                               const ImageFontTextOptions& options) {
    imagingft::TextMask mask;
    if (asks_for_nothing_else(options)) {
        mask = options.start
                   ? ZV_TRY(imagingft::getmask2_with_start(*this, text, options.start->first, options.start->second))
                   : ZV_TRY(imagingft::getmask(*this, text));
    } else {
        mask = ZV_TRY(imagingft::getmask2_with_options(*this, text, options));
    }
    mask.x = mask.y = 0;
    return mask;
}

Result<imagingft::TextMask> FreeTypeFont::getmask2_bytes_with_start(std::span<const std::uint8_t> text, double x,
                                                                    double y) {
    if (text.empty()) return imagingft::TextMask{};
    return imagingft::getmask2_with_start(*this, latin1_to_utf8(text), x, y);
}

}  // namespace zarvel::font
