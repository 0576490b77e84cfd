// Draw::compose_text: rendered text masks composed into every target mode. Each mode
// keeps its mode and storage, and the per-mode rules give exact bytes.

#include <gtest/gtest.h>

#include <vector>

#include "draw/mod.hpp"
#include "image/image.hpp"

namespace draw_text_test {

using namespace zarvel;

const char* const TARGETS[] = {"1", "L", "P", "LA", "La", "PA", "RGB", "HSV", "YCbCr", "LAB", "RGBA", "RGBa",
                               "RGBX", "CMYK", "I", "F", "I;16", "I;16L", "I;16B", "I;16N"};

draw::Draw context(const char* mode, std::uint32_t fill, std::optional<std::string> draw_mode = std::nullopt) {
    auto d = draw::Draw::new_(*image::Image::new_(3, 2, mode, fill), std::move(draw_mode));
    EXPECT_TRUE(d.has_value()) << mode;
    return std::move(*d);
}

TEST(DrawText, EveryModeKeepsItsModeAndSize) {
    const std::vector<std::uint8_t> mask = {0, 128, 255, 255, 1, 0};
    for (const char* mode : TARGETS) {
        auto d = context(mode, 0x40404040u);
        for (const auto& [x, y] : {std::pair{-1, -1}, {2, 1}, {0, 0}, {INT32_MAX, INT32_MIN}}) {
            ASSERT_TRUE(d.compose_text(x, y, mask, 3, 2, false, 0xC0A08060u).has_value()) << mode;
        }
        EXPECT_EQ(d.image().mode().value(), mode);
        EXPECT_EQ(d.image().size().value(), (std::pair<std::uint32_t, std::uint32_t>{3, 2}));
    }
}

struct Case {
    const char* mode;
    std::uint32_t fill;
    std::uint8_t coverage;
    draw::Ink ink;
    std::vector<std::uint8_t> first_pixel;  // tobytes() of the covered pixel
};

class DrawTextRules : public testing::TestWithParam<Case> {};

TEST_P(DrawTextRules, ComposesOnePixel) {
    const Case& c = GetParam();
    auto d = context(c.mode, c.fill);
    const std::uint8_t mask[1] = {c.coverage};
    ASSERT_TRUE(d.compose_text(0, 0, mask, 1, 1, false, c.ink).has_value());
    const auto bytes = d.image().tobytes().value();
    const std::size_t n = c.first_pixel.size();
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)), c.first_pixel);
    EXPECT_EQ(d.image().mode().value(), c.mode);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DrawTextRules,
    testing::Values(
        // "1" writes whole pixels (packed, first pixel in the top bit): any non-zero ink
        // byte is white.
        Case{"1", 0, 128, 0x80, {0x80}}, Case{"1", 255, 255, 0, {0x60}},
        Case{"L", 0, 128, 0xFF, {128}}, Case{"L", 200, 255, 7, {7}},
        // Indices never blend, and any coverage sets the ink's index.
        Case{"P", 3, 1, 9, {9}},
        Case{"LA", 0x00000050u, 128, 0xFF0000C8u, {200, 128}},
        Case{"RGB", 0xFFFFFFu, 128, 0xFF000000u, {127, 127, 127}},
        // A plain RGBA target takes the ink's colour and blends the alpha.
        Case{"RGBA", 0, 128, 0xFF3264C8u, {200, 100, 50, 128}},
        // A grey ink on CMYK is black ink only.
        Case{"CMYK", 0, 255, 0xFFFFFFFFu, {255, 0, 0, 0}},
        Case{"CMYK", 0, 255, 0xFF0000FFu, {255, 0, 0, 255}},
        // "F" and "I" take the whole ink wherever text covers.
        Case{"F", 0, 100, 0x3F800000u, {0x00, 0x00, 0x80, 0x3F}},
        Case{"I", 0, 100, 5, {5, 0, 0, 0}},
        Case{"I;16", 0, 255, 0x1234, {0x34, 0x12}},
        Case{"RGBX", 0xFF000000u, 255, 0xFF0A141Eu, {30, 20, 10, 255}}),
    [](const testing::TestParamInfo<Case>& i) { return "case" + std::to_string(i.index); });

TEST(DrawText, ColourMasksGiveTheirOwnColour) {
    const std::uint8_t mask[4] = {10, 20, 30, 255};
    for (const char* mode : {"RGB", "RGBA"}) {
        auto d = context(mode, 0xFFFFFFFFu);
        ASSERT_TRUE(d.compose_text(0, 0, mask, 1, 1, true, 0xFF000000u).has_value());
        const auto bytes = d.image().tobytes().value();
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 3), (std::vector<std::uint8_t>{10, 20, 30}))
            << mode;
    }
}

TEST(DrawText, RgbaDrawingOnRgbBlendsTowardTheInk) {
    auto d = context("RGB", 0xFFFFFFu, "RGBA");
    const std::uint8_t mask[1] = {128};
    ASSERT_TRUE(d.compose_text(0, 0, mask, 1, 1, false, 0x80000000u).has_value());
    const auto bytes = d.image().tobytes().value();
    EXPECT_EQ(bytes[0], 127);
}

TEST(DrawText, EmbeddedColourOnlyOnRgbAndRgba) {
    EXPECT_TRUE(context("RGB", 0).validate_text_options(true).has_value());
    EXPECT_TRUE(context("L", 0).validate_text_options(false).has_value());
    auto bad = context("L", 0).validate_text_options(true);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "Embedded color supported only in RGB and RGBA modes");
}

}  // namespace draw_text_test
