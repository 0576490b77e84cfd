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
    const auto longs = GM_TRY(r.bytes(0, 4 * std::size_t{long_count}));
    HmtxTable t;
    t.metrics.resize(long_count);
    for (std::size_t i = 0; i < long_count; ++i)
        t.metrics[i] = {static_cast<std::uint16_t>(longs[4 * i] << 8 | longs[4 * i + 1]),
                        static_cast<std::int16_t>(longs[4 * i + 2] << 8 | longs[4 * i + 3])};
    t.extra_bearings.resize(extra);
    GM_TRY_VOID(r.values(4 * std::size_t{long_count}, 2, std::span(t.extra_bearings)));
    return t;
}

}  // namespace detail

Result<HmtxTable> parse_hmtx(std::span<const std::uint8_t> bytes, std::uint16_t number_of_h_metrics,
                             std::uint16_t num_glyphs) {
    return detail::parse_long_metrics(bytes, number_of_h_metrics, num_glyphs, "hmtx", "num_hmetrics");
}

}  // namespace glyphmill::tt::hmtx
