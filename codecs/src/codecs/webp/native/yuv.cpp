// VP8 colour conversion: chroma upsampled with the 9-3-3-1 interpolation, then YUV to RGB in fixed
// point.

#include "codecs/webp/native/yuv.hpp"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnwick::codecs::webp::native::yuv {

namespace {

// The upsampled chroma of one output row: pixel 0 and an even width's last pixel from one
// column, pixels 2k + 1 and 2k + 2 from columns k and k + 1 of the near and far rows.
void upsample(std::uint8_t* out, std::size_t width, const std::uint8_t* n, const std::uint8_t* f) noexcept {
    out[0] = static_cast<std::uint8_t>((12u * n[0] + 4u * f[0] + 8) >> 4);
    const std::size_t last = (width + 1) / 2 - 1;  // last chroma column
    std::size_t k = 0;
#if defined(__SSE2__)
    // Eight column pairs a step in 16-bit lanes (the sums stay below 4096), interleaved back.
    const __m128i zero = _mm_setzero_si128(), eight = _mm_set1_epi16(8);
    const auto load = [&](const std::uint8_t* p) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
    };
    const auto times = [](__m128i v, int m) { return _mm_mullo_epi16(v, _mm_set1_epi16(static_cast<short>(m))); };
    for (; k + 8 <= last; k += 8) {
        const __m128i a = load(n + k), b = load(n + k + 1), c = load(f + k), d = load(f + k + 1);
        const __m128i odd = _mm_srli_epi16(
            _mm_add_epi16(_mm_add_epi16(times(a, 9), times(_mm_add_epi16(b, c), 3)), _mm_add_epi16(d, eight)), 4);
        const __m128i even = _mm_srli_epi16(
            _mm_add_epi16(_mm_add_epi16(times(b, 9), times(_mm_add_epi16(a, d), 3)), _mm_add_epi16(c, eight)), 4);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * k + 1),
                         _mm_packus_epi16(_mm_unpacklo_epi16(odd, even), _mm_unpackhi_epi16(odd, even)));
    }
#endif
    for (; k < last; ++k) {
        const std::uint32_t a = n[k], b = n[k + 1], c = f[k], d = f[k + 1];
        out[2 * k + 1] = static_cast<std::uint8_t>((9 * a + 3 * b + 3 * c + d + 8) >> 4);
        out[2 * k + 2] = static_cast<std::uint8_t>((9 * b + 3 * a + 3 * d + c + 8) >> 4);
    }
    if (width % 2 == 0 && width > 1)
        out[width - 1] = static_cast<std::uint8_t>((12u * n[last] + 4u * f[last] + 8) >> 4);
}

template <unsigned Bpp>
void fill(std::uint8_t* out, const std::uint8_t* y, std::size_t width, const std::uint8_t* un,
          const std::uint8_t* uf, const std::uint8_t* vn, const std::uint8_t* vf) noexcept {
    constexpr std::size_t MAX = 16384;  // VP8 rows hold at most 16383 pixels (14-bit sizes)
    std::uint8_t u[MAX], v[MAX];
    const std::size_t n = std::min(width, MAX);
    upsample(u, n, un, uf);
    upsample(v, n, vn, vf);
    convert_row({out, Bpp * n}, {y, n}, {u, n}, {v, n}, Bpp, true);
}

}  // namespace

void convert_row(std::span<std::uint8_t> out, std::span<const std::uint8_t> y, std::span<const std::uint8_t> u,
                 std::span<const std::uint8_t> v, unsigned bpp, bool allow_simd) noexcept {
    const std::size_t n = y.size();
    std::size_t i = 0;
#if defined(__SSE2__)
    if (allow_simd) {
        // 16 pixels a step in 16-bit lanes: mulhi(c << 8, k) is (c * k) >> 8 exactly; the sums fit
        // in 16 bits but blue's, whose saturation above 32767 still clips to 255.
        const __m128i zero = _mm_setzero_si128();
        const auto half = [&](__m128i c8, bool high) {
            return _mm_slli_epi16(high ? _mm_unpackhi_epi8(c8, zero) : _mm_unpacklo_epi8(c8, zero), 8);
        };
        for (; i + 16 <= n; i += 16) {
            const __m128i yv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y.data() + i));
            const __m128i uv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u.data() + i));
            const __m128i vv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v.data() + i));
            __m128i rgb[3][2];
            for (int h = 0; h < 2; ++h) {
                const __m128i yy = _mm_mulhi_epu16(half(yv, h), _mm_set1_epi16(19077));
                const __m128i uu = half(uv, h), vv8 = half(vv, h);
                const __m128i rr = _mm_add_epi16(
                    yy, _mm_sub_epi16(_mm_mulhi_epu16(vv8, _mm_set1_epi16(26149)), _mm_set1_epi16(14234)));
                const __m128i gg = _mm_sub_epi16(
                    _mm_sub_epi16(_mm_add_epi16(yy, _mm_set1_epi16(8708)), _mm_mulhi_epu16(uu, _mm_set1_epi16(6419))),
                    _mm_mulhi_epu16(vv8, _mm_set1_epi16(13320)));
                const __m128i bb = _mm_adds_epi16(
                    yy, _mm_sub_epi16(_mm_mulhi_epu16(uu, _mm_set1_epi16(static_cast<short>(33050))),
                                      _mm_set1_epi16(17685)));
                rgb[0][h] = _mm_srai_epi16(rr, 6);
                rgb[1][h] = _mm_srai_epi16(gg, 6);
                rgb[2][h] = _mm_srai_epi16(bb, 6);
            }
            const __m128i r8 = _mm_packus_epi16(rgb[0][0], rgb[0][1]), g8 = _mm_packus_epi16(rgb[1][0], rgb[1][1]),
                          b8 = _mm_packus_epi16(rgb[2][0], rgb[2][1]);
            // Pixels as 32-bit words r, g, b, 0, four to a register.
            const __m128i rg[2] = {_mm_unpacklo_epi8(r8, g8), _mm_unpackhi_epi8(r8, g8)};
            const __m128i b0[2] = {_mm_unpacklo_epi8(b8, zero), _mm_unpackhi_epi8(b8, zero)};
            __m128i px[4];
            for (int q = 0; q < 4; ++q)
                px[q] = q % 2 == 0 ? _mm_unpacklo_epi16(rg[q / 2], b0[q / 2]) : _mm_unpackhi_epi16(rg[q / 2], b0[q / 2]);
            std::uint8_t* o = out.data() + bpp * i;
            if (bpp == 4) {
                // The alpha bytes already there stay.
                const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
                for (int q = 0; q < 4; ++q) {
                    auto* at = reinterpret_cast<__m128i*>(o + 16 * q);
                    _mm_storeu_si128(at, _mm_or_si128(px[q], _mm_and_si128(_mm_loadu_si128(at), alpha)));
                }
            } else {
                // Overlapping 4-byte stores, each one's zero byte overwritten by the next pixel; the
                // sixteenth pixel writes its three bytes alone.
                alignas(16) std::uint32_t words[16];
                for (int q = 0; q < 4; ++q) _mm_store_si128(reinterpret_cast<__m128i*>(words + 4 * q), px[q]);
                for (int k = 0; k < 15; ++k) std::memcpy(o + 3 * k, words + k, 4);
                std::memcpy(o + 45, words + 15, 3);
            }
        }
    }
#else
    (void)allow_simd;
#endif
    for (; i < n; ++i) {
        const Rgb p = yuv_to_rgb(y[i], u[i], v[i]);
        out[bpp * i] = p.r;
        out[bpp * i + 1] = p.g;
        out[bpp * i + 2] = p.b;
    }
}

void fill_row_fancy_with_2_uv_rows(std::span<std::uint8_t> out, std::span<const std::uint8_t> y,
                                   std::span<const std::uint8_t> u_near, std::span<const std::uint8_t> u_far,
                                   std::span<const std::uint8_t> v_near, std::span<const std::uint8_t> v_far,
                                   unsigned bpp) noexcept {
    const std::size_t width = out.size() / bpp;
    if (width == 0) return;
    if (bpp == 4) fill<4>(out.data(), y.data(), width, u_near.data(), u_far.data(), v_near.data(), v_far.data());
    else fill<3>(out.data(), y.data(), width, u_near.data(), u_far.data(), v_near.data(), v_far.data());
}

void fill_row_fancy_with_1_uv_row(std::span<std::uint8_t> out, std::span<const std::uint8_t> y,
                                  std::span<const std::uint8_t> u, std::span<const std::uint8_t> v,
                                  unsigned bpp) noexcept {
    fill_row_fancy_with_2_uv_rows(out, y, u, u, v, v, bpp);
}

}  // namespace tarnwick::codecs::webp::native::yuv
