#pragma once
// CPU executors of the channel operations built so far: the two-image Multiply
// and Screen (which the batch executor may fuse), and the one-image Constant,
// Duplicate and InvertChops.

#include <cstdint>
#include <optional>
#include <string_view>

#include "compute/registry.hpp"

namespace zarvel::compute::pool_cpu::ops {

// Two-image operations below this many output bytes run serially; above, bands
// of 32 rows go to the pool.
inline constexpr std::uint64_t CHOPS_PARALLEL_BYTES = 4'194'304;

[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_multiply(const raster::dynamic::DynamicImage& image,
                                                                         const pipeline::PipelineOp& op,
                                                                         std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_screen(const raster::dynamic::DynamicImage& image,
                                                                       const pipeline::PipelineOp& op,
                                                                       std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_constant(const raster::dynamic::DynamicImage& image,
                                                                         const pipeline::PipelineOp& op,
                                                                         std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_duplicate(const raster::dynamic::DynamicImage& image,
                                                                          const pipeline::PipelineOp& op,
                                                                          std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_invert_chops(
    const raster::dynamic::DynamicImage& image, const pipeline::PipelineOp& op, std::optional<std::string_view> mode);

// The per-sample rules, shared with the fused Multiply-then-Screen pass.
[[nodiscard]] constexpr std::uint8_t multiply_sample(unsigned a, unsigned b) noexcept {
    return static_cast<std::uint8_t>(a * b / 255);
}
[[nodiscard]] constexpr std::uint8_t screen_sample(unsigned a, unsigned b) noexcept {
    return static_cast<std::uint8_t>(255 - (255 - a) * (255 - b) / 255);
}

}  // namespace zarvel::compute::pool_cpu::ops
