// The naming table: which records are kept, which one speaks for a name id, and the
// conversion of names to plain ASCII.

#include <gtest/gtest.h>

#include "test_util.hpp"
#include "tt/name.hpp"

namespace glyphmill::tt::name {
namespace name_test {

using test::Be;
using test::Bytes;

// One record for name_table() to write. Its length field is always the size of `text`; the offset
// counts from the start of the string storage.
struct Rec {
    std::uint16_t platform, encoding, language, name_id;
    Bytes text;
    std::optional<std::uint16_t> offset{};  // default: where the text is stored
};

// Writes each 16-bit unit with its high byte first, the order in which the table stores UTF-16.
Bytes utf16(const std::u16string& s) {
    Bytes out;
    for (char16_t c : s) {
        out.push_back(static_cast<std::uint8_t>(c >> 8));
        out.push_back(static_cast<std::uint8_t>(c));
    }
    return out;
}

Bytes ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A name table of format 0, or of format 1 with the given language tags.
Bytes name_table(const std::vector<Rec>& recs, std::optional<std::vector<Bytes>> tags = std::nullopt) {
    // Where the string storage begins: 6 bytes, 12 for each record and, in format 1, 2 plus 4 for
    // each language tag. One record gives 18; four records with two tags give 6 + 48 + 2 + 8 = 64.
    const std::size_t header = 6 + 12 * recs.size() + (tags ? 2 + 4 * tags->size() : 0);
    Be strings;
    Be b;
    b.u16(tags ? 1 : 0).u16(recs.size()).u16(header);
    for (const auto& r : recs) {
        b.u16(r.platform).u16(r.encoding).u16(r.language).u16(r.name_id).u16(r.text.size());
        // The size of `strings` is the offset of this text only as long as the text has not been
        // appended, so the append comes last.
        b.u16(r.offset.value_or(static_cast<std::uint16_t>(strings.size())));
        strings.bytes(r.text);
    }
    // Tag texts share the storage with the names and follow them. An empty list of tags still
    // makes a format 1 table, with a tag count of 0.
    if (tags) {
        b.u16(tags->size());
        for (const auto& t : *tags) {
            b.u16(t.size()).u16(strings.size());
            strings.bytes(t);
        }
    }
    b.bytes(strings.out);
    return b.out;
}

NameTable parse(const Bytes& table) {
    auto t = parse_name(table);
    // The message is evaluated only when the check fails, so error() is not called on a good
    // table. After a failure the caller goes on with an empty NameTable.
    EXPECT_TRUE(t.has_value()) << t.error().display();
    return t.value_or(NameTable{});
}

TEST(Name, ShortTablesFail) {
    EXPECT_EQ(parse_name(Bytes(5, 0)).error(), FontError::invalid_truetype_font("name table too short (need 6 bytes)"));
    // 17 bytes, one fewer than the header and the one announced record need (6 + 12).
    EXPECT_EQ(parse_name(Bytes{0, 0, 0, 1, 0, 18, 0, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0}).error(),
              FontError::invalid_truetype_font("name table: records overflow data"));
    // In format 1 the tag count follows the records, here at bytes 6 and 7, and the table ends
    // after byte 6. The next table announces one tag, which needs 8 + 4 = 12 bytes, and has 10.
    EXPECT_EQ(parse_name(Bytes{0, 1, 0, 0, 0, 8, 0}).error(),
              FontError::invalid_truetype_font("name table: language-tag count missing"));
    EXPECT_EQ(parse_name(Bytes{0, 1, 0, 0, 0, 8, 0, 1, 0, 0}).error(),
              FontError::invalid_truetype_font("name table: language-tag records overflow data"));
    // Any other format reads as format 0.
    Bytes f7 = name_table({{3, 1, 0x409, 1, utf16(u"Seven")}});
    // Byte 1 is the low byte of the format.
    f7[1] = 7;
    EXPECT_EQ(parse(f7).family, "Seven");
}

struct ChoiceCase {
    const char* name;
    std::vector<Rec> records;
    std::optional<std::string> family;  // the text of name id 1
};

TEST(Name, OneRecordSpeaksForANameId) {
    // English Windows records come before Mac English ones, and those before Windows records in
    // other languages; 0x809 counts as English like 0x409. Between two Windows records that are
    // not English the first wins. Unicode records are used when no other record fits, and here the
    // second of the two is taken. The u16string with an explicit length of 5 keeps the zero unit
    // inside the text, which a plain literal would end at.
    const std::vector<ChoiceCase> cases = {
        {"windows_e_acute", {{3, 1, 0x409, 1, utf16(u"Caf\u00e9")}}, "Caf?"},
        {"mac_roman_e_acute", {{1, 0, 0, 1, Bytes{'C', 'a', 'f', 0x8E}}}, "Caf?"},
        {"windows_cut_at_zero", {{3, 1, 0x409, 1, utf16(std::u16string(u"Ab\0cd", 5))}}, "Ab"},
        {"mac_cut_at_zero_control_is_query", {{1, 0, 0, 1, Bytes{'A', 0x09, 'B', 0, 'C'}}}, "A?B"},
        {"german_windows_loses_to_mac_english", {{3, 1, 0x407, 1, utf16(u"Deutsch")}, {1, 0, 0, 1, ascii("Mac")}}, "Mac"},
        {"english_windows_wins", {{1, 0, 0, 1, ascii("Mac")}, {3, 1, 0x407, 1, utf16(u"Deutsch")},
                                   {3, 1, 0x409, 1, utf16(u"English")}}, "English"},
        {"uk_english_counts_as_english", {{3, 1, 0x809, 1, utf16(u"British")}, {1, 0, 0, 1, ascii("Mac")}}, "British"},
        {"first_windows_unless_english", {{3, 1, 0x407, 1, utf16(u"First")}, {3, 10, 0x40C, 1, utf16(u"Second")}}, "First"},
        {"mac_english_before_roman", {{1, 0, 0, 1, ascii("English")}, {1, 0, 5, 1, ascii("Roman")}}, "English"},
        {"mac_roman_other_language", {{1, 0, 5, 1, ascii("Roman")}, {1, 1, 5, 1, ascii("Japanese")}}, "Roman"},
        {"unicode_last_resort", {{0, 3, 0, 1, utf16(u"One")}, {0, 4, 0, 1, utf16(u"Two")}, {3, 2, 0x409, 1, utf16(u"x")}},
         "Two"},
        {"windows_symbol_encoding_ignored", {{3, 3, 0x409, 1, utf16(u"x")}}, std::nullopt},
        {"odd_last_byte_ignored", {{3, 1, 0x409, 1, Bytes{0, 'A', 0, 'B', 0}}}, "AB"},
    };
    for (const auto& c : cases) {
        const NameTable t = parse(name_table(c.records));
        // Asks for name id 1 directly, because the family field falls back to "Unknown" and would
        // hide that no record was chosen.
        EXPECT_EQ(name_string_from_records(t.records, 1), c.family) << c.name;
    }
}

TEST(Name, StringsMustLieAfterTheHeaderAndInsideTheTable) {
    // stringOffset 0: a record's offset counts from the table start.
    Bytes table = name_table({{3, 1, 0x409, 1, utf16(u"Hi")}});
    // The table has 22 bytes: an 18-byte header and the 4 bytes of "Hi". Bytes 4 and 5 are the
    // string offset, 14 and 15 the record's length, 16 and 17 the record's offset. With the string
    // offset at 0, byte 17 alone places the string.
    table[4] = 0;
    table[5] = 0;
    table[17] = 18;  // the string itself, right after the 18-byte header
    EXPECT_EQ(parse(table).records.size(), 1u);
    table[17] = 6;  // inside the record array, although inside the table
    EXPECT_TRUE(parse(table).records.empty());
    // 19 + 4 = 23, and the table ends at 22.
    table[17] = 19;  // runs one byte past the end
    EXPECT_TRUE(parse(table).records.empty());
    table[17] = 18;
    table[15] = 0;  // length 0
    EXPECT_TRUE(parse(table).records.empty());
}

TEST(Name, Utf16ToAscii) {
    // Units from 0x20 to 0x7F are kept, the delete character included. Each unit outside that
    // range becomes one question mark, whether it is 0x80 or 0x4E00.
    EXPECT_EQ(decode_utf16be_bytes(utf16(u"A \u007f\u0080\u00ff\u4e00~")), "A \x7f???~");
    EXPECT_EQ(decode_utf16be_bytes(Bytes{0, 31, 0, 32}), "? ");
    EXPECT_EQ(decode_utf16be_bytes(Bytes{}), "");
}

TEST(Name, PostScriptNames) {
    struct Case {
        const char* name;
        std::vector<Rec> records;
        std::optional<std::string> want;
    };
    // Forbidden characters are dropped here, not replaced by question marks, and a name with
    // nothing left counts as absent. Windows text of odd length is passed over for the Mac record,
    // whereas a family name merely loses its last byte. A later record in language 0x409 (Windows)
    // or 0 (Mac) replaces an earlier one in another language.
    const std::vector<Case> cases = {
        {"space_and_slash_dropped", {{3, 1, 0x409, 6, utf16(u"My Font/Bold")}}, "MyFontBold"},
        {"forbidden_characters", {{3, 1, 0x409, 6, utf16(u"a%b(c)d<e>f[g]h{i}j\u00e9k")}}, "abcdefghijk"},
        {"odd_windows_skipped_for_mac", {{3, 1, 0x409, 6, Bytes{0, 'W', 0}}, {1, 0, 0, 6, ascii("Mac Name")}}, "MacName"},
        {"later_0409_replaces", {{3, 1, 0x407, 6, utf16(u"German")}, {3, 1, 0x409, 6, utf16(u"English")}}, "English"},
        {"mac_language_0_replaces", {{1, 0, 5, 6, ascii("Other")}, {1, 0, 0, 6, ascii("Zero")}}, "Zero"},
        {"only_forbidden", {{3, 1, 0x409, 6, utf16(u"()")}}, std::nullopt},
        {"windows_encoding_10_not_used", {{3, 10, 0x409, 6, utf16(u"Ten")}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(name_table(c.records)).postscript_name, c.want) << c.name;
}

TEST(Name, FamilyAndStyleByNameIdPreference) {
    const std::vector<Rec> all = {{3, 1, 0x409, 1, utf16(u"Fam")},     {3, 1, 0x409, 2, utf16(u"Sty")},
                                  {3, 1, 0x409, 16, utf16(u"Typo")},   {3, 1, 0x409, 17, utf16(u"TypoSub")},
                                  {3, 1, 0x409, 21, utf16(u"Wws")},    {3, 1, 0x409, 22, utf16(u"WwsSub")}};
    const NameTable t = parse(name_table(all));
    // The parsed table's own family and style take name ids 21 and 22 first, as the functions do
    // when the flag is false.
    EXPECT_EQ(t.family, "Wws");
    EXPECT_EQ(t.style, "WwsSub");
    EXPECT_EQ(family_name(t.records, false), "Wws");
    EXPECT_EQ(subfamily_name(t.records, false), "WwsSub");
    // With the WWS flag set, name ids 21 and 22 are passed over.
    EXPECT_EQ(family_name(t.records, true), "Typo");
    EXPECT_EQ(subfamily_name(t.records, true), "TypoSub");
    // Name ids 1, 2 and 21 only. With the flag set, 21 is passed over and 16 is absent, so the
    // family comes from 1; the style finds neither 22 nor 17 and comes from 2.
    const NameTable plain = parse(name_table({all[0], all[1], all[4]}));
    EXPECT_EQ(family_name(plain.records, true), "Fam");
    EXPECT_EQ(subfamily_name(plain.records, false), "Sty");
    const NameTable none = parse(name_table({{3, 1, 0x409, 4, utf16(u"Full")}}));
    EXPECT_EQ(none.family, "Unknown");
    EXPECT_EQ(none.style, "Regular");
    // This function reports that no family name was found, while family_name() and
    // subfamily_name() put a default in its place.
    EXPECT_EQ(selected_family_name_from_records(none.records, false), std::nullopt);
    EXPECT_EQ(family_name(none.records, false), "Unknown");
    EXPECT_EQ(subfamily_name(none.records, true), "Regular");
}

TEST(Name, Format1LanguageTags) {
    // A language of 0x8000 + n refers to language tag n, so 0x8003 needs at least four tags. A
    // record whose tag is empty or does not exist is dropped.
    const std::vector<Rec> recs = {{3, 1, 0x8000, 1, utf16(u"Tagged0")},
                                   {3, 1, 0x8001, 2, utf16(u"Tagged1")},  // tag 1 is empty: left out
                                   {3, 1, 0x8003, 4, utf16(u"Tagged3")},  // only two tags: left out
                                   {3, 1, 0x0409, 6, utf16(u"Plain")}};
    const NameTable t = parse(name_table(recs, std::vector<Bytes>{ascii("en"), Bytes{}}));
    EXPECT_EQ(t.format, 1);
    ASSERT_EQ(t.language_tags.size(), 2u);
    EXPECT_EQ(t.language_tags[0], ascii("en"));
    // The empty tag keeps its place in the list, so the positions still match the numbers in the
    // records.
    EXPECT_TRUE(t.language_tags[1].empty());
    ASSERT_EQ(t.records.size(), 2u);
    EXPECT_EQ(t.records[0].name_id, 1);
    EXPECT_EQ(t.records[1].name_id, 6);
    // A record keeps its text as stored, in UTF-16; the conversion to ASCII comes later.
    EXPECT_EQ(t.records[0].bytes, utf16(u"Tagged0"));
    EXPECT_EQ(t.family, "Tagged0");
}

TEST(Name, GeneratedFontAndDejaVuSans) {
    const auto tiny = test::font_data_from_sfnt(test::read_fixture("tiny_tables.ttf"));
    EXPECT_EQ(tiny->name.family, "Tiny WWS");
    EXPECT_EQ(tiny->name.style, "WWS Sub");
    EXPECT_EQ(tiny->name.postscript_name, "TinyFontBoldFace");
    EXPECT_EQ(name_string_from_records(tiny->name.records, 1), "Caf?");
    ASSERT_TRUE(tiny->os2.has_value());
    // Bit 8 of fs_selection is the WWS flag. It makes the functions below pass over the names that
    // the parsed table itself reports, so "Tiny WWS" gives way to "Tiny Typo".
    const bool wws = tiny->os2->version != 0xFFFF && (tiny->os2->fs_selection & 0x100) != 0;
    EXPECT_TRUE(wws);
    EXPECT_EQ(family_name(tiny->name.records, wws), "Tiny Typo");
    EXPECT_EQ(subfamily_name(tiny->name.records, wws), "Typo Sub");

    const test::Bytes dejavu = test::read_file(test::DEJAVU_SANS);
    // The skip returns from the test here, after the checks on the generated font have already
    // run.
    if (dejavu.empty()) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    const auto fd = test::font_data_from_sfnt(dejavu);
    EXPECT_EQ(fd->name.family, "DejaVu Sans");
    EXPECT_EQ(fd->name.style, "Book");
    EXPECT_EQ(fd->name.postscript_name, "DejaVuSans");
}

}  // namespace name_test
}  // namespace glyphmill::tt::name
