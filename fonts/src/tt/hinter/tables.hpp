#pragma once
// The hinting programs as the face keeps them.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace glyphmill::tt::hinter::tables {

// An owned copy of an 'fpgm' or 'prep' table (empty for an empty table); never fails. Shared,
// so that the contexts prepared from it hold it rather than copies.
[[nodiscard]] std::shared_ptr<const std::vector<std::uint8_t>> parse_fpgm(std::span<const std::uint8_t> bytes);

}  // namespace glyphmill::tt::hinter::tables
