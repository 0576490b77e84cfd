// The 3D colour-table executor and its tables: quantisation, interpolation, refusals, splicing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compute/pool_cpu/ops/color_lut.hpp"
#include "compute_test_util.hpp"
#include "ops/color_lut.hpp"

namespace color_lut_test {

using namespace zarvel;
namespace px = compute::pool_cpu::ops;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using P = pipeline::PipelineOp;
using M = pipeline::PixelMode;

// Fills the table from a generator fixed by the seed, so two calls with equal arguments give equal
// tables. The top 24 bits become a fraction in [0, 1), then 2.6 * f - 0.4 spreads the entries over
// [-0.4, 2.2), which puts values below 0 and above 1 into the interpolation and its clamping.
P::Color3DLut lut(pipeline::Size3 size, std::uint32_t channels, M source, M target, std::uint32_t seed = 3) {
    std::vector<double> t(std::size_t{size[0]} * size[1] * size[2] * channels);
    std::uint32_t x = seed;
    for (double& v : t) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<double>(x >> 8) / double(1u << 24) * 2.6 - 0.4;
    }
    return P::Color3DLut{size, channels, source, target, std::make_shared<const std::vector<double>>(std::move(t))};
}

// One unit of table value is 16320 steps: 0.5 gives 8160 and 2.0 gives 32640. 3.0 would be 48960,
// so it saturates at 32767, and a NaN becomes 0. Both expected scales fit (size - 1) * 2^18 / 255:
// 262144 / 255 is just over 1028 for size 2.
TEST(Color3DLut, QuantisesAndScalesAsStated) {
    struct Case { double t; std::int16_t q; };
    for (const Case& c : {Case{2.0, 32640}, Case{3.0, 32767}, Case{-3.0, -32768}, Case{0.5, 8160},
                          Case{1.0, 16320}, Case{-0.5, -8160}, Case{0.0, 0}, Case{std::nan(""), 0}}) {
        EXPECT_EQ(px::color3dlut_quantise(c.t), c.q) << c.t;
    }
    EXPECT_EQ(px::color3dlut_scale(2), 1028u);
    EXPECT_EQ(px::color3dlut_scale(65), 65793u);
}

// The direct byte reads of the 8-bit storages agree with the packed-pixel accessor.
TEST(Color3DLut, DirectReadsMatchTheGeneralPath) {
    struct Case { DynamicVariant v; std::uint32_t channels; M source; M target; };
    for (const Case& c : {Case{DynamicVariant::ImageRgb8, 3, M::RGB, M::RGB},
                          Case{DynamicVariant::ImageRgba8, 3, M::RGBA, M::RGBA},
                          Case{DynamicVariant::ImageRgba8, 4, M::CMYK, M::CMYK},
                          Case{DynamicVariant::ImageLuma8, 3, M::L, M::RGBA},
                          Case{DynamicVariant::ImageLumaA8, 4, M::LA, M::RGBA}}) {
        const DynamicImage im = test::random_image8(c.v, 67, 9, 11);
        // Three different axis sizes make a swapped axis or stride show up as different bytes.
        const auto rec = lut({5, 4, 9}, c.channels, c.source, c.target);
        const auto fast = px::op_color3dlut(im, rec, false);
        const auto general = px::op_color3dlut(im, rec, true);
        ASSERT_TRUE(fast && general);
        EXPECT_EQ(fast->variant(), c.target == M::RGB ? DynamicVariant::ImageRgb8 : DynamicVariant::ImageRgba8);
        EXPECT_TRUE(std::ranges::equal(fast->as_bytes(), general->as_bytes()));
    }
}

TEST(Color3DLut, RefusesForeignAndBrokenRecords) {
    const DynamicImage im = test::random_image8(DynamicVariant::ImageRgb8, 2, 2);
    const auto foreign = px::cpu_execute_color_3dlut(im, P(P::Eval{}), std::nullopt);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().kind(), error::VekErrorKind::ValueError);
    EXPECT_EQ(foreign.error().message(), "expected Color3DLut op");

    auto short_table = lut({2, 2, 2}, 3, M::RGB, M::RGB);
    // A 2 x 2 x 2 table of three channels needs 24 entries, so this one is a single entry short.
    short_table.table = std::make_shared<const std::vector<double>>(23, 0.0);
    auto bad_size = lut({2, 2, 2}, 3, M::RGB, M::RGB);
    // The table keeps its 24 entries while the new size calls for 2 * 66 * 2 * 3 = 792.
    bad_size.size = {2, 66, 2};
    const auto bad_target = lut({2, 2, 2}, 3, M::RGB, M::L);
    for (const P::Color3DLut* rec : std::initializer_list<const P::Color3DLut*>{&short_table, &bad_size, &bad_target}) {
        // A record of the right kind with bad contents is an InternalError, unlike the ValueError
        // for a foreign record above.
        const auto r = px::cpu_execute_color_3dlut(im, P(*rec), std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), error::VekErrorKind::InternalError);
    }
    EXPECT_EQ(px::cpu_execute_color_3dlut(im, P(bad_target), std::nullopt).error().message(),
              "validated color3dlut target mode was not RGB, RGBA, or CMYK");
}

TEST(Color3DLutTables, SpliceLikeASliceAssignment) {
    // The range [start, start + count) is cut at the end of the table and replaced by all the
    // values, so the length may change: two entries replaced by three turn 4 into 5. A start past
    // the end appends, as {1, 2} with start 5 becomes {1, 2, 5}.
    struct Case { std::vector<double> table; std::size_t start, count; std::vector<double> values, want; };
    for (const Case& c : {Case{{1, 2, 3, 4}, 1, 2, {8, 9}, {1, 8, 9, 4}},
                          Case{{1, 2, 3, 4}, 1, 2, {7, 8, 9}, {1, 7, 8, 9, 4}},
                          Case{{1, 2, 3, 4}, 0, 3, {9}, {9, 4}},
                          Case{{1, 2}, 1, 3, {5, 6}, {1, 5, 6}},
                          Case{{1, 2}, 5, 3, {5}, {1, 2, 5}}}) {
        auto t = c.table;
        ops::param_filters::color3dlut_assign_callback_values(t, c.start, c.count, c.values);
        EXPECT_EQ(t, c.want);
    }
}

}  // namespace color_lut_test
