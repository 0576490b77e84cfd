#pragma once
// The character map as the auto-hinter reads it, many code points at a time: the lookups of
// CmapTable, and the ranges outside which no code maps.

#include <algorithm>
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
    using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    // Disjoint (first, last) ranges in increasing order outside which no code maps: the
    // groups and segments, or every code where the subtables are out of order.
    [[nodiscard]] Ranges mapped_ranges() const;

private:
    const tt::cmap::CmapTable& cmap_;
    bool ordered_ = false;
};

// Calls visit(code) for each code of [first, last] inside `mapped` (mapped_ranges()), in
// increasing order: the codes of a range that can name a glyph, without probing the others.
template <class Visit>
void for_each_mapped(const CharMap::Ranges& mapped, std::uint32_t first, std::uint32_t last, const Visit& visit) {
    if (first > last) return;
    auto it = std::lower_bound(mapped.begin(), mapped.end(), first,
                               [](const std::pair<std::uint32_t, std::uint32_t>& r, std::uint32_t v) {
                                   return r.second < v;
                               });
    for (; it != mapped.end() && it->first <= last; ++it) {
        const std::uint32_t to = std::min(last, it->second);
        for (std::uint32_t cp = std::max(first, it->first);; ++cp) {
            visit(cp);
            if (cp == to) break;
        }
    }
}

}  // namespace glyphmill::autohint::charmap
