// CPU executors of Brightness, Contrast, ColorSaturation and Sharpness, and their row kernels.

#include "compute/pool_cpu/ops/enhance.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <immintrin.h>

#include "compute/backend.hpp"
#include "compute/cpu_features.hpp"
#include "compute/pool_cpu/ops/byte_lut.hpp"
#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/pool_cpu/ops/internal.hpp"
#include "compute/pool_cpu/ops/luma_simd.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"
#include "compute/pool_cpu/huge_pages.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "ops/composite.hpp"
#include "ops/enhance.hpp"
#include "raster/image_utils.hpp"
#include "raster/traits/primitive.hpp"

namespace zarvel::compute::pool_cpu::ops {

namespace {

using pipeline::PipelineOp;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;

// Runs rows(y0, y1) over [0, height), on the pool from POINT_OP_PARALLEL_PIXELS pixels.
template <class F>
void for_rows(std::uint32_t width, std::uint32_t height, F&& rows) {
    // The product is widened to 64 bits first, so large dimensions can't wrap below the threshold.
    // A small image gets one call over all its rows, a large one several calls on sub-ranges, so
    // every rows callback must work for any [y0, y1) and share no writable scratch between calls.
    if (std::uint64_t{width} * height < POINT_OP_PARALLEL_PIXELS) rows(std::size_t{0}, std::size_t{height});
    else parallel_for(height, 1, rows);
}

// A result buffer of n bytes, not zeroed: the row loops write every byte.
std::vector<std::uint8_t> output_bytes(std::size_t n) {
    record_pipeline_allocation(n);
    return huge_uninitialized_bytes_prefaulted(n);
}

Result<DynamicImage> wrap8(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> bytes, std::size_t channels) {
    return raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(bytes), channels, true);
}

// Gates the factor 1.0 shortcut of brightness, and makes colour saturation refuse 16-bit and float
// images.
bool eight_bit(DynamicVariant v) noexcept {
    return v == DynamicVariant::ImageLuma8 || v == DynamicVariant::ImageLumaA8 || v == DynamicVariant::ImageRgb8 ||
           v == DynamicVariant::ImageRgba8;
}

// The mode an executor reads: the given one, else the default of the byte layout.
std::optional<std::string_view> effective_mode(const DynamicImage& image, std::optional<std::string_view> mode) {
    // An explicit mode wins even when it disagrees with the layout. A variant that isn't 8-bit
    // yields no mode, so sharpness finds no native case for it and converts to RGB.
    if (mode) return mode;
    switch (image.variant()) {
        case DynamicVariant::ImageLuma8: return "L";
        case DynamicVariant::ImageLumaA8: return "LA";
        case DynamicVariant::ImageRgb8: return "RGB";
        case DynamicVariant::ImageRgba8: return "RGBA";
        default: return std::nullopt;
    }
}

// The lookup of pixels of `bpp` bytes whose first `changed` samples go through `table` and
// whose others are kept.
ByteLut sample_lut(std::size_t bpp, std::size_t changed, const std::array<std::uint8_t, 256>& table) {
    // Holds one 256-entry table per byte position, so bpp may be at most 4. With bpp 4 and changed
    // 3, positions 0 to 2 get the caller's table and position 3 gets the identity, which carries
    // alpha through unchanged.
    std::array<std::uint8_t, 4 * 256> tables{};
    for (std::size_t k = 0; k < bpp; ++k) {
        for (std::size_t v = 0; v < 256; ++v) {
            tables[k * 256 + v] = k < changed ? table[v] : static_cast<std::uint8_t>(v);
        }
    }
    return ByteLut(std::span(tables).first(bpp * 256), bpp);
}

// Writes `out` from `src` (interleaved, `bpp` bytes a pixel, rows of `width` pixels) through
// sample_lut. May be in place.
void map_samples(const std::uint8_t* src, std::uint8_t* out, std::uint32_t width, std::uint32_t height,
                 std::size_t bpp, std::size_t changed, const std::array<std::uint8_t, 256>& table) {
    // Rows are passed as byte counts, while the choice to run in parallel counts pixels, the same
    // test as in for_rows.
    run_byte_lut_rows(sample_lut(bpp, changed, table), src, out, std::size_t{width} * bpp, height,
                      std::uint64_t{width} * height >= POINT_OP_PARALLEL_PIXELS);
}

}  // namespace

namespace enhance {

// The cast saturates and truncates instead of rounding: 127.5 gives 127, 300 gives 255, and
// negatives and NaN give 0.
std::uint8_t to_byte(float v) noexcept { return raster::traits::primitive::saturate_cast<std::uint8_t>(v); }
std::uint8_t to_byte(double v) noexcept { return raster::traits::primitive::saturate_cast<std::uint8_t>(v); }

// Moves from base towards v by f: 0 gives base, 1 gives v, and larger factors go past v. With v
// 200 and base 100, f 1.5 gives 250, and f 2 gives 300, clamped to 255. The fused form rounds
// once, which the vector kernel must match bit for bit.
std::uint8_t blend(std::uint8_t v, std::uint8_t base, float f) noexcept {
    const float b = base;
    return to_byte(std::fmaf(f, static_cast<float>(v) - b, b));
}

std::vector<std::uint8_t> blend_table(float f) {
    std::vector<std::uint8_t> t(65536);
    for (int v = 0; v < 256; ++v) {
        for (int b = 0; b < 256; ++b) {
            // The sample picks the block of 256 and the base the entry inside it; Blender::run
            // indexes in the same order.
            t[v * 256 + b] = blend(static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(b), f);
        }
    }
    return t;
}

std::array<std::uint8_t, 256> brightness_table(double factor) noexcept {
    std::array<std::uint8_t, 256> t{};
    // The product is taken in f64, unlike the f32 of blend. Factor 0.5 maps 255 to 127.5 and so to
    // 127.
    for (int v = 0; v < 256; ++v) t[v] = to_byte(factor * static_cast<double>(v));
    return t;
}

namespace {

// out[i] = blend(v[i], base[i], f) with the processor's fused multiply-add: the same
// single rounding as fmaf, then clamping (NaN to 0, by max's operand order) and truncation.
[[gnu::target("avx2,fma")]] void blend_bytes_avx2(const std::uint8_t* v, const std::uint8_t* base,
                                                  std::uint8_t* out, std::size_t n, float f) {
    const __m256 factor = _mm256_set1_ps(f), zero = _mm256_setzero_ps(), top = _mm256_set1_ps(255.0f);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // The 64-bit load reads just the eight bytes that the loop condition has checked, so
        // nothing past n is touched.
        const __m256 a = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + i))));
        const __m256 b =
            _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(base + i))));
        // max returns its second operand when either is NaN, so zero has to stay second. With the
        // operands swapped the NaN would reach min, which would turn it into 255 where the scalar
        // blend gives 0.
        const __m256 r = _mm256_min_ps(_mm256_max_ps(_mm256_fmadd_ps(factor, _mm256_sub_ps(a, b), b), zero), top);
        const __m256i q = _mm256_cvttps_epi32(r);
        // The two 128-bit halves are packed separately because a 256-bit pack works within lanes
        // and would leave the pixels out of order.
        const __m128i w = _mm_packus_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(w, w));
    }
    // The last n mod 8 bytes use the scalar blend. Both forms give the same bits, so it doesn't
    // matter where a row is split between them.
    for (; i < n; ++i) out[i] = blend(v[i], base[i], f);
}

}  // namespace

// The path is chosen once, at construction. Without AVX2 and FMA this computes all 65,536 blends,
// so build one Blender per operation and share it among the row workers; run is const and only
// reads it.
Blender::Blender(float f) : factor_(f), vector_(cpu_features::has_avx2_fma()) {
    if (!vector_) table_ = blend_table(f);
}

// v and base may be the same pointer, as for grey images in colour saturation. The table path
// gives the vector path's bytes because its entries come from the same fused blend.
void Blender::run(const std::uint8_t* v, const std::uint8_t* base, std::uint8_t* out, std::size_t n) const {
    if (vector_) {
        blend_bytes_avx2(v, base, out, n, factor_);
        return;
    }
    const std::uint8_t* t = table_.data();
    for (std::size_t i = 0; i < n; ++i) out[i] = t[v[i] * 256u + base[i]];
}

namespace {

// (sum + 6) / 13 for sums up to 3315, as a multiply and shift.
constexpr std::uint32_t div13(std::uint32_t x) noexcept { return (x * 20165u) >> 18; }
// Checks every reachable input at compile time, up to 255 x 13 + 6 = 3321. It holds because 20165
// x 13 is 262145, just one more than 2^18. A change to the multiplier, the shift or the kernel
// weights must keep this range exact.
constexpr bool div13_exact() {
    for (std::uint32_t x = 0; x <= 3321; ++x) {
        if (div13(x) != x / 13) return false;
    }
    return true;
}
static_assert(div13_exact());

// The smoothed value of every byte of the interior span [ch, n - ch) of one row:
// s[i] = (8 neighbours + 5 x centre + 6) / 13 over the same channel.
void smooth_row(const std::uint8_t* above, const std::uint8_t* cur, const std::uint8_t* below, std::uint8_t* s,
                std::size_t n, std::size_t ch) {
    // Starting at ch guarantees a left neighbour. The first and last ch bytes of s are never
    // written, so callers must not read them.
    std::size_t i = ch;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i five = _mm_set1_epi16(5);
    const __m128i six = _mm_set1_epi16(6);
    const __m128i mul = _mm_set1_epi16(static_cast<short>(20165));
    const auto load = [&](const std::uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); };
    // The furthest load starts at i + ch and takes eight bytes, hence the ch in the bound. The
    // sums reach at most 3321 and so fit 16-bit lanes.
    for (; i + 8 + ch <= n; i += 8) {
        __m128i sum = _mm_add_epi16(_mm_unpacklo_epi8(load(above + i - ch), zero),
                                    _mm_unpacklo_epi8(load(above + i), zero));
        sum = _mm_add_epi16(sum, _mm_unpacklo_epi8(load(above + i + ch), zero));
        sum = _mm_add_epi16(sum, _mm_unpacklo_epi8(load(cur + i - ch), zero));
        sum = _mm_add_epi16(sum, _mm_unpacklo_epi8(load(cur + i + ch), zero));
        sum = _mm_add_epi16(sum, _mm_unpacklo_epi8(load(below + i - ch), zero));
        sum = _mm_add_epi16(sum, _mm_unpacklo_epi8(load(below + i), zero));
        sum = _mm_add_epi16(sum, _mm_unpacklo_epi8(load(below + i + ch), zero));
        sum = _mm_add_epi16(sum, _mm_mullo_epi16(_mm_unpacklo_epi8(load(cur + i), zero), five));
        sum = _mm_add_epi16(sum, six);
        // mulhi drops 16 bits and the shift 2 more, which makes the 18 of div13. A flat area of
        // 100 sums to 1300 + 6 = 1306, and 1306 / 13 truncates back to 100.
        const __m128i q = _mm_srli_epi16(_mm_mulhi_epu16(sum, mul), 2);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(s + i), _mm_packus_epi16(q, zero));
    }
#endif
    // Finishes what is left after the vector steps, or does the whole span where SSE2 is not
    // available.
    for (; i + ch < n; ++i) {
        const std::uint32_t sum = above[i - ch] + above[i] + above[i + ch] + cur[i - ch] + cur[i + ch] +
                                  below[i - ch] + below[i] + below[i + ch] + 5u * cur[i] + 6u;
        s[i] = static_cast<std::uint8_t>(div13(sum));
    }
}

}  // namespace

// Copies the source, then overwrites interior pixels with a blend between their smoothed value and
// themselves. The outer one-pixel frame has no full neighbourhood and stays as copied. Returns
// nullopt when the sizes overflow, don't match the source, or ask for more colour channels than
// there are.
std::optional<std::vector<std::uint8_t>> sharpness_native_bytes(std::span<const std::uint8_t> source,
                                                                std::uint32_t width, std::uint32_t height,
                                                                std::size_t channels, std::size_t colour_channels,
                                                                float factor) {
    if (colour_channels > channels) return std::nullopt;
    std::size_t stride = 0, total = 0;
    if (__builtin_mul_overflow(channels, std::size_t{width}, &stride) ||
        __builtin_mul_overflow(stride, std::size_t{height}, &total) || total != source.size()) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out = output_bytes(source.size());
    // Below 3 pixels either way there is no interior. The test also keeps height - 1 and stride -
    // 2 * channels below from wrapping around, and a nonzero colour count implies a nonzero
    // channel count.
    const bool smooth = width >= 3 && height >= 3 && colour_channels != 0;
    // Built only when something will be blended, since construction may fill a 64 KiB table.
    const std::optional<Blender> blender = smooth ? std::optional<Blender>(factor) : std::nullopt;
    const std::uint8_t* src = source.data();
    for_rows(width, height, [&](std::size_t y0, std::size_t y1) {
        // Must come before the blending, because it supplies the frame pixels and the loop below
        // overwrites only the interior.
        std::copy_n(src + y0 * stride, (y1 - y0) * stride, out.data() + y0 * stride);
        if (!smooth) return;
        // One scratch row per call, so parallel chunks don't share it.
        std::vector<std::uint8_t> s(stride);
        // Clips the chunk to rows 1 to height - 2: with height 5, chunk [0, 2) does only row 1 and
        // chunk [3, 5) only row 3. Neighbours are read from the source and never from out, so
        // chunks can run in any order.
        for (std::size_t y = std::max<std::size_t>(y0, 1); y < std::min<std::size_t>(y1, height - 1); ++y) {
            const std::uint8_t* cur = src + y * stride;
            smooth_row(cur - stride, cur, cur + stride, s.data(), stride, channels);
            std::uint8_t* o = out.data() + y * stride;
            blender->run(cur + channels, s.data() + channels, o + channels, stride - 2 * channels);
            // The smoothing and the blend run over every byte of the interior, alpha included, so
            // the remaining bands have to be restored afterwards. For LA that is byte 1 of each
            // pixel.
            if (colour_channels < channels) {
                // The bands not sharpened keep their values.
                for (std::size_t i = channels; i + channels < stride; i += channels) {
                    for (std::size_t k = colour_channels; k < channels; ++k) o[i + k] = cur[i + k];
                }
            }
        }
    });
    return out;
}

namespace {

// The grey base of the leading pixels of an RGB or RGBA row, four a step (eight under AVX2):
// each pixel's grey in its colour bands, its alpha (255 for RGBX) in the fourth. Each
// returns where it stopped, a pixel boundary.
[[gnu::target("avx2")]] std::size_t grey_base_avx2(const std::uint8_t* s, std::uint8_t* base, std::size_t i,
                                                   std::size_t n, std::size_t ch, bool rgbx) noexcept {
    if (ch == 3) {
        // Two lanes of twelve bytes; the first lane's four spare bytes are overwritten by the second.
        const __m256i spread = _mm256_setr_epi8(0, 0, 0, 4, 4, 4, 8, 8, 8, 12, 12, 12, -1, -1, -1, -1,  //
                                                0, 0, 0, 4, 4, 4, 8, 8, 8, 12, 12, 12, -1, -1, -1, -1);
        // Eight RGB pixels take 24 bytes, but the second 16-byte load and store start at i + 12
        // and end at i + 28, hence the bound. The last four bytes stored are zeros, which the next
        // step or the caller's scalar loop replaces.
        for (; i + 28 <= n; i += 24) {
            const __m256i v = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(s + i + 12),
                                                  reinterpret_cast<const __m128i*>(s + i));
            const __m256i g = _mm256_shuffle_epi8(luma8_avx2<3>(v), spread);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(base + i), _mm256_castsi256_si128(g));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(base + i + 12), _mm256_extracti128_si256(g, 1));
        }
    } else if (ch == 4) {
        const __m256i spread = _mm256_setr_epi8(0, 0, 0, -1, 4, 4, 4, -1, 8, 8, 8, -1, 12, 12, 12, -1,  //
                                                0, 0, 0, -1, 4, 4, 4, -1, 8, 8, 8, -1, 12, 12, 12, -1);
        const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
        for (; i + 32 <= n; i += 32) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
            // The mask keeps the fourth byte of each little-endian pixel. The shuffle leaves that
            // byte zero, so the OR below can insert it.
            const __m256i a = rgbx ? alpha : _mm256_and_si256(v, alpha);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(base + i),
                                _mm256_or_si256(_mm256_shuffle_epi8(luma8_avx2<4>(v), spread), a));
        }
    }
    return i;
}

[[gnu::target("sse4.1")]] std::size_t grey_base_sse41(const std::uint8_t* s, std::uint8_t* base, std::size_t i,
                                                      std::size_t n, std::size_t ch, bool rgbx) noexcept {
    if (ch == 3) {
        const __m128i spread = _mm_setr_epi8(0, 0, 0, 4, 4, 4, 8, 8, 8, 12, 12, 12, -1, -1, -1, -1);
        // Four pixels use 12 bytes while each load and store covers 16, so the bound is wider than
        // the step, and the spare zeros are overwritten later.
        for (; i + 16 <= n; i += 12) {
            const __m128i g = luma4_sse41<3>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(base + i), _mm_shuffle_epi8(g, spread));
        }
    } else if (ch == 4) {
        const __m128i spread = _mm_setr_epi8(0, 0, 0, -1, 4, 4, 4, -1, 8, 8, 8, -1, 12, 12, 12, -1);
        const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
        for (; i + 16 <= n; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            const __m128i a = rgbx ? alpha : _mm_and_si128(v, alpha);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(base + i), _mm_or_si128(_mm_shuffle_epi8(luma4_sse41<4>(v), spread), a));
        }
    }
    return i;
}

// The wide kernel goes first, the narrow one continues from its stop, and the caller finishes
// pixel by pixel. For an RGB row of 90 bytes AVX2 stops at 72 and SSE4.1 at 84, leaving two
// pixels. All three must give the same grey, or the seams would show. Returns 0 when neither
// kernel can run.
std::size_t grey_base_simd(const std::uint8_t* s, std::uint8_t* base, std::size_t n, std::size_t ch, bool rgbx) noexcept {
    std::size_t i = 0;
    if (cpu_features::has_avx2_fma()) i = grey_base_avx2(s, base, i, n, ch, rgbx);
    if (cpu_features::has_sse41()) i = grey_base_sse41(s, base, i, n, ch, rgbx);
    return i;
}

}  // namespace

void color_saturation_gray_rows(std::span<const std::uint8_t> source, std::span<std::uint8_t> out) {
    // Works on whole 4-byte pixels, dropping a partial one at the end. The fourth byte of out is
    // not written, so the caller must have filled it beforehand.
    const std::size_t n = std::min(source.size(), out.size()) / 4 * 4;
    for (std::size_t i = 0; i < n; i += 4) {
        const std::uint8_t g = raster::traits::primitive::luma8(source[i], source[i + 1], source[i + 2]);
        out[i] = out[i + 1] = out[i + 2] = g;
    }
}

// Blends every pixel with its grey base, built a row at a time. Returns false without writing when
// the channel count is outside 1 to 4 or either buffer is too short; longer buffers are accepted.
// An absent mode matches neither CMYK nor RGBX.
bool op_enhance_color_saturation(std::span<const std::uint8_t> source, std::span<std::uint8_t> out,
                                 std::uint32_t width, std::uint32_t height, std::size_t channels,
                                 std::optional<std::string_view> mode, float factor) {
    const std::size_t stride = std::size_t{width} * channels;
    if (channels == 0 || channels > 4 || source.size() < stride * height || out.size() < stride * height) return false;
    const Blender blender(factor);
    const bool cmyk = mode == "CMYK", rgbx = mode == "RGBX";
    for_rows(width, height, [&](std::size_t y0, std::size_t y1) {
        // Scratch for one row per call; one- and two-channel images need none.
        std::vector<std::uint8_t> base(channels < 3 ? 0 : stride);
        for (std::size_t y = y0; y < y1; ++y) {
            const std::uint8_t* s = source.data() + y * stride;
            std::uint8_t* o = out.data() + y * stride;
            if (channels < 3) {
                // With v equal to base the difference is 0, so for a finite factor the blend
                // returns the source bytes.
                blender.run(s, s, o, stride);  // the pixel is its own base
                continue;
            }
            // The vector kernels compute only the luma base, so CMYK starts at 0 and takes every
            // pixel through color_pixel_base.
            std::size_t i = cmyk ? 0 : grey_base_simd(s, base.data(), stride, channels, rgbx);
            for (; i < stride; i += channels) {
                if (cmyk) {
                    const auto b = ::zarvel::ops::enhance::color_pixel_base({s + i, channels}, mode);
                    std::copy_n(b.begin(), channels, base.data() + i);
                    continue;
                }
                const std::uint8_t l = raster::traits::primitive::luma8(s[i], s[i + 1], s[i + 2]);
                base[i] = base[i + 1] = base[i + 2] = l;
                // For RGBA the base alpha equals the source alpha, so a finite factor leaves it
                // unchanged. For RGBX the fourth byte is blended against 255: 55 at factor 0.5
                // becomes 155.
                if (channels == 4) base[i + 3] = rgbx ? 255 : s[i + 3];
            }
            blender.run(s, base.data(), o, stride);
        }
    });
    return true;
}

}  // namespace enhance

Result<DynamicImage> cpu_execute_brightness(const DynamicImage& image, const PipelineOp& op,
                                            std::optional<std::string_view> mode) {
    const double factor = ZV_TRY(expect_record<PipelineOp::Brightness>(op, "Brightness"))->factor;
    const auto v = image.variant();
    const std::uint32_t w = image.width(), h = image.height();
    static constexpr std::array<std::string_view, 9> COPY_MODES{"L", "LA", "RGB", "HSV", "RGBA", "RGBa",
                                                                "RGBX", "CMYK", "YCbCr"};
    // At exactly 1.0 the table would be the identity, so the image is returned as it is. Modes
    // outside the list still take the paths below.
    if (factor == 1.0 && eight_bit(v) &&
        (!mode || std::find(COPY_MODES.begin(), COPY_MODES.end(), *mode) != COPY_MODES.end())) {
        record_pipeline_allocation(image.as_bytes().size());
        return image;
    }
    const auto table = enhance::brightness_table(factor);
    // Maps the bytes in their existing layout, without conversion. The argument is the number of
    // leading samples per pixel to scale; the others keep their values.
    const auto direct = [&](std::size_t changed) -> Result<DynamicImage> {
        const auto src = image.as_bytes();
        record_pipeline_allocation(src.size());
        return wrap8(w, h, byte_lut_bytes(sample_lut(image.channels(), changed, table), src), image.channels());
    };
    // For L by 0.5, 0.25 and 0.125 the table is the shift by 1, 2 and 3.
    if (v == DynamicVariant::ImageRgba8) return direct(mode == "CMYK" ? 4 : 3);
    // RGBA storage has already returned, so this converts another layout and scales all four
    // bands. The mapping runs in place on the converted copy, and the result stays a four-channel
    // image.
    if (mode == "CMYK") {
        auto rgba = image.to_rgba8();
        map_samples(rgba.samples().data(), rgba.inner_pixels_mut().data(), w, h, 4, 4, table);
        return DynamicImage(std::move(rgba));
    }
    // For LA only the first sample is scaled and alpha is kept, whatever the mode. An L8 image
    // with a mode other than L goes on to the RGB conversion at the end.
    if ((v == DynamicVariant::ImageLuma8 && (!mode || *mode == "L")) || v == DynamicVariant::ImageLumaA8) {
        return direct(1);
    }
    if (v == DynamicVariant::ImageRgb8) {
        DynamicImage rgb = ZV_TRY(direct(3));
        return image::preserve_mode(v, std::move(rgb));
    }
    // Takes the remaining variants, 16-bit and float among them, and L8 under another mode. They
    // are scaled as 8-bit RGB, then handed to preserve_mode along with the source variant.
    auto rgb = image.to_rgb8();
    map_samples(rgb.samples().data(), rgb.inner_pixels_mut().data(), w, h, 3, 3, table);
    return image::preserve_mode(v, DynamicImage(std::move(rgb)));
}

Result<DynamicImage> cpu_execute_contrast(const DynamicImage& image, const PipelineOp& op,
                                          std::optional<std::string_view> mode) {
    const double factor = ZV_TRY(expect_record<PipelineOp::Contrast>(op, "Contrast"))->factor;
    // The test is made after narrowing to float: 1e39 is finite as a double but overflows to
    // infinity here, so it skips the lookup table and takes the blend below.
    if (std::isfinite(static_cast<float>(factor))) {
        if (const auto base = ::zarvel::ops::enhance::contrast_base(image, mode)) {
            const std::vector<std::uint8_t> lut = ::zarvel::ops::enhance::contrast_lut(*base, factor);
            return op_eval(image, lut);
        }
    }
    // Through the degenerate image and a blend, kept on this back end.
    image::Image src = image::Image::from_dynamic(
        image, mode && *mode != image::variant_mode_name(image.variant()) ? std::optional<std::string>(*mode)
                                                                          : std::nullopt);
    src.lock_backend_recursive(static_cast<std::uint8_t>(Backend::Cpu));
    const image::Image degenerate = ZV_TRY(::zarvel::ops::enhance::contrast_degenerate(src));
    image::Image blended = ZV_TRY(::zarvel::ops::module_fns::blend(degenerate, src, factor));
    // The blend returns a new Image, so it needs its own lock, set before it is materialised.
    blended.lock_backend_recursive(static_cast<std::uint8_t>(Backend::Cpu));
    return blended.materialize_for_ops();
}

Result<DynamicImage> cpu_execute_color_saturation(const DynamicImage& image, const PipelineOp& op,
                                                  std::optional<std::string_view> mode) {
    const double factor = ZV_TRY(expect_record<PipelineOp::ColorSaturation>(op, "ColorSaturation"))->factor;
    const auto v = image.variant();
    if (!eight_bit(v)) return std::unexpected(error::value_error("image has wrong mode"));
    const float f = static_cast<float>(factor);
    const auto src = image.as_bytes();
    std::vector<std::uint8_t> out = output_bytes(src.size());
    const std::uint32_t w = image.width(), h = image.height();
    const std::size_t ch = image.channels();
    // At factor 0 the blend equals its base, so the grey can be written directly. This holds only
    // for plain RGBA: RGBX would need 255 in the fourth byte, and CMYK has a different base.
    if (v == DynamicVariant::ImageRgba8 && f == 0.0f && (!mode || *mode == "RGBA")) {
        const std::size_t stride = std::size_t{w} * 4;
        for_rows(w, h, [&](std::size_t y0, std::size_t y1) {
            const std::size_t from = y0 * stride, n = (y1 - y0) * stride;
            // The copy puts alpha in place before the grey pass, which writes only the three
            // colour bytes.
            std::copy_n(src.data() + from, n, out.data() + from);
            enhance::color_saturation_gray_rows(src.subspan(from, n), std::span(out).subspan(from, n));
        });
    } else if (!enhance::op_enhance_color_saturation(src, out, w, h, ch, mode, f)) {
        return std::unexpected(error::internal_error("enhance_color: buffer shape mismatch"));
    }
    return wrap8(w, h, std::move(out), ch);
}

Result<DynamicImage> cpu_execute_sharpness(const DynamicImage& image, const PipelineOp& op,
                                           std::optional<std::string_view> mode) {
    const double factor = ZV_TRY(expect_record<PipelineOp::Sharpness>(op, "Sharpness"))->factor;
    // Compares the double before it is narrowed. A factor that only becomes 1 as a float still
    // makes the full pass, whose blend then returns the source values.
    if (factor == 1.0) {
        record_pipeline_allocation(image.as_bytes().size());
        return image;
    }
    const float weight = static_cast<float>(factor);
    const auto v = image.variant();
    const std::uint32_t w = image.width(), h = image.height();
    // Holds the bytes per pixel, then how many leading bands to sharpen.
    std::optional<std::pair<std::size_t, std::size_t>> native;
    const auto m = effective_mode(image, mode);
    // A native run needs the mode to agree with the layout. RGBA sharpens three of its four bands
    // and keeps alpha, while RGBX and CMYK sharpen all four. Other pairs, such as RGBA storage in
    // mode RGBa, are converted below.
    if (v == DynamicVariant::ImageLuma8 && m == "L") native = {1, 1};
    else if (v == DynamicVariant::ImageLumaA8 && m == "LA") native = {2, 1};
    else if (v == DynamicVariant::ImageRgb8 && m == "RGB") native = {3, 3};
    else if (v == DynamicVariant::ImageRgba8 && m == "RGBA") native = {4, 3};
    else if (v == DynamicVariant::ImageRgba8 && (m == "RGBX" || m == "CMYK")) native = {4, 4};
    if (native) {
        auto bytes = enhance::sharpness_native_bytes(image.as_bytes(), w, h, native->first, native->second, weight);
        if (bytes && bytes->size() >= std::size_t{w} * h * native->first) {
            return wrap8(w, h, std::move(*bytes), native->first);
        }
    }
    const std::size_t pixels = std::size_t{w} * h;
    if (mode == "CMYK") {
        const auto rgba = image.to_rgba8();
        auto bytes = enhance::sharpness_native_bytes(rgba.samples(), w, h, 4, 4, weight);
        if (!bytes || bytes->size() < pixels * 4) {
            return std::unexpected(error::value_error("enhance_sharpness: buffer error"));
        }
        return wrap8(w, h, std::move(*bytes), 4);
    }
    // The general path sharpens an RGB copy, so alpha is absent from the result and has to be put
    // back from the source for the two variants that carry it.
    const auto rgb = image.to_rgb8();
    auto bytes = enhance::sharpness_native_bytes(rgb.samples(), w, h, 3, 3, weight);
    if (!bytes || bytes->size() < pixels * 3) {
        return std::unexpected(error::value_error("enhance_sharpness: buffer error"));
    }
    if (v == DynamicVariant::ImageLumaA8 || v == DynamicVariant::ImageRgba8) {
        const auto alpha = image.to_rgba8();
        const auto a = alpha.samples();
        const bool la = v == DynamicVariant::ImageLumaA8;
        std::vector<std::uint8_t> out(pixels * (la ? 2 : 4));
        for (std::size_t i = 0; i < pixels; ++i) {
            if (la) {
                // The grey was spread over three equal bands that sharpen alike, so the first one
                // is enough.
                out[2 * i] = (*bytes)[3 * i];
                out[2 * i + 1] = a[4 * i + 3];
            } else {
                std::copy_n(bytes->data() + 3 * i, 3, out.data() + 4 * i);
                out[4 * i + 3] = a[4 * i + 3];
            }
        }
        return wrap8(w, h, std::move(out), la ? 2 : 4);
    }
    // Variants without alpha end here: the sharpened RGB goes to preserve_mode with the source
    // variant, as at the end of brightness.
    DynamicImage rgb_out = ZV_TRY(wrap8(w, h, std::move(*bytes), 3));
    return image::preserve_mode(v, std::move(rgb_out));
}

}  // namespace zarvel::compute::pool_cpu::ops
