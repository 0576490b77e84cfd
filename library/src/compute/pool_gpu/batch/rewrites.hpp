#pragma once
// The batch driver's rewrites of an operation list: cheaper equal forms found
// on the host before anything is checked or uploaded (a lone Autocontrast as a
// table, identities dropped, point chains fused into one table, transpose runs
// composed, crop-border runs merged, geometry lowered to resizes and
// transposes, a blur of a constant image turned into a copy), and the split of
// a batch at a mode change that is not its last operation.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compute/pool_gpu/admission/estimates.hpp"
#include "pending_op.hpp"
#include "raster/dynamic.hpp"
#include "result.hpp"

namespace zarvel::compute::pool_gpu {

struct RewrittenBatch {
    std::vector<pipeline::PipelineOp> ops;
    // The list's only Eval is a lone Autocontrast's table.
    bool autocontrast_table = false;
    // Nothing is left to run: the result is a copy of the input.
    bool copy = false;
};

// The working list of a batch. Writes the zero dispatch count (and the
// "native-copy" path) when the list empties; only the Autocontrast table's
// error is returned.
[[nodiscard]] Result<RewrittenBatch> rewrite_gpu_operations(std::span<const pipeline::PipelineOp> ops,
                                                            const raster::dynamic::DynamicImage& image, ModeText mode);

// Whether the operation changes the image's mode.
[[nodiscard]] bool gpu_changes_mode(const pipeline::PipelineOp& op) noexcept;
// The index i that ends the first half of a split batch (operations 0..i), or
// none: the first mode change that is not the last operation, or 0 for an F
// chain of two or more Resizes.
[[nodiscard]] std::optional<std::size_t> gpu_mode_change_split(std::span<const pipeline::PipelineOp> ops,
                                                               ModeText mode) noexcept;
// The logical mode of the second half, after `op` made `prefix_storage` under `mode`.
[[nodiscard]] std::optional<std::string> gpu_mode_after_split(const pipeline::PipelineOp& op, ModeText mode,
                                                              raster::dynamic::DynamicVariant prefix_storage);

}  // namespace zarvel::compute::pool_gpu
