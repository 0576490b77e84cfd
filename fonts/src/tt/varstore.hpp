#pragma once
// The item variation store: deltas addressed by (outer, inner), weighted by how far the
// location lies inside each region. HVAR and MVAR (tt/hvar, tt/mvar) are built on it.

#include <cstdint>
#include <span>
#include <vector>

#include "../glyphmill_result.hpp"

namespace glyphmill::tt::varstore {

struct RegionAxis {
    std::int32_t start = 0;  // 16.16
    std::int32_t peak = 0;   // 0: the axis is neutral
    std::int32_t end = 0;
    friend bool operator==(const RegionAxis&, const RegionAxis&) = default;
};

using VariationRegion = std::vector<RegionAxis>;

struct ItemVariationData {
    std::uint16_t item_count = 0;
    std::uint16_t word_count = 0;  // low 15 bits of wordDeltaCount
    bool long_words = false;       // bit 15
    std::vector<std::uint16_t> region_indexes;
    std::vector<std::uint8_t> deltas;  // item_count rows, as stored

    [[nodiscard]] std::size_t row_size() const noexcept {
        return (std::size_t{word_count} + region_indexes.size()) << (long_words ? 1 : 0);
    }
    // The delta of column k of row `row`.
    [[nodiscard]] std::int32_t delta(std::size_t row, std::size_t k) const noexcept;
    friend bool operator==(const ItemVariationData&, const ItemVariationData&) = default;
};

struct ItemVariationStore {
    std::vector<VariationRegion> regions;
    std::vector<ItemVariationData> data;
    std::uint16_t axis_count = 0;

    // The store at `offset` of the enclosing table `bytes`.
    [[nodiscard]] static Result<ItemVariationStore> parse(std::span<const std::uint8_t> bytes, std::size_t offset,
                                                          std::uint16_t fvar_axis_count);
    // The delta of (outer, inner) at the F2Dot14 coordinates; 0 for any index outside the store.
    [[nodiscard]] static std::int32_t item_delta(const ItemVariationStore& store, std::uint32_t outer,
                                                 std::uint32_t inner, std::span<const std::int16_t> coordinates) noexcept;
    friend bool operator==(const ItemVariationStore&, const ItemVariationStore&) = default;
};

[[nodiscard]] Result<std::uint16_t> read_u16(std::span<const std::uint8_t> bytes, std::size_t pos);
[[nodiscard]] Result<std::int16_t> read_i16(std::span<const std::uint8_t> bytes, std::size_t pos);

}  // namespace glyphmill::tt::varstore
