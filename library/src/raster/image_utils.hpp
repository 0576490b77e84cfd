#pragma once
// Raw 8-bit kernel output to a typed buffer.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "raster/dynamic.hpp"
#include "result.hpp"

namespace zarvel::raster::image_utils {

// `bytes` (1 to 4 interleaved channels) become an 8-bit DynamicImage of width x
// height, reusing the vector's storage: a longer vector is cut, a shorter one is a
// ValueError. Zero sides are accepted only with `allow_empty`.
[[nodiscard]] Result<raster::dynamic::DynamicImage> raw_bytes_to_image_with_empty(std::uint32_t width,
                                                                                  std::uint32_t height,
                                                                                  std::vector<std::uint8_t> bytes,
                                                                                  std::size_t channels,
                                                                                  bool allow_empty);

}  // namespace zarvel::raster::image_utils
