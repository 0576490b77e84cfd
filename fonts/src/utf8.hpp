#pragma once
// Bytes to text with every invalid UTF-8 sequence replaced by U+FFFD (one replacement per
// maximal invalid subpart), as font tables with stray bytes need.

#include <cstdint>
#include <span>
#include <string>

namespace glyphmill::utf8 {

[[nodiscard]] std::string decode_lossy(std::span<const std::uint8_t> bytes);

// Whether the bytes are valid UTF-8 as they are.
[[nodiscard]] bool is_valid(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace glyphmill::utf8
