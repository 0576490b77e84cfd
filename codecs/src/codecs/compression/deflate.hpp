#pragma once
// zlib/DEFLATE decoder. Every call is bounded by the caller's output limit and never grows
// the output past it; the work token is consulted at block and 1 KiB granularity.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "codecs/error.hpp"
#include "result.hpp"

namespace tarnwick::codecs::compression::deflate {

struct Inflated {
    std::vector<std::uint8_t> bytes;
    bool limit_reached = false;  // stopped at the limit while the stream had more to give
};

// Reads DEFLATE bits least significant first over the data between the zlib header and trailer.
class Inflater;

class BitCursor {
public:
    explicit BitCursor(std::span<const std::uint8_t> data) noexcept : data_(data) {}

    // Loads whole bytes until at least 57 bits are buffered or the data ends.
    void refill() noexcept;
    [[nodiscard]] std::uint64_t peek() const noexcept { return bits_; }
    [[nodiscard]] unsigned available() const noexcept { return count_; }
    void consume(unsigned n) noexcept {
        bits_ >>= n;
        count_ -= n;
    }
    // n <= 32 bits, or NeedMore when the data runs out.
    [[nodiscard]] Result<std::uint32_t> bits(unsigned n);
    // Drops the bits up to the next byte boundary and hands back the unread bytes' position.
    [[nodiscard]] std::size_t align_to_byte() noexcept;
    void seek_byte(std::size_t pos) noexcept {
        pos_ = pos;
        bits_ = 0;
        count_ = 0;
    }
    [[nodiscard]] std::span<const std::uint8_t> data() const noexcept { return data_; }
    [[nodiscard]] error::CodecError past_end() const;

private:
    friend class Inflater;
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    std::uint64_t bits_ = 0;
    unsigned count_ = 0;
};

// Canonical Huffman code in two-level lookup tables (10-bit primary, sub-tables below it).
class Huffman {
public:
    static constexpr unsigned PRIMARY_BITS = 10;

    [[nodiscard]] static Result<Huffman> from_lengths(std::span<const std::uint8_t> lengths);
    [[nodiscard]] Result<std::uint16_t> decode(BitCursor& cur) const;

    // Entry: bits 0-15 symbol or sub-table offset, 16-23 code length (sub-table bits for a link),
    // bit 24 link flag; a zero length marks a bit pattern no code owns.
    [[nodiscard]] const std::vector<std::uint32_t>& table() const noexcept { return table_; }
    [[nodiscard]] std::uint8_t max_len() const noexcept { return max_len_; }

private:
    std::vector<std::uint32_t> table_;
    std::uint8_t max_len_ = 0;
};

// The first hlit lengths build the literal/length table, the rest the distance table.
[[nodiscard]] Result<std::pair<Huffman, Huffman>> build_dynamic_tables(std::span<const std::uint8_t> lengths,
                                                                       std::size_t hlit);

[[nodiscard]] Result<Inflated> decompress_zlib_with_limit_and_token(std::span<const std::uint8_t> input,
                                                                    std::uint64_t limit,
                                                                    const error::WorkToken* token);

[[nodiscard]] Result<std::uint32_t> adler32_with_optional_token(std::span<const std::uint8_t> bytes,
                                                                const error::WorkToken* token);

}  // namespace tarnwick::codecs::compression::deflate
