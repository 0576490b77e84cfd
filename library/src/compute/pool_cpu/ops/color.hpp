#pragma once
// Executors of the deferred conversions: Convert, ConvertLab and RemapPalette, and the
// RGB-to-YCbCr tables the Convert executor reads (six fraction bits).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "pending_op.hpp"
#include "raster/dynamic.hpp"
#include "result.hpp"

namespace zarvel::compute::pool_cpu::ops {

namespace color {
using YCbCrTable = std::array<std::int32_t, 256>;
// Entry i = trunc(double(i) * c * 64.0 + 0.5), truncated toward zero.
[[nodiscard]] YCbCrTable make_ycbcr_table(double c) noexcept;
// Y from R, G, B; Cb from R, G; the 0.5 table (Cb from B, Cr from R); Cr from G, B.
enum YCbCrTableId : std::uint8_t { Y_R, Y_G, Y_B, CB_R, CB_G, HALF, CR_G, CR_B };
[[nodiscard]] const YCbCrTable& rgb_to_ycbcr_table(YCbCrTableId id);
[[nodiscard]] std::array<std::uint8_t, 3> rgb_pixel_to_ycbcr(std::uint8_t r, std::uint8_t g, std::uint8_t b);
// `pixels` pixels of `stride` bytes (3 or 4; R, G, B first) at s to packed YCbCr at d, as
// rgb_pixel_to_ycbcr gives them; sixteen at a time where the processor has AVX2 and
// `ycbcr_vector_forms_hold` (the 16-bit forms of the tables agree with them).
void rgb_to_ycbcr_row(const std::uint8_t* s, std::size_t stride, std::uint8_t* d, std::size_t pixels) noexcept;
[[nodiscard]] bool ycbcr_vector_forms_hold();
[[nodiscard]] std::array<std::uint8_t, 3> rgb_pixel_to_hsv(std::uint8_t r, std::uint8_t g, std::uint8_t b) noexcept;
}  // namespace color

[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_convert(const raster::dynamic::DynamicImage& image,
                                                                        const pipeline::PipelineOp& op,
                                                                        std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_convert_lab(
    const raster::dynamic::DynamicImage& image, const pipeline::PipelineOp& op, std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_remap_palette(
    const raster::dynamic::DynamicImage& image, const pipeline::PipelineOp& op, std::optional<std::string_view> mode);

}  // namespace zarvel::compute::pool_cpu::ops
