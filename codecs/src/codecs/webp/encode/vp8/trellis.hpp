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
// The rule one position at a time: what the SSE2 form (taken for `first` 0 and 1) must equal.
[[nodiscard]] bool quantize_block_scalar(std::array<std::int16_t, 16>& coefficients,
                                         std::array<std::int16_t, 16>& levels, const encoder::QuantMatrix& m,
                                         int first = 0) noexcept;

}  // namespace tarnwick::codecs::webp::encode::vp8::quant
