#pragma once
// The SIMD back end's vector rows that the CPU back end runs too, so that no operation has
// two vector implementations: each picks its build (AVX2 where it has one, the SSE4.1 build or
// its scalar twin) from cpu_features per call (a call covers a row or a larger piece, never one
// pixel).

#include <cstddef>
#include <cstdint>

namespace zarvel::compute::pool_simd::ops::rows {

// d[i] = s[i] XOR 0xFF for i < n; d may be s.
void invert_row(const std::uint8_t* s, std::uint8_t* d, std::size_t n) noexcept;

}  // namespace zarvel::compute::pool_simd::ops::rows
