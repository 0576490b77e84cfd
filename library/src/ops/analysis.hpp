#pragma once
// Histograms of images: 256 counts per band, band after band, optionally
// restricted to the pixels where a mask is non-zero.

#include <cstdint>
#include <span>
#include <vector>

#include "image/image.hpp"
#include "result.hpp"

namespace zarvel::ops::analysis {

// Entry b * 256 + v counts value v of band b. "I" and "F" images are binned
// between their minimum and maximum (the mask, once checked, does not restrict
// them); the "I;16" family counts the bytes of the first half of each row.
[[nodiscard]] Result<std::vector<std::uint32_t>> histogram_with_mask(const image::Image& image,
                                                                     const image::Image* mask);

// The 256 counts of the little-endian samples of an "F" or "I" image.
[[nodiscard]] std::vector<std::uint32_t> histogram_f_zarvel(std::span<const std::uint8_t> samples);
[[nodiscard]] std::vector<std::uint32_t> histogram_i_zarvel(std::span<const std::uint8_t> samples);

}  // namespace zarvel::ops::analysis
