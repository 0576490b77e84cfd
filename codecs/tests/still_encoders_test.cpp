// BMP, ICO and TIFF encoders: exact bytes, refusals, and round trips through our
// decoders and (when installed) libtiff's own tools.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "capabilities.hpp"
#include "codecs.hpp"
#include "codecs/bmp/encode.hpp"
#include "codecs/compression/zlib_ng.hpp"
#include "codecs/png/encode.hpp"
#include "codecs/ico/encode.hpp"
#include "codecs/tiff/encode.hpp"

namespace still_encoders_test {

namespace err = tarnwick::codecs::error;
namespace bmp = tarnwick::codecs::bmp::encode;
namespace ico = tarnwick::codecs::ico::encode;
namespace tiff = tarnwick::codecs::tiff::encode;
using tarnwick::types::DecodedImage;
using tarnwick::types::ImageFormat;
using tarnwick::types::ImageMode;
using tarnwick::types::ImagePalette;
using Bytes = std::vector<std::uint8_t>;

std::size_t row_bytes(ImageMode mode, std::uint32_t w) {
    return mode == ImageMode::L1 ? (w + 7) / 8 : std::size_t{w} * tarnwick::types::bytes_per_pixel(mode);
}

DecodedImage image(ImageMode mode, std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1) {
    DecodedImage im;
    im.width = w;
    im.height = h;
    im.mode = mode;
    im.color_type = tarnwick::types::required_color_type(mode);
    const std::size_t row = row_bytes(mode, w);
    im.pixels.resize(row * h);
    std::mt19937 rng(seed);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t i = 0; i < row; ++i)
            im.pixels[y * row + i] = static_cast<std::uint8_t>((i * 3 + y * 7) / 4 + rng() % 3);
    if (mode == ImageMode::L1 && w % 8 != 0) {
        const auto mask = static_cast<std::uint8_t>(0xFF << (8 - w % 8));
        for (std::size_t y = 0; y < h; ++y) im.pixels[y * row + row - 1] &= mask;
    }
    return im;
}

DecodedImage filled(ImageMode mode, std::uint32_t w, std::uint32_t h, Bytes pixels) {
    DecodedImage im = image(mode, w, h);
    im.pixels = std::move(pixels);
    return im;
}

std::uint32_t u32_at(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}
std::uint16_t u16_at(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }

DecodedImage decode(const Bytes& file, ImageFormat format) {
    auto r = tarnwick::codecs::decode_codec(file, format, nullptr);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? r->image : DecodedImage{};
}

// ---- BMP -------------------------------------------------------------------------------

TEST(BmpEncode, OneByOneRgbIsFiftyEightBytes) {
    const Bytes got = *bmp::encode(filled(ImageMode::Rgb8, 1, 1, {0x11, 0x22, 0x33}));
    const Bytes want = {'B',  'M',  58,   0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,  //
                        40,   0,    0,    0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0, 4, 0, 0, 0,
                        0xC4, 0x0E, 0,    0, 0xC4, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                        0x33, 0x22, 0x11, 0};
    EXPECT_EQ(got, want);
}

TEST(BmpEncode, LayoutsByMode) {
    struct Case {
        const char* name;
        DecodedImage im;
        std::uint16_t bits;
        std::uint32_t offset, file_size, colours;
    };
    DecodedImage p8 = filled(ImageMode::P8, 1, 1, {2});
    p8.palette = *ImagePalette::new_({1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 128});
    DecodedImage p8_bare = filled(ImageMode::P8, 1, 1, {200});
    const Case cases[] = {
        {"Rgba8", filled(ImageMode::Rgba8, 1, 1, {1, 2, 3, 4}), 32, 54, 58, 0},
        {"L1", filled(ImageMode::L1, 1, 1, {0x80}), 1, 62, 66, 2},
        {"L8", filled(ImageMode::L8, 3, 1, {5, 6, 7}), 8, 1078, 1082, 256},
        {"P8", p8, 8, 66, 70, 3},
        {"P8 without palette", p8_bare, 8, 1078, 1082, 256},
    };
    for (const Case& c : cases) {
        const Bytes b = *bmp::encode(c.im);
        EXPECT_EQ(u16_at(b, 28), c.bits) << c.name;
        EXPECT_EQ(u32_at(b, 10), c.offset) << c.name;
        EXPECT_EQ(u32_at(b, 2), c.file_size) << c.name;
        EXPECT_EQ(b.size(), c.file_size) << c.name;
        EXPECT_EQ(u32_at(b, 46), c.colours) << c.name;
        EXPECT_EQ(u32_at(b, 50), c.colours) << c.name;
    }
    const Bytes rgba = *bmp::encode(cases[0].im);
    EXPECT_EQ(Bytes(rgba.begin() + 54, rgba.end()), (Bytes{3, 2, 1, 4}));
    const Bytes l1 = *bmp::encode(cases[1].im);
    EXPECT_EQ(Bytes(l1.begin() + 54, l1.end()), (Bytes{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0x80, 0, 0, 0}));
    const Bytes l8 = *bmp::encode(cases[2].im);
    EXPECT_EQ(Bytes(l8.begin() + 54 + 4 * 200, l8.begin() + 58 + 4 * 200), (Bytes{200, 200, 200, 0}));
    const Bytes p = *bmp::encode(p8);
    EXPECT_EQ(Bytes(p.begin() + 54, p.end()), (Bytes{3, 2, 1, 0, 6, 5, 4, 0, 9, 8, 7, 0, 2, 0, 0, 0}));
}

TEST(BmpEncode, BottomRowFirstAndRoundTrip) {
    for (ImageMode mode : {ImageMode::L1, ImageMode::L8, ImageMode::Rgb8, ImageMode::Rgba8}) {
        const DecodedImage im = image(mode, 13, 5, 3);
        const Bytes b = *bmp::encode(im);
        const std::size_t stride = (b.size() - u32_at(b, 10)) / 5;
        const std::size_t row = row_bytes(mode, 13);
        // The first stored row is the last image row (pixel bytes as written for 8 bits).
        if (mode == ImageMode::L8 || mode == ImageMode::L1) {
            EXPECT_EQ(Bytes(b.begin() + u32_at(b, 10), b.begin() + u32_at(b, 10) + row),
                      Bytes(im.pixels.end() - row, im.pixels.end()));
        }
        EXPECT_EQ(stride % 4, 0u);
        const DecodedImage back = decode(b, ImageFormat::Bmp);
        if (mode == ImageMode::Rgba8) continue;  // the reader may take a 32-bit BI_RGB file as RGB
        EXPECT_EQ(back.mode, mode);
        EXPECT_EQ(back.pixels, im.pixels) << tarnwick::types::debug_name(mode);
    }
}

TEST(BmpEncode, Refusals) {
    struct Case {
        const char* name;
        DecodedImage im;
        err::CodecErrorKind kind;
        std::string text;
    };
    DecodedImage huge = image(ImageMode::Rgba8, 1, 1);
    huge.width = huge.height = 32768;  // 4 GiB of pixels that are not there: refused before validation
    DecodedImage wide = image(ImageMode::L8, 1, 1);
    wide.width = 1u << 31;
    DecodedImage short_buffer = image(ImageMode::Rgb8, 4, 4);
    short_buffer.pixels.pop_back();
    const Case cases[] = {
        {"La8", image(ImageMode::La8, 2, 2), err::CodecErrorKind::Unsupported, "BMP cannot encode mode La8"},
        {"Cmyk8", image(ImageMode::Cmyk8, 2, 2), err::CodecErrorKind::Unsupported, "BMP cannot encode mode Cmyk8"},
        {"L16", image(ImageMode::L16, 2, 2), err::CodecErrorKind::Unsupported, "BMP cannot encode mode L16"},
        {"32768 square", huge, err::CodecErrorKind::Dimensions, std::string(bmp::CONTAINER_LIMITS_MESSAGE)},
        {"2^31 wide", wide, err::CodecErrorKind::Dimensions, std::string(bmp::CONTAINER_LIMITS_MESSAGE)},
        {"short buffer", short_buffer, err::CodecErrorKind::Dimensions,
         "decoded dimensions and pixel byte length do not agree"},
    };
    for (const Case& c : cases) {
        const auto r = bmp::encode(c.im);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
        EXPECT_EQ(r.error().message, c.text) << c.name;
    }
    // The output limit counts the whole file.
    Bytes out;
    const auto limited = bmp::write_encoded(image(ImageMode::Rgb8, 1, 1), nullptr,
                                            bmp::EncodedOutputLimit{57, {}}, out);
    ASSERT_FALSE(limited.has_value());
    EXPECT_EQ(limited.error().kind, err::CodecErrorKind::LimitExceeded);
    EXPECT_EQ(*bmp::write_encoded(image(ImageMode::Rgb8, 1, 1), nullptr, bmp::EncodedOutputLimit{58, {}}, out), 58u);
}

TEST(BmpEncode, TokenFormWritesTheSameBytes) {
    const DecodedImage im = image(ImageMode::Rgb8, 2100, 3);
    err::WorkToken token;
    EXPECT_EQ(*bmp::encode_with_token(im, &token), *bmp::encode(im));
    // A checkpoint at the start, before the header, per row twice, and at pixels 1024 and 2048 of each row.
    EXPECT_EQ(*token.progress, 2u + 3u * 4u);
}

// ---- ICO -------------------------------------------------------------------------------

TEST(IcoEncode, BitmapEntries) {
    ico::IcoEncodeOptions o;
    o.bitmap_entries = true;
    const DecodedImage rgb = image(ImageMode::Rgb8, 10, 3);
    const Bytes f = *ico::encode_with_token(rgb, o, nullptr);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), (Bytes{0, 0, 1, 0, 1, 0}));
    EXPECT_EQ(Bytes(f.begin() + 6, f.begin() + 22),
              (Bytes{10, 3, 0, 0, 0, 0, 24, 0, 148, 0, 0, 0, 22, 0, 0, 0}));
    ASSERT_EQ(f.size(), 22u + 148u);
    EXPECT_EQ(u32_at(f, 22), 40u);
    EXPECT_EQ(u32_at(f, 22 + 8), 6u);     // colour plus mask rows
    EXPECT_EQ(u32_at(f, 22 + 20), 96u);   // colour rows only
    EXPECT_EQ(u32_at(f, 22 + 24), 3780u);
    // Bottom row first, B G R, two padding bytes; the AND mask is all zero.
    EXPECT_EQ(f[62], rgb.pixels[60 + 2]);
    EXPECT_EQ(f[62 + 2], rgb.pixels[60]);
    EXPECT_EQ(Bytes(f.begin() + 62 + 30, f.begin() + 62 + 32), (Bytes{0, 0}));
    EXPECT_EQ(Bytes(f.end() - 12, f.end()), Bytes(12, 0));

    const Bytes g = *ico::encode_with_token(image(ImageMode::Rgba8, 16, 16), o, nullptr);
    EXPECT_EQ(g.size(), 22u + 40u + 1024u);
    EXPECT_EQ(u16_at(g, 12), 32u);
    EXPECT_EQ(u32_at(g, 22 + 8), 32u);
    const DecodedImage back = decode(g, ImageFormat::Ico);
    EXPECT_EQ(back.pixels, image(ImageMode::Rgba8, 16, 16).pixels);
}

TEST(IcoEncode, PngEntriesAndSizes) {
    for (ImageMode mode : {ImageMode::L8, ImageMode::La8, ImageMode::P8, ImageMode::L16, ImageMode::Rgba8}) {
        DecodedImage im = image(mode, 256, 256);
        if (mode == ImageMode::P8) {
            for (auto& p : im.pixels) p %= 3;
            im.palette = *ImagePalette::new_({1, 2, 3, 4, 5, 6, 7, 8, 9}, {});
        }
        const Bytes f = *ico::encode_with_token(im, {}, nullptr);
        EXPECT_EQ(f[6], 0);
        EXPECT_EQ(f[7], 0);
        EXPECT_EQ(u16_at(f, 12), 32u);
        EXPECT_EQ(u32_at(f, 18), 22u);
        EXPECT_EQ(u32_at(f, 14), f.size() - 22);
        EXPECT_EQ(f[22 + 1], 'P');
        const Bytes png = *tarnwick::codecs::png::encode::encode(im, {});
        EXPECT_EQ(Bytes(f.begin() + 22, f.end()), png);
    }
    ico::IcoEncodeOptions same;
    same.sizes = {{16, 16}};
    EXPECT_TRUE(ico::encode_with_token(image(ImageMode::Rgb8, 16, 16), same, nullptr).has_value());
}

TEST(IcoEncode, Refusals) {
    struct Case {
        const char* name;
        DecodedImage im;
        std::vector<std::pair<std::uint16_t, std::uint16_t>> sizes;
        bool bitmap;
        err::CodecErrorKind kind;
        const char* text;
    };
    const Case cases[] = {
        {"257 wide", image(ImageMode::Rgb8, 257, 10), {{257, 10}}, false, err::CodecErrorKind::Dimensions,
         "ICO entries cannot exceed 256 by 256 pixels"},
        {"other size", image(ImageMode::Rgb8, 32, 32), {{16, 16}}, false, err::CodecErrorKind::Parameter,
         "ICO sizes must contain exactly the source dimensions"},
        {"two sizes", image(ImageMode::Rgb8, 16, 16), {{16, 16}, {32, 32}}, false, err::CodecErrorKind::Parameter,
         "ICO sizes must contain exactly one width-height pair"},
        {"Cmyk8 PNG", image(ImageMode::Cmyk8, 4, 4), {}, false, err::CodecErrorKind::Unsupported,
         "embedded ICO PNG encode: PNG cannot encode this image mode"},
        {"L8 bitmap", image(ImageMode::L8, 4, 4), {}, true, err::CodecErrorKind::Unsupported,
         "BMP-backed ICO cannot encode color type L8"},
        {"La8 bitmap", image(ImageMode::La8, 4, 4), {}, true, err::CodecErrorKind::Unsupported,
         "BMP-backed ICO cannot encode color type La8"},
    };
    for (const Case& c : cases) {
        ico::IcoEncodeOptions o;
        o.sizes = c.sizes;
        o.bitmap_entries = c.bitmap;
        const auto r = ico::encode_with_token(c.im, o, nullptr);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
        EXPECT_EQ(r.error().message, c.text) << c.name;
    }
    const auto zero = ico::encode_directory(0, 5, Bytes{}, 32, nullptr);
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().message, "ICO entry dimensions must be between 1 and 256");
}

// ---- TIFF ------------------------------------------------------------------------------

TEST(TiffEncode, OneByOneGrayIs123Bytes) {
    const Bytes got = *tiff::encode(filled(ImageMode::L8, 1, 1, {0x7F}), std::nullopt, 4);
    Bytes want = {'I', 'I', 0x2A, 0, 8, 0, 0, 0, 9, 0};
    const auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
        for (std::uint32_t v : {std::uint32_t{tag} | (std::uint32_t{type} << 16), 1u, value})
            for (int i = 0; i < 4; ++i) want.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    entry(256, 4, 1), entry(257, 4, 1), entry(258, 3, 8), entry(259, 3, 1), entry(262, 3, 1), entry(273, 4, 122);
    entry(278, 4, 1), entry(279, 4, 1), entry(284, 3, 1);
    for (int i = 0; i < 4; ++i) want.push_back(0);
    want.push_back(0x7F);
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.size(), 123u);
}

// Tag -> (type, count, value) of the one IFD.
struct Entry {
    std::uint16_t type;
    std::uint32_t count, value;
};
std::map<std::uint16_t, Entry> ifd_of(const Bytes& f) {
    std::map<std::uint16_t, Entry> m;
    const std::uint32_t at = u32_at(f, 4);
    const std::uint16_t n = u16_at(f, at);
    for (std::uint16_t i = 0; i < n; ++i) {
        const std::size_t e = at + 2 + 12u * i;
        m[u16_at(f, e)] = {u16_at(f, e + 2), u32_at(f, e + 4), u32_at(f, e + 8)};
    }
    EXPECT_EQ(u32_at(f, at + 2 + 12u * n), 0u);
    return m;
}

TEST(TiffEncode, EntriesByMode) {
    const Bytes l1 = *tiff::encode(image(ImageMode::L1, 1, 1), std::nullopt, 4);
    auto m = ifd_of(l1);
    EXPECT_EQ(m.size(), 8u);
    EXPECT_FALSE(m.contains(258));

    const Bytes rgb = *tiff::encode(image(ImageMode::Rgb8, 2, 2), std::nullopt, 4);
    m = ifd_of(rgb);
    EXPECT_EQ(m[258].count, 3u);
    EXPECT_EQ(m[258].value, 8u + 10 * 12 + 6);
    EXPECT_EQ(Bytes(rgb.begin() + m[258].value, rgb.begin() + m[258].value + 6), (Bytes{8, 0, 8, 0, 8, 0}));
    EXPECT_EQ(m[277].value, 3u);
    EXPECT_EQ(m[262].value, 2u);
    EXPECT_EQ(m[273].value, 8u + 126 + 6);

    const Bytes la = *tiff::encode(image(ImageMode::La8, 2, 2), std::nullopt, 4);
    m = ifd_of(la);
    EXPECT_EQ(m[258].count, 2u);
    EXPECT_EQ(m[258].value, 0x00080008u);
    EXPECT_EQ(m[338].value, 2u);

    for (auto [mode, format] : {std::pair{ImageMode::F32, 3u}, {ImageMode::I32, 2u}}) {
        m = ifd_of(*tiff::encode(image(mode, 3, 2), std::nullopt, 4));
        EXPECT_EQ(m[339].value, format);
        EXPECT_EQ(m[258].value, 32u);
    }
    EXPECT_EQ(ifd_of(*tiff::encode(image(ImageMode::Cmyk8, 3, 2), std::nullopt, 4))[262].value, 5u);
}

TEST(TiffEncode, LzwVectors) {
    EXPECT_EQ(*tiff::encode_lzw(Bytes{0x00}, nullptr), (Bytes{0x80, 0x00, 0x20, 0x20}));
    EXPECT_EQ(*tiff::encode_lzw(Bytes{7, 7, 7, 7}, nullptr), (Bytes{0x80, 0x01, 0xE0, 0x40, 0x78, 0x08}));
    EXPECT_TRUE(tiff::encode_lzw(Bytes{}, nullptr)->empty());
}

TEST(TiffEncode, PackBitsVectors) {
    struct Case {
        Bytes row, want;
    };
    const Case cases[] = {
        {{1, 2, 2, 3}, {3, 1, 2, 2, 3}},
        {{5, 5, 5}, {0xFE, 5}},
        {Bytes(130, 9), {0x81, 9, 0xFF, 9}},
        {{1, 1, 1, 2}, {0xFE, 1, 0, 2}},
        {{1, 2, 2}, {0, 1, 0xFF, 2}},  // a run of two at the end stays a run
    };
    for (const Case& c : cases) EXPECT_EQ(*tiff::encode_packbits(c.row, c.row.size(), nullptr), c.want);
    // Each row starts afresh; a literal closes at 128 bytes.
    EXPECT_EQ(*tiff::encode_packbits(Bytes{4, 4, 4, 4}, 2, nullptr), (Bytes{0xFF, 4, 0xFF, 4}));
    Bytes ramp(129);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint8_t>(i);
    const Bytes packed = *tiff::encode_packbits(ramp, ramp.size(), nullptr);
    ASSERT_EQ(packed.size(), 1u + 128 + 2);
    EXPECT_EQ(packed[0], 127);
    EXPECT_EQ(packed[129], 0);
}

TEST(TiffEncode, PredictorDifferencesWithLzwAndDeflateOnly) {
    const DecodedImage l8 = filled(ImageMode::L8, 3, 1, {10, 12, 15});
    const Bytes lzw = *tiff::encode(l8, true, 1);
    EXPECT_EQ(ifd_of(lzw)[317].value, 2u);
    const Bytes want = *tiff::encode_lzw(Bytes{10, 2, 3}, nullptr);
    EXPECT_EQ(Bytes(lzw.begin() + 8, lzw.begin() + 8 + want.size()), want);

    const DecodedImage l16 = filled(ImageMode::L16, 2, 1, {0x00, 0x01, 0xFF, 0x00});
    const Bytes deflated = *tiff::encode(l16, true, 2);
    auto m = ifd_of(deflated);
    EXPECT_EQ(m[317].value, 2u);
    const Bytes stream(deflated.begin() + 8, deflated.begin() + 8 + m[279].value);
    EXPECT_EQ(stream, tarnwick::codecs::compression::zlib_ng::compress_level6_repeated(Bytes{0, 1, 0xFF, 0xFF}, 4,
                                                                                        1, 16383));

    for (std::uint8_t compression : {0, 3, 4, 9}) {
        const Bytes with = *tiff::encode(l8, true, compression);
        EXPECT_EQ(with, *tiff::encode(l8, std::nullopt, compression)) << int{compression};
        EXPECT_FALSE(ifd_of(with).contains(317));
    }
    for (std::uint8_t compression : {0, 1}) {
        const auto r = tiff::encode(image(ImageMode::L1, 8, 1), true, compression);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "TIFF horizontal prediction is incompatible with this bit depth");
    }
}

TEST(TiffEncode, CompressedLayoutAndLimits) {
    // PackBits of one row 05 05 05 is 2 bytes: even, so the IFD follows at once; LZW of 00 is 4.
    const Bytes packed = *tiff::encode(filled(ImageMode::L8, 3, 1, {5, 5, 5}), std::nullopt, 3);
    EXPECT_EQ(u32_at(packed, 4), 10u);
    auto m = ifd_of(packed);
    EXPECT_EQ(m[256].type, 3u);
    EXPECT_EQ(m[273].value, 8u);
    EXPECT_EQ(m[279].value, 2u);
    EXPECT_EQ(m[259].value, 32773u);
    // An odd strip is padded with one zero byte.
    const Bytes odd = *tiff::encode(filled(ImageMode::L8, 4, 1, {1, 1, 1, 2}), std::nullopt, 3);
    m = ifd_of(odd);
    EXPECT_EQ(m[279].value, 4u);
    const Bytes odd3 = *tiff::encode(filled(ImageMode::L8, 3, 1, {1, 2, 3}), std::nullopt, 3);
    EXPECT_EQ(ifd_of(odd3)[279].value, 4u);
    const Bytes odd5 = *tiff::encode(filled(ImageMode::L8, 2, 1, {1, 2}), std::nullopt, 3);  // 00 01 ... = 3 bytes
    EXPECT_EQ(ifd_of(odd5)[279].value, 3u);
    EXPECT_EQ(u32_at(odd5, 4), 12u);
    EXPECT_EQ(odd5[11], 0);

    const DecodedImage wide = image(ImageMode::L8, 70000, 1);
    EXPECT_TRUE(tiff::encode(wide, std::nullopt, 0).has_value());
    for (std::uint8_t compression : {1, 2, 3}) {
        const auto r = tiff::encode(wide, std::nullopt, compression);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, err::CodecErrorKind::Dimensions);
        EXPECT_EQ(r.error().message, "compressed TIFF width exceeds format limits");
    }
    const auto tall = tiff::encode(image(ImageMode::L8, 1, 70000), std::nullopt, 1);
    EXPECT_EQ(tall.error().message, "compressed TIFF height exceeds format limits");
    for (ImageMode mode : {ImageMode::P8, ImageMode::La16, ImageMode::Rgb16, ImageMode::Rgba16, ImageMode::Rgb32F,
                           ImageMode::Rgba32F}) {
        DecodedImage im = image(mode, 2, 2);
        if (mode == ImageMode::P8) {
            for (auto& p : im.pixels) p = 0;
        }
        const auto r = tiff::encode(im, std::nullopt, 0);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "TIFF cannot encode this image mode") << tarnwick::types::debug_name(mode);
    }
}

TEST(TiffEncode, RoundTripsThroughOurDecoder) {
    for (ImageMode mode : {ImageMode::L1, ImageMode::L8, ImageMode::La8, ImageMode::Rgb8, ImageMode::Rgba8,
                           ImageMode::Cmyk8, ImageMode::L16, ImageMode::F32, ImageMode::I32}) {
        for (std::uint8_t compression : {0, 1, 2, 3}) {
            for (bool predictor : {false, true}) {
                if (predictor && mode == ImageMode::L1) continue;
                const DecodedImage im = image(mode, 37, 23, 5);
                const Bytes f = *tiff::encode(im, predictor, compression);
                const DecodedImage back = decode(f, ImageFormat::Tiff);
                EXPECT_EQ(back.mode, mode);
                EXPECT_EQ(back.pixels, im.pixels) << tarnwick::types::debug_name(mode) << " compression "
                                                  << int{compression} << (predictor ? " predictor" : "");
            }
        }
    }
    // A long LZW stream crosses table resets and width changes.
    DecodedImage big = image(ImageMode::Rgb8, 300, 200, 9);
    EXPECT_EQ(decode(*tiff::encode(big, std::nullopt, 1), ImageFormat::Tiff).pixels, big.pixels);
}

TEST(TiffEncode, TokenFormWritesTheSameBytes) {
    const DecodedImage im = image(ImageMode::Rgb8, 40, 30);
    for (std::uint8_t compression : {0, 1, 2, 3}) {
        err::WorkToken token;
        EXPECT_EQ(*tiff::encode_with_token(im, true, compression, &token), *tiff::encode(im, true, compression));
        EXPECT_GT(*token.progress, 2u);
    }
}

// libtiff's tools read every layout and compression we write.
TEST(TiffEncode, LibtiffToolsAcceptOurFiles) {
    if (std::system("tiffinfo -h >/dev/null 2>&1; command -v tiffinfo >/dev/null && command -v tiffdump >/dev/null") !=
        0) {
        GTEST_SKIP() << "libtiff-tools is not installed";
    }
    const auto dir = std::filesystem::temp_directory_path() /
                     ("tiff_encode_" + std::to_string(static_cast<unsigned long>(::getpid())));
    std::filesystem::create_directories(dir);
    int n = 0;
    for (ImageMode mode : {ImageMode::L1, ImageMode::L8, ImageMode::La8, ImageMode::Rgb8, ImageMode::Rgba8,
                           ImageMode::Cmyk8, ImageMode::L16, ImageMode::F32, ImageMode::I32}) {
        for (std::uint8_t compression : {0, 1, 2, 3}) {
            const bool predictor = mode != ImageMode::L1 && compression % 2 == 1;
            const Bytes f = *tiff::encode(image(mode, 41, 17, 2), predictor, compression);
            const auto path = dir / (std::to_string(n++) + ".tif");
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(f.data()),
                                                        static_cast<std::streamsize>(f.size()));
            const std::string p = "'" + path.string() + "'";
            // -D reads (decodes) the strip; any warning or error goes to stderr.
            const std::string cmd = "tiffinfo -D " + p + " >/dev/null 2>" + p + ".err && tiffdump " + p +
                                    " >/dev/null 2>>" + p + ".err && ! test -s " + p + ".err";
            EXPECT_EQ(std::system(cmd.c_str()), 0)
                << tarnwick::types::debug_name(mode) << " compression " << int{compression};
        }
    }
    std::filesystem::remove_all(dir);
}

// Encoders read pixels lent by the caller exactly as they read owned ones. The lent image's own
// vector holds other bytes of the same length, so an encoder reading it shows up as a difference.
TEST(BorrowedPixels, EveryEncoderWritesTheSameBytesAsFromOwnedPixels) {
    namespace caps = tarnwick::capabilities;
    const auto defaults = [](ImageFormat f) { return *caps::default_encode_options(f); };
    caps::JpegEncodeOptions progressive;
    progressive.progressive = true;
    caps::JpegEncodeOptions low_420;
    low_420.quality = 20;
    low_420.subsampling = caps::JpegSubsampling::Yuv420;
    caps::JpegEncodeOptions optimized_444;
    optimized_444.optimize = true;
    optimized_444.subsampling = caps::JpegSubsampling::Yuv444;
    std::vector<std::pair<ImageFormat, caps::EncodeOptions>> encoders{
        {ImageFormat::Png, defaults(ImageFormat::Png)},   {ImageFormat::Jpeg, defaults(ImageFormat::Jpeg)},
        {ImageFormat::Jpeg, progressive},                 {ImageFormat::Jpeg, low_420},
        {ImageFormat::Jpeg, optimized_444},               {ImageFormat::Gif, defaults(ImageFormat::Gif)},
        {ImageFormat::Bmp, defaults(ImageFormat::Bmp)},   {ImageFormat::Ico, defaults(ImageFormat::Ico)},
    };
    for (std::uint8_t compression = 0; compression <= 3; ++compression)
        for (bool predictor : {false, true})
            encoders.push_back({ImageFormat::Tiff, caps::TiffEncodeOptions{predictor, compression}});

    const std::vector<ImageMode> modes{ImageMode::L1,    ImageMode::P8,    ImageMode::L8,    ImageMode::La8,
                                       ImageMode::Rgb8,  ImageMode::Rgba8, ImageMode::Cmyk8, ImageMode::L16,
                                       ImageMode::La16,  ImageMode::Rgb16, ImageMode::Rgba16};
    int encoded = 0;
    for (const auto& [w, h] : {std::pair{13u, 9u}, std::pair{40u, 33u}}) {
        for (ImageMode mode : modes) {
            DecodedImage owned = image(mode, w, h, w + static_cast<std::uint32_t>(mode));
            if (mode == ImageMode::P8) {
                for (auto& v : owned.pixels) v %= 3;
                owned.palette = *ImagePalette::new_({1, 2, 3, 40, 50, 60, 200, 201, 202}, {0, 128});
            }
            const Bytes lent = owned.pixels;
            DecodedImage borrowed = owned;
            borrowed.borrowed = std::span<const std::uint8_t>(lent);
            for (auto& v : borrowed.pixels) v = static_cast<std::uint8_t>(v ^ 0x5A);
            if (mode == ImageMode::P8)
                for (auto& v : borrowed.pixels) v = 0;  // still a valid index, never the lent one
            for (const auto& [format, options] : encoders) {
                SCOPED_TRACE(std::string(tarnwick::types::display_name(format)) + " mode " +
                             std::to_string(static_cast<int>(mode)) + " " + std::to_string(w));
                const auto a = tarnwick::codecs::encode_format_with_token(owned, format, options, nullptr);
                const auto b = tarnwick::codecs::encode_format_with_token(borrowed, format, options, nullptr);
                ASSERT_EQ(a.has_value(), b.has_value());
                if (!a) {
                    EXPECT_EQ(a.error().display(), b.error().display());
                    continue;
                }
                EXPECT_EQ(*a, *b);
                ++encoded;
            }
        }
    }
    EXPECT_GT(encoded, 100);  // the table must reach the encoders, not only their refusals
}

TEST(BorrowedPixels, OwningCopiesTheViewAndValidationReadsIt) {
    const Bytes lent{1, 2, 3, 4, 5, 6};
    DecodedImage im = image(ImageMode::Rgb8, 2, 1);
    im.pixels.clear();
    im.borrowed = std::span<const std::uint8_t>(lent);
    EXPECT_TRUE(im.validate());
    EXPECT_EQ(im.pixel_bytes().data(), lent.data());
    Bytes& own = im.owned_pixels();
    EXPECT_EQ(own, lent);
    EXPECT_NE(own.data(), lent.data());
    EXPECT_FALSE(im.borrowed);
    own[0] = 9;
    EXPECT_EQ(lent[0], 1);
    EXPECT_EQ(im.pixel_bytes()[0], 9);

    im.borrowed = std::span<const std::uint8_t>(lent).first(5);
    EXPECT_FALSE(im.validate());
}

}  // namespace still_encoders_test
