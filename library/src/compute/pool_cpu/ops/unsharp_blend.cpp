// The blend step of the unsharp mask: each source sample pushed away from its blurred value by a
// percentage of the difference, unless the difference is within the threshold.

#include "compute/pool_cpu/ops/unsharp_blend.hpp"

#include <array>
#include <cstddef>

namespace zarvel::compute::pool_cpu::ops::unsharp_blend {

void unsharp_blend_bytes(std::span<const std::uint8_t> source, std::span<std::uint8_t> blurred, std::int32_t percent,
                         std::int32_t threshold) noexcept {
    if (source.size() != blurred.size()) return;
    // The change depends only on d = s - b, so one table of the 511 possible
    // differences replaces the per-byte multiply and division. A change beyond
    // +-255 clamps the same way as +-255 does.
    std::array<std::int16_t, 511> change{};
    for (std::int32_t d = -255; d <= 255; ++d) {
        std::int64_t delta = 0;
        if ((d < 0 ? -d : d) > threshold) delta = std::int64_t{d} * percent / 100;
        change[static_cast<std::size_t>(d + 255)] = static_cast<std::int16_t>(std::clamp<std::int64_t>(delta, -255, 255));
    }
    const std::uint8_t* s = source.data();
    std::uint8_t* b = blurred.data();
    for (std::size_t i = 0, n = source.size(); i < n; ++i) {
        const std::int32_t d = std::int32_t{s[i]} - std::int32_t{b[i]};
        const std::int32_t v = std::int32_t{s[i]} + change[static_cast<std::size_t>(d + 255)];
        b[i] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
    }
}

}  // namespace zarvel::compute::pool_cpu::ops::unsharp_blend
