#pragma once
// The 'HVAR' table: advance-width deltas through an item variation store.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "varstore.hpp"

namespace glyphmill::tt::hvar {

struct HvarTable {
    varstore::ItemVariationStore store;
    std::optional<std::vector<std::pair<std::uint16_t, std::uint16_t>>> advance_map;  // (outer, inner) per glyph

    // The (outer, inner) of a glyph's advance delta.
    [[nodiscard]] std::pair<std::uint32_t, std::uint32_t> advance_index(std::uint16_t glyph) const noexcept;
};

[[nodiscard]] Result<HvarTable> parse_hvar(std::span<const std::uint8_t> bytes, std::uint16_t fvar_axis_count);

// The face builder's reader: absent without fvar, and for any failure.
[[nodiscard]] std::optional<HvarTable> read_hvar(bool has_fvar, std::uint16_t fvar_axis_count,
                                                 std::span<const std::uint8_t> bytes);

}  // namespace glyphmill::tt::hvar
