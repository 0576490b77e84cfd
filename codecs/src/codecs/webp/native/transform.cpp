// The VP8 inverse transforms: the 4x4 DCT of residual blocks and the Walsh-Hadamard transform of
// the luma DC block.

#include "codecs/webp/native/transform.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnwick::codecs::webp::native::transform {

namespace {
// Products in 64 bits, so no coefficient a stream can carry overflows them.
inline std::int32_t m1(std::int32_t v) noexcept {
    return v + static_cast<std::int32_t>((std::int64_t{v} * 20091) >> 16);
}
inline std::int32_t m2(std::int32_t v) noexcept { return static_cast<std::int32_t>((std::int64_t{v} * 35468) >> 16); }
// Sums wrap as 32-bit values would; only hostile streams get near the limit.
inline std::int32_t add(std::int32_t a, std::int32_t b) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
inline std::int32_t sub(std::int32_t a, std::int32_t b) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
}  // namespace

#if defined(__SSE2__)
namespace {

bool plain_idct = false;

// Within this bound every sum of both rounds fits 16 bits (the products' floors counted as a
// unit each), so 16-bit lanes give the 32-bit rule's values; mulhi(v, k) is floor(v * k / 2^16),
// and 35468 goes in as 35468 - 2^16 with v added back.
constexpr std::int64_t LANE_LIMIT = 2200;
constexpr std::int64_t round_bound(std::int64_t m) {
    return 2 * m + (m + m * 20091 / 65536 + 1) + (m * 35468 / 65536 + 1);
}
static_assert(round_bound(round_bound(LANE_LIMIT)) + 4 <= 32767);

inline __m128i m1_lanes(__m128i v) noexcept { return _mm_add_epi16(v, _mm_mulhi_epi16(v, _mm_set1_epi16(20091))); }
inline __m128i m2_lanes(__m128i v) noexcept {
    return _mm_add_epi16(v, _mm_mulhi_epi16(v, _mm_set1_epi16(static_cast<short>(35468 - 65536))));
}

// One round on four columns (the low four lanes of each), and the 4x4 transpose of its result.
inline void round_lanes(__m128i& v0, __m128i& v1, __m128i& v2, __m128i& v3) noexcept {
    const __m128i a = _mm_add_epi16(v0, v2), b = _mm_sub_epi16(v0, v2);
    const __m128i c = _mm_sub_epi16(m2_lanes(v1), m1_lanes(v3)), d = _mm_add_epi16(m1_lanes(v1), m2_lanes(v3));
    v0 = _mm_add_epi16(a, d);
    v1 = _mm_add_epi16(b, c);
    v2 = _mm_sub_epi16(b, c);
    v3 = _mm_sub_epi16(a, d);
}
inline void transpose_lanes(__m128i& v0, __m128i& v1, __m128i& v2, __m128i& v3) noexcept {
    const __m128i lo = _mm_unpacklo_epi32(_mm_unpacklo_epi16(v0, v1), _mm_unpacklo_epi16(v2, v3));
    const __m128i hi = _mm_unpackhi_epi32(_mm_unpacklo_epi16(v0, v1), _mm_unpacklo_epi16(v2, v3));
    v0 = lo;
    v1 = _mm_unpackhi_epi64(lo, lo);
    v2 = hi;
    v3 = _mm_unpackhi_epi64(hi, hi);
}

// Both rounds in 16-bit lanes over rows 0 and 1 (`r01`) and rows 2 and 3 (`r23`); false when a
// coefficient lies past the bound. On success the output rows, 0 and 1 then 2 and 3.
bool rounds_lanes(__m128i& r01, __m128i& r23) noexcept {
    const __m128i hi = _mm_set1_epi16(LANE_LIMIT), lo = _mm_set1_epi16(-LANE_LIMIT);
    const __m128i outside = _mm_or_si128(_mm_or_si128(_mm_cmpgt_epi16(r01, hi), _mm_cmpgt_epi16(r23, hi)),
                                         _mm_or_si128(_mm_cmplt_epi16(r01, lo), _mm_cmplt_epi16(r23, lo)));
    if (_mm_movemask_epi8(outside) != 0) return false;
    __m128i v0 = r01, v1 = _mm_unpackhi_epi64(r01, r01), v2 = r23, v3 = _mm_unpackhi_epi64(r23, r23);
    round_lanes(v0, v1, v2, v3);  // columns
    transpose_lanes(v0, v1, v2, v3);
    round_lanes(v0, v1, v2, v3);  // rows, lane r holding row r
    const __m128i four = _mm_set1_epi16(4);
    v0 = _mm_srai_epi16(_mm_add_epi16(v0, four), 3);
    v1 = _mm_srai_epi16(_mm_add_epi16(v1, four), 3);
    v2 = _mm_srai_epi16(_mm_add_epi16(v2, four), 3);
    v3 = _mm_srai_epi16(_mm_add_epi16(v3, four), 3);
    transpose_lanes(v0, v1, v2, v3);
    r01 = _mm_unpacklo_epi64(v0, v1);
    r23 = _mm_unpacklo_epi64(v2, v3);
    return true;
}

bool idct4x4_lanes(std::span<std::int32_t, 16> x) noexcept {
    auto* p = reinterpret_cast<__m128i*>(x.data());
    __m128i rows01 = _mm_packs_epi32(_mm_loadu_si128(p), _mm_loadu_si128(p + 1));
    __m128i rows23 = _mm_packs_epi32(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3));
    if (!rounds_lanes(rows01, rows23)) return false;
    _mm_storeu_si128(p, _mm_srai_epi32(_mm_unpacklo_epi16(rows01, rows01), 16));
    _mm_storeu_si128(p + 1, _mm_srai_epi32(_mm_unpackhi_epi16(rows01, rows01), 16));
    _mm_storeu_si128(p + 2, _mm_srai_epi32(_mm_unpacklo_epi16(rows23, rows23), 16));
    _mm_storeu_si128(p + 3, _mm_srai_epi32(_mm_unpackhi_epi16(rows23, rows23), 16));
    return true;
}

}  // namespace
#endif

bool idct4x4_add_lanes(const std::array<std::int16_t, 16>& in, const std::array<std::uint8_t, 16>& prediction,
                       std::array<std::uint8_t, 16>& out) noexcept {
#if defined(__SSE2__)
    if (plain_idct) return false;
    __m128i rows01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data()));
    __m128i rows23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + 8));
    if (!rounds_lanes(rows01, rows23)) return false;
    // The sums stay within 16 bits (prediction below 256, residual within the bound); the
    // saturating pack is the clamp.
    const __m128i pred = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prediction.data()));
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(pred, zero), rows01);
    const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(pred, zero), rows23);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data()), _mm_packus_epi16(lo, hi));
    return true;
#else
    (void)in;
    (void)prediction;
    (void)out;
    return false;
#endif
}

void force_plain_idct(bool plain) noexcept {
#if defined(__SSE2__)
    plain_idct = plain;
#else
    (void)plain;
#endif
}

void idct4x4(std::span<std::int32_t, 16> x) noexcept {
    // A block of DC alone (most of them in smooth areas) passes both rounds unchanged but for the
    // final rounding.
    std::int32_t ac = 0;
    for (int i = 1; i < 16; ++i) ac |= x[i];
    if (ac == 0) {
        const std::int32_t v = add(x[0], 4) >> 3;
        for (auto& e : x) e = v;
        return;
    }
#if defined(__SSE2__)
    if (!plain_idct && idct4x4_lanes(x)) return;
#endif
    std::int32_t t[16];
    for (int i = 0; i < 4; ++i) {
        const std::int32_t x0 = x[i], x1 = x[4 + i], x2 = x[8 + i], x3 = x[12 + i];
        const std::int32_t a = add(x0, x2), b = sub(x0, x2);
        const std::int32_t c = sub(m2(x1), m1(x3)), d = add(m1(x1), m2(x3));
        t[i] = add(a, d);
        t[4 + i] = add(b, c);
        t[8 + i] = sub(b, c);
        t[12 + i] = sub(a, d);
    }
    for (int r = 0; r < 4; ++r) {
        const std::int32_t* v = t + 4 * r;
        const std::int32_t a = add(v[0], v[2]), b = sub(v[0], v[2]);
        const std::int32_t c = sub(m2(v[1]), m1(v[3])), d = add(m1(v[1]), m2(v[3]));
        x[4 * r + 0] = add(add(a, d), 4) >> 3;
        x[4 * r + 1] = add(add(b, c), 4) >> 3;
        x[4 * r + 2] = add(sub(b, c), 4) >> 3;
        x[4 * r + 3] = add(sub(a, d), 4) >> 3;
    }
}

void iwht4x4(std::span<const std::int32_t, 16> x, std::span<std::int32_t, 16> out) noexcept {
    std::int32_t t[16];
    for (int i = 0; i < 4; ++i) {
        const std::int32_t a = add(x[i], x[12 + i]), b = add(x[4 + i], x[8 + i]);
        const std::int32_t c = sub(x[4 + i], x[8 + i]), d = sub(x[i], x[12 + i]);
        t[i] = add(a, b);
        t[4 + i] = add(c, d);
        t[8 + i] = sub(a, b);
        t[12 + i] = sub(d, c);
    }
    for (int r = 0; r < 4; ++r) {
        const std::int32_t* v = t + 4 * r;
        const std::int32_t a = add(v[0], v[3]), b = add(v[1], v[2]);
        const std::int32_t c = sub(v[1], v[2]), d = sub(v[0], v[3]);
        out[4 * r + 0] = add(add(a, b), 3) >> 3;
        out[4 * r + 1] = add(add(c, d), 3) >> 3;
        out[4 * r + 2] = add(sub(a, b), 3) >> 3;
        out[4 * r + 3] = add(sub(d, c), 3) >> 3;
    }
}

}  // namespace tarnwick::codecs::webp::native::transform
