#pragma once
// Pixel words of the lossless decoder's rows, read and written at any byte offset in the
// machine's byte order.

#include <cstdint>
#include <cstring>

namespace tarnwick::codecs::webp::native::lossless {

[[nodiscard]] inline std::uint32_t load(const std::uint8_t* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void store(std::uint8_t* p, std::uint32_t v) noexcept { std::memcpy(p, &v, 4); }

}  // namespace tarnwick::codecs::webp::native::lossless
