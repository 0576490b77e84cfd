#pragma once
// Four greys at once with SSE4.1 (eight with AVX2, four a lane), each exactly luma8(r, g, b): 19595 r + 38470 g + 7471 b as
// (19595 r + 19235 g) + (7471 b + 19235 g), each half one multiply-add of 16-bit words,
// then the same rounding and shift. Shared by the contrast mean and the saturation base.

#include <cstddef>

#include <immintrin.h>

namespace zarvel::compute::pool_cpu::ops {

// The greys of the four pixels in the first 4 x CH bytes of v (CH 3 or 4), one in the low
// byte of each 32-bit lane (the rest of the lane zero).
template <std::size_t CH>
[[gnu::target("sse4.1"), gnu::always_inline]] inline __m128i luma4_sse41(__m128i v) noexcept {
    static_assert(CH == 3 || CH == 4);
    constexpr char A = CH;  // second pixel's first byte
    const __m128i lo = _mm_setr_epi8(0, -1, 1, -1, 2, -1, 1, -1, A, -1, A + 1, -1, A + 2, -1, A + 1, -1);
    const __m128i hi = _mm_setr_epi8(2 * A, -1, 2 * A + 1, -1, 2 * A + 2, -1, 2 * A + 1, -1, 3 * A, -1, 3 * A + 1, -1,
                                     3 * A + 2, -1, 3 * A + 1, -1);
    const __m128i weights = _mm_setr_epi16(19595, 19235, 7471, 19235, 19595, 19235, 7471, 19235);
    const __m128i a = _mm_madd_epi16(_mm_shuffle_epi8(v, lo), weights);
    const __m128i b = _mm_madd_epi16(_mm_shuffle_epi8(v, hi), weights);
    return _mm_srli_epi32(_mm_add_epi32(_mm_hadd_epi32(a, b), _mm_set1_epi32(32768)), 16);
}

// The same on both 128-bit lanes of v: each lane's first 4 x CH bytes are four pixels.
template <std::size_t CH>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i luma8_avx2(__m256i v) noexcept {
    static_assert(CH == 3 || CH == 4);
    constexpr char A = CH;
    const __m256i lo = _mm256_setr_epi8(0, -1, 1, -1, 2, -1, 1, -1, A, -1, A + 1, -1, A + 2, -1, A + 1, -1,  //
                                        0, -1, 1, -1, 2, -1, 1, -1, A, -1, A + 1, -1, A + 2, -1, A + 1, -1);
    const __m256i hi = _mm256_setr_epi8(2 * A, -1, 2 * A + 1, -1, 2 * A + 2, -1, 2 * A + 1, -1, 3 * A, -1, 3 * A + 1,
                                        -1, 3 * A + 2, -1, 3 * A + 1, -1,  //
                                        2 * A, -1, 2 * A + 1, -1, 2 * A + 2, -1, 2 * A + 1, -1, 3 * A, -1, 3 * A + 1,
                                        -1, 3 * A + 2, -1, 3 * A + 1, -1);
    const __m256i weights = _mm256_setr_epi16(19595, 19235, 7471, 19235, 19595, 19235, 7471, 19235, 19595, 19235,
                                              7471, 19235, 19595, 19235, 7471, 19235);
    const __m256i a = _mm256_madd_epi16(_mm256_shuffle_epi8(v, lo), weights);
    const __m256i b = _mm256_madd_epi16(_mm256_shuffle_epi8(v, hi), weights);
    return _mm256_srli_epi32(_mm256_add_epi32(_mm256_hadd_epi32(a, b), _mm256_set1_epi32(32768)), 16);
}

}  // namespace zarvel::compute::pool_cpu::ops
