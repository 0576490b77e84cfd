#pragma once
// The lossless bitstream's bit reader: fields least significant bit first, refilled eight bytes
// at a time while eight remain. It reads a span, so it has no failing source of its own.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "codecs/webp/native/decoding_error.hpp"

namespace tarnwick::codecs::webp::native {

struct BitReader {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t pos = 0;
    std::uint64_t buf = 0;  // the next bit of the stream is bit 0
    unsigned count = 0;     // valid bits in buf, 0..63; the bits above them are zero

    BitReader() = default;
    explicit BitReader(std::span<const std::uint8_t> bytes) noexcept : data(bytes.data()), size(bytes.size()) {}

    void fill() noexcept {
        if (size - pos >= 8) {
            std::uint64_t v;
            std::memcpy(&v, data + pos, 8);  // little-endian host (asserted in lossless.cpp)
            buf |= v << count;
            pos += (63 - count) >> 3;
            count |= 56;
        } else {
            while (pos < size && count < 56) {
                buf |= std::uint64_t{data[pos++]} << count;
                count += 8;
            }
        }
    }

    void consume(unsigned n) noexcept {
        buf >>= n;
        count -= n;
    }

    // An n-bit field (n <= 32), refilling when the buffer is short.
    [[nodiscard]] decoder::DecodeResult<std::uint32_t> read(unsigned n) noexcept {
        if (count < n) {
            fill();
            if (count < n) return std::unexpected(decoder::DecodingError::BitStreamError);
        }
        const auto v = static_cast<std::uint32_t>(buf & ((std::uint64_t{1} << n) - 1));
        consume(n);
        return v;
    }
};

}  // namespace tarnwick::codecs::webp::native
