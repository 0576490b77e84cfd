#pragma once
// The VP8 inverse transforms: the 4x4 DCT of residual blocks and the Walsh-Hadamard transform of
// the luma DC block.

#include <array>
#include <cstdint>
#include <span>

namespace tarnwick::codecs::webp::native::transform {

// In place, 16 coefficients in natural order. Blocks of small coefficients take 16-bit vector
// lanes, with the same values.
void idct4x4(std::span<std::int32_t, 16> block) noexcept;
// The encoder's reconstruction: 16-bit coefficients (natural order) through both rounds, added to
// a 4x4 prediction and clamped to [0, 255], in vector lanes. False, with nothing written, when a
// coefficient lies past the lane bound, when forced plain, or without SSE2: the caller then
// applies the 32-bit rule.
[[nodiscard]] bool idct4x4_add_lanes(const std::array<std::int16_t, 16>& in, const std::array<std::uint8_t, 16>& prediction,
                                     std::array<std::uint8_t, 16>& out) noexcept;
// Keeps every block on the 32-bit rule (tests).
void force_plain_idct(bool plain) noexcept;

// The 16 luma DC values of a macroblock from its Y2 block, row-major.
void iwht4x4(std::span<const std::int32_t, 16> in, std::span<std::int32_t, 16> out) noexcept;

}  // namespace tarnwick::codecs::webp::native::transform
