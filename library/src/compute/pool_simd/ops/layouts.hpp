#pragma once
// Native byte layouts: images whose samples are bytes, interleaved 1 to 4 per
// pixel, with a mode label saying how to read them. Every SIMD kernel starts from
// one of these tests; the shape twins answer the same before pixels exist.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "raster/dynamic.hpp"
#include "result.hpp"

namespace zarvel::compute::pool_simd::ops::adapters {

using OptMode = std::optional<std::string_view>;

[[nodiscard]] inline bool is_mode(OptMode mode, std::string_view name) noexcept { return mode && *mode == name; }

// The narrow 8-bit layout (channel count) and the wider copy layout.
[[nodiscard]] std::optional<std::uint8_t> native_byte_layout(raster::dynamic::DynamicVariant variant, OptMode mode) noexcept;
[[nodiscard]] std::optional<std::uint8_t> native_copy_layout(raster::dynamic::DynamicVariant variant, OptMode mode) noexcept;

// Shape kind: the variant code with every code from 5 on folded into 5.
[[nodiscard]] constexpr std::uint8_t shape_kind(raster::dynamic::DynamicVariant variant) noexcept {
    const auto k = static_cast<std::uint8_t>(variant);
    return k < 5 ? k : 5;
}
[[nodiscard]] std::optional<std::uint8_t> shape_native_byte_channels(std::uint8_t kind, OptMode mode) noexcept;
[[nodiscard]] std::optional<std::uint8_t> shape_native_copy_channels(std::uint8_t kind, OptMode mode) noexcept;
// The copy table without "RGBX" on kind 3.
[[nodiscard]] std::optional<std::uint8_t> shape_native_identity_copy_channels(std::uint8_t kind, OptMode mode) noexcept;
[[nodiscard]] std::optional<std::uint8_t> shape_channels(std::uint8_t kind) noexcept;

// A narrow layout of at least 16 bytes whose byte length is exactly w x h x c.
[[nodiscard]] bool has_vectorized_native_identity_copy(const raster::dynamic::DynamicImage& image, OptMode mode) noexcept;
// A copy of an image with the copy layout (nullopt without one), recording
// "native-copy" with its blocks and tail on the open operation record.
[[nodiscard]] Result<std::optional<raster::dynamic::DynamicImage>> native_copy_image_bytes(
    const raster::dynamic::DynamicImage& image, OptMode mode);
// (16-byte blocks rounded up, tail bytes); nullopt when the lengths differ.
[[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> copy_native_bytes(std::span<const std::uint8_t> src,
                                                                                       std::span<std::uint8_t> dst) noexcept;
[[nodiscard]] bool native_uniform_byte_image_up_to(const raster::dynamic::DynamicImage& image, std::size_t bytes_per_pixel,
                                                   std::uint64_t pixel_limit) noexcept;
[[nodiscard]] bool native_zero_byte_image(const raster::dynamic::DynamicImage& image, std::size_t channels) noexcept;

struct GatheredBand {
    std::vector<std::uint8_t> bytes;
    std::uint64_t vector_blocks = 0;
    std::uint64_t scalar_tail = 0;
};
// Band 0, 1 or 2 of interleaved 3-byte pixels.
[[nodiscard]] GatheredBand gather_rgb_channel_neon(std::span<const std::uint8_t> rgb, std::size_t band);
// n RGB pixels (3n bytes) to n RGBA pixels (4n bytes) with the given alpha.
void simd_put_alpha_rgb_row(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::size_t n,
                            std::uint8_t alpha) noexcept;

}  // namespace zarvel::compute::pool_simd::ops::adapters
