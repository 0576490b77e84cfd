#pragma once
// CPU executors of the records that write or extract pixel data wholesale: one
// packed pixel, a block of raw bytes, a constant or image alpha, one band as a
// grey image. Each has the registry's executor form and rejects a record of
// another kind with "expected {key} op". Every result is a new buffer.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "compute/registry.hpp"

namespace zarvel::compute::pool_cpu::ops {

// A copy of `image` with pixel (x, y) replaced by the bytes of `value`, least
// significant first: Luma8 takes byte 0, LumaA8 bytes 0 and 3, Rgb8 bytes 0 to 2,
// Rgba8 all four (so "I" and "F" receive the value's bit pattern), and Luma16 the low
// 16 bits as its sample. Other 16-bit and float storages are a NotImplementedError; a
// pixel outside the image is an IndexError and nothing is written.
[[nodiscard]] Result<raster::dynamic::DynamicImage> op_put_pixel(const raster::dynamic::DynamicImage& image,
                                                                 std::uint32_t x, std::uint32_t y,
                                                                 std::uint32_t value);

[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_put_pixel(const raster::dynamic::DynamicImage& image,
                                                                          const pipeline::PipelineOp& op,
                                                                          std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_put_data(const raster::dynamic::DynamicImage& image,
                                                                         const pipeline::PipelineOp& op,
                                                                         std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_put_alpha(const raster::dynamic::DynamicImage& image,
                                                                          const pipeline::PipelineOp& op,
                                                                          std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_put_alpha_data(
    const raster::dynamic::DynamicImage& image, const pipeline::PipelineOp& op, std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_extract_band(
    const raster::dynamic::DynamicImage& image, const pipeline::PipelineOp& op, std::optional<std::string_view> mode);

// PutPixel, PutData, PutAlpha and PutAlphaData written where they lie (see
// pool_cpu::InPlaceWriter): whether the record's executor would give this image's storage and
// size back, its pixels written over; and that write, into an image of that layout, with the
// executor's bytes and telemetry. A record the executor refuses is left to it (false).
[[nodiscard]] bool pixel_write_keeps_storage(const raster::dynamic::DynamicImage& image,
                                             const pipeline::PipelineOp& op);
void write_pixels_in_place(raster::dynamic::DynamicImage& image, const pipeline::PipelineOp& op);

// Bytes per pixel of a PutData mode code, and the 8-bit storage it writes into.
[[nodiscard]] std::uint32_t put_data_pixel_bytes(pipeline::PixelMode code) noexcept;
[[nodiscard]] raster::dynamic::DynamicVariant put_data_storage(pipeline::PixelMode code) noexcept;

// One channel of interleaved bytes: the bytes at Channel, Channel + Stride, ...
// (n / Stride of them for n input bytes). Whole groups of 16 output bytes go as
// blocks, the rest one at a time; the two counts are reported for telemetry.
struct GatheredChannel {
    std::vector<std::uint8_t> bytes;
    std::size_t blocks = 0;  // n / (16 * Stride)
    std::size_t tail = 0;    // n / Stride - 16 * blocks
};
// Instances exist for (2, 0), (2, 1), (4, 0), (4, 1), (4, 2) and (4, 3).
template <std::size_t Stride, std::size_t Channel>
[[nodiscard]] GatheredChannel gather_native_channel(std::span<const std::uint8_t> bytes);

}  // namespace zarvel::compute::pool_cpu::ops
