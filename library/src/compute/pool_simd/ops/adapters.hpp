#pragma once
// The label a SIMD batch starts from, and the SIMD back end's support tests.
// One storage variant serves several modes (Luma8 holds "L", "P" and "1"), so a
// batch carries the mode name beside the pixels and follows it through its records
// by `pipeline::mode_after_op`, as every back end does.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_simd/ops/layouts.hpp"
#include "pending_op.hpp"
#include "raster/dynamic.hpp"
#include "result.hpp"

namespace zarvel::compute::pool_simd::ops::adapters {

// The label a batch starts from.
[[nodiscard]] std::optional<std::string> simd_initial_mode(raster::dynamic::DynamicVariant variant,
                                                           std::span<const pipeline::PipelineOp> ops,
                                                           std::optional<std::string_view> mode);
// The image-layout and parameter rules for `op` alone, without the registry check.
[[nodiscard]] bool simd_layout_admits(const raster::dynamic::DynamicImage& image, const pipeline::PipelineOp& op,
                                      std::optional<std::string_view> mode);
// Whether the SIMD back end takes `op` for this image and label: it has an
// adapter and the layout rules admit it.
[[nodiscard]] Result<bool> simd_supports_for_image(const raster::dynamic::DynamicImage& image,
                                                   const pipeline::PipelineOp& op,
                                                   std::optional<std::string_view> mode);
// Whether the CPU executor's result is the SIMD back end's for `op` over this image and
// label, whatever its layout: an output with a zero side has no samples to compute (the
// empty image, or the guard's error where the image was not empty), an empty image none
// to read (all fill, where the adapter does not take it), and an output past MAX_PIXELS
// gets the size error every road gives.
[[nodiscard]] bool cpu_executor_decides(const raster::dynamic::DynamicImage& image, const pipeline::PipelineOp& op,
                                        std::optional<std::string_view> mode);
// The first operation the SIMD back end cannot take for this image, tracking the
// shape through the list; null when it takes them all, or when a record of a non-empty
// image has an output of a zero side or past MAX_PIXELS (the CPU executor decides it,
// and the pool's own checks follow what it leaves). A record over an empty image is
// always taken.
[[nodiscard]] const pipeline::PipelineOp* first_unsupported_simd_op(const raster::dynamic::DynamicImage& image,
                                                                    std::span<const pipeline::PipelineOp> ops,
                                                                    std::optional<std::string_view> mode);
// The same walk with the adapter check supplied by the caller (tests pass one
// that admits every key, to reach the shape rules).
[[nodiscard]] const pipeline::PipelineOp* first_unsupported_simd_op_with(const raster::dynamic::DynamicImage& image,
                                                                         std::span<const pipeline::PipelineOp> ops,
                                                                         std::optional<std::string_view> mode,
                                                                         bool (*has_adapter)(const pipeline::PipelineOp&));


// ---- Layout tests of the operation families (variant forms; the shape forms take
// the kind 0..3, which equals the variant code of the four byte variants) ----

// Channel operations: "1"/"L"/"P", "LA"/"PA", "RGB"/"HSV"/"YCbCr", "RGBA"/"CMYK"/"RGBa"/"RGBX".
[[nodiscard]] std::optional<std::uint8_t> shape_native_chops_channels(std::uint8_t kind, OptMode mode) noexcept;
[[nodiscard]] std::optional<std::uint8_t> native_chops_layout(raster::dynamic::DynamicVariant variant, OptMode mode) noexcept;
[[nodiscard]] std::optional<std::uint8_t> native_invert_layout(raster::dynamic::DynamicVariant variant, OptMode mode) noexcept;
[[nodiscard]] std::optional<std::uint8_t> native_point_channels(raster::dynamic::DynamicVariant variant, OptMode mode) noexcept;
[[nodiscard]] std::optional<std::uint8_t> native_autocontrast_layout(raster::dynamic::DynamicVariant variant, OptMode mode) noexcept;
// Brightness: "L" 1; "LA" 2; "RGB", "HSV", "YCbCr" 3; "RGBA", "CMYK" 4.
[[nodiscard]] std::optional<std::uint8_t> native_brightness_layout(raster::dynamic::DynamicVariant variant, OptMode mode) noexcept;
// (channels, colour channels) of the contrast and colour enhancers: "L" (1, 1), "LA" (2, 1),
// "RGB" (3, 3), "RGBA" (4, 3), "CMYK" (4, 4).
[[nodiscard]] std::optional<std::pair<std::uint8_t, std::uint8_t>> native_enhance_layout(
    raster::dynamic::DynamicVariant variant, OptMode mode) noexcept;
// What a Convert reads: bytes per source pixel and the kind of source.
struct ConvertSource {
    enum Kind : std::uint8_t { Bytes, Rgbx, Cmyk, Luma16 };
    std::uint8_t channels;
    Kind kind;
};
// The source of a Convert to `target` (a mode code, "L" 0 to "F" 8) that the SIMD back end
// takes: the byte layouts except "RGBa" to every target, "CMYK" to "RGB", the "I;16" family
// to "L", "LA", "RGB", "RGBA", "CMYK"; nothing with a matrix.
[[nodiscard]] std::optional<ConvertSource> native_convert_source(std::uint8_t kind, OptMode mode, std::uint8_t target,
                                                                 bool matrix) noexcept;
// Grayscale: "L" 1, "LA" 2, "RGB" and "YCbCr" 3, "RGBA", "RGBX", "RGBa" and "CMYK" 4.
[[nodiscard]] std::optional<std::uint8_t> native_grayscale_layout(raster::dynamic::DynamicVariant variant, OptMode mode) noexcept;
// A mode name's bytes per pixel as the channel operations see it.
[[nodiscard]] std::optional<std::uint8_t> logical_byte_channels(std::string_view mode) noexcept;
[[nodiscard]] std::optional<std::uint8_t> native_module_blend_mode_channels(std::string_view mode) noexcept;
// The second operand of a channel operation matches: same channel count under its
// own mode, same size. A failing query answers false.
[[nodiscard]] bool simd_chops_operands_supported(const raster::dynamic::DynamicImage& image, const image::Image* second,
                                                 OptMode mode);
[[nodiscard]] bool shape_preserves_chops_operands(std::uint8_t kind, std::uint32_t width, std::uint32_t height,
                                                  const image::Image* operand, OptMode mode);
// The bands of a Merge as the SIMD kernels take them: under the batch's label "L"
// (or "P" for target codes 1 to 9, whose first band must then be "P") the first
// band is "L", and the second to the count-th bands are "L".
[[nodiscard]] bool native_merge_band_contract(std::uint8_t target, std::span<const pipeline::SharedImage> bands,
                                              std::size_t count, OptMode label);
// The bytes per pixel of a BlendModule the SIMD back end takes: a factor finite as a double
// and as a single, the label's channel count that of the storage (kind 0..3), the second
// image's mode of as many channels and its size the image's, and 0 or at least 8 samples
// within 32 bits. A failing query answers nullopt.
[[nodiscard]] std::optional<std::uint8_t> simd_module_blend_channels(std::uint8_t kind, std::uint32_t width,
                                                                     std::uint32_t height, OptMode mode,
                                                                     const image::Image* second, double alpha);
// The bytes per pixel of an AlphaComposite the SIMD back end takes: no placement, "LA"
// (kind 1) or "RGBA" (kind 3) under that label or none, the other image of that mode and
// the image's size, and 0 or at least 8 pixels below 2^32. A failing query answers nullopt.
[[nodiscard]] std::optional<std::uint8_t> simd_alpha_composite_channels(std::uint8_t kind, std::uint32_t width,
                                                                        std::uint32_t height, OptMode mode,
                                                                        const image::Image* other,
                                                                        const pipeline::Placement& placement);
// The bands of a Merge the SIMD back end takes: a Luma8 image (kind 0), the target "L",
// "LA", "RGB", "RGBA" or "CMYK" with a code of its band count ("1" for one band), bands
// passing `native_merge_band_contract`, each of the image's size. The band count.
[[nodiscard]] std::optional<std::uint8_t> simd_merge_channels(std::uint8_t kind, std::uint32_t width,
                                                              std::uint32_t height, const pipeline::PipelineOp::Merge& m,
                                                              OptMode label);
// A put-alpha layout: input and output bytes per pixel; `cmyk` converts the pixel to RGB.
struct PutAlphaShape {
    std::uint8_t in, out;
    bool cmyk;
};
// Base "L" (Luma8, label "L"), "LA" (LumaA8, "LA"), "RGB" (Rgb8, "RGB"), "RGBA" (Rgba8,
// "RGBA" or "RGBX"), "P" (Luma8, "P" or "PA"), "PA" (LumaA8, "PA"), "CMYK" (Rgba8, "CMYK");
// the label may be absent except for "P" and "PA".
[[nodiscard]] std::optional<PutAlphaShape> put_alpha_shape(std::uint8_t kind, pipeline::PixelMode base, OptMode label) noexcept;
// A Luma8 alpha band of exactly width x height bytes.
[[nodiscard]] bool simd_put_alpha_plane_fits(std::uint32_t width, std::uint32_t height,
                                             const raster::dynamic::DynamicImage* alpha) noexcept;
// PutData of this mode code writes the image's own storage.
[[nodiscard]] bool simd_put_data_fits(raster::dynamic::DynamicVariant variant, pipeline::PixelMode code) noexcept;
// How the SIMD back end pastes: copying a source of the destination's layout, blending it
// through a mask, dropping an "RGBA" source's alpha into "RGB", making an "RGB" source opaque
// in "RGBA", or the whole 16-bit samples of the "I;16" family.
struct PastePlan {
    enum Kind : std::uint8_t { Copy, Blend, RgbaToRgb, RgbToRgba, Luma16 };
    Kind kind;
    std::uint8_t bytes;       // per destination pixel (2 for 16-bit samples)
    std::uint8_t mask_bytes;  // per mask pixel, 0 without a mask; the weight is its last byte
    bool premultiplied;       // an "RGBa" mask
    bool binary;              // a "1" mask
    std::string_view layout;  // the destination's layout name
};
// The destination layout (kind 0..3, or 4 for the "I;16" family) of a paste: its name.
[[nodiscard]] std::optional<std::string_view> native_paste_layout_name(std::uint8_t kind, OptMode label) noexcept;
// The plan of a Paste record into an image of this kind and label, from the source's and
// mask's modes and sizes; nullopt for what the CPU back end keeps.
[[nodiscard]] std::optional<PastePlan> simd_paste_plan(std::uint8_t kind, OptMode label, const pipeline::PipelineOp::Paste& p);
// The plan of a CompositeModule: the first image (kind, label, size) blended through the mask
// into the second, which has the first's layout name; "1"/"L" masks with the flag clear,
// "LA"/"RGBA" with it set, of the first image's size.
[[nodiscard]] std::optional<PastePlan> simd_composite_plan(std::uint8_t kind, OptMode label, std::uint32_t width,
                                                           std::uint32_t height, const pipeline::PipelineOp::CompositeModule& c);
// No mask, or a mask of mode "L" or "1" with the image's size.
[[nodiscard]] bool autocontrast_mask_supported(std::uint32_t width, std::uint32_t height, const image::Image* mask);

// ---- Filters and drawing ----

// Luma8 "1"/"L", LumaA8 "LA"/"PA", Rgb8 "RGB"/"HSV"/"YCbCr", Rgba8 "RGBA"/"RGBa"/"RGBX"/"CMYK".
[[nodiscard]] std::optional<std::uint8_t> native_filter_byte_layout(raster::dynamic::DynamicVariant variant, OptMode mode) noexcept;
[[nodiscard]] std::optional<std::uint8_t> shape_native_filter_byte_channels(std::uint8_t kind, OptMode mode) noexcept;
// A filter of this radius leaves every pixel without a full neighbourhood: it is a copy.
[[nodiscard]] bool native_filter_identity_supported_for_image(const raster::dynamic::DynamicImage& image, OptMode mode,
                                                              std::uint32_t radius) noexcept;
[[nodiscard]] bool shape_native_filter_identity_supported(std::uint8_t kind, std::uint32_t width, std::uint32_t height,
                                                          OptMode mode, std::uint32_t radius) noexcept;
// Rank filters of "F" images (4-byte floats in Rgba8 storage).
[[nodiscard]] bool native_float_rank_supported_for_image(const raster::dynamic::DynamicImage& image, OptMode mode,
                                                         std::uint32_t size, std::uint32_t rank) noexcept;
// The box radius of the three-pass gaussian; nullopt when it is not a finite float.
[[nodiscard]] std::optional<float> gaussian_blur_radius(float radius) noexcept;
// (channels, filtered colour channels).
[[nodiscard]] std::optional<std::pair<std::uint8_t, std::uint8_t>> native_sharpness_layout(
    raster::dynamic::DynamicVariant variant, OptMode mode) noexcept;
[[nodiscard]] std::optional<std::uint8_t> native_draw_layout(raster::dynamic::DynamicVariant variant, OptMode mode) noexcept;
[[nodiscard]] std::optional<std::uint8_t> shape_draw_channels(std::uint8_t kind, OptMode mode) noexcept;
// The draw layout, Rgb8 labelled "LAB", and Luma16 labelled with a 16-bit grey mode (2, its
// sample's bytes).
[[nodiscard]] std::optional<std::uint8_t> native_putpixel_layout(raster::dynamic::DynamicVariant variant, OptMode mode) noexcept;

// ---- Resampling ----

// The rules for Resize, ResizeBox, Reduce and Thumbnail records on an image of storage kind
// `kind` (shape_kind), w x h; `bytes` is the byte length, absent for the planner's shape.
[[nodiscard]] bool resampling_admits(std::uint8_t kind, std::uint64_t w, std::uint64_t h,
                                     std::optional<std::uint64_t> bytes, const pipeline::PipelineOp& op, OptMode mode);
// ---- Rotation ----

// Bytes per pixel the rotate kernels move or sample: "1"/"P"/"L" 1; "PA"/"LA" 2; "RGB" 3;
// "I", "F", "CMYK", "RGBa", "RGBX", "RGBA" 4; the "I;16" family 2 (one sample).
[[nodiscard]] std::optional<std::uint8_t> shape_native_rotate_channels(std::uint8_t kind, OptMode mode) noexcept;
// The CPU back end's rotation geometry of a w x h image (a NaN matrix for a non-finite
// angle); none for a non-finite centre or translation, or a canvas that does not fit 32 bits.
[[nodiscard]] std::optional<pool_cpu::ops::geometry::RotationMatrix> simd_rotate_geometry(
    std::uint32_t w, std::uint32_t h, const pipeline::PipelineOp::Rotate& r) noexcept;
// No centre, no translation and angle 0: the CPU back end hands the image back.
[[nodiscard]] bool rotate_is_copy(const pipeline::PipelineOp::Rotate& r) noexcept;
// An exact quarter or half turn, which moves whole pixels rather than sampling: the Transpose
// method it equals (ROTATE_90, ROTATE_180 or ROTATE_270), or none.
[[nodiscard]] std::optional<std::uint8_t> rotate_right_angle_method(const pipeline::PipelineOp::Rotate& r,
                                                                    std::uint64_t w, std::uint64_t h) noexcept;
// The canvas the CPU gives a Rotate of a w x h image, a saturated side and an expanded
// canvas of a non-finite centre or translation (no pixels) included: the turned image for a
// half turn or an expanded quarter turn (whose geometry may be a pixel wider when w + h is
// odd), else the geometry's.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> rotate_canvas(std::uint32_t w, std::uint32_t h,
                                                                    const pipeline::PipelineOp::Rotate& r) noexcept;
// That canvas where it has a geometry: none for a non-finite centre or translation, or where
// an expanded side saturates.
[[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> rotate_output_size(
    std::uint32_t w, std::uint32_t h, const pipeline::PipelineOp::Rotate& r) noexcept;

// ---- Transforms ----

// (c, alpha premultiplied) of bilinear affine sampling: "L" 1, "LA" 2 premultiplied,
// "RGB"/"HSV"/"YCbCr" 3, "RGBA" 4 premultiplied, "CMYK" 4.
[[nodiscard]] std::optional<std::pair<std::uint8_t, bool>> shape_native_affine_bilinear_layout(std::uint8_t kind,
                                                                                               OptMode mode) noexcept;
// The vector blocks a mesh's clamped boxes take in rows of eight pixels.
[[nodiscard]] std::uint64_t mesh_vector_blocks(std::span<const double> data, std::uint32_t width,
                                               std::uint32_t height) noexcept;

// The contained (or, with `cover`, covering) size of w x h in tw x th, rounded half to even;
// nothing for a zero side in or out.
[[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> fitted_dimensions(
    std::uint64_t w, std::uint64_t h, std::uint64_t tw, std::uint64_t th, bool cover);
// The size a Scale, Contain, Cover or Fit record gives a w x h image, sides past 32 bits
// included; nothing for a non-finite or non-positive factor or a zero side in or out.
[[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> fit_family_size(std::uint64_t w, std::uint64_t h,
                                                                                     const pipeline::PipelineOp& op);
// The rules for Scale, Contain, Cover and Fit: a fit layout, a derived size (and box), and
// the Resize rules for that record.
[[nodiscard]] bool fit_family_admits(std::uint8_t kind, std::uint64_t w, std::uint64_t h,
                                     std::optional<std::uint64_t> bytes, const pipeline::PipelineOp& op, OptMode mode);

// Pad: the layouts whose canvases keep their bytes on the CPU ("RGBa" and "1" do not); a
// non-empty source and target, finite centrings, and the Resize rules for the contained size.
[[nodiscard]] bool pad_admits(std::uint8_t kind, std::uint64_t w, std::uint64_t h, std::optional<std::uint64_t> bytes,
                              const pipeline::PipelineOp& op, OptMode mode);

// ---- 16-bit copies ----

[[nodiscard]] bool has_vectorized_luma16_offset(const raster::dynamic::DynamicImage& image, OptMode mode) noexcept;
[[nodiscard]] bool has_valid_luma16_copy_bytes(const raster::dynamic::DynamicImage& image, OptMode mode) noexcept;

}  // namespace zarvel::compute::pool_simd::ops::adapters
