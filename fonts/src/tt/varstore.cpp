// The item variation store: parsing with its limits, and delta evaluation.

#include "varstore.hpp"

#include "../be_reader.hpp"

namespace glyphmill::tt::varstore {

namespace {

// Turns the bytes of a variation store into owned regions and delta blocks, then evaluates one row
// of a block at a location in design space. parse checks every offset, count and region index
// against the given bytes, so item_delta can look up regions without testing again. The deltas
// stay in their packed form until delta decodes one. item_delta weights each column of the row by
// a 16.16 scalar built from its region's axes, and rounds the sum only once, at the end.
FontError fail(const char* m) { return FontError::invalid_truetype_font(m); }

Result<std::uint32_t> read_u32(std::span<const std::uint8_t> bytes, std::size_t pos) {
    return BeReader(bytes, "u32 out of range").u32(pos);
}

}  // namespace

Result<std::uint16_t> read_u16(std::span<const std::uint8_t> bytes, std::size_t pos) {
    return BeReader(bytes, "u16 out of range").u16(pos);
}

Result<std::int16_t> read_i16(std::span<const std::uint8_t> bytes, std::size_t pos) {
    return BeReader(bytes, "i16 out of range").i16(pos);
}

// Each row holds word_count wide columns first and the narrow ones after them. With word_count 1,
// three regions and short words a row is 4 bytes, so row 2 starts at 8, column 0 takes bytes 8 and
// 9, and column 2 is byte 8 + 2 + 1 = 11.
std::int32_t ItemVariationData::delta(std::size_t row, std::size_t k) const noexcept {
    std::size_t at = row * row_size();
    const std::size_t wide = long_words ? 4 : 2;
    const std::size_t narrow = long_words ? 2 : 1;
    // Reads past the end give 0, so a row or column outside the block cannot index beyond the
    // vector.
    const auto byte = [&](std::size_t i) -> std::uint32_t { return i < deltas.size() ? deltas[i] : 0; };
    if (k < word_count) {
        at += k * wide;
        if (long_words)
            return static_cast<std::int32_t>((byte(at) << 24) | (byte(at + 1) << 16) | (byte(at + 2) << 8) | byte(at + 3));
        return static_cast<std::int16_t>((byte(at) << 8) | byte(at + 1));
    }
    at += word_count * wide + (k - word_count) * narrow;
    if (long_words) return static_cast<std::int16_t>((byte(at) << 8) | byte(at + 1));
    return static_cast<std::int8_t>(byte(at));
}

Result<ItemVariationStore> ItemVariationStore::parse(std::span<const std::uint8_t> bytes, std::size_t offset,
                                                     std::uint16_t fvar_axis_count) {
    // subspan requires the offset to lie within the bytes. An offset equal to the size passes and
    // leaves an empty span, which the first read rejects.
    if (offset > bytes.size()) return std::unexpected(fail("u16 out of range"));
    const auto s = bytes.subspan(offset);
    if (GM_TRY(read_u16(s, 0)) != 1) return std::unexpected(fail("unsupported item variation store format"));
    // This offset and those of the data blocks count from the start of the store, hence the reads
    // through s.
    const std::size_t region_list = GM_TRY(read_u32(s, 2));
    const std::uint16_t data_count = GM_TRY(read_u16(s, 6));
    if (data_count == 0) return std::unexpected(fail("item variation store has no varData"));
    std::vector<std::size_t> data_offsets;
    data_offsets.reserve(data_count);
    for (std::size_t i = 0; i < data_count; ++i) data_offsets.push_back(GM_TRY(read_u32(s, 8 + 4 * i)));
    ItemVariationStore store;
    store.axis_count = GM_TRY(read_u16(s, region_list));
    const std::uint16_t region_count = GM_TRY(read_u16(s, region_list + 2));
    if (store.axis_count != fvar_axis_count) return std::unexpected(fail("item variation store axis count mismatch"));
    if (region_count >= 0x8000) return std::unexpected(fail("item variation store has too many regions"));
    // Every region record must be present before the list is allocated.
    const std::size_t records = std::size_t{region_count} * store.axis_count;
    if (region_list + 4 + 6 * records > s.size()) return std::unexpected(fail("i16 out of range"));
    store.regions.reserve(region_count);
    std::size_t at = region_list + 4;
    for (std::size_t r = 0; r < region_count; ++r) {
        VariationRegion region;
        region.reserve(store.axis_count);
        for (std::size_t a = 0; a < store.axis_count; ++a, at += 6) {
            // The stored F2Dot14 values times 4 become 16.16: 0x4000, which is 1.0, gives 0x10000.
            RegionAxis axis{GM_TRY(read_i16(s, at)) * 4, GM_TRY(read_i16(s, at + 2)) * 4, GM_TRY(read_i16(s, at + 4)) * 4};
            // A range out of order, or one that spans zero, makes the axis neutral instead of
            // failing the store. It also keeps the divisors in item_delta positive.
            if (axis.start > axis.peak || axis.peak > axis.end || (axis.start < 0 && axis.end > 0)) axis.peak = 0;
            region.push_back(axis);
        }
        store.regions.push_back(std::move(region));
    }
    store.data.reserve(data_count);
    for (const std::size_t d : data_offsets) {
        ItemVariationData data;
        data.item_count = GM_TRY(read_u16(s, d));
        const std::uint16_t word_delta_count = GM_TRY(read_u16(s, d + 2));
        const std::uint16_t index_count = GM_TRY(read_u16(s, d + 4));
        data.word_count = word_delta_count & 0x7FFF;
        data.long_words = (word_delta_count & 0x8000) != 0;
        // The wide columns are counted within index_count, so a smaller index_count would leave no
        // valid row layout.
        if (index_count < data.word_count || index_count > region_count)
            return std::unexpected(fail("invalid item variation delta counts"));
        data.region_indexes.reserve(index_count);
        for (std::size_t k = 0; k < index_count; ++k) {
            const std::uint16_t index = GM_TRY(read_u16(s, d + 6 + 2 * k));
            // item_delta indexes the region list with this value unchecked.
            if (index >= region_count) return std::unexpected(fail("item variation region index out of range"));
            data.region_indexes.push_back(index);
        }
        // row_size counts region_indexes, so the list must be complete by now.
        const std::uint64_t block = std::uint64_t{data.item_count} * data.row_size();
        if (block >= (std::uint64_t{1} << 31)) return std::unexpected(FontError(FontErrorKind::ArrayTooLarge));
        const std::uint64_t rows_at = std::uint64_t{d} + 6 + 2 * std::uint64_t{index_count};
        // Checked in 64 bits before the iterators below are formed, as they must not pass the end
        // of the span.
        if (rows_at + block > s.size()) return std::unexpected(fail("item variation delta set truncated"));
        data.deltas.assign(s.begin() + static_cast<std::ptrdiff_t>(rows_at),
                           s.begin() + static_cast<std::ptrdiff_t>(rows_at + block));
        store.data.push_back(std::move(data));
    }
    return store;
}

std::int32_t ItemVariationStore::item_delta(const ItemVariationStore& store, std::uint32_t outer, std::uint32_t inner,
                                            std::span<const std::int16_t> coordinates) noexcept {
    const std::uint16_t o = static_cast<std::uint16_t>(outer);
    const std::uint16_t in = static_cast<std::uint16_t>(inner);
    // The pair 0xFFFF, 0xFFFF marks an item without variation data.
    if (o == 0xFFFF && in == 0xFFFF) return 0;
    if (o >= store.data.size()) return 0;
    const ItemVariationData& data = store.data[o];
    if (in >= data.item_count || data.region_indexes.empty() || coordinates.size() < store.axis_count) return 0;
    std::int64_t sum = 0;
    for (std::size_t k = 0; k < data.region_indexes.size(); ++k) {
        const VariationRegion& region = store.regions[data.region_indexes[k]];
        // Starts at 1.0. A region rising from 0 to a peak of 0x10000, at coordinate 0x2000 (c =
        // 0x8000), gives 0x8000, so a delta of 10 adds 0x50000 and the result is 5.
        std::int64_t scalar = 0x10000;
        for (std::size_t i = 0; i < region.size() && i < coordinates.size(); ++i) {
            const RegionAxis& a = region[i];
            const std::int64_t c = std::int64_t{coordinates[i]} * 4;
            if (a.peak == 0 || c == a.peak) continue;
            if (c <= a.start || c >= a.end) {
                scalar = 0;
                break;
            }
            // start < c < end, and start <= peak <= end, so both spans are positive here.
            if (c < a.peak)
                scalar = static_cast<std::int32_t>((scalar * (c - a.start) + (a.peak - a.start) / 2) / (a.peak - a.start));
            else
                scalar = static_cast<std::int32_t>((scalar * (a.end - c) + (a.end - a.peak) / 2) / (a.end - a.peak));
        }
        if (scalar != 0) sum += scalar * data.delta(in, k);
    }
    // Halves round upwards: a sum of 0.5 gives 1 and one of -0.5 gives 0.
    return static_cast<std::int32_t>((sum + 0x8000) >> 16);
}

}  // namespace glyphmill::tt::varstore
