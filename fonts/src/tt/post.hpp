#pragma once
// The 'post' table: underline metrics, the fixed-pitch flag and the glyph names of
// versions 2.0 and 2.5.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace glyphmill::tt::post {

struct PostTable {
    std::uint32_t version = 0;  // 16.16 as stored
    std::int16_t underline_position = 0;
    std::int16_t underline_thickness = 0;
    std::uint32_t is_fixed_pitch = 0;
    std::vector<std::uint16_t> glyph_name_indices;  // one per glyph, or empty
    std::vector<std::string> names;                 // custom names of a version 2.0 table
    friend bool operator==(const PostTable&, const PostTable&) = default;
};

enum class GlyphNames : std::uint8_t { Read = 0, Skip = 1 };

// None when the table is shorter than 16 bytes. With `Skip` the glyph name lists stay empty:
// they never make the table fail, so a reader that needs no names loses nothing by skipping them.
[[nodiscard]] std::optional<PostTable> parse_post(std::span<const std::uint8_t> bytes,
                                                  GlyphNames names = GlyphNames::Read);

}  // namespace glyphmill::tt::post
