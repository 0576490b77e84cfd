// Foundations of the lossless encoder: bit writer, checkpoints, prefix codes, code storage and
// the fixed-point estimates. Stored codes are read back through our own decoder.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "codecs/webp/native/encoder/backward_refs.hpp"
#include "codecs/webp/native/encoder/histogram.hpp"
#include "codecs/webp/native/encoder/mod.hpp"
#include "codecs/webp/native/lossless.hpp"
#include "test_util.hpp"

namespace webp_encoder_test {

using namespace tarnwick;
using namespace codecs::webp::native::encoder;
using namespace codecs::webp::native::encoder::backward_refs;
using test::Bytes;
using Kind = LosslessEncodeError::Kind;
namespace hist = codecs::webp::native::encoder::histogram;

// Unpacks the first n bits with the lowest bit of each byte first, the order in which the writer
// fills them. Padding after bit n is left out, so b needs at least n bits.
std::vector<int> bits_of(const Bytes& b, std::size_t n) {
    std::vector<int> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back((b[i / 8] >> (i % 8)) & 1);
    return out;
}

// Gives a token whose budget runs out after limit units. With 0 the first checkpoint already
// fails, with 1 the second does.
codecs::error::WorkToken limited(std::uint64_t limit) {
    codecs::error::WorkToken t;
    t.work->limit = limit;
    t.work->resource = types::error::ResourceLimit::EncodeWorkUnits;
    return t;
}

// ---------------------------------------------------------------------------------------------
// Bit writer and checkpoints

TEST(WebPBitWriter, Bytes) {
    struct Case {
        std::vector<std::pair<std::uint64_t, unsigned>> puts;
        Bytes want;
    };
    // Values go in lowest bit first. The puts 1, 00 and 1 fill bits 0 to 3 and give 0x09. In the
    // long case 60 ones are followed by 0xA5: its low half 5 completes the eighth byte as 0x5F,
    // and its high half A becomes the ninth.
    const Case cases[] = {
        {{{0x15, 5}}, {0x15}},
        {{{0x1FF, 9}}, {0xFF, 0x01}},
        {{{1, 1}, {0, 2}, {1, 1}}, {0x09}},
        // Crossing bit 64: eight bytes out, the four bits that did not fit stay pending.
        {{{0x0FFFFFFFFFFFFFFFull, 60}, {0xA5, 8}}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x5F, 0x0A}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        // A token may change when the writer stops but not what it writes, so both forms must give
        // the same bytes.
        for (bool with_token : {false, true}) {
            codecs::error::WorkToken token;
            Bytes out;
            LosslessBitWriter w(out, with_token ? &token : nullptr);
            for (auto [v, n] : c.puts) ASSERT_TRUE(w.put(v, n));
            ASSERT_TRUE(w.finish());
            EXPECT_EQ(out, c.want);
        }
    }
}

TEST(WebPBitWriter, Checkpoints) {
    auto none = limited(0);
    const auto e = check_token(none);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), (LosslessEncodeError{Kind::WorkBudgetExceeded, 0, 1}));

    codecs::error::WorkToken cancelled;
    *cancelled.cancel = true;
    EXPECT_EQ(check_token(cancelled).error().kind, Kind::Cancelled);

    // One checkpoint per 8 bits put.
    codecs::error::WorkToken counting;
    Bytes out;
    LosslessBitWriter w(out, &counting);
    ASSERT_TRUE(w.put(0, 7));
    EXPECT_EQ(*counting.progress, 0u);
    // Seven bits pass no byte boundary and count nothing. With ten more the total is 17, which
    // passes 8 and 16, so one put may run more than one checkpoint.
    ASSERT_TRUE(w.put(0, 10));
    EXPECT_EQ(*counting.progress, 2u);

    // 2500 bytes go in as 1024, 1024 and 452 with two checkpoints.
    codecs::error::WorkToken t;
    Bytes v;
    const Bytes data(2500, 7);
    ASSERT_TRUE(extend_bytes_with_checkpoint(v, data, &t));
    EXPECT_EQ(v, data);
    EXPECT_EQ(*t.progress, 2u);
    auto one = limited(1);
    Bytes partial;
    EXPECT_EQ(extend_bytes_with_checkpoint(partial, data, &one).error().kind, Kind::WorkBudgetExceeded);
    // The first checkpoint passes and the second is refused, by which time two pieces of 1024
    // bytes are in the output. A caller that gets the error finds a partly filled vector and not
    // the one it passed in.
    EXPECT_EQ(partial.size(), 2048u);
}

// ---------------------------------------------------------------------------------------------
// Prefix codes

TEST(WebPCodes, LengthLimitedTrees) {
    struct Case {
        const char* id;
        std::vector<std::uint32_t> counts;
        std::vector<std::uint8_t> lengths;
        std::vector<std::uint16_t> codes;  // empty: not checked
    };
    // Counts that grow like this make the deepest tree a Huffman code can have, as each merge
    // takes in just one more symbol.
    std::vector<std::uint32_t> fib = {10, 10};
    while (fib.size() < 20) fib.push_back(fib[fib.size() - 1] + fib[fib.size() - 2]);
    // Codes are stored with their bits reversed, because the writer sends the lowest bit first.
    // Lengths 2, 2, 2, 3, 3 give the codes 00, 01, 10, 110 and 111, which read backwards are 0, 2,
    // 1, 3 and 7. Those lengths also show the smoothing: on the raw counts, 13 would get two bits
    // and 10 three.
    const Case cases[] = {
        {"all zero", {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
        {"one", {0, 0, 900, 0}, {0, 0, 1, 0}, {0, 0, 0, 0}},
        {"two", {0, 5, 0, 70000}, {0, 1, 0, 1}, {0, 0, 0, 1}},
        {"four ones", {1, 1, 1, 1}, {2, 2, 2, 2}, {0, 2, 1, 3}},
        {"smoothed", {10, 11, 12, 13, 9}, {2, 2, 2, 3, 3}, {0, 2, 1, 3, 7}},
    };
    // One scratch object serves trees of different sizes one after the other, so anything left
    // over from an earlier build would show as a wrong length in a later case.
    HuffmanScratch s;
    for (const Case& c : cases) {
        std::vector<std::uint8_t> lengths(c.counts.size());
        std::vector<std::uint16_t> codes(c.counts.size());
        ASSERT_TRUE(build_huffman_tree(c.counts, lengths, codes, s, 15)) << c.id;
        EXPECT_EQ(lengths, c.lengths) << c.id;
        EXPECT_EQ(codes, c.codes) << c.id;
    }
    // Ten times the Fibonacci numbers need 19 levels; count_min doubles until 15 fit.
    std::vector<std::uint8_t> lengths(20);
    std::vector<std::uint16_t> codes(20);
    ASSERT_TRUE(build_huffman_tree(fib, lengths, codes, s, 15));
    // Doubling moves in coarse steps and may pass the limit by a good margin. Here the longest
    // code ends at 10 bits, not at 15.
    EXPECT_EQ(*std::max_element(lengths.begin(), lengths.end()), 10);
    // A length mismatch is an internal error, not an abort.
    std::vector<std::uint8_t> short_lengths(19);
    EXPECT_EQ(build_huffman_tree(fib, short_lengths, codes, s, 15).error().kind, Kind::InternalError);
    // With a token the same lengths, and a budget stops it.
    codecs::error::WorkToken t;
    std::vector<std::uint8_t> again(20);
    ASSERT_TRUE(build_huffman_tree(fib, again, codes, s, 15, &t));
    EXPECT_EQ(again, lengths);
    // Five units are too few for a tree over 20 symbols, so the build stops partway with an error.
    // The contents of the outputs are not checked after that.
    auto few = limited(5);
    EXPECT_EQ(build_huffman_tree(fib, again, codes, s, 15, &few).error().kind, Kind::WorkBudgetExceeded);
}

TEST(WebPCodes, LengthTokens) {
    using T = CodeLengthToken;
    struct Case {
        const char* id;
        std::vector<std::uint8_t> lengths;
        // Each token is a code and the value of its extra bits. Codes up to 15 are lengths as they
        // stand; 16 repeats the last nonzero length, and 17 and 18 stand for runs of zeros.
        std::vector<T> tokens;
    };
    // Code 16 covers 3 to 6 repeats, so ten 3s are one 3, then 6 and 3 more. Code 18 covers 11 +
    // extra zeros: 138 + 138 + 24 = 300. Code 17 covers 3 + extra, so 7 means ten. Three 8s need
    // no plain 8 first, because the previous length starts as 8. In the last case the zeros leave
    // the previous length at 5, so the 5s after them can be a repeat.
    const Case cases[] = {
        {"three 8s", {8, 8, 8}, {{16, 0}}},
        {"ten 3s", std::vector<std::uint8_t>(10, 3), {{3, 0}, {16, 3}, {16, 0}}},
        {"300 zeros", std::vector<std::uint8_t>(300, 0), {{18, 127}, {18, 127}, {18, 13}}},
        {"two zeros", {0, 0}, {{0, 0}, {0, 0}}},
        {"ten zeros", std::vector<std::uint8_t>(10, 0), {{17, 7}}},
        {"zero run keeps prev", {5, 0, 0, 0, 5, 5, 5}, {{5, 0}, {17, 0}, {16, 0}}},
    };
    // The vector is passed on from case to case, so the function has to replace its contents;
    // tokens added behind the old ones would fail the next comparison.
    std::vector<T> tokens;
    for (const Case& c : cases) {
        ASSERT_TRUE(compressed_huffman_tokens_with_checkpoint(c.lengths, tokens)) << c.id;
        EXPECT_EQ(tokens, c.tokens) << c.id;
    }
}

TEST(WebPCodes, SimpleStorage) {
    struct Case {
        const char* id;
        std::vector<std::size_t> used;
        std::vector<int> bits;
    };
    const auto byte = [](unsigned v) {
        std::vector<int> b;
        for (int i = 0; i < 8; ++i) b.push_back((v >> i) & 1);
        return b;
    };
    const auto cat = [](std::vector<int> a, const std::vector<int>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The first bit marks the short form, the second says whether there are two symbols, and the
    // third whether the first symbol takes eight bits or one. Symbols 0 and 1 fit in one bit; the
    // second symbol takes eight in each case. An empty code is written as the single symbol 0.
    const Case cases[] = {
        {"symbol 7", {7}, cat({1, 0, 1}, byte(7))},
        {"0 and 255", {0, 255}, cat({1, 1, 0, 0}, byte(255))},
        {"1 and 2", {1, 2}, cat({1, 1, 0, 1}, byte(2))},
        {"2 and 3", {2, 3}, cat(cat({1, 1, 1}, byte(2)), byte(3))},
        {"empty", {}, {1, 0, 0, 0}},
    };
    HuffmanScratch s;
    std::vector<CodeLengthToken> tokens;
    for (const Case& c : cases) {
        std::vector<std::uint8_t> lengths(256, 0);
        std::vector<std::uint16_t> codes(256, 0);
        // The length 3 is a placeholder that no code of one or two symbols would need. The store
        // call must overwrite it, as the loop below checks.
        for (std::size_t u : c.used) lengths[u] = 3;
        Bytes out;
        LosslessBitWriter w(out);
        ASSERT_TRUE(store_huffman_code(lengths, codes, w, tokens, s)) << c.id;
        // Read before finish() pads the last byte. The count equals the whole output because the
        // longest case is 3 + 8 + 8 = 19 bits, so no full word has left the writer yet.
        const std::size_t n = w.pending_bits();
        ASSERT_TRUE(w.finish());
        EXPECT_EQ(bits_of(out, n), c.bits) << c.id;
        // Storing rewrites the arrays to match what a decoder will expect. Two symbols get one bit
        // each, 0 for the lower and 1 for the higher, and a lone symbol gets length 0, so writing
        // it later adds nothing.
        for (std::size_t i = 0; i < 256; ++i) {
            const bool two = c.used.size() == 2 && (i == c.used[0] || i == c.used[1]);
            EXPECT_EQ(lengths[i], two ? 1 : 0) << c.id << " " << i;
            EXPECT_EQ(codes[i], two && i == c.used[1] ? 1 : 0) << c.id << " " << i;
        }
    }
    // A single symbol above 255 needs a normal code; it then costs no bits.
    std::vector<std::uint8_t> lengths(280, 0);
    std::vector<std::uint16_t> codes(280, 0);
    lengths[300 - 40] = 1;  // symbol 260 of a 280-symbol alphabet
    Bytes out;
    LosslessBitWriter w(out);
    ASSERT_TRUE(store_huffman_code(lengths, codes, w, tokens, s));
    // The length that was set to 1 has to be cleared too. If it stayed, each use of the symbol
    // would write a bit that the decoder does not read, and the rest of the stream would be
    // shifted.
    EXPECT_EQ(std::count(lengths.begin(), lengths.end(), 0), 280);
    ASSERT_TRUE(w.finish());
    codecs::webp::native::lossless::LosslessDecoder dec(out);
    auto tree = dec.read_huffman_code(280);
    ASSERT_TRUE(tree);
    ASSERT_TRUE(tree->is_single());
    EXPECT_EQ(tree->single_symbol(), 260);
}

// Random counts: build, store, write symbols, and read them all back with the decoder.
TEST(WebPCodes, RoundTripThroughTheDecoder) {
    std::mt19937 rng(7);
    HuffmanScratch s;
    std::vector<CodeLengthToken> tokens;
    for (int iter = 0; iter < 300; ++iter) {
        // Five alphabets against four count modes: as 5 and 4 share no factor, the 300 rounds meet
        // each of the 20 pairs fifteen times. The last two sizes are the 280 green and length
        // symbols with colour caches of 4 and 11 bits.
        const std::uint32_t alphabet = std::array<std::uint32_t, 5>{40, 256, 280, 280 + 16, 280 + 2048}[iter % 5];
        std::vector<std::uint32_t> counts(alphabet, 0);
        const int mode = iter % 4;
        // The number of draws, not of symbols, since draws may repeat. Mode 0 therefore yields one
        // to three symbols and exercises the short form, while modes 2 and 3 fill much of the
        // alphabet.
        const std::uint32_t used = mode == 0 ? 1 + rng() % 3 : mode == 1 ? 1 + rng() % 20 : alphabet;
        for (std::uint32_t k = 0; k < used; ++k) {
            const std::uint32_t sym = rng() % alphabet;
            // Powers of two up to 2^19 make lopsided trees, where the limit of 15 has work to do.
            // Even if all 2328 draws hit one symbol, the sum is about 1.2 billion and fits 32
            // bits.
            counts[sym] += mode == 3 ? (1u << (rng() % 20)) : 1 + rng() % 1000;
        }
        std::vector<std::uint8_t> lengths(alphabet);
        std::vector<std::uint16_t> codes(alphabet);
        ASSERT_TRUE(build_huffman_tree(counts, lengths, codes, s, 15));
        for (std::uint32_t i = 0; i < alphabet; ++i) {
            ASSERT_LE(lengths[i], 15);
            if (counts[i] != 0) {
                ASSERT_NE(lengths[i], 0) << iter << " " << i;  // smoothing may add symbols, never drop one
            }
        }
        Bytes out;
        LosslessBitWriter w(out);
        // Copied before the store call, which sets the length of a lone symbol to 0. Choosing the
        // message from the later lengths would leave that symbol out and test nothing.
        const std::vector<std::uint8_t> built = lengths;
        ASSERT_TRUE(store_huffman_code(lengths, codes, w, tokens, s));
        std::vector<std::uint32_t> message;
        for (std::uint32_t i = 0; i < alphabet; ++i)
            if (built[i]) message.push_back(i);
        std::shuffle(message.begin(), message.end(), rng);
        // Uses the codes and lengths as the store call left them, since those are what the decoder
        // rebuilds. A lone symbol is put with zero bits.
        for (std::uint32_t sym : message) ASSERT_TRUE(w.put(codes[sym], lengths[sym]));
        ASSERT_TRUE(w.finish());
        out.resize(out.size() + 8, 0);

        codecs::webp::native::lossless::LosslessDecoder dec(out);
        // The alphabet size is not part of the stored code, so the reader must be given the size
        // used when writing.
        auto tree = dec.read_huffman_code(alphabet);
        ASSERT_TRUE(tree) << iter;
        auto& br = dec.bit_reader();
        for (std::uint32_t sym : message) {
            // Refilled before each symbol, as one code may need up to 15 bits.
            br.fill();
            auto got = tree->read_symbol(br);
            ASSERT_TRUE(got) << iter;
            ASSERT_EQ(*got, sym) << iter;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Estimates and distance codes

TEST(WebPEstimates, FixedPointLogarithms) {
    // Zero has no logarithm, but an empty count must cost nothing, so the function returns 0 for
    // it.
    EXPECT_EQ(fixed_slog2(0), 0u);
    EXPECT_EQ(fixed_slog2(1), 0u);
    EXPECT_EQ(fixed_slog2(2), 16'777'216u);
    // The result is v * log2(v) with 23 fractional bits: 256 * 8 * 2^23 = 2^34. The plain
    // logarithm of 256 below is 8 * 2^23.
    EXPECT_EQ(fixed_slog2(256), 17'179'869'184u);
    EXPECT_EQ(fixed_log2(1), 0u);
    EXPECT_EQ(fixed_log2(2), 8'388'608u);
    EXPECT_EQ(fixed_log2(256), 67'108'864u);
    // The middle range takes log2 of the top 8 bits, with a correction only from 4096 on.
    EXPECT_EQ(fixed_log2(257), 8u * 8'388'608);
    EXPECT_EQ(fixed_log2(4096), 12u * 8'388'608);
    // The top eight bits of 4097 are 128 after a shift by 5, which gives 7 + 5 = 12, with a
    // remainder of 1. 12102203 is 2^23 / ln 2, the slope that turns remainder / v into a
    // difference of logarithms. Adding 2048, half the divisor, rounds the quotient to 2954.
    EXPECT_EQ(fixed_log2(4097), 12u * 8'388'608 + (1 * 12'102'203 + 2048) / 4097);
    // Multiplying by v cancels the division in the correction, so the remainder of 1 adds 12102203
    // directly. Unlike the plain logarithm, this form corrects from the start of the middle range.
    EXPECT_EQ(fixed_slog2(257), 8ull * 8'388'608 * 257 + 12'102'203);
    // The outer ranges are the real function, rounded.
    for (std::uint32_t v : {3u, 255u, 65536u, 1'000'000u}) {
        EXPECT_NEAR(static_cast<double>(fixed_log2(v)), std::log2(v) * 8388608.0, 1.0) << v;
        // The tolerance grows with v because rounding in the logarithm is multiplied by v as well.
        EXPECT_NEAR(static_cast<double>(fixed_slog2(v)), v * std::log2(v) * 8388608.0, v * 1e-6 + 1.0) << v;
    }
}

TEST(WebPEstimates, PopulationEstimates) {
    EXPECT_EQ(population_estimate_fixed({}), 401'814'323u);
    for (std::uint32_t n : {1u, 3u, 4u, 50u}) {
        const std::vector<std::uint32_t> zeros(n, 0);
        // Runs shorter than four pay 1840 for each zero, longer ones 1600 once and 240 for each
        // zero. Three zeros cost 5520 and four only 2560. The factor 8192 is 2^23 / 1024 and
        // brings these figures to the scale of the logarithms.
        const std::uint64_t streak = n >= 4 ? 1600 + 240 * n : 1840 * n;
        EXPECT_EQ(population_estimate_fixed(zeros), 401'814'323u + streak * 8192) << n;
    }
    // One nonzero count: only the streak cost.
    EXPECT_EQ(population_estimate_fixed(std::vector<std::uint32_t>{0, 9, 0}), 401'814'323u + (1840 * 2 + 3360) * 8192u);
    // Two nonzero counts: (E + 99 S 2^23 + 50) / 100.
    const std::vector<std::uint32_t> two = {3, 5};
    // The entropy of 3 and 5 out of 8 is 8 log2 8 - 3 log2 3 - 5 log2 5, about 7.6 bits. No prefix
    // code over two symbols spends less than a bit on each, so the estimate is drawn to S = 8 bits
    // with a weight of 99 in 100. The 50 rounds the division.
    const std::uint64_t e = fixed_slog2(8) - fixed_slog2(3) - fixed_slog2(5);
    EXPECT_EQ(population_estimate_fixed(two), (e + 99ull * 8 * 8388608 + 50) / 100 + 3360ull * 2 * 8192 + 401'814'323u);
    codecs::error::WorkToken t;
    EXPECT_EQ(population_estimate_fixed_with_checkpoint(two, &t).value(), population_estimate_fixed(two));

    std::vector<std::uint32_t> one = {0, 0, 7, 0};
    population_cost_in_place(one);
    // With one symbol in use nothing has to be sent, so each cost becomes 0, those of unused bins
    // included.
    EXPECT_EQ(one, (std::vector<std::uint32_t>{0, 0, 0, 0}));
    std::vector<std::uint32_t> costs = {1, 1, 2, 0};
    // The sum is 4, so a count of 1 costs log2 4 - log2 1 = 2 bits and a count of 2 costs one. A
    // bin with count 0 is priced like a count of 1 and not as free, or unused symbols would look
    // cheapest.
    population_cost_in_place(costs);
    EXPECT_EQ(costs, (std::vector<std::uint32_t>{2 * 8388608, 2 * 8388608, 8388608, 2 * 8388608}));
}

TEST(WebPEstimates, PlaneCodesAndPrefixes) {
    struct Case {
        std::uint32_t width;
        std::uint64_t distance, code;
    };
    // The pixel above is code 1 and the left one code 2. Distance 8 at width 9 is both eight to
    // the left and above right; the first reading wins and gives 97. At width 10, distance 9 is
    // too far left, so it is above right, code 4. Distances outside the map become distance + 120,
    // as 800 becomes 920 and 8 at width 1 becomes 128.
    const Case cases[] = {
        {50, 50, 1}, {50, 1, 2}, {2, 1, 2}, {10, 9, 4}, {9, 8, 97}, {100, 800, 920},
        {1, 1, 1},   {1, 2, 5},  {1, 3, 13}, {1, 4, 23}, {1, 8, 128},
    };
    for (const Case& c : cases) EXPECT_EQ(plane_code(c.width, c.distance), c.code) << c.width << " " << c.distance;
    // Every map entry comes back to its code.
    for (std::size_t i = 0; i < codecs::webp::native::lossless::DISTANCE_MAP.size(); ++i) {
        const auto [dx, dy] = codecs::webp::native::lossless::DISTANCE_MAP[i];
        // At width 64 the small column offsets of neighbouring rows do not meet, so each map entry
        // has a distance of its own. On a narrow image two entries could share one and the way
        // back would not be unique.
        const std::int64_t d = dx + std::int64_t{dy} * 64;
        EXPECT_EQ(plane_code(64, static_cast<std::uint64_t>(d)), i + 1) << i;
    }
    struct P {
        std::uint32_t v, code, bits, extra;
    };
    // The code comes from v - 1: twice the position of its highest bit, plus the bit below; the
    // rest are extra bits. For 6 that is 5 = 101b, code 2 * 2 + 0 = 4 and extra bit 1. For 4096 it
    // is 4095, highest bit 11, code 23 with ten extra bits all set.
    for (const P& p : {P{1, 0, 0, 0}, P{4, 3, 0, 0}, P{5, 4, 1, 0}, P{6, 4, 1, 1}, P{7, 5, 1, 0}, P{4096, 23, 10, 1023},
                       P{1048576, 39, 18, 262143}}) {
        const PrefixCode c = prefix_encode(p.v);
        EXPECT_EQ(c.code, p.code) << p.v;
        EXPECT_EQ(c.extra_bits, p.bits) << p.v;
        EXPECT_EQ(c.extra_value, p.extra) << p.v;
    }
}

// ---------------------------------------------------------------------------------------------
// Histograms

TEST(WebPHistogram, RunStatisticsAndCosts) {
    const std::vector<std::uint32_t> zeros(40, 0);
    const auto e = hist::entropy_unrefined(zeros);
    EXPECT_EQ(e.entropy, 0u);
    EXPECT_EQ(e.nonzeros, 0u);
    EXPECT_EQ(e.nonzero_code, hist::NO_SYMBOL);
    // The first index tells zero runs from nonzero ones, the second long runs from short. The 40
    // zeros are one long run, so streaks holds their total length and counts the number of such
    // runs.
    EXPECT_EQ(e.streaks[0][1], 40u);
    EXPECT_EQ(e.counts[0], 1u);
    const auto zc = hist::population_cost(zeros, nullptr).value();
    EXPECT_EQ(zc.cost, 401'814'323u + ((240ull * 40 + 1600) << 13));
    // A population without counts still has a price, that of its run of zeros, but is marked
    // unused.
    EXPECT_FALSE(zc.is_used);

    std::vector<std::uint32_t> seven(256, 0);
    seven[7] = 12;
    const auto sc = hist::population_cost(seven, nullptr).value();
    EXPECT_EQ(sc.trivial_symbol, 7);
    EXPECT_TRUE(sc.is_used);
    EXPECT_EQ(hist::refined_entropy(hist::entropy_unrefined(seven)), 0u);

    const std::vector<std::uint32_t> ones = {1, 1};
    const auto o = hist::entropy_unrefined(ones);
    EXPECT_EQ(o.entropy, 16'777'216u);
    // Two equal counts have an entropy of 2 bits, just the one bit per item that the two-symbol
    // mix pulls towards, so refining leaves the value as it is.
    EXPECT_EQ(hist::refined_entropy(o), 16'777'216u);

    // The population cost and the stream estimate of the cache choice are one value.
    std::mt19937 rng(3);
    for (int i = 0; i < 50; ++i) {
        std::vector<std::uint32_t> a(1 + rng() % 300);
        // About three bins in four are zero, which gives a mixture of short and long runs.
        for (auto& v : a) v = rng() % 4 == 0 ? rng() % 500 : 0;
        EXPECT_EQ(hist::population_cost(a, nullptr).value().cost, population_estimate_fixed(a)) << i;
        // And the sum form equals counting the sum.
        std::vector<std::uint32_t> b(a.size());
        for (auto& v : b) v = rng() % 3;
        std::vector<std::uint32_t> sum(a.size());
        for (std::size_t k = 0; k < a.size(); ++k) sum[k] = a[k] + b[k];
        EXPECT_EQ(hist::entropy_unrefined(a, b).entropy, hist::entropy_unrefined(sum).entropy);
        // The walk with checkpoints (bin by bin) counts the runs as the one without (eight at once).
        auto t = limited(std::uint64_t{1} << 40);
        const auto checked = hist::entropy_unrefined_with_checkpoint(a, b, &t);
        ASSERT_TRUE(checked.has_value());
        EXPECT_EQ(hist::population_cost_of(*checked).cost, hist::population_cost_of(hist::entropy_unrefined(a, b)).cost);
    }
}

// A group plus a tile's few counts, worked out around the changed bins, equals the whole walk:
// counts dense and sparse, long runs of equal values (zero and not), changed bins at the ends,
// next to each other and inside runs, values made equal to a neighbour.
TEST(WebPHistogram, SparseAdditionEqualsTheWholeWalk) {
    std::mt19937 rng(11);
    hist::PopulationRuns runs;
    for (int i = 0; i < 400; ++i) {
        // Every fourth round has at most six bins, so the changed ones often touch both ends at
        // once, where a neighbour is missing on one side or both.
        const std::size_t n = 1 + rng() % (i % 4 == 0 ? 6 : 300);
        std::vector<std::uint32_t> x(n);
        for (std::size_t k = 0; k < n;) {
            // Runs go up to 40 bins in every third round and up to 4 in the others, so both sides
            // of the long-run limit are met, and a change can fall inside a long run.
            const std::size_t len = 1 + rng() % (i % 3 == 0 ? 40 : 4);
            const std::uint32_t v = rng() % 3 == 0 ? 0 : rng() % (i % 2 ? 4 : 300);
            for (std::size_t j = k; j < std::min(n, k + len); ++j) x[j] = v;
            k += len;
        }
        std::vector<std::uint32_t> y(n, 0);
        std::vector<std::uint16_t> changed;
        const std::size_t picks = rng() % 8;
        for (std::size_t p = 0; p < picks; ++p) {
            const std::size_t j = p == 0 && i % 5 == 0 ? n - 1 : rng() % n;
            const std::uint32_t near = j > 0 ? x[j - 1] : x[j];
            // Adding near - x[j] raises the bin to the value on its left, which joins two runs
            // into one. That is the hardest case for a walk that looks only around the changed
            // bins.
            y[j] = near > x[j] && rng() % 2 ? near - x[j] : 1 + rng() % 5;  // equal to the left one, or not
        }
        // Listed by a scan of y and not as the bins are picked, so the indices come in rising
        // order and without repeats even when one bin was picked twice.
        for (std::size_t j = 0; j < n; ++j)
            if (y[j] != 0) changed.push_back(static_cast<std::uint16_t>(j));
        // The runs are indexed on x alone, before y is added. The index belongs to this x and has
        // to be made again when x changes; the object itself is reused from round to round.
        hist::index_runs(x, runs);
        const auto whole = hist::entropy_unrefined(x, y);
        const auto sparse = hist::entropy_plus_sparse(x, runs, y, changed);
        // Each tally is compared by itself before the final cost, so a failure names the part that
        // went wrong and errors that cancel out in the cost still show.
        EXPECT_EQ(sparse.entropy, whole.entropy) << i;
        EXPECT_EQ(sparse.sum, whole.sum) << i;
        EXPECT_EQ(sparse.nonzeros, whole.nonzeros) << i;
        EXPECT_EQ(sparse.max_value, whole.max_value) << i;
        EXPECT_EQ(sparse.streaks, whole.streaks) << i;
        EXPECT_EQ(sparse.counts, whole.counts) << i;
        EXPECT_EQ(hist::population_cost_of(sparse).cost, hist::population_cost_of(whole).cost) << i;
    }
}

TEST(WebPHistogram, CountingAddingCombining) {
    auto a = hist::Histogram::new_(3);
    // 256 green values, 24 length codes and 2^3 cache slots share one alphabet: 280 + 8 = 288.
    EXPECT_EQ(a.literal().size(), 288u);
    a.add_token(StreamToken::literal(0x80112233u), 10);
    a.add_token(StreamToken::cache_index(5), 10);
    a.add_token(StreamToken::copy(10, 4096), 10);  // the pixel above: distance code 1, prefix 0
    EXPECT_EQ(a.literal()[0x22], 1u);
    EXPECT_EQ(a.red()[0x11], 1u);
    EXPECT_EQ(a.blue()[0x33], 1u);
    EXPECT_EQ(a.alpha()[0x80], 1u);
    // Cache index 5 lands behind the 280 fixed symbols, at 285. The copy length 4096 has prefix
    // code 23, the last of the 24, and is counted at 256 + 23.
    EXPECT_EQ(a.literal()[285], 1u);
    EXPECT_EQ(a.literal()[256 + 23], 1u);
    EXPECT_EQ(a.distance()[0], 1u);

    auto b = hist::Histogram::new_(3);
    b.copy_from(a);
    ASSERT_TRUE(a.analyse_costs(nullptr));
    ASSERT_TRUE(b.analyse_costs(nullptr));
    EXPECT_EQ(a.trivial_symbol[1], 0x11);
    // Same single symbols everywhere: the combined cost is the first one's cached cost.
    auto c = hist::Histogram::new_(0), d = hist::Histogram::new_(0);
    c.add_token(StreamToken::literal(0x01020304u), 5);
    d.add_token(StreamToken::literal(0x01020304u), 5);
    d.add_token(StreamToken::literal(0x01020304u), 5);
    ASSERT_TRUE(c.analyse_costs(nullptr));
    ASSERT_TRUE(d.analyse_costs(nullptr));
    // c holds the literal once and d twice, yet the costs agree: with one symbol the entropy is
    // zero whatever its count, and what remains depends on the runs of bins alone.
    const auto both = hist::combined_costs(c, d, INT64_MAX, nullptr).value();
    ASSERT_TRUE(both);
    EXPECT_EQ(both->costs, c.costs);
    EXPECT_EQ(both->total, c.costs[0] + c.costs[1] + c.costs[2] + c.costs[3] + c.costs[4]);
    // Otherwise the sum is counted again.
    const auto mixed = hist::combined_costs(a, b, INT64_MAX, nullptr).value();
    ASSERT_TRUE(mixed);
    auto sum = hist::Histogram::new_(3);
    sum.copy_from(a);
    ASSERT_TRUE(sum.add_assign_with_checkpoint(b, nullptr));
    ASSERT_TRUE(sum.analyse_costs(nullptr));
    EXPECT_EQ(mixed->costs[0], sum.costs[0]);
    // The third argument is a bound on the price. A sum that does not come in under it gives an
    // empty optional, which is a refusal and not an error, so value() still succeeds.
    EXPECT_FALSE(hist::combined_costs(a, b, 0, nullptr).value());
    EXPECT_FALSE(hist::combined_costs(a, b, -5, nullptr).value());
    EXPECT_FALSE(hist::combined_costs(a, b, 1, nullptr).value());

    // The symbols are set by hand to disagree with the bins. Both red populations hold 0x11 alone,
    // yet 0x11 against 6 gives NO_SYMBOL: adding merges these fields and does not count again, so
    // they must be right beforehand.
    b.trivial_symbol[1] = 6;
    a.trivial_symbol[2] = 5;
    b.trivial_symbol[2] = 5;
    ASSERT_TRUE(a.add_assign_with_checkpoint(b, nullptr));
    EXPECT_EQ(a.trivial_symbol[1], hist::NO_SYMBOL);
    EXPECT_EQ(a.trivial_symbol[2], 5);
    EXPECT_EQ(a.red()[0x11], 2u);

    std::vector<hist::Histogram> list;
    hist::prepare_histograms(list, 3, 0);
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].literal().size(), 280u);
    // The list shrinks and its histograms change size in the same call. With 0 cache bits the
    // alphabet is 280 and not 281; with 11 it gains 2048 slots.
    hist::prepare_histograms(list, 1, 11);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].literal().size(), 280u + 2048);
}

// A narrow histogram (red, blue and alpha one bin each) prices, combines and adds up as the whole
// one of the same tokens; the tile counts cover the cases where a population is empty.
TEST(WebPHistogram, NarrowEqualsWhole) {
    // The shift binds tighter than the or, so green moves into bits 8 to 15 while alpha 0x7F, red
    // 0x0A and blue 0x05 stay the same for all literals. That sameness is what allows the narrow
    // form.
    const auto lit = [](std::uint32_t green) { return StreamToken::literal(0x7F0A0005u | green << 8); };
    // The third tile has copies and no literal, so its red, blue and alpha populations are empty;
    // the second has no copy, so its distances are. The last holds one lone symbol.
    const std::vector<std::vector<StreamToken>> tiles = {
        {lit(1), lit(1), lit(9), StreamToken::copy(3, 10)},
        {lit(1), lit(200), StreamToken::cache_index(1)},
        {StreamToken::copy(1, 5), StreamToken::copy(40, 12)},
        {lit(9)},
    };
    std::vector<StreamToken> all;
    for (const auto& t : tiles) all.insert(all.end(), t.begin(), t.end());
    // The symbols are taken over all tiles together, since each narrow histogram must use the same
    // three bins to be added to another.
    const auto narrow = hist::narrow_symbols(all);
    ASSERT_TRUE(narrow);
    EXPECT_EQ(*narrow, (hist::NarrowSymbols{0x0A, 0x05, 0x7F}));
    std::vector<hist::Histogram> whole, thin;
    for (const auto& tokens : tiles) {
        whole.push_back(hist::Histogram::new_(2));
        thin.push_back(hist::Histogram::new_(2, narrow));
        for (const StreamToken& t : tokens) {
            whole.back().add_token(t, 8);
            thin.back().add_token(t, 8);
        }
        ASSERT_TRUE(whole.back().analyse_costs(nullptr));
        ASSERT_TRUE(thin.back().analyse_costs(nullptr));
        // Red, blue and alpha shrink from 256 bins to one each, which saves 3 * 255 = 765.
        EXPECT_EQ(thin.back().bins.size(), whole.back().bins.size() - 3 * 255);
        EXPECT_EQ(thin.back().costs, whole.back().costs);
        EXPECT_EQ(thin.back().trivial_symbol, whole.back().trivial_symbol);
        EXPECT_EQ(thin.back().is_used, whole.back().is_used);
    }
    // Space for population() to lay out a channel in full, so that the single bin of the narrow
    // form can be compared with the 256 of the whole one.
    std::array<std::uint32_t, 256> room;
    for (std::size_t a = 0; a < tiles.size(); ++a) {
        for (std::size_t b = 0; b < tiles.size(); ++b) {
            const auto w = hist::combined_costs(whole[a], whole[b], INT64_MAX, nullptr).value();
            const auto n = hist::combined_costs(thin[a], thin[b], INT64_MAX, nullptr).value();
            // Pricing may mix the two forms, as it only reads them. Adding may not, as the check
            // after this loop shows.
            const auto mixed = hist::combined_costs(thin[a], whole[b], INT64_MAX, nullptr).value();
            ASSERT_TRUE(w && n && mixed);
            EXPECT_EQ(n->costs, w->costs) << a << " " << b;
            EXPECT_EQ(mixed->costs, w->costs) << a << " " << b;
        }
        auto sum_whole = hist::Histogram::new_(2), sum_thin = hist::Histogram::new_(2, narrow);
        sum_whole.copy_from(whole[a]);
        sum_thin.copy_from(thin[a]);
        ASSERT_TRUE(sum_whole.add_assign_with_checkpoint(whole[(a + 1) % tiles.size()], nullptr));
        ASSERT_TRUE(sum_thin.add_assign_with_checkpoint(thin[(a + 1) % tiles.size()], nullptr));
        for (std::size_t k = 0; k < 5; ++k)
            EXPECT_TRUE(std::ranges::equal(sum_thin.population(k, room), sum_whole.array(k))) << a << " " << k;
    }
    // The two forms never add up into one another.
    EXPECT_FALSE(whole[0].add_assign_with_checkpoint(thin[0], nullptr));
    // Literals that differ anywhere but green, or in alpha alone, keep the histograms whole.
    EXPECT_FALSE(hist::narrow_symbols(std::vector{lit(1), StreamToken::literal(0x7F0B0105u)}));
    EXPECT_FALSE(hist::narrow_symbols(std::vector{lit(1), StreamToken::literal(0x800A0105u)}));
    // Without a literal nothing contradicts the narrow form, so it is allowed, with zeros for the
    // three symbols.
    EXPECT_EQ(hist::narrow_symbols(std::vector{StreamToken::copy(1, 2)}), (hist::NarrowSymbols{0, 0, 0}));
}

// The score of one cache size from its own walk of the stream, as a plain reference.
std::uint64_t cache_score(const std::vector<StreamToken>& tokens, const std::vector<std::uint32_t>& argb, unsigned c) {
    // The literal alphabet gets 2^c more bins for the cache, but none at c = 0, where 2^0 would
    // wrongly add one.
    std::vector<std::uint32_t> literal(280 + (c ? (std::size_t{1} << c) : 0)), red(256), blue(256), alpha(256);
    // At c = 0 this has one slot that is not touched, since each access below is guarded by c > 0.
    std::vector<std::uint32_t> cache(std::size_t{1} << c, 0);
    std::size_t p = 0;
    for (const StreamToken& t : tokens) {
        if (t.kind == StreamToken::Kind::Copy) {
            if (c > 0) {
                // The pixels of a copy enter the cache as well. Without this the cache would
                // differ from the decoder's, and later hits would be counted in the wrong place.
                EXPECT_TRUE(populate_cache(argb, p, t.length, c, cache, nullptr));
            }
            ++literal[256 + prefix_encode(static_cast<std::uint32_t>(t.length)).code];
        } else if (c > 0 && cache[cache_slot(t.argb, c)] == t.argb) {
            ++literal[280 + cache_slot(t.argb, c)];
        } else {
            if (c > 0) cache[cache_slot(t.argb, c)] = t.argb;
            ++literal[(t.argb >> 8) & 0xFF];
            ++red[(t.argb >> 16) & 0xFF];
            ++blue[t.argb & 0xFF];
            ++alpha[t.argb >> 24];
        }
        p += t.pixels();
    }
    // Distances are left out. The copies are the same for every cache size, so their cost would
    // shift all scores alike and not change which is lowest.
    return population_estimate_fixed(literal) + population_estimate_fixed(red) + population_estimate_fixed(blue) +
           population_estimate_fixed(alpha);
}

TEST(WebPEstimates, ColourCacheChoiceIsTheLowestScore) {
    // Literals and copies over palettes of several sizes, so that different cache sizes win.
    std::set<unsigned> winners;
    for (std::uint32_t colours : {6u, 40u, 300u, 3000u}) {
        std::uint32_t seed = colours;
        const auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
        std::vector<std::uint32_t> argb;
        std::vector<StreamToken> tokens;
        while (argb.size() < 6000) {
            // A copy may reach back eight pixels, so it waits until more than eight exist.
            if (argb.size() > 8 && next() % 5 == 0) {
                const std::size_t len = 2 + next() % 40, dist = 1 + next() % 8;
                tokens.push_back(StreamToken::copy(dist, len));
                // Reads from the growing vector one pixel at a time, so a copy longer than its
                // distance repeats the pixels it has just written, as a decoder does.
                for (std::size_t k = 0; k < len; ++k) argb.push_back(argb[argb.size() - dist]);
            } else {
                // The multiplier is odd and so maps different indices to different 32-bit values.
                // The palette keeps its number of colours while all four channels vary.
                argb.push_back((next() % colours) * 0x9E3779B1u);
                tokens.push_back(StreamToken::literal(argb.back()));
            }
        }
        for (unsigned max : {0u, 4u, 11u}) {
            unsigned want = 0;
            for (unsigned c = 1; c <= max; ++c)
                if (cache_score(tokens, argb, c) < cache_score(tokens, argb, want)) want = c;
            // On equal scores the reference loop keeps the smaller size because it compares with a
            // strict less-than; the choice under test must break ties the same way.
            const auto chosen = choose_color_cache(tokens, true, max, argb, nullptr).value();
            EXPECT_EQ(chosen.cache_bits, want) << colours << " " << max;
            winners.insert(chosen.cache_bits);
            // Unkept, the same size and estimate; with_cache makes the same stream afterwards.
            const auto unkept = choose_color_cache(tokens, true, max, argb, nullptr, false).value();
            EXPECT_EQ(unkept.cache_bits, chosen.cache_bits);
            EXPECT_EQ(unkept.estimate, chosen.estimate);
            EXPECT_TRUE(unkept.tokens.empty());
            std::vector<StreamToken> made;
            with_cache(tokens, unkept.cache_bits, argb, made);
            EXPECT_EQ(made, chosen.tokens);
        }
    }
    // Guards the test itself: if nearly all inputs led to one size, a choice that ignored the
    // scores could pass.
    EXPECT_GE(winners.size(), 4u);
    // A copy longer than any length code is a broken parse, not a count past the histogram.
    const std::vector<std::uint32_t> flat(6000, 7);
    // Length codes end at 4096. For 5999 the prefix would be 24, counted at 256 + 24 = 280: past
    // the end without a cache, and on the first cache slot with one. Both settings are tried for
    // that reason.
    const std::vector<StreamToken> too_long = {StreamToken::literal(7), StreamToken::copy(1, 5999)};
    for (unsigned max : {0u, 11u}) {
        const auto r = choose_color_cache(too_long, true, max, flat, nullptr);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, Kind::InternalError);
    }
}

TEST(WebPEstimates, ColourCacheChoice) {
    // A pattern of four colours repeated: a cache pays, and every repeat becomes an index.
    std::vector<std::uint32_t> argb;
    std::vector<StreamToken> tokens;
    for (int i = 0; i < 400; ++i) {
        const std::uint32_t v = 0xFF000000u | (static_cast<std::uint32_t>(i % 4) * 0x00404040u);
        argb.push_back(v);
        tokens.push_back(StreamToken::literal(v));
    }
    const auto chosen = choose_color_cache(tokens, true, 11, argb, nullptr).value();
    EXPECT_GT(chosen.cache_bits, 0u);
    // 400 pixels less the first sight of each of the four colours, which has to be sent as a
    // literal, leaves 396.
    EXPECT_EQ(std::count_if(chosen.tokens.begin(), chosen.tokens.end(),
                            [](const StreamToken& t) { return t.kind == StreamToken::Kind::CacheIndex; }),
              396);
    EXPECT_EQ(chosen.estimate, estimated_bits_with_checkpoint(chosen.tokens, chosen.cache_bits, nullptr).value());
    // A sub-image never gets a cache.
    EXPECT_EQ(choose_color_cache(tokens, false, 11, argb, nullptr).value().cache_bits, 0u);
    // No literal repeats: no cache.
    std::vector<std::uint32_t> distinct;
    std::vector<StreamToken> plain;
    for (std::uint32_t i = 1; i <= 300; ++i) {
        // 300 * 977 stays below 2^24, so the top byte remains 0xFF and the 300 values are all
        // different.
        distinct.push_back(0xFF000000u | i * 977);
        plain.push_back(StreamToken::literal(distinct.back()));
    }
    EXPECT_EQ(choose_color_cache(plain, true, 11, distinct, nullptr).value().cache_bits, 0u);
    // A zero pixel finds the zeroed cache slot, even as the first pixel.
    const std::vector<std::uint32_t> zero = {0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<StreamToken> zt(8, StreamToken::literal(0));
    const auto z = choose_color_cache(zt, true, 1, zero, nullptr).value();
    ASSERT_EQ(z.cache_bits, 1u);
    // The cache starts out filled with zeros, so the colour 0 is found before anything was stored.
    // All eight tokens become indices, the first one too.
    EXPECT_EQ(z.tokens, std::vector<StreamToken>(8, StreamToken::cache_index(0)));
    // Copies fill the cache with the pixels they cover.
    std::vector<std::uint32_t> cache(2, 0);
    ASSERT_TRUE(populate_cache(std::vector<std::uint32_t>{5, 6, 7}, 1, 2, 1, cache, nullptr));
    // The call covers two pixels from position 1, that is 6 and then 7. Only 7 is checked, because
    // with two slots the later pixel may have overwritten the earlier one.
    EXPECT_EQ(cache[cache_slot(7, 1)], 7u);
}

}  // namespace webp_encoder_test
