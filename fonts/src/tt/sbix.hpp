#pragma once
// The 'sbix' table: strikes of per-glyph images with a graphic type. No image is decoded;
// a glyph lookup only tells what its image would be.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../glyphmill_result.hpp"
#include "mod.hpp"

namespace glyphmill::tt::sbix {

struct SbixStrike {
    std::uint32_t offset = 0;
    std::uint16_t ppem = 0;
    std::uint16_t ppi = 0;
    friend bool operator==(const SbixStrike&, const SbixStrike&) = default;
};

struct SbixTable {
    std::vector<std::uint8_t> data;
    std::vector<SbixStrike> strikes;
    std::uint16_t flags = 0;

    // What loading the glyph from the strike with this ppem yields; MissingBitmap when the
    // strike has no image for it. The strike must exist.
    [[nodiscard]] FontError load_glyph_error(std::uint16_t glyph_index, std::uint16_t glyph_count,
                                             std::uint16_t ppem) const;
};

[[nodiscard]] std::optional<SbixTable> parse_sbix(std::span<const TableRecord> records,
                                                  std::span<const std::uint8_t> font_data);

}  // namespace glyphmill::tt::sbix
