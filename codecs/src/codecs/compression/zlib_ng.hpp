#pragma once
// The deflate engine: a matcher turns the input into tokens, the block writer
// turns tokens into RFC 1951 blocks. Every choice that shapes the output (row
// feeding, block cuts, block type, Huffman lengths and their tie-breaks) is
// fixed, so a given input and row length always give the same bytes.
//
// The input is fed one row at a time as a streaming compressor would see it,
// so the row length changes the tokens even though the bytes are the same.

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codecs/error.hpp"
#include "tarnwick_result.hpp"

namespace tarnwick::codecs::compression::zlib_ng {

namespace detail {
// Number of equal leading bytes of a and b, at most max_len; reads no byte at
// or past max_len (whole words first, then single bytes).
[[nodiscard]] inline std::size_t common_prefix(const std::uint8_t* a, const std::uint8_t* b, std::size_t max_len) noexcept {
    std::size_t n = 0;
#if defined(__SSE2__)
    // Long matches (flat areas run to 258) go 16 bytes a step.
    while (n + 16 <= max_len) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + n));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + n));
        const auto same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
        if (same != 0xFFFFu) return n + static_cast<std::size_t>(std::countr_zero(~same));
        n += 16;
    }
#endif
    while (n + 8 <= max_len) {
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        std::memcpy(&x, a + n, 8);
        std::memcpy(&y, b + n, 8);
        if (x != y) {
            const std::uint64_t d = x ^ y;
            const int bit = std::endian::native == std::endian::little ? std::countr_zero(d) : std::countl_zero(d);
            return n + static_cast<std::size_t>(bit / 8);
        }
        n += 8;
    }
    while (n < max_len && a[n] == b[n]) ++n;
    return n;
}

}  // namespace detail

// Every operation comes in two forms that write the same bytes: one without a
// work token, which cannot fail, and one taking an optional token, which runs
// checkpoints and stops at the first Cancelled or WorkBudgetExceeded.

// One work-budget checkpoint; free when there is no token.
[[nodiscard]] inline Status checkpoint(const error::WorkToken* token) {
    if (token == nullptr) return {};
    return error::check_cancelled(token);
}

// One element of a token list: a literal byte, or a match of 3..258 bytes at
// distance 1..32768. length == 0 marks a literal, whose byte is in `value`.
struct DeflateToken {
    std::uint16_t length = 0;
    std::uint16_t value = 0;

    [[nodiscard]] static constexpr DeflateToken literal(std::uint8_t byte) noexcept {
        return {0, byte};
    }
    [[nodiscard]] static constexpr DeflateToken match(std::size_t length, std::size_t distance) noexcept {
        return {static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(distance)};
    }
    [[nodiscard]] constexpr bool is_literal() const noexcept { return length == 0; }
    [[nodiscard]] constexpr std::uint8_t byte() const noexcept { return static_cast<std::uint8_t>(value); }
    // Distance of a match; 32768 is stored as 0x8000, which fits.
    [[nodiscard]] constexpr std::size_t distance() const noexcept { return value; }
    // Input bytes the token covers.
    [[nodiscard]] constexpr std::size_t covered() const noexcept { return length == 0 ? 1 : length; }

    friend constexpr bool operator==(DeflateToken, DeflateToken) = default;
};

// LSB-first bit writer. Whole bytes go to `bytes` as soon as they are complete,
// so between calls at most seven bits wait in bit_buf.
class BitWriter {
public:
    BitWriter() = default;
    explicit BitWriter(std::vector<std::uint8_t> prefix) : bytes(std::move(prefix)) {}

    // Writes the low n bits of value (n <= 16), bit 0 first.
    void write_bits(std::uint32_t value, unsigned n) {
        acc_ |= value << bit_count;
        bit_count = static_cast<std::uint8_t>(bit_count + n);
        while (bit_count >= 8) {
            bytes.push_back(static_cast<std::uint8_t>(acc_));
            acc_ >>= 8;
            bit_count = static_cast<std::uint8_t>(bit_count - 8);
        }
        bit_buf = static_cast<std::uint8_t>(acc_);
    }

    // Appends the pending partial byte, if any, and starts at a byte boundary.
    void align() {
        if (bit_count != 0) bytes.push_back(bit_buf);
        acc_ = 0;
        bit_buf = 0;
        bit_count = 0;
    }

    std::vector<std::uint8_t> bytes;
    std::uint8_t bit_buf = 0;
    std::uint8_t bit_count = 0;

private:
    friend class WideBitWriter;
    std::uint32_t acc_ = 0;
};

// The same bits as a BitWriter for a run of at most `max_bits` bits, written
// through a 64-bit register into room made in advance: no capacity check and
// no byte loop per code. The writer is lent out and gets its state back at the end.
class WideBitWriter {
public:
    WideBitWriter(BitWriter& w, std::size_t max_bits) : w_(w), acc_(w.acc_ & 0xFF), n_(w.bit_count) {
        start_ = w.bytes.size();
        w.bytes.resize(start_ + max_bits / 8 + 16);
        at_ = start_;
    }
    WideBitWriter(const WideBitWriter&) = delete;
    WideBitWriter& operator=(const WideBitWriter&) = delete;
    ~WideBitWriter() {
        while (n_ >= 8) {
            w_.bytes[at_++] = static_cast<std::uint8_t>(acc_);
            acc_ >>= 8;
            n_ -= 8;
        }
        w_.bytes.erase(w_.bytes.begin() + static_cast<std::ptrdiff_t>(at_), w_.bytes.end());  // within the room made
        w_.acc_ = static_cast<std::uint32_t>(acc_);
        w_.bit_buf = static_cast<std::uint8_t>(acc_);
        w_.bit_count = static_cast<std::uint8_t>(n_);
    }

    // The low n bits of value (n <= 16), bit 0 first.
    void write_bits(std::uint32_t value, unsigned n) noexcept { put(value, n); }

    // The writer's state as a value: a loop that keeps it in a local gets it
    // in registers, where the byte stores (which may alias any member) cannot
    // force it back to memory after every put.
    struct Cursor {
        std::uint64_t acc;
        unsigned n;
        std::uint8_t* out;

        // The low n bits of value (n <= 56), bit 0 first: the register is
        // stored whole and the pointer moves past the complete bytes, so at
        // most seven bits stay behind and no put branches.
        void put(std::uint64_t value, unsigned count) noexcept {
            acc |= value << n;
            n += count;
            if constexpr (std::endian::native == std::endian::little) {
                // A store through an aliasing type, so the register's address is never taken.
                using Unaligned64 [[gnu::may_alias, gnu::aligned(1)]] = std::uint64_t;
                *reinterpret_cast<Unaligned64*>(out) = acc;
            } else {
                for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(acc >> (8 * i));
            }
            out += n >> 3;
            acc >>= n & ~7u;
            n &= 7;
        }
    };
    [[nodiscard]] Cursor cursor() noexcept { return {acc_, n_, w_.bytes.data() + at_}; }
    void resume(const Cursor& c) noexcept {
        acc_ = c.acc;
        n_ = c.n;
        at_ = static_cast<std::size_t>(c.out - w_.bytes.data());
    }

    // The low n bits of value (n <= 56), bit 0 first.
    void put(std::uint64_t value, unsigned n) noexcept {
        Cursor c = cursor();
        c.put(value, n);
        resume(c);
    }

private:
    BitWriter& w_;
    std::uint64_t acc_;
    unsigned n_;
    std::size_t start_ = 0;
    std::size_t at_ = 0;
};

// Fixed description of one kind of Huffman tree.
struct TreeDesc {
    std::size_t elems;
    unsigned max_length;
    std::span<const std::uint8_t> extra_bits;
    std::size_t extra_base;
    bool has_static;  // literal/length and distance trees carry fixed-code lengths
};

inline constexpr std::size_t L_CODES = 286;
inline constexpr std::size_t D_CODES = 30;
inline constexpr std::size_t BL_CODES = 19;

const TreeDesc& literal_desc() noexcept;
const TreeDesc& distance_desc() noexcept;
const TreeDesc& codelength_desc() noexcept;

struct TreeNode {
    std::uint32_t freq = 0;
    std::uint16_t len = 0;
    std::uint16_t code = 0;  // bit-reversed, valid when len > 0
    std::size_t dad = 0;
    std::uint8_t depth = 0;
};

struct BuiltTree {
    std::vector<TreeNode> nodes;  // 2 * elems + 1; leaves first
    int max_code = -1;
    std::int64_t opt_len = 0;     // this tree's share of the dynamic-block bit cost
    std::int64_t static_len = 0;  // its share of the fixed-block bit cost
};

// Builds length-limited codes from frequencies (freqs.size() == desc.elems).
[[nodiscard]] BuiltTree build_tree(const TreeDesc& desc, std::span<const std::uint32_t> freqs);

// Restores the heap property downward from index k of a 1-based heap.
void pq_down(std::span<std::size_t> heap, std::size_t heap_len, std::span<const TreeNode> nodes,
             std::size_t k);

// Adds the code-length symbols that sending this tree uses to bl_freq.
void scan_tree_with(std::span<const TreeNode> nodes, int max_code, std::span<std::uint32_t, BL_CODES> bl_freq);
[[nodiscard]] Status scan_tree_with(std::span<const TreeNode> nodes, int max_code,
                                    std::span<std::uint32_t, BL_CODES> bl_freq, const error::WorkToken* token);
// Writes the tree's code lengths with the code-length code.
void send_tree_with(std::span<const TreeNode> nodes, int max_code, const BuiltTree& bl_tree, BitWriter& w);
[[nodiscard]] Status send_tree_with(std::span<const TreeNode> nodes, int max_code, const BuiltTree& bl_tree,
                                    BitWriter& w, const error::WorkToken* token);
// HLIT, HDIST, HCLEN, the code-length code lengths, then both trees.
[[nodiscard]] Status send_trees_with(const BuiltTree& lit, const BuiltTree& dist, const BuiltTree& bl,
                                     std::size_t max_blindex, BitWriter& w, const error::WorkToken* token);
// The tokens with the block's codes (no end-of-block code).
[[nodiscard]] Status emit_tokens_with(std::span<const DeflateToken> tokens, const BuiltTree& lit,
                                      const BuiltTree& dist, BitWriter& w, const error::WorkToken* token);
// The end-of-block code.
void send_code(BitWriter& w, const BuiltTree& lit);

// One block's codes as ready-made puts: each length with its extra bits, each
// distance code with its length and extra-bit count.
struct BlockCodes {
    std::array<std::uint16_t, L_CODES> lit_code;
    std::array<std::uint8_t, L_CODES> lit_len;
    std::array<std::uint32_t, 256> len_bits;  // by length - 3
    std::array<std::uint8_t, 256> len_n;
    std::array<std::uint16_t, D_CODES> dist_code;
    std::array<std::uint8_t, D_CODES> dist_len;
};
// The fixed codes as puts.
[[nodiscard]] const BlockCodes& fixed_block_codes() noexcept;
// Puts a match (length 3..258, distance 1..32768) with the block's codes.
void put_match(WideBitWriter::Cursor& out, const BlockCodes& c, std::size_t length, std::size_t distance) noexcept;

// Writes one block with the fixed codes holding all the tokens.
void emit_fixed_block_with(std::span<const DeflateToken> tokens, bool last, BitWriter& w);
[[nodiscard]] Status emit_fixed_block_with(std::span<const DeflateToken> tokens, bool last, BitWriter& w,
                                           const error::WorkToken* token);

// Writes one stored block: header bits, alignment, LEN, NLEN, the bytes.
void write_stored_block_with(BitWriter& w, std::span<const std::uint8_t> bytes, bool last);
[[nodiscard]] Status write_stored_block_with(BitWriter& w, std::span<const std::uint8_t> bytes, bool last,
                                             const error::WorkToken* token);
// Appends bytes to a byte-aligned writer in pieces of at most 1024 bytes.
[[nodiscard]] Status write_aligned_bytes_with(BitWriter& w, std::span<const std::uint8_t> bytes,
                                              const error::WorkToken* token);

// Writes the whole token list as blocks of at most max_block_tokens tokens
// (>= 1), the last one final. An empty list gives one empty fixed block.
// The list must be a matcher's: every distance within the bytes before it.
void emit_blocks(std::span<const DeflateToken> tokens, std::size_t max_block_tokens, BitWriter& w);
[[nodiscard]] Status emit_blocks_with(std::span<const DeflateToken> tokens, std::size_t max_block_tokens,
                                      BitWriter& w, const error::WorkToken* token);

// The blocks of a token list written while the matcher still adds to it:
// `data` holds the input bytes from the first token on. Writes the blocks of
// max_block_tokens tokens at the front that a later token shows are not the
// last, or with `last` all of them (the last one final; an empty list gives one
// empty fixed block), removes them from the list and returns the input bytes
// they covered. The blocks equal emit_blocks' over the whole list.
[[nodiscard]] Result<std::size_t> emit_ready_blocks(std::vector<DeflateToken>& tokens,
                                                    std::span<const std::uint8_t> data, std::size_t max_block_tokens,
                                                    bool last, BitWriter& w, const error::WorkToken* token);

// Adler-32 with a checkpoint before each run of 5552 bytes and one after the last.
[[nodiscard]] Result<std::uint32_t> adler32_with(std::span<const std::uint8_t> bytes, const error::WorkToken* token);


// Length code 0..28 (symbol 257 + code) of a match length 3..258, and
// distance code 0..29 of a distance 1..32768.
[[nodiscard]] unsigned length_code(std::size_t length) noexcept;
[[nodiscard]] unsigned distance_code(std::size_t distance) noexcept;

// A match record of the medium matcher.
struct MediumMatch {
    std::size_t match_start = 0;  // where the earlier copy begins (0 for a literal)
    std::size_t length = 1;       // 1 for a literal, else 4..258; a hand-over may leave 0
    std::size_t strstart = 0;     // the position the record covers from
    std::size_t orgstart = 0;     // first position its insertion step may insert
};

namespace detail {
// Whether the sizeof(T) bytes at a and b agree (one load each, no library call).
template <class T>
inline bool same_bytes(const std::uint8_t* a, const std::uint8_t* b) noexcept {
    T x;
    T y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return x == y;
}
}  // namespace detail

// The quick test a candidate must pass before a full comparison: the first
// 2, 4 or 8 bytes and the same number ending one past best_length must agree.
// The window holds position + best_length + 1 bytes. Inline: the searches call it per candidate.
[[nodiscard]] inline bool medium_candidate_can_improve(std::span<const std::uint8_t> window, std::size_t candidate,
                                                       std::size_t position, std::size_t best_length) noexcept {
    const std::uint8_t* c = window.data() + candidate;
    const std::uint8_t* p = window.data() + position;
    // The end first: candidates share the start's hash, so the end tells them apart sooner.
    if (best_length < 4) {
        const std::size_t off = best_length - 1;
        return detail::same_bytes<std::uint16_t>(c + off, p + off) && detail::same_bytes<std::uint16_t>(c, p);
    }
    if (best_length < 8) {
        const std::size_t off = best_length - 3;
        return detail::same_bytes<std::uint32_t>(c + off, p + off) && detail::same_bytes<std::uint32_t>(c, p);
    }
    const std::size_t off = best_length - 7;
    return detail::same_bytes<std::uint64_t>(c + off, p + off) && detail::same_bytes<std::uint64_t>(c, p);
}

// The sweeps that move a 16-bit table with the window: every entry drops by
// 32768, those that would go below 1 become 0. All give the same entries; one
// the CPU lacks falls back to the plain loop.
enum class SlideKernel : std::uint8_t { Plain, Sse2, Avx2, Avx512 };
[[nodiscard]] bool slide_kernel_available(SlideKernel kernel) noexcept;
void slide_entries_with(std::span<std::uint16_t> table, SlideKernel kernel) noexcept;
// The same with the widest kernel the CPU offers.
void slide_entries(std::span<std::uint16_t> table) noexcept;

// The medium strategy of levels 5 and 6, fed in rows: a greedy match, one
// match looked up ahead, and a hand-over that moves bytes from the current match
// to the one ahead. Positions count from the start of the input; the matcher
// holds only the bytes from a window behind the current position onwards
// (`append` adds input, `discard_below` lets older bytes go).
class Level6Matcher {
public:
    static constexpr std::size_t HASH_SIZE = 65536;
    static constexpr std::size_t WSIZE = 32768;
    static constexpr std::size_t MAX_MATCH = 258;
    static constexpr std::size_t MIN_LOOKAHEAD = 262;
    static constexpr std::size_t MAX_DIST = WSIZE - MIN_LOOKAHEAD;  // 32506
    static constexpr std::size_t SLIDE_AT = WSIZE + MAX_DIST;       // 65274
    // How far past the bytes it is told to tokenize a search may read: the
    // match ahead starts up to MAX_MATCH on and keeps the current look-ahead.
    static constexpr std::size_t READ_AHEAD = 2 * MAX_MATCH;

    // A matcher holding the whole input.
    [[nodiscard]] static Level6Matcher new_(std::span<const std::uint8_t> input, std::size_t chain,
                                            std::size_t nice);
    // A matcher holding no input yet.
    [[nodiscard]] static Level6Matcher empty(std::size_t chain, std::size_t nice);

    // Adds input after the bytes held; reads past the end see zeros until more arrives.
    void append(std::span<const std::uint8_t> bytes);
    // Room for the next n bytes. Held bytes past a few MiB mean an open block
    // pins them all, so the room for the `rest` still to come is taken at once
    // instead of copying the held bytes at every doubling.
    void make_room(std::size_t n, std::size_t rest);
    // Lets the bytes before position `keep` go (never those a search may still read).
    void discard_below(std::size_t keep);
    // The lowest position a later search or hand-over may read.
    [[nodiscard]] std::size_t oldest_needed() const noexcept {
        return window_base_ >= WSIZE ? window_base_ - WSIZE : 0;
    }
    // The first position held.
    [[nodiscard]] std::size_t held_start() const noexcept { return buf_off_; }
    // Bytes appended so far.
    [[nodiscard]] std::size_t fed() const noexcept { return fed_; }
    // The held bytes [from, from + n); from >= the held start, from + n <= fed().
    [[nodiscard]] std::span<const std::uint8_t> held(std::size_t from, std::size_t n) const noexcept {
        return std::span<const std::uint8_t>(buf_).subspan(from - buf_off_, n);
    }

    // Run before each row except the first.
    void refill_boundary();
    [[nodiscard]] Status refill_boundary_with(const error::WorkToken* token);
    // Tokenizes up to `end` (bytes fed so far); flush only on the final call.
    void process(std::size_t end, bool flush);
    [[nodiscard]] Status process_with(std::size_t end, bool flush, const error::WorkToken* token);
    void slide_window_if_needed_with();
    [[nodiscard]] Status slide_window_if_needed_with(const error::WorkToken* token);
    [[nodiscard]] MediumMatch find_match_with(std::size_t position, std::size_t lookahead);
    [[nodiscard]] Result<MediumMatch> find_match_with(std::size_t position, std::size_t lookahead,
                                                      const error::WorkToken* token);

    [[nodiscard]] const std::vector<DeflateToken>& tokens() const noexcept { return tokens_; }
    [[nodiscard]] std::vector<DeflateToken>& tokens_mut() noexcept { return tokens_; }
    [[nodiscard]] std::vector<DeflateToken> take_tokens() noexcept { return std::move(tokens_); }
    [[nodiscard]] std::size_t strstart() const noexcept { return strstart_; }
    [[nodiscard]] std::size_t window_base() const noexcept { return window_base_; }

    // The tables as positions (0 for an empty entry or one below the window).
    [[nodiscard]] std::vector<std::size_t> head() const { return positions(head_); }
    [[nodiscard]] std::vector<std::size_t> prev() const { return positions(prev_); }

private:
    Level6Matcher() = default;
    [[nodiscard]] const std::uint8_t* at(std::size_t p) const noexcept { return buf_.data() + (p - buf_off_); }
    [[nodiscard]] std::size_t hash(std::size_t p) const noexcept;
    std::size_t quick_insert(std::size_t p) noexcept;
    // The state of one walk down a hash chain.
    struct Walk {
        const std::uint8_t* scan = nullptr;
        std::uint64_t scan8 = 0;  // the first 8 bytes at p
        std::size_t p = 0;
        std::size_t cand = 0;
        std::size_t best = 2;
        std::size_t best_start = 0;
        std::size_t chain_left = 0;
        std::size_t limit = 0;
        std::size_t max_len = 0;
        std::size_t stop_len = 0;
        bool live = false;
        [[nodiscard]] MediumMatch result() const noexcept;
    };
    [[nodiscard]] Walk start_walk(std::size_t p, std::size_t cand, std::size_t lookahead) const noexcept;
    [[nodiscard]] bool step(Walk& w) const noexcept;
    [[nodiscard]] MediumMatch search(std::size_t position, std::size_t lookahead) noexcept;
    // process_with, built once with checkpoints and once without any.
    template <bool Checked>
    [[nodiscard]] Status run(std::size_t end, bool flush, const error::WorkToken* token);
    void hand_over(MediumMatch& c, MediumMatch& n) const noexcept;
    [[nodiscard]] std::vector<std::size_t> positions(const std::vector<std::uint16_t>& table) const;

    std::vector<std::uint8_t> buf_;  // input from position buf_off_ to fed_, then MAX_MATCH zero bytes
    std::size_t buf_off_ = 0;
    std::size_t fed_ = 0;
    // Entries hold position - window_base_ + 1 (0: empty or below the window),
    // so both tables stay small enough for the near caches; the window move lowers them all.
    std::vector<std::uint16_t> head_;
    std::vector<std::uint16_t> prev_;
    // What each part of the head table holds, for the window move: only
    // empty entries, entries moved once and not written since, or entries
    // written since the last move.
    static constexpr std::size_t HEAD_PART = 128;
    static constexpr std::uint8_t PART_EMPTY = 0;
    static constexpr std::uint8_t PART_MOVED = 1;
    static constexpr std::uint8_t PART_WRITTEN = 2;
    std::array<std::uint8_t, HASH_SIZE / HEAD_PART> head_part_{};
    std::vector<DeflateToken> tokens_;
    std::size_t strstart_ = 0;
    std::size_t window_base_ = 0;
    std::size_t chain_ = 0;
    std::size_t nice_ = 0;
    std::size_t insert_limit_ = 256;  // insert factor 16 x 16
};

// A level-6 zlib stream written while its rows arrive: each row is tokenized as
// soon as the bytes a search may read past it are in, each block is written as
// soon as a later token shows it is not the last, and input the window and the
// open blocks no longer need is let go. The bytes equal compress_level6_repeated
// over the same rows.
//
// add_row does all three steps. A caller with threads may instead take them
// apart: append_row on its own, then tokenize_rows and write_ready at the same
// time on two threads (they share only the held input, which neither changes),
// then hand_made_blocks before the next round, so the blocks of one round are
// written while the next round's rows are matched.
class Level6Stream {
public:
    // The stream is appended to `out` (its bytes so far stay in front).
    Level6Stream(std::vector<std::uint8_t> out, std::size_t max_block_tokens, std::size_t chain = 128,
                 std::size_t nice = 128);

    [[nodiscard]] Status add_row(std::span<const std::uint8_t> row, const error::WorkToken* token);
    // Input after the last row that no row covers; only the finishing call tokenizes it.
    [[nodiscard]] Status add_tail(std::span<const std::uint8_t> bytes, const error::WorkToken* token);
    // The blocks left, the Adler-32; returns `out` with the stream appended.
    [[nodiscard]] Result<std::vector<std::uint8_t>> finish(const error::WorkToken* token);

    // How many input bytes are still to come, when the caller knows; lets a
    // long open block take its room at once.
    void expect_input(std::size_t n) noexcept { expected_end_ = m_.fed() + n; }

    // The steps of add_row, for a caller without a token.
    void append_row(std::span<const std::uint8_t> row);
    [[nodiscard]] Status tokenize_rows(const error::WorkToken* token);
    [[nodiscard]] Status write_ready(const error::WorkToken* token);
    // Blocks completed by tokenize_rows become ready for the next write_ready.
    void hand_made_blocks();

    // The output as it is, for a caller giving up on the stream.
    [[nodiscard]] std::vector<std::uint8_t> take_output() noexcept { return std::move(w_.bytes); }

    // The output so far (the prefix and the stream's complete bytes).
    [[nodiscard]] const std::vector<std::uint8_t>& output() const noexcept { return w_.bytes; }

private:
    void hold_row(std::span<const std::uint8_t> row);
    [[nodiscard]] Status run_rows(bool all, const error::WorkToken* token);
    void queue_full_blocks();
    // The held bytes of the next block to write, when it may be stored; else none.
    [[nodiscard]] std::span<const std::uint8_t> block_bytes(std::size_t covered) const noexcept;
    // Where the first block not yet written that may still be stored starts (fed() if none):
    // a block covering more than 65535 bytes is never stored, so its bytes need not be held.
    [[nodiscard]] std::size_t first_storable_block() const noexcept;

    Level6Matcher m_;
    BitWriter w_;
    std::vector<std::size_t> row_ends_;  // rows fed but not yet tokenized
    std::size_t row_head_ = 0;           // first of them
    std::size_t rows_run_ = 0;
    std::vector<DeflateToken> made_;   // whole blocks tokenize_rows completed
    std::vector<DeflateToken> ready_;  // whole blocks write_ready writes
    std::vector<std::size_t> made_covered_;   // input bytes each block of made_ covers
    std::vector<std::size_t> ready_covered_;  // and each of ready_
    std::size_t block_start_ = 0;      // input position of the first token not yet written
    std::size_t max_block_tokens_;
    std::size_t expected_end_ = 0;  // input position the caller expects to reach
    std::uint32_t adler_ = 1;
};

// The tokens level 6 makes for rows of row_len bytes (input.size() == row_len * row_count).
[[nodiscard]] std::vector<DeflateToken> tokenize_level6_rows(std::span<const std::uint8_t> input,
                                                            std::size_t row_len, std::size_t row_count);
[[nodiscard]] Result<std::vector<DeflateToken>> tokenize_level6_rows_with(std::span<const std::uint8_t> input,
                                                                         std::size_t row_len, std::size_t row_count,
                                                                         const error::WorkToken* token);

// The medium matcher's tokens at any chain and nice length (level 5: 32, 32).
[[nodiscard]] Result<std::vector<DeflateToken>> tokenize_medium_rows_with(std::span<const std::uint8_t> input,
                                                                         std::size_t row_len,
                                                                         std::size_t row_count, std::size_t chain,
                                                                         std::size_t nice,
                                                                         const error::WorkToken* token);

// 78 and flg, the token list as blocks, the pending byte and the Adler-32 of
// the input the tokens cover.
[[nodiscard]] Result<std::vector<std::uint8_t>> finish_zlib_stream(std::uint8_t flg,
                                                                  std::span<const DeflateToken> tokens,
                                                                  std::span<const std::uint8_t> input,
                                                                  std::size_t max_block_tokens,
                                                                  const error::WorkToken* token);

// Complete level-6 zlib stream: 78 9C, the blocks, the Adler-32. The PNG path
// passes max_block_tokens 32767, TIFF Deflate 16383. Cannot fail.
[[nodiscard]] std::vector<std::uint8_t> compress_level6_repeated(std::span<const std::uint8_t> input,
                                                                 std::size_t row_len, std::size_t row_count,
                                                                 std::size_t max_block_tokens);
// The same stream with checkpoints; fails only at a checkpoint.
[[nodiscard]] Result<std::vector<std::uint8_t>> compress_level6_repeated_with(std::span<const std::uint8_t> input,
                                                                             std::size_t row_len,
                                                                             std::size_t row_count,
                                                                             std::size_t max_block_tokens,
                                                                             const error::WorkToken* token);

// ---- Low and high levels -------------------------------------------------------

// Four-byte multiplicative hash shared by every level but 9: the little-endian
// u32 at p times 0x9E3779B1, top 16 bits.
[[nodiscard]] inline std::size_t hash4(const std::uint8_t* p) noexcept {
    std::uint32_t v = 0;
    std::memcpy(&v, p, 4);
    // Little-endian value of the four bytes, whatever the host order.
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    return (v * 2654435761u) >> 16;
}

// Level 1 keeps one head per hash and no chain; a head of 0 is a real
// candidate (position 0). Inserts pos (pos + 4 <= input.size()) and returns the old head.
std::size_t quick_insert_level1(std::span<const std::uint8_t> input, std::size_t pos,
                                std::span<std::size_t> head) noexcept;
// The same with 32-bit heads, for inputs below 4 GiB.
std::size_t quick_insert_level1(std::span<const std::uint8_t> input, std::size_t pos,
                                std::span<std::uint32_t> head) noexcept;

struct WindowTail {
    bool use_distance_one = false;
    std::size_t run_length = 0;
};
// In the last 261 positions of every 32 KiB span after the first, a run of
// equal bytes as long as the hash match becomes a distance-1 match.
[[nodiscard]] WindowTail level1_window_tail_distance_one(std::span<const std::uint8_t> input, std::size_t pos,
                                                         std::size_t lookahead, std::size_t match_len) noexcept;

// Appends one token for position pos (end = bytes fed so far) and advances pos past it.
void tokenize_level1_position(std::span<const std::uint8_t> input, std::size_t end, std::size_t& pos,
                              std::span<std::size_t> head, std::vector<DeflateToken>& tokens);
// Level 1's tokens put straight out with the fixed codes while at least
// min_lookahead fed bytes remain ahead of pos. `wide` needs room for 9 bits a
// byte from pos to end; a token costs two checkpoints.
[[nodiscard]] Status put_level1_while(std::span<const std::uint8_t> input, std::size_t end,
                                      std::size_t min_lookahead, std::size_t& pos, std::span<std::size_t> head,
                                      WideBitWriter& wide, const error::WorkToken* token);
[[nodiscard]] Status put_level1_while(std::span<const std::uint8_t> input, std::size_t end,
                                      std::size_t min_lookahead, std::size_t& pos, std::span<std::uint32_t> head,
                                      WideBitWriter& wide, const error::WorkToken* token);

// Greedy matcher of levels 2 (fast insertion) to 4 (medium with early exit). It
// reads the caller's bytes directly and never prunes its tables.
class Level3Matcher {
public:
    Level3Matcher(std::span<const std::uint8_t> input, std::size_t chain, std::size_t nice,
                  std::size_t insert_limit, bool fast);

    void process(std::size_t end, bool flush);
    [[nodiscard]] Status process_with(std::size_t end, bool flush, const error::WorkToken* token);
    // The quick test of medium_candidate_can_improve between candidate and strstart.
    [[nodiscard]] bool candidate_can_improve(std::size_t candidate, std::size_t best_length) const noexcept;

    [[nodiscard]] std::vector<DeflateToken> take_tokens() noexcept { return std::move(tokens_); }

private:
    std::size_t quick_insert(std::size_t p) noexcept;

    std::span<const std::uint8_t> input_;
    std::vector<std::size_t> head_;
    std::vector<std::size_t> prev_;
    std::vector<DeflateToken> tokens_;
    std::size_t strstart_ = 0;
    std::size_t chain_;
    std::size_t nice_;
    std::size_t insert_limit_;
    bool fast_;
};

// Tokens of levels 2 to 4: every row fed, then one flushing call.
[[nodiscard]] std::vector<DeflateToken> tokenize_early_matcher(std::span<const std::uint8_t> input,
                                                              std::size_t row_len, std::size_t row_count,
                                                              std::size_t chain, std::size_t nice,
                                                              std::size_t insert_limit, bool fast);
[[nodiscard]] Result<std::vector<DeflateToken>> tokenize_early_matcher_with_token(
    std::span<const std::uint8_t> input, std::size_t row_len, std::size_t row_count, std::size_t chain,
    std::size_t nice, std::size_t insert_limit, bool fast, const error::WorkToken* token);

// Lazy matching of levels 7 to 9: a match is held for one position and emitted
// unless the next position offers a longer one; matches under 6 bytes count as none.
// Level9 selects the three-byte rolling hash and the re-offsetting search. Entry holds a
// position in the hash tables: 16 bits relative to a window base that moves every 32 KiB
// (the smallest tables, any input size), or 32 bits or the full width as absolute positions.
template <class Entry = std::size_t>
class SlowMatcher {
public:
    SlowMatcher(std::span<const std::uint8_t> input, std::size_t lazy, std::size_t good, std::size_t nice,
                std::size_t chain);

    void process(std::size_t end, bool flush);
    [[nodiscard]] Status process_with(std::size_t end, bool flush, const error::WorkToken* token);

    [[nodiscard]] std::vector<DeflateToken> take_tokens() noexcept { return std::move(tokens_); }
    // The tokens made so far, for a writer taking finished blocks from the front.
    [[nodiscard]] std::vector<DeflateToken>& tokens_mut() noexcept { return tokens_; }
    [[nodiscard]] std::size_t strstart() const noexcept { return strstart_; }

protected:
    struct Found {
        std::size_t length;
        std::size_t start;
    };
    // The position being matched and the match held from the one before it.
    struct Held {
        std::size_t strstart;
        std::size_t prev_length;
        std::size_t match_start;
    };
    SlowMatcher(std::span<const std::uint8_t> input, std::size_t lazy, std::size_t good, std::size_t nice,
                std::size_t chain, std::size_t hash_size, bool level9);
    void insert_run(std::size_t first, std::size_t last) noexcept;
    [[nodiscard]] Found search(const Held& at, std::size_t cand, std::size_t lookahead) const noexcept;
    [[nodiscard]] Found search9(const Held& at, std::size_t cand, std::size_t lookahead) const noexcept;

    // The caller's bytes, read in place; the hashes see zeros past their end.
    [[nodiscard]] std::uint8_t byte_at(std::size_t i) const noexcept { return i < window_.size() ? window_[i] : 0; }

    std::vector<Entry> head_;
    std::vector<Entry> prev_;
    std::vector<DeflateToken> tokens_;
    std::size_t strstart_ = 0;
    std::size_t prev_length_ = 2;
    std::size_t match_start_ = 0;
    bool match_available_ = false;
    std::size_t lazy_;
    std::size_t good_;
    std::size_t nice_;
    std::size_t chain_;
    bool level9_;
    std::span<const std::uint8_t> window_;
    std::size_t ins_h_ = 0;  // level 9's rolling hash
    std::size_t base_ = 0;   // window base of 16-bit entries; wider ones stay at 0

private:
    void slide() noexcept;
    // process_with for one search kind, built with checkpoints and without any.
    template <bool Level9, bool Checked>
    [[nodiscard]] Status run(std::size_t end, bool flush, const error::WorkToken* token);
};

template <class Entry = std::size_t>
class Level9Matcher : public SlowMatcher<Entry> {
public:
    explicit Level9Matcher(std::span<const std::uint8_t> input);
    // Re-seeds the rolling hash from the two bytes at strstart, as when new input arrives.
    void reseed() noexcept;
    [[nodiscard]] std::size_t ins_h() const noexcept { return this->ins_h_; }
};

extern template class SlowMatcher<std::uint16_t>;
extern template class SlowMatcher<std::uint32_t>;
extern template class SlowMatcher<std::size_t>;
extern template class Level9Matcher<std::uint16_t>;
extern template class Level9Matcher<std::uint32_t>;
extern template class Level9Matcher<std::size_t>;

// Complete level-7/8 stream: 78 DA, the blocks (32767 tokens each), the Adler-32.
[[nodiscard]] std::vector<std::uint8_t> compress_slow_level(std::span<const std::uint8_t> input,
                                                            std::size_t row_len, std::size_t row_count,
                                                            std::size_t lazy, std::size_t good, std::size_t nice,
                                                            std::size_t chain);
[[nodiscard]] Result<std::vector<std::uint8_t>> compress_slow_level_with_token(
    std::span<const std::uint8_t> input, std::size_t row_len, std::size_t row_count, std::size_t lazy,
    std::size_t good, std::size_t nice, std::size_t chain, const error::WorkToken* token);
// Complete level-9 stream: 78 DA, the blocks (32767 tokens each), the Adler-32.
[[nodiscard]] Result<std::vector<std::uint8_t>> compress_level9_with_token(std::span<const std::uint8_t> input,
                                                                          std::size_t row_len, std::size_t row_count,
                                                                          const error::WorkToken* token);

}  // namespace tarnwick::codecs::compression::zlib_ng
