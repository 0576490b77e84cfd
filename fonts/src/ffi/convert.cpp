/*
 * Turns FreeType load flags into the engine's bits, turns engine errors into FreeType error
 * numbers and looks up the text of such a number. An error is sorted by kind first: the two kinds
 * that cover many causes are told apart by their message text, the others index a table by variant
 * number. The engine's message strings therefore act as keys here, and rewording one moves its
 * error to a fallback code. The tables are constant, so the functions share no changing state.
 */
#include "convert.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace glyphmill::ffi::convert {
namespace {

// Rows must stay in ascending code order, because ft_error_message searches them by bisection.
// Gaps such as 13 to 15 are codes without a message.
constexpr FtErrorMessage MESSAGES[] = {
    {1, "cannot open resource"},
    {2, "unknown file format"},
    {3, "broken file"},
    {4, "invalid FreeType version"},
    {5, "module version is too low"},
    {6, "invalid argument"},
    {7, "unimplemented feature"},
    {8, "broken table"},
    {9, "broken offset within table"},
    {10, "array allocation size too large"},
    {11, "missing module"},
    {12, "missing property"},
    {16, "invalid glyph index"},
    {17, "invalid character code"},
    {18, "unsupported glyph image format"},
    {19, "cannot render this glyph format"},
    {20, "invalid outline"},
    {21, "invalid composite glyph"},
    {22, "too many hints"},
    {23, "invalid pixel size"},
    {24, "invalid SVG document"},
    {32, "invalid object handle"},
    {33, "invalid library handle"},
    {34, "invalid module handle"},
    {35, "invalid face handle"},
    {36, "invalid size handle"},
    {37, "invalid glyph slot handle"},
    {38, "invalid charmap handle"},
    {39, "invalid cache manager handle"},
    {40, "invalid stream handle"},
    {48, "too many modules"},
    {49, "too many extensions"},
    {64, "out of memory"},
    {65, "unlisted object"},
    {81, "cannot open stream"},
    {82, "invalid stream seek"},
    {83, "invalid stream skip"},
    {84, "invalid stream read"},
    {85, "invalid stream operation"},
    {86, "invalid frame operation"},
    {87, "nested frame access"},
    {88, "invalid frame read"},
    {96, "raster uninitialized"},
    {97, "raster corrupted"},
    {98, "raster overflow"},
    {99, "negative height while rastering"},
    {112, "too many registered caches"},
    {128, "invalid opcode"},
    {129, "too few arguments"},
    {130, "stack overflow"},
    {131, "code overflow"},
    {132, "bad argument"},
    {133, "division by zero"},
    {134, "invalid reference"},
    {135, "found debug opcode"},
    {136, "found ENDF opcode in execution stream"},
    {137, "nested DEFS"},
    {138, "invalid code range"},
    {139, "execution context too long"},
    {140, "too many function definitions"},
    {141, "too many instruction definitions"},
    {142, "SFNT font table missing"},
    {143, "horizontal header (hhea) table missing"},
    {144, "locations (loca) table missing"},
    {145, "name table missing"},
    {146, "character map (cmap) table missing"},
    {147, "horizontal metrics (hmtx) table missing"},
    {148, "PostScript (post) table missing"},
    {149, "invalid horizontal metrics"},
    {150, "invalid character map (cmap) format"},
    {151, "invalid ppem value"},
    {152, "invalid vertical metrics"},
    {153, "could not find context"},
    {154, "invalid PostScript (post) table format"},
    {155, "invalid PostScript (post) table"},
    {156, "found FDEF or IDEF opcode in glyf bytecode"},
    {157, "missing bitmap in strike"},
    {158, "SVG hooks have not been set"},
    {160, "opcode syntax error"},
    {161, "argument stack underflow"},
    {162, "ignore"},
    {163, "no Unicode glyph name found"},
    {164, "glyph too big for hinting"},
    {176, "`STARTFONT' field missing"},
    {177, "`FONT' field missing"},
    {178, "`SIZE' field missing"},
    {179, "`FONTBOUNDINGBOX' field missing"},
    {180, "`CHARS' field missing"},
    {181, "`STARTCHAR' field missing"},
    {182, "`ENCODING' field missing"},
    {183, "`BBX' field missing"},
    {184, "`BBX' too big"},
    {185, "Font header corrupted or missing fields"},
    {186, "Font glyphs corrupted or missing fields"},
};
// Guards the row count against a lost or doubled line; the order of the rows has to be kept by
// hand.
static_assert(std::size(MESSAGES) == 94);

// Codes of the variants without a message-dependent rule; -1 marks the two that read the message.
constexpr std::array<std::int16_t, error::FONT_ERROR_VARIANTS> VARIANT_CODES = {
    -1,  144, 8,   10,  98,  -1,  139, 153, 131, 132, 130, 129, 133, 135, 136, 128, 156, 3,   3,   161, 134,
    19,  7,   6,   3,   2,   157, 21,  23,  85,  85,  85,  184, 185, 186, 183, 182, 177, 179, 178, 181,
};

// Prefix tests read fixed byte ranges, so "starts with" alone is the rule.
std::int32_t invalid_font_code(std::string_view m) {
    // Prefix tests accept messages that go on with detail, so "TTC header too short: 8" still
    // gives 85, while the tests with == need the whole text.
    const auto starts = [&](std::string_view p) { return m.starts_with(p); };
    if (starts("data too short")) return 85;
    if (starts("file read failed")) return 84;
    if (starts("PCF stream operation:") || starts("PFR stream operation:")) return 85;
    if (m == "font offset out of range") return 10;
    if (m == "Windows FNT v3 header too short") return 3;
    if (m == "Windows FNT header too short") return 85;
    if (starts("unknown sfVersion")) return 2;
    if (starts("TTC header too short")) return 85;
    if (starts("head table too short") || starts("hhea table too short") || starts("vhea table too short")) return 2;
    if (starts("face index ")) return 6;
    if (starts("named instance ")) return 6;
    // Among missing tables only this one has its own code here; the same wording with another
    // table name falls through to 3.
    if (m == "missing 'hmtx' table") return 147;
    if (m == "gvar table too short" || m == "gvar offset array out of range") return 85;
    // The fallback for a message that matched nothing above, an empty one included.
    return 3;
}

// Each test compares the whole message, so text with added detail falls through to 20.
std::int32_t invalid_outline_code(std::string_view m) {
    if (m == "bytecode: nested FDEF/IDEF") return 137;
    if (m == "bytecode: unterminated FDEF" || m == "bytecode: unterminated IDEF") return 131;
    // Wrong argument counts in CFF charstrings report a broken file, not the invalid outline of
    // the fallback.
    if (m == "CFF: hmoveto argument count" || m == "CFF: vmoveto argument count" ||
        m == "CFF: rmoveto argument count" || m == "CFF: rlineto argument count" ||
        m == "CFF: hvcurveto/vhcurveto argument count" || m == "CFF: Type2 op 10 unsupported") {
        return 3;
    }
    if (m == "glyf: composite header overflow" || m == "glyf: composite component overflow" ||
        m == "glyf: composite recursion too deep") {
        return 21;
    }
    if (m == "glyf: simple instructions overflow") return 22;
    if (m == "bytecode: too many function definitions") return 140;
    if (m == "bytecode: too many instruction definitions") return 141;
    return 20;
}

}  // namespace

// The span views a static array, so it stays valid for the life of the program.
std::span<const FtErrorMessage> ft_error_messages() noexcept { return MESSAGES; }

// The row codes are unsigned and the argument is signed. Casting the row keeps the comparison
// signed, so a negative code sorts before row 1 and is then refused by the equality test instead
// of wrapping to a huge number.
std::optional<std::string_view> ft_error_message(std::int64_t code) noexcept {
    const auto* it = std::lower_bound(std::begin(MESSAGES), std::end(MESSAGES), code,
                                      [](const FtErrorMessage& row, std::int64_t c) {
                                          return static_cast<std::int64_t>(row.code) < c;
                                      });
    // The search stops at the first row not below the code: 13 lands on row 16 and gives none, 200
    // runs off the end.
    if (it == std::end(MESSAGES) || static_cast<std::int64_t>(it->code) != code) return std::nullopt;
    return it->message;
}

std::int32_t error_to_ft(error::FontError error) {
    using error::FontErrorKind;
    switch (error.kind) {
        case FontErrorKind::InvalidTrueTypeFont: return invalid_font_code(error.message);
        case FontErrorKind::InvalidOutline: return invalid_outline_code(error.message);
        // The index is the variant's position, so the rows must follow the order of the variant
        // numbers. A new variant needs its own row: entries left out of the initializer would be
        // 0, which FreeType reads as success.
        default: return VARIANT_CODES[error.variant_number()];
    }
}

std::expected<std::uint32_t, std::int32_t> load_flags_to_core(std::uint32_t ft) noexcept {
    // Each pair is a FreeType bit and its engine bit. FreeType bits that are not listed are
    // dropped; 0x800 is one, and load_glyph_into reads it itself.
    static constexpr std::pair<std::uint32_t, std::uint32_t> BITS[] = {
        {0x4, 0x1},       {0x20, 0x2},   {0x2, 0x4},     {0x8000, 0x40},   {0x1, 0x80},     {0x10, 0x100},
        {0x1000, 0x400},  {0x400, 0x800}, {0x4000, 0x2000}, {0x8, 0x4000}, {0x80, 0x8000}, {0x100000, 0x20000},
    };
    std::uint32_t core = 0;
    // Unrolled: every glyph load converts its flags.
#pragma GCC unroll 12
    for (const auto& [from, to] : BITS) {
        // Tests the input and not the result, because the two numberings overlap: 0x6 sets 0x1 for
        // 0x4 and 0x4 for 0x2, giving 0x5.
        if ((ft & from) != 0) core |= to;
    }
    // Indexed by FreeType's render target: normal, light, mono, LCD, vertical LCD. Normal adds no
    // bit.
    static constexpr std::uint32_t TARGET_BITS[] = {0, 0x200, 0x8, 0x10, 0x20};
    // The target is a number in bits 16 to 19, not a set of flags. For 0x20004 it is 2, so the
    // result is 0x1 | 0x8 = 0x9.
    const std::uint32_t target = (ft >> 16) & 15;
    if (target < std::size(TARGET_BITS)) {
        core |= TARGET_BITS[target];
    } else if ((ft & 0x4) != 0) {
        // An unknown target matters only with the render bit: 0x50004 fails, while 0x50000 gives
        // 0.
        return std::unexpected(19);
    }
    return core;
}

}  // namespace glyphmill::ffi::convert
