// Box blur of fractional radius in 24-bit fixed point, and the box radius that makes three passes
// of it a Gaussian blur.

#include "compute/pool_cpu/ops/blur.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <memory>
#include <vector>

#include "checked_dims.hpp"
#include "compute/cpu_features.hpp"
#include "compute/pool_cpu/huge_pages.hpp"
#include "compute/pool_cpu/ops/filter_common.hpp"
#include "compute/telemetry.hpp"
#include "per_thread.hpp"
#include "raster/image_utils.hpp"
#include "raster/traits/primitive.hpp"

namespace zarvel::compute::pool_cpu::ops::blur {

namespace {

using raster::traits::primitive::saturate_cast;

constexpr std::size_t SERIAL_ROW_BYTES = 262'144;      // horizontal passes below this run inline
constexpr std::uint64_t COLUMN_LANE_PIXELS = 262'144;  // below this, all columns are one line of lanes
constexpr std::size_t STRIP_BYTES = 256;               // lanes of one strip of columns above it

// The line pass. Accumulators and products wrap in 32 bits on purpose: the true
// weighted sum of one output is at most 255 * 2^24 + 2^23 < 2^32, so wrapping in
// the partial terms cancels out and the result is exact for any radius.
template <std::size_t KC>
[[gnu::always_inline]] inline void line_body(const std::uint8_t* s, std::uint8_t* d, std::size_t steps,
                                             std::size_t lanes, std::size_t stride, const BlurWeights& wt,
                                             std::uint32_t* acc) {
    const std::size_t K = KC != 0 ? KC : lanes;
    const std::size_t S = KC != 0 ? KC : stride;  // bytes from one step to the next
    const std::uint64_t ri = wt.ri;
    const std::uint32_t ww = wt.ww;
    const std::uint32_t fw = wt.fw;
    const std::size_t last = steps - 1;
    const std::uint8_t* s_last = s + last * S;
    const std::size_t edge_a = static_cast<std::size_t>(std::min<std::uint64_t>(ri + 1, steps));
    const std::size_t edge_b = steps > ri + 1 ? static_cast<std::size_t>(steps - ri - 1) : 0;
    const auto r1 = static_cast<std::uint32_t>(ri + 1);
    const auto tail = static_cast<std::uint32_t>(ri + 1 - edge_a);

    for (std::size_t k = 0; k < K; ++k) acc[k] = s[k] * r1;
    for (std::size_t i = 0; i + 1 < edge_a; ++i) {
        for (std::size_t k = 0; k < K; ++k) acc[k] += s[i * S + k];
    }
    for (std::size_t k = 0; k < K; ++k) acc[k] += s_last[k] * tail;

    // acc += s[enter] - s[leave]; output weighted with the outside pair (a, b).
    auto step = [&](std::size_t x, const std::uint8_t* enter, const std::uint8_t* leave, const std::uint8_t* a,
                    const std::uint8_t* b) {
        std::uint8_t* o = d + x * S;
        if (fw != 0) {
            for (std::size_t k = 0; k < K; ++k) {
                acc[k] += std::uint32_t{enter[k]} - leave[k];
                o[k] = static_cast<std::uint8_t>((acc[k] * ww + (std::uint32_t{a[k]} + b[k]) * fw + 0x80'0000u) >> 24);
            }
        } else {
            for (std::size_t k = 0; k < K; ++k) {
                acc[k] += std::uint32_t{enter[k]} - leave[k];
                o[k] = static_cast<std::uint8_t>((acc[k] * ww + 0x80'0000u) >> 24);
            }
        }
    };
    const std::size_t r = static_cast<std::size_t>(ri);
    if (edge_a <= edge_b) {
        for (std::size_t x = 0; x < edge_a; ++x) step(x, s + (x + r) * S, s, s, s + (x + r + 1) * S);
        for (std::size_t x = edge_a; x < edge_b; ++x) {
            step(x, s + (x + r) * S, s + (x - r - 1) * S, s + (x - r - 1) * S, s + (x + r + 1) * S);
        }
        for (std::size_t x = edge_b; x <= last; ++x) step(x, s_last, s + (x - r - 1) * S, s + (x - r - 1) * S, s_last);
    } else {
        for (std::size_t x = 0; x < edge_b; ++x) step(x, s + (x + r) * S, s, s, s + (x + r + 1) * S);
        for (std::size_t x = edge_b; x < edge_a; ++x) step(x, s_last, s, s, s_last);
        for (std::size_t x = edge_a; x <= last; ++x) step(x, s_last, s + (x - r - 1) * S, s + (x - r - 1) * S, s_last);
    }
}

// The lanes multiply 32-bit integers, which needs SSE4.1 or AVX2 to be cheap;
// the arithmetic is exact, so every build gives the same bytes.
template <std::size_t KC>
[[gnu::target("avx2")]] void line_avx2(const std::uint8_t* s, std::uint8_t* d, std::size_t steps, std::size_t lanes,
                                       std::size_t stride, const BlurWeights& wt, std::uint32_t* acc) {
    line_body<KC>(s, d, steps, lanes, stride, wt, acc);
}

// The same line on 16-bit lanes for radii below 64, where a window sum stays
// below 2^15: acc * ww + (a + b) * fw is two 16-bit multiply-adds per pair of
// (acc, a + b), with both weights split as 12-bit halves (hi * 2^12 + lo).
// Sums wrap modulo 2^32 exactly as above, so the bytes are the same. Lanes past
// the last multiple of 16 take the 32-bit loop.
bool narrow_lanes_apply(const BlurWeights& wt) {
    return wt.ri <= 63 && wt.ww < (1u << 27) && wt.fw < (1u << 27);
}

struct NarrowStep {
    std::uint16_t* acc;
    std::uint32_t* acc_tail;
    std::size_t K, lanes;
    std::uint32_t ww, fw;
};

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i widen16(const std::uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Sixteen window sums and edge pairs weighted: sum x ww + pair x fw, the weights split
// into 12-bit halves so each half fits pmaddwd, rounded at bit 24; 16-bit results.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i weighted16(__m256i sum, __m256i pair, __m256i w_hi,
                                                                        __m256i w_lo, __m256i half) {
    const __m256i lo = _mm256_unpacklo_epi16(sum, pair), hi = _mm256_unpackhi_epi16(sum, pair);
    __m256i vl = _mm256_add_epi32(_mm256_slli_epi32(_mm256_madd_epi16(lo, w_hi), 12), _mm256_madd_epi16(lo, w_lo));
    __m256i vh = _mm256_add_epi32(_mm256_slli_epi32(_mm256_madd_epi16(hi, w_hi), 12), _mm256_madd_epi16(hi, w_lo));
    vl = _mm256_srli_epi32(_mm256_add_epi32(vl, half), 24);
    vh = _mm256_srli_epi32(_mm256_add_epi32(vh, half), 24);
    return _mm256_packus_epi32(vl, vh);
}

// The same sixteen outputs stored as bytes.
[[gnu::target("avx2"), gnu::always_inline]] inline void store_weighted16(__m256i sum, __m256i pair, __m256i w_hi,
                                                                           __m256i w_lo, std::uint8_t* o) {
    const __m256i half = _mm256_set1_epi32(0x80'0000);
    __m256i bytes = _mm256_packus_epi16(weighted16(sum, pair, w_hi, w_lo, half), _mm256_setzero_si256());
    bytes = _mm256_permute4x64_epi64(bytes, 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(bytes));
}

[[gnu::target("avx2"), gnu::always_inline]] inline void narrow_step(const NarrowStep& st, std::uint8_t* o,
                                                                      const std::uint8_t* enter,
                                                                      const std::uint8_t* leave,
                                                                      const std::uint8_t* a, const std::uint8_t* b) {
    const __m256i w_hi = _mm256_set1_epi32(static_cast<int>((st.ww >> 12) | ((st.fw >> 12) << 16)));
    const __m256i w_lo = _mm256_set1_epi32(static_cast<int>((st.ww & 0xFFF) | ((st.fw & 0xFFF) << 16)));
    for (std::size_t k = 0; k < st.K; k += 16) {
        __m256i sum = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(st.acc + k));
        sum = _mm256_sub_epi16(_mm256_add_epi16(sum, widen16(enter + k)), widen16(leave + k));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(st.acc + k), sum);
        const __m256i pair = _mm256_add_epi16(widen16(a + k), widen16(b + k));
        store_weighted16(sum, pair, w_hi, w_lo, o + k);
    }
    for (std::size_t k = st.K; k < st.lanes; ++k) {
        std::uint32_t& t = st.acc_tail[k - st.K];
        t += std::uint32_t{enter[k]} - leave[k];
        o[k] = static_cast<std::uint8_t>((t * st.ww + (std::uint32_t{a[k]} + b[k]) * st.fw + 0x80'0000u) >> 24);
    }
}

[[gnu::target("avx2")]] void line_narrow_avx2(const std::uint8_t* s, std::uint8_t* d, std::size_t steps,
                                              std::size_t lanes, std::size_t stride, const BlurWeights& wt,
                                              std::uint16_t* acc, std::uint32_t* acc_tail) {
    const std::size_t K = lanes / 16 * 16;
    const std::size_t S = stride;
    const std::size_t ri = wt.ri;
    const std::uint32_t ww = wt.ww, fw = wt.fw;
    const std::size_t last = steps - 1;
    const std::uint8_t* s_last = s + last * S;
    const std::size_t edge_a = std::min(ri + 1, steps);
    const std::size_t edge_b = steps > ri + 1 ? steps - ri - 1 : 0;
    const auto r1 = static_cast<std::uint32_t>(ri + 1);
    const auto tail = static_cast<std::uint32_t>(ri + 1 - edge_a);
    for (std::size_t k = 0; k < lanes; ++k) {
        std::uint32_t a = s[k] * r1;
        for (std::size_t i = 0; i + 1 < edge_a; ++i) a += s[i * S + k];
        a += s_last[k] * tail;
        if (k < K) acc[k] = static_cast<std::uint16_t>(a);
        else acc_tail[k - K] = a;
    }
    const NarrowStep st{acc, acc_tail, K, lanes, ww, fw};
    const std::size_t r = ri;
    if (edge_a <= edge_b) {
        for (std::size_t x = 0; x < edge_a; ++x) narrow_step(st, d + x * S, s + (x + r) * S, s, s, s + (x + r + 1) * S);
        for (std::size_t x = edge_a; x < edge_b; ++x) {
            narrow_step(st, d + x * S, s + (x + r) * S, s + (x - r - 1) * S, s + (x - r - 1) * S, s + (x + r + 1) * S);
        }
        for (std::size_t x = edge_b; x <= last; ++x)
            narrow_step(st, d + x * S, s_last, s + (x - r - 1) * S, s + (x - r - 1) * S, s_last);
    } else {
        for (std::size_t x = 0; x < edge_b; ++x) narrow_step(st, d + x * S, s + (x + r) * S, s, s, s + (x + r + 1) * S);
        for (std::size_t x = edge_b; x < edge_a; ++x) narrow_step(st, d + x * S, s_last, s, s, s_last);
        for (std::size_t x = edge_a; x <= last; ++x)
            narrow_step(st, d + x * S, s_last, s + (x - r - 1) * S, s + (x - r - 1) * S, s_last);
    }
}

template <std::size_t KC>
void line_base(const std::uint8_t* s, std::uint8_t* d, std::size_t steps, std::size_t lanes, std::size_t stride,
               const BlurWeights& wt, std::uint32_t* acc) {
    line_body<KC>(s, d, steps, lanes, stride, wt, acc);
}

// The 16-bit sums of the narrow rows, kept by each thread from line to line.
constinit per_thread::PerThread<std::vector<std::uint16_t>> g_narrow_acc;

template <std::size_t KC>
void line_pass(const std::uint8_t* s, std::uint8_t* d, std::size_t steps, std::size_t lanes, std::size_t stride,
               const BlurWeights& wt, std::uint32_t* acc) {
    const bool avx2 = cpu_features::has_avx2_fma();
    if constexpr (KC == 0) {
        if (avx2 && lanes >= 16 && narrow_lanes_apply(wt)) {
            std::vector<std::uint16_t>& narrow_acc = g_narrow_acc.get();
            if (narrow_acc.size() < lanes) narrow_acc.resize(lanes);
            std::uint32_t tail_acc[16];
            line_narrow_avx2(s, d, steps, lanes, stride, wt, narrow_acc.data(), tail_acc);
            return;
        }
    }
    if (avx2) {
        line_avx2<KC>(s, d, steps, lanes, stride, wt, acc);
    } else {
        line_base<KC>(s, d, steps, lanes, stride, wt, acc);
    }
}

bool is_identity(const BlurWeights& w) { return w.ri == 0 && w.fw == 0 && w.ww == (1u << 24); }

template <std::size_t KC>
void rows_pass(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width, std::uint32_t height,
               std::size_t channels, const BlurWeights& w) {
    const std::size_t row = std::size_t{width} * channels;
    detail::for_rows(height, row * height < SERIAL_ROW_BYTES, [&](std::size_t y0, std::size_t y1) {
        std::array<std::uint32_t, 4> acc{};
        for (std::size_t y = y0; y < y1; ++y) line_pass<KC>(src + y * row, dst + y * row, width, channels, channels, w, acc.data());
    });
}

// All passes over groups of rows at once: a group is regrouped so that each
// column position holds the pixels of every row of the group side by side, the
// passes run on that as one line of vector lanes in cache, and the result is
// put back. Same arithmetic per row as rows_pass.
constexpr std::size_t GROUP_ROWS = 16;

template <std::size_t C>
void grouped_rows_passes(const std::uint8_t* src, std::uint8_t* dst, std::size_t width, std::size_t height,
                         const BlurWeights& wt, std::uint32_t passes) {
    const std::size_t row_bytes = width * C;
    const std::size_t groups = (height + GROUP_ROWS - 1) / GROUP_ROWS;
    detail::for_rows(groups, row_bytes * height < SERIAL_ROW_BYTES, [&](std::size_t g0, std::size_t g1) {
        // Locals: a byte stored through a pointer may alias what the closure refers to, which the
        // regrouping loops would then read again at every pixel.
        const std::size_t w = width, h = height, row = row_bytes;
        // Scratch for the rows a group can hold, not more: a one-row image needs one row.
        std::vector<std::uint8_t> t0(w * std::min(GROUP_ROWS, h) * C);
        std::vector<std::uint8_t> t1(t0.size());
        std::array<std::uint32_t, GROUP_ROWS * 4> acc;
        for (std::size_t g = g0; g < g1; ++g) {
            const std::size_t y0 = g * GROUP_ROWS;
            const std::size_t rows = std::min(GROUP_ROWS, h - y0);
            const std::size_t lanes = rows * C;
            for (std::size_t r = 0; r < rows; ++r) {
                const std::uint8_t* in = src + (y0 + r) * row;
                for (std::size_t x = 0; x < w; ++x) std::memcpy(&t0[x * lanes + r * C], in + x * C, C);
            }
            std::uint8_t* from = t0.data();
            std::uint8_t* to = t1.data();
            for (std::uint32_t p = 0; p < passes; ++p) {
                line_pass<0>(from, to, w, lanes, lanes, wt, acc.data());
                std::swap(from, to);
            }
            for (std::size_t r = 0; r < rows; ++r) {
                std::uint8_t* out = dst + (y0 + r) * row;
                for (std::size_t x = 0; x < w; ++x) std::memcpy(out + x * C, from + x * lanes + r * C, C);
            }
        }
    });
}

// Rows on AVX2 for small radii: each output's window sum is added up directly
// from a copy of the row padded with its edge pixels, sixteen outputs at a time
// in 16-bit lanes, and weighted exactly as narrow_step does. The sums are the
// exact clamped-window sums the sliding accumulator holds, so the bytes are the
// same, and no regrouping of rows is needed. The work grows with the radius, so
// it is taken up to radius 3, or 8 for a single pass (which would regroup its
// rows for one pass only).
bool direct_rows_apply(const BlurWeights& wt, std::uint32_t passes) {
    return cpu_features::has_avx2_fma() && wt.ri <= (passes == 1 ? 8u : 3u) && narrow_lanes_apply(wt);
}

// Sixteen outputs from byte i of a padded row (see direct_row); `at` points at
// byte i of the padded row, which starts (ri + 1) * c bytes before the row.
[[gnu::target("avx2"), gnu::always_inline]] inline void direct_chunk(const std::uint8_t* at, std::uint8_t* o,
                                                                       std::size_t i, std::size_t r, std::size_t c,
                                                                       __m256i w_hi, __m256i w_lo) {
    const std::size_t lead = (r + 1) * c;
    const std::uint8_t* q = at + lead - r * c;
    __m256i sum = widen16(q);
    for (std::size_t d = 1; d <= 2 * r; ++d) sum = _mm256_add_epi16(sum, widen16(q + d * c));
    const __m256i pair = _mm256_add_epi16(widen16(at), widen16(at + 2 * lead));
    store_weighted16(sum, pair, w_hi, w_lo, o + i);
}

// Thirty-two outputs as direct_chunk gives them. Bytes are widened within each
// 128-bit half (low eight and high eight of each half apart); every tap and the
// weighting keep that order, and the final byte packing puts it back.
[[gnu::target("avx2"), gnu::always_inline]] inline void direct_chunk32(const std::uint8_t* at, std::uint8_t* o,
                                                                         std::size_t i, std::size_t r, std::size_t c,
                                                                         __m256i w_hi, __m256i w_lo) {
    const __m256i zero = _mm256_setzero_si256(), half = _mm256_set1_epi32(0x80'0000);
    const std::size_t lead = (r + 1) * c;
    const std::uint8_t* q = at + lead - r * c;
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    __m256i sum_a = _mm256_unpacklo_epi8(v, zero), sum_b = _mm256_unpackhi_epi8(v, zero);
    for (std::size_t d = 1; d <= 2 * r; ++d) {
        v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + d * c));
        sum_a = _mm256_add_epi16(sum_a, _mm256_unpacklo_epi8(v, zero));
        sum_b = _mm256_add_epi16(sum_b, _mm256_unpackhi_epi8(v, zero));
    }
    const __m256i e0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i e1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 2 * lead));
    const __m256i pair_a = _mm256_add_epi16(_mm256_unpacklo_epi8(e0, zero), _mm256_unpacklo_epi8(e1, zero));
    const __m256i pair_b = _mm256_add_epi16(_mm256_unpackhi_epi8(e0, zero), _mm256_unpackhi_epi8(e1, zero));
    const __m256i bytes = _mm256_packus_epi16(weighted16(sum_a, pair_a, w_hi, w_lo, half),
                                              weighted16(sum_b, pair_b, w_hi, w_lo, half));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i), bytes);
}

// One pass over a row of n bytes: `pad` holds it after (ri + 1) * c bytes of its
// first pixel repeated and before as many of its last.
[[gnu::target("avx2")]] void direct_row(const std::uint8_t* pad, std::uint8_t* o, std::size_t n, std::size_t c,
                                        const BlurWeights& wt) {
    const std::size_t r = wt.ri, lead = (r + 1) * c;
    if (n < 16) {
        const std::uint8_t* row = pad + lead;
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t sum = 0;
            for (std::size_t d = 0; d <= 2 * r; ++d) sum += row[i + d * c - r * c];
            const std::uint32_t pair = std::uint32_t{pad[i]} + row[i + lead];
            o[i] = static_cast<std::uint8_t>((sum * wt.ww + pair * wt.fw + 0x80'0000u) >> 24);
        }
        return;
    }
    const __m256i w_hi = _mm256_set1_epi32(static_cast<int>((wt.ww >> 12) | ((wt.fw >> 12) << 16)));
    const __m256i w_lo = _mm256_set1_epi32(static_cast<int>((wt.ww & 0xFFF) | ((wt.fw & 0xFFF) << 16)));
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) direct_chunk(pad + i, o, i, r, c, w_hi, w_lo);
    if (i < n) direct_chunk(pad + n - 16, o, n - 16, r, c, w_hi, w_lo);  // overlaps the chunk before: same bytes again
}

// Bytes of padding the edge copies of direct_row_edges take at each end.
constexpr std::size_t direct_edge_bytes(std::size_t lead) { return 3 * lead + 32; }

// The same pass reading the row in place: only the first and last
// direct_edge_bytes(lead) bytes of the padded row are copied, into `left` and
// `right`. Needs n >= 2 lead + 32, and `o` apart from `in`.
template <std::size_t c>
[[gnu::target("avx2")]] void direct_row_edges(const std::uint8_t* in, const std::uint8_t* left,
                                              const std::uint8_t* right, std::uint8_t* o, std::size_t n,
                                              const BlurWeights& wt) {
    const std::size_t r = wt.ri, lead = (r + 1) * c, E = direct_edge_bytes(lead);
    const std::size_t right_from = n + 2 * lead - E;  // padded position of right[0]
    const __m256i w_hi = _mm256_set1_epi32(static_cast<int>((wt.ww >> 12) | ((wt.fw >> 12) << 16)));
    const __m256i w_lo = _mm256_set1_epi32(static_cast<int>((wt.ww & 0xFFF) | ((wt.fw & 0xFFF) << 16)));
    // A chunk reads padded bytes [i, i + 16 + 2 lead); the last one may overlap
    // the chunk before it, writing the same bytes again.
    std::size_t i = 0;
    for (; i < lead; i += 16) direct_chunk(left + i, o, i, r, c, w_hi, w_lo);
    for (; i + 32 + lead <= n; i += 32) direct_chunk32(in + (i - lead), o, i, r, c, w_hi, w_lo);
    for (; i + 16 + lead <= n; i += 16) direct_chunk(in + (i - lead), o, i, r, c, w_hi, w_lo);
    for (; i + 16 <= n; i += 16) direct_chunk(right + (i - right_from), o, i, r, c, w_hi, w_lo);
    if (i < n) direct_chunk(right + (n - 16 - right_from), o, n - 16, r, c, w_hi, w_lo);
}

// Scratch bytes direct_row_passes takes as `pad` and as `tmp`.
constexpr std::size_t direct_pad_bytes(std::size_t row, std::size_t lead) {
    return std::max(row + 2 * lead, 2 * direct_edge_bytes(lead));
}
constexpr std::size_t direct_tmp_bytes(std::size_t row, std::uint32_t passes) {
    return passes > 2 ? 2 * row : passes > 1 ? row : 0;
}

// All passes of one row of `row` bytes, through `pad` (direct_pad_bytes) and,
// for more than one pass, `tmp` (direct_tmp_bytes): passes in between go back
// and forth between its halves, so no pass writes the row it reads.
template <std::size_t C>
void direct_row_passes(const std::uint8_t* in, std::uint8_t* dst, std::size_t row, const BlurWeights& wt,
                       std::uint32_t passes, std::uint8_t* pad, std::uint8_t* tmp) {
    const std::size_t lead = (std::size_t{wt.ri} + 1) * C, E = direct_edge_bytes(lead);
    for (std::uint32_t p = 0; p < passes; ++p) {
        std::uint8_t* out = p + 1 == passes ? dst : tmp + (p % 2) * row;
        if (row >= 2 * lead + 32) {
            std::uint8_t* left = pad;
            std::uint8_t* right = pad + E;
            for (std::size_t k = 0; k < lead; k += C) {
                std::memcpy(left + k, in, C);
                std::memcpy(right + (E - lead) + k, in + row - C, C);
            }
            std::memcpy(left + lead, in, E - lead);
            std::memcpy(right, in + row - (E - lead), E - lead);
            direct_row_edges<C>(in, left, right, out, row, wt);
        } else {
            for (std::size_t k = 0; k < lead; k += C) {
                std::memcpy(&pad[k], in, C);
                std::memcpy(&pad[lead + row + k], in + row - C, C);
            }
            std::memcpy(&pad[lead], in, row);
            direct_row(pad, out, row, C, wt);
        }
        in = out;
    }
}

using DirectRowPasses = void (*)(const std::uint8_t*, std::uint8_t*, std::size_t, const BlurWeights&, std::uint32_t,
                                 std::uint8_t*, std::uint8_t*);

DirectRowPasses direct_row_passes_for(std::size_t c) {
    switch (c) {
        case 1: return direct_row_passes<1>;
        case 2: return direct_row_passes<2>;
        case 3: return direct_row_passes<3>;
        default: return direct_row_passes<4>;
    }
}

template <std::size_t C>
void direct_rows(const std::uint8_t* src, std::uint8_t* dst, std::size_t w, std::size_t h, const BlurWeights& wt,
                 std::uint32_t passes) {
    const std::size_t row = w * C;
    const std::size_t lead = (std::size_t{wt.ri} + 1) * C;
    detail::for_rows(h, row * h < SERIAL_ROW_BYTES, [&](std::size_t y0, std::size_t y1) {
        std::vector<std::uint8_t> pad(direct_pad_bytes(row, lead)), tmp(direct_tmp_bytes(row, passes));
        for (std::size_t y = y0; y < y1; ++y) {
            direct_row_passes<C>(src + y * row, dst + y * row, row, wt, passes, pad.data(), tmp.data());
        }
    });
}

void grouped_rows(const std::uint8_t* src, std::uint8_t* dst, std::size_t w, std::size_t h, std::size_t c,
                  const BlurWeights& wt, std::uint32_t passes) {
    if (direct_rows_apply(wt, passes)) {
        switch (c) {
            case 1: return direct_rows<1>(src, dst, w, h, wt, passes);
            case 2: return direct_rows<2>(src, dst, w, h, wt, passes);
            case 3: return direct_rows<3>(src, dst, w, h, wt, passes);
            default: return direct_rows<4>(src, dst, w, h, wt, passes);
        }
    }
    switch (c) {
        case 1: return grouped_rows_passes<1>(src, dst, w, h, wt, passes);
        case 2: return grouped_rows_passes<2>(src, dst, w, h, wt, passes);
        case 3: return grouped_rows_passes<3>(src, dst, w, h, wt, passes);
        default: return grouped_rows_passes<4>(src, dst, w, h, wt, passes);
    }
}

}  // namespace

BlurWeights blur_weights(float radius) noexcept {
    const float q = 16'777'216.0f / (radius + radius + 1.0f);
    BlurWeights w;
    w.ww = saturate_cast<std::uint32_t>(q);
    w.ri = static_cast<std::uint32_t>(std::max(saturate_cast<std::int32_t>(radius), 0));
    w.fw = (16'777'216u - w.ww * (2u * w.ri + 1u)) >> 1;  // 32-bit wrapping arithmetic
    return w;
}

float gaussian_box_radius(float radius) noexcept {
    if (radius == 0.0f) return 0.0f;
    const double s = std::fabs(static_cast<double>(radius));
    const double sigma2 = s * s / 3.0;
    const double l = std::floor((std::sqrt(sigma2 * 12.0 + 1.0) - 1.0) * 0.5);
    const double numerator = ((l + l) + 1.0) * (l * (l + 1.0) - sigma2 * 3.0);
    const double denominator = (sigma2 - (l + 1.0) * (l + 1.0)) * 6.0;
    return raster::traits::primitive::f64_to_f32(l + numerator / denominator);
}

void blur_line(std::span<const std::uint8_t> source, std::span<std::uint8_t> destination, std::size_t steps,
               std::size_t lanes, const BlurWeights& weights, std::span<std::uint32_t> accumulators) {
    if (steps == 0 || lanes == 0) return;
    const std::size_t need = steps * lanes;  // both sides describe existing buffers
    if (source.size() < need || destination.size() < need || accumulators.size() < lanes) return;
    line_pass<0>(source.data(), destination.data(), steps, lanes, lanes, weights, accumulators.data());
}

void blur_rows(std::span<const std::uint8_t> source, std::span<std::uint8_t> destination, std::uint32_t width,
               std::uint32_t height, std::size_t channels, const BlurWeights& weights) {
    const std::size_t need = std::size_t{width} * height * channels;
    if (width == 0 || height == 0 || source.size() < need || destination.size() < need) return;
    switch (channels) {
        case 1: return rows_pass<1>(source.data(), destination.data(), width, height, 1, weights);
        case 2: return rows_pass<2>(source.data(), destination.data(), width, height, 2, weights);
        case 3: return rows_pass<3>(source.data(), destination.data(), width, height, 3, weights);
        case 4: return rows_pass<4>(source.data(), destination.data(), width, height, 4, weights);
        default: return;
    }
}

namespace {

// Strips of columns, each blurred as lanes through all passes; a strip touches
// only its own columns of the buffers. The first pass reads `src` into `b`, the
// rest go back and forth, so the result lands in `b` after an odd number of
// passes and in `a` after an even one.
void column_strips(const std::uint8_t* src, std::uint8_t* a, std::uint8_t* b, std::size_t row, std::uint32_t h,
                   const BlurWeights& wy, std::uint32_t passes) {
    const std::size_t strips = (row + STRIP_BYTES - 1) / STRIP_BYTES;
    parallel_for(strips, 1, [&](std::size_t s0, std::size_t s1) {
        std::array<std::uint32_t, STRIP_BYTES> acc;
        for (std::size_t st = s0; st < s1; ++st) {
            const std::size_t x0 = st * STRIP_BYTES;
            const std::size_t lanes = std::min(STRIP_BYTES, row - x0);
            line_pass<0>(src + x0, b + x0, h, lanes, row, wy, acc.data());
            std::uint8_t* from = b + x0;
            std::uint8_t* to = a + x0;
            for (std::uint32_t p = 1; p < passes; ++p) {
                line_pass<0>(from, to, h, lanes, row, wy, acc.data());
                std::swap(from, to);
            }
        }
    });
}

// Column passes walked down the rows, all passes at once: pass p makes row x
// as soon as pass p - 1 has made row x + ri + 1, and keeps only the last
// 2 ri + 4 rows it made, in a ring. The source is read and the result written
// once, row after row, instead of once per pass in strips of columns. Each
// output is the clamped window sum the sliding line pass holds (started from
// the window sum wherever a walk begins), weighted the same, so the bytes are
// the same.
constexpr std::uint32_t WALK_MAX_RI = 63;       // keeps the rings small and the 16-bit sums exact
constexpr std::size_t WALK_BAND_ROWS = 128;     // rows of one parallel piece
constexpr std::size_t WALK_RING_BYTES = 262'144;  // lanes of one walk are cut to keep its rings near this

bool column_walk_apply(const BlurWeights& wy) { return wy.ri <= WALK_MAX_RI; }

struct WalkRow {
    const std::uint8_t* enter;
    const std::uint8_t* leave;  // also the first of the outside pair
    const std::uint8_t* b;      // the second of the outside pair
    std::uint8_t* out;
};

[[gnu::always_inline]] inline void walk_row32_body(std::uint32_t* acc, const WalkRow& r, std::size_t k0, std::size_t n,
                                                   const BlurWeights& wt) {
    for (std::size_t k = k0; k < n; ++k) {
        acc[k] += std::uint32_t{r.enter[k]} - r.leave[k];
        r.out[k] = static_cast<std::uint8_t>((acc[k] * wt.ww + (std::uint32_t{r.leave[k]} + r.b[k]) * wt.fw + 0x80'0000u) >> 24);
    }
}

void walk_row32(std::uint32_t* acc, const WalkRow& r, std::size_t n, const BlurWeights& wt) {
    walk_row32_body(acc, r, 0, n, wt);
}

[[gnu::target("avx2")]] void walk_row32_avx2(std::uint32_t* acc, const WalkRow& r, std::size_t n,
                                             const BlurWeights& wt) {
    walk_row32_body(acc, r, 0, n, wt);
}

// Sixteen lanes at a time in 16-bit sums (as narrow_step), the rest in 32 bits: acc16
// holds the sums of the first n / 16 * 16 lanes, acc those of the lanes after them.
[[gnu::target("avx2")]] void walk_row16_avx2(std::uint16_t* acc16, std::uint32_t* acc, const WalkRow& r,
                                             std::size_t n, const BlurWeights& wt) {
    const __m256i w_hi = _mm256_set1_epi32(static_cast<int>((wt.ww >> 12) | ((wt.fw >> 12) << 16)));
    const __m256i w_lo = _mm256_set1_epi32(static_cast<int>((wt.ww & 0xFFF) | ((wt.fw & 0xFFF) << 16)));
    const std::size_t K = n / 16 * 16;
    const __m256i half = _mm256_set1_epi32(0x80'0000);
    std::size_t k = 0;
    for (; k + 32 <= K; k += 32) {
        // Two sets of sixteen, packed to bytes together.
        __m256i s0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc16 + k));
        __m256i s1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc16 + k + 16));
        const __m256i l0 = widen16(r.leave + k), l1 = widen16(r.leave + k + 16);
        s0 = _mm256_sub_epi16(_mm256_add_epi16(s0, widen16(r.enter + k)), l0);
        s1 = _mm256_sub_epi16(_mm256_add_epi16(s1, widen16(r.enter + k + 16)), l1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc16 + k), s0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc16 + k + 16), s1);
        const __m256i v0 = weighted16(s0, _mm256_add_epi16(l0, widen16(r.b + k)), w_hi, w_lo, half);
        const __m256i v1 = weighted16(s1, _mm256_add_epi16(l1, widen16(r.b + k + 16)), w_hi, w_lo, half);
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(v0, v1), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(r.out + k), bytes);
    }
    for (; k < K; k += 16) {
        __m256i sum = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc16 + k));
        const __m256i lv = widen16(r.leave + k);
        sum = _mm256_sub_epi16(_mm256_add_epi16(sum, widen16(r.enter + k)), lv);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc16 + k), sum);
        store_weighted16(sum, _mm256_add_epi16(lv, widen16(r.b + k)), w_hi, w_lo, r.out + k);
    }
    walk_row32_body(acc, WalkRow{r.enter + K, r.leave + K, r.b + K, r.out + K}, 0, n - K, wt);
}

// Rows blurred on the fly for the walk, each when it first needs it, instead
// of a whole blurred image: `passes` direct passes of weights `wx` over pixels
// of `c` bytes.
struct WalkRowSource {
    DirectRowPasses run;
    const BlurWeights* wx;
    std::uint32_t passes;
    std::size_t c;
};

// One walk: output rows [y0, y1) of the lanes [x0, x0 + n) of every row. With a
// row source the lanes are whole rows (x0 = 0, n = row).
void column_walk(const std::uint8_t* src, std::uint8_t* dst, std::size_t row, std::size_t h, std::size_t x0,
                 std::size_t n, std::size_t y0, std::size_t y1, const BlurWeights& wt, std::uint32_t passes,
                 const WalkRowSource* rows, std::vector<std::uint8_t>& rings, std::vector<std::uint16_t>& acc16,
                 std::vector<std::uint32_t>& acc32) {
    using sp = std::ptrdiff_t;
    const sp P = passes, r = wt.ri, lag = r + 1, H = static_cast<sp>(h);
    // Rows kept per ring: never more than the image has (clamped rows all lie in 0..H - 1).
    const sp M = std::min<sp>(2 * r + 4, H);
    const bool avx2 = cpu_features::has_avx2_fma();
    const bool narrow = avx2 && narrow_lanes_apply(wt);
    // Lanes summed in 16 bits (exact: at most 127 samples of 255); each sum is kept once.
    const std::size_t K = narrow ? n / 16 * 16 : 0;
    // Ring p - 1 feeds pass p; with a row source, ring P holds its rows for pass 0.
    const std::size_t ring_count = static_cast<std::size_t>(P - 1) + (rows != nullptr ? 1 : 0);
    const std::size_t lead = rows != nullptr ? (std::size_t{rows->wx->ri} + 1) * rows->c : 0;
    const std::size_t pad_bytes = rows != nullptr ? direct_pad_bytes(row, lead) : 0;
    rings.resize(ring_count * static_cast<std::size_t>(M) * n +
                 (rows != nullptr ? pad_bytes + direct_tmp_bytes(row, rows->passes) : 0));
    acc16.resize(static_cast<std::size_t>(P) * K);
    acc32.resize(static_cast<std::size_t>(P) * (n - K));
    auto ring = [&](std::size_t i, sp y) {
        return rings.data() + (i * static_cast<std::size_t>(M) + static_cast<std::size_t>(y % M)) * n;
    };
    std::uint8_t* pad = rings.data() + ring_count * static_cast<std::size_t>(M) * n;
    std::uint8_t* tmp = pad + pad_bytes;
    sp made = std::max<sp>(static_cast<sp>(y0) - (P - 1) * lag - lag, 0) - 1;  // last row the source made
    auto in_row = [&](sp p, sp y) -> const std::uint8_t* {
        y = std::clamp<sp>(y, 0, H - 1);
        if (p == 0) {
            if (rows == nullptr) return src + static_cast<std::size_t>(y) * row + x0;
            while (made < y) {
                ++made;
                rows->run(src + static_cast<std::size_t>(made) * row, ring(static_cast<std::size_t>(P - 1), made), row,
                          *rows->wx, rows->passes, pad, tmp);
            }
            return ring(static_cast<std::size_t>(P - 1), y);
        }
        return ring(static_cast<std::size_t>(p - 1), y);
    };
    auto out_row = [&](sp p, sp y) -> std::uint8_t* {
        if (p == P - 1) return dst + static_cast<std::size_t>(y) * row + x0;
        return ring(static_cast<std::size_t>(p), y);
    };
    auto start = [&](sp p) { return std::max<sp>(static_cast<sp>(y0) - (P - 1 - p) * lag, 0); };
    auto end = [&](sp p) { return std::min<sp>(static_cast<sp>(y1) + (P - 1 - p) * lag, H); };
    const sp t_end = end(P - 1) + (P - 1) * lag;
    for (sp t = start(0); t < t_end; ++t) {
        for (sp p = 0; p < P; ++p) {
            const sp x = t - p * lag;
            if (x < start(p) || x >= end(p)) continue;
            std::uint32_t* a32 = acc32.data() + static_cast<std::size_t>(p) * (n - K);
            std::uint16_t* a16 = acc16.data() + static_cast<std::size_t>(p) * K;
            if (x == start(p)) {
                // The window before the first step: rows x - r - 1 .. x + r - 1, clamped.
                std::fill(a16, a16 + K, std::uint16_t{0});
                std::fill(a32, a32 + (n - K), 0u);
                for (sp i = x - r - 1; i <= x + r - 1; ++i) {
                    const std::uint8_t* q = in_row(p, i);
                    for (std::size_t k = 0; k < K; ++k) a16[k] = static_cast<std::uint16_t>(a16[k] + q[k]);
                    for (std::size_t k = K; k < n; ++k) a32[k - K] += q[k];
                }
            }
            // The furthest row first, so a row source has made every row this step reads.
            const std::uint8_t* b = in_row(p, x + r + 1);
            const WalkRow wr{in_row(p, x + r), in_row(p, x - r - 1), b, out_row(p, x)};
            if (narrow) walk_row16_avx2(a16, a32, wr, n, wt);
            else if (avx2) walk_row32_avx2(a32, wr, n, wt);
            else walk_row32(a32, wr, n, wt);
        }
    }
}

std::size_t walk_chunk(std::size_t row, const BlurWeights& wy, std::uint32_t passes) {
    const std::size_t ring_rows = std::size_t{passes - 1} * (2 * std::size_t{wy.ri} + 4);
    return ring_rows == 0 ? row : std::min(row, std::max<std::size_t>(64, WALK_RING_BYTES / ring_rows / 64 * 64));
}

void column_walks(const std::uint8_t* src, std::uint8_t* dst, std::size_t row, std::uint32_t h, const BlurWeights& wy,
                  std::uint32_t passes, const WalkRowSource* rows) {
    const std::size_t chunk = rows != nullptr ? row : walk_chunk(row, wy, passes);
    const std::size_t bands = (std::size_t{h} + WALK_BAND_ROWS - 1) / WALK_BAND_ROWS;
    parallel_for(bands, 1, [&](std::size_t b0, std::size_t b1) {
        std::vector<std::uint8_t> rings;
        std::vector<std::uint16_t> acc16;
        std::vector<std::uint32_t> acc32;
        const std::size_t y0 = b0 * WALK_BAND_ROWS, y1 = std::min<std::size_t>(h, b1 * WALK_BAND_ROWS);
        for (std::size_t x0 = 0; x0 < row; x0 += chunk) {
            column_walk(src, dst, row, h, x0, std::min(chunk, row - x0), y0, y1, wy, passes, rows, rings, acc16, acc32);
        }
    });
}

// Large images: the first pass reads the source in place, and the buffers are
// laid out so that the last pass writes the returned vector. The scratch buffer
// is left uninitialised; the passes touch its pages in parallel instead of one
// thread copying or zeroing them first.
Result<raster::dynamic::DynamicImage> large_xy(const detail::ByteView& view, const checked_dims::CheckedDims& dims,
                                               std::uint32_t passes, const BlurWeights& wx, const BlurWeights& wy) {
    const std::uint32_t w = view.width, h = view.height;
    const std::size_t c = view.channels;
    const std::size_t n = static_cast<std::size_t>(dims.byte_count);
    std::vector<std::uint8_t> out = huge_zeroed_bytes_prefaulted(n);
    record_pipeline_allocation(dims.byte_count);
    const bool horizontal = !is_identity(wx), vertical = !is_identity(wy);
    const bool walk = vertical && column_walk_apply(wy);
    const std::size_t row = std::size_t{w} * c;
    if (walk && horizontal && direct_rows_apply(wx, passes) && walk_chunk(row, wy, passes) == row) {
        // Rows made as the walk needs them: no blurred copy of the whole image.
        const WalkRowSource rows{direct_row_passes_for(c), &wx, passes, c};
        column_walks(view.bytes.data(), out.data(), row, h, wy, passes, &rows);
        return raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(out), c, false);
    }
    std::unique_ptr<std::uint8_t[]> scratch;
    if (horizontal && vertical) scratch = huge_scratch_bytes(n);
    else if (vertical && passes > 1 && !walk) scratch = huge_scratch_bytes(n);
    const std::uint8_t* v_src = view.bytes.data();
    if (!horizontal && !vertical) std::memcpy(out.data(), v_src, n);  // radii too small to move a sample
    if (horizontal) {
        std::uint8_t* h_out = vertical && (walk || passes % 2 == 1) ? scratch.get() : out.data();
        grouped_rows(view.bytes.data(), h_out, w, h, c, wx, passes);
        v_src = h_out;
    }
    if (walk) {
        column_walks(v_src, out.data(), row, h, wy, passes, nullptr);
    } else if (vertical) {
        // After rows, the first column pass reads the buffer it later writes back
        // to (a), which its strip has finished reading by then.
        std::uint8_t* a = passes % 2 == 1 ? scratch.get() : out.data();
        std::uint8_t* b = passes % 2 == 1 ? out.data() : scratch.get();
        column_strips(v_src, a, b, std::size_t{w} * c, h, wy, passes);
    }
    return raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(out), c, false);
}

}  // namespace

Result<raster::dynamic::DynamicImage> vek_box_blur_xy(const raster::dynamic::DynamicImage& image,
                                                      std::uint32_t passes, float radius_x, float radius_y,
                                                      std::optional<std::string_view> mode) {
    const auto view = ZV_TRY(detail::byte_view(image, mode));
    const std::uint32_t w = view.width;
    const std::uint32_t h = view.height;
    const std::size_t c = view.channels;
    if (w == 0 || h == 0) return image;
    if (radius_x == 0.0f && radius_y == 0.0f) return image;
    if (detail::small_uniform(view.bytes, std::size_t{w} * h, c)) return image;
    if (passes == 0) return image;

    const BlurWeights wx = blur_weights(radius_x);
    const BlurWeights wy = blur_weights(radius_y);
    const auto dims = ZV_TRY(checked_dims::CheckedDims::new_(w, h, static_cast<std::uint8_t>(c)));
    if (dims.pixel_count >= COLUMN_LANE_PIXELS) return large_xy(view, dims, passes, wx, wy);
    std::vector<std::uint8_t> a(view.bytes.begin(), view.bytes.end());
    std::vector<std::uint8_t> b = dims.alloc_buffer();
    record_pipeline_allocation(dims.byte_count);

    // Passes of zero radius are the identity and are skipped.
    if (!is_identity(wx)) {
        grouped_rows(a.data(), b.data(), w, h, c, wx, passes);
        a.swap(b);
    }
    if (!is_identity(wy)) {
        const std::size_t row = std::size_t{w} * c;
        if (dims.pixel_count < COLUMN_LANE_PIXELS) {
            std::vector<std::uint32_t> acc(row);
            for (std::uint32_t p = 0; p < passes; ++p) {
                line_pass<0>(a.data(), b.data(), h, row, row, wy, acc.data());
                a.swap(b);
            }
        } else {
            // Strips of columns, each blurred as lanes through all passes; a strip
            // touches only its own columns of both buffers.
            const std::size_t strips = (row + STRIP_BYTES - 1) / STRIP_BYTES;
            parallel_for(strips, 1, [&](std::size_t s0, std::size_t s1) {
                std::array<std::uint32_t, STRIP_BYTES> acc;
                for (std::size_t st = s0; st < s1; ++st) {
                    const std::size_t x0 = st * STRIP_BYTES;
                    const std::size_t lanes = std::min(STRIP_BYTES, row - x0);
                    std::uint8_t* from = a.data() + x0;
                    std::uint8_t* to = b.data() + x0;
                    for (std::uint32_t p = 0; p < passes; ++p) {
                        line_pass<0>(from, to, h, lanes, row, wy, acc.data());
                        std::swap(from, to);
                    }
                }
            });
            if (passes % 2 == 1) a.swap(b);
        }
    }
    return raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(a), c, false);
}

}  // namespace zarvel::compute::pool_cpu::ops::blur
