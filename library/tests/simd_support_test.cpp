// The SIMD layout rules of the support table, on evaluated images.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include <memory>

#include "compute/pool_simd/ops/adapters.hpp"
#include "image/image.hpp"
#include "raster/buffer.hpp"
#include "raster/dynamic.hpp"
#include "raster/image_utils.hpp"

namespace simd_support_test {

namespace ad = zarvel::compute::pool_simd::ops::adapters;
using zarvel::pipeline::PipelineOp;
using zarvel::raster::dynamic::DynamicImage;

// Every byte is 7, because the rules under test look at size, layout and label rather than pixel
// content. The channel count does not settle the mode: four bytes a pixel serve the "I", "F",
// "CMYK" and "RGBA" rows alike, so a label is passed separately. The width is widened to size_t
// before the multiplication, so the length is not computed in 32 bits. A zero side gives an empty
// vector, which the empty-image rows rely on.
DynamicImage img(std::uint32_t w, std::uint32_t h, std::size_t c) {
    return zarvel::raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::vector<std::uint8_t>(std::size_t{w} * h * c, 7),
                                                                      c, true)
        .value();
}

// The counterpart of img for 16-bit pixels, with one sample per pixel. The vector must hold
// exactly w * h samples, since the result of from_raw is dereferenced without a check. The value
// 300 does not fit in a byte.
DynamicImage l16(std::uint32_t w, std::uint32_t h) {
    return *zarvel::raster::buffer::Luma16Buffer::from_raw(w, h, std::vector<std::uint16_t>(std::size_t{w} * h, 300));
}

// Builds the second image of a channel operation, an autocontrast mask or a merge band. Here the
// label is stored with the pixels, because the operation has no separate argument for its
// operand's mode. The image is shared and const, the form in which the operation records hold it.
std::shared_ptr<const zarvel::image::Image> operand(std::uint32_t w, std::uint32_t h, std::size_t c, std::string mode) {
    return std::make_shared<const zarvel::image::Image>(zarvel::image::Image::from_dynamic(img(w, h, c), std::move(mode)));
}

// Varies one weight and leaves the other eight at 1, so a single infinite k0 is enough to make the
// kernel non-finite. With k0 = 1 the weights add up to 9, which is the scale the ordinary rows
// use.
PipelineOp filter3(float k0, float scale, float offset) {
    PipelineOp::Filter3x3 f{.scale = scale, .offset = offset};
    // The fill has to come first, or it would overwrite k0.
    f.kernel.fill(1.0f);
    f.kernel[0] = k0;
    return f;
}

// One row of the rule table: an image, its label, one operation and the expected answer. The
// operations use designated initializers, so a field a row does not name keeps its default.
struct AdmitCase {
    const char* name;
    DynamicImage image;
    // An absent label means an unlabelled image, which is a different input from any named mode.
    // The view does not own its text, so rows must use string literals or other text that outlives
    // the table.
    std::optional<std::string_view> mode;
    PipelineOp op;
    // True when the layout rule lets the operation run on the SIMD path for this image and label.
    bool admitted;
};

// Asks the rule about one operation at a time, with the image already evaluated. No operation is
// executed here, so a row tests only the decision and does not depend on the CPU level. The walk
// over a list of operations, where later shapes have to be predicted, is tested in ShapeTwinWalk.
TEST(SimdSupport, LayoutRules) {
    // An infinite radius or kernel weight must be refused by an explicit finiteness rule.
    constexpr float inf = std::numeric_limits<float>::infinity();
    // Many rows come in pairs around a limit. A crop of a 5-wide image may end at 5 but not at 6,
    // since the right edge is exclusive. Offset and the zero-radius box blur need 16 bytes in
    // total: 5 x 3 gives 15 and is refused, 4 x 4 gives 16. Scaled Add looks at the row instead,
    // refusing 4 bytes and taking 8. Ranks count from 0, so a size of 5 has ranks 0 to 24 and 25
    // is out. Empty images have no common answer: Transpose and Invert take them, Solarize and
    // Mirror do not.
    const AdmitCase cases[] = {
        {"crop to the right edge", img(5, 4, 3), "RGB", PipelineOp::Crop{.left = 1, .upper = 0, .right = 5, .lower = 4}, true},
        {"crop empty box", img(5, 4, 3), "RGB", PipelineOp::Crop{.left = 2, .upper = 0, .right = 2, .lower = 4}, false},
        {"crop past the edge", img(5, 4, 3), "RGB", PipelineOp::Crop{.left = 0, .upper = 0, .right = 6, .lower = 4}, false},
        {"crop of I", img(5, 4, 4), "I", PipelineOp::Crop{.left = 0, .upper = 0, .right = 1, .lower = 1}, true},
        {"crop of lower-case rgb", img(5, 4, 3), "rgb", PipelineOp::Crop{.left = 0, .upper = 0, .right = 1, .lower = 1}, false},
        {"transpose of P", img(3, 2, 1), "P", PipelineOp::Transpose{.method = 2}, true},
        {"transpose of an empty image", img(0, 3, 1), "L", PipelineOp::Transpose{.method = 2}, true},
        {"posterize of L", img(3, 2, 1), "L", PipelineOp::Posterize{.bits = 3}, true},
        {"posterize of P", img(3, 2, 1), "P", PipelineOp::Posterize{.bits = 3}, false},
        {"solarize of an empty image", img(0, 0, 3), "RGB", PipelineOp::Solarize{.threshold = 9}, false},
        {"box blur 0 on 15 bytes", img(5, 3, 1), "L", PipelineOp::BoxBlur{.radius = 0}, false},
        {"box blur 0 on 16 bytes", img(4, 4, 1), "L", PipelineOp::BoxBlur{.radius = 0}, true},
        {"box blur 2", img(2, 1, 3), "RGB", PipelineOp::BoxBlur{.radius = 2}, true},
        {"box blur xy minus zero", img(4, 4, 1), "L", PipelineOp::BoxBlurXY{.radius_x = 1.5f, .radius_y = -0.0f, .passes = 1}, true},
        {"box blur xy infinite", img(4, 4, 1), "L", PipelineOp::BoxBlurXY{.radius_x = inf, .radius_y = 1, .passes = 1}, false},
        {"box blur xy no passes", img(4, 4, 1), "L", PipelineOp::BoxBlurXY{.radius_x = 1, .radius_y = 1, .passes = 0}, false},
        {"gaussian 0 on 16 bytes", img(4, 4, 1), std::nullopt, PipelineOp::GaussianBlur{.radius = 0}, true},
        {"flip of CMYK", img(3, 3, 4), "CMYK", PipelineOp::Flip{}, true},
        {"mirror of an empty image", img(0, 3, 1), "L", PipelineOp::Mirror{}, false},
        {"colorize of L", img(3, 3, 1), "L", PipelineOp::Colorize{}, true},
        {"colorize of P", img(3, 3, 1), "P", PipelineOp::Colorize{}, false},
        {"lab of RGB", img(3, 3, 3), "RGB", PipelineOp::ConvertLab{}, true},
        {"remap of P", img(3, 3, 1), "P", PipelineOp::RemapPalette{}, true},
        {"remap of 1", img(3, 3, 1), "1", PipelineOp::RemapPalette{}, false},
        {"offset of 15 bytes", img(5, 3, 1), "L", PipelineOp::Offset{.x_offset = 1, .y_offset = 0}, false},
        {"offset of 16 bytes", img(4, 4, 1), "L", PipelineOp::Offset{.x_offset = 1, .y_offset = 0}, true},
        {"duplicate of LA", img(3, 3, 2), "LA", PipelineOp::Duplicate{}, true},
        {"crop border of RGBX", img(3, 3, 4), "RGBX", PipelineOp::CropBorder{.border = 1}, true},
        {"spread of an empty image", img(0, 0, 1), "L", PipelineOp::EffectSpread{.distance = 2}, true},
        {"noise NaN sigma", img(3, 3, 1), "L", PipelineOp::EffectNoise{.sigma = std::nan("")}, false},
        {"noise", img(3, 3, 1), "L", PipelineOp::EffectNoise{.sigma = 4.0}, true},
        // Point operations; with alpha the CPU's opaque result keeps Posterize and Solarize there.
        {"posterize of unlabelled LA", img(3, 2, 2), std::nullopt, PipelineOp::Posterize{.bits = 3}, false},
        {"solarize of RGBA", img(3, 2, 4), "RGBA", PipelineOp::Solarize{.threshold = 3}, false},
        {"invert of an empty image", img(0, 0, 1), "L", PipelineOp::Invert{}, true},
        {"invert of PA", img(2, 2, 2), "PA", PipelineOp::Invert{}, true},
        {"invert of RGBX", img(2, 2, 4), "RGBX", PipelineOp::Invert{}, false},
        {"eval with a short table", img(2, 2, 3), "RGB",
         PipelineOp::Eval{.lut = std::make_shared<const std::vector<std::uint8_t>>(256)}, false},
        {"eval of HSV", img(2, 2, 3), "HSV", PipelineOp::Eval{.lut = std::make_shared<const std::vector<std::uint8_t>>(768)}, true},
        {"equalize of LA", img(2, 2, 2), "LA", PipelineOp::Equalize{}, false},
        {"autocontrast with an RGB mask", img(2, 2, 1), "L", PipelineOp::Autocontrast{.cutoff = 0, .mask = operand(2, 2, 3, "RGB")}, false},
        {"autocontrast with a 1 mask", img(2, 2, 1), "L", PipelineOp::Autocontrast{.cutoff = 0, .mask = operand(2, 2, 1, "1")}, true},
        {"extract band 2 of LA", img(2, 2, 2), "LA", PipelineOp::ExtractBand{.band = 2}, false},
        {"extract band 1 of PA", img(2, 2, 2), "PA", PipelineOp::ExtractBand{.band = 1}, true},
        // Filters: the kernel and scale must be finite (the offset is not examined); an image
        // without interior pixels is a copy.
        {"3x3 scale 0", img(4, 4, 1), "L", filter3(1, 0, 0), false},
        {"3x3 infinite kernel", img(4, 4, 1), "L", filter3(inf, 9, 0), false},
        {"3x3 NaN offset", img(4, 4, 1), "L", filter3(1, 9, std::nanf("")), true},
        {"3x3 on 2x2 L", img(2, 2, 1), "L", filter3(1, 9, 0), true},
        {"3x3 on P", img(4, 4, 1), "P", filter3(1, 9, 0), false},
        {"3x3 on I", img(4, 4, 4), "I", filter3(1, 9, 0), true},
        {"median 15 on L", img(4, 4, 1), "L", PipelineOp::MedianFilter{.size = 15}, true},
        {"median 17 on L", img(4, 4, 1), "L", PipelineOp::MedianFilter{.size = 17}, false},
        {"median 9 on F", img(4, 4, 4), "F", PipelineOp::MedianFilter{.size = 9}, true},
        {"max 4 on L", img(4, 4, 1), "L", PipelineOp::MaxFilter{.size = 4}, false},
        {"rank 15 of 25 on RGB", img(4, 4, 3), "RGB", PipelineOp::RankFilter{.size = 5, .rank = 15}, true},
        {"rank 25 of 25 on RGB", img(4, 4, 3), "RGB", PipelineOp::RankFilter{.size = 5, .rank = 25}, false},
        {"gaussian 1.5", img(4, 4, 3), "RGB", PipelineOp::GaussianBlur{.radius = -1.5f}, true},
        {"gaussian NaN", img(4, 4, 3), "RGB", PipelineOp::GaussianBlur{.radius = std::nanf("")}, false},
        {"sharpness of RGBX", img(3, 3, 4), "RGBX", PipelineOp::Sharpness{.factor = 2}, true},
        {"sharpness of a 2-row image", img(3, 2, 1), "L", PipelineOp::Sharpness{.factor = 2}, false},
        // Channel operations.
        {"add exact", img(4, 2, 1), "L", PipelineOp::Add{.scale = 1, .offset = 0, .image = operand(4, 2, 1, "L")}, true},
        {"add scaled on 4-byte rows", img(4, 2, 1), "L", PipelineOp::Add{.scale = 2, .offset = 0, .image = operand(4, 2, 1, "L")}, false},
        {"add scaled on 8-byte rows", img(8, 2, 1), "L", PipelineOp::Add{.scale = 2, .offset = 0, .image = operand(8, 2, 1, "L")}, true},
        {"add NaN offset", img(8, 2, 1), "L", PipelineOp::Add{.scale = 1, .offset = std::nan(""), .image = operand(8, 2, 1, "L")}, false},
        {"multiply by another size", img(4, 2, 3), "RGB", PipelineOp::Multiply{.image = operand(4, 3, 3, "RGB")}, false},
        {"multiply by another layout", img(4, 2, 3), "RGB", PipelineOp::Multiply{.image = operand(4, 2, 4, "RGBA")}, false},
        {"screen of HSV by YCbCr", img(4, 2, 3), "HSV", PipelineOp::Screen{.image = operand(4, 2, 3, "YCbCr")}, true},
        // Drawing.
        {"line left of the image", img(8, 4, 3), "RGB", PipelineOp::DrawLine{.x0 = -5, .y0 = 0, .x1 = -1, .y1 = 3}, false},
        {"line across", img(8, 4, 3), "RGB", PipelineOp::DrawLine{.x0 = -5, .y0 = 0, .x1 = 1, .y1 = 3}, true},
        {"line on 15-byte rows", img(5, 4, 3), "RGB", PipelineOp::DrawLine{.x0 = 0, .y0 = 0, .x1 = 1, .y1 = 3}, false},
        {"rectangle inside out", img(8, 4, 3), "RGB", PipelineOp::DrawRectangle{.x0 = 3, .y0 = 0, .x1 = 2, .y1 = 3}, false},
        {"rectangle on an empty image", img(0, 0, 3), "RGB", PipelineOp::DrawRectangle{.x0 = 0, .y0 = 0, .x1 = 2, .y1 = 3}, true},
        {"no points on an empty image", img(0, 0, 1), "L", PipelineOp::DrawPoint{}, true},
        {"points outside a narrow image", img(2, 2, 1), "L",
         PipelineOp::DrawPoint{.points = std::make_shared<const std::vector<zarvel::pipeline::Point>>(
                                   std::vector<zarvel::pipeline::Point>{{-1, 0}, {5, 5}})}, true},
        {"a point inside a narrow image", img(2, 2, 1), "L",
         PipelineOp::DrawPoint{.points = std::make_shared<const std::vector<zarvel::pipeline::Point>>(
                                   std::vector<zarvel::pipeline::Point>{{1, 1}})}, false},
        {"putpixel on LAB", img(2, 2, 3), "LAB", PipelineOp::PutPixel{.x = 1, .y = 1}, true},
        {"putpixel outside", img(2, 2, 3), "RGB", PipelineOp::PutPixel{.x = 2, .y = 1}, false},
        {"putpixel on I;16B", l16(2, 2), "I;16B", PipelineOp::PutPixel{.x = 1, .y = 1}, true},
        {"putpixel on I;16 labelled I", l16(2, 2), "I", PipelineOp::PutPixel{.x = 1, .y = 1}, false},
        {"putpixel outside I;16", l16(2, 2), "I;16", PipelineOp::PutPixel{.x = 0, .y = 2}, false},
        // 16-bit copies.
        {"crop of I;16", l16(4, 4), "I;16", PipelineOp::Crop{.left = 0, .upper = 0, .right = 2, .lower = 2}, true},
        {"flip of I;16B", l16(4, 4), "I;16B", PipelineOp::Flip{}, true},
        {"mirror of unlabelled 16-bit", l16(4, 4), std::nullopt, PipelineOp::Mirror{}, true},
        {"offset of I;16", l16(3, 3), "I;16", PipelineOp::Offset{.x_offset = 1, .y_offset = 1}, true},
        {"flip of I;16 labelled I", l16(4, 4), "I", PipelineOp::Flip{}, false},
        {"resize", img(4, 4, 3), "RGB", PipelineOp::Resize{.width = 2, .height = 2}, true},
        // Rows whose kernels come with later work.
        {"rotate", img(4, 4, 3), "RGB", PipelineOp::Rotate{.angle = 30.0}, false},
        {"convert to L", img(4, 4, 3), "RGB", PipelineOp::Convert{.target = 0}, true},
        {"convert to P", img(4, 4, 3), "RGB", PipelineOp::Convert{.target = 9}, false},
        {"convert with a matrix", img(4, 4, 3), "RGB",
         PipelineOp::Convert{.target = 0, .matrix = std::make_shared<const std::vector<double>>(12, 0.5)}, false},
        {"convert RGBa to L", img(4, 4, 4), "RGBa", PipelineOp::Convert{.target = 0}, false},
        {"brightness of RGBX", img(4, 4, 4), "RGBX", PipelineOp::Brightness{.factor = 2.0}, false},
        {"contrast of six samples", img(2, 1, 3), "RGB", PipelineOp::Contrast{.factor = 1.5}, false},
        {"saturation beyond single precision", img(4, 4, 3), "RGB", PipelineOp::ColorSaturation{.factor = 1e300}, false},
    };
    // A non-fatal check, so one run reports each wrong row by name instead of stopping at the
    // first.
    for (const auto& c : cases) EXPECT_EQ(ad::simd_layout_admits(c.image, c.op, c.mode), c.admitted) << c.name;
}

}  // namespace simd_support_test

namespace simd_support_test {

// A key test that accepts any operation. Passed to the walk, it takes adapter registration out of
// the question, so only the shape rules can name a record.
bool every_key(const PipelineOp&) { return true; }

// The walk predicts size, layout and mode after each operation without evaluating anything, and
// returns a pointer to the first record it refuses. It returns null in two cases: when no record
// is refused, and when it stops early because the batch would fail or the outcome is unknown. To
// tell these apart, many lists end in a Colorize, which is refused on "RGB": null then proves that
// the walk stopped before reaching it.
TEST(SimdSupport, ShapeTwinWalk) {
    const auto rgb = img(6, 4, 3);
    // Turns the returned pointer into an index, with -1 for null. The lists are often temporaries
    // that die at the end of the calling expression, so an index can be compared there while a
    // pointer into the list could not. The subtraction is valid because the pointer refers to an
    // element of ops itself, not to a copy.
    const auto named = [&](const std::vector<PipelineOp>& ops, std::optional<std::string_view> mode) -> int {
        const PipelineOp* p = ad::first_unsupported_simd_op_with(rgb, ops, mode, &every_key);
        return p ? static_cast<int>(p - ops.data()) : -1;
    };
    // Colorize turns the "L" shape into "RGB": Posterize still passes, a palette remap no longer does.
    const auto l = img(6, 4, 1);
    // Kept in a named vector because the next check compares addresses. Starting from one byte a
    // pixel, Colorize is admitted on "L", and index 2 can be refused only if the walk has carried
    // the new "RGB" label forward.
    const std::vector<PipelineOp> tone{PipelineOp::Colorize{}, PipelineOp::Posterize{.bits = 2}, PipelineOp::RemapPalette{}};
    EXPECT_EQ(ad::first_unsupported_simd_op_with(l, tone, "L", &every_key), &tone[2]);
    // An empty crop box stops the walk with no answer.
    EXPECT_EQ(named({PipelineOp::Crop{.left = 2, .upper = 0, .right = 2, .lower = 4}, PipelineOp::Flip{}}, "RGB"), -1);
    // The crop shrinks the shape to 4 x 3 and ROTATE_90 makes it 3 x 4: a second 4 x 3 box leaves
    // it, which ends the walk before the refused Colorize (unswapped sides would reach Colorize).
    EXPECT_EQ(named({PipelineOp::Crop{.left = 0, .upper = 0, .right = 4, .lower = 3}, PipelineOp::Transpose{.method = 2},
                     PipelineOp::Crop{.left = 0, .upper = 0, .right = 4, .lower = 3}, PipelineOp::Colorize{}},
                    "RGB"),
              -1);
    // The same list with a transposition that keeps the sides. The shape stays 4 x 3, the second
    // box fits, and the walk goes on to name Colorize at index 3. Together with the case above
    // this shows that the swap depends on the method.
    EXPECT_EQ(named({PipelineOp::Crop{.left = 0, .upper = 0, .right = 4, .lower = 3}, PipelineOp::Transpose{.method = 3},
                     PipelineOp::Crop{.left = 0, .upper = 0, .right = 4, .lower = 3}, PipelineOp::Colorize{}},
                    "RGB"),
              3);
    // A record the shape refuses is named.
    EXPECT_EQ(named({PipelineOp::Transpose{.method = 2}, PipelineOp::Colorize{}}, "RGB"), 1);
    // EffectSpread: the twin refuses "RGBX", the image-level rule admits it.
    const auto rgbx = img(2, 2, 4);
    // One record serves both checks below, so a different answer can come only from the rule that
    // is asked.
    const std::vector<PipelineOp> spread{PipelineOp::EffectSpread{.distance = 1}};
    // The walk is the stricter of the two here: it names the record although the image-level rule
    // would take it. Bringing the two rules into line would break one of these two expectations.
    EXPECT_EQ(ad::first_unsupported_simd_op_with(rgbx, spread, "RGBX", &every_key), &spread[0]);
    EXPECT_TRUE(ad::simd_layout_admits(rgbx, spread[0], "RGBX"));
    // Convert refuses the target "P", so it is named (were it admitted, the shape after it
    // would have no layout and Invert would be named, although the evaluated image, Luma8
    // labelled "P", admits it).
    const std::vector<PipelineOp> to_p{PipelineOp::Convert{.target = 9}, PipelineOp::Invert{}};
    // The address matters, not just that something is named: &to_p[0] blames the conversion,
    // &to_p[1] would blame Invert.
    EXPECT_EQ(ad::first_unsupported_simd_op_with(rgb, to_p, "RGB", &every_key), &to_p[0]);
    // The evaluated counterpart is built directly as one byte a pixel with the label "P", since
    // the conversion itself is not run here.
    EXPECT_TRUE(ad::simd_layout_admits(img(6, 4, 1), to_p[1], "P"));
    // A 3D table into "RGBA" turns the RGB shape into four bytes, so Invert under "RGBA" passes.
    const std::vector<PipelineOp> to_rgba{
        PipelineOp::Color3DLut{.size = {2, 2, 2}, .channels = 3, .source_mode = zarvel::pipeline::PixelMode::RGB,
                               .target_mode = zarvel::pipeline::PixelMode::RGBA,
                               .table = std::make_shared<const std::vector<double>>(24, 0.5)},
        PipelineOp::Invert{}};
    // Null here means that neither record was named. The table is 2 x 2 x 2 entries of 3 values,
    // hence the 24 doubles. Its three channels differ from the four bytes of the "RGBA" result, so
    // the shape has to follow the target mode and not the channel count.
    EXPECT_EQ(ad::first_unsupported_simd_op_with(rgb, to_rgba, "RGB", &every_key), nullptr);
    // An output past MAX_PIXELS ends the walk, as the CPU executor's size error ends the batch,
    // before the refused Colorize: a 16390 x 16388 expansion, a cover of 2^31 x 1431655765.
    EXPECT_EQ(named({PipelineOp::Expand{.left = 8192, .top = 8192, .right = 8192, .bottom = 8192},
                     PipelineOp::Colorize{}},
                    "RGB"),
              -1);
    // Covering 2^31 x 1 from 6 x 4 scales by the larger ratio, 2^31 / 6, and 4 times that is
    // 1431655765 rows. The pixel count is about 3 x 10^18, so it has to be computed in 64 bits to
    // be seen as too large. The literal is unsigned because 1 << 31 is negative as an int.
    EXPECT_EQ(named({PipelineOp::Cover{.filter = 2, .width = 1u << 31, .height = 1}, PipelineOp::Colorize{}}, "RGB"),
              -1);
    // A zero thumbnail target or a non-finite scale stops the walk.
    EXPECT_EQ(named({PipelineOp::Thumbnail{.width = 0, .height = 3}, PipelineOp::Colorize{}}, "RGB"), -1);
    // NaN has no usable output size. The answer -1 instead of 1 shows that the walk ended at the
    // scale.
    EXPECT_EQ(named({PipelineOp::Scale{.factor = std::nan("")}, PipelineOp::Colorize{}}, "RGB"), -1);
    // A record without a registered adapter is named.
    const std::vector<PipelineOp> rotate{PipelineOp::Rotate{.angle = 30.0}};
    // This overload takes no key test, so the real registration decides, unlike the calls above
    // that pass every_key.
    EXPECT_EQ(ad::first_unsupported_simd_op(rgb, rotate, "RGB"), &rotate[0]);
}

}  // namespace simd_support_test

namespace simd_support_test {

// Checks the building blocks of the rules directly. The layout functions map a pixel type and a
// label to a channel count, or to nullopt when the pair is refused. Each family accepts its own
// set of labels, so an answer from one must not be assumed for another.
TEST(SimdSupport, LayoutTablesAndHelpers) {
    using V = zarvel::raster::dynamic::DynamicVariant;
    // "RGBX" and "I" share the four-byte pixel type. The first is four separate byte channels, the
    // second is one 32-bit sample, on which byte arithmetic would be wrong. The label therefore
    // has to be consulted.
    EXPECT_EQ(ad::native_chops_layout(V::ImageRgba8, "RGBX"), 4);
    EXPECT_EQ(ad::native_chops_layout(V::ImageRgba8, "I"), std::nullopt);
    // Point tables refuse "PA", while the inversion below takes the same pixels as two channels.
    EXPECT_EQ(ad::native_point_channels(V::ImageLumaA8, "PA"), std::nullopt);
    EXPECT_EQ(ad::native_invert_layout(V::ImageLumaA8, "PA"), 2);
    // Two-channel pixels stay refused even without a label.
    EXPECT_EQ(ad::native_autocontrast_layout(V::ImageLumaA8, std::nullopt), std::nullopt);
    // The bytes of "P" are palette indices, so a weighted sum of neighbours would not be a colour.
    EXPECT_EQ(ad::native_filter_byte_layout(V::ImageLuma8, "P"), std::nullopt);
    // The label must agree with the stored pixel size: three bytes cannot be "RGBA".
    EXPECT_EQ(ad::native_draw_layout(V::ImageRgb8, "RGBA"), std::nullopt);
    EXPECT_EQ(ad::native_putpixel_layout(V::ImageRgb8, "RGBA"), std::nullopt);
    EXPECT_EQ(ad::native_putpixel_layout(V::ImageRgb8, "LAB"), 3);
    // There is no byte layout for 16-bit pixels here, although LayoutRules admits PutPixel on
    // "I;16B".
    EXPECT_EQ(ad::native_draw_layout(V::ImageLuma16, std::nullopt), std::nullopt);
    // The first number is the bytes per pixel, the second leaves out alpha. "RGBA" gives 4 and 3,
    // while "CMYK" has no alpha and gives 4 and 4. Unlabelled two-byte pixels count as grey with
    // alpha, giving 2 and 1.
    EXPECT_EQ(ad::native_sharpness_layout(V::ImageRgba8, "RGBA"), (std::pair<std::uint8_t, std::uint8_t>{4, 3}));
    EXPECT_EQ(ad::native_sharpness_layout(V::ImageRgba8, "CMYK"), (std::pair<std::uint8_t, std::uint8_t>{4, 4}));
    EXPECT_EQ(ad::native_sharpness_layout(V::ImageLumaA8, std::nullopt), (std::pair<std::uint8_t, std::uint8_t>{2, 1}));
    // These two functions see only the label, so there is no pixel type to check it against.
    EXPECT_EQ(ad::logical_byte_channels("YCbCr"), 3);
    EXPECT_EQ(ad::logical_byte_channels("I"), std::nullopt);
    EXPECT_EQ(ad::native_module_blend_mode_channels("La"), 2);
    EXPECT_EQ(ad::native_module_blend_mode_channels("P"), std::nullopt);
    // The three-pass gaussian's box radius for radius 1: n = 0, then (0 - 1) / (6 (1/3 - 1)).
    EXPECT_FLOAT_EQ(*ad::gaussian_blur_radius(1.0f), 0.25f);
    // A zero radius has no box radius, yet LayoutRules admits a zero gaussian on 16 bytes. Callers
    // therefore have to handle zero before they read nullopt as a refusal.
    EXPECT_EQ(ad::gaussian_blur_radius(0.0f), std::nullopt);
    EXPECT_EQ(ad::gaussian_blur_radius(std::numeric_limits<float>::infinity()), std::nullopt);
    EXPECT_TRUE(ad::has_valid_luma16_copy_bytes(l16(3, 2), "I;16N"));
    // This image also has two bytes per pixel, 12 in all like the one above, so the pixel type
    // decides and not the byte count.
    EXPECT_FALSE(ad::has_valid_luma16_copy_bytes(img(3, 2, 2), std::nullopt));
    EXPECT_TRUE(ad::has_vectorized_luma16_offset(l16(0, 0), std::nullopt));
    // Size 11 is refused even with rank 0, which would be valid for any window. Size 3 has 9
    // samples, so rank 8 on the next line is the last valid one. The same four-byte pixels are
    // then refused under "I".
    EXPECT_FALSE(ad::native_float_rank_supported_for_image(img(4, 4, 4), "F", 11, 0));
    EXPECT_TRUE(ad::native_float_rank_supported_for_image(img(4, 4, 4), "F", 3, 8));
    EXPECT_FALSE(ad::native_float_rank_supported_for_image(img(4, 4, 4), "I", 3, 8));
    // Merge bands: "L" bands under "L"; a "P" first band under "P" for targets 1 to 9.
    const std::vector<zarvel::pipeline::SharedImage> lll{operand(2, 2, 1, "L"), operand(2, 2, 1, "L"), operand(2, 2, 1, "L")};
    // Only the first band carries "P"; the other two stay "L".
    const std::vector<zarvel::pipeline::SharedImage> pll{operand(2, 2, 1, "P"), operand(2, 2, 1, "L"), operand(2, 2, 1, "L")};
    EXPECT_TRUE(ad::native_merge_band_contract(2, lll, 3, "L"));
    // A missing label is accepted for "L" bands.
    EXPECT_TRUE(ad::native_merge_band_contract(2, lll, 3, std::nullopt));
    // The label describes the bands that go in, not the merged result, so "RGB" is refused.
    EXPECT_FALSE(ad::native_merge_band_contract(2, lll, 3, "RGB"));
    EXPECT_TRUE(ad::native_merge_band_contract(2, pll, 3, "P"));
    // Target 0 lies just below the permitted range of 1 to 9.
    EXPECT_FALSE(ad::native_merge_band_contract(0, pll, 3, "P"));
    // Label and first band must agree in both directions: "P" bands under "L" fail here, "L" bands
    // under "P" fail below.
    EXPECT_FALSE(ad::native_merge_band_contract(2, pll, 3, "L"));
    EXPECT_FALSE(ad::native_merge_band_contract(2, lll, 3, "P"));
}

}  // namespace simd_support_test
