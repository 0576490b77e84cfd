// The SIMD fit family (Scale, Contain, Cover, Fit): pinned against the CPU back end over every
// mode and odd sizes at each processor level, the support rules, declined faults and the
// planner's size tracking.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>
#include <vector>

#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/pool_simd/ops/kernels.hpp"
#include "ops/vek_resize.hpp"
#include "raster/image_utils.hpp"
#include "simd_diff.hpp"

namespace simd_fit_test {

namespace ad = zarvel::compute::pool_simd::ops::adapters;
using zarvel::pipeline::PipelineOp;
using zarvel::raster::dynamic::DynamicImage;
using zarvel::raster::dynamic::DynamicVariant;
using zarvel::test::SimdMode;
using OptModeT = std::optional<std::string_view>;

// Tests the SIMD operations that derive an output size or crop box from the source: Scale,
// Contain, Cover, Fit and Pad. Each area is approached from several sides, with bytes against the
// CPU, the support rule that admits or declines a case, the adapter's own error, and the planner's
// walk through a list of operations. The support rule and the adapter must agree, because the
// planner relies on the rule before anything runs. The walk also has to carry the derived size
// from one operation to the next, since a later one may be admitted or refused by it. This helper
// makes a test image with no mode label, and the tests pass the mode separately.
DynamicImage image_of(DynamicVariant v, std::uint32_t w, std::uint32_t h) {
    return zarvel::test::simd_diff_image({v, std::nullopt}, w, h);
}

TEST(SimdFit, PinnedMatchesCpu) {
    using Make = std::vector<PipelineOp> (*)(std::uint32_t, std::uint32_t);
    // The leading number of each operation is its resampling filter, followed by the factor or the
    // target width and height. Fit then takes the bleed and the two centring values. The makers
    // ignore the source size they are given, so small and large sources meet the same targets and
    // both shrinking and enlarging occur.
    const Make makers[] = {
        [](std::uint32_t, std::uint32_t) { return std::vector<PipelineOp>{PipelineOp::Scale{1, 0.5}}; },
        [](std::uint32_t, std::uint32_t) { return std::vector<PipelineOp>{PipelineOp::Scale{3, 2.5}}; },
        [](std::uint32_t, std::uint32_t) { return std::vector<PipelineOp>{PipelineOp::Contain{2, 20, 9}}; },
        [](std::uint32_t, std::uint32_t) { return std::vector<PipelineOp>{PipelineOp::Cover{2, 20, 9}}; },
        [](std::uint32_t, std::uint32_t) { return std::vector<PipelineOp>{PipelineOp::Cover{0, 5, 30}}; },
        [](std::uint32_t, std::uint32_t) { return std::vector<PipelineOp>{PipelineOp::Fit{1, 20, 9, 0.1, 0.3, 0.8}}; },
        // Out-of-range bleed acts as 0 and a NaN centring as 0.5, as on the CPU.
        [](std::uint32_t, std::uint32_t) {
            return std::vector<PipelineOp>{PipelineOp::Fit{3, 5, 30, 0.7, std::nan(""), -2.0}};
        },
        // Contain then Scale: the planner tracks the contained size.
        [](std::uint32_t, std::uint32_t) {
            // A square source, for example, becomes 16x16 and then 24x24. The second operation
            // must be judged by the contained size, not by that of the source.
            return std::vector<PipelineOp>{PipelineOp::Contain{4, 16, 16}, PipelineOp::Scale{5, 1.5}};
        },
    };
    // The helper supplies the sizes and modes. The first function gives it the operations, and the
    // second tells it whether SIMD is expected to admit them.
    for (const Make make : makers)
        zarvel::test::expect_simd_pinned_matches_cpu(
            [&](std::uint32_t w, std::uint32_t h, const SimdMode&) { return make(w, h); },
            [](const DynamicImage& image, const SimdMode& m, std::span<const PipelineOp> ops) {
                return zarvel::test::simd_admits_first(image, m, ops);
            });
}

// A table of single operations with the answer the support rule must give, covering bad factors,
// empty sources, zero targets and modes.
TEST(SimdFit, SupportRules) {
    struct Case {
        const char* name;
        DynamicImage image;
        std::optional<std::string_view> mode;
        PipelineOp op;
        bool admitted;
    };
    // An odd 3x5 source, so halving lands on 1.5 and 2.5 and the sizes depend on the rounding.
    const auto rgb = image_of(DynamicVariant::ImageRgb8, 3, 5);
    const auto l = image_of(DynamicVariant::ImageLuma8, 40, 30);
    const auto rgba = image_of(DynamicVariant::ImageRgba8, 40, 30);
    const double inf = std::numeric_limits<double>::infinity();
    // Sizes decide many rows. Fitting 1x1000 into 1000x1 gives a width of 1 / 1000, which rounds
    // to 0 and is declined. Scale by 1 is a plain copy, admitted for 1200 bytes but not for 3. A
    // source without columns passes Contain only when the target has the source's height and a
    // width above 0, because the result is then an empty copy. The mode matters as well: the same
    // bytes pass as "I" and fail as "RGBa".
    const Case cases[] = {
        {"scale 0.5", rgb, "RGB", PipelineOp::Scale{1, 0.5}, true},
        {"scale 1e-12: both sides round to 0", rgb, "RGB", PipelineOp::Scale{1, 1e-12}, false},
        {"scale 0", rgb, "RGB", PipelineOp::Scale{1, 0.0}, false},
        {"scale negative", rgb, "RGB", PipelineOp::Scale{1, -2.0}, false},
        {"scale infinite", rgb, "RGB", PipelineOp::Scale{1, inf}, false},
        {"scale NaN", rgb, "RGB", PipelineOp::Scale{1, std::nan("")}, false},
        {"scale 1: a copy under 16 bytes", image_of(DynamicVariant::ImageLuma8, 3, 1), "L", PipelineOp::Scale{1, 1.0}, false},
        {"scale 1", l, "L", PipelineOp::Scale{1, 1.0}, true},
        {"scale 1-bit, resampled as L", l, "1", PipelineOp::Scale{2, 0.5}, true},
        {"scale RGBa", rgba, "RGBa", PipelineOp::Scale{1, 0.5}, false},
        {"scale I", rgba, "I", PipelineOp::Scale{1, 0.5}, true},
        {"scale F", rgba, "F", PipelineOp::Scale{2, 0.5}, true},
        {"scale I;16", zarvel::test::simd_diff_image({DynamicVariant::ImageLuma16, "I;16"}, 40, 30), "I;16",
         PipelineOp::Scale{1, 0.5}, false},
        {"contain", l, "L", PipelineOp::Contain{1, 20, 20}, true},
        {"contain zero target height", l, "L", PipelineOp::Contain{1, 20, 0}, false},
        {"contain side rounding to 0", image_of(DynamicVariant::ImageLuma8, 1, 1000), "L", PipelineOp::Contain{1, 1000, 1}, false},
        {"contain empty source", image_of(DynamicVariant::ImageLuma8, 0, 5), "L", PipelineOp::Contain{1, 10, 10}, false},
        {"contain empty source to its height", image_of(DynamicVariant::ImageLuma8, 0, 5), "L", PipelineOp::Contain{1, 10, 5}, true},
        {"contain empty F to its height", image_of(DynamicVariant::ImageRgba8, 0, 5), "F", PipelineOp::Contain{1, 1, 5}, true},
        {"contain empty RGBa to its height", image_of(DynamicVariant::ImageRgba8, 0, 5), "RGBa", PipelineOp::Contain{1, 10, 5}, false},
        {"contain empty to no width", image_of(DynamicVariant::ImageLuma8, 0, 5), "L", PipelineOp::Contain{1, 0, 5}, false},
        {"contain without rows", image_of(DynamicVariant::ImageLuma8, 5, 0), "L", PipelineOp::Contain{1, 10, 10}, false},
        {"cover", l, "L", PipelineOp::Cover{1, 20, 20}, true},
        {"cover empty source", image_of(DynamicVariant::ImageLuma8, 0, 5), "L", PipelineOp::Cover{1, 10, 10}, false},
        {"cover zero target", l, "L", PipelineOp::Cover{1, 0, 10}, false},
        {"fit", l, "L", PipelineOp::Fit{1, 20, 20, 0.0, 0.5, 0.5}, true},
        {"fit zero target height", l, "L", PipelineOp::Fit{1, 20, 0, 0.0, 0.5, 0.5}, false},
        {"fit zero target width", l, "L", PipelineOp::Fit{1, 0, 20, 0.0, 0.5, 0.5}, false},
        {"fit empty source", image_of(DynamicVariant::ImageLuma8, 5, 0), "L", PipelineOp::Fit{1, 10, 10, 0.0, 0.5, 0.5}, false},
        {"fit bleed 0.5 acts as 0", l, "L", PipelineOp::Fit{1, 20, 20, 0.5, 0.5, 0.5}, true},
        {"fit I with a filter", rgba, "I", PipelineOp::Fit{1, 20, 20, 0.0, 0.5, 0.5}, false},
        {"fit I nearest", rgba, "I", PipelineOp::Fit{0, 20, 20, 0.0, 0.5, 0.5}, true},
        {"fit 1-bit, sampled as L", l, "1", PipelineOp::Fit{2, 20, 20, 0.0, 0.5, 0.5}, true},
        {"fit HSV", image_of(DynamicVariant::ImageRgb8, 40, 30), "HSV", PipelineOp::Fit{1, 20, 20, 0.0, 0.5, 0.5}, false},
        {"cover PA", image_of(DynamicVariant::ImageLumaA8, 40, 30), "PA", PipelineOp::Cover{2, 7, 9}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ad::simd_layout_admits(c.image, c.op, c.mode), c.admitted) << c.name;
        // The planner's twin agrees where it can follow the size (a declined size stops its walk).
        const std::vector<PipelineOp> ops{c.op};
        if (c.admitted) EXPECT_EQ(ad::first_unsupported_simd_op(c.image, ops, c.mode), nullptr) << c.name;
        else {
            // For a declined row the adapter itself must refuse too, since a caller may reach it
            // without asking the support rule first.
            const auto run = zarvel::test::run_simd_adapter(c.op, c.image, c.mode);
            ASSERT_FALSE(run.image.has_value()) << c.name;
            EXPECT_TRUE(run.image.error().message().starts_with("SIMD ")) << c.name;
        }
    }
}

// A source without columns has no aspect ratio to fit, yet the CPU accepts it when the target
// height equals its own. SIMD has to follow it in both outcomes.
TEST(SimdFit, ContainOfAnEmptySourceIsTheCpusCopy) {
    for (const auto& m : zarvel::test::simd_modes()) {
        const auto image = zarvel::test::simd_diff_image(m, 0, 7);
        // The target height 7 equals the source height, which makes this the accepted case. The
        // width of 30 cannot be filled from an empty image.
        const PipelineOp op = PipelineOp::Contain{2, 30, 7};
        const std::string where = zarvel::test::simd_diff_label(m, 0, 7);
        const auto run = zarvel::test::run_simd_adapter(op, image, m.mode);
        // Some modes are declined whatever the size. For them the adapter must name Contain in its
        // refusal, and there is no result to compare.
        if (!ad::simd_layout_admits(image, op, m.mode)) {
            EXPECT_TRUE(run.image.error().message().starts_with("SIMD Contain")) << where;
            continue;
        }
        const auto cpu = zarvel::test::run_cpu_executor(op, image, m.mode);
        ASSERT_TRUE(run.image.has_value()) << where;
        // An empty image has no bytes, so storage type and dimensions are all that can differ from
        // the CPU.
        EXPECT_EQ(run.image->variant(), cpu.variant()) << where;
        EXPECT_EQ(run.image->dimensions(), cpu.dimensions()) << where;
        // With nothing to copy, the record must not claim any vector work.
        EXPECT_EQ(run.record.path, "scalar-control") << where;
    }
    // A Contain to another height, or of an image without rows, is the CPU's to refuse: with
    // SIMD enabled the same error comes back.
    using zarvel::compute::Backend;
    // The tuples hold source width, source height and target height. The first has no columns and
    // a target height other than its own, the second has no rows.
    for (const auto& [w, h, th] : {std::tuple{0u, 5u, 10u}, std::tuple{5u, 0u, 9u}}) {
        const auto image = image_of(DynamicVariant::ImageLuma8, w, h);
        const std::vector<PipelineOp> ops{PipelineOp::Contain{1, 9, th}};
        EXPECT_FALSE(ad::simd_layout_admits(image, ops[0], "L"));
        const auto cpu = zarvel::test::simd_diff_run(zarvel::compute::backends(), {Backend::Cpu}, ops, image, "L");
        // Enabling SIMD must not change the error a caller sees: the declined operation goes to
        // the CPU, whose message comes back.
        const auto simd = zarvel::test::simd_diff_run(zarvel::compute::backends(), {Backend::Cpu, Backend::Simd}, ops, image, "L");
        ASSERT_FALSE(cpu.image.has_value());
        ASSERT_FALSE(simd.image.has_value());
        EXPECT_EQ(simd.image.error().message(), cpu.image.error().message());
        // The two sources fail at different points: no columns leads to a zero size, while no rows
        // makes the ratio width / height divide by zero.
        EXPECT_EQ(cpu.image.error().message(), w == 0 ? "height and width must be > 0" : "division by zero");
    }
}

// Checks the size arithmetic by itself, without pixels. The results are width and height, and the
// last argument of fitted_dimensions chooses between fitting inside the target (false) and
// covering it (true).
TEST(SimdFit, DerivedSizes) {
    // 1.5 and 2.5 both round to 2.
    EXPECT_EQ(ad::fit_family_size(3, 5, PipelineOp::Scale{1, 0.5}), (std::pair<std::uint64_t, std::uint64_t>{2, 2}));
    // The source ratio 2 is wider than the target ratio 1, so the width is the limit: 50 wide and
    // 50 / 2 = 25 high.
    EXPECT_EQ(ad::fitted_dimensions(200, 100, 50, 50, false), (std::pair<std::uint64_t, std::uint64_t>{50, 25}));
    // To cover the same square the height is the limit instead: 50 high and 50 * 2 = 100 wide.
    EXPECT_EQ(ad::fitted_dimensions(200, 100, 50, 50, true), (std::pair<std::uint64_t, std::uint64_t>{100, 50}));
    // Ratios within 1e-10 are equal: exactly the target, whichever is larger.
    EXPECT_EQ(ad::fitted_dimensions(2000000001, 1000000000, 2, 1, false), (std::pair<std::uint64_t, std::uint64_t>{2, 1}));
    EXPECT_EQ(ad::fitted_dimensions(2000000001, 1000000000, 2, 1, true), (std::pair<std::uint64_t, std::uint64_t>{2, 1}));
    // An empty source gives no size at all, so callers must check the result before they use it.
    EXPECT_EQ(ad::fitted_dimensions(0, 5, 10, 10, false), std::nullopt);
}

// Calls the adapter directly, without the planner. From 200x100 the three operations give 50x25,
// 100x50 and 74x37.
TEST(SimdFit, AdapterAgreesWithTheCpuExecutor) {
    const auto img = image_of(DynamicVariant::ImageRgb8, 200, 100);
    for (const PipelineOp& op : {PipelineOp{PipelineOp::Contain{1, 50, 50}}, PipelineOp{PipelineOp::Cover{1, 50, 50}},
                                 PipelineOp{PipelineOp::Scale{2, 0.37}}}) {
        const auto run = zarvel::test::run_simd_adapter(op, img, "RGB");
        ASSERT_TRUE(run.image.has_value()) << run.image.error().message();
        const auto cpu = zarvel::test::run_cpu_executor(op, img, "RGB");
        // The dimensions are compared as well as the bytes, because two different shapes can have
        // the same number of bytes.
        EXPECT_EQ(run.image->dimensions(), cpu.dimensions());
        EXPECT_TRUE(std::ranges::equal(run.image->as_bytes(), cpu.as_bytes()));
    }
    // Each adapter checks the kind of operation it is handed and returns an error when it is
    // another one, so a wrong dispatch fails visibly.
    EXPECT_EQ(ad::simd_scale(img, PipelineOp::Contain{1, 5, 5}, "RGB").error().message(), "expected Scale op");
    EXPECT_EQ(ad::simd_cover(img, PipelineOp::Scale{1, 2.0}, "RGB").error().message(), "expected Cover op");
}

// Makes an all-zero image of c bytes a pixel. w * h is multiplied in 32 bits before c widens it,
// so the two sides must stay small enough for that.
DynamicImage zeros(std::uint32_t w, std::uint32_t h, std::size_t c) {
    return zarvel::raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::vector<std::uint8_t>(w * h * c, 0), c, false)
        .value();
}

TEST(SimdFit, FitBoxesAndPaths) {
    // Checks a crop box through its pixels: the SIMD Fit must give the bytes of a CPU ResizeBox
    // whose box was worked out by hand. It returns the recorded path, so a caller can check that
    // as well.
    const auto same_as = [](const PipelineOp& fit, const PipelineOp& boxed, const DynamicImage& img, OptModeT mode) {
        const auto run = zarvel::test::run_simd_adapter(fit, img, mode);
        EXPECT_TRUE(run.image.has_value());
        const auto cpu = zarvel::test::run_cpu_executor(boxed, img, mode);
        EXPECT_TRUE(std::ranges::equal(run.image->as_bytes(), cpu.as_bytes()));
        return run.record.path;
    };
    // A square target keeps 50 of the 100 columns. The 50 spare ones are split by the centring
    // 0.5, so the box starts at column 25.
    const auto l = image_of(DynamicVariant::ImageLuma8, 100, 50);
    // Bleed 0, centring (0.5, 0.5): the box (25, 0, 75, 50).
    EXPECT_EQ(same_as(PipelineOp::Fit{1, 50, 50, 0.0, 0.5, 0.5}, PipelineOp::ResizeBox{1, 50, 50, 25.0, 0.0, 75.0, 50.0}, l, "L"),
              "native-crop");
    // For "F" that box is a whole-pixel crop.
    const auto f = zarvel::test::simd_diff_image({DynamicVariant::ImageRgba8, "F"}, 100, 50);
    // The box runs from 25 to 75 and from 0 to 50, the same size as the target, so no samples need
    // to be mixed and the crop alone is the result.
    EXPECT_EQ(same_as(PipelineOp::Fit{1, 50, 50, 0.0, 0.5, 0.5}, PipelineOp::ResizeBox{1, 50, 50, 25.0, 0.0, 75.0, 50.0}, f, "F"),
              "native-crop");
    // Bleed 0.1 of 100 x 100 to 10 x 10: (10, 10, 90, 90).
    const auto sq = image_of(DynamicVariant::ImageRgb8, 100, 100);
    // The bleed takes 0.1 * 100 = 10 pixels from each edge, which leaves 80x80 to be reduced to
    // 10x10. The path is not checked here.
    same_as(PipelineOp::Fit{2, 10, 10, 0.1, 0.5, 0.5}, PipelineOp::ResizeBox{2, 10, 10, 10.0, 10.0, 90.0, 90.0}, sq, "RGB");
    // All-zero sources around the zero-fill limit give the CPU's bytes.
    const PipelineOp half{PipelineOp::Fit{1, 128, 128, 0.0, 0.5, 0.5}};
    // 256 * 256 is 65536 bytes and 257 * 256 is 65792, so the sources lie on both sides of that
    // size. Whichever path is taken, the result must be the same.
    for (std::uint32_t w : {256u, 257u}) {
        const auto z = zeros(w, 256, 1);
        const auto run = zarvel::test::run_simd_adapter(half, z, "L");
        ASSERT_TRUE(run.image.has_value());
        EXPECT_TRUE(std::ranges::equal(run.image->as_bytes(), zarvel::test::run_cpu_executor(half, z, "L").as_bytes()));
    }
    EXPECT_EQ(ad::simd_fit(l, PipelineOp::Scale{1, 2.0}, "L").error().message(), "expected Fit op");
}

// Pad fits the image inside the target and then places it on a filled canvas. The cases separate
// the counts of these two steps and check the placement and the refusals.
TEST(SimdPad, CountsPlacementAndDeclines) {
    // The counts are those of the padding step alone. The resize has its own, which the loop below
    // measures.
    struct Case {
        const char* name;
        DynamicImage image;
        OptModeT mode;
        PipelineOp::Pad pad;
        std::uint64_t blocks, tail;
    };
    const double nan = std::nan("");
    // A fill or copy of n bytes counts n / 16 rounded up as blocks and n % 16 as tail. 300 bytes
    // give 19 and 12, so 50 rows give 950 and 600. In the "LA" row each of the 20 rows has a fill
    // and a copy of 60 bytes, 4 and 12 each, which makes 160 and 480. Rows with 0 and 0 expect the
    // padding to add nothing to the record.
    const Case cases[] = {
        // Resized to 100 x 50 at top 25; a zero fill adds only the 50 row copies of 300 bytes.
        {"RGB contained", image_of(DynamicVariant::ImageRgb8, 200, 100), "RGB", {1, std::nullopt, 100, 100, 0.5, 0.5}, 950, 600},
        {"L into the canvas", image_of(DynamicVariant::ImageLuma8, 200, 100), "L", {1, std::nullopt, 100, 100, 0.5, 0.5}, 0, 0},
        {"L fill row below", image_of(DynamicVariant::ImageLuma8, 100, 50), "L", {1, 0x7Fu, 100, 51, 0.5, 0.5}, 0, 0},
        {"L top 2", image_of(DynamicVariant::ImageLuma8, 100, 50), "L", {1, 0x7Fu, 100, 53, 0.5, 0.5}, 0, 0},
        {"RGBA fill row once", image_of(DynamicVariant::ImageRgba8, 10, 5), "RGBA", {1, 0x01020304u, 10, 7, 0.5, 0.5}, 3, 8},
        {"RGBA storage, no mode", image_of(DynamicVariant::ImageRgba8, 10, 5), std::nullopt, {1, 0x01020304u, 10, 7, 0.5, 0.5}, 0, 0},
        {"centring clamped", image_of(DynamicVariant::ImageLumaA8, 30, 20), "LA", {2, 0x11223344u, 60, 20, -3.0, 7.0}, 160, 480},  // left 0: per row a 60-byte fill and copy
        // Through RGBA on the CPU, in their own bytes here: top 2, a 40-byte fill row or copy a row.
        {"I contained", image_of(DynamicVariant::ImageRgba8, 20, 10), "I", {1, 0x01020304u, 10, 10, 0.5, 0.5}, 10 * 3, 10 * 8},
        {"F nearest", image_of(DynamicVariant::ImageRgba8, 20, 10), "F", {0, std::nullopt, 10, 10, 0.5, 0.5}, 5 * 3, 5 * 8},
        {"1 contained", image_of(DynamicVariant::ImageLuma8, 20, 10), "1", {2, 0xFFu, 10, 10, 0.5, 0.5}, 10 * 1, 10 * 10},
        {"YCbCr own size, left 3", image_of(DynamicVariant::ImageRgb8, 10, 5), "YCbCr", {2, 0x0A0B0C0Du, 13, 5, 1.0, 0.5},
         5 * (1 + 2), 5 * (9 + 14)},  // a 9-byte fill and a 30-byte copy a row
    };
    for (const auto& c : cases) {
        const PipelineOp op{c.pad};
        ASSERT_TRUE(ad::simd_layout_admits(c.image, op, c.mode)) << c.name;
        const auto run = zarvel::test::run_simd_adapter(op, c.image, c.mode);
        ASSERT_TRUE(run.image.has_value()) << c.name << ": " << run.image.error().message();
        const auto cpu = zarvel::test::run_cpu_executor(op, c.image, c.mode);
        EXPECT_EQ(run.image->dimensions(), cpu.dimensions()) << c.name;
        EXPECT_TRUE(std::ranges::equal(run.image->as_bytes(), cpu.as_bytes())) << c.name;
        // Where the padding adds no blocks of its own, the path is whatever the other step left,
        // so it is not checked.
        if (c.blocks != 0) {
            EXPECT_EQ(run.record.path, "vector") << c.name;
        }
        // The pad's counts add to those the resize recorded.
        zarvel::compute::PipelineOperationTelemetry resize{};
        const auto [w, h] = c.image.dimensions();
        // Repeats the first half of Pad: the size of the image fitted inside the target. The cases
        // here have non-empty sources, so value() is there to take.
        const auto size = ad::fitted_dimensions(w, h, c.pad.width, c.pad.height, false).value();
        // If the size does not change, Pad has nothing to resample and the resize counts stay 0.
        // The 10x5 RGBA image on a 10x7 canvas is such a case, and its 3 blocks and 8 tail bytes
        // come from padding alone.
        if (size != std::pair<std::uint64_t, std::uint64_t>{w, h}) {
            // The filter goes through the same mode-dependent mapping before the separate Resize.
            // With another filter its counts might not be those inside Pad.
            const PipelineOp r{PipelineOp::Resize{zarvel::ops::vek_resize::sampling_filter(c.pad.filter, c.mode),
                                                  static_cast<std::uint32_t>(size.first),
                                                  static_cast<std::uint32_t>(size.second)}};
            // "1" is sampled as "L" (without the threshold of its Resize).
            resize = zarvel::test::run_simd_adapter(r, c.image, c.mode == "1" ? OptModeT("L") : c.mode).record;
        }
        // An exact sum is required, so a padding step that overwrote the record instead of adding
        // to it would fail.
        EXPECT_EQ(run.record.vector_block_count, resize.vector_block_count + c.blocks) << c.name;
        EXPECT_EQ(run.record.scalar_tail_count, resize.scalar_tail_count + c.tail) << c.name;
    }
    // 100 x 50 to 100 x 51: top 0, the fill row at the bottom; to 100 x 53: top 2.
    const auto l = image_of(DynamicVariant::ImageLuma8, 100, 50);
    const auto below = zarvel::test::run_simd_adapter(PipelineOp::Pad{1, 0x7Fu, 100, 51, 0.5, 0.5}, l, "L");
    // The one spare row, halved, puts the top at 0.5, which becomes 0. The 50 image rows of 100
    // bytes therefore come first and the fill row last.
    EXPECT_TRUE(std::ranges::equal(below.image->as_bytes().first(5000), l.as_bytes()));
    const auto two = zarvel::test::run_simd_adapter(PipelineOp::Pad{1, 0x7Fu, 100, 53, 0.5, 0.5}, l, "L");
    // Three spare rows give a top of 1.5, which becomes 2, so the image starts after two rows, at
    // byte 200. Together with the case above this pins down how halves are rounded.
    EXPECT_TRUE(std::ranges::equal(two.image->as_bytes().subspan(200, 5000), l.as_bytes()));
    // The last byte before the image belongs to the second fill row and must hold the fill value.
    EXPECT_EQ(two.image->as_bytes()[199], 0x7F);

    // These rows need no counts, as each must be refused before any work is recorded.
    struct Declined {
        const char* name;
        DynamicImage image;
        OptModeT mode;
        PipelineOp::Pad pad;
    };
    // In the first row the fitted image keeps 10x20 on a 20x20 canvas, so there is spare room only
    // across and cy has no effect, yet its NaN still leads to a refusal. In the third row the
    // fitted width is 1 / 1000 and rounds to 0.
    const Declined declined[] = {
        {"NaN cy with only cx used", image_of(DynamicVariant::ImageLuma8, 10, 20), "L", {1, std::nullopt, 20, 20, 0.5, nan}},
        {"RGBa", image_of(DynamicVariant::ImageRgba8, 10, 20), "RGBa", {1, std::nullopt, 20, 20, 0.5, 0.5}},
        {"contained side rounds to 0", image_of(DynamicVariant::ImageLuma8, 1, 1000), "L", {1, std::nullopt, 1000, 1, 0.5, 0.5}},
        {"empty source", image_of(DynamicVariant::ImageRgb8, 0, 5), "RGB", {1, 0x0A141E28u, 4, 3, 0.5, 0.5}},
        {"zero target", image_of(DynamicVariant::ImageRgb8, 5, 5), "RGB", {1, std::nullopt, 0, 3, 0.5, 0.5}},
        {"I;16", zarvel::test::simd_diff_image({DynamicVariant::ImageLuma16, "I;16"}, 10, 20), "I;16",
         {1, std::nullopt, 20, 20, 0.5, 0.5}},
    };
    for (const auto& d : declined) {
        const PipelineOp op{d.pad};
        // The support rule and the adapter must both refuse. If they disagreed, a planned Pad
        // could fail when it runs.
        EXPECT_FALSE(ad::simd_layout_admits(d.image, op, d.mode)) << d.name;
        const auto run = zarvel::test::run_simd_adapter(op, d.image, d.mode);
        ASSERT_FALSE(run.image.has_value()) << d.name;
        EXPECT_EQ(run.image.error().message(), "SIMD Pad is unsupported for the validated image layout/parameters") << d.name;
    }
    EXPECT_EQ(ad::simd_pad(l, PipelineOp::Scale{1, 2.0}, "L").error().message(), "expected Pad op");
}

// Each list ends in a Resize that is refused only if the planner has carried the right size that
// far. Since the last operation is a copy too small to admit, its refusal proves the tracked size.
TEST(SimdFit, PlannerTracksSizes) {
    // Accepts each kind of operation, so that a refusal can come only from the layout and size
    // rules.
    const auto every_key = [](const PipelineOp&) { return true; };
    const auto img = image_of(DynamicVariant::ImageLuma8, 40, 30);
    // Contain to 8 x 6, then Scale by 0.25 gives 2 x 2 (1.5 rounds to 2): a 2 x 2 Resize is a
    // copy of 4 bytes, which the Resize rules decline.
    const std::vector<PipelineOp> a{PipelineOp::Contain{1, 8, 8}, PipelineOp::Scale{1, 0.25},
                                    PipelineOp::Resize{.filter = 1, .width = 2, .height = 2}};
    // The result points into the list itself, so comparing addresses tells which operation stopped
    // the walk, and the two before it must have passed.
    EXPECT_EQ(ad::first_unsupported_simd_op_with(img, a, "L", every_key), &a[2]);
    // Pad tracks its target: a Resize to it is then a 6-byte copy.
    const std::vector<PipelineOp> p{PipelineOp::Pad{1, std::nullopt, 3, 2, 0.5, 0.5},
                                    PipelineOp::Resize{.filter = 1, .width = 3, .height = 2}};
    // The Pad itself is admitted. The Resize after it is judged at 3x2, not at the 40x30 of the
    // source, from which it would be a real reduction.
    EXPECT_EQ(ad::first_unsupported_simd_op_with(img, p, "L", every_key), &p[1]);
    // Cover of 40 x 30 to 2 x 2 tracks 3 x 2: a Resize to that size is a 6-byte copy.
    const std::vector<PipelineOp> b{PipelineOp::Cover{1, 2, 2}, PipelineOp::Resize{.filter = 1, .width = 3, .height = 2}};
    // The height is the limit for the square target: 2 high and 2 * 40 / 30 = 2.67 wide, which
    // rounds to 3. Tracking the 2x2 target instead would make the Resize look like real work.
    EXPECT_EQ(ad::first_unsupported_simd_op_with(img, b, "L", every_key), &b[1]);
}

}  // namespace simd_fit_test
