// Rotation by any angle: the affine matrix with cosine and sine rounded to 15
// decimals, 16.16 fixed-point nearest sampling (the transform kernel's plan and
// rows), and bilinear and bicubic sampling of bytes, 32-bit integers and floats,
// and of 16-bit samples through the transform's sampler.

#include <algorithm>
#include <array>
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
#include "compute/pool_cpu/ops/effects_transform_internal.hpp"
#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_cpu/ops/geometry_internal.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/telemetry.hpp"
#include "ops/vek_resize.hpp"
#include "per_thread.hpp"
#include "raster/image_utils.hpp"
#include "raster/traits/primitive.hpp"

namespace zarvel::compute::pool_cpu::ops::geometry {

namespace pr = raster::traits::primitive;
using namespace detail;
using raster::dynamic::DynamicVariant;
namespace vr = zarvel::ops::vek_resize;

namespace {

// Filtered rotation runs in tiles of TILE x TILE outputs, so that the source region a tile
// reads stays in cache whatever the angle and however many rows a call has.
constexpr std::size_t TILE = 64;
// Rows ahead whose source lines a filtered byte rotation prefetches.
constexpr std::size_t AHEAD = 4;
// 1 / 255 rounded up.
constexpr double INV_255_UP = 0x1.0101010101011p-8;

double round15(double v) {
    char buf[512];
    const int n = std::snprintf(buf, sizeof buf, "%.15f", v);
    if (n <= 0 || n >= static_cast<int>(sizeof buf)) return v;
    char* end = nullptr;
    const double r = std::strtod(buf, &end);
    return end == buf ? v : r;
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

// Output rows [y0, y1) of the bilinear and bicubic byte path. With `straight`, the last
// channel is alpha and every tap's colours are read premultiplied by it.
[[gnu::always_inline]] inline void byte_path(const std::uint8_t* src, std::uint32_t w, std::uint32_t h, std::size_t p, std::uint8_t* out,
               const RotationMatrix& m, std::uint8_t filter, const std::uint8_t* fill, std::size_t y0,
               std::size_t y1, std::size_t x0, std::size_t x1, bool straight) {
    const double wl = static_cast<double>(w) - 0.5, hl = static_cast<double>(h) - 0.5;
    auto s = [&](std::size_t x, std::size_t y, std::size_t c) {
        const std::uint8_t* px = src + (y * w + x) * p;
        return static_cast<double>(straight && c + 1 < p ? vr::premultiplied(px[c], px[p - 1]) : px[c]);
    };
    for (std::uint32_t y = static_cast<std::uint32_t>(y0); y < y1; ++y) {
        std::uint8_t* dst = out + (std::size_t{y} * m.width + x0) * p;
        for (std::uint32_t x = static_cast<std::uint32_t>(x0); x < x1; ++x, dst += p) {
            const RotationSource q = rotation_source(m, x, y);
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

// The source positions of four neighbouring outputs of a row, each lane by the scalar steps of
// its own pixel.
struct Group4 {
    __m256d lane, a, d, c, f;
    [[gnu::target("avx2,fma"), gnu::always_inline]] inline explicit Group4(const RotationMatrix& m)
        : lane(_mm256_setr_pd(0.5, 1.5, 2.5, 3.5)), a(_mm256_set1_pd(m.a)), d(_mm256_set1_pd(m.d)),
          c(_mm256_set1_pd(m.c)), f(_mm256_set1_pd(m.f)) {}
    // rotation_source for outputs x..x + 3; by and ey: the row's m.b * (y + 0.5) and m.e * (y + 0.5).
    [[gnu::target("avx2,fma"), gnu::always_inline]] inline void source(std::size_t x, __m256d by, __m256d ey,
                                                                       __m256d& xin, __m256d& yin) const {
        const __m256d hx = _mm256_add_pd(_mm256_set1_pd(static_cast<double>(x)), lane);
        xin = _mm256_add_pd(c, _mm256_fmadd_pd(a, hx, by));
        yin = _mm256_add_pd(f, _mm256_fmadd_pd(d, hx, ey));
    }
};

// Rows [y0, y1) of columns [x0, x1) in groups of four outputs: body(y, x, by, ey) samples the
// group at x (by and ey: the row's m.b * (y + 0.5) and m.e * (y + 0.5)) or returns false, and
// scalar(y, xa, xb) then takes the group, as it takes the row's last outputs.
template <class Body, class Scalar>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline void rows_of_groups(const RotationMatrix& m, std::size_t y0,
                                                                           std::size_t y1, std::size_t x0,
                                                                           std::size_t x1, Body body, Scalar scalar) {
    for (std::size_t y = y0; y < y1; ++y) {
        const double hy = static_cast<double>(y) + 0.5;
        const __m256d by = _mm256_set1_pd(m.b * hy), ey = _mm256_set1_pd(m.e * hy);
        std::size_t x = x0;
        for (; x + 4 <= x1; x += 4)
            if (!body(y, x, by, ey)) scalar(y, x, x + 4);
        if (x < x1) scalar(y, x, x1);
    }
}

// Channel ch of four tap words as doubles.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256d channel(__m128i words, std::size_t ch) {
    // ch is a constant where this is inlined: the first byte needs no shift, the last no mask.
    const __m128i shifted = ch == 0 ? words : _mm_srli_epi32(words, static_cast<int>(8 * ch));
    return _mm256_cvtepi32_pd(ch == 3 ? shifted : _mm_and_si128(shifted, _mm_set1_epi32(0xFF)));
}

// Four P-byte pixels from the first 4 * P bytes of v.
template <std::size_t P>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline void put_pixels4(std::uint8_t* dst, __m128i v) {
    if constexpr (P == 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
    if constexpr (P == 3 || P == 2) _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), v);
    if constexpr (P == 3) _mm_storeu_si32(dst + 8, _mm_srli_si128(v, 8));
    if constexpr (P == 1) _mm_storeu_si32(dst, v);
}

// Four outputs' samples (0..255, lane per output, res[ch] per channel) stored as P-byte pixels.
template <std::size_t P>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline void store4(std::uint8_t* dst, const __m128i (&res)[P]) {
    __m128i words = res[0];
    for (std::size_t ch = 1; ch < P; ++ch)
        words = _mm_or_si128(words, _mm_slli_epi32(res[ch], static_cast<int>(8 * ch)));
    if constexpr (P < 4) {
        // The first P bytes of each word, packed.
        static constexpr auto PICK = [] {
            std::array<std::int8_t, 16> t{};
            for (std::size_t i = 0; i < 16; ++i) t[i] = i < 4 * P ? static_cast<std::int8_t>(i / P * 4 + i % P) : -1;
            return t;
        }();
        words = _mm_shuffle_epi8(words, _mm_loadu_si128(reinterpret_cast<const __m128i*>(PICK.data())));
    }
    put_pixels4<P>(dst, words);
}

// The fill pixel four times.
template <std::size_t P>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m128i fill4(const std::uint8_t* fill) {
    alignas(16) std::uint8_t f[16] = {};
    for (std::size_t i = 0; i < 4 * P; ++i) f[i] = fill[i % P];
    return _mm_load_si128(reinterpret_cast<const __m128i*>(f));
}

// Four outputs' premultiplied samples (res[P - 1] alpha) made straight, as the scalar path's
// table min(c 255 / a, 255) gives them: c 255 and a are exact in single precision and a
// quotient below 256 that is not a whole number lies at least 1 / 255 from the next, so the
// rounded quotient truncates to the same integer. Alpha 0 keeps the colours.
template <std::size_t P>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline void straighten4(__m128i (&res)[P]) {
    const __m128 a = _mm_cvtepi32_ps(res[P - 1]);
    const __m128 keep = _mm_cmpeq_ps(a, _mm_setzero_ps());
    for (std::size_t ch = 0; ch + 1 < P; ++ch) {
        const __m128 q = _mm_div_ps(_mm_mul_ps(_mm_cvtepi32_ps(res[ch]), _mm_set1_ps(255.0f)), a);
        const __m128i v = _mm_min_epi32(_mm_cvttps_epi32(q), _mm_set1_epi32(255));
        res[ch] = _mm_castps_si128(_mm_blendv_ps(_mm_castsi128_ps(v), _mm_castsi128_ps(res[ch]), keep));
    }
}

// The tap words of the lanes' pixels at off (first) and of the pixels after them (second), from
// eight bytes read at each offset: two plain loads a lane in place of two gathers.
template <std::size_t P>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline void pixel_pairs(const std::uint8_t* src, const std::int32_t* off,
                                                                         __m128i& first, __m128i& second) {
    const auto eight = [&](int k) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + off[k])); };
    __m128i a = _mm_unpacklo_epi64(eight(0), eight(1)), b = _mm_unpacklo_epi64(eight(2), eight(3));
    if constexpr (P < 4) {
        // Each eight bytes as the words at their bytes 0 and P.
        const __m128i spread = _mm_setr_epi8(0, 1, 2, 3, P, P + 1, P + 2, P + 3, 8, 9, 10, 11, 8 + P, 9 + P, 10 + P,
                                             11 + P);
        a = _mm_shuffle_epi8(a, spread);
        b = _mm_shuffle_epi8(b, spread);
    }
    first = _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
    second = _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(3, 1, 3, 1)));
}

// Outputs [lo, hi) of a row.
struct Span {
    std::size_t lo, hi;
};

// The outputs of row y whose source positions less half a pixel (xs, ys) lie in
// [xlo, xhi) x [ylo, yhi), by the scalar rule. Along a row each position only grows or only
// shrinks (a fused step and a sum of x + 0.5, each rounding monotonically), so each bound holds
// on a prefix or a suffix of the row and a search finds its end: the span is exact.
Span row_span(const RotationMatrix& m, std::uint32_t y, double xlo, double xhi, double ylo, double yhi) {
    const std::uint32_t n = m.width;
    if (n == 0) return {0, 0};
    std::size_t lo = 0, hi = n;
    const auto bound = [&](auto holds) {
        const bool first = holds(0u), last = holds(n - 1);
        if (first && last) return;
        if (!first && !last) {
            hi = 0;
            return;
        }
        std::uint32_t a = 0, b = n - 1;  // holds(a) == first, holds(b) != first
        while (b - a > 1) {
            const std::uint32_t mid = a + (b - a) / 2;
            (holds(mid) == first ? a : b) = mid;
        }
        if (first) hi = std::min<std::size_t>(hi, b);
        else lo = std::max<std::size_t>(lo, b);
    };
    const auto xs = [&](std::uint32_t x) { return rotation_source(m, x, y).xin - 0.5; };
    const auto ys = [&](std::uint32_t x) { return rotation_source(m, x, y).yin - 0.5; };
    bound([&](std::uint32_t x) { return xs(x) >= xlo; });
    bound([&](std::uint32_t x) { return xs(x) < xhi; });
    bound([&](std::uint32_t x) { return ys(x) >= ylo; });
    bound([&](std::uint32_t x) { return ys(x) < yhi; });
    return lo < hi ? Span{lo, hi} : Span{0, 0};
}

// n fill pixels.
template <std::size_t P>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline void fill_run(std::uint8_t* dst, std::size_t n, __m128i fills,
                                                                      const std::uint8_t* fill) {
    for (; n >= 4; n -= 4, dst += 4 * P) put_pixels4<P>(dst, fills);
    for (; n > 0; --n, dst += P) std::memcpy(dst, fill, P);
}

// The cubic of one row (or of the four rows' results) at d, with the scalar path's steps.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256d cubic4(__m256d d, __m256d s0, __m256d s1, __m256d s2,
                                                                      __m256d s3) {
    const __m256d p2 = _mm256_sub_pd(s2, s0);
    const __m256d p3 = _mm256_sub_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(2.0), _mm256_sub_pd(s0, s1)), s2), s3);
    const __m256d p4 = _mm256_add_pd(_mm256_sub_pd(_mm256_sub_pd(s1, s0), s2), s3);
    return _mm256_fmadd_pd(d, _mm256_fmadd_pd(d, _mm256_fmadd_pd(d, p4, p3), p2), s1);
}

// Four lanes' 16 bytes at off as the tap words at bytes 0, P, 2P and 3P: t[j] holds every
// lane's word j.
template <std::size_t P>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline void pixel_quads(const std::uint8_t* src, const std::int32_t* off,
                                                                         __m128i (&t)[4]) {
    __m128i r[4];
    for (int k = 0; k < 4; ++k) {
        r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + off[k]));
        if constexpr (P < 4)
            r[k] = _mm_shuffle_epi8(r[k], _mm_setr_epi8(0, 1, 2, 3, P, P + 1, P + 2, P + 3, 2 * P, 2 * P + 1, 2 * P + 2,
                                                        2 * P + 3, 3 * P, 3 * P + 1, 3 * P + 2, 3 * P + 3));
    }
    const __m128i a = _mm_unpacklo_epi32(r[0], r[1]), b = _mm_unpacklo_epi32(r[2], r[3]);
    const __m128i c = _mm_unpackhi_epi32(r[0], r[1]), d = _mm_unpackhi_epi32(r[2], r[3]);
    t[0] = _mm_unpacklo_epi64(a, b);
    t[1] = _mm_unpackhi_epi64(a, b);
    t[2] = _mm_unpacklo_epi64(c, d);
    t[3] = _mm_unpackhi_epi64(c, d);
}

// The bilinear (N = 2) and bicubic (N = 4) byte paths on AVX2 with FMA for output rows
// [y0, y1) (at most TILE), in tiles of TILE x TILE so that the source region a tile reads stays
// in cache. Each row's exact spans split it: outside the source the fill; where every tap is a
// real neighbour and no position is clamped, four outputs at once, each lane running the scalar
// steps of its own pixel (the same products and fused steps), so the bytes are the same; the
// few outputs between, and a span's last ones, by the scalar path. STRAIGHT: the last channel
// is straight alpha, each tap's colours are premultiplied where the sums take them and the
// samples made straight as they are stored (the fill too).
template <std::size_t P, int N, bool STRAIGHT = false>
[[gnu::target("avx2,fma")]] void sampled_bytes_avx2(const std::uint8_t* src, std::uint32_t w, std::uint32_t h,
                                                     std::uint8_t* out, const RotationMatrix& m,
                                                     const std::uint8_t* fill, std::size_t y0, std::size_t y1) {
    // The taps of a position less half a pixel xs start at floor(xs) - BACK.
    constexpr int BACK = N / 2 - 1;
    // Bytes read a lane and row: N pixels.
    constexpr int READ = N == 2 ? 8 : 16;
    const std::size_t size = std::size_t{w} * h * P;
    const Group4 group(m);
    const __m256d half = _mm256_set1_pd(0.5), row = _mm256_set1_pd(static_cast<double>(w) * P);
    const __m256d pd = _mm256_set1_pd(static_cast<double>(P)), back = _mm256_set1_pd(BACK);
    const __m256d last = _mm256_set1_pd(static_cast<double>(size) - READ);
    // What a fill pixel becomes once made straight; the scalar path fills with `fill` itself.
    std::uint8_t stored_fill[P];
    std::memcpy(stored_fill, fill, P);
    if constexpr (STRAIGHT) vr::unpremultiply_row(stored_fill, 1, P);
    const __m128i fills = fill4<P>(stored_fill);
    Span inside[TILE], inner[TILE];
    for (std::size_t y = y0; y < y1; ++y) {
        const auto yy = static_cast<std::uint32_t>(y);
        inside[y - y0] = row_span(m, yy, -0.5, static_cast<double>(w) - 0.5, -0.5, static_cast<double>(h) - 0.5);
        // floor(xs) - BACK >= 0 and floor(xs) - BACK + N - 1 <= w - 1, and the same down.
        inner[y - y0] = row_span(m, yy, BACK, static_cast<double>(w) - N + BACK + 1.0, BACK,
                                 static_cast<double>(h) - N + BACK + 1.0);
    }
    // A group's fractions and taps (t[k][j]: row k, column j): everything its reads decide, made
    // one group ahead of its sums.
    struct Group {
        __m256d dx, dy;
        __m128i t[N][N];
    };
    const auto prepare = [&](std::size_t x, __m256d by, __m256d ey, Group& g)
                             __attribute__((target("avx2,fma"), always_inline)) {
        __m256d xs, ys;
        group.source(x, by, ey, xs, ys);
        xs = _mm256_sub_pd(xs, half);
        ys = _mm256_sub_pd(ys, half);
        const __m256d fx = _mm256_floor_pd(xs), fy = _mm256_floor_pd(ys);
        g.dx = _mm256_sub_pd(xs, fx);
        g.dy = _mm256_sub_pd(ys, fy);
        // Offsets of each row's first tap: integers below 2^31, exact in doubles.
        const __m256d first = _mm256_fmadd_pd(_mm256_sub_pd(fy, back), row, _mm256_mul_pd(_mm256_sub_pd(fx, back), pd));
        alignas(16) std::int32_t o[N][4];
        __m256d lowest = first;
        for (int k = 0; k < N; ++k) {
            lowest = k == 0 ? first : _mm256_add_pd(lowest, row);
            _mm_store_si128(reinterpret_cast<__m128i*>(o[k]), _mm256_cvttpd_epi32(lowest));
        }
        // Each row's taps from one read a lane where it fits (all but the source's last bytes).
        if (_mm256_movemask_pd(_mm256_cmp_pd(lowest, last, _CMP_LE_OQ)) == 0xF) {
            for (int k = 0; k < N; ++k) {
                if constexpr (N == 2) pixel_pairs<P>(src, o[k], g.t[k][0], g.t[k][1]);
                else pixel_quads<P>(src, o[k], g.t[k]);
            }
            return;
        }
        for (int k = 0; k < N; ++k) {
            alignas(16) std::int32_t at[4];
            for (int j = 0; j < N; ++j) {
                _mm_store_si128(reinterpret_cast<__m128i*>(at),
                                _mm_add_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(o[k])),
                                              _mm_set1_epi32(static_cast<int>(j * P))));
                g.t[k][j] = tap_words<P>(src, size, at);
            }
        }
    };
    // A turned row crosses the source rows at a slant, where the processor's prefetchers see no
    // pattern: a group asks for the lines its column reads AHEAD rows down (each tap row of its
    // first and last lane), which the tile's next rows mostly read again.
    const __m256d wm = _mm256_set1_pd(static_cast<double>(w - 1)), hm = _mm256_set1_pd(static_cast<double>(h - 1));
    const auto prefetch = [&](std::size_t x, __m256d ba, __m256d ea) __attribute__((target("avx2,fma"), always_inline)) {
        __m256d xs, ys;
        group.source(x, ba, ea, xs, ys);
        const __m256d zero = _mm256_setzero_pd(), end = _mm256_set1_pd(static_cast<double>(size - P));
        // Clamped into the source.
        xs = _mm256_floor_pd(_mm256_max_pd(_mm256_min_pd(_mm256_sub_pd(xs, back), wm), zero));
        ys = _mm256_floor_pd(_mm256_max_pd(_mm256_min_pd(_mm256_sub_pd(ys, back), hm), zero));
        __m256d at = _mm256_fmadd_pd(ys, row, _mm256_mul_pd(xs, pd));
        for (int k = 0; k < N; ++k, at = _mm256_min_pd(_mm256_add_pd(at, row), end)) {
            alignas(16) std::int32_t o[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(o), _mm256_cvttpd_epi32(at));
            _mm_prefetch(reinterpret_cast<const char*>(src + o[0]), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(src + o[3]), _MM_HINT_T0);
        }
    };
    const auto sums = [&](const Group& g, std::uint8_t* dst) __attribute__((target("avx2,fma"), always_inline)) {
        __m128i res[P];
        // Straight taps' colours premultiplied in doubles: a c + 127 is exact, and times 1 / 255
        // rounded up it lands in [k, k + 1) for k = (a c + 127) / 255, so the floor is k.
        const auto tap = [&](int k, int j, std::size_t ch) __attribute__((target("avx2,fma"), always_inline)) {
            const __m256d v = channel(g.t[k][j], ch);
            if constexpr (STRAIGHT)
                if (ch + 1 < P)
                    return _mm256_floor_pd(_mm256_mul_pd(
                        _mm256_fmadd_pd(channel(g.t[k][j], P - 1), v, _mm256_set1_pd(127.0)), _mm256_set1_pd(INV_255_UP)));
            return v;
        };
#pragma GCC unroll 4
        for (std::size_t ch = 0; ch < P; ++ch) {
            if constexpr (N == 2) {
                const __m256d s00 = tap(0, 0, ch), s10 = tap(0, 1, ch);
                const __m256d s01 = tap(1, 0, ch), s11 = tap(1, 1, ch);
                const __m256d top = _mm256_fmadd_pd(_mm256_sub_pd(s10, s00), g.dx, s00);
                const __m256d bottom = _mm256_fmadd_pd(_mm256_sub_pd(s11, s01), g.dx, s01);
                const __m256d v = _mm256_fmadd_pd(_mm256_sub_pd(bottom, top), g.dy, top);
                // v lies between two of the samples, so in [0, 255]: truncation is the saturating cast.
                res[ch] = _mm256_cvttpd_epi32(v);
            } else {
                __m256d r[4];
                for (int k = 0; k < 4; ++k)
                    r[k] = cubic4(g.dx, tap(k, 0, ch), tap(k, 1, ch), tap(k, 2, ch), tap(k, 3, ch));
                // cubic_rows takes the same steps as a row, its first sum's terms swapped (exact).
                const __m256d v = cubic4(g.dy, r[0], r[1], r[2], r[3]);
                // Below 0 gives 0, above 255 gives 255, else the truncation.
                res[ch] = _mm256_cvttpd_epi32(
                    _mm256_min_pd(_mm256_max_pd(v, _mm256_setzero_pd()), _mm256_set1_pd(255.0)));
            }
        }
        if constexpr (STRAIGHT) straighten4<P>(res);
        store4<P>(dst, res);
    };
    const auto scalar = [&](std::size_t y, std::size_t a, std::size_t b) {
        if (a >= b) return;
        byte_path(src, w, h, P, out, m, N == 2 ? 1 : 2, fill, y, y + 1, a, b, STRAIGHT);
        if constexpr (STRAIGHT) vr::unpremultiply_row(out + (y * m.width + a) * P, b - a, P);
    };
    for (std::size_t x0 = 0; x0 < m.width; x0 += TILE) {
        const std::size_t x1 = std::min<std::size_t>(m.width, x0 + TILE);
        for (std::size_t y = y0; y < y1; ++y) {
            std::uint8_t* dst = out + y * m.width * P;
            const auto clip = [](std::size_t v, std::size_t a, std::size_t b) { return std::clamp(v, a, b); };
            const std::size_t a = clip(inside[y - y0].lo, x0, x1), b = clip(inside[y - y0].hi, a, x1);
            const std::size_t ia = clip(inner[y - y0].lo, a, b), ib = clip(inner[y - y0].hi, ia, b);
            fill_run<P>(dst + x0 * P, a - x0, fills, stored_fill);
            fill_run<P>(dst + b * P, x1 - b, fills, stored_fill);
            scalar(y, a, ia);
            const double hy = static_cast<double>(y) + 0.5;
            const __m256d by = _mm256_set1_pd(m.b * hy), ey = _mm256_set1_pd(m.e * hy);
            // Positions AHEAD rows down, for the prefetch.
            const double ha = static_cast<double>(y + AHEAD) + 0.5;
            const __m256d ba = _mm256_set1_pd(m.b * ha), ea = _mm256_set1_pd(m.e * ha);
            std::size_t x = ia;
            if constexpr (N == 4) {
                // Sixteen taps a lane fill the registers: no room to read one group ahead.
                for (Group g; x + 4 <= ib; x += 4) {
                    prefetch(x, ba, ea);
                    prepare(x, by, ey, g);
                    sums(g, dst + x * P);
                }
            } else if (x + 4 <= ib) {
                Group now, next;
                prepare(x, by, ey, now);
                for (; x + 8 <= ib; x += 4) {
                    prefetch(x, ba, ea);
                    prepare(x + 4, by, ey, next);
                    sums(now, dst + x * P);
                    now = next;
                }
                sums(now, dst + x * P);
                x += 4;
            }
            scalar(y, x, b);
        }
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
            const RotationSource q = rotation_source(m, x, y);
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

// I and F images on AVX2, four outputs at once, each lane with the scalar steps of its own pixel:
// integer differences are exact in doubles (below 2^36), float steps run on float lanes, and a
// float result is narrowed by the scalar rule. A group with a pixel outside the source takes the
// scalar path.
// Four samples (floats, or 32-bit integers) as doubles.
template <bool IS_F>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256d wide(__m128i v) {
    if constexpr (IS_F) return _mm256_cvtps_pd(_mm_castsi128_ps(v));
    else return _mm256_cvtepi32_pd(v);
}
// a - b on float lanes, widened.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256d float_diff(__m128i a, __m128i b) {
    return _mm256_cvtps_pd(_mm_sub_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b)));
}
// The low 32 bits of four 64-bit lanes.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m128i low_words(__m256d mask) {
    return _mm256_castsi256_si128(
        _mm256_permutevar8x32_epi32(_mm256_castpd_si256(mask), _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
}

// The four-byte samples at pixel row + col of each lane (row already times the width).
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m128i sample_words(const int* base, __m128i row, __m128i col) {
    return _mm_i32gather_epi32(base, _mm_slli_epi32(_mm_add_epi32(row, col), 2), 1);
}
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m128i clamp_lanes(__m128i lo, __m128i v, __m128i hi) {
    return _mm_min_epi32(_mm_max_epi32(v, lo), hi);
}

template <bool IS_F>
[[gnu::target("avx2,fma")]] void wide_avx2(const std::uint8_t* src, std::uint32_t w, std::uint32_t h,
                                            std::uint8_t* out, const RotationMatrix& m, std::uint8_t filter,
                                            const std::uint8_t* fill, std::size_t y0, std::size_t y1,
                                            std::size_t x0, std::size_t x1) {
    const Group4 group(m);
    const __m256d zero = _mm256_setzero_pd(), half = _mm256_set1_pd(0.5);
    const __m256d wd = _mm256_set1_pd(static_cast<double>(w)), hd = _mm256_set1_pd(static_cast<double>(h));
    const __m128i wmi = _mm_set1_epi32(static_cast<int>(w - 1)), hmi = _mm_set1_epi32(static_cast<int>(h - 1));
    const __m128i wi = _mm_set1_epi32(static_cast<int>(w)), zero_i = _mm_setzero_si128();
    const int* base = reinterpret_cast<const int*>(src);
    const auto group_at = [&](std::size_t y, std::size_t x, __m256d by, __m256d ey)
                              __attribute__((target("avx2,fma"), always_inline)) {
        __m256d xin, yin;
        group.source(x, by, ey, xin, yin);
        const __m256d inside = _mm256_and_pd(
            _mm256_and_pd(_mm256_cmp_pd(xin, zero, _CMP_GE_OQ), _mm256_cmp_pd(xin, wd, _CMP_LT_OQ)),
            _mm256_and_pd(_mm256_cmp_pd(yin, zero, _CMP_GE_OQ), _mm256_cmp_pd(yin, hd, _CMP_LT_OQ)));
        if (_mm256_movemask_pd(inside) != 0xF) return false;
        const __m256d xs = _mm256_sub_pd(xin, half), ys = _mm256_sub_pd(yin, half);
        const __m256d fx = _mm256_floor_pd(xs), fy = _mm256_floor_pd(ys);
        const __m256d dx = _mm256_sub_pd(xs, fx), dy = _mm256_sub_pd(ys, fy);
        const __m128i xa = _mm256_cvttpd_epi32(fx), ya = _mm256_cvttpd_epi32(fy);
        __m256d v;
        if (filter == 1) {
            const __m128i c0 = clamp_lanes(zero_i, xa, wmi), c1 = clamp_lanes(zero_i, _mm_add_epi32(xa, _mm_set1_epi32(1)), wmi);
            const __m128i r0 = _mm_mullo_epi32(clamp_lanes(zero_i, ya, hmi), wi);
            const __m128i r1 = _mm_mullo_epi32(clamp_lanes(zero_i, _mm_add_epi32(ya, _mm_set1_epi32(1)), hmi), wi);
            __m128i s00, s10, s01, s11;
            // Columns xa and xa + 1 unclamped in every lane: each row's two samples from one read.
            if (_mm_movemask_epi8(_mm_and_si128(_mm_cmpgt_epi32(xa, _mm_set1_epi32(-1)), _mm_cmplt_epi32(xa, wmi))) == 0xFFFF) {
                alignas(16) std::int32_t o[2][4];
                _mm_store_si128(reinterpret_cast<__m128i*>(o[0]), _mm_slli_epi32(_mm_add_epi32(r0, xa), 2));
                _mm_store_si128(reinterpret_cast<__m128i*>(o[1]), _mm_slli_epi32(_mm_add_epi32(r1, xa), 2));
                pixel_pairs<4>(src, o[0], s00, s10);
                pixel_pairs<4>(src, o[1], s01, s11);
            } else {
                s00 = sample_words(base, r0, c0), s10 = sample_words(base, r0, c1);
                s01 = sample_words(base, r1, c0), s11 = sample_words(base, r1, c1);
            }
            if constexpr (IS_F) {
                const __m256d top = _mm256_fmadd_pd(float_diff(s10, s00), dx, wide<true>(s00));
                const __m256d bottom = _mm256_fmadd_pd(float_diff(s11, s01), dx, wide<true>(s01));
                v = _mm256_fmadd_pd(_mm256_sub_pd(bottom, top), dy, top);
            } else {
                const __m256d a00 = wide<false>(s00), a10 = wide<false>(s10);
                const __m256d a01 = wide<false>(s01), a11 = wide<false>(s11);
                const __m256d top = _mm256_add_pd(_mm256_mul_pd(dx, _mm256_sub_pd(a10, a00)), a00);
                const __m256d bottom = _mm256_add_pd(_mm256_mul_pd(dx, _mm256_sub_pd(a11, a01)), a01);
                v = _mm256_add_pd(top, _mm256_mul_pd(dy, _mm256_sub_pd(bottom, top)));
            }
        } else {
            __m128i col[4];
            __m256d r[4];
            for (int k = 0; k < 4; ++k) col[k] = clamp_lanes(zero_i, _mm_add_epi32(xa, _mm_set1_epi32(k - 1)), wmi);
            // Columns xa - 1 to xa + 2 unclamped in every lane: each row's four samples from one read.
            const bool quads = _mm_movemask_epi8(_mm_and_si128(_mm_cmpgt_epi32(xa, zero_i),
                                                               _mm_cmplt_epi32(xa, _mm_sub_epi32(wmi, _mm_set1_epi32(1))))) == 0xFFFF;
            for (int k = 0; k < 4; ++k) {
                const __m128i row = _mm_mullo_epi32(clamp_lanes(zero_i, _mm_add_epi32(ya, _mm_set1_epi32(k - 1)), hmi), wi);
                __m128i t[4];
                if (quads) {
                    alignas(16) std::int32_t o[4];
                    _mm_store_si128(reinterpret_cast<__m128i*>(o), _mm_slli_epi32(_mm_add_epi32(row, col[0]), 2));
                    pixel_quads<4>(src, o, t);
                } else {
                    for (int j = 0; j < 4; ++j) t[j] = sample_words(base, row, col[j]);
                }
                const __m128i t0 = t[0], t1 = t[1], t2 = t[2], t3 = t[3];
                __m256d p2, p3, p4;
                if constexpr (IS_F) {
                    const __m128 s0 = _mm_castsi128_ps(t0), s1 = _mm_castsi128_ps(t1);
                    const __m128 s2 = _mm_castsi128_ps(t2), s3 = _mm_castsi128_ps(t3);
                    p2 = _mm256_cvtps_pd(_mm_sub_ps(s2, s0));
                    p3 = _mm256_cvtps_pd(_mm_sub_ps(_mm_fmadd_ps(_mm_sub_ps(s0, s1), _mm_set1_ps(2.0f), s2), s3));
                    p4 = _mm256_cvtps_pd(_mm_add_ps(_mm_sub_ps(_mm_sub_ps(s1, s0), s2), s3));
                } else {
                    // Integers below 2^36: every step exact, as in 64-bit integers.
                    const __m256d s0 = wide<false>(t0), s1 = wide<false>(t1), s2 = wide<false>(t2), s3 = wide<false>(t3);
                    p2 = _mm256_sub_pd(s2, s0);
                    p3 = _mm256_sub_pd(_mm256_add_pd(s2, _mm256_add_pd(_mm256_sub_pd(s0, s1), _mm256_sub_pd(s0, s1))), s3);
                    p4 = _mm256_add_pd(_mm256_sub_pd(s1, _mm256_add_pd(s0, s2)), s3);
                }
                r[k] = _mm256_fmadd_pd(dx, _mm256_fmadd_pd(dx, _mm256_fmadd_pd(dx, p4, p3), p2), wide<IS_F>(t1));
            }
            const __m256d p2 = _mm256_sub_pd(r[2], r[0]);
            __m256d p3;
            if constexpr (IS_F) p3 = _mm256_sub_pd(_mm256_fmadd_pd(_mm256_sub_pd(r[0], r[1]), _mm256_set1_pd(2.0), r[2]), r[3]);
            else p3 = _mm256_sub_pd(_mm256_add_pd(r[2], _mm256_mul_pd(_mm256_set1_pd(2.0), _mm256_sub_pd(r[0], r[1]))), r[3]);
            const __m256d p4 = _mm256_add_pd(_mm256_sub_pd(_mm256_sub_pd(r[1], r[0]), r[2]), r[3]);
            v = _mm256_fmadd_pd(dy, _mm256_fmadd_pd(dy, _mm256_fmadd_pd(dy, p4, p3), p2), r[1]);
        }
        std::uint8_t* dst = out + (y * m.width + x) * 4;
        if constexpr (IS_F) {
            alignas(32) double sums[4];
            _mm256_store_pd(sums, v);
            float narrowed[4];
            ::zarvel::ops::vek_resize::narrow_sums(sums, narrowed, 4);
            std::memcpy(dst, narrowed, 16);
        } else {
            // saturate_cast: NaN gives 0, the ends of the range their limits, else the truncation.
            const __m256d high = _mm256_cmp_pd(v, _mm256_set1_pd(2147483647.0), _CMP_GE_OQ);
            const __m256d low = _mm256_cmp_pd(v, _mm256_set1_pd(-2147483648.0), _CMP_LE_OQ);
            const __m256d nan = _mm256_cmp_pd(v, v, _CMP_UNORD_Q);
            const __m256d safe = _mm256_blendv_pd(v, zero, _mm256_or_pd(_mm256_or_pd(high, low), nan));
            __m128i i = _mm256_cvttpd_epi32(safe);
            i = _mm_blendv_epi8(i, _mm_set1_epi32(2147483647), low_words(high));
            i = _mm_blendv_epi8(i, _mm_set1_epi32(-2147483647 - 1), low_words(low));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), i);
        }
        return true;
    };
    rows_of_groups(m, y0, y1, x0, x1, group_at, [&](std::size_t y, std::size_t xa, std::size_t xb) {
        scalar_path<IS_F>(src, w, h, out, m, filter, fill, y, y + 1, xa, xb);
    });
}

struct FilteredRows {
    const std::uint8_t* src;
    std::uint32_t w, h;
    std::size_t p;
    std::uint8_t* out;
    const RotationMatrix* m;
    std::uint8_t filter;
    const std::uint8_t* fill;
    int kind;       // 0 bytes, 1 I, 2 F
    bool straight;  // bytes whose last channel is straight alpha, sampled premultiplied
};

// Output rows [b, e) in tiles of TILE x TILE.
[[gnu::always_inline]] inline void filtered_rows(const FilteredRows& j, std::size_t b, std::size_t e) {
    for (std::size_t y0 = b; y0 < e; y0 += TILE) {
        const std::size_t y1 = std::min(e, y0 + TILE);
        for (std::size_t x0 = 0; x0 < j.m->width; x0 += TILE) {
            const std::size_t x1 = std::min<std::size_t>(j.m->width, x0 + TILE);
            if (j.kind == 2) scalar_path<true>(j.src, j.w, j.h, j.out, *j.m, j.filter, j.fill, y0, y1, x0, x1);
            else if (j.kind == 1) scalar_path<false>(j.src, j.w, j.h, j.out, *j.m, j.filter, j.fill, y0, y1, x0, x1);
            else {
                byte_path(j.src, j.w, j.h, j.p, j.out, *j.m, j.filter, j.fill, y0, y1, x0, x1, j.straight);
                if (j.straight)
                    for (std::size_t y = y0; y < y1; ++y)
                        vr::unpremultiply_row(j.out + (y * j.m->width + x0) * j.p, x1 - x0, j.p);
            }
        }
    }
}

// The same code where the processor fuses in hardware: the fused steps give the
// same bits either way, only without a library call each.
[[gnu::target("fma")]] void filtered_rows_fma(const FilteredRows& j, std::size_t b, std::size_t e) {
    filtered_rows(j, b, e);
}

// Bilinear and bicubic sampling on AVX2: four outputs at once, in tiles of TILE x TILE
// (the byte paths tile their own rows).
void filtered_rows_avx2(const FilteredRows& j, std::size_t b, std::size_t e) {
    const auto by_size = [&](auto run) {
        switch (j.p) {
            case 1: run.template operator()<1>(); break;
            case 2: run.template operator()<2>(); break;
            case 3: run.template operator()<3>(); break;
            default: run.template operator()<4>(); break;
        }
    };
    for (std::size_t y0 = b; y0 < e; y0 += TILE) {
        const std::size_t y1 = std::min(e, y0 + TILE);
        if (j.kind == 0) {
            by_size([&]<std::size_t P>() {
                if constexpr (P == 2 || P == 4) {
                    // Only bilinear samples straight alpha in place.
                    if (j.straight) {
                        sampled_bytes_avx2<P, 2, true>(j.src, j.w, j.h, j.out, *j.m, j.fill, y0, y1);
                        return;
                    }
                }
                if (j.filter == 1) sampled_bytes_avx2<P, 2>(j.src, j.w, j.h, j.out, *j.m, j.fill, y0, y1);
                else sampled_bytes_avx2<P, 4>(j.src, j.w, j.h, j.out, *j.m, j.fill, y0, y1);
            });
            continue;
        }
        for (std::size_t x0 = 0; x0 < j.m->width; x0 += TILE) {
            const std::size_t x1 = std::min<std::size_t>(j.m->width, x0 + TILE);
            if (j.kind == 2) wide_avx2<true>(j.src, j.w, j.h, j.out, *j.m, j.filter, j.fill, y0, y1, x0, x1);
            else wide_avx2<false>(j.src, j.w, j.h, j.out, *j.m, j.filter, j.fill, y0, y1, x0, x1);
        }
    }
}
void filtered_rows_plain(const FilteredRows& j, std::size_t b, std::size_t e) { filtered_rows(j, b, e); }

// Filtered output rows [b, e) of a 16-bit rotation: whole samples through the transform's
// 16-bit sampler, at the rotation's positions and behind its inside test (on the positions less
// half a pixel). Outputs outside keep the fill already there.
template <int FILTER>
struct Luma16Rows {
    effects::detail::Src<std::uint16_t> src;
    std::uint16_t* out;
    const RotationMatrix* m;

    [[gnu::always_inline]] void rows(std::size_t b, std::size_t e) const {
        const double wl = static_cast<double>(src.w) - 0.5, hl = static_cast<double>(src.h) - 0.5;
        for (std::size_t y = b; y < e; ++y)
            for (std::uint32_t x = 0; x < m->width; ++x) {
                const RotationSource q = rotation_source(*m, x, static_cast<std::uint32_t>(y));
                const double xs = q.xin - 0.5, ys = q.yin - 0.5;
                if (xs >= -0.5 && xs < wl && ys >= -0.5 && ys < hl)
                    effects::detail::ChannelSampler<std::uint16_t, 1, FILTER>::sample(src, q.xin, q.yin,
                                                                                      out + y * m->width + x);
            }
    }
};

// The output is m's canvas, which has passed the rotation's size rule.
Result<DynamicImage> rotate_luma16(const DynamicImage& image, const RotationMatrix& m, PackedFill fill,
                                   std::uint8_t filter, bool nearest) {
    const auto& buf = *image.as<raster::buffer::Luma16Buffer>();
    const auto [w, h] = image.dimensions();
    const std::uint16_t F = fill.present ? static_cast<std::uint16_t>(fill.c[0] | (fill.c[1] << 8)) : 0;
    const std::uint64_t n = std::uint64_t{m.width} * m.height;
    const auto s = buf.samples();
    if (s.size() < std::uint64_t{w} * h) return std::unexpected(error::internal_error("rotate I;16 source shape mismatch"));
    std::vector<std::uint16_t> out(n, F);
    if (nearest) {
        for (std::uint32_t y = 0; y < m.height; ++y)
            for (std::uint32_t x = 0; x < m.width; ++x) {
                const RotationSource q = rotation_source(m, x, y);
                if (q.xin >= 0.0 && q.xin < w && q.yin >= 0.0 && q.yin < h)
                    out[std::size_t{y} * m.width + x] =
                        s[static_cast<std::size_t>(q.yin) * w + static_cast<std::size_t>(q.xin)];
            }
    } else {
        compute::record_pipeline_allocation(n * 2);
        const effects::detail::Src<std::uint16_t> src{s.data(), w, h};
        if (filter == 2) effects::detail::run_rows(Luma16Rows<2>{src, out.data(), &m}, m.height, n);
        else effects::detail::run_rows(Luma16Rows<1>{src, out.data(), &m}, m.height, n);
    }
    auto b = raster::buffer::Luma16Buffer::from_raw(m.width, m.height, std::move(out));
    if (!b) return std::unexpected(error::internal_error("rotate I;16 output shape mismatch"));
    return DynamicImage(std::move(*b));
}

}  // namespace

namespace {

// The last matrix this thread worked out and what it was made of: a record's geometry is
// asked for by the planner, the support rows and the rows alike, and its rounding costs
// thousands of instructions a time.
struct RotationKey {
    std::uint32_t w, h;
    std::uint64_t angle;
    bool expand, has_centre, has_translation;
    std::uint64_t centre[2], translation[2];
    bool operator==(const RotationKey&) const = default;
};
struct LastRotation {
    bool valid = false;
    RotationKey key{};
    RotationMatrix m{};
};
constinit per_thread::PerThread<LastRotation> g_last_rotation;
thread_local std::uint64_t rotations_computed = 0;

RotationKey rotation_key(std::uint32_t w, std::uint32_t h, double angle, bool expand,
                         std::optional<std::pair<double, double>> centre,
                         std::optional<std::pair<double, double>> translation) {
    // By bits: every input that differs, a NaN's payload or a zero's sign included, is another key.
    const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    RotationKey k{w, h, bits(angle), expand, centre.has_value(), translation.has_value(), {0, 0}, {0, 0}};
    if (centre) k.centre[0] = bits(centre->first), k.centre[1] = bits(centre->second);
    if (translation) k.translation[0] = bits(translation->first), k.translation[1] = bits(translation->second);
    return k;
}

RotationMatrix compute_rotation_matrix(std::uint32_t w, std::uint32_t h, double angle, bool expand,
                                       std::optional<std::pair<double, double>> centre,
                                       std::optional<std::pair<double, double>> translation) {
    ++rotations_computed;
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

}  // namespace

RotationMatrix rotation_matrix(std::uint32_t w, std::uint32_t h, double angle, bool expand,
                               std::optional<std::pair<double, double>> centre,
                               std::optional<std::pair<double, double>> translation) {
    const RotationKey key = rotation_key(w, h, angle, expand, centre, translation);
    LastRotation* last = g_last_rotation.get_or_null();
    if (last == nullptr) return compute_rotation_matrix(w, h, angle, expand, centre, translation);  // no room to keep it
    if (!last->valid || !(last->key == key)) {
        last->m = compute_rotation_matrix(w, h, angle, expand, centre, translation);
        last->key = key;
        last->valid = true;
    }
    return last->m;
}

std::uint64_t rotation_matrices_computed_for_testing() noexcept { return rotations_computed; }

namespace {
// "LA" and "RGBA" bytes (not "I" and "F" in RGBA storage).
bool alpha_layout(const DynamicImage& image, ModeName mode) {
    return (image.variant() == DynamicVariant::ImageLumaA8 || is_rgba8(image)) && !mode_in(mode, {"F", "I"});
}
}  // namespace

Result<DynamicImage> rotate_arbitrary_generic(const DynamicImage& image, bool expand, PackedFill fill,
                                              std::uint8_t filter, bool nearest,
                                              std::optional<std::pair<double, double>> centre,
                                              std::optional<std::pair<double, double>> translation, double angle,
                                              ModeName mode, bool straight_alpha) {
    const bool luma16 = image.variant() == DynamicVariant::ImageLuma16;
    // Wider samples sampled as bytes would mean nothing.
    if (!luma16 && !is_8bit(image)) return std::unexpected(error::value_error("image has wrong mode"));
    const auto [w, h] = image.dimensions();
    const RotationMatrix m = rotation_matrix(w, h, angle, expand, centre, translation);
    // One size rule for every mode and filter: an empty output only of an empty source.
    if (auto empty = image.empty_result(m.width, m.height)) return std::move(*empty);
    const std::size_t p = image.channels();
    const auto dims = ZV_TRY(checked_dims::CheckedDims::new_(m.width, m.height, static_cast<std::uint8_t>(p)));
    if (luma16) return guard_alloc([&] { return rotate_luma16(image, m, fill, filter, nearest); });
    const bool straight = straight_alpha && !nearest && alpha_layout(image, mode);
    if (straight && filter == 2) {
        // Sixteen taps an output: premultiplying them in place costs more than a premultiplied copy.
        DynamicImage out = ZV_TRY(rotate_arbitrary_generic(vr::premultiply_alpha(image), expand, fill, filter, nearest,
                                                           centre, translation, angle, mode));
        vr::unpremultiply_alpha_in_place(out);
        return out;
    }
    return guard_alloc([&]() -> Result<DynamicImage> {
        // The filtered rows write every output byte (a sample or the fill); the nearest rows may not.
        const auto bytes = static_cast<std::size_t>(dims.byte_count);
        std::vector<std::uint8_t> out =
            nearest ? huge_zeroed_bytes_prefaulted(bytes) : huge_uninitialized_bytes_prefaulted(bytes);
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
        const int kind = four_byte ? (is_f ? 2 : 1) : 0;
        const FilteredRows job{src.data(), w, h, p, out.data(), &m, sampling, fpx, kind, straight};
        const bool fma = cpu_features::has_avx2_fma();
        auto rows = [&](std::size_t b, std::size_t e) {
            if (nearest) {
                for (std::size_t x0 = 0; x0 < m.width; x0 += TILE)
                    effects::affine_nearest_fixed_rows(src.data(), w, h, p, out.data(), m.width, plan, fpx, b, e,
                                                       x0, std::min<std::size_t>(m.width, x0 + TILE));
            } else if (fma && (job.kind != 0 || p <= 4)) filtered_rows_avx2(job, b, e);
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
    if (w == 0) return image;
    ZV_TRY(checked_dims::CheckedDims::new_(w, h, image.channels()));
    return guard_alloc([&]() -> Result<DynamicImage> { return direction == 0 ? image.rotate270() : image.rotate90(); });
}

}  // namespace zarvel::compute::pool_cpu::ops::geometry
