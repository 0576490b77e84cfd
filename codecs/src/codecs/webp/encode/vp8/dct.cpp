// The 4x4 transforms of the VP8 encoder. See also: dct.hpp.

#include "codecs/webp/encode/vp8/dct.hpp"

#include <algorithm>
#include <cstring>

#include "codecs/webp/native/transform.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnwick::codecs::webp::encode::vp8::dct {

#if defined(__SSE2__)
namespace {

// Differences of 8-bit samples keep every intermediate of both passes within 16 bits, so the
// products run as 16 x 16 -> 32-bit multiply-adds; anything wider takes the scalar form.
bool fits_16_bit_passes(__m128i rows01, __m128i rows23) noexcept {
    // Folding both halves into one maximum and one minimum lets a single pair of comparisons cover
    // the 16 residuals.
    const __m128i hi = _mm_max_epi16(rows01, rows23), lo = _mm_min_epi16(rows01, rows23);
    const __m128i out = _mm_or_si128(_mm_cmpgt_epi16(hi, _mm_set1_epi16(255)), _mm_cmplt_epi16(lo, _mm_set1_epi16(-255)));
    return _mm_movemask_epi8(out) == 0;
}

// Puts each value in the upper half of its 32-bit lane; the arithmetic shift then brings it down
// with its sign.
__m128i widen_low(__m128i v16) noexcept { return _mm_srai_epi32(_mm_unpacklo_epi16(v16, v16), 16); }

// (x * ca + y * cb) per 32-bit lane, x and y the 16-bit lanes 0..3 of each.
__m128i madd(__m128i x, __m128i y, std::int16_t ca, std::int16_t cb) noexcept {
    // Arguments run from the highest lane down, so ca sits in the even lanes, where the interleave
    // below places x, and cb in the odd ones beside y.
    const __m128i c = _mm_set_epi16(cb, ca, cb, ca, cb, ca, cb, ca);
    return _mm_madd_epi16(_mm_unpacklo_epi16(x, y), c);
}

// Requires residuals within +-255, as the 16-bit steps below rely on it. fdct_4x4 tests for this,
// while fdct_4x4_of has it from its 8-bit inputs. Constants and shifts must stay equal to those of
// fdct_4x4_scalar.
[[gnu::always_inline]] inline std::array<std::int16_t, 16> fdct_4x4_sse2(__m128i rows01, __m128i rows23) noexcept {
    // Columns as vectors with one lane per row.
    const __m128i t01 = _mm_unpacklo_epi16(rows01, _mm_unpackhi_epi64(rows01, rows01));
    const __m128i t23 = _mm_unpacklo_epi16(rows23, _mm_unpackhi_epi64(rows23, rows23));
    const __m128i c01 = _mm_unpacklo_epi32(t01, t23);  // column 0 | column 1
    const __m128i c23 = _mm_unpackhi_epi32(t01, t23);  // column 2 | column 3
    const __m128i c32 = _mm_shuffle_epi32(c23, 0x4E);  // column 3 | column 2
    const __m128i sums = _mm_add_epi16(c01, c32);      // a0 | a1
    const __m128i diffs = _mm_sub_epi16(c01, c32);     // a3 | a2
    const __m128i a0 = widen_low(sums), a1 = widen_low(_mm_unpackhi_epi64(sums, sums));
    // These two stay at 16 bits, since madd reads the low four 16-bit lanes; their magnitude is at
    // most 510.
    const __m128i a3 = diffs, a2 = _mm_unpackhi_epi64(diffs, diffs);
    // Pass one: lane r of t_k is t[4r + k].
    const __m128i t0 = _mm_slli_epi32(_mm_add_epi32(a0, a1), 3);
    const __m128i t2 = _mm_slli_epi32(_mm_sub_epi32(a0, a1), 3);
    const __m128i t1 = _mm_srai_epi32(_mm_add_epi32(madd(a2, a3, 2217, 5352), _mm_set1_epi32(1812)), 9);
    const __m128i t3 = _mm_srai_epi32(_mm_add_epi32(madd(a3, a2, 2217, -5352), _mm_set1_epi32(937)), 9);
    // Transposed: lane c of v_r is t[4r + c].
    const __m128i x01 = _mm_unpacklo_epi32(t0, t1), x23 = _mm_unpacklo_epi32(t2, t3);
    const __m128i y01 = _mm_unpackhi_epi32(t0, t1), y23 = _mm_unpackhi_epi32(t2, t3);
    const __m128i v0 = _mm_unpacklo_epi64(x01, x23), v1 = _mm_unpackhi_epi64(x01, x23);
    const __m128i v2 = _mm_unpacklo_epi64(y01, y23), v3 = _mm_unpackhi_epi64(y01, y23);
    // Pass two runs down the columns: v0..v3 are the rows of t, so each lane is one column.
    const __m128i b0 = _mm_add_epi32(v0, v3), b1 = _mm_add_epi32(v1, v2);
    const __m128i b2 = _mm_sub_epi32(v1, v2), b3 = _mm_sub_epi32(v0, v3);
    const __m128i seven = _mm_set1_epi32(7);
    const __m128i o0 = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(b0, b1), seven), 4);
    const __m128i o2 = _mm_srai_epi32(_mm_add_epi32(_mm_sub_epi32(b0, b1), seven), 4);
    // First-pass values stay within 8160 in magnitude, so these differences stay within 16320 and
    // the saturating pack does not alter them.
    const __m128i b2_16 = _mm_packs_epi32(b2, b2), b3_16 = _mm_packs_epi32(b3, b3);
    // A mask of -1 where b3 is not zero. Subtracting it from o1 adds the 1 that the scalar form
    // adds when a3 != 0.
    const __m128i nonzero = _mm_xor_si128(_mm_cmpeq_epi32(b3, _mm_setzero_si128()), _mm_set1_epi32(-1));
    const __m128i o1 = _mm_sub_epi32(
        _mm_srai_epi32(_mm_add_epi32(madd(b2_16, b3_16, 2217, 5352), _mm_set1_epi32(12000)), 16), nonzero);
    const __m128i o3 = _mm_srai_epi32(_mm_add_epi32(madd(b3_16, b2_16, 2217, -5352), _mm_set1_epi32(51000)), 16);
    std::array<std::int16_t, 16> out;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data()), _mm_packs_epi32(o0, o1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + 8), _mm_packs_epi32(o2, o3));
    return out;
}

}  // namespace
#endif

std::array<std::int16_t, 16> fdct_4x4(const std::array<std::int16_t, 16>& d) noexcept {
#if defined(__SSE2__)
    const __m128i rows01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d.data()));
    const __m128i rows23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d.data() + 8));
    // Wider residuals fall through to the scalar form, whose 64-bit arithmetic can hold them.
    if (fits_16_bit_passes(rows01, rows23)) return fdct_4x4_sse2(rows01, rows23);
#endif
    return fdct_4x4_scalar(d);
}

std::array<std::int16_t, 16> fdct_4x4_of(const std::uint8_t* source, std::size_t source_stride,
                                         const std::uint8_t* prediction, std::size_t prediction_stride) noexcept {
#if defined(__SSE2__)
    // Differences of 8-bit samples always fit the 16-bit passes.
    const auto row = [](const std::uint8_t* p) {
        std::int32_t v;
        // Copies exactly four bytes, with no demand on alignment and no read past the end of a
        // row.
        std::memcpy(&v, p, 4);
        return _mm_cvtsi32_si128(v);
    };
    const auto rows = [&](const std::uint8_t* p, std::size_t stride, std::size_t r) {
        return _mm_unpacklo_epi32(row(p + r * stride), row(p + (r + 1) * stride));
    };
    const __m128i zero = _mm_setzero_si128();
    // With both strides at 4 the samples are contiguous, so one 16-byte load per block replaces
    // four row loads.
    if (source_stride == 4 && prediction_stride == 4) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source));
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prediction));
        return fdct_4x4_sse2(_mm_sub_epi16(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(p, zero)),
                             _mm_sub_epi16(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(p, zero)));
    }
    const __m128i s01 = _mm_unpacklo_epi8(rows(source, source_stride, 0), zero);
    const __m128i s23 = _mm_unpacklo_epi8(rows(source, source_stride, 2), zero);
    const __m128i p01 = _mm_unpacklo_epi8(rows(prediction, prediction_stride, 0), zero);
    const __m128i p23 = _mm_unpacklo_epi8(rows(prediction, prediction_stride, 2), zero);
    return fdct_4x4_sse2(_mm_sub_epi16(s01, p01), _mm_sub_epi16(s23, p23));
#else
    std::array<std::int16_t, 16> d{};
    for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t c = 0; c < 4; ++c)
            d[4 * r + c] = static_cast<std::int16_t>(source[r * source_stride + c] - prediction[r * prediction_stride + c]);
    return fdct_4x4_scalar(d);
#endif
}

std::array<std::int16_t, 16> fdct_4x4_scalar(const std::array<std::int16_t, 16>& d) noexcept {
    // 64-bit: a residual beyond 8-bit samples would overflow 32 bits in the second pass.
    std::array<std::int64_t, 16> t{};
    // Pass one works along the rows and leaves results scaled by about 8. A flat residual of 1
    // gives t[4r] = (2 + 2) x 8 = 32 in each row, and the second pass turns that into a DC of (128
    // + 7) >> 4 = 8.
    for (int r = 0; r < 4; ++r) {
        const std::int64_t d0 = d[4 * r], d1 = d[4 * r + 1], d2 = d[4 * r + 2], d3 = d[4 * r + 3];
        const std::int64_t a0 = d0 + d3, a1 = d1 + d2, a2 = d1 - d2, a3 = d0 - d3;
        t[4 * r] = (a0 + a1) * 8;
        // The rounding constants are part of the exact rule and show in the output. A zero
        // residual gives 1812 >> 9 = 3 here in every row, and the second pass makes (12 + 7) >> 4
        // = 1 of them, so coefficient 1 is 1 and not 0.
        t[4 * r + 1] = (a2 * 2217 + a3 * 5352 + 1812) >> 9;
        t[4 * r + 2] = (a0 - a1) * 8;
        t[4 * r + 3] = (a3 * 2217 - a2 * 5352 + 937) >> 9;
    }
    std::array<std::int16_t, 16> out{};
    for (int c = 0; c < 4; ++c) {
        const std::int64_t a0 = t[c] + t[12 + c], a1 = t[4 + c] + t[8 + c];
        const std::int64_t a2 = t[4 + c] - t[8 + c], a3 = t[c] - t[12 + c];
        out[c] = static_cast<std::int16_t>((a0 + a1 + 7) >> 4);
        // The extra 1 depends on a3 before scaling. With a2 = 0 and a3 = 1 the shifted part is
        // (5352 + 12000) >> 16 = 0 and the result is 1.
        out[4 + c] = static_cast<std::int16_t>(((a2 * 2217 + a3 * 5352 + 12000) >> 16) + (a3 != 0 ? 1 : 0));
        out[8 + c] = static_cast<std::int16_t>((a0 - a1 + 7) >> 4);
        out[12 + c] = static_cast<std::int16_t>((a3 * 2217 - a2 * 5352 + 51000) >> 16);
    }
    return out;
}

namespace {

bool ac_is_zero(const std::array<std::int16_t, 16>& in) noexcept {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i a = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data())), zero);
    const __m128i b = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + 8)), zero);
    // Setting bit 0 makes the DC count as zero whatever it holds, so the test covers positions 1
    // to 15.
    return (_mm_movemask_epi8(_mm_packs_epi16(a, b)) | 1) == 0xFFFF;  // position 0 is the DC
#else
    return std::all_of(in.begin() + 1, in.end(), [](std::int16_t v) { return v == 0; });
#endif
}

// Products in 64 bits: the second pass of extreme coefficients passes 32 bits.
constexpr std::int32_t m1(std::int32_t x) { return x + static_cast<std::int32_t>((std::int64_t{x} * 20091) >> 16); }
// Multiplies by 35468 / 65536, about 0.541, rounding down: 100 gives 54 and -100 gives -55. m1
// multiplies by about 1.307 in the same way, adding x separately, so 100 gives 130.
constexpr std::int32_t m2(std::int32_t x) { return static_cast<std::int32_t>((std::int64_t{x} * 35468) >> 16); }

}  // namespace

std::array<std::uint8_t, 16> idct_add_4x4(const std::array<std::uint8_t, 16>& prediction,
                                          const std::array<std::int16_t, 16>& in) noexcept {
    // Most candidate blocks quantise to nothing or to a DC alone; both passes then add one value
    // to every sample.
    if (ac_is_zero(in)) {
        if (in[0] == 0) return prediction;
        // Same rounding as the full transform, where a lone DC passes through the first pass
        // unchanged. A DC of 8 adds (8 + 4) >> 3 = 1 to each sample.
        const std::int32_t v = (in[0] + 4) >> 3;
        std::array<std::uint8_t, 16> out{};
        for (std::size_t k = 0; k < 16; ++k) out[k] = static_cast<std::uint8_t>(std::clamp(prediction[k] + v, 0, 255));
        return out;
    }
    // `out` is used only when the call reports success; otherwise the 32-bit passes below compute
    // the block from the start.
    if (std::array<std::uint8_t, 16> out; native::transform::idct4x4_add_lanes(in, prediction, out)) return out;
    std::array<std::int32_t, 16> e{};  // e[4 * row + column]
    // Columns first, then rows. m1 and m2 round down, so swapping the passes could change the
    // samples.
    for (int i = 0; i < 4; ++i) {
        const std::int32_t c0 = in[i], c1 = in[4 + i], c2 = in[8 + i], c3 = in[12 + i];
        const std::int32_t a = c0 + c2, b = c0 - c2;
        const std::int32_t c = m2(c1) - m1(c3), d = m1(c1) + m2(c3);
        e[i] = a + d;
        e[4 + i] = b + c;
        e[8 + i] = b - c;
        e[12 + i] = a - d;
    }
    std::array<std::uint8_t, 16> out{};
    for (int j = 0; j < 4; ++j) {
        const std::int32_t* row = &e[4 * j];
        // The rounding term goes in once here and reaches the four outputs through a and b, ahead
        // of the shift by 3.
        const std::int32_t dc = row[0] + 4;
        const std::int32_t a = dc + row[2], b = dc - row[2];
        const std::int32_t c = m2(row[1]) - m1(row[3]), d = m1(row[1]) + m2(row[3]);
        // The shift rounds towards minus infinity, and the clamp is applied after the prediction
        // is added, so a negative residual is kept until then.
        const std::int32_t v[4] = {(a + d) >> 3, (b + c) >> 3, (b - c) >> 3, (a - d) >> 3};
        for (int k = 0; k < 4; ++k)
            out[4 * j + k] = static_cast<std::uint8_t>(std::clamp(prediction[4 * j + k] + v[k], 0, 255));
    }
    return out;
}

}  // namespace tarnwick::codecs::webp::encode::vp8::dct
