/*
 * Adding, subtracting and averaging treat a pixel's four bytes within one 32-bit word, while the
 * selecting and clamping predictors take them one by one through ch.
 */
#pragma once
// Channel-wise pixel arithmetic of the lossless predictor, shared by the decoder's inverse and
// the encoder's residuals. Every operation works byte by byte, so it holds for any channel order.

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace tarnwick::codecs::webp::native::lossless {

[[nodiscard]] inline std::uint32_t add(std::uint32_t a, std::uint32_t b) noexcept {
    // Alternate bytes are summed apart, so a carry lands in a gap the mask clears: 0xFF + 0x02
    // gives 0x01.
    return (((a & 0x00FF00FFu) + (b & 0x00FF00FFu)) & 0x00FF00FFu) |
           (((a & 0xFF00FF00u) + (b & 0xFF00FF00u)) & 0xFF00FF00u);
}
[[nodiscard]] inline std::uint32_t sub(std::uint32_t a, std::uint32_t b) noexcept {
    // Ones in the gap bytes absorb the borrow: 0x01 - 0x02 gives 0xFF and the neighbour keeps its
    // value.
    return (((a | 0xFF00FF00u) - (b & 0x00FF00FFu)) & 0x00FF00FFu) |
           (((a | 0x00FF00FFu) - (b & 0xFF00FF00u)) & 0xFF00FF00u);
}
[[nodiscard]] inline std::uint32_t avg(std::uint32_t a, std::uint32_t b) noexcept {
    // Rounds down without a ninth bit: 3 and 6 give 2 + 2 = 4. The mask stops low bits shifting
    // into the byte below.
    return (a & b) + (((a ^ b) & 0xFEFEFEFEu) >> 1);
}

[[nodiscard]] inline int ch(std::uint32_t v, unsigned i) noexcept { return static_cast<int>((v >> (8 * i)) & 0xFF); }

[[nodiscard]] inline std::uint32_t select(std::uint32_t l, std::uint32_t t, std::uint32_t tl) noexcept {
    int pl = 0, pt = 0;
    for (unsigned i = 0; i < 4; ++i) {
        // The distance of l from l + t - tl is |t - tl|, hence the crossed operands.
        pl += std::abs(ch(t, i) - ch(tl, i));
        pt += std::abs(ch(l, i) - ch(tl, i));
    }
    // A tie takes t.
    return pl < pt ? l : t;
}

[[nodiscard]] inline std::uint32_t clamp_add_subtract_full(std::uint32_t l, std::uint32_t t, std::uint32_t tl) noexcept {
    std::uint32_t r = 0;
    for (unsigned i = 0; i < 4; ++i)
        r |= static_cast<std::uint32_t>(std::clamp(ch(l, i) + ch(t, i) - ch(tl, i), 0, 255)) << (8 * i);
    return r;
}

[[nodiscard]] inline std::uint32_t clamp_add_subtract_half(std::uint32_t l, std::uint32_t t, std::uint32_t tl) noexcept {
    const std::uint32_t a = avg(l, t);
    std::uint32_t r = 0;
    for (unsigned i = 0; i < 4; ++i) {
        const int x = ch(a, i);
        // Division truncates toward zero: x = 10, tl = 13 gives 9, where a shift would give 8.
        r |= static_cast<std::uint32_t>(std::clamp(x + (x - ch(tl, i)) / 2, 0, 255)) << (8 * i);
    }
    return r;
}

}  // namespace tarnwick::codecs::webp::native::lossless
