// The fit family and canvas executors: contain, cover, fit, pad, scale, expand, crop border.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "compute/pool_cpu/ops/imageops.hpp"
#include "compute/registry.hpp"
#include "compute_test_util.hpp"
#include "image/image.hpp"
#include "image_model_test_util.hpp"
#include "ops/imageops.hpp"
#include "ops/vek_resize.hpp"

namespace imageops_canvas_test {

using namespace zarvel;
namespace cops = compute::pool_cpu::ops;
namespace io = compute::pool_cpu::ops::imageops;
namespace oi = ops::imageops;
namespace rb = raster::buffer;
namespace vr = ops::vek_resize;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using P = pipeline::PipelineOp;
using Bytes = std::vector<std::uint8_t>;
using test::image8;
using test::bytes_of;
using test::random_bytes;
using error::VekErrorKind;
using image::Image;

DynamicImage random8(std::uint32_t w, std::uint32_t h, std::size_t channels, std::uint32_t seed = 1) {
    return image8(w, h, channels, random_bytes(std::size_t{w} * h * channels, seed));
}

template <class R>
void expect_error(const R& r, VekErrorKind kind, const std::string& message) {
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().kind(), kind);
    EXPECT_EQ(r.error().message(), message);
}

std::uint32_t pack(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return a | (b << 8) | (c << 16) | (d << 24);
}

// The model of a canvas: `pixel` everywhere, `src` (sw x sh) pasted at (x, y).
Bytes canvas_model(std::uint32_t w, std::uint32_t h, const Bytes& pixel, const Bytes& src, std::uint32_t sw,
                   std::uint32_t sh, std::uint32_t x, std::uint32_t y) {
    const std::size_t n = pixel.size();
    Bytes out(std::size_t{w} * h * n);
    for (std::size_t i = 0; i < out.size(); i += n) std::memcpy(out.data() + i, pixel.data(), n);
    for (std::uint32_t r = 0; r < sh; ++r) {
        std::memcpy(out.data() + (std::size_t{y + r} * w + x) * n, src.data() + std::size_t{r} * sw * n, sw * n);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Row kernels

TEST(CanvasRows, PadNativeRowFillsWholePixelsAroundTheSource) {
    const Bytes src{1, 2, 3, 4, 5, 6};  // two rows of one RGB pixel
    struct Case {
        std::uint32_t y;
        Bytes fill;
        Bytes want;
    };
    const Case cases[] = {
        // Outside the window: three whole pixels, byte 9 left as it was.
        {0, {255, 0, 0}, {255, 0, 0, 255, 0, 0, 255, 0, 0, 7}},
        {3, {255, 0, 0}, {255, 0, 0, 255, 0, 0, 255, 0, 0, 7}},  // top + source height
        {1, {255, 0, 0}, {255, 0, 0, 1, 2, 3, 255, 0, 0, 7}},    // top: source row 0
        {2, {9, 8, 7}, {9, 8, 7, 4, 5, 6, 9, 8, 7, 7}},
        {0, {0, 0, 0}, {7, 7, 7, 7, 7, 7, 7, 7, 7, 7}},  // a zero fill writes nothing
        {2, {0, 0, 0}, {7, 7, 7, 4, 5, 6, 7, 7, 7, 7}},
    };
    for (const Case& c : cases) {
        Bytes row(10, 7);
        io::pad_native_row(row, c.y, src, 3, 1, 3, 2, 3, c.fill);
        EXPECT_EQ(row, c.want) << "y " << c.y;
    }
    // Bounds past the buffers are cut, never followed.
    Bytes row(4, 7);
    io::pad_native_row(row, 1, src, 3, 1, 3, 2, 50, Bytes{5});
    EXPECT_EQ(row, (Bytes{5, 5, 5, 1}));
}

TEST(CanvasRows, RgbaKernelsCopyOnlyWhatFits) {
    const Bytes src{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // 3 x 1 RGBA
    const std::uint32_t fill = pack(20, 21, 22, 23);
    Bytes row(10, 0);  // two whole pixels and two stray bytes
    io::expand_rgba_rows(row, 0, fill, src, 12, 0, 1, 3, 1);
    EXPECT_EQ(row, (Bytes{20, 21, 22, 23, 1, 2, 3, 4, 5, 6}));
    io::expand_rgba_rows(row, 1, fill, src, 12, 0, 1, 3, 1);
    EXPECT_EQ(row, (Bytes{20, 21, 22, 23, 20, 21, 22, 23, 5, 6}));

    Bytes pad(12, 0);
    io::pad_fill_rgba_rows(pad, fill);
    io::pad_copy_rgba_rows(pad, 4, src, 12, 4, 2, 3, 1);
    EXPECT_EQ(pad, (Bytes{20, 21, 22, 23, 20, 21, 22, 23, 1, 2, 3, 4}));

    Bytes window(6, 0);
    io::pad_copy_window_rows(window, 1, src, 4, 0, 2, 2, 6, 4);
    EXPECT_EQ(window, (Bytes{0, 0, 5, 6, 7, 8}));
    io::pad_copy_window_rows(window, 2, src, 4, 0, 2, 0, 4, 4);  // y at the bottom: untouched
    io::pad_copy_window_rows(window, 0, src, 4, 0, 2, 0, 3, 4);  // length not end - start: untouched
    EXPECT_EQ(window, (Bytes{0, 0, 5, 6, 7, 8}));
}

TEST(CanvasRows, FlipNativeRows) {
    EXPECT_EQ(*io::flip_native_rows(Bytes{1, 2, 3, 4, 5, 6}, 1, 3, 2), (Bytes{5, 6, 3, 4, 1, 2}));
    EXPECT_EQ(*io::flip_native_rows(Bytes{1, 2, 3}, 3, 1, 1), (Bytes{1, 2, 3}));
    EXPECT_EQ(*io::flip_native_rows(Bytes{}, 0, 4, 1), Bytes{});
    EXPECT_FALSE(io::flip_native_rows(Bytes{1, 2, 3}, 2, 1, 1));
}

TEST(CanvasRows, FlipExecutorMatchesFlipvForEveryLayout) {
    struct Case {
        DynamicImage im;
        std::optional<std::string_view> mode;
    };
    const Case cases[] = {{random8(5, 4, 1), "1"},   {random8(5, 4, 1), "P"},    {random8(5, 4, 2), "PA"},
                          {random8(5, 4, 3), "RGB"}, {random8(5, 4, 4), "CMYK"}, {random8(600, 500, 4), std::nullopt}};
    for (const Case& c : cases) {
        const auto r = *cops::cpu_execute_flip(c.im, P::Flip{}, c.mode);
        EXPECT_EQ(r.variant(), c.im.variant());
        EXPECT_EQ(bytes_of(r), bytes_of(c.im.flipv()));
    }
}

// ---------------------------------------------------------------------------
// Expand and crop border

// Every border on its own side, every native layout, serial and pooled sizes.
TEST(Expand, MatchesTheCanvasModel) {
    struct Case {
        std::uint32_t w, h;
        std::size_t channels;
        std::optional<std::string_view> mode;
        P::Expand e;
    };
    const std::uint32_t fill = pack(1, 2, 3, 4);
    const Case cases[] = {
        {2, 1, 1, "L", {1, 1, 1, 1, 9}},
        {3, 2, 2, "LA", {2, 2, 2, 2, fill}},
        {4, 3, 3, "RGB", {1, 5, 2, 3, fill}},
        {4, 3, 4, "RGBA", {0, 1, 2, 0, fill}},
        {4, 3, 1, "1", {3, 0, 1, 2, pack(255, 255, 255, 255)}},
        {700, 400, 3, "HSV", {7, 3, 0, 11, fill}},
        {700, 400, 1, "1", {1, 2, 3, 4, pack(255, 255, 255, 255)}},
    };
    for (const Case& c : cases) {
        const DynamicImage im = random8(c.w, c.h, c.channels, c.w + c.h);
        const auto r = cops::cpu_execute_expand(im, c.e, c.mode);
        ASSERT_TRUE(r) << r.error().message();
        Bytes pixel;
        if (c.channels == 1) pixel = {1};
        if (c.channels == 2) pixel = {1, 4};
        if (c.channels == 3) pixel = {1, 2, 3};
        if (c.channels == 4) pixel = {1, 2, 3, 4};
        if (c.e.fill == 9) pixel = {9};
        if (*c.mode == "1") pixel = {255};
        const std::uint32_t W = c.w + c.e.left + c.e.right, H = c.h + c.e.top + c.e.bottom;
        EXPECT_EQ(r->variant(), im.variant());
        EXPECT_EQ(r->dimensions(), (std::pair{W, H}));
        EXPECT_EQ(bytes_of(*r), canvas_model(W, H, pixel, bytes_of(im), c.w, c.h, c.e.left, c.e.top)) << c.w;
    }
    // The small case of the rule: 9 9 9 9 / 9 a b 9 / 9 9 9 9.
    const auto two = *cops::cpu_execute_expand(image8(2, 1, 1, {5, 6}), P::Expand{1, 1, 1, 1, 9}, "L");
    EXPECT_EQ(bytes_of(two), (Bytes{9, 9, 9, 9, 9, 5, 6, 9, 9, 9, 9, 9}));
}

TEST(Expand, PaletteAndZeroBorders) {
    const DynamicImage p = image8(2, 2, 1, {1, 2, 3, 4});
    const auto r = *cops::cpu_execute_expand(p, P::Expand{1, 0, 0, 1, pack(7, 0, 0, 255)}, "P");
    EXPECT_EQ(r.variant(), DynamicVariant::ImageLuma8);
    EXPECT_EQ(bytes_of(r), (Bytes{7, 1, 2, 7, 3, 4, 7, 7, 7}));
    const auto pa = *cops::cpu_execute_expand(image8(1, 1, 2, {5, 6}), P::Expand{1, 0, 0, 0, pack(7, 0, 0, 8)}, "PA");
    EXPECT_EQ(bytes_of(pa), (Bytes{7, 8, 5, 6}));
    // Zero borders: a copy, natively and through the RGBA road of mode "1".
    for (const char* mode : {"L", "1"}) {
        EXPECT_EQ(bytes_of(*cops::cpu_execute_expand(p, P::Expand{0, 0, 0, 0, 0}, mode)), bytes_of(p)) << mode;
    }
}

// An image without columns or rows expands to the bare fill canvas.
TEST(Expand, EmptySourceGivesTheFillCanvas) {
    const auto p = *cops::cpu_execute_expand(image8(0, 5, 1, {}), P::Expand{2, 2, 2, 2, pack(3, 0, 0, 255)}, "P");
    EXPECT_EQ(p.dimensions(), (std::pair{4u, 9u}));
    EXPECT_EQ(bytes_of(p), Bytes(36, 3));
    const auto pa = *cops::cpu_execute_expand(image8(3, 0, 2, {}), P::Expand{1, 1, 0, 0, pack(3, 0, 0, 8)}, "PA");
    EXPECT_EQ(pa.dimensions(), (std::pair{4u, 1u}));
    EXPECT_EQ(bytes_of(pa), (Bytes{3, 8, 3, 8, 3, 8, 3, 8}));
    const DynamicImage wide = *rb::Luma16Buffer::from_raw(0, 5, {});
    const auto w = *cops::cpu_execute_expand(wide, P::Expand{2, 2, 2, 2, pack(9, 0, 0, 255)}, "I;16");
    EXPECT_EQ(w.variant(), DynamicVariant::ImageLuma16);
    EXPECT_EQ(w.dimensions(), (std::pair{4u, 9u}));
    Bytes nines;
    for (int i = 0; i < 36; ++i) nines.insert(nines.end(), {9, 0});
    EXPECT_EQ(bytes_of(w), nines);
}

TEST(Expand, RefusesBordersBeyondTheDimensions) {
    const DynamicImage im = random8(2, 2, 1);
    expect_error(cops::cpu_execute_expand(im, P::Expand{0, 0x80000000u, 0, 0, 0}, "L"), VekErrorKind::DimensionError,
                 "expand border overflows dimensions");
    expect_error(cops::cpu_execute_expand(im, P::Expand{0x7FFFFFFFu, 0, 0x7FFFFFFFu, 0, 0}, "L"),
                 VekErrorKind::DimensionError, "expanded image width overflows");
    expect_error(cops::cpu_execute_expand(im, P::Expand{0, 0x7FFFFFFFu, 0, 0x7FFFFFFFu, 0}, "L"),
                 VekErrorKind::DimensionError, "expanded image height overflows");
    // Within 32 bits but far beyond MAX_PIXELS: refused before any allocation.
    expect_error(cops::cpu_execute_expand(im, P::Expand{0, 0, 0, 0x7FFFFFFFu, 0}, "L"), VekErrorKind::DimensionError,
                 "image size 4294967298 exceeds MAX_PIXELS (268435456) \u2014 increase limit with "
                 "CheckedDims::set_max_pixels()");
    expect_error(cops::cpu_execute_expand(im, P::Flip{}, "L"), VekErrorKind::ValueError, "expected Expand op");
}

TEST(CropBorder, CutsTheBorderOrRefuses) {
    std::vector<std::uint8_t> five(25);
    for (std::size_t i = 0; i < 25; ++i) five[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(bytes_of(*cops::cpu_execute_crop_border(image8(5, 5, 1, five), P::CropBorder{2}, "L")), Bytes{12});
    EXPECT_EQ(bytes_of(*cops::cpu_execute_crop_border(image8(5, 5, 1, five), P::CropBorder{1}, "L")),
              (Bytes{6, 7, 8, 11, 12, 13, 16, 17, 18}));
    const auto thin = *cops::cpu_execute_crop_border(random8(4, 5, 3), P::CropBorder{2}, "RGB");
    EXPECT_EQ(thin.dimensions(), (std::pair{0u, 1u}));
    expect_error(cops::cpu_execute_crop_border(image8(5, 5, 1, five), P::CropBorder{3}, "L"), VekErrorKind::ValueError,
                 "Coordinate 'right' is less than 'left'");
    expect_error(cops::cpu_execute_crop_border(random8(6, 3, 1), P::CropBorder{2}, "L"), VekErrorKind::ValueError,
                 "Coordinate 'lower' is less than 'upper'");
    const DynamicImage wide = *rb::Luma16Buffer::from_raw(4, 4, std::vector<std::uint16_t>(16, 513));
    const auto r16 = *cops::cpu_execute_crop_border(wide, P::CropBorder{1}, "I;16");
    EXPECT_EQ(r16.variant(), DynamicVariant::ImageLuma16);
    EXPECT_EQ(r16.dimensions(), (std::pair{2u, 2u}));
    // A model over a larger RGBA image.
    const DynamicImage big = random8(40, 30, 4);
    const auto r = *cops::cpu_execute_crop_border(big, P::CropBorder{3}, "RGBA");
    EXPECT_EQ(bytes_of(r), bytes_of(*big.crop_imm(3, 3, 34, 24)));
}

// ---------------------------------------------------------------------------
// Contain, cover, scale, fit

TEST(FitFamily, ContainAndCoverSizes) {
    struct Case {
        std::uint32_t w, h, tw, th;
        bool cover;
        std::uint32_t rw, rh;
    };
    const Case cases[] = {{100, 50, 60, 60, false, 60, 30}, {3, 2, 5, 5, false, 5, 3},   {100, 50, 30, 30, false, 30, 15},
                          {100, 50, 60, 60, true, 120, 60}, {50, 100, 30, 30, true, 30, 60}, {4, 2, 5, 5, false, 5, 2},
                          {4, 2, 7, 7, false, 7, 4},         {30, 20, 6, 4, false, 6, 4}};
    for (const Case& c : cases) {
        const DynamicImage im = random8(c.w, c.h, 3);
        const P op = c.cover ? P(P::Cover{2, c.tw, c.th}) : P(P::Contain{2, c.tw, c.th});
        const auto r = c.cover ? cops::cpu_execute_cover(im, op, "RGB") : cops::cpu_execute_contain(im, op, "RGB");
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->dimensions(), (std::pair{c.rw, c.rh})) << c.w << "x" << c.h << " in " << c.tw << "x" << c.th;
        EXPECT_EQ(bytes_of(*r), bytes_of(*vr::vek_resize(im, c.rw, c.rh, 2, "RGB")));
    }
    expect_error(cops::cpu_execute_contain(random8(4, 4, 1), P::Contain{2, 4, 0}, "L"),
                 VekErrorKind::ZeroDivisionError, "division by zero");
    expect_error(cops::cpu_execute_cover(random8(4, 4, 1), P::Contain{2, 4, 4}, "L"), VekErrorKind::ValueError,
                 "expected Cover op");
}

TEST(FitFamily, ScaleNeverGoesBelowOnePixel) {
    const DynamicImage im = random8(100, 100, 1);
    EXPECT_EQ(cops::cpu_execute_scale(im, P::Scale{2, 0.001}, "L")->dimensions(), (std::pair{1u, 1u}));
    EXPECT_EQ(cops::cpu_execute_scale(im, P::Scale{2, 0.025}, "L")->dimensions(), (std::pair{2u, 2u}));  // 2.5
    EXPECT_EQ(cops::cpu_execute_scale(im, P::Scale{2, 0.035}, "L")->dimensions(), (std::pair{4u, 4u}));  // 3.5
    EXPECT_EQ(bytes_of(*cops::cpu_execute_scale(im, P::Scale{1, 1.0}, "L")), bytes_of(*vr::vek_resize(im, 100, 100, 1, "L")));
}

TEST(FitFamily, FitResamplesTheCentredBox) {
    const DynamicImage im = random8(200, 100, 3);
    const auto r = *cops::cpu_execute_fit(im, P::Fit{2, 100, 100, 0.0, 0.5, 0.5}, "RGB");
    const auto want = *vr::vek_resize_boxed_with_parallel_pixel_threshold(im, 100, 100, 2, "RGB", 0, 50, 0, 150, 100);
    EXPECT_EQ(bytes_of(r), bytes_of(want));
    // Bleed and centering: left = 20 + 0.25 * (160 - 60 * 1.0)... the box of a 0.1 bleed.
    const auto b = *cops::cpu_execute_fit(im, P::Fit{1, 30, 40, 0.1, 0.25, 1.0}, "RGB");
    const double lw = 200 - 40.0, lh = 100 - 20.0, cw = 30.0 / 40.0 * lh;
    const double left = 20 + 0.25 * (lw - cw);
    EXPECT_EQ(bytes_of(b), bytes_of(*vr::vek_resize_boxed_with_parallel_pixel_threshold(im, 30, 40, 1, "RGB", 0, left,
                                                                                       10, left + cw, 10 + lh)));
    // "P" is always sampled by nearest.
    const DynamicImage p = random8(50, 40, 1);
    EXPECT_EQ(bytes_of(*cops::cpu_execute_fit(p, P::Fit{3, 20, 20, 0.0, 0.5, 0.5}, "P")),
              bytes_of(*vr::vek_resize_boxed_with_parallel_pixel_threshold(p, 20, 20, 0, "P", 0, 5, 0, 45, 40)));
    expect_error(cops::cpu_execute_fit(random8(0, 4, 1), P::Fit{2, 4, 4, 0, 0.5, 0.5}, "L"), VekErrorKind::ValueError,
                 "height and width must be > 0");
    expect_error(cops::cpu_execute_fit(random8(4, 4, 1), P::Fit{2, 0, 4, 0, 0.5, 0.5}, "L"), VekErrorKind::ValueError,
                 "height and width must be > 0");
    expect_error(cops::cpu_execute_fit(random8(4, 0, 1), P::Fit{2, 4, 4, 0, 0.5, 0.5}, "L"),
                 VekErrorKind::ZeroDivisionError, "float division by zero");
}

// ---------------------------------------------------------------------------
// Pad

TEST(Pad, CentresOnTheFillCanvas) {
    struct Case {
        std::uint32_t w, h;
        std::size_t channels;
        std::string_view mode;
        std::optional<std::uint32_t> colour;
        std::uint32_t tw, th;
        double cx, cy;
        Bytes pixel;
        std::uint32_t x, y;
    };
    const std::uint32_t c = pack(10, 20, 30, 40);
    const Case cases[] = {
        {100, 50, 3, "RGB", c, 100, 100, 0.5, 0.5, {10, 20, 30}, 0, 25},
        {100, 50, 3, "RGB", std::nullopt, 100, 100, 0.5, 0.5, {0, 0, 0}, 0, 25},
        {100, 50, 4, "RGBA", std::nullopt, 100, 100, 0.5, 0.2, {0, 0, 0, 0}, 0, 10},
        {20, 10, 2, "LA", c, 25, 10, 0.5, 0.5, {10, 40}, 2, 0},  // 5 * 0.5 = 2.5 takes 2
        {20, 10, 1, "L", c, 27, 10, 0.5, 0.5, {10}, 4, 0},       // 7 * 0.5 = 3.5 takes 4
        {20, 10, 1, "P", c, 20, 30, 0.5, 7.0, {10}, 0, 20},      // centering clamped to 1
        {20, 10, 2, "PA", c, 20, 12, -1.0, 0.5, {10, 40}, 0, 1},
        {20, 10, 2, "PA", std::nullopt, 20, 12, 0.5, 0.5, {0, 0}, 0, 1},
        {600, 300, 4, "CMYK", c, 600, 600, 0.5, 0.5, {10, 20, 30, 40}, 0, 150},  // pooled rows
    };
    for (const Case& k : cases) {
        const DynamicImage im = random8(k.w, k.h, k.channels, k.w);
        const auto r = cops::cpu_execute_pad(im, P::Pad{2, k.colour, k.tw, k.th, k.cx, k.cy}, k.mode);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->variant(), im.variant());
        EXPECT_EQ(bytes_of(*r), canvas_model(k.tw, k.th, k.pixel, bytes_of(im), k.w, k.h, k.x, k.y)) << k.mode;
    }
}

TEST(Pad, ResamplesToTheContainedSizeFirst) {
    struct Case {
        std::size_t channels;
        std::string_view mode;
        std::uint8_t filter;
    };
    // RGBX with a filter resamples straight into the canvas; the others through vek_resize.
    const Case cases[] = {{4, "RGBX", 2}, {4, "RGBX", 0}, {3, "RGB", 3}, {1, "1", 1}, {4, "RGBA", 2}};
    for (const Case& k : cases) {
        const DynamicImage im = random8(40, 20, k.channels, 3);
        const std::uint32_t fill = pack(1, 2, 3, 4);
        const auto r = cops::cpu_execute_pad(im, P::Pad{k.filter, fill, 30, 40, 0.5, 0.5}, k.mode);
        ASSERT_TRUE(r) << r.error().message();
        const DynamicImage small = *vr::vek_resize(im, 30, 15, k.filter, k.mode);
        if (k.mode == "RGBX" && k.filter != 0) {
            Bytes window(30 * 15 * 4);  // the window path is taken: it must give the same bytes
            ASSERT_TRUE(vr::vek_resize_rgbx_into_window(im, 30, 15, k.filter, window));
            EXPECT_EQ(window, bytes_of(small));
        }
        Bytes pixel{1, 2, 3, 4};
        pixel.resize(k.channels);
        if (k.mode == "1") {
            // Through RGBA and back to one band.
            EXPECT_EQ(r->variant(), DynamicVariant::ImageLuma8);
            EXPECT_EQ(r->dimensions(), (std::pair{30u, 40u}));
            continue;
        }
        EXPECT_EQ(bytes_of(*r), canvas_model(30, 40, pixel, bytes_of(small), 30, 15, 0, 12)) << k.mode;
    }
}

TEST(Pad, RefusesEmptySides) {
    struct Case {
        std::uint32_t w, h, tw, th;
    };
    for (const Case& k : {Case{0, 10, 5, 10}, Case{10, 10, 0, 10}, Case{10, 10, 10, 0}, Case{10, 0, 10, 10},
                          Case{1000, 1, 10, 10}}) {
        expect_error(cops::cpu_execute_pad(random8(k.w, k.h, 1), P::Pad{2, std::nullopt, k.tw, k.th, 0.5, 0.5}, "L"),
                     VekErrorKind::ValueError, "height and width must be > 0");
    }
    const DynamicImage im = random8(6, 4, 3);
    EXPECT_EQ(bytes_of(*cops::cpu_execute_pad(im, P::Pad{2, std::nullopt, 6, 4, 0.5, 0.5}, "RGB")), bytes_of(im));
}

TEST(Registry, CanvasOperationsHaveExecutors) {
    for (const P& op : {P(P::Contain{}), P(P::Cover{}), P(P::Fit{}), P(P::Pad{}), P(P::Scale{}), P(P::Expand{}),
                        P(P::CropBorder{})}) {
        EXPECT_TRUE(*compute::registry::cpu_supports(op)) << op.tag();
    }
}

// ---------------------------------------------------------------------------
// The lowerings

Image rgb_image(std::uint32_t w, std::uint32_t h) { return *Image::new_(w, h, "RGB", 0); }

TEST(ImageopsLowering, PadContainmentAndScaleSides) {
    EXPECT_EQ(oi::pad_containment_dimensions(4, 2, 5, 5), (oi::Size{5, 2}));
    EXPECT_EQ(oi::pad_containment_dimensions(4, 2, 7, 7), (oi::Size{7, 4}));
    EXPECT_EQ(oi::pad_containment_dimensions(100, 100, 100, 50), (oi::Size{50, 50}));
    EXPECT_EQ(*oi::scale_side(0.5, 5), 2u);
    EXPECT_EQ(*oi::scale_side(0.5, 7), 4u);
    EXPECT_EQ(*oi::scale_side(0.1, 3), 0u);
    expect_error(oi::scale_side(NAN, 3), VekErrorKind::ValueError, "cannot convert float NaN to integer");
    expect_error(oi::scale_side(INFINITY, 3), VekErrorKind::OverflowError, "cannot convert float infinity to integer");
    expect_error(oi::scale_side(2.0, 4294967295u), VekErrorKind::OverflowError,
                 "signed integer is greater than maximum");

    const Image im = rgb_image(3, 3);
    const Image scaled = *oi::scale_with_input(im, 0.5, std::monostate{});
    EXPECT_EQ(test::newest_op<P::Scale>(scaled)->factor, 0.5);
    EXPECT_EQ(*scaled.size(), (image::Size{2, 2}));
    EXPECT_EQ(oi::scale_with_input(im, 1.0, std::string("nonsense"))->pipeline(), nullptr);
    test::expect_value_error(oi::scale_with_input(im, 1.0 / 6, std::monostate{}), "height and width must be > 0");
    test::expect_value_error(oi::scale_with_input(im, 0.0, std::monostate{}), "the factor must be greater than 0");
    EXPECT_TRUE(oi::scale_with_input(rgb_image(0, 0), 3.0, std::monostate{}));
}

TEST(ImageopsLowering, PadRecordsAndRefusals) {
    const Image im = rgb_image(100, 50);
    const Image r = *oi::pad_with_input(im, 100, 100, std::monostate{}, std::int64_t{7},
                                        std::vector<double>{0.5, 0.3});
    const auto* p = test::newest_op<P::Pad>(r);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->color, pack(7, 0, 0, 255));
    EXPECT_EQ(std::pair(p->centering_x, p->centering_y), std::pair(0.5, 0.3));
    EXPECT_EQ(*r.size(), (image::Size{100, 100}));
    test::expect_type_error(oi::pad_with_input(im, 100, 100, std::monostate{}, {}, 0.3),
                            "'float' object is not subscriptable");
    test::expect_type_error(oi::pad_with_input(im, 100, 100, std::monostate{}, {}, oi::CenteringOther{}),
                            "'NoneType' object is not subscriptable");
    test::expect_error(oi::pad_with_input(im, 100, 100, std::monostate{}, {}, std::vector<double>{0.3}),
                       VekErrorKind::IndexError, "tuple index out of range");
    // No axis needs padding: centring and colour are not examined.
    const Image same_ratio = *oi::pad_with_input(im, 200, 100, std::int64_t{3}, oi::ImageopsColorUnconvertible{},
                                                 oi::CenteringOther{});
    EXPECT_FALSE(test::newest_op<P::Pad>(same_ratio)->color);
    EXPECT_EQ(oi::pad_with_input(im, 100, 50, std::monostate{}, {}, {})->pipeline(), nullptr);
    test::expect_value_error(oi::pad_with_input(im, 10, 10, std::string("bicubic"), {}, {}),
                             ops::resize::unknown_filter_message("bicubic"));
    test::expect_value_error(oi::pad_with_input(im, 0, 10, std::int64_t{3}, {}, {}), "height and width must be > 0");
    test::expect_value_error(oi::pad_with_input(rgb_image(0, 10), 0, 10, std::int64_t{3}, {}, {}),
                             "height and width must be > 0");
    test::expect_error(oi::pad_with_input(rgb_image(100, 0), 10, 10, std::monostate{}, {}, {}),
                       VekErrorKind::ZeroDivisionError, "division by zero");
    // Pad of a 100 x 100 image to 100 x 50 needs only x: (0.2,) is enough.
    EXPECT_TRUE(oi::pad_with_input(rgb_image(100, 100), 100, 50, std::monostate{}, {}, std::vector<double>{0.2}));
    EXPECT_EQ(oi::pad(im, 100, 50, std::nullopt)->pipeline(), nullptr);
    EXPECT_TRUE(test::newest_op<P::Pad>(*oi::pad(im, 60, 60, 5u)));
}

TEST(ImageopsLowering, FillColourTable) {
    using In = oi::ImageopsColorInput;
    using L = std::vector<std::int64_t>;
    struct Case {
        const char* mode;
        In in;
        std::uint32_t want;
    };
    const Case cases[] = {
        {"L", std::int64_t{300}, pack(255, 255, 255, 255)},
        {"1", L{7}, pack(7, 7, 7, 255)},
        {"I", std::int64_t{-5}, static_cast<std::uint32_t>(-5)},
        {"I;16", std::int64_t{70000}, pack(255, 255, 255, 255)},
        {"F", std::int64_t{3}, std::bit_cast<std::uint32_t>(3.0f)},
        {"LA", std::int64_t{9}, pack(9, 9, 9, 0)},
        {"LA", L{9, 300}, pack(9, 9, 9, 255)},
        {"PA", std::int64_t{9}, pack(9, 0, 0, 0)},
        {"PA", L{1, 2}, pack(1, 1, 1, 2)},
        {"PA", L{1, 2, 3, 4}, pack(1, 2, 3, 255)},
        {"P", std::int64_t{9}, pack(9, 0, 0, 255)},
        {"P", L{1, 2, 3}, pack(0, 0, 0, 255)},
        {"P", L{1, 2, 3, 255}, pack(0, 0, 0, 255)},
        {"RGB", std::int64_t{-4}, pack(0, 0, 0, 255)},
        {"RGB", L{1, 2, 3, 4}, pack(1, 2, 3, 255)},
        {"RGBA", std::int64_t{9}, pack(9, 0, 0, 0)},
        {"RGBA", L{1, 2, 300}, pack(1, 2, 255, 255)},
        {"CMYK", L{1, 2, 3, 4}, pack(1, 2, 3, 4)},
        {"L", std::string("#ff0000"), pack(76, 76, 76, 255)},
        {"I", std::string("white"), 255u},
        {"RGB", std::string("#102030"), pack(16, 32, 48, 255)},
        {"RGBA", std::string("#10203040"), pack(16, 32, 48, 64)},
        {"P", std::string("red"), pack(0, 0, 0, 255)},
    };
    for (const Case& c : cases) {
        const auto r = oi::resolve_imageops_color(c.in, c.mode);
        ASSERT_TRUE(r) << c.mode << ": " << r.error().message();
        EXPECT_EQ(**r, c.want) << c.mode;
    }
    EXPECT_FALSE(*oi::resolve_imageops_color(std::monostate{}, "RGB"));
    struct Refusal {
        const char* mode;
        In in;
        VekErrorKind kind;
        const char* message;
    };
    const Refusal refusals[] = {
        {"P", L{10, 20, 30, 128}, VekErrorKind::ValueError, "cannot add non-opaque RGBA color to RGB palette"},
        {"RGB", L{7, 9}, VekErrorKind::TypeError, "color must be int, or tuple of one, three or four elements"},
        {"RGBA", L{1, 2, 3, 4, 5}, VekErrorKind::TypeError, "color must be int, or tuple of one, three or four elements"},
        {"L", L{1, 2}, VekErrorKind::TypeError, "color must be int or single-element tuple"},
        {"I;16B", L{}, VekErrorKind::TypeError, "color must be int or single-element tuple"},
        {"LA", L{1, 2, 3}, VekErrorKind::TypeError, "color must be int, or tuple of one or two elements"},
        {"F", L{1, 2}, VekErrorKind::TypeError, "must be real number, not tuple"},
        {"F", std::string("red"), VekErrorKind::KeyError, "F"},
        {"RGB", oi::ImageopsColorUnconvertible{}, VekErrorKind::TypeError, "color must be int or tuple"},
    };
    for (const Refusal& r : refusals) expect_error(oi::resolve_imageops_color(r.in, r.mode), r.kind, r.message);
    EXPECT_TRUE(oi::is_luma_mode("I;16N"));
    EXPECT_FALSE(oi::is_luma_mode("LA"));
}

TEST(ImageopsLowering, ExpandCarriesFourBorders) {
    const Image im = rgb_image(10, 6);
    const Image r = *oi::expand_with_input(im, {1, 5, 2, 3}, std::int64_t{4});
    const auto* e = test::newest_op<P::Expand>(r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ((std::array{e->left, e->top, e->right, e->bottom}), (std::array<std::uint32_t, 4>{1, 5, 2, 3}));
    EXPECT_EQ(e->fill, pack(4, 0, 0, 255));
    EXPECT_EQ(*r.size(), (image::Size{13, 14}));
    EXPECT_EQ(test::newest_op<P::Expand>(*oi::expand_with_input(im, {1, 1, 1, 1}, {}))->fill, 0u);
    test::expect_type_error(oi::expand_with_input(im, {1, 1, 1, 1}, oi::ImageopsColorUnconvertible{}),
                            "color must be int or tuple");
}

TEST(ImageopsLowering, MaskAndModeChecks) {
    const Image rgb = rgb_image(4, 4);
    using M = oi::ImageopsMask;
    EXPECT_TRUE(oi::validate_imageops_mask(rgb, M{}));
    EXPECT_TRUE(oi::validate_imageops_mask(rgb, M{*Image::new_(4, 4, "1", 0)}));
    test::expect_value_error(oi::validate_imageops_mask(rgb, M{*Image::new_(4, 4, "RGB", 0)}), "bad transparency mask");
    test::expect_value_error(oi::validate_imageops_mask(rgb, M{*Image::new_(4, 5, "L", 0)}), "images do not match");
    test::expect_error(oi::validate_imageops_mask(rgb, M{oi::MaskForeign{"int"}}), VekErrorKind::AttributeError,
                       "'int' object has no attribute 'load'");
    EXPECT_TRUE(oi::validate_autocontrast_mode(rgb));
    test::expect_error(oi::validate_autocontrast_mode(*Image::new_(2, 2, "P", 0)), VekErrorKind::NotImplementedError,
                       "mode P support coming soon");
    test::expect_error(oi::validate_autocontrast_mode(*Image::new_(2, 2, "RGBA", 0)), VekErrorKind::OsError,
                       "not supported for mode RGBA");
    test::expect_error(oi::invert(*Image::new_(2, 2, "PA", 0)), VekErrorKind::OsError, "not supported for mode PA");
    EXPECT_TRUE(test::newest_op<P::Invert>(*oi::invert(*Image::new_(2, 2, "I", 0))));
    // The mask is checked before the image's mode.
    test::expect_value_error(oi::equalize(*Image::new_(2, 2, "RGBA", 0), M{*Image::new_(2, 2, "RGB", 0)}),
                             "bad transparency mask");
    test::expect_error(oi::equalize(*Image::new_(2, 2, "RGBA", 0), M{}), VekErrorKind::OsError,
                       "not supported for mode RGBA");
    EXPECT_TRUE(test::newest_op<P::EqualizeMask>(*oi::equalize(*Image::new_(4, 4, "L", 0), M{*Image::new_(4, 4, "L", 0)})));
}

TEST(ImageopsLowering, ExifEntriesDropOrientationAndWidenWidth) {
    // Big-endian: Orientation (274) SHORT 1 = 6, ImageWidth (256) SHORT 1 = 640, Make (271) ASCII 5 @ 100.
    const Bytes entries{0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6,    0, 0,  0x01, 0x00, 0, 3, 0, 0,
                        0,    1,    2, 0x80, 0, 0, 0x01, 0x0F, 0, 2, 0, 0,    0,    5, 0, 0, 0, 100, 0xAA};
    const auto out = oi::exif_transpose_entries(entries, false, false);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (Bytes{0x01, 0x00, 0, 4, 0, 0, 0, 1, 0, 0, 2, 0x80}));
    EXPECT_EQ(out[1], (Bytes{0x01, 0x0F, 0, 2, 0, 0, 0, 5, 0, 0, 0, 100}));
    // Little-endian in, little-endian out.
    const Bytes le{0x00, 0x01, 3, 0, 1, 0, 0, 0, 0x80, 2, 0, 0};
    EXPECT_EQ(oi::exif_transpose_entries(le, true, true)[0], (Bytes{0x00, 0x01, 4, 0, 1, 0, 0, 0, 0x80, 2, 0, 0}));
}

// End to end through the pending list.
TEST(ImageopsLowering, PendingRecordsEvaluate) {
    const Image im = *Image::new_(10, 6, "RGB", pack(1, 2, 3, 0));
    const Image padded = *oi::pad(im, 10, 10, pack(9, 9, 9, 255));
    const auto px = test::pixels_of(padded);
    ASSERT_EQ(px.size(), 300u);
    EXPECT_EQ((std::vector<int>(px.begin(), px.begin() + 6)), (std::vector<int>{9, 9, 9, 9, 9, 9}));
    EXPECT_EQ((std::vector<int>(px.begin() + 60, px.begin() + 63)), (std::vector<int>{1, 2, 3}));
    const Image expanded = *oi::expand_with_input(im, {1, 0, 0, 2}, std::vector<std::int64_t>{5, 6, 7});
    EXPECT_EQ(*expanded.size(), (image::Size{11, 8}));
    EXPECT_EQ(test::pixels_of(expanded).size(), 11u * 8 * 3);
}

}  // namespace imageops_canvas_test

namespace imageops_canvas_test {

// 16-bit greyscale keeps its samples on both canvases (through RGBA they were cut to
// 8 bits and stored as RGBA under the "I;16" mode).
TEST(Canvas16, PadAndExpandKeepTheSamples) {
    const std::vector<std::uint16_t> s{1000, 2000, 3000, 65535, 1000, 2000, 3000, 65535};
    const DynamicImage im = *rb::Luma16Buffer::from_raw(4, 2, s);
    const auto samples = [](const DynamicImage& d) {
        std::vector<std::uint16_t> v(d.as_bytes().size() / 2);
        std::memcpy(v.data(), d.as_bytes().data(), v.size() * 2);
        return v;
    };
    const auto padded = *cops::cpu_execute_pad(im, P::Pad{0, pack(7, 7, 7, 255), 4, 4, 0.5, 0.5}, "I;16");
    EXPECT_EQ(padded.variant(), DynamicVariant::ImageLuma16);
    EXPECT_EQ(samples(padded), (std::vector<std::uint16_t>{7, 7, 7, 7, 1000, 2000, 3000, 65535, 1000, 2000, 3000,
                                                           65535, 7, 7, 7, 7}));
    const auto expanded = *cops::cpu_execute_expand(im, P::Expand{1, 0, 0, 1, pack(9, 9, 9, 255)}, "I;16B");
    EXPECT_EQ(expanded.variant(), DynamicVariant::ImageLuma16);
    EXPECT_EQ(samples(expanded), (std::vector<std::uint16_t>{9, 1000, 2000, 3000, 65535, 9, 1000, 2000, 3000, 65535,
                                                             9, 9, 9, 9, 9}));
}

}  // namespace imageops_canvas_test
