#pragma once
// The 'OS/2' table, every field up to version 5. A field is read when the table is long
// enough to hold it, whatever the version says; the others are 0.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace glyphmill::tt::os2 {

struct Os2Table {
    std::uint16_t version = 0;
    std::int16_t x_avg_char_width = 0;
    std::uint16_t us_weight_class = 0;
    std::uint16_t us_width_class = 0;
    std::uint16_t fs_type = 0;
    std::int16_t y_subscript_x_size = 0;
    std::int16_t y_subscript_y_size = 0;
    std::int16_t y_subscript_x_offset = 0;
    std::int16_t y_subscript_y_offset = 0;
    std::int16_t y_superscript_x_size = 0;
    std::int16_t y_superscript_y_size = 0;
    std::int16_t y_superscript_x_offset = 0;
    std::int16_t y_superscript_y_offset = 0;
    std::int16_t y_strikeout_size = 0;
    std::int16_t y_strikeout_position = 0;
    std::int16_t s_family_class = 0;
    std::array<std::uint8_t, 10> panose{};
    std::uint32_t ul_unicode_range1 = 0;
    std::uint32_t ul_unicode_range2 = 0;
    std::uint32_t ul_unicode_range3 = 0;
    std::uint32_t ul_unicode_range4 = 0;
    std::array<std::uint8_t, 4> ach_vend_id{};
    std::uint16_t fs_selection = 0;
    std::uint16_t us_first_char_index = 0;
    std::uint16_t us_last_char_index = 0;
    std::int16_t s_typo_ascender = 0;
    std::int16_t s_typo_descender = 0;
    std::int16_t s_typo_line_gap = 0;
    std::uint16_t us_win_ascent = 0;
    std::uint16_t us_win_descent = 0;
    std::uint32_t ul_code_page_range1 = 0;  // 82 bytes
    std::uint32_t ul_code_page_range2 = 0;  // 86 bytes
    std::int16_t sx_height = 0;             // 88 bytes
    std::int16_t s_cap_height = 0;          // 90 bytes
    std::uint16_t us_default_char = 0;      // 92 bytes
    std::uint16_t us_break_char = 0;        // 94 bytes
    std::uint16_t us_max_context = 0;       // 96 bytes
    std::uint16_t us_lower_optical_point_size = 0;  // 98 bytes
    std::uint16_t us_upper_optical_point_size = 0;  // 100 bytes
    friend bool operator==(const Os2Table&, const Os2Table&) = default;
};

// None when the table is shorter than the 78 bytes of version 0.
[[nodiscard]] std::optional<Os2Table> parse_os2(std::span<const std::uint8_t> bytes);

}  // namespace glyphmill::tt::os2
