#include "compute/pool_cpu/ops/draw.hpp"

#include "compute/registry.hpp"

namespace zarvel::compute::pool_cpu::ops::draw {

bool is_draw_op(pipeline::PipelineOpKind kind) noexcept {
    const auto t = static_cast<std::uint8_t>(kind);
    return t >= 74 && t <= 83;
}

Result<raster::dynamic::DynamicImage> execute_draw_batch(const raster::dynamic::DynamicImage& image, OpSpan ops,
                                                         ModeName mode) {
    for (const auto& op : ops) {
        if (!is_draw_op(op.kind())) return std::unexpected(error::value_error("non-draw operation in draw batch"));
    }
    raster::dynamic::DynamicImage canvas = image;
    for (const auto& op : ops) canvas = ZV_TRY(registry::execute_cpu(op, canvas, mode));
    return canvas;
}

}  // namespace zarvel::compute::pool_cpu::ops::draw
