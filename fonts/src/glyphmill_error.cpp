// Display texts of the font engine's errors, one row per variant in variant order.

#include "glyphmill_error.hpp"

#include <array>

namespace glyphmill::error {

namespace {

// Maps an error's kind to its name, its display text and whether it takes a message. All three
// answers come from one constexpr table, indexed by the enumerator's number through row(), which
// carries_message, variant_name and FontError::display share. The compile-time check of the
// table's order is what lets the lookup be a plain index and not a search. Nothing here changes at
// run time, so the functions may be called in any order and from any thread.
struct Row {
    FontErrorKind kind;
    // Views a string literal, so the view that variant_name returns stays valid for the whole run.
    std::string_view name;
    std::string_view text;  // the whole text, or the prefix of a message variant
    // True makes display() append the error's message to `text`; the text of such a row ends in a
    // colon and a space so that the two join up.
    bool message;
};

// The array's size is FONT_ERROR_VARIANTS, so a surplus row does not compile. A forgotten row
// leaves a zero-filled one at the end, whose kind reads as variant 0 and fails the order check
// below.
constexpr std::array<Row, FONT_ERROR_VARIANTS> ROWS{{
    {FontErrorKind::InvalidTrueTypeFont, "InvalidTrueTypeFont", "Invalid TrueType font: ", true},
    {FontErrorKind::MissingLocations, "MissingLocations", "TrueType locations table is missing", false},
    {FontErrorKind::InvalidTable, "InvalidTable", "Invalid font table: ", true},
    {FontErrorKind::ArrayTooLarge, "ArrayTooLarge", "Array allocation size too large", false},
    {FontErrorKind::RasterOverflow, "RasterOverflow", "Rasterizer buffer overflow", false},
    {FontErrorKind::InvalidOutline, "InvalidOutline", "Invalid glyph outline: ", true},
    {FontErrorKind::ExecutionTooLong, "ExecutionTooLong", "TrueType bytecode execution too long", false},
    {FontErrorKind::ContextAllocation, "ContextAllocation", "Could not allocate TrueType execution context", false},
    {FontErrorKind::CodeOverflow, "CodeOverflow", "TrueType bytecode code range overflow", false},
    {FontErrorKind::BadArgument, "BadArgument", "TrueType bytecode bad argument", false},
    {FontErrorKind::StackOverflow, "StackOverflow", "TrueType bytecode stack overflow", false},
    {FontErrorKind::TooFewArguments, "TooFewArguments", "TrueType bytecode has too few arguments", false},
    {FontErrorKind::DivideByZero, "DivideByZero", "TrueType bytecode division by zero", false},
    {FontErrorKind::DebugOpcode, "DebugOpcode", "TrueType bytecode DEBUG opcode", false},
    {FontErrorKind::EndfInExecStream, "EndfInExecStream", "TrueType bytecode ENDF outside execution stream", false},
    {FontErrorKind::InvalidOpcode, "InvalidOpcode", "Invalid TrueType bytecode opcode", false},
    {FontErrorKind::DefinitionInGlyphBytecode, "DefinitionInGlyphBytecode", "TrueType definition in glyph bytecode",
     false},
    {FontErrorKind::CffStackOverflow, "CffStackOverflow", "CFF Type2 operand stack overflow", false},
    {FontErrorKind::CffTooFewArguments, "CffTooFewArguments", "CFF Type2 has too few arguments", false},
    {FontErrorKind::CffDictStackUnderflow, "CffDictStackUnderflow", "CFF DICT stack underflow", false},
    {FontErrorKind::InvalidReference, "InvalidReference", "Invalid TrueType bytecode point reference", false},
    {FontErrorKind::CannotRenderGlyph, "CannotRenderGlyph", "Cannot render glyph: ", true},
    {FontErrorKind::Unimplemented, "Unimplemented", "Unimplemented feature: ", true},
    {FontErrorKind::InvalidArgument, "InvalidArgument", "Invalid argument: ", true},
    {FontErrorKind::InvalidFileFormat, "InvalidFileFormat", "Invalid file format: ", true},
    {FontErrorKind::UnknownFileFormat, "UnknownFileFormat", "Unknown file format: ", true},
    {FontErrorKind::MissingBitmap, "MissingBitmap", "Missing embedded bitmap", false},
    {FontErrorKind::InvalidComposite, "InvalidComposite", "Invalid glyph composite", false},
    {FontErrorKind::InvalidPixelSize, "InvalidPixelSize", "Invalid pixel size", false},
    {FontErrorKind::BdfMissingStartFont, "BdfMissingStartFont", "BDF stream is missing STARTFONT", false},
    {FontErrorKind::SfntNoTables, "SfntNoTables", "SFNT stream has no table records", false},
    {FontErrorKind::PcfNoTables, "PcfNoTables", "PCF stream has no table records", false},
    {FontErrorKind::BdfBitmapTooLarge, "BdfBitmapTooLarge", "BDF glyph bitmap is too large", false},
    {FontErrorKind::BdfHeaderCorrupted, "BdfHeaderCorrupted", "BDF font header is corrupted", false},
    {FontErrorKind::BdfGlyphsCorrupted, "BdfGlyphsCorrupted", "BDF font glyphs are corrupted", false},
    {FontErrorKind::BdfMissingBbx, "BdfMissingBbx", "BDF glyph is missing BBX field", false},
    {FontErrorKind::BdfMissingEncoding, "BdfMissingEncoding", "BDF glyph is missing ENCODING field", false},
    {FontErrorKind::BdfMissingFont, "BdfMissingFont", "BDF header is missing FONT field", false},
    {FontErrorKind::BdfMissingFontBoundingBox, "BdfMissingFontBoundingBox",
     "BDF header is missing FONTBOUNDINGBOX field", false},
    {FontErrorKind::BdfMissingSize, "BdfMissingSize", "BDF header is missing SIZE field", false},
    {FontErrorKind::BdfMissingStartChar, "BdfMissingStartChar", "BDF glyph is missing STARTCHAR field", false},
}};

// Compares each row's kind with its index: with rows 3 and 4 swapped, ROWS[3].kind would be 4 and
// the result false. Names and texts are not compared with anything.
constexpr bool rows_in_variant_order() {
    for (std::size_t i = 0; i < ROWS.size(); ++i)
        if (static_cast<std::size_t>(ROWS[i].kind) != i) return false;
    return true;
}
// A new variant takes an enumerator with the next number, a raised FONT_ERROR_VARIANTS and a row
// at the end.
static_assert(rows_in_variant_order(), "one row per variant, in variant order");

const Row& row(FontErrorKind kind) noexcept {
    const auto i = static_cast<std::size_t>(kind);
    // A number past the table, such as 41 cast to the enum, gets row 0, so the noexcept callers
    // have no failure to report and no read leaves the array.
    return ROWS[i < ROWS.size() ? i : 0];
}

}  // namespace

bool carries_message(FontErrorKind kind) noexcept { return row(kind).message; }

std::string_view variant_name(FontErrorKind kind) noexcept { return row(kind).name; }

// InvalidTable with the message "head" gives "Invalid font table: head".
std::string FontError::display() const {
    const Row& r = row(kind);
    std::string out(r.text);
    // A message given to a kind that takes none is left out of the text, though operator== still
    // compares it.
    if (r.message) out += message;
    return out;
}

}  // namespace glyphmill::error
