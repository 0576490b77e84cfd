// The draw span writer, over the 128-bit vector layer.

#include "compute/pool_simd/ops/draw_spans.hpp"

#include <cstring>

#include "compute/pool_simd/vec128.hpp"

namespace zarvel::compute::pool_simd::ops {

namespace {

#define ZV_KERNEL_FILE "compute/pool_simd/ops/draw_kernels.inc"
#include "compute/pool_simd/ops/kernel_builds.inc"

std::uint8_t mix(std::uint32_t d, std::uint32_t s, std::uint32_t a) noexcept {
    return static_cast<std::uint8_t>((d * (255 - a) + s * a + 127) / 255);
}

}  // namespace

void draw_span(std::uint8_t* p, std::size_t n, unsigned channels, std::uint32_t ink, bool blend) noexcept {
    const auto byte = [&](unsigned i) { return static_cast<std::uint8_t>(ink >> (8 * i)); };
    const std::uint8_t a = byte(3);
    const std::uint8_t px[4] = {byte(0), channels == 2 ? a : byte(1), byte(2), a};
    // Alpha 255 mixes to the ink itself and alpha 0 to the pixel there.
    blend = blend && channels == 3 && a != 255;
    if (n == 0 || (blend && a == 0)) return;
    if (channels == 1) {
        std::memset(p, px[0], n);
        return;
    }
    if (n < 8) {
        for (std::size_t i = 0; i < n; ++i, p += channels) {
            if (!blend) {
                std::memcpy(p, px, channels);
            } else {
                for (unsigned k = 0; k < 3; ++k) p[k] = mix(p[k], px[k], a);
            }
        }
        return;
    }
    std::uint8_t pattern[48];
    for (std::size_t i = 0; i < 48; ++i) pattern[i] = px[i % channels];
    const std::size_t bytes = n * channels;
    if (blend) {
        ZV_DISPATCH(ink_bytes<true>(p, bytes, pattern, a));
    } else {
        ZV_DISPATCH(ink_bytes<false>(p, bytes, pattern, a));
    }
}

}  // namespace zarvel::compute::pool_simd::ops
