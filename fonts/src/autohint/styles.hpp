#pragma once
// The auto-hinter's fixed table of 59 writing-system styles: each one's code-point ranges,
// combining marks, blue strings and standard characters, and what its tag selects.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace glyphmill::autohint::styles {

inline constexpr std::size_t STYLE_COUNT = 59;
inline constexpr std::size_t FALLBACK_STYLE = 58;  // "hani": also every glyph no range reaches

// Blue string flags.
inline constexpr std::uint32_t BLUE_TOP = 0x01;
inline constexpr std::uint32_t BLUE_SUB_TOP = 0x02;  // CJK: a horizontal string
inline constexpr std::uint32_t BLUE_NEUTRAL = 0x04;
inline constexpr std::uint32_t BLUE_X_HEIGHT = 0x08;
inline constexpr std::uint32_t BLUE_LONG = 0x10;
inline constexpr std::uint32_t BLUE_CAPITAL_BOTTOM = 0x20;
inline constexpr std::uint32_t BLUE_SMALL_BOTTOM = 0x40;

struct CodeRange {
    std::uint32_t first;
    std::uint32_t last;  // inclusive
};

struct BlueString {
    std::span<const char32_t> chars;  // CJK strings: fills, U+007C, flats
    std::uint32_t flags;
};

struct StyleRecord {
    std::string_view name;
    std::string_view tag;
    std::uint16_t code;  // the external style code of glyph-style maps
    std::span<const BlueString> blues;
    std::span<const CodeRange> ranges;
    std::span<const CodeRange> non_base;
    std::span<const char32_t> standard;
};

[[nodiscard]] std::span<const StyleRecord, STYLE_COUNT> style_table() noexcept;

// Tag-derived properties.
[[nodiscard]] bool uses_cjk_hinter(std::size_t style) noexcept;
[[nodiscard]] bool is_indic(std::size_t style) noexcept;
[[nodiscard]] bool is_cjk_ideographs(std::size_t style) noexcept;  // "hani"
[[nodiscard]] bool hints_top_to_bottom(std::size_t style) noexcept;

// The style index of an external style code; none for a code no style has.
[[nodiscard]] std::optional<std::size_t> style_of_code(std::uint32_t code) noexcept;

}  // namespace glyphmill::autohint::styles
