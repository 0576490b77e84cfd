// The sfnt table directory and the choice of a face in a collection.

#include <gtest/gtest.h>

#include <optional>

#include "be_reader.hpp"
#include "test_util.hpp"
#include "tt/mod.hpp"

namespace glyphmill::tt {
namespace directory_test {

using test::Be;
using test::Bytes;

// An offset table with the version and `records` entries of 16 bytes, padded to `size`.
Bytes directory(std::uint32_t version, std::uint16_t num_tables, std::size_t records, std::size_t size = 0) {
    Be b;
    // The header takes 12 bytes. num_tables is written as given, whatever `records` is, so a
    // header can announce more records than follow it.
    b.u32(version).u16(num_tables).u16(0).u16(0).u16(0);
    // Record i is a tag, a checksum, an offset of 0x1000 * (i + 1) and a length of 100 + i. These
    // offsets lie far beyond the few bytes built here.
    for (std::size_t i = 0; i < records; ++i) b.tag("tab0").u32(0xDEADBEEF).u32(0x1000 * (i + 1)).u32(100 + i);
    // Only ever grows the data; the default size of 0 adds nothing.
    if (b.size() < size) b.zeros(size - b.size());
    return b.out;
}

// Array reads (eight bytes at a time, the rest one by one) equal the single reads, for every
// length around the eight-byte step, packed and strided, at an odd offset.
template <class T>
void expect_values_equal_single_reads() {
    // The one extra byte leaves room for 64 packed elements when reading starts at offset 1.
    Bytes data(64 * sizeof(T) + 1);
    // 37 is odd, so 256 successive bytes all differ, and a swapped or misplaced byte changes the
    // value read.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const BeReader r(data, "short");
    for (const std::size_t stride : {sizeof(T), std::size_t{12}}) {
        // Eight bytes hold four 16-bit or two 32-bit values, so 0 to 9 covers the empty read,
        // whole steps and leftovers.
        for (std::size_t n = 0; n <= 9; ++n) {
            std::vector<T> got(n);
            ASSERT_TRUE(r.values(1, stride, std::span(got)).has_value());
            for (std::size_t i = 0; i < n; ++i) {
                // Signed types go through the unsigned read and a cast. The dereference needs an
                // offset inside the data: the largest is 1 + 8 * 12 = 97, and the smallest buffer
                // has 129 bytes.
                const auto want = sizeof(T) == 2 ? static_cast<T>(*r.u16(1 + i * stride)) : static_cast<T>(*r.u32(1 + i * stride));
                EXPECT_EQ(got[i], want) << "stride " << stride << " n " << n << " i " << i;
            }
        }
    }
    // One element more than fits from offset 1. The whole read must fail, although the first 64
    // elements are there.
    std::vector<T> too_many(64 + 1);
    EXPECT_FALSE(r.values(1, sizeof(T), std::span(too_many)).has_value());
}

TEST(BeReader, ArrayReadsEqualSingleReads) {
    // The signed 16-bit run has the same width as the first and adds values with the top bit set.
    expect_values_equal_single_reads<std::uint16_t>();
    expect_values_equal_single_reads<std::int16_t>();
    expect_values_equal_single_reads<std::uint32_t>();
}

struct DirectoryCase {
    const char* name;
    Bytes data;
    // Where the directory starts within `data`, not the offset of a table.
    std::uint64_t offset;
    std::optional<FontError> error;  // none: success
};

std::vector<DirectoryCase> directory_cases() {
    const FontError short_table = FontError::invalid_truetype_font("data too short for offset table (need 12 bytes)");
    const Bytes one = directory(SFNT_VERSION_TRUETYPE, 1, 1);
    // An offset equal to the size, 28 here, still counts as in range and fails for lack of a
    // header, while 29 is out of range. Three records need 12 + 48 = 60 bytes, so 40 are too few.
    return {
        {"offset_at_end", one, one.size(), short_table},
        {"offset_past_end", one, one.size() + 1, FontError::invalid_truetype_font("font offset out of range")},
        {"eleven_bytes", Bytes(11, 0), 0, short_table},
        {"apple_true", directory(0x74727565, 1, 1), 0,
         FontError::invalid_truetype_font("unknown sfVersion: 0x74727565")},
        {"typ1", directory(0x74797031, 1, 1), 0, FontError::invalid_truetype_font("unknown sfVersion: 0x74797031")},
        {"small_version", directory(0x0000ABCD, 1, 1), 0, FontError::invalid_truetype_font("unknown sfVersion: 0x0000ABCD")},
        {"no_tables", directory(SFNT_VERSION_TRUETYPE, 0, 0), 0, FontError(FontErrorKind::SfntNoTables)},
        {"three_records_in_40_bytes", directory(SFNT_VERSION_TRUETYPE, 3, 0, 40), 0,
         FontError::invalid_truetype_font("data too short for 3 table records")},
        {"otto", directory(SFNT_VERSION_OTTO, 2, 2), 0, std::nullopt},
        // Tables lying beyond the data still parse; their users check them.
        {"tables_beyond_data", directory(SFNT_VERSION_TRUETYPE, 1, 1), 0, std::nullopt},
    };
}

TEST(TableDirectory, ResultsAndMessages) {
    for (const auto& c : directory_cases()) {
        const auto r = parse_table_directory_at(c.data, c.offset);
        if (c.error) {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error(), *c.error) << c.name << ": " << r.error().display();
        } else {
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
            // The data is 12 + 16 * n bytes, and the integer division drops the header: 28 / 16 =
            // 1 and 44 / 16 = 2.
            EXPECT_EQ(r->size(), c.data.size() / 16) << c.name;
        }
    }
}

TEST(TableDirectory, RecordsKeepFileOrderOffsetsAndDuplicates) {
    Be b;
    b.bytes(Bytes(5, 0xAA));  // the directory need not start at 0
    b.u32(SFNT_VERSION_OTTO).u16(3).zeros(6);
    b.tag("head").u32(1).u32(7).u32(59);
    // The end, 0xFFFFFFF0 + 0x20, wraps to 0x10 in 32 bits, which would look as if it lay inside
    // the 65 bytes.
    b.tag("cmap").u32(2).u32(0xFFFFFFF0).u32(0x20);
    b.tag("head").u32(3).u32(9).u32(60);
    const auto r = parse_table_directory_at(b.out, 5);
    ASSERT_TRUE(r.has_value());
    // The checksums 1, 2 and 3 have no counterpart in the expected records, and the second 'head'
    // is kept.
    const std::vector<TableRecord> want = {
        {tag("head"), 7, 59}, {tag("cmap"), 0xFFFFFFF0, 0x20}, {tag("head"), 9, 60}};
    EXPECT_EQ(*r, want);
    // The first character of a tag is the high byte, as in the file.
    EXPECT_EQ(want[0].tag, 0x68656164u);
    // Lookups take the first record; a table beyond the data (even by overflow) is absent.
    EXPECT_EQ(find_table(*r, tag("head"))->offset, 7u);
    // An unknown tag gives a null pointer, so a caller must test the result before using it.
    EXPECT_EQ(find_table(*r, tag("glyf")), nullptr);
    EXPECT_FALSE(find_table_bytes(b.out, *r, tag("cmap")).has_value());
    EXPECT_FALSE(find_table_bytes(b.out, *r, tag("head")).has_value());  // 7 + 59 > 65 bytes
    // 5 + 60 = 65 ends exactly at the end of the data, which is still allowed.
    EXPECT_EQ(find_table_bytes(b.out, std::vector<TableRecord>{{tag("xxxx"), 5, 60}}, tag("xxxx"))->size(), 60u);
}

struct FaceCase {
    const char* name;
    Bytes data;
    std::uint64_t face_index;
    std::optional<FontError> error;
    // The number of faces, then the offset of the chosen one: {2, 0x1234} is the second of two. It
    // stays zero in failing cases, where it is not compared.
    std::pair<std::uint64_t, std::uint64_t> want{};
};

// num_fonts need not match the offsets given, so a header can announce faces that have no entry.
Bytes collection(std::uint32_t num_fonts, std::initializer_list<std::uint32_t> offsets) {
    Be b;
    b.tag("ttcf").u32(0x00020000).u32(num_fonts);
    for (std::uint32_t o : offsets) b.u32(o);
    return b.out;
}

TEST(ResolveFaceIndex, CollectionsAndSingleFonts) {
    const Bytes single = directory(SFNT_VERSION_TRUETYPE, 1, 1);
    // Two announced faces need 8 bytes of offsets after the 12-byte header, so the header alone
    // fails even for index 0. The offset 0x1234 lies beyond its 20-byte collection and is still
    // returned: resolving a face does not check where it points.
    const std::vector<FaceCase> cases = {
        {"three_bytes", Bytes{0, 1, 0}, 0, FontError::invalid_truetype_font("data too short for SFNT header")},
        {"ttc_eleven_bytes", Bytes{'t', 't', 'c', 'f', 0, 0, 0, 0, 0, 0, 0},
         0, FontError::invalid_truetype_font("TTC header too short (need 12 bytes)")},
        {"ttc_announces_two_in_12_bytes", collection(2, {}), 0, FontError(FontErrorKind::ArrayTooLarge)},
        {"ttc_no_fonts", collection(0, {}), 0, FontError::invalid_truetype_font("face index 0 out of range for 0 face(s)")},
        {"ttc_no_fonts_index_5", collection(0, {}), 5,
         FontError::invalid_truetype_font("face index 5 out of range for 0 face(s)")},
        {"ttc_second", collection(2, {0x20, 0x1234}), 1, std::nullopt, {2, 0x1234}},
        {"ttc_past_last", collection(2, {0x20, 0x1234}), 2,
         FontError::invalid_truetype_font("face index 2 out of range for 2 face(s)")},
        {"single", single, 0, std::nullopt, {1, 0}},
        {"single_index_1", single, 1, FontError::invalid_truetype_font("face index 1 out of range for 1 face(s)")},
        {"single_bad_version", directory(0x74727565, 1, 1), 0,
         FontError::invalid_truetype_font("unknown sfVersion: 0x74727565")},
    };
    for (const auto& c : cases) {
        const auto r = resolve_face_index(c.data, c.face_index);
        if (c.error) {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error(), *c.error) << c.name << ": " << r.error().display();
        } else {
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
            EXPECT_EQ(*r, c.want) << c.name;
        }
    }
}

TEST(ResolveFaceIndex, DejaVuSansIsOneFace) {
    const Bytes font = test::read_file(test::DEJAVU_SANS);
    // An empty read is taken as a font that is not installed, which skips the test instead of
    // failing it.
    if (font.empty()) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    const auto face = resolve_face_index(font, 0);
    ASSERT_TRUE(face.has_value());
    // A file without a collection header counts as one face at offset 0.
    EXPECT_EQ(*face, (std::pair<std::uint64_t, std::uint64_t>{1, 0}));
    const auto records = parse_table_directory_at(font, 0);
    ASSERT_TRUE(records.has_value());
    EXPECT_EQ(records->size(), 20u);  // as fontTools lists them, without its GlyphOrder
    for (std::uint32_t t : {tag("head"), tag("hhea"), tag("hmtx"), tag("maxp"), tag("cmap"), tag("name"), tag("OS/2"),
                            tag("post"), tag("glyf"), tag("loca")})
        EXPECT_TRUE(find_table_bytes(font, *records, t).has_value()) << std::hex << t;
}

}  // namespace directory_test
}  // namespace glyphmill::tt
