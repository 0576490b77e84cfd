// The instructions that measure, move, align, interpolate and mark points.

#include <algorithm>

#include "../../fixed.hpp"
#include "errors.hpp"
#include "exec.hpp"
#include "iup.hpp"
#include "run.hpp"

namespace glyphmill::tt::hinter::exec {

using fixed::mul_fix;
using namespace wrapping;

// Runs `each` for loop_count popped points, then resets the loop count. Repetitions past
// the end of the stack all read point 0, so one of them stands for the rest: a hostile
// loop count cannot make one instruction run for ages.
template <class F>
static Status for_each_looped(ExecContext& c, F&& each) {
    // With 3 values on the stack and a loop count of 1000, n is 4: three popped points, then one
    // pass with p = 0. A count of zero or less runs nothing.
    const std::int64_t wanted = c.gs.loop_count;
    const std::int64_t n = std::min<std::int64_t>(wanted, static_cast<std::int64_t>(c.stack.size()) + 1);
    for (std::int64_t i = 0; i < n; ++i) {
        std::int32_t p = 0;
        // An empty stack is an error in pedantic mode only; otherwise p keeps its 0 and the
        // instruction works on point 0.
        if (c.stack.empty()) {
            if (c.pedantic) return errors::too_few_arguments();
        } else {
            p = c.stack.back();
            c.stack.pop_back();
        }
        GM_TRY_VOID(each(p));
    }
    // Reached only when every repetition succeeded; an error return leaves the loop count as it
    // was.
    c.gs.loop_count = 1;
    return {};
}

// Most moves here work out the wanted projected distance, subtract the one the point has now and
// hand the difference to move. Operands come off the stack last pushed first, and take relies on
// the argument check made before. Opcodes from 0xE0 up are MIRP, and whatever no case claims below
// that runs as MDRP.
Status ExecContext::Run::points(std::uint8_t op) {
    gs::GraphicsState& st = g();
    switch (op) {
        case 0x2E: case 0x2F: {  // MDAP
            const std::int32_t p = take();
            const std::int32_t d = project(cur(st.zp0, p), {0, 0});
            // Without rounding the distance is 0, yet move is still called because it also touches
            // the point. If round turns 70 into 64, the point moves by -6.
            move(st.zp0, p, op == 0x2F ? sub(st.round(d), d) : 0);
            st.rp0 = st.rp1 = p;
            return {};
        }
        case 0x3E: case 0x3F: {  // MIAP
            const std::int32_t n = take(), p = take();
            std::int32_t cv = GM_TRY(c.get_cvt(n));
            // A twilight point has no outline position, so it is first placed at cv along the
            // freedom vector. The factor 4 turns a component of 0x4000 into 0x10000, which mul_fix
            // treats as 1.
            if (st.zp0 == 0) {
                const std::int32_t x = mul_fix(cv, st.free_vector.x * 4), y = mul_fix(cv, st.free_vector.y * 4);
                c.twilight_mut().set_org(p, x, y);
                c.twilight_mut().set_cur(p, x, y);
            }
            // Measured after the twilight placement, so d already reflects the new position.
            const std::int32_t d = project(cur(st.zp0, p), {0, 0});
            if (op == 0x3F) {
                // The cut-in is tested before rounding: with a cut-in of 68, cv 200 and d 100
                // differ by 100, so the point's own 100 is what gets rounded.
                if (abs32(sub(cv, d)) > st.control_value_cutin) cv = d;
                cv = st.round(cv);
            }
            move(st.zp0, p, sub(cv, d));
            st.rp0 = st.rp1 = p;
            return {};
        }
        case 0x3A: case 0x3B: {  // MSIRP
            const std::int32_t dist = take(), p = take();
            const std::int32_t r = st.rp0;
            // The original is set from the reference's original position, while the move below
            // measures against its current one, so a reference that has already moved is still
            // followed.
            if (st.zp1 == 0) {
                const auto [ox, oy] = org(st.zp0, r);
                const std::int32_t x = add(ox, mul_fix(dist, st.free_vector.x * 4));
                const std::int32_t y = add(oy, mul_fix(dist, st.free_vector.y * 4));
                c.twilight_mut().set_org(p, x, y);
                c.twilight_mut().set_cur(p, x, y);
            }
            move(st.zp1, p, sub(dist, project(cur(st.zp1, p), cur(st.zp0, r))));
            // rp1 must take the old rp0 before the next lines can replace rp0 with p.
            st.rp1 = st.rp0;
            st.rp2 = p;
            if (op == 0x3B) st.rp0 = p;
            return {};
        }
        case 0x32: case 0x33: case 0x34: case 0x35: case 0x36: case 0x37: case 0x38: return shift(op);
        case 0x39: return interpolate();
        case 0x3C:  // ALIGNRP
            return for_each_looped(c, [&](std::int32_t p) -> Status {
                move(st.zp1, p, neg(project(cur(st.zp1, p), cur(st.zp0, st.rp0))));
                return {};
            });
        case 0x27: {  // ALIGNPTS
            const std::int32_t p2 = take(), p1 = take();
            // Half the distance goes to each point: projected at 100 and 40, d is 30 and both land
            // on 70. The division truncates, so an odd distance leaves them one unit apart.
            const std::int32_t d = project(cur(st.zp0, p1), cur(st.zp1, p2)) / 2;
            move(st.zp1, p2, d);
            move(st.zp0, p1, neg(d));
            return {};
        }
        case 0x0F: return isect();
        case 0x29: {  // UTP
            const std::int32_t p = take();
            if (!zone(st.zp0).valid(p)) return pedantic_reference();
            zone::GlyphZone& z = zone_mut(st.zp0);
            // valid tests against n_points, while indexing needs the arrays themselves to reach p,
            // hence the second check.
            if (z.stored(p) && static_cast<std::size_t>(p) < z.flags.size()) {
                std::uint8_t& f = z.flags[static_cast<std::size_t>(p)];
                // Only axes the freedom vector has a component on are cleared; a vector along x
                // leaves TOUCH_Y set.
                if (st.free_vector.x != 0) f &= static_cast<std::uint8_t>(~zone::TOUCH_X);
                if (st.free_vector.y != 0) f &= static_cast<std::uint8_t>(~zone::TOUCH_Y);
            }
            return {};
        }
        case 0x80:  // FLIPPT: the interpreter keeps no on-curve state, only the touch bits
            return for_each_looped(c, [&](std::int32_t p) -> Status {
                glyph.add_flags(p, st.touch_bits());
                return {};
            });
        case 0x81: case 0x82: take(); take(); return {};  // FLIPRGON, FLIPRGOFF
        case 0x30: case 0x31: {  // IUP
            // Under a nonzero compat each IUP records its axis, and once both are recorded further
            // IUPs do nothing. Run::move also reads this state to stop y movement, so the bits
            // affect later instructions too.
            if (c.compat == COMPAT_BOTH_IUP) return {};
            if (c.compat != 0) c.compat |= op == 0x30 ? COMPAT_IUP_Y : COMPAT_IUP_X;
            iup::iup_impl(glyph, op == 0x31);
            return {};
        }
        case 0x46: push(project(cur(st.zp2, take()), {0, 0})); return {};  // GC[0]
        case 0x47: push(dual_project(org(st.zp2, take()), {0, 0})); return {};  // GC[1]
        case 0x48: {  // SCFS
            const std::int32_t k = take(), p = take();
            if (!zone(st.zp2).valid(p)) return pedantic_reference();
            move(st.zp2, p, sub(k, project(cur(st.zp2, p), {0, 0})));
            // The twilight original follows the point, so later measurements of original distances
            // start from the coordinate just set.
            if (st.zp2 == 0) {
                const auto [x, y] = c.twilight().cur(p);
                c.twilight_mut().set_org(p, x, y);
            }
            return {};
        }
        case 0x49: {  // MD[0]
            const std::int32_t p2 = take(), p1 = take();
            push(project(cur(st.zp0, p1), cur(st.zp1, p2)));
            return {};
        }
        case 0x4A: {  // MD[1]
            const std::int32_t p2 = take(), p1 = take();
            push(odist(st.zp0, p1, st.zp1, p2));
            return {};
        }
        default: break;
    }
    if (op >= 0xE0) {  // MIRP
        const std::int32_t n = take(), p = take();
        const std::int32_t r = st.rp0;
        std::int32_t cv = 0;
        // A negative index skips the table lookup and leaves cv at 0.
        if (n >= 0) cv = GM_TRY(c.get_cvt(n));
        // With a single width of 96 and a cut-in of 8, a cv of 100 becomes 96. The test is strict,
        // so a cut-in of 0 never substitutes.
        if (abs32(sub(cv, st.single_width_value)) < st.single_width_cutin)
            cv = cv >= 0 ? st.single_width_value : neg(st.single_width_value);
        // The twilight point is placed with cv as it stands here, before the sign flip, cut-in and
        // rounding below.
        if (st.zp1 == 0) {
            const auto [ox, oy] = org(st.zp0, r);
            const std::int32_t x = add(ox, mul_fix(st.move_vector.x, cv));
            const std::int32_t y = add(oy, mul_fix(st.move_vector.y, cv));
            c.twilight_mut().set_org(p, x, y);
            c.twilight_mut().set_cur(p, x, y);
        }
        const std::int32_t o = dual_project(org(st.zp1, p), org(st.zp0, r));
        const std::int32_t k = project(cur(st.zp1, p), cur(st.zp0, r));
        // Gives cv the sign of the original distance: cv 50 with o -48 becomes -50.
        if (st.auto_flip != 0 && (cv < 0) != (o < 0)) cv = neg(cv);
        if ((op & 0x04) != 0) {
            // The cut-in applies only if both points are in the same zone, and only together with
            // rounding.
            if (st.zp0 == st.zp1 && abs32(sub(cv, o)) > st.control_value_cutin) cv = o;
            cv = st.round(cv);
        }
        // Comes after rounding so that a distance rounded to 0 is still held apart. The side is
        // chosen by o: with a minimum of 64, o = 20 gives at least 64 and o = -20 at most -64.
        if ((op & 0x08) != 0) {
            if (o >= 0) cv = std::max(cv, st.minimum_distance);
            else cv = std::min(cv, neg(st.minimum_distance));
        }
        move(st.zp1, p, sub(cv, k));
        st.rp1 = st.rp0;
        st.rp2 = p;
        if ((op & 0x10) != 0) st.rp0 = p;
        return {};
    }
    // MDRP
    const std::int32_t p = take();
    const std::int32_t r = st.rp0;
    std::int32_t o = odist(st.zp1, p, st.zp0, r);
    // Both bounds are exclusive: width 96 and cut-in 8 snap distances from 89 to 103 to 96. A
    // cut-in of 0 turns this off.
    if (st.single_width_cutin > 0 && o < add(st.single_width_value, st.single_width_cutin) &&
        o > sub(st.single_width_value, st.single_width_cutin))
        o = o >= 0 ? st.single_width_value : neg(st.single_width_value);
    std::int32_t d = (op & 0x04) != 0 ? st.round(o) : o;
    if ((op & 0x08) != 0) {
        // The sign is taken from o, since d may have been rounded to 0 and lost its direction.
        if (o >= 0) d = std::max(d, st.minimum_distance);
        else d = std::min(d, neg(st.minimum_distance));
    }
    move(st.zp1, p, sub(d, project(cur(st.zp1, p), cur(st.zp0, r))));
    st.rp1 = st.rp0;
    st.rp2 = p;
    if ((op & 0x10) != 0) st.rp0 = p;
    return {};
}

// SHPIX moves points by a distance from the stack; the other opcodes move them by as much as a
// reference point has moved from its original position.
Status ExecContext::Run::shift(std::uint8_t op) {
    gs::GraphicsState& st = g();
    if (op == 0x38) {  // SHPIX
        const std::int32_t dist = take();
        const std::int32_t dx = mul_fix(dist, st.free_vector.x * 4), dy = mul_fix(dist, st.free_vector.y * 4);
        return for_each_looped(c, [&](std::int32_t p) -> Status {
            // Must precede the direct index into z.flags below, which has no bounds check.
            if (!zone(st.zp2).stored(p)) return {};
            zone::GlyphZone& z = zone_mut(st.zp2);
            const auto [x, y] = z.cur(p);
            // Compat 0 shifts on both axes. Otherwise x is never changed: with a twilight zone in
            // use y shifts freely, else y shifts only before both IUPs have run, and only for a
            // composite with a y freedom component or a point already touched in y.
            if (c.compat == 0) {
                z.set_cur(p, add(x, dx), add(y, dy));
            } else if (st.zp0 == 0 || st.zp1 == 0 || st.zp2 == 0) {
                z.set_cur(p, x, add(y, dy));
            } else {
                if (c.compat == COMPAT_BOTH_IUP) return {};
                const bool touched_y = (z.flags[static_cast<std::size_t>(p)] & zone::TOUCH_Y) != 0;
                if (!((c.is_composite != 0 && st.free_vector.y != 0) || touched_y)) return {};
                z.set_cur(p, x, add(y, dy));
            }
            touch(st.zp2, p);
            return {};
        });
    }
    // SHC and SHZ pop their contour or zone before the reference is looked at.
    std::int32_t contour = 0;
    if (op == 0x34 || op == 0x35 || op == 0x36 || op == 0x37) contour = take();
    // Odd opcodes take rp1 in zp0 as the reference, even ones rp2 in zp1.
    const bool use_rp1 = (op & 1) != 0;
    const std::uint8_t ref_zone = use_rp1 ? st.zp0 : st.zp1;
    const std::int32_t ref = use_rp1 ? st.rp1 : st.rp2;
    if ((op == 0x34 || op == 0x35) && (contour < 0 || contour >= glyph.n_contours)) return {};
    if (!zone(ref_zone).valid(ref)) return pedantic_reference();
    const auto [rcx, rcy] = cur(ref_zone, ref);
    const auto [rox, roy] = org(ref_zone, ref);
    // A reference gone from 100 to 128 along the projection gives d = 28. The shift is fixed here,
    // before any point moves, so moving the reference itself cannot alter it.
    const std::int32_t d = st.project(std::int64_t{rcx} - rox, std::int64_t{rcy} - roy);
    const std::int32_t dx = mul_fix(st.move_vector.x, d), dy = mul_fix(st.move_vector.y, d);
    const auto shift_point = [&](std::int64_t p, bool touching) {
        const auto [x, y] = cur(st.zp2, p);
        c.set_cur_in(glyph, st.zp2, p, add(x, dx), add(y, dy));
        if (touching) touch(st.zp2, p);
    };
    // SHC and SHZ skip the reference when it lies in the zone being moved, as it would otherwise
    // be shifted a second time.
    const bool ref_in_zp2 = ref_zone == st.zp2;
    if (op == 0x32 || op == 0x33) {  // SHP
        return for_each_looped(c, [&](std::int32_t p) -> Status {
            if (!zone(st.zp2).valid(p)) {
                GM_TRY_VOID(pedantic_reference());
                return {};
            }
            shift_point(p, true);
            return {};
        });
    }
    if (op == 0x34 || op == 0x35) {  // SHC
        const auto ci = static_cast<std::size_t>(contour);
        if (ci >= glyph.contours.size()) return {};
        // contours holds last points, so ends of 3 and 7 make contour 1 run from 4 to 7 inclusive.
        const std::size_t start = ci == 0 ? 0 : std::size_t{glyph.contours[ci - 1]} + 1;
        const std::size_t end = glyph.contours[ci];
        for (std::size_t p = start; p <= end; ++p) {
            if (ref_in_zp2 && p == static_cast<std::size_t>(ref)) continue;
            shift_point(static_cast<std::int64_t>(p), true);
        }
        return {};
    }
    // SHZ: every point of the zone but the phantoms, untouched.
    std::size_t limit = 0;
    if (st.zp2 == 0) {
        limit = c.twilight().n_points;
    } else if (glyph.n_contours != 0) {
        // A glyph zone of 12 points shifts 0 to 7; one without contours keeps the limit of 0.
        limit = glyph.n_points >= 4 ? glyph.n_points - 4u : 0;
    }
    for (std::size_t p = 0; p < limit; ++p) {
        if (ref_in_zp2 && p == static_cast<std::size_t>(ref)) continue;
        shift_point(static_cast<std::int64_t>(p), false);
    }
    return {};
}

Status ExecContext::Run::interpolate() {
    gs::GraphicsState& st = g();
    const bool twilight = st.zp0 == 0 || st.zp1 == 0 || st.zp2 == 0;
    // Originals: the zone's in the twilight, else the unscaled outline, in font units unless
    // the two scales differ (the ratio of two distances does not need them scaled).
    const auto measure = [&](std::uint8_t zp, std::int64_t p, std::uint8_t zq, std::int64_t q) {
        if (twilight) return dual_project(org(zp, p), org(zq, q));
        const auto [px, py] = zone(zp).orus(p);
        const auto [qx, qy] = zone(zq).orus(q);
        const std::int64_t ux = std::int64_t{px} - qx, uy = std::int64_t{py} - qy;
        if (c.x_scale != c.y_scale) return st.dual_project(mul_fix(ux, c.x_scale), mul_fix(uy, c.y_scale));
        return st.dual_project(ux, uy);
    };
    // Both ranges are measured once, before the loop, so every point is scaled by the same ratio
    // even if a reference is among the points moved.
    const std::int32_t old = measure(st.zp1, st.rp2, st.zp0, st.rp1);
    const std::int32_t cur_range = project(cur(st.zp1, st.rp2), cur(st.zp0, st.rp1));
    return for_each_looped(c, [&](std::int32_t p) -> Status {
        const std::int32_t o = measure(st.zp2, p, st.zp0, st.rp1);
        const std::int32_t k = project(cur(st.zp2, p), cur(st.zp0, st.rp1));
        std::int32_t n = 0;
        // With o = 50, old = 100 and cur_range = 128 the point is put at 64 from rp1. A zero old
        // range uses o itself, which avoids dividing by zero.
        if (o != 0) n = old == 0 ? o : static_cast<std::int32_t>(fixed::ft_mul_div_long(o, cur_range, old));
        move(st.zp2, p, sub(n, k));
        return {};
    });
}

Status ExecContext::Run::isect() {
    gs::GraphicsState& st = g();
    // Line a lies in zp1 and line b in zp0; the point p to be placed is in zp2 and was pushed
    // first.
    const std::int32_t b1 = take(), b0 = take(), a1 = take(), a0 = take(), p = take();
    zone::GlyphZone& zp = zone_mut(st.zp2);  // first: a copy on write must not leave the others behind
    const zone::GlyphZone& za = zone(st.zp1);
    const zone::GlyphZone& zb = zone(st.zp0);
    // A point that is not stored ends the instruction quietly, in pedantic mode too, with p
    // unmoved.
    if (!za.stored(a0) || !za.stored(a1) || !zb.stored(b0) || !zb.stored(b1) || !zp.stored(p)) return {};
    const auto M = [](std::int64_t x, std::int64_t y) { return fixed::ft_mul_div_long(x, y, 64); };
    const auto [a0x, a0y] = za.cur(a0);
    const auto [a1x, a1y] = za.cur(a1);
    const auto [b0x, b0y] = zb.cur(b0);
    const auto [b1x, b1y] = zb.cur(b1);
    const std::int64_t dax = std::int64_t{a1x} - a0x, day = std::int64_t{a1y} - a0y;
    const std::int64_t dbx = std::int64_t{b1x} - b0x, dby = std::int64_t{b1y} - b0y;
    const std::int64_t dx = std::int64_t{b0x} - a0x, dy = std::int64_t{b0y} - a0y;
    const std::int64_t disc = M(dax, -dby) + M(day, dbx);
    const std::int64_t dot = M(dax, dbx) + M(day, dby);
    const auto abs128 = [](std::int64_t v) { return v < 0 ? -static_cast<__int128>(v) : static_cast<__int128>(v); };
    std::int32_t x = 0, y = 0;
    // disc is the cross product and dot the dot product of the two directions, so this catches
    // lines within about 3 degrees of parallel. It also holds whenever disc is 0, which keeps the
    // divisions below from dividing by zero. The point then goes to the mean of the four ends.
    if (abs128(dot) >= 19 * abs128(disc)) {
        x = add(add(a0x, a1x), add(b0x, b1x)) / 4;
        y = add(add(a0y, a1y), add(b0y, b1y)) / 4;
    } else {
        // Line a from (0,0) to (64,0) and line b from (32,-64) to (32,64) give disc = -128 and v =
        // -64, so x is 32 and y is 0.
        const std::int64_t v = M(dx, -dby) + M(dy, dbx);
        x = static_cast<std::int32_t>(a0x + fixed::ft_mul_div_long(v, dax, disc));
        y = static_cast<std::int32_t>(a0y + fixed::ft_mul_div_long(v, day, disc));
    }
    zp.set_cur(p, x, y);
    // Both axes are marked whatever the freedom vector is, since the point was placed in both.
    zp.add_flags(p, zone::TOUCH_X | zone::TOUCH_Y);
    return {};
}

}  // namespace glyphmill::tt::hinter::exec
