#pragma once
// Mode labels the SIMD back end tracks through a batch, and its support tests.
// One storage variant serves several modes (Luma8 holds "L", "P" and "1"), so a
// batch carries the mode name beside the pixels. The CPU batch executor and the
// plan execution track labels with the same rules.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pipeline.hpp"
#include "raster/dynamic.hpp"
#include "result.hpp"

namespace zarvel::compute::pool_simd::ops::adapters {

// The mode an operation produces whatever its input, if it has one.
[[nodiscard]] std::optional<std::string_view> operation_target_mode(const pipeline::PipelineOp& op);
// The label after one operation.
[[nodiscard]] std::optional<std::string> simd_mode_after_op(const pipeline::PipelineOp& op,
                                                            std::optional<std::string_view> mode);
// The label a batch starts from.
[[nodiscard]] std::optional<std::string> simd_initial_mode(raster::dynamic::DynamicVariant variant,
                                                           std::span<const pipeline::PipelineOp> ops,
                                                           std::optional<std::string_view> mode);
// The image-layout and parameter rules for `op` alone, without the registry check.
[[nodiscard]] bool simd_layout_admits(const raster::dynamic::DynamicImage& image, const pipeline::PipelineOp& op,
                                      std::optional<std::string_view> mode);
// Whether the SIMD back end takes `op` for this image and label: it has an
// adapter and the layout rules admit it.
[[nodiscard]] Result<bool> simd_supports_for_image(const raster::dynamic::DynamicImage& image,
                                                   const pipeline::PipelineOp& op,
                                                   std::optional<std::string_view> mode);
// The first operation the SIMD back end cannot take for this image, tracking the
// shape through the list; null when it takes them all.
[[nodiscard]] const pipeline::PipelineOp* first_unsupported_simd_op(const raster::dynamic::DynamicImage& image,
                                                                    std::span<const pipeline::PipelineOp> ops,
                                                                    std::optional<std::string_view> mode);
// The same walk with the adapter check supplied by the caller (tests pass one
// that admits every key, to reach the shape rules).
[[nodiscard]] const pipeline::PipelineOp* first_unsupported_simd_op_with(const raster::dynamic::DynamicImage& image,
                                                                         std::span<const pipeline::PipelineOp> ops,
                                                                         std::optional<std::string_view> mode,
                                                                         bool (*has_adapter)(const pipeline::PipelineOp&));

}  // namespace zarvel::compute::pool_simd::ops::adapters
