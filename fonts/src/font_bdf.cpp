// BDF bitmap fonts: a structure check over the whole file first, then the header, the
// properties and the glyph encodings. Bitmap rows are counted, never stored.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "font.hpp"
#include "utf8.hpp"

namespace glyphmill::font {

namespace {

// Calls `f` with every non-empty trimmed line of the text.
template <typename F>
Status for_each_line(std::string_view text, F&& f) {
    // `position` is the only state of the walk: next_bdf_line moves it past each line it returns.
    // An error from `f` ends the walk at that line and becomes the result.
    std::size_t position = 0;
    while (const auto line = detail::next_bdf_line(text, position)) GM_TRY_VOID(f(*line));
    return {};
}

using detail::first_word;

// The leading ASCII digits of a word, saturating at `cap`; none when there are no digits.
std::optional<std::uint64_t> leading_digits(std::string_view word, std::uint64_t cap) {
    // Staying empty until the first digit tells "no digits" from the number 0. The clamp at each
    // step also keeps the product from overflowing for a small `cap`: with cap 100, "250" goes 2,
    // 25, then min(100, 250) = 100.
    std::optional<std::uint64_t> v;
    for (char c : word) {
        if (c < '0' || c > '9') break;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        v = (v.value_or(0) >= cap) ? cap : std::min(cap, v.value_or(0) * 10 + d);
    }
    return v;
}

FontError err(FontErrorKind k) { return FontError(k); }

// A state machine over the lines. `font`, `size`, `bbox` and `chars` record header lines seen so
// far and are never cleared; `in_glyph`, `encoding`, `bbx` and `zero` belong to the current glyph.
// It stores nothing from the file, so parse_bdf_metadata can reject a broken file before
// collecting anything.
Status check_structure(std::string_view text) {
    bool font = false, size = false, bbox = false, chars = false;
    bool in_glyph = false, encoding = false, bbx = false, zero = false;
    std::uint64_t w = 0, h = 0, bits = 1, skip = 0;
    bool first = true, ended = false;
    GM_TRY_VOID(for_each_line(text, [&](std::string_view line) -> Status {
        // Whatever follows ENDFONT is ignored, so trailing data cannot fail the check.
        if (ended) return {};
        const std::string_view word = first_word(line);
        if (first) {
            first = false;
            if (word != "STARTFONT") return std::unexpected(err(FontErrorKind::BdfMissingStartFont));
        }
        // Bitmap rows are consumed before any keyword test, so their content is not looked at.
        // Blank lines never arrive here and do not count as rows. A last glyph one row short loses
        // its ENDCHAR to the count, and ENDFONT then finds the glyph still open.
        if (skip > 0) {
            --skip;
            return {};
        }
        if (word == "FONT") {
            font = true;
        } else if (word == "SIZE") {
            size = true;
            const auto ws = utf8::words(line);
            // The depth is the optional fifth word. Resetting to 1 first means a SIZE line without
            // it stands for one bit per pixel. Other values round up to 1, 2, 4 or 8: 3 becomes 4,
            // 5 becomes 8.
            bits = 1;
            if (ws.size() > 4) {
                const std::uint64_t v = leading_digits(ws[4], 100).value_or(0);
                bits = v <= 1 ? 1 : v == 2 ? 2 : v <= 4 ? 4 : 8;
            }
        } else if (word == "FONTBOUNDINGBOX") {
            bbox = true;
        } else if (word == "CHARS") {
            // All three header lines must come before CHARS. The order of these tests decides
            // which error a file lacking several of them reports. The glyph count on the line is
            // not read.
            if (!font) return std::unexpected(err(FontErrorKind::BdfMissingFont));
            if (!size) return std::unexpected(err(FontErrorKind::BdfMissingSize));
            if (!bbox) return std::unexpected(err(FontErrorKind::BdfMissingFontBoundingBox));
            chars = true;
        } else if (word == "STARTCHAR") {
            if (!chars) return std::unexpected(FontError(FontErrorKind::InvalidFileFormat, "BDF STARTCHAR appeared before CHARS"));
            // A glyph still open here means the previous one had no ENDCHAR.
            if (in_glyph) return std::unexpected(err(FontErrorKind::BdfMissingStartChar));
            in_glyph = true;
            // Cleared for each glyph, so that a glyph cannot pass on the ENCODING or BBX line of
            // the one before it.
            encoding = bbx = zero = false;
            w = h = 0;
        } else if (word == "ENCODING") {
            if (!in_glyph) return std::unexpected(err(FontErrorKind::BdfMissingStartChar));
            encoding = true;
        } else if (word == "BBX") {
            if (!in_glyph || !encoding) return std::unexpected(err(FontErrorKind::BdfMissingEncoding));
            const auto [bw, bh] = parse_bdf_bbx(line);
            w = bw;
            h = bh;
            bbx = true;
            // Rows are padded to whole bytes: 10 pixels at 1 bit take (10 + 7) >> 3 = 2 bytes, so
            // 16 rows take 32. Glyphs of 65536 bytes or more are refused. Both sides are at most
            // 0xFFFF and the depth at most 8, so the 64-bit product cannot overflow.
            if (w >= 1 && h >= 1 && h * ((w * bits + 7) >> 3) >= 0x10000)
                return std::unexpected(err(FontErrorKind::BdfBitmapTooLarge));
        } else if (word == "BITMAP") {
            if (!in_glyph || !encoding) return std::unexpected(err(FontErrorKind::BdfMissingEncoding));
            if (!bbx) return std::unexpected(err(FontErrorKind::BdfMissingBbx));
            // An empty bitmap has no rows to skip. `zero` stays set until ENDCHAR so that a line
            // that looks like a row can be reported.
            zero = h < 1 || w < 1 || h * ((w * bits + 7) >> 3) == 0;
            skip = zero ? 0 : h;
        } else if (word == "ENDCHAR") {
            in_glyph = encoding = bbx = zero = false;
            w = h = 0;
        } else if (word == "ENDFONT") {
            if (in_glyph) return std::unexpected(err(FontErrorKind::BdfGlyphsCorrupted));
            if (!chars) return std::unexpected(err(FontErrorKind::BdfHeaderCorrupted));
            ended = true;
        } else if (word == "COMMENT" || word == "SWIDTH" || word == "DWIDTH") {
        } else if (zero) {
            // Reached only by lines with no keyword known above. The empty branch for COMMENT,
            // SWIDTH and DWIDTH keeps those from being taken for rows here.
            return std::unexpected(FontError(FontErrorKind::InvalidFileFormat, "BDF bitmap row follows a zero-sized bitmap"));
        }
        return {};
    }));
    // ENDFONT is optional: a text that stops after CHARS with no glyph open is accepted. An empty
    // text never sets `chars` and fails as a corrupted header.
    if (ended) return {};
    if (!chars) return std::unexpected(err(FontErrorKind::BdfHeaderCorrupted));
    if (in_glyph) return std::unexpected(err(FontErrorKind::BdfGlyphsCorrupted));
    return {};
}

// Names whose values are read as unsigned numbers; property_of looks here first.
constexpr std::array<std::string_view, 7> CARDINAL_PROPERTIES{
    "DEFAULT_CHAR", "DESTINATION", "RELATIVE_SETWIDTH", "RELATIVE_WEIGHT", "RESOLUTION_X", "RESOLUTION_Y", "WEIGHT"};

// Names whose values are read as signed numbers. A name in neither list is kept as a string, even
// when its value is numeric.
constexpr std::array<std::string_view, 58> INTEGER_PROPERTIES{
    "AVERAGE_WIDTH",       "AVG_CAPITAL_WIDTH",     "AVG_LOWERCASE_WIDTH",   "CAP_HEIGHT",
    "END_SPACE",           "FIGURE_WIDTH",          "FONT_ASCENT",           "FONT_DESCENT",
    "ITALIC_ANGLE",        "MAX_SPACE",             "MIN_SPACE",             "NORM_SPACE",
    "PIXEL_SIZE",          "POINT_SIZE",            "QUAD_WIDTH",            "RAW_ASCENT",
    "RAW_AVERAGE_WIDTH",   "RAW_AVG_CAPITAL_WIDTH", "RAW_AVG_LOWERCASE_WIDTH", "RAW_CAP_HEIGHT",
    "RAW_DESCENT",         "RAW_END_SPACE",         "RAW_FIGURE_WIDTH",      "RAW_MAX_SPACE",
    "RAW_MIN_SPACE",       "RAW_NORM_SPACE",        "RAW_PIXELSIZE",         "RAW_PIXEL_SIZE",
    "RAW_POINTSIZE",       "RAW_POINT_SIZE",        "RAW_QUAD_WIDTH",        "RAW_SMALL_CAP_SIZE",
    "RAW_STRIKEOUT_ASCENT", "RAW_STRIKEOUT_DESCENT", "RAW_SUBSCRIPT_SIZE",   "RAW_SUBSCRIPT_X",
    "RAW_SUBSCRIPT_Y",     "RAW_SUPERSCRIPT_SIZE",  "RAW_SUPERSCRIPT_X",     "RAW_SUPERSCRIPT_Y",
    "RAW_UNDERLINE_POSITION", "RAW_UNDERLINE_THICKNESS", "RAW_X_HEIGHT",     "RESOLUTION",
    "SMALL_CAP_SIZE",      "STRIKEOUT_ASCENT",      "STRIKEOUT_DESCENT",     "SUBSCRIPT_SIZE",
    "SUBSCRIPT_X",         "SUBSCRIPT_Y",           "SUPERSCRIPT_SIZE",      "SUPERSCRIPT_X",
    "SUPERSCRIPT_Y",       "UNDERLINE_POSITION",    "UNDERLINE_THICKNESS",   "X_HEIGHT",
    "_MULE_BASELINE_OFFSET", "_MULE_RELATIVE_COMPOSE"};

bool listed(std::span<const std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Digits accumulate in 64 bits until the next one could overflow; the low 32 bits are kept.
std::int32_t integer_property(std::string_view value) {
    // Only a minus sign is understood: "+5" stops at its first character and gives 0.
    bool negative = false;
    if (!value.empty() && value[0] == '-') {
        negative = true;
        value.remove_prefix(1);
    }
    std::int64_t v = 0;
    for (char c : value) {
        if (c < '0' || c > '9') break;
        // The limit lies just under a tenth of the largest 64-bit value, so the step below cannot
        // overflow. A value stopped here has 32 low bits set and comes out as -1, or as 1 after a
        // minus sign.
        if (v >= 0x0CCCCCCCCCCCCCCB) {
            v = std::numeric_limits<std::int64_t>::max();
            break;
        }
        v = v * 10 + (c - '0');
    }
    // Negating the unsigned word is defined for every value: "-2147483648" leaves 0x80000000,
    // which is its own negation and converts to the smallest 32-bit integer.
    const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
    return static_cast<std::int32_t>(negative ? 0U - low : low);
}

// Reads leading digits only, so "-1" gives 0. Values too long for 64 bits become 0xFFFFFFFF, while
// those that fit keep their low 32 bits: 4294967296 gives 0.
std::uint32_t cardinal_property(std::string_view value) {
    std::uint64_t v = 0;
    for (char c : value) {
        if (c < '0' || c > '9') break;
        if (v >= 0x1999999999999998ULL) return 0xFFFFFFFF;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return static_cast<std::uint32_t>(v);
}

BdfPropertyEntry property_of(std::string_view line) {
    BdfPropertyEntry p;
    const std::string_view name = first_word(line);
    p.name = std::string(name);
    // first_word returns a prefix of the line, so its byte length is where the value begins. A
    // name without a value leaves an empty string here.
    const std::string_view value = utf8::trim(line.substr(name.size()));
    if (listed(CARDINAL_PROPERTIES, name)) {
        p.type = BdfPropertyEntry::Type::Cardinal;
        p.cardinal = cardinal_property(value);
    } else if (listed(INTEGER_PROPERTIES, name)) {
        p.type = BdfPropertyEntry::Type::Integer;
        p.integer = integer_property(value);
    } else {
        // Every quote at either end is dropped, not just one pair; quotes inside the value stay as
        // written.
        std::string_view atom = value;
        while (!atom.empty() && atom.front() == '"') atom.remove_prefix(1);
        while (!atom.empty() && atom.back() == '"') atom.remove_suffix(1);
        p.atom = std::string(atom);
    }
    return p;
}

}  // namespace

// Unlike the property readers, this wants the whole string to be a number: one trailing letter, an
// empty string or a lone sign gives none.
std::optional<std::int64_t> detail::parse_decimal_i64(std::string_view s) noexcept {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // The magnitude may reach 2^63 because the smallest negative value needs it. The first
        // test runs before the multiplication, so v * 10 + d stays within 64 unsigned bits.
        if (v > (std::uint64_t{1} << 63) / 10 || v * 10 + d > (std::uint64_t{1} << 63)) return std::nullopt;
        v = v * 10 + d;
    }
    // 2^63 itself is valid only with a minus sign.
    if (!negative && v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

// The caller starts `position` at 0 and passes it back unchanged between calls. The line returned
// is a view into `text`, which must outlive it.
std::optional<std::string_view> detail::next_bdf_line(std::string_view text, std::size_t& position) noexcept {
    while (position <= text.size()) {
        std::size_t end = text.find('\n', position);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(position, end - position);
        if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        // After an unterminated last line this is one past the size, which makes the loop
        // condition false and ends the walk.
        position = end + 1;
        line = utf8::trim(line);
        if (!line.empty()) return line;
    }
    return std::nullopt;
}

// Decodes whole characters so that white space of more than one byte also ends a word. The line
// must already be trimmed: leading white space would give an empty word.
std::string_view detail::first_word(std::string_view line) noexcept {
    for (std::size_t j = 0; j < line.size();) {
        const auto [c, len] = utf8::decode_at(line, j);
        if (utf8::is_white_space(c)) return line.substr(0, j);
        j += len;
    }
    return line;
}

std::optional<std::string> first_bdf_keyword(std::string_view text) {
    std::size_t position = 0;
    const auto line = detail::next_bdf_line(text, position);
    if (!line) return std::nullopt;
    return std::string(detail::first_word(*line));
}

// The match is exact, case included.
bool is_bdf_probe_keyword(std::string_view word) noexcept {
    static constexpr std::array<std::string_view, 14> KEYWORDS{
        "BBX",     "FONT",    "SIZE",     "CHARS",     "SWIDTH",    "DWIDTH", "BITMAP",
        "COMMENT", "ENDCHAR", "ENDFONT",  "ENCODING",  "STARTFONT", "STARTCHAR", "FONTBOUNDINGBOX"};
    return std::find(KEYWORDS.begin(), KEYWORDS.end(), word) != KEYWORDS.end();
}

// Word 0 is the keyword, and the offsets after width and height are not read. A missing or
// non-numeric word counts as 0, which check_structure treats as an empty bitmap.
std::pair<std::uint16_t, std::uint16_t> parse_bdf_bbx(std::string_view line) {
    const auto ws = utf8::words(line);
    const auto dim = [&](std::size_t i) -> std::uint16_t {
        if (i >= ws.size()) return 0;
        std::uint32_t v = 0;
        for (char c : ws[i]) {
            if (c < '0' || c > '9') break;
            // Clamps before the next digit could pass 16 bits: "70000" reaches 7000 and returns
            // 0xFFFF. The largest number built digit by digit is 65519; anything from 65520 up
            // also gives 0xFFFF.
            if (v >= 6552) return 0xFFFF;
            v = v * 10 + static_cast<std::uint32_t>(c - '0');
        }
        return static_cast<std::uint16_t>(v);
    };
    return {dim(1), dim(2)};
}

// Makes two passes over the text: check_structure first, whose error is returned as it is, then a
// lenient walk that skips lines it cannot use and never fails.
Result<BitmapMetadata> parse_bdf_metadata(std::string_view text) {
    GM_TRY_VOID(check_structure(text));
    BitmapMetadata out;
    std::optional<std::string> family;
    std::optional<std::array<std::int16_t, 4>> box;
    bool in_properties = false;
    // Wider than the 16-bit ids it hands out, so adding one and clamping to 0xFFFF cannot wrap to
    // 0. The first glyph gets id 1, and `current` is 0 between glyphs.
    std::uint32_t glyph_ids = 0;
    std::uint16_t current = 0;
    const auto starts = [](std::string_view line, std::string_view prefix) { return line.substr(0, prefix.size()) == prefix; };
    (void)for_each_line(text, [&](std::string_view line) -> Status {
        // Lines are trimmed, so the trailing space in the prefix requires a property count after
        // the keyword; the count itself is not used.
        if (line.size() >= 16 && starts(line, "STARTPROPERTIES ")) {
            in_properties = true;
        } else if (line == "ENDPROPERTIES") {
            in_properties = false;
        } else if (in_properties) {
            // Inside the block each line up to ENDPROPERTIES is a property, whatever its first
            // word, because this branch comes before the keyword tests.
            BdfPropertyEntry p = property_of(line);
            // A repeated name replaces the earlier value but keeps its place in the list, so names
            // stay unique.
            const auto it = std::find_if(out.properties.begin(), out.properties.end(),
                                         [&](const auto& q) { return q.name == p.name; });
            if (it != out.properties.end()) *it = std::move(p);
            else out.properties.push_back(std::move(p));
        } else if (line.size() < 5) {
        } else if (starts(line, "FONT ")) {
            // The whole rest of the line is taken, not just one word. The space in the prefix
            // keeps FONTBOUNDINGBOX out of this branch.
            family = std::string(utf8::trim(line.substr(5)));
        } else if (starts(line, "FONTBOUNDINGBOX ")) {
            const auto ws = utf8::words(line.substr(16));
            std::array<std::int16_t, 4> b{};
            // All four numbers must parse or the box is dropped, including one set by an earlier
            // line.
            bool ok = ws.size() >= 4;
            for (std::size_t i = 0; ok && i < 4; ++i) {
                const auto v = detail::parse_decimal<std::int16_t>(ws[i]);
                ok = v.has_value();
                if (ok) b[i] = *v;
            }
            box = ok ? std::optional(b) : std::nullopt;
        } else if (starts(line, "STARTCHAR ")) {
            glyph_ids = std::min<std::uint32_t>(glyph_ids + 1, 0xFFFF);
            current = static_cast<std::uint16_t>(glyph_ids);
        } else if (starts(line, "ENCODING ")) {
            // Only the first word counts. "ENCODING -1" adds no entry, yet the glyph keeps the id
            // that STARTCHAR gave it.
            const auto ws = utf8::words(line.substr(9));
            if (!ws.empty())
                if (const auto v = detail::parse_decimal<std::int64_t>(ws[0]); v && *v >= 0 && *v <= 0xFFFFFFFF)
                    out.encodings.emplace_back(static_cast<std::uint32_t>(*v), current);
        } else if (line == "ENDCHAR") {
            current = 0;
        }
        return {};
    });
    // The fallback is still needed after the structure check: a bare FONT line satisfies that
    // check but is too short for the walk above.
    out.family_name = family.value_or("BDF");
    // Without a usable box the cell fields keep their defaults.
    if (box) {
        out.cell_width = (*box)[0];
        out.cell_height = (*box)[1];
        out.x_offset = (*box)[2];
        out.y_offset = (*box)[3];
    }
    // A font that declares no glyphs still reports one slot. `glyph_ids` is clamped to 0xFFFF, so
    // the cast loses nothing.
    out.glyph_slot_count = static_cast<std::uint16_t>(std::max<std::uint32_t>(glyph_ids, 1));
    out.unicode = bitmap_charset_is_unicode(out.properties, true);
    return out;
}

}  // namespace glyphmill::font
