#pragma once
// How images travel in GPU words: the RGBA transport (one little-endian word
// per pixel, byte 0 red), packed native bytes (stored bytes four to a word, the
// last word zero-padded), the Luma16 transport (one sample per word), the GPU
// mode codes shaders read, arenas of auxiliary arrays, and the uploads into
// working buffer A of a set.
//
// 16-bit storage holds sample values in every 16-bit mode, so no transport
// exchanges the bytes of a sample.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "compute/pool_gpu/device/buffers.hpp"
#include "raster/dynamic.hpp"

namespace zarvel::compute::pool_gpu {

class GpuInner;

// The bytes of a word array, as a queue write or a buffer upload takes them.
[[nodiscard]] inline std::span<const std::uint8_t> word_bytes(std::span<const std::uint32_t> words) {
    return {reinterpret_cast<const std::uint8_t*>(words.data()), words.size_bytes()};
}

// GPU mode codes: 0 one 8-bit channel, 1 R and A, 2 RGB, 3 RGBA, 4 CMYK,
// 5 16-bit luma, 6 RGBX, 7 "I", 8 "F", 9 packed native bytes (set by native paths).
inline constexpr std::uint32_t MODE_CODE_PACKED_NATIVE = 9;
[[nodiscard]] std::uint32_t execution_mode_code(raster::dynamic::DynamicVariant variant,
                                                std::optional<std::string_view> mode) noexcept;

// w x h, refused with the allocation guard's texts (zero side, above MAX_PIXELS).
[[nodiscard]] Result<std::uint64_t> checked_pixels(std::uint32_t width, std::uint32_t height);

// A byte offset and size inside a buffer.
using ByteRange = std::pair<std::uint64_t, std::uint64_t>;

[[nodiscard]] Result<std::vector<std::uint32_t>> pack_rgba(const raster::buffer::Rgba8Buffer& image,
                                                           std::uint64_t capacity);
[[nodiscard]] Result<std::vector<std::uint32_t>> pack_luma16_numeric(const raster::buffer::Luma16Buffer& image,
                                                                     std::uint64_t capacity);

// Appends a zeroed slot of `count` words aligned to `alignment` bytes, for the
// caller to write in place; the slot's byte range covers the whole rounded slot.
[[nodiscard]] Result<ByteRange> append_arena_space(std::vector<std::uint32_t>& arena, std::size_t count,
                                                   std::uint64_t alignment);
// Appends `words` in a slot aligned to `alignment` bytes; the slot's byte range
// covers the whole rounded slot.
[[nodiscard]] Result<ByteRange> append_arena_slice(std::vector<std::uint32_t>& arena,
                                                   std::span<const std::uint32_t> words, std::uint64_t alignment);
[[nodiscard]] Result<ByteRange> append_rgba_to_arena(std::vector<std::uint32_t>& arena,
                                                     const raster::buffer::Rgba8Buffer& image, std::uint64_t capacity,
                                                     std::uint64_t alignment);
// Any image as RGBA words, except 16-bit luma: one sample value a word.
[[nodiscard]] Result<ByteRange> append_dynamic_rgba(std::vector<std::uint32_t>& arena,
                                                    const raster::dynamic::DynamicImage& image,
                                                    std::uint64_t capacity, std::uint64_t alignment);

// A binding of `buffer` (binding index 0; the caller sets it): the whole buffer
// without a range, else the range, which must not be empty.
[[nodiscard]] Result<layer::BindGroupEntry> ranged_binding(layer::Buffer buffer, std::optional<ByteRange> range);
[[nodiscard]] Result<layer::BindGroupEntry> auxiliary_binding(std::optional<layer::Buffer> arena, layer::Buffer fallback,
                                                              std::optional<ByteRange> range);

// RGB bytes into RGBA transport words (alpha 255) in `view`, which must hold
// exactly four bytes per pixel.
[[nodiscard]] Status expand_rgb_to_rgba_transport(std::span<const std::uint8_t> rgb, std::span<std::uint8_t> view);

// ---- uploads into working buffer A ----
[[nodiscard]] Status upload_standard_image(GpuInner& gpu, BufferPool& set, const raster::dynamic::DynamicImage& image);
[[nodiscard]] Status upload_rgba(GpuInner& gpu, BufferPool& set, const raster::buffer::Rgba8Buffer& image);
[[nodiscard]] Status upload_packed_luma8(GpuInner& gpu, BufferPool& set, const raster::buffer::Luma8Buffer& image);
// Both forms write sample values; the mode does not change a word.
[[nodiscard]] Status upload_luma16(GpuInner& gpu, BufferPool& set, const raster::buffer::Luma16Buffer& image,
                                   std::optional<std::string_view> mode);
[[nodiscard]] Status upload_luma16_numeric(GpuInner& gpu, BufferPool& set, const raster::buffer::Luma16Buffer& image);
// Stored bytes of `channels` interleaved channels, with an optional 16-bit
// value written low byte first at a byte offset (two-channel images only).
[[nodiscard]] Status upload_native_channel_bytes_with_la_patch(
    GpuInner& gpu, BufferPool& set, std::uint32_t width, std::uint32_t height, std::uint8_t channels,
    std::span<const std::uint8_t> bytes, std::optional<std::pair<std::uint64_t, std::uint16_t>> patch);
[[nodiscard]] Status upload_packed_rgb(GpuInner& gpu, BufferPool& set, std::span<const std::uint8_t> bytes,
                                       std::uint64_t expected, std::uint64_t padded);
// Packed bytes written through the set's mapped input buffer (devices with
// mappable storage only).
[[nodiscard]] Status upload_native_transpose_mapped(GpuInner& gpu, std::span<const std::uint8_t> bytes,
                                                    std::uint64_t expected, std::uint64_t padded, BufferPool& set);

}  // namespace zarvel::compute::pool_gpu
