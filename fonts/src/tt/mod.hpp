#pragma once
// The sfnt table directory of one face, and the face of a collection a face index names.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "../glyphmill_result.hpp"

namespace glyphmill::tt {

// One directory entry, in file order; the checksum is neither kept nor verified.
struct TableRecord {
    std::uint32_t tag = 0;     // the four tag bytes read big-endian
    std::uint32_t offset = 0;  // from the start of the whole file
    std::uint32_t length = 0;
    friend bool operator==(const TableRecord&, const TableRecord&) = default;
};

inline constexpr std::uint32_t SFNT_VERSION_TRUETYPE = 0x00010000;
inline constexpr std::uint32_t SFNT_VERSION_OTTO = 0x4F54544F;
inline constexpr std::uint32_t TTC_TAG = 0x74746366;  // 'ttcf'

// The records of the offset table at directory_offset of the whole file `data`.
[[nodiscard]] Result<std::vector<TableRecord>> parse_table_directory_at(std::span<const std::uint8_t> data,
                                                                        std::uint64_t directory_offset);

// (face count, directory offset) of face `face_index` of a collection; (1, 0) for a single font.
[[nodiscard]] Result<std::pair<std::uint64_t, std::uint64_t>> resolve_face_index(std::span<const std::uint8_t> data,
                                                                                  std::uint64_t face_index);

// The first record with the tag, or none; duplicate tags are kept, the first one counts.
[[nodiscard]] const TableRecord* find_table(std::span<const TableRecord> records, std::uint32_t tag) noexcept;

// The table's bytes when it lies inside the file (offset + length computed without overflow).
[[nodiscard]] std::optional<std::span<const std::uint8_t>> table_bytes(std::span<const std::uint8_t> data,
                                                                       const TableRecord& record) noexcept;

// find_table and table_bytes together: none when the table is missing or out of range.
[[nodiscard]] std::optional<std::span<const std::uint8_t>> find_table_bytes(std::span<const std::uint8_t> data,
                                                                            std::span<const TableRecord> records,
                                                                            std::uint32_t tag) noexcept;

}  // namespace glyphmill::tt
