#pragma once
// Reading results back: each function maps the buffer through the device's
// bounded wait (label "GPU readback"), checks the mapped length, unmaps on every
// path, and rebuilds an image from the transport. The caller owns the staging
// buffer and recycles or releases it.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "compute/pool_gpu/device/layer.hpp"
#include "raster/dynamic.hpp"
#include "result.hpp"

namespace zarvel::compute::pool_gpu {

class GpuInner;

// Rows padded to whole words: T transfer bytes, Rw words per row, the total
// word count and the channel count.
struct CoverPackedLayout {
    std::uint64_t transfer_bytes = 0;
    std::uint64_t row_words = 0;
    std::uint64_t total_words = 0;
    std::uint8_t channels = 0;
};

enum class OutputColorType : std::uint8_t { L = 0, LA = 1, Rgb = 2, Rgba = 3 };

[[nodiscard]] Result<std::vector<std::uint8_t>> readback_bytes(GpuInner& gpu, std::uint64_t byte_length,
                                                               layer::Buffer buffer);
// RGB (narrowed while copying out) or RGBA from the RGBA transport.
[[nodiscard]] Result<raster::dynamic::DynamicImage> readback_to_image(GpuInner& gpu, std::uint32_t width,
                                                                      std::uint32_t height, layer::Buffer buffer,
                                                                      bool rgb);
[[nodiscard]] Result<raster::dynamic::DynamicImage> readback_to_luma8(GpuInner& gpu, std::uint32_t width,
                                                                      std::uint32_t height, layer::Buffer buffer);
// 16-bit storage holds values in every 16-bit mode, so the mode changes nothing.
[[nodiscard]] Result<raster::dynamic::DynamicImage> readback_to_luma16(GpuInner& gpu, std::uint32_t width,
                                                                       std::uint32_t height, layer::Buffer buffer,
                                                                       std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> readback_to_luma16_numeric(GpuInner& gpu, std::uint32_t width,
                                                                               std::uint32_t height,
                                                                               layer::Buffer buffer);
[[nodiscard]] Result<raster::dynamic::DynamicImage> readback_to_luma_alpha_from_rgba_transport(
    GpuInner& gpu, std::uint32_t width, std::uint32_t height, layer::Buffer buffer);
[[nodiscard]] Result<raster::dynamic::DynamicImage> readback_to_native_channels(GpuInner& gpu, std::uint32_t width,
                                                                                std::uint32_t height,
                                                                                std::uint8_t channels,
                                                                                layer::Buffer buffer);
[[nodiscard]] Result<raster::dynamic::DynamicImage> readback_to_cover_native_bytes(GpuInner& gpu,
                                                                                   std::uint32_t width,
                                                                                   std::uint32_t height,
                                                                                   const CoverPackedLayout& layout,
                                                                                   layer::Buffer buffer);

[[nodiscard]] Result<std::uint64_t> compact_luma8_transfer_bytes(std::uint32_t width, std::uint32_t height);
[[nodiscard]] Result<std::uint64_t> compact_native_channel_transfer_bytes(std::uint32_t width, std::uint32_t height);

// The colour type a Convert or Merge target code promises (none from 9 on).
[[nodiscard]] std::optional<OutputColorType> gpu_output_color_type(std::uint32_t target_code) noexcept;
// Both take the result and keep its buffer where its layout already is the one asked for.
[[nodiscard]] Result<raster::dynamic::DynamicImage> gpu_result_as_color_type(raster::dynamic::DynamicImage image,
                                                                             std::uint8_t color_type);
// The result of a PutAlpha on an image of pixel-mode code `source_code`:
// two-band for L, LA, P and PA, RGBA otherwise.
[[nodiscard]] Result<raster::dynamic::DynamicImage> put_alpha_output(raster::dynamic::DynamicImage image,
                                                                     std::uint32_t source_code);

}  // namespace zarvel::compute::pool_gpu
