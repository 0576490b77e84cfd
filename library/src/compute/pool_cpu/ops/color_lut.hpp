#pragma once
// The 3D colour-table executor: trilinear interpolation of a table quantised to
// signed 16-bit values with 6 fraction bits, 18-bit fixed-point coordinates and
// three rounds of 15-bit linear interpolation, all in integer arithmetic.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "compute/registry.hpp"

namespace zarvel::compute::pool_cpu::ops {

// One table value as the executor stores it: t * 255 * 64 in single precision,
// rounded half away from zero and saturated to 16 bits.
[[nodiscard]] std::int16_t color3dlut_quantise(double t) noexcept;

// trunc((size - 1) / 255 * 2^18): the step of one 8-bit unit along an axis.
[[nodiscard]] std::uint32_t color3dlut_scale(std::uint32_t size) noexcept;

// `force_general` reads every pixel through the packed-RGBA accessor even for the
// 8-bit storages that are otherwise read directly (the results agree).
[[nodiscard]] Result<raster::dynamic::DynamicImage> op_color3dlut(const raster::dynamic::DynamicImage& image,
                                                                  const pipeline::PipelineOp::Color3DLut& lut,
                                                                  bool force_general = false);

[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_color_3dlut(
    const raster::dynamic::DynamicImage& image, const pipeline::PipelineOp& op, std::optional<std::string_view> mode);

}  // namespace zarvel::compute::pool_cpu::ops
