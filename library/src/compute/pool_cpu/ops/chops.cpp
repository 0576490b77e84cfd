// CPU executors of the nineteen channel operations. The two-image ones hand their record's
// second image to the frames of chops_kernels.cpp; Constant, Offset, Duplicate and
// InvertChops work here on one image.

#include "compute/pool_cpu/ops/chops.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "compute/pool_cpu/ops/internal.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"

namespace zarvel::compute::pool_cpu::ops {

namespace {

using raster::dynamic::DynamicImage;
using pipeline::PipelineOp;

// The expression operations that hold only the second image.
template <class T>
Result<DynamicImage> binary(const DynamicImage& image, const PipelineOp& op, std::string_view key) {
    // ZV_TRY returns early with the error when the record is not a T, so p is used just on
    // success.
    const T* p = ZV_TRY(expect_record<T>(op, key));
    // T::KIND selects the sample function in channel_op_binary. No scale and offset are passed, as
    // these operations have none.
    return chops::channel_op_binary(image, p->image, T::KIND);
}

template <class T>
Result<DynamicImage> blend_table(const DynamicImage& image, const PipelineOp& op, std::string_view key,
                                 const chops::BlendTable& table) {
    const T* p = ZV_TRY(expect_record<T>(op, key));
    // The table replaces the kind here: the frame indexes it with the first image's sample as the
    // high byte and the second's as the low byte.
    return chops::channel_op_binary_lut(image, p->image, table);
}

// The storage of any layout as bytes, for operations that move or complement bytes.
std::span<std::uint8_t> storage_bytes(DynamicImage& image) {
    // The view points into the image's own storage, so the image must outlive it. Its length is in
    // bytes, not samples: a 16-bit sample gives two entries.
    return std::visit(
        [](auto& b) {
            auto s = b.inner_pixels_mut();
            return std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(s.data()), s.size_bytes());
        },
        image.storage_mut());
}

// (v mod n) in 0..n-1 for any 32-bit v.
std::size_t wrap(std::int64_t v, std::uint32_t n) {
    // The % operator takes the sign of its left operand, so a negative remainder needs n added: -3
    // with n = 10 gives -3, then 7. The arithmetic is 64-bit because n may exceed the signed
    // 32-bit range. n must not be 0.
    const std::int64_t m = v % std::int64_t{n};
    return static_cast<std::size_t>(m < 0 ? m + n : m);
}

}  // namespace

Result<DynamicImage> cpu_execute_add(const DynamicImage& image, const PipelineOp& op,
                                     std::optional<std::string_view>) {
    const auto* p = ZV_TRY(expect_record<PipelineOp::Add>(op, "Add"));
    // channel_op_binary decides from these two values whether plain saturating integers will do or
    // a table of scaled sums is needed.
    return chops::channel_op_binary(image, p->image, PipelineOp::Add::KIND, std::pair{p->scale, p->offset});
}

Result<DynamicImage> cpu_execute_subtract(const DynamicImage& image, const PipelineOp& op,
                                          std::optional<std::string_view>) {
    const auto* p = ZV_TRY(expect_record<PipelineOp::Subtract>(op, "Subtract"));
    // The order of the operands matters here: the second image is taken from the first, and
    // results below 0 become 0 before any scaling applies in the integer form.
    return chops::channel_op_binary(image, p->image, PipelineOp::Subtract::KIND, std::pair{p->scale, p->offset});
}

Result<DynamicImage> cpu_execute_multiply(const DynamicImage& image, const PipelineOp& op,
                                          std::optional<std::string_view>) {
    return binary<PipelineOp::Multiply>(image, op, "Multiply");
}

Result<DynamicImage> cpu_execute_screen(const DynamicImage& image, const PipelineOp& op,
                                        std::optional<std::string_view>) {
    return binary<PipelineOp::Screen>(image, op, "Screen");
}

Result<DynamicImage> cpu_execute_darker(const DynamicImage& image, const PipelineOp& op,
                                        std::optional<std::string_view>) {
    return binary<PipelineOp::Darker>(image, op, "Darker");
}

Result<DynamicImage> cpu_execute_lighter(const DynamicImage& image, const PipelineOp& op,
                                         std::optional<std::string_view>) {
    return binary<PipelineOp::Lighter>(image, op, "Lighter");
}

Result<DynamicImage> cpu_execute_difference(const DynamicImage& image, const PipelineOp& op,
                                            std::optional<std::string_view>) {
    return binary<PipelineOp::Difference>(image, op, "Difference");
}

Result<DynamicImage> cpu_execute_overlay(const DynamicImage& image, const PipelineOp& op,
                                         std::optional<std::string_view>) {
    // The first image's sample picks the branch of the formula: below 128 it multiplies, from 128
    // up it screens.
    return blend_table<PipelineOp::Overlay>(image, op, "Overlay", chops::overlay_lut());
}

Result<DynamicImage> cpu_execute_hard_light(const DynamicImage& image, const PipelineOp& op,
                                            std::optional<std::string_view>) {
    // This is Overlay with the operands exchanged, so the second image's sample picks the branch.
    // The images themselves keep their order, and the result still has the first one's storage.
    return blend_table<PipelineOp::HardLight>(image, op, "HardLight", chops::hard_light_lut());
}

Result<DynamicImage> cpu_execute_soft_light(const DynamicImage& image, const PipelineOp& op,
                                            std::optional<std::string_view>) {
    return blend_table<PipelineOp::SoftLight>(image, op, "SoftLight", chops::soft_light_lut());
}

Result<DynamicImage> cpu_execute_add_modulo(const DynamicImage& image, const PipelineOp& op,
                                            std::optional<std::string_view>) {
    // Sums wrap instead of stopping at 255: 200 + 100 gives 44.
    return binary<PipelineOp::AddModulo>(image, op, "AddModulo");
}

Result<DynamicImage> cpu_execute_subtract_modulo(const DynamicImage& image, const PipelineOp& op,
                                                 std::optional<std::string_view>) {
    // Differences wrap instead of stopping at 0: 10 - 20 gives 246.
    return binary<PipelineOp::SubtractModulo>(image, op, "SubtractModulo");
}

Result<DynamicImage> cpu_execute_logical_and(const DynamicImage& image, const PipelineOp& op,
                                             std::optional<std::string_view>) {
    // Samples count as true when non-zero, so 1 and 200 give 255, not their bitwise AND.
    return binary<PipelineOp::LogicalAnd>(image, op, "LogicalAnd");
}

Result<DynamicImage> cpu_execute_logical_or(const DynamicImage& image, const PipelineOp& op,
                                            std::optional<std::string_view>) {
    return binary<PipelineOp::LogicalOr>(image, op, "LogicalOr");
}

Result<DynamicImage> cpu_execute_logical_xor(const DynamicImage& image, const PipelineOp& op,
                                             std::optional<std::string_view>) {
    return binary<PipelineOp::LogicalXor>(image, op, "LogicalXor");
}

Result<DynamicImage> cpu_execute_constant(const DynamicImage& image, const PipelineOp& op,
                                          std::optional<std::string_view>) {
    const auto* k = ZV_TRY(expect_record<PipelineOp::Constant>(op, "Constant"));
    // Takes just the size from the input. The result is single-channel 8-bit whatever the input's
    // layout.
    return DynamicImage(ZV_TRY(raster::buffer::Luma8Buffer::from_pixel(image.width(), image.height(), {{k->value}})));
}

Result<DynamicImage> cpu_execute_offset(const DynamicImage& image, const PipelineOp& op,
                                        std::optional<std::string_view>) {
    const auto* o = ZV_TRY(expect_record<PipelineOp::Offset>(op, "Offset"));
    // Whole pixels move in every layout, so 16-bit and 32-bit samples stay whole whatever
    // their byte order. Output pixel (x, y) is input pixel ((x - dx) mod w, (y - dy) mod h):
    // each output row is its source row turned right by dx.
    DynamicImage out = image;
    record_pipeline_allocation(image.as_bytes().size());
    const std::uint32_t w = image.width(), h = image.height();
    // An empty image must leave before wrap, which would divide by zero.
    if (w == 0 || h == 0) return out;
    const std::size_t pixel = std::size_t{image.channels()} * image.sample_bytes();
    const std::size_t row = std::size_t{w} * pixel;
    const auto src = image.as_bytes();
    const auto dst = storage_bytes(out);
    // The loop reads h full rows from src, so a shorter buffer is refused before any copying.
    if (src.size() < row * h) return std::unexpected(error::internal_error("offset buffer shape mismatch"));
    const std::size_t dx = wrap(o->x_offset, w);
    // With w = 5 and an x offset of -1, dx is 4 and head is one pixel: source pixel 0 lands at 4,
    // and pixels 1 to 4 land at 0 to 3.
    const std::size_t head = (w - dx) * pixel;  // the part of the source row that lands at dx
    for (std::size_t y = 0; y < h; ++y) {
        // y is made signed before the subtraction so that it can go below zero. With h = 4 and a y
        // offset of 1, output row 0 comes from source row 3.
        const std::uint8_t* s = src.data() + wrap(static_cast<std::int64_t>(y) - o->y_offset, h) * row;
        std::uint8_t* d = dst.data() + y * row;
        // Source and destination are separate images, so memcpy's ban on overlap holds. When dx is
        // 0 the first copy moves the whole row and the second moves nothing.
        std::memcpy(d + dx * pixel, s, head);
        std::memcpy(d, s + head, row - head);
    }
    return out;
}

Result<DynamicImage> cpu_execute_duplicate(const DynamicImage& image, const PipelineOp& op,
                                           std::optional<std::string_view>) {
    // The record carries nothing that is needed here, but a mismatched one must still end the call
    // with an error.
    ZV_TRY(expect_record<PipelineOp::Duplicate>(op, "Duplicate"));
    record_pipeline_allocation(image.as_bytes().size());
    return image;
}

Result<DynamicImage> cpu_execute_invert_chops(const DynamicImage& image, const PipelineOp& op,
                                              std::optional<std::string_view>) {
    ZV_TRY(expect_record<PipelineOp::InvertChops>(op, "InvertChops"));
    // Every sample of the 8-bit layouts; wider storage keeps its layout with every byte
    // complemented, as Invert does (65535 - v for a 16-bit sample), rather than being
    // relabelled as bytes.
    DynamicImage out = image;
    record_pipeline_allocation(image.as_bytes().size());
    // ~b is computed as an int, and the cast keeps its low 8 bits, which equal 255 - b: 10 becomes
    // 245. Alpha bytes are complemented like the rest.
    for (auto& b : storage_bytes(out)) b = static_cast<std::uint8_t>(~b);
    return out;
}

}  // namespace zarvel::compute::pool_cpu::ops
