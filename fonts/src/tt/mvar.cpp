// The 'MVAR' table: font-wide metric deltas through an item variation store.

#include "mvar.hpp"

#include "../be_reader.hpp"

namespace glyphmill::tt::mvar {

namespace {
// Parses the MVAR header, its variation store and the value records that pair a metric tag with an
// index into that store. read_mvar wraps parse_mvar and drops the error. The index pairs are
// stored as read, not checked against the store here.
FontError fail(const char* m) { return FontError::invalid_truetype_font(m); }
}  // namespace

Result<MvarTable> parse_mvar(std::span<const std::uint8_t> bytes, std::uint16_t fvar_axis_count) {
    if (bytes.size() < 12) return std::unexpected(fail("MVAR table too short"));
    const BeReader r(bytes, "MVAR u16 out of range");
    if (GM_TRY(r.u16(0)) != 1) return std::unexpected(fail("unsupported MVAR version"));
    const std::uint16_t record_size = GM_TRY(r.u16(6));
    const std::uint16_t record_count = GM_TRY(r.u16(8));
    if (record_size < 8) return std::unexpected(fail("MVAR value record size too small"));
    MvarTable t;
    t.store = GM_TRY(varstore::ItemVariationStore::parse(bytes, GM_TRY(r.u16(10)), fvar_axis_count));
    t.records.reserve(record_count);
    for (std::uint64_t k = 0; k < record_count; ++k) {
        // The stride comes from the file, so records longer than the 8 bytes used here still line
        // up: with a record size of 10 they start at 12, 22 and 32.
        const std::uint64_t at = 12 + k * record_size;
        // Covers the tag alone; a record cut off after it fails in the u16 reads instead.
        if (!r.has(at, 4)) return std::unexpected(fail("MVAR u32 out of range"));
        MvarValueRecord rec;
        rec.tag = GM_TRY(r.u32(at));
        rec.outer = GM_TRY(r.u16(at + 4));
        rec.inner = GM_TRY(r.u16(at + 6));
        t.records.push_back(rec);
    }
    return t;
}

std::optional<MvarTable> read_mvar(bool has_fvar, std::uint16_t fvar_axis_count, std::span<const std::uint8_t> bytes) {
    if (!has_fvar) return std::nullopt;
    auto t = parse_mvar(bytes, fvar_axis_count);
    if (!t) return std::nullopt;
    return std::move(*t);
}

}  // namespace glyphmill::tt::mvar
