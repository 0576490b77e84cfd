// The colour-layout kernels and the tone operations: autocontrast, equalize, grayscale, colorize.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "color/kernels.hpp"
#include "compute/cpu_features.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"
#include "compute/registry.hpp"
#include "compute_test_util.hpp"
#include "cpu_level_guard.hpp"
#include "image/image.hpp"

namespace tone_ops_test {

using namespace zarvel;
namespace cops = compute::pool_cpu::ops;
namespace io = compute::pool_cpu::ops::imageops;
namespace rb = raster::buffer;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using P = pipeline::PipelineOp;
using Bytes = std::vector<std::uint8_t>;
using test::image8;
using test::bytes_of;
using test::random_bytes;

// "F" or "I" samples in Rgba8 storage, one pixel per value.
template <class T>
DynamicImage samples32(const std::vector<T>& values) {
    // The sample bits are copied as they lie in memory, so four bytes of a pixel form one 32-bit
    // value in the machine's own byte order. T has to be four bytes wide for the size to match.
    Bytes b(values.size() * 4);
    std::memcpy(b.data(), values.data(), b.size());
    return image8(static_cast<std::uint32_t>(values.size()), 1, 4, std::move(b));
}

void expect_error(const Result<DynamicImage>& r, error::VekErrorKind kind, const std::string& message) {
    // The assertion leaves this helper before error() is called on a successful result. Kind and
    // message are both compared, since callers are told apart by the exact text.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), kind);
    EXPECT_EQ(r.error().message(), message);
}

// ---- numeric kernels ----

TEST(ColorKernels, FloatAndIntegerSamplesToBytes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Fractions are cut off, not rounded: 127.9 gives 127. Values outside 0 to 255 stop at the
    // ends, and NaN has to be handled explicitly to give 0, because comparisons with it are false.
    EXPECT_EQ(bytes_of(color::f_to_l(samples32<float>({-0.5f, 127.9f, 255.0f, 1e30f, nan}))), (Bytes{0, 127, 255, 255, 0}));
    EXPECT_EQ(bytes_of(color::i_to_l(samples32<std::int32_t>({-1, 128, 70000}))), (Bytes{0, 128, 255}));
    EXPECT_EQ(bytes_of(color::f_to_rgb(samples32<float>({-3.0f, 254.99f}))), (Bytes{0, 0, 0, 254, 254, 254}));

    // Truncation goes towards zero, so -2.9 becomes -2 and not -3. 3e9 is larger than a signed
    // 32-bit value and stops at 2147483647.
    const auto ints = color::f_to_i(samples32<float>({2.9f, -2.9f, 3e9f, nan}));
    std::vector<std::int32_t> got(4);
    std::memcpy(got.data(), ints.as_bytes().data(), 16);
    EXPECT_EQ(got, (std::vector<std::int32_t>{2, -2, 2147483647, 0}));

    // 16777217 is 2^24 + 1, the first whole number a float cannot hold. It lies halfway between
    // two floats and goes to the even one, 16777216.
    const auto floats = color::i_to_f(samples32<std::int32_t>({16777217}));
    float f = 0;
    std::memcpy(&f, floats.as_bytes().data(), 4);
    EXPECT_EQ(f, 16777216.0f);
}

TEST(ColorKernels, GreyForms) {
    // The last argument is added before the 16-bit shift. Pure green weighs 0.587 * 255 = 149.7,
    // so 0x8000, one half, lifts it to 150 while 0 leaves 149. Equal components have to come back
    // unchanged even without rounding, so the weights may not add up to less than one.
    EXPECT_EQ(color::grey_of(0, 255, 0, 0x8000), 150);
    EXPECT_EQ(color::grey_of(0, 255, 0, 0), 149);
    EXPECT_EQ(color::grey_of(1, 0, 0, 0x8000), 0);
    for (unsigned v : {0u, 1u, 128u, 255u}) EXPECT_EQ(color::grey_of(v, v, v, 0), v);

    const auto rgba = image8(2, 1, 4, {0, 255, 0, 7, 255, 255, 255, 0});
    EXPECT_EQ(color::vek_grayscale_inner(rgba, true)->samples()[0], 150);
    EXPECT_EQ(color::vek_grayscale_inner(rgba, false)->samples()[0], 149);
    // The grey is kept, but the source alpha of 0 is replaced by 255: the result is opaque
    // whatever the input says.
    const auto la = color::vek_grayscale_alpha(image8(1, 1, 2, {77, 0}));
    EXPECT_EQ(Bytes(la->samples().begin(), la->samples().end()), (Bytes{77, 255}));
}

// Grey of RGB and RGBA rows (vector blocks where the level has them) against grey_of, and
// posterize and solarize against their byte rules, at the level in force and at the plain
// level, over widths around the blocks.
TEST(ColorKernels, GreyPosterizeAndSolarizeRowsFollowTheByteRules) {
    namespace cf = compute::cpu_features;
    // The widths sit on both sides of 16 and 32, so a row may have no full block, exactly one, or
    // a block with a short tail. 700 covers many blocks in a row.
    for (const std::uint32_t w : {1u, 15u, 16u, 17u, 18u, 19u, 33u, 700u}) {
        for (const std::size_t c : {3u, 4u}) {
            const DynamicImage im = image8(w, 3, c, random_bytes(std::size_t{w} * 3 * c, w * 10 + c));
            const auto s = im.as_bytes();
            for (const bool rounding : {true, false}) {
                Bytes want(std::size_t{w} * 3);
                for (std::size_t i = 0; i < want.size(); ++i)
                    want[i] = color::grey_of(s[i * c], s[i * c + 1], s[i * c + 2], rounding ? 0x8000u : 0u);
                for (const bool plain : {false, true}) {
                    // The guard sets the CPU level for this pass and gives it up at the end of the
                    // loop body. Without plain it sets the level already in force, so both passes
                    // run the same code around the call.
                    const test::ScopedCpuLevel at(plain ? cf::CpuLevel::Plain : cf::level());
                    const auto g = color::vek_grayscale_inner(im, rounding);
                    ASSERT_TRUE(g);
                    EXPECT_EQ(Bytes(g->samples().begin(), g->samples().end()), want) << w << " " << c << " " << plain;
                }
            }
        }
        const DynamicImage rgb = image8(w, 2, 3, random_bytes(std::size_t{w} * 6, w));
        // Keeping 3 bits clears the low five, so 0x7F becomes 0x60. Solarize inverts from the
        // threshold on: 99 stays 99, 100 becomes 155.
        const auto posterized = cops::cpu_execute_posterize(rgb, P(P::Posterize{3}), "RGB");
        const auto solarized = cops::cpu_execute_solarize(rgb, P(P::Solarize{100}), "RGB");
        ASSERT_TRUE(posterized && solarized);
        for (std::size_t i = 0; i < rgb.as_bytes().size(); ++i) {
            const std::uint8_t v = rgb.as_bytes()[i];
            EXPECT_EQ(posterized->as_bytes()[i], v & 0xE0) << i;
            EXPECT_EQ(solarized->as_bytes()[i], v >= 100 ? 255 - v : v) << i;
        }
    }
}

TEST(ColorKernels, Cmyk) {
    const auto cmyk = image8(4, 1, 4, {0, 0, 0, 0, 9, 9, 9, 255, 255, 0, 0, 0, 128, 0, 0, 0});
    // Full key gives black whatever the other inks are. Cyan takes away red alone: 255 leaves 0
    // and 128 leaves 127.
    EXPECT_EQ(bytes_of(color::cmyk_to_rgb(cmyk)), (Bytes{255, 255, 255, 0, 0, 0, 0, 255, 255, 127, 255, 255}));
    const auto inverse = color::rgb_to_cmyk_inverse(*rb::Rgb8Buffer::from_raw(1, 1, {255, 0, 128}));
    EXPECT_EQ(Bytes(inverse.samples().begin(), inverse.samples().end()), (Bytes{0, 255, 127, 0}));

    // Cyan is 255 * 0.701 = 178.8 and the half cyan is 216.7; both are cut to 178 and 216, where
    // rounding would give 179 and 217. The bilevel form then compares this truncated grey, so the
    // two functions have to share the same arithmetic.
    EXPECT_EQ(bytes_of(*color::cmyk_to_grayscale_truncate(cmyk)), (Bytes{255, 0, 178, 216}));
    EXPECT_EQ(bytes_of(*color::cmyk_to_binary_truncate(cmyk)), (Bytes{255, 0, 255, 255}));
    // Grey 128 is white in the bilevel form, 127 black: find such pixels by search.
    for (unsigned k = 0; k < 256; ++k) {
        const auto one = image8(1, 1, 4, {0, 0, 0, static_cast<std::uint8_t>(k)});
        const std::uint8_t g = bytes_of(*color::cmyk_to_grayscale_truncate(one))[0];
        EXPECT_EQ(bytes_of(*color::cmyk_to_binary_truncate(one))[0], g >= 128 ? 255 : 0);
    }
    // An empty image converts to an empty one.
    const auto none = color::cmyk_to_binary_truncate(*rb::Rgba8Buffer::new_(0, 10));
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, DynamicImage(*rb::Luma8Buffer::new_(0, 10)));
    // 16-bit storage converts first, so its byte count always matches; the refusal guards the invariant.
    const auto big = DynamicImage(*rb::Rgba8Buffer::new_(600, 500));
    // Zero bytes mean no ink, which is white. The output holds one byte per pixel, 600 * 500 =
    // 300000, a quarter of the input's size.
    EXPECT_EQ(bytes_of(*color::cmyk_to_binary_truncate(big)), Bytes(300000, 255));
}

TEST(ColorKernels, HsvAndYCbCr) {
    EXPECT_EQ(color::hsv_pixel_to_rgb(0, 255, 255), (std::array<std::uint8_t, 3>{255, 0, 0}));
    // The hue circle is spread over 255 steps: 170 is two thirds of it, which is blue, and 255 is
    // the full turn, so it has to equal hue 0. With saturation 0 the hue drops out and all three
    // channels take the value.
    EXPECT_EQ(color::hsv_pixel_to_rgb(170, 255, 255), (std::array<std::uint8_t, 3>{0, 0, 255}));
    EXPECT_EQ(color::hsv_pixel_to_rgb(0, 0, 200), (std::array<std::uint8_t, 3>{200, 200, 200}));
    EXPECT_EQ(color::hsv_pixel_to_rgb(255, 255, 255), color::hsv_pixel_to_rgb(0, 255, 255));

    const auto& t = color::ycbcr_tables();
    EXPECT_EQ(t.cr_r[0], -11484);
    EXPECT_EQ(t.cr_r[1], -11394);
    // Entry 128 is neutral chroma and has to be exactly 0, otherwise a grey pixel would gain a
    // tint. One step further adds 90, about 1.402 * 64, so the entries carry six fractional bits.
    EXPECT_EQ(t.cr_r[128], 0);
    EXPECT_EQ(t.cr_r[129], 90);
    EXPECT_EQ(t.cb_g[0], 2819);
    EXPECT_EQ(t.cb_g[1], 2797);
    EXPECT_EQ(color::ycbcr_pixel_to_rgb(128, 128, 128), (std::array<std::uint8_t, 3>{128, 128, 128}));
    // Full luma plus a positive red part goes beyond 255, and the result has to stop there instead
    // of wrapping to a dark value.
    EXPECT_EQ(color::ycbcr_pixel_to_rgb(255, 128, 255)[0], 255);
}

TEST(ColorKernels, ConvertFromNonstandard) {
    const Bytes palette = {10, 20, 30, 40, 50, 60};
    const auto p = image8(3, 1, 1, {1, 0, 2});
    // The palette is a row of RGB triples, here two of them. Index 1 reads bytes 3 to 5, and index
    // 2 lies beyond the end and gives black instead of reading past the palette. Without a palette
    // every index falls in that case.
    EXPECT_EQ(bytes_of(*color::convert_from_nonstandard("P", p, palette)), (Bytes{40, 50, 60, 10, 20, 30, 0, 0, 0}));
    EXPECT_EQ(bytes_of(*color::convert_from_nonstandard("P", p, std::nullopt)), Bytes(9, 0));
    EXPECT_FALSE(color::convert_from_nonstandard("RGB", p, std::nullopt));
    EXPECT_FALSE(color::convert_from_nonstandard("LA", p, std::nullopt));
    EXPECT_EQ(bytes_of(*color::convert_from_nonstandard("HSV", image8(1, 1, 3, {0, 255, 255}), std::nullopt)),
              (Bytes{255, 0, 0}));
}

// ---- tables ----

TEST(ImageOpsTables, AutocontrastBands) {
    const auto t = io::autocontrast_band(0, 25);
    EXPECT_EQ(t[25], 254);  // 25 * (255 / 25) is 254.99999999999997
    // Below the low end the table stays at 0 and above the high end at 255. When both ends are
    // equal there is no span to divide by, and the table is the identity.
    const auto s = io::autocontrast_band(10, 200);
    EXPECT_EQ(s[10], 0);
    EXPECT_EQ(s[200], 255);
    EXPECT_EQ(s[0], 0);
    EXPECT_EQ(s[255], 255);
    EXPECT_EQ(io::autocontrast_band(7, 7)[3], 3);
}

TEST(ImageOpsTables, AutocontrastRanks) {
    Bytes values(100);
    for (std::size_t i = 0; i < 100; ++i) values[i] = static_cast<std::uint8_t>(i);
    const auto im = image8(100, 1, 1, values);
    // One percent of 100 pixels is a rank of 1 from either end. Ranks count from 0 in sorted
    // order, so rank 1 holds value 1 and rank 100 - 1 = 99 holds value 99. The band is therefore
    // (1, 99) and not (1, 98).
    const auto lut = *io::autocontrast_lut(im, nullptr, 1.0);
    const auto want = io::autocontrast_band(1, 99);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), lut.begin()));

    // Cutoff 50 makes both ranks meet: identity.
    const auto half = *io::autocontrast_lut(im, nullptr, 50.0);
    for (std::size_t i = 0; i < 256; ++i) EXPECT_EQ(half[i], i);

    // A mask that selects nothing gives the identity; an LA image has two tables.
    const auto none = std::make_shared<const image::Image>(image::Image::from_dynamic(image8(100, 1, 1, Bytes(100, 0))));
    const auto la = image8(2, 1, 2, {10, 20, 30, 40});
    const auto masked = *io::autocontrast_lut(la, std::make_shared<const image::Image>(
                                                      image::Image::from_dynamic(image8(2, 1, 1, {0, 0}))),
                                              0.0);
    // Two channels give two tables of 256 back to back, addressed as channel * 256 + value, so
    // each half has to repeat the identity from 0.
    EXPECT_EQ(masked.size(), 512u);
    for (std::size_t i = 0; i < 512; ++i) EXPECT_EQ(masked[i], i % 256);
    EXPECT_EQ(io::autocontrast_lut(im, none, 0.0)->size(), 256u);
}

TEST(ImageOpsTables, HistogramFormsAgree) {
    for (std::size_t bands : {1u, 3u}) {
        // The sizes lie one below 16,384, exactly on it and well above. The two ways of counting
        // have to give equal results at any size, since a caller may pick either one by the pixel
        // count.
        for (std::size_t pixels : {16'383u, 16'384u, 100'001u}) {
            auto b = random_bytes(pixels * bands, static_cast<std::uint32_t>(pixels + bands));
            std::fill(b.begin(), b.begin() + 480, 9);  // flat blocks too
            EXPECT_EQ(io::equalize_histogram_small(b, bands), io::equalize_histogram_large(b, bands));
        }
    }
}

TEST(ImageOpsTables, Equalize) {
    // Each value twice: total 512, last 2, step 2: the identity.
    Bytes twice(512);
    for (std::size_t i = 0; i < 512; ++i) twice[i] = static_cast<std::uint8_t>(i / 2);
    // The step is (512 - 2) / 255 = 2 and the running sum starts at half a step, 1. Value i then
    // maps to (1 + 2 * i) / 2 = i in whole numbers.
    const auto lut = *io::equalize_lut(image8(256, 2, 1, twice), 1, nullptr);
    for (std::size_t i = 0; i < 256; ++i) EXPECT_EQ(lut[i], i);

    // A mask of another size or storage does not fit.
    const auto im = image8(4, 4, 1, random_bytes(16, 3));
    const auto small = image8(4, 3, 1, Bytes(12, 1));
    const auto wide = image8(4, 4, 2, Bytes(32, 1));
    EXPECT_FALSE(io::equalize_lut(im, 1, &small));
    EXPECT_FALSE(io::equalize_lut(im, 1, &wide));
    // The image has a single channel, so asking for two bands is refused just like a mask that
    // does not fit.
    EXPECT_FALSE(io::equalize_lut(im, 2, nullptr));

    const auto mask = std::make_shared<const image::Image>(image::Image::from_dynamic(small));
    expect_error(cops::cpu_execute_equalize(im, P(P::EqualizeMask{mask}), "L"), error::VekErrorKind::ValueError,
                 "images do not match");

    // Two values of 150 pixels: fewer than 255 outside the top bin, the identity.
    Bytes two(300, 10);
    std::fill(two.begin() + 150, two.end(), 20);
    EXPECT_EQ(bytes_of(*cops::cpu_execute_equalize(image8(300, 1, 1, two), P(P::Equalize{}), "L")), two);
    // Three values of 200: h 400, step 1, n from 0: 10 -> 0, 20 -> 200, 30 -> 255.
    Bytes three(600, 10);
    std::fill(three.begin() + 200, three.end(), 20);
    std::fill(three.begin() + 400, three.end(), 30);
    const auto out = bytes_of(*cops::cpu_execute_equalize(image8(600, 1, 1, three), P(P::Equalize{}), "L"));
    // The running sum has reached 400 at value 30, more than a byte can hold, so it is clamped to
    // 255.
    EXPECT_EQ((Bytes{out[0], out[200], out[400]}), (Bytes{0, 200, 255}));
}

TEST(ImageOpsTables, Colorize) {
    const auto ramp = io::colorize_lut({0, 0, 0}, {255, 255, 255}, std::nullopt, 0, 127, 255);
    for (std::size_t i = 0; i < 256; ++i) EXPECT_EQ(ramp[i], i);

    // A falling ramp also rounds down: 200 - 66.7 is 133.3 and gives 133, and 200 - 133.3 is 66.7
    // and gives 66. From the white point 3 on, every entry is the white colour, here 0.
    const auto down = io::colorize_lut({200, 200, 200}, {0, 0, 0}, std::nullopt, 0, 1, 3);
    EXPECT_EQ((Bytes{down[0], down[1], down[2], down[3], down[255]}), (Bytes{200, 133, 66, 0, 0}));

    // With all points at 100 there is no ramp to divide over: entries below 100 are the first
    // colour and the rest the second. The channels follow each other in planes of 256, so 512 + 99
    // reads blue.
    const auto step = io::colorize_lut({1, 2, 3}, {9, 8, 7}, std::nullopt, 100, 100, 100);
    EXPECT_EQ(step[99], 1);
    EXPECT_EQ(step[100], 9);
    EXPECT_EQ(step[512 + 99], 3);

    // Midpoint equal to whitepoint: white from the midpoint on.
    const auto mid = io::colorize_lut({0, 0, 0}, {255, 255, 255}, pipeline::Rgb3{100, 100, 100}, 0, 50, 50);
    // The lower half runs from 0 to the middle colour over 50 steps: 100 * 49 / 50 = 98. The upper
    // half is empty, so entry 50 jumps straight to white and the middle colour itself never
    // appears.
    EXPECT_EQ(mid[49], 98);
    EXPECT_EQ(mid[50], 255);
}

// ---- executors ----

TEST(ImageOpsExecutors, RefuseOtherRecordsAndModes) {
    const auto im = image8(2, 1, 1, {1, 2});
    expect_error(cops::cpu_execute_autocontrast(im, P(P::Invert{}), "L"), error::VekErrorKind::ValueError,
                 "expected Autocontrast op");
    expect_error(cops::cpu_execute_equalize(im, P(P::Invert{}), "L"), error::VekErrorKind::ValueError,
                 "expected Equalize op");
    expect_error(cops::cpu_execute_grayscale(im, P(P::Invert{}), "L"), error::VekErrorKind::ValueError,
                 "expected Grayscale op");
    expect_error(cops::cpu_execute_colorize(im, P(P::Invert{}), "L"), error::VekErrorKind::ValueError,
                 "expected Colorize op");
    // The mode is checked before the record kind.
    expect_error(cops::cpu_execute_autocontrast(image8(1, 1, 2, {1, 2}), P(P::Invert{}), "LA"),
                 error::VekErrorKind::OsError, "not supported for mode LA");
    expect_error(cops::cpu_execute_equalize(image8(1, 1, 4, {1, 2, 3, 4}), P(P::Equalize{}), "RGBA"),
                 error::VekErrorKind::OsError, "not supported for mode RGBA");
    expect_error(cops::cpu_execute_grayscale(image8(1, 1, 2, {1, 2}), P(P::Grayscale{}), "La"),
                 error::VekErrorKind::ValueError, "conversion from La to L not supported");
    // Every one is registered.
    const auto* registry = *compute::registry::registry();
    for (const char* key : {"Autocontrast", "Equalize", "Grayscale", "Colorize"}) EXPECT_NE(registry->at(key).cpu, nullptr) << key;
}

TEST(ImageOpsExecutors, Grayscale) {
    // In mode "1" any byte other than 0 counts as set, so 1 and 5 both become 255 instead of
    // passing through as dark greys.
    EXPECT_EQ(bytes_of(*cops::cpu_execute_grayscale(image8(3, 1, 1, {0, 1, 5}), P(P::Grayscale{}), "1")),
              (Bytes{0, 255, 255}));
    EXPECT_EQ(bytes_of(*cops::cpu_execute_grayscale(image8(2, 1, 4, {0, 0, 0, 0, 0, 0, 0, 255}), P(P::Grayscale{}),
                                                    "CMYK")),
              (Bytes{255, 0}));
    EXPECT_EQ(bytes_of(*cops::cpu_execute_grayscale(image8(1, 1, 3, {0, 255, 0}), P(P::Grayscale{}), "RGB")),
              (Bytes{150}));
    // The first channel already is the luma, so it is taken as it stands. Weighing the three bytes
    // as if they were RGB would give another value.
    EXPECT_EQ(bytes_of(*cops::cpu_execute_grayscale(image8(1, 1, 3, {77, 1, 2}), P(P::Grayscale{}), "YCbCr")),
              (Bytes{77}));
    EXPECT_EQ(bytes_of(*cops::cpu_execute_grayscale(samples32<float>({300.0f}), P(P::Grayscale{}), "F")), (Bytes{255}));
}

TEST(ImageOpsExecutors, ColorizeAndPosterize) {
    const P colorize(P::Colorize{{0, 0, 0}, {255, 255, 255}, 0, 127, 255, std::nullopt});
    // The image is first reduced to its rounded grey, 150 for pure green, and this grey then
    // indexes the colour table. The table here is the identity, so the grey shows up unchanged in
    // all three channels.
    const auto out = *cops::cpu_execute_colorize(image8(1, 1, 3, {0, 255, 0}), colorize, "RGB");
    EXPECT_EQ(out.variant(), DynamicVariant::ImageRgb8);
    EXPECT_EQ(bytes_of(out), (Bytes{150, 150, 150}));

    // One bit keeps the top bit alone, so 127 drops to 0. A solarize threshold of 255 leaves 254
    // alone and inverts only 255.
    EXPECT_EQ(bytes_of(*cops::cpu_execute_posterize(image8(2, 1, 1, {127, 128}), P(P::Posterize{1}), "L")),
              (Bytes{0, 128}));
    EXPECT_EQ(bytes_of(*cops::cpu_execute_solarize(image8(2, 1, 1, {254, 255}), P(P::Solarize{255}), "L")),
              (Bytes{254, 0}));
}

// Both sides of the 262,144-pixel split: every byte is the per-byte rule's.
TEST(ImageOpsExecutors, PosterizeAndSolarizeSerialEqualParallel) {
    // 511 * 512 is 261,632, just below the split, and 512 * 512 is exactly 262,144. The same byte
    // rule is checked on both, so row division may not change, skip or repeat a byte.
    for (std::uint32_t w : {511u, 512u}) {
        for (std::size_t channels : {1u, 3u}) {
            const auto b = random_bytes(std::size_t{w} * 512 * channels, w + 7);
            const auto im = image8(w, 512, channels, b);
            const char* mode = channels == 1 ? "L" : "RGB";
            const auto posterized = bytes_of(*cops::cpu_execute_posterize(im, P(P::Posterize{3}), mode));
            const auto solarized = bytes_of(*cops::cpu_execute_solarize(im, P(P::Solarize{100}), mode));
            ASSERT_EQ(posterized.size(), b.size());
            ASSERT_EQ(solarized.size(), b.size());
            for (std::size_t i = 0; i < b.size(); ++i) {
                ASSERT_EQ(posterized[i], b[i] & 0xE0) << i;
                ASSERT_EQ(solarized[i], b[i] >= 100 ? 255 - b[i] : b[i]) << i;
            }
        }
    }
}

// Serial below 262,144 pixels, one row per item above: the bytes are the per-pixel model's.
TEST(ImageOpsExecutors, AutocontrastSerialEqualsParallel) {
    for (std::uint32_t w : {511u, 512u}) {
        for (std::size_t channels : {1u, 3u}) {
            auto b = random_bytes(std::size_t{w} * 512 * channels, w);
            // Moves the values into 40 to 139, which leaves room to stretch. Random bytes over the
            // full range would give a table close to the identity, and a pass that did nothing
            // could go unnoticed.
            for (auto& v : b) v = static_cast<std::uint8_t>(40 + v % 100);
            const auto im = image8(w, 512, channels, b);
            const P op(P::Autocontrast{2.0, nullptr});
            const auto lut = *io::autocontrast_lut(im, nullptr, 2.0);
            const auto out = bytes_of(*cops::cpu_execute_autocontrast(im, op, channels == 1 ? "L" : "RGB"));
            ASSERT_EQ(out.size(), b.size());
            // The table index combines the channel, i % channels, with the byte, so a row that
            // starts on the wrong channel picks another band's table. The assertion stops at the
            // first wrong byte.
            for (std::size_t i = 0; i < b.size(); ++i) ASSERT_EQ(out[i], lut[(i % channels) * 256 + b[i]]) << i;
        }
    }
}

}  // namespace tone_ops_test
