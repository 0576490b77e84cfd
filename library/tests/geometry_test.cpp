// The CPU geometry kernels: transposes, rotation, reduce and resize against models.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "compute/cpu_features.hpp"
#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/pool_simd/ops/kernels.hpp"
#include "cpu_level_guard.hpp"
#include "ops/vek_resize.hpp"
#include "raster_test_util.hpp"

namespace geometry_test {

namespace geo = zarvel::compute::pool_cpu::ops::geometry;
namespace vr = zarvel::ops::vek_resize;
using zarvel::error::VekErrorKind;
using zarvel::pipeline::PipelineOp;
using zarvel::raster::dynamic::DynamicImage;
using zarvel::raster::dynamic::DynamicVariant;
using zarvel::test::four_byte;
using zarvel::test::ints;
using zarvel::test::make_dyn;
using V = DynamicVariant;
using Size = std::pair<std::uint32_t, std::uint32_t>;

// Runs f() as the one item of a parallel_for, so that pool calls made inside it run inline, and
// hands back its result for comparison with a direct call. The optional spares the result type a
// default constructor. Reading it afterwards is valid because parallel_for has run the callback by
// the time it returns.
template <class F>
auto serially(F&& f) {
    std::optional<decltype(f())> out;
    zarvel::compute::pool_cpu::parallel_for(1, 1, [&](std::size_t, std::size_t) { out.emplace(f()); });
    return std::move(*out);
}

// Fills an image with repeatable pseudo-random samples: x steps modulo 2^32, so the same seed and
// size give the same picture on each run. Seed 1 gives x = 1,015,568,748 first, whose top byte is
// 60.
DynamicImage noise(V v, std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1) {
    const auto& lay = zarvel::raster::dynamic::layout(v);
    std::vector<double> s(std::size_t{w} * h * lay.channels);
    std::uint32_t x = seed;
    for (auto& e : s) {
        x = x * 1664525u + 1013904223u;
        // Samples come from the high bits of x, scaled to the layout: 16-bit samples span 0 to
        // 65535 and byte samples 0 to 255. Four-byte samples are quarters from 0 to 1023.75, which
        // a float holds exactly.
        e = lay.sample_bytes == 2 ? (x >> 16) : lay.sample_bytes == 4 ? (x >> 20) * 0.25 : (x >> 24);
    }
    return make_dyn(v, w, h, s);
}

template <class T>
std::vector<T> samples(const DynamicImage& im) {
    return zarvel::test::four_byte_samples<T>(im);
}

// ---------------------------------------------------------------------------
// Transposes

// out(x, y) = src(map) for every method, on the raw bytes of any layout.
std::vector<std::uint8_t> transpose_model(const DynamicImage& im, int method) {
    const auto [w, h] = im.dimensions();
    const std::size_t p = std::size_t{im.channels()} * im.sample_bytes();
    const auto s = im.as_bytes();
    // Methods 2, 4, 5 and 6 exchange the axes, so a 3 x 2 source gives a 2 x 3 output. The index
    // arithmetic below must then use ow, not w, as the output's row length.
    const bool swap = method == 2 || method == 4 || method == 5 || method == 6;
    const std::uint32_t ow = swap ? h : w, oh = swap ? w : h;
    std::vector<std::uint8_t> out(s.size());
    for (std::uint32_t y = 0; y < oh; ++y)
        for (std::uint32_t x = 0; x < ow; ++x) {
            std::uint32_t sx = 0, sy = 0;
            // Each case maps an output pixel back to its source pixel. For method 2 on a 3 x 2
            // source, output (0, 0) reads (2, 0) and output (1, 0) reads (2, 1), which is the last
            // column from top to bottom.
            switch (method) {
                case 0: sx = w - 1 - x, sy = y; break;
                case 1: sx = x, sy = h - 1 - y; break;
                case 3: sx = w - 1 - x, sy = h - 1 - y; break;
                case 2: sx = w - 1 - y, sy = x; break;
                case 4: sx = y, sy = h - 1 - x; break;
                case 5: sx = y, sy = x; break;
                // With the methods 0 to 6 that the test passes, only 6 arrives here. It reverses
                // both axes besides exchanging them.
                default: sx = w - 1 - y, sy = h - 1 - x; break;
            }
            // Whole pixels of p bytes are copied without looking at the samples, so one model
            // serves byte, 16-bit and wider layouts alike.
            std::memcpy(&out[(std::size_t{y} * ow + x) * p], &s[(std::size_t{sy} * w + sx) * p], p);
        }
    return out;
}

TEST(Transpose, EveryMethodOverEveryLayoutMatchesTheModel) {
    const Size sizes[] = {{1, 1}, {7, 3}, {3, 7}, {33, 40}, {600, 450}};
    for (V v : zarvel::test::ALL_VARIANTS) {
        for (auto [w, h] : sizes) {
            // The two sizes above 1000 pixels, 33 x 40 and 600 x 450, run just for layouts with
            // pixels of 3, 1 and 8 bytes. That keeps the run short while the large images still
            // meet distinct pixel widths.
            if (w * h > 1000 && v != V::ImageRgb8 && v != V::ImageLuma8 && v != V::ImageRgba16) continue;
            const DynamicImage src = noise(v, w, h, w + h);
            for (std::uint8_t m = 0; m <= 6; ++m) {
                const auto r = geo::execute_transpose(src, PipelineOp::Transpose{m}, std::nullopt);
                ASSERT_TRUE(r) << r.error().display();
                EXPECT_EQ(r->variant(), v);
                const bool swap = m == 2 || m == 4 || m == 5 || m == 6;
                EXPECT_EQ(r->dimensions(), (swap ? Size{h, w} : Size{w, h}));
                EXPECT_EQ(ints(r->as_bytes()), ints(std::span<const std::uint8_t>(transpose_model(src, m))))
                    << zarvel::raster::dynamic::layout(v).name << " " << w << "x" << h << " method " << int(m);
            }
        }
    }
}

TEST(Transpose, WorkedExamples) {
    // TRANSVERSE of [[a, b], [c, d]] is [[d, b], [c, a]].
    const DynamicImage sq = make_dyn(V::ImageLuma8, 2, 2, {1, 2, 3, 4});
    EXPECT_EQ(ints(geo::execute_transpose(sq, PipelineOp::Transpose{6}, std::nullopt)->as_bytes()),
              (std::vector<int>{4, 2, 3, 1}));
    // ROTATE_90 of 3 x 2 RGB: output row 0 is the last source column, top to bottom.
    const DynamicImage rgb = noise(V::ImageRgb8, 3, 2);
    const auto r = geo::execute_transpose(rgb, PipelineOp::Transpose{2}, std::nullopt);
    const auto s = rgb.as_bytes();
    // A source row is 9 bytes, so bytes 6 to 8 are the last pixel of row 0 and bytes 15 to 17 the
    // last pixel of row 1. The output is two pixels wide, which makes these six bytes its whole
    // first row.
    EXPECT_EQ(ints(r->as_bytes().subspan(0, 6)),
              (std::vector<int>{s[6], s[7], s[8], s[15], s[16], s[17]}));
    // rotate_90_non_expand, direction 1, of [[a, b], [c, d]] is [[c, a], [d, b]].
    EXPECT_EQ(ints(geo::rotate_90_non_expand(sq, 1, {})->as_bytes()), (std::vector<int>{3, 1, 4, 2}));
}

// Every swapping method against the pixel map it stands for, on one row, one
// column, odd sizes and tiles cut short, for pixels of one to four bytes (three
// bytes move as four where a neighbour allows).
TEST(Transpose, SwappingMethodsMoveEachPixelWhereItBelongs) {
    for (std::size_t p = 1; p <= 4; ++p) {
        for (auto [w, h] : {Size{1, 1}, Size{1, 37}, Size{37, 1}, Size{33, 65}, Size{70, 3}}) {
            // A grey image of width w x p stands in for w pixels of p bytes. The byte kernels take
            // the pixel size as an argument, so no layout with that pixel size is needed.
            const DynamicImage src = noise(V::ImageLuma8, static_cast<std::uint32_t>(w * p), h, w * 7 + h);
            const auto bytes = src.as_bytes();
            for (std::uint8_t m : {2, 4, 5, 6}) {
                // An output row is a source column. Methods 2 and 6 take the columns from the
                // right, methods 4 and 6 read each column from the bottom, and method 5 does
                // neither. This is the same map as in transpose_model, written by output row r and
                // position i.
                const bool rev_col = m == 2 || m == 6, rev_row = m == 4 || m == 6;
                std::vector<std::uint8_t> want(bytes.size()), got(bytes.size());
                for (std::size_t r = 0; r < w; ++r)
                    for (std::size_t i = 0; i < h; ++i) {
                        const std::size_t col = rev_col ? w - 1 - r : r, row = rev_row ? h - 1 - i : i;
                        // The output is h pixels wide, so the destination index is r * h + i while
                        // the source index is row * w + col. For w = 37 and h = 1, each output row
                        // holds a single pixel.
                        std::copy_n(&bytes[(row * w + col) * p], p, &want[(r * h + i) * p]);
                    }
                ASSERT_TRUE(geo::transpose_bytes_tiled(bytes, got, {w, h, p}, m));
                EXPECT_EQ(got, want) << p << " " << w << "x" << h << " m" << int(m);
                // The buffer is cleared between the kernels. Otherwise the correct bytes left by
                // the tiled kernel would hide pixels that the serial one failed to write.
                std::fill(got.begin(), got.end(), 0);
                ASSERT_TRUE(geo::transpose_bytes_serial(bytes, got, {w, h, p}, m));
                EXPECT_EQ(got, want) << p << " " << w << "x" << h << " m" << int(m);
            }
        }
    }
}

TEST(Transpose, SerialTiledAndRowKernelsAgree) {
    for (std::size_t p = 1; p <= 4; ++p) {
        for (auto [w, h] : {Size{512, 512}, Size{517, 515}, Size{1000, 31}}) {
            const DynamicImage src = noise(V::ImageLuma8, static_cast<std::uint32_t>(w * p), h, w ^ h);
            const auto bytes = src.as_bytes();
            std::vector<std::uint8_t> a(bytes.size()), b(bytes.size());
            for (std::uint8_t m : {2, 4, 5, 6}) {
                ASSERT_TRUE(geo::transpose_bytes_serial(bytes, a, {w, h, p}, m));
                ASSERT_TRUE(geo::transpose_bytes_tiled(bytes, b, {w, h, p}, m));
                EXPECT_EQ(a, b) << p << " " << w << " " << int(m);
            }
            // Method 3 keeps the axes, so the tiled kernel must turn it down by returning false.
            // The methods that keep the axes go through transpose_bytes_rows below.
            EXPECT_FALSE(geo::transpose_bytes_tiled(bytes, b, {w, h, p}, 3));
            for (int m : {0, 1, 3}) {
                // The flags are (true, false) for method 0, (false, true) for method 1 and (true,
                // true) for method 3: the first matches the methods that reverse columns in
                // transpose_model, the second those that reverse rows. The pooled result is then
                // compared with the serial one.
                a = geo::transpose_bytes_rows(bytes, {w, h, p}, m != 1, m != 0);
                b = serially([&] { return geo::transpose_bytes_rows(bytes, {w, h, p}, m != 1, m != 0); });
                EXPECT_EQ(a, b);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Executors: record kinds and errors

TEST(GeometryExecutors, RefuseRecordsOfAnotherKind) {
    const DynamicImage im = noise(V::ImageRgb8, 4, 4);
    const PipelineOp other = PipelineOp::Reduce{2, 2};
    const PipelineOp crop = PipelineOp::Crop{0, 0, 1, 1};
    struct Case {
        // One function pointer type serves the whole table, so the executors must keep the same
        // signature. It also selects the overload of execute_reduce that takes a record, since
        // another one takes the two factors directly.
        decltype(&geo::execute_crop) fn;
        const char* text;
        const PipelineOp* op;
    };
    // Each executor gets a record that is not its own. execute_reduce needs the crop record
    // because `other` is itself a Reduce record, which it would accept.
    const Case cases[] = {{geo::execute_resize, "expected Resize op", &crop},
                          {geo::execute_crop, "expected Crop op", &other},
                          {geo::execute_rotate, "expected Rotate op", &other},
                          {geo::execute_transpose, "expected Transpose op", &other},
                          {geo::execute_thumbnail, "expected Thumbnail op", &other},
                          {geo::execute_reduce, "expected Reduce op", &crop}};
    for (const auto& c : cases) {
        const auto r = c.fn(im, *c.op, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), VekErrorKind::ValueError);
        EXPECT_EQ(r.error().message(), c.text);
    }
}

TEST(GeometryExecutors, CropErrorsAndCopy) {
    const DynamicImage im = noise(V::ImageLumaA8, 9, 8);
    // A Crop record holds left, top, right and bottom edges. Here left and right are both 2, so
    // the width is 0 and the height 7 - 3 = 4, the numbers the message reports.
    auto e = geo::execute_crop(im, PipelineOp::Crop{2, 3, 2, 7}, std::nullopt);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), VekErrorKind::DimensionError);
    EXPECT_EQ(e.error().message(), "image dimensions cannot be zero: 0\u00d74");
    // The right edge 4 lies before the left edge 5, which would make the width -1. That is
    // reported as an underflow, apart from the zero-size error above; the next case does the same
    // for the height with 1 - 5.
    e = geo::execute_crop(im, PipelineOp::Crop{5, 0, 4, 1}, std::nullopt);
    EXPECT_EQ(e.error().message(), "crop pipeline width underflow after normalization");
    e = geo::execute_crop(im, PipelineOp::Crop{0, 5, 4, 1}, std::nullopt);
    EXPECT_EQ(e.error().message(), "crop pipeline height underflow after normalization");
    // The record gives edges while crop_imm takes a corner and a size, so edges 2, 1, 7, 6 become
    // a 5 x 5 crop at (2, 1). The 16-bit and the large image below check the same conversion.
    EXPECT_EQ(*geo::execute_crop(im, PipelineOp::Crop{2, 1, 7, 6}, std::nullopt), *im.crop_imm(2, 1, 5, 5));
    const DynamicImage wide = noise(V::ImageRgb16, 9, 8);
    EXPECT_EQ(*geo::execute_crop(wide, PipelineOp::Crop{2, 1, 7, 6}, std::nullopt), *wide.crop_imm(2, 1, 5, 5));
    const DynamicImage big = noise(V::ImageRgba8, 1200, 1000);
    EXPECT_EQ(*geo::execute_crop(big, PipelineOp::Crop{1, 2, 1199, 999}, std::nullopt), *big.crop_imm(1, 2, 1198, 997));
}

// ---------------------------------------------------------------------------
// Reduce

TEST(Reduce, WorkedExamples) {
    const DynamicImage white = make_dyn(V::ImageLuma8, 3, 3, std::vector<double>(9, 255));
    // The sum is 2295 and the 24-bit reciprocal of 9 is 1,864,135. Adding half the block, (2295 +
    // 4) * 1,864,135 >> 24 is 255, whereas without the 4 it would be 254, so white stays white
    // only because of the rounding term.
    EXPECT_EQ(ints(geo::execute_reduce(white, PipelineOp::Reduce{3, 3}, std::nullopt)->as_bytes()),
              (std::vector<int>{255}));
    const DynamicImage row = make_dyn(V::ImageLuma8, 5, 1, {10, 21, 100, 200, 77});
    EXPECT_EQ(ints(geo::execute_reduce(row, 2, 1, std::nullopt)->as_bytes()),
              (std::vector<int>{16, 150, 77}));  // ((1 + sum) x 8,388,608) >> 24; the edge pixel as it is
    const DynamicImage px = make_dyn(V::ImageRgba8, 2, 1, {255, 0, 0, 255, 0, 0, 0, 0});
    // With straight alpha the transparent pixel adds no colour. Red sums to 255 and averages to
    // 128, alpha also averages to 128, and 128 * 255 / 128 restores 255. In the premultiplied mode
    // below nothing is divided back, so red stays 128.
    EXPECT_EQ(ints(geo::execute_reduce(px, 2, 1, std::string_view("RGBA"))->as_bytes()),
              (std::vector<int>{255, 0, 0, 128}));
    EXPECT_EQ(ints(geo::execute_reduce(px, 2, 1, std::string_view("RGBa"))->as_bytes()),
              (std::vector<int>{128, 0, 0, 128}));
    // A factor of 0 acts as 1, so these calls must give the image back unchanged. The next check
    // uses 0 across and 3 down: the columns 0, 3, 6 and 3, 6, 9 average to 3 and 6.
    for (auto [fx, fy] : {Size{1, 1}, Size{0, 0}, Size{1, 0}}) EXPECT_EQ(*geo::execute_reduce(row, fx, fy, std::nullopt), row);
    const DynamicImage col = make_dyn(V::ImageLuma8, 2, 3, {0, 3, 3, 6, 6, 9});
    EXPECT_EQ(ints(geo::execute_reduce(col, 0, 3, std::nullopt)->as_bytes()), (std::vector<int>{3, 6}));
}

TEST(Reduce, IntegerSumsDoNotWrap) {
    const std::int32_t big = INT32_MAX;
    const auto im = four_byte<std::int32_t>(3, 3, std::vector<std::int32_t>(9, big));
    // A 3 x 3 image reduced by 2 gives blocks of 4, 2, 2 and 1 pixels. Sums of two or four
    // INT32_MAX do not fit in 32 bits, yet each mean must come back as exactly INT32_MAX.
    const auto r = geo::execute_reduce(im, 2, 2, std::string_view("I"));
    EXPECT_EQ(samples<std::int32_t>(*r), (std::vector<std::int32_t>{big, big, big, big}));
    const auto f = four_byte<float>(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9.5f});
    EXPECT_EQ(samples<float>(*geo::execute_reduce(f, 3, 3, std::string_view("F"))),
              (std::vector<float>{static_cast<float>((1.0 / 9) * 45.5)}));
    EXPECT_EQ(geo::execute_reduce(noise(V::ImageRgb16, 4, 4), 2, 2, std::nullopt).error().message(),
              "image has wrong mode");
}

TEST(Reduce, SerialAndParallelAgree) {
    for (V v : {V::ImageLuma8, V::ImageLumaA8, V::ImageRgb8, V::ImageRgba8}) {
        // No factor other than 1 divides 613 or 509, so the blocks at the right or bottom edge are
        // cut short. By 2 x 2 the output is 307 x 255, its last column and row made of partial
        // blocks.
        const DynamicImage src = noise(v, 613, 509, 3);
        for (auto [fx, fy] : {Size{2, 2}, Size{3, 5}, Size{7, 1}}) {
            const auto a = geo::execute_reduce(src, fx, fy, std::nullopt);
            const auto b = serially([&] { return geo::execute_reduce(src, fx, fy, std::nullopt); });
            EXPECT_EQ(*a, *b);
        }
    }
}

// The block means written out one block at a time: straight-alpha layouts average the
// colours weighted by alpha ((c a + 127) / 255), and every sum is divided as the reference
// does, by its truncated 24-bit reciprocal up to 2^24 pixels and exactly beyond.
std::vector<std::uint8_t> reduce_model(const DynamicImage& im, std::uint32_t fx, std::uint32_t fy, bool weighted) {
    const auto [w, h] = im.dimensions();
    const std::size_t ch = im.channels();
    // Rounding up keeps the leftover pixels: a width of 5 reduced by 2 gives 3 blocks, the last
    // one a single column wide. The min below cuts that block at the image's edge, and n counts
    // just the pixels really present.
    const std::uint32_t ow = (w + fx - 1) / fx, oh = (h + fy - 1) / fy;
    const auto s = im.as_bytes();
    std::vector<std::uint8_t> out;
    for (std::uint32_t by = 0; by < oh; ++by)
        for (std::uint32_t bx = 0; bx < ow; ++bx) {
            const std::uint32_t x0 = bx * fx, y0 = by * fy;
            const std::uint32_t cols = std::min(fx, w - x0), rows = std::min(fy, h - y0);
            const std::uint64_t n = std::uint64_t{cols} * rows;
            const auto mean = [n](std::uint64_t sum) -> std::uint64_t {
                // Above 2^24 pixels the reciprocal in the next line would be 0, because 2^32 / n
                // falls below 256, and the mean would always be 0. At exactly 2^24 it is still 1.
                if (n > (std::uint64_t{1} << 24)) return (sum + n / 2) / n;
                return ((sum + n / 2) * ((std::uint64_t{1} << 32) / n / 256)) >> 24;
            };
            std::vector<std::uint64_t> sum(ch, 0);
            for (std::uint32_t y = y0; y < y0 + rows; ++y)
                for (std::uint32_t x = x0; x < x0 + cols; ++x) {
                    const std::uint8_t* p = &s[(std::size_t{y} * w + x) * ch];
                    for (std::size_t k = 0; k < ch; ++k)
                        sum[k] += weighted && k + 1 < ch ? (p[k] * p[ch - 1] + 127) / 255 : p[k];
                }
            const std::uint64_t alpha = mean(sum[ch - 1]);
            for (std::size_t k = 0; k < ch; ++k) {
                const std::uint64_t v = mean(sum[k]);
                // Dividing by the mean alpha undoes the weighting, and alpha 0 skips it to avoid a
                // division by zero. A weighted colour is at most its pixel's alpha, so v never
                // exceeds alpha and the quotient fits in a byte.
                out.push_back(static_cast<std::uint8_t>(weighted && k + 1 < ch && alpha != 0 ? v * 255 / alpha : v));
            }
        }
    return out;
}

TEST(Reduce, EveryBackEndAndLevelGivesTheBlockMeans) {
    namespace cf = zarvel::compute::cpu_features;
    namespace ad = zarvel::compute::pool_simd::ops::adapters;
    struct Layout {
        V variant;
        std::optional<std::string_view> mode;
        bool weighted;
    };
    // The mode, not the layout alone, decides the weighting. Two-channel pixels are weighted as LA
    // but not as La, and four-channel ones as RGBA but not as CMYK; with no mode given, Rgba8
    // counts as straight alpha.
    const Layout layouts[] = {{V::ImageLuma8, "L", false},     {V::ImageLumaA8, "LA", true},
                              {V::ImageLumaA8, "La", false},   {V::ImageRgb8, "RGB", false},
                              {V::ImageRgba8, "RGBA", true},   {V::ImageRgba8, "CMYK", false},
                              {V::ImageRgba8, std::nullopt, true}};
    // Odd sizes, strips, one-pixel sides, and one image large enough to split over the pool.
    const Size sizes[] = {{1, 1}, {1, 9}, {9, 1}, {2, 2}, {3, 5}, {5, 3}, {17, 1}, {1, 17}, {33, 9}, {64, 31}, {101, 77}, {613, 509}};
    // Dividing and not, one axis only, factors wider than the image, columns of more than
    // 257 rows (their sums leave 16 bits) and blocks of more than 2^24 pixels (64 bits).
    const Size factors[] = {{2, 2}, {3, 3}, {2, 1}, {1, 2}, {1, 3}, {3, 1}, {4, 4}, {5, 2},
                            {7, 7}, {16, 3}, {40, 40}, {2, 300}, {4099, 4099}};
    const zarvel::test::ScopedCpuLevel found;
    for (const cf::CpuLevel level : {cf::CpuLevel::Avx2, cf::CpuLevel::Sse41, cf::CpuLevel::Plain}) {
        cf::cap_level_for_testing(level);
        for (const Layout& l : layouts)
            for (const auto& [w, h] : sizes) {
                const DynamicImage src = noise(l.variant, w, h, w * 7 + h);
                for (const auto& [fx, fy] : factors) {
                    const std::string where = std::string(cf::level_name(level)) + " " +
                                              std::string(l.mode.value_or("-")) + " " + std::to_string(w) + "x" +
                                              std::to_string(h) + " by " + std::to_string(fx) + "x" + std::to_string(fy);
                    // One set of bytes is expected from both back ends at each level. The
                    // comparison is exact, so a vector path may not round differently from the
                    // plain one.
                    const auto want = reduce_model(src, fx, fy, l.weighted);
                    const auto cpu = geo::execute_reduce(src, fx, fy, l.mode);
                    ASSERT_TRUE(cpu.has_value()) << where;
                    EXPECT_TRUE(std::ranges::equal(cpu->as_bytes(), want)) << where;
                    if (l.mode == "La") continue;  // the SIMD back end has no reduce table for it
                    const auto simd = ad::simd_reduce(src, PipelineOp::Reduce{fx, fy}, l.mode);
                    ASSERT_TRUE(simd.has_value()) << where;
                    EXPECT_TRUE(std::ranges::equal(simd->as_bytes(), want)) << where;
                }
            }
    }
    // A block of more than 2^24 pixels divides exactly.
    std::vector<std::uint8_t> row((1u << 24) + 3);
    // The product is computed in size_t and shifted before the cast, so the sample is bits 24 to
    // 31 of the product. The bytes are made directly because noise() would first build a vector of
    // doubles, eight bytes for each of the 2^24 + 3 samples.
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
    const DynamicImage strip(*zarvel::raster::buffer::Luma8Buffer::from_raw((1u << 24) + 3, 1, std::move(row)));
    // The factor 2^24 + 1 splits the strip into one block of 2^24 + 1 pixels and a last one of 2.
    // The first takes the exact division in reduce_model, the second the reciprocal.
    EXPECT_TRUE(std::ranges::equal(geo::execute_reduce(strip, (1u << 24) + 1, 1, std::nullopt)->as_bytes(),
                                   reduce_model(strip, (1u << 24) + 1, 1, false)));
}

// ---------------------------------------------------------------------------
// Resize

TEST(Resize, OversizedIntermediateIsAMemoryError) {
    // A column stretched into a row would need 100,000 x 100,000 intermediate pixels.
    const DynamicImage col = noise(V::ImageLuma8, 1, 100'000);
    // The output has just 100,000 pixels, so a check of its size alone would let this through. The
    // intermediate would hold 10^10 pixels, and the refusal must arrive as an error result.
    const auto r = geo::execute_resize(col, PipelineOp::Resize{vr::FILTER_BILINEAR, 100'000, 1}, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VekErrorKind::MemoryError);
}

TEST(Resize, IntegerRoundingIsHalfAwayFromZero) {
    const auto pos = four_byte<std::int32_t>(2, 1, {2, 3});
    const auto neg = four_byte<std::int32_t>(2, 1, {-2, -3});
    const PipelineOp op = PipelineOp::Resize{vr::FILTER_BILINEAR, 1, 1};
    // Both samples weigh one half, giving 2.5 and -2.5, which must become 3 and -3. Adding 0.5 and
    // truncating for both signs would turn the second into -2.
    EXPECT_EQ(samples<std::int32_t>(*geo::execute_resize(pos, op, std::string_view("I"))), (std::vector<std::int32_t>{3}));
    EXPECT_EQ(samples<std::int32_t>(*geo::execute_resize(neg, op, std::string_view("I"))), (std::vector<std::int32_t>{-3}));
    // Nearest 3 -> 2 takes columns 0 and 2 in both I and F.
    const PipelineOp near = PipelineOp::Resize{vr::FILTER_NEAREST, 2, 1};
    EXPECT_EQ(samples<std::int32_t>(*geo::execute_resize(four_byte<std::int32_t>(3, 1, {5, 6, 7}), near, std::string_view("I"))),
              (std::vector<std::int32_t>{5, 7}));
    EXPECT_EQ(samples<float>(*geo::execute_resize(four_byte<float>(3, 1, {5, 6, 7}), near, std::string_view("F"))),
              (std::vector<float>{5, 7}));
}

TEST(Resize, FloatConstantAndEmptyCases) {
    const auto c = four_byte<float>(4, 3, std::vector<float>(12, 7.5f));
    for (std::uint8_t f = 1; f <= 5; ++f) {
        const auto r = geo::resize_f(c, 9, 2, f);
        // The filter weights must add up to 1 for a constant image to stay constant. The
        // comparison with 7.5 is exact, so a drift in the last bit would fail.
        for (float v : samples<float>(*r)) EXPECT_EQ(v, 7.5f);
    }
    // A target with a zero side gives an empty image of that shape, not an error. In the next
    // check an empty source gives zeros in the full target size.
    EXPECT_EQ(geo::resize_f(c, 0, 5, 1)->dimensions(), (Size{0, 5}));
    EXPECT_EQ(samples<float>(*geo::resize_f(four_byte<float>(0, 0, std::vector<float>{}), 3, 2, 1)),
              std::vector<float>(6, 0.0f));
    EXPECT_EQ(geo::resize_f(noise(V::ImageRgb8, 2, 2), 3, 3, 1).error().message(),
              "F-mode resize requires four-byte sample storage");
    // The Lanczos kernel covers -3 up to but not including 3. In floating point sin(3 pi) is not
    // quite zero, so the tiny value at -3.0 shows that this end is inside, while 3.0 returns
    // exactly 0.
    EXPECT_NE(geo::f_kernel_lanczos3(-3.0), 0.0);
    EXPECT_EQ(geo::f_kernel_lanczos3(3.0), 0.0);
}

TEST(Resize, BilevelImagesStayBilevel) {
    const DynamicImage one = make_dyn(V::ImageLuma8, 4, 4, {0, 255, 0, 255, 255, 0, 255, 0, 0, 0, 255, 255, 255, 255, 0, 0});
    const auto r = geo::execute_resize(one, PipelineOp::Resize{vr::FILTER_BILINEAR, 7, 5}, std::string_view("1"));
    EXPECT_EQ(r->variant(), V::ImageLuma8);
    // Bilinear weights on mixed pixels would give greys. In mode "1" the result has to be brought
    // back to 0 or 255, and this checks that property without fixing where the threshold lies.
    for (auto b : r->as_bytes()) EXPECT_TRUE(b == 0 || b == 255);
}

TEST(Resize, SerialAndParallelAgreeForIAndF) {
    std::vector<std::int32_t> iv(320 * 900);
    std::vector<float> fv(320 * 900);
    for (std::size_t i = 0; i < iv.size(); ++i) {
        // The product is cut to 32 bits, so the samples spread over the whole signed range,
        // negative values included. The floats take the remainder by 1000, which keeps the sign,
        // and lie between about -370 and 370.
        iv[i] = static_cast<std::int32_t>(i * 2654435761u);
        fv[i] = static_cast<float>(iv[i] % 1000) * 0.37f;
    }
    const auto I = four_byte(320, 900, iv);
    const auto F = four_byte(320, 900, fv);
    for (std::uint8_t f = 0; f <= 5; ++f) {
        for (auto [W, H] : {Size{111, 400}, Size{500, 1200}, Size{3, 8}}) {
            EXPECT_EQ(*geo::resize_i(I, W, H, f), *serially([&] { return geo::resize_i(I, W, H, f); }));
            EXPECT_EQ(*geo::resize_f(F, W, H, f), *serially([&] { return geo::resize_f(F, W, H, f); }));
        }
    }
    // The tall order (height > 100 x width, shrinking) against its own serial run.
    const auto tall = four_byte(10, 2000, std::vector<float>(fv.begin(), fv.begin() + 20000));
    // At 10 x 2000 the height is 200 times the width, past the limit of 100, and 2000 rows shrink
    // to 100. The 320 x 900 images above never meet this case.
    EXPECT_EQ(*geo::resize_f(tall, 5, 100, 1), *serially([&] { return geo::resize_f(tall, 5, 100, 1); }));
}

TEST(Resize, BoxedRecordTakesTheTallOrderOnlyWhenShrinking) {
    const DynamicImage src = noise(V::ImageRgba8, 10, 2000, 9);
    const auto a = geo::execute_resize(src, PipelineOp::ResizeBox{vr::FILTER_BICUBIC, 5, 100, 0, 0, 10, 2000}, std::nullopt);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->dimensions(), (Size{5, 100}));
    // The same tall source now grows from 2000 to 3000 rows, so the shrinking condition fails and
    // the ordinary order applies. Both orders must deliver the requested size.
    const auto b = geo::execute_resize(src, PipelineOp::ResizeBox{vr::FILTER_BICUBIC, 5, 3000, 0, 0, 10, 2000}, std::nullopt);
    EXPECT_EQ(b->dimensions(), (Size{5, 3000}));
    const auto I = four_byte(10, 2000, std::vector<std::int32_t>(20000, -77));
    const auto c = geo::execute_resize(I, PipelineOp::ResizeBox{vr::FILTER_LANCZOS, 5, 100, 0, 0, 10, 2000},
                                       std::string_view("I"));
    // The weights must also sum to one for integers: a constant of -77 has to survive the tall
    // order with no rounding drift, negative sign included.
    for (auto v : samples<std::int32_t>(*c)) EXPECT_EQ(v, -77);
}

TEST(Resize, BoxesOutsideTheImageOrNotFiniteGiveImagesOfTheTargetSize) {
    const DynamicImage l = noise(V::ImageLuma8, 9, 7), rgba = noise(V::ImageRgba8, 9, 7);
    const double nan = std::nan("");
    // The boxes are far larger than the image, partly negative, not a number, wholly outside the 9
    // x 7 image, and reversed. Converting a huge or NaN double to an integer is undefined in C++,
    // so coordinates have to be bounded before they become indices.
    const std::array<double, 4> boxes[] = {{0, 0, 1e30, 1e30}, {-1e30, -5, 3, 1e30}, {nan, 0, 4, 4},
                                           {20, 20, 40, 40}, {5, 5, 2, 1}};
    for (const auto& b : boxes)
        for (std::uint8_t f = 0; f <= 5; ++f) {
            const PipelineOp op = PipelineOp::ResizeBox{f, 4, 3, b[0], b[1], b[2], b[3]};
            for (auto [im, mode] : {std::pair{&l, std::optional<std::string_view>{}}, std::pair{&rgba, std::optional<std::string_view>{}},
                                    std::pair{&rgba, std::optional<std::string_view>{"I"}},
                                    std::pair{&rgba, std::optional<std::string_view>{"F"}}}) {
                const auto r = geo::execute_resize(*im, op, mode);
                ASSERT_TRUE(r) << r.error().display();
                EXPECT_EQ(r->dimensions(), (Size{4, 3}));
            }
        }
}

// ---------------------------------------------------------------------------
// Rotate

TEST(Rotate, MatrixWorkedExamples) {
    // The entries are rounded to 15 decimals, which makes the sine of 30 degrees exactly 0.5. The
    // offsets keep the centre (2, 1) fixed: c = 2 - 0.866 * 2 + 0.5 * 1 = 0.768 and f = 1 - 0.5 *
    // 2 - 0.866 * 1 = -0.866.
    const auto m = geo::rotation_matrix(4, 2, 30.0, false, std::nullopt, std::nullopt);
    EXPECT_EQ(m.a, 0.866025403784439);
    EXPECT_EQ(m.b, -0.5);
    EXPECT_EQ(m.c, 0.7679491924311219);
    EXPECT_EQ(m.d, 0.5);
    EXPECT_EQ(m.f, -0.866025403784439);
    const auto e = geo::rotation_matrix(10, 10, 45.0, true, std::nullopt, std::nullopt);
    EXPECT_EQ(e.a, 0.707106781186548);
    EXPECT_EQ(e.e, 0.707106781186548);
    EXPECT_EQ(e.b, -0.707106781186547);
    EXPECT_EQ(e.d, 0.707106781186547);
    // The corners lie about 7.07 from the centre at 5, so the turned square spans -2.07 to 12.07.
    // Rounding outwards to -3 and 13 gives 16, more than the bare diagonal of 14.14 rounded up.
    EXPECT_EQ((Size{e.width, e.height}), (Size{16, 16}));
    const auto r = geo::execute_rotate(noise(V::ImageRgb8, 10, 10), PipelineOp::Rotate{1, true, {}, false, 45.0, {}, {}},
                                       std::nullopt);
    EXPECT_EQ(r->dimensions(), (Size{16, 16}));
}

TEST(Rotate, ShortcutsAndFill) {
    const DynamicImage src = noise(V::ImageRgb8, 3, 5);
    auto rot = [&](const DynamicImage& im, double angle, bool expand, std::uint8_t filter, std::optional<std::uint32_t> fill,
                   std::optional<std::string_view> mode = std::nullopt) {
        return geo::execute_rotate(im, PipelineOp::Rotate{filter, expand, fill, filter == 0, angle, {}, {}}, mode);
    };
    EXPECT_EQ(*rot(src, 360.0 - 360.0, false, 1, {}), src);
    // The angle counts anticlockwise and rotate270 clockwise, so 90 degrees equals a turn by 270.
    // Without expand, as in the next check, the size stays 3 x 5.
    EXPECT_EQ(*rot(src, 90.0, true, 1, {}), src.rotate270());
    EXPECT_EQ(rot(src, 90.0, false, 0, {})->dimensions(), (Size{3, 5}));
    // Uncovered pixels of a nearest quarter turn of a non-square image hold the fill.
    const auto filled = rot(src, 90.0, false, 0, 0x00332211u);
    // The fill is read lowest byte first, so 0x00332211 gives red 0x11, green 0x22 and blue 0x33,
    // and the top byte is unused for RGB. The turned image is 5 x 3, which leaves row 0 of the 3 x
    // 5 frame uncovered.
    EXPECT_EQ(ints(filled->as_bytes().subspan(0, 3)), (std::vector<int>{0x11, 0x22, 0x33}));
    // An LA fill (c0, c1, c2, c3) is used as (c0, c3); filtered, it is unpremultiplied
    // with the image (10 x 255 div 200 = 12).
    const DynamicImage la = noise(V::ImageLumaA8, 6, 6);
    for (std::uint8_t f : {0, 1, 2}) {
        const auto r = rot(la, 45.0, false, f, 0xC80A0A0Au, std::string_view("LA"));
        EXPECT_EQ(ints(r->as_bytes().subspan(0, 2)), (std::vector<int>{f == 0 ? 10 : 12, 200})) << int(f);
    }
    EXPECT_EQ(rot(noise(V::ImageRgb16, 4, 4), 30.0, false, 1, {}).error().message(), "image has wrong mode");
}

TEST(Rotate, NonFiniteAngleGivesTheFillOrThePixelAtTheOriginAtEveryLevel) {
    // An infinite angle reduces to NaN, which makes the whole matrix NaN: the filtered rows
    // (bytes, straight alpha, I and F) and the 16-bit rows fail every range test and write the
    // fill, while the 16.16 nearest steps take NaN as 0 and copy source pixel (0, 0).
    namespace cf = zarvel::compute::cpu_features;
    struct Layout {
        V variant;
        std::optional<std::string_view> mode;
        bool straight;
    };
    const Layout layouts[] = {{V::ImageLuma8, "L", false},  {V::ImageLumaA8, "LA", true}, {V::ImageRgb8, "RGB", false},
                              {V::ImageRgba8, "RGBA", true}, {V::ImageRgba8, "I", false},  {V::ImageRgba8, "F", false},
                              {V::ImageLuma16, "I;16", false}, {V::ImageLuma8, "P", false}};
    const std::uint8_t c[4] = {10, 20, 30, 200};
    // These are the bytes of c with the lowest first: 0x0A = 10, 0x14 = 20, 0x1E = 30 and 0xC8 =
    // 200. The two must be changed together, since the expected pixels are built from c.
    const std::uint32_t fill = 0xC81E140Au;
    const zarvel::test::ScopedCpuLevel found;
    for (const cf::CpuLevel level : {cf::CpuLevel::Avx2, cf::CpuLevel::Sse41, cf::CpuLevel::Plain}) {
        cf::cap_level_for_testing(level);
        for (const Layout& l : layouts) {
            // Wide enough for whole groups of four outputs and a tail on the vector rows.
            const DynamicImage src = noise(l.variant, 37, 5, 9);
            const std::size_t p = std::size_t{src.channels()} * src.sample_bytes();
            for (const double angle : {std::nan(""), HUGE_VAL, -HUGE_VAL})
                for (const std::uint8_t filter : {0, 1, 2})
                    for (const bool filled : {false, true}) {
                        const std::string where = std::string(cf::level_name(level)) + " " + std::string(*l.mode) +
                                                  " " + std::to_string(angle) + " filter " + std::to_string(filter) +
                                                  (filled ? " filled" : "");
                        // The expected pixel starts as zeros, the result when a NaN position meets
                        // no fill. The 16-bit case comes first because its nearest filter also
                        // writes the fill, here the low two bytes of it.
                        std::vector<std::uint8_t> px(p, 0);
                        if (l.variant == V::ImageLuma16) {
                            if (filled) px = {c[0], c[1]};
                        } else if (filter == 0 || l.mode == "P") {
                            px.assign(src.as_bytes().begin(), src.as_bytes().begin() + static_cast<std::ptrdiff_t>(p));
                        } else if (filled) {
                            px.assign(c, c + p);
                            // A two-channel fill takes its alpha from the fourth byte, not the
                            // second.
                            if (p == 2) px[1] = c[3];
                            if (l.straight)
                                for (std::size_t k = 0; k + 1 < p; ++k)
                                    px[k] = static_cast<std::uint8_t>(std::min(px[k] * 255 / px[p - 1], 255));
                        }
                        const auto r = geo::execute_rotate(
                            src,
                            PipelineOp::Rotate{filter, false, filled ? std::optional(fill) : std::nullopt, filter == 0,
                                               angle, {}, {}},
                            l.mode);
                        ASSERT_TRUE(r) << where << ": " << r.error().message();
                        EXPECT_EQ(r->dimensions(), (Size{37, 5})) << where;
                        std::vector<std::uint8_t> want;
                        // A NaN matrix gives the same NaN position for each output, so the whole
                        // image repeats one pixel.
                        for (int i = 0; i < 37 * 5; ++i) want.insert(want.end(), px.begin(), px.end());
                        EXPECT_TRUE(std::ranges::equal(r->as_bytes(), want)) << where;
                    }
        }
    }
}

TEST(Rotate, WholePixelTranslationShiftsExactly) {
    // Angle 0 with a translation takes the general path; whole-pixel shifts sample
    // every source pixel exactly, in every filter and sample kind (16-bit samples whole).
    const DynamicImage l = noise(V::ImageLuma8, 7, 5, 3);
    const DynamicImage wide = noise(V::ImageLuma16, 7, 5, 3);
    std::vector<float> fv(35);
    std::vector<std::int32_t> iv(35);
    for (std::size_t i = 0; i < 35; ++i) {
        fv[i] = static_cast<float>(i) * 1.25f - 9.0f;
        iv[i] = static_cast<std::int32_t>(i * 123456789u);
    }
    const DynamicImage f = four_byte(7, 5, fv), i = four_byte(7, 5, iv);
    const auto luma16 = [](const DynamicImage& im) { return im.as<zarvel::raster::buffer::Luma16Buffer>()->samples(); };
    for (std::uint8_t filter : {0, 1, 2}) {
        // A translation of -1 makes output x read source x + 1, so column 6 falls outside the 7
        // pixels and takes the fill. The all-ones fill reads as 255, as -1 and as 0xFFFF in the
        // different sample kinds.
        const PipelineOp op = PipelineOp::Rotate{filter, false, 0xFFFFFFFFu, filter == 0, 0.0, {}, std::pair{-1.0, 0.0}};
        const auto rl = geo::execute_rotate(l, op, std::nullopt);
        const auto rf = geo::execute_rotate(f, op, std::string_view("F"));
        const auto ri = geo::execute_rotate(i, op, std::string_view("I"));
        const auto rw = geo::execute_rotate(wide, op, std::string_view("I;16B"));
        for (std::size_t y = 0; y < 5; ++y)
            for (std::size_t x = 0; x < 7; ++x) {
                const std::size_t o = y * 7 + x;
                if (x == 6) {
                    EXPECT_EQ(rl->as_bytes()[o], 255);
                    // All bits set is a NaN as a float, and NaN never equals itself, so the bits
                    // are compared.
                    EXPECT_EQ(std::bit_cast<std::uint32_t>(samples<float>(*rf)[o]), 0xFFFFFFFFu);
                    EXPECT_EQ(samples<std::int32_t>(*ri)[o], -1);
                    EXPECT_EQ(luma16(*rw)[o], 0xFFFF);
                    continue;
                }
                EXPECT_EQ(rl->as_bytes()[o], l.as_bytes()[o + 1]) << int(filter) << " " << x << "," << y;
                EXPECT_EQ(samples<float>(*rf)[o], fv[o + 1]);
                EXPECT_EQ(samples<std::int32_t>(*ri)[o], iv[o + 1]);
                EXPECT_EQ(luma16(*rw)[o], luma16(wide)[o + 1]) << int(filter) << " " << x << "," << y;
            }
    }
}

TEST(Rotate, IntegerBilinearDifferencesDoNotWrap) {
    // Translated half a pixel: output 0 samples halfway between the two extremes.
    const auto im = four_byte<std::int32_t>(2, 1, {INT32_MAX, INT32_MIN});
    const auto r = geo::execute_rotate(im, PipelineOp::Rotate{1, false, {}, false, 0.0, {}, std::pair{-0.5, 0.0}},
                                       std::string_view("I"));
    // The difference between the two samples is -4,294,967,295, which needs more than 32 bits.
    // Half of it added to INT32_MAX is -0.5, which is stored as 0; a wrapped difference would land
    // near INT32_MAX.
    EXPECT_EQ(samples<std::int32_t>(*r)[0], 0);
}

TEST(Rotate, BicubicOvershootIsClampedToTheSampleRange) {
    // A step sampled 0.3 further on: the cubic overshoots below 0 (output 1) and above the top (output 3).
    const PipelineOp op = PipelineOp::Rotate{2, false, {}, false, 0.0, {}, std::pair{-0.3, 0.0}};
    const auto r8 = geo::execute_rotate(make_dyn(V::ImageLuma8, 6, 1, {0, 0, 0, 255, 255, 255}), op, std::nullopt);
    // Output 2 lies 0.3 of the way up the step, and 0.3 * 255 = 76.5 comes out as 76; the 16-bit
    // run gives 19660 from 19660.5. Without the clamp the overshoot beside the step would not fit
    // the sample type.
    EXPECT_EQ(ints(r8->as_bytes()), (std::vector<int>{0, 0, 76, 255, 255, 255}));
    const auto r16 = geo::execute_rotate(make_dyn(V::ImageLuma16, 6, 1, {0, 0, 0, 65535, 65535, 65535}), op,
                                         std::string_view("I;16"));
    const auto s16 = r16->as<zarvel::raster::buffer::Luma16Buffer>()->samples();
    EXPECT_EQ((std::vector<int>(s16.begin(), s16.end())), (std::vector<int>{0, 0, 19660, 65535, 65535, 65535}));
}

TEST(Rotate, SerialAndParallelAgree) {
    // Outputs of at least 262,144 pixels split their rows over the pool.
    std::vector<float> fv(700 * 500);
    for (std::size_t i = 0; i < fv.size(); ++i) fv[i] = static_cast<float>((i * 2654435761u) % 100000) * 0.01f;
    std::vector<std::int32_t> iv(fv.size());
    for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::int32_t>(i * 2654435761u);
    struct Case {
        DynamicImage im;
        std::optional<std::string_view> mode;
    };
    const Case cases[] = {{noise(V::ImageRgba8, 700, 500, 5), std::nullopt},
                          {noise(V::ImageLuma8, 700, 500, 6), std::nullopt},
                          {four_byte(700, 500, fv), std::string_view("F")},
                          {four_byte(700, 500, iv), std::string_view("I")},
                          {noise(V::ImageLuma16, 700, 500, 7), std::string_view("I;16")}};
    for (const auto& c : cases) {
        for (std::uint8_t f : {0, 1, 2}) {
            // Expanding at 33 degrees leaves uncovered corners, so the fill is compared along with
            // the samples. The source already has 350,000 pixels and the expanded output more,
            // which is past the size where rows are split.
            const PipelineOp op = PipelineOp::Rotate{f, true, 0x80402010u, f == 0, 33.0, {}, {}};
            EXPECT_EQ(*geo::execute_rotate(c.im, op, c.mode),
                      *serially([&] { return geo::execute_rotate(c.im, op, c.mode); }))
                << int(f);
        }
    }
}

// ---------------------------------------------------------------------------
// Thumbnail

TEST(Thumbnail, ReducesThenResamples) {
    const DynamicImage rgb = noise(V::ImageRgb8, 1000, 800, 4);
    const auto t = geo::execute_thumbnail(rgb, PipelineOp::Thumbnail{vr::FILTER_BICUBIC, 100, 80}, std::nullopt);
    // Shrinking by 10 is done as a reduce by 5 and a resample by 2, so the box handed to the
    // filter is the reduced 200 x 160 image. Building the same two steps by hand shows the exact
    // bytes to expect.
    const auto reduced = *geo::execute_reduce(rgb, 5, 5, std::nullopt);
    const auto want = vr::vek_resize_boxed_with_parallel_pixel_threshold(reduced, 100, 80, vr::FILTER_BICUBIC,
                                                                         std::nullopt, 0, 0, 0, 200, 160);
    EXPECT_EQ(*t, *want);
    const DynamicImage rgba = noise(V::ImageRgba8, 100, 80, 4);
    // For RGBA the expected result is a single resize of the full image, with no reduce step
    // before it, although the image shrinks five times.
    EXPECT_EQ(*geo::execute_thumbnail(rgba, PipelineOp::Thumbnail{vr::FILTER_BICUBIC, 20, 16}, std::nullopt),
              *vr::vek_resize(rgba, 20, 16, vr::FILTER_BICUBIC, std::nullopt));
    const auto z = geo::execute_thumbnail(rgb, PipelineOp::Thumbnail{2, 0, 10}, std::nullopt);
    EXPECT_EQ(z.error().message(), "thumbnail size must be > 0");
    // A requested side larger than the source is held to the source's own: 5000 becomes 1000,
    // while the height still shrinks to 10. The proportions are not kept at this stage.
    EXPECT_EQ(geo::execute_thumbnail(rgb, PipelineOp::Thumbnail{2, 5000, 10}, std::nullopt)->dimensions(),
              (Size{1000, 10}));
}

}  // namespace geometry_test
