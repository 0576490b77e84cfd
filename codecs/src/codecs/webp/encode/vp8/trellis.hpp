#pragma once
// Rate-distortion optimised quantisation of one 4x4 block, and the plain rounding quantiser it
// replaces. See also: cost.* (the costs it weighs), quant.* (the matrices).

#include <array>
#include <cstdint>

#include "codecs/webp/encode/vp8/cost.hpp"
#include "codecs/webp/encode/vp8/encoder.hpp"

namespace tarnwick::codecs::webp::encode::vp8::quant {

// Above any reachable score: the score of a dead trellis node.
inline constexpr std::int64_t TRELLIS_SENTINEL = (std::int64_t{1} << 61) - 1;

struct TrellisArgs {
    std::array<std::int16_t, 16>* coefficients;  // raster order; replaced by the dequantised values
    std::array<std::int16_t, 16>* levels;        // scan order, output
    const encoder::QuantMatrix* matrix;
    const cost::CoeffProbs* probs;
    int ctx0;  // 0..2
    int type;  // 0..3
    std::int32_t lambda;  // at least 1
};

// Ok(true) when a non-zero level was kept, Ok(false) when the block was zeroed. A context, type or
// lambda out of range breaks the caller's guarantee and gives InternalError.
[[nodiscard]] Result<bool> trellis_quantize_block_with_control(const TrellisArgs& args);

// Rounding quantisation of positions `first`..15; true when some level is non-zero.
[[nodiscard]] bool quantize_block(std::array<std::int16_t, 16>& coefficients, std::array<std::int16_t, 16>& levels,
                                  const encoder::QuantMatrix& m, int first = 0) noexcept;
// The rule one position at a time: what the vector forms (taken for `first` 0 and 1) must equal.
// The kernels: the rule, SSE2, and AVX2 (its byte shuffles put the levels in scan order); the
// fastest the processor has is chosen at start-up.
[[nodiscard]] bool quantize_block_scalar(std::array<std::int16_t, 16>& coefficients,
                                         std::array<std::int16_t, 16>& levels, const encoder::QuantMatrix& m,
                                         int first = 0) noexcept;

enum class QuantKernel : std::uint8_t { Plain = 0, Sse2 = 1, Avx2 = 2 };
[[nodiscard]] bool quant_kernel_available(QuantKernel kernel) noexcept;
// Forces a kernel (tests); an unavailable one is ignored. Returns the kernel now in use.
QuantKernel force_quant_kernel(QuantKernel kernel) noexcept;

}  // namespace tarnwick::codecs::webp::encode::vp8::quant
