// The geometry operations layer: filter and box checks, the lowering of resize,
// reduce, crop, transpose, rotate, transform, thumbnail and the fit family into
// records, and the pixels those records give against the kernels run directly.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute_test_util.hpp"
#include "image/image.hpp"
#include "image_model_test_util.hpp"
#include "ops/crop.hpp"
#include "ops/imageops.hpp"
#include "ops/resize.hpp"
#include "ops/rotate.hpp"
#include "ops/transform.hpp"
#include "ops/transpose.hpp"
#include "pending_op.hpp"

namespace ops_geometry_test {

using namespace zarvel;
using error::VekErrorKind;
using image::Image;
using pipeline::PipelineOp;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
namespace rs = ops::resize;
namespace tf = ops::transform;
namespace geo = compute::pool_cpu::ops::geometry;
// Tests how geometry calls turn loosely typed arguments into pending records on an image, and
// which error each bad argument gives. Small builders make source images and requests; a test then
// passes them to an operation and inspects the newest record, the list of record names or the
// error text. Evaluation is a separate step: bytes() asks for the materialized pixels, which
// several tests compare with a kernel run directly on the source with the same record. Filter
// numbers appear in two numberings, the caller's and the one stored in records, so an expected
// filter often differs from the requested one.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

Image rgb(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1) {
    return Image::from_dynamic(test::random_image8(DynamicVariant::ImageRgb8, w, h, seed));
}
// The Result is opened without a check, so the mode must be a valid one. The pixels are zero,
// which suits tests that look at records and errors more than at picture content.
Image of_mode(const char* mode, std::uint32_t w, std::uint32_t h) { return *Image::new_(w, h, mode, 0); }

// Builds a "P" image whose indices cycle through 1, 2, 3 in row order: a width of 4 gives 1 2 3 1,
// then 2 3 1 2. Index 0 does not occur in the source, so a 0 in a result must come from outside
// filling.
Image paletted(std::uint32_t w, std::uint32_t h) {
    Image p = *Image::new_palette_index(w, h, 0);
    // std::get throws if the image holds another kind of data, so this relies on new_palette_index
    // giving PalettedData.
    auto& d = std::get<image::PalettedData>(p.data_mut());
    // One index is needed per pixel. Widening w first keeps the product from wrapping in 32 bits.
    auto idx = std::make_shared<std::vector<std::uint8_t>>(std::size_t{w} * h);
    for (std::size_t i = 0; i < idx->size(); ++i) (*idx)[i] = static_cast<std::uint8_t>(1 + i % 3);
    d.indices = std::move(idx);
    // Four entries of three bytes each, so the largest index used above, 3, still has a colour.
    d.palette = {0, 0, 0, 10, 20, 30, 40, 50, 60, 70, 80, 90};
    return p;
}

// The pending records of an image, oldest first, by name.
std::vector<std::string> records(const Image& im) {
    std::vector<std::string> out;
    // An image without a pipeline yields an empty list instead of a failure.
    if (const auto* p = im.pipeline()) {
        for (const auto& op : p->ops.as_slice()) out.emplace_back(op.name());
    }
    return out;
}
using Names = std::vector<std::string>;

// The bytes are copied into a vector, so the result does not depend on how long the image lives.
std::vector<std::uint8_t> bytes(const DynamicImage& d) { return {d.as_bytes().begin(), d.as_bytes().end()}; }
// The two stars open the Result and then the shared pointer. The temporary pointer lives until the
// copy is complete; a failed evaluation is not checked here, so use this only where success is
// expected.
std::vector<std::uint8_t> bytes(const Image& im) { return bytes(**im.materialized_shared()); }

// Left alone, the defaults mean no filter given, no box and no reducing gap.
rs::ResizeRequest request(std::int64_t w, std::int64_t h, rs::ResampleInput f = {},
                          std::optional<rs::ResizeBox> box = {}, std::optional<double> gap = {}) {
    return rs::ResizeRequest{w, h, std::move(f), box, gap};
}

// ---------------------------------------------------------------------------
// Filter numbers and names, box checks, factors

TEST(ResampleInput, NumbersAndNamesMapToRecordCodes) {
    // Input numbers are not record codes: 1 (LANCZOS) becomes 3, 2 (BILINEAR) becomes 1 and 3
    // (BICUBIC) becomes 2, while 0, 4 and 5 stay as they are. With no filter given the code is 2,
    // the same as for bicubic.
    const std::vector<std::pair<rs::ResampleInput, int>> ok{
        {std::monostate{}, 2}, {std::int64_t{0}, 0}, {std::int64_t{1}, 3}, {std::int64_t{2}, 1},
        {std::int64_t{3}, 2},  {std::int64_t{4}, 4}, {std::int64_t{5}, 5}, {std::string("nearest"), 0},
        {std::string("BICUBIC"), 2}, {std::string("bicubic"), 2}, {std::string("LANCZOS"), 3},
        {std::string("box"), 4}, {std::string("HAMMING"), 5}, {std::string("bilinear"), 1}};
    for (const auto& [in, code] : ok) EXPECT_EQ(*rs::parse_resample_input(in), code);
    const std::string tail =
        "). Use Image.Resampling.NEAREST (0), Image.Resampling.LANCZOS (1), Image.Resampling.BILINEAR (2), "
        "Image.Resampling.BICUBIC (3), Image.Resampling.BOX (4) or Image.Resampling.HAMMING (5)";
    // Names are accepted wholly in upper or wholly in lower case, as the table shows; the mixed
    // "Bicubic" is refused and quoted as it was given.
    test::expect_value_error(rs::parse_resample_input(std::string("Bicubic")), "Unknown resampling filter (Bicubic" + tail);
    test::expect_value_error(rs::parse_resample_input(std::int64_t{6}), "Unknown resampling filter (6" + tail);
    test::expect_value_error(rs::parse_resample_input(std::int64_t{-1}), "Unknown resampling filter (-1" + tail);
}

TEST(ResizeBox, SinglePrecisionChecksInOrder) {
    EXPECT_TRUE(rs::validate_resize_box({-0.0, 0, 10, 10}, 10, 10));
    EXPECT_TRUE(rs::validate_resize_box({-1e-50, 0, 10, 10}, 10, 10));  // rounds to -0.0
    // Unlike -1e-50, the value -1e-40 survives in single precision as a tiny subnormal number, so
    // it is still negative.
    test::expect_value_error(rs::validate_resize_box({-1e-40, 0, 10, 10}, 10, 10), "box offset can't be negative");
    // Single precision steps by about 0.00000095 near 10. So 10.000001 rounds to the next value
    // above 10 and exceeds the image, while 10.0000001 below rounds to 10 itself.
    test::expect_value_error(rs::validate_resize_box({0, 0, 10.000001, 10}, 10, 10), "box can't exceed original image size");
    EXPECT_TRUE(rs::validate_resize_box({0, 0, 10.0000001, 10}, 10, 10));  // equal in single precision
    test::expect_value_error(rs::validate_resize_box({5, 0, 4, 10}, 10, 10), "box can't be empty");
    // This box has a negative offset and also exceeds the image; the offset is the error reported,
    // so its check has to run first.
    test::expect_value_error(rs::validate_resize_box({-1, 0, 40, 10}, 10, 10), "box offset can't be negative");
    // A box of zero width and height passes. The "empty" error above is for edges in reversed
    // order, 5 to 4.
    EXPECT_TRUE(rs::validate_resize_box({5, 5, 5, 5}, 10, 10));
    // Comparisons with NaN are false, so none of the range checks catches it; later steps must
    // cope with a NaN edge.
    EXPECT_TRUE(rs::validate_resize_box({NaN, 0, 10, 10}, 10, 10));
    const auto rounded = *rs::validate_resize_box({0.1, 0, 10, 10}, 10, 10);
    // The caller gets back the rounded edges, not its own doubles: 0.1 returns as the
    // single-precision neighbour of 0.1 widened again.
    EXPECT_EQ(rounded[0], static_cast<double>(0.1f));
}

TEST(ReducingFactor, TruncatesAndFloorsAtOne) {
    EXPECT_EQ(*rs::reducing_factor(1000, 100, 1.0), 10u);
    // The size ratio is divided by the gap and then truncated: 1000 / 100 / 3 = 3.33 gives 3.
    EXPECT_EQ(*rs::reducing_factor(1000, 100, 3.0), 3u);
    EXPECT_EQ(*rs::reducing_factor(150, 100, 1.0), 1u);
    // -50 / 100 truncates to 0 and is raised to 1, so a negative extent does not give a zero
    // factor.
    EXPECT_EQ(*rs::reducing_factor(-50, 100, 1.0), 1u);
    // A quotient too large for the 32-bit factor saturates at its maximum, while NaN and infinity
    // below are errors of two different kinds.
    EXPECT_EQ(*rs::reducing_factor(1e300, 1, 1.0), 4294967295u);
    test::expect_value_error(rs::reducing_factor(10, 10, NaN), "cannot convert float NaN to integer");
    test::expect_error(rs::reducing_factor(INF, 10, 1.0), VekErrorKind::OverflowError,
                       "cannot convert float infinity to integer");
}

TEST(NearestIdentity, OnlyWhenEveryIndexMapsToItself) {
    // With samples at pixel centres, output i reads position 0.2 + (i + 0.5) * 0.98. That is 0.69
    // for i = 0 and 9.51 for i = 9, so truncation still gives back i along the whole axis.
    EXPECT_TRUE(rs::nearest_box_axis_maps_identity(10, 10, 0.2, 10));
    EXPECT_TRUE(rs::nearest_box_axis_maps_identity(10, 10, 0, 10));
    // Half the box spread over ten outputs makes neighbouring outputs read the same source index,
    // so this is no identity.
    EXPECT_FALSE(rs::nearest_box_axis_maps_identity(10, 10, 0, 5));
    EXPECT_FALSE(rs::nearest_box_axis_maps_identity(10, 9, 0, 10));
    EXPECT_FALSE(rs::nearest_box_axis_maps_identity(10, 10, NaN, 10));
}

// ---------------------------------------------------------------------------
// Resize lowering

TEST(ResizeLowering, SameSizeAppendsResizeNotACopy) {
    const Image im = rgb(6, 4);
    const Image r = *rs::resize_with_options(im, request(6, 4));
    EXPECT_EQ(records(r), Names{"Resize"});
    // At scale 1 and without a box, the default filter must leave the bytes unchanged.
    EXPECT_EQ(bytes(r), bytes(im));
}

TEST(ResizeLowering, ReducingGapReducesThenResizes) {
    // 1000 x 1000 to 100 x 100, bilinear, gap 1: factors 10, the safe box is the
    // whole image, and the remaining box covers the reduced image.
    const Image big = of_mode("L", 1000, 1000);
    const Image r = *rs::resize_with_options(big, request(100, 100, std::int64_t{2}, {}, 1.0));
    ASSERT_EQ(records(r), (Names{"Reduce", "Resize"}));
    const auto ops = r.pipeline()->ops.as_slice();
    EXPECT_EQ(ops[0].get_if<PipelineOp::Reduce>()->x_factor, 10u);
    EXPECT_EQ(ops[0].get_if<PipelineOp::Reduce>()->y_factor, 10u);
    const auto* resize = ops[1].get_if<PipelineOp::Resize>();
    // The request asked for number 2, which is stored as record code 1.
    EXPECT_EQ(resize->filter, 1);
    EXPECT_EQ(resize->width, 100u);

    // 1200 x 800 RGB to 100 x 100 bicubic with gap 3: factors (4, 2).
    const Image r2 = *rs::resize_with_options(rgb(1200, 800), request(100, 100, {}, {}, 3.0));
    ASSERT_EQ(records(r2), (Names{"Reduce", "Resize"}));
    // 1200 / 100 / 3 = 4 exactly, and 800 / 100 / 3 = 2.67 truncates to 2; each axis gets its own
    // factor.
    EXPECT_EQ(r2.pipeline()->ops.as_slice()[0].get_if<PipelineOp::Reduce>()->x_factor, 4u);
    EXPECT_EQ(r2.pipeline()->ops.as_slice()[0].get_if<PipelineOp::Reduce>()->y_factor, 2u);
}

TEST(ResizeLowering, ReducingGapCropsToWhatTheFilterReads) {
    // Box (10, 10, 60, 60) to 10 x 10, bilinear, gap 1: factor 5, margin 2.5,
    // safe box (7, 7, 63, 63), then the box (0.6, 0.6, 10.6, 10.6) of the reduction.
    const Image src = rgb(100, 100, 7);
    const Image r = *rs::resize_with_options(src, request(10, 10, std::int64_t{2}, rs::ResizeBox{10, 10, 60, 60}, 1.0));
    ASSERT_EQ(records(r), (Names{"Crop", "Reduce", "ResizeBox"}));
    const auto ops = r.pipeline()->ops.as_slice();
    const auto* c = ops[0].get_if<PipelineOp::Crop>();
    // The margin is added outwards and rounded outwards: 10 - 2.5 = 7.5 goes down to 7, and 60 +
    // 2.5 = 62.5 goes up to 63.
    EXPECT_EQ((std::array{c->left, c->upper, c->right, c->lower}), (std::array<std::uint32_t, 4>{7, 7, 63, 63}));
    const auto* b = ops[2].get_if<PipelineOp::ResizeBox>();
    // The box is moved into the cropped and reduced image: (10 - 7) / 5 = 0.6 and (60 - 7) / 5 =
    // 10.6. Both are stored after rounding to single precision, hence the float literals.
    EXPECT_EQ(b->left, static_cast<double>(0.6f));
    EXPECT_EQ(b->right, static_cast<double>(10.6f));

    // The pixels are the kernels' own, run one after another.
    const DynamicImage& s = **src.materialized_shared();
    // The order matters, since each kernel takes the output of the one before: the factors apply
    // to the cropped image and the last box is in reduced coordinates.
    DynamicImage k = *geo::execute_crop(s, ops[0], std::nullopt);
    k = *geo::execute_reduce(k, ops[1], std::nullopt);
    k = *geo::execute_resize(k, ops[2], std::nullopt);
    EXPECT_EQ(bytes(r), bytes(k));
}

TEST(ResizeLowering, GapIgnoredOrRefusedByMode) {
    const Image rgba = of_mode("RGBA", 100, 100);
    // The gap would allow a factor of 100 / 10 / 2 = 5, but for RGBA it is dropped without an
    // error and only the plain resize is recorded. "I;16" below refuses the gap instead.
    EXPECT_EQ(records(*rs::resize_with_options(rgba, request(10, 10, {}, {}, 2.0))), Names{"Resize"});
    test::expect_value_error(rs::resize_with_options(of_mode("I;16", 100, 100), request(10, 10, {}, {}, 2.0)),
                             "image has wrong mode");
    // With a bilinear filter the NaN gap reaches the conversion of the factor to an integer and
    // fails there.
    test::expect_value_error(rs::resize_with_options(rgb(10, 10), request(5, 5, std::int64_t{2}, {}, NaN)),
                             "cannot convert float NaN to integer");
    // Nearest does not use the gap, so even NaN passes. A change that validates the gap before
    // looking at the filter would break this.
    EXPECT_TRUE(rs::resize_with_options(rgb(10, 10), request(5, 5, std::int64_t{0}, {}, NaN)));
    test::expect_value_error(rs::resize_with_options(rgb(10, 10), request(5, 5, {}, {}, 0.5)),
                             "reducing_gap must be 1.0 or greater");
}

TEST(ResizeLowering, TallSourcesTakeTheBoxedRoad) {
    const Image tall = of_mode("L", 10, 2000);
    // The width stays 10 here, so the plain record is kept. In the next case both axes change, 10
    // to 20 and 2000 to 500, and the boxed record is chosen.
    EXPECT_EQ(records(*rs::resize_with_options(tall, request(10, 500))), Names{"Resize"});
    const Image boxed = *rs::resize_with_options(tall, request(20, 500));
    ASSERT_EQ(records(boxed), Names{"ResizeBox"});
    const auto* b = boxed.pipeline()->ops.as_slice()[0].get_if<PipelineOp::ResizeBox>();
    // The box covers the whole source, so it selects the boxed record without cutting anything
    // away.
    EXPECT_EQ((std::array{b->left, b->upper, b->right, b->lower}), (std::array<double, 4>{0, 0, 10, 2000}));
    const Image narrow = of_mode("L", 5, 2000);
    EXPECT_EQ(records(*rs::resize_with_options(narrow, request(5, 100))), Names{"Resize"});
    // Changing the width from 5 to 4 is enough to switch records; with the width kept, the same
    // height change above stays a plain Resize.
    EXPECT_EQ(records(*rs::resize_with_options(narrow, request(4, 100))), Names{"ResizeBox"});
}

TEST(ResizeLowering, NearestFloatShortcut) {
    // Four bytes per pixel are labelled as mode "F", which gives a float image without a float
    // generator. The bytes need not be sensible numbers, because nearest only moves them.
    const Image f = Image::from_dynamic(test::random_image8(DynamicVariant::ImageRgba8, 10, 10, 3), "F");
    EXPECT_EQ(records(*rs::resize_with_options(f, request(10, 10, std::int64_t{0}, rs::ResizeBox{0, 0, 10, 10}))),
              Names{"Resize"});
    // From 0.2 to 10 each output pixel still maps to its own source pixel, so the call returns a
    // loaded image with equal pixels and adds no record.
    const Image copy = *rs::resize_with_options(f, request(10, 10, std::int64_t{0}, rs::ResizeBox{0.2, 0.2, 10, 10}));
    EXPECT_EQ(copy.state(), image::ImageState::Loaded);
    EXPECT_EQ(copy.loaded()->pixels, f.loaded()->pixels);
    // The box covers half the width, so source columns repeat and the shortcut must not apply.
    EXPECT_EQ(records(*rs::resize_with_options(f, request(10, 10, std::int64_t{0}, rs::ResizeBox{0, 0, 5, 10}))),
              Names{"ResizeBox"});
}

TEST(ResizeLowering, SizeChecksAndPaletteFilter) {
    test::expect_value_error(rs::resize_with_options(rgb(4, 4), request(0, 5)), "height and width must be > 0");
    // 2^32 does not fit a signed 32-bit size and is an overflow error, a different kind from the
    // error for a size of zero.
    test::expect_error(rs::resize_with_options(rgb(4, 4), request(std::int64_t{1} << 32, 5)),
                       VekErrorKind::OverflowError, "signed integer is greater than maximum");
    // The filter is parsed before the size is looked at.
    test::expect_value_error(rs::resize_with_options(rgb(4, 4), request(0, 5, std::string("x"))),
                             rs::unknown_filter_message("x"));
    const Image r = *rs::resize_with_options(paletted(4, 4), request(8, 8));
    // No filter was given, which would mean bicubic, but palette indices cannot be averaged into
    // meaningful colours, so the record carries nearest (0).
    EXPECT_EQ(test::newest_op<PipelineOp::Resize>(r)->filter, 0);
    const Image one = *rs::resize_with_options(of_mode("1", 4, 4), request(3, 3, {}, rs::ResizeBox{1, 1, 4, 4}));
    // Mode "1" is forced to nearest too, and the rule holds on the boxed path as well.
    EXPECT_EQ(test::newest_op<PipelineOp::ResizeBox>(one)->filter, 0);
}

TEST(ResizeLowering, PixelsEqualTheResampler) {
    const Image src = rgb(37, 23, 5);
    // The temporary shared pointer ends with this statement, so s is usable only while src itself
    // keeps the same pixels.
    const DynamicImage& s = **src.materialized_shared();
    const Image plain = *rs::resize_with_options(src, request(17, 40, std::int64_t{1}));
    // The request says 1 and the kernel is called with 3: the same filter in the two numberings.
    EXPECT_EQ(bytes(plain), bytes(*geo::execute_resize(s, 17, 40, 3, std::nullopt)));
    const Image boxed = *rs::resize_with_options(src, request(9, 9, std::int64_t{3}, rs::ResizeBox{2.5, 1, 30, 20.5}));
    // The kernel is given the record that the lowering made, so the fractional edges 2.5 and 20.5
    // have to reach it by that record.
    EXPECT_EQ(bytes(boxed), bytes(*geo::execute_resize(s, boxed.pipeline()->ops.as_slice()[0], std::nullopt)));
}

// ---------------------------------------------------------------------------
// Reduce

TEST(ReduceLowering, FactorAndBoxErrors) {
    const Image im = rgb(10, 10);
    const rs::ReduceBoxInput none;
    test::expect_type_error(rs::reduce_with_input(im, rs::ReduceFloatSequence{}, none),
                            "'float' object cannot be interpreted as an integer");
    // A float sequence and a single foreign value named "float" must give the same text, which
    // uses the type name carried in the request.
    test::expect_type_error(rs::reduce_with_input(im, rs::ReduceForeignType{"float"}, none),
                            "'float' object cannot be interpreted as an integer");
    test::expect_type_error(rs::reduce_with_input(im, std::vector<std::int64_t>{2, 2, 2}, none),
                            "argument 1 must be sequence of length 2, not 3");
    test::expect_value_error(rs::reduce_with_input(im, std::int64_t{0}, none), "scale must be > 0");
    // The low 32 bits of 2^32 are all zero. It is reported as a scale that is not above zero, and
    // one bad axis is enough even though the other is 1.
    test::expect_value_error(rs::reduce_with_input(im, std::vector<std::int64_t>{1, std::int64_t{1} << 32}, none),
                             "scale must be > 0");
    test::expect_type_error(rs::reduce_with_input(im, std::int64_t{2}, rs::ReduceForeignType{"str"}),
                            "argument 2 must be 4-item sequence, not str");
    // Lengths are checked separately for each argument, so this text names argument 2 and length
    // 4, where the factor check above names argument 1 and length 2.
    test::expect_type_error(rs::reduce_with_input(im, std::int64_t{2}, std::vector<std::int64_t>{0, 0, 4}),
                            "argument 2 must be sequence of length 4, not 3");
    // This value is one below the smallest signed 32-bit integer, so it fails on conversion,
    // before the box is compared with the image.
    test::expect_error(rs::reduce_with_input(im, std::int64_t{2}, std::vector<std::int64_t>{0, -(std::int64_t{1} << 31) - 1, 4, 4}),
                       VekErrorKind::OverflowError, "signed integer is less than minimum");
    test::expect_value_error(rs::reduce_with_input(im, std::int64_t{2}, std::vector<std::int64_t>{5, 0, 4, 4}),
                             "box can't be empty");
}

TEST(ReduceLowering, PaletteOnlyByOneAndBoxCrops) {
    const Image p = paletted(6, 6);
    EXPECT_EQ(records(*rs::reduce_with_input(p, std::int64_t{1}, {})), Names{"Reduce"});
    test::expect_value_error(rs::reduce_with_input(p, std::int64_t{2}, {}), "image has wrong mode");
    // Factor 1 is allowed on a palette image only without a box; giving one is refused even though
    // no pixels would be mixed.
    test::expect_value_error(rs::reduce_with_input(p, std::int64_t{1}, std::vector<std::int64_t>{0, 0, 2, 2}),
                             "image has wrong mode");
    const Image src = rgb(9, 7, 2);
    // The box is cut out first, leaving 7 x 6 pixels, and the factors 2 and 3 then apply to that
    // cut. The box does not travel in the Reduce record.
    const Image r = *rs::reduce_with_input(src, std::vector<std::int64_t>{2, 3}, std::vector<std::int64_t>{1, 1, 8, 7});
    ASSERT_EQ(records(r), (Names{"Crop", "Reduce"}));
    DynamicImage k = *geo::execute_crop(**src.materialized_shared(), r.pipeline()->ops.as_slice()[0], std::nullopt);
    EXPECT_EQ(bytes(r), bytes(*geo::execute_reduce(k, 2, 3, std::nullopt)));
}

// ---------------------------------------------------------------------------
// Crop

TEST(Crop, RoundHalfToEven) {
    // Ties go to the even neighbour, so 2.5 gives 2 but 3.5 gives 4. Rounding halves upwards would
    // shift crop edges by a pixel.
    const std::vector<std::pair<double, std::int64_t>> cases{{2.5, 2}, {3.5, 4}, {-2.5, -2}, {-0.5, 0}, {0.49, 0}, {1.51, 2}};
    for (const auto& [x, want] : cases) EXPECT_EQ(*ops::crop::zarvel_round(x), want) << x;
    test::expect_value_error(ops::crop::zarvel_round(NaN), "cannot convert float NaN to integer");
    // The message is the same for negative infinity and does not mention the sign.
    test::expect_error(ops::crop::zarvel_round(-INF), VekErrorKind::OverflowError, "cannot convert float infinity to integer");
    // 2^63 is one more than the largest signed 64-bit integer. Its negative, checked next, is
    // exactly the smallest and must still pass.
    test::expect_error(ops::crop::zarvel_round(9223372036854775808.0), VekErrorKind::OverflowError,
                       "Python int too large to convert to C long");
    EXPECT_EQ(*ops::crop::zarvel_round(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
}

TEST(Crop, FloatBoxChecksRoundsAndCrops) {
    const Image im = rgb(8, 8);
    using B = std::array<double, 4>;
    // Both axes are reversed here, and the horizontal one is the one reported, so its check comes
    // first.
    test::expect_value_error(ops::crop::crop_float_box(im, B{10, 10, 5, 5}), "Coordinate 'right' is less than 'left'");
    test::expect_value_error(ops::crop::crop_float_box(im, B{0, 10, 5, 5}), "Coordinate 'lower' is less than 'upper'");
    test::expect_value_error(ops::crop::crop_float_box(im, B{NaN, 0, 1, 1}), "cannot convert float NaN to integer");
    test::expect_error(ops::crop::crop_float_box(im, B{0, 0, INF, 1}), VekErrorKind::OverflowError,
                       "cannot convert float infinity to integer");
    const Image r = *ops::crop::crop_float_box(im, B{0.5, 1.5, 2.5, 3.5});
    const auto* c = test::newest_op<PipelineOp::Crop>(r);
    ASSERT_NE(c, nullptr);
    // Each edge is rounded on its own: 0.5 to 0, 1.5 to 2, 2.5 to 2 and 3.5 to 4, which leaves a 2
    // x 2 box.
    EXPECT_EQ((std::array{c->left, c->upper, c->right, c->lower}), (std::array<std::uint32_t, 4>{0, 2, 2, 4}));
    const Image half = *ops::crop::crop_float_box(im, B{0.5, 0, 10.5, 10});
    // The edges round to 0 and 10, so the result is 10 wide although the source has only 8
    // columns: the size follows the box, not the image.
    EXPECT_EQ(*half.size(), (image::Size{10, 10}));
    // No box: a copy without source format.
    EXPECT_EQ(ops::crop::crop_float_box(im, std::nullopt)->state(), image::ImageState::Loaded);
}

TEST(Crop, DecompressionBombLimit) {
    const Image im = rgb(2, 2);
    // The limit is on the size of the requested box, not of the source: 20000 x 10000 is 200000000
    // pixels, asked of a 2 x 2 image.
    test::expect_error(ops::crop::crop(im, std::array<std::int32_t, 4>{0, 0, 20000, 10000}),
                       VekErrorKind::DecompressionBombError,
                       "Image size (200000000 pixels) exceeds limit of 178956970 pixels, could be decompression bomb "
                       "DOS attack.");
    // The width is 2^40, so the extent has to be judged in wide integers before the edges are
    // narrowed to 32 bits. Otherwise this would be another error or a wrapped size.
    test::expect_error(ops::crop::crop_float_box(im, std::array<double, 4>{0, 0, 1099511627776.0, 1}),
                       VekErrorKind::DecompressionBombError,
                       "Image size (1099511627776 pixels) exceeds limit of 178956970 pixels, could be decompression "
                       "bomb DOS attack.");
    // The limit itself is allowed; only a larger count is refused.
    EXPECT_TRUE(ops::crop::check_crop_extent(178956970, 1));
    // A negative side is not counted by its magnitude: five times the limit would be refused, and
    // this passes.
    EXPECT_TRUE(ops::crop::check_crop_extent(-5, 178956970));
    // Three times the largest 64-bit integer exceeds even the unsigned 64-bit range, so both the
    // test and the message need a wider product.
    test::expect_error(ops::crop::check_crop_extent(std::numeric_limits<std::int64_t>::max(), 3),
                       VekErrorKind::DecompressionBombError,
                       "Image size (27670116110564327421 pixels) exceeds limit of 178956970 pixels, could be "
                       "decompression bomb DOS attack.");
    // The width would be 1 plus 2^63, which does not fit a signed 64-bit integer, so the
    // subtraction itself is checked before there is an extent to compare.
    test::expect_error(ops::crop::crop_signed(im, {std::numeric_limits<std::int64_t>::min(), 0, 1, 1}),
                       VekErrorKind::OverflowError, "crop width overflow");
}

TEST(Crop, OutsideBoxesShowZerosAroundTheVisiblePart) {
    const Image im = rgb(10, 10, 4);
    const Image r = *ops::crop::crop(im, std::array<std::int32_t, 4>{-10, -10, 10, 10});
    ASSERT_EQ(*r.size(), (image::Size{20, 20}));
    const auto out = bytes(r);
    const auto src = bytes(im);
    for (std::uint32_t y = 0; y < 20; ++y) {
        for (std::uint32_t x = 0; x < 20; ++x) {
            for (std::uint32_t c = 0; c < 3; ++c) {
                // The box starts at -10, so the source's corner lands at (10, 10) of the result.
                // Output (12, 11) shows source (2, 1), and positions left of or above the corner
                // are zero.
                const int want = (x >= 10 && y >= 10) ? src[((y - 10) * 10 + (x - 10)) * 3 + c] : 0;
                ASSERT_EQ(out[(y * 20 + x) * 3 + c], want) << x << "," << y;
            }
        }
    }
    // Nothing visible: a blank canvas of the box's size.
    EXPECT_EQ(bytes(*ops::crop::crop(im, std::array<std::int32_t, 4>{20, 20, 23, 22})), std::vector<std::uint8_t>(18, 0));
}

TEST(Crop, PaletteOutsideIsIndexZeroAndKeepsThePalette) {
    const Image p = paletted(4, 4);
    const Image r = *ops::crop::crop(p, std::array<std::int32_t, 4>{2, -1, 6, 3});
    EXPECT_EQ(*r.mode(), "P");
    EXPECT_EQ(r.palette(), p.palette());
    // One row outside, then columns 2..3 of rows 0..2 and two columns outside.
    const std::vector<std::uint8_t> want{0, 0, 0, 0, 3, 1, 0, 0, 1, 2, 0, 0, 2, 3, 0, 0};
    EXPECT_EQ(bytes(r), want);
}

TEST(Crop, PaletteAlphaOutsideKeepsThePalette) {
    Image pa = of_mode("PA", 2, 2);
    // A "PA" image keeps its pixels as LoadedData, with the palette beside them, unlike the
    // PalettedData of a "P" image.
    std::get<image::LoadedData>(pa.data_mut()).palette = std::vector<std::uint8_t>{7, 8, 9};
    const Image r = *ops::crop::crop(pa, std::array<std::int32_t, 4>{-1, 0, 2, 1});
    EXPECT_EQ(*r.mode(), "PA");
    EXPECT_EQ(r.palette(), (std::vector<std::uint8_t>{7, 8, 9}));
    // The box is 3 x 1 at two bytes per pixel. The source is zero as well, so it is the palette
    // check above that tells whether the crop kept the extra data.
    EXPECT_EQ(bytes(r), std::vector<std::uint8_t>(6, 0));
}

TEST(Crop, EmptyBoxesNeverEvaluate) {
    // A Contain whose height is zero divides by zero, so evaluating this image fails.
    const Image pending = rgb(8, 8).push_op(PipelineOp::Contain{2, 4, 0});
    // The box has equal left and right edges, so the crop needs no pixels and returns 0 x 5; the
    // height of 5 is kept, not collapsed to zero.
    const Image empty = *ops::crop::crop(pending, std::array<std::int32_t, 4>{5, 5, 5, 10});
    EXPECT_EQ(*empty.size(), (image::Size{0, 5}));
    // One visible pixel forces evaluation, and the pending record's failure comes out. This proves
    // that the empty crop above succeeded by not evaluating.
    EXPECT_FALSE(ops::crop::crop(pending, std::array<std::int32_t, 4>{0, 0, 1, 1}));
}

// ---------------------------------------------------------------------------
// Transpose

TEST(Transpose, NumbersNamesAndForeignTypes) {
    namespace tp = ops::transpose;
    const Image im = rgb(3, 2);
    EXPECT_EQ(test::newest_op<PipelineOp::Transpose>(*tp::transpose_with_input(im, std::int64_t{6}))->method, 6);
    // A name resolves to the same numbering as integers do, here 2. The lookup is case-sensitive:
    // the lower-case spelling below is refused.
    EXPECT_EQ(test::newest_op<PipelineOp::Transpose>(*tp::transpose_with_input(im, tp::TransposeName{"ROTATE_90"}))->method, 2);
    test::expect_value_error(tp::transpose_with_input(im, std::int64_t{7}), "No such transpose operation");
    test::expect_value_error(tp::transpose_with_input(im, std::int64_t{-1}), "No such transpose operation");
    test::expect_value_error(tp::transpose_with_input(im, tp::TransposeName{"rotate_90"}),
                             "Unknown transpose method: rotate_90. Use FLIP_LEFT_RIGHT, FLIP_TOP_BOTTOM, ROTATE_90, "
                             "ROTATE_180, ROTATE_270, TRANSPOSE, or TRANSVERSE.");
    test::expect_type_error(tp::transpose_with_input(im, tp::TransposeForeignType{"float"}),
                            "'float' object cannot be interpreted as an integer");
    EXPECT_EQ(tp::transpose_name_from_int(0), "FLIP_LEFT_RIGHT");
    // An unknown number falls back to the first name without an error, so range checking is the
    // job of transpose_with_input, which refuses 7 and -1.
    EXPECT_EQ(tp::transpose_name_from_int(42), "FLIP_LEFT_RIGHT");
    EXPECT_EQ(tp::transpose_name_from_int(-3), "FLIP_LEFT_RIGHT");
    EXPECT_EQ(tp::transpose_name_from_int(4), "ROTATE_270");
}

// ---------------------------------------------------------------------------
// Rotate

ops::rotate::RotateRequest rot(double angle, rs::ResampleInput r = {}) {
    ops::rotate::RotateRequest q;
    q.angle = angle;
    q.resample = std::move(r);
    return q;
}
// Returns a copy, because the image is often a temporary that dies with the calling statement; the
// callers' const references then extend the life of that copy.
PipelineOp::Rotate rotate_record(const Result<Image>& r) {
    if (!r) {
        // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
        // by hand and an empty record is returned.
        ADD_FAILURE() << r.error().message();
        return {};
    }
    return *test::newest_op<PipelineOp::Rotate>(*r);
}

TEST(Rotate, FilterCheckOnlyForPartialTurns) {
    const Image im = rgb(4, 4);
    const std::string tail = "Use Image.Resampling.NEAREST (0), Image.Resampling.BILINEAR (2) or Image.Resampling.BICUBIC (3)";
    // 360 and -720 are whole turns, and for those the filter is not examined: LANCZOS and even an
    // unknown name pass.
    EXPECT_TRUE(ops::rotate::rotate_with_input(im, rot(360, std::int64_t{1})));
    EXPECT_TRUE(ops::rotate::rotate_with_input(im, rot(-720, std::string("x"))));
    // A quarter turn counts as partial, and rotate has no default filter: leaving it out is
    // reported as None.
    test::expect_value_error(ops::rotate::rotate_with_input(im, rot(90)), "Unknown resampling filter (None). " + tail);
    test::expect_value_error(ops::rotate::rotate_with_input(im, rot(90, std::int64_t{1})),
                             "Image.Resampling.LANCZOS (1) cannot be used. " + tail);
    test::expect_value_error(ops::rotate::rotate_with_input(im, rot(90, std::int64_t{5})),
                             "Image.Resampling.HAMMING (5) cannot be used. " + tail);
    // Rotate refuses the name that parse_resample_input accepts for bicubic, so the two parsers
    // cannot be swapped for one another.
    test::expect_value_error(ops::rotate::rotate_with_input(im, rot(90, std::string("bicubic"))),
                             "Unknown resampling filter (bicubic). " + tail);
    test::expect_value_error(ops::rotate::rotate_with_input(im, rot(90, std::int64_t{9})),
                             "Unknown resampling filter (9). " + tail);
}

TEST(Rotate, AnglesFiltersAndNearestFlag) {
    const Image im = rgb(4, 4);
    const auto& a = rotate_record(ops::rotate::rotate_with_input(im, rot(-90, std::int64_t{0})));
    // Angles are brought into one turn before being stored: -90 + 360 = 270, and below 450 - 360 =
    // 90.
    EXPECT_EQ(a.angle, 270.0);
    EXPECT_TRUE(a.nearest_only);
    const auto& b = rotate_record(ops::rotate::rotate_with_input(im, rot(450, std::int64_t{2})));
    EXPECT_EQ(b.angle, 90.0);
    EXPECT_EQ(b.filter, 1);
    EXPECT_FALSE(b.nearest_only);
    const auto& c = rotate_record(ops::rotate::rotate_with_input(paletted(4, 4), rot(45, std::int64_t{3})));
    // Bicubic was asked for, but a palette image is rotated with nearest, and the flag is set as
    // if the caller had chosen it.
    EXPECT_EQ(c.filter, 0);
    EXPECT_TRUE(c.nearest_only);
    const auto& d = rotate_record(ops::rotate::rotate_with_input(im, rot(720, std::int64_t{4})));
    // 720 is a whole turn, so input 4 is neither refused nor mapped to a code; the record gets 0.
    // The flag stays false, since nearest was not requested.
    EXPECT_EQ(d.filter, 0);
    EXPECT_FALSE(d.nearest_only);
    auto inf = rot(INF, std::int64_t{0});
    inf.expand = true;
    // An infinite angle has no remainder within a turn and becomes NaN. With expand set, the new
    // size has to be computed from it, and that conversion fails.
    test::expect_value_error(ops::rotate::rotate_with_input(im, inf), "cannot convert float NaN to integer");
    inf.angle = -INF;
    test::expect_value_error(ops::rotate::rotate_with_input(im, inf), "cannot convert float NaN to integer");
    // Without expand no size is computed, so the same angle is accepted and NaN goes into the
    // record.
    inf.angle = INF;
    inf.expand = false;
    EXPECT_TRUE(std::isnan(rotate_record(ops::rotate::rotate_with_input(im, inf)).angle));
}

TEST(Rotate, CentreAndTranslationChecks) {
    using ops::rotate::RotatePointInput;
    using ops::rotate::RotatePointOther;
    const Image im = rgb(4, 4);
    auto with = [&](RotatePointInput c, RotatePointInput t) {
        auto q = rot(45, std::int64_t{0});
        q.center = std::move(c);
        q.translate = std::move(t);
        return ops::rotate::rotate_with_input(im, q);
    };
    const RotatePointInput absent{};
    // A centre with one coordinate fails when the second is read.
    test::expect_error(with({std::vector<double>{1}}, absent), VekErrorKind::IndexError, "tuple index out of range");
    test::expect_type_error(with({RotatePointOther{"int", true}}, absent), "'int' object is not subscriptable");
    // The flag in RotatePointOther decides: with true the value is treated as a given centre and
    // fails, with false it counts as absent. An empty list counts as absent too.
    EXPECT_FALSE(rotate_record(with({RotatePointOther{"int", false}}, absent)).center);
    EXPECT_FALSE(rotate_record(with({std::vector<double>{}}, absent)).center);
    // The shortcut for an absent centre no longer applies once a translation is given: the centre
    // is then read, and the integer fails.
    test::expect_type_error(with({RotatePointOther{"int", false}}, {std::vector<double>{1, 2}}),
                            "'int' object is not subscriptable");
    // The reverse case: a given centre makes the empty translation be read, so it is an index
    // error and not a missing value.
    test::expect_error(with({std::vector<double>{1, 2}}, {std::vector<double>{}}), VekErrorKind::IndexError,
                       "tuple index out of range");
    const auto& r = rotate_record(with({std::vector<double>{1, 2, 3}}, {std::vector<double>{4, 5}}));
    // Only the first two entries are used; the third is dropped without an error.
    EXPECT_EQ(r.center, (std::pair{1.0, 2.0}));
    EXPECT_EQ(r.translate, (std::pair{4.0, 5.0}));
}

TEST(Rotate, FillsArePackedForTheMode) {
    auto fill = [](const Image& im, tf::TransformFillInput f) {
        auto q = rot(45, std::int64_t{0});
        q.fillcolor = std::move(f);
        return ops::rotate::rotate_with_input(im, q);
    };
    // The grey value 10 (0x0A) is repeated in the three low bytes and the alpha 20 (0x14) goes
    // into the top byte.
    EXPECT_EQ(rotate_record(fill(of_mode("LA", 2, 2), tf::FillIntSequence{{10, 20}})).fill, 0x140A0A0Au);
    test::expect_type_error(fill(rgb(2, 2), 1.5), "color must be int or tuple");
    EXPECT_FALSE(rotate_record(ops::rotate::rotate_with_input(rgb(2, 2), rot(45, std::int64_t{0}))).fill);
    // The pixels are the rotation kernel's own.
    const Image src = rgb(9, 6, 8);
    const Image r = *fill(src, std::int64_t{0x00112233});
    EXPECT_EQ(bytes(r), bytes(*geo::execute_rotate(**src.materialized_shared(), r.pipeline()->ops.as_slice()[0],
                                                   std::nullopt)));
}

// ---------------------------------------------------------------------------
// Transform fills and records

TEST(TransformFill, PackingByMode) {
    auto f = [](const char* mode, tf::TransformFillInput in) { return tf::public_transform_fill(of_mode(mode, 1, 1), in); };
    // The first band sits in the lowest byte: 1 + 2 * 256 + 3 * 65536 = 0x030201. RGBA with three
    // values adds an opaque 0xFF on top, while RGB drops a fourth value.
    EXPECT_EQ(f("RGB", tf::FillIntSequence{{1, 2, 3}})->value, 0x030201u);
    EXPECT_EQ(f("RGBA", tf::FillIntSequence{{1, 2, 3}})->value, 0xFF030201u);
    EXPECT_EQ(f("RGB", tf::FillIntSequence{{1, 2, 3, 9}})->value, 0x030201u);
    // 300 is clamped to 255 for an 8-bit mode, while "I;16" below has room for it and keeps it.
    EXPECT_EQ(f("L", std::int64_t{300})->value, 255u);
    EXPECT_EQ(f("I;16", std::int64_t{300})->value, 300u);
    // For "F" the fill carries the bits of a single-precision number, so the integer 3 must be
    // converted to 3.0f first; stored as an integer it would read back as a different value.
    EXPECT_EQ(f("F", std::int64_t{3})->value, std::bit_cast<std::uint32_t>(3.0f));
    EXPECT_EQ(f("F", 2.5)->value, std::bit_cast<std::uint32_t>(2.5f));
    // Negative values keep their two's complement bits: -2 is 0xFFFFFFFE.
    EXPECT_EQ(f("I", std::int64_t{-2})->value, 0xFFFFFFFEu);
    // With a single element for "LA", only the low byte is filled, clamped to 255, and the alpha
    // byte remains zero.
    EXPECT_EQ(f("LA", tf::FillIntSequence{{300}})->value, 255u);
    const auto p = *f("P", std::int64_t{300});
    // A palette fill has both an index and a packed value, and the flag tells consumers to use the
    // index. The value repeats the index in its low byte beneath an opaque top byte.
    EXPECT_TRUE(p.palette_index);
    EXPECT_EQ(p.index, 255);
    EXPECT_EQ(p.value, 0xFF0000FFu);
    EXPECT_TRUE(f("P", tf::FillIntSequence{{1, 2, 3}})->palette_index);
    EXPECT_TRUE(f("P", std::monostate{})->palette_index);
    EXPECT_FALSE(f("RGB", std::monostate{})->palette_index);
    // Colours for a palette fill are checked and not clamped: an alpha of 128 and the negative
    // band below are both errors, while a plain index such as 300 is clamped.
    test::expect_value_error(f("P", tf::FillIntSequence{{1, 2, 3, 128}}), "cannot add non-opaque RGBA color to RGB palette");
    test::expect_value_error(f("P", tf::FillIntSequence{{1, -2, 3}}), "bytes must be in range(0, 256)");
    test::expect_type_error(f("RGB", tf::FillIntSequence{{1, 2}}), "color must be int, or tuple of one, three or four elements");
    test::expect_type_error(f("L", tf::FillIntSequence{{1, 2}}), "color must be int or single-element tuple");
    test::expect_type_error(f("LA", tf::FillIntSequence{{1, 2, 3}}), "color must be int, or tuple of one or two elements");
    test::expect_type_error(f("F", tf::FillFloatSequence{{1, 2}}), "must be real number, not tuple");
    test::expect_type_error(f("RGB", tf::FillFloatSequence{{1.5}}), "'float' object cannot be interpreted as an integer");
    // A lone float is refused by "L" with the text for a wrong tuple, although "F" accepts one
    // above.
    test::expect_type_error(f("L", 1.5), "color must be int or single-element tuple");
    test::expect_type_error(f("RGB", tf::FillOther{}), "color must be int or tuple");
    // Colour texts go through the colour module's parser and getcolor.
    EXPECT_EQ(f("RGB", tf::FillText{"red"})->value, 0x0000FFu);
    // The text gives its digits in band order, so 80 is the alpha and ends up in the top byte.
    EXPECT_EQ(f("RGBA", tf::FillText{"#01020380"})->value, 0x80030201u);
    EXPECT_EQ(f("L", tf::FillText{"white"})->value, 255u);
    EXPECT_TRUE(f("P", tf::FillText{"red"})->palette_index);
    EXPECT_FALSE(f("RGB", tf::FillText{"no such colour"}));
}

// The output is fixed at 4 x 2 and the filter defaults to nearest, so the numbers expected below
// can be worked out from the method and data alone.
tf::TransformRequest treq(std::int32_t method, std::optional<tf::TransformData> data, std::int32_t resample = 0) {
    tf::TransformRequest q;
    q.width = 4;
    q.height = 2;
    q.method = method;
    q.data = std::move(data);
    q.resample = resample;
    return q;
}
tf::TransformData flat(std::vector<double> v) { return tf::DataFlat{std::move(v)}; }

TEST(Transform, MethodsDataAndErrors) {
    const Image im = rgb(4, 4);
    const auto run = [&](tf::TransformRequest q) { return tf::transform_with_input(im, q); };
    // The affine method refuses a seventh number, whereas the nine-entry perspective list further
    // down is accepted and cut to eight.
    test::expect_value_error(run(treq(0, flat({1, 0, 0, 0, 1, 0, 9}))), "wrong number of matrix entries");
    test::expect_value_error(run(treq(0, std::nullopt)), "missing method data");
    test::expect_value_error(run(treq(2, tf::DataText{})), "missing method data");
    test::expect_value_error(run(treq(1, flat({1, 2, 3}))), "not enough values to unpack (expected 4, got 3)");
    // Too many and too few box edges give two texts, and only the second says how many arrived.
    test::expect_value_error(run(treq(1, flat({1, 2, 3, 4, 5}))), "too many values to unpack (expected 4)");
    test::expect_value_error(run(treq(2, flat({1, 2, 3, 4, 5, 6, 7}))), "wrong number of matrix entries");
    test::expect_error(run(treq(3, flat({1, 2, 3, 4, 5, 6}))), VekErrorKind::IndexError, "tuple index out of range");
    test::expect_value_error(run(treq(5, flat({}))), "unknown transformation method");
    // LANCZOS is a known filter that transforms cannot use, so its text differs from the one for
    // the unknown number 7.
    test::expect_value_error(run(treq(0, flat({1, 0, 0, 0, 1, 0}), 1)),
                             "Image.Resampling.LANCZOS (1) cannot be used. Use Image.Resampling.NEAREST (0), "
                             "Image.Resampling.BILINEAR (2) or Image.Resampling.BICUBIC (3)");
    test::expect_value_error(run(treq(0, flat({1, 0, 0, 0, 1, 0}), 7)),
                             "Unknown resampling filter (7). Use Image.Resampling.NEAREST (0), "
                             "Image.Resampling.BILINEAR (2) or Image.Resampling.BICUBIC (3)");
    // A mesh is a list of pairs of box and quad, so a bare number in the list cannot be unpacked.
    test::expect_type_error(run(treq(4, flat({1.0}))), "cannot unpack non-iterable int object");
    test::expect_value_error(run(treq(4, tf::DataDict{})), "too many values to unpack (expected 2)");
    // Text data counts as missing for the perspective method above, but here it is unpacked as if
    // it were a mesh item and gives another error.
    test::expect_value_error(run(treq(4, tf::DataText{})), "not enough values to unpack (expected 2, got 1)");
    test::expect_type_error(run(treq(4, tf::DataOther{"int"})), "'int' object is not iterable");
    test::expect_value_error(run(treq(4, std::nullopt)), "missing method data");
    // The box is complete but the quad has six numbers out of eight, so the failure comes when a
    // later corner is read.
    test::expect_error(run(treq(4, tf::DataPairs{{{{0, 0, 1, 1}, {0, 0, 0, 1, 1, 1}}}})), VekErrorKind::IndexError,
                       "tuple index out of range");
    test::expect_value_error(run(treq(4, tf::DataNested{{{{0, 0, 1, 1}}}})),
                             "not enough values to unpack (expected 2, got 1)");
    // Nested data is judged item by item: one part is too few for a pair and three are too many.
    test::expect_value_error(run(treq(4, tf::DataNested{{{{1}, {2}, {3}}}})), "too many values to unpack (expected 2)");
}

TEST(Transform, Records) {
    const Image im = rgb(4, 4);
    const auto rec = [](const Result<Image>& r) { return *test::newest_op<PipelineOp::Transform>(*r); };
    const auto extent = rec(tf::transform_with_input(im, treq(1, flat({1, 2, 9, 6}), 2)));
    // Record methods have their own numbering. An extent is stored as affine, 0; perspective, quad
    // and mesh below go from 2, 3 and 4 to 1, 2 and 3.
    EXPECT_EQ(extent.method, 0);
    EXPECT_EQ(extent.filter, 1);
    // The extent becomes affine coefficients: the x scale is (9 - 1) / 4 = 2 with offset 1, the y
    // scale is (6 - 2) / 2 = 2 with offset 2.
    EXPECT_EQ(*extent.data, (std::vector<double>{2, 0, 1, 0, 2, 2}));
    EXPECT_TRUE(extent.fillcolor_absent);
    EXPECT_EQ(extent.fill, 0u);
    const auto persp = rec(tf::transform_with_input(im, treq(2, flat({1, 2, 3, 4, 5, 6, 7, 8, 9}))));
    EXPECT_EQ(persp.method, 1);
    EXPECT_EQ(persp.data->size(), 8u);
    auto with_fill = treq(3, flat({0, 0, 0, 4, 4, 4, 4, 0}));
    with_fill.fillcolor = std::int64_t{0};
    const auto quad = rec(tf::transform_with_input(im, with_fill));
    EXPECT_EQ(quad.method, 2);
    // The fill given here is 0, the same value an absent fill is stored with; only this flag tells
    // the two apart.
    EXPECT_FALSE(quad.fillcolor_absent);
    const auto mesh = rec(tf::transform_with_input(
        im, treq(4, tf::DataPairs{{{{0, 0, 4, 2}, {0, 0, 0, 4, 4, 4, 4, 0}}, {{1, 1, 2, 2}, {1, 1, 1, 2, 2, 2, 2, 1}}}})));
    EXPECT_EQ(mesh.method, 3);
    // Each piece takes four box numbers and eight quad numbers, so two pieces give 24 in one flat
    // list.
    EXPECT_EQ(mesh.data->size(), 24u);
    // A "P" image: the filter becomes nearest and the absent fill is palette index 0.
    const auto pal = rec(tf::transform_with_input(paletted(4, 4), treq(0, flat({1, 0, 0, 0, 1, 0}), 2)));
    EXPECT_EQ(pal.filter, 0);
    EXPECT_EQ(pal.fill_index, std::optional<std::uint8_t>{0});
    EXPECT_EQ(pal.fill, 0xFF000000u);
    // The source is RGB here. An index means nothing without a palette, so the call refuses it
    // instead of using the number as a colour.
    test::expect_value_error(tf::transform_affine_palette_index_with_filter(im, 2, 2, {1, 0, 0, 0, 1, 0}, 3, 0, true),
                             "palette fill index requires mode P");
}

TEST(Transform, EmptyMeshIsAFilledImage) {
    auto q = treq(4, flat({}));
    q.fillcolor = tf::FillIntSequence{{10, 20}};
    const Image la = *tf::transform_with_input(of_mode("LA", 3, 3), q);
    // A mesh with no pieces adds no record: the result is already loaded, in the requested 4 x 2
    // and not the source's 3 x 3.
    EXPECT_EQ(la.state(), image::ImageState::Loaded);
    EXPECT_EQ(*la.size(), (image::Size{4, 2}));
    EXPECT_EQ(bytes(la), (std::vector<std::uint8_t>{10, 20, 10, 20, 10, 20, 10, 20, 10, 20, 10, 20, 10, 20, 10, 20}));
    const Image blank = *tf::transform_with_input(rgb(3, 3), treq(4, flat({})));
    // Without a fill the canvas is zero: 4 * 2 pixels of three bytes make 24.
    EXPECT_EQ(bytes(blank), std::vector<std::uint8_t>(24, 0));
    q.fillcolor = std::int64_t{7};
    const Image pal = *tf::transform_with_input(paletted(3, 3), q);
    // For a palette source the 7 is stored as an index, one byte per pixel, and the result remains
    // a palette image.
    EXPECT_EQ(pal.state(), image::ImageState::Paletted);
    EXPECT_EQ(bytes(pal), std::vector<std::uint8_t>(8, 7));
}

// ---------------------------------------------------------------------------
// Thumbnail

TEST(Thumbnail, SizesTieBreaksAndErrors) {
    const auto thumb = [](Image im, std::int64_t w, std::int64_t h, rs::ResampleInput r = {}) {
        return rs::thumbnail_with_input(im, w, h, r);
    };
    // The star opens the Result, and what is tested is the optional inside: an image that already
    // fits gives success with no new image, not an error.
    EXPECT_FALSE(*thumb(rgb(100, 50), 200, 200));
    const auto size_of = [](const Result<std::optional<Image>>& r) {
        // r is opened twice, first the Result and then the optional, so pass only calls that do
        // produce a thumbnail.
        const auto* t = test::newest_op<PipelineOp::Thumbnail>(**r);
        return std::array<std::uint32_t, 3>{t->filter, t->width, t->height};
    };
    // The longer side meets the box and the other follows the shape: 100 * 300 / 400 = 75.
    EXPECT_EQ(size_of(thumb(rgb(400, 300), 100, 100)), (std::array<std::uint32_t, 3>{2, 100, 75}));
    EXPECT_EQ(size_of(thumb(rgb(300, 400), 100, 100)), (std::array<std::uint32_t, 3>{2, 75, 100}));
    // The height of -1 is not an error here, because the width decides and the height is computed
    // afresh: 100 * 200 / 400 = 50.
    EXPECT_EQ(size_of(thumb(rgb(400, 200), 100, -1)), (std::array<std::uint32_t, 3>{2, 100, 50}));
    // 10 * 20 / 30 = 6.67 is taken to 7, which keeps the shape closer to 3:2 than 6 would.
    EXPECT_EQ(size_of(thumb(rgb(30, 20), 10, 10, std::string("box"))), (std::array<std::uint32_t, 3>{4, 10, 7}));
    EXPECT_EQ(size_of(thumb(paletted(30, 30), 10, 10, std::int64_t{3})), (std::array<std::uint32_t, 3>{0, 10, 10}));
    test::expect_error(thumb(rgb(4, 4), 0, 10), VekErrorKind::ZeroDivisionError, "division by zero");
    test::expect_value_error(thumb(rgb(4, 4), -5, 10), "scale must be > 0");
    // Two texts are kept apart for a source without width: a box height of 0 gives this one, and a
    // height of -2 gives "float division by zero".
    test::expect_error(thumb(rgb(0, 4), 5, 0), VekErrorKind::ZeroDivisionError, "division by zero");
    test::expect_error(thumb(rgb(0, 4), 5, -2), VekErrorKind::ZeroDivisionError, "float division by zero");
    test::expect_value_error(thumb(rgb(0, 4), 0, -2), "height and width must be > 0");
    test::expect_value_error(thumb(rgb(0, 4), 1, 2, std::string("x")), rs::unknown_filter_message("x"));
    test::expect_error(thumb(rgb(4, 0), 1, 2), VekErrorKind::ZeroDivisionError, "division by zero");
    // The pixels are the thumbnail kernel's own.
    const Image src = rgb(50, 31, 9);
    const Image t = **thumb(src, 13, 13);
    EXPECT_EQ(bytes(t), bytes(*geo::execute_thumbnail(**src.materialized_shared(), t.pipeline()->ops.as_slice()[0],
                                                       std::nullopt)));
}

// ---------------------------------------------------------------------------
// The fit family, crop border, mirror

TEST(FitFamily, Dimensions) {
    namespace io = ops::imageops;
    EXPECT_EQ(io::contain_dimensions(rgb(200, 100), 100, 100)->target, (io::Size{100, 50}));
    // Cover makes the shorter side fill the box, so 200 x 100 stays as it is, where contain gives
    // 100 x 50.
    EXPECT_EQ(io::cover_dimensions(rgb(200, 100), 100, 100)->target, (io::Size{200, 100}));
    EXPECT_EQ(io::contain_dimensions(rgb(8, 5), 100, 100)->target, (io::Size{100, 62}));  // 62.5 to even
    EXPECT_EQ(io::contain_dimensions(rgb(8, 4), 50, 25)->target, (io::Size{50, 25}));
    test::expect_error(io::contain_dimensions(rgb(8, 4), 50, 0), VekErrorKind::ZeroDivisionError, "division by zero");
    test::expect_error(io::cover_dimensions(rgb(0, 4), 50, 5), VekErrorKind::ZeroDivisionError, "division by zero");
}

TEST(FitFamily, LoweringAndChecks) {
    namespace io = ops::imageops;
    const Image im = rgb(20, 10);
    const Image c = *io::contain_with_input(im, 100, 100, {});
    const auto* rec = test::newest_op<PipelineOp::Contain>(c);
    // The record keeps the requested box of 100 x 100, not the 100 x 50 that the shape of the
    // source leads to, so readers of the record must not take it for the final size.
    EXPECT_EQ((std::array<std::uint32_t, 3>{rec->filter, rec->width, rec->height}), (std::array<std::uint32_t, 3>{2, 100, 100}));
    EXPECT_EQ(test::newest_op<PipelineOp::Cover>(*io::cover_with_input(im, 5, 5, std::int64_t{1}))->filter, 3);
    // The fit family refuses this filter name, though resize accepts it; callers here must use
    // numbers.
    test::expect_value_error(io::contain_with_input(im, 100, 100, std::string("bicubic")), rs::unknown_filter_message("bicubic"));
    // The height comes to 10 * 1 / 200 = 0.05, which rounds to 0. The check is therefore on the
    // computed size, not only on the requested one.
    test::expect_value_error(io::contain_with_input(rgb(200, 1), 10, 10, {}), "height and width must be > 0");

    const auto fit = [&](io::CenteringInput centering, double bleed = 0.0, std::uint32_t w = 10, std::uint32_t h = 10,
                         rs::ResampleInput f = {}) { return io::fit_with_input(im, w, h, f, bleed, centering); };
    const Image fitted = *fit(std::vector<double>{2.0, -1.0}, 0.7);
    const auto* f = test::newest_op<PipelineOp::Fit>(fitted);
    // Values out of range are replaced, not clamped: 2.0 and -1.0 both become 0.5 rather than the
    // nearest end, and a bleed of 0.7 becomes 0.
    EXPECT_EQ((std::array{f->centering_x, f->centering_y, f->bleed}), (std::array{0.5, 0.5, 0.0}));
    const Image fitted2 = *fit(std::vector<double>{0.25, NaN}, 0.25);
    const auto* g = test::newest_op<PipelineOp::Fit>(fitted2);
    // The axes are judged separately: 0.25 is kept while NaN beside it falls back to 0.5. A bleed
    // of 0.25 is within range and stays.
    EXPECT_EQ((std::array{g->centering_x, g->centering_y, g->bleed}), (std::array{0.25, 0.5, 0.25}));
    test::expect_type_error(fit(0.5), "cannot unpack non-iterable float object");
    test::expect_type_error(fit(io::CenteringOther{}), "cannot unpack non-iterable NoneType object");
    test::expect_value_error(fit(std::vector<double>{0.5}), "not enough values to unpack (expected 2, got 1)");
    test::expect_value_error(fit(std::vector<double>{0.5, 0.5, 0.5}), "too many values to unpack (expected 2)");
    const std::vector<double> mid{0.5, 0.5};
    // A height of 0 fails as a division and a width of 0 below as a size error, so the order of
    // the two checks can be seen from outside.
    test::expect_error(fit(mid, 0, 10, 0), VekErrorKind::ZeroDivisionError, "division by zero");
    test::expect_value_error(fit(mid, 0, 10, 10, std::string("bicubic")), rs::unknown_filter_message("bicubic"));
    test::expect_value_error(fit(mid, 0, 0, 10), "height and width must be > 0");
    test::expect_error(io::fit(rgb(4, 0), 4, 4, 0), VekErrorKind::ZeroDivisionError, "float division by zero");
    // The direct call applies the same replacement as fit_with_input: a bleed of 0.6 is stored as
    // 0.
    EXPECT_EQ(test::newest_op<PipelineOp::Fit>(*io::fit(im, 4, 4, 0.6))->bleed, 0.0);
}

TEST(CropBorderAndMirror, Records) {
    namespace io = ops::imageops;
    const Image im = rgb(5, 9);
    // On a width of 5, a border of 3 puts the right edge at 5 - 3 = 2, left of the left edge at 3.
    // The 9 x 5 image below fails the same way on its height.
    test::expect_value_error(io::crop_border(im, 3), "Coordinate 'right' is less than 'left'");
    test::expect_value_error(io::crop_border(rgb(9, 5), 3), "Coordinate 'lower' is less than 'upper'");
    // A border of 2 leaves a 1 x 5 image, which is still valid. The record holds just the border,
    // not the box worked out from it.
    EXPECT_EQ(test::newest_op<PipelineOp::CropBorder>(*io::crop_border(im, 2))->border, 2u);
    const Image m = io::mirror(im);
    ASSERT_EQ(records(m), Names{"Mirror"});
    const DynamicImage& s = **im.materialized_shared();
    EXPECT_EQ(bytes(m), bytes(s.fliph()));
}

}  // namespace ops_geometry_test
