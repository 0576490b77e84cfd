// The hinting programs as the face keeps them.

#include "tables.hpp"

namespace glyphmill::tt::hinter::tables {

std::shared_ptr<const std::vector<std::uint8_t>> parse_fpgm(std::span<const std::uint8_t> bytes) {
    return std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
}

}  // namespace glyphmill::tt::hinter::tables
