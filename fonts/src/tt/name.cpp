// The naming table and the choice of one record per name id.

#include "name.hpp"

#include <initializer_list>

#include "../be_reader.hpp"

namespace glyphmill::tt::name {

namespace {

// Reads the naming table into records that view its bytes, then picks the family, style and
// PostScript names from them. parse_name filters out unusable records first, so the selection
// helpers work on what is left. Family and style go through first_of, which tries name ids in
// order and asks name_string_from_records for the best platform's text. The PostScript name has
// its own choice of record and its own character filter. The public selection functions can be run
// again on the stored records with a different WWS setting.
constexpr std::uint16_t NAME_FAMILY = 1;
constexpr std::uint16_t NAME_SUBFAMILY = 2;
constexpr std::uint16_t NAME_POSTSCRIPT = 6;
constexpr std::uint16_t NAME_TYPO_FAMILY = 16;
constexpr std::uint16_t NAME_TYPO_SUBFAMILY = 17;
constexpr std::uint16_t NAME_WWS_FAMILY = 21;
constexpr std::uint16_t NAME_WWS_SUBFAMILY = 22;

// Accepts printable ASCII without the space and without the characters PostScript reserves as
// delimiters.
bool is_postscript_char(std::uint8_t c) noexcept {
    if (c < 33 || c > 126) return false;
    switch (c) {
        case '%': case '(': case ')': case '/': case '<': case '>': case '[': case ']': case '{': case '}':
            return false;
        default:
            return true;
    }
}

// The order of ids is the order of preference. A record whose text decodes to an empty string
// still counts as found and ends the search.
std::optional<std::string> first_of(std::span<const NameRecord> records, std::initializer_list<std::uint16_t> ids) {
    for (std::uint16_t id : ids)
        if (auto s = name_string_from_records(records, id)) return s;
    return std::nullopt;
}

// Among Windows records the first is kept unless a US English one (0x0409) follows; among
// Macintosh Roman records language 0 takes that role. Characters that are not allowed are left out
// rather than replaced, and a name with nothing left is reported as none.
std::optional<std::string> postscript_name(std::span<const NameRecord> records) {
    const NameRecord* windows = nullptr;
    const NameRecord* mac = nullptr;
    for (const NameRecord& rec : records) {
        if (rec.name_id != NAME_POSTSCRIPT) continue;
        if (rec.platform_id == 3 && (rec.encoding_id == 0 || rec.encoding_id == 1)) {
            if (windows == nullptr || rec.language_id == 0x0409) windows = &rec;
        } else if (rec.platform_id == 1 && rec.encoding_id == 0) {
            if (mac == nullptr || rec.language_id == 0) mac = &rec;
        }
    }
    std::string out;
    // An odd length cannot be whole UTF-16 units, so such a Windows record gives way to the
    // Macintosh one. A Windows record of even length settles the matter, even if the filter then
    // removes its whole text.
    if (windows != nullptr && windows->bytes.size() % 2 == 0) {
        for (std::size_t i = 0; i + 1 < windows->bytes.size(); i += 2)
            if (windows->bytes[i] == 0 && is_postscript_char(windows->bytes[i + 1]))
                out += static_cast<char>(windows->bytes[i + 1]);
    } else if (mac != nullptr) {
        for (std::uint8_t c : mac->bytes)
            if (is_postscript_char(c)) out += static_cast<char>(c);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// A string at stringOffset + offset is usable when not empty, at or after the header end
// and inside the table.
std::optional<std::span<const std::uint8_t>> usable_string(const BeReader& r, std::uint64_t string_offset,
                                                           std::uint16_t length, std::uint16_t offset,
                                                           std::uint64_t header_end) {
    // Computed in 64 bits, since the sum of two 16-bit values can exceed 65535.
    const std::uint64_t start = string_offset + offset;
    if (length == 0 || start < header_end || !r.has(start, length)) return std::nullopt;
    return r.data().subspan(static_cast<std::size_t>(start), length);
}

}  // namespace

Result<NameTable> parse_name(const BufferView& table) {
    const BeReader r(table, "name table too short");
    if (!r.has(0, 6)) return std::unexpected(FontError::invalid_truetype_font("name table too short (need 6 bytes)"));
    NameTable t;
    t.format = GM_TRY(r.u16(0));
    const std::uint16_t count = GM_TRY(r.u16(2));
    const std::uint16_t string_offset = GM_TRY(r.u16(4));
    const std::uint64_t records_end = 6 + 12 * std::uint64_t{count};
    if (!r.has(0, records_end))
        return std::unexpected(FontError::invalid_truetype_font("name table: records overflow data"));
    std::uint64_t header_end = records_end;
    std::uint16_t lang_tag_count = 0;
    if (t.format == 1) {
        if (!r.has(0, records_end + 2))
            return std::unexpected(FontError::invalid_truetype_font("name table: language-tag count missing"));
        lang_tag_count = GM_TRY(r.u16(records_end));
        // Strings may not start before this point. With 2 records and 1 language tag, the records
        // end at 30 and the header at 30 + 2 + 4 = 36.
        header_end = records_end + 2 + 4 * std::uint64_t{lang_tag_count};
        if (!r.has(0, header_end))
            return std::unexpected(FontError::invalid_truetype_font("name table: language-tag records overflow data"));
        t.language_tags.reserve(lang_tag_count);
        for (std::uint64_t i = 0; i < lang_tag_count; ++i) {
            const std::uint64_t at = records_end + 2 + 4 * i;
            const auto s = usable_string(r, string_offset, GM_TRY(r.u16(at)), GM_TRY(r.u16(at + 2)), header_end);
            // An unusable tag still gets an empty slot, so that positions keep matching the
            // language ids that refer to them.
            t.language_tags.emplace_back(s ? std::vector<std::uint8_t>(s->begin(), s->end())
                                           : std::vector<std::uint8_t>{});
        }
    }
    t.records.reserve(count);
    // The records' six fields each, read in one go (the records were checked to be present).
    std::vector<std::uint16_t> fields(6 * std::size_t{count});
    GM_TRY_VOID(r.values(6, 2, std::span(fields)));
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint16_t* f = &fields[6 * i];
        NameRecord rec;
        rec.platform_id = f[0];
        rec.encoding_id = f[1];
        rec.language_id = f[2];
        rec.name_id = f[3];
        const auto s = usable_string(r, string_offset, f[4], f[5], header_end);
        if (!s) continue;
        // In format 1, language ids from 0x8000 up index the language tags: 0x8001 means tag 1. A
        // record whose tag is missing or empty is dropped, so the tags must be read before the
        // records.
        if (t.format == 1 && rec.language_id >= 0x8000) {
            const std::size_t tag_index = rec.language_id & 0x7FFF;
            if (tag_index >= lang_tag_count || t.language_tags[tag_index].empty()) continue;
        }
        rec.bytes = table.view(*s);
        t.records.push_back(std::move(rec));
    }
    // These choices need the finished record list, and match family_name and subfamily_name with
    // the WWS flag off.
    t.family = first_of(t.records, {NAME_WWS_FAMILY, NAME_TYPO_FAMILY, NAME_FAMILY}).value_or("Unknown");
    t.style = first_of(t.records, {NAME_WWS_SUBFAMILY, NAME_TYPO_SUBFAMILY, NAME_SUBFAMILY}).value_or("Regular");
    t.postscript_name = postscript_name(t.records);
    return t;
}

Result<NameTable> parse_name(std::span<const std::uint8_t> bytes) { return parse_name(BufferView::copy_of(bytes)); }

std::string decode_utf16be_bytes(std::span<const std::uint8_t> bytes) {
    std::string out;
    // A trailing odd byte is ignored. Units are handled one at a time, so a surrogate pair becomes
    // two question marks.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const std::uint16_t unit = static_cast<std::uint16_t>((bytes[i] << 8) | bytes[i + 1]);
        if (unit == 0) break;
        out += unit >= 32 && unit <= 127 ? static_cast<char>(unit) : '?';
    }
    return out;
}

// One pass keeps a candidate for each platform group, and the choice between them follows. For the
// Unicode and Macintosh candidates a later record replaces an earlier one. Only records with bytes
// worth showing should be judged by the result being set: none means no candidate matched the id,
// not that the text was empty.
std::optional<std::string> name_string_from_records(std::span<const NameRecord> records, std::uint16_t name_id) {
    const NameRecord* unicode = nullptr;
    const NameRecord* mac_english = nullptr;
    const NameRecord* mac_roman = nullptr;
    const NameRecord* windows = nullptr;
    bool windows_english = false;
    for (const NameRecord& rec : records) {
        if (rec.name_id != name_id) continue;
        if (rec.platform_id == 0 || rec.platform_id == 2) {
            unicode = &rec;
        } else if (rec.platform_id == 1) {
            if (rec.language_id == 0)
                mac_english = &rec;
            else if (rec.encoding_id == 0)
                mac_roman = &rec;
        } else if (rec.platform_id == 3 && (rec.encoding_id == 0 || rec.encoding_id == 1 || rec.encoding_id == 10)) {
            // The low ten bits are the primary language, so 0x0409 and 0x0809 both count as
            // English. An English record replaces an earlier choice; another language is taken
            // only when there is none yet.
            const bool english = (rec.language_id & 0x3FF) == 9;
            if (windows == nullptr || english) windows = &rec;
            windows_english = windows_english || english;
        }
    }
    const NameRecord* mac = mac_english != nullptr ? mac_english : mac_roman;
    // Windows text wins when it is English or there is no Macintosh candidate. A French Windows
    // record therefore loses to a Macintosh one, and the Unicode candidate is used when both
    // others are missing.
    if (windows != nullptr && (mac == nullptr || windows_english)) return decode_utf16be_bytes(windows->bytes);
    if (mac != nullptr) {
        std::string out;
        for (std::uint8_t c : mac->bytes) {
            if (c == 0) break;
            out += c >= 32 && c <= 127 ? static_cast<char>(c) : '?';
        }
        return out;
    }
    if (unicode != nullptr) return decode_utf16be_bytes(unicode->bytes);
    return std::nullopt;
}

std::optional<std::string> selected_family_name_from_records(std::span<const NameRecord> records, bool wws) {
    if (wws) return first_of(records, {NAME_TYPO_FAMILY, NAME_FAMILY});
    return first_of(records, {NAME_WWS_FAMILY, NAME_TYPO_FAMILY, NAME_FAMILY});
}

std::optional<std::string> selected_subfamily_name_from_records(std::span<const NameRecord> records, bool wws) {
    if (wws) return first_of(records, {NAME_TYPO_SUBFAMILY, NAME_SUBFAMILY});
    return first_of(records, {NAME_WWS_SUBFAMILY, NAME_TYPO_SUBFAMILY, NAME_SUBFAMILY});
}

std::string family_name(std::span<const NameRecord> records, bool wws) {
    return selected_family_name_from_records(records, wws).value_or("Unknown");
}

std::string subfamily_name(std::span<const NameRecord> records, bool wws) {
    return selected_subfamily_name_from_records(records, wws).value_or("Regular");
}

}  // namespace glyphmill::tt::name
