// The 'maxp' table: glyph count and the limits the hinting code sizes itself by.

#include "maxp.hpp"

#include <algorithm>

#include "../be_reader.hpp"

namespace glyphmill::tt::maxp {

Result<MaxpTable> parse_maxp(std::span<const std::uint8_t> bytes) {
    MaxpTable t;
    const BeReader r(bytes, "maxp version 1 table too short (need 32 bytes)");
    if (!r.has(0, 6)) return t;
    t.num_glyphs = GM_TRY(r.u16(4));
    if (GM_TRY(r.u16(0)) == 0) return t;  // version 0.5: the glyph count only
    GM_TRY_VOID(r.need(0, 32));
    t.max_points = GM_TRY(r.u16(6));
    t.max_contours = GM_TRY(r.u16(8));
    t.max_twilight_points = GM_TRY(r.u16(16));
    t.max_storage = GM_TRY(r.u16(18));
    t.max_function_defs = std::max<std::uint16_t>(GM_TRY(r.u16(20)), 64);
    t.max_instruction_defs = GM_TRY(r.u16(22));
    t.max_stack_elements = GM_TRY(r.u16(24));
    t.max_component_depth = GM_TRY(r.u16(30));
    return t;
}

}  // namespace glyphmill::tt::maxp
