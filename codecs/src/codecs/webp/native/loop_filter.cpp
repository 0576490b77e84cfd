// Whole loop-filter edges: the plain kernel runs the per-sample rule position by position, the
// vector one runs every position of an edge in 16-bit lanes with the same integer steps (the
// sums stay far inside 16 bits, so no lane ever saturates where the rule does not clamp).

#include "codecs/webp/native/loop_filter.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

inline V set(int v) noexcept { return _mm_set1_epi16(static_cast<short>(v)); }
inline V absd(V a, V b) noexcept { return _mm_max_epi16(_mm_sub_epi16(a, b), _mm_sub_epi16(b, a)); }
inline V clamp8(V v) noexcept { return _mm_min_epi16(_mm_max_epi16(v, set(-128)), set(127)); }
inline V pick(V mask, V yes, V no) noexcept { return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no)); }
inline V unsign(V v) noexcept { return _mm_add_epi16(clamp8(v), set(128)); }

// t[0..7] hold p3 p2 p1 p0 q0 q1 q2 q3 of eight positions, one per lane, as 0..255.
void filter_lanes(EdgeKind kind, Limits l, V* t) noexcept {
    const V e = _mm_add_epi16(_mm_slli_epi16(absd(t[3], t[4]), 1), _mm_srli_epi16(absd(t[2], t[5]), 1));
    V skip = _mm_cmpgt_epi16(e, set(l.edge));
    V hev = _mm_setzero_si128();
    if (kind != EdgeKind::Simple) {
        V inner = _mm_max_epi16(_mm_max_epi16(absd(t[0], t[1]), absd(t[1], t[2])),
                                _mm_max_epi16(absd(t[2], t[3]), absd(t[5], t[4])));
        inner = _mm_max_epi16(inner, _mm_max_epi16(absd(t[6], t[5]), absd(t[7], t[6])));
        skip = _mm_or_si128(skip, _mm_cmpgt_epi16(inner, set(l.interior)));
        hev = _mm_or_si128(_mm_cmpgt_epi16(absd(t[2], t[3]), set(l.hev)),
                           _mm_cmpgt_epi16(absd(t[5], t[4]), set(l.hev)));
    }
    if (_mm_movemask_epi8(skip) == 0xFFFF) return;
    const V p2 = _mm_sub_epi16(t[1], set(128)), p1 = _mm_sub_epi16(t[2], set(128)), p0 = _mm_sub_epi16(t[3], set(128));
    const V q0 = _mm_sub_epi16(t[4], set(128)), q1 = _mm_sub_epi16(t[5], set(128)), q2 = _mm_sub_epi16(t[6], set(128));
    const V outer = clamp8(_mm_sub_epi16(p1, q1));
    const V d = _mm_sub_epi16(q0, p0), d3 = _mm_add_epi16(d, _mm_add_epi16(d, d));
    // The common adjustment, with the outer taps where `with_outer` is set.
    const auto common = [&](V with_outer, V& np0, V& nq0) {
        const V a = clamp8(_mm_add_epi16(_mm_and_si128(with_outer, outer), d3));
        const V b = _mm_srai_epi16(clamp8(_mm_add_epi16(a, set(3))), 3);
        const V a4 = _mm_srai_epi16(clamp8(_mm_add_epi16(a, set(4))), 3);
        nq0 = unsign(_mm_sub_epi16(q0, a4));
        np0 = unsign(_mm_add_epi16(p0, b));
        return a4;
    };
    V np2 = t[1], np1 = t[2], np0, nq0, nq1 = t[5], nq2 = t[6];
    if (kind == EdgeKind::Simple) {
        common(set(-1), np0, nq0);
    } else if (kind == EdgeKind::Macroblock) {
        V hp0, hq0;
        common(set(-1), hp0, hq0);
        const V w = clamp8(_mm_add_epi16(outer, d3));
        const auto tap = [&](int k) { return _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(w, set(k)), set(63)), 7); };
        const V a27 = tap(27), a18 = tap(18), a9 = tap(9);
        np0 = pick(hev, hp0, unsign(_mm_add_epi16(p0, a27)));
        nq0 = pick(hev, hq0, unsign(_mm_sub_epi16(q0, a27)));
        np1 = pick(hev, t[2], unsign(_mm_add_epi16(p1, a18)));
        nq1 = pick(hev, t[5], unsign(_mm_sub_epi16(q1, a18)));
        np2 = pick(hev, t[1], unsign(_mm_add_epi16(p2, a9)));
        nq2 = pick(hev, t[6], unsign(_mm_sub_epi16(q2, a9)));
    } else {
        const V a = common(hev, np0, nq0);
        const V half = _mm_srai_epi16(_mm_add_epi16(a, set(1)), 1);
        np1 = pick(hev, t[2], unsign(_mm_add_epi16(p1, half)));
        nq1 = pick(hev, t[5], unsign(_mm_sub_epi16(q1, half)));
    }
    t[1] = pick(skip, t[1], np2);
    t[2] = pick(skip, t[2], np1);
    t[3] = pick(skip, t[3], np0);
    t[4] = pick(skip, t[4], nq0);
    t[5] = pick(skip, t[5], nq1);
    t[6] = pick(skip, t[6], nq2);
}

void transpose8(V* r) noexcept {
    const V a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpacklo_epi16(r[2], r[3]);
    const V a2 = _mm_unpacklo_epi16(r[4], r[5]), a3 = _mm_unpacklo_epi16(r[6], r[7]);
    const V a4 = _mm_unpackhi_epi16(r[0], r[1]), a5 = _mm_unpackhi_epi16(r[2], r[3]);
    const V a6 = _mm_unpackhi_epi16(r[4], r[5]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
    const V b0 = _mm_unpacklo_epi32(a0, a1), b1 = _mm_unpackhi_epi32(a0, a1);
    const V b2 = _mm_unpacklo_epi32(a2, a3), b3 = _mm_unpackhi_epi32(a2, a3);
    const V b4 = _mm_unpacklo_epi32(a4, a5), b5 = _mm_unpackhi_epi32(a4, a5);
    const V b6 = _mm_unpacklo_epi32(a6, a7), b7 = _mm_unpackhi_epi32(a6, a7);
    r[0] = _mm_unpacklo_epi64(b0, b2);
    r[1] = _mm_unpackhi_epi64(b0, b2);
    r[2] = _mm_unpacklo_epi64(b1, b3);
    r[3] = _mm_unpackhi_epi64(b1, b3);
    r[4] = _mm_unpacklo_epi64(b4, b6);
    r[5] = _mm_unpackhi_epi64(b4, b6);
    r[6] = _mm_unpacklo_epi64(b5, b7);
    r[7] = _mm_unpackhi_epi64(b5, b7);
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
    transpose8(t);
    filter_lanes(kind, l, t);
    transpose8(t);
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
#endif

FilterKernel& active() noexcept {
#if defined(__SSE2__)
    static FilterKernel k = FilterKernel::Vector;
#else
    static FilterKernel k = FilterKernel::Plain;
#endif
    return k;
}

}  // namespace

void luma_edge(EdgeKind kind, Limits l, std::uint8_t* q0, std::ptrdiff_t step, std::ptrdiff_t along) noexcept {
#if defined(__SSE2__)
    if (active() == FilterKernel::Vector) return vector_luma(kind, l, q0, step, along);
#endif
    plain_edge(kind, l, q0, step, along, 16);
}

void chroma_edge(EdgeKind kind, Limits l, std::uint8_t* u_q0, std::uint8_t* v_q0, std::ptrdiff_t step,
                 std::ptrdiff_t along) noexcept {
#if defined(__SSE2__)
    if (active() == FilterKernel::Vector) return vector_chroma(kind, l, u_q0, v_q0, step, along);
#endif
    plain_edge(kind, l, u_q0, step, along, 8);
    plain_edge(kind, l, v_q0, step, along, 8);
}

bool filter_kernel_available(FilterKernel kernel) noexcept {
#if defined(__SSE2__)
    (void)kernel;
    return true;
#else
    return kernel == FilterKernel::Plain;
#endif
}

FilterKernel force_filter_kernel(FilterKernel kernel) noexcept {
    if (filter_kernel_available(kernel)) active() = kernel;
    return active();
}

}  // namespace tarnwick::codecs::webp::native::loop_filter
