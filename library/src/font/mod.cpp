// The text options, text arguments and the measuring methods of the outline-font object.

#include "font/mod.hpp"

#include <algorithm>
#include <cmath>

#include "raster/traits/primitive.hpp"
#include "utf8.hpp"

namespace zarvel::font {

using imagingft::BoxF;
using imagingft::BoxI;
using raster::traits::primitive::saturate_cast;

// A stroke switches embedded colour off, but an explicit "RGBA" mode still wins with any stroke
// width.
bool ImageFontTextOptions::uses_color_mask() const noexcept {
    return (mode && *mode == "RGBA") || (embedded_color && stroke_width == 0.0F);
}

// Presence counts, not content: an empty feature list or an empty language string still asks for
// complex layout.
bool ImageFontTextOptions::wants_complex_layout() const noexcept {
    return direction.has_value() || features.has_value() || complex_layout || language.has_value();
}

std::string latin1_to_utf8(std::span<const std::uint8_t> bytes) {
    std::string out;
    // ISO-8859-1 bytes equal their code points, and those up to 0xFF need at most two UTF-8 bytes,
    // so this is enough: 0xE9 becomes C3 A9.
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) glyphmill::utf8::append(out, b);
    return out;
}

std::string ImageFontTextInput::into_text() && {
    // The text is moved out, which is why the method can only be called on an expiring object.
    if (auto* text = std::get_if<std::string>(&value)) return std::move(*text);
    return latin1_to_utf8(std::get<std::vector<std::uint8_t>>(value));
}

namespace {

// The options ask for nothing beyond a plain measurement.
bool plain_measure(const ImageFontTextOptions& o) {
    // An empty mode counts as no mode. embedded_color is not examined, so a measurement can be
    // plain while uses_color_mask is true.
    return (!o.mode || o.mode->empty()) && !o.wants_complex_layout() && o.stroke_width == 0.0F && !o.anchor;
}

BoxF to_float(const BoxI& b) {
    return {static_cast<float>(b[0]), static_cast<float>(b[1]), static_cast<float>(b[2]), static_cast<float>(b[3])};
}

}  // namespace

Result<BoxF> FreeTypeFont::getbbox_with_options(std::string_view text, const ImageFontTextOptions& options) {
    ZV_TRY_VOID(imagingft::check_text_length(text));
    // Without an anchor or stroke there is nothing to adjust, so the integer box is returned
    // directly.
    if (plain_measure(options)) return to_float(ZV_TRY(imagingft::bbox_from_run_with_flags(*this, text, 0)));
    // Must follow the length check, so overlong text is reported ahead of unsupported layout
    // options.
    if (options.wants_complex_layout()) return std::unexpected(error::VekError::unsupported_libraqm());
    const float w = options.stroke_width;
    std::uint32_t flags = 0;
    if ((options.mode && *options.mode == "RGBA") || (options.embedded_color && w == 0.0F))
        flags |= imagingft::FT_LOAD_COLOR;
    if (options.mode && *options.mode == "1") flags |= imagingft::FT_LOAD_TARGET_MONO;
    const BoxI box = ZV_TRY(imagingft::bbox_from_run_with_flags(*this, text, flags));
    const BoxF a = ZV_TRY(imagingft::anchored_bbox(*this, box, options.anchor, options.anchor_length_message));
    // The stroke widens the box on all four sides after anchoring: {0, 2, 10, 12} with width 1.5
    // becomes {-1.5, 0.5, 11.5, 13.5}.
    return BoxF{a[0] - w, a[1] - w, a[2] + w, a[3] + w};
}

Result<float> FreeTypeFont::getlength_with_options(std::string_view text, const ImageFontTextOptions& options) {
    if (plain_measure(options)) return imagingft::getlength(*this, text);
    ZV_TRY_VOID(imagingft::check_text_length(text));
    if (options.wants_complex_layout()) return std::unexpected(error::VekError::unsupported_libraqm());
    // Only mode "1" needs its own load flags here. Other modes share the ordinary length, and the
    // stroke width is never added to it.
    if (options.mode && *options.mode == "1") {
        std::uint32_t flags = imagingft::FT_LOAD_TARGET_MONO;
        if (options.embedded_color && options.stroke_width == 0.0F) flags |= imagingft::FT_LOAD_COLOR;
        const std::int32_t length = ZV_TRY(imagingft::length_from_basic_layout_with_flags(*this, text, flags));
        // The layout length is in 26.6 units, so 650 becomes 10.15625 pixels.
        return static_cast<float>(length) / 64.0F;
    }
    return imagingft::getlength(*this, text);
}

Result<BoxF> FreeTypeFont::getbbox_bytes_with_options(std::span<const std::uint8_t> text,
                                                      const ImageFontTextOptions& options) {
    // The shortcut holds only for plain options; empty text with an anchor, stroke or layout
    // option still takes the full path and its checks.
    if (text.empty() && plain_measure(options)) return BoxF{0, 0, 0, 0};
    return getbbox_with_options(latin1_to_utf8(text), options);
}

Result<float> FreeTypeFont::getlength_bytes_with_options(std::span<const std::uint8_t> text,
                                                         const ImageFontTextOptions& options) {
    if (text.empty() && plain_measure(options)) return 0.0F;
    return getlength_with_options(latin1_to_utf8(text), options);
}

Result<BoxI> FreeTypeFont::multiline_textbbox(std::int32_t x, std::int32_t y, std::string_view text,
                                              std::int32_t spacing, std::string_view align,
                                              const ImageFontTextOptions& options) {
    std::vector<std::string_view> lines;
    // There is one more line than there are newlines: "a\n" gives "a" and "", and empty text gives
    // one empty line. The list is therefore never empty, which max_element below relies on.
    for (std::size_t start = 0;;) {
        const std::size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    const auto trunc = [](double v) { return saturate_cast<std::int32_t>(v); };
    // With one line there is nothing to align or space, so align and spacing have no effect and
    // only the origin is added.
    if (lines.size() == 1) {
        const BoxF b = ZV_TRY(getbbox_with_options(text, options));
        return BoxI{imagingft::sat_add(trunc(b[0]), x), imagingft::sat_add(trunc(b[1]), y),
                    imagingft::sat_add(trunc(b[2]), x), imagingft::sat_add(trunc(b[3]), y)};
    }
    const BoxF a_box = ZV_TRY(getbbox_with_options("A", options));
    const std::int32_t line_spacing = imagingft::sat_add(trunc(a_box[3]), spacing);

    const bool plain = plain_measure(options) && !options.uses_color_mask();
    std::vector<float> widths;
    std::vector<std::array<double, 4>> boxes;
    widths.reserve(lines.size());
    boxes.reserve(lines.size());
    for (const std::string_view line : lines) {
        // One glyph run supplies both width and box, which saves laying out the line twice.
        if (plain) {
            ZV_TRY_VOID(imagingft::check_text_length(line));
            const imagingft::GlyphRun run = ZV_TRY(imagingft::glyph_run(*this, line, 0));
            widths.push_back(static_cast<float>(run.pen_end) / 64.0F);
            const BoxI b = imagingft::run_box(run, size_metrics.ascender);
            boxes.push_back({double(b[0]), double(b[1]), double(b[2]), double(b[3])});
        } else {
            // Width and box come from separate calls because the box depends on anchor and stroke
            // while the length does not.
            widths.push_back(ZV_TRY(getlength_with_options(line, options)));
            const BoxF b = ZV_TRY(getbbox_with_options(line, options));
            boxes.push_back({double(b[0]), double(b[1]), double(b[2]), double(b[3])});
        }
    }
    // The floor of 0 matters when all the line widths are negative.
    const float max_width = std::max(0.0F, *std::max_element(widths.begin(), widths.end()));
    // Infinite starting bounds let the first line's box replace them, so the origin is not drawn
    // into the result by accident.
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Computed in double, so many lines or a large step cannot overflow an integer.
        const double yi = double(y) + double(i) * double(line_spacing);
        double xi = x;
        // With a widest line of 100 and this one 60, centring shifts by 20 and right alignment by
        // 40. Other align values leave the line at x.
        if (align == "center") xi = x + (double(max_width) - double(widths[i])) * 0.5;
        else if (align == "right") xi = x + double(max_width) - double(widths[i]);
        x0 = std::min(x0, xi + boxes[i][0]);
        y0 = std::min(y0, yi + boxes[i][1]);
        x1 = std::max(x1, xi + boxes[i][2]);
        y1 = std::max(y1, yi + boxes[i][3]);
    }
    // Conversion to integers waits until the union is complete, so half-pixel shifts from centring
    // are kept while lines are compared.
    return BoxI{trunc(x0), trunc(y0), trunc(x1), trunc(y1)};
}

}  // namespace zarvel::font
