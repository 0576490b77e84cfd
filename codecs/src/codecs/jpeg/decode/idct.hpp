#pragma once
// The accurate integer inverse DCT (13-bit constants, two passes, every sum saturating) and the
// DC-only shortcut that gives the same bytes for a block without AC coefficients.
// See also: decode.cpp (the general path's caller).

#include <cstdint>
#include <span>

#include "tarnwick_result.hpp"

namespace tarnwick::codecs::jpeg::decode::idct {

// Samples in 0..255 replace the 64 dequantised coefficients of `block` (row-major).
void jpeg_idct_islow(std::span<std::int32_t, 64> block, std::span<std::int32_t, 64> workspace) noexcept;

// The same transform of a read-only block, written as bytes at (x, y) of a plane with the given
// row stride; an internal bounds failure, with nothing written, when a row would leave the plane.
[[nodiscard]] Status jpeg_idct_islow_to_u8_safe(std::span<const std::int32_t, 64> block,
                                                std::span<std::int32_t, 64> workspace, std::span<std::uint8_t> plane,
                                                std::size_t stride, std::size_t x, std::size_t y);

// The one sample of a block whose only coefficient is the DC, dequantised (saturated) to `product`.
[[nodiscard]] std::uint8_t dc_only_sample(std::int32_t product) noexcept;

// Fills the 8x8 block at (x, y) of the plane with one value; bounds as for the transform.
[[nodiscard]] Status fill_block_safe(std::uint8_t value, std::span<std::uint8_t> plane, std::size_t stride,
                                     std::size_t x, std::size_t y);

// The kernels the transform runs on. The plain one is the reference the others must equal;
// the fastest one the processor has is chosen once at start-up.
enum class IdctKernel : std::uint8_t { Plain = 0, Vector = 1, Avx2 = 2 };
[[nodiscard]] bool idct_kernel_available(IdctKernel kernel) noexcept;
// Forces a kernel (tests); an unavailable one is ignored. Returns the kernel now in use.
IdctKernel force_idct_kernel(IdctKernel kernel) noexcept;
[[nodiscard]] IdctKernel active_idct_kernel() noexcept;

}  // namespace tarnwick::codecs::jpeg::decode::idct
