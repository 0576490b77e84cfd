// The 'sbix' table: strikes of per-glyph images with a graphic type.

#include "sbix.hpp"

#include <algorithm>

#include "../be_reader.hpp"

namespace glyphmill::tt::sbix {

// Strikes are indexed here and a glyph's outcome is worked out later from the same bytes.
// parse_sbix validates the header, notes each strike's offset, ppem and ppi, and copies the table,
// because those offsets count from its start. load_glyph_error then finds a strike by ppem,
// follows references between glyphs and returns an error on every path.
std::optional<SbixTable> parse_sbix(std::span<const TableRecord> records, std::span<const std::uint8_t> font_data) {
    const auto bytes = find_table_bytes(font_data, records, tag("sbix"));
    if (!bytes || bytes->size() <= 7) return std::nullopt;
    const BeReader r(*bytes, {});
    const std::uint16_t version = *r.u16(0);
    const std::uint16_t flags = *r.u16(2);
    const std::uint32_t num_strikes = *r.u32(4);
    // Bit 0 of the flags must be set, bit 1 may be, and the rest must be clear, so only 1 and 3
    // pass.
    if (version == 0 || (flags | 2) != 3 || num_strikes >= 65536) return std::nullopt;
    SbixTable t;
    t.flags = flags;
    const std::size_t n = std::min<std::size_t>(num_strikes, (bytes->size() - 8) / 4);
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint32_t offset = *r.u32(8 + 4 * j);
        // The size is at least 8 here, so the subtraction cannot wrap. One bad offset rejects the
        // whole table.
        if (offset > bytes->size() - 4) return std::nullopt;
        t.strikes.push_back({offset, *r.u16(offset), *r.u16(offset + 2)});
    }
    t.data.assign(bytes->begin(), bytes->end());
    return t;
}

FontError SbixTable::load_glyph_error(std::uint16_t glyph, std::uint16_t glyph_count, std::uint16_t ppem) const {
    constexpr int MAX_FOLLOWS = 4;
    const BeReader r(data, {});
    const auto strike = std::find_if(strikes.begin(), strikes.end(), [&](const SbixStrike& s) { return s.ppem == ppem; });
    // Callers select a strike first; a caller that did not gets an error rather than an abort.
    if (strike == strikes.end()) return FontError::invalid_argument("sbix glyph load requires a selected strike");
    for (int follows = 0;; ++follows) {
        // Checked on every round, since a reference may have replaced glyph.
        if (glyph >= glyph_count) return FontError::invalid_argument("glyph index out of range");
        const std::uint64_t base = strike->offset;
        // The 16 bytes cover both offsets read below.
        if (!r.has(base + 4 * std::uint64_t{glyph}, 16))
            return FontError(FontErrorKind::InvalidFileFormat, "sbix glyph range too short");
        const std::uint32_t start = *r.u32(base + 4 + 4 * std::uint64_t{glyph});
        const std::uint32_t end = *r.u32(base + 8 + 4 * std::uint64_t{glyph});
        if (start == end) return FontError(FontErrorKind::MissingBitmap);
        // The type sits 4 bytes into the image record, so 8 bytes are the minimum for reading it.
        if (start > end || end - start < 8 || base + end > data.size())
            return FontError(FontErrorKind::InvalidFileFormat, "sbix image range invalid");
        const std::uint32_t type = *r.u32(base + start + 4);
        if (type == tag("dupe") || type == tag("flip")) {
            // Four references are followed and a fifth fails, which also ends glyphs that refer to
            // each other.
            if (follows == MAX_FOLLOWS)
                return FontError(FontErrorKind::InvalidFileFormat, "sbix duplicate/flip recursion too deep");
            const auto next = r.u16(base + start + 8);
            if (!next) return FontError(FontErrorKind::MissingBitmap);
            glyph = *next;
            continue;
        }
        if (type == tag("png ")) return FontError(FontErrorKind::Unimplemented, "sbix PNG decoding is disabled in the pinned build");
        if (type == tag("jpg ") || type == tag("tiff") || type == tag("rgbl"))
            return FontError(FontErrorKind::UnknownFileFormat, "sbix graphic type requires an unavailable decoder");
        return FontError(FontErrorKind::Unimplemented, "unsupported sbix graphic type");
    }
}

}  // namespace glyphmill::tt::sbix
