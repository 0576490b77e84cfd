// The draw span writer, over the 128-bit vector layer.

#include "compute/pool_simd/ops/draw_spans.hpp"

#include <cstring>

#include "compute/cpu_features.hpp"
#include "compute/pool_simd/vec128.hpp"

namespace zarvel::compute::pool_simd::ops {

namespace {

#define ZV_KERNEL_FILE "compute/pool_simd/ops/draw_kernels.inc"
#include "compute/pool_simd/ops/kernel_builds.inc"

std::uint8_t mix(std::uint32_t d, std::uint32_t s, std::uint32_t a) noexcept {
    return static_cast<std::uint8_t>((d * (255 - a) + s * a + 127) / 255);
}

// W bytes at offset `at` of `from` to the same offset of `to`: a fixed width, so inline.
template <std::size_t W>
void move_bytes(std::uint8_t* to, const std::uint8_t* from, std::size_t at) noexcept {
    std::memcpy(to + at, from + at, W);
}

// Bytes [0, n) of `from` to `to`, n at most 48, as two or three fixed-width moves that may
// overlap (writing the same bytes twice): a call of memcpy with a variable length costs a
// narrow span more than its bytes.
void copy_short(std::uint8_t* to, const std::uint8_t* from, std::size_t n) noexcept {
    if (n >= 16) {
        move_bytes<16>(to, from, 0);
        if (n > 32) move_bytes<16>(to, from, 16);
        move_bytes<16>(to, from, n - 16);
    } else if (n >= 8) {
        move_bytes<8>(to, from, 0);
        move_bytes<8>(to, from, n - 8);
    } else if (n >= 4) {
        move_bytes<4>(to, from, 0);
        move_bytes<4>(to, from, n - 4);
    } else if (n >= 2) {
        move_bytes<2>(to, from, 0);
        move_bytes<2>(to, from, n - 2);
    } else if (n == 1) {
        to[0] = from[0];
    }
}

#if ZARVEL_VEC128_SSE41
// Spans that do not blend, 32 bytes a store under AVX2 (three stores cover two periods of
// the pattern): 200 large triangles on one core took about 6 % less time than with 16-byte
// stores. The last partial block is the span's last 32 bytes, from where the pattern stands
// there; spans reach this kernel with more than 48 bytes.
[[gnu::target("avx2")]] void ink_opaque_avx2(std::uint8_t* p, std::size_t bytes, const std::uint8_t* pattern,
                                             std::uint8_t) noexcept {
    using V = __m256i;
    const V k0 = _mm256_loadu_si256(reinterpret_cast<const V*>(pattern));
    const V k1 = _mm256_loadu_si256(reinterpret_cast<const V*>(pattern + 32));
    const V k2 = _mm256_loadu_si256(reinterpret_cast<const V*>(pattern + 64));
    std::size_t i = 0;
    for (; i + 96 <= bytes; i += 96) {
        _mm256_storeu_si256(reinterpret_cast<V*>(p + i), k0);
        _mm256_storeu_si256(reinterpret_cast<V*>(p + i + 32), k1);
        _mm256_storeu_si256(reinterpret_cast<V*>(p + i + 64), k2);
    }
    if (i + 32 <= bytes) _mm256_storeu_si256(reinterpret_cast<V*>(p + i), k0), i += 32;
    if (i + 32 <= bytes) _mm256_storeu_si256(reinterpret_cast<V*>(p + i), k1), i += 32;
    if (i < bytes)
        _mm256_storeu_si256(reinterpret_cast<V*>(p + bytes - 32),
                            _mm256_loadu_si256(reinterpret_cast<const V*>(pattern + (bytes - 32) % 48)));
}
#endif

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
#if ZARVEL_VEC128_SSE41
    if (!blend_ && cpu_features::has_avx2_fma()) kernel_ = ink_opaque_avx2;
#endif
}

void SpanInk::write(std::uint8_t* p, std::size_t n) const noexcept {
    if (n == 0 || inert_) return;
    if (channels_ == 1) {
        std::memset(p, pattern_[0], n);
        return;
    }
    const std::size_t bytes = n * channels_;
    if (!blend_ && bytes <= 48) {
        copy_short(p, pattern_, bytes);
        return;
    }
    if (blend_ && n < 8) {
        for (std::size_t i = 0; i < bytes; ++i) p[i] = mix(p[i], pattern_[i], alpha_);
        return;
    }
    kernel_(p, bytes, pattern_, alpha_);
}

}  // namespace zarvel::compute::pool_simd::ops
