// Character maps: subtable checks and their warnings, lookups, and agreement with fontTools.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "test_util.hpp"
#include "tt/cmap.hpp"

namespace glyphmill::tt::cmap {
namespace cmap_test {

using test::Be;
using test::Bytes;
using test::CaptureSink;

// Field order follows the initializers in the cases below, not the subtable, which stores the
// segment ends ahead of the starts. A nonzero `range_offset` counts in bytes from the segment's
// own range-offset word.
struct Segment {
    std::uint16_t start, end, delta, range_offset;
};

// A format-4 subtable; `length` 0 means the real length.
Bytes format4(std::initializer_list<Segment> segments, std::initializer_list<std::uint16_t> glyphs = {},
              std::uint16_t length = 0) {
    const std::size_t n = segments.size();
    // 14 header bytes, a 2-byte pad, four 2-byte columns per segment and 2 bytes per glyph. GOOD4
    // has two segments and no glyphs, so it comes to 16 + 16 = 32 bytes.
    const std::size_t real = 16 + 8 * n + 2 * glyphs.size();
    Be b;
    // The segment count is stored doubled. The three search-helper words stay 0, and the good
    // cases still parse, so the parser must not come to depend on them.
    b.u16(4).u16(length ? length : real).u16(0).u16(2 * n).u16(0).u16(0).u16(0);
    // The layout is by column, hence one loop per field instead of one per segment. The zero word
    // after the ends is the format's pad; without it the starts and the columns after them would
    // be read 2 bytes off.
    for (const auto& s : segments) b.u16(s.end);
    b.u16(0);
    for (const auto& s : segments) b.u16(s.start);
    for (const auto& s : segments) b.u16(s.delta);
    for (const auto& s : segments) b.u16(s.range_offset);
    for (auto g : glyphs) b.u16(g);
    return b.out;
}

Bytes format6(std::uint16_t first, std::initializer_list<std::uint16_t> glyphs, std::uint16_t length = 0) {
    Be b;
    // The glyph count written is the real one even when `length` is overridden, so the two can
    // disagree: two glyphs need 14 bytes, and a length of 12 leaves the second one outside.
    b.u16(6).u16(length ? length : 10 + 2 * glyphs.size()).u16(0).u16(first).u16(glyphs.size());
    for (auto g : glyphs) b.u16(g);
    return b.out;
}

// One glyph field serves both formats: in format 12 it is the glyph of `start` and rises with the
// code, in format 13 the whole range shares it.
struct Group {
    std::uint32_t start, end, glyph;
};

// Formats 12 and 13; `length` 0 means the real length.
Bytes groups(std::uint16_t format, std::initializer_list<Group> gs, std::uint32_t length = 0,
             std::uint32_t num_groups = 0xFFFFFFFF) {
    // The default group count is 0xFFFFFFFF and not 0, so a case could still ask for a count of 0.
    // The header takes 2 + 2 + 4 + 4 + 4 = 16 bytes and a group takes 12.
    Be b;
    b.u16(format).u16(0).u32(length ? length : 16 + 12 * gs.size()).u32(0);
    b.u32(num_groups == 0xFFFFFFFF ? gs.size() : num_groups);
    for (const auto& g : gs) b.u32(g.start).u32(g.end).u32(g.glyph);
    return b.out;
}

// An empty list and an absent table differ: with its flag on, an empty list is written as a count
// of 0, while with the flag off no table is written and the record's offset is 0.
struct Uvs {
    std::uint32_t selector;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> defaults;  // (start, additional count)
    std::vector<std::pair<std::uint32_t, std::uint16_t>> mappings;
    bool has_default = true, has_mappings = true;
};

Bytes format14(const std::vector<Uvs>& records) {
    Be tables;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> offsets;
    // Offsets count from the start of the subtable, and the tables follow a 10-byte header and 11
    // bytes per record. With one record the first table therefore lies at 21, which the
    // handwritten and patched cases below rely on.
    const std::uint32_t base = 10 + 11 * static_cast<std::uint32_t>(records.size());
    for (const auto& r : records) {
        std::uint32_t d = 0, m = 0;
        if (r.has_default) {
            // The offset must be taken before the table is appended, since it is the size so far
            // that tells where this table begins.
            d = base + static_cast<std::uint32_t>(tables.size());
            tables.u32(r.defaults.size());
            for (auto [s, n] : r.defaults) tables.u24(s).u8(n);
        }
        if (r.has_mappings) {
            m = base + static_cast<std::uint32_t>(tables.size());
            tables.u32(r.mappings.size());
            for (auto [c, g] : r.mappings) tables.u24(c).u16(g);
        }
        offsets.emplace_back(d, m);
    }
    Be b;
    b.u16(14).u32(base + tables.size()).u32(records.size());
    // The records can be written only now, once the loop above has settled where their tables lie.
    for (std::size_t i = 0; i < records.size(); ++i) b.u24(records[i].selector).u32(offsets[i].first).u32(offsets[i].second);
    b.bytes(tables.out);
    return b.out;
}

// Setting `offset` lets a record point at another record's subtable or past the end of the table.
// Such a record can leave `subtable` empty and so adds no bytes.
struct Rec {
    std::uint16_t platform, encoding;
    Bytes subtable;
    std::optional<std::uint32_t> offset{};  // default: where the subtable is placed
};

Bytes cmap_table(const std::vector<Rec>& recs) {
    Be b;
    b.u16(0).u16(recs.size());
    // Subtables start right behind the 4-byte header and the 8-byte records: at 28 with three
    // records.
    std::size_t at = 4 + 8 * recs.size();
    for (const auto& r : recs) {
        b.u16(r.platform).u16(r.encoding).u32(r.offset.value_or(static_cast<std::uint32_t>(at)));
        // The position advances by the bytes this record contributes, whether or not its offset
        // was overridden, so default offsets stay right when the two kinds are mixed.
        at += r.subtable.size();
    }
    for (const auto& r : recs) b.bytes(r.subtable);
    return b.out;
}

// Delta 0 maps 0x41 to 0x43 onto glyph numbers equal to the codes. The last segment, 0xFFFF alone,
// is the terminal one that the parser insists on.
const Bytes GOOD4 = format4({{0x41, 0x43, 0, 0}, {0xFFFF, 0xFFFF, 1, 0}});

struct SubtableCase {
    const char* name;
    Bytes subtable;
    const char* warning;  // null: parsed
};

std::vector<SubtableCase> subtable_cases() {
    // With two segments, the glyph array starts 4 bytes after segment 0's range-offset word, so
    // offsets 1 and 2 fall short of it, and offset 4 with codes 0x41 to 0x42 needs two glyphs
    // where one is there. Format 12's length field is not enforced (0xFFFF0000 parses), but its
    // group count is held against the bytes present; format 13 has both checked. Format 13 ranges
    // include their ends, so 10 to 20 followed by 20 to 30 overlaps while 21 to 30 does not.
    return {
        {"f4_good", GOOD4, nullptr},
        {"f4_length_6", format4({{0xFFFF, 0xFFFF, 1, 0}}, {}, 6), "[cmap] format 4 parse failed: Invalid TrueType font: cmap format 4: too short"},
        {"f4_under_14_bytes", Bytes{0, 4, 0, 14, 0, 0, 0, 2, 0, 0, 0, 0, 0},
         "[cmap] format 4 parse failed: Invalid TrueType font: cmap format 4: too short"},
        {"f4_length_exceeds_data", format4({{0xFFFF, 0xFFFF, 1, 0}}, {}, 200),
         "[cmap] format 4 parse failed: Invalid TrueType font: cmap format 4: length exceeds data"},
        {"f4_no_terminal", format4({{0x41, 0xFFFE, 0, 0}}),
         "[cmap] format 4 parse failed: Invalid TrueType font: cmap format 4: missing terminal segment"},
        {"f4_zero_segments", format4({}), "[cmap] format 4 parse failed: Invalid TrueType font: cmap format 4: zero segments"},
        {"f4_arrays_exceed_length", format4({{0xFFFF, 0xFFFF, 1, 0}}, {}, 20),
         "[cmap] format 4 parse failed: Invalid TrueType font: cmap format 4: segment arrays exceed length"},
        {"f4_end_before_start", format4({{0x50, 0x40, 0, 4}, {0xFFFF, 0xFFFF, 1, 0}}, {7}),
         "[cmap] format 4 parse failed: Invalid TrueType font: cmap format 4: segment end precedes start"},
        // An end below the start is harmless without a range offset.
        {"f4_end_before_start_no_range", format4({{0x50, 0x40, 0, 0}, {0xFFFF, 0xFFFF, 1, 0}}), nullptr},
        {"f4_range_before_glyphs", format4({{0x41, 0x41, 0, 2}, {0xFFFF, 0xFFFF, 1, 0}}, {7}),
         "[cmap] format 4 parse failed: Invalid TrueType font: cmap format 4: range offset precedes glyph array"},
        {"f4_range_offset_one", format4({{0x41, 0x41, 0, 1}, {0xFFFF, 0xFFFF, 1, 0}}, {7}),
         "[cmap] format 4 parse failed: Invalid TrueType font: cmap format 4: range offset precedes glyph array"},
        {"f4_range_past_glyphs", format4({{0x41, 0x42, 0, 4}, {0xFFFF, 0xFFFF, 1, 0}}, {7}),
         "[cmap] format 4 parse failed: Invalid TrueType font: cmap format 4: range offset exceeds glyph array"},
        {"f6_good", format6(0x61, {1, 0, 3}), nullptr},
        {"f6_under_10_bytes", Bytes{0, 6, 0, 10, 0, 0, 0, 0, 0},
         "[cmap] format 6 parse failed: Invalid TrueType font: cmap format 6: too short"},
        {"f6_length_exceeds_data", format6(0, {1}, 100),
         "[cmap] format 6 parse failed: Invalid TrueType font: cmap format 6: length exceeds data"},
        {"f6_length_9", format6(0, {1}, 9), "[cmap] format 6 parse failed: Invalid TrueType font: cmap format 6: length too short"},
        {"f6_glyphs_exceed_length", format6(0, {1, 2}, 12),
         "[cmap] format 6 parse failed: Invalid TrueType font: cmap format 6: glyph array exceeds length"},
        {"f12_length_field_0", groups(12, {{0x41, 0x43, 1}}, 0xFFFF0000), nullptr},
        {"f12_under_16_bytes", Bytes{0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "[cmap] format 12 parse failed: Invalid TrueType font: cmap format 12: too short"},
        {"f12_groups_overflow", groups(12, {{0x41, 0x43, 1}}, 0, 2),
         "[cmap] format 12 parse failed: Invalid TrueType font: cmap format 12: groups overflow"},
        {"f13_touching_groups", groups(13, {{10, 20, 1}, {20, 30, 2}}),
         "[cmap] format 13 parse failed: Invalid TrueType font: cmap format 13: invalid or unordered groups"},
        {"f13_adjacent_groups", groups(13, {{10, 20, 1}, {21, 30, 2}}), nullptr},
        {"f13_start_after_end", groups(13, {{30, 20, 1}}),
         "[cmap] format 13 parse failed: Invalid TrueType font: cmap format 13: invalid or unordered groups"},
        {"f13_under_16_bytes", Bytes{0, 13, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0},
         "[cmap] format 13 parse failed: Invalid TrueType font: cmap format 13: too short"},
        {"f13_length_exceeds_data", groups(13, {{10, 20, 1}}, 100),
         "[cmap] format 13 parse failed: Invalid TrueType font: cmap format 13: length exceeds data"},
        {"f13_truncated_header", groups(13, {}, 15),
         "[cmap] format 13 parse failed: Invalid TrueType font: cmap format 13: truncated header"},
        {"f13_groups_overflow", groups(13, {{10, 20, 1}}, 16),
         "[cmap] format 13 parse failed: Invalid TrueType font: cmap format 13: groups overflow"},
        {"f14_good", format14({{0xFE00, {{0x41, 2}}, {{0x50, 9}}}, {0xFE01, {}, {}, false, false}}), nullptr},
        {"f14_empty", format14({}), nullptr},
        {"f14_selector_0", format14({{0, {{0x41, 0}}, {}, true, false}}),
         "[cmap] format 14 parse failed: Invalid TrueType font: cmap format 14: variation selectors out of order"},
        {"f14_selectors_repeat", format14({{0xFE00, {}, {}, false, false}, {0xFE00, {}, {}, false, false}}),
         "[cmap] format 14 parse failed: Invalid TrueType font: cmap format 14: variation selectors out of order"},
        {"f14_under_10_bytes", Bytes{0, 14, 0, 0, 0, 10, 0, 0, 0},
         "[cmap] format 14 parse failed: Invalid TrueType font: cmap format 14: too short"},
        {"f14_length_9", Bytes{0, 14, 0, 0, 0, 9, 0, 0, 0, 0},
         "[cmap] format 14 parse failed: Invalid TrueType font: cmap format 14: length too short"},
        {"f14_length_exceeds_data", Bytes{0, 14, 0, 0, 0, 11, 0, 0, 0, 0},
         "[cmap] format 14 parse failed: Invalid TrueType font: cmap format 14: length exceeds data"},
        {"f14_records_exceed_length", Bytes{0, 14, 0, 0, 0, 20, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "[cmap] format 14 parse failed: Invalid TrueType font: cmap format 14: variation selector records exceed length"},
        {"f14_offset_out_of_range",
         Bytes{0, 14, 0, 0, 0, 21, 0, 0, 0, 1, 0, 0xFE, 0, 0, 0, 0, 21, 0, 0, 0, 0},
         "[cmap] format 14 parse failed: Invalid TrueType font: cmap format 14: UVS table offset out of range"},
        {"f14_default_count_missing",
         Bytes{0, 14, 0, 0, 0, 23, 0, 0, 0, 1, 0, 0xFE, 0, 0, 0, 0, 21, 0, 0, 0, 0, 0, 0},
         "[cmap] format 14 parse failed: Invalid TrueType font: cmap format 14: default UVS count missing"},
        {"f14_default_records_exceed", [] {
             // Patching a well-formed subtable leaves the count as its one fault: the length of 29
             // bytes holds one 4-byte range after the count, and two ranges would need 33.
             Bytes b = format14({{0xFE00, {{0x41, 0}}, {}, true, false}});
             b[24] = 2;  // the low byte of the count of the default table at 21
             return b;
         }(),
         "[cmap] format 14 parse failed: Invalid TrueType font: cmap format 14: default UVS records exceed length"},
        {"f14_default_beyond_unicode", format14({{0xFE00, {{0x10FFFF, 1}}, {}, true, false}}),
         "[cmap] format 14 parse failed: Invalid TrueType font: cmap format 14: default UVS range exceeds Unicode"},
        {"f14_default_unordered", format14({{0xFE00, {{0x41, 2}, {0x43, 0}}, {}, true, false}}),
         "[cmap] format 14 parse failed: Invalid TrueType font: cmap format 14: default UVS ranges out of order"},
        {"f14_mappings_count_missing",
         Bytes{0, 14, 0, 0, 0, 23, 0, 0, 0, 1, 0, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0, 21, 0, 0},
         "[cmap] format 14 parse failed: Invalid TrueType font: cmap format 14: non-default UVS count missing"},
        {"f14_mappings_exceed", [] {
             Bytes b = format14({{0xFE00, {}, {{0x41, 3}}, false, true}});
             // With no default table, the mappings table takes its place at 21, so the low byte of
             // its count is again byte 24. Two 5-byte mappings would end at 35, and the subtable
             // has 30 bytes.
             b[24] = 2;
             return b;
         }(),
         "[cmap] format 14 parse failed: Invalid TrueType font: cmap format 14: non-default UVS records exceed length"},
        {"f14_mapping_beyond_unicode", format14({{0xFE00, {}, {{0x110000, 3}}, false, true}}),
         "[cmap] format 14 parse failed: Invalid TrueType font: cmap format 14: non-default UVS codepoint exceeds Unicode"},
        {"f14_mappings_unordered", format14({{0xFE00, {}, {{0x42, 3}, {0x42, 4}}, false, true}}),
         "[cmap] format 14 parse failed: Invalid TrueType font: cmap format 14: non-default UVS mappings out of order"},
        {"format_0", [] {
             Be b;
             // 262 is the true size, 6 header bytes and 256 glyph bytes, so what gets the record
             // dropped is its format and not a bad length.
             b.u16(0).u16(262).u16(0).zeros(256);
             return b.out;
         }(),
         "[cmap] unsupported format 0: ignoring charmap record"},
        {"format_2", Bytes{0, 2, 0, 6, 0, 0}, "[cmap] unsupported format 2: ignoring charmap record"},
    };
}

TEST(Cmap, EachSubtableIsParsedOrDroppedWithItsWarning) {
    for (const auto& c : subtable_cases()) {
        CaptureSink sink;
        // The case comes last (so that it ends the table) after two good subtables, which survive it.
        const auto t = parse_cmap(cmap_table({{0, 3, GOOD4}, {3, 1, GOOD4}, {3, 1, c.subtable}}));
        // A malformed subtable costs its own record and not the table, so parsing has to succeed
        // for the failing cases too.
        ASSERT_TRUE(t.has_value()) << c.name;
        const std::size_t want = c.warning ? 2 : 3;
        EXPECT_EQ(t->encodings.size(), want) << c.name;
        if (c.warning) {
            // This has to be an ASSERT, since the checks below read the first record. The count
            // also shows that the two good subtables logged nothing.
            ASSERT_EQ(sink.records.size(), 1u) << c.name;
            EXPECT_EQ(sink.records[0].message, c.warning) << c.name;
            EXPECT_EQ(sink.records[0].target, "glyphmill::tt::cmap");
            EXPECT_EQ(sink.records[0].level, log::Level::Warn);
        } else {
            // Reading the first record here does no harm when the list is empty: gtest evaluates
            // the streamed text only after the check has failed, and then there is a record.
            EXPECT_TRUE(sink.records.empty()) << c.name << ": " << sink.records[0].message;
        }
    }
}

// Records pointing at one subtable (parsed once, then copied) get what a record of its own gets,
// a failure included: the same entry each, or the same warning each.
TEST(Cmap, ASharedSubtableGivesEachRecordWhatOneRecordGets) {
    for (const auto& c : subtable_cases()) {
        CaptureSink one_sink;
        const auto one = parse_cmap(cmap_table({{0, 3, c.subtable}}));
        // Kept as a copy, to be compared with what the second parse reports to its own sink.
        const auto one_records = one_sink.records;
        CaptureSink sink;
        // The first record's subtable lies at 4 + 8 * 3 = 28, and all three records are given that
        // offset. It also ends the table, as it does in the single-record parse, so truncated
        // cases run into the same end.
        const std::uint32_t at = 4 + 8 * 3;
        const auto shared = parse_cmap(cmap_table({{0, 3, c.subtable, at}, {3, 1, {}, at}, {3, 10, {}, at}}));
        ASSERT_TRUE(one.has_value() && shared.has_value()) << c.name;
        ASSERT_EQ(sink.records.size(), 3 * one_records.size()) << c.name;
        // The first single-record warning is read only when the shared parse logged something, and
        // the count check above then guarantees that it exists.
        for (std::size_t i = 0; i < sink.records.size(); ++i) EXPECT_EQ(sink.records[i].message, one_records[0].message);
        ASSERT_EQ(shared->encodings.size(), 3 * one->encodings.size()) << c.name;
        // A dropped subtable leaves no entry to compare with, and the code below reads the first
        // one.
        if (one->encodings.empty()) continue;
        const std::uint16_t encodings[] = {3, 1, 10};
        for (std::size_t i = 0; i < 3; ++i) {
            // Start from the single result and change just what depends on the record. Kind,
            // language and format must come out the same.
            CmapEncoding want = one->encodings[0];
            // The index counts within the list of one format. All three records share a format, so
            // here it equals the record's position.
            want.index = i;
            want.platform_id = i == 0 ? 0 : 3;
            want.encoding_id = encodings[i];
            EXPECT_EQ(shared->encodings[i], want) << c.name;
        }
        // Runs for all five lists although a case fills one of them. For the others the check is 0
        // == 3 * 0 and the loop makes no pass, so the first element of an empty list is not read.
        // A failed ASSERT leaves this lambda, not the test.
        const auto same = [&](const auto& list, const auto& ones) {
            ASSERT_EQ(list.size(), 3 * ones.size()) << c.name;
            for (std::size_t i = 0; i < list.size(); ++i) {
                auto want = ones[0];
                want.platform_id = shared->encodings[i].platform_id;
                want.encoding_id = shared->encodings[i].encoding_id;
                EXPECT_EQ(list[i], want) << c.name;
            }
        };
        same(shared->format4, one->format4);
        same(shared->format6, one->format6);
        same(shared->format12, one->format12);
        same(shared->format13, one->format13);
        same(shared->format14, one->format14);
    }
}

// Records pointing at one large subtable each get a copy until the copies hold four times the
// table and 1 MiB more; the rest are dropped with a warning, so a small table cannot make the
// engine hold gigabytes.
TEST(Cmap, CopiesOfASharedSubtableStopAtTheTablesBudget) {
    constexpr std::uint32_t GROUPS = 20000, RECORDS = 12;
    Be big;
    big.u16(12).u16(0).u32(16 + 12 * GROUPS).u32(0).u32(GROUPS);
    // Groups one code wide on even codes, 0, 2, 4 and so on, ascend without touching, so the group
    // order is valid and the budget is the one thing that can drop a record.
    for (std::uint32_t g = 0; g < GROUPS; ++g) big.u32(2 * g).u32(2 * g).u32(1);
    const std::uint32_t at = 4 + 8 * RECORDS;
    // The first record carries the bytes and the others point at them, so the table stays at 100 +
    // 240016 = 240116 bytes however many parsed copies are asked for.
    std::vector<Rec> recs = {{3, 10, big.out, at}};
    for (std::uint32_t i = 1; i < RECORDS; ++i) recs.push_back({0, static_cast<std::uint16_t>(i), {}, at});
    const Bytes table = cmap_table(recs);
    CaptureSink sink;
    const auto t = parse_cmap(table);
    ASSERT_TRUE(t.has_value());
    // (4 * table + 1 MiB) / (12 bytes a group) whole copies.
    const std::size_t kept = (4 * table.size() + (1U << 20)) / (12 * GROUPS);
    // Pins the formula to a number, so that a change to the constants which moves the limit shows
    // up here.
    EXPECT_EQ(kept, 8u);
    EXPECT_EQ(t->encodings.size(), kept);
    EXPECT_EQ(t->format12.size(), kept);
    // Code 39998 belongs to the last group, so finding it shows that the copies are kept whole and
    // not cut to fit the budget.
    EXPECT_EQ(t->glyph_id(2 * (GROUPS - 1)), 1);
    ASSERT_EQ(sink.records.size(), RECORDS - kept);
    for (const auto& r : sink.records)
        EXPECT_EQ(r.message, "[cmap] format 12 parse failed: Invalid TrueType font: cmap: parsed subtables exceed four "
                             "times the table");
}

TEST(Cmap, OnlyAShortHeaderOrRecordArrayFailsTheTable) {
    // One byte less than the 4-byte header of version and record count.
    EXPECT_EQ(parse_cmap(Bytes{0, 0, 0}).error(), FontError::invalid_truetype_font("cmap table too short"));
    // The count says two records, which need 4 + 16 = 20 bytes, and 12 are there. The one complete
    // record does not save the table.
    EXPECT_EQ(parse_cmap(Bytes{0, 0, 0, 2, 0, 3, 0, 1, 0, 0, 0, 12}).error(),
              FontError::invalid_truetype_font("cmap: encoding records overflow"));
    // A record whose subtable offset lies past the end is dropped without a word.
    CaptureSink sink;
    // The table is 52 bytes long, so both offsets miss it, one by a wide margin and one with the
    // largest value the field can hold. This differs from a malformed subtable inside the table,
    // which does warn.
    const auto t = parse_cmap(cmap_table({{3, 1, GOOD4, 0xFFFFFFFF}, {3, 1, {}, 0x7FFF}}));
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(t->encodings.empty());
    EXPECT_TRUE(sink.records.empty());
}

TEST(Cmap, WarningsAreNotBuiltWithoutASink) {
    // The sink is shared by the whole process, so the previous one has to be put back at the end
    // or later tests would run without it. The checks in between are EXPECTs, which do not return
    // early, so the restoring line is reached even when one fails.
    log::Sink* previous = log::set_sink(nullptr);
    EXPECT_FALSE(log::enabled(log::Level::Warn));
    EXPECT_TRUE(parse_cmap(cmap_table({{3, 1, Bytes{0, 2, 0, 6, 0, 0}}})).has_value());
    log::set_sink(previous);
}

TEST(Cmap, EncodingsListKindIndexLanguageAndFormat) {
    const Bytes f4_lang = [] {
        // Works on a copy, because GOOD4 is shared by other tests. The language is the word at
        // bytes 4 and 5.
        Bytes b = GOOD4;
        b[5] = 7;  // language
        return b;
    }();
    // The last record has no bytes of its own: 4 + 8 * 6 = 52 is where the first subtable lies, so
    // both yield a format 4 entry with language 7.
    const auto t = parse_cmap(cmap_table({{0, 3, f4_lang}, {1, 0, format6(0x61, {1, 0, 3})},
                                          {0, 4, groups(12, {{0x41, 0x43, 1}})}, {0, 6, groups(13, {{0x20000, 0x2000F, 9}})},
                                          {0, 5, format14({{0xFE00, {{0x41, 0}}, {}, true, false}})}, {3, 1, {}, 4 + 8 * 6}}));
    ASSERT_TRUE(t.has_value());
    // Entries keep the order of the records, which are not sorted here, and the second field is
    // the position within the list of that format, hence 1 for the second format 4 entry. Format
    // 14 has no language field and reports 0xFFFFFFFF.
    const std::vector<CmapEncoding> want = {
        {SubtableKind::Format4, 0, 7, 0, 3, 4},     {SubtableKind::Format6, 0, 0, 1, 0, 6},
        {SubtableKind::Format12, 0, 0, 0, 4, 12},   {SubtableKind::Format13, 0, 0, 0, 6, 13},
        {SubtableKind::Format14, 0, 0xFFFFFFFF, 0, 5, 14}, {SubtableKind::Format4, 1, 7, 3, 1, 4},
    };
    EXPECT_EQ(t->encodings, want);
    // Two records sharing a subtable get a copy each, with their own platform and encoding.
    ASSERT_EQ(t->format4.size(), 2u);
    EXPECT_EQ(t->format4[0].end_codes, t->format4[1].end_codes);
    EXPECT_EQ(t->format4[1].platform_id, 3);
    EXPECT_EQ(t->format6[0].first_code, 0x61);
    EXPECT_EQ(t->format6[0].glyph_ids, (std::vector<std::uint16_t>{1, 0, 3}));
    EXPECT_EQ(t->format13[0].start_glyphs, std::vector<std::uint32_t>{9});
    ASSERT_EQ(t->format14[0].records.size(), 1u);
    // The file stores a start and a count of further codes; the parser keeps the first and last
    // code, so (0x41, 0) becomes 0x41 to 0x41.
    EXPECT_EQ(t->format14[0].records[0].default_ranges, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x41, 0x41}}));
    EXPECT_TRUE(t->format14[0].records[0].has_default);
    EXPECT_FALSE(t->format14[0].records[0].has_non_default);
}

// Parsing notes whether the segment ends ascend: ascending ends are searched, others walked,
// which answers differently when they do not ascend.
TEST(Cmap, ParsedSegmentsAreSearchedOnlyWhenTheirEndsAscend) {
    // 0x70 lies in 0x61 to 0x7A, whose delta is 2, which gives 0x72.
    const auto sorted = parse_cmap(cmap_table({{3, 1, format4({{0x41, 0x5A, 1, 0}, {0x61, 0x7A, 2, 0}, {0xFFFF, 0xFFFF, 1, 0}})}}));
    ASSERT_TRUE(sorted.has_value());
    EXPECT_TRUE(sorted->format4[0].ends_sorted);
    EXPECT_EQ(sorted->char_index(0x70), 0x72u);
    // The same segments with the first two swapped. The segment 0x41 to 0x5A would map 0x41 to
    // 0x42, but the walk stops at the first end that is not below the code, 0x7A, and does not go
    // on when that segment starts too high.
    const auto unsorted = parse_cmap(cmap_table({{3, 1, format4({{0x61, 0x7A, 2, 0}, {0x41, 0x5A, 1, 0}, {0xFFFF, 0xFFFF, 1, 0}})}}));
    ASSERT_TRUE(unsorted.has_value());
    EXPECT_FALSE(unsorted->format4[0].ends_sorted);
    EXPECT_EQ(unsorted->char_index(0x70), 0x72u);       // the walk's first segment ending at or above it
    EXPECT_EQ(unsorted->char_index(0x41), std::nullopt);  // that segment starts above it
}

TEST(Cmap, Format4SegmentValuesAreNotReducedModulo65536) {
    const auto t = parse_cmap(cmap_table({{3, 1, format4({{0x41, 0x5A, 0xFFFF, 0}, {0xFFFF, 0xFFFF, 1, 0}})}}));
    ASSERT_TRUE(t.has_value());
    // 0x41 + 0xFFFF is 0x10040, and the carry is kept. A caller that wants a glyph number has to
    // take the low 16 bits, 0x40 here.
    EXPECT_EQ(t->format4[0].char_index_in_segment(0, 0x41), 0x10040u);
    EXPECT_EQ(t->char_index(0x41), 0x10040u);
    EXPECT_EQ(*t->char_index(0x41) & 0xFFFF, 0x40u);
    EXPECT_EQ(t->char_index(0x40), std::nullopt);  // below the segment's start
    EXPECT_EQ(t->char_index(0x1F600), std::nullopt);  // format 4 holds no code above 0xFFFF
}

TEST(Cmap, SegmentLookupThroughTheGlyphArrayStaysInside) {
    // Segment 0: 'a'..'c' through the glyph array; segment 1 the terminal one.
    const auto t = parse_cmap(cmap_table({{3, 1, format4({{0x61, 0x63, 2, 4}, {0xFFFF, 0xFFFF, 1, 0}}, {10, 0, 12})}}));
    ASSERT_TRUE(t.has_value());
    const Format4Subtable& f = t->format4[0];
    // The delta is added to the glyph found in the array: 10 + 2 for 'a' and 12 + 2 for 'c'. A 0
    // in the array means no glyph and is tested before the delta, or 'b' would come out as 2.
    EXPECT_EQ(f.char_index_in_segment(0, 0x61), 12u);
    EXPECT_EQ(f.char_index_in_segment(0, 0x62), std::nullopt);  // glyph 0
    EXPECT_EQ(f.char_index_in_segment(0, 0x63), 14u);
    // Callers that break the promise (a code past the segment's end, a segment that does not
    // exist) get none rather than a read outside the lists.
    EXPECT_EQ(f.char_index_in_segment(0, 0x64), std::nullopt);
    EXPECT_EQ(f.char_index_in_segment(0, 0xFFFF), std::nullopt);
    EXPECT_EQ(f.char_index_in_segment(2, 0x61), std::nullopt);
    EXPECT_EQ(f.char_index_in_segment(std::size_t(-1), 0x61), std::nullopt);
}

TEST(Cmap, CharIndexTakesFormat12BeforeFormat4) {
    // The format 4 record comes first in the table, so the 200 expected for 0x41 shows that
    // precedence goes by format and not by record order.
    const auto t = parse_cmap(cmap_table({{3, 1, GOOD4}, {3, 10, groups(12, {{0x30, 0x39, 100}, {0x41, 0x41, 200}, {0x1F600, 0x1F601, 300}})}}));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->char_index(0x41), 200u);          // format 12 first
    EXPECT_EQ(t->char_index(0x42), 0x42u);         // then format 4 (delta 0, no range)
    EXPECT_EQ(t->char_index(0x35), 105u);
    EXPECT_EQ(t->char_index(0x1F601), 301u);
    EXPECT_EQ(t->char_index(0x1F602), std::nullopt);
    // 0xFFFF + 1 is 0x10000, which is glyph 0 in its low 16 bits. A result that holds a value is
    // therefore not yet proof of a mapped code.
    EXPECT_EQ(t->char_index(0xFFFF), 0x10000u);    // the terminal segment's delta 1
}

TEST(Cmap, FontToolsBuiltSubtablesOfEveryFormat) {
    const Bytes font = test::read_fixture("tiny_cmaps.ttf");
    ASSERT_FALSE(font.empty());
    const auto fd = test::font_data_from_sfnt(font);
    // A reference into `fd`, which must outlive it.
    const CmapTable& t = fd->cmap;
    ASSERT_EQ(t.encodings.size(), 5u);
    const std::vector<std::uint16_t> formats = {4, 12, 14, 13, 6};  // fontTools sorts the records
    for (std::size_t i = 0; i < formats.size(); ++i) EXPECT_EQ(t.encodings[i].format, formats[i]) << i;
    // Glyph order: .notdef A B C han emoji last varA.
    EXPECT_EQ(t.char_index(0x41), 1u);
    EXPECT_EQ(t.char_index(0x4E00), 4u);
    EXPECT_EQ(t.char_index(0x1F600), 5u);
    // The code lies inside the format 13 range checked below, 0x20000 to 0x2000F, and still finds
    // nothing.
    EXPECT_EQ(t.char_index(0x20005), std::nullopt);  // format 13 plays no part in lookups
    EXPECT_EQ(t.format13[0].start_codes, std::vector<std::uint32_t>{0x20000});
    EXPECT_EQ(t.format13[0].end_codes, std::vector<std::uint32_t>{0x2000F});
    EXPECT_EQ(t.format13[0].start_glyphs, std::vector<std::uint32_t>{6});
    EXPECT_EQ(t.format6[0].first_code, 0x61);
    EXPECT_EQ(t.format6[0].glyph_ids, (std::vector<std::uint16_t>{1, 0, 3}));
    ASSERT_EQ(t.format14[0].records.size(), 2u);
    const auto& fe00 = t.format14[0].records[0];
    EXPECT_EQ(fe00.selector, 0xFE00u);
    EXPECT_EQ(fe00.default_ranges, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x41, 0x41}}));
    EXPECT_EQ(fe00.non_default_mappings, (std::vector<std::pair<std::uint32_t, std::uint16_t>>{{0x42, 7}}));
    EXPECT_EQ(t.format14[0].records[1].selector, 0xFE01u);
    EXPECT_FALSE(t.format14[0].records[1].has_non_default);
}

// Every code point fontTools maps in DejaVu Sans maps to the same glyph here, through the
// whole table (format 12 first) and through its (3, 1) format-4 subtable alone.
TEST(Cmap, LookupsEqualFontToolsOnDejaVuSans) {
    const Bytes font = test::read_file(test::DEJAVU_SANS);
    if (font.empty()) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    std::ifstream golden(test::fixture_path("dejavu_sans_cmap.txt"));
    std::string word;
    std::size_t size = 0;
    golden >> word >> size;
    // If the golden file cannot be opened, the size stays 0 and the test is skipped here too,
    // since the font is known not to be empty.
    if (size != font.size()) GTEST_SKIP() << "the installed DejaVu Sans differs from the one the golden was made from";
    const auto fd = test::font_data_from_sfnt(font);
    const CmapTable& full = fd->cmap;
    // A table filled with just this one subtable has no format 12 groups, so its lookups have to
    // go through format 4.
    CmapTable bmp;
    for (std::size_t i = 0; i < full.encodings.size(); ++i) {
        const auto& e = full.encodings[i];
        // The index counts within the list of the entry's own format, so this relies on the font's
        // (3, 1) record being format 4.
        if (e.platform_id == 3 && e.encoding_id == 1) bmp.format4.push_back(full.format4[e.index]);
    }
    ASSERT_EQ(bmp.format4.size(), 1u);
    std::size_t checked = 0;
    std::uint32_t previous = 0;
    std::string code_hex;
    std::uint32_t best = 0, via4 = 0;
    // Each line holds a code in hex, then the glyph from the whole table and the glyph from format
    // 4, both in decimal. The loop ends at the first read that fails, the end of the file
    // included.
    while (golden >> code_hex >> best >> via4) {
        const auto code = static_cast<std::uint32_t>(std::stoul(code_hex, nullptr, 16));
        // No result counts as glyph 0, and the mask takes off the carry that format 4 deltas can
        // leave.
        EXPECT_EQ(full.char_index(code).value_or(0) & 0xFFFF, best) << std::hex << code;
        EXPECT_EQ(bmp.char_index(code).value_or(0) & 0xFFFF, via4) << std::hex << code;
        // Code points between two mapped ones map to nothing.
        for (std::uint32_t gap = previous + 1; gap < code && gap < previous + 64; ++gap) {
            // Looks at no more than 63 codes after the previous one, which keeps large holes
            // cheap: between 0x7E and 0xA0 it would try 0x7F to 0x9F. The codes must ascend in the
            // golden file, otherwise a gap could hold a mapped code.
            EXPECT_EQ(full.char_index(gap).value_or(0) & 0xFFFF, 0u) << std::hex << gap;
            EXPECT_EQ(bmp.char_index(gap).value_or(0) & 0xFFFF, 0u) << std::hex << gap;
        }
        // Has to follow the gap loop, which still needs the code before this one.
        previous = code;
        ++checked;
    }
    // Without a minimum, a golden file that broke off after its first line would pass with nothing
    // compared.
    EXPECT_GT(checked, 5000u);
}

}  // namespace cmap_test
}  // namespace glyphmill::tt::cmap
