// CRC-32 (ISO 3309 polynomial, as PNG and zlib use it).

#include "codecs/compression/crc32.hpp"

#include <array>

namespace tarnwick::codecs::compression::crc32 {

namespace {

// Slice-by-4 tables: row 0 is the classic byte table, row k advances k more zero bytes.
using Tables = std::array<std::array<std::uint32_t, 256>, 4>;

constexpr Tables make_tables() {
    Tables t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][n] = c;
    }
    for (std::size_t n = 0; n < 256; ++n)
        for (std::size_t k = 1; k < 4; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
    return t;
}

constexpr Tables TABLES = make_tables();
static_assert(TABLES[0][1] == 0x77073096u);

}  // namespace

std::uint32_t update(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept {
    std::uint32_t c = ~crc;
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    for (; i + 4 <= n; i += 4) {
        c ^= std::uint32_t{bytes[i]} | (std::uint32_t{bytes[i + 1]} << 8) | (std::uint32_t{bytes[i + 2]} << 16) |
             (std::uint32_t{bytes[i + 3]} << 24);
        c = TABLES[3][c & 0xFF] ^ TABLES[2][(c >> 8) & 0xFF] ^ TABLES[1][(c >> 16) & 0xFF] ^ TABLES[0][c >> 24];
    }
    for (; i < n; ++i) c = TABLES[0][(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

}  // namespace tarnwick::codecs::compression::crc32
