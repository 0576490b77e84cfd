// The hinting programs as the face keeps them.

#include "tables.hpp"

namespace glyphmill::tt::hinter::tables {

std::vector<std::uint8_t> parse_fpgm(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace glyphmill::tt::hinter::tables
