// Paste and alpha composite: sources, colours, coordinates and placements.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "image_model_test_util.hpp"
#include "ops/crop.hpp"
#include "ops/paste.hpp"
#include "pending_op.hpp"

namespace ops_paste_test {

using namespace zarvel;
namespace ps = ops::paste;
using Bytes = std::vector<std::uint8_t>;

// Small images with hand-computed pixels check how a colour or image is turned into a paste
// source, placed by a two- or four-item box, optionally limited by a mask, and blended by alpha
// compositing. The two helpers carry most tests: one builds an image from a packed colour whose
// lowest byte is the first band, the other materialises an image and returns its bytes for
// comparison. Refusals are checked by exact message text, so rewording an error breaks these
// tests. The last test reaches paste through crop, where it is a recorded operation rather than a
// direct call.
image::Image make(const char* mode, std::uint32_t w, std::uint32_t h, std::uint32_t colour = 0) {
    auto r = image::Image::new_(w, h, mode, colour);
    EXPECT_TRUE(r) << mode;
    return std::move(*r);
}
// Returns a copy of the bytes, so the result stays valid after the image changes. The check is an
// EXPECT because gtest's ASSERT macros return without a value and cannot be used in a function
// that returns one.
Bytes pixels(const image::Image& im) {
    const auto px = im.materialized_shared();
    EXPECT_TRUE(px) << px.error().message();
    return Bytes((*px)->as_bytes().begin(), (*px)->as_bytes().end());
}

TEST(PasteColour, SolidColourTable) {
    struct Case { const char* mode; ps::PasteSource src; std::uint32_t packed; };
    // Single integers onto "RGB" are kept as the 32-bit pattern, so -5 becomes 0xFFFFFFFB.
    // Elsewhere values are clamped to a byte: 300 onto "L" gives 255 in all four bytes, and {-1,
    // 300, 5} onto "RGBA" gives 0, 255, 5 with alpha filled in as 255. "LA" repeats the grey in
    // the low three bytes and puts alpha on top, so {7, 9} is 0x09070707, while a lone 7 leaves
    // alpha 0.
    for (const Case& c : {Case{"RGB", ps::PasteSource{std::int64_t{-5}}, 0xFFFFFFFBu},
                          Case{"LA", ps::PasteSource{std::uint8_t{7}}, 0x00070707u},
                          Case{"LA", ps::PasteSource{std::array<std::uint8_t, 2>{7, 9}}, 0x09070707u},
                          Case{"L", ps::PasteSource{std::int64_t{300}}, 0xFFFFFFFFu},
                          Case{"RGBA", ps::PasteSource{std::array<std::int64_t, 3>{-1, 300, 5}}, 0xFF05FF00u}}) {
        const auto r = c.src.solid_color(c.mode);
        ASSERT_TRUE(r) << c.mode;
        // std::get throws if the result holds another alternative, so this also proves these modes
        // give packed bytes, unlike "I;16", which gives a 16-bit integer.
        EXPECT_EQ(std::get<ps::PasteSource::Packed>(*r).bytes, c.packed) << c.mode;
    }
    // An integer onto "I;16" keeps its low byte: 1000 -> 232 * 257.
    const auto i16 = ps::paste_scalar_source(1000, "I;16").solid_color("I;16");
    ASSERT_TRUE(i16);
    EXPECT_EQ(std::get<std::uint16_t>(*i16), 59624);
    struct Err { const char* mode; ps::PasteSource src; const char* message; };
    // The first value fits std::int64_t but is above the 32-bit maximum of 2147483647, and "I"
    // reports that with a general message about the argument. The tuple cases pass a wrong element
    // count for the mode, and "LAB" is refused whatever the colour.
    for (const Err& e : {Err{"I", ps::PasteSource{std::int64_t{3000000000}}, "im must be Image or color"},
                         Err{"L", ps::PasteSource{std::array<std::uint8_t, 3>{1, 2, 3}},
                             "color must be int or single-element tuple"},
                         Err{"PA", ps::PasteSource{std::array<std::uint8_t, 3>{1, 2, 3}},
                             "color must be int, or tuple of one or two elements"},
                         Err{"F", ps::PasteSource{std::array<std::uint8_t, 2>{1, 2}}, "must be real number, not tuple"},
                         Err{"RGB", ps::PasteSource{std::array<std::uint8_t, 2>{1, 2}},
                             "color must be int, or tuple of one, three or four elements"},
                         Err{"LAB", ps::PasteSource{std::uint8_t{1}}, "unsupported paste destination mode LAB"}}) {
        const auto r = e.src.solid_color(e.mode);
        ASSERT_FALSE(r) << e.mode;
        EXPECT_EQ(r.error().message(), e.message);
    }
    // Both values are one step outside the signed 32-bit range, and each end has its own message.
    EXPECT_EQ(ps::coordinate(2147483648LL).error().message(), "signed integer is greater than maximum");
    EXPECT_EQ(ps::coordinate(-2147483649LL).error().message(), "signed integer is less than minimum");
}

TEST(PasteOp, RegionsAndErrors) {
    // Empty 4-item box: a colour does nothing, an image is refused.
    image::Image dst = make("L", 4, 2);
    EXPECT_TRUE(ps::paste_impl(dst, ps::PasteSource{std::uint8_t{9}}, ps::Box{std::array<std::int32_t, 4>{1, 0, 1, 2}},
                               std::nullopt));
    EXPECT_EQ(pixels(dst), Bytes(8, 0));
    // The box is 0 wide and 2 high, so even a 1 x 1 image cannot match it.
    const auto img = ps::paste_impl(dst, ps::PasteSource{make("L", 1, 1)},
                                    ps::Box{std::array<std::int32_t, 4>{1, 0, 1, 2}}, std::nullopt);
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().message(), "images do not match");
    // A two-item box gives only the corner. A colour has no size of its own, and without a mask
    // nothing else supplies one.
    const auto no_size = ps::paste_impl(dst, ps::PasteSource{std::uint8_t{9}}, ps::Box{std::array<std::int32_t, 2>{0, 0}},
                                        std::nullopt);
    ASSERT_FALSE(no_size);
    EXPECT_EQ(no_size.error().message(), "cannot determine region size; use 4-item box");
    // The 2 x 2 mask would settle the region size, so what fails here is its mode, "I".
    const auto bad_mask = ps::paste_impl(dst, ps::PasteSource{std::uint8_t{9}}, ps::Box{std::array<std::int32_t, 2>{0, 0}},
                                         make("I", 2, 2));
    ASSERT_FALSE(bad_mask);
    EXPECT_EQ(bad_mask.error().message(), "bad transparency mask");
    // A colour through a 2 x 1 "L" mask at x = -1 reaches column 0 only; 1000 on "I;16" is 59624.
    image::Image i16 = *image::Image::frombytes_with_data("I;16", 3, 1, Bytes(6, 0));
    // The mask spans x = -1 and x = 0, and its left pixel is clipped away. At 255 it replaces the
    // pixel fully, giving 59624 = 0xE8E8, hence two equal bytes in column 0.
    ASSERT_TRUE(ps::paste_impl(i16, ps::paste_scalar_source(1000, "I;16"), ps::Box{std::array<std::int32_t, 2>{-1, 0}},
                               make("L", 2, 1, 255)));
    EXPECT_EQ(pixels(i16), (Bytes{0xE8, 0xE8, 0, 0, 0, 0}));
    EXPECT_EQ(*i16.mode(), "I;16");
    // An integer onto "LA" gives alpha 0; an "RGB" image into "RGBA" gets alpha 255.
    image::Image la = make("LA", 1, 1, 0xFF000000u);
    ASSERT_TRUE(ps::paste_impl(la, ps::PasteSource{std::uint8_t{7}}, ps::Box{std::array<std::int32_t, 4>{0, 0, 1, 1}},
                               std::nullopt));
    EXPECT_EQ(pixels(la), (Bytes{7, 0}));
    image::Image rgba = make("RGBA", 2, 1);
    ASSERT_TRUE(ps::paste_impl(rgba, ps::PasteSource{make("RGB", 1, 1, 0x030201)},
                               ps::Box{std::array<std::int32_t, 2>{1, 0}}, std::nullopt));
    EXPECT_EQ(pixels(rgba), (Bytes{0, 0, 0, 0, 1, 2, 3, 255}));
}

TEST(AlphaCompositeOp, ChecksAndPlacement) {
    image::Image rgb = make("RGB", 2, 2);
    // Both images share mode and size, so only the mode itself can be the reason for refusal.
    const auto wrong = ps::alpha_composite(rgb, make("RGB", 2, 2));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "image has wrong mode");
    image::Image la = make("LA", 2, 2);
    const auto sizes = ps::alpha_composite(la, make("LA", 2, 3));
    ASSERT_FALSE(sizes);
    EXPECT_EQ(sizes.error().message(), "images do not match");
    // (0, 0, 0, 128) over opaque white is (127, 127, 127, 255), at dest (1, 0) only.
    image::Image dst = make("RGBA", 2, 1, 0xFFFFFFFFu);
    const std::array<std::int64_t, 2> src_box{0, 0};
    // White keeps 127/255 of its weight under alpha 128: 255 * 127 / 255 = 127. The overlay is
    // smaller than the destination, so pixel 0 must stay white.
    ASSERT_TRUE(ps::alpha_composite_public(dst, make("RGBA", 1, 1, 0x80000000u), {1, 0}, src_box));
    EXPECT_EQ(pixels(dst), (Bytes{255, 255, 255, 255, 127, 127, 127, 255}));
    image::Image same = make("RGBA", 1, 1, 0xFFFFFFFFu);
    // Here the overlay covers the whole destination, and the result must be the same as for the
    // partial placement.
    ASSERT_TRUE(ps::alpha_composite_public(same, make("RGBA", 1, 1, 0x80000000u), {0, 0}, src_box));
    EXPECT_EQ(pixels(same), (Bytes{127, 127, 127, 255}));
    // Left is 1 and right is 0, so the source box runs backwards.
    const std::array<std::int64_t, 4> reversed{1, 0, 0, 1};
    EXPECT_EQ(ps::alpha_composite_public(same, same, {0, 0}, reversed).error().message(),
              "Coordinate 'right' is less than 'left'");
}

// A crop reaching outside the image is a blank canvas with the visible part
// pasted in, left pending.
TEST(PasteOp, OutsideCropIsCanvasPlusPaste) {
    const image::Image im = *image::Image::frombytes_with_data("L", 2, 2, Bytes{1, 2, 3, 4});
    // The box is 3 wide and 2 high. Only the source row {3, 4} lies inside it, and it lands at x =
    // 0 - (-1) = 1 in output row 0. Output row 1 is below the image and stays blank.
    const image::Image r = *ops::crop::crop(im, std::array<std::int32_t, 4>{-1, 1, 2, 3});
    const auto* paste = test::newest_op<pipeline::PipelineOp::Paste>(r);
    ASSERT_NE(paste, nullptr);
    EXPECT_EQ(paste->left, 1);
    EXPECT_EQ(paste->upper, 0);
    EXPECT_EQ(pixels(r), (Bytes{0, 3, 4, 0, 0, 0}));
    // 100000 * 100000 is 10000000000 pixels, so the crop is refused with an error instead of
    // returning a pending image.
    const auto bomb = ops::crop::crop(im, std::array<std::int32_t, 4>{0, 0, 100000, 100000});
    ASSERT_FALSE(bomb);
    EXPECT_EQ(bomb.error().message(),
              "Image size (10000000000 pixels) exceeds limit of 178956970 pixels, could be decompression bomb DOS "
              "attack.");
}

}  // namespace ops_paste_test
