// The compositing kernels and executors against scalar models: composite, blend, "over", paste.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compute/cpu_features.hpp"
#include "compute/pool_cpu/ops/composite.hpp"
#include "compute/registry.hpp"
#include "compute_test_util.hpp"
#include "cpu_level_guard.hpp"

namespace composite_test {

using namespace zarvel;
namespace ops = compute::pool_cpu::ops;
namespace fx = compute::pool_cpu::ops::effects;
namespace rb = raster::buffer;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using P = pipeline::PipelineOp;
using Bytes = std::vector<std::uint8_t>;
using test::image8;
using test::bytes_of;
using test::random_bytes;

// Wraps pixels as the shared operand that the records hold. The optional name matters as much as
// the storage: the same bytes tagged "LAB", "RGBa" or "1" are blended by other rules in the tests
// below.
pipeline::SharedImage shared(DynamicImage im, std::optional<std::string> mode = std::nullopt) {
    return std::make_shared<const image::Image>(image::Image::from_dynamic(std::move(im), std::move(mode)));
}

// Restores the pixel threshold whatever a test forced.
struct ForceRows {
    // An empty optional hands the choice back to the pixel count. The destructor sets that state,
    // not the one found on entry, so an inner guard would also end the forcing of an outer one.
    explicit ForceRows(std::optional<bool> p) { fx::force_composite_parallel(p); }
    ~ForceRows() { fx::force_composite_parallel(std::nullopt); }
};

TEST(Composite, ExecutorsAreRegisteredAndRefuseOtherRecords) {
    struct Case {
        compute::registry::CpuExecutor run;
        const char* key;
    };
    const DynamicImage im = image8(1, 1, 1, {5});
    // Sharpness belongs to none of these executors, so each must fail with its own key in the
    // message. The key is then looked up in the registry to check that the row points at this very
    // function and not at a neighbour's.
    for (const Case& c : {Case{ops::cpu_execute_paste, "Paste"}, Case{ops::cpu_execute_alpha_composite, "AlphaComposite"},
                          Case{ops::cpu_execute_merge, "Merge"}, Case{ops::cpu_execute_blend_module, "BlendModule"},
                          Case{ops::cpu_execute_composite_module, "CompositeModule"}}) {
        const auto r = c.run(im, P(P::Sharpness{}), std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), std::string("expected ") + c.key + " op");
        const auto& rows = compute::registry::registry_rows();
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& x) { return x.key == c.key; });
        ASSERT_NE(row, rows.end());
        EXPECT_EQ(row->cpu, c.run) << c.key;
    }
}

// The composite blend as written, on whole images (numbers of image2's size).
Bytes composite_model(const DynamicImage& a, const DynamicImage& b, const Bytes& m, std::uint32_t wm, std::uint32_t hm) {
    // Starting from a copy of image2 gives the result its size and leaves its pixels wherever the
    // first image or the mask does not reach.
    Bytes out = bytes_of(b);
    const std::size_t c = b.channels();
    const auto pa = a.as_bytes();
    // The blend covers the part common to both images and the mask. Each of the three is indexed
    // with its own width, since their rows differ in length.
    for (std::size_t y = 0; y < std::min({a.height(), b.height(), hm}); ++y) {
        for (std::size_t x = 0; x < std::min({a.width(), b.width(), wm}); ++x) {
            const unsigned mv = m[y * wm + x];
            for (std::size_t k = 0; k < c; ++k) {
                const unsigned s = pa[(y * a.width() + x) * c + k];
                std::uint8_t& d = out[(y * b.width() + x) * c + k];
                // The mask weighs the first image: 255 takes it whole and 0 keeps image2. Adding
                // 127 before the division by 255 rounds to the nearest value, and the sum stays at
                // or below 255 * 255 + 127, far inside an unsigned.
                d = static_cast<std::uint8_t>(((255 - mv) * d + mv * s + 127) / 255);
            }
        }
    }
    return out;
}

TEST(Composite, MaskWeightsFollowTheBlendRule) {
    // Weight 128 of 255 over 0: (127 * 0 + 128 * 255 + 127) / 255 = 128; 255 and 0 pick an image.
    struct Case { std::uint8_t m; std::uint8_t want; };
    // The input image is 255 and the record's image is 0, so the result equals the weight itself.
    // Weight 1 gives (255 + 127) / 255 = 1, which a plain scaling by 256 would lose.
    for (const Case c : {Case{128, 128}, Case{255, 255}, Case{0, 0}, Case{1, 1}, Case{254, 254}}) {
        const auto r = ops::cpu_execute_composite_module(
            image8(2, 1, 1, {255, 255}),
            P(P::CompositeModule{.mask_alpha = false, .image = shared(image8(2, 1, 1, {0, 0})),
                                 .mask = shared(image8(2, 1, 1, {c.m, c.m}))}),
            "L");
        ASSERT_TRUE(r);
        EXPECT_EQ(bytes_of(*r), (Bytes{c.want, c.want})) << int(c.m);
    }
}

TEST(Composite, AlphaMaskUsesOnlyTheAlphaByteAndSlowPathAgrees) {
    // Sizes 7 x 5 and 6 x 6 with a 7 x 4 mask overlap in 6 x 4 pixels, so the last two rows of the
    // result must come straight from the second image.
    const DynamicImage a = test::random_image8(DynamicVariant::ImageRgb8, 7, 5, 1);
    const DynamicImage b = test::random_image8(DynamicVariant::ImageRgb8, 6, 6, 2);
    const DynamicImage rgba_mask = test::random_image8(DynamicVariant::ImageRgba8, 7, 4, 3);
    Bytes alpha;
    // Alpha is the fourth byte of a pixel, hence the start at 3 and the step of 4. The colour
    // bytes of the mask are random too, so a path that read them would miss the model.
    for (std::size_t i = 3; i < rgba_mask.as_bytes().size(); i += 4) alpha.push_back(rgba_mask.as_bytes()[i]);
    const Bytes want = composite_model(a, b, alpha, 7, 4);
    // RGBA mask with the flag: the byte path.
    auto fast = fx::composite_native_byte_fast_path(a, b, rgba_mask, true);
    ASSERT_TRUE(fast);
    EXPECT_EQ(bytes_of(*fast), want);
    // The same weights as an "L" mask with the flag set take the converting path.
    const DynamicImage luma_mask = image8(7, 4, 1, alpha);
    // An empty result means that the byte path declines this pairing of mask layout and flag, and
    // the executor has to take the other road. A one-channel mask is declined with the flag set, a
    // grey-alpha mask with it clear.
    EXPECT_FALSE(fx::composite_native_byte_fast_path(a, b, luma_mask, true));
    EXPECT_FALSE(fx::composite_native_byte_fast_path(a, b, test::random_image8(DynamicVariant::ImageLumaA8, 7, 4), false));
    const auto slow = ops::cpu_execute_composite_module(
        a, P(P::CompositeModule{.mask_alpha = false, .image = shared(b), .mask = shared(luma_mask)}), "RGB");
    ASSERT_TRUE(slow);
    EXPECT_EQ(bytes_of(*slow), want);
    EXPECT_EQ(slow->dimensions(), b.dimensions());
}

TEST(Composite, RandomImagesMatchTheModelInEveryLayout) {
    for (const auto v : {DynamicVariant::ImageLuma8, DynamicVariant::ImageLumaA8, DynamicVariant::ImageRgb8,
                         DynamicVariant::ImageRgba8}) {
        // The overlap is 29 x 17: the second image limits the width and the first one the height,
        // while the mask is larger than both limits. Rows 17 and 18 of the result are therefore
        // plain copies of the second image.
        const DynamicImage a = test::random_image8(v, 33, 17, 4);
        const DynamicImage b = test::random_image8(v, 29, 19, 5);
        const Bytes m = random_bytes(31 * 18, 6);
        const auto r = ops::cpu_execute_composite_module(
            a, P(P::CompositeModule{.mask_alpha = false, .image = shared(b), .mask = shared(image8(31, 18, 1, m))}),
            std::nullopt);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->variant(), v);
        EXPECT_EQ(bytes_of(*r), composite_model(a, b, m, 31, 18)) << int(v);
    }
}

TEST(Blend, FusedMixClampsAndTruncates) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case { float alpha; std::uint8_t a, b, want; };
    // The mix is a + alpha * (b - a), clamped to 0..255 and then truncated. Half of 255 is 127.5
    // and gives 127; alpha 2 from 100 towards 200 is 300 and gives 255; alpha -1 from 100 away
    // from 250 is -50 and gives 0. A NaN alpha gives 0 even where both bytes are equal.
    for (const Case c : {Case{0.5f, 0, 255, 127}, Case{2.0f, 100, 200, 255}, Case{-1.0f, 100, 150, 50},
                         Case{-1.0f, 100, 250, 0}, Case{nan, 100, 250, 0}, Case{nan, 7, 7, 0}, Case{0.0f, 9, 200, 9},
                         Case{1.0f, 9, 200, 200}}) {
        const auto r = ops::cpu_execute_blend_module(
            image8(1, 1, 1, {c.a}), P(P::BlendModule{.alpha = c.alpha, .image = shared(image8(1, 1, 1, {c.b}))}), "L");
        ASSERT_TRUE(r);
        EXPECT_EQ(bytes_of(*r), Bytes{c.want}) << c.alpha << " " << int(c.a) << " " << int(c.b);
    }
}

TEST(Blend, RandomRowsMatchTheScalarModelAndLabMixesSigned) {
    const DynamicImage a = test::random_image8(DynamicVariant::ImageRgba8, 37, 11, 7);
    const DynamicImage b = test::random_image8(DynamicVariant::ImageRgba8, 37, 11, 8);
    // 1.7 and -0.45 lie outside 0..1, so they push many samples past the byte range and bring the
    // clamp into play.
    for (const double alpha : {0.3, 1.7, -0.45}) {
        const auto r = ops::cpu_execute_blend_module(a, P(P::BlendModule{.alpha = alpha, .image = shared(b)}), "RGBA");
        ASSERT_TRUE(r);
        // The factor is narrowed to float before the model uses it, because 0.3 as a double and as
        // a float differ and could truncate to different bytes.
        const float f = static_cast<float>(alpha);
        for (std::size_t i = 0; i < a.as_bytes().size(); ++i) {
            const double x = a.as_bytes()[i], y = b.as_bytes()[i];
            const float v = static_cast<float>(double(f) * (y - x) + x);  // exact in double, rounded once
            const std::uint8_t want = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
            ASSERT_EQ(r->as_bytes()[i], want) << i;
        }
    }
    // LAB a = 120 and 136 are -8 and +8: their midpoint is 0.
    const auto lab = ops::cpu_execute_blend_module(
        image8(1, 1, 3, {50, 120, 120}),
        P(P::BlendModule{.alpha = 0.5, .image = shared(image8(1, 1, 3, {60, 136, 136}), "LAB")}), "LAB");
    // The lightness is mixed unsigned, 50 + 0.5 * 10 = 55. Mixing the other two channels unsigned
    // as well would give 128 in place of the expected 0.
    ASSERT_TRUE(lab);
    EXPECT_EQ(bytes_of(*lab), (Bytes{55, 0, 0}));
}

TEST(Blend, FusedAndPlainRowsAgree) {
    // 4099 is 4096 + 3, so a row leaves a few bytes over after blocks of any power-of-two size up
    // to 4096 and the tail code runs as well.
    const Bytes a = random_bytes(4099, 21), b = random_bytes(4099, 22);
    const float inf = std::numeric_limits<float>::infinity();
    // The extreme factors test the corners of float arithmetic: 1e30 leaves the byte range
    // wherever the bytes differ, and an infinite factor times a difference of 0 is a NaN where
    // they are equal. Both row versions must settle these cases alike.
    for (const float alpha : {0.3f, 1.7f, -0.45f, 1e-30f, 1e30f, -1e30f, 255.5f, inf, -inf,
                              std::numeric_limits<float>::quiet_NaN()}) {
        Bytes plain(a.size()), fused(a.size());
        fx::force_blend_fma(false);
        fx::blend_module_row(alpha, a.data(), b.data(), plain.data(), a.size());
        fx::force_blend_fma(true);
        fx::blend_module_row(alpha, a.data(), b.data(), fused.data(), a.size());
        // The forced choice is global state. It is dropped here, before the next round and before
        // later tests, so that they pick the row version for themselves again.
        fx::force_blend_fma(std::nullopt);
        EXPECT_EQ(plain, fused) << alpha;
    }
}

TEST(Blend, RefusesWrongModesAndSizes) {
    const auto wrong = ops::cpu_execute_blend_module(
        DynamicImage(*rb::Luma16Buffer::from_raw(1, 1, {1})),
        P(P::BlendModule{.alpha = 0.5, .image = shared(image8(1, 1, 1, {1}))}), "I;16");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "image has wrong mode");
    // 2 x 1 and 1 x 2 hold the same number of bytes, so this refusal shows that the dimensions are
    // compared and not just the buffer lengths.
    const auto size = ops::cpu_execute_blend_module(
        image8(2, 1, 1, {1, 2}), P(P::BlendModule{.alpha = 0.5, .image = shared(image8(1, 2, 1, {1, 2}))}), "L");
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error().message(), "images do not match");
}

TEST(AlphaComposite, OverRuleValues) {
    struct Case { Bytes src, dst, want; };
    // The record's image lies over the input. Half-transparent black on opaque white gives k1 =
    // 16384 and k2 = 16256, and so 127 in colour and 255 in alpha. Over a fully transparent pixel
    // the source comes through unchanged, and a source with alpha 0 leaves the destination's bytes
    // alone, even its colour under alpha 0.
    for (const Case& c : {Case{{0, 0, 0, 128}, {255, 255, 255, 255}, {127, 127, 127, 255}},
                          Case{{255, 0, 0, 255}, {1, 2, 3, 4}, {255, 0, 0, 255}},
                          Case{{200, 100, 50, 128}, {9, 9, 9, 0}, {200, 100, 50, 128}},
                          Case{{200, 100, 50, 0}, {9, 8, 7, 0}, {9, 8, 7, 0}},
                          Case{{10, 20, 30, 0}, {9, 8, 7, 6}, {9, 8, 7, 6}}}) {
        const auto r = ops::cpu_execute_alpha_composite(image8(1, 1, 4, c.dst),
                                                        P(P::AlphaComposite{.image = shared(image8(1, 1, 4, c.src))}),
                                                        std::nullopt);
        ASSERT_TRUE(r);
        EXPECT_EQ(bytes_of(*r), c.want);
    }
    // Here the sizes are equal and the channel counts differ, which is refused with the same
    // message as a wrong size would be in a blend.
    const auto mismatch = ops::cpu_execute_alpha_composite(
        image8(1, 1, 2, {1, 2}), P(P::AlphaComposite{.image = shared(image8(1, 1, 4, {1, 2, 3, 4}))}), std::nullopt);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message(), "images do not match");
}

// "over" as written with its defining constants, on every pixel of random LA and RGBA images.
TEST(AlphaComposite, RandomImagesMatchTheModelOverTheOverlap) {
    for (const std::size_t c : {2u, 4u}) {
        const auto v = c == 2 ? DynamicVariant::ImageLumaA8 : DynamicVariant::ImageRgba8;
        // The destination is 21 x 9 and the source 25 x 7, so the loops below run over 21 x 7
        // pixels and the last two destination rows must survive untouched.
        const DynamicImage dst = test::random_image8(v, 21, 9, 9);
        const DynamicImage src = test::random_image8(v, 25, 7, 10);
        const auto r = ops::cpu_execute_alpha_composite(dst, P(P::AlphaComposite{.image = shared(src)}), std::nullopt);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->dimensions(), dst.dimensions());
        Bytes want = bytes_of(dst);
        for (std::size_t y = 0; y < 7; ++y) {
            for (std::size_t x = 0; x < 21; ++x) {
                const std::uint8_t* s = src.as_bytes().data() + (y * 25 + x) * c;
                std::uint8_t* d = want.data() + (y * 21 + x) * c;
                const std::uint64_t sa = s[c - 1], da = d[c - 1];
                // Besides keeping the destination, this skip protects the division below: with
                // both alphas 0, outa would be 0.
                if (sa == 0) continue;
                // The resulting alpha, still multiplied by 255. Keeping that factor puts off the
                // rounding until the alpha byte is written.
                const std::uint64_t outa = sa * 255 + (255 - sa) * da;
                // The two weights share a total of 32640 = 255 * 128, which stands for one. The
                // constant 8323200 is 255 * 32640 and cancels the factor 255 held in outa, so with
                // destination alpha 0 the source weight is the full 32640.
                const std::uint64_t k1 = sa * 8323200 / outa, k2 = 32640 - k1;
                for (std::size_t k = 0; k + 1 < c; ++k) {
                    // Adding 16384 rounds. Then (t + (t >> 8)) >> 15 stands in for a division by
                    // 32640, because 32768 * 255 / 256 is 32640. The alpha below uses the same
                    // trick to divide by 255.
                    const std::uint64_t t = s[k] * k1 + d[k] * k2 + 16384;
                    d[k] = static_cast<std::uint8_t>((t + (t >> 8)) >> 15);
                }
                const std::uint64_t u = outa + 128;
                d[c - 1] = static_cast<std::uint8_t>((u + (u >> 8)) >> 8);
            }
        }
        EXPECT_EQ(bytes_of(*r), want) << c;
    }
}

// Builds the band list with the input image as its first entry, which is how the merge tests pass
// it: once as the image and once as band 0. The other images come in by value, so moving them out
// leaves the caller's copies whole.
pipeline::ImageArray band_list(const DynamicImage& first, std::vector<DynamicImage> more) {
    auto v = std::make_shared<std::vector<pipeline::SharedImage>>();
    v->push_back(shared(first));
    for (auto& m : more) v->push_back(shared(std::move(m)));
    return v;
}

TEST(Merge, InterleavesByTargetCode) {
    const DynamicImage l0 = image8(2, 1, 1, {0, 200});
    const DynamicImage l1 = image8(2, 1, 1, {128, 1});
    const DynamicImage l2 = image8(2, 1, 1, {255, 2});
    const DynamicImage l3 = image8(2, 1, 1, {9, 3});
    struct Case { std::uint8_t code; const char* mode; std::size_t bands; DynamicVariant v; Bytes want; };
    // Code 2 serves both "LAB" and "RGB", so the mode name decides whether the last two bands are
    // shifted by 128. For LAB the grey 128 becomes 0 and 255 becomes 127, while 1 becomes -127,
    // stored as the byte 129. The first band stays as it is.
    for (const Case& c : {Case{2, "LAB", 3, DynamicVariant::ImageRgb8, {0, 0, 127, 200, 129, 130}},
                          Case{2, "RGB", 3, DynamicVariant::ImageRgb8, {0, 128, 255, 200, 1, 2}},
                          Case{5, "YCbCr", 3, DynamicVariant::ImageRgb8, {0, 128, 255, 200, 1, 2}},
                          Case{1, "LA", 2, DynamicVariant::ImageLumaA8, {0, 128, 200, 1}},
                          Case{4, "CMYK", 4, DynamicVariant::ImageRgba8, {0, 128, 255, 9, 200, 1, 2, 3}},
                          Case{0, "L", 1, DynamicVariant::ImageLuma8, {0, 200}},
                          Case{7, "I", 1, DynamicVariant::ImageLuma8, {0, 200}}}) {
        std::vector<DynamicImage> more;
        const DynamicImage rest[] = {l1, l2, l3};
        // Band 0 is already l0, so the extra bands start at l1 and a one-band mode gets none.
        for (std::size_t k = 1; k < c.bands; ++k) more.push_back(rest[k - 1]);
        const auto r = ops::cpu_execute_merge(l0, P(P::Merge{.target = c.code, .bands = band_list(l0, more), .mode = c.mode}),
                                              std::nullopt);
        ASSERT_TRUE(r) << c.mode;
        EXPECT_EQ(r->variant(), c.v) << c.mode;
        EXPECT_EQ(bytes_of(*r), c.want) << c.mode;
    }
    // A grey 200 stored in a LAB b band is 200 - 128 = 72.
    const auto lab = ops::cpu_execute_merge(
        l0, P(P::Merge{.target = 2, .bands = band_list(l0, {l0, l0}), .mode = "LAB"}), std::nullopt);
    ASSERT_TRUE(lab);
    // Byte 5 is the third channel of the second pixel.
    EXPECT_EQ(lab->as_bytes()[5], 72);
    const auto bad = ops::cpu_execute_merge(l0, P(P::Merge{.target = 11, .bands = band_list(l0, {}), .mode = "X"}),
                                            std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Unsupported merge mode");
}

TEST(Paste, NativeMaskedBlendAndPremultipliedRule) {
    // "L" mask 128 over 0 with source 255: 128. "RGBa" mask alpha 0 on RGB adds modulo 256.
    const auto l = ops::cpu_execute_paste(
        image8(1, 1, 1, {0}),
        P(P::Paste{.mask_alpha = false, .left = 0, .upper = 0, .width = 1, .height = 1,
                   .mask = shared(image8(1, 1, 1, {128})), .image = shared(image8(1, 1, 1, {255}))}),
        "L");
    ASSERT_TRUE(l);
    EXPECT_EQ(bytes_of(*l), Bytes{128});
    const auto rgba_mask = shared(image8(1, 1, 4, {0, 0, 0, 0}), "RGBa");
    const P premul(P::Paste{.mask_alpha = true, .left = 0, .upper = 0, .width = 1, .height = 1, .mask = rgba_mask,
                            .image = shared(image8(1, 1, 3, {200, 200, 200}))});
    // With mask alpha 0 the destination keeps its full 100 and the source's 200 is added on top:
    // 300 wraps round to 44 instead of stopping at 255.
    const auto rgb = ops::cpu_execute_paste(image8(1, 1, 3, {100, 100, 100}), premul, "RGB");
    ASSERT_TRUE(rgb);
    EXPECT_EQ(bytes_of(*rgb), (Bytes{44, 44, 44}));
    // The same record on "RGBX" goes through the converting path, where 0 leaves the destination.
    const P premul_x(P::Paste{.mask_alpha = true, .left = 0, .upper = 0, .width = 1, .height = 1, .mask = rgba_mask,
                              .image = shared(image8(1, 1, 4, {200, 200, 200, 255}), "RGBX")});
    const auto rgbx = ops::cpu_execute_paste(image8(1, 1, 4, {100, 100, 100, 255}), premul_x, "RGBX");
    ASSERT_TRUE(rgbx);
    EXPECT_EQ(bytes_of(*rgbx), (Bytes{100, 100, 100, 255}));
}

TEST(Paste, ClippedRegionsAndRgbIntoRgba) {
    const DynamicImage src = image8(4, 1, 3, {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4});
    const DynamicImage dst = image8(3, 1, 4, Bytes(12, 9));
    struct Case { std::int32_t x; Bytes want; };
    // The 4-pixel source is laid on a 3-pixel row. At -2 its columns 2 and 3 land in columns 0 and
    // 1 and the last pixel keeps its 9s; at 1 its last two columns fall off the right edge. At 3
    // and -4 nothing overlaps, yet the result must still be a success with the destination's
    // bytes. Pasted RGB pixels get alpha 255.
    for (const Case& c : {Case{-2, {3, 3, 3, 255, 4, 4, 4, 255, 9, 9, 9, 9}}, Case{3, Bytes(12, 9)},
                          Case{-4, Bytes(12, 9)}, Case{1, {9, 9, 9, 9, 1, 1, 1, 255, 2, 2, 2, 255}}}) {
        // The row helper and the executor are held to the same bytes, so neither the helper's
        // clipping nor the executor's choice of road may change the result.
        const auto direct = fx::paste_rgb_into_rgba_rows(dst, src, c.x, 0);
        ASSERT_TRUE(direct);
        EXPECT_EQ(bytes_of(*direct), c.want) << c.x;
        const auto r = ops::cpu_execute_paste(
            dst, P(P::Paste{.left = c.x, .upper = 0, .width = 4, .height = 1, .image = shared(src)}), "RGBA");
        ASSERT_TRUE(r);
        EXPECT_EQ(bytes_of(*r), c.want) << c.x;
    }
    // Same-mode copy at x = -3 copies source column 3 onwards.
    const auto l = ops::cpu_execute_paste(
        image8(3, 1, 1, {0, 0, 0}),
        P(P::Paste{.left = -3, .upper = 0, .width = 5, .height = 1, .image = shared(image8(5, 1, 1, {1, 2, 3, 4, 5}))}),
        "L");
    ASSERT_TRUE(l);
    EXPECT_EQ(bytes_of(*l), (Bytes{4, 5, 0}));
}

TEST(Paste, SixteenBitDestinationBlendsWholeSamples) {
    const auto dst = DynamicImage(*rb::Luma16Buffer::from_raw(4, 1, {0x0000, 0x1234, 0xFFFF, 0x00FF}));
    const auto src = shared(DynamicImage(*rb::Luma16Buffer::from_raw(4, 1, {0xFFFF, 0xABCD, 0x0000, 0xFF00})));
    struct Case { const char* mask_mode; std::uint8_t m; std::vector<std::uint16_t> want; };
    // The blend must not treat the two bytes of a sample separately. For 0x1234 and 0xABCD at
    // weight 128 the whole-sample rule gives 24398, while blending high and low bytes on their own
    // would give 95 and 129, that is 24449. In the last case the mode "1" makes the value 1 count
    // as full weight, not as 1 of 255.
    for (const Case& c : {Case{"L", 255, {0xFFFF, 0xABCD, 0x0000, 0xFF00}},
                          Case{"L", 0, {0x0000, 0x1234, 0xFFFF, 0x00FF}},
                          // ((255 - 128) * d + 128 * s + 127) / 255 on whole samples
                          Case{"L", 128, {32896, 24398, 32639, 32895}},
                          Case{"1", 1, {0xFFFF, 0xABCD, 0x0000, 0xFF00}}}) {
        const auto r = ops::cpu_execute_paste(
            dst,
            P(P::Paste{.mask_alpha = false, .left = 0, .upper = 0, .width = 4, .height = 1,
                       .mask = shared(image8(4, 1, 1, Bytes(4, c.m)), c.mask_mode), .image = src}),
            "I;16");
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_EQ(r->variant(), DynamicVariant::ImageLuma16);
        // The bytes are read back as native 16-bit samples, the same form in which the buffers
        // were filled.
        const auto* s = reinterpret_cast<const std::uint16_t*>(r->as_bytes().data());
        EXPECT_EQ(std::vector<std::uint16_t>(s, s + 4), c.want) << c.mask_mode << int(c.m);
    }
}

// Every row runner gives the same bytes serially and on the pool, on both sides
// of the pixel threshold.
TEST(CompositeRows, SerialEqualsParallel) {
    // 511 * 512 = 261632 pixels stay below the threshold of 262144, and 512 * 512 meets it
    // exactly.
    for (const auto& [w, h] : {std::pair{511u, 512u}, std::pair{512u, 512u}}) {
        const DynamicImage a = test::random_image8(DynamicVariant::ImageRgba8, w, h, 11);
        const DynamicImage b = test::random_image8(DynamicVariant::ImageRgba8, w, h, 12);
        const DynamicImage m = test::random_image8(DynamicVariant::ImageLuma8, w, h, 13);
        const std::vector<P> records{
            P(P::CompositeModule{.image = shared(b), .mask = shared(m)}),
            P(P::BlendModule{.alpha = 0.37, .image = shared(b)}),
            P(P::AlphaComposite{.image = shared(b)}),
            P(P::Paste{.left = 1, .upper = 0, .width = w, .height = h, .mask = shared(m), .image = shared(b)}),
        };
        for (const P& op : records) {
            std::vector<Bytes> outs;
            // The first run leaves the choice to the pixel count, the next two force serial and
            // parallel rows. Comparing both with the first shows that the threshold affects the
            // way the rows are run and not the bytes.
            for (const std::optional<bool> f : {std::optional<bool>{}, std::optional<bool>{false}, std::optional<bool>{true}}) {
                ForceRows force(f);
                const auto& rows = compute::registry::registry_rows();
                // Looking the executor up by the record's own key lets one loop drive four
                // different operations.
                const auto row = std::find_if(rows.begin(), rows.end(),
                                              [&](const auto& x) { return x.key == compute::registry::variant_key(op); });
                const auto r = row->cpu(a, op, "RGBA");
                ASSERT_TRUE(r);
                outs.push_back(bytes_of(*r));
            }
            EXPECT_EQ(outs[0], outs[1]);
            EXPECT_EQ(outs[0], outs[2]);
        }
    }
    // The threshold itself already counts as parallel.
    EXPECT_FALSE(fx::composite_runs_parallel(262143));
    EXPECT_TRUE(fx::composite_runs_parallel(262144));
}

namespace cf = compute::cpu_features;

// f() at the plain level (the scalar rows), the level restored after.
template <class F>
auto at_plain_level(F&& f) {
    // The guard lives until f() has finished and its value is built. The return type is plain
    // auto, so the caller gets a value and not a reference into state tied to the lowered level.
    const test::ScopedCpuLevel at(cf::CpuLevel::Plain);
    return f();
}

// The masked paste rows, vector or scalar as the level picks, against the blend rule as
// written, for every weight, every channel count and widths around the vector blocks.
TEST(CompositeRows, MaskedRowsMatchTheRuleForEveryWeight) {
    for (const std::size_t c : {1u, 2u, 3u, 4u}) {
        for (const std::size_t n : {1u, 7u, 8u, 31u, 32u, 33u, 300u}) {
            for (unsigned base = 0; base < 256; base += 64) {
                const Bytes s = random_bytes(n * c, 31 + n), d0 = random_bytes(n * c, 37 + n);
                Bytes m(n);
                // Added in a byte, 255 takes 1 away, so two of three weights sit one below a
                // multiple of 5 from the base: with base 64, x = 1 gives 64 + 5 + 255 = 324,
                // stored as 68. The four bases move the whole pattern, which gives even the
                // one-pixel row four different weights.
                for (std::size_t x = 0; x < n; ++x) m[x] = static_cast<std::uint8_t>(base + x * 5 + (x % 3 == 0 ? 0 : 255));
                // Makes sure that the widest row holds a full and an empty weight side by side.
                if (n == 300) m[0] = 255, m[1] = 0;
                Bytes want = d0;
                // One weight serves all channels of a pixel, hence i / c.
                for (std::size_t i = 0; i < n * c; ++i) want[i] = fx::mask_blend(s[i], d0[i], m[i / c]);
                const auto run = [&] {
                    // The row function writes over its destination, so every run needs a fresh
                    // copy; the second run would otherwise start from blended pixels.
                    Bytes d = d0;
                    fx::paste_native_masked_row(s.data(), d.data(), m.data(), n, c, 1, 0, false);
                    return d;
                };
                EXPECT_EQ(run(), want) << c << " " << n << " " << base;
                EXPECT_EQ(at_plain_level(run), want) << c << " " << n << " " << base;
            }
        }
    }
}

// "over" on every pair of alphas (each colour random) against the rule with its divide,
// at the level in force and at the plain level.
TEST(AlphaComposite, RowsMatchTheDividingRuleForEveryAlphaPair) {
    for (const std::size_t c : {2u, 4u}) {
        const std::size_t n = 256 * 256 + 5;  // and a tail past the vector blocks
        Bytes s = random_bytes(n * c, 41), d0 = random_bytes(n * c, 43);
        // The pixel number carries both alphas: the high byte goes to the source and the low byte
        // to the destination, so x = 0x8040 pairs 128 with 64. The 65536 pixels cover every pair
        // once, and the five extra pixels keep their random alphas.
        for (std::size_t x = 0; x < 65536; ++x) {
            s[x * c + c - 1] = static_cast<std::uint8_t>(x >> 8);
            d0[x * c + c - 1] = static_cast<std::uint8_t>(x);
        }
        Bytes want = d0;
        for (std::size_t x = 0; x < n; ++x) {
            const std::uint8_t* sp = s.data() + x * c;
            std::uint8_t* dp = want.data() + x * c;
            const std::uint32_t sa = sp[c - 1], da = dp[c - 1];
            if (sa == 0) continue;
            const std::uint32_t outa = sa * 255 + (255 - sa) * da;
            // 32 bits are enough for this product: 255 * 8323200 = 2122416000 is below 2^32.
            const std::uint32_t k1 = sa * 8323200u / outa, k2 = 32640u - k1;
            for (std::size_t k = 0; k + 1 < c; ++k) {
                const std::uint32_t t = sp[k] * k1 + dp[k] * k2 + 0x4000;
                dp[k] = static_cast<std::uint8_t>((t + (t >> 8)) >> 15);
            }
            const std::uint32_t u = outa + 0x80;
            dp[c - 1] = static_cast<std::uint8_t>((u + (u >> 8)) >> 8);
        }
        const auto run = [&] {
            Bytes d = d0;
            fx::op_alpha_composite_row(s.data(), d.data(), n, c);
            return d;
        };
        EXPECT_EQ(run(), want) << c;
        EXPECT_EQ(at_plain_level(run), want) << c;
    }
}

// The executors at the level in force give the plain level's bytes, on images whose
// sizes differ so the row copies around the overlap are exercised too.
TEST(CompositeRows, ExecutorsGiveThePlainLevelsBytes) {
    const DynamicImage a = test::random_image8(DynamicVariant::ImageRgba8, 77, 40, 51);
    const DynamicImage b = test::random_image8(DynamicVariant::ImageRgba8, 70, 45, 52);
    const DynamicImage m = test::random_image8(DynamicVariant::ImageLuma8, 75, 43, 53);
    const DynamicImage l = test::random_image8(DynamicVariant::ImageLuma8, 77, 40, 54);
    struct Case {
        compute::registry::CpuExecutor run;
        DynamicImage image;
        P op;
        const char* mode;
    };
    // The sizes are chosen to leave edges. Composite takes the 70 x 45 size of its second image
    // but blends at most 40 rows. The masked paste at (-3, 5) loses three columns on the left and
    // ten rows at the bottom. The plain paste at (9, -2) loses two columns on the right, two rows
    // at the top and three at the bottom. Only the blend has equal sizes, since it refuses others.
    const std::vector<Case> cases{
        {ops::cpu_execute_composite_module, a, P(P::CompositeModule{.image = shared(b), .mask = shared(m)}), "RGBA"},
        {ops::cpu_execute_composite_module, l,
         P(P::CompositeModule{.image = shared(test::random_image8(DynamicVariant::ImageLuma8, 66, 41, 55)),
                              .mask = shared(m)}),
         "L"},
        {ops::cpu_execute_alpha_composite, a, P(P::AlphaComposite{.image = shared(b)}), "RGBA"},
        {ops::cpu_execute_alpha_composite, b, P(P::AlphaComposite{.image = shared(a)}), "RGBA"},
        {ops::cpu_execute_blend_module, a,
         P(P::BlendModule{.alpha = 0.61, .image = shared(test::random_image8(DynamicVariant::ImageRgba8, 77, 40, 56))}),
         "RGBA"},
        {ops::cpu_execute_paste, a,
         P(P::Paste{.left = -3, .upper = 5, .width = 70, .height = 45, .mask = shared(
              test::random_image8(DynamicVariant::ImageLuma8, 70, 45, 57)), .image = shared(b)}),
         "RGBA"},
        {ops::cpu_execute_paste, a, P(P::Paste{.left = 9, .upper = -2, .width = 70, .height = 45, .image = shared(b)}),
         "RGBA"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const auto fast = c.run(c.image, c.op, c.mode);
        // The same call is repeated with the level lowered. Where the level in force is already
        // plain, both runs take the same rows and the comparison proves nothing more.
        const auto slow = at_plain_level([&] { return c.run(c.image, c.op, c.mode); });
        ASSERT_TRUE(fast && slow) << i;
        EXPECT_EQ(fast->variant(), slow->variant()) << i;
        EXPECT_EQ(fast->dimensions(), slow->dimensions()) << i;
        EXPECT_EQ(bytes_of(*fast), bytes_of(*slow)) << i;
    }
}

}  // namespace composite_test
