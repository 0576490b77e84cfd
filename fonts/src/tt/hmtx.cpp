// The 'hmtx' table: (advance, left side bearing) per glyph of the long metrics, then bearings alone
// for the rest of the glyphs.

#include "hmtx.hpp"

#include <string>
#include <vector>

namespace glyphmill::tt::hmtx {

// Encodes the values into the same big-endian layout a file has, so the table's readers need no
// second path for them.
HmtxTable HmtxTable::of(std::span<const std::pair<std::uint16_t, std::int16_t>> metrics,
                        std::span<const std::int16_t> bearings) {
    std::vector<std::uint8_t> longs, rest;
    const auto put = [](std::vector<std::uint8_t>& out, std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    };
    for (const auto& [advance, bearing] : metrics) {
        put(longs, advance);
        // The cast keeps the bit pattern, so a bearing of -2 is stored as FF FE and reads back as
        // -2.
        put(longs, static_cast<std::uint16_t>(bearing));
    }
    for (const std::int16_t b : bearings) put(rest, static_cast<std::uint16_t>(b));
    return {FileRange::copy_of(longs), FileRange::copy_of(rest)};
}

namespace detail {

Result<HmtxTable> parse_long_metrics(const FileRange& table, std::uint16_t long_count, std::uint16_t num_glyphs,
                                     std::string_view name, std::string_view count_name) {
    // Besides rejecting a table with no advance at all, this keeps the subtraction below from
    // wrapping around.
    if (long_count == 0 || long_count > num_glyphs)
        return std::unexpected(
            FontError::invalid_truetype_font(std::string(name) + ": " + std::string(count_name) + " out of range"));
    const std::size_t longs = 4 * std::size_t{long_count};
    // Three long metrics for five glyphs need 12 + 4 = 16 bytes.
    const std::size_t required = longs + 2 * (std::size_t{num_glyphs} - long_count);  // at most 262140
    // Only a short table is an error; bytes beyond the required size are left out of both parts.
    if (table.size() < required)
        return std::unexpected(FontError::invalid_truetype_font(std::string(name) + " table too short: need " +
                                                                std::to_string(required) + " bytes, have " +
                                                                std::to_string(table.size())));
    // The split falls right after the long metrics. If every glyph has one, the bearings part has
    // length 0.
    return HmtxTable(table.part(0, longs), table.part(longs, required - longs));
}

}  // namespace detail

Result<HmtxTable> parse_hmtx(const FileRange& table, std::uint16_t number_of_h_metrics, std::uint16_t num_glyphs) {
    return detail::parse_long_metrics(table, number_of_h_metrics, num_glyphs, "hmtx", "num_hmetrics");
}

Result<HmtxTable> parse_hmtx(std::span<const std::uint8_t> bytes, std::uint16_t number_of_h_metrics,
                             std::uint16_t num_glyphs) {
    // Goes through the FileRange overload, so both forms get the same checks and messages.
    return parse_hmtx(FileRange::copy_of(bytes), number_of_h_metrics, num_glyphs);
}

}  // namespace glyphmill::tt::hmtx
