// Character maps: parsing of the encoding records and subtables, and the lookups.
// Every count is checked against the bytes present before anything is allocated or viewed for it.

#include "cmap.hpp"

#include <algorithm>
#include <string>

#include "../be_reader.hpp"
#include "../glyphmill_log.hpp"

namespace glyphmill::tt::cmap {

namespace {

// Upper bound for the code points of the UVS tables: their 24-bit fields can hold values up to
// 0xFFFFFF, so reading one does not bound it.
constexpr std::uint32_t UNICODE_MAX = 0x10FFFF;

FontError fail(const char* message) { return FontError::invalid_truetype_font(message); }

// The subtable's own bytes once its length is known to fit in the table.
BufferView sub(const BufferView& table, std::size_t offset, std::uint64_t length) {
    // The subspan has no check of its own, so a caller must have compared offset and length with
    // the table size first.
    return table.view(table.span().subspan(offset, static_cast<std::size_t>(length)));
}

// `count` values `stride` bytes apart from `off` of `bytes`; the caller checked they lie inside.
template <class T>
BeArray<T> array_at(const BufferView& bytes, std::uint64_t off, std::uint64_t count, std::size_t stride) {
    // Needed before the subspan: a 16-byte group subtable with no groups would otherwise be asked
    // for views starting at 20 and 24, past its end.
    if (count == 0) return {};
    // The view runs to the end of `bytes`, not just over the values; count and stride alone mark
    // which words belong to the array.
    return {bytes.view(bytes.span().subspan(static_cast<std::size_t>(off))), static_cast<std::size_t>(count), stride};
}

// Works in two stages: the length is read through a reader over the rest of the table, then
// everything else through one cut to that length, so no array can run into a neighbouring
// subtable. An error costs only this charmap, since add turns it into a warning.
Result<Format4Subtable> parse_format4(const BufferView& table, std::size_t offset) {
    // Unsigned, so it relies on parse_cmap having found two bytes at the offset; a larger offset
    // would wrap to a huge size.
    const std::size_t avail = table.size() - offset;
    if (avail < 14) return std::unexpected(fail("cmap format 4: too short"));
    const BeReader head(table.span().subspan(offset), "cmap format 4: too short");
    const std::uint16_t length = GM_TRY(head.u16(2));
    if (length > avail) return std::unexpected(fail("cmap format 4: length exceeds data"));
    // Eight bytes cover the language and the segment count read below; the arrays are checked once
    // the count is known.
    if (length < 8) return std::unexpected(fail("cmap format 4: too short"));
    const BufferView bytes = sub(table, offset, length);
    const BeReader r(bytes, "cmap format 4: segment arrays exceed length");
    Format4Subtable t;
    t.language = GM_TRY(r.u16(4));
    // The field holds twice the number of segments. An odd value rounds down, so 5 gives 2
    // segments, and 1 gives none and is refused below.
    const std::size_t seg_count = GM_TRY(r.u16(6)) / 2;
    if (seg_count == 0) return std::unexpected(fail("cmap format 4: zero segments"));
    // 14 header bytes, a 2-byte pad after the end codes and four arrays of 2-byte values. With 3
    // segments the end codes start at 14, the start codes at 22, the deltas at 28 and the range
    // offsets at 34, and all end at 40.
    const std::size_t arrays_end = 16 + 8 * seg_count;
    if (arrays_end > length) return std::unexpected(fail("cmap format 4: segment arrays exceed length"));
    // The four arrays end at arrays_end, inside the length.
    t.end_codes = array_at<std::uint16_t>(bytes, 14, seg_count, 2);
    t.start_codes = array_at<std::uint16_t>(bytes, 16 + 2 * seg_count, seg_count, 2);
    t.id_deltas = array_at<std::uint16_t>(bytes, 16 + 4 * seg_count, seg_count, 2);
    t.id_range_offsets = array_at<std::uint16_t>(bytes, 16 + 6 * seg_count, seg_count, 2);
    // The glyph array has no count of its own: it takes whatever the length leaves, and an odd
    // last byte is dropped.
    t.glyph_ids = array_at<std::uint16_t>(bytes, arrays_end, (length - arrays_end) / 2, 2);
    // With a last end of 0xFFFF, segment_for finds a segment at or above each 16-bit code, whether
    // or not the ends are sorted. back() is valid because zero segments were refused above.
    if (t.end_codes.back() != 0xFFFF) return std::unexpected(fail("cmap format 4: missing terminal segment"));
    // One pass: the checks, and whether the ends ascend (what note_order records).
    bool ascending = true;
    std::uint16_t previous_end = 0;
    for (std::size_t m = 0; m < seg_count; ++m) {
        const std::uint16_t end = t.end_codes[m];
        ascending = ascending && previous_end <= end;
        previous_end = end;
        const std::uint16_t range_offset = t.id_range_offsets[m];
        // Such a segment maps by its delta alone and never touches the glyph array, so there is no
        // index to check.
        if (range_offset == 0) continue;
        // Range offsets count bytes from their own entry in the array, so half is the distance in
        // 16-bit words. The lookup halves the same way, which drops an odd bit in both places.
        const std::size_t half = range_offset / 2;
        const std::uint16_t start = t.start_codes[m];
        if (end < start) return std::unexpected(fail("cmap format 4: segment end precedes start"));
        // From entry m to the start of the glyph array lie seg_count - m words; a smaller distance
        // would point back into the range offsets.
        if (half < seg_count - m) return std::unexpected(fail("cmap format 4: range offset precedes glyph array"));
        // half >= seg_count - m, so the index is not negative.
        const std::size_t last = m + (end - start) + half - seg_count;
        // The segment's end code gives its largest index, so checking it covers the whole segment.
        // With 3 segments, segment 1 running from 10 to 14 and a range offset of 4, last is 1 + 4
        // + 2 - 3 = 4, so at least 5 glyph entries are needed.
        if (last >= t.glyph_ids.size()) return std::unexpected(fail("cmap format 4: range offset exceeds glyph array"));
    }
    t.ends_sorted = ascending;
    return t;
}

// Reads one dense glyph array whose entry i belongs to first_code + i. These subtables are listed
// among the encodings, but char_index and glyph_id do not consult them.
Result<Format6Subtable> parse_format6(const BufferView& table, std::size_t offset) {
    const std::size_t avail = table.size() - offset;
    if (avail < 10) return std::unexpected(fail("cmap format 6: too short"));
    const BeReader head(table.span().subspan(offset), "cmap format 6: too short");
    const std::uint16_t length = GM_TRY(head.u16(2));
    if (length > avail) return std::unexpected(fail("cmap format 6: length exceeds data"));
    if (length < 10) return std::unexpected(fail("cmap format 6: length too short"));
    const BufferView bytes = sub(table, offset, length);
    const BeReader r(bytes, "cmap format 6: glyph array exceeds length");
    Format6Subtable t;
    t.language = GM_TRY(r.u16(4));
    t.first_code = GM_TRY(r.u16(6));
    const std::size_t count = GM_TRY(r.u16(8));
    // Bytes beyond the array are tolerated, a shortfall is not: 5 glyphs need a length of at least
    // 20.
    if (std::size_t{length} < 10 + 2 * count) return std::unexpected(fail("cmap format 6: glyph array exceeds length"));
    t.glyph_ids = array_at<std::uint16_t>(bytes, 10, count, 2);
    return t;
}

// Views num_groups groups of 12 bytes from offset 16 of `bytes`; the caller checked they fit.
void view_groups(const BufferView& bytes, std::uint64_t num_groups, GroupSubtable& t) {
    // Each group interleaves start, end and glyph as 32-bit values, so the three arrays view the
    // same bytes from staggered origins. Group 2 has its start at 40, its end at 44 and its glyph
    // at 48.
    t.start_codes = array_at<std::uint32_t>(bytes, 16, num_groups, 12);
    t.end_codes = array_at<std::uint32_t>(bytes, 20, num_groups, 12);
    t.start_glyphs = array_at<std::uint32_t>(bytes, 24, num_groups, 12);
    // Must come after the three arrays are set, since it compares their sizes and contents to
    // choose how group_for searches.
    t.note_order();
}

// The extent comes from the group count, checked against the rest of the table; the length field
// is not consulted. Groups out of order are accepted here, and group_for then walks them instead
// of searching.
Result<Format12Subtable> parse_format12(const BufferView& table, std::size_t offset) {
    const BufferView bytes = sub(table, offset, table.size() - offset);
    const BeReader r(bytes, "cmap format 12: groups overflow");
    if (!r.has(0, 16)) return std::unexpected(fail("cmap format 12: too short"));
    Format12Subtable t;
    t.language = GM_TRY(r.u32(8));
    // Held in 64 bits so that 12 times the largest 32-bit count cannot overflow in the check
    // below.
    const std::uint64_t num_groups = GM_TRY(r.u32(12));
    if (!r.has(16, 12 * num_groups)) return std::unexpected(fail("cmap format 12: groups overflow"));
    view_groups(bytes, num_groups, t);
    return t;
}

// Stricter than format 12: the stated length limits the groups, and a reversed, overlapping or
// unordered group rejects the whole subtable.
Result<Format13Subtable> parse_format13(const BufferView& table, std::size_t offset) {
    const std::size_t avail = table.size() - offset;
    if (avail < 16) return std::unexpected(fail("cmap format 13: too short"));
    const BeReader head(table.span().subspan(offset), "cmap format 13: too short");
    const std::uint32_t length = GM_TRY(head.u32(4));
    if (length > avail) return std::unexpected(fail("cmap format 13: length exceeds data"));
    if (length < 16) return std::unexpected(fail("cmap format 13: truncated header"));
    const BufferView bytes = sub(table, offset, length);
    const BeReader r(bytes, "cmap format 13: groups overflow");
    Format13Subtable t;
    t.language = GM_TRY(r.u32(8));
    const std::uint64_t num_groups = GM_TRY(r.u32(12));
    if (!r.has(16, 12 * num_groups)) return std::unexpected(fail("cmap format 13: groups overflow"));
    view_groups(bytes, num_groups, t);
    for (std::size_t g = 0; g < t.start_codes.size(); ++g) {
        // The first group has no predecessor, and the short circuit keeps g - 1 from wrapping. The
        // comparison is strict: 10 to 20 followed by 20 to 30 is refused, as both would hold 20.
        const bool ordered = g == 0 || t.start_codes[g] > t.end_codes[g - 1];
        if (t.start_codes[g] > t.end_codes[g] || !ordered)
            return std::unexpected(fail("cmap format 13: invalid or unordered groups"));
    }
    return t;
}

// The default UVS table at `at` of the subtable `r` (length bytes long).
Status read_default_uvs(const BeReader& r, std::uint64_t at, VariationSelectorRecord& rec) {
    // Must precede the size check below, whose subtraction would wrap if fewer than four bytes
    // followed `at`.
    if (!r.has(at, 4)) return std::unexpected(fail("cmap format 14: default UVS count missing"));
    const std::uint64_t count = GM_TRY(r.u32(at));
    // Dividing the bytes left avoids a product and caps the reserve by real data: 30 bytes after
    // the count allow at most 7 records.
    if ((r.size() - at - 4) / 4 < count) return std::unexpected(fail("cmap format 14: default UVS records exceed length"));
    rec.default_ranges.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint32_t first = GM_TRY(r.u24(at + 4 + 4 * i));
        // The record stores how many code points follow the first, so 0x4E00 with 3 becomes the
        // inclusive range 0x4E00 to 0x4E03, and 0 means a single code point.
        const std::uint32_t last = first + GM_TRY(r.u8(at + 7 + 4 * i));
        if (last > UNICODE_MAX) return std::unexpected(fail("cmap format 14: default UVS range exceeds Unicode"));
        // Keeps the ranges ascending and disjoint. The test on i comes first because back() on an
        // empty vector is undefined.
        if (i > 0 && first <= rec.default_ranges.back().second)
            return std::unexpected(fail("cmap format 14: default UVS ranges out of order"));
        rec.default_ranges.emplace_back(first, last);
    }
    return {};
}

// Same scheme as the default table, but with 5-byte records: a 24-bit code point and a 16-bit
// glyph. The glyph number is stored as read, without comparison to a glyph count.
Status read_non_default_uvs(const BeReader& r, std::uint64_t at, VariationSelectorRecord& rec) {
    if (!r.has(at, 4)) return std::unexpected(fail("cmap format 14: non-default UVS count missing"));
    const std::uint64_t count = GM_TRY(r.u32(at));
    if ((r.size() - at - 4) / 5 < count)
        return std::unexpected(fail("cmap format 14: non-default UVS records exceed length"));
    rec.non_default_mappings.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint32_t code = GM_TRY(r.u24(at + 4 + 5 * i));
        const std::uint16_t glyph = GM_TRY(r.u16(at + 7 + 5 * i));
        if (code > UNICODE_MAX) return std::unexpected(fail("cmap format 14: non-default UVS codepoint exceeds Unicode"));
        // Equal codes are refused too, so a selector maps a code point to one glyph at most.
        if (i > 0 && code <= rec.non_default_mappings.back().first)
            return std::unexpected(fail("cmap format 14: non-default UVS mappings out of order"));
        rec.non_default_mappings.emplace_back(code, glyph);
    }
    return {};
}

// Takes a plain span because the records are decoded into vectors, so the result keeps no view of
// the table. An error in one record or UVS table discards the whole subtable.
Result<Format14Subtable> parse_format14(std::span<const std::uint8_t> table, std::size_t offset) {
    const std::size_t avail = table.size() - offset;
    if (avail < 10) return std::unexpected(fail("cmap format 14: too short"));
    const BeReader head(table.subspan(offset), "cmap format 14: too short");
    const std::uint32_t length = GM_TRY(head.u32(2));
    // The header is 10 bytes; this also keeps the subtraction of 10 below from wrapping.
    if (length <= 9) return std::unexpected(fail("cmap format 14: length too short"));
    if (length > avail) return std::unexpected(fail("cmap format 14: length exceeds data"));
    const BeReader r(table.subspan(offset, length), "cmap format 14: variation selector records exceed length");
    const std::uint64_t num_records = GM_TRY(r.u32(6));
    if ((std::uint64_t{length} - 10) / 11 < num_records)
        return std::unexpected(fail("cmap format 14: variation selector records exceed length"));
    Format14Subtable t;
    t.records.reserve(num_records);
    for (std::uint64_t i = 0; i < num_records; ++i) {
        const std::uint64_t at = 10 + 11 * i;
        VariationSelectorRecord rec;
        rec.selector = GM_TRY(r.u24(at));
        const std::uint32_t default_offset = GM_TRY(r.u32(at + 3));
        const std::uint32_t non_default_offset = GM_TRY(r.u32(at + 7));
        // Both offsets count from the start of the subtable. Zero passes here and means that the
        // table is absent.
        if (default_offset >= length || non_default_offset >= length)
            return std::unexpected(fail("cmap format 14: UVS table offset out of range"));
        // Starting from 0 makes the first record obey the same rule, so a selector of 0 is
        // refused.
        const std::uint32_t previous = i == 0 ? 0 : t.records.back().selector;
        if (rec.selector <= previous) return std::unexpected(fail("cmap format 14: variation selectors out of order"));
        // The flags tell an absent table from one that is present with no entries, which the empty
        // vectors alone could not.
        rec.has_default = default_offset != 0;
        rec.has_non_default = non_default_offset != 0;
        if (rec.has_default) GM_TRY_VOID(read_default_uvs(r, default_offset, rec));
        if (rec.has_non_default) GM_TRY_VOID(read_non_default_uvs(r, non_default_offset, rec));
        t.records.push_back(std::move(rec));
    }
    return t;
}

void warn_failed(std::uint16_t format, const FontError& e) {
    GM_LOG(log::Level::Warn, LOG_TARGET, "[cmap] format " + std::to_string(format) + " parse failed: " + e.display());
}

// What a record's subtable came to: fonts point several records (Unicode and Windows) at one
// subtable, which is then parsed once and copied, failing again with the same error. Only the
// first few subtables are remembered, so a table of thousands of records is not searched for each.
constexpr std::size_t REMEMBERED_SUBTABLES = 16;
// The offset and format form the key. The index is meaningful only while error is empty, and it is
// an index because the list may reallocate as it grows.
struct Parsed {
    std::size_t offset = 0;
    std::uint16_t format = 0;
    std::size_t index = 0;  // in its kind's list, when it parsed
    std::optional<FontError> error;
};

// The bytes a parsed subtable stands for. Every record gets its own entry, so thousands of
// records pointing at one large subtable (or at overlapping ones) would multiply it many times
// over; the parsed subtables of a table may stand for four times its size and 1 MiB more, about
// twice what real fonts need. (The arrays are views of the table, so a copy holds little, but
// format 14 is copied, and the rule decides which records a face keeps.)
std::uint64_t held_bytes(const Format4Subtable& t) {
    // The four segment arrays have equal length, so one size stands for all: 3 segments and 10
    // glyphs count as 2 * (12 + 10) = 44 bytes.
    return 2 * std::uint64_t{4 * t.end_codes.size() + t.glyph_ids.size()};
}
std::uint64_t held_bytes(const Format6Subtable& t) { return 2 * std::uint64_t{t.glyph_ids.size()}; }
// Serves formats 12 and 13 through their common base.
std::uint64_t held_bytes(const GroupSubtable& t) { return 12 * std::uint64_t{t.start_codes.size()}; }
std::uint64_t held_bytes(const Format14Subtable& t) {
    // Counts the decoded records rather than the source bytes; each range or mapping is a pair
    // taking 8 bytes.
    std::uint64_t n = sizeof(VariationSelectorRecord) * std::uint64_t{t.records.size()};
    for (const auto& r : t.records) n += 8 * std::uint64_t{r.default_ranges.size() + r.non_default_mappings.size()};
    return n;
}

// One budget is shared by all records of a table. A refused request leaves the remainder
// untouched, so a smaller subtable later on can still fit.
struct Budget {
    std::uint64_t left;
    // Takes a subtable's bytes from what is left, or fails.
    Status take(std::uint64_t n) {
        if (n > left) return std::unexpected(fail("cmap: parsed subtables exceed four times the table"));
        left -= n;
        return {};
    }
};

// Appends the subtable at `offset` to its list and its encoding record, or warns.
template <class Sub, class Parse>
void add(CmapTable& cmap, std::vector<Parsed>& parsed, Budget& budget, std::vector<Sub>& list, SubtableKind kind,
         std::uint16_t format, std::size_t offset, Parse&& parse, std::uint16_t platform_id, std::uint16_t encoding_id) {
    const auto seen = std::find_if(parsed.begin(), parsed.end(),
                                   [&](const Parsed& p) { return p.offset == offset && p.format == format; });
    const bool first = seen == parsed.end();
    // Yields a remembered error, a copy of a remembered subtable or a fresh parse. The lambda
    // gives GM_TRY_VOID a function returning a Result to leave, since add itself returns nothing
    // and must still go on to remember and warn.
    Result<Sub> sub = [&]() -> Result<Sub> {
        if (!first && seen->error) return std::unexpected(*seen->error);
        if (!first) {  // charged before it is copied
            GM_TRY_VOID(budget.take(held_bytes(list[seen->index])));
            return list[seen->index];
        }
        Result<Sub> s = parse();
        // The size is known only after parsing. A subtable refused here is remembered with the
        // budget error, so later records at the same offset fail without being parsed again.
        if (s) GM_TRY_VOID(budget.take(held_bytes(*s)));
        return s;
    }();
    // Must run before the push at the end: list.size() is at this point the index the new subtable
    // will get.
    if (first && parsed.size() < REMEMBERED_SUBTABLES)
        parsed.push_back({offset, format, list.size(), sub ? std::nullopt : std::optional<FontError>(sub.error())});
    if (!sub) {
        warn_failed(format, sub.error());
        return;
    }
    Sub s = std::move(*sub);
    // Set for each record, because a copied subtable still carries the ids of the record it was
    // first read for.
    s.platform_id = platform_id;
    s.encoding_id = encoding_id;
    std::uint32_t language = 0xFFFFFFFF;
    // Format14Subtable has no language member, so the branch must be discarded at compile time for
    // it.
    if constexpr (!std::is_same_v<Sub, Format14Subtable>) language = s.language;
    // Also before the push, so list.size() names the entry about to be added. The encodings keep
    // the order of the records in the table.
    cmap.encodings.push_back({kind, list.size(), language, platform_id, encoding_id, format});
    list.push_back(std::move(s));
}

}  // namespace

// Fails only when the header or the array of encoding records does not fit. Trouble inside a
// subtable skips its record, so a successful result may hold no encodings at all.
Result<CmapTable> parse_cmap(const BufferView& table) {
    const std::span<const std::uint8_t> bytes = table.span();
    const BeReader r(bytes, "cmap: encoding records overflow");
    if (!r.has(0, 4)) return std::unexpected(fail("cmap table too short"));
    const std::uint16_t num_tables = GM_TRY(r.u16(2));
    if (!r.has(4, 8 * std::uint64_t{num_tables})) return std::unexpected(fail("cmap: encoding records overflow"));
    CmapTable cmap;
    std::vector<Parsed> parsed;
    parsed.reserve(std::min<std::size_t>(num_tables, REMEMBERED_SUBTABLES));
    // A table of 100,000 bytes gets 400,000 + 1,048,576 = 1,448,576 bytes.
    Budget budget{4 * std::uint64_t{bytes.size()} + (std::uint64_t{1} << 20)};
    for (std::uint64_t i = 0; i < num_tables; ++i) {
        const std::uint64_t at = 4 + 8 * i;
        const std::uint16_t platform_id = GM_TRY(r.u16(at));
        const std::uint16_t encoding_id = GM_TRY(r.u16(at + 2));
        const std::uint64_t offset = GM_TRY(r.u32(at + 4));
        // A record without room for its format word is passed over silently. The parsers depend on
        // this check, as they subtract the offset from the table size without testing it.
        if (!r.has(offset, 2)) continue;
        const auto off = static_cast<std::size_t>(offset);
        const std::uint16_t format = GM_TRY(r.u16(offset));
        switch (format) {
            case 4:
                // The lambda captures by reference, which works because add calls it before
                // returning, and only when the subtable is not remembered.
                add(cmap, parsed, budget, cmap.format4, SubtableKind::Format4, format, off,
                    [&] { return parse_format4(table, off); }, platform_id, encoding_id);
                break;
            case 6:
                add(cmap, parsed, budget, cmap.format6, SubtableKind::Format6, format, off,
                    [&] { return parse_format6(table, off); }, platform_id, encoding_id);
                break;
            case 12:
                add(cmap, parsed, budget, cmap.format12, SubtableKind::Format12, format, off,
                    [&] { return parse_format12(table, off); }, platform_id, encoding_id);
                break;
            case 13:
                add(cmap, parsed, budget, cmap.format13, SubtableKind::Format13, format, off,
                    [&] { return parse_format13(table, off); }, platform_id, encoding_id);
                break;
            case 14:
                add(cmap, parsed, budget, cmap.format14, SubtableKind::Format14, format, off,
                    [&] { return parse_format14(bytes, off); }, platform_id, encoding_id);
                break;
            // Other formats cost only their own record.
            default:
                GM_LOG(log::Level::Warn, LOG_TARGET,
                       "[cmap] unsupported format " + std::to_string(format) + ": ignoring charmap record");
                break;
        }
    }
    return cmap;
}

Result<CmapTable> parse_cmap(std::span<const std::uint8_t> bytes) { return parse_cmap(BufferView::copy_of(bytes)); }

// Equal neighbours count as sorted. It must be called again if end_codes changes, or segment_for
// may run a binary search over unsorted values.
void Format4Subtable::note_order() noexcept { ends_sorted = std::is_sorted(end_codes.begin(), end_codes.end()); }

std::size_t Format4Subtable::segment_for(std::uint32_t code) const noexcept {
    // Both forms find the first end at or above the code; the search merely needs sorted ends.
    // With ends 40, 90 and 0xFFFF, code 41 and code 90 both give segment 1.
    const auto it = ends_sorted ? std::lower_bound(end_codes.begin(), end_codes.end(), code)
                                : std::find_if(end_codes.begin(), end_codes.end(), [&](std::uint16_t end) { return end >= code; });
    // The fallback serves codes above all the ends. On an empty list the subtraction would wrap,
    // which is why look_up skips such subtables.
    return it == end_codes.end() ? end_codes.size() - 1 : static_cast<std::size_t>(it - end_codes.begin());
}

bool GroupSubtable::in_order() const noexcept {
    // The fast path in group_for indexes end_codes by a position found in start_codes, so unequal
    // lists must never count as ordered.
    if (end_codes.size() != start_codes.size() || start_glyphs.size() != start_codes.size()) return false;
    if (start_codes.empty()) return true;
    std::uint32_t previous_start = start_codes[0], previous_end = end_codes[0];
    for (std::size_t g = 1; g < start_codes.size(); ++g) {
        const std::uint32_t start = start_codes[g];
        // Both tests are needed: after a reversed group from 50 to 40, a start of 45 lies above
        // the previous end yet below the previous start, and would break the search over the
        // starts.
        if (start <= previous_start || previous_end >= start) return false;
        previous_start = start;
        previous_end = end_codes[g];
    }
    return true;
}

std::optional<std::size_t> GroupSubtable::group_for(std::uint32_t code) const noexcept {
    if (ordered) {
        // Finds the first group starting above the code; the one before it is the only candidate.
        // With starts 10, 30 and 50, code 35 stops at index 2, so g is 1 and its end decides.
        const auto it = std::upper_bound(start_codes.begin(), start_codes.end(), code);
        // The code lies below the first start, and stepping back would wrap the index.
        if (it == start_codes.begin()) return std::nullopt;
        const auto g = static_cast<std::size_t>(it - start_codes.begin()) - 1;
        if (end_codes[g] < code) return std::nullopt;
        return g;
    }
    // Lists that differ in length are walked only as far as all three reach.
    const std::size_t n = std::min({start_codes.size(), end_codes.size(), start_glyphs.size()});
    for (std::size_t g = 0; g < n; ++g) {
        // List order decides here: with groups 100 to 200 and then 10 to 20, code 15 finds
        // nothing, because the first group already starts above it.
        if (start_codes[g] > code) return std::nullopt;
        if (end_codes[g] >= code) return g;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> Format4Subtable::char_index_in_segment(std::size_t segment,
                                                                    std::uint32_t code) const noexcept {
    // The caller promises a segment whose end is at or above the code; nothing here
    // relies on that promise.
    if (segment >= end_codes.size() || segment >= start_codes.size() || segment >= id_deltas.size() ||
        segment >= id_range_offsets.size())
        return std::nullopt;
    const std::uint32_t c16 = code & 0xFFFF;
    if (c16 < start_codes[segment]) return std::nullopt;
    std::uint32_t v = code;
    if (id_range_offsets[segment] != 0) {
        // The same index as in parse_format4, but signed, so an offset pointing before the glyph
        // array shows up as negative. With 3 segments, segment 1 starting at 10, a range offset of
        // 4 and code 12, it is 1 + 2 + 2 - 3 = 2.
        const std::int64_t i = static_cast<std::int64_t>(segment) + ((code - start_codes[segment]) & 0xFFFF) +
                               id_range_offsets[segment] / 2 - static_cast<std::int64_t>(end_codes.size());
        if (i < 0 || static_cast<std::uint64_t>(i) >= glyph_ids.size()) return std::nullopt;
        v = glyph_ids[static_cast<std::size_t>(i)];
        // Zero marks a missing glyph and must be caught before the delta is added, which would
        // turn it into some other glyph.
        if (v == 0) return std::nullopt;
    }
    // A delta of 0xFFE3 and code 65 give 0x10024 here; glyph_id later keeps the low 16 bits, glyph
    // 36.
    return static_cast<std::uint32_t>(id_deltas[segment] + v);
}

namespace {

// Carries the origin of the value along, because glyph_id treats a large sum and a large group
// value differently.
struct Lookup {
    std::uint32_t value;
    bool from_segment;  // a format-4 sum
};

std::optional<Lookup> look_up(const CmapTable& cmap, std::uint32_t code) noexcept {
    // Subtables are tried in list order, whatever their platform and encoding ids, and the first
    // hit wins. A group starting at 0x1F600 with glyph 500 gives 503 for 0x1F603.
    for (const Format12Subtable& t : cmap.format12) {
        if (const auto g = t.group_for(code)) return Lookup{t.start_glyphs[*g] + (code - t.start_codes[*g]), false};
    }
    // Format 4 holds 16-bit codes only; beyond them char_index_in_segment would compare just the
    // low half of the code.
    if (code >= 0x10000) return std::nullopt;
    for (const Format4Subtable& t : cmap.format4) {
        if (t.end_codes.empty()) continue;
        // A miss in one subtable moves on to the next, so a later one can fill the gaps of an
        // earlier one.
        if (auto v = t.char_index_in_segment(t.segment_for(code), code)) return Lookup{*v, true};
    }
    return std::nullopt;
}

}  // namespace

// Returns the value unreduced, so a format 4 sum may exceed 0xFFFF; use glyph_id where a glyph
// index is wanted.
std::optional<std::uint32_t> CmapTable::char_index(std::uint32_t code) const noexcept {
    const auto hit = look_up(*this, code);
    if (!hit) return std::nullopt;
    return hit->value;
}

std::optional<std::uint16_t> CmapTable::glyph_id(std::uint32_t code) const noexcept {
    const auto hit = look_up(*this, code);
    if (!hit) return std::nullopt;
    // A sum of exactly 0x10000 becomes glyph 0, which is returned as a hit and not as none.
    if (hit->from_segment) return static_cast<std::uint16_t>(hit->value & 0xFFFFU);
    if (hit->value > 0xFFFFU) return std::nullopt;
    return static_cast<std::uint16_t>(hit->value);
}

}  // namespace glyphmill::tt::cmap
