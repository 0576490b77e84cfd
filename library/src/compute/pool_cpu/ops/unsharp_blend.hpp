#pragma once
// The blend step of the unsharp mask: each source sample pushed away from its
// blurred value by a percentage of the difference, unless the difference is
// within the threshold.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zarvel::compute::pool_cpu::ops::unsharp_blend {

// The rule for one sample: with d = s - b, s when |d| <= threshold, else
// s + trunc(d * percent / 100) clamped to 0..255. The product is formed in 64
// bits, so no percent overflows.
[[nodiscard]] constexpr std::uint8_t unsharp_sample(std::uint8_t s, std::uint8_t b, std::int32_t percent,
                                                    std::int32_t threshold) noexcept {
    const std::int32_t d = std::int32_t{s} - std::int32_t{b};
    if ((d < 0 ? -d : d) <= threshold) return s;
    const std::int64_t v = std::int64_t{s} + std::int64_t{d} * percent / 100;  // division truncates toward zero
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 255));
}

// The rule for fixed percent and threshold: one table of the 511 differences, built once, or
// under AVX2 sixteen samples a step in 16-bit lanes (the same bytes).
class Blender {
public:
    Blender(std::int32_t percent, std::int32_t threshold) noexcept;
    // out[i] = the rule at s[i], b[i] for i < n; out may be b.
    void run(const std::uint8_t* s, const std::uint8_t* b, std::uint8_t* out, std::size_t n) const noexcept;

private:
    std::array<std::int16_t, 511> change_{};
    // |percent| = 100 whole_ + part_ (whole_ 255 and part_ 0 from 25500 on, where every change
    // past the threshold is at least 255), the threshold within -1..255, the sign of percent.
    std::int16_t whole_ = 0, part_ = 0, threshold_ = 0;
    bool negative_ = false, vector_ = false;
};

// Replaces every byte of `blurred` by the rule applied to it and the byte of
// `source` at the same position; does nothing when the lengths differ.
void unsharp_blend_bytes(std::span<const std::uint8_t> source, std::span<std::uint8_t> blurred, std::int32_t percent,
                         std::int32_t threshold) noexcept;

}  // namespace zarvel::compute::pool_cpu::ops::unsharp_blend
