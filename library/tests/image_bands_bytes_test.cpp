// Bands, alpha and raw bytes of images: getbands, putalpha, tobytes, frombytes.

#include <gtest/gtest.h>

#include <random>

#include "image/image.hpp"
#include "image/bands.hpp"
#include "image/bytes.hpp"
#include "image_model_test_util.hpp"
#include "raster_test_util.hpp"

namespace image_bands_bytes_test {

using namespace zarvel;
using image::Image;
using image::ImageState;
using pipeline::PipelineOp;
using pipeline::PixelMode;
using raster::dynamic::DynamicVariant;
using test::bytes_of;
using test::expect_value_error;
using test::newest_op;
using Bytes = std::vector<std::uint8_t>;

Image with_mode(std::string_view mode, std::uint32_t w = 2, std::uint32_t h = 2) {
    return *Image::new_(w, h, mode, 0);
}

TEST(ImageBands, NamesAndCounts) {
    using V = std::vector<std::string>;
    EXPECT_EQ(*with_mode("I;16B").getbands(), V{"I"});
    EXPECT_EQ(*with_mode("YCbCr").getbands(), (V{"Y", "Cb", "Cr"}));
    EXPECT_EQ(*with_mode("RGBa").getbands(), (V{"R", "G", "B", "a"}));
    Image odd = Image::from_dynamic(raster::dynamic::DynamicImage{}, std::string("XYZ"));
    EXPECT_EQ(*odd.getbands(), V{});
    EXPECT_EQ(image::zarvel_band_count("XYZ"), 4u);
    EXPECT_EQ(image::zarvel_band_count("rgb"), 4u);  // exact, case-sensitive
    EXPECT_EQ(image::zarvel_band_count("PA"), 2u);
    EXPECT_EQ(image::zarvel_band_count("I;16N"), 1u);
}

TEST(ImageBands, GetChannel) {
    Image p = *Image::new_(2, 2, "P", 0x030201);
    std::get<image::PalettedData>(p.data_mut()).source_format = tarnwick::types::ImageFormat::Gif;
    const Image band = *p.getchannel(0);
    ASSERT_EQ(band.state(), ImageState::Paletted);
    EXPECT_EQ(band.paletted()->indices, p.paletted()->indices);
    EXPECT_EQ(band.palette(), p.palette());
    EXPECT_EQ(band.format_name(), std::nullopt);
    expect_value_error(p.getchannel(1), "band index out of range");

    const Image rgb = with_mode("RGB");
    expect_value_error(rgb.getchannel(3), "band index out of range");
    const Image green = *rgb.getchannel(1);
    ASSERT_NE(newest_op<PipelineOp::ExtractBand>(green), nullptr);
    EXPECT_EQ(newest_op<PipelineOp::ExtractBand>(green)->band, 1);
    // The storage decides: CMYK has four bands.
    EXPECT_TRUE(with_mode("CMYK").getchannel(3).has_value());
    expect_value_error(with_mode("F").getchannel(0), "image has wrong mode");
    expect_value_error(with_mode("I").getchannel(0), "image has wrong mode");
}

TEST(ImageBands, PutAlphaRefusalsAndCodes) {
    struct Case {
        const char* mode;
        const char* error;  // null: accepted
        PixelMode code;
    };
    const Case cases[] = {
        {"I;16", "conversion from I;16 to LA not supported", {}},
        {"1", "conversion from 1 to LA not supported", {}},
        {"F", "conversion from F to LA not supported", {}},
        {"YCbCr", "conversion from YCbCr to RGBA not supported", {}},
        {"HSV", "conversion from HSV to RGBA not supported", {}},
        {"La", "unsupported putalpha mode: La", {}},
        {"LAB", "unsupported putalpha mode: LAB", {}},
        {"RGBX", nullptr, PixelMode::RGBA},
        {"RGBa", nullptr, PixelMode::RGBA},
        {"CMYK", nullptr, PixelMode::CMYK},
        {"PA", nullptr, PixelMode::PA},
        {"P", nullptr, PixelMode::P},
        {"L", nullptr, PixelMode::L},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Image im = with_mode(c.mode);
        const auto r = im.putalpha(77);
        if (c.error != nullptr) {
            expect_value_error(r, c.error);
            EXPECT_NE(im.state(), ImageState::Pipeline);  // unchanged on failure
            continue;
        }
        ASSERT_TRUE(r.has_value());
        const auto* op = newest_op<PipelineOp::PutAlpha>(im);
        ASSERT_NE(op, nullptr);
        EXPECT_EQ(op->alpha, 77);
        EXPECT_EQ(op->source_mode, c.code);
    }
}

TEST(ImageBands, PutAlphaDataChecksInOrder) {
    Image rgba = with_mode("RGBA", 2, 2);
    expect_value_error(rgba.putalpha_data(with_mode("RGB", 3, 3)), "illegal image mode");  // before the size
    expect_value_error(rgba.putalpha_data(with_mode("L", 3, 3)), "images do not match");
    Image ycc = with_mode("YCbCr", 2, 2);
    expect_value_error(ycc.putalpha_data(with_mode("L", 2, 2)), "conversion from YCbCr to RGBA not supported");
    EXPECT_EQ(rgba.state(), ImageState::Loaded);

    Image one = *Image::new_(2, 2, "1", 255);
    ASSERT_TRUE(rgba.putalpha_data(one).has_value());
    const auto* op = newest_op<PipelineOp::PutAlphaData>(rgba);
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->source_mode, PixelMode::RGBA);
    EXPECT_EQ(op->alpha->variant(), DynamicVariant::ImageLuma8);
    EXPECT_EQ(test::ints(op->alpha->as_bytes()), (std::vector<int>{255, 255, 255, 255}));
}

TEST(ImageBands, LumaMask) {
    expect_value_error(Image::from_luma_mask(3, 2, Bytes(5)), "mask byte length mismatch: expected 6, got 5");
    Bytes mask{1, 2, 3, 4, 5, 6};
    const auto* data = mask.data();
    const Image im = *Image::from_luma_mask(3, 2, std::move(mask));
    EXPECT_EQ(*im.mode(), "L");
    EXPECT_EQ((*im.materialized_shared())->as_bytes().data(), data);  // taken over
}

TEST(ImageBytes, ModeOnePacking) {
    // 10 x 2: two bytes per row, the low six bits of each second byte zero.
    Bytes samples(20, 0);
    samples[0] = samples[9] = samples[10] = 255;
    samples[19] = 1;  // any non-zero sample sets its bit
    const Image im = *Image::frombytes_with_data("1", 10, 2, image::pack_mode1_rows(samples, 10, 2));
    EXPECT_EQ(bytes_of(*im.tobytes()), (std::vector<int>{0x80, 0x40, 0x80, 0x40}));
    EXPECT_EQ(test::pixels_of(im)[9], 255);
    EXPECT_EQ((*im.tobytes_unpacked()).size(), 20u);

    // Width 9: a row byte 0x80 then 0x80 sets pixels 0 and 8.
    const Image nine = *Image::frombytes_with_data("1", 9, 1, Bytes{0x80, 0x80});
    std::vector<int> expect(9, 0);
    expect[0] = expect[8] = 255;
    EXPECT_EQ(test::pixels_of(nine), expect);
    EXPECT_EQ(*nine.mode(), "1");

    // Short input: only whole rows are packed or unpacked.
    EXPECT_EQ(bytes_of(image::pack_mode1_rows(Bytes{255, 255, 255}, 2, 2)), (std::vector<int>{0xC0, 0}));
    Bytes out(4, 0);
    image::unpack_mode1_rows(Bytes{0xFF}, 2, out);
    EXPECT_EQ(bytes_of(out), (std::vector<int>{255, 255, 0, 0}));
    EXPECT_TRUE(image::pack_mode1_rows(samples, 0, 2).empty());
}

TEST(ImageBytes, ModeOneRoundTripsAtEveryWidth) {
    std::mt19937 rng(5);
    for (std::uint32_t w = 1; w <= 19; ++w) {
        Bytes s(std::size_t{w} * 3);
        for (auto& v : s) v = (rng() & 1) ? 255 : 0;
        const Bytes packed = image::pack_mode1_rows(s, w, 3);
        ASSERT_EQ(packed.size(), (w + 7) / 8 * 3);
        Bytes back(s.size(), 0);
        image::unpack_mode1_rows(packed, w, back);
        EXPECT_EQ(back, s) << w;
    }
}

TEST(ImageBytes, SixteenBitByteOrder) {
    const Image im = *Image::frombytes_with_data("I;16B", 1, 1, Bytes{0x01, 0x02});
    EXPECT_EQ((*im.materialized_shared())->as<raster::buffer::Luma16Buffer>()->samples()[0], 258);
    EXPECT_EQ(bytes_of(*im.tobytes_formatted("I;16B")), (std::vector<int>{0x01, 0x02}));
    EXPECT_EQ(bytes_of(*im.tobytes_formatted("I;16")), (std::vector<int>{0x02, 0x01}));
    EXPECT_EQ(bytes_of(*im.tobytes()), (std::vector<int>{0x01, 0x02}));
    const Image le = *Image::frombytes_with_data("I;16N", 1, 1, Bytes{0x01, 0x02});
    EXPECT_EQ(*le.mode(), "I;16N");
    EXPECT_EQ((*le.materialized_shared())->as<raster::buffer::Luma16Buffer>()->samples()[0], 0x0201);
    // The swap applies to any storage; an odd final byte is dropped.
    const Image rgb = *Image::frombytes_with_data("RGB", 1, 1, Bytes{1, 2, 3});
    EXPECT_EQ(bytes_of(*rgb.tobytes_formatted("I;16B")), (std::vector<int>{2, 1}));
}

TEST(ImageBytes, FromBytesChecks) {
    expect_value_error(Image::frombytes_with_data("RGB", 2, 2, Bytes(11)), "not enough image data");
    Bytes thirteen(13);
    for (std::size_t i = 0; i < 13; ++i) thirteen[i] = static_cast<std::uint8_t>(i);
    const Image rgb = *Image::frombytes_with_data("RGB", 2, 2, thirteen);
    EXPECT_EQ(test::pixels_of(rgb).size(), 12u);
    EXPECT_EQ(test::pixels_of(rgb).back(), 11);
    expect_value_error(Image::frombytes_with_data("XYZ", 0, 0, Bytes{}), "unrecognized image mode");
    test::expect_error(Image::frombytes_with_data("RGBA", 0xFFFFFFFFu, 0xFFFFFFFFu, Bytes{}),
                       error::VekErrorKind::DimensionError, "image buffer size overflow");
    expect_value_error(Image::frombytes_with_data("L", 0xFFFFFFFFu, 0xFFFFFFFFu, Bytes{}), "not enough image data");
    // The size guard comes after the data check (2^20 x 257 pixels, 257 packed rows of 2^17 bytes).
    EXPECT_EQ(Image::frombytes_with_data("1", 1u << 20, 257, Bytes(257u << 17)).error().kind(),
              error::VekErrorKind::DimensionError);

    const Image p = *Image::frombytes_with_data("P", 0, 5, Bytes{});
    ASSERT_EQ(p.state(), ImageState::Paletted);
    EXPECT_TRUE(p.paletted()->indices->empty());
    EXPECT_TRUE(p.paletted()->palette.empty());
    const Image i16 = *Image::frombytes_with_data("I;16B", 3, 0, Bytes{});
    EXPECT_EQ(*i16.mode(), "I;16B");
    EXPECT_EQ(*i16.size(), (std::pair<std::uint32_t, std::uint32_t>{3, 0}));
    EXPECT_EQ(*Image::frombytes_with_data("CMYK", 0, 0, Bytes{}).value().mode(), "CMYK");
}

TEST(ImageBytes, FromBytesLayouts) {
    struct Case {
        const char* mode;
        std::size_t bytes_per_pixel;
        DynamicVariant variant;
    };
    const Case cases[] = {
        {"L", 1, DynamicVariant::ImageLuma8},      {"LA", 2, DynamicVariant::ImageLumaA8},
        {"La", 2, DynamicVariant::ImageLumaA8},    {"PA", 2, DynamicVariant::ImageLumaA8},
        {"RGB", 3, DynamicVariant::ImageRgb8},     {"LAB", 3, DynamicVariant::ImageRgb8},
        {"HSV", 3, DynamicVariant::ImageRgb8},     {"YCbCr", 3, DynamicVariant::ImageRgb8},
        {"RGBA", 4, DynamicVariant::ImageRgba8},   {"RGBa", 4, DynamicVariant::ImageRgba8},
        {"RGBX", 4, DynamicVariant::ImageRgba8},   {"CMYK", 4, DynamicVariant::ImageRgba8},
        {"I", 4, DynamicVariant::ImageRgba8},      {"F", 4, DynamicVariant::ImageRgba8},
        {"I;16", 2, DynamicVariant::ImageLuma16},  {"I;16L", 2, DynamicVariant::ImageLuma16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Bytes data(3 * c.bytes_per_pixel);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i + 1);
        const Image im = *Image::frombytes_with_data(c.mode, 3, 1, data);
        EXPECT_EQ(*im.mode(), c.mode);
        EXPECT_EQ((*im.materialized_shared())->variant(), c.variant);
        EXPECT_EQ(*im.tobytes(), data);  // the layout round-trips
    }
    // Owned data of the exact length becomes the storage.
    Bytes owned(12, 7);
    const auto* at = owned.data();
    const Image taken = *Image::frombytes_with_data("RGBA", 3, 1, std::move(owned));
    EXPECT_EQ((*taken.materialized_shared())->as_bytes().data(), at);
}

TEST(ImageBytes, PalettedBytesAreIndices) {
    const Image p = *Image::frombytes_with_data("P", 2, 1, Bytes{5, 9});
    EXPECT_EQ(bytes_of(*p.tobytes_formatted("RGB")), (std::vector<int>{5, 9}));
    EXPECT_EQ(bytes_of(*p.getdata(std::nullopt)), (std::vector<int>{5, 9}));
}

TEST(ImageBytes, GetData) {
    const Image rgb = *Image::frombytes_with_data("RGB", 2, 1, Bytes{1, 2, 3, 4, 5, 6});
    expect_value_error(rgb.getdata(3), "band index out of range");
    expect_value_error(rgb.getdata(-1), "band index out of range");
    EXPECT_EQ(bytes_of(*rgb.getdata(1)), (std::vector<int>{2, 5}));
    EXPECT_EQ(bytes_of(*rgb.getdata(std::nullopt)), (std::vector<int>{1, 2, 3, 4, 5, 6}));

    const Image lab = *Image::frombytes_with_data("LAB", 1, 1, Bytes{50, 200, 10});
    EXPECT_EQ(bytes_of(*lab.getdata(std::nullopt)), (std::vector<int>{50, 72, 138}));
    EXPECT_EQ(bytes_of(*lab.getdata(0)), std::vector<int>{50});
    EXPECT_EQ(bytes_of(*lab.getdata(2)), std::vector<int>{138});

    // 16-bit storage goes through the 8-bit conversions.
    const Image i16 = *Image::frombytes_with_data("I;16", 2, 1, Bytes{0x2C, 0x01, 0x07, 0x00});
    EXPECT_EQ(bytes_of(*i16.getdata(std::nullopt)), (std::vector<int>{255, 7}));  // saturated, not scaled
    EXPECT_EQ(bytes_of(*i16.getdata(0)).size(), 2u);

    const Image la = *Image::frombytes_with_data("LA", 1, 1, Bytes{9, 8});
    EXPECT_EQ(bytes_of(*la.getdata(1)), std::vector<int>{8});
}

}  // namespace image_bands_bytes_test
