#pragma once
// RGB to CIE L*a*b* (D50) through a fixed 33 x 33 x 33 grid read by tetrahedral
// interpolation, integer arithmetic only, and the ICC profile that LAB images carry.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "raster/dynamic.hpp"
#include "result.hpp"

namespace zarvel::lab {

inline constexpr std::size_t LUT_BYTE_COUNT = 215'622;
// 35,937 nodes of (L, a, b) as 16-bit little-endian values; node (r, g, b) starts at
// value 3 * (1089 r + 33 g + b).
extern const std::array<std::uint8_t, LUT_BYTE_COUNT> LUT_BYTES_LE;

// (grid index, fraction 0..65535, step) of an 8-bit channel value.
struct AxisEntry {
    std::int64_t index, fraction, step;
};
[[nodiscard]] AxisEntry axis_entry(std::uint8_t v) noexcept;

// The grid for the GPU: two words per node, L + a * 65536 and b (71,874 words),
// and the same words as an RGBA8 image of 71,874 x 1; both built once.
inline constexpr std::size_t GPU_TABLE_WORDS = 71'874;
[[nodiscard]] const std::vector<std::uint32_t>& gpu_table_words();
[[nodiscard]] const std::shared_ptr<const raster::dynamic::DynamicImage>& gpu_table_image();

[[nodiscard]] std::array<std::uint8_t, 3> convert_rgb_pixel(std::uint8_t r, std::uint8_t g, std::uint8_t b) noexcept;
[[nodiscard]] Result<std::vector<std::uint8_t>> convert_rgb_bytes(std::span<const std::uint8_t> bytes,
                                                                  std::size_t pixel_count);
[[nodiscard]] Result<raster::dynamic::DynamicImage> convert_rgb_image(const raster::dynamic::DynamicImage& image);

inline constexpr std::size_t PROFILE_SIZE = 572;
// The profile stamped with the given UTC time (seconds since 1970; negative counts as 0).
[[nodiscard]] std::vector<std::uint8_t> zarvel_lab_icc_profile_at(std::int64_t unix_seconds);
// The profile stamped with the system clock.
[[nodiscard]] std::vector<std::uint8_t> zarvel_lab_icc_profile();

}  // namespace zarvel::lab
