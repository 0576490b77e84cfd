// The conversion shader on the real runtime against the CPU back end: the 8-bit
// RGB colours (every red and green level, a third of the blue ones) to YCbCr, HSV
// and F, the targets whose CPU arithmetic is float or decimal, and to LAB; and the
// sources the batch ladder does not admit yet.

#include <gtest/gtest.h>

#include "compute/pool_cpu/mod.hpp"
#include "compute/pool_cpu/ops/color.hpp"
#include "compute/registry.hpp"
#include "compute/shader_coverage.hpp"
#include "compute/telemetry.hpp"
#include "compute_test_util.hpp"
#include "gpu_diff.hpp"

namespace zarvel {
namespace gpu_convert_shader_test {

using P = pipeline::PipelineOp;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;

TEST(GpuConvert, EveryRgbColourEqualsTheCpu) {
    REQUIRE_DEVICE(d);
    // Row b of 65,536 pixels holds every (red, green) pair with blue 3b.
    constexpr std::uint32_t W = 65536, H = 86;
    std::vector<std::uint8_t> bytes(3 * std::size_t{W} * H);
    for (std::uint32_t y = 0; y < H; ++y) {
        for (std::uint32_t x = 0; x < W; ++x) {
            std::uint8_t* p = bytes.data() + 3 * (std::size_t{y} * W + x);
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(x >> 8);
            p[2] = static_cast<std::uint8_t>(3 * y);
        }
    }
    const DynamicImage all = test::image8(W, H, 3, std::move(bytes));
    for (const int target : {5, 6, 8, -1}) {
        const auto code = static_cast<std::uint8_t>(target);
        const std::vector<P> chain{target < 0 ? P(P::ConvertLab{}) : P(P::Convert{.target = code, .dither = 2})};
        const auto want = compute::pool_cpu::CpuPool{}.execute_batch(chain, all, std::nullopt);
        ASSERT_TRUE(want) << want.error().message();
        const auto got = test::gpu::run_general(*d.inner, chain, all, std::nullopt);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_TRUE(*got == *want) << "target " << target;
    }
}

TEST(GpuConvert, SourcesOutsideTheLadderEqualTheCpu) {
    REQUIRE_DEVICE(d);
    const DynamicImage rgba = test::random_image8(DynamicVariant::ImageRgba8, 17, 9, 75);
    for (const char* mode : {"CMYK", "RGBX"}) {
        for (std::uint8_t target = 0; target <= 8; ++target) {
            const std::vector<P> chain{P::Convert{.target = target, .dither = 2}};
            const auto want = compute::pool_cpu::CpuPool{}.execute_batch(chain, rgba, mode);
            ASSERT_TRUE(want) << want.error().message();
            const auto got = test::gpu::run_general(*d.inner, chain, rgba, mode);
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_TRUE(*got == *want) << mode << " to target " << int{target};
        }
    }
}

TEST(GpuConvert, PaletteRemapEqualsTheCpuInEveryByteLayout) {
    REQUIRE_DEVICE(d);
    std::vector<std::uint8_t> order(256);
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint8_t>(i * 7);
    const std::vector<P> chain{P::RemapPalette{.dest_map = std::make_shared<const std::vector<std::uint8_t>>(order)}};
    for (const DynamicVariant v : {DynamicVariant::ImageLuma8, DynamicVariant::ImageLumaA8, DynamicVariant::ImageRgb8,
                                   DynamicVariant::ImageRgba8}) {
        const DynamicImage in = test::random_image8(v, 17, 9, 3);
        using Mode = std::optional<std::string_view>;
        for (const Mode mode : {Mode{}, Mode{"P"}}) {
            if (mode && v != DynamicVariant::ImageLuma8) continue;
            // The CPU's kernel itself: its batch labels the result "P", which only one byte fits.
            const auto want = compute::registry::execute_cpu(chain[0], in, mode);
            ASSERT_TRUE(want) << want.error().message();
            const auto got = test::gpu::run_general(*d.inner, chain, in, mode);
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_TRUE(*got == *want) << static_cast<int>(v);
        }
    }
}

// A lone Convert to RGBA or Colorize of L uploads the stored bytes, one a pixel,
// and reads the transport words back, through the driver's own encoding.
TEST(GpuConvert, PackedLSourcesGoUpAsTheirStoredBytes) {
    REQUIRE_DEVICE(d);
    const P to_rgba = P::Convert{.target = 3, .dither = 2};
    const P colorize = P::Colorize{.black = {10, 20, 30}, .white = {250, 128, 3}, .black_point = 12,
                                   .mid_point = 100, .white_point = 240, .mid = std::array<std::uint8_t, 3>{9, 200, 77}};
    const std::uint32_t sizes[][2] = {{1, 1}, {7, 5}, {17, 9}, {5, 1}, {4, 4}};
    for (const P& op : {to_rgba, colorize}) {
        for (const auto& [w, h] : sizes) {
            const DynamicImage in = test::random_image8(DynamicVariant::ImageLuma8, w, h, w * 5 + h);
            const std::string variant(op.kind() == pipeline::PipelineOpKind::Convert ? "Convert" : "Colorize");
            SCOPED_TRACE(variant + " " + std::to_string(w) + "x" + std::to_string(h));
            const auto want = compute::pool_cpu::CpuPool{}.execute_batch(std::span(&op, 1), in, std::nullopt);
            ASSERT_TRUE(want) << want.error().message();
            test::TelemetryOn on;
            const bool coverage_was = compute::set_gpu_shader_coverage(true);
            const auto got = compute::pool_gpu::detail::execute_batch_with_policy_in(
                *d.gpu, std::span(&op, 1), in, std::nullopt, compute::pool_gpu::POLICY_STRICT);
            const auto coverage = compute::take_gpu_shader_coverage();
            compute::set_gpu_shader_coverage(coverage_was);
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_TRUE(*got == *want);
            ASSERT_EQ(coverage.size(), 1u);
            EXPECT_EQ(coverage[0].variant_name, variant);
            const auto record = compute::take_pipeline_resource_telemetry();
            ASSERT_TRUE(record);
            EXPECT_EQ(record->upload_bytes, (std::uint64_t{w} * h + 3) / 4 * 4);
            EXPECT_EQ(record->readback_bytes, 4 * std::uint64_t{w} * h);
        }
    }
}

}  // namespace gpu_convert_shader_test
}  // namespace zarvel
