// Executors of the deferred conversions: Convert, ConvertLab and RemapPalette, and the RGB-to-YCbCr
// tables the Convert executor reads (six fraction bits).

#include "compute/pool_cpu/ops/color.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <immintrin.h>

#include "color/kernels.hpp"
#include "compute/cpu_features.hpp"
#include "compute/pool_cpu/huge_pages.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "lab.hpp"
#include "raster/image_utils.hpp"

namespace zarvel::compute::pool_cpu::ops {

namespace {

using pipeline::PipelineOp;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
namespace rb = raster::buffer;

template <class B>
B same_size(std::uint32_t w, std::uint32_t h) {
    // The input already passed the size guard, so an output of its pixel count does too.
    return *B::new_(w, h);
}

bool one_or_two_channel_8bit(const DynamicImage& im) {
    return im.variant() == DynamicVariant::ImageLuma8 || im.variant() == DynamicVariant::ImageLumaA8;
}

rb::Luma8Buffer first_channel(const DynamicImage& im) { return im.to_luma8(); }

// body(i0, i1) over pixel ranges, on the pool from 262,144 pixels on. Every pixel is
// computed alone, so the split cannot change a byte.
template <class F>
void for_pixels(std::size_t count, F body) {
    constexpr std::size_t PARALLEL_PIXELS = 262'144;
    constexpr std::size_t BLOCK = 16'384;
    if (count < PARALLEL_PIXELS) {
        body(std::size_t{0}, count);
        return;
    }
    const std::size_t blocks = (count + BLOCK - 1) / BLOCK;
    parallel_for(blocks, 1, [&](std::size_t b0, std::size_t b1) { body(b0 * BLOCK, std::min(b1 * BLOCK, count)); });
}

const std::array<color::YCbCrTable, 8>& all_ycbcr_tables() {
    static constexpr double COEFF[8] = {0.299, 0.587, 0.114, -0.16874, -0.33126, 0.5, -0.41869, -0.08131};
    // Built once, on first use, by whichever thread gets here first.
    static const std::array<color::YCbCrTable, 8> tables = [] {
        std::array<color::YCbCrTable, 8> a{};
        for (std::size_t k = 0; k < 8; ++k) a[k] = color::make_ycbcr_table(COEFF[k]);
        return a;
    }();
    return tables;
}

inline void ycbcr_of(const std::array<color::YCbCrTable, 8>& t, const std::uint8_t* s, std::uint8_t* d) noexcept {
    using namespace color;
    const std::uint8_t r = s[0], g = s[1], b = s[2];
    const std::int32_t y = (t[Y_R][r] + t[Y_G][g] + t[Y_B][b]) >> 6;
    const std::int32_t cb = ((t[CB_R][r] + t[CB_G][g] + t[HALF][b]) >> 6) + 128;
    const std::int32_t cr = ((t[HALF][r] + t[CR_G][g] + t[CR_B][b]) >> 6) + 128;
    d[0] = static_cast<std::uint8_t>(y);
    d[1] = static_cast<std::uint8_t>(cb & 0xFF);
    d[2] = static_cast<std::uint8_t>(cr & 0xFF);
}

// Every table is also floor((i K + B) / 2^16) for i in 0..255, the negative ones (Cb from R
// and G, Cr from G and B) clamped at 0 from above, and the 0.5 table is 32 i: exact integer
// forms of the same entries, for vector lanes. `affine_forms_hold` checks them against the
// tables once; a vector body runs only when they hold.
struct Affine {
    std::int32_t k, b;
};
constexpr std::array<Affine, 8> AFFINE{{{1254097, 32754},
                                        {2462056, 32823},
                                        {478151, 32724},
                                        {-707747, 98399},
                                        {-1389405, 98208},
                                        {2097152, 32767},
                                        {-1756113, 98198},
                                        {-341039, 98409}}};

bool affine_forms_hold() {
    static const bool hold = [] {
        const auto& t = all_ycbcr_tables();
        for (std::size_t k = 0; k < 8; ++k) {
            for (std::int32_t i = 0; i < 256; ++i) {
                std::int32_t v = (i * AFFINE[k].k + AFFINE[k].b) >> 16;
                if (AFFINE[k].k < 0) v = std::min(v, 0);
                if (v != t[k][static_cast<std::size_t>(i)]) return false;
            }
        }
        return true;
    }();
    return hold;
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i affine_term(__m256i x, const Affine& a) noexcept {
    const __m256i v = _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(x, _mm256_set1_epi32(a.k)),
                                                         _mm256_set1_epi32(a.b)),
                                        16);
    return a.k < 0 ? _mm256_min_epi32(v, _mm256_setzero_si256()) : v;
}

// Eight pixels a step while a step's 16-byte loads and stores stay inside the row; returns
// the pixels done.
[[gnu::target("avx2")]] std::size_t ycbcr_avx2(const std::uint8_t* s, std::size_t stride, std::uint8_t* d,
                                               std::size_t pixels) noexcept {
    using namespace color;
    const bool rgb = stride == 3;
    const __m256i pick_r = rgb ? _mm256_setr_epi8(0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1, 0, -1,
                                                  -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1)
                               : _mm256_set1_epi32(0xFF);
    const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8,
                                          9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i byte = _mm256_set1_epi32(0xFF), bias = _mm256_set1_epi32(128);
    std::size_t p = 0;
    // 3 p + 28 <= 3 pixels: the last store's spare bytes stay inside the row.
    for (; 3 * p + 28 <= 3 * pixels && (rgb || p + 8 <= pixels); p += 8) {
        __m256i px;
        if (rgb) {
            px = _mm256_setr_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * p)),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * p + 12)));
        } else {
            px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * p));
        }
        const __m256i r = rgb ? _mm256_shuffle_epi8(px, pick_r) : _mm256_and_si256(px, byte);
        const __m256i g = rgb ? _mm256_shuffle_epi8(_mm256_srli_si256(px, 1), pick_r)
                              : _mm256_and_si256(_mm256_srli_epi32(px, 8), byte);
        const __m256i b = rgb ? _mm256_shuffle_epi8(_mm256_srli_si256(px, 2), pick_r)
                              : _mm256_and_si256(_mm256_srli_epi32(px, 16), byte);
        const __m256i y = _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_add_epi32(affine_term(r, AFFINE[Y_R]), affine_term(g, AFFINE[Y_G])),
                             affine_term(b, AFFINE[Y_B])),
            6);
        const __m256i cb = _mm256_add_epi32(
            _mm256_srai_epi32(
                _mm256_add_epi32(_mm256_add_epi32(affine_term(r, AFFINE[CB_R]), affine_term(g, AFFINE[CB_G])),
                                 _mm256_slli_epi32(b, 5)),
                6),
            bias);
        const __m256i cr = _mm256_add_epi32(
            _mm256_srai_epi32(
                _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(r, 5), affine_term(g, AFFINE[CR_G])),
                                 affine_term(b, AFFINE[CR_B])),
                6),
            bias);
        const __m256i out = _mm256_shuffle_epi8(
            _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(y, byte), _mm256_slli_epi32(_mm256_and_si256(cb, byte), 8)),
                            _mm256_slli_epi32(_mm256_and_si256(cr, byte), 16)),
            pack);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 3 * p), _mm256_castsi256_si128(out));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 3 * p + 12), _mm256_extracti128_si256(out, 1));
    }
    return p;
}

}  // namespace

namespace color {

void rgb_to_ycbcr_row(const std::uint8_t* s, std::size_t stride, std::uint8_t* d, std::size_t pixels) noexcept {
    std::size_t p = 0;
    if (cpu_features::has_avx2_fma() && affine_forms_hold()) p = ycbcr_avx2(s, stride, d, pixels);
    const auto& t = all_ycbcr_tables();
    for (; p < pixels; ++p) ycbcr_of(t, s + stride * p, d + 3 * p);
}

YCbCrTable make_ycbcr_table(double c) noexcept {
    YCbCrTable t{};
    for (int i = 0; i < 256; ++i) {
        const double v = static_cast<double>(i) * c * 64.0 + 0.5;
        t[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(std::trunc(v));
    }
    return t;
}

const YCbCrTable& rgb_to_ycbcr_table(YCbCrTableId id) { return all_ycbcr_tables()[id]; }

std::array<std::uint8_t, 3> rgb_pixel_to_ycbcr(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    const std::uint8_t s[3] = {r, g, b};
    std::array<std::uint8_t, 3> d{};
    ycbcr_of(all_ycbcr_tables(), s, d.data());
    return d;
}

std::array<std::uint8_t, 3> rgb_pixel_to_hsv(std::uint8_t r8, std::uint8_t g8, std::uint8_t b8) noexcept {
    const float r = r8, g = g8, b = b8;
    const float maxc = std::max({r, g, b});
    const float minc = std::min({r, g, b});
    const auto v = static_cast<std::uint8_t>(maxc);
    if (maxc == minc) return {0, 0, v};
    const float cr = maxc - minc;
    const float s = cr / maxc;
    const float rc = (maxc - r) / cr;
    const float gc = (maxc - g) / cr;
    const float bc = (maxc - b) / cr;
    float h;
    if (r == maxc) h = bc - gc;
    else if (g == maxc) h = static_cast<float>((2.0 + static_cast<double>(rc)) - static_cast<double>(bc));
    else h = static_cast<float>((4.0 + static_cast<double>(gc)) - static_cast<double>(rc));
    const double hd = static_cast<double>(h) / 6.0 + 1.0;
    h = static_cast<float>(hd - std::trunc(hd));
    const double hh = std::min(std::trunc(static_cast<double>(h) * 255.0), 255.0);
    const double ss = std::min(std::trunc(static_cast<double>(s) * 255.0), 255.0);
    return {static_cast<std::uint8_t>(hh), static_cast<std::uint8_t>(ss), v};
}

}  // namespace color

Result<DynamicImage> cpu_execute_convert(const DynamicImage& image, const PipelineOp& op,
                                         std::optional<std::string_view> mode) {
    const auto* rec = op.get_if<PipelineOp::Convert>();
    if (rec == nullptr) return std::unexpected(error::value_error("expected Convert op"));
    const std::uint32_t w = image.width(), h = image.height();
    const std::size_t n = std::size_t{w} * h;
    switch (rec->target) {
        case 0: return imageops::op_grayscale(image, mode);
        case 1: {
            const rb::Luma8Buffer grey = ZV_TRY(zarvel::color::vek_grayscale_inner(image, true));
            auto out = same_size<rb::LumaA8Buffer>(w, h);
            auto dst = out.inner_pixels_mut();
            const auto g = grey.samples();
            const auto* rgba = image.as<rb::Rgba8Buffer>();
            const bool take_alpha = rgba != nullptr && mode != std::optional<std::string_view>("RGBX");
            for (std::size_t i = 0; i < n; ++i) {
                dst[2 * i] = g[i];
                dst[2 * i + 1] = take_alpha ? rgba->samples()[4 * i + 3] : 255;
            }
            return DynamicImage(std::move(out));
        }
        case 2:
            if (mode == std::optional<std::string_view>("CMYK")) return zarvel::color::cmyk_to_rgb(image);
            return DynamicImage(image.to_rgb8());
        case 3: {
            rb::Rgba8Buffer out = image.to_rgba8();
            if (mode == std::optional<std::string_view>("RGBX")) {
                auto s = out.inner_pixels_mut();
                for (std::size_t i = 0; i < n; ++i) s[4 * i + 3] = 255;
            }
            return DynamicImage(std::move(out));
        }
        case 4: {
            auto out = same_size<rb::Rgba8Buffer>(w, h);
            auto d = out.inner_pixels_mut();
            if (one_or_two_channel_8bit(image)) {
                const rb::Luma8Buffer l = first_channel(image);
                const auto s = l.samples();
                for (std::size_t i = 0; i < n; ++i) d[4 * i + 3] = static_cast<std::uint8_t>(255 - s[i]);
            } else {
                const rb::Rgb8Buffer rgb = image.to_rgb8();
                const auto s = rgb.samples();
                for (std::size_t i = 0; i < n; ++i) {
                    d[4 * i] = static_cast<std::uint8_t>(255 - s[3 * i]);
                    d[4 * i + 1] = static_cast<std::uint8_t>(255 - s[3 * i + 1]);
                    d[4 * i + 2] = static_cast<std::uint8_t>(255 - s[3 * i + 2]);
                }
            }
            return DynamicImage(std::move(out));
        }
        case 5: {
            if (one_or_two_channel_8bit(image)) {
                auto out = same_size<rb::Rgb8Buffer>(w, h);
                auto d = out.inner_pixels_mut();
                const rb::Luma8Buffer l = first_channel(image);
                const auto s = l.samples();
                for (std::size_t i = 0; i < n; ++i) {
                    d[3 * i] = s[i];
                    d[3 * i + 1] = 128;
                    d[3 * i + 2] = 128;
                }
                return DynamicImage(std::move(out));
            }
            std::optional<rb::Rgb8Buffer> conv;
            const rb::Rgb8Buffer* rgb = image.as<rb::Rgb8Buffer>();
            if (rgb == nullptr) rgb = &conv.emplace(image.to_rgb8());
            const auto s = rgb->samples();
            record_pipeline_allocation(s.size());
            return raster::image_utils::raw_bytes_to_image_with_empty(
                w, h, huge_produced_bytes(s.size(), 3, [&](std::uint8_t* piece, std::size_t off, std::size_t len) {
                    color::rgb_to_ycbcr_row(s.data() + off, 3, piece, len / 3);
                }),
                3, true);
        }
        case 6: {
            auto out = same_size<rb::Rgb8Buffer>(w, h);
            auto d = out.inner_pixels_mut();
            std::optional<rb::Rgb8Buffer> conv;
            const rb::Rgb8Buffer* rgb = image.as<rb::Rgb8Buffer>();
            if (rgb == nullptr) rgb = &conv.emplace(image.to_rgb8());
            const auto s = rgb->samples();
            for_pixels(n, [&](std::size_t i0, std::size_t i1) {
                for (std::size_t i = i0; i < i1; ++i) {
                    const auto p = color::rgb_pixel_to_hsv(s[3 * i], s[3 * i + 1], s[3 * i + 2]);
                    std::memcpy(&d[3 * i], p.data(), 3);
                }
            });
            return DynamicImage(std::move(out));
        }
        case 7:
        case 8: {
            const rb::Rgb8Buffer rgb = image.to_rgb8();
            const auto s = rgb.samples();
            auto out = same_size<rb::Rgba8Buffer>(w, h);
            auto d = out.inner_pixels_mut();
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint32_t r = s[3 * i], g = s[3 * i + 1], b = s[3 * i + 2];
                if (rec->target == 7) {
                    const auto v = static_cast<std::int32_t>((19595u * r + 38470u * g + 7471u * b + 32768u) >> 16);
                    std::memcpy(&d[4 * i], &v, 4);
                } else {
                    const float v = static_cast<float>(299u * r + 587u * g + 114u * b) / 1000.0f;
                    std::memcpy(&d[4 * i], &v, 4);
                }
            }
            return DynamicImage(std::move(out));
        }
        default:
            return std::unexpected(error::value_error("deferred conversion mode must be materialized first"));
    }
}

Result<DynamicImage> cpu_execute_convert_lab(const DynamicImage& image, const PipelineOp& op,
                                             std::optional<std::string_view>) {
    if (op.get_if<PipelineOp::ConvertLab>() == nullptr)
        return std::unexpected(error::value_error("expected ConvertLab op"));
    return lab::convert_rgb_image(image);
}

Result<DynamicImage> cpu_execute_remap_palette(const DynamicImage& image, const PipelineOp& op,
                                               std::optional<std::string_view> mode) {
    const auto* rec = op.get_if<PipelineOp::RemapPalette>();
    if (rec == nullptr) return std::unexpected(error::value_error("expected RemapPalette op"));
    std::array<std::uint8_t, 256> table{};
    if (rec->dest_map) {
        const auto& m = *rec->dest_map;
        const std::size_t k = std::min<std::size_t>(m.size(), 256);
        for (std::size_t i = 0; i < k; ++i) table[m[i]] = static_cast<std::uint8_t>(i);
    }
    if (mode == std::optional<std::string_view>("P") || image.variant() == DynamicVariant::ImageLuma8) {
        rb::Luma8Buffer l = image.to_luma8();
        for (auto& v : l.inner_pixels_mut()) v = table[v];
        return DynamicImage(std::move(l));
    }
    rb::Rgb8Buffer rgb = image.to_rgb8();
    for (auto& v : rgb.inner_pixels_mut()) v = table[v];
    return image::preserve_mode(image.variant(), DynamicImage(std::move(rgb)));
}

}  // namespace zarvel::compute::pool_cpu::ops
