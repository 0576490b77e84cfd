#pragma once
// The channel operations on the CPU: the nineteen executors (two-image arithmetic, blend tables
// and logic; one-image Constant, Offset, Duplicate and InvertChops), the common two-image frame
// with its row walk (namespace `chops`, kernels in chops_kernels.cpp) and the three blend tables.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>
#include <string_view>

#include "compute/registry.hpp"

namespace zarvel::compute::pool_cpu::ops {

// Two-image operations with bands of 32 rows run serially below this many output bytes.
inline constexpr std::uint64_t CHOPS_PARALLEL_BYTES = 4'194'304;
// Those with one-row items, and the blend tables, run serially below this many pixels.
inline constexpr std::uint64_t CHOPS_PARALLEL_PIXELS = 262'144;

[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_add(const raster::dynamic::DynamicImage& image,
    const pipeline::PipelineOp& op, std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_subtract(const raster::dynamic::DynamicImage& image,
    const pipeline::PipelineOp& op, std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_multiply(const raster::dynamic::DynamicImage& image,
    const pipeline::PipelineOp& op, std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_screen(const raster::dynamic::DynamicImage& image,
    const pipeline::PipelineOp& op, std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_darker(const raster::dynamic::DynamicImage& image,
    const pipeline::PipelineOp& op, std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_lighter(const raster::dynamic::DynamicImage& image,
    const pipeline::PipelineOp& op, std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_difference(const raster::dynamic::DynamicImage& image,
    const pipeline::PipelineOp& op, std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_overlay(const raster::dynamic::DynamicImage& image,
    const pipeline::PipelineOp& op, std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_hard_light(const raster::dynamic::DynamicImage& image,
    const pipeline::PipelineOp& op, std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_soft_light(const raster::dynamic::DynamicImage& image,
    const pipeline::PipelineOp& op, std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_add_modulo(const raster::dynamic::DynamicImage& image,
    const pipeline::PipelineOp& op, std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_subtract_modulo(const raster::dynamic::DynamicImage& image,
    const pipeline::PipelineOp& op, std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_logical_and(const raster::dynamic::DynamicImage& image,
    const pipeline::PipelineOp& op, std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_logical_or(const raster::dynamic::DynamicImage& image,
    const pipeline::PipelineOp& op, std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_logical_xor(const raster::dynamic::DynamicImage& image,
    const pipeline::PipelineOp& op, std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_constant(const raster::dynamic::DynamicImage& image,
    const pipeline::PipelineOp& op, std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_offset(const raster::dynamic::DynamicImage& image,
    const pipeline::PipelineOp& op, std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_duplicate(const raster::dynamic::DynamicImage& image,
    const pipeline::PipelineOp& op, std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_invert_chops(const raster::dynamic::DynamicImage& image,
    const pipeline::PipelineOp& op, std::optional<std::string_view> mode);

// The per-sample rules, shared with the fused Multiply-then-Screen pass.
[[nodiscard]] constexpr std::uint8_t multiply_sample(unsigned a, unsigned b) noexcept {
    return static_cast<std::uint8_t>(a * b / 255);
}
[[nodiscard]] constexpr std::uint8_t screen_sample(unsigned a, unsigned b) noexcept {
    return static_cast<std::uint8_t>(255 - (255 - a) * (255 - b) / 255);
}

namespace chops {

// A blend table: entry a * 256 + b is the output for first sample a and second sample b.
using BlendTable = std::array<std::uint8_t, 65'536>;

[[nodiscard]] const BlendTable& overlay_lut() noexcept;
[[nodiscard]] const BlendTable& hard_light_lut() noexcept;
[[nodiscard]] const BlendTable& soft_light_lut() noexcept;

// The formulas the tables hold, one entry at a time.
[[nodiscard]] constexpr std::uint8_t overlay_entry(unsigned a, unsigned b) noexcept {
    return static_cast<std::uint8_t>(a < 128 ? a * b / 127 : 255 - (255 - a) * (255 - b) / 127);
}
[[nodiscard]] constexpr std::uint8_t hard_light_entry(unsigned a, unsigned b) noexcept {
    return overlay_entry(b, a);
}
[[nodiscard]] constexpr std::uint8_t soft_light_entry(unsigned a, unsigned b) noexcept {
    return static_cast<std::uint8_t>((255 - a) * a * b / 65'536 + a * (255 - (255 - a) * (255 - b) / 255) / 255);
}

// The sample function of one two-image operation.
enum class SampleFn : std::uint8_t {
    Add,             // min(a + b, 255)
    Subtract,        // max(a - b, 0)
    Multiply,        // floor(a * b / 255)
    Screen,          // 255 - floor((255 - a) * (255 - b) / 255)
    Darker,          // min(a, b)
    Lighter,         // max(a, b)
    Difference,      // |a - b|
    AddModulo,       // (a + b) mod 256
    SubtractModulo,  // (a - b) mod 256
    LogicalAnd,      // 255 when both are non-zero
    LogicalOr,       // 255 when either is non-zero
    LogicalXor,      // 255 when exactly one is non-zero
    SumTable,        // table[a + b]: the single-precision Add
    DifferenceTable, // table[a - b + 255]: the single-precision Subtract
    Blend,           // table[a * 256 + b]
};

// The read-only record every work item of one run shares.
struct ChopsRowJob {
    std::size_t row_bytes = 0;
    std::span<const std::uint8_t> first, second;
    std::size_t first_stride = 0, second_stride = 0;
    SampleFn fn = SampleFn::Add;
    const std::uint8_t* table = nullptr;  // SumTable (511), DifferenceTable (511), Blend (65,536)
};

// `rows` rows of row_bytes of fn(first, second) in a new buffer, each byte written once,
// serially or in pieces of whole rows over the pool. Every source row read must lie inside
// its buffer; the frames guarantee it.
[[nodiscard]] std::vector<std::uint8_t> chops_rows_bytes(const ChopsRowJob& job, std::size_t rows, bool parallel);

// Add and Subtract take their integer form when the scale narrows to 1.0 and the offset to
// 0.0 (a negative zero included; a NaN takes the single-precision form).
[[nodiscard]] bool integer_form(double scale, double offset) noexcept;

// The 511 outputs of the single-precision Add (by a + b) or Subtract (by a - b + 255).
[[nodiscard]] std::array<std::uint8_t, 511> scaled_table(bool subtract, float scale, float offset) noexcept;

// The frame of the twelve expression operations: overlap of the two images, the sample
// function over it, the result in the first image's storage. `parameters` holds Add's and
// Subtract's (scale, offset); absent for the others. Operands of different channel counts
// are refused with "images do not match".
[[nodiscard]] Result<raster::dynamic::DynamicImage> channel_op_binary(
    const raster::dynamic::DynamicImage& first, const pipeline::SharedImage& second, pipeline::PipelineOpKind kind,
    std::optional<std::pair<double, double>> parameters = std::nullopt);

// The frame with a blend table as the sample function (Overlay, HardLight, SoftLight).
[[nodiscard]] Result<raster::dynamic::DynamicImage> channel_op_binary_lut(const raster::dynamic::DynamicImage& first,
                                                                          const pipeline::SharedImage& second,
                                                                          const BlendTable& table);

}  // namespace chops

}  // namespace zarvel::compute::pool_cpu::ops
