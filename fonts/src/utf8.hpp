#pragma once
// Bytes to text with every invalid UTF-8 sequence replaced by U+FFFD (one replacement per
// maximal invalid subpart), as font tables with stray bytes need.

#include <cstdint>
#include <span>
#include <string>

namespace glyphmill::utf8 {

[[nodiscard]] std::string decode_lossy(std::span<const std::uint8_t> bytes);

// Appends the UTF-8 form of a scalar value (U+FFFD for a surrogate or a value past U+10FFFF).
void append(std::string& out, char32_t c);

// Whether the bytes are valid UTF-8 as they are.
[[nodiscard]] bool is_valid(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace glyphmill::utf8
