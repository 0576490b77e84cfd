// Draw::bitmap on every target mode with every mask mode at positions that cut the
// mask on each side (the Python suite holds the values to a model); here the walk
// must stay inside both rasters and every target keep its mode and size.

#include <gtest/gtest.h>

#include "compute/mod.hpp"
#include "draw/mod.hpp"
#include "image/image.hpp"

namespace draw_bitmap_test {

using namespace zarvel;

const char* const TARGETS[] = {"1", "L", "P", "LA", "La", "PA", "RGB", "HSV", "YCbCr", "LAB", "RGBA", "RGBa",
                               "RGBX", "CMYK", "I", "F", "I;16", "I;16L", "I;16B", "I;16N"};

TEST(DrawBitmap, EveryModeKeepsItsModeAndSize) {
    for (const char* mask_mode : {"1", "L", "RGBA", "RGBa"}) {
        const auto mask = image::Image::new_(4, 3, mask_mode, 0x80808080u);
        ASSERT_TRUE(mask.has_value());
        for (const char* mode : TARGETS) {
            auto d = draw::Draw::new_(*image::Image::new_(7, 5, mode, 0x40404040u), std::nullopt);
            ASSERT_TRUE(d.has_value());
            for (const auto& [x, y] : {std::pair{-2, -1}, {5, 3}, {-4, 5}, {INT32_MAX, INT32_MIN}, {1, 1}}) {
                ASSERT_TRUE(d->bitmap(x, y, *mask, 0xC0A08060u).has_value()) << mode << " " << mask_mode;
            }
            EXPECT_EQ(d->image().mode().value(), mode) << mask_mode;
            EXPECT_EQ(d->image().size().value(), (std::pair<std::uint32_t, std::uint32_t>{7, 5}));
        }
    }
}

TEST(DrawBitmap, BlendsTowardTheInkOnlyWhereCovered) {
    auto d = draw::Draw::new_(*image::Image::new_(4, 4, "RGB", 0xFFFFFFu), std::nullopt);
    ASSERT_TRUE(d->bitmap(-3, -3, *image::Image::new_(5, 5, "L", 128), 0xFF000000u).has_value());
    const auto bytes = d->image().tobytes().value();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::size_t px = i / 3, row = px / 4, col = px % 4;
        EXPECT_EQ(bytes[i], row < 2 && col < 2 ? 127 : 255) << i;
    }
    auto bad = d->bitmap(0, 0, *image::Image::new_(1, 1, "LA", 0), std::nullopt);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "bad transparency mask");
}

// The buffer the image's pixels (a palette image's indices) lie in.
const void* pixels_at(const image::Image& im) {
    if (const auto* l = im.loaded()) return l->pixels.get();
    if (const auto* p = im.paletted()) return p->indices->data();
    return nullptr;
}

// A stamped mask and a text mask are composed into the pixels where they lie when the drawn
// image holds them alone; where another image shares them, the first label copies them once
// and the image that shared them keeps its bytes.
TEST(DrawBitmap, LabelsComposeWhereThePixelsLieAndCopySharedPixelsOnce) {
    const auto mask = image::Image::new_(4, 3, "L", 0x80808080u).value();
    const std::vector<std::uint8_t> text = {0, 128, 255, 255, 1, 0};
    for (const char* mode : TARGETS) {
        SCOPED_TRACE(mode);
        auto d = draw::Draw::new_(*image::Image::new_(7, 5, mode, 0x40404040u), std::nullopt).value();
        const auto label = [&](int k) {
            return k % 2 == 0 ? d.bitmap(k - 1, 2, mask, 0xC0A08060u) : d.compose_text(k, -1, text, 3, 2, false, 0xC0A08060u);
        };
        const auto copies = [] { return compute::testing::writable_copies(); };
        const std::uint64_t start = copies();
        const void* alone = pixels_at(d.image());
        ASSERT_NE(alone, nullptr);
        for (int k = 0; k < 4; ++k) ASSERT_TRUE(label(k).has_value()) << k;
        EXPECT_EQ(pixels_at(d.image()), alone);
        EXPECT_EQ(copies() - start, 0u);

        const image::Image other = d.image();
        const auto kept = other.tobytes().value();
        ASSERT_TRUE(label(4).has_value());
        const void* copy = pixels_at(d.image());
        EXPECT_NE(copy, alone);
        for (int k = 5; k < 8; ++k) ASSERT_TRUE(label(k).has_value()) << k;
        EXPECT_EQ(pixels_at(d.image()), copy);
        EXPECT_EQ(copies() - start, 1u);
        EXPECT_EQ(pixels_at(other), alone);
        EXPECT_EQ(other.tobytes().value(), kept);
    }
}

}  // namespace draw_bitmap_test
