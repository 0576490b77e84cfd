// The SIMD pool's batch walk on the paths open before any adapter is registered,
// and the palette normaliser.
#include <gtest/gtest.h>

#include <vector>

#include "compute/pool_simd/mod.hpp"
#include "compute/telemetry.hpp"
#include "pipeline.hpp"
#include "raster/image_utils.hpp"

namespace {

namespace cp = zarvel::compute;
using zarvel::pipeline::PipelineOp;
using zarvel::raster::dynamic::DynamicImage;
using V = zarvel::raster::dynamic::DynamicVariant;

DynamicImage bytes_image(std::uint32_t w, std::uint32_t h, std::size_t c, std::vector<std::uint8_t> px) {
    return zarvel::raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(px), c, true).value();
}

struct Telemetry {
    Telemetry() { cp::set_pipeline_telemetry_enabled(true), cp::reset_pipeline_operation_telemetry(); }
    ~Telemetry() { cp::set_pipeline_telemetry_enabled(false); }
};

TEST(SimdPool, EmptyBatchCopiesInputWithoutRecords) {
    Telemetry on;
    const auto in = bytes_image(3, 2, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18});
    const cp::pool_simd::SimdPool pool;
    const auto out = pool.execute_batch({}, in, "RGB");
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(std::ranges::equal(out->as_bytes(), in.as_bytes()));
    EXPECT_TRUE(cp::take_pipeline_telemetry().operations.empty());
    const auto res = cp::take_pipeline_resource_telemetry();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->host_buffer_count, 1u);
    EXPECT_EQ(res->host_buffer_bytes, 18u);
    EXPECT_EQ(res->peak_live_host_bytes, 18u);
}

TEST(SimdPool, RefusedOperationRecordsUnsupported) {
    Telemetry on;
    const auto in = bytes_image(4, 4, 1, std::vector<std::uint8_t>(16, 9));
    const std::vector<PipelineOp> ops{PipelineOp::Transpose{.method = 2}, PipelineOp::Transpose{.method = 4}};
    const auto out = cp::pool_simd::SimdPool{}.execute_batch(ops, in, "L");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), "SIMD does not support Transpose for the current image layout/mode");
    const auto drained = cp::take_pipeline_telemetry();
    ASSERT_EQ(drained.operations.size(), 1u);
    EXPECT_EQ(drained.operations[0].operation, "Transpose");
    EXPECT_EQ(drained.operations[0].path, "unsupported");
}

TEST(SimdPool, PaletteNormalisation) {
    using cp::pool_simd::normalize_palette_result;
    const auto l = bytes_image(2, 1, 1, {7, 9});
    EXPECT_TRUE(std::ranges::equal(normalize_palette_result(l, "P")->as_bytes(), l.as_bytes()));
    const auto rgb = bytes_image(2, 1, 3, {10, 20, 30, 40, 50, 60});
    const auto p = normalize_palette_result(rgb, "P");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->variant(), V::ImageLuma8);
    EXPECT_EQ(std::vector<std::uint8_t>(p->as_bytes().begin(), p->as_bytes().end()), (std::vector<std::uint8_t>{10, 40}));
    const auto rgba = bytes_image(2, 1, 4, {1, 2, 3, 4, 5, 6, 7, 8});
    const auto pa = normalize_palette_result(rgba, "PA");
    ASSERT_TRUE(pa.has_value());
    EXPECT_EQ(pa->variant(), V::ImageLumaA8);
    EXPECT_EQ(std::vector<std::uint8_t>(pa->as_bytes().begin(), pa->as_bytes().end()), (std::vector<std::uint8_t>{1, 4, 5, 8}));
    const auto la = bytes_image(1, 1, 2, {3, 4});
    EXPECT_TRUE(std::ranges::equal(normalize_palette_result(la, "PA")->as_bytes(), la.as_bytes()));
    // Other labels and no label leave the result alone.
    EXPECT_EQ(normalize_palette_result(rgb, "RGB")->variant(), V::ImageRgb8);
    EXPECT_EQ(normalize_palette_result(rgb, std::nullopt)->variant(), V::ImageRgb8);
}

TEST(SimdPool, IdentityReuseNeedsConsistentBuffer) {
    EXPECT_TRUE(cp::pool_simd::transpose_identity_can_reuse(bytes_image(3, 3, 3, std::vector<std::uint8_t>(27))));
    EXPECT_TRUE(cp::pool_simd::transpose_identity_can_reuse(bytes_image(0, 0, 1, {})));
}

}  // namespace
