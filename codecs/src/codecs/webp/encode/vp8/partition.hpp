#pragma once
// The first partition of a key frame: the frame-level fields (segments, loop filter, quantisers),
// the coefficient probability updates and every macroblock's segment and prediction modes.
// See also: probability.* (the updates), residual.* (the partition that follows).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "codecs/webp/encode/vp8/bool_enc.hpp"
#include "codecs/webp/encode/vp8/encoder.hpp"
#include "codecs/webp/encode/vp8/mode_decision.hpp"
#include "codecs/webp/encode/vp8/probability.hpp"
#include "tarnwick_result.hpp"

namespace tarnwick::codecs::webp::encode::vp8::partition {

// Each segment's filter level raised to what its flattest second-order-only macroblocks need
// (the `adjust_filter` step of methods 3 and above).
[[nodiscard]] Result<std::array<std::uint8_t, 4>> adjusted_filter_strengths(
    std::span<const frame::MacroblockResult> macroblocks, const encoder::SegmentParams& params,
    const error::WorkToken* token = nullptr);

// The three segment-tree probabilities from the macroblocks' segment ids.
[[nodiscard]] Result<std::array<std::uint8_t, 3>> segment_probabilities(
    std::span<const frame::MacroblockResult> macroblocks, const error::WorkToken* token = nullptr);

// The 1056 update flags, each followed by the new value when set.
[[nodiscard]] Status write_coefficient_probabilities(bool_enc::PartitionWriter& w,
                                                     const probability::CoefficientProbabilities& p);

// Per macroblock: segment id (with segmentation), luma mode or the sixteen 4x4 modes, chroma mode.
[[nodiscard]] Status write_modes(bool_enc::PartitionWriter& w, std::span<const frame::MacroblockResult> macroblocks,
                                 std::size_t mb_w, const std::array<std::uint8_t, 3>& segment_probs,
                                 bool segmentation_enabled);

[[nodiscard]] Result<bool_enc::Bytes> encode_first_partition(std::span<const frame::MacroblockResult> macroblocks,
                                                             std::size_t mb_w, const encoder::SegmentParams& params,
                                                             const probability::CoefficientProbabilities& probs,
                                                             bool adjust_filter,
                                                             const error::WorkToken* token = nullptr);

}  // namespace tarnwick::codecs::webp::encode::vp8::partition
