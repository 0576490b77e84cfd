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

SpanInk::SpanInk(unsigned channels, std::uint32_t ink, bool blend) noexcept : channels_(channels) {
    const auto byte = [&](unsigned i) { return static_cast<std::uint8_t>(ink >> (8 * i)); };
    alpha_ = byte(3);
    const std::uint8_t px[4] = {byte(0), channels == 2 ? alpha_ : byte(1), byte(2), alpha_};
    // Alpha 255 mixes to the ink itself and alpha 0 to the pixel there.
    blend_ = blend && channels == 3 && alpha_ != 255;
    inert_ = blend_ && alpha_ == 0;
    for (std::size_t i = 0; i < sizeof pattern_; i += channels) std::memcpy(pattern_ + i, px, channels);
    kernel_ = blend_ ? ZV_DISPATCH(ink_bytes<true>) : ZV_DISPATCH(ink_bytes<false>);
}

void SpanInk::write(std::uint8_t* p, std::size_t n) const noexcept {
    if (n == 0 || inert_) return;
    if (channels_ == 1) {
        std::memset(p, pattern_[0], n);
        return;
    }
    const std::size_t bytes = n * channels_;
    if (!blend_ && bytes <= sizeof pattern_) {
        std::memcpy(p, pattern_, bytes);
        return;
    }
    if (blend_ && n < 8) {
        for (std::size_t i = 0; i < bytes; ++i) p[i] = mix(p[i], pattern_[i], alpha_);
        return;
    }
    kernel_(p, bytes, pattern_, alpha_);
}

}  // namespace zarvel::compute::pool_simd::ops
