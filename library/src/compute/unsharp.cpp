// The blend step of the unsharp mask for 8-bit RGB at 150 percent.

#include "compute/unsharp.hpp"

#include <emmintrin.h>

#include <algorithm>

#include "compute/pool_cpu/ops/unsharp_blend.hpp"

namespace zarvel::compute {

std::uint8_t unsharp_blend_150(std::uint8_t o, std::uint8_t b, std::int32_t threshold) noexcept {
    return pool_cpu::ops::unsharp_blend::unsharp_sample(o, b, 150, threshold);
}

void simd_unsharp_blend_150_into(const std::uint8_t* s, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                                 std::int32_t threshold) noexcept {
    // |d| never exceeds 255, so any threshold of 255 or more keeps every byte, and a
    // negative one (compared as -1) sharpens every byte.
    const short thr = threshold < 0 ? short{-1} : static_cast<short>(std::min(threshold, 255));
    const __m128i vthr = _mm_set1_epi16(thr);
    const __m128i zero = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i o = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i bl = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        const __m128i up = _mm_subs_epu8(o, bl);  // d where o >= b, else 0
        const __m128i dn = _mm_subs_epu8(bl, o);  // -d where o < b, else 0
        __m128i res16[2];
        for (int half = 0; half < 2; ++half) {
            const __m128i o16 = half ? _mm_unpackhi_epi8(o, zero) : _mm_unpacklo_epi8(o, zero);
            const __m128i u16 = half ? _mm_unpackhi_epi8(up, zero) : _mm_unpacklo_epi8(up, zero);
            const __m128i n16 = half ? _mm_unpackhi_epi8(dn, zero) : _mm_unpacklo_epi8(dn, zero);
            // floor(3|d| / 2) added for d >= 0, subtracted for d < 0.
            const __m128i su = _mm_add_epi16(u16, _mm_srli_epi16(u16, 1));
            const __m128i sn = _mm_add_epi16(n16, _mm_srli_epi16(n16, 1));
            const __m128i res = _mm_sub_epi16(_mm_add_epi16(o16, su), sn);
            const __m128i mask = _mm_cmpgt_epi16(_mm_or_si128(u16, n16), vthr);
            res16[half] = _mm_or_si128(_mm_and_si128(mask, res), _mm_andnot_si128(mask, o16));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(res16[0], res16[1]));
    }
    for (; i < n; ++i) out[i] = unsharp_blend_150(s[i], b[i], threshold);
}

bool simd_unsharp_blend_rgb_150(std::span<const std::uint8_t> source, std::span<std::uint8_t> blurred,
                                std::int32_t threshold) noexcept {
    if (source.size() != blurred.size()) return false;
    simd_unsharp_blend_150_into(source.data(), blurred.data(), blurred.data(), source.size(), threshold);
    return true;
}

}  // namespace zarvel::compute
