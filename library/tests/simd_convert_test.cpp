// SIMD mode conversion, Grayscale, Colorize and ConvertLab against the CPU back end.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/registry.hpp"
#include "compute/telemetry.hpp"
#include "simd_diff.hpp"

namespace simd_convert_test {

namespace cp = zarvel::compute;
namespace ad = zarvel::compute::pool_simd::ops::adapters;
using zarvel::pipeline::PipelineOp;
using zarvel::raster::dynamic::DynamicImage;
using zarvel::test::bytes_of;
using zarvel::test::image8;
using zarvel::test::SimdMode;
using Bytes = std::vector<std::uint8_t>;
using V = zarvel::raster::dynamic::DynamicVariant;



// Runs the one operation over the whole grid of modes, widths and heights twice: first with
// fallback to the CPU allowed, then pinned to SIMD. The lambda ignores its arguments, so each grid
// point gets the same single-record list.
void differential(const PipelineOp& op) {
    const zarvel::test::SimdOpsFor one = [op](auto, auto, const auto&) { return std::vector<PipelineOp>{op}; };
    // Here a combination the adapter declines must still give the CPU's bytes, and the back end
    // recorded as used must agree with simd_admits_first.
    zarvel::test::expect_simd_matches_cpu(one, &zarvel::test::simd_admits_first);
    // Pinned, the same decline has to surface as an error beginning "SIMD ", so a silent fallback
    // can't pass.
    zarvel::test::expect_simd_pinned_matches_cpu(one, &zarvel::test::simd_admits_first);
}

TEST(SimdConvert, EveryTargetMatchesTheCpu) {
    // The range takes in targets SIMD refuses, such as 9 and 10 on "L". They still belong here
    // because the expected back end is worked out for each image.
    for (std::uint8_t t = 0; t <= 10; ++t) differential(PipelineOp::Convert{.target = t});
    const auto matrix = std::make_shared<const std::vector<double>>(std::vector<double>(12, 0.5));
    differential(PipelineOp::Convert{.target = 0, .matrix = matrix});
}

TEST(SimdConvert, GreyColorizeAndLabMatchTheCpu) {
    differential(PipelineOp::Grayscale{});
    differential(PipelineOp::Colorize{.black = {10, 20, 30}, .white = {250, 200, 100}, .black_point = 5, .mid_point = 100,
                                      .white_point = 240, .mid = std::array<std::uint8_t, 3>{90, 90, 200}});
    differential(PipelineOp::ConvertLab{});
}

// One pixel converted; its bytes.
Bytes convert1(std::uint8_t target, Bytes px, std::optional<std::string_view> mode) {
    // Read before the call below, which moves px: argument evaluation order is unspecified, so
    // px.size() there might see an emptied vector.
    const std::size_t c = px.size();
    const auto out = zarvel::test::run_simd_adapter(PipelineOp::Convert{.target = target}, image8(1, 1, c, std::move(px)), mode);
    // A refusal comes back as no bytes, which matches no expected row, so the case fails without
    // dereferencing an error.
    return out.image ? bytes_of(*out.image) : Bytes{};
}

TEST(SimdConvert, NamedValues) {
    struct Case {
        std::uint8_t target;
        Bytes in;
        const char* mode;
        Bytes out;
    };
    // Expected bytes are literals, so an error shared by both back ends still shows. For target 4,
    // "LA" (9, 200) gives K = 255 - 9 = 246 and the alpha plays no part.
    const Case cases[] = {
        {5, {255, 0, 0}, "RGB", {76, 84, 255}},   {5, {0, 255, 0}, "RGB", {149, 43, 21}},
        {5, {0, 0, 255}, "RGB", {29, 255, 107}},  {5, {0, 0, 0}, "RGB", {0, 128, 128}},
        {5, {77}, "L", {77, 128, 128}},           {6, {255, 0, 128}, "RGB", {233, 255, 255}},
        {6, {200, 100, 50}, "RGB", {14, 191, 200}}, {6, {10, 20, 30}, "RGB", {148, 170, 30}},
        {6, {7, 7, 7}, "RGB", {0, 0, 7}},         {0, {255, 0, 0}, "RGB", {76}},
        {0, {0, 0, 255}, "RGB", {29}},            {2, {0, 0, 0, 0}, "CMYK", {255, 255, 255}},
        {2, {255, 255, 255, 255}, "CMYK", {0, 0, 0}}, {3, {1, 2, 3, 4}, "RGBX", {1, 2, 3, 255}},
        {1, {1, 2, 3, 4}, "RGBX", {2, 255}},      {1, {1, 2, 3, 4}, "RGBA", {2, 4}},
        {4, {9, 200}, "LA", {0, 0, 0, 246}},      {2, {9, 200}, "LA", {9, 9, 9}},
    };
    for (const Case& c : cases) EXPECT_EQ(convert1(c.target, c.in, c.mode), c.out) << int(c.target) << " " << c.mode;
    const auto f = convert1(8, {1, 0, 0}, "RGB");
    float v = 0;
    // Must stop the test on a wrong size, since the memcpy reads four bytes.
    ASSERT_EQ(f.size(), 4u);
    std::memcpy(&v, f.data(), 4);
    EXPECT_EQ(v, 0.299f);
    // 0x437F0000 in little-endian order is exactly 255.0f, so the three weighted terms must add up
    // without rounding error.
    EXPECT_EQ(convert1(8, {255, 255, 255}, "RGB"), (Bytes{0, 0, 0x7F, 0x43}));
}

TEST(SimdConvert, SixteenBitSamplesAsStored) {
    for (const char* mode : {"I;16", "I;16L", "I;16B", "I;16N"}) {
        const DynamicImage in = *zarvel::raster::buffer::Luma16Buffer::from_raw(2, 1, std::vector<std::uint16_t>{300, 17});
        const auto l = zarvel::test::run_simd_adapter(PipelineOp::Convert{.target = 0}, in, mode);
        ASSERT_TRUE(l.image.has_value()) << mode;
        // 300 clips to 255. The 17 shows that "I;16B" isn't byte-swapped: swapped it would be 4352
        // and clip to 255 as well.
        EXPECT_EQ(bytes_of(*l.image), (Bytes{255, 17})) << mode;
        // To "CMYK" through RGB, as the CPU back end does: (255 - v) three times and K 0.
        EXPECT_EQ(bytes_of(*zarvel::test::run_simd_adapter(PipelineOp::Convert{.target = 4}, in, mode).image), (Bytes{0, 0, 0, 0, 238, 238, 238, 0}));
        EXPECT_EQ(bytes_of(*zarvel::test::run_simd_adapter(PipelineOp::Convert{.target = 3}, in, mode).image),
                  (Bytes{255, 255, 255, 255, 17, 17, 17, 255}));
    }
}

TEST(SimdConvert, BlocksRefusalsAndEmptyImages) {
    // 17 pixels is one past a 16-byte block; the output is 17 * 3 = 51 bytes.
    const auto l17 = zarvel::test::run_simd_adapter(PipelineOp::Convert{.target = 2}, zarvel::test::random_image8(V::ImageLuma8, 17, 1), "L");
    ASSERT_TRUE(l17.image.has_value());
    EXPECT_EQ(l17.image->as_bytes().size(), 51u);
    EXPECT_EQ(l17.record.vector_block_count, 2u);
    // With no pixels to convert, the result must still change storage to Rgb8.
    const auto empty = zarvel::test::run_simd_adapter(PipelineOp::Convert{.target = 2}, image8(0, 5, 1, {}), "L");
    ASSERT_TRUE(empty.image.has_value());
    EXPECT_EQ(empty.image->variant(), V::ImageRgb8);
    EXPECT_EQ(empty.record.path, "scalar-control");
    const char* refused = "SIMD Convert is unsupported for the validated image layout/parameters";
    // An empty image doesn't bypass the target check.
    EXPECT_EQ(zarvel::test::run_simd_adapter(PipelineOp::Convert{.target = 9}, image8(0, 5, 1, {}), "L").image.error().message(), refused);
    EXPECT_EQ(zarvel::test::run_simd_adapter(PipelineOp::Convert{.target = 10}, image8(2, 2, 1, Bytes(4)), "L").image.error().message(), refused);
    // Convert refuses "RGBa", while Grayscale accepts it further down.
    EXPECT_EQ(zarvel::test::run_simd_adapter(PipelineOp::Convert{.target = 0}, image8(1, 1, 4, Bytes(4)), "RGBa").image.error().message(), refused);
    // Grey weights on every value of each channel.
    Bytes px(3 * 256 * 3);
    // Pixel 3 * i + c holds i in channel c and 0 in the other two, so each weight is tested alone.
    for (std::size_t i = 0; i < 256; ++i)
        for (std::size_t c = 0; c < 3; ++c) px[3 * (3 * i + c) + c] = static_cast<std::uint8_t>(i);
    const auto grey = zarvel::test::run_simd_adapter(PipelineOp::Grayscale{}, image8(768, 1, 3, px), "RGB");
    ASSERT_TRUE(grey.image.has_value());
    // The weights sum to 65536, so the shift by 16 keeps white at 255.
    static constexpr std::uint32_t W[3] = {19595, 38470, 7471};
    // Undoes the layout above: pixel 601 is channel 1 with value 200, giving (38470 * 200 + 32768)
    // >> 16 = 117.
    for (std::size_t i = 0; i < 768; ++i)
        ASSERT_EQ(grey.image->as_bytes()[i], (W[i % 3] * (i / 3) + 32768) >> 16) << i;
    // "RGBa" (128, 0, 0, 128) is (255, 0, 0) un-premultiplied; alpha 0 keeps the stored bytes.
    const auto premul = zarvel::test::run_simd_adapter(PipelineOp::Grayscale{}, image8(2, 1, 4, Bytes{128, 0, 0, 128, 0, 0, 255, 0}), "RGBa");
    EXPECT_EQ(bytes_of(*premul.image), (Bytes{76, 29}));
    const auto cmyk = zarvel::test::run_simd_adapter(PipelineOp::Grayscale{}, image8(3, 1, 4, Bytes{0, 0, 0, 0, 0, 0, 0, 255, 255, 0, 0, 0}), "CMYK");
    // Full cyan alone becomes RGB (0, 255, 255), whose grey is 179; full K gives 0.
    EXPECT_EQ(bytes_of(*cmyk.image), (Bytes{255, 0, 179}));
}

}  // namespace simd_convert_test
