#pragma once
// The VP8 inverse transforms: the 4x4 DCT of residual blocks and the Walsh-Hadamard transform of
// the luma DC block.

#include <cstdint>
#include <span>

namespace tarnwick::codecs::webp::native::transform {

// In place, 16 coefficients in natural order. Blocks of small coefficients take 16-bit vector
// lanes, with the same values.
void idct4x4(std::span<std::int32_t, 16> block) noexcept;
// Keeps every block on the 32-bit rule (tests).
void force_plain_idct(bool plain) noexcept;

// The 16 luma DC values of a macroblock from its Y2 block, row-major.
void iwht4x4(std::span<const std::int32_t, 16> in, std::span<std::int32_t, 16> out) noexcept;

}  // namespace tarnwick::codecs::webp::native::transform
