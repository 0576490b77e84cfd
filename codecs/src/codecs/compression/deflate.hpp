#pragma once
// The zlib stream writer: header, level check, stored level 0, and the hand-off
// of level 6 to the deflate engine. Rows are the unit of feeding, so the row
// length is part of the input even though the bytes alone define the data.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace tarnwick::codecs::compression::deflate {

// Text of the parameter error for a level above 9 (without a context label).
inline constexpr std::string_view LEVEL_OUTSIDE_RANGE_MESSAGE =
    "invalid compression input: compression level is outside 0..=9";

// Why compress_zlib_png_repeated made no stream.
enum class ZlibWriteError : std::uint8_t {
    LevelOutsideRange,  // a Parameter error with LEVEL_OUTSIDE_RANGE_MESSAGE
    LevelNotBuilt,      // levels 1-5 and 7-9 have no engine in this build yet
};

// One complete zlib stream from row_count rows of row_len bytes
// (data.size() == row_len * row_count) at a level 0..9.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ZlibWriteError> compress_zlib_png_repeated(
    std::span<const std::uint8_t> data, std::size_t row_len, std::size_t row_count, std::uint8_t level);

// Appends one byte-aligned stored block (header byte, LEN, NLEN, data) to out.
// bytes.size() <= 65535.
void write_stored_block(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes, std::uint8_t header);

[[nodiscard]] std::uint32_t adler32(std::span<const std::uint8_t> data) noexcept;

}  // namespace tarnwick::codecs::compression::deflate
