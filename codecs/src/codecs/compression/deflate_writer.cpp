// The zlib stream writer: header, level dispatch onto the deflate engine, Adler-32 trailer.

#include "codecs/compression/deflate.hpp"

#include <limits>
#include <algorithm>
#include <string>

#include "codecs/compression/zlib_ng.hpp"

namespace tarnwick::codecs::compression::deflate {
namespace {

using zlib_ng::checkpoint;

// Compresses a byte buffer, seen as rows of equal length, into one complete zlib stream: a
// two-byte header, deflate blocks and a big-endian Adler-32 of the input. The public entry checks
// the level, then sends 0 to the stored-block writer here, 6 to the engine's row stream and the
// others through a second switch. Row sizes set where blocks are cut or matching pauses, and input
// that no row covers is still written at the end. A work token, when given, is polled along the
// way, and a failed poll abandons the partial stream.
constexpr std::size_t BLOCK_TOKENS = 32767;
constexpr std::size_t STORED_FLUSH_AT = 32768;
constexpr std::size_t MAX_STORED = 65535;
constexpr std::size_t MIN_LOOKAHEAD = 262;

// Header byte, LEN and NLEN; LEN is the low 16 bits of the byte count.
void put_stored_header(std::vector<std::uint8_t>& out, std::size_t count, std::uint8_t header) {
    const auto len = static_cast<std::uint16_t>(count);
    // NLEN is the one's complement that a decoder checks LEN against: 5 bytes give 05 00 FA FF. A
    // count above 65535 would be cut by the cast above, so callers split longer data first.
    const auto nlen = static_cast<std::uint16_t>(~len);
    out.push_back(header);
    out.push_back(static_cast<std::uint8_t>(len));
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(nlen));
    out.push_back(static_cast<std::uint8_t>(nlen >> 8));
}

// Most significant byte first, the opposite order to LEN and NLEN.
void append_adler(std::vector<std::uint8_t>& out, std::uint32_t adler) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(adler >> shift));
}

Status stored_block(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes, std::uint8_t header,
                    const error::WorkToken* token) {
    if (token == nullptr) {
        write_stored_block(out, bytes, header);
        return {};
    }
    return write_stored_block_bounded_with_token(out, bytes, header, token);
}

// Level 0: stored blocks cut whenever 32 KiB or more are pending after a row.
Result<std::vector<std::uint8_t>> compress_stored(std::span<const std::uint8_t> data, std::size_t row_len,
                                                  std::size_t row_count, const error::WorkToken* token) {
    TW_TRY_VOID(checkpoint(token));
    std::vector<std::uint8_t> out{0x78, 0x01};
    // An upper bound: header, data, 5 bytes per block header, trailer. Each block but the last
    // holds at least 32768 bytes, so 100000 bytes need at most 3 + 1 blocks.
    out.reserve(2 + data.size() + 5 * (data.size() / STORED_FLUSH_AT + 1) + 4);
    std::size_t start = 0;
    std::size_t end = 0;
    // Rows are clamped to the input, and the tail is cut to the stored-block
    // limit, so a caller whose sizes disagree still gets a valid stream.
    for (std::size_t k = 0; k < row_count && end < data.size(); ++k) {
        TW_TRY_VOID(checkpoint(token));
        // Compared by subtraction because end + row_len could overflow for a huge row_len; the
        // loop condition keeps data.size() - end above zero.
        end = row_len >= data.size() - end ? data.size() : end + row_len;
        while (end - start >= STORED_FLUSH_AT) {
            TW_TRY_VOID(checkpoint(token));
            // Rows of 20000 bytes give a block of 40000 after every second row; a single row of
            // 70000 gives one of 65535 and leaves 4465 pending.
            const std::size_t n = std::min(end - start, MAX_STORED);
            TW_TRY_VOID(stored_block(out, data.subspan(start, n), 0x00, token));
            start += n;
        }
    }
    TW_TRY_VOID(checkpoint(token));
    // Runs only when the rows covered too little of the input, since the loop above leaves under
    // 32768 bytes pending of what they did cover.
    while (data.size() - start > MAX_STORED) {
        TW_TRY_VOID(checkpoint(token));
        TW_TRY_VOID(stored_block(out, data.subspan(start, MAX_STORED), 0x00, token));
        start += MAX_STORED;
    }
    // Header 0x01 marks the final block, which a deflate stream must have, so it is written even
    // when nothing is left: empty input gives 01 00 00 FF FF.
    TW_TRY_VOID(stored_block(out, data.subspan(start), 0x01, token));
    append_adler(out, TW_TRY(adler32_with_token(data, token)));
    return out;
}

// Level 1: one hash candidate per position, written as fixed codes while it
// matches: a block holding the tokens made while rows arrive (opened by the
// first of them), then a final block with those of the finishing pass.
template <class Head>
Result<std::vector<std::uint8_t>> compress_quick_with(std::span<const std::uint8_t> data, std::size_t row_len,
                                                      std::size_t row_count, const error::WorkToken* token) {
    // No token covers fewer bits than 9 a byte, nor a block's header and end fewer than 10.
    const auto room = [](std::size_t bytes) { return 9 * bytes + 20; };
    std::vector<Head> head(65536, 0);
    zlib_ng::BitWriter w(std::vector<std::uint8_t>{0x78, 0x01});
    bool open = false;
    std::size_t pos = 0;
    std::size_t end = 0;
    for (std::size_t k = 0; k < row_count && end < data.size(); ++k) {
        TW_TRY_VOID(checkpoint(token));
        if (pos != 0) {
            TW_TRY_VOID(checkpoint(token));
            zlib_ng::quick_insert_level1(data, pos - 1, head);
        }
        end = row_len >= data.size() - end ? data.size() : end + row_len;
        // Short rows gather until enough is pending: with rows of 100 bytes the first run happens
        // at 300. Nothing is lost by skipping, because pos stays put and the finishing pass takes
        // what remains.
        if (end - pos < MIN_LOOKAHEAD) continue;
        zlib_ng::WideBitWriter wide(w, room(end - pos));
        // Three bits, lowest first: 0 for not final, then type 1, fixed codes. Later rows add to
        // the same block, so this is written once.
        if (!open) wide.write_bits(2, 3);
        open = true;
        TW_TRY_VOID(zlib_ng::put_level1_while(data, end, MIN_LOOKAHEAD, pos, head, wide, token));
    }
    end = data.size();
    {
        // The 7 bits are for the end code of the rows' block. The braces end this writer before w
        // is aligned and appended to directly.
        zlib_ng::WideBitWriter wide(w, room(end - pos) + 7);
        if (open) wide.write_bits(0, 7);  // the end of the block of the rows
        // The final bit is set this time. The limit of 1 in place of 262 lets tokens run to the
        // last byte.
        wide.write_bits(3, 3);
        TW_TRY_VOID(zlib_ng::put_level1_while(data, end, 1, pos, head, wide, token));
        wide.write_bits(0, 7);
    }
    TW_TRY_VOID(checkpoint(token));
    head = {};
    TW_TRY_VOID(checkpoint(token));
    w.align();
    append_adler(w.bytes, TW_TRY(adler32_with_token(data, token)));
    return std::move(w.bytes);
}

// Heads of 32 bits while every position fits in them.
Result<std::vector<std::uint8_t>> compress_quick(std::span<const std::uint8_t> data, std::size_t row_len,
                                                 std::size_t row_count, const error::WorkToken* token) {
    if (data.size() <= std::numeric_limits<std::uint32_t>::max())
        return compress_quick_with<std::uint32_t>(data, row_len, row_count, token);
    return compress_quick_with<std::size_t>(data, row_len, row_count, token);
}

// Parameters of levels 2 to 4: chain, nice, insert limit, fast insertion.
struct EarlyLevel {
    std::size_t chain, nice, insert_limit;
    bool fast;
};
// Indexed by level - 2, so level 3 reads {6, 16, 6, false}.
constexpr EarlyLevel EARLY_LEVELS[] = {{4, 8, 4, true}, {6, 16, 6, false}, {24, 32, 12, false}};

// Parameters of levels 7 and 8: lazy, good, nice, chain.
struct SlowLevel {
    std::size_t lazy, good, nice, chain;
};
// Indexed by level - 7, so level 8 reads lazy 128, good 32, nice 258, chain 1024.
constexpr SlowLevel SLOW_LEVELS[] = {{32, 8, 128, 256}, {128, 32, 258, 1024}};

// Takes the levels the entry point does not handle itself, 1 to 5 and 7 to 9. Level 9 is the
// default branch, so a 0 or 6 passed here would also be compressed as 9.
Result<std::vector<std::uint8_t>> compress_other_level(std::span<const std::uint8_t> data, std::size_t row_len,
                                                       std::size_t row_count, std::uint8_t level,
                                                       const error::WorkToken* token) {
    switch (level) {
        case 1: return compress_quick(data, row_len, row_count, token);
        case 2:
        case 3:
        case 4: {
            const EarlyLevel& p = EARLY_LEVELS[level - 2];
            const auto tokens = TW_TRY(zlib_ng::tokenize_early_matcher_with_token(
                data, row_len, row_count, p.chain, p.nice, p.insert_limit, p.fast, token));
            return zlib_ng::finish_zlib_stream(0x5E, tokens, data, BLOCK_TOKENS, token);
        }
        case 5: {
            const auto tokens = TW_TRY(zlib_ng::tokenize_medium_rows_with(data, row_len, row_count, 32, 32, token));
            return zlib_ng::finish_zlib_stream(0x5E, tokens, data, BLOCK_TOKENS, token);
        }
        case 7:
        case 8: {
            const SlowLevel& p = SLOW_LEVELS[level - 7];
            return zlib_ng::compress_slow_level_with_token(data, row_len, row_count, p.lazy, p.good, p.nice,
                                                           p.chain, token);
        }
        default: return zlib_ng::compress_level9_with_token(data, row_len, row_count, token);
    }
}

}  // namespace

// The header goes out as a whole byte, so out must end on a byte boundary of the stream, with no
// bits of an earlier block pending.
void write_stored_block(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes, std::uint8_t header) {
    put_stored_header(out, bytes.size(), header);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Gives the same bytes as write_stored_block, copied 1024 at a time. If a checkpoint fails, out
// already holds a LEN that may promise more than was copied, so the caller must drop it.
Status write_stored_block_bounded_with_token(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes,
                                             std::uint8_t header, const error::WorkToken* token) {
    put_stored_header(out, bytes.size(), header);
    constexpr std::size_t PIECE = 1024;
    for (std::size_t pos = 0; pos < bytes.size(); pos += PIECE) {
        const auto piece = bytes.subspan(pos, std::min(PIECE, bytes.size() - pos));
        out.insert(out.end(), piece.begin(), piece.end());
        TW_TRY_VOID(checkpoint(token));
    }
    return {};
}

// Without a token the checksum has no checkpoint, so it cannot fail.
std::uint32_t adler32(std::span<const std::uint8_t> data) noexcept { return *adler32_with_optional_token(data, nullptr); }

Result<std::uint32_t> adler32_with_token(std::span<const std::uint8_t> data, const error::WorkToken* token) {
    return adler32_with_optional_token(data, token);
}

Result<std::vector<std::uint8_t>> compress_zlib_png_repeated(std::span<const std::uint8_t> data, std::size_t row_len,
                                                             std::size_t row_count, std::uint8_t level,
                                                             const error::WorkToken* token) {
    // Polled before the level check, so a failing checkpoint is reported even when the level is
    // also invalid.
    TW_TRY_VOID(checkpoint(token));
    if (level > 9) return std::unexpected(error::CodecError::parameter(std::string(LEVEL_OUTSIDE_RANGE_MESSAGE)));
    std::vector<std::uint8_t> stream;
    switch (level) {
        case 0: stream = TW_TRY(compress_stored(data, row_len, row_count, token)); break;
        case 6:
            stream = token == nullptr
                         ? zlib_ng::compress_level6_repeated(data, row_len, row_count, BLOCK_TOKENS)
                         : TW_TRY(zlib_ng::compress_level6_repeated_with(data, row_len, row_count, BLOCK_TOKENS,
                                                                         token));
            break;
        default: stream = TW_TRY(compress_other_level(data, row_len, row_count, level, token)); break;
    }
    TW_TRY_VOID(checkpoint(token));
    return stream;
}

}  // namespace tarnwick::codecs::compression::deflate
