// The blend step of the unsharp mask: each source sample pushed away from its blurred value by a
// percentage of the difference, unless the difference is within the threshold.

#include "compute/pool_cpu/ops/unsharp_blend.hpp"


namespace zarvel::compute::pool_cpu::ops::unsharp_blend {

Blender::Blender(std::int32_t percent, std::int32_t threshold) noexcept {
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
    for (std::size_t i = 0; i < n; ++i) {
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
