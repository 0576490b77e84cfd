// The item variation store, HVAR and MVAR.

#include <gtest/gtest.h>

#include <algorithm>

#include "be_reader.hpp"
#include "test_util.hpp"
#include "tt/hvar.hpp"
#include "tt/mvar.hpp"
#include "tt/varstore.hpp"

namespace glyphmill::tt::varstore {
namespace varstore_test {

using test::Be;
using test::Bytes;

// Builds item variation stores as bytes and checks which ones the parser accepts, which deltas
// they yield and how HVAR and MVAR point into them. A test describes regions and subtables,
// store() lays them out with computed offsets, and the result is parsed alone or placed behind an
// HVAR or MVAR header. A lookup goes by outer index (subtable), inner index (row) and location;
// each region scales its delta, and the sum is rounded. Failure cases patch a valid table or spell
// out a short one.
struct Region {
    std::vector<std::array<std::int16_t, 3>> axes;  // F2Dot14 (start, peak, end)
};

// One subtable. The row bytes are copied as given and not compared with the counts, which lets a
// test make them disagree.
struct Data {
    std::uint16_t items;
    // The low bits count the wide deltas at the start of a row; 0x8000 doubles the width of both
    // kinds, from 2 and 1 bytes to 4 and 2.
    std::uint16_t word_delta_count;
    std::vector<std::uint16_t> regions;
    Bytes rows;
};

// A store with one or more subtables, at offset 0.
Bytes store(std::uint16_t axis_count, const std::vector<Region>& regions, const std::vector<Data>& data) {
    // Built in two parts because the offsets come before the subtables but depend on their sizes.
    Be head, body;
    // Format, region offset and subtable count take 8 bytes, then 4 per offset: 12 with one
    // subtable. The region list starts right there.
    const std::uint32_t header = 8 + 4 * static_cast<std::uint32_t>(data.size());
    body.u16(axis_count).u16(regions.size());
    for (const auto& r : regions)
        for (const auto& a : r.axes) body.u16(static_cast<std::uint16_t>(a[0])).u16(static_cast<std::uint16_t>(a[1])).u16(static_cast<std::uint16_t>(a[2]));
    std::vector<std::uint32_t> offsets;
    for (const auto& d : data) {
        // Must be taken before the subtable is appended, while the body size still marks its
        // start.
        offsets.push_back(header + static_cast<std::uint32_t>(body.size()));
        body.u16(d.items).u16(d.word_delta_count).u16(d.regions.size());
        for (auto r : d.regions) body.u16(r);
        body.bytes(d.rows);
    }
    head.u16(1).u32(header).u16(data.size());
    for (auto o : offsets) head.u32(o);
    head.bytes(body.out);
    return head.out;
}

TEST(ItemVariationStore, DeltasAndScalars) {
    // One axis; region 0 peaks at +1 (0..1), region 1 at -0.5 (-1..0), region 2 neutral (start < 0 < end).
    const Bytes bytes = store(1, {{{{0, 0x4000, 0x4000}}}, {{{-0x4000, -0x2000, 0}}}, {{{-0x4000, 0x2000, 0x4000}}}},
                              {{2, 0, {0, 1, 2}, {100, 0xF6, 7, 0x80, 0x7F, 0}}});
    const auto s = ItemVariationStore::parse(bytes, 0, 1).value();
    EXPECT_EQ(s.regions[2][0].peak, 0);  // zeroed: neutral
    // Three regions and no wide deltas: one byte each. The two rows are 100, -10, 7 and -128, 127,
    // 0.
    EXPECT_EQ(s.data[0].row_size(), 3u);
    using C = std::vector<std::int16_t>;
    EXPECT_EQ(ItemVariationStore::item_delta(s, 0, 0, C{0x4000}), 107);   // 100 + neutral 7
    EXPECT_EQ(ItemVariationStore::item_delta(s, 0, 0, C{0x2000}), 57);    // 50 + 7
    EXPECT_EQ(ItemVariationStore::item_delta(s, 0, 0, C{-0x2000}), -3);   // -10 + 7
    EXPECT_EQ(ItemVariationStore::item_delta(s, 0, 0, C{-0x1000}), 2);    // -5 + 7
    EXPECT_EQ(ItemVariationStore::item_delta(s, 0, 0, C{0}), 7);          // at a region's start: nothing
    // The byte 0x80 is read as signed; region 1 does not reach this side, and the neutral delta is
    // 0.
    EXPECT_EQ(ItemVariationStore::item_delta(s, 0, 1, C{0x4000}), -128);
    EXPECT_EQ(ItemVariationStore::item_delta(s, 0, 2, C{0x4000}), 0);      // no such item
    EXPECT_EQ(ItemVariationStore::item_delta(s, 1, 0, C{0x4000}), 0);      // no such subtable
    EXPECT_EQ(ItemVariationStore::item_delta(s, 0xFFFF, 0xFFFF, C{0x4000}), 0);
    // With no coordinates even the neutral region adds nothing, whereas an explicit 0 above still
    // gives 7.
    EXPECT_EQ(ItemVariationStore::item_delta(s, 0, 0, C{}), 0);           // the default location
}

TEST(ItemVariationStore, RoundingOfTheSum) {
    // Deltas 1 and -1 at half scalars give sums of exactly +-0x8000; a third region tips it.
    const auto one_region = [](std::int8_t delta, std::int16_t coord) {
        const Bytes b = store(1, {{{{0, 0x4000, 0x4000}}}}, {{1, 0, {0}, {static_cast<std::uint8_t>(delta)}}});
        const auto s = ItemVariationStore::parse(b, 0, 1).value();
        return ItemVariationStore::item_delta(s, 0, 0, std::vector<std::int16_t>{coord});
    };
    // Exact halves round upward, not away from zero, so 0.5 and -0.5 do not mirror each other.
    EXPECT_EQ(one_region(1, 0x2000), 1);    // 0x8000 -> 1
    EXPECT_EQ(one_region(-1, 0x2000), 0);   // -0x8000 -> 0
    EXPECT_EQ(one_region(-3, 0x2AAB), -2);  // -1.50006... -> -2
    // With long words: word_count 2 and 3 regions make rows of 10 bytes.
    const Bytes longs = store(1, {{{{0, 0x4000, 0x4000}}}, {{{0, 0x4000, 0x4000}}}, {{{0, 0x4000, 0x4000}}}},
                              {{1, 0x8002, {0, 1, 2}, {0, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 5}}});
    const auto s = ItemVariationStore::parse(longs, 0, 1).value();
    // Two 4-byte deltas, 65536 and -1, and one 2-byte delta, 5.
    EXPECT_EQ(s.data[0].row_size(), 10u);
    // All three regions are at their peak, so the deltas add up whole, to a sum beyond 16 bits.
    EXPECT_EQ(ItemVariationStore::item_delta(s, 0, 0, std::vector<std::int16_t>{0x4000}), 65536 - 1 + 5);
}

TEST(ItemVariationStore, ParseFailures) {
    const Region r{{{0, 0x4000, 0x4000}}};
    struct Case {
        const char* name;
        Bytes bytes;
        FontError error;
    };
    const auto m = [](const char* s) { return FontError::invalid_truetype_font(s); };
    // Byte 1 is the low half of the format field.
    Bytes bad_format = store(1, {r}, {{1, 0, {0}, {1}}});
    bad_format[1] = 2;
    Bytes no_data = store(1, {r}, {});
    // Promises two rows but carries the byte of one.
    Bytes truncated_rows = store(1, {r}, {{2, 0, {0}, {1}}});
    // The short entries stop inside successive header fields, and the message tells which read
    // failed. In the last entry the subtable offset, 99, also lies past the end, yet the error
    // comes from the regions: they are read first.
    const std::vector<Case> cases = {
        {"one_byte", {0}, m("u16 out of range")},
        {"format", bad_format, m("unsupported item variation store format")},
        {"five_bytes", {0, 1, 0, 0, 0}, m("u32 out of range")},
        {"seven_bytes", {0, 1, 0, 0, 0, 8, 0}, m("u16 out of range")},
        {"no_var_data", no_data, m("item variation store has no varData")},
        {"offsets_missing", {0, 1, 0, 0, 0, 8, 0, 1, 0}, m("u32 out of range")},
        {"axis_mismatch", store(2, {}, {{0, 0, {}, {}}}), m("item variation store axis count mismatch")},
        {"index_count_below_words", store(1, {r}, {{1, 2, {0}, {0, 1, 0, 1}}}), m("invalid item variation delta counts")},
        {"index_count_above_regions", store(1, {r}, {{1, 0, {0, 0}, {1, 1}}}), m("invalid item variation delta counts")},
        {"region_index", store(1, {r, r}, {{1, 0, {2}, {1}}}), m("item variation region index out of range")},
        {"rows_truncated", truncated_rows, m("item variation delta set truncated")},
        {"regions_truncated", Bytes{0, 1, 0, 0, 0, 12, 0, 1, 0, 0, 0, 99, 0, 1, 0, 1, 0, 0}, m("i16 out of range")},
    };
    for (const auto& c : cases) {
        const auto s = ItemVariationStore::parse(c.bytes, 0, 1);
        // Must stop the test here, since the next line reads the error.
        ASSERT_FALSE(s.has_value()) << c.name;
        EXPECT_EQ(s.error(), c.error) << c.name << ": " << s.error().display();
    }
    // Too many regions.
    Be many;
    // No region records follow the count of 0x8000, so this message shows that the count is
    // checked before the regions are read.
    many.u16(1).u32(12).u16(1).u32(16).u16(1).u16(0x8000);
    EXPECT_EQ(ItemVariationStore::parse(many.out, 0, 1).error(), m("item variation store has too many regions"));
    // A row block of 2^31 bytes or more is refused before anything is copied for it:
    // 65535 items of 16400 long-word regions.
    constexpr std::uint32_t regions = 16400;
    Be huge;
    // The subtable follows the region list: 12 bytes of header, 4 of counts and 6 per region for
    // its one axis.
    huge.u16(1).u32(12).u16(1).u32(12 + 4 + 6 * regions).u16(1).u16(regions);
    for (std::uint32_t i = 0; i < regions; ++i) huge.u16(0).u16(0x4000).u16(0x4000);
    // With the long flag and no wide deltas each region takes 2 bytes: 65535 * 32800 = 2149548000,
    // just above 2^31.
    huge.u16(0xFFFF).u16(0x8000).u16(regions);
    // Valid region numbers, so that the index check passes and the size check is reached.
    for (std::uint32_t i = 0; i < regions; ++i) huge.u16(i);
    // The table carries no rows at all, yet the error is about size and not truncation.
    EXPECT_EQ(ItemVariationStore::parse(huge.out, 0, 1).error(), FontError(FontErrorKind::ArrayTooLarge));
}

TEST(Hvar, AdvanceMapAndFailures) {
    const Bytes s = store(1, {{{{0, 0x4000, 0x4000}}}}, {{3, 0, {0}, {10, 20, 30}}});
    Be map;  // format 0, 1-byte entries with 4 inner bits: outer 0, inners 2, 1
    map.u8(0).u8(0x03).u16(2).u8(0x02).u8(0x01);
    Be hvar;
    // The header is 20 bytes, so the store starts at 20 and the advance map right behind it. The
    // two zero offsets stand for absent side bearing maps.
    hvar.u16(1).u16(0).u32(20).u32(20 + s.size()).u32(0).u32(0).bytes(s).bytes(map.out);
    const auto t = hvar::parse_hvar(hvar.out, 1).value();
    ASSERT_TRUE(t.advance_map.has_value());
    EXPECT_EQ(t.advance_index(0), (std::pair<std::uint32_t, std::uint32_t>{0, 2}));
    EXPECT_EQ(t.advance_index(1), (std::pair<std::uint32_t, std::uint32_t>{0, 1}));
    EXPECT_EQ(t.advance_index(9), (std::pair<std::uint32_t, std::uint32_t>{0, 1}));  // past the map: its last entry
    // Glyph 0 maps to row 2, whose delta is 30 at the peak.
    EXPECT_EQ(ItemVariationStore::item_delta(t.store, t.advance_index(0).first, t.advance_index(0).second,
                                             std::vector<std::int16_t>{0x4000}),
              30);
    // Without a map the glyph number is itself the row, in subtable 0, and is not checked against
    // the store: 7 is returned though there are three rows.
    hvar::HvarTable no_map{t.store, std::nullopt};
    EXPECT_EQ(no_map.advance_index(7), (std::pair<std::uint32_t, std::uint32_t>{0, 7}));
    const auto m = [](const char* text) { return FontError::invalid_truetype_font(text); };
    EXPECT_EQ(hvar::parse_hvar(Bytes(11, 0), 1).error(), m("HVAR table too short"));
    Bytes v2 = hvar.out;
    v2[1] = 2;
    EXPECT_EQ(hvar::parse_hvar(v2, 1).error(), m("unsupported HVAR version"));
    Bytes out_of_range = hvar.out;
    out_of_range.back() = 3;  // inner 3 of a 3-item subtable
    EXPECT_EQ(hvar::parse_hvar(out_of_range, 1).error(), m("delta-set map index out of range"));
    Bytes reserved = hvar.out;
    // The second byte of the map is its entry format; 0x43 keeps the valid 0x03 and sets a bit
    // that must be zero.
    reserved[20 + s.size() + 1] = 0x43;
    EXPECT_EQ(hvar::parse_hvar(reserved, 1).error(), m("invalid delta-set map entry format"));
    Bytes format2 = hvar.out;
    format2[20 + s.size()] = 2;
    EXPECT_EQ(hvar::parse_hvar(format2, 1).error(), m("unsupported delta-set map format"));
    Bytes short_map = hvar.out;
    short_map.pop_back();
    EXPECT_EQ(hvar::parse_hvar(short_map, 1).error(), m("delta-set map entry truncated"));
    // The read form yields no value where the parse form yields an error. A false first argument
    // gives no value even for a valid table.
    EXPECT_FALSE(hvar::read_hvar(true, 1, short_map).has_value());
    EXPECT_FALSE(hvar::read_hvar(false, 1, hvar.out).has_value());
    EXPECT_TRUE(hvar::read_hvar(true, 1, hvar.out).has_value());
}

TEST(Mvar, RecordsAndFailures) {
    const Bytes s = store(1, {{{{0, 0x4000, 0x4000}}}}, {{2, 0, {0}, {5, 0xFB}}});
    Be mvar;
    // The header is 12 bytes and two records of 10 follow, which puts the store at 32.
    mvar.u16(1).u16(0).u16(0).u16(10).u16(2).u16(12 + 20);
    // Eight bytes of each record are used; the last two are filler. The second record reads
    // correctly just when the parser steps by the declared record size.
    mvar.tag("vasc").u16(0).u16(0).u16(0xAAAA).tag("hasc").u16(0).u16(1).u16(0xBBBB).bytes(s);
    const auto t = mvar::parse_mvar(mvar.out, 1).value();
    ASSERT_EQ(t.records.size(), 2u);
    EXPECT_EQ(t.records[0], (mvar::MvarValueRecord{tag("vasc"), 0, 0}));
    EXPECT_EQ(t.records[1], (mvar::MvarValueRecord{tag("hasc"), 0, 1}));
    EXPECT_EQ(ItemVariationStore::item_delta(t.store, 0, 1, std::vector<std::int16_t>{0x4000}), -5);
    const auto m = [](const char* text) { return FontError::invalid_truetype_font(text); };
    EXPECT_EQ(mvar::parse_mvar(Bytes(11, 0), 1).error(), m("MVAR table too short"));
    Bytes small = mvar.out;
    // Byte 7 is the low half of the record size; a record needs at least 8 bytes for its tag and
    // two indices.
    small[7] = 7;
    EXPECT_EQ(mvar::parse_mvar(small, 1).error(), m("MVAR value record size too small"));
    Bytes v0 = mvar.out;
    v0[1] = 0;
    EXPECT_EQ(mvar::parse_mvar(v0, 1).error(), m("unsupported MVAR version"));
    Bytes many = mvar.out;
    many[9] = 9;  // nine records of ten bytes run past the table
    EXPECT_FALSE(mvar::parse_mvar(many, 1).has_value());
    EXPECT_FALSE(mvar::read_mvar(true, 1, many).has_value());
    EXPECT_FALSE(mvar::read_mvar(false, 1, mvar.out).has_value());
}

}  // namespace varstore_test
}  // namespace glyphmill::tt::varstore
