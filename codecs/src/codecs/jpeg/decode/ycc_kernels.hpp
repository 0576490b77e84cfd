#pragma once
// YCbCr to RGB with 16-bit fixed-point constants (1.40200, 1.77200, 0.71414, 0.34414), the
// rounding term added once per product sum. The one conversion every colour path uses.
// See also: upsample.hpp, decode.cpp.

#include <cstdint>
#include <span>

namespace tarnwick::codecs::jpeg::kernels {

// Converts min(|y|, |cb|, |cr|, |out| / 3) pixels into R, G, B triples; writes nothing else.
void ycc_to_rgb_batch(std::span<const std::uint8_t> y, std::span<const std::uint8_t> cb,
                      std::span<const std::uint8_t> cr, std::span<std::uint8_t> out) noexcept;

// The per-pixel rule, the reference the batch must equal.
void ycc_to_rgb_pixel(std::uint8_t y, std::uint8_t cb, std::uint8_t cr, std::uint8_t* rgb) noexcept;

}  // namespace tarnwick::codecs::jpeg::kernels
