// The blend step of the unsharp mask: each source sample pushed away from its blurred value by a
// percentage of the difference, unless the difference is within the threshold.

#include "compute/pool_cpu/ops/unsharp_blend.hpp"

#include <immintrin.h>

#include "compute/cpu_features.hpp"

namespace zarvel::compute::pool_cpu::ops::unsharp_blend {

namespace {

// The rule on sixteen samples a step: with m = |s - b|, the change is
// min(255, m * whole + floor(m * part / 100)) = min(255, floor(m * |percent| / 100)) where
// m > threshold, given the sign of (s - b) * percent; floor(y / 100) is (y * 5243) >> 19 for
// every y up to 255 x 99.
[[gnu::target("avx2")]] std::size_t run_avx2(const std::uint8_t* s, const std::uint8_t* b, std::uint8_t* out,
                                             std::size_t n, std::int16_t whole, std::int16_t part,
                                             std::int16_t threshold, bool negative) noexcept {
    const __m256i w = _mm256_set1_epi16(whole), p = _mm256_set1_epi16(part), t = _mm256_set1_epi16(threshold);
    const __m256i hundredth = _mm256_set1_epi16(5243), top = _mm256_set1_epi16(255);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i sv = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
        const __m256i bv = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
        const __m256i d = negative ? _mm256_sub_epi16(bv, sv) : _mm256_sub_epi16(sv, bv);
        const __m256i m = _mm256_abs_epi16(d);
        const __m256i frac = _mm256_srli_epi16(_mm256_mulhi_epu16(_mm256_mullo_epi16(m, p), hundredth), 3);
        __m256i change = _mm256_min_epu16(_mm256_add_epi16(_mm256_mullo_epi16(m, w), frac), top);
        change = _mm256_and_si256(change, _mm256_cmpgt_epi16(m, t));
        const __m256i v = _mm256_add_epi16(sv, _mm256_sign_epi16(change, d));
        const __m256i packed = _mm256_packus_epi16(v, v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0b1000)));
    }
    return i;
}

}  // namespace

Blender::Blender(std::int32_t percent, std::int32_t threshold) noexcept {
    const std::int64_t magnitude = percent < 0 ? -std::int64_t{percent} : std::int64_t{percent};
    whole_ = static_cast<std::int16_t>(magnitude >= 25'500 ? 255 : magnitude / 100);
    part_ = static_cast<std::int16_t>(magnitude >= 25'500 ? 0 : magnitude % 100);
    threshold_ = static_cast<std::int16_t>(std::clamp(threshold, -1, 255));
    negative_ = percent < 0;
    vector_ = cpu_features::has_avx2_fma();
    // The change depends only on d = s - b, so one table of the 511 possible
    // differences replaces the per-byte multiply and division. A change beyond
    // +-255 clamps the same way as +-255 does.
    for (std::int32_t d = -255; d <= 255; ++d) {
        std::int64_t delta = 0;
        if ((d < 0 ? -d : d) > threshold) delta = std::int64_t{d} * percent / 100;
        change_[static_cast<std::size_t>(d + 255)] = static_cast<std::int16_t>(std::clamp<std::int64_t>(delta, -255, 255));
    }
}

void Blender::run(const std::uint8_t* s, const std::uint8_t* b, std::uint8_t* out, std::size_t n) const noexcept {
    std::size_t i = vector_ ? run_avx2(s, b, out, n, whole_, part_, threshold_, negative_) : 0;
    for (; i < n; ++i) {
        const std::int32_t d = std::int32_t{s[i]} - std::int32_t{b[i]};
        const std::int32_t v = std::int32_t{s[i]} + change_[static_cast<std::size_t>(d + 255)];
        out[i] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
    }
}

void unsharp_blend_bytes(std::span<const std::uint8_t> source, std::span<std::uint8_t> blurred, std::int32_t percent,
                         std::int32_t threshold) noexcept {
    if (source.size() != blurred.size()) return;
    Blender(percent, threshold).run(source.data(), blurred.data(), blurred.data(), source.size());
}

}  // namespace zarvel::compute::pool_cpu::ops::unsharp_blend
