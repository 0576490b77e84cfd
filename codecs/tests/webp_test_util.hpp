#pragma once
// Builders of WebP files for the WebP tests: RIFF chunks and headers, and a writer of lossless
// bitstreams (fields least significant bit first, prefix code words most significant first).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "test_util.hpp"

namespace tarnwick::test::webp {

inline void le32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void le24(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 3; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline Bytes chunk(const std::string& fourcc, const Bytes& payload) {
    Bytes c(fourcc.begin(), fourcc.end());
    le32(c, static_cast<std::uint32_t>(payload.size()));
    c.insert(c.end(), payload.begin(), payload.end());
    if (payload.size() % 2) c.push_back(0);
    return c;
}

inline Bytes riff(const std::vector<Bytes>& chunks) {
    Bytes body = {'W', 'E', 'B', 'P'};
    for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
    Bytes out = {'R', 'I', 'F', 'F'};
    le32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline Bytes vp8l(std::uint32_t w, std::uint32_t h, bool alpha = false, std::uint32_t version = 0) {
    Bytes p = {0x2F};
    le32(p, (w - 1) | ((h - 1) << 14) | (std::uint32_t{alpha} << 28) | (version << 29));
    p.push_back(0);
    return p;
}

inline Bytes vp8(std::uint32_t w, std::uint32_t h, std::uint32_t partition = 2) {
    Bytes p;
    le24(p, (partition << 5) | 0x10);  // key frame (bit 0 clear), shown
    p.insert(p.end(), {0x9D, 0x01, 0x2A});
    p.push_back(static_cast<std::uint8_t>(w));
    p.push_back(static_cast<std::uint8_t>(w >> 8));
    p.push_back(static_cast<std::uint8_t>(h));
    p.push_back(static_cast<std::uint8_t>(h >> 8));
    p.resize(p.size() + partition, 0);
    return p;
}

inline Bytes vp8x(std::uint32_t w, std::uint32_t h, std::uint8_t flags) {
    Bytes p = {flags, 0, 0, 0};
    le24(p, w - 1);
    le24(p, h - 1);
    return p;
}

inline Bytes anmf(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, const std::vector<Bytes>& inner,
                  std::uint8_t flags = 0) {
    Bytes p;
    le24(p, x / 2);
    le24(p, y / 2);
    le24(p, w - 1);
    le24(p, h - 1);
    le24(p, 100);  // duration
    p.push_back(flags);
    for (const Bytes& c : inner) p.insert(p.end(), c.begin(), c.end());
    return p;
}



// Lossless bitstream pieces over test::BitWriter.
inline constexpr std::array<unsigned, 19> CODE_LENGTH_ORDER = {17, 18, 0, 1, 2, 3, 4, 5, 16, 6,
                                                               7,  8,  9, 10, 11, 12, 13, 14, 15};

// A simple code of one symbol (8-bit form).
inline void simple1(BitWriter& w, unsigned symbol) {
    w.bits(1, 1);
    w.bits(0, 1);
    w.bits(1, 1);
    w.bits(symbol, 8);
}

// A simple code of two symbols: bit 0 decodes `zero`, bit 1 `one`.
inline void simple2(BitWriter& w, unsigned zero, unsigned one) {
    w.bits(1, 1);
    w.bits(1, 1);
    w.bits(1, 1);
    w.bits(zero, 8);
    w.bits(one, 8);
}

// A normal code with the given lengths (0..15 each), written with a code-length code that gives
// the symbols 0..15 four bits each (the code of s is s) and no max_symbol field.
inline void normal(BitWriter& w, const std::vector<unsigned>& lengths) {
    w.bits(0, 1);
    w.bits(15, 4);
    for (unsigned s : CODE_LENGTH_ORDER) w.bits(s <= 15 ? 4 : 0, 3);
    w.bits(0, 1);
    for (unsigned len : lengths) w.code(len, 4);
}

// Canonical code words of a length list, as build_implicit assigns them.
inline std::vector<std::uint32_t> canonical(const std::vector<unsigned>& lengths) {
    std::array<std::uint32_t, 17> count{}, next{};
    for (unsigned l : lengths)
        if (l) ++count[l];
    for (unsigned l = 1; l < 16; ++l) next[l + 1] = (next[l] + count[l]) << 1;
    std::vector<std::uint32_t> codes(lengths.size());
    for (std::size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s]) codes[s] = next[lengths[s]]++;
    return codes;
}

// The 40-bit lossless header.
inline void vp8l_header(BitWriter& w, std::uint32_t width, std::uint32_t height, bool alpha) {
    w.bits(0x2F, 8);
    w.bits(width - 1, 14);
    w.bits(height - 1, 14);
    w.bits(alpha ? 1 : 0, 1);
    w.bits(0, 3);
}

// A whole still lossless file of one colour: no transforms, no cache, five single-symbol codes.
inline Bytes solid_vp8l(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba, bool alpha) {
    BitWriter w;
    vp8l_header(w, width, height, alpha);
    w.bits(0, 1);  // no transform
    w.bits(0, 1);  // no cache
    w.bits(0, 1);  // no meta codes
    for (unsigned v : {unsigned{rgba[1]}, unsigned{rgba[0]}, unsigned{rgba[2]}, unsigned{rgba[3]}, 0u}) simple1(w, v);
    return w.out;
}

// RFC 6386 section 7.3, reading zeros past the end.
struct RfcBoolDecoder {
    explicit RfcBoolDecoder(const Bytes& d) : data(d) {
        value = (next() << 8) | next();
    }
    std::uint32_t next() { return pos < data.size() ? data[pos++] : 0; }
    bool read(std::uint8_t p) {
        const std::uint32_t split = 1 + (((range - 1) * p) >> 8);
        const std::uint32_t big_split = split << 8;
        bool bit = false;
        if (value >= big_split) {
            bit = true;
            range -= split;
            value -= big_split;
        } else {
            range = split;
        }
        while (range < 128) {
            value <<= 1;
            range <<= 1;
            if (++bit_count == 8) {
                bit_count = 0;
                value |= next();
            }
        }
        return bit;
    }
    // The low n bits of a value, most significant first, each with probability 128.
    std::uint32_t literal(int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | (read(128) ? 1 : 0);
        return v;
    }
    const Bytes& data;
    std::size_t pos = 0;
    std::uint32_t value = 0;
    std::uint32_t range = 255;
    int bit_count = 0;
};

}  // namespace tarnwick::test::webp
