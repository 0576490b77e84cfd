// The palette quantisers against the oracle cases and their edge cases.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "ops/convert.hpp"
#include "ops/quantize.hpp"

namespace quantize_test {

using namespace zarvel;
using namespace zarvel::ops::quantize;
using image::Image;
using Bytes = std::vector<std::uint8_t>;

// ---- cases written by tools/quantize_oracle.py ----

struct OracleCase {
    // Picks the branch in OracleTest. A name that matches no earlier branch lands in the last one,
    // whose assertion accepts just "palette".
    const char* algo;
    // With ncolours at 0 each pixel draws its own colour. Otherwise pixels are picked from a set
    // of that many drawn colours, which may hold duplicates.
    std::uint32_t seed, width, height, ncolours;
    std::uint32_t mask[4];
    bool roundrobin;
    // For "median", 0 skips k-means, and n runs it with threshold n - 1. For "maxcov" the value is
    // passed on unchanged.
    std::uint32_t colors, kmeans;
    // Goes to the last argument of the RGBA octree, web and palette quantisers. The other branches
    // ignore it.
    bool flag;
    const char* palette_hex;
    std::uint64_t index_hash;
};

const OracleCase ORACLE_CASES[] = {
#include "quantize_cases.inc"
};

// 32-bit xorshift. A state of 0 maps to 0, so a zero seed would give nothing but zeros. The shifts
// and their order fix the stream that the stored palettes and hashes depend on.
struct XorShift {
    std::uint32_t s;
    std::uint32_t next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
};

// Rebuilds the input pixels of a case from its seed. The number and order of the draws are part of
// the contract with the stored results: one extra or swapped draw changes all pixels after it.
Bytes make_pixels(const OracleCase& c, unsigned channels) {
    XorShift rng{c.seed};
    const std::size_t n = std::size_t{c.width} * c.height;
    Bytes out;
    out.reserve(n * channels);
    const auto colour = [&] {
        Bytes v(channels);
        // One draw per channel, even where the mask is 0, so the mask never shifts the stream. The
        // cast keeps the low 8 bits of the masked value.
        for (unsigned k = 0; k < channels; ++k) v[k] = static_cast<std::uint8_t>(rng.next() & c.mask[k]);
        return v;
    };
    if (c.ncolours == 0) {
        for (std::size_t i = 0; i < n; ++i) {
            const Bytes v = colour();
            out.insert(out.end(), v.begin(), v.end());
        }
        return out;
    }
    std::vector<Bytes> set;
    for (std::uint32_t i = 0; i < c.ncolours; ++i) set.push_back(colour());
    for (std::size_t i = 0; i < n; ++i) {
        // Round robin takes no draw for the choice, while the random choice uses one draw per
        // pixel, after all the set colours have been drawn.
        const Bytes& v = set[c.roundrobin ? i % c.ncolours : rng.next() % c.ncolours];
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

// 64-bit FNV-1a: xor first, then multiply. The reverse order is a different hash (FNV-1) and would
// match none of the stored values. Arithmetic wraps modulo 2^64.
std::uint64_t fnv1a(std::span<const std::uint8_t> data) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (const std::uint8_t b : data) h = (h ^ b) * 0x100000001B3ull;
    return h;
}

std::string hex(std::span<const std::uint8_t> data) {
    std::string s;
    // Two hex digits and the terminating zero.
    char buf[3];
    for (const std::uint8_t b : data) std::snprintf(buf, sizeof buf, "%02x", b), s += buf;
    return s;
}

// Joins palette entries into plain bytes: three per Rgb entry, four per Rgba entry. The expected
// hex of both octree cases therefore includes the fourth byte.
template <class Entry>
Bytes flat(const std::vector<Entry>& palette) {
    Bytes out;
    for (const auto& e : palette) out.insert(out.end(), e.begin(), e.end());
    return out;
}

class OracleTest : public ::testing::TestWithParam<OracleCase> {};

TEST_P(OracleTest, MatchesIndependentModel) {
    const OracleCase& c = GetParam();
    const std::string algo = c.algo;
    Bytes indices, palette;
    if (algo == "median") {
        const Bytes px = make_pixels(c, 3);
        RgbQuantized q = median_cut_quantize_rgb(px, c.colors);
        if (c.kmeans != 0) {
            // kmeans_refine works on 32-bit indices while the quantiser returns bytes, so the
            // indices are widened here and narrowed again afterwards.
            std::vector<std::uint32_t> wide(q.indices.begin(), q.indices.end());
            // Views the byte buffer as triples, which relies on Rgb being exactly three bytes
            // without padding. The palette and the wide indices are updated in place.
            kmeans_refine({reinterpret_cast<const Rgb*>(px.data()), px.size() / 3}, q.palette, wide, c.kmeans - 1);
            std::copy(wide.begin(), wide.end(), q.indices.begin());
        }
        indices = q.indices, palette = flat(q.palette);
    } else if (algo == "maxcov") {
        const RgbQuantized q = maxcoverage_quantize_rgb(make_pixels(c, 3), c.colors, c.kmeans);
        indices = q.indices, palette = flat(q.palette);
    } else if (algo == "octree_rgb") {
        const auto q = quantize_octree_rgb(make_pixels(c, 3), c.width, c.height, c.colors).value();
        indices = q.indices, palette = flat(q.palette);
    } else if (algo == "octree_rgba") {
        const auto q = quantize_octree_rgba(make_pixels(c, 4), c.width, c.height, c.colors, c.flag).value();
        indices = q.indices, palette = flat(q.palette);
    } else if (algo == "web") {
        const auto q = web_palette_quantize(make_pixels(c, 3), c.width, c.height, c.flag).value();
        indices = q.indices, palette = q.palette;
    } else {
        ASSERT_EQ(algo, "palette");
        // The palette has its own generator, seeded differently from the one in make_pixels, so
        // drawing it does not disturb the pixel stream.
        XorShift rng{c.seed * 7 + 1};
        for (std::uint32_t i = 0; i < 3 * c.colors; ++i) palette.push_back(static_cast<std::uint8_t>(rng.next()));
        Image pal = Image::frombytes_with_data("P", 1, 1, Bytes{0}).value();
        // The 1 x 1 image is just a carrier for the palette; its single pixel plays no part in the
        // result.
        ASSERT_TRUE(pal.putpalette(palette, "RGB").has_value());
        const Image rgb = Image::frombytes_with_data("RGB", c.width, c.height, make_pixels(c, 3)).value();
        const Image out = quantize_to_palette(rgb, pal, c.flag).value();
        EXPECT_EQ(*out.mode(), "P");
        indices = Bytes((*out.materialized_shared())->as_bytes().begin(), (*out.materialized_shared())->as_bytes().end());
        // The palette must pass through unchanged, so in this branch the expected hex is simply
        // that of the bytes drawn above.
        EXPECT_EQ(out.palette().value_or(Bytes{}), palette);
    }
    EXPECT_EQ(indices.size(), std::size_t{c.width} * c.height);
    // Hex keeps a palette mismatch readable in the test output, whereas the much longer index
    // plane is compared by hash.
    EXPECT_EQ(hex(palette), c.palette_hex);
    EXPECT_EQ(fnv1a(indices), c.index_hash);
}

// Test names are the algorithm and the seed, for example median_5. GoogleTest demands unique
// names, so two cases of one algorithm must not share a seed.
INSTANTIATE_TEST_SUITE_P(Quantize, OracleTest, ::testing::ValuesIn(ORACLE_CASES),
                         [](const auto& info) { return std::string(info.param.algo) + "_" + std::to_string(info.param.seed); });

// ---- median cut ----

TEST(MedianCut, DegenerateInputs) {
    // One colour: g identical entries, all indices 0.
    const Bytes one = {9, 8, 7, 9, 8, 7, 9, 8, 7};
    auto q = median_cut_quantize_rgb(one, 256);
    EXPECT_EQ(q.palette, std::vector<Rgb>(256, Rgb{9, 8, 7}));
    EXPECT_EQ(q.indices, Bytes(3, 0));
    // No whole pixel.
    q = median_cut_quantize_rgb(Bytes{1, 2}, 4);
    EXPECT_TRUE(q.indices.empty());
    // Without pixels the palette is one black entry; it is not padded to the four colours asked
    // for.
    EXPECT_EQ(q.palette, (std::vector<Rgb>{Rgb{0, 0, 0}}));
    // colors = 1: the rounded mean of all pixels; (0 + 255 + 255) / 3 rounds to 170.
    q = median_cut_quantize_rgb(Bytes{0, 0, 0, 255, 0, 3, 255, 1, 0}, 1);
    // Green is 1 / 3, which rounds to 0, and blue is 3 / 3 = 1.
    EXPECT_EQ(q.palette, std::vector<Rgb>{(Rgb{170, 0, 1})});
    EXPECT_EQ(q.indices, Bytes(3, 0));
    // Fewer leaves than asked: the tail repeats the last leaf colour.
    q = median_cut_quantize_rgb(Bytes{0, 0, 0, 200, 0, 0}, 5);
    ASSERT_EQ(q.palette.size(), 5u);
    EXPECT_EQ(q.palette[0], (Rgb{200, 0, 0}));
    EXPECT_EQ(q.palette[1], (Rgb{0, 0, 0}));
    EXPECT_EQ(q.palette[4], (Rgb{0, 0, 0}));
    // Black matches entries 1 to 4 alike, yet its pixel keeps index 1, the real leaf, not one of
    // the repeats.
    EXPECT_EQ(q.indices, (Bytes{1, 0}));
}

TEST(MedianCut, HeapTiesKeepEqualParentAboveAndMoveEqualChildUp) {
    std::vector<std::uint32_t> keys = {5, 5, 5, 7, 5};
    BoxHeap heap(keys);
    for (std::uint32_t i = 0; i < keys.size(); ++i) heap.add(i);
    // 3 rises to the top; each pop moves the last node down past equal children,
    // taking the left one on ties.
    std::vector<std::uint32_t> order;
    while (auto n = heap.pop()) order.push_back(*n);
    // Traced as a binary heap in an array: after the adds it holds 3, 0, 2, 1, 4. Popping 3 sends
    // 4 down the left side, giving 0, 1, 2, 4. Popping 0 gives 1, 4, 2, and popping 1 gives 4, 2.
    // A rule that stopped at equal children would put 4 second.
    EXPECT_EQ(order, (std::vector<std::uint32_t>{3, 0, 1, 4, 2}));
}

TEST(MedianCut, SplitRule) {
    // Keys along red only: 10 (3 pixels), 20 (1), 30 (1), 40 (1).
    const std::vector<MedianCutEntry> entries = {
        {3, 30, 0, 0, {10, 0, 0}}, {1, 20, 0, 0, {20, 0, 0}}, {1, 30, 0, 0, {30, 0, 0}}, {1, 40, 0, 0, {40, 0, 0}}};
    // The box must agree with the entries: 6 = 3 + 1 + 1 + 1 pixels, and 31 is the inclusive red
    // span, 40 - 10 + 1. Green and blue cover one value each.
    MedianCutBox box{6, 31, {10, 0, 0}, {40, 0, 0}};
    const auto split = try_split(box, entries);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->axis, 0);
    // From the top: 1, 2, 3 accumulated; 6 < 2 * 3 first holds at key 20.
    EXPECT_EQ(split->value, 20);
    EXPECT_EQ(split->first.count, 3u);
    // The first part is the upper one and includes the split key: 20, 30 and 40, one pixel each,
    // with a span of 40 - 20 + 1 = 21. The second part is key 10 alone, with its 3 pixels and a
    // span of 1.
    EXPECT_EQ(split->first.min[0], 20);
    EXPECT_EQ(split->first.volume, 21u);
    EXPECT_EQ(split->second.count, 3u);
    EXPECT_EQ(split->second.volume, 1u);
    EXPECT_FALSE(try_split(split->second, entries));  // a single key is never split
}

// ---- maximum coverage ----

TEST(MaxCoverage, HashGrowsFrom11To23AtThe34thColour) {
    std::vector<Rgb> px;
    // Eighty distinct colours that differ in red alone. The hash is given positions in this list,
    // not the colours themselves.
    for (int i = 0; i < 80; ++i) px.push_back({static_cast<std::uint8_t>(i), 1, 2});
    MaxCoverageHash h(px);
    for (std::uint32_t i = 0; i < 33; ++i) h.insert(i, i);
    // 33 = 3 x 11. Growth needs more than three entries per bucket on average, so the 34th colour
    // triggers it.
    EXPECT_EQ(h.bucket_count(), 11u);
    h.insert(33, 33);
    // The search starts at 2 x 11 + 1 = 23, and 23 mod 16 = 7 is allowed at once. From 23 it
    // starts at 47, where 47 mod 16 = 15 and 48 mod 16 = 0 fail and 49 mod 16 = 1 passes.
    EXPECT_EQ(h.bucket_count(), 23u);
    EXPECT_EQ(h.entries(), 34u);
    for (std::uint32_t i = 34; i < 69; ++i) h.insert(i, i);
    EXPECT_EQ(h.bucket_count(), 23u);  // 69 = 3 x 23: not yet
    h.insert(69, 69);
    EXPECT_EQ(h.bucket_count(), 49u);  // smallest t >= 47 with t mod 16 in {1,3,7,9,11,13}
    // Values must survive both rehashes.
    for (std::uint32_t i = 0; i < 70; ++i) EXPECT_EQ(h.lookup(i), i);
    // Colour 75 is in the pixel list but was never inserted.
    EXPECT_FALSE(h.lookup(75));
    h.insert(70, 5);  // an update of a present colour counts nothing
    h.insert(70, 6);
    EXPECT_EQ(h.entries(), 71u);
    // Buckets stay sorted by colour.
    for (const auto& b : h.buckets()) {
        // The strict comparison also rules out the same colour appearing twice in a bucket. The
        // first member of a bucket entry is a position in px, hence the lookup.
        for (std::size_t k = 1; k < b.size(); ++k) EXPECT_LT(px[b[k - 1].first], px[b[k].first]);
    }
}

TEST(MaxCoverage, FirstPicksAreFarthestFromMeanThenFromFirst) {
    // Mean (85, 85, 85); the farthest distinct colour is white, then black.
    const Bytes px = {0, 0, 0, 0, 0, 0, 255, 255, 255, 0, 0, 0, 0, 0, 0, 255, 255, 255};
    const auto q = maxcoverage_quantize_rgb(px, 4, 0);
    // White is 170 per channel from the mean and black 85. With both distinct colours used, the
    // remaining two entries repeat black, and black pixels keep the lowest matching index, 1.
    EXPECT_EQ(q.palette, (std::vector<Rgb>{{255, 255, 255}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}));
    EXPECT_EQ(q.indices, (Bytes{1, 1, 0, 1, 1, 0}));
}

TEST(KMeans, FirstPassWithoutChangesStillReturnsMeans) {
    const std::vector<Rgb> px = {{10, 10, 10}, {20, 20, 20}, {200, 0, 0}};
    std::vector<Rgb> pal = {{0, 0, 0}, {255, 0, 0}, {7, 7, 7}};
    std::vector<std::uint32_t> idx = {0, 0, 1};
    kmeans_refine(px, pal, idx, 0);
    // Entry 0 is the mean of the first two pixels, (10 + 20) / 2 = 15. Entry 2 owns no pixel and
    // becomes black instead of keeping 7, 7, 7.
    EXPECT_EQ(pal, (std::vector<Rgb>{{15, 15, 15}, {200, 0, 0}, {0, 0, 0}}));
    EXPECT_EQ(idx, (std::vector<std::uint32_t>{0, 0, 1}));
    // An index outside the palette leaves everything as it was.
    std::vector<Rgb> pal2 = {{1, 2, 3}};
    std::vector<std::uint32_t> bad = {0, 1, 0};
    kmeans_refine(px, pal2, bad, 0);
    // Index 1 is out of range for a palette of one entry. Not even the pixels with the valid index
    // 0 are averaged.
    EXPECT_EQ(pal2, (std::vector<Rgb>{{1, 2, 3}}));
}

// ---- fast octree ----

TEST(Octree, ChecksAndEmptyImages) {
    // 2 x 2 RGB needs 12 bytes, so 11 is one short. The RGBA call below has 17, one more than the
    // 16 it needs.
    auto r = quantize_octree_rgb(Bytes(11), 2, 2, 16);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::VekErrorKind::InternalError);
    EXPECT_EQ(r.error().message(), "FASTOCTREE RGB input buffer shape mismatch");
    r = quantize_octree_rgba(Bytes(17), 2, 2, 16, true);
    EXPECT_EQ(r.error().message(), "FASTOCTREE RGBA input buffer shape mismatch");
    // The empty buffer would also fail the shape check, so this pins that the size limit is tested
    // first. The product 4,900,000,000 does not fit 32 bits, and the message must show it
    // unwrapped.
    r = quantize_octree_rgb({}, 70000, 70000, 16);
    EXPECT_EQ(r.error().kind(), error::VekErrorKind::DimensionError);
    EXPECT_EQ(r.error().message(), "image size 4900000000 exceeds MAX_PIXELS (268435456) \u2014 increase limit with "
                                   "CheckedDims::set_max_pixels()");
    r = quantize_octree_rgb({}, 0, 5, 16);
    ASSERT_TRUE(r);
    // An image without pixels succeeds with an empty palette, not one padded to 16 entries.
    EXPECT_TRUE(r->indices.empty() && r->palette.empty());
}

TEST(Octree, FewCellsFillPaletteWithEmptyFineCells) {
    // Two colours, four entries: both coarse cells, then two empty fine cells (0, 0, 0, 0).
    const Bytes px = {255, 255, 255, 255, 255, 255, 40, 0, 0};
    const auto q = quantize_octree_rgb(px, 3, 1, 4).value();
    ASSERT_EQ(q.palette.size(), 4u);
    // On the RGB path the fourth byte of a colour cell is 0 as well, so it says nothing about
    // opacity.
    EXPECT_EQ(q.palette[0], (Rgba{255, 255, 255, 0}));
    EXPECT_EQ(q.palette[1], (Rgba{40, 0, 0, 0}));
    EXPECT_EQ(q.palette[2], (Rgba{0, 0, 0, 0}));
    EXPECT_EQ(q.palette[3], (Rgba{0, 0, 0, 0}));
    // No pixel may point at the two empty cells, entries 2 and 3.
    EXPECT_EQ(q.indices, (Bytes{0, 0, 1}));
}

TEST(Octree, TransparentPixelsShareTheFirstTransparentColour) {
    // The second pixel has the colour of the third but alpha 0. It must join the first pixel, the
    // other transparent one, and take over that pixel's colour.
    const Bytes px = {10, 200, 30, 0, 250, 5, 5, 0, 250, 5, 5, 255};
    const auto q = quantize_octree_rgba(px, 3, 1, 8, true).value();
    EXPECT_EQ(q.indices[0], q.indices[1]);
    EXPECT_NE(q.indices[1], q.indices[2]);
    EXPECT_EQ(q.palette[q.indices[0]], (Rgba{10, 200, 30, 0}));
    EXPECT_EQ(q.palette[q.indices[2]], (Rgba{250, 5, 5, 255}));
}

TEST(Octree, AverageRoundsLargeSumsToSinglePrecision) {
    // 2^24 + 1 is not a float: the sum rounds to 2^24 before dividing by 65,793.
    const OctreeBucket b{16'777'217, 0, 0, 0, 65'793};
    EXPECT_EQ(octree_bucket_average(b)[0], 255);  // 16777216 / 65793 = 255.0003...
    // Above 2^24 floats are 2 apart. 16,777,219 lies midway between 16,777,218 and 16,777,220, and
    // the tie goes to the even mantissa, 16,777,220, which equals the divisor. Truncating the
    // exact quotient would give 0.
    const OctreeBucket c{16'777'219, 0, 0, 0, 16'777'220};  // exact quotient just under 1; the float one is 1
    EXPECT_EQ(octree_bucket_average(c)[0], 1);
}

TEST(Octree, SevenBucketsAreInsertionSortedEightPartitioned) {
    // The shared sort itself is pinned by the oracle cases; here its alias keeps the tie rule.
    std::vector<OctreeBucket> b(7);
    // Odd positions get count 3 and even ones count 1. The red sum serves as a tag for the
    // starting position, so the output shows how ties were ordered.
    for (std::uint32_t i = 0; i < 7; ++i) b[i] = {i, 0, 0, 0, i % 2 ? 3u : 1u};
    apple_qsort_octree_buckets(b);
    // Insertion by adjacent swaps is stable: red sums in each count group keep their order.
    std::vector<std::uint64_t> reds;
    for (const auto& x : b) reds.push_back(x.red_sum);
    // Higher counts come first.
    EXPECT_EQ(reds, (std::vector<std::uint64_t>{1, 3, 5, 0, 2, 4, 6}));
}

// ---- web palette ----

TEST(Web, PaletteAndNearestColour) {
    // 226 entries of three bytes. The first ten entries are black, which the next check covers as
    // 30 zero bytes.
    ASSERT_EQ(WEB_PALETTE.size(), 678u);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(WEB_PALETTE[i], 0);
    EXPECT_EQ(WEB_PALETTE[3 * 11], 51);             // entry 11 = (51, 0, 0)
    EXPECT_EQ(WEB_PALETTE[3 * 16 + 1], 51);         // entry 16 = (0, 51, 0)
    EXPECT_EQ(WEB_PALETTE[3 * 225 + 2], 255);
    // Several entries are black; the lowest index wins.
    EXPECT_EQ(find_nearest_web(0, 0, 0), 0u);
    // The result is a packed word: the index in the low byte and the entry's three colour bytes
    // above it. Callers that want the index mask with 0xFF.
    EXPECT_EQ(find_nearest_web(255, 255, 255), 225u | 255u << 8 | 255u << 16 | 255u << 24);
    EXPECT_EQ(find_nearest_web(254, 254, 254) & 0xFF, 225u);
    // Both colours fall in the same box of 4 x 4 x 4 values: 100 to 103, 4 to 7 and 8 to 11.
    EXPECT_EQ(find_nearest_web(100, 7, 9), find_nearest_web(103, 4, 11));
    // The cache answers as the plain rule does, over every box.
    XorShift rng{99};
    for (int n = 0; n < 20000; ++n) {
        const std::uint32_t v = rng.next();
        // Clearing the low two bits gives the lower corner of the box. The lookup answers for that
        // corner, so the reference search must use it too, while the call below passes the full
        // bytes.
        const Rgb q{static_cast<std::uint8_t>(v & 0xFC), static_cast<std::uint8_t>((v >> 8) & 0xFC),
                    static_cast<std::uint8_t>((v >> 16) & 0xFC)};
        std::uint32_t best = 0, best_d = ~0u;
        for (std::uint32_t p = 0; p < 226; ++p) {
            const int dr = q[0] - WEB_PALETTE[3 * p], dg = q[1] - WEB_PALETTE[3 * p + 1], db = q[2] - WEB_PALETTE[3 * p + 2];
            const auto d = static_cast<std::uint32_t>(dr * dr + dg * dg + db * db);
            // The strict comparison keeps the lowest index on ties, as with the black entries at
            // the start. The starting distance is above the largest possible one, 3 x 255 x 255 =
            // 195,075.
            if (d < best_d) best = p, best_d = d;
        }
        ASSERT_EQ(find_nearest_web(static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                   static_cast<std::uint8_t>(v >> 16)) & 0xFF, best);
    }
}

TEST(Web, EmptyImageAndTelemetry) {
    compute::set_pipeline_telemetry_enabled(true);
    (void)compute::take_pipeline_resource_counters();
    auto q = web_palette_quantize({}, 0, 7, true).value();
    EXPECT_TRUE(q.indices.empty());
    // The full web palette is returned even when there are no pixels.
    EXPECT_EQ(q.palette, Bytes(WEB_PALETTE.begin(), WEB_PALETTE.end()));
    q = web_palette_quantize(Bytes(6, 128), 2, 1, false).value();
    // One index byte for each of the two pixels. The empty image before it adds nothing to the
    // count.
    EXPECT_EQ(compute::take_pipeline_resource_counters().allocated_bytes, 2u);
    compute::set_pipeline_telemetry_enabled(false);
    const auto big = web_palette_quantize({}, 70000, 70000, false);
    EXPECT_EQ(big.error().kind(), error::VekErrorKind::DimensionError);
}

// ---- the entry ----

Image rgb_image(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    XorShift rng{seed};
    Bytes px(3 * std::size_t{w} * h);
    // The mask leaves eight levels per channel, from 0 to 224 in steps of 32.
    for (auto& b : px) b = static_cast<std::uint8_t>(rng.next() & 0xE0);
    return Image::frombytes_with_data("RGB", w, h, px).value();
}

TEST(QuantizeEntry, Refusals) {
    const Image rgb = rgb_image(4, 4, 1);
    const Image rgba = Image::new_(2, 2, "RGBA", 0x80112233).value();
    struct Case {
        const Image* image;
        std::uint32_t colors;
        std::int32_t method;
        const char* message;
    };
    const char* rgba_msg =
        "Fast Octree (method == 2) and libimagequant (method == 3) are the only valid methods for quantizing RGBA images";
    const char* dep = "dependency required by this method was not enabled at compile time";
    const Image rgbx = Image::new_(2, 2, "RGBX", 0).value();
    const Image cmyk = Image::new_(2, 2, "CMYK", 0).value();
    // 0 and 257 lie just outside the accepted range of colours. Method 3 gets the build message
    // for RGB and RGBA alike, so these rows hold just for builds without libimagequant. RGBX and
    // CMYK are refused with the RGBA message, as they have four channels too.
    const Case cases[] = {
        {&rgb, 0, 0, "bad number of colors"},  {&rgb, 257, 0, "bad number of colors"}, {&rgb, 16, 3, dep},
        {&rgba, 16, 3, dep},                   {&rgba, 16, 0, rgba_msg},                {&rgba, 16, 1, rgba_msg},
        {&rgbx, 16, 0, rgba_msg},              {&cmyk, 16, 0, rgba_msg},
    };
    for (const Case& c : cases) {
        const auto r = quantize(*c.image, c.colors, 0, c.method);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().kind(), error::VekErrorKind::ValueError);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

Bytes index_plane(const Image& im) {
    // Holding the shared buffer in a local keeps it alive while it is copied, and makes both
    // iterators come from the same buffer.
    const auto px = im.materialized_shared().value();
    return Bytes(px->as_bytes().begin(), px->as_bytes().end());
}

TEST(QuantizeEntry, MethodsGiveTheirQuantisersResults) {
    const Image im = rgb_image(16, 9, 5);
    const Bytes px = im.tobytes().value();
    // The expected size is fixed at 16 x 9, so the lambda suits just results made from im.
    const auto check = [&](const Image& out, const Bytes& indices, const Bytes& palette) {
        EXPECT_EQ(*out.mode(), "P");
        EXPECT_EQ(*out.size(), (image::Size{16, 9}));
        EXPECT_EQ(index_plane(out), indices);
        EXPECT_EQ(out.palette().value_or(Bytes{}), palette);
    };
    const auto median = median_cut_quantize_rgb(px, 256);
    ASSERT_EQ(median.palette.size(), 256u);
    check(quantize(im, 256, 0, 0).value(), median.indices, flat(median.palette));
    // Method 7 is unknown and behaves as method 0, median cut, instead of being refused.
    check(quantize(im, 256, 0, 7).value(), median.indices, flat(median.palette));
    EXPECT_FALSE(quantize(im, 256, 0, 0)->palette_alpha().has_value());

    auto refined = median_cut_quantize_rgb(px, 12);
    std::vector<std::uint32_t> wide(refined.indices.begin(), refined.indices.end());
    // A k-means argument of 3 at the entry becomes threshold 2 here, the same minus one as in the
    // oracle's median branch. Maximum coverage below gets its argument unshifted.
    kmeans_refine({reinterpret_cast<const Rgb*>(px.data()), px.size() / 3}, refined.palette, wide, 2);
    check(quantize(im, 12, 3, 0).value(), Bytes(wide.begin(), wide.end()), flat(refined.palette));

    const auto cov = maxcoverage_quantize_rgb(px, 10, 2);
    check(quantize(im, 10, 2, 1).value(), cov.indices, flat(cov.palette));

    const auto oct = quantize_octree_rgb(px, 16, 9, 20).value();
    Bytes oct_rgb;
    // Octree entries have four bytes, but the image palette takes the first three.
    for (const auto& e : oct.palette) oct_rgb.insert(oct_rgb.end(), e.begin(), e.begin() + 3);
    check(quantize(im, 20, 9, 2).value(), oct.indices, oct_rgb);  // kmeans plays no part
}

TEST(QuantizeEntry, FourChannelPathsQuantiseTheFourthChannelAsAlpha) {
    XorShift rng{3};
    Bytes px(4 * 30);
    // Four levels per channel, 0 among them, so pixels with a fourth byte of 0 can occur and reach
    // the handling of transparent colours.
    for (auto& b : px) b = static_cast<std::uint8_t>(rng.next() & 0xC0);
    const auto expected = quantize_octree_rgba(px, 6, 5, 32, true).value();
    Bytes rgb, alpha;
    for (const auto& e : expected.palette) rgb.insert(rgb.end(), e.begin(), e.begin() + 3), alpha.push_back(e[3]);
    // The same bytes must give the same result in all three modes. CMYK is not converted to RGB
    // first: its black channel is treated as alpha.
    for (const char* mode : {"RGBA", "RGBX", "CMYK"}) {
        const Image im = Image::frombytes_with_data(mode, 6, 5, px).value();
        const Image out = quantize(im, 32, 4, 2).value();
        EXPECT_EQ(*out.mode(), "P") << mode;
        EXPECT_EQ(index_plane(out), expected.indices) << mode;
        EXPECT_EQ(out.palette().value_or(Bytes{}), rgb) << mode;
        EXPECT_EQ(out.palette_alpha().value_or(Bytes{}), alpha) << mode;
        EXPECT_EQ(alpha.size(), 32u);
    }
}

TEST(QuantizeEntry, PaletteImagesAreQuantisedByTheirIndices) {
    const Bytes indices = {0, 0, 9, 9, 200, 200};
    Image p = Image::frombytes_with_data("P", 6, 1, indices).value();
    // A palette of one uniform colour. If it were applied, all pixels would look the same and the
    // expected indices below could not come out.
    std::get<image::PalettedData>(p.data_mut()).palette = Bytes(768, 77);
    const Image out = quantize(p, 4, 0, 0).value();
    Bytes grey;
    // Each index stands for a grey level: 9 becomes (9, 9, 9).
    for (const auto i : indices) grey.insert(grey.end(), {i, i, i});
    const auto expected = median_cut_quantize_rgb(grey, 4);
    EXPECT_EQ(index_plane(out), expected.indices);
    EXPECT_EQ(out.palette().value_or(Bytes{}), flat(expected.palette));
}

TEST(QuantizeToPalette, PaletteBytesAndRefusals) {
    const Image im = rgb_image(5, 3, 8);
    // 300 entries and two loose bytes: all kept, only the first 256 entries match.
    Bytes palette(902, 0);
    for (std::size_t i = 256 * 3; i < 900; ++i) palette[i] = 0xE0;  // entries past 256 would match better
    Image pal = Image::frombytes_with_data("P", 1, 1, Bytes{0}).value();
    std::get<image::PalettedData>(pal.data_mut()).palette = palette;
    std::get<image::PalettedData>(pal.data_mut()).palette_alpha = {1, 2, 3};
    Image out = quantize_to_palette(im, pal, false).value();
    EXPECT_EQ(out.state(), image::ImageState::Paletted);
    EXPECT_EQ(out.paletted()->palette, palette);
    EXPECT_EQ(out.paletted()->palette_alpha, (Bytes{1, 2, 3}));
    // The first 256 entries are all black, so they tie for every pixel and index 0 wins.
    EXPECT_EQ(index_plane(out), Bytes(15, 0));

    // No palette at all: indices 0 and an empty palette.
    const Image bare = Image::frombytes_with_data("P", 1, 1, Bytes{0}).value();
    out = quantize_to_palette(im, bare, true).value();
    EXPECT_EQ(index_plane(out), Bytes(15, 0));
    EXPECT_TRUE(out.paletted()->palette.empty());

    // Grey images match as grey triples.
    const Image grey = Image::frombytes_with_data("L", 3, 1, Bytes{0, 130, 255}).value();
    Image bw = Image::frombytes_with_data("P", 1, 1, Bytes{0}).value();
    std::get<image::PalettedData>(bw.data_mut()).palette = {255, 255, 255, 0, 0, 0};
    // For 130 white is 125 away per channel and black 130, so it goes to white, index 0.
    EXPECT_EQ(index_plane(quantize_to_palette(grey, bw, false).value()), (Bytes{1, 0, 0}));

    // An empty image gives an empty palette image.
    const Image empty = Image::new_(0, 3, "RGB", 0).value();
    out = quantize_to_palette(empty, bw, true).value();
    EXPECT_EQ(out.size().value(), (std::pair<std::uint32_t, std::uint32_t>{0, 3}));
    EXPECT_TRUE(index_plane(out).empty());
    // The palette is carried over although no pixel uses it.
    EXPECT_EQ(out.paletted()->palette, (Bytes{255, 255, 255, 0, 0, 0}));
}

}  // namespace quantize_test

namespace quantize_test {

using namespace zarvel;
using image::Image;
using Bytes = std::vector<std::uint8_t>;

// Returns the pixels of a PA image as index and alpha bytes in turn, two per pixel. The variant
// check does not stop the test, so the bytes are returned even when it fails.
Bytes pa_pairs(const Image& im) {
    const auto px = im.materialized_shared().value();
    EXPECT_EQ(px->variant(), raster::dynamic::DynamicVariant::ImageLumaA8);
    return Bytes(px->as_bytes().begin(), px->as_bytes().end());
}

TEST(PaletteAlpha, GreyAndPaletteSources) {
    const Image la = Image::frombytes_with_data("LA", 3, 1, Bytes{5, 0, 90, 7, 255, 100}).value();
    Image out = ops::convert::convert_to_palette_alpha(la, "LA", std::nullopt).value();
    EXPECT_EQ(*out.mode(), "PA");
    // Grey levels serve directly as indices into the identity grey palette, so 90 stays 90.
    EXPECT_EQ(pa_pairs(out), (Bytes{5, 255, 90, 255, 255, 255}));  // the source alpha is dropped
    EXPECT_EQ(out.palette().value_or(Bytes{}), ops::convert::identity_grayscale_palette());

    Image p = Image::frombytes_with_data("P", 6, 1, Bytes{0, 1, 2, 3, 4, 200}).value();
    auto& d = std::get<image::PalettedData>(p.data_mut());
    d.palette = Bytes(30, 9);
    d.palette_alpha = {10, 20, 30, 40};
    out = ops::convert::convert_to_palette_alpha(p, "P", false).value();
    // Indices 0 to 3 take their alpha from the list of four. Index 4 has none and becomes opaque,
    // as does 200, which lies beyond the ten palette entries too and is still kept as it is.
    EXPECT_EQ(pa_pairs(out), (Bytes{0, 10, 1, 20, 2, 30, 3, 40, 4, 255, 200, 255}));
    EXPECT_EQ(out.palette().value_or(Bytes{}), Bytes(30, 9));
    // The alpha now sits in the pixels, so the palette must not carry it a second time.
    EXPECT_FALSE(out.palette_alpha().has_value());
}

TEST(PaletteAlpha, RgbaKeepsAlphaAndQuantisesColour) {
    Bytes px;
    // Forty distinct colours for 8 x 5 pixels. The largest red is 39 x 6 = 234, so nothing wraps.
    for (int i = 0; i < 40; ++i) px.insert(px.end(), {static_cast<std::uint8_t>(i * 6), 50, static_cast<std::uint8_t>(255 - i), static_cast<std::uint8_t>(i)});
    const Image rgba = Image::frombytes_with_data("RGBA", 8, 5, px).value();
    const Image out = ops::convert::convert_to_palette_alpha(rgba, "RGBA", false).value();
    const auto [rgb, alpha] = ops::convert::split_rgba_for_palette(px);
    // Colour is quantised without looking at alpha, which then goes into the pairs unchanged.
    const auto expected = ops::quantize::median_cut_quantize_rgb(rgb, 256);
    Bytes pairs;
    for (std::size_t i = 0; i < 40; ++i) pairs.insert(pairs.end(), {expected.indices[i], alpha[i]});
    EXPECT_EQ(pa_pairs(out), pairs);
    // 256 entries of three bytes, although there are just 40 colours: median cut pads its palette.
    EXPECT_EQ(out.palette().value_or(Bytes{}).size(), 768u);
}

TEST(PaletteAlpha, OtherModesUseTheWebPalette) {
    const Bytes px = {0, 0, 0, 254, 254, 254, 100, 7, 9};
    const Image rgb = Image::frombytes_with_data("RGB", 3, 1, px).value();
    const Image out = ops::convert::convert_to_palette_alpha(rgb, "RGB", false).value();
    // (254, 254, 254) goes to white, entry 225. The cast keeps the low byte of the packed result,
    // which is the index.
    EXPECT_EQ(pa_pairs(out),
              (Bytes{0, 255, 225, 255, static_cast<std::uint8_t>(ops::quantize::find_nearest_web(100, 7, 9)), 255}));
    EXPECT_EQ(out.palette().value_or(Bytes{}).size(), 678u);
    // CMYK goes through its own conversion first: full black ink is black, index 0.
    const Image cmyk = Image::frombytes_with_data("CMYK", 2, 1, Bytes{0, 0, 0, 255, 0, 0, 0, 0}).value();
    // The second pixel has no ink at all, so it becomes white, index 225.
    EXPECT_EQ(pa_pairs(ops::convert::convert_to_palette_alpha(cmyk, "CMYK", std::nullopt).value()),
              (Bytes{0, 255, 225, 255}));
}

}  // namespace quantize_test
