// The SIMD resampling adapters (Resize with and without a source box, Reduce, Thumbnail)
// against the CPU back end at every processor level, their support rules and telemetry.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <set>
#include <cstring>
#include <vector>

#include "compute/cpu_features.hpp"
#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/pool_simd/ops/kernels.hpp"
#include "compute/pool_simd/vec128.hpp"
#include "cpu_level_guard.hpp"
#include "ops/vek_resize.hpp"
#include "raster/buffer.hpp"
#include "simd_diff.hpp"

namespace simd_resize_test {

namespace ad = zarvel::compute::pool_simd::ops::adapters;
namespace vec = zarvel::compute::pool_simd::vec;
using zarvel::compute::cpu_features::CpuLevel;
using zarvel::pipeline::PipelineOp;
using zarvel::raster::dynamic::DynamicImage;
using zarvel::raster::dynamic::DynamicVariant;
using zarvel::test::SimdMode;
using zarvel::test::run_simd_adapter;
using zarvel::test::run_cpu_executor;
using OpsFor = zarvel::test::SimdOpsFor;
using Bytes = std::vector<std::uint8_t>;

// True when the planner names no op of the list as unsupported, so one refused op rules out the
// whole list. The differential tests hand this over as their filter, and LargeImagesMatchCpu uses
// it to skip lists.
bool admitted(const DynamicImage& image, const SimdMode& m, std::span<const PipelineOp> ops) {
    return ad::first_unsupported_simd_op(image, ops, m.mode) == nullptr;
}

// The result of from_raw is dereferenced without a check, so b has to hold exactly w * h * c
// bytes. A channel count other than 1, 2 or 3 gives an Rgba8 buffer, which also carries the 4-byte
// "I" and "F" samples, since only the mode string tells those apart.
DynamicImage bytes_image(std::uint32_t w, std::uint32_t h, std::size_t c, Bytes b) {
    switch (c) {
        case 1: return *zarvel::raster::buffer::Luma8Buffer::from_raw(w, h, std::move(b));
        case 2: return *zarvel::raster::buffer::LumaA8Buffer::from_raw(w, h, std::move(b));
        case 3: return *zarvel::raster::buffer::Rgb8Buffer::from_raw(w, h, std::move(b));
        default: return *zarvel::raster::buffer::Rgba8Buffer::from_raw(w, h, std::move(b));
    }
}
// Widening w first keeps the byte count from wrapping in 32 bits. The fill is per byte, not per
// sample: v = 1 in an "I" image makes each sample 0x01010101.
DynamicImage filled(std::uint32_t w, std::uint32_t h, std::size_t c, std::uint8_t v) {
    return bytes_image(w, h, c, Bytes(std::size_t{w} * h * c, v));
}
// Copies the samples because from_raw takes its vector by value or by move while the caller keeps
// s. The list must hold w * h entries, for the unchecked dereference holds here too.
DynamicImage words(std::uint32_t w, std::uint32_t h, const std::vector<std::uint16_t>& s) {
    return *zarvel::raster::buffer::Luma16Buffer::from_raw(w, h, std::vector<std::uint16_t>(s));
}
// Packs 32-bit samples into a 4-channel byte image, one sample per pixel, in the byte order of the
// host. T must be 4 bytes wide and trivially copyable, or the memcpy reads the wrong length;
// samples_of is the way back.
template <class T>
DynamicImage samples4(std::uint32_t w, std::uint32_t h, const std::vector<T>& s) {
    Bytes b(s.size() * 4);
    std::memcpy(b.data(), s.data(), b.size());
    return bytes_image(w, h, 4, std::move(b));
}
// Copies the bytes out instead of casting the pointer, which avoids alignment and aliasing
// trouble. T must match the type given to samples4, as nothing in the image records it.
template <class T>
std::vector<T> samples_of(const DynamicImage& im) {
    std::vector<T> s(im.as_bytes().size() / 4);
    std::memcpy(s.data(), im.as_bytes().data(), s.size() * 4);
    return s;
}

// Every test here runs at each processor level: the scalar twin (plain), SSE4.1 and AVX2.
class SimdResize : public ::testing::TestWithParam<CpuLevel> {
protected:
    void SetUp() override {
        // The skip returns from SetUp before the cap is set, and gtest then leaves out the test
        // body. A level is therefore not reported as passed on a machine that lacks it.
        if (zarvel::compute::cpu_features::detected_level() < GetParam()) GTEST_SKIP() << "level not available";
        zarvel::compute::cpu_features::cap_level_for_testing(GetParam());
    }

private:
    // Being a member, it is built with the fixture, before SetUp caps the level, and destroyed
    // after the test body has run.
    zarvel::test::ScopedCpuLevel found_;
};

// ---- The pinned differential over every mode, odd sizes to and from, every filter ----

TEST_P(SimdResize, ResizeMatchesCpu) {
    using Size = std::pair<std::uint32_t, std::uint32_t> (*)(std::uint32_t, std::uint32_t);
    // Targets are computed from the source size. A 5 x 3 source goes to 17 x 7, 11 x 5, 2 x 2, 5 x
    // 3 and 33 x 3, which covers growing, shrinking, the plain copy and a change in width alone.
    // The shrinking case rounds up, so a source side of 1 still gives 1 and not an empty target.
    const Size targets[] = {
        [](std::uint32_t, std::uint32_t) { return std::pair<std::uint32_t, std::uint32_t>{17, 7}; },
        [](std::uint32_t w, std::uint32_t h) { return std::pair<std::uint32_t, std::uint32_t>{2 * w + 1, h + 2}; },
        [](std::uint32_t w, std::uint32_t h) { return std::pair<std::uint32_t, std::uint32_t>{(w + 2) / 3, (h + 1) / 2}; },
        [](std::uint32_t w, std::uint32_t h) { return std::pair<std::uint32_t, std::uint32_t>{w, h}; },
        [](std::uint32_t, std::uint32_t h) { return std::pair<std::uint32_t, std::uint32_t>{33, h}; },
    };
    // The target functions capture nothing, so they convert to plain function pointers and can
    // share one array; filter is captured by the inner lambda instead.
    for (std::uint8_t filter = 0; filter <= 5; ++filter)
        for (const Size t : targets)
            zarvel::test::expect_simd_pinned_matches_cpu(
                [&](std::uint32_t w, std::uint32_t h, const SimdMode&) {
                    // The source size is passed in by the differential helper, so one target
                    // function yields a different op for each size it tries.
                    const auto [W, H] = t(w, h);
                    return std::vector<PipelineOp>{PipelineOp::Resize{.filter = filter, .width = W, .height = H}};
                },
                admitted);
}

TEST_P(SimdResize, BoxedResizeMatchesCpu) {
    using Box = PipelineOp::ResizeBox (*)(std::uint32_t, std::uint32_t, std::uint8_t);
    // Each box must stay inside the source and keep a positive extent down to a 1 x 1 source,
    // since a box beyond the edge or reversed is refused and would test nothing. At 1 x 1 the
    // third box runs from 0.25 to 0.875 across and from 0.5 to 0.85 down.
    const Box boxes[] = {
        // Whole pixels: a crop where nothing is premultiplied.
        [](std::uint32_t w, std::uint32_t h, std::uint8_t f) {
            // The target equals the box extent, which makes it a crop and not a resample. The max
            // keeps a source side of 1 from giving an empty box: 1 / 2 is 0, raised to 1.
            return PipelineOp::ResizeBox{f, std::max(1u, w / 2), std::max(1u, h / 2), 0.0, 0.0,
                                         double(std::max(1u, w / 2)), double(std::max(1u, h / 2))};
        },
        // The identity box.
        [](std::uint32_t w, std::uint32_t h, std::uint8_t f) {
            return PipelineOp::ResizeBox{f, w, h, 0.0, 0.0, double(w), double(h)};
        },
        // Fractional edges, scaled.
        [](std::uint32_t w, std::uint32_t h, std::uint8_t f) {
            return PipelineOp::ResizeBox{f, w + 3, 5, 0.25, 0.5, w - 0.125, h * 0.75 + 0.1};
        },
        [](std::uint32_t w, std::uint32_t h, std::uint8_t f) {
            return PipelineOp::ResizeBox{f, 7, 9, w * 0.3, 0.0, double(w), h - 0.5};
        },
    };
    for (std::uint8_t filter = 0; filter <= 5; ++filter)
        for (const Box b : boxes)
            zarvel::test::expect_simd_pinned_matches_cpu(
                [&](std::uint32_t w, std::uint32_t h, const SimdMode&) {
                    return std::vector<PipelineOp>{b(w, h, filter)};
                },
                admitted);
}

TEST_P(SimdResize, ReduceAndThumbnailMatchCpu) {
    // Equal and unequal factors, with {1, 1} as the plain copy. The output size rounds up, so a
    // factor larger than the source side leaves one pixel, made from fewer source pixels than the
    // factor asks for.
    const std::pair<std::uint32_t, std::uint32_t> factors[] = {{1, 1}, {2, 2}, {3, 3}, {2, 5}, {7, 1}, {64, 64}};
    for (const auto& [fx, fy] : factors)
        zarvel::test::expect_simd_pinned_matches_cpu(
            [&](auto, auto, const SimdMode&) { return std::vector<PipelineOp>{PipelineOp::Reduce{fx, fy}}; }, admitted);
    // A target at least as large as the source on both sides leaves the image at its own size,
    // which takes the copy path; the small targets force a real reduction in one or both
    // directions.
    for (std::uint8_t filter = 0; filter <= 5; ++filter)
        for (const auto& [tw, th] : {std::pair<std::uint32_t, std::uint32_t>{5, 2}, {13, 1}, {100, 100}, {1, 9}})
            zarvel::test::expect_simd_pinned_matches_cpu(
                [&](auto, auto, const SimdMode&) {
                    return std::vector<PipelineOp>{PipelineOp::Thumbnail{filter, tw, th}};
                },
                admitted);
}

// Larger images: rows split over the pool, reductions that trigger inside a thumbnail.
TEST_P(SimdResize, LargeImagesMatchCpu) {
    // The box keeps within the 211 x 173 source but starts and ends on fractions, so it cannot
    // turn into a crop. The first list grows the image on both sides while the others shrink it.
    const std::vector<PipelineOp> lists[] = {
        {PipelineOp::Resize{.filter = 0, .width = 301, .height = 517}},
        {PipelineOp::Resize{.filter = 3, .width = 97, .height = 61}},
        {PipelineOp::Thumbnail{2, 40, 40}},
        {PipelineOp::Reduce{3, 2}},
        {PipelineOp::ResizeBox{1, 50, 60, 10.5, 3.0, 200.0, 150.25}},
    };
    for (const SimdMode& m : zarvel::test::simd_modes()) {
        const auto image = zarvel::test::simd_diff_image(m, 211, 173, 5);
        for (const auto& ops : lists) {
            using zarvel::compute::Backend;
            // The reference run has only the CPU back end enabled. The second run enables both and
            // pins the SIMD one through its last argument.
            const auto cpu = zarvel::test::simd_diff_run(zarvel::compute::backends(), {Backend::Cpu}, ops, image, m.mode);
            const auto simd = zarvel::test::simd_diff_run(zarvel::compute::backends(), {Backend::Cpu, Backend::Simd}, ops,
                                                          image, m.mode, static_cast<std::uint8_t>(Backend::Simd));
            // Lists the CPU refuses for a mode have no reference bytes, and lists the SIMD rules
            // decline have no SIMD result to judge. Both are passed over; once a list is admitted,
            // a missing SIMD image is a failure.
            if (!cpu.image || !admitted(image, m, ops)) continue;
            ASSERT_TRUE(simd.image.has_value()) << zarvel::test::simd_diff_label(m, 211, 173);
            // Equal bytes alone would also come from a run that ended up on the CPU, so the back
            // end that did the work is checked as well.
            EXPECT_EQ(simd.actual, Backend::Simd);
            ASSERT_TRUE(std::ranges::equal(cpu.image->as_bytes(), simd.image->as_bytes()))
                << zarvel::test::simd_diff_label(m, 211, 173);
        }
    }
}

// ---- The nearest kernel and its telemetry ----

TEST_P(SimdResize, NearestMapsGroupsAndCounts) {
    using V = std::vector<std::uint64_t>;
    // Each index is the source pixel under the centre of the output pixel, floor((x + 0.5) * in /
    // out). For 3 to 7, x = 2 gives 2.5 * 3 / 7 = 1.07, so 1; for 7 to 3, x = 0 gives 0.5 * 7 / 3
    // = 1.17, so 1.
    EXPECT_EQ(ad::resize_nearest_indices(3, 7), (V{0, 0, 1, 1, 1, 2, 2}));
    EXPECT_EQ(ad::resize_nearest_indices(7, 3), (V{1, 3, 5}));
    EXPECT_EQ(ad::resize_nearest_indices(3, 1), (V{1}));
    // A zero length on either side has no mapping and gives nullopt, not an empty list.
    EXPECT_EQ(ad::resize_nearest_indices(0, 5), std::nullopt);
    EXPECT_EQ(ad::resize_nearest_indices(5, 0), std::nullopt);
    const auto rgb = zarvel::test::random_image8(DynamicVariant::ImageRgb8, 9, 3, 4);
    struct Case {
        DynamicImage image;
        std::uint32_t w, h;
        std::uint64_t blocks, tail;
    };
    // A block is 16 output bytes, counted row by row. RGBA puts 4 pixels in a block, so 40 pixels
    // make 10 blocks a row and 30 over three rows. A row shorter than one block still counts as
    // one block with no tail.
    const Case cases[] = {
        {rgb, 4, 3, 3, 0},   // under one block of 5 pixels: one per row
        {rgb, 7, 3, 3, 6},   // one block and two pixels per row
        {filled(1, 1, 4, 9), 40, 3, 30, 0},
        // 16 pixels spread over 100 bytes: gathered, the same bytes.
        {zarvel::test::random_image8(DynamicVariant::ImageLuma8, 100, 2, 3), 16, 2, 2, 0},
    };
    for (const auto& c : cases) {
        const PipelineOp op = PipelineOp::Resize{.filter = 0, .width = c.w, .height = c.h};
        const auto r = run_simd_adapter(op, c.image, std::nullopt);
        ASSERT_TRUE(r.image.has_value());
        // The bytes are compared as well as the counts, since the counters say nothing about which
        // pixels were fetched.
        EXPECT_TRUE(std::ranges::equal(r.image->as_bytes(), run_cpu_executor(op, c.image, std::nullopt).as_bytes()));
        EXPECT_EQ(r.record.path, "vector");
        EXPECT_EQ(r.record.vector_block_count, c.blocks) << c.w;
        EXPECT_EQ(r.record.scalar_tail_count, c.tail) << c.w;
    }
}


// ---- Path choice, telemetry and errors ----

struct Expect {
    // One row of the table below: an op on an image, and the path label and counters its telemetry
    // must show. The name is printed on failure, as the rows differ only in their data.
    const char* name;
    DynamicImage image;
    std::optional<std::string_view> mode;
    PipelineOp op;
    const char* path;
    // The unit depends on the path: copies and zero fills count 16-byte blocks and leftover bytes,
    // while the byte convolutions count blocks of 8 columns and leftover columns for each row of
    // each pass.
    std::uint64_t blocks, tail;
};

// Random content keeps the thumbnail cases away from the zero-fill shortcut, which would change
// both the label and the counts.
DynamicImage random_l(std::uint32_t w, std::uint32_t h) { return zarvel::test::random_image8(DynamicVariant::ImageLuma8, w, h, 9); }

// These tests are not parameterised and set no cap, so they run once at whatever level the machine
// has. The numbers in the table must therefore hold at every level.
TEST(SimdResizePaths, LabelsAndCountsFollowTheSizes) {
    // 64 x 64 zeros still take the zero-fill shortcut in a plain Resize, while the 65 x 65 rows
    // below are resampled in full unless a box is given.
    const auto zero64 = filled(64, 64, 1, 0);
    // A convolution costs source rows plus target rows: 20 x 4 to 13 x 3 runs 4 + 3 rows, each 13
    // = 8 + 5 columns, so 7 blocks and 35 tail columns. A zero fill counts output bytes: 40 x 40
    // is 1600 / 16 = 100 blocks, and 13 x 5 is 65 bytes, so 4 and 1. For "I", 13 columns are two
    // blocks without a tail, 14 over 7 rows. The thumbnail copy of 100 bytes records 7 blocks and
    // also the 4 bytes past the sixth.
    const Expect cases[] = {
        {"same size copy", filled(16, 1, 1, 3), "L", PipelineOp::Resize{.filter = 2, .width = 16, .height = 1}, "native-copy", 1, 0},
        {"empty source", bytes_image(0, 0, 3, {}), "RGB", PipelineOp::Resize{.filter = 1, .width = 4, .height = 4}, "vector", 3, 0},
        {"all zero, small", zero64, "L", PipelineOp::Resize{.filter = 1, .width = 5, .height = 3}, "native-zero-fill", 0, 15},
        {"all zero, large", zero64, "L", PipelineOp::Resize{.filter = 1, .width = 40, .height = 40}, "vector", 100, 0},
        {"65x65 zeros resample", filled(65, 65, 1, 0), "L", PipelineOp::Resize{.filter = 1, .width = 13, .height = 5}, "vector",
         1 * (65 + 5), 5 * (65 + 5)},
        {"65x65 zeros with a box", filled(65, 65, 1, 0), "L",
         PipelineOp::ResizeBox{1, 13, 5, 0.0, 0.0, 65.0, 65.0}, "vector", 4, 1},  // the zero fill's blocks relabel it
        {"zero fill under a block", filled(65, 65, 1, 0), "L", PipelineOp::ResizeBox{1, 3, 5, 0.0, 0.0, 65.0, 65.0},
         "native-zero-fill", 0, 15},
        {"w 13 convolution", filled(20, 4, 3, 7), "RGB", PipelineOp::Resize{.filter = 1, .width = 13, .height = 3}, "vector",
         4 + 3, 5 * (4 + 3)},
        {"box crop", filled(20, 10, 1, 7), "L", PipelineOp::ResizeBox{3, 10, 5, 2.0, 3.0, 12.0, 8.0}, "native-crop", 0, 0},
        {"16-bit copy", words(16, 16, std::vector<std::uint16_t>(256, 5)), "I;16",
         PipelineOp::Resize{.filter = 3, .width = 16, .height = 16}, "vector", 32, 0},
        {"16-bit empty", words(0, 3, {}), "I;16", PipelineOp::Resize{.filter = 1, .width = 3, .height = 3}, "vector", 2, 0},
        {"reduce 13 wide", filled(26, 4, 1, 7), "L", PipelineOp::Reduce{2, 2}, "vector", 2, 10},
        {"16-bit nearest", words(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}), "I;16",
         PipelineOp::Resize{.filter = 0, .width = 7, .height = 1}, "vector", 1, 0},
        // Vertical first (300 rows into 100), then across: 300 + 100, then 100 blocks of 8 columns.
        {"F tall order", filled(2, 300, 4, 0x3C), "F", PipelineOp::Resize{.filter = 1, .width = 5, .height = 100}, "vector",
         500, 0},
        {"I both passes", filled(20, 4, 4, 1), "I", PipelineOp::Resize{.filter = 1, .width = 13, .height = 3}, "vector", 14, 0},
        // Thumbnails: 100 -> 30 does not reduce; 100 -> 20 reduces by 2 to 50 first, 101 -> 20 to 51.
        {"thumbnail 30", random_l(100, 100), "L", PipelineOp::Thumbnail{2, 30, 30}, "vector", 3 * 130, 6 * 130},
        {"thumbnail 20", random_l(100, 100), "L", PipelineOp::Thumbnail{2, 20, 20}, "vector", 50 * 6 + 2 * 70,
         50 * 2 + 4 * 70},
        {"thumbnail 20 of 101", zarvel::test::random_image8(DynamicVariant::ImageRgb8, 101, 101, 2), "RGB",
         PipelineOp::Thumbnail{2, 20, 20}, "vector", 51 * 6 + 2 * 71, 51 * 3 + 4 * 71},
        {"thumbnail copy", random_l(10, 10), "L", PipelineOp::Thumbnail{2, 20, 20}, "native-copy", 7, 4},
    };
    for (const auto& c : cases) {
        const auto r = run_simd_adapter(c.op, c.image, c.mode);
        ASSERT_TRUE(r.image.has_value()) << c.name << ": " << r.image.error().message();
        // The path may be chosen freely only as long as the bytes agree with the CPU, so every row
        // is checked against it, shortcuts included.
        EXPECT_TRUE(std::ranges::equal(r.image->as_bytes(), run_cpu_executor(c.op, c.image, c.mode).as_bytes())) << c.name;
        EXPECT_EQ(r.record.path, c.path) << c.name;
        EXPECT_EQ(r.record.vector_block_count, c.blocks) << c.name;
        EXPECT_EQ(r.record.scalar_tail_count, c.tail) << c.name;
    }
    // An empty source still yields an image of the requested size: 4 x 4 x 3 = 48 bytes.
    const auto zeros = run_simd_adapter(PipelineOp::Resize{.filter = 1, .width = 4, .height = 4}, bytes_image(0, 0, 3, {}), "RGB");
    EXPECT_EQ(zeros.image->as_bytes().size(), 48u);
}

// Tests the yes or no of the support rules without running an adapter, so images may be large and
// ops invalid.
TEST(SimdResizePaths, SupportRules) {
    struct Case {
        const char* name;
        DynamicImage image;
        std::optional<std::string_view> mode;
        PipelineOp op;
        bool admitted;
    };
    const auto l100 = filled(100, 100, 1, 1);
    // Box edges are judged as floats: -1e-46 rounds to zero and 100.000000001 to 100, so both
    // pass, but -1e-40 survives as a tiny negative number and fails. A same-size copy needs 16
    // bytes, which a thumbnail that keeps its size must meet too. A reduction is bounded by its
    // area: 64 x 64 passes and 4096 x 4096 = 2^24 does not. RGBX may be copied but not reduced,
    // which also rules out a thumbnail that reduces first.
    const Case cases[] = {
        {"same size under 16 bytes", filled(3, 1, 1, 1), "L", PipelineOp::Resize{.filter = 0, .width = 3, .height = 1}, false},
        {"same size 16 bytes", filled(16, 1, 1, 1), "L", PipelineOp::Resize{.filter = 0, .width = 16, .height = 1}, true},
        {"zero target", filled(4, 4, 1, 1), "L", PipelineOp::Resize{.filter = 1, .width = 0, .height = 1}, false},
        {"filtered 1", filled(4, 4, 1, 255), "1", PipelineOp::Resize{.filter = 1, .width = 3, .height = 3}, false},
        {"nearest 1", filled(4, 4, 1, 255), "1", PipelineOp::Resize{.filter = 0, .width = 3, .height = 3}, true},
        {"I;16 on bytes", filled(4, 4, 1, 1), "I;16", PipelineOp::Resize{.filter = 1, .width = 3, .height = 3}, false},
        {"LAB", filled(4, 4, 3, 1), "LAB", PipelineOp::Resize{.filter = 1, .width = 3, .height = 3}, false},
        {"box x0 -1e-46", l100, "L", PipelineOp::ResizeBox{1, 10, 10, -1e-46, 0.0, 50.0, 50.0}, true},
        {"box x0 -1e-40", l100, "L", PipelineOp::ResizeBox{1, 10, 10, -1e-40, 0.0, 50.0, 50.0}, false},
        {"box x0 -1e-7", l100, "L", PipelineOp::ResizeBox{1, 10, 10, -1e-7, 0.0, 50.0, 50.0}, false},
        {"box x1 100.000000001", l100, "L", PipelineOp::ResizeBox{1, 10, 10, 0.0, 0.0, 100.000000001, 50.0}, true},
        {"box beyond", l100, "L", PipelineOp::ResizeBox{1, 10, 10, 0.0, 0.0, 100.01, 50.0}, false},
        {"box reversed", l100, "L", PipelineOp::ResizeBox{1, 10, 10, 50.0, 0.0, 40.0, 50.0}, false},
        {"box NaN", l100, "L", PipelineOp::ResizeBox{1, 10, 10, std::nan(""), 0.0, 40.0, 50.0}, false},
        {"box I with a filter", filled(10, 10, 4, 1), "I", PipelineOp::ResizeBox{1, 5, 5, 0.0, 0.0, 10.0, 10.0}, false},
        {"box I nearest", filled(10, 10, 4, 1), "I", PipelineOp::ResizeBox{0, 5, 5, 0.0, 0.0, 10.0, 10.0}, true},
        {"box P bicubic", filled(10, 10, 1, 1), "P", PipelineOp::ResizeBox{2, 5, 5, 0.0, 0.0, 10.0, 10.0}, true},
        {"box tall", filled(2, 300, 1, 1), "L", PipelineOp::ResizeBox{1, 2, 100, 0.0, 0.0, 2.0, 300.0}, false},
        {"box tall kept", filled(2, 300, 1, 1), "L", PipelineOp::ResizeBox{1, 1, 300, 0.0, 0.0, 2.0, 300.0}, true},
        {"box HSV", filled(10, 10, 3, 1), "HSV", PipelineOp::ResizeBox{1, 5, 5, 0.0, 0.0, 10.0, 10.0}, false},
        {"reduce 64", filled(128, 128, 1, 1), "L", PipelineOp::Reduce{64, 64}, true},
        {"reduce area 2^24", filled(4096, 4096, 1, 1), "L", PipelineOp::Reduce{4096, 4096}, false},
        {"reduce zero factor", filled(8, 8, 1, 1), "L", PipelineOp::Reduce{0, 2}, false},
        {"reduce RGBX copy", filled(8, 8, 4, 1), "RGBX", PipelineOp::Reduce{1, 1}, true},
        {"reduce RGBX", filled(8, 8, 4, 1), "RGBX", PipelineOp::Reduce{2, 2}, false},
        {"reduce P", filled(8, 8, 1, 1), "P", PipelineOp::Reduce{2, 2}, false},
        {"thumbnail RGBX reducing", filled(100, 100, 4, 1), "RGBX", PipelineOp::Thumbnail{1, 20, 20}, false},
        {"thumbnail RGBA", filled(100, 100, 4, 1), "RGBA", PipelineOp::Thumbnail{1, 20, 20}, true},
        {"thumbnail small copy", filled(3, 1, 1, 1), "L", PipelineOp::Thumbnail{1, 20, 20}, false},
        {"thumbnail F", filled(100, 100, 4, 0), "F", PipelineOp::Thumbnail{1, 20, 20}, true},
        {"thumbnail I;16", words(10, 10, std::vector<std::uint16_t>(100, 1)), "I;16", PipelineOp::Thumbnail{1, 5, 5}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ad::simd_layout_admits(c.image, c.op, c.mode), c.admitted) << c.name;
        // The planner's shape twin agrees for a single record, but leaves an output of no
        // pixels to the CPU executor.
        const std::vector<PipelineOp> ops{c.op};
        // The planner returns null both for an op the adapter admits and for one it leaves to the
        // CPU executor, such as the zero target, so the two answers differ in exactly those cases.
        EXPECT_EQ(ad::first_unsupported_simd_op(c.image, ops, c.mode) == nullptr,
                  c.admitted || ad::cpu_executor_decides(c.image, c.op, c.mode))
            << c.name;
    }
}

TEST(SimdResizePaths, PlannerTracksSizes) {
    // Accepts each op, so that only the size and layout rules can make the planner name one.
    const auto every_key = [](const PipelineOp&) { return true; };
    const auto img = filled(40, 30, 3, 1);
    // After the Resize to 3 x 1 the same-size Resize is under 16 bytes: named.
    const std::vector<PipelineOp> a{PipelineOp::Resize{.filter = 1, .width = 3, .height = 1},
                                    PipelineOp::Resize{.filter = 1, .width = 3, .height = 1}};
    // The planner returns a pointer into the list it was given, so the test compares addresses.
    // The two ops are equal in value, and only the address shows that the second was named: 3 x 1
    // RGB is 9 bytes, too few for a copy.
    EXPECT_EQ(ad::first_unsupported_simd_op_with(img, a, "RGB", every_key), &a[1]);
    // Reduce by (3, 4) gives 14 x 8; a Resize to that size is a copy.
    const std::vector<PipelineOp> b{PipelineOp::Reduce{3, 4}, PipelineOp::Resize{.filter = 1, .width = 14, .height = 8}};
    EXPECT_EQ(ad::first_unsupported_simd_op_with(img, b, "RGB", every_key), nullptr);
    // The second box reaches to x = 3, which fits the 40 x 30 source but not the 2 x 2 output of
    // the first op. It is refused only if the planner carries the size forward.
    const std::vector<PipelineOp> c{PipelineOp::ResizeBox{1, 2, 2, 0.0, 0.0, 40.0, 30.0},
                                    PipelineOp::ResizeBox{1, 2, 2, 0.0, 0.0, 3.0, 2.0}};
    EXPECT_EQ(ad::first_unsupported_simd_op_with(img, c, "RGB", every_key), &c[1]);
}

// Fixed expected values instead of a comparison with the CPU, so an error shared by both back ends
// would still show.
TEST(SimdResizePaths, ExactCases) {
    // Premultiplied halves: (200,100,50,128) and a transparent neighbour.
    const auto rgba = bytes_image(2, 1, 4, {200, 200, 200, 255, 10, 10, 10, 0});
    const auto reduced = run_simd_adapter(PipelineOp::Reduce{2, 1}, rgba, "RGBA");
    EXPECT_EQ(Bytes(reduced.image->as_bytes().begin(), reduced.image->as_bytes().end()), (Bytes{199, 199, 199, 128}));
    // The mean is 7 / 4 = 1.75, which must round to 2 and not be cut to 1. The nine 255s in the
    // next check must come back as 255, with nothing lost in the division by 9.
    const auto l = bytes_image(4, 1, 1, {1, 2, 2, 2});
    EXPECT_EQ(run_simd_adapter(PipelineOp::Reduce{4, 1}, l, "L").image->as_bytes()[0], 2);
    EXPECT_EQ(run_simd_adapter(PipelineOp::Reduce{3, 3}, filled(3, 3, 1, 255), "L").image->as_bytes()[0], 255);
    // "I" sums round half away from zero and saturate.
    const auto i = samples4<std::int32_t>(2, 1, {-5, 0});
    EXPECT_EQ(samples_of<std::int32_t>(*run_simd_adapter(PipelineOp::Resize{.filter = 4, .width = 1, .height = 1}, i, "I").image),
              std::vector<std::int32_t>{-3});
    // The average is already the largest value the type holds, so rounding has to leave it there
    // and not wrap to a negative number.
    const auto big = samples4<std::int32_t>(2, 1, {INT32_MAX, INT32_MAX});
    EXPECT_EQ(samples_of<std::int32_t>(*run_simd_adapter(PipelineOp::Resize{.filter = 4, .width = 1, .height = 1}, big, "I").image),
              std::vector<std::int32_t>{INT32_MAX});
    // Nearest 2 -> 7: "F" accumulates its step, "I" computes each index.
    const auto f2 = samples4<float>(2, 1, {0.0f, 1.0f});
    EXPECT_EQ(samples_of<float>(*run_simd_adapter(PipelineOp::Resize{.filter = 0, .width = 7, .height = 1}, f2, "F").image),
              (std::vector<float>{0, 0, 0, 0, 1, 1, 1}));
    const auto i2 = samples4<std::int32_t>(2, 1, {0, 1});
    EXPECT_EQ(samples_of<std::int32_t>(*run_simd_adapter(PipelineOp::Resize{.filter = 0, .width = 7, .height = 1}, i2, "I").image),
              (std::vector<std::int32_t>{0, 0, 0, 1, 1, 1, 1}));
    // The "I" thumbnail groups in 64 bits: 8 x 8 of 2^30 stays 2^30.
    const auto i8 = samples4<std::int32_t>(8, 8, std::vector<std::int32_t>(64, 1 << 30));
    const auto th = run_simd_adapter(PipelineOp::Thumbnail{1, 2, 2}, i8, "I");
    ASSERT_TRUE(th.image.has_value());
    EXPECT_EQ(samples_of<std::int32_t>(*th.image), std::vector<std::int32_t>(4, 1 << 30));
    // A 16-bit bicubic edge clamps at both ends; the big-endian label changes nothing.
    std::vector<std::uint16_t> edge;
    // Three zeros and then three full-scale samples: a step of the whole range, where a bicubic
    // filter swings past both ends.
    for (int k = 0; k < 6; ++k) edge.push_back(k < 3 ? 0 : 65535);
    const PipelineOp up = PipelineOp::Resize{.filter = 2, .width = 23, .height = 1};
    const auto e16 = run_simd_adapter(up, words(6, 1, edge), "I;16");
    const auto e16b = run_simd_adapter(up, words(6, 1, edge), "I;16B");
    ASSERT_TRUE(e16.image && e16b.image);
    EXPECT_TRUE(std::ranges::equal(e16.image->as_bytes(), e16b.image->as_bytes()));
    std::vector<std::uint16_t> out(23);
    // 46 is 23 samples of 2 bytes each.
    std::memcpy(out.data(), e16.image->as_bytes().data(), 46);
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 65535);
    EXPECT_EQ(*std::min_element(out.begin(), out.end()), 0);
}

// Independent models of the documented arithmetic, across the window lengths where it changes.
TEST_P(SimdResize, FloatTapOrderAtFifteenSixteenSeventeen) {
    namespace vr = zarvel::ops::vek_resize;
    std::mt19937 rng(3);
    std::vector<float> src(60);
    for (auto& v : src) v = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
    const auto image = samples4<float>(60, 1, src);
    // These two guard the test itself: they record which window lengths were met and whether the
    // order of operations ever made a difference, and are checked at the end.
    std::set<std::size_t> lengths;
    bool orders_differ = false;
    // A window spans about 2 * 3 * 60 / W source samples, so W = 24 gives about 15. The range is
    // chosen to pass through 15, 16 and 17 taps.
    for (std::uint32_t W = 20; W <= 28; ++W) {
        // The weights come from the library; what is modelled here is only how they are summed.
        // The height stays 1, so a single horizontal pass is compared.
        const auto t = vr::precompute_coeffs_f64(W, 60, zarvel::compute::pool_cpu::ops::geometry::f_kernel_lanczos3, 3.0);
        const auto out = run_simd_adapter(PipelineOp::Resize{.filter = 3, .width = W, .height = 1}, image, "F");
        ASSERT_TRUE(out.image.has_value());
        const auto got = samples_of<float>(*out.image);
        for (std::uint32_t x = 0; x < W; ++x) {
            const auto w = t->weights(x);
            const float* s = src.data() + t->xmin[x];
            double sum = 0.0, fused = 0.0;
            for (std::size_t k = 0; k < w.size(); ++k) {
                // Taps in full groups of 16 are multiplied and then added, with two roundings; the
                // rest are fused, with one. So 15 taps are all fused, 16 are none, and 17 fuse
                // only the last. The order of the taps matters too, as the sum is not associative.
                if (k < w.size() / 16 * 16) {
                    const double p = w[k] * static_cast<double>(s[k]);
                    sum = sum + p;
                } else {
                    sum = std::fma(w[k], static_cast<double>(s[k]), sum);
                }
                fused = std::fma(w[k], static_cast<double>(s[k]), fused);
            }
            lengths.insert(w.size());
            orders_differ = orders_differ || sum != fused;
            // Compares bit patterns, so a difference in the last place or in the sign of zero
            // fails. The sum stays in double and is narrowed to float once, at the end.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(got[x]), std::bit_cast<std::uint32_t>(static_cast<float>(sum)))
                << W << " " << x << " taps " << w.size();
        }
    }
    // Without these checks a change in the coefficients could move the windows off the boundary
    // lengths, or make both orders agree, and the loop above would pass without testing anything.
    EXPECT_TRUE(lengths.contains(15) && lengths.contains(16) && lengths.contains(17));
    EXPECT_TRUE(orders_differ);
}

TEST_P(SimdResize, FixedPointBytesClampOvershoot) {
    namespace vr = zarvel::ops::vek_resize;
    // Steps from 0 to 255 make every filter with negative lobes overshoot both ways.
    Bytes src(41);
    // Runs of three equal pixels: 0, 0, 0, 255, 255, 255, and so on.
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = (i / 3) % 2 ? 255 : 0;
    const auto image = bytes_image(41, 1, 1, src);
    bool high = false, low = false;
    for (std::uint8_t filter : {1, 2, 3, 5})
        for (std::uint32_t W : {13u, 29u, 97u}) {
            // Taps for output x are the count[x] coefficients from offset[x] on, applied to the
            // source from xmin[x] on.
            const auto t = vr::precompute_coeffs(W, 41, filter);
            const auto out = run_simd_adapter(PipelineOp::Resize{.filter = filter, .width = W, .height = 1}, image, "L");
            ASSERT_TRUE(out.image.has_value());
            for (std::uint32_t x = 0; x < W; ++x) {
                std::int64_t acc = 0;
                for (std::uint32_t k = 0; k < t->count[x]; ++k) acc += t->coeffs[t->offset[x] + k] * src[t->xmin[x] + k];
                // Coefficients carry 22 fractional bits, so adding 1 << 21 adds a half before the
                // shift. The shift rounds down for negative sums as well: -1.5 becomes -1. The
                // result is kept unclamped here so that overshoot can be seen.
                const std::int64_t v = (acc + (1 << 21)) >> 22;
                high = high || v > 255, low = low || v < 0;
                EXPECT_EQ(out.image->as_bytes()[x], std::clamp<std::int64_t>(v, 0, 255)) << int(filter) << " " << W << " " << x;
            }
        }
    // Shows that both ends of the clamp were really needed; otherwise the comparison would not
    // exercise it.
    EXPECT_TRUE(high && low);
}

// "1" images holding values other than 0 and 255 are thresholded by every CPU resize.
TEST(SimdResizePaths, OneBitResizesThresholdLikeTheCpu) {
    // The data includes 127 and 128, the two values next to the middle of the range, along with
    // others that are neither 0 nor 255.
    const auto one = bytes_image(4, 4, 1, Bytes{0, 100, 200, 255, 127, 128, 1, 254, 0, 100, 200, 255, 127, 128, 1, 254});
    // 4 x 4 is a same-size copy of exactly 16 bytes, the least the adapter admits, so the shortcut
    // is held to the thresholding too. The other sizes go through the nearest kernel.
    for (const auto& [w, h] : {std::pair<std::uint32_t, std::uint32_t>{4, 4}, {7, 3}, {2, 2}}) {
        const PipelineOp op = PipelineOp::Resize{.filter = 0, .width = w, .height = h};
        const auto r = run_simd_adapter(op, one, "1");
        ASSERT_TRUE(r.image.has_value());
        EXPECT_TRUE(std::ranges::equal(r.image->as_bytes(), run_cpu_executor(op, one, "1").as_bytes())) << w;
    }
}

TEST(SimdResizePaths, Errors) {
    // 16385 * 16385 = 268468225 is just over the limit of 16384 * 16384 = 268435456, so the
    // smallest square past the limit is used.
    const auto huge = run_simd_adapter(PipelineOp::Resize{.filter = 1, .width = 16385, .height = 16385}, filled(4, 4, 1, 1), "L");
    ASSERT_FALSE(huge.image.has_value());
    EXPECT_EQ(huge.image.error().message(),
              "image size 268468225 exceeds MAX_PIXELS (268435456) \u2014 increase limit with CheckedDims::set_max_pixels()");
    const auto near = run_simd_adapter(PipelineOp::Resize{.filter = 0, .width = 16385, .height = 16385}, filled(4, 4, 1, 1), "L");
    ASSERT_FALSE(near.image.has_value());
    EXPECT_EQ(near.image.error().kind(), zarvel::error::VekErrorKind::DimensionError);
    // Every path checks the output size before it allocates.
    for (const PipelineOp& op : {PipelineOp(PipelineOp::ResizeBox{1, 16385, 16385, 0.0, 0.0, 4.0, 4.0}),
                                 PipelineOp(PipelineOp::Resize{.filter = 0, .width = 16385, .height = 16385})}) {
        // An empty source, zero floats and zero bytes would each lead to a different path. The box
        // of 4 x 4 does not even fit the empty source, yet the output size is the error that must
        // be reported.
        for (const auto& [image, mode] : {std::pair<DynamicImage, const char*>{bytes_image(0, 0, 1, {}), "L"},
                                          {filled(4, 4, 4, 0), "F"}, {filled(4, 4, 1, 0), "L"}}) {
            const auto r = run_simd_adapter(op, image, mode);
            ASSERT_FALSE(r.image.has_value()) << mode;
            EXPECT_EQ(r.image.error().kind(), zarvel::error::VekErrorKind::DimensionError) << mode;
        }
    }
    // The adapters are called directly here with an op of another kind, which must come back as an
    // error value.
    EXPECT_EQ(ad::simd_resize(filled(4, 4, 1, 1), PipelineOp::Invert{}, "L").error().message(), "expected Resize op");
    EXPECT_EQ(ad::simd_reduce(filled(4, 4, 1, 1), PipelineOp::Invert{}, "L").error().message(), "expected Reduce op");
    // An op the support rules refuse gives NotImplementedError when it is run anyway, which
    // callers can tell apart from the DimensionError of a size that is too large.
    const auto declined = run_simd_adapter(PipelineOp::Resize{.filter = 1, .width = 3, .height = 3}, filled(4, 4, 3, 1), "LAB");
    EXPECT_EQ(declined.image.error().kind(), zarvel::error::VekErrorKind::NotImplementedError);
    EXPECT_EQ(declined.image.error().message(), "SIMD Resize is unsupported for the validated image layout/parameters");
}

INSTANTIATE_TEST_SUITE_P(Level, SimdResize, ::testing::Values(CpuLevel::Plain, CpuLevel::Sse41, CpuLevel::Avx2),
                         [](const auto& info) {
                             // Any level other than the first two is named Avx2, so a fourth level
                             // needs its own branch: gtest requires the suffixes to be unique.
                             return info.param == CpuLevel::Plain ? "Plain" : info.param == CpuLevel::Sse41 ? "Sse41" : "Avx2";
                         });

}  // namespace simd_resize_test
