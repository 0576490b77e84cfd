// The transform kernel (plan, samplers, affine, perspective, quadrilateral and
// mesh paths, the 16-bit route) and the random effects' kernels.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/pool_cpu/ops/effects_transform_internal.hpp"
#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "ops/vek_resize.hpp"
#include "raster_test_util.hpp"

namespace transform_effects_test {

namespace fx = zarvel::compute::pool_cpu::ops::effects;
namespace cops = zarvel::compute::pool_cpu::ops;
namespace geo = zarvel::compute::pool_cpu::ops::geometry;
using zarvel::error::VekErrorKind;
using zarvel::pipeline::PipelineOp;
using zarvel::raster::dynamic::DynamicImage;
using zarvel::raster::dynamic::DynamicVariant;
using zarvel::test::ints;
using zarvel::test::make_dyn;
using V = DynamicVariant;
using Mode = std::optional<std::string_view>;
using Data = std::vector<double>;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

DynamicImage noise(V v, std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1) {
    const auto& lay = zarvel::raster::dynamic::layout(v);
    std::vector<double> s(std::size_t{w} * h * lay.channels);
    std::uint32_t x = seed;
    for (auto& e : s) {
        // A linear congruential step modulo 2^32, so a seed gives the same picture on every
        // platform. The sample is taken from the top bits because the low bits of such a generator
        // repeat after short periods.
        x = x * 1664525u + 1013904223u;
        e = lay.sample_bytes == 2 ? (x >> 16) : (x >> 24);
    }
    return make_dyn(v, w, h, s);
}

template <class T>
DynamicImage four_byte(std::uint32_t w, std::uint32_t h, const std::vector<T>& v) {
    std::vector<std::uint8_t> b(v.size() * 4);
    // Float or integer samples are carried in four-channel byte storage with their bits unchanged.
    // The check avoids handing memcpy the pointer of an empty vector, which may be null.
    if (!v.empty()) std::memcpy(b.data(), v.data(), b.size());
    return *zarvel::ops::vek_resize::raw_to_dynamic_owned(std::move(b), w, h, 4);
}
template <class T>
std::vector<T> samples(const DynamicImage& im) {
    std::vector<T> v(im.as_bytes().size() / 4);
    if (!v.empty()) std::memcpy(v.data(), im.as_bytes().data(), v.size() * 4);
    return v;
}
std::vector<int> bytes(const DynamicImage& im) { return ints(im.as_bytes()); }
std::vector<int> u16s(const DynamicImage& im) { return ints(im.as<zarvel::raster::buffer::Luma16Buffer>()->samples()); }

zarvel::Result<DynamicImage> run(const DynamicImage& im, std::uint32_t w, std::uint32_t h, std::uint8_t method,
                                 const Data& data, std::uint8_t filter, std::optional<std::uint32_t> fill = 0,
                                 bool clear = false, Mode mode = std::nullopt) {
    // Methods are 0 affine, 1 perspective, 2 quadrilateral and 3 mesh, with 6, 8, 8 and 12 numbers
    // per record. Filters are 0 nearest, 1 bilinear and 2 bicubic. The fill is packed with the
    // first channel in the low byte; for "F" it holds the bits of a float.
    return fx::op_transform(im, w, h, method, data, filter, fill, clear, mode);
}

// Source x is a * xin + b * yin + c, and y likewise, where xin and yin are the centres of output
// pixels, so column 0 asks for x = 0.5. That half explains the offsets in the cases below.
const Data IDENTITY{1, 0, 0, 0, 1, 0};

template <class F>
auto serially(F&& f) {
    std::optional<decltype(f())> out;
    // Runs f as the single item of a parallel loop, so that row loops started inside it are nested
    // in a pool task and go serially. The optional carries the result out without needing a
    // default value of its type.
    zarvel::compute::pool_cpu::parallel_for(1, 1, [&](std::size_t, std::size_t) { out.emplace(f()); });
    return std::move(*out);
}

// ---------------------------------------------------------------------------
// The nearest plan

TEST(NearestPlan, WorkedExamples) {
    // The plan holds 16.16 fixed-point numbers, with 65536 for 1. The start is the source position
    // of the first pixel centre: x is 0.5 * 65536 = 32768, and y is (100 - 0.5) * 65536 = 6520832.
    const auto r90 = fx::affine_nearest_fixed({0, 1, 0, -1, 0, 100}, 100, 100);
    ASSERT_TRUE(r90);
    EXPECT_EQ((std::array{r90->a, r90->b, r90->x0, r90->d, r90->e, r90->y0}),
              (std::array<std::int64_t, 6>{0, 65536, 32768, -65536, 0, 6520832}));
    struct NoPlan {
        Data m;
        const char* why;
    };
    // A plan is made for rotated or sheared matrices; with both cross terms at 0 none is returned.
    // The corner limit is exclusive, since 32768 * 65536 is 2^31, one more than a signed 32-bit
    // value holds. The third matrix reaches exactly that at its first corner.
    for (const auto& c : {NoPlan{{2, 0, 5, 0, 3, 1}, "scale and translation"},
                          NoPlan{{0, 1, 40000, -1, 0, 100}, "corner beyond 32768"},
                          NoPlan{{0, 1, 0, -1, 0, 32768}, "corner exactly at 32768"},
                          NoPlan{{0, 1, NaN, -1, 0, 100}, "not finite"}}) {
        EXPECT_FALSE(fx::affine_nearest_fixed({c.m[0], c.m[1], c.m[2], c.m[3], c.m[4], c.m[5]}, 100, 100)) << c.why;
    }
}

TEST(NearestPlan, RotationAndTransformSelectTheSamePixels) {
    // A nearest rotation is the nearest affine transform of its matrix.
    for (const auto v : {V::ImageLuma8, V::ImageLumaA8, V::ImageRgb8, V::ImageRgba8}) {
        const DynamicImage src = noise(v, 37, 23, 3);
        const auto m = geo::rotation_matrix(37, 23, 33.0, true, std::nullopt, std::nullopt);
        const auto rot = geo::execute_rotate(src, PipelineOp::Rotate{0, true, 0x04030201u, true, 33.0, {}, {}},
                                             std::nullopt);
        // Both calls need the same fill colour, packed differently. For grey with alpha the
        // rotation takes the first and the fourth byte of the RGBA value, 1 and 4, while the
        // transform reads the two lowest bytes, so it gets 0x0401.
        const auto tr = run(src, m.width, m.height, 0, {m.a, m.b, m.c, m.d, m.e, m.f}, 0,
                            v == V::ImageLumaA8 ? 0x0401u : 0x04030201u);
        ASSERT_TRUE(rot && tr);
        EXPECT_EQ(*rot, *tr) << int(v);
    }
}

// ---------------------------------------------------------------------------
// Samplers

TEST(Samplers, BicubicByteRows) {
    // One-row sources sampled at x = 2.0 (taps 0..3, dx = 0.5): the row value is the result.
    struct Case {
        std::vector<double> row;
        int want;
    };
    // The first row is 127.5 by symmetry and is cut to 127. The other two over- and undershoot,
    // because the outer taps have negative weights: two bright middle taps go beyond 255 and two
    // bright outer ones below 0, so the value has to be clamped before it becomes a byte.
    for (const auto& c : {Case{{0, 0, 255, 255}, 127}, Case{{0, 255, 255, 0}, 255}, Case{{255, 0, 0, 255}, 0}}) {
        const auto r = run(make_dyn(V::ImageLuma8, 4, 1, c.row), 1, 1, 0, {0, 0, 2.0, 0, 0, 0.5}, 2);
        ASSERT_TRUE(r);
        EXPECT_EQ(bytes(*r), std::vector<int>{c.want});
    }
}

TEST(Samplers, ThirtyTwoBitRules) {
    const auto i32s = [](std::vector<std::int32_t> v) {
        std::vector<std::uint8_t> b(v.size() * 4);
        std::memcpy(b.data(), v.data(), b.size());
        return b;
    };
    // Bilinear between the extremes: the difference wraps to -1, top = -2147483648.5.
    const auto ext = i32s({std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()});
    EXPECT_EQ(fx::sample_transform_i32(ext, 2, 1, 1, 1.0, 0.5), std::numeric_limits<std::int32_t>::min());
    // Bicubic overshoot beyond the range saturates; a NaN position gives 0.
    const auto big = i32s({0, 0, 2000000000, 2000000000, 0, 0});
    EXPECT_EQ(fx::sample_transform_i32(i32s({0, 2000000000, 2000000000, 0}), 4, 1, 2, 2.0, 0.5),
              std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(fx::sample_transform_i32(big, 6, 1, 1, NaN, 0.5), 0);
    // f32 bicubic with a NaN tap is NaN; at pixel centres every sampler returns the sample.
    std::vector<float> f{1.5f, std::numeric_limits<float>::quiet_NaN(), 3.25f, -7.0f};
    std::vector<std::uint8_t> fb(16);
    std::memcpy(fb.data(), f.data(), 16);
    // x = 2.5 is the centre of pixel 2, so the NaN in pixel 1 has weight 0. It still spreads,
    // because 0 * NaN is NaN. Skipping taps of weight 0 would change this result.
    EXPECT_TRUE(std::isnan(fx::sample_transform_f32(fb, 4, 1, 2, 2.5, 0.5)));
    // A huge but finite neighbour replaces the NaN. At a pixel centre its weight of 0 now removes
    // it fully, so the sample comes back exact and no rounding from 1e30 leaks in.
    f[1] = 1e30f;
    std::memcpy(fb.data(), f.data(), 16);
    for (std::uint8_t filter : {1, 2}) {
        EXPECT_EQ(fx::sample_transform_f32(fb, 2, 2, filter, 0.5, 0.5), 1.5f);
        EXPECT_EQ(fx::sample_transform_f32(fb, 2, 2, filter, 1.5, 1.5), -7.0f);
        EXPECT_EQ(fx::sample_transform_i32(big, 3, 2, filter, 2.5, 0.5), 2000000000);
    }
}

TEST(Samplers, EdgeColumnsClamp) {
    // Bilinear x in [w - 0.5, w) and [0, 0.5) reads only the edge column.
    const DynamicImage row = make_dyn(V::ImageLuma8, 3, 1, {10, 50, 90});
    for (const double x : {0.0, 0.25, 2.5, 2.99}) {
        const auto r = run(row, 1, 1, 0, {0, 0, x, 0, 0, 0.5}, 1);
        EXPECT_EQ(bytes(*r), std::vector<int>{x < 1 ? 10 : 90}) << x;
    }
}

// ---------------------------------------------------------------------------
// Affine paths

TEST(Affine, IdentityAndHalfPixelShifts) {
    for (const auto v : {V::ImageLuma8, V::ImageLumaA8, V::ImageRgb8, V::ImageRgba8}) {
        const DynamicImage src = noise(v, 5, 4, 9);
        for (std::uint8_t filter : {0, 1, 2}) {
            // Straight alpha does not survive premultiplication, so compare alpha layouts unfiltered only.
            if (filter != 0 && (v == V::ImageLumaA8 || v == V::ImageRgba8)) continue;
            EXPECT_EQ(*run(src, 5, 4, 0, IDENTITY, filter), src) << int(v) << " " << int(filter);
        }
        // With c = -0.5 column k asks for x = k exactly, the left edge of pixel k. An edge belongs
        // to the pixel on its right, so nothing shifts and column 0 is still inside.
        EXPECT_EQ(*run(src, 5, 4, 0, {1, 0, -0.5, 0, 1, 0}, 0), src) << int(v);
        // c = -0.6: column 0 maps to -0.1 and takes the fill, column k reads k - 1.
        const auto shifted = run(src, 5, 4, 0, {1, 0, -0.6, 0, 1, 0}, 0, 0xDDCCBBAAu);
        const std::size_t n = src.channels();
        // The fill is unpacked from the low byte up: channel 0 takes 0xAA, channel 1 0xBB and so
        // on. Narrower layouts use just the first bytes, so one constant serves all of them.
        for (std::uint32_t y = 0; y < 4; ++y)
            for (std::uint32_t x = 0; x < 5; ++x)
                for (std::size_t k = 0; k < n; ++k)
                    EXPECT_EQ(shifted->as_bytes()[(y * 5 + x) * n + k],
                              x == 0 ? (0xDDCCBBAAu >> (8 * k)) & 0xFF : src.as_bytes()[(y * 5 + x - 1) * n + k]);
    }
}

TEST(Affine, NaNRowReadsColumnZero) {
    const DynamicImage src = make_dyn(V::ImageLuma8, 3, 2, {1, 2, 3, 4, 5, 6});
    // The NaN reaches x alone, so the rows still advance while each row reads column 0. The fill
    // of 99 does not appear: on this path NaN does not count as outside.
    EXPECT_EQ(bytes(*run(src, 3, 2, 0, {NaN, 0, 0, 0, 1, 0}, 0, 99)), (std::vector<int>{1, 1, 1, 4, 4, 4}));
}

TEST(Affine, NearestModesIgnoreTheFilter) {
    const DynamicImage src = noise(V::ImageLuma8, 6, 5, 2);
    const Data m{0.7, 0.2, 0.3, -0.1, 0.9, 0.8};
    // Palette indexes and bilevel values cannot be averaged into something meaningful, so a
    // requested filter falls back to nearest. The check after the loop shows that this matrix does
    // tell the two filters apart on ordinary grey data.
    for (const char* mode : {"P", "1"}) {
        EXPECT_EQ(*run(src, 6, 5, 0, m, 1, 0, false, mode), *run(src, 6, 5, 0, m, 0, 0, false, mode)) << mode;
    }
    EXPECT_NE(*run(src, 6, 5, 0, m, 1), *run(src, 6, 5, 0, m, 0));
}

TEST(Affine, AlphaFillComesOutUnpremultiplied) {
    const DynamicImage la = make_dyn(V::ImageLumaA8, 2, 1, {10, 255, 20, 255});
    struct Case {
        std::uint32_t fill;
        Mode mode;
        std::vector<int> want;
    };
    // 0x8064 is grey 100 with alpha 128. Filtered "LA" runs on premultiplied values, and the fill
    // passes through the same final division: 100 * 255 / 128 = 199. With alpha 0 there is nothing
    // to divide by and 100 stays. "PA" holds indexes, so its 100 has to come out as it went in.
    for (const auto& c : {Case{0x8064u, "LA", {10, 255, 199, 128}}, Case{0x0064u, "LA", {10, 255, 100, 0}},
                          Case{0x8064u, "PA", {10, 255, 100, 128}}}) {
        for (std::uint8_t method : {0, 1}) {
            const Data m = method == 0 ? Data{1, 0, 0, 0, 1, 0} : Data{1, 0, 0, 0, 1, 0, 0, 0};
            // Output two pixels wide over a one-pixel-wide view: the second is outside.
            const auto r = run(la.crop_imm(0, 0, 1, 1).value(), 2, 1, method, m, 1, c.fill, false, c.mode);
            ASSERT_TRUE(r);
            EXPECT_EQ(bytes(*r), c.want) << c.fill << " " << int(method);
        }
    }
}

TEST(Affine, FloatPathSamplesFloats) {
    const DynamicImage f = four_byte<float>(2, 1, {1.0f, 2.0f});
    // The third column asks for x = 2.5 in a source two pixels wide and takes the fill, whose 32
    // bits are read as a float. Converting -5.5 to an integer instead of passing its bits would
    // give another number.
    const auto r = run(f, 3, 1, 0, {1, 0, 0, 0, 1, 0}, 1, std::bit_cast<std::uint32_t>(-5.5f), false, "F");
    EXPECT_EQ(samples<float>(*r), (std::vector<float>{1.0f, 2.0f, -5.5f}));
    const auto mid = run(f, 1, 1, 0, {0, 0, 1.0, 0, 0, 0.5}, 1, 0, false, "F");
    EXPECT_EQ(samples<float>(*mid), std::vector<float>{1.5f});
}

// ---------------------------------------------------------------------------
// Perspective, quadrilateral and mesh

TEST(Projective, IdentityPerspectiveEqualsIdentityAffine) {
    const Data p8{1, 0, 0, 0, 1, 0, 0, 0};
    std::vector<float> fv(35);
    std::vector<std::int32_t> iv(35);
    for (std::size_t i = 0; i < 35; ++i) fv[i] = static_cast<float>(i) * 1.25f, iv[i] = static_cast<std::int32_t>(i * 977);
    struct Case {
        DynamicImage im;
        Mode mode;
    };
    const Case cases[] = {{noise(V::ImageLuma8, 7, 5, 1), std::nullopt},
                          {noise(V::ImageRgb8, 7, 5, 2), "RGB"},
                          {noise(V::ImageRgba8, 7, 5, 3), "RGBA"},
                          {four_byte(7, 5, fv), "F"},
                          {four_byte(7, 5, iv), "I"}};
    const Data m{1.1, 0.2, -0.5, -0.15, 0.95, 0.3};
    // With the last two terms at 0 the denominator is 1 for every pixel, so this perspective
    // describes the same map as m and can serve as its reference.
    const Data mp{m[0], m[1], m[2], m[3], m[4], m[5], 0, 0};
    for (const auto& c : cases) {
        for (std::uint8_t filter : {0, 1, 2}) {
            EXPECT_EQ(*run(c.im, 7, 5, 1, p8, filter, 0, false, c.mode), *run(c.im, 7, 5, 0, IDENTITY, filter, 0, false, c.mode));
            // Off the identity the nearest planless and filtered paths still agree.
            if (filter != 0) {
                EXPECT_EQ(*run(c.im, 7, 5, 1, mp, filter, 7, false, c.mode), *run(c.im, 7, 5, 0, m, filter, 7, false, c.mode))
                    << int(filter);
            }
        }
    }
}

TEST(Projective, QuadCoefficients) {
    const Data rect49{0, 0, 0, 49, 49, 49, 49, 0};
    const auto q49 = fx::detail::quad_coeffs(rect49, 49, 49);
    // Corners come as x, y pairs in the order top left, bottom left, bottom right, top right. The
    // step is the edge length times the reciprocal of the width, and 49 * (1.0 / 49) falls one bit
    // short of 1 in double precision. Dividing directly would give 1 and change later positions.
    // For 100 the product is exact.
    EXPECT_EQ(q49.c[1], 0.9999999999999999);
    const Data rect100{0, 0, 0, 100, 100, 100, 100, 0};
    const auto q100 = fx::detail::quad_coeffs(rect100, 100, 100);
    EXPECT_EQ((std::array{q100.c[0], q100.c[1], q100.c[2], q100.c[3]}), (std::array<double, 4>{0, 1, 0, 0}));
    // The rectangle maps every centre to itself at W = H = 100.
    const DynamicImage src = noise(V::ImageRgb8, 100, 100, 4);
    EXPECT_EQ(*run(src, 100, 100, 2, rect100, 1), src);
}

TEST(Projective, NearestQuadTruncates) {
    // A 1 x 1 output over NW = SW = (a, .), NE = SE = (a + 1, .): x = a + 0.5.
    const DynamicImage row = make_dyn(V::ImageLuma8, 4, 1, {10, 20, 30, 40});
    const auto at = [&](double a) { return bytes(*run(row, 1, 1, 2, {a, 0, a, 1, a + 1, 1, a + 1, 0}, 0, 77)); };
    EXPECT_EQ(at(2.499), std::vector<int>{30});  // x = 2.999
    // Cut to a whole number, -0.25 would become column 0 and look valid. The fill shows that the
    // range is tested on the fraction before it is cut.
    EXPECT_EQ(at(-0.75), std::vector<int>{77});  // x = -0.25
    // NaN data read column 0 in the nearest byte quadrilateral.
    EXPECT_EQ(bytes(*run(row, 1, 1, 2, {NaN, 0, NaN, 1, NaN, 1, NaN, 0}, 0, 77)), std::vector<int>{10});
}

TEST(Projective, ZeroDenominator) {
    // g = -2 / 1 at the first column centre (xin = 0.5): den = -1 + 1 = 0.
    const Data p{1, 0, 0, 0, 1, 0, -2, 0};
    const DynamicImage l = make_dyn(V::ImageLuma8, 2, 1, {5, 6});
    // A denominator of 0 gives no usable source position, so the pixel counts as outside and takes
    // the fill. The byte paths, nearest and bilinear, and the float path below all have to agree
    // on this.
    EXPECT_EQ(bytes(*run(l, 1, 1, 1, p, 0, 9)), std::vector<int>{9});
    EXPECT_EQ(bytes(*run(l, 1, 1, 1, p, 1, 9)), std::vector<int>{9});
    const DynamicImage f = four_byte<float>(2, 1, {5.0f, 6.0f});
    EXPECT_EQ(samples<float>(*run(f, 1, 1, 1, p, 1, std::bit_cast<std::uint32_t>(9.0f), false, "F")),
              std::vector<float>{9.0f});
}

TEST(Mesh, BoxesSampleFromTheClampedCorner) {
    // Source pixel value = its column; the quad maps the box onto the whole source.
    std::vector<double> cols;
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x) cols.push_back(x);
    const DynamicImage src = make_dyn(V::ImageLuma8, 20, 10, cols);
    // A record is a box followed by four source corners. The box starts at -10 and is clipped to
    // 0, and source positions count from the clipped edge, so output column 0 reads source column
    // 0 and not 10. The scale still uses the full width of 20, otherwise the columns would advance
    // by 2.
    const Data rec{-10, 0, 10, 10, 0, 0, 0, 10, 20, 10, 20, 0};
    const auto r = run(src, 20, 20, 3, rec, 0, 200);
    ASSERT_TRUE(r);
    for (int x = 0; x < 20; ++x) EXPECT_EQ(r->as_bytes()[x], x < 10 ? x : 200) << x;
    // Corners truncate (1.9 -> 1, 3.9 -> 3); an empty box is skipped.
    const Data trunc{1.9, 0, 3.9, 1, 0, 0, 0, 10, 20, 10, 20, 0, 5, 0, 5, 1, 0, 0, 0, 10, 20, 10, 20, 0};
    // The box is 2 wide, so x = 10 xin: columns 1 and 2 read source columns 5 and 15.
    EXPECT_EQ(bytes(*run(src, 6, 1, 3, trunc, 0, 200)), (std::vector<int>{200, 5, 15, 200, 200, 200}));
}

TEST(Mesh, ClearOutsideZeroesWhatALaterRecordMisses) {
    const DynamicImage src = make_dyn(V::ImageLuma8, 2, 1, {50, 60});
    // This record copies the source unchanged, so after it both pixels are covered and the fill of
    // 9 is gone. What the second record does with column 1 is then visible: cleared to 0 with the
    // flag, left at 60 without it.
    const Data first{0, 0, 2, 1, 0, 0, 0, 1, 2, 1, 2, 0};
    const Data second{0, 0, 2, 1, 1, 0, 1, 1, 3, 1, 3, 0};  // x = col + 1.5: column 1 falls outside
    Data both = first;
    both.insert(both.end(), second.begin(), second.end());
    for (std::uint8_t filter : {0, 1}) {
        EXPECT_EQ(bytes(*run(src, 2, 1, 3, both, filter, 9, true)), (std::vector<int>{60, 0})) << int(filter);
        EXPECT_EQ(bytes(*run(src, 2, 1, 3, both, filter, 9, false)), (std::vector<int>{60, 60})) << int(filter);
    }
    // A NaN coordinate counts as outside for nearest.
    EXPECT_EQ(bytes(*run(src, 2, 1, 3, {0, 0, 2, 1, NaN, 0, NaN, 1, NaN, 1, NaN, 0}, 0, 9, true)),
              (std::vector<int>{0, 0}));
}

// ---------------------------------------------------------------------------
// 16-bit route

TEST(Luma16, InterpolatesWholeSamples) {
    const DynamicImage im = make_dyn(V::ImageLuma16, 3, 2, {0x0100, 0x0300, 0xFFFF, 0x1234, 0x8000, 7});
    const Data p8{1, 0, 0, 0, 1, 0, 0, 0};
    const Data quad{0, 0, 0, 2, 3, 2, 3, 0};
    const Data mesh{0, 0, 3, 2, 0, 0, 0, 2, 3, 2, 3, 0};
    // Both modes hold their samples in the same native form here, so the byte order in the name
    // must not change the result. The sample values use high and low bytes together, so a path
    // working on single bytes would have to keep the pairs intact.
    for (const char* mode : {"I;16", "I;16B"}) {
        for (std::uint8_t filter : {0, 1, 2}) {
            EXPECT_EQ(*run(im, 3, 2, 0, IDENTITY, filter, 0, false, mode), im) << mode << int(filter);
            EXPECT_EQ(*run(im, 3, 2, 1, p8, filter, 0, false, mode), im) << mode << int(filter);
            EXPECT_EQ(*run(im, 3, 2, 2, quad, filter, 0, false, mode), im) << mode << int(filter);
            EXPECT_EQ(*run(im, 3, 2, 3, mesh, filter, 0, false, mode), im) << mode << int(filter);
        }
        // Halfway between 0x0100 and 0x0300 is 0x0200; the fill is the low 16 bits of the value.
        EXPECT_EQ(u16s(*run(im, 1, 1, 0, {1, 0, 0.5, 0, 1, 0}, 1, 0xABCD1234u, false, mode)),
                  (std::vector<int>{0x0200}));
        // x starts at 3.0, which is already past the last of three columns, so both output pixels
        // are fill.
        EXPECT_EQ(u16s(*run(im, 2, 1, 0, {1, 0, 2.5, 0, 1, 0}, 1, 0xABCD1234u, false, mode)),
                  (std::vector<int>{0x1234, 0x1234}));
    }
}

// ---------------------------------------------------------------------------
// Refusals and sizes

TEST(TransformErrors, RefusalsAndSizeGuard) {
    // These storage layouts have no transform path. They have to be refused with an error instead
    // of being read as bytes, and the message is part of the contract.
    for (const auto v : {V::ImageLumaA16, V::ImageRgb16, V::ImageRgba16, V::ImageRgb32F, V::ImageRgba32F}) {
        const auto r = run(make_dyn(v, 2, 2, std::vector<double>(4 * zarvel::raster::dynamic::layout(v).channels)), 2, 2, 0, IDENTITY, 1);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), VekErrorKind::ValueError);
        EXPECT_EQ(r.error().message(), "image has wrong mode");
    }
    const DynamicImage l = noise(V::ImageLuma8, 2, 2);
    // Each list is one number short of what its method reads: 6 for affine, 8 for perspective and
    // for quadrilateral. The length has to be checked before the coefficients are used, or the
    // last one would be read past the end.
    for (const auto& [method, n] : {std::pair{0, 5}, std::pair{1, 7}, std::pair{2, 7}}) {
        const auto r = run(l, 2, 2, static_cast<std::uint8_t>(method), Data(n, 1.0), 0);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), VekErrorKind::InternalError) << method;
    }
    // The output size is checked before anything is allocated.
    const auto huge = run(l, 20000, 20000, 0, IDENTITY, 1);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().kind(), VekErrorKind::DimensionError);
    // Empty outputs: refused only by the fixed-point plan and the byte mesh.
    const Data rot{0, 1, 0, -1, 0, 2};
    EXPECT_EQ(run(l, 0, 3, 0, rot, 0).error().kind(), VekErrorKind::DimensionError);
    EXPECT_EQ(run(l, 0, 3, 3, {}, 0).error().kind(), VekErrorKind::DimensionError);
    for (std::uint8_t filter : {0, 1}) EXPECT_EQ(run(l, 0, 3, 0, IDENTITY, filter)->dimensions(), (std::pair<std::uint32_t, std::uint32_t>{0, 3}));
}

TEST(TransformExecutor, TagAndPaletteFill) {
    const DynamicImage p = make_dyn(V::ImageLuma8, 1, 1, {3});
    EXPECT_EQ(cops::cpu_execute_transform(p, PipelineOp::Invert{}, std::nullopt).error().message(),
              "expected Transform op");
    PipelineOp::Transform t;
    t.method = 0;
    t.fill = 0xFF000000u;
    // In mode "P" a pixel is an index, so the packed colour above cannot be used as a fill. The
    // output is two pixels wide over a source of one, and the second pixel shows which of the two
    // was taken: 7.
    t.fill_index = 7;
    t.width = 2;
    t.height = 1;
    t.data = std::make_shared<const std::vector<double>>(IDENTITY);
    EXPECT_EQ(bytes(*cops::cpu_execute_transform(p, t, "P")), (std::vector<int>{3, 7}));
}

// ---------------------------------------------------------------------------
// Run-time choices: fused or plain loops, serial or parallel rows

TEST(TransformKernels, FusedPlainSerialAndParallelAgree) {
    // 520 * 505 is 262,600 pixels, just above 262,144, so the image is large enough for the row
    // loops to be divided among threads.
    std::vector<float> fv(520 * 505);
    std::vector<std::int32_t> iv(fv.size());
    for (std::size_t i = 0; i < fv.size(); ++i) {
        // The multiplier scatters neighbouring indexes, so no two nearby samples form a smooth
        // ramp that could hide an error. The floats stay between 0 and 999.99, while the integers
        // wrap over the whole signed range.
        fv[i] = static_cast<float>((i * 2654435761u) % 100000) * 0.01f;
        iv[i] = static_cast<std::int32_t>(i * 2654435761u);
    }
    struct Case {
        DynamicImage im;
        Mode mode;
    };
    const Case cases[] = {{noise(V::ImageRgb8, 520, 505, 5), "RGB"},
                          {noise(V::ImageRgba8, 520, 505, 6), "RGBA"},
                          {noise(V::ImageLuma16, 520, 505, 7), "I;16"},
                          {four_byte(520, 505, fv), "F"},
                          {four_byte(520, 505, iv), "I"}};
    // The maps all leave the source in places, so the inside test and the fill or clear handling
    // are part of the comparison. The mesh has two boxes side by side, columns 0 to 300 and 300 to
    // 520, which together cover the output.
    const Data affine{0.83, 0.31, -20.5, -0.29, 0.87, 120.25};
    const Data persp{0.9, 0.1, 3, -0.05, 1.1, 7, 0.0002, -0.0001};
    const Data quad{10, 5, -20, 480, 590, 520, 610, -15};
    const Data mesh{0, 0, 300, 505, 10, 5, -20, 480, 290, 520, 310, -15, 300, 0, 520, 505, 300, 0, 300, 505, 520, 505, 520, 0};
    for (const auto& c : cases) {
        for (std::uint8_t method : {0, 1, 2, 3}) {
            const Data& d = method == 0 ? affine : method == 1 ? persp : method == 2 ? quad : mesh;
            for (std::uint8_t filter : {0, 1, 2}) {
                const auto go = [&] { return run(c.im, 520, 505, method, d, filter, 0x11223344u, true, c.mode); };
                fx::force_transform_fma(true);
                const auto fused = go();
                // The serial run below is made with this setting still on, so comparing it with
                // the fused result covers both choices at once. Results must be bit-equal: a fused
                // multiply-add rounds once instead of twice, so the kernels have to be written so
                // that this does not show.
                fx::force_transform_fma(false);
                const auto plain = go();
                const auto serial = serially(go);
                // Gives the choice back before the assertions. A failed ASSERT leaves the test at
                // once, and the setting would otherwise stay forced for the tests that follow.
                fx::force_transform_fma(std::nullopt);
                ASSERT_TRUE(fused && plain && serial);
                EXPECT_EQ(*fused, *plain) << *c.mode << " " << int(method) << " " << int(filter);
                EXPECT_EQ(*fused, *serial) << *c.mode << " " << int(method) << " " << int(filter);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Random effects. The generator is process-wide; these tests set its state
// under its lock and put it back, so they depend on no other test.

struct RngState {
    // The state found on entry, put back by the destructor. Guards may be nested: the inner one
    // restores the state the test had reached and the outer one the state from before the test,
    // because they are destroyed in reverse order.
    std::uint32_t saved;
    explicit RngState(std::uint32_t s) {
        // The lock covers just the exchange of the state and is released when the constructor
        // returns, so functions under test can take it themselves while the guard is alive.
        std::lock_guard lock(fx::PROCESS_RNG.mutex);
        saved = fx::PROCESS_RNG.state;
        fx::PROCESS_RNG.state = s;
    }
    ~RngState() {
        std::lock_guard lock(fx::PROCESS_RNG.mutex);
        fx::PROCESS_RNG.state = saved;
    }
    static std::uint32_t now() {
        std::lock_guard lock(fx::PROCESS_RNG.mutex);
        return fx::PROCESS_RNG.state;
    }
};

TEST(EffectRng, DrawsAndAdvance) {
    std::uint32_t x = 1;
    std::vector<std::uint32_t> first;
    for (int i = 0; i < 4; ++i) first.push_back(x = fx::park_miller_next(x));
    // Each draw is the previous one times 16807 modulo 2^31 - 1, so from 1 the first is 16807 and
    // the second its square, 282475249. From the third on the modulus takes effect.
    EXPECT_EQ(first, (std::vector<std::uint32_t>{16807, 282475249, 1622650073, 984943658}));
    for (const auto& [w, h] : {std::pair{0u, 5u}, std::pair{3u, 1u}, std::pair{17u, 13u}}) {
        const RngState rng(12345);
        std::uint32_t want = 12345;
        // Spreading takes two draws per pixel, one for each direction: 17 by 13 costs 442. A width
        // of 0 costs none. The shortcut has to leave the generator exactly where the full walk
        // would, or later effects would change.
        for (std::uint32_t i = 0; i < 2 * w * h; ++i) want = fx::park_miller_next(want);
        ASSERT_TRUE(fx::effect_spread_advance_identity_rng(w, h));
        EXPECT_EQ(RngState::now(), want) << w << "x" << h;
        // A distance-1 map is the identity and moves the generator the same way.
        const RngState again(12345);
        const auto map = fx::effect_spread_mapping(w, h, 1);
        EXPECT_EQ(RngState::now(), want);
        for (std::size_t i = 0; i < map->size(); ++i) EXPECT_EQ((*map)[i], i);
    }
}

TEST(EffectRng, RewindOnlyFromTheStateItWasGiven) {
    const RngState rng(4242);
    const auto first = fx::effect_spread_mapping(5, 3, 2);
    const std::uint32_t after = *fx::effect_rng_state();
    // The first argument is the state the caller expects to find, the second the one to go back
    // to. They match here, so the generator returns to 4242 and the next map repeats the first.
    ASSERT_TRUE(fx::rewind_effect_rng(after, 4242));
    EXPECT_EQ(*fx::effect_spread_mapping(5, 3, 2), *first);  // the same draws again
    // Someone else drew in between: their draws stay.
    ASSERT_TRUE(fx::effect_spread_advance_identity_rng(1, 1));
    const std::uint32_t later = RngState::now();
    // The current state is no longer the expected one, so nothing is put back, yet the call still
    // reports success. Rewinding anyway would hand out draws that someone else has already used.
    ASSERT_TRUE(fx::rewind_effect_rng(after, 4242));
    EXPECT_EQ(RngState::now(), later);
}

TEST(EffectRng, NoiseAndSpreadFromTheFirstState) {
    {
        const RngState rng(1);
        EXPECT_EQ(ints(std::span<const std::uint8_t>(*fx::effect_noise_values(8, 1, 10.0))),
                  (std::vector<int>{144, 129, 124, 129, 104, 121, 126, 120}));
    }
    {
        // Sigma 0 gives 128 but takes the same 22 draws.
        const RngState rng(1);
        EXPECT_EQ(*fx::effect_noise_values(8, 1, 0.0), std::vector<std::uint8_t>(8, 128));
        std::uint32_t want = 1;
        // Eight values took 22 draws, which is no fixed number per value, so the count depends on
        // the draws themselves. A shortcut that filled in 128 for sigma 0 without drawing would
        // leave another state behind.
        for (int i = 0; i < 22; ++i) want = fx::park_miller_next(want);
        EXPECT_EQ(RngState::now(), want);
    }
    {
        const RngState rng(1);
        const DynamicImage l = make_dyn(V::ImageLuma8, 3, 3, {10, 20, 30, 40, 50, 60, 70, 80, 90});
        // The result is no permutation of the source: 60 appears three times, while 20, 30 and 50
        // are gone. Pixels are moved in turn, and a later move may overwrite or pass on what an
        // earlier one left, so the order of the walk is part of the result.
        EXPECT_EQ(bytes(*cops::cpu_execute_effect_spread(l, PipelineOp::EffectSpread{3}, std::nullopt)),
                  (std::vector<int>{10, 60, 60, 40, 60, 80, 70, 80, 90}));
    }
}

TEST(EffectSpread, DistancesLayoutsAndErrors) {
    const DynamicImage l = noise(V::ImageLuma8, 4, 3);
    {
        const RngState rng(777);
        // Distance 0 returns the image without a single draw. That sets it apart from distance 1,
        // which also changes no pixel but moves the generator on.
        EXPECT_EQ(*cops::cpu_execute_effect_spread(l, PipelineOp::EffectSpread{0}, std::nullopt), l);
        EXPECT_EQ(RngState::now(), 777u);
    }
    // Distance 2 moves pixels by -1 or 0: every output pixel comes from itself, its left,
    // upper or upper-left neighbour, or from a pixel that moved onto it.
    {
        const RngState rng(4242);
        const auto map = fx::effect_spread_mapping(40, 30, 2);
        for (std::size_t i = 0; i < map->size(); ++i) {
            // An entry of the map is a source index, split into column and row by the width of 40.
            // Both parts are made signed before the subtraction, since an unsigned difference of
            // -1 would turn into a huge number and fail the bound.
            const long dx = static_cast<long>((*map)[i] % 40) - static_cast<long>(i % 40);
            const long dy = static_cast<long>((*map)[i] / 40) - static_cast<long>(i / 40);
            EXPECT_TRUE(std::labs(dx) <= 1 && std::labs(dy) <= 1) << i;
        }
    }
    // A 16-bit source spreads its 8-bit form; distance 1 then takes the mapping path
    // and advances the generator as an 8-bit image of that size would.
    {
        const DynamicImage la16 = noise(V::ImageLumaA16, 4, 3);
        const RngState rng(99);
        const auto r = cops::cpu_execute_effect_spread(la16, PipelineOp::EffectSpread{1}, std::nullopt);
        EXPECT_EQ(*r, DynamicImage(la16.to_luma_alpha8()));
        const std::uint32_t after16 = RngState::now();
        // Starts again from the same state with an 8-bit image of the same 4 by 3 size, so the two
        // end states can be compared directly. The number of channels and the sample width must
        // not influence how many draws are taken.
        const RngState again(99);
        ASSERT_TRUE(cops::cpu_execute_effect_spread(l, PipelineOp::EffectSpread{1}, std::nullopt));
        EXPECT_EQ(RngState::now(), after16);
    }
    struct Bad {
        std::uint32_t w, h, d;
        const char* message;
    };
    // 0x80000000 is one more than a signed 32-bit value can hold. Each entry breaks a single bound
    // and keeps the other two small, so the message shows which check answered.
    for (const auto& b : {Bad{4, 3, 0x80000000u, "effect_spread distance is too large"},
                          Bad{0x80000000u, 1, 2, "effect_spread width is too large"},
                          Bad{1, 0x80000000u, 2, "effect_spread height is too large"}}) {
        const auto r = fx::effect_spread_mapping(b.w, b.h, b.d);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), b.message);
    }
    EXPECT_EQ(cops::cpu_execute_effect_spread(l, PipelineOp::Invert{}, std::nullopt).error().message(),
              "expected EffectSpread op");
    EXPECT_EQ(cops::cpu_execute_effect_noise(l, PipelineOp::Invert{}, std::nullopt).error().message(),
              "expected EffectNoise op");
}

}  // namespace transform_effects_test
