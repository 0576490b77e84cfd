#pragma once
// The small optional tables face construction reads itself: 'gasp', 'hdmx', 'kern',
// 'SVG ', 'cvt ' and 'BDF '. Each reader answers none for a malformed table: none of them
// can stop a face from opening.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../file_bytes.hpp"
#include "../font_types.hpp"

namespace glyphmill::tt::gasp {
struct GaspRange {
    std::uint16_t range_max_ppem = 0;
    std::uint16_t range_gasp_behavior = 0;
    friend bool operator==(const GaspRange&, const GaspRange&) = default;
};
struct GaspTable {
    std::uint16_t version = 0;
    std::vector<GaspRange> ranges;
    friend bool operator==(const GaspTable&, const GaspTable&) = default;
};
// `bytes` run from the table's offset to the end of the file.
[[nodiscard]] std::optional<GaspTable> parse_gasp(std::span<const std::uint8_t> bytes);
}  // namespace glyphmill::tt::gasp

namespace glyphmill::tt::hdmx {
struct DeviceRecord {
    std::vector<std::uint8_t> widths;
    std::uint8_t ppem = 0;
    friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};
struct HdmxTable {
    std::vector<DeviceRecord> records;  // by ppem ascending, equal ppems in file order
    friend bool operator==(const HdmxTable&, const HdmxTable&) = default;
};
[[nodiscard]] std::optional<HdmxTable> parse_hdmx(std::span<const std::uint8_t> bytes, std::uint16_t num_glyphs);
}  // namespace glyphmill::tt::hdmx

namespace glyphmill::tt::kern {
struct KernPair {
    std::uint16_t left = 0;
    std::uint16_t right = 0;
    std::int16_t value = 0;
    friend bool operator==(const KernPair&, const KernPair&) = default;
};
// Horizontal format-0 pairs of the first 32 subtables, sorted by (left, right), each key once.
[[nodiscard]] std::optional<std::vector<KernPair>> parse_kern(std::span<const std::uint8_t> bytes);
// Whether parse_kern would give any pair, reading only the subtable headers; none when they
// cannot be read.
[[nodiscard]] bool has_kern_pairs(const FileRange& table);
}  // namespace glyphmill::tt::kern

namespace glyphmill::tt::svg {
struct SvgDocument {
    std::vector<std::uint8_t> bytes;
    std::uint16_t start_glyph = 0;
    std::uint16_t end_glyph = 0;
    friend bool operator==(const SvgDocument&, const SvgDocument&) = default;
};
struct SvgTable {
    std::uint16_t version = 0;
    std::vector<SvgDocument> documents;
    friend bool operator==(const SvgTable&, const SvgTable&) = default;
};
// Compressed documents are not supported: one makes the whole table absent.
[[nodiscard]] std::optional<SvgTable> parse_svg(std::span<const std::uint8_t> bytes);
}  // namespace glyphmill::tt::svg

namespace glyphmill::tt::cvt {
// The values times 64 (26.6 font units); none for an odd length.
[[nodiscard]] std::optional<std::vector<std::int32_t>> parse_cvt(std::span<const std::uint8_t> bytes);
}  // namespace glyphmill::tt::cvt

namespace glyphmill::font {
struct SfntBdfStrike {
    std::uint16_t ppem = 0;
    std::vector<BdfPropertyEntry> properties;
    friend bool operator==(const SfntBdfStrike&, const SfntBdfStrike&) = default;
};
struct SfntBdfTable {
    std::vector<SfntBdfStrike> strikes;
    friend bool operator==(const SfntBdfTable&, const SfntBdfTable&) = default;
};
[[nodiscard]] std::optional<SfntBdfTable> parse_sfnt_bdf(std::span<const std::uint8_t> bytes);
}  // namespace glyphmill::font
