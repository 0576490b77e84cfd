#pragma once
// CRC-32 (ISO 3309 polynomial, as PNG and zlib use it).

#include <cstdint>
#include <span>

namespace tarnwick::codecs::compression::crc32 {

// Continues a CRC: pass the previous result (0 to start).
[[nodiscard]] std::uint32_t update(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept;

[[nodiscard]] inline std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept { return update(0, bytes); }

}  // namespace tarnwick::codecs::compression::crc32
