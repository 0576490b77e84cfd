// The sfnt offset table and the collection header. Tables are not checked against the
// file here; each consumer checks the one it looks up (table_bytes).

#include "mod.hpp"

#include <cstdio>
#include <string>

#include "../be_reader.hpp"

namespace glyphmill::tt {

namespace {

// Resolves a face index to the offset of its table directory, reads that directory, and hands out
// the bytes of single tables. Callers go from resolve_face_index to parse_table_directory_at with
// the offset it returns, then look tags up in the records. Both parsing steps rely on
// checked_table_count, though for a collection the chosen face's directory is checked only in the
// second step. Table offsets count from the start of the file, so the lookups need the whole file
// and not a slice of it.
std::string hex8(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

FontError face_out_of_range(std::uint64_t face_index, std::uint64_t count) {
    return FontError::invalid_truetype_font("face index " + std::to_string(face_index) + " out of range for " +
                                            std::to_string(count) + " face(s)");
}

// The checks of an offset table at directory_offset: its header, then its records present. The
// table count, once they pass.
Result<std::uint16_t> checked_table_count(std::span<const std::uint8_t> data, std::uint64_t directory_offset) {
    // An offset equal to the file size passes here and then fails the 12-byte check on the empty
    // rest. Rejecting larger ones first keeps the cast and the subspan in range.
    if (directory_offset > data.size()) return std::unexpected(FontError::invalid_truetype_font("font offset out of range"));
    const BeReader r(data.subspan(static_cast<std::size_t>(directory_offset)),
                     "data too short for offset table (need 12 bytes)");
    GM_TRY_VOID(r.need(0, 12));
    const std::uint32_t version = GM_TRY(r.u32(0));
    if (version != SFNT_VERSION_TRUETYPE && version != SFNT_VERSION_OTTO)
        return std::unexpected(FontError::invalid_truetype_font("unknown sfVersion: 0x" + hex8(version)));
    const std::uint16_t num_tables = GM_TRY(r.u16(4));
    if (num_tables == 0) return std::unexpected(FontError(FontErrorKind::SfntNoTables));
    // 12 + 16 * 65535 fits easily in 64 bits.
    if (!r.has(0, 12 + 16 * std::uint64_t{num_tables}))
        return std::unexpected(FontError::invalid_truetype_font("data too short for " + std::to_string(num_tables) +
                                                                " table records"));
    return num_tables;
}

}  // namespace

Result<std::vector<TableRecord>> parse_table_directory_at(std::span<const std::uint8_t> data,
                                                          std::uint64_t directory_offset) {
    // This check must come first: it proves that the offset is in range and that the records are
    // present, which the subspan and the loop below depend on.
    const std::uint16_t num_tables = GM_TRY(checked_table_count(data, directory_offset));
    const BeReader r(data.subspan(static_cast<std::size_t>(directory_offset)), "data too short for table records");
    std::vector<TableRecord> records;
    records.reserve(num_tables);
    for (std::uint64_t i = 0; i < num_tables; ++i) {
        // Records are 16 bytes each after a 12-byte header, so record 1 starts at byte 28. The
        // four bytes at at + 4 are the checksum and are skipped.
        const std::uint64_t at = 12 + 16 * i;
        records.push_back({GM_TRY(r.u32(at)), GM_TRY(r.u32(at + 8)), GM_TRY(r.u32(at + 12))});
    }
    return records;
}

Result<std::pair<std::uint64_t, std::uint64_t>> resolve_face_index(std::span<const std::uint8_t> data,
                                                                    std::uint64_t face_index) {
    const BeReader r(data, "TTC header too short (need 12 bytes)");
    if (!r.has(0, 4)) return std::unexpected(FontError::invalid_truetype_font("data too short for SFNT header"));
    if (GM_TRY(r.u32(0)) == TTC_TAG) {
        GM_TRY_VOID(r.need(0, 12));
        const std::uint32_t num_fonts = GM_TRY(r.u32(8));
        // The offsets must all be present before any is used.
        if (!r.has(12, 4 * std::uint64_t{num_fonts})) return std::unexpected(FontError(FontErrorKind::ArrayTooLarge));
        // Besides rejecting a bad index, this keeps the read below inside the offsets just
        // checked: face 2 is read at byte 20, which needs at least 3 fonts.
        if (face_index >= num_fonts) return std::unexpected(face_out_of_range(face_index, num_fonts));
        const std::uint32_t offset = GM_TRY(r.u32(12 + 4 * face_index));
        return std::pair<std::uint64_t, std::uint64_t>{num_fonts, offset};
    }
    // The count is dropped; the call is made for its checks, so a malformed single font is
    // reported as such before the face index is judged.
    GM_TRY_VOID(checked_table_count(data, 0));
    if (face_index != 0) return std::unexpected(face_out_of_range(face_index, 1));
    return std::pair<std::uint64_t, std::uint64_t>{1, 0};
}

const TableRecord* find_table(std::span<const TableRecord> records, std::uint32_t tag) noexcept {
    for (const TableRecord& rec : records)
        if (rec.tag == tag) return &rec;
    return nullptr;
}

std::optional<std::span<const std::uint8_t>> table_bytes(std::span<const std::uint8_t> data,
                                                         const TableRecord& record) noexcept {
    // The first test keeps the subtraction from wrapping, and comparing against the space left
    // avoids adding offset and length in 32 bits. In a 100-byte file, offset 90 with length 20
    // fails because 20 exceeds 10, while offset 100 with length 0 gives an empty span.
    if (record.offset > data.size() || record.length > data.size() - record.offset) return std::nullopt;
    return data.subspan(record.offset, record.length);
}

std::optional<std::span<const std::uint8_t>> find_table_bytes(std::span<const std::uint8_t> data,
                                                              std::span<const TableRecord> records,
                                                              std::uint32_t tag) noexcept {
    const TableRecord* rec = find_table(records, tag);
    if (rec == nullptr) return std::nullopt;
    return table_bytes(data, *rec);
}

}  // namespace glyphmill::tt
