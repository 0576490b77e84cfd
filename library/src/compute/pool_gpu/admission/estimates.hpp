#pragma once
// Sizing a pending operation before anything is encoded: the size it produces,
// the shader invocations it costs, the compute dispatches it is encoded as and
// the largest pixel count a working buffer of the batch must hold. Pure
// functions; counters saturate.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "pending_op.hpp"
#include "result.hpp"

namespace zarvel::compute::pool_gpu {

using Dims = std::pair<std::uint32_t, std::uint32_t>;
using ModeText = std::optional<std::string_view>;

// A mode is given and it is one of `names`, compared exactly.
[[nodiscard]] inline bool mode_is_one_of(ModeText mode, std::initializer_list<std::string_view> names) noexcept {
    if (!mode) return false;
    for (const std::string_view n : names) {
        if (*mode == n) return true;
    }
    return false;
}

// The working-buffer capacity the GPU back end supports, in pixels.
inline constexpr std::uint64_t GPU_BATCH_CAPACITY_MAX = 16'777'216;

// Where a Pad places its contained (resized) image on the canvas.
struct PadGeometry {
    std::uint32_t contain_width = 0;
    std::uint32_t contain_height = 0;
    std::uint32_t offset_x = 0;
    std::uint32_t offset_y = 0;
    friend bool operator==(const PadGeometry&, const PadGeometry&) = default;
};
[[nodiscard]] std::optional<PadGeometry> gpu_pad_geometry(const pipeline::PipelineOp& op, std::uint32_t width,
                                                          std::uint32_t height);
// The geometry of an RGBX Pad whose resized image spans the canvas width, so its
// vertical pass writes the canvas itself; none for any other Pad.
[[nodiscard]] std::optional<PadGeometry> gpu_pad_rgbx_fused_vertical_geometry(const pipeline::PipelineOp& op,
                                                                             std::uint32_t width, std::uint32_t height,
                                                                             ModeText mode);

// The reference rotation as an affine matrix (a..f) with its output size.
struct RotateAffine {
    std::array<double, 6> matrix{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
[[nodiscard]] std::optional<RotateAffine> gpu_rotate_affine(const pipeline::PipelineOp::Rotate& op,
                                                            std::uint32_t width, std::uint32_t height);

// Round half to even; 0 for a value that is zero, not finite or not positive
// after rounding; saturating at 2^32 - 1.
[[nodiscard]] std::uint32_t round_dimension(double value) noexcept;

[[nodiscard]] std::optional<Dims> op_output_dims(const pipeline::PipelineOp& op, std::uint32_t width,
                                                 std::uint32_t height);
[[nodiscard]] bool op_has_explicit_output_dimensions(pipeline::PipelineOpKind kind) noexcept;

[[nodiscard]] std::optional<std::uint64_t> gpu_shader_work_items(const pipeline::PipelineOp& op, std::uint32_t in_w,
                                                                 std::uint32_t in_h, std::uint32_t out_w,
                                                                 std::uint32_t out_h, ModeText mode);
[[nodiscard]] std::uint64_t gpu_dispatch_count(std::span<const pipeline::PipelineOp> ops, ModeText mode,
                                               std::uint32_t width, std::uint32_t height);
// Two operand records over the same image: one record, or the same state over
// the same shared pixels, palette indices or encoded source.
[[nodiscard]] bool gpu_same_operand(const pipeline::SharedImage& a, const pipeline::SharedImage& b) noexcept;
// Whether operations i and i + 1 run as one Multiply-then-Screen dispatch.
[[nodiscard]] bool can_fuse_multiply_screen(std::span<const pipeline::PipelineOp> ops, std::size_t i) noexcept;
[[nodiscard]] bool can_fuse_gpu_alpha_composite_mirror(std::span<const pipeline::PipelineOp> ops, std::size_t index,
                                                       ModeText mode, std::uint32_t width, std::uint32_t height);
// Whether a nearest Resize reads the host's index map from coefficient words.
[[nodiscard]] bool gpu_resize_nearest_uses_coefficients(ModeText mode) noexcept;

// What one operation run on (w, h) asks of the working buffers: the size it
// leaves, and the most pixels a buffer holds while it runs (its input and output,
// what its passes leave between them, a PutData's samples). None where its output
// is explicit but has no safe size. The ladder and the capacity both read it, so
// a batch the ladder admits always fits its working set.
struct OpFootprint {
    Dims output;
    std::uint64_t pixels = 0;
};
[[nodiscard]] std::optional<OpFootprint> gpu_op_footprint(const pipeline::PipelineOp& op, std::uint32_t width,
                                                          std::uint32_t height, ModeText mode);

// At most how many coefficient words a resampling operation's tables hold when
// run on (w, h), found without building them: each output reads at most the
// window of twice its filter's support, widened by a reduction, and a nearest
// output one sample. `wide`: the double-precision tables of 16-bit, I and F samples
// (mode codes 5, 7 and 8).
[[nodiscard]] std::uint64_t gpu_coefficient_words_bound(const pipeline::PipelineOp& op, std::uint32_t width,
                                                        std::uint32_t height, bool wide);
// Whether an operation's tables would hold more words than its largest buffer has
// pixels, plus 4 MiB: only long strips ask that, and the host builds their tables
// a stripe at a time, so the batch goes there before any table is built.
[[nodiscard]] bool gpu_tables_exceed_working_set(std::span<const pipeline::PipelineOp> ops, std::uint32_t width,
                                                 std::uint32_t height, ModeText mode, bool wide);
// Whether an operation's output passes MAX_PIXELS: the host refuses its size, so the
// batch goes there before any proof reads the image.
[[nodiscard]] bool gpu_output_exceeds_pixel_limit(std::span<const pipeline::PipelineOp> ops, std::uint32_t width,
                                                  std::uint32_t height, ModeText mode);

// Whether a batch reads or writes a bounded part of its image (a crop, a few pixels
// set, a sprite pasted, a shape drawn whose pixels are few, however far apart): the pixels
// its records touch, a region written in place counted as the region (a paste's, the rows a
// putdata fills, the pixels a drawing record writes at most, `pipeline::drawn_pixels`), a Crop
// as its output and any other record as its footprint, are at most one in BOUNDED_WORK_SHARE
// of the image's. The device would move the whole image for it at least once each way.
inline constexpr std::uint64_t BOUNDED_WORK_SHARE = 4;
// The pixels the host's run of the batch touches, counted as above; none where a
// record has no safe size.
[[nodiscard]] std::optional<std::uint64_t> gpu_batch_host_pixels(std::span<const pipeline::PipelineOp> ops,
                                                                 std::uint32_t width, std::uint32_t height,
                                                                 ModeText mode);
[[nodiscard]] bool gpu_batch_work_is_bounded(std::span<const pipeline::PipelineOp> ops, std::uint32_t width,
                                             std::uint32_t height, ModeText mode);

// The sizes of an operation's operand and mask images, when it has them.
struct AuxiliarySizes {
    std::optional<Dims> operand = std::nullopt;
    std::optional<Dims> mask = std::nullopt;
};
// The largest pixel count any buffer of the batch holds: the input, the operands
// and masks and every footprint; ValueError "GPU batch requires {} pixels;
// supported capacity is {}" above 16,777,216.
[[nodiscard]] Result<std::uint32_t> gpu_batch_capacity(std::span<const pipeline::PipelineOp> ops, std::uint32_t width,
                                                       std::uint32_t height, std::span<const AuxiliarySizes> auxiliary,
                                                       ModeText mode);

// What the resource estimate of one operation reads besides the operation.
struct ResourceEstimateInput {
    std::optional<Dims> operand = std::nullopt;
    std::optional<Dims> mask = std::nullopt;
    std::uint64_t pixel_capacity = 0;  // of the working-buffer set
    std::uint64_t storage_alignment = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t mode_code = 0;
    bool l_put_data_packed = false;
    ModeText mode = std::nullopt;
    bool wide_resize_f64_exact = false;
    bool float_resize_ordered_bounded = false;
};
// The GPU bytes the operation needs besides the working buffers: its parameter
// block, auxiliary images, histogram, coefficient tables, transform geometry
// and lookup table, each aligned. A projective Transform is counted with its
// per-pixel geometry words (the uniform-only form is not proven exact here).
[[nodiscard]] Result<std::uint64_t> estimate_resource_bytes(const pipeline::PipelineOp& op,
                                                           const ResourceEstimateInput& in);

// Bytes per pixel of a PutData source format (a pixel-mode code).
[[nodiscard]] std::uint32_t put_data_bytes_per_pixel(pipeline::PixelMode format) noexcept;

}  // namespace zarvel::compute::pool_gpu
