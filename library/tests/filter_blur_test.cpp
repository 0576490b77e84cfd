// Box and Gaussian blur against a model of their fixed-point arithmetic.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "compute/pool_cpu/ops/filter.hpp"
#include "filter_test_util.hpp"

namespace filter_blur_test {

using namespace zarvel;
using namespace zarvel::test;
using compute::pool_cpu::ops::blur::blur_line;
using compute::pool_cpu::ops::blur::blur_weights;
using compute::pool_cpu::ops::blur::BlurWeights;
using compute::pool_cpu::ops::blur::gaussian_box_radius;
using compute::pool_cpu::ops::blur::vek_box_blur_xy;

TEST(BlurWeights, WorkedExamples) {
    struct Case { float radius; BlurWeights w; };
    for (const Case& c : {Case{1.0f, {5'592'405, 1, 0}}, Case{0.5f, {8'388'608, 0, 4'194'304}},
                          Case{0.25f, {11'184'811, 0, 2'796'202}}, Case{1.375f, {4'473'924, 1, 1'677'722}},
                          Case{0.0f, {16'777'216, 0, 0}}}) {
        EXPECT_EQ(blur_weights(c.radius), c.w) << c.radius;
    }
}

TEST(GaussianBoxRadius, WorkedExamples) {
    EXPECT_EQ(gaussian_box_radius(1.0f), 0.25f);
    EXPECT_EQ(gaussian_box_radius(2.0f), 1.375f);
    EXPECT_EQ(gaussian_box_radius(-2.0f), 1.375f);
    EXPECT_EQ(gaussian_box_radius(3.0f), 2.4166667f);
    EXPECT_EQ(gaussian_box_radius(0.0f), 0.0f);
}

// One horizontal pass over an L row.
std::vector<std::uint8_t> row_blur(std::vector<std::uint8_t> row, float radius) {
    const auto w = static_cast<std::uint32_t>(row.size());
    auto r = vek_box_blur_xy(bytes_image(w, 1, 1, std::move(row)), 1, radius, 0.0f, std::nullopt);
    EXPECT_TRUE(r.has_value());
    return r ? bytes_of(*r) : std::vector<std::uint8_t>{};
}

TEST(BoxBlur, RowExamples) {
    using V = std::vector<std::uint8_t>;
    struct Case { V in; float radius; V out; };
    for (const Case& c : {Case{{0, 0, 255, 0, 0}, 1.0f, {0, 85, 85, 85, 0}},
                          Case{{0, 0, 255, 0, 0}, 0.5f, {0, 64, 128, 64, 0}},
                          Case{{0, 0, 255, 0, 0}, 0.25f, {0, 42, 170, 42, 0}},
                          Case{{10, 20, 30}, 5.0f, {18, 20, 22}},
                          Case{{0, 255}, 1.0f, {85, 170}},
                          // The largest box radius a record can carry: every window is the
                          // first and last sample half and half.
                          Case{{10, 20, 31}, 4294967296.0f, {21, 21, 21}}}) {
        EXPECT_EQ(row_blur(c.in, c.radius), c.out) << c.radius;
    }
}

// The weighted mean of the definition, in 64-bit arithmetic.
std::vector<std::uint8_t> model_line(const std::vector<std::uint8_t>& s, std::size_t steps, std::size_t lanes,
                                     const BlurWeights& w) {
    std::vector<std::uint8_t> out(s.size());
    auto at = [&](std::int64_t i, std::size_t k) -> std::uint64_t {
        i = std::clamp<std::int64_t>(i, 0, static_cast<std::int64_t>(steps) - 1);
        return s[static_cast<std::size_t>(i) * lanes + k];
    };
    const auto ri = static_cast<std::int64_t>(w.ri);
    for (std::size_t x = 0; x < steps; ++x) {
        for (std::size_t k = 0; k < lanes; ++k) {
            const auto xi = static_cast<std::int64_t>(x);
            std::uint64_t sum = 0;
            for (std::int64_t d = -ri; d <= ri; ++d) sum += at(xi + d, k);
            const std::uint64_t v = sum * w.ww + (at(xi - ri - 1, k) + at(xi + ri + 1, k)) * w.fw + (1u << 23);
            out[x * lanes + k] = static_cast<std::uint8_t>(v >> 24);
        }
    }
    return out;
}

TEST(BlurLine, EqualsWeightedMeanModel) {
    unsigned seed = 1;
    // Lanes of 16 and more take the 16-bit vector form below radius 64.
    for (float radius : {0.3f, 1.0f, 1.5f, 2.7f, 7.0f, 40.5f, 62.9f, 63.5f, 64.2f, 100.0f}) {
        for (std::size_t steps : {1u, 2u, 3u, 5u, 17u, 64u, 150u}) {
            for (std::size_t lanes : {1u, 3u, 4u, 10u, 16u, 33u, 48u}) {
                const auto s = random_samples(steps * lanes, seed++);
                std::vector<std::uint8_t> d(s.size());
                std::vector<std::uint32_t> acc(lanes);
                const auto w = blur_weights(radius);
                blur_line(s, d, steps, lanes, w, acc);
                ASSERT_EQ(d, model_line(s, steps, lanes, w)) << radius << " " << steps << " " << lanes;
            }
        }
    }
}

TEST(BoxBlur, WholeImageEqualsLineModel) {
    struct Case { std::uint32_t w, h; std::size_t c; std::uint32_t passes; };
    // Row groups with a partial last group; column strips with a partial last strip.
    for (const Case& k : {Case{37, 20, 3, 3}, Case{37, 20, 4, 1}, Case{600, 450, 1, 3}, Case{300, 900, 3, 2},
                         Case{700, 400, 2, 1}}) {
        const auto px = random_samples(std::size_t{k.w} * k.h * k.c, k.w + k.passes);
        const auto wx = blur_weights(1.7f);
        const auto wy = blur_weights(2.6f);
        std::vector<std::uint8_t> m = px;
        const std::size_t row = std::size_t{k.w} * k.c;
        for (std::uint32_t p = 0; p < k.passes; ++p) {
            for (std::size_t y = 0; y < k.h; ++y) {
                std::vector<std::uint8_t> line(m.begin() + y * row, m.begin() + (y + 1) * row);
                line = model_line(line, k.w, k.c, wx);
                std::copy(line.begin(), line.end(), m.begin() + y * row);
            }
        }
        for (std::uint32_t p = 0; p < k.passes; ++p) m = model_line(m, k.h, row, wy);
        const auto r = vek_box_blur_xy(bytes_image(k.w, k.h, k.c, px), k.passes, 1.7f, 2.6f, std::nullopt);
        ASSERT_TRUE(r);
        EXPECT_EQ(bytes_of(*r), m) << k.w << "x" << k.h << "x" << k.c;
    }
    // Rows only, on an image large enough to be read in place.
    const auto px = random_samples(700 * 400 * 3, 5);
    std::vector<std::uint8_t> m = px;
    for (std::size_t y = 0; y < 400; ++y) {
        std::vector<std::uint8_t> line(m.begin() + y * 2100, m.begin() + (y + 1) * 2100);
        for (int p = 0; p < 2; ++p) line = model_line(line, 700, 3, blur_weights(1.7f));
        std::copy(line.begin(), line.end(), m.begin() + y * 2100);
    }
    const auto r = vek_box_blur_xy(bytes_image(700, 400, 3, px), 2, 1.7f, 0.0f, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(bytes_of(*r), m);
    // Columns only, with an even and an odd number of passes.
    for (std::uint32_t passes : {1u, 2u, 3u}) {
        std::vector<std::uint8_t> v = px;
        for (std::uint32_t p = 0; p < passes; ++p) v = model_line(v, 400, 2100, blur_weights(2.6f));
        const auto c = vek_box_blur_xy(bytes_image(700, 400, 3, px), passes, 0.0f, 2.6f, std::nullopt);
        ASSERT_TRUE(c);
        EXPECT_EQ(bytes_of(*c), v) << passes;
    }
    // Radii too small to move any sample give the source back.
    const auto same = vek_box_blur_xy(bytes_image(700, 400, 3, px), 2, 1e-9f, 1e-9f, std::nullopt);
    ASSERT_TRUE(same);
    EXPECT_EQ(bytes_of(*same), px);
}

// Rows summed directly (AVX2, small radii), regrouped, or slid lane by lane:
// every route equals the line model, at every radius either side of the direct
// route's limits, on rows shorter than a vector, odd widths, one row and one
// column, and every byte layout.
TEST(BoxBlur, RowRoutesEqualLineModel) {
    struct Shape { std::uint32_t w, h; };
    unsigned seed = 40;
    for (const Shape& sh : {Shape{1, 9}, Shape{9, 1}, Shape{5, 3}, Shape{17, 2}, Shape{33, 5}, Shape{301, 3}}) {
        for (std::size_t c = 1; c <= 4; ++c) {
            for (float radius : {0.6f, 1.0f, 2.5f, 3.9f, 4.2f, 8.7f, 9.1f}) {
                for (std::uint32_t passes : {1u, 3u}) {
                    const auto px = random_samples(std::size_t{sh.w} * sh.h * c, ++seed);
                    const auto wx = blur_weights(radius);
                    std::vector<std::uint8_t> m = px;
                    const std::size_t row = std::size_t{sh.w} * c;
                    for (std::size_t y = 0; y < sh.h; ++y) {
                        std::vector<std::uint8_t> line(m.begin() + y * row, m.begin() + (y + 1) * row);
                        for (std::uint32_t p = 0; p < passes; ++p) line = model_line(line, sh.w, c, wx);
                        std::copy(line.begin(), line.end(), m.begin() + y * row);
                    }
                    const auto r = vek_box_blur_xy(bytes_image(sh.w, sh.h, c, px), passes, radius, 0.0f, std::nullopt);
                    ASSERT_TRUE(r);
                    EXPECT_EQ(bytes_of(*r), m) << sh.w << "x" << sh.h << "x" << c << " r" << radius << " p" << passes;
                }
            }
        }
    }
}

TEST(BoxBlur, ColumnRoutesAgree) {
    // 511 x 512 blurs its columns as lanes, 512 x 512 transposes; with no horizontal
    // radius each column is blurred on its own, so shared columns must agree.
    const auto big = random_samples(512 * 512, 7);
    std::vector<std::uint8_t> narrow;
    for (std::size_t y = 0; y < 512; ++y) narrow.insert(narrow.end(), big.begin() + y * 512, big.begin() + y * 512 + 511);
    const auto a = vek_box_blur_xy(bytes_image(512, 512, 1, big), 3, 0.0f, 2.6f, std::nullopt);
    const auto b = vek_box_blur_xy(bytes_image(511, 512, 1, narrow), 3, 0.0f, 2.6f, std::nullopt);
    ASSERT_TRUE(a && b);
    const auto ab = bytes_of(*a);
    const auto bb = bytes_of(*b);
    for (std::size_t y = 0; y < 512; ++y) {
        ASSERT_TRUE(std::equal(bb.begin() + y * 511, bb.begin() + y * 511 + 511, ab.begin() + y * 512)) << y;
    }
    // And both equal the line model down each column.
    std::vector<std::uint8_t> col(512);
    for (std::size_t y = 0; y < 512; ++y) col[y] = big[y * 512 + 300];
    auto m = col;
    for (int p = 0; p < 3; ++p) m = model_line(m, 512, 1, blur_weights(2.6f));
    for (std::size_t y = 0; y < 512; ++y) ASSERT_EQ(ab[y * 512 + 300], m[y]) << y;
}

// The same weighted mean down the columns of a w x h image of c bytes per pixel,
// from prefix sums of each column, so large images stay cheap to model.
std::vector<std::uint8_t> model_columns(const std::vector<std::uint8_t>& s, std::size_t w, std::size_t h, std::size_t c,
                                        const BlurWeights& wt) {
    const std::size_t row = w * c;
    const auto ri = static_cast<std::int64_t>(wt.ri), H = static_cast<std::int64_t>(h);
    std::vector<std::uint8_t> out(s.size());
    std::vector<std::uint64_t> prefix(h + 1);  // prefix[i] sums rows 0 .. i - 1
    for (std::size_t k = 0; k < row; ++k) {
        auto at = [&](std::int64_t y) -> std::uint64_t {
            return s[static_cast<std::size_t>(std::clamp<std::int64_t>(y, 0, H - 1)) * row + k];
        };
        for (std::size_t i = 0; i < h; ++i) prefix[i + 1] = prefix[i] + s[i * row + k];
        for (std::int64_t y = 0; y < H; ++y) {
            // Rows of the window inside the image, and the edge rows repeated for the rest.
            const std::int64_t lo = std::max<std::int64_t>(y - ri, 0), hi = std::min<std::int64_t>(y + ri, H - 1);
            const auto below = static_cast<std::uint64_t>(lo - (y - ri)), above = static_cast<std::uint64_t>(y + ri - hi);
            const std::uint64_t sum = prefix[static_cast<std::size_t>(hi + 1)] - prefix[static_cast<std::size_t>(lo)] +
                                      below * at(0) + above * at(H - 1);
            const std::uint64_t v = sum * wt.ww + (at(y - ri - 1) + at(y + ri + 1)) * wt.fw + (1u << 23);
            out[static_cast<std::size_t>(y) * row + k] = static_cast<std::uint8_t>(v >> 24);
        }
    }
    return out;
}

// Pixels of c bytes of a w x h image, turned into an h x w image.
std::vector<std::uint8_t> transposed(const std::vector<std::uint8_t>& s, std::size_t w, std::size_t h, std::size_t c) {
    std::vector<std::uint8_t> t(s.size());
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) std::copy_n(&s[(y * w + x) * c], c, &t[(x * h + y) * c]);
    }
    return t;
}

// Large images walk their columns down the rows, all passes at once, in bands
// and in pieces of a row; every radius either side of the walk's limit, heights
// below the window, one row, one column and every byte layout equal the model.
TEST(BoxBlur, ColumnWalkEqualsColumnModel) {
    struct Shape { std::uint32_t w, h; std::size_t c; };
    unsigned seed = 90;
    for (const Shape& sh : {Shape{600, 450, 1}, Shape{600, 450, 2}, Shape{523, 509, 3}, Shape{600, 450, 4},
                            Shape{1, 262'150, 1}, Shape{1, 262'150, 4}, Shape{262'150, 1, 3}, Shape{90'001, 3, 1},
                            Shape{65'537, 5, 2}}) {
        for (float radius : {0.6f, 1.375f, 5.0f, 62.9f, 63.5f, 64.2f}) {
            const auto px = random_samples(std::size_t{sh.w} * sh.h * sh.c, ++seed);
            std::vector<std::uint8_t> m = px;
            for (std::uint32_t passes : {1u, 2u, 3u}) {
                m = model_columns(m, sh.w, sh.h, sh.c, blur_weights(radius));
                const auto r = vek_box_blur_xy(bytes_image(sh.w, sh.h, sh.c, px), passes, 0.0f, radius, std::nullopt);
                ASSERT_TRUE(r);
                ASSERT_EQ(bytes_of(*r), m) << sh.w << "x" << sh.h << "x" << sh.c << " r" << radius << " p" << passes;
            }
        }
    }
    // Rows and columns together: with small row radii (direct AVX2 rows) the walk
    // blurs each row as it first needs it, at every radius either side of that limit.
    for (const Shape& sh : {Shape{600, 450, 1}, Shape{600, 450, 2}, Shape{523, 509, 3}, Shape{600, 450, 4},
                            Shape{1, 262'150, 3}, Shape{262'150, 1, 4}, Shape{65'537, 5, 3}}) {
        for (auto [rx, passes] : {std::pair{0.6f, 1u}, std::pair{8.7f, 1u}, std::pair{9.1f, 1u}, std::pair{1.375f, 3u},
                                  std::pair{3.9f, 3u}, std::pair{4.2f, 3u}}) {
            for (float ry : {5.0f, 62.9f}) {
                {
                    const auto px = random_samples(std::size_t{sh.w} * sh.h * sh.c, ++seed);
                    // Rows as the columns of the turned image.
                    std::vector<std::uint8_t> m = transposed(px, sh.w, sh.h, sh.c);
                    for (std::uint32_t p = 0; p < passes; ++p) m = model_columns(m, sh.h, sh.w, sh.c, blur_weights(rx));
                    m = transposed(m, sh.h, sh.w, sh.c);
                    for (std::uint32_t p = 0; p < passes; ++p) m = model_columns(m, sh.w, sh.h, sh.c, blur_weights(ry));
                    const auto r = vek_box_blur_xy(bytes_image(sh.w, sh.h, sh.c, px), passes, rx, ry, std::nullopt);
                    ASSERT_TRUE(r);
                    ASSERT_EQ(bytes_of(*r), m) << sh.w << "x" << sh.h << "x" << sh.c << " rx" << rx << " ry" << ry
                                               << " p" << passes;
                }
            }
        }
    }
    // Rows then columns of a Gaussian, serially and in parallel.
    const auto px = random_samples(700 * 400 * 3, 11);
    const auto im = bytes_image(700, 400, 3, px);
    const auto par = vek_box_blur_xy(im, 3, 1.375f, 40.5f, std::nullopt);
    const auto ser = serially([&] { return vek_box_blur_xy(im, 3, 1.375f, 40.5f, std::nullopt); });
    ASSERT_TRUE(par && ser);
    EXPECT_EQ(*par, *ser);
}

TEST(BoxBlur, SerialEqualsParallel) {
    for (auto [w, h] : {std::pair{700u, 400u}, std::pair{300u, 200u}}) {
        const auto im = bytes_image(w, h, 3, random_samples(std::size_t{w} * h * 3, w));
        const auto par = vek_box_blur_xy(im, 3, 1.7f, 4.2f, std::nullopt);
        const auto ser = serially([&] { return vek_box_blur_xy(im, 3, 1.7f, 4.2f, std::nullopt); });
        ASSERT_TRUE(par && ser);
        EXPECT_EQ(*par, *ser);
    }
}

TEST(BoxBlur, UnchangedCases) {
    const auto im = bytes_image(5, 3, 2, random_samples(30, 3));
    EXPECT_EQ(*vek_box_blur_xy(im, 1, 0.0f, 0.0f, std::nullopt), im);
    EXPECT_EQ(*vek_box_blur_xy(im, 0, 2.0f, 2.0f, std::nullopt), im);
    const auto empty = bytes_image(0, 4, 3, {});
    EXPECT_EQ(*vek_box_blur_xy(empty, 1, 2.0f, 2.0f, std::nullopt), empty);
    // Uniform images, small (shortcut) and large (computed), are their own blur.
    for (std::uint32_t side : {64u, 100u}) {
        const auto flat = bytes_image(side, side, 3, std::vector<std::uint8_t>(side * side * 3, 77));
        EXPECT_EQ(*vek_box_blur_xy(flat, 3, 2.5f, 1.5f, std::nullopt), flat);
    }
    // One pixel wide: horizontal passes change nothing; one pixel high: vertical.
    const auto col = bytes_image(1, 6, 1, {0, 50, 0, 200, 9, 0});
    EXPECT_EQ(*vek_box_blur_xy(col, 2, 3.0f, 0.0f, std::nullopt), col);
    const auto row = bytes_image(6, 1, 1, {0, 50, 0, 200, 9, 0});
    EXPECT_EQ(*vek_box_blur_xy(row, 2, 0.0f, 3.0f, std::nullopt), row);
}

TEST(BoxBlur, NonFiniteAndNegativeRadiiStayDefined) {
    // Infinite and NaN radii weigh only the two outside samples; a negative one
    // likewise. Nothing is read outside the line.
    const auto im = bytes_image(3, 2, 1, {10, 20, 31, 0, 0, 0});
    const float inf = std::numeric_limits<float>::infinity();
    for (float r : {inf, std::numeric_limits<float>::quiet_NaN(), -3.0f}) {
        const auto out = vek_box_blur_xy(im, 2, r, 0.0f, std::nullopt);
        ASSERT_TRUE(out) << r;
        EXPECT_EQ(bytes_of(*out)[5], 0) << r;
    }
    EXPECT_EQ(bytes_of(*vek_box_blur_xy(im, 1, inf, 0.0f, std::nullopt))[0], 21);
}

TEST(BoxBlur, RefusesSamplesWiderThanBytes) {
    auto l16 = raster::buffer::Luma16Buffer::new_(4, 4);
    const auto r16 = vek_box_blur_xy(DynamicImage(std::move(*l16)), 1, 1.0f, 1.0f, std::nullopt);
    ASSERT_FALSE(r16);
    EXPECT_EQ(r16.error().message(), "image has wrong mode");
    for (const char* mode : {"I", "F"}) {
        const auto r = vek_box_blur_xy(word_image<std::int32_t>(2, 2, {1, 2, 3, 4}), 1, 1.0f, 1.0f, mode);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), error::VekErrorKind::ValueError);
        EXPECT_EQ(r.error().message(), "image has wrong mode");
    }
}

}  // namespace filter_blur_test
