// Paste and CompositeModule on the images' own bytes: which are planned and
// on what grid, the composite's binding refusals over the fake layer, and on
// the real device the CPU back end's bytes for every form, position, layout
// and mask.

#include <gtest/gtest.h>

#include <climits>

#include "compute/pool_cpu/mod.hpp"
#include "compute/pool_cpu/ops/composite.hpp"
#include "compute/pool_gpu/device/layer_fake.hpp"
#include "compute/pool_gpu/mod.hpp"
#include "compute/pool_gpu/admission/planners.hpp"
#include "compute/shader_coverage.hpp"
#include "compute/telemetry.hpp"
#include "compute_test_util.hpp"
#include "gpu_diff.hpp"
#include "raster/image_utils.hpp"

namespace zarvel {
namespace gpu_native_paste_test {

using namespace compute::pool_gpu;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using P = pipeline::PipelineOp;
using test::gpu::shared_image;
using test::gpu::storage_of;

// Tests planning and execution of pastes and composites that work on packed image bytes. The
// helpers build an op from plain images and feed it to the planner directly, where form, grid and
// limits are checked without a device; the device tests send the same kind of op through the batch
// entry and compare the bytes with the CPU's. The shader name in the coverage record ties a result
// to the path that made it, so the recorder is drained before each measured run and its old
// setting is put back after the loops. These limits are wide enough that only tests with their own
// values meet them.
constexpr OutputLimits LIMITS{65535, 1u << 30, 1u << 30, 0};

// The storage is derived from the mode name, so a test can name "HSV" or "PA" without knowing
// which variant holds it.
DynamicImage random(std::string_view mode, std::uint32_t w, std::uint32_t h, std::uint64_t seed) {
    return test::random_image8(storage_of(mode), w, h, seed);
}

// The box takes its size from the source, so the two agree unless a test alters a copy of the op.
// A null mask gives an unmasked paste and leaves mask_mode unused; x and y may be negative or lie
// beyond the destination.
P paste_op(const DynamicImage& source, std::string_view mode, std::int32_t x, std::int32_t y,
           const DynamicImage* mask = nullptr, std::string_view mask_mode = "L") {
    return P::Paste{.left = x,
                    .upper = y,
                    .width = source.width(),
                    .height = source.height(),
                    .mask = mask ? shared_image(*mask, mask_mode) : nullptr,
                    .image = shared_image(source, mode)};
}

// Unpacks the op's shared images and modes into the separate arguments of the planner. The op has
// to be a Paste with an image, as neither is checked.
std::optional<NativePastePlan> plan(const P& op, const DynamicImage& destination, std::string_view mode,
                                    std::string_view source_mode, const OutputLimits& limits = LIMITS) {
    const auto& p = *op.get_if<P::Paste>();
    // The result is kept in a local because the planner is given a plain reference to the image
    // inside it.
    const auto source = p.image->materialized_shared_for_ops();
    // This pointer shares ownership of the mask while the planner works with the raw pointer; it
    // stays null for an unmasked paste.
    std::shared_ptr<const DynamicImage> mask;
    if (p.mask) mask = *p.mask->materialized_shared_for_ops();
    // The mode is held as a string of its own, so that the view passed below points at storage
    // that lasts through the call.
    const std::optional<std::string> mask_mode = p.mask ? std::optional(*p.mask->mode()) : std::nullopt;
    return plan_gpu_native_paste(p, destination, mode, **source, source_mode, mask.get(),
                                 mask_mode ? std::optional<std::string_view>(*mask_mode) : std::nullopt, limits);
}

TEST(GpuNativePaste, PlansEachFormOnItsLayouts) {
    // An empty form means that no plan is expected. shader_mode is the mode the plan reports,
    // which need not be the destination's: a masked "HSV" paste is planned as "RGB".
    struct Case {
        std::string_view destination, source;
        bool masked;
        std::optional<NativePasteForm> form;
        std::string_view shader_mode = "";
    };
    const Case cases[] = {
        {"L", "L", false, NativePasteForm::Bytes},
        {"LA", "LA", false, NativePasteForm::Bytes},
        {"RGB", "RGB", false, NativePasteForm::Bytes},
        {"PA", "PA", false, std::nullopt},  // only the masked form keeps "PA" and "HSV"
        {"HSV", "HSV", false, std::nullopt},
        {"RGBA", "RGBA", false, std::nullopt},
        {"RGBA", "RGB", false, NativePasteForm::RgbToRgba},
        {"RGB", "L", false, std::nullopt},
        {"L", "L", true, NativePasteForm::Masked, "L"},
        {"LA", "LA", true, NativePasteForm::Masked, "LA"},
        {"PA", "PA", true, NativePasteForm::Masked, "PA"},
        {"RGB", "RGB", true, NativePasteForm::Masked, "RGB"},
        {"HSV", "HSV", true, NativePasteForm::Masked, "RGB"},
        {"RGBA", "RGBA", true, NativePasteForm::Masked, "RGBA"},
        {"RGBA", "RGB", true, std::nullopt},
    };
    // The mask has the 3x2 size of the sources below.
    const DynamicImage mask = random("L", 3, 2, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.destination) + " <- " + std::string(c.source) + (c.masked ? " masked" : ""));
        const DynamicImage destination = random(c.destination, 5, 4, 1);
        // At (-1, 3) on a 5x4 destination, only columns 0 and 1 of row 3 are covered, so the box
        // is clipped on the left and at the bottom.
        const P op = paste_op(random(c.source, 3, 2, 2), c.source, -1, 3, c.masked ? &mask : nullptr);
        const auto got = plan(op, destination, c.destination, c.source);
        // This has to be an ASSERT, because the lines below dereference both optionals once a plan
        // is there.
        ASSERT_EQ(got.has_value(), c.form.has_value());
        if (!got) continue;
        EXPECT_EQ(got->form, *c.form);
        EXPECT_EQ(got->mode, c.shader_mode);
        // The plan keeps the position as given, negative x included, and does not clip it.
        EXPECT_EQ(got->x, -1);
        EXPECT_EQ(got->y, 3);
    }
    // Masks of other modes, a box of another size and an alpha-band mask are not planned.
    const DynamicImage destination = random("RGB", 5, 4, 1), source = random("RGB", 3, 2, 2);
    const DynamicImage la_mask = random("LA", 3, 2, 3);
    EXPECT_FALSE(plan(paste_op(source, "RGB", 0, 0, &la_mask, "LA"), destination, "RGB", "RGB"));
    // The Paste is copied out of the op so that a single field can be put out of step with the
    // source.
    P::Paste boxed = *paste_op(source, "RGB", 0, 0).get_if<P::Paste>();
    // The box is now 2 wide while the source is still 3.
    boxed.width = 2;
    EXPECT_FALSE(plan(P(boxed), destination, "RGB", "RGB"));
    P::Paste alpha = *paste_op(source, "RGB", 0, 0, &mask).get_if<P::Paste>();
    // The mask is still plain "L", with no alpha band for the flag to select.
    alpha.mask_alpha = true;
    EXPECT_FALSE(plan(P(alpha), destination, "RGB", "RGB"));
}

TEST(GpuNativePaste, GridsFollowTheWorkgroupLimit) {
    const DynamicImage mask = random("L", 300, 4, 7);
    const OutputLimits narrow{2, 1u << 30, 1u << 30, 0};
    // 1,200 L pixels are 300 words, five groups: one row only, so not planned on two.
    const P l = paste_op(random("L", 300, 4, 2), "L", 0, 0, &mask);
    // 300 words in five groups means 64 words a group: 300 / 64 = 4.7, rounded up to 5.
    EXPECT_EQ(plan(l, random("L", 300, 4, 1), "L", "L")->grid, (Grid{5, 1}));
    EXPECT_FALSE(plan(l, random("L", 300, 4, 1), "L", "L", narrow));
    // RGB owns four pixels an invocation: 300 groups of four, five workgroups.
    const P rgb = paste_op(random("RGB", 300, 4, 2), "RGB", 0, 0, &mask);
    // Here too 300 invocations at 64 a group give five groups, although the pixels are three times
    // as large.
    EXPECT_EQ(plan(rgb, random("RGB", 300, 4, 1), "RGB", "RGB")->grid, (Grid{5, 1}));
    // RGBA alone goes on to the near-square grid: 19 groups on 5 x 4.
    const OutputLimits five{5, 1u << 30, 1u << 30, 0};
    const P rgba = paste_op(random("RGBA", 300, 4, 2), "RGBA", 0, 0, &mask);
    // With one pixel an invocation, 1,200 / 64 = 18.75 gives 19 groups. That is too many for one
    // row of at most 5, but 5 x 4 has room for 20.
    EXPECT_EQ(plan(rgba, random("RGBA", 300, 4, 1), "RGBA", "RGBA", five)->grid, (Grid{5, 4}));
    // A limit of 4 in each direction allows 16 groups at most, fewer than the 19 needed.
    EXPECT_FALSE(plan(rgba, random("RGBA", 300, 4, 1), "RGBA", "RGBA", OutputLimits{4, 1u << 30, 1u << 30, 0}));
    // Bindings beyond the device's limits are not planned.
    EXPECT_FALSE(plan(l, random("L", 300, 4, 1), "L", "L", OutputLimits{64, 1196, 1u << 30, 0}));
    // The boundary lies at 2,400 bytes, twice the 1,200 that each of the three L images takes, and
    // the limit itself is still allowed. The grid of five groups fits into 64, so only the binding
    // size decides here.
    EXPECT_TRUE(plan(l, random("L", 300, 4, 1), "L", "L", OutputLimits{64, 2400, 1u << 30, 0}));
    EXPECT_FALSE(plan(l, random("L", 300, 4, 1), "L", "L", OutputLimits{64, 2399, 1u << 30, 0}));
}

TEST(GpuNativePaste, MaskedSourcesAboveTwoToTheTwentyFourPixelsAreNotPlanned) {
    // 16,777,217 pixels, the smallest count above the bound.
    const std::uint32_t w = (1u << 24) + 1;
    const DynamicImage source(*raster::buffer::Luma8Buffer::from_raw(w, 1, std::vector<std::uint8_t>(w, 1)));
    // The source serves as its own mask, so the two sizes agree and only one large image is
    // needed.
    const P op = paste_op(source, "L", 0, 0, &source);
    // The destination has just four pixels, which shows that the bound applies to the size of the
    // source and not to the area written.
    const DynamicImage destination = random("L", 4, 1, 1);
    // The limits are raised to 4 GiB so that no binding size can cause the refusal; the shift
    // needs a 64-bit operand, as 1u << 32 is undefined for a 32-bit one.
    EXPECT_FALSE(plan(op, destination, "L", "L", OutputLimits{65535, 1ull << 32, 1ull << 32, 0}));
    const P unmasked = paste_op(source, "L", 0, 0);
    // The same source is planned without a mask, so the bound belongs to the masked form alone.
    EXPECT_TRUE(plan(unmasked, destination, "L", "L", OutputLimits{65535, 1ull << 32, 1ull << 32, 0}));
}

TEST(GpuNativePaste, MatchesTheCpuAtEveryPosition) {
    REQUIRE_DEVICE(d);
    GpuDevice device(*test::gpu::runtime(), [](const P&) -> Result<bool> { return true; });
    // The variant is the shader name expected in the coverage record; the masked "RGB" and "HSV"
    // rows share one.
    struct Form {
        std::string_view destination, source;
        bool masked;
        std::string_view variant;
    };
    const Form forms[] = {{"L", "L", false, "__internal_paste_native_bytes"},
                          {"LA", "LA", false, "__internal_paste_native_bytes"},
                          {"RGB", "RGB", false, "__internal_paste_native_bytes"},
                          {"RGBA", "RGB", false, "__internal_paste_native_rgb_to_rgba"},
                          {"L", "L", true, "__internal_paste_native_masked_l"},
                          {"LA", "LA", true, "__internal_paste_native_masked_la"},
                          {"PA", "PA", true, "__internal_paste_native_masked_pa"},
                          {"RGB", "RGB", true, "__internal_paste_native_masked_rgb"},
                          {"HSV", "HSV", true, "__internal_paste_native_masked_rgb"},
                          {"RGBA", "RGBA", true, "__internal_paste_native_masked_rgba"}};
    // Positions on the 17x9 destination: inside, over the upper left corner, over the lower right,
    // wholly outside, and at the ends of the integer range. At (15, 7) a 13x9 source leaves just
    // 2x2 pixels. At INT32_MAX the right edge, x plus width, no longer fits into 32 bits.
    const std::pair<std::int32_t, std::int32_t> positions[] = {
        {0, 0}, {2, 1}, {-3, -2}, {15, 7}, {40, 0}, {0, -40}, {INT32_MIN, 0}, {0, INT32_MIN}, {INT32_MAX, 3}};
    const bool was = compute::set_gpu_shader_coverage(true);
    for (const Form& f : forms) {
        // With the ten forms and nine positions, these three sizes make 270 runs.
        for (const auto& [sw, sh] : {std::pair{1u, 1u}, {5u, 3u}, {13u, 9u}}) {
            for (const auto& [x, y] : positions) {
                SCOPED_TRACE(std::string(f.destination) + " <- " + std::string(f.source) + (f.masked ? " masked " : " ") +
                             std::to_string(sw) + "x" + std::to_string(sh) + " at " + std::to_string(x) + "," +
                             std::to_string(y));
                const DynamicImage destination = random(f.destination, 17, 9, sw * 7 + sh);
                const DynamicImage mask = random("L", sw, sh, sw + 3);
                // The mask is passed only for the masked forms; it has the size of the source, not
                // of the destination.
                const P op = paste_op(random(f.source, sw, sh, sh * 5 + 1), f.source, x, y, f.masked ? &mask : nullptr);
                (void)compute::take_gpu_shader_coverage();
                const auto gpu =
                    detail::execute_batch_with_policy_in(device, std::span(&op, 1), destination, f.destination, POLICY_STRICT);
                ASSERT_TRUE(gpu) << gpu.error().message();
                const auto coverage = compute::take_gpu_shader_coverage();
                // One record is expected at each position, so a paste that misses the destination
                // still runs its shader and is not skipped.
                ASSERT_EQ(coverage.size(), 1u);
                EXPECT_EQ(coverage[0].variant_name, f.variant);
                const auto cpu = compute::pool_cpu::ops::cpu_execute_paste(destination, op, f.destination);
                ASSERT_TRUE(cpu) << cpu.error().message();
                EXPECT_EQ(gpu->variant(), destination.variant());
                // Comparing the full buffer also checks the pixels outside the box, which the
                // paste has to leave as they were.
                EXPECT_TRUE(std::ranges::equal(gpu->as_bytes(), cpu->as_bytes()));
            }
        }
    }
    compute::set_gpu_shader_coverage(was);
}

// Mask 128 on (255, 0) gives 128; RGB into RGBA writes alpha 255 and leaves
// the destination's alpha outside the box.
TEST(GpuNativePaste, BlendAndAlphaAtTheirPivots) {
    REQUIRE_DEVICE(d);
    GpuDevice device(*test::gpu::runtime(), [](const P&) -> Result<bool> { return true; });
    // The width is in pixels and c is the number of channels, so b has to hold w * c bytes for the
    // single row.
    const auto raw = [](std::uint32_t w, std::uint8_t c, std::vector<std::uint8_t> b) {
        return *raster::image_utils::raw_bytes_to_image_with_empty(w, 1, std::move(b), c, false);
    };
    const DynamicImage mask = raw(3, 1, {128, 255, 0});
    // With a source of 255 over a destination of 0 the result equals the mask: 128, 255, 0. The
    // destination is one pixel wider, so its last byte, 9, shows that nothing outside the box
    // changes.
    const P masked = paste_op(raw(3, 1, {255, 255, 255}), "L", 0, 0, &mask);
    const auto blended = detail::execute_batch_with_policy_in(device, std::span(&masked, 1), raw(4, 1, {0, 0, 0, 9}),
                                                              "L", POLICY_STRICT);
    ASSERT_TRUE(blended) << blended.error().message();
    EXPECT_TRUE(std::ranges::equal(blended->as_bytes(), std::vector<std::uint8_t>{128, 255, 0, 9}));
    // One RGB pixel goes to x = 1 of a two-pixel RGBA row. The first pixel keeps its alpha of 7,
    // while the second takes the colour 1, 2, 3 and has its 7 replaced by 255.
    const P rgb = paste_op(raw(1, 3, {1, 2, 3}), "RGB", 1, 0);
    const auto alpha = detail::execute_batch_with_policy_in(device, std::span(&rgb, 1),
                                                            raw(2, 4, {9, 9, 9, 7, 9, 9, 9, 7}), "RGBA", POLICY_STRICT);
    ASSERT_TRUE(alpha) << alpha.error().message();
    EXPECT_TRUE(std::ranges::equal(alpha->as_bytes(), std::vector<std::uint8_t>{9, 9, 9, 7, 1, 2, 3, 255}));
}

// A "1" mask holds 0 and 255 in byte storage.
DynamicImage bilevel(std::uint32_t w, std::uint32_t h) {
    DynamicImage m = test::random_image8(DynamicVariant::ImageLuma8, w, h, 9);
    std::vector<std::uint8_t> bytes(m.as_bytes().begin(), m.as_bytes().end());
    // The bytes are handed over as one channel, so the result is stored like an "L" image and only
    // the mode name given later makes it a "1" mask.
    for (auto& b : bytes) b = b & 1 ? 255 : 0;
    return *raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(bytes), 1, false);
}

// Describes a mask by its mode name, its storage and the flag that goes with it. "L" and "1"
// differ in the name alone, which is why the name cannot be derived from the storage.
struct MaskForm {
    std::string_view mode;
    DynamicVariant variant;
    bool alpha;
};

TEST(GpuNativeComposite, LayoutTakesTheMaskByteTheFlagNames) {
    const DynamicImage rgb = test::random_image8(DynamicVariant::ImageRgb8, 3, 2, 1);
    const DynamicImage l = test::random_image8(DynamicVariant::ImageLuma8, 3, 2, 2);
    const DynamicImage la = test::random_image8(DynamicVariant::ImageLumaA8, 3, 2, 3);
    const DynamicImage rgba = test::random_image8(DynamicVariant::ImageRgba8, 3, 2, 4);
    const DynamicImage narrow = test::random_image8(DynamicVariant::ImageLuma8, 2, 2, 5);
    // The modes are optional because an image may come without one: the table expects a missing
    // first mode to be accepted and a missing mask mode to be refused.
    struct Case {
        std::optional<std::string_view> mode, second_mode, mask_mode;
        const DynamicImage* mask;
        bool alpha;
        std::uint8_t mask_channels, mask_channel;  // 0: not native
    };
    const Case cases[] = {
        {"RGB", "RGB", "L", &l, false, 1, 0},
        {std::nullopt, "RGB", "1", &l, false, 1, 0},
        {"RGB", "RGB", "LA", &la, true, 2, 1},
        {"RGB", "RGB", "RGBA", &rgba, true, 4, 3},
        {"RGB", "RGB", "RGBa", &rgba, true, 4, 3},
        {"RGB", "RGB", "L", &l, true, 0, 0},        // the flag wants an alpha band
        {"RGB", "RGB", "LA", &la, false, 0, 0},     // and its absence a plain mask
        {"RGB", "RGB", "RGBA", &rgba, false, 0, 0},
        {"RGB", "RGB", "L", &narrow, false, 0, 0},  // the mask's size differs
        {"HSV", "HSV", "L", &l, false, 0, 0},       // only the plain name of the storage
        {"RGB", "YCbCr", "L", &l, false, 0, 0},
        {"RGB", "RGB", std::nullopt, &l, false, 0, 0},
    };
    for (const Case& c : cases) {
        // Passing rgb twice leaves the modes, the mask and the flag as the only things that vary
        // between the rows.
        const NativeCompositeLayout got =
            gpu_native_composite_layout(rgb, c.mode, c.second_mode, rgb, c.mask_mode, *c.mask, c.alpha);
        EXPECT_EQ(got.present, c.mask_channels != 0) << c.mask_mode.value_or("-") << " alpha " << c.alpha;
        // A layout that is not present has no channel values to compare.
        if (!got.present) continue;
        EXPECT_EQ(got.channels, 3);
        EXPECT_EQ(got.mask_channels, c.mask_channels);
        EXPECT_EQ(got.mask_channel, c.mask_channel);
    }
    // Two rows against one, with equal modes and equal channel counts.
    const DynamicImage other = test::random_image8(DynamicVariant::ImageRgb8, 3, 1, 6);
    EXPECT_FALSE(gpu_native_composite_layout(rgb, "RGB", "RGB", other, "L", l, false).present);
    EXPECT_FALSE(gpu_native_composite_layout(rgb, "RGB", "RGBA", rgba, "L", l, false).present);
}

// Every binding is checked against the device's limits before anything is
// created: the mask alone beyond the binding limit is refused too.
TEST(GpuNativeComposite, BindingsBeyondTheDeviceLimitsAreRefused) {
    struct Case {
        DynamicVariant image;
        MaskForm mask;
    };
    // At 5x1 an RGBA image or mask is 20 bytes and exceeds the limit of 16, while an L one is 5
    // bytes and fits, even when padded to 8. Each case therefore has its excess in a different
    // place.
    for (const Case& c : {Case{DynamicVariant::ImageRgba8, {"L", DynamicVariant::ImageLuma8, false}},
                          Case{DynamicVariant::ImageLuma8, {"RGBA", DynamicVariant::ImageRgba8, true}}}) {
        auto fake = std::make_shared<layer::FakeLayer>();
        fake->limits.max_storage_buffer_binding_size = 16;
        GpuDevice device(fake, [](const P&) -> Result<bool> { return true; });
        const DynamicImage image = test::random_image8(c.image, 5, 1, 1);
        // The plain name of the storage, since the layout is native only under that name.
        const std::string_view name = c.image == DynamicVariant::ImageLuma8 ? "L" : "RGBA";
        const P op = P::CompositeModule{.mask_alpha = c.mask.alpha,
                                        .image = shared_image(test::random_image8(c.image, 5, 1, 2), name),
                                        .mask = shared_image(test::random_image8(c.mask.variant, 5, 1, 3), c.mask.mode)};
        const auto mark = fake->calls().size();
        // Telemetry is switched on before the run, because the override record read below is part
        // of it.
        test::TelemetryOn on;
        // Under this policy the refusal is not returned as an error: the batch is expected to
        // succeed, with the reason left in the override record.
        const auto r = detail::execute_batch_with_policy_in(device, std::span(&op, 1), image, name, POLICY_HANDOFF);
        ASSERT_TRUE(r) << r.error().message();
        // The general path's capacity check comes first and hands the batch over.
        const auto o = compute::take_pipeline_backend_override();
        ASSERT_TRUE(o);
        EXPECT_EQ(o->reason, "image buffer exceeds adapter limits");
        // The output has to be what the CPU pool gives for the same op, input and mode, so a batch
        // that is handed over loses nothing.
        EXPECT_EQ(*r, *compute::pool_cpu::CpuPool{}.execute_batch(std::span(&op, 1), image, name));
        for (std::size_t i = mark; i < fake->calls().size(); ++i) {
            EXPECT_FALSE(fake->calls()[i].starts_with("dispatch ")) << fake->calls()[i];
        }
    }
}

TEST(GpuNativeComposite, MatchesTheCpuOnEveryLayoutAndMask) {
    REQUIRE_DEVICE(d);
    GpuDevice device(*test::gpu::runtime(), [](const P&) -> Result<bool> { return true; });
    // The flag is true exactly for the masks that carry an alpha band; any other pairing would
    // have no native layout.
    const MaskForm masks[] = {{"L", DynamicVariant::ImageLuma8, false},
                              {"1", DynamicVariant::ImageLuma8, false},
                              {"LA", DynamicVariant::ImageLumaA8, true},
                              {"RGBA", DynamicVariant::ImageRgba8, true}};
    const std::pair<DynamicVariant, std::string_view> layouts[] = {{DynamicVariant::ImageLuma8, "L"},
                                                                   {DynamicVariant::ImageLumaA8, "LA"},
                                                                   {DynamicVariant::ImageRgb8, "RGB"},
                                                                   {DynamicVariant::ImageRgba8, "RGBA"}};
    // The previous setting is kept so that it can be put back after the loops.
    const bool was = compute::set_gpu_shader_coverage(true);
    for (const auto& [variant, name] : layouts) {
        for (const MaskForm& m : masks) {
            // Width times height is odd in each pair, so L, LA and RGB buffers need padding to a
            // whole word: 257x3 in L is 771 bytes, padded to 772.
            for (const auto& [w, h] : {std::pair{1u, 1u}, {5u, 3u}, {17u, 9u}, {257u, 3u}}) {
                SCOPED_TRACE(std::string(name) + " mask " + std::string(m.mode) + " " + std::to_string(w) + "x" +
                             std::to_string(h));
                // The first image is seeded from w * 31 + h and the second from h * 13 + 5, which
                // differ at each of the four sizes, so the blend does not mix an image with
                // itself.
                const DynamicImage image = test::random_image8(variant, w, h, w * 31 + h);
                const DynamicImage mask = m.mode == "1" ? bilevel(w, h) : test::random_image8(m.variant, w, h, w + 7);
                const P op = P::CompositeModule{.mask_alpha = m.alpha,
                                                .image = shared_image(test::random_image8(variant, w, h, h * 13 + 5), name),
                                                .mask = shared_image(mask, m.mode)};
                (void)compute::take_gpu_shader_coverage();
                const auto gpu = detail::execute_batch_with_policy_in(device, std::span(&op, 1), image, name,
                                                                      POLICY_STRICT);
                ASSERT_TRUE(gpu) << gpu.error().message();
                // Without this check a run through another shader could pass unnoticed, as the
                // bytes alone do not tell which path made them.
                const auto coverage = compute::take_gpu_shader_coverage();
                ASSERT_EQ(coverage.size(), 1u);
                EXPECT_EQ(coverage[0].variant_name, "__internal_composite_native");
                // The CPU gets the very same op, so both sides read the same second image, mask
                // and flag.
                const auto cpu = compute::pool_cpu::ops::cpu_execute_composite_module(image, op, name);
                ASSERT_TRUE(cpu);
                EXPECT_EQ(gpu->variant(), variant);
                EXPECT_TRUE(std::ranges::equal(gpu->as_bytes(), cpu->as_bytes()));
            }
        }
    }
    compute::set_gpu_shader_coverage(was);
}

// The blend's rounding at its pivots: mask 255 gives image 1, 0 gives image 2,
// 128 on (255, 0) gives 128.
TEST(GpuNativeComposite, MaskWeightsRoundAsTheCpu) {
    REQUIRE_DEVICE(d);
    GpuDevice device(*test::gpu::runtime(), [](const P&) -> Result<bool> { return true; });
    const auto l = [](std::vector<std::uint8_t> b) {
        // Taken first, because the vector is moved into the image on the next line.
        const auto w = static_cast<std::uint32_t>(b.size());
        return *raster::image_utils::raw_bytes_to_image_with_empty(w, 1, std::move(b), 1, false);
    };
    const DynamicImage a = l({255, 255, 255, 10, 200});
    const P op = P::CompositeModule{.image = shared_image(l({0, 0, 0, 20, 100}), "L"),
                                    .mask = shared_image(l({128, 255, 0, 1, 254}), "L")};
    const auto gpu = detail::execute_batch_with_policy_in(device, std::span(&op, 1), a, "L", POLICY_STRICT);
    ASSERT_TRUE(gpu) << gpu.error().message();
    // Each value is (a * m + b * (255 - m)) / 255, rounded to the nearest integer. For the fourth
    // pixel that is (10 + 5080) / 255 = 19.96, hence 20, and for the fifth (50800 + 100) / 255 =
    // 199.6, hence 200; cutting off the fraction would give 19 and 199.
    const std::vector<std::uint8_t> want{128, 255, 0, 20, 200};
    EXPECT_TRUE(std::ranges::equal(gpu->as_bytes(), want));
}

}  // namespace gpu_native_paste_test
}  // namespace zarvel
