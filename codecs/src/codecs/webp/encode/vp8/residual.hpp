#pragma once
// The token partition: every coefficient block of the key frame through the RFC 6386 token tree
// with the frame's final probabilities. See also: token_walk.hpp (order and contexts),
// probability.* (the probabilities).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "codecs/webp/encode/vp8/bool_enc.hpp"
#include "codecs/webp/encode/vp8/cost.hpp"
#include "codecs/webp/encode/vp8/mode_decision.hpp"
#include "tarnwick_result.hpp"

namespace tarnwick::codecs::webp::encode::vp8::residual {

// Codes one block (levels in scan order, magnitudes at most 2047); returns 1 when a level at or
// after `first` is non-zero. Adds the positions coded (an empty block counts one) to `positions`.
int write_block(bool_enc::PartitionWriter& w, const std::array<std::int16_t, 16>& levels, int first, int type,
                int ctx, const cost::CoeffProbs& probs, std::uint64_t& positions);

// The finished partition of the whole rows among the first `count` macroblocks.
[[nodiscard]] Result<bool_enc::Bytes> encode_coefficients(std::span<const frame::MacroblockResult> macroblocks,
                                                          std::size_t mb_w, const cost::CoeffProbs& probs,
                                                          const error::WorkToken* token = nullptr);

}  // namespace tarnwick::codecs::webp::encode::vp8::residual
