// Drawing text: a line is rendered into a mask by the outline-font front end and
// composed with Draw::compose_text; several lines are all rendered first, then composed
// together, so a shortage in any of them leaves the image as it was.

#include <cmath>
#include <limits>

#include "draw/mod.hpp"
#include "font/mod.hpp"

namespace zarvel::draw {

namespace {

namespace ft = font::imagingft;

// Targets whose text is rendered hard-edged.
bool bilevel_target(std::string_view eff) noexcept { return eff == "1" || eff == "F" || eff == "I" || eff == "P"; }

// Truncation toward zero into 32 bits, saturating; NaN gives 0.
std::int32_t trunc_i32(double v) noexcept {
    // NaN fails both range tests below, so it must be caught first; casting it to an integer is
    // undefined.
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

// The options ask for nothing beyond a plain line, so its mask's height is its advance.
bool plain_line(const font::ImageFontTextOptions& o) {
    return (!o.mode || o.mode->empty()) && !o.wants_complex_layout() && !o.anchor && !o.start &&
           o.ink.value_or(0) == 0 && o.stroke_width == 0.0F && !o.embedded_color && !o.start_type_flag;
}

}  // namespace

Result<TextStamp> Draw::render_text(std::int32_t x, std::int32_t y, std::string_view text, font::FreeTypeFont& font,
                                     Ink ink, const font::ImageFontTextOptions& options) const {
    ZV_TRY_VOID(validate_text_options(options.embedded_color));
    // Works on a copy, so the adjustments below do not reach the caller's options, which are used
    // again for the next line of a multiline text.
    font::ImageFontTextOptions o = options;
    // A mode the caller has set wins, even an empty one; just an absent mode is filled in.
    if (!o.mode && bilevel_target(effective_mode())) o.mode.emplace(1, '1');
    if (o.stroke_width != 0.0F) o.stroke_filled = true;
    const bool colour = o.uses_color_mask();
    // Keeps the low 24 bits of the ink, so 0xFF102030 is passed on as 0x102030. An ink already in
    // the options is left alone.
    if (colour && !o.ink) o.ink = static_cast<std::int64_t>(ink & 0x00FFFFFFu);
    ft::TextMask mask = ZV_TRY(font.getmask2_with_options(text, o));
    TextStamp stamp;
    // The mask brings its own offset from the requested position, which is added here.
    stamp.x = ft::sat_add(x, mask.x);
    stamp.y = ft::sat_add(y, mask.y);
    // A negative size becomes 0, and stamp_texts then skips the stamp.
    stamp.width = static_cast<std::uint32_t>(std::max(mask.width, 0));
    stamp.height = static_cast<std::uint32_t>(std::max(mask.height, 0));
    stamp.mask = std::move(mask.bytes);
    stamp.colour = colour;
    return stamp;
}

// Wraps the one stamp as a span of length 1, so single and multiline text take the same path.
Status Draw::stamp_text(const TextStamp& stamp, Ink ink) { return stamp_texts(std::span(&stamp, 1), ink); }

Status Draw::stamp_texts(std::span<const TextStamp> stamps, Ink ink) {
    std::vector<TextMaskView> texts;
    texts.reserve(stamps.size());
    for (const TextStamp& s : stamps) {
        if (s.width != 0 && s.height != 0) texts.push_back({s.x, s.y, s.width, s.height, s.mask, s.colour});
    }
    // With no mask left to draw this is a success, not an error.
    if (texts.empty()) return {};
    return compose_texts(texts, ink);
}

Result<std::pair<std::uint32_t, std::uint32_t>> Draw::text_with_options_inner(std::int32_t x, std::int32_t y,
                                                                               std::string_view text,
                                                                               font::FreeTypeFont& font, Ink ink,
                                                                               const font::ImageFontTextOptions& options) {
    const TextStamp stamp = ZV_TRY(render_text(x, y, text, font, ink, options));
    ZV_TRY_VOID(stamp_text(stamp, ink));
    // The size is that of the mask, returned even when it was empty and nothing was drawn.
    return std::pair{stamp.width, stamp.height};
}

Status Draw::multiline_text_with_options(std::string_view text, font::FreeTypeFont& font, Ink ink,
                                         const font::ImageFontTextOptions& options, double x, double y,
                                         double spacing) {
    const TextLines rendered = render_multiline_text(text, font, ink, options, x, y, spacing);
    // Lines rendered before a failure are still drawn, and the failure is returned afterwards. If
    // composing fails, that error is returned instead.
    ZV_TRY_VOID(stamp_texts(rendered.lines, ink));
    return rendered.stopped;
}

TextLines Draw::render_multiline_text(std::string_view text, font::FreeTypeFont& font, Ink ink,
                                      const font::ImageFontTextOptions& options, double x, double y,
                                      double spacing) const {
    // When this is false, line_at measures the line's box to find the advance instead of using the
    // mask's height.
    const bool mask_advance = plain_line(options) && !bilevel_target(effective_mode());
    const std::int32_t xi = trunc_i32(x);
    TextLines out;
    // Each line's mask and advance, stopping at the first error.
    const auto line_at = [&](std::string_view line) -> Status {
        // y is truncated here for drawing but kept as a double, so fractions add up: from 0, with
        // height 10 and spacing 4.5, the next lines are drawn at 14 and 29.
        TextStamp drawn = ZV_TRY(render_text(xi, trunc_i32(y), line, font, ink, options));
        double height = drawn.height;
        // Stored before the measuring below, so a line whose measuring fails is still among those
        // drawn.
        out.lines.push_back(std::move(drawn));
        if (!mask_advance) {
            ZV_TRY_VOID(ft::check_text_length(line));
            const ft::BoxI box = ZV_TRY(ft::bbox_from_run_with_flags(font, line, ft::FT_LOAD_DEFAULT));
            // The subtraction is done in 64 bits, and an inverted box counts as height 0.
            height = std::max<double>(0.0, static_cast<double>(std::int64_t{box[3]} - box[1]));
        }
        y += spacing + height;
        return {};
    };
    std::size_t at = 0;
    while (at < text.size() && out.stopped) {
        // Without a further newline, find returns npos and min cuts it to the end of the text. A
        // newline at the very end adds no empty line, since at then equals the size.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty()) {
            // An empty line is not rendered; it advances by a fixed 10 plus the spacing, so 14
            // when the spacing is 4.
            y += spacing + 10.0;
            continue;
        }
        out.stopped = line_at(line);
    }
    return out;
}

}  // namespace zarvel::draw
