// Text masks: composition of glyph bitmaps (every pixel mode, pitch sign, clipping, the
// coverage build-up), colour masks, and the stroked path's stages with hand-made outlines.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "font/imagingft_mask.hpp"
#include "font/imagingft_stroke.hpp"

namespace text_mask_test {

using namespace zarvel::font::imagingft;
namespace handles = glyphmill::ffi::handles;
using Bytes = std::vector<std::uint8_t>;

// Builds a glyph record by hand, standing in for the rasterizer. The mode numbers used here are 1
// for mono, 2 for gray, 3 for gray2, 4 for gray4, 5 for lcd and 7 for bgra. left and top are whole
// pixels, while pen_x is in 1/64 pixel, so a pen of 64 moves the glyph one column. The buffer is
// always engaged, even when empty; a test for a missing one has to reset it.
RenderedBitmap bitmap(std::uint32_t mode, std::uint32_t width, std::uint32_t rows, std::int32_t pitch, Bytes buffer,
                      std::int32_t left = 0, std::int32_t top = 0, std::int32_t pen_x = 0) {
    RenderedBitmap b;
    b.bitmap.pixel_mode = mode;
    b.bitmap.width = width;
    b.bitmap.rows = rows;
    b.bitmap.pitch = pitch;
    b.bitmap.buffer = std::move(buffer);
    b.left = left;
    b.top = top;
    b.pen_x = pen_x;
    return b;
}

// Starts from an all-zero mask, so with one bitmap the result is exactly what was decoded and
// placed. x and y are the origin in 1/64 pixel. The product w * h is formed in 32 bits before the
// cast, so the sizes have to stay small.
Bytes paste(const std::vector<RenderedBitmap>& bitmaps, std::int32_t w, std::int32_t h, std::int32_t x = 0,
            std::int32_t y = 0) {
    Bytes mask(static_cast<std::size_t>(w * h), 0);
    paste_rendered_bitmaps(bitmaps, mask, w, h, x, y);
    return mask;
}

struct ModeCase {
    const char* name;
    RenderedBitmap bitmap;
    Bytes want;  // one row of 4 pixels
};

TEST(TextMaskPaste, EveryPixelModeDecodes) {
    // Worked values: gray2 0b00011011 holds 0, 1, 2, 3, and times 85 that is 0, 85, 170, 255.
    // Gray4 spreads a nibble by 17, so 0x81 gives 8 * 17 = 136 and 1 * 17 = 17. In bgra, opaque
    // black is full coverage and opaque white none. In the wrap case 4731 * 65025 / 65536 is 4694,
    // and (1 - 4694) & 0xFF leaves 171.
    const ModeCase cases[] = {
        {"mono, most significant bit first", bitmap(1, 4, 1, 1, {0b1010'0000}), {255, 0, 255, 0}},
        {"gray2, times 85", bitmap(3, 4, 1, 1, {0b00'01'10'11}), {0, 85, 170, 255}},
        {"gray4, high nibble first", bitmap(4, 4, 1, 2, {0x0F, 0x81}), {0, 255, 136, 17}},
        {"gray", bitmap(2, 4, 1, 4, {0, 1, 128, 255}), {0, 1, 128, 255}},
        {"lcd modes read as gray", bitmap(5, 4, 1, 4, {9, 8, 7, 6}), {9, 8, 7, 6}},
        {"bgra: alpha less luminance", bitmap(7, 4, 1, 16, {0, 0, 128, 128, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255}),
         {101, 0, 255, 0}},
        {"bgra wraps to the low byte", bitmap(7, 1, 1, 4, {255, 0, 0, 1}), {(1 - 4731 * 65025 / 65536) & 0xFF, 0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(paste({c.bitmap}, 4, 1), c.want) << c.name;
}

TEST(TextMaskPaste, OverlapsBuildUpCoverage) {
    const auto half = bitmap(2, 2, 1, 2, {128, 128});
    // The second bitmap has left = 1, so its 128 meets the first one's 128 in column 1. The sum is
    // reduced by the shared part: 128 + 128 - 128 * 128 / 255 = 191.7, stored as 192. Plain
    // addition would give 256 and not fit the byte. In the next check 254 over 254 comes to
    // 254.996 and becomes 255.
    EXPECT_EQ(paste({half, bitmap(2, 2, 1, 2, {128, 0}, 1)}, 3, 1), (Bytes{128, 192, 0}));
    // never beyond 255, and 255 stays 255
    EXPECT_EQ(paste({bitmap(2, 2, 1, 2, {255, 254}), bitmap(2, 2, 1, 2, {255, 254})}, 2, 1), (Bytes{255, 255}));
    // 0 leaves the byte
    EXPECT_EQ(paste({half, bitmap(2, 2, 1, 2, {0, 0})}, 2, 1), (Bytes{128, 128}));
}

TEST(TextMaskPaste, PitchSignAndPlacement) {
    // rows stored bottom-up: the last stored row is the top one
    const Bytes stored = {1, 2, 3, 4};
    EXPECT_EQ(paste({bitmap(2, 2, 2, 2, stored)}, 2, 2), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(paste({bitmap(2, 2, 2, -2, stored)}, 2, 2), (Bytes{3, 4, 1, 2}));
    // column px(X + pen) + left; row r lands on r - (px(Y) + top)
    const auto dot = bitmap(2, 1, 1, 1, {200});
    Bytes want(12, 0);
    want[1 * 4 + 2] = 200;
    // Pen 64 is one pixel and left adds another, so the column is 2. The row is 0 - (0 + -1) = 1,
    // because a larger top moves the glyph up while mask rows count down.
    EXPECT_EQ(paste({bitmap(2, 1, 1, 1, {200}, 1, -1, 64)}, 4, 3, 0, 0), want);
    // x = 96 is 1.5 pixels and rounds up to column 2. y = -33 is just past minus one half and
    // rounds to -1, which puts row 0 on row 1. One unit less in x, 95, falls to column 1 in the
    // last check, which pins the rounding boundary from both sides.
    EXPECT_EQ(paste({dot}, 4, 3, 2 * 64 - 32, -64 + 31), want) << "halves round up";
    Bytes left_of_it(12, 0);
    left_of_it[1 * 4 + 1] = 200;
    EXPECT_EQ(paste({dot}, 4, 3, 2 * 64 - 33, -64 + 31), left_of_it);
}

TEST(TextMaskPaste, ClipsAtEverySideAndReadsShortBuffersAsZero) {
    // a 3 x 3 block of 10..90, placed so that one row and one column hang off each side
    const Bytes block = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    // left = -1 and top = 1 push the first column and the first row off the mask, so reading
    // starts at 50, the centre of the block. The next line moves the block the other way, and 10,
    // its first byte, lands in the last mask pixel.
    EXPECT_EQ(paste({bitmap(2, 3, 3, 3, block, -1, 1)}, 2, 2), (Bytes{50, 60, 80, 90}));
    EXPECT_EQ(paste({bitmap(2, 3, 3, 3, block, 1, -1)}, 2, 2), (Bytes{0, 0, 0, 10}));
    // the buffer ends inside the second row
    EXPECT_EQ(paste({bitmap(2, 3, 3, 3, {1, 2, 3, 4})}, 3, 3), (Bytes{1, 2, 3, 4, 0, 0, 0, 0, 0}));
    auto no_buffer = bitmap(2, 3, 3, 3, {});
    // A missing buffer is a different state from an empty one: the vector passed above is present
    // with length 0, and reset() removes it. Both have to read as zero coverage.
    no_buffer.bitmap.buffer.reset();
    EXPECT_EQ(paste({no_buffer}, 3, 3), Bytes(9, 0));
    // far away and huge: skipped without touching memory
    constexpr auto MAX = std::numeric_limits<std::int32_t>::max();
    constexpr auto MIN = std::numeric_limits<std::int32_t>::min();
    // The sums behind the placement exceed 32 bits here. In the third tuple X + pen is 2^32 - 2,
    // which would wrap to -2 in 32 bits and round to column 0, on the mask, instead of far to the
    // right of it.
    for (const auto& [x, y, left, top, pen] :
         {std::tuple{MAX, MAX, MAX, MAX, MAX}, {MIN, MIN, MIN, MIN, MIN}, {MAX, 0, 0, 0, MAX}, {0, MIN, 0, MAX, 0}}) {
        EXPECT_EQ(paste({bitmap(2, 0xFFFFFFFF, 0xFFFFFFFF, MIN, block, left, top, pen)}, 3, 3, x, y), Bytes(9, 0));
    }
    // a mask shorter than W·H is left alone
    Bytes small(3, 0);
    paste_rendered_bitmaps(std::vector{bitmap(2, 1, 1, 1, {9})}, small, 2, 2, 0, 0);
    EXPECT_EQ(small, Bytes(3, 0));
}

// A mask's glyph records are found by a scan, then through an index; both find every glyph
// added, in order, across the change and back.
TEST(TextMaskLoads, RecordsAreFoundAcrossTheIndexThreshold) {
    LoadedGlyphs loads;
    // Looks up each glyph added so far and also the two indexes just outside the range. After a
    // pop, 1000 + count is the glyph just removed, so the second miss proves that the lookup
    // forgot it and does not merely ignore unknown numbers.
    const auto all_found = [&](std::uint32_t count) {
        for (std::uint32_t g = 0; g < count; ++g) {
            const LoadedGlyph* l = loads.find(1000 + g);
            if (!l || l->glyph_index != 1000 + g) return false;
        }
        return !loads.find(999) && !loads.find(1000 + count);
    };
    for (std::uint32_t g = 0; g < 40; ++g) {
        ASSERT_FALSE(loads.find(1000 + g));
        // add() hands back the new record, which is filled in place. Storing g in left lets a
        // later check tell whether a lookup reached the right record and not just one with a
        // matching glyph index.
        loads.add(1000 + g).left = static_cast<std::int32_t>(g);
        ASSERT_TRUE(all_found(g + 1)) << g;
    }
    EXPECT_EQ(loads.find(1000 + 33)->left, 33);
    for (std::uint32_t n = 40; n > 10; --n) {
        loads.pop_back();
        ASSERT_TRUE(all_found(n - 1)) << n;
    }
    // Ten records are left at this point, so 1000 was still findable before the clear. The miss
    // below shows that no old lookup entry survives, and adding 7 shows that the container can be
    // filled again.
    loads.clear(64);
    EXPECT_EQ(loads.size(), 0U);
    EXPECT_FALSE(loads.find(1000));
    loads.add(7);
    EXPECT_EQ(loads.find(7)->glyph_index, 7U);
}

TEST(TextMaskColour, OverCompositesWithStraightAlpha) {
    // The mask is taken by value, so each call composites onto its own copy. Its length sets the
    // width: four bytes per pixel, a single row, origin at 0.
    const auto paste_rgba = [](const std::vector<RenderedBitmap>& bitmaps, Bytes mask, std::uint64_t ink) {
        paste_rendered_bitmaps_rgba(bitmaps, mask, static_cast<std::int32_t>(mask.size() / 4), 1, 0, 0, ink);
        return mask;
    };
    // the premultiplied colour is restored; alpha 0 is skipped
    EXPECT_EQ(paste_rgba({bitmap(7, 2, 1, 8, {0, 0, 128, 128, 9, 9, 9, 0})}, Bytes(8, 0), 0),
              (Bytes{255, 0, 0, 128, 0, 0, 0, 0}));
    // coverage takes the ink (red in the low byte); 0 is skipped
    EXPECT_EQ(paste_rgba({bitmap(2, 2, 1, 2, {77, 0})}, Bytes(8, 0), 0x0000FF), (Bytes{255, 0, 0, 77, 0, 0, 0, 0}));
    EXPECT_EQ(paste_rgba({bitmap(2, 1, 1, 1, {255})}, Bytes(4, 0), 0x123456789ABCDEull), (Bytes{0xDE, 0xBC, 0x9A, 255}));
    // over a half-covered blue pixel: I = 127·128, J = 128 + 64
    EXPECT_EQ(paste_rgba({bitmap(2, 1, 1, 1, {128})}, Bytes{0, 0, 255, 128}, 0x0000FF), (Bytes{170, 0, 85, 192}));
}

TEST(TextMaskColour, GrayscaleToRgbaTakesTheInk) {
    // The top byte of the ink is ignored: alpha comes from the mask byte alone, so 1 stays 1
    // although the ink says 0xFF. Mask 0 gives four zero bytes and not the ink with alpha 0.
    EXPECT_EQ(grayscale_mask_to_rgba(Bytes{0, 1, 255}, 0xFF0000FFull),
              (Bytes{0, 0, 0, 0, 255, 0, 0, 1, 255, 0, 0, 255}));
    EXPECT_TRUE(grayscale_mask_to_rgba(Bytes{}, 1).empty());
}

TEST(StrokedMaskStages, RadiusRoundsAwayInSinglePrecision) {
    // The radius is the width times 64. 0.0078125 * 64 is exactly one half and goes to 1, and its
    // negative to -1, so ties move away from zero. NaN gives 0, and values beyond the 32-bit range
    // stop at its ends instead of wrapping.
    const std::pair<float, std::int64_t> cases[] = {
        {1.5F, 96}, {1.0F, 64}, {0.01F, 1}, {0.0078125F, 1}, {-1.5F, -96}, {-0.0078125F, -1},
        {std::nanf(""), 0}, {1e30F, INT32_MAX}, {-INFINITY, INT32_MIN},
    };
    for (const auto& [w, r] : cases) EXPECT_EQ(stroke_radius(w), r) << w;
}

// Every point gets tag 1, an on-curve point, so the outlines are plain polygons. ends holds the
// index of the last point of a contour, not a count: a square is {3}.
FT_Outline outline_of(std::initializer_list<std::pair<std::int64_t, std::int64_t>> points,
                      std::vector<std::uint16_t> ends) {
    FT_Outline o;
    for (const auto& [x, y] : points) {
        o.points.push_back({x, y});
        o.tags.push_back(1);
    }
    o.contours = std::move(ends);
    return o;
}

TEST(StrokedMaskStages, OutsideBorderByShoelaceArea) {
    // Walked clockwise with y upwards, the outside lies to the left, which is border 0. In the
    // zero-area case the two triangles measure +5000 and -5000 and cancel. The shape beyond 2^24
    // is itself clockwise, so its answer of 1 comes from the range limit and not from the area. An
    // undecided outline gives 1, but one without points gives 0.
    const std::tuple<const char*, FT_Outline, std::int32_t> cases[] = {
        {"clockwise (TrueType)", outline_of({{0, 0}, {0, 100}, {100, 100}, {100, 0}}, {3}), 0},
        {"counter-clockwise (PostScript)", outline_of({{0, 0}, {100, 0}, {100, 100}, {0, 100}}, {3}), 1},
        {"zero area", outline_of({{0, 0}, {100, 100}, {0, 100}, {0, 0}, {100, 100}, {100, 0}}, {2, 5}), 1},
        {"flat", outline_of({{0, 5}, {100, 5}, {50, 5}}, {2}), 1},
        {"no points", outline_of({}, {}), 0},
        {"no contours", outline_of({{0, 0}, {0, 100}, {100, 100}}, {}), 1},
        {"beyond 2^24", outline_of({{0, 0}, {0, 0x1000001}, {100, 100}}, {2}), 1},
        {"beyond 32 bits", outline_of({{0, 0}, {0, 0x100000000}, {100, 0}}, {2}), 1},
        {"contour end past the points", outline_of({{0, 0}, {0, 100}, {100, 100}}, {7}), 1},
        // large coordinates are shifted before the products: still clockwise
        {"large clockwise", outline_of({{-0xFFFFFF, -0xFFFFFF}, {-0xFFFFFF, 0xFFFFFF}, {0xFFFFFF, 0xFFFFFF}}, {2}), 0},
    };
    for (const auto& [name, outline, border] : cases) EXPECT_EQ(outside_border(outline), border) << name;
}

// The glyph whose stroke at radius 96 is stored by the stroker.
FT_Outline fixture_glyph() {
    FT_Outline o = outline_of({{525, 990}, {320, 384}, {731, 384}, {440, 1152}, {611, 1152}, {1038, 0}, {881, 0},
                               {779, 256}, {274, 256}, {172, 0}, {12, 0}},
                              {2, 10});
    // Replaces the plain tags set by outline_of. Bit 0 is set and bit 1 clear in all eleven
    // values, so the points still count as on-curve and the shape stays a polygon.
    o.tags = {0x3D, 0x19, 0x09, 0x19, 0x09, 0x19, 0x09, 0x19, 0x09, 0x19, 0x09};
    return o;
}

TEST(StrokedMaskStages, FixtureGlyphTakesTheStoredStroke) {
    FT_Outline stored = fixture_glyph();
    handles::fixture_stroked_outline(stored);
    FT_Outline outer = stored;
    // The outside borders lie first in the stored stroke: points 0 to 2 for the inner triangle and
    // 3 to 34 for the letter. Cutting after 35 points therefore leaves just what a filled glyph
    // should keep. Points, tags and contour ends have to be cut together.
    outer.points.resize(35);
    outer.tags.resize(35);
    outer.contours = {2, 34};
    struct Case {
        const char* name;
        float width;
        handles::FT_Vector advance;
        bool filled;
        const FT_Outline* want;  // null: anything but the stored stroke
    };
    // The stroker's own result for this glyph at radius 96 agrees with the stored one.
    const Case cases[] = {
        {"both borders at 16 px", 1.5F, {0x100000, 0}, false, &stored},
        {"both borders at another advance", 1.5F, {0x100400, 64}, false, &stored},
        {"outside border at any advance", 1.5F, {0x12345, 7}, true, &outer},
        {"another radius", 1.0F, {0x100000, 0}, false, nullptr},
        {"another radius, filled", 1.0F, {0x100000, 0}, true, nullptr},
    };
    for (const auto& c : cases) {
        // A new stroker for every case keeps one stroke's state out of the next. Width 1.5 gives
        // radius 96, the stored one, and 1.0 gives 64, which has to be computed and so must differ
        // from both stored forms.
        const handles::StrokerGuard stroker(handles::stroker_new(stroke_radius(c.width)));
        FT_Outline outline = fixture_glyph();
        ASSERT_EQ(stroke_glyph_outline(stroker.get(), outline, c.advance, c.filled), 0) << c.name;
        EXPECT_EQ(outline.flags, 1) << c.name;
        if (c.want) {
            EXPECT_EQ(outline, *c.want) << c.name;
        } else {
            EXPECT_FALSE(outline.points.empty()) << c.name;
            EXPECT_NE(outline.points, stored.points) << c.name;
            EXPECT_NE(outline.points, outer.points) << c.name;
        }
    }
}

TEST(StrokedMaskStages, FilledKeepsOnlyTheOutsideBorder) {
    const handles::StrokerGuard stroker(handles::stroker_new(64));
    const FT_Outline square = outline_of({{0, 0}, {0, 640}, {640, 640}, {640, 0}}, {3});
    // The same square in both directions: the first asks for border 0 and the reversed one for
    // border 1. Both have to end up with the larger contour, from -64 to 640 + 64 = 704; picking
    // the wrong border would give the smaller inner one.
    FT_Outline both = square, filled = square, reversed = outline_of({{0, 0}, {640, 0}, {640, 640}, {0, 640}}, {3});
    ASSERT_EQ(stroke_glyph_outline(stroker.get(), both, {}, false), 0);
    ASSERT_EQ(stroke_glyph_outline(stroker.get(), filled, {}, true), 0);
    ASSERT_EQ(stroke_glyph_outline(stroker.get(), reversed, {}, true), 0);
    EXPECT_EQ(both.contours.size(), 2U);
    ASSERT_EQ(filled.contours.size(), 1U);
    ASSERT_EQ(reversed.contours.size(), 1U);
    // the outside border reaches the radius beyond the square, whichever way it runs
    for (const FT_Outline* o : {&filled, &reversed}) {
        const auto [lo, hi] = std::ranges::minmax(o->points, {}, &handles::FT_Vector::x);
        EXPECT_EQ(lo.x, -64);
        EXPECT_EQ(hi.x, 704);
    }
    // a failing parse is the stroker's code
    FT_Outline bad = outline_of({{0, 0}, {64, 0}}, {1});
    // Tag 2 marks a cubic control point. A curve needs two of them in a row, so a single one at
    // the end cannot be parsed, and code 20, an invalid outline, comes back.
    bad.tags[1] = 2;
    EXPECT_EQ(stroke_glyph_outline(stroker.get(), bad, {}, false), 20);
    EXPECT_EQ(stroke_glyph_outline(handles::FT_Stroker{1}, both, {}, true), 6) << "unknown stroker";
}

TEST(StrokedMaskStages, RenderPlacesTheBitmapByItsControlBox) {
    glyphmill::grays::RasterScratch scratch;
    // x 96..736, y -64..576: the box's corner floors to (64, -64)
    const auto r = render_stroked_outline(outline_of({{96, -64}, {96, 576}, {736, 576}, {736, -64}}, {3}), 320, scratch);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bitmap.width, 11U);
    EXPECT_EQ(r->bitmap.rows, 10U);
    EXPECT_EQ(r->bitmap.pitch, 11);
    EXPECT_EQ(r->bitmap.pixel_mode, 2U);
    EXPECT_EQ(r->left, 1);
    EXPECT_EQ(r->top, 9);
    EXPECT_EQ(r->pen_x, 320);
    ASSERT_TRUE(r->bitmap.buffer);
    const Bytes& px = *r->bitmap.buffer;
    for (std::size_t row = 0; row < 10; ++row) {
        // half of the first and the last column is inside
        EXPECT_EQ(px[row * 11], 128) << row;
        EXPECT_EQ(px[row * 11 + 5], 255) << row;
        EXPECT_EQ(px[row * 11 + 10], 128) << row;
    }
    // an empty outline gives an empty bitmap
    const auto empty = render_stroked_outline(FT_Outline{}, 0, scratch);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->bitmap.width * empty->bitmap.rows, 0U);
    // what FreeType's outline check refuses, and boxes beyond 32 bits
    const std::pair<const char*, FT_Outline> invalid[] = {
        {"points without contours", outline_of({{0, 0}, {64, 64}}, {})},
        {"contours without points", outline_of({}, {0})},
        {"last end short of the points", outline_of({{0, 0}, {64, 0}, {64, 64}}, {1})},
        {"ends not rising", outline_of({{0, 0}, {64, 0}, {64, 64}}, {1, 1, 2})},
        {"end past the points", outline_of({{0, 0}, {64, 0}, {64, 64}}, {3, 2})},
        {"beyond 32 bits", outline_of({{0, 0}, {0x80000000, 0}, {64, 64}}, {2})},
    };
    for (const auto& [name, outline] : invalid) {
        const auto bad = render_stroked_outline(outline, 0, scratch);
        ASSERT_FALSE(bad) << name;
        EXPECT_EQ(bad.error(), 20) << name;
    }
}

}  // namespace text_mask_test
