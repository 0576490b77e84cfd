// The character map's ranges; lookups are the table's own, which search ordered subtables.

#include "charmap.hpp"

#include <algorithm>

namespace glyphmill::autohint::charmap {

// The table is held by reference, so it has to outlive this object. Order is checked once here,
// for both formats, since mapped_ranges() relies on it.
CharMap::CharMap(const tt::cmap::CmapTable& cmap) : cmap_(cmap) {
    ordered_ = std::all_of(cmap.format12.begin(), cmap.format12.end(), [](const auto& t) { return t.in_order(); }) &&
               std::all_of(cmap.format4.begin(), cmap.format4.end(), [](const tt::cmap::Format4Subtable& t) {
                   return std::is_sorted(t.end_codes.begin(), t.end_codes.end());
               });
}

std::optional<std::uint16_t> CharMap::glyph_id(std::uint32_t code) const noexcept { return cmap_.glyph_id(code); }

CharMap::Ranges CharMap::mapped_ranges() const {
    // With a subtable out of order the listed ranges are not relied on, and one range over all
    // 32-bit codes makes callers probe every code.
    if (!ordered_) return {{0, 0xFFFFFFFFU}};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    for (const auto& t : cmap_.format12)
        for (std::size_t g = 0; g < t.start_codes.size(); ++g)
            if (t.start_codes[g] <= t.end_codes[g]) ranges.emplace_back(t.start_codes[g], t.end_codes[g]);
    for (const auto& t : cmap_.format4)
        for (std::size_t m = 0; m < std::min(t.start_codes.size(), t.end_codes.size()); ++m)
            if (t.start_codes[m] <= t.end_codes[m]) ranges.emplace_back(t.start_codes[m], t.end_codes[m]);
    // Sorted by first code, the ranges of both formats merge in one pass.
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> merged;
    for (const auto& r : ranges) {
        // Adjacent ranges join like overlapping ones: (65, 90) and (91, 96) become (65, 96). The
        // 0xFFFFFFFF test comes first because adding 1 there would wrap to 0.
        if (!merged.empty() && (merged.back().second == 0xFFFFFFFFU || r.first <= merged.back().second + 1))
            merged.back().second = std::max(merged.back().second, r.second);
        else
            merged.push_back(r);
    }
    return merged;
}

}  // namespace glyphmill::autohint::charmap
