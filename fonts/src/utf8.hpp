#pragma once
// Bytes to text with every invalid UTF-8 sequence replaced by U+FFFD (one replacement per
// maximal invalid subpart), as font tables with stray bytes need.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace glyphmill::utf8 {

[[nodiscard]] std::string decode_lossy(std::span<const std::uint8_t> bytes);

// Whether the bytes are valid UTF-8 as they are.
[[nodiscard]] bool is_valid(std::span<const std::uint8_t> bytes) noexcept;

// Whether the code point is Unicode White_Space.
[[nodiscard]] bool is_white_space(char32_t c) noexcept;

// The code point starting at text[i] of valid UTF-8, and its length in bytes.
[[nodiscard]] std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) noexcept;

// The text without leading and trailing Unicode white space.
[[nodiscard]] std::string_view trim(std::string_view text) noexcept;

// The words of the text: the non-empty pieces between runs of Unicode white space.
[[nodiscard]] std::vector<std::string_view> words(std::string_view text);

}  // namespace glyphmill::utf8
