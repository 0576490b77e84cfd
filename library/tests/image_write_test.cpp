// Pixel and data writes: putpixel, putdata and their fast paths.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "compute/mod.hpp"
#include "image/image.hpp"
#include "image_model_test_util.hpp"
#include "image/write.hpp"

namespace image_write_test {

using namespace zarvel;
using image::Image;
using image::ImageState;
using image::PutDataValue;
using image::PutPixelValue;
using pipeline::PipelineOp;
using pipeline::PixelMode;
using test::bytes_of;
using test::expect_type_error;
using test::expect_value_error;
using test::newest_op;
using Bytes = std::vector<std::uint8_t>;
using I64s = std::vector<std::int64_t>;

PutPixelValue tup(I64s v) { return PutPixelValue{std::move(v)}; }
PutPixelValue num(std::int64_t v) { return PutPixelValue{v}; }

// The four samples of the newest PutPixel record, or empty.
std::vector<int> put_samples(const Image& im) {
    const auto* op = newest_op<PipelineOp::PutPixel>(im);
    if (op == nullptr) return {};
    return {int(op->value & 255), int(op->value >> 8 & 255), int(op->value >> 16 & 255), int(op->value >> 24)};
}

std::vector<int> put_data(const Image& im) {
    const auto* op = newest_op<PipelineOp::PutData>(im);
    return op == nullptr ? std::vector<int>{} : bytes_of(*op->data);
}

std::vector<std::uint16_t> samples16(const Image& im) {
    const auto s = (*im.materialized_shared())->as<raster::buffer::Luma16Buffer>()->samples();
    return {s.begin(), s.end()};
}

TEST(ImageWrite, PutPixelValueRecords) {
    struct Case {
        const char* mode;
        PutPixelValue value;
        std::vector<int> samples;
    };
    const Case cases[] = {
        {"L", num(300), {255, 255, 255, 255}},
        {"L", num(-5), {0, 0, 0, 255}},
        {"1", tup({77}), {77, 77, 77, 255}},
        {"RGB", num(3351057), {0x11, 0x22, 0x33, 0}},
        {"LA", tup({1, 2}), {1, 0, 0, 2}},
        {"RGB", tup({1, -2, 300}), {1, 0, 255, 255}},
        {"RGBA", tup({1, 2, 3, 4}), {1, 2, 3, 4}},
        {"LAB", tup({10, 200, 30}), {10, 72, 158, 255}},  // a and b stored offset by 128
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Image im = *Image::new_(2, 2, c.mode, 0);
        ASSERT_TRUE(im.putpixel_value(1, 1, c.value).has_value());
        EXPECT_EQ(put_samples(im), c.samples);
        EXPECT_EQ(newest_op<PipelineOp::PutPixel>(im)->x, 1u);
        EXPECT_FALSE(newest_op<PipelineOp::PutPixel>(im)->index_write);
    }
}

TEST(ImageWrite, PutPixelValueRefusals) {
    struct Case {
        const char* mode;
        PutPixelValue value;
        const char* message;
    };
    const Case cases[] = {
        {"RGB", tup({1, 2}), "color must be int, or tuple of one, three or four elements"},
        {"L", tup({1, 2}), "color must be int or single-element tuple"},
        {"LA", tup({1, 2, 3}), "color must be int, or tuple of one or two elements"},
        {"L", PutPixelValue{1.5}, "color must be int or single-element tuple"},
        {"RGB", PutPixelValue{1.5}, "color must be int or tuple"},
        {"I", PutPixelValue{std::vector<double>{1.0}}, "color must be int or single-element tuple"},
        {"RGB", PutPixelValue{std::vector<double>{1.0, 2.0, 3.0}}, "color must be int, or tuple of one, three or four elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Image im = *Image::new_(2, 2, c.mode, 0);
        expect_type_error(im.putpixel_value(0, 0, c.value), c.message);
        EXPECT_EQ(im.state(), ImageState::Loaded);
    }
    Image im = *Image::new_(2, 2, "L", 0);
    test::expect_error(im.putpixel_value(2, 0, num(1)), error::VekErrorKind::IndexError, "image index out of range");
    test::expect_error(im.putpixel(0, 2, 1, 1, 1, 1), error::VekErrorKind::IndexError, "image index out of range");
}

TEST(ImageWrite, ScalarAndSixteenBitWritesLandInPlace) {
    Image i16 = *Image::new_(2, 1, "I;16", 0);
    ASSERT_TRUE(i16.putpixel_value(1, 0, num(70000)).has_value());
    EXPECT_EQ(i16.state(), ImageState::Loaded);
    EXPECT_EQ(samples16(i16), (std::vector<std::uint16_t>{0, 4464}));

    // Into pixels another image shares, a put takes a record instead of copying them whole.
    const Image original = *Image::new_(2, 1, "I;16", 0);
    Image shared = original;
    const auto copies = compute::testing::writable_copies();
    ASSERT_TRUE(shared.putpixel_value(1, 0, num(70000)).has_value());
    EXPECT_EQ(shared.state(), ImageState::Pipeline);
    EXPECT_EQ(compute::testing::writable_copies(), copies);
    EXPECT_EQ(samples16(shared), (std::vector<std::uint16_t>{0, 4464}));
    EXPECT_EQ(samples16(original), (std::vector<std::uint16_t>{0, 0}));

    Image i = *Image::new_(2, 1, "I", 0);
    ASSERT_TRUE(i.putpixel_value(1, 0, num((std::int64_t{1} << 32) + 7)).has_value());
    ASSERT_TRUE(i.putpixel_value(0, 0, num(-2)).has_value());
    EXPECT_EQ(test::pixels_of(i), (std::vector<int>{0xFE, 0xFF, 0xFF, 0xFF, 7, 0, 0, 0}));

    Image f = *Image::new_(1, 1, "F", 0);
    ASSERT_TRUE(f.putpixel_value(0, 0, PutPixelValue{std::vector<double>{0.1}}).has_value());
    float stored = 0;
    std::memcpy(&stored, (*f.materialized_shared())->as_bytes().data(), 4);
    EXPECT_EQ(stored, 0.1f);
    EXPECT_EQ(f.state(), ImageState::Loaded);
}

TEST(ImageWrite, PaletteWrites) {
    Image p = *Image::frombytes_with_data("P", 2, 1, Bytes{0, 0});
    std::get<image::PalettedData>(p.data_mut()).palette = {0, 0, 0, 5, 5, 5};
    expect_value_error(Image(p).putpixel_value(0, 0, tup({10, 20, 30, 128})),
                       "cannot add non-opaque RGBA color to RGB palette");
    expect_type_error(Image(p).putpixel_value(0, 0, PutPixelValue{std::vector<double>{1.0, 2.0, 3.0}}),
                      "'float' object cannot be interpreted as an integer");

    // A new colour records an index write labelled with the grown palette; a write refused
    // leaves the palette as it was.
    Image grown = p;
    ASSERT_TRUE(grown.putpixel_value(1, 0, tup({9, 8, 7})).has_value());
    EXPECT_EQ(put_samples(grown), (std::vector<int>{2, 2, 2, 255}));
    EXPECT_TRUE(newest_op<PipelineOp::PutPixel>(grown)->index_write);
    EXPECT_EQ(bytes_of(*grown.pipeline()->pending_palette), (std::vector<int>{0, 0, 0, 5, 5, 5, 9, 8, 7}));
    Image refused = p;
    EXPECT_FALSE(refused.putpixel_value(2, 0, tup({9, 8, 7})).has_value());
    EXPECT_EQ(bytes_of(*refused.palette()), (std::vector<int>{0, 0, 0, 5, 5, 5}));

    // The four-sample write resolves too and carries the grown palette as pending.
    Image four = p;
    ASSERT_TRUE(four.putpixel(0, 0, 1, 2, 3, 255).has_value());
    EXPECT_EQ(put_samples(four), (std::vector<int>{2, 2, 2, 255}));
    EXPECT_EQ(bytes_of(*four.pipeline()->pending_palette), (std::vector<int>{0, 0, 0, 5, 5, 5, 1, 2, 3}));
    expect_value_error(Image(p).putpixel(0, 0, 1, 2, 3, 4), "cannot add non-opaque RGBA color to RGB palette");

    // A plain integer is an index.
    Image index = p;
    ASSERT_TRUE(index.putpixel_value(0, 0, num(300)).has_value());
    EXPECT_EQ(put_samples(index), (std::vector<int>{255, 255, 255, 255}));
    EXPECT_TRUE(newest_op<PipelineOp::PutPixel>(index)->index_write);
}

TEST(ImageWrite, PutDataEncoding) {
    const auto nums = [](std::initializer_list<double> v) {
        std::vector<PutDataValue> out;
        for (double d : v) out.push_back(PutDataValue{d});
        return out;
    };
    EXPECT_EQ(bytes_of(*image::putdata_bytes(PixelMode::L, nums({2.6, NAN, -1.0, 254.9}), 1.0, 0.0)),
              (std::vector<int>{2, 255, 0, 254}));
    EXPECT_EQ(bytes_of(*image::putdata_bytes(PixelMode::L, nums({2.6}), 1.0, 300.0)), std::vector<int>{255});
    EXPECT_EQ(bytes_of(*image::putdata_bytes(PixelMode::I, nums({-1.9, 1e20, NAN}), 1.0, 0.0)),
              (std::vector<int>{255, 255, 255, 255, 255, 255, 255, 127, 0, 0, 0, 0}));
    EXPECT_EQ(bytes_of(*image::putdata_bytes(PixelMode::F, nums({1.0}), 2.0, 0.5)), (std::vector<int>{0, 0, 0x20, 0x40}));

    const std::vector<PutDataValue> packed{PutDataValue{std::int64_t{1144201745}}};
    EXPECT_EQ(bytes_of(*image::putdata_bytes(PixelMode::LA, packed, 1.0, 0.0)), (std::vector<int>{0x11, 0x44}));
    EXPECT_EQ(bytes_of(*image::putdata_bytes(PixelMode::HSV, packed, 1.0, 0.0)), (std::vector<int>{0x11, 0x22, 0x33}));
    expect_type_error(image::putdata_bytes(PixelMode::L, packed, 1.0, 0.0), "sequence must be flattened");
    expect_type_error(image::putdata_bytes(PixelMode::RGB, nums({1.0}), 1.0, 0.0), "color must be int or tuple");

    using T = std::vector<image::Int128>;
    const image::Int128 huge = image::Int128{1} << 100;
    EXPECT_EQ(bytes_of(*image::putdata_bytes(PixelMode::CMYK, {{PutDataValue{T{huge, -huge, 7}}}}, 1.0, 0.0)),
              (std::vector<int>{255, 0, 7, 255}));
    expect_type_error(image::putdata_bytes(PixelMode::PA, {{PutDataValue{T{1, 2, 3}}}}, 1.0, 0.0),
                      "color must be int, or tuple of one or two elements");
    expect_type_error(image::putdata_bytes(PixelMode::RGB, {{PutDataValue{T{1, 2}}}}, 1.0, 0.0),
                      "color must be int, or tuple of one, three or four elements");
    expect_type_error(image::putdata_bytes(PixelMode::P, {{PutDataValue{T{1}}}}, 1.0, 0.0), "sequence must be flattened");
}

TEST(ImageWrite, PutDataRuns) {
    Image la = *Image::new_(2, 1, "LA", 0);
    ASSERT_TRUE(la.putdata_input(image::PutDataInput{I64s{1144201745}}, 1.0, 0.0).has_value());
    EXPECT_EQ(put_data(la), (std::vector<int>{0x11, 0x44}));
    EXPECT_EQ(newest_op<PipelineOp::PutData>(la)->source_mode, PixelMode::LA);

    Image l = *Image::new_(2, 1, "L", 0);
    expect_type_error(l.putdata_input(image::PutDataInput{I64s{1, 2, 3}}, 1.0, 0.0), "too many data entries");
    EXPECT_EQ(l.state(), ImageState::Loaded);
    ASSERT_TRUE(l.putdata_input(image::PutDataInput{std::vector<double>{2.6}}, 1.0, 0.0).has_value());
    EXPECT_EQ(put_data(l), std::vector<int>{2});

    for (const char* mode : {"La", "LAB"}) {
        Image im = *Image::new_(1, 1, mode, 0);
        expect_value_error(im.putdata(Bytes{1}), std::string("unsupported putdata mode: ") + mode);
        expect_value_error(im.putdata_value_kind(), std::string("unsupported putdata mode: ") + mode);
    }
    EXPECT_EQ(*Image::new_(1, 1, "I;16B", 0)->putdata_value_kind(), (std::pair<bool, unsigned>{false, 1}));
    EXPECT_EQ(*Image::new_(1, 1, "YCbCr", 0)->putdata_value_kind(), (std::pair<bool, unsigned>{true, 3}));

    // The "I;16" modes take their values in place, one by one.
    Image i16 = *Image::new_(3, 1, "I;16", 0);
    const std::vector<PutDataValue> mixed{PutDataValue{70000.0}, PutDataValue{-4.0}, PutDataValue{std::int64_t{5}}};
    expect_type_error(i16.putdata_values(mixed, 1.0, 0.0), "sequence must be flattened");
    EXPECT_EQ(samples16(i16), (std::vector<std::uint16_t>{65535, 0, 0}));  // the first two stay written
}

TEST(ImageWrite, PutDataInPlace) {
    Image f = *Image::new_(2, 1, "F", 0);
    ASSERT_TRUE(f.putdata_value_at(1, PutDataValue{1.0}, 1.0, 0.0).has_value());
    EXPECT_EQ(test::pixels_of(f), (std::vector<int>{0, 0, 0, 0, 0, 0, 0x80, 0x3F}));
    expect_type_error(f.putdata_value_at(2, PutDataValue{1.0}, 1.0, 0.0), "too many data entries");

    Image p = *Image::frombytes_with_data("P", 2, 1, Bytes{1, 1});
    const Image before = p;
    ASSERT_EQ(test::pixels_of(p), (std::vector<int>{1, 1}));  // fills the index cache
    ASSERT_TRUE(p.putdata_value_at(1, PutDataValue{9.0}, 1.0, 0.0).has_value());
    EXPECT_EQ(test::pixels_of(p), (std::vector<int>{1, 9}));  // the cache was renewed
    EXPECT_EQ(test::pixels_of(before), (std::vector<int>{1, 1}));

    Image rgb = *Image::new_(2, 1, "RGB", 0);
    ASSERT_TRUE(rgb.putdata_value_at(1, PutDataValue{std::int64_t{0x030201}}, 1.0, 0.0).has_value());
    EXPECT_EQ(test::pixels_of(rgb), (std::vector<int>{0, 0, 0, 1, 2, 3}));
}

TEST(ImageWrite, PutDataFromBytes) {
    Image i16 = *Image::new_(2, 2, "I;16", 0xFFFF);
    ASSERT_TRUE(*i16.putdata_bytes_fast_path(Bytes{1, 2, 3, 4}, 4, 1.0, 0.0));
    EXPECT_EQ(samples16(i16), (std::vector<std::uint16_t>{513, 0, 1027, 0}));
    Image big = *Image::new_(2, 1, "I;16B", 0);
    ASSERT_TRUE(*big.putdata_bytes_fast_path(Bytes{1, 2}, 2, 2.0, 0.0));
    EXPECT_EQ(samples16(big), (std::vector<std::uint16_t>{0x0204, 0}));
    expect_type_error(big.putdata_bytes_fast_path(Bytes{1, 2, 3}, 3, 1.0, 0.0), "too many data entries");

    Image l = *Image::new_(3, 1, "L", 0);
    ASSERT_TRUE(*Image(l).putdata_bytes_fast_path(Bytes{5, 6, 7}, 3, 1.0, 0.0));
    Image padded = l;
    ASSERT_TRUE(*padded.putdata_bytes_fast_path(Bytes{5}, 3, 1.0, 0.0));  // missing values are 0
    EXPECT_EQ(put_data(padded), (std::vector<int>{5, 0, 0}));
    Image scaled = l;
    ASSERT_TRUE(*scaled.putdata_bytes_fast_path(Bytes{5, 200}, 2, 2.0, 0.0));
    EXPECT_EQ(put_data(scaled), (std::vector<int>{10, 255}));
    expect_type_error(Image(l).putdata_bytes_fast_path(Bytes{}, std::uint64_t{1} << 40, 1.0, 0.0), "too many data entries");
    EXPECT_FALSE(*Image::new_(1, 1, "RGB", 0)->putdata_bytes_fast_path(Bytes{1, 2, 3}, 3, 1.0, 0.0));

    // The shared form keeps the caller's buffer.
    auto shared = std::make_shared<const Bytes>(Bytes{1, 2, 3});
    Image s = l;
    ASSERT_TRUE(*s.putdata_shared_bytes_fast_path(shared, 3, 1.0, 0.0));
    EXPECT_EQ(newest_op<PipelineOp::PutData>(s)->data, shared);
    EXPECT_FALSE(*Image(l).putdata_shared_bytes_fast_path(shared, 3, 1.5, 0.0));
    EXPECT_FALSE(*Image(l).putdata_shared_bytes_fast_path(shared, 2, 1.0, 0.0));
    expect_type_error(Image(*Image::new_(2, 1, "L", 0)).putdata_shared_bytes_fast_path(shared, 3, 1.0, 0.0),
                      "too many data entries");
}

TEST(ImageWrite, StorageInvariantsAreChecked) {
    // Mode names over the wrong storage are refused, never written out of bounds.
    const auto luma = [](const char* mode) {
        return Image::from_dynamic(raster::dynamic::DynamicImage(*raster::buffer::Luma8Buffer::new_(2, 1)),
                                   std::string(mode));
    };
    Image i = luma("I");
    test::expect_error(i.putdata_value_at(0, PutDataValue{1.0}, 1.0, 0.0), error::VekErrorKind::InternalError,
                       "putdata RGBA storage mismatch");
    Image i16 = luma("I;16");
    test::expect_error(i16.putpixel_l16(0, 0, 1), error::VekErrorKind::InternalError,
                       "putpixel I;16 storage mismatch");
    test::expect_error(i16.putdata_value_at(0, PutDataValue{1.0}, 1.0, 0.0), error::VekErrorKind::InternalError,
                       "putdata I;16 storage mismatch");
    test::expect_error(i16.putdata_bytes_fast_path(Bytes{1}, 1, 1.0, 0.0), error::VekErrorKind::InternalError,
                       "putdata I;16 storage mismatch");
    Image la = Image::from_dynamic(raster::dynamic::DynamicImage(*raster::buffer::Rgb8Buffer::new_(1, 1)),
                                   std::string("PA"));
    test::expect_error(la.putdata_value_at(0, PutDataValue{std::int64_t{1}}, 1.0, 0.0),
                       error::VekErrorKind::InternalError, "putdata LA storage mismatch");
}

TEST(ImageWrite, ScalarValuesOnByteModes) {
    struct Case {
        double value;
        int stored;
    };
    for (const Case c : {Case{300.7, 255}, Case{-3.0, 0}, Case{NAN, 0}, Case{7.9, 7}}) {
        Image l = *Image::new_(1, 1, "L", 0);
        ASSERT_TRUE(l.putpixel_mode_scalar(0, 0, "L", c.value).has_value());
        EXPECT_EQ(put_samples(l)[0], c.stored) << c.value;
    }
}

}  // namespace image_write_test
