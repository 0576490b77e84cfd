// The 'hmtx' table: (advance, left side bearing) per glyph of the long metrics, then bearings alone
// for the rest of the glyphs.

#include "hmtx.hpp"

#include <string>

#include "../be_reader.hpp"

namespace glyphmill::tt::hmtx {

namespace detail {

Result<HmtxTable> parse_long_metrics(std::span<const std::uint8_t> bytes, std::uint16_t long_count,
                                     std::uint16_t num_glyphs, std::string_view name, std::string_view count_name) {
    if (long_count == 0 || long_count > num_glyphs)
        return std::unexpected(
            FontError::invalid_truetype_font(std::string(name) + ": " + std::string(count_name) + " out of range"));
    const std::size_t extra = std::size_t{num_glyphs} - long_count;
    const std::size_t required = 4 * std::size_t{long_count} + 2 * extra;  // at most 262140
    if (bytes.size() < required)
        return std::unexpected(FontError::invalid_truetype_font(std::string(name) + " table too short: need " +
                                                                std::to_string(required) + " bytes, have " +
                                                                std::to_string(bytes.size())));
    const BeReader r(bytes, std::string_view{});
    HmtxTable t;
    t.metrics.reserve(long_count);
    for (std::size_t i = 0; i < long_count; ++i) t.metrics.emplace_back(GM_TRY(r.u16(4 * i)), GM_TRY(r.i16(4 * i + 2)));
    t.extra_bearings.reserve(extra);
    for (std::size_t i = 0; i < extra; ++i) t.extra_bearings.push_back(GM_TRY(r.i16(4 * std::size_t{long_count} + 2 * i)));
    return t;
}

}  // namespace detail

Result<HmtxTable> parse_hmtx(std::span<const std::uint8_t> bytes, std::uint16_t number_of_h_metrics,
                             std::uint16_t num_glyphs) {
    return detail::parse_long_metrics(bytes, number_of_h_metrics, num_glyphs, "hmtx", "num_hmetrics");
}

}  // namespace glyphmill::tt::hmtx
