// Opening and saving: detection, the codec bridge, colour texts and file replacement.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "color.hpp"
#include "format.hpp"
#include "image/image.hpp"
#include "image/io.hpp"
#include "image/save_file.hpp"
#include "ops/crop.hpp"
#include "pending_op.hpp"

namespace image_io_test {

using namespace zarvel;
using image::Image;
using tarnwick::types::ColorType;
using tarnwick::types::DecodedImage;
using tarnwick::types::ImageFormat;
using tarnwick::types::ImageMode;
using error::VekErrorKind;

TEST(Format, NamesAndExtensions) {
    struct Case {
        const char* name;
        ImageFormat format;
    };
    for (const Case c : {Case{"JPG", ImageFormat::Jpeg}, Case{"jfif", ImageFormat::Jpeg}, Case{"Tiff", ImageFormat::Tiff},
                         Case{"AVIFS", ImageFormat::Avif}, Case{"apng", ImageFormat::Png}, Case{"cur", ImageFormat::Ico},
                         Case{"webp", ImageFormat::WebP}}) {
        EXPECT_EQ(format::parse_format_str(c.name), c.format) << c.name;
    }
    for (const char* bad : {".png", "jpeg2000", "dib", "", " png", "pn\xc3\xa7"}) {
        const auto r = format::parse_format_str(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind(), VekErrorKind::UnknownFormat);
        EXPECT_EQ(r.error().message(), std::string("Unsupported format: ") + bad);
    }
    EXPECT_EQ(format::format_name(4), "WEBP");
    EXPECT_EQ(format::format_name(8), std::nullopt);
}

DecodedImage decoded(ImageMode mode, ColorType type, std::uint32_t w, std::uint32_t h,
                     std::vector<std::uint8_t> bytes) {
    DecodedImage d;
    d.mode = mode;
    d.color_type = type;
    d.width = w;
    d.height = h;
    d.pixels = std::move(bytes);
    return d;
}

TEST(DecodedToDynamic, UnpacksBitsAndWidensSamples) {
    const auto bits = image::decoded_to_dynamic(decoded(ImageMode::L1, ColorType::L8, 10, 1, {0xA5, 0x40}));
    ASSERT_TRUE(bits);
    const auto b = bits->as_bytes();
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.end()),
              (std::vector<std::uint8_t>{255, 0, 255, 0, 0, 255, 0, 255, 0, 255}));
    const auto wide = image::decoded_to_dynamic(decoded(ImageMode::L16, ColorType::L16, 1, 1, {0x34, 0x12, 0x99}));
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->as<raster::buffer::Luma16Buffer>()->samples()[0], 0x1234);
    const auto cmyk = image::decoded_to_dynamic(decoded(ImageMode::Cmyk8, ColorType::Cmyk8, 1, 1, {1, 2, 3, 4}));
    ASSERT_TRUE(cmyk);
    EXPECT_EQ(cmyk->variant(), raster::dynamic::DynamicVariant::ImageRgba8);
    EXPECT_TRUE(image::decoded_to_dynamic(decoded(ImageMode::L8, ColorType::L8, 0, 3, {})));
}

TEST(DecodedToDynamic, Refusals) {
    struct Case {
        DecodedImage d;
        VekErrorKind kind;
        const char* message;
    };
    DecodedImage with_palette = decoded(ImageMode::Rgb8, ColorType::Rgb8, 1, 1, {1, 2, 3});
    with_palette.palette = tarnwick::types::ImagePalette{{0, 0, 0}, {}};
    const Case cases[] = {
        {decoded(ImageMode::Rgb16, ColorType::Rgb8, 1, 1, std::vector<std::uint8_t>(6)), VekErrorKind::ValueError,
         "unsupported decoded mode Rgb16"},
        {with_palette, VekErrorKind::ValueError, "unsupported decoded mode Rgb8"},
        {decoded(ImageMode::Rgb8, ColorType::Rgb8, 2, 1, {1, 2, 3}), VekErrorKind::ValueError,
         "unsupported decoded mode Rgb8"},
        {decoded(ImageMode::L1, ColorType::L8, 9, 2, {0, 0, 0}), VekErrorKind::DimensionError,
         "invalid packed bilevel buffer"},
        {decoded(ImageMode::P8, ColorType::L8, 2, 2, {0, 0, 0}), VekErrorKind::DimensionError,
         "invalid indexed buffer"},
        {decoded(ImageMode::I32, ColorType::L32I, 1, 1, {0, 0, 0}), VekErrorKind::DimensionError,
         "invalid four-byte buffer"},
    };
    for (const auto& c : cases) {
        const auto r = image::decoded_to_dynamic(c.d);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(DecodedForEncoding, PalettesArePaddedTo256Entries) {
    Image p = *Image::new_(2, 1, "P", 0x030201);
    auto& d = std::get<image::PalettedData>(p.data_mut());
    d.palette = {1, 2, 3, 4, 5, 6};
    d.palette_alpha = {7};
    const auto enc = p.decoded_for_encoding();
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->mode, ImageMode::P8);
    EXPECT_EQ(enc->color_type, ColorType::L8);
    ASSERT_TRUE(enc->palette);
    EXPECT_EQ(enc->palette->rgb.size(), 768u);
    EXPECT_EQ(enc->palette->rgb[5], 6);
    EXPECT_EQ(enc->palette->rgb[6], 0);
    EXPECT_EQ(enc->palette->alpha, std::vector<std::uint8_t>{7});
    EXPECT_EQ(enc->pixels, (std::vector<std::uint8_t>{0, 0}));

    d.palette.assign(771, 1);
    const auto too_long = p.decoded_for_encoding();
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().kind(), VekErrorKind::ImageError);
    EXPECT_EQ(std::get<tarnwick::types::error::ImageError>(too_long.error().payload()).display(),
              "invalid image parameter: invalid indexed palette");
}

TEST(DecodedForEncoding, DirectImagesGoOutAsTheirBytes) {
    const auto enc = Image::new_(1, 1, "I;16", 0x1234)->decoded_for_encoding();
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->mode, ImageMode::L16);
    EXPECT_EQ(enc->pixels, (std::vector<std::uint8_t>{0x34, 0x12}));
    const auto f = Image::new_(1, 1, "F", 0)->decoded_for_encoding();
    EXPECT_EQ(f->mode, ImageMode::Rgba8);  // callers refuse F where a format cannot take it
}

TEST(DecodedForEncoding, SavingLendsTheEvaluatedPixels) {
    const Image rgb = *Image::new_(3, 2, "RGB", 0x030201);
    auto view = rgb.borrowed_for_encoding();
    ASSERT_TRUE(view);
    ASSERT_TRUE(view->owner);
    ASSERT_TRUE(view->image.borrowed);
    EXPECT_TRUE(view->image.pixels.empty());
    EXPECT_EQ(view->image.pixel_bytes().data(), (*rgb.materialized_shared())->as_bytes().data());
    const auto owned = rgb.decoded_for_encoding();
    ASSERT_TRUE(owned);
    EXPECT_FALSE(owned->borrowed);
    const auto lent = view->image.pixel_bytes();
    EXPECT_EQ(owned->pixels, std::vector<std::uint8_t>(lent.begin(), lent.end()));
    // A palette image lends its indices where they lie.
    const Image p = *Image::new_(2, 1, "P", 1);
    const auto indexed = p.borrowed_for_encoding();
    ASSERT_TRUE(indexed);
    ASSERT_TRUE(indexed->image.borrowed);
    EXPECT_EQ(indexed->image.pixel_bytes().data(), p.paletted()->indices->data());
}

// RGBX and I are rewritten before encoding; the lent pixels are copied first, so the image
// saved keeps its bytes and the files equal those of the modes they are written as.
TEST(EncodeForSave, RewrittenModesCopyTheLentPixels) {
    const Image rgbx = *Image::new_(5, 3, "RGBX", 0x0A141E);
    const auto before = *rgbx.materialized_shared();
    const std::vector<std::uint8_t> stored(before->as_bytes().begin(), before->as_bytes().end());
    const auto from_rgbx = image::encode_for_save(rgbx, "PNG");
    const auto from_rgb = image::encode_for_save(*Image::new_(5, 3, "RGB", 0x0A141E), "PNG");
    ASSERT_TRUE(from_rgbx && from_rgb);
    EXPECT_EQ(*from_rgbx, *from_rgb);
    const auto after = *rgbx.materialized_shared();
    EXPECT_EQ(std::vector<std::uint8_t>(after->as_bytes().begin(), after->as_bytes().end()), stored);
    EXPECT_EQ(*image::encode_for_save(rgbx, "PNG"), *from_rgb);

    const Image wide = *Image::new_(4, 2, "I", 0xBEEF);
    const auto from_i = image::encode_for_save(wide, "PNG");
    const auto from_i16 = image::encode_for_save(*Image::new_(4, 2, "I;16", 0xBEEF), "PNG");
    ASSERT_TRUE(from_i && from_i16);
    EXPECT_EQ(*from_i, *from_i16);
    const auto too_wide = image::encode_for_save(*Image::new_(4, 2, "I", 0x10000), "PNG");
    ASSERT_FALSE(too_wide);
    EXPECT_EQ(too_wide.error().message(), "cannot write mode I as PNG");
}

TEST(EncodeHook, ReportsTheMissingEncoderAfterValidating) {
    DecodedImage empty = decoded(ImageMode::Rgb8, ColorType::Rgb8, 0, 0, {});
    const auto e0 = format::encode_default(empty, ImageFormat::Png);
    ASSERT_FALSE(e0);
    EXPECT_EQ(e0.error().kind, tarnwick::types::error::ImageErrorKind::Dimensions);
    EXPECT_EQ(e0.error().format, ImageFormat::Png);
    const auto avif = format::encode_default(decoded(ImageMode::L8, ColorType::L8, 1, 1, {0}), ImageFormat::Avif);
    EXPECT_EQ(avif.error().kind, tarnwick::types::error::ImageErrorKind::FeatureDisabled);
}

TEST(ApplyTransparency, IndexBeyondThePaletteLeavesTheImage) {
    Image p = *Image::new_(1, 1, "P", 0);
    auto& d = std::get<image::PalettedData>(p.data_mut());
    d.palette = std::vector<std::uint8_t>(12, 9);
    auto info = std::make_shared<image::SourceInfo>();
    info->mode = ImageMode::P8;
    info->palette = tarnwick::types::ImagePalette{std::vector<std::uint8_t>(12, 9), {255, 255, 255, 255, 0}};
    d.info = info;
    d.transparency = image::TransparentIndex{4};
    const auto r = p.apply_transparency();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VekErrorKind::IndexError);
    EXPECT_EQ(r.error().message(), "list assignment index out of range");
    EXPECT_TRUE(p.paletted()->palette_alpha.empty());

    info = std::make_shared<image::SourceInfo>(*info);
    info->palette->alpha = {255, 0};
    d.info = info;
    d.transparency = image::TransparentIndex{1};
    ASSERT_TRUE(p.apply_transparency());
    EXPECT_EQ(p.paletted()->palette_alpha, (std::vector<std::uint8_t>{255, 0, 255, 255}));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(p.pending_palette_transparency()));
    EXPECT_EQ(p.palette_mode(), "RGBA");
}

std::vector<std::uint8_t> png_bytes(const char* name) {
    std::ifstream f(std::string(ZARVEL_CODEC_FIXTURES) + "/png/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

TEST(OpenBytes, DecodesOnceAndStoresFailures) {
    const auto good = Image::open_bytes_with_formats(png_bytes("ct2_d8_plain.png"), std::nullopt);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->state(), image::ImageState::Source);
    EXPECT_FALSE(good->source()->decoded->is_initialized());  // opening decodes nothing
    const Image copy = *good;
    const auto a = copy.materialized_shared();
    ASSERT_TRUE(a);
    EXPECT_EQ(good->materialized_shared()->get(), a->get());
    EXPECT_EQ(good->source()->source->decode()->get(), a->get());

    const auto bad = Image::open_bytes_with_formats(png_bytes("bad_filter.png"), std::nullopt);
    ASSERT_TRUE(bad);
    for (int i = 0; i < 2; ++i) {
        const auto r = bad->materialized_shared();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), VekErrorKind::IOError);
        EXPECT_EQ(r.error().message(), "cannot load this image");
    }
    Image loaded = *bad;
    EXPECT_FALSE(loaded.load());
    EXPECT_EQ(loaded.state(), image::ImageState::Source);

    const std::vector<std::string> none;
    EXPECT_EQ(Image::open_bytes_with_formats(png_bytes("ct2_d8_plain.png"), none).error().message(), "memory");
    EXPECT_EQ(Image::open_bytes_with_formats({}, std::nullopt).error().kind(), VekErrorKind::UnidentifiedImageError);
}

TEST(OpenBytes, OpenOperateEncode) {
    // The main road: open, append an operation, hand the result to the encoder.
    const Image src = *Image::open_bytes_with_formats(png_bytes("ct2_d8_plain.png"), std::nullopt);
    const Image inverted = src.push_op(pipeline::PipelineOp::Invert{});
    EXPECT_EQ(inverted.format_name(), std::nullopt);
    EXPECT_EQ(inverted.image_info()->format, ImageFormat::Png);
    const auto enc = inverted.decoded_for_encoding();
    ASSERT_TRUE(enc);
    const auto want = png_bytes("ct2_d8_plain.out");
    ASSERT_EQ(enc->pixels.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(enc->pixels[i], 255 - want[i]);
    EXPECT_EQ(enc->color_type, ColorType::Rgb8);
    EXPECT_FALSE(enc->palette);
    const auto saved = image::encode_for_save(inverted, "png");
    ASSERT_TRUE(saved) << saved.error().message();
    const auto reread = Image::open_bytes_with_formats(*saved, std::nullopt)->decoded_for_encoding();
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->pixels, enc->pixels);
    const auto palette_src = *Image::open_bytes_with_formats(png_bytes("ct3_d4_plain.png"), std::nullopt);
    const auto indexed = palette_src.decoded_for_encoding();
    ASSERT_TRUE(indexed);
    EXPECT_EQ(indexed->mode, ImageMode::P8);
    EXPECT_EQ(indexed->pixels, png_bytes("ct3_d4_plain.out"));
    EXPECT_EQ(indexed->palette->rgb.size(), 768u);
    const auto file_palette = palette_src.image_info()->palette->rgb;
    ASSERT_LE(file_palette.size(), 768u);
    EXPECT_TRUE(std::equal(file_palette.begin(), file_palette.end(), indexed->palette->rgb.begin()));
    EXPECT_TRUE(std::all_of(indexed->palette->rgb.begin() + static_cast<std::ptrdiff_t>(file_palette.size()),
                            indexed->palette->rgb.end(), [](std::uint8_t v) { return v == 0; }));
}

// An opened TIFF's EXIF is the whole file: every image derived from it shares those bytes.
TEST(OpenBytes, DerivedImagesShareTheSourceMetadata) {
    std::ifstream f(std::string(ZARVEL_CODEC_FIXTURES) + "/tiff/rgb8_none_strips.tif", std::ios::binary);
    const Image src = *Image::open_bytes_with_formats({std::istreambuf_iterator<char>(f), {}}, std::nullopt);
    const auto file = src.source()->source->bytes;
    ASSERT_TRUE(file && !file->empty());
    Image loaded = src;
    ASSERT_TRUE(loaded.load());
    Image cropped = *ops::crop::crop_box(src, 0, 0, 1, 1);
    ASSERT_TRUE(cropped.load());
    Image inverted = cropped.push_op(pipeline::PipelineOp::Invert{});
    ASSERT_TRUE(inverted.load());
    const Image copy = inverted.copy();
    for (const Image* im : std::initializer_list<const Image*>{&src, &loaded, &cropped, &inverted, &copy}) {
        ASSERT_TRUE(im->getexif());
        EXPECT_EQ(im->getexif().get(), file.get());
        EXPECT_EQ(im->exif_metadata().get(), file.get());
    }
    // A PNG has none.
    EXPECT_FALSE(Image::open_bytes_with_formats(png_bytes("ct2_d8_plain.png"), std::nullopt)->getexif());
}

class WriteReplacing : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("zarvel-write-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
    }
    std::filesystem::path dir;
};

TEST_F(WriteReplacing, ReplacesKeepsPermissionsAndLeavesNoTemporaryFile) {
    const auto target = (dir / "out.bin").string();
    const std::vector<std::uint8_t> first(100000, 7), second{1, 2, 3};
    ASSERT_TRUE(image::write_file_replacing(target, first));
    ::chmod(target.c_str(), 0640);
    ASSERT_TRUE(image::write_file_replacing(target, second));
    EXPECT_EQ(*image::read_whole_file(target), second);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(entries(), 1u);
}

TEST_F(WriteReplacing, FollowsLinksAndWritesDevicesInPlace) {
    const auto real = dir / "real.bin";
    const auto link = dir / "link.bin";
    ASSERT_TRUE(image::write_file_replacing(real.string(), std::vector<std::uint8_t>{1}));
    std::filesystem::create_symlink(real, link);
    ASSERT_TRUE(image::write_file_replacing(link.string(), std::vector<std::uint8_t>{2, 3}));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(*image::read_whole_file(real.string()), (std::vector<std::uint8_t>{2, 3}));
    EXPECT_EQ(entries(), 2u);
    ASSERT_TRUE(image::write_file_replacing("/dev/null", std::vector<std::uint8_t>{4}));
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
}

TEST_F(WriteReplacing, FailureLeavesNothingBehind) {
    const auto r = image::write_file_replacing((dir / "missing" / "out.bin").string(), std::vector<std::uint8_t>{1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VekErrorKind::Io);
    EXPECT_EQ(entries(), 0u);
    const auto read = image::read_whole_file(dir.string());
    ASSERT_FALSE(read);
    EXPECT_EQ(std::get<std::shared_ptr<const error::IoError>>(read.error().payload())->kind,
              error::IoErrorKind::IsADirectory);
}

// Regular files are read in place into the room their size reserves, with the reads that find
// their end and the prefix check around it; a pipe has no size and is read in chunks.
TEST_F(WriteReplacing, ReadFileKeepsEveryByteAndItsLimits) {
    const auto claims_all = [](std::span<const std::uint8_t>) { return true; };
    const auto claims_none = [](std::span<const std::uint8_t>) { return false; };
    for (const std::size_t size : {0UL, 1UL, 65535UL, 65536UL, 65537UL, 200001UL}) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
        const auto path = (dir / "in.bin").string();
        ASSERT_TRUE(image::write_file_replacing(path, bytes));
        // A file that fills the prefix and no format claims is refused there.
        EXPECT_EQ(image::read_whole_file(path).value_or(std::vector<std::uint8_t>{9}),
                  size < 65536 ? bytes : std::vector<std::uint8_t>{9});
        EXPECT_EQ(image::read_file(path, size, nullptr).value(), bytes);
        EXPECT_EQ(image::read_file(path, size + 1, claims_all).value(), bytes);
        EXPECT_EQ(image::read_file(path, size + 1, claims_none).has_value(), size < 65536);
        if (size > 0) {
            EXPECT_FALSE(image::read_file(path, size - 1, nullptr));
        }
    }
    std::vector<std::uint8_t> piped(150001);
    for (std::size_t i = 0; i < piped.size(); ++i) piped[i] = static_cast<std::uint8_t>(i % 253);
    const auto fifo = (dir / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] { std::ofstream(fifo, std::ios::binary).write(reinterpret_cast<const char*>(piped.data()),
                                                                          static_cast<std::streamsize>(piped.size())); });
    const auto read = image::read_file(fifo, 1 << 20, claims_all);
    writer.join();
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, piped);
    // A sparse file far larger than memory: the read reserves no more than its limit.
    const auto sparse = (dir / "sparse.bin").string();
    std::ofstream(sparse, std::ios::binary).put('x');
    ASSERT_EQ(::truncate(sparse.c_str(), off_t{1} << 42), 0);
    const auto big = image::read_file(sparse, 1 << 20, claims_all);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().display(), "IO error: file too large");
    EXPECT_EQ(image::read_whole_file(sparse).error().kind(), error::VekErrorKind::UnidentifiedImageError);
}

// A font file whose start allows it is read on demand, nothing past its first bytes until asked;
// any other file takes read_file's way and limits; a sparse file is refused by the limit.
TEST_F(WriteReplacing, FontFilesAreReadOnDemandWithinTheLimits) {
    const auto claims_all = [](std::span<const std::uint8_t>) { return true; };
    const auto claims_none = [](std::span<const std::uint8_t>) { return false; };
    const auto sfnt_start = [](std::span<const std::uint8_t> b) { return b.size() == 4 && b[0] == 0 && b[1] == 1; };
    for (const std::uint8_t first : {0, 7}) {
        std::vector<std::uint8_t> bytes(200001);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
        bytes[0] = first;
        bytes[1] = 1;
        const auto path = (dir / "font.bin").string();
        ASSERT_TRUE(image::write_file_replacing(path, bytes));
        const auto file = image::read_font_file(path, bytes.size(), claims_none, sfnt_start);
        ASSERT_EQ(file.has_value(), first == 0);  // unclaimed and not read on demand: refused
        if (file) {
            EXPECT_FALSE((*file)->is_complete());
            EXPECT_TRUE(std::ranges::equal((*file)->fetch(100000, 3).value(), std::span(bytes).subspan(100000, 3)));
            EXPECT_TRUE(std::ranges::equal((*file)->complete().value(), bytes));
        }
        const auto whole = image::read_font_file(path, bytes.size(), claims_all, sfnt_start).value();
        EXPECT_EQ(whole->is_complete(), first != 0);
        EXPECT_TRUE(std::ranges::equal(whole->complete().value(), bytes));
        EXPECT_FALSE(image::read_font_file(path, bytes.size() - 1, claims_all, sfnt_start));
    }
    const auto sparse = (dir / "sparse.ttf").string();
    std::ofstream(sparse, std::ios::binary).write("\0\1\0\0", 4);
    ASSERT_EQ(::truncate(sparse.c_str(), off_t{1} << 42), 0);
    EXPECT_EQ(image::read_font_file(sparse, 1 << 20, claims_all, sfnt_start).error().display(), "IO error: file too large");
}

TEST(Colour, ClampedParserTable) {
    struct Case {
        const char* text;
        color::Rgba8 want;
    };
    for (const Case c : {Case{"rgb(300,0,0)", {255, 0, 0, 255}}, Case{"rgb(10%,20%,30%)", {26, 51, 77, 255}},
                         Case{"#0000", {0, 0, 0, 0}}, Case{"rgba(1,2,3,4)", {1, 2, 3, 4}},
                         Case{"hsla(0,100%,50%,0.5)", {255, 0, 0, 128}}, Case{"hsl(0,100%,50%)", {255, 0, 0, 255}},
                         Case{"WHITE", {255, 255, 255, 255}}}) {
        EXPECT_EQ(color::parse_color_str(c.text), c.want) << c.text;
    }
    for (const char* bad : {"rgba(256,0,0,0)", "rgb(1.5,2,3)", "abc", "rgb(1%,2,3x)"}) {
        EXPECT_FALSE(color::parse_color_str(bad)) << bad;
    }
    EXPECT_TRUE(color::parse_color_str(std::string(100, ' ').replace(0, 3, "red")).error().message().starts_with(
        "unknown color specifier"));
    EXPECT_EQ(color::parse_color_str(std::string(101, 'a')).error().message(), "color specifier is too long");
}

TEST(Colour, GetcolorAndPaletteBuilding) {
    EXPECT_EQ(color::getcolor(255, 0, 0, 255, "L"), color::ModeColor(color::Grey{76}));
    EXPECT_EQ(color::getcolor(255, 0, 0, 255, "HSV"), color::ModeColor(color::Hsv{0, 255, 255}));
    EXPECT_EQ(color::getcolor(1, 2, 3, 4, "XYZ").error().kind(), VekErrorKind::KeyError);
    // Wide unclamped values wrap instead of overflowing.
    EXPECT_TRUE(color::getcolor(INT32_MAX, INT32_MAX, INT32_MAX, 0, "L"));

    std::vector<std::uint8_t> palette;
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(color::palette_getcolor_append(palette, i, 0, 0, 255, "RGB"), static_cast<std::size_t>(i));
    }
    EXPECT_EQ(color::palette_getcolor_append(palette, 3, 0, 0, 255, "RGB"), 3u);
    EXPECT_EQ(color::palette_getcolor_append(palette, 1, 2, 3, 255, "RGB").error(),
              "cannot allocate more than 256 colors");
    EXPECT_EQ(palette.size(), 768u);
    std::vector<std::uint8_t> rgba;
    EXPECT_EQ(color::palette_getcolor_append(rgba, 257, 2, 3, 9, "RGBA"), 0u);
    EXPECT_EQ(rgba, (std::vector<std::uint8_t>{1, 2, 3, 9}));
}

}  // namespace image_io_test
