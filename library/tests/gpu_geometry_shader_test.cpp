// The geometry shaders on the device, one dispatch over raw words: the nearest
// affine walk at the edges of the source and the fill of each mode, the nearest
// geometry records, and the transpose coordinate map.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/pool_gpu/shaders.hpp"
#include "compute_test_util.hpp"
#include "gpu_diff.hpp"

namespace zarvel {
namespace {

namespace pg = compute::pool_gpu;
using Words = std::vector<std::uint32_t>;

std::uint32_t bits(std::int32_t v) { return static_cast<std::uint32_t>(v); }

// Output w x h of the walk (x0 + a x + b y, y0 + d x + e y) over a 3 x 2 source.
Words walk(pg::GpuInner& gpu, std::uint32_t mode, std::uint32_t w, std::uint32_t h, std::array<std::int32_t, 6> plan,
           std::uint32_t fill) {
    const Words source{10, 11, 12, 20, 21, 22};
    Words params{3, 2, mode, 0, w, h};
    for (const std::int32_t v : plan) params.push_back(bits(v));
    params.insert(params.end(), {fill, 0, w, h});
    return test::gpu::dispatch_words(gpu, "Transform", "transform.wgsl", pg::embedded_wgsl("transform.wgsl"),
                                     {source, Words(w * h, 0xDEADBEEF)}, 1, params, 1, 1);
}

TEST(GpuGeometryShaders, NearestWalkEdgesAndFill) {
    REQUIRE_DEVICE(d);
    constexpr std::int32_t ONE = 65536;
    // A 16.16 coordinate of -1 is outside (the fill); 0 reads pixel 0; 3.0 is past the last column.
    EXPECT_EQ(walk(*d.inner, 3, 1, 1, {ONE, 0, -1, 0, ONE, 0}, 0x01020304u), (Words{0x01020304u}));
    EXPECT_EQ(walk(*d.inner, 3, 1, 1, {ONE, 0, 0, 0, ONE, 0}, 7), (Words{10}));
    EXPECT_EQ(walk(*d.inner, 3, 4, 2, {ONE, 0, 0, 0, ONE, 0}, 7), (Words{10, 11, 12, 7, 20, 21, 22, 7}));
    // Columns walk the rows and rows walk the columns: a transpose through the plan.
    EXPECT_EQ(walk(*d.inner, 3, 2, 3, {0, ONE, ONE / 2, ONE, 0, ONE / 2}, 7), (Words{10, 20, 11, 21, 12, 22}));
    // The fill as the CPU writes the pixel's first bytes: L and LA repeat the luma.
    const std::array<std::int32_t, 6> outside{ONE, 0, -ONE, 0, ONE, 0};
    EXPECT_EQ(walk(*d.inner, 0, 1, 1, outside, 0x00000A09u), (Words{0xFF090909u}));
    EXPECT_EQ(walk(*d.inner, 1, 1, 1, outside, 0x00000A09u), (Words{0x0A090909u}));
    EXPECT_EQ(walk(*d.inner, 2, 1, 1, outside, 0x44030201u), (Words{0xFF030201u}));
    EXPECT_EQ(walk(*d.inner, 8, 1, 1, outside, 0x7FC00001u), (Words{0x7FC00001u}));
}

TEST(GpuGeometryShaders, TransposeMapsEveryMethod) {
    REQUIRE_DEVICE(d);
    // A 3 x 2 source; the swapping methods write 2 x 3.
    const Words source{0, 1, 2, 3, 4, 5};
    const Words expected[7] = {{2, 1, 0, 5, 4, 3}, {3, 4, 5, 0, 1, 2}, {2, 5, 1, 4, 0, 3}, {5, 4, 3, 2, 1, 0},
                               {3, 0, 4, 1, 5, 2}, {0, 3, 1, 4, 2, 5}, {5, 2, 4, 1, 3, 0}};
    for (std::uint32_t m = 0; m < 7; ++m) {
        const bool swap = m == 2 || m == 4 || m == 5 || m == 6;
        const Words got = test::gpu::dispatch_words(*d.inner, "Transpose", "transpose.wgsl",
                                                    pg::embedded_wgsl("transpose.wgsl"), {source, Words(6)}, 1,
                                                    {3, 2, 3, 0, m, swap ? 2u : 3u, swap ? 3u : 2u}, 1, 1);
        EXPECT_EQ(got, expected[m]) << m;
    }
}

// The geometry member over hand-made records of a 3 x 1 source: kind 0 takes the
// fill, kind 2 writes 0, any other kind copies the word at index word 1 bit for bit.
Words geometry(pg::GpuInner& gpu, std::uint32_t mode, const Words& source, const Words& kinds_and_indices,
               std::uint32_t fill) {
    const std::uint32_t n = static_cast<std::uint32_t>(kinds_and_indices.size() / 2);
    Words record(13 * n, 0xFFFFFFFFu);
    for (std::uint32_t i = 0; i < n; ++i) {
        record[13 * i] = kinds_and_indices[2 * i];
        record[13 * i + 1] = kinds_and_indices[2 * i + 1];
    }
    const Words params{3, 1, mode, 0, n, 1, 0, 0, 0, 0, 0, 0, fill, 0, n, 1};
    const auto v = pg::internal_variant("__internal_transform_geometry");
    EXPECT_TRUE(v);
    if (!v) return {};
    return test::gpu::dispatch_words(gpu, v->variant, v->file, v->wgsl, {source, record, Words(n + 1, 0xDEADBEEF)}, 2,
                                     params, 1, 1);
}

TEST(GpuGeometryShaders, GeometryRecordsNearest) {
    REQUIRE_DEVICE(d);
    // F samples: a signalling NaN, -0 and -inf keep their bits (no float arithmetic touches them).
    const Words f{0x7F800001u, 0x80000000u, 0xFF800000u};
    const Words kinds{1, 0, 5, 1, 1, 2, 0, 9, 2, 9};
    EXPECT_EQ(geometry(*d.inner, 8, f, kinds, 0x3F800000u),
              (Words{0x7F800001u, 0x80000000u, 0xFF800000u, 0x3F800000u, 0, 0xDEADBEEF}));
    // The fill of each mode as the affine walk writes it; the word past the output is untouched.
    const Words rgba{0x04030201u, 0x08070605u, 0x0C0B0A09u};
    EXPECT_EQ(geometry(*d.inner, 0, rgba, {0, 0, 1, 2}, 0x00000A09u), (Words{0xFF090909u, 0x0C0B0A09u, 0xDEADBEEF}));
    EXPECT_EQ(geometry(*d.inner, 1, rgba, {0, 0}, 0x00000A09u), (Words{0x0A090909u, 0xDEADBEEF}));
    EXPECT_EQ(geometry(*d.inner, 2, rgba, {0, 0}, 0x44030201u), (Words{0xFF030201u, 0xDEADBEEF}));
    EXPECT_EQ(geometry(*d.inner, 3, rgba, {0, 0, 2, 0}, 0x44030201u), (Words{0x44030201u, 0, 0xDEADBEEF}));
}

// Filtered records on the dyadic grid against the fused double-precision steps
// on the host: RGB over a 4 x 4 source whose extremes make the bicubic overshoot.
TEST(GpuGeometryShaders, GeometryRecordsFilteredOnTheGrid) {
    REQUIRE_DEVICE(d);
    const std::vector<std::uint8_t> bytes = test::random_bytes(64, 11);
    Words source(16);
    for (std::size_t i = 0; i < 16; ++i) {
        source[i] = bytes[4 * i] | bytes[4 * i + 1] << 8 | (i % 3 == 0 ? 255u : 0u) << 16 | 0x55000000u;
    }
    auto store = [](double v) -> std::uint32_t { return !(v > 0) ? 0 : v >= 256 ? 255 : static_cast<std::uint32_t>(v); };
    auto cubic = [](double p0, double p1, double p2, double p3, double t) {
        const double k3 = std::fma(p0 - p1, 2.0, p2) - p3, k4 = ((p1 - p0) - p2) + p3;
        return std::fma(t, std::fma(t, std::fma(t, k4, k3), p2 - p0), p1);
    };
    for (const std::uint32_t filter : {1u, 2u}) {
        const std::vector<std::array<double, 2>> fractions =
            filter == 1 ? std::vector<std::array<double, 2>>{{0, 0}, {0.99609375, 0.00390625}, {0.5, 0.75}, {0.3125, 0.6171875}}
                        : std::vector<std::array<double, 2>>{{0, 0}, {0.75, 0.5}, {0.25, 0.75}, {0.5, 0.25}};
        const std::uint32_t n = static_cast<std::uint32_t>(fractions.size());
        Words record(13 * n);
        Words expected(n + 1, 0xDEADBEEF);
        for (std::uint32_t i = 0; i < n; ++i) {
            const auto [dx, dy] = fractions[i];
            // Clamped taps at the left edge on the first record, then inner ones.
            const std::array<std::uint32_t, 4> cols = i == 0 ? std::array{0u, 0u, 1u, 2u} : std::array{i - 1, i, std::min(i + 1, 3u), 3u};
            Words r{1, cols[0], cols[1], cols[2], cols[3], 0, 4, 8, 12};
            for (const double f : {dx, dy}) {
                const auto b = std::bit_cast<std::uint64_t>(f);
                r.insert(r.end(), {static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(b >> 32)});
            }
            std::copy(r.begin(), r.end(), record.begin() + 13 * i);
            std::uint32_t word = 0xFF000000u;
            for (std::uint32_t c = 0; c < 3; ++c) {
                auto p = [&](std::uint32_t col, std::uint32_t row) { return double((source[4 * row + col] >> (8 * c)) & 0xFF); };
                double v = 0;
                if (filter == 1) {
                    // The bilinear taps are the first two columns and rows of the record.
                    const double top = std::fma(p(cols[1], 0) - p(cols[0], 0), dx, p(cols[0], 0));
                    const double bottom = std::fma(p(cols[1], 1) - p(cols[0], 1), dx, p(cols[0], 1));
                    v = std::fma(bottom - top, dy, top);
                } else {
                    double rows[4];
                    for (std::uint32_t y = 0; y < 4; ++y) rows[y] = cubic(p(cols[0], y), p(cols[1], y), p(cols[2], y), p(cols[3], y), dx);
                    v = cubic(rows[0], rows[1], rows[2], rows[3], dy);
                }
                word |= store(v) << (8 * c);
            }
            expected[i] = word;
        }
        const Words params{4, 4, 2, 0, n, 1, 0, 0, 0, 0, 0, 0, 0, filter, n, 1};
        const auto v = pg::internal_variant("__internal_transform_geometry");
        ASSERT_TRUE(v);
        EXPECT_EQ(test::gpu::dispatch_words(*d.inner, v->variant, v->file, v->wgsl,
                                            {source, record, Words(n + 1, 0xDEADBEEF)}, 2, params, 1, 1),
                  expected)
            << filter;
    }
}

// The packed members against the CPU's planned rows: the output bytes, and the
// word past the last one (when there is one) untouched.
struct PackedCase {
    std::string_view variant;
    std::string_view file;
    std::size_t channels;
    std::uint32_t units_per_invocation;  // output pixels per invocation
};

class GpuPackedTransform : public testing::TestWithParam<PackedCase> {};

TEST_P(GpuPackedTransform, EqualsTheCpuAcrossRowEnds) {
    REQUIRE_DEVICE(d);
    namespace fx = compute::pool_cpu::ops::effects;
    const PackedCase& c = GetParam();
    struct Map {
        std::uint32_t sw, sh, dw, dh;
        std::array<double, 6> m;
        std::uint32_t fill;
    };
    // Width 6 crosses row ends inside words; a shear, a rotation-like map and a
    // map mostly outside the source.
    for (const Map& map : {Map{5, 4, 6, 5, {0.8, 0.3, -0.5, -0.25, 0.9, 0.75}, 0x44332211u},
                           Map{9, 7, 7, 9, {0.0, 1.0, 0.5, -1.0, 0.0, 8.5}, 0x0A0B0C0Du},
                           Map{4, 3, 5, 3, {1.0, 0.2, -3.0, 0.1, 1.0, 1.0}, 0x01020304u}}) {
        const std::vector<std::uint8_t> src = test::random_bytes(std::size_t{map.sw} * map.sh * c.channels, 7);
        const auto plan = fx::affine_nearest_fixed(map.m, map.dw, map.dh);
        ASSERT_TRUE(plan);
        std::vector<std::uint8_t> expected(std::size_t{map.dw} * map.dh * c.channels);
        std::uint8_t fill[4];
        for (int k = 0; k < 4; ++k) fill[k] = static_cast<std::uint8_t>(map.fill >> (8 * k));
        fx::affine_nearest_fixed_rows(src.data(), map.sw, map.sh, c.channels, expected.data(), map.dw, *plan, fill, 0,
                                      map.dh, 0, map.dw);
        Words input((src.size() + 3) / 4, 0);
        std::memcpy(input.data(), src.data(), src.size());
        const std::size_t words = (expected.size() + 3) / 4;
        Words params{map.sw, map.sh, 0, 0, map.dw, map.dh};
        for (const std::int64_t v : {plan->a, plan->b, plan->x0, plan->d, plan->e, plan->y0}) {
            params.push_back(static_cast<std::uint32_t>(v));
        }
        params.insert(params.end(), {map.fill, 0, map.dw, map.dh});
        const std::uint32_t invocations = (map.dw * map.dh + c.units_per_invocation - 1) / c.units_per_invocation;
        const auto v = pg::internal_variant(c.variant);
        ASSERT_TRUE(v);
        const Words got = test::gpu::dispatch_words(*d.inner, v->variant, v->file, v->wgsl,
                                                    {input, Words(words + 1, 0xDEADBEEF)}, 1, params,
                                                    (invocations + 63) / 64, 1);
        ASSERT_EQ(got.size(), words + 1);
        std::vector<std::uint8_t> bytes(4 * words);
        std::memcpy(bytes.data(), got.data(), bytes.size());
        bytes.resize(expected.size());
        EXPECT_EQ(bytes, expected) << c.variant << " " << map.dw << "x" << map.dh;
        EXPECT_EQ(got[words], 0xDEADBEEF) << c.variant;
    }
}

INSTANTIATE_TEST_SUITE_P(Members, GpuPackedTransform,
                         testing::Values(PackedCase{"__internal_transform_l_nearest_packed",
                                                    "transform_l_nearest_packed.wgsl", 1, 4},
                                         PackedCase{"__internal_transform_la_nearest_packed",
                                                    "transform_la_nearest_packed.wgsl", 2, 2},
                                         PackedCase{"__internal_transform_rgb_nearest_packed",
                                                    "transform_rgb_nearest_packed.wgsl", 3, 4}),
                         [](const testing::TestParamInfo<PackedCase>& i) {
                             return std::string(std::array{"L", "LA", "RGB"}[i.param.channels - 1]);
                         });

}  // namespace
}  // namespace zarvel
