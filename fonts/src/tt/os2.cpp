// The 'OS/2' table, every field up to version 5.

#include "os2.hpp"

#include "../be_reader.hpp"

namespace glyphmill::tt::os2 {

namespace {

// Decodes the OS/2 table from fixed big-endian offsets into one struct. parse_os2 first makes sure
// that the 78 bytes common to the accepted tables are there, then calls read, which takes the
// later fields as far as the data reaches. The version is stored but does not steer the parsing.
// Errors from read end up as an absent table.
Result<Os2Table> read(const BeReader& r) {
    Os2Table t;
    t.version = GM_TRY(r.u16(0));
    t.x_avg_char_width = GM_TRY(r.i16(2));
    t.us_weight_class = GM_TRY(r.u16(4));
    t.us_width_class = GM_TRY(r.u16(6));
    t.fs_type = GM_TRY(r.u16(8));
    t.y_subscript_x_size = GM_TRY(r.i16(10));
    t.y_subscript_y_size = GM_TRY(r.i16(12));
    t.y_subscript_x_offset = GM_TRY(r.i16(14));
    t.y_subscript_y_offset = GM_TRY(r.i16(16));
    t.y_superscript_x_size = GM_TRY(r.i16(18));
    t.y_superscript_y_size = GM_TRY(r.i16(20));
    t.y_superscript_x_offset = GM_TRY(r.i16(22));
    t.y_superscript_y_offset = GM_TRY(r.i16(24));
    t.y_strikeout_size = GM_TRY(r.i16(26));
    t.y_strikeout_position = GM_TRY(r.i16(28));
    t.s_family_class = GM_TRY(r.i16(30));
    // Ten single bytes, 32 to 41, which is why the next field starts at 42.
    for (std::size_t i = 0; i < 10; ++i) t.panose[i] = GM_TRY(r.u8(32 + i));
    t.ul_unicode_range1 = GM_TRY(r.u32(42));
    t.ul_unicode_range2 = GM_TRY(r.u32(46));
    t.ul_unicode_range3 = GM_TRY(r.u32(50));
    t.ul_unicode_range4 = GM_TRY(r.u32(54));
    for (std::size_t i = 0; i < 4; ++i) t.ach_vend_id[i] = GM_TRY(r.u8(58 + i));
    t.fs_selection = GM_TRY(r.u16(62));
    t.us_first_char_index = GM_TRY(r.u16(64));
    t.us_last_char_index = GM_TRY(r.u16(66));
    t.s_typo_ascender = GM_TRY(r.i16(68));
    t.s_typo_descender = GM_TRY(r.i16(70));
    t.s_typo_line_gap = GM_TRY(r.i16(72));
    t.us_win_ascent = GM_TRY(r.u16(74));
    t.us_win_descent = GM_TRY(r.u16(76));
    // Later fields by the length alone.
    if (r.has(78, 4)) t.ul_code_page_range1 = GM_TRY(r.u32(78));
    // Each later field has its own test, so a table that stops early keeps what it does hold. One
    // of 90 bytes supplies the fields up to s_cap_height and leaves the rest as Os2Table
    // initialises them.
    if (r.has(82, 4)) t.ul_code_page_range2 = GM_TRY(r.u32(82));
    if (r.has(86, 2)) t.sx_height = GM_TRY(r.i16(86));
    if (r.has(88, 2)) t.s_cap_height = GM_TRY(r.i16(88));
    if (r.has(90, 2)) t.us_default_char = GM_TRY(r.u16(90));
    if (r.has(92, 2)) t.us_break_char = GM_TRY(r.u16(92));
    if (r.has(94, 2)) t.us_max_context = GM_TRY(r.u16(94));
    if (r.has(96, 2)) t.us_lower_optical_point_size = GM_TRY(r.u16(96));
    if (r.has(98, 2)) t.us_upper_optical_point_size = GM_TRY(r.u16(98));
    return t;
}

}  // namespace

std::optional<Os2Table> parse_os2(std::span<const std::uint8_t> bytes) {
    const BeReader r(bytes, "OS/2 table too short");
    // The last field read unconditionally is the u16 at 76, so 78 bytes are just enough and 77
    // give no table.
    if (!r.has(0, 78)) return std::nullopt;
    auto t = read(r);
    if (!t) return std::nullopt;
    return std::move(*t);
}

}  // namespace glyphmill::tt::os2
