#pragma once
// The 'name' table: the usable records with their raw bytes (views of the table, which a
// face holds anyway, so opening copies none of them), the language tags of a format-1 table,
// and the family, style and PostScript names chosen from them. Names come out as plain
// ASCII: characters outside the printable range become '?'.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../buffer_view.hpp"
#include "../glyphmill_result.hpp"

namespace glyphmill::tt::name {

struct NameRecord {
    BufferView bytes;
    std::uint16_t platform_id = 0;
    std::uint16_t encoding_id = 0;
    std::uint16_t language_id = 0;
    std::uint16_t name_id = 0;
    friend bool operator==(const NameRecord&, const NameRecord&) = default;
};

struct NameTable {
    std::string family;
    std::string style;
    std::vector<NameRecord> records;
    std::vector<std::vector<std::uint8_t>> language_tags;  // empty for an unusable tag string
    std::optional<std::string> postscript_name;
    std::uint16_t format = 0;
    friend bool operator==(const NameTable&, const NameTable&) = default;
};

// The records view `table`'s buffer; the span form views a copy of the bytes.
[[nodiscard]] Result<NameTable> parse_name(const BufferView& table);
[[nodiscard]] Result<NameTable> parse_name(std::span<const std::uint8_t> bytes);

// The text of the best record for a name id, by platform preference.
[[nodiscard]] std::optional<std::string> name_string_from_records(std::span<const NameRecord> records,
                                                                  std::uint16_t name_id);

// UTF-16BE to ASCII: stops at a 0 unit; units 32 to 127 are kept, others become '?'.
[[nodiscard]] std::string decode_utf16be_bytes(std::span<const std::uint8_t> bytes);

// Family by name id 16 then 1 with the WWS flag, else 21, 16, 1; style likewise with 17, 2
// or 22, 17, 2.
[[nodiscard]] std::optional<std::string> selected_family_name_from_records(std::span<const NameRecord> records,
                                                                           bool wws);
[[nodiscard]] std::optional<std::string> selected_subfamily_name_from_records(std::span<const NameRecord> records,
                                                                              bool wws);

// The same, "Unknown" and "Regular" when nothing is found.
[[nodiscard]] std::string family_name(std::span<const NameRecord> records, bool wws);
[[nodiscard]] std::string subfamily_name(std::span<const NameRecord> records, bool wws);

}  // namespace glyphmill::tt::name
