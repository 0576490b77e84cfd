#pragma once
// The blend step of the unsharp mask for 8-bit RGB at 150 percent.

#include <cstddef>
#include <cstdint>
#include <span>

namespace zarvel::compute {

// Writes into `blurred`, byte by byte, o + trunc((o - b) x 150 / 100) clamped to
// 0..255 where |o - b| exceeds `threshold` (or the threshold is negative), else o;
// o is the source byte and b the blurred one. False, with nothing written, when
// the two lengths differ.
[[nodiscard]] bool simd_unsharp_blend_rgb_150(std::span<const std::uint8_t> source, std::span<std::uint8_t> blurred,
                                              std::int32_t threshold) noexcept;

// The same rule from s and b into out (which may be b), n bytes.
void simd_unsharp_blend_150_into(const std::uint8_t* s, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                                 std::int32_t threshold) noexcept;

// The same rule one byte at a time (the reference of the vector loop).
[[nodiscard]] std::uint8_t unsharp_blend_150(std::uint8_t o, std::uint8_t b, std::int32_t threshold) noexcept;

}  // namespace zarvel::compute
