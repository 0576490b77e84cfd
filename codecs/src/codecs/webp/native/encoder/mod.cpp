// Foundations of the lossless (VP8L) encoder: its error, the work-token checkpoint, the bit writer,
// length-limited prefix codes, code-length tokens and the storage of a code.

#include "codecs/webp/native/encoder/mod.hpp"

#include <algorithm>

namespace tarnwick::codecs::webp::native::encoder {

using Kind = LosslessEncodeError::Kind;

EncodeResult<void> check_token(const error::WorkToken& token) {
    auto r = error::check_cancelled(&token);
    if (r) return {};
    // A budget error carries its two figures over; whatever other kind the token reports becomes
    // Cancelled.
    if (r.error().kind == error::CodecErrorKind::WorkBudgetExceeded)
        return std::unexpected(LosslessEncodeError{Kind::WorkBudgetExceeded, r.error().maximum, r.error().observed});
    return std::unexpected(LosslessEncodeError{Kind::Cancelled});
}

namespace {

// Sticks at UINT64_MAX instead of wrapping, so the counters in crossings cannot run backwards and
// make its subtraction underflow.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) noexcept { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Makes one check for each multiple of 2^shift that the counter passes, and the remainder carries
// over to the next call. With shift 3, a counter of 6 and n = 20 reach 26, so 3 - 0 = 3 checks are
// made. The counter has already moved on when a check fails.
EncodeResult<void> crossings(const error::WorkToken* token, std::uint64_t& counter, std::uint64_t n, unsigned shift) {
    const std::uint64_t old = counter;
    counter = add_sat(counter, n);
    for (std::uint64_t k = (counter >> shift) - (old >> shift); k > 0; --k) TW_TRY_VOID(check_token(token));
    return {};
}

// A checkpoint on every 64th step of a loop (i counted from 0).
EncodeResult<void> every64(const error::WorkToken* token, std::size_t i) {
    if (token && (i & 63) == 63) return check_token(*token);
    return {};
}

}  // namespace

EncodeResult<void> TokenBitWriterCheckpoint::checkpoint_bits(std::uint64_t n) { return crossings(token, bits, n, 3); }

EncodeResult<void> TokenBitWriterCheckpoint::checkpoint_output_bytes(std::uint64_t n) {
    return crossings(token, bytes, n, 10);
}

// Runs after put has updated the accumulator, so on an error the field is already in the writer. A
// flush writes a whole 64-bit word, hence the 8 bytes.
EncodeResult<void> LosslessBitWriter::checkpoint_after_put(unsigned n, bool flushed) {
    TW_TRY_VOID(checkpoint_->checkpoint_bits(n));
    if (flushed) TW_TRY_VOID(checkpoint_->checkpoint_output_bytes(8));
    return {};
}

EncodeResult<void> LosslessBitWriter::finish() {
    std::uint64_t appended = 0;
    // The accumulator is zero above count_, so rounding the count up is enough to pad: 13 pending
    // bits become 16, two bytes.
    count_ = (count_ + 7) & ~7u;
    // 57 to 63 pending bits round up to a full word. Clearing the count here keeps the loop below
    // from writing the same bytes twice.
    if (count_ == 64) {
        flush_word();
        appended = 8;
        count_ = 0;
        acc_ = 0;
    }
    for (unsigned i = 0; i < count_ / 8; ++i) out_->push_back(static_cast<std::uint8_t>(acc_ >> (8 * i)));
    appended += count_ / 8;
    // Cleared before the checks, so the writer is empty even if one of them fails, and a second
    // finish appends nothing.
    count_ = 0;
    acc_ = 0;
    if (!checkpoint_) return {};
    TW_TRY_VOID(checkpoint_->checkpoint_output_bytes(appended));
    // One closing check whether or not the appended bytes crossed a 1024 boundary.
    return check_token(checkpoint_->token);
}

EncodeResult<void> extend_bytes_with_checkpoint(std::vector<std::uint8_t>& v, std::span<const std::uint8_t> bytes,
                                                const error::WorkToken* token) {
    if (!token) {
        v.insert(v.end(), bytes.begin(), bytes.end());
        return {};
    }
    while (!bytes.empty()) {
        const std::size_t n = std::min<std::size_t>(bytes.size(), 1024);
        v.insert(v.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        bytes = bytes.subspan(n);
        if (n == 1024) TW_TRY_VOID(check_token(*token));
    }
    return {};
}

// ---- prefix codes -----------------------------------------------------------------------------

namespace {

// Moves bit i to len - 1 - i, so 110 becomes 011. The writer puts out the lowest bit first, and a
// prefix code has to be read from its top bit.
std::uint16_t reverse_bits(std::uint32_t code, unsigned len) noexcept {
    std::uint32_t r = 0;
    for (unsigned i = 0; i < len; ++i) r |= ((code >> i) & 1u) << (len - 1 - i);
    return static_cast<std::uint16_t>(r);
}

std::uint32_t abs_diff(std::uint32_t a, std::uint32_t b) noexcept { return a > b ? a - b : b - a; }

// Evens out counts so that their code lengths come in runs that the length tokens code cheaply.
EncodeResult<void> smooth(std::vector<std::uint32_t>& c, std::vector<std::uint8_t>& good, const error::WorkToken* token) {
    // Trailing zeros are left out of the smoothing, so symbols past the last used one cannot gain
    // a code.
    std::size_t m = c.size();
    while (m > 0 && c[m - 1] == 0) --m;
    if (m == 0) return {};
    good.assign(m, 0);
    for (std::size_t i = 0; i < m;) {
        std::size_t j = i;
        while (j < m && c[j] == c[i]) {
            TW_TRY_VOID(every64(token, j));
            ++j;
        }
        const std::size_t run = j - i;
        // Runs of at least 5 zeros or 7 equal non-zero counts already code well. They are marked
        // here, and the pass below neither changes them nor averages across them.
        if ((c[i] == 0 && run >= 5) || (c[i] != 0 && run >= 7)) std::fill(good.begin() + i, good.begin() + j, 1);
        i = j;
    }
    std::uint32_t stride = 0, sum = 0, limit = c[0];
    // Goes one step past the last entry so that a stretch reaching the end is closed too; the i <
    // m test comes first and guards the reads at i == m.
    for (std::size_t i = 0; i <= m; ++i) {
        TW_TRY_VOID(every64(token, i));
        // A stretch goes on while counts stay within 3 of the limit, which starts as a local
        // estimate and becomes the stretch's own rounded mean from four entries on.
        if (i < m && !good[i] && (i == 0 || !good[i - 1]) && abs_diff(c[i], limit) < 4) {
            sum += c[i];
            ++stride;
            if (stride >= 4) limit = (sum + stride / 2) / stride;
            continue;
        }
        if (stride >= 4 || (stride == 3 && sum == 0)) {
            // Counts 5, 6, 7, 6 sum to 24 and all become (24 + 2) / 4 = 6. The floor of 1 matters
            // for stretches such as 0, 0, 1, 0, whose mean rounds to 0: a symbol that occurs must
            // keep a code, even if its unused neighbours gain one.
            const std::uint32_t v = sum == 0 ? 0 : std::max<std::uint32_t>(1, (sum + stride / 2) / stride);
            std::fill(c.begin() + static_cast<std::ptrdiff_t>(i - stride), c.begin() + static_cast<std::ptrdiff_t>(i), v);
        }
        if (i + 3 < m) limit = (c[i] + c[i + 1] + c[i + 2] + c[i + 3] + 2) / 4;
        else if (i < m) limit = c[i];
        else limit = 0;
        stride = 1;
        sum = i < m ? c[i] : 0;
    }
    return {};
}

}  // namespace

// Smooths a copy of the counts, merges the two smallest nodes until one tree is left, reads the
// lengths off its depths and numbers the codes from the lengths. The caller must have at most
// 2^limit symbols in use after smoothing, since no tree within the limit could hold more.
EncodeResult<void> build_huffman_tree(std::span<const std::uint32_t> counts, std::span<std::uint8_t> lengths,
                                      std::span<std::uint16_t> codes, HuffmanScratch& s, unsigned limit,
                                      const error::WorkToken* token) {
    if (lengths.size() != counts.size() || codes.size() != counts.size() || limit == 0 || limit > 15)
        return std::unexpected(LosslessEncodeError{Kind::InternalError});
    TW_TRY_VOID(check_token(token));
    auto& c = s.smoothed;
    c.assign(counts.begin(), counts.end());
    TW_TRY_VOID(smooth(c, s.good, token));
    std::fill(lengths.begin(), lengths.end(), 0);
    std::fill(codes.begin(), codes.end(), 0);
    std::size_t n = 0;
    for (std::uint32_t v : c) n += v != 0;
    // No tree can be built from fewer than two symbols. A lone symbol gets length 1 and code 0,
    // which store_huffman_code later turns into a code of no bits.
    if (n < 2) {
        for (std::size_t i = 0; i < c.size(); ++i)
            if (c[i] != 0) lengths[i] = 1;
        return {};
    }

    // Each retry doubles a floor under the counts, which flattens the tree until it fits. With
    // limit 2, counts 2, 2, 4, 8 give lengths 3, 3, 2, 1 at floors 1 and 2; floor 4 makes them 4,
    // 4, 4, 8 and every length 2.
    for (std::uint32_t count_min = 1;; count_min *= 2) {
        s.pool.clear();
        s.order.clear();
        for (std::size_t i = 0; i < c.size(); ++i) {
            if (c[i] == 0) continue;
            TW_TRY_VOID(every64(token, s.pool.size()));
            s.pool.push_back({std::max(c[i], count_min), static_cast<std::int32_t>(i), -1, -1});
            s.order.push_back(static_cast<std::int32_t>(s.pool.size() - 1));
        }
        // Largest count first, the smaller symbol first among equals.
        std::stable_sort(s.order.begin(), s.order.end(), [&](std::int32_t a, std::int32_t b) {
            const auto &x = s.pool[static_cast<std::size_t>(a)], &y = s.pool[static_cast<std::size_t>(b)];
            return x.count != y.count ? x.count > y.count : x.symbol < y.symbol;
        });
        // Touches no node: it makes the checks for the sort, whose comparator has no way to return
        // an error.
        for (std::size_t i = 0; i < s.order.size(); ++i) TW_TRY_VOID(every64(token, i));
        while (s.order.size() > 1) {
            TW_TRY_VOID(check_token(token));
            const std::int32_t a = s.order.back();
            s.order.pop_back();
            const std::int32_t b = s.order.back();
            s.order.pop_back();
            // Counts fit 32 bits: leaf counts are at most the pixel count.
            const std::uint32_t sum = s.pool[static_cast<std::size_t>(a)].count + s.pool[static_cast<std::size_t>(b)].count;
            s.pool.push_back({sum, -1, a, b});
            const auto idx = static_cast<std::int32_t>(s.pool.size() - 1);
            // The new node goes in front of nodes with an equal count. Merging takes from the
            // back, so older equals go first, which tends to keep the tree shallow.
            const auto at = std::partition_point(s.order.begin(), s.order.end(), [&](std::int32_t k) {
                return s.pool[static_cast<std::size_t>(k)].count > sum;
            });
            s.order.insert(at, idx);
        }
        unsigned longest = 0;
        s.stack.clear();
        s.stack.push_back({s.order[0], 0});
        while (!s.stack.empty()) {
            TW_TRY_VOID(check_token(token));
            const auto [node, depth] = s.stack.back();
            s.stack.pop_back();
            const HuffmanNode& nd = s.pool[static_cast<std::size_t>(node)];
            if (nd.symbol >= 0) {
                // Each retry covers the same symbols, so no length of a failed attempt survives.
                lengths[static_cast<std::size_t>(nd.symbol)] = depth;
                longest = std::max<unsigned>(longest, depth);
                continue;
            }
            // Capped to fit the byte; a capped depth is still far above the largest limit of 15,
            // so it still forces a retry.
            const auto d = static_cast<std::uint8_t>(std::min<unsigned>(depth + 1, 255));
            s.stack.push_back({nd.left, d});
            s.stack.push_back({nd.right, d});
        }
        for (std::size_t i = 0; i < lengths.size(); ++i) TW_TRY_VOID(every64(token, i));
        if (longest <= limit) break;
    }

    // Canonical numbering: shorter codes first, by symbol within a length, with a shift at each
    // longer length. Lengths 3, 3, 2, 1 give 110, 111, 10, 0, stored bit-reversed as 011, 111, 01,
    // 0.
    std::uint32_t code = 0;
    for (unsigned len = 1; len <= limit; ++len) {
        TW_TRY_VOID(check_token(token));
        for (std::size_t i = 0; i < lengths.size(); ++i) {
            TW_TRY_VOID(every64(token, i));
            if (lengths[i] == len) codes[i] = reverse_bits(code++, len);
        }
        code <<= 1;
    }
    return {};
}

// Sizes each code to its alphabet, because build_huffman_tree rejects spans whose sizes differ
// from the counts.
void GroupCodes::prepare(const std::array<std::span<const std::uint32_t>, 5>& counts) {
    for (std::size_t i = 0; i < 5; ++i) {
        lengths[i].assign(counts[i].size(), 0);
        codes[i].assign(counts[i].size(), 0);
    }
}

// Turns runs of equal lengths into tokens: 16 repeats the last non-zero length 3 to 6 times, 17
// stands for 3 to 10 zeros and 18 for 11 to 138. Nine lengths of 5 at the start become 5, then 16
// with extra 3 (six more), then 5, 5.
EncodeResult<void> compressed_huffman_tokens_with_checkpoint(std::span<const std::uint8_t> lengths,
                                                             std::vector<CodeLengthToken>& tokens,
                                                             const error::WorkToken* token) {
    tokens.clear();
    std::size_t emitted = 0;
    const auto emit = [&](std::uint8_t code, std::uint8_t extra) -> EncodeResult<void> {
        tokens.push_back({code, extra});
        ++emitted;
        if (token && emitted % 16 == 0) return check_token(*token);
        return {};
    };
    // The value a VP8L reader also starts from, so a leading run of 8s can use token 16 at once.
    std::uint8_t prev = 8;
    for (std::size_t i = 0; i < lengths.size();) {
        const std::uint8_t v = lengths[i];
        std::size_t j = i;
        while (j < lengths.size() && lengths[j] == v) {
            TW_TRY_VOID(every64(token, j - i));
            ++j;
        }
        std::size_t r = j - i;
        i = j;
        if (v == 0) {
            while (r >= 1) {
                if (r < 3) {
                    for (; r > 0; --r) TW_TRY_VOID(emit(0, 0));
                } else if (r < 11) {
                    TW_TRY_VOID(emit(17, static_cast<std::uint8_t>(r - 3)));
                    r = 0;
                } else if (r < 139) {
                    TW_TRY_VOID(emit(18, static_cast<std::uint8_t>(r - 11)));
                    r = 0;
                } else {
                    // The longest zero token covers 138: 150 zeros become 18 with extra 127, then
                    // 18 with extra 1 for the last 12.
                    TW_TRY_VOID(emit(18, 127));
                    r -= 138;
                }
            }
            // Skips the update of prev, as zeros do not change what token 16 repeats: 4, 0, 0, 0,
            // 4, 4, 4 becomes 4, 17, 16.
            continue;
        }
        if (v != prev) {
            TW_TRY_VOID(emit(v, 0));
            --r;
        }
        while (r >= 1) {
            if (r < 3) {
                for (; r > 0; --r) TW_TRY_VOID(emit(v, 0));
            } else if (r < 7) {
                TW_TRY_VOID(emit(16, static_cast<std::uint8_t>(r - 3)));
                r = 0;
            } else {
                TW_TRY_VOID(emit(16, 3));
                r -= 6;
            }
        }
        prev = v;
    }
    return {};
}

namespace {

// The format's order for storing the lengths of the length code. It puts codes that are seldom
// needed last, so that the tail can be cut.
constexpr std::array<std::uint8_t, 19> STORAGE_ORDER = {17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

unsigned extra_bits_of(std::uint8_t code) noexcept { return code == 16 ? 2 : code == 17 ? 3 : code == 18 ? 7 : 0; }

// v must not be 0, for which __builtin_clz is undefined.
unsigned floor_log2(std::uint32_t v) noexcept { return 31 - static_cast<unsigned>(__builtin_clz(v)); }

}  // namespace

EncodeResult<void> store_huffman_code(std::span<std::uint8_t> lengths, std::span<std::uint16_t> codes,
                                      LosslessBitWriter& w, std::vector<CodeLengthToken>& tokens,
                                      HuffmanScratch& scratch, const error::WorkToken* token) {
    std::array<std::size_t, 3> used{};
    std::size_t n_used = 0;
    for (std::size_t i = 0; i < lengths.size() && n_used < 3; ++i) {
        TW_TRY_VOID(every64(token, i));
        if (lengths[i] != 0) used[n_used++] = i;
    }
    // The simple form holds at most two symbols of 8 bits each. The indices ascend, so testing the
    // last one covers both. An empty code is stored as the single symbol 0.
    if (n_used <= 2 && (n_used == 0 || used[n_used - 1] < 256)) {
        const std::size_t s0 = n_used ? used[0] : 0;
        TW_TRY_VOID(w.put(1, 1));
        TW_TRY_VOID(w.put(n_used == 2 ? 1 : 0, 1));
        // A first symbol of 0 or 1 takes one bit instead of eight: a lone symbol 1 costs 4 bits in
        // all, a lone symbol 200 costs 11.
        if (s0 > 1) {
            TW_TRY_VOID(w.put(1, 1));
            TW_TRY_VOID(w.put(s0, 8));
        } else {
            TW_TRY_VOID(w.put(0, 1));
            TW_TRY_VOID(w.put(s0, 1));
        }
        if (n_used == 2) TW_TRY_VOID(w.put(used[1], 8));
        std::fill(lengths.begin(), lengths.end(), 0);
        std::fill(codes.begin(), codes.end(), 0);
        // The simple form carries no lengths, so they are set to what it implies: one bit each
        // with the smaller symbol as 0, or no bits for a lone symbol.
        if (n_used == 2) {
            lengths[used[0]] = lengths[used[1]] = 1;
            codes[used[1]] = 1;
        }
        return {};
    }

    TW_TRY_VOID(compressed_huffman_tokens_with_checkpoint(lengths, tokens, token));
    std::array<std::uint32_t, 19> counts{};
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (token && i % 16 == 15) TW_TRY_VOID(check_token(*token));
        ++counts[tokens[i].code];
    }
    std::array<std::uint8_t, 19> cl_lengths{};
    std::array<std::uint16_t, 19> cl_codes{};
    // Limit 7 because these lengths are stored in 3 bits each.
    TW_TRY_VOID(build_huffman_tree(counts, cl_lengths, cl_codes, scratch, 7, token));
    TW_TRY_VOID(w.put(0, 1));
    std::size_t n = 19;
    while (n > 4 && cl_lengths[STORAGE_ORDER[n - 1]] == 0) --n;
    TW_TRY_VOID(w.put(n - 4, 4));
    for (std::size_t i = 0; i < n; ++i) TW_TRY_VOID(w.put(cl_lengths[STORAGE_ORDER[i]], 3));
    // Must follow the storing of the lengths, which still needs the 1, and precede the cost sum
    // and the tokens, since a lone code is read without bits. For example, 256 lengths of 8 use
    // token 16 alone, and just its extra bits are written.
    if (std::count_if(cl_lengths.begin(), cl_lengths.end(), [](std::uint8_t l) { return l != 0; }) < 2) {
        cl_lengths.fill(0);
        cl_codes.fill(0);
    }
    std::size_t trimmed = tokens.size();
    std::uint32_t trailing = 0;
    // Adds up the bits of the zero tokens at the end, which can be dropped because a reader takes
    // missing lengths as zero.
    while (trimmed > 0) {
        const std::uint8_t code = tokens[trimmed - 1].code;
        if (code != 0 && code != 17 && code != 18) break;
        trailing += cl_lengths[code] + (code == 17 ? 3 : code == 18 ? 7 : 0);
        --trimmed;
    }
    const bool write_trimmed = trailing > 12;
    TW_TRY_VOID(w.put(write_trimmed ? 1 : 0, 1));
    std::size_t to_write = tokens.size();
    if (write_trimmed) {
        // The field stores the number of tokens minus 2, so fewer than 2 cannot be expressed.
        if (trimmed < 2) return std::unexpected(LosslessEncodeError{Kind::InternalError});
        if (trimmed == 2) {
            TW_TRY_VOID(w.put(0, 3));
            TW_TRY_VOID(w.put(0, 2));
        } else {
            // The value goes out in the fewest bit pairs that hold it, after their number less
            // one. For 12 tokens the value is 10, m is 3 and pairs is 2: a 1 in 3 bits, then 10 in
            // 4 bits.
            const unsigned m = floor_log2(static_cast<std::uint32_t>(trimmed - 2));
            const unsigned pairs = m / 2 + 1;
            TW_TRY_VOID(w.put(pairs - 1, 3));
            TW_TRY_VOID(w.put(trimmed - 2, 2 * pairs));
        }
        to_write = trimmed;
    }
    for (std::size_t i = 0; i < to_write; ++i) {
        if (token && (i % 16 == 15 || i + 1 == to_write)) TW_TRY_VOID(check_token(*token));
        const CodeLengthToken t = tokens[i];
        TW_TRY_VOID(w.put(cl_codes[t.code], cl_lengths[t.code]));
        if (const unsigned e = extra_bits_of(t.code)) TW_TRY_VOID(w.put(t.extra, e));
    }
    // A lone symbol of 256 or above comes through the normal form. Its length had to be 1 for the
    // tokens; it is cleared now so that later uses of the symbol write no bits.
    if (std::count_if(lengths.begin(), lengths.end(), [](std::uint8_t l) { return l != 0; }) == 1) {
        std::fill(lengths.begin(), lengths.end(), 0);
        std::fill(codes.begin(), codes.end(), 0);
    }
    return {};
}

}  // namespace tarnwick::codecs::webp::native::encoder
