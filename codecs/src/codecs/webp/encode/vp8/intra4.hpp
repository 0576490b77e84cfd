#pragma once
// The ten 4x4 luma predictions and the per-block mode search of a 4x4-predicted macroblock.
// See also: intra16.* (the whole-macroblock candidate), cost.* (scores), trellis.* (quantisers).

#include <array>
#include <cstdint>

#include "codecs/error.hpp"
#include "codecs/webp/encode/vp8/cost.hpp"
#include "codecs/webp/encode/vp8/encoder.hpp"
#include "tarnwick_result.hpp"

namespace tarnwick::codecs::webp::encode::vp8::intra4 {

// Modes: 0 DC, 1 TM, 2 VE, 3 HE, 4 RD, 5 VR, 6 LD, 7 VL, 8 HD, 9 HU.
inline constexpr std::uint8_t NUM_MODES = 10;
// The bit that signals 4x4 prediction.
inline constexpr std::uint32_t SIGNALLING_COST = 211;
// A non-DC block with at most three AC levels.
inline constexpr std::uint32_t FLATNESS_PENALTY = 140;

// `top`: 4 above then 4 above-right; `left`: 4 top to bottom. A mode above 9 predicts DC.
using Predictions = std::array<std::array<std::uint8_t, 16>, NUM_MODES>;
[[nodiscard]] Predictions predict_all(const std::array<std::uint8_t, 8>& top, const std::array<std::uint8_t, 4>& left,
                                      std::uint8_t corner) noexcept;
[[nodiscard]] std::array<std::uint8_t, 16> predict(std::uint8_t mode, const std::array<std::uint8_t, 8>& top,
                                                   const std::array<std::uint8_t, 4>& left,
                                                   std::uint8_t corner) noexcept;

struct Inputs {
    const std::uint8_t* source;          // 16 x 16, stride 16
    std::array<std::uint8_t, 20> top;    // 16 above and 4 above-right
    std::array<std::uint8_t, 16> left;
    std::uint8_t corner;
    std::array<std::uint8_t, 4> top_modes;   // modes above columns 0..3
    std::array<std::uint8_t, 4> left_modes;  // modes left of rows 0..3
    std::array<std::uint8_t, 4> top_nz;
    std::array<std::uint8_t, 4> left_nz;
    const encoder::SegmentMatrices* matrices;
    const cost::CoeffProbs* probs;
    std::uint8_t method;
    bool trellis;
    const error::WorkToken* token;  // null: no checkpoints
    // The search stops once its running score reaches this, a score the caller would not take;
    // the candidate is then incomplete (and its score at least this).
    std::uint64_t give_up_at = UINT64_MAX;
};

struct Candidate {
    std::array<std::uint8_t, 16> sub_modes{};
    std::array<std::array<std::int16_t, 16>, 16> y_levels{};
    std::array<std::uint8_t, 256> reconstruction{};
    cost::RdScore rd;  // score in lambda_mode terms, header bits including the signalling cost
};

// Errors only from checkpoints, or InternalError for inputs outside their ranges.
[[nodiscard]] Result<Candidate> search(const Inputs& in);

}  // namespace tarnwick::codecs::webp::encode::vp8::intra4
