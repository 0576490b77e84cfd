#pragma once
// The 'hmtx' table: (advance, left side bearing) per glyph of the long metrics, then
// bearings alone for the rest of the glyphs. 'vmtx' has the same layout.

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "../glyphmill_result.hpp"

namespace glyphmill::tt::hmtx {

struct HmtxTable {
    std::vector<std::pair<std::uint16_t, std::int16_t>> metrics;  // (advance, side bearing)
    std::vector<std::int16_t> extra_bearings;                     // glyphs past the long metrics
    friend bool operator==(const HmtxTable&, const HmtxTable&) = default;
};

[[nodiscard]] Result<HmtxTable> parse_hmtx(std::span<const std::uint8_t> bytes, std::uint16_t number_of_h_metrics,
                                           std::uint16_t num_glyphs);

namespace detail {
// The reading shared with 'vmtx'; `name` ("hmtx", "vmtx") and `count_name` ("num_hmetrics",
// "num_vmetrics") go into the messages.
[[nodiscard]] Result<HmtxTable> parse_long_metrics(std::span<const std::uint8_t> bytes, std::uint16_t long_count,
                                                   std::uint16_t num_glyphs, std::string_view name,
                                                   std::string_view count_name);
}  // namespace detail

}  // namespace glyphmill::tt::hmtx
