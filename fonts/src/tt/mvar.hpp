#pragma once
// The 'MVAR' table: font-wide metric deltas through an item variation store.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "varstore.hpp"

namespace glyphmill::tt::mvar {

struct MvarValueRecord {
    std::uint32_t tag = 0;
    std::uint16_t outer = 0;
    std::uint16_t inner = 0;
    friend bool operator==(const MvarValueRecord&, const MvarValueRecord&) = default;
};

struct MvarTable {
    varstore::ItemVariationStore store;
    std::vector<MvarValueRecord> records;  // file order
};

[[nodiscard]] Result<MvarTable> parse_mvar(std::span<const std::uint8_t> bytes, std::uint16_t fvar_axis_count);

// The face builder's reader: absent without fvar, and for any failure.
[[nodiscard]] std::optional<MvarTable> read_mvar(bool has_fvar, std::uint16_t fvar_axis_count,
                                                 std::span<const std::uint8_t> bytes);

}  // namespace glyphmill::tt::mvar
