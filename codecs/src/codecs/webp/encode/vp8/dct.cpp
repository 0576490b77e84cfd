// The 4x4 transforms of the VP8 encoder. See also: dct.hpp.

#include "codecs/webp/encode/vp8/dct.hpp"

#include <algorithm>

namespace tarnwick::codecs::webp::encode::vp8::dct {

std::array<std::int16_t, 16> fdct_4x4(const std::array<std::int16_t, 16>& d) noexcept {
    std::array<std::int32_t, 16> t{};
    for (int r = 0; r < 4; ++r) {
        const std::int32_t d0 = d[4 * r], d1 = d[4 * r + 1], d2 = d[4 * r + 2], d3 = d[4 * r + 3];
        const std::int32_t a0 = d0 + d3, a1 = d1 + d2, a2 = d1 - d2, a3 = d0 - d3;
        t[4 * r] = (a0 + a1) * 8;
        t[4 * r + 1] = (a2 * 2217 + a3 * 5352 + 1812) >> 9;
        t[4 * r + 2] = (a0 - a1) * 8;
        t[4 * r + 3] = (a3 * 2217 - a2 * 5352 + 937) >> 9;
    }
    std::array<std::int16_t, 16> out{};
    for (int c = 0; c < 4; ++c) {
        const std::int32_t a0 = t[c] + t[12 + c], a1 = t[4 + c] + t[8 + c];
        const std::int32_t a2 = t[4 + c] - t[8 + c], a3 = t[c] - t[12 + c];
        out[c] = static_cast<std::int16_t>((a0 + a1 + 7) >> 4);
        out[4 + c] = static_cast<std::int16_t>(((a2 * 2217 + a3 * 5352 + 12000) >> 16) + (a3 != 0 ? 1 : 0));
        out[8 + c] = static_cast<std::int16_t>((a0 - a1 + 7) >> 4);
        out[12 + c] = static_cast<std::int16_t>((a3 * 2217 - a2 * 5352 + 51000) >> 16);
    }
    return out;
}

namespace {

constexpr std::int32_t m1(std::int32_t x) { return x + ((x * 20091) >> 16); }
constexpr std::int32_t m2(std::int32_t x) { return (x * 35468) >> 16; }

}  // namespace

std::array<std::uint8_t, 16> idct_add_4x4(const std::array<std::uint8_t, 16>& prediction,
                                          const std::array<std::int16_t, 16>& in) noexcept {
    // Most candidate blocks quantise to nothing or to a DC alone; both passes then add one value
    // to every sample.
    if (std::all_of(in.begin() + 1, in.end(), [](std::int16_t v) { return v == 0; })) {
        if (in[0] == 0) return prediction;
        const std::int32_t v = (in[0] + 4) >> 3;
        std::array<std::uint8_t, 16> out{};
        for (std::size_t k = 0; k < 16; ++k) out[k] = static_cast<std::uint8_t>(std::clamp(prediction[k] + v, 0, 255));
        return out;
    }
    std::array<std::int32_t, 16> e{};  // e[4 * row + column]
    for (int i = 0; i < 4; ++i) {
        const std::int32_t c0 = in[i], c1 = in[4 + i], c2 = in[8 + i], c3 = in[12 + i];
        const std::int32_t a = c0 + c2, b = c0 - c2;
        const std::int32_t c = m2(c1) - m1(c3), d = m1(c1) + m2(c3);
        e[i] = a + d;
        e[4 + i] = b + c;
        e[8 + i] = b - c;
        e[12 + i] = a - d;
    }
    std::array<std::uint8_t, 16> out{};
    for (int j = 0; j < 4; ++j) {
        const std::int32_t* row = &e[4 * j];
        const std::int32_t dc = row[0] + 4;
        const std::int32_t a = dc + row[2], b = dc - row[2];
        const std::int32_t c = m2(row[1]) - m1(row[3]), d = m1(row[1]) + m2(row[3]);
        const std::int32_t v[4] = {(a + d) >> 3, (b + c) >> 3, (b - c) >> 3, (a - d) >> 3};
        for (int k = 0; k < 4; ++k)
            out[4 * j + k] = static_cast<std::uint8_t>(std::clamp(prediction[4 * j + k] + v[k], 0, 255));
    }
    return out;
}

}  // namespace tarnwick::codecs::webp::encode::vp8::dct
