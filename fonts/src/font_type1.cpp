// Type 1, CID-keyed Type 1 and Type 42 programs. The dictionaries are read by a keyword
// scanner, not a PostScript interpreter: every value is found by searching the text for
// "/" and its key.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "font.hpp"
#include "utf8.hpp"

namespace glyphmill::font {

namespace {

using Bytes = std::span<const std::uint8_t>;

std::string_view as_text(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

FontError t1_error(std::string msg) { return FontError::invalid_truetype_font(std::move(msg)); }
FontError mm_error(std::string msg) { return FontError(FontErrorKind::InvalidFileFormat, std::move(msg)); }

// Leading Unicode white space removed.
std::string_view skip_white(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto [c, len] = utf8::decode_at(text, i);
        if (!utf8::is_white_space(c)) break;
        i += len;
    }
    // A last sequence whose decoded length reaches past the end would make substr throw, hence the
    // min.
    return text.substr(std::min(i, text.size()));
}

// The text up to the next Unicode white space.
std::string_view first_token(std::string_view text) {
    // Text that opens with white space gives an empty token, so callers strip it first, as
    // type1_value_tail does. With no white space at all the whole text is the token: "0.039625
    // def" gives "0.039625", and so does "0.039625".
    for (std::size_t j = 0; j < text.size();) {
        const auto [c, len] = utf8::decode_at(text, j);
        if (utf8::is_white_space(c)) return text.substr(0, j);
        j += len;
    }
    return text;
}

using detail::parse_decimal;

// A decimal floating-point number, the whole text: optional sign, digits with an optional
// point, optional exponent; "inf" and "nan" too.
std::optional<double> parse_real(std::string_view s) {
    // from_chars takes a minus but refuses a plus, so the plus is removed by hand. The second test
    // is needed because "+-5" would otherwise pass as -5.
    if (!s.empty() && s[0] == '+') {
        s.remove_prefix(1);
        if (!s.empty() && (s[0] == '+' || s[0] == '-')) return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Stopping early counts as failure, so "12]" is not read as 12.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

bool is_ascii_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// value x scale rounded, saturated to +-2147483647 by sign when not finite or out of range.
std::int32_t scaled_fixed(double v, double scale) {
    // 0.5 at scale 65536 gives 32768. 40000 would give 2621440000, which does not fit, and becomes
    // 2147483647. The comparisons are negated so that infinities take the saturating branch too.
    const double r = std::round(v * scale);
    if (std::isnan(r)) return 0;
    if (!(r < 2147483647.0) || !(r > -2147483647.0)) return r < 0 ? -2147483647 : 2147483647;
    return static_cast<std::int32_t>(r);
}

}  // namespace

// The published Type 1 decryption of `cipher` with its first `skip` plain bytes dropped. The key
// steps r' = (c + r) * A + B (mod 2^16) are affine in r, so four steps are one multiply by A^4
// plus a sum of the cipher bytes that does not wait for r: the chain from key to key is four
// times shorter than a step per byte, and the keys between are worked out beside it.
std::vector<std::uint8_t> type1_decrypt(Bytes cipher, std::uint16_t key, std::size_t skip) {
    // 32-bit unsigned on purpose: 52845 x 52845 is 2792594025, which would overflow a signed int,
    // while unsigned products wrap in a defined way. B2, B3 and B4 are the constant parts left
    // over after two, three and four key steps.
    constexpr std::uint32_t A = 52845, B = 22719;
    constexpr std::uint32_t A2 = A * A, A3 = A2 * A, A4 = A3 * A;
    constexpr std::uint32_t B2 = A * B + B, B3 = A * B2 + B, B4 = A * B3 + B;
    // Without the clamp a cipher shorter than `skip` would make the size below wrap to a huge
    // number; with it the result is empty.
    skip = std::min(skip, cipher.size());
    std::vector<std::uint8_t> plain(cipher.size() - skip);
    std::uint32_t r = key;  // only its low 16 bits count: products and sums wrap alike modulo 2^16
    std::size_t i = 0;
    // The dropped bytes still have to run through the key, since each key depends on all cipher
    // bytes before it.
    for (; i < skip; ++i) r = (cipher[i] + r) * A + B;
    std::uint8_t* const out = plain.data();
    for (; i + 4 <= cipher.size(); i += 4) {
        const std::uint32_t c0 = cipher[i], c1 = cipher[i + 1], c2 = cipher[i + 2], c3 = cipher[i + 3];
        const std::uint32_t s = c0 + r;
        const std::uint32_t r1 = A * s + B;
        const std::uint32_t r2 = A * (c1 + r1) + B;
        const std::uint32_t r3 = A * (c2 + r2) + B;
        out[i - skip] = static_cast<std::uint8_t>(c0 ^ ((r >> 8) & 0xFF));
        out[i - skip + 1] = static_cast<std::uint8_t>(c1 ^ ((r1 >> 8) & 0xFF));
        out[i - skip + 2] = static_cast<std::uint8_t>(c2 ^ ((r2 >> 8) & 0xFF));
        out[i - skip + 3] = static_cast<std::uint8_t>(c3 ^ ((r3 >> 8) & 0xFF));
        // The four steps written out in one: r1 = A*s + B is put into r2, that into r3, and that
        // into A * (c3 + r3) + B. The constants gather into B4. A change to the single step below
        // must be carried into these powers and sums as well.
        r = A4 * s + (A3 * c1 + A2 * c2 + A * c3 + B4);
    }
    // The last one to three bytes, which do not fill a group of four.
    for (; i < cipher.size(); ++i) {
        const std::uint32_t c = cipher[i];
        out[i - skip] = static_cast<std::uint8_t>(c ^ ((r >> 8) & 0xFF));
        r = (c + r) * A + B;
    }
    return plain;
}

namespace {

constexpr std::uint16_t EEXEC_KEY = 55665;
constexpr std::uint16_t CHARSTRING_KEY = 4330;

// A charstring decrypted, its first lenIV bytes dropped (all of them when shorter); a
// negative lenIV marks programs that are not encrypted.
std::vector<std::uint8_t> decrypt_charstring(Bytes encrypted, std::int32_t len_iv) {
    if (len_iv < 0) return {encrypted.begin(), encrypted.end()};
    return type1_decrypt(encrypted, CHARSTRING_KEY, static_cast<std::size_t>(len_iv));
}

// Reader of the binary entries of the private part ("/name len RD <bytes>", "dup i len RD <bytes>").
struct EntryScanner {
    // `pos` must never exceed p.size(), because binary() subtracts one from the other. Callers
    // start it just behind a keyword they found inside `p`.
    Bytes p;
    std::size_t pos = 0;

    void skip_white() {
        while (pos < p.size() && is_ascii_white(static_cast<char>(p[pos]))) ++pos;
    }
    // An empty token means the end of the bytes; read_subrs relies on this to stop.
    std::string_view token() {
        skip_white();
        const std::size_t start = pos;
        while (pos < p.size() && !is_ascii_white(static_cast<char>(p[pos]))) ++pos;
        return as_text(p.subspan(start, pos - start));
    }
    // Digits, the RD token with its one separator, and that many bytes.
    Result<Bytes> binary() {
        skip_white();
        std::uint64_t len = 0;
        const std::size_t start = pos;
        while (pos < p.size() && p[pos] >= '0' && p[pos] <= '9') {
            const std::uint64_t d = p[pos] - '0';
            // Tested before the multiplication, so a long run of digits is refused instead of
            // wrapping round to a small length.
            if (len > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::unexpected(t1_error("Type 1 CharStrings length is invalid"));
            len = len * 10 + d;
            ++pos;
        }
        if (pos == start) return std::unexpected(t1_error("Type 1 CharStrings length is invalid"));
        // The token is skipped whatever it is called, since fonts name this procedure differently
        // ("RD" or "-|").
        skip_white();
        while (pos < p.size() && !is_ascii_white(static_cast<char>(p[pos]))) ++pos;
        // Exactly one separator is skipped. The data is binary and may itself begin with a byte
        // that looks like white space, so skip_white here would eat into it.
        if (pos < p.size()) ++pos;
        // Compared by subtraction because pos + len could overflow for a huge length.
        if (len > p.size() - pos) return std::unexpected(t1_error("Type 1 CharString data is truncated"));
        const Bytes out = p.subspan(pos, static_cast<std::size_t>(len));
        pos += static_cast<std::size_t>(len);
        return out;
    }
};

std::size_t find_bytes(Bytes hay, std::string_view needle, std::size_t from = 0) {
    if (from > hay.size()) return std::string_view::npos;
    return as_text(hay).find(needle, from);
}

Result<std::vector<Type1GlyphProgram>> read_charstrings(Bytes p, std::int32_t len_iv) {
    // 12 is the length of "/CharStrings", the least that could match.
    if (p.size() < 12) return std::unexpected(t1_error("Type 1 CharStrings dictionary is missing"));
    const std::size_t key = find_bytes(p, "/CharStrings");
    if (key == std::string_view::npos) return std::unexpected(t1_error("Type 1 CharStrings dictionary is missing"));
    std::vector<Type1GlyphProgram> out;
    const std::size_t begin = find_bytes(p, "begin", key);
    // A dictionary that is named but never opened gives an empty list, not an error.
    if (begin == std::string_view::npos) return out;
    const std::size_t start = begin + 5;
    std::size_t end = find_bytes(p, "\nend", start);
    if (end == std::string_view::npos) end = p.size();
    // The scanner sees the bytes only up to the closing "end", so that names after the dictionary
    // are not taken for glyphs. Positions still count from the start of `p`, which is why `start`
    // can be used unchanged.
    EntryScanner s{p.first(end), start};
    while (s.pos < s.p.size()) {
        const char c = static_cast<char>(s.p[s.pos]);
        // Whatever lies between entries, such as the "ND" after the data, is stepped over until
        // the next slash. Slashes inside a charstring do no harm, because binary() has already
        // moved past its bytes.
        if (c != '/') {
            ++s.pos;
            continue;
        }
        ++s.pos;
        const std::size_t name_start = s.pos;
        while (s.pos < s.p.size() && !is_ascii_white(static_cast<char>(s.p[s.pos]))) ++s.pos;
        Type1GlyphProgram g;
        g.name = utf8::decode_lossy(s.p.subspan(name_start, s.pos - name_start));
        // One unreadable entry fails the whole dictionary, since the scanner would no longer know
        // where the next entry starts.
        const Bytes data = GM_TRY(s.binary());
        g.program = decrypt_charstring(data, len_iv);
        out.push_back(std::move(g));
    }
    return out;
}

// The /Subrs array of the private part: "dup index length RD <bytes> NP" entries.
Result<std::vector<std::vector<std::uint8_t>>> read_subrs(Bytes p, std::int32_t len_iv) {
    std::vector<std::vector<std::uint8_t>> out;
    const std::size_t key = find_bytes(p, "/Subrs");
    if (key == std::string_view::npos) return out;
    // 6 is the length of "/Subrs". A missing array or a count of zero or less means a font without
    // subroutines and is no error.
    EntryScanner s{p, key + 6};
    const auto count = parse_decimal<std::int32_t>(s.token());
    if (!count || *count <= 0) return out;
    // Each entry takes bytes of the file, so the count cannot honestly exceed its size.
    out.resize(std::min<std::size_t>(static_cast<std::size_t>(*count), p.size()));
    if (s.token() != "array") return out;
    std::string_view t = s.token();
    while (t == "dup") {
        const auto index = parse_decimal<std::int32_t>(s.token());
        // An index that is not a number ends the reading, and the subroutines read so far are
        // kept.
        if (!index) break;
        const Bytes data = GM_TRY(s.binary());
        // The bytes were consumed above, so an entry with an index outside the array is dropped
        // and the scanner stays in step. When an index comes twice the later entry wins.
        if (*index >= 0 && static_cast<std::size_t>(*index) < out.size())
            out[static_cast<std::size_t>(*index)] = decrypt_charstring(data, len_iv);
        // "NP", "|" or "noaccess put" close the entry.
        t = s.token();
        // For "noaccess put" the first token is "noaccess", and the two extra reads give "put" and
        // then "dup". For "NP" one read reaches "dup". If neither brings another "dup", the array
        // is over.
        for (int k = 0; k < 2 && t != "dup" && !t.empty(); ++k) t = s.token();
    }
    return out;
}

// Each element fills the next slot; only finite whole numbers in the i16 range count.
template <std::size_t N>
void fill_array(std::string_view text, std::string_view key, std::array<std::int16_t, N>& slots, std::uint8_t& count) {
    const auto values = type1_number_array(text, key);
    if (!values) return;
    // Elements beyond the N slots are ignored. A missing or unreadable array returned above,
    // leaving slots and count as the caller set them.
    for (std::size_t i = 0; i < std::min(values->size(), N); ++i) {
        const double v = (*values)[i];
        if (std::isfinite(v) && v == std::trunc(v) && v >= -32768 && v <= 32767) {
            slots[i] = static_cast<std::int16_t>(v);
            ++count;
        }
    }
}

// A real scaled into an i32, or none when it does not parse or fit.
std::optional<std::int32_t> scaled_real(std::string_view text, std::string_view key, double scale) {
    const auto token = type1_number_token(text, key);
    if (!token) return std::nullopt;
    const auto v = parse_real(*token);
    if (!v) return std::nullopt;
    const double r = std::round(*v * scale);
    // Written as a negated range so that NaN fails it too. Unlike scaled_fixed this does not
    // saturate: a value that does not fit counts as absent, and the caller keeps its default.
    if (!(r >= -2147483648.0 && r <= 2147483647.0)) return std::nullopt;
    return static_cast<std::int32_t>(r);
}

// Nested arrays of a bracketed value, as element lists.
std::optional<std::vector<std::vector<std::string_view>>> nested_arrays(std::string_view bracketed) {
    const auto outer = type1_array_elements(bracketed);
    if (!outer) return std::nullopt;
    std::vector<std::vector<std::string_view>> out;
    for (const auto e : *outer) {
        // Each element must itself be an array: "[[0 0][1 0]]" gives {"0","0"} and {"1","0"},
        // while "[0 1]" is refused. The pieces are views into the caller's text.
        if (e.empty() || (e[0] != '[' && e[0] != '{')) return std::nullopt;
        auto inner = type1_array_elements(e);
        if (!inner) return std::nullopt;
        out.push_back(std::move(*inner));
    }
    return out;
}

FontError face_index_error(std::uint64_t face_index) {
    return t1_error("face index " + std::to_string(face_index) + " out of range for 1 face(s)");
}

NonSfntFontInfo outline_info(const Type1Metadata& m) {
    NonSfntFontInfo info;
    info.family_name = m.family_name;
    info.weight = m.weight;
    info.postscript_name = m.font_name;
    info.italic = m.italic_angle != 0;
    info.bbox = m.font_bbox;
    return info;
}

}  // namespace

// Takes the first place where the slash and key occur, whatever follows, so a longer name that
// begins with the key matches as well. private_text_prefix looks for keys in the same way; the two
// must agree on which occurrence is the first.
std::optional<std::string_view> type1_value_tail(std::string_view text, std::string_view key) {
    const std::string needle = "/" + std::string(key);
    const std::size_t at = text.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    return skip_white(text.substr(at + needle.size()));
}

std::optional<std::string_view> type1_exact_key_tail(std::string_view text, std::string_view key) {
    const std::string needle = "/" + std::string(key);
    // The search goes on after a longer name: in "/EncodingScheme 1 def /Encoding StandardEncoding
    // def" the first hit is followed by "S" and passed over, the second by a blank and taken. A
    // key that ends the text has no value and does not count.
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
        const std::size_t after = at + needle.size();
        // A delimiter ends a name too: Type 42 writers put "/sfnts[" without a blank.
        if (after < text.size() && (utf8::is_white_space(utf8::decode_at(text, after).first) ||
                                    std::string_view("[{(<").find(text[after]) != std::string_view::npos))
            return skip_white(text.substr(after));
    }
    return std::nullopt;
}

// A key with nothing behind it gives an empty token, not none; the number readers then have to
// refuse the empty text.
std::optional<std::string_view> type1_number_token(std::string_view text, std::string_view key) {
    const auto tail = type1_value_tail(text, key);
    if (!tail) return std::nullopt;
    return first_token(*tail);
}

std::optional<std::int32_t> type1_i32_value(std::string_view text, std::string_view key) {
    const auto t = type1_number_token(text, key);
    return t ? parse_decimal<std::int32_t>(*t) : std::nullopt;
}

std::optional<std::int16_t> type1_i16_value(std::string_view text, std::string_view key) {
    const auto t = type1_number_token(text, key);
    return t ? parse_decimal<std::int16_t>(*t) : std::nullopt;
}

// The value must open with "(" right after the key's white space. The result is a view of the
// characters up to the first ")", with escapes left as written, and it lives no longer than
// `text`.
std::optional<std::string_view> type1_string_value(std::string_view text, std::string_view key) {
    const auto tail = type1_value_tail(text, key);
    if (!tail || tail->empty() || (*tail)[0] != '(') return std::nullopt;
    const std::size_t close = tail->find(')');
    if (close == std::string_view::npos) return std::nullopt;
    return tail->substr(1, close - 1);
}

// Starts at the first "[" or "{" behind the key and returns the text through its partner, brackets
// included: "/StemSnapH [50 60] def" gives "[50 60]". An array that is never closed gives none.
std::optional<std::string_view> type1_bracket_value(std::string_view text, std::string_view key) {
    const auto tail = type1_value_tail(text, key);
    if (!tail) return std::nullopt;
    const std::size_t open = tail->find_first_of("[{");
    if (open == std::string_view::npos) return std::nullopt;
    const char o = (*tail)[open];
    const char c = o == '[' ? ']' : '}';
    // Just the opening kind of bracket is counted, so braces inside square brackets are passed
    // over. The loop begins on the opener, which makes the depth at least 1 before a closer can
    // lower it.
    std::size_t depth = 0;
    for (std::size_t i = open; i < tail->size(); ++i) {
        if ((*tail)[i] == o) ++depth;
        else if ((*tail)[i] == c && --depth == 0) return tail->substr(open, i - open + 1);
    }
    return std::nullopt;
}

// Splits one level deep and leaves inner arrays whole: "[a [1 2] {3}]" gives "a", "[1 2]" and
// "{3}". The elements are views into `b`. "[]" is valid and gives an empty list, which is not the
// same as none.
std::optional<std::vector<std::string_view>> type1_array_elements(std::string_view b) {
    if (b.size() < 2 || !((b.front() == '[' && b.back() == ']') || (b.front() == '{' && b.back() == '}')))
        return std::nullopt;
    const std::string_view inner = b.substr(1, b.size() - 2);
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < inner.size()) {
        const char ch = inner[i];
        if (is_ascii_white(ch)) {
            ++i;
        } else if (ch == '[' || ch == '{') {
            const char close = ch == '[' ? ']' : '}';
            std::size_t depth = 0, j = i;
            for (; j < inner.size(); ++j) {
                if (inner[j] == ch) ++depth;
                else if (inner[j] == close && --depth == 0) break;
            }
            // An inner array that never closes makes the whole value malformed, just as a closing
            // bracket without an opener does below.
            if (j == inner.size()) return std::nullopt;
            out.push_back(inner.substr(i, j - i + 1));
            i = j + 1;
        } else if (ch == ']' || ch == '}') {
            return std::nullopt;
        } else {
            std::size_t j = i;
            // A bracket ends a bare word even without a blank, so "0[1 2]" gives "0" and then "[1
            // 2]".
            while (j < inner.size() && !is_ascii_white(inner[j]) && std::string_view("[]{}").find(inner[j]) == std::string_view::npos)
                ++j;
            out.push_back(inner.substr(i, j - i));
            i = j;
        }
    }
    return out;
}

std::optional<std::vector<double>> type1_number_array(std::string_view text, std::string_view key) {
    const auto b = type1_bracket_value(text, key);
    if (!b) return std::nullopt;
    // Brackets become blanks in a copy, which flattens nested arrays and keeps neighbours apart:
    // "[10][20]" gives 10 and 20, not 1020. One word that is not a number rejects the whole array.
    std::string flat(*b);
    for (char& c : flat)
        if (c == '[' || c == ']' || c == '{' || c == '}') c = ' ';
    std::vector<double> out;
    for (const auto w : utf8::words(flat)) {
        const auto v = parse_real(w);
        if (!v) return std::nullopt;
        out.push_back(*v);
    }
    return out;
}

// Reads the longest number at the front and ignores what follows, so "0.5abc" gives 0.5. Text
// without a digit gives 0, and so does an exponent mark without digits, as in "1e". It never
// reports an error.
double type1_mm_fixed_as_real(std::string_view t) {
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < t.size() && (t[j] == '+' || t[j] == '-')) ++j;
        const std::size_t exp_start = j;
        while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
        if (j == exp_start) return 0;
        i = j;
    }
    // t[0] exists here, since at least one digit was counted. The plus is cut off because
    // from_chars does not accept it.
    std::string s(t.substr(t[0] == '+' ? 1 : 0, i - (t[0] == '+' ? 1 : 0)));
    // from_chars leaves `v` untouched when the number is out of range, so "1e999" gives this 0.
    double v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return std::isfinite(v) ? v : 0;
}

Result<Type1Metadata> parse_type1_metadata(std::string_view text) {
    // Checked once for the whole text, because the helpers below decode it as UTF-8 and cut views
    // out of it.
    if (!utf8::is_valid({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}))
        return std::unexpected(t1_error("Type 1 clear-text dictionary is not UTF-8"));
    Type1Metadata m;
    const auto name_tail = type1_value_tail(text, "FontName");
    // The value must be a name: "/FontName /Sample-Bold def" gives "Sample-Bold". This and the
    // bounding box are the two entries a font cannot do without; the others have defaults or stay
    // empty.
    if (!name_tail || name_tail->empty() || (*name_tail)[0] != '/') return std::unexpected(t1_error("Type 1 missing FontName"));
    m.font_name = std::string(first_token(name_tail->substr(1)));
    const auto str = [&](std::string_view key) -> std::optional<std::string> {
        const auto v = type1_string_value(text, key);
        return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
    };
    m.version = str("version");
    m.notice = str("Notice");
    m.full_name = str("FullName");
    // The family name falls back on the font name, so font_name has to be set before this line.
    m.family_name = str("FamilyName").value_or(m.font_name);
    m.weight = str("Weight").value_or("Regular");
    const auto bbox_tail = type1_value_tail(text, "FontBBox");
    bool bbox_ok = false;
    if (bbox_tail && !bbox_tail->empty() && ((*bbox_tail)[0] == '{' || (*bbox_tail)[0] == '[')) {
        const std::size_t close = bbox_tail->find((*bbox_tail)[0] == '{' ? '}' : ']');
        if (close != std::string_view::npos) {
            const auto ws = utf8::words(bbox_tail->substr(1, close - 1));
            // Exactly four numbers; a box with three or five is treated as missing.
            bbox_ok = ws.size() == 4;
            // Type 42 programs give the box in em units, as reals: those are rounded.
            for (std::size_t i = 0; bbox_ok && i < 4; ++i) {
                auto v = parse_decimal<std::int32_t>(ws[i]);
                // Runs just for words that are not whole numbers: "0.931" becomes 1 and "-0.166"
                // becomes 0. The bound keeps the rounded value within 32 bits, and NaN fails the
                // comparison.
                if (!v)
                    if (const auto r = parse_real(ws[i]); r && std::fabs(*r) < 2147483647.0) v = static_cast<std::int32_t>(std::lround(*r));
                bbox_ok = v.has_value();
                if (bbox_ok) m.font_bbox[i] = *v;
            }
        }
    }
    if (!bbox_ok) return std::unexpected(t1_error("Type 1 missing FontBBox"));
    m.italic_angle = type1_i16_value(text, "ItalicAngle").value_or(0);
    m.underline_position = type1_i16_value(text, "UnderlinePosition").value_or(0);
    m.underline_thickness = type1_i16_value(text, "UnderlineThickness").value_or(0);
    // A missing key and any word other than "true" both mean not fixed.
    m.is_fixed_pitch = type1_number_token(text, "isFixedPitch") == std::optional<std::string_view>("true");
    return m;
}

Type1FontInfo type1_font_info_from_metadata(const Type1Metadata& m) {
    Type1FontInfo info;
    info.version = m.version;
    info.notice = m.notice;
    info.full_name = m.full_name;
    info.family_name = m.family_name;
    info.weight = m.weight;
    // The angle becomes 16.16 fixed point: -12 is stored as -786432. A 16-bit angle times 65536
    // still fits in 32 bits.
    info.italic_angle = std::int32_t{m.italic_angle} * 65536;
    info.underline_position = m.underline_position;
    // Negative thickness is raised to 0 before the unsigned cast, which would otherwise turn -1
    // into 65535.
    info.underline_thickness = static_cast<std::uint16_t>(std::max<std::int16_t>(m.underline_thickness, 0));
    info.is_fixed_pitch = m.is_fixed_pitch;
    return info;
}

// Walks the segments of a PFB file, each with a header of 0x80, a type byte and a little-endian
// length, and decrypts the first non-empty one of type 2. Bytes without such headers give none,
// which read_type1_programs reports as a missing private dictionary.
std::optional<std::vector<std::uint8_t>> type1_eexec_private_bytes(Bytes bytes) {
    std::size_t pos = 0;
    while (pos + 6 <= bytes.size() && bytes[pos] == 0x80) {
        const std::uint8_t type = bytes[pos + 1];
        // Lowest byte first: 00 10 00 00 is 4096.
        const std::uint64_t len = std::uint64_t{bytes[pos + 2]} | (std::uint64_t{bytes[pos + 3]} << 8) |
                                  (std::uint64_t{bytes[pos + 4]} << 16) | (std::uint64_t{bytes[pos + 5]} << 24);
        // The loop condition ensures pos + 6 <= size, so this subtraction cannot wrap. It also
        // keeps the step to the next header inside the file.
        if (len > bytes.size() - pos - 6) return std::nullopt;
        if (type == 2 && len > 0) {
            // Four plain bytes are dropped after decryption, so a shorter segment cannot be valid.
            if (len < 4) return std::nullopt;
            return type1_decrypt(bytes.subspan(pos + 6, static_cast<std::size_t>(len)), EEXEC_KEY, 4);
        }
        pos += 6 + static_cast<std::size_t>(len);
    }
    return std::nullopt;
}

namespace {

// The keys parse_type1_private_values reads: first those whose value is a token, then the arrays.
constexpr std::string_view PRIVATE_KEYS[] = {
    "UniqueID",   "lenIV",      "BlueScale",   "BlueShift",        "BlueFuzz", "ForceBold", "ExpansionFactor", "LanguageGroup",
    "password",   "BlueValues", "OtherBlues",  "FamilyBlues",      "FamilyOtherBlues",
    "StdHW",      "StdVW",      "StemSnapH",   "StemSnapV"};
// Splits PRIVATE_KEYS: indexes 0 to 8 are checked as tokens, the rest as arrays. A new token key
// has to go in front of "BlueValues" and raise this number, or its value would be looked for in
// brackets.
constexpr std::size_t PRIVATE_TOKEN_KEYS = 9;

// How much of a decrypted private part its values need as text: every key is looked up at its
// first occurrence and read from there, and the text of a prefix ending before an ASCII byte
// is the start of the whole part's text (no sequence or replaced run spans an ASCII byte). So
// a prefix a little past the last key's first occurrence gives the values the whole part gives
// when every value it finds ends inside it; none when that is not so (the whole part, then).
std::optional<std::string> private_text_prefix(Bytes raw) {
    const std::string_view bytes = as_text(raw);
    // One walk over the slashes finds each key's first occurrence; the last of them is kept.
    std::array<bool, std::size(PRIVATE_KEYS)> found{};
    std::size_t last = 0, left = found.size();
    bool any = false;
    // Slashes are visited from front to back, so the last assignment to `last` is the furthest
    // first occurrence. The walk stops as soon as no key is left to find.
    for (std::size_t at = bytes.find('/'); at != std::string_view::npos && left > 0; at = bytes.find('/', at + 1)) {
        const std::string_view name = bytes.substr(at + 1);
        for (std::size_t k = 0; k < found.size(); ++k)
            if (!found[k] && !name.empty() && name[0] == PRIVATE_KEYS[k][0] && name.starts_with(PRIVATE_KEYS[k])) {
                found[k] = true;
                --left;
                last = at;
                any = true;
            }
    }
    constexpr std::size_t MARGIN = 512;  // longer than a value's text in any font seen
    // Without any key the cut starts at 0, and the empty text then gives the defaults. The loop
    // below moves the cut to an ASCII byte so that no multi-byte sequence is split. If that
    // reaches the end, there is no prefix shorter than the whole.
    std::size_t cut = any ? last + MARGIN : 0;
    while (cut < raw.size() && raw[cut] >= 0x80) ++cut;
    if (cut >= raw.size()) return std::nullopt;
    std::string text = utf8::decode_lossy(raw.first(cut));
    // Strictly before the end: a token that touches the end of the prefix might go on in the bytes
    // cut off, such as "12" from "1234", so it does not count. The pointers can be compared
    // because the view lies in `text`.
    const auto inside = [&](std::optional<std::string_view> v) { return v && v->data() + v->size() < text.data() + text.size(); };
    for (std::size_t k = 0; k < found.size(); ++k) {
        const std::string_view key = PRIVATE_KEYS[k];
        // One value that is missing or cut is enough to give up the prefix. This asks through the
        // same helpers as parse_type1_private_values, so a key read by another helper there must
        // be changed here too.
        if (found[k] && !inside(k < PRIVATE_TOKEN_KEYS ? type1_number_token(text, key) : type1_bracket_value(text, key)))
            return std::nullopt;
    }
    return text;
}

}  // namespace

// The prefix is a shortcut that saves decoding all the charstrings as text; both ways must give
// the same values.
Type1PrivateValues type1_private_values(Bytes private_bytes) {
    if (auto prefix = private_text_prefix(private_bytes)) return parse_type1_private_values(*prefix);
    return parse_type1_private_values(utf8::decode_lossy(private_bytes));
}

Type1PrivateValues parse_type1_private_values(std::string_view t) {
    Type1PrivateValues v;
    v.unique_id = type1_i32_value(t, "UniqueID").value_or(0);
    // read_type1_programs passes this on to both charstring readers, so a wrong default here would
    // garble every program of a font without the key.
    v.len_iv = type1_i32_value(t, "lenIV").value_or(4);
    fill_array(t, "BlueValues", v.blue_values, v.num_blue_values);
    fill_array(t, "OtherBlues", v.other_blues, v.num_other_blues);
    fill_array(t, "FamilyBlues", v.family_blues, v.num_family_blues);
    fill_array(t, "FamilyOtherBlues", v.family_other_blues, v.num_family_other_blues);
    // Stored as 16.16 fixed point of a thousand times the value: 0.039625 x 65536000 is 2596864.
    // When the key is missing or unreadable the field keeps the value it was constructed with.
    v.blue_scale = scaled_real(t, "BlueScale", 1000.0 * 65536.0).value_or(v.blue_scale);
    v.blue_shift = type1_i32_value(t, "BlueShift").value_or(7);
    v.blue_fuzz = type1_i32_value(t, "BlueFuzz").value_or(1);
    std::array<std::int16_t, 1> one{};
    std::uint8_t unused = 0;
    fill_array(t, "StdHW", one, unused);
    v.standard_width = one[0];
    // Cleared between the two reads, because fill_array leaves the slot alone when a key is
    // missing: without this a font lacking StdVW would take over the StdHW value.
    one[0] = 0;
    fill_array(t, "StdVW", one, unused);
    v.standard_height = one[0];
    fill_array(t, "StemSnapH", v.snap_widths, v.num_snap_widths);
    fill_array(t, "StemSnapV", v.snap_heights, v.num_snap_heights);
    v.force_bold = type1_number_token(t, "ForceBold") == std::optional<std::string_view>("true");
    v.expansion_factor = scaled_real(t, "ExpansionFactor", 65536.0).value_or(v.expansion_factor);
    v.language_group = type1_i32_value(t, "LanguageGroup").value_or(0);
    v.password = type1_i32_value(t, "password").value_or(5839);
    return v;
}

Result<std::optional<Type1EncodingInfo>> parse_type1_encoding(std::string_view text) {
    // Needs the exact key, since names such as "/EncodingScheme" begin with it. A font without an
    // encoding gives an empty optional, which is success; the one error here is a bad character
    // code.
    const auto tail = type1_exact_key_tail(text, "Encoding");
    if (!tail) return std::optional<Type1EncodingInfo>();
    Type1EncodingInfo e;
    if (tail->starts_with("StandardEncoding")) {
        e.kind = 2;
    } else if (tail->starts_with("ISOLatin1Encoding")) {
        e.kind = 3;
    } else if (tail->starts_with("ExpertEncoding")) {
        e.kind = 4;
    } else if (tail->starts_with("256 array")) {
        e.kind = 1;
        // All 256 codes start as .notdef, since the font lists just the ones it uses.
        e.names.assign(256, ".notdef");
        const auto tokens = utf8::words(*tail);
        // A window of four tokens slides along one at a time: "dup 65 /A put" sets names[65] to
        // "A". Windows that do not fit are passed over, and a later entry for the same code
        // replaces the earlier one.
        for (std::size_t i = 0; i + 3 < tokens.size(); ++i) {
            if (tokens[i] != "dup" || tokens[i + 3] != "put") continue;
            std::string_view code = tokens[i + 1];
            if (!code.empty() && code[0] == '+') code.remove_prefix(1);
            std::uint32_t c = 0;
            bool ok = !code.empty();
            for (char ch : code) {
                // Testing `c` before each new digit keeps it at 2559 or less, so it cannot
                // overflow however long the number is. "256" gets through the loop and is refused
                // by the test after it.
                if (ch < '0' || ch > '9' || c >= 256) {
                    ok = false;
                    break;
                }
                c = c * 10 + static_cast<std::uint32_t>(ch - '0');
            }
            if (!ok || c >= 256) return std::unexpected(FontError::invalid_argument("Type 1 encoding index is invalid"));
            const std::string_view name = tokens[i + 2];
            if (name.starts_with("/")) e.names[c] = std::string(name.substr(1));
        }
    }
    return std::optional(std::move(e));
}

Result<std::shared_ptr<const Type1MultipleMaster>> parse_type1_multiple_master(std::string_view text) {
    using Out = std::shared_ptr<const Type1MultipleMaster>;
    // All four keys must be there for the font to count as multiple master. Otherwise the result
    // is a null pointer without an error, and the font loads as an ordinary one.
    for (const auto key : {"BlendAxisTypes", "BlendDesignPositions", "BlendDesignMap", "WeightVector"})
        if (!type1_value_tail(text, key)) return Out();
    // A key without a bracketed value gives the empty text, which type1_array_elements refuses, so
    // it ends in the "malformed" errors below.
    const auto bracket = [&](std::string_view key) { return type1_bracket_value(text, key).value_or(""); };
    auto mm = std::make_shared<Type1MultipleMaster>();
    const auto axis_types = type1_array_elements(bracket("BlendAxisTypes"));
    if (!axis_types) return std::unexpected(mm_error("Type 1 MM axis array is malformed"));
    for (auto e : *axis_types) {
        if (e.starts_with("/")) e.remove_prefix(1);
        if (e.empty() || mm->axes.size() >= 4)
            return std::unexpected(mm_error("Type 1 MM axis count is outside the FreeType limit"));
        mm->axes.push_back(Type1MmAxis{std::string(e), {}, 0, 0});
    }
    if (mm->axes.empty()) return std::unexpected(mm_error("Type 1 MM axis count is outside the FreeType limit"));
    const auto positions = nested_arrays(bracket("BlendDesignPositions"));
    if (!positions) return std::unexpected(mm_error("Type 1 MM design positions are malformed"));
    if (positions->empty()) return std::unexpected(mm_error("Type 1 MM design positions are empty"));
    // Each master needs one coordinate per axis. The coordinates themselves are not kept: the list
    // serves for this check and for the number of masters.
    for (const auto& master : *positions)
        if (master.empty() || master.size() > 4 || master.size() != mm->axes.size())
            return std::unexpected(mm_error("Type 1 MM design-position axis counts disagree"));
    const auto map = nested_arrays(bracket("BlendDesignMap"));
    if (!map) return std::unexpected(mm_error("Type 1 MM design map is malformed"));
    if (map->empty() || map->size() > 4) return std::unexpected(mm_error("Type 1 MM design map has an invalid point count"));
    std::vector<std::vector<std::pair<std::int32_t, std::int32_t>>> axis_maps;
    // One list per axis, each of 1 to 20 pairs of a design value and a blend value. "[[200 0][800
    // 1]]" becomes (200, 0) and (800, 65536), the second number in 16.16 fixed point.
    for (const auto& axis : *map) {
        if (axis.empty() || axis.size() > 20)
            return std::unexpected(mm_error("Type 1 MM design map has an invalid point count"));
        std::vector<std::pair<std::int32_t, std::int32_t>> points;
        for (const auto point : axis) {
            const auto values = type1_array_elements(point);
            if (!values) return std::unexpected(mm_error("Type 1 MM design map is malformed"));
            std::pair<std::int32_t, std::int32_t> pt{0, 0};
            if (!values->empty()) {
                // The integer prefix of the design value, saturating.
                const std::string_view d = (*values)[0];
                std::size_t i = 0;
                const bool neg = !d.empty() && d[0] == '-';
                if (!d.empty() && (d[0] == '-' || d[0] == '+')) i = 1;
                // Capped at 2^32 after each digit, so the next multiplication stays far within 64
                // bits. "99999999999" ends at 4294967296 and is clamped to 2147483647 below; "3.7"
                // stops at the point and gives 3.
                std::int64_t v = 0;
                for (; i < d.size() && d[i] >= '0' && d[i] <= '9'; ++i) v = std::min<std::int64_t>(v * 10 + (d[i] - '0'), 1LL << 32);
                pt.first = static_cast<std::int32_t>(std::clamp<std::int64_t>(neg ? -v : v, INT32_MIN, INT32_MAX));
                if (values->size() > 1) pt.second = scaled_fixed(type1_mm_fixed_as_real((*values)[1]), 65536.0);
            }
            points.push_back(pt);
        }
        axis_maps.push_back(std::move(points));
    }
    const auto weights = type1_array_elements(bracket("WeightVector"));
    if (!weights) return std::unexpected(mm_error("Type 1 MM weight vector is malformed"));
    const std::size_t masters = positions->size();
    if (masters >= 17 || masters != weights->size() || axis_maps.size() != mm->axes.size())
        return std::unexpected(mm_error("Type 1 MM dictionary array lengths disagree"));
    // Two axes need 4 masters, three need 8. Any other number gives a null pointer and no error,
    // unlike the length mismatches above.
    if (masters != (std::size_t{1} << mm->axes.size())) return Out();
    for (const auto w : *weights) mm->weights.push_back(scaled_fixed(type1_mm_fixed_as_real(w), 65536.0));
    mm->master_count = static_cast<std::uint8_t>(masters);
    for (std::size_t i = 0; i < mm->axes.size(); ++i) {
        mm->axes[i].design_map = std::move(axis_maps[i]);
        // front() and back() exist because empty maps were refused above. The range runs from the
        // first to the last point as written; the points are not sorted.
        mm->axes[i].minimum = mm->axes[i].design_map.front().first;
        mm->axes[i].maximum = mm->axes[i].design_map.back().first;
    }
    return Out(std::move(mm));
}

// The private values are read before the charstrings and subroutines, because lenIV says how many
// bytes to drop from each. `bytes` must be the raw file with its segment headers, while
// `clear_text` is the dictionary without them.
Result<Type1Programs> read_type1_programs(Bytes bytes, std::string_view clear_text) {
    Type1Programs out;
    out.multiple_master = GM_TRY(parse_type1_multiple_master(clear_text));
    if (out.multiple_master) out.blend = out.multiple_master->weights;
    const auto private_bytes = type1_eexec_private_bytes(bytes);
    if (private_bytes) out.private_values = type1_private_values(*private_bytes);
    out.encoding = GM_TRY(parse_type1_encoding(clear_text));
    // Reported just here, after the clear text has been read, so a bad encoding or multiple-master
    // entry is the error seen first.
    if (!private_bytes) return std::unexpected(t1_error("Type 1 eexec private dictionary is missing"));
    Type1Glyphs glyphs = GM_TRY(read_charstrings(*private_bytes, out.private_values.len_iv));
    // Glyph 0 is what an unmapped character draws, so `.notdef` trades places with the first entry.
    const auto notdef = std::find_if(glyphs.begin(), glyphs.end(), [](const Type1GlyphProgram& g) { return g.name == ".notdef"; });
    // A swap moves two glyphs and leaves the other indexes alone: with .notdef at 5, it goes to 0
    // and the former first glyph to 5. It has to happen before the list becomes const below.
    if (notdef != glyphs.end()) std::iter_swap(glyphs.begin(), notdef);
    out.glyphs = std::make_shared<const Type1Glyphs>(std::move(glyphs));
    out.subrs = std::make_shared<const Type1Subrs>(GM_TRY(read_subrs(*private_bytes, out.private_values.len_iv)));
    return out;
}

// Checks and collects what the header says about the glyph data, without reading the glyph
// programs themselves. A file with segment headers is unwrapped first; if that fails, the raw
// bytes are tried and have to pass the test for the resource line.
Result<CidType1Header> parse_cid_type1_header(Bytes bytes) {
    Bytes header = bytes;
    if (bytes.size() >= 6 && bytes[0] == 0x80 && bytes[1] == 0x01) {
        if (const auto body = postscript_body(bytes)) header = *body;
    }
    const std::string_view text = as_text(header);
    if (!text.starts_with("%!PS-Adobe-3.0 Resource-CIDFont")) return std::unexpected(t1_error("CID Type 1 resource header is missing"));
    if (!utf8::is_valid(header)) return std::unexpected(t1_error("CID Type 1 dictionary is not UTF-8"));
    const std::size_t start_data = text.find("StartData");
    if (start_data == std::string_view::npos) return std::unexpected(t1_error("CID Type 1 StartData is missing"));
    CidType1Header h;
    h.metadata = GM_TRY(parse_type1_metadata(text));
    const auto registry = type1_string_value(text, "Registry");
    if (!registry) return std::unexpected(t1_error("CID Type 1 Registry is missing"));
    const auto ordering = type1_string_value(text, "Ordering");
    if (!ordering) return std::unexpected(t1_error("CID Type 1 Ordering is missing"));
    h.registry = std::string(*registry);
    h.ordering = std::string(*ordering);
    h.supplement = type1_i32_value(text, "Supplement").value_or(0);
    const auto cid_count = type1_i32_value(text, "CIDCount");
    // The upper limit lets the count fit the 16-bit field it is cast to, and the glyph count taken
    // from it later.
    if (!cid_count || *cid_count < 1 || *cid_count > 65535) return std::unexpected(t1_error("CID Type 1 CIDCount is invalid"));
    const auto fd_bytes = type1_i32_value(text, "FDBytes");
    // Zero is allowed here, for a map that does not store a dictionary index per glyph, while
    // GDBytes must be at least 1 since each entry needs an offset.
    if (!fd_bytes || *fd_bytes < 0 || *fd_bytes > 4) return std::unexpected(t1_error("CID Type 1 FDBytes is invalid"));
    const auto gd_bytes = type1_i32_value(text, "GDBytes");
    if (!gd_bytes || *gd_bytes < 1 || *gd_bytes > 4) return std::unexpected(t1_error("CID Type 1 GDBytes is invalid"));
    h.cid_count = static_cast<std::uint16_t>(*cid_count);
    h.fd_bytes = static_cast<std::uint8_t>(*fd_bytes);
    h.gd_bytes = static_cast<std::uint8_t>(*gd_bytes);
    // The CIDMap follows "StartData " and one more character as hexadecimal text.
    if (start_data + 10 > text.size()) return std::unexpected(t1_error("CID Type 1 StartData offset is invalid"));
    std::uint64_t digits = 0;
    for (std::size_t i = start_data + 10; i < text.size() && text[i] != '>'; ++i)
        if (std::isxdigit(static_cast<unsigned char>(text[i])) != 0) ++digits;
    // Two digits make a byte, and each CID takes fd_bytes + gd_bytes: 100 CIDs with 1 and 3 need
    // 400 bytes, so 800 digits. Other characters, such as line breaks, were not counted.
    if (digits / 2 < std::uint64_t{h.cid_count} * (h.fd_bytes + h.gd_bytes))
        return std::unexpected(t1_error("CID Type 1 CIDMap is truncated"));
    return h;
}

std::optional<std::vector<std::uint8_t>> type42_sfnt_data(Bytes bytes) {
    const auto body = postscript_body(bytes);
    if (!body || body->size() < 2) return std::nullopt;
    const std::string_view text = as_text(*body);
    if (!text.starts_with("%!") || !utf8::is_valid(*body)) return std::nullopt;
    if (type1_i32_value(text, "FontType") != std::optional<std::int32_t>(42)) return std::nullopt;
    // Needs the exact-key search because the bracket may follow the key directly, and it keeps a
    // longer name from matching.
    const auto tail = type1_exact_key_tail(text, "sfnts");
    if (!tail) return std::nullopt;
    const std::size_t open = tail->find('[');
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t close = tail->find(']', open);
    if (close == std::string_view::npos || close == open + 1) return std::nullopt;
    const std::string_view strings = tail->substr(open + 1, close - open - 1);
    std::vector<std::uint8_t> out;
    std::size_t i = 0;
    while ((i = strings.find('<', i)) != std::string_view::npos) {
        const std::size_t end = strings.find('>', i);
        if (end == std::string_view::npos) return std::nullopt;
        // Holds the first digit of a pair until the second comes, -1 when none is waiting.
        // Characters that are not hexadecimal are skipped without touching it, so a pair may be
        // split by a line break.
        int pending = -1;
        const std::size_t string_start = out.size();
        for (std::size_t k = i + 1; k < end; ++k) {
            const char c = strings[k];
            int d = -1;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            if (d < 0) continue;
            if (pending < 0) {
                pending = d;
            } else {
                out.push_back(static_cast<std::uint8_t>(pending * 16 + d));
                pending = -1;
            }
        }
        // "<ABC>" ends with a digit waiting and gives AB C0. "<010200>" gives three whole bytes,
        // and the last is dropped as padding, leaving 01 02. The count starts at string_start, so
        // earlier strings do not affect the parity.
        if (pending >= 0) {
            out.push_back(static_cast<std::uint8_t>(pending * 16));
        } else if ((out.size() - string_start) % 2 == 1) {
            // Whole bytes of odd count: the format's padding byte closes the string.
            out.pop_back();
        }
        i = end + 1;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Builds the tables an sfnt font would have from the few values a Type 1 header gives, so the rest
// of the font code can work on them. The box's top and bottom serve as ascender and descender, and
// 'hmtx' holds a single advance.
std::shared_ptr<const tables::FontData> non_sfnt_outline_font_data(const BufferView& file, const NonSfntFontInfo& info,
                                                                   std::uint16_t glyph_count, std::uint16_t units_per_em,
                                                                   std::int32_t advance, std::int32_t max_advance,
                                                                   float char_size) {
    // Clamped before the cast, which would otherwise wrap a large box edge to the opposite sign.
    const auto i16 = [](std::int32_t v) { return static_cast<std::int16_t>(std::clamp(v, -32768, 32767)); };
    auto fd = std::make_shared<tables::FontData>();
    fd->file = FileBytes::viewing(file);
    fd->head.units_per_em = units_per_em;
    fd->head.x_min = i16(info.bbox[0]);
    fd->head.y_min = i16(info.bbox[1]);
    fd->head.x_max = i16(info.bbox[2]);
    fd->head.y_max = i16(info.bbox[3]);
    fd->head.mac_style = static_cast<std::uint16_t>(((info.weight == "Bold" || info.weight == "Black") ? 1 : 0) |
                                                    (info.italic ? 2 : 0));
    fd->hhea.ascender = fd->head.y_max;
    fd->hhea.descender = fd->head.y_min;
    fd->hhea.advance_width_max = static_cast<std::uint16_t>(std::clamp(max_advance, 0, 65535));
    fd->hhea.number_of_h_metrics = 1;
    // The line height aimed at is 1.2 em: at 1000 units and a box from -200 to 900 the gap is 1200
    // - 1100 = 100. A box taller than 1200 gives a negative gap.
    const std::int64_t gap = static_cast<std::int64_t>(std::floor(units_per_em * 1.2)) -
                             (std::int64_t{info.bbox[3]} - info.bbox[1]);
    const std::int64_t gap32 = (gap < INT32_MIN || gap > INT32_MAX) ? INT32_MAX : gap;
    // Just the low 16 bits are kept. A gap of -100 comes through unchanged, while the INT32_MAX
    // used for a gap outside 32 bits ends up as -1.
    fd->hhea.line_gap = static_cast<std::int16_t>(static_cast<std::uint16_t>(gap32 & 0xFFFF));
    fd->hmtx = tt::hmtx::HmtxTable::of({{{static_cast<std::uint16_t>(std::clamp(advance, 0, 65535)), 0}}});
    fd->maxp.num_glyphs = glyph_count;
    fd->name.family = info.family_name;
    fd->name.style = info.weight;
    fd->name.postscript_name = info.postscript_name;
    fd->working = tables::WorkingState(char_size);
    fd->self = fd;
    return fd;
}

Result<Font> type1_face(const BufferView& file, std::uint64_t face_index, float char_size) {
    if (face_index != 0) return std::unexpected(face_index_error(face_index));
    const Bytes bytes = file.span();
    const auto body = postscript_body(bytes);
    if (!body || !as_text(*body).starts_with("%!")) return std::unexpected(t1_error("missing Type 1 clear-text dictionary"));
    const std::string_view text = as_text(*body);
    const Type1Metadata m = GM_TRY(parse_type1_metadata(text));
    // Takes the raw file, not the body: the encrypted part is found through the segment headers
    // that the body no longer has.
    Type1Programs programs = GM_TRY(read_type1_programs(bytes, text));
    // Glyph indexes are 16 bits wide, so a font with more programs is cut off at 65535 instead of
    // wrapping to a small count.
    const auto glyph_count = static_cast<std::uint16_t>(std::min<std::size_t>(programs.glyphs->size(), 0xFFFF));
    // The box's right edge, or 0 if negative, stands in for the advance in the tables. The
    // unscaled load takes the real advance from the glyph's own program.
    auto fd = non_sfnt_outline_font_data(file, outline_info(m), glyph_count, 1000, std::max(m.font_bbox[2], 0), 0, char_size);
    const bool italic = m.italic_angle != 0;
    Font face = Font::from_font_data(FaceKind::type1(m.is_fixed_pitch ? 1 : 0), std::move(fd), char_size, italic);
    face.type1_font_info = type1_font_info_from_metadata(m);
    face.type1_programs = std::move(programs);
    return face;
}

// Like type1_face, but type1_programs stays unset, and glyph_slot_load_no_scale_with_layout tests
// for that to return an empty slot. The glyph count is the CIDCount of the header.
Result<Font> cid_type1_face(const BufferView& file, std::uint64_t face_index, float char_size) {
    if (face_index != 0) return std::unexpected(face_index_error(face_index));
    const Bytes bytes = file.span();
    const CidType1Header h = GM_TRY(parse_cid_type1_header(bytes));
    const Type1Metadata& m = h.metadata;
    auto fd = non_sfnt_outline_font_data(file, outline_info(m), h.cid_count, 1000, std::max(m.font_bbox[2], 0), 0, char_size);
    const bool italic = m.italic_angle != 0;
    Font face = Font::from_font_data(FaceKind::cid_type1(m.is_fixed_pitch ? 1 : 0), std::move(fd), char_size, italic);
    face.type1_font_info = type1_font_info_from_metadata(m);
    face.cid_identification = CidIdentification{h.registry, h.ordering, h.supplement, h.cid_count};
    return face;
}

// Unwraps the sfnt font inside the PostScript text and opens it as a TrueType face, then puts the
// dictionary's values over it. Outlines and tables thus come from the sfnt, names and style from
// the dictionary.
Result<Font> type42_face(Bytes bytes, std::uint64_t face_index, float char_size) {
    if (face_index != 0) return std::unexpected(face_index_error(face_index));
    const auto body = postscript_body(bytes);
    if (!body || !as_text(*body).starts_with("%!")) return std::unexpected(t1_error("missing Type 42 dictionary"));
    const Type1Metadata m = GM_TRY(parse_type1_metadata(as_text(*body)));
    const auto sfnt = type42_sfnt_data(bytes);
    if (!sfnt) return std::unexpected(t1_error("missing Type 42 sfnts data"));
    // The decoded bytes exist nowhere else, so the view is given shared ownership of them; a view
    // of the local vector would dangle after the return.
    const BufferView file(std::make_shared<const std::vector<std::uint8_t>>(std::move(*sfnt)));
    auto face = Font::truetype_face_with_load_mode_and_design_coords(file, 0, 0, std::nullopt, false, char_size);
    if (!face) {
        // Just this kind is renamed, so that a broken inner font is reported as a bad Type 42
        // file. Other errors go to the caller as they are.
        if (face.error().kind == FontErrorKind::InvalidTrueTypeFont)
            return std::unexpected(FontError(FontErrorKind::InvalidFileFormat, "invalid Type42 embedded sfnt"));
        return face;
    }
    // These assignments have to follow the opening, which has already set up the face from the
    // embedded font.
    face->kind = FaceKind::type42(m.is_fixed_pitch ? 1 : 0);
    face->type1_font_info = type1_font_info_from_metadata(m);
    face->family_name = m.family_name;
    face->style_name = m.weight;
    face->italic = m.italic_angle != 0;
    return face;
}

}  // namespace glyphmill::font
