// The SIMD Brightness, Contrast and ColorSaturation against the CPU back end.
#include <gtest/gtest.h>

#include <vector>

#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/registry.hpp"
#include "compute/telemetry.hpp"
#include "simd_diff.hpp"

namespace simd_enhance_test {

namespace cp = zarvel::compute;
namespace ad = zarvel::compute::pool_simd::ops::adapters;
using zarvel::pipeline::PipelineOp;
using zarvel::raster::dynamic::DynamicImage;
using zarvel::test::bytes_of;
using zarvel::test::image8;
using zarvel::test::SimdMode;
using Bytes = std::vector<std::uint8_t>;
using V = zarvel::raster::dynamic::DynamicVariant;



// Each op runs alone, so a mismatch comes from one factor. The factors include the identity, zero,
// negative values that reverse the effect, and sizes far beyond the byte range, where clamping
// decides the result.
TEST(SimdEnhance, MatchesTheCpuOnEveryMode) {
    std::vector<PipelineOp> ops;
    for (double k : {1.0, 0.5, 0.29, 0.145, 2.0, 0.0, -1.0, 5e6, 1.2345678}) ops.push_back(PipelineOp::Brightness{.factor = k});
    for (double k : {1.0, 0.0, 0.37, 1.5, -2.0, 1e300}) ops.push_back(PipelineOp::Contrast{.factor = k});
    // Both zeros are listed because -0.0 compares equal to 0.0 but has a different sign bit, so a
    // test on the value and one on the bits would part ways.
    for (double k : {1.0, 0.0, -0.0, 0.37, 1.5, -2.0, 77.0, 1e300}) ops.push_back(PipelineOp::ColorSaturation{.factor = k});
    for (const PipelineOp& op : ops) {
        // `op` is captured by value and the image size is ignored, so the same op applies to every
        // layout.
        const zarvel::test::SimdOpsFor one = [op](auto, auto, const auto&) { return std::vector<PipelineOp>{op}; };
        zarvel::test::expect_simd_matches_cpu(one, &zarvel::test::simd_admits_first);
        zarvel::test::expect_simd_pinned_matches_cpu(one, &zarvel::test::simd_admits_first);
    }
}

TEST(SimdEnhance, BrightnessFollowsTheCpuTable) {
    // Every byte, on every brightness layout, at the factors where a thousandths table
    // would differ from the CPU's product.
    for (const auto& [c, mode] : {std::pair{1, "L"}, {2, "LA"}, {3, "HSV"}, {4, "RGBA"}, {4, "CMYK"}}) {
        Bytes px(256 * c);
        // i / c is the pixel index, so pixel p holds p in every channel and each channel passes
        // through all 256 values.
        for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i / c);
        const auto in = image8(256, 1, c, px);
        for (double k : {0.29, 0.145, 0.35, 0.5, 1.0 / 3.0}) {
            const PipelineOp op = PipelineOp::Brightness{.factor = k};
            const auto out = zarvel::test::run_simd_adapter(op, in, mode);
            ASSERT_TRUE(out.image.has_value()) << mode;
            EXPECT_EQ(bytes_of(*out.image), bytes_of(zarvel::test::run_cpu_executor(op, in, mode))) << mode << " " << k;
            // 256 pixels of c bytes are 16 * c blocks of 16 bytes, with nothing left over.
            EXPECT_EQ(out.record.vector_block_count, 16u * c);
        }
    }
    const auto l = image8(8, 1, 1, Bytes{100, 0, 1, 255, 100, 100, 100, 100});
    // In double precision 0.29 * 100 falls just below 29 and truncates to 28, whereas 290 * 100 /
    // 1000 in integers would give 29.
    EXPECT_EQ(zarvel::test::run_simd_adapter(PipelineOp::Brightness{.factor = 0.29}, l, "L").image->as_bytes()[0], 28);
    const auto copy = zarvel::test::run_simd_adapter(PipelineOp::Brightness{.factor = 1.0}, l, "L");
    // Factor 1 leaves every byte as it is, so the record reports a copy and not a computation.
    EXPECT_EQ(copy.record.path, "native-copy");
    // These images have the same four-byte pixels as the RGBA and CMYK ones accepted above, so the
    // mode string matters and not just the storage.
    for (const char* mode : {"RGBa", "RGBX"}) {
        const auto refused = zarvel::test::run_simd_adapter(PipelineOp::Brightness{.factor = 2.0}, image8(2, 1, 4, Bytes(8, 9)), mode);
        EXPECT_EQ(refused.image.error().message(), "SIMD Brightness is unsupported for the validated image layout/parameters");
    }
}

TEST(SimdEnhance, ContrastAndSaturationNeedEightSamples) {
    // Two RGB pixels are 6 samples, two short of the eight needed.
    const auto small = image8(2, 1, 3, Bytes{1, 2, 3, 4, 5, 6});
    EXPECT_EQ(zarvel::test::run_simd_adapter(PipelineOp::Contrast{.factor = 2.0}, small, "RGB").image.error().message(),
              "SIMD Contrast is unsupported for the validated image layout/parameters");
    EXPECT_EQ(zarvel::test::run_simd_adapter(PipelineOp::ColorSaturation{.factor = 2.0}, small, "RGB").image.error().message(),
              "SIMD ColorSaturation is unsupported for the validated image layout/parameters");
    const auto rgba = zarvel::test::random_image8(V::ImageRgba8, 3, 3, 4);
    // The factor alone is refused here: the same image is accepted with factor 0 just below.
    EXPECT_EQ(zarvel::test::run_simd_adapter(PipelineOp::ColorSaturation{.factor = 1e300}, rgba, "RGBA").image.error().message(),
              "SIMD ColorSaturation is unsupported for the validated image layout/parameters");
    // Factor 0 on RGBA: the grey with alpha, in 16-pixel chunks.
    const auto grey = zarvel::test::run_simd_adapter(PipelineOp::ColorSaturation{.factor = 0.0}, rgba, "RGBA");
    ASSERT_TRUE(grey.image.has_value());
    EXPECT_EQ(bytes_of(*grey.image), bytes_of(zarvel::test::run_cpu_executor(PipelineOp::ColorSaturation{.factor = 0.0}, rgba, "RGBA")));
    // Nine RGBA pixels are 36 bytes, which take three 16-byte blocks to cover.
    EXPECT_EQ(grey.record.vector_block_count, 3u);
    for (std::size_t p = 0; p < 9; ++p) {
        const auto* s = rgba.as_bytes().data() + 4 * p;
        // The weights add up to 65536, so white stays 255, and 0x8000 is the half that rounds to
        // nearest. Pure red gives (19595 * 255 + 32768) >> 16 = 76.
        const auto g = static_cast<std::uint8_t>((19595u * s[0] + 38470u * s[1] + 7471u * s[2] + 0x8000u) >> 16);
        EXPECT_EQ(bytes_of(*grey.image)[4 * p], g);
        // Alpha is carried over from the source and takes no part in the grey.
        EXPECT_EQ(bytes_of(*grey.image)[4 * p + 3], s[3]);
    }
}

}  // namespace simd_enhance_test
