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

}  // namespace

std::optional<std::span<const std::uint8_t>> postscript_body(Bytes bytes) noexcept {
    const std::size_t n = bytes.size();
    if (n < 6 || bytes[0] != 0x80 || bytes[1] != 0x01) return bytes;
    const std::uint64_t len = std::uint64_t{bytes[2]} | (std::uint64_t{bytes[3]} << 8) | (std::uint64_t{bytes[4]} << 16) |
                              (std::uint64_t{bytes[5]} << 24);
    if (len >= 2 && len + 6 <= n) return bytes.subspan(6, static_cast<std::size_t>(len));
    return std::nullopt;
}

Result<Font> Font::memory_face(Bytes bytes, std::uint64_t face_index, float char_size) {
    return memory_face(FileBytes::copy_of(bytes), face_index, char_size);
}

Result<Font> Font::memory_face(const FileBytes::Shared& source, std::uint64_t face_index, float char_size) {
    // Only an sfnt signature is decided without the whole file: every test before the sfnt
    // reader's refuses such a start. Any failure is decided again on the whole file.
    if (!source->is_complete()) {
        const Bytes start = GM_TRY(source->fetch(0, std::min<std::size_t>(4, source->size())));
        if (may_read_on_demand(start))
            if (auto face = sfnt_face(source, face_index, 0, std::nullopt, false, char_size)) return face;
    }
    const BufferView file = BufferView::owned_by(source, GM_TRY(source->complete()));
    const Bytes bytes = file.span();
    const std::size_t n = bytes.size();
    if (n >= 4 && bytes[0] == 0x01 && bytes[1] == 0x66 && bytes[2] == 0x63 && bytes[3] == 0x70) {
        auto record = GM_TRY(parse_pcf_metadata(bytes));
        return bitmap_face(file, face_index, std::move(record), FaceKind::pcf(), char_size);
    }
    if (starts_with(bytes, "PFR0")) return pfr_face(file, face_index, char_size);
    if (n >= 2 && bytes[0] == 0x00 && (bytes[1] == 0x02 || bytes[1] == 0x03)) return winfnt_face(file, face_index, char_size);
    if (utf8::is_valid(bytes)) {
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), n);
        if (const auto word = first_bdf_keyword(text); word && is_bdf_probe_keyword(*word)) {
            auto record = GM_TRY(parse_bdf_metadata(text));
            return bitmap_face(file, face_index, std::move(record), FaceKind::bdf(), char_size);
        }
    }
    if (starts_with(bytes, "%!PS-Adobe-3.0 Resource-CIDFont")) return cid_type1_face(file, face_index, char_size);
    if (type42_sfnt_data(bytes)) return type42_face(bytes, face_index, char_size);
    if (const auto body = postscript_body(bytes); body && n >= 2 && starts_with(*body, "%!"))
        return type1_face(file, face_index, char_size);
    if (n > 16 && std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b < 0x20; }))
        return std::unexpected(FontError(FontErrorKind::InvalidFileFormat, "BDF stream ended before a complete line"));
    auto sfnt = truetype_face_with_load_mode_and_design_coords(source, face_index, 0, std::nullopt, false, char_size);
    if (sfnt || n <= 117) return sfnt;
    // An FNT resource outside its NE wrapper fails as sfnt first.
    auto fnt = winfnt_face(file, face_index, char_size);
    if (fnt) return fnt;
    if (fnt.error().kind == FontErrorKind::UnknownFileFormat && has_winfnt_header_shape(bytes)) return fnt;
    return sfnt;
}

// The starts of sfnt files no reader tried before the sfnt one takes: none is a PCF, PFR, FNT,
// PostScript or BDF start, and an sfnt face needs a table tag, which no control-byte stream holds.
bool Font::may_read_on_demand(Bytes b) {
    return starts_with(b, std::string_view("\x00\x01\x00\x00", 4)) || starts_with(b, "OTTO") || starts_with(b, "ttcf");
}

bool Font::may_open_as_face(Bytes prefix) {
    // The signatures memory_face tests; a Type 1 body's length may run past the prefix.
    static constexpr std::string_view SIGNATURES[] = {
        std::string_view("\x01" "fcp", 4), "PFR0", std::string_view("\x00\x02", 2), std::string_view("\x00\x03", 2),
        "%!", "\x80\x01", std::string_view("\x00\x01\x00\x00", 4), "OTTO", "ttcf"};
    if (std::any_of(std::begin(SIGNATURES), std::end(SIGNATURES), [&](std::string_view s) { return starts_with(prefix, s); }))
        return true;
    const std::string_view text(reinterpret_cast<const char*>(prefix.data()), prefix.size());
    const auto word = first_bdf_keyword(text);
    return word && is_bdf_probe_keyword(*word);
}

}  // namespace glyphmill::font
