// Whole loop-filter edges: the plain kernel runs the per-sample rule position by position, the
// vector ones run the 16 positions of an edge (or 8 of U beside 8 of V) in byte lanes with
// saturating steps, one body for SSE2 and AVX2. Edge limits of 255 (never made by a frame, whose
// limits stay below 194) take the plain kernel, where a saturated mask sum would not be exact.

#include "codecs/webp/native/loop_filter.hpp"

#include <type_traits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "codecs/cpu.hpp"
#if defined(__SSE2__)
#include "codecs/x86_lanes.hpp"
#include "codecs/lazy.hpp"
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

[[gnu::always_inline]] inline V splat(int v) noexcept { return _mm_set1_epi8(static_cast<char>(v)); }
[[gnu::always_inline]] inline V absd(V a, V b) noexcept { return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)); }
// All ones where v <= limit (unsigned).
[[gnu::always_inline]] inline V at_most(V v, std::uint8_t limit) noexcept {
    return _mm_cmpeq_epi8(_mm_subs_epu8(v, splat(limit)), _mm_setzero_si128());
}
// Signed bytes shifted right arithmetically by N: shifted as x + 128, which is floor(x / 2^N) + 2^(7-N).
template <int N>
[[gnu::always_inline]] inline V sra(V x) noexcept {
    const V y = _mm_and_si128(_mm_srli_epi16(_mm_xor_si128(x, splat(0x80)), N), splat(0xFF >> N));
    return _mm_sub_epi8(y, splat(0x80 >> N));
}
// (k * w + 63) >> 7 for k = 27, 18, 9 on signed bytes w, through 16-bit products.
[[gnu::always_inline]] inline void macroblock_taps(V w, V& a27, V& a18, V& a9) noexcept {
    const V lo = _mm_srai_epi16(_mm_unpacklo_epi8(w, w), 8), hi = _mm_srai_epi16(_mm_unpackhi_epi8(w, w), 8);
    const V lo9 = _mm_mullo_epi16(lo, _mm_set1_epi16(9)), hi9 = _mm_mullo_epi16(hi, _mm_set1_epi16(9));
    const V r = _mm_set1_epi16(63);
    const auto tap = [&](V l, V h) __attribute__((always_inline)) {
        return _mm_packs_epi16(_mm_srai_epi16(_mm_add_epi16(l, r), 7), _mm_srai_epi16(_mm_add_epi16(h, r), 7));
    };
    a9 = tap(lo9, hi9);
    const V lo18 = _mm_add_epi16(lo9, lo9), hi18 = _mm_add_epi16(hi9, hi9);
    a18 = tap(lo18, hi18);
    a27 = tap(_mm_add_epi16(lo18, lo9), _mm_add_epi16(hi18, hi9));
}

// The filter on 16 positions at once, one per byte lane; t[0..7] hold p3 p2 p1 p0 q0 q1 q2 q3.
// Saturating byte steps give the rule's clamps exactly: every sum the rule clamps is a run of
// same-signed additions, and the mask sum only needs to be exact below the edge limit (< 255).
// An adjustment masked to zero leaves its lane unchanged, so no blend is needed at the end.
template <EdgeKind Kind>
[[gnu::always_inline]] inline void filter_lanes(Limits l, V* t) noexcept {
    const V d00 = absd(t[3], t[4]);
    const V e = _mm_adds_epu8(_mm_adds_epu8(d00, d00), _mm_and_si128(_mm_srli_epi16(absd(t[2], t[5]), 1), splat(0x7F)));
    V filter = at_most(e, l.edge);
    V hev = _mm_setzero_si128();
    if constexpr (Kind != EdgeKind::Simple) {
        const V near = _mm_max_epu8(absd(t[2], t[3]), absd(t[5], t[4]));
        const V inner = _mm_max_epu8(_mm_max_epu8(absd(t[0], t[1]), absd(t[1], t[2])),
                                     _mm_max_epu8(absd(t[7], t[6]), absd(t[6], t[5])));
        filter = _mm_and_si128(filter, at_most(_mm_max_epu8(inner, near), l.interior));
        hev = _mm_xor_si128(at_most(near, l.hev), splat(0xFF));
    }
    if (_mm_movemask_epi8(filter) == 0) return;
    const V sign = splat(0x80);
    V p1 = _mm_xor_si128(t[2], sign), p0 = _mm_xor_si128(t[3], sign);
    V q0 = _mm_xor_si128(t[4], sign), q1 = _mm_xor_si128(t[5], sign);
    const V d = _mm_subs_epi8(q0, p0);
    V outer = _mm_subs_epi8(p1, q1);
    if constexpr (Kind == EdgeKind::Subblock) outer = _mm_and_si128(outer, hev);
    V a = _mm_and_si128(_mm_adds_epi8(_mm_adds_epi8(_mm_adds_epi8(outer, d), d), d), filter);
    if constexpr (Kind == EdgeKind::Macroblock) {
        // High-variance lanes take the common adjustment of p0 and q0, the others the wide one.
        const V ah = _mm_and_si128(a, hev);
        a = _mm_andnot_si128(hev, a);
        q0 = _mm_subs_epi8(q0, sra<3>(_mm_adds_epi8(ah, splat(4))));
        p0 = _mm_adds_epi8(p0, sra<3>(_mm_adds_epi8(ah, splat(3))));
        V a27, a18, a9;
        macroblock_taps(a, a27, a18, a9);
        q0 = _mm_subs_epi8(q0, a27);
        p0 = _mm_adds_epi8(p0, a27);
        q1 = _mm_subs_epi8(q1, a18);
        p1 = _mm_adds_epi8(p1, a18);
        t[6] = _mm_xor_si128(_mm_subs_epi8(_mm_xor_si128(t[6], sign), a9), sign);
        t[1] = _mm_xor_si128(_mm_adds_epi8(_mm_xor_si128(t[1], sign), a9), sign);
    } else {
        const V a4 = sra<3>(_mm_adds_epi8(a, splat(4)));
        q0 = _mm_subs_epi8(q0, a4);
        p0 = _mm_adds_epi8(p0, sra<3>(_mm_adds_epi8(a, splat(3))));
        if constexpr (Kind == EdgeKind::Subblock) {
            // a4 is zero where the edge is not filtered, and so is this.
            const V half = _mm_andnot_si128(hev, sra<1>(_mm_adds_epi8(a4, splat(1))));
            q1 = _mm_subs_epi8(q1, half);
            p1 = _mm_adds_epi8(p1, half);
        }
    }
    t[2] = _mm_xor_si128(p1, sign);
    t[3] = _mm_xor_si128(p0, sign);
    t[4] = _mm_xor_si128(q0, sign);
    t[5] = _mm_xor_si128(q1, sign);
}

// An 8x8 transpose of 16-bit lanes.
[[gnu::always_inline]] inline void transpose8(V* r) noexcept {
    using I = x86::Sse2;
    const V a0 = I::lo16(r[0], r[1]), a1 = I::lo16(r[2], r[3]), a2 = I::lo16(r[4], r[5]), a3 = I::lo16(r[6], r[7]);
    const V a4 = I::hi16(r[0], r[1]), a5 = I::hi16(r[2], r[3]), a6 = I::hi16(r[4], r[5]), a7 = I::hi16(r[6], r[7]);
    const V b0 = I::lo32(a0, a1), b1 = I::hi32(a0, a1), b2 = I::lo32(a2, a3), b3 = I::hi32(a2, a3);
    const V b4 = I::lo32(a4, a5), b5 = I::hi32(a4, a5), b6 = I::lo32(a6, a7), b7 = I::hi32(a6, a7);
    r[0] = I::lo64(b0, b2);
    r[1] = I::hi64(b0, b2);
    r[2] = I::lo64(b1, b3);
    r[3] = I::hi64(b1, b3);
    r[4] = I::lo64(b4, b6);
    r[5] = I::hi64(b4, b6);
    r[6] = I::lo64(b5, b7);
    r[7] = I::hi64(b5, b7);
}

[[gnu::always_inline]] inline V load8(const std::uint8_t* p) noexcept {
    return _mm_loadl_epi64(reinterpret_cast<const V*>(p));
}
[[gnu::always_inline]] inline void store8(std::uint8_t* p, V v) noexcept { _mm_storel_epi64(reinterpret_cast<V*>(p), v); }

// Sixteen positions whose taps run along a row (a vertical edge): eight rows from `lo` and eight
// from `hi`. Row i of `lo` beside row i of `hi` makes one register of byte pairs, which a 16-bit
// transpose turns into one register per tap (positions in an order of its own) and back.
template <EdgeKind Kind>
[[gnu::always_inline]] inline void column_edges(Limits l, std::uint8_t* lo, std::uint8_t* hi, std::ptrdiff_t stride) noexcept {
    V t[8];
    for (int i = 0; i < 8; ++i) t[i] = _mm_unpacklo_epi8(load8(lo + i * stride - 4), load8(hi + i * stride - 4));
    transpose8(t);
    filter_lanes<Kind>(l, t);
    transpose8(t);
    const V low = _mm_set1_epi16(0xFF);
    for (int i = 0; i < 8; ++i) {
        const V rows = _mm_packus_epi16(_mm_and_si128(t[i], low), _mm_srli_epi16(t[i], 8));
        store8(lo + i * stride - 4, rows);
        store8(hi + i * stride - 4, _mm_unpackhi_epi64(rows, rows));
    }
}

template <EdgeKind Kind>
[[gnu::always_inline]] inline void luma16(Limits l, std::uint8_t* q0, std::ptrdiff_t step, std::ptrdiff_t along) noexcept {
    if (step == 1) return column_edges<Kind>(l, q0, q0 + 8 * along, along);
    V t[8];
    for (int k = 0; k < 8; ++k) t[k] = _mm_loadu_si128(reinterpret_cast<const V*>(q0 + (k - 4) * step));
    filter_lanes<Kind>(l, t);
    for (int k = 1; k < 7; ++k) _mm_storeu_si128(reinterpret_cast<V*>(q0 + (k - 4) * step), t[k]);
}

template <EdgeKind Kind>
[[gnu::always_inline]] inline void chroma16(Limits l, std::uint8_t* u, std::uint8_t* v, std::ptrdiff_t step,
                                            std::ptrdiff_t along) noexcept {
    if (step == 1) return column_edges<Kind>(l, u, v, along);
    V t[8];
    for (int k = 0; k < 8; ++k) t[k] = _mm_unpacklo_epi64(load8(u + (k - 4) * step), load8(v + (k - 4) * step));
    filter_lanes<Kind>(l, t);
    for (int k = 1; k < 7; ++k) {
        store8(u + (k - 4) * step, t[k]);
        store8(v + (k - 4) * step, _mm_unpackhi_epi64(t[k], t[k]));
    }
}

// Rows of a 16x16 block to its columns, or back: four rounds of interleaving register i with
// register i + 8. Each round rotates the 8-bit (register, byte) index left by one, so four
// swap its halves.
[[gnu::always_inline]] inline void transpose16(V* r) noexcept {
    for (int round = 0; round < 4; ++round) {
        V t[16];
        for (int i = 0; i < 8; ++i) {
            t[2 * i] = _mm_unpacklo_epi8(r[i], r[i + 8]);
            t[2 * i + 1] = _mm_unpackhi_epi8(r[i], r[i + 8]);
        }
        for (int i = 0; i < 16; ++i) r[i] = t[i];
    }
}

// An edge moves at most three samples each side and reads four, so the edges run one after
// another on the turned block as they would on the plane.
template <EdgeKind Kind>
[[gnu::always_inline]] inline void inner_columns16(Limits l, std::uint8_t* block, std::ptrdiff_t stride) noexcept {
    V c[16];
    for (int i = 0; i < 16; ++i) c[i] = _mm_loadu_si128(reinterpret_cast<const V*>(block + i * stride));
    transpose16(c);
    for (int col : {0, 4, 8}) filter_lanes<Kind>(l, c + col);
    transpose16(c);
    for (int i = 0; i < 16; ++i) _mm_storeu_si128(reinterpret_cast<V*>(block + i * stride), c[i]);
}

// Calls f with the kind as a constant, so each kind has a body of its own.
template <class F>
[[gnu::always_inline]] inline void by_kind(EdgeKind kind, F f) noexcept {
    switch (kind) {
    case EdgeKind::Simple: return f(std::integral_constant<EdgeKind, EdgeKind::Simple>{});
    case EdgeKind::Macroblock: return f(std::integral_constant<EdgeKind, EdgeKind::Macroblock>{});
    case EdgeKind::Subblock: return f(std::integral_constant<EdgeKind, EdgeKind::Subblock>{});
    }
}

// One body for both kernels: the AVX2 one is the same byte lanes in three-operand instructions.
void vector_luma(EdgeKind kind, Limits l, std::uint8_t* q0, std::ptrdiff_t step, std::ptrdiff_t along) noexcept {
    by_kind(kind, [&](auto k) __attribute__((always_inline)) { luma16<k.value>(l, q0, step, along); });
}
void vector_chroma(EdgeKind kind, Limits l, std::uint8_t* u, std::uint8_t* v, std::ptrdiff_t step,
                   std::ptrdiff_t along) noexcept {
    by_kind(kind, [&](auto k) __attribute__((always_inline)) { chroma16<k.value>(l, u, v, step, along); });
}
void vector_inner(EdgeKind kind, Limits l, std::uint8_t* block, std::ptrdiff_t stride) noexcept {
    by_kind(kind, [&](auto k) __attribute__((always_inline)) { inner_columns16<k.value>(l, block, stride); });
}
[[gnu::target("avx2")]] void avx2_inner(EdgeKind kind, Limits l, std::uint8_t* block, std::ptrdiff_t stride) noexcept {
    by_kind(kind, [&](auto k) __attribute__((always_inline)) { inner_columns16<k.value>(l, block, stride); });
}
[[gnu::target("avx2")]] void avx2_luma(EdgeKind kind, Limits l, std::uint8_t* q0, std::ptrdiff_t step,
                                       std::ptrdiff_t along) noexcept {
    by_kind(kind, [&](auto k) __attribute__((always_inline)) { luma16<k.value>(l, q0, step, along); });
}
[[gnu::target("avx2")]] void avx2_chroma(EdgeKind kind, Limits l, std::uint8_t* u, std::uint8_t* v,
                                         std::ptrdiff_t step, std::ptrdiff_t along) noexcept {
    by_kind(kind, [&](auto k) __attribute__((always_inline)) { chroma16<k.value>(l, u, v, step, along); });
}
#endif

constinit Lazy<FilterKernel> g_filter_kernel;

FilterKernel& active() noexcept {
#if defined(__SSE2__)
    return g_filter_kernel.get([] { return cpu::has_avx2() ? FilterKernel::Avx2 : FilterKernel::Vector; });
#else
    return g_filter_kernel.get([] { return FilterKernel::Plain; });
#endif
}

}  // namespace

void luma_edge(EdgeKind kind, Limits l, std::uint8_t* q0, std::ptrdiff_t step, std::ptrdiff_t along) noexcept {
#if defined(__SSE2__)
    if (l.edge == 255) return plain_edge(kind, l, q0, step, along, 16);
    if (active() == FilterKernel::Avx2) return avx2_luma(kind, l, q0, step, along);
    if (active() == FilterKernel::Vector) return vector_luma(kind, l, q0, step, along);
#endif
    plain_edge(kind, l, q0, step, along, 16);
}

void chroma_edge(EdgeKind kind, Limits l, std::uint8_t* u_q0, std::uint8_t* v_q0, std::ptrdiff_t step,
                 std::ptrdiff_t along) noexcept {
#if defined(__SSE2__)
    if (l.edge == 255) {
        plain_edge(kind, l, u_q0, step, along, 8);
        return plain_edge(kind, l, v_q0, step, along, 8);
    }
    if (active() == FilterKernel::Avx2) return avx2_chroma(kind, l, u_q0, v_q0, step, along);
    if (active() == FilterKernel::Vector) return vector_chroma(kind, l, u_q0, v_q0, step, along);
#endif
    plain_edge(kind, l, u_q0, step, along, 8);
    plain_edge(kind, l, v_q0, step, along, 8);
}

void luma_inner_columns(EdgeKind kind, Limits l, std::uint8_t* block, std::ptrdiff_t stride) noexcept {
#if defined(__SSE2__)
    if (l.edge != 255 && active() == FilterKernel::Avx2) return avx2_inner(kind, l, block, stride);
    if (l.edge != 255 && active() == FilterKernel::Vector) return vector_inner(kind, l, block, stride);
#endif
    for (const std::ptrdiff_t col : {4, 8, 12}) luma_edge(kind, l, block + col, 1, stride);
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
