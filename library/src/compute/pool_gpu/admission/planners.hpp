#pragma once
// Dispatch grids within the device's workgroups-per-dimension limit L and
// 32-bit shader indexing, and the layout tests of the packed native paths
// (four L samples, two LA pixels or 4/3 RGB pixels per word). Pure functions:
// a planner that cannot plan returns a ValueError, a test answers false.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "compute/pool_gpu/admission/estimates.hpp"
#include "pending_op.hpp"
#include "raster/dynamic.hpp"
#include "result.hpp"

namespace zarvel::compute::pool_gpu {

struct Grid {
    std::uint32_t x = 1;
    std::uint32_t y = 1;
    friend bool operator==(const Grid&, const Grid&) = default;
};

struct NativeOutputDispatch {
    std::uint64_t padded_bytes = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t words = 0;
    bool tiled = false;  // x x y tiles of 16 x 16 invocations over 4-pixel groups x rows
};

struct NativeExpandOutputDispatch {
    std::uint64_t padded_bytes = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t row_invocations = 0;  // 16 x x
    std::uint32_t words = 0;
};

// The smallest s with s x s >= g.
[[nodiscard]] std::uint64_t ceil_sqrt(std::uint64_t g) noexcept;

[[nodiscard]] Result<Grid> plan_packed_luma_dispatch(std::uint32_t w, std::uint32_t h, std::uint32_t limit);
[[nodiscard]] Result<Grid> plan_packed_la_dispatch(std::uint32_t w, std::uint32_t h, std::uint32_t limit);
[[nodiscard]] Result<Grid> plan_packed_luma_resize_dispatch(std::uint32_t w, std::uint32_t h, std::uint32_t limit);
// The packed nearest Transform members over a w x h output of `channels`
// bytes a pixel: 64 invocations a workgroup, four pixels an invocation (two of LA).
[[nodiscard]] Result<Grid> plan_packed_transform_grid(std::uint32_t w, std::uint32_t h, std::uint8_t channels,
                                                      std::uint32_t limit);
[[nodiscard]] Result<Grid> plan_extract_band_dispatch(std::uint32_t w, std::uint32_t h, std::uint32_t limit);
// The grid and whether it is the 64 x 16 tile grid (else the flat near-square one).
[[nodiscard]] Result<std::pair<Grid, bool>> plan_sharpness_l_dispatch(std::uint32_t w, std::uint32_t h,
                                                                      std::uint32_t limit);
// 16 x 16 tiles clamped to the limit: never refused for size, since the box
// passes step over whole grids to cover the rest.
[[nodiscard]] Result<Grid> plan_blur_dispatch(std::uint32_t w, std::uint32_t h, std::uint32_t limit);
[[nodiscard]] std::optional<NativeExpandOutputDispatch> plan_native_expand_output_dispatch(std::uint64_t bytes,
                                                                                           std::uint32_t limit);

// Byte limits an output must fit.
struct OutputLimits {
    std::uint32_t workgroups = 0;  // L
    std::uint64_t binding = 0;     // maximum storage-buffer binding size
    std::uint64_t buffer = 0;      // maximum buffer size
    std::uint64_t pixel_capacity = 0;
};
[[nodiscard]] std::optional<NativeOutputDispatch> plan_native_rgb_point_output(std::uint32_t w, std::uint32_t h,
                                                                               const OutputLimits& limits);
// A nearest affine Transform of an LA or RGB image (channels 2 or 3), or of an L image.
[[nodiscard]] std::optional<NativeOutputDispatch> plan_native_transform_output(std::span<const pipeline::PipelineOp> ops,
                                                                               std::uint8_t channels,
                                                                               const OutputLimits& limits);
[[nodiscard]] std::optional<NativeExpandOutputDispatch> plan_native_luma_transform_output(
    std::span<const pipeline::PipelineOp> ops, const OutputLimits& limits);

// A two-pass packed resize (horizontal, then vertical) of an L or LA image.
struct CoverPackedOutputDispatch {
    std::uint64_t output_bytes = 0;
    std::uint64_t intermediate_bytes = 0;
    Grid vertical;
    std::uint32_t output_row_words = 0;
    std::uint32_t output_words = 0;
    Grid horizontal;
    std::uint32_t intermediate_row_words = 0;
    std::uint32_t intermediate_words = 0;
    std::uint8_t channels = 0;
};
[[nodiscard]] std::optional<CoverPackedOutputDispatch> gpu_native_cover_packed_output_dispatch(
    std::span<const pipeline::PipelineOp> ops, bool enabled, std::uint8_t channels, ModeText mode,
    std::uint32_t input_height, const OutputLimits& limits);

[[nodiscard]] bool gpu_packed_luma_pad_dispatch_supported(const pipeline::PipelineOp& op, std::uint32_t w,
                                                          std::uint32_t h, std::uint32_t limit);
[[nodiscard]] bool gpu_packed_la_pad_dispatch_supported(const pipeline::PipelineOp& op, std::uint32_t w,
                                                        std::uint32_t h, std::uint32_t limit);
// True when the batch cannot be dispatched within the limit and must go to the CPU.
[[nodiscard]] bool gpu_dispatch_dimensions_require_cpu(std::span<const pipeline::PipelineOp> ops, std::uint32_t w,
                                                       std::uint32_t h, std::uint32_t limit, ModeText mode,
                                                       bool packed_luma);

// ---- layout tests of the single-operation packed paths ----
[[nodiscard]] bool gpu_packed_luma_order_statistic_input(std::span<const pipeline::PipelineOp> ops,
                                                         const raster::dynamic::DynamicImage& image, ModeText mode);
[[nodiscard]] bool gpu_packed_native_byte_filter_input(std::span<const pipeline::PipelineOp> ops,
                                                       const raster::dynamic::DynamicImage& image, ModeText mode);
[[nodiscard]] bool gpu_native_grayscale_rgb_input(std::span<const pipeline::PipelineOp> ops,
                                                  const raster::dynamic::DynamicImage& image, ModeText mode);
[[nodiscard]] bool gpu_native_sharpness_l_input(std::span<const pipeline::PipelineOp> ops,
                                                const raster::dynamic::DynamicImage& image, ModeText mode);
[[nodiscard]] bool gpu_native_sharpness_rgb_input(std::span<const pipeline::PipelineOp> ops,
                                                  const raster::dynamic::DynamicImage& image, ModeText mode);
[[nodiscard]] bool gpu_native_sharpness_la_input(std::span<const pipeline::PipelineOp> ops,
                                                 const raster::dynamic::DynamicImage& image, ModeText mode);
[[nodiscard]] bool gpu_native_reduce_rgb_input(std::span<const pipeline::PipelineOp> ops,
                                               const raster::dynamic::DynamicImage& image, ModeText mode);
// The channel count of the packed path, or none.
[[nodiscard]] std::optional<std::uint8_t> gpu_native_expand_channels(std::span<const pipeline::PipelineOp> ops,
                                                                     const raster::dynamic::DynamicImage& image,
                                                                     ModeText mode);
[[nodiscard]] std::optional<std::uint8_t> gpu_native_extract_band_channels(std::span<const pipeline::PipelineOp> ops,
                                                                           const raster::dynamic::DynamicImage& image,
                                                                           ModeText mode);
// The channel count of the two-image byte operations on this storage under this mode, or none.
[[nodiscard]] std::optional<std::uint8_t> gpu_native_multiply_channels(raster::dynamic::DynamicVariant storage,
                                                                       ModeText mode) noexcept;
// The bytes per pixel of a per-sample operation that runs on the image's stored
// bytes four samples to a word, or none when the operation, storage and mode do not qualify.
[[nodiscard]] std::optional<std::uint8_t> gpu_native_byte_op_channels(const pipeline::PipelineOp& op,
                                                                      const raster::dynamic::DynamicImage& image,
                                                                      ModeText mode);
// The patch of a PutPixel then Sharpness on LA: (byte offset, L byte, alpha byte).
struct LaPixelPatch {
    std::uint64_t offset = 0;
    std::uint8_t luma = 0;
    std::uint8_t alpha = 0;
};
[[nodiscard]] std::optional<LaPixelPatch> gpu_native_sharpness_la_putpixel(std::span<const pipeline::PipelineOp> ops,
                                                                           const raster::dynamic::DynamicImage& image,
                                                                           ModeText mode);

// ---- the native transpose and flip ----
// The native byte layout of a lone Flip: 0 "1", 1 L, 2 P, 3 LA, 4 PA, 5 RGB,
// 6 RGBA, 7 none. Without a mode the storage decides; with one, both must agree.
inline constexpr std::uint8_t NATIVE_FLIP_NONE = 7;
[[nodiscard]] std::uint8_t gpu_native_flip_format(std::span<const pipeline::PipelineOp> ops,
                                                  raster::dynamic::DynamicVariant storage, ModeText mode) noexcept;

// Rows of `row_bytes` padded to `row_words` words.
struct NativeFlipPlan {
    std::uint64_t row_bytes = 0;
    std::uint32_t row_words = 0;
    std::uint32_t word_count = 0;
    std::uint64_t transfer_bytes = 0;
    Grid grid;
};
[[nodiscard]] std::optional<NativeFlipPlan> plan_native_byte_flip_dispatch(std::uint32_t w, std::uint32_t h,
                                                                           std::uint8_t bytes_per_pixel,
                                                                           const OutputLimits& limits);

// A lone Transpose of RGBA storage (mode none or "RGBA") on a device whose
// working buffers the host can map: its pixels are written in place.
[[nodiscard]] bool mapped_rgba_transpose_is_supported(std::span<const pipeline::PipelineOp> ops,
                                                      raster::dynamic::DynamicVariant storage, ModeText mode,
                                                      bool mappable) noexcept;

// Packed RGB bytes: exact and padded lengths, and 128 invocations of four pixels per workgroup.
struct PackedRgbLayout {
    std::uint64_t bytes = 0;
    std::uint64_t padded = 0;
    std::uint32_t workgroups = 0;
};
[[nodiscard]] std::optional<PackedRgbLayout> packed_rgb_transpose_layout(std::uint32_t w, std::uint32_t h,
                                                                         std::uint32_t limit) noexcept;

// A crop inside an RGB image on its packed bytes; each invocation owns four output pixels.
struct NativeRgbCropPlan {
    std::uint64_t source_bytes = 0;
    std::uint64_t output_bytes = 0;
    std::uint64_t source_padded = 0;
    std::uint64_t output_padded = 0;
    std::uint32_t output_width = 0;
    std::uint32_t output_height = 0;
    std::uint32_t output_words = 0;
    std::uint32_t output_groups = 0;
    std::uint32_t workgroups = 0;
};
[[nodiscard]] std::optional<NativeRgbCropPlan> plan_gpu_native_rgb_crop(std::uint32_t w, std::uint32_t h,
                                                                        const pipeline::PipelineOp::Crop& box,
                                                                        const OutputLimits& limits);

// A lone Merge of three "L" bands of the image's size into "RGB", the image
// (band 0) in L storage under mode "L" or none: the band list, else null.
[[nodiscard]] const std::vector<pipeline::SharedImage>* gpu_native_rgb_luma_merge_bands(
    std::span<const pipeline::PipelineOp> ops, const raster::dynamic::DynamicImage& image,
    std::optional<std::string_view> mode);
// Band 0 in the primary buffer, bands 1 and 2 back to back (band 2 from byte p)
// in the auxiliary one; each invocation owns four output pixels, 256 to a
// 16 x 16 workgroup, over the widest-row grid.
struct NativeRgbMergePlan {
    std::uint64_t plane_bytes = 0, plane_padded = 0;
    std::uint64_t planes_padded = 0;  // bands 1 and 2
    std::uint64_t output_bytes = 0, output_padded = 0;
    std::uint32_t pixels = 0, output_words = 0, groups = 0, row_invocations = 0;
    Grid grid{};
};
[[nodiscard]] std::optional<NativeRgbMergePlan> plan_gpu_native_rgb_merge(std::uint32_t w, std::uint32_t h,
                                                                          const OutputLimits& limits);

// A lone PutAlpha of a constant on RGB, or PutAlphaData of an L plane of the
// image's size on RGB or RGBA, each under its own mode or none: the plane
// (null for a constant) and the constant.
struct NativeAlphaPut {
    const raster::dynamic::DynamicImage* mask = nullptr;
    std::uint8_t alpha = 0;
};
[[nodiscard]] std::optional<NativeAlphaPut> gpu_native_alpha_put(std::span<const pipeline::PipelineOp> ops,
                                                                 const raster::dynamic::DynamicImage& image,
                                                                 std::optional<std::string_view> mode,
                                                                 const raster::dynamic::DynamicImage* mask);

// An alpha put on an RGB image (RGBA out) or, for PutAlphaData, on an RGBA one
// (`source_channels` 4); the mask, when there is one, is p bytes of L. 16 x 16
// pixel tiles.
struct NativePutAlphaPlan {
    std::uint64_t source_bytes = 0, source_padded = 0;
    std::uint64_t mask_bytes = 0, mask_padded = 0;
    std::uint64_t output_bytes = 0;  // 4p, a whole number of words
    Grid grid{};
};
[[nodiscard]] std::optional<NativePutAlphaPlan> plan_native_put_alpha_dispatch(std::uint32_t w, std::uint32_t h,
                                                                              std::uint8_t source_channels, bool mask,
                                                                              const OutputLimits& limits);

// A lone Pad of an "HSV" image that keeps its width and adds only rows of fill
// above and below: the source words are copied, four pixels a group, on the
// tiled grid of the target.
struct NativeHsvPadPlan {
    std::uint64_t source_bytes = 0, source_padded = 0;
    NativeOutputDispatch output{};
    std::uint32_t target_width = 0, target_height = 0, offset_y = 0;
    std::uint32_t fill = 0;
};
[[nodiscard]] std::optional<NativeHsvPadPlan> plan_native_hsv_pad_dispatch(std::span<const pipeline::PipelineOp> ops,
                                                                          const raster::dynamic::DynamicImage& image,
                                                                          std::optional<std::string_view> mode,
                                                                          const OutputLimits& limits);

// CompositeModule on the stored bytes of two images of one plain 8-bit layout
// and size, with a mask of that size: its channels and which byte of a mask
// pixel weighs. `present` is false for any other shape.
struct NativeCompositeLayout {
    bool present = false;
    std::uint8_t channels = 0;
    std::uint8_t mask_channels = 0;
    std::uint8_t mask_channel = 0;
};
[[nodiscard]] NativeCompositeLayout gpu_native_composite_layout(
    const raster::dynamic::DynamicImage& image, std::optional<std::string_view> mode,
    std::optional<std::string_view> second_mode, const raster::dynamic::DynamicImage& second,
    std::optional<std::string_view> mask_mode, const raster::dynamic::DynamicImage& mask, bool mask_alpha) noexcept;

// A lone Paste of a whole image on the stored bytes: same-layout images of 1
// to 3 bytes a pixel, the same through an "L" mask (also 4 bytes, and "PA" and
// "HSV"), or RGB into RGBA. The source goes into the auxiliary buffer, the
// mask's bytes after it from `mask_offset`.
enum class NativePasteForm : std::uint8_t { Bytes, Masked, RgbToRgba };
struct NativePastePlan {
    NativePasteForm form = NativePasteForm::Bytes;
    std::string_view mode{};      // the masked shader's layout name
    std::uint8_t channels = 0;    // destination bytes a pixel
    std::int32_t x = 0, y = 0;    // paste position
    std::uint64_t destination_bytes = 0, source_bytes = 0, mask_bytes = 0;
    std::uint64_t destination_padded = 0, mask_offset = 0, mask_padded = 0, upload = 0;
    std::uint32_t destination_pixels = 0, word_count = 0;
    Grid grid{};
};
[[nodiscard]] std::optional<NativePastePlan> plan_gpu_native_paste(
    const pipeline::PipelineOp::Paste& paste, const raster::dynamic::DynamicImage& destination,
    std::optional<std::string_view> mode, const raster::dynamic::DynamicImage& source,
    std::optional<std::string_view> source_mode, const raster::dynamic::DynamicImage* mask,
    std::optional<std::string_view> mask_mode, const OutputLimits& limits);

}  // namespace zarvel::compute::pool_gpu
