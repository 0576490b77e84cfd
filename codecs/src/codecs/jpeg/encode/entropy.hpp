#pragma once
// Private to the JPEG encoder's coders (entropy.cpp, encode_stream420.cpp): one block's AC
// coefficients in zigzag order with a mask of the non-zero positions, so runs of zeros are
// skipped with a count-trailing-zeros instead of a test per coefficient.

#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codecs/jpeg/encode/mod.hpp"

namespace tarnwick::codecs::jpeg::encode::detail {

// zz[k] = coefficient ZIGZAG[k] for k = 1..63, natural position p read at coefficients[stride x p];
// bit k of the result is set when zz[k] is not zero.
inline std::uint64_t zigzag_nonzero(const std::int16_t* coefficients, std::size_t stride,
                                    std::array<std::int16_t, 64>& zz) {
    zz[0] = 0;
    for (std::size_t k = 1; k < 64; ++k) zz[k] = coefficients[stride * ZIGZAG[k]];
    std::uint64_t mask = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (std::size_t k = 0; k < 64; k += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(zz.data() + k));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(zz.data() + k + 8));
        const __m128i zeros = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
        mask |= std::uint64_t{static_cast<std::uint16_t>(~_mm_movemask_epi8(zeros))} << k;
    }
#else
    for (std::size_t k = 1; k < 64; ++k) mask |= std::uint64_t{zz[k] != 0} << k;
#endif
    return mask;
}

}  // namespace tarnwick::codecs::jpeg::encode::detail
