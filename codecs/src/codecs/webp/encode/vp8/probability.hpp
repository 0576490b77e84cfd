#pragma once
// Token statistics of the quantised frame and the choice, per coefficient probability, of
// whether announcing a new value in the frame header pays for its own bits.
// See also: token_walk.hpp (the block order), partition.* (where the choice is written).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "codecs/error.hpp"
#include "codecs/webp/encode/vp8/cost.hpp"
#include "codecs/webp/encode/vp8/mode_decision.hpp"
#include "tarnwick_result.hpp"

namespace tarnwick::codecs::webp::encode::vp8::probability {

struct CoefficientProbabilities {
    cost::CoeffProbs updated{};        // 1: the frame header sends the new value
    cost::CoeffProbs probabilities{};  // where not updated, the RFC 6386 default
};

// Per node: events seen in the upper 16 bits, events whose bit was 1 in the lower 16.
using Stats = std::array<std::array<std::array<std::array<std::uint32_t, 11>, 3>, 8>, 4>;

// Counts one event; a total that reached 65534 is halved first so neither count leaves 16 bits.
inline void record(std::uint32_t& node, bool bit) noexcept {
    if (node >= 65534u << 16) node = ((node + 1) >> 1) & 0x7FFF7FFFu;
    node += 65536u + (bit ? 1u : 0u);
}

// Counts one block's tokens; returns 1 when a level at or after `first` is non-zero. With
// `method_at_least_3` a level of 67 or more is counted at node 9 instead of node 10.
int record_block(Stats& stats, const std::array<std::int16_t, 16>& levels, int first, int type, int ctx,
                 bool method_at_least_3) noexcept;

// The probabilities one set of statistics asks for.
[[nodiscard]] Result<CoefficientProbabilities> decide(const Stats& stats, const error::WorkToken* token = nullptr);

// Statistics of the first `count` macroblocks (raster order), then `decide`.
[[nodiscard]] Result<CoefficientProbabilities> adapt_coefficients(std::span<const frame::MacroblockResult> macroblocks,
                                                                  std::size_t count, std::size_t mb_w,
                                                                  bool method_at_least_3,
                                                                  const error::WorkToken* token = nullptr);

}  // namespace tarnwick::codecs::webp::encode::vp8::probability
