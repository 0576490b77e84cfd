#pragma once
// The readers of the formats other than sfnt: the bitmap formats (PCF, BDF, Windows FNT)
// and the PostScript programs (Type 1, CID-keyed Type 1, Type 42), with the records they
// fill. PFR lives in pfr.hpp. Face opening (font_open.cpp) chooses among them.

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "font_types.hpp"
#include "glyphmill_once_cell.hpp"
#include "glyphmill_result.hpp"
#include "tables.hpp"

namespace glyphmill::font {

// What a PCF or BDF file says about itself, the common input of a bitmap face.
struct BitmapMetadata {
    std::string family_name;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> encodings;  // (character code, glyph id from 1)
    std::vector<BdfPropertyEntry> properties;
    std::int16_t cell_width = 0;
    std::int16_t cell_height = 0;
    std::int16_t x_offset = 0;
    std::int16_t y_offset = 0;
    std::uint16_t glyph_slot_count = 0;
    bool unicode = false;
};

// PCF: directory, properties, metrics, accelerators, bitmaps and encodings checked in that order.
[[nodiscard]] Result<BitmapMetadata> parse_pcf_metadata(std::span<const std::uint8_t> bytes);
// A failure of the properties table: "invalid PCF: …" when it is the file's last table,
// else "PCF stream operation: …".
[[nodiscard]] FontError pcf_properties_error(bool is_last, std::string_view text);

// Whether CHARSET_REGISTRY and CHARSET_ENCODING name an encoding Unicode code points fit.
// BDF counts an empty atom as absent (it has no C string); PCF does not.
[[nodiscard]] bool bitmap_charset_is_unicode(const std::vector<BdfPropertyEntry>& properties, bool empty_is_absent);

// BDF: a structure check, then the header, properties and encodings. `text` is valid UTF-8.
[[nodiscard]] Result<BitmapMetadata> parse_bdf_metadata(std::string_view text);
// Width and height of a BBX line, from the leading digits of its second and third words.
[[nodiscard]] std::pair<std::uint16_t, std::uint16_t> parse_bdf_bbx(std::string_view line);

// Whether at least 118 bytes hold a plausible Windows FNT header (the version unread).
[[nodiscard]] bool has_winfnt_header_shape(std::span<const std::uint8_t> bytes) noexcept;

// The clear-text values of a Type 1 (or CID-keyed, or Type 42) program.
struct Type1Metadata {
    std::string font_name;
    std::string family_name;
    std::string weight;
    std::optional<std::string> version;
    std::optional<std::string> notice;
    std::optional<std::string> full_name;
    std::array<std::int32_t, 4> font_bbox{};  // xMin, yMin, xMax, yMax
    std::int16_t italic_angle = 0;
    std::int16_t underline_position = 0;
    std::int16_t underline_thickness = 0;
    bool is_fixed_pitch = false;
};

[[nodiscard]] Result<Type1Metadata> parse_type1_metadata(std::string_view text);
[[nodiscard]] Type1FontInfo type1_font_info_from_metadata(const Type1Metadata& metadata);
// The published Type 1 decryption (eexec and charstrings) of `cipher` from `key`, its first
// `skip` plain bytes dropped.
[[nodiscard]] std::vector<std::uint8_t> type1_decrypt(std::span<const std::uint8_t> cipher, std::uint16_t key, std::size_t skip);
// The decrypted private part of a segmented font, its 4 leading bytes dropped.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> type1_eexec_private_bytes(std::span<const std::uint8_t> bytes);
// The sfnt bytes of a Type 42 program's /sfnts strings.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> type42_sfnt_data(std::span<const std::uint8_t> bytes);

// The PostScript text of a file: the whole buffer, or the first segment of the segmented
// form (80 01, a little-endian length of at least 2 inside the file); none for a bad segment.
[[nodiscard]] std::optional<std::span<const std::uint8_t>> postscript_body(std::span<const std::uint8_t> bytes) noexcept;

// Dictionary readers: each searches the text for "/" + key.
[[nodiscard]] std::optional<std::string_view> type1_value_tail(std::string_view text, std::string_view key);
[[nodiscard]] std::optional<std::string_view> type1_exact_key_tail(std::string_view text, std::string_view key);
[[nodiscard]] std::optional<std::string_view> type1_number_token(std::string_view text, std::string_view key);
[[nodiscard]] std::optional<std::int32_t> type1_i32_value(std::string_view text, std::string_view key);
[[nodiscard]] std::optional<std::int16_t> type1_i16_value(std::string_view text, std::string_view key);
[[nodiscard]] std::optional<std::string_view> type1_string_value(std::string_view text, std::string_view key);
[[nodiscard]] std::optional<std::string_view> type1_bracket_value(std::string_view text, std::string_view key);
[[nodiscard]] std::optional<std::vector<std::string_view>> type1_array_elements(std::string_view bracketed);
[[nodiscard]] std::optional<std::vector<double>> type1_number_array(std::string_view text, std::string_view key);
[[nodiscard]] double type1_mm_fixed_as_real(std::string_view token);

struct Type1PrivateValues {
    std::int32_t unique_id = 0;
    std::int32_t len_iv = 4;
    std::array<std::int16_t, 14> blue_values{};
    std::uint8_t num_blue_values = 0;
    std::array<std::int16_t, 10> other_blues{};
    std::uint8_t num_other_blues = 0;
    std::array<std::int16_t, 14> family_blues{};
    std::uint8_t num_family_blues = 0;
    std::array<std::int16_t, 10> family_other_blues{};
    std::uint8_t num_family_other_blues = 0;
    std::int32_t blue_scale = 2596864;
    std::int32_t blue_shift = 7;
    std::int32_t blue_fuzz = 1;
    std::int16_t standard_width = 0;
    std::int16_t standard_height = 0;
    std::array<std::int16_t, 13> snap_widths{};
    std::uint8_t num_snap_widths = 0;
    std::array<std::int16_t, 13> snap_heights{};
    std::uint8_t num_snap_heights = 0;
    bool force_bold = false;
    std::int32_t expansion_factor = 3932;
    std::int32_t language_group = 0;
    std::int32_t password = 5839;
    friend bool operator==(const Type1PrivateValues&, const Type1PrivateValues&) = default;
};

// Kind 0 none recognised, 1 custom array (with 256 names), 2 StandardEncoding,
// 3 ISOLatin1Encoding, 4 ExpertEncoding.
struct Type1EncodingInfo {
    std::uint8_t kind = 0;
    std::vector<std::string> names;
};

struct Type1MmAxis {
    std::string name;
    std::vector<std::pair<std::int32_t, std::int32_t>> design_map;  // (design value, normalized 16.16)
    std::int32_t minimum = 0;
    std::int32_t maximum = 0;
};

struct Type1MultipleMaster {
    std::vector<Type1MmAxis> axes;
    std::vector<std::int32_t> weights;  // 16.16, one per master
    std::uint8_t master_count = 0;
};

struct Type1GlyphProgram {
    std::string name;
    std::vector<std::uint8_t> program;  // decrypted, lenIV bytes dropped
};

using Type1Glyphs = std::vector<Type1GlyphProgram>;
using Type1Subrs = std::vector<std::vector<std::uint8_t>>;

// The parts of a Type 1 program that a face keeps for its glyphs. The programs never change
// once read, so copies of a face (one per published glyph slot) share them.
struct Type1Programs {
    std::optional<Type1EncodingInfo> encoding;
    Type1PrivateValues private_values;
    std::shared_ptr<const Type1Glyphs> glyphs = std::make_shared<const Type1Glyphs>();  // CharStrings order: the glyph index
    std::shared_ptr<const Type1Subrs> subrs = std::make_shared<const Type1Subrs>();     // decrypted, lenIV bytes dropped
    std::shared_ptr<const Type1MultipleMaster> multiple_master;
    std::vector<std::int32_t> blend;                 // the current weights
    // The character map by glyph name (code, first glyph of that code; sorted), built by the
    // first lookup and shared by copies, as `glyphs` is.
    using CharCodes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    std::shared_ptr<OnceCell<CharCodes>> char_codes = std::make_shared<OnceCell<CharCodes>>();
};

// Reads the private values, Encoding, CharStrings, Subrs and Multiple Master data of a
// Type 1 file whose clear text is `clear_text`.
[[nodiscard]] Result<Type1Programs> read_type1_programs(std::span<const std::uint8_t> bytes,
                                                        std::string_view clear_text);
[[nodiscard]] Type1PrivateValues parse_type1_private_values(std::string_view private_text);
// The same values read from a decrypted private part, decoding as text only what they need.
[[nodiscard]] Type1PrivateValues type1_private_values(std::span<const std::uint8_t> private_bytes);
[[nodiscard]] Result<std::optional<Type1EncodingInfo>> parse_type1_encoding(std::string_view clear_text);
[[nodiscard]] Result<std::shared_ptr<const Type1MultipleMaster>> parse_type1_multiple_master(
    std::string_view clear_text);

// Registry, Ordering, Supplement and CIDCount of a CID-keyed program, and its metadata.
struct CidType1Header {
    Type1Metadata metadata;
    std::string registry;
    std::string ordering;
    std::int32_t supplement = 0;
    std::uint16_t cid_count = 0;
    std::uint8_t fd_bytes = 0;
    std::uint8_t gd_bytes = 0;
};
[[nodiscard]] Result<CidType1Header> parse_cid_type1_header(std::span<const std::uint8_t> bytes);

struct Type1Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint8_t on_curve = 0;
    friend bool operator==(const Type1Point&, const Type1Point&) = default;
};

// An unscaled cubic outline in font units and the width the program set.
struct Type1GlyphOutline {
    std::vector<Type1Point> points;
    std::vector<std::uint8_t> tags;  // 1 on-curve, 2 cubic control point
    std::vector<std::uint16_t> contour_ends;
    std::int32_t advance_width = 0;
};

// The byte at `position`, which moves past it; "Type 1 number truncated" at the end.
[[nodiscard]] Result<std::uint8_t> type1_next_byte(std::span<const std::uint8_t> program, std::size_t& position);
// Runs the glyph's program with the face's subroutines (and its glyphs, for accented ones).
[[nodiscard]] Result<Type1GlyphOutline> run_type1_glyph(const Type1Programs& programs, std::uint16_t glyph_index);

// The names and box a face without sfnt tables gives its FontData.
struct NonSfntFontInfo {
    std::string family_name;
    std::string weight;
    std::optional<std::string> postscript_name;
    bool italic = false;
    std::array<std::int32_t, 4> bbox{};  // xMin, yMin, xMax, yMax
};

[[nodiscard]] std::shared_ptr<const tables::FontData> non_sfnt_outline_font_data(
    const BufferView& file, const NonSfntFontInfo& info, std::uint16_t glyph_count,
    std::uint16_t units_per_em, std::int32_t advance, std::int32_t max_advance, float char_size);

struct Font;

// The face builders of face opening, after the format is recognised; a face views `file`.
[[nodiscard]] Result<Font> type1_face(const BufferView& file, std::uint64_t face_index, float char_size);
[[nodiscard]] Result<Font> cid_type1_face(const BufferView& file, std::uint64_t face_index, float char_size);
[[nodiscard]] Result<Font> type42_face(std::span<const std::uint8_t> bytes, std::uint64_t face_index, float char_size);
[[nodiscard]] Result<Font> pfr_face(const BufferView& file, std::uint64_t face_index, float char_size);

namespace detail {
// A decimal integer of the type: an optional sign and digits only, in range; else none.
[[nodiscard]] std::optional<std::int64_t> parse_decimal_i64(std::string_view text) noexcept;
template <typename T>
[[nodiscard]] std::optional<T> parse_decimal(std::string_view text) noexcept {
    const auto v = parse_decimal_i64(text);
    if (!v || *v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(*v);
}
// The next non-empty line of BDF text from `position` (split at LF, a CR before it dropped,
// Unicode white space trimmed), moving `position` past it; none at the end.
[[nodiscard]] std::optional<std::string_view> next_bdf_line(std::string_view text, std::size_t& position) noexcept;
// The first word of a trimmed line.
[[nodiscard]] std::string_view first_word(std::string_view line) noexcept;
// The name of a StandardEncoding code, empty for an unassigned one.
[[nodiscard]] std::string_view standard_encoding_name(std::uint8_t code) noexcept;
}  // namespace detail

}  // namespace glyphmill::font
