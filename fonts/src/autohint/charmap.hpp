#pragma once
// The character map as the auto-hinter reads it, many code points at a time: the lookups of
// CmapTable, and the ranges outside which no code maps.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "../tt/cmap.hpp"

namespace glyphmill::autohint::charmap {

class CharMap {
public:
    explicit CharMap(const tt::cmap::CmapTable& cmap);
    // Equals cmap.glyph_id(code).
    [[nodiscard]] std::optional<std::uint16_t> glyph_id(std::uint32_t code) const noexcept;
    // Disjoint (first, last) ranges in increasing order outside which no code maps: the
    // groups and segments, or every code where the subtables are out of order.
    [[nodiscard]] std::vector<std::pair<std::uint32_t, std::uint32_t>> mapped_ranges() const;

private:
    const tt::cmap::CmapTable& cmap_;
    bool ordered_ = false;
};

}  // namespace glyphmill::autohint::charmap
