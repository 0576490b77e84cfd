// The drawing shapes on the SIMD back end. The scan conversion is the CPU back end's
// (its walkers, clip states and stroke order, so every pixel is written as often and in
// the same order), and every span goes through the vector span writer both back ends
// share; what the SIMD adapters add is the layouts they take and the span telemetry.

#include <string_view>

#include "compute/pool_cpu/ops/draw.hpp"
#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/pool_simd/ops/kernels.hpp"
#include "compute/telemetry.hpp"

namespace zarvel::compute::pool_simd::ops::adapters {

namespace {

using pipeline::PipelineOp;
using raster::dynamic::DynamicImage;
namespace cpu_draw = pool_cpu::ops::draw;

template <class T>
Result<DynamicImage> simd_draw(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const std::string_view key = pipeline::op_kind_name(T::KIND);
    ZV_TRY(expect_record<T>(op, key));
    if (!simd_layout_admits(image, op, mode)) return std::unexpected(unsupported(key));
    cpu_draw::NativeDrawCanvas canvas = cpu_draw::NativeDrawCanvas::from_image(image, cpu_draw::record_blend(op));
    cpu_draw::draw_record(canvas, op, mode);
    if (canvas.vector_blocks() == 0) {
        record_pipeline_operation_path("scalar-control");
        return image;
    }
    record_pipeline_operation_path("vector");
    record_pipeline_operation_vector_blocks(canvas.vector_blocks());
    record_pipeline_operation_scalar_tail(canvas.scalar_tail());
    return std::move(canvas).into_image();
}

}  // namespace

std::optional<InPlaceCounts> simd_draw_in_place(DynamicImage& image, const PipelineOp& op, OptMode mode,
                                                DrawCanvasSlot& canvas) {
    if (!cpu_draw::is_draw_op(op.kind()) || !simd_layout_admits(image, op, mode)) return std::nullopt;
    if (!canvas) canvas = cpu_draw::NativeDrawCanvas::over(image, false);
    if (!canvas) return std::nullopt;
    canvas->set_blend(cpu_draw::record_blend(op));
    // The canvas's counts run over every record it drew: this record's are the growth.
    const std::uint64_t blocks = canvas->vector_blocks(), tail = canvas->scalar_tail();
    cpu_draw::draw_record_whole(*canvas, op, mode);
    if (canvas->vector_blocks() == blocks) return InPlaceCounts{0, std::nullopt, "scalar-control"};
    return InPlaceCounts{canvas->vector_blocks() - blocks, canvas->scalar_tail() - tail, "vector"};
}

#define ZV_DRAW_ADAPTER(name, Record)                                                 \
    Result<DynamicImage> name(const DynamicImage& image, const PipelineOp& op, OptMode mode) { \
        return simd_draw<PipelineOp::Record>(image, op, mode);                        \
    }
ZV_DRAW_ADAPTER(simd_draw_line, DrawLine)
ZV_DRAW_ADAPTER(simd_draw_point, DrawPoint)
ZV_DRAW_ADAPTER(simd_draw_rectangle, DrawRectangle)
ZV_DRAW_ADAPTER(simd_draw_rounded_rect, DrawRoundedRect)
ZV_DRAW_ADAPTER(simd_draw_ellipse, DrawEllipse)
ZV_DRAW_ADAPTER(simd_draw_circle, DrawCircle)
ZV_DRAW_ADAPTER(simd_draw_polygon, DrawPolygon)
ZV_DRAW_ADAPTER(simd_draw_arc, DrawArc)
ZV_DRAW_ADAPTER(simd_draw_chord, DrawChord)
ZV_DRAW_ADAPTER(simd_draw_pieslice, DrawPieslice)
#undef ZV_DRAW_ADAPTER

}  // namespace zarvel::compute::pool_simd::ops::adapters
