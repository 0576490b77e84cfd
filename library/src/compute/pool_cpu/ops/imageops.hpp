#pragma once
// CPU executors of the image operations (invert, flip, mirror, posterize and solarize in
// imageops.cpp; autocontrast, equalize, grayscale and colorize with their tables in
// imageops_tone.cpp; contain, cover, fit, pad, scale, expand and crop border with their
// row kernels in imageops_canvas.cpp). Each has the registry's executor form and rejects a record
// of another kind with "expected {key} op". The tables (imageops::) are the one definition
// the SIMD and GPU back ends take theirs from.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "compute/registry.hpp"

namespace zarvel::compute::pool_cpu::ops {

// Images at or above this many pixels split their rows over the pool.
inline constexpr std::uint64_t POINT_OP_PARALLEL_PIXELS = 262'144;

[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_invert(const raster::dynamic::DynamicImage& image,
                                                                       const pipeline::PipelineOp& op,
                                                                       std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_flip(const raster::dynamic::DynamicImage& image,
                                                                     const pipeline::PipelineOp& op,
                                                                     std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_mirror(const raster::dynamic::DynamicImage& image,
                                                                       const pipeline::PipelineOp& op,
                                                                       std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_posterize(const raster::dynamic::DynamicImage& image,
                                                                          const pipeline::PipelineOp& op,
                                                                          std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_solarize(const raster::dynamic::DynamicImage& image,
                                                                         const pipeline::PipelineOp& op,
                                                                         std::optional<std::string_view> mode);

[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_autocontrast(
    const raster::dynamic::DynamicImage& image, const pipeline::PipelineOp& op, std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_equalize(const raster::dynamic::DynamicImage& image,
                                                                         const pipeline::PipelineOp& op,
                                                                         std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_grayscale(const raster::dynamic::DynamicImage& image,
                                                                          const pipeline::PipelineOp& op,
                                                                          std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_colorize(const raster::dynamic::DynamicImage& image,
                                                                         const pipeline::PipelineOp& op,
                                                                         std::optional<std::string_view> mode);

#define ZV_IMAGEOPS_EXECUTOR(name)                                                                         \
    [[nodiscard]] Result<raster::dynamic::DynamicImage> name(const raster::dynamic::DynamicImage& image,       \
                                                             const pipeline::PipelineOp& op,                   \
                                                             std::optional<std::string_view> mode)
ZV_IMAGEOPS_EXECUTOR(cpu_execute_contain);
ZV_IMAGEOPS_EXECUTOR(cpu_execute_cover);
ZV_IMAGEOPS_EXECUTOR(cpu_execute_fit);
ZV_IMAGEOPS_EXECUTOR(cpu_execute_pad);
ZV_IMAGEOPS_EXECUTOR(cpu_execute_scale);
ZV_IMAGEOPS_EXECUTOR(cpu_execute_expand);
ZV_IMAGEOPS_EXECUTOR(cpu_execute_crop_border);
#undef ZV_IMAGEOPS_EXECUTOR

namespace imageops {

// A pad centring: clamped to [0, 1], NaN as the middle.
[[nodiscard]] double pad_centring(double c) noexcept;
// A fit centring: a finite value in [0, 1], anything else the middle.
[[nodiscard]] double fit_centring(double c) noexcept;
// Where pad puts a contained cw x ch image on its tw x th canvas (cw <= tw, ch <= th, one
// side equal): the other side's spare room times its centring, to the nearest, ties to even.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> pad_offset(std::uint32_t tw, std::uint32_t th, std::uint32_t cw,
                                                                 std::uint32_t ch, double cx, double cy) noexcept;

// Rows from the last to the first; none when the byte count is not width x height x
// bytes per pixel.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> flip_native_rows(std::span<const std::uint8_t> bytes,
                                                                        std::uint32_t width, std::uint32_t height,
                                                                        std::size_t bytes_per_pixel);

// Row kernels of pad and expand: each writes output row y only. Fills write whole pixels
// and leave a trailing partial pixel as it was; an all-zero fill writes nothing (the
// outputs start zeroed). Bounds that do not fit the buffers are cut to them.
// pad_native_row: fill, then for top <= y < top + src_height `copy_length` bytes of source
// row y - top at byte `left`, then fill.
void pad_native_row(std::span<std::uint8_t> row, std::uint32_t y, std::span<const std::uint8_t> src,
                    std::size_t src_stride, std::uint32_t top, std::size_t left, std::uint32_t src_height,
                    std::size_t copy_length, std::span<const std::uint8_t> fill);
// The fill word (bytes in memory order) over every whole pixel.
void pad_fill_rgba_rows(std::span<std::uint8_t> row, std::uint32_t fill);
// Source row y - top at pixel `left`, clipped to the row; other rows untouched.
void pad_copy_rgba_rows(std::span<std::uint8_t> row, std::uint32_t y, std::span<const std::uint8_t> src,
                        std::size_t src_stride, std::uint32_t top, std::uint32_t left, std::uint32_t src_width,
                        std::uint32_t src_height);
// For top <= y < bottom: `length` source bytes into the row's bytes [start, end).
void pad_copy_window_rows(std::span<std::uint8_t> row, std::uint32_t y, std::span<const std::uint8_t> src,
                          std::size_t src_stride, std::uint32_t top, std::uint32_t bottom, std::size_t start,
                          std::size_t end, std::size_t length);
// The fill word over the row, then the source row as pad_copy_rgba_rows.
void expand_rgba_rows(std::span<std::uint8_t> row, std::uint32_t y, std::uint32_t fill,
                      std::span<const std::uint8_t> src, std::size_t src_stride, std::uint32_t top, std::uint32_t left,
                      std::uint32_t src_width, std::uint32_t src_height);

// Four bands of 256 counts of a Luma8 (bands 1) or Rgb8 (bands 3) byte buffer. The large
// form, used from 16,384 pixels on, spreads each band over four partial tables; both forms
// count the same.
using Histogram = std::array<std::array<std::uint32_t, 256>, 4>;
inline constexpr std::uint64_t LARGE_HISTOGRAM_PIXELS = 16'384;
[[nodiscard]] Histogram equalize_histogram(std::span<const std::uint8_t> samples, std::size_t bands);
[[nodiscard]] Histogram equalize_histogram_small(std::span<const std::uint8_t> samples, std::size_t bands);
[[nodiscard]] Histogram equalize_histogram_large(std::span<const std::uint8_t> samples, std::size_t bands);

// bands x 256 entries, band 0 first, stretching each band's [lo, hi] (after cutting
// `cutoff` percent of the counted pixels off each end) onto 0..255.
[[nodiscard]] Result<std::vector<std::uint8_t>> autocontrast_lut(const raster::dynamic::DynamicImage& image,
                                                                 const pipeline::SharedImage& mask, double cutoff);
// The stretch table of one band; the identity when hi <= lo.
[[nodiscard]] std::array<std::uint8_t, 256> autocontrast_band(std::uint32_t lo, std::uint32_t hi);

// bands (1 or 3) x 256 entries; none when the image, the band count or the mask do not fit.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> equalize_lut(const raster::dynamic::DynamicImage& image,
                                                                    std::size_t bands,
                                                                    const raster::dynamic::DynamicImage* mask);

// Red, green and blue tables of 256 entries each, in that order.
[[nodiscard]] std::array<std::uint8_t, 768> colorize_lut(const pipeline::Rgb3& black, const pipeline::Rgb3& white,
                                                         const pipeline::OptionalRgb3& mid, std::uint8_t blackpoint,
                                                         std::uint8_t midpoint, std::uint8_t whitepoint);

[[nodiscard]] Result<raster::dynamic::DynamicImage> op_colorize(const raster::dynamic::DynamicImage& image,
                                                                const pipeline::PipelineOp::Colorize& record);
[[nodiscard]] Result<raster::dynamic::DynamicImage> op_grayscale(const raster::dynamic::DynamicImage& image,
                                                                 std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> op_equalize_with_mask(const raster::dynamic::DynamicImage& image,
                                                                          const pipeline::SharedImage& mask);

// One row through the band tables: the single 256-entry table when given, else whole
// 3-byte pixels when `three_band`, else sample i through table i mod bands.
void apply_autocontrast_row(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::size_t bands,
                            bool three_band, std::span<const std::uint8_t> tables,
                            const std::array<std::uint8_t, 256>* single);

// In place: every byte v & mask; the RGB form over whole 3-byte pixels only.
void posterize_rows(std::span<std::uint8_t> bytes, std::uint8_t mask);
void posterize_rgb_rows(std::span<std::uint8_t> bytes, std::uint8_t mask);
// In place over whole 3-byte pixels: samples at or above the threshold are complemented.
void solarize_rgb_rows(std::span<std::uint8_t> bytes, std::uint8_t threshold);

}  // namespace imageops

// The byte masks and tables the batch executor folds: posterize keeps the top
// `bits` bits (0 and 8 keep all), solarize complements bytes at or above t.
[[nodiscard]] constexpr std::uint8_t posterize_mask(std::uint8_t bits) noexcept {
    return static_cast<std::uint8_t>(0xFFu << ((8u - bits) % 8u));
}
[[nodiscard]] constexpr std::uint8_t solarize_byte(std::uint8_t v, std::uint8_t threshold) noexcept {
    return v >= threshold ? static_cast<std::uint8_t>(255 - v) : v;
}

}  // namespace zarvel::compute::pool_cpu::ops
