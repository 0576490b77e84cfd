// The GIF encoder's quantisers: median cut, nearest colour, the octree and its shared cell sort.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "codecs/gif/encode.hpp"
#include "codecs/quantize/octree_qsort.hpp"

namespace gif_encode_quantize_test {

namespace enc = tarnwick::codecs::gif::encode;
namespace q = tarnwick::codecs::quantize;
using Bytes = std::vector<std::uint8_t>;
using Rgb = std::array<std::uint8_t, 3>;

Bytes flatten(const std::vector<Rgb>& colours) {
    Bytes b;
    for (const Rgb& c : colours) b.insert(b.end(), c.begin(), c.end());
    return b;
}

// Leaves as colours, each in its list order.
std::vector<std::vector<Rgb>> leaves_of(const std::vector<Rgb>& colours, const std::vector<std::uint32_t>& counts,
                                        std::size_t max_leaves) {
    const Bytes flat = flatten(colours);
    auto r = enc::zarvel_median_cut_leaves(flat, colours.size(), counts, counts.size(), max_leaves, nullptr);
    EXPECT_TRUE(r);
    std::vector<std::vector<Rgb>> out;
    for (const auto& leaf : *r) {
        out.emplace_back();
        for (std::uint32_t i : leaf) out.back().push_back(colours[i]);
    }
    return out;
}

// ---- median cut -----------------------------------------------------------------------

TEST(GifMedianCut, TableLengthByColourCount) {
    const std::array<std::pair<std::size_t, std::uint32_t>, 11> cases{{{0, 11},
                                                                       {33, 11},
                                                                       {34, 23},
                                                                       {69, 23},
                                                                       {70, 49},
                                                                       {147, 49},
                                                                       {148, 99},
                                                                       {297, 99},
                                                                       {298, 199},
                                                                       {1204, 803},
                                                                       {2410, 1607}}};
    for (const auto& [n, len] : cases) EXPECT_EQ(enc::median_cut_table_length(n), len) << n;
}

TEST(GifMedianCut, WorkedExample) {
    const std::vector<Rgb> colours{{10, 200, 30}, {10, 50, 30}, {200, 200, 30}, {10, 200, 90}, {200, 50, 90}, {120, 120, 120}};
    const std::vector<std::uint32_t> counts{4, 1, 2, 2, 1, 3};
    using L = std::vector<std::vector<Rgb>>;
    EXPECT_EQ(leaves_of(colours, counts, 6),
              (L{{{200, 200, 30}}, {{10, 200, 90}}, {{10, 200, 30}}, {{120, 120, 120}}, {{200, 50, 90}}, {{10, 50, 30}}}));
    // Each leaf in by_red order: red descending, ties by hash position.
    EXPECT_EQ(leaves_of(colours, counts, 3), (L{{{200, 200, 30}},
                                                {{10, 200, 30}, {10, 200, 90}},
                                                {{200, 50, 90}, {120, 120, 120}, {10, 50, 30}}}));
    // Permuting the input with its counts changes nothing.
    const std::vector<Rgb> permuted{colours[5], colours[3], colours[0], colours[4], colours[2], colours[1]};
    const std::vector<std::uint32_t> permuted_counts{3, 2, 4, 1, 2, 1};
    EXPECT_EQ(leaves_of(permuted, permuted_counts, 3), leaves_of(colours, counts, 3));
    EXPECT_EQ(leaves_of(permuted, permuted_counts, 6), leaves_of(colours, counts, 6));
}

TEST(GifMedianCut, DegenerateLeafCounts) {
    EXPECT_EQ(leaves_of({}, {}, 0), (std::vector<std::vector<Rgb>>{{}}));
    const std::vector<Rgb> colours{{1, 2, 3}, {9, 2, 3}, {5, 2, 3}};
    EXPECT_EQ(leaves_of(colours, {1, 1, 1}, 1), (std::vector<std::vector<Rgb>>{{{9, 2, 3}, {5, 2, 3}, {1, 2, 3}}}));
}

TEST(GifMedianCut, AxisTiesGoRedThenGreen) {
    // Weighted ranges 77 x 150 on red and 150 x 77 on green tie: the cut is on red.
    const Rgb a{150, 0, 0}, b{0, 77, 0}, c{150, 77, 0};
    auto red = leaves_of({a, b, c}, {1, 1, 1}, 2);
    ASSERT_EQ(red.size(), 2u);
    EXPECT_EQ(std::set<Rgb>(red[0].begin(), red[0].end()), (std::set<Rgb>{a, c}));
    // 150 x 29 on green against 29 x 150 on blue: the cut is on green.
    const Rgb d{0, 29, 0}, e{0, 0, 150}, f{0, 29, 150};
    auto green = leaves_of({d, e, f}, {1, 1, 1}, 2);
    ASSERT_EQ(green.size(), 2u);
    EXPECT_EQ(std::set<Rgb>(green[0].begin(), green[0].end()), (std::set<Rgb>{d, f}));
}

TEST(GifMedianCut, ExactHalfDoesNotStopTheScan) {
    const std::vector<Rgb> colours{{30, 0, 0}, {20, 0, 0}, {10, 0, 0}};
    auto leaves = leaves_of(colours, {2, 2, 1}, 2);
    ASSERT_EQ(leaves.size(), 2u);
    // Total 5: 2 x 2 = 4 is not above 5, 2 x 4 = 8 is: the left side is {30, 20}.
    EXPECT_EQ(leaves[0], (std::vector<Rgb>{{30, 0, 0}, {20, 0, 0}}));
    // Total 4: after 30 the sum 2 is exactly half, which does not stop the scan.
    auto half = leaves_of(colours, {2, 1, 1}, 2);
    ASSERT_EQ(half.size(), 2u);
    EXPECT_EQ(half[0], (std::vector<Rgb>{{30, 0, 0}, {20, 0, 0}}));
    // Extending over equal reds reaches the end: the split backs out the run of the last value.
    auto run = leaves_of({{30, 0, 0}, {10, 0, 0}, {10, 5, 0}}, {1, 1, 1}, 2);
    ASSERT_EQ(run.size(), 2u);
    EXPECT_EQ(run[0], (std::vector<Rgb>{{30, 0, 0}}));
    EXPECT_EQ(run[1].size(), 2u);
}

TEST(GifMedianCut, TwoHundredFiftySixColoursGiveSingleLeaves) {
    std::vector<Rgb> colours;
    std::vector<std::uint32_t> counts;
    for (int i = 0; i < 256; ++i) {
        colours.push_back({static_cast<std::uint8_t>(i * 37), static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i)});
        counts.push_back(static_cast<std::uint32_t>(1 + i % 7));
    }
    auto leaves = leaves_of(colours, counts, 256);
    ASSERT_EQ(leaves.size(), 256u);
    std::set<Rgb> seen;
    for (const auto& l : leaves) {
        ASSERT_EQ(l.size(), 1u);
        seen.insert(l[0]);
    }
    EXPECT_EQ(seen.size(), 256u);
}

TEST(GifMedianCut, HeapSiftsEqualCountsAsTheReference) {
    // Equal to its parent a new box stays below; a sinking box equal to a child goes below it.
    std::vector<enc::MedianBox> boxes(5);
    const std::array<std::uint32_t, 5> counts{7, 7, 9, 7, 1};
    for (std::size_t i = 0; i < boxes.size(); ++i) boxes[i].pixel_count = counts[i];
    enc::ZarvelBoxHeap heap;
    for (std::uint32_t i = 0; i < 5; ++i) enc::ZarvelBoxHeap::add(heap, i, boxes);
    std::vector<std::uint32_t> order;
    while (!heap.slots.empty()) order.push_back(enc::ZarvelBoxHeap::remove(heap, boxes));
    EXPECT_EQ(order, (std::vector<std::uint32_t>{2, 1, 3, 0, 4}));
    // Two children of equal count: the left one (added first) is popped first.
    enc::ZarvelBoxHeap pair;
    enc::ZarvelBoxHeap::add(pair, 0, boxes);
    enc::ZarvelBoxHeap::add(pair, 1, boxes);
    EXPECT_EQ(enc::ZarvelBoxHeap::remove(pair, boxes), 0u);
}

// ---- RGB palettes -----------------------------------------------------------------------

TEST(GifRgbPalette, OneColourAndExactColours) {
    auto one = enc::quantize_rgb(Bytes{5, 6, 7, 5, 6, 7}, nullptr);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->first, (Bytes{5, 6, 7}));
    EXPECT_EQ(one->second, (Bytes{0, 0}));
    // The worked example's colours: palette in leaf order, each pixel its own colour.
    const std::vector<Rgb> colours{{10, 200, 30}, {10, 50, 30}, {200, 200, 30}, {10, 200, 90}, {200, 50, 90}, {120, 120, 120}};
    const std::array<int, 6> counts{4, 1, 2, 2, 1, 3};
    Bytes pixels;
    for (std::size_t c = 0; c < colours.size(); ++c) {
        for (int k = 0; k < counts[c]; ++k) pixels.insert(pixels.end(), colours[c].begin(), colours[c].end());
    }
    auto r = enc::quantize_rgb(pixels, nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, flatten({{200, 200, 30}, {10, 200, 90}, {10, 200, 30}, {120, 120, 120}, {200, 50, 90}, {10, 50, 30}}));
    EXPECT_EQ(r->second, (Bytes{2, 2, 2, 2, 5, 0, 0, 1, 1, 4, 3, 3, 3}));
}

// 255 heavy colours far apart plus a light pair (10, 0, 0), (11, 0, 0): the pair is the one
// box left with two colours, and its average rounds the half up.
Bytes heavy_and_pair(std::size_t extra_last) {
    Bytes pixels;
    int made = 0;
    for (int r = 0; r < 8 && made < 255; ++r) {
        for (int g = 0; g < 8 && made < 255; ++g) {
            for (int b = 0; b < 4 && made < 255; ++b, ++made) {
                const Rgb c{static_cast<std::uint8_t>(40 + r * 30), static_cast<std::uint8_t>(40 + g * 30),
                            static_cast<std::uint8_t>(40 + b * 60)};
                for (int k = 0; k < 1000; ++k) pixels.insert(pixels.end(), c.begin(), c.end());
            }
        }
    }
    pixels.insert(pixels.end(), {10, 0, 0, 11, 0, 0});
    for (std::size_t i = 0; i < extra_last; ++i) pixels.insert(pixels.end(), {11, 0, 0});
    return pixels;
}

TEST(GifRgbPalette, NearestPathAveragesHalfUp) {
    const Bytes pixels = heavy_and_pair(0);
    auto r = enc::quantize_rgb(pixels, nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first.size(), 3u * 256);
    const std::size_t n = pixels.size() / 3;
    const std::uint8_t pair_index = r->second[n - 2];
    EXPECT_EQ(r->second[n - 1], pair_index);
    EXPECT_EQ((Bytes(r->first.begin() + 3 * pair_index, r->first.begin() + 3 * pair_index + 3)), (Bytes{11, 0, 0}));
    // Every heavy colour keeps an entry of its own colour.
    for (std::size_t p = 0; p + 2 < n; p += 1000) {
        const std::uint8_t i = r->second[p];
        EXPECT_TRUE(std::equal(&pixels[3 * p], &pixels[3 * p + 3], &r->first[3 * std::size_t{i}])) << p;
    }
}

TEST(GifRgbPalette, TwoHundredFiftySixColoursStayExact) {
    Bytes pixels;
    for (int i = 0; i < 256; ++i) pixels.insert(pixels.end(), {static_cast<std::uint8_t>(i), 3, 200});
    auto exact = enc::quantize_rgb(pixels, nullptr);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->first.size(), 768u);
    pixels.insert(pixels.end(), {0, 4, 200});  // the 257th colour, last of all
    auto nearest = enc::quantize_rgb(pixels, nullptr);
    ASSERT_TRUE(nearest);
    auto direct = enc::quantize_rgb_nearest(pixels, pixels.size(), nullptr);
    ASSERT_TRUE(direct);
    EXPECT_EQ(*nearest, *direct);
    EXPECT_LE(nearest->first.size(), 768u);
}

// ---- the shared cell sort ------------------------------------------------------------------

std::string sorted_labels(const std::vector<std::uint32_t>& counts) {
    std::vector<q::OctreeBucket> b(counts.size());
    for (std::size_t i = 0; i < counts.size(); ++i) {
        b[i].count = counts[i];
        b[i].red_sum = 'a' + i;
    }
    q::apple_qsort_buckets(b);
    std::string s;
    for (const auto& x : b) s += static_cast<char>(x.red_sum);
    return s;
}

TEST(OctreeQsort, ReferenceTieOrders) {
    struct Case {
        std::vector<std::uint32_t> counts;
        const char* order;
    };
    const std::array<Case, 5> cases{{
        {{5, 5, 5, 5, 5, 5, 5}, "abcdefg"},                  // seven: insertion sort only
        {{5, 5, 5, 5, 5, 5, 5, 5}, "hbcdefga"},              // eight equal
        {{3, 1, 3, 2, 3, 1, 2, 3, 1, 2}, "ehcajdgfib"},      // ten mixed
        {{1, 2, 3, 4, 5, 6, 7}, "gfedcba"},
        {{}, ""},
    }};
    for (const Case& c : cases) EXPECT_EQ(sorted_labels(c.counts), c.order);
}

TEST(OctreeQsort, LargeArraysSortDescendingAndTokenFormAgrees) {
    std::vector<q::OctreeBucket> plain(8192), tokened;
    std::uint32_t s = 12345;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        s = s * 1103515245u + 12345u;
        plain[i].count = (s >> 16) % 50;
        plain[i].red_sum = i;
    }
    tokened = plain;
    q::apple_qsort_buckets(plain);
    EXPECT_TRUE(std::is_sorted(plain.begin(), plain.end(), [](auto& a, auto& b) { return a.count > b.count; }));
    tarnwick::codecs::error::WorkToken token;
    ASSERT_TRUE(q::apple_qsort_buckets_with_token(tokened, &token));
    EXPECT_EQ(plain, tokened);
    *token.cancel = true;
    auto cancelled = q::apple_qsort_buckets_with_token(tokened, &token);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, tarnwick::codecs::error::CodecErrorKind::Cancelled);
}

TEST(OctreeQsort, MedianOfThreeTable) {
    struct Case {
        std::uint32_t x, y, z;
        std::size_t want;
    };
    const std::array<Case, 6> cases{{{3, 2, 1, 1}, {3, 1, 2, 2}, {2, 1, 3, 0}, {1, 2, 3, 1}, {2, 3, 1, 0}, {1, 3, 2, 2}}};
    for (const Case& c : cases) {
        std::vector<q::OctreeBucket> b(3);
        b[0].count = c.x;
        b[1].count = c.y;
        b[2].count = c.z;
        EXPECT_EQ(q::median_of_three(b, 0, 1, 2), c.want) << c.x << c.y << c.z;
    }
}

// ---- octree ------------------------------------------------------------------------------

TEST(GifOctree, OneColourFillsTheFinePalette) {
    const std::vector<std::uint32_t> pixels(10, 0xFF'30'80'C0u);
    auto r = enc::quantize_rgba_octree(pixels, nullptr);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->palette.size(), 256u);
    EXPECT_EQ(r->palette[0], 0xFF'30'80'C0u);
    EXPECT_TRUE(std::all_of(r->palette.begin() + 1, r->palette.end(), [](std::uint32_t c) { return c == 0; }));
    EXPECT_EQ(r->indices, Bytes(10, 0));
}

TEST(GifOctree, CoarseCellsComeFirstAndFineCellsFollow) {
    // Two colours in different coarse cells: each is both a coarse and a fine cell, the fine
    // palette takes both, the coarse cells empty and the palette is the fine cells by count.
    std::vector<std::uint32_t> pixels(3, 0xFF'00'00'FFu);
    pixels.push_back(0xFF'FF'00'00u);
    auto r = enc::quantize_rgba_octree(pixels, nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->palette[0], 0xFF'00'00'FFu);
    EXPECT_EQ(r->palette[1], 0xFF'FF'00'00u);
    EXPECT_EQ(r->indices, (Bytes{0, 0, 0, 1}));
}

}  // namespace gif_encode_quantize_test
