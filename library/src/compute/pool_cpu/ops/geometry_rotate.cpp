// Rotation by any angle: the affine matrix with cosine and sine rounded to 15
// decimals, 16.16 fixed-point nearest sampling (the transform kernel's plan and
// rows), and bilinear and bicubic
// sampling of bytes, 32-bit integers and floats.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <immintrin.h>

#include "checked_dims.hpp"
#include "compute/cpu_features.hpp"
#include "compute/pool_cpu/huge_pages.hpp"
#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_cpu/ops/geometry_internal.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/telemetry.hpp"
#include "raster/image_utils.hpp"
#include "raster/traits/primitive.hpp"

namespace zarvel::compute::pool_cpu::ops::geometry {

namespace pr = raster::traits::primitive;
using namespace detail;
using raster::dynamic::DynamicVariant;

namespace {

constexpr std::uint64_t PARALLEL_PIXELS = 262'144;

double round15(double v) {
    char buf[512];
    const int n = std::snprintf(buf, sizeof buf, "%.15f", v);
    if (n <= 0 || n >= static_cast<int>(sizeof buf)) return v;
    char* end = nullptr;
    const double r = std::strtod(buf, &end);
    return end == buf ? v : r;
}

// Source coordinates of output pixel (x, y).
struct Sample {
    double xin, yin;
};
[[gnu::always_inline]] inline Sample source_of(const RotationMatrix& m, std::uint32_t x, std::uint32_t y) {
    const double hx = x + 0.5, hy = y + 0.5;
    const double by = m.b * hy, ey = m.e * hy;
    return {m.c + std::fma(m.a, hx, by), m.f + std::fma(m.d, hx, ey)};
}

struct Taps {
    double dx, dy;
    std::int64_t x0, y0;
};
[[gnu::always_inline]] inline Taps taps(double xs, double ys) {
    const double fx = std::floor(xs), fy = std::floor(ys);
    return {xs - fx, ys - fy, static_cast<std::int64_t>(fx), static_cast<std::int64_t>(fy)};
}
inline std::size_t clampi(std::int64_t v, std::uint32_t n) {
    return static_cast<std::size_t>(std::clamp<std::int64_t>(v, 0, std::int64_t{n} - 1));
}

[[gnu::always_inline]] inline double cubic_rows(double d, double q1, double q2, double q3, double q4) {
    const double p2 = q3 - q1;
    const double p3 = (q3 + 2.0 * (q1 - q2)) - q4;
    const double p4 = ((q2 - q1) - q3) + q4;
    return std::fma(d, std::fma(d, std::fma(d, p4, p3), p2), q2);
}

// Output rows [y0, y1) of the bilinear and bicubic byte path.
[[gnu::always_inline]] inline void byte_path(const std::uint8_t* src, std::uint32_t w, std::uint32_t h, std::size_t p, std::uint8_t* out,
               const RotationMatrix& m, std::uint8_t filter, const std::uint8_t* fill, std::size_t y0,
               std::size_t y1, std::size_t x0, std::size_t x1) {
    const double wl = static_cast<double>(w) - 0.5, hl = static_cast<double>(h) - 0.5;
    auto s = [&](std::size_t x, std::size_t y, std::size_t c) { return static_cast<double>(src[(y * w + x) * p + c]); };
    for (std::uint32_t y = static_cast<std::uint32_t>(y0); y < y1; ++y) {
        std::uint8_t* dst = out + (std::size_t{y} * m.width + x0) * p;
        for (std::uint32_t x = static_cast<std::uint32_t>(x0); x < x1; ++x, dst += p) {
            const Sample q = source_of(m, x, y);
            double xs = q.xin - 0.5, ys = q.yin - 0.5;
            if (!(xs >= -0.5 && xs < wl && ys >= -0.5 && ys < hl)) {
                std::memcpy(dst, fill, p);
                continue;
            }
            if (filter == 1) {
                xs = std::clamp(xs, 0.0, static_cast<double>(w - 1));
                ys = std::clamp(ys, 0.0, static_cast<double>(h - 1));
                const Taps t = taps(xs, ys);
                const std::size_t x0 = static_cast<std::size_t>(t.x0), y0 = static_cast<std::size_t>(t.y0);
                const std::size_t x1 = std::min<std::size_t>(x0 + 1, w - 1), y1 = std::min<std::size_t>(y0 + 1, h - 1);
                for (std::size_t c = 0; c < p; ++c) {
                    const double top = std::fma(s(x1, y0, c) - s(x0, y0, c), t.dx, s(x0, y0, c));
                    const double bottom = std::fma(s(x1, y1, c) - s(x0, y1, c), t.dx, s(x0, y1, c));
                    const double v = std::fma(bottom - top, t.dy, top);
                    dst[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(pr::saturate_cast<std::uint32_t>(v), 255));
                }
            } else {
                const Taps t = taps(xs, ys);
                std::size_t xi[4], yi[4];
                for (int k = 0; k < 4; ++k) {
                    xi[k] = clampi(t.x0 - 1 + k, w);
                    yi[k] = clampi(t.y0 - 1 + k, h);
                }
                for (std::size_t c = 0; c < p; ++c) {
                    double r[4];
                    for (int k = 0; k < 4; ++k) {
                        const double s0 = s(xi[0], yi[k], c), s1 = s(xi[1], yi[k], c);
                        const double s2 = s(xi[2], yi[k], c), s3 = s(xi[3], yi[k], c);
                        const double p2 = s2 - s0;
                        const double p3 = ((2.0 * (s0 - s1)) + s2) - s3;
                        const double p4 = ((s1 - s0) - s2) + s3;
                        r[k] = std::fma(t.dx, std::fma(t.dx, std::fma(t.dx, p4, p3), p2), s1);
                    }
                    const double v = cubic_rows(t.dy, r[0], r[1], r[2], r[3]);
                    dst[c] = v < 0.0 ? 0 : v > 255.0 ? 255 : static_cast<std::uint8_t>(v);
                }
            }
        }
    }
}

// The bilinear byte path on four neighbouring outputs at once (AVX2 with FMA):
// each lane runs the scalar steps of its own pixel (the same products, fused
// steps and clamps), so the bytes are the same. A group with a pixel outside the
// source takes the scalar path.
template <std::size_t P>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m128i tap_words(const std::uint8_t* src, std::size_t size,
                                                                          const std::int32_t* off) {
    alignas(16) std::uint32_t v[4] = {};
    for (int k = 0; k < 4; ++k) {
        const auto o = static_cast<std::size_t>(off[k]);
        // Four bytes where they exist (the last pixel of a three-byte image has three).
        if (P >= 3 && o + 4 <= size) std::memcpy(&v[k], src + o, 4);
        else std::memcpy(&v[k], src + o, P);
    }
    return _mm_load_si128(reinterpret_cast<const __m128i*>(v));
}

template <std::size_t P>
[[gnu::target("avx2,fma")]] void bilinear_bytes_avx2(const std::uint8_t* src, std::uint32_t w, std::uint32_t h,
                                                      std::uint8_t* out, const RotationMatrix& m,
                                                      const std::uint8_t* fill, std::size_t y0, std::size_t y1,
                                                      std::size_t x0, std::size_t x1) {
    const std::size_t size = std::size_t{w} * h * P;
    const __m256d lane = _mm256_setr_pd(0.5, 1.5, 2.5, 3.5);
    const __m256d a = _mm256_set1_pd(m.a), d = _mm256_set1_pd(m.d), c = _mm256_set1_pd(m.c), f = _mm256_set1_pd(m.f);
    const __m256d half = _mm256_set1_pd(0.5), lo = _mm256_set1_pd(-0.5), zero = _mm256_setzero_pd();
    const __m256d wl = _mm256_set1_pd(static_cast<double>(w) - 0.5), hl = _mm256_set1_pd(static_cast<double>(h) - 0.5);
    const __m256d wm = _mm256_set1_pd(static_cast<double>(w - 1)), hm = _mm256_set1_pd(static_cast<double>(h - 1));
    const __m128i wmi = _mm_set1_epi32(static_cast<int>(w - 1)), hmi = _mm_set1_epi32(static_cast<int>(h - 1));
    const __m128i wi = _mm_set1_epi32(static_cast<int>(w)), one = _mm_set1_epi32(1);
    const __m128i pi = _mm_set1_epi32(static_cast<int>(P)), byte = _mm_set1_epi32(0xFF);
    for (std::size_t y = y0; y < y1; ++y) {
        const double hy = static_cast<double>(y) + 0.5;
        const __m256d by = _mm256_set1_pd(m.b * hy), ey = _mm256_set1_pd(m.e * hy);
        std::size_t x = x0;
        for (; x + 4 <= x1; x += 4) {
            const __m256d hx = _mm256_add_pd(_mm256_set1_pd(static_cast<double>(x)), lane);
            __m256d xs = _mm256_sub_pd(_mm256_add_pd(c, _mm256_fmadd_pd(a, hx, by)), half);
            __m256d ys = _mm256_sub_pd(_mm256_add_pd(f, _mm256_fmadd_pd(d, hx, ey)), half);
            const __m256d inside = _mm256_and_pd(
                _mm256_and_pd(_mm256_cmp_pd(xs, lo, _CMP_GE_OQ), _mm256_cmp_pd(xs, wl, _CMP_LT_OQ)),
                _mm256_and_pd(_mm256_cmp_pd(ys, lo, _CMP_GE_OQ), _mm256_cmp_pd(ys, hl, _CMP_LT_OQ)));
            if (_mm256_movemask_pd(inside) != 0xF) {
                byte_path(src, w, h, P, out, m, 1, fill, y, y + 1, x, x + 4);
                continue;
            }
            // std::clamp(v, 0, n - 1): below 0 gives 0, above n - 1 gives n - 1, else v itself.
            xs = _mm256_blendv_pd(xs, zero, _mm256_cmp_pd(xs, zero, _CMP_LT_OQ));
            xs = _mm256_blendv_pd(xs, wm, _mm256_cmp_pd(wm, xs, _CMP_LT_OQ));
            ys = _mm256_blendv_pd(ys, zero, _mm256_cmp_pd(ys, zero, _CMP_LT_OQ));
            ys = _mm256_blendv_pd(ys, hm, _mm256_cmp_pd(hm, ys, _CMP_LT_OQ));
            const __m256d fx = _mm256_floor_pd(xs), fy = _mm256_floor_pd(ys);
            const __m256d dx = _mm256_sub_pd(xs, fx), dy = _mm256_sub_pd(ys, fy);
            const __m128i xa = _mm256_cvttpd_epi32(fx), ya = _mm256_cvttpd_epi32(fy);
            const __m128i xb = _mm_min_epi32(_mm_add_epi32(xa, one), wmi), yb = _mm_min_epi32(_mm_add_epi32(ya, one), hmi);
            alignas(16) std::int32_t o[4][4];
            _mm_store_si128(reinterpret_cast<__m128i*>(o[0]), _mm_mullo_epi32(_mm_add_epi32(_mm_mullo_epi32(ya, wi), xa), pi));
            _mm_store_si128(reinterpret_cast<__m128i*>(o[1]), _mm_mullo_epi32(_mm_add_epi32(_mm_mullo_epi32(ya, wi), xb), pi));
            _mm_store_si128(reinterpret_cast<__m128i*>(o[2]), _mm_mullo_epi32(_mm_add_epi32(_mm_mullo_epi32(yb, wi), xa), pi));
            _mm_store_si128(reinterpret_cast<__m128i*>(o[3]), _mm_mullo_epi32(_mm_add_epi32(_mm_mullo_epi32(yb, wi), xb), pi));
            const __m128i t00 = tap_words<P>(src, size, o[0]), t10 = tap_words<P>(src, size, o[1]);
            const __m128i t01 = tap_words<P>(src, size, o[2]), t11 = tap_words<P>(src, size, o[3]);
            alignas(16) std::int32_t res[P][4];
            for (std::size_t ch = 0; ch < P; ++ch) {
                const __m128i sh = _mm_cvtsi32_si128(static_cast<int>(8 * ch));
                const __m256d s00 = _mm256_cvtepi32_pd(_mm_and_si128(_mm_srl_epi32(t00, sh), byte));
                const __m256d s10 = _mm256_cvtepi32_pd(_mm_and_si128(_mm_srl_epi32(t10, sh), byte));
                const __m256d s01 = _mm256_cvtepi32_pd(_mm_and_si128(_mm_srl_epi32(t01, sh), byte));
                const __m256d s11 = _mm256_cvtepi32_pd(_mm_and_si128(_mm_srl_epi32(t11, sh), byte));
                const __m256d top = _mm256_fmadd_pd(_mm256_sub_pd(s10, s00), dx, s00);
                const __m256d bottom = _mm256_fmadd_pd(_mm256_sub_pd(s11, s01), dx, s01);
                const __m256d v = _mm256_fmadd_pd(_mm256_sub_pd(bottom, top), dy, top);
                // v lies between two of the samples, so in [0, 255]: truncation is the saturating cast.
                _mm_store_si128(reinterpret_cast<__m128i*>(res[ch]), _mm256_cvttpd_epi32(v));
            }
            std::uint8_t* dst = out + (y * m.width + x) * P;
            for (std::size_t k = 0; k < 4; ++k)
                for (std::size_t ch = 0; ch < P; ++ch) dst[k * P + ch] = static_cast<std::uint8_t>(res[ch][k]);
        }
        if (x < x1) byte_path(src, w, h, P, out, m, 1, fill, y, y + 1, x, x1);
    }
}

// I and F images: one 32-bit sample per pixel, widened to double. I differences
// are taken in 64 bits, so neighbours at opposite ends of the range do not wrap.
template <bool IS_F>
[[gnu::always_inline]] inline void scalar_path(const std::uint8_t* src, std::uint32_t w, std::uint32_t h, std::uint8_t* out,
                 const RotationMatrix& m, std::uint8_t filter, const std::uint8_t* fill, std::size_t y0,
                 std::size_t y1, std::size_t x0, std::size_t x1) {
    using S = std::conditional_t<IS_F, float, std::int64_t>;
    auto s = [&](std::size_t x, std::size_t y) -> S {
        const std::uint8_t* q = src + (y * w + x) * 4;
        if constexpr (IS_F) return load_f32(q);
        else return load_i32(q);
    };
    auto store = [&](std::uint8_t* d, double v) {
        if constexpr (IS_F) {
            const float f = pr::f64_to_f32(v);
            std::memcpy(d, &f, 4);
        } else {
            const std::int32_t i = pr::saturate_cast<std::int32_t>(v);
            std::memcpy(d, &i, 4);
        }
    };
    for (std::uint32_t y = static_cast<std::uint32_t>(y0); y < y1; ++y) {
        std::uint8_t* dst = out + (std::size_t{y} * m.width + x0) * 4;
        for (std::uint32_t x = static_cast<std::uint32_t>(x0); x < x1; ++x, dst += 4) {
            const Sample q = source_of(m, x, y);
            if (!(q.xin >= 0.0 && q.xin < w && q.yin >= 0.0 && q.yin < h)) {
                std::memcpy(dst, fill, 4);
                continue;
            }
            const Taps t = taps(q.xin - 0.5, q.yin - 0.5);
            if (filter == 1) {
                const std::size_t x0 = clampi(t.x0, w), x1 = clampi(t.x0 + 1, w);
                const std::size_t y0 = clampi(t.y0, h), y1 = clampi(t.y0 + 1, h);
                double top, bottom, v;
                if constexpr (IS_F) {
                    top = std::fma(static_cast<double>(s(x1, y0) - s(x0, y0)), t.dx, static_cast<double>(s(x0, y0)));
                    bottom = std::fma(static_cast<double>(s(x1, y1) - s(x0, y1)), t.dx, static_cast<double>(s(x0, y1)));
                    v = std::fma(bottom - top, t.dy, top);
                } else {
                    const double pt = t.dx * static_cast<double>(s(x1, y0) - s(x0, y0));
                    top = pt + static_cast<double>(s(x0, y0));
                    const double pb = t.dx * static_cast<double>(s(x1, y1) - s(x0, y1));
                    bottom = pb + static_cast<double>(s(x0, y1));
                    const double pv = t.dy * (bottom - top);
                    v = top + pv;
                }
                store(dst, v);
            } else {
                std::size_t xi[4], yi[4];
                for (int k = 0; k < 4; ++k) {
                    xi[k] = clampi(t.x0 - 1 + k, w);
                    yi[k] = clampi(t.y0 - 1 + k, h);
                }
                double r[4];
                for (int k = 0; k < 4; ++k) {
                    const S s0 = s(xi[0], yi[k]), s1 = s(xi[1], yi[k]), s2 = s(xi[2], yi[k]), s3 = s(xi[3], yi[k]);
                    if constexpr (IS_F) {
                        const float p2 = s2 - s0;
                        const float p3 = std::fma(s0 - s1, 2.0f, s2) - s3;
                        const float p4 = ((s1 - s0) - s2) + s3;
                        r[k] = std::fma(t.dx, std::fma(t.dx, std::fma(t.dx, double{p4}, double{p3}), double{p2}),
                                        double{s1});
                    } else {
                        const std::int64_t p2 = s2 - s0;
                        const std::int64_t p3 = s2 + 2 * (s0 - s1) - s3;
                        const std::int64_t p4 = s1 - (s0 + s2) + s3;
                        r[k] = std::fma(t.dx,
                                        std::fma(t.dx, std::fma(t.dx, static_cast<double>(p4), static_cast<double>(p3)),
                                                 static_cast<double>(p2)),
                                        static_cast<double>(s1));
                    }
                }
                double v;
                if constexpr (IS_F) {
                    const double p2 = r[2] - r[0];
                    const double p3 = std::fma(r[0] - r[1], 2.0, r[2]) - r[3];
                    const double p4 = ((r[1] - r[0]) - r[2]) + r[3];
                    v = std::fma(t.dy, std::fma(t.dy, std::fma(t.dy, p4, p3), p2), r[1]);
                } else {
                    v = cubic_rows(t.dy, r[0], r[1], r[2], r[3]);
                }
                store(dst, v);
            }
        }
    }
}

struct FilteredRows {
    const std::uint8_t* src;
    std::uint32_t w, h;
    std::size_t p;
    std::uint8_t* out;
    const RotationMatrix* m;
    std::uint8_t filter;
    const std::uint8_t* fill;
    int kind;  // 0 bytes, 1 I, 2 F
};

// Output rows [b, e) in tiles of TILE x TILE, so that the source region a tile
// reads stays in cache whatever the angle and however many rows a call has.
constexpr std::size_t TILE = 64;

[[gnu::always_inline]] inline void filtered_rows(const FilteredRows& j, std::size_t b, std::size_t e) {
    for (std::size_t y0 = b; y0 < e; y0 += TILE) {
        const std::size_t y1 = std::min(e, y0 + TILE);
        for (std::size_t x0 = 0; x0 < j.m->width; x0 += TILE) {
            const std::size_t x1 = std::min<std::size_t>(j.m->width, x0 + TILE);
            if (j.kind == 2) scalar_path<true>(j.src, j.w, j.h, j.out, *j.m, j.filter, j.fill, y0, y1, x0, x1);
            else if (j.kind == 1) scalar_path<false>(j.src, j.w, j.h, j.out, *j.m, j.filter, j.fill, y0, y1, x0, x1);
            else byte_path(j.src, j.w, j.h, j.p, j.out, *j.m, j.filter, j.fill, y0, y1, x0, x1);
        }
    }
}

// The same code where the processor fuses in hardware: the fused steps give the
// same bits either way, only without a library call each.
[[gnu::target("fma")]] void filtered_rows_fma(const FilteredRows& j, std::size_t b, std::size_t e) {
    filtered_rows(j, b, e);
}

// Bilinear bytes on AVX2: four outputs at once, in tiles of TILE x TILE so that
// the source region a tile reads stays in cache however many rows one call has.
void filtered_rows_avx2(const FilteredRows& j, std::size_t b, std::size_t e) {
    for (std::size_t y0 = b; y0 < e; y0 += TILE) {
        const std::size_t y1 = std::min(e, y0 + TILE);
        for (std::size_t x0 = 0; x0 < j.m->width; x0 += TILE) {
            const std::size_t x1 = std::min<std::size_t>(j.m->width, x0 + TILE);
            switch (j.p) {
                case 1: bilinear_bytes_avx2<1>(j.src, j.w, j.h, j.out, *j.m, j.fill, y0, y1, x0, x1); break;
                case 2: bilinear_bytes_avx2<2>(j.src, j.w, j.h, j.out, *j.m, j.fill, y0, y1, x0, x1); break;
                case 3: bilinear_bytes_avx2<3>(j.src, j.w, j.h, j.out, *j.m, j.fill, y0, y1, x0, x1); break;
                default: bilinear_bytes_avx2<4>(j.src, j.w, j.h, j.out, *j.m, j.fill, y0, y1, x0, x1); break;
            }
        }
    }
}
void filtered_rows_plain(const FilteredRows& j, std::size_t b, std::size_t e) { filtered_rows(j, b, e); }

Result<DynamicImage> rotate_luma16(const DynamicImage& image, bool expand, PackedFill fill, std::uint8_t filter,
                                   bool nearest, std::optional<std::pair<double, double>> centre,
                                   std::optional<std::pair<double, double>> translation, double angle) {
    const auto& buf = *image.as<raster::buffer::Luma16Buffer>();
    const auto [w, h] = image.dimensions();
    const RotationMatrix m = rotation_matrix(w, h, angle, expand, centre, translation);
    const std::uint16_t F = fill.present ? static_cast<std::uint16_t>(fill.c[0] | (fill.c[1] << 8)) : 0;
    const std::uint64_t n = std::uint64_t{m.width} * m.height;
    if (n > checked_dims::MAX_PIXELS) return std::unexpected(checked_dims::max_pixels_error(n));
    std::vector<std::uint16_t> out(n, F);
    const auto s = buf.samples();
    if (nearest) {
        for (std::uint32_t y = 0; y < m.height; ++y)
            for (std::uint32_t x = 0; x < m.width; ++x) {
                const Sample q = source_of(m, x, y);
                if (q.xin >= 0.0 && q.xin < w && q.yin >= 0.0 && q.yin < h)
                    out[std::size_t{y} * m.width + x] =
                        s[static_cast<std::size_t>(q.yin) * w + static_cast<std::size_t>(q.xin)];
            }
    } else {
        // Byte-wise, as the reference treats 16-bit images: the first w bytes of
        // each row (the samples' little-endian bytes, whatever the mode's raw byte
        // order: storage holds values) are rotated as an L image and become the low
        // byte of each sample; the high byte is the fill's.
        std::vector<std::uint8_t> plane(std::size_t{w} * h);
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t i = 0; i < w; ++i) {
                const std::uint16_t v = s[y * w + i / 2];
                plane[y * w + i] = static_cast<std::uint8_t>(i % 2 == 0 ? v & 0xFF : v >> 8);
            }
        auto lbuf = raster::buffer::Luma8Buffer::from_raw(w, h, std::move(plane));
        if (!lbuf) return std::unexpected(error::internal_error("rotate I;16 source shape mismatch"));
        PackedFill lf{fill.present, {static_cast<std::uint8_t>(F & 0xFF), 0, 0, 0}};
        const DynamicImage r = ZV_TRY(rotate_arbitrary_generic(DynamicImage(std::move(*lbuf)), expand, lf, filter,
                                                               false, centre, translation, angle,
                                                               std::string_view("L")));
        const auto rb = r.as_bytes();
        for (std::size_t i = 0; i < out.size() && i < rb.size(); ++i)
            out[i] = static_cast<std::uint16_t>((F & 0xFF00) | rb[i]);
    }
    auto b = raster::buffer::Luma16Buffer::from_raw(m.width, m.height, std::move(out));
    if (!b) return std::unexpected(error::internal_error("rotate I;16 output shape mismatch"));
    return DynamicImage(std::move(*b));
}

}  // namespace

RotationMatrix rotation_matrix(std::uint32_t w, std::uint32_t h, double angle, bool expand,
                               std::optional<std::pair<double, double>> centre,
                               std::optional<std::pair<double, double>> translation) {
    const double theta = angle * -0.017453292519943295;
    const double sn = std::sin(theta);
    RotationMatrix m{};
    m.a = round15(std::cos(theta));
    m.b = round15(sn);
    m.d = round15(-sn);
    m.e = m.a;
    const double cx = centre ? centre->first : w * 0.5;
    const double cy = centre ? centre->second : h * 0.5;
    const double tx = translation ? translation->first : 0.0;
    const double ty = translation ? translation->second : 0.0;
    const double X = (-cx) - tx, Y = (-cy) - ty;
    m.c = cx + (m.a * X + m.b * Y);
    m.f = cy + (m.d * X + m.e * Y);
    m.width = w;
    m.height = h;
    if (expand) {
        double minx = INFINITY, maxx = -INFINITY, miny = INFINITY, maxy = -INFINITY;
        const double cs[4][2] = {{0, 0}, {static_cast<double>(w), 0}, {static_cast<double>(w), static_cast<double>(h)},
                                 {0, static_cast<double>(h)}};
        for (const auto& p : cs) {
            const double x = m.c + (m.a * p[0] + m.b * p[1]);
            const double y = m.f + (m.d * p[0] + m.e * p[1]);
            minx = std::fmin(minx, x);
            maxx = std::fmax(maxx, x);
            miny = std::fmin(miny, y);
            maxy = std::fmax(maxy, y);
        }
        m.width = pr::saturate_cast<std::uint32_t>(std::ceil(maxx) - std::floor(minx));
        m.height = pr::saturate_cast<std::uint32_t>(std::ceil(maxy) - std::floor(miny));
        const double Xp = (static_cast<double>(m.width) - w) * -0.5;
        const double Yp = (static_cast<double>(m.height) - h) * -0.5;
        m.c = m.c + (m.a * Xp + m.b * Yp);
        m.f = m.f + (m.d * Xp + m.e * Yp);
    }
    return m;
}

Result<DynamicImage> rotate_arbitrary_generic(const DynamicImage& image, bool expand, PackedFill fill,
                                              std::uint8_t filter, bool nearest,
                                              std::optional<std::pair<double, double>> centre,
                                              std::optional<std::pair<double, double>> translation, double angle,
                                              ModeName mode) {
    if (image.variant() == DynamicVariant::ImageLuma16)
        return guard_alloc([&] { return rotate_luma16(image, expand, fill, filter, nearest, centre, translation, angle); });
    // Wider samples sampled as bytes would mean nothing.
    if (!is_8bit(image)) return std::unexpected(error::value_error("image has wrong mode"));
    const auto [w, h] = image.dimensions();
    const RotationMatrix m = rotation_matrix(w, h, angle, expand, centre, translation);
    const std::size_t p = image.channels();
    const auto dims = ZV_TRY(checked_dims::CheckedDims::new_(m.width, m.height, static_cast<std::uint8_t>(p)));
    return guard_alloc([&]() -> Result<DynamicImage> {
        std::vector<std::uint8_t> out = huge_zeroed_bytes_prefaulted(static_cast<std::size_t>(dims.byte_count));
        compute::record_pipeline_allocation(dims.byte_count);
        const auto src = image.as_bytes();
        std::uint8_t fpx[4] = {0, 0, 0, 0};
        const bool four_byte = is_rgba8(image) && mode_in(mode, {"F", "I"});
        if (fill.present) {
            if (nearest && p == 2) {
                fpx[0] = fill.c[0];
                fpx[1] = fill.c[3];
            } else {
                std::memcpy(fpx, fill.c.data(), p);
            }
        }
        // Rotation steps in fixed point at every size: no range check.
        const effects::NearestFixedPlan plan = effects::affine_nearest_fixed_steps({m.a, m.b, m.c, m.d, m.e, m.f});
        const bool is_f = mode_is(mode, "F");
        const std::uint8_t sampling = filter == 2 ? 2 : 1;
        // Every output pixel is computed from the matrix alone, so rows may run in any order.
        const FilteredRows job{src.data(), w, h, p, out.data(), &m, sampling, fpx, four_byte ? (is_f ? 2 : 1) : 0};
        const bool fma = cpu_features::has_avx2_fma();
        auto rows = [&](std::size_t b, std::size_t e) {
            if (nearest) {
                for (std::size_t x0 = 0; x0 < m.width; x0 += TILE)
                    effects::affine_nearest_fixed_rows(src.data(), w, h, p, out.data(), m.width, plan, fpx, b, e,
                                                       x0, std::min<std::size_t>(m.width, x0 + TILE));
            } else if (fma && job.kind == 0 && job.filter == 1 && p <= 4) filtered_rows_avx2(job, b, e);
            else if (fma) filtered_rows_fma(job, b, e);
            else filtered_rows_plain(job, b, e);
        };
        if (std::uint64_t{m.width} * m.height < PARALLEL_PIXELS) rows(0, m.height);
        else parallel_for(m.height, TILE, rows);
        return raster::image_utils::raw_bytes_to_image_with_empty(m.width, m.height, std::move(out), p, false);
    });
}

Result<DynamicImage> rotate_90_non_expand(const DynamicImage& image, std::uint8_t direction, PackedFill /*fill*/) {
    // Every output pixel of a square quarter turn is covered, so the fill never shows.
    const auto [w, h] = image.dimensions();
    if (w != h) return std::unexpected(error::internal_error("quarter turn without expansion needs a square image"));
    ZV_TRY(checked_dims::CheckedDims::new_(w, h, image.channels()));
    return guard_alloc([&]() -> Result<DynamicImage> { return direction == 0 ? image.rotate270() : image.rotate90(); });
}

}  // namespace zarvel::compute::pool_cpu::ops::geometry
