// Rounding and the vectors of the graphics state.

#include "gs.hpp"

#include <algorithm>

#include "wrap.hpp"

namespace glyphmill::tt::hinter::gs {

namespace {

using namespace wrapping;

// Move-vector component f << 16 / d in 64 bits; |d| >= 1024 keeps it in 32 bits.
std::int32_t ratio16(std::int32_t f, std::int64_t d) noexcept {
    return static_cast<std::int32_t>((std::int64_t{f} * 65536) / d);
}

}  // namespace

// Negative distances are rounded by magnitude, which keeps the result symmetric about zero: on the
// grid 40 gives 64 and -40 gives -64.
std::int32_t GraphicsState::round(std::int32_t d) const noexcept {
    switch (round_state) {
        case ROUND_HALF_GRID:
            // Drops to the whole pixel and adds half of one: 70 gives 96.
            return d >= 0 ? wrap((u(d) & ~63U) + 32U) : neg(wrap((u(neg(d)) & ~63U) + 32U));
        case ROUND_GRID:
            return d >= 0 ? wrap((u(d) + 32U) & ~63U) : neg(wrap((32U - u(d)) & ~63U));
        case ROUND_DOUBLE_GRID:
            return d >= 0 ? wrap((u(d) + 16U) & ~31U) : neg(wrap((16U - u(d)) & ~31U));
        case ROUND_DOWN_TO_GRID:
            return d >= 0 ? wrap(u(d) & ~63U) : neg(wrap(u(neg(d)) & ~63U));
        case ROUND_UP_TO_GRID:
            // Masking a negative two's complement value moves it away from zero, so -1 gives -64
            // just as 1 gives 64.
            return d >= 0 ? wrap((u(d) + 63U) & ~63U) : wrap(u(d) & ~63U);
        case ROUND_SUPER: {
            // The mask needs a power of two, which holds for the 32, 64 and 128 that
            // set_super_round derives from 0x4000.
            const std::uint32_t mask = 0U - u(period);
            if (d >= 0) {
                const std::int32_t r = wrap(u(phase) + ((u(d) + u(threshold) - u(phase)) & mask));
                // Rounding must not flip the sign. With period 64, phase 0 and threshold -24, a
                // distance of 10 comes out as -64 and is replaced by the phase, 0.
                return r < 0 ? phase : r;
            }
            const std::int32_t r = wrap(0U - u(phase) - ((u(threshold) - u(phase) - u(d)) & mask));
            return r > 0 ? neg(phase) : r;
        }
        case ROUND_SUPER_45: {
            // period >= 1; only INT_MIN / -1 could trap, and the period is never negative.
            if (d >= 0) {
                // Periods from the 45-degree grid are 22, 45 or 90, so this divides where the case
                // above masks.
                const std::int32_t q = wrap(u(d) + u(threshold) - u(phase)) / period;
                const std::int32_t r = wrap(u(phase) + u(period) * u(q));
                return r < 0 ? phase : r;
            }
            const std::int32_t m = wrap(u(threshold) - u(phase) - u(d)) % period;
            // Adding the remainder back leaves minus the phase, less a whole number of periods.
            const std::int32_t r = wrap(u(d) - u(threshold) + u(m));
            return r > 0 ? neg(phase) : r;
        }
        default: return d;  // off
    }
}

// `b` is the period with 8 more fraction bits, dropped at the end so that quarters and eighths of
// it stay precise. For g = 0x4000 and s = 0x48 the period is 64, the phase 0 and the threshold 4/8
// of the period, 32.
void GraphicsState::set_super_round(std::int32_t g, std::uint8_t s) noexcept {
    std::int32_t b = 0;
    switch (s & 0xC0) {
        case 0x00: b = g / 2; break;
        case 0x80: b = 2 * g; break;
        default: b = g; break;
    }
    switch (s & 0x30) {
        case 0x00: phase = 0; break;
        case 0x10: phase = b >> 10; break;
        case 0x20: phase = b >> 9; break;
        default: phase = (3 * b) >> 10; break;
    }
    // A zero low nibble selects the largest threshold below the period, 63 for a period of 64.
    threshold = (s & 0x0F) != 0 ? ((b * ((s & 0x0F) - 4)) / 8) >> 8 : (b - 1) >> 8;
    // Held at 1 or more because round divides by it.
    period = std::max(1, b >> 8);
}

void GraphicsState::compute_move_vector() noexcept {
    // The cosine of the angle between the two vectors, in 2.14. Dividing the freedom vector by it
    // makes a move of some distance change the projection by that same distance.
    const auto d = static_cast<std::int32_t>(
        (std::int64_t{free_vector.x} * proj_vector.x + std::int64_t{free_vector.y} * proj_vector.y + 0x2000) >> 14);
    // Nearly parallel vectors need no division; the factor 4 turns 2.14 into 16.16.
    if (d > 16381) {
        move_vector = {free_vector.x * 4, free_vector.y * 4};
    } else if (d >= -1024 && d < 1024) {
        // Close to a right angle the quotient would grow huge, so points do not move at all.
        move_vector = {0, 0};
    } else {
        move_vector = {ratio16(free_vector.x, d), ratio16(free_vector.y, d)};
    }
}

// Gives what compute_move_vector would, since with this projection the cosine is simply
// free_vector.x. The dual vector is left to the caller.
void GraphicsState::set_proj_to_x() noexcept {
    proj_vector = {0x4000, 0};
    const std::int32_t f = free_vector.x;
    if (f > 16381)
        move_vector = {free_vector.x * 4, free_vector.y * 4};
    else if (f >= -1024 && f < 1024)
        move_vector = {0, 0};
    else
        move_vector = {0x10000, ratio16(free_vector.y, f)};
}

void GraphicsState::set_proj_to_y() noexcept {
    proj_vector = {0, 0x4000};
    const std::int32_t f = free_vector.y;
    if (f > 16381)
        move_vector = {free_vector.x * 4, free_vector.y * 4};
    else if (f >= -1024 && f < 1024)
        move_vector = {0, 0};
    else
        move_vector = {ratio16(free_vector.x, f), 0x10000};
}

// The numerator is 0x4000 in 16.16: with a projection x of 11585 the move vector's x is 92683,
// about 1.414.
void GraphicsState::set_free_to_x() noexcept {
    free_vector = {0x4000, 0};
    const std::int32_t p = proj_vector.x;
    if (p > 16381)
        move_vector = {0x10000, 0};
    else if (p >= -1024 && p < 1024)
        move_vector = {0, 0};
    else
        move_vector = {0x40000000 / p, 0};
}

void GraphicsState::set_free_to_y() noexcept {
    free_vector = {0, 0x4000};
    const std::int32_t p = proj_vector.y;
    if (p > 16381)
        move_vector = {0, 0x10000};
    else if (p >= -1024 && p < 1024)
        move_vector = {0, 0};
    else
        move_vector = {0, 0x40000000 / p};
}

}  // namespace glyphmill::tt::hinter::gs
