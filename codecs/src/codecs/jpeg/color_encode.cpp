// Encoder colour kernels: whole-image RGB to YCbCr, the one-pass 4:2:0 converter, the 4:2:0 row
// reduction and the 16 x 2 packet of the streaming encoder.
// See also: encode/color.cpp (the checkpointed forms), encode/mod.hpp.

#include "codecs/jpeg/color_encode.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "codecs/cpu.hpp"
#include "codecs/huge_pages.hpp"
#include "codecs/lazy.hpp"

namespace tarnwick::codecs::jpeg::kernels {

namespace {

#if defined(__SSE2__)
// Products on 16-bit differences, so every weight fits one madd (the weights of each row sum to
// 65536 or 32768): Y = 65536 G + 19595 (R - G) + 7471 (B - G) + 32768,
// Cb = -11059 (R - B) - 21709 (G - B) + 8421375, Cr = -27439 (G - R) - 5329 (B - R) + 8421375.
inline __m128i weights(std::int16_t a, std::int16_t b) { return _mm_set_epi16(b, a, b, a, b, a, b, a); }

struct Wide8 {
    __m128i y, cb_lo, cb_hi, cr_lo, cr_hi;  // y: 8 bytes in the low half; chroma: 4 + 4 int32
};

// Eight pixels as 16-bit R, G, B lanes.
inline Wide8 convert8(__m128i r, __m128i g, __m128i b) {
    const __m128i zero = _mm_setzero_si128();
    const auto madd2 = [](__m128i u, __m128i v, __m128i w, bool high) {
        return _mm_madd_epi16(high ? _mm_unpackhi_epi16(u, v) : _mm_unpacklo_epi16(u, v), w);
    };
    const __m128i half = _mm_set1_epi32(32768), offset = _mm_set1_epi32(8421375);
    const __m128i rg = _mm_sub_epi16(r, g), bg = _mm_sub_epi16(b, g);
    const __m128i wy = weights(19595, 7471);
    const __m128i y_lo = _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(madd2(rg, bg, wy, false), _mm_unpacklo_epi16(zero, g)), half), 16);
    const __m128i y_hi = _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(madd2(rg, bg, wy, true), _mm_unpackhi_epi16(zero, g)), half), 16);
    const __m128i y16 = _mm_packs_epi32(y_lo, y_hi);
    const __m128i rb = _mm_sub_epi16(r, b), gb = _mm_sub_epi16(g, b);
    const __m128i wcb = weights(-11059, -21709);
    const __m128i gr = _mm_sub_epi16(g, r), br = _mm_sub_epi16(b, r);
    const __m128i wcr = weights(-27439, -5329);
    Wide8 o;
    o.y = _mm_packus_epi16(y16, y16);
    o.cb_lo = _mm_srli_epi32(_mm_add_epi32(madd2(rb, gb, wcb, false), offset), 16);
    o.cb_hi = _mm_srli_epi32(_mm_add_epi32(madd2(rb, gb, wcb, true), offset), 16);
    o.cr_lo = _mm_srli_epi32(_mm_add_epi32(madd2(gr, br, wcr, false), offset), 16);
    o.cr_hi = _mm_srli_epi32(_mm_add_epi32(madd2(gr, br, wcr, true), offset), 16);
    return o;
}

inline Wide8 convert8(const std::uint8_t* p) {
    return convert8(_mm_set_epi16(p[21], p[18], p[15], p[12], p[9], p[6], p[3], p[0]),
                    _mm_set_epi16(p[22], p[19], p[16], p[13], p[10], p[7], p[4], p[1]),
                    _mm_set_epi16(p[23], p[20], p[17], p[14], p[11], p[8], p[5], p[2]));
}

// 16 interleaved pixels (48 bytes) into R, G, B byte vectors: four rounds of interleaving each
// register's low half with the next register's high half take byte 3i + c to lane i of register c.
inline void deinterleave16(const std::uint8_t* p, __m128i& r, __m128i& g, __m128i& b) {
    __m128i t0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i t1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    __m128i t2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    for (int round = 0; round < 4; ++round) {
        const __m128i u0 = _mm_unpacklo_epi8(t0, _mm_unpackhi_epi64(t1, t1));
        const __m128i u1 = _mm_unpacklo_epi8(_mm_unpackhi_epi64(t0, t0), t2);
        const __m128i u2 = _mm_unpacklo_epi8(t1, _mm_unpackhi_epi64(t2, t2));
        t0 = u0;
        t1 = u1;
        t2 = u2;
    }
    r = t0;
    g = t1;
    b = t2;
}

// 16 pixels as two groups of eight.
inline void convert16(const std::uint8_t* p, Wide8& first, Wide8& second) {
    __m128i r, g, b;
    deinterleave16(p, r, g, b);
    const __m128i zero = _mm_setzero_si128();
    first = convert8(_mm_unpacklo_epi8(r, zero), _mm_unpacklo_epi8(g, zero), _mm_unpacklo_epi8(b, zero));
    second = convert8(_mm_unpackhi_epi8(r, zero), _mm_unpackhi_epi8(g, zero), _mm_unpackhi_epi8(b, zero));
}

inline void store8(std::uint8_t* out, __m128i lo, __m128i hi) {
    const __m128i w = _mm_packs_epi32(lo, hi);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(w, w));
}

// Sums of horizontal pairs of the eight 32-bit samples of pixels 0-3 (`lo`) and 4-7 (`hi`).
inline __m128i sum_pairs(__m128i lo, __m128i hi) {
    const __m128 l = _mm_castsi128_ps(lo), h = _mm_castsi128_ps(hi);
    const __m128i even = _mm_castps_si128(_mm_shuffle_ps(l, h, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(l, h, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm_add_epi32(even, odd);
}
#endif

// The source 2 KiB ahead of a conversion step (its 96 bytes), which the hardware alone leaves
// waiting on memory. An address, never a pointer: it may lie past the buffer.
inline void prefetch_step_ahead(const std::uint8_t* at) {
    const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(at) + 2048;
    __builtin_prefetch(reinterpret_cast<const void*>(ahead));
    __builtin_prefetch(reinterpret_cast<const void*>(ahead + 64));
}

ColorKernel& active_color_kernel() noexcept;
#if defined(__x86_64__)
std::size_t convert_run_avx2(const std::uint8_t* rgb, std::size_t n, std::uint8_t* y, std::uint8_t* cb,
                             std::uint8_t* cr);
std::size_t convert_422_avx2(const std::uint8_t* rgb, std::size_t n, std::uint8_t* y, std::uint8_t* cb,
                             std::uint8_t* cr);
#endif

// Pixels [0, n) of rgb into the three planes starting at their index 0.
void convert_run(const std::uint8_t* rgb, std::size_t n, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr) {
    std::size_t i = 0;
#if defined(__x86_64__)
    if (active_color_kernel() == ColorKernel::Avx2) i = convert_run_avx2(rgb, n, y, cb, cr);
#endif
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        Wide8 parts[2];
        convert16(rgb + 3 * i, parts[0], parts[1]);
        for (std::size_t h = 0; h < 2; ++h) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(y + i + 8 * h), parts[h].y);
            store8(cb + i + 8 * h, parts[h].cb_lo, parts[h].cb_hi);
            store8(cr + i + 8 * h, parts[h].cr_lo, parts[h].cr_hi);
        }
    }
    for (; i + 8 <= n; i += 8) {
        const Wide8 w = convert8(rgb + 3 * i);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y + i), w.y);
        store8(cb + i, w.cb_lo, w.cb_hi);
        store8(cr + i, w.cr_lo, w.cr_hi);
    }
#endif
    for (; i < n; ++i) {
        const std::uint32_t r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
        y[i] = rgb_to_y(r, g, b);
        cb[i] = rgb_to_cb(r, g, b);
        cr[i] = rgb_to_cr(r, g, b);
    }
}

// Both rows of packet c asked for 1 KiB ahead: left to itself the hardware kept the packets'
// loads waiting on memory for a third of the 4:2:0 route's time. Addresses, never pointers,
// since they pass the rows' end.
[[gnu::always_inline]] inline void prefetch_packet(const std::uint8_t* top, const std::uint8_t* bottom, std::size_t c) {
    for (const std::uint8_t* row : {top, bottom})
        __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(row) + 48 * c + 1024));
}

#if defined(__x86_64__)
// The 256-bit values pass only between inlined AVX2 helpers: no call sees the ABI note.
#pragma GCC diagnostic ignored "-Wpsabi"

// The packet in 256-bit lanes, the upper row in the low lane and the lower one in the high lane:
// the products, sums and biases of the SSE2 form above, so the same bytes.
struct PacketShuffles {
    // Byte i of channel c gathered from register s (3i + c = 16s + offset), -128 elsewhere.
    alignas(16) std::int8_t mask[3][3][16];
};
constexpr PacketShuffles PACKET_SHUFFLES = [] {
    PacketShuffles t{};
    for (int c = 0; c < 3; ++c)
        for (int s = 0; s < 3; ++s)
            for (int i = 0; i < 16; ++i) {
                const int src = 3 * i + c;
                t.mask[c][s][i] = static_cast<std::int8_t>(src / 16 == s ? src % 16 : -128);
            }
    return t;
}();

#define TW_AVX2 [[gnu::target("avx2")]] inline

TW_AVX2 __m256i pair_weights(std::int16_t a, std::int16_t b) {
    return _mm256_set1_epi32(static_cast<std::int32_t>((std::uint32_t{static_cast<std::uint16_t>(b)} << 16) |
                                                       static_cast<std::uint16_t>(a)));
}

// Bytes `at` .. at + 15 of both rows, the upper one in the low lane.
TW_AVX2 __m256i both_rows(const std::uint8_t* top, const std::uint8_t* bottom, std::size_t at) {
    const __m128i upper = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + at));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(upper),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + at)), 1);
}

// Pixels 0-3 | 8-11 in the low products, 4-7 | 12-15 in the high ones; the packs undo it.
TW_AVX2 __m256i madd_pairs(__m256i u, __m256i v, __m256i w, bool high) {
    return _mm256_madd_epi16(high ? _mm256_unpackhi_epi16(u, v) : _mm256_unpacklo_epi16(u, v), w);
}

TW_AVX2 __m256i chroma_of(__m256i u, __m256i v, __m256i w, bool high) {
    return _mm256_srli_epi32(_mm256_add_epi32(madd_pairs(u, v, w, high), _mm256_set1_epi32(8421375)), 16);
}

// Even and odd pixels of each pair averaged with the bias: outputs 0-3 in the low lane, 4-7 in
// the high one.
TW_AVX2 __m256i average_pairs(__m256i lo, __m256i hi) {
    const __m256 l = _mm256_castsi256_ps(lo), u = _mm256_castsi256_ps(hi);
    const __m256i even = _mm256_castps_si256(_mm256_shuffle_ps(l, u, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256i odd = _mm256_castps_si256(_mm256_shuffle_ps(l, u, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(even, odd), _mm256_setr_epi32(1, 2, 1, 2, 1, 2, 1, 2)), 2);
}

// The three channels of 16 pixels per lane (48 bytes from each of `first` and `second`), as bytes.
TW_AVX2 void channels_of(const std::uint8_t* first, const std::uint8_t* second, __m256i (&channel)[3]) {
    const __m256i src[3] = {both_rows(first, second, 0), both_rows(first, second, 16), both_rows(first, second, 32)};
#pragma GCC unroll 3
    for (int c = 0; c < 3; ++c) {
        __m256i v = _mm256_setzero_si256();
#pragma GCC unroll 3
        for (int s = 0; s < 3; ++s) {
            const __m256i m = _mm256_broadcastsi128_si256(
                _mm_load_si128(reinterpret_cast<const __m128i*>(PACKET_SHUFFLES.mask[c][s])));
            v = _mm256_or_si256(v, _mm256_shuffle_epi8(src[s], m));
        }
        channel[c] = v;
    }
}

// Lane `h` of each channel (16 pixels) widened to 16 bits.
TW_AVX2 __m256i widened(__m256i channel, int h) {
    return _mm256_cvtepu8_epi16(h == 0 ? _mm256_castsi256_si128(channel) : _mm256_extracti128_si256(channel, 1));
}

// 16 pixels: Y in 16-bit lanes in pixel order, chroma in 32-bit lanes in the madd order.
struct Wide16 {
    __m256i y, cb_lo, cb_hi, cr_lo, cr_hi;
};
TW_AVX2 Wide16 convert16_avx2(__m256i r, __m256i g, __m256i b) {
    const __m256i zero = _mm256_setzero_si256(), half = _mm256_set1_epi32(32768);
    const __m256i wy = pair_weights(19595, 7471), wcb = pair_weights(-11059, -21709), wcr = pair_weights(-27439, -5329);
    const __m256i rg = _mm256_sub_epi16(r, g), bg = _mm256_sub_epi16(b, g);
    const __m256i y_lo = _mm256_srli_epi32(
        _mm256_add_epi32(_mm256_add_epi32(madd_pairs(rg, bg, wy, false), _mm256_unpacklo_epi16(zero, g)), half), 16);
    const __m256i y_hi = _mm256_srli_epi32(
        _mm256_add_epi32(_mm256_add_epi32(madd_pairs(rg, bg, wy, true), _mm256_unpackhi_epi16(zero, g)), half), 16);
    const __m256i rb = _mm256_sub_epi16(r, b), gb = _mm256_sub_epi16(g, b);
    const __m256i gr = _mm256_sub_epi16(g, r), br = _mm256_sub_epi16(b, r);
    return {_mm256_packs_epi32(y_lo, y_hi), chroma_of(rb, gb, wcb, false), chroma_of(rb, gb, wcb, true),
            chroma_of(gr, br, wcr, false), chroma_of(gr, br, wcr, true)};
}

// One packet: Y of the upper and lower rows, then Cb and Cr, each stored where its row goes.
[[gnu::target("avx2"), gnu::always_inline]] inline void packet_avx2(const std::uint8_t* top, const std::uint8_t* bottom,
                                                                    std::uint8_t* y_top, std::uint8_t* y_bottom,
                                                                    std::uint8_t* cb, std::uint8_t* cr) {
    __m256i channel[3];
    channels_of(top, bottom, channel);
    const __m256i zero = _mm256_setzero_si256();
    __m256i cb_lo = zero, cb_hi = zero, cr_lo = zero, cr_hi = zero;
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
        const Wide16 v = convert16_avx2(widened(channel[0], h), widened(channel[1], h), widened(channel[2], h));
        const __m256i y8 = _mm256_packus_epi16(v.y, zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(h == 0 ? y_top : y_bottom),
                         _mm256_castsi256_si128(_mm256_permute4x64_epi64(y8, _MM_SHUFFLE(3, 1, 2, 0))));
        cb_lo = _mm256_add_epi32(cb_lo, v.cb_lo);
        cb_hi = _mm256_add_epi32(cb_hi, v.cb_hi);
        cr_lo = _mm256_add_epi32(cr_lo, v.cr_lo);
        cr_hi = _mm256_add_epi32(cr_hi, v.cr_hi);
    }
    const __m256i bytes = _mm256_packus_epi16(
        _mm256_packs_epi32(average_pairs(cb_lo, cb_hi), average_pairs(cr_lo, cr_hi)), zero);
    const __m128i ordered =
        _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cb), ordered);
    _mm_storeh_pd(reinterpret_cast<double*>(cr), _mm_castsi128_pd(ordered));
}

[[gnu::target("avx2")]] void packets_avx2(const std::uint8_t* top, const std::uint8_t* bottom, std::size_t count,
                                          std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* cb,
                                          std::uint8_t* cr) {
    for (std::size_t c = 0; c < count; ++c) {
        prefetch_packet(top, bottom, c);
        packet_avx2(top + 48 * c, bottom + 48 * c, y_top + 16 * c, y_bottom + 16 * c, cb + 8 * c, cr + 8 * c);
    }
}

// Whole rows and planes take a shorter way than the packet: one pixel per 32-bit lane, gathered
// from the interleaved bytes by one shuffle into (R, G) and one into (B, G) 16-bit pairs, so each
// channel is two multiply-adds. The weights are the rule's exactly, rearranged to fit 16 bits:
// Y = 19595 R + 19235 G + 7471 B + 19235 G + 32768; Cb and Cr are 8421375 minus the negated form
// (-32768 fits where 32768 does not). Sums stay within 32 bits, so the bytes are the rule's.
struct DirectShuffles {
    alignas(32) std::int8_t rg[32];
    alignas(32) std::int8_t bg[32];
};
// Pixels 0-3 of a group of eight at bytes 0-11 of the low lane's load, pixels 4-7 at bytes 4-15 of
// the high lane's (loaded 8 bytes later, so no load reaches past the group's 24 bytes + 8).
constexpr DirectShuffles DIRECT_SHUFFLES = [] {
    DirectShuffles t{};
    for (int lane = 0; lane < 2; ++lane)
        for (int p = 0; p < 4; ++p) {
            const int at = 16 * lane + 4 * p, base = 4 * lane + 3 * p;
            const std::int8_t rg[4] = {static_cast<std::int8_t>(base), -128, static_cast<std::int8_t>(base + 1), -128};
            const std::int8_t bg[4] = {static_cast<std::int8_t>(base + 2), -128, static_cast<std::int8_t>(base + 1), -128};
            for (int k = 0; k < 4; ++k) {
                t.rg[at + k] = rg[k];
                t.bg[at + k] = bg[k];
            }
        }
    return t;
}();

// r R + g1 G + b B + g2 G per 32-bit lane of the (R, G) and (B, G) pairs.
TW_AVX2 __m256i linear_form(__m256i rg, __m256i bg, std::int16_t r, std::int16_t g1, std::int16_t b, std::int16_t g2) {
    return _mm256_add_epi32(_mm256_madd_epi16(rg, pair_weights(r, g1)), _mm256_madd_epi16(bg, pair_weights(b, g2)));
}

// Eight pixels (24 bytes at p): Y, Cb, Cr in 32-bit lanes, pixels 0-3 low and 4-7 high.
struct Direct8 {
    __m256i y, cb, cr;
};
TW_AVX2 Direct8 convert8_direct(const std::uint8_t* p) {
    const __m256i src = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)), 1);
    const __m256i rg = _mm256_shuffle_epi8(src, _mm256_load_si256(reinterpret_cast<const __m256i*>(DIRECT_SHUFFLES.rg)));
    const __m256i bg = _mm256_shuffle_epi8(src, _mm256_load_si256(reinterpret_cast<const __m256i*>(DIRECT_SHUFFLES.bg)));
    const __m256i offset = _mm256_set1_epi32(8421375);
    return {_mm256_srli_epi32(
                _mm256_add_epi32(linear_form(rg, bg, 19595, 19235, 7471, 19235), _mm256_set1_epi32(32768)), 16),
            _mm256_srli_epi32(_mm256_sub_epi32(offset, linear_form(rg, bg, 11059, 21709, -32768, 0)), 16),
            _mm256_srli_epi32(_mm256_sub_epi32(offset, linear_form(rg, bg, -32768, 27439, 5329, 0)), 16)};
}

// Four groups' 32-bit samples (values 0-255) as 32 bytes in pixel order.
TW_AVX2 __m256i bytes_of(__m256i g0, __m256i g1, __m256i g2, __m256i g3) {
    // Dwords: 0-3, 8-11, 16-19, 24-27 | 4-7, 12-15, 20-23, 28-31.
    const __m256i b = _mm256_packus_epi16(_mm256_packs_epi32(g0, g1), _mm256_packs_epi32(g2, g3));
    return _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Sums of the horizontal pairs of chroma samples of groups a and b, with the 4:2:2 bias and halved:
// outputs 0, 1, 4, 5 of the pair of groups in the low lane, 2, 3, 6, 7 in the high one.
TW_AVX2 __m256i halved_pairs(__m256i a, __m256i b) {
    const __m256i sums = _mm256_madd_epi16(_mm256_packs_epi32(a, b), _mm256_set1_epi16(1));
    return _mm256_srli_epi32(_mm256_add_epi32(sums, _mm256_setr_epi32(0, 1, 0, 1, 0, 1, 0, 1)), 1);
}

// Whole rows and planes, 32 pixels a step, with full-size chroma or (Halved) each pair of chroma
// samples averaged with bias 0 at even outputs and 1 at odd ones; returns how many pixels it
// converted.
template <bool Halved>
[[gnu::target("avx2")]] std::size_t convert_rows_avx2(const std::uint8_t* rgb, std::size_t n, std::uint8_t* y,
                                                       std::uint8_t* cb, std::uint8_t* cr) {
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        prefetch_step_ahead(rgb + 3 * i);
        Direct8 g[4];
        for (std::size_t k = 0; k < 4; ++k) g[k] = convert8_direct(rgb + 3 * i + 24 * k);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + i), bytes_of(g[0].y, g[1].y, g[2].y, g[3].y));
        if constexpr (Halved) {
            const __m256i cb16 = _mm256_packs_epi32(halved_pairs(g[0].cb, g[1].cb), halved_pairs(g[2].cb, g[3].cb));
            const __m256i cr16 = _mm256_packs_epi32(halved_pairs(g[0].cr, g[1].cr), halved_pairs(g[2].cr, g[3].cr));
            // Byte pairs (0,1), (4,5), (8,9), (12,13) of Cb, then of Cr, in the low lane; (2,3),
            // (6,7) ... in the high one: interleaving the lanes' 16-bit words puts them in order.
            const __m256i c8 = _mm256_packus_epi16(cb16, cr16);
            const __m128i low = _mm256_castsi256_si128(c8), high = _mm256_extracti128_si256(c8, 1);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(cb + i / 2), _mm_unpacklo_epi16(low, high));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(cr + i / 2), _mm_unpackhi_epi16(low, high));
        } else {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(cb + i), bytes_of(g[0].cb, g[1].cb, g[2].cb, g[3].cb));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(cr + i), bytes_of(g[0].cr, g[1].cr, g[2].cr, g[3].cr));
        }
    }
    return i;
}

std::size_t convert_run_avx2(const std::uint8_t* rgb, std::size_t n, std::uint8_t* y, std::uint8_t* cb,
                             std::uint8_t* cr) {
    return convert_rows_avx2<false>(rgb, n, y, cb, cr);
}
std::size_t convert_422_avx2(const std::uint8_t* rgb, std::size_t n, std::uint8_t* y, std::uint8_t* cb,
                             std::uint8_t* cr) {
    return convert_rows_avx2<true>(rgb, n, y, cb, cr);
}
#undef TW_AVX2
#endif

// The baseline packet: 16 x 2 pixels to Y of both rows, 8 Cb and 8 Cr, each stored where its row goes.
void packet(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top, std::uint8_t* y_bottom,
            std::uint8_t* cb, std::uint8_t* cr) {
#if defined(__SSE2__)
    // Per 8 pixels: luma stored, chroma of both rows summed per pixel, then pairwise with the bias.
    const __m128i bias = _mm_set_epi32(2, 1, 2, 1);
    Wide8 tops[2], bottoms[2];
    convert16(top, tops[0], tops[1]);
    convert16(bottom, bottoms[0], bottoms[1]);
    for (std::size_t half = 0; half < 2; ++half) {
        const Wide8& t = tops[half];
        const Wide8& b = bottoms[half];
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y_top + 8 * half), t.y);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y_bottom + 8 * half), b.y);
        const auto pairs = [&](__m128i lo, __m128i hi) {
            return _mm_srli_epi32(_mm_add_epi32(sum_pairs(lo, hi), bias), 2);
        };
        const __m128i cbs = pairs(_mm_add_epi32(t.cb_lo, b.cb_lo), _mm_add_epi32(t.cb_hi, b.cb_hi));
        const __m128i crs = pairs(_mm_add_epi32(t.cr_lo, b.cr_lo), _mm_add_epi32(t.cr_hi, b.cr_hi));
        const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(cbs, crs), _mm_setzero_si128());
        const auto word = static_cast<std::uint64_t>(_mm_cvtsi128_si64(packed));
        for (std::size_t j = 0; j < 4; ++j) {
            cb[4 * half + j] = static_cast<std::uint8_t>(word >> (8 * j));
            cr[4 * half + j] = static_cast<std::uint8_t>(word >> (8 * (j + 4)));
        }
    }
#else
    std::array<std::uint8_t, 32> full_cb, full_cr;
    convert_run(top, 16, y_top, full_cb.data(), full_cr.data());
    convert_run(bottom, 16, y_bottom, full_cb.data() + 16, full_cr.data() + 16);
    for (std::size_t j = 0; j < 8; ++j) {
        cb[j] = average_2x2(full_cb[2 * j], full_cb[2 * j + 1], full_cb[16 + 2 * j], full_cb[17 + 2 * j], j);
        cr[j] = average_2x2(full_cr[2 * j], full_cr[2 * j + 1], full_cr[16 + 2 * j], full_cr[17 + 2 * j], j);
    }
#endif
}

constinit Lazy<ColorKernel> g_color_encode_kernel;

ColorKernel& active_color_kernel() noexcept {
    return g_color_encode_kernel.get([] { return cpu::has_avx2() ? ColorKernel::Avx2 : ColorKernel::Plain; });
}

}  // namespace

YCbCrPlanes rgb_to_ycbcr_batch(std::span<const std::uint8_t> rgb, std::size_t width, std::size_t height) {
    const std::size_t total = width * height;
    // Every byte is written below, so the planes are not zero-filled first.
    YCbCrPlanes p{memory::huge_uninitialized_bytes(total), memory::huge_uninitialized_bytes(total),
                  memory::huge_uninitialized_bytes(total)};
    const std::size_t n = std::min(rgb.size() / 3, total);
    convert_run(rgb.data(), n, p.y.data(), p.cb.data(), p.cr.data());
    for (auto* plane : {&p.y, &p.cb, &p.cr}) std::fill(plane->begin() + static_cast<std::ptrdiff_t>(n), plane->end(), 0);
    return p;
}

void downsample_420_rows(std::span<const std::uint8_t> row0, std::span<const std::uint8_t> row1, std::size_t n,
                         std::span<std::uint8_t> out, std::size_t offset) {
    const std::size_t total = (n + 7) / 8 * 8;
    if (total == 0) return;
    const auto dst = out.subspan(offset, total);
    const std::size_t len = row0.size();
    const std::size_t direct = std::min(total, len / 16 * 8);  // groups whose 16 inputs all exist
    for (std::size_t j = 0; j < direct; ++j) {
        dst[j] = average_2x2(row0[2 * j], row0[2 * j + 1], row1[2 * j], row1[2 * j + 1], j);
    }
    for (std::size_t j = direct; j < total; ++j) {
        const std::size_t c0 = std::min(2 * j, len - 1), c1 = std::min(2 * j + 1, len - 1);
        dst[j] = average_2x2(row0[c0], row0[c1], row1[c0], row1[c1], j);
    }
}

void rgb_to_ycbcr_row(std::span<const std::uint8_t> rgb, std::size_t n, std::span<std::uint8_t> y,
                      std::span<std::uint8_t> cb, std::span<std::uint8_t> cr) {
    convert_run(rgb.first(3 * n).data(), n, y.first(n).data(), cb.first(n).data(), cr.first(n).data());
}

void rgb_to_ycbcr_422_row(std::span<const std::uint8_t> rgb, std::size_t n, std::span<std::uint8_t> y,
                          std::span<std::uint8_t> cb, std::span<std::uint8_t> cr) {
    const std::size_t cw = 8 * ((n + 15) / 16);
    const std::uint8_t* src = rgb.first(3 * n).data();
    std::uint8_t* yd = y.first(n).data();
    std::uint8_t* cbd = cb.first(cw).data();
    std::uint8_t* crd = cr.first(cw).data();
    std::size_t i = 0;
#if defined(__x86_64__)
    if (active_color_kernel() == ColorKernel::Avx2) i = convert_422_avx2(src, n, yd, cbd, crd);
#endif
#if defined(__SSE2__)
    const __m128i bias = _mm_set_epi32(1, 0, 1, 0);
    const auto halve = [&](__m128i lo, __m128i hi) { return _mm_srli_epi32(_mm_add_epi32(sum_pairs(lo, hi), bias), 1); };
    for (; i + 16 <= n; i += 16) {
        Wide8 parts[2];
        convert16(src + 3 * i, parts[0], parts[1]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(yd + i), parts[0].y);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(yd + i + 8), parts[1].y);
        const __m128i cb16 = _mm_packs_epi32(halve(parts[0].cb_lo, parts[0].cb_hi), halve(parts[1].cb_lo, parts[1].cb_hi));
        const __m128i cr16 = _mm_packs_epi32(halve(parts[0].cr_lo, parts[0].cr_hi), halve(parts[1].cr_lo, parts[1].cr_hi));
        const __m128i bytes = _mm_packus_epi16(cb16, cr16);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cbd + i / 2), bytes);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(crd + i / 2), _mm_srli_si128(bytes, 8));
    }
#endif
    // The rest (i is even here): columns past the row repeat its last pixel.
    for (std::size_t x = i; x < n; ++x) yd[x] = rgb_to_y(src[3 * x], src[3 * x + 1], src[3 * x + 2]);
    for (std::size_t j = i / 2; j < cw; ++j) {
        const std::uint8_t* a = src + 3 * std::min(2 * j, n - 1);
        const std::uint8_t* b = src + 3 * std::min(2 * j + 1, n - 1);
        const auto bias_j = static_cast<unsigned>(j & 1);
        cbd[j] = static_cast<std::uint8_t>((rgb_to_cb(a[0], a[1], a[2]) + rgb_to_cb(b[0], b[1], b[2]) + bias_j) >> 1);
        crd[j] = static_cast<std::uint8_t>((rgb_to_cr(a[0], a[1], a[2]) + rgb_to_cr(b[0], b[1], b[2]) + bias_j) >> 1);
    }
}

bool color_kernel_available(ColorKernel kernel) noexcept { return kernel != ColorKernel::Avx2 || cpu::has_avx2(); }

ColorKernel force_color_kernel(ColorKernel kernel) noexcept {
    const ColorKernel previous = active_color_kernel();
    if (color_kernel_available(kernel)) active_color_kernel() = kernel;
    return previous;
}

void rgb_to_ycbcr_420_packets(std::span<const std::uint8_t> top, std::span<const std::uint8_t> bottom,
                              std::size_t count, std::span<std::uint8_t> y_top, std::span<std::uint8_t> y_bottom,
                              std::span<std::uint8_t> cb, std::span<std::uint8_t> cr) {
    if (count == 0) return;
    const auto in = [&](std::span<const std::uint8_t> row) { return row.subspan(0, 48 * count).data(); };
    const auto luma = [&](std::span<std::uint8_t> row) { return row.subspan(0, 16 * count).data(); };
    const auto chroma = [&](std::span<std::uint8_t> row) { return row.subspan(0, 8 * count).data(); };
#if defined(__x86_64__)
    if (active_color_kernel() == ColorKernel::Avx2) {
        packets_avx2(in(top), in(bottom), count, luma(y_top), luma(y_bottom), chroma(cb), chroma(cr));
        return;
    }
#endif
    for (std::size_t c = 0; c < count; ++c) {
        prefetch_packet(in(top), in(bottom), c);
        packet(in(top) + 48 * c, in(bottom) + 48 * c, luma(y_top) + 16 * c, luma(y_bottom) + 16 * c,
               chroma(cb) + 8 * c, chroma(cr) + 8 * c);
    }
}

YCbCrPlanes rgb_to_ycbcr_420_batch(std::span<const std::uint8_t> rgb, std::size_t width, std::size_t height) {
    const std::size_t cw = 8 * ((width + 15) / 16), ch = (height + 1) / 2;
    YCbCrPlanes p{std::vector<std::uint8_t>(width * height), std::vector<std::uint8_t>(cw * ch),
                  std::vector<std::uint8_t>(cw * ch)};
    if (width == 0 || height == 0) return p;
    // Full-resolution chroma of one row pair only; the planes never exist at full size.
    std::vector<std::uint8_t> cb_rows(2 * width), cr_rows(2 * width);
    const std::span<const std::uint8_t> cb0(cb_rows.data(), width), cb1(cb_rows.data() + width, width);
    const std::span<const std::uint8_t> cr0(cr_rows.data(), width), cr1(cr_rows.data() + width, width);
    // A short buffer (never passed by the entry, which validates images) reads as black.
    std::vector<std::uint8_t> padded;
    std::span<const std::uint8_t> src = rgb;
    if (src.size() < 3 * width * height) {
        padded.assign(3 * width * height, 0);
        std::copy(rgb.begin(), rgb.end(), padded.begin());
        src = padded;
    }
    for (std::size_t y = 0; y < height; ++y) {
        const std::size_t parity = y & 1;
        convert_run(src.subspan(3 * width * y, 3 * width).data(), width, p.y.data() + width * y,
                    cb_rows.data() + parity * width, cr_rows.data() + parity * width);
        if (parity == 1) {
            downsample_420_rows(cb0, cb1, cw, p.cb, (y / 2) * cw);
            downsample_420_rows(cr0, cr1, cw, p.cr, (y / 2) * cw);
        } else if (y + 1 == height) {
            downsample_420_rows(cb0, cb0, cw, p.cb, (y / 2) * cw);
            downsample_420_rows(cr0, cr0, cw, p.cr, (y / 2) * cw);
        }
    }
    return p;
}

void cmyk_to_inverted_row(std::span<const std::uint8_t> cmyk, std::size_t n,
                          std::span<const std::span<std::uint8_t>, 4> out) {
    const std::uint8_t* src = cmyk.first(4 * n).data();
    std::array<std::uint8_t*, 4> dst;
    for (std::size_t c = 0; c < 4; ++c) dst[c] = out[c].first(n).data();
    std::size_t i = 0;
#if defined(__SSE2__)
    // 16 pixels a step: three rounds of byte interleaving gather each channel's eight samples of
    // a half, one of quadwords joins the halves; 255 - v is v with every bit flipped.
    const __m128i ones = _mm_set1_epi8(-1);
    for (; i + 16 <= n; i += 16) {
        __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(src + 4 * i) + 2048));
        __m128i halves[2][2];  // [half]: C and M of its eight pixels, then Y and K
        for (std::size_t h = 0; h < 2; ++h) {
            const std::uint8_t* p = src + 4 * i + 32 * h;
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
            const __m128i e0 = _mm_unpacklo_epi8(a, b), e1 = _mm_unpackhi_epi8(a, b);
            const __m128i f0 = _mm_unpacklo_epi8(e0, e1), f1 = _mm_unpackhi_epi8(e0, e1);
            halves[h][0] = _mm_unpacklo_epi8(f0, f1);
            halves[h][1] = _mm_unpackhi_epi8(f0, f1);
        }
        for (std::size_t c = 0; c < 4; ++c) {
            const __m128i lo = halves[0][c / 2], hi = halves[1][c / 2];
            const __m128i v = c % 2 == 0 ? _mm_unpacklo_epi64(lo, hi) : _mm_unpackhi_epi64(lo, hi);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[c] + i), _mm_xor_si128(v, ones));
        }
    }
#endif
    for (; i < n; ++i)
        for (std::size_t c = 0; c < 4; ++c) dst[c][i] = static_cast<std::uint8_t>(255 - src[4 * i + c]);
}

}  // namespace tarnwick::codecs::jpeg::kernels
