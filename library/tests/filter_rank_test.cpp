// Rank, median, minimum and maximum filters against brute force.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "compute/pool_cpu/ops/filter.hpp"
#include "filter_test_util.hpp"

namespace filter_rank_test {

using namespace zarvel;
using namespace zarvel::test;
namespace rk = compute::pool_cpu::ops::rank;
using rk::ByteStrategy;

// Brute force: every clamped window gathered in full, sorted, indexed.
template <class T>
std::vector<T> model(const std::vector<T>& in, std::size_t w, std::size_t h, std::size_t c, std::size_t size,
                     std::size_t rank) {
    const auto r = static_cast<std::ptrdiff_t>(size / 2);
    const std::size_t idx = std::min(rank, size * size - 1);
    std::vector<T> out(in.size());
    std::vector<T> win;
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            for (std::size_t k = 0; k < c; ++k) {
                win.clear();
                for (std::ptrdiff_t dy = -r; dy <= r; ++dy) {
                    for (std::ptrdiff_t dx = -r; dx <= r; ++dx) {
                        const auto yy = std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(y) + dy, 0, h - 1);
                        const auto xx = std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(x) + dx, 0, w - 1);
                        win.push_back(in[(yy * w + xx) * c + k]);
                    }
                }
                std::sort(win.begin(), win.end());
                out[(y * w + x) * c + k] = win[idx];
            }
        }
    }
    return out;
}

struct Shape { std::uint32_t w, h; std::size_t c; };
// Rows of 1 to 4 channels shorter than, equal to and past the 16 and 32 vector lanes, odd widths.
constexpr Shape SHAPES[] = {{1, 1, 1},  {1, 7, 3},  {7, 1, 2},  {2, 2, 4},  {13, 9, 3},
                            {20, 11, 1}, {16, 3, 2}, {33, 4, 1}, {67, 5, 3}, {1, 40, 4}, {41, 1, 4}};

TEST(RankBytes, EveryStrategyEqualsBruteForce) {
    unsigned seed = 1;
    for (const Shape& s : SHAPES) {
        // Few distinct values, so windows hold many ties.
        ++seed;
        const auto px = random_samples(std::size_t{s.w} * s.h * s.c, seed, seed % 2 ? 255 : 5);
        for (std::uint32_t size : {1u, 3u, 5u, 7u, 9u}) {
            const std::uint32_t n = size * size;
            for (std::uint32_t rank : {0u, 1u, n / 2, n + n - 2, n - 1, n + 5}) {
                const auto want = model(px, s.w, s.h, s.c, size, rank);
                const std::uint32_t idx = std::min(rank, n - 1);
                std::vector<ByteStrategy> all{ByteStrategy::Auto, ByteStrategy::Histogram};
                if (idx == 0 || idx == n - 1) all.insert(all.end(), {ByteStrategy::Separable, ByteStrategy::Extreme});
                if (size == 3) all.push_back(ByteStrategy::Sort9);
                if (n <= 49) all.push_back(ByteStrategy::Select);
                for (ByteStrategy st : all) {
                    for (bool serial : {true, false}) {
                        ASSERT_EQ(rk::rank_bytes(px, s.w, s.h, s.c, size, idx, st, serial), want)
                            << s.w << "x" << s.h << "x" << s.c << " size " << size << " rank " << rank
                            << " strategy " << int(st) << " serial " << serial;
                    }
                }
            }
        }
    }
}

// The 3 x 3 median makes two rows per pass and runs the bytes between a row's edge
// pixels in 16 or 32 lanes: every width around those lane counts for 1 to 4 channels,
// odd and even heights (a lone last row), one and many threads.
TEST(RankBytes, MedianOfNineAcrossLaneAndRowPairBoundaries) {
    unsigned seed = 100;
    for (std::size_t c = 1; c <= 4; ++c) {
        std::vector<std::uint32_t> widths{67, 101};
        for (std::uint32_t w = 1; w <= 40; ++w) widths.push_back(w);
        for (std::uint32_t w : widths) {
            for (std::uint32_t h : {1u, 2u, 3u, 4u, 5u, 7u}) {
                ++seed;
                const auto px = random_samples(std::size_t{w} * h * c, seed, seed % 3 ? 255 : 3);
                const auto want = model(px, w, h, c, 3, 4);
                for (ByteStrategy st : {ByteStrategy::Auto, ByteStrategy::Sort9}) {
                    for (bool serial : {true, false}) {
                        ASSERT_EQ(rk::rank_bytes(px, w, h, c, 3, 4, st, serial), want)
                            << w << "x" << h << "x" << c << " strategy " << int(st) << " serial " << serial;
                    }
                }
            }
        }
        // Tall enough for the rows to be shared among threads at odd and even starts.
        const auto px = random_samples(std::size_t{45} * 97 * c, seed + 7);
        EXPECT_EQ(rk::rank_bytes(px, 45, 97, c, 3, 4, ByteStrategy::Auto), model(px, 45, 97, c, 3, 4)) << c;
        const auto image = rk::rank_filter_impl(bytes_image(45, 97, c, px), 3, 4, std::nullopt);
        ASSERT_TRUE(image) << c;
        EXPECT_EQ(bytes_of(*image), model(px, 45, 97, c, 3, 4)) << c;
    }
}

TEST(RankBytes, SeparableAndDirectMaximumAgree) {
    for (std::uint32_t w : {600u, 500u}) {  // separable above 512, direct below
        const auto px = random_samples(std::size_t{w} * 10, w);
        const auto r = rk::rank_filter_impl(bytes_image(w, 10, 1, px), 5, 24, "L");
        ASSERT_TRUE(r);
        EXPECT_EQ(bytes_of(*r), model(px, w, 10, 1, 5, 24)) << w;
    }
    const auto px = random_samples(700 * 6 * 3, 3);
    EXPECT_EQ(rk::rank_bytes(px, 700, 6, 3, 9, 0, ByteStrategy::Auto), model(px, 700, 6, 3, 9, 0));
}

TEST(RankFilter, WorkedExamples) {
    // 1 x 1 with size 3: any rank returns the pixel.
    const auto one = bytes_image(1, 1, 3, {9, 8, 7});
    for (std::uint32_t rank : {0u, 4u, 8u, 100u}) EXPECT_EQ(*rk::rank_filter_impl(one, 3, rank, "RGB"), one);
    // Median 3 at the corner: the corner four times, its edge neighbours twice, the diagonal once.
    const auto corner = bytes_image(2, 2, 1, {10, 200, 200, 0});
    EXPECT_EQ(bytes_of(*rk::rank_filter_impl(corner, 3, 4, "L"))[0], 10);  // 0 10 10 10 10 200 200 200 200
    // RGBA ranks each channel alone: the maximum mixes neighbours.
    const auto rgba = bytes_image(2, 1, 4, {255, 0, 0, 0, 0, 255, 0, 255});
    EXPECT_EQ(bytes_of(*rk::rank_filter_impl(rgba, 3, 8, std::nullopt)),
              (std::vector<std::uint8_t>{255, 255, 0, 255, 255, 255, 0, 255}));
}

TEST(RankFilter, HugeWindowOnSmallImage) {
    // Size 65535 on 2 x 1: column weights 32768 and 32767 flip the median.
    const auto im = bytes_image(2, 1, 1, {10, 20});
    const std::uint32_t n = 65535u * 65535u;
    EXPECT_EQ(bytes_of(*rk::rank_filter_impl(im, 65535, n / 2, "L")), (std::vector<std::uint8_t>{10, 20}));
    EXPECT_EQ(bytes_of(*rk::rank_filter_impl(im, 65535, n - 1, "L")), (std::vector<std::uint8_t>{20, 20}));
    EXPECT_EQ(bytes_of(*rk::rank_filter_impl(im, 65535, 0, "L")), (std::vector<std::uint8_t>{10, 10}));
    const auto f = word_image<float>(2, 1, {1.5f, -2.0f});
    EXPECT_EQ(words<float>(*rk::rank_filter_impl(f, 65535, n / 2, "F")), (std::vector<float>{1.5f, -2.0f}));
}

TEST(RankFilter, WordSamplesEqualBruteForce) {
    std::mt19937 g(4);
    std::uniform_real_distribution<float> df(-1e6f, 1e6f);
    std::uniform_int_distribution<std::int32_t> di(std::numeric_limits<std::int32_t>::min(),
                                                   std::numeric_limits<std::int32_t>::max());
    for (auto [w, h] : {std::pair{1u, 1u}, std::pair{9u, 4u}, std::pair{17u, 12u}}) {
        std::vector<float> fv(std::size_t{w} * h);
        std::vector<std::int32_t> iv(fv.size());
        for (auto& v : fv) v = std::round(df(g) / 1e5f);  // ties
        for (auto& v : iv) v = di(g);
        for (std::uint32_t size : {3u, 5u, 9u}) {
            for (std::uint32_t rank : {0u, size * size / 2, size * size - 1}) {
                EXPECT_EQ(words<float>(*rk::rank_filter_impl(word_image(w, h, fv), size, rank, "F")),
                          model(fv, w, h, 1, size, rank));
                EXPECT_EQ(words<std::int32_t>(*rk::rank_filter_impl(word_image(w, h, iv), size, rank, "I")),
                          model(iv, w, h, 1, size, rank));
            }
        }
    }
}

TEST(RankFilter, FloatOrderQuirksOfSmallWindows) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // At (1, 1) the first gathered value is (0, 0): a NaN there stays first.
    const auto im = word_image<float>(3, 3, {nan, 5, 4, 3, 9, 2, 8, 7, 6});
    EXPECT_TRUE(std::isnan(words<float>(*rk::rank_filter_impl(im, 3, 0, "F"))[4]));
    EXPECT_EQ(words<float>(*rk::rank_filter_impl(im, 3, 1, "F"))[4], 2.0f);
    // Equal zeros keep their gathering order.
    const auto z = word_image<float>(3, 3, {-0.0f, 0.0f, 1, 1, 1, 1, 1, 1, 1});
    EXPECT_TRUE(std::signbit(words<float>(*rk::rank_filter_impl(z, 3, 0, "F"))[4]));
    EXPECT_FALSE(std::signbit(words<float>(*rk::rank_filter_impl(z, 3, 1, "F"))[4]));
}

TEST(RankFilter, Refusals) {
    auto l16 = raster::buffer::Luma16Buffer::new_(3, 3);
    const auto wide = rk::rank_filter_impl(DynamicImage(std::move(*l16)), 3, 4, "I;16");
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error().message(), "image has wrong mode");
    // An empty image comes back as it is, as the blurs give it.
    for (const char* mode : {"L", "F"}) {
        const DynamicImage none = bytes_image(0, 2, mode[0] == 'F' ? 4 : 1, {});
        const auto empty = rk::rank_filter_impl(none, 3, 4, mode);
        ASSERT_TRUE(empty);
        EXPECT_EQ(*empty, none);
    }
}

}  // namespace filter_rank_test
