// The 'HVAR' table: advance-width deltas through an item variation store.

#include "hvar.hpp"

#include <algorithm>

#include "../be_reader.hpp"

namespace glyphmill::tt::hvar {

namespace {

// Parses the HVAR header, its variation store and the optional glyph map, and finds which store
// entry holds a glyph's advance delta. parse_hvar reads the store before the map, because
// parse_map checks the map's indices against that store. read_hvar wraps parse_hvar and turns its
// errors into an absent table. advance_index works on the finished table without going back to the
// font bytes, and yields an index pair, not the delta itself.
FontError fail(const char* m) { return FontError::invalid_truetype_font(m); }

Result<std::vector<std::pair<std::uint16_t, std::uint16_t>>> parse_map(std::span<const std::uint8_t> bytes,
                                                                       std::size_t offset,
                                                                       const varstore::ItemVariationStore& store) {
    if (offset >= bytes.size()) return std::unexpected(fail("delta-set map missing format"));
    const auto m = bytes.subspan(offset);
    if (m.size() < 2) return std::unexpected(fail("delta-set map missing entry format"));
    const std::uint8_t format = m[0];
    const std::uint8_t entry_format = m[1];
    std::uint64_t count = 0;
    std::size_t at = 0;
    if (format == 0) {
        count = GM_TRY(BeReader(m, "u16 out of range").u16(2));
        at = 4;
    } else if (format == 1) {
        count = GM_TRY(BeReader(m, "u32 out of range").u32(2));
        at = 6;
    } else {
        return std::unexpected(fail("unsupported delta-set map format"));
    }
    if (entry_format >= 64) return std::unexpected(fail("invalid delta-set map entry format"));
    // Bits 4 and 5 hold the entry size less one, and the low four bits the inner index width less
    // one. With 0x13 an entry takes 2 bytes and 4 inner bits, so the entry 0x0025 splits into
    // outer 2 and inner 5.
    const std::size_t entry_size = ((entry_format >> 4) & 3) + 1;
    const unsigned inner_bits = (entry_format & 0x0F) + 1;
    // Every entry must be present before the map is allocated.
    if ((m.size() - at) / entry_size < count) return std::unexpected(fail("delta-set map entry truncated"));
    std::vector<std::pair<std::uint16_t, std::uint16_t>> map;
    map.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i, at += entry_size) {
        std::uint32_t entry = 0;
        for (std::size_t b = 0; b < entry_size; ++b) entry = (entry << 8) | m[at + b];
        // Four bytes of all ones are stored as a marker pair, neither split nor range-checked.
        // Shorter entries of all ones are treated as ordinary indices.
        if (entry_size == 4 && entry == 0xFFFFFFFF) {
            map.emplace_back(0xFFFF, 0xFFFF);
            continue;
        }
        const std::uint32_t outer = entry >> inner_bits;
        const std::uint32_t inner = entry & ((1u << inner_bits) - 1);
        if (outer >= store.data.size() || inner >= store.data[outer].item_count)
            return std::unexpected(fail("delta-set map index out of range"));
        map.emplace_back(static_cast<std::uint16_t>(outer), static_cast<std::uint16_t>(inner));
    }
    return map;
}

}  // namespace

// Glyphs past the end of the map share its last entry: with 3 entries, glyph 10 uses entry 2.
// Without a map, or with an empty one, the glyph id itself is the inner index into outer 0, and is
// not checked against the store here.
std::pair<std::uint32_t, std::uint32_t> HvarTable::advance_index(std::uint16_t glyph) const noexcept {
    if (advance_map && !advance_map->empty()) {
        const auto& entry = (*advance_map)[std::min<std::size_t>(glyph, advance_map->size() - 1)];
        return {entry.first, entry.second};
    }
    return {0, glyph};
}

Result<HvarTable> parse_hvar(std::span<const std::uint8_t> bytes, std::uint16_t fvar_axis_count) {
    if (bytes.size() < 12) return std::unexpected(fail("HVAR table too short"));
    const BeReader r(bytes, "HVAR table too short");
    if (GM_TRY(r.u16(0)) != 1) return std::unexpected(fail("unsupported HVAR version"));
    HvarTable t;
    t.store = GM_TRY(varstore::ItemVariationStore::parse(bytes, GM_TRY(r.u32(4)), fvar_axis_count));
    // Offset 0 means the table has no map, which leaves advance_map unset.
    if (const std::uint32_t map_offset = GM_TRY(r.u32(8)); map_offset != 0)
        t.advance_map = GM_TRY(parse_map(bytes, map_offset, t.store));
    return t;
}

std::optional<HvarTable> read_hvar(bool has_fvar, std::uint16_t fvar_axis_count, std::span<const std::uint8_t> bytes) {
    if (!has_fvar) return std::nullopt;
    auto t = parse_hvar(bytes, fvar_axis_count);
    if (!t) return std::nullopt;
    return std::move(*t);
}

}  // namespace glyphmill::tt::hvar
