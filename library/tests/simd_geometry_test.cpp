// The SIMD Rotate and Transform against the CPU back end: what they admit, their bytes and counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <limits>
#include <vector>

#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/pool_simd/ops/moves.hpp"
#include "simd_diff.hpp"

namespace simd_geometry_test {

namespace ad = zarvel::compute::pool_simd::ops::adapters;
using zarvel::pipeline::PipelineOp;
using zarvel::test::bytes_of;
using zarvel::test::image8;
using Bytes = std::vector<std::uint8_t>;
using Pair = std::optional<std::pair<double, double>>;

// Filter and nearest are set apart on purpose: filter 0 with nearest false is a record the SIMD
// side declines when it has to sample. The fill packs the first channel in its low byte, so
// 0x00030201 paints RGB (1, 2, 3).
PipelineOp rot(double angle, std::uint8_t filter, bool nearest, bool expand = false,
               std::optional<std::uint32_t> fill = std::nullopt, Pair centre = std::nullopt, Pair translate = std::nullopt) {
    // Designated initializers must follow the order in which the members are declared, which is
    // not the order of the parameters.
    return PipelineOp::Rotate{.filter = filter, .expand = expand, .fill = fill, .nearest_only = nearest, .angle = angle,
                              .center = centre, .translate = translate};
}

using Make = std::function<PipelineOp(std::uint32_t w, std::uint32_t h)>;

// Both differentials (SIMD enabled, and pinned) over every mode and size for each record;
// how many runs SIMD admitted and declined.
std::pair<std::size_t, std::size_t> differential(const std::vector<Make>& makes) {
    std::size_t admitted = 0, declined = 0;
    // Both differentials call this to learn whether SIMD should take a run, so the tallies grow as
    // a side effect of the comparison. It holds the counters by reference and must not outlive
    // this function.
    const zarvel::test::SimdExpected counted = [&](const auto& image, const auto& m, auto list) {
        const bool yes = zarvel::test::simd_admits_first(image, m, list);
        // Both operands are lvalues of one type, so the increment reaches the chosen counter
        // itself.
        ++(yes ? admitted : declined);
        return yes;
    };
    for (const Make& make : makes) {
        // Each record runs as a batch of one operation, built for the size under test, so a
        // mismatch points at that operation alone.
        const zarvel::test::SimdOpsFor one = [make](auto w, auto h, const auto&) { return std::vector<PipelineOp>{make(w, h)}; };
        zarvel::test::expect_simd_matches_cpu(one, counted);
        zarvel::test::expect_simd_pinned_matches_cpu(one, counted);
    }
    return {admitted, declined};
}

// The angles sit on both sides of the special cases: 89.99999 and 90.00001 must be sampled while
// 90.0 may move whole pixels, and 1e-9 must not be taken for 0. The 1e9 translation throws the
// whole source off the canvas, and NaN or infinity must give the same result on both back ends.
TEST(SimdRotate, MatchesTheCpuOnEveryMode) {
    const std::vector<PipelineOp> ops = {
        rot(30.0, 0, true), rot(30.0, 1, false, true, 0x80102030u), rot(45.0, 1, false), rot(45.0, 0, true, true, 0xFF0000FFu),
        rot(89.99999, 1, false, true), rot(90.00001, 0, true), rot(179.9999999, 1, false, false, 0x00FF00FFu),
        rot(269.5, 0, true, true, 0x12345678u), rot(1e-9, 1, false, true), rot(333.3, 2, false),
        rot(0.0, 1, false), rot(0.0, 1, false, false, std::nullopt, Pair{{3.0, 4.0}}),
        rot(0.0, 0, true, false, std::nullopt, std::nullopt, Pair{{1.0, 0.0}}),
        rot(10.0, 1, false, false, 7u, std::nullopt, Pair{{1e9, -1e9}}),
        rot(90.0, 0, true), rot(180.0, 1, false, true), rot(270.0, 1, false, true),
        rot(std::numeric_limits<double>::quiet_NaN(), 1, false), rot(30.0, 1, false, false, std::nullopt, Pair{{INFINITY, 0.0}}),
        rot(30.0, 2, false, true, 0x80102030u), rot(89.99999, 2, false, true), rot(90.0, 2, false),
    };
    std::vector<Make> makes;
    // These records do not depend on the image size, so the maker ignores it and returns its own
    // copy of the operation.
    for (const PipelineOp& op : ops) makes.push_back([op](auto, auto) { return op; });
    const auto [admitted, declined] = differential(makes);
    // The differential would also pass if SIMD declined everything, or if nothing were declined.
    // These floors make sure that both outcomes were really exercised.
    EXPECT_GT(admitted, 10'000u);
    EXPECT_GT(declined, 1'000u);
}

// Each row fixes one admission decision, then runs the adapter directly to show that it agrees: an
// admitted record must give the CPU's bytes, a declined one the error message and no image.
TEST(SimdRotate, AdmitsSamplingAndDeclinesTheRest) {
    using V = zarvel::raster::dynamic::DynamicVariant;
    // The "L" and "P" rows share this image, so the mode string alone decides between them. It is
    // 5 x 3, not square, which is why an unexpanded quarter turn of it has to be sampled.
    const auto l = image8(5, 3, 1, Bytes(15, 9));
    const auto l16 = zarvel::test::simd_diff_image({V::ImageLuma16, "I;16"}, 5, 3);
    const auto sq = image8(4, 4, 1, Bytes(16, 9));
    struct Case {
        const zarvel::raster::dynamic::DynamicImage* image;
        const char* mode;
        PipelineOp op;
        bool admitted;
    } cases[] = {
        {&l, "L", rot(30.0, 1, false), true},
        {&l, "L", rot(30.0, 2, false), false},  // bicubic: bilinear is the only sampling filter
        {&l, "L", rot(30.0, 0, false), false},  // nearest without the flag
        {&l, "P", rot(30.0, 2, false), true},   // "P" samples nearest whatever the filter
        {&l, "L", rot(NAN, 0, true), true},  // a NaN matrix, which the CPU's rows sample
        {&l, "L", rot(INFINITY, 1, false), true},
        {&l, "L", rot(NAN, 0, true, true), false},  // expanded: no canvas
        {&l, "L", rot(30.0, 0, true, false, std::nullopt, Pair{{NAN, 1.0}}), false},
        {&l16, "I;16", rot(30.0, 0, true), true},
        {&l16, "I;16", rot(30.0, 1, false), false},
        {&l16, "I;16", rot(30.0, 2, false), false},
        {&l, "L", rot(90.0, 0, true, true), true},  // right angles move whole pixels
        {&l, "L", rot(180.0, 2, false), true},      // whatever the filter
        {&sq, "L", rot(270.0, 2, false), true},
        {&l16, "I;16", rot(180.0, 1, false), true},
        {&l, "L", rot(90.0, 1, false), true},  // not square, not expanded: sampled
        {&l, "L", rot(90.0, 2, false), false},  // sampled bicubically
        {&l, "L", rot(90.0, 0, false, false, std::nullopt, std::nullopt, Pair{{0.0, 0.0}}), false},  // translated: sampled, nearest without the flag
        {&l, "L", rot(0.0, 1, false), true},
    };
    for (const Case& c : cases) {
        // A query that fails outright counts as declined here, because value_or supplies false.
        EXPECT_EQ(ad::simd_supports_for_image(*c.image, c.op, c.mode).value_or(false), c.admitted)
            << c.mode << " " << c.op.get_if<PipelineOp::Rotate>()->angle;
        // The adapter is run even for declined records, since it has to refuse them by itself
        // without relying on a caller who asked first.
        const auto run = zarvel::test::run_simd_adapter(c.op, *c.image, c.mode);
        if (!c.admitted)
            EXPECT_EQ(run.image.error().message(), "SIMD Rotate is unsupported for the validated image layout/parameters");
        else
            EXPECT_EQ(bytes_of(*run.image), bytes_of(zarvel::test::run_cpu_executor(c.op, *c.image, c.mode)));
    }
}

// Exact doubles are compared because the last digit of the matrix can move a sample to the next
// source pixel. The entries carry fifteen decimals: cos 30 is 0.8660254037844387 and is stored as
// 0.866025403784439.
TEST(SimdRotate, GeometryAndCounts) {
    const auto g = *ad::simd_rotate_geometry(100, 50, *rot(30.0, 0, true, true).get_if<PipelineOp::Rotate>());
    EXPECT_EQ(g.a, 0.866025403784439);
    EXPECT_EQ(g.b, -0.5);
    // The turned box is 100 * 0.866 + 50 * 0.5 = 111.6 wide and 100 * 0.5 + 50 * 0.866 = 93.3
    // high, so the canvas becomes 112 x 94.
    EXPECT_EQ(g.width, 112u);
    EXPECT_EQ(g.height, 94u);
    // Growing the canvas shifts the offset by half the growth, 6 and 22 pixels, taken through the
    // matrix: 19.199 - 0.866 * 6 + 0.5 * 22 = 25.003, where 19.199 is the unexpanded c checked
    // below.
    EXPECT_EQ(g.c, 25.002577388071415);
    EXPECT_EQ(g.f, -43.70319397786864);
    const auto g0 = *ad::simd_rotate_geometry(100, 50, *rot(30.0, 0, true).get_if<PipelineOp::Rotate>());
    // Turning about the centre (50, 25) gives c = 50 - 0.866 * 50 + 0.5 * 25 = 19.199.
    EXPECT_EQ(g0.c, 19.198729810778048);
    EXPECT_EQ(g0.f, -21.650635094610976);
    const auto g45 = *ad::simd_rotate_geometry(9, 9, *rot(45.0, 0, true).get_if<PipelineOp::Rotate>());
    // The two magnitudes differ by one in the last place, so code that reuses one for the other at
    // 45 degrees fails here.
    EXPECT_EQ(g45.a, 0.707106781186548);
    EXPECT_EQ(g45.b, -0.707106781186547);
    const auto tiny = *ad::simd_rotate_geometry(7, 3, *rot(1e-9, 0, true, true).get_if<PipelineOp::Rotate>());
    // Even this tiny angle pushes the corners just outside 0 and 7. Rounding outward to -1 and 8
    // gives a width of 9, and the height goes from 3 to 5 in the same way.
    EXPECT_EQ(std::pair(tiny.width, tiny.height), std::pair(9u, 5u));

    // Nearest, 100 x 50 at 30 degrees: (0, 0) takes the fill, (10, 20) source (18, 1).
    Bytes px(100 * 50 * 3);
    // Every channel holds column plus row, at most 99 + 49 = 148, so no value wraps in a byte.
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i / 3 % 100 + i / 300);
    const auto rgb = image8(100, 50, 3, px);
    const auto near = zarvel::test::run_simd_adapter(rot(30.0, 0, true, false, 0x00030201u), rgb, "RGB");
    const Bytes out = bytes_of(*near.image);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{1, 2, 3}));
    // Sampling at the pixel centre (10.5, 20.5) gives x = 9.09 - 10.25 + 19.20 = 18.04 and y =
    // 5.25 + 17.75 - 21.65 = 1.35, which truncate to (18, 1).
    EXPECT_EQ(out[(20 * 100 + 10) * 3], px[(1 * 100 + 18) * 3]);
    EXPECT_EQ(out[(25 * 100 + 50) * 3], px[(25 * 100 + 50) * 3]);
    EXPECT_EQ(near.record.path, "vector");
    EXPECT_EQ(near.record.vector_block_count, 50u * 20);  // five pixels of three bytes per block
    EXPECT_EQ(near.record.scalar_tail_count, 0u);
    const auto twelve = zarvel::test::run_simd_adapter(rot(30.0, 0, true), image8(12, 3, 3, Bytes(108, 5)), "RGB");
    // Twelve pixels a row make two blocks of five with two pixels left for the scalar tail, over
    // three rows.
    EXPECT_EQ(twelve.record.vector_block_count, 3u * 2);
    EXPECT_EQ(twelve.record.scalar_tail_count, 3u * 2);
    const auto bil = zarvel::test::run_simd_adapter(rot(30.0, 1, false), image8(13, 2, 1, Bytes(26, 5)), "L");
    // In this bilinear "L" run thirteen columns are covered by two blocks a row, and the partly
    // filled second block is not counted as tail.
    EXPECT_EQ(bil.record.vector_block_count, 2u * 2);
    EXPECT_EQ(bil.record.scalar_tail_count, 0u);
}

// A batch works a record's geometry out once: planning, the size check, the support rows and
// the sampled rows all take the same matrix. An expanded rotation by an angle no other test
// uses (the thread keeps the last matrix), enabled and pinned.
TEST(SimdRotate, ABatchWorksTheGeometryOutOnce) {
    namespace geo = zarvel::compute::pool_cpu::ops::geometry;
    using zarvel::compute::Backend;
    // The image only has to be large enough to be rotated. What is measured is the change in a
    // counter of computed matrices.
    const auto rgb = image8(64, 48, 3, Bytes(64 * 48 * 3, 9));
    double angle = 31.0625;
    for (const std::uint8_t pinned : {zarvel::compute::BACKEND_NONE, static_cast<std::uint8_t>(Backend::Simd)}) {
        // The angle grows by one on each pass, since the matrix kept from the first pass would
        // make the second count 0. The Invert behind the rotation makes the planner carry the
        // expanded size on to a second operation.
        const std::vector<PipelineOp> ops{rot(angle += 1.0, 1, false, true), PipelineOp::Invert{}};
        const std::uint64_t before = geo::rotation_matrices_computed_for_testing();
        // Both back ends are enabled. The first pass leaves the choice open and the second pins
        // SIMD, and both must end up on SIMD for the count to mean anything.
        const auto run = zarvel::test::simd_diff_run(zarvel::compute::backends(), {Backend::Cpu, Backend::Simd}, ops, rgb,
                                                     "RGB", pinned);
        ASSERT_TRUE(run.image.has_value()) << run.image.error().message();
        EXPECT_EQ(run.actual, Backend::Simd);
        // The counter keeps running, so only its difference is checked. The braces around pinned
        // make the message print a number and not a character.
        EXPECT_EQ(geo::rotation_matrices_computed_for_testing() - before, 1u) << int{pinned};
    }
}

// (side or w x h, angle, expand): the pixels the CPU back end moves, the transpose's counts
// for half turns and expanded quarter turns, the square kernel's for the others.
TEST(SimdRotate, RightAnglesMoveWholePixels) {
    using V = zarvel::raster::dynamic::DynamicVariant;
    // The unexpanded quarter turns in this table are all square, and the count formula below
    // relies on that. The sizes run from one pixel to several hundred, with 17 and 33 leaving one
    // "L" pixel beyond whole blocks of sixteen.
    struct Case {
        std::uint32_t w, h;
        double angle;
        bool expand;
        std::uint8_t method;  // the transpose it equals
    } cases[] = {
        {3, 5, 180.0, false, 3}, {3, 5, 180.0, true, 3}, {3, 5, 90.0, true, 2},   {3, 5, 270.0, true, 4},
        {3, 4, 90.0, true, 2},   {8, 1, 270.0, true, 4},  {4, 7, 180.0, true, 3},
        {4, 4, 90.0, false, 2},  {4, 4, 270.0, false, 4}, {1, 1, 90.0, false, 2}, {17, 17, 270.0, false, 4},
        {33, 33, 90.0, false, 2}, {300, 300, 90.0, false, 2}, {516, 512, 270.0, true, 4}, {600, 300, -180.0, false, 3},
    };
    std::size_t runs = 0;
    for (const auto& m : zarvel::test::simd_modes()) {
        // An empty result means the mode has no layout for whole-pixel turns, so it is skipped.
        // The total checked after the loop keeps this skip from hiding a mode that was lost.
        const auto c = ad::shape_native_rotate_channels(ad::shape_kind(m.variant), m.mode);
        if (!c) continue;
        for (const Case& k : cases) {
            const auto image = zarvel::test::simd_diff_image(m, k.w, k.h, k.w + k.h);
            // Bilinear without the nearest flag, plus a visible fill: neither may affect a right
            // angle, because no pixel is interpolated and none falls outside the source.
            const PipelineOp op = rot(k.angle, 1, false, k.expand, 0x01020304u);
            const std::string where = zarvel::test::simd_diff_label(m, k.w, k.h) + " " + std::to_string(k.angle);
            ASSERT_TRUE(ad::simd_supports_for_image(image, op, m.mode).value_or(false)) << where;
            const auto run = zarvel::test::run_simd_adapter(op, image, m.mode);
            ASSERT_TRUE(run.image.has_value()) << where;
            const auto cpu = zarvel::test::run_cpu_executor(op, image, m.mode);
            ASSERT_EQ(run.image->variant(), cpu.variant()) << where;
            ASSERT_EQ(std::pair(run.image->width(), run.image->height()), std::pair(cpu.width(), cpu.height())) << where;
            ASSERT_EQ(bytes_of(*run.image), bytes_of(cpu)) << where;
            EXPECT_EQ(run.record.path, "native-copy") << where;
            std::uint64_t blocks = 0, tail = 0;
            // The angle -180 belongs here too: whatever is not exactly 90 or 270 in this table is
            // a half turn.
            if (k.expand || (k.angle != 90.0 && k.angle != 270.0)) {
                // The expected counts come from running the transpose itself, so this branch
                // checks that the rotation reports the same work rather than fixed numbers.
                const auto t = ad::native_transpose(image, m.mode, k.method);
                blocks = t->vector_blocks, tail = t->scalar_tail;
            } else {
                // A block is sixteen bytes, so it holds 16 / c whole pixels: sixteen for "L", five
                // for three channels. A 33 x 33 "L" image gives 33 * 2 blocks and 33 * 1 tail
                // pixels. The width stands for the row count as well, as the canvas is square.
                const std::uint64_t p = std::max(1, 16 / *c);
                blocks = std::uint64_t{k.w} * (k.w / p), tail = std::uint64_t{k.w} * (k.w % p);
            }
            EXPECT_EQ(run.record.vector_block_count, blocks) << where;
            EXPECT_EQ(run.record.scalar_tail_count, tail) << where;
            ++runs;
        }
    }
    EXPECT_EQ(runs, 18u * std::size(cases));  // every mode with a rotate layout

    // 4 x 4 "L" a quarter turn: output (x, y) is source (3 - y, x); no whole block in a row.
    Bytes px(16);
    // Every pixel gets its own value, so a wrong source position cannot match by chance. The first
    // output row must be the source's last column, 3, 7, 11, 15.
    for (std::size_t i = 0; i < 16; ++i) px[i] = static_cast<std::uint8_t>(i);
    const auto quarter = zarvel::test::run_simd_adapter(rot(90.0, 0, true), image8(4, 4, 1, px), "L");
    const Bytes q = bytes_of(*quarter.image);
    for (std::size_t y = 0; y < 4; ++y)
        for (std::size_t x = 0; x < 4; ++x) EXPECT_EQ(q[y * 4 + x], px[x * 4 + (3 - y)]);
    EXPECT_EQ(quarter.record.vector_block_count, 0u);
    EXPECT_EQ(quarter.record.scalar_tail_count, 16u);
    // 90 degrees expanded on 3 x 5 gives 5 x 3; a square "I;16" quarter turn stays 16-bit.
    const auto wide = zarvel::test::run_simd_adapter(rot(90.0, 1, false, true), image8(3, 5, 1, Bytes(15, 2)), "L");
    EXPECT_EQ(std::pair(wide.image->width(), wide.image->height()), std::pair(5u, 3u));
    const auto l16 = zarvel::test::simd_diff_image({V::ImageLuma16, "I;16B"}, 6, 6);
    const auto turned = zarvel::test::run_simd_adapter(rot(270.0, 1, false), l16, "I;16B");
    EXPECT_EQ(turned.image->variant(), V::ImageLuma16);
    EXPECT_EQ(turned.record.vector_block_count, 0u);  // eight samples a block
    EXPECT_EQ(turned.record.scalar_tail_count, 36u);
    // The planner tracks the turned canvas, not the geometry's, which is a pixel larger each
    // way when w + h is odd: 3 x 4 turned is 4 x 3, so a crop 5 wide leaves it and the walk
    // stops there, before the rotation it would otherwise reach (nearest without the flag,
    // which SIMD declines).
    const PipelineOp quarter_op = rot(90.0, 0, true, true);
    const auto& quarter_expand = *quarter_op.get_if<PipelineOp::Rotate>();
    EXPECT_EQ(ad::rotate_output_size(3, 4, quarter_expand), std::pair(4u, 3u));
    EXPECT_EQ(ad::simd_rotate_geometry(3, 4, quarter_expand)->width, 5u);
    const std::vector<PipelineOp> inside{rot(90.0, 0, true, true), PipelineOp::Crop{0, 0, 4, 1}, rot(30.0, 0, false)};
    const std::vector<PipelineOp> outside{rot(90.0, 0, true, true), PipelineOp::Crop{0, 0, 5, 1}, rot(30.0, 0, false)};
    // The crop 4 wide fits the 4 x 3 canvas, so the walk reaches the third operation and returns
    // its address inside the caller's vector.
    EXPECT_EQ(ad::first_unsupported_simd_op(image8(3, 4, 1, Bytes(12, 2)), inside, "L"), &inside[2]);
    // A null result means that no unsupported operation was found before the walk ended, not that
    // each operation was looked at.
    EXPECT_EQ(ad::first_unsupported_simd_op(image8(3, 4, 1, Bytes(12, 2)), outside, "L"), nullptr);
}

// With no source pixels there is nothing to sample, but an expanded rotation can still have a
// canvas to paint, so fill, copy and empty output are told apart by size and by the recorded path.
TEST(SimdRotate, EmptySourcesAndAlpha) {
    const auto empty = image8(0, 10, 1, Bytes{});
    // A 0 x 10 source still has height: turned by 45 degrees it spans 10 * 0.707 = 7.07 each way,
    // which rounds up to 8 x 8.
    const auto fill = zarvel::test::run_simd_adapter(rot(45.0, 1, false, true), empty, "L");
    ASSERT_TRUE(fill.image.has_value());
    EXPECT_EQ(std::pair(fill.image->width(), fill.image->height()), std::pair(8u, 8u));
    EXPECT_EQ(bytes_of(*fill.image), Bytes(64, 0));
    EXPECT_EQ(fill.record.path, "vector");
    // The 64 bytes of fill are written in four blocks of sixteen.
    EXPECT_EQ(fill.record.vector_block_count, 4u);
    // Without expand the canvas is empty too, as on the CPU.
    const auto none = zarvel::test::run_simd_adapter(rot(45.0, 1, false), empty, "L");
    ASSERT_TRUE(none.image.has_value());
    EXPECT_EQ(std::pair(none.image->width(), none.image->height()), std::pair(0u, 10u));
    const auto copy = zarvel::test::run_simd_adapter(rot(0.0, 1, false), empty, "L");
    ASSERT_TRUE(copy.image.has_value());
    EXPECT_EQ(std::pair(copy.image->width(), copy.image->height()), std::pair(0u, 10u));
    EXPECT_EQ(copy.record.path, "scalar-control");
    // Turns of nothing, sampled or not, are the CPU's empty canvases.
    for (const auto& [w, h] : {std::pair{0u, 10u}, std::pair{10u, 0u}, std::pair{0u, 7u}, std::pair{7u, 0u}, std::pair{0u, 0u}})
        for (const PipelineOp& op : {rot(90.0, 1, false, true), rot(180.0, 2, false), rot(180.0, 0, true, true),
                                     rot(270.0, 0, true, true, 0x01020304u), rot(90.0, 1, false), rot(30.0, 2, false)}) {
            const auto nothing = image8(w, h, 4, Bytes{});
            // The bicubic 30 degree turn and others that would be declined with pixels present are
            // admitted here, because an empty source leaves no sampling for the filter to decide.
            ASSERT_TRUE(ad::simd_supports_for_image(nothing, op, "RGBA").value_or(false));
            const auto run = zarvel::test::run_simd_adapter(op, nothing, "RGBA");
            const auto cpu = zarvel::test::run_cpu_executor(op, nothing, "RGBA");
            EXPECT_EQ(run.image->variant(), cpu.variant());
            // Width and height are compared as a pair, because an expanded quarter turn has to
            // swap them even when one is 0.
            EXPECT_EQ(run.image->dimensions(), cpu.dimensions()) << w << "x" << h << " " << op.get_if<PipelineOp::Rotate>()->angle;
            EXPECT_EQ(run.record.path, "scalar-control");
        }
    // The fill 0x001E140A unpacks from the low byte up to 10, 20, 30, and each of the 64 pixels
    // must repeat it.
    const auto rgb = zarvel::test::run_simd_adapter(rot(45.0, 1, false, true, 0x001E140Au), image8(0, 10, 3, Bytes{}), "RGB");
    Bytes want;
    for (int i = 0; i < 64; ++i) want.insert(want.end(), {10, 20, 30});
    EXPECT_EQ(bytes_of(*rgb.image), want);

    // A uniform premultiplied neighbourhood loses precision as on the CPU; the fill is unpremultiplied.
    Bytes rgba;
    // Premultiplying 200 by alpha 128 gives 200 * 128 / 255 = 100, and turning it back gives 100 *
    // 255 / 128 = 199. In the same way 100 becomes 99 and 50 becomes 49.
    for (int i = 0; i < 9; ++i) rgba.insert(rgba.end(), {200, 100, 50, 128});
    // This fill is red 100 with alpha 128. It is treated as already premultiplied, so the corner
    // outside the source also ends up at 199.
    const auto out = zarvel::test::run_simd_adapter(rot(30.0, 1, false, true, 0x80000064u), image8(3, 3, 4, rgba), "RGBA");
    const Bytes b = bytes_of(*out.image);
    EXPECT_EQ(Bytes(b.begin() + 4 * 12, b.begin() + 4 * 13), (Bytes{199, 99, 49, 128}));  // the centre of 5 x 5
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{199, 0, 0, 128}));          // a corner outside
}

// The length of data goes with the method: six numbers for 0, eight for 1 and for 2, and twelve
// per record for 3, a box of four followed by four source corners. Nothing is checked here, so
// tests can build records that are too short.
PipelineOp xform(std::uint8_t method, std::uint8_t filter, std::uint32_t w, std::uint32_t h, std::vector<double> data,
                 std::optional<std::uint32_t> fill = std::nullopt, bool absent = false) {
    // The numbers sit behind a shared pointer to const, so copies of the operation share one array
    // that none of them can change.
    return PipelineOp::Transform{.filter = filter, .method = method, .fill = fill, .fillcolor_absent = absent,
                                 .width = w, .height = h,
                                 .data = std::make_shared<const std::vector<double>>(std::move(data))};
}

// The matrices are picked for the places where the back ends could part: swapped axes, offsets
// beyond the fixed-point range, samples just outside an edge, divisors that reach zero and meshes
// that overlap the canvas only partly. Each runs with all three filters.
TEST(SimdTransform, MatchesTheCpuOnEveryMode) {
    std::vector<Make> makes;
    for (std::uint8_t filter : {0, 1, 2}) {
        // Source x is taken from output y and the other way round, so the output size is given as
        // h x w to cover the whole source.
        makes.push_back([=](auto w, auto h) { return xform(0, filter, h, w, {0, 1, 0, 1, 0, 0}); });
        makes.push_back([=](auto w, auto h) { return xform(0, filter, w, h, {1, 0.5, 0, 0, 1, 0}, 0x80402010u); });
        // An offset of 40000 does not fit 16.16 fixed point, and it also puts every sample to the
        // right of the source.
        makes.push_back([=](auto w, auto h) { return xform(0, filter, w + 3, h, {1, 0.5, 40000, 0, 1, 0}); });
        makes.push_back([=](auto w, auto h) { return xform(0, filter, w, h + 2, {2, 0, 0, 0, 2, 0}, 0xFF0000FFu); });
        // The first column samples at 0.5 - 0.75 = -0.25, just outside the source, where
        // truncating toward zero would wrongly give column 0.
        makes.push_back([=](auto w, auto h) { return xform(0, filter, w, h, {1, 0, -0.75, 0, 1, 0}, 0x12345678u); });
        makes.push_back([=](auto w, auto h) { return xform(0, filter, w + 5, h + 4, {0.8, -0.6, 3, 0.6, 0.8, -2}, 7u); });
        makes.push_back([=](auto w, auto h) { return xform(0, filter, w, h, {1, 0, 1e12, 0, 1, -1e12}, 9u); });
        makes.push_back([=](auto w, auto h) { return xform(1, filter, w, h, {1, 0, 0, 0, 1, 0, 0, 0}); });
        // The divisor 1 - 0.4x passes through zero at x = 2.5 and is negative beyond it, so one
        // row meets very large coordinates and a change of sign.
        makes.push_back([=](auto w, auto h) { return xform(1, filter, w, h, {1, 0, 0, 0, 1, 0, -0.4, 0}, 0x01020304u); });
        makes.push_back([=](auto w, auto h) { return xform(1, filter, w + 2, h, {1, 0.1, 0, 0.05, 1, 0, 0.01, 0.02}); });
        makes.push_back([=](auto w, auto h) {
            const double W = w, H = h;
            // The corners run top left, bottom left, bottom right, top right, so this quad covers
            // exactly the whole source.
            return xform(2, filter, w, h, {0, 0, 0, H, W, H, W, 0});
        });
        makes.push_back([=](auto w, auto h) { return xform(2, filter, w + 1, h + 1, {1, 2, 0, 5, 6, 7, 9, -1}, 5u); });
        for (bool absent : {false, true})
            makes.push_back([=](auto w, auto h) {
                // The first box starts left of the canvas, the second has fractional edges, and
                // the third takes its corners from far outside the source. Later boxes paint over
                // earlier ones where they overlap, so their order matters.
                return xform(3, filter, w + 4, h + 3,
                             {-10, 0, 10, 10, 0, 0, 0, 5, 5, 5, 5, 0, 0.9, 0, 10.7, 5, 1, 1, 1, 9, 9, 9, 9, 1,
                              2, 1, 4, 3, -3, -3, -3, 40, 40, 40, 40, -3},
                             absent ? std::nullopt : std::optional<std::uint32_t>(0x55AA55AAu), absent);
            });
    }
    makes.push_back([](auto w, auto h) { return xform(0, 0, w, h, {1, 0, NAN, 0, 1, 0}); });
    makes.push_back([](auto w, auto h) { return xform(1, 0, w, h, {1, 0, NAN, 0, 1, 0, 0, 0}, 0x0A0B0C0Du); });
    makes.push_back([](auto w, auto h) { return xform(2, 0, w, h, {0, 0, 0, INFINITY, 5, 5, 5, 0}); });
    // Eleven numbers are one short of a full mesh record.
    makes.push_back([](auto w, auto h) { return xform(3, 0, w, h, {0, 0, 1, 1, 0, 0, 0, 1, 1, 1, 1}); });
    const auto [admitted, declined] = differential(makes);
    EXPECT_GT(admitted, 15'000u);
    EXPECT_GT(declined, 20'000u);
}

// Affine (method 0) is taken with nearest or bilinear, the other methods with nearest alone. A
// zero width, a missing coefficient, or an infinity in an affine matrix or a mesh is declined,
// while a perspective or quad that maps nowhere is still admitted.
TEST(SimdTransform, AdmitsTheExactKernels) {
    const auto rgb = image8(7, 5, 3, Bytes(105, 3));
    struct Case {
        const char* mode;
        PipelineOp op;
        bool admitted;
    } cases[] = {
        {"RGB", xform(0, 0, 4, 4, {1, 0, 0, 0, 1, 0}), true},
        {"RGB", xform(0, 1, 4, 4, {1, 0, 0, 0, 1, 0}), true},
        {"RGB", xform(0, 2, 4, 4, {1, 0, 0, 0, 1, 0}), false},
        {"RGB", xform(0, 0, 0, 4, {1, 0, 0, 0, 1, 0}), false},
        {"RGB", xform(0, 0, 4, 4, {1, 0, 0, 0, 1}), false},
        {"RGB", xform(1, 0, 4, 4, {1, 0, 0, 0, 1, 0, 0, 0}), true},
        {"RGB", xform(1, 1, 4, 4, {1, 0, 0, 0, 1, 0, 0, 0}), false},
        {"RGB", xform(2, 1, 4, 4, {0, 0, 0, 5, 7, 5, 7, 0}), false},
        {"RGB", xform(3, 0, 4, 4, {0, 0, 4, 4, 0, 0, 0, 5, 7, 5, 7, 0}), true},
        {"RGB", xform(3, 0, 4, 4, {0, 0, 4, 4, 0, 0, 0, 5, 7, 5, 7, INFINITY}), false},
        {"RGB", xform(1, 0, 4, 4, {1, 0, NAN, 0, 1, 0, 0, 0}), true},  // maps nowhere: all fill
        {"RGB", xform(2, 0, 4, 4, {0, 0, 0, INFINITY, 7, 5, 7, 0}), true},
        {"RGB", xform(0, 0, 4, 4, {1, 0, INFINITY, 0, 1, 0}), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ad::simd_supports_for_image(rgb, c.op, c.mode).value_or(false), c.admitted);
        const auto run = zarvel::test::run_simd_adapter(c.op, rgb, c.mode);
        // Only the refusals are checked further here. The pixels of admitted records are compared
        // in the differential test above.
        if (!c.admitted) {
            EXPECT_EQ(run.image.error().message(), "SIMD Transform is unsupported for the validated image layout/parameters");
        }
    }
    const auto rgba = image8(3, 3, 4, Bytes(36, 3));
    for (const char* mode : {"PA", "RGBa", "I", "F"}) {
        // The conditional makes a temporary image on either branch, and binding it to a const
        // reference keeps it alive until the end of the loop body.
        const auto& im = mode == std::string_view("PA") ? image8(3, 3, 2, Bytes(18, 3)) : rgba;
        EXPECT_TRUE(ad::simd_supports_for_image(im, xform(0, 0, 4, 4, {1, 0, 0, 0, 1, 0}), mode).value_or(false)) << mode;
        // The default is true here, so a query that fails cannot pass for a refusal.
        EXPECT_FALSE(ad::simd_supports_for_image(im, xform(0, 1, 4, 4, {1, 0, 0, 0, 1, 0}), mode).value_or(true)) << mode;
    }
}

// The counts show which kernel ran. At 12 pixels a row, blocks of eight need two and blocks of
// five need three, so 2 or 3 per row tells fixed point from f64.
TEST(SimdTransform, Counts) {
    const auto rgb = image8(100, 100, 3, Bytes(30000, 3));
    // For the two large offsets, the far corner lands at 32700 + 12 + 1 = 32713 in one case and
    // 32760 + 12 + 1 = 32773 in the other, on either side of the 32768 limit. The first mesh box
    // starts at -10 but is counted for its ten visible columns only.
    struct Case {
        PipelineOp op;
        std::uint64_t blocks, tail;
    } cases[] = {
        {xform(0, 0, 12, 2, {1, 0.5, 0, 0, 1, 0}), 2 * 2, 0},     // fixed point: rows of eight
        {xform(0, 0, 12, 2, {2, 0, 0, 0, 2, 0}), 2 * 3, 0},       // f64: five RGB pixels a block
        {xform(0, 0, 12, 2, {1, 0.5, 32700, 0, 1, 0}), 2 * 2, 0}, // every corner inside the 16.16 range
        {xform(0, 0, 12, 2, {1, 0.5, 32760, 0, 1, 0}), 2 * 3, 0}, // a corner past it: f64
        {xform(0, 1, 5, 3, {1, 0.5, 0, 0, 1, 0}), 3, 0},
        {xform(0, 1, 13, 3, {1, 0.5, 0, 0, 1, 0}), 3, 3 * 5},
        {xform(0, 1, 16, 3, {1, 0.5, 0, 0, 1, 0}), 3 * 2, 0},
        {xform(1, 0, 9, 2, {1, 0, 0, 0, 1, 0, 0, 0}), 2 * 2, 0},
        {xform(3, 0, 20, 20, {-10, 0, 10, 10, 0, 0, 0, 5, 5, 5, 5, 0, 0.9, 0, 10.7, 5, 0, 0, 0, 5, 5, 5, 5, 0}),
         10 * 2 + 5 * 2, 0},
    };
    for (const Case& c : cases) {
        const auto run = zarvel::test::run_simd_adapter(c.op, rgb, "RGB");
        ASSERT_TRUE(run.image.has_value());
        EXPECT_EQ(run.record.path, "vector");
        EXPECT_EQ(run.record.vector_block_count, c.blocks);
        EXPECT_EQ(run.record.scalar_tail_count, c.tail);
    }
    // The shear's fixed-point sampler: output (3, 2) takes source (4, 2).
    Bytes px(100 * 100 * 3);
    // Taking the pixel index modulo 97, not 100, keeps the pattern out of step with the rows.
    // Source (4, 2) is pixel 204, so it holds 10 + 2 = 12, while its left neighbour holds 11.
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i / 3 % 97 + i / 300);
    const auto out = bytes_of(*zarvel::test::run_simd_adapter(xform(0, 0, 100, 100, {1, 0.5, 0, 0, 1, 0}), image8(100, 100, 3, px), "RGB").image);
    // The centre (3.5, 2.5) maps to x = 3.5 + 0.5 * 2.5 = 4.75, which truncates to 4.
    EXPECT_EQ(out[(2 * 100 + 3) * 3], px[(2 * 100 + 4) * 3]);
}

TEST(SimdGeometry, TheShapeWalkFollowsTheCanvas) {
    // A quarter turn of a square canvas moves pixels whatever the filter; of another canvas it
    // samples, and nearest sampling without the flag is declined.
    const auto l = image8(3, 5, 1, Bytes(15, 1));
    const auto g = *ad::simd_rotate_geometry(3, 5, *rot(45.0, 0, true, true).get_if<PipelineOp::Rotate>());
    // The next check relies on the turned 3 x 5 source having a square canvas, so this stops the
    // test if the geometry ever says otherwise.
    ASSERT_EQ(g.width, g.height);
    // The source is not square, so the second operation is accepted only if the planner judges it
    // by the canvas the first one leaves.
    const std::vector<PipelineOp> turned{rot(45.0, 0, true, true), rot(90.0, 0, false)};
    EXPECT_EQ(ad::first_unsupported_simd_op(l, turned, "L"), nullptr);
    const std::vector<PipelineOp> square{xform(0, 0, 6, 6, {1, 0, 0, 0, 1, 0}), rot(90.0, 0, false)};
    EXPECT_EQ(ad::first_unsupported_simd_op(l, square, "L"), nullptr);
    // The same pair with a 6 x 4 output: the quarter turn now has to be sampled, and the walk
    // returns it as the first unsupported operation.
    const std::vector<PipelineOp> wide{xform(0, 0, 6, 4, {1, 0, 0, 0, 1, 0}), rot(90.0, 0, false)};
    EXPECT_EQ(ad::first_unsupported_simd_op(l, wide, "L"), &wide[1]);
}

}  // namespace simd_geometry_test
