// Colour texts to numbers, parsed colours to the value an image mode expects, and the palette
// helpers of the package above the module.

#include "color.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "error.hpp"

namespace zarvel::color {

namespace {

// ---- text helpers ----

std::string lower_ascii(std::string_view s) {
    // Changes A-Z alone, whatever the locale, so the bytes of multi-byte characters pass through
    // untouched.
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The code points with the Unicode White_Space property. This takes in the no-break space 0xA0 but
// not the zero-width space 0x200B.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at s[i] and its length (a malformed byte counts as itself).
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The leading bits of the first byte give the length: 110 means two bytes, 1110 three, 11110
    // four. A stray continuation byte matches none of these and counts as one.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text falls back to its first byte, which keeps the loop
    // below inside the text.
    if (i + len > s.size()) return {b, 1};
    if (len == 1) return {b, 1};
    // The shift leaves the payload bits of the first byte: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four. The bytes C2 A0 give (2 << 6) | 0x20 = 0xA0.
    char32_t c = b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {c, len};
}

// Length of the code point that ends at s[end - 1].
std::size_t last_length(std::string_view s, std::size_t end) {
    // Needs end to be at least 1. The walk goes back over continuation bytes and covers at most
    // four bytes.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return end - start;
}

bool starts_with_space(std::string_view s) { return !s.empty() && is_unicode_space(decode_at(s, 0).first); }

bool ends_with_space(std::string_view s) {
    if (s.empty()) return false;
    const std::size_t n = last_length(s, s.size());
    const auto [c, len] = decode_at(s, s.size() - n);
    // The length found backwards counts when decoding forwards gives the same one; otherwise the
    // last byte is judged by itself.
    return len == n ? is_unicode_space(c) : is_unicode_space(static_cast<unsigned char>(s.back()));
}

// The result is a view into the same text, so it must not outlive the caller's string.
std::string_view trim(std::string_view s) {
    while (starts_with_space(s)) s.remove_prefix(decode_at(s, 0).second);
    while (ends_with_space(s)) s.remove_suffix(last_length(s, s.size()));
    return s;
}

// Returns at least one piece: an empty text gives one empty piece, and "1,,2" gives three with an
// empty middle one. Callers can therefore detect stray commas by the count or by the empty piece.
std::vector<std::string_view> split_trimmed(std::string_view inner) {
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t comma = inner.find(',');
        // For the last piece there is no comma, and substr with npos takes the rest, so the piece
        // is stored before the loop ends.
        out.push_back(trim(inner.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        inner.remove_prefix(comma + 1);
    }
    return out;
}

// The empty text is refused explicitly, because all_of is true for it.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A run of ASCII digits as a signed 32-bit value; absent when it does not fit.
std::optional<std::int32_t> digits_i32(std::string_view s) {
    // Refuses a sign up front: from_chars on its own would read "-5".
    if (!all_digits(s)) return std::nullopt;
    std::int32_t v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // 2147483648 is one too large for the type and ends here with an error code.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// The text between "<prefix>" and a final ")", when the text has that shape.
std::optional<std::string_view> inner_of(std::string_view t, std::string_view prefix) {
    // The size test also keeps the subtraction below from wrapping when the text is no longer than
    // the prefix. "rgb()" passes and yields an empty inner text.
    if (t.size() <= prefix.size() || !t.starts_with(prefix) || !t.ends_with(')')) return std::nullopt;
    return t.substr(prefix.size(), t.size() - prefix.size() - 1);
}

// Callers pass the lower-cased text, so the message quotes that and not the original spelling.
error::VekError unknown_specifier(const std::string& t) {
    return error::value_error("unknown color specifier: '" + t + "'");
}

// Rounds halves up and clamps: 0.5 gives 127.5 + 0.5 = 128, and values above 1.0 give 255.
std::uint8_t unit_to_byte(float x) {
    const float v = std::trunc(x * 255.0f + 0.5f);
    if (!(v > 0.0f)) return 0;  // negative or NaN
    return v >= 255.0f ? 255 : static_cast<std::uint8_t>(v);
}

// Converting a double that is out of range to an integer is undefined, so NaN and both limits are
// handled before the cast.
std::int32_t saturate_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

// ---- the CSS parser ----

struct Named {
    std::string_view name;
    // Packed as 0xRRGGBB with no alpha; named() supplies an opaque one.
    std::uint32_t rgb;
};

// The CSS named colours, sorted by name.
constexpr Named NAMED[] = {
    {"aliceblue", 0xF0F8FF}, {"antiquewhite", 0xFAEBD7}, {"aqua", 0x00FFFF}, {"aquamarine", 0x7FFFD4},
    {"azure", 0xF0FFFF}, {"beige", 0xF5F5DC}, {"bisque", 0xFFE4C4}, {"black", 0x000000},
    {"blanchedalmond", 0xFFEBCD}, {"blue", 0x0000FF}, {"blueviolet", 0x8A2BE2}, {"brown", 0xA52A2A},
    {"burlywood", 0xDEB887}, {"cadetblue", 0x5F9EA0}, {"chartreuse", 0x7FFF00}, {"chocolate", 0xD2691E},
    {"coral", 0xFF7F50}, {"cornflowerblue", 0x6495ED}, {"cornsilk", 0xFFF8DC}, {"crimson", 0xDC143C},
    {"cyan", 0x00FFFF}, {"darkblue", 0x00008B}, {"darkcyan", 0x008B8B}, {"darkgoldenrod", 0xB8860B},
    {"darkgray", 0xA9A9A9}, {"darkgreen", 0x006400}, {"darkgrey", 0xA9A9A9}, {"darkkhaki", 0xBDB76B},
    {"darkmagenta", 0x8B008B}, {"darkolivegreen", 0x556B2F}, {"darkorange", 0xFF8C00}, {"darkorchid", 0x9932CC},
    {"darkred", 0x8B0000}, {"darksalmon", 0xE9967A}, {"darkseagreen", 0x8FBC8F}, {"darkslateblue", 0x483D8B},
    {"darkslategray", 0x2F4F4F}, {"darkslategrey", 0x2F4F4F}, {"darkturquoise", 0x00CED1},
    {"darkviolet", 0x9400D3}, {"deeppink", 0xFF1493}, {"deepskyblue", 0x00BFFF}, {"dimgray", 0x696969},
    {"dimgrey", 0x696969}, {"dodgerblue", 0x1E90FF}, {"firebrick", 0xB22222}, {"floralwhite", 0xFFFAF0},
    {"forestgreen", 0x228B22}, {"fuchsia", 0xFF00FF}, {"gainsboro", 0xDCDCDC}, {"ghostwhite", 0xF8F8FF},
    {"gold", 0xFFD700}, {"goldenrod", 0xDAA520}, {"gray", 0x808080}, {"green", 0x008000},
    {"greenyellow", 0xADFF2F}, {"grey", 0x808080}, {"honeydew", 0xF0FFF0}, {"hotpink", 0xFF69B4},
    {"indianred", 0xCD5C5C}, {"indigo", 0x4B0082}, {"ivory", 0xFFFFF0}, {"khaki", 0xF0E68C},
    {"lavender", 0xE6E6FA}, {"lavenderblush", 0xFFF0F5}, {"lawngreen", 0x7CFC00}, {"lemonchiffon", 0xFFFACD},
    {"lightblue", 0xADD8E6}, {"lightcoral", 0xF08080}, {"lightcyan", 0xE0FFFF},
    {"lightgoldenrodyellow", 0xFAFAD2}, {"lightgray", 0xD3D3D3}, {"lightgreen", 0x90EE90},
    {"lightgrey", 0xD3D3D3}, {"lightpink", 0xFFB6C1}, {"lightsalmon", 0xFFA07A}, {"lightseagreen", 0x20B2AA},
    {"lightskyblue", 0x87CEFA}, {"lightslategray", 0x778899}, {"lightslategrey", 0x778899},
    {"lightsteelblue", 0xB0C4DE}, {"lightyellow", 0xFFFFE0}, {"lime", 0x00FF00}, {"limegreen", 0x32CD32},
    {"linen", 0xFAF0E6}, {"magenta", 0xFF00FF}, {"maroon", 0x800000}, {"mediumaquamarine", 0x66CDAA},
    {"mediumblue", 0x0000CD}, {"mediumorchid", 0xBA55D3}, {"mediumpurple", 0x9370DB},
    {"mediumseagreen", 0x3CB371}, {"mediumslateblue", 0x7B68EE}, {"mediumspringgreen", 0x00FA9A},
    {"mediumturquoise", 0x48D1CC}, {"mediumvioletred", 0xC71585}, {"midnightblue", 0x191970},
    {"mintcream", 0xF5FFFA}, {"mistyrose", 0xFFE4E1}, {"moccasin", 0xFFE4B5}, {"navajowhite", 0xFFDEAD},
    {"navy", 0x000080}, {"oldlace", 0xFDF5E6}, {"olive", 0x808000}, {"olivedrab", 0x6B8E23},
    {"orange", 0xFFA500}, {"orangered", 0xFF4500}, {"orchid", 0xDA70D6}, {"palegoldenrod", 0xEEE8AA},
    {"palegreen", 0x98FB98}, {"paleturquoise", 0xAFEEEE}, {"palevioletred", 0xDB7093},
    {"papayawhip", 0xFFEFD5}, {"peachpuff", 0xFFDAB9}, {"peru", 0xCD853F}, {"pink", 0xFFC0CB},
    {"plum", 0xDDA0DD}, {"powderblue", 0xB0E0E6}, {"purple", 0x800080}, {"rebeccapurple", 0x663399},
    {"red", 0xFF0000}, {"rosybrown", 0xBC8F8F}, {"royalblue", 0x4169E1}, {"saddlebrown", 0x8B4513},
    {"salmon", 0xFA8072}, {"sandybrown", 0xF4A460}, {"seagreen", 0x2E8B57}, {"seashell", 0xFFF5EE},
    {"sienna", 0xA0522D}, {"silver", 0xC0C0C0}, {"skyblue", 0x87CEEB}, {"slateblue", 0x6A5ACD},
    {"slategray", 0x708090}, {"slategrey", 0x708090}, {"snow", 0xFFFAFA}, {"springgreen", 0x00FF7F},
    {"steelblue", 0x4682B4}, {"tan", 0xD2B48C}, {"teal", 0x008080}, {"thistle", 0xD8BFD8},
    {"tomato", 0xFF6347}, {"turquoise", 0x40E0D0}, {"violet", 0xEE82EE}, {"wheat", 0xF5DEB3},
    {"white", 0xFFFFFF}, {"whitesmoke", 0xF5F5F5}, {"yellow", 0xFFFF00}, {"yellowgreen", 0x9ACD32},
};
// Both spellings of the greys have entries of their own. "transparent" has none, as
// parse_css_color handles it.
static_assert(std::size(NAMED) == 148);

// The binary search in named() depends on this order. The comparison is strict, so a duplicate
// name stops the build too.
constexpr bool named_sorted() {
    for (std::size_t i = 1; i < std::size(NAMED); ++i) {
        if (!(NAMED[i - 1].name < NAMED[i].name)) return false;
    }
    return true;
}
static_assert(named_sorted());

// Expects lower-case input, since the comparison is exact.
std::optional<std::array<float, 4>> named(std::string_view lower) {
    const auto* it = std::lower_bound(std::begin(NAMED), std::end(NAMED), lower,
                                      [](const Named& n, std::string_view key) { return n.name < key; });
    // The search finds the first name not less than the key, which need not be equal: "blu" lands
    // on "blue" and is refused here.
    if (it == std::end(NAMED) || it->name != lower) return std::nullopt;
    return std::array<float, 4>{static_cast<float>((it->rgb >> 16) & 0xFF) / 255.0f,
                                static_cast<float>((it->rgb >> 8) & 0xFF) / 255.0f,
                                static_cast<float>(it->rgb & 0xFF) / 255.0f, 1.0f};
}

// Valid for hex digits alone; hex() checks them all before the first call.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

std::optional<std::array<float, 4>> hex(std::string_view digits) {
    if (!std::all_of(digits.begin(), digits.end(), is_hex)) return std::nullopt;
    // Alpha starts at 255, so the forms with three or six digits are opaque.
    std::array<int, 4> v{0, 0, 0, 255};
    switch (digits.size()) {
        case 3:
        case 4:
            // Multiplying by 17 repeats the digit: 8 becomes 136, which is 0x88, and f becomes
            // 255.
            for (std::size_t i = 0; i < digits.size(); ++i) v[i] = hex_value(digits[i]) * 17;
            break;
        case 6:
        case 8:
            for (std::size_t i = 0; i < digits.size() / 2; ++i) {
                v[i] = hex_value(digits[2 * i]) * 16 + hex_value(digits[2 * i + 1]);
            }
            break;
        // Also catches a lone "#", since the digit check above is true for an empty text.
        default: return std::nullopt;
    }
    return std::array<float, 4>{v[0] / 255.0f, v[1] / 255.0f, v[2] / 255.0f, v[3] / 255.0f};
}

// A CSS number: optional sign, digits with an optional fraction, optional exponent.
std::optional<double> css_number(std::string_view s) {
    bool negative = false;
    // The sign is taken off by hand because from_chars does not accept a leading plus.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // Keeps out a second sign, as in "+-5", and the words "inf" and "nan", which from_chars would
    // read.
    if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '.')) return std::nullopt;
    double v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // The whole text must be used up, so "12px" is refused.
    if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return negative ? -v : v;
}

// Holds the number as written: "50%" is stored as 50 with the flag set, and the callers do the
// scaling.
struct Component {
    double value;
    bool percent;
};

std::optional<Component> component(std::string_view s) {
    const bool percent = s.ends_with('%');
    // No trimming follows, so "50 %" fails because of the space left behind.
    if (percent) s.remove_suffix(1);
    const auto v = css_number(s);
    if (!v) return std::nullopt;
    return Component{*v, percent};
}

// Takes a plain number as a fraction and a percentage as hundredths, then clamps: "50%" is 0.5 and
// "7" is 1.0.
std::optional<double> alpha_of(std::string_view s) {
    const auto c = component(s);
    if (!c) return std::nullopt;
    return std::clamp(c->percent ? c->value / 100.0 : c->value, 0.0, 1.0);
}

// Hue in degrees (an optional "deg" unit), as turns in [0, 1).
std::optional<double> hue_of(std::string_view s) {
    // The number must touch the unit: "120 deg" is refused.
    if (s.ends_with("deg")) s.remove_suffix(3);
    const auto v = css_number(s);
    if (!v) return std::nullopt;
    // fmod keeps the sign, so negative angles need the step below: -90 degrees is -0.25 turns and
    // becomes 0.75.
    double turns = std::fmod(*v / 360.0, 1.0);
    if (turns < 0) turns += 1.0;
    return turns;
}

// A plain number is refused, so saturation, lightness and value need their percent sign.
std::optional<double> percent_of(std::string_view s) {
    const auto c = component(s);
    if (!c || !c->percent) return std::nullopt;
    return std::clamp(c->value / 100.0, 0.0, 1.0);
}

std::array<double, 3> hsl_to_rgb(double h, double s, double l) {
    const auto channel = [&](double n) {
        const double k = std::fmod(n + h * 12.0, 12.0);
        const double a = s * std::min(l, 1.0 - l);
        return l - a * std::max(-1.0, std::min({k - 3.0, 9.0 - k, 1.0}));
    };
    return {channel(0), channel(8), channel(4)};
}

// The same idea on a circle of 6 steps. For a hue of 1/3 with full saturation and value, red has k
// = 1 and gives 0, green has k = 5 and gives 1, and blue has k = 3 and gives 0.
std::array<double, 3> hsv_to_rgb(double h, double s, double v) {
    const auto channel = [&](double n) {
        const double k = std::fmod(n + h * 6.0, 6.0);
        return v - v * s * std::max(0.0, std::min({k, 4.0 - k, 1.0}));
    };
    return {channel(5), channel(3), channel(1)};
}

// The number of arguments decides whether there is an alpha, not the final "a" of the name:
// "rgb(1,2,3,0.5)" and "rgba(1,2,3)" both parse. The rgb channels are not clamped here, so 300
// gives a value above 1.0.
std::optional<std::array<float, 4>> functional(std::string_view lower) {
    const std::size_t open = lower.find('(');
    // The closing bracket must be there before the arguments are cut out, or the length below
    // could wrap.
    if (open == std::string_view::npos || !lower.ends_with(')')) return std::nullopt;
    // Trimming allows spaces between the name and the bracket, as in "rgb (1,2,3)".
    const std::string_view name = trim(lower.substr(0, open));
    const auto args = split_trimmed(lower.substr(open + 1, lower.size() - open - 2));
    if (args.size() != 3 && args.size() != 4) return std::nullopt;
    double alpha = 1.0;
    if (args.size() == 4) {
        const auto a = alpha_of(args[3]);
        if (!a) return std::nullopt;
        alpha = *a;
    }
    std::array<double, 3> rgb{};
    if (name == "rgb" || name == "rgba") {
        // Unset until the first component has been read; the other two must then be of the same
        // kind.
        std::optional<bool> percent;
        for (std::size_t i = 0; i < 3; ++i) {
            const auto c = component(args[i]);
            // Numbers and percentages are not mixed.
            if (!c || (percent && *percent != c->percent)) return std::nullopt;
            percent = c->percent;
            rgb[i] = c->percent ? c->value / 100.0 : c->value / 255.0;
        }
    } else if (name == "hsl" || name == "hsla" || name == "hsv" || name == "hsva") {
        const auto h = hue_of(args[0]);
        const auto s = percent_of(args[1]);
        const auto third = percent_of(args[2]);
        if (!h || !s || !third) return std::nullopt;
        // The first three letters choose the conversion; the third argument is lightness for hsl
        // and value for hsv.
        rgb = name.starts_with("hsl") ? hsl_to_rgb(*h, *s, *third) : hsv_to_rgb(*h, *s, *third);
    } else {
        return std::nullopt;
    }
    return std::array<float, 4>{static_cast<float>(rgb[0]), static_cast<float>(rgb[1]), static_cast<float>(rgb[2]),
                                static_cast<float>(alpha)};
}

}  // namespace

// Accepts surrounding spaces and either letter case. The results are fractions, and a text with a
// bracket goes to the function parser without a name lookup.
std::optional<std::array<float, 4>> parse_css_color(std::string_view text) {
    const std::string lower = lower_ascii(trim(text));
    if (lower.empty()) return std::nullopt;
    if (lower[0] == '#') return hex(std::string_view(lower).substr(1));
    if (lower == "transparent") return std::array<float, 4>{0, 0, 0, 0};
    if (lower.find('(') != std::string::npos) return functional(lower);
    return named(lower);
}

// Expects lower-case text. Accepts three runs of digits, each with an optional percent sign, and
// so no sign, fraction or alpha. A mix of numbers and percentages passes here and is refused later
// by functional().
bool legacy_rgb_components_valid(std::string_view t) {
    const auto inner = inner_of(t, "rgb(");
    if (!inner) return false;
    const auto pieces = split_trimmed(*inner);
    if (pieces.size() != 3) return false;
    return std::all_of(pieces.begin(), pieces.end(), [](std::string_view p) {
        if (p.ends_with('%')) p.remove_suffix(1);
        return all_digits(p);
    });
}

// Stricter than the CSS parser it ends in: forms that parser would accept but this function must
// refuse are filtered out first. "rgb(300,0,0)" gives a red of 255, while 300 inside "rgba(" is an
// error.
Result<Rgba8> parse_color_str(std::string_view text) {
    // Counts bytes, and comes before the other checks so that an overlong text is not repeated in
    // a message.
    if (text.size() > 100) return std::unexpected(error::value_error("color specifier is too long"));
    const std::string t = lower_ascii(text);
    if (!t.empty()) {
        // parse_css_color would trim these spaces and accept the text, so they are refused before
        // it is called.
        if (starts_with_space(t) || ends_with_space(t)) return std::unexpected(unknown_specifier(t));
        // Settled entirely in this branch because alpha is a whole number from 0 to 255 here. In
        // "rgba(1,2,3,128)" it is 128, whereas the CSS parser would take 128 as a fraction and
        // clamp it to 1.0.
        if (t.starts_with("rgba(")) {
            if (const auto inner = inner_of(t, "rgba(")) {
                const auto pieces = split_trimmed(*inner);
                Rgba8 out{};
                bool ok = pieces.size() == 4;
                for (std::size_t i = 0; ok && i < 4; ++i) {
                    const auto v = digits_i32(pieces[i]);
                    ok = v && *v <= 255;
                    if (ok) out[i] = static_cast<std::uint8_t>(*v);
                }
                // A digit run too long for 32 bits is over 255 as well.
                if (ok) return out;
            }
            return std::unexpected(unknown_specifier(t));
        }
        const bool legacy_rgb = t.starts_with("rgb(");
        if (legacy_rgb && !legacy_rgb_components_valid(t)) return std::unexpected(unknown_specifier(t));
        if (!legacy_rgb) {
            // The CSS parser accepts "transparent", so it has to be stopped here.
            if (t == "transparent" || t == "currentcolor") return std::unexpected(unknown_specifier(t));
            const std::size_t n = t.size();
            if (t[0] != '#' && (n == 3 || n == 4 || n == 6 || n == 8) && std::all_of(t.begin(), t.end(), is_hex)) {
                return std::unexpected(unknown_specifier(t));
            }
        }
    }
    // An empty text skips the checks above and is refused at this point.
    const auto css = parse_css_color(text);
    if (!css) return std::unexpected(unknown_specifier(t));
    return Rgba8{unit_to_byte((*css)[0]), unit_to_byte((*css)[1]), unit_to_byte((*css)[2]), unit_to_byte((*css)[3])};
}

// Keeps components above 255: "rgb(300,0,0)" returns 300. The rgb and rgba forms are read here;
// the rest goes through parse_color_str and comes back as bytes, under its length limit.
Result<RgbaI32> parse_color_str_unclamped(std::string_view text) {
    const std::string t = lower_ascii(text);
    if (t.size() >= 4 && t.starts_with("rgb(")) {
        const auto inner = inner_of(t, "rgb(");
        if (!inner) return std::unexpected(unknown_specifier(t));
        const auto pieces = split_trimmed(*inner);
        if (pieces.size() != 3) return std::unexpected(unknown_specifier(t));
        RgbaI32 out{0, 0, 0, 255};
        std::size_t percents = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            std::string_view p = pieces[i];
            const bool percent = p.ends_with('%');
            if (percent) p.remove_suffix(1);
            const auto v = digits_i32(p);
            if (!v) return std::unexpected(unknown_specifier(t));
            percents += percent ? 1 : 0;
            // 50% gives 127.5 + 0.5 = 128, and 300% gives 765. The product is computed in double,
            // so a large percentage cannot overflow before it is saturated.
            out[i] = percent ? saturate_i32(std::trunc(*v * 255.0 / 100.0 + 0.5)) : *v;
        }
        // Checked after the loop by count: all three components are percentages or none is.
        if (percents != 0 && percents != 3) return std::unexpected(unknown_specifier(t));
        return out;
    }
    if (t.size() >= 5 && t.starts_with("rgba(")) {
        const auto inner = inner_of(t, "rgba(");
        if (!inner) return std::unexpected(unknown_specifier(t));
        const auto pieces = split_trimmed(*inner);
        if (pieces.size() != 4) return std::unexpected(unknown_specifier(t));
        // Four plain whole numbers, alpha included. A percent sign fails in digits_i32.
        RgbaI32 out{};
        for (std::size_t i = 0; i < 4; ++i) {
            const auto v = digits_i32(pieces[i]);
            if (!v) return std::unexpected(unknown_specifier(t));
            out[i] = *v;
        }
        return out;
    }
    // parse_color_str would accept this form, so it is refused before the call.
    if (t.size() >= 5 && t.starts_with("hsla(")) return std::unexpected(unknown_specifier(t));
    const Rgba8 c = ZV_TRY(parse_color_str(text));
    return RgbaI32{c[0], c[1], c[2], c[3]};
}

// ---- mode colours ----

Result<ModeColor> getcolor(std::int32_t red, std::int32_t green, std::int32_t blue, std::int32_t alpha,
                           std::string_view mode) {
    static constexpr std::string_view GREY_MODES[] = {
        "1",     "F",     "I",     "L",      "La",     "I;16",   "I;32",   "I;16S",  "I;16L",  "I;16B",
        "I;16N", "I;32S", "I;32L", "I;32B",  "I;16LS", "I;16BS", "I;16NS", "I;32BS", "I;32LS",
    };
    static constexpr std::string_view RGB_MODES[] = {"P", "RGB", "LAB", "RGBX", "RGBa", "CMYK", "YCbCr"};
    // An exact match, case included: "La" is a grey mode, while "LA" is handled below and keeps
    // alpha.
    const auto in = [mode](const auto& list) { return std::find(std::begin(list), std::end(list), mode) != std::end(list); };
    // Wrapping 32-bit arithmetic, then an arithmetic shift.
    const std::uint32_t sum = static_cast<std::uint32_t>(red) * 19595u + static_cast<std::uint32_t>(green) * 38470u +
                              static_cast<std::uint32_t>(blue) * 7471u + 0x8000u;
    // The weights add up to 65536, so equal components from 0 to 255 keep their value, and 0x8000
    // rounds. Pure red gives (255 * 19595 + 32768) >> 16 = 76.
    const std::int32_t grey = static_cast<std::int32_t>(sum) >> 16;
    if (in(GREY_MODES)) return Grey{grey};
    if (mode == "LA") return GreyAlpha{grey, alpha};
    // Alpha is dropped for these modes. For "P" the result is a colour too, not a palette index.
    if (in(RGB_MODES)) return Rgb{red, green, blue};
    if (mode == "PA" || mode == "RGBA") return Rgba{red, green, blue, alpha};
    if (mode == "HSV") {
        const double r = red / 255.0, g = green / 255.0, b = blue / 255.0;
        const double mx = std::max({r, g, b});
        const double mn = std::min({r, g, b});
        double h = 0.0, s = 0.0;
        // When all components are equal, d would be 0, so hue and saturation stay 0 and the
        // divisions are skipped.
        if (mn != mx) {
            const double d = mx - mn;
            s = d / mx;
            const double rc = (mx - r) / d, gc = (mx - g) / d, bc = (mx - b) / d;
            // Counts sixths of the circle from the largest component: red at 0, green at 2, blue
            // at 4. Pure green gives 2 + 1 - 1 = 2, a hue of 1/3, stored as 85.
            const double raw = r == mx ? bc - gc : g == mx ? 2.0 + rc - bc : 4.0 + gc - rc;
            h = std::fmod(raw / 6.0, 1.0);
            // Hues between magenta and red come out negative: magenta gives -1/6 and becomes 5/6.
            if (h < 0) h += 1.0;
        }
        // Fractions are cut off and not rounded. Components above 255 give a value above 255 as
        // well.
        return Hsv{saturate_i32(std::trunc(h * 255.0)), saturate_i32(std::trunc(s * 255.0)),
                   saturate_i32(std::trunc(mx * 255.0))};
    }
    return std::unexpected(error::VekError(error::VekErrorKind::KeyError, std::string(mode)));
}

// ---- palette text and palette building ----

std::string palette_to_text(std::span<const std::uint8_t> palette, std::string_view mode) {
    // Any mode other than these three is written with three channels.
    const std::size_t n = mode == "RGBA" ? 4 : (mode == "L" || mode == "P") ? 1 : 3;
    std::string out = "# Palette\n# Mode: ";
    out += mode;
    out += '\n';
    // Writes 256 rows whatever the palette size; bytes past its end are printed as 0.
    for (std::size_t i = 0; i < 256; ++i) {
        out += std::to_string(i);
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t at = i * n + k;
            out += ' ';
            out += std::to_string(at < palette.size() ? palette[at] : 0);
        }
        out += '\n';
    }
    return out;
}

std::expected<std::size_t, std::string> palette_getcolor_append(std::vector<std::uint8_t>& palette, std::int32_t red,
                                                                std::int32_t green, std::int32_t blue,
                                                                std::int32_t alpha, std::string_view mode) {
    // Keeps the low 8 bits and does not clamp: 256 becomes 0 and -1 becomes 255.
    const auto low = [](std::int32_t v) { return static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) & 0xFF); };
    std::vector<std::uint8_t> colour{low(red), low(green), low(blue)};
    if (mode == "RGBA") colour.push_back(low(alpha));
    return palette_getcolor_validate_impl(palette, colour, mode);
}

std::expected<std::size_t, std::string> palette_getcolor_validate_impl(std::vector<std::uint8_t>& palette,
                                                                       std::span<const std::uint8_t> colour,
                                                                       std::string_view mode) {
    const std::size_t n = mode == "RGBA" ? 4 : 3;
    // Works on a copy: the trimming and padding below leave the caller's bytes alone, and the
    // insert does not read from the palette it is growing.
    std::vector<std::uint8_t> c(colour.begin(), colour.end());
    if (mode == "RGB" && c.size() > 3) {
        // An opaque alpha can be dropped without loss; any other value would be lost in an RGB
        // palette.
        if (c[3] != 255) return std::unexpected(std::string("cannot add non-opaque RGBA color to RGB palette"));
        c.resize(3);
    }
    const std::size_t entries = palette.size() / n;
    // An empty colour adds nothing and returns the index the next entry would get.
    if (c.empty()) return entries;
    // A colour without alpha is stored as opaque, so it also matches an existing opaque entry.
    if (mode == "RGBA" && c.size() == 3) c.push_back(255);
    else if (c.size() > n) c.resize(n);
    for (std::size_t i = 0; i < entries; ++i) {
        // The first match wins, so a repeated colour does not grow the palette.
        if (std::equal(c.begin(), c.end(), palette.begin() + static_cast<std::ptrdiff_t>(i * n))) return i;
    }
    // Comes after the search so that a full palette still finds the colours it holds.
    if (entries >= 256) return std::unexpected(std::string("cannot allocate more than 256 colors"));
    palette.insert(palette.end(), c.begin(), c.end());
    // Counted before the insert, so this is the index of the new entry: a palette of two entries
    // returns 2.
    return entries;
}

}  // namespace zarvel::color
