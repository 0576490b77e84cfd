#pragma once
// The hinting programs as the face keeps them.

#include <cstdint>
#include <span>
#include <vector>

namespace glyphmill::tt::hinter::tables {

// An owned copy of an 'fpgm' or 'prep' table (empty for an empty table); never fails.
[[nodiscard]] std::vector<std::uint8_t> parse_fpgm(std::span<const std::uint8_t> bytes);

}  // namespace glyphmill::tt::hinter::tables
