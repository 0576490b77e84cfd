// Fixed-point arithmetic of the glyph side: 26.6 coordinates, 16.16 scales, 2.14 unit vectors.

#include "fixed.hpp"

#include <bit>

namespace glyphmill::fixed {

namespace {

// Computes lengths, angles, rotations and normalised vectors with integers alone. The CORDIC
// functions share one path: prenorm scales a vector for precision, polarize or pseudo_rotate turns
// it through cordic_step, downscale takes out the gain of the steps, and the caller undoes the
// shift that prenorm returned. Functions that start from a fixed vector, or need just an angle or
// a ratio, leave out the stages that cannot affect their result. ft_vector_norm_len stands apart:
// it runs a Newton iteration in wrapping 32-bit arithmetic.
constexpr std::int64_t ATAN_TABLE[22] = {1740967, 919879, 466945, 234379, 117304, 58666, 29335, 14668,
                                         7334,    3667,   1833,   917,    458,    229,   115,   57,
                                         29,      14,     7,      4,      2,      1};

// The CORDIC steps add with wrap-around: a hostile coordinate may not be undefined behaviour.
std::int64_t wrap_add64(std::int64_t a, std::int64_t b) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrap_sub64(std::int64_t a, std::int64_t b) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
std::uint64_t magnitude(std::int64_t v) noexcept {
    // Negating after the cast to unsigned keeps the lowest int64 defined; its magnitude is 2^63.
    return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

// Scales v so that the top bit of the low 32 bits of |x| | |y| lands on bit 29; returns the
// left shift applied (negative: shifted right).
int prenorm(Vec64& v) noexcept {
    // The OR has the same top bit as the larger magnitude. For (3, 4) it is 7, with 29 leading
    // zeros, so both coordinates shift left by 27.
    const auto m = static_cast<std::uint32_t>(magnitude(v.x) | magnitude(v.y));
    const int z = std::countl_zero(m);
    if (m < (1U << 30)) {
        const int shift = z - 2;
        v.x = static_cast<std::int64_t>(static_cast<std::uint64_t>(v.x) << shift);
        v.y = static_cast<std::int64_t>(static_cast<std::uint64_t>(v.y) << shift);
        return shift;
    }
    // z is 0 or 1 here, so the coordinates lose two bits or one.
    v.x >>= 2 - z;
    v.y >>= 2 - z;
    return z - 2;
}

// One CORDIC step of index i (1..22): rotates v by -table[i] when `clockwise`, else by
// +table[i], and returns the change of the angle still to turn. The direction is a mask, not
// a branch: it flips at random from step to step.
std::int64_t cordic_step(Vec64& v, int i, bool clockwise) noexcept {
    const std::uint64_t flip = clockwise ? 0 : ~std::uint64_t{0};  // negates where the step turns the other way
    const std::int64_t b = std::int64_t{1} << (i - 1);
    // Both deltas are taken before either coordinate changes, since each needs the other's old
    // value. b is half of 2^i and rounds the shift.
    const auto dx = static_cast<std::uint64_t>(wrap_add64(v.y, b) >> i);
    const auto dy = static_cast<std::uint64_t>(wrap_add64(v.x, b) >> i);
    // With flip all ones, (d ^ flip) - flip is ~d + 1, that is -d; with flip zero it is d.
    v.x = static_cast<std::int64_t>(static_cast<std::uint64_t>(v.x) + ((dx ^ flip) - flip));
    v.y = static_cast<std::int64_t>(static_cast<std::uint64_t>(v.y) - ((dy ^ flip) - flip));
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(ATAN_TABLE[i - 1]) ^ flip) - flip);
}

void pseudo_rotate(Vec64& v, std::int64_t theta) noexcept {
    // Whole turns change nothing; dropping them keeps a huge angle from spinning the loops
    // below for ages, and keeps the side the quarter turns come from.
    constexpr std::int64_t FAR = 4 * ANGLE_2PI;
    if (theta > FAR) theta = theta % ANGLE_2PI + ANGLE_2PI;
    if (theta < -FAR) theta = theta % ANGLE_2PI - ANGLE_2PI;
    // Quarter turns are exact swaps and add no gain. They bring theta into -45°..45°, within the
    // reach of the steps below.
    while (theta < -ANGLE_PI2 / 2) {
        v = {v.y, wrap_sub64(0, v.x)};
        theta += ANGLE_PI2;
    }
    while (theta > ANGLE_PI2 / 2) {
        v = {wrap_sub64(0, v.y), v.x};
        theta -= ANGLE_PI2;
    }
    // The table angles sum to about 54.9°, enough for the remaining 45°. Each step turns toward
    // theta = 0, and all 22 run even at zero because the gain to remove is that of the full
    // series.
    for (int i = 1; i <= 22; ++i) theta += cordic_step(v, i, theta < 0);
}

// Rotates v onto the positive x axis; returns its angle before rounding.
std::int64_t polarize(Vec64& v) noexcept {
    std::int64_t theta = 0;
    // The diagonals y = x and y = -x split the plane into four sectors; an exact turn of 0°, ±90°
    // or 180° brings v into the one around the positive x axis.
    const std::int64_t minus_x = wrap_sub64(0, v.x);
    if (v.y > v.x) {
        if (v.y > minus_x) {
            theta = ANGLE_PI2;
            v = {v.y, wrap_sub64(0, v.x)};
        } else {
            // The sign of y picks the side of the cut, so y = 0 on the negative x axis starts from
            // -180°.
            theta = v.y > 0 ? ANGLE_PI : -ANGLE_PI;
            v = {wrap_sub64(0, v.x), wrap_sub64(0, v.y)};
        }
    } else if (v.y < minus_x) {
        theta = -ANGLE_PI2;
        v = {wrap_sub64(0, v.y), v.x};
    }
    // Driving y to zero leaves the length times the gain in v.x, while theta collects the angle
    // turned back.
    for (int i = 1; i <= 22; ++i) theta += cordic_step(v, i, v.y > 0);
    return theta;
}

// Removes the CORDIC gain: |c| × 0xDBD95B16 / 2^32, rounded, with c's sign.
std::int64_t downscale(std::int64_t c) noexcept {
    // The product needs 128 bits because the magnitude may exceed 32 bits. The bias is a quarter
    // of 2^32, so a fraction goes up from 0.75.
    const auto v = static_cast<std::int64_t>((static_cast<unsigned __int128>(magnitude(c)) * 0xDBD95B16U + 0x40000000U) >> 32);
    return c < 0 ? wrap_sub64(0, v) : v;
}

}  // namespace

std::int64_t ft_mul_div_long(std::int64_t a, std::int64_t b, std::int64_t c) noexcept {
    const bool negative = ((a < 0) != (b < 0)) != (c < 0);
    const std::uint64_t uc = magnitude(c);
    // Half the divisor is added to the magnitudes and the sign comes last, so 5 × 3 / 2 gives 8
    // and -5 × 3 / 2 gives -8.
    const std::uint64_t m = uc == 0 ? 0x7FFFFFFF : (magnitude(a) * magnitude(b) + (uc >> 1)) / uc;
    return static_cast<std::int64_t>(negative ? 0 - m : m);
}


std::int64_t ft_vector_length_long(std::int64_t x, std::int64_t y) noexcept {
    // Vectors on an axis return their exact length, and (0, 0) ends here too, before prenorm.
    if (x == 0) return y < 0 ? wrap_sub64(0, y) : y;
    if (y == 0) return x < 0 ? wrap_sub64(0, x) : x;
    Vec64 v{x, y};
    const int shift = prenorm(v);
    polarize(v);
    const std::int64_t len = downscale(v.x);
    // Undoes the left shift with rounding: (3, 4) was shifted by 27, so about 5 × 2^27 comes back
    // as 5.
    if (shift > 0) return wrap_add64(len, std::int64_t{1} << (shift - 1)) >> shift;
    // prenorm shifted right or not at all; the length is shifted back up and kept to 32 unsigned
    // bits.
    return static_cast<std::int64_t>(static_cast<std::uint32_t>(static_cast<std::uint32_t>(len) << -shift));
}

std::int64_t ft_atan2(std::int64_t dx, std::int64_t dy) noexcept {
    if (dx == 0 && dy == 0) return 0;
    Vec64 v{dx, dy};
    // The shift is dropped because scaling does not change an angle.
    prenorm(v);
    const std::int64_t theta = polarize(v);
    // Rounds the magnitude to a multiple of 16, hiding the error of the last steps: 23 gives 16,
    // 24 gives 32, and -24 gives -32.
    return theta >= 0 ? (theta + 8) & ~std::int64_t{15} : -((-theta + 8) & ~std::int64_t{15});
}

Vec64 ft_vector_unit(std::int64_t angle) noexcept {
    // The start value is the inverse gain times 2^24, so the steps themselves bring the length to
    // 2^24 and no downscale is needed; 8 bits then round away to 16.16.
    Vec64 v{0xDBD95B, 0};
    pseudo_rotate(v, angle);
    return {(v.x + 0x80) >> 8, (v.y + 0x80) >> 8};
}

std::int64_t ft_tan(std::int64_t angle) noexcept {
    Vec64 v{std::int64_t{1} << 24, 0};
    pseudo_rotate(v, angle);
    // Both coordinates carry the same gain, which cancels in the quotient. A zero v.x gives
    // div_fix's ±0x7FFFFFFF.
    return div_fix(v.y, v.x);
}

Vec64 ft_vector_rotate_long(std::int64_t length, std::int64_t angle) noexcept {
    if (angle == 0 || length == 0) return {length, 0};
    Vec64 v{length, 0};
    const int shift = prenorm(v);
    pseudo_rotate(v, angle);
    const auto back = [shift](std::int64_t c) {
        c = downscale(c);
        // Taking 1 off for negative values sends halves away from zero: with shift 1, 3 becomes 2
        // and -3 becomes -2.
        if (shift > 0)
            return wrap_add64(c, (std::int64_t{1} << (shift - 1)) - (c < 0 ? 1 : 0)) >> shift;
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(c) << -shift);
    };
    return {back(v.x), back(v.y)};
}

namespace {

// Larger side plus half the smaller: a cheap first guess of the length, at most about 12% too
// long.
std::uint32_t estimate(std::uint32_t ax, std::uint32_t ay) noexcept { return ax > ay ? ax + (ay >> 1) : ay + (ax >> 1); }

}  // namespace

NormLen ft_vector_norm_len(std::int32_t x, std::int32_t y) noexcept {
    std::uint32_t ax = x < 0 ? 0U - static_cast<std::uint32_t>(x) : static_cast<std::uint32_t>(x);
    std::uint32_t ay = y < 0 ? 0U - static_cast<std::uint32_t>(y) : static_cast<std::uint32_t>(y);
    if (x == 0) return {0, y == 0 ? 0 : (y < 0 ? -0x10000 : 0x10000), ay};
    if (y == 0) return {x < 0 ? -0x10000 : 0x10000, 0, ax};
    std::uint32_t l = estimate(ax, ay);
    int z = std::countl_zero(l);
    // Brings the estimate to between 2/3 and 4/3 of 0x10000, where the iteration starts well. For
    // (3, 4) the estimate is 5 and the shift 13.
    const int shift = z - 16 + (l < (0xAAAAAAAAU >> z) ? 1 : 0);
    if (shift > 0) {
        ax <<= shift;
        ay <<= shift;
        // Estimated again after the left shift, because halving the smaller side now keeps bits
        // that were lost before.
        l = estimate(ax, ay);
    } else {
        ax >>= -shift;
        ay >>= -shift;
        l >>= -shift;
    }
    // b is the reciprocal length minus one in 16.16; 1 - l is its first approximation.
    auto b = static_cast<std::int32_t>(0x10000U - l);
    std::int32_t u = 0;
    std::int32_t v = 0;
    const auto sax = static_cast<std::int32_t>(ax);
    const auto say = static_cast<std::int32_t>(ay);
    for (;;) {
        u = static_cast<std::int32_t>(static_cast<std::uint32_t>(sax) +
                                      static_cast<std::uint32_t>(static_cast<std::int32_t>(
                                          static_cast<std::uint32_t>(sax) * static_cast<std::uint32_t>(b)) >>
                                                                 16));
        v = static_cast<std::int32_t>(static_cast<std::uint32_t>(say) +
                                      static_cast<std::uint32_t>(static_cast<std::int32_t>(
                                          static_cast<std::uint32_t>(say) * static_cast<std::uint32_t>(b)) >>
                                                                 16));
        // A unit vector gives 2^32, which wraps to 0, so s read as signed is the error of the
        // squared length.
        const auto s = static_cast<std::int32_t>(static_cast<std::uint32_t>(u) * static_cast<std::uint32_t>(u) +
                                                 static_cast<std::uint32_t>(v) * static_cast<std::uint32_t>(v));
        const std::int32_t neg = static_cast<std::int32_t>(0U - static_cast<std::uint32_t>(s));
        // The Newton correction, half the error times the reciprocal 0x10000 + b, with the shifts
        // split so that the product stays in 32 bits.
        const auto t = static_cast<std::int32_t>(static_cast<std::uint32_t>(neg / 512) *
                                                 static_cast<std::uint32_t>((0x10000 + b) >> 8));
        // Stops once the correction is below one unit of b; until then b only grows.
        if (t < 0x10000) break;
        b = static_cast<std::int32_t>(static_cast<std::uint32_t>(b) + static_cast<std::uint32_t>(t >> 16));
    }
    NormLen out;
    out.ux = x < 0 ? -u : u;
    out.uy = y < 0 ? -v : v;
    // The dot product of unit and scaled vector is the scaled length times 2^16. It wraps around
    // 2^32, and adding 0x10000 puts that back: for (3, 4) it gives about 40960, which shifts down
    // by 13 to 5.
    auto len = static_cast<std::int32_t>(
        0x10000U + static_cast<std::uint32_t>(
                       static_cast<std::int32_t>(static_cast<std::uint32_t>(u) * ax + static_cast<std::uint32_t>(v) * ay) /
                       0x10000));
    if (shift > 0)
        out.len = (static_cast<std::uint32_t>(len) + (1U << (shift - 1))) >> shift;
    else
        out.len = static_cast<std::uint32_t>(len) << -shift;
    return out;
}

}  // namespace glyphmill::fixed
