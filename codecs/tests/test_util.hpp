#pragma once
// Helpers shared by the codec tests: fixture files and a small bit writer for crafted streams.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tarnwick::test {

using Bytes = std::vector<std::uint8_t>;

inline std::string fixture_path(const std::string& rel) { return std::string(TARNWICK_FIXTURES) + "/" + rel; }

inline Bytes read_fixture(const std::string& rel) {
    std::ifstream f(fixture_path(rel), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Writes DEFLATE bits least significant first; Huffman codes go most significant first.
struct BitWriter {
    Bytes out;
    unsigned nbits = 0;
    void bits(std::uint32_t v, unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
            if (nbits % 8 == 0) out.push_back(0);
            if ((v >> i) & 1) out.back() |= static_cast<std::uint8_t>(1u << (nbits % 8));
            ++nbits;
        }
    }
    void code(std::uint32_t c, unsigned len) {
        for (unsigned i = len; i-- > 0;) bits((c >> i) & 1, 1);
    }
    // Fixed-code literal/length symbol.
    void fixed(unsigned sym) {
        if (sym < 144) code(0x30 + sym, 8);
        else if (sym < 256) code(0x190 + sym - 144, 9);
        else if (sym < 280) code(sym - 256, 7);
        else code(0xC0 + sym - 280, 8);
    }
};

inline std::uint32_t adler32(const Bytes& b) {
    std::uint32_t a = 1, s = 0;
    for (std::uint8_t x : b) {
        a = (a + x) % 65521;
        s = (s + a) % 65521;
    }
    return (s << 16) | a;
}

// zlib framing around DEFLATE data, with the Adler-32 of `raw` as trailer.
inline Bytes zlib_wrap(const Bytes& deflate, const Bytes& raw) {
    Bytes z;
    z.reserve(deflate.size() + 6);
    z.push_back(0x78);
    z.push_back(0x9C);
    for (std::uint8_t b : deflate) z.push_back(b);
    const std::uint32_t s = adler32(raw);
    for (int i = 3; i >= 0; --i) z.push_back(static_cast<std::uint8_t>(s >> (8 * i)));
    return z;
}

}  // namespace tarnwick::test
