#pragma once
// The 'hhea' table: horizontal line metrics and the count of long horizontal metrics.

#include <cstdint>
#include <span>

#include "../glyphmill_result.hpp"

namespace glyphmill::tt::hhea {

struct HheaTable {
    std::int16_t ascender = 0;
    std::int16_t descender = 0;
    std::int16_t line_gap = 0;
    std::uint16_t advance_width_max = 0;
    std::uint16_t number_of_h_metrics = 0;
    friend bool operator==(const HheaTable&, const HheaTable&) = default;
};

[[nodiscard]] Result<HheaTable> parse_hhea(std::span<const std::uint8_t> bytes);

}  // namespace glyphmill::tt::hhea
