#pragma once
// The 'cmap' table: the usable encoding records and their parsed subtables (formats 4, 6,
// 12, 13 and 14), and the code-point lookups the rest of the engine uses. A subtable that
// fails its checks is left out with a warning, so one bad subtable never costs the face
// its other charmaps.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "../glyphmill_result.hpp"

namespace glyphmill::tt::cmap {

inline constexpr std::string_view LOG_TARGET = "glyphmill::tt::cmap";

enum class SubtableKind : std::uint8_t { Format4 = 0, Format6 = 1, Format12 = 2, Format13 = 3, Format14 = 4 };

struct CmapEncoding {
    SubtableKind kind = SubtableKind::Format4;
    std::size_t index = 0;      // position in that kind's list
    std::uint32_t language = 0;  // 0xFFFFFFFF for format 14, which has none
    std::uint16_t platform_id = 0;
    std::uint16_t encoding_id = 0;
    std::uint16_t format = 0;
    friend bool operator==(const CmapEncoding&, const CmapEncoding&) = default;
};

struct Format4Subtable {
    std::vector<std::uint16_t> end_codes;
    std::vector<std::uint16_t> start_codes;
    std::vector<std::uint16_t> id_deltas;
    std::vector<std::uint16_t> id_range_offsets;
    std::vector<std::uint16_t> glyph_ids;  // every whole word from the end of the arrays to the length
    std::uint16_t language = 0;
    std::uint16_t platform_id = 0;
    std::uint16_t encoding_id = 0;
    bool ends_sorted = false;  // set by note_order(); until then lookups walk the segments

    // Records whether the end codes ascend, so that segment_for may search them.
    void note_order() noexcept;
    // The first segment whose end is at or above the code, else the last; the lists are not empty.
    [[nodiscard]] std::size_t segment_for(std::uint32_t code) const noexcept;
    // The value of code `code` in segment `segment`: idDelta + the glyph (or the code), as a
    // 32-bit sum not reduced modulo 65536; none when the code is below the segment's start,
    // its glyph is 0, or the segment or glyph position lies outside the lists.
    [[nodiscard]] std::optional<std::uint32_t> char_index_in_segment(std::size_t segment, std::uint32_t code) const noexcept;
    friend bool operator==(const Format4Subtable&, const Format4Subtable&) = default;
};

struct Format6Subtable {
    std::vector<std::uint16_t> glyph_ids;
    std::uint16_t first_code = 0;
    std::uint16_t language = 0;
    std::uint16_t platform_id = 0;
    std::uint16_t encoding_id = 0;
    friend bool operator==(const Format6Subtable&, const Format6Subtable&) = default;
};

// Formats 12 and 13 share their layout; start_glyphs are startGlyphID (12) or glyphID (13).
struct GroupSubtable {
    std::vector<std::uint32_t> start_codes;
    std::vector<std::uint32_t> end_codes;
    std::vector<std::uint32_t> start_glyphs;
    std::uint32_t language = 0;
    std::uint16_t platform_id = 0;
    std::uint16_t encoding_id = 0;
    bool ordered = false;  // set by note_order(); until then lookups walk the groups

    // Groups in increasing, disjoint order with the three lists of one length: the walk's first
    // group holding a code is then the last group starting at or below it.
    [[nodiscard]] bool in_order() const noexcept;
    void note_order() noexcept { ordered = in_order(); }
    // The first group, in list order, holding the code, unless a group starting above the code
    // comes before it.
    [[nodiscard]] std::optional<std::size_t> group_for(std::uint32_t code) const noexcept;
    friend bool operator==(const GroupSubtable&, const GroupSubtable&) = default;
};
struct Format12Subtable : GroupSubtable {};
struct Format13Subtable : GroupSubtable {};

struct VariationSelectorRecord {
    std::uint32_t selector = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> default_ranges;        // (first, last)
    std::vector<std::pair<std::uint32_t, std::uint16_t>> non_default_mappings;  // (code point, glyph)
    bool has_default = false;
    bool has_non_default = false;
    friend bool operator==(const VariationSelectorRecord&, const VariationSelectorRecord&) = default;
};

struct Format14Subtable {
    std::vector<VariationSelectorRecord> records;
    std::uint16_t platform_id = 0;
    std::uint16_t encoding_id = 0;
    friend bool operator==(const Format14Subtable&, const Format14Subtable&) = default;
};

struct CmapTable {
    std::vector<CmapEncoding> encodings;
    std::vector<Format4Subtable> format4;
    std::vector<Format6Subtable> format6;
    std::vector<Format12Subtable> format12;
    std::vector<Format13Subtable> format13;
    std::vector<Format14Subtable> format14;

    // A code point through the format-12 subtables, then (below 0x10000) the format-4 ones.
    [[nodiscard]] std::optional<std::uint32_t> char_index(std::uint32_t code) const noexcept;
    // The same lookup as a glyph index: format-4 sums taken modulo 65536, as the segment rule
    // has it; a group value beyond 0xFFFF is no glyph.
    [[nodiscard]] std::optional<std::uint16_t> glyph_id(std::uint32_t code) const noexcept;
    friend bool operator==(const CmapTable&, const CmapTable&) = default;
};

[[nodiscard]] Result<CmapTable> parse_cmap(std::span<const std::uint8_t> bytes);

}  // namespace glyphmill::tt::cmap
