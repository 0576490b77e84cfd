#pragma once
// One run of the instruction loop: the context, the glyph zone and the jump counter, with
// the point arithmetic every instruction shares. Private to the interpreter's sources.

#include <cstdint>
#include <span>
#include <utility>

#include "../../fixed.hpp"
#include "errors.hpp"
#include "exec.hpp"
#include "wrap.hpp"

namespace glyphmill::tt::hinter::exec {

using Point = std::pair<std::int32_t, std::int32_t>;
using wrapping::add;

struct ExecContext::Run {
    ExecContext& c;
    zone::GlyphZone& glyph;
    std::uint64_t backward_jumps = 0;
    std::uint64_t jump_limit = 0;
    // The program of c.code_range, which the loop looks up again only when the range changes.
    std::span<const std::uint8_t> code{};

    const zone::GlyphZone& zone(std::uint8_t z) const noexcept { return z == 0 ? c.twilight() : glyph; }
    zone::GlyphZone& zone_mut(std::uint8_t z) { return z == 0 ? c.twilight_mut() : glyph; }
    gs::GraphicsState& g() noexcept { return c.gs; }

    void push(std::int32_t v) { c.stack.push_back(v); }
    // The top values after the argument check, which guarantees them.
    std::int32_t take() noexcept {
        const std::int32_t v = c.stack.back();
        c.stack.pop_back();
        return v;
    }

    Point cur(std::uint8_t z, std::int64_t i) const noexcept { return zone(z).cur(i); }
    Point org(std::uint8_t z, std::int64_t i) const noexcept { return zone(z).org(i); }
    std::int32_t project(Point a, Point b) const noexcept {
        return c.gs.project(std::int64_t{a.first} - b.first, std::int64_t{a.second} - b.second);
    }
    std::int32_t dual_project(Point a, Point b) const noexcept {
        return c.gs.dual_project(std::int64_t{a.first} - b.first, std::int64_t{a.second} - b.second);
    }

    void touch(std::uint8_t z, std::int64_t p) { zone_mut(z).add_flags(p, c.gs.touch_bits()); }
    // Moves a point by a projected distance along the freedom vector and touches it. The
    // glyph zone's case, most moves, inline in the instructions; the twilight's a call.
    [[gnu::always_inline]] void move(std::uint8_t z, std::int64_t p, std::int32_t d) {
        if (z == 0) {
            move_in_twilight(p, d);
            return;
        }
        // As set_cur_in and touch store it, without their zone choice.
        if (!glyph.stored(p)) return;
        const auto n = static_cast<std::size_t>(p);
        const gs::GraphicsState& st = c.gs;
        if (c.compat == 0 || st.move_vector.x == 0) glyph.cur_x[n] = add(glyph.cur_x[n], fixed::mul_fix(st.move_vector.x, d));
        if (c.compat != COMPAT_BOTH_IUP || st.move_vector.y == 0)
            glyph.cur_y[n] = add(glyph.cur_y[n], fixed::mul_fix(st.move_vector.y, d));
        glyph.add_flags(p, st.touch_bits());
    }
    [[gnu::noinline]] void move_in_twilight(std::int64_t p, std::int32_t d) {
        const auto [x, y] = cur(0, p);
        c.set_cur_in(glyph, 0, p, add(x, fixed::mul_fix(c.gs.move_vector.x, d)), add(y, fixed::mul_fix(c.gs.move_vector.y, d)));
        touch(0, p);
    }

    // The original distance of p (zone zp) from q (zone zq), from the unscaled outline when
    // both are in the glyph zone.
    std::int32_t odist(std::uint8_t zp, std::int64_t p, std::uint8_t zq, std::int64_t q) noexcept {
        if (c.gs.zp0 == 1 && c.gs.zp1 == 1) {
            const auto [px, py] = zone(zp).orus(p);
            const auto [qx, qy] = zone(zq).orus(q);
            return measure_unscaled(std::int64_t{px} - qx, std::int64_t{py} - qy);
        }
        return dual_project(org(zp, p), org(zq, q));
    }
    std::int32_t measure_unscaled(std::int64_t ux, std::int64_t uy) const noexcept {
        if (c.x_scale != c.y_scale) return c.gs.dual_project(fixed::mul_fix(ux, c.x_scale), fixed::mul_fix(uy, c.y_scale));
        return fixed::mul_fix(c.gs.dual_project(ux, uy), c.x_scale);
    }

    [[nodiscard]] Status pedantic_reference() const {
        if (c.pedantic) return errors::invalid_reference();
        return {};
    }

    Status jump(std::int32_t offset) {
        if (offset == 0 && c.stack.empty()) return errors::bad_argument();
        const std::int64_t target = static_cast<std::int64_t>(c.ip) - 1 + offset;
        if (target < 0) return errors::bad_argument();
        c.ip = static_cast<std::uint64_t>(target);
        if (offset < 0 && ++backward_jumps > jump_limit) return errors::too_long();
        return {};
    }

    // Inlined into the loop, which is its one caller: a call per instruction costs more than
    // most instructions.
    [[gnu::always_inline]] inline Status execute(std::uint8_t op);
    [[gnu::always_inline]] inline Status push_data(std::uint8_t op);  // a quarter of what programs run
    Status delta_c(std::uint8_t op);
    Status delta_p(std::uint8_t op);
    Status graphics(std::uint8_t op);
    Status points(std::uint8_t op);
    Status shift(std::uint8_t op);
    Status interpolate();
    Status isect();
    Status instctrl();
};

}  // namespace glyphmill::tt::hinter::exec
