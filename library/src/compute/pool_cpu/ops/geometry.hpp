#pragma once
// CPU geometry: the Resize, Crop, Rotate, Transpose, Thumbnail and Reduce
// executors and the kernels behind them (I and F resize, box reduction, byte
// transposes, rotation). "I" and "F" images are 8-bit RGBA storage holding one
// little-endian 32-bit sample per pixel, told apart by the mode name.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "ops/vek_resize.hpp"
#include "pending_op.hpp"
#include "raster/dynamic.hpp"
#include "result.hpp"

namespace zarvel::compute::pool_cpu::ops::geometry {

using raster::dynamic::DynamicImage;
using ModeName = std::optional<std::string_view>;

// Executors, one per registry key. A record of another kind is a ValueError
// "expected <Key> op". "Resize" takes both Resize and ResizeBox records.
[[nodiscard]] Result<DynamicImage> execute_resize(const DynamicImage& image, const pipeline::PipelineOp& op,
                                                  std::optional<std::string_view> mode);
[[nodiscard]] Result<DynamicImage> execute_crop(const DynamicImage& image, const pipeline::PipelineOp& op,
                                                std::optional<std::string_view> mode);
// A Crop and the plain Resize after it as one step: the resize reads the crop's
// window of `image` where it lies. Absent when the resize would take another road.
[[nodiscard]] std::optional<Result<DynamicImage>> execute_crop_resize(const DynamicImage& image,
                                                                      const pipeline::PipelineOp::Crop& crop,
                                                                      const pipeline::PipelineOp::Resize& resize,
                                                                      std::optional<std::string_view> mode);
[[nodiscard]] Result<DynamicImage> execute_rotate(const DynamicImage& image, const pipeline::PipelineOp& op,
                                                  std::optional<std::string_view> mode);
[[nodiscard]] Result<DynamicImage> execute_transpose(const DynamicImage& image, const pipeline::PipelineOp& op,
                                                     std::optional<std::string_view> mode);
[[nodiscard]] Result<DynamicImage> execute_thumbnail(const DynamicImage& image, const pipeline::PipelineOp& op,
                                                     std::optional<std::string_view> mode);
[[nodiscard]] Result<DynamicImage> execute_reduce(const DynamicImage& image, const pipeline::PipelineOp& op,
                                                  std::optional<std::string_view> mode);


// --- Resize (8-bit through the separable resampler; I and F here) ---
[[nodiscard]] Result<DynamicImage> execute_resize(const DynamicImage& image, std::uint32_t width,
                                                  std::uint32_t height, std::uint8_t filter, ModeName mode);
// The Lanczos-3 of the I and F resize: not zero at -3, exact-zero test at 0.
[[nodiscard]] double f_kernel_lanczos3(double x) noexcept;
// Kernel and support of the I and F resize's double-precision tables.
[[nodiscard]] zarvel::ops::vek_resize::FilterSpec wide_resize_filter(std::uint8_t filter) noexcept;
[[nodiscard]] Result<DynamicImage> resize_f(const DynamicImage& image, std::uint32_t width, std::uint32_t height,
                                            std::uint8_t filter);
[[nodiscard]] Result<DynamicImage> resize_i(const DynamicImage& image, std::uint32_t width, std::uint32_t height,
                                            std::uint8_t filter);
[[nodiscard]] Result<DynamicImage> resize_i_boxed(const DynamicImage& image, std::uint32_t width,
                                                  std::uint32_t height, std::uint8_t filter, double x0, double y0,
                                                  double x1, double y1);

// --- Reduce ---
[[nodiscard]] Result<DynamicImage> execute_reduce(const DynamicImage& image, std::uint32_t fx, std::uint32_t fy,
                                                  ModeName mode);
[[nodiscard]] Result<DynamicImage> reduce_i_thumbnail(const DynamicImage& image, std::uint32_t width,
                                                      std::uint32_t height, std::uint32_t fx, std::uint32_t fy);
[[nodiscard]] Result<DynamicImage> reduce_f_thumbnail(const DynamicImage& image, std::uint32_t width,
                                                      std::uint32_t height, std::uint32_t fx, std::uint32_t fy);

// --- Transposes of interleaved pixels of `pixel_bytes` bytes (1 to 16) ---
// Methods: 0 FLIP_LEFT_RIGHT, 1 FLIP_TOP_BOTTOM, 2 ROTATE_90 (counter-clockwise),
// 3 ROTATE_180, 4 ROTATE_270, 5 TRANSPOSE, 6 TRANSVERSE.
struct TransposeDims {
    std::uint32_t width;
    std::uint32_t height;
    std::size_t pixel_bytes;
};
// Methods 0, 1, 3 into a new buffer: mirror reverses each row, flip reverses the row order.
// Empty when src holds fewer than width x height pixels or the image is empty.
[[nodiscard]] std::vector<std::uint8_t> transpose_bytes_rows(std::span<const std::uint8_t> src, TransposeDims dims,
                                                             bool mirror, bool flip);
// Methods 2, 4, 5, 6 into an h-wide, w-tall output. False for any other method.
bool transpose_bytes_serial(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, TransposeDims dims,
                            std::uint8_t method);
bool transpose_bytes_tiled(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, TransposeDims dims,
                           std::uint8_t method);

// --- Rotation ---
struct PackedFill {
    bool present = false;
    std::array<std::uint8_t, 4> c{};
};
struct RotationMatrix {
    double a, b, c, d, e, f;
    std::uint32_t width, height;  // output size
};
// Source position of output pixel (x, y) under a rotation's map. Every back end that
// claims the CPU's rotation tests these very positions.
struct RotationSource {
    double xin, yin;
};
[[gnu::always_inline]] inline RotationSource rotation_source(const RotationMatrix& m, std::uint32_t x, std::uint32_t y) {
    const double hx = x + 0.5, hy = y + 0.5;
    const double by = m.b * hy, ey = m.e * hy;
    return {m.c + std::fma(m.a, hx, by), m.f + std::fma(m.d, hx, ey)};
}
// The affine map from output to source pixels of a rotation by `angle` degrees
// counter-clockwise, with the output size (grown to hold the whole image when
// expanding). Each thread keeps the last one it worked out.
[[nodiscard]] RotationMatrix rotation_matrix(std::uint32_t w, std::uint32_t h, double angle, bool expand,
                                             std::optional<std::pair<double, double>> centre,
                                             std::optional<std::pair<double, double>> translation);
// How many matrices this thread has worked out rather than taken from the last one.
[[nodiscard]] std::uint64_t rotation_matrices_computed_for_testing() noexcept;
// filter: 0 nearest, 1 bilinear, 2 bicubic; angle in [0, 360). With `straight_alpha`, a
// filtered rotation of "LA" or "RGBA" bytes samples the colours premultiplied by alpha (the
// fill as given, premultiplied) and returns them straight.
[[nodiscard]] Result<DynamicImage> rotate_arbitrary_generic(const DynamicImage& image, bool expand, PackedFill fill,
                                                            std::uint8_t filter, bool nearest,
                                                            std::optional<std::pair<double, double>> centre,
                                                            std::optional<std::pair<double, double>> translation,
                                                            double angle, ModeName mode, bool straight_alpha = false);
// Rotate by sampling alone (nearest, or bilinear and bicubic with alpha layouts
// premultiplied around the sampling), without the copy and right-angle shortcuts.
// The SIMD back end runs its admitted rotations through the same rows.
[[nodiscard]] Result<DynamicImage> rotate_sampled(const DynamicImage& image, const pipeline::PipelineOp::Rotate& r,
                                                  ModeName mode);
// A square image turned a quarter: direction 0 counter-clockwise, 1 clockwise.
[[nodiscard]] Result<DynamicImage> rotate_90_non_expand(const DynamicImage& image, std::uint8_t direction,
                                                        PackedFill fill);

}  // namespace zarvel::compute::pool_cpu::ops::geometry
