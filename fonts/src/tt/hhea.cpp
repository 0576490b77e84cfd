// The 'hhea' table: horizontal line metrics and the count of long horizontal metrics.

#include "hhea.hpp"

#include "../be_reader.hpp"

namespace glyphmill::tt::hhea {

Result<HheaTable> parse_hhea(std::span<const std::uint8_t> bytes) {
    const BeReader r(bytes, "hhea table too short (need 36 bytes)");
    GM_TRY_VOID(r.need(0, 36));
    return HheaTable{GM_TRY(r.i16(4)), GM_TRY(r.i16(6)), GM_TRY(r.i16(8)), GM_TRY(r.u16(10)), GM_TRY(r.u16(34))};
}

}  // namespace glyphmill::tt::hhea
