#pragma once
// Bit packing of "1" images: eight pixels to a byte, the leftmost in the most
// significant bit, each row starting on a byte boundary.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zarvel::image {

// height x ceil(width / 8) bytes; a bit is set for every non-zero sample. Rows the
// samples do not hold completely stay zero; a zero side gives an empty result.
[[nodiscard]] std::vector<std::uint8_t> pack_mode1_rows(std::span<const std::uint8_t> samples, std::size_t width,
                                                        std::size_t height);

// Each bit of `packed` (rows of ceil(width / 8) bytes) becomes 0 or 255 in `out`,
// a zeroed buffer of width x height bytes. Only whole rows of both are written.
void unpack_mode1_rows(std::span<const std::uint8_t> packed, std::size_t width, std::span<std::uint8_t> out);

}  // namespace zarvel::image
