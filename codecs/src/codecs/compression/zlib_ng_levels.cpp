// The matchers of levels 1 to 4 and 7 to 9. Like the level-6 matcher they see
// the input one row at a time; positions are processed during the rows only
// while 262 fed bytes remain ahead of them.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "codecs/compression/deflate.hpp"
#include "codecs/compression/zlib_ng.hpp"

namespace tarnwick::codecs::compression::zlib_ng {
namespace {

constexpr std::size_t WSIZE = 32768;
constexpr std::size_t WMASK = WSIZE - 1;
constexpr std::size_t MAX_MATCH = 258;
constexpr std::size_t MIN_LOOKAHEAD = 262;
constexpr std::size_t MAX_DIST = WSIZE - MIN_LOOKAHEAD;  // 32506
constexpr std::size_t HASH_SIZE = 65536;
constexpr std::size_t HASH9_SIZE = 32768;
constexpr std::size_t HASH9_MASK = HASH9_SIZE - 1;
constexpr std::size_t SLOW_MIN_MATCH = 6;
constexpr std::size_t SLIDE_AT = WSIZE + MAX_DIST + 1;  // shorter matches count as none at levels 7 to 9

// Rows end at the input's end, whatever the caller's sizes say.
std::size_t row_end(std::size_t end, std::size_t row_len, std::size_t size) noexcept {
    return row_len >= size - end ? size : end + row_len;
}

}  // namespace

// ---- Level 1 --------------------------------------------------------------------

namespace {

// The bodies, kept inline so the per-row loop below runs without calls.
// Heads of 32 bits (inputs below 4 GiB) halve the table the hash scatters over.
template <class Head>
[[gnu::always_inline]] inline std::size_t insert1(const std::uint8_t* input, std::size_t pos, Head* head) noexcept {
    Head& slot = head[hash4(input + pos)];
    const std::size_t old = slot;
    slot = static_cast<Head>(pos);
    return old;
}

// Where the matcher's tokens go: a token list, or the fixed-code bits themselves.
struct TokenListSink {
    std::vector<DeflateToken>& tokens;
    void literal(std::uint8_t byte) { tokens.push_back(DeflateToken::literal(byte)); }
    void match(std::size_t length, std::size_t distance) { tokens.push_back(DeflateToken::match(length, distance)); }
};

struct FixedBitsSink {
    WideBitWriter::Cursor out;
    const BlockCodes& codes;
    void literal(std::uint8_t byte) noexcept { out.put(codes.lit_code[byte], codes.lit_len[byte]); }
    void match(std::size_t length, std::size_t distance) noexcept { put_match(out, codes, length, distance); }
};

template <class Head, class Sink>
[[gnu::always_inline]] inline void step1(std::span<const std::uint8_t> input, std::size_t end, std::size_t& pos,
                                         Head* head, Sink& sink) {
    const std::size_t look = end - pos;
    const std::uint8_t* in = input.data();
    if (look >= 4) {
        const std::size_t cand = insert1(in, pos, head);
        // A candidate sharing fewer than four bytes gives a literal, so one word decides.
        if (cand < pos && pos - cand <= MAX_DIST && detail::same_bytes<std::uint32_t>(in + cand, in + pos)) {
            const std::size_t max_len = std::min({look, MAX_MATCH, input.size() - pos});
            std::size_t len = 4 + detail::common_prefix(in + cand + 4, in + pos + 4, max_len - 4);
            std::size_t dist = pos - cand;
            if (const WindowTail tail = level1_window_tail_distance_one(input, pos, look, len);
                tail.use_distance_one) {
                len = tail.run_length;
                dist = 1;
            }
            sink.match(len, dist);
            pos += len;
            return;
        }
    }
    sink.literal(in[pos]);
    pos += 1;
}

}  // namespace

std::size_t quick_insert_level1(std::span<const std::uint8_t> input, std::size_t pos,
                                std::span<std::size_t> head) noexcept {
    return insert1(input.data(), pos, head.data());
}

std::size_t quick_insert_level1(std::span<const std::uint8_t> input, std::size_t pos,
                                std::span<std::uint32_t> head) noexcept {
    return insert1(input.data(), pos, head.data());
}

WindowTail level1_window_tail_distance_one(std::span<const std::uint8_t> input, std::size_t pos,
                                           std::size_t lookahead, std::size_t match_len) noexcept {
    if (pos < WSIZE + MAX_DIST || (pos & WMASK) <= MAX_DIST || input[pos - 1] != input[pos]) return {};
    const std::size_t max_len = std::min({lookahead, MAX_MATCH, input.size() - pos});
    const std::size_t run = detail::common_prefix(input.data() + pos - 1, input.data() + pos, max_len);
    return {run >= match_len, run};
}

namespace {

// The writer's checkpoint for each token follows the matcher's, as when the
// token list was written after matching.
template <bool Checked, class Head>
Status level1_put_while(std::span<const std::uint8_t> input, std::size_t end, std::size_t min_lookahead,
                        std::size_t& pos, Head* head, WideBitWriter& wide, const error::WorkToken* token) {
    FixedBitsSink sink{wide.cursor(), fixed_block_codes()};
    Status status;
    while (end - pos >= min_lookahead) {
        if (Checked && !(status = checkpoint(token))) break;
        step1(input, end, pos, head, sink);
        if (Checked && !(status = checkpoint(token))) break;
    }
    wide.resume(sink.out);
    return status;
}

template <class Head>
Status level1_put(std::span<const std::uint8_t> input, std::size_t end, std::size_t min_lookahead,
                  std::size_t& pos, Head* head, WideBitWriter& wide, const error::WorkToken* token) {
    return token == nullptr ? level1_put_while<false>(input, end, min_lookahead, pos, head, wide, nullptr)
                            : level1_put_while<true>(input, end, min_lookahead, pos, head, wide, token);
}

}  // namespace

Status put_level1_while(std::span<const std::uint8_t> input, std::size_t end, std::size_t min_lookahead,
                        std::size_t& pos, std::span<std::size_t> head, WideBitWriter& wide,
                        const error::WorkToken* token) {
    return level1_put(input, end, min_lookahead, pos, head.data(), wide, token);
}

Status put_level1_while(std::span<const std::uint8_t> input, std::size_t end, std::size_t min_lookahead,
                        std::size_t& pos, std::span<std::uint32_t> head, WideBitWriter& wide,
                        const error::WorkToken* token) {
    return level1_put(input, end, min_lookahead, pos, head.data(), wide, token);
}

void tokenize_level1_position(std::span<const std::uint8_t> input, std::size_t end, std::size_t& pos,
                              std::span<std::size_t> head, std::vector<DeflateToken>& tokens) {
    TokenListSink sink{tokens};
    step1(input, end, pos, head.data(), sink);
}

// ---- Levels 2 to 4 --------------------------------------------------------------

Level3Matcher::Level3Matcher(std::span<const std::uint8_t> input, std::size_t chain, std::size_t nice,
                             std::size_t insert_limit, bool fast)
    : input_(input),
      head_(HASH_SIZE, 0),
      prev_(WSIZE, 0),
      chain_(chain),
      nice_(nice),
      insert_limit_(insert_limit),
      fast_(fast) {}

std::size_t Level3Matcher::quick_insert(std::size_t p) noexcept {
    const std::size_t h = hash4(input_.subspan(p, 4).data());
    const std::size_t old = head_[h];
    if (old != p) {
        prev_[p & WMASK] = old;
        head_[h] = p;
    }
    return old;
}

bool Level3Matcher::candidate_can_improve(std::size_t candidate, std::size_t best_length) const noexcept {
    // The search ends before best reaches the look-ahead, so both tests stay inside the input.
    return medium_candidate_can_improve(input_, candidate, strstart_, best_length);
}

Status Level3Matcher::process_with(std::size_t end, bool flush, const error::WorkToken* token) {
    end = std::min(end, input_.size());
    while (strstart_ != end && (end - strstart_ >= MIN_LOOKAHEAD || flush)) {
        TW_TRY_VOID(checkpoint(token));
        const std::size_t look = end - strstart_;
        std::size_t best = 2;
        std::size_t start = 0;
        if (look >= 4) {
            std::size_t cand = quick_insert(strstart_);
            if (cand != 0 && cand < strstart_ && strstart_ - cand <= MAX_DIST) {
                const std::size_t max_len = std::min(look, MAX_MATCH);
                const std::size_t stop_len = std::min(look, nice_);
                const std::size_t limit = strstart_ >= MAX_DIST ? strstart_ - MAX_DIST : 0;
                std::size_t chain_left = chain_;
                for (;;) {
                    TW_TRY_VOID(checkpoint(token));
                    if (candidate_can_improve(cand, best)) {
                        const std::size_t n =
                            detail::common_prefix(input_.data() + cand, input_.data() + strstart_, max_len);
                        if (n <= best) break;  // the early exit of these levels
                        start = cand;
                        best = n;
                        if (n >= stop_len) break;
                    }
                    if (chain_left == 1) break;
                    cand = prev_[cand & WMASK];
                    --chain_left;
                    if (cand <= limit) break;
                }
            }
        }
        if (best >= 4) {
            tokens_.push_back(DeflateToken::match(best, strstart_ - start));
            const bool insert = fast_ ? look - best >= 4 : look > best + 4;
            if (insert) {
                const std::size_t last = strstart_ + best - 1;
                const std::size_t long_match = fast_ ? insert_limit_ : 16 * insert_limit_;
                if (best > long_match) {
                    quick_insert(last);
                } else {
                    for (std::size_t q = strstart_ + 1; q <= last; ++q) quick_insert(q);
                }
            }
            strstart_ += best;
        } else {
            tokens_.push_back(DeflateToken::literal(input_[strstart_]));
            strstart_ += 1;
        }
    }
    return {};
}

void Level3Matcher::process(std::size_t end, bool flush) { (void)process_with(end, flush, nullptr); }

Result<std::vector<DeflateToken>> tokenize_early_matcher_with_token(std::span<const std::uint8_t> input,
                                                                    std::size_t row_len, std::size_t row_count,
                                                                    std::size_t chain, std::size_t nice,
                                                                    std::size_t insert_limit, bool fast,
                                                                    const error::WorkToken* token) {
    Level3Matcher m(input, chain, nice, insert_limit, fast);
    std::size_t end = 0;
    for (std::size_t k = 0; k < row_count && end < input.size(); ++k) {
        TW_TRY_VOID(checkpoint(token));
        end = row_end(end, row_len, input.size());
        TW_TRY_VOID(m.process_with(end, false, token));
    }
    TW_TRY_VOID(m.process_with(input.size(), true, token));
    TW_TRY_VOID(checkpoint(token));
    return m.take_tokens();
}

std::vector<DeflateToken> tokenize_early_matcher(std::span<const std::uint8_t> input, std::size_t row_len,
                                                 std::size_t row_count, std::size_t chain, std::size_t nice,
                                                 std::size_t insert_limit, bool fast) {
    return *tokenize_early_matcher_with_token(input, row_len, row_count, chain, nice, insert_limit, fast, nullptr);
}

// ---- Levels 7 to 9 --------------------------------------------------------------

template <class Entry>
SlowMatcher<Entry>::SlowMatcher(std::span<const std::uint8_t> input, std::size_t lazy, std::size_t good,
                                std::size_t nice, std::size_t chain)
    : SlowMatcher(input, lazy, good, nice, chain, HASH_SIZE, false) {}

template <class Entry>
SlowMatcher<Entry>::SlowMatcher(std::span<const std::uint8_t> input, std::size_t lazy, std::size_t good,
                                std::size_t nice, std::size_t chain, std::size_t hash_size, bool level9)
    : head_(hash_size, 0),
      prev_(WSIZE, 0),
      lazy_(lazy),
      good_(good),
      nice_(nice),
      chain_(chain),
      level9_(level9),
      window_(input) {}

template <class Entry>
Level9Matcher<Entry>::Level9Matcher(std::span<const std::uint8_t> input)
    : SlowMatcher<Entry>(input, 258, 32, 258, 4096, HASH9_SIZE, true) {
    this->ins_h_ = (static_cast<std::size_t>(this->byte_at(0)) << 5) ^ this->byte_at(1);
}

template <class Entry>
void Level9Matcher<Entry>::reseed() noexcept {
    const std::size_t s = this->strstart_;
    this->ins_h_ = (static_cast<std::size_t>(this->byte_at(s)) << 5) ^ this->byte_at(s + 1);
}

namespace {

// base is the window base of 16-bit entries (0 for wider ones); the stored entry moves with it.
// Each position is inserted once, after every position before it, so the head never holds p
// itself (but at 0, where writing leaves both tables as they were): no test.
template <class Entry>
[[gnu::always_inline]] inline std::size_t insert_hashed(Entry* head, Entry* prev, std::size_t h, std::size_t p,
                                                        std::size_t base) noexcept {
    const Entry old = head[h];
    prev[p & WMASK] = old;
    head[h] = static_cast<Entry>(p - base);
    return old + base;
}

}  // namespace

// The insertion of every position of [first, last], the tables and the rolling hash
// held in registers (a match inserts up to 257 strings).
template <class Entry>
void SlowMatcher<Entry>::insert_run(std::size_t first, std::size_t last) noexcept {
    Entry* const head = head_.data();
    Entry* const prev = prev_.data();
    const std::uint8_t* const w = window_.data();
    const std::size_t base = base_;
    if (level9_) {
        std::size_t h = ins_h_;
        for (std::size_t q = first; q <= last; ++q) {
            h = ((h << 5) ^ w[q + 2]) & HASH9_MASK;
            insert_hashed(head, prev, h, q, base);
        }
        ins_h_ = h;
    } else if (first <= last) {
        // first <= last <= size - 3, so there are four bytes or more; the input's last string
        // hashes its three bytes and a zero.
        const std::size_t tail = window_.size() - 3;
        for (std::size_t q = first; q <= std::min(last, tail - 1); ++q) insert_hashed(head, prev, hash4(w + q), q, base);
        if (last == tail) {
            const std::uint8_t padded[4] = {w[tail], w[tail + 1], w[tail + 2], 0};
            insert_hashed(head, prev, hash4(padded), tail, base);
        }
    }
}

namespace {

[[gnu::always_inline]] inline std::uint64_t load64(const std::uint8_t* p) noexcept {
    std::uint64_t v = 0;
    std::memcpy(&v, p, 8);
    return v;
}

// Equal leading bytes of two words as loaded from memory (they differ).
[[gnu::always_inline]] inline std::size_t leading_equal_bytes(std::uint64_t diff) noexcept {
    return static_cast<std::size_t>(std::endian::native == std::endian::little ? std::countr_zero(diff)
                                                                                : std::countl_zero(diff)) /
           8;
}

}  // namespace

template <class Entry>
typename SlowMatcher<Entry>::Found SlowMatcher<Entry>::search(const Held& at, std::size_t cand,
                                                              std::size_t lookahead) const noexcept {
    const std::size_t s = at.strstart;
    std::size_t best = at.prev_length > 2 ? at.prev_length : 2;
    std::size_t start = at.match_start;
    const std::size_t max_len = std::min(lookahead, MAX_MATCH);
    // No candidate can beat a held match as long as the look-ahead.
    if (best >= max_len) return {std::min(best, lookahead), start};
    std::size_t chain_left = best < good_ ? chain_ : chain_ / 4;
    const std::size_t stop_len = std::min(lookahead, nice_);
    // The walk runs on positions relative to the base, as the tables hold them (the base is a
    // multiple of the window size, so it leaves the ring index alone): no add between two links.
    const std::size_t base = base_;
    const std::size_t limit = (s >= MAX_DIST ? s - MAX_DIST : 0) - base;
    const std::size_t s_rel = s - base;
    const std::uint8_t* const scan = window_.data() + s;
    const std::uint8_t* const from = window_.data() + base;  // a relative position's bytes
    const Entry* const prev = prev_.data();
    std::size_t c = cand - base;
    // A candidate sharing n bytes: true once the match is long enough to stop.
    const auto take = [&](std::size_t at_c, std::size_t n) {
        if (n <= best) return false;
        start = at_c + base;
        best = n;
        return n >= stop_len;
    };
    // One link down the chain: false once the chain ends, its count spent or the link outside
    // (limit, s_rel), which one unsigned comparison tells.
    const std::size_t span = s_rel - limit - 1;
    const auto advance = [&](std::size_t& at_c, std::size_t next) {
        if (--chain_left == 0) return false;
        at_c = next;
        return at_c - limit - 1 < span;
    };
    if (stop_len < 8) {
        // Only near the input's end: eight bytes may not be there to load.
        for (;;) {
            const std::size_t next = prev[c & WMASK];
            if (medium_candidate_can_improve(window_, c + base, s, best) &&
                take(c, detail::common_prefix(from + c, scan, max_len)))
                break;
            if (!advance(c, next)) break;
        }
        return {best, start};
    }
    const std::uint64_t scan8 = load64(scan);
    for (;;) {
        // The next link is loaded before the tests, so a mispredicted test does not delay it.
        const std::size_t next = prev[c & WMASK];
        const std::uint8_t* const m = from + c;
        const std::uint64_t diff = load64(m) ^ scan8;
        if (diff != 0) {
            // Fewer than eight bytes in common: the first word gives the length, and taking
            // it without a branch (masks: a conditional was compiled back into one) spares
            // the misprediction of a test that fails at random.
            const std::size_t n = leading_equal_bytes(diff);
            const std::size_t better = std::size_t{0} - static_cast<std::size_t>(n > best);
            start ^= (start ^ (c + base)) & better;
            best ^= (best ^ n) & better;
        } else if ((best < 8 || load64(m + best - 7) == load64(scan + best - 7)) &&
                   take(c, 8 + detail::common_prefix(m + 8, scan + 8, max_len - 8))) {
            break;
        }
        if (!advance(c, next)) break;
    }
    return {best, start};
}

template <class Entry>
typename SlowMatcher<Entry>::Found SlowMatcher<Entry>::search9(const Held& at, std::size_t cand,
                                                               std::size_t lookahead) const noexcept {
    const std::size_t s = at.strstart;
    const std::uint8_t* w = window_.data();
    std::size_t best = at.prev_length > 2 ? at.prev_length : 2;
    std::size_t start = at.match_start;
    std::size_t chain_left = at.prev_length >= 32 ? 1024 : 4096;
    const std::size_t limit_base = s >= MAX_DIST ? s - MAX_DIST : 0;
    std::size_t offset = 0;
    std::size_t cur = cand;
    const std::size_t max_len = std::min(lookahead, MAX_MATCH);
    const auto done = [&] { return Found{std::min(best, lookahead), start}; };

    if (at.prev_length >= 3) {
        // Start from the most distant chain among the strings inside the held match.
        std::size_t h = (static_cast<std::size_t>(w[s + 1]) << 5) ^ w[s + 2];
        for (std::size_t i = 3; i <= best; ++i) {
            h = ((h << 5) ^ byte_at(s + i)) & HASH9_MASK;
            const std::size_t p = head_[h] + base_;
            if (p < cur) {
                cur = p;
                offset = i - 2;
            }
        }
    }
    std::size_t limit = limit_base + offset;
    if (cur <= limit) return done();

    for (;;) {
        if (cur >= s + offset) break;
        const std::size_t next = prev_[cur & WMASK] + base_;  // loaded ahead of the tests, as in search
        const std::size_t c = cur - offset;
        if (best < max_len && medium_candidate_can_improve(window_, c, s, best)) {
            const std::size_t n = detail::common_prefix(w + c, w + s, max_len);
            if (n > best) {
                if (n >= lookahead || n >= MAX_MATCH) {
                    best = n;
                    start = c;
                    break;
                }
                if (n >= 4 && c + n < s) {
                    // Re-offset: follow the most distant chain among the strings of the new match.
                    std::size_t next = c;
                    std::size_t off = 0;
                    for (std::size_t i = 0; i + 3 <= n; ++i) {
                        const std::size_t p = prev_[(c + i) & WMASK] + base_;
                        if (p < next) {
                            next = p;
                            off = i;
                            if (p <= limit_base + i) {
                                best = n;
                                start = c;
                                return done();
                            }
                        }
                    }
                    cur = next;
                    offset = off;
                    limit = limit_base + off;
                    best = n;
                    start = c;
                    continue;
                }
                best = n;
                start = c;
            }
        }
        if (--chain_left == 0) break;
        cur = next;
        if (cur <= limit) break;
    }
    return done();
}

// 16-bit entries hold position - base_. A move saturates those below the new
// base to 0, so they read as the base itself; a move waits until every position
// is more than MAX_DIST past that base, which makes such an entry fail as a
// first candidate (too far) and end every chain (at or below the limit, also
// at level 9's offset starts), as the stale position it replaces would. At base
// 0 an empty entry reads 0, like the wide tables. Positions inserted before the
// next move lie under base_ + SLIDE_AT + MAX_MATCH, so they fit.
static_assert(SLIDE_AT + MAX_MATCH <= 0xFFFF);
template <class Entry>
void SlowMatcher<Entry>::slide() noexcept {
    base_ += WSIZE;
    if constexpr (sizeof(Entry) == 2) {
        slide_entries(head_);
        slide_entries(prev_);
    }
}

template <class Entry>
Status SlowMatcher<Entry>::process_with(std::size_t end, bool flush, const error::WorkToken* token) {
    if (level9_) return token == nullptr ? run<true, false>(end, flush, nullptr) : run<true, true>(end, flush, token);
    return token == nullptr ? run<false, false>(end, flush, nullptr) : run<false, true>(end, flush, token);
}

// The matcher's state lives in locals for the loop (the token list's growth
// would otherwise force it back to memory at every token).
template <class Entry>
template <bool Level9, bool Checked>
Status SlowMatcher<Entry>::run(std::size_t end, bool flush, const error::WorkToken* token) {
    end = std::min(end, window_.size());
    const std::uint8_t* const w = window_.data();
    Entry* const head = head_.data();
    Entry* const prev = prev_.data();
    Held at{strstart_, prev_length_, match_start_};
    std::size_t& s = at.strstart;
    bool match_available = match_available_;
    std::size_t base = base_;
    Status status;
    while (s != end) {
        const std::size_t look = end - s;
        if (look < MIN_LOOKAHEAD && !flush) break;
        if (Checked && !(status = checkpoint(token))) break;
        if constexpr (sizeof(Entry) == 2) {
            if (s - base >= SLIDE_AT) {
                slide();
                base = base_;
            }
        }
        const std::size_t prev_match = at.match_start;
        std::size_t match_len = 2;
        if (look >= 4) {
            std::size_t cand = 0;
            // The next position's head is a likely cache miss; its load overlaps this search.
            if constexpr (Level9) {
                ins_h_ = ((ins_h_ << 5) ^ w[s + 2]) & HASH9_MASK;
                cand = insert_hashed(head, prev, ins_h_, s, base);
                __builtin_prefetch(&head[((ins_h_ << 5) ^ w[s + 3]) & HASH9_MASK]);
            } else {
                cand = insert_hashed(head, prev, hash4(w + s), s, base);
                if (look >= 6) {
                    // The next walk, started early: two positions on the head, one on (that
                    // head fetched by now) the first candidate's link and bytes.
                    __builtin_prefetch(&head[hash4(w + s + 2)]);
                    const std::size_t first = head[hash4(w + s + 1)];
                    __builtin_prefetch(&prev[first & WMASK]);
                    __builtin_prefetch(w + base + first);
                } else if (look >= 5) {
                    __builtin_prefetch(&head[hash4(w + s + 1)]);
                }
            }
            const bool may_search = Level9 ? at.prev_length <= 257 : at.prev_length < lazy_;
            if (cand != 0 && cand < s && s - cand <= MAX_DIST && may_search) {
                if (Checked && !(status = checkpoint(token))) break;
                const Found f = Level9 ? search9(at, cand, look) : search(at, cand, look);
                if (f.length > at.prev_length) at.match_start = f.start;
                match_len = f.length < SLOW_MIN_MATCH ? 2 : f.length;
            }
        }
        if (at.prev_length >= 3 && match_len <= at.prev_length) {
            tokens_.push_back(DeflateToken::match(at.prev_length, s - 1 - prev_match));
            const std::size_t k = end >= s + 3 ? end - 3 - s : 0;
            const std::size_t last = s + std::min(k, at.prev_length - 2);
            if (Checked && last > s && !(status = checkpoint(token))) break;
            insert_run(s + 1, last);
            s += at.prev_length - 1;
            at.prev_length = 0;
            match_available = false;
        } else {
            if (match_available) {
                tokens_.push_back(DeflateToken::literal(w[s - 1]));
            } else {
                match_available = true;
            }
            s += 1;
            at.prev_length = match_len;
        }
    }
    strstart_ = s;
    prev_length_ = at.prev_length;
    match_start_ = at.match_start;
    match_available_ = match_available;
    if (!status) return status;
    if (flush && s == end && match_available_) {
        tokens_.push_back(DeflateToken::literal(w[end - 1]));
        match_available_ = false;
    }
    return {};
}

template <class Entry>
void SlowMatcher<Entry>::process(std::size_t end, bool flush) {
    (void)process_with(end, flush, nullptr);
}

template class SlowMatcher<std::uint16_t>;
template class SlowMatcher<std::uint32_t>;
template class SlowMatcher<std::size_t>;
template class Level9Matcher<std::uint16_t>;
template class Level9Matcher<std::uint32_t>;
template class Level9Matcher<std::size_t>;

namespace {

// Each row's finished blocks are written as soon as it is matched, and its
// checksum taken while its bytes are near: the token list stays within a block
// or two instead of holding the whole input's. new_row() runs before each row.
template <class Matcher, class NewRow>
Result<std::vector<std::uint8_t>> compress_lazy_rows(Matcher& m, std::span<const std::uint8_t> input,
                                                     std::size_t row_len, std::size_t row_count, NewRow&& new_row,
                                                     const error::WorkToken* token) {
    constexpr std::size_t BLOCK_TOKENS = 32767;
    BitWriter w(std::vector<std::uint8_t>{0x78, 0xDA});
    std::uint32_t adler = 1;
    std::size_t written = 0;  // input bytes the blocks written so far cover
    std::size_t end = 0;
    for (std::size_t k = 0; k < row_count && end < input.size(); ++k) {
        TW_TRY_VOID(checkpoint(token));
        new_row();
        const std::size_t next = row_end(end, row_len, input.size());
        TW_TRY_VOID(m.process_with(next, false, token));
        adler = TW_TRY(deflate::adler32_continue_with_optional_token(adler, input.subspan(end, next - end), token));
        end = next;
        written += TW_TRY(emit_ready_blocks(m.tokens_mut(), input.subspan(written), BLOCK_TOKENS, false, w, token));
    }
    TW_TRY_VOID(m.process_with(input.size(), true, token));
    adler = TW_TRY(deflate::adler32_continue_with_optional_token(adler, input.subspan(end), token));
    TW_TRY(emit_ready_blocks(m.tokens_mut(), input.subspan(written), BLOCK_TOKENS, true, w, token));
    TW_TRY_VOID(checkpoint(token));
    w.align();
    for (int shift = 24; shift >= 0; shift -= 8) w.bytes.push_back(static_cast<std::uint8_t>(adler >> shift));
    return std::move(w.bytes);
}

}  // namespace

Result<std::vector<std::uint8_t>> compress_slow_level_with_token(std::span<const std::uint8_t> input,
                                                                 std::size_t row_len, std::size_t row_count,
                                                                 std::size_t lazy, std::size_t good, std::size_t nice,
                                                                 std::size_t chain, const error::WorkToken* token) {
    SlowMatcher<std::uint16_t> m(input, lazy, good, nice, chain);
    return compress_lazy_rows(m, input, row_len, row_count, [] {}, token);
}

// The rolling hash is re-seeded at each new row (at the first, to the value it starts with).
Result<std::vector<std::uint8_t>> compress_level9_with_token(std::span<const std::uint8_t> input, std::size_t row_len,
                                                             std::size_t row_count, const error::WorkToken* token) {
    Level9Matcher<std::uint16_t> m(input);
    return compress_lazy_rows(m, input, row_len, row_count, [&m] { m.reseed(); }, token);
}

std::vector<std::uint8_t> compress_slow_level(std::span<const std::uint8_t> input, std::size_t row_len,
                                              std::size_t row_count, std::size_t lazy, std::size_t good,
                                              std::size_t nice, std::size_t chain) {
    return *compress_slow_level_with_token(input, row_len, row_count, lazy, good, nice, chain, nullptr);
}

}  // namespace tarnwick::codecs::compression::zlib_ng
