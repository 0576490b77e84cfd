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

// The kernels the batch runs its groups of 8 pixels on: the plain one is the reference, the
// fastest one the processor has is chosen once at start-up. Tests force each one.
enum class YccKernel : std::uint8_t { Plain = 0, Vector = 1, Avx2 = 2 };
[[nodiscard]] bool ycc_kernel_available(YccKernel kernel) noexcept;
// Forces a kernel (tests); an unavailable one is ignored. Returns the kernel now in use.
YccKernel force_ycc_kernel(YccKernel kernel) noexcept;
[[nodiscard]] YccKernel active_ycc_kernel() noexcept;

// The per-pixel rule, the reference the batch must equal.
void ycc_to_rgb_pixel(std::uint8_t y, std::uint8_t cb, std::uint8_t cr, std::uint8_t* rgb) noexcept;

}  // namespace tarnwick::codecs::jpeg::kernels
