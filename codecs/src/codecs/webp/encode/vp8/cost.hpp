#pragma once
// Rate-distortion pieces shared by the mode decision: bit-cost tables (1/256 bit units), the
// coefficient-token cost of a 4x4 block, the weighted Hadamard measure and the score record.
// See also: trellis.* (rate-distortion quantisation), quant.* (the matrices).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "codecs/error.hpp"
#include "codecs/webp/native/vp8_tables.hpp"
#include "tarnwick_result.hpp"

namespace tarnwick::codecs::webp::encode::vp8::cost {

using CoeffProbs = native::vp8::CoeffProbs;

extern const std::array<std::uint16_t, 256> ENTROPY_COST;
extern const std::array<std::uint16_t, 2048> LEVEL_FIXED_COSTS;
// [above mode][left mode][mode], modes numbered DC, TM, VE, HE, RD, VR, LD, VL, HD, HU.
using Intra4ModeCosts = std::array<std::array<std::array<std::uint16_t, 10>, 10>, 10>;
extern const Intra4ModeCosts INTRA4_MODE_COSTS;
extern const std::array<std::uint16_t, 16> TRELLIS_WEIGHTS;
extern const std::array<std::uint16_t, 16> TDISTO_WEIGHTS;

inline constexpr std::int32_t MAX_LEVEL = 2047;

// Cost of a 0 (bit0) or 1 (bit1) coded with probability p of a 0.
[[nodiscard]] inline std::uint32_t bit0(std::uint8_t p) noexcept { return ENTROPY_COST[p]; }
[[nodiscard]] inline std::uint32_t bit1(std::uint8_t p) noexcept { return ENTROPY_COST[255 - p]; }

// The probability-dependent part of a non-zero level's token below node 1 (nodes 2..10);
// `v` is 1..2047.
[[nodiscard]] std::uint32_t level_tree_cost(const std::array<std::uint8_t, 11>& p, std::int32_t v) noexcept;

// Bits of one block's tokens; `levels` in scan order. Positions before `first` are ignored.
// A type above 3, a context above 2, `first` above 1 or a level beyond 2047 break the caller's
// guarantee and give InternalError.
[[nodiscard]] Result<std::uint32_t> residual_cost(const std::array<std::int16_t, 16>& levels, int first, int type,
                                                  int ctx0, const CoeffProbs& probs);

// No block's tokens cost less than its first decision, whichever way it goes: a floor on
// residual_cost for pruning candidates before their levels exist. Same ranges as residual_cost.
[[nodiscard]] inline std::uint32_t residual_cost_floor(int first, int type, int ctx0, const CoeffProbs& probs) noexcept {
    const auto p0 = probs[static_cast<std::size_t>(type)][native::vp8::coeff_bands[static_cast<std::size_t>(first)]]
                         [static_cast<std::size_t>(ctx0)][0];
    return std::min(bit0(p0), bit1(p0));
}

// The weighted Hadamard sum of a 4x4 block of samples, raster order.
// The sum of squared differences of two runs of `n` 8-bit samples, `n` a multiple of 16 up to 256
// (so the sum fits 32 bits); the scalar form is the rule the vector one must equal.
[[nodiscard]] std::uint32_t squared_error(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept;
[[nodiscard]] std::uint32_t squared_error_scalar(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept;

[[nodiscard]] std::uint32_t weighted_transform(const std::array<std::uint8_t, 16>& block) noexcept;
// The same with one checkpoint per transformed line (eight per call).
[[nodiscard]] Result<std::uint32_t> weighted_transform_with_control(const std::array<std::uint8_t, 16>& block,
                                                                    const error::WorkToken* token);
// |T(reconstruction) - T(source)| >> 5, given T(source) (`weighted_transform`), which the
// candidates of one block share.
[[nodiscard]] std::uint32_t tdisto_4x4(std::uint32_t source_transform,
                                       const std::array<std::uint8_t, 16>& reconstruction) noexcept;
// A 4x4 candidate's spectral distortion with the segment's `tlambda`.
[[nodiscard]] inline std::uint32_t spectral_distortion(std::int32_t tlambda, std::uint32_t tdisto) noexcept {
    return (static_cast<std::uint32_t>(tlambda) * tdisto + 128) >> 8;
}

struct RdScore {
    std::uint32_t distortion = 0;
    std::uint32_t spectral_distortion = 0;
    std::uint32_t header_bits = 0;
    std::uint32_t residual_bits = 0;
    std::uint64_t score = 0;
    std::uint32_t nz = 0;  // bits 0..15 luma blocks, 16..19 U, 20..23 V, 24 second-order block

    // (R + H) x lambda + 256 x (D + SD); lambda is at least 1.
    void set_score(std::int32_t lambda) noexcept {
        score = (std::uint64_t{residual_bits} + header_bits) * static_cast<std::uint64_t>(lambda) +
                256 * (std::uint64_t{distortion} + spectral_distortion);
    }
    RdScore& operator+=(const RdScore& o) noexcept {
        distortion += o.distortion;
        spectral_distortion += o.spectral_distortion;
        header_bits += o.header_bits;
        residual_bits += o.residual_bits;
        score += o.score;
        nz |= o.nz;
        return *this;
    }
    bool operator==(const RdScore&) const = default;
};

}  // namespace tarnwick::codecs::webp::encode::vp8::cost
