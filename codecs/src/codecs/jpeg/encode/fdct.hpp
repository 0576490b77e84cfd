#pragma once
// The accurate integer forward DCT of the encoder (13-bit constants, two passes), for one block
// and for four blocks packed coefficient-major. Both give 8 x the orthonormal DCT-II, rounded.
// Callers: fdct_quantize (encode/mod.cpp) and the streaming encoders.

#include <cstdint>
#include <span>

namespace tarnwick::codecs::jpeg::encode::fdct {

// 64 level-shifted samples in natural order, transformed in place.
void fdct_islow(std::span<std::int32_t, 64> block);

// The packed groups' kernel: the generic vector one, or SSE2 or AVX2 (products as 16-bit
// multiply-adds, so for level-shifted samples only, every input in [-128, 127]), chosen once at
// start-up: AVX2 where the processor has it, else SSE2 on x86-64. Tests pin one (an unavailable
// kernel is ignored); returns the previous choice.
enum class FdctKernel : std::uint8_t { Plain = 0, Avx2 = 1, Sse2 = 2 };
[[nodiscard]] bool fdct_kernel_available(FdctKernel kernel) noexcept;
FdctKernel force_fdct_kernel(FdctKernel kernel) noexcept;
// The kernel in use; the quantiser of the packed groups follows it (Plain: 32-bit lanes).
[[nodiscard]] FdctKernel active_fdct_kernel() noexcept;

// Four blocks: position k of block b is element 4k + b; transformed in place.
void fdct_islow_four_coefficient_major_packed(std::span<std::int32_t, 256> group);

// Eight blocks the same way (element 8k + b), in 256-bit lanes: only while the AVX2 kernel is the
// active one, which eight_block_kernel() tells.
[[nodiscard]] bool eight_block_kernel() noexcept;
void fdct_islow_eight_coefficient_major_packed(std::span<std::int32_t, 512> group);

}  // namespace tarnwick::codecs::jpeg::encode::fdct
