// The 'vhea' table, of which only the maximum advance and the long-metric count are kept.

#include "vhea.hpp"

#include "../be_reader.hpp"

namespace glyphmill::tt::vhea {

Result<VheaTable> parse_vhea(std::span<const std::uint8_t> bytes) {
    const BeReader r(bytes, "vhea table too short (need 36 bytes)");
    GM_TRY_VOID(r.need(0, 36));
    return VheaTable{GM_TRY(r.u16(10)), GM_TRY(r.u16(34))};
}

}  // namespace glyphmill::tt::vhea
