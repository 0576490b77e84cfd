#pragma once
// Plain records of glyphmill::font that the table readers fill too (the CFF Top DICT, the
// 'BDF ' table). They live apart from font.hpp so that a table reader does not need the
// face record that holds its own table.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace glyphmill::font {

// A property of a bitmap font: its name and an atom, an integer or a cardinal.
struct BdfPropertyEntry {
    std::string name;
    enum class Type : std::uint8_t { Atom, Integer, Cardinal } type = Type::Atom;
    std::string atom;
    std::int32_t integer = 0;
    std::uint32_t cardinal = 0;
    friend bool operator==(const BdfPropertyEntry&, const BdfPropertyEntry&) = default;
};

// PostScript font information of CFF and Type 1 faces.
struct Type1FontInfo {
    std::optional<std::string> version;
    std::optional<std::string> notice;
    std::optional<std::string> full_name;
    std::optional<std::string> family_name;
    std::optional<std::string> weight;
    std::int32_t italic_angle = 0;  // 16.16
    std::int16_t underline_position = 0;
    std::uint16_t underline_thickness = 0;
    bool is_fixed_pitch = false;
    friend bool operator==(const Type1FontInfo&, const Type1FontInfo&) = default;
};

// One point of a scaled outline: 26.6 pixels, y up.
struct LoadedPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint8_t on_curve = 0;
    friend bool operator==(const LoadedPoint&, const LoadedPoint&) = default;
};

// A scaled outline ready to render, stroke or publish.
struct LoadedOutline {
    std::vector<std::uint16_t> contours;  // last point of each contour
    std::vector<LoadedPoint> points;
    std::vector<std::uint8_t> tags;              // bits 0-1: 1 on-curve, 0 conic, 2 cubic
    std::vector<std::uint8_t> contour_dropouts;  // from the bytecode hinter; empty otherwise
    std::uint32_t n_contours = 0;                // 0 marks an empty outline
    std::uint32_t flags = 0;
    std::array<std::int32_t, 4> bounds{};  // x_min, y_min, x_max, y_max
    friend bool operator==(const LoadedOutline&, const LoadedOutline&) = default;
};

// The thread's spare outline storage: an outline done with hands its vectors back, and the next
// glyph loaded on the thread fills them, so a load and its render allocate no outline storage.
[[nodiscard]] LoadedOutline reused_outline() noexcept;
void recycle_outline(LoadedOutline&& outline) noexcept;
// The same for a rendered bitmap's pixels: the caller done with them hands the buffer back and
// the thread's next render fills it.
[[nodiscard]] std::vector<std::uint8_t> reused_bitmap_buffer() noexcept;
void recycle_bitmap_buffer(std::vector<std::uint8_t>&& buffer) noexcept;

}  // namespace glyphmill::font
