#pragma once
// Plain records of glyphmill::font that the table readers fill too (the CFF Top DICT, the
// 'BDF ' table). They live apart from font.hpp so that a table reader does not need the
// face record that holds its own table.

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace glyphmill::font
