#include "compute/pool_cpu/ops/composite.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>

#include "compute/telemetry.hpp"
#include "raster/image_utils.hpp"

namespace zarvel::compute::pool_cpu::ops {

namespace effects {

namespace {

// 0 follows the threshold, 1 forces serial, 2 forces parallel.
std::atomic<int> forced_parallel{0};

using raster::dynamic::DynamicVariant;

bool byte_layout(DynamicVariant v) noexcept { return static_cast<int>(v) <= 3; }

}  // namespace

void force_composite_parallel(std::optional<bool> parallel) noexcept {
    forced_parallel.store(parallel ? (*parallel ? 2 : 1) : 0, std::memory_order_relaxed);
}

bool composite_runs_parallel(std::uint64_t pixels) noexcept {
    const int f = forced_parallel.load(std::memory_order_relaxed);
    if (f != 0) return f == 2;
    return pixels >= COMPOSITE_PARALLEL_PIXELS;
}

std::vector<std::uint8_t> composite_mask(const DynamicImage& mask, bool use_alpha) {
    if (!use_alpha) return std::move(mask.to_luma8()).into_raw();
    const auto rgba = mask.to_rgba8();
    const auto s = rgba.samples();
    std::vector<std::uint8_t> out(s.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = s[i * 4 + 3];
    return out;
}

namespace {

// The weight layout of a mask in byte storage for the flag, or none.
std::optional<std::pair<std::size_t, std::size_t>> mask_layout(DynamicVariant v, bool use_alpha) noexcept {
    switch (v) {
        case DynamicVariant::ImageRgba8:
            if (use_alpha) return std::pair<std::size_t, std::size_t>{4, 3};
            return std::nullopt;
        case DynamicVariant::ImageLumaA8:
            if (use_alpha) return std::pair<std::size_t, std::size_t>{2, 1};
            return std::nullopt;
        case DynamicVariant::ImageLuma8:
            if (!use_alpha) return std::pair<std::size_t, std::size_t>{1, 0};
            return std::nullopt;
        default: return std::nullopt;
    }
}

bool full_length(const DynamicImage& im) noexcept {
    return im.as_bytes().size() == std::size_t{im.width()} * im.height() * im.channels();
}

// image2's bytes with image1 blended in over the overlap by one weight per pixel.
std::vector<std::uint8_t> composite_bytes(std::span<const std::uint8_t> a, std::uint32_t w1, std::uint32_t h1,
                                          std::span<const std::uint8_t> b, std::uint32_t w2, std::uint32_t h2,
                                          std::span<const std::uint8_t> m, std::uint32_t wm, std::uint32_t hm,
                                          std::size_t c, std::size_t cm, std::size_t index, bool rows_parallel) {
    std::vector<std::uint8_t> out(b.begin(), b.end());
    record_pipeline_allocation(out.size());
    const std::uint32_t hmin = std::min({h1, h2, hm});
    const std::size_t wmin = std::min({w1, w2, wm});
    const auto row = [&](std::size_t y, std::span<std::uint8_t> r) {
        if (y >= hmin) return;
        const std::uint8_t* ra = a.data() + y * w1 * c;
        const std::uint8_t* rm = m.data() + y * wm * cm;
        std::uint8_t* ro = r.data();
        for (std::size_t x = 0; x < wmin; ++x) {
            const unsigned mv = rm[x * cm + index];
            for (std::size_t k = 0; k < c; ++k) ro[x * c + k] = mask_blend(ra[x * c + k], ro[x * c + k], mv);
        }
    };
    if (rows_parallel) {
        apply_effect_rows(out, w2, h2, c, row);
    } else {
        const std::size_t rb = std::size_t{w2} * c;
        for (std::size_t y = 0; rb != 0 && y < h2; ++y) row(y, std::span<std::uint8_t>(out).subspan(y * rb, rb));
    }
    return out;
}

}  // namespace

std::vector<std::uint8_t> composite_bytes_serial(std::span<const std::uint8_t> a, std::uint32_t w1, std::uint32_t h1,
                                                 std::span<const std::uint8_t> b, std::uint32_t w2, std::uint32_t h2,
                                                 std::span<const std::uint8_t> m, std::uint32_t wm, std::uint32_t hm,
                                                 std::size_t c) {
    return composite_bytes(a, w1, h1, b, w2, h2, m, wm, hm, c, 1, 0, false);
}

std::optional<DynamicImage> composite_native_byte_fast_path(const DynamicImage& image1, const DynamicImage& image2,
                                                            const DynamicImage& mask, bool use_alpha) {
    if (!byte_layout(image1.variant()) || image1.variant() != image2.variant()) return std::nullopt;
    const auto ml = mask_layout(mask.variant(), use_alpha);
    if (!ml) return std::nullopt;
    if (!full_length(image1) || !full_length(image2) || !full_length(mask)) return std::nullopt;
    const std::size_t c = image1.channels();
    auto out = composite_bytes(image1.as_bytes(), image1.width(), image1.height(), image2.as_bytes(), image2.width(),
                               image2.height(), mask.as_bytes(), mask.width(), mask.height(), c, ml->first,
                               ml->second, true);
    auto img = raster::image_utils::raw_bytes_to_image_with_empty(image2.width(), image2.height(), std::move(out), c,
                                                                   true);
    if (!img) return std::nullopt;
    return std::move(*img);
}

namespace {

// The clamp and truncation of one mixed sample; NaN fails both comparisons and
// the range test, and stores 0.
[[gnu::always_inline]] inline std::uint8_t blend_store(float v) noexcept {
    float c = v < 0.0f ? 0.0f : v;
    c = c > 255.0f ? 255.0f : c;
    return (c >= 0.0f && c <= 255.0f) ? static_cast<std::uint8_t>(c) : 0;
}

void blend_rows_plain(float alpha, const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out,
                      std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const float fa = static_cast<float>(a[i]);
        out[i] = blend_store(std::fma(alpha, static_cast<float>(b[i]) - fa, fa));
    }
}

// The same loop where the processor fuses: fma becomes one instruction and vectorises.
[[gnu::target("avx2,fma")]] void blend_rows_fused(float alpha, const std::uint8_t* a, const std::uint8_t* b,
                                                  std::uint8_t* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const float fa = static_cast<float>(a[i]);
        out[i] = blend_store(__builtin_fmaf(alpha, static_cast<float>(b[i]) - fa, fa));
    }
}

const bool CPU_HAS_AVX2_FMA = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
std::atomic<int> forced_blend_fma{-1};

}  // namespace

void force_blend_fma(std::optional<bool> fused) noexcept {
    forced_blend_fma.store(fused ? (*fused ? 1 : 0) : -1, std::memory_order_relaxed);
}

void blend_module_row(float alpha, const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out,
                      std::size_t n) noexcept {
    const int f = forced_blend_fma.load(std::memory_order_relaxed);
    const bool fused = f < 0 ? CPU_HAS_AVX2_FMA : (f == 1 && CPU_HAS_AVX2_FMA);
    if (fused) {
        blend_rows_fused(alpha, a, b, out, n);
    } else {
        blend_rows_plain(alpha, a, b, out, n);
    }
}

namespace {

error::VekError merge_overflow() { return error::value_error("merge: output length overflow"); }
error::VekError merge_buffer_error() { return error::value_error("merge: buffer error"); }

Result<DynamicImage> interleave(const std::vector<std::span<const std::uint8_t>>& planes, std::uint32_t w,
                                std::uint32_t h, std::size_t c, bool lab) {
    std::uint64_t total = 0;
    if (__builtin_mul_overflow(std::uint64_t{w} * h, std::uint64_t{c}, &total)) return std::unexpected(merge_overflow());
    const std::size_t n = std::size_t{w} * h;
    for (std::size_t k = 0; k < c; ++k) {
        if (planes[k].size() < n) return std::unexpected(merge_buffer_error());
    }
    std::vector<std::uint8_t> out(total, 0);
    record_pipeline_allocation(out.size());
    const std::uint8_t flip = lab ? 0x80 : 0;
    apply_effect_rows(out, w, h, c, [&](std::size_t y, std::span<std::uint8_t> row) {
        const std::size_t base = y * w;
        for (std::size_t k = 0; k < c; ++k) {
            const std::uint8_t* p = planes[k].data() + base;
            const std::uint8_t x = k == 0 ? 0 : flip;
            for (std::size_t i = 0; i < w; ++i) row[i * c + k] = static_cast<std::uint8_t>(p[i] ^ x);
        }
    });
    if (out.size() < total) return std::unexpected(merge_buffer_error());
    return raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(out), c, true);
}

}  // namespace

Result<DynamicImage> op_merge(const std::vector<DynamicImage>& bands, std::uint8_t code, std::string_view mode_name) {
    if (bands.empty()) return std::unexpected(error::value_error("wrong number of bands"));
    const std::uint32_t w = bands[0].width();
    const std::uint32_t h = bands[0].height();
    std::size_t c = 0;
    switch (code) {
        case 7:
        case 8: return bands[0];
        case 0:
        case 9:
        case 10: c = 1; break;
        case 1: c = 2; break;
        case 2:
        case 5:
        case 6: c = 3; break;
        case 3:
        case 4: c = 4; break;
        default: return std::unexpected(error::value_error("Unsupported merge mode"));
    }
    if (bands.size() < c) return std::unexpected(error::value_error("wrong number of bands"));
    std::vector<raster::buffer::Luma8Buffer> converted;
    std::vector<std::span<const std::uint8_t>> planes;
    const bool all_luma = std::all_of(bands.begin(), bands.begin() + static_cast<std::ptrdiff_t>(c),
                                      [](const DynamicImage& b) { return b.variant() == DynamicVariant::ImageLuma8; });
    if (all_luma) {
        for (std::size_t k = 0; k < c; ++k) planes.push_back(bands[k].as_bytes());
    } else {
        converted.reserve(c);
        for (std::size_t k = 0; k < c; ++k) converted.push_back(bands[k].to_luma8());
        for (const auto& b : converted) planes.push_back(b.samples());
    }
    for (std::size_t k = 0; k < c; ++k) {
        // Every band is read at y * width + x of band 0's size.
        if (planes[k].size() < std::size_t{w} * h) return std::unexpected(merge_buffer_error());
    }
    if (c == 1) {
        std::vector<std::uint8_t> out(planes[0].begin(), planes[0].begin() + std::ptrdiff_t(std::size_t{w} * h));
        return raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(out), 1, true);
    }
    return interleave(planes, w, h, c, c == 3 && mode_name == "LAB");
}

void op_alpha_composite_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, std::size_t channels) noexcept {
    const std::size_t colours = channels - 1;
    for (std::size_t x = 0; x < n; ++x) {
        const std::uint8_t* s = src + x * channels;
        std::uint8_t* d = dst + x * channels;
        const std::uint32_t sa = s[colours];
        if (sa == 0) continue;
        const std::uint32_t da = d[colours];
        const std::uint32_t outa = sa * 255 + (255 - sa) * da;
        const std::uint32_t k1 = sa * 8323200u / outa;
        const std::uint32_t k2 = 32640u - k1;
        for (std::size_t k = 0; k < colours; ++k) {
            const std::uint32_t t = s[k] * k1 + d[k] * k2 + 0x4000;
            d[k] = static_cast<std::uint8_t>((t + (t >> 8)) >> 15);
        }
        const std::uint32_t u = outa + 0x80;
        d[colours] = static_cast<std::uint8_t>((u + (u >> 8)) >> 8);
    }
}

std::optional<std::size_t> paste_native_channels(std::string_view mode, DynamicVariant storage) noexcept {
    std::size_t c = 0;
    if (mode == "1" || mode == "L" || mode == "P") {
        c = 1;
    } else if (mode == "LA" || mode == "La" || mode == "PA") {
        c = 2;
    } else if (mode == "RGB" || mode == "HSV" || mode == "LAB" || mode == "YCbCr") {
        c = 3;
    } else if (mode == "RGBA" || mode == "RGBa" || mode == "RGBX" || mode == "CMYK" || mode == "I" || mode == "F") {
        c = 4;
    } else {
        return std::nullopt;
    }
    if (!byte_layout(storage) || raster::dynamic::layout(storage).channels != c) return std::nullopt;
    return c;
}

Result<std::optional<PasteMaskPixels>> paste_mask_pixels(const image::Image& mask, bool mask_alpha) {
    const Result<std::string> mode_r = mask.mode();
    if (!mode_r) return std::unexpected(mode_r.error());
    const std::string& mode = *mode_r;
    std::size_t channels = 0;
    bool premultiplied = false;
    if (!mask_alpha && (mode == "1" || mode == "L")) {
        channels = 1;
    } else if (mask_alpha && mode == "LA") {
        channels = 2;
    } else if (mask_alpha && (mode == "RGBA" || mode == "RGBa")) {
        channels = 4;
        premultiplied = mode == "RGBa";
    } else {
        return std::optional<PasteMaskPixels>{};
    }
    image::SharedDynamic pixels = ZV_TRY(mask.materialized_shared());
    const auto native = paste_native_channels(mode, pixels->variant());
    if (!native || *native != channels || !full_length(*pixels)) return std::optional<PasteMaskPixels>{};
    return std::optional<PasteMaskPixels>{PasteMaskPixels{.width = pixels->width(),
                                                          .height = pixels->height(),
                                                          .pixels = std::move(pixels),
                                                          .channels = channels,
                                                          .index = channels - 1,
                                                          .premultiplied = premultiplied}};
}

namespace {

template <std::size_t C>
void masked_l_row(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                  std::span<const std::uint8_t> mask) noexcept {
    const std::size_t n = std::min({dst.size() / C, src.size() / C, mask.size()});
    const std::uint8_t* s = src.data();
    std::uint8_t* d = dst.data();
    const std::uint8_t* m = mask.data();
    for (std::size_t x = 0; x < n; ++x) {
        const unsigned mv = m[x];
        for (std::size_t k = 0; k < C; ++k) d[x * C + k] = mask_blend(s[x * C + k], d[x * C + k], mv);
    }
}

}  // namespace

void paste_native_masked_two_channel_l_row(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                                           std::span<const std::uint8_t> mask) noexcept {
    masked_l_row<2>(src, dst, mask);
}
void paste_native_masked_hsv_l_row(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                                   std::span<const std::uint8_t> mask) noexcept {
    masked_l_row<3>(src, dst, mask);
}
void paste_native_masked_cmyk_row(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                                  std::span<const std::uint8_t> mask) noexcept {
    masked_l_row<4>(src, dst, mask);
}

void paste_native_masked_row(const std::uint8_t* src, std::uint8_t* dst, const std::uint8_t* mask, std::size_t n,
                             std::size_t c, std::size_t mask_channels, std::size_t index,
                             bool premultiplied) noexcept {
    if (!premultiplied && mask_channels == 1) {
        const std::span<const std::uint8_t> s(src, n * c);
        const std::span<std::uint8_t> d(dst, n * c);
        const std::span<const std::uint8_t> m(mask, n);
        switch (c) {
            case 1: masked_l_row<1>(s, d, m); return;
            case 2: paste_native_masked_two_channel_l_row(s, d, m); return;
            case 3: paste_native_masked_hsv_l_row(s, d, m); return;
            case 4: paste_native_masked_cmyk_row(s, d, m); return;
            default: break;
        }
    }
    for (std::size_t x = 0; x < n; ++x) {
        const unsigned mv = mask[x * mask_channels + index];
        const std::uint8_t* s = src + x * c;
        std::uint8_t* d = dst + x * c;
        if (mv == 255) {
            std::copy(s, s + c, d);
        } else if (premultiplied) {
            for (std::size_t k = 0; k < c; ++k) d[k] = mask_blend_premultiplied(s[k], d[k], mv);
        } else if (mv != 0) {
            for (std::size_t k = 0; k < c; ++k) d[k] = mask_blend(s[k], d[k], mv);
        }
    }
}

[[nodiscard]] Clip clip_region(std::uint32_t dw, std::uint32_t dh, std::uint32_t sw, std::uint32_t sh, std::int32_t x,
                 std::int32_t y) noexcept {
    const auto start = [](std::int64_t off, std::uint32_t size) {
        return static_cast<std::uint32_t>(std::clamp<std::int64_t>(off, 0, size));
    };
    Clip c{};
    c.sx0 = start(-std::int64_t{x}, sw);
    c.sy0 = start(-std::int64_t{y}, sh);
    c.dx0 = start(x, dw);
    c.dy0 = start(y, dh);
    c.cw = std::min(sw - c.sx0, dw - c.dx0);
    c.ch = std::min(sh - c.sy0, dh - c.dy0);
    return c;
}

// Calls row(r) for r in [0, n), serially or one row per pool item.
template <class Row>
void run_rows(std::size_t n, std::uint64_t pixels, Row&& row) {
    const auto run = [&](std::size_t r0, std::size_t r1) {
        for (std::size_t r = r0; r < r1; ++r) row(r);
    };
    if (composite_runs_parallel(pixels)) {
        parallel_for(n, 1, run);
    } else {
        run(0, n);
    }
}

std::optional<DynamicImage> paste_rgb_into_rgba_rows(const DynamicImage& destination, const DynamicImage& source,
                                                     std::int32_t x, std::int32_t y) {
    if (destination.variant() != DynamicVariant::ImageRgba8 || source.variant() != DynamicVariant::ImageRgb8 ||
        !full_length(destination) || !full_length(source)) {
        return std::nullopt;
    }
    DynamicImage out = destination;
    record_pipeline_allocation(out.as_bytes().size());
    const Clip k = clip_region(destination.width(), destination.height(), source.width(), source.height(), x, y);
    if (k.cw == 0 || k.ch == 0) return out;
    auto dst = *out.as_bytes_mut();
    const auto src = source.as_bytes();
    const std::size_t dstride = std::size_t{destination.width()} * 4;
    const std::size_t sstride = std::size_t{source.width()} * 3;
    const std::uint64_t pixels = k.ch < 2 ? 0 : std::uint64_t{k.cw} * k.ch;
    run_rows(k.ch, pixels, [&](std::size_t r) {
        const std::uint8_t* s = src.data() + (k.sy0 + r) * sstride + std::size_t{k.sx0} * 3;
        std::uint8_t* d = dst.data() + (k.dy0 + r) * dstride + std::size_t{k.dx0} * 4;
        for (std::size_t j = 0; j < k.cw; ++j) {
            d[j * 4] = s[j * 3];
            d[j * 4 + 1] = s[j * 3 + 1];
            d[j * 4 + 2] = s[j * 3 + 2];
            d[j * 4 + 3] = 255;
        }
    });
    return out;
}

}  // namespace effects

// ---------------------------------------------------------------------------
// Executors

namespace {

using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using pipeline::PipelineOp;
using namespace effects;

error::VekError wrong_kind(std::string_view key) { return error::value_error("expected " + std::string(key) + " op"); }

bool is_byte_layout(DynamicVariant v) noexcept { return static_cast<int>(v) <= 3; }

bool full_length_check(const DynamicImage& im) noexcept {
    return im.as_bytes().size() == std::size_t{im.width()} * im.height() * im.channels();
}

std::string mode_of(const DynamicImage& image, std::optional<std::string_view> mode) {
    return std::string(mode ? *mode : image::variant_mode_name(image.variant()));
}

Result<const image::Image*> operand(const pipeline::SharedImage& im, std::string_view what) {
    if (!im) return std::unexpected(error::internal_error(std::string(what) + " without its image"));
    return im.get();
}

}  // namespace

Result<DynamicImage> cpu_execute_alpha_composite(const DynamicImage& image, const PipelineOp& op,
                                                 std::optional<std::string_view>) {
    const auto* a = op.get_if<PipelineOp::AlphaComposite>();
    if (a == nullptr) return std::unexpected(wrong_kind("AlphaComposite"));
    const image::Image* src_image = ZV_TRY(operand(a->image, "AlphaComposite"));
    const image::SharedDynamic src = ZV_TRY(src_image->materialized_shared());
    const bool la = image.variant() == DynamicVariant::ImageLumaA8;
    DynamicImage dst = la ? DynamicImage(image.to_luma_alpha8()) : DynamicImage(image.to_rgba8());
    record_pipeline_allocation(dst.as_bytes().size());
    if (src->variant() != dst.variant() || !full_length_check(*src)) {
        return std::unexpected(error::value_error("images do not match"));
    }
    const std::size_t c = la ? 2 : 4;
    const std::uint32_t w = std::min(dst.width(), src->width());
    const std::uint32_t h = std::min(dst.height(), src->height());
    if (w == 0 || h == 0) return dst;
    auto d = *dst.as_bytes_mut();
    const auto s = src->as_bytes();
    const std::size_t dstride = std::size_t{dst.width()} * c;
    const std::size_t sstride = std::size_t{src->width()} * c;
    const auto row = [&](std::size_t y0, std::size_t y1) {
        for (std::size_t y = y0; y < y1; ++y) op_alpha_composite_row(s.data() + y * sstride, d.data() + y * dstride, w, c);
    };
    if (composite_runs_parallel(std::uint64_t{w} * h)) {
        parallel_for(h, 1, row);
    } else {
        row(0, h);
    }
    return dst;
}

Result<DynamicImage> cpu_execute_merge(const DynamicImage& image, const PipelineOp& op,
                                       std::optional<std::string_view>) {
    const auto* m = op.get_if<PipelineOp::Merge>();
    if (m == nullptr) return std::unexpected(wrong_kind("Merge"));
    if (m->target == 7 || m->target == 8) {
        record_pipeline_allocation(image.as_bytes().size());
        return image;
    }
    static const std::vector<pipeline::SharedImage> no_bands;
    const auto& more = m->bands ? *m->bands : no_bands;
    // The record's band list starts with the pipeline image itself.
    const std::size_t extra = more.empty() ? 0 : more.size() - 1;
    const std::uint32_t w = image.width();
    const std::uint32_t h = image.height();
    if (m->target == 2 && m->mode == "RGB" && extra == 2 && image.variant() == DynamicVariant::ImageLuma8) {
        const image::Image* b1 = ZV_TRY(operand(more[1], "Merge"));
        const image::Image* b2 = ZV_TRY(operand(more[2], "Merge"));
        const image::SharedDynamic g = ZV_TRY(b1->materialized_shared_for_ops());
        const image::SharedDynamic b = ZV_TRY(b2->materialized_shared_for_ops());
        const std::size_t n = std::size_t{w} * h;
        if (g->variant() == DynamicVariant::ImageLuma8 && b->variant() == DynamicVariant::ImageLuma8 &&
            image.as_bytes().size() == n && g->as_bytes().size() == n && b->as_bytes().size() == n &&
            g->dimensions() == image.dimensions() && b->dimensions() == image.dimensions()) {
            return op_merge({image, *g, *b}, 2, "RGB");
        }
    }
    std::vector<DynamicImage> bands;
    bands.reserve(extra + 1);
    bands.push_back(image);
    for (std::size_t k = 1; k < more.size(); ++k) {
        const image::Image* band = ZV_TRY(operand(more[k], "Merge"));
        bands.push_back(ZV_TRY(band->materialize_for_ops()));
    }
    return op_merge(bands, m->target, m->mode);
}

Result<DynamicImage> cpu_execute_blend_module(const DynamicImage& image, const PipelineOp& op,
                                              std::optional<std::string_view> mode) {
    const auto* bm = op.get_if<PipelineOp::BlendModule>();
    if (bm == nullptr) return std::unexpected(wrong_kind("BlendModule"));
    const bool lab_a = mode && *mode == "LAB";
    const image::Image* second = ZV_TRY(operand(bm->image, "BlendModule"));
    const std::string mode_b = ZV_TRY(second->mode());
    const bool lab_b = mode_b == "LAB";
    const image::SharedDynamic other = ZV_TRY(second->materialized_shared());
    if (!is_byte_layout(image.variant())) return std::unexpected(error::value_error("image has wrong mode"));
    const auto a = image.as_bytes();
    const auto b = other->as_bytes();
    if (a.size() != b.size() || image.dimensions() != other->dimensions()) {
        return std::unexpected(error::value_error("images do not match"));
    }
    const float alpha = static_cast<float>(bm->alpha);
    std::vector<std::uint8_t> out(a.size(), 0);
    record_pipeline_allocation(out.size());
    const std::uint32_t w = image.width();
    const std::uint32_t h = image.height();
    const std::size_t c = image.channels();
    if (lab_a || lab_b) {
        // a and b of LAB are signed: mix them as such and store them back signed.
        for (std::size_t i = 0; i < a.size(); ++i) {
            const bool ab = i % 3 != 0;
            const std::uint8_t x = (ab && lab_a) ? static_cast<std::uint8_t>(a[i] ^ 0x80) : a[i];
            const std::uint8_t y = (ab && lab_b) ? static_cast<std::uint8_t>(b[i] ^ 0x80) : b[i];
            std::uint8_t v = 0;
            blend_module_row(alpha, &x, &y, &v, 1);
            out[i] = (ab && lab_a) ? static_cast<std::uint8_t>(v ^ 0x80) : v;
        }
    } else {
        apply_effect_rows(out, w, h, c, [&](std::size_t y, std::span<std::uint8_t> row) {
            blend_module_row(alpha, a.data() + y * row.size(), b.data() + y * row.size(), row.data(), row.size());
        });
    }
    return raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(out), c, true);
}

Result<DynamicImage> cpu_execute_composite_module(const DynamicImage& image, const PipelineOp& op,
                                                  std::optional<std::string_view> mode) {
    const auto* cm = op.get_if<PipelineOp::CompositeModule>();
    if (cm == nullptr) return std::unexpected(wrong_kind("CompositeModule"));
    const image::Image* mask_image = ZV_TRY(operand(cm->mask, "CompositeModule"));
    const image::Image* second = ZV_TRY(operand(cm->image, "CompositeModule"));
    const DynamicImage mask = ZV_TRY(mask_image->materialize_for_ops());
    if (mode && *mode == "P") {
        const std::vector<std::uint8_t> m = composite_mask(mask, cm->mask_alpha);
        const auto a = image.to_luma8();
        const image::SharedDynamic b_shared = ZV_TRY(second->materialized_shared_for_ops());
        const auto b = b_shared->to_luma8();
        auto out = composite_bytes_serial(a.samples(), a.width(), a.height(), b.samples(), b.width(), b.height(), m,
                                          mask.width(), mask.height(), 1);
        return raster::image_utils::raw_bytes_to_image_with_empty(b.width(), b.height(), std::move(out), 1, true);
    }
    const DynamicImage other = ZV_TRY(second->materialize_for_ops());
    if (auto fast = composite_native_byte_fast_path(image, other, mask, cm->mask_alpha)) {
        return image::preserve_mode(image.variant(), std::move(*fast));
    }
    const std::vector<std::uint8_t> m = composite_mask(mask, cm->mask_alpha);
    switch (image.variant()) {
        case DynamicVariant::ImageLumaA8: {
            const auto a = image.to_luma_alpha8();
            const auto b = other.to_luma_alpha8();
            auto out = composite_bytes_serial(a.samples(), a.width(), a.height(), b.samples(), b.width(), b.height(),
                                              m, mask.width(), mask.height(), 2);
            return raster::image_utils::raw_bytes_to_image_with_empty(b.width(), b.height(), std::move(out), 2, true);
        }
        case DynamicVariant::ImageRgba8: {
            const auto a = image.to_rgba8();
            const auto b = other.to_rgba8();
            auto out = composite_bytes_serial(a.samples(), a.width(), a.height(), b.samples(), b.width(), b.height(),
                                              m, mask.width(), mask.height(), 4);
            return raster::image_utils::raw_bytes_to_image_with_empty(b.width(), b.height(), std::move(out), 4, true);
        }
        default: {
            const auto a = image.to_rgb8();
            const auto b = other.to_rgb8();
            auto out = composite_bytes_serial(a.samples(), a.width(), a.height(), b.samples(), b.width(), b.height(),
                                              m, mask.width(), mask.height(), 3);
            auto img = ZV_TRY(
                raster::image_utils::raw_bytes_to_image_with_empty(b.width(), b.height(), std::move(out), 3, true));
            return image::preserve_mode(image.variant(), std::move(img));
        }
    }
}

namespace {

bool one_of(std::string_view m, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), m) != set.end();
}

// Copies or blends a clipped region between two packed buffers of C-byte pixels.
Result<DynamicImage> paste_native(const DynamicImage& dst_image, const DynamicImage& src, const Clip& k, std::size_t c,
                                  const PasteMaskPixels* mask) {
    DynamicImage out = dst_image;
    record_pipeline_allocation(out.as_bytes().size());
    auto d = *out.as_bytes_mut();
    const auto s = src.as_bytes();
    const std::size_t dstride = std::size_t{dst_image.width()} * c;
    const std::size_t sstride = std::size_t{src.width()} * c;
    if (mask == nullptr) {
        for (std::size_t r = 0; r < k.ch; ++r) {
            const std::uint8_t* sr = s.data() + (k.sy0 + r) * sstride + std::size_t{k.sx0} * c;
            std::copy(sr, sr + std::size_t{k.cw} * c, d.data() + (k.dy0 + r) * dstride + std::size_t{k.dx0} * c);
        }
        return out;
    }
    const auto mb = mask->pixels->as_bytes();
    const std::size_t mstride = std::size_t{mask->width} * mask->channels;
    run_rows(k.ch, std::uint64_t{k.cw} * k.ch, [&](std::size_t r) {
        const std::size_t sy = k.sy0 + r;
        paste_native_masked_row(s.data() + sy * sstride + std::size_t{k.sx0} * c,
                                d.data() + (k.dy0 + r) * dstride + std::size_t{k.dx0} * c,
                                mb.data() + sy * mstride + std::size_t{k.sx0} * mask->channels, k.cw, c,
                                mask->channels, mask->index, mask->premultiplied);
    });
    return out;
}

}  // namespace

Result<DynamicImage> cpu_execute_paste(const DynamicImage& image, const PipelineOp& op,
                                       std::optional<std::string_view> mode) {
    const auto* p = op.get_if<PipelineOp::Paste>();
    if (p == nullptr) return std::unexpected(wrong_kind("Paste"));
    const image::Image* src_image = ZV_TRY(operand(p->image, "Paste"));
    const std::string dmode = mode_of(image, mode);
    const Result<std::string> smode_r = src_image->mode();
    if (!smode_r) return std::unexpected(smode_r.error());
    const std::string& smode = *smode_r;
    const bool indexed = smode == "P" || smode == "PA";
    const image::SharedDynamic src =
        indexed ? ZV_TRY(src_image->materialized_shared_for_ops()) : ZV_TRY(src_image->materialized_shared());
    const Clip k = clip_region(image.width(), image.height(), src->width(), src->height(), p->left, p->upper);
    if (k.cw == 0 || k.ch == 0) {
        record_pipeline_allocation(image.as_bytes().size());
        return image;
    }
    const auto dc = paste_native_channels(dmode, image.variant());
    const auto sc = paste_native_channels(smode, src->variant());
    const bool same = dc && sc && *dc == *sc && smode == dmode && full_length_check(image) && full_length_check(*src);

    std::optional<PasteMaskPixels> native_mask;
    if (p->mask) {
        native_mask = ZV_TRY(paste_mask_pixels(*p->mask, p->mask_alpha));
        if (native_mask && (native_mask->width != src->width() || native_mask->height != src->height())) {
            native_mask.reset();
        }
        if (native_mask && same && one_of(dmode, {"L", "LA", "PA", "RGB", "HSV", "RGBA", "CMYK"})) {
            return paste_native(image, *src, k, *dc, &*native_mask);
        }
    } else {
        if (same && one_of(dmode, {"1", "L", "P", "F", "I", "LA", "La", "PA", "RGB", "HSV", "LAB", "RGBA", "RGBa",
                                   "RGBX", "CMYK", "YCbCr"})) {
            return paste_native(image, *src, k, *dc, nullptr);
        }
        if (dmode == "RGBA") {
            if (auto done = paste_rgb_into_rgba_rows(image, *src, p->left, p->upper)) {
                record_pipeline_operation_path("native-rgb-to-rgba-copy");
                return std::move(*done);
            }
        }
    }

    // The weight of each source pixel, for the converting paths.
    std::vector<std::uint8_t> weights;
    bool premultiplied = false;
    bool bilevel = false;
    if (p->mask) {
        const std::string mmode = ZV_TRY(p->mask->mode());
        premultiplied = mmode == "RGBa";
        bilevel = mmode == "1";
        const image::SharedDynamic m = ZV_TRY(p->mask->materialized_shared());
        if (m->width() < src->width() || m->height() < src->height()) {
            return std::unexpected(error::value_error("bad transparency mask"));
        }
        const std::vector<std::uint8_t> plane = composite_mask(*m, p->mask_alpha);
        weights.resize(std::size_t{src->width()} * src->height());
        for (std::size_t y = 0; y < src->height(); ++y) {
            std::copy_n(plane.data() + y * m->width(), src->width(), weights.data() + y * src->width());
        }
    }
    const auto weight = [&](std::size_t sx, std::size_t sy) -> unsigned { return weights[sy * src->width() + sx]; };

    if (dmode.starts_with("I;16")) {
        // 16-bit samples blend whole, each with the weight of its own pixel.
        auto dst = image.to_luma16();
        const auto sb = src->to_luma16();
        auto d = dst.inner_pixels_mut();
        const auto s = sb.samples();
        for (std::size_t r = 0; r < k.ch; ++r) {
            for (std::size_t j = 0; j < k.cw; ++j) {
                const std::size_t sx = k.sx0 + j;
                const std::size_t sy = k.sy0 + r;
                const std::uint32_t sv = s[sy * sb.width() + sx];
                std::uint16_t& dv = d[(k.dy0 + r) * dst.width() + k.dx0 + j];
                if (weights.empty()) {
                    dv = static_cast<std::uint16_t>(sv);
                    continue;
                }
                const unsigned m = weight(sx, sy);
                if (bilevel) {
                    if (m != 0) dv = static_cast<std::uint16_t>(sv);
                } else if (m == 255) {
                    dv = static_cast<std::uint16_t>(sv);
                } else if (premultiplied) {
                    const std::uint32_t t = std::uint32_t{dv} * (255 - m) + 128;
                    dv = static_cast<std::uint16_t>(sv + ((t + (t >> 8)) >> 8));
                } else if (m != 0) {
                    dv = static_cast<std::uint16_t>(((255 - m) * std::uint32_t{dv} + m * sv + 127) / 255);
                }
            }
        }
        record_pipeline_allocation(dst.samples().size_bytes());
        return DynamicImage(std::move(dst));
    }

    auto dst = image.to_rgba8();
    const auto sb = src->to_rgba8();
    auto d = dst.inner_pixels_mut();
    const auto s = sb.samples();
    for (std::size_t r = 0; r < k.ch; ++r) {
        const std::size_t sy = k.sy0 + r;
        for (std::size_t j = 0; j < k.cw; ++j) {
            const std::size_t sx = k.sx0 + j;
            const std::uint8_t* sp = s.data() + (sy * sb.width() + sx) * 4;
            std::uint8_t* dp = d.data() + ((k.dy0 + r) * dst.width() + k.dx0 + j) * 4;
            const unsigned m = weights.empty() ? 255 : weight(sx, sy);
            if (m == 0) continue;
            for (std::size_t q = 0; q < 4; ++q) {
                dp[q] = m == 255 ? sp[q] : premultiplied ? mask_blend_premultiplied(sp[q], dp[q], m)
                                                         : mask_blend(sp[q], dp[q], m);
            }
        }
    }
    record_pipeline_allocation(dst.samples().size());
    return image::preserve_mode(image.variant(), DynamicImage(std::move(dst)));
}

}  // namespace zarvel::compute::pool_cpu::ops
