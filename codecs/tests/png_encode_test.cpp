// The PNG encoder and the level-6 deflate writer: chunks, filters, blocks and reference streams.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "codecs/compression/crc32.hpp"
#include "codecs/compression/deflate.hpp"
#include "codecs/parallel.hpp"
#include "codecs/png/decode.hpp"
#include "codecs/png/encode.hpp"
#include "test_util.hpp"
#include "p8_golden_cases.hpp"

namespace png_encode_test {

namespace enc = tarnwick::codecs::png::encode;
namespace err = tarnwick::codecs::error;
using tarnwick::types::ColorType;
using tarnwick::types::DecodedImage;
using tarnwick::types::ImageMode;
using tarnwick::types::ImagePalette;
using Bytes = std::vector<std::uint8_t>;
using enc::FilterType;

// ---- Helpers -------------------------------------------------------------------------

std::size_t row_bytes(ImageMode mode, std::uint32_t w) {
    // L1 packs eight pixels to a byte and rounds up, so 9 pixels take 2 bytes. The result leaves
    // out the PNG filter byte, which is why callers that walk filtered rows add 1 for their
    // stride.
    return mode == ImageMode::L1 ? (w + 7) / 8 : std::size_t{w} * tarnwick::types::bytes_per_pixel(mode);
}

// A smooth picture with a little noise, so rows pick different filters.
DecodedImage make_image(ImageMode mode, std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1) {
    DecodedImage im;
    im.width = w;
    im.height = h;
    im.mode = mode;
    // The encoder refuses an image whose colour type does not match its mode, so this has to
    // follow any change of mode.
    im.color_type = tarnwick::types::required_color_type(mode);
    const std::size_t row = row_bytes(mode, w);
    im.pixels.resize(row * h);
    std::mt19937 rng(seed);
    // Each byte is a slope plus 0 to 3 of noise, cut to 8 bits: at row 2, byte 4 the slope is (12
    // + 10) / 2 = 11, so the result lies in 11..14. The generator is seeded by the caller, so the
    // same arguments give the same picture.
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t i = 0; i < row; ++i)
            im.pixels[y * row + i] = static_cast<std::uint8_t>((i * 3 + y * 5) / 2 + rng() % 4);
    // For a width of 9 one pixel is left in the last byte: 0xFF << 7 narrows to 0x80 and keeps
    // just the top bit. Multiples of 8 must skip this, because a shift by 8 would narrow to 0 and
    // wipe eight real pixels.
    if (mode == ImageMode::L1 && w % 8 != 0) {
        // Bits past the last pixel are zero, as a decoder leaves them.
        const auto mask = static_cast<std::uint8_t>(0xFF << (8 - w % 8));
        for (std::size_t y = 0; y < h; ++y) im.pixels[y * row + row - 1] &= mask;
    }
    // The palette has 200 entries, so the pixels are reduced modulo 200 to keep every index inside
    // it; the encoder refuses an index past the end.
    if (mode == ImageMode::P8) {
        Bytes rgb;
        // Entry e is (e, 255 - e, e * 7 modulo 256); entry 100 is (100, 155, 188), since 700 - 512
        // = 188.
        for (int e = 0; e < 200; ++e) rgb.insert(rgb.end(), {std::uint8_t(e), std::uint8_t(255 - e), std::uint8_t(e * 7)});
        for (auto& p : im.pixels) p = static_cast<std::uint8_t>(p % 200);
        // Five alphas for 200 colours: the alpha table may be shorter than the palette, and the
        // round-trip test expects it back at this same length.
        im.palette = ImagePalette{rgb, Bytes{0, 64, 128, 255, 7}};
    }
    return im;
}

// One PNG chunk as chunks_of reads it. The data holds the body alone; the length, type and CRC
// fields are stripped after checking.
struct Chunk {
    std::string type;
    Bytes data;
};

// Splits a file into chunks, checking the signature, every CRC and that IEND ends the file.
std::vector<Chunk> chunks_of(const Bytes& png) {
    std::vector<Chunk> out;
    // The size test comes first so that a short file is not read past its end. EXPECT is used
    // because the ASSERT macros return without a value and cannot stand in a function that returns
    // one.
    EXPECT_TRUE(png.size() >= 8 && std::equal(png.begin(), png.begin() + 8, tarnwick::codecs::png::decode::SIGNATURE.begin()));
    std::size_t pos = 8;
    // Twelve bytes is the smallest chunk: length, type and CRC of 4 bytes each around an empty
    // body. Fewer bytes than that end the loop, and the position check after it then reports them
    // as trailing data.
    while (pos + 12 <= png.size()) {
        const std::size_t len = (std::size_t{png[pos]} << 24) | (std::size_t{png[pos + 1]} << 16) |
                                (std::size_t{png[pos + 2]} << 8) | png[pos + 3];
        Chunk c;
        c.type.assign(png.begin() + static_cast<std::ptrdiff_t>(pos + 4), png.begin() + static_cast<std::ptrdiff_t>(pos + 8));
        // The CRC covers the type and the data but not the length field, so this span starts at
        // the type and is 4 + len long; the data begins 4 bytes into it.
        const auto body = std::span(png).subspan(pos + 4, 4 + len);
        c.data.assign(body.begin() + 4, body.end());
        // For an empty chunk at position 8 the CRC sits at 16 and the next chunk starts at 20.
        const auto crc_at = pos + 8 + len;
        const std::uint32_t crc = (std::uint32_t{png[crc_at]} << 24) | (std::uint32_t{png[crc_at + 1]} << 16) |
                                  (std::uint32_t{png[crc_at + 2]} << 8) | png[crc_at + 3];
        EXPECT_EQ(crc, tarnwick::codecs::compression::crc32::crc32(body)) << c.type;
        out.push_back(std::move(c));
        pos = crc_at + 4;
    }
    EXPECT_EQ(pos, png.size());
    EXPECT_TRUE(!out.empty() && out.back().type == "IEND");
    return out;
}

// Joins the chunk types with single spaces so that a test can compare the whole order as one
// string. Repeated types are kept, so a stream cut in two reads "IHDR IDAT IDAT IEND".
std::string order_of(const std::vector<Chunk>& chunks) {
    std::string s;
    for (const auto& c : chunks) s += (s.empty() ? "" : " ") + c.type;
    return s;
}

// One zlib stream may be split between IDAT chunks at any byte, so the bodies must be joined in
// file order before anything is inflated or inspected.
Bytes idat_payload(const std::vector<Chunk>& chunks) {
    Bytes z;
    for (const auto& c : chunks)
        if (c.type == "IDAT") z.insert(z.end(), c.data.begin(), c.data.end());
    return z;
}

// The filtered rows the file carries.
Bytes filtered_rows(const Bytes& png) {
    // Going through chunks_of means that the signature and every CRC are checked again on each
    // call.
    const Bytes z = idat_payload(chunks_of(png));
    // The limit of 1 << 30 caps the inflated size at 1 GiB; a failure is recorded and becomes an
    // empty result.
    auto r = tarnwick::codecs::compression::deflate::decompress_zlib_with_limit_and_token(z, 1u << 30, nullptr);
    EXPECT_TRUE(r.has_value());
    return r ? r->bytes : Bytes{};
}

// Returns the first byte of each row, which names its filter. The stride must be the row's bytes
// plus one for the filter byte; a stride of 0 would never advance, and a wrong one would pick
// pixel data instead.
std::vector<std::uint8_t> filter_bytes(const Bytes& png, std::size_t stride) {
    const Bytes rows = filtered_rows(png);
    std::vector<std::uint8_t> f;
    for (std::size_t at = 0; at < rows.size(); at += stride) f.push_back(rows[at]);
    return f;
}

// Encodes and records a test failure with the innermost error text if that fails. The caller then
// gets an empty vector and carries on, so later checks on the same file can fail as a consequence.
Bytes encode_ok(const DecodedImage& im, const enc::PngEncodeOptions& o = {}) {
    auto r = enc::encode(im, o);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().innermost().message);
    return r ? *r : Bytes{};
}

// Builds an image from literal rows, with the height taken from their number. Each row must hold
// exactly row_bytes(mode, w) bytes, otherwise the encoder refuses the image: one Rgba8 pixel needs
// a row of four bytes.
DecodedImage gray_rows(std::uint32_t w, const std::vector<Bytes>& rows, ImageMode mode = ImageMode::L8) {
    DecodedImage im;
    im.width = w;
    im.height = static_cast<std::uint32_t>(rows.size());
    im.mode = mode;
    im.color_type = tarnwick::types::required_color_type(mode);
    for (const auto& r : rows) im.pixels.insert(im.pixels.end(), r.begin(), r.end());
    return im;
}

// One image with its options. The name also becomes a file name inside a quoted shell command in
// the pngcheck test, so it must be unique and free of slashes and single quotes.
struct Sample {
    std::string name;
    DecodedImage image;
    enc::PngEncodeOptions options;
};

// Every mode the encoder accepts, at sizes that exercise the row edges, and the palette shapes.
std::vector<Sample> samples() {
    std::vector<Sample> out;
    const ImageMode modes[] = {ImageMode::L1,  ImageMode::P8,    ImageMode::L8, ImageMode::La8,
                               ImageMode::Rgb8, ImageMode::Rgba8, ImageMode::L16};
    // Widths 1 and 9 leave the last L1 byte partly used, while 64 fills whole bytes. With the
    // seven modes these five sizes give 35 samples.
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1}, {9, 3}, {1, 7}, {64, 65}, {300, 40}};
    std::uint32_t seed = 1;
    for (const ImageMode m : modes) {
        for (const auto& [w, h] : sizes) {
            // A new seed for each sample keeps the noise from repeating between them.
            out.push_back({std::string(tarnwick::types::debug_name(m)) + "_" + std::to_string(w) + "x" + std::to_string(h),
                           make_image(m, w, h, seed++), {}});
        }
    }
    // make_image gives every P8 image a palette, so the case without one has to remove it
    // afterwards.
    DecodedImage no_palette = make_image(ImageMode::P8, 20, 10);
    no_palette.palette.reset();
    out.push_back({"P8_no_palette", no_palette, {}});
    DecodedImage small = make_image(ImageMode::P8, 5, 4);
    small.palette = ImagePalette{Bytes{255, 0, 0, 0, 255, 0, 0, 0, 255}, Bytes{0, 128}};
    // The indices were made for 200 entries; modulo 3 brings them inside the three colours set
    // just above.
    for (auto& p : small.pixels) p %= 3;
    out.push_back({"P8_three_entries", small, {}});
    // The previous sample already holds its own copy, so clearing the alpha here changes only the
    // sample pushed next.
    small.palette->alpha.clear();
    out.push_back({"P8_no_alpha", small, {}});
    enc::PngEncodeOptions all;
    all.write_gama = all.write_srgb = all.write_phys = all.write_text = all.write_time = true;
    out.push_back({"Rgb8_ancillary", make_image(ImageMode::Rgb8, 17, 9), all});
    out.push_back({"P8_ancillary", make_image(ImageMode::P8, 17, 9), all});
    enc::PngEncodeOptions stored;
    stored.compression = enc::PngCompression::Level0;
    out.push_back({"Rgba8_level0", make_image(ImageMode::Rgba8, 200, 60), stored});
    return out;
}

// ---- Round trips ---------------------------------------------------------------------

TEST(PngEncode, EveryAcceptedModeRoundTripsThroughOurDecoder) {
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.name);
        const Bytes png = encode_ok(s.image, s.options);
        const auto chunks = chunks_of(png);
        // IHDR, IDAT and IEND are the least a file can have; stopping here protects the indexing
        // that follows.
        ASSERT_GE(chunks.size(), 3u);
        ASSERT_EQ(chunks[0].type, "IHDR");
        // The size formula agrees with the file.
        const auto len = enc::png_output_len(s.image, s.options, idat_payload(chunks).size());
        ASSERT_TRUE(len.has_value());
        // The formula is given the real length of the zlib stream, so this compares its count of
        // signature, headers, CRCs and optional chunks with the bytes written.
        EXPECT_EQ(*len, png.size());
        // Filter bytes stay within 0..4; indexed rows always use 0.
        const std::size_t stride = row_bytes(s.image.mode, s.image.width) + 1;
        const Bytes rows = filtered_rows(png);
        // This must hold before the loop below: with a different size the steps of one stride
        // would not land on filter bytes.
        ASSERT_EQ(rows.size(), stride * s.image.height);
        for (std::size_t at = 0; at < rows.size(); at += stride) {
            EXPECT_LE(rows[at], 4u);
            if (s.image.mode == ImageMode::P8) {
                EXPECT_EQ(rows[at], 0u);
            }
        }
        auto back = tarnwick::codecs::png::decode::decode(png, nullptr);
        ASSERT_TRUE(back.has_value()) << back.error().innermost().message;
        const DecodedImage& d = back->image;
        EXPECT_EQ(d.width, s.image.width);
        EXPECT_EQ(d.height, s.image.height);
        EXPECT_EQ(d.mode, s.image.mode);
        // For L16 this also shows that the byte order is restored, since the file holds the high
        // byte first and the image the low byte first.
        EXPECT_EQ(d.pixels, s.image.pixels);
        // An image without a palette is left out, because its file still carries a table of 256
        // entries and there is no original to compare it with.
        if (s.image.mode == ImageMode::P8 && s.image.palette) {
            ASSERT_TRUE(d.palette.has_value());
            EXPECT_EQ(d.palette->rgb, s.image.palette->rgb);
            EXPECT_EQ(d.palette->alpha, s.image.palette->alpha);
        }
    }
}

// Checks the 13 bytes of IHDR: width and height in four bytes each, bit depth, colour type, then
// three zeros for compression, filter method and interlace. The expected width fills one byte
// only, so the widths in the table must stay below 256.
TEST(PngEncode, HeaderFieldsAndChunkOrder) {
    struct Case {
        ImageMode mode;
        std::uint32_t w;
        std::uint8_t depth, color_type;
    };
    // The last column holds PNG's colour types: 0 gray, 2 RGB, 3 palette, 4 gray with alpha, 6
    // RGBA. L1 uses width 9 to show that the header counts pixels, not the 2 bytes they fill.
    const Case cases[] = {{ImageMode::L1, 9, 1, 0},   {ImageMode::P8, 3, 8, 3},   {ImageMode::L8, 3, 8, 0},
                          {ImageMode::La8, 3, 8, 4},  {ImageMode::Rgb8, 3, 8, 2}, {ImageMode::Rgba8, 3, 8, 6},
                          {ImageMode::L16, 3, 16, 0}};
    for (const auto& c : cases) {
        const auto chunks = chunks_of(encode_ok(make_image(c.mode, c.w, 2)));
        const Bytes want = {0, 0, 0, static_cast<std::uint8_t>(c.w), 0, 0, 0, 2, c.depth, c.color_type, 0, 0, 0};
        EXPECT_EQ(chunks[0].data, want) << tarnwick::types::debug_name(c.mode);
        // The tRNS chunk is expected because make_image gives its P8 palettes an alpha table.
        EXPECT_EQ(order_of(chunks), c.mode == ImageMode::P8 ? "IHDR PLTE tRNS IDAT IEND" : "IHDR IDAT IEND");
    }
    // The default stream is level 6.
    const Bytes z = idat_payload(chunks_of(encode_ok(make_image(ImageMode::Rgb8, 4, 4))));
    // 0x78 announces deflate with a 32 KiB window. The top two bits of 0x9C are 10, the zlib mark
    // for the default level, and its low bits make 0x789C a multiple of 31 as the format demands.
    EXPECT_EQ(z[0], 0x78);
    EXPECT_EQ(z[1], 0x9C);
}

// Pins the optional chunks byte for byte. PNG requires gAMA and sRGB to come before PLTE, and pHYs
// before IDAT, so the order is part of the file's validity and not just a habit of the writer.
TEST(PngEncode, AncillaryChunksHaveFixedContentsAndPlaces) {
    enc::PngEncodeOptions all;
    all.write_gama = all.write_srgb = all.write_phys = all.write_text = all.write_time = true;
    const auto p8 = chunks_of(encode_ok(make_image(ImageMode::P8, 4, 4), all));
    EXPECT_EQ(order_of(p8), "IHDR gAMA sRGB PLTE tRNS pHYs tEXt tIME IDAT IEND");
    // gAMA stores the gamma times 100000: 0xB18F is 45455, or 1 / 2.2.
    EXPECT_EQ(p8[1].data, (Bytes{0x00, 0x00, 0xB1, 0x8F}));
    EXPECT_EQ(p8[2].data, (Bytes{0x00}));
    // 0x0B13 is 2835 pixels per metre on both axes, about 72 per inch; the final 1 selects the
    // metre as the unit.
    EXPECT_EQ(p8[5].data, (Bytes{0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1}));
    const std::string text(p8[6].data.begin(), p8[6].data.end());
    // The length is given because the literal contains a NUL, the separator between keyword and
    // text, and the string would otherwise end there: 7 + 1 + 9 = 17 bytes.
    EXPECT_EQ(text, std::string("Comment\0zarvel-rs", 17));
    // The time is a constant and not read from the clock, so the same image and options give the
    // same file on every run.
    EXPECT_EQ(p8[7].data, (Bytes{0x07, 0xEA, 0x07, 0x04, 0x00, 0x00, 0x00}));
    enc::PngEncodeOptions some;
    some.write_srgb = some.write_time = true;
    EXPECT_EQ(order_of(chunks_of(encode_ok(make_image(ImageMode::La8, 4, 4), some))), "IHDR sRGB tIME IDAT IEND");
}

TEST(PngEncode, PaletteAndTransparency) {
    DecodedImage im = make_image(ImageMode::P8, 5, 4);
    // Indices 0..2 are valid for each palette in the table, so one image can serve all the cases.
    for (auto& p : im.pixels) p %= 3;
    struct Case {
        const char* name;
        std::optional<ImagePalette> palette;
        std::string order;
        std::size_t plte_len;
    };
    const Case cases[] = {
        {"none", std::nullopt, "IHDR PLTE IDAT IEND", 768},
        {"three entries, two alphas", ImagePalette{Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}, Bytes{0, 200}},
         "IHDR PLTE tRNS IDAT IEND", 9},
        {"empty alpha table", ImagePalette{Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}, Bytes{}}, "IHDR PLTE IDAT IEND", 9},
    };
    for (const auto& c : cases) {
        im.palette = c.palette;
        const auto chunks = chunks_of(encode_ok(im));
        EXPECT_EQ(order_of(chunks), c.order) << c.name;
        EXPECT_EQ(chunks[1].data.size(), c.plte_len) << c.name;
        // Without a palette the file still needs a PLTE chunk, and it gets 256 black entries, 768
        // zero bytes.
        if (!c.palette) {
            EXPECT_EQ(chunks[1].data, Bytes(768, 0));
        } else {
            EXPECT_EQ(chunks[1].data, c.palette->rgb);
            // Chunk 2 is tRNS only when there are alphas. An empty table writes no tRNS at all,
            // and chunk 2 is then IDAT.
            if (!c.palette->alpha.empty()) {
                EXPECT_EQ(chunks[2].data, c.palette->alpha);
            }
        }
    }
}

TEST(PngEncode, SixteenBitSamplesAreStoredHighByteFirst) {
    // L16 0x0102 and 0xA0B0, held least significant byte first.
    const DecodedImage im = gray_rows(2, {{0x02, 0x01, 0xB0, 0xA0}}, ImageMode::L16);
    const Bytes rows = filtered_rows(encode_ok(im));
    // Two samples of two bytes and the filter byte make 5.
    ASSERT_EQ(rows.size(), 5u);
    ASSERT_EQ(rows[0], 0u);  // None: 1 + 2 + 96 + 80 beats Sub's 1 + 2 + 97 + 82
    // The stored order can be read directly only because the row uses filter None; with another
    // filter these bytes would be differences. That is why the filter is asserted first.
    EXPECT_EQ(Bytes(rows.begin() + 1, rows.end()), (Bytes{0x01, 0x02, 0xA0, 0xB0}));
}

// ---- Filter selection ----------------------------------------------------------------

TEST(PngFilters, ScoreCountsSignedMagnitudes) {
    // A score reads each filtered byte as signed and adds up the magnitudes: 0x80 is -128 and
    // counts 128, 0x81 is -127 and counts 127, 0xFF is -1 and counts 1. The bytes sit on both
    // sides of the sign change.
    const Bytes row = {0x00, 0x01, 0x7F, 0x80, 0x81, 0xFF};
    EXPECT_EQ(*enc::filter_score(row, std::nullopt, 1, FilterType::None, nullptr), 0u + 1 + 127 + 128 + 127 + 1);
    // Sub: 0, 1, 0x7E, 1, 1, 0x7E.
    EXPECT_EQ(*enc::filter_score(row, std::nullopt, 1, FilterType::Sub, nullptr), 0u + 1 + 126 + 1 + 1 + 126);
    // On the first row Up equals None and Paeth equals Sub.
    for (std::size_t unit : {1u, 2u, 3u}) {
        // With no row above, the upper and upper-left neighbours count as 0. Up then subtracts
        // nothing, and Paeth's estimate equals the left neighbour, which makes it Sub.
        EXPECT_EQ(*enc::filter_score(row, std::nullopt, unit, FilterType::Up, nullptr),
                  *enc::filter_score(row, std::nullopt, unit, FilterType::None, nullptr));
        EXPECT_EQ(*enc::filter_score(row, std::nullopt, unit, FilterType::Paeth, nullptr),
                  *enc::filter_score(row, std::nullopt, unit, FilterType::Sub, nullptr));
    }
}

TEST(PngFilters, PredictorsMatchAReferenceModel) {
    // Every filter type against a direct transcription of the predictors, over
    // lengths that leave the 16-byte blocks a head and a tail, with and without a row above.
    std::mt19937 rng(5);
    for (std::size_t n : {1u, 15u, 37u, 100u}) {
        for (std::size_t unit : {1u, 2u, 3u, 4u}) {
            for (bool has_prev : {true, false}) {
                Bytes prev(n), row(n), got(n);
                // About a third of the bytes are forced to 0 or 255, so that wrapping differences
                // and Paeth ties turn up often instead of by luck.
                for (auto& b : prev) b = static_cast<std::uint8_t>(rng() % 3 == 0 ? 255 * (rng() & 1) : rng());
                for (auto& b : row) b = static_cast<std::uint8_t>(rng() % 3 == 0 ? 255 * (rng() & 1) : rng());
                // This is a view into prev, which has to outlive it; an empty optional stands for
                // the first row.
                std::optional<std::span<const std::uint8_t>> above;
                if (has_prev) above = std::span<const std::uint8_t>(prev);
                // The number t serves both as the filter type and as the index into pred below, so
                // the order of that array must follow the PNG filter numbers.
                for (int t = 0; t <= 4; ++t) {
                    SCOPED_TRACE("type " + std::to_string(t) + " unit " + std::to_string(unit) + " n " +
                                 std::to_string(n) + (has_prev ? "" : " first row"));
                    ASSERT_TRUE(enc::filter_row(row, above, unit, FilterType(t), got, nullptr));
                    std::uint64_t score = 0;
                    for (std::size_t i = 0; i < n; ++i) {
                        // The neighbours are left (a), above (b) and upper left (c). Those outside
                        // the picture count as 0, and "left" means one whole pixel back, unit
                        // bytes, not one byte.
                        const int a = i >= unit ? row[i - unit] : 0;
                        const int b = has_prev ? prev[i] : 0;
                        const int c = has_prev && i >= unit ? prev[i - unit] : 0;
                        // Paeth takes the neighbour nearest to a + b - c, with ties going to a,
                        // then b, then c. For a = 10, b = 20, c = 15 the estimate is 15, the
                        // distances are 5, 5 and 0, and c wins.
                        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                        const int paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                        // The sum for Average is formed in int and must not wrap at 8 bits: 200
                        // and 100 give 150, while a wrapped sum of 44 would give 22.
                        const int pred[] = {0, a, b, (a + b) / 2, paeth};
                        // The difference wraps modulo 256, so 10 - 250 = -240 is stored as 16; a
                        // decoder undoes it with the same wrapping addition.
                        const auto d = static_cast<std::uint8_t>(row[i] - pred[t]);
                        ASSERT_EQ(got[i], d) << "at " << i;
                        // The byte is widened to int before the absolute value, so that -128 can
                        // become 128.
                        score += static_cast<std::uint64_t>(std::abs(static_cast<int>(static_cast<std::int8_t>(d))));
                    }
                    EXPECT_EQ(*enc::filter_score(row, above, unit, FilterType(t), nullptr), score);
                }
            }
        }
    }
}

TEST(PngFilters, ChoicesFollowScoresAndTies) {
    struct Case {
        const char* name;
        DecodedImage image;
        std::vector<std::uint8_t> want;  // filter byte per row
    };
    // As a first row this scores 80 under Sub, 10 for each of its eight bytes.
    const Bytes ramp = {10, 20, 30, 40, 50, 60, 70, 80};
    // Each byte is 5 above the ramp, so after the ramp Up leaves eight fives, 40, while Sub leaves
    // 15 and seven tens, 85.
    Bytes ramp5 = ramp;
    for (auto& b : ramp5) b += 5;
    // Row 1 scores None 350, Sub 350, Up 100, Average 175, Paeth 50.
    const Bytes p0 = {50, 100, 0, 50, 50, 0};
    // p0 as a first row scores 250 under None and 300 under Sub, so it takes filter 0. p1 differs
    // from it only in its last two bytes, where Paeth predicts the final 50 exactly and Up does
    // not.
    const Bytes p1 = {50, 100, 0, 50, 100, 50};
    // A filter replaces the current best only with a strictly lower score, so ties keep the one
    // scored earlier. In the last case, row 2 scores 62 under None (200 counts as 56) and 86 under
    // Up, hence its 0.
    const Case cases[] = {
        {"all-zero rows score 0 under None", gray_rows(8, {Bytes(8, 0), Bytes(8, 0)}), {0, 0}},
        // Row 0: Sub 80 beats None 360 (Up ties None, Paeth ties Sub). Row 1 repeats row 0: Up 0.
        // Row 2: Up 40 ties Paeth 40; Up was scored first.
        {"ramp, repeat, shifted", gray_rows(8, {ramp, ramp, ramp5}), {1, 2, 2}},
        {"paeth", gray_rows(6, {p0, p1}), {0, 4}},
        // One-pixel-wide RGBA: Sub ties None and Paeth ties Up on every row.
        {"one pixel wide", gray_rows(1, {{9, 9, 9, 9}, {9, 9, 9, 9}, {200, 1, 2, 3}}, ImageMode::Rgba8), {0, 2, 0}},
    };
    for (const auto& c : cases) {
        const std::size_t stride = row_bytes(c.image.mode, c.image.width) + 1;
        EXPECT_EQ(filter_bytes(encode_ok(c.image), stride), c.want) << c.name;
    }
}

TEST(PngFilters, AverageIsNotACandidateWithoutOptimize) {
    // Row 1 is the mean of its left neighbour and the row above: Average would score 0.
    const Bytes r0 = {0, 40, 80, 120, 160, 200, 240, 20};
    Bytes r1(8);
    int left = 0;
    // Each byte repeats the Average predictor on the byte just made: 0, then (0 + 40) / 2 = 20,
    // then (20 + 80) / 2 = 50. The chained assignment narrows to a byte before it becomes the next
    // left neighbour, as it will in the filter.
    for (std::size_t i = 0; i < 8; ++i) left = r1[i] = static_cast<std::uint8_t>((left + r0[i]) / 2);
    const DecodedImage im = gray_rows(8, {r0, r1});
    const std::span<const std::uint8_t> prev(r0);
    const std::uint64_t avg = *enc::filter_score(r1, prev, 1, FilterType::Average, nullptr);
    EXPECT_EQ(avg, 0u);
    // The four candidates must all score above 0; if one tied, the choice below would prove
    // nothing about Average being left out.
    for (FilterType f : {FilterType::None, FilterType::Sub, FilterType::Up, FilterType::Paeth})
        EXPECT_GT(*enc::filter_score(r1, prev, 1, f, nullptr), avg);
    const auto f = filter_bytes(encode_ok(im), 9);
    ASSERT_EQ(f.size(), 2u);
    // Only row 1 was built to favour Average, so only its filter byte is tested, and any of the
    // other types is accepted.
    EXPECT_NE(f[1], 3u);
}

// ---- Levels, refusals and limits ---------------------------------------------------------

TEST(PngEncode, CompressionLevelSelection) {
    const DecodedImage im = make_image(ImageMode::Rgb8, 30, 20);
    struct Case {
        std::optional<enc::PngCompression> selector;
        std::uint8_t explicit_level;
        std::uint8_t header1;  // second zlib header byte: 01 level 0, 9C level 6
    };
    // The numeric level counts only with the Explicit selector: Level6 paired with level 0 still
    // gives 0x9C, and no selector at all means level 6.
    for (const auto& c : {Case{std::nullopt, 0, 0x9C}, Case{enc::PngCompression::Level0, 0, 0x01},
                          Case{enc::PngCompression::Level6, 0, 0x9C}, Case{enc::PngCompression::Explicit, 0, 0x01},
                          Case{enc::PngCompression::Explicit, 6, 0x9C}}) {
        enc::PngEncodeOptions o;
        o.compression = c.selector;
        o.compression_level = c.explicit_level;
        const Bytes png = encode_ok(im, o);
        EXPECT_EQ(idat_payload(chunks_of(png))[1], c.header1);
        EXPECT_EQ(tarnwick::codecs::png::decode::decode(png, nullptr)->image.pixels, im.pixels);
    }
    // Optimize means level 9 whatever the selector says.
    enc::PngEncodeOptions o;
    o.optimize = true;
    o.compression = enc::PngCompression::Level0;
    const Bytes optimized = encode_ok(im, o);
    // The top two bits of 0xDA are 11, zlib's mark for its strongest setting, although the
    // selector asks for level 0.
    EXPECT_EQ(idat_payload(chunks_of(optimized))[1], 0xDA);
    EXPECT_EQ(tarnwick::codecs::png::decode::decode(optimized, nullptr)->image.pixels, im.pixels);
    o.optimize = false;
    // With optimize off the same options fall back to their selector, which shows that the
    // override does not stick.
    EXPECT_EQ(idat_payload(chunks_of(encode_ok(im, o)))[1], 0x01);
}

TEST(PngEncode, RefusalsCarryExactTexts) {
    struct Case {
        const char* name;
        DecodedImage image;
        enc::PngEncodeOptions options;
        err::CodecErrorKind kind;
        const char* text;
    };
    std::vector<Case> cases;
    for (ImageMode m : {ImageMode::Cmyk8, ImageMode::La16, ImageMode::Rgb16, ImageMode::Rgba16, ImageMode::Rgb32F,
                        ImageMode::Rgba32F, ImageMode::F32, ImageMode::I32}) {
        cases.push_back({tarnwick::types::debug_name(m).data(), make_image(m, 3, 2), {}, err::CodecErrorKind::Unsupported,
                         "PNG cannot encode this image mode"});
    }
    DecodedImage zero = make_image(ImageMode::L8, 3, 2);
    // The width is cleared after the pixels were made, so their length no longer agrees with the
    // dimensions.
    zero.width = 0;
    cases.push_back({"zero width", zero, {}, err::CodecErrorKind::Dimensions,
                     "decoded dimensions and pixel byte length do not agree"});
    DecodedImage short_pixels = make_image(ImageMode::Rgb8, 3, 2);
    // Three Rgb8 pixels by two rows need 18 bytes; this leaves 17.
    short_pixels.pixels.pop_back();
    cases.push_back({"short pixels", short_pixels, {}, err::CodecErrorKind::Dimensions,
                     "decoded dimensions and pixel byte length do not agree"});
    DecodedImage wrong_type = make_image(ImageMode::Rgb8, 3, 2);
    wrong_type.color_type = ColorType::Rgba8;
    cases.push_back({"colour type", wrong_type, {}, err::CodecErrorKind::Parameter,
                     "decoded color type does not match its byte mode"});
    DecodedImage palette_on_l = make_image(ImageMode::L8, 3, 2);
    palette_on_l.palette = ImagePalette{Bytes{1, 2, 3}, {}};
    cases.push_back({"palette on L8", palette_on_l, {}, err::CodecErrorKind::Parameter,
                     "only indexed images may carry a palette"});
    DecodedImage index_out = make_image(ImageMode::P8, 3, 2);
    index_out.palette = ImagePalette{Bytes{1, 2, 3, 4, 5, 6}, {}};
    // Two colours allow indices 0 and 1, so 2 is the first value outside. Setting it by hand
    // guarantees a bad index whatever the noise produced.
    index_out.pixels[4] = 2;
    cases.push_back({"index outside palette", index_out, {}, err::CodecErrorKind::Parameter,
                     "palette index is outside the retained palette"});
    // A PNG header holds at most 2^31 - 1 in either dimension.
    for (const auto& [w, h] : {std::pair{0x80000000u, 1u}, std::pair{1u, 0xFFFFFFFFu}}) {
        // This image has no pixels at all, yet the expected text names the PNG limit. The check on
        // the dimensions therefore has to come before the one on the pixel length, and a test
        // needs no gigabytes to reach it.
        DecodedImage huge;
        huge.width = w;
        huge.height = h;
        huge.mode = ImageMode::L1;
        cases.push_back({"beyond 2^31 - 1", huge, {}, err::CodecErrorKind::Dimensions,
                         "PNG width and height must not exceed 2147483647"});
    }
    enc::PngEncodeOptions level10;
    level10.compression = enc::PngCompression::Explicit;
    level10.compression_level = 10;
    // The text comes with the prefix of a compression error, but the refusal must still happen
    // before the PNG signature is written, as the loop below checks for all the cases.
    cases.push_back({"level 10", make_image(ImageMode::L8, 3, 2), level10, err::CodecErrorKind::Parameter,
                     "invalid compression input: compression level is outside 0..=9"});
    for (const auto& c : cases) {
        // A marker byte already in the output: it must be the only content after a refusal, so
        // neither a partial write nor a clearing of the buffer goes unnoticed.
        Bytes out = {0xAA};
        const auto r = enc::write_encoded(c.image, c.options, nullptr, std::nullopt, out);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
        EXPECT_EQ(r.error().message, c.text) << c.name;
        EXPECT_EQ(out, Bytes{0xAA}) << c.name << ": nothing is written before the refusal";
        EXPECT_FALSE(enc::encode(c.image, c.options).has_value());
    }
}

TEST(PngEncode, OutputLimitAllowsExactlyTheSize) {
    const DecodedImage im = make_image(ImageMode::Rgba8, 20, 10);
    const Bytes png = encode_ok(im);
    // The limit equals the file size alone and still passes with three bytes in the buffer, so it
    // counts what this call adds and not the buffer's total.
    Bytes out = {1, 2, 3};
    const enc::EncodedOutputLimit exact{png.size(), tarnwick::capabilities::CodecOperation::StillEncode};
    const auto ok = enc::write_encoded(im, {}, nullptr, exact, out);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, png.size());
    EXPECT_EQ(Bytes(out.begin() + 3, out.end()), png);  // appended after what was there

    Bytes none;
    const enc::EncodedOutputLimit tight{png.size() - 1, tarnwick::capabilities::CodecOperation::StillEncode};
    const auto r = enc::write_encoded(im, {}, nullptr, tight, none);
    ASSERT_FALSE(r.has_value());
    // The kind is asserted before the limit details are read, because the optional is dereferenced
    // on the next line.
    ASSERT_EQ(r.error().kind, err::CodecErrorKind::LimitExceeded);
    const auto& e = *r.error().limit;
    EXPECT_EQ(e.kind, tarnwick::types::error::ImageErrorKind::LimitExceeded);
    EXPECT_EQ(e.format, tarnwick::types::ImageFormat::Png);
    EXPECT_EQ(e.resource, tarnwick::types::error::ResourceLimit::EncodedOutputBytes);
    EXPECT_EQ(e.maximum, png.size() - 1);
    // The error reports the full size the file would have had, so a caller can tell how large a
    // limit would do.
    EXPECT_EQ(e.observed, png.size());
    EXPECT_TRUE(none.empty());
}

TEST(PngEncode, OutputLengthFormula) {
    DecodedImage p8 = make_image(ImageMode::P8, 4, 4);
    // Nine colour bytes make a PLTE chunk of 12 + 9 = 21 bytes, and two alphas a tRNS chunk of 12
    // + 2 = 14.
    p8.palette = ImagePalette{Bytes(9, 1), Bytes{5, 6}};
    DecodedImage bare = p8;
    bare.palette.reset();
    const DecodedImage rgb = make_image(ImageMode::Rgb8, 4, 4);
    enc::PngEncodeOptions all;
    all.write_gama = all.write_srgb = all.write_phys = all.write_text = all.write_time = true;
    // The most data one IDAT chunk takes here. The next byte needs a second chunk, so the overhead
    // rises from 12 to 24.
    constexpr std::uint64_t piece = 0xFFFFFFFF;
    struct Case {
        const DecodedImage* image;
        enc::PngEncodeOptions options;
        std::uint64_t zlib_len, want;
    };
    // Each sum starts with 33, the 8-byte signature and IHDR's 12 + 13, and ends with 12 for the
    // empty IEND. A stream of 10 bytes adds 22. The five optional chunks add 16, 13, 21, 29 and
    // 19, and the missing palette 768 + 12 = 780.
    const Case cases[] = {
        {&rgb, {}, 10, 33 + 22 + 12},
        {&rgb, all, 10, 33 + 16 + 13 + 21 + 29 + 19 + 22 + 12},
        {&p8, {}, 10, 33 + 21 + 14 + 22 + 12},
        {&bare, {}, 10, 33 + 780 + 22 + 12},
        {&rgb, {}, piece, 33 + piece + 12 + 12},
        {&rgb, {}, piece + 1, 33 + piece + 1 + 24 + 12},
    };
    // Only a length is passed in, never a stream, so the cases near 4 GiB need no memory.
    for (const auto& c : cases) EXPECT_EQ(*enc::png_output_len(*c.image, c.options, c.zlib_len), c.want);
    // The signature, IHDR and IEND alone add 45, more than the 40 left below the maximum, so the
    // sum must be reported as an overflow and not wrap to a small size.
    const auto over = enc::png_output_len(rgb, {}, std::numeric_limits<std::uint64_t>::max() - 40);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind, err::CodecErrorKind::Dimensions);
    EXPECT_EQ(over.error().message, "PNG output length overflows");
    EXPECT_FALSE(enc::add_chunk_len(std::numeric_limits<std::uint64_t>::max(), 1).has_value());
    // Reaching the maximum exactly is still allowed; the overflow begins one past it.
    EXPECT_EQ(*enc::add_chunk_len(std::numeric_limits<std::uint64_t>::max() - 1, 1),
              std::numeric_limits<std::uint64_t>::max());
}

// ---- Token form ---------------------------------------------------------------------------

TEST(PngEncode, TokenFormWritesTheSameFileAndStopsAtTheBudget) {
    for (const ImageMode m : {ImageMode::P8, ImageMode::Rgb8, ImageMode::L16}) {
        SCOPED_TRACE(tarnwick::types::debug_name(m));
        const DecodedImage im = make_image(m, 1500, 12);  // rows longer than 1024 bytes
        const Bytes plain = encode_ok(im);
        err::WorkToken token;
        EXPECT_EQ(*enc::encode_with_token(im, {}, &token), plain);
        // The first run has no budget and serves to measure the work. The count must be
        // repeatable, since the budgets below are taken from it exactly.
        const std::uint64_t n = *token.progress;
        auto limited = [](std::uint64_t budget) {
            return *tarnwick::work_budget_token(budget, tarnwick::types::error::ResourceLimit::EncodeWorkUnits);
        };
        // A budget equal to the measured work is enough: the failure comes on going past it, not
        // on reaching it.
        err::WorkToken enough = limited(n);
        EXPECT_EQ(*enc::encode_with_token(im, {}, &enough), plain);
        err::WorkToken short_by_one = limited(n - 1);
        const auto r = enc::encode_with_token(im, {}, &short_by_one);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, err::CodecErrorKind::WorkBudgetExceeded);
        // The observed amount includes the step that broke the budget, so it is one more than the
        // n - 1 allowed.
        EXPECT_EQ(r.error().observed, n);
        // Cancellation is set before the call, so the encoder has to notice it at one of its
        // checkpoints and report it as its own kind, apart from a spent budget.
        err::WorkToken cancel;
        *cancel.cancel = true;
        EXPECT_EQ(enc::encode_with_token(im, {}, &cancel).error().kind, err::CodecErrorKind::Cancelled);
    }
}

// ---- Reference streams ---------------------------------------------------------------------

class PngP8Reference : public ::testing::TestWithParam<tarnwick::test::p8::Golden> {};

// Encodes a generated index image and compares the zlib stream with the stored one byte for byte.
// Any change to match finding, block splitting or Huffman coding shows up here, even if the output
// would still inflate correctly.
TEST_P(PngP8Reference, IdatPayloadMatches) {
    namespace p8 = tarnwick::test::p8;
    const p8::Golden& g = GetParam();
    DecodedImage im;
    im.width = static_cast<std::uint32_t>(g.w);
    im.height = static_cast<std::uint32_t>(g.h);
    im.mode = ImageMode::P8;
    im.color_type = ColorType::L8;
    // No palette is set, so the file gets the full table of 256 entries and pixel values up to 255
    // are accepted.
    im.pixels = p8::make_image(g.kind, g.w, g.h, g.seed);
    const Bytes got = idat_payload(chunks_of(encode_ok(im)));
    const Bytes want = p8::unhex(g.hex);
    // The last four bytes of a zlib stream are the Adler-32 of the uncompressed data. If they
    // differ, the image or its filtered rows differ, and comparing the compressed bytes would only
    // mislead.
    ASSERT_EQ(p8::hex(std::span(got).last(4)), p8::hex(std::span(want).last(4))) << "input differs";
    std::optional<std::size_t> known;
    for (const auto& k : p8::KNOWN_DIVERGENCES)
        if (k.name == g.name) known = k.first_diff;
    // Without a listed divergence the whole stream must match; hex strings make the failure
    // message readable.
    if (!known) {
        EXPECT_EQ(p8::hex(got), p8::hex(want));
        return;
    }
    // Where the engine knowingly departs from the reference, it departs at the same byte.
    ASSERT_NE(got, want) << g.name << " now matches the reference";
    // The form with both end iterators stops at the shorter stream, so streams of different
    // lengths are handled.
    const auto at = static_cast<std::size_t>(std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first -
                                             got.begin());
    // The position is pinned as well, so a new difference that appears earlier in the stream is
    // not hidden by the known one.
    EXPECT_EQ(at, *known);
}

// The golden's name becomes the test's name, and GoogleTest accepts only letters, digits and
// underscores there and no duplicates.
INSTANTIATE_TEST_SUITE_P(Goldens, PngP8Reference, ::testing::ValuesIn(tarnwick::test::p8::GOLDENS),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- An independent checker --------------------------------------------------------------

TEST(PngEncode, PngcheckAndPythonZlibAcceptEveryFileWeWrite) {
    if (std::system("command -v pngcheck >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "pngcheck is not installed (Debian package pngcheck); files not checked";
    }
    // The process id keeps test runs that go on at the same time out of each other's directories.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("png_encode_test_" + std::to_string(static_cast<unsigned long>(::getpid())));
    std::filesystem::create_directories(dir);
    std::string cmd = "pngcheck -q";
    std::vector<Sample> all = samples();
    for (const auto& g : tarnwick::test::p8::GOLDENS) {
        DecodedImage im;
        im.width = static_cast<std::uint32_t>(g.w);
        im.height = static_cast<std::uint32_t>(g.h);
        im.mode = ImageMode::P8;
        im.pixels = tarnwick::test::p8::make_image(g.kind, g.w, g.h, g.seed);
        all.push_back({g.name, im, {}});
    }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before another program reads it.
    auto write = [](const std::filesystem::path& path, const Bytes& b) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    };
    for (const Sample& s : all) {
        const Bytes png = encode_ok(s.image, s.options);
        const auto path = dir / (s.name + ".png");
        write(path, png);
        // The IDAT stream and the rows it must inflate to, for Python's zlib below.
        write(dir / (s.name + ".z"), idat_payload(chunks_of(png)));
        // These rows come from our own inflater, so Python's comparison checks that decoder
        // together with the compressor.
        write(dir / (s.name + ".rows"), filtered_rows(png));
        cmd += " '" + path.string() + "'";
    }
    // All the files go to a single pngcheck run, and one rejected file is enough to make the exit
    // status non-zero.
    const int rc = std::system(cmd.c_str());  // -q prints only the files it rejects
    EXPECT_EQ(rc, 0) << "pngcheck rejected a file";
    if (std::system("python3 -c 'import zlib' >/dev/null 2>&1") == 0) {
        // The script pairs each .z file with the .rows file of the same stem, prints the names
        // that disagree and exits with 1 if there are any. The directory is passed as an argument,
        // so no path has to be quoted inside the Python code.
        const std::string py =
            "python3 -c \"import sys, zlib, pathlib\n"
            "bad = [z.name for z in pathlib.Path(sys.argv[1]).glob('*.z')\n"
            "       if zlib.decompress(z.read_bytes()) != z.with_suffix('.rows').read_bytes()]\n"
            "print(*bad); sys.exit(1 if bad else 0)\" '" +
            dir.string() + "'";
        EXPECT_EQ(std::system(py.c_str()), 0) << "Python's zlib disagrees on an IDAT stream";
    }
    // The checks above are EXPECTs and do not leave the test, so the directory is removed even
    // after a rejected file.
    std::filesystem::remove_all(dir);
}

// ---- Bands and streaming ----------------------------------------------------------------

// The file as a whole-image encoder writes it: every row filtered first, one
// zlib stream over all of them, then the chunks, IDAT cut every max_idat bytes.
Bytes whole_image_png(const DecodedImage& im, const enc::PngEncodeOptions& o, std::uint8_t level,
                      std::size_t max_idat) {
    // A copy, because L16 samples must be swapped to high byte first before filtering: the scores
    // and differences are taken over the bytes as the file holds them.
    Bytes px = im.pixels;
    if (im.mode == ImageMode::L16)
        for (std::size_t i = 0; i + 1 < px.size(); i += 2) std::swap(px[i], px[i + 1]);
    const std::size_t row = row_bytes(im.mode, im.width);
    // The filter distance in whole bytes. PNG uses 1 when a pixel is smaller than a byte, as in
    // L1.
    const std::size_t unit = std::max<std::size_t>(1, tarnwick::types::bytes_per_pixel(im.mode));
    const bool adaptive = im.mode != ImageMode::P8;
    Bytes rows;
    for (std::size_t y = 0; y < im.height; ++y) {
        // Both this view and the one of the row above point at unfiltered pixels. The predictors
        // work on original bytes, so the filtered output goes to a separate buffer.
        const std::span<const std::uint8_t> r(px.data() + y * row, row);
        std::optional<std::span<const std::uint8_t>> prev;
        if (y != 0) prev = std::span<const std::uint8_t>(px.data() + (y - 1) * row, row);
        FilterType best = FilterType::None;
        if (adaptive) {
            std::uint64_t best_score = *enc::filter_score(r, prev, unit, FilterType::None, nullptr);
            // The order matters for ties: with the strict comparison None beats Up, Up beats Sub
            // and Sub beats Paeth. It has to match the encoder's order, or rows with equal scores
            // would give a different file.
            for (const FilterType f : {FilterType::Up, FilterType::Sub, FilterType::Paeth}) {
                const std::uint64_t s = *enc::filter_score(r, prev, unit, f, nullptr);
                if (s < best_score) best_score = s, best = f;
            }
        }
        Bytes out(row);
        EXPECT_TRUE(enc::filter_row(r, prev, unit, best, out, nullptr).has_value());
        rows.push_back(static_cast<std::uint8_t>(best));
        rows.insert(rows.end(), out.begin(), out.end());
    }
    // The stride passed is row + 1 because each row now starts with its filter byte.
    const Bytes z = *tarnwick::codecs::compression::deflate::compress_zlib_png_repeated(rows, row + 1, im.height, level);
    Bytes png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    std::uint64_t count = 0;
    // Width and height are written high byte first. The final colour type of 0 serves the gray
    // modes L1, L8 and L16 that the band tests pass in.
    const std::array<std::uint8_t, 13> ihdr = {
        static_cast<std::uint8_t>(im.width >> 24), static_cast<std::uint8_t>(im.width >> 16),
        static_cast<std::uint8_t>(im.width >> 8), static_cast<std::uint8_t>(im.width),
        static_cast<std::uint8_t>(im.height >> 24), static_cast<std::uint8_t>(im.height >> 16),
        static_cast<std::uint8_t>(im.height >> 8), static_cast<std::uint8_t>(im.height),
        static_cast<std::uint8_t>(im.mode == ImageMode::L1 ? 1 : im.mode == ImageMode::L16 ? 16 : 8),
        static_cast<std::uint8_t>(im.mode == ImageMode::Rgb8    ? 2
                                  : im.mode == ImageMode::P8    ? 3
                                  : im.mode == ImageMode::Rgba8 ? 6
                                                                : 0),
        0, 0, 0};
    constexpr std::array<std::uint8_t, 4> IHDR = {'I', 'H', 'D', 'R'}, IDAT = {'I', 'D', 'A', 'T'},
                                          IEND = {'I', 'E', 'N', 'D'}, PLTE = {'P', 'L', 'T', 'E'};
    EXPECT_TRUE(enc::write_chunk(IHDR, ihdr, nullptr, png, count).has_value());
    EXPECT_TRUE(enc::write_requested_ancillary_chunks(o, enc::AncillaryGroup::BeforePalette, nullptr, png, count));
    if (im.mode == ImageMode::P8) {
        constexpr std::array<std::uint8_t, 4> TRNS = {'t', 'R', 'N', 'S'};
        // The palette is read without a test, so a P8 image given to this helper must have one.
        EXPECT_TRUE(enc::write_chunk(PLTE, im.palette->rgb, nullptr, png, count));
        if (!im.palette->alpha.empty()) {
            EXPECT_TRUE(enc::write_chunk(TRNS, im.palette->alpha, nullptr, png, count));
        }
    }
    EXPECT_TRUE(enc::write_requested_ancillary_chunks(o, enc::AncillaryGroup::AfterPalette, nullptr, png, count));
    // A stream of 120 bytes with a maximum of 50 becomes chunks of 50, 50 and 20.
    for (std::size_t at = 0; at < z.size(); at += max_idat)
        EXPECT_TRUE(enc::write_chunk(IDAT, std::span(z).subspan(at, std::min(max_idat, z.size() - at)), nullptr, png,
                                     count));
    EXPECT_TRUE(enc::write_chunk(IEND, {}, nullptr, png, count).has_value());
    return png;
}


TEST(PngStream, BandsWriteTheWholeImageBytes) {
    namespace par = tarnwick::codecs::parallel;
    // A small band makes images of a few rows cross its edges. The first row of a band still needs
    // the original row above it from the band before, otherwise its filter choice would differ
    // from the whole-image file.
    constexpr std::size_t BAND = 8;
    struct Case {
        ImageMode mode;
        std::uint32_t width;
        enc::PngCompression level;
    };
    const Case cases[] = {{ImageMode::Rgb8, 37, enc::PngCompression::Level6},
                          {ImageMode::L16, 300, enc::PngCompression::Level6},
                          {ImageMode::L1, 13, enc::PngCompression::Level6},
                          {ImageMode::P8, 90, enc::PngCompression::Level6},
                          {ImageMode::Rgb8, 37, enc::PngCompression::Level0},
                          {ImageMode::L8, 1, enc::PngCompression::Level6}};
    for (const bool threads : {false, true}) {
        // Each case runs with and without the thread runner; the bytes must not depend on which
        // band finishes first.
        par::install_runner(threads ? &tarnwick::test::thread_runner : nullptr);
        for (const Case& c : cases) {
            // Around a band of 8 rows these are a lone row, one short, exactly full, one row over
            // and five full bands.
            for (const std::uint32_t h : {1u, 7u, 8u, 9u, 40u}) {
                const DecodedImage im = make_image(c.mode, c.width, h, h);
                enc::PngEncodeOptions o;
                o.compression = c.level;
                // The reference helper takes a number where the options take a selector, and the
                // two have to name the same level.
                const std::uint8_t level = c.level == enc::PngCompression::Level0 ? 0 : 6;
                // Cut IDAT small as well, so chunks split inside and between bands.
                for (const std::size_t max_idat : {std::size_t{0xFFFFFFFF}, std::size_t{50}}) {
                    const std::string name = std::string(tarnwick::types::debug_name(c.mode)) + " " +
                                             std::to_string(c.width) + "x" + std::to_string(h) + " level " +
                                             std::to_string(level) + " idat " + std::to_string(max_idat) +
                                             (threads ? " threads" : " serial");
                    Bytes out = {1, 2, 3};  // what was there stays in front
                    const auto n = enc::detail::write_encoded_in_bands(im, o, nullptr, std::nullopt, out, BAND, max_idat);
                    ASSERT_TRUE(n.has_value()) << name;
                    const Bytes want = whole_image_png(im, o, level, max_idat);
                    EXPECT_EQ(*n, want.size()) << name;
                    EXPECT_EQ(Bytes(out.begin() + 3, out.end()), want) << name;
                    EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{1, 2, 3})) << name;
                    // With a token the bands run in order on the caller: the same file.
                    err::WorkToken token;
                    Bytes again;
                    ASSERT_TRUE(enc::detail::write_encoded_in_bands(im, o, &token, std::nullopt, again, BAND, max_idat))
                        << name;
                    EXPECT_EQ(again, want) << name;
                }
            }
        }
    }
    // The runner stays installed between tests, so it is taken out again for those that follow.
    par::install_runner(nullptr);
    // The band the public entry uses, at its edges.
    for (const std::size_t h : {std::size_t{1}, enc::BAND_ROWS - 1, enc::BAND_ROWS, enc::BAND_ROWS + 1}) {
        // These images go through the public entry, whose own band size and chunk limit apply, and
        // are compared with the same whole-image model.
        const DecodedImage im = make_image(ImageMode::Rgba8, 23, static_cast<std::uint32_t>(h), 5);
        EXPECT_EQ(encode_ok(im), whole_image_png(im, {}, 6, 0xFFFFFFFF)) << h;
    }
}

TEST(PngStream, FailuresLeaveTheOutputAsItWas) {
    const DecodedImage im = make_image(ImageMode::Rgb8, 40, 30);
    const Bytes before = {9, 8, 7};
    // A limit one byte short, a budget that runs out in the middle of the rows, and a cancel.
    const std::uint64_t size = encode_ok(im).size();
    // The output starts with foreign bytes, so a failure that truncates or clears the buffer is
    // caught as well as one that leaves part of a file behind.
    Bytes out = before;
    EXPECT_FALSE(enc::write_encoded(im, {}, nullptr, enc::EncodedOutputLimit{size - 1}, out).has_value());
    EXPECT_EQ(out, before);
    err::WorkToken counted;
    ASSERT_TRUE(enc::encode_with_token(im, {}, &counted).has_value());
    // With one unit missing nearly all the work is done when the failure comes, so bytes already
    // produced must not remain in the caller's buffer.
    for (const std::uint64_t budget : {*counted.progress / 2, *counted.progress - 1}) {
        // Each budget gets a fresh token, because a token carries its progress count with it.
        auto token = *tarnwick::work_budget_token(budget, tarnwick::types::error::ResourceLimit::EncodeWorkUnits);
        out = before;
        EXPECT_FALSE(enc::write_encoded(im, {}, &token, std::nullopt, out).has_value()) << budget;
        EXPECT_EQ(out, before) << budget;
    }
}

}  // namespace png_encode_test
