// The CPU back end's batch executor: every fusion equals the operations run one by one.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>

#include "compute/pool_cpu/mod.hpp"
#include "compute/pool_cpu/ops/chops.hpp"
#include "compute/pool_simd/mod.hpp"
#include "compute/telemetry.hpp"
#include "compute_test_util.hpp"
#include "image/image.hpp"

namespace compute_cpu_batch_test {

using namespace zarvel;
using compute::ModeName;
using compute::OpSpan;
using pipeline::PipelineOp;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
namespace cpu = compute::pool_cpu;

// The reference: every operation through its registry executor, one by one.
DynamicImage one_by_one(OpSpan ops, const DynamicImage& in, ModeName mode) {
    // Works on a copy, so the caller's input can be compared or run again afterwards.
    DynamicImage cur = in;
    for (const auto& op : ops) {
        auto r = compute::registry::execute_cpu(op, cur, mode);
        EXPECT_TRUE(r) << op.name() << ": " << r.error().message();
        // A failed step is reported by the check above and ends the chain. The unfinished image
        // goes back to the caller because this helper has a result to return and cannot stop the
        // test with a fatal assertion.
        if (!r) return cur;
        cur = std::move(*r);
    }
    return cur;
}

// Builds one table of 256 bytes per channel, which is why the cases below need the channel count.
// The bytes come from the middle bits of a seeded generator, so they follow no order and two
// tables with different seeds do not commute or cancel.
std::shared_ptr<const std::vector<std::uint8_t>> table_of(std::size_t channels, std::uint32_t seed) {
    std::vector<std::uint8_t> t(channels * 256);
    std::uint32_t x = seed;
    for (auto& v : t) {
        x = x * 1103515245u + 12345u;
        v = static_cast<std::uint8_t>(x >> 16);
    }
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(t));
}

// A case holds a function instead of a ready list, because the tables in its records depend on the
// layout under test.
struct LutCase {
    const char* name;
    std::vector<PipelineOp> (*ops)(std::size_t channels);
    std::uint64_t fused;  // operations merged into a table pass
};

const LutCase LUT_CASES[] = {
    {"InvertPair", [](std::size_t) { return std::vector<PipelineOp>{PipelineOp::Invert{}, PipelineOp::Invert{}}; }, 2},
    {"InvertTriple",
     [](std::size_t) {
         return std::vector<PipelineOp>{PipelineOp::Invert{}, PipelineOp::Invert{}, PipelineOp::Invert{}};
     }, 3},
    {"PosterizeSolarize",
     [](std::size_t) {
         return std::vector<PipelineOp>{PipelineOp::Posterize{.bits = 4}, PipelineOp::Solarize{.threshold = 128}};
     }, 2},
    {"Mixed",
     [](std::size_t c) {
         return std::vector<PipelineOp>{PipelineOp::Solarize{.threshold = 77}, PipelineOp::Eval{.lut = table_of(c, 3)},
                                        PipelineOp::Invert{}, PipelineOp::Posterize{.bits = 2},
                                        PipelineOp::Eval{.lut = table_of(c, 9)}};
     }, 5},
    {"InvertsThenFlip",
     [](std::size_t) {
         // Flip moves pixels and cannot join a table, so it ends the run. The three inverts before
         // it are merged; the Posterize after it stands alone and is not counted, which makes the
         // expected number 3 and not 4.
         return std::vector<PipelineOp>{PipelineOp::Invert{}, PipelineOp::Invert{}, PipelineOp::Invert{},
                                        PipelineOp::Flip{}, PipelineOp::Posterize{.bits = 5}};
     }, 3},
};

class LutFusion : public ::testing::TestWithParam<std::tuple<DynamicVariant, LutCase>> {};

TEST_P(LutFusion, EqualsOneByOne) {
    const auto [variant, c] = GetParam();
    // One tiny image and one of 262656 pixels, just over 512 * 512, put the same records through
    // very different amounts of work.
    for (const auto& [w, h] : {std::pair{7u, 5u}, std::pair{512u, 513u}}) {
        const DynamicImage in = test::random_image8(variant, w, h, w + h);
        const auto ops = c.ops(in.channels());
        test::TelemetryOn on;
        const auto fused = cpu::CpuPool{}.execute_batch(ops, in, std::nullopt);
        ASSERT_TRUE(fused) << fused.error().message();
        // The telemetry is taken before the reference run below, so the numbers can come only from
        // the batch.
        EXPECT_EQ(compute::take_pipeline_resource_telemetry()->fused_operation_count, c.fused);
        // Merging must not hide operations: a single table pass still leaves one record for each
        // operation of the list.
        EXPECT_EQ(compute::take_pipeline_telemetry().operations.size(), ops.size());
        EXPECT_EQ(*fused, one_by_one(ops, in, std::nullopt)) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, LutFusion,
                         ::testing::Combine(::testing::Values(DynamicVariant::ImageLuma8, DynamicVariant::ImageLumaA8,
                                                              DynamicVariant::ImageRgb8, DynamicVariant::ImageRgba8),
                                            ::testing::ValuesIn(LUT_CASES)),
                         [](const auto& info) {
                             // Layout and case name together make a test name that is unique
                             // across the combinations.
                             return std::string(raster::dynamic::layout(std::get<0>(info.param)).name) +
                                    std::get<1>(info.param).name;
                         });

// Counting hooks: test executors for Transpose, Multiply, Screen and drawing.
std::atomic<int> g_exec_calls{0};
// Both counters are global and outlive a test, so the tests set them to zero right before the
// batch whose calls they want to count.
std::atomic<int> g_draw_batches{0};

// Gives the methods the meaning that the fusion has to reproduce. Method 5 turns a quarter
// clockwise and then mirrors, which sends pixel (x, y) to (y, x); the default does the same along
// the other diagonal.
DynamicImage transposed(const DynamicImage& in, std::uint8_t method) {
    switch (method) {
        case 0: return in.fliph();
        case 1: return in.flipv();
        case 2: return in.rotate270();  // counter-clockwise quarter turn
        case 3: return in.rotate180();
        case 4: return in.rotate90();
        case 5: return in.rotate90().fliph();
        default: return in.rotate270().fliph();
    }
}

// Stands in for the registry and counts its calls, so a test can tell a fused step from operations
// run singly. Transpose, Multiply, Screen and DrawPoint are done here in simple scalar form; any
// other record goes on to the real executor.
Result<DynamicImage> fake_execute(const PipelineOp& op, const DynamicImage& in, ModeName mode) {
    ++g_exec_calls;
    if (const auto* t = op.get_if<PipelineOp::Transpose>()) return transposed(in, t->method);
    if (op.get_if<PipelineOp::Multiply>() || op.get_if<PipelineOp::Screen>()) {
        const bool mul = op.get_if<PipelineOp::Multiply>() != nullptr;
        const auto& other = mul ? op.get_if<PipelineOp::Multiply>()->image : op.get_if<PipelineOp::Screen>()->image;
        const DynamicImage b = ZV_TRY(other->materialize_for_ops());
        if (b.dimensions() != in.dimensions() || b.variant() != in.variant()) return in;  // fixture only
        DynamicImage out = in;
        auto o = *out.as_bytes_mut();
        const auto bb = b.as_bytes();
        for (std::size_t i = 0; i < o.size(); ++i) {
            const unsigned x = o[i], y = bb[i];
            // Working in unsigned keeps the product from overflowing a byte. Both forms truncate:
            // 200 and 100 multiply to 20000 / 255 = 78, and screening 78 with 100 gives 255 - 177
            // * 155 / 255 = 148.
            o[i] = static_cast<std::uint8_t>(mul ? x * y / 255 : 255 - (255 - x) * (255 - y) / 255);
        }
        return out;
    }
    if (const auto* d = op.get_if<PipelineOp::DrawPoint>()) {
        // A point is reduced to one byte set to 42 at an offset taken from the ink. The remainder
        // keeps the offset inside the buffer, and different inks leave different traces.
        DynamicImage out = in;
        (*out.as_bytes_mut())[d->ink % out.as_bytes().size()] = 42;
        return out;
    }
    return compute::registry::execute_cpu(op, in, mode);
}

Result<DynamicImage> fake_draw_batch(const DynamicImage& in, OpSpan ops, ModeName mode) {
    ++g_draw_batches;
    DynamicImage cur = in;
    for (const auto& op : ops) cur = ZV_TRY(fake_execute(op, cur, mode));
    // Takes back the calls that the loop has just added, so that g_exec_calls counts the
    // operations sent singly and g_draw_batches the grouped ones.
    g_exec_calls -= static_cast<int>(ops.size());
    return cur;
}

constexpr cpu::CpuBatchHooks FAKE{&fake_execute, &fake_draw_batch};

// The reference for the fake hooks. It goes through the same counting executor, so a test must
// read g_exec_calls before calling it.
DynamicImage fake_one_by_one(OpSpan ops, const DynamicImage& in, ModeName mode) {
    DynamicImage cur = in;
    for (const auto& op : ops) cur = *fake_execute(op, cur, mode);
    return cur;
}

// A Crop and the Resize after it run as one step over the crop's window: the
// bytes of the two run one by one, for every byte layout and the modes that
// change the resize's road (premultiplied alpha, plain alpha, "1", "F", "P").
TEST(CpuBatch, CropThenResizeEqualsOneByOne) {
    struct Case {
        DynamicVariant v;
        ModeName mode;
    };
    const Case cases[] = {{DynamicVariant::ImageLuma8, std::nullopt},  {DynamicVariant::ImageLumaA8, std::nullopt},
                          {DynamicVariant::ImageRgb8, std::nullopt},   {DynamicVariant::ImageRgba8, std::nullopt},
                          {DynamicVariant::ImageRgba8, "RGBa"},        {DynamicVariant::ImageLuma8, "1"},
                          {DynamicVariant::ImageRgba8, "F"},           {DynamicVariant::ImageLuma8, "P"}};
    for (const Case& c : cases) {
        const DynamicImage in = test::random_image8(c.v, 37, 23, 5);
        for (std::uint8_t filter : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{3}}) {
            // The Invert behind the pair checks that the batch goes on from the joined step's
            // result, with its new size, and not from the input.
            const std::vector<PipelineOp> ops{PipelineOp::Crop{3, 2, 30, 21},
                                              PipelineOp::Resize{filter, 19, 26}, PipelineOp::Invert{}};
            const auto got = cpu::execute_cpu_batch(ops, in, c.mode, cpu::registry_hooks());
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, one_by_one(ops, in, c.mode))
                << raster::dynamic::layout(c.v).name << " " << c.mode.value_or("-") << " f" << int(filter);
        }
    }
}

TEST(CpuBatch, TransposeRunsComposeToOneMethod) {
    // Width and height differ, so a quarter turn that is lost or doubled changes the dimensions as
    // well as the bytes.
    const DynamicImage in = test::random_image8(DynamicVariant::ImageRgb8, 5, 3, 11);
    for (std::uint8_t a = 0; a < 7; ++a) {
        for (std::uint8_t b = 0; b < 7; ++b) {
            for (std::uint8_t c = 0; c < 8; ++c) {  // c == 7: a run of two
                std::vector<PipelineOp> ops{PipelineOp::Transpose{.method = a}, PipelineOp::Transpose{.method = b}};
                if (c < 7) ops.push_back(PipelineOp::Transpose{.method = c});
                g_exec_calls = 0;
                const auto fused = cpu::execute_cpu_batch(ops, in, std::nullopt, FAKE);
                ASSERT_TRUE(fused);
                // Saved before the reference run adds its own calls to the counter.
                const int calls = g_exec_calls;
                ASSERT_EQ(*fused, fake_one_by_one(ops, in, std::nullopt)) << int(a) << int(b) << int(c);
                EXPECT_LE(calls, 1);  // one pass, or none for the identity
            }
        }
    }
    EXPECT_EQ(cpu::compose_transpose(0, 2), 5);  // FLIP_LEFT_RIGHT then ROTATE_90 is TRANSPOSE
    // The arguments are in order of execution. Two quarter turns make the half turn 3, and so do
    // the two mirrorings 0 and 1; a transposition done twice cancels out, which is reported as 7,
    // one past the real methods.
    EXPECT_EQ(cpu::compose_transpose(2, 2), 3);
    EXPECT_EQ(cpu::compose_transpose(0, 1), 3);
    EXPECT_EQ(cpu::compose_transpose(5, 5), 7);
}

TEST(CpuBatch, IdentityTransposeRunMakesNoPassButTwoRecords) {
    test::TelemetryOn on;
    const DynamicImage in = test::random_image8(DynamicVariant::ImageLuma8, 4, 6);
    // Methods 2 and 4 are opposite quarter turns and cancel out.
    const std::vector<PipelineOp> ops{PipelineOp::Transpose{.method = 2}, PipelineOp::Transpose{.method = 4}};
    g_exec_calls = 0;
    const auto r = cpu::execute_cpu_batch(ops, in, std::nullopt, FAKE);
    ASSERT_TRUE(r);
    EXPECT_EQ(g_exec_calls, 0);
    EXPECT_EQ(*r, in);
    const auto res = compute::take_pipeline_resource_telemetry();
    ASSERT_TRUE(res);
    // The operations count as merged although no pass was made for them, and each still gets its
    // own record below.
    EXPECT_EQ(res->fused_operation_count, 2u);
    EXPECT_EQ(res->host_buffer_count, 2u);  // the input and the final copy
    const auto d = compute::take_pipeline_telemetry();
    ASSERT_EQ(d.operations.size(), 2u);
    EXPECT_EQ(d.operations[0].operation, "Transpose");
    EXPECT_EQ(d.operations[1].path, "cpu");
}

TEST(CpuBatch, MultiplyThenScreenIsOnePass) {
    const DynamicImage in = test::random_image8(DynamicVariant::ImageRgba8, 9, 7, 1);
    const auto operand = std::make_shared<const image::Image>(
        image::Image::from_dynamic(test::random_image8(DynamicVariant::ImageRgba8, 9, 7, 2)));
    // Both records use one operand, so an output byte depends on one input byte and one operand
    // byte, and a single walk over the two buffers is enough.
    const std::vector<PipelineOp> ops{PipelineOp::Multiply{.image = operand}, PipelineOp::Screen{.image = operand}};
    {
        test::TelemetryOn on;
        g_exec_calls = 0;
        const auto fused = cpu::execute_cpu_batch(ops, in, std::nullopt, FAKE);
        ASSERT_TRUE(fused);
        // Neither operation reached the executor hook: the batch did the joined pass itself.
        EXPECT_EQ(g_exec_calls, 0);
        EXPECT_EQ(*fused, fake_one_by_one(ops, in, std::nullopt));
        const auto d = compute::take_pipeline_telemetry();
        ASSERT_EQ(d.operations.size(), 2u);
        EXPECT_EQ(d.operations[0].operation, "Screen");  // closed first
        EXPECT_EQ(d.operations[1].operation, "Multiply");
        EXPECT_EQ(compute::take_pipeline_resource_telemetry()->fused_operation_count, 2u);
    }
    // Another operand copy over the same storage still fuses; a mode name or a
    // different size does not.
    const auto same_storage = std::make_shared<const image::Image>(*operand);
    // The second operand is a separate Image object copied from the first. Fusing it shows that
    // the batch looks at the pixels behind the operand and not at the object's address.
    const std::vector<PipelineOp> shared{PipelineOp::Multiply{.image = operand},
                                         PipelineOp::Screen{.image = same_storage}};
    g_exec_calls = 0;
    ASSERT_TRUE(cpu::execute_cpu_batch(shared, in, std::nullopt, FAKE));
    EXPECT_EQ(g_exec_calls, 0);
    g_exec_calls = 0;
    ASSERT_TRUE(cpu::execute_cpu_batch(ops, in, "RGBA", FAKE));
    EXPECT_EQ(g_exec_calls, 2);
    // A 3 x 3 input does not match the 9 x 7 operand, so the pair falls back to two separate
    // calls.
    const DynamicImage small = test::random_image8(DynamicVariant::ImageRgba8, 3, 3, 1);
    g_exec_calls = 0;
    ASSERT_TRUE(cpu::execute_cpu_batch(ops, small, std::nullopt, FAKE));
    EXPECT_EQ(g_exec_calls, 2);
}

TEST(CpuBatch, DrawingRunsShareOneBatch) {
    const DynamicImage in = test::random_image8(DynamicVariant::ImageRgb8, 4, 4, 5);
    // The first two points stand next to each other and go to the drawing hook together. The
    // Invert ends that run, and a single drawing operation after it goes through the ordinary
    // executor, not through a batch of one.
    const std::vector<PipelineOp> ops{PipelineOp::DrawPoint{.ink = 1}, PipelineOp::DrawPoint{.ink = 7},
                                      PipelineOp::Invert{}, PipelineOp::DrawPoint{.ink = 3}};
    g_exec_calls = 0;
    g_draw_batches = 0;
    const auto r = cpu::execute_cpu_batch(ops, in, std::nullopt, FAKE);
    ASSERT_TRUE(r);
    EXPECT_EQ(g_draw_batches, 1);
    EXPECT_EQ(g_exec_calls, 2);  // the Invert and the lone last DrawPoint
    EXPECT_EQ(*r, fake_one_by_one(ops, in, std::nullopt));
}

TEST(CpuBatch, PointTablesNeedAPlainLayoutName) {
    const DynamicImage in = test::random_image8(DynamicVariant::ImageRgba8, 3, 2);
    const std::vector<PipelineOp> ops{PipelineOp::Invert{}, PipelineOp::Invert{}};
    // These names use the same four-byte storage as "RGBA" but keep the inverts apart, hence two
    // calls. The result is still the input, because the second invert undoes the first.
    for (const char* mode : {"RGBX", "CMYK"}) {
        g_exec_calls = 0;
        const auto r = cpu::execute_cpu_batch(ops, in, mode, FAKE);
        ASSERT_TRUE(r);
        EXPECT_EQ(g_exec_calls, 2) << mode;
        EXPECT_EQ(*r, in);
    }
    g_exec_calls = 0;
    ASSERT_TRUE(cpu::execute_cpu_batch(ops, in, "RGBA", FAKE));
    EXPECT_EQ(g_exec_calls, 0);  // an even run of inverts is the identity: no pass
}

TEST(CpuBatch, FailureClosesItsRecordsAndStoresNoTotal) {
    test::TelemetryOn on;
    const DynamicImage in = test::random_image8(DynamicVariant::ImageLuma8, 2, 2);
    const test::UnwiredOp unwired;
    // The Invert succeeds first, so the failure comes in the middle of a batch with work already
    // done.
    const std::vector<PipelineOp> ops{PipelineOp::Invert{}, unwired.op};
    const auto r = cpu::CpuPool{}.execute_batch(ops, in, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "CPU: no impl for " + unwired.name());
    // A failed batch leaves no resource total to take, yet both operation records are present
    // below, including the one that failed.
    EXPECT_FALSE(compute::take_pipeline_resource_telemetry());
    const auto d = compute::take_pipeline_telemetry();
    ASSERT_EQ(d.operations.size(), 2u);
    EXPECT_EQ(d.operations[1].operation, unwired.op.name());
    EXPECT_EQ(d.operations[1].path, "cpu");
}

}  // namespace compute_cpu_batch_test

namespace compute_cpu_batch_test {

class MultiplyScreenFusion : public ::testing::TestWithParam<DynamicVariant> {};

TEST_P(MultiplyScreenFusion, EqualsTheTwoExecutors) {
    for (const auto& [w, h] : {std::pair{7u, 5u}, std::pair{1200u, 1200u}}) {  // serial and banded paths
        const DynamicImage in = test::random_image8(GetParam(), w, h, 5);
        const auto operand = std::make_shared<const image::Image>(
            image::Image::from_dynamic(test::random_image8(GetParam(), w, h, 6)));
        const std::vector<PipelineOp> ops{PipelineOp::Multiply{.image = operand}, PipelineOp::Screen{.image = operand}};
        test::TelemetryOn on;
        // This goes through the pool with the registered executors, so the joined kernel is held
        // against the real Multiply and Screen and not against the scalar fakes used earlier.
        const auto fused = cpu::CpuPool{}.execute_batch(ops, in, std::nullopt);
        ASSERT_TRUE(fused);
        EXPECT_EQ(compute::take_pipeline_resource_telemetry()->fused_operation_count, 2u);
        EXPECT_EQ(*fused, one_by_one(ops, in, std::nullopt));
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, MultiplyScreenFusion,
                         ::testing::Values(DynamicVariant::ImageLuma8, DynamicVariant::ImageLumaA8,
                                           DynamicVariant::ImageRgb8, DynamicVariant::ImageRgba8));

TEST(ChopsExecutors, RulesAndOverlap) {
    namespace ops = zarvel::compute::pool_cpu::ops;
    // Both samples truncate: 1 * 254 / 255 is 0, not 1. White is neutral for multiply and
    // absorbing for screen.
    EXPECT_EQ(ops::multiply_sample(255, 77), 77);
    EXPECT_EQ(ops::multiply_sample(1, 254), 0);
    EXPECT_EQ(ops::screen_sample(0, 0), 0);
    EXPECT_EQ(ops::screen_sample(255, 3), 255);
    const DynamicImage a = *raster::buffer::Luma8Buffer::from_raw(3, 2, {10, 20, 30, 40, 50, 60});
    const auto b = std::make_shared<const image::Image>(
        image::Image::from_dynamic(*raster::buffer::Luma8Buffer::from_raw(2, 3, {255, 128, 0, 255, 9, 9})));
    // A 3 x 2 image times a 2 x 3 image leaves 2 x 2. The second row must start at 40 in one image
    // and at 0 in the other, so the strides are separate: 10 * 255 / 255 = 10, 20 * 128 / 255 =
    // 10, 40 * 0 = 0 and 50 * 255 / 255 = 50.
    const auto m = ops::cpu_execute_multiply(a, PipelineOp::Multiply{.image = b}, std::nullopt);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->dimensions(), (std::pair<std::uint32_t, std::uint32_t>{2, 2}));  // the top-left overlap
    EXPECT_EQ(std::vector<std::uint8_t>(m->as_bytes().begin(), m->as_bytes().end()),
              (std::vector<std::uint8_t>{10, 10, 0, 50}));
    // An operand without pixels is not an error: the overlap is empty, and so is the result.
    const auto empty = std::make_shared<const image::Image>(image::Image::from_dynamic(DynamicImage{}));
    const auto e = ops::cpu_execute_screen(a, PipelineOp::Screen{.image = empty}, std::nullopt);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->dimensions(), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
    EXPECT_EQ(ops::cpu_execute_screen(a, PipelineOp::Multiply{}, std::nullopt).error().message(),
              "expected Screen op");

    const DynamicImage rgb = test::random_image8(DynamicVariant::ImageRgb8, 3, 2);
    // The constant image has one channel whatever the input has: 3 x 2 pixels give 6 bytes,
    // although the RGB input holds 18.
    const auto k = ops::cpu_execute_constant(rgb, PipelineOp::Constant{.value = 255}, std::nullopt);
    EXPECT_EQ(k->variant(), DynamicVariant::ImageLuma8);
    EXPECT_EQ(k->as_bytes().size(), 6u);
    EXPECT_EQ(*ops::cpu_execute_duplicate(rgb, PipelineOp::Duplicate{}, std::nullopt), rgb);
    const auto inv = ops::cpu_execute_invert_chops(rgb, PipelineOp::InvertChops{}, std::nullopt);
    EXPECT_EQ(inv->as_bytes()[0], 255 - rgb.as_bytes()[0]);
}

}  // namespace compute_cpu_batch_test

namespace compute_cpu_batch_test {

// Every drawing record kind, with blends that change from record to record.
std::vector<PipelineOp> drawing_run(std::uint32_t seed) {
    // All values come from one seeded generator, and the initialisers in braces are evaluated from
    // left to right, so a seed gives the same run each time. Adding, removing or reordering a draw
    // changes every value after it.
    std::mt19937 rng(seed);
    // The images drawn on are 37 x 29, so -8..40 puts points beyond all four edges and tests the
    // clipping.
    std::uniform_int_distribution<std::int32_t> c(-8, 40);
    const auto ink = [&] { return static_cast<std::uint32_t>(rng()); };
    const auto flag = [&] { return (rng() & 1) != 0; };
    const auto pts = [&](int n) {
        std::vector<pipeline::Point> p;
        for (int i = 0; i < n; ++i) p.push_back({c(rng), c(rng)});
        return std::make_shared<const std::vector<pipeline::Point>>(std::move(p));
    };
    // Widths run from 0 to 4, so the zero width is among them.
    const auto w = [&] { return static_cast<std::uint32_t>(rng() % 5); };
    std::vector<PipelineOp> ops;
    for (int round = 0; round < 3; ++round) {
        ops.push_back(PipelineOp::DrawLine{.blend = flag(), .x0 = c(rng), .y0 = c(rng), .x1 = c(rng), .y1 = c(rng), .ink = ink(), .width = w()});
        // The first corner may go up to 40 while the second is fixed at 30, so some rectangles
        // arrive with their corners in reverse order.
        ops.push_back(PipelineOp::DrawRectangle{.fill = ink(), .outline = ink(), .blend = flag(), .x0 = c(rng), .y0 = c(rng), .x1 = 30, .y1 = 30, .width = w()});
        ops.push_back(PipelineOp::DrawRoundedRect{.fill = ink(), .outline = ink(), .blend = flag(), .x0 = 1, .y0 = 2, .x1 = 27, .y1 = 20, .width = w(), .radius = double(rng() % 12)});
        ops.push_back(PipelineOp::DrawEllipse{.fill = ink(), .outline = ink(), .blend = flag(), .x0 = c(rng), .y0 = c(rng), .x1 = 35, .y1 = 33, .width = w()});
        ops.push_back(PipelineOp::DrawCircle{.outline = ink(), .blend = flag(), .cx = c(rng), .cy = c(rng), .radius = static_cast<std::uint32_t>(rng() % 15), .width = w()});
        ops.push_back(PipelineOp::DrawPolygon{.fill = ink(), .outline = ink(), .blend = flag(), .width = w(), .points = pts(5)});
        // The angles reach from -72 to 360 for the start and from -88 to 440 for the end, so some
        // arcs end before they start and some go past a full turn.
        ops.push_back(PipelineOp::DrawArc{.ink = ink(), .blend = flag(), .x0 = 2, .y0 = 3, .x1 = 30, .y1 = 20, .width = w(), .start = double(c(rng) * 9), .end = double(c(rng) * 11)});
        ops.push_back(PipelineOp::DrawChord{.fill = ink(), .outline = ink(), .blend = flag(), .x0 = 0, .y0 = 0, .x1 = 24, .y1 = 31, .width = w(), .start = double(c(rng) * 7), .end = double(c(rng) * 5)});
        ops.push_back(PipelineOp::DrawPieslice{.fill = ink(), .outline = ink(), .blend = flag(), .x0 = 3, .y0 = 1, .x1 = 33, .y1 = 25, .width = w(), .start = double(c(rng) * 3), .end = double(c(rng) * 13)});
        ops.push_back(PipelineOp::DrawPoint{.blend = flag(), .ink = ink(), .points = pts(9)});
    }
    return ops;
}

struct DrawLayout {
    const char* name;
    DynamicImage (*make)();
    const char* mode;  // null: none
};

// Storage and mode name vary separately: "F" lies in four-byte RGBA storage, and "I;16B" and
// "I;16" share one buffer type and differ in name alone. The batch must choose the drawing road
// from both.
const DrawLayout DRAW_LAYOUTS[] = {
    {"L", [] { return test::random_image8(DynamicVariant::ImageLuma8, 37, 29, 1); }, nullptr},
    {"LA", [] { return test::random_image8(DynamicVariant::ImageLumaA8, 37, 29, 2); }, nullptr},
    {"RGB", [] { return test::random_image8(DynamicVariant::ImageRgb8, 37, 29, 3); }, nullptr},
    {"RGBA", [] { return test::random_image8(DynamicVariant::ImageRgba8, 37, 29, 4); }, nullptr},
    {"F", [] { return test::random_image8(DynamicVariant::ImageRgba8, 37, 29, 5); }, "F"},
    {"I16B", [] { return DynamicImage(*raster::buffer::Luma16Buffer::new_(37, 29)); }, "I;16B"},
    {"I16", [] { return DynamicImage(*raster::buffer::Luma16Buffer::new_(37, 29)); }, "I;16"},
    {"Rgba16", [] { return DynamicImage(*raster::buffer::Rgba16Buffer::new_(37, 29)); }, nullptr},
};

class DrawBatch : public ::testing::TestWithParam<DrawLayout> {};

TEST_P(DrawBatch, EqualsTheExecutorsInTurn) {
    const DrawLayout& l = GetParam();
    const ModeName mode = l.mode ? ModeName(l.mode) : std::nullopt;
    const DynamicImage in = l.make();
    // Each seed gives thirty adjacent drawing records, so the whole list can be handled as one
    // run.
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        const auto ops = drawing_run(seed);
        const auto batch = cpu::CpuPool{}.execute_batch(ops, in, mode);
        ASSERT_TRUE(batch) << batch.error().message();
        EXPECT_EQ(*batch, one_by_one(ops, in, mode)) << l.name << " seed " << seed;
        // Guards against an empty success: if neither road drew anything, the comparison above
        // would still pass.
        EXPECT_NE(*batch, in);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, DrawBatch, ::testing::ValuesIn(DRAW_LAYOUTS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace compute_cpu_batch_test

namespace compute_cpu_batch_test {

using V = DynamicVariant;

std::shared_ptr<const image::Image> shared(DynamicImage pixels, const char* mode = nullptr) {
    std::optional<std::string> m;
    // A null name has to become an empty optional, because a string cannot be built from a null
    // pointer.
    if (mode) m = mode;
    return std::make_shared<const image::Image>(image::Image::from_dynamic(std::move(pixels), std::move(m)));
}

PipelineOp put(std::uint32_t x, std::uint32_t y, std::uint32_t value) {
    return PipelineOp::PutPixel{.x = x, .y = y, .value = value};
}

DynamicImage luma16(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    const auto bytes = test::random_bytes(std::size_t{w} * h * 2, seed);
    std::vector<std::uint16_t> s(std::size_t{w} * h);
    // Joins two random bytes with the first as the low half, so 0x34 and 0x12 make 0x1234. The
    // sample values are therefore the same on hosts of either byte order.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return DynamicImage(*raster::buffer::Luma16Buffer::from_raw(w, h, std::move(s)));
}

// Records that write into the image they run on, several to a batch, over every road that keeps
// the image's storage (and one that does not, to follow).
struct WriteCase {
    const char* name;
    // Called more than once by a test, and so it must return the same pixels every time; the fixed
    // seeds see to that.
    DynamicImage (*make)();
    const char* mode;  // null: none
    std::vector<PipelineOp> (*ops)();
    std::uint64_t borrowed_copies = 1;  // of borrowed pixels: none where a record converts them first
};

// The pixel (22, 16) is the last one of a 23 x 17 image. Several lists write one pixel twice, as
// with 7 and then 200 at (1, 2), so a batch that changed the order would be caught. The 16-bit
// list includes 0x1fffe, a value wider than a sample.
const WriteCase WRITE_CASES[] = {
    {"PutPixelL", [] { return test::random_image8(V::ImageLuma8, 23, 17, 1); }, nullptr,
     [] { return std::vector<PipelineOp>{put(1, 2, 7), put(22, 16, 9), put(1, 2, 200)}; }},
    {"PutPixelLA", [] { return test::random_image8(V::ImageLumaA8, 23, 17, 2); }, nullptr,
     [] { return std::vector<PipelineOp>{put(0, 0, 0x11223344), put(22, 16, 0xff000080)}; }},
    {"PutPixelRGB", [] { return test::random_image8(V::ImageRgb8, 23, 17, 3); }, nullptr,
     [] { return std::vector<PipelineOp>{put(5, 5, 0x00010203), put(6, 5, 0x00fffefd), put(5, 5, 9)}; }},
    {"PutPixelRGBA", [] { return test::random_image8(V::ImageRgba8, 23, 17, 4); }, nullptr,
     [] { return std::vector<PipelineOp>{put(3, 4, 0x80402010), put(22, 0, 0xffffffff)}; }},
    {"PutPixel16", [] { return luma16(23, 17, 32); }, "I;16B",
     [] { return std::vector<PipelineOp>{put(1, 2, 0xabcd), put(22, 16, 0x1fffe), put(1, 2, 7)}; }},
    {"PutDataRGB", [] { return test::random_image8(V::ImageRgb8, 23, 17, 5); }, nullptr,
     [] {
         const auto whole = std::make_shared<const std::vector<std::uint8_t>>(test::random_bytes(23 * 17 * 3, 6));
         // The image takes 23 * 17 * 3 = 1173 bytes. These 40 are far fewer and end inside a
         // pixel, after 13 whole ones and one more byte.
         const auto part = std::make_shared<const std::vector<std::uint8_t>>(test::random_bytes(40, 7));
         return std::vector<PipelineOp>{PipelineOp::PutData{.source_mode = pipeline::PixelMode::RGB, .data = whole},
                                        put(1, 1, 5),
                                        PipelineOp::PutData{.source_mode = pipeline::PixelMode::RGB, .data = part}};
     }},
    {"PutAlphaRGBA", [] { return test::random_image8(V::ImageRgba8, 23, 17, 8); }, nullptr,
     [] {
         return std::vector<PipelineOp>{PipelineOp::PutAlpha{.alpha = 7, .source_mode = pipeline::PixelMode::RGBA},
                                        put(2, 2, 0x01020304),
                                        PipelineOp::PutAlpha{.alpha = 200, .source_mode = pipeline::PixelMode::RGBA}};
     }},
    {"PutAlphaLA", [] { return test::random_image8(V::ImageLumaA8, 23, 17, 9); }, "LA",
     [] {
         return std::vector<PipelineOp>{put(2, 2, 0x01020304),
                                        PipelineOp::PutAlpha{.alpha = 9, .source_mode = pipeline::PixelMode::LA}};
     }},
    {"PutAlphaDataRGBA", [] { return test::random_image8(V::ImageRgba8, 23, 17, 10); }, nullptr,
     [] {
         const auto plane = std::make_shared<const DynamicImage>(test::random_image8(V::ImageLuma8, 23, 17, 11));
         return std::vector<PipelineOp>{put(0, 16, 0x01020304),
                                        PipelineOp::PutAlphaData{.source_mode = pipeline::PixelMode::RGBA,
                                                                 .alpha = plane}};
     }},
    {"PasteNative", [] { return test::random_image8(V::ImageRgb8, 23, 17, 12); }, nullptr,
     [] {
         const auto tile = shared(test::random_image8(V::ImageRgb8, 5, 4, 13));
         const auto mask = shared(test::random_image8(V::ImageLuma8, 5, 4, 14));
         // The first tile lies inside, the second hangs over the left edge by two columns and over
         // the bottom by one row. The third misses the image altogether and must not cost a copy
         // either.
         return std::vector<PipelineOp>{
             PipelineOp::Paste{.left = 3, .upper = 2, .width = 5, .height = 4, .image = tile},
             PipelineOp::Paste{.left = -2, .upper = 14, .width = 5, .height = 4, .mask = mask, .image = tile},
             PipelineOp::Paste{.left = 30, .upper = 1, .width = 5, .height = 4, .image = tile}};  // outside: nothing
     }},
    {"PasteRgbIntoRgba", [] { return test::random_image8(V::ImageRgba8, 23, 17, 15); }, "RGBA",
     [] {
         const auto tile = shared(test::random_image8(V::ImageRgb8, 6, 3, 16));
         // The pixel written last is the top left one of the pasted tile, so the result shows
         // whether the paste came first.
         return std::vector<PipelineOp>{
             PipelineOp::Paste{.left = 4, .upper = 4, .width = 6, .height = 3, .image = tile}, put(4, 4, 0x01020304)};
     }},
    {"PasteSamples16", [] { return luma16(23, 17, 17); }, "I;16",
     [] {
         const auto tile = shared(luma16(5, 4, 18), "I;16");
         const auto mask = shared(test::random_image8(V::ImageLuma8, 5, 4, 19));
         // The second tile ends exactly at the right edge, 18 + 5 = 23, and loses two of its four
         // rows at the bottom.
         return std::vector<PipelineOp>{
             PipelineOp::Paste{.left = 1, .upper = 1, .width = 5, .height = 4, .image = tile},
             PipelineOp::Paste{.left = 18, .upper = 15, .width = 5, .height = 4, .mask = mask, .image = tile}};
     }},
    {"PasteRgbaRows", [] { return test::random_image8(V::ImageRgba8, 23, 17, 20); }, "F",
     [] {
         const auto tile = shared(test::random_image8(V::ImageRgba8, 5, 4, 21), "F");
         const auto mask = shared(test::random_image8(V::ImageLuma8, 5, 4, 22));
         return std::vector<PipelineOp>{
             PipelineOp::Paste{.left = 2, .upper = 3, .width = 5, .height = 4, .mask = mask, .image = tile},
             PipelineOp::Paste{.left = 9, .upper = 0, .width = 5, .height = 4, .mask = mask, .image = tile}};
     }},
    {"AlphaCompositeRGBA", [] { return test::random_image8(V::ImageRgba8, 23, 17, 23); }, nullptr,
     [] {
         // The second operand is narrower and taller than the image, so the blend covers 9 x 17
         // pixels and the rest must stay as the first one left it.
         return std::vector<PipelineOp>{
             PipelineOp::AlphaComposite{.image = shared(test::random_image8(V::ImageRgba8, 23, 17, 24))},
             PipelineOp::AlphaComposite{.image = shared(test::random_image8(V::ImageRgba8, 9, 30, 25))}};
     }},
    {"AlphaCompositeLA", [] { return test::random_image8(V::ImageLumaA8, 23, 17, 26); }, nullptr,
     [] {
         return std::vector<PipelineOp>{
             put(1, 1, 0xff0000aa),
             PipelineOp::AlphaComposite{.image = shared(test::random_image8(V::ImageLumaA8, 23, 17, 27))}};
     }},
    {"Drawings16", [] { return luma16(37, 29, 31); }, "I;16", [] { return drawing_run(7); }},
    {"DrawingsBetweenPixels", [] { return test::random_image8(V::ImageRgb8, 37, 29, 28); }, nullptr,
     [] {
         auto ops = drawing_run(5);
         // The two pixel writes cut the thirty drawings into runs of 4, 4 and 22. The second
         // position already counts the record inserted before it. Drawing runs and single writes
         // must then share the one copy that the test allows.
         ops.insert(ops.begin() + 4, put(3, 3, 0x00abcdef));
         ops.insert(ops.begin() + 9, put(36, 28, 0x00010203));
         return ops;
     }},
    // Storage the write converts: a new image, then the writes after it in place.
    {"PutAlphaOfRGBThenPixels", [] { return test::random_image8(V::ImageRgb8, 23, 17, 29); }, nullptr,
     [] {
         return std::vector<PipelineOp>{PipelineOp::PutAlpha{.alpha = 5, .source_mode = pipeline::PixelMode::RGB},
                                        put(1, 1, 0x01020304), put(2, 1, 0x05060708)};
     },
     0},
};

// What a batch leaves in the thread's telemetry.
struct BatchTelemetry {
    // Empty when the batch stored no total, so a batch with a total and one without compare as
    // different.
    std::optional<compute::PipelineResourceTelemetry> resource;
    std::uint64_t allocations = 0, allocated_bytes = 0;
    std::vector<compute::PipelineOperationTelemetry> operations;
    friend bool operator==(const BatchTelemetry&, const BatchTelemetry&) = default;
};

// Takes everything out of the thread's stores, so a second call reports the second batch alone.
// The operation records are compared in order along with the totals.
BatchTelemetry drained() {
    const compute::PipelineResourceCounters a = compute::take_pipeline_resource_counters();
    return {compute::take_pipeline_resource_telemetry(), a.allocations, a.allocated_bytes,
            compute::take_pipeline_telemetry().operations};
}

class WritesInPlace : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WritesInPlace, EqualTheExecutorsWithOneCopyAtMost) {
    const WriteCase& c = GetParam();
    const ModeName mode = c.mode ? ModeName(c.mode) : std::nullopt;
    const DynamicImage in = c.make();
    const auto ops = c.ops();
    // Computed before any of the counted runs, so that the reference's own copies fall outside the
    // differences below.
    const DynamicImage want = one_by_one(ops, in, mode);
    // The counter keeps rising and is not reset here, which is why each part of the test notes its
    // value first and checks the difference.
    const auto copies = [] { return compute::testing::writable_copies(); };

    // Borrowed pixels: copied once for every write of the batch, and left as they were.
    std::uint64_t before = copies();
    const auto borrowed = cpu::CpuPool{}.execute_batch(ops, in, mode);
    ASSERT_TRUE(borrowed) << borrowed.error().message();
    EXPECT_EQ(copies() - before, c.borrowed_copies);
    EXPECT_EQ(*borrowed, want);
    // The input is compared with a newly made image, since the batch might have written into the
    // very pixels it had only borrowed.
    EXPECT_EQ(in, c.make());

    // Handed over: written where they lie, without a copy.
    DynamicImage own = in;
    // Read after the copy into own, so that preparing the input does not count against the batch.
    before = copies();
    const auto handed = cpu::CpuPool{}.execute_batch(ops, compute::BatchInput::handed_over(own), mode);
    ASSERT_TRUE(handed) << handed.error().message();
    EXPECT_EQ(copies() - before, 0u);
    EXPECT_EQ(*handed, want);

    // The SIMD back end: the same bytes with at most one copy, or the batch handed back with
    // the pixels as they came.
    DynamicImage simd_own = in;
    before = copies();
    const auto simd =
        compute::pool_simd::SimdPool{}.execute_batch(ops, compute::BatchInput::handed_over(simd_own), mode);
    if (simd) {
        EXPECT_LE(copies() - before, 1u);
        EXPECT_EQ(*simd, want);
    } else {
        // A refusal is accepted only in the form that asks for the batch to be run elsewhere. The
        // pixels must then be unchanged, because the next back end starts from them.
        EXPECT_TRUE(compute::pool_simd::hands_back(simd.error())) << simd.error().message();
        EXPECT_EQ(simd_own, in);
    }
}

TEST_P(WritesInPlace, KeepTheExecutorsTelemetry) {
    const WriteCase& c = GetParam();
    const ModeName mode = c.mode ? ModeName(c.mode) : std::nullopt;
    const DynamicImage in = c.make();
    const auto ops = c.ops();
    cpu::CpuBatchHooks copying = cpu::registry_hooks();
    // Without this hook the same batch sends its writes through the copying executors, which gives
    // the figures that the in-place road has to match.
    copying.in_place = nullptr;
    const test::TelemetryOn on;
    const auto a = cpu::execute_cpu_batch(ops, in, mode, copying);
    // Must be drained before the second batch runs, or the two batches' figures would be mixed.
    const BatchTelemetry executors = drained();
    const auto b = cpu::execute_cpu_batch(ops, in, mode, cpu::registry_hooks());
    const BatchTelemetry written = drained();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    // The in-place road has to report the same allocations, bytes and operation records as the
    // executors, although it saves copies. Readers of the telemetry thus see no difference between
    // the two.
    EXPECT_TRUE(executors == written);
}

INSTANTIATE_TEST_SUITE_P(Records, WritesInPlace, ::testing::ValuesIn(WRITE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WritesInPlace, ASimdRefusalAfterAWriteInPlaceFinishesOnTheCpu) {
    // Holds for the whole test. The first record can still be written in place, and the refusal
    // comes at the second.
    const test::NoSimdDrawPoint no_simd_points;
    const DynamicImage in = test::random_image8(V::ImageRgb8, 23, 17, 30);
    const std::vector<PipelineOp> ops{
        put(4, 4, 0x00102030),
        PipelineOp::DrawPoint{.ink = 0x00ffffff,
                              .points = std::make_shared<const std::vector<pipeline::Point>>(
                                  std::vector<pipeline::Point>{{4, 4}, {5, 4}})}};
    // The batch writes into this copy. Once the first pixel is set, these are no longer the pixels
    // that came in, so the batch cannot be handed back for a fresh start; it has to be finished
    // from where it stands. The untouched input is kept for the reference.
    DynamicImage own = in;
    const auto got =
        compute::pool_simd::SimdPool{}.execute_batch(ops, compute::BatchInput::handed_over(own), std::nullopt);
    ASSERT_TRUE(got) << got.error().message();
    // The first drawn point covers the pixel written just before, so both the order and the
    // carrying over of the half-done image are checked.
    EXPECT_EQ(*got, one_by_one(ops, in, std::nullopt));
}

}  // namespace compute_cpu_batch_test
