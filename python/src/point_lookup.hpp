#pragma once
// The float lookup step of Image.point: an 8-bit single-band image mapped
// through a table of doubles into an "F" image. Runs without the interpreter lock.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "image/image.hpp"
#include "result.hpp"

namespace zarvel::_core {

[[nodiscard]] Result<image::Image> point_float_lookup(const image::Image& image, std::span<const double> table);

// The checks of the step, in order: 256 entries per band ("wrong number of lut
// entries"), then a mode of "1", "L" or "P" ("point operation not supported
// for this mode").
[[nodiscard]] Status check_point_float_lookup(std::string_view mode, std::size_t bands, std::size_t table_size);

// The "F" pixel bytes: for each byte its table entry as a little-endian 32-bit
// float. `table` holds at least 256 entries.
[[nodiscard]] std::vector<std::uint8_t> point_float_lookup_bytes(std::span<const std::uint8_t> luma,
                                                                 std::span<const double> table);

}  // namespace zarvel::_core
