#pragma once
// Bytes to text with every invalid UTF-8 sequence replaced by U+FFFD (one replacement per
// maximal invalid subpart), as font tables with stray bytes need.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Whether the code point is Unicode White_Space.
[[nodiscard]] inline bool is_white_space(char32_t c) noexcept {
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at text[i] of valid UTF-8, and its length in bytes.
[[nodiscard]] inline std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) noexcept {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if (b < 0x80) return {b, 1};
    const std::size_t len = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = b & (0x7F >> len);
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k) c = (c << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
    return {c, len};
}

// The NUL-terminated UTF-8 text at `at`; none when no NUL ends it inside the bytes or it
// is not UTF-8.
[[nodiscard]] std::optional<std::string> nul_terminated(std::span<const std::uint8_t> bytes, std::uint64_t at);

// The text without leading and trailing Unicode white space.
[[nodiscard]] std::string_view trim(std::string_view text) noexcept;

// The words of the text: the non-empty pieces between runs of Unicode white space.
[[nodiscard]] std::vector<std::string_view> words(std::string_view text);

}  // namespace glyphmill::utf8
