// Encoder colour kernels: whole-image RGB to YCbCr, the one-pass 4:2:0 converter, the 4:2:0 row
// reduction and the 16 x 2 packet of the streaming encoder.
// See also: encode/color.cpp (the checkpointed forms), encode/mod.hpp.

#include "codecs/jpeg/color_encode.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
#endif

// Pixels [0, n) of rgb into the three planes starting at their index 0.
void convert_run(const std::uint8_t* rgb, std::size_t n, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr) {
    std::size_t i = 0;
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

}  // namespace

YCbCrPlanes rgb_to_ycbcr_batch(std::span<const std::uint8_t> rgb, std::size_t width, std::size_t height) {
    const std::size_t total = width * height;
    YCbCrPlanes p{std::vector<std::uint8_t>(total), std::vector<std::uint8_t>(total), std::vector<std::uint8_t>(total)};
    const std::size_t n = std::min(rgb.size() / 3, total);
    convert_run(rgb.data(), n, p.y.data(), p.cb.data(), p.cr.data());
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

void rgb_to_ycbcr_420_packet(std::span<std::uint8_t, 48> out, std::span<const std::uint8_t, 48> top,
                             std::span<const std::uint8_t, 48> bottom) {
#if defined(__SSE2__)
    // Per 8 pixels: luma stored, chroma of both rows summed per pixel, then pairwise with the bias.
    const __m128i bias = _mm_set_epi32(2, 1, 2, 1);
    Wide8 tops[2], bottoms[2];
    convert16(top.data(), tops[0], tops[1]);
    convert16(bottom.data(), bottoms[0], bottoms[1]);
    for (std::size_t half = 0; half < 2; ++half) {
        const Wide8& t = tops[half];
        const Wide8& b = bottoms[half];
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out.data() + 8 * half), t.y);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out.data() + 16 + 8 * half), b.y);
        const auto pairs = [&](__m128i lo, __m128i hi) {
            const __m128 l = _mm_castsi128_ps(lo), h = _mm_castsi128_ps(hi);
            const __m128i even = _mm_castps_si128(_mm_shuffle_ps(l, h, _MM_SHUFFLE(2, 0, 2, 0)));
            const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(l, h, _MM_SHUFFLE(3, 1, 3, 1)));
            return _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(even, odd), bias), 2);
        };
        const __m128i cb = pairs(_mm_add_epi32(t.cb_lo, b.cb_lo), _mm_add_epi32(t.cb_hi, b.cb_hi));
        const __m128i cr = pairs(_mm_add_epi32(t.cr_lo, b.cr_lo), _mm_add_epi32(t.cr_hi, b.cr_hi));
        const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(cb, cr), _mm_setzero_si128());
        const auto word = static_cast<std::uint64_t>(_mm_cvtsi128_si64(packed));
        for (std::size_t j = 0; j < 4; ++j) {
            out[32 + 4 * half + j] = static_cast<std::uint8_t>(word >> (8 * j));
            out[40 + 4 * half + j] = static_cast<std::uint8_t>(word >> (8 * (j + 4)));
        }
    }
#else
    std::array<std::uint8_t, 32> cb, cr;
    convert_run(top.data(), 16, out.data(), cb.data(), cr.data());
    convert_run(bottom.data(), 16, out.data() + 16, cb.data() + 16, cr.data() + 16);
    for (std::size_t j = 0; j < 8; ++j) {
        out[32 + j] = average_2x2(cb[2 * j], cb[2 * j + 1], cb[16 + 2 * j], cb[17 + 2 * j], j);
        out[40 + j] = average_2x2(cr[2 * j], cr[2 * j + 1], cr[16 + 2 * j], cr[17 + 2 * j], j);
    }
#endif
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

}  // namespace tarnwick::codecs::jpeg::kernels
