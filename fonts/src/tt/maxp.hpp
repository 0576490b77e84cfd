#pragma once
// The 'maxp' table: glyph count and the limits the hinting code sizes itself by.

#include <cstdint>
#include <span>

#include "../glyphmill_result.hpp"

namespace glyphmill::tt::maxp {

struct MaxpTable {
    std::uint16_t num_glyphs = 0;
    std::uint16_t max_points = 0;
    std::uint16_t max_contours = 0;
    std::uint16_t max_twilight_points = 0;
    std::uint16_t max_storage = 0;
    std::uint16_t max_function_defs = 0;  // at least 64 in a version-1 table
    std::uint16_t max_instruction_defs = 0;
    std::uint16_t max_stack_elements = 0;
    std::uint16_t max_component_depth = 0;
    friend bool operator==(const MaxpTable&, const MaxpTable&) = default;
};

// `bytes` runs from the table's offset to the end of the file, not to its recorded length.
[[nodiscard]] Result<MaxpTable> parse_maxp(std::span<const std::uint8_t> bytes);

}  // namespace glyphmill::tt::maxp
