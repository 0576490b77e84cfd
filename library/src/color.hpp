#pragma once
// Colour texts to numbers, parsed colours to the value an image mode expects,
// and the palette helpers of the package above the module.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "result.hpp"

namespace zarvel::color {

// Red, green, blue, alpha.
using Rgba8 = std::array<std::uint8_t, 4>;
// Red, green, blue, alpha without clamping ("rgb(300,0,0)" gives red 300).
using RgbaI32 = std::array<std::int32_t, 4>;

// The general parser: a length limit, the refusals, the integer "rgba(" form, the
// legacy "rgb(" check, then the CSS parser with its floats rounded to bytes.
[[nodiscard]] Result<Rgba8> parse_color_str(std::string_view text);
// The parser of getrgb and getcolor: integer and percentage "rgb(" and integer
// "rgba(" forms without clamping, everything else through parse_color_str.
[[nodiscard]] Result<RgbaI32> parse_color_str_unclamped(std::string_view text);
// Whether a lower-cased text is an acceptable legacy "rgb(" form.
[[nodiscard]] bool legacy_rgb_components_valid(std::string_view text);

// The CSS colour parser: named colours, "#" with 3, 4, 6 or 8 hex digits, rgb(),
// rgba(), hsl(), hsla(), hsv(); components as floats with 0.0 to 1.0 displayable.
[[nodiscard]] std::optional<std::array<float, 4>> parse_css_color(std::string_view text);

struct Grey {
    std::int32_t value;
    friend bool operator==(const Grey&, const Grey&) = default;
};
struct GreyAlpha {
    std::int32_t grey, alpha;
    friend bool operator==(const GreyAlpha&, const GreyAlpha&) = default;
};
struct Rgb {
    std::int32_t red, green, blue;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};
struct Rgba {
    std::int32_t red, green, blue, alpha;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};
struct Hsv {
    std::int32_t hue, saturation, value;
    friend bool operator==(const Hsv&, const Hsv&) = default;
};
using ModeColor = std::variant<Grey, GreyAlpha, Rgb, Rgba, Hsv>;

// A parsed colour in the shape `mode` expects; an unknown mode is a KeyError
// carrying the mode text.
[[nodiscard]] Result<ModeColor> getcolor(std::int32_t red, std::int32_t green, std::int32_t blue, std::int32_t alpha,
                                         std::string_view mode);

// The palette as text: a header and 256 lines "index b0 b1 ..." (missing bytes 0).
[[nodiscard]] std::string palette_to_text(std::span<const std::uint8_t> palette, std::string_view mode);

// Finds or appends a colour in a palette being built; the index, or an error text
// (the palette is unchanged on failure).
[[nodiscard]] std::expected<std::size_t, std::string> palette_getcolor_append(std::vector<std::uint8_t>& palette,
                                                                            std::int32_t red, std::int32_t green,
                                                                            std::int32_t blue, std::int32_t alpha,
                                                                            std::string_view mode);
[[nodiscard]] std::expected<std::size_t, std::string> palette_getcolor_validate_impl(
    std::vector<std::uint8_t>& palette, std::span<const std::uint8_t> colour, std::string_view mode);

}  // namespace zarvel::color
