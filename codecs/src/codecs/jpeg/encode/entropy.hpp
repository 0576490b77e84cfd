#pragma once
// Private to the JPEG encoder's coders (entropy.cpp, encode_stream420.cpp): one block's AC
// coefficients in zigzag order with a mask of the non-zero positions, so runs of zeros are
// skipped with a count-trailing-zeros instead of a test per coefficient.

#include <array>
#include <cstdint>

#include "codecs/jpeg/encode/mod.hpp"

namespace tarnwick::codecs::jpeg::encode::detail {

// zz[k] = block[ZIGZAG[k]] for k = 1..63; bit k of the result is set when zz[k] is not zero.
inline std::uint64_t zigzag_nonzero(const Block& block, std::array<std::int16_t, 64>& zz) {
    std::uint64_t mask = 0;
    for (std::size_t k = 1; k < 64; ++k) {
        zz[k] = block[ZIGZAG[k]];
        mask |= std::uint64_t{zz[k] != 0} << k;
    }
    return mask;
}

}  // namespace tarnwick::codecs::jpeg::encode::detail
