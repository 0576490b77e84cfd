#pragma once
// The outline-font object behind a Python ImageFont, the text options the Python layer
// builds, and the text argument (str or bytes). The work is in imagingft.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "font/imagingft.hpp"

namespace zarvel::font {

// The options of measuring and rendering a line of text.
struct ImageFontTextOptions {
    std::optional<std::string> mode;  // target image mode: "1" monochrome, "RGBA" colour mask
    std::optional<std::string> direction;
    std::optional<std::vector<std::string>> features;
    std::optional<std::string> language;
    bool complex_layout = false;  // features given in a form other than a list of strings
    std::optional<std::string> anchor;
    float stroke_width = 0.0F;
    bool stroke_filled = false;
    bool embedded_color = false;
    bool anchor_length_message = false;  // "anchor must be a 2 character string" for a bad length
    std::optional<std::int64_t> ink;      // red bits 0-7, green 8-15, blue 16-23
    std::optional<std::pair<double, double>> start;
    bool start_type_flag = false;  // a start was given that is not a pair of numbers

    // Mode "RGBA", or embedded colour without a stroke.
    [[nodiscard]] bool uses_color_mask() const noexcept;
    // Direction, features, the complex-layout flag or language.
    [[nodiscard]] bool wants_complex_layout() const noexcept;
};

// A text argument: str (UTF-8) or bytes (read as ISO-8859-1).
struct ImageFontTextInput {
    std::variant<std::string, std::vector<std::uint8_t>> value;

    [[nodiscard]] std::string into_text() &&;
};
// Bytes read as ISO-8859-1, as UTF-8 text.
[[nodiscard]] std::string latin1_to_utf8(std::span<const std::uint8_t> bytes);

// One outline font at one size, confined to the thread that made it.
class FreeTypeFont {
public:
    glyphmill::ffi::handles::FT_Library library;
    glyphmill::ffi::handles::FT_Face face;
    std::optional<std::uint64_t> selected_named_instance;  // 1-based
    std::optional<std::string> encoding;
    std::optional<std::string> layout_engine;
    std::optional<std::string> family_name;
    std::optional<std::string> style_name;
    imagingft::SharedBytes font_bytes;
    std::int64_t index = 0;  // after a variation change, the face's index
    glyphmill::font::SizeMetrics size_metrics;
    imagingft::BasicLayoutCache layout_cache;
    std::int64_t source_index = 0;  // as loaded; never changes
    std::optional<imagingft::VariationMetadata> variation_metadata;
    float size = 0.0F;

    [[nodiscard]] Result<imagingft::BoxF> getbbox_with_options(std::string_view text,
                                                               const ImageFontTextOptions& options);
    [[nodiscard]] Result<float> getlength_with_options(std::string_view text, const ImageFontTextOptions& options);
    [[nodiscard]] Result<imagingft::BoxF> getbbox_bytes_with_options(std::span<const std::uint8_t> text,
                                                                     const ImageFontTextOptions& options);
    [[nodiscard]] Result<float> getlength_bytes_with_options(std::span<const std::uint8_t> text,
                                                             const ImageFontTextOptions& options);
    [[nodiscard]] Result<imagingft::BoxI> multiline_textbbox(std::int32_t x, std::int32_t y, std::string_view text,
                                                             std::int32_t spacing, std::string_view align,
                                                             const ImageFontTextOptions& options);

    // The cheapest mask form the options allow.
    [[nodiscard]] Result<imagingft::TextMask> getmask2_with_options(std::string_view text,
                                                                    const ImageFontTextOptions& options);
    [[nodiscard]] Result<imagingft::TextMask> getmask_with_options(std::string_view text,
                                                                   const ImageFontTextOptions& options);
    [[nodiscard]] Result<imagingft::TextMask> getmask2_bytes_with_start(std::span<const std::uint8_t> text, double x,
                                                                        double y);
};

}  // namespace zarvel::font
