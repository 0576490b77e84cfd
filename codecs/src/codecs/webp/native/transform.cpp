// The VP8 inverse transforms: the 4x4 DCT of residual blocks and the Walsh-Hadamard transform of
// the luma DC block.

#include "codecs/webp/native/transform.hpp"

namespace tarnwick::codecs::webp::native::transform {

namespace {
// Products in 64 bits, so no coefficient a stream can carry overflows them.
inline std::int32_t m1(std::int32_t v) noexcept {
    return v + static_cast<std::int32_t>((std::int64_t{v} * 20091) >> 16);
}
inline std::int32_t m2(std::int32_t v) noexcept { return static_cast<std::int32_t>((std::int64_t{v} * 35468) >> 16); }
// Sums wrap as 32-bit values would; only hostile streams get near the limit.
inline std::int32_t add(std::int32_t a, std::int32_t b) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
inline std::int32_t sub(std::int32_t a, std::int32_t b) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
}  // namespace

void idct4x4(std::span<std::int32_t, 16> x) noexcept {
    // A block of DC alone (most of them in smooth areas) passes both rounds unchanged but for the
    // final rounding.
    std::int32_t ac = 0;
    for (int i = 1; i < 16; ++i) ac |= x[i];
    if (ac == 0) {
        const std::int32_t v = add(x[0], 4) >> 3;
        for (auto& e : x) e = v;
        return;
    }
    std::int32_t t[16];
    for (int i = 0; i < 4; ++i) {
        const std::int32_t x0 = x[i], x1 = x[4 + i], x2 = x[8 + i], x3 = x[12 + i];
        const std::int32_t a = add(x0, x2), b = sub(x0, x2);
        const std::int32_t c = sub(m2(x1), m1(x3)), d = add(m1(x1), m2(x3));
        t[i] = add(a, d);
        t[4 + i] = add(b, c);
        t[8 + i] = sub(b, c);
        t[12 + i] = sub(a, d);
    }
    for (int r = 0; r < 4; ++r) {
        const std::int32_t* v = t + 4 * r;
        const std::int32_t a = add(v[0], v[2]), b = sub(v[0], v[2]);
        const std::int32_t c = sub(m2(v[1]), m1(v[3])), d = add(m1(v[1]), m2(v[3]));
        x[4 * r + 0] = add(add(a, d), 4) >> 3;
        x[4 * r + 1] = add(add(b, c), 4) >> 3;
        x[4 * r + 2] = add(sub(b, c), 4) >> 3;
        x[4 * r + 3] = add(sub(a, d), 4) >> 3;
    }
}

void iwht4x4(std::span<const std::int32_t, 16> x, std::span<std::int32_t, 16> out) noexcept {
    std::int32_t t[16];
    for (int i = 0; i < 4; ++i) {
        const std::int32_t a = add(x[i], x[12 + i]), b = add(x[4 + i], x[8 + i]);
        const std::int32_t c = sub(x[4 + i], x[8 + i]), d = sub(x[i], x[12 + i]);
        t[i] = add(a, b);
        t[4 + i] = add(c, d);
        t[8 + i] = sub(a, b);
        t[12 + i] = sub(d, c);
    }
    for (int r = 0; r < 4; ++r) {
        const std::int32_t* v = t + 4 * r;
        const std::int32_t a = add(v[0], v[3]), b = add(v[1], v[2]);
        const std::int32_t c = sub(v[1], v[2]), d = sub(v[0], v[3]);
        out[4 * r + 0] = add(add(a, b), 3) >> 3;
        out[4 * r + 1] = add(add(c, d), 3) >> 3;
        out[4 * r + 2] = add(sub(a, b), 3) >> 3;
        out[4 * r + 3] = add(sub(d, c), 3) >> 3;
    }
}

}  // namespace tarnwick::codecs::webp::native::transform
