#pragma once
// The macroblock loop of the VP8 encoder: per macroblock the 16x16 or 4x4 luma candidate and the
// chroma candidate, reconstructed as a decoder will, with the contexts carried to the next
// macroblocks. See also: analysis.* (segments), intra16.*, intra4.*, cost.*.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/webp/encode/vp8/cost.hpp"
#include "codecs/webp/encode/vp8/encoder.hpp"
#include "codecs/webp/encode/vp8/frame.hpp"

namespace tarnwick::codecs::webp::encode::vp8::frame {

struct ModeDecisionOptions {
    double quality = 80;
    const error::WorkToken* token = nullptr;
    const cost::CoeffProbs* probabilities = nullptr;  // null: the RFC 6386 defaults
    std::uint8_t method = 4;
    bool second_pass = false;  // trellis-quantise the luma blocks during the search
    // Test hook: receives the padded planes as a decoder rebuilds them before loop filtering.
    YuvPlanes* reconstruction = nullptr;
};

struct MacroblockResult {
    std::uint8_t luma_mode = 0;  // 0 DC, 1 TM, 2 V, 3 H, 4 for 4x4 prediction
    std::array<std::int16_t, 16> y2_levels{};
    std::array<std::array<std::int16_t, 16>, 16> y_levels{};
    std::array<std::uint8_t, 16> sub_modes{};
    std::uint32_t distortion = 0;
    std::uint32_t nz = 0;
    std::size_t x = 0;
    std::size_t y = 0;
    std::array<std::array<std::int16_t, 16>, 8> uv_levels{};
    std::uint8_t chroma_mode = 0;
    std::array<std::int8_t, 6> diffusion_errors{};
    std::uint8_t segment = 0;
};

// The 8x8 block at (8 mb_x, 8 mb_y) of a plane; the block must lie inside it.
[[nodiscard]] std::array<std::uint8_t, 64> extract_8(std::span<const std::uint8_t> plane, std::size_t stride,
                                                     std::size_t mb_x, std::size_t mb_y) noexcept;

// The non-zero context a macroblock leaves to its right and below: the bits of `total` (its luma and
// chroma nz) at the right column, bottom row, chroma and second-order positions. A 4x4 macroblock
// has no second-order block, so bit 24 passes through from `old_top` and `left_dc_nz` stays.
struct NzCarry {
    std::uint32_t nz;  // new top_nz[x] and left_nz
    std::uint8_t left_dc_nz;
};
[[nodiscard]] NzCarry carry_nz(std::uint32_t total, std::uint32_t old_top, std::uint8_t left_dc_nz,
                               bool intra4) noexcept;

// `planes`: padded Y (width x height) and U, V (half each); width and height multiples of 16 and one
// analysis record per macroblock, else InternalError. Errors otherwise only from checkpoints.
[[nodiscard]] Result<std::vector<MacroblockResult>> select_frame(const YuvPlanes& planes, std::size_t width,
                                                                 std::size_t height,
                                                                 const encoder::AnalysisResult& analysis,
                                                                 const ModeDecisionOptions& options);

}  // namespace tarnwick::codecs::webp::encode::vp8::frame
