#pragma once
// Bitmap fonts: a "VEKfont" metrics file (256 glyph records) over one grey glyph
// sheet, Latin-1 text measured and rendered glyph by glyph, the PBM sheet reader
// and the built-in default font.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "image/image.hpp"
#include "once_cell.hpp"
#include "result.hpp"

namespace zarvel::font::vekfont {

// One glyph, in the file's field order, after clipping to the sheet.
struct Glyph {
    std::int32_t dx = 0, dy = 0;                                 // pen advance
    std::int32_t dst_x0 = 0, dst_y0 = 0, dst_x1 = 0, dst_y1 = 0;  // box relative to the pen
    std::int32_t src_x0 = 0, src_y0 = 0, src_x1 = 0, src_y1 = 0;  // box on the sheet, x1 and y1 exclusive
    friend bool operator==(const Glyph&, const Glyph&) = default;
};
using GlyphTable = std::array<Glyph, 256>;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t MAX_TEXT_CHARS = 1'000'000;

// A PBM sheet whose header was valid but whose pixels were not: the font gets an
// all-zero sheet of the announced size and keeps the error for later.
struct FailedPbm {
    error::VekError error;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t grey = 0;
};
using VekFontSheet = std::variant<image::Image, FailedPbm>;

class VekFont {
public:
    // Parses the metrics file and clips every record to a width x height sheet;
    // `sheet` holds width x height grey bytes, row by row.
    [[nodiscard]] static Result<VekFont> from_vekfont_parts(std::span<const std::uint8_t> metrics, std::uint8_t grey,
                                                            std::uint32_t width, std::uint32_t height,
                                                            std::shared_ptr<const Bytes> sheet,
                                                            std::optional<error::VekError> deferred);
    // A decoded sheet must be "1" or "L"; a failed PBM gives a blank sheet and a deferred error.
    [[nodiscard]] static Result<VekFont> from_vekfont_glyph_data(std::span<const std::uint8_t> metrics,
                                                                 const VekFontSheet& sheet);
    // A copy of the built-in font (built once per process), or its stored error.
    [[nodiscard]] static Result<VekFont> load_default();

    // The sum of the advances up to the first zero byte.
    [[nodiscard]] Result<std::int32_t> getlength(std::span<const std::uint8_t> text) const;
    // The same for UTF-8 text, encoded to Latin-1 first.
    [[nodiscard]] Result<std::int32_t> getlength_str(std::string_view text) const;
    // The text rendered into a mask of (text width, line height): "L" for a grey
    // sheet, else "1". Later glyphs overwrite earlier ones.
    [[nodiscard]] Result<image::Image> getmask(std::span<const std::uint8_t> text) const;

    [[nodiscard]] const GlyphTable& glyphs() const noexcept { return *glyphs_; }
    [[nodiscard]] const std::shared_ptr<const GlyphTable>& shared_glyphs() const noexcept { return glyphs_; }
    [[nodiscard]] const std::shared_ptr<const Bytes>& bitmap() const noexcept { return bitmap_; }
    [[nodiscard]] const std::shared_ptr<const std::vector<Bytes>>& info() const noexcept { return info_; }
    [[nodiscard]] std::int32_t width() const noexcept { return width_; }
    [[nodiscard]] std::int32_t line_height() const noexcept { return line_height_; }
    [[nodiscard]] std::int32_t y_offset() const noexcept { return y_offset_; }
    [[nodiscard]] std::uint8_t grey() const noexcept { return grey_; }
    [[nodiscard]] const std::optional<error::VekError>& deferred_error() const noexcept { return deferred_; }

private:
    VekFont() = default;

    std::optional<error::VekError> deferred_;
    std::shared_ptr<const GlyphTable> glyphs_;
    std::shared_ptr<const Bytes> bitmap_;
    std::shared_ptr<const std::vector<Bytes>> info_;
    std::int32_t width_ = 0;
    std::int32_t line_height_ = 0;
    std::int32_t y_offset_ = 0;
    std::uint8_t grey_ = 0;
};

// A text argument: UTF-8 text to be encoded to Latin-1, or bytes taken as they are.
class VekFontTextInput {
public:
    struct Text {
        std::string_view utf8;
    };
    using Value = std::variant<Text, std::span<const std::uint8_t>>;
    explicit VekFontTextInput(Value v) : value_(v) {}
    [[nodiscard]] Result<Bytes> into_bytes() const;

private:
    Value value_;
};

// UnicodeEncodeError of the character `code_point` at character `position` of `text`.
[[nodiscard]] error::VekError latin1_encode_error(std::string_view text, std::uint64_t position,
                                                  std::uint32_t code_point);

// A PBM width or height token ("width" / "height" names it in the errors).
[[nodiscard]] Result<std::uint32_t> parse_pbm_dimension(std::optional<std::string_view> token, std::string_view name);

// A cursor over a PBM file's header tokens.
class PbmTokens {
public:
    explicit PbmTokens(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    // The magic: the bytes up to the first whitespace or "#" ("invalid PBM header" when empty).
    [[nodiscard]] Result<std::string_view> magic();
    // The next token after whitespace and comments; none at the end of the data.
    [[nodiscard]] std::optional<std::string_view> next();
    struct Raster {
        std::span<const std::uint8_t> bytes;
        bool crlf = false;  // the separator was a carriage return and a line feed
    };
    // The bytes after the single whitespace byte that ends the header.
    [[nodiscard]] Result<Raster> binary_raster() const;

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// A PBM glyph sheet ("P1" or "P4") as a mode "1" image, PBM white being 255; a P4
// raster cut short after a CR LF separator gives a FailedPbm.
[[nodiscard]] Result<VekFontSheet> read_pbm_sheet(std::span<const std::uint8_t> bytes);

// The embedded default font's files: its metrics and the 1-bit PNG of its sheet.
[[nodiscard]] std::span<const std::uint8_t> default_metrics() noexcept;
[[nodiscard]] std::span<const std::uint8_t> default_sheet_png() noexcept;
// The cell `VekFont::load_default` builds the built-in font in (never destroyed), for a test that
// forks while another thread builds it.
[[nodiscard]] once_cell::OnceCell<Result<VekFont>>& default_font_cell();

}  // namespace zarvel::font::vekfont
