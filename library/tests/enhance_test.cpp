// The enhancers: bases and checks of the operations layer, and the four CPU executors against
// scalar models of their arithmetic.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "compute/pool_cpu/ops/composite.hpp"
#include "compute/pool_cpu/ops/enhance.hpp"
#include "compute/registry.hpp"
#include "compute_test_util.hpp"
#include "image/image.hpp"
#include "ops/composite.hpp"
#include "ops/enhance.hpp"

namespace enhance_test {

using namespace zarvel;
namespace cops = compute::pool_cpu::ops;
namespace en = ops::enhance;
namespace rb = raster::buffer;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using P = pipeline::PipelineOp;
using Bytes = std::vector<std::uint8_t>;
using test::image8;
using test::bytes_of;
using test::random_bytes;
using Mode = std::optional<std::string_view>;

// With no mode given, the image is tagged from its sample layout alone. Tests pass a mode where
// that layout is ambiguous, as with four channels that may be RGBA, RGBX, RGBa or CMYK.
image::Image loaded(DynamicImage px, std::optional<std::string> mode = std::nullopt) {
    return image::Image::from_dynamic(std::move(px), std::move(mode));
}
// Calls an executor directly. On failure it records the error message and returns an empty vector,
// so the caller's byte comparison fails as well instead of reading a missing result. EXPECT is
// used because gtest's ASSERT macros need a function returning void.
Bytes run(compute::registry::CpuExecutor exec, const DynamicImage& im, const P& op, Mode mode = std::nullopt) {
    const auto r = exec(im, op, mode);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? bytes_of(*r) : Bytes{};
}

// Scalar model of the sharpness kernel, straight from its definition.
Bytes sharpen_model(const Bytes& src, std::uint32_t w, std::uint32_t h, std::size_t ch, std::size_t colour, float f) {
    // Starting from a copy leaves the one-pixel border, and any channel from index colour upward,
    // exactly as in the source. The loops below write interior colour samples only.
    Bytes out = src;
    // Written as y + 1 < h because h is unsigned: h - 1 would wrap to a huge bound for a height of
    // 0. Sides of 1 or 2 give no iterations.
    for (std::uint32_t y = 1; y + 1 < h; ++y) {
        for (std::uint32_t x = 1; x + 1 < w; ++x) {
            for (std::size_t j = 0; j < colour; ++j) {
                // A negative dx or dy becomes a large unsigned value, and the sum wraps back to y
                // - 1 or x - 1. This holds because the loops start at 1, so the coordinate never
                // goes below zero.
                const auto at = [&](int dx, int dy) -> std::uint32_t {
                    return src[((y + dy) * std::size_t{w} + (x + dx)) * ch + j];
                };
                // Adds the eight neighbours and leaves out the centre, which gets its own weight
                // below.
                std::uint32_t sum = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        if (dx != 0 || dy != 0) sum += at(dx, dy);
                const std::uint32_t v = at(0, 0);
                // The weights total 13: one for each neighbour and five for the centre. Adding 6
                // before the integer division rounds to nearest. A centre of 100 among zeros gives
                // (0 + 500 + 6) / 13 = 38.
                const float base = static_cast<float>((sum + 5 * v + 6) / 13);
                // Factor 0 gives the smoothed value, 1 the source, and larger factors push past
                // the source. For v = 100, base = 38 and f = 2 the result is 38 + 2 x 62 = 162.
                // The fused form rounds once, so a separate multiply and add could differ in the
                // last bit.
                const float r = std::fmaf(f, static_cast<float>(v) - base, base);
                // NaN is tested first because clamp passes it through and converting it to an
                // integer is undefined. It arises from a NaN factor, and also from an infinite
                // factor where v equals base, since infinity times 0 is NaN. Other values are
                // clamped, then truncated.
                out[(y * std::size_t{w} + x) * ch + j] = std::isnan(r) ? 0 : static_cast<std::uint8_t>(std::clamp(r, 0.0f, 255.0f));
            }
        }
    }
    return out;
}

// Runs validate_mode with both values of its flag. The flag changes the wording for "P" alone; "1"
// and "PA" fail with the same text either way.
TEST(EnhanceBases, ModeCheck) {
    struct Case {
        const char* mode;
        const char* brightness;  // empty: passes
        const char* sharpness;
    };
    for (const Case& c : {Case{"P", "image has wrong mode", "cannot filter palette images"},
                          Case{"1", "image has wrong mode", "image has wrong mode"},
                          Case{"PA", "image has wrong mode", "image has wrong mode"}, Case{"I", "", ""},
                          Case{"F", "", ""}, Case{"RGB", "", ""}, Case{"I;16", "", ""}}) {
        const image::Image im = *image::Image::new_(2, 2, c.mode, 0);
        for (const bool palette_message : {false, true}) {
            const auto r = en::validate_mode(im, palette_message);
            // The sharpness column holds the text expected with the palette message on, the
            // brightness column the text with it off.
            const std::string want = palette_message ? c.sharpness : c.brightness;
            if (want.empty()) {
                EXPECT_TRUE(r) << c.mode;
            } else {
                ASSERT_FALSE(r) << c.mode;
                EXPECT_EQ(r.error().message(), want);
            }
        }
    }
}

TEST(EnhanceBases, ColorPixelBase) {
    const Bytes rgba{10, 200, 30, 77};
    // Grey is 0.299 x 10 + 0.587 x 200 + 0.114 x 30 = 123.81, rounded to 124. The alpha of 77
    // carries over, and four samples without a mode are handled as RGBA.
    EXPECT_EQ(en::color_pixel_base(rgba, "RGBA"), (std::array<std::uint8_t, 4>{124, 124, 124, 77}));
    EXPECT_EQ(en::color_pixel_base(rgba, std::nullopt), (std::array<std::uint8_t, 4>{124, 124, 124, 77}));
    // For RGBX the fourth base sample is 255 whatever the source holds, here 0.
    EXPECT_EQ(en::color_pixel_base(Bytes{10, 200, 30, 0}, "RGBX"), (std::array<std::uint8_t, 4>{124, 124, 124, 255}));
    // A two-channel pixel is its own base, and the two unused places of the array are zero.
    EXPECT_EQ(en::color_pixel_base(Bytes{7, 9}, "LA"), (std::array<std::uint8_t, 4>{7, 9, 0, 0}));
    // CMYK (0, 0, 0, 55) is RGB (200, 200, 200): grey 200, base K 55.
    EXPECT_EQ(en::color_pixel_base(Bytes{0, 0, 0, 55}, "CMYK"), (std::array<std::uint8_t, 4>{0, 0, 0, 55}));
}

TEST(EnhanceBases, ContrastMeanAndTable) {
    // The mean of 0 and 1 is 0.5 and rounds up to 1.
    EXPECT_EQ(en::contrast_base(image8(2, 1, 1, {0, 1}), "L")->mean, 1);
    EXPECT_EQ(en::contrast_base(image8(2, 1, 1, {0, 0}), std::nullopt)->mean, 0);
    // An image with no pixels has mean 0, so the average must not divide by the pixel count
    // unchecked.
    EXPECT_EQ(en::contrast_base(DynamicImage(*rb::Luma8Buffer::new_(0, 0)), "L")->mean, 0);
    // HSV, RGBa and 16-bit samples have no contrast base. The caller gets an error, not a default
    // mean.
    EXPECT_FALSE(en::contrast_base(image8(1, 1, 3, {1, 2, 3}), "HSV"));
    EXPECT_FALSE(en::contrast_base(image8(1, 1, 4, {1, 2, 3, 4}), "RGBa"));
    EXPECT_FALSE(en::contrast_base(DynamicImage(*rb::Luma16Buffer::new_(1, 1)), std::nullopt));

    const auto rgba = *en::contrast_base(image8(1, 1, 4, {128, 128, 128, 9}), "RGBA");
    EXPECT_EQ(rgba.alpha_band, 3);
    // The table holds 256 entries per band, one band after another, so band b starts at b * 256
    // and alpha at 768. Factor 0 maps each colour entry to the mean of 128, and factor 1 maps it
    // to itself.
    const Bytes f0 = en::contrast_lut(rgba, 0.0), f1 = en::contrast_lut(rgba, 1.0), f2 = en::contrast_lut(rgba, 2.0);
    ASSERT_EQ(f2.size(), 1024u);
    for (int i = 0; i < 256; ++i) {
        for (int b = 0; b < 3; ++b) {
            EXPECT_EQ(f0[b * 256 + i], 128);
            EXPECT_EQ(f1[b * 256 + i], i);
        }
        EXPECT_EQ(f0[768 + i], i);  // alpha is the identity
        EXPECT_EQ(f2[768 + i], i);
    }
    // 128 + 2 x (200 - 128) = 272 clamps to 255, and for entry 50 the sum 128 + 2 x (50 - 128) =
    // -28 clamps to 0.
    EXPECT_EQ(f2[200], 255);
    EXPECT_EQ(f2[50], 0);
    // A NaN factor yields 0 in the colour bands, as in the sharpness model.
    EXPECT_EQ(en::contrast_lut(rgba, std::nan(""))[5], 0);

    // CMYK: C, M, Y scale around 0, K around 255 - m.
    const auto cmyk = *en::contrast_base(image8(1, 1, 4, {0, 0, 0, 55}), "CMYK");
    EXPECT_EQ(cmyk.mean, 200);
    EXPECT_EQ(cmyk.base_pixel, (std::array<std::uint8_t, 4>{0, 0, 0, 55}));
    const Bytes c = en::contrast_lut(cmyk, 1.5);
    // With a base of 0 the ink is simply scaled: 100 x 1.5 = 150, while 200 x 1.5 = 300 clamps to
    // 255.
    EXPECT_EQ(c[100], 150);
    EXPECT_EQ(c[200], 255);
    EXPECT_EQ(c[768 + 65], 70);  // 55 + 1.5 x 10
}

TEST(EnhanceBases, DegenerateImages) {
    const DynamicImage rgbx = image8(2, 1, 4, {10, 200, 30, 0, 50, 60, 70, 9});
    const auto cd = en::contrast_degenerate(loaded(rgbx, "RGBX"));
    ASSERT_TRUE(cd);
    EXPECT_EQ(*cd->mode(), "RGBX");
    // Greys 124 and 58: mean 91.
    EXPECT_EQ(bytes_of(**cd->materialized_shared()), (Bytes{91, 91, 91, 255, 91, 91, 91, 255}));
    const auto cc = en::contrast_degenerate(loaded(image8(1, 1, 4, {0, 0, 0, 55}), "CMYK"));
    EXPECT_EQ(bytes_of(**cc->materialized_shared()), (Bytes{0, 0, 0, 55}));
    // One mean, (10 + 20) / 2 = 15, replaces both greys, while each pixel keeps its own alpha.
    const auto la = en::contrast_degenerate(loaded(image8(2, 1, 2, {10, 1, 20, 2})));
    EXPECT_EQ(bytes_of(**la->materialized_shared()), (Bytes{15, 1, 15, 2}));

    // Both degenerate functions refuse RGBa with the same conversion message, so one loop covers
    // them.
    for (const auto& fn : {en::contrast_degenerate, en::color_degenerate}) {
        const auto e = fn(loaded(image8(1, 1, 4, {1, 2, 3, 4}), "RGBa"));
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().message(), "conversion from L to RGBa not supported");
    }
    // A grey image is its own colour degenerate, so the bytes come back unchanged.
    const image::Image l = loaded(image8(2, 1, 1, {3, 4}));
    EXPECT_EQ(bytes_of(**en::color_degenerate(l)->materialized_shared()), (Bytes{3, 4}));
    const auto cr = en::color_degenerate(loaded(image8(1, 1, 4, {10, 200, 30, 77})));
    EXPECT_EQ(bytes_of(**cr->materialized_shared()), (Bytes{124, 124, 124, 77}));
    const auto cx = en::color_degenerate(loaded(image8(1, 1, 4, {10, 200, 30, 0}), "RGBX"));
    EXPECT_EQ(*cx->mode(), "RGBX");
    EXPECT_EQ(bytes_of(**cx->materialized_shared()), (Bytes{124, 124, 124, 255}));
}

// Each executor must reject a record of another kind and name its own key in the error. The same
// key must lead to that very function in the registry, so renaming one affects both checks.
TEST(EnhanceExecutors, RefuseOtherRecordsAndAreRegistered) {
    struct Case {
        compute::registry::CpuExecutor run;
        const char* key;
    };
    const DynamicImage im = image8(1, 1, 1, {5});
    for (const Case& c : {Case{cops::cpu_execute_brightness, "Brightness"}, Case{cops::cpu_execute_contrast, "Contrast"},
                          Case{cops::cpu_execute_color_saturation, "ColorSaturation"},
                          Case{cops::cpu_execute_sharpness, "Sharpness"}}) {
        const auto r = c.run(im, P(P::Invert{}), std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), std::string("expected ") + c.key + " op");
        const auto& rows = compute::registry::registry_rows();
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& x) { return x.key == c.key; });
        EXPECT_EQ(row->cpu, c.run) << c.key;
    }
}

TEST(EnhanceExecutors, Brightness) {
    const auto b = [](double f) { return P(P::Brightness{f}); };
    const DynamicImage l = image8(4, 1, 1, {255, 1, 200, 0});
    // Products are truncated, not rounded: 255 x 0.5 = 127.5 gives 127, and 1 x 0.5 gives 0.
    EXPECT_EQ(run(cops::cpu_execute_brightness, l, b(0.5)), (Bytes{127, 0, 100, 0}));
    EXPECT_EQ(run(cops::cpu_execute_brightness, l, b(1.5)), (Bytes{255, 1, 255, 0}));
    // Negative products clamp to 0, and a NaN factor on the next line also gives 0.
    EXPECT_EQ(run(cops::cpu_execute_brightness, l, b(-1)), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(run(cops::cpu_execute_brightness, l, b(std::nan(""))), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(run(cops::cpu_execute_brightness, l, b(1e-50)), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(run(cops::cpu_execute_brightness, l, b(0.125)), (Bytes{31, 0, 25, 0}));
    const DynamicImage rgba = image8(1, 1, 4, {100, 100, 100, 80});
    // The fourth sample stays at 80 for RGBA, RGBX and RGBa. Under CMYK it is an ink and scales to
    // 160, so the mode string changes the result for identical bytes.
    EXPECT_EQ(run(cops::cpu_execute_brightness, rgba, b(2)), (Bytes{200, 200, 200, 80}));
    EXPECT_EQ(run(cops::cpu_execute_brightness, rgba, b(2), "RGBX"), (Bytes{200, 200, 200, 80}));
    EXPECT_EQ(run(cops::cpu_execute_brightness, rgba, b(2), "RGBa"), (Bytes{200, 200, 200, 80}));
    EXPECT_EQ(run(cops::cpu_execute_brightness, rgba, b(2), "CMYK"), (Bytes{200, 200, 200, 160}));
    EXPECT_EQ(run(cops::cpu_execute_brightness, image8(1, 1, 2, {100, 80}), b(2)), (Bytes{200, 80}));
    // In HSV all three bands scale, hue included; 130 x 2 = 260 clamps to 255.
    EXPECT_EQ(run(cops::cpu_execute_brightness, image8(1, 1, 3, {10, 20, 130}), b(2), "HSV"), (Bytes{20, 40, 255}));
    // Rows over the pool: every sample by the double-precision rule, the fourth kept.
    const Bytes src = random_bytes(700 * 400 * 4, 9);
    const Bytes got = run(cops::cpu_execute_brightness, image8(700, 400, 4, src), b(1.3));
    for (std::size_t i = 0; i < src.size(); ++i) {
        // The cap at 255 comes before the cast, since converting a larger double to a byte is
        // undefined. No lower bound is needed with a positive factor.
        const auto want = i % 4 == 3 ? src[i] : static_cast<std::uint8_t>(std::min(1.3 * src[i], 255.0));
        ASSERT_EQ(got[i], want) << i;
    }
    // The double product: 0.7 x 10 is 7.000000000000001 in double, 6.9999995 in single.
    EXPECT_EQ(run(cops::cpu_execute_brightness, image8(1, 1, 1, {10}), b(0.7)), (Bytes{7}));
}

TEST(EnhanceExecutors, ColorSaturation) {
    const auto c = [](double f) { return P(P::ColorSaturation{f}); };
    // The base is (124, 124, 124, 255) and the fourth sample is blended too: 124 + 0.5 x (10 -
    // 124) = 67, and 255 + 0.5 x (0 - 255) = 127.5 truncates to 127.
    EXPECT_EQ(run(cops::cpu_execute_color_saturation, image8(1, 1, 4, {10, 200, 30, 0}), c(0.5), "RGBX"),
              (Bytes{67, 162, 77, 127}));
    EXPECT_EQ(run(cops::cpu_execute_color_saturation, image8(1, 1, 4, {10, 200, 30, 0}), c(0), "RGBX"),
              (Bytes{124, 124, 124, 255}));
    EXPECT_EQ(run(cops::cpu_execute_color_saturation, image8(1, 1, 4, {10, 200, 30, 77}), c(1e-50)),
              (Bytes{124, 124, 124, 77}));
    const DynamicImage la = image8(2, 1, 2, {3, 4, 250, 0});
    // A two-channel pixel is blended with itself, so a finite factor changes nothing. An infinite
    // one multiplies a zero difference, and the resulting NaN becomes 0 in grey and alpha alike.
    EXPECT_EQ(run(cops::cpu_execute_color_saturation, la, c(7.5)), bytes_of(la));
    EXPECT_EQ(run(cops::cpu_execute_color_saturation, la, c(INFINITY)), (Bytes{0, 0, 0, 0}));
    const auto wide = cops::cpu_execute_color_saturation(DynamicImage(*rb::Luma16Buffer::new_(1, 1)), c(0.5), "I;16");
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error().message(), "image has wrong mode");
    // Factor 0 on RGBA (the grey rows) equals the general blend (forced by the mode "RGBa").
    const DynamicImage big = image8(700, 400, 4, random_bytes(700 * 400 * 4, 3));
    EXPECT_EQ(run(cops::cpu_execute_color_saturation, big, c(0)), run(cops::cpu_execute_color_saturation, big, c(0), "RGBa"));
    // Every layout and mode against the per-sample rule, on the pool.
    for (const auto& [ch, mode] : {std::pair<std::size_t, const char*>{3, "RGB"}, {4, "RGBA"}, {4, "RGBX"}, {4, "CMYK"},
                                   {2, "LA"}}) {
        const Bytes src = random_bytes(700 * 400 * ch, static_cast<std::uint32_t>(ch));
        // The factors are floats because the reference blend takes one. Widening to the record's
        // double is exact, so both sides work from the same value.
        for (const float f : {0.5f, -2.25f, 1e-30f, NAN}) {
            const Bytes got = run(cops::cpu_execute_color_saturation, image8(700, 400, ch, src), c(f), mode);
            for (std::size_t i = 0; i < src.size(); i += ch) {
                const auto base = en::color_pixel_base({src.data() + i, ch}, mode);
                for (std::size_t k = 0; k < ch; ++k) {
                    // Below three channels the base is the source sample itself, which leaves NaN
                    // as the one factor in this list that alters LA.
                    ASSERT_EQ(got[i + k], cops::enhance::blend(src[i + k], ch < 3 ? src[i + k] : base[k], f))
                        << mode << " " << f << " " << i;
                }
            }
        }
    }
}

TEST(EnhanceExecutors, SharpnessKernelAgainstTheModel) {
    // Interior 100 among zeros: 38 at factor 0, 162 at factor 2.
    Bytes dot(9, 0);
    dot[4] = 100;
    EXPECT_EQ(run(cops::cpu_execute_sharpness, image8(3, 3, 1, dot), P(P::Sharpness{0}))[4], 38);
    EXPECT_EQ(run(cops::cpu_execute_sharpness, image8(3, 3, 1, dot), P(P::Sharpness{2}))[4], 162);
    // With a side under 3 no pixel has all eight neighbours, so even factor -3 must return the
    // source bytes.
    for (const auto& [w, h] : {std::pair{2u, 9u}, std::pair{9u, 2u}, std::pair{1u, 1u}}) {
        const DynamicImage im = image8(w, h, 3, random_bytes(w * h * 3, w));
        EXPECT_EQ(run(cops::cpu_execute_sharpness, im, P(P::Sharpness{-3})), bytes_of(im));
    }
    // The vector smoothing and every tail, per layout, and rows split over the pool.
    struct Layout {
        std::size_t ch, colour;
        const char* mode;
    };
    // The colour count says how many leading channels are sharpened. RGBA leaves its alpha alone,
    // while RGBX and CMYK sharpen all four.
    for (const Layout& lay : {Layout{1, 1, "L"}, Layout{2, 1, "LA"}, Layout{3, 3, "RGB"}, Layout{4, 3, "RGBA"},
                              Layout{4, 4, "RGBX"}, Layout{4, 4, "CMYK"}}) {
        // Width 3 has a single interior column. The 600 x 500 case is the large one, meant to be
        // split into rows.
        for (const std::uint32_t w : {3u, 4u, 9u, 17u, 33u, 600u}) {
            const std::uint32_t h = w == 600 ? 500 : 5;
            const Bytes src = random_bytes(std::size_t{w} * h * lay.ch, w + 7 * lay.ch);
            for (const float f : {0.0f, 0.3f, 2.5f, -1.0f, INFINITY, NAN, 1e-30f}) {
                const Bytes got = run(cops::cpu_execute_sharpness, image8(w, h, lay.ch, src), P(P::Sharpness{f}), lay.mode);
                ASSERT_EQ(got, sharpen_model(src, w, h, lay.ch, lay.colour, f)) << lay.mode << " " << w << " " << f;
            }
        }
    }
    // Five bytes cannot be a 2 x 2 image of one channel, so the size check must refuse them.
    EXPECT_FALSE(cops::enhance::sharpness_native_bytes(Bytes(5), 2, 2, 1, 1, 0.5f));
    EXPECT_FALSE(cops::enhance::sharpness_native_bytes(Bytes(4), 2, 2, 1, 2, 0.5f));
}

TEST(EnhanceExecutors, SharpnessGeneralPath) {
    // HSV sharpens all three bands; "La" sharpens its grey through RGB and keeps alpha.
    const Bytes src = random_bytes(5 * 4 * 3, 11);
    EXPECT_EQ(run(cops::cpu_execute_sharpness, image8(5, 4, 3, src), P(P::Sharpness{0}), "HSV"),
              sharpen_model(src, 5, 4, 3, 3, 0));
    Bytes la = random_bytes(5 * 4 * 2, 12);
    Bytes grey(20);
    // The grey samples are pulled out into a plane of their own so that the one-channel model can
    // predict them.
    for (std::size_t i = 0; i < 20; ++i) grey[i] = la[2 * i];
    const Bytes sharp = sharpen_model(grey, 5, 4, 1, 1, 0);
    const Bytes got = run(cops::cpu_execute_sharpness, image8(5, 4, 2, la), P(P::Sharpness{0}), "La");
    for (std::size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(got[2 * i], sharp[i]);
        EXPECT_EQ(got[2 * i + 1], la[2 * i + 1]);
    }
}

TEST(EnhanceExecutors, ContrastTableAndFallback) {
    const DynamicImage rgb = image8(2, 1, 3, {0, 0, 0, 255, 255, 255});
    // Mean of greys 0 and 255: 128.
    EXPECT_EQ(run(cops::cpu_execute_contrast, rgb, P(P::Contrast{2})), (Bytes{0, 0, 0, 255, 255, 255}));
    // 128 + 0.5 x (0 - 128) = 64, and 128 + 0.5 x (255 - 128) = 191.5 truncates to 191.
    EXPECT_EQ(run(cops::cpu_execute_contrast, rgb, P(P::Contrast{0.5})), (Bytes{64, 64, 64, 191, 191, 191}));
    // A factor infinite in single precision, and HSV, go through the degenerate image and a blend.
    const DynamicImage hsv = image8(3, 2, 3, random_bytes(18, 5));
    for (const auto& [im, mode, factor] :
         {std::tuple{rgb, std::string("RGB"), 1e300}, std::tuple{hsv, std::string("HSV"), 0.7}}) {
        const image::Image src = loaded(im, mode == "RGB" ? std::nullopt : std::optional<std::string>(mode));
        const image::Image degenerate = *en::contrast_degenerate(src);
        // The degenerate image goes first, so factor 0 would give it and factor 1 the source.
        // Swapping the two arguments would reverse the effect of the factor.
        const image::Image blended = *ops::module_fns::blend(degenerate, src, factor);
        EXPECT_EQ(run(cops::cpu_execute_contrast, im, P(P::Contrast{factor}), mode),
                  bytes_of(*blended.materialize_for_ops()));
    }
}

}  // namespace enhance_test
