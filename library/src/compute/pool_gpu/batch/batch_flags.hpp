#pragma once
// The batch flags: facts about a batch's single operation, its storage and its
// mode that choose the packed and native byte layouts of the general path (the
// upload, the shader members, the readback) and the shape of its result. Pure
// functions of the working list, the image, the mode and the device's limits:
// nothing here refuses a batch except the packed workgroup test.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "compute/pool_gpu/admission/planners.hpp"
#include "compute/pool_gpu/device/readback.hpp"
#include "pending_op.hpp"
#include "raster/dynamic.hpp"
#include "result.hpp"

namespace zarvel::compute::pool_gpu {

[[nodiscard]] inline std::uint64_t pixels_of(const raster::dynamic::DynamicImage& image) {
    return std::uint64_t{image.width()} * image.height();
}

struct GpuBatchFlags {
    std::uint8_t cover_bands = 0;  // a Cover on its own bands (1 to 3), else 0
    bool cover_packed_output = false;  // that Cover's L or LA result is written as packed rows
    bool colorize_packed_luma = false;
    bool convert_packed_luma = false;
    bool transform_packed_luma_input = false;
    bool luma_transform_packed = false;
    bool rgb_triples_input = false;
    bool packed_rgb_output = false;
    bool native_rgb_triples = false;
    bool packed_la_output = false;
    bool luma_point_packed = false;
    bool luma_put_data_packed = false;
    bool luma_order_statistic_packed = false;
    bool byte_filter_packed = false;
    bool luma_pad_packed = false;
    bool la_pad_packed = false;
    std::uint8_t extract_band_channels = 0;  // 0: not native
    bool grayscale_native = false;
    bool luma_sharpness_native = false;
    bool la_sharpness_native = false;
    bool rgb_sharpness_native = false;
    bool reduce_native_rgb = false;
    std::uint8_t expand_channels = 0;  // 0: not native
    bool output_only_constant = false;
    bool full_l_put_data = false;

    friend bool operator==(const GpuBatchFlags&, const GpuBatchFlags&) = default;
};

// `caller_all_eval`: every operation of the caller's list (before the rewrites)
// was an Eval; `autocontrast_table`: the list's Eval is a lone Autocontrast's
// table. `limits` bound the packed output plans.
[[nodiscard]] GpuBatchFlags gpu_batch_flags(std::span<const pipeline::PipelineOp> ops, bool caller_all_eval,
                                            bool autocontrast_table, const raster::dynamic::DynamicImage& image,
                                            ModeText mode, const OutputLimits& limits);

// The Cover flags, from the caller's list (the rewrites make a lone Cover a
// Resize): its bands when it runs on the image's own 1 to 3 bytes a pixel, and
// whether an L or LA result has a checked packed-row plan for the working
// list `ops` under `limits`.
void gpu_set_cover_flags(GpuBatchFlags& flags, std::span<const pipeline::PipelineOp> caller_ops,
                         std::span<const pipeline::PipelineOp> ops, const raster::dynamic::DynamicImage& image,
                         ModeText mode, const OutputLimits& limits);

// The packed workgroup rung: clears the packed luma and byte-filter flags whose
// grid does not fit `limit` workgroups; the log line of a refusal (its reason is
// "adapter workgroup limit"), or none.
[[nodiscard]] std::optional<std::string_view> gpu_apply_packed_workgroup_limits(
    GpuBatchFlags& flags, std::span<const pipeline::PipelineOp> ops, std::uint32_t width, std::uint32_t height,
    std::uint32_t limit, ModeText mode);

// The packed member a one-operation batch runs in place of its registry shader,
// reading and writing the image's own bytes; the batch driver and the streaming
// executor's stages both choose their variants through it.
// LumaPoint: an Eval or Equalize of L; LumaFilter: the order statistics, the
// 9 x 9 ranks, the blurs and the 5x5 kernel on L; LaFilter: the same (3 x 3
// only) and the binomial 3x3 kernel on LA under the mode "LA"; the Pads place
// an image of their own size; ExtractBand reads the stored bytes; LaSharpness
// also takes a PutPixel before it, patched into the upload. LumaConvert and
// RgbConvert: Convert reading packed L or RGB triples (the batch driver takes
// Convert of packed L to RGBA; RGB triples are the stream's); RgbPoint: Eval,
// the 3 x 3 order filters and the radius-1 box blur on RGB triples through the
// packed-RGB output plan; RgbGrayscale: Grayscale of RGB or YCbCr triples;
// LumaColorize runs its registry member on packed L (word 3); RgbReduce reads
// RGB triples (word 3); Expand (equal borders) writes the stored bytes of its
// output from the stored bytes of its input. CoverPacked resizes L or LA bytes
// into packed rows of whole words; CoverRgb reads RGB triples into the transport.
// LumaTransformInput: a projective Transform (the filtered affine maps among
// them) whose geometry member reads packed L and writes the transport.
enum class PackedMember : std::uint8_t {
    None,
    LumaPutData,
    LumaTransform,
    LumaTransformInput,
    LaTransform,
    RgbTransform,
    LumaPoint,
    LumaFilter,
    LaFilter,
    LumaPad,
    LaPad,
    LumaSharpness,
    LaSharpness,
    RgbSharpness,
    ExtractBand,
    LumaConvert,
    RgbConvert,
    RgbPoint,
    RgbGrayscale,
    LumaColorize,
    RgbReduce,
    Expand,
    CoverPacked,
    CoverRgb
};
// `size`: the input's width and height.
[[nodiscard]] PackedMember gpu_packed_member(const GpuBatchFlags& flags, std::span<const pipeline::PipelineOp> ops,
                                             ModeText mode, Dims size) noexcept;
// The flags of the routes whose members the general path runs; the others are
// cleared, so their batches take the RGBA transport.
[[nodiscard]] GpuBatchFlags gpu_general_route_flags(const GpuBatchFlags& flags,
                                                    std::span<const pipeline::PipelineOp> ops, ModeText mode,
                                                    Dims size) noexcept;

// How the general path moves the image into working buffer A.
enum class GeneralUpload : std::uint8_t {
    None,            // an output-only Constant, or a PutData that replaces every L sample
    NativeChannels,  // stored bytes, `channels` a pixel
    PackedLuma8,     // L samples four to a word
    Standard,        // the RGBA word transport
};
struct GeneralUploadPlan {
    GeneralUpload kind = GeneralUpload::Standard;
    std::uint8_t channels = 4;
    std::uint64_t bytes = 0;  // the transfer's byte count
};
// The upload of a w x h image of `storage` under the flags; ValueError texts of
// the kind when a padded size does not fit 64 bits.
[[nodiscard]] Result<GeneralUploadPlan> gpu_general_upload(const GpuBatchFlags& flags, ModeText mode,
                                                           raster::dynamic::DynamicVariant storage,
                                                           std::uint32_t width, std::uint32_t height);

// How the general path reads its result back.
enum class GeneralReadback : std::uint8_t {
    NativeChannels,  // stored bytes, `channels` a pixel
    PackedLuma8,
    LumaAlphaFromTransport,
    Transport,  // the RGBA transport, narrowed to RGB when the colour type is RGB
    CoverPacked,  // `channels` bytes a pixel, each row padded to whole words
};
struct GeneralReadbackPlan {
    GeneralReadback kind = GeneralReadback::Transport;
    std::uint8_t channels = 4;
    std::uint64_t bytes = 0;
};
// The readback of a fw x fh result; `ends_in_luma` is a list ending in
// Grayscale, Constant or ExtractBand, whose shaders write packed L.
[[nodiscard]] Result<GeneralReadbackPlan> gpu_general_readback(const GpuBatchFlags& flags, ModeText mode,
                                                               bool ends_in_luma, std::uint32_t fw, std::uint32_t fh);

// The shape a transport result takes: an explicit colour type, an alpha target
// (the pixel-mode code of the image a PutAlpha or PutAlphaData applied to), or
// neither (the input's own storage).
struct GpuResultShape {
    std::optional<OutputColorType> color_type;
    std::optional<std::uint32_t> alpha_target;
    friend bool operator==(const GpuResultShape&, const GpuResultShape&) = default;
};
// The last operation that sets something wins, and each setter clears the other
// kind. A Convert or Merge target without a colour type is an InternalError.
[[nodiscard]] Result<GpuResultShape> gpu_result_shape(std::span<const pipeline::PipelineOp> ops);
// Shapes a result read back through the transport.
[[nodiscard]] Result<raster::dynamic::DynamicImage> gpu_shape_result(raster::dynamic::DynamicImage result,
                                                                     const GpuResultShape& shape,
                                                                     raster::dynamic::DynamicVariant input);

}  // namespace zarvel::compute::pool_gpu
