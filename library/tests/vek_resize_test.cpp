// The separable resampler: coefficient tables, caches, every layout against a 64-bit model.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include "compute/cpu_features.hpp"
#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/pool_simd/ops/kernels.hpp"
#include "compute/telemetry.hpp"
#include "cpu_level_guard.hpp"
#include "ops/vek_resize.hpp"
#include "ops/vek_resize_tiles.hpp"
#include "raster_test_util.hpp"

namespace vek_resize_test {

namespace vr = zarvel::ops::vek_resize;
using zarvel::raster::dynamic::DynamicImage;
using zarvel::raster::dynamic::DynamicVariant;
using zarvel::test::ints;
using zarvel::test::make_dyn;
using V = DynamicVariant;

// Runs f with every nested pool loop on the calling thread.
template <class F>
auto serially(F&& f) {
    // The optional lets the result be built inside the callback without needing a default
    // constructor, then moved out once the loop has returned.
    std::optional<decltype(f())> out;
    zarvel::compute::pool_cpu::parallel_for(1, 1, [&](std::size_t, std::size_t) { out.emplace(f()); });
    return std::move(*out);
}

// Fills an image from a linear congruential generator, so equal arguments give equal images and a
// failure can be replayed. Samples are 0 to 255 for the 16-bit variants too.
DynamicImage noise(V v, std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1) {
    const auto& lay = zarvel::raster::dynamic::layout(v);
    std::vector<double> s(std::size_t{w} * h * lay.channels);
    std::uint32_t x = seed;
    for (auto& e : s) {
        x = x * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after short
        // periods.
        e = (x >> 24) & 0xFF;
    }
    return make_dyn(v, w, h, s);
}

// At equal sizes an output may still have several taps, but the one on its own input must hold the
// whole weight and the others exactly 0; otherwise a pass over an unchanged axis would alter
// bytes.
TEST(FilterCoeffs, SameSizeIsIdentityForEveryFilter) {
    for (std::uint8_t f = 1; f <= 5; ++f) {
        const auto t = vr::precompute_coeffs(9, 9, f);
        ASSERT_EQ(t->xmin.size(), 9u);
        for (std::size_t i = 0; i < 9; ++i) {
            for (std::size_t k = 0; k < t->count[i]; ++k) {
                // The weights of all outputs lie in one flat array: offset[i] is where the run of
                // output i starts, count[i] its length, and xmin[i] the input its first weight
                // applies to.
                const auto w = t->coeffs[t->offset[i] + k];
                EXPECT_EQ(w, t->xmin[i] + k == i ? vr::COEFF_ONE : 0) << int(f) << " " << i;
            }
        }
    }
}

// The arguments are output size, then input size. Fixed-point weights have 22 fraction bits, so
// 4,194,304 (2^22) is one: a single input gives each output that full weight, and a box over four
// inputs gives each a quarter, 1,048,576.
TEST(FilterCoeffs, WorkedExamples) {
    const auto up = vr::precompute_coeffs(4, 1, vr::FILTER_BILINEAR);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(up->xmin[i], 0u);
        ASSERT_EQ(up->count[i], 1u);
        EXPECT_EQ(up->coeffs[up->offset[i]], 4'194'304);
    }
    const auto box = vr::precompute_coeffs(1, 4, vr::FILTER_BOX);
    EXPECT_EQ(box->xmin[0], 0u);
    EXPECT_EQ(box->count[0], 4u);
    EXPECT_EQ(box->coeffs, (std::vector<std::int64_t>{1'048'576, 1'048'576, 1'048'576, 1'048'576}));
    // Box (0, 10.5) onto 5 pixels: scale 2.1, centres 1.05, 3.15, ...
    const auto boxed_f64 = [](std::uint32_t out, std::uint32_t in, std::uint8_t f, double b0, double b1) {
        // Asking for outputs 0 to out builds the whole axis as a single stripe.
        return vr::coeffs_stripe<vr::FilterCoeffsF64>(vr::boxed_axis(out, in, vr::filter_from_resample(f), b0, b1), 0, out);
    };
    const auto b = boxed_f64(5, 20, vr::FILTER_BILINEAR, 0.0, 10.5);
    // The bilinear window reaches one scale, 2.1, to each side and takes the inputs whose centres
    // fall inside. Output 0 covers -1.05 to 3.15, so centres 0.5, 1.5 and 2.5: three taps from 0.
    // Output 1 covers 1.05 to 5.25, so centres 1.5 to 4.5: four taps from 1.
    EXPECT_EQ(b.xmin[0], 0u);
    EXPECT_EQ(b.count[0], 3u);
    EXPECT_EQ(b.xmin[1], 1u);
    EXPECT_EQ(b.count[1], 4u);
    // The box end is rounded to single precision first.
    const auto fixed_box = vr::precompute_coeffs_boxed(1, 4, vr::kernel_box, 0.0, 0.1, 0.5);
    // A box a tenth of a sample wide must still get one tap in both number formats, or its output
    // would have no weight at all.
    const auto f64_box = boxed_f64(1, 4, vr::FILTER_BOX, 0.0, 0.1);
    EXPECT_EQ(fixed_box.count[0], 1u);
    EXPECT_EQ(f64_box.count[0], 1u);
}

// Exact values at the edges of the kernels. The box is open at -0.5 and closed at 0.5, so an input
// halfway between two outputs counts for one of them, not both. Catmull-Rom is 1 at 0 and 0 at 1,
// which is what makes same-size tables an identity.
TEST(FilterCoeffs, Kernels) {
    EXPECT_EQ(vr::kernel_lanczos3(3.0), 0.0);
    EXPECT_EQ(vr::kernel_lanczos3(-3.0), 0.0);
    // The Lanczos kernel is a product of sin(x)/x terms, so this close to 0 it divides one tiny
    // number by another and must still give exactly 1.
    EXPECT_EQ(vr::kernel_lanczos3(1e-11), 1.0);
    EXPECT_EQ(vr::kernel_box(-0.5), 0.0);
    EXPECT_EQ(vr::kernel_box(0.5), 1.0);
    EXPECT_EQ(vr::kernel_hamming(0.0), 1.0);
    EXPECT_EQ(vr::kernel_catrom(1.0), 0.0);
    EXPECT_EQ(vr::kernel_catrom(0.0), 1.0);
    EXPECT_EQ(vr::kernel_triangle(0.25), 0.75);
}

// Comparing shared pointers compares addresses, so equal means the cached table was returned and
// unequal means it was built again. Sixteen new keys fill the cache, whatever earlier tests left
// in it.
TEST(FilterCoeffs, CacheEvictsLeastRecentlyUsedAtSeventeenthKey) {
    // Holding every table keeps its memory in use. Were an evicted table freed, a rebuilt one
    // could land at the same address and pass for a cache hit.
    std::vector<std::shared_ptr<const vr::FilterCoeffs>> held;
    for (std::uint32_t i = 0; i < 16; ++i) held.push_back(vr::precompute_coeffs(1000 + i, 7, vr::FILTER_HAMMING));
    EXPECT_EQ(vr::precompute_coeffs(1000, 7, vr::FILTER_HAMMING), held[0]);  // a hit moves key 0 to the front
    held.push_back(vr::precompute_coeffs(1016, 7, vr::FILTER_HAMMING));      // evicts key 1, now the oldest
    EXPECT_EQ(vr::precompute_coeffs(1000, 7, vr::FILTER_HAMMING), held[0]);
    // This lookup must come last: it stores key 1 again and so pushes out another entry.
    EXPECT_NE(vr::precompute_coeffs(1001, 7, vr::FILTER_HAMMING), held[1]);

    // The double-precision tables are keyed on the support as well as on sizes and kernel, so 2.5
    // in place of 2.0 must not find the same table.
    const auto f1 = vr::precompute_coeffs_f64(33, 77, vr::kernel_catrom, 2.0);
    EXPECT_EQ(vr::precompute_coeffs_f64(33, 77, vr::kernel_catrom, 2.0), f1);
    EXPECT_NE(vr::precompute_coeffs_f64(33, 77, vr::kernel_catrom, 2.5), f1);
}

TEST(FilterCoeffs, CacheLookupsAreCountedOnlyWithTelemetryOn) {
    (void)vr::take_resize_cache_stats();
    // Taking the statistics also clears them, so the call before this line drops whatever earlier
    // tests counted.
    const DynamicImage src = noise(V::ImageLuma8, 41, 41);
    ASSERT_TRUE(vr::vek_resize(src, 13, 13, vr::FILTER_HAMMING, std::nullopt));
    // Both terms take the counters, so the second call sees them already cleared; the sum still
    // shows a count of either kind only partly, and zero is expected from both.
    EXPECT_EQ(vr::take_resize_cache_stats().hits + vr::take_resize_cache_stats().misses, 0u);
    zarvel::compute::set_pipeline_telemetry_enabled(true);
    // Source and result are square, so both axes ask for the same 41 to 17 table: the first lookup
    // misses and the second hits. The new size 17 keeps the 13-wide table of the first resize from
    // supplying a hit.
    ASSERT_TRUE(vr::vek_resize(src, 17, 17, vr::FILTER_HAMMING, std::nullopt));  // one table for both axes
    const auto s = vr::take_resize_cache_stats();
    zarvel::compute::set_pipeline_telemetry_enabled(false);
    EXPECT_EQ(s.misses, 1u);
    EXPECT_EQ(s.hits, 1u);
}

TEST(FilterCoeffs, TablesOverEightMegabytesAreNotCached) {
    // Halving with the bilinear filter takes about four taps per output: some 800,000 weights of 8
    // bytes and 200,000 outputs at 12 bytes come to about 8.8 million bytes, just over the
    // 8,388,608 limit.
    const auto a = vr::precompute_coeffs(200'000, 400'000, vr::FILTER_BILINEAR);
    EXPECT_GT(a->coeffs.size() * 8 + a->xmin.size() * 12, 8u * 1024 * 1024);
    // The first table is still held here, so a different address proves a second build.
    EXPECT_NE(vr::precompute_coeffs(200'000, 400'000, vr::FILTER_BILINEAR), a);
}

TEST(VekResize, SameSizeAndEmptyShortcuts) {
    const DynamicImage src = noise(V::ImageRgba8, 5, 4);
    // A resize to the same size gives back the source bytes, with no loss from premultiplying and
    // dividing again.
    EXPECT_EQ(*vr::vek_resize(src, 5, 4, vr::FILTER_LANCZOS, std::nullopt), src);
    for (V v : zarvel::test::ALL_VARIANTS) {
        const auto r = vr::vek_resize(noise(v, 3, 3), 0, 5, vr::FILTER_BILINEAR, std::nullopt);
        ASSERT_TRUE(r);
        // 16-bit L keeps its storage; the callers turn RGBA into the other byte layouts.
        EXPECT_EQ(r->variant(), v == V::ImageLuma16 ? V::ImageLuma16 : V::ImageRgba8);
        // An empty result still reports the size asked for, here 0 by 5, rather than collapsing to
        // 0 by 0.
        EXPECT_EQ(r->dimensions(), (std::pair<std::uint32_t, std::uint32_t>{0, 5}));
    }
    EXPECT_EQ(vr::vek_resize(noise(V::ImageRgba16, 6, 6), 3, 3, vr::FILTER_BICUBIC, std::nullopt)->variant(),
              V::ImageRgba8);
}

// The centre of output x maps to (x + 0.5) * 3 / 2 and is rounded down: 0.75 gives column 0 and
// 2.25 gives column 2.
TEST(VekResize, NearestThreeToTwoTakesColumnsZeroAndTwo) {
    const DynamicImage src = make_dyn(V::ImageLuma8, 3, 1, {10, 20, 30});
    EXPECT_EQ(ints(vr::vek_resize(src, 2, 1, vr::FILTER_NEAREST, std::nullopt)->as_bytes()), (std::vector<int>{10, 30}));
}

// The image is uniform, so any change comes from the alpha round trip. Colour 100 at alpha 128
// premultiplies to 50 and comes back as 50 * 255 / 128 = 99; likewise 50 becomes 49. Mode RGBa
// says the colours are premultiplied already, so they stay exact.
TEST(VekResize, AlphaLayoutsResamplePremultipliedUnlessModeSaysPlain) {
    std::vector<double> s;
    for (int i = 0; i < 16; ++i) s.insert(s.end(), {100, 50, 25, 128});
    const DynamicImage src = make_dyn(V::ImageRgba8, 4, 4, s);
    const auto pre = vr::vek_resize(src, 3, 2, vr::FILTER_BILINEAR, std::nullopt);
    const auto plain = vr::vek_resize(src, 3, 2, vr::FILTER_BILINEAR, std::string_view("RGBa"));
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(ints(pre->as_bytes().subspan(4 * i, 4)), (std::vector<int>{99, 49, 25, 128}));
        EXPECT_EQ(ints(plain->as_bytes().subspan(4 * i, 4)), (std::vector<int>{100, 50, 25, 128}));
    }
    // Colour under zero alpha premultiplies to zero.
    std::vector<double> t;
    // With alpha 0 there is nothing to divide by afterwards, so the premultiplied zeros remain and
    // the original colour is lost.
    for (int i = 0; i < 16; ++i) t.insert(t.end(), {200, 100, 50, 0});
    const auto z = vr::vek_resize(make_dyn(V::ImageRgba8, 4, 4, t), 3, 3, vr::FILTER_LANCZOS, std::nullopt);
    for (auto b : z->as_bytes()) EXPECT_EQ(b, 0);
}

TEST(VekResize, SixteenBitModesResampleValuesAndOvershootClamps) {
    // Storage holds values whatever the mode's raw byte order, so the mode name changes nothing.
    const DynamicImage src = make_dyn(V::ImageLuma16, 4, 2, {1, 258, 2000, 40000, 7, 9, 300, 65535});
    // The samples are chosen to expose a swapped byte order: read the wrong way round, 1 would be
    // 256 and 258 would be 513, giving other averages.
    const auto le = vr::vek_resize(src, 3, 3, vr::FILTER_BILINEAR, std::string_view("I;16"));
    EXPECT_EQ(le->variant(), V::ImageLuma16);
    EXPECT_NE(le->as_bytes().size(), 0u);
    for (std::string_view mode : {"I;16L", "I;16N", "I;16B"})
        EXPECT_EQ(ints(le->as_bytes()), ints(vr::vek_resize(src, 3, 3, vr::FILTER_BILINEAR, mode)->as_bytes())) << mode;
    // The halved quadrants of 1000 ... 4000 stay inside the input.
    std::vector<double> quads;
    // Each 2 by 2 quadrant has one value: 1000 and 2000 above, 3000 and 4000 below.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) quads.push_back(1000.0 * (1 + (x >= 2) + 2 * (y >= 2)));
    for (std::string_view mode : {"I;16", "I;16B", "I;16N"}) {
        // Bilinear weights are not negative, so averages cannot leave 1000 to 4000. Byte-swapped
        // input would: 1000 read the wrong way round is 59,395.
        const auto half = vr::vek_resize(make_dyn(V::ImageLuma16, 4, 4, quads), 2, 2, vr::FILTER_BILINEAR, mode);
        for (const std::uint16_t v : half->as<zarvel::raster::buffer::Luma16Buffer>()->samples()) {
            EXPECT_GE(v, 1000) << mode;
            EXPECT_LE(v, 4000) << mode;
        }
    }

    // A step upscaled with Lanczos rings above 65,535 and below 0: it clamps, never wraps.
    const std::vector<double> row{0, 0, 0, 65535, 65535, 65535};
    const auto up = vr::vek_resize(make_dyn(V::ImageLuma16, 6, 1, row), 24, 1, vr::FILTER_LANCZOS, std::nullopt);
    // The expected samples are summed from the same weights as the resize, with support 3 for
    // Lanczos. The image has one row, so the horizontal pass alone decides them.
    const auto t = vr::precompute_coeffs_f64(24, 6, vr::kernel_lanczos3, 3.0);
    const auto* out = up->as<zarvel::raster::buffer::Luma16Buffer>();
    // These record whether the sums really leave the 16-bit range on both sides; without that
    // check the test could pass while never reaching the clamp.
    bool over = false, under = false;
    for (std::size_t x = 0; x < 24; ++x) {
        double sum = 0;
        for (std::size_t k = 0; k < t->weights(x).size(); ++k) sum = sum + t->weights(x)[k] * row[t->xmin[x] + k];
        over |= sum > 65535.5;
        under |= sum < -0.5;
        // Rounding is half away from zero and comes before the clamp: -0.7 becomes -1 and then 0,
        // and 65,535.6 becomes 65,536 and then 65,535.
        const double want = std::clamp(std::trunc(sum >= 0 ? sum + 0.5 : sum - 0.5), 0.0, 65535.0);
        EXPECT_EQ(out->samples()[x], want) << x;
    }
    EXPECT_TRUE(over && under);
}

// The 8-bit resampler written plainly: both passes with 64-bit sums straight from
// the tables, premultiplying on read and unpremultiplying at the end for alpha.
std::vector<int> resample_model(const DynamicImage& src, std::uint32_t W, std::uint32_t H, std::uint8_t f, bool alpha) {
    const auto [w, h] = src.dimensions();
    const std::size_t ch = src.channels();
    const auto s = src.as_bytes();
    // The model reads the same tables as the code under test, so it checks the passes and the
    // alpha handling; an error in the tables themselves would show in the FilterCoeffs tests
    // instead.
    const auto hk = vr::precompute_coeffs(W, w, f);
    const auto vk = vr::precompute_coeffs(H, h, f);
    // Adds half of 2^22 before the shift, so the quotient rounds to nearest: a sum worth 100.5
    // gives 101. Filters with negative weights can leave the byte range, hence the clamp.
    auto fix = [](std::int64_t acc) { return static_cast<int>(std::clamp<std::int64_t>((acc + (1 << 21)) >> 22, 0, 255)); };
    // Premultiplies colour with integer rounding and passes alpha through unchanged: colour 200 at
    // alpha 128 gives (25,600 + 127) / 255 = 100.
    auto sample = [&](std::size_t x, std::size_t y, std::size_t c) {
        const int v = s[(y * w + x) * ch + c];
        if (!alpha || c == ch - 1) return v;
        return (s[(y * w + x) * ch + ch - 1] * v + 127) / 255;
    };
    // The first pass shrinks or widens the rows and keeps the source height, so the intermediate
    // image is W by h.
    std::vector<int> inter(std::size_t{W} * h * ch), out(std::size_t{W} * H * ch);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < W; ++x)
            for (std::size_t c = 0; c < ch; ++c) {
                std::int64_t acc = 0;
                for (std::size_t k = 0; k < hk->count[x]; ++k)
                    acc += hk->coeffs[hk->offset[x] + k] * sample(hk->xmin[x] + k, y, c);
                // The intermediate is rounded and clamped to a byte between the passes. Carrying
                // the full sum over, or swapping the passes, would give other bytes than the ones
                // compared.
                inter[(y * W + x) * ch + c] = fix(acc);
            }
    for (std::size_t y = 0; y < H; ++y)
        for (std::size_t x = 0; x < W; ++x) {
            int* px = &out[(y * W + x) * ch];
            for (std::size_t c = 0; c < ch; ++c) {
                std::int64_t acc = 0;
                for (std::size_t k = 0; k < vk->count[y]; ++k)
                    acc += vk->coeffs[vk->offset[y] + k] * inter[((vk->xmin[y] + k) * W + x) * ch + c];
                px[c] = fix(acc);
            }
            // Each channel is resampled by itself, so ringing can leave a colour above its alpha:
            // colour 60 at alpha 50 gives 306, cut to 255. Alpha 0 is skipped, which avoids a
            // division by zero.
            if (alpha && px[ch - 1] != 0)
                for (std::size_t c = 0; c + 1 < ch; ++c) px[c] = std::min(px[c] * 255 / px[ch - 1], 255);
        }
    return out;
}

TEST(VekResize, MatchesThePlainModel) {
    // From a 23 by 17 source these cover a single pixel, shrinking on both axes, growing on both,
    // and a narrower but taller result.
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1}, {5, 3}, {37, 29}, {8, 61}};
    for (V v : {V::ImageLuma8, V::ImageLumaA8, V::ImageRgb8, V::ImageRgba8}) {
        const DynamicImage src = noise(v, 23, 17, 11);
        const bool alpha = v == V::ImageLumaA8 || v == V::ImageRgba8;
        for (std::uint8_t f = 1; f <= 5; ++f)
            for (auto [W, H] : sizes) {
                const auto r = vr::vek_resize(src, W, H, f, std::nullopt);
                ASSERT_TRUE(r);
                EXPECT_EQ(ints(r->as_bytes()), resample_model(src, W, H, f, alpha))
                    << zarvel::raster::dynamic::layout(v).name << " f" << int(f) << " " << W << "x" << H;
            }
    }
}

// Random sizes and scale factors, up and down, odd widths and every 8-bit
// layout: the vector passes must give the plain model's bytes exactly.
TEST(VekResize, RandomShapesMatchThePlainModel) {
    std::uint32_t state = 2024;
    auto next = [&](std::uint32_t n) {
        // The generator starts from a fixed state, so each run draws the same shapes. Dropping the
        // low 8 bits before the remainder avoids their short periods.
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % n;
    };
    for (int round = 0; round < 60; ++round) {
        const V v = std::array{V::ImageLuma8, V::ImageLumaA8, V::ImageRgb8, V::ImageRgba8}[round % 4];
        const bool alpha = v == V::ImageLumaA8 || v == V::ImageRgba8;
        // The first 30 rounds use narrow sources and the rest up to 400 columns. Draws happen in
        // the order written, so adding or moving one changes the shapes of all later rounds.
        const std::uint32_t w = 1 + next(round < 30 ? 70 : 400), h = 1 + next(50);
        // Every third round makes at most 9 rows, which favours strong vertical reduction with
        // many taps per output.
        const std::uint32_t W = 1 + next(160), H = 1 + next(round % 3 == 0 ? 9 : 90);
        const std::uint8_t f = static_cast<std::uint8_t>(1 + next(5));
        const DynamicImage src = noise(v, w, h, 100 + round);
        const auto r = vr::vek_resize(src, W, H, f, std::nullopt);
        ASSERT_TRUE(r);
        EXPECT_EQ(ints(r->as_bytes()), resample_model(src, W, H, f, alpha))
            << zarvel::raster::dynamic::layout(v).name << " f" << int(f) << " " << w << "x" << h << " -> " << W
            << "x" << H;
    }
}

// Tables past the arranged layout's size take the compact one: same bytes.
TEST(VekResize, CompactWeightLayoutMatchesThePlainModel) {
    // With a limit of 0 the arranged layout is out of reach for these tables. The setting outlives
    // the test, so the old value is kept and put back at the end.
    const std::size_t saved = vr::set_arranged_weights_limit_for_testing(0);
    std::uint32_t state = 77;
    auto next = [&](std::uint32_t n) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % n;
    };
    for (int round = 0; round < 40; ++round) {
        const V v = std::array{V::ImageLuma8, V::ImageLumaA8, V::ImageRgb8, V::ImageRgba8}[round % 4];
        const bool alpha = v == V::ImageLumaA8 || v == V::ImageRgba8;
        // One row, one column, odd widths; windows of 2 to 40 taps.
        const std::uint32_t w = round % 5 == 0 ? 1 : 1 + next(300), h = round % 7 == 0 ? 1 : 1 + next(20);
        // Every third round makes at most 12 columns, so wide sources give long horizontal windows
        // there.
        const std::uint32_t W = 1 + next(round % 3 == 0 ? 12 : 200), H = 1 + next(30);
        const std::uint8_t f = static_cast<std::uint8_t>(1 + next(5));
        const DynamicImage src = noise(v, w, h, 300 + round);
        const auto r = vr::vek_resize(src, W, H, f, std::nullopt);
        ASSERT_TRUE(r);
        EXPECT_EQ(ints(r->as_bytes()), resample_model(src, W, H, f, alpha))
            << zarvel::raster::dynamic::layout(v).name << " f" << int(f) << " " << w << "x" << h << " -> " << W
            << "x" << H;
    }
    vr::set_arranged_weights_limit_for_testing(saved);
}

// Rows whose weights are built a stripe of columns at a time (the widest rows): same bytes,
// with stripes of one, seven and sixty-four outputs.
TEST(VekResize, StripedWeightsMatchThePlainModel) {
    std::uint32_t state = 5;
    auto next = [&](std::uint32_t n) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % n;
    };
    // The widths go up to 300, so a stripe of one gives each column its own table piece, while
    // stripes of 7 and 64 usually leave a shorter last piece.
    for (const std::uint32_t stripe : {1u, 7u, 64u}) {
        const std::uint32_t saved = vr::set_stripe_outputs_for_testing(stripe);
        for (int round = 0; round < 20; ++round) {
            const V v = std::array{V::ImageLuma8, V::ImageLumaA8, V::ImageRgb8, V::ImageRgba8}[round % 4];
            const bool alpha = v == V::ImageLumaA8 || v == V::ImageRgba8;
            // Even rounds have at most three rows, the case of a wide row with few rows to share
            // the cost of its weights.
            const std::uint32_t w = 1 + next(300), h = 1 + next(round % 2 == 0 ? 3 : 20);
            // Every third round keeps the height, so the vertical weights are an identity and a
            // wrong byte points to the horizontal pass.
            const std::uint32_t W = 1 + next(300), H = round % 3 == 0 ? h : 1 + next(20);
            const std::uint8_t f = static_cast<std::uint8_t>(1 + next(5));
            const DynamicImage src = noise(v, w, h, 500 + round);
            const auto r = vr::vek_resize(src, W, H, f, std::nullopt);
            ASSERT_TRUE(r);
            EXPECT_EQ(ints(r->as_bytes()), resample_model(src, W, H, f, alpha))
                << zarvel::raster::dynamic::layout(v).name << " f" << int(f) << " " << w << "x" << h << " -> " << W
                << "x" << H << " stripes of " << stripe;
        }
        vr::set_stripe_outputs_for_testing(saved);
    }
    // The boxed and window roads stripe alike.
    const DynamicImage src = noise(V::ImageRgba8, 90, 7, 3);
    // The box has fractional edges on all four sides, so the stripes must carry the box offset
    // along with the column number.
    const auto boxed = [&] {
        return *vr::vek_resize_boxed_with_parallel_pixel_threshold(src, 61, 5, vr::FILTER_LANCZOS, std::nullopt, 0,
                                                                   3.5, 1.25, 80.5, 6.0);
    };
    const auto window = [&] { return **vr::vek_resize_window(src, 4, 1, 70, 5, 130, 9, vr::FILTER_BICUBIC, {}); };
    // Both references are made before the stripe size changes. At 7 outputs a stripe, the 61
    // columns then split into eight full stripes and one of 5, and the 130 columns into eighteen
    // and one of 4.
    const DynamicImage whole_boxed = boxed(), whole_window = window();
    const std::uint32_t saved = vr::set_stripe_outputs_for_testing(7);
    EXPECT_EQ(boxed(), whole_boxed);
    EXPECT_EQ(window(), whole_window);
    vr::set_stripe_outputs_for_testing(saved);
}

// Every road of every storage kind and filter (plain, boxed, fit, and the column-first
// orders of a tall source), on the CPU and the SIMD back end, gives the whole tables' bytes
// when tables, nearest maps and bands are cut small (on one thread: the split of rows plays
// no part, and a pool hand-over per one-row band would be most of the time).
TEST(ResizeTiles, StripesAndBandsGiveTheWholeTablesBytes) {
    namespace geo = zarvel::compute::pool_cpu::ops::geometry;
    namespace cops = zarvel::compute::pool_cpu::ops;
    namespace ad = zarvel::compute::pool_simd::ops::adapters;
    using zarvel::pipeline::PipelineOp;
    using Run = zarvel::Result<DynamicImage> (*)(const DynamicImage&, const PipelineOp&, vr::ModeName);
    // The mode decides how the storage is read: the same four bytes of an RGBA pixel are four
    // channels in one mode and a single float in mode F, so storage and mode are listed in pairs.
    struct Kind {
        V v;
        std::string_view mode;
    };
    const Kind kinds[] = {{V::ImageLuma8, "L"}, {V::ImageLumaA8, "LA"}, {V::ImageRgb8, "RGB"},
                          {V::ImageRgba8, "RGBA"}, {V::ImageRgba8, "I"}, {V::ImageRgba8, "F"},
                          {V::ImageLuma16, "I;16"}};
    struct Shape {
        std::uint32_t w, h, W, H;
    };
    // Together these grow one axis while shrinking the other, shrink both, and start from a source
    // far taller than it is wide.
    const Shape shapes[] = {{23, 17, 61, 5}, {23, 17, 5, 61}, {23, 17, 9, 4}, {3, 400, 5, 40}};
    // Runs f on one thread with both limits set and restores the old values before returning. The
    // result is complete by then, so later comparisons do not depend on the limits.
    const auto cut = [](std::uint32_t stripe, std::size_t band, auto&& f) {
        const std::uint32_t s = vr::set_stripe_outputs_for_testing(stripe);
        const std::size_t b = vr::set_band_rows_for_testing(band);
        auto r = serially(f);
        vr::set_stripe_outputs_for_testing(s);
        vr::set_band_rows_for_testing(b);
        return r;
    };
    for (const Kind& k : kinds)
        for (const Shape& s : shapes) {
            const DynamicImage src = noise(k.v, s.w, s.h, s.w * 31 + s.h);
            for (std::uint8_t f = 0; f <= 5; ++f) {
                // Each operation is paired with its two entry points, CPU first and SIMD second;
                // the failure message relies on that order.
                const std::pair<PipelineOp, std::array<Run, 2>> roads[] = {
                    {PipelineOp::Resize{f, s.W, s.H}, {geo::execute_resize, ad::simd_resize}},
                    {PipelineOp::ResizeBox{f, s.W, s.H, 1.5, 0.75, s.w - 2.25, s.h - 0.5},
                     {geo::execute_resize, ad::simd_resize}},
                    {PipelineOp::Fit{f, s.W, s.H, 0.1, 0.3, 0.7}, {cops::cpu_execute_fit, ad::simd_fit}},
                };
                for (const auto& [op, runs] : roads)
                    for (const Run run : runs) {
                        // The largest limits leave everything in one piece. The reference is made
                        // anew for each back end, so each is compared with itself and differences
                        // between the two are not judged here.
                        const auto whole = cut(UINT32_MAX, SIZE_MAX, [&] { return run(src, op, k.mode); });
                        for (const auto& [stripe, band] : {std::pair<std::uint32_t, std::size_t>{1, 1}, {7, 3}}) {
                            const auto tiled = cut(stripe, band, [&] { return run(src, op, k.mode); });
                            const std::string where = std::string(k.mode) + " " + std::to_string(s.w) + "x" +
                                                      std::to_string(s.h) + " -> " + std::to_string(s.W) + "x" +
                                                      std::to_string(s.H) + " f" + std::to_string(f) + " road " +
                                                      std::string(op.name()) +
                                                      (run == runs[1] ? " simd" : " cpu") + " stripe " +
                                                      std::to_string(stripe);
                            // Cutting the work must not change whether a road succeeds either;
                            // when both runs fail there are no bytes to compare.
                            ASSERT_EQ(whole.has_value(), tiled.has_value()) << where;
                            if (whole) {
                                EXPECT_EQ(*tiled, *whole) << where;
                            }
                        }
                    }
            }
        }
}

TEST(VekResize, SerialAndParallelAgree) {
    for (V v : {V::ImageLuma8, V::ImageLumaA8, V::ImageRgb8, V::ImageRgba8}) {
        // The size is large and odd on both axes, so splitting the rows among threads gives uneven
        // shares.
        const DynamicImage src = noise(v, 731, 419, 7);
        for (std::uint8_t f = 0; f <= 5; ++f) {
            const auto par = vr::vek_resize(src, 300, 1001, f, std::nullopt);
            const auto ser = serially([&] { return vr::vek_resize(src, 300, 1001, f, std::nullopt); });
            ASSERT_TRUE(par && ser);
            EXPECT_EQ(*par, *ser) << int(f);
        }
        // The boxed resampler's threshold picks serial or parallel passes.
        const auto a = vr::vek_resize_boxed_with_parallel_pixel_threshold(src, 120, 80, vr::FILTER_BICUBIC,
                                                                          std::nullopt, 0, 3.5, 7.25, 700.0, 400.0);
        // No image has UINT64_MAX pixels, so this run stays serial, while the threshold of 0 in
        // the run before it is met by any size.
        const auto b = vr::vek_resize_boxed_with_parallel_pixel_threshold(
            src, 120, 80, vr::FILTER_BICUBIC, std::nullopt, UINT64_MAX, 3.5, 7.25, 700.0, 400.0);
        EXPECT_EQ(*a, *b);
    }
}

// The two passes run in bands of output rows: at band boundaries (one row,
// one short of a band, a band, one over, several) every layout, with and
// without premultiplied alpha, up and down, boxed or not, on every CPU level,
// gives the bytes of one whole-image band and of the plain model.
TEST(VekResize, BandsMatchTheWholeImage) {
    namespace cf = zarvel::compute::cpu_features;
    constexpr std::size_t BAND = 8;
    const zarvel::test::ScopedCpuLevel found;
    for (cf::CpuLevel level : {cf::CpuLevel::Avx2, cf::CpuLevel::Sse41, cf::CpuLevel::Plain}) {
        cf::cap_level_for_testing(level);
        for (V v : {V::ImageLuma8, V::ImageLumaA8, V::ImageRgb8, V::ImageRgba8}) {
            const bool alpha = v == V::ImageLumaA8 || v == V::ImageRgba8;
            for (vr::ModeName mode : {vr::ModeName{}, vr::ModeName{"RGBa"}}) {
                // RGBa turns off premultiplication, which means nothing for a layout without
                // alpha, so that pair would repeat the plain run.
                if (mode && !alpha) continue;
                // One source is shorter than a band and the other spans five, so bands read both
                // overlapping and well separated source rows.
                for (std::uint32_t h : {5u, 40u}) {
                    const DynamicImage src = noise(v, 37, h, 5 + h);
                    for (std::uint32_t H : {1u, 7u, 8u, 9u, 25u}) {
                        // Lanczos has a wide window with negative weights and bilinear a narrow
                        // one without, so neighbouring bands share different numbers of source
                        // rows.
                        for (std::uint8_t f : {vr::FILTER_LANCZOS, vr::FILTER_BILINEAR}) {
                            // A band of SIZE_MAX rows takes in the whole result. The value
                            // returned here is the setting from before the test.
                            const std::size_t prev = vr::set_band_rows_for_testing(SIZE_MAX);
                            const auto whole = vr::vek_resize(src, 29, H, f, mode);
                            const auto whole_box = vr::vek_resize_boxed_with_parallel_pixel_threshold(
                                src, 29, H, f, mode, 0, 1.5, 2.25, 33.0, h - 1.5);
                            // The return value is ignored, as it is the SIZE_MAX set above;
                            // restoring from it would lose the original setting.
                            vr::set_band_rows_for_testing(BAND);
                            const auto banded = vr::vek_resize(src, 29, H, f, mode);
                            const auto banded_box = vr::vek_resize_boxed_with_parallel_pixel_threshold(
                                src, 29, H, f, mode, 0, 1.5, 2.25, 33.0, h - 1.5);
                            // The setting is restored before the assertion, which leaves the test
                            // at once when it fails.
                            vr::set_band_rows_for_testing(prev);
                            ASSERT_TRUE(whole && banded && whole_box && banded_box);
                            const auto where = std::string(zarvel::raster::dynamic::layout(v).name) + " " +
                                               std::string(mode.value_or("-")) + " h" + std::to_string(h) + " H" +
                                               std::to_string(H) + " f" + std::to_string(f) + " level " +
                                               cf::level_name(level);
                            EXPECT_EQ(*banded, *whole) << where;
                            EXPECT_EQ(*banded_box, *whole_box) << where;
                            // The model premultiplies for layouts with alpha, so it describes the
                            // run without a mode and not the RGBa one.
                            if (!mode) {
                                EXPECT_EQ(ints(banded->as_bytes()), resample_model(src, 29, H, f, alpha)) << where;
                            }
                        }
                    }
                }
            }
        }
    }
}

// A window resized where it lies gives the bytes of its crop resized, for every
// layout with and without premultiplied alpha, windows touching each edge, bands
// boundaries included; the roads it leaves to the crop are declined.
TEST(VekResize, WindowMatchesTheCropResized) {
    struct Win {
        std::uint32_t l, u, w, h;
    };
    // On the 41 by 30 source these are the whole image, an inner window, one ending at the right
    // and bottom edges (10 + 31 and 9 + 21), the last row, and the last column. A read past the
    // window would pick up neighbours that the crop does not have.
    const Win wins[] = {{0, 0, 41, 30}, {3, 5, 30, 20}, {10, 9, 31, 21}, {0, 29, 41, 1}, {40, 0, 1, 30}};
    // With bands of 4 rows, the output heights 3, 9 and 41 give less than a band, two bands and a
    // row, and ten bands and a row.
    const std::size_t prev = vr::set_band_rows_for_testing(4);
    for (V v : {V::ImageLuma8, V::ImageLumaA8, V::ImageRgb8, V::ImageRgba8}) {
        const DynamicImage src = noise(v, 41, 30, 9);
        for (vr::ModeName mode : {vr::ModeName{}, vr::ModeName{"RGBa"}}) {
            for (const Win& c : wins) {
                const DynamicImage cropped = *src.crop_imm(c.l, c.u, c.w, c.h);
                for (auto [W, H] : {std::pair{17u, 3u}, std::pair{29u, 9u}, std::pair{50u, 41u}}) {
                    for (std::uint8_t f : {vr::FILTER_BILINEAR, vr::FILTER_LANCZOS, vr::FILTER_BOX}) {
                        const auto win = vr::vek_resize_window(src, c.l, c.u, c.w, c.h, W, H, f, mode);
                        // The result has two levels: the outer one is empty when the window road
                        // declines the case, the inner one holds the image or an error. Both must
                        // be checked before the image is read.
                        ASSERT_TRUE(win && *win);
                        EXPECT_EQ(**win, *vr::vek_resize(cropped, W, H, f, mode))
                            << zarvel::raster::dynamic::layout(v).name << " " << c.l << "," << c.u << " " << W << "x"
                            << H << " f" << int(f);
                    }
                }
            }
        }
    }
    vr::set_band_rows_for_testing(prev);
    const DynamicImage src = noise(V::ImageRgb8, 41, 30);
    // Declined in turn: the nearest filter, a result of the window's own size, a window past the
    // right edge (30 + 20 over 41), an empty window, float samples, and 16-bit storage. A caller
    // must be ready to crop and resize instead.
    EXPECT_FALSE(vr::vek_resize_window(src, 0, 0, 20, 20, 10, 10, vr::FILTER_NEAREST, std::nullopt));
    EXPECT_FALSE(vr::vek_resize_window(src, 0, 0, 20, 20, 20, 20, vr::FILTER_LANCZOS, std::nullopt));
    EXPECT_FALSE(vr::vek_resize_window(src, 30, 0, 20, 20, 10, 10, vr::FILTER_LANCZOS, std::nullopt));
    EXPECT_FALSE(vr::vek_resize_window(src, 0, 0, 0, 20, 10, 10, vr::FILTER_LANCZOS, std::nullopt));
    EXPECT_FALSE(vr::vek_resize_window(noise(V::ImageRgba8, 8, 8), 0, 0, 8, 8, 4, 4, vr::FILTER_LANCZOS,
                                       std::string_view("F")));
    EXPECT_FALSE(vr::vek_resize_window(noise(V::ImageRgb16, 8, 8), 0, 0, 8, 8, 4, 4, vr::FILTER_LANCZOS,
                                       std::nullopt));
}

TEST(VekResizeBoxed, ShortcutsAndTrimmedRows) {
    const DynamicImage src = noise(V::ImageRgba8, 120, 80);
    EXPECT_EQ(*vr::vek_resize_boxed_with_parallel_pixel_threshold(src, 120, 80, vr::FILTER_LANCZOS, std::nullopt, 0,
                                                                  0, 0, 120, 80),
              src);
    // A whole-pixel box at the output size is a crop, except where alpha is premultiplied.
    const auto crop = *src.crop_imm(10, 20, 100, 50);
    EXPECT_EQ(*vr::vek_resize_boxed_with_parallel_pixel_threshold(src, 100, 50, vr::FILTER_LANCZOS,
                                                                  std::string_view("RGBa"), 0, 10, 20, 110, 70),
              crop);
    // Nearest copies whole pixels and blends nothing, so the crop shortcut holds for RGBA without
    // a mode as well.
    EXPECT_EQ(*vr::vek_resize_boxed_with_parallel_pixel_threshold(src, 100, 50, vr::FILTER_NEAREST, std::nullopt, 0,
                                                                  10, 20, 110, 70),
              crop);
    // Low alpha makes the round trip visible: colour 100 at alpha 3 premultiplies to 1 and returns
    // as 1 * 255 / 3 = 85. A plain crop would have kept 100.
    std::vector<double> px(4 * 110 * 70);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i] = 100;
        px[i + 3] = 3;
    }
    const auto rgba = vr::vek_resize_boxed_with_parallel_pixel_threshold(
        make_dyn(V::ImageRgba8, 110, 70, px), 100, 50, vr::FILTER_BILINEAR, std::nullopt, 0, 10, 20, 110, 70);
    EXPECT_EQ(ints(rgba->as_bytes().subspan(0, 4)), (std::vector<int>{85, 0, 0, 3}));

    // Trimming the horizontal pass to the rows the vertical pass reads changes nothing.
    const DynamicImage tall = noise(V::ImageLuma8, 100, 1000);
    const auto part = vr::vek_resize_boxed_with_parallel_pixel_threshold(tall, 50, 5, vr::FILTER_BILINEAR,
                                                                         std::nullopt, 0, 0, 0, 100, 10);
    // The box covers rows 0 to 10 at scale 2, so the last output is centred at 9 and its window
    // reaches 11. It thus reads row 10, just outside the box, and the head needs 11 rows rather
    // than 10.
    const auto head = *tall.crop_imm(0, 0, 100, 11);
    const auto from_head = vr::vek_resize_boxed_with_parallel_pixel_threshold(head, 50, 5, vr::FILTER_BILINEAR,
                                                                              std::nullopt, 0, 0, 0, 100, 10);
    EXPECT_EQ(*part, *from_head);
}

// No entry reads a sample of an empty source or writes one of an empty result (the
// sanitized suite sees any that does): every layout, filter and mode gives zeros.
TEST(VekResizeBoxed, EmptySidesGiveZeros) {
    using Size = std::pair<std::uint32_t, std::uint32_t>;
    for (V v : zarvel::test::ALL_VARIANTS) {
        for (const auto& [w, h] : {Size{0, 7}, Size{3, 0}, Size{0, 0}, Size{3, 7}}) {
            const DynamicImage src = w && h ? noise(v, w, h) : make_dyn(v, w, h, {});
            for (const auto& [ow, oh] : {Size{15, 1}, Size{0, 1}, Size{15, 0}}) {
                // When neither side is empty the result is an ordinary image, for which zeros are
                // not expected.
                if (w && h && ow && oh) continue;
                for (std::uint8_t f = vr::FILTER_NEAREST; f <= vr::FILTER_HAMMING; ++f) {
                    const std::string where = std::to_string(static_cast<int>(v)) + " " + std::to_string(w) + "x" +
                                              std::to_string(h) + " to " + std::to_string(ow) + "x" +
                                              std::to_string(oh) + " filter " + std::to_string(f);
                    for (const vr::ModeName mode : {vr::ModeName{}, vr::ModeName{"I;16B"}, vr::ModeName{"F"}}) {
                        const auto boxed = vr::vek_resize_boxed_with_parallel_pixel_threshold(
                            src, ow, oh, f, mode, 0, 0.0, 0.0, w, h);
                        ASSERT_TRUE(boxed) << where;
                        EXPECT_EQ(boxed->dimensions(), (Size{ow, oh})) << where;
                        // This holds trivially for a result without bytes, where the size check
                        // does the work; for 15 by 1 from an empty source it demands real zeros.
                        EXPECT_TRUE(std::ranges::all_of(boxed->as_bytes(), [](std::uint8_t b) { return b == 0; }))
                            << where;
                    }
                    if (v != V::ImageLuma16) continue;
                    // Tries the 16-bit entry without a box and with one that has height 7 but no
                    // width, which is empty even when the source is not.
                    for (const auto box : {std::optional<vr::ResizeBox>{}, std::optional(vr::ResizeBox{0.0, 0.0, 0.0, 7.0})}) {
                        const auto r = vr::vek_resize_luma16(src, ow, oh, f, "I;16B", box);
                        ASSERT_TRUE(r) << where;
                        EXPECT_EQ(r->variant(), V::ImageLuma16) << where;
                        EXPECT_EQ(r->dimensions(), (Size{ow, oh})) << where;
                        EXPECT_TRUE(std::ranges::all_of(r->as_bytes(), [](std::uint8_t b) { return b == 0; })) << where;
                    }
                }
            }
        }
    }
}

TEST(VekResizeBoxed, FloatPathStoresNegativeZeroAsZero) {
    // The first row is all negative zeros. The second averages in pairs, so a wrong element order
    // would show as well.
    std::vector<float> f{-0.0f, -0.0f, -0.0f, -0.0f, 1.5f, 2.5f, -3.0f, 4.0f};
    std::vector<std::uint8_t> bytes(f.size() * 4);
    // The float bytes are copied into a four-channel byte image, one pixel per float; mode F makes
    // the resize read them as floats again.
    std::memcpy(bytes.data(), f.data(), bytes.size());
    const auto src = *vr::raw_to_dynamic_owned(bytes, 4, 2, 4);
    const auto r = vr::vek_resize_boxed_with_parallel_pixel_threshold(src, 2, 2, vr::FILTER_BOX,
                                                                      std::string_view("F"), 0, 0, 0, 4, 2);
    float out[4];
    std::memcpy(out, r->as_bytes().data(), 16);
    // The bits are compared because -0.0 and 0.0 are equal as floats, and an ordinary comparison
    // would miss the sign.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(out[0]), 0u);
    EXPECT_EQ(out[2], 2.0f);   // (1.5 + 2.5) / 2
    EXPECT_EQ(out[3], 0.5f);   // (-3 + 4) / 2
}

TEST(VekResize, AlphaHelpers) {
    // The round trip loses precision: 200 at alpha 128 becomes 100 and returns as 100 * 255 / 128
    // = 199. Colour at alpha 0 is gone for good, and at alpha 255 it is exact.
    const DynamicImage src = make_dyn(V::ImageLumaA8, 3, 1, {200, 128, 255, 0, 10, 255});
    const auto pre = vr::premultiply_alpha(src);
    EXPECT_EQ(ints(pre.as_bytes()), (std::vector<int>{100, 128, 0, 0, 10, 255}));
    const auto un = vr::unpremultiply_alpha(pre);
    EXPECT_EQ(ints(un.as_bytes()), (std::vector<int>{199, 128, 0, 0, 10, 255}));
    const DynamicImage rgb = noise(V::ImageRgb8, 2, 2);
    // A layout without alpha passes through unchanged.
    EXPECT_EQ(vr::premultiply_alpha(rgb), rgb);
}

// Every (colour, alpha) pair, four times over in different channels of an image of several
// blocks: premultiplication is a / 255 * c + 0.5 truncated in doubles, and its inverse is
// min(c 255 / a, 255), colours kept where alpha is 0.
TEST(VekResize, AlphaHelpersOnEveryBytePair) {
    std::vector<std::uint8_t> px;
    // The 4 * 65,536 pixels fill 512 by 512. The first channel meets each colour with each alpha,
    // the second runs the colours backwards, and the third flips low bits by round, so a vector
    // lane that mixes up channels gives wrong bytes.
    for (std::uint32_t i = 0; i < 4 * 65536; ++i) {
        const std::uint32_t c = i % 256, a = i / 256 % 256;
        px.insert(px.end(), {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(255 - c),
                             static_cast<std::uint8_t>(c ^ (i >> 16)), static_cast<std::uint8_t>(a)});
    }
    const DynamicImage src = make_dyn(V::ImageRgba8, 512, 512, std::vector<double>(px.begin(), px.end()));
    // Both helpers start from the raw source, so the inverse also meets colours above their alpha,
    // which premultiplied data would not contain. The images are named because the spans below
    // point into them.
    const DynamicImage premultiplied = vr::premultiply_alpha(src), unpremultiplied = vr::unpremultiply_alpha(src);
    const auto pre = premultiplied.as_bytes(), un = unpremultiplied.as_bytes();
    ASSERT_EQ(pre.size(), px.size());
    ASSERT_EQ(un.size(), px.size());
    for (std::size_t i = 0; i < px.size(); ++i) {
        // Pixels start at multiples of 4, so setting the two low bits gives the index of the
        // pixel's alpha byte: 5 leads to 7.
        const std::size_t alpha = i | 3;
        // The division comes before the multiplication, as in the stated rule; in doubles the
        // other order can round differently near a half.
        const double x = static_cast<double>(px[alpha]) / 255.0;
        const double product = x * px[i];
        const auto rounded = static_cast<std::uint32_t>(product + 0.5);
        const std::uint32_t a = px[alpha];
        ASSERT_EQ(pre[i], i == alpha ? a : std::min<std::uint32_t>(rounded, 255)) << i;
        // Colour 200 at alpha 100 would be 510 and is cut to 255.
        ASSERT_EQ(un[i], i == alpha || a == 0 ? px[i] : std::min<std::uint32_t>(px[i] * 255u / a, 255)) << i;
    }
}

TEST(VekResize, IntoWindowDeclinesWrongDestination) {
    const DynamicImage src = noise(V::ImageRgba8, 9, 7);
    // The buffer is one byte short of the 48 that 4 by 3 pixels need, and its fill value shows
    // whether anything was written before the refusal.
    std::vector<std::uint8_t> dst(4 * 4 * 3 - 1, 0xAB);
    EXPECT_FALSE(vr::vek_resize_rgbx_into_window(src, 4, 3, vr::FILTER_BICUBIC, dst));
    for (auto b : dst) EXPECT_EQ(b, 0xAB);
    dst.resize(4 * 4 * 3);
    ASSERT_TRUE(vr::vek_resize_rgbx_into_window(src, 4, 3, vr::FILTER_BICUBIC, dst));
    // The comparison names mode RGBX, because an RGBA source without a mode would be resampled
    // premultiplied and give other colours.
    const auto plain = vr::vek_resize(src, 4, 3, vr::FILTER_BICUBIC, std::string_view("RGBX"));
    EXPECT_EQ(ints(std::span<const std::uint8_t>(dst)), ints(plain->as_bytes()));
}

}  // namespace vek_resize_test
