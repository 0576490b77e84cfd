// Text masks of real fonts: DejaVu Sans against masks built from freetype-py's bitmaps and
// stroker (tools/make_text_mask_fixtures.py), the full renderer's sizes, offsets, modes and
// errors, the object methods' shortcuts, and a colour strike.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "checked_dims.hpp"
#include "ffi/stroker.hpp"
#include "font/imagingft_mask.hpp"
#include "font.hpp"
#include "font/mod.hpp"
#include "image/io.hpp"

namespace text_mask_font_test {

using namespace zarvel;
using namespace zarvel::font;
using imagingft::TextMask;
using Bytes = std::vector<std::uint8_t>;

// Tests that need this font skip when it is missing, so a machine without it reports skips rather
// than failures.
constexpr const char* DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Loads face index 0 at the given size from a file of up to 512 MiB (512 << 20 bytes). The result
// owns the font, so callers keep it alive for as long as they use the reference taken from it.
Result<FreeTypeFont> open_font(const char* path, float size) {
    // As ImageFont.truetype reads a path: an sfnt file is read on demand.
    auto bytes = image::read_font_file(path, std::uint64_t{512} << 20, &glyphmill::font::Font::may_open_as_face,
                                       &glyphmill::font::Font::may_read_on_demand);
    // Whatever made the read fail, the caller gets this one message, which OPEN_OR_SKIP then
    // prints as the skip reason. Errors from the load below pass through unchanged.
    if (!bytes) return std::unexpected(error::value_error(std::string(path) + " is not installed"));
    return imagingft::load_truetype_with_index(std::move(*bytes), 0, std::nullopt, std::nullopt, nullptr, size);
}

// Skips when a Debian font is not installed.
#define OPEN_OR_SKIP(var, path, size)                                                 \
    auto var##_opened = open_font(path, size);                                        \
    if (!var##_opened) GTEST_SKIP() << path << ": " << var##_opened.error().display(); \
    FreeTypeFont& var = *var##_opened

// Two hex digits make one byte, so "48e9" gives 0x48, 0xE9. An empty string gives no bytes, a lone
// last digit is dropped by the division, and stoi throws when a pair does not start with a hex
// digit.
Bytes from_hex(const std::string& hex) {
    Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

// Fixture text is stored as hex because the fields are split on white space: a space in the text
// would otherwise end the field early.
std::string text_of(const std::string& hex) {
    const Bytes b = from_hex(hex);
    return {b.begin(), b.end()};
}

// Replays one fixture line per case. A line starts with kind, size and flags, and the kind decides
// which fields follow. The extraction order must match the order in which the fixture file was
// written.
TEST(TextMaskFont, MasksEqualTheFreetypeModel) {
    std::ifstream f(std::string(ZARVEL_FONT_FIXTURES) + "/text_masks/dejavu_text_masks.txt");
    // A missing fixture file fails the test, while a missing font on the next line only skips it.
    ASSERT_TRUE(f);
    if (!std::filesystem::exists(DEJAVU)) GTEST_SKIP() << DEJAVU << " is not installed";
    int cases = 0;
    // The count goes up after each line that runs to its end. A failed ASSERT leaves the whole
    // test, so later lines are not tried.
    for (std::string line; std::getline(f, line); ++cases) {
        std::istringstream in(line);
        std::string kind, text_hex, mask_hex;
        float size = 0;
        std::uint32_t flags = 0;
        in >> kind >> size >> flags;
        auto font = open_font(DEJAVU, size);
        ASSERT_TRUE(font);
        if (kind == "mask") {
            double sx = 0, sy = 0;
            std::int32_t w = 0, h = 0;
            imagingft::BoxI box{};
            in >> sx >> sy >> text_hex >> w >> h >> box[0] >> box[1] >> box[2] >> box[3] >> mask_hex;
            // The expected box is compared along with the pixels, so a glyph drawn correctly but
            // measured wrongly still fails.
            const auto got = imagingft::mask_from_run_with_start_and_bbox(*font, text_of(text_hex), flags, sx, sy);
            // Only the first 60 characters label a failure. They cover the leading fields without
            // printing a whole bitmap in hex.
            ASSERT_TRUE(got) << line.substr(0, 60) << ": " << got.error().display();
            EXPECT_EQ(got->mask.width, w) << line.substr(0, 60);
            EXPECT_EQ(got->mask.height, h) << line.substr(0, 60);
            EXPECT_EQ(got->box, box) << line.substr(0, 60);
            // Compared inside EXPECT_TRUE so that a mismatch does not dump both byte vectors. The
            // mask is the last field, so when it is empty the extraction leaves mask_hex empty,
            // which stands for zero bytes.
            EXPECT_TRUE(got->mask.bytes == from_hex(mask_hex)) << line.substr(0, 60);
        } else {
            // Any kind other than "mask" is read as a stroked case, so a new kind in the fixture
            // needs its own branch before this one.
            float width = 0;
            int filled = 0;
            double sx = 0, sy = 0;
            std::int32_t w = 0, h = 0;
            in >> width >> filled >> sx >> sy >> text_hex >> w >> h >> mask_hex;
            const auto got =
                imagingft::stroked_mask_from_run(*font, text_of(text_hex), flags, width, sx, sy, filled != 0);
            ASSERT_TRUE(got) << line.substr(0, 60) << ": " << got.error().display();
            EXPECT_EQ(got->width, w) << line.substr(0, 60);
            EXPECT_EQ(got->height, h) << line.substr(0, 60);
            EXPECT_TRUE(got->bytes == from_hex(mask_hex)) << line.substr(0, 60);
        }
    }
    // Keeps an empty or cut-off fixture file from passing without having compared anything.
    EXPECT_GE(cases, 10);
    // Every stroker made by the stroked cases must have been released by now. The count is not
    // tied to a font, so a handle left by an earlier test in the same process would show up here
    // too.
    EXPECT_EQ(glyphmill::ffi::handles::stroker_registry_size(), 0U);
}

// Sets the mode alone; the other options keep their defaults.
ImageFontTextOptions with_mode(const char* mode) {
    ImageFontTextOptions o;
    o.mode = mode;
    return o;
}

// Leaves the mode at its default, which yields one byte per pixel. The size checks on stroked
// masks below rely on that.
ImageFontTextOptions with_stroke(float width) {
    ImageFontTextOptions o;
    o.stroke_width = width;
    return o;
}

// Empty text has no glyph box, so the mask size comes from the stroke alone: twice the width,
// rounded up. A width of 2 gives side 4, and 0.25 gives 0.5, which becomes 1.
TEST(TextMaskFont, EmptyTextSizes) {
    // The macro expands to several statements and its skip returns from the enclosing function, so
    // it belongs in a test body. The font is a reference into font_opened, which lives until the
    // end of the same scope.
    OPEN_OR_SKIP(font, DEJAVU, 20);
    const auto plain = imagingft::getmask2(font, "");
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::tie(plain->width, plain->height, plain->x, plain->y), std::make_tuple(0, 0, 0, 0));
    EXPECT_TRUE(plain->bytes.empty());
    const std::tuple<const char*, ImageFontTextOptions, std::int32_t> cases[] = {
        {"no stroke", with_mode("L"), 0},
        {"stroke 2", with_stroke(2.0F), 4},
        {"stroke 0.5", with_stroke(0.5F), 1},
        {"stroke 0.25", with_stroke(0.25F), 1},
    };
    for (const auto& [name, options, side] : cases) {
        const auto m = imagingft::getmask2_with_options(font, "", options);
        ASSERT_TRUE(m) << name;
        EXPECT_EQ(m->width, side) << name;
        EXPECT_EQ(m->height, side) << name;
        // The pixels exist but are all zero: stroking nothing leaves a blank square, not an empty
        // buffer.
        EXPECT_EQ(m->bytes, Bytes(static_cast<std::size_t>(side * side), 0)) << name;
    }
    // the anchored box (0, 0, 0, 0) moved by the stroke: floor(-2) and floor(-2)
    EXPECT_EQ(std::make_pair(imagingft::getmask2_with_options(font, "", with_stroke(2.0F))->x,
                             imagingft::getmask2_with_options(font, "", with_stroke(2.0F))->y),
              std::make_pair(-2, -2));
    // a negative side is refused; a huge one meets the pixel limit instead of allocating
    const auto negative = imagingft::getmask2_with_options(font, "", with_stroke(-1.0F));
    // Width -1 would give sides of -2.
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error().message(), "bad image size");
    const auto huge = imagingft::getmask2_with_options(font, "", with_stroke(1e5F));
    ASSERT_FALSE(huge);
    // Width 1e5 gives sides of 200,000, or 40,000,000,000 pixels. That does not fit in 32 bits,
    // hence the ULL factors.
    EXPECT_EQ(huge.error().message(), checked_dims::max_pixels_error(200'000ULL * 200'000ULL).message());
}

// A one-glyph grey mask is drawn straight into the mask where the glyph fits (else its bitmap
// is pasted); the colour mask always pastes the bitmap, and its alpha is the same coverage.
TEST(TextMaskFont, OneGlyphDrawnInPlaceEqualsItsPastedBitmap) {
    for (const float size : {9.0F, 20.0F, 48.0F}) {
        // A skip here ends the whole test, not just this size.
        OPEN_OR_SKIP(font, DEJAVU, size);
        // The texts vary in shape and position: "\xC3\x85" is the UTF-8 form of an accented
        // capital, "_" lies below the baseline and the space has no ink at all.
        for (const char* text : {"A", "g", "\xC3\x85", "|", "_", "W", " "}) {
            // Covers no shift, a fractional shift and negative starts, which take room away and so
            // can push a glyph over the mask's edge.
            for (const auto& start : {std::pair{0.0, 0.0}, std::pair{0.5, 0.25}, std::pair{-2.0, -1.5},
                                      std::pair{-6.0, 0.0}}) {
                ImageFontTextOptions grey;
                grey.start = start;
                ImageFontTextOptions colour = with_mode("RGBA");
                colour.ink = 0xFFFFFF;
                colour.start = start;
                const auto gm = imagingft::getmask2_with_options(font, text, grey);
                const auto cm = imagingft::getmask2_with_options(font, text, colour);
                // Both modes must also agree on which starts are refused. The check comes first
                // because the lines below dereference both results.
                ASSERT_EQ(gm.has_value(), cm.has_value()) << text << size;
                if (!gm) continue;  // a start that leaves no room
                const TextMask& g = *gm;
                const TextMask& c = *cm;
                // Equal sizes must be settled before the loop below, which uses the grey pixel
                // index to address the colour bytes.
                ASSERT_EQ(std::tie(g.width, g.height, g.x, g.y), std::tie(c.width, c.height, c.x, c.y)) << text << size;
                Bytes alpha(g.bytes.size());
                // Alpha is the last of four bytes per pixel, so pixel 2 is read from byte 4 * 2 +
                // 3 = 11.
                for (std::size_t i = 0; i < alpha.size(); ++i) alpha[i] = c.bytes[4 * i + 3];
                EXPECT_EQ(g.bytes, alpha) << text << " " << size << " " << start.first;
            }
        }
    }
}

TEST(TextMaskFont, StartWidensTheMaskAndMovesTheGlyphs) {
    OPEN_OR_SKIP(font, DEJAVU, 20);
    const auto plain = imagingft::getmask2(font, "Hi");
    const auto moved = imagingft::getmask2_with_start(font, "Hi", 0.5, 0.25);
    ASSERT_TRUE(plain && moved);
    // A fractional start is rounded up to a whole extra pixel on each axis: 0.5 and 0.25 both add
    // 1. The reported offset stays that of the plain mask, because the shift is inside the bitmap.
    EXPECT_EQ(moved->width, plain->width + 1);
    EXPECT_EQ(moved->height, plain->height + 1);
    EXPECT_EQ(std::tie(moved->x, moved->y), std::tie(plain->x, plain->y));
    // whole-pixel starts shift the same bitmaps
    const auto shifted = imagingft::getmask2_with_start(font, "Hi", 2.0, 1.0);
    ASSERT_TRUE(shifted);
    ASSERT_EQ(shifted->width, plain->width + 2);
    for (std::int32_t r = 0; r < plain->height; ++r) {
        for (std::int32_t c = 0; c < plain->width; ++c) {
            // Start (2, 1) moves each pixel two columns right and one row down, so the plain pixel
            // (0, 0) is found at index shifted->width + 2.
            ASSERT_EQ(shifted->bytes[static_cast<std::size_t>((r + 1) * shifted->width + c + 2)],
                      plain->bytes[static_cast<std::size_t>(r * plain->width + c)]);
        }
    }
    // NaN widens nothing
    const auto nan = imagingft::getmask2_with_start(font, "Hi", NAN, NAN);
    ASSERT_TRUE(nan);
    EXPECT_EQ(std::tie(nan->width, nan->height), std::tie(plain->width, plain->height));
    // a start that turns a side negative, and one that asks for too many pixels
    const std::tuple<double, double, const char*> bad[] = {
        {-1e9, 0.0, "bad image size"}, {0.0, -1e9, "bad image size"},
        {1e9, 1e9, nullptr},
    };
    for (const auto& [x, y, message] : bad) {
        const auto m = imagingft::getmask2_with_start(font, "Hi", x, y);
        ASSERT_FALSE(m) << x << " " << y;
        if (message) {
            EXPECT_EQ(m.error().message(), message);
        } else {
            EXPECT_EQ(m.error().kind(), error::VekErrorKind::DimensionError);
        }
    }
}

TEST(TextMaskFont, ModesAndInk) {
    OPEN_OR_SKIP(font, DEJAVU, 18);
    const auto mono = imagingft::getmask2_with_options(font, "Wave", with_mode("1"));
    ASSERT_TRUE(mono);
    EXPECT_TRUE(std::ranges::all_of(mono->bytes, [](std::uint8_t v) { return v == 0 || v == 255; }));
    // Without this, a blank mask would pass the check above, since zero is an allowed value.
    EXPECT_TRUE(std::ranges::count(mono->bytes, 255) > 0);
    auto red = with_mode("RGBA");
    // Red is the lowest byte of the ink, so 0x0000FF becomes the pixel bytes 255, 0, 0.
    red.ink = 0x0000FF;
    const auto rgba = imagingft::getmask2_with_options(font, "Wave", red);
    // The grey run serves as the reference coverage: each of its bytes must turn up as the alpha
    // of one RGBA pixel.
    const auto gray = imagingft::mask_from_run_with_start(font, "Wave", imagingft::FT_LOAD_COLOR, 0, 0);
    ASSERT_TRUE(rgba && gray);
    ASSERT_EQ(rgba->bytes.size(), gray->bytes.size() * 4);
    for (std::size_t i = 0; i < gray->bytes.size(); ++i) {
        const std::uint8_t v = gray->bytes[i];
        // Coverage goes into alpha and does not scale the colour: 128 gives (255, 0, 0, 128). A
        // pixel without coverage stays all zero and does not carry the ink.
        const Bytes want = v ? Bytes{255, 0, 0, v} : Bytes{0, 0, 0, 0};
        ASSERT_EQ(Bytes(rgba->bytes.begin() + 4 * i, rgba->bytes.begin() + 4 * i + 4), want) << i;
    }
    // a stroke in RGBA comes as the grey stroke in the ink
    auto stroked = red;
    stroked.stroke_width = 1.0F;
    const auto s_rgba = imagingft::getmask2_with_options(font, "Wave", stroked);
    // Only the mode changes between the two calls, so a difference can only come from the colour
    // step.
    stroked.mode = "L";
    const auto s_gray = imagingft::getmask2_with_options(font, "Wave", stroked);
    ASSERT_TRUE(s_rgba && s_gray);
    EXPECT_EQ(s_rgba->bytes, imagingft::grayscale_mask_to_rgba(s_gray->bytes, 0x0000FF));
    EXPECT_EQ(std::tie(s_rgba->x, s_rgba->y), std::tie(s_gray->x, s_gray->y));
}

TEST(TextMaskFont, OffsetsFollowTheAnchoredBox) {
    // Columns are x0, y0, stroke width and the expected x, y. With a stroke, the width is
    // subtracted and a half in y goes away from zero: 5 - 1.5 = 3.5 gives 4, and -5 - 1.5 = -6.5
    // gives -7. Without one, the fraction is cut: 7.9 gives 7 and -0.5 gives 0. NaN becomes 0, and
    // 3e9 is held at INT32_MAX.
    const std::tuple<float, float, float, std::int32_t, std::int32_t> cases[] = {
        {0.0F, -5.0F, 1.5F, -2, -7}, {0.0F, 5.0F, 1.5F, -2, 4}, {0.0F, 1.5F, 1.5F, -2, 0},
        {-0.5F, -0.5F, 0.0F, 0, 0},  {7.9F, -7.9F, 0.0F, 7, -7}, {NAN, 3e9F, 0.0F, 0, INT32_MAX},
    };
    for (const auto& [x0, y0, w, x, y] : cases) {
        EXPECT_EQ(imagingft::mask_offset(x0, y0, w), std::make_pair(x, y)) << x0 << " " << y0 << " " << w;
    }
    OPEN_OR_SKIP(font, DEJAVU, 20);
    auto anchored = with_stroke(1.5F);
    anchored.anchor = "ls";
    // Measured without embedded bitmaps, because a stroke works on outlines. The unstroked half of
    // the test measures with flags 0 instead.
    const auto box = imagingft::bbox_from_run_with_flags(font, "Hx", imagingft::FT_LOAD_NO_BITMAP);
    const auto m = imagingft::getmask2_with_options(font, "Hx", anchored);
    ASSERT_TRUE(box && m);
    // The ascender is in 64ths of a pixel, and adding 32 before the shift rounds to the nearest
    // pixel: 1200 is 18.75 pixels, and 1232 >> 6 gives 19.
    const std::int32_t ascent = (font.size_metrics.ascender + 32) >> 6;
    EXPECT_EQ(m->x, (*box)[0] - 2);
    EXPECT_EQ(m->y, (*box)[1] - ascent - 2);  // negative: rounded away from zero
    // without a stroke: the anchored corner, truncated
    auto middle = with_mode("L");
    middle.anchor = "mm";
    const auto plain_box = imagingft::bbox_from_run_with_flags(font, "Hx", 0);
    const auto plain = imagingft::getmask2_with_options(font, "Hx", middle);
    ASSERT_TRUE(plain_box && plain);
    // An "mm" anchor can put the corner on a fraction of a pixel, so the casts below cut it toward
    // zero just as the renderer is expected to.
    const auto corner = imagingft::anchored_bbox(font, *plain_box, std::string("mm"), false);
    ASSERT_TRUE(corner);
    EXPECT_EQ(plain->x, static_cast<std::int32_t>((*corner)[0]));
    EXPECT_EQ(plain->y, static_cast<std::int32_t>((*corner)[1]));
}

// Each case breaks a single option on otherwise valid text, so the kind and message show which
// check refused it.
TEST(TextMaskFont, RefusalsComeBeforeAnyGlyph) {
    OPEN_OR_SKIP(font, DEJAVU, 20);
    ImageFontTextOptions rtl;
    rtl.direction = "rtl";
    ImageFontTextOptions number;
    // Stands for a start given as a single number instead of a pair.
    number.start_type_flag = true;
    ImageFontTextOptions anchor = with_mode("L");
    anchor.anchor = "xy";
    const std::tuple<const char*, ImageFontTextOptions, error::VekErrorKind, const char*> cases[] = {
        {"direction", rtl, error::VekErrorKind::UnsupportedLibraqm, ""},
        {"start not a pair", number, error::VekErrorKind::TypeError,
         "render() argument 11 must be 2-item sequence, not float"},
        {"bad anchor", anchor, error::VekErrorKind::ValueError, "bad anchor specified: xy"},
    };
    for (const auto& [name, options, kind, message] : cases) {
        const auto m = imagingft::getmask2_with_options(font, "Hi", options);
        ASSERT_FALSE(m) << name;
        EXPECT_EQ(m.error().kind(), kind) << name;
        EXPECT_EQ(m.error().message(), message) << name;
    }
    const std::string too_long(1'000'001, 'a');
    // The options here are refused as well, so getting the length message shows that the text
    // length is checked before the direction.
    EXPECT_EQ(imagingft::getmask2_with_options(font, too_long, rtl).error().message(), "too many characters in string");
    EXPECT_EQ(imagingft::getmask(font, too_long).error().message(), "too many characters in string");
}

TEST(TextMaskFont, StrokedMaskSizeAndRelease) {
    OPEN_OR_SKIP(font, DEJAVU, 20);
    for (const bool filled : {false, true}) {
        // Stroke 2 adds 2 pixels on each side, 4 per axis. A start of 0.5 makes that 4.5, rounded
        // up to 5, hence the extra 1. Filling must not change the size.
        for (const auto& [sx, sy, extra] : {std::tuple{0.0, 0.0, 0}, {0.5, 0.5, 1}}) {
            const auto box = imagingft::bbox_from_run_with_flags(font, "H", imagingft::FT_LOAD_NO_BITMAP);
            const auto m = imagingft::stroked_mask_from_run(font, "H", 0, 2.0F, sx, sy, filled);
            ASSERT_TRUE(box && m);
            EXPECT_EQ(m->width, (*box)[2] - (*box)[0] + 4 + extra);
            EXPECT_EQ(m->height, (*box)[3] - (*box)[1] + 4 + extra);
            // Checked while the mask is still alive: the stroker must be gone once the call
            // returns, not when its result is destroyed.
            EXPECT_EQ(glyphmill::ffi::handles::stroker_registry_size(), 0U);
        }
    }
    // an error after stroking still releases the stroker
    const auto bad = imagingft::stroked_mask_from_run(font, "H", 0, 1.5F, -1e9, 0, false);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "bad image size");
    EXPECT_EQ(glyphmill::ffi::handles::stroker_registry_size(), 0U);
}

// Does not fix which widths succeed. A mask or an error is accepted for each, but a mask must have
// a buffer matching its size, and no stroker may remain in either case.
TEST(TextMaskFont, HostileStrokeWidthsEndCleanly) {
    OPEN_OR_SKIP(font, DEJAVU, 20);
    for (const float w : {1e5F, INFINITY, -INFINITY, NAN, -1.5F, 1e-30F}) {
        for (const bool filled : {false, true}) {
            ImageFontTextOptions o = with_stroke(w);
            o.stroke_filled = filled;
            const auto m = imagingft::getmask2_with_options(font, "Hg", o);
            if (m) {
                // Each side is widened before multiplying, so a large mask cannot overflow a
                // 32-bit product.
                EXPECT_EQ(m->bytes.size(), static_cast<std::size_t>(m->width) * static_cast<std::size_t>(m->height)) << w;
            }
            EXPECT_EQ(glyphmill::ffi::handles::stroker_registry_size(), 0U) << w;
        }
    }
}

TEST(TextMaskFont, ObjectShortcuts) {
    OPEN_OR_SKIP(font, DEJAVU, 16);
    // Two failed results do not count as the same, so a shortcut that fails together with its
    // reference still fails the test.
    const auto same = [](const Result<TextMask>& a, const Result<TextMask>& b) {
        return a && b && a->bytes == b->bytes && a->width == b->width && a->height == b->height && a->x == b->x &&
               a->y == b->y;
    };
    ImageFontTextOptions start;
    start.start = {0.5, 0.5};
    EXPECT_TRUE(same(font.getmask2_with_options("Hé", start), imagingft::getmask2_with_start(font, "Hé", 0.5, 0.5)));
    EXPECT_TRUE(same(font.getmask2_with_options("Hé", {}), imagingft::getmask2(font, "Hé")));
    // a non-zero ink takes the full renderer: the same grey mask
    ImageFontTextOptions ink;
    // This is 2 to the power 40: its low 32 bits are all zero, so it counts as non-zero only while
    // the ink is kept in 64 bits.
    ink.ink = 0x10000000000LL;
    EXPECT_TRUE(same(font.getmask2_with_options("Hé", ink), imagingft::getmask2(font, "Hé")));
    const auto no_offset = font.getmask_with_options("Hé", start);
    ASSERT_TRUE(no_offset);
    // getmask_with_options drops the offset and reports (0, 0), while the pixels still include the
    // widening from the start.
    EXPECT_EQ(std::tie(no_offset->x, no_offset->y), std::make_tuple(0, 0));
    EXPECT_EQ(no_offset->bytes, imagingft::getmask2_with_start(font, "Hé", 0.5, 0.5)->bytes);
    // In the bytes form each byte is one character code: the single byte 0xE9 must render like the
    // two-byte UTF-8 letter in the string.
    EXPECT_TRUE(same(font.getmask2_bytes_with_start(Bytes{'H', 0xE9}, 0, 0), imagingft::getmask2(font, "Hé")));
    // With no bytes the start is ignored: (5, 5) does not widen the mask, which stays 0 by 0.
    const auto empty = font.getmask2_bytes_with_start(Bytes{}, 5, 5);
    ASSERT_TRUE(empty);
    EXPECT_EQ(std::tie(empty->width, empty->height, empty->x, empty->y), std::make_tuple(0, 0, 0, 0));
}

TEST(TextMaskFont, ColourGlyphsKeepTheirColours) {
    // "A" has a colour strike at 16 ppem: BGRA (0, 0, 128, 128) and (0, 64, 0, 64).
    const std::string path = std::string(ZARVEL_FONT_FIXTURES) + "/text_masks/colour_strike.ttf";
    // The size has to be 16 to select the colour strike.
    OPEN_OR_SKIP(font, path.c_str(), 16);
    ImageFontTextOptions colour;
    colour.embedded_color = true;
    // A red ink makes a mix-up visible: if the ink replaced the strike's colours, the second pixel
    // would not come out green.
    colour.ink = 0x0000FF;
    const auto m = imagingft::getmask2_with_options(font, "A", colour);
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(std::tie(m->width, m->height, m->x, m->y), std::make_tuple(2, 1, 0, 12));  // ascender 13, top 1
    // The strike's colours are premultiplied and in BGRA order. Dividing by alpha turns red 128 at
    // alpha 128 into 255, and green 64 at alpha 64 into 255; alpha itself is kept.
    EXPECT_EQ(m->bytes, (Bytes{255, 0, 0, 128, 0, 255, 0, 64}));
    // the same glyph in a grey mask: alpha less its luminance share
    const auto gray = imagingft::mask_from_run_with_start(font, "A", imagingft::FT_LOAD_COLOR, 0, 0);
    ASSERT_TRUE(gray);
    // The first pixel loses 27 from its alpha, 128 - 27 = 101, and the second loses 45, 64 - 45 =
    // 19. Green weighs more than red in luminance, so it loses the larger share.
    EXPECT_EQ(gray->bytes, (Bytes{101, 19}));
    // with a stroke the outline is stroked instead
    auto stroked = colour;
    stroked.stroke_width = 1.0F;
    const auto outline = imagingft::getmask2_with_options(font, "A", stroked);
    ASSERT_TRUE(outline);
    // The strike is 2 pixels wide, so the stroked result must exceed that; its exact width is left
    // open.
    EXPECT_GT(outline->width, 2);
}

}  // namespace text_mask_font_test
