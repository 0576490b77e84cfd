// Face opening: the format is recognised from the bytes alone and the bytes go to the
// reader of that format.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "font.hpp"
#include "utf8.hpp"

namespace glyphmill::font {

namespace {

using Bytes = std::span<const std::uint8_t>;

bool starts_with(Bytes b, std::string_view prefix) {
    return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin(),
                                                    [](char c, std::uint8_t u) { return static_cast<std::uint8_t>(c) == u; });
}

bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at text[i] of valid UTF-8, and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) noexcept {
    const auto b = static_cast<std::uint8_t>(text[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k) c = (c << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
    return {c, len};
}

// The answer of the formats recognised here whose readers are not built yet.
Result<Font> unsupported_format() { return std::unexpected(FontError(FontErrorKind::UnknownFileFormat)); }

}  // namespace

std::optional<std::string> first_bdf_keyword(std::string_view text) {
    std::size_t line_start = 0;
    while (line_start <= text.size()) {
        std::size_t line_end = text.find('\n', line_start);
        if (line_end == std::string_view::npos) line_end = text.size();
        std::string_view line = text.substr(line_start, line_end - line_start);
        if (line_end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The first word of the line, white space skipped.
        std::size_t i = 0;
        while (i < line.size()) {
            const auto [c, len] = decode_at(line, i);
            if (!is_white_space(c)) break;
            i += len;
        }
        if (i < line.size()) {
            std::size_t j = i;
            while (j < line.size()) {
                const auto [c, len] = decode_at(line, j);
                if (is_white_space(c)) break;
                j += len;
            }
            return std::string(line.substr(i, j - i));
        }
        if (line_end == text.size()) break;
        line_start = line_end + 1;
    }
    return std::nullopt;
}

bool is_bdf_probe_keyword(std::string_view word) noexcept {
    static constexpr std::array<std::string_view, 14> KEYWORDS{
        "BBX",     "FONT",    "SIZE",     "CHARS",     "SWIDTH",    "DWIDTH", "BITMAP",
        "COMMENT", "ENDCHAR", "ENDFONT",  "ENCODING",  "STARTFONT", "STARTCHAR", "FONTBOUNDINGBOX"};
    return std::find(KEYWORDS.begin(), KEYWORDS.end(), word) != KEYWORDS.end();
}

Result<Font> Font::memory_face(Bytes bytes, std::uint64_t face_index, float char_size) {
    const std::size_t n = bytes.size();
    if (n >= 4 && bytes[0] == 0x01 && bytes[1] == 0x66 && bytes[2] == 0x63 && bytes[3] == 0x70) return unsupported_format();
    if (starts_with(bytes, "PFR0")) return unsupported_format();
    if (n >= 2 && bytes[0] == 0x00 && (bytes[1] == 0x02 || bytes[1] == 0x03)) return unsupported_format();
    if (utf8::is_valid(bytes)) {
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), n);
        if (const auto word = first_bdf_keyword(text); word && is_bdf_probe_keyword(*word)) return unsupported_format();
    }
    if (starts_with(bytes, "%!PS-Adobe-3.0 Resource-CIDFont")) return unsupported_format();
    // The PostScript body: the whole buffer, or the first segment of the segmented form.
    std::optional<Bytes> body = bytes;
    if (n >= 6 && bytes[0] == 0x80 && bytes[1] == 0x01) {
        const std::uint64_t len = std::uint64_t{bytes[2]} | (std::uint64_t{bytes[3]} << 8) |
                                  (std::uint64_t{bytes[4]} << 16) | (std::uint64_t{bytes[5]} << 24);
        body = len >= 2 && len + 6 <= n ? std::optional<Bytes>(bytes.subspan(6, len)) : std::nullopt;
    }
    if (body && n >= 2 && starts_with(*body, "%!")) return unsupported_format();
    if (n > 16 && std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b < 0x20; }))
        return std::unexpected(FontError(FontErrorKind::InvalidFileFormat, "BDF stream ended before a complete line"));
    // Without a Windows FNT reader the FNT fallback of failed sfnt files has nothing to offer.
    return truetype_face_with_load_mode_and_design_coords(bytes, face_index, 0, std::nullopt, false, char_size);
}

}  // namespace glyphmill::font
