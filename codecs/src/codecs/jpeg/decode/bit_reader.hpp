#pragma once
// The bit reader over one entropy-coded segment: unstuffs FF 00, stops at markers and supplies
// zero bits past the segment's end (setting `padded`) instead of failing.
// See also: huffman.hpp (symbol decoding on top of it), decode.cpp (one reader per segment).

#include <cstdint>
#include <span>

namespace tarnwick::codecs::jpeg::decode::bit_reader {

struct BitReader {
    std::span<const std::uint8_t> data;  // the whole input
    std::uint64_t position = 0;          // next byte to read
    std::uint64_t end = 0;               // end of the segment, exclusive; never past data.size()
    std::uint64_t bit_buffer = 0;        // the low bit_count bits are valid, oldest highest
    std::uint32_t bit_count = 0;         // 0..64
    bool padded = false;                 // zero bits were supplied; never cleared

    BitReader(std::span<const std::uint8_t> input, std::uint64_t start, std::uint64_t stop) noexcept
        : data(input),
          position(start),
          end(stop < input.size() ? stop : input.size()) {}

    // Tops up to 49..56 bits; at a marker or the segment's end pads with zeros to 49 bits when
    // fewer than `needed` remain.
    void fill(std::uint32_t needed) noexcept {
        if (bit_count > 48) return;
        while (bit_count <= 48 && position < end) {
            const std::uint8_t b = data[position++];
            if (b != 0xFF) {
                bit_buffer = (bit_buffer << 8) | b;
                bit_count += 8;
                continue;
            }
            while (position < end && data[position] == 0xFF) ++position;
            if (position >= end || data[position] != 0x00) break;  // a marker: stay on its code
            ++position;
            bit_buffer = (bit_buffer << 8) | 0xFF;
            bit_count += 8;
        }
        if (bit_count > 48 || needed <= bit_count) return;
        bit_buffer <<= 49 - bit_count;  // bit_count <= 48 here
        bit_count = 49;
        padded = true;
    }

    // The next n (0..24) bits; the caller has made sure bit_count >= n.
    [[nodiscard]] std::uint32_t peek(std::uint32_t n) const noexcept {
        return static_cast<std::uint32_t>(bit_buffer >> (bit_count - n)) & ((1u << n) - 1);
    }
    void consume(std::uint32_t n) noexcept { bit_count -= n; }
    [[nodiscard]] std::uint32_t take(std::uint32_t n) noexcept {
        const std::uint32_t v = peek(n);
        bit_count -= n;
        return v;
    }
};

}  // namespace tarnwick::codecs::jpeg::decode::bit_reader
