#pragma once
// The one error type of the font engine. The variant numbers are part of the handle
// interface (it maps them to numbered codes), and so are the texts of the messages.
// The header is not named error.hpp: the image library has one at that path.

#include <cstdint>
#include <string>
#include <string_view>

namespace glyphmill::error {

enum class FontErrorKind : std::uint8_t {
    InvalidTrueTypeFont = 0,
    MissingLocations = 1,
    InvalidTable = 2,
    ArrayTooLarge = 3,
    RasterOverflow = 4,
    InvalidOutline = 5,
    ExecutionTooLong = 6,
    ContextAllocation = 7,
    CodeOverflow = 8,
    BadArgument = 9,
    StackOverflow = 10,
    TooFewArguments = 11,
    DivideByZero = 12,
    DebugOpcode = 13,
    EndfInExecStream = 14,
    InvalidOpcode = 15,
    DefinitionInGlyphBytecode = 16,
    CffStackOverflow = 17,
    CffTooFewArguments = 18,
    CffDictStackUnderflow = 19,
    InvalidReference = 20,
    CannotRenderGlyph = 21,
    Unimplemented = 22,
    InvalidArgument = 23,
    InvalidFileFormat = 24,
    UnknownFileFormat = 25,
    MissingBitmap = 26,
    InvalidComposite = 27,
    InvalidPixelSize = 28,
    BdfMissingStartFont = 29,
    SfntNoTables = 30,
    PcfNoTables = 31,
    BdfBitmapTooLarge = 32,
    BdfHeaderCorrupted = 33,
    BdfGlyphsCorrupted = 34,
    BdfMissingBbx = 35,
    BdfMissingEncoding = 36,
    BdfMissingFont = 37,
    BdfMissingFontBoundingBox = 38,
    BdfMissingSize = 39,
    BdfMissingStartChar = 40,
};

inline constexpr std::size_t FONT_ERROR_VARIANTS = 41;

// Whether the variant carries a message (eight of them do).
[[nodiscard]] bool carries_message(FontErrorKind kind) noexcept;

// The variant's name as written in the code ("InvalidTrueTypeFont").
[[nodiscard]] std::string_view variant_name(FontErrorKind kind) noexcept;

// One value type for every variant; `message` is empty for the 33 variants without one.
struct FontError {
    FontErrorKind kind = FontErrorKind::InvalidTrueTypeFont;
    std::string message;

    FontError() = default;
    explicit FontError(FontErrorKind k) : kind(k) {}
    FontError(FontErrorKind k, std::string msg) : kind(k), message(std::move(msg)) {}

    [[nodiscard]] static FontError invalid_truetype_font(std::string msg) {
        return {FontErrorKind::InvalidTrueTypeFont, std::move(msg)};
    }
    [[nodiscard]] static FontError invalid_table(std::string msg) { return {FontErrorKind::InvalidTable, std::move(msg)}; }
    [[nodiscard]] static FontError invalid_outline(std::string msg) {
        return {FontErrorKind::InvalidOutline, std::move(msg)};
    }
    [[nodiscard]] static FontError invalid_argument(std::string msg) {
        return {FontErrorKind::InvalidArgument, std::move(msg)};
    }

    // Position of the variant in the table, 0 to 40.
    [[nodiscard]] std::uint8_t variant_number() const noexcept { return static_cast<std::uint8_t>(kind); }

    // The display text: the variant's fixed text, or its prefix followed by the message verbatim.
    [[nodiscard]] std::string display() const;

    friend bool operator==(const FontError&, const FontError&) = default;
};

}  // namespace glyphmill::error
