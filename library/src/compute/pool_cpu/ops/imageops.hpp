#pragma once
// CPU executors of the per-pixel image operations that need no tables of their
// own: invert, flip, mirror, posterize and solarize. Each has the registry's
// executor form and rejects a record of another kind with "expected {key} op".

#include <cstdint>
#include <optional>
#include <string_view>

#include "compute/registry.hpp"

namespace zarvel::compute::pool_cpu::ops {

// Images at or above this many pixels split their rows over the pool.
inline constexpr std::uint64_t POINT_OP_PARALLEL_PIXELS = 262'144;

[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_invert(const raster::dynamic::DynamicImage& image,
                                                                       const pipeline::PipelineOp& op,
                                                                       std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_flip(const raster::dynamic::DynamicImage& image,
                                                                     const pipeline::PipelineOp& op,
                                                                     std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_mirror(const raster::dynamic::DynamicImage& image,
                                                                       const pipeline::PipelineOp& op,
                                                                       std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_posterize(const raster::dynamic::DynamicImage& image,
                                                                          const pipeline::PipelineOp& op,
                                                                          std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_solarize(const raster::dynamic::DynamicImage& image,
                                                                         const pipeline::PipelineOp& op,
                                                                         std::optional<std::string_view> mode);

// The byte masks and tables the batch executor folds: posterize keeps the top
// `bits` bits (0 and 8 keep all), solarize complements bytes at or above t.
[[nodiscard]] constexpr std::uint8_t posterize_mask(std::uint8_t bits) noexcept {
    return static_cast<std::uint8_t>(0xFFu << ((8u - bits) % 8u));
}
[[nodiscard]] constexpr std::uint8_t solarize_byte(std::uint8_t v, std::uint8_t threshold) noexcept {
    return v >= threshold ? static_cast<std::uint8_t>(255 - v) : v;
}

}  // namespace zarvel::compute::pool_cpu::ops
