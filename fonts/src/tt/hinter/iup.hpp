#pragma once
// Interpolation of the untouched points of a glyph between its touched ones.

#include <cstdint>
#include <vector>

#include "zone.hpp"

namespace glyphmill::tt::hinter::iup {

// IUP[x] (x_axis) or IUP[y] on the glyph zone.
void iup_impl(zone::GlyphZone& zone, bool x_axis);

// Interpolates points p1..=p2 of one axis between the touched points ref1 and ref2.
void seg(zone::ZoneArray<std::int32_t>& cur, const zone::ZoneArray<std::int32_t>& org,
         const zone::ZoneArray<std::int32_t>& orus, std::size_t p1, std::size_t p2, std::size_t ref1, std::size_t ref2);

}  // namespace glyphmill::tt::hinter::iup
