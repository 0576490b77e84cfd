// The SIMD 3D colour table and Gaussian noise against the CPU back end.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "compute/pool_cpu/ops/color_lut.hpp"
#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/registry.hpp"
#include "compute/telemetry.hpp"
#include "simd_diff.hpp"

namespace simd_lut_noise_test {

namespace cp = zarvel::compute;
namespace ad = zarvel::compute::pool_simd::ops::adapters;
using zarvel::pipeline::PipelineOp;
using zarvel::pipeline::PixelMode;
using zarvel::raster::dynamic::DynamicImage;
using zarvel::test::bytes_of;
using zarvel::test::SimdMode;


// Builds a table operation with t values per grid node, so size {3, 5, 17} with t = 3 holds 765
// doubles. The table is shared and const, so copies of the operation refer to the same values.
PipelineOp lut(std::array<std::uint32_t, 3> size, std::uint32_t t, PixelMode from, PixelMode to) {
    std::vector<double> v(std::size_t{t} * size[0] * size[1] * size[2]);
    // Values beyond 0..1 on both sides, so the clamps are reached.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>((i * 7919) % 1000) / 700.0 - 0.2;
    return PipelineOp::Color3DLut{.size = size, .channels = t, .source_mode = from, .target_mode = to,
                                  .table = std::make_shared<const std::vector<double>>(std::move(v))};
}

TEST(SimdColor3DLut, MatchesTheCpuOnEveryMode) {
    // The sizes differ per axis so that swapped axes would show, and 65 is the largest edge tried
    // here; the next test has 66 refused.
    const PipelineOp ops[] = {
        lut({2, 2, 2}, 3, PixelMode::RGB, PixelMode::RGB),    lut({3, 5, 17}, 3, PixelMode::RGB, PixelMode::RGBA),
        lut({4, 4, 4}, 4, PixelMode::RGBA, PixelMode::RGBA),  lut({5, 2, 3}, 3, PixelMode::RGBA, PixelMode::RGBA),
        lut({2, 3, 4}, 3, PixelMode::CMYK, PixelMode::CMYK),  lut({65, 2, 2}, 3, PixelMode::RGB, PixelMode::RGB),
        lut({2, 2, 2}, 4, PixelMode::RGB, PixelMode::RGB),    // four values into three channels: declined
    };
    for (const PipelineOp& op : ops) {
        // The callback ignores the size and mode it is given and returns the same operation,
        // captured by copy. The predicate passed beside it tells the helper which combinations the
        // SIMD side should accept.
        const zarvel::test::SimdOpsFor one = [op](auto, auto, const auto&) { return std::vector<PipelineOp>{op}; };
        zarvel::test::expect_simd_matches_cpu(one, &zarvel::test::simd_admits_first);
        zarvel::test::expect_simd_pinned_matches_cpu(one, &zarvel::test::simd_admits_first);
    }
}

TEST(SimdColor3DLut, FixedPointAndRefusals) {
    EXPECT_EQ(cp::pool_cpu::ops::color3dlut_scale(2), 1028u);
    // 255 * 1028 is 262140, which is 4 short of 2^18. Shifted right by 3 it gives 32767, the
    // largest 15-bit fraction, so the brightest input stays just below the next step and does not
    // wrap to 0.
    EXPECT_EQ((255u * 1028u >> 3) & 0x7FFF, 32767u);
    // 16320 is 255 * 64: table values carry six fractional bits, which the final shift by 6
    // removes.
    EXPECT_EQ(cp::pool_cpu::ops::color3dlut_quantise(1.0), 16320);
    // Every table value 1.0 or more gives 255, every negative one 0.
    auto table = std::vector<double>(24);
    // 24 entries are eight nodes of three values. A channel has the same value at all nodes, so
    // interpolation can't change it and the expected output holds for whatever pixels the random
    // image has.
    for (std::size_t i = 0; i < 24; ++i) table[i] = i % 3 == 0 ? 1.5 : i % 3 == 1 ? -0.25 : 0.5;
    const PipelineOp op = PipelineOp::Color3DLut{.size = {2, 2, 2}, .channels = 3, .source_mode = PixelMode::RGB,
                                                 .target_mode = PixelMode::RGB,
                                                 .table = std::make_shared<const std::vector<double>>(table)};
    const auto img = zarvel::test::random_image8(zarvel::raster::dynamic::DynamicVariant::ImageRgb8, 9, 1, 3);
    const auto out = cp::registry::registry().value()->at("Color3DLut").simd(img, op, "RGB");
    ASSERT_TRUE(out.has_value());
    for (std::size_t p = 0; p < 9; ++p) {
        EXPECT_EQ(out->as_bytes()[3 * p], 255);
        EXPECT_EQ(out->as_bytes()[3 * p + 1], 0);
        // 0.5 quantises to 8160. Adding 32, half of 64, rounds to nearest: 8192 >> 6 is 128, where
        // plain truncation would give 127.
        EXPECT_EQ(out->as_bytes()[3 * p + 2], (8160 + 32) >> 6);
    }
    const char* refused = "SIMD Color3DLut is unsupported for the validated image layout/parameters";
    // The same operation and label ran above on 9 x 1 pixels, so the refusal at 7 x 1 is due to
    // the image size alone.
    const auto small = zarvel::test::random_image8(zarvel::raster::dynamic::DynamicVariant::ImageRgb8, 7, 1, 3);
    EXPECT_EQ(cp::registry::registry().value()->at("Color3DLut").simd(small, op, "RGB").error().message(), refused);
    const auto rgbx = zarvel::test::random_image8(zarvel::raster::dynamic::DynamicVariant::ImageRgba8, 9, 1, 3);
    const auto rgba_op = lut({2, 2, 2}, 3, PixelMode::RGBA, PixelMode::RGBA);
    // These images have four channels and enough pixels, so it is the label that is refused: an
    // RGBA table is not applied to padded or premultiplied pixels.
    for (const char* label : {"RGBX", "RGBa"})
        EXPECT_EQ(cp::registry::registry().value()->at("Color3DLut").simd(rgbx, rgba_op, label).error().message(), refused);
    EXPECT_FALSE(ad::simd_layout_admits(img, lut({66, 2, 2}, 3, PixelMode::RGB, PixelMode::RGB), "RGB"));
    EXPECT_FALSE(ad::simd_layout_admits(img, lut({1, 2, 2}, 3, PixelMode::RGB, PixelMode::RGB), "RGB"));
}

TEST(SimdEffectNoise, SameBytesAndGeneratorStateAsTheCpu) {
    // Both back ends draw from this one process-wide generator, so its state must be saved,
    // rewound and compared around the two runs for them to see the same sequence.
    auto& rng = cp::pool_cpu::ops::effects::PROCESS_RNG;
    const auto img = zarvel::test::random_image8(zarvel::raster::dynamic::DynamicVariant::ImageLuma8, 13, 7, 1);
    const auto* map = cp::registry::registry().value();
    for (double sigma : {0.0, 1.0, 30.5, 1e9}) {
        const PipelineOp op = PipelineOp::EffectNoise{.sigma = sigma};
        std::uint32_t before = 0;
        {
            // The lock is released at the end of this small scope, before the operation runs, so
            // it is not held across a call that works with the same generator.
            std::lock_guard lock(rng.mutex);
            before = rng.state;
        }
        const auto cpu = map->at("EffectNoise").cpu(img, op, "L");
        std::uint32_t after = 0;
        {
            std::lock_guard lock(rng.mutex);
            after = rng.state;
            // Rewinding after noting the CPU's final state lets the SIMD run start from the same
            // point. Without it the two outputs would come from different draws.
            rng.state = before;
        }
        const auto simd = map->at("EffectNoise").simd(img, op, "L");
        ASSERT_TRUE(simd.has_value());
        EXPECT_EQ(bytes_of(*simd), bytes_of(*cpu)) << sigma;
        std::lock_guard lock(rng.mutex);
        // Equal bytes are not enough: a different number of draws would leave later users of the
        // generator on another sequence.
        EXPECT_EQ(rng.state, after) << sigma;
        if (sigma == 0.0) {
            // With sigma 0 the noise vanishes and the mid value 128 remains, whatever the source
            // image contained.
            for (auto b : simd->as_bytes()) EXPECT_EQ(b, 128);
        }
    }
    // An image without pixels is refused with the layout message and does not return an empty
    // result.
    EXPECT_EQ(map->at("EffectNoise").simd(zarvel::test::image8(0, 3, 1, {}), PipelineOp::EffectNoise{.sigma = 1.0}, "L").error().message(),
              "SIMD EffectNoise is unsupported for the validated image layout/parameters");
}

}  // namespace simd_lut_noise_test
