// CFF and CFF2 tables and the Type 2 interpreter.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "test_util.hpp"
#include "tt/cff.hpp"
#include "tt/mod.hpp"
#include "be_reader.hpp"

namespace glyphmill::tt::cff {
namespace cff_test {

using test::Be;
using test::Bytes;

// The tests compare complete FontError values built here, so a change to the kind or to the
// wording of a message fails the matching case.
FontError e(FontErrorKind kind, const char* message) { return {kind, message}; }
constexpr auto INVALID_FONT = FontErrorKind::InvalidTrueTypeFont;
constexpr auto INVALID_TABLE = FontErrorKind::InvalidTable;
constexpr auto INVALID_ARGUMENT = FontErrorKind::InvalidArgument;
constexpr auto INVALID_FORMAT = FontErrorKind::InvalidFileFormat;
constexpr auto UNKNOWN_FORMAT = FontErrorKind::UnknownFileFormat;

// String ids 0 to 390 name the built-in list and ids from 391 up index the font's own String INDEX
// after 391 is subtracted. The fixture holds one string per line in id order, so the line number
// is the id.
TEST(Cff, StandardStringsEqualFontTools) {
    std::ifstream f(test::fixture_path("cff_standard_strings.txt"));
    std::vector<std::string> want;
    for (std::string line; std::getline(f, line);) want.push_back(line);
    const auto have = standard_strings();
    ASSERT_EQ(have.size(), 391u);
    // Both sizes are asserted before the loop because it indexes have by positions taken from
    // want.
    ASSERT_EQ(want.size(), 391u);
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(have[i], want[i]) << i;
    // Count 2, offSize 1, then offsets 1, 7 and 8. Offsets count from the byte before the data,
    // here byte 5, so the objects are bytes 6 to 12 and 12 to 13, end excluded.
    const Bytes index = {0, 2, 1, 1, 7, 8, 'M', 'y', 'N', 'a', 'm', 'e', 0xFF};  // "MyName", then a byte not UTF-8
    const Strings strings{FileRange::borrowing(index), read_index(index, 0).value()};
    EXPECT_EQ(sid_string(0, strings), ".notdef");
    EXPECT_EQ(sid_string(390, strings), "Semibold");
    EXPECT_EQ(sid_string(391, strings), "MyName");
    EXPECT_EQ(sid_string(392, strings), std::nullopt);  // not UTF-8
    // 393 - 391 = 2, one past the last of the two objects: an id out of range gives no string
    // rather than an error.
    EXPECT_EQ(sid_string(393, strings), std::nullopt);
    EXPECT_EQ(sid_string(65535, strings), std::nullopt);
}

// One read of a number at offset 0. A case sets either want and next, or error, and the loop picks
// its branch by whether want is present.
struct NumberCase {
    const char* name;
    Bytes bytes;
    std::optional<DictOperand> want;  // none: the error
    // The offset just after the number, where a DICT parser goes on reading.
    std::size_t next = 0;
    std::optional<FontError> error{};
};

// An operand carries two readings of one number: an integer rounded down and a 16.16 fixed value.
// So -1.5 gives -2 and -98304, and 2.5 gives 2 and 2.5 x 65536 = 163840.
TEST(Cff, DictNumbers) {
    // The fixed value saturates at plus or minus 2147483647 while a longint keeps its integer:
    // 40000 stays 40000 beside a clamped fixed. In the 0x1e form each nibble is a digit, a is the
    // point, b an exponent, e a minus and f the end, so 1b10f is 1E10 and clamps both readings.
    // Text that cannot be parsed, or has no f before the data ends, reads as 0 without an error.
    // Two-byte forms: 247 0 is 0 x 256 + 0 + 108 = 108, and 254 255 is -(3 x 256) - 255 - 108 =
    // -1131.
    const std::vector<NumberCase> cases = {
        {"bcd_2.5", {0x1e, 0x2a, 0x5f}, DictOperand{2, 163840}, 3},
        {"bcd_0.25", {0x1e, 0x2a, 0x5c, 0x1f}, DictOperand{0, 16384}, 4},
        {"bcd_minus_1.5", {0x1e, 0xe1, 0xa5, 0xff}, DictOperand{-2, -98304}, 4},
        {"bcd_d_skipped", {0x1e, 0x1d, 0x2f}, DictOperand{12, 12 << 16}, 3},
        {"bcd_unparsable", {0x1e, 0x1a, 0x2a, 0x3f}, DictOperand{0, 0}, 4},
        {"bcd_huge", {0x1e, 0x1b, 0x10, 0xff}, DictOperand{32767, 2147483647}, 4},
        {"bcd_huge_negative", {0x1e, 0xe1, 0xb1, 0x0f}, DictOperand{-32768, -2147483647}, 4},
        {"bcd_unterminated", {0x1e, 0x12, 0x34}, DictOperand{0, 0}, 3},
        {"byte_27", {27}, DictOperand{-112, -112 * 65536}, 1},
        {"byte_139", {139}, DictOperand{0, 0}, 1},
        {"positive", {247, 0}, DictOperand{108, 108 * 65536}, 2},
        {"negative", {254, 255}, DictOperand{-1131, -1131 * 65536}, 2},
        {"shortint_min", {28, 0x80, 0x00}, DictOperand{-32768, -2147483647}, 3},
        {"shortint", {28, 0x01, 0x00}, DictOperand{256, 256 << 16}, 3},
        {"longint_40000", {29, 0, 0, 0x9c, 0x40}, DictOperand{40000, 2147483647}, 5},
        {"longint_minus_32768", {29, 0xff, 0xff, 0x80, 0x00}, DictOperand{-32768, -2147483647}, 5},
        {"fixed", {255, 0xff, 0xfe, 0x80, 0x00}, DictOperand{-2, -0x18000}, 5},
        {"byte_22", {22}, std::nullopt, 0, e(INVALID_TABLE, "CFF: invalid DICT number")},
        {"byte_31", {31}, std::nullopt, 0, e(INVALID_TABLE, "CFF: invalid DICT number")},
        {"shortint_short", {28, 0}, std::nullopt, 0, e(INVALID_FONT, "CFF: shortint overflow")},
        {"longint_short", {29, 0, 0, 0}, std::nullopt, 0, e(INVALID_FONT, "CFF: longint overflow")},
        {"fixed_short", {255}, std::nullopt, 0, e(INVALID_FONT, "CFF: fixed number overflow")},
        {"positive_short", {250}, std::nullopt, 0, e(INVALID_TABLE, "CFF: positive number overflow")},
        {"negative_short", {251}, std::nullopt, 0, e(INVALID_TABLE, "CFF: negative number overflow")},
        {"empty", {}, std::nullopt, 0, e(INVALID_FONT, "CFF: dict number overflow")},
    };
    for (const auto& c : cases) {
        const auto r = read_dict_number(c.bytes, 0);
        if (c.want) {
            // The streamed text is evaluated only when the assertion fails, so error() is read
            // only if there is an error. The assertion also stops the test before r is
            // dereferenced.
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
            EXPECT_EQ(r->first, *c.want) << c.name << " " << r->first.integer << " " << r->first.fixed;
            EXPECT_EQ(r->second, c.next) << c.name;
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error(), *c.error) << c.name << ": " << r.error().display();
        }
    }
}

// The offset walk reads several offsets at a time for 2- and 3-byte offsets: every count around
// its step passes when ascending and fails at a descent in any place.
TEST(Cff, IndexOffsetWalkFindsEveryDescent) {
    // Each offSize from 1 to 4 is crossed with counts 1 to 9, so the number of offsets runs from 2
    // to 10 and leaves different remainders after the grouped reads.
    for (std::size_t off_size = 1; off_size <= 4; ++off_size) {
        for (std::size_t count = 1; count <= 9; ++count) {
            // The first offset has none before it to fall below, which frees 0 to mean that
            // nothing descends.
            for (std::size_t descent = 0; descent <= count; ++descent) {  // 0: none; else the offset that descends
                Bytes b = {0, static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(off_size)};
                // An INDEX of count objects stores count + 1 offsets, the last one marking the end
                // of the last object.
                for (std::size_t k = 0; k <= count; ++k) {
                    // Normal offsets are 2, 4, 6 and so on. The chosen one becomes 2k - 1, just
                    // one below its predecessor 2k: descent 3 gives 2, 4, 6, 5, 10. No value is 0,
                    // so the underflow error cannot take the place of the order error.
                    const std::size_t value = descent != 0 && k == descent ? 2 * k - 1 : 2 * k + 2;
                    // Writes the value high byte first. The test i-- > 0 lets an unsigned counter
                    // reach 0 without wrapping round.
                    for (std::size_t i = off_size; i-- > 0;) b.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
                }
                // The last ascending offset is 2 * count + 2 and offsets start at 1, so this is
                // exactly the data needed, and the INDEX must end at the end of the buffer.
                b.insert(b.end(), 2 * count + 1, 'x');
                const auto r = read_index(b, 0);
                if (descent == 0) {
                    ASSERT_TRUE(r.has_value()) << off_size << " " << count;
                    EXPECT_EQ(r->end, b.size()) << off_size << " " << count;
                } else {
                    ASSERT_FALSE(r.has_value()) << off_size << " " << count << " " << descent;
                    EXPECT_EQ(r.error(), e(INVALID_FONT, "CFF: INDEX offsets out of order")) << off_size << " " << count << " " << descent;
                }
            }
        }
    }
}

// Objects are pairs of absolute start and end positions in the buffer with the end excluded, and
// end is the position after the whole INDEX, where the next structure begins.
TEST(Cff, Indexes) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<FontError> error;
        std::vector<std::pair<std::size_t, std::size_t>> objects{};
        std::size_t end = 0;
    };
    // The data starts after 3 header bytes and the offsets, and offset 1 is its first byte. In
    // two_objects the data starts at 3 + 3 = 6, so offsets 1, 3 and 4 give 6 to 8 and 8 to 9. In
    // first_offset_2 it starts at 5, so offset 2 is byte 6 and one data byte is skipped. An empty
    // INDEX is just its two count bytes: the 9 after them is not taken as an offSize.
    const std::vector<Case> cases = {
        {"empty", {0, 0, 9}, std::nullopt, {}, 2},
        {"two_objects", {0, 2, 1, 1, 3, 4, 'a', 'b', 'c'}, std::nullopt, {{6, 8}, {8, 9}}, 9},
        {"first_offset_2", {0, 1, 1, 2, 3, 'x', 'y'}, std::nullopt, {{6, 7}}, 7},
        {"offsize_2", {0, 2, 2, 0, 1, 0, 2, 0, 3, 'a', 'b'}, std::nullopt, {{9, 10}, {10, 11}}, 11},
        {"offsize_3", {0, 1, 3, 0, 0, 1, 0, 0, 2, 'a'}, std::nullopt, {{9, 10}}, 10},
        {"offsize_4", {0, 1, 4, 0, 0, 0, 1, 0, 0, 0, 3, 'a', 'b'}, std::nullopt, {{11, 13}}, 13},
        {"offsize_4_high_byte", {0, 1, 4, 1, 0, 0, 1, 1, 0, 0, 2}, e(INVALID_FONT, "CFF: INDEX object overflow")},
        {"count_missing", {0}, e(INVALID_FONT, "CFF: INDEX count overflow")},
        {"offsize_missing", {0, 1}, e(INVALID_FONT, "CFF: INDEX offSize missing")},
        {"offsize_0", {0, 1, 0, 1, 1}, e(INVALID_TABLE, "CFF: invalid INDEX offSize")},
        {"offsize_5", {0, 1, 5, 1, 1}, e(INVALID_TABLE, "CFF: invalid INDEX offSize")},
        {"offsets_short", {0, 2, 2, 0, 1, 0, 2}, e(INVALID_TABLE, "CFF: INDEX offset overflow")},
        {"offset_zero", {0, 1, 1, 0, 1}, e(INVALID_FONT, "CFF: INDEX offset underflow")},
        {"out_of_order", {0, 2, 1, 1, 3, 2, 'a', 'b'}, e(INVALID_FONT, "CFF: INDEX offsets out of order")},
        {"object_overflow", {0, 1, 1, 1, 4, 'a', 'b'}, e(INVALID_FONT, "CFF: INDEX object overflow")},
    };
    for (const auto& c : cases) {
        const auto r = read_index(c.bytes, 0);
        if (c.error) {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error(), *c.error) << c.name << ": " << r.error().display();
            // The CFF2 form says the same with its prefix, always as InvalidTable.
            Bytes wide = {0, 0};
            // A CFF2 INDEX has a four-byte count where CFF has two, so two leading zero bytes turn
            // each bad INDEX into its CFF2 form. A lone 0 becomes three bytes, still too short for
            // the count.
            wide.insert(wide.end(), c.bytes.begin(), c.bytes.end());
            const auto r2 = read_cff2_index(wide, 0);
            ASSERT_FALSE(r2.has_value()) << c.name;
            // substr(5) cuts the five characters of "CFF: " so that the new prefix can replace
            // them.
            EXPECT_EQ(r2.error(), FontError(INVALID_TABLE, "CFF2: " + c.error->message.substr(5))) << c.name;
        } else {
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
            std::vector<std::pair<std::size_t, std::size_t>> objects;
            for (std::size_t k = 0; k < r->size(); ++k) objects.push_back(r->object(k));
            EXPECT_EQ(objects, c.objects) << c.name;
            EXPECT_EQ(r->end, c.end) << c.name;
        }
    }
}

// INDEXes long enough for the walk that checks 2-byte offsets four at a time: a fault at any
// place (and so in every lane and in the single steps after) gives the step-by-step message.
TEST(Cff, LongIndexesFindEachFault) {
    constexpr std::size_t COUNT = 13;  // 14 offsets: three steps of four, then single steps
    // 28 bytes for 13 objects of two bytes each, leaving two bytes before the first object because
    // the offsets start at 3.
    constexpr std::size_t DATA = 2 * COUNT + 2;
    const auto index = [](const std::vector<std::uint16_t>& offsets) {
        Be b;
        b.u16(COUNT).u8(2);
        for (const std::uint16_t o : offsets) b.u16(o);
        b.out.resize(b.out.size() + DATA, 'x');
        return b.out;
    };
    // The buffer position that offset 0 would have: 3 header bytes and 28 offset bytes, less one,
    // is 30. Adding an offset to it gives an absolute position.
    constexpr std::size_t ORIGIN = 3 + 2 * (COUNT + 1) - 1;
    std::vector<std::uint16_t> ascending(COUNT + 1);
    // Offsets run 3, 5, ... 29. Starting at 3 rather than 1 keeps the value one below the first
    // offset at 2, so the descent at k = 1 is not also a zero offset.
    for (std::size_t k = 0; k <= COUNT; ++k) ascending[k] = static_cast<std::uint16_t>(3 + 2 * k);
    const Bytes whole_bytes = index(ascending);  // the INDEX views these bytes
    const auto whole = read_index(whole_bytes, 0).value();
    ASSERT_EQ(whole.size(), COUNT);
    // The last object spans offsets 27 to 29, which is bytes 57 to 59, and 59 is also the size of
    // the buffer.
    EXPECT_EQ(whole.object(COUNT - 1), (std::pair<std::size_t, std::size_t>{ORIGIN + DATA - 1, ORIGIN + DATA + 1}));
    EXPECT_EQ(whole.end, ORIGIN + DATA + 1);
    // Offset 0 is left intact because each fault is defined against the offset before it. Only one
    // offset differs from the ascending list in each read.
    for (std::size_t k = 1; k <= COUNT; ++k) {
        auto offsets = ascending;
        offsets[k] = static_cast<std::uint16_t>(offsets[k - 1] - 1);  // one below the offset before it
        EXPECT_EQ(read_index(index(offsets), 0).error(), e(INVALID_FONT, "CFF: INDEX offsets out of order")) << k;
        // Zero is also below its predecessor, so this case fixes which message wins: underflow
        // comes before out of order.
        offsets[k] = 0;
        EXPECT_EQ(read_index(index(offsets), 0).error(), e(INVALID_FONT, "CFF: INDEX offset underflow")) << k;
        // The largest valid offset is DATA + 1 = 29 and this one is 31. For k below COUNT the next
        // offset is smaller, so a later order fault exists too, and the overflow must be reported
        // first.
        offsets[k] = static_cast<std::uint16_t>(DATA + 3);  // past the data, and out of order after it
        EXPECT_EQ(read_index(index(offsets), 0).error(), e(INVALID_FONT, "CFF: INDEX object overflow")) << k;
    }
    // Equal offsets (empty objects) are in order.
    std::vector<std::uint16_t> flat(COUNT + 1, 1);
    // Thirteen offsets of 1 and a final 2 make twelve empty objects and one of a single byte.
    flat.back() = 2;
    EXPECT_EQ(read_index(index(flat), 0).value().size(), COUNT);
}

Result<TopDict> top(const Bytes& b) { return parse_top_dict(b); }

TEST(Cff, TopDict) {
    // An empty DICT is valid and leaves the defaults in place, including the nonzero underline
    // values checked below.
    const TopDict defaults = top({}).value();
    EXPECT_EQ(defaults, TopDict{});
    EXPECT_EQ(defaults.underline_position, -100);
    EXPECT_EQ(defaults.underline_thickness, 50);
    // 18 and 600: Private; 1000 CharStrings; 2 FullName; 12 2 ItalicAngle -12.5; 12 3 / 12 4 clamped.
    const TopDict t = top({139 + 18, 248, 236, 0x12, 28, 0x03, 0xE8, 17, 139 + 5, 2, 0x1e, 0xe1, 0x2a, 0x5f, 12, 2,
                           29, 0, 1, 0, 0, 12, 3, 29, 0xff, 0xff, 0, 0, 12, 4, 139 + 1, 12, 1})
                          .value();
    // The pair is size first, then offset, in operand order. 600 is read from 248 236: 1 x 256 +
    // 236 + 108.
    EXPECT_EQ(t.private_range, (std::pair<std::uint32_t, std::uint32_t>{18, 600}));
    EXPECT_EQ(t.charstrings_offset, 1000u);
    EXPECT_EQ(t.full_name_sid, 5);
    // -12.5 x 65536: the angle is kept as 16.16, while the underline values are whole numbers.
    EXPECT_EQ(t.italic_angle, -819200);
    // The operand is 65536, above the 16-bit signed maximum, so it is clamped rather than wrapped
    // to 0.
    EXPECT_EQ(t.underline_position, 32767);
    // The operand is -65536. Thickness stops at 0, so it does not go down to -32768 as a signed
    // 16-bit clamp would.
    EXPECT_EQ(t.underline_thickness, 0);
    EXPECT_TRUE(t.is_fixed_pitch);
    EXPECT_TRUE(t.has_content);
    // charset and CharStrings alone do not count as content; negative offsets are not kept.
    const TopDict offsets = top({139 + 5, 15, 139 - 3, 17}).value();
    // This flag decides which error a missing CharStrings offset gives in TableLevelFailures, so
    // it must stay false for a DICT that holds just these two operators.
    EXPECT_FALSE(offsets.has_content);
    EXPECT_EQ(offsets.charset_offset, 5u);
    // The operand is -3. It is read without an error and the offset stays absent, as if the
    // operator had not been there.
    EXPECT_EQ(offsets.charstrings_offset, std::nullopt);
    EXPECT_TRUE(top({139, 12, 99}).value().has_content);  // an unknown operator with an operand
    // The same unknown operator without an operand leaves the flag false, so it is the operand
    // that makes the difference.
    EXPECT_FALSE(top({12, 99}).value().has_content);
    // ROS: SIDs outside 0..65535 are absent.
    const TopDict ros = top({28, 0x01, 0x88, 29, 0, 1, 0, 0, 139 + 7, 12, 30}).value();
    // 28 1 136 is 392 and fits. The second operand is 65536, one past the range, so just that id
    // is dropped while has_ros and the supplement are still set.
    EXPECT_TRUE(ros.has_ros);
    EXPECT_EQ(ros.registry_sid, 392);
    EXPECT_EQ(ros.ordering_sid, std::nullopt);
    EXPECT_EQ(ros.supplement, 7);
    struct Bad {
        const char* name;
        Bytes bytes;
        FontError error;
    };
    // Operands are checked when their operator is reached, so each list is cut or given a bad sign
    // just before it. Byte 138 is -1 and 139 is 0, which puts the negative value in the size for
    // one Private case and in the offset for the other.
    const std::vector<Bad> bad = {
        {"escape_at_end", {139, 12}, e(INVALID_ARGUMENT, "CFF: escaped dict op overflow")},
        {"charset_no_operand", {15}, e(INVALID_ARGUMENT, "CFF: charset operand missing")},
        {"charstrings_no_operand", {17}, e(INVALID_ARGUMENT, "CFF: CharStrings operand missing")},
        {"private_one_operand", {139, 18}, FontError(FontErrorKind::CffDictStackUnderflow)},
        {"private_negative_size", {138, 139, 18}, e(INVALID_FORMAT, "CFF: Private size is negative")},
        {"private_negative_offset", {139, 138, 18}, e(INVALID_FORMAT, "CFF: Private offset is negative")},
        {"ros_two_operands", {139, 139, 12, 30}, e(INVALID_ARGUMENT, "CFF: ROS operands missing")},
        {"cff2_vstore", {139, 24}, e(INVALID_TABLE, "CFF: invalid DICT number")},
    };
    for (const auto& c : bad) EXPECT_EQ(top(c.bytes).error(), c.error) << c.name;
    // Operator bytes 22 to 26 (CFF2's vstore, maxstack, blend...) cannot be read at all.
    for (std::uint8_t op = 22; op <= 26; ++op)
        EXPECT_EQ(top({139, op}).error(), e(INVALID_TABLE, "CFF: invalid DICT number")) << int(op);
}

TEST(Cff, PrivateRandomSeed) {
    TopDict t;
    // Places the Private DICT after ten filler bytes and points the shared t at it, so a parser
    // that ignored the offset would read zeros. Each call overwrites t.private_range.
    const auto seed = [&](const Bytes& priv) {
        Bytes data(10, 0);
        data.insert(data.end(), priv.begin(), priv.end());
        t.private_range = {static_cast<std::uint32_t>(priv.size()), 10};
        return parse_cff_private_random_seed(FileRange::borrowing(data), t);
    };
    EXPECT_EQ(seed({139 + 5, 19}).value(), 987654321u);           // no initialRandomSeed
    // A negative seed is used by magnitude: -5 gives 5.
    EXPECT_EQ(seed({139 - 5, 12, 19}).value(), 5u);
    // Zero takes the same default as an absent operator. A zero state would stay zero for good, as
    // the random test in Type2 Arithmetic shows.
    EXPECT_EQ(seed({139, 12, 19}).value(), 987654321u);          // 0
    // The most negative 32-bit integer has no positive signed counterpart, so its magnitude must
    // come out as the unsigned value 2147483648.
    EXPECT_EQ(seed({29, 0x80, 0, 0, 0, 12, 19}).value(), 0x80000000u);
    EXPECT_EQ(seed({27, 12, 19}).value(), 112u);                 // 27 reads as -112 here too
    EXPECT_EQ(seed({139, 12}).error(), e(INVALID_ARGUMENT, "CFF: Private escaped op overflow"));
    EXPECT_EQ(seed({12, 19}).error(), e(INVALID_ARGUMENT, "CFF: initialRandomSeed operand missing"));
    // The first operator consumes its operand, so the second one finds none: operands do not carry
    // over between operators.
    EXPECT_EQ(seed({139 + 9, 12, 19, 12, 19}).error(), e(INVALID_ARGUMENT, "CFF: initialRandomSeed operand missing"));
    // Without a Private DICT, or with one of size 0 as below, the seed is 0 and not the 987654321
    // given for a DICT that lacks the operator.
    t.private_range = std::nullopt;
    EXPECT_EQ(parse_cff_private_random_seed(FileRange::borrowing(Bytes(4, 0)), t).value(), 0u);
    t.private_range = {0, 10};
    EXPECT_EQ(parse_cff_private_random_seed(FileRange::borrowing(Bytes(4, 0)), t).value(), 0u);
    // Offset 2 plus size 5 ends at 7, one byte past the six bytes of data.
    t.private_range = {5, 2};
    EXPECT_EQ(parse_cff_private_random_seed(FileRange::borrowing(Bytes(6, 0)), t).error(), e(INVALID_TABLE, "CFF: Private dictionary out of range"));
}

TEST(Cff, CidMappingFromTheCharset) {
    TopDict t;
    t.has_ros = true;
    // 391 is the first custom string and 390 the last standard one, so the registry comes from the
    // INDEX below and the ordering from the built-in list.
    t.registry_sid = 391;
    t.ordering_sid = 390;
    t.supplement = 3;
    const Bytes registry = {0, 1, 1, 1, 6, 'A', 'd', 'o', 'b', 'e'};
    const Strings strings{FileRange::borrowing(registry), read_index(registry, 0).value()};
    // Puts the charset at offset 4 because the small offsets name predefined charsets, as the case
    // with offset 2 shows. The lambda changes the shared t.
    const auto cids = [&](const Bytes& charset, std::size_t glyphs) {
        Bytes data(4, 0);
        data.insert(data.end(), charset.begin(), charset.end());
        t.charset_offset = 4;
        return t.cid_info(FileRange::borrowing(data), strings, glyphs);
    };
    using V = std::vector<std::uint16_t>;
    // Glyph 0 has CID 0 without being stored, so a font of one glyph needs no charset data, not
    // even the format byte.
    const auto one = cids({}, 1).value();
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->registry, "Adobe");
    EXPECT_EQ(one->ordering, "Semibold");
    EXPECT_EQ(one->supplement, 3);
    EXPECT_EQ(one->glyph_cids, V{0});
    EXPECT_EQ(cids({}, 0).value()->glyph_cids, V{});
    // Format 0 stores one two-byte CID for each glyph after glyph 0.
    EXPECT_EQ(cids({0, 0, 5, 0, 9}, 3).value()->glyph_cids, (V{0, 5, 9}));
    // Format 1 stores a first CID and how many follow it. 10 and 5 would cover 10 to 15, but only
    // three glyphs remain after glyph 0.
    EXPECT_EQ(cids({1, 0, 10, 5}, 4).value()->glyph_cids, (V{0, 10, 11, 12}));  // the range stops at the count
    // A range with 0 following covers one glyph, so the next range starts at glyph 2.
    EXPECT_EQ(cids({1, 0, 10, 0, 0, 20, 1}, 4).value()->glyph_cids, (V{0, 10, 20, 21}));
    // Format 2 differs from format 1 in the two-byte count of following CIDs.
    EXPECT_EQ(cids({2, 0, 10, 0, 1}, 3).value()->glyph_cids, (V{0, 10, 11}));
    struct Bad {
        const char* name;
        Bytes charset;
        FontError error;
    };
    const std::vector<Bad> bad = {
        {"format_3", {3}, e(INVALID_FORMAT, "CFF: unsupported charset format")},
        {"f0_short", {0, 0, 5, 0}, e(INVALID_TABLE, "CFF: charset format 0 CID overflow")},
        {"f1_first", {1, 0}, e(INVALID_TABLE, "CFF: charset format 1 first CID overflow")},
        {"f1_range", {1, 0, 1}, e(UNKNOWN_FORMAT, "CFF: charset format 1 range overflow")},
        {"f2_first", {2, 0, 1, 0, 0}, e(INVALID_TABLE, "CFF: charset format 2 first CID overflow")},
        {"f2_range", {2, 0, 1, 0}, e(INVALID_TABLE, "CFF: charset format 2 range overflow")},
        {"cid_past_65535", {1, 0xFF, 0xFF, 3}, e(INVALID_TABLE, "CFF: charset CID range overflow")},
    };
    // With three glyphs the charset must supply two CIDs, so the truncated cases run out while one
    // is still needed. In cid_past_65535 the first CID is 65535 and the second would not fit in 16
    // bits.
    for (const auto& c : bad) EXPECT_EQ(cids(c.charset, 3).error(), c.error) << c.name;
    t.charset_offset = std::nullopt;
    EXPECT_EQ(t.cid_info(FileRange::borrowing(Bytes(8, 0)), strings, 3).error(), e(INVALID_FORMAT, "CFF: CID charset missing"));
    t.charset_offset = 2;
    EXPECT_EQ(t.cid_info(FileRange::borrowing(Bytes(8, 0)), strings, 3).error(),
              e(INVALID_FORMAT, "CFF: predefined charset cannot supply CID mapping"));
    // The offset equals the data size, so there is no byte left to hold the format.
    t.charset_offset = 8;
    EXPECT_EQ(t.cid_info(FileRange::borrowing(Bytes(8, 0)), strings, 3).error(), e(INVALID_TABLE, "CFF: charset format missing"));
    // The charset offset is still the bad one from above, yet the call succeeds with no mapping:
    // an unresolved registry string ends the work before the charset is read.
    t.registry_sid = 65535;
    EXPECT_EQ(t.cid_info(FileRange::borrowing(Bytes(8, 0)), strings, 3).value(), std::nullopt);
}

// The glyphs of a generated font against fontTools' reading of the same programs.
void expect_glyphs_equal_fonttools(const std::string& expected,
                                   const std::function<Result<glyf::GlyphOutline>(std::uint16_t)>& load) {
    // Each fixture line holds a word, the glyph id, the contour ends joined by commas, then one
    // x,y,tag group per point, with single spaces between the fields.
    std::ifstream f(test::fixture_path(expected));
    std::string line;
    int glyphs = 0;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string word, ends_text;
        int gid = 0;
        in >> word >> gid;
        // Drops the one space after the glyph id. Without this the next getline would stop at that
        // space and take the list of contour ends as empty.
        in.get();
        // Read up to a space instead of with >> because an empty glyph has an empty field here,
        // which >> would skip, taking the following text in its place.
        std::getline(in, ends_text, ' ');
        std::vector<int> ends;
        std::istringstream ends_in(ends_text);
        for (std::string n; std::getline(ends_in, n, ',');) ends.push_back(std::stoi(n));
        std::vector<glyf::GlyphPoint> points;
        for (std::string p; in >> p;) {
            int x = 0, y = 0, tag = 0;
            std::sscanf(p.c_str(), "%d,%d,%d", &x, &y, &tag);
            // The last field is 1 just for points with tag 1, so it follows from the tag and the
            // fixture does not store it.
            points.push_back({x, y, static_cast<std::uint8_t>(tag), static_cast<std::uint8_t>(tag == 1)});
        }
        const auto outline = load(static_cast<std::uint16_t>(gid));
        // A failed assertion leaves this helper but not the test that called it.
        ASSERT_TRUE(outline.has_value()) << expected << " glyph " << gid << ": " << outline.error().display();
        EXPECT_EQ(outline->points, points) << expected << " glyph " << gid;
        EXPECT_EQ(std::vector<int>(outline->contour_ends.begin(), outline->contour_ends.end()), ends)
            << expected << " glyph " << gid;
        EXPECT_EQ(outline->n_contours, static_cast<std::uint16_t>(ends.size()));
        // The extra CFF points exist exactly when the outline has points, so an empty glyph must
        // leave them absent.
        EXPECT_EQ(outline->cff_points.has_value(), !points.empty());
        ++glyphs;
    }
    // A fixture that cannot be opened yields no lines and would otherwise pass without comparing
    // anything.
    EXPECT_EQ(glyphs, 8);
}

// The array type accepts just a four-character tag with its terminating zero, so a tag of another
// length does not compile. The result is a view, and callers keep the font bytes in a local for as
// long as they use it.
std::span<const std::uint8_t> table_of(const Bytes& font, const char (&t)[5]) {
    const auto records = parse_table_directory_at(font, 0).value();
    return find_table_bytes(font, records, tag(t)).value();
}

TEST(Cff, GeneratedCffFont) {
    const Bytes font = test::read_fixture("tiny_cff.otf");
    const auto cff = parse_cff(table_of(font, "CFF "));
    ASSERT_TRUE(cff.has_value()) << cff.error().display();
    EXPECT_EQ(cff->charstrings.size(), 8u);
    EXPECT_EQ(cff->global_subrs.size(), 1u);
    const font::Type1FontInfo& info = cff->font_info;
    EXPECT_EQ(info.full_name, "Tiny Cff Regular");
    EXPECT_EQ(info.family_name, "Tiny Cff");
    EXPECT_EQ(info.weight, "Regular");
    EXPECT_EQ(info.notice, "Made for tests");
    EXPECT_EQ(info.italic_angle, -819200);
    EXPECT_EQ(info.underline_position, -150);
    EXPECT_EQ(info.underline_thickness, 60);
    EXPECT_TRUE(info.is_fixed_pitch);
    EXPECT_FALSE(cff->cid_info.has_value());
    EXPECT_EQ(cff->initial_random_seed, 5u);
    // The generator starts from the Private DICT's seed. It is read before glyphs are loaded,
    // since a random operator in a charstring advances the state given to its decoder.
    EXPECT_EQ(cff->random_state.get(), 5u);
    expect_glyphs_equal_fonttools("tiny_cff.expected", [&](std::uint16_t g) { return cff->load_glyph(g); });
    const auto triangle = cff->load_glyph(1).value();
    EXPECT_EQ((std::vector<int>{triangle.x_min, triangle.y_min, triangle.x_max, triangle.y_max, triangle.header_x_min,
                                triangle.header_y_max, triangle.is_composite, triangle.is_cubic}),
              (std::vector<int>{100, 50, 110, 60, 100, 60, 0, 1}));
    // Glyphs are numbered 0 to 7, so 8 is the first id out of range.
    EXPECT_EQ(cff->load_glyph(8).error(), e(INVALID_ARGUMENT, "CFF: glyph index out of range"));
}

TEST(Cff, GeneratedCff2Font) {
    const Bytes font = test::read_fixture("tiny_cff2.otf");
    const auto cff2 = parse_cff2(table_of(font, "CFF2"));
    ASSERT_TRUE(cff2.has_value()) << cff2.error().display();
    // The CFF2 generator starts at 0, so the fixed value it draws stays at 1, as shown in Type2
    // Arithmetic.
    EXPECT_EQ(cff2->random_state.get(), 0u);
    expect_glyphs_equal_fonttools("tiny_cff2.expected", [&](std::uint16_t g) { return cff2->load_glyph(g); });
    EXPECT_EQ(cff2->load_glyph(8).error(), e(INVALID_ARGUMENT, "CFF2: glyph index out of range"));
}

TEST(Cff, TableLevelFailures) {
    EXPECT_EQ(parse_cff(Bytes{1, 0, 4}).error(), e(INVALID_TABLE, "CFF: header too short"));
    // Header, empty Name INDEX, empty Top DICT INDEX.
    EXPECT_EQ(parse_cff(Bytes{1, 0, 4, 1, 0, 0, 0, 0}).error(), e(INVALID_FONT, "CFF: missing Top DICT"));
    // A Top DICT with only a charset, then with a FullName too.
    const auto with_top = [](const Bytes& dict) {
        Be b;
        // A four-byte header and an empty Name INDEX. The Top DICT INDEX that follows has one
        // object with one-byte offsets 1 and 1 + size, so dict must stay under 255 bytes. Two
        // empty INDEXes close the table.
        b.u8(1).u8(0).u8(4).u8(1).u16(0);
        b.u16(1).u8(1).u8(1).u8(1 + dict.size()).bytes(dict);
        b.u16(0).u16(0);
        return b.out;
    };
    EXPECT_EQ(parse_cff(with_top({139 + 5, 15})).error(), e(INVALID_ARGUMENT, "CFF: missing CharStrings offset"));
    // Same fault with another kind: the FullName makes has_content true, and that turns the
    // invalid argument into an invalid table.
    EXPECT_EQ(parse_cff(with_top({139 + 5, 15, 139 + 7, 2})).error(), e(INVALID_TABLE, "CFF: missing CharStrings offset"));
    struct Case {
        const char* name;
        Bytes bytes;
        FontError error;
    };
    // Bytes 3 and 4 hold the Top DICT length, and the DICT starts at 5. In the gsubr cases it is
    // two bytes long, so the INDEX under test starts at 7. A truncated count or object there is
    // reported as an unknown format, although read_cff2_index itself calls it an invalid table; a
    // bad offSize keeps the invalid table kind.
    const std::vector<Case> cff2 = {
        {"short", {2, 0, 5, 0}, e(INVALID_TABLE, "CFF2: header too short")},
        {"version_1", {1, 0, 5, 0, 0}, e(UNKNOWN_FORMAT, "CFF2: unsupported major version")},
        {"header_4", {2, 0, 4, 0, 0}, e(UNKNOWN_FORMAT, "CFF2: invalid header size")},
        {"top_truncated", {2, 0, 5, 0, 1}, e(UNKNOWN_FORMAT, "CFF2: Top DICT truncated")},
        {"no_charstrings", {2, 0, 5, 0, 0, 0, 0, 0, 0}, e(INVALID_TABLE, "CFF2: missing CharStrings offset")},
        {"vstore", {2, 0, 5, 0, 2, 139, 24}, e(INVALID_TABLE, "CFF: invalid DICT number")},
        {"gsubr_count", {2, 0, 5, 0, 2, 139 + 7, 17, 0, 0}, e(UNKNOWN_FORMAT, "CFF2: INDEX count overflow")},
        {"gsubr_object", {2, 0, 5, 0, 2, 139 + 7, 17, 0, 0, 0, 1, 1, 1, 9}, e(UNKNOWN_FORMAT, "CFF2: INDEX object overflow")},
        {"gsubr_offsize", {2, 0, 5, 0, 2, 139 + 7, 17, 0, 0, 0, 1, 7}, e(INVALID_TABLE, "CFF2: invalid INDEX offSize")},
    };
    for (const auto& c : cff2) EXPECT_EQ(parse_cff2(c.bytes).error(), c.error) << c.name;
}

// Runs a program; subroutines as given.
struct Run {
    Result<glyf::GlyphOutline> outline;
    // The operands left when decoding stopped, which is how the arithmetic tests see a result that
    // draws nothing.
    std::vector<Type2Operand> stack;
};
Run run(const Bytes& program, const std::vector<std::vector<std::uint8_t>>& subrs = {}, std::uint32_t seed = 0,
        const std::vector<std::vector<std::uint8_t>>& local_subrs = {}) {
    // Each run gets its own generator, so the draws of one program do not affect another.
    RandomState state(seed);
    const ByteObjects global(subrs), local(local_subrs);
    Type2Decoder d(program, global, state, local);
    auto outline = d.decode();
    return {std::move(outline), d.stack()};
}

constexpr std::uint8_t N0 = 139;  // the one-byte number 0
// Valid for v from -107 to 107, which gives bytes 32 to 246. Outside that range the byte would be
// an operator or the start of a longer number.
std::uint8_t n(int v) { return static_cast<std::uint8_t>(N0 + v); }

TEST(Type2, Outlines) {
    // A leading width before hlineto (no moveto first) is drawn as a line.
    const auto width_line = run({28, 0x02, 0x58, n(10), 6, 14}).outline.value();
    // hlineto alternates between horizontal and vertical steps. With no moveto the path starts at
    // (0, 0), goes 600 across and then 10 up, giving three points.
    ASSERT_EQ(width_line.points.size(), 3u);
    EXPECT_EQ(width_line.points[1], (glyf::GlyphPoint{600, 0, 1, 1}));
    EXPECT_EQ(width_line.points[2], (glyf::GlyphPoint{600, 10, 1, 1}));
    // The same width before rmoveto is dropped.
    const auto width_dropped = run({28, 0x02, 0x58, n(100), n(50), 21, n(10), n(0), 5, 14}).outline.value();
    // rmoveto needs two operands and finds three, so the first, 600, is taken as the width and the
    // move is (100, 50).
    EXPECT_EQ(width_dropped.points[0], (glyf::GlyphPoint{100, 50, 1, 1}));
    // No endchar: the last contour's points without a contour end.
    const auto open = run({n(10), n(20), 21, n(5), n(0), 5}).outline.value();
    EXPECT_EQ(open.points.size(), 2u);
    EXPECT_TRUE(open.contour_ends.empty());
    EXPECT_EQ(open.n_contours, 0);
    EXPECT_EQ(open.is_cubic, 1);
    // A lone moveto: an empty outline.
    EXPECT_EQ(run({n(10), n(20), 21, 14}).outline.value(), glyf::GlyphOutline{});
    EXPECT_EQ(run({}).outline.value(), glyf::GlyphOutline{});
    // endchar inside a subroutine ends the glyph; the caller's rest is not run.
    const auto in_subr = run({n(0), n(0), 21, n(-107), 29, 1}, {{n(5), n(5), 5, 14}}).outline.value();
    // The operand -107 plus the bias 107 selects subroutine 0. Its line ends at point 1, and the
    // contour is closed there because endchar was reached inside it.
    EXPECT_EQ(in_subr.contour_ends, std::vector<std::uint16_t>{1});
    // hflex (12 35) is skipped with its operands; a truncated number reads its missing byte as 0.
    const auto skipped = run({n(1), n(2), n(3), 12, 35, n(5), n(6), 21, 28, 0x01}).outline.value();
    EXPECT_EQ(skipped.points[0], (glyf::GlyphPoint{5, 6, 1, 1}));
    EXPECT_EQ(run({n(1), 12}).stack.size(), 0u);  // a truncated escape empties the stack
}

TEST(Type2, Arithmetic) {
    // The flag marks a 16.16 value: 0.5 x 0.5 = 0.25, which is 16384.
    const auto mul = run({255, 0, 0, 0x80, 0, 255, 0, 0, 0x80, 0, 12, 24}).stack;
    EXPECT_EQ(mul, (std::vector<Type2Operand>{{16384, true}}));
    // 0x8e and 0x8f are 3 and 4. Two integers add to an integer, so the flag stays false.
    EXPECT_EQ(run({0x8e, 0x8f, 12, 10}).stack, (std::vector<Type2Operand>{{7, false}}));
    // A mixed sum becomes fixed: 3 + 1.5 = 4.5, or 0x48000.
    EXPECT_EQ(run({n(3), 255, 0, 1, 0x80, 0, 12, 10}).stack, (std::vector<Type2Operand>{{0x48000, true}}));
    // The integer 1 and the fixed 1.0 are equal by value, and the answer of the comparison is a
    // plain integer.
    EXPECT_EQ(run({n(1), 255, 0, 1, 0, 0, 12, 15}).stack, (std::vector<Type2Operand>{{1, false}}));
    EXPECT_EQ(run({n(2), n(1), 12, 15}).stack, (std::vector<Type2Operand>{{0, false}}));
    // -0.5 x 0.5 rounds half away from zero in the last bit: -0x4000.
    EXPECT_EQ(run({255, 0xff, 0xff, 0x80, 0, 255, 0, 0, 0x80, 0, 12, 24}).stack,
              (std::vector<Type2Operand>{{-16384, true}}));
    // random: (state & 0xFFFF) + 1 as 16.16, then the state advances.
    RandomState state(5);
    const Bytes two_draws = {12, 23, 12, 23};
    Type2Decoder d(two_draws, Type2Decoder::NO_SUBRS, state);
    ASSERT_TRUE(d.decode().has_value());
    // Repeats the generator's step by hand. From 5 the first shift gives 0xA005, the second
    // changes nothing and the third gives 0x14A0A5, so the second draw is 0xA0A5 + 1 = 41126.
    std::uint32_t next = 5;
    next ^= next << 13;
    next ^= next >> 17;
    next ^= next << 5;
    EXPECT_EQ(d.stack()[0], (Type2Operand{6, true}));
    EXPECT_EQ(d.stack()[1], (Type2Operand{static_cast<std::int32_t>((next & 0xFFFF) + 1), true}));
    EXPECT_EQ(run({12, 23}).stack, (std::vector<Type2Operand>{{1, true}}));  // a zero state stays zero
}

TEST(Type2, SubroutineBiasAndDepth) {
    // The bias depends on the number of subroutines. 1239 is the last count with 107, 1240 the
    // first with 1131 and 33900 the first with 32768.
    for (const auto& [count, bias] : std::vector<std::pair<std::size_t, int>>{{1239, 107}, {1240, 1131}, {33900, 32768}}) {
        // Every subroutine but the first just returns, so the line of length 7 appears only if the
        // bias leads to index 0.
        std::vector<std::vector<std::uint8_t>> subrs(count, std::vector<std::uint8_t>{11});
        subrs[0] = {n(7), n(0), 5, 11};
        // Negating the bias makes the biased index 0. -32768 is the lowest value a shortint holds,
        // so the two-byte form below fits all three.
        const int operand = -bias;
        const Bytes program = {n(0), n(0), 21, 28, static_cast<std::uint8_t>((operand >> 8) & 0xFF),
                               static_cast<std::uint8_t>(operand & 0xFF), 29, 14};
        const auto r = run(program, subrs).outline;
        ASSERT_TRUE(r.has_value()) << count << ": " << r.error().display();
        EXPECT_EQ(r->points[1].x, 7) << count;
    }
    const auto chain = [](std::size_t depth) {
        std::vector<std::vector<std::uint8_t>> subrs;
        // Subroutine i calls i + 1, and the last one draws. For depth 3 the operands are -106 and
        // -105, calling subroutines 1 and 2. The test i + 1 < depth avoids an unsigned
        // subtraction.
        for (std::size_t i = 0; i + 1 < depth; ++i) subrs.push_back({n(static_cast<int>(i) + 1 - 107), 29, 11});
        subrs.push_back({n(1), n(1), 5, 11});
        return run({n(0), n(0), 21, n(-107), 29, 14}, subrs).outline;
    };
    // Ten nested calls are the most allowed, and the eleventh is refused.
    EXPECT_TRUE(chain(10).has_value());
    EXPECT_EQ(chain(11).error(), e(INVALID_FORMAT, "CFF: global subroutine recursion limit"));
}

TEST(Type2, Failures) {
    struct Case {
        const char* name;
        Bytes program;
        FontError error;
    };
    const FontError overflow(FontErrorKind::CffStackOverflow);
    const FontError too_few(FontErrorKind::CffTooFewArguments);
    // One more than the 48 operands the stack accepts.
    Bytes forty_nine(49, n(1));
    Bytes forty_eight_random(48, n(1));
    // random may push a 49th value, so the program fails at the number after it and not at random
    // itself.
    forty_eight_random.insert(forty_eight_random.end(), {12, 23, n(1)});
    // A single extra operand before a moveto counts as a width, so hmoveto needs three operands to
    // have too many. With no subroutines supplied, operand 0 becomes index 107, which is out of
    // range for both kinds of call.
    const std::vector<Case> cases = {
        {"blend", {n(1), 16}, e(FontErrorKind::InvalidOutline, "CFF: Type2 op 16 unsupported")},
        {"callsubr_range", {n(0), 10}, e(INVALID_FORMAT, "CFF: local subroutine index out of range")},
        {"hhcurveto_two", {n(1), n(2), 27}, e(FontErrorKind::InvalidOutline, "CFF: hhcurveto argument count")},
        {"rcurveline_six", {n(1), n(2), n(3), n(4), n(5), n(6), 24}, e(FontErrorKind::InvalidOutline, "CFF: rcurveline argument count")},
        {"49_operands", forty_nine, overflow},
        {"random_past_48", forty_eight_random, overflow},
        {"rmoveto_one", {n(1), 21}, e(FontErrorKind::InvalidOutline, "CFF: rmoveto argument count")},
        {"hmoveto_width_then_two", {n(1), n(2), n(3), 22}, e(FontErrorKind::InvalidOutline, "CFF: hmoveto argument count")},
        {"vmoveto_none", {4}, e(FontErrorKind::InvalidOutline, "CFF: vmoveto argument count")},
        {"rlineto_odd", {n(1), 5}, e(FontErrorKind::InvalidOutline, "CFF: rlineto argument count")},
        {"hvcurveto_one", {n(1), 31}, e(INVALID_FORMAT, "CFF: hvcurveto/vhcurveto argument count")},
        {"callgsubr_empty", {29}, too_few},
        {"callgsubr_fixed", {255, 0, 0, 0, 0, 29}, e(INVALID_FORMAT, "CFF: global subroutine operand is not an integer")},
        {"callgsubr_range", {n(0), 29}, e(INVALID_FORMAT, "CFF: global subroutine index out of range")},
        {"stray_return", {11}, e(INVALID_FORMAT, "CFF: return outside global subroutine")},
        {"add_one", {n(1), 12, 10}, too_few},
        {"mul_none", {12, 24}, too_few},
    };
    for (const auto& c : cases) {
        const auto r = run(c.program).outline;
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().display();
    }
    // Stem hints and hint masks draw nothing (a mask has a byte per 8 stems, here 9 stems: 2
    // bytes); the width before them is dropped; local subroutines are biased by 107.
    const Bytes hinted{n(50),  n(0),  n(10), n(20), n(10), 1,     n(0), n(5), n(20), n(5), n(40), n(5),
                       n(60), n(5), n(80), n(5), n(90), n(5), n(100), n(5), 18, 19, 0xFF, 0x80,
                       n(0),  n(0),  21,    n(-107), 10,   14};
    // If the mask took one byte instead of two, 0x80 would be read as the number -11 and add an
    // operand to the moveto. This subroutine then draws from (0, 0) with rlinecurve (25) and
    // hhcurveto (27).
    const Bytes subr{n(10), n(0), n(0), n(10), n(0), n(0), n(0), n(10), 25, n(0), n(10), n(10), n(0), n(10), 27, 11};
    const auto drawn = run(hinted, {}, 0, {subr}).outline;
    ASSERT_TRUE(drawn) << drawn.error().display();
    std::vector<std::pair<std::int32_t, std::int32_t>> pts;
    for (const auto& p : drawn->points) pts.emplace_back(p.x, p.y);
    // rlinecurve: a line to (10, 0), a curve through (10, 10), (10, 10) to (10, 20); hhcurveto
    // with a leading dy of 0: through (20, 20), (30, 20) to (40, 20).
    EXPECT_EQ(pts, (std::vector<std::pair<std::int32_t, std::int32_t>>{
                       {0, 0}, {10, 0}, {10, 10}, {10, 10}, {10, 20}, {20, 20}, {30, 20}, {40, 20}}));
    // 48 operands are fine, and random still pushes on top of them.
    Bytes forty_eight(48, n(1));
    EXPECT_EQ(run(forty_eight).stack.size(), 48u);
    forty_eight.insert(forty_eight.end(), {12, 23});
    // The limit is applied when a number is pushed, so the 49 values left by random are not an
    // error by themselves.
    EXPECT_EQ(run(forty_eight).stack.size(), 49u);
}

TEST(Type2, HostileProgramsAreBounded) {
    // Ten levels of subroutines, each calling the next forty times: far too much work.
    std::vector<std::vector<std::uint8_t>> subrs;
    // The nesting is exactly the ten levels that the depth limit allows, so that limit cannot stop
    // the program. The count of calls does: 40 to the 9th power at the last level, about 2.6 x
    // 10^14.
    for (int level = 0; level < 10; ++level) {
        std::vector<std::uint8_t> s;
        for (int k = 0; k < 40; ++k) s.insert(s.end(), {n(level + 1 - 107), 29});
        s.push_back(11);
        subrs.push_back(s);
    }
    // The loop made the last level call a subroutine that does not exist, so it is replaced by a
    // bare return.
    subrs.back() = {11};
    EXPECT_EQ(run({n(-107), 29, 14}, subrs).outline.error(), e(INVALID_FORMAT, "CFF: charstring too long to run"));
    // An open contour that never closes stops growing at the point limit.
    std::vector<std::vector<std::uint8_t>> lines;
    for (int level = 0; level < 10; ++level) {
        std::vector<std::uint8_t> s;
        // Four calls per level reach the last one 4^9 = 262144 times. That keeps the work small
        // enough for the point limit to be met before the running limit.
        for (int k = 0; k < 4; ++k) s.insert(s.end(), {n(level + 1 - 107), 29});
        s.push_back(11);
        lines.push_back(s);
    }
    lines.back() = {n(1), n(0), 5, 11};
    // There is no endchar and no second moveto, so the contour stays open and the limit has to
    // apply while points are added, not when a contour closes.
    EXPECT_EQ(run({n(0), n(0), 21, n(-107), 29}, lines).outline.error(),
              e(FontErrorKind::InvalidOutline, "CFF: too many points"));
}

}  // namespace cff_test
}  // namespace glyphmill::tt::cff
