#pragma once
// Point tables: a byte table of 256 entries per band applied to every sample.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "compute/registry.hpp"

namespace zarvel::compute::pool_cpu::ops {

// Band k of the image maps through table[k*256 .. k*256+255]. A table shorter
// than 256 entries per band of the storage is an InternalError rather than
// read past its end.
[[nodiscard]] Result<raster::dynamic::DynamicImage> op_eval(const raster::dynamic::DynamicImage& image,
                                                            std::span<const std::uint8_t> table);

// The byte layouts with a table of exactly their band count x 256 entries; absent
// when not applicable.
[[nodiscard]] std::optional<raster::dynamic::DynamicImage> eval_native_byte_lut(
    const raster::dynamic::DynamicImage& image, std::span<const std::uint8_t> table);

[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_eval(const raster::dynamic::DynamicImage& image,
                                                                     const pipeline::PipelineOp& op,
                                                                     std::optional<std::string_view> mode);

}  // namespace zarvel::compute::pool_cpu::ops
