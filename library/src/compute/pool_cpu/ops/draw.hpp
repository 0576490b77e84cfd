#pragma once
// Drawing runs of the CPU back end.

#include "compute/mod.hpp"

namespace zarvel::compute::pool_cpu::ops::draw {

// Draws every record, in order, onto one canvas made from a copy of `image`;
// a non-drawing record is "non-draw operation in draw batch" (ValueError).
// Until the drawing kernels share a canvas, each record runs through its
// registry executor on the previous result, which gives the same pixels.
[[nodiscard]] Result<raster::dynamic::DynamicImage> execute_draw_batch(const raster::dynamic::DynamicImage& image,
                                                                       OpSpan ops, ModeName mode);

[[nodiscard]] bool is_draw_op(pipeline::PipelineOpKind kind) noexcept;

}  // namespace zarvel::compute::pool_cpu::ops::draw
