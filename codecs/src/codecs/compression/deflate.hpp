#pragma once
// zlib streams: the decoder (deflate.cpp) and the writer (deflate_writer.cpp).
// Every decode call is bounded by the caller's output limit and never grows
// the output past it; the work token is consulted at block and 1 KiB granularity.

#include <cstddef>
#include <string_view>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "codecs/error.hpp"
#include "tarnwick_result.hpp"

namespace tarnwick::codecs::compression::deflate {

struct Inflated {
    std::vector<std::uint8_t> bytes;
    bool limit_reached = false;  // stopped at the limit while the stream had more to give
};

// Reads DEFLATE bits least significant first over the data between the zlib header and trailer.
class Inflater;

class BitCursor {
public:
    explicit BitCursor(std::span<const std::uint8_t> data) noexcept : data_(data), total_(data.size()) {}
    // The concatenation of `segments`, read through a staging buffer of STAGE bytes unless
    // there is only one.
    explicit BitCursor(std::vector<std::span<const std::uint8_t>> segments);
    static constexpr std::size_t STAGE = 65536;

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
    // Whether segments remain beyond the staged bytes.
    [[nodiscard]] bool more() const noexcept { return next_ < segments_.size(); }
    // Moves the unread staged bytes to the front of the stage and fills it up from the segments.
    void restage() noexcept;

private:
    friend class Inflater;
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    std::uint64_t bits_ = 0;
    unsigned count_ = 0;
    std::uint64_t total_ = 0;
    std::vector<std::span<const std::uint8_t>> segments_;
    std::size_t next_ = 0;         // the first segment not wholly staged
    std::size_t next_offset_ = 0;  // and how much of it is
    std::vector<std::uint8_t> stage_;
};

// Canonical Huffman code in two-level lookup tables (10-bit primary, sub-tables below it).
class Huffman {
public:
    static constexpr unsigned PRIMARY_BITS = 10;

    [[nodiscard]] static Result<Huffman> from_lengths(std::span<const std::uint8_t> lengths);
    // A table that owns no code, so every decode fails: the distance table of an all-literal block.
    [[nodiscard]] static Huffman without_codes();
    [[nodiscard]] Result<std::uint16_t> decode(BitCursor& cur) const;

    // Entry: bits 0-15 symbol or sub-table offset, 16-23 code length (sub-table bits for a link),
    // bit 24 link flag; a zero length marks a bit pattern no code owns.
    [[nodiscard]] const std::vector<std::uint32_t>& table() const noexcept { return table_; }
    [[nodiscard]] std::uint8_t max_len() const noexcept { return max_len_; }

private:
    std::vector<std::uint32_t> table_;
    std::uint8_t max_len_ = 0;
};

// The first hlit lengths build the literal/length table, the rest the distance table; distance
// lengths that are all zero give a table without codes (valid while the block holds only literals).
[[nodiscard]] Result<std::pair<Huffman, Huffman>> build_dynamic_tables(std::span<const std::uint8_t> lengths,
                                                                       std::size_t hlit);

[[nodiscard]] Result<Inflated> decompress_zlib_with_limit_and_token(std::span<const std::uint8_t> input,
                                                                    std::uint64_t limit,
                                                                    const error::WorkToken* token);

// Receives inflated bytes in order; a failure it returns stops the inflation.
using InflateSink = std::function<Status(std::span<const std::uint8_t>)>;

struct StreamedInflate {
    std::uint64_t total = 0;     // bytes handed to the sink
    bool limit_reached = false;  // as in Inflated
};

inline constexpr std::size_t MIN_INFLATE_PIECE = 512;

// The same stream, limit and errors as decompress_zlib_with_limit_and_token, but the output
// goes to `sink` in non-empty pieces of at most `piece` (at least MIN_INFLATE_PIECE) plus
// 32 KiB bytes, so only that much and the 32 KiB window are held at a time.
[[nodiscard]] Result<StreamedInflate> inflate_zlib_in_pieces(std::span<const std::uint8_t> input, std::uint64_t limit,
                                                             std::size_t piece, const InflateSink& sink,
                                                             const error::WorkToken* token);
// The same over a stream stored in several segments (PNG image data chunks), read in place.
[[nodiscard]] Result<StreamedInflate> inflate_zlib_in_pieces(std::span<const std::span<const std::uint8_t>> input,
                                                             std::uint64_t limit, std::size_t piece,
                                                             const InflateSink& sink, const error::WorkToken* token);

[[nodiscard]] Result<std::uint32_t> adler32_with_optional_token(std::span<const std::uint8_t> bytes,
                                                                const error::WorkToken* token);
// The running checksum `adler` continued over `bytes`.
[[nodiscard]] Result<std::uint32_t> adler32_continue_with_optional_token(std::uint32_t adler,
                                                                         std::span<const std::uint8_t> bytes,
                                                                         const error::WorkToken* token);
// The checksum's inner loop: 16 bytes a step in SSE2 lanes, or 32 with AVX2
// where the processor has it (chosen once at start; tests force either).
enum class Adler32Kernel : std::uint8_t { Vector = 1, Avx2 = 2 };
[[nodiscard]] bool adler32_kernel_available(Adler32Kernel kernel) noexcept;
// Makes `kernel` the one used if available; returns the one used before.
Adler32Kernel force_adler32_kernel(Adler32Kernel kernel) noexcept;

// ---------------------------------------------------------------------------
// The zlib stream writer: header, level check, stored level 0, and the hand-off
// of level 6 to the deflate engine. Rows are the unit of feeding, so the row
// length is part of the input even though the bytes alone define the data.

// Text of the parameter error for a level above 9 (without a context label).
inline constexpr std::string_view LEVEL_OUTSIDE_RANGE_MESSAGE =
    "invalid compression input: compression level is outside 0..=9";

// One complete zlib stream from row_count rows of row_len bytes
// (data.size() == row_len * row_count) at a level 0..9. A level above 9 is a
// Parameter error. Without a token nothing else can fail; with one, a
// checkpoint may stop it (the partial stream is dropped). Both write the same bytes.
[[nodiscard]] Result<std::vector<std::uint8_t>> compress_zlib_png_repeated(std::span<const std::uint8_t> data,
                                                                          std::size_t row_len, std::size_t row_count,
                                                                          std::uint8_t level,
                                                                          const error::WorkToken* token = nullptr);

// Appends one byte-aligned stored block (header byte, LEN, NLEN, data) to out.
// bytes.size() <= 65535.
void write_stored_block(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes, std::uint8_t header);
// The same, copying the data in pieces of at most 1024 bytes with a checkpoint after each.
[[nodiscard]] Status write_stored_block_bounded_with_token(std::vector<std::uint8_t>& out,
                                                           std::span<const std::uint8_t> bytes, std::uint8_t header,
                                                           const error::WorkToken* token);

[[nodiscard]] std::uint32_t adler32(std::span<const std::uint8_t> data) noexcept;
// A checkpoint before each run of 5552 bytes and one after the last.
[[nodiscard]] Result<std::uint32_t> adler32_with_token(std::span<const std::uint8_t> data,
                                                       const error::WorkToken* token);

}  // namespace tarnwick::codecs::compression::deflate
