#pragma once
// The 'avar' table: per axis, a piecewise-linear bend of the normalized scale.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "../glyphmill_result.hpp"

namespace glyphmill::tt::avar {

// An axis's (from, to) pairs in file order, widened from F2Dot14 to 16.16.
using SegmentMap = std::vector<std::pair<std::int32_t, std::int32_t>>;

struct AvarTable {
    std::vector<SegmentMap> maps;  // one per fvar axis

    // Rewrites F2Dot14 normalized coordinates through the maps.
    static void map_normalized(std::span<const SegmentMap> maps, std::span<std::int16_t> coordinates);
    // The same mapping on 16.16 values; every axis that has a map is then clamped to +-1.0.
    static void map_normalized_16_16(std::span<const SegmentMap> maps, std::span<std::int32_t> coordinates);
    friend bool operator==(const AvarTable&, const AvarTable&) = default;
};

[[nodiscard]] Result<AvarTable> parse_avar(std::span<const std::uint8_t> bytes, std::uint16_t axis_count);

}  // namespace glyphmill::tt::avar
