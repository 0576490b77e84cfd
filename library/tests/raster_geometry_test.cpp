// Flips, rotations and crops of the pixel buffers.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "raster/dynamic.hpp"
#include "raster_test_util.hpp"

namespace raster_geometry_test {

using zarvel::error::VekErrorKind;
using zarvel::raster::dynamic::DynamicImage;
using zarvel::raster::dynamic::DynamicVariant;
using zarvel::test::ints;
using zarvel::test::make_dyn;
using V = DynamicVariant;

// A w x h image whose every sample differs (within the sample type's range).
DynamicImage pattern(V v, std::uint32_t w, std::uint32_t h) {
    const auto& lay = zarvel::raster::dynamic::layout(v);
    std::vector<double> s;
    const std::size_t n = std::size_t{w} * h * lay.channels;
    for (std::size_t i = 0; i < n; ++i) {
        // 251 is prime, so the values repeat only after 251 samples. The largest image used here
        // has 5 * 7 * 4 = 140, so all its samples differ and a misplaced pixel is detected.
        if (lay.sample_bytes == 1) s.push_back(static_cast<double>((i * 7 + 3) % 251));
        else if (lay.sample_bytes == 2) s.push_back(static_cast<double>((i * 4099 + 5) % 65521));
        else s.push_back(static_cast<double>(i) * 0.125 - 1.0);
    }
    return make_dyn(v, w, h, s);
}

using Map = std::function<std::pair<std::uint32_t, std::uint32_t>(std::uint32_t, std::uint32_t)>;

// out(x, y) must hold exactly the bytes of in(map(x, y)), all channels together.
void expect_mapping(const DynamicImage& in, const DynamicImage& out, std::uint32_t ow, std::uint32_t oh,
                    const Map& map) {
    // Variant, dimensions and byte count are checked before any pixel is compared, since the
    // offsets below rely on them. A failed ASSERT leaves only this helper, so the calling test
    // goes on to its next operation.
    ASSERT_EQ(out.variant(), in.variant());
    ASSERT_EQ(out.dimensions(), (std::pair{ow, oh}));
    // Bytes of one whole pixel, for example 4 * 2 = 8 for Rgba16. Comparing that many at once also
    // proves the channel order within a pixel.
    const std::size_t px = std::size_t{in.channels()} * in.sample_bytes();
    const auto ib = in.as_bytes();
    const auto ob = out.as_bytes();
    ASSERT_EQ(ob.size(), std::size_t{ow} * oh * px);
    for (std::uint32_t y = 0; y < oh; ++y) {
        for (std::uint32_t x = 0; x < ow; ++x) {
            const auto [sx, sy] = map(x, y);
            // The output row is ow pixels long, the input row in.width(). The two differ for
            // quarter turns and crops, so the strides must not be shared.
            const std::size_t o = (std::size_t{y} * ow + x) * px;
            const std::size_t i = (std::size_t{sy} * in.width() + sx) * px;
            ASSERT_EQ(std::memcmp(ob.data() + o, ib.data() + i, px), 0) << "at " << x << "," << y;
        }
    }
}

class Geometry : public ::testing::TestWithParam<std::tuple<V, std::pair<std::uint32_t, std::uint32_t>>> {};

TEST_P(Geometry, EveryOperationMovesWholePixels) {
    const auto [v, size] = GetParam();
    const auto [w, h] = size;
    const auto in = pattern(v, w, h);
    // Expressions such as h - 1 - y would wrap for a zero side, but expect_mapping calls the map
    // only for existing output pixels, so an empty image never evaluates them.
    expect_mapping(in, in.flipv(), w, h, [&](auto x, auto y) { return std::pair{x, h - 1 - y}; });
    expect_mapping(in, in.fliph(), w, h, [&](auto x, auto y) { return std::pair{w - 1 - x, y}; });
    // A quarter turn swaps the sides. In a 3 x 2 image, output (0, 0) comes from (0, 1), the
    // bottom left corner, which makes this turn clockwise.
    expect_mapping(in, in.rotate90(), h, w, [&](auto x, auto y) { return std::pair{y, h - 1 - x}; });
    expect_mapping(in, in.rotate180(), w, h, [&](auto x, auto y) { return std::pair{w - 1 - x, h - 1 - y}; });
    expect_mapping(in, in.rotate270(), h, w, [&](auto x, auto y) { return std::pair{w - 1 - y, x}; });
    // Four quarter turns and two flips are the identity.
    EXPECT_EQ(in.rotate90().rotate90().rotate90().rotate90().as_bytes().size(), in.as_bytes().size());
    EXPECT_TRUE(std::ranges::equal(in.rotate90().rotate270().as_bytes(), in.as_bytes()));
    EXPECT_TRUE(std::ranges::equal(in.fliph().fliph().as_bytes(), in.as_bytes()));
    // The crop drops the top row, so at least two rows are needed for something to remain; with h
    // = 0, h - 1 would wrap. At 5 x 7 it starts at (2, 1) and is 3 x 6, reaching exactly to the
    // right and bottom edges.
    if (w >= 1 && h >= 2) {
        const std::uint32_t cw = w - w / 2, ch = h - 1;
        const auto c = in.crop_imm(w / 2, 1, cw, ch);
        ASSERT_TRUE(c);
        expect_mapping(in, *c, cw, ch, [&](auto x, auto y) { return std::pair{w / 2 + x, 1 + y}; });
    }
    // This crop also runs for the 0 x 3 and 4 x 0 images, where it must succeed with no bytes.
    const auto whole = in.crop_imm(0, 0, w, h);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(std::ranges::equal(whole->as_bytes(), in.as_bytes()));
}

// Every variant meets every size: a single pixel, unequal sides in both directions, and each side
// zero in turn.
INSTANTIATE_TEST_SUITE_P(
    AllLayouts, Geometry,
    ::testing::Combine(::testing::ValuesIn(zarvel::test::ALL_VARIANTS),
                       ::testing::Values(std::pair<std::uint32_t, std::uint32_t>{1, 1}, std::pair{3, 2},
                                         std::pair{5, 7}, std::pair{2, 9}, std::pair{0, 3}, std::pair{4, 0})),
    [](const auto& info) {
        const auto& s = std::get<1>(info.param);
        // The variant name and size together keep each generated test name unique.
        return std::string(zarvel::raster::dynamic::layout(std::get<0>(info.param)).name) + "_" +
               std::to_string(s.first) + "x" + std::to_string(s.second);
    });

TEST(Geometry, SmallGreyExample) {
    const auto in = make_dyn(V::ImageLuma8, 3, 2, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(ints(in.flipv().as_bytes()), (std::vector<int>{4, 5, 6, 1, 2, 3}));
    EXPECT_EQ(ints(in.fliph().as_bytes()), (std::vector<int>{3, 2, 1, 6, 5, 4}));
    // The input rows are 1 2 3 and 4 5 6. The result is two wide and three high: 4 1, then 5 2,
    // then 6 3.
    EXPECT_EQ(ints(in.rotate90().as_bytes()), (std::vector<int>{4, 1, 5, 2, 6, 3}));
    EXPECT_EQ(in.rotate90().dimensions(), (std::pair<std::uint32_t, std::uint32_t>{2, 3}));
    EXPECT_EQ(ints(in.rotate270().as_bytes()), (std::vector<int>{3, 6, 2, 5, 1, 4}));
    EXPECT_EQ(ints(in.rotate180().as_bytes()), (std::vector<int>{6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(ints(in.crop_imm(1, 0, 2, 2)->as_bytes()), (std::vector<int>{2, 3, 5, 6}));
    // A zero-width crop is a valid request and keeps its height of 2.
    const auto empty = in.crop_imm(1, 0, 0, 2);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->dimensions(), (std::pair<std::uint32_t, std::uint32_t>{0, 2}));
    EXPECT_EQ(empty->as_bytes().size(), 0u);
}

TEST(Geometry, EmptyImages) {
    // The sides are swapped even without pixels: 5 x 0 turns into 0 x 5.
    EXPECT_EQ(make_dyn(V::ImageRgb8, 5, 0, {}).rotate90().dimensions(), (std::pair<std::uint32_t, std::uint32_t>{0, 5}));
    EXPECT_EQ(make_dyn(V::ImageRgb8, 0, 4, {}).flipv().dimensions(), (std::pair<std::uint32_t, std::uint32_t>{0, 4}));
}

TEST(Geometry, CropOutsideTheImageIsAnErrorNotARead) {
    const auto in = make_dyn(V::ImageRgba16, 3, 2, std::vector<double>(24, 1));
    // The two huge offsets test the sum of start and size: in 32 bits 0xFFFFFFFF + 2 wraps to 1,
    // which would look as if it were inside. The other rectangles overrun by one column or row,
    // including a start exactly on the right edge.
    for (const auto& [x0, y0, w, h] : std::vector<std::array<std::uint32_t, 4>>{
             {1, 0, 3, 1}, {0, 1, 1, 2}, {3, 0, 1, 1}, {0xFFFFFFFFu, 0, 2, 1}, {0, 0xFFFFFFFFu, 1, 2}, {0, 0, 4, 2}}) {
        const auto r = in.crop_imm(x0, y0, w, h);
        ASSERT_FALSE(r) << x0 << "," << y0 << " " << w << "x" << h;
        EXPECT_EQ(r.error().kind(), VekErrorKind::InternalError);
    }
    // An empty rectangle at the far edge is inside.
    EXPECT_TRUE(in.crop_imm(3, 2, 0, 0));
}

}  // namespace raster_geometry_test
