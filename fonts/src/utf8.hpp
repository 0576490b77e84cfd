#pragma once
// Bytes to text with every invalid UTF-8 sequence replaced by U+FFFD (one replacement per
// maximal invalid subpart), as font tables with stray bytes need.

#include <cstdint>
#include <span>
#include <string>

namespace glyphmill::utf8 {

[[nodiscard]] std::string decode_lossy(std::span<const std::uint8_t> bytes);

// Appends the UTF-8 form of a scalar value (U+FFFD for a surrogate or a value past U+10FFFF).
inline void append(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    const auto byte = [&](std::uint32_t v) { out.push_back(static_cast<char>(v)); };
    if (c < 0x80) {
        byte(c);
    } else if (c < 0x800) {
        byte(0xC0 | (c >> 6)), byte(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        byte(0xE0 | (c >> 12)), byte(0x80 | ((c >> 6) & 0x3F)), byte(0x80 | (c & 0x3F));
    } else {
        byte(0xF0 | (c >> 18)), byte(0x80 | ((c >> 12) & 0x3F)), byte(0x80 | ((c >> 6) & 0x3F)), byte(0x80 | (c & 0x3F));
    }
}

// Whether the bytes are valid UTF-8 as they are.
[[nodiscard]] bool is_valid(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace glyphmill::utf8
