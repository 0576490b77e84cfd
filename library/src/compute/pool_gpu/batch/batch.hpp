#pragma once
// The general GPU path of a batch: the auxiliary images of its operations, the
// batch-wide auxiliary cache, the preparation of a chunk (pipelines, parameter
// blocks and arenas), its encoding into compute dispatches, and the chunked
// submission that leaves the result in a readback target.
//
// Only the operations whose shaders are embedded reach these steps; an
// operation whose pipeline needs a shader family that is not built yet fails
// preparation with the registry's "no registered shader source" error.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "compute/pool_gpu/batch/batch_flags.hpp"
#include "compute/pool_gpu/device/buffers.hpp"
#include "compute/pool_gpu/words/coeffs.hpp"
#include "compute/pool_gpu/admission/estimates.hpp"
#include "compute/pool_gpu/admission/exactness.hpp"
#include "compute/pool_gpu/device/pipeline_cache.hpp"
#include "compute/pool_gpu/device/recording.hpp"
#include "compute/pool_gpu/admission/placement.hpp"
#include "compute/pool_gpu/admission/planners.hpp"
#include "compute/pool_gpu/device/transport.hpp"
#include "image/image.hpp"
#include "ops/enhance.hpp"
#include "pending_op.hpp"

namespace zarvel::compute::pool_gpu {

class GpuInner;

// ---- auxiliary inputs ----

// An operation's second image and mask, decoded and shared.
struct AuxiliaryImages {
    image::SharedDynamic second;
    image::SharedDynamic third;
};

// The midpoint a Contrast takes from the image it applies to, as the CPU computes
// it; none for a layout without a contrast table or an image without pixels.
[[nodiscard]] std::optional<zarvel::ops::enhance::ContrastBase> gpu_contrast_mean(
    const raster::dynamic::DynamicImage& image, std::optional<std::string_view> mode);
// The midpoint of the list's first Contrast where the host holds the image it
// applies to: the input, or the input after one leading PutPixel of a value.
// None when another Contrast follows, or for any other prefix.
[[nodiscard]] std::optional<zarvel::ops::enhance::ContrastBase> gpu_contrast_mean_after_exact_prefix(
    const raster::dynamic::DynamicImage& image, std::span<const pipeline::PipelineOp> ops,
    std::optional<std::string_view> mode);
// The table words of a Contrast that is the batch's first operation, built on the
// host from `image` (the batch's input, of GPU mode code `mode_code`) exactly as the
// CPU builds its table; an error where the CPU would not use a table.
[[nodiscard]] Result<image::SharedDynamic> gpu_contrast_table(const pipeline::PipelineOp& op,
                                                              const raster::dynamic::DynamicImage& image,
                                                              std::optional<std::string_view> mode,
                                                              std::uint32_t mode_code);

// The inputs an operation reads besides the current image (w x h): the other
// image or the paste source, the mask, and the generated inputs (the LAB grid,
// the spread map, the noise, the 3D table words, the other Merge bands, the
// host-drawn `canvas` of a drawing operation).
[[nodiscard]] Result<AuxiliaryImages> extract_auxiliary_images(const pipeline::PipelineOp& op, std::uint32_t width,
                                                               std::uint32_t height,
                                                               const raster::dynamic::DynamicImage* canvas = nullptr);
[[nodiscard]] AuxiliarySizes auxiliary_sizes(const AuxiliaryImages& aux) noexcept;

// Auxiliary images used by two or more operations of a batch, packed once for
// the whole batch at the front of each arena.
struct GpuAuxiliaryCache {
    std::vector<std::uint32_t> img2;
    std::vector<std::uint32_t> img3;
    std::vector<std::uint32_t> lut;
    std::map<const raster::dynamic::DynamicImage*, ByteRange> img2_ranges;
    std::map<const raster::dynamic::DynamicImage*, ByteRange> img3_ranges;
    std::map<std::array<std::uint32_t, 256>, ByteRange> lut_ranges;

    [[nodiscard]] static Result<GpuAuxiliaryCache> from_batch(std::span<const pipeline::PipelineOp> ops,
                                                              std::span<const AuxiliaryImages> aux,
                                                              std::uint32_t mode_code, std::uint64_t capacity,
                                                              std::uint64_t alignment);
};

// Whether an operation's auxiliary images have the sizes and layouts its shader takes.
[[nodiscard]] bool gpu_auxiliary_shapes_are_safe(const pipeline::PipelineOp& op,
                                                 const raster::dynamic::DynamicImage* second,
                                                 const raster::dynamic::DynamicImage* third, std::uint32_t width,
                                                 std::uint32_t height);
[[nodiscard]] bool gpu_auxiliary_modes_are_safe_for_color(const pipeline::PipelineOp& op, std::uint32_t layout_code,
                                                          const raster::dynamic::DynamicImage* second,
                                                          const raster::dynamic::DynamicImage* third);

// ---- preflight of a whole batch ----

// `luma16_resize_proven` as for `gpu_luma16_chain_is_supported`.
[[nodiscard]] bool gpu_dimensions_require_cpu(std::span<const pipeline::PipelineOp> ops,
                                              const raster::dynamic::DynamicImage& image, ModeText mode,
                                              std::optional<bool> luma16_resize_proven = std::nullopt);
[[nodiscard]] bool gpu_pipeline_requires_cpu(std::span<const pipeline::PipelineOp> ops,
                                             const raster::dynamic::DynamicImage& image,
                                             std::span<const AuxiliaryImages> aux, ModeText mode,
                                             std::optional<bool> luma16_resize_proven = std::nullopt);
[[nodiscard]] bool gpu_empty_two_input_inputs_are_safe(std::span<const pipeline::PipelineOp> ops,
                                                       const raster::dynamic::DynamicImage& image,
                                                       std::span<const AuxiliaryImages> aux);

// The channel operations Add to LogicalXor, AlphaComposite and BlendModule.
[[nodiscard]] bool gpu_is_two_input(pipeline::PipelineOpKind kind) noexcept;
// The GPU mode code after `op`, from the code before it.
[[nodiscard]] std::uint32_t mode_code_after(const pipeline::PipelineOp& op, std::uint32_t code) noexcept;

// ---- one prepared chunk ----

// The grids a one-operation batch's packed member plans for itself.
struct MemberGrids {
    std::optional<NativeOutputDispatch> packed_rgb;  // the grid of a batch on RGB triples
    std::optional<CoverPackedOutputDispatch> cover;  // both pass grids of a lone Cover's packed rows
    std::optional<NativeExpandOutputDispatch> expand_words;  // the grid of a lone Expand on stored bytes
};
[[nodiscard]] Result<MemberGrids> plan_member_grids(std::span<const pipeline::PipelineOp> ops, Dims size,
                                                    std::uint32_t mode_code, ModeText mode, PackedMember member,
                                                    const OutputLimits& limits);

struct PreparedGpuBatch {
    // Per operation, in chunk order.
    std::vector<PipelineHandle> pipelines;  // the first (or only) pipeline
    std::vector<ByteRange> params;
    std::vector<std::optional<ByteRange>> img2;
    std::vector<std::optional<ByteRange>> img3;
    std::vector<std::optional<ByteRange>> lut;
    std::vector<Dims> input_dims;
    std::vector<Dims> output_dims;
    std::vector<std::optional<Dims>> second_dims;  // the second image's size, when it has one
    std::vector<RowWindow> row_windows;  // of a boxed resize's horizontal pass
    std::vector<std::optional<CoeffRanges>> coefficients;  // resize tables in the img2 arena
    MemberGrids grids;

    layer::Buffer buf_a{};
    layer::Buffer buf_b{};
    layer::Buffer default_img2{};
    layer::Buffer default_img3{};
    layer::Buffer default_lut{};
    layer::Buffer histogram{};
    std::uint64_t histogram_bytes = 0;
    layer::Buffer params_buffer{};
    std::optional<layer::Buffer> img2_arena;
    std::optional<layer::Buffer> img3_arena;
    std::optional<layer::Buffer> lut_arena;

    Dims final_dims{};
    std::uint64_t auxiliary_bytes = 0;
    std::uint64_t parameter_bytes = 0;
};

// What execute_batch_impl leaves: the readback target and the batch's counters.
struct GpuBatchOutcome {
    ReadbackTarget readback;
    std::uint64_t arena_bytes = 0;
    std::uint64_t param_bytes = 0;
    std::uint64_t fused_ops = 0;
    std::uint64_t dispatches = 0;
    Dims final_dims{};
    bool is_a = true;
};

// The most operations, estimated resource bytes and shader invocations a chunk
// takes beyond its first operation.
inline constexpr std::size_t CHUNK_OPERATIONS_MAX = 256;
inline constexpr std::uint64_t CHUNK_RESOURCE_BYTES_MAX = 67'108'864;

// [first, end) of the chunk starting at `first`, of at most `work_max` invocations
// beyond its first operation.
[[nodiscard]] Result<std::size_t> chunk_end(std::span<const std::uint64_t> resources,
                                            std::span<const std::uint64_t> work, std::size_t first,
                                            std::uint64_t work_max = CHUNK_WORK_MAX);

// The workgroup grid of one dispatch of `variant`: in and out are the
// operation's sizes, `source_rows` the rows a horizontal resize pass covers.
[[nodiscard]] Result<Grid> dispatch_grid(std::string_view variant, Dims in, Dims out, std::uint32_t source_rows,
                                         std::uint32_t limit);

[[nodiscard]] Result<PreparedGpuBatch> prepare_batch(GpuInner& gpu, std::span<const pipeline::PipelineOp> ops,
                                                     std::span<const AuxiliaryImages> aux, Dims size,
                                                     std::uint32_t mode_code, ModeText mode, BufferPool& set,
                                                     const GpuAuxiliaryCache& cache,
                                                     PackedMember member = PackedMember::None,
                                                     const FloatFlags& float_flags = {});

// Records the chunk's dispatches into `recording`; the new parity (true: the
// image is in buffer A).
[[nodiscard]] Result<bool> encode_batch(GpuInner& gpu, Recording& recording,
                                        std::span<const pipeline::PipelineOp> ops, const PreparedGpuBatch& prepared,
                                        bool is_a, ModeText mode, PackedMember member = PackedMember::None);

// The shader invocations the general path's dispatches make for the batch on a
// `size` input of GPU mode code `mode_code`, counted from the plan the encoder
// records (the steps, their passes, the grids and each shader's declared
// workgroup), so the cost weighed before the batch runs is the cost it runs at.
// `capacity`: the working set's pixels.
[[nodiscard]] Result<std::uint64_t> general_path_invocations(std::span<const pipeline::PipelineOp> ops, Dims size,
                                                             std::uint32_t mode_code, ModeText mode,
                                                             PackedMember member, const layer::Limits& limits,
                                                             std::uint32_t capacity);

// What the general path runs besides the registry's shaders: a one-operation
// batch's packed member, and the bytes of the result it reads back (0: the
// RGBA transport's four a pixel).
struct GeneralRoute {
    PackedMember member = PackedMember::None;
    std::uint64_t readback_bytes = 0;
};

// Runs the operations on the image already uploaded into buffer A of `set`;
// `float_flags` select the proved routes of F, I and 16-bit resizes.
[[nodiscard]] Result<GpuBatchOutcome> execute_batch_impl(GpuInner& gpu, std::span<const pipeline::PipelineOp> ops,
                                                         std::span<const AuxiliaryImages> aux, Dims size,
                                                         std::uint32_t mode_code, ModeText mode, BufferPool& set,
                                                         const GeneralRoute& route = {},
                                                         const FloatFlags& float_flags = {});

}  // namespace zarvel::compute::pool_gpu
