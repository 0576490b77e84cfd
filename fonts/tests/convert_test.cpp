// FreeType numbering at the handle interface: load flags, error codes and their messages.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "ffi/convert.hpp"
#include "test_util.hpp"

namespace glyphmill::ffi::convert {
namespace convert_test {

using error::FontError;
using error::FontErrorKind;

// Compares the mapping between the engine's own error and flag numbering and FreeType's with
// tables of expected results. The message test walks a text fixture and the built-in table in
// lockstep, one line per row. The error tests build a FontError and pass it to error_to_ft, first
// for kinds with one fixed code, then for kinds whose code depends on the message text. The flag
// test expects either translated bits or an error code from the same call. The tests share no
// state and can run in any order.
TEST(FtErrorMessages, EqualFreetypePyInCodeOrder) {
    // Written by tools/make_ft_error_messages.py from freetype-py.
    std::ifstream f(glyphmill::test::fixture_path("ft_error_messages.txt"));
    // Without this stop a missing fixture would show up only as a wrong row count at the end.
    ASSERT_TRUE(f);
    std::string line;
    std::size_t row = 0;
    const auto table = ft_error_messages();
    while (std::getline(f, line)) {
        const auto tab = line.find('\t');
        // Must be fatal: it guards the table[row] accesses below when the fixture has more lines
        // than the table.
        ASSERT_LT(row, table.size());
        EXPECT_EQ(table[row].code, std::stoull(line.substr(0, tab)));
        // Known difference: the oracle words the table-name messages "(hhea, table missing";
        // ours keep the closing parenthesis, "(hhea) table missing".
        std::string oracle = line.substr(tab + 1);
        if (const auto open = oracle.find('('); open != std::string::npos && oracle.find(')') == std::string::npos) {
            const auto comma = oracle.find(',', open);
            // The comma is overwritten in place, so the space after it stays and the rest of the
            // message keeps its position.
            if (comma != std::string::npos) oracle[comma] = ')';
        }
        EXPECT_EQ(table[row].message, oracle);
        ++row;
    }
    // Catches a truncated fixture, which the loop alone would accept.
    EXPECT_EQ(row, 94U);
    // Numbers without a message give nullopt, not an empty text. 187 is one past 186, the largest
    // code in the variant table below.
    EXPECT_EQ(ft_error_message(0), std::nullopt);
    EXPECT_EQ(ft_error_message(13), std::nullopt);
    EXPECT_EQ(ft_error_message(187), std::nullopt);
    EXPECT_EQ(ft_error_message(-1), std::nullopt);
    EXPECT_EQ(ft_error_message(158), "SVG hooks have not been set");
}

TEST(ErrorToFt, EveryFixedVariant) {
    // Indexed by the numeric value of FontErrorKind, so the order here must follow the enum. The
    // two -1 entries, positions 0 and 5, are InvalidTrueTypeFont and InvalidOutline, whose code
    // depends on the message; ByMessage covers them.
    constexpr std::int32_t CODES[] = {-1,  144, 8,   10,  98,  -1,  139, 153, 131, 132, 130, 129, 133, 135,
                                      136, 128, 156, 3,   3,   161, 134, 19,  7,   6,   3,   2,   157, 21,
                                      23,  85,  85,  85,  184, 185, 186, 183, 182, 177, 179, 178, 181};
    // A new variant stops the build until it has an entry here.
    static_assert(std::size(CODES) == error::FONT_ERROR_VARIANTS);
    for (std::size_t v = 0; v < error::FONT_ERROR_VARIANTS; ++v) {
        if (CODES[v] < 0) continue;
        EXPECT_EQ(error_to_ft(FontError(static_cast<FontErrorKind>(v), "x")), CODES[v]) << "variant " << v;
        // A code handed out for an error must also have a text in the message table.
        EXPECT_TRUE(ft_error_message(CODES[v]).has_value()) << "variant " << v;
    }
}

struct MessageCase {
    FontErrorKind kind;
    const char* message;
    std::int32_t code;
};

TEST(ErrorToFt, ByMessage) {
    // Near misses stand beside matches. "font offset out of range" gives 10, but 3 with "!"
    // appended, and "data too shor" gives 3 where the full text gives 85.
    constexpr MessageCase CASES[] = {
        {FontErrorKind::InvalidTrueTypeFont, "data too short for SFNT header", 85},
        {FontErrorKind::InvalidTrueTypeFont, "data too shor", 3},
        {FontErrorKind::InvalidTrueTypeFont, "PFR stream operation: seek", 85},
        {FontErrorKind::InvalidTrueTypeFont, "font offset out of range", 10},
        {FontErrorKind::InvalidTrueTypeFont, "font offset out of range!", 3},
        {FontErrorKind::InvalidTrueTypeFont, "Windows FNT v3 header too short", 3},
        {FontErrorKind::InvalidTrueTypeFont, "Windows FNT header too short", 85},
        {FontErrorKind::InvalidTrueTypeFont, "unknown sfVersion: 0x12345678", 2},
        {FontErrorKind::InvalidTrueTypeFont, "TTC header too short", 85},
        {FontErrorKind::InvalidTrueTypeFont, "vhea table too short", 2},
        {FontErrorKind::InvalidTrueTypeFont, "face index 3 out of range for 1 face(s)", 6},
        {FontErrorKind::InvalidTrueTypeFont, "named instance 9 out of range", 6},
        {FontErrorKind::InvalidTrueTypeFont, "missing 'hmtx' table", 147},
        {FontErrorKind::InvalidTrueTypeFont, "gvar offset array out of range", 85},
        {FontErrorKind::InvalidTrueTypeFont, "loca: glyph index out of range", 3},
        {FontErrorKind::InvalidTrueTypeFont, "", 3},
        {FontErrorKind::InvalidOutline, "bytecode: nested FDEF/IDEF", 137},
        {FontErrorKind::InvalidOutline, "bytecode: unterminated IDEF", 131},
        {FontErrorKind::InvalidOutline, "CFF: Type2 op 10 unsupported", 3},
        {FontErrorKind::InvalidOutline, "CFF: Type2 op 11 unsupported", 20},
        {FontErrorKind::InvalidOutline, "glyf: composite recursion too deep", 21},
        {FontErrorKind::InvalidOutline, "glyf: simple instructions overflow", 22},
        {FontErrorKind::InvalidOutline, "bytecode: too many instruction definitions", 141},
        {FontErrorKind::InvalidOutline, "contour end out of order", 20},
    };
    for (const auto& c : CASES) {
        EXPECT_EQ(error_to_ft(FontError(c.kind, c.message)), c.code) << c.message;
    }
}

TEST(LoadFlagsToCore, Table) {
    // Each pair is the FreeType flags, then the expected core bits. 0x10000 gives 0x200 but
    // 0x30000 gives 0x10 without that bit, so these high bits are read as one number, not as
    // separate flags. The flags in the last row are accepted and dropped.
    constexpr std::pair<std::uint32_t, std::uint32_t> CASES[] = {
        {0x20004, 0x9},    {0x100000, 0x20000}, {0xA, 0x4004},  {0x50000, 0},      {0x10000, 0x200},
        {0x30000, 0x10},   {0x40000, 0x20},     {0x8000, 0x40}, {0x1, 0x80},       {0x10, 0x100},
        {0x1000, 0x400},   {0x400, 0x800},      {0x4000, 0x2000}, {0x80, 0x8000}, {0x20, 0x2},
        {0x200 | 0x800 | 0x40 | 0x2000, 0},
    };
    for (const auto& [ft, core] : CASES) {
        EXPECT_EQ(load_flags_to_core(ft), core) << std::hex << ft;
    }
    // 0x50000 alone gives 0 in the table above; together with 0x4 it fails with 19, the code that
    // CannotRenderGlyph has in the variant table.
    EXPECT_EQ(load_flags_to_core(0x50004), std::unexpected(19));
    EXPECT_EQ(load_flags_to_core(0xF0004), std::unexpected(19));
}

}  // namespace convert_test
}  // namespace glyphmill::ffi::convert
