// The image value: its states, clones and shared storage.

#include <gtest/gtest.h>

#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "pending_op.hpp"

namespace image_test {

using namespace zarvel;
using image::Image;
using image::ImageState;
using raster::dynamic::DynamicVariant;
using tarnwick::types::ImageFormat;
using error::VekErrorKind;

// Length is channels times bytes per sample, so a 16-bit grey pixel gives 1 * 2 = 2 bytes. The
// image must materialise and hold at least one pixel, as neither is checked. Holding px keeps the
// storage alive while b is read.
std::vector<int> first_pixel_bytes(const Image& im) {
    const auto px = *im.materialized_shared();
    const std::size_t n = std::size_t{px->channels()} * px->sample_bytes();
    const auto b = px->as_bytes();
    return std::vector<int>(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

struct NewCase {
    const char* mode;
    DynamicVariant variant;
    // True where the pixel layout alone does not tell the mode: "L" is the natural name of Luma8,
    // but "1" uses the same layout and has to carry its name.
    bool explicit_name;
    std::vector<int> pixel;  // of colour 0x44332211
};

TEST(ImageNew, EveryModeOfTheTable) {
    // The colour has a different value in each byte, so a swapped channel shows. Bytes are taken
    // from the low end, except that the two-channel modes take the lowest and the highest, 0x11
    // and 0x44. "LAB" shifts its last two channels by 128: 0x22 becomes 0xA2 and 0x33 becomes
    // 0xB3. The 16-bit modes keep the low two bytes in the same order, "I;16B" included.
    const std::vector<NewCase> cases = {
        {"1", DynamicVariant::ImageLuma8, true, {0x11}},
        {"L", DynamicVariant::ImageLuma8, false, {0x11}},
        {"LA", DynamicVariant::ImageLumaA8, false, {0x11, 0x44}},
        {"La", DynamicVariant::ImageLumaA8, true, {0x11, 0x44}},
        {"PA", DynamicVariant::ImageLumaA8, true, {0x11, 0x44}},
        {"RGB", DynamicVariant::ImageRgb8, false, {0x11, 0x22, 0x33}},
        {"HSV", DynamicVariant::ImageRgb8, true, {0x11, 0x22, 0x33}},
        {"YCbCr", DynamicVariant::ImageRgb8, true, {0x11, 0x22, 0x33}},
        {"LAB", DynamicVariant::ImageRgb8, true, {0x11, 0xA2, 0xB3}},
        {"RGBA", DynamicVariant::ImageRgba8, false, {0x11, 0x22, 0x33, 0x44}},
        {"RGBa", DynamicVariant::ImageRgba8, true, {0x11, 0x22, 0x33, 0x44}},
        {"RGBX", DynamicVariant::ImageRgba8, true, {0x11, 0x22, 0x33, 0x44}},
        {"CMYK", DynamicVariant::ImageRgba8, true, {0x11, 0x22, 0x33, 0x44}},
        {"I", DynamicVariant::ImageRgba8, true, {0x11, 0x22, 0x33, 0x44}},
        {"F", DynamicVariant::ImageRgba8, true, {0x11, 0x22, 0x33, 0x44}},
        {"I;16", DynamicVariant::ImageLuma16, true, {0x11, 0x22}},
        {"I;16L", DynamicVariant::ImageLuma16, true, {0x11, 0x22}},
        {"I;16B", DynamicVariant::ImageLuma16, true, {0x11, 0x22}},
        {"I;16N", DynamicVariant::ImageLuma16, true, {0x11, 0x22}},
    };
    for (const auto& c : cases) {
        // Unequal sides make a swap of width and height visible.
        const auto im = Image::new_(3, 5, c.mode, 0x44332211);
        ASSERT_TRUE(im) << c.mode;
        ASSERT_EQ(im->state(), ImageState::Loaded) << c.mode;
        EXPECT_EQ(*im->mode(), c.mode);
        EXPECT_EQ(*im->size(), (std::pair<std::uint32_t, std::uint32_t>{3, 5}));
        EXPECT_EQ(im->explicit_mode().has_value(), c.explicit_name) << c.mode;
        EXPECT_EQ(im->loaded()->pixels->variant(), c.variant) << c.mode;
        EXPECT_EQ(first_pixel_bytes(*im), c.pixel) << c.mode;
        EXPECT_FALSE(im->palette());
        EXPECT_FALSE(im->source_format());
    }
}

TEST(ImageNew, PaletteModeAndUnknownModes) {
    // For "P" the colour goes into the palette, not the pixels: one entry, low byte first, so
    // 0x00302010 gives 0x10, 0x20, 0x30. Its alpha list is present but empty.
    const auto p = Image::new_(4, 3, "P", 0x00302010);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->state(), ImageState::Paletted);
    EXPECT_EQ(*p->mode(), "P");
    EXPECT_EQ(*p->palette(), (std::vector<std::uint8_t>{0x10, 0x20, 0x30}));
    EXPECT_EQ(*p->palette_alpha(), std::vector<std::uint8_t>{});
    EXPECT_EQ(*p->size(), (std::pair<std::uint32_t, std::uint32_t>{4, 3}));
    const auto plane = *p->materialized_shared();
    EXPECT_EQ(plane->variant(), DynamicVariant::ImageLuma8);
    EXPECT_EQ(plane->as_bytes().size(), 12u);
    EXPECT_EQ(*p->materialized_shared(), plane);  // built once, then shared

    // Mode names must match exactly: wrong case, an empty name, a longer name with a known prefix
    // and a trailing space are all refused.
    for (const char* bad : {"rgb", "X", "", "I;16S", "RGBA "}) {
        const auto r = Image::new_(1, 1, bad, 0);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind(), VekErrorKind::ValueError);
        EXPECT_EQ(r.error().message(), "unrecognized image mode");
    }
    // 16384 * 16385 is 268451840 pixels, one row more than 2^28. The mode is valid here, so the
    // error concerns size and has its own kind, while a 0 x 0 image below is accepted.
    EXPECT_EQ(Image::new_(16384, 16385, "L", 0).error().kind(), VekErrorKind::DimensionError);
    const auto empty = Image::new_(0, 0, "RGB", 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty->size(), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
}

TEST(ImageNew, RecordsOneAllocationExceptForPalettes) {
    (void)compute::take_pipeline_resource_counters();
    // The counters live outside the images and taking them also clears them, so the discarded take
    // above removes what earlier tests left. The take between the two images keeps their figures
    // apart.
    compute::set_pipeline_telemetry_enabled(true);
    ASSERT_TRUE(Image::new_(3, 2, "I;16", 7));
    const auto c16 = compute::take_pipeline_resource_counters();
    ASSERT_TRUE(Image::new_(3, 2, "P", 7));
    const auto cp = compute::take_pipeline_resource_counters();
    compute::set_pipeline_telemetry_enabled(false);
    EXPECT_EQ(c16.allocations, 1u);
    // 3 * 2 pixels of 2 bytes each.
    EXPECT_EQ(c16.allocated_bytes, 12u);
    EXPECT_EQ(cp.allocations, 0u);
}

TEST(Image, ClonesSharePixelsAndCopyOnWrite) {
    Image a = *Image::new_(2, 2, "RGB", 0x010203);
    // new_ records no format, so one is set by hand to tell a plain C++ copy, which keeps it, from
    // copy(), which drops it. std::get throws unless the image is in the loaded state.
    std::get<image::LoadedData>(a.data_mut()).source_format = ImageFormat::Png;
    const Image b = a;
    // These are shared pointers, so equality means the same pixel storage and not merely equal
    // contents.
    EXPECT_EQ(*a.materialized_shared(), *b.materialized_shared());
    EXPECT_EQ(b.format_name(), "PNG");
    const Image c = a.copy();
    EXPECT_EQ(c.format_name(), std::nullopt);
    EXPECT_EQ(a.format_name(), "PNG");
    EXPECT_EQ(*c.materialized_shared(), *a.materialized_shared());

    Image w = a;  // shared with a, b and c: writing must copy first
    // Asking for writable pixels is what separates w from the others, so the pointer must be
    // fetched through this call before writing. The first byte of a is 3 because 0x010203 is
    // stored low byte first.
    auto* px = w.loaded_pixels_mut();
    ASSERT_NE(px, nullptr);
    (*px->as_bytes_mut())[0] = 99;
    EXPECT_EQ(first_pixel_bytes(w)[0], 99);
    EXPECT_EQ(first_pixel_bytes(a)[0], 3);
    EXPECT_EQ(w.loaded_pixels_mut(), px);  // now unique: no second copy

    const Image p = *Image::new_(2, 2, "P", 0);
    const Image q = p;
    EXPECT_EQ(q.paletted()->indices, p.paletted()->indices);
    EXPECT_EQ(*q.materialized_shared(), *p.materialized_shared());  // the cache cell is shared too
}

// Makes an inspection record for an indexed image of 7 x 9. The entries are three bytes per colour
// and the alpha is one byte per entry; an empty alpha stands for no transparency.
image::SourceInfo p8_info(std::vector<std::uint8_t> entries, std::vector<std::uint8_t> alpha) {
    image::SourceInfo info;
    info.width = 7;
    info.height = 9;
    info.mode = tarnwick::types::ImageMode::P8;
    info.format = ImageFormat::Png;
    info.palette = tarnwick::types::ImagePalette{std::move(entries), std::move(alpha)};
    return info;
}

// Builds an image in the source state with a filled record but no encoded bytes. Whatever it
// answers must then come from the record, and a request for pixels has to fail. The decoded cell
// starts empty.
Image source_image(image::SourceInfo info) {
    image::SourceData d;
    d.info = std::make_shared<const image::SourceInfo>(info);
    auto enc = std::make_shared<image::EncodedSource>();
    enc->info = info;
    d.source = enc;
    d.decoded = std::make_shared<image::DynamicCell>();
    d.source_format = info.format;
    return Image(std::move(d));
}

TEST(Image, SourceAnswersFromItsInspectionWithoutDecoding) {
    const Image s = source_image(p8_info({1, 2, 3, 4, 5, 6}, {255, 0, 255}));
    EXPECT_EQ(*s.mode(), "P");
    EXPECT_EQ(*s.size(), (std::pair<std::uint32_t, std::uint32_t>{7, 9}));
    EXPECT_EQ(s.format_name(), "PNG");
    EXPECT_EQ(s.copy().format_name(), std::nullopt);
    EXPECT_TRUE(s.has_palette_mode());
    EXPECT_EQ(*s.palette(), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
    // One fully transparent entry among opaque ones is reported as its index, here 1. The palette
    // mode stays "RGB" all the same, since this transparency is still pending and not yet part of
    // the palette.
    EXPECT_EQ(s.pending_palette_transparency(), image::PaletteTransparency(image::TransparentIndex{1}));
    EXPECT_EQ(s.palette_mode(), "RGB");
    EXPECT_TRUE(s.has_transparency_data());
    EXPECT_EQ(s.materialized_shared().error().kind(), VekErrorKind::InternalError);  // no bytes behind it

    // Two zeros cannot be expressed as a single index, so the alpha bytes are returned whole.
    const Image two = source_image(p8_info({1, 2, 3, 4, 5, 6}, {0, 0}));
    EXPECT_EQ(two.pending_palette_transparency(),
              image::PaletteTransparency(std::vector<std::uint8_t>{0, 0}));
    const Image none = source_image(p8_info({1, 2, 3}, {}));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(none.pending_palette_transparency()));
    EXPECT_FALSE(none.has_transparency_data());

    image::SourceInfo rgb;
    rgb.width = 2;
    rgb.height = 3;
    // A 16-bit colour record still reports plain "RGB", and without a palette there is no palette
    // mode.
    rgb.mode = tarnwick::types::ImageMode::Rgb16;
    EXPECT_EQ(*source_image(rgb).mode(), "RGB");
    EXPECT_FALSE(source_image(rgb).palette_mode());
}

TEST(Image, OperationalPaletteDropsOnlyTheDecodedPadding) {
    const auto px = std::make_shared<const raster::dynamic::DynamicImage>(*raster::buffer::Luma8Buffer::new_(1, 1));
    // The 1 x 1 grey buffer serves as the index plane, and the record makes the result a paletted
    // image.
    Image p = *image::image_from_materialized(
        px, ImageFormat::Png, std::make_shared<const image::SourceInfo>(p8_info({9, 8, 7}, {})), nullptr);
    // The file's palette has one colour. palette() returns it padded to 256 * 3 = 768 bytes, while
    // extract_palette() goes back to the 3 bytes of the record.
    EXPECT_EQ(*p.extract_palette(), (std::vector<std::uint8_t>{9, 8, 7}));
    EXPECT_EQ(p.palette()->size(), 768u);
    // A palette put in place of the file's is read whole, even where its colours are the file's
    // followed by zeros, although the image still holds the file's record.
    auto& d = std::get<image::PalettedData>(p.data_mut());
    image::set_palette_state(d, {std::vector<std::uint8_t>{9, 8, 7, 0, 0, 0}, std::nullopt, {}});
    // Confirms that the record is still attached, so the 6 bytes below are not explained by its
    // absence.
    ASSERT_TRUE(d.info);
    EXPECT_EQ(p.extract_palette()->size(), 6u);
}

TEST(Image, TransparencyFromModes) {
    EXPECT_TRUE(Image::new_(1, 1, "RGBA", 0)->has_transparency_data());
    EXPECT_TRUE(Image::new_(1, 1, "La", 0)->has_transparency_data());
    // Four channels are not enough: the fourth of "RGBX" is not alpha.
    EXPECT_FALSE(Image::new_(1, 1, "RGBX", 0)->has_transparency_data());
    EXPECT_FALSE(Image::new_(1, 1, "L", 0)->has_transparency_data());
    Image p = *Image::new_(1, 1, "P", 0);
    EXPECT_FALSE(p.has_transparency_data());
    // A palette image gains transparency through its palette alpha, and this also turns its
    // palette mode from "RGB" to "RGBA".
    std::get<image::PalettedData>(p.data_mut()).palette_alpha = {128};
    EXPECT_TRUE(p.has_transparency_data());
    EXPECT_EQ(p.palette_mode(), "RGBA");
    // "PA" is a palette image but not palette mode.
    const Image pa = *Image::new_(1, 1, "PA", 0);
    EXPECT_FALSE(pa.has_palette_mode());
    EXPECT_TRUE(pa.is_palette_image());
    EXPECT_EQ(pa.palette_mode(), "RGB");
}

TEST(Image, GeneratedBuffersAndPaletteIndexImages) {
    auto rgb = *raster::buffer::Rgb8Buffer::from_pixel(2, 1, {{100, 150, 200}});
    const Image p = Image::from_generated_dynamic(std::move(rgb), "P");
    ASSERT_EQ(p.state(), ImageState::Paletted);
    // Colour pixels labelled "P" become grey levels used as indices: 0.299 * 100 + 0.587 * 150 +
    // 0.114 * 200 = 140.75, stored as 141. The palette is present but empty.
    EXPECT_EQ(*p.paletted()->indices, (std::vector<std::uint8_t>{141, 141}));
    EXPECT_EQ(*p.palette(), std::vector<std::uint8_t>{});

    const auto grey = *raster::buffer::Luma8Buffer::from_pixel(2, 2, {{5}});
    // The requested name is kept even where it does not fit the buffer, while "L" is natural for
    // Luma8 and so is not stored as an explicit name.
    EXPECT_EQ(*Image::from_generated_dynamic(grey, "F").mode(), "F");
    EXPECT_EQ(*Image::from_generated_dynamic(grey, "L").mode(), "L");
    EXPECT_EQ(Image::from_generated_dynamic(grey, "L").explicit_mode(), std::nullopt);

    const auto idx = Image::new_palette_index(3, 2, 17);
    ASSERT_TRUE(idx);
    EXPECT_EQ(*idx->paletted()->indices, std::vector<std::uint8_t>(6, 17));
}

// Puts a pipeline image together by hand, with new result and size cells. It goes around push_op,
// so no palette state is recorded for the operations; later tests depend on that difference.
Image pipeline_over(const Image& base, image::PipelineOps ops, std::optional<std::string> pending = std::nullopt) {
    image::PipelineData d;
    d.base = std::make_shared<const Image>(base);
    d.ops = std::move(ops);
    d.pending_mode = std::move(pending);
    d.result_cache = std::make_shared<image::DynamicCell>();
    d.size_cache = std::make_shared<image::SizeCell>();
    d.mode_cache = image::pipeline_mode_cache();
    return Image(std::move(d));
}

TEST(Image, PipelineAnswersWhatNeedsNoEvaluation) {
    using pipeline::PipelineOp;
    const Image cmyk = *Image::new_(4, 3, "CMYK", 0);
    // Invert leaves the mode alone, so the name "CMYK" comes through from the base without
    // evaluation.
    const Image keep = pipeline_over(cmyk, image::PipelineOps::one(PipelineOp::Invert{}));
    EXPECT_EQ(*keep.mode(), "CMYK");
    EXPECT_EQ(*keep.size(), (std::pair<std::uint32_t, std::uint32_t>{4, 3}));

    const Image convert = pipeline_over(cmyk, image::PipelineOps::one(PipelineOp::Convert{.target = 2}));
    EXPECT_EQ(*convert.mode(), "RGB");
    // The record names its target: no pending mode is needed to read the result as CMYK.
    const Image to_cmyk = pipeline_over(cmyk, image::PipelineOps::one(PipelineOp::Convert{.target = 4}));
    EXPECT_EQ(*to_cmyk.mode(), "CMYK");
    EXPECT_FALSE(to_cmyk.has_transparency_data());

    // The conversion is left at its default target, so the name "P" comes from the pending mode,
    // which also counts as explicit.
    const Image pending = pipeline_over(cmyk, image::PipelineOps::one(PipelineOp::Convert{}), "P");
    EXPECT_EQ(*pending.mode(), "P");
    EXPECT_EQ(pending.explicit_mode(), "P");

    const Image empty = pipeline_over(cmyk, image::PipelineOps::empty());
    EXPECT_EQ(*empty.size(), (std::pair<std::uint32_t, std::uint32_t>{4, 3}));
    // A clone shares the filled caches.
    const Image clone = empty;
    // The cell was new in pipeline_over, so finding it filled through the clone shows that both
    // images hold the same one.
    EXPECT_TRUE(clone.pipeline()->size_cache->is_initialized());

    // The result cell, once filled, is what the pixels are.
    auto px = std::make_shared<const raster::dynamic::DynamicImage>(*raster::buffer::Rgb8Buffer::new_(2, 2));
    (void)convert.pipeline()->result_cache->set(px);
    EXPECT_EQ(*convert.materialized_shared(), px);
}

TEST(Image, LabProfileOfTheNewestConvertLab) {
    using pipeline::PipelineOp;
    // The profiles differ in length, so the size alone tells which one was found.
    const auto icc1 = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1});
    const auto icc2 = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{2, 2});
    const Image base = *Image::new_(1, 1, "RGB", 0);
    EXPECT_FALSE(base.pipeline_lab_icc_profile());
    const Image lower = pipeline_over(base, image::PipelineOps::one(PipelineOp::ConvertLab{.icc_profile = icc1}));
    // The search goes from the newest operation back: it passes over Invert, stops at this image's
    // own ConvertLab and never reaches the profile of the lower image.
    const Image upper = pipeline_over(
        lower, image::PipelineOps::one(PipelineOp::ConvertLab{.icc_profile = icc2}).append(PipelineOp::Invert{}));
    const Image over = pipeline_over(lower, image::PipelineOps::one(PipelineOp::Flip{}));
    EXPECT_EQ(upper.pipeline_lab_icc_profile()->size(), 2u);
    EXPECT_EQ(over.pipeline_lab_icc_profile()->size(), 1u);  // asked of the base
}

TEST(Image, PaletteStateIsNamedWhenARecordIsAppended) {
    using pipeline::PipelineOp;
    const Image s = source_image(p8_info({1, 2, 3, 4, 5, 6}, {255, 0}));
    // push_op works out the palette state as it adds the operation, so mid already carries the
    // file's transparent index 1.
    const Image mid = s.push_op(PipelineOp::Flip{});
    const image::PaletteTransparency one{image::TransparentIndex{1}};
    // Records on the indices keep the file's transparency; one made without it has none.
    EXPECT_EQ(mid.push_op(PipelineOp::Mirror{}).pending_palette_transparency(), one);
    // Same base and operation as the line above, but built without push_op: the transparency is
    // not looked up again later, even though the mode is "P".
    const Image top = pipeline_over(mid, image::PipelineOps::one(PipelineOp::Mirror{}), "P");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(top.pending_palette_transparency()));
    // A remap names its own palette, which carries the file's alpha as its own.
    const auto remap = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 0});
    // Entry i of the new palette is old entry remap[i], so {1, 0} swaps the two colours and their
    // alpha, {255, 0} becoming {0, 255}. The transparency is empty because the alpha now travels
    // with the palette. The call only computes the state; mid is unchanged.
    const image::PaletteState remapped = mid.palette_state_after(PipelineOp::RemapPalette{remap, nullptr});
    EXPECT_EQ(remapped.palette, (std::vector<std::uint8_t>{4, 5, 6, 1, 2, 3}));
    EXPECT_EQ(remapped.alpha, (std::vector<std::uint8_t>{0, 255}));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(remapped.transparency));
    // Channel work leaves an empty palette; a record on colours leaves none.
    const image::PaletteState added = mid.palette_state_after(PipelineOp::InvertChops{});
    EXPECT_EQ(added.palette, std::vector<std::uint8_t>{});
    EXPECT_TRUE(std::holds_alternative<std::monostate>(added.transparency));
    // No palette at all here, unlike the present but empty one after InvertChops; callers must
    // keep the two apart.
    EXPECT_FALSE(mid.palette_state_after(PipelineOp::Equalize{}).palette);
    const Image not_palette = pipeline_over(s, image::PipelineOps::one(PipelineOp::Flip{}));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(not_palette.pending_palette_transparency()));
}

}  // namespace image_test
