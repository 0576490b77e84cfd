// Typed pixel buffers: construction guards, indexing and crops.

#include <gtest/gtest.h>

#include <cmath>

#include "compute/telemetry.hpp"
#include "raster/dynamic.hpp"
#include "raster/traits/pixel.hpp"
#include "raster_test_util.hpp"

namespace raster_buffer_test {

using namespace zarvel::raster;
using namespace zarvel::raster::buffer;
using zarvel::error::VekErrorKind;
using zarvel::test::ints;
using zarvel::test::make_dyn;
using dynamic::DynamicImage;
using dynamic::DynamicVariant;

// The whole sample vector is compared, so a fill that stops early or slips by one channel fails,
// not just a wrong first pixel.
TEST(ImageBuffer, FromPixelFillsEveryPixel) {
    auto b = Rgb8Buffer::from_pixel(3, 3, {{1, 2, 3}});
    ASSERT_TRUE(b);
    std::vector<int> want;
    for (int i = 0; i < 9; ++i) want.insert(want.end(), {1, 2, 3});
    EXPECT_EQ(ints(b->samples()), want);
    // Odd counts exercise the last partial doubling step.
    auto odd = Rgba16Buffer::from_pixel(7, 3, {{1, 60000, 3, 4}});
    ASSERT_TRUE(odd);
    // Rgba16 has four samples per pixel, so index 4 * i + 1 is the second channel of pixel i. Its
    // value 60000 does not fit in 8 bits, so a fill that narrowed the samples would fail here.
    for (std::size_t i = 0; i < odd->pixel_count(); ++i) EXPECT_EQ(odd->samples()[4 * i + 1], 60000);
    auto empty = Luma8Buffer::from_pixel(0, 5, {{9}});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->samples().size(), 0u);
    // A zero side is legal: the buffer holds no samples but still remembers its height of 5.
    EXPECT_EQ(empty->dimensions(), (std::pair<std::uint32_t, std::uint32_t>{0, 5}));
}

TEST(ImageBuffer, SizeGuardAndExactLengths) {
    // 16384 * 16385 is 268451840, which is 16384 above 2^28. The guard must answer with an error
    // that names the product instead of allocating.
    const auto big = Luma8Buffer::new_(16384, 16385);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind(), VekErrorKind::DimensionError);
    EXPECT_NE(big.error().message().find("268451840"), std::string::npos);
    // Rgb8 at 2 x 2 needs exactly 2 * 2 * 3 = 12 samples. One too few and one too many are both
    // refused, so from_raw neither pads nor trims.
    EXPECT_FALSE(Rgb8Buffer::from_raw(2, 2, std::vector<std::uint8_t>(11)));
    EXPECT_FALSE(Rgb8Buffer::from_raw(2, 2, std::vector<std::uint8_t>(13)));
    EXPECT_TRUE(Rgb8Buffer::from_raw(2, 2, std::vector<std::uint8_t>(12)));
    // A product that would wrap in 64 bits must not pass.
    EXPECT_FALSE(Rgba8Buffer::from_raw(0xFFFFFFFFu, 0xFFFFFFFFu, {}));
    auto z = LumaA16Buffer::new_(3, 2);
    ASSERT_TRUE(z);
    // 3 * 2 pixels with two channels give 12 samples, and new_ must hand them out zeroed.
    EXPECT_EQ(ints(z->samples()), std::vector<int>(12, 0));
}

TEST(ImageBuffer, PixelAccessIsBoundsChecked) {
    auto b = *Luma8Buffer::from_raw(3, 2, {1, 2, 3, 4, 5, 6});
    // Rows are stored one after another, so (2, 1) is sample 1 * 3 + 2 = 5, the last one.
    EXPECT_EQ(b.get_pixel(2, 1)->channels[0], 6);
    // x = 3 would land on flat index 3, which exists and holds 4. Each coordinate therefore has to
    // be checked against its own side, not just the index against the storage size.
    EXPECT_EQ(b.get_pixel(3, 0).error().kind(), VekErrorKind::InternalError);
    EXPECT_EQ(b.get_pixel(0, 2).error().kind(), VekErrorKind::InternalError);
    (*b.get_pixel_mut(1, 1))[0] = 50;
    EXPECT_EQ(ints(b.row(1)), (std::vector<int>{4, 50, 6}));
    EXPECT_FALSE(b.get_pixel_mut(0, 9));
    // Unlike get_pixel, row reports an index past the end with an empty span and no error, so
    // callers must test for emptiness.
    EXPECT_TRUE(b.row(2).empty());
}

TEST(ImageBuffer, FromFnVisitsRowByRow) {
    // The value 10 * y + x encodes both coordinates. Swapped arguments would give 0, 10, 20, 1,
    // 11, 21 instead of the expected order.
    auto b = Luma16Buffer::from_fn(3, 2, [](std::uint32_t x, std::uint32_t y) {
        return color::types::Luma<std::uint16_t>{{static_cast<std::uint16_t>(10 * y + x)}};
    });
    ASSERT_TRUE(b);
    EXPECT_EQ(ints(b->samples()), (std::vector<int>{0, 1, 2, 10, 11, 12}));
}

TEST(PixelView, ChecksTheChannelCount) {
    const std::uint8_t s[3] = {1, 2, 3};
    EXPECT_TRUE(traits::pixel::view<color::types::Rgb<std::uint8_t>>(s));
    // Three samples are more than LumaA needs, yet the view fails: the count must match exactly.
    const auto bad = traits::pixel::view<color::types::LumaA<std::uint8_t>>(s);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "LumaA expects 2 channels");
    // One channel takes the singular word in the message, so this case guards the other wording.
    EXPECT_EQ(traits::pixel::view<color::types::Luma<std::uint8_t>>(std::span(s, 2)).error().message(),
              "Luma expects 1 channel");
}

TEST(DynamicImage, ByteViews) {
    auto d = make_dyn(DynamicVariant::ImageRgb16, 2, 1, {0x0102, 0x0304, 0x0506, 0x0708, 0x090A, 0x0B0C});
    // Bytes appear in storage order, low byte first: 0x0102 becomes 2, 1.
    EXPECT_EQ(ints(d.as_bytes()), (std::vector<int>{2, 1, 4, 3, 6, 5, 8, 7, 10, 9, 12, 11}));
    // Writable bytes are refused for 16-bit samples and granted below for an 8-bit image, where a
    // byte is a whole sample.
    EXPECT_FALSE(d.as_bytes_mut());
    auto f = make_dyn(DynamicVariant::ImageRgb32F, 1, 1, {1.0, 0, 0});
    // 1.0f has the bit pattern 0x3F800000, hence 0, 0, 0x80, 0x3F.
    EXPECT_EQ(ints(f.as_bytes()), (std::vector<int>{0, 0, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0}));
    auto e = make_dyn(DynamicVariant::ImageLumaA8, 1, 1, {5, 6});
    auto m = e.as_bytes_mut();
    ASSERT_TRUE(m);
    (*m)[1] = 9;
    EXPECT_EQ(ints(e.as_bytes()), (std::vector<int>{5, 9}));
}

// One pixel in the variant's own channel order, and the four 8-bit RGBA values get_pixel must
// return for it.
struct GetPixelCase {
    DynamicVariant v;
    std::vector<double> samples;
    std::vector<int> want;
};

// Grey is copied to three channels and a missing alpha becomes 255. Rounding is by 257: 128 / 257
// is 0.498 and gives 0, 129 / 257 is 0.502 and gives 1. Floats are clamped and scaled by 255, with
// NaN going to 255.
TEST(DynamicImage, GetPixelOfEveryVariant) {
    const double nan = std::nan("");
    const std::vector<GetPixelCase> cases = {
        {DynamicVariant::ImageLuma8, {7}, {7, 7, 7, 255}},
        {DynamicVariant::ImageLumaA8, {7, 8}, {7, 7, 7, 8}},
        {DynamicVariant::ImageRgb8, {1, 2, 3}, {1, 2, 3, 255}},
        {DynamicVariant::ImageRgba8, {1, 2, 3, 4}, {1, 2, 3, 4}},
        // Here one-channel 16-bit samples narrow by rounding; the conversions saturate them.
        {DynamicVariant::ImageLuma16, {128}, {0, 0, 0, 255}},
        {DynamicVariant::ImageLuma16, {129}, {1, 1, 1, 255}},
        {DynamicVariant::ImageLuma16, {65535}, {255, 255, 255, 255}},
        {DynamicVariant::ImageLumaA16, {385, 386}, {1, 1, 1, 2}},
        {DynamicVariant::ImageRgb16, {65535, 128, 385}, {255, 0, 1, 255}},
        {DynamicVariant::ImageRgba16, {257, 514, 771, 32768}, {1, 2, 3, 128}},
        {DynamicVariant::ImageRgb32F, {0.5, -1, nan}, {128, 0, 255, 255}},
        {DynamicVariant::ImageRgba32F, {0.5, 1.5, nan, -1.0}, {128, 255, 255, 0}},
    };
    for (const auto& c : cases) {
        const auto d = make_dyn(c.v, 1, 1, c.samples);
        const auto p = d.get_pixel(0, 0);
        ASSERT_TRUE(p);
        EXPECT_EQ(std::vector<int>(p->channels.begin(), p->channels.end()), c.want) << layout(c.v).name;
        EXPECT_EQ(d.get_pixel(1, 0).error().kind(), VekErrorKind::InternalError);
    }
}

TEST(DynamicImage, IntoMovesWhenTheVariantMatches) {
    auto d = make_dyn(DynamicVariant::ImageRgba8, 1, 1, {1, 2, 3, 4});
    // The address has to be read before the move, because d gives up its storage in the next
    // statement.
    const void* storage = d.as_bytes().data();
    auto b = std::move(d).into_rgba8();
    EXPECT_EQ(static_cast<const void*>(b.samples().data()), storage);
    auto l = make_dyn(DynamicVariant::ImageLuma8, 2, 1, {9, 10});
    auto c = std::move(l).into_rgba8();
    EXPECT_EQ(ints(c.samples()), (std::vector<int>{9, 9, 9, 255, 10, 10, 10, 255}));
    auto g = make_dyn(DynamicVariant::ImageRgb8, 1, 1, {100, 150, 200});
    EXPECT_EQ(ints(std::move(g).into_luma8().samples()), (std::vector<int>{141}));
}

TEST(Telemetry, CountsBufferAllocationsOnlyWhenEnabled) {
    using namespace zarvel::compute;
    (void)take_pipeline_resource_counters();
    ASSERT_TRUE(Rgb16Buffer::new_(3, 2));
    EXPECT_EQ(take_pipeline_resource_counters().allocations, 0u);
    // Counting is off until this call, which is why the allocation above left the count at zero.
    // The drain after make_dyn then discards what the setup itself allocated.
    set_pipeline_telemetry_enabled(true);
    ASSERT_TRUE(Rgb16Buffer::new_(3, 2));
    const auto d = make_dyn(DynamicVariant::ImageLuma8, 4, 1, {1, 2, 3, 4});
    (void)take_pipeline_resource_counters();
    (void)d.to_rgba8();
    (void)d.rotate90();
    const auto c = take_pipeline_resource_counters();
    set_pipeline_telemetry_enabled(false);
    EXPECT_EQ(c.allocations, 2u);
    // The four grey pixels become 4 * 4 = 16 bytes of RGBA, and the rotated copy takes 4 bytes.
    EXPECT_EQ(c.allocated_bytes, 16u + 4u);
}

}  // namespace raster_buffer_test
