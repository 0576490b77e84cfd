// Fixed-point arithmetic of the glyph side: 26.6 coordinates, 16.16 scales, 2.14 unit vectors.

#include "fixed.hpp"

#include <bit>

namespace glyphmill::fixed {

std::int64_t ft_mul_div_long(std::int64_t a, std::int64_t b, std::int64_t c) noexcept {
    const bool negative = ((a < 0) != (b < 0)) != (c < 0);
    const auto mag = [](std::int64_t v) { return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v); };
    const std::uint64_t uc = mag(c);
    const std::uint64_t m = uc == 0 ? 0x7FFFFFFF : (mag(a) * mag(b) + (uc >> 1)) / uc;
    return static_cast<std::int64_t>(negative ? 0 - m : m);
}

std::int64_t ft_vector_length_long(std::int64_t x, std::int64_t y) noexcept {
    if (x == 0) return y < 0 ? -y : y;
    if (y == 0) return x < 0 ? -x : x;
    const auto ux = static_cast<std::uint64_t>(x < 0 ? -x : x);
    const auto uy = static_cast<std::uint64_t>(y < 0 ? -y : y);
    const auto m = static_cast<std::uint32_t>(ux | uy);
    const int z = std::countl_zero(m);
    const int shift = z - 2;
    if (m < (1U << 30)) {
        x = static_cast<std::int64_t>(static_cast<std::uint64_t>(x) << shift);
        y = static_cast<std::int64_t>(static_cast<std::uint64_t>(y) << shift);
    } else {
        x >>= 2 - z;
        y >>= 2 - z;
    }
    if (y > x) {
        if (y > -x) {
            const std::int64_t t = y;
            y = -x;
            x = t;
        } else {
            x = -x;
            y = -y;
        }
    } else if (y < -x) {
        const std::int64_t t = -y;
        y = x;
        x = t;
    }
    for (int i = 1; i <= 22; ++i) {
        const std::int64_t b = std::int64_t{1} << (i - 1);
        const std::int64_t dx = (y + b) >> i;
        const std::int64_t dy = (x + b) >> i;
        if (y > 0) {
            x += dx;
            y -= dy;
        } else {
            x -= dx;
            y += dy;
        }
    }
    const auto ax = static_cast<unsigned __int128>(x < 0 ? -x : x);
    auto v = static_cast<std::int64_t>((ax * 0xDBD95B16U + 0x40000000U) >> 32);
    if (x < 0) v = -v;
    if (shift > 0) return (v + (std::int64_t{1} << (shift - 1))) >> shift;
    return static_cast<std::int64_t>(static_cast<std::uint32_t>(static_cast<std::uint32_t>(v) << (2 - z)));
}

namespace {

std::uint32_t estimate(std::uint32_t ax, std::uint32_t ay) noexcept { return ax > ay ? ax + (ay >> 1) : ay + (ax >> 1); }

}  // namespace

NormLen ft_vector_norm_len(std::int32_t x, std::int32_t y) noexcept {
    std::uint32_t ax = x < 0 ? 0U - static_cast<std::uint32_t>(x) : static_cast<std::uint32_t>(x);
    std::uint32_t ay = y < 0 ? 0U - static_cast<std::uint32_t>(y) : static_cast<std::uint32_t>(y);
    if (x == 0) return {0, y == 0 ? 0 : (y < 0 ? -0x10000 : 0x10000), ay};
    if (y == 0) return {x < 0 ? -0x10000 : 0x10000, 0, ax};
    std::uint32_t l = estimate(ax, ay);
    int z = std::countl_zero(l);
    const int shift = z - 16 + (l < (0xAAAAAAAAU >> z) ? 1 : 0);
    if (shift > 0) {
        ax <<= shift;
        ay <<= shift;
        l = estimate(ax, ay);
    } else {
        ax >>= -shift;
        ay >>= -shift;
        l >>= -shift;
    }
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
        const auto s = static_cast<std::int32_t>(static_cast<std::uint32_t>(u) * static_cast<std::uint32_t>(u) +
                                                 static_cast<std::uint32_t>(v) * static_cast<std::uint32_t>(v));
        const std::int32_t neg = static_cast<std::int32_t>(0U - static_cast<std::uint32_t>(s));
        const auto t = static_cast<std::int32_t>(static_cast<std::uint32_t>(neg / 512) *
                                                 static_cast<std::uint32_t>((0x10000 + b) >> 8));
        if (t < 0x10000) break;
        b = static_cast<std::int32_t>(static_cast<std::uint32_t>(b) + static_cast<std::uint32_t>(t >> 16));
    }
    NormLen out;
    out.ux = x < 0 ? -u : u;
    out.uy = y < 0 ? -v : v;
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
