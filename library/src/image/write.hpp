#pragma once
// Encoding of putdata values into the bytes of a pixel mode.

#include <cstdint>
#include <span>
#include <vector>

#include "image/values.hpp"
#include "pending_op.hpp"
#include "result.hpp"

namespace zarvel::image {

// Bytes per pixel of a mode code (0 for Other).
[[nodiscard]] std::uint32_t pixel_mode_bytes(pipeline::PixelMode code) noexcept;

// The encoding of a run of values; the first value that does not fit the mode ends
// the run with its error and nothing is returned. Scale and offset apply to numbers only.
[[nodiscard]] Result<std::vector<std::uint8_t>> putdata_bytes(pipeline::PixelMode code,
                                                              std::span<const PutDataValue> values, double scale,
                                                              double offset);

}  // namespace zarvel::image
