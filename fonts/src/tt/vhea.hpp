#pragma once
// The 'vhea' table, of which only the maximum advance and the long-metric count are kept.

#include <cstdint>
#include <span>

#include "../glyphmill_result.hpp"

namespace glyphmill::tt::vhea {

struct VheaTable {
    std::uint16_t advance_height_max = 0;
    std::uint16_t num_of_long_ver_metrics = 0;
    friend bool operator==(const VheaTable&, const VheaTable&) = default;
};

[[nodiscard]] Result<VheaTable> parse_vhea(std::span<const std::uint8_t> bytes);

}  // namespace glyphmill::tt::vhea
