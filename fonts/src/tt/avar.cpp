// The 'avar' table: per axis, a piecewise-linear bend of the normalized scale.

#include "avar.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "../be_reader.hpp"

namespace glyphmill::tt::avar {

namespace {

FontError fail(const char* m) { return FontError::invalid_truetype_font(m); }

// Subtracts in unsigned arithmetic, since a signed difference of two far-apart values could
// overflow, which is undefined.
std::int32_t wrapping_sub(std::int32_t a, std::int32_t b) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

// The mapped 16.16 value of x, or none when no segment applies.
std::optional<std::int32_t> map_value(const SegmentMap& map, std::int32_t x) noexcept {
    // The first segment also serves x below its start, by extrapolation. An x at or past the last
    // point finds no segment, so the callers keep it.
    for (std::size_t j = 1; j < map.size(); ++j) {
        if (x >= map[j].first) continue;
        const std::int32_t a = wrapping_sub(x, map[j - 1].first);
        const std::int32_t b = wrapping_sub(map[j].second, map[j - 1].second);
        const std::int32_t c = wrapping_sub(map[j].first, map[j - 1].first);
        std::int32_t q = 0x7FFFFFFF;
        // c is zero when the first two points share a from value and x lies below it; q then stays
        // saturated instead of dividing by zero.
        if (c != 0) {
            const std::uint64_t abs_a = static_cast<std::uint64_t>(std::llabs(a));
            const std::uint64_t abs_b = static_cast<std::uint64_t>(std::llabs(b));
            const std::uint64_t abs_c = static_cast<std::uint64_t>(std::llabs(c));
            // Works on magnitudes, so halves round away from zero once the sign returns. With a =
            // 32768, b = 32768 and c = 65536, q is 16384.
            q = static_cast<std::int32_t>(static_cast<std::uint32_t>((abs_a * abs_b + abs_c / 2) / abs_c));
        }
        const int negatives = (a < 0) + (b < 0) + (c < 0);
        if (negatives % 2 == 1) q = static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(q));
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(map[j - 1].second) + static_cast<std::uint32_t>(q));
    }
    return std::nullopt;
}

}  // namespace

void AvarTable::map_normalized(std::span<const SegmentMap> maps, std::span<std::int16_t> coordinates) {
    const std::size_t n = std::min(maps.size(), coordinates.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Multiplying by 4 turns 1.0 from 16384 into 65536; the shift by 2 undoes it, rounding
        // down.
        const auto y = map_value(maps[i], std::int32_t{coordinates[i]} * 4);
        if (y) coordinates[i] = static_cast<std::int16_t>(std::clamp(*y >> 2, -0x8000, 0x7FFF));
    }
}

void AvarTable::map_normalized_16_16(std::span<const SegmentMap> maps, std::span<std::int32_t> coordinates) {
    const std::size_t n = std::min(maps.size(), coordinates.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (const auto y = map_value(maps[i], coordinates[i])) coordinates[i] = *y;
        coordinates[i] = std::clamp(coordinates[i], -0x10000, 0x10000);
    }
}

Result<AvarTable> parse_avar(std::span<const std::uint8_t> bytes, std::uint16_t axis_count) {
    const BeReader r(bytes, "avar segment map truncated");
    if (!r.has(0, 8)) return std::unexpected(fail("avar table too short"));
    const std::uint32_t version = GM_TRY(r.u32(0));
    if (version != 0x00010000 && version != 0x00020000) return std::unexpected(fail("unsupported avar version"));
    if (GM_TRY(r.u32(4)) != axis_count) return std::unexpected(fail("avar and fvar axis counts differ"));
    AvarTable t;
    t.maps.reserve(axis_count);
    std::uint64_t at = 8;
    for (std::size_t i = 0; i < axis_count; ++i) {
        if (!r.has(at, 2)) return std::unexpected(fail("avar u16 out of range"));
        const std::uint16_t count = GM_TRY(r.u16(at));
        at += 2;
        // Checked before the reserve, so a count larger than the table can hold allocates nothing.
        if (!r.has(at, 4 * std::uint64_t{count})) return std::unexpected(fail("avar segment map truncated"));
        SegmentMap map;
        map.reserve(count);
        for (std::uint64_t k = 0; k < count; ++k, at += 4)
            map.emplace_back(std::int32_t{GM_TRY(r.i16(at))} * 4, std::int32_t{GM_TRY(r.i16(at + 2))} * 4);
        t.maps.push_back(std::move(map));
    }
    return t;
}

}  // namespace glyphmill::tt::avar
