// CompositeModule on the images' own bytes: the layout test, the buffer-limit
// refusals over the fake layer and, on the real device, the bytes of the CPU
// back end for every plain layout and mask form.

#include <gtest/gtest.h>

#include "compute/pool_cpu/ops/composite.hpp"
#include "compute/pool_gpu/layer_fake.hpp"
#include "compute/pool_gpu/mod.hpp"
#include "compute/pool_gpu/planners.hpp"
#include "compute/shader_coverage.hpp"
#include "raster/image_utils.hpp"
#include "compute_test_util.hpp"
#include "gpu_diff.hpp"

namespace zarvel {
namespace {

using namespace compute::pool_gpu;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using P = pipeline::PipelineOp;

// Checks that compositing two images under a mask, directly on their packed bytes, gives the CPU's
// result and is refused where it cannot run. The first image is the input of the batch, while the
// second image and the mask travel inside the CompositeModule op as shared images under a mode
// name. The layout test asks the planner alone, the limit test reads the fake layer's call log,
// and the two device tests compare output bytes. The shader coverage recorder is shared state: the
// layout sweep empties it before a run and reads it right after, so that a record belongs to that
// run.
pipeline::SharedImage shared(DynamicImage im, std::string_view mode) {
    return std::make_shared<const image::Image>(image::Image::from_generated_dynamic(std::move(im), mode));
}

DynamicImage random(DynamicVariant v, std::uint32_t w, std::uint32_t h, std::uint64_t seed) {
    return test::random_image8(v, w, h, seed);
}

// A "1" mask holds 0 and 255 in byte storage.
DynamicImage bilevel(std::uint32_t w, std::uint32_t h) {
    DynamicImage m = random(DynamicVariant::ImageLuma8, w, h, 9);
    std::vector<std::uint8_t> bytes(m.as_bytes().begin(), m.as_bytes().end());
    // The low bit decides, so random input can give both values: 7 becomes 255 and 6 becomes 0.
    for (auto& b : bytes) b = b & 1 ? 255 : 0;
    return *raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(bytes), 1, false);
}

// Mode and storage are held apart because "L" and "1" share ImageLuma8. The alpha member becomes
// the op's mask_alpha and has to be true for a mask with an alpha band and false for a plain one,
// or the layout is not native.
struct MaskForm {
    std::string_view mode;
    DynamicVariant variant;
    bool alpha;
};

TEST(GpuNativeComposite, LayoutTakesTheMaskByteTheFlagNames) {
    const DynamicImage rgb = random(DynamicVariant::ImageRgb8, 3, 2, 1);
    const DynamicImage l = random(DynamicVariant::ImageLuma8, 3, 2, 2);
    const DynamicImage la = random(DynamicVariant::ImageLumaA8, 3, 2, 3);
    const DynamicImage rgba = random(DynamicVariant::ImageRgba8, 3, 2, 4);
    const DynamicImage narrow = random(DynamicVariant::ImageLuma8, 2, 2, 5);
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
        // The same image stands on both sides, so sizes and channels agree and a refusal can come
        // only from the modes, the mask or the flag.
        const NativeCompositeLayout got =
            gpu_native_composite_layout(rgb, c.mode, c.second_mode, rgb, c.mask_mode, *c.mask, c.alpha);
        EXPECT_EQ(got.present, c.mask_channels != 0) << c.mask_mode.value_or("-") << " alpha " << c.alpha;
        if (!got.present) continue;
        EXPECT_EQ(got.channels, 3);
        EXPECT_EQ(got.mask_channels, c.mask_channels);
        // The channel is a zero-based byte offset within one mask pixel: alpha is byte 1 of LA's
        // two and byte 3 of RGBA's four.
        EXPECT_EQ(got.mask_channel, c.mask_channel);
    }
    // Same width and same mode but one row less, so that the size alone rules this pair out.
    const DynamicImage other = random(DynamicVariant::ImageRgb8, 3, 1, 6);
    EXPECT_FALSE(gpu_native_composite_layout(rgb, "RGB", "RGB", other, "L", l, false).present);
    // Each mode is the plain name of its storage here; what rules the pair out is three channels
    // against four.
    EXPECT_FALSE(gpu_native_composite_layout(rgb, "RGB", "RGBA", rgba, "L", l, false).present);
}

// Every binding is checked against the device's limits before anything is
// created: the mask alone beyond the binding limit is refused too.
TEST(GpuNativeComposite, BindingsBeyondTheDeviceLimitsAreRefused) {
    struct Case {
        DynamicVariant image;
        MaskForm mask;
    };
    // Five pixels meet a limit of 16 bytes. In the first case the RGBA images take 20 bytes each.
    // In the second the L images take 5 bytes, 8 when padded to whole words, and only the RGBA
    // mask's 20 are too many.
    for (const Case& c : {Case{DynamicVariant::ImageRgba8, {"L", DynamicVariant::ImageLuma8, false}},
                          Case{DynamicVariant::ImageLuma8, {"RGBA", DynamicVariant::ImageRgba8, true}}}) {
        auto fake = std::make_shared<layer::FakeLayer>();
        fake->limits.max_storage_buffer_binding_size = 16;
        GpuDevice device(fake, [](const P&) -> Result<bool> { return true; });
        const DynamicImage image = random(c.image, 5, 1, 1);
        // The name has to be the storage's plain mode, or the layout would not be native and the
        // composite's limit check would not be what refuses the op.
        const std::string_view name = c.image == DynamicVariant::ImageLuma8 ? "L" : "RGBA";
        const P op = P::CompositeModule{.mask_alpha = c.mask.alpha,
                                        .image = shared(random(c.image, 5, 1, 2), name),
                                        .mask = shared(random(c.mask.variant, 5, 1, 3), c.mask.mode)};
        // Calls logged up to here belong to the setup, so the scan below starts after them.
        const auto mark = fake->calls().size();
        const auto r = detail::execute_batch_with_policy_in(device, std::span(&op, 1), image, name, POLICY_STRICT);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "GPU native composite exceeds adapter buffer limits");
        for (std::size_t i = mark; i < fake->calls().size(); ++i) {
            EXPECT_EQ(fake->calls()[i].find("dispatch"), std::string::npos) << fake->calls()[i];
        }
    }
}

TEST(GpuNativeComposite, MatchesTheCpuOnEveryLayoutAndMask) {
    REQUIRE_DEVICE(d);
    GpuDevice device(*test::gpu::runtime(), [](const P&) -> Result<bool> { return true; });
    const MaskForm masks[] = {{"L", DynamicVariant::ImageLuma8, false},
                              {"1", DynamicVariant::ImageLuma8, false},
                              {"LA", DynamicVariant::ImageLumaA8, true},
                              {"RGBA", DynamicVariant::ImageRgba8, true}};
    const std::pair<DynamicVariant, std::string_view> layouts[] = {{DynamicVariant::ImageLuma8, "L"},
                                                                   {DynamicVariant::ImageLumaA8, "LA"},
                                                                   {DynamicVariant::ImageRgb8, "RGB"},
                                                                   {DynamicVariant::ImageRgba8, "RGBA"}};
    const bool was = compute::set_gpu_shader_coverage(true);
    for (const auto& [variant, name] : layouts) {
        for (const MaskForm& m : masks) {
            // The pixel counts are all odd (1, 15, 153 and 771), so L, LA and RGB data end in the
            // middle of a four-byte word and the handling of the last word is covered in each
            // size.
            for (const auto [w, h] : {std::pair{1u, 1u}, {5u, 3u}, {17u, 9u}, {257u, 3u}}) {
                SCOPED_TRACE(std::string(name) + " mask " + std::string(m.mode) + " " + std::to_string(w) + "x" +
                             std::to_string(h));
                // The two images and a random mask get different seeds at each size; 5x3 gives
                // 158, 44 and 12.
                const DynamicImage image = random(variant, w, h, w * 31 + h);
                const DynamicImage mask = m.mode == "1" ? bilevel(w, h) : random(m.variant, w, h, w + 7);
                const P op = P::CompositeModule{.mask_alpha = m.alpha,
                                                .image = shared(random(variant, w, h, h * 13 + 5), name),
                                                .mask = shared(mask, m.mode)};
                (void)compute::take_gpu_shader_coverage();
                const auto gpu = detail::execute_batch_with_policy_in(device, std::span(&op, 1), image, name,
                                                                      POLICY_STRICT);
                ASSERT_TRUE(gpu) << gpu.error().message();
                // One record means that one shader ran, and its name shows that it was the native
                // composite and not another GPU path that could give the same bytes.
                const auto coverage = compute::take_gpu_shader_coverage();
                ASSERT_EQ(coverage.size(), 1u);
                EXPECT_EQ(coverage[0].variant_name, "__internal_composite_native");
                const auto cpu = compute::pool_cpu::ops::cpu_execute_composite_module(image, op, name);
                ASSERT_TRUE(cpu);
                // Equal bytes do not prove an equal layout, so the storage variant is compared on
                // its own.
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
        // The width has to be read before the vector is moved from.
        const auto w = static_cast<std::uint32_t>(b.size());
        return *raster::image_utils::raw_bytes_to_image_with_empty(w, 1, std::move(b), 1, false);
    };
    const DynamicImage a = l({255, 255, 255, 10, 200});
    const P op = P::CompositeModule{.image = shared(l({0, 0, 0, 20, 100}), "L"),
                                    .mask = shared(l({128, 255, 0, 1, 254}), "L")};
    const auto gpu = detail::execute_batch_with_policy_in(device, std::span(&op, 1), a, "L", POLICY_STRICT);
    ASSERT_TRUE(gpu) << gpu.error().message();
    // The last two values tell rounding from truncation. Mask 1 on (10, 20) is (10 * 1 + 20 * 254)
    // / 255 = 19.96, which gives 20, and mask 254 on (200, 100) is 50900 / 255 = 199.6, which
    // gives 200.
    const std::vector<std::uint8_t> want{128, 255, 0, 20, 200};
    EXPECT_TRUE(std::ranges::equal(gpu->as_bytes(), want));
}

}  // namespace
}  // namespace zarvel
