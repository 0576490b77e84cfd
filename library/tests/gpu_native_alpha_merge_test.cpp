// The native alpha puts, the L-band merge into RGB and the HSV pad: which
// shapes are planned and on what grid, and on the real device the CPU back
// end's bytes through the driver, with the shader each form takes.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "compute/pool_cpu/ops/composite.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"
#include "compute/pool_cpu/ops/pixels.hpp"
#include "compute/pool_gpu/device/layer_fake.hpp"
#include "compute/pool_gpu/mod.hpp"
#include "compute/pool_gpu/native/native.hpp"
#include "compute/pool_gpu/admission/planners.hpp"
#include "compute/pool_gpu/shaders/shaders.hpp"
#include "compute/shader_coverage.hpp"
#include "compute_test_util.hpp"
#include "gpu_diff.hpp"
#include "raster/image_utils.hpp"

namespace zarvel {
namespace gpu_native_alpha_merge_test {

using namespace compute::pool_gpu;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using P = pipeline::PipelineOp;
using test::gpu::shared_image;

// Roomy limits that refuse nothing on their own. The first field caps each side of the workgroup
// grid and the second the bytes of a buffer, so the tests below lower one of them at a time to
// reach a refusal.
constexpr OutputLimits LIMITS{65535, 1u << 30, 1u << 30, 0};

// The tests give each band of a merge its own seed, so that a merge which swaps two planes would
// show in the byte comparison.
DynamicImage luma(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    return test::random_image8(DynamicVariant::ImageLuma8, w, h, seed);
}

// The vector is taken by value and moved into shared storage, so the op keeps its bands alive
// after the caller's temporaries are gone. Target 2 and mode "RGB" belong together; the HSV case
// below has to change both.
P merge_rgb(std::vector<pipeline::SharedImage> bands) {
    return P::Merge{.target = 2,
                    .bands = std::make_shared<std::vector<pipeline::SharedImage>>(std::move(bands)),
                    .mode = "RGB"};
}

// Starts from one op that is accepted and changes one property at a time, so each refusal has a
// single cause.
TEST(GpuNativeMerge, TakesThreeLBandsOfTheImageSize) {
    const DynamicImage band0 = luma(5, 3, 1);
    // The height stays 3, so a band of another size differs in width alone.
    const auto l = [&](std::uint32_t w, std::uint32_t seed) { return shared_image(luma(w, 3, seed), "L"); };
    // The first band is the batch's own image; the other two are the planes the op brings along.
    const P good = merge_rgb({shared_image(band0, "L"), l(5, 2), l(5, 3)});
    EXPECT_TRUE(gpu_native_rgb_luma_merge_bands(std::span(&good, 1), band0, "L"));
    // With no mode given, L storage is enough. "P" is refused although it shares that storage,
    // because its bytes are palette indices rather than levels.
    EXPECT_TRUE(gpu_native_rgb_luma_merge_bands(std::span(&good, 1), band0, std::nullopt));
    EXPECT_FALSE(gpu_native_rgb_luma_merge_bands(std::span(&good, 1), band0, "P"));
    const P other_size = merge_rgb({shared_image(band0, "L"), l(4, 2), l(5, 3)});
    EXPECT_FALSE(gpu_native_rgb_luma_merge_bands(std::span(&other_size, 1), band0, "L"));
    const P palette = merge_rgb({shared_image(band0, "L"), shared_image(luma(5, 3, 2), "P"), l(5, 3)});
    EXPECT_FALSE(gpu_native_rgb_luma_merge_bands(std::span(&palette, 1), band0, "L"));
    // A copy of the accepted op with the same three L bands, so target and mode are the sole
    // grounds for refusal.
    P::Merge hsv = *good.get_if<P::Merge>();
    hsv.target = 6;
    hsv.mode = "HSV";
    const P hsv_op = hsv;
    EXPECT_FALSE(gpu_native_rgb_luma_merge_bands(std::span(&hsv_op, 1), band0, "L"));
    // Two ops that would each pass alone: the native merge takes a batch of one op.
    const std::vector<P> two{good, good};
    EXPECT_FALSE(gpu_native_rgb_luma_merge_bands(two, band0, "L"));
}

TEST(GpuNativeMerge, PlansTheWidestRowOfFourPixelGroups) {
    // 5,000 pixels: five workgroups of 256 invocations, 3,750 output words.
    const auto plan = plan_gpu_native_rgb_merge(100, 50, LIMITS);
    ASSERT_TRUE(plan);
    // 1,250 groups of four pixels over 256 invocations is 4.9, so five workgroups, and they fit in
    // one row.
    EXPECT_EQ(plan->grid, (Grid{5, 1}));
    // Each workgroup is 16 invocations wide, so five side by side give 5 x 16 = 80.
    EXPECT_EQ(plan->row_invocations, 80u);
    // 5,000 pixels / 4. Four RGB pixels fill exactly three words, so no two invocations share an
    // output word, and 1,250 x 3 gives the 3,750 below.
    EXPECT_EQ(plan->groups, 1250u);
    EXPECT_EQ(plan->output_words, 3750u);
    // The second and third bands of 5,000 bytes each, back to back; the first band is the image
    // and is not counted here.
    EXPECT_EQ(plan->planes_padded, 10000u);
    // Five workgroups do not fit in a row of three, so the grid folds to two rows, with six
    // workgroups for the five needed.
    const auto three = plan_gpu_native_rgb_merge(100, 50, OutputLimits{3, 1u << 30, 1u << 30, 0});
    ASSERT_TRUE(three);
    EXPECT_EQ(three->grid, (Grid{3, 2}));
    // Rows of two would need three rows, which is over the same cap of two.
    EXPECT_FALSE(plan_gpu_native_rgb_merge(100, 50, OutputLimits{2, 1u << 30, 1u << 30, 0}));
    // 9,999 bytes is one short of the two padded planes, and the output of 3,750 words (15,000
    // bytes) is larger still.
    EXPECT_FALSE(plan_gpu_native_rgb_merge(100, 50, OutputLimits{5, 9999, 1u << 30, 0}));
    EXPECT_FALSE(plan_gpu_native_rgb_merge(4097, 4096, LIMITS));  // above 2^24 pixels
    // Exactly 2^24 pixels: the bound is inclusive, and its 16,384 workgroups fit within 65,535.
    EXPECT_TRUE(plan_gpu_native_rgb_merge(4096, 4096, OutputLimits{65535, 1u << 30, 1u << 30, 0}));
}

TEST(GpuNativePutAlpha, PlansPixelTilesWithinTheLimits) {
    // The arguments are width, height, source channels and whether a mask is bound. Tiles are 16 x
    // 16 pixels, so 17 x 33 rounds up to 2 x 3.
    const auto rgb = plan_native_put_alpha_dispatch(17, 33, 3, true, LIMITS);
    ASSERT_TRUE(rgb);
    EXPECT_EQ(rgb->grid, (Grid{2, 3}));
    EXPECT_EQ(rgb->source_padded, 1684u);  // 3 x 561 bytes rounded up
    // One mask byte a pixel: 561 rounded up to a whole word.
    EXPECT_EQ(rgb->mask_padded, 564u);
    // Four bytes a pixel whatever the source: 561 x 4. The RGB source is smaller, so for large
    // images the output meets the byte limit first.
    EXPECT_EQ(rgb->output_bytes, 2244u);
    // A constant alpha binds no mask, so there are no bytes to pad.
    EXPECT_EQ(plan_native_put_alpha_dispatch(17, 33, 3, false, LIMITS)->mask_padded, 0u);
    // Two columns fit the cap of two, but three rows do not; the grid of tiles is refused rather
    // than folded as the merge's is.
    EXPECT_FALSE(plan_native_put_alpha_dispatch(17, 33, 3, true, OutputLimits{2, 1u << 30, 1u << 30, 0}));
    // Both the RGBA source and the output take 2,244 bytes, one more than this limit.
    EXPECT_FALSE(plan_native_put_alpha_dispatch(17, 33, 4, true, OutputLimits{65535, 2243, 1u << 30, 0}));
    // An empty image has no plan.
    EXPECT_FALSE(plan_native_put_alpha_dispatch(0, 33, 3, false, LIMITS));
}

// Storage alone does not decide: HSV shares Rgb8 with RGB, and CMYK shares Rgba8 with RGBA, so the
// mode has to agree as well.
TEST(GpuNativePutAlpha, TakesRgbOrAnLPlaneOnRgbAndRgba) {
    using pipeline::PixelMode;
    const DynamicImage rgb = test::random_image8(DynamicVariant::ImageRgb8, 5, 3, 1);
    const DynamicImage rgba = test::random_image8(DynamicVariant::ImageRgba8, 5, 3, 1);
    const DynamicImage l = luma(5, 3, 2), small = luma(5, 2, 2);
    const DynamicImage la = test::random_image8(DynamicVariant::ImageLumaA8, 5, 3, 1);
    // The op owns a copy of the plane, while the case's mask points at the local image. The two
    // addresses differ, which the pointer check in the loop relies on.
    const auto plane = [](const DynamicImage& m) { return std::make_shared<const DynamicImage>(m); };
    struct Case {
        P op;
        const DynamicImage* image;
        std::optional<std::string_view> mode;
        const DynamicImage* mask;
        bool native;
    };
    // The constant put is native for RGB alone, while the plane put also takes RGBA. The last two
    // rows fail on the plane itself: LA storage, then 5 x 2 against an image of 5 x 3.
    const Case cases[] = {
        {P::PutAlpha{.alpha = 7, .source_mode = PixelMode::RGB}, &rgb, std::nullopt, nullptr, true},
        {P::PutAlpha{.alpha = 7, .source_mode = PixelMode::RGB}, &rgb, "HSV", nullptr, false},
        {P::PutAlpha{.alpha = 7, .source_mode = PixelMode::RGBA}, &rgba, "RGBA", nullptr, false},
        {P::PutAlphaData{.source_mode = PixelMode::RGB, .alpha = plane(l)}, &rgb, "RGB", &l, true},
        {P::PutAlphaData{.source_mode = PixelMode::RGBA, .alpha = plane(l)}, &rgba, std::nullopt, &l, true},
        {P::PutAlphaData{.source_mode = PixelMode::CMYK, .alpha = plane(l)}, &rgba, "CMYK", &l, false},
        {P::PutAlphaData{.source_mode = PixelMode::RGB, .alpha = plane(la)}, &rgb, "RGB", &la, false},
        {P::PutAlphaData{.source_mode = PixelMode::RGB, .alpha = plane(small)}, &rgb, "RGB", &small, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(compute::registry::variant_key(c.op)) + " " + std::string(c.mode.value_or("none")));
        const auto put = gpu_native_alpha_put(std::span(&c.op, 1), *c.image, c.mode, c.mask);
        ASSERT_EQ(put.has_value(), c.native);
        if (put) {
            // The mask handed back is the very pointer passed in, not the op's own copy, so the
            // caller must keep that image alive. A constant put reports none.
            EXPECT_EQ(put->mask, c.op.kind() == pipeline::PipelineOpKind::PutAlpha ? nullptr : c.mask);
        }
    }
}

TEST(GpuNativeHsvPad, PlansOnlyRowsOfFillOnTiles) {
    const DynamicImage hsv = test::random_image8(DynamicVariant::ImageRgb8, 64, 40, 1);
    // The horizontal centring is fixed, since a planned pad has the image's own width and leaves
    // nothing to centre across.
    const auto pad = [](std::uint32_t w, std::uint32_t h, double cy) {
        return P::Pad{.filter = 1, .color = 0x00332211, .width = w, .height = h, .centering_x = 0.5, .centering_y = cy};
    };
    const P rows = pad(64, 70, 0.5);
    // 70 - 40 leaves 30 rows of fill, and centring 0.5 puts 15 of them above the image.
    const auto plan = plan_native_hsv_pad_dispatch(std::span(&rows, 1), hsv, "HSV", LIMITS);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->offset_y, 15u);
    EXPECT_EQ(plan->fill, 0x00332211u);
    // One workgroup spans all 64 columns, and five stacked cover the 70 rows.
    EXPECT_EQ((Grid{plan->output.x, plan->output.y}), (Grid{1, 5}));
    // The same Rgb8 storage is refused unless the mode says "HSV"; unlike the merge, a missing
    // mode is not accepted.
    EXPECT_FALSE(plan_native_hsv_pad_dispatch(std::span(&rows, 1), hsv, "RGB", LIMITS));
    EXPECT_FALSE(plan_native_hsv_pad_dispatch(std::span(&rows, 1), hsv, std::nullopt, LIMITS));
    // Columns of fill, a resize, an odd width and the flat grid are not planned.
    const P wider = pad(68, 70, 0.5), smaller = pad(64, 20, 0.5);
    // 68 columns against the image's 64, then 20 rows for an image of 40, which cannot be placed
    // at its own size.
    EXPECT_FALSE(plan_native_hsv_pad_dispatch(std::span(&wider, 1), hsv, "HSV", LIMITS));
    EXPECT_FALSE(plan_native_hsv_pad_dispatch(std::span(&smaller, 1), hsv, "HSV", LIMITS));
    // Input and output are both 63 wide, so the width itself is what refuses it. Such a row takes
    // 189 bytes, which is not a whole number of words, where 64 pixels take 192.
    const DynamicImage odd = test::random_image8(DynamicVariant::ImageRgb8, 63, 40, 1);
    const P odd_rows = pad(63, 70, 0.5);
    EXPECT_FALSE(plan_native_hsv_pad_dispatch(std::span(&odd_rows, 1), odd, "HSV", LIMITS));
    // An even width with fill above and below only, so neither of the earlier grounds applies and
    // the flat grid is left as the reason.
    const DynamicImage narrow = test::random_image8(DynamicVariant::ImageRgb8, 16, 9, 1);
    const P tall = pad(16, 25, 0.5);
    EXPECT_FALSE(plan_native_hsv_pad_dispatch(std::span(&tall, 1), narrow, "HSV", LIMITS));
}

// Each executor checks its inputs against the plan and the working set before
// it writes or dispatches anything; a set of exactly the plan's capacity runs.
TEST(GpuNativeAlphaMerge, ExecutorsRefuseWhatTheirPlanDoesNotHold) {
    // The test keeps its own handle on the fake layer, so it can read the recorded calls after the
    // device has taken it.
    auto fake = std::make_shared<layer::FakeLayer>();
    GpuDevice device(fake);
    const SharedInner inner = *device.ensure_init();
    const DynamicImage rgb = test::random_image8(DynamicVariant::ImageRgb8, 5, 3, 1);
    const DynamicImage rgba = test::random_image8(DynamicVariant::ImageRgba8, 5, 3, 1);
    const DynamicImage mask = luma(5, 3, 2), small_mask = luma(4, 3, 2), band0 = luma(5, 3, 3);
    // 30 bytes hold the second and third 5 x 3 planes end to end, 15 each; 29 is one byte short.
    const DynamicImage planes = luma(30, 1, 4), short_planes = luma(29, 1, 4);
    const NativePutAlphaPlan alpha = *plan_native_put_alpha_dispatch(5, 3, 3, true, LIMITS);
    const NativePutAlphaPlan constant = *plan_native_put_alpha_dispatch(5, 3, 3, false, LIMITS);
    const NativeRgbMergePlan merge = *plan_gpu_native_rgb_merge(5, 3, LIMITS);
    // Pads 8 x 2 to 8 x 4, one row above and one below. The output is 8 x 4 x 3 = 96 bytes, or 24
    // words.
    const P pad = P::Pad{.filter = 1, .color = 7, .width = 8, .height = 4, .centering_x = 0.5, .centering_y = 0.5};
    const DynamicImage hsv = test::random_image8(DynamicVariant::ImageRgb8, 8, 2, 5);
    const NativeHsvPadPlan hsv_plan = *plan_native_hsv_pad_dispatch(std::span(&pad, 1), hsv, "HSV", LIMITS);
    struct Case {
        std::string_view name;
        // In words, the size of the working set. 15 RGBA pixels need 15, the merge's four groups
        // of three words need 12, and the pad needs 24.
        std::uint32_t capacity;
        // The lambdas capture the images and plans by reference, which holds because the table is
        // used up before the test body ends.
        std::function<Result<DynamicImage>(BufferPool&)> run;
        std::string_view error;  // empty: runs
    };
    // Each executor has one run at exactly its capacity and one a word short; the other rows keep
    // the full capacity, so the input is what gets refused.
    const Case cases[] = {
        {"put alpha", 15, [&](BufferPool& s) { return execute_native_put_alpha(*inner, rgb, nullptr, 9, constant, s); }, ""},
        {"put alpha, set one word short", 14,
         [&](BufferPool& s) { return execute_native_put_alpha(*inner, rgb, nullptr, 9, constant, s); },
         "GPU native RGB PutAlpha layout mismatch"},
        {"put alpha of an RGBA image", 15,
         [&](BufferPool& s) { return execute_native_put_alpha(*inner, rgba, nullptr, 9, constant, s); },
         "GPU native RGB PutAlpha requires ImageRgb8 storage"},
        {"mask of another size", 15,
         [&](BufferPool& s) { return execute_native_put_alpha(*inner, rgb, &small_mask, 0, alpha, s); },
         "GPU native RGB PutAlphaData layout mismatch"},
        {"RGBA with the RGB plan", 15,
         [&](BufferPool& s) { return execute_native_put_alpha(*inner, rgba, &mask, 0, alpha, s); },
         "GPU native RGBA PutAlphaData layout mismatch"},
        {"mask not in L storage", 15,
         [&](BufferPool& s) { return execute_native_put_alpha(*inner, rgb, &rgb, 0, alpha, s); },
         "GPU native RGB PutAlphaData requires RGB and L storage"},
        {"merge", 12, [&](BufferPool& s) { return execute_native_rgb_luma_merge(*inner, band0, planes, merge, s); }, ""},
        {"merge, set one word short", 11,
         [&](BufferPool& s) { return execute_native_rgb_luma_merge(*inner, band0, planes, merge, s); },
         "GPU native RGB Merge exceeds adapter buffer limits"},
        {"merge of short planes", 12,
         [&](BufferPool& s) { return execute_native_rgb_luma_merge(*inner, band0, short_planes, merge, s); },
         "GPU native RGB Merge auxiliary layout mismatch"},
        {"merge of an RGB first band", 12,
         [&](BufferPool& s) { return execute_native_rgb_luma_merge(*inner, rgb, planes, merge, s); },
         "GPU native RGB Merge requires a native L first band"},
        {"HSV pad", 24, [&](BufferPool& s) { return execute_native_hsv_pad(*inner, hsv, hsv_plan, s); }, ""},
        {"HSV pad, set one word short", 23,
         [&](BufferPool& s) { return execute_native_hsv_pad(*inner, hsv, hsv_plan, s); },
         "GPU native HSV Pad layout exceeds its checked buffers"},
        {"HSV pad of an RGBA image", 24,
         [&](BufferPool& s) { return execute_native_hsv_pad(*inner, rgba, hsv_plan, s); },
         "GPU native HSV Pad requires ImageRgb8 storage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        BufferPool set = *inner->acquire_buffers(c.capacity);
        // Taken after the set is acquired, so calls made during set-up are not counted as the
        // executor's.
        const std::size_t mark = fake->calls().size();
        const Result<DynamicImage> r = c.run(set);
        std::size_t dispatches = 0;
        for (std::size_t i = mark; i < fake->calls().size(); ++i) {
            dispatches += fake->calls()[i].starts_with("dispatch");
        }
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().message();
            EXPECT_EQ(dispatches, 1u);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
            // A refusal has to come before the dispatch, not merely be reported after it.
            EXPECT_EQ(dispatches, 0u);
        }
    }
}

// Bands above 2^23 pixels are admitted for the native merge alone: where the
// device's limits refuse its plan, the batch goes to the host, never to the
// general path's arena of one word a byte.
TEST(GpuNativeMerge, BandsOnlyTheNativeMergeTakesNeverReachTheGeneralPath) {
    // Only 2,048 pixels above 2^23, so the size is just past what the general path admits.
    const std::uint32_t w = 4097, h = 2048;  // 8,390,656 pixels
    // The larger limit holds every buffer. The smaller, 16,777,216 bytes, is under both the two
    // extra planes (16,781,312) and the output (25,171,968), so the plan is refused.
    for (const std::uint64_t binding : {std::uint64_t{1} << 30, std::uint64_t{1} << 24}) {
        SCOPED_TRACE(binding);
        auto fake = std::make_shared<layer::FakeLayer>();
        // Set before the device is built, so it is in place whenever the device first reads its
        // limits.
        fake->limits.max_storage_buffer_binding_size = binding;
        GpuDevice device(fake);
        device.set_speed_for_testing(DeviceSpeed::unbounded());  // faster than the host
        const DynamicImage band0 = luma(w, h, 1);
        const P merge = merge_rgb({shared_image(band0, "L"), shared_image(luma(w, h, 2), "L"),
                                   shared_image(luma(w, h, 3), "L")});
        test::TelemetryOn on;
        // The handoff policy lets the host finish the batch, so success is expected for both
        // limits and does not tell where it ran. The override and the dispatch count do.
        const auto r = detail::execute_batch_with_policy_in(device, std::span(&merge, 1), band0, "L", POLICY_HANDOFF);
        ASSERT_TRUE(r) << r.error().message();
        const auto o = compute::take_pipeline_backend_override();
        const auto calls = fake->calls();
        const auto dispatches = std::ranges::count_if(calls, [](const std::string& c) { return c.starts_with("dispatch"); });
        if (binding == std::uint64_t{1} << 30) {
            EXPECT_FALSE(o);  // planned: the native merge ran
            EXPECT_EQ(dispatches, 1);
        } else {
            // Asserted rather than expected, because the next line dereferences it.
            ASSERT_TRUE(o);
            EXPECT_EQ(o->reason, "unsafe or incomplete image dimensions");
            EXPECT_EQ(dispatches, 0);
        }
    }
}

// Turns coverage recording on for a scope. The setter returns the previous setting, which the
// destructor puts back even when an assertion leaves the test early.
struct CoverageOn {
    bool was = compute::set_gpu_shader_coverage(true);
    ~CoverageOn() { compute::set_gpu_shader_coverage(was); }
};

// Runs `op` through the driver (strict) and on the CPU; the variant the GPU ran.
std::string same_as_cpu(GpuDevice& device, const P& op, const DynamicImage& image, std::optional<std::string_view> mode,
                        const DynamicImage& cpu) {
    (void)compute::take_gpu_shader_coverage();
    const auto gpu = detail::execute_batch_with_policy_in(device, std::span(&op, 1), image, mode, POLICY_STRICT);
    EXPECT_TRUE(gpu) << gpu.error().message();
    // A gtest ASSERT cannot be used in a function that returns a value. The empty name returned
    // here also fails the caller's comparison.
    if (!gpu) return {};
    EXPECT_EQ(gpu->variant(), cpu.variant());
    // Compared apart from the bytes, since 5 x 3 and 3 x 5 images hold equally many.
    EXPECT_EQ(gpu->dimensions(), cpu.dimensions());
    EXPECT_TRUE(std::ranges::equal(gpu->as_bytes(), cpu.as_bytes()));
    const auto coverage = compute::take_gpu_shader_coverage();
    // The records were emptied before the run, so exactly one means a single shader did the work.
    // None or several give an empty name, which matches no expected variant.
    return coverage.size() == 1 ? coverage[0].variant_name : "";
}

TEST(GpuNativeAlphaMerge, MatchTheCpuOnTheDevice) {
    REQUIRE_DEVICE(d);
    GpuDevice device(*test::gpu::runtime());
    // Has to outlive the loop: without recording, same_as_cpu has no shader name to return.
    const CoverageOn coverage;
    using pipeline::PixelMode;
    // 1 x 1 is less than a word of RGB, and 5 x 3 and 17 x 9 leave a last group of four pixels
    // part full. 17 and 33 columns also run one past a tile's edge.
    for (const auto& [w, h] : {std::pair{1u, 1u}, {5u, 3u}, {17u, 9u}, {33u, 20u}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const DynamicImage rgb = test::random_image8(DynamicVariant::ImageRgb8, w, h, 1);
        const DynamicImage rgba = test::random_image8(DynamicVariant::ImageRgba8, w, h, 2);
        const auto mask = std::make_shared<const DynamicImage>(luma(w, h, 3));
        const P put = P::PutAlpha{.alpha = 200, .source_mode = PixelMode::RGB};
        EXPECT_EQ(same_as_cpu(device, put, rgb, "RGB", *compute::pool_cpu::ops::cpu_execute_put_alpha(rgb, put, "RGB")),
                  "PutAlphaNativeRGB");
        const P data_rgb = P::PutAlphaData{.source_mode = PixelMode::RGB, .alpha = mask};
        EXPECT_EQ(same_as_cpu(device, data_rgb, rgb, std::nullopt,
                              *compute::pool_cpu::ops::cpu_execute_put_alpha_data(rgb, data_rgb, std::nullopt)),
                  "PutAlphaDataNativeRGB");
        const P data_rgba = P::PutAlphaData{.source_mode = PixelMode::RGBA, .alpha = mask};
        EXPECT_EQ(same_as_cpu(device, data_rgba, rgba, "RGBA",
                              *compute::pool_cpu::ops::cpu_execute_put_alpha_data(rgba, data_rgba, "RGBA")),
                  "PutAlphaDataNativeRGBA");
        // An alpha plane stored as LA takes the transport words instead.
        const P data_la = P::PutAlphaData{
            .source_mode = PixelMode::RGB,
            .alpha = std::make_shared<const DynamicImage>(test::random_image8(DynamicVariant::ImageLumaA8, w, h, 4))};
        EXPECT_EQ(same_as_cpu(device, data_la, rgb, "RGB",
                              *compute::pool_cpu::ops::cpu_execute_put_alpha_data(rgb, data_la, "RGB")),
                  "PutAlphaData");
        const DynamicImage band0 = luma(w, h, 5);
        // The image passed to the run is also the first band, as the native merge requires.
        const P merge = merge_rgb({shared_image(band0, "L"), shared_image(luma(w, h, 6), "L"), shared_image(luma(w, h, 7), "L")});
        EXPECT_EQ(same_as_cpu(device, merge, band0, "L",
                              *compute::pool_cpu::ops::cpu_execute_merge(band0, merge, "L")),
                  "__internal_merge_native_rgb_luma");
    }
}

// One pixel makes one output word whose fourth byte is zero; the word count
// bounds the writes, so the next word keeps what it held.
TEST(GpuNativeMerge, OnePixelWritesOneWord) {
    REQUIRE_DEVICE(d);
    const std::vector<std::uint32_t> params{16, 1, 0x4D524742, 1, 1};
    // The bindings are the first band, the other two planes back to back, and the output, read
    // back from index 2. With one pixel the planes are bytes 22 and 33 of one word; the AA and BB
    // filler must not reach the output.
    const auto out = test::gpu::dispatch_words(*d.inner, "__internal_merge_native_rgb_luma", "merge.wgsl",
                                               embedded_wgsl("merge.wgsl"),
                                               {{0xAAAAAA11}, {0xBBBB3322}, {0xDEADBEEF, 0xDEADBEEF}}, 2, params, 1, 1);
    EXPECT_EQ(out, (std::vector<std::uint32_t>{0x00332211, 0xDEADBEEF}));
}

// An alpha word above 255 puts only its low byte.
TEST(GpuNativePutAlpha, AlphaAboveAByteUsesItsLowByte) {
    REQUIRE_DEVICE(d);
    // Binds the input and a zeroed output, then reads back binding 1 after a single workgroup. In
    // the first call alpha 0x1234 puts 0x34, and the second pixel takes 44 from the first word and
    // 55 66 from the next. In the LA call 0x1F0 puts 0xF0 over alphas 22 and 44, leaving 11 and
    // 33.
    const auto run = [&](std::string_view variant, std::string_view file, std::vector<std::uint32_t> input,
                         std::size_t outputs, std::vector<std::uint32_t> params) {
        return test::gpu::dispatch_words(*d.inner, variant, file, embedded_wgsl(file),
                                         {std::move(input), std::vector<std::uint32_t>(outputs)}, 1,
                                         std::move(params), 1, 1);
    };
    // Pixels 11 22 33 and 44 55 66 of packed RGB, one RGBA word each.
    EXPECT_EQ(run("PutAlphaNativeRGB", "put_alpha_native_rgb.wgsl", {0x44332211, 0x00006655}, 2, {2, 1, 0x1234, 6}),
              (std::vector<std::uint32_t>{0x34332211, 0x34665544}));
    // Two LA pixels a word: the band bytes kept.
    EXPECT_EQ(run("PutAlphaNativeLA", "put_alpha_native_la.wgsl", {0x44332211}, 1, {1, 1, 9, 1, 0x1F0}),
              (std::vector<std::uint32_t>{0xF033F011}));
}

}  // namespace gpu_native_alpha_merge_test
}  // namespace zarvel
