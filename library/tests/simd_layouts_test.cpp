// Native byte layouts and the byte-image utilities, on both vector implementations.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "compute/pool_simd/ops/layouts.hpp"
#include "compute/cpu_features.hpp"
#include "compute/pool_simd/vec128.hpp"
#include "compute/telemetry.hpp"
#include "cpu_level_guard.hpp"
#include "raster/image_utils.hpp"

namespace simd_layouts_test {

namespace ad = zarvel::compute::pool_simd::ops::adapters;
namespace vec = zarvel::compute::pool_simd::vec;
namespace tel = zarvel::compute;
using zarvel::raster::dynamic::DynamicImage;
using V = zarvel::raster::dynamic::DynamicVariant;
using ad::OptMode;

// Unwraps the conversion result with value(), so a buffer the converter refuses ends the test here
// instead of giving a bad image. The tests below also build 0x0 images through it, from an empty
// vector.
DynamicImage bytes_image(std::uint32_t w, std::uint32_t h, std::size_t c, std::vector<std::uint8_t> px) {
    return zarvel::raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(px), c, true).value();
}
DynamicImage ramp(std::uint32_t w, std::uint32_t h, std::size_t c) {
    std::vector<std::uint8_t> px(std::size_t{w} * h * c);
    // 13 is odd, so 256 consecutive bytes are all different before the pattern repeats. A byte
    // that is moved, skipped or copied twice therefore shows up in a comparison.
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return bytes_image(w, h, c, std::move(px));
}

// One variant and mode label with the three channel counts expected for it. An empty optional
// means that the lookup must refuse the pair. narrow and copy are asked for twice, by variant and
// by shape kind, while identity_twin is asked for by shape kind only.
struct LayoutCase {
    V variant;
    OptMode mode;
    std::optional<std::uint8_t> narrow, copy, identity_twin;
};
// Labels have to match exactly: "rgb" and "RGB " are refused where "RGB" gives 3. Labels such as
// "P", "YCbCr" and "CMYK" may be copied but have no narrow layout. RGBX is the row where
// identity_twin departs from copy, so the two columns can't be merged.
const LayoutCase kLayouts[] = {
    {V::ImageLuma8, std::nullopt, 1, 1, 1},   {V::ImageLuma8, "L", 1, 1, 1},
    {V::ImageLuma8, "P", {}, 1, 1},           {V::ImageLuma8, "1", {}, 1, 1},
    {V::ImageLuma8, "l", {}, {}, {}},         {V::ImageLuma8, "LA", {}, {}, {}},
    {V::ImageLumaA8, "LA", 2, 2, 2},          {V::ImageLumaA8, "PA", {}, 2, 2},
    {V::ImageRgb8, "RGB", 3, 3, 3},           {V::ImageRgb8, "rgb", {}, {}, {}},
    {V::ImageRgb8, "RGB ", {}, {}, {}},       {V::ImageRgb8, "YCbCr", {}, 3, 3},
    {V::ImageRgb8, "HSV", {}, 3, 3},          {V::ImageRgba8, std::nullopt, 4, 4, 4},
    {V::ImageRgba8, "RGBA", 4, 4, 4},         {V::ImageRgba8, "RGBa", 4, 4, 4},
    {V::ImageRgba8, "RGBX", 4, 4, {}},        {V::ImageRgba8, "CMYK", {}, 4, 4},
    {V::ImageRgba8, "I", {}, 4, 4},           {V::ImageRgba8, "F", {}, 4, 4},
    {V::ImageLuma16, std::nullopt, {}, {}, {}}, {V::ImageLuma16, "I;16", {}, {}, {}},
    {V::ImageRgb16, "RGB", {}, {}, {}},       {V::ImageRgba32F, std::nullopt, {}, {}, {}},
};

TEST(SimdLayouts, TablesAndShapeTwins) {
    for (const auto& c : kLayouts) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.variant)) + " " + std::string(c.mode.value_or("<none>")));
        EXPECT_EQ(ad::native_byte_layout(c.variant, c.mode), c.narrow);
        EXPECT_EQ(ad::native_copy_layout(c.variant, c.mode), c.copy);
        // The shape functions see only this small number and the label, so they must reach the
        // same answers as the variant functions above from less information.
        const auto kind = ad::shape_kind(c.variant);
        EXPECT_EQ(ad::shape_native_byte_channels(kind, c.mode), c.narrow);
        EXPECT_EQ(ad::shape_native_copy_channels(kind, c.mode), c.copy);
        EXPECT_EQ(ad::shape_native_identity_copy_channels(kind, c.mode), c.identity_twin);
    }
    EXPECT_EQ(ad::shape_kind(V::ImageRgba32F), 5);
    EXPECT_EQ(ad::shape_kind(V::ImageLuma16), 4);
    // Kinds 0 to 3 stand for 1 to 4 byte channels, so kind 2 gives 3. Kinds 4 and 5, which Luma16
    // and Rgba32F map to, have no byte channel count.
    for (std::uint8_t k = 0; k < 6; ++k)
        EXPECT_EQ(ad::shape_channels(k), k < 4 ? std::optional<std::uint8_t>(k + 1) : std::nullopt);
    EXPECT_EQ(ad::shape_native_copy_channels(5, std::nullopt), std::nullopt);
}

class SimdLayoutsIsa : public ::testing::TestWithParam<vec::Isa> {
protected:
    void SetUp() override {
        using zarvel::compute::cpu_features::CpuLevel;
        // The host is checked before the level is capped. Skipping in SetUp also keeps the test
        // body from running, so a machine without SSE4.1 reports a skip and not a failure.
        if (GetParam() == vec::Isa::Sse41 && zarvel::compute::cpu_features::detected_level() < CpuLevel::Sse41)
            GTEST_SKIP() << "no SSE4.1";
        zarvel::compute::cpu_features::cap_level_for_testing(GetParam() == vec::Isa::Scalar ? CpuLevel::Plain : CpuLevel::Sse41);
        // Without this check a cap that had no effect would let both parameters run the same
        // implementation and still pass.
        ASSERT_EQ(vec::active_isa(), GetParam());
    }

private:
    // As a fixture member it is constructed before SetUp caps the level and destroyed after the
    // test body, so its lifetime encloses the change.
    zarvel::test::ScopedCpuLevel found_;
};

TEST_P(SimdLayoutsIsa, IdentityCopyNeedsSixteenExactBytes) {
    EXPECT_FALSE(ad::has_vectorized_native_identity_copy(ramp(5, 3, 1), "L"));  // 15 bytes
    EXPECT_TRUE(ad::has_vectorized_native_identity_copy(ramp(4, 4, 1), "L"));
    // The size is enough here (16 bytes), but the label is not. The answers follow the narrow
    // column of kLayouts, which is empty for "P" and 4 for "RGBX", and not the identity_twin
    // column, which has them the other way round.
    EXPECT_FALSE(ad::has_vectorized_native_identity_copy(ramp(4, 4, 1), "P"));
    EXPECT_TRUE(ad::has_vectorized_native_identity_copy(ramp(2, 2, 4), "RGBX"));
}

TEST_P(SimdLayoutsIsa, CopyImageRecordsBlocksAndTail) {
    // Telemetry is process-wide state: it is switched on and reset first so that the drained list
    // holds just the one operation begun below, and switched off again once the record has been
    // read.
    tel::set_pipeline_telemetry_enabled(true);
    tel::reset_pipeline_operation_telemetry();
    const auto src = ramp(3, 3, 3);
    tel::begin_pipeline_operation_telemetry("Copy");
    const auto out = ad::native_copy_image_bytes(src, "RGB").value();
    tel::finish_pipeline_operation_telemetry();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->variant(), V::ImageRgb8);
    EXPECT_TRUE(std::ranges::equal(out->as_bytes(), src.as_bytes()));
    const auto drained = tel::take_pipeline_telemetry();
    ASSERT_EQ(drained.operations.size(), 1u);
    EXPECT_EQ(drained.operations[0].path, "native-copy");
    // 3 x 3 x 3 is 27 bytes: one full block and a partial one make 2 blocks, and the 11 bytes of
    // the partial block are also reported as the tail.
    EXPECT_EQ(drained.operations[0].vector_block_count, 2u);
    EXPECT_EQ(drained.operations[0].scalar_tail_count, 11u);
    tel::set_pipeline_telemetry_enabled(false);

    // A label that is not accepted is not an error: the outer result holds a value, and the
    // optional inside it is empty.
    EXPECT_FALSE(ad::native_copy_image_bytes(src, "rgb").value().has_value());
    const auto f = ad::native_copy_image_bytes(ramp(7, 5, 4), "F").value();
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(std::ranges::equal(f->as_bytes(), ramp(7, 5, 4).as_bytes()));
}

TEST_P(SimdLayoutsIsa, CopyBytesCountsBlocks) {
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 33u, 100u}) {
        std::vector<std::uint8_t> s(n), d(n, 0);
        // Starting at 1 keeps all source bytes non-zero for these lengths, so a destination byte
        // that was never written stays 0 and fails the comparison.
        std::iota(s.begin(), s.end(), std::uint8_t{1});
        const auto r = ad::copy_native_bytes(s, d);
        ASSERT_TRUE(r.has_value());
        // Blocks round up and the tail is the remainder, so the two overlap: 33 bytes give 3
        // blocks and a tail of 1, and 16 bytes give 1 block and no tail.
        EXPECT_EQ(r->first, (n + 15) / 16);
        EXPECT_EQ(r->second, n % 16);
        EXPECT_EQ(s, d);
    }
    // Source and destination lengths must be equal. A longer destination is refused too, not
    // partly filled.
    std::vector<std::uint8_t> a(4), b(5);
    EXPECT_FALSE(ad::copy_native_bytes(a, b).has_value());
}

TEST_P(SimdLayoutsIsa, UniformAndZeroTests) {
    for (std::size_t c = 1; c <= 4; ++c)
        for (std::uint32_t w : {1u, 7u, 16u, 17u, 33u}) {
            std::vector<std::uint8_t> px(w * 3 * c);
            // The channels of a pixel differ (40, 41, 42, 43), so the image is uniform only when
            // whole pixels are compared. A check that compared neighbouring bytes would fail for
            // two or more channels.
            for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(40 + i % c);
            EXPECT_TRUE(ad::native_uniform_byte_image_up_to(bytes_image(w, 3, c, px), c, 1000)) << c << " " << w;
            // The last argument is an inclusive pixel limit: w * 3 pixels are refused at w * 3 - 1
            // even though they are uniform.
            EXPECT_FALSE(ad::native_uniform_byte_image_up_to(bytes_image(w, 3, c, px), c, w * 3 - 1));
            for (std::size_t at : {std::size_t{0}, px.size() / 2, px.size() - 1}) {
                auto q = px;
                // Flipping the lowest bit is the smallest possible change. At index 0 it alters
                // the first pixel itself, and at the last index it falls at the very end of the
                // data.
                q[at] ^= 1;
                if (q.size() > c) {
                    EXPECT_FALSE(ad::native_uniform_byte_image_up_to(bytes_image(w, 3, c, q), c, 1000)) << at;
                }
            }
        }
    EXPECT_FALSE(ad::native_uniform_byte_image_up_to(bytes_image(0, 0, 1, {}), 1, 10));
    EXPECT_TRUE(ad::native_uniform_byte_image_up_to(bytes_image(1, 1, 3, {9, 8, 7}), 3, 1));

    EXPECT_TRUE(ad::native_zero_byte_image(bytes_image(256, 256, 1, std::vector<std::uint8_t>(65536)), 1));
    // All bytes are zero here as well, so the refusal comes from the size: 65536 pixels pass above
    // and one more does not.
    EXPECT_FALSE(ad::native_zero_byte_image(bytes_image(65537, 1, 1, std::vector<std::uint8_t>(65537)), 1));
    EXPECT_FALSE(ad::native_zero_byte_image(bytes_image(0, 0, 1, {}), 1));
    // The channel argument has to agree with the image: this all-zero image has two channels and
    // is asked about as one.
    EXPECT_FALSE(ad::native_zero_byte_image(bytes_image(5, 7, 2, std::vector<std::uint8_t>(70)), 1));
    // With 70 bytes these positions are the first byte, the first byte after one 16-byte block,
    // and the last byte, which lies in the 6 bytes left after four blocks.
    for (std::size_t at : {0u, 16u, 69u}) {
        std::vector<std::uint8_t> px(70);
        px[at] = 1;
        EXPECT_FALSE(ad::native_zero_byte_image(bytes_image(5, 7, 2, px), 2)) << at;
    }
}

TEST_P(SimdLayoutsIsa, GatherBandAndPutAlpha) {
    for (std::size_t p : {0u, 1u, 15u, 16u, 17u, 64u, 65u, 83u}) {
        std::vector<std::uint8_t> rgb(3 * p + 2);  // two stray bytes are not a pixel
        for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 31 + 7);
        for (std::size_t b = 0; b < 3; ++b) {
            const auto g = ad::gather_rgb_channel_neon(rgb, b);
            ASSERT_EQ(g.bytes.size(), p);
            for (std::size_t i = 0; i < p; ++i) ASSERT_EQ(g.bytes[i], rgb[3 * i + b]) << p << " " << b << " " << i;
            // Unlike the byte copy, a partial block is not counted here: 83 pixels give 5 blocks
            // and a tail of 3, and 15 pixels give none and a tail of 15.
            EXPECT_EQ(g.vector_blocks, p / 16);
            EXPECT_EQ(g.scalar_tail, p % 16);
        }
        // Exact-length rows: a read or write past them shows under the sanitizers.
        std::vector<std::uint8_t> src(rgb.begin(), rgb.begin() + static_cast<std::ptrdiff_t>(3 * p)), dst(4 * p, 0);
        ad::simd_put_alpha_rgb_row(src, dst, p, 200);
        for (std::size_t i = 0; i < p; ++i) {
            ASSERT_EQ(dst[4 * i], src[3 * i]);
            ASSERT_EQ(dst[4 * i + 1], src[3 * i + 1]);
            ASSERT_EQ(dst[4 * i + 2], src[3 * i + 2]);
            ASSERT_EQ(dst[4 * i + 3], 200);
        }
    }
}

// The tests run once for each implementation with the same expected counts, so the scalar one has
// to report blocks and tails as if it worked in vectors.
INSTANTIATE_TEST_SUITE_P(Isa, SimdLayoutsIsa, ::testing::Values(vec::Isa::Scalar, vec::Isa::Sse41),
                         [](const auto& info) { return info.param == vec::Isa::Scalar ? "Scalar" : "Sse41"; });

}  // namespace simd_layouts_test
