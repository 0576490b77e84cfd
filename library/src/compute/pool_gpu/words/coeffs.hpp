#pragma once
// Resize coefficient words: the CPU resampler's own tables (nearest built here),
// packed for the resize shaders. Fixed point: xmin, count, offset per output,
// then the weights as signed words (2^22 = 1.0). Double precision: xmin, count,
// word offset per output, then per weight (significand low, significand high,
// exponent, sign) with |w| = significand x 2^exponent exactly.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "compute/pool_gpu/device/transport.hpp"
#include "ops/vek_resize.hpp"
#include "pending_op.hpp"
#include "result.hpp"

namespace zarvel::compute::pool_gpu {

using CoeffTable = std::shared_ptr<const ops::vek_resize::FilterCoeffs>;
using CoeffTableF64 = std::shared_ptr<const ops::vek_resize::FilterCoeffsF64>;

// Filter 0 (nearest) is built here; every other filter is the CPU resampler's table.
// `divided`: the nearest source of output i is floor((i + 0.5) * in / out), as the CPU
// resizes "I" samples, instead of the 8-bit resampler's accumulated centres.
[[nodiscard]] CoeffTable gpu_resize_coefficients(std::uint32_t out_size, std::uint32_t in_size, std::uint8_t filter,
                                                 bool divided = false);
// Nearest sampling of the source interval [start, end).
[[nodiscard]] ops::vek_resize::FilterCoeffs gpu_fit_nearest_coefficients(std::uint32_t out_size, std::uint32_t in_size,
                                                                         double start, double end);
// A resize of the source box (left, top, right, bottom): the x and y tables.
[[nodiscard]] std::pair<CoeffTable, CoeffTable> gpu_resize_boxed_coefficients(std::uint32_t in_w, std::uint32_t in_h,
                                                                              std::uint32_t out_w, std::uint32_t out_h,
                                                                              const std::array<double, 4>& box,
                                                                              std::uint8_t filter);
[[nodiscard]] std::optional<std::pair<CoeffTable, CoeffTable>> gpu_fit_coefficients(
    std::uint32_t in_w, std::uint32_t in_h, std::uint32_t out_w, std::uint32_t out_h, std::uint8_t filter,
    double bleed, double centering_x, double centering_y);

[[nodiscard]] Result<std::uint32_t> resize_coeff_word_count(const ops::vek_resize::FilterCoeffs& table);
[[nodiscard]] Result<std::vector<std::uint32_t>> encode_resize_coeffs(const ops::vek_resize::FilterCoeffs& table);
[[nodiscard]] Result<std::uint64_t> resize_coeff_word_count_f64(const ops::vek_resize::FilterCoeffsF64& table);
[[nodiscard]] Result<std::vector<std::uint32_t>> encode_resize_coeffs_f64(const ops::vek_resize::FilterCoeffsF64& table);
// The four words of one double-precision weight (zero or a finite normal value).
[[nodiscard]] std::array<std::uint32_t, 4> encode_f64_weight(double w) noexcept;
// The CPU's double-precision table of one axis of a filtered F, I (mode codes 8,
// 7: the wide Lanczos) or 16-bit (5) resize.
[[nodiscard]] CoeffTableF64 gpu_resize_coefficients_f64(std::uint32_t out_size, std::uint32_t in_size,
                                                        std::uint8_t filter, std::uint32_t mode_code);
// Whether an axis of in_size samples reduces to out_size by a whole factor of at least
// COMPACT_BOX_FACTOR: a float Box reduction then has one shared weight (the compact form).
inline constexpr std::uint32_t COMPACT_BOX_FACTOR = std::uint32_t{1} << 23;
[[nodiscard]] constexpr bool compact_box_reduction(std::uint32_t in_size, std::uint32_t out_size) noexcept {
    return out_size != 0 && in_size % out_size == 0 && in_size / out_size >= COMPACT_BOX_FACTOR;
}
// A float Box reduction by a whole factor of at least 2^23: one shared weight.
[[nodiscard]] Result<std::vector<std::uint32_t>> encode_resize_compact_box_axis(std::uint32_t in_size,
                                                                                std::uint32_t out_size);

// The x and y byte ranges of two word lists appended to an arena, each offset
// moved by 4 x base_word; nothing is appended when either list is an error.
struct CoeffRanges {
    ByteRange x;
    ByteRange y;
};
[[nodiscard]] Result<CoeffRanges> append_resize_coeff_word_ranges(std::vector<std::uint32_t>& arena,
                                                                  std::uint64_t base_word,
                                                                  Result<std::vector<std::uint32_t>> x,
                                                                  Result<std::vector<std::uint32_t>> y,
                                                                  std::uint64_t alignment);
[[nodiscard]] Result<CoeffRanges> append_resize_coeff_ranges(std::vector<std::uint32_t>& arena, std::uint64_t base_word,
                                                             const ops::vek_resize::FilterCoeffs& x,
                                                             const ops::vek_resize::FilterCoeffs& y,
                                                             std::uint64_t alignment);
[[nodiscard]] Result<CoeffRanges> append_resize_f64_coeff_ranges(std::vector<std::uint32_t>& arena,
                                                                 std::uint64_t base_word,
                                                                 const ops::vek_resize::FilterCoeffsF64& x,
                                                                 const ops::vek_resize::FilterCoeffsF64& y,
                                                                 std::uint64_t alignment);

// lavapipe ends an invocation's loops after 65,535 iterations in all, without an
// error, so a resize pass whose windows need more would leave taps unsummed. The
// byte passes loop once per tap and channel, the typed reducers a few times per
// tap; a window is admitted only where its loops fit.
inline constexpr std::uint64_t GPU_LOOP_ITERATIONS_MAX = 65'535;
[[nodiscard]] bool gpu_resize_window_fits_loops(std::uint64_t taps, std::uint32_t iterations_per_tap) noexcept;
[[nodiscard]] std::uint32_t resize_max_window(std::span<const std::uint32_t> counts) noexcept;

// Both tables fit the shader's words and accumulator, and their windows the
// loops of a byte pass of `channels`.
[[nodiscard]] bool gpu_resize_coefficients_are_safe(std::uint8_t filter, std::uint32_t in_w, std::uint32_t in_h,
                                                    std::uint32_t out_w, std::uint32_t out_h,
                                                    std::uint32_t channels = 4);
[[nodiscard]] bool gpu_f_resize_coefficients_need_tiles(const ops::vek_resize::FilterCoeffsF64& table);
// Whether an F Resize of a w x h image needs tiles (never for nearest, nor for a
// box axis reduced by an integer factor of 2^23 or more).
[[nodiscard]] bool gpu_f_resize_needs_tiles(const pipeline::PipelineOp::Resize& op, std::uint32_t width,
                                            std::uint32_t height);


}  // namespace zarvel::compute::pool_gpu
