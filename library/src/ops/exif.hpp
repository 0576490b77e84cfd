#pragma once
// Turning an image upright by the Orientation tag of its EXIF block, and the
// block without that tag.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "image/image.hpp"
#include "result.hpp"

namespace zarvel::ops::exif {

// The transpose method named by the first IFD's Orientation (2 to 8), or none.
[[nodiscard]] std::optional<std::string_view> orientation_transpose(std::span<const std::uint8_t> exif);

// The block with every Orientation entry of the first IFD dropped and a one-value
// SHORT ImageWidth widened to LONG. Offsets that point past the entry table, in
// that IFD, in the IFDs chained after it and in the EXIF, GPS and
// interoperability IFDs, are lowered by the bytes removed, so the block still
// parses. A block without Orientation comes back unchanged.
[[nodiscard]] std::vector<std::uint8_t> without_orientation(std::span<const std::uint8_t> exif);

// The upright image with the rewritten block, or none when no transpose applies.
[[nodiscard]] Result<std::optional<image::Image>> exif_transpose(const image::Image& image);

}  // namespace zarvel::ops::exif
