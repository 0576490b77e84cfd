// Display texts and variant numbers of the font engine's errors.

#include <gtest/gtest.h>

#include "glyphmill_error.hpp"

namespace glyphmill::error {
namespace errors_test {

// Pins the number and display text of each error kind. A table lists the kinds in enum order, and
// one test builds an error from each row and compares its number with the row's position and its
// text with the row's. A second test covers how a message is joined to its prefix and how copies
// compare. The position matters beyond the texts, since other tables are indexed by the same
// number.
struct ErrorRow {
    FontErrorKind kind;
    const char* display;  // with the message "m" for the message variants
};

// Every variant, in order: the number is the row's position.
constexpr ErrorRow ROWS[] = {
    {FontErrorKind::InvalidTrueTypeFont, "Invalid TrueType font: m"},
    {FontErrorKind::MissingLocations, "TrueType locations table is missing"},
    {FontErrorKind::InvalidTable, "Invalid font table: m"},
    {FontErrorKind::ArrayTooLarge, "Array allocation size too large"},
    {FontErrorKind::RasterOverflow, "Rasterizer buffer overflow"},
    {FontErrorKind::InvalidOutline, "Invalid glyph outline: m"},
    {FontErrorKind::ExecutionTooLong, "TrueType bytecode execution too long"},
    {FontErrorKind::ContextAllocation, "Could not allocate TrueType execution context"},
    {FontErrorKind::CodeOverflow, "TrueType bytecode code range overflow"},
    {FontErrorKind::BadArgument, "TrueType bytecode bad argument"},
    {FontErrorKind::StackOverflow, "TrueType bytecode stack overflow"},
    {FontErrorKind::TooFewArguments, "TrueType bytecode has too few arguments"},
    {FontErrorKind::DivideByZero, "TrueType bytecode division by zero"},
    {FontErrorKind::DebugOpcode, "TrueType bytecode DEBUG opcode"},
    {FontErrorKind::EndfInExecStream, "TrueType bytecode ENDF outside execution stream"},
    {FontErrorKind::InvalidOpcode, "Invalid TrueType bytecode opcode"},
    {FontErrorKind::DefinitionInGlyphBytecode, "TrueType definition in glyph bytecode"},
    {FontErrorKind::CffStackOverflow, "CFF Type2 operand stack overflow"},
    {FontErrorKind::CffTooFewArguments, "CFF Type2 has too few arguments"},
    {FontErrorKind::CffDictStackUnderflow, "CFF DICT stack underflow"},
    {FontErrorKind::InvalidReference, "Invalid TrueType bytecode point reference"},
    {FontErrorKind::CannotRenderGlyph, "Cannot render glyph: m"},
    {FontErrorKind::Unimplemented, "Unimplemented feature: m"},
    {FontErrorKind::InvalidArgument, "Invalid argument: m"},
    {FontErrorKind::InvalidFileFormat, "Invalid file format: m"},
    {FontErrorKind::UnknownFileFormat, "Unknown file format: m"},
    {FontErrorKind::MissingBitmap, "Missing embedded bitmap"},
    {FontErrorKind::InvalidComposite, "Invalid glyph composite"},
    {FontErrorKind::InvalidPixelSize, "Invalid pixel size"},
    {FontErrorKind::BdfMissingStartFont, "BDF stream is missing STARTFONT"},
    {FontErrorKind::SfntNoTables, "SFNT stream has no table records"},
    {FontErrorKind::PcfNoTables, "PCF stream has no table records"},
    {FontErrorKind::BdfBitmapTooLarge, "BDF glyph bitmap is too large"},
    {FontErrorKind::BdfHeaderCorrupted, "BDF font header is corrupted"},
    {FontErrorKind::BdfGlyphsCorrupted, "BDF font glyphs are corrupted"},
    {FontErrorKind::BdfMissingBbx, "BDF glyph is missing BBX field"},
    {FontErrorKind::BdfMissingEncoding, "BDF glyph is missing ENCODING field"},
    {FontErrorKind::BdfMissingFont, "BDF header is missing FONT field"},
    {FontErrorKind::BdfMissingFontBoundingBox, "BDF header is missing FONTBOUNDINGBOX field"},
    {FontErrorKind::BdfMissingSize, "BDF header is missing SIZE field"},
    {FontErrorKind::BdfMissingStartChar, "BDF glyph is missing STARTCHAR field"},
};
// Checks the length only; that the rows are in the right order shows in the loop below, where each
// number is compared with its index.
static_assert(std::size(ROWS) == FONT_ERROR_VARIANTS);

TEST(FontError, EveryVariantDisplaysItsTextAndNumber) {
    int message_variants = 0;
    for (std::size_t i = 0; i < std::size(ROWS); ++i) {
        const FontErrorKind kind = ROWS[i].kind;
        // Kinds without a message use the one-argument constructor, and their text is fixed. For
        // the others "m" must appear after the prefix, so a kind on the wrong side of
        // carries_message gives a text that differs from its row.
        const FontError e = carries_message(kind) ? FontError(kind, "m") : FontError(kind);
        message_variants += carries_message(kind) ? 1 : 0;
        // InvalidOutline, for example, stands at index 5 and must report 5. A kind inserted in the
        // middle of the enum shifts the numbers after it and needs its row at the same place.
        EXPECT_EQ(e.variant_number(), i) << variant_name(kind);
        EXPECT_EQ(e.display(), ROWS[i].display) << variant_name(kind);
    }
    // The eight rows above whose text ends in "m".
    EXPECT_EQ(message_variants, 8);
}

TEST(FontError, MessagesAreWrittenVerbatimAndClonesDisplayAlike) {
    const FontError e = FontError::invalid_truetype_font("data too short for SFNT header");
    EXPECT_EQ(e.display(), "Invalid TrueType font: data too short for SFNT header");
    // An empty message leaves the prefix whole, with its colon and trailing space.
    EXPECT_EQ(FontError::invalid_table("").display(), "Invalid font table: ");
    // Nothing is trimmed or escaped: of the three spaces after the colon one belongs to the prefix
    // and two to the message.
    EXPECT_EQ(FontError(FontErrorKind::InvalidArgument, "  \"x\" ").display(), "Invalid argument:   \"x\" ");
    const FontError clone = e;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(clone.display(), e.display());
    // Tests elsewhere compare whole errors with ==, so a copy has to be equal and not only display
    // alike.
    EXPECT_EQ(clone, e);
}

}  // namespace errors_test
}  // namespace glyphmill::error
