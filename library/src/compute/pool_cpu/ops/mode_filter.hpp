#pragma once
// The mode filter: each sample becomes the most frequent value of its channel in
// the window around it, when that value occurs more than twice.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "raster/dynamic.hpp"
#include "result.hpp"

namespace zarvel::compute::pool_cpu::ops::mode_filter {

// The filter over interleaved bytes of `channels` (1 to 4); the window of
// (2 radius + 1)^2 pixels is clipped at the borders. The smallest of the most
// frequent values wins; a count of 2 or less keeps the pixel's own byte.
// `samples` holds width * height * channels bytes. `serial` keeps the work on
// the calling thread.
[[nodiscard]] std::vector<std::uint8_t> mode_filter_bytes(std::span<const std::uint8_t> samples, std::uint32_t width,
                                                          std::uint32_t height, std::size_t channels,
                                                          std::uint32_t radius, bool serial = false);

// The filter of an image with 8-bit samples, as bytes of its channels. 16-bit
// and float storage and "I" images (whose bytes are parts of 32-bit samples)
// are a ValueError "image has wrong mode".
[[nodiscard]] Result<std::vector<std::uint8_t>> mode_filter_image(const raster::dynamic::DynamicImage& image,
                                                                  std::uint32_t radius,
                                                                  std::optional<std::string_view> mode);

}  // namespace zarvel::compute::pool_cpu::ops::mode_filter
