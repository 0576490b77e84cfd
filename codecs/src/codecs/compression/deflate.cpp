// zlib streams: the decoder (deflate.cpp) and the writer (deflate_writer.cpp).

#include "codecs/compression/deflate.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "codecs/cpu.hpp"
#include "codecs/lazy.hpp"

namespace tarnwick::codecs::compression::deflate {

using error::CodecError;
using error::WorkToken;

namespace {

constexpr std::string_view PREFIX = "invalid compressed stream: ";
// Table entries hold a symbol in bits 0 to 15 and its code length in bits 16 to 23. With LINK set,
// the same fields hold the offset of a sub-table and the number of bits that index it.
constexpr std::uint32_t LINK = 1u << 24;
// A bit pattern no code owns: length 0 and a symbol above every alphabet.
constexpr std::uint32_t INVALID = 0xFFFF;
constexpr unsigned P = Huffman::PRIMARY_BITS;
constexpr std::uint64_t PMASK = (1u << P) - 1;
// Physical room past the logical capacity, so match copies may write whole 8-byte words.
constexpr std::size_t SLACK = 32;

// Indexed by symbol - 257. A match length is the base plus the value of its extra bits: symbol 265
// has base 11 and one extra bit, so it means 11 or 12.
constexpr std::array<std::uint16_t, 29> LEN_BASE = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> LEN_EXTRA = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Indexed by distance symbol. The last one reaches 24577 + 8191 = 32768, exactly the window, so no
// distance can ask for more history than streaming keeps.
constexpr std::array<std::uint16_t, 30> DIST_BASE = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                                     33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                                     1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> DIST_EXTRA = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                     6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic header sends the lengths of its code-length code. A header may stop
// early, and the symbols it does not reach keep length 0.
constexpr std::array<std::uint8_t, 19> CLEN_ORDER = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

CodecError bad(std::string_view detail) { return CodecError::malformed(std::string(PREFIX) + std::string(detail)); }

// Huffman codes are defined from their highest bit, but the bit buffer yields the first stream bit
// lowest. Reversed codes let the low bits of the buffer index a table directly: 110 becomes 011.
std::uint32_t reverse_bits(std::uint32_t code, unsigned len) {
    std::uint32_t r = 0;
    for (unsigned i = 0; i < len; ++i) {
        r = (r << 1) | (code & 1);
        code >>= 1;
    }
    return r;
}

// The tables are never destroyed: calls may still run at exit.
constinit Lazy<Huffman> g_fixed_literals;
constinit Lazy<Huffman> g_fixed_distances;

const Huffman& fixed_table(bool distance) {
    if (distance) {
        return g_fixed_distances.get([] {
            std::array<std::uint8_t, 32> l{};
            // All 32 five-bit codes are filled in to make the code complete. Symbols 30 and 31
            // therefore decode, and compressed() refuses them afterwards.
            l.fill(5);
            auto h = Huffman::from_lengths(l);
            if (!h) std::abort();  // "fixed DEFLATE distance table is valid"
            return std::move(*h);
        });
    }
    return g_fixed_literals.get([] {
        std::array<std::uint8_t, 288> l{};
        // The code lengths DEFLATE fixes for this block type. Symbols 286 and 287 only complete
        // the code; compressed() rejects them as reserved.
        for (std::size_t i = 0; i < 288; ++i) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
        auto h = Huffman::from_lengths(l);
        if (!h) std::abort();  // "fixed DEFLATE literal table is valid"
        return std::move(*h);
    });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Bit cursor

BitCursor::BitCursor(std::vector<std::span<const std::uint8_t>> segments) : segments_(std::move(segments)) {
    // The sum over all segments is kept because past_end() reports a needed length, which the
    // staged view alone could not give.
    for (const auto& seg : segments_) total_ += seg.size();
    // A single segment is read in place with no copying, so its bytes must outlive the cursor. Any
    // other number of segments goes through the staging buffer.
    if (segments_.size() == 1) {
        data_ = segments_[0];
        segments_.clear();
        return;
    }
    stage_.resize(STAGE);
    // An empty view at the start of the stage gives restage() nothing to keep, so its first call
    // only fills.
    data_ = std::span<const std::uint8_t>(stage_.data(), 0);
    restage();
}

// Moves the unread bytes to the front of the stage and tops it up from the following segments. It
// changes data_ and pos_, so a caller with copies of them, as compressed() has, must store its
// position first and reload afterwards.
void BitCursor::restage() noexcept {
    const std::size_t keep = data_.size() - pos_;
    // Source and target lie in the same buffer and may overlap, hence memmove.
    std::memmove(stage_.data(), data_.data() + pos_, keep);
    std::size_t fill = keep;
    while (fill < STAGE && next_ < segments_.size()) {
        const auto seg = segments_[next_];
        const std::size_t take = std::min(STAGE - fill, seg.size() - next_offset_);
        std::memcpy(stage_.data() + fill, seg.data() + next_offset_, take);
        fill += take;
        next_offset_ += take;
        // This also steps over empty segments: they take 0 bytes and end at once, so the loop
        // cannot stall on them.
        if (next_offset_ == seg.size()) {
            ++next_;
            next_offset_ = 0;
        }
    }
    data_ = std::span<const std::uint8_t>(stage_.data(), fill);
    pos_ = 0;
}

void BitCursor::refill() noexcept {
    if (data_.size() - pos_ < 8 && more()) restage();
    const std::size_t n = data_.size();
    // With 8 bytes at hand a whole word is loaded without a loop. Near the end of the data the
    // byte loop below takes over, since a word read would run past it.
    if (n - pos_ >= 8) {
        std::uint64_t w;
        std::memcpy(&w, data_.data() + pos_, 8);
        if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
        bits_ |= w << count_;
        // Advances only by the whole bytes that fit. With count_ 13 that is 50 >> 3 = 6 bytes, and
        // 13 | 56 = 61 = 13 + 48. Bits of the word above the new count are loaded again next time
        // from the same bytes, so OR-ing them twice changes nothing.
        pos_ += (63 - count_) >> 3;
        count_ |= 56;
        return;
    }
    // A byte placed at bit 56 still fits in the 64-bit buffer; one placed any higher would lose
    // bits.
    while (count_ <= 56 && pos_ < n) {
        bits_ |= std::uint64_t{data_[pos_++]} << count_;
        count_ += 8;
    }
}

CodecError BitCursor::past_end() const {
    return CodecError::need_more("invalid compressed stream: DEFLATE bit read exceeds the input", total_ + 1);
}

// Missing bits are an error only if a refill cannot supply them, and then none are consumed. The
// result is 32 bits wide, so n must not exceed 32.
Result<std::uint32_t> BitCursor::bits(unsigned n) {
    if (count_ < n) {
        refill();
        if (count_ < n) return std::unexpected(past_end());
    }
    const std::uint32_t v = static_cast<std::uint32_t>(bits_ & ((std::uint64_t{1} << n) - 1));
    consume(n);
    return v;
}

// Drops the rest of a partly read byte, then counts back the whole bytes still buffered. With pos_
// 10 and count_ 19, 3 bits go, 16 remain and the result is 10 - 2 = 8.
std::size_t BitCursor::align_to_byte() noexcept {
    consume(count_ & 7);
    return pos_ - count_ / 8;
}

// ---------------------------------------------------------------------------------------------
// Huffman tables

Result<Huffman> Huffman::from_lengths(std::span<const std::uint8_t> lengths) {
    if (lengths.empty()) return std::unexpected(bad("Huffman table is empty"));
    if (std::all_of(lengths.begin(), lengths.end(), [](std::uint8_t l) { return l == 0; }))
        return std::unexpected(bad("Huffman table has no symbols"));
    if (lengths.size() > 288) return std::unexpected(bad("Huffman table exceeds the DEFLATE alphabet"));

    std::array<std::uint32_t, 16> count{};
    for (std::uint8_t l : lengths) count[l & 15]++;  // lengths come from 4-bit or fixed sources
    std::array<std::uint32_t, 16> next{};
    // Gives the first canonical code of each length. For lengths 2, 1, 3, 3 the first codes are 0
    // for one bit, 10 for two and 110 for three. Starting at 2 keeps the zero lengths tallied in
    // count[0] out of the sums.
    for (unsigned n = 2; n < 16; ++n) next[n] = (next[n - 1] + count[n - 1]) << 1;
    next[1] = 0;

    struct Code {
        std::uint16_t sym;
        std::uint8_t len;
        std::uint16_t rev;
    };
    std::array<Code, 288> codes{};
    std::size_t ncodes = 0;
    Huffman h;
    for (std::size_t sym = 0; sym < lengths.size(); ++sym) {
        const unsigned len = lengths[sym] & 15;
        if (len == 0) continue;
        const std::uint32_t code = next[len];
        // A code that no longer fits in its length means the lengths claim more than the whole
        // code space. Too few codes are accepted: the patterns left over stay INVALID and fail
        // only when a stream uses one.
        if (code >= (1u << len)) return std::unexpected(bad("Huffman code lengths are oversubscribed"));
        next[len]++;
        codes[ncodes++] = {static_cast<std::uint16_t>(sym), static_cast<std::uint8_t>(len),
                           static_cast<std::uint16_t>(reverse_bits(code, len))};
        h.max_len_ = std::max<std::uint8_t>(h.max_len_, static_cast<std::uint8_t>(len));
    }

    // Sub-tables: one per primary slot that long codes share, sized by its longest code.
    // Only the slots long codes use are visited (in ascending order): blocks are many and
    // most of their codes are short.
    std::array<std::uint8_t, 1u << P> slot_max{};
    std::array<std::uint16_t, 288> long_slots{};
    std::size_t nlong = 0;
    for (std::size_t i = 0; i < ncodes; ++i)
        if (codes[i].len > P) {
            // The low P bits of a reversed code are the first ones read, so they choose the
            // primary slot. Zero in slot_max means no long code has used the slot yet, which keeps
            // long_slots free of duplicates.
            std::uint8_t& m = slot_max[codes[i].rev & PMASK];
            if (m == 0) long_slots[nlong++] = static_cast<std::uint16_t>(codes[i].rev & PMASK);
            m = std::max(m, codes[i].len);
        }
    std::sort(long_slots.begin(), long_slots.begin() + static_cast<std::ptrdiff_t>(nlong));
    std::size_t total = std::size_t{1} << P;
    // Left uninitialised on purpose: only slots listed in long_slots are written, and only codes
    // longer than P, which use just those slots, read it.
    std::array<std::uint32_t, 1u << P> sub_offset;
    for (std::size_t k = 0; k < nlong; ++k) {
        const std::size_t s = long_slots[k];
        sub_offset[s] = static_cast<std::uint32_t>(total);
        // A sub-table covers the bits its longest code has beyond P, so a slot whose longest code
        // is P + 3 bits gets 8 entries.
        total += std::size_t{1} << (slot_max[s] - P);
    }
    // Everything starts as INVALID, so patterns that no code fills below are recognised by their
    // length of 0.
    h.table_.assign(total, INVALID);
    for (std::size_t k = 0; k < nlong; ++k) {
        const std::size_t s = long_slots[k];
        h.table_[s] = LINK | (std::uint32_t{slot_max[s] - P} << 16) | sub_offset[s];
    }

    for (std::size_t i = 0; i < ncodes; ++i) {
        const Code c = codes[i];
        const std::uint32_t entry = (std::uint32_t{c.len} << 16) | c.sym;
        if (c.len <= P) {
            // A short code owns every index whose low bits match it, whatever follows in the
            // stream. A 3-bit code reversed to 011 fills 3, 11, 19 and so on.
            for (std::uint32_t k = c.rev; k < (1u << P); k += 1u << c.len) h.table_[k] = entry;
        } else {
            const std::size_t slot = c.rev & PMASK;
            const unsigned sub_bits = slot_max[slot] - P;
            // The same repetition within a sub-table, on the bits after the first P. A code
            // shorter than the longest one in its slot fills several entries.
            for (std::uint32_t k = c.rev >> P; k < (1u << sub_bits); k += 1u << (c.len - P))
                h.table_[sub_offset[slot] + k] = entry;
        }
    }
    return h;
}

// Every lookup in this table hits INVALID, so a block may be built with it as long as it never
// uses a distance.
Huffman Huffman::without_codes() {
    Huffman h;
    h.table_.assign(std::size_t{1} << P, INVALID);
    return h;
}

Result<std::uint16_t> Huffman::decode(BitCursor& cur) const {
    // No code is longer than 15 bits, so this many are enough for any lookup. Fewer may still do
    // at the end of the input, which is why the length is checked after the lookup.
    if (cur.available() < 15) cur.refill();
    const std::uint64_t peek = cur.peek();
    std::uint32_t e = table_[peek & PMASK];
    if (e & LINK) e = table_[(e & 0xFFFF) + ((peek >> P) & ((1u << ((e >> 16) & 0xFF)) - 1))];
    const unsigned len = (e >> 16) & 0xFF;
    // With fewer bits than the longest code, the pattern was partly made of bits that have not
    // arrived, so the input is reported as short rather than malformed.
    if (len == 0) {
        if (cur.available() < max_len_) return std::unexpected(cur.past_end());
        return std::unexpected(bad("Huffman code is not present in the table"));
    }
    if (len > cur.available()) return std::unexpected(cur.past_end());
    cur.consume(len);
    return static_cast<std::uint16_t>(e & 0xFFFF);
}

Result<std::pair<Huffman, Huffman>> build_dynamic_tables(std::span<const std::uint8_t> lengths, std::size_t hlit) {
    // Both alphabets arrive as one run of lengths: the first hlit belong to literals and lengths,
    // the rest to distances.
    hlit = std::min(hlit, lengths.size());
    Huffman lit = TW_TRY(Huffman::from_lengths(lengths.first(hlit)));
    const auto rest = lengths.subspan(hlit);
    // A block of literals only may declare no distance code at all; a match in it then fails to decode.
    if (!rest.empty() && std::all_of(rest.begin(), rest.end(), [](std::uint8_t l) { return l == 0; }))
        return std::pair{std::move(lit), Huffman::without_codes()};
    Huffman dist = TW_TRY(Huffman::from_lengths(rest));
    return std::pair{std::move(lit), std::move(dist)};
}

// ---------------------------------------------------------------------------------------------
// Inflater

// The window a back-reference may reach.
constexpr std::size_t WINDOW = 32768;

// Decodes one raw DEFLATE body. run() reads block headers and hands each block to stored() or
// compressed(), which share the cursor and the output buffer. Without a sink the buffer grows and
// take() returns it whole. With a sink it has a fixed size, reserve() passes on new bytes and
// slides the window, and the caller must flush() once after run() before adler() and total() cover
// everything.
class Inflater {
public:
    Inflater(std::span<const std::uint8_t> data, std::uint64_t limit, const WorkToken* token)
        : cur_(data), limit_(static_cast<std::size_t>(limit)), token_(token) {
        // The first allocation is at most 64 KiB, however large the limit is. A limit of 0
        // allocates nothing, and the first literal or match then counts as limited.
        const std::size_t first = std::min<std::size_t>(limit_, 65536);
        if (first > 0) grow(first);
    }
    // Streaming: a buffer of the window and one piece; whenever it fills, its new bytes go to
    // the sink and the last window's worth moves to the front. Positions in the buffer
    // (output length, capacity, limit) all shift with it.
    Inflater(BitCursor data, std::uint64_t limit, const WorkToken* token, const InflateSink& sink, std::size_t piece)
        : cur_(std::move(data)), limit_(static_cast<std::size_t>(limit)), token_(token), sink_(&sink), physical_(WINDOW + piece) {
        buf_.resize(physical_ + SLACK);
        // cap_ leaves out SLACK, so ordinary writes stop before it and only the overshoot of block
        // copies lands there.
        cap_ = std::min(physical_, limit_);
    }

    [[nodiscard]] Result<bool> run();
    [[nodiscard]] std::vector<std::uint8_t> take() && {
        // Cuts off the slack and unused room. Only the mode without a sink still has the whole
        // output in the buffer.
        buf_.resize(olen_);
        return std::move(buf_);
    }
    [[nodiscard]] std::span<const std::uint8_t> output() const { return {buf_.data(), olen_}; }
    // Streaming: hands the bytes not yet given to the sink, adding them to the checksum.
    [[nodiscard]] Status flush() {
        if (olen_ == flushed_) return {};
        const std::span<const std::uint8_t> fresh(buf_.data() + flushed_, olen_ - flushed_);
        adler_ = TW_TRY(adler32_continue_with_optional_token(adler_, fresh, token_));
        // Marked as flushed before the sink runs, so bytes are not offered again if it fails. The
        // span given to the sink points into the buffer, whose contents move at the next slide.
        flushed_ = olen_;
        total_ += fresh.size();
        return (*sink_)(fresh);
    }
    [[nodiscard]] std::uint32_t adler() const noexcept { return adler_; }
    [[nodiscard]] std::uint64_t total() const noexcept { return total_; }

private:
    // Room for `extra` more bytes, as far as the limit allows.
    [[nodiscard]] Status reserve(std::size_t extra) {
        if (!sink_) {
            grow(olen_ + extra);
            return {};
        }
        // The slide overwrites old bytes, so they must reach the sink and the checksum first.
        TW_TRY_VOID(flush());
        const std::size_t keep = std::min(olen_, WINDOW);
        // With 40000 bytes held, 7232 leave the buffer and 32768 stay as history. limit_ drops by
        // the same 7232, because it is measured from the start of the buffer.
        const std::size_t shift = olen_ - keep;
        std::memmove(buf_.data(), buf_.data() + shift, keep);
        olen_ = flushed_ = keep;
        limit_ -= shift;
        cap_ = std::min(physical_, limit_);
        return {};
    }
    void grow(std::size_t need) {
        // Growing at least fourfold keeps the number of copies low. The limit has the last word,
        // so the result can be less than need; callers clip to the limit or stop there.
        std::size_t c = std::max({need, cap_ * 4, std::size_t{65536}});
        c = std::min(c, limit_);
        buf_.resize(c + SLACK);
        cap_ = c;
    }
    // Asks for cancellation once per 1024 output bytes instead of at each symbol. On success
    // counter_ ends below 1024, which stored() relies on to size its steps.
    [[nodiscard]] Status tick(std::size_t n) {
        counter_ += n;
        while (counter_ >= 1024) {
            counter_ -= 1024;
            TW_TRY_VOID(error::check_cancelled(token_));
        }
        return {};
    }
    [[nodiscard]] Result<bool> stored();
    // A pattern no code owns is an error only once max_len bits were there to read.
    [[nodiscard]] CodecError huffman_failure(unsigned len, unsigned avail, unsigned max_len) const {
        if (len == 0 && avail >= max_len) return bad("Huffman code is not present in the table");
        return cur_.past_end();
    }
    [[nodiscard]] Result<std::pair<Huffman, Huffman>> dynamic_header();
    [[nodiscard]] Result<bool> compressed(const Huffman& lit, const Huffman& dist);

    BitCursor cur_;
    // The highest output position allowed, counted from the start of buf_. With a sink it shrinks
    // at each slide, so it is not the caller's limit any more.
    std::size_t limit_;
    const WorkToken* token_;
    std::vector<std::uint8_t> buf_;
    std::size_t olen_ = 0;
    std::size_t cap_ = 0;
    // Output bytes since the last cancellation check.
    std::size_t counter_ = 0;
    // Null selects the growing buffer. The sink is not owned and must outlive the inflater.
    const InflateSink* sink_ = nullptr;
    std::size_t physical_ = 0;
    // Index in buf_ of the first byte not yet given to the sink; total_ counts the bytes already
    // given.
    std::size_t flushed_ = 0;
    std::uint64_t total_ = 0;
    // 1 is the Adler-32 value of empty data.
    std::uint32_t adler_ = 1;
};

// Returns true if the output was cut at the limit and false if the final block was reached.
Result<bool> Inflater::run() {
    for (;;) {
        if (token_) TW_TRY_VOID(error::check_cancelled(token_));
        const std::uint32_t head = TW_TRY(cur_.bits(3));
        // The lowest bit marks the final block and the next two give the type: a header of 5 is a
        // final block with dynamic tables.
        const bool final_block = head & 1;
        bool limited = false;
        switch (head >> 1) {
            case 0: limited = TW_TRY(stored()); break;
            case 1: limited = TW_TRY(compressed(fixed_table(false), fixed_table(true))); break;
            case 2: {
                const auto tables = TW_TRY(dynamic_header());
                limited = TW_TRY(compressed(tables.first, tables.second));
                break;
            }
            default: return std::unexpected(bad("DEFLATE block type is reserved"));
        }
        // Tested before the final flag, so a final block that was cut still counts as limited.
        if (limited) return true;
        if (final_block) return false;
    }
}

Result<bool> Inflater::stored() {
    if (olen_ > limit_) return std::unexpected(bad("inflated output exceeds its configured limit"));
    counter_ = 0;
    cur_.seek_byte(cur_.align_to_byte());
    const std::uint32_t len = TW_TRY(cur_.bits(16));
    const std::uint32_t nlen = TW_TRY(cur_.bits(16));
    // The length is sent twice, the second time inverted, so the two must differ in all 16 bits.
    if ((len ^ nlen) != 0xFFFF) return std::unexpected(bad("stored DEFLATE length complement does not match"));
    // The copy below works on pos_ and bypasses the bit buffer, so bytes loaded there ahead of
    // time have to be counted back first.
    cur_.seek_byte(cur_.align_to_byte());
    const std::size_t room = limit_ - olen_;
    const std::size_t n = std::min<std::size_t>(room, len);
    std::size_t done = 0;
    while (done < n) {
        if (cur_.pos_ == cur_.data_.size()) {
            if (!cur_.more()) break;
            cur_.restage();
        }
        if (olen_ == cap_) TW_TRY_VOID(reserve(n - done));
        // Each step ends at whichever comes first: the block, the staged input, the next
        // cancellation check or the buffer. None of them is 0 here, so every step makes progress.
        const std::size_t step =
            std::min<std::size_t>({n - done, cur_.data_.size() - cur_.pos_, 1024 - counter_, cap_ - olen_});
        std::memcpy(buf_.data() + olen_, cur_.data_.data() + cur_.pos_, step);
        olen_ += step;
        done += step;
        cur_.pos_ += step;
        if (token_) TW_TRY_VOID(tick(step));
    }
    // The input ran out inside the block. The bytes copied so far stay in the output, but the call
    // fails.
    if (done < n) return std::unexpected(cur_.past_end());
    counter_ = 0;
    // The block held more than the limit allowed. One that ends exactly at the limit is not
    // limited.
    if (room < len) return true;
    if (token_) TW_TRY_VOID(error::check_cancelled(token_));
    return false;
}

Result<std::pair<Huffman, Huffman>> Inflater::dynamic_header() {
    // The counts are stored less their minimum, which gives 257 to 288 literal/length codes, 1 to
    // 32 distance codes and 4 to 19 code-length codes.
    const std::uint32_t hlit = TW_TRY(cur_.bits(5)) + 257;
    const std::uint32_t hdist = TW_TRY(cur_.bits(5)) + 1;
    const std::uint32_t hclen = TW_TRY(cur_.bits(4)) + 4;
    std::array<std::uint8_t, 19> clen{};
    for (std::uint32_t i = 0; i < hclen; ++i) clen[CLEN_ORDER[i]] = static_cast<std::uint8_t>(TW_TRY(cur_.bits(3)));
    const Huffman code = TW_TRY(Huffman::from_lengths(clen));

    const std::size_t total = hlit + hdist;  // at most 320
    std::array<std::uint8_t, 320> lengths{};
    std::size_t n = 0;
    // Both alphabets are decoded into one array because a repeat may start in the literal lengths
    // and end in the distance lengths.
    while (n < total) {
        const std::uint16_t sym = TW_TRY(code.decode(cur_));
        if (sym < 16) {
            lengths[n++] = static_cast<std::uint8_t>(sym);
            continue;
        }
        std::uint8_t value = 0;
        std::size_t repeat = 0;
        // Symbol 16 repeats the previous length 3 to 6 times, so one must exist. 17 writes 3 to 10
        // zeros and 18 writes 11 to 138.
        if (sym == 16) {
            if (n == 0) return std::unexpected(bad("repeat code appears before any code length"));
            value = lengths[n - 1];
            repeat = 3 + TW_TRY(cur_.bits(2));
        } else if (sym == 17) {
            repeat = 3 + TW_TRY(cur_.bits(3));
        } else {
            repeat = 11 + TW_TRY(cur_.bits(7));
        }
        // Checked before the fill, so a repeat cannot write beyond the declared lengths or the
        // array.
        if (n + repeat > total) return std::unexpected(bad("repeated code lengths exceed their table"));
        std::fill_n(lengths.begin() + static_cast<std::ptrdiff_t>(n), repeat, value);
        n += repeat;
    }
    return build_dynamic_tables(std::span<const std::uint8_t>(lengths.data(), total), hlit);
}

// The hot loop keeps the bit buffer and output position in locals: byte stores through the
// output pointer may alias anything, so member fields would be reloaded after every store.
#define TW_INFLATE_REFILL()                                                       \
    do {                                                                          \
        if (n_in - pos >= 8) {                                                    \
            std::uint64_t w_;                                                     \
            std::memcpy(&w_, in + pos, 8);                                        \
            if constexpr (std::endian::native == std::endian::big) w_ = std::byteswap(w_); \
            bits |= w_ << count;                                                  \
            pos += (63 - count) >> 3;                                             \
            count |= 56;                                                          \
        } else {                                                                  \
            while (count <= 56 && pos < n_in) {                                   \
                bits |= std::uint64_t{in[pos++]} << count;                        \
                count += 8;                                                       \
            }                                                                     \
        }                                                                         \
    } while (0)

// Decodes one Huffman block, returning true if the limit cut it short. Each turn of the outer loop
// first makes room, then runs the fast path while input and output allow, then decodes one symbol
// with every check. Anything the fast path cannot settle is left to the checked part.
Result<bool> Inflater::compressed(const Huffman& lit, const Huffman& dist) {
    const std::uint8_t* in = cur_.data_.data();
    std::size_t n_in = cur_.data_.size();
    std::size_t pos = cur_.pos_;
    std::uint64_t bits = cur_.bits_;
    unsigned count = cur_.count_;
    const std::uint32_t* const lt = lit.table().data();
    const std::uint32_t* const dt = dist.table().data();
    const unsigned lit_max = lit.max_len();
    const unsigned dist_max = dist.max_len();
    std::size_t limit = limit_;
    std::uint8_t* out = buf_.data();
    std::size_t olen = olen_;
    std::size_t cap = cap_;
    counter_ = 0;
    bool limited = false;
    // Starts as success despite its name. Errors are stored here and leave through done, so the
    // local copies are written back first.
    Status failure;

    // Makes room for `extra` bytes; the buffer may move and, streaming, slide.
#define TW_INFLATE_RESERVE(extra)                      \
    do {                                               \
        olen_ = olen;                                  \
        if (auto r_ = reserve(extra); !r_) {           \
            failure = std::move(r_);                   \
            goto done;                                 \
        }                                              \
        out = buf_.data();                             \
        olen = olen_;                                  \
        cap = cap_;                                    \
        limit = limit_;                                \
    } while (0)

    for (;;) {
        // Segmented input: restage while a whole symbol's bytes (under 14) are surely there.
        if (n_in - pos < 32 && cur_.more()) {
            // restage() moves bytes from pos_ onward, so the local position must be stored before
            // the call and the view reloaded after it.
            cur_.pos_ = pos;
            cur_.restage();
            in = cur_.data_.data();
            n_in = cur_.data_.size();
            pos = 0;
        }
        // Streaming: slide before the buffer's end holds back the fast path.
        if (sink_ && cap - olen < 258 + 16 && cap < limit) TW_INFLATE_RESERVE(258 + 16);
        // Fast path: at least 16 input bytes and room for a longest match, no token. A refill
        // then always yields 56 bits or more, enough for one whole literal or match.
        while (token_ == nullptr && n_in - pos >= 16 && cap - olen >= 258 + 16) {
            std::uint64_t w;
            std::memcpy(&w, in + pos, 8);
            if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
            bits |= w << count;
            pos += (63 - count) >> 3;
            count |= 56;
            std::uint32_t e = lt[bits & PMASK];
            if (e & LINK) e = lt[(e & 0xFFFF) + ((bits >> P) & ((1u << ((e >> 16) & 0xFF)) - 1))];
            const unsigned sym = e & 0xFFFF;
            if (sym < 256) {
                const unsigned len = (e >> 16) & 0xFF;
                bits >>= len;
                count -= len;
                // No capacity check is needed: the loop condition guarantees 274 free bytes, and a
                // turn writes two literals or one match.
                out[olen++] = static_cast<std::uint8_t>(sym);
                // At least 41 bits remain: a second literal needs no refill in between.
                e = lt[bits & PMASK];
                if (e & LINK) e = lt[(e & 0xFFFF) + ((bits >> P) & ((1u << ((e >> 16) & 0xFF)) - 1))];
                // If the second symbol is not a literal its bits stay unread, and the next turn
                // looks it up again. INVALID is above 255 and is left alone in the same way.
                if ((e & 0xFFFF) < 256) {
                    const unsigned len2 = (e >> 16) & 0xFF;
                    bits >>= len2;
                    count -= len2;
                    out[olen++] = static_cast<std::uint8_t>(e);
                }
                continue;
            }
            // No bits have been consumed yet, so the checked path decodes this same symbol again.
            // INVALID also ends up here because its symbol is 0xFFFF.
            if (sym == 256 || sym > 285) break;  // end of block and errors take the checked path
            const unsigned len = (e >> 16) & 0xFF;
            bits >>= len;
            count -= len;
            const unsigned li = sym - 257;
            // A complete match takes at most 15 + 5 + 15 + 13 = 48 bits, so the 56 from one refill
            // last to the end of it.
            const std::size_t length = LEN_BASE[li] + (bits & ((1u << LEN_EXTRA[li]) - 1));
            bits >>= LEN_EXTRA[li];
            count -= LEN_EXTRA[li];
            e = dt[bits & PMASK];
            if (e & LINK) e = dt[(e & 0xFFFF) + ((bits >> P) & ((1u << ((e >> 16) & 0xFF)) - 1))];
            const unsigned dsym = e & 0xFFFF;
            // Covers symbols 30 and 31 as well as INVALID, whose length of 0 selects the other
            // message. At least 56 bits were loaded, so missing input cannot be the cause.
            if (dsym > 29) {
                failure = std::unexpected(bad(((e >> 16) & 0xFF) == 0 ? "Huffman code is not present in the table"
                                                                       : "distance symbol is reserved"));
                goto done;
            }
            bits >>= (e >> 16) & 0xFF;
            count -= (e >> 16) & 0xFF;
            const std::size_t distance = DIST_BASE[dsym] + (bits & ((1u << DIST_EXTRA[dsym]) - 1));
            bits >>= DIST_EXTRA[dsym];
            count -= DIST_EXTRA[dsym];
            // olen includes the history kept in the buffer, so after a slide a distance can still
            // reach back a full window.
            if (distance > olen) {
                failure = std::unexpected(bad("back-reference precedes the inflated output"));
                goto done;
            }
            std::uint8_t* dst = out + olen;
            const std::uint8_t* src = dst - distance;
            // Blocks may be copied whole only if the source lies at least one block behind. They
            // can overshoot the match: 258 bytes take 17 blocks or 272 bytes, which is why the
            // loop asks for 16 bytes beyond the longest match.
            if (distance >= 16) {
                for (std::size_t i = 0; i < length; i += 16) std::memcpy(dst + i, src + i, 16);
            } else if (distance >= 8) {
                for (std::size_t i = 0; i < length; i += 8) std::memcpy(dst + i, src + i, 8);
            } else if (distance == 1) {
                std::memset(dst, *src, length);
            } else {
                // At distances 2 to 7 the copy must read bytes it has just written. Distance 3
                // after "abc" with length 6 yields "abcabc".
                for (std::size_t i = 0; i < length; ++i) dst[i] = src[i];
            }
            olen += length;
        }

        if (count < 15) TW_INFLATE_REFILL();
        std::uint32_t e = lt[bits & PMASK];
        if (e & LINK) e = lt[(e & 0xFFFF) + ((bits >> P) & ((1u << ((e >> 16) & 0xFF)) - 1))];
        unsigned len = (e >> 16) & 0xFF;
        // A length above count means the entry matched on bits the input never supplied, so it
        // must not be consumed.
        if (len == 0 || len > count) [[unlikely]] {
            failure = std::unexpected(huffman_failure(len, count, lit_max));
            break;
        }
        bits >>= len;
        count -= len;
        const unsigned sym = e & 0xFFFF;
        if (sym < 256) {
            if (olen == cap) [[unlikely]] {
                // Reached only when another literal needs a place, so output that fills the limit
                // exactly and then ends is not reported as limited.
                if (cap == limit) {
                    limited = true;
                    break;
                }
                TW_INFLATE_RESERVE(1);
            }
            out[olen++] = static_cast<std::uint8_t>(sym);
            if (token_) [[unlikely]] {
                olen_ = olen;
                if (auto t = tick(1); !t) {
                    failure = std::move(t);
                    break;
                }
            }
            continue;
        }
        if (sym == 256) {
            if (token_) failure = error::check_cancelled(token_);
            break;
        }
        if (sym > 285) [[unlikely]] {
            failure = std::unexpected(bad("literal/length symbol is reserved"));
            break;
        }
        const unsigned li = sym - 257;
        unsigned extra = LEN_EXTRA[li];
        // 32 bits cover the length's extra bits and a distance code, at most 5 + 15. The
        // distance's extra bits are checked separately below.
        if (count < 32) TW_INFLATE_REFILL();
        if (count < extra) [[unlikely]] {
            failure = std::unexpected(cur_.past_end());
            break;
        }
        const std::size_t length = LEN_BASE[li] + (bits & ((1u << extra) - 1));
        bits >>= extra;
        count -= extra;

        e = dt[bits & PMASK];
        if (e & LINK) e = dt[(e & 0xFFFF) + ((bits >> P) & ((1u << ((e >> 16) & 0xFF)) - 1))];
        len = (e >> 16) & 0xFF;
        if (len == 0 || len > count) [[unlikely]] {
            failure = std::unexpected(huffman_failure(len, count, dist_max));
            break;
        }
        bits >>= len;
        count -= len;
        const unsigned dsym = e & 0xFFFF;
        if (dsym > 29) [[unlikely]] {
            failure = std::unexpected(bad("distance symbol is reserved"));
            break;
        }
        extra = DIST_EXTRA[dsym];
        // After 5 + 15 bits a buffer of 32 holds only 12, while a distance may need 13 more.
        if (count < extra) {
            TW_INFLATE_REFILL();
            if (count < extra) [[unlikely]] {
                failure = std::unexpected(cur_.past_end());
                break;
            }
        }
        const std::size_t distance = DIST_BASE[dsym] + (bits & ((1u << extra) - 1));
        bits >>= extra;
        count -= extra;
        if (distance > olen) [[unlikely]] {
            failure = std::unexpected(bad("back-reference precedes the inflated output"));
            break;
        }
        const std::size_t room = limit - olen;
        // A match that crosses the limit is written up to it, and the test after the copy then
        // reports the cut.
        const std::size_t n = std::min(room, length);
        if (n > 0) {
            // Must come before dst and src are computed, because the buffer can be reallocated or
            // slide. Sliding keeps the last 32768 bytes, so a distance that was valid before
            // remains so.
            if (olen + n > cap) TW_INFLATE_RESERVE(n);
            std::uint8_t* dst = out + olen;
            const std::uint8_t* src = dst - distance;
            if (distance >= 16) {
                // Each block reads only bytes already written; the tail lands in the slack.
                for (std::size_t i = 0; i < n; i += 16) std::memcpy(dst + i, src + i, 16);
            } else if (distance >= 8) {
                for (std::size_t i = 0; i < n; i += 8) std::memcpy(dst + i, src + i, 8);
            } else if (distance == 1) {
                std::memset(dst, *src, n);
            } else {
                for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
            }
            olen += n;
        }
        if (room < length) {
            if (token_) failure = error::check_cancelled(token_);
            limited = true;
            break;
        }
        if (token_) [[unlikely]] {
            olen_ = olen;
            if (auto t = tick(n); !t) {
                failure = std::move(t);
                break;
            }
        }
    }
done:
#undef TW_INFLATE_REFILL
#undef TW_INFLATE_RESERVE
    // Written back on success and on failure alike; the next block continues from these members.
    cur_.pos_ = pos;
    cur_.bits_ = bits;
    cur_.count_ = count;
    olen_ = olen;
    if (!failure) return std::unexpected(std::move(failure).error());
    return limited;
}

// ---------------------------------------------------------------------------------------------
// Entry points

namespace {

Status check_zlib_header(std::size_t size, std::uint32_t cmf, std::uint32_t flg) {
    // Two header bytes and a four-byte trailer are the least a stream can have. Callers also
    // depend on this when they subtract 4 or 6 from the size.
    if (size <= 5)
        return std::unexpected(CodecError::need_more(
            "invalid compressed stream: zlib stream is shorter than its header and trailer", 6));
    // The first byte must name method 8 and a window of at most 32 KiB, and the second must not
    // ask for a dictionary. Together they must divide by 31: 78 9C is 30876 = 31 * 996.
    if ((cmf & 0x8F) != 8 || (flg & 0x20) != 0 || (cmf * 256 + flg) % 31 != 0)
        return std::unexpected(bad("zlib header is invalid or requests a preset dictionary"));
    return {};
}

Status check_zlib_trailer(std::span<const std::uint8_t, 4> t, std::uint32_t sum) {
    // The trailer has its high byte first, unlike the fields inside the DEFLATE data.
    const std::uint32_t trailer = (std::uint32_t{t[0]} << 24) | (std::uint32_t{t[1]} << 16) |
                                  (std::uint32_t{t[2]} << 8) | t[3];
    if (sum != trailer) return std::unexpected(bad("zlib Adler-32 checksum does not match"));
    return {};
}

// The output never exceeds what memory can address anyway.
std::uint64_t addressable(std::uint64_t limit) {
    // Halving the range leaves room to add SLACK to a size without wrapping.
    return std::min<std::uint64_t>(limit, std::numeric_limits<std::size_t>::max() / 2);
}

}  // namespace

Result<Inflated> decompress_zlib_with_limit_and_token(std::span<const std::uint8_t> input, std::uint64_t limit,
                                                      const WorkToken* token) {
    if (token) TW_TRY_VOID(error::check_cancelled(token));
    // Zeros stand in for header bytes that do not exist; the size test rejects such input before
    // looking at them.
    TW_TRY_VOID(check_zlib_header(input.size(), input.size() > 1 ? input[0] : 0, input.size() > 1 ? input[1] : 0));
    Inflater inf(input.subspan(2, input.size() - 6), addressable(limit), token);
    const bool limited = TW_TRY(inf.run());
    // The checksum covers the complete output, so it can be compared only if nothing was cut. A
    // limited result comes back without that check.
    if (!limited)
        TW_TRY_VOID(check_zlib_trailer(input.last<4>(), TW_TRY(adler32_with_optional_token(inf.output(), token))));
    return Inflated{std::move(inf).take(), limited};
}

Result<StreamedInflate> inflate_zlib_in_pieces(std::span<const std::uint8_t> input, std::uint64_t limit,
                                               std::size_t piece, const InflateSink& sink, const WorkToken* token) {
    return inflate_zlib_in_pieces(std::span(&input, 1), limit, piece, sink, token);
}

Result<StreamedInflate> inflate_zlib_in_pieces(std::span<const std::span<const std::uint8_t>> input,
                                               std::uint64_t limit, std::size_t piece, const InflateSink& sink,
                                               const WorkToken* token) {
    if (token) TW_TRY_VOID(error::check_cancelled(token));
    // The header is the first 2 bytes and the trailer the last 4 of the concatenation.
    std::size_t total = 0;
    for (const auto& seg : input) total += seg.size();
    // Finds a byte of the concatenation by walking the segments, since header and trailer may be
    // split between them. Past the end it gives 0, which lets the header check run on short input.
    const auto byte_at = [&](std::size_t k) -> std::uint8_t {
        for (const auto& seg : input) {
            if (k < seg.size()) return seg[k];
            k -= seg.size();
        }
        return 0;
    };
    // Has to come before the trailer is read: with fewer than 4 bytes total - 4 would wrap.
    TW_TRY_VOID(check_zlib_header(total, byte_at(0), byte_at(1)));
    const std::array<std::uint8_t, 4> trailer = {byte_at(total - 4), byte_at(total - 3), byte_at(total - 2),
                                                 byte_at(total - 1)};
    std::vector<std::span<const std::uint8_t>> body;
    std::size_t offset = 0;
    for (const auto& seg : input) {
        // Clips each segment to the body, bytes 2 up to total - 4. For segments of 1, 5 and 6
        // bytes the body is 2 to 8: the first gives nothing, the second its last 4 bytes and the
        // third its first 2.
        const std::size_t from = std::max<std::size_t>(offset, 2), to = std::min(offset + seg.size(), total - 4);
        if (from < to) body.push_back(seg.subspan(from - offset, to - from));
        offset += seg.size();
    }
    Inflater inf(BitCursor(std::move(body)), addressable(limit), token, sink, std::max(piece, MIN_INFLATE_PIECE));
    const bool limited = TW_TRY(inf.run());
    // The bytes since the last slide are still in the buffer. They must go out before the checksum
    // and total are read, also when the limit was hit.
    TW_TRY_VOID(inf.flush());
    if (!limited) TW_TRY_VOID(check_zlib_trailer(trailer, inf.adler()));
    return StreamedInflate{inf.total(), limited};
}

Result<std::uint32_t> adler32_with_optional_token(std::span<const std::uint8_t> bytes, const WorkToken* token) {
    return adler32_continue_with_optional_token(1, bytes, token);
}

namespace {

constexpr std::uint32_t ADLER_MOD = 65521;

#if defined(__x86_64__) || defined(__i386__)
// m steps of 32 bytes from (a, b), both reduced at the end. As in the 16-byte
// steps below: a gains the bytes, b gains 32 m a0, 32 times the earlier steps'
// sums and each step's bytes weighted 32 - k. m <= 173, so no lane overflows.
[[gnu::target("avx2")]] void adler_steps_avx2(const std::uint8_t* p, std::size_t m, std::uint32_t& a,
                                              std::uint32_t& b) noexcept {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                             14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i s1 = zero;
    __m256i ps = zero;
    __m256i s2 = zero;
    for (std::size_t j = 0; j < m; ++j, p += 32) {
        // Rows arrive cold; the bytes a few steps on are asked for meanwhile (a hint only, never read).
        __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p) + 1024));
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        // Adds the sums from before this step, so it must come before s1 is updated. Each earlier
        // byte counts 32 more times in b for every later step.
        ps = _mm256_add_epi64(ps, s1);
        // Against zero, this instruction sums each group of 8 bytes into a 64-bit lane.
        s1 = _mm256_add_epi64(s1, _mm256_sad_epu8(v, zero));
        // Bytes are weighted and added in pairs, at most 255 * (32 + 31) = 16065, which fits a
        // signed 16-bit lane, and then widened to 32 bits.
        s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones));
    }
    alignas(32) std::uint64_t l1[4];
    alignas(32) std::uint64_t lp[4];
    alignas(32) std::uint32_t l2[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(l1), s1);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lp), ps);
    _mm256_store_si256(reinterpret_cast<__m256i*>(l2), s2);
    const std::uint64_t sum = l1[0] + l1[1] + l1[2] + l1[3];
    std::uint64_t wsum = 0;
    for (const std::uint32_t w : l2) wsum += w;
    // Uses a as it was before this run, so b has to be updated first.
    b = static_cast<std::uint32_t>((b + 32 * m * std::uint64_t{a} + 32 * (lp[0] + lp[1] + lp[2] + lp[3]) + wsum) %
                                   ADLER_MOD);
    a = static_cast<std::uint32_t>((a + sum) % ADLER_MOD);
}
#endif

constinit Lazy<Adler32Kernel> g_adler32_kernel;

Adler32Kernel& adler_kernel() noexcept {
    // Picks the kernel from what the processor supports. The reference is writable, which is how
    // force_adler32_kernel() replaces the choice.
    return g_adler32_kernel.get([] { return cpu::has_avx2() ? Adler32Kernel::Avx2 : Adler32Kernel::Vector; });
}

}  // namespace

bool adler32_kernel_available(Adler32Kernel kernel) noexcept {
    return kernel == Adler32Kernel::Vector || cpu::has_avx2();
}

// Returns the kernel used before, so a caller can put it back. A kernel this processor lacks is
// ignored and the current one stays.
Adler32Kernel force_adler32_kernel(Adler32Kernel kernel) noexcept {
    const Adler32Kernel before = adler_kernel();
    if (adler32_kernel_available(kernel)) adler_kernel() = kernel;
    return before;
}

Result<std::uint32_t> adler32_continue_with_optional_token(std::uint32_t adler, std::span<const std::uint8_t> bytes,
                                                           const WorkToken* token) {
    constexpr std::uint32_t MOD = ADLER_MOD;
    constexpr std::size_t BLOCK = 5552;  // largest run whose sums cannot overflow 32 bits
    // The low half holds the byte sum and the high half the sum of sums. Splitting the earlier
    // result is what lets data be fed in pieces.
    std::uint32_t a = adler & 0xFFFF;
    std::uint32_t b = adler >> 16;
    std::size_t i = 0;
#if defined(__x86_64__) || defined(__i386__)
    const bool wide = adler_kernel() == Adler32Kernel::Avx2;
#endif
    while (i < bytes.size()) {
        if (token) TW_TRY_VOID(error::check_cancelled(token));
        const std::size_t end = std::min(bytes.size(), i + BLOCK);
#if defined(__x86_64__) || defined(__i386__)
        if (wide) {
            // This takes whole 32-byte steps. Fewer than 32 bytes of the block remain, for at most
            // one 16-byte step and a tail of under 16 single bytes.
            const std::size_t m = (end - i) / 32;
            adler_steps_avx2(bytes.data() + i, m, a, b);
            i += 32 * m;
        }
#endif
#if defined(__SSE2__)
        // 16 bytes per step in vector lanes. Over m steps from (a0, b0):
        //   a = a0 + sum of bytes,  b = b0 + 16 m a0 + 16 (sum of the earlier steps' sums) + weighted sums,
        // where a step's weighted sum gives byte k the weight 16 - k.
        {
            const std::size_t m = (end - i) / 16;
            const __m128i zero = _mm_setzero_si128();
            const __m128i w_lo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
            const __m128i w_hi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
            __m128i s1 = zero, ps = zero, s2 = zero;
            for (std::size_t j = 0; j < m; ++j, i += 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
                // As in the wider kernel, the running sums are collected before this step's bytes
                // join them.
                ps = _mm_add_epi64(ps, s1);
                s1 = _mm_add_epi64(s1, _mm_sad_epu8(v, zero));
                s2 = _mm_add_epi32(s2, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), w_lo));
                s2 = _mm_add_epi32(s2, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), w_hi));
            }
            alignas(16) std::uint64_t l1[2], lp[2];
            alignas(16) std::uint32_t l2[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(l1), s1);
            _mm_store_si128(reinterpret_cast<__m128i*>(lp), ps);
            _mm_store_si128(reinterpret_cast<__m128i*>(l2), s2);
            const std::uint64_t sum = l1[0] + l1[1];
            const std::uint64_t wsum = std::uint64_t{l2[0]} + l2[1] + l2[2] + l2[3];
            b = static_cast<std::uint32_t>((b + 16 * m * a + 16 * (lp[0] + lp[1]) + wsum) % MOD);
            a = static_cast<std::uint32_t>((a + sum) % MOD);
        }
#else
        for (; i + 16 <= end; i += 16) {
            std::uint32_t sum = 0;
            std::uint32_t weighted = 0;
            for (std::size_t k = 0; k < 16; ++k) {
                sum += bytes[i + k];
                weighted += static_cast<std::uint32_t>(16 - k) * bytes[i + k];
            }
            // a still lacks this step's bytes here; each of the 16 positions adds the old a once,
            // and the weights account for the new bytes.
            b += 16 * a + weighted;
            a += sum;
        }
#endif
        // The definition byte by byte. Starting from 1, the single byte 97 makes both a and b 98,
        // so the result is 0x00620062.
        for (; i < end; ++i) {
            a += bytes[i];
            b += a;
        }
        // Reducing once per block suffices because BLOCK bounds how far the sums can grow in
        // between.
        a %= MOD;
        b %= MOD;
    }
    // Empty input skips the loop but is still checked for cancellation, and gets its checksum back
    // unchanged.
    if (token) TW_TRY_VOID(error::check_cancelled(token));
    return (b << 16) | a;
}

}  // namespace tarnwick::codecs::compression::deflate
