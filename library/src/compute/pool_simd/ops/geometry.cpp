// Rotate and Transform on the SIMD back end. Exact half and quarter turns move whole pixels
// through the transpose kernels. The sampling runs through the rows the CPU back end runs
// (16.16 nearest steps, bilinear and bicubic rows with every lane keeping its own fused steps,
// alpha premultiplied around them), so the bytes are the CPU's by construction; these adapters
// decide what they admit and record the blocks their formulas give.

#include <algorithm>
#include <cmath>

#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/pool_simd/ops/kernels.hpp"
#include "compute/pool_simd/ops/moves.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "raster/image_utils.hpp"
#include "raster/traits/primitive.hpp"

namespace zarvel::compute::pool_simd::ops::adapters {

using pipeline::PipelineOp;
using raster::dynamic::DynamicImage;
namespace geometry = pool_cpu::ops::geometry;

std::optional<std::uint8_t> shape_native_rotate_channels(std::uint8_t kind, OptMode mode) noexcept {
    static constexpr std::string_view NAMES[5][7] = {{"1", "P", "L"},
                                                     {"PA", "LA"},
                                                     {"RGB"},
                                                     {"I", "F", "CMYK", "RGBa", "RGBX", "RGBA"},
                                                     {"I;16", "I;16L", "I;16B", "I;16N"}};
    static constexpr std::uint8_t CHANNELS[5] = {1, 2, 3, 4, 2};
    if (kind > 4) return std::nullopt;
    if (!mode) return CHANNELS[kind];
    for (std::string_view n : NAMES[kind])
        if (!n.empty() && *mode == n) return CHANNELS[kind];
    return std::nullopt;
}

namespace {

bool finite_offsets(const PipelineOp::Rotate& r) noexcept {
    const auto finite = [](const auto& p) { return !p || (std::isfinite(p->first) && std::isfinite(p->second)); };
    return finite(r.center) && finite(r.translate);
}

}  // namespace

std::optional<geometry::RotationMatrix> simd_rotate_geometry(std::uint32_t w, std::uint32_t h,
                                                             const PipelineOp::Rotate& r) noexcept {
    // A non-finite angle has a geometry: the CPU's rows sample its NaN matrix.
    if (!finite_offsets(r)) return std::nullopt;
    const auto m = geometry::rotation_matrix(w, h, r.angle, r.expand, r.center, r.translate);
    // The CPU saturates a canvas side that does not fit; such a canvas has no geometry.
    if (r.expand && (m.width == UINT32_MAX || m.height == UINT32_MAX)) return std::nullopt;
    return m;
}

namespace {

// The angle in [0, 360), as the CPU back end compares it.
double turn_of(double angle) noexcept {
    const double a = std::fmod(angle, 360.0);
    return a < 0 ? a + 360.0 : a;
}

// A quarter turn of a W x W image: the axis swap itself, with the counts of rows built in
// blocks of as many whole pixels as 16 bytes hold and the rest one by one.
Result<DynamicImage> right_angle_square(const DynamicImage& image, OptMode mode, std::uint64_t c, std::uint8_t method) {
    auto out = native_transpose_pixels(image, mode, method);
    if (!out) return std::unexpected(unsupported("Rotate"));
    const std::uint64_t w = image.width(), p = std::max<std::uint64_t>(1, 16 / c);
    record_pipeline_operation_path("native-copy");
    record_pipeline_operation_vector_blocks(w * (w / p));
    record_pipeline_operation_scalar_tail(w * (w % p));
    return std::move(*out);
}

}  // namespace

bool rotate_is_copy(const PipelineOp::Rotate& r) noexcept {
    return !r.center && !r.translate && std::isfinite(r.angle) && std::fabs(turn_of(r.angle)) <= 2.220446049250313e-16;
}

std::optional<std::uint8_t> rotate_right_angle_method(const PipelineOp::Rotate& r, std::uint64_t w,
                                                      std::uint64_t h) noexcept {
    if (r.center || r.translate || !std::isfinite(r.angle)) return std::nullopt;
    // Counter-clockwise: a quarter turn is the transpose's ROTATE_90.
    const double a = turn_of(r.angle);
    if (a == 180.0) return std::uint8_t{3};
    if ((a == 90.0 || a == 270.0) && (r.expand || w == h)) return static_cast<std::uint8_t>(a == 90.0 ? 2 : 4);
    return std::nullopt;
}

std::pair<std::uint32_t, std::uint32_t> rotate_canvas(std::uint32_t w, std::uint32_t h, const PipelineOp::Rotate& r) noexcept {
    const auto turn = rotate_right_angle_method(r, w, h);
    if (turn && r.expand && *turn != 3) return std::pair{h, w};
    // A half turn, a quarter turn of a square, or a canvas that is not grown.
    if (turn || !r.expand) return std::pair{w, h};
    const auto m = geometry::rotation_matrix(w, h, r.angle, r.expand, r.center, r.translate);
    return std::pair{m.width, m.height};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> rotate_output_size(std::uint32_t w, std::uint32_t h,
                                                                         const PipelineOp::Rotate& r) noexcept {
    if (!finite_offsets(r)) return std::nullopt;
    const auto size = rotate_canvas(w, h, r);
    // The CPU saturates a canvas side that does not fit; such a canvas has no geometry.
    if (r.expand && (size.first == UINT32_MAX || size.second == UINT32_MAX)) return std::nullopt;
    return size;
}

Result<DynamicImage> simd_rotate(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const PipelineOp::Rotate& r = *ZV_TRY(expect_record<PipelineOp::Rotate>(op, "Rotate"));
    if (!simd_layout_admits(image, op, mode)) return std::unexpected(unsupported("Rotate"));
    const auto [w, h] = image.dimensions();
    const std::uint64_t c = *shape_native_rotate_channels(shape_kind(image.variant()), mode);
    if (w == 0 || h == 0) {
        // All fill: the output bytes in 16-byte pieces. A half turn or an expanded quarter
        // turn of nothing is the turned empty canvas.
        const auto [ow, oh] = *rotate_output_size(w, h, r);
        const std::uint64_t n = std::uint64_t{ow} * oh * c;
        record_pipeline_operation_path(n == 0 ? "scalar-control" : "vector");
        record_pipeline_operation_vector_blocks((n + 15) / 16);
        record_pipeline_operation_scalar_tail(0);
        if (rotate_is_copy(r)) return image;
        if (n != 0) return geometry::rotate_sampled(image, r, mode);
        auto none = ZV_TRY(raster::image_utils::raw_bytes_to_image_with_empty(ow, oh, {}, c, true));
        return image::preserve_mode(image.variant(), std::move(none));
    }
    if (rotate_is_copy(r)) {
        auto copy = ZV_TRY(native_copy_image_bytes(image, mode));
        if (!copy) return std::unexpected(unsupported("Rotate"));
        return image::preserve_mode(image.variant(), std::move(*copy));
    }
    if (const auto method = rotate_right_angle_method(r, w, h)) {
        if (*method != 3 && !r.expand) return right_angle_square(image, mode, c, *method);
        auto moved = native_transpose(image, mode, *method);
        if (!moved) return std::unexpected(unsupported("Rotate"));
        record_pipeline_operation_vector_blocks(moved->vector_blocks);
        record_pipeline_operation_scalar_tail(moved->scalar_tail);
        record_pipeline_operation_path("native-copy");
        return std::move(moved->image);
    }
    DynamicImage out = ZV_TRY(geometry::rotate_sampled(image, r, mode));
    record_pipeline_operation_path("vector");
    if (r.nearest_only || (mode && (*mode == "1" || *mode == "P"))) {
        // Rows in blocks of as many whole pixels as 16 bytes hold, the rest one by one.
        const std::uint64_t p = std::max<std::uint64_t>(1, 16 / c);
        record_pipeline_operation_vector_blocks(std::uint64_t{out.height()} * (out.width() / p));
        record_pipeline_operation_scalar_tail(std::uint64_t{out.height()} * (out.width() % p));
    } else {
        // Eight outputs per block, the last of a row possibly shorter.
        record_pipeline_operation_vector_blocks(std::uint64_t{out.height()} * ((std::uint64_t{out.width()} + 7) / 8));
        record_pipeline_operation_scalar_tail(0);
    }
    return out;
}

std::uint64_t mesh_vector_blocks(std::span<const double> data, std::uint32_t width, std::uint32_t height) noexcept {
    const auto trunc = [](double v) { return raster::traits::primitive::saturate_cast<std::int64_t>(v); };
    const auto clamp = [](std::int64_t v, std::uint32_t n) { return std::min<std::int64_t>(std::max<std::int64_t>(v, 0), n); };
    std::uint64_t blocks = 0;
    for (std::size_t r = 0; r + 12 <= data.size(); r += 12) {
        const std::int64_t x0 = trunc(data[r]), y0 = trunc(data[r + 1]), x1 = trunc(data[r + 2]), y1 = trunc(data[r + 3]);
        if (!(x0 < x1 && y0 < y1)) continue;
        const std::int64_t bx0 = clamp(x0, width), bx1 = clamp(x1, width), by0 = clamp(y0, height), by1 = clamp(y1, height);
        if (bx0 < bx1 && by0 < by1)
            blocks += static_cast<std::uint64_t>(by1 - by0) * static_cast<std::uint64_t>((bx1 - bx0 + 7) / 8);
    }
    return blocks;
}

Result<DynamicImage> simd_transform(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const PipelineOp::Transform& t = *ZV_TRY(expect_record<PipelineOp::Transform>(op, "Transform"));
    if (!simd_layout_admits(image, op, mode)) return std::unexpected(unsupported("Transform"));
    DynamicImage out = ZV_TRY(pool_cpu::ops::cpu_execute_transform(image, op, mode));
    const std::uint64_t W = t.width, H = t.height;
    const std::span<const double> data(*t.data);
    // Rows of eight output pixels (the last of a row possibly shorter), unless said otherwise.
    std::uint64_t blocks = H * ((W + 7) / 8);
    std::optional<std::uint64_t> tail = 0;
    if (t.method == 3) {
        blocks = mesh_vector_blocks(data, t.width, t.height);
    } else if (t.method == 0 && t.filter == 1) {
        // Blocks of eight and a scalar tail; a row shorter than a block is one short block.
        blocks = W < 8 ? H : H * (W / 8);
        tail = W < 8 ? 0 : H * (W % 8);
    } else if (t.method == 0 && image.variant() != raster::dynamic::DynamicVariant::ImageLuma16) {
        const std::array<double, 6> m{data[0], data[1], data[2], data[3], data[4], data[5]};
        if (pool_cpu::ops::effects::affine_nearest_fixed(m, t.width, t.height)) {
            tail.reset();  // the fixed-point rows count blocks only
        } else {
            // Floating-point rows: as many whole pixels as 16 bytes hold per block.
            const std::uint64_t c = *shape_native_copy_channels(shape_kind(image.variant()), mode);
            const std::uint64_t p = std::max<std::uint64_t>(1, 16 / c);
            blocks = H * ((W + p - 1) / p);
        }
    } else if (t.method == 0) {
        tail.reset();
    }
    record_pipeline_operation_path("vector");
    record_pipeline_operation_vector_blocks(blocks);
    if (tail) record_pipeline_operation_scalar_tail(*tail);
    return out;
}

}  // namespace zarvel::compute::pool_simd::ops::adapters
