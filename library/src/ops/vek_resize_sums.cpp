// Four-lane forms of the double-precision resampling sums (16-bit, float and
// 32-bit integer images): each lane runs one output's own chain of products and additions in
// its own order, so the lanes give the bits of the one-output loops.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <immintrin.h>
#include <limits>

#include "compute/cpu_features.hpp"
#include "ops/vek_resize.hpp"
#include "raster/traits/primitive.hpp"

namespace zarvel::ops::vek_resize {

namespace pr = raster::traits::primitive;

namespace {

// Columns of four rows converted to double, four per column, at most this many
// columns at a time (64 KiB), or one window when a window is wider.
constexpr std::size_t CHUNK_COLUMNS = 2048;

// Reads exactly 8 bytes, the four samples and nothing past them. Zero extension keeps values above
// 32767 positive, so 65535 becomes 65535.0, and the step through 32-bit integers is exact.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256d load4(const std::uint16_t* p) {
    return _mm256_cvtepi32_pd(_mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
// Widening float to double is exact, so the first rounding a sample meets is in its weighted
// product or sum.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256d load4(const float* p) {
    return _mm256_cvtps_pd(_mm_loadu_ps(p));
}
// Signed conversion; a double's 53-bit significand holds each 32-bit integer exactly.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256d load4(const std::int32_t* p) {
    return _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
// The unaligned vector loads read any storage, bytes included.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256d load4(pr::ByteWords<float> p) {
    return _mm256_cvtps_pd(_mm_loadu_ps(reinterpret_cast<const float*>(p.bytes)));
}
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256d load4(pr::ByteWords<std::int32_t> p) {
    return _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p.bytes)));
}

// How many leading taps of a window of n add rounded products; the rest are fused.
[[gnu::always_inline]] inline std::size_t rounded_taps(SumRule rule, std::size_t n) {
    switch (rule) {
        case SumRule::Rounded: return n;
        // The same split as f_sum_h: a window of 37 taps adds 32 rounded products and fuses the
        // last 5, and a window under 16 taps is fused throughout.
        case SumRule::FloatH: return n / 16 * 16;
        case SumRule::Fused: return 0;
    }
    return n;
}

// Rows: typed pointers or pr::ByteWords.
template <class R>
[[gnu::target("avx2,fma")]] void h_sums4_avx2(const R rows[4], const FilterCoeffsF64& t, std::size_t x0,
                                               std::size_t out_w, SumRule rule, double* sums,
                                               std::vector<double>& cols) {
    // Shifts the base so that the store below can index by absolute output: with x0 = 1024, output
    // 1025 lands at sums[4].
    sums -= 4 * x0;
    std::size_t x = x0;
    // Each turn gathers a run of outputs whose windows fit one chunk, converts the columns they
    // cover once, then sums each output from that buffer. Overlapping windows thus share their
    // conversions.
    while (x < out_w) {
        // Outputs [x, x1) read columns [lo, hi).
        std::size_t lo = std::numeric_limits<std::size_t>::max(), hi = 0, x1 = x;
        for (; x1 < out_w; ++x1) {
            // An empty window joins the group without moving lo or hi, as it reads no columns.
            if (t.count[x1] == 0) continue;
            const std::size_t a = t.xmin[x1], b = a + t.count[x1];
            const std::size_t nlo = std::min(lo, a), nhi = std::max(hi, b);
            // The hi > lo test accepts the first non-empty window at whatever width, so each turn
            // advances by at least one output. After that the span is capped: with columns [0,
            // 2000) gathered, a window [1990, 2050) would need 2050 columns and starts the next
            // group instead.
            if (hi > lo && nhi - nlo > CHUNK_COLUMNS) break;
            lo = nlo;
            hi = nhi;
        }
        if (hi > lo) {
            // The buffer only grows, so a caller passing the same vector again avoids
            // reallocating. Old contents don't matter, since the columns in use are rewritten for
            // each group. Calls running at the same time need separate vectors.
            if (cols.size() < (hi - lo) * 4) cols.resize((hi - lo) * 4);
            double* c = cols.data();
            // Interleaves the rows: column i occupies four adjacent doubles, one per row, so a
            // single load fetches one tap for all four rows and lane r stays with row r.
            for (std::size_t i = lo; i < hi; ++i, c += 4) {
                for (std::size_t r = 0; r < 4; ++r) c[r] = static_cast<double>(rows[r][i]);
            }
        }
        for (; x < x1; ++x) {
            const std::size_t n = t.count[x];
            // With no taps this is stored unchanged, which gives the +0.0 promised for an empty
            // window.
            __m256d acc = _mm256_setzero_pd();
            const double* w = t.taps.data() + t.offset[x];
            // An empty window took no part in choosing lo, so its xmin may lie below lo and the
            // unsigned subtraction would wrap; offset 0 is used instead and never read through.
            const double* p = cols.data() + (n != 0 ? (t.xmin[x] - lo) * 4 : 0);
            const std::size_t m = rounded_taps(rule, n);
            std::size_t k = 0;
            // Multiply and add stay separate because these taps are defined as rounded products;
            // fusing them could change the last bits of the sum.
            for (; k < m; ++k) acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_set1_pd(w[k]), _mm256_loadu_pd(p + 4 * k)));
            for (; k < n; ++k) acc = _mm256_fmadd_pd(_mm256_set1_pd(w[k]), _mm256_loadu_pd(p + 4 * k), acc);
            _mm256_storeu_pd(sums + 4 * x, acc);
        }
    }
}

// Vertical counterpart: each lane is one output column, and successive taps step down by stride
// samples. src must already point at the window's first row, as no xmin is applied here. S needs
// only addition, indexing and a load4 overload.
template <class S>
[[gnu::target("avx2,fma")]] void v_sums_avx2(S src, std::size_t stride, std::span<const double> w,
                                              std::size_t n, SumRule rule, double* sums) {
    const std::size_t m = rounded_taps(rule, w.size());
    std::size_t x = 0;
    // Four accumulators carry 16 columns through one walk over the taps, so each weight is
    // broadcast once for all of them. A width of 23 takes one block of 16, one of 4 and three
    // single columns.
    for (; x + 16 <= n; x += 16) {
        __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
        S s = src + x;
        std::size_t k = 0;
        for (; k < m; ++k, s = s + stride) {
            const __m256d wk = _mm256_set1_pd(w[k]);
            a0 = _mm256_add_pd(a0, _mm256_mul_pd(wk, load4(s)));
            a1 = _mm256_add_pd(a1, _mm256_mul_pd(wk, load4(s + 4)));
            a2 = _mm256_add_pd(a2, _mm256_mul_pd(wk, load4(s + 8)));
            a3 = _mm256_add_pd(a3, _mm256_mul_pd(wk, load4(s + 12)));
        }
        // k and s carry on from the rounded loop, so the fused taps start at row m of the window.
        for (; k < w.size(); ++k, s = s + stride) {
            const __m256d wk = _mm256_set1_pd(w[k]);
            a0 = _mm256_fmadd_pd(wk, load4(s), a0);
            a1 = _mm256_fmadd_pd(wk, load4(s + 4), a1);
            a2 = _mm256_fmadd_pd(wk, load4(s + 8), a2);
            a3 = _mm256_fmadd_pd(wk, load4(s + 12), a3);
        }
        _mm256_storeu_pd(sums + x, a0);
        _mm256_storeu_pd(sums + x + 4, a1);
        _mm256_storeu_pd(sums + x + 8, a2);
        _mm256_storeu_pd(sums + x + 12, a3);
    }
    for (; x + 4 <= n; x += 4) {
        __m256d a = _mm256_setzero_pd();
        S s = src + x;
        std::size_t k = 0;
        for (; k < m; ++k, s = s + stride) a = _mm256_add_pd(a, _mm256_mul_pd(_mm256_set1_pd(w[k]), load4(s)));
        for (; k < w.size(); ++k, s = s + stride) a = _mm256_fmadd_pd(_mm256_set1_pd(w[k]), load4(s), a);
        _mm256_storeu_pd(sums + x, a);
    }
    // Leftover columns repeat the same split at m with scalar operations, so a column's result
    // doesn't depend on which of the three loops handled it.
    for (; x < n; ++x) {
        double sum = 0.0;
        S s = src + x;
        std::size_t k = 0;
        for (; k < m; ++k, s = s + stride) {
            const double prod = w[k] * static_cast<double>(s[0]);
            sum = sum + prod;
        }
        for (; k < w.size(); ++k, s = s + stride) sum = std::fma(w[k], static_cast<double>(s[0]), sum);
        sums[x] = sum;
    }
}

// pr::f64_to_f32 on four lanes at once where all four are in the range of
// normal floats (the same bit rule: round to nearest, ties to even, a carry
// bumping the exponent); any other lane sends its group through the scalar rule.
[[gnu::target("avx2")]] void narrow_avx2(const double* in, float* out, std::size_t n) {
    const __m256i exp_mask = _mm256_set1_epi64x(0x7ff), frac_mask = _mm256_set1_epi64x((std::int64_t{1} << 52) - 1);
    const __m256i low29 = _mm256_set1_epi64x((1 << 29) - 1), one = _mm256_set1_epi64x(1);
    const __m256i half = _mm256_set1_epi64x(1 << 28), bias = _mm256_set1_epi64x(1023 - 127);
    // Both bounds are exclusive: biased double exponents 897 to 1150 pass, which become float
    // exponents 1 to 254. Zeros, results too small for a normal float, infinities and NaNs fall
    // outside.
    const __m256i lo = _mm256_set1_epi64x(1023 - 127), hi = _mm256_set1_epi64x(1023 + 128);
    // Gathers the low 32 bits of each 64-bit lane into the lower half; the repeated upper half is
    // dropped by the cast.
    const __m256i pick = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256i bits = _mm256_castpd_si256(_mm256_loadu_pd(in + i));
        const __m256i exp = _mm256_and_si256(_mm256_srli_epi64(bits, 52), exp_mask);
        const __m256i normal = _mm256_and_si256(_mm256_cmpgt_epi64(exp, lo), _mm256_cmpgt_epi64(hi, exp));
        if (_mm256_movemask_pd(_mm256_castsi256_pd(normal)) != 0xF) {
            for (std::size_t k = i; k < i + 4; ++k) out[k] = pr::f64_to_f32(in[k]);
            continue;
        }
        const __m256i frac = _mm256_and_si256(bits, frac_mask);
        // A double has 52 fraction bits and a float 23, so q keeps the top 23 and rem holds the 29
        // that are dropped. On an exact tie, rem = 2^28, adding q's low bit exceeds half only when
        // q is odd.
        const __m256i q = _mm256_srli_epi64(frac, 29);
        const __m256i rem = _mm256_and_si256(frac, low29);
        // Up when the remainder passes half, or equals it with q odd.
        const __m256i up = _mm256_and_si256(_mm256_cmpgt_epi64(_mm256_add_epi64(rem, _mm256_and_si256(q, one)), half), one);
        // The fraction is added, not ORed, so that a carry reaches the exponent: q = 0x7fffff
        // rounded up becomes 0x800000, one exponent step with a zero fraction. From float exponent
        // 254 that gives infinity.
        __m256i mag = _mm256_add_epi64(_mm256_slli_epi64(_mm256_sub_epi64(exp, bias), 23), _mm256_add_epi64(q, up));
        // The magnitude stays below 2^31, so bit 31 is free for the sign.
        mag = _mm256_or_si256(mag, _mm256_slli_epi64(_mm256_srli_epi64(bits, 63), 31));
        const __m128i f = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(mag, pick));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), f);
    }
    for (; i < n; ++i) out[i] = pr::f64_to_f32(in[i]);
}

}  // namespace

// Makes no processor check of its own; callers must first have seen four_lane_sums() return true.
// The same holds for the h_sums4 and v_sums entry points below.
void narrow_sums(const double* in, float* out, std::size_t n) { narrow_avx2(in, out, n); }

bool four_lane_sums() noexcept { return compute::cpu_features::has_avx2_fma(); }

// The overloads differ only in sample type. x1 is passed as out_w, which the loop treats as an
// exclusive end index, not as a width.
void h_sums4(const std::uint16_t* const rows[4], const FilterCoeffsF64& t, std::size_t x0, std::size_t x1, SumRule rule,
             double* sums, std::vector<double>& scratch) {
    h_sums4_avx2(rows, t, x0, x1, rule, sums, scratch);
}
void h_sums4(const float* const rows[4], const FilterCoeffsF64& t, std::size_t x0, std::size_t x1, SumRule rule,
             double* sums, std::vector<double>& scratch) {
    h_sums4_avx2(rows, t, x0, x1, rule, sums, scratch);
}
void h_sums4(const std::int32_t* const rows[4], const FilterCoeffsF64& t, std::size_t x0, std::size_t x1,
             SumRule rule, double* sums, std::vector<double>& scratch) {
    h_sums4_avx2(rows, t, x0, x1, rule, sums, scratch);
}
void h_sums4(const pr::ByteWords<float> rows[4], const FilterCoeffsF64& t, std::size_t x0, std::size_t x1,
             SumRule rule, double* sums, std::vector<double>& scratch) {
    h_sums4_avx2(rows, t, x0, x1, rule, sums, scratch);
}
void h_sums4(const pr::ByteWords<std::int32_t> rows[4], const FilterCoeffsF64& t, std::size_t x0, std::size_t x1,
             SumRule rule, double* sums, std::vector<double>& scratch) {
    h_sums4_avx2(rows, t, x0, x1, rule, sums, scratch);
}
void v_sums(const std::uint16_t* src, std::size_t stride, std::span<const double> w, std::size_t n, SumRule rule,
            double* sums) {
    v_sums_avx2(src, stride, w, n, rule, sums);
}
void v_sums(const float* src, std::size_t stride, std::span<const double> w, std::size_t n, SumRule rule,
            double* sums) {
    v_sums_avx2(src, stride, w, n, rule, sums);
}
void v_sums(const std::int32_t* src, std::size_t stride, std::span<const double> w, std::size_t n, SumRule rule,
            double* sums) {
    v_sums_avx2(src, stride, w, n, rule, sums);
}
// stride counts samples, not bytes, just as for the typed pointers.
void v_sums(pr::ByteWords<float> src, std::size_t stride, std::span<const double> w, std::size_t n, SumRule rule,
            double* sums) {
    v_sums_avx2(src, stride, w, n, rule, sums);
}
void v_sums(pr::ByteWords<std::int32_t> src, std::size_t stride, std::span<const double> w, std::size_t n,
            SumRule rule, double* sums) {
    v_sums_avx2(src, stride, w, n, rule, sums);
}

}  // namespace zarvel::ops::vek_resize
