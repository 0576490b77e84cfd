// PCF bitmap fonts, and the bitmap faces that PCF and BDF files become. Only what a face
// needs is read: the properties, the first glyph's metrics, the font's ascent and descent,
// the glyph counts and the encodings. Glyph bitmaps are never decoded.

#include <algorithm>
#include <string>

#include "font.hpp"
#include "utf8.hpp"

namespace glyphmill::font {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Failures of the file's directory go through this one, failures inside a table through
// pcf_format_error, and the two give different error kinds. The properties table can report
// either, as pcf_properties_error decides.
FontError stream_error(std::string_view text) {
    return FontError::invalid_truetype_font("PCF stream operation: " + std::string(text));
}
FontError pcf_format_error(std::string_view text) {
    return FontError(FontErrorKind::UnknownFileFormat, "invalid PCF: " + std::string(text));
}

constexpr std::uint32_t PCF_PROPERTIES = 1;
constexpr std::uint32_t PCF_ACCELERATORS = 2;
constexpr std::uint32_t PCF_METRICS = 4;
constexpr std::uint32_t PCF_BITMAPS = 8;
constexpr std::uint32_t PCF_BDF_ENCODINGS = 32;

// Offset and size are widened to 64 bits so that the sum taken in the overlap check cannot wrap.
struct PcfTableRecord {
    std::uint32_t type = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t format = 0;
};

// Unchecked: the caller must know that off + 3 is inside b. Each byte is widened before its shift
// so that a high top byte never lands in the sign bit of an int.
std::uint32_t le32(Bytes b, std::size_t off) noexcept {
    return std::uint32_t{b[off]} | (std::uint32_t{b[off + 1]} << 8) | (std::uint32_t{b[off + 2]} << 16) |
           (std::uint32_t{b[off + 3]} << 24);
}

// One table: its bytes, read in the byte order its format word names.
struct PcfTable {
    // Starts at the table's own format word, so offsets count from there and the first field after
    // it is at 4.
    Bytes bytes;
    // Taken from the table itself, not from the directory's copy, and 0 when the table is shorter
    // than four bytes.
    std::uint32_t format = 0;
    bool big_endian = false;

    // The readers below check no bounds; every parser compares size() with the end of a field
    // before reading it.
    [[nodiscard]] std::size_t size() const noexcept { return bytes.size(); }
    [[nodiscard]] std::uint16_t u16(std::size_t off) const noexcept {
        return big_endian ? static_cast<std::uint16_t>((bytes[off] << 8) | bytes[off + 1])
                          : static_cast<std::uint16_t>(bytes[off] | (bytes[off + 1] << 8));
    }
    [[nodiscard]] std::uint32_t u32(std::size_t off) const noexcept {
        return big_endian ? (std::uint32_t{bytes[off]} << 24) | (std::uint32_t{bytes[off + 1]} << 16) |
                                (std::uint32_t{bytes[off + 2]} << 8) | bytes[off + 3]
                          : le32(bytes, off);
    }
    [[nodiscard]] std::int32_t i32(std::size_t off) const noexcept { return static_cast<std::int32_t>(u32(off)); }
    [[nodiscard]] std::int16_t i16(std::size_t off) const noexcept { return static_cast<std::int16_t>(u16(off)); }
};

// The record must already lie inside the file, because subspan does not check. parse_pcf_metadata
// makes sure of it by refusing offsets past the end and cutting sizes to the bytes left.
PcfTable table_of(Bytes bytes, const PcfTableRecord& r) {
    PcfTable t;
    t.bytes = bytes.subspan(static_cast<std::size_t>(r.offset), static_cast<std::size_t>(r.size));
    // The format word is little-endian in every table, since it is what names the order of the
    // rest. Bytes 0E 00 00 00 give 0x0E, which has bit 0x4 set, so the following fields are read
    // big-endian.
    t.format = t.size() >= 4 ? le32(t.bytes, 0) : 0;
    t.big_endian = (t.format & 0x4) != 0;
    return t;
}

// With duplicate types the first record wins, which after the caller's sort is the one lowest in
// the file. The pointer leads into records and lasts only while that vector is unchanged.
Result<const PcfTableRecord*> pcf_required_table(const std::vector<PcfTableRecord>& records, std::uint32_t type) {
    for (const auto& r : records)
        if (r.type == type) return &r;
    return std::unexpected(pcf_format_error("required table missing"));
}

// Walks the format word, a count, count records of 9 bytes, padding to a multiple of four, the
// string size and the strings. One bad property fails the whole table; is_last changes only the
// kind of error.
Result<std::vector<BdfPropertyEntry>> read_properties(const PcfTable& t, bool is_last) {
    const auto fail = [&](std::string_view text) { return std::unexpected(pcf_properties_error(is_last, text)); };
    std::vector<BdfPropertyEntry> out;
    if (t.size() < 4) return fail("properties format");
    // Such a format is no error: the face goes on without properties, is named "PCF" and does not
    // count as Unicode.
    if (t.format >= 0x100) return out;
    if (t.size() < 8) return fail("property count");
    const std::uint64_t count = t.u32(4);
    if (count > t.size() / 9) return fail("property count");
    // 9 * count and count leave the same remainder by 4, so the low two bits of the count are
    // enough. Five records take 45 bytes and need 3 of padding, which puts size_at at 56; four
    // take 36 and need none.
    const std::uint64_t padding = (4 - (count & 3)) & 3;
    const std::uint64_t size_at = 8 + 9 * count + padding;
    if (size_at + 4 > t.size()) return fail("property string size");
    const std::uint64_t string_size = t.u32(static_cast<std::size_t>(size_at));
    // The sum is done in 64 bits, so a string size near 2^32 fails here and does not wrap to a
    // small number.
    if (size_at + 4 + string_size > t.size()) return fail("property string table");
    const Bytes strings = t.bytes.subspan(static_cast<std::size_t>(size_at + 4), static_cast<std::size_t>(string_size));
    out.reserve(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        // A record is a name offset in bytes 0 to 3, a type flag in byte 4 and a value in bytes 5
        // to 8. The value is therefore usually unaligned, which the bytewise readers allow.
        const std::size_t rec = 8 + 9 * i;
        const std::int32_t name_offset = t.i32(rec);
        // Offsets are signed in the file. A negative one has to be refused before the cast, which
        // would make it a huge positive number.
        if (name_offset < 0) return fail("property name offset");
        auto name = utf8::nul_terminated(strings, static_cast<std::uint64_t>(name_offset));
        if (!name) return fail("property name string");
        BdfPropertyEntry p;
        p.name = std::move(*name);
        const std::int32_t value = t.i32(rec + 5);
        // A nonzero flag makes the value an offset into the strings, like the name; zero makes it
        // the number itself, which may be negative.
        if (t.bytes[rec + 4] != 0) {
            if (value < 0) return fail("property atom offset");
            auto atom = utf8::nul_terminated(strings, static_cast<std::uint64_t>(value));
            if (!atom) return fail("property atom string");
            p.type = BdfPropertyEntry::Type::Atom;
            p.atom = std::move(*atom);
        } else {
            p.type = BdfPropertyEntry::Type::Integer;
            p.integer = value;
        }
        out.push_back(std::move(p));
    }
    return out;
}

struct FirstMetrics {
    std::int32_t lsb = 0, rsb = 0, width = 0, ascent = 0, descent = 0;
    // Capped at 0xFFFE by read_metrics, and the limit against which the bitmap count and the
    // encoding indices are tested.
    std::uint32_t glyph_count = 0;  // G
};

// Decodes only the first glyph's record, yet requires room for all the records that the capped
// count promises.
Result<FirstMetrics> read_metrics(const PcfTable& t) {
    if (t.size() < 4) return std::unexpected(pcf_format_error("metrics format"));
    // Lets through the low byte, which holds layout bits such as the byte order, and bit 0x100,
    // which marks compressed metrics.
    if ((t.format & 0xFFFFFE00) != 0) return std::unexpected(pcf_format_error("unsupported metrics format"));
    const bool compressed = (t.format & 0xFFFFFF00) == 0x100;
    std::uint64_t count = 0;
    std::uint64_t header = 0, record = 0;
    if (compressed) {
        if (t.size() < 6) return std::unexpected(pcf_format_error("compressed metric count"));
        count = t.u16(4);
        header = 6;
        record = 5;
    } else {
        if (t.size() < 8) return std::unexpected(pcf_format_error("metric count"));
        count = t.u32(4);
        header = 8;
        record = 12;
    }
    // Zero is refused because the first record is read below. The division is a coarse bound that
    // leaves the header out; the exact test follows.
    if (count == 0 || count > t.size() / record) return std::unexpected(pcf_format_error("metric count out of range"));
    FirstMetrics m;
    // Glyph ids are the file's indices plus one, so the cap keeps the highest id at 0xFFFE and the
    // total with glyph 0 at 0xFFFF, both within 16 bits. A count of 70000 becomes 65534.
    m.glyph_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 0xFFFE));
    // Catches what the division misses: ten compressed records in 52 bytes pass it, as 52 / 5 is
    // 10, but need 6 + 50 = 56.
    if (header + m.glyph_count * record > t.size()) return std::unexpected(pcf_format_error("truncated metrics"));
    const auto h = static_cast<std::size_t>(header);
    if (compressed) {
        // Compressed values are bytes biased by 0x80: 0x85 means 5, 0x80 means 0 and 0x7E means
        // -2.
        m.lsb = t.bytes[h] - 0x80;
        m.rsb = t.bytes[h + 1] - 0x80;
        m.width = t.bytes[h + 2] - 0x80;
        m.ascent = t.bytes[h + 3] - 0x80;
        m.descent = t.bytes[h + 4] - 0x80;
    } else {
        m.lsb = t.i16(h);
        m.rsb = t.i16(h + 2);
        m.width = t.i16(h + 4);
        m.ascent = t.i16(h + 6);
        m.descent = t.i16(h + 8);
    }
    return m;
}

// The font ascent and descent, clamped to +-32767.
Result<std::pair<std::int32_t, std::int32_t>> read_accelerators(const PcfTable& t) {
    if (t.size() < 4) return std::unexpected(pcf_format_error("accelerators format"));
    // Bit 0x100 adds the ink bounds after the fields read here.
    if ((t.format & 0xFFFFFE00) != 0) return std::unexpected(pcf_format_error("unsupported accelerators format"));
    if (t.size() < 16) return std::unexpected(pcf_format_error("font ascent"));
    // The clamp lets the caller add ascent to descent without overflow and negate the descent
    // within 16 bits.
    const std::int32_t ascent = std::clamp(t.i32(12), -32767, 32767);
    if (t.size() < 20) return std::unexpected(pcf_format_error("font descent"));
    const std::int32_t descent = std::clamp(t.i32(16), -32767, 32767);
    // Nothing past byte 20 is used, but a table without its full 48 bytes is still refused.
    if (t.size() < 48) return std::unexpected(pcf_format_error("truncated accelerators"));
    return std::pair{ascent, descent};
}

Status check_bitmaps(const PcfTable& t, std::uint32_t glyph_count) {
    if (t.size() < 4) return std::unexpected(pcf_format_error("bitmaps format"));
    if (t.format >= 0x100) return std::unexpected(pcf_format_error("unsupported bitmaps format"));
    if (t.size() < 8) return std::unexpected(pcf_format_error("bitmap count"));
    // glyph_count arrives already capped, so this count gets the same cap before the comparison;
    // 70000 in both tables compares as 65534 with 65534.
    if (std::min<std::uint32_t>(t.u32(4), 0xFFFE) != glyph_count)
        return std::unexpected(pcf_format_error("bitmap and metric counts differ"));
    return {};
}

// Returns pairs of character code and glyph id in ascending code order. Ids are one above the
// file's indices, which leaves glyph 0 free for codes without a glyph.
Result<std::vector<std::pair<std::uint32_t, std::uint16_t>>> read_encodings(const PcfTable& t, std::uint32_t glyph_count) {
    if (t.size() < 4) return std::unexpected(pcf_format_error("encodings format"));
    if (t.format >= 0x100) return std::unexpected(pcf_format_error("unsupported encodings format"));
    static constexpr std::array<std::string_view, 4> FIELDS{"first encoding column", "last encoding column",
                                                            "first encoding row", "last encoding row"};
    std::array<std::uint32_t, 4> v{};
    for (std::size_t i = 0; i < 4; ++i) {
        // Field i ends at byte 6 + 2 * i, so a short table is reported under the name of the first
        // field it lacks.
        if (t.size() < 6 + 2 * i) return std::unexpected(pcf_format_error(FIELDS[i]));
        v[i] = t.u16(4 + 2 * i);
    }
    const auto [first_col, last_col, first_row, last_row] = v;
    // After this, columns and rows each number 1 to 256 and every code fits 16 bits. The
    // subtractions below rely on first not exceeding last.
    if (last_row >= 256 || last_col < first_col || last_col >= 256 || last_row < first_row)
        return std::unexpected(pcf_format_error("encoding bounds"));
    const std::uint32_t cols = last_col - first_col + 1;
    const std::uint32_t rows = last_row - first_row + 1;
    // The cells start at 14, after the format word, the four bounds and two bytes that are
    // skipped. One row of 256 columns needs 512 + 14 = 526 bytes.
    if (t.size() < std::size_t{cols} * rows * 2 + 14) return std::unexpected(pcf_format_error("truncated encodings"));
    std::vector<std::pair<std::uint32_t, std::uint16_t>> out;
    out.reserve(std::min<std::size_t>(std::size_t{cols} * rows, glyph_count));
    std::size_t at = 14;
    for (std::uint32_t r = first_row; r <= last_row; ++r) {
        // The offset moves with every cell, also those dropped below, or later codes would pick up
        // their neighbours' glyphs.
        for (std::uint32_t c = first_col; c <= last_col; ++c, at += 2) {
            const std::uint16_t index = t.u16(at);
            // Indices at or above the count are left out, among them 0xFFFF, which the capped
            // count can never exceed. Row 1, column 2 with index 36 becomes code 258 and glyph 37.
            if (index < glyph_count) out.emplace_back(r * 256 + c, static_cast<std::uint16_t>(index + 1));
        }
    }
    return out;
}

// The first property of the name whose value is an atom usable as a C string.
const std::string* charset_atom(const std::vector<BdfPropertyEntry>& properties, std::string_view name,
                                bool empty_is_absent) {
    for (const auto& p : properties) {
        // Integer properties of the same name are passed over and the search goes on.
        if (p.name != name || p.type != BdfPropertyEntry::Type::Atom) continue;
        // The first atom of the name decides: if it is unusable, later ones are not tried.
        if (p.atom.find('\0') != std::string::npos || (empty_is_absent && p.atom.empty())) return nullptr;
        return &p.atom;
    }
    return nullptr;
}

std::int16_t clamp16(std::int64_t v) noexcept { return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767)); }

}  // namespace

// Only a properties table that is last in the file reports its faults as an unknown file format;
// elsewhere they are stream errors.
FontError pcf_properties_error(bool is_last, std::string_view text) {
    return is_last ? pcf_format_error(text) : stream_error(text);
}

// Needs both atoms. An empty registry never counts, while an empty encoding is tolerated when
// empty_is_absent is false and matters only to registries that check it.
bool bitmap_charset_is_unicode(const std::vector<BdfPropertyEntry>& properties, bool empty_is_absent) {
    const std::string* registry = charset_atom(properties, "CHARSET_REGISTRY", empty_is_absent);
    const std::string* encoding = charset_atom(properties, "CHARSET_ENCODING", empty_is_absent);
    if (registry == nullptr || encoding == nullptr || registry->empty()) return false;
    std::string lower = *registry;
    // Lowers ASCII letters only, independent of the locale. The encoding is compared as written,
    // so "irv" does not match.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // ISO 10646 passes with any encoding. ISO 8859 passes only as part 1, whose codes equal the
    // first 256 of Unicode; part 2 does not.
    return lower == "iso10646" || (lower == "iso8859" && *encoding == "1") || (lower == "iso646.1991" && *encoding == "IRV");
}

Result<BitmapMetadata> parse_pcf_metadata(Bytes bytes) {
    const std::size_t n = bytes.size();
    if (n < 8) return std::unexpected(stream_error("table count"));
    const std::uint32_t count = le32(bytes, 4);
    if (count == 0) return std::unexpected(FontError(FontErrorKind::PcfNoTables));
    // Up to nine tables the count is taken at its word; above that, nine entries at most are read
    // and the rest ignored. A count of 12 in a 4000-byte file reads nine, so the directory ends at
    // 8 + 144 = 152.
    const std::size_t read = count <= 9 ? count : std::min<std::size_t>(n / 16, 9);
    const std::uint64_t directory_end = 8 + 16 * std::uint64_t{read};
    if (directory_end > n) return std::unexpected(stream_error("truncated table directory"));
    std::vector<PcfTableRecord> records(read);
    for (std::size_t i = 0; i < read; ++i) {
        const std::size_t at = 8 + 16 * i;
        PcfTableRecord& r = records[i];
        r.type = le32(bytes, at);
        r.format = le32(bytes, at + 4);
        r.size = le32(bytes, at + 8);
        r.offset = le32(bytes, at + 12);
        // An offset equal to the file's length is allowed and gives an empty table, which its
        // reader then judges.
        if (r.offset < directory_end || r.offset > n) return std::unexpected(stream_error("table outside stream"));
        // The X11 fonts' own compiler declares the last table longer than the file: the table
        // keeps the bytes there are, and a reader that needs more reports its truncation.
        r.size = std::min<std::uint64_t>(r.size, n - r.offset);
    }
    // The overlap check needs this order, and it makes records.back() the last table in the file.
    // Being stable, it keeps directory order between equal offsets.
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
    // In sorted order, comparing neighbours is enough. A table of 50 bytes at 200 may be followed
    // by one at 250, but not at 249.
    for (std::size_t i = 1; i < records.size(); ++i)
        if (records[i].offset < records[i - 1].offset + records[i - 1].size)
            return std::unexpected(stream_error("overlapping tables"));

    BitmapMetadata out;
    {
        // Looked up here and not through pcf_required_table, because a missing properties table is
        // a stream error and the other missing tables are format errors.
        const auto it = std::find_if(records.begin(), records.end(), [](const auto& r) { return r.type == PCF_PROPERTIES; });
        if (it == records.end()) return std::unexpected(stream_error("required table missing"));
        const PcfTableRecord& last = records.back();
        const bool is_last = it->offset == last.offset && it->size == last.size && it->format == last.format;
        auto props = GM_TRY(read_properties(table_of(bytes, *it), is_last));
        out.properties = std::move(props);
    }
    // Metrics come before bitmaps and encodings, which both need the glyph count. The order also
    // settles which error is reported when several tables are bad.
    auto metrics_record = GM_TRY(pcf_required_table(records, PCF_METRICS));
    auto metrics = GM_TRY(read_metrics(table_of(bytes, *metrics_record)));
    auto accel_record = GM_TRY(pcf_required_table(records, PCF_ACCELERATORS));
    auto accel = GM_TRY(read_accelerators(table_of(bytes, *accel_record)));
    auto bitmaps_record = GM_TRY(pcf_required_table(records, PCF_BITMAPS));
    GM_TRY_VOID(check_bitmaps(table_of(bytes, *bitmaps_record), metrics.glyph_count));
    auto enc_record = GM_TRY(pcf_required_table(records, PCF_BDF_ENCODINGS));
    auto encodings = GM_TRY(read_encodings(table_of(bytes, *enc_record), metrics.glyph_count));
    out.encodings = std::move(encodings);

    const std::string* family = nullptr;
    for (const auto& p : out.properties)
        if (p.name == "FAMILY_NAME" && p.type == BdfPropertyEntry::Type::Atom) {
            family = &p.atom;
            break;
        }
    out.family_name = family != nullptr ? *family : "PCF";
    out.unicode = bitmap_charset_is_unicode(out.properties, false);
    const auto [font_ascent, font_descent] = accel;
    // The widest of the first glyph's ink, its advance and 1. With bearings 1 and 7 and a width of
    // 8 the cell is 8 wide; the ink can span up to 65535, hence the inner limit.
    out.cell_width = static_cast<std::int16_t>(
        std::max({std::min(metrics.rsb - metrics.lsb, 32767), metrics.width, 1}));
    // The font's height or the first glyph's, whichever is larger: 11 + 2 against 9 + 3 gives 13.
    out.cell_height = static_cast<std::int16_t>(
        std::max({std::min(font_ascent + font_descent, 32767), std::min(metrics.ascent + metrics.descent, 32767), 1}));
    out.x_offset = static_cast<std::int16_t>(metrics.lsb);
    // Descent counts downward and the offset upward, so a descent of 2 puts the cell's bottom at
    // -2.
    out.y_offset = static_cast<std::int16_t>(-font_descent);
    out.glyph_slot_count = static_cast<std::uint16_t>(metrics.glyph_count);
    return out;
}

// Builds the tables an sfnt face would have from one cell size and the code map. The record is
// taken by value because its encodings are edited and its strings moved out.
Result<Font> Font::bitmap_face(const BufferView& file, std::uint64_t face_index, BitmapMetadata record, FaceKind kind,
                               float char_size) {
    if (face_index != 0)
        return std::unexpected(FontError::invalid_truetype_font("face index " + std::to_string(face_index) +
                                                                " out of range for 1 face(s)"));
    // At least 1, since the height becomes the units per em, which must not be zero.
    const std::int16_t w = std::max<std::int16_t>(record.cell_width, 1);
    const std::int16_t h = std::max<std::int16_t>(record.cell_height, 1);
    const std::int16_t x_min = clamp16(record.x_offset);
    const std::int16_t y_min = clamp16(record.y_offset);
    // Added in 64 bits and then clamped: an offset of 32000 with a width of 1000 gives 32767, not
    // a negative edge.
    const std::int16_t x_max = clamp16(std::int64_t{w} + record.x_offset);
    const std::int16_t y_max = clamp16(std::int64_t{h} + record.y_offset);

    auto& entries = record.encodings;
    std::erase_if(entries, [](const auto& e) { return e.second == 0; });
    const auto by_code = [](const auto& a, const auto& b) { return a.first < b.first; };
    // The sort must be stable so that the erase below keeps the first entry given for a code: of
    // (65, 3) and (65, 9), glyph 3 stays. Sorting also has to come first because std::unique only
    // compares neighbours.
    if (!std::is_sorted(entries.begin(), entries.end(), by_code)) std::stable_sort(entries.begin(), entries.end(), by_code);
    entries.erase(std::unique(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                  entries.end());
    const std::uint16_t platform = record.unicode ? 3 : 0;
    const std::uint16_t encoding = record.unicode ? 1 : 0;
    tt::cmap::Format12Subtable sub;
    sub.platform_id = platform;
    sub.encoding_id = encoding;
    std::vector<std::uint32_t> codes, glyphs;
    codes.reserve(entries.size());
    glyphs.reserve(entries.size());
    for (const auto& [code, glyph] : entries) {
        codes.push_back(code);
        glyphs.push_back(glyph);
    }
    // Every code is a group of its own, with equal start and end, so the start glyph is exactly
    // that code's glyph.
    sub.start_codes = sub.end_codes = tt::cmap::BeArray<std::uint32_t>::of(codes);
    sub.start_glyphs = tt::cmap::BeArray<std::uint32_t>::of(glyphs);
    sub.note_order();

    auto fd = std::make_shared<tables::FontData>();
    fd->file = FileBytes::viewing(file);
    fd->face_count = 1;
    // With the cell height as the em, one font unit is one pixel at the face's own size.
    fd->head.units_per_em = static_cast<std::uint16_t>(h);
    fd->head.x_min = x_min;
    fd->head.y_min = y_min;
    fd->head.x_max = x_max;
    fd->head.y_max = y_max;
    fd->hhea.ascender = y_max;
    fd->hhea.descender = y_min;
    fd->hhea.advance_width_max = static_cast<std::uint16_t>(w);
    // A single metric serves all glyphs, as an sfnt repeats the last advance for the glyphs after
    // it.
    fd->hhea.number_of_h_metrics = 1;
    fd->hmtx = tt::hmtx::HmtxTable::of({{{static_cast<std::uint16_t>(w), x_min}}});
    // One more than the slots, for glyph 0; the sum is made in 32 bits so that it cannot wrap
    // before the cap.
    fd->maxp.num_glyphs = static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{record.glyph_slot_count} + 1, 0xFFFF));
    fd->cmap.format12.push_back(std::move(sub));
    tt::cmap::CmapEncoding enc;
    enc.kind = tt::cmap::SubtableKind::Format12;
    enc.platform_id = platform;
    enc.encoding_id = encoding;
    fd->cmap.encodings.push_back(enc);
    fd->name.family = std::move(record.family_name);
    fd->name.style = "Regular";
    fd->working = tables::WorkingState(char_size);
    fd->self = fd;

    Font face = from_font_data(std::move(kind), fd, char_size, false);
    // The active size is the cell itself, whatever char_size was asked for.
    face.active_size = SizeMetrics::from_pixel_size(static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), *fd);
    sync_active_size_metrics(*fd, face.active_size);
    face.bdf_properties = std::move(record.properties);
    return face;
}

}  // namespace glyphmill::font
