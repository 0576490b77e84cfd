// VP8 colour conversion: chroma upsampled with the 9-3-3-1 interpolation, then YUV to RGB in fixed
// point.

#include "codecs/webp/native/yuv.hpp"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "codecs/cpu.hpp"
#if defined(__SSE2__)
#include "codecs/x86_lanes.hpp"
#include "codecs/lazy.hpp"
#endif

// The 256-bit steps are only ever inlined into AVX2 functions, so no 32-byte value crosses a call
// of another ABI: the compiler's note about such calls (given at the end of the file, where the
// templates are instantiated) does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tarnwick::codecs::webp::native::yuv {

namespace {

YuvKernel& active() noexcept;

#if defined(__SSE2__)
[[gnu::target("avx2")]] inline __m256i widen_16(const std::uint8_t* p) noexcept {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Sixteen column pairs a step, as the SSE2 loop below; returns the columns done. The 16-bit
// interleaves and the pack work within 128-bit halves, so the pairs come out in order.
[[gnu::target("avx2")]] std::size_t upsample_avx2(std::uint8_t* out, std::size_t last, const std::uint8_t* n,
                                                  const std::uint8_t* f) noexcept {
    const __m256i eight = _mm256_set1_epi16(8), nine = _mm256_set1_epi16(9), three = _mm256_set1_epi16(3);
    const auto load = widen_16;
    std::size_t k = 0;
    for (; k + 16 <= last; k += 16) {
        const __m256i a = load(n + k), b = load(n + k + 1), c = load(f + k), d = load(f + k + 1);
        const __m256i odd = _mm256_srli_epi16(
            _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(a, nine),
                                              _mm256_mullo_epi16(_mm256_add_epi16(b, c), three)),
                             _mm256_add_epi16(d, eight)),
            4);
        const __m256i even = _mm256_srli_epi16(
            _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(b, nine),
                                              _mm256_mullo_epi16(_mm256_add_epi16(a, d), three)),
                             _mm256_add_epi16(c, eight)),
            4);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * k + 1),
                            _mm256_packus_epi16(_mm256_unpacklo_epi16(odd, even), _mm256_unpackhi_epi16(odd, even)));
    }
    return k;
}
#endif

// The upsampled chroma of one output row: pixel 0 and an even width's last pixel from one
// column, pixels 2k + 1 and 2k + 2 from columns k and k + 1 of the near and far rows. The vector
// bodies run under the vector conversion kernels, the plain kernel takes the rule alone.
void upsample(std::uint8_t* out, std::size_t width, const std::uint8_t* n, const std::uint8_t* f) noexcept {
    out[0] = static_cast<std::uint8_t>((12u * n[0] + 4u * f[0] + 8) >> 4);
    const std::size_t last = (width + 1) / 2 - 1;  // last chroma column
    std::size_t k = 0;
#if defined(__SSE2__)
    const YuvKernel kernel = active();
    if (kernel == YuvKernel::Avx2) k = upsample_avx2(out, last, n, f);
    // Eight column pairs a step in 16-bit lanes (the sums stay below 4096), interleaved back.
    const __m128i zero = _mm_setzero_si128(), eight = _mm_set1_epi16(8);
    const auto load = [&](const std::uint8_t* p) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
    };
    const auto times = [](__m128i v, int m) { return _mm_mullo_epi16(v, _mm_set1_epi16(static_cast<short>(m))); };
    for (; kernel != YuvKernel::Plain && k + 8 <= last; k += 8) {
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
    convert_row({out, Bpp * n}, {y, n}, {u, n}, {v, n}, Bpp);
}

}  // namespace

namespace {

#if defined(__SSE2__)
using x86::Avx2;
using x86::Sse2;

// One register of pixels as 32-bit words r, g, b, 0: px[q] holds the q-th four pixels of each
// 128-bit half. In 16-bit lanes mulhi(c << 8, k) is (c * k) >> 8 exactly; the sums fit in 16 bits
// but blue's, whose saturation above 32767 still clips to 255.
template <class I>
[[gnu::always_inline]] inline void pixel_words(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                                               typename I::R (&px)[4]) noexcept {
    using R = typename I::R;
    const R zero = I::zero(), yv = I::load(y), uv = I::load(u), vv = I::load(v);
    R rgb[3][2];
    for (int h = 0; h < 2; ++h) {
        // c << 8: each byte above a zero byte.
        const R y8 = h ? I::hi8(zero, yv) : I::lo8(zero, yv);
        const R u8 = h ? I::hi8(zero, uv) : I::lo8(zero, uv);
        const R v8 = h ? I::hi8(zero, vv) : I::lo8(zero, vv);
        const R yy = I::mulhi_u16(y8, I::set16(19077));
        const R rr = I::add16(yy, I::sub16(I::mulhi_u16(v8, I::set16(26149)), I::set16(14234)));
        const R gg = I::sub16(I::sub16(I::add16(yy, I::set16(8708)), I::mulhi_u16(u8, I::set16(6419))),
                              I::mulhi_u16(v8, I::set16(13320)));
        const R bb = I::adds16(yy, I::sub16(I::mulhi_u16(u8, I::set16(33050)), I::set16(17685)));
        rgb[0][h] = I::template sra16<6>(rr);
        rgb[1][h] = I::template sra16<6>(gg);
        rgb[2][h] = I::template sra16<6>(bb);
    }
    const R r8 = I::pack_u8(rgb[0][0], rgb[0][1]), g8 = I::pack_u8(rgb[1][0], rgb[1][1]);
    const R b8 = I::pack_u8(rgb[2][0], rgb[2][1]);
    const R rg[2] = {I::lo8(r8, g8), I::hi8(r8, g8)};
    const R b0[2] = {I::lo8(b8, zero), I::hi8(b8, zero)};
    for (int q = 0; q < 4; ++q) px[q] = q % 2 == 0 ? I::lo16(rg[q / 2], b0[q / 2]) : I::hi16(rg[q / 2], b0[q / 2]);
}

// 16 pixels a step.
std::size_t convert_sse2(std::uint8_t* out, const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                         std::size_t n, unsigned bpp) noexcept {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i px[4];
        pixel_words<Sse2>(y + i, u + i, v + i, px);
        std::uint8_t* o = out + bpp * i;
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
    return i;
}

// 32 pixels a step: pixels 0..15 in the low halves, 16..31 in the high halves.
[[gnu::target("avx2")]] std::size_t convert_avx2(std::uint8_t* out, const std::uint8_t* y, const std::uint8_t* u,
                                                 const std::uint8_t* v, std::size_t n, unsigned bpp) noexcept {
    std::size_t i = 0;
    // Four pixels' words to their twelve bytes at the bottom of each half.
    const __m256i squeeze = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                             0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    for (; i + 32 <= n; i += 32) {
        __m256i px[4];
        pixel_words<Avx2>(y + i, u + i, v + i, px);
        std::uint8_t* o = out + bpp * i;
        if (bpp == 4) {
            // Whole runs of eight pixels; the alpha bytes already there stay.
            const __m256i runs[4] = {_mm256_permute2x128_si256(px[0], px[1], 0x20),
                                     _mm256_permute2x128_si256(px[2], px[3], 0x20),
                                     _mm256_permute2x128_si256(px[0], px[1], 0x31),
                                     _mm256_permute2x128_si256(px[2], px[3], 0x31)};
            for (int q = 0; q < 4; ++q) {
                auto* at = reinterpret_cast<__m256i*>(o + 32 * q);
                _mm256_storeu_si256(at, _mm256_or_si256(runs[q], _mm256_and_si256(_mm256_loadu_si256(at), alpha)));
            }
        } else {
            // Twelve bytes per four pixels, written with 16-byte stores in order so each one's four
            // spare bytes are overwritten by the next; the last writes its twelve alone.
            __m128i pieces[8];
            for (int q = 0; q < 4; ++q) {
                const __m256i packed = _mm256_shuffle_epi8(px[q], squeeze);
                pieces[q] = _mm256_castsi256_si128(packed);
                pieces[4 + q] = _mm256_extracti128_si256(packed, 1);
            }
            for (int k = 0; k < 7; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 12 * k), pieces[k]);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 84), pieces[7]);
            const std::uint32_t tail = static_cast<std::uint32_t>(_mm_extract_epi32(pieces[7], 2));
            std::memcpy(o + 92, &tail, 4);
        }
    }
    return i;
}
#endif

constinit Lazy<YuvKernel> g_yuv_kernel;

YuvKernel& active() noexcept {
#if defined(__SSE2__)
    return g_yuv_kernel.get([] { return cpu::has_avx2() ? YuvKernel::Avx2 : YuvKernel::Vector; });
#else
    return g_yuv_kernel.get([] { return YuvKernel::Plain; });
#endif
}

}  // namespace

bool yuv_kernel_available(YuvKernel kernel) noexcept {
#if defined(__SSE2__)
    return kernel != YuvKernel::Avx2 || cpu::has_avx2();
#else
    return kernel == YuvKernel::Plain;
#endif
}

YuvKernel force_yuv_kernel(YuvKernel kernel) noexcept {
    if (yuv_kernel_available(kernel)) active() = kernel;
    return active();
}

void convert_row(std::span<std::uint8_t> out, std::span<const std::uint8_t> y, std::span<const std::uint8_t> u,
                 std::span<const std::uint8_t> v, unsigned bpp) noexcept {
    const std::size_t n = y.size();
    std::size_t i = 0;
#if defined(__SSE2__)
    if (active() == YuvKernel::Avx2) i = convert_avx2(out.data(), y.data(), u.data(), v.data(), n, bpp);
    else if (active() == YuvKernel::Vector) i = convert_sse2(out.data(), y.data(), u.data(), v.data(), n, bpp);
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
