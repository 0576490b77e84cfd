#pragma once
// Classic TIFF header and one image directory (IFD): entries, the value lists of the tags the
// decoder interprets, and the metadata and opaque blocks it keeps. BigTIFF is refused.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "byte_cursor.hpp"
#include "tarnwick_result.hpp"
#include "types.hpp"
#include "decode_policy.hpp"

namespace tarnwick::codecs::tiff::decode {

inline constexpr std::uint16_t MAX_DIRECTORY_ENTRIES = 4'096;

namespace tag {
inline constexpr std::uint16_t IMAGE_WIDTH = 256;
inline constexpr std::uint16_t IMAGE_LENGTH = 257;
inline constexpr std::uint16_t BITS_PER_SAMPLE = 258;
inline constexpr std::uint16_t COMPRESSION = 259;
inline constexpr std::uint16_t PHOTOMETRIC = 262;
inline constexpr std::uint16_t STRIP_OFFSETS = 273;
inline constexpr std::uint16_t SAMPLES_PER_PIXEL = 277;
inline constexpr std::uint16_t ROWS_PER_STRIP = 278;
inline constexpr std::uint16_t STRIP_BYTE_COUNTS = 279;
inline constexpr std::uint16_t PLANAR_CONFIGURATION = 284;
inline constexpr std::uint16_t PREDICTOR = 317;
inline constexpr std::uint16_t COLOR_MAP = 320;
inline constexpr std::uint16_t TILE_WIDTH = 322;
inline constexpr std::uint16_t TILE_LENGTH = 323;
inline constexpr std::uint16_t TILE_OFFSETS = 324;
inline constexpr std::uint16_t TILE_BYTE_COUNTS = 325;
inline constexpr std::uint16_t EXTRA_SAMPLES = 338;
inline constexpr std::uint16_t SAMPLE_FORMAT = 339;
inline constexpr std::uint16_t YCBCR_COEFFICIENTS = 529;
inline constexpr std::uint16_t YCBCR_SUBSAMPLING = 530;
inline constexpr std::uint16_t REFERENCE_BLACK_WHITE = 532;
}  // namespace tag

// Field types whose values the reader widens to u64.
enum class FieldWidth : std::uint8_t { Byte = 1, Short = 3, Long = 4 };

struct Header {
    bool big_endian = false;
    std::uint32_t first_ifd = 0;
};

[[nodiscard]] Result<Header> parse_header(std::span<const std::uint8_t> input);

struct Entry {
    std::uint16_t tag = 0;
    std::uint16_t field_type = 0;
};

// Where a BYTE, SHORT or LONG value list lies in the file; the range is inside the input.
struct ValueDescriptor {
    std::uint64_t count = 0;
    std::uint64_t position = 0;
    std::uint64_t byte_size = 0;
    std::uint16_t tag = 0;
    FieldWidth width = FieldWidth::Byte;
};

// One parsed directory. It borrows the input it was parsed from.
struct Directory {
    std::vector<Entry> entries;
    std::vector<ValueDescriptor> descriptors;
    std::vector<types::OpaqueBlock> opaque_blocks;
    std::vector<types::MetadataBlock> metadata;
    std::span<const std::uint8_t> input;
    std::uint32_t next_ifd = 0;
    bool big_endian = false;

    [[nodiscard]] static Result<Directory> parse(std::span<const std::uint8_t> input, std::uint32_t offset,
                                                 bool big_endian);

    // Bytes the directory itself spans: count field, entries and next offset.
    [[nodiscard]] std::uint64_t byte_length() const noexcept { return 2 + 12 * std::uint64_t{entries.size()} + 4; }
    [[nodiscard]] const ValueDescriptor* descriptor(std::uint16_t t) const noexcept;
    // Field type of the first entry with the tag.
    [[nodiscard]] std::optional<std::uint16_t> field_type(std::uint16_t t) const noexcept;
    // The first descriptor's values widened to u64, or nothing without a descriptor.
    [[nodiscard]] std::optional<std::vector<std::uint64_t>> values(std::uint16_t t) const;
    [[nodiscard]] std::optional<std::uint64_t> one(std::uint16_t t) const noexcept;
    [[nodiscard]] std::uint64_t one_or(std::uint16_t t, std::uint64_t fallback) const noexcept {
        return one(t).value_or(fallback);
    }
    // The stored bytes of the first opaque block with the tag (RATIONAL tags are only kept this way).
    [[nodiscard]] const types::OpaqueBlock* opaque(std::uint16_t t) const noexcept;
    // A u32 in the file's byte order at `at` of `b`, or nothing past its end.
    [[nodiscard]] std::optional<std::uint32_t> read_u32(std::span<const std::uint8_t> b, std::size_t at) const noexcept;

private:
    [[nodiscard]] std::optional<std::uint64_t> read_value(ByteCursor& cur, FieldWidth width) const noexcept;
};

namespace detail {
// Parses without copying any retained block; the directory walks that only count use it.
[[nodiscard]] Result<Directory> parse_directory(std::span<const std::uint8_t> input, std::uint32_t offset,
                                                bool big_endian, bool retain);
}  // namespace detail

}  // namespace tarnwick::codecs::tiff::decode
