// Entropy estimates of the lossless encoder in fixed point (units of 2^-23 bit), the colour-cache
// filler and the mapping of pixel distances to distance codes.

#include "codecs/webp/native/encoder/backward_refs.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <optional>

#include "codecs/huge_pages.hpp"
#include "codecs/webp/native/lossless.hpp"
#include "codecs/lazy.hpp"

namespace tarnwick::codecs::webp::native::encoder::backward_refs {

namespace {

constexpr double LOG_2_RECIPROCAL = 12102203.161561485;  // 2^23 / ln 2
// The same factor with its fraction dropped, for the integer paths that scale a remainder by 1 /
// ln 2.
constexpr std::uint64_t LOG_2_RECIPROCAL_INT = 12102203;
constexpr double ONE = 8388608.0;  // 2^23

// Position in the distance map of every (dx, dy), indexed dy * 16 + 8 - dx; 255 where unused.
constinit Lazy<std::array<std::uint8_t, 128>> g_distance_codes;

const std::array<std::uint8_t, 128>& distance_codes() {
    return g_distance_codes.get([] {
        std::array<std::uint8_t, 128> t;
        t.fill(255);
        for (std::size_t i = 0; i < lossless::DISTANCE_MAP.size(); ++i) {
            const auto [dx, dy] = lossless::DISTANCE_MAP[i];
            // Column 8 - dx fits one row of 16 for dx from -7 to 8. The pixel directly above, (0,
            // 1), lands in cell 24, and the left neighbour, (1, 0), in cell 7. plane_code forms
            // the same index from a distance, so the two must change together.
            t[static_cast<std::size_t>(dy * 16 + 8 - dx)] = static_cast<std::uint8_t>(i);
        }
        return t;
    });
}

}  // namespace

namespace {

// The small values of fixed_slog2 and the rounded log2 of 128..255, computed once: the cost
// searches evaluate them millions of times.
struct SlogTables {
    // v * log2(v) for each v, in units of 2^-23 bit. Entry 0 stays 0, so an empty count adds
    // nothing to an entropy sum.
    std::array<std::uint64_t, 256> slog{};
    std::array<std::uint32_t, 256> log{};
};
SlogTables make_slog_tables() {
    SlogTables r;
    for (std::uint32_t v = 1; v < 256; ++v) {
        // The product is rounded once at the end. Multiplying the already rounded logarithm by v
        // would multiply its rounding error too.
        r.slog[v] = static_cast<std::uint64_t>(std::nearbyint(std::log2(static_cast<double>(v)) * v * ONE));
        r.log[v] = static_cast<std::uint32_t>(std::nearbyint(std::log2(static_cast<double>(v)) * ONE));
    }
    return r;
}

// Built at load time, so that the hot paths read it without an initialisation guard.
const SlogTables SLOG = make_slog_tables();

}  // namespace

// Objects in one file are initialised in order of definition, so this copy has to stay below SLOG;
// above it, it would copy zeros.
const std::array<std::uint64_t, 256> detail::SLOG_SMALL = SLOG.slog;

// Computes v * log2(v) for values past the small table. It needs v of at least 128, since a
// shorter value would make the unsigned shift s wrap around.
std::uint64_t detail::fixed_slog2_large(std::uint32_t v) noexcept {
    if (v < 65536) {
        // The shift leaves the top eight bits, so y falls in 128..255. For v = 301, s is 1, y is
        // 150 and the bit shifted out is 1.
        const unsigned s = static_cast<unsigned>(std::bit_width(v)) - 8;
        const std::uint32_t y = v >> s;
        const std::uint32_t t = SLOG.log[y] + (s << 23);
        // With r for the bits shifted out, log2(v) is close to log2(y) + s + r / (v ln 2).
        // Multiplying by v turns the last term into r / ln 2, so no division is needed. The
        // products pass 32 bits, hence the widening.
        return std::uint64_t{t} * v + std::uint64_t{v & ((1u << s) - 1)} * LOG_2_RECIPROCAL_INT;
    }
    return static_cast<std::uint64_t>(static_cast<double>(v) * LOG_2_RECIPROCAL * std::log(static_cast<double>(v)) + 0.5);
}

// Gives log2(v) in units of 2^-23 bit. Zero maps to 0, the same as one, which
// population_cost_in_place_with_checkpoint relies on for symbols that never occur.
std::uint32_t fixed_log2(std::uint32_t v) noexcept {
    if (v == 0) return 0;
    if (v < 256) return static_cast<std::uint32_t>(std::round(std::log2(static_cast<double>(v)) * ONE));
    if (v < 65536) {
        const unsigned s = static_cast<unsigned>(std::bit_width(v)) - 1 - 7;
        std::uint32_t r = static_cast<std::uint32_t>(std::round(std::log2(static_cast<double>(v >> s)) * ONE)) + (s << 23);
        // Below 4096 the bits shifted out are ignored, so 300 and 301 give the same result. From
        // 4096 on they add r / (v ln 2), with v / 2 rounding the division: 4097 has r = 1 and
        // gains 2954 over 4096.
        if (v >= 4096)
            r += static_cast<std::uint32_t>((std::uint64_t{v & ((1u << s) - 1)} * LOG_2_RECIPROCAL_INT + v / 2) / v);
        return r;
    }
    return static_cast<std::uint32_t>(std::log(static_cast<double>(v)) * LOG_2_RECIPROCAL + 0.5);
}

// Estimates the bits needed to code a histogram plus the bits to describe its code lengths, in
// units of 2^-23 bit. The only failure comes from check_token, so with a null token the call
// always succeeds.
EncodeResult<std::uint64_t> population_estimate_fixed_with_checkpoint(std::span<const std::uint32_t> counts,
                                                                      const error::WorkToken* token) {
    std::uint32_t sum = 0, nonzero = 0, largest = 0;
    std::uint64_t entropy_terms = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (token && (i & 63) == 63) TW_TRY_VOID(check_token(*token));
        const std::uint32_t c = counts[i];
        sum += c;
        if (c == 0) continue;
        ++nonzero;
        largest = std::max(largest, c);
        entropy_terms += fixed_slog2(c);
    }
    // Shannon entropy of the whole population: S log2 S minus the sum of c log2 c. With one used
    // symbol both terms are equal and the result is 0.
    const std::uint64_t e = fixed_slog2(sum) - entropy_terms;
    constexpr std::uint64_t UNIT = std::uint64_t{1} << 23;
    std::uint64_t refined = 0;
    if (nonzero == 2) {
        // Two symbols take one bit each in a prefix code however skewed they are, so the estimate
        // is 99 parts that cost to one part entropy.
        refined = (e + 99 * std::uint64_t{sum} * UNIT + 50) / 100;
    } else if (nonzero > 2) {
        const std::uint64_t mix = nonzero == 3 ? 950 : nonzero == 4 ? 700 : 627;
        // A prefix code over three or more symbols gives one bit at best to the most frequent and
        // two or more to the others, hence 2 * sum - largest. Counts 8, 1, 1 give 12 bits against
        // an entropy of about 9.2; with mix 950 the limit is about 11.9 bits, and that is returned
        // as the larger.
        const std::uint32_t spread = 2 * sum - largest;  // u32, wrapping
        const std::uint64_t limit = ((1000 - mix) * e + mix * std::uint64_t{spread} * UNIT + 500) / 1000;
        refined = std::max(e, limit);
    }
    // Runs of equal counts: what the code-length tokens will cost.
    std::uint32_t long_zero_runs = 0, long_nonzero_runs = 0, short_zero = 0, long_zero = 0, short_nonzero = 0,
                  long_nonzero = 0;
    // Each pass takes one maximal run of equal counts. Runs of four or more are charged once for
    // the run and a little for each element, while shorter ones pay only by element, at a higher
    // rate.
    for (std::size_t i = 0; i < counts.size();) {
        std::size_t j = i;
        while (j < counts.size() && counts[j] == counts[i]) {
            if (token && ((j + 1) & 63) == 0) TW_TRY_VOID(check_token(*token));
            ++j;
        }
        const auto r = static_cast<std::uint32_t>(j - i);
        const bool zero = counts[i] == 0;
        if (r < 4) {
            (zero ? short_zero : short_nonzero) += r;
        } else {
            (zero ? long_zero : long_nonzero) += r;
            ++(zero ? long_zero_runs : long_nonzero_runs);
        }
        i = j;
    }
    const std::uint32_t streak = 1600 * long_zero_runs + 2640 * long_nonzero_runs + 1840 * short_zero + 240 * long_zero +
                                 3360 * short_nonzero + 720 * long_nonzero;
    // The weights are in 1/1024 bit, and 8192 brings them to 2^-23 bit. Forty zero counts form one
    // long run: 1600 + 240 * 40 = 11200, or about 10.9 bits. The constant adds about 47.9 bits to
    // every estimate, even that of an empty histogram.
    return refined + std::uint64_t{streak} * 8192 + 401814323;
}

std::uint64_t population_estimate_fixed(std::span<const std::uint32_t> counts) noexcept {
    // Dereferencing is valid because a null token leaves no path that returns an error.
    return *population_estimate_fixed_with_checkpoint(counts, nullptr);
}

// Overwrites each count with the cost of its symbol, log2(sum) - log2(count). Counts 6, 2, 0
// become about 0.42, 2 and 3 bits. If a checkpoint stops the second loop, the span holds costs at
// the front and counts behind them, so the caller must discard it.
EncodeResult<void> population_cost_in_place_with_checkpoint(std::span<std::uint32_t> counts,
                                                            const error::WorkToken* token) {
    std::uint32_t sum = 0, nonzero = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (token && (i & 63) == 63) TW_TRY_VOID(check_token(*token));
        sum += counts[i];
        nonzero += counts[i] != 0;
    }
    const std::uint32_t total = nonzero < 2 ? 0 : fixed_log2(sum);
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (token && (i & 63) == 63) TW_TRY_VOID(check_token(*token));
        // An absent symbol costs as much as one seen once. With fewer than two used symbols there
        // is nothing to tell apart, so every cost is 0.
        counts[i] = nonzero < 2 ? 0 : total - fixed_log2(counts[i]);
    }
    return {};
}

void population_cost_in_place(std::span<std::uint32_t> counts) noexcept {
    (void)population_cost_in_place_with_checkpoint(counts, nullptr);
}

// Turns a backward pixel distance into a WebP distance code. Near neighbours in the plane get
// codes 1 to 120, and other distances are moved up by 120 to stay clear of them. At width 100,
// distance 100 is the pixel above and gives 1, while 5000 gives 5120. The width must not be 0 and
// the distance must be at least 1.
std::uint64_t plane_code(std::uint32_t width, std::uint64_t distance) noexcept {
    const auto& table = distance_codes();
    const std::uint64_t y = distance / width, x = distance % width;
    if (y < 8 && x <= 8) return std::uint64_t{table[y * 16 + 8 - x]} + 1;
    // A remainder close to the width means a pixel to the right, one row further up. At width 100,
    // distance 99 has y = 0 and x = 99, which reads cell 16 + 8 + 1 = 25, the entry for (-1, 1).
    // The limit on y is 7 because y + 1 is the row looked up.
    if (y < 7 && x + 8 > width) return std::uint64_t{table[(y + 1) * 16 + 8 + (width - x)]} + 1;
    return distance + 120;
}

// Replays the pixels of a copy into the cache in stream order, so the last pixel to reach a slot
// stays there. The range must lie inside argb, and cache must have 2^bits slots.
EncodeResult<void> populate_cache(std::span<const std::uint32_t> argb, std::size_t start, std::size_t length,
                                  unsigned bits, std::span<std::uint32_t> cache, const error::WorkToken* token) {
    if (bits == 0) return {};
    if (!token) {
        // Storing a repeated pixel again changes nothing, and costs less than the test.
        for (std::size_t k = 0; k < length; ++k) {
            const std::uint32_t v = argb[start + k];
            cache[cache_slot(v, bits)] = v;
        }
        return {};
    }
    for (std::size_t k = 0; k < length; ++k) {
        const std::uint32_t v = argb[start + k];
        // A repeated pixel would store itself in its own slot again.
        if (k == 0 || v != argb[start + k - 1]) cache[cache_slot(v, bits)] = v;
        if (token && (k & 255) == 255) TW_TRY_VOID(check_token(*token));
    }
    return {};
}

namespace {

// A stream's five populations and the extra bits of its lengths and distances (distances counted
// as plain pixel distances), as estimated_bits sums them.
struct StreamCounts {
    std::vector<std::uint32_t> literal;
    std::array<std::uint32_t, 256> red{}, blue{}, alpha{};
    std::array<std::uint32_t, 40> distance{};
    // Counted in whole bits; total shifts it to the fixed-point unit.
    std::uint32_t extra = 0;

    // The literal alphabet holds 256 green values, then 24 length codes, then one symbol for each
    // cache slot.
    explicit StreamCounts(unsigned cache_bits) : literal(280 + (cache_bits ? (std::size_t{1} << cache_bits) : 0), 0) {}
    void add(const StreamToken& t) {
        switch (t.kind) {
            case StreamToken::Kind::Literal:
                ++literal[(t.argb >> 8) & 0xFF];
                ++red[(t.argb >> 16) & 0xFF];
                ++blue[t.argb & 0xFF];
                ++alpha[t.argb >> 24];
                break;
            case StreamToken::Kind::Copy: {
                const PrefixCode l = prefix_encode(static_cast<std::uint32_t>(t.length));
                const PrefixCode d = prefix_encode(static_cast<std::uint32_t>(t.distance));
                // A copy takes its length symbol from the green alphabet, so it adds nothing to
                // red, blue or alpha.
                ++literal[256 + l.code];
                ++distance[d.code];
                extra += l.extra_bits + d.extra_bits;
                break;
            }
            case StreamToken::Kind::CacheIndex: ++literal[280 + t.slot]; break;
        }
    }
    EncodeResult<std::uint64_t> total(const error::WorkToken* token) const {
        std::uint64_t bits = std::uint64_t{extra} << 23;
        bits += TW_TRY(population_estimate_fixed_with_checkpoint(literal, token));
        bits += TW_TRY(population_estimate_fixed_with_checkpoint(red, token));
        bits += TW_TRY(population_estimate_fixed_with_checkpoint(blue, token));
        bits += TW_TRY(population_estimate_fixed_with_checkpoint(alpha, token));
        bits += TW_TRY(population_estimate_fixed_with_checkpoint(distance, token));
        return bits;
    }
};

}  // namespace

// The slots in the tokens index the literal histogram, so cache_bits must be at least the size the
// stream was made with.
EncodeResult<std::uint64_t> estimated_bits_with_checkpoint(std::span<const StreamToken> tokens, unsigned cache_bits,
                                                           const error::WorkToken* token) {
    StreamCounts counts(cache_bits);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (token && (i & 1023) == 1023) TW_TRY_VOID(check_token(*token));
        counts.add(tokens[i]);
    }
    return counts.total(token);
}

namespace {

// Hands emit the stream with literals found in a cache of 2^bits slots replaced by their slots.
template <class Emit>
void apply_cache(std::span<const StreamToken> tokens, unsigned bits, std::span<const std::uint32_t> argb,
                 std::vector<std::uint32_t>& cache, Emit emit) {
    // The cache starts as zeros, as the WebP format prescribes, so a first literal of 0 is already
    // a hit in slot 0.
    cache.assign(std::size_t{1} << bits, 0);
    // The pixel position in argb of the current token. Copies carry no colours, so theirs are read
    // from here, and the tokens must cover argb in order from its start.
    std::uint64_t p = 0;
    for (const StreamToken& t : tokens) {
        if (t.kind == StreamToken::Kind::Literal) {
            const std::uint32_t slot = cache_slot(t.argb, bits);
            if (cache[slot] == t.argb) {
                emit(StreamToken::cache_index(slot));
                p += 1;
                continue;
            }
            cache[slot] = t.argb;
        } else if (t.kind == StreamToken::Kind::Copy) {
            // Without a token the fill cannot fail.
            static_cast<void>(populate_cache(argb, static_cast<std::size_t>(p), t.length, bits, cache, nullptr));
        }
        emit(t);
        p += t.pixels();
    }
}

}  // namespace

// The output must not be the vector that tokens views, because it is cleared before the tokens are
// read.
void with_cache(std::span<const StreamToken> tokens, unsigned cache_bits, std::span<const std::uint32_t> argb,
                std::vector<StreamToken>& out) {
    memory::clear_with_room(out, tokens.size());
    if (cache_bits == 0) {
        out.assign(tokens.begin(), tokens.end());
        return;
    }
    std::vector<std::uint32_t> cache;
    apply_cache(tokens, cache_bits, argb, cache, [&](const StreamToken& t) { out.push_back(t); });
}

// Picks the cache size with the lowest estimate, then returns it with the full estimate of the
// resulting stream. Anything but the main image is scored without a cache only.
EncodeResult<CacheChoice> choose_color_cache(std::span<const StreamToken> tokens, bool main_image,
                                             unsigned cache_bits_max, std::span<const std::uint32_t> argb,
                                             const error::WorkToken* token, bool keep_tokens) {
    const unsigned max = main_image ? std::min(cache_bits_max, 11u) : 0;
    // Every size is scored from one walk of the stream. A cache holds the last pixel of each hash
    // prefix, so a literal found at one size is found at every larger one: literals are counted by
    // the smallest size holding them (`first`, max + 1 for none) and each size's counts are sums
    // over those.
    using Channel = std::array<std::uint32_t, 256>;
    // The row index is `first` itself, from 1 to max + 1, so row 0 stays empty.
    const std::size_t firsts = std::size_t{max} + 2;
    std::vector<Channel> green(firsts, Channel{}), red(firsts, Channel{}), blue(firsts, Channel{}),
        alpha(firsts, Channel{});
    std::vector<std::uint32_t> found(firsts << max, 0);  // [first][slot at size max]
    std::array<std::uint32_t, 24> length_codes{};
    std::array<std::vector<std::uint32_t>, 12> caches;
    for (unsigned c = 1; c <= max; ++c) caches[c].assign(std::size_t{1} << c, 0);
    const auto store = [&](std::uint32_t v, std::uint32_t hash) {
        // The slot is the top c bits of the hash. Starting at c = 1 keeps the shift below 32,
        // where it would be undefined.
        for (unsigned c = 1; c <= max; ++c) caches[c][hash >> (32 - c)] = v;
    };
    TW_TRY_VOID(check_token(token));
    std::uint64_t p = 0;
    for (const StreamToken& t : tokens) {
        if (token && (p & 1023) == 0) TW_TRY_VOID(check_token(*token));
        switch (t.kind) {
            case StreamToken::Kind::Literal: {
                const std::uint32_t v = t.argb, hash = 0x1E35A7BDu * v;
                unsigned first = max + 1;
                // A miss at the largest size is a miss at all of them. After a hit there, the
                // search upward from 1 must stop at max at the latest, so it needs no bound.
                if (max > 0 && caches[max][hash >> (32 - max)] == v) {
                    first = 1;
                    while (caches[first][hash >> (32 - first)] != v) ++first;
                    ++found[(std::size_t{first} << max) + (hash >> (32 - max))];
                }
                ++green[first][(v >> 8) & 0xFF];
                ++red[first][(v >> 16) & 0xFF];
                ++blue[first][v & 0xFF];
                ++alpha[first][v >> 24];
                // Stored even after a hit at the largest size, since the smaller caches may hold
                // another pixel in that slot.
                store(v, hash);
                break;
            }
            case StreamToken::Kind::Copy: {
                const std::uint32_t code = prefix_encode(static_cast<std::uint32_t>(t.length)).code;
                // Checked before the copied pixels are read and before the code is used as an
                // index.
                if (p + t.length > argb.size() || code >= length_codes.size())
                    return std::unexpected(LosslessEncodeError{LosslessEncodeError::Kind::InternalError});
                if (max > 0 && token) {
                    for (std::size_t k = 0; k < t.length; ++k) {
                        const std::uint32_t v = argb[p + k];
                        // A repeated pixel would store itself in its own slots again.
                        if (k == 0 || v != argb[p + k - 1]) store(v, 0x1E35A7BDu * v);
                        if ((k & 255) == 255) TW_TRY_VOID(check_token(*token));
                    }
                } else if (max > 0 && t.length > 0) {
                    // The same without checkpoints, the last pixel kept in a register: this loop
                    // runs over most of an alpha plane's pixels.
                    const std::uint32_t* const copied = argb.data() + p;
                    std::uint32_t last = copied[0];
                    store(last, 0x1E35A7BDu * last);
                    for (std::size_t k = 1; k < t.length; ++k) {
                        const std::uint32_t v = copied[k];
                        if (v != last) store(v, 0x1E35A7BDu * v);
                        last = v;
                    }
                }
                ++length_codes[code];
                break;
            }
            case StreamToken::Kind::CacheIndex:
                // The parses this scores never produce cache indices.
                return std::unexpected(LosslessEncodeError{LosslessEncodeError::Kind::InternalError});
        }
        p += t.pixels();
    }

    std::optional<unsigned> best;
    std::uint64_t best_score = 0;
    std::vector<std::uint32_t> literal;
    Channel missed_green{}, missed_red{}, missed_blue{}, missed_alpha{};
    std::vector<std::uint64_t> scores(std::size_t{max} + 1);
    // From the largest size down, the literals missed are those first found above it.
    for (unsigned c = max + 1; c-- > 0;) {
        // A literal is missed at size c when its `first` is above c, so each step adds row c + 1
        // to the running sums. With max = 2, size 2 takes row 3, size 1 adds row 2, and size 0
        // adds row 1 and so holds every literal.
        for (std::size_t v = 0; v < 256; ++v) {
            missed_green[v] += green[c + 1][v];
            missed_red[v] += red[c + 1][v];
            missed_blue[v] += blue[c + 1][v];
            missed_alpha[v] += alpha[c + 1][v];
        }
        literal.assign(280 + (c ? (std::size_t{1} << c) : 0), 0);
        std::copy(missed_green.begin(), missed_green.end(), literal.begin());
        std::copy(length_codes.begin(), length_codes.end(), literal.begin() + 256);
        if (c > 0)
            for (std::size_t f = 1; f <= c; ++f)
                for (std::size_t s = 0; s < (std::size_t{1} << max); ++s)
                    literal[280 + (s >> (max - c))] += found[(f << max) + s];
        // Hits at size c are the rows up to c, and dropping the low max - c bits of a slot gives
        // its slot at size c: with max = 11 and c = 3, slot 1500 becomes 5. Distances and extra
        // bits are the same at every size, so the score leaves them out.
        scores[c] = population_estimate_fixed(literal) + population_estimate_fixed(missed_red) +
                    population_estimate_fixed(missed_blue) + population_estimate_fixed(missed_alpha);
    }
    for (unsigned c = 0; c <= max; ++c) {
        // Sizes are tried in ascending order with a strict comparison, so a tie goes to the
        // smaller cache.
        if (!best || scores[c] < best_score) {
            best_score = scores[c];
            best = c;
        }
    }
    if (!best) return std::unexpected(LosslessEncodeError{LosslessEncodeError::Kind::InternalError});
    CacheChoice out;
    out.cache_bits = *best;
    // On this path out.tokens stays empty. With a work token the stream is built and returned even
    // when keep_tokens is false.
    if (!keep_tokens && !token) {
        // The estimate from the stream as it is made, without keeping it.
        StreamCounts counts(out.cache_bits);
        if (*best == 0) {
            for (const StreamToken& t : tokens) counts.add(t);
        } else {
            std::vector<std::uint32_t> cache;
            apply_cache(tokens, *best, argb, cache, [&](const StreamToken& t) { counts.add(t); });
        }
        out.estimate = *counts.total(nullptr);
        return out;
    }
    with_cache(tokens, *best, argb, out.tokens);
    // Unlike the scores, this covers distances and extra bits too, so the two are not comparable.
    out.estimate = TW_TRY(estimated_bits_with_checkpoint(out.tokens, out.cache_bits, token));
    TW_TRY_VOID(check_token(token));
    return out;
}

}  // namespace tarnwick::codecs::webp::native::encoder::backward_refs
