// 3 x 3 and 5 x 5 convolution: rounding, edges and fast paths against the general path.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "compute/pool_cpu/ops/filter.hpp"
#include "filter_test_util.hpp"

namespace filter_convolve_test {

using namespace zarvel;
using namespace zarvel::test;
namespace cv = compute::pool_cpu::ops::convolve;

using K3 = std::array<float, 9>;
using K5 = std::array<float, 25>;

// The convolution as defined, one sample at a time with std::fma.
template <std::size_t N, class T>
std::vector<T> model(const std::vector<T>& in, std::size_t w, std::size_t h, std::size_t c, const float* kernel,
                     float scale, float offset, bool integer) {
    // Reach of the kernel on each side of its centre: 1 for 3 x 3, 2 for 5 x 5.
    constexpr std::size_t R = N / 2;
    // Starting from a copy leaves the outer R rows and columns as they were, since the loops below
    // write interior pixels only.
    std::vector<T> out = in;
    float k[N * N];
    // Each weight is divided before any summing. Dividing the finished sum instead would round
    // differently and break the exact comparisons.
    for (std::size_t i = 0; i < N * N; ++i) k[i] = kernel[i] / scale;
    if (w < N || h < N) return out;
    // The bound is written as y + R < h because h - R would wrap for unsigned sizes smaller than
    // R.
    for (std::size_t y = R; y + R < h; ++y) {
        for (std::size_t x = R; x + R < w; ++x) {
            for (std::size_t ch = 0; ch < c; ++ch) {
                // The half is added at the start, so the truncating casts at the end round a
                // non-negative result to nearest. It also takes part in the float rounding of each
                // later addition.
                float acc = offset + 0.5f;
                for (std::size_t r = 0; r < N; ++r) {
                    auto p = [&](std::ptrdiff_t dx) {
                        // Kernel row 0 reads image row y + R, the lowest one, so the kernel is
                        // applied bottom row first. A negative dx wraps in the unsigned sum and
                        // still lands on the right index.
                        return static_cast<float>(in[((y + R - r) * w + x + dx) * c + ch]);
                    };
                    float t;
                    if (N == 3) {
                        // The order of operations is part of the expected result: one rounded
                        // product for the centre, then left and right fused in. Reordering the
                        // taps can change the last bit.
                        t = k[3 * r + 1] * p(0);
                        t = std::fma(p(-1), k[3 * r], t);
                        t = std::fma(p(1), k[3 * r + 2], t);
                    } else {
                        // Here the plain product is the tap at -1. The taps at -2, 0, 1 and 2 are
                        // then fused in, in that order.
                        t = k[5 * r + 1] * p(-1);
                        t = std::fma(p(-2), k[5 * r], t);
                        t = std::fma(p(0), k[5 * r + 2], t);
                        t = std::fma(p(1), k[5 * r + 3], t);
                        t = std::fma(p(2), k[5 * r + 4], t);
                    }
                    // The row is summed on its own and then added with a separate rounding, not
                    // fused into the running total.
                    acc = acc + t;
                }
                T v;
                if (integer) {
                    // The negated comparison sends NaN to 0 along with negative sums. The upper
                    // test comes before the cast because converting a float of 2^31 or more to
                    // int32 is undefined.
                    v = static_cast<T>(!(acc >= 0.0f) ? 0 : acc >= 2147483648.0f ? 2147483647 : static_cast<std::int32_t>(acc));
                } else {
                    v = static_cast<T>(!(acc > 0.0f) ? 0 : acc >= 255.0f ? 255 : static_cast<int>(acc));
                }
                out[(y * w + x) * c + ch] = v;
            }
        }
    }
    return out;
}

std::vector<float> random_kernel(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> d(-2.0f, 3.0f);
    std::vector<float> k(n);
    for (auto& v : k) v = d(g);
    return k;
}

TEST(Convolve, BytesEqualModel) {
    unsigned seed = 11;
    // The first two sizes are too small for both kernels, and 3 x 3 and 4 x 9 are too small for
    // the 5 x 5 alone. At 5 x 5 the larger kernel computes a single pixel.
    for (auto [w, h, c] : {std::tuple{1u, 1u, 1u}, {2u, 7u, 3u}, {3u, 3u, 1u}, {4u, 9u, 2u}, {5u, 5u, 4u},
                           {37u, 23u, 3u}, {129u, 70u, 4u}}) {
        const auto px = random_samples(std::size_t{w} * h * c, seed++);
        const auto im = bytes_image(w, h, c, px);
        const auto k3v = random_kernel(9, seed++);
        const auto k5v = random_kernel(25, seed++);
        K3 k3;
        K5 k5;
        std::copy(k3v.begin(), k3v.end(), k3.begin());
        std::copy(k5v.begin(), k5v.end(), k5.begin());
        const auto r3 = cv::filter_3x3(im, k3, 1.7f, 3.25f, std::nullopt);
        const auto r5 = cv::filter_5x5(im, k5, 2.9f, -1.5f, "RGB");
        ASSERT_TRUE(r3 && r5);
        EXPECT_EQ(bytes_of(*r3), (model<3>(px, w, h, c, k3.data(), 1.7f, 3.25f, false))) << w << "x" << h;
        EXPECT_EQ(bytes_of(*r5), (model<5>(px, w, h, c, k5.data(), 2.9f, -1.5f, false))) << w << "x" << h;
        EXPECT_EQ(r3->variant(), im.variant());
    }
}

// The 3 x 3 byte rows run 32 samples at a time: every tail length and layout, sums far
// outside 0..255, weights that make the sums infinite or NaN, serial and parallel.
TEST(Convolve, Bytes3x3RowsEqualModel) {
    unsigned seed = 40;
    const float inf = std::numeric_limits<float>::infinity();
    // An infinite centre weight gives 255 for a non-zero sample, but 0 times infinity is NaN and
    // gives 0. With opposite infinities in two corners each interior sum is NaN, so the whole
    // interior becomes 0.
    const std::vector<std::array<float, 9>> kernels = {
        {1, 2, 1, 2, 4, 2, 1, 2, 1}, {-1, -1, -1, -1, 9, -1, -1, -1, -1}, {0, 0, 0, 0, inf, 0, 0, 0, 0},
        {inf, 0, 0, 0, 0, 0, 0, 0, -inf}, {0.3f, -2.7f, 1.1f, 0.9f, 0.25f, -0.6f, 2.2f, 0.1f, -1.3f}};
    for (std::size_t c = 1; c <= 4; ++c) {
        // The interior of a row holds (w - 2) * c samples. For one channel that runs from 1 to 41,
        // and for four from 4 to 44, so each layout passes the 32-sample block and leaves varied
        // tails.
        for (std::uint32_t w = 3; w <= 3 + 40 / c; w += 1) {
            const std::uint32_t h = 3 + w % 5;
            const auto px = random_samples(std::size_t{w} * h * c, seed++);
            for (const auto& kernel : kernels) {
                const std::vector<float> k(kernel.begin(), kernel.end());
                const auto want = model<3>(px, w, h, c, kernel.data(), 1.0f, 1.25f, false);
                // general_bytes takes weights already divided by the scale and an offset that
                // already includes the rounding half, so the model's 1.25 becomes 1.75 here.
                EXPECT_EQ(cv::general_bytes(px, w, h, c, 3, k, 1.75f, true), want) << w << "x" << h << "x" << c;
            }
        }
    }
    // Many bands; rows wide enough to run in column strips.
    for (auto [w, h, c] : {std::tuple{203u, 301u, 3u}, {5500u, 6u, 3u}, {4200u, 5u, 4u}}) {
        const auto px = random_samples(std::size_t{w} * h * c, seed++);
        for (const auto& kernel : kernels) {
            const std::vector<float> k(kernel.begin(), kernel.end());
            const auto want = model<3>(px, w, h, c, kernel.data(), 1.0f, -4.0f, false);
            EXPECT_EQ(cv::general_bytes(px, w, h, c, 3, k, -3.5f, false), want) << w << "x" << h << "x" << c;
            EXPECT_EQ(cv::general_bytes(px, w, h, c, 3, k, -3.5f, true), want) << w << "x" << h << "x" << c;
        }
    }
}

TEST(Convolve, IntegerEqualsModel) {
    std::mt19937 g(5);
    // Values above 2^24 are not all exact as floats, so this range also checks that samples are
    // rounded on conversion as in the model.
    std::uniform_int_distribution<std::int32_t> d(-3'000'000, 90'000'000);
    const std::size_t w = 19, h = 11;
    std::vector<std::int32_t> px(w * h);
    for (auto& v : px) v = d(g);
    // The largest int32 becomes 2147483648.0f on conversion. It sits in the top row, where
    // interior sums of both kernels read it.
    px[3] = std::numeric_limits<std::int32_t>::max();
    const auto im = word_image(w, h, px);
    const auto k3v = random_kernel(9, 8);
    const auto k5v = random_kernel(25, 9);
    K3 k3;
    K5 k5;
    std::copy(k3v.begin(), k3v.end(), k3.begin());
    std::copy(k5v.begin(), k5v.end(), k5.begin());
    const auto r3 = cv::filter_3x3(im, k3, 0.5f, 10.0f, "I");
    const auto r5 = cv::filter_5x5(im, k5, 3.0f, 0.0f, "I");
    ASSERT_TRUE(r3 && r5);
    EXPECT_EQ(words<std::int32_t>(*r3), (model<3>(px, w, h, 1, k3.data(), 0.5f, 10.0f, true)));
    EXPECT_EQ(words<std::int32_t>(*r5), (model<5>(px, w, h, 1, k5.data(), 3.0f, 0.0f, true)));
}

TEST(Convolve, WorkedExamples) {
    const auto px = random_samples(6 * 5, 2);
    const auto im = bytes_image(6, 5, 1, px);
    // The centre tap alone is the identity.
    EXPECT_EQ(*cv::filter_3x3(im, {0, 0, 0, 0, 1, 0, 0, 0, 0}, 1, 0, "L"), im);
    // Kernel row 0 weighs the row below: interior rows move up by one.
    const auto up = bytes_of(*cv::filter_3x3(im, {0, 1, 0, 0, 0, 0, 0, 0, 0}, 1, 0, "L"));
    for (std::size_t y = 1; y < 4; ++y) {
        for (std::size_t x = 1; x < 5; ++x) EXPECT_EQ(up[y * 6 + x], px[(y + 1) * 6 + x]);
    }
    // Too narrow or too low for the kernel: unchanged.
    const auto thin = bytes_image(2, 9, 3, random_samples(54, 4));
    EXPECT_EQ(*cv::filter_3x3(thin, K3{1, 1, 1, 1, 1, 1, 1, 1, 1}, 9, 0, std::nullopt), thin);
    const auto low = bytes_image(9, 4, 1, random_samples(36, 5));
    K5 ones;
    ones.fill(1.0f);
    EXPECT_EQ(*cv::filter_5x5(low, ones, 25, 0, std::nullopt), low);
    // Flat image, difference kernel, offset 128: every interior sum is 128.5.
    for (std::uint32_t w : {64u, 65u}) {  // uniform shortcut, then the general path
        const auto flat = bytes_image(w, 64, 3, std::vector<std::uint8_t>(std::size_t{w} * 64 * 3, 90));
        // On a flat image the weights -1 and 1 cancel, leaving 128 + 0.5, which truncates to 128.
        const auto r = bytes_of(*cv::filter_3x3(flat, {-1, 0, 0, 0, 1, 0, 0, 0, 0}, 1, 128, std::nullopt));
        EXPECT_EQ(r[(w * 10 + 10) * 3], 128);
        EXPECT_EQ(r[0], 90);  // the border stays
    }
}

TEST(Convolve, ByteClampsAndIntegerSaturation) {
    const auto im = bytes_image(3, 3, 1, {0, 0, 0, 0, 100, 0, 0, 0, 0});
    const K3 centre{0, 0, 0, 0, 1, 0, 0, 0, 0};
    struct Case { float offset; std::uint8_t out; };
    // The centre sample is 100 and the half is added too: -100.5 gives exactly 0, 154.49 gives
    // 254.99 and so 254, and 154.5 reaches 255.
    for (const Case& c : {Case{-100.5f, 0}, Case{-200.0f, 0}, Case{154.49f, 254}, Case{154.5f, 255}, Case{400.0f, 255}}) {
        EXPECT_EQ(bytes_of(*cv::filter_3x3(im, centre, 1, c.offset, std::nullopt))[4], c.out) << c.offset;
    }
    const auto iim = word_image<std::int32_t>(3, 3, {0, 0, 0, 0, 1000, 0, 0, 0, 0});
    // Scale -1 turns the centre weight into -1, so the sum is -999.5. Negative results clamp to 0
    // for integer samples as well.
    EXPECT_EQ(words<std::int32_t>(*cv::filter_3x3(iim, centre, -1, 0, "I"))[4], 0);
    EXPECT_EQ(words<std::int32_t>(*cv::filter_3x3(iim, centre, 1, 3e9f, "I"))[4], 2147483647);
}

TEST(Convolve, FastPathsEqualGeneral) {
    K5 ones;
    ones.fill(1.0f);
    // Uniform 5 x 5 mean of an L image.
    const std::size_t w = 41, h = 17;
    const auto px = random_samples(w * h, 21);
    const auto mean = cv::filter_5x5(bytes_image(w, h, 1, px), ones, 25, 0, "L");
    std::vector<float> k(25, 1.0f / 25.0f);
    EXPECT_EQ(bytes_of(*mean), cv::general_bytes(px, w, h, 1, 5, k, 0.5f));
    // Its rounding: a centre sum of 25k + 12 gives k, 25k + 13 gives k + 1.
    std::vector<std::uint8_t> s(25, 4);
    // The sum is 24 * 4 + 16 = 112, and 112 / 25 + 0.5 = 4.98 truncates to 4. One more makes 113,
    // and 5.02 gives 5. An odd divisor leaves no exact ties.
    s[0] = 4 + 12;  // 25 * 4 + 12
    EXPECT_EQ(bytes_of(*cv::filter_5x5(bytes_image(5, 5, 1, s), ones, 25, 0, std::nullopt))[12], 4);
    s[0] = 4 + 13;
    EXPECT_EQ(bytes_of(*cv::filter_5x5(bytes_image(5, 5, 1, s), ones, 25, 0, std::nullopt))[12], 5);

    // Bounded binomial of "I" samples, either side of the bound.
    K5 bin;
    const float b[5] = {1, 4, 6, 4, 1};
    // The products of the two binomial rows add up to 16 * 16 = 256, the scale that the parameter
    // match accepts below, while 255 is refused.
    for (std::size_t i = 0; i < 25; ++i) bin[i] = b[i / 5] * b[i % 5];
    std::vector<float> kn(25);
    for (std::size_t i = 0; i < 25; ++i) kn[i] = bin[i] / 256.0f;
    EXPECT_TRUE(cv::binomial5x5_parameters_match(bin, 256, 0));
    EXPECT_FALSE(cv::binomial5x5_parameters_match(bin, 255, 0));
    std::mt19937 g(3);
    // With weights adding up to 256, samples of 65535 give at most 16776960, just under 2^24, up
    // to which a float holds each integer exactly. Samples of 65536 reach 2^24 itself.
    for (std::int32_t bound : {65'535, 65'536}) {
        std::uniform_int_distribution<std::int32_t> d(-bound, bound);
        std::vector<std::int32_t> v(23 * 13);
        for (auto& x : v) x = d(g);
        // Planting the bound makes sure the extreme value occurs, whatever the generator draws.
        v[5] = bound;
        const auto r = cv::filter_5x5(word_image<std::int32_t>(23, 13, v), bin, 256, 0, "I");
        EXPECT_EQ(words<std::int32_t>(*r), cv::general_i32(v, 23, 13, 5, kn, 0.5f)) << bound;
    }
    // Uniform "I" image mapped to itself.
    const std::vector<std::int32_t> same(36, -7);
    const std::span<const float, 25> kspan(kn.data(), 25);
    // A flat -7 gives -6.5 after the half is added and clamps to 0, so the filter would change it.
    // A flat 7 gives 7.5, which truncates back to 7.
    EXPECT_FALSE(cv::uniform_i32_filter5x5_is_identity(word_image(6, 6, same).as_bytes(), 6, 6, kspan, 0.5f));
    const std::vector<std::int32_t> seven(36, 7);
    EXPECT_TRUE(cv::uniform_i32_filter5x5_is_identity(word_image(6, 6, seven).as_bytes(), 6, 6, kspan, 0.5f));
    EXPECT_TRUE(cv::binomial3x3_parameters_match(std::array<float, 9>{1, 2, 1, 2, 4, 2, 1, 2, 1}, 16, 0));
}

TEST(Convolve, SerialEqualsParallel) {
    const std::size_t w = 300, h = 120;
    const auto px = random_samples(w * h * 3, 8);
    const auto k = random_kernel(25, 4);
    // Float sums depend on their order, so exact equality shows that the last flag leaves the
    // order of additions within a pixel unchanged.
    EXPECT_EQ(cv::general_bytes(px, w, h, 3, 5, k, 0.5f, true), cv::general_bytes(px, w, h, 3, 5, k, 0.5f, false));
    EXPECT_EQ(cv::general_bytes(px, w, h, 3, 3, k, 7.5f, true), cv::general_bytes(px, w, h, 3, 3, k, 7.5f, false));
}

TEST(Convolve, Refusals) {
    const K3 k{1, 1, 1, 1, 1, 1, 1, 1, 1};
    auto l16 = raster::buffer::Luma16Buffer::new_(4, 4);
    const auto wide = cv::filter_3x3(DynamicImage(std::move(*l16)), k, 9, 0, "I;16");
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error().message(), "image has wrong mode");
    // Float samples are refused even though the mode string matches them, with the same message as
    // 16-bit ones.
    const auto f = cv::filter_3x3(word_image<float>(3, 3, std::vector<float>(9, 1.0f)), k, 9, 0, "F");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "image has wrong mode");
    // An empty image comes back empty, as its size rule says.
    const auto empty = cv::filter_3x3(bytes_image(0, 3, 1, {}), k, 9, 0, std::nullopt);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, bytes_image(0, 3, 1, {}));
}

}  // namespace filter_convolve_test
