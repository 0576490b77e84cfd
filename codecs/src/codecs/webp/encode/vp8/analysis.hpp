#pragma once
// Macroblock analysis: how busy each macroblock is (its alpha), the clustering into four
// segments, each segment's quantiser and filter level, and the merging of equal segments.
// See also: encoder.hpp (the records), dct.* (the transform the measure uses), quant.* (tables).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "codecs/error.hpp"
#include "codecs/webp/encode/vp8/encoder.hpp"
#include "codecs/webp/encode/vp8/frame.hpp"
#include "tarnwick_result.hpp"

namespace tarnwick::codecs::webp::encode::vp8::analysis {

// A block of size n at sample (x, y) of a plane with `stride` = `width`.
struct BlockGeometry {
    std::span<const std::uint8_t> plane;
    std::size_t width = 0;
    std::size_t height = 0;
    std::size_t x = 0;
    std::size_t y = 0;
    std::size_t n = 16;  // 16 luma, 8 chroma
};

struct Boundary {
    bool has_top = false;
    bool has_left = false;
    std::uint8_t corner = 127;
    bool operator==(const Boundary&) const = default;
};

// Top row and left column from the source plane itself; `top_out` and `left_out` hold n bytes.
// A block outside the plane, n above 16 or short outputs give InternalError.
[[nodiscard]] Result<Boundary> fill_boundary(const BlockGeometry& g, std::span<std::uint8_t> top_out,
                                             std::span<std::uint8_t> left_out);

// 16x16 DC (mode 0) or TrueMotion (mode 1) prediction, row-major.
[[nodiscard]] std::array<std::uint8_t, 256> predict_luma(const std::uint8_t* top, const std::uint8_t* left,
                                                          std::uint8_t corner, int mode) noexcept;
// 8x8 chroma DC and TrueMotion predictions, row-major.
[[nodiscard]] std::array<std::uint8_t, 64> predict_chroma_dc(const std::uint8_t* top,
                                                              const std::uint8_t* left) noexcept;
[[nodiscard]] std::array<std::uint8_t, 64> predict_chroma_tm(const std::uint8_t* top, const std::uint8_t* left,
                                                              std::uint8_t corner) noexcept;

struct HistogramJob {
    const std::uint8_t* source;      // s x s, stride s
    const std::uint8_t* prediction;  // likewise
    std::size_t size;                // 16 or 8
};
struct HistogramResult {
    std::int32_t max_value = 0;
    std::int32_t last_non_zero = 0;
    bool operator==(const HistogramResult&) const = default;
};

// Checkpoints (one per 64 transformed blocks) counted across calls.
struct CheckpointCounter {
    const error::WorkToken* token = nullptr;
    std::uint64_t blocks = 0;
};

[[nodiscard]] Result<HistogramResult> collect_histogram(std::span<const HistogramJob> jobs,
                                                        CheckpointCounter& counter);
// (510 x last_non_zero) / max_value, 0 for an empty histogram.
[[nodiscard]] inline std::int32_t histogram_alpha(const HistogramResult& h) noexcept {
    return h.max_value > 0 ? 510 * h.last_non_zero / h.max_value : 0;
}

// `planes` are the padded planes: Y w16 x h16, U and V (w16 / 2) x (h16 / 2). Planes of another
// size or dimensions that are not multiples of 16 give InternalError.
[[nodiscard]] Result<encoder::AnalysisResult> analyze(const frame::YuvPlanes& planes, std::size_t w16,
                                                      std::size_t h16, std::uint8_t quality, std::uint8_t method,
                                                      const error::WorkToken* token = nullptr);

// Pure: the same analysis and quality always give the same parameters.
[[nodiscard]] encoder::SegmentParams segment_params(const encoder::AnalysisResult& analysis, double quality);

// Merges equal segments; returns the old-to-new segment remap.
[[nodiscard]] std::array<std::uint8_t, 4> simplify_segments(encoder::SegmentParams& params) noexcept;

}  // namespace tarnwick::codecs::webp::encode::vp8::analysis
