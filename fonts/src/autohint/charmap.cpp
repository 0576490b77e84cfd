// Binary-search lookups over ordered subtables; the same answers as the table's linear walk.

#include "charmap.hpp"

#include <algorithm>

namespace glyphmill::autohint::charmap {

namespace {

// Groups in increasing, disjoint order: the walk's first group holding a code is then the last
// group starting at or below it.
bool groups_ordered(const tt::cmap::GroupSubtable& t) {
    if (t.end_codes.size() != t.start_codes.size() || t.start_glyphs.size() != t.start_codes.size()) return false;
    for (std::size_t g = 1; g < t.start_codes.size(); ++g)
        if (t.start_codes[g] <= t.start_codes[g - 1] || t.end_codes[g - 1] >= t.start_codes[g]) return false;
    return true;
}

}  // namespace

CharMap::CharMap(const tt::cmap::CmapTable& cmap) : cmap_(cmap) {
    ordered_ = std::all_of(cmap.format12.begin(), cmap.format12.end(), groups_ordered) &&
               std::all_of(cmap.format4.begin(), cmap.format4.end(), [](const tt::cmap::Format4Subtable& t) {
                   return std::is_sorted(t.end_codes.begin(), t.end_codes.end());
               });
}

// Only for ordered subtables.
std::optional<CharMap::Hit> CharMap::look_up(std::uint32_t code) const noexcept {
    for (const auto& t : cmap_.format12) {
        const auto it = std::upper_bound(t.start_codes.begin(), t.start_codes.end(), code);
        if (it == t.start_codes.begin()) continue;
        const auto g = static_cast<std::size_t>(it - t.start_codes.begin()) - 1;
        if (t.end_codes[g] < code) continue;
        return Hit{t.start_glyphs[g] + (code - t.start_codes[g]), false};
    }
    if (code >= 0x10000) return std::nullopt;
    for (const auto& t : cmap_.format4) {
        if (t.end_codes.empty()) continue;
        const auto it = std::lower_bound(t.end_codes.begin(), t.end_codes.end(), code);
        const std::size_t m = std::min(static_cast<std::size_t>(it - t.end_codes.begin()), t.end_codes.size() - 1);
        if (const auto v = t.char_index_in_segment(m, code)) return Hit{*v, true};
    }
    return std::nullopt;
}

std::optional<std::uint16_t> CharMap::glyph_id(std::uint32_t code) const noexcept {
    if (!ordered_) return cmap_.glyph_id(code);
    const auto hit = look_up(code);
    if (!hit) return std::nullopt;
    if (hit->from_segment) return static_cast<std::uint16_t>(hit->value & 0xFFFFU);
    if (hit->value > 0xFFFFU) return std::nullopt;
    return static_cast<std::uint16_t>(hit->value);
}

std::optional<std::uint32_t> CharMap::char_index(std::uint32_t code) const noexcept {
    if (!ordered_) return cmap_.char_index(code);
    const auto hit = look_up(code);
    if (!hit) return std::nullopt;
    return hit->value;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> CharMap::mapped_ranges() const {
    if (!ordered_) return {{0, 0xFFFFFFFFU}};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    for (const auto& t : cmap_.format12)
        for (std::size_t g = 0; g < t.start_codes.size(); ++g)
            if (t.start_codes[g] <= t.end_codes[g]) ranges.emplace_back(t.start_codes[g], t.end_codes[g]);
    for (const auto& t : cmap_.format4)
        for (std::size_t m = 0; m < std::min(t.start_codes.size(), t.end_codes.size()); ++m)
            if (t.start_codes[m] <= t.end_codes[m]) ranges.emplace_back(t.start_codes[m], t.end_codes[m]);
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> merged;
    for (const auto& r : ranges) {
        if (!merged.empty() && (merged.back().second == 0xFFFFFFFFU || r.first <= merged.back().second + 1))
            merged.back().second = std::max(merged.back().second, r.second);
        else
            merged.push_back(r);
    }
    return merged;
}

}  // namespace glyphmill::autohint::charmap
