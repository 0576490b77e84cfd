#pragma once
// CPU executors of the four enhancers (Brightness, Contrast, ColorSaturation,
// Sharpness) and their row kernels. Every float step is part of the result: the
// blends of sharpness and colour are single-precision fused multiply-adds, the
// brightness product is double precision. Brightness maps through a table of all
// byte inputs; the blends run on the processor's fused multiply-add or through such a
// table (Blender), which give the same bits as the per-sample rule.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "compute/registry.hpp"

namespace zarvel::compute::pool_cpu::ops {

[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_brightness(const raster::dynamic::DynamicImage& image,
                                                                           const pipeline::PipelineOp& op,
                                                                           std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_contrast(const raster::dynamic::DynamicImage& image,
                                                                         const pipeline::PipelineOp& op,
                                                                         std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_color_saturation(
    const raster::dynamic::DynamicImage& image, const pipeline::PipelineOp& op, std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_sharpness(const raster::dynamic::DynamicImage& image,
                                                                          const pipeline::PipelineOp& op,
                                                                          std::optional<std::string_view> mode);

namespace enhance {

// A sample converted back to a byte: NaN and below 0 give 0, above 255 gives 255,
// otherwise truncated.
[[nodiscard]] std::uint8_t to_byte(float v) noexcept;
[[nodiscard]] std::uint8_t to_byte(double v) noexcept;
// fma(f, v - base, base) in single precision, as a byte.
[[nodiscard]] std::uint8_t blend(std::uint8_t v, std::uint8_t base, float f) noexcept;

// blend(v, base, f) at [v * 256 + base] for every pair of bytes.
[[nodiscard]] std::vector<std::uint8_t> blend_table(float f);
// Blends runs of bytes with one factor: out[i] = blend(v[i], base[i], f), through the
// processor's fused multiply-add where it has one (chosen once, by the CPU level) and
// through blend_table otherwise; both give the same bytes.
class Blender {
public:
    explicit Blender(float f);
    void run(const std::uint8_t* v, const std::uint8_t* base, std::uint8_t* out, std::size_t n) const;

private:
    float factor_;
    bool vector_;
    std::vector<std::uint8_t> table_;
};

// to_byte(factor * v) in double precision at [v].
[[nodiscard]] std::array<std::uint8_t, 256> brightness_table(double factor) noexcept;

// The sharpened copy of interleaved bytes (the first `colour_channels` of each
// pixel sharpened, the rest copied); none when the shape does not match the bytes.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> sharpness_native_bytes(std::span<const std::uint8_t> source,
                                                                              std::uint32_t width,
                                                                              std::uint32_t height,
                                                                              std::size_t channels,
                                                                              std::size_t colour_channels, float factor);

// The colour enhancer over an 8-bit buffer of 1 to 4 channels, writing every byte of `out`
// (of `source`'s length); false, with nothing written, when the shape does not fit.
[[nodiscard]] bool op_enhance_color_saturation(std::span<const std::uint8_t> source, std::span<std::uint8_t> out,
                                 std::uint32_t width, std::uint32_t height, std::size_t channels,
                                 std::optional<std::string_view> mode, float factor);
// Factor 0 on RGBA: R, G and B become the pixel's grey; alpha is not written.
void color_saturation_gray_rows(std::span<const std::uint8_t> source, std::span<std::uint8_t> out);

}  // namespace enhance

}  // namespace zarvel::compute::pool_cpu::ops
