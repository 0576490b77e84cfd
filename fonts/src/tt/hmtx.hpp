#pragma once
// The 'hmtx' table: (advance, left side bearing) per glyph of the long metrics, then
// bearings alone for the rest of the glyphs. 'vmtx' has the same layout.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "../file_bytes.hpp"
#include "../glyphmill_result.hpp"

namespace glyphmill::tt::hmtx {

// The metrics are read from the file a glyph's at a time, when asked for: a face's thousands of
// them cost nothing at open.
class HmtxTable {
public:
    HmtxTable() = default;
    // 4 bytes a long metric and 2 a further bearing, big-endian; parse_hmtx checks the sizes.
    HmtxTable(FileRange longs, FileRange bearings) : longs_(std::move(longs)), bearings_(std::move(bearings)) {}
    // A table holding these values (faces of formats without one, tests).
    [[nodiscard]] static HmtxTable of(std::span<const std::pair<std::uint16_t, std::int16_t>> metrics,
                                      std::span<const std::int16_t> bearings = {});

    [[nodiscard]] std::size_t long_count() const noexcept { return longs_.size() / 4; }
    [[nodiscard]] std::size_t bearing_count() const noexcept { return bearings_.size() / 2; }
    // A glyph past the long metrics has the last advance; none without metrics.
    [[nodiscard]] Result<std::uint16_t> advance(std::size_t glyph) const {
        const std::size_t n = long_count();
        if (n == 0) return 0;
        return longs_.u16(4 * std::min(glyph, n - 1));
    }
    // Past the long metrics from the bearings; 0 past those.
    [[nodiscard]] Result<std::int16_t> bearing(std::size_t glyph) const {
        const std::size_t n = long_count();
        if (glyph < n) return static_cast<std::int16_t>(GM_TRY(longs_.u16(4 * glyph + 2)));
        if (glyph - n < bearing_count()) return static_cast<std::int16_t>(GM_TRY(bearings_.u16(2 * (glyph - n))));
        return 0;
    }

private:
    FileRange longs_;
    FileRange bearings_;
};

[[nodiscard]] Result<HmtxTable> parse_hmtx(const FileRange& table, std::uint16_t number_of_h_metrics,
                                           std::uint16_t num_glyphs);
[[nodiscard]] Result<HmtxTable> parse_hmtx(std::span<const std::uint8_t> bytes, std::uint16_t number_of_h_metrics,
                                           std::uint16_t num_glyphs);

namespace detail {
// The reading shared with 'vmtx'; `name` ("hmtx", "vmtx") and `count_name` ("num_hmetrics",
// "num_vmetrics") go into the messages.
[[nodiscard]] Result<HmtxTable> parse_long_metrics(const FileRange& table, std::uint16_t long_count,
                                                   std::uint16_t num_glyphs, std::string_view name,
                                                   std::string_view count_name);
}  // namespace detail

}  // namespace glyphmill::tt::hmtx
