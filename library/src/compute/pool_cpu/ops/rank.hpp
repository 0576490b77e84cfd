#pragma once
// Rank filters: the value at a given position of the sorted size x size window
// around each sample, windows reaching past the edge repeating the edge pixels.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "raster/dynamic.hpp"
#include "result.hpp"

namespace zarvel::compute::pool_cpu::ops::rank {

// The rank filter of an image; `size` is odd, `rank` is clamped to size^2 - 1.
// "F" images are ranked as 32-bit floats and "I" images as 32-bit integers (both
// in 4-byte RGBA storage); other images channel by channel as bytes. 16-bit and
// float storage is a ValueError "image has wrong mode"; an empty image a
// DimensionError.
[[nodiscard]] Result<raster::dynamic::DynamicImage> rank_filter_impl(const raster::dynamic::DynamicImage& image,
                                                                     std::uint32_t size, std::uint32_t rank,
                                                                     std::optional<std::string_view> mode);

// The minimum (maximum when `maximum`) of every clamped window of radius r of
// an interleaved byte image, rows in parallel.
void rank_filter_bytes_extreme(std::span<const std::uint8_t> samples, std::span<std::uint8_t> output,
                               std::uint32_t width, std::uint32_t height, std::size_t channels, std::uint32_t r,
                               bool maximum);

// The ways the byte path computes a rank; all give the same bytes. `Auto` picks
// the one the image and rank call for; the others force one (for the tests).
enum class ByteStrategy : std::uint8_t { Auto, Separable, Extreme, Sort9, Histogram, Select };

// The byte path on interleaved samples (w, h >= 1), idx < size^2 already clamped.
// Forced strategies must fit: Separable and Extreme need idx 0 or size^2 - 1,
// Sort9 size 3, Select size^2 <= 49. `serial` keeps the work on this thread.
[[nodiscard]] std::vector<std::uint8_t> rank_bytes(std::span<const std::uint8_t> samples, std::uint32_t width,
                                                   std::uint32_t height, std::size_t channels, std::uint32_t size,
                                                   std::uint32_t idx, ByteStrategy strategy, bool serial = false);

}  // namespace zarvel::compute::pool_cpu::ops::rank
