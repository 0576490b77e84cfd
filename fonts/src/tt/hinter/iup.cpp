// Interpolation of untouched points.

#include "iup.hpp"

#include "../../fixed.hpp"

namespace glyphmill::tt::hinter::iup {

namespace {

// Moves the points a glyph program left untouched so that they follow the touched ones, one axis
// and one contour at a time. iup_impl finds the touched points of a contour and hands each gap
// between them to seg, which shifts or interpolates it. Coordinate sums go through add, which
// wraps modulo 2^32 instead of overflowing a signed integer.
std::int32_t add(std::int32_t a, std::int64_t b) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

}  // namespace

void seg(zone::ZoneArray<std::int32_t>& cur, const zone::ZoneArray<std::int32_t>& org,
         const zone::ZoneArray<std::int32_t>& orus, std::size_t p1, std::size_t p2, std::size_t ref1, std::size_t ref2) {
    if (p2 < p1) return;
    std::size_t lo = ref1, hi = ref2;
    // The references are ordered by unscaled position, so scale's divisor is positive whenever it
    // is used.
    if (orus[ref2] < orus[ref1]) std::swap(lo, hi);
    const std::int32_t u_lo = orus[lo], u_hi = orus[hi];
    const std::int32_t o_lo = org[lo], o_hi = org[hi];
    const std::int32_t c_lo = cur[lo], c_hi = cur[hi];
    const bool flat = u_lo == u_hi || c_lo == c_hi;
    const std::int32_t scale = flat ? 0 : fixed::div_fix(std::int64_t{c_hi} - c_lo, std::int64_t{u_hi} - u_lo);
    for (std::size_t i = p1; i <= p2; ++i) {
        const std::int32_t x = org[i];
        // Points at or outside a reference move rigidly with it: with o_lo 64 and c_lo 70, an x of
        // 60 lands on 66.
        if (x <= o_lo) {
            cur[i] = add(c_lo, std::int64_t{x} - o_lo);
        } else if (x >= o_hi) {
            cur[i] = add(c_hi, std::int64_t{x} - o_hi);
        } else {
            cur[i] = flat ? c_lo : add(c_lo, fixed::mul_fix(scale, std::int64_t{orus[i]} - u_lo));
        }
    }
}

void iup_impl(zone::GlyphZone& zone, bool x_axis) {
    if (zone.contours.empty()) return;
    auto& cur = x_axis ? zone.cur_x : zone.cur_y;
    const auto& org = x_axis ? zone.org_x : zone.org_y;
    const auto& orus = x_axis ? zone.orus_x : zone.orus_y;
    const std::uint8_t bit = x_axis ? zone::TOUCH_X : zone::TOUCH_Y;
    const std::size_t n = cur.size();
    std::size_t start = 0;
    for (const std::uint16_t end_u16 : zone.contours) {
        const std::size_t end = end_u16;
        if (end >= n || end < start) break;  // the caller's contours are increasing and in range
        std::size_t t0 = start;
        while (t0 <= end && (zone.flags[t0] & bit) == 0) ++t0;
        if (t0 <= end) {
            std::size_t prev = t0;
            std::size_t touched = 1;
            for (std::size_t i = t0 + 1; i <= end; ++i) {
                if ((zone.flags[i] & bit) == 0) continue;
                if (i > prev + 1) seg(cur, org, orus, prev + 1, i - 1, prev, i);
                prev = i;
                ++touched;
            }
            if (touched == 1) {
                // A lone touched point gives no second reference, so the rest of the contour
                // shifts by its displacement.
                const std::int64_t d = std::int64_t{cur[t0]} - org[t0];
                if (d != 0) {
                    for (std::size_t i = start; i <= end; ++i)
                        if (i != t0) cur[i] = add(cur[i], d);
                }
            } else {
                // The last gap wraps around the contour. With points 0 to 5 touched at 1 and 4,
                // the loop handled 2 and 3; these calls handle 5, then 0, both between 4 and 1.
                if (prev < end) seg(cur, org, orus, prev + 1, end, prev, t0);
                if (t0 > start) seg(cur, org, orus, start, t0 - 1, prev, t0);
            }
        }
        start = end + 1;
    }
}

}  // namespace glyphmill::tt::hinter::iup
