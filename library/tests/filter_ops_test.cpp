// The filter operations: their checks and messages, the records they append,
// and the pixels of the mode filter and the unsharp mask.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "compute/pool_cpu/ops/blur.hpp"
#include "compute/pool_cpu/ops/mode_filter.hpp"
#include "compute/pool_cpu/ops/unsharp_blend.hpp"
#include "filter_test_util.hpp"
#include "image_model_test_util.hpp"
#include "ops/filter.hpp"

namespace filter_ops_test {

using namespace zarvel;
using namespace zarvel::test;
namespace of = ops::filter;
using P = pipeline::PipelineOp;
using error::VekErrorKind;

// The tests using this helper look at records, errors and acceptance, not at pixels, so the small
// default size is enough.
image::Image new_image(const char* mode, std::uint32_t w = 4, std::uint32_t h = 3) {
    auto im = image::Image::new_(w, h, mode, 0);
    EXPECT_TRUE(im) << mode;
    return *im;
}

// The bytes are taken by value and moved on, so a caller can pass a named vector and still use it
// afterwards.
image::Image from_bytes(const char* mode, std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> bytes) {
    auto im = image::Image::frombytes_with_data(mode, w, h, std::move(bytes));
    EXPECT_TRUE(im) << mode;
    return *im;
}

// Fills the palette structure by hand, which lets a test set the palette alpha directly. The alpha
// is empty unless given.
image::Image paletted(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> indices,
                      std::vector<std::uint8_t> palette, std::vector<std::uint8_t> alpha = {}) {
    image::PalettedData d;
    d.width = w;
    d.height = h;
    d.indices = std::make_shared<const std::vector<std::uint8_t>>(std::move(indices));
    d.palette = std::move(palette);
    d.palette_alpha = std::move(alpha);
    d.index_image = std::make_shared<image::DynamicCell>();
    return image::Image(std::move(d));
}

// A copy of the newest record of a filter's result, when it is a T.
template <class T>
std::optional<T> last(const Result<image::Image>& r) {
    // A failed result and a newest record of another type both give nullopt, so one ASSERT_TRUE on
    // the return value covers both. The record is copied out because callers pass temporary
    // results that end with the statement.
    if (!r) return std::nullopt;
    const T* op = newest_op<T>(*r);
    return op ? std::optional<T>(*op) : std::nullopt;
}

// "" when accepted, else the message.
template <class R>
std::string outcome(const R& r) {
    // Acceptance and refusal become one string, so a table row needs a single expected value.
    return r ? std::string() : r.error().message();
}

// Covers the same kind of rules as the table over mode strings, but here the mode is taken from a
// real image.
TEST(FilterOps, ValidateFilterReadsTheImageMode) {
    struct Case {
        const char* mode;
        const char* name;
        const char* error;
    };
    const Case cases[] = {
        {"P", "Mode", ""},
        {"P", "Kernel", "cannot filter palette images"},
        {"P", "UnsharpMask", "image has wrong mode"},
        {"F", "Mode", "image has wrong mode"},
        {"F", "MinFilter", ""},
        {"PA", "BoxBlur", ""},
        {"PA", "GaussianBlur", "image has wrong mode"},
        {"I", "MaxFilter", ""},
        {"I;16", "Kernel", ""},
        {"1", "UnsharpMask", "image has wrong mode"},
        {"RGBX", "UnsharpMask", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(of::validate_filter(new_image(c.mode), c.name)), c.error) << c.mode << " " << c.name;
    }
}

// Each predefined name must yield a record of the right kernel size, and the coefficients are
// spot-checked for two of them.
TEST(FilterOps, NamedKernels) {
    const auto im = new_image("RGB");
    const auto b = last<P::Filter5x5>(of::filter(im, "BLUR"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->scale, 16.0f);
    // Index 6 is row 1, column 1, just inside the border, and index 5 is row 1, column 0, on it.
    // The border of a 5 x 5 kernel has 16 cells, which agrees with the scale of 16.
    EXPECT_EQ(b->kernel[6], 0.0f);
    EXPECT_EQ(b->kernel[5], 1.0f);
    const auto emboss = last<P::Filter3x3>(of::filter(im, "EMBOSS"));
    ASSERT_TRUE(emboss);
    EXPECT_EQ(emboss->offset, 128.0f);
    // The coefficients add up to 0, so a flat area contributes nothing and ends at the offset,
    // 128.
    EXPECT_EQ(emboss->kernel, (pipeline::Kernel3{-1, 0, 0, 0, 1, 0, 0, 0, 0}));
    for (const char* name : {"SMOOTH_MORE"}) EXPECT_TRUE(last<P::Filter5x5>(of::filter(im, name)));
    for (const char* name : {"CONTOUR", "DETAIL", "EDGE_ENHANCE", "EDGE_ENHANCE_MORE", "FIND_EDGES", "SHARPEN",
                             "SMOOTH"}) {
        EXPECT_TRUE(last<P::Filter3x3>(of::filter(im, name))) << name;
    }
    // Names are case-sensitive: "BLUR" is known and "blur" is not. The error kind differs from the
    // ValueError used for a bad mode.
    expect_error(of::filter(im, "blur"), VekErrorKind::NotImplementedError, "Filter 'blur' not yet implemented");
    // The mode comes before the name.
    expect_value_error(of::filter(new_image("P"), "BLUR"), "cannot filter palette images");
    // Both the mode and the name are bad here, and the mode's message wins.
    expect_value_error(of::filter(new_image("F"), "nonsense"), "image has wrong mode");
}

TEST(FilterOps, KernelFilter) {
    const auto im = new_image("L");
    const std::vector<double> ones(9, 1.0);
    // With no coefficients every cell becomes 1, and with no scale the sum of the coefficients is
    // used, here 9.
    const auto absent = of::kernel_filter(im, std::nullopt, std::nullopt, 0.0, 3, 3);
    ASSERT_TRUE(absent);
    const auto f = last<P::Filter3x3>(absent);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kernel, (pipeline::Kernel3{1, 1, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(f->scale, 9.0f);
    // An explicit scale of 0 is stored as given. Only an absent scale is replaced by the sum,
    // which would have been 9.
    const auto zero = last<P::Filter3x3>(of::kernel_filter(im, ones, 0.0, 0.0, 3, 3));
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->scale, 0.0f);
    // Coefficients, scale and offset are stored in single precision.
    std::vector<double> k25(25, 0.1);
    // The offset 1e300 is beyond the range of float, so it is accepted and stored as infinity
    // instead of being refused.
    const auto f5 = last<P::Filter5x5>(of::kernel_filter(im, k25, std::nullopt, 1e300, 5, 5));
    ASSERT_TRUE(f5);
    EXPECT_EQ(f5->kernel[24], 0.1f);
    double sum = 0.0;
    // The sum is built term by term because repeated addition of 0.1 can differ in its last bits
    // from 25 * 0.1.
    for (int i = 0; i < 25; ++i) sum += 0.1;
    EXPECT_EQ(f5->scale, static_cast<float>(sum));  // the sum in double precision, then rounded
    EXPECT_TRUE(std::isinf(f5->offset));

    // The size is checked even when no coefficients are given; neither a mixed 3 x 5 nor an even 4
    // x 4 is accepted.
    expect_value_error(of::kernel_filter(im, std::nullopt, std::nullopt, 0.0, 3, 5), "bad kernel size");
    expect_value_error(of::kernel_filter(im, std::nullopt, std::nullopt, 0.0, 4, 4), "bad kernel size");
    const std::vector<double> ten(10, 1.0);
    // The count must match exactly. Ten values for nine cells are refused with the same message as
    // too few.
    expect_value_error(of::kernel_filter(im, ten, std::nullopt, 0.0, 3, 3), "not enough coefficients in kernel");
    // Mode, size and count are all wrong here, and the mode is reported first.
    expect_value_error(of::kernel_filter(new_image("P"), ten, std::nullopt, 0.0, 4, 4), "cannot filter palette images");

    // Without a count there is nothing to compare, so any size passes this check, even 7 x 7,
    // which kernel_filter itself has not been shown to take.
    EXPECT_TRUE(of::kernel_validate_coefficients(std::nullopt, 7, 7));
    EXPECT_TRUE(of::kernel_validate_coefficients(12, 3, 4));
    // A zero side makes the product 0, which a count of 0 matches.
    EXPECT_TRUE(of::kernel_validate_coefficients(0, 0, 0xFFFF'FFFFu));
    // The product is 2^32, one more than 32 bits can hold. A count of 1 matches neither that value
    // nor the 0 it would wrap to.
    expect_value_error(of::kernel_validate_coefficients(1, 0x1'0000u, 0x1'0000u), "not enough coefficients in kernel");
}

// Equal radii keep one Gaussian record, while unequal ones are turned into a three-pass box blur
// with a separate radius for each axis.
TEST(FilterOps, GaussianBlurLowering) {
    const auto im = new_image("RGB");
    const auto g = last<P::GaussianBlur>(of::gaussian_blur(im, 2.0, 2.0));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->radius, 2.0f);
    // The radii are compared after rounding to float. Near 2 floats are about 2.4e-7 apart, so
    // 2.0000000001 becomes 2.0f and counts as equal.
    const auto same = last<P::GaussianBlur>(of::gaussian_blur(im, 2.0, 2.0000000001));
    ASSERT_TRUE(same);
    EXPECT_EQ(same->radius, 2.0f);
    const auto xy = last<P::BoxBlurXY>(of::gaussian_blur(im, 1.0, 3.0));
    ASSERT_TRUE(xy);
    // With the fraction weighing the outermost samples, a box of radius 0.25 has variance 2 * 0.25
    // / 1.5 = 1/3, and three passes add up to 1, the square of radius 1. For radius 3 each pass
    // has variance 17.5 / 5.8333 = 3, which makes 9.
    EXPECT_EQ(xy->radius_x, 0.25f);
    EXPECT_EQ(xy->radius_y, 2.4166667f);
    EXPECT_EQ(xy->passes, 3u);
    // Each axis is converted alone: radius 0 stays 0, and -2 gives the 1.375 that belongs to 2.
    const auto zero = last<P::BoxBlurXY>(of::gaussian_blur(im, 0.0, -2.0));
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->radius_x, 0.0f);
    EXPECT_EQ(zero->radius_y, 1.375f);
    // "PA" and "P" are both refused, but with different messages.
    expect_value_error(of::gaussian_blur(new_image("PA"), 1.0, 1.0), "image has wrong mode");
    expect_value_error(of::gaussian_blur(new_image("P"), 1.0, 1.0), "cannot filter palette images");
}

TEST(FilterOps, BoxBlurLowering) {
    const auto im = new_image("L");
    // Gives nullopt when the blur was recorded as BoxBlurXY, so the comparisons below check the
    // record type along with the radius.
    auto whole = [&](double rx, double ry) -> std::optional<std::uint32_t> {
        const auto b = last<P::BoxBlur>(of::box_blur(im, rx, ry));
        return b ? std::optional(b->radius) : std::nullopt;
    };
    EXPECT_EQ(whole(2, 2), 2u);
    EXPECT_EQ(whole(-0.0, 0.0), 0u);
    // 2^32 does not fit the integer radius and is capped at 2^32 - 1. The next line uses 2^32 -
    // 256, the largest float below 2^32, which must stay exact.
    EXPECT_EQ(whole(4294967296.0, 4294967296.0), 0xFFFF'FFFFu);
    EXPECT_EQ(whole(4294967040.0, 4294967040.0), 4294967040u);
    const auto xy = last<P::BoxBlurXY>(of::box_blur(im, 1.5, 1.5));
    ASSERT_TRUE(xy);
    EXPECT_EQ(xy->radius_x, 1.5f);
    EXPECT_EQ(xy->passes, 1u);
    // A whole radius this far past the 32-bit range is no longer capped; it is kept as a float in
    // the BoxBlurXY record.
    const auto big = last<P::BoxBlurXY>(of::box_blur(im, 1e10, 1e10));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->radius_y, 1e10f);
    // Whole radii alone are not enough for the integer record: they must also be equal.
    EXPECT_TRUE(last<P::BoxBlurXY>(of::box_blur(im, 2, 3)));
    const double inf = std::numeric_limits<double>::infinity();
    // 1e39 is finite as a double but exceeds the largest float, about 3.4e38, so it is refused
    // like infinity. NaN is refused as well.
    for (auto [rx, ry] : {std::pair{-1.0, 1.0}, {1.0, -1e-50}, {inf, 1.0}, {1.0, std::nan("")}, {1e39, 1.0}}) {
        // -1e-50 rounds to -0.0 in single precision and passes.
        const auto r = of::box_blur(im, rx, ry);
        // This comparison is false for NaN, so the NaN pair goes to the refusal branch as
        // intended.
        if (ry == -1e-50) EXPECT_TRUE(r);
        else expect_value_error(r, "radius must be >= 0");
    }
    // The mode comes first.
    expect_value_error(of::box_blur(new_image("F"), -1, -1), "image has wrong mode");
}

TEST(FilterOps, RankFilterChecks) {
    // The two argument helpers narrow a signed 64-bit number to 32 bits. Negative values are a
    // ValueError, values of 2^32 and up an OverflowError.
    EXPECT_EQ(*of::rank_size_argument(3), 3u);
    expect_value_error(of::rank_size_argument(-1), "bad kernel size");
    expect_error(of::rank_size_argument(std::int64_t{1} << 32), VekErrorKind::OverflowError,
                 "Python int too large to convert to C ssize_t");
    // The largest 32-bit value passes here; whether it suits the window is decided later, in
    // rank_filter.
    EXPECT_EQ(*of::rank_argument(0xFFFF'FFFF), 0xFFFF'FFFFu);
    expect_value_error(of::rank_argument(-1), "bad rank value");
    expect_error(of::rank_argument(std::int64_t{1} << 40), VekErrorKind::OverflowError,
                 "Python int too large to convert to C ssize_t");

    const auto im = new_image("RGB");
    EXPECT_EQ(last<P::MinFilter>(of::min_filter(im, 3))->size, 3u);
    EXPECT_EQ(last<P::MaxFilter>(of::max_filter(im, 1))->size, 1u);
    // 65535 is the largest size accepted. Its window has 4294836225 cells, which still fits 32
    // bits, whereas 65537 squared would be 4295098369.
    EXPECT_EQ(last<P::MedianFilter>(of::median_filter(im, 65535))->size, 65535u);
    const auto rank = last<P::RankFilter>(of::rank_filter(im, 3, 8));
    ASSERT_TRUE(rank);
    EXPECT_EQ(rank->rank, 8u);
    // Valid ranks run from 0 to size * size - 1, here 8. The operation refuses 9, although the
    // executor clamps the same rank when it is handed a record directly.
    expect_value_error(of::rank_filter(im, 3, 9), "bad rank value");
    // The last valid index for this size is 4294836224, below the 4294967295 passed.
    expect_value_error(of::rank_filter(im, 65535, 0xFFFF'FFFFu), "bad rank value");
    // Covers an even size, zero, the first odd size above the limit and the largest 32-bit value.
    for (std::uint32_t size : {4u, 0u, 65537u, 0xFFFF'FFFFu}) {
        expect_value_error(of::median_filter(im, size), "bad filter size");
        expect_value_error(of::min_filter(im, size), "bad filter size");
    }
    // The mode check comes before the size.
    expect_value_error(of::max_filter(new_image("F"), 4), "bad filter size");
    expect_value_error(of::max_filter(new_image("P"), 4), "cannot filter palette images");
    EXPECT_TRUE(of::max_filter(new_image("I"), 3));
    EXPECT_TRUE(of::rank_filter(new_image("F"), 3, 4));
}

// The radius is half the size rounded down, and negative sizes count as 0. The even size 4 is
// accepted and gives 2, unlike in the rank filters.
TEST(FilterOps, ModeFilterRadius) {
    EXPECT_EQ(*of::mode_filter_radius(-5), 0u);
    EXPECT_EQ(*of::mode_filter_radius(0), 0u);
    EXPECT_EQ(*of::mode_filter_radius(4), 2u);
    EXPECT_EQ(*of::mode_filter_radius(0xFFFF'FFFF), 0x7FFF'FFFFu);
    expect_error(of::mode_filter_radius(std::int64_t{1} << 32), VekErrorKind::OverflowError,
                 "Python int too large to convert to C ssize_t");
}

// The mode filter as the definition reads: a fresh histogram per output sample.
std::vector<std::uint8_t> brute_mode(const std::vector<std::uint8_t>& s, std::uint32_t w, std::uint32_t h,
                                     std::size_t c, std::uint32_t r) {
    // Output goes to a separate buffer, so every window is read from unfiltered samples.
    std::vector<std::uint8_t> out(s.size());
    // The coordinates are signed and 64 bits wide, so y - r and x - r can go below zero and be
    // skipped instead of wrapping.
    for (std::int64_t y = 0; y < h; ++y) {
        for (std::int64_t x = 0; x < w; ++x) {
            for (std::size_t ch = 0; ch < c; ++ch) {
                std::array<int, 256> hist{};
                for (std::int64_t yy = y - r; yy <= y + r; ++yy) {
                    for (std::int64_t xx = x - r; xx <= x + r; ++xx) {
                        // Cells outside the image are left out, not replaced by the nearest edge
                        // pixel, so windows at the border hold fewer samples.
                        if (xx < 0 || yy < 0 || xx >= w || yy >= h) continue;
                        ++hist[s[static_cast<std::size_t>(yy * w + xx) * c + ch]];
                    }
                }
                // max_element returns the first of equal maxima, so the smallest value wins a tie.
                const auto best = std::max_element(hist.begin(), hist.end());
                const std::size_t i = static_cast<std::size_t>(y * w + x) * c + ch;
                // A winner seen only once or twice does not count, and the source sample stays.
                out[i] = *best > 2 ? static_cast<std::uint8_t>(best - hist.begin()) : s[i];
            }
        }
    }
    return out;
}

TEST(ModeFilterKernel, EqualsTheDefinition) {
    namespace mf = compute::pool_cpu::ops::mode_filter;
    unsigned seed = 1;
    for (std::size_t c = 1; c <= 4; ++c) {
        for (auto [w, h] : {std::pair{1u, 1u}, {7u, 5u}, {33u, 17u}, {2u, 40u}}) {
            // Few distinct values, so that counts above 2 are common.
            const auto s = random_samples(std::size_t{w} * h * c, seed++, 3);
            for (std::uint32_t r : {0u, 1u, 2u, 5u, 0x7FFF'FFFFu}) {
                // No side is longer than 40, so radius 100 already covers the whole image from any
                // pixel. The brute force uses it in place of the huge radius, whose loops would
                // not finish in reasonable time.
                const auto want = r > 100 ? brute_mode(s, w, h, c, 100) : brute_mode(s, w, h, c, r);
                EXPECT_EQ(mf::mode_filter_bytes(s, w, h, c, r), want) << c << " " << w << "x" << h << " r" << r;
                // The result must not depend on the trailing flag.
                EXPECT_EQ(mf::mode_filter_bytes(s, w, h, c, r, true), want);
            }
        }
    }
    // Wide value range: the winner is often removed from the window.
    const auto s = random_samples(64 * 48 * 3, 99);
    for (std::uint32_t r : {1u, 2u, 3u}) EXPECT_EQ(mf::mode_filter_bytes(s, 64, 48, 3, r), brute_mode(s, 64, 48, 3, r));
}

TEST(ModeFilterKernel, WorkedExamples) {
    namespace mf = compute::pool_cpu::ops::mode_filter;
    // Index 12 is the centre of the 5 x 5 image. With radius 1 its window holds eight 40s against
    // one 200, so the outlier disappears.
    std::vector<std::uint8_t> flat(25, 40);
    flat[12] = 200;
    EXPECT_EQ(mf::mode_filter_bytes(flat, 5, 5, 1, 1), std::vector<std::uint8_t>(25, 40));
    // With radius 0 the window is the pixel alone. Its count of 1 is not above 2, so every sample
    // is kept.
    EXPECT_EQ(mf::mode_filter_bytes(flat, 5, 5, 1, 0), flat);
    // 2 x 2: every window holds all four pixels.
    EXPECT_EQ(mf::mode_filter_bytes(std::vector<std::uint8_t>{9, 9, 9, 1}, 2, 2, 1, 1),
              (std::vector<std::uint8_t>{9, 9, 9, 9}));
    EXPECT_EQ(mf::mode_filter_bytes(std::vector<std::uint8_t>{9, 9, 1, 1}, 2, 2, 1, 1),
              (std::vector<std::uint8_t>{9, 9, 1, 1}));
    // Three 7s and three 5s: the smaller value wins.
    EXPECT_EQ(mf::mode_filter_bytes(std::vector<std::uint8_t>{7, 5, 7, 5, 7, 5}, 3, 2, 1, 1)[1], 5);
}

TEST(FilterOps, ModeFilterImages) {
    std::vector<std::uint8_t> flat(5 * 5, 40);
    flat[12] = 200;
    // The argument is a radius: 1 removes the lone 200, which a one-pixel window would have kept.
    const auto l = of::mode_filter(from_bytes("L", 5, 5, flat), 1);
    ASSERT_TRUE(l);
    EXPECT_EQ(*l->mode(), "L");
    EXPECT_EQ(pixels_of(*l), std::vector<int>(25, 40));
    // The filter gives finished pixels at once, unlike the operations above that append a record.
    EXPECT_EQ(l->state(), image::ImageState::Loaded);

    const auto one = of::mode_filter(from_bytes("1", 5, 5, std::vector<std::uint8_t>(4 * 5, 0xFF)), 1);
    ASSERT_TRUE(one);
    EXPECT_EQ(*one->mode(), "1");

    const std::vector<std::uint8_t> palette{1, 2, 3, 4, 5, 6};
    // The vote is taken on the index values, not on the colours behind them, and the palette with
    // its alpha is carried over unchanged.
    const auto p = of::mode_filter(paletted(5, 5, flat, palette, {7}), 1);
    ASSERT_TRUE(p);
    // The checks below go through this pointer, so the test has to stop if the result is not
    // paletted.
    ASSERT_NE(p->paletted(), nullptr);
    EXPECT_EQ(*p->paletted()->indices, std::vector<std::uint8_t>(25, 40));
    EXPECT_EQ(p->paletted()->palette, palette);
    EXPECT_EQ(p->paletted()->palette_alpha, std::vector<std::uint8_t>{7});

    // "PA": both bands filtered, the indices kept, the alpha band dropped.
    std::vector<std::uint8_t> pa(2 * 25);
    for (std::size_t i = 0; i < 25; ++i) {
        // The two bands are interleaved, index first and alpha second.
        pa[2 * i] = flat[i];
        pa[2 * i + 1] = 9;
    }
    auto pa_image = from_bytes("PA", 5, 5, pa);
    ASSERT_TRUE(pa_image.putpalette(palette, "RGB"));
    const auto pr = of::mode_filter(pa_image, 1);
    ASSERT_TRUE(pr) << pr.error().message();
    EXPECT_EQ(*pr->mode(), "P");
    EXPECT_EQ(*pr->paletted()->indices, std::vector<std::uint8_t>(25, 40));

    // Samples that are not bytes are refused rather than filtered byte by byte.
    for (const char* mode : {"I", "I;16", "I;16B", "F"}) {
        expect_value_error(of::mode_filter(new_image(mode), 1), "image has wrong mode");
    }
    // Each sample takes two bytes here, so the refusal must follow from the storage and not from
    // the mode name alone.
    auto rgb16 = raster::buffer::Rgb16Buffer::new_(2, 2);
    ASSERT_TRUE(rgb16);
    expect_value_error(of::mode_filter(image::Image::from_dynamic(std::move(*rgb16)), 1), "image has wrong mode");
}

// With d = s - b, the result is s when |d| <= threshold, else s + d * percent / 100, truncated
// toward zero and clamped to 0..255. For {100, 90, 150, 3}, d = 10 adds 15 and gives 115. A
// threshold of -1 lets even d = 0 through, which adds nothing.
TEST(UnsharpBlend, Rule) {
    namespace ub = compute::pool_cpu::ops::unsharp_blend;
    struct Case {
        std::uint8_t s, b;
        std::int32_t percent, threshold;
        std::uint8_t want;
    };
    const Case cases[] = {
        {100, 90, 150, 3, 115}, {100, 98, 150, 3, 100}, {250, 200, 150, 3, 255}, {10, 40, 150, 3, 0},
        {100, 101, 101, 0, 99},  // trunc(-1.01) = -1
        {100, 100, 150, -1, 100}, {200, 100, 150, 0, 255}, {10, 20, 150, 0, 0}, {101, 100, 150, 0, 102},
        {0, 255, 150, 255, 0},    // |d| <= threshold
        {128, 127, std::numeric_limits<std::int32_t>::max(), 0, 255},
        {128, 129, std::numeric_limits<std::int32_t>::max(), 0, 0},
        {128, 127, std::numeric_limits<std::int32_t>::min(), 0, 0},
        {128, 120, -50, 0, 124},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ub::unsharp_sample(c.s, c.b, c.percent, c.threshold), c.want)
            << int(c.s) << " " << int(c.b) << " " << c.percent << " " << c.threshold;
        // The blend reads the source and overwrites the blurred bytes, so b is input and output at
        // once. The single-sample call must agree with the rule.
        const std::uint8_t s[1] = {c.s};
        std::uint8_t b[1] = {c.b};
        ub::unsharp_blend_bytes(s, b, c.percent, c.threshold);
        EXPECT_EQ(b[0], c.want);
    }
}

TEST(UnsharpBlend, TableEqualsRuleForEveryPair) {
    namespace ub = compute::pool_cpu::ops::unsharp_blend;
    std::vector<std::uint8_t> s(65536), b0(65536);
    for (std::size_t i = 0; i < 65536; ++i) {
        // The high byte of i is the source and the low byte the blurred value, so 65536 entries
        // cover every pair once.
        s[i] = static_cast<std::uint8_t>(i >> 8);
        b0[i] = static_cast<std::uint8_t>(i);
    }
    // 99999999 times a difference of 255 is about 2.5e10, past 32 bits, and a threshold of 300
    // exceeds every possible difference, so all samples stay.
    for (auto [percent, threshold] : {std::pair{150, 3}, {101, 0}, {-300, 10}, {99999999, -5}, {7, 300}}) {
        // A fresh copy for each setting, because the blend overwrites it and b0 is still needed
        // for the expected values.
        auto b = b0;
        ub::unsharp_blend_bytes(s, b, percent, threshold);
        for (std::size_t i = 0; i < 65536; ++i) {
            ASSERT_EQ(b[i], ub::unsharp_sample(s[i], b0[i], percent, threshold)) << i << " " << percent;
        }
    }
    auto b = b0;
    ub::unsharp_blend_bytes(std::span(s).first(10), b, 150, 0);
    EXPECT_EQ(b, b0);  // lengths differ: unchanged
}

TEST(FilterOps, UnsharpMaskImages) {
    struct Case {
        const char* mode;
        std::size_t c;
        std::uint32_t w, h;
        std::int32_t percent, threshold;
    };
    // Small images in one piece, a large one in pieces over the pool.
    for (const Case k : {Case{"RGB", 3, 13, 9, 150, 3}, Case{"L", 1, 17, 5, 73, 0}, Case{"LA", 2, 7, 3, 500, 10},
                         Case{"RGBA", 4, 33, 2, 150, 0}, Case{"RGB", 3, 1001, 523, 150, 2},
                         Case{"RGB", 3, 1001, 523, 250, 4}}) {
        const auto px = random_samples(std::size_t{k.w} * k.h * k.c, 5);
        // The radius 2 matches the three passes of box radius 1.375 used for the expected pixels
        // below.
        const auto r = of::unsharp_mask(from_bytes(k.mode, k.w, k.h, px), 2.0f, k.percent, k.threshold);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r->mode(), k.mode);
        EXPECT_EQ(r->state(), image::ImageState::Loaded);
        // The blend against the Gaussian blur of the source.
        const auto blurred =
            compute::pool_cpu::ops::blur::vek_box_blur_xy(bytes_image(k.w, k.h, k.c, px), 3, 1.375f, 1.375f, std::nullopt);
        ASSERT_TRUE(blurred);
        const auto bb = blurred->as_bytes();
        std::vector<int> want(px.size());
        for (std::size_t i = 0; i < px.size(); ++i) {
            // The blend works byte by byte and is the same for every channel, the alpha of "LA"
            // and "RGBA" included.
            want[i] = compute::pool_cpu::ops::unsharp_blend::unsharp_sample(px[i], bb[i], k.percent, k.threshold);
        }
        EXPECT_TRUE(pixels_of(*r) == want) << k.mode << " " << k.w << "x" << k.h << " " << k.percent;
    }

    const auto cmyk = of::unsharp_mask(from_bytes("CMYK", 13, 9, random_samples(13 * 9 * 4, 6)), 1.0f, 300, 0);
    ASSERT_TRUE(cmyk);
    EXPECT_EQ(*cmyk->mode(), "CMYK");

    // "P" gets the general message here, not the palette one the other filters give.
    for (const char* mode : {"P", "1", "I", "F", "PA", "I;16"}) {
        expect_value_error(of::unsharp_mask(new_image(mode), 2.0f, 150, 3), "image has wrong mode");
    }
    // "RGB" held in 16-bit storage passes the mode check but is refused.
    auto rgb16 = raster::buffer::Rgb16Buffer::new_(3, 3);
    ASSERT_TRUE(rgb16);
    expect_value_error(of::unsharp_mask(image::Image::from_dynamic(std::move(*rgb16)), 2.0f, 150, 3),
                       "image has wrong mode");
}

}  // namespace filter_ops_test
