// The style table (generated into style_table.inc) and the properties its tags select.

#include "styles.hpp"

#include <algorithm>
#include <array>

namespace glyphmill::autohint::styles {

#include "style_table.inc"

namespace {

bool tag_in(std::size_t style, std::initializer_list<std::string_view> tags) noexcept {
    if (style >= STYLE_COUNT) return false;
    const auto tag = STYLE_TABLE_DATA[style].tag;
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

// Style index by external code, the first row of a code winning; a face's coverage asks once a glyph.
constexpr std::uint8_t NO_STYLE = 0xFF;
static_assert(STYLE_COUNT < NO_STYLE);
constexpr auto STYLE_OF_CODE = [] {
    std::array<std::uint8_t, 0x2000> t{};
    t.fill(NO_STYLE);
    for (std::size_t i = STYLE_COUNT; i-- > 0;)
        if (STYLE_TABLE_DATA[i].code < t.size()) t[STYLE_TABLE_DATA[i].code] = static_cast<std::uint8_t>(i);
    return t;
}();

}  // namespace

std::span<const StyleRecord, STYLE_COUNT> style_table() noexcept { return STYLE_TABLE_DATA; }

bool uses_cjk_hinter(std::size_t style) noexcept { return tag_in(style, {"hani", "limb", "orya", "sylo", "tibt"}); }
bool is_indic(std::size_t style) noexcept { return tag_in(style, {"limb", "orya", "sylo", "tibt"}); }
bool is_cjk_ideographs(std::size_t style) noexcept { return tag_in(style, {"hani"}); }
bool hints_top_to_bottom(std::size_t style) noexcept { return tag_in(style, {"beng", "deva", "goth", "guru", "mong"}); }

std::optional<std::size_t> style_of_code(std::uint32_t code) noexcept {
    if (code < STYLE_OF_CODE.size()) {
        if (STYLE_OF_CODE[code] == NO_STYLE) return std::nullopt;
        return STYLE_OF_CODE[code];
    }
    for (std::size_t i = 0; i < STYLE_COUNT; ++i)
        if (STYLE_TABLE_DATA[i].code == code) return i;
    return std::nullopt;
}

}  // namespace glyphmill::autohint::styles
