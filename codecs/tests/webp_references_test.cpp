// Token streams of the lossless encoder: match finders, cost intervals, the re-parse and the
// candidate driver. Every stream is written as an entropy-coded image and read back with our
// own decoder.

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "codecs/webp/native/encoder/backward_refs.hpp"
#include "codecs/webp/native/encoder/mod.hpp"
#include "codecs/webp/native/encoder/references.hpp"
#include "codecs/webp/native/lossless.hpp"
#include "test_util.hpp"

namespace webp_references_test {

using namespace tarnwick;
using namespace codecs::webp::native::encoder;
using namespace codecs::webp::native::encoder::backward_refs;
using Kind = StreamToken::Kind;

// Builds a token whose work budget is `limit`. The tests use it two ways: a limit near zero makes
// the first checkpoint past it return an error, and a huge one such as 2^40 runs the
// token-checking path without running out.
codecs::error::WorkToken limited(std::uint64_t limit) {
    codecs::error::WorkToken t;
    t.work->limit = limit;
    t.work->resource = types::error::ResourceLimit::EncodeWorkUnits;
    return t;
}

// Writes the stream as a sub-image (cache bits, five codes, symbols) and decodes it.
std::vector<std::uint32_t> decode_stream(const std::vector<StreamToken>& tokens, unsigned cache_bits,
                                         std::uint32_t width, std::uint32_t height) {
    // Symbol counts for the five codes, in stream order: green with length prefixes and cache
    // slots, red, blue, alpha, distance. The first alphabet holds 256 greens, 24 length prefixes
    // and the cache slots, so `cache_bits` 4 gives 280 + 16 = 296 entries and 0 gives 280.
    std::array<std::vector<std::uint32_t>, 5> counts;
    counts[0].assign(280 + (cache_bits ? 1u << cache_bits : 0), 0);
    for (int k = 1; k < 4; ++k) counts[k].assign(256, 0);
    counts[4].assign(40, 0);
    // The first pass counts and the second pass writes, and both must map a token to the same
    // symbols. A symbol written below but not counted here would have frequency zero when its code
    // is built.
    for (const StreamToken& t : tokens) {
        switch (t.kind) {
            case Kind::Literal:
                ++counts[0][(t.argb >> 8) & 255];
                ++counts[1][(t.argb >> 16) & 255];
                ++counts[2][t.argb & 255];
                ++counts[3][t.argb >> 24];
                break;
            case Kind::Copy:
                ++counts[0][256 + prefix_encode(static_cast<std::uint32_t>(t.length)).code];
                // A distance is first turned into a plane code, which depends on the image width,
                // and then prefix-coded. The width used here must be the one given to the decoder,
                // or copies would read from other pixels.
                ++counts[4][prefix_encode(static_cast<std::uint32_t>(plane_code(width, t.distance))).code];
                break;
            case Kind::CacheIndex: ++counts[0][280 + t.slot]; break;
        }
    }
    std::vector<std::uint8_t> out;
    LosslessBitWriter w(out);
    // The header is one presence bit for the colour cache, followed by its size in 4 bits when the
    // bit is set.
    EXPECT_TRUE(w.put(cache_bits ? 1 : 0, 1));
    if (cache_bits) {
        EXPECT_TRUE(w.put(cache_bits, 4));
    }
    HuffmanScratch scratch;
    std::vector<CodeLengthToken> cl;
    std::array<std::vector<std::uint8_t>, 5> lengths;
    std::array<std::vector<std::uint16_t>, 5> codes;
    for (int k = 0; k < 5; ++k) {
        lengths[k].resize(counts[k].size());
        codes[k].resize(counts[k].size());
        // 15 is the longest code length the lossless format allows. The five codes go out in index
        // order because the decoder reads them back in that order.
        EXPECT_TRUE(build_huffman_tree(counts[k], lengths[k], codes[k], scratch, 15));
        EXPECT_TRUE(store_huffman_code(lengths[k], codes[k], w, cl, scratch));
    }
    const auto sym = [&](int k, std::uint32_t s) { EXPECT_TRUE(w.put(codes[k][s], lengths[k][s])); };
    for (const StreamToken& t : tokens) {
        switch (t.kind) {
            case Kind::Literal:
                sym(0, (t.argb >> 8) & 255);
                sym(1, (t.argb >> 16) & 255);
                sym(2, t.argb & 255);
                sym(3, t.argb >> 24);
                break;
            // A copy is written as length symbol, length extra bits, distance symbol, distance
            // extra bits. The decoder depends on this order, and the extra bits go out raw,
            // without a Huffman code.
            case Kind::Copy: {
                const PrefixCode l = prefix_encode(static_cast<std::uint32_t>(t.length));
                sym(0, 256 + l.code);
                EXPECT_TRUE(w.put(l.extra_value, l.extra_bits));
                const PrefixCode d = prefix_encode(static_cast<std::uint32_t>(plane_code(width, t.distance)));
                sym(4, d.code);
                EXPECT_TRUE(w.put(d.extra_value, d.extra_bits));
                break;
            }
            case Kind::CacheIndex: sym(0, 280 + static_cast<std::uint32_t>(t.slot)); break;
        }
    }
    EXPECT_TRUE(w.finish());
    // The zero bytes go on after the finished stream and before the decoder is built on `out`,
    // because a resize may move the buffer.
    out.resize(out.size() + 8, 0);
    codecs::webp::native::lossless::LosslessDecoder dec(out);
    std::vector<std::uint8_t> rgba(std::size_t{4} * width * height);
    // The stream goes straight from the cache field to a single set of five codes, so it is read
    // as a sub-image, which is what the `false` argument selects.
    const auto r = dec.decode_image_stream(width, height, false, rgba);
    EXPECT_TRUE(r.has_value());
    std::vector<std::uint32_t> argb(std::size_t{width} * height);
    // The decoder delivers bytes as R, G, B, A, while the encoder works on 32-bit values with
    // alpha on top. Bytes 10, 20, 30, 255 become 0xFF0A141E.
    for (std::size_t i = 0; i < argb.size(); ++i)
        argb[i] = std::uint32_t{rgba[4 * i + 3]} << 24 | std::uint32_t{rgba[4 * i]} << 16 |
                  std::uint32_t{rgba[4 * i + 1]} << 8 | rgba[4 * i + 2];
    return argb;
}

// Structural checks every stream must pass.
void expect_valid(const std::vector<StreamToken>& tokens, unsigned cache_bits, std::size_t n) {
    // `p` counts the pixels produced so far. Requiring a distance of at most `p` keeps a copy's
    // source inside pixels that are already decoded, and it also rules out a copy as the first
    // token. A failed ASSERT leaves this helper but not the calling test.
    std::uint64_t p = 0;
    for (const StreamToken& t : tokens) {
        if (t.kind == Kind::Copy) {
            ASSERT_GE(t.length, 2u);
            ASSERT_LE(t.length, 4095u);
            ASSERT_GE(t.distance, 1u);
            ASSERT_LE(t.distance, p);
        }
        if (t.kind == Kind::CacheIndex) {
            // Without a cache the bound is 0, so a cache index of whatever slot fails here.
            ASSERT_LT(t.slot, cache_bits ? 1u << cache_bits : 0u);
        }
        p += t.pixels();
    }
    // The tokens must cover the image exactly: a stream one pixel short or long fails even if its
    // tokens are valid one by one.
    ASSERT_EQ(p, n);
}

// Runs the hash chain without a work token on a fresh table. Below three pixels the search is
// skipped and the entries stay at their default, meaning no match, so callers can pass images of 1
// or 2 pixels.
std::vector<ChainMatch> chain_of(const std::vector<std::uint32_t>& argb, std::uint32_t width, unsigned quality) {
    std::vector<ChainMatch> bm(argb.size());
    std::vector<std::int32_t> heads;
    if (argb.size() >= 3) {
        EXPECT_TRUE(hash_chain(argb, width, quality, bm, heads, nullptr));
    }
    return bm;
}

std::vector<std::uint32_t> uniform(std::size_t n) { return std::vector<std::uint32_t>(n, 0xFF336699u); }

// Images with structure at every scale: few colours, repeated rows, runs and noise.
std::vector<std::uint32_t> test_image(std::mt19937& rng, std::uint32_t w, std::uint32_t h, int kind) {
    // Consecutive `kind` values cycle through four textures: random picks from four colours,
    // pixels mostly copied from the row above (7 in 8), runs that go on with chance 15 in 16, and
    // sparse noise with a quarter of the pixels copied from 13 back. The first row, the first
    // pixel or the first 13 pixels have no source to copy and take the random branch.
    std::vector<std::uint32_t> a(std::size_t{w} * h);
    const std::uint32_t palette[4] = {0xFF000000u, 0xFFFFFFFFu, 0x80FF0000u, 0xFF00FF00u};
    for (std::size_t i = 0; i < a.size(); ++i) {
        switch (kind % 4) {
            case 0: a[i] = palette[rng() % 4]; break;
            case 1: a[i] = i >= w && rng() % 8 ? a[i - w] : rng(); break;
            case 2: a[i] = i > 0 && rng() % 16 ? a[i - 1] : palette[rng() % 4] ^ (rng() % 3); break;
            default: a[i] = i >= 13 && rng() % 4 == 0 ? a[i - 13] : (rng() & 0x03030303u); break;
        }
    }
    return a;
}

// ---------------------------------------------------------------------------------------------
// Hash chain

TEST(WebPHashChain, Parameters) {
    // Both iteration counts fit 8 + q*q/128 in integers: 80 gives 8 + 50 and 20 gives 8 + 3.
    EXPECT_EQ(chain_iterations(80), 58u);
    EXPECT_EQ(chain_window(80, 5), 1048456u);
    // Up to quality 25 the window is 16 pixels per unit of width (5 * 16 = 80), at 26 it is 64 per
    // unit and at 75 it is 256. Testing 25 next to 26 pins the step. The top value is 2^20 - 120.
    EXPECT_EQ(chain_iterations(20), 11u);
    EXPECT_EQ(chain_window(20, 5), 80u);
    EXPECT_EQ(chain_window(25, 5), 80u);
    EXPECT_EQ(chain_window(26, 5), 320u);
    EXPECT_EQ(chain_window(75, 5), 1280u);
    EXPECT_EQ(chain_window(60, 10000), 1048456u);  // capped
    EXPECT_EQ(HASH_HEADS, 0x40000u);
    // The two pixels of a pair have different multipliers, so swapping them changes the hash. The
    // sum wraps at 32 bits, and the shift by 14 leaves 18 bits, which is the range of
    // `HASH_HEADS`.
    EXPECT_EQ(pair_hash(1, 0), 0x5BD1E996u >> 14);
    EXPECT_EQ(pair_hash(0, 1), 0xC6A4A793u >> 14);
    EXPECT_EQ(pair_hash(2, 2), ((2u * 0xC6A4A793u + 2u * 0x5BD1E996u) & 0xFFFFFFFFu) >> 14);
}

TEST(WebPHashChain, MatchLength) {
    // Comparing from 0 and from 3 matches 1, 2, 3, 1, 2 and stops at 3 against 9, giving 5. Limit
    // 4 cuts that short, limit 6 does not extend it, and limit 0 gives 0 although pixels 2 and 5
    // are equal.
    const std::vector<std::uint32_t> a = {1, 2, 3, 1, 2, 3, 1, 2, 9};
    struct Case {
        std::size_t a, b;
        std::uint64_t limit, want;
    } cases[] = {{0, 3, 5, 5}, {0, 3, 4, 4}, {0, 3, 6, 5}, {0, 1, 3, 0}, {2, 5, 0, 0}};
    for (const Case& c : cases) EXPECT_EQ(match_length(a, c.a, c.b, c.limit, nullptr).value(), c.want);
    auto t = limited(0);
    std::vector<std::uint32_t> flat(600, 7);
    EXPECT_FALSE(match_length(flat, 0, 1, 599, &t).has_value());  // a checkpoint at 256
    // The scan stops before the first checkpoint, so the same token with no budget still succeeds
    // and the full 255 is returned.
    EXPECT_EQ(match_length(flat, 0, 1, 255, &t).value(), 255u);
}

TEST(WebPHashChain, UniformImages) {
    struct Case {
        std::size_t n;
        std::uint32_t w;
    } cases[] = {{3, 1}, {3, 3}, {10, 3}, {64, 8}, {5000, 7}, {9000, 1}, {12000, 100}};
    for (const Case& c : cases) {
        const auto bm = chain_of(uniform(c.n), c.w, 80);
        // In a uniform image the pixel above is preferred once there is a row above, otherwise the
        // left neighbour. The length stops one short of the image end. With 10 pixels and width 3,
        // pixel 2 gets distance 1 and length 7, and pixel 3 gets distance 3 and length 6.
        for (std::size_t p = 1; p + 1 < c.n; ++p) {
            const ChainMatch want{p >= c.w ? c.w : 1, std::min<std::uint64_t>(c.n - 1 - p, 4095)};
            ASSERT_EQ(bm[p], want) << c.n << " " << c.w << " " << p;
        }
        // The last pixel has no successor to form a pair with, and the first has nothing before
        // it, so neither gets a match.
        EXPECT_EQ(bm[c.n - 1], ChainMatch{}) << c.n;
        EXPECT_EQ(bm[0].length, 0u);
    }
}

TEST(WebPHashChain, RowsAndWindows) {
    // A row repeated, no pixel equal to its left neighbour: the row above wins.
    std::vector<std::uint32_t> a;
    // Eight different values make one row, repeated once. Nothing in the first row has an earlier
    // equal, so those entries stay empty. From pixel 8 on, the distance is the width and the
    // lengths fall from 7 to 1.
    for (std::uint32_t i = 0; i < 16; ++i) a.push_back(0xFF000000u + i % 8 * 3);
    auto bm = chain_of(a, 8, 80);
    for (std::size_t p = 1; p < 8; ++p) EXPECT_EQ(bm[p], ChainMatch{}) << p;
    for (std::size_t p = 8; p < 15; ++p) EXPECT_EQ(bm[p], (ChainMatch{8, 15 - p})) << p;

    // A pattern 200 pixels back is found only inside the window: width 4 at quality 20
    // searches 64 pixels back, at quality 80 a million.
    std::vector<std::uint32_t> b;
    // The multiples of 1013 are all different, so the eight pixels planted at 200 are the sole
    // repeat. The match ends at pixel 208, which keeps its own value.
    for (std::uint32_t i = 0; i < 230; ++i) b.push_back(0xFF000000u + i * 1013);
    for (std::uint32_t k = 0; k < 8; ++k) b[200 + k] = b[k];
    EXPECT_EQ(chain_of(b, 4, 80)[200], (ChainMatch{200, 8}));
    EXPECT_EQ(chain_of(b, 4, 20)[200], ChainMatch{});
    // Left extension: every pixel of the copied pattern shares the distance.
    const auto far = chain_of(b, 4, 80);
    for (std::uint32_t k = 1; k < 7; ++k) EXPECT_EQ(far[200 + k], (ChainMatch{200, 8 - k})) << k;
    EXPECT_EQ(far[207], ChainMatch{});  // one pixel left: no pair to hash
}

TEST(WebPHashChain, Checkpoints) {
    const auto a = uniform(5000);
    std::vector<ChainMatch> bm(a.size());
    std::vector<std::int32_t> heads;
    auto t = limited(0);
    EXPECT_FALSE(hash_chain(a, 7, 80, bm, heads, &t).has_value());
    codecs::error::WorkToken free;
    // The aborted run may have left entries behind, so the table is cleared before the same buffer
    // is used again. Otherwise the comparison below could pick up stale matches.
    std::fill(bm.begin(), bm.end(), ChainMatch{});
    ASSERT_TRUE(hash_chain(a, 7, 80, bm, heads, &free).has_value());
    EXPECT_EQ(bm, chain_of(a, 7, 80));  // checkpoints never change a decision
}

// ---------------------------------------------------------------------------------------------
// Neighbourhood chain

TEST(WebPBoxChain, NeighbourOffsets) {
    // With width 1 there are no side neighbours, so the offsets are simply the nearest pixels
    // above.
    EXPECT_EQ(neighbour_offsets(1), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    for (std::uint32_t w : {2u, 5u, 16u, 100u}) {
        const auto o = neighbour_offsets(w);
        // Codes that rise strictly mean the offsets are ordered from the smallest plane code up
        // and hold no duplicates. In narrow images different neighbours can fall on the same
        // linear distance, so the full 32 offsets are required only from width 13.
        std::uint64_t last = 0;
        for (std::uint64_t d : o) {
            const std::uint64_t code = plane_code(w, d);
            EXPECT_LE(code, 32u);
            EXPECT_GT(code, last);
            last = code;
        }
        if (w >= 13) {
            EXPECT_EQ(o.size(), 32u);
            EXPECT_EQ(o[0], w);  // code 1 is the pixel above
            EXPECT_EQ(o[1], 1u);
        }
    }
}

TEST(WebPBoxChain, Runs) {
    // A run of equal pixels: a neighbourhood match of length 4 is dropped, 5 is kept.
    struct Case {
        std::size_t run;
        std::vector<ChainMatch> want;
    } cases[] = {
        {5, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
        {6, {{0, 0}, {1, 5}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
        {7, {{0, 0}, {1, 6}, {1, 5}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint32_t> a(c.run, 5);
        a.push_back(6);
        a.push_back(7);
        // The width equals the pixel count, so there is no row above and a match can only lie
        // within the row. With a run of 6, pixel 1 has five equal pixels left and keeps distance
        // 1, while pixel 2 has four and is cleared. A run of 7 moves that border one pixel on.
        auto bm = chain_of(a, static_cast<std::uint32_t>(a.size()), 80);
        std::vector<std::uint16_t> counts;
        ASSERT_TRUE(box_chain(a, static_cast<std::uint32_t>(a.size()), bm, counts, nullptr));
        EXPECT_EQ(bm, c.want) << c.run;
    }
    // One pixel: untouched.
    std::vector<ChainMatch> one = {{3, 3}};
    std::vector<std::uint16_t> counts;
    ASSERT_TRUE(box_chain(std::vector<std::uint32_t>{1}, 1, one, counts, nullptr));
    EXPECT_EQ(one[0], (ChainMatch{3, 3}));
}

TEST(WebPBoxChain, TokenAndTokenlessFormsAgree) {
    // Rows of short runs of a few values, so neighbourhood matches of every length appear.
    const std::uint32_t w = 37;
    std::vector<std::uint32_t> a;
    std::uint32_t seed = 1;
    // Each round appends a run of 1 to 9 pixels with a value of 0, 1 or 2. The fixed seed keeps
    // the image the same on each run, and the last run may go a few pixels past 60 rows.
    while (a.size() < 37 * 60) {
        seed = seed * 1103515245u + 12345u;
        a.insert(a.end(), 1 + (seed >> 12) % 9, (seed >> 24) % 3);
    }
    const auto hashed = chain_of(a, w, 80);
    auto plain = hashed, checked = hashed;
    std::vector<std::uint16_t> counts;
    ASSERT_TRUE(box_chain(a, w, plain, counts, nullptr));
    auto t = limited(std::uint64_t{1} << 40);
    ASSERT_TRUE(box_chain(a, w, checked, counts, &t));
    EXPECT_EQ(plain, checked);
    // Makes sure the pass changed something here. If it left the table alone, the agreement
    // checked above would prove nothing.
    EXPECT_NE(plain, hashed);
}

TEST(WebPBoxChain, UniformImage) {
    for (const auto& [n, w] : {std::pair<std::size_t, std::uint32_t>{5000, 7}, {9000, 100}}) {
        const auto a = uniform(n);
        auto bm = chain_of(a, w, 80);
        const auto hashed = bm;
        std::vector<std::uint16_t> counts;
        ASSERT_TRUE(box_chain(a, w, bm, counts, nullptr));
        EXPECT_EQ(bm[0], ChainMatch{});
        for (std::size_t i = 1; i < n; ++i) {
            // Entries already at the maximum length are kept from the hash chain. Nearer the end
            // the neighbourhood match replaces them and reaches the last pixel, one further than
            // the hash chain does. For n = 5000 and width 7, pixel 904 keeps its entry, 905
            // becomes distance 7 with length 4095, 4995 has length 5, and 4996 onward is cleared.
            const ChainMatch want = i + 4095 < n ? hashed[i] : n - i <= 4 ? ChainMatch{} : ChainMatch{w, n - i};
            ASSERT_EQ(bm[i], want) << n << " " << i;
        }
        auto t = limited(0);
        EXPECT_FALSE(box_chain(a, w, bm, counts, &t).has_value());
    }
}

// ---------------------------------------------------------------------------------------------
// Parsers

TEST(WebPParsers, GreedyLookAhead) {
    // The copy at pixel 1 is beaten by pixel 2's longer reach: a literal, then the copy there.
    const std::vector<std::uint32_t> a(10, 1);
    std::vector<ChainMatch> bm(10);
    // The match at 1 ends before pixel 5 and the one at 2 ends before pixel 9. Cutting the first
    // at pixel 2 leaves a single pixel, which goes out as a literal. The copy then covers 2 to 8
    // and pixel 9 is a literal.
    bm[1] = {1, 4};
    bm[2] = {2, 7};
    std::vector<StreamToken> t;
    ASSERT_TRUE(lz77(a, bm, t, nullptr));
    EXPECT_EQ(t, (std::vector<StreamToken>{StreamToken::literal(1), StreamToken::literal(1), StreamToken::copy(2, 7),
                                           StreamToken::literal(1)}));
    // A shortened copy keeps pixel i's distance.
    bm = std::vector<ChainMatch>(10);
    // The copy at 1 could run to pixel 6, but a copy starting at 4 reaches pixel 8. The first is
    // therefore cut to length 3, covering 1 to 3, so that the second can start at 4.
    bm[1] = {1, 6};
    bm[4] = {3, 5};
    ASSERT_TRUE(lz77(a, bm, t, nullptr));
    EXPECT_EQ(t, (std::vector<StreamToken>{StreamToken::literal(1), StreamToken::copy(1, 3), StreamToken::copy(3, 5),
                                           StreamToken::literal(1)}));
    // An impossible match is an internal error, not a stream reaching before pixel 0.
    bm = std::vector<ChainMatch>(10);
    // Distance 2 at pixel 1 would read from pixel -1.
    bm[1] = {2, 5};
    EXPECT_EQ(lz77(a, bm, t, nullptr).error().kind, LosslessEncodeError::Kind::InternalError);
}

TEST(WebPParsers, UniformRunLength) {
    // The sizes sit around the two limits, 4 as the shortest copy and 4095 as the longest. 4096
    // gives one literal and one full copy, 4099 leaves 3 pixels that become literals, and 4100
    // leaves 4 that become a second copy.
    for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 4096u, 4099u, 4100u, 9000u}) {
        std::vector<StreamToken> want = {StreamToken::literal(0xFF336699u)};
        std::size_t left = n - 1;
        while (left >= 4) {
            const std::size_t c = std::min<std::size_t>(left, 4095);
            want.push_back(StreamToken::copy(1, c));
            left -= c;
        }
        for (; left > 0; --left) want.push_back(StreamToken::literal(0xFF336699u));
        std::vector<StreamToken> t;
        // The width is 3, so in the larger images the row above matches just as well. The expected
        // distance of 1 shows that the run to the left is preferred.
        ASSERT_TRUE(run_length(uniform(n), 3, t, nullptr));
        EXPECT_EQ(t, want) << n;
    }
    // Rows repeated without runs: copies from the row above.
    const std::vector<std::uint32_t> a = {1, 2, 3, 4, 5, 1, 2, 3, 4, 5, 1, 2};
    std::vector<StreamToken> t;
    ASSERT_TRUE(run_length(a, 5, t, nullptr));
    // The copy starts at pixel 5 and goes on over the row end, so its 7 pixels cover the second
    // row and the two pixels of the third.
    EXPECT_EQ(t, (std::vector<StreamToken>{StreamToken::literal(1), StreamToken::literal(2), StreamToken::literal(3),
                                           StreamToken::literal(4), StreamToken::literal(5), StreamToken::copy(5, 7)}));
}

// ---------------------------------------------------------------------------------------------
// Cost intervals

std::vector<CostInterval> live(const CostManager& m) {
    // Copies the intervals out, so a list taken earlier can be compared with the manager after
    // further offers.
    const auto s = m.intervals();
    return {s.begin(), s.end()};
}

std::vector<std::int64_t> stepped_costs(std::size_t n) {
    std::vector<std::int64_t> lc(n);
    // Entry k is the cost of a copy of k + 1 pixels: 100 for lengths 1 to 3, 200 for 4 to 7, and
    // 300 beyond. That makes three runs of equal cost: [0,3), [3,7) and [7,n).
    for (std::size_t k = 0; k < n; ++k) lc[k] = k < 3 ? 100 : k < 7 ? 200 : 300;
    return lc;
}

TEST(WebPCostManager, DirectAndIntervalOffers) {
    CostManager m;
    m.reset(40, stepped_costs(40));
    ASSERT_EQ(m.runs.size(), 3u);
    EXPECT_EQ(m.runs[1].start, 3u);
    EXPECT_EQ(m.runs[1].end, 7u);

    // An offer consists of a base cost, a first position and a length. Nine pixels are still
    // written straight into the costs and leave no interval, while the offer of ten further down
    // is stored as intervals instead.
    ASSERT_TRUE(m.push_with_checkpoint(1000, 5, 9, nullptr));
    EXPECT_TRUE(live(m).empty());
    for (std::uint64_t j = 0; j < 40; ++j) {
        if (j >= 5 && j < 14) {
            EXPECT_EQ(m.cost(j), 1000 + m.length_costs[j - 5]) << j;
            // The step length is the copy length that ends at this position: 1 at position 5 and 9
            // at position 13.
            EXPECT_EQ(m.step_lengths[j], j - 4);
        } else {
            EXPECT_EQ(m.cost(j), std::numeric_limits<std::int64_t>::max()) << j;
        }
    }

    m.reset(40, stepped_costs(40));
    ASSERT_TRUE(m.push_with_checkpoint(1000, 5, 10, nullptr));
    // Fields are cost, start, end (exclusive) and the position the offer came from. The cost runs
    // are shifted by 5 and clipped to the length: [0,3) becomes [5,8), and the last run ends at 5
    // + 10 = 15.
    EXPECT_EQ(live(m), (std::vector<CostInterval>{{1100, 5, 8, 5}, {1200, 8, 12, 5}, {1300, 12, 15, 5}}));
    // An equal offer leaves the older intervals, a cheaper one cuts them.
    ASSERT_TRUE(m.push_with_checkpoint(1000, 5, 10, nullptr));
    EXPECT_EQ(live(m), (std::vector<CostInterval>{{1100, 5, 8, 5}, {1200, 8, 12, 5}, {1300, 12, 15, 5}}));
    // The new offer costs 1050 on [9,12), where the old one costs 1200, and 1150 from 12 on
    // against 1300. Of the old intervals, [8,12) shrinks to [8,9) and [12,15) disappears.
    ASSERT_TRUE(m.push_with_checkpoint(950, 9, 12, nullptr));
    EXPECT_EQ(live(m), (std::vector<CostInterval>{{1100, 5, 8, 5},
                                                      {1200, 8, 9, 5},
                                                      {1050, 9, 12, 9},
                                                      {1150, 12, 16, 9},
                                                      {1250, 16, 21, 9}}));
}

// Interval offers against a model of what they stand for: at each position the cheapest offer
// (the earlier one on a tie), listed as the longest runs of one cost from one offer.
// Without a token an offer's runs of length costs merge at once, with one the runs one by one;
// the length costs step three times or every fifth length (ties with the older offers common).
TEST(WebPCostManager, IntervalsAreThePointwiseCheapestOffer) {
    constexpr std::size_t N = 400;
    std::vector<std::int64_t> fifths(64);
    for (std::size_t k = 0; k < fifths.size(); ++k) fifths[k] = 100 * static_cast<std::int64_t>(k / 5);
    for (int round = 0; round < 80; ++round) {
        for (const bool with_token : {false, true}) {
            auto t = limited(std::uint64_t{1} << 40);
            CostManager m;
            m.reset(N, round % 2 ? fifths : stepped_costs(64));
            std::vector<std::pair<std::int64_t, std::uint64_t>> best(N, {std::numeric_limits<std::int64_t>::max(), 0});
            // Seeded with the round number inside the inner loop, so the runs with and without a
            // token see the same offers.
            std::mt19937 offers(static_cast<unsigned>(round));
            for (int k = 0; k < 30; ++k) {
                // Lengths start at `DIRECT_LENGTH` because shorter offers would go straight into
                // the costs and would not show up in the interval list being compared.
                const std::uint64_t p = offers() % 300, len = CostManager::DIRECT_LENGTH + offers() % 50;
                const std::int64_t d = static_cast<std::int64_t>(offers() % 4) * 100;  // ties are common
                ASSERT_TRUE(m.push_with_checkpoint(d, p, len, with_token ? &t : nullptr));
                // The strict comparison leaves a position with the earlier offer on a tie, which
                // is the rule the intervals have to follow.
                for (std::uint64_t j = p; j < p + len; ++j)
                    if (d + m.length_costs[j - p] < best[j].first) best[j] = {d + m.length_costs[j - p], p};
            }
            std::vector<CostInterval> want;
            for (std::uint64_t j = 0; j < N; ++j) {
                if (best[j].first == std::numeric_limits<std::int64_t>::max()) continue;
                // Neighbouring positions join only if both the cost and the offer agree. Two
                // offers that happen to cost the same stay separate, because the step length at a
                // position depends on where its offer started.
                if (!want.empty() && want.back().end == j && want.back().cost == best[j].first &&
                    want.back().index == best[j].second)
                    ++want.back().end;
                else
                    want.push_back({best[j].first, j, j + 1, best[j].second});
            }
            EXPECT_EQ(live(m), want) << round;
        }
    }
}

TEST(WebPCostManager, UpdatesAndCleaning) {
    CostManager m;
    m.reset(40, stepped_costs(40));
    ASSERT_TRUE(m.push_with_checkpoint(0, 2, 10, nullptr));  // [2,5) 100, [5,9) 200, [9,12) 300
    std::uint64_t visits = 0;
    // With cleaning on, the update at 5 applies the interval covering 5 and drops the one that has
    // ended. The offer started at 2, so position 5 gets step length 5 - 2 + 1 = 4.
    ASSERT_TRUE(m.update_at_with_checkpoint(5, true, nullptr, visits));
    EXPECT_EQ(live(m).size(), 2u);  // [2,5) ends at 5: dropped
    EXPECT_EQ(m.cost(5), 200);
    EXPECT_EQ(m.step_lengths[5], 4u);
    EXPECT_EQ(m.cost(4), std::numeric_limits<std::int64_t>::max());  // never applied
    ASSERT_TRUE(m.update_at_with_checkpoint(8, true, nullptr, visits));
    EXPECT_EQ(live(m).size(), 2u);  // [5,9) covers 8: applied and kept
    EXPECT_EQ(m.cost(8), 200);
    // A tie keeps the first application.
    m.apply(8, 200, 0);
    EXPECT_EQ(m.step_lengths[8], 7u);
    m.apply(8, 199, 0);
    EXPECT_EQ(m.step_lengths[8], 9u);
}

// The search's own step at each pixel, settle, does what a cleaning update does: offers of all
// lengths pushed as the pixels advance, ties common, many spent intervals dropped.
TEST(WebPCostManager, SettleEqualsACleaningUpdate) {
    constexpr std::size_t N = 3000;
    for (int round = 0; round < 10; ++round) {
        CostManager a, b;
        a.reset(N, stepped_costs(64));
        b.reset(N, stepped_costs(64));
        std::mt19937 offers(static_cast<unsigned>(round));
        std::uint64_t visits = 0;
        for (std::uint64_t i = 0; i < N; ++i) {
            // Offers made at pixel i start at i + 1, so the cost ring has to be prepared for that
            // position before anything is pushed there.
            ASSERT_TRUE(a.prepare(i + 1) && b.prepare(i + 1));
            if (offers() % 3 == 0 && i + 1 < N) {
                // The length is limited to the pixels that remain, so an offer ends at N at the
                // latest, and to 60, which the 64 length costs cover. The `i + 1 < N` test above
                // keeps the modulus from being zero.
                const std::uint64_t len = 1 + offers() % std::min<std::uint64_t>(60, N - i - 1);
                const std::int64_t d = static_cast<std::int64_t>(offers() % 4) * 100 + static_cast<std::int64_t>(i);
                ASSERT_TRUE(a.push_with_checkpoint(d, i + 1, len, nullptr));
                ASSERT_TRUE(b.push_with_checkpoint(d, i + 1, len, nullptr));
            }
            ASSERT_TRUE(a.update_at_with_checkpoint(i, true, nullptr, visits));
            b.settle(i);
            // The two managers are compared after each pixel, so a failure names the first pixel
            // where they part rather than a later effect of it.
            ASSERT_EQ(a.cost(i), b.cost(i)) << round << " " << i;
            ASSERT_EQ(a.step_lengths[i], b.step_lengths[i]) << round << " " << i;
            ASSERT_EQ(live(a), live(b)) << round << " " << i;
        }
    }
}

TEST(WebPCostManager, IntervalLimit) {
    CostManager m;
    // One flat cost makes each offer a single interval, and starting them 20 apart with length 10
    // keeps them from touching. The 500 offers therefore give exactly 500 intervals.
    const std::vector<std::int64_t> flat(4095, 50);
    m.reset(12000, flat);
    for (std::uint64_t k = 0; k < 500; ++k) ASSERT_TRUE(m.push_with_checkpoint(0, 20 * k, 10, nullptr));
    ASSERT_EQ(live(m).size(), 500u);
    const auto before = live(m);
    // With 500 intervals stored, a further offer is written straight into the costs although it is
    // long enough for intervals. The list stays as it was, and positions 3 to 102 get -10 + 50 =
    // 40.
    ASSERT_TRUE(m.push_with_checkpoint(-10, 3, 100, nullptr));
    EXPECT_EQ(live(m), before);
    for (std::uint64_t j = 3; j < 103; ++j) {
        EXPECT_EQ(m.cost(j), 40);
        EXPECT_EQ(m.step_lengths[j], j - 2);
    }
    // Costs live in a ring: an offer reaching past it before the search has moved on is refused,
    // never written over costs still to be read.
    m.reset(3 * CostManager::WINDOW, flat);
    EXPECT_FALSE(m.push_with_checkpoint(0, 2 * CostManager::WINDOW, 10, nullptr).has_value());
    auto t = limited(0);
    EXPECT_FALSE(m.push_with_checkpoint(0, 0, 10, &t).has_value());
    std::uint64_t visits = 0;
    EXPECT_FALSE(m.update_at_with_checkpoint(0, true, &t, visits).has_value());
}

// ---------------------------------------------------------------------------------------------
// Trace-backwards

TEST(WebPTraceBackwards, SmallAndLiteralImages) {
    TraceScratch s;
    // A single entry with no match, since a lone pixel has nothing to copy from.
    const std::vector<ChainMatch> one(1);
    // The colour cache starts filled with zeros, so a first pixel of value 0 is already found in
    // slot 0. The value 7 is not there and stays a literal, and without a cache 0 is a literal
    // too.
    for (const auto& [pixel, bits, want] :
         {std::tuple{0u, 0u, StreamToken::literal(0)}, std::tuple{0u, 3u, StreamToken::cache_index(0)},
          std::tuple{7u, 3u, StreamToken::literal(7)}}) {
        const std::vector<std::uint32_t> a = {pixel};
        const auto t = trace_backwards_impl_common(a, 1, one, std::vector<StreamToken>{StreamToken::literal(pixel)},
                                                   bits, nullptr, s)
                           .value();
        EXPECT_EQ(t, std::vector<StreamToken>{want});
    }
    // No matches: literals, and with a cache the indices of the rebuild.
    std::vector<std::uint32_t> a = {1, 2, 1, 3, 2, 1};
    std::vector<StreamToken> first;
    for (std::uint32_t v : a) first.push_back(StreamToken::literal(v));
    const std::vector<ChainMatch> none(a.size());
    EXPECT_EQ(trace_backwards_impl_common(a, 6, none, first, 0, nullptr, s).value(), first);
    std::vector<StreamToken> cached = first;
    // Models the cache rebuild with 2 bits, so four slots starting at zero. The lookup has to come
    // before the store, because otherwise each pixel would find itself.
    std::vector<std::uint32_t> cache(4, 0);
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::uint32_t slot = cache_slot(a[i], 2);
        if (cache[slot] == a[i]) cached[i] = StreamToken::cache_index(slot);
        cache[slot] = a[i];
    }
    EXPECT_EQ(trace_backwards_impl_common(a, 6, none, first, 2, nullptr, s).value(), cached);
}

TEST(WebPTraceBackwards, Checkpoints) {
    std::mt19937 rng(2);
    const auto a = test_image(rng, 40, 40, 1);
    const auto bm = chain_of(a, 40, 80);
    std::vector<StreamToken> first;
    ASSERT_TRUE(lz77(a, bm, first, nullptr));
    TraceScratch s;
    // The limits are all too small for this image but run out after different amounts of work, so
    // the error has to come through from more than one depth.
    for (std::uint64_t limit : {0u, 3u, 40u}) {
        auto t = limited(limit);
        const auto r = trace_backwards_impl_common(a, 40, bm, first, 0, &t, s);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, LosslessEncodeError::Kind::WorkBudgetExceeded);
    }
    // A table that does not match the pixels is refused, not turned into a corrupt stream.
    std::vector<ChainMatch> wrong(a.size());
    // Distance 7 at pixel 5 would start two pixels before the image.
    wrong[5] = {7, 3};
    EXPECT_EQ(trace_backwards_impl_common(a, 40, wrong, first, 0, nullptr, s).error().kind,
              LosslessEncodeError::Kind::InternalError);
}

TEST(WebPTraceBackwards, RandomImagesDecode) {
    std::mt19937 rng(11);
    TraceScratch s;
    for (int iter = 0; iter < 24; ++iter) {
        const std::uint32_t w = 1 + rng() % 40, h = 1 + rng() % 40;
        const auto a = test_image(rng, w, h, iter);
        const auto bm = chain_of(a, w, 80);
        std::vector<StreamToken> first;
        ASSERT_TRUE(lz77(a, bm, first, nullptr));
        for (unsigned bits : {0u, 4u}) {
            const auto t = trace_backwards_impl_common(a, w, bm, first, bits, nullptr, s).value();
            expect_valid(t, bits, a.size());
            // `p` follows the token positions so that a copy can be checked against the table
            // entry where it starts. The re-parse may choose another length, but the distance has
            // to be the one found there.
            std::uint64_t p = 0;
            for (const StreamToken& k : t) {
                if (k.kind == Kind::Copy) {
                    EXPECT_EQ(k.distance, bm[p].distance);
                }
                if (bits == 0) {
                    EXPECT_NE(k.kind, Kind::CacheIndex);
                }
                p += k.pixels();
            }
            EXPECT_EQ(decode_stream(t, bits, w, h), a) << iter;
            // Running again with a token must give the same stream, and reusing the scratch `s`
            // shows that nothing left from the previous call leaks into the result.
            codecs::error::WorkToken free;
            EXPECT_EQ(trace_backwards_impl_common(a, w, bm, first, bits, &free, s).value(), t);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Candidates

TEST(WebPCandidates, TinyImages) {
    ReferenceScratch s;
    // An empty image still yields one candidate, with no tokens and no cache even though up to 4
    // cache bits are allowed, so a caller can take the first entry without a special case.
    const auto empty = candidates({}, 1, true, 80, 4, s, nullptr).value();
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_TRUE(empty[0].tokens.empty());
    EXPECT_EQ(empty[0].cache_bits, 0u);
    for (const std::vector<std::uint32_t>& a :
         {std::vector<std::uint32_t>{5}, std::vector<std::uint32_t>{5, 5}, std::vector<std::uint32_t>{5, 6}}) {
        for (std::uint32_t w : {1u, static_cast<std::uint32_t>(a.size())}) {
            const auto list = candidates(a, w, false, 80, 0, s, nullptr).value();
            ASSERT_EQ(list.size(), 1u);
            // Two equal pixels are also written as literals, since images this small get no
            // copies.
            for (const StreamToken& t : list[0].tokens) EXPECT_EQ(t.kind, Kind::Literal);
            EXPECT_EQ(list[0].tokens.size(), a.size());
        }
    }
}

TEST(WebPCandidates, ListShape) {
    std::mt19937 rng(3);
    ReferenceScratch s;
    const auto a = test_image(rng, 20, 10, 0);
    struct Case {
        bool main;
        unsigned cache_max;
        std::size_t count;
    } cases[] = {{true, 0, 2}, {true, 4, 2}, {true, 5, 1}, {true, 11, 1}, {false, 4, 1}, {false, 11, 1}};
    for (const Case& c : cases) {
        const auto list = candidates(a, 20, c.main, 80, c.cache_max, s, nullptr).value();
        EXPECT_EQ(list.size(), c.count) << c.main << " " << c.cache_max;
        for (const RefCandidate& r : list) {
            // Outside the main image no cache is used, even when the limit would allow 11 bits.
            EXPECT_LE(r.cache_bits, c.main ? c.cache_max : 0u);
            EXPECT_EQ(decode_stream(r.tokens, r.cache_bits, 20, 10), a);
        }
    }
}

// The driver's choice, rebuilt from the stages: S unless R is strictly smaller; re-parse from
// quality 25 and only when strictly smaller.
TEST(WebPCandidates, ChoiceAndReparse) {
    std::mt19937 rng(5);
    ReferenceScratch s;
    TraceScratch ts;
    int reparsed = 0, runs_won = 0;
    for (int iter = 0; iter < 24; ++iter) {
        const std::uint32_t w = 2 + rng() % 30, h = 2 + rng() % 30;
        const auto a = test_image(rng, w, h, iter);
        // Every third image is not a main image, while the texture repeats every fourth. The two
        // periods share no factor, so 24 rounds show each texture in both roles.
        const bool main_image = iter % 3 != 0;
        // Quality 24 and 25 share window and effort; only the re-parse differs.
        const auto bm = chain_of(a, w, 24);
        // The comparison of low and high quality below relies on both starting from the same
        // matches. If the search settings at 24 and 25 came apart, this would fail first.
        ASSERT_EQ(bm, chain_of(a, w, 25));
        std::vector<StreamToken> tok;
        ASSERT_TRUE(lz77(a, bm, tok, nullptr));
        auto S = choose_color_cache(tok, main_image, 4, a, nullptr).value();
        ASSERT_TRUE(run_length(a, w, tok, nullptr));
        const auto R = choose_color_cache(tok, main_image, 4, a, nullptr).value();
        const bool r_wins = S.estimate > R.estimate;
        runs_won += r_wins;

        const auto low = candidates(a, w, main_image, 24, 4, s, nullptr).value();
        const auto high = candidates(a, w, main_image, 25, 4, s, nullptr).value();
        ASSERT_EQ(low.size(), main_image ? 2u : 1u);
        EXPECT_EQ(low[0].tokens, r_wins ? R.tokens : S.tokens) << iter;
        EXPECT_EQ(low[0].cache_bits, r_wins ? R.cache_bits : S.cache_bits);
        // When the run-length stream wins, quality 25 does not re-parse and returns it unchanged.
        if (r_wins) {
            EXPECT_EQ(high[0].tokens, R.tokens);
        } else {
            // The re-parse starts from the chosen stream and keeps its cache size, so the two
            // estimates compare streams with the same cache. An equal estimate leaves the original
            // in place.
            const auto t = trace_backwards_impl_common(a, w, bm, S.tokens, S.cache_bits, nullptr, ts).value();
            const bool better = estimated_bits_with_checkpoint(t, S.cache_bits, nullptr).value() < S.estimate;
            reparsed += better;
            EXPECT_EQ(high[0].tokens, better ? t : S.tokens) << iter;
        }
        // The branches above look only at the first candidate. This loop also covers the second
        // one of main images, which must be a valid stream for the same pixels.
        for (const auto* list : {&low, &high}) {
            for (const RefCandidate& r : *list) {
                expect_valid(r.tokens, r.cache_bits, a.size());
                EXPECT_EQ(decode_stream(r.tokens, r.cache_bits, w, h), a) << iter;
            }
        }
    }
    // Both outcomes have to occur at least once, or half of the checks above would not have run.
    // Changing the seed, the sizes or the textures can upset this.
    EXPECT_GT(reparsed, 0);
    EXPECT_GT(runs_won, 0);
}

TEST(WebPCandidates, UniformAndTies) {
    ReferenceScratch s;
    // Standard and run-length streams of a uniform image estimate alike; the standard one is kept.
    for (const auto& [w, h] : {std::pair<std::uint32_t, std::uint32_t>{1, 3}, {64, 64}, {100, 90}}) {
        const auto a = uniform(std::size_t{w} * h);
        const auto bm = chain_of(a, w, 24);
        std::vector<StreamToken> tok;
        ASSERT_TRUE(lz77(a, bm, tok, nullptr));
        const auto S = choose_color_cache(tok, false, 0, a, nullptr).value();
        const auto list = candidates(a, w, false, 24, 0, s, nullptr).value();
        ASSERT_EQ(list.size(), 1u);
        ASSERT_TRUE(run_length(a, w, tok, nullptr));
        const auto R = choose_color_cache(tok, false, 0, a, nullptr).value();
        EXPECT_EQ(list[0].tokens, S.estimate > R.estimate ? R.tokens : S.tokens);
        EXPECT_EQ(decode_stream(list[0].tokens, 0, w, h), a);
    }
}

TEST(WebPCandidates, StandardWinsTie) {
    // Different streams with equal estimates: the standard stream comes first.
    const std::vector<std::uint32_t> a = {1, 0, 2, 2, 2, 0, 0, 2, 2, 2, 2, 0};
    const auto bm = chain_of(a, 6, 24);
    std::vector<StreamToken> tok;
    ASSERT_TRUE(lz77(a, bm, tok, nullptr));
    const auto S = choose_color_cache(tok, false, 0, a, nullptr).value();
    ASSERT_TRUE(run_length(a, 6, tok, nullptr));
    const auto R = choose_color_cache(tok, false, 0, a, nullptr).value();
    // These two checks state what the test needs: equal estimates, but different streams. Without
    // either of them, the last comparison would pass whichever stream was taken.
    ASSERT_EQ(S.estimate, R.estimate);
    ASSERT_NE(S.tokens, R.tokens);
    ReferenceScratch s;
    EXPECT_EQ(candidates(a, 6, false, 24, 0, s, nullptr).value()[0].tokens, S.tokens);
}

TEST(WebPCandidates, Checkpoints) {
    std::mt19937 rng(9);
    const auto a = test_image(rng, 64, 64, 2);
    ReferenceScratch s;
    const auto plain = candidates(a, 64, true, 80, 4, s, nullptr).value();
    codecs::error::WorkToken free;
    const auto with = candidates(a, 64, true, 80, 4, s, &free).value();
    ASSERT_EQ(plain.size(), with.size());
    for (std::size_t k = 0; k < plain.size(); ++k) EXPECT_EQ(plain[k].tokens, with[k].tokens);
    // Each limit must end in an error with the budget named as the reason, not in a shorter list
    // of candidates.
    for (std::uint64_t limit : {0u, 5u, 50u}) {
        auto t = limited(limit);
        const auto r = candidates(a, 64, true, 80, 4, s, &t);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, LosslessEncodeError::Kind::WorkBudgetExceeded);
    }
    // The cancel flag is set before the call, and the error has to report the cancellation rather
    // than a spent budget.
    auto c = limited(1000000);
    *c.cancel = true;
    EXPECT_EQ(candidates(a, 64, true, 80, 4, s, &c).error().kind, LosslessEncodeError::Kind::Cancelled);
}

}  // namespace webp_references_test
