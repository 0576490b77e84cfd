#pragma once
// Whole-macroblock luma (16x16) and chroma (8x8) predictions, the evaluation of one candidate
// mode (transform, quantise, reconstruct, score) and the choice among candidates.
// See also: cost.* (scores), trellis.* (quantisers), dct.* (transforms).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "codecs/webp/encode/vp8/cost.hpp"
#include "codecs/webp/encode/vp8/encoder.hpp"

namespace tarnwick::codecs::webp::encode::vp8 {

// Reconstructed edges of one block; `top`/`left` hold n bytes (16 luma, 8 chroma).
struct BlockEdges {
    const std::uint8_t* top;
    const std::uint8_t* left;
    std::uint8_t corner;
    bool has_top;
    bool has_left;
};

// TrueMotion over an n x n block (n 8 or 16): top[x] + left[y] - corner, clamped to 0..255,
// rows n bytes apart.
void true_motion(const std::uint8_t* top, const std::uint8_t* left, std::uint8_t corner, std::size_t n,
                 std::uint8_t* out) noexcept;

namespace intra16 {

// Header costs of DC, TM, V, H.
inline constexpr std::array<std::uint16_t, 4> MODE_COSTS = {663, 919, 872, 919};

struct Candidate {
    std::array<std::int16_t, 16> y2_levels{};
    std::array<std::array<std::int16_t, 16>, 16> y_levels{};
    std::array<std::uint8_t, 256> reconstruction{};
    cost::RdScore rd;
    std::uint8_t mode = 0;
};

struct Inputs {
    const std::uint8_t* source;  // 16 x 16, stride 16
    BlockEdges edges;
    const encoder::SegmentMatrices* matrices;
    const cost::CoeffProbs* probs;
    std::array<std::uint8_t, 4> top_nz;  // above flags by block column
    std::array<std::uint8_t, 4> left_nz; // left flags by block row
    int dc_ctx;                          // second-order context 0..2
    bool trellis;
};

// Modes 0 DC, 1 TM, 2 V, 3 H; anything above 3 predicts as H.
[[nodiscard]] std::array<std::uint8_t, 256> predict(int mode, const BlockEdges& e) noexcept;

[[nodiscard]] std::array<std::int16_t, 16> forward_wht(const std::array<std::int16_t, 16>& dc) noexcept;
[[nodiscard]] std::array<std::int16_t, 16> inverse_wht(const std::array<std::int16_t, 16>& in) noexcept;

// Evaluation of one mode; a context out of range gives InternalError.
[[nodiscard]] Result<Candidate> evaluate(int mode, const Inputs& in);

// 256 x SSE(source, prediction) + 106 x header cost, saturating: the methods 0 and 1 pre-pick.
[[nodiscard]] std::uint32_t prepick_score(int mode, std::uint64_t sse) noexcept;
[[nodiscard]] int prepick(const Inputs& in) noexcept;

// Methods 0 and 1 evaluate only the pre-picked mode, the others all four; ties keep the earlier.
[[nodiscard]] Result<Candidate> select(const Inputs& in, std::uint8_t method);

}  // namespace intra16

namespace chroma {

inline constexpr std::array<std::uint16_t, 4> MODE_COSTS = {302, 984, 439, 642};
// Non-DC candidates with at most two AC levels over the eight blocks pay 8 x 140.
inline constexpr std::uint32_t FLATNESS_PENALTY = 1120;

struct Candidate {
    std::array<std::array<std::int16_t, 16>, 8> uv_levels{};
    std::array<std::uint8_t, 64> reconstruction_u{};
    std::array<std::uint8_t, 64> reconstruction_v{};
    cost::RdScore rd;  // no spectral distortion
    std::array<std::int8_t, 6> diffusion_errors{};
    std::uint8_t mode = 0;
};

struct Inputs {
    const std::uint8_t* source_u;  // 8 x 8, stride 8
    const std::uint8_t* source_v;
    BlockEdges edges_u;
    BlockEdges edges_v;
    const encoder::SegmentMatrices* matrices;
    const cost::CoeffProbs* probs;
    std::array<std::uint8_t, 4> top_nz;   // U column 0, 1, V column 0, 1
    std::array<std::uint8_t, 4> left_nz;  // U row 0, 1, V row 0, 1
    bool diffusion;
    std::array<std::int8_t, 4> top_errors;   // U [0], U [1], V [0], V [1]
    std::array<std::int8_t, 4> left_errors;  // likewise
};

[[nodiscard]] std::array<std::uint8_t, 64> predict(int mode, const BlockEdges& e) noexcept;
[[nodiscard]] Result<Candidate> evaluate(int mode, const Inputs& in);
// Method 0 evaluates only `analysis_mode`; the others all four.
[[nodiscard]] Result<Candidate> select(const Inputs& in, std::uint8_t method, std::uint8_t analysis_mode);

}  // namespace chroma

}  // namespace tarnwick::codecs::webp::encode::vp8
