// The GPU driver's host decisions, no device: geometry admission and its
// reasons, logical-mode admission, the rewrites of an operation list and the
// split at a mode change.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <tuple>

#include "compute/pool_gpu/admission/admission.hpp"
#include "compute/pool_gpu/admission/exactness.hpp"
#include "compute/pool_gpu/admission/geometry.hpp"
#include "compute/pool_gpu/words/params.hpp"
#include "compute/pool_gpu/batch/rewrites.hpp"
#include "compute/telemetry.hpp"
#include "compute_test_util.hpp"
#include "image/image.hpp"

namespace zarvel {
namespace gpu_geometry_test {

using namespace compute::pool_gpu;
using P = pipeline::PipelineOp;
using K = pipeline::PipelineOpKind;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
namespace R = geometry_reason;

// Wraps the values in the shared, immutable array that the Transform records below take as their
// data. The vector is taken by value and moved in, so a braced list at the call costs no second
// copy.
pipeline::FloatArray coefficients(std::vector<double> v) {
    return std::make_shared<const std::vector<double>>(std::move(v));
}
// Stores each float's four bytes as one four-channel 8-bit pixel, the storage these tests pass
// wherever the mode is "F". The caller must supply w * h samples, since the byte vector is sized
// from the samples and not from the dimensions.
DynamicImage f_image(std::uint32_t w, std::uint32_t h, const std::vector<float>& samples) {
    std::vector<std::uint8_t> bytes(samples.size() * 4);
    // A bytewise copy keeps the exact bit patterns, so a NaN sample reaches the code under test as
    // a NaN.
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return test::image8(w, h, 4, std::move(bytes));
}
// An 8 x 8 single-channel mask, the same size as the image of the masked Autocontrast case that
// uses it.
pipeline::SharedImage test_mask() {
    return std::make_shared<const image::Image>(
        image::Image::from_dynamic(test::random_image8(DynamicVariant::ImageLuma8, 8, 8, 2)));
}
// Reduces an operation list to its kinds, so a rewrite's shape can be compared in one expression.
// Parameters are lost here, so the tests that care about them read the records through get_if.
std::vector<K> kinds(const std::vector<P>& ops) {
    std::vector<K> out;
    for (const P& op : ops) out.push_back(op.kind());
    return out;
}

// ---- geometry admission ----

TEST(GpuGeometry, RotationMatrixAndTransposeLowering) {
    const auto m = gpu_rotate_affine(P::Rotate{.angle = 30.0}, 100, 50);
    ASSERT_TRUE(m);
    // The comparison is exact, so the entries must be rounded to 15 decimals: cos 30 is
    // 0.86602540378443864..., which rounds to 0.866025403784439, while the nearest double to the
    // unrounded value would differ and fail.
    EXPECT_EQ(m->matrix[0], 0.866025403784439);
    EXPECT_EQ(m->matrix[1], -0.5);
    EXPECT_EQ(m->matrix[3], 0.5);
    EXPECT_EQ(m->matrix[4], 0.866025403784439);
    struct Case {
        double angle;
        bool expand;
        std::uint32_t w, h;
        bool lowers;
    };
    // The literal 180.0000000000000001 is the double 180.0, because neighbouring doubles there lie
    // about 2.8e-14 apart, so it still lowers. A quarter turn needs either expand or a square
    // image: 3 x 4 without expand would have to crop, which a transpose cannot do. 90.000001 is a
    // different double from 90 and is refused even on a square with expand.
    for (const Case& c : {Case{180.0000000000000001, false, 3, 4, true}, Case{90.0, false, 3, 4, false},
                          Case{90.0, true, 3, 4, true}, Case{270.0, false, 4, 4, true}, Case{-90.0, false, 4, 4, true},
                          Case{90.000001, true, 4, 4, false}, Case{45.0, true, 4, 4, false}}) {
        const P op = P::Rotate{.expand = c.expand, .angle = c.angle};
        EXPECT_EQ(gpu_rotate_has_exact_transpose_lowering(op, "RGB", c.w, c.h), c.lowers) << c.angle << " " << c.w;
    }
    // A half turn on a square lowers by itself, so these two refusals come from the explicit
    // centre here and from the "LAB" mode below.
    EXPECT_FALSE(gpu_rotate_has_exact_transpose_lowering(P::Rotate{.angle = 180.0, .center = std::pair{1.0, 1.0}},
                                                         "RGB", 4, 4));
    EXPECT_FALSE(gpu_rotate_has_exact_transpose_lowering(P::Rotate{.angle = 180.0}, "LAB", 4, 4));
}

// The predicate answers whether a nearest affine map gives the CPU's pixels on the device. Its
// inputs are the record, the storage variant, the logical mode and the source size, and the cases
// change one of them at a time to show which one causes the refusal.
TEST(GpuGeometry, NearestAffineExactness) {
    const auto identity = [](std::uint32_t w, std::uint32_t h) {
        return P{P::Transform{.width = w, .height = h, .data = coefficients({1, 0, 0, 0, 1, 0})}};
    };
    const auto rgba = DynamicVariant::ImageRgba8;
    EXPECT_TRUE(gpu_nearest_affine_is_exact(identity(16, 9), rgba, "F", 16, 9));
    // Above 2^20 output pixels F is not simulated, whatever the matrix.
    EXPECT_FALSE(gpu_nearest_affine_is_exact(identity(1024, 1025), rgba, "F", 1024, 1025));
    // The limit is inclusive: 1024 * 1024 is 1,048,576, exactly 2^20, while 1024 * 1025 is
    // 1,049,600 and over it.
    EXPECT_TRUE(gpu_nearest_affine_is_exact(identity(1024, 1024), rgba, "F", 1024, 1024));
    // A step the 16.16 walk cannot hold, a layout that does not match, a filtered F map.
    const P huge = P::Transform{.width = 4, .height = 4, .data = coefficients({1e6, 0, 0, 0, 1, 0})};
    // In 16.16 the step of 1e6 becomes 65,536,000,000, far beyond the 2,147,483,647 that a signed
    // 32-bit value holds.
    EXPECT_FALSE(gpu_nearest_affine_is_exact(huge, rgba, "CMYK", 4, 4));
    // "F" needs four bytes for each sample, and three-channel storage cannot supply them, so even
    // the identity is refused.
    EXPECT_FALSE(gpu_nearest_affine_is_exact(identity(4, 4), DynamicVariant::ImageRgb8, "F", 4, 4));
    const P bilinear = P::Transform{.filter = 1, .width = 4, .height = 4, .data = coefficients({1, 0, 0, 0, 1, 0})};
    EXPECT_FALSE(gpu_nearest_affine_is_exact(bilinear, rgba, "F", 4, 4));
    EXPECT_TRUE(gpu_nearest_affine_is_exact(bilinear, DynamicVariant::ImageLuma8, "P", 4, 4));
    // A millionth of a pixel left of the grid: the double position of column 0 is
    // negative (the fill), while the 16.16 origin rounds to 0 and reads pixel 0.
    const P shifted = P::Transform{.width = 8, .height = 1, .data = coefficients({1, 0, -0.500001, 0, 1, 0})};
    // For column 0 the double position is 0.5 - 0.500001 = -0.000001, outside the image. In 16.16
    // the offset is about -32768.07 and half a step adds 32768, leaving about -0.07, which rounds
    // to 0. The mode decides which of the two results the CPU gives, so "F" is refused and "CMYK"
    // is admitted.
    EXPECT_FALSE(gpu_nearest_affine_is_exact(shifted, rgba, "F", 8, 1));
    EXPECT_TRUE(gpu_nearest_affine_is_exact(shifted, rgba, "CMYK", 8, 1));
}

TEST(GpuGeometry, NearestPlanOfTheTransformShader) {
    // Builds an affine map with a fixed fill of 9 and height of 5. The tests vary the
    // coefficients, the filter and the width, the last because the reach of the map depends on it.
    const auto transform = [](std::vector<double> c, std::uint8_t filter = 0, std::uint32_t w = 4) {
        return P{P::Transform{.filter = filter, .fill = 9, .width = w, .height = 5, .data = coefficients(std::move(c))}};
    };
    // The CPU's 16.16 steps: the origin carries half a step of each axis.
    const P shear = transform({1, 0.5, 0, 0, 1, 0});
    // The steps are 1.0 = 65536 and 0.5 = 32768. The x origin adds half of each step, 0.5 + 0.25 =
    // 0.75, which is 49152, and the y origin is 0 + 0.5, which is 32768. The first two words are
    // the output size and the ninth is the fill. The six middle words must equal the plan checked
    // next, or the shader would walk a different map from the one admitted.
    EXPECT_EQ(extract_params(shear), (std::vector<std::uint32_t>{4, 5, 65536, 32768, 49152, 0, 65536, 32768, 9, 0}));
    EXPECT_EQ(gpu_transform_nearest_plan(shear, "RGB"), (FixedAffine{65536, 32768, 49152, 0, 65536, 32768}));
    // No rotation or shear: the CPU samples in floating point, so the shader does not run it.
    EXPECT_EQ(gpu_transform_nearest_plan(transform({1, 0, 0, 0, 1, 0}), "RGB"), std::nullopt);
    // Filtered maps are nearest only under "1" and "P".
    EXPECT_EQ(gpu_transform_nearest_plan(transform({1, 0.5, 0, 0, 1, 0}, 1), "RGB"), std::nullopt);
    // The same filtered shear that "RGB" refuses is accepted once the mode makes it a nearest map.
    EXPECT_TRUE(gpu_transform_nearest_plan(transform({1, 0.5, 0, 0, 1, 0}, 1), "P"));
    // A map reaching beyond 32768 pixels, which the CPU samples in floating point.
    EXPECT_EQ(gpu_transform_nearest_plan(transform({1, 0.5, 30000, 0, 1, 0}, 0, 40000), "L"), std::nullopt);
}

// A thumbnail can run as a box reduction followed by a resize. These cases fix when that pair
// matches the CPU on the device and when the host has to keep control.
TEST(GpuGeometry, ThumbnailHostControl) {
    const DynamicImage l = test::random_image8(DynamicVariant::ImageLuma8, 1000, 800, 1);
    const DynamicImage odd = test::random_image8(DynamicVariant::ImageLuma8, 1001, 800, 1);
    const P thumb = P::Thumbnail{.filter = 2, .width = 250, .height = 200};
    EXPECT_FALSE(gpu_thumbnail_requires_exact_host_control(thumb, 1000, 800, l, "P"));
    // Under "P" the odd width makes no difference, whereas the same size under "L" two lines below
    // does need the host.
    EXPECT_FALSE(gpu_thumbnail_requires_exact_host_control(thumb, 1001, 800, odd, "P"));
    EXPECT_FALSE(gpu_thumbnail_requires_exact_host_control(thumb, 1000, 800, l, "L"));
    // Going from 1001 to 250 gives a reduction factor of 2, which leaves one column over. The
    // 1000-wide image above divides evenly and stays on the device.
    EXPECT_TRUE(gpu_thumbnail_requires_exact_host_control(thumb, 1001, 800, odd, "L"));
    // Under "I" the host is required even though the sizes divide evenly.
    EXPECT_TRUE(gpu_thumbnail_requires_exact_host_control(thumb, 1000, 800, l, "I"));
    // A zero target dimension goes to the host even under "P", which is otherwise the most
    // permissive mode in this test.
    EXPECT_TRUE(gpu_thumbnail_requires_exact_host_control(P::Thumbnail{.width = 0, .height = 5}, 4, 4, l, "P"));
    // A constant F image: +0.0 always, 1.0 only while the reduction factors stay below 2.
    const DynamicImage zeros = f_image(4, 4, std::vector<float>(16, 0.0f));
    const DynamicImage ones = f_image(4, 4, std::vector<float>(16, 1.0f));
    EXPECT_TRUE(gpu_f_thumbnail_constant_is_exact(P::Thumbnail{.width = 1, .height = 1}, 1000, 1000, zeros));
    // Shrinking 1000 to 100 is tenfold, so a reduction comes first and the 1.0 samples are
    // refused. Shrinking 1000 to 600 is less than twofold and has no such step. The source size is
    // passed separately, which lets a 4 x 4 image stand for a 1000 x 1000 one.
    EXPECT_FALSE(gpu_f_thumbnail_constant_is_exact(P::Thumbnail{.width = 100, .height = 100}, 1000, 1000, ones));
    EXPECT_TRUE(gpu_f_thumbnail_constant_is_exact(P::Thumbnail{.width = 600, .height = 600}, 1000, 1000, ones));
}

TEST(GpuGeometry, ProjectiveShortcuts) {
    // Method 1 takes eight coefficients: x = (ax + by + c) / (gx + hy + 1), and likewise for y.
    // With g and h at 0 the divisor is 1 for all pixels and the map is affine.
    const auto perspective = [](std::vector<double> c, std::uint8_t filter = 0) {
        return P{P::Transform{.filter = filter, .method = 1, .width = 8, .height = 8, .data = coefficients(std::move(c))}};
    };
    // A whole-pixel shift. An 8 x 8 output offset by 5 and 7 reads columns 5 to 12 and rows 7 to
    // 14, all inside the 16 x 16 source.
    EXPECT_TRUE(gpu_projective_uniform_is_exact(perspective({1, 0, 5, 0, 1, 7, 0, 0}), "RGB", 16, 16));
    // A mirror: with pixel centres, column 0 maps to 8 - 0.5 = 7.5, which lies in column 7, and
    // column 7 maps to 0.5, which lies in column 0.
    EXPECT_TRUE(gpu_projective_uniform_is_exact(perspective({-1, 0, 8, 0, 1, 0, 0, 0}), "L", 8, 8));
    // A g of 0.001 makes the divisor change with x, so the map no longer moves whole pixels.
    EXPECT_FALSE(gpu_projective_uniform_is_exact(perspective({1, 0, 5, 0, 1, 7, 0.001, 0}), "RGB", 16, 16));
    EXPECT_FALSE(gpu_projective_uniform_is_exact(perspective({1, 0, 5.25, 0, 1, 7, 0, 0}), "RGB", 16, 16));
    // Filtered relocations sample pixel centres; bicubic is refused on straight alpha.
    EXPECT_TRUE(gpu_projective_uniform_is_exact(perspective({1, 0, 5.5, 0, 1, 7.5, 0, 0}, 1), "RGB", 16, 16));
    EXPECT_FALSE(gpu_projective_uniform_is_exact(perspective({1, 0, 5.5, 0, 1, 7.5, 0, 0}, 2), "RGBA", 16, 16));
    // The pair 2.25, 3.0 occurs four times, so the corners of the quad coincide and the whole
    // output samples one source position. Column 2 and its neighbour 3 fit in a width of 8 but not
    // in a width of 3.
    const P quad = P::Transform{.filter = 2, .method = 2, .width = 4, .height = 4,
                                .data = coefficients({2.25, 3.0, 2.25, 3.0, 2.25, 3.0, 2.25, 3.0})};
    EXPECT_TRUE(gpu_projective_uniform_is_exact(quad, "RGB", 8, 8));
    EXPECT_FALSE(gpu_projective_uniform_is_exact(quad, "RGB", 3, 8));  // x + 1 must stay inside
    // The shift is the one admitted above under "RGB". Here the mode has four bands and the
    // storage three, so the layouts do not match.
    EXPECT_FALSE(gpu_projective_nearest_is_exact(perspective({1, 0, 5, 0, 1, 7, 0, 0}), DynamicVariant::ImageRgb8,
                                                 "RGBA", 16, 16));
}

// Each case pairs an operation list with the reason the host must run it, or with nullopt when the
// device may. Where several reasons could apply, the expected text also fixes which check comes
// first.
TEST(GpuGeometry, HostControlReasons) {
    const DynamicImage rgb = test::random_image8(DynamicVariant::ImageRgb8, 10, 8, 1);
    const DynamicImage rgba = test::random_image8(DynamicVariant::ImageRgba8, 10, 8, 1);
    // Shrunk to 2 columns, both 10 and 11 get a reduction factor of 2. It divides 10 but not 11,
    // so the thumbnail is kept on the host for this image alone.
    const DynamicImage rgb11 = test::random_image8(DynamicVariant::ImageRgb8, 11, 8, 1);
    const DynamicImage tall = test::random_image8(DynamicVariant::ImageLuma8, 2, 300, 1);
    const DynamicImage f = f_image(4, 4, std::vector<float>(16, 1.5f));
    // One NaN among finite samples turns an admitted "F" perspective into TRANSFORM_TYPED, so the
    // verdict depends on the sample values and not just on the mode.
    const DynamicImage f_nan = f_image(4, 4, {1, 2, 3, NAN, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    // The box always starts at 0, 0 and ends at row 8, which suits the 10 x 8 images. On the 4 x 4
    // "F" image that row is out of bounds whatever x1 is.
    const auto boxed = [](double x1, std::uint8_t filter = 1, std::uint32_t tw = 5, std::uint32_t th = 4) {
        return P{P::ResizeBox{.filter = filter, .width = tw, .height = th, .left = 0, .upper = 0, .right = x1, .lower = 8}};
    };
    // Admitted on the finite "F" image when it is the first operation. Behind a Duplicate the same
    // record is refused, although a Duplicate leaves the samples as they are.
    const P perspective_f = P::Transform{.filter = 1, .method = 1, .width = 4, .height = 4,
                                         .data = coefficients({1, 0.5, 0, 0, 1, 0.25, 0, 0})};
    const P rotate = P::Rotate{.filter = 1, .angle = 30.0};
    // An ulp below 270 degrees, expanded: an output's source row is about -5.6e-17.
    const P::Rotate edge{.filter = 1, .expand = true, .angle = std::nextafter(270.0, 0.0)};
    // A single column puts the edge rotation's sample just outside the source. "L" and "CMYK"
    // report ROTATE_EDGE, while "F" and "I;16" report ROTATE_TYPED, so the typed check takes
    // precedence. Dropping either expand or the filter makes the same angle acceptable under "L".
    const DynamicImage column = test::image8(1, 4, 1, {1, 2, 3, 4});
    const DynamicImage column16(*raster::buffer::Luma16Buffer::from_raw(1, 4, {1, 2, 3, 4}));
    const P resize = P::Resize{.filter = 1, .width = 2, .height = 2};
    struct Case {
        std::vector<P> ops;
        const DynamicImage* image;
        ModeText mode;
        std::optional<std::string_view> reason;
    };
    // The boxed rows show the order of the checks. On the 4 x 4 "F" image a box reaching row 8
    // gives BOXED_BOUNDS, and BOXED_TYPED appears once both edges are 4. A filtered box is refused
    // on "RGBA", but a nearest one or premultiplied "RGBa" passes. On the 2 x 300 image, going to
    // width 1 needs both passes and is refused, while keeping width 2 leaves the vertical pass
    // alone and is admitted.
    const Case cases[] = {
        {{boxed(10.5)}, &rgb, "RGB", R::BOXED_BOUNDS},
        {{boxed(10.0)}, &rgb, "RGB", std::nullopt},
        {{boxed(10.0)}, &rgba, "RGBA", R::BOXED_STRAIGHT_ALPHA},
        {{boxed(10.0, 0)}, &rgba, "RGBA", std::nullopt},
        {{boxed(10.0)}, &rgba, "RGBa", std::nullopt},
        {{boxed(10.0)}, &f, "F", R::BOXED_BOUNDS},
        {{boxed(4.0, 1, 2, 2)}, &f, "F", R::BOXED_BOUNDS},
        {{P{P::ResizeBox{.filter = 1, .width = 2, .height = 2, .right = 4, .lower = 4}}}, &f, "F", R::BOXED_TYPED},
        {{P{P::ResizeBox{.filter = 1, .width = 1, .height = 10, .right = 2, .lower = 300}}}, &tall, "L",
         R::BOXED_VERTICAL_FIRST},
        {{P{P::ResizeBox{.filter = 1, .width = 2, .height = 10, .right = 2, .lower = 300}}}, &tall, "L", std::nullopt},
        {{P{P::Fit{.width = 4, .height = 4}}}, &rgb, std::nullopt, R::FIT},
        {{P{P::Fit{.width = 4, .height = 4}}}, &rgb, "RGB", std::nullopt},
        {{P{P::Resize{.filter = 1, .width = 1, .height = 10}}}, &tall, "F", R::F_RESIZE_VERTICAL_FIRST},
        {{perspective_f}, &f, "F", std::nullopt},
        {{perspective_f}, &f_nan, "F", R::TRANSFORM_TYPED},
        {{P{P::Duplicate{}}, perspective_f}, &f, "F", R::TRANSFORM_TYPED},
        {{rotate}, &f, "F", R::ROTATE_TYPED},
        {{rotate}, &rgb, "RGB", std::nullopt},
        {{P{edge}}, &column, "L", R::ROTATE_EDGE},
        {{P{edge}}, &column, "CMYK", R::ROTATE_EDGE},
        {{P{edge}}, &column, "F", R::ROTATE_TYPED},
        {{P{edge}}, &column16, "I;16", R::ROTATE_TYPED},
        {{P{P::Rotate{.filter = 1, .angle = edge.angle}}}, &column, "L", std::nullopt},
        {{P{P::Rotate{.filter = 0, .expand = true, .angle = edge.angle}}}, &column, "L", std::nullopt},
        {{P{P::Thumbnail{.filter = 2, .width = 2, .height = 2}}}, &rgb11, "RGB", R::THUMBNAIL},
        {{P{P::Thumbnail{.filter = 2, .width = 2, .height = 2}}}, &rgb, "RGB", std::nullopt},
        {{P{P::Thumbnail{.filter = 2, .width = 5, .height = 4}}}, &rgb, "RGB", std::nullopt},
        {{resize}, &f, "F", R::RESIZE_TYPED},
        {{P{P::Resize{.width = 2, .height = 2}}}, &f, "F", std::nullopt},
        {{resize}, &rgb, "RGB", std::nullopt},
    };
    // The empty last argument means the caller has proven nothing, so the typed resizes must be
    // refused here.
    for (const Case& c : cases) {
        EXPECT_EQ(gpu_geometry_host_control_reason(c.ops, *c.image, c.mode, {}), c.reason)
            << kinds(c.ops).size() << " " << (c.reason ? *c.reason : "none") << " " << c.mode.value_or("-");
    }
    // The caller's verdicts admit the F and I resizes they prove.
    EXPECT_EQ(gpu_geometry_host_control_reason(std::vector<P>{resize}, f, "F", {.float_resize_proven = true}),
              std::nullopt);
    // The thirteen texts.
    EXPECT_EQ(R::ROTATE_EDGE, "Rotate sample position at the source edge is not proven");
    EXPECT_EQ(R::TRANSFORM_PROJECTIVE, "Transform projective sample layout or geometry storage exceeds the native contract");
    EXPECT_EQ(R::RESIZE_TYPED, "Resize typed ordered arithmetic or coefficient storage is not proven");
    EXPECT_EQ(R::BOXED_VERTICAL_FIRST, "ResizeBoxed requires Zarvel vertical-first pass order");
}

// ---- logical modes ----

TEST(GpuLogicalMode, AdmissionByMode) {
    const DynamicImage l = test::random_image8(DynamicVariant::ImageLuma8, 4, 4, 1);
    const DynamicImage rgb = test::random_image8(DynamicVariant::ImageRgb8, 4, 4, 1);
    const DynamicImage rgba = test::random_image8(DynamicVariant::ImageRgba8, 4, 4, 1);
    // Values such as 300 and 65535 do not fit in a byte, so this is 16-bit luma in content as well
    // as in type.
    const DynamicImage luma16(*raster::buffer::Luma16Buffer::from_raw(2, 2, {1, 300, 65535, 0}));
    // Holds just 0 and 255. The "1" Resize rows depend on that, because admission looks at the
    // samples and refuses the same operation on the random image l.
    const DynamicImage bilevel = test::image8(2, 2, 1, {0, 255, 255, 0});
    const DynamicImage la = test::random_image8(DynamicVariant::ImageLumaA8, 4, 4, 1);
    // A 2 x 2 x 2 lattice with three output channels needs 24 entries.
    const auto table = std::make_shared<const std::vector<double>>(std::vector<double>(2 * 2 * 2 * 3, 0.5));
    const P lut = P::Color3DLut{.size = {2, 2, 2}, .channels = 3, .table = table};
    const P to_rgb = P::Convert{.target = 2, .dither = 2};
    struct Case {
        std::vector<P> ops;
        const DynamicImage* image;
        ModeText mode;
        bool admitted;
    };
    // One unsupported operation refuses the whole list. The mode also has to fit the storage: a
    // convert to RGB under "CMYK" passes on four-channel storage and fails on three. Some modes
    // admit very little: "LAB" takes a plain PutPixel but not an index write, and "I;32" takes an
    // empty list but not even a Duplicate. Invert passes on l when no mode is given, yet fails
    // under "1".
    const Case cases[] = {
        {{P{P::Resize{.width = 2, .height = 2}}, P{P::Crop{.right = 1, .lower = 1}}}, &l, "P", true},
        {{P{P::Resize{.filter = 1, .width = 2, .height = 2}}}, &l, "1", false},
        {{P{P::Convert{.target = 0, .dither = 2}}}, &l, "P", false},
        {{P{P::Invert{}}}, &l, "1", false},
        {{P{P::Invert{}}}, &l, std::nullopt, true},
        {{P{P::PutPixel{}}}, &rgb, "LAB", true},
        {{P{P::PutPixel{.index_write = true}}}, &rgb, "LAB", false},
        {{P{P::Resize{.width = 2, .height = 2}}}, &rgb, "LAB", false},
        {{to_rgb}, &rgba, "CMYK", true},
        {{to_rgb}, &rgb, "CMYK", false},
        {{lut, lut}, &rgba, "CMYK", true},
        {{P{P::Invert{}}}, &rgba, "CMYK", false},
        {{P{P::Resize{.width = 2, .height = 2}}, P{P::Pad{.width = 4, .height = 4}}}, &rgba, "I", true},
        {{}, &rgba, "F", true},
        {{P{P::Transpose{.method = 2}}}, &rgb, "HSV", true},
        {{P{P::Invert{}}}, &rgb, "HSV", false},
        {{P{P::Transform{.method = 1}}}, &rgba, "La", true},
        {{P{P::Transform{.method = 0}}}, &rgba, "La", false},
        {{P{P::Duplicate{}}}, &rgba, "I;32", false},
        {{}, &rgba, "I;32", true},
        // The 16-bit names take the per-chain test, on 16-bit luma storage only.
        {{P{P::Offset{.x_offset = 1}}, P{P::Resize{.width = 2, .height = 2}}}, &luma16, "I;16", true},
        {{P{P::Crop{.right = 1, .lower = 1}}, to_rgb}, &luma16, "I;16B", true},
        {{P{P::Paste{}}}, &luma16, "I;16N", true},
        {{P{P::Duplicate{}}}, &l, "I;16L", false},
        {{P{P::Resize{.width = 2, .height = 2}}, to_rgb}, &luma16, "I;16", false},
        {{P{P::Convert{.target = 7, .dither = 2}}}, &luma16, "I;16", false},
        {{P{P::Invert{}}}, &luma16, "I;16", false},
        // A "1" Resize only of samples already 0 or 255, moved but not changed.
        {{P{P::Resize{.width = 2, .height = 2}}}, &l, "1", false},
        {{P{P::Resize{.width = 2, .height = 2}}}, &bilevel, "1", true},
        {{P{P::Transpose{.method = 2}}, P{P::Resize{.width = 2, .height = 2}}}, &bilevel, "1", true},
        {{P{P::Filter3x3{.scale = 1}}, P{P::Resize{.width = 2, .height = 2}}}, &bilevel, "1", false},
        // A Pad's fill reaches the Resizes after it.
        {{P{P::Pad{.color = 1, .width = 4, .height = 4}}, P{P::Resize{.width = 2, .height = 2}}}, &bilevel, "1",
         false},
        {{P{P::Pad{.color = 255, .width = 4, .height = 4}}, P{P::Resize{.width = 2, .height = 2}}}, &bilevel, "1",
         true},
        {{P{P::Resize{.width = 2, .height = 2}}, P{P::Pad{.color = 1, .width = 4, .height = 4}}}, &bilevel, "1",
         true},
        {{P{P::Transpose{.method = 2}}}, &l, "1", true},
        // "PA" is resampled without its alpha's weights: nearest sizes only, no reduce.
        {{P{P::Resize{.width = 2, .height = 2}}}, &la, "PA", true},
        {{P{P::Resize{.filter = 1, .width = 2, .height = 2}}}, &la, "PA", false},
        {{P{P::Reduce{.x_factor = 2, .y_factor = 2}}}, &la, "PA", false},
        {{P{P::Reduce{.x_factor = 2, .y_factor = 2}}}, &l, "P", true},
        // The fourth byte of "CMYK" and "RGBX" is a colour to these.
        {{P{P::Brightness{.factor = 1.5}}}, &rgba, "CMYK", false},
        {{P{P::Sharpness{.factor = 2.0}}}, &rgba, "CMYK", false},
        {{P{P::Reduce{.x_factor = 2, .y_factor = 2}}}, &rgba, "CMYK", false},
        {{P{P::Resize{.filter = 3, .width = 2, .height = 2}}}, &rgba, "CMYK", true},
        {{P{P::Sharpness{.factor = 2.0}}}, &rgba, "RGBX", false},
    };
    // The message reads ops[0] only when the list has an entry, because the "F" and "I;32" rows
    // pass empty lists and indexing those would be undefined.
    for (const Case& c : cases) {
        EXPECT_EQ(gpu_logical_mode_is_supported(c.ops, *c.image, c.mode), c.admitted)
            << c.mode.value_or("-") << " " << c.ops.size() << (c.ops.empty() ? "" : std::string(c.ops[0].name()));
    }
    // "I" and "F" take the kernel filters only through their exact integer and float tests.
    const P filter = P::Filter3x3{.kernel = {0, 0, 0, 0, 1, 0, 0, 0, 0}, .scale = 1};
    // The list is named because both predicates must see the same operations. The expectation
    // compares the two answers instead of fixing a literal, so the general test cannot drift from
    // the integer filter test it relies on.
    const std::vector<P> one_filter{filter};
    EXPECT_EQ(gpu_logical_mode_is_supported(one_filter, rgba, "I"), gpu_int_filter_is_supported(one_filter, rgba));
    // Nor "F" the order statistics: their shaders rank each byte of a word on its own.
    for (const P& rank : {P{P::MedianFilter{.size = 3}}, P{P::MaxFilter{.size = 3}}, P{P::MinFilter{.size = 3}},
                          P{P::RankFilter{.size = 3, .rank = 2}}}) {
        EXPECT_FALSE(gpu_logical_mode_is_supported(std::vector<P>{rank}, rgba, "F")) << rank.name();
        // For example, the integers 256 and 255 are the little-endian bytes 0, 1, 0, 0 and 255, 0,
        // 0, 0. A maximum taken byte by byte gives 255, 1, 0, 0, which is 511 and neither of the
        // inputs.
        EXPECT_FALSE(gpu_logical_mode_is_supported(std::vector<P>{rank}, rgba, "I")) << rank.name();
    }
}

// ---- rewrites ----

TEST(GpuRewrites, FusionCompositionAndMerging) {
    const DynamicImage l = test::random_image8(DynamicVariant::ImageLuma8, 16, 16, 1);
    const DynamicImage rgb = test::random_image8(DynamicVariant::ImageRgb8, 6, 4, 1);
    {
        // Two complements cancel, as 255 - (255 - v) = v, but fusion still emits one Eval with an
        // identity table instead of dropping the pair.
        const auto r = rewrite_gpu_operations(std::vector<P>{P::Invert{}, P::Invert{}}, l, "L");
        ASSERT_TRUE(r);
        ASSERT_EQ(kinds(r->ops), std::vector<K>{K::Eval});
        const auto& lut = *r->ops[0].get_if<P::Eval>()->lut;
        for (std::size_t v = 0; v < 256; ++v) EXPECT_EQ(lut[v], v);
    }
    {
        const auto r = rewrite_gpu_operations(std::vector<P>{P::Invert{}, P::Posterize{.bits = 1}}, l, std::nullopt);
        ASSERT_TRUE(r);
        const auto& lut = *r->ops[0].get_if<P::Eval>()->lut;
        // The fused table must apply the operations in list order. For 127 the complement is 128
        // and its top bit stays, giving 128; for 128 the complement is 127 and gives 0.
        // Posterizing first would turn 127 into 0 and then 255.
        for (std::size_t v = 0; v < 256; ++v) EXPECT_EQ(lut[v], v >= 128 ? 0 : 128) << v;
    }
    {
        // Under "HSV" a complement is not a table of the stored bytes' meaning: nothing fuses.
        const auto r = rewrite_gpu_operations(std::vector<P>{P::Invert{}, P::Invert{}}, rgb, "HSV");
        ASSERT_TRUE(r);
        EXPECT_EQ(kinds(r->ops), (std::vector<K>{K::Invert, K::Invert}));
    }
    // copy is expected exactly where the list rewrites to nothing, meaning the output is the input
    // unchanged. A list that becomes a Duplicate still has a record and leaves copy false.
    struct Case {
        std::vector<P> ops;
        std::vector<K> kinds;
        bool copy;
    };
    // The rows run on a 6 x 4 image. Borders 2 and 3 merge, but 0xFFFFFFFF + 3 would wrap to 2 in
    // 32 bits, so that pair stays apart. A 90 degree turn without expand is not a transpose on a
    // non-square image and stays a Rotate. Contain in 3 x 3 scales 6 x 4 down to 3 x 2, a plain
    // Resize, and a Fit to the image's own size is a Duplicate.
    const Case cases[] = {
        {{P::Transpose{.method = 2}, P::Transpose{.method = 4}}, {}, true},
        {{P::Transpose{.method = 0}, P::Transpose{.method = 1}}, {K::Transpose}, false},
        {{P::Sharpness{.factor = 1.0}}, {}, true},
        {{P::Reduce{.x_factor = 1, .y_factor = 1}, P::Invert{}}, {K::Invert}, false},
        {{P::CropBorder{.border = 2}, P::CropBorder{.border = 3}}, {K::CropBorder}, false},
        {{P::CropBorder{.border = 0xFFFFFFFF}, P::CropBorder{.border = 3}}, {K::CropBorder, K::CropBorder}, false},
        {{P::Rotate{.angle = 360.0}}, {K::Duplicate}, false},
        {{P::Rotate{.angle = 180.0}}, {K::Transpose}, false},
        {{P::Rotate{.angle = 90.0}}, {K::Rotate}, false},  // 6 x 4 without expand
        {{P::Contain{.filter = 1, .width = 3, .height = 3}}, {K::Resize}, false},
        {{P::Fit{.width = 6, .height = 4}}, {K::Duplicate}, false},
    };
    for (const Case& c : cases) {
        // The object lives for one iteration, so it covers both this case's rewrite and the
        // dispatch count read after it.
        test::TelemetryOn on;
        const auto r = rewrite_gpu_operations(c.ops, rgb, "RGB");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->copy, c.copy) << std::string(c.ops[0].name());
        EXPECT_EQ(kinds(r->ops), c.kinds) << std::string(c.ops[0].name());
        if (c.copy) {
            // A list that reduces to a copy must be recognised without any dispatch.
            EXPECT_EQ(compute::take_pipeline_dispatch_count(), 0u);
        }
    }
    // Point tables are the storage's: none fuses past a mode change.
    const std::vector<P> to_f{P::Convert{.target = 8, .dither = 2}, P::Invert{}, P::InvertChops{}};
    const DynamicImage l3 = test::random_image8(DynamicVariant::ImageLuma8, 3, 1, 1);
    // The two complements sit side by side and would be candidates for one table on byte samples.
    // After the Convert they act on another mode, so all three records must survive in order.
    EXPECT_EQ(kinds(rewrite_gpu_operations(to_f, l3, "L")->ops), (std::vector<K>{K::Convert, K::Invert, K::InvertChops}));
    const auto flips = rewrite_gpu_operations(std::vector<P>{P::Transpose{.method = 0}, P::Transpose{.method = 1}}, rgb, "RGB");
    // A left-right flip followed by a top-bottom flip is a half turn, which is method 3.
    EXPECT_EQ(flips->ops[0].get_if<P::Transpose>()->method, 3);
    const auto borders = rewrite_gpu_operations(std::vector<P>{P::CropBorder{.border = 2}, P::CropBorder{.border = 3}}, rgb, "RGB");
    // Each border is cut from what the previous crop left, so 2 and 3 add up to 5.
    EXPECT_EQ(borders->ops[0].get_if<P::CropBorder>()->border, 5u);
}

TEST(GpuRewrites, GeometryLoweringsAndConstantBlur) {
    const P thumb = P::Thumbnail{.filter = 2, .width = 250, .height = 200};
    const DynamicImage even = test::random_image8(DynamicVariant::ImageRgb8, 1000, 800, 1);
    const DynamicImage odd = test::random_image8(DynamicVariant::ImageRgb8, 1001, 800, 1);
    // The span views the single record in place, so thumb has to outlive the call.
    const auto r = rewrite_gpu_operations(std::span(&thumb, 1), even, "RGB");
    ASSERT_TRUE(r);
    // Going from 1000 x 800 to 250 x 200 is a fourfold shrink: the Reduce halves it to 500 x 400
    // and the Resize does the rest. ASSERT is needed because the next lines index both records.
    ASSERT_EQ(kinds(r->ops), (std::vector<K>{K::Reduce, K::Resize}));
    EXPECT_EQ(r->ops[0].get_if<P::Reduce>()->x_factor, 2u);
    EXPECT_EQ(r->ops[0].get_if<P::Reduce>()->y_factor, 2u);
    EXPECT_EQ(r->ops[1].get_if<P::Resize>()->width, 250u);
    // 2 does not divide 1001: the reduction would not be the CPU's, so the host runs it.
    const auto kept = rewrite_gpu_operations(std::span(&thumb, 1), odd, "RGB");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kinds(kept->ops), std::vector<K>{K::Thumbnail});
    // Rewriting and admission have to agree: a Thumbnail that the rewrite leaves in place is the
    // one that geometry admission then hands to the host.
    EXPECT_EQ(gpu_geometry_host_control_reason(kept->ops, odd, "RGB", {}), R::THUMBNAIL);
    // Samples wider than a byte are resampled whole, as the CPU does, not reduced first.
    const DynamicImage wide(*raster::buffer::Luma16Buffer::from_raw(4, 24, std::vector<std::uint16_t>(96, 9)));
    const P small = P::Thumbnail{.filter = 3, .width = 2, .height = 9};
    EXPECT_EQ(kinds(rewrite_gpu_operations(std::span(&small, 1), wide, "I;16")->ops), std::vector<K>{K::Resize});
    // The CPU's fit family samples "P" indices and "1" levels by the nearest pixel whatever the
    // filter, so the rewritten records do; other modes keep their filter.
    const DynamicImage l44 = test::random_image8(DynamicVariant::ImageLuma8, 4, 4, 1);
    // Five records that resize to fit a target, all with filter 2, so a filter of 0 in the result
    // can only come from the rewrite. On the 4 x 4 image each one becomes a single record.
    const P fit_family[] = {P::Pad{.filter = 2, .width = 8, .height = 5, .centering_x = 0.5, .centering_y = 0.5},
                            P::Fit{.filter = 2, .width = 8, .height = 5, .centering_x = 0.5, .centering_y = 0.5},
                            P::Contain{.filter = 2, .width = 8, .height = 5}, P::Cover{.filter = 2, .width = 8, .height = 5},
                            P::Scale{.filter = 2, .factor = 2.0}};
    // Reads the filter from whichever kind the rewrite chose. The last return takes anything that
    // is not a Resize or a Fit to be a Pad, so a rewrite to a new kind needs its own branch here.
    const auto filter_of = [](const P& op) {
        if (const auto* r = op.get_if<P::Resize>()) return r->filter;
        if (const auto* f = op.get_if<P::Fit>()) return f->filter;
        return op.get_if<P::Pad>()->filter;
    };
    for (const P& op : fit_family) {
        for (const std::string_view mode : {"P", "1", "L"}) {
            const auto rewritten = rewrite_gpu_operations(std::span(&op, 1), l44, mode);
            ASSERT_TRUE(rewritten && rewritten->ops.size() == 1) << op.name() << " " << mode;
            EXPECT_EQ(filter_of(rewritten->ops[0]), mode == "L" ? 2 : 0) << op.name() << " " << mode;
        }
    }
    // A thumbnail within a factor of 2 is one Resize.
    const P near = P::Thumbnail{.filter = 2, .width = 700, .height = 600};
    // 1001 / 700 is about 1.43, so there is no whole factor above 1 to reduce by and no remainder
    // to worry about, even at this odd width.
    EXPECT_EQ(kinds(rewrite_gpu_operations(std::span(&near, 1), odd, "RGB")->ops), std::vector<K>{K::Resize});
    // A filtered rotation is its perspective map but where that fills a position the
    // CPU samples; a nearest one walks the affine map.
    const DynamicImage column = test::image8(1, 4, 1, {1, 2, 3, 4});
    // A turn that stays a Rotate is left for geometry admission, which answers ROTATE_EDGE for the
    // first of these on this same column. An angle of 269.999, or the nearest filter, avoids the
    // edge position and can be lowered to a Transform.
    for (const auto& [filter, angle, kind] : {std::tuple{1, std::nextafter(270.0, 0.0), K::Rotate},
                                              std::tuple{2, std::nextafter(360.0, 0.0), K::Rotate},
                                              std::tuple{1, 269.999, K::Transform},
                                              std::tuple{0, std::nextafter(270.0, 0.0), K::Transform}}) {
        // The tuples deduce int for the filter, and the cast prevents a narrowing conversion
        // inside the braces.
        const P turn = P::Rotate{.filter = static_cast<std::uint8_t>(filter), .expand = true, .angle = angle};
        EXPECT_EQ(kinds(rewrite_gpu_operations(std::span(&turn, 1), column, "L")->ops), std::vector<K>{kind}) << angle;
    }
    // A tall F chain of filtered resizes runs its vertical step first.
    const DynamicImage f = f_image(2, 300, std::vector<float>(600, 1.0f));
    // This is the shape that admission refuses as F_RESIZE_VERTICAL_FIRST when it arrives as one
    // Resize. Split in two, 2 x 300 becomes 2 x 10 and then 1 x 10, which puts the vertical pass
    // first explicitly.
    const std::vector<P> tall{P::Resize{.filter = 1, .width = 1, .height = 10}};
    const auto split = rewrite_gpu_operations(tall, f, "F");
    ASSERT_EQ(kinds(split->ops), (std::vector<K>{K::Resize, K::Resize}));
    EXPECT_EQ(split->ops[0].get_if<P::Resize>()->width, 2u);
    EXPECT_EQ(split->ops[0].get_if<P::Resize>()->height, 10u);
    // A blur of a constant image is a copy up to 2^20 pixels.
    const P blur = P::GaussianBlur{.radius = 2};
    // The bound is inclusive: 1024 * 1024 is exactly 2^20 and becomes a Duplicate, while one more
    // column gives 1,049,600 pixels and keeps the blur.
    for (const auto& [w, lowered] : {std::pair{1024u, true}, std::pair{1025u, false}}) {
        const DynamicImage constant = test::image8(w, 1024, 1, std::vector<std::uint8_t>(std::size_t{w} * 1024, 77));
        const auto b = rewrite_gpu_operations(std::span(&blur, 1), constant, "L");
        ASSERT_TRUE(b);
        EXPECT_EQ(kinds(b->ops), std::vector<K>{lowered ? K::Duplicate : K::GaussianBlur}) << w;
    }
    // Not on "F" samples, which the CPU does not blur.
    const DynamicImage f_constant = f_image(4, 4, std::vector<float>(16, 1.5f));
    EXPECT_EQ(kinds(rewrite_gpu_operations(std::span(&blur, 1), f_constant, "F")->ops), std::vector<K>{K::GaussianBlur});
    // A lone Autocontrast becomes the host's table; with a mask it stays.
    const DynamicImage l = test::random_image8(DynamicVariant::ImageLuma8, 8, 8, 1);
    const P ac = P::Autocontrast{.cutoff = 2.0};
    const auto table = rewrite_gpu_operations(std::span(&ac, 1), l, "L");
    ASSERT_TRUE(table);
    // Eval is also what fused point operations become, so the flag is what marks this table as an
    // autocontrast one. Its contents depend on the pixels of l, so it must not be reused for
    // another image.
    EXPECT_TRUE(table->autocontrast_table);
    EXPECT_EQ(kinds(table->ops), std::vector<K>{K::Eval});
    const P masked = P::Autocontrast{.cutoff = 2.0, .mask = test_mask()};
    EXPECT_EQ(kinds(rewrite_gpu_operations(std::span(&masked, 1), l, "L")->ops), std::vector<K>{K::Autocontrast});
}

// gpu_mode_change_split returns the index of the operation after which the list must be cut, or
// nullopt when it can run whole. gpu_mode_after_split then names the mode the remaining operations
// are judged under, from the operation, the mode before it and the storage it produced.
TEST(GpuRewrites, SplitAtAModeChange) {
    const std::vector<P> convert_invert{P::Convert{.target = 0, .dither = 2}, P::Invert{}};
    EXPECT_EQ(gpu_mode_change_split(convert_invert, "RGB"), 0u);
    // The Convert is last here, so nothing would run under the new mode and no cut is needed.
    EXPECT_EQ(gpu_mode_change_split(std::vector<P>{P::Invert{}, P::Convert{.target = 0}}, "RGB"), std::nullopt);
    const std::vector<P> resizes{P::Resize{.width = 2, .height = 2}, P::Resize{.width = 1, .height = 1}};
    // The mode stays "F" throughout, yet the two resizes are still cut after the first. Under "I"
    // the same pair stays together.
    EXPECT_EQ(gpu_mode_change_split(resizes, "F"), 0u);
    EXPECT_EQ(gpu_mode_change_split(resizes, "I"), std::nullopt);
    const auto rgb = DynamicVariant::ImageRgb8;
    EXPECT_EQ(gpu_mode_after_split(convert_invert[0], "RGB", DynamicVariant::ImageLuma8), ModeText{"L"});
    EXPECT_EQ(gpu_mode_after_split(P::ConvertLab{}, "RGB", rgb), ModeText{"LAB"});
    EXPECT_EQ(gpu_mode_after_split(P::PutAlpha{.source_mode = pipeline::PixelMode::P}, "P", rgb), ModeText{"PA"});
    // Adding alpha renames "P" to "PA", but "I" keeps its name.
    EXPECT_EQ(gpu_mode_after_split(P::PutAlpha{.source_mode = pipeline::PixelMode::I}, "I", rgb), ModeText{"I"});
    // The CPU gives "CMYK" with alpha as "RGBA": what follows must sample it as such.
    EXPECT_EQ(gpu_mode_after_split(P::PutAlpha{.source_mode = pipeline::PixelMode::CMYK}, "CMYK", rgb), ModeText{"RGBA"});
    EXPECT_EQ(gpu_mode_after_split(P::PutAlphaData{.source_mode = pipeline::PixelMode::CMYK}, "CMYK", rgb),
              ModeText{"RGBA"});
    // A colour table leaves its target's mode: "CMYK" inks are no alpha, "RGB" has three bands.
    const P to_cmyk = P::Color3DLut{.source_mode = pipeline::PixelMode::RGBA, .target_mode = pipeline::PixelMode::CMYK};
    const P reduce = P::Reduce{.x_factor = 2, .y_factor = 2};
    // The cut matters because a Reduce is not admitted under "CMYK", so it must not be judged
    // under the "RGBA" that the list started with.
    EXPECT_EQ(gpu_mode_change_split(std::vector<P>{to_cmyk, reduce}, "RGBA"), 0u);
    const P same = P::Color3DLut{.source_mode = pipeline::PixelMode::RGBA, .target_mode = pipeline::PixelMode::RGBA};
    // Source and target are the same mode, so the Reduce may stay in the same run as the table.
    EXPECT_EQ(gpu_mode_change_split(std::vector<P>{same, reduce}, "RGBA"), std::nullopt);
    EXPECT_EQ(gpu_mode_after_split(to_cmyk, "RGBA", DynamicVariant::ImageRgba8), ModeText{"CMYK"});
    EXPECT_EQ(gpu_mode_after_split(P::Color3DLut{.target_mode = pipeline::PixelMode::RGB}, "RGBA", rgb), ModeText{"RGB"});
    // With target code 200 and no earlier mode, the name comes from the resulting storage.
    // ImageRgb8 gives "RGB", while ImageLuma16 gives no name at all, so callers must handle
    // nullopt.
    EXPECT_EQ(gpu_mode_after_split(P::Convert{.target = 200}, std::nullopt, rgb), ModeText{"RGB"});
    EXPECT_EQ(gpu_mode_after_split(P::Convert{.target = 200}, std::nullopt, DynamicVariant::ImageLuma16), std::nullopt);
}

}  // namespace gpu_geometry_test
}  // namespace zarvel
