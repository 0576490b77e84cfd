// Whole loop-filter edges: the plain kernel runs the per-sample rule position by position, the
// vector ones run the positions of an edge in 16-bit lanes with the same integer steps (the sums
// stay far inside 16 bits, so no lane ever saturates where the rule does not clamp), one body for
// the 8 lanes of SSE2 and the 16 of AVX2.

#include "codecs/webp/native/loop_filter.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "codecs/cpu.hpp"
#if defined(__SSE2__)
#include "codecs/x86_lanes.hpp"
#endif

// The 16-lane forms of the generic filter body and transpose are only ever inlined into AVX2
// functions, so no 32-byte value crosses a call of another ABI: the compiler's note about such
// calls (given at the end of the file, where the templates are instantiated) does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tarnwick::codecs::webp::native::loop_filter {

namespace {

void plain_edge(EdgeKind kind, Limits l, std::uint8_t* q0, std::ptrdiff_t step, std::ptrdiff_t along,
                int count) noexcept {
    for (int i = 0; i < count; ++i) {
        const detail::Edge e{q0 + i * along, step};
        switch (kind) {
        case EdgeKind::Simple: {
            const std::int32_t p1 = e.at(-2), p0 = e.at(-1), q0v = e.at(0), q1 = e.at(1);
            if (2 * std::abs(p0 - q0v) + (std::abs(p1 - q1) >> 1) <= l.edge) detail::common_adjust(true, e);
            break;
        }
        case EdgeKind::Macroblock: detail::mb_filter(l.hev, l.interior, l.edge, e); break;
        case EdgeKind::Subblock: detail::sub_filter(l.hev, l.interior, l.edge, e); break;
        }
    }
}

#if defined(__SSE2__)
using V = __m128i;

// The filter body on 8 (SSE2) or 16 (AVX2) lanes of 16 bits: the same steps at either width.
using L8 = std::int16_t __attribute__((vector_size(16)));
using L16 = std::int16_t __attribute__((vector_size(32)));

template <class L>
[[gnu::always_inline]] inline L set(int v) noexcept {
    return L{} + static_cast<std::int16_t>(v);
}
template <class L>
[[gnu::always_inline]] inline L vmax(L a, L b) noexcept {
    return a > b ? a : b;
}
template <class L>
[[gnu::always_inline]] inline L absd(L a, L b) noexcept {
    return vmax(a - b, b - a);
}
template <class L>
[[gnu::always_inline]] inline L vmin(L a, L b) noexcept {
    return a < b ? a : b;
}
template <class L>
[[gnu::always_inline]] inline L clamp8(L v) noexcept {
    return vmin(vmax(v, set<L>(-128)), set<L>(127));
}
template <class L>
[[gnu::always_inline]] inline L pick(L mask, L yes, L no) noexcept {
    return (mask & yes) | (~mask & no);
}
template <class L>
[[gnu::always_inline]] inline L unsign(L v) noexcept {
    return clamp8(v) + 128;
}
template <class L>
[[gnu::always_inline]] inline bool all_set(L mask) noexcept {
    std::uint64_t words[sizeof(L) / 8];
    std::memcpy(words, &mask, sizeof(L));
    std::uint64_t all = ~std::uint64_t{0};
    for (const std::uint64_t w : words) all &= w;
    return all == ~std::uint64_t{0};
}

// t[0..7] hold p3 p2 p1 p0 q0 q1 q2 q3 of the positions, one per lane, as 0..255.
template <class L>
[[gnu::always_inline]] inline void filter_lanes(EdgeKind kind, Limits l, L* t) noexcept {
    const L e = (absd(t[3], t[4]) << 1) + (absd(t[2], t[5]) >> 1);
    L skip = e > l.edge;
    L hev{};
    if (kind != EdgeKind::Simple) {
        L inner = vmax(vmax(absd(t[0], t[1]), absd(t[1], t[2])), vmax(absd(t[2], t[3]), absd(t[5], t[4])));
        inner = vmax(inner, vmax(absd(t[6], t[5]), absd(t[7], t[6])));
        skip |= inner > l.interior;
        hev = (absd(t[2], t[3]) > l.hev) | (absd(t[5], t[4]) > l.hev);
    }
    if (all_set(skip)) return;
    const L p2 = t[1] - 128, p1 = t[2] - 128, p0 = t[3] - 128;
    const L q0 = t[4] - 128, q1 = t[5] - 128, q2 = t[6] - 128;
    const L outer = clamp8(p1 - q1);
    const L d = q0 - p0, d3 = d + (d + d);
    // The common adjustment, with the outer taps where `with_outer` is set. Inlined like every
    // helper here: a call of 32-byte values into code of the baseline target changes their ABI.
    const auto common = [&](L with_outer, L& np0, L& nq0) __attribute__((always_inline)) {
        const L a = clamp8((with_outer & outer) + d3);
        const L b = clamp8(a + 3) >> 3;
        const L a4 = clamp8(a + 4) >> 3;
        nq0 = unsign(q0 - a4);
        np0 = unsign(p0 + b);
        return a4;
    };
    L np2 = t[1], np1 = t[2], np0, nq0, nq1 = t[5], nq2 = t[6];
    if (kind == EdgeKind::Simple) {
        common(set<L>(-1), np0, nq0);
    } else if (kind == EdgeKind::Macroblock) {
        L hp0, hq0;
        common(set<L>(-1), hp0, hq0);
        const L w = clamp8(outer + d3);
        const L a27 = (w * 27 + 63) >> 7, a18 = (w * 18 + 63) >> 7, a9 = (w * 9 + 63) >> 7;
        np0 = pick(hev, hp0, unsign(p0 + a27));
        nq0 = pick(hev, hq0, unsign(q0 - a27));
        np1 = pick(hev, t[2], unsign(p1 + a18));
        nq1 = pick(hev, t[5], unsign(q1 - a18));
        np2 = pick(hev, t[1], unsign(p2 + a9));
        nq2 = pick(hev, t[6], unsign(q2 - a9));
    } else {
        const L a = common(hev, np0, nq0);
        const L half = (a + 1) >> 1;
        np1 = pick(hev, t[2], unsign(p1 + half));
        nq1 = pick(hev, t[5], unsign(q1 - half));
    }
    t[1] = pick(skip, t[1], np2);
    t[2] = pick(skip, t[2], np1);
    t[3] = pick(skip, t[3], np0);
    t[4] = pick(skip, t[4], nq0);
    t[5] = pick(skip, t[5], nq1);
    t[6] = pick(skip, t[6], nq2);
}

void filter_lanes(EdgeKind kind, Limits l, V* t) noexcept {
    L8 x[8];
    for (int k = 0; k < 8; ++k) x[k] = reinterpret_cast<L8>(t[k]);
    filter_lanes(kind, l, x);
    for (int k = 0; k < 8; ++k) t[k] = reinterpret_cast<V>(x[k]);
}

using x86::Avx2;
using x86::Sse2;

// An 8x8 transpose of 16-bit lanes (within each 128-bit half).
template <class I>
[[gnu::always_inline]] inline void transpose8(typename I::R* r) noexcept {
    using R = typename I::R;
    const R a0 = I::lo16(r[0], r[1]), a1 = I::lo16(r[2], r[3]), a2 = I::lo16(r[4], r[5]), a3 = I::lo16(r[6], r[7]);
    const R a4 = I::hi16(r[0], r[1]), a5 = I::hi16(r[2], r[3]), a6 = I::hi16(r[4], r[5]), a7 = I::hi16(r[6], r[7]);
    const R b0 = I::lo32(a0, a1), b1 = I::hi32(a0, a1), b2 = I::lo32(a2, a3), b3 = I::hi32(a2, a3);
    const R b4 = I::lo32(a4, a5), b5 = I::hi32(a4, a5), b6 = I::lo32(a6, a7), b7 = I::hi32(a6, a7);
    r[0] = I::lo64(b0, b2);
    r[1] = I::hi64(b0, b2);
    r[2] = I::lo64(b1, b3);
    r[3] = I::hi64(b1, b3);
    r[4] = I::lo64(b4, b6);
    r[5] = I::hi64(b4, b6);
    r[6] = I::lo64(b5, b7);
    r[7] = I::hi64(b5, b7);
}

inline V load8(const std::uint8_t* p) noexcept {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const V*>(p)), _mm_setzero_si128());
}
inline void store8(std::uint8_t* p, V v) noexcept { _mm_storel_epi64(reinterpret_cast<V*>(p), _mm_packus_epi16(v, v)); }

// Eight positions whose taps run along a row (a vertical edge): each row's eight samples become
// one register, turned into one register per tap and back.
void column_edge8(EdgeKind kind, Limits l, std::uint8_t* q0, std::ptrdiff_t stride) noexcept {
    V t[8];
    for (int i = 0; i < 8; ++i) t[i] = load8(q0 + i * stride - 4);
    transpose8<Sse2>(t);
    filter_lanes(kind, l, t);
    transpose8<Sse2>(t);
    for (int i = 0; i < 8; ++i) store8(q0 + i * stride - 4, t[i]);
}

void vector_luma(EdgeKind kind, Limits l, std::uint8_t* q0, std::ptrdiff_t step, std::ptrdiff_t along) noexcept {
    if (step == 1) {
        column_edge8(kind, l, q0, along);
        column_edge8(kind, l, q0 + 8 * along, along);
        return;
    }
    V lo[8], hi[8];
    for (int k = 0; k < 8; ++k) {
        const V row = _mm_loadu_si128(reinterpret_cast<const V*>(q0 + (k - 4) * step));
        lo[k] = _mm_unpacklo_epi8(row, _mm_setzero_si128());
        hi[k] = _mm_unpackhi_epi8(row, _mm_setzero_si128());
    }
    filter_lanes(kind, l, lo);
    filter_lanes(kind, l, hi);
    for (int k = 1; k < 7; ++k)
        _mm_storeu_si128(reinterpret_cast<V*>(q0 + (k - 4) * step), _mm_packus_epi16(lo[k], hi[k]));
}

void vector_chroma(EdgeKind kind, Limits l, std::uint8_t* u, std::uint8_t* v, std::ptrdiff_t step,
                   std::ptrdiff_t along) noexcept {
    if (step == 1) {
        column_edge8(kind, l, u, along);
        column_edge8(kind, l, v, along);
        return;
    }
    for (std::uint8_t* q0 : {u, v}) {
        V t[8];
        for (int k = 0; k < 8; ++k) t[k] = load8(q0 + (k - 4) * step);
        filter_lanes(kind, l, t);
        for (int k = 1; k < 7; ++k) store8(q0 + (k - 4) * step, t[k]);
    }
}

// AVX2: sixteen positions a call, one filter body over 16 lanes. Eight positions of two edges
// (two halves of a luma edge, or U beside V) share a register, one edge per 128-bit half.
using W = __m256i;

// Eight samples at `lo` in the low half, eight at `hi` in the high half, as 16-bit lanes.
[[gnu::target("avx2")]] inline W load8x2(const std::uint8_t* lo, const std::uint8_t* hi) noexcept {
    return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const V*>(lo)),
                                                   _mm_loadl_epi64(reinterpret_cast<const V*>(hi))));
}
[[gnu::target("avx2")]] inline void store8x2(std::uint8_t* lo, std::uint8_t* hi, W v) noexcept {
    const W packed = _mm256_packus_epi16(v, v);
    _mm_storel_epi64(reinterpret_cast<V*>(lo), _mm256_castsi256_si128(packed));
    _mm_storel_epi64(reinterpret_cast<V*>(hi), _mm256_extracti128_si256(packed, 1));
}

[[gnu::target("avx2")]] void filter_lanes16(EdgeKind kind, Limits l, W* t) noexcept {
    L16 x[8];
    for (int k = 0; k < 8; ++k) x[k] = reinterpret_cast<L16>(t[k]);
    filter_lanes(kind, l, x);
    for (int k = 0; k < 8; ++k) t[k] = reinterpret_cast<W>(x[k]);
}

// Taps along a row: eight rows from `lo` and eight from `hi`, each turned into one register per tap.
[[gnu::target("avx2")]] void column_edges8x2(EdgeKind kind, Limits l, std::uint8_t* lo, std::uint8_t* hi,
                                             std::ptrdiff_t stride) noexcept {
    W t[8];
    for (int i = 0; i < 8; ++i) t[i] = load8x2(lo + i * stride - 4, hi + i * stride - 4);
    transpose8<Avx2>(t);
    filter_lanes16(kind, l, t);
    transpose8<Avx2>(t);
    for (int i = 0; i < 8; ++i) store8x2(lo + i * stride - 4, hi + i * stride - 4, t[i]);
}

[[gnu::target("avx2")]] void avx2_luma(EdgeKind kind, Limits l, std::uint8_t* q0, std::ptrdiff_t step,
                                       std::ptrdiff_t along) noexcept {
    if (step == 1) return column_edges8x2(kind, l, q0, q0 + 8 * along, along);
    W t[8];
    for (int k = 0; k < 8; ++k) t[k] = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const V*>(q0 + (k - 4) * step)));
    filter_lanes16(kind, l, t);
    for (int k = 1; k < 7; ++k)
        _mm_storeu_si128(reinterpret_cast<V*>(q0 + (k - 4) * step),
                         _mm_packus_epi16(_mm256_castsi256_si128(t[k]), _mm256_extracti128_si256(t[k], 1)));
}

[[gnu::target("avx2")]] void avx2_chroma(EdgeKind kind, Limits l, std::uint8_t* u, std::uint8_t* v,
                                         std::ptrdiff_t step, std::ptrdiff_t along) noexcept {
    if (step == 1) return column_edges8x2(kind, l, u, v, along);
    W t[8];
    for (int k = 0; k < 8; ++k) t[k] = load8x2(u + (k - 4) * step, v + (k - 4) * step);
    filter_lanes16(kind, l, t);
    for (int k = 1; k < 7; ++k) store8x2(u + (k - 4) * step, v + (k - 4) * step, t[k]);
}
#endif

FilterKernel& active() noexcept {
#if defined(__SSE2__)
    static FilterKernel k = cpu::has_avx2() ? FilterKernel::Avx2 : FilterKernel::Vector;
#else
    static FilterKernel k = FilterKernel::Plain;
#endif
    return k;
}

}  // namespace

void luma_edge(EdgeKind kind, Limits l, std::uint8_t* q0, std::ptrdiff_t step, std::ptrdiff_t along) noexcept {
#if defined(__SSE2__)
    if (active() == FilterKernel::Avx2) return avx2_luma(kind, l, q0, step, along);
    if (active() == FilterKernel::Vector) return vector_luma(kind, l, q0, step, along);
#endif
    plain_edge(kind, l, q0, step, along, 16);
}

void chroma_edge(EdgeKind kind, Limits l, std::uint8_t* u_q0, std::uint8_t* v_q0, std::ptrdiff_t step,
                 std::ptrdiff_t along) noexcept {
#if defined(__SSE2__)
    if (active() == FilterKernel::Avx2) return avx2_chroma(kind, l, u_q0, v_q0, step, along);
    if (active() == FilterKernel::Vector) return vector_chroma(kind, l, u_q0, v_q0, step, along);
#endif
    plain_edge(kind, l, u_q0, step, along, 8);
    plain_edge(kind, l, v_q0, step, along, 8);
}

bool filter_kernel_available(FilterKernel kernel) noexcept {
#if defined(__SSE2__)
    return kernel != FilterKernel::Avx2 || cpu::has_avx2();
#else
    return kernel == FilterKernel::Plain;
#endif
}

FilterKernel force_filter_kernel(FilterKernel kernel) noexcept {
    if (filter_kernel_available(kernel)) active() = kernel;
    return active();
}

}  // namespace tarnwick::codecs::webp::native::loop_filter
