#include "codecs/compression/deflate.hpp"

#include <algorithm>

#include "codecs/compression/zlib_ng.hpp"

namespace tarnwick::codecs::compression::deflate {
namespace {

constexpr std::size_t BLOCK_TOKENS = 32767;
constexpr std::size_t STORED_FLUSH_AT = 32768;
constexpr std::size_t MAX_STORED = 65535;

void append_adler(std::vector<std::uint8_t>& out, std::uint32_t adler) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(adler >> shift));
}

// Level 0: stored blocks cut whenever 32 KiB or more are pending after a row.
std::vector<std::uint8_t> compress_stored(std::span<const std::uint8_t> data, std::size_t row_len,
                                          std::size_t row_count) {
    std::vector<std::uint8_t> out{0x78, 0x01};
    out.reserve(2 + data.size() + 5 * (data.size() / STORED_FLUSH_AT + 1) + 4);
    std::size_t start = 0;
    std::size_t end = 0;
    // Rows are clamped to the input, and the tail is cut to the stored-block
    // limit, so a caller whose sizes disagree still gets a valid stream.
    for (std::size_t k = 0; k < row_count && end < data.size(); ++k) {
        end = row_len >= data.size() - end ? data.size() : end + row_len;
        while (end - start >= STORED_FLUSH_AT) {
            const std::size_t n = std::min(end - start, MAX_STORED);
            write_stored_block(out, data.subspan(start, n), 0x00);
            start += n;
        }
    }
    while (data.size() - start > MAX_STORED) {
        write_stored_block(out, data.subspan(start, MAX_STORED), 0x00);
        start += MAX_STORED;
    }
    write_stored_block(out, data.subspan(start), 0x01);
    append_adler(out, adler32(data));
    return out;
}

}  // namespace

void write_stored_block(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes, std::uint8_t header) {
    const auto len = static_cast<std::uint16_t>(bytes.size());
    const auto nlen = static_cast<std::uint16_t>(~len);
    out.push_back(header);
    out.push_back(static_cast<std::uint8_t>(len));
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(nlen));
    out.push_back(static_cast<std::uint8_t>(nlen >> 8));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Without a token the checksum has no checkpoint, so it cannot fail.
std::uint32_t adler32(std::span<const std::uint8_t> data) noexcept { return *adler32_with_optional_token(data, nullptr); }

std::expected<std::vector<std::uint8_t>, ZlibWriteError> compress_zlib_png_repeated(
    std::span<const std::uint8_t> data, std::size_t row_len, std::size_t row_count, std::uint8_t level) {
    if (level > 9) return std::unexpected(ZlibWriteError::LevelOutsideRange);
    switch (level) {
        case 0: return compress_stored(data, row_len, row_count);
        case 6: return zlib_ng::compress_level6_repeated(data, row_len, row_count, BLOCK_TOKENS);
        default: return std::unexpected(ZlibWriteError::LevelNotBuilt);
    }
}

}  // namespace tarnwick::codecs::compression::deflate
