#pragma once
// The SIMD back end's colour and point kernels and the registry adapters over them.
// An adapter hands back what its kernel declines with a NotImplementedError beginning
// "SIMD ", and the dispatch reruns the batch on the CPU back end. Large images split
// their blocks over the CPU pool: telemetry is counted from the sizes, on the calling
// thread, so it does not depend on the split.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compute/pool_cpu/ops/draw.hpp"
#include "compute/pool_cpu/ops/internal.hpp"
#include "compute/pool_simd/ops/layouts.hpp"
#include "pending_op.hpp"
#include "raster/dynamic.hpp"
#include "result.hpp"

namespace zarvel::compute::pool_simd::ops::adapters {

// n / d rounded up, for any n.
[[nodiscard]] inline std::uint64_t ceil_div(std::uint64_t n, std::uint64_t d) noexcept { return n / d + (n % d != 0); }
// The 16-byte blocks of n bytes.
[[nodiscard]] inline std::uint64_t ceil16(std::uint64_t n) noexcept { return ceil_div(n, 16); }

// "SIMD {key} is unsupported for the validated image layout/parameters".
[[nodiscard]] error::VekError unsupported(std::string_view key);
using pool_cpu::ops::expect_record;
using pool_cpu::ops::wrong_record;

// ---- Point tables ----

// Every byte complemented, alpha included, as the CPU back end does; nullopt without
// an invert layout.
[[nodiscard]] std::optional<raster::dynamic::DynamicImage> native_invert(const raster::dynamic::DynamicImage& image,
                                                                         OptMode mode);
// The image through c tables of 256 entries (channel 0 first); nullopt when the layout,
// the table's length or the byte length do not fit.
[[nodiscard]] std::optional<raster::dynamic::DynamicImage> native_point_lut(const raster::dynamic::DynamicImage& image,
                                                                            OptMode mode,
                                                                            std::span<const std::uint8_t> table);

// The image (exactly c x width x height bytes, width non-zero) through c tables into a new
// image of its storage; nullopt otherwise. Records nothing.
[[nodiscard]] std::optional<raster::dynamic::DynamicImage> native_table_image(const raster::dynamic::DynamicImage& image,
                                                                              std::size_t c,
                                                                              std::span<const std::uint8_t> table);
// The same tables over the image's own bytes; false (nothing changed) where native_table_image
// gives nullopt.
[[nodiscard]] bool native_table_in_place(raster::dynamic::DynamicImage& image, std::size_t c,
                                         std::span<const std::uint8_t> table);
// The vector blocks a table pass over w x h pixels of c channels records.
[[nodiscard]] std::uint64_t lut_apply_blocks(std::uint64_t w, std::uint64_t h, std::uint64_t c) noexcept;

#define ZV_SIMD_ADAPTER(name)                                                                                        \
    [[nodiscard]] Result<raster::dynamic::DynamicImage> name(const raster::dynamic::DynamicImage& image,             \
                                                             const pipeline::PipelineOp& op, OptMode mode)
ZV_SIMD_ADAPTER(simd_invert);
ZV_SIMD_ADAPTER(simd_invert_chops);
ZV_SIMD_ADAPTER(simd_posterize);
ZV_SIMD_ADAPTER(simd_solarize);
ZV_SIMD_ADAPTER(simd_autocontrast);
ZV_SIMD_ADAPTER(simd_equalize);
ZV_SIMD_ADAPTER(simd_remap_palette);
ZV_SIMD_ADAPTER(simd_eval);

ZV_SIMD_ADAPTER(simd_brightness);
ZV_SIMD_ADAPTER(simd_contrast);
ZV_SIMD_ADAPTER(simd_color_saturation);

// ---- Compositing ----
ZV_SIMD_ADAPTER(simd_blend_module);
ZV_SIMD_ADAPTER(simd_alpha_composite);
ZV_SIMD_ADAPTER(simd_paste);
ZV_SIMD_ADAPTER(simd_composite_module);

// ---- Bands ----
ZV_SIMD_ADAPTER(simd_merge);
ZV_SIMD_ADAPTER(simd_put_alpha);
ZV_SIMD_ADAPTER(simd_put_alpha_data);
ZV_SIMD_ADAPTER(simd_put_data);
ZV_SIMD_ADAPTER(simd_extract_band);
ZV_SIMD_ADAPTER(simd_put_pixel);

// ---- Drawing (draw.cpp) ----
ZV_SIMD_ADAPTER(simd_draw_line);
ZV_SIMD_ADAPTER(simd_draw_point);
ZV_SIMD_ADAPTER(simd_draw_rectangle);
ZV_SIMD_ADAPTER(simd_draw_rounded_rect);
ZV_SIMD_ADAPTER(simd_draw_ellipse);
ZV_SIMD_ADAPTER(simd_draw_circle);
ZV_SIMD_ADAPTER(simd_draw_polygon);
ZV_SIMD_ADAPTER(simd_draw_arc);
ZV_SIMD_ADAPTER(simd_draw_chord);
ZV_SIMD_ADAPTER(simd_draw_pieslice);

// ---- Conversion ----
ZV_SIMD_ADAPTER(simd_convert);
ZV_SIMD_ADAPTER(simd_grayscale);
ZV_SIMD_ADAPTER(simd_colorize);
ZV_SIMD_ADAPTER(simd_convert_lab);

// ---- 3D colour table and noise ----
ZV_SIMD_ADAPTER(simd_color3dlut);
ZV_SIMD_ADAPTER(simd_effect_noise);

// ---- Channel operations ----
ZV_SIMD_ADAPTER(simd_add);
ZV_SIMD_ADAPTER(simd_subtract);
ZV_SIMD_ADAPTER(simd_multiply);
ZV_SIMD_ADAPTER(simd_screen);
ZV_SIMD_ADAPTER(simd_darker);
ZV_SIMD_ADAPTER(simd_lighter);
ZV_SIMD_ADAPTER(simd_difference);
ZV_SIMD_ADAPTER(simd_overlay);
ZV_SIMD_ADAPTER(simd_hard_light);
ZV_SIMD_ADAPTER(simd_soft_light);
ZV_SIMD_ADAPTER(simd_add_modulo);
ZV_SIMD_ADAPTER(simd_subtract_modulo);
ZV_SIMD_ADAPTER(simd_logical_and);
ZV_SIMD_ADAPTER(simd_logical_or);
ZV_SIMD_ADAPTER(simd_logical_xor);

// ---- Resampling (resize.cpp) ----
// Resize takes Resize and ResizeBox records.
ZV_SIMD_ADAPTER(simd_resize);
ZV_SIMD_ADAPTER(simd_reduce);
ZV_SIMD_ADAPTER(simd_thumbnail);
// ---- Filters and blurs (the CPU back end's row kernels, the SIMD paths' telemetry) ----
ZV_SIMD_ADAPTER(simd_filter_3x3);
ZV_SIMD_ADAPTER(simd_filter_5x5);
ZV_SIMD_ADAPTER(simd_sharpness);
ZV_SIMD_ADAPTER(simd_median_filter);
ZV_SIMD_ADAPTER(simd_max_filter);
ZV_SIMD_ADAPTER(simd_min_filter);
ZV_SIMD_ADAPTER(simd_rank_filter);
ZV_SIMD_ADAPTER(simd_box_blur);
ZV_SIMD_ADAPTER(simd_gaussian_blur);
// ---- Rotation and transforms ----
ZV_SIMD_ADAPTER(simd_rotate);
ZV_SIMD_ADAPTER(simd_transform);

// ---- The fit family (fit.cpp) ----
ZV_SIMD_ADAPTER(simd_scale);
ZV_SIMD_ADAPTER(simd_contain);
ZV_SIMD_ADAPTER(simd_cover);
ZV_SIMD_ADAPTER(simd_fit);
ZV_SIMD_ADAPTER(simd_pad);
#undef ZV_SIMD_ADAPTER

// The source index of each of `out` positions of a nearest resize from `in`: the position
// starts at half a step and adds the step (never recomputed), truncated and kept below `in`.
// Absent for a zero side.
[[nodiscard]] std::optional<std::vector<std::uint64_t>> resize_nearest_indices(std::uint32_t in, std::uint32_t out);

// Multiply then Screen by the same operand in one pass, without telemetry: both images of
// one 8-bit storage and size under their storage's own mode, non-empty; nullopt otherwise.
[[nodiscard]] std::optional<raster::dynamic::DynamicImage> native_multiply_screen(
    const raster::dynamic::DynamicImage& image, const raster::dynamic::DynamicImage& operand);

// The in-place step of a batch that owns `image`: Invert, InvertChops, Posterize, Solarize,
// Eval, RemapPalette, Brightness, Add, Subtract, PutPixel, PutData, Paste, AlphaComposite, PutAlpha,
// PutAlphaData and the drawing records written
// over the image's own bytes, with the adapters' bytes and counts. The counts
// when done; nullopt when not taken, the image unchanged (the adapter runs instead); an error
// (Posterize bits above 8) ends the batch.
using DrawCanvasSlot = std::optional<pool_cpu::ops::draw::NativeDrawCanvas>;
struct InPlaceCounts {
    std::uint64_t vector_blocks = 0;
    std::optional<std::uint64_t> scalar_tail;  // recorded when present
    std::string_view path;                     // set when not the blocks' own label
};
// `canvas` holds the drawing canvas over `image` between drawing records (see simd_draw_in_place);
// the caller empties it whenever anything else changes the image.
[[nodiscard]] Result<std::optional<InPlaceCounts>> simd_execute_in_place(raster::dynamic::DynamicImage& image,
                                                                         const pipeline::PipelineOp& op, OptMode mode,
                                                                         DrawCanvasSlot& canvas);
// The drawing records of that step: the shape drawn straight on the image's pixels, with
// the adapter's bytes and counts; nullopt (the image unchanged) for what the adapter declines.
// Consecutive records draw on one canvas over the image, made by the first of them and kept
// in `canvas`, so the rows a record left whole in its ink bound the records after it as they
// do in the CPU back end's drawing batch.
[[nodiscard]] std::optional<InPlaceCounts> simd_draw_in_place(raster::dynamic::DynamicImage& image,
                                                              const pipeline::PipelineOp& op, OptMode mode,
                                                              DrawCanvasSlot& canvas);
// PutPixel of that step: the adapter's one block.
[[nodiscard]] std::optional<InPlaceCounts> simd_put_pixel_in_place(raster::dynamic::DynamicImage& image,
                                                                   const pipeline::PipelineOp& op, OptMode mode);
// PutData of that step: the data over the start of the image's own bytes.
[[nodiscard]] std::optional<InPlaceCounts> simd_put_data_in_place(raster::dynamic::DynamicImage& image,
                                                                  const pipeline::PipelineOp& op);
// Paste of that step (not the "I;16" family), into the image's own bytes.
[[nodiscard]] std::optional<InPlaceCounts> simd_paste_in_place(raster::dynamic::DynamicImage& image,
                                                               const pipeline::PipelineOp& op, OptMode mode);
// AlphaComposite of that step: the other image over the image's own bytes.
[[nodiscard]] std::optional<InPlaceCounts> simd_alpha_composite_in_place(raster::dynamic::DynamicImage& image,
                                                                         const pipeline::PipelineOp& op, OptMode mode);
// PutAlpha and PutAlphaData of that step where the image keeps its storage ("LA", "PA",
// "RGBA"): the alpha bytes written among the image's own.
[[nodiscard]] std::optional<InPlaceCounts> simd_put_alpha_in_place(raster::dynamic::DynamicImage& image,
                                                                   const pipeline::PipelineOp& op, OptMode mode);
// Records the counts on the operation being run, as the in-place step records them.
void record_counts(const InPlaceCounts& k);
// Brightness and Add/Subtract of that step (the latter materialise their second image, whose
// error ends the batch).
[[nodiscard]] std::optional<InPlaceCounts> simd_brightness_in_place(raster::dynamic::DynamicImage& image,
                                                                    const pipeline::PipelineOp& op, OptMode mode);
[[nodiscard]] Result<std::optional<InPlaceCounts>> simd_chops_in_place(raster::dynamic::DynamicImage& image,
                                                                       const pipeline::PipelineOp& op, OptMode mode);

// ---- Generated images ----
// Each gives the CPU generator's image, or a NotImplementedError beginning "SIMD " for
// what it does not make (then the caller computes the image itself).

// 256 x 256, row y holding y: "L", "P", "1" (0 then 255), "I" and "F" (four bytes).
[[nodiscard]] Result<raster::dynamic::DynamicImage> simd_linear_gradient_generate(std::string_view mode);
// The 256 x 256 "L" radial gradient.
[[nodiscard]] Result<raster::dynamic::DynamicImage> simd_radial_gradient_generate();
// The Mandelbrot image of ops::module_fns::effect_mandelbrot for a non-empty size, quality
// 2 or more and an ordered extent.
[[nodiscard]] Result<raster::dynamic::DynamicImage> simd_mandelbrot_generate(std::uint32_t width, std::uint32_t height,
                                                                             const std::array<double, 4>& extent,
                                                                             std::int32_t quality);

namespace detail {
// Calls body(begin, end) over [0, n) in pieces of 64 KiB (a multiple of every block and
// pixel size) over the CPU pool from 256 KiB on, else once.
void for_pieces(std::size_t n, void (*body)(void* ctx, std::size_t begin, std::size_t end), void* ctx);
template <class F>
void for_pieces(std::size_t n, F&& f) {
    for_pieces(n, [](void* ctx, std::size_t b, std::size_t e) { (*static_cast<std::remove_reference_t<F>*>(ctx))(b, e); },
               static_cast<void*>(&f));
}
}  // namespace detail

}  // namespace zarvel::compute::pool_simd::ops::adapters
