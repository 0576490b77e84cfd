// Type 1 Multiple Master design coordinates: design values to blend values to master weights.

#include "fixed.hpp"
#include "font.hpp"

namespace glyphmill::font {
namespace {

// Linear interpolation between neighbouring map entries, clamped to the end blends outside the
// map. With entries 200 to 0 and 900 to 0x10000, a design value of 350 gives 150 * 65536 / 700,
// about 14043.
std::int32_t blend_for_design(const std::vector<std::pair<std::int32_t, std::int32_t>>& map, std::int64_t d) {
    if (map.empty()) return 0;
    if (d <= map.front().first) return map.front().second;
    if (d >= map.back().first) return map.back().second;
    for (std::size_t p = 0; p + 1 < map.size(); ++p) {
        const auto [d0, b0] = map[p];
        const auto [d1, b1] = map[p + 1];
        // An exact hit returns before the division, so below here d0 < d < d1 and the divisor is
        // positive.
        if (d == d0) return b0;
        if (d < d1) {
            return static_cast<std::int32_t>(b0 + fixed::ft_mul_div_long(d - d0, std::int64_t{b1} - b0, std::int64_t{d1} - d0));
        }
    }
    return map.back().second;
}

}  // namespace

Status Font::set_type1_mm_design_coordinates_long(std::span<const std::int64_t> values, bool mark) {
    if (!type1_programs || !type1_programs->multiple_master) {
        return std::unexpected(FontError::invalid_argument("face has no Type 1 MM design coordinates"));
    }
    const auto& axes = type1_programs->multiple_master->axes;
    if (axes.size() > 4) return std::unexpected(FontError::invalid_argument("Type 1 MM face has too many axes"));
    std::vector<std::int32_t> blends;
    for (std::size_t k = 0; k < axes.size(); ++k) {
        const auto& map = axes[k].design_map;
        // Half the span, not its midpoint: a map from 200 to 900 takes 350.
        const std::int64_t d = k < values.size()       ? values[k]
                               : map.empty()          ? 0
                                                      : (std::int64_t{map.back().first} - map.front().first) / 2;
        blends.push_back(blend_for_design(map, d));
    }
    // One master per corner of the axis cube: bit k of the index picks the high or low end of axis
    // k. Blends 0x4000 and 0x8000 give master 1 a weight of 0x4000 * 0x8000 >> 16 = 0x2000.
    const std::size_t masters = std::size_t{1} << axes.size();
    std::vector<std::int32_t> weights(masters);
    for (std::size_t i = 0; i < masters; ++i) {
        std::int64_t w = 0x10000;
        for (std::size_t k = 0; k < blends.size(); ++k) {
            const std::int64_t f = (i >> k & 1) != 0 ? blends[k] : 0x10000 - std::int64_t{blends[k]};
            if (f <= 0) {
                w = 0;
                break;
            }
            // A factor of 1.0 or more leaves the weight as it is, so no weight exceeds 0x10000.
            if (f < 0x10000) w = (w * f + 0x8000) >> 16;
        }
        weights[i] = static_cast<std::int32_t>(w);
    }
    // Both error returns come earlier, so a rejected call keeps the former blend and flag.
    type1_programs->blend = std::move(weights);
    type1_design_coords_set = mark;
    return {};
}

}  // namespace glyphmill::font
