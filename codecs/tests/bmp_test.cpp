// BMP decoding and inspection: every depth, RLE, bit fields, damaged and truncated files.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "codecs/bmp/decode.hpp"
#include "codecs/bmp/inspect.hpp"
#include "test_util.hpp"

namespace bmp_test {

using namespace tarnwick;
using codecs::error::CodecError;
using codecs::error::CodecErrorKind;
using codecs::error::WorkToken;
using test::Bytes;
using test::failure;
using test::Failure;
using types::ImageMode;
namespace bmpd = codecs::bmp::decode;

// ---------------------------------------------------------------------------------------------
// Builders and checks

void le16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void le32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Describes a BMP to be written, well formed or not. The defaults are a 4x2, 8-bit, uncompressed
// image with a 40-byte header. The fields are not checked against each other, so a test can state
// a depth, size or palette count that the data does not back up.
struct Bmp {
    std::int32_t width = 4;
    std::int32_t height = 2;
    std::uint16_t bits = 8;
    std::uint32_t compression = 0;
    std::uint32_t colors_used = 0;
    std::uint32_t header_size = 40;
    Bytes extra;    // after the header (bit-field masks)
    Bytes palette;  // as stored
    Bytes pixels;   // as stored

    // Lays out the 14-byte file header, DIB header, masks, palette and pixels in that order.
    // Offsets come from the vectors' sizes, while width, height and colors_used go out as given,
    // which is how a file with no pixels can claim 16384x10922.
    Bytes build() const {
        Bytes dib;
        le32(dib, header_size);
        le32(dib, static_cast<std::uint32_t>(width));
        le32(dib, static_cast<std::uint32_t>(height));
        le16(dib, 1);
        le16(dib, bits);
        le32(dib, compression);
        le32(dib, static_cast<std::uint32_t>(pixels.size()));
        le32(dib, 2835);
        le32(dib, 2835);
        le32(dib, colors_used);
        le32(dib, 0);
        // The fields above fill exactly 40 bytes. A shorter header_size cuts them off and a longer
        // one adds zeros, so the header's length matches the size it states.
        dib.resize(header_size, 0);
        // In longer headers the masks sit inside the header from byte 40, over the zeros just
        // added. extra must fit in header_size - 40 bytes, since the copy has no bound of its own.
        if (header_size > 40 && extra.size() >= 12) std::copy(extra.begin(), extra.end(), dib.begin() + 40);
        Bytes out = {'B', 'M'};
        // Where the pixels start. Masks are added for a 40-byte header, which they follow; longer
        // headers already count them in dib.size(). A 40-byte header with a 32-byte palette gives
        // 14 + 40 + 32 = 86.
        const std::uint32_t offset =
            static_cast<std::uint32_t>(14 + dib.size() + (header_size > 40 ? 0 : extra.size()) + palette.size());
        le32(out, offset + static_cast<std::uint32_t>(pixels.size()));
        le32(out, 0);
        le32(out, offset);
        out.insert(out.end(), dib.begin(), dib.end());
        if (header_size == 40) out.insert(out.end(), extra.begin(), extra.end());
        out.insert(out.end(), palette.begin(), palette.end());
        out.insert(out.end(), pixels.begin(), pixels.end());
        return out;
    }
};

Bytes gray_ramp(unsigned n, unsigned entry = 4) {
    Bytes p;
    for (unsigned i = 0; i < n; ++i) {
        for (int c = 0; c < 3; ++c) p.push_back(static_cast<std::uint8_t>(i));
        if (entry == 4) p.push_back(0);
    }
    return p;
}

Result<codecs::DecodeOutcome> dec(const Bytes& b, const WorkToken* t = nullptr) { return bmpd::decode(b, t); }


// Compares the four fields exactly. minimum is not among them, so tests that care about it check
// it on the Failure themselves. EXPECT rather than ASSERT lets one run show each mismatch.
void expect_failure(const Failure& f, CodecErrorKind kind, const std::string& message, const std::string& identity,
                    std::uint64_t offset) {
    EXPECT_EQ(f.kind, kind) << f.message;
    EXPECT_EQ(f.message, message);
    EXPECT_EQ(f.identity, identity);
    EXPECT_EQ(f.offset, offset);
}

// ---------------------------------------------------------------------------------------------
// Golden fixtures: every depth and compression

struct Golden {
    // Base name shared by the .bmp input, the .out pixels and the .pal palette. It also becomes
    // the test's suffix, so it must be unique and hold only letters, digits or underscores.
    std::string name;
    std::uint32_t width, height;
    std::string mode;
};

void PrintTo(const Golden& g, std::ostream* os) { *os << g.name; }

// Reads name, width, height and mode per record, split on whitespace. The loop ends at the first
// record that does not parse, so the ones after it are not loaded, and an unopened manifest gives
// no cases.
std::vector<Golden> golden() {
    std::ifstream f(test::fixture_path("bmp/manifest.txt"));
    std::vector<Golden> v;
    Golden g;
    while (f >> g.name >> g.width >> g.height >> g.mode) v.push_back(g);
    return v;
}

class BmpGolden : public ::testing::TestWithParam<Golden> {};

// Decodes one fixture and compares it with its stored pixels and palette, then inspects the same
// bytes: inspection must announce the mode, size and palette presence that decoding produces.
TEST_P(BmpGolden, DecodesToExpectedPixelsAndMatchesInspection) {
    const Golden& g = GetParam();
    const Bytes file = test::read_fixture("bmp/" + g.name + ".bmp");
    ASSERT_FALSE(file.empty());
    auto r = dec(file);
    ASSERT_TRUE(r) << r.error().innermost().message;
    const auto& img = r->image;
    EXPECT_FALSE(r->consumed.has_value());
    EXPECT_TRUE(r->diagnostics.empty());
    EXPECT_EQ(img.width, g.width);
    EXPECT_EQ(img.height, g.height);
    EXPECT_EQ(types::debug_name(img.mode), g.mode);
    EXPECT_EQ(img.pixels, test::read_fixture("bmp/" + g.name + ".out"));
    // An empty read stands for a fixture with no palette, in which case the image must not carry
    // one.
    const Bytes pal = test::read_fixture("bmp/" + g.name + ".pal");
    if (!pal.empty()) {
        ASSERT_TRUE(img.palette.has_value());
        EXPECT_EQ(img.palette->rgb, pal);
    } else {
        EXPECT_FALSE(img.palette.has_value());
    }
    EXPECT_TRUE(img.validate()) << img.validate().error().display();

    auto info = codecs::bmp::inspect::inspect(file);
    ASSERT_TRUE(info) << info.error().innermost().message;
    EXPECT_EQ(info->mode, img.mode);
    EXPECT_EQ(info->width, g.width);
    EXPECT_EQ(info->height, g.height);
    EXPECT_EQ(info->format, types::ImageFormat::Bmp);
    EXPECT_EQ(info->palette.has_value(), img.palette.has_value());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, BmpGolden, ::testing::ValuesIn(golden()),
                         [](const auto& i) { return i.param.name; });

// Every prefix of a file is a value or an error, never a crash or an over-read.
class BmpPrefix : public ::testing::TestWithParam<const char*> {};

TEST_P(BmpPrefix, EveryPrefixReturns) {
    const Bytes file = test::read_fixture(std::string("bmp/") + GetParam() + ".bmp");
    ASSERT_FALSE(file.empty());
    for (std::size_t n = 0; n < file.size(); ++n) {
        // A separate copy that ends at n makes a read past the prefix leave the buffer, where a
        // memory checker can see it; a view into file would find the real next bytes.
        const Bytes prefix(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
        auto r = dec(prefix);
        if (!r) {
            EXPECT_NE(r.error().innermost().message, "") << n;
        }
        (void)codecs::bmp::inspect::inspect(prefix);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, BmpPrefix,
                         ::testing::Values("rle4", "rle8", "bits32_v4_alpha", "core_bits8", "bits1_gray"));

// ---------------------------------------------------------------------------------------------
// Header limits and refusals

TEST(BmpDecode, SideAndBombLimits) {
    struct Case {
        std::int32_t w, h;
        CodecErrorKind kind;
        const char* message;
    };
    // One row brackets the area limit: 16384 x 10922 is 178,946,048 pixels and passes, 16384 x
    // 10923 is 178,962,432 and does not. INT32_MIN is a case of its own because its magnitude does
    // not fit in an int32, so a plain negation would overflow.
    const Case cases[] = {
        // Within every limit: the header passes and the missing pixels are reported.
        {16384, 10922, CodecErrorKind::NeedMore, "truncated BMP pixel data"},
        {16384, -10922, CodecErrorKind::NeedMore, "truncated BMP pixel data"},
        // Sides within bounds, area over the decompression-bomb limit.
        {16384, 16384, CodecErrorKind::Dimensions, "BMP dimensions exceed Zarvel's decompression-bomb limit"},
        {16384, 10923, CodecErrorKind::Dimensions, "BMP dimensions exceed Zarvel's decompression-bomb limit"},
        {16385, 1, CodecErrorKind::Malformed, "BMP dimensions are empty or exceed the supported bounds"},
        {1, -16385, CodecErrorKind::Malformed, "BMP dimensions are empty or exceed the supported bounds"},
        {1, 0, CodecErrorKind::Malformed, "BMP dimensions are empty or exceed the supported bounds"},
        {1, INT32_MIN, CodecErrorKind::Malformed, "BMP dimensions are empty or exceed the supported bounds"},
        {0, 1, CodecErrorKind::Malformed, "BMP width must be positive"},
        {-5, 1, CodecErrorKind::Malformed, "BMP width must be positive"},
    };
    for (const Case& c : cases) {
        Bmp b;
        b.width = c.w;
        b.height = c.h;
        // 24-bit pixels need no palette, so a header that passes leads straight to the absent
        // pixels. Rows are 16384 * 3 = 49152 bytes, already a multiple of four, and the required
        // size is 54 + 49152 * 10922 = 536,838,198.
        b.bits = 24;
        const Failure f = failure(dec(b.build()));
        EXPECT_EQ(f.kind, c.kind) << c.w << "x" << c.h;
        EXPECT_EQ(f.message, c.message) << c.w << "x" << c.h;
        if (c.kind != CodecErrorKind::NeedMore) EXPECT_EQ(f.identity, "bmp_dib_header");
        else EXPECT_EQ(f.minimum, 54 + std::uint64_t{16384 * 3} * 10922);
    }
    // Inspection has no side limit.
    Bmp wide;
    wide.width = 20000;
    wide.height = 1;
    wide.bits = 24;
    // The file holds no pixel bytes, yet this must succeed, because inspection works without them.
    auto info = codecs::bmp::inspect::inspect(wide.build());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, 20000u);
}

TEST(BmpDecode, SignatureAndFieldErrors) {
    expect_failure(failure(dec({'B'})), CodecErrorKind::NeedMore, "truncated BMP file signature", "bmp_signature", 0);
    expect_failure(failure(dec({'B', 'A', 0, 0})), CodecErrorKind::Malformed, "invalid BMP file signature",
                   "bmp_signature", 0);
    const Bytes full = Bmp{}.build();
    // Each length ends one byte short of a 32-bit field, those at 2, 10 and 14. The field
    // therefore starts at n - 3, and n + 1 bytes would complete it: 13 bytes give offset 10 and
    // minimum 14.
    for (std::size_t n : {5u, 13u, 17u}) {
        const Failure f = failure(dec(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n))));
        EXPECT_EQ(f.message, "truncated BMP 32-bit field");
        EXPECT_EQ(f.identity, "bmp_field");
        EXPECT_EQ(f.minimum, n + 1);
        EXPECT_EQ(f.offset, n - 3);
    }
    Bmp odd;
    odd.header_size = 20;
    expect_failure(failure(dec(odd.build())), CodecErrorKind::Unsupported, "unsupported BMP DIB header size 20",
                   "bmp_dib_header", 14);
    Bmp depth;
    // Offsets name the field at fault: the DIB header begins at 14, with the depth 14 bytes into
    // it (28) and the compression 16 bytes in (30).
    depth.bits = 2;
    expect_failure(failure(dec(depth.build())), CodecErrorKind::Unsupported, "unsupported BMP pixel depth 2",
                   "bmp_dib_header", 28);
    Bmp rle24;
    rle24.bits = 24;
    rle24.compression = 1;
    expect_failure(failure(dec(rle24.build())), CodecErrorKind::Malformed,
                   "BMP RLE compression requires indexed pixels", "bmp_dib_header", 30);
    Bmp zero_mask;
    zero_mask.bits = 16;
    zero_mask.compression = 3;
    // Three little-endian masks: red 0xF800, green 0x07E0 and blue 0. They follow the 40-byte
    // header, hence offset 54.
    zero_mask.extra = {0, 0xF8, 0, 0, 0xE0, 7, 0, 0, 0, 0, 0, 0};
    expect_failure(failure(dec(zero_mask.build())), CodecErrorKind::Unsupported, "unsupported BMP bitfields layout",
                   "bmp_bitfields", 54);
    expect_failure(failure(codecs::bmp::inspect::inspect(zero_mask.build())), CodecErrorKind::Unsupported,
                   "unsupported BMP bitfields layout", "bmp_bitfields", 54);
}

TEST(BmpDecode, CompressionRefusals) {
    struct Case {
        std::uint32_t h, compression;
        std::uint16_t bits;
        const char* message;
        const char* identity;
    };
    // The header size decides what a compression number means: 4 is RLE24 with a 64-byte header
    // but embedded JPEG with a 40-byte one.
    const Case cases[] = {
        {64, 3, 8, "unsupported BMP OS/2 Huffman 1D (compression 3, DIB header 64)", "bmp_compression_os2_huffman_1d"},
        {64, 4, 24, "unsupported BMP OS/2 RLE24 (compression 4, DIB header 64)", "bmp_compression_os2_rle24"},
        {40, 4, 24, "unsupported BMP embedded JPEG (compression 4, DIB header 40)", "bmp_compression_jpeg"},
        {124, 5, 24, "unsupported BMP embedded PNG (compression 5, DIB header 124)", "bmp_compression_png"},
        {64, 5, 24, "unsupported BMP unknown compression (compression 5, DIB header 64)", "bmp_compression_unknown"},
        {40, 11, 8, "unsupported BMP unknown compression (compression 11, DIB header 40)", "bmp_compression_unknown"},
    };
    for (const Case& c : cases) {
        // Compression 3 with a 64-byte header is accepted at 24 bits, so the Huffman refusal in
        // the first row depends on the depth as well.
        EXPECT_TRUE(codecs::bmp::validate_compression(1000, 64, 24, 3));
        const Failure f = failure(codecs::bmp::validate_compression(1000, c.h, c.bits, c.compression));
        expect_failure(f, CodecErrorKind::Unsupported, c.message, c.identity, 30);
        // A refusal first wants the whole header.
        const Failure s = failure(codecs::bmp::validate_compression(14 + c.h - 1, c.h, c.bits, c.compression));
        // With a 64-byte header the input is 77 bytes, one short, so the answer is NeedMore with
        // minimum 78 even though the compression would be refused.
        expect_failure(s, CodecErrorKind::NeedMore, "truncated BMP DIB header", "bmp_dib_header", 14);
        EXPECT_EQ(s.minimum, 14 + c.h);
    }
}

// ---------------------------------------------------------------------------------------------
// Palettes and modes

TEST(BmpDecode, PaletteRules) {
    // A 4-bit gray ramp is refused; an 8-bit one is L8.
    Bmp four;
    // Sixteen entries of four bytes end at 54 + 64 = 118, which is the offset reported.
    four.bits = 4;
    four.palette = gray_ramp(16);
    four.pixels = Bytes(8, 0x12);
    const Bytes four_file = four.build();
    expect_failure(failure(dec(four_file)), CodecErrorKind::Malformed, "Zarvel rejects four-bit BMP grayscale palettes",
                   "bmp_palette", 54 + 64);

    // More than 256 entries present in full.
    Bmp big;
    big.colors_used = 300;
    big.palette = Bytes(300 * 4, 7);
    big.pixels = Bytes(8, 1);
    expect_failure(failure(dec(big.build())), CodecErrorKind::Malformed,
                   "BMP indexed palette contains more than 256 entries", "bmp_palette", 54);

    // A palette count far beyond the input ends at the input, without reserving the count.
    Bmp huge;
    // Ten bytes hold two whole entries and half of a third. The third starts at 54 + 8 = 62 and
    // needs the input to reach 54 + 12 = 66.
    huge.colors_used = 0xFFFFFFFF;
    huge.palette = Bytes(10, 0);
    const Failure f = failure(dec(huge.build()));
    expect_failure(f, CodecErrorKind::NeedMore, "truncated BMP palette", "bmp_palette", 54 + 8);
    EXPECT_EQ(f.minimum, 54 + 12u);

    // 16-bit pixels with colours used read and ignore the palette.
    Bmp rgb16;
    rgb16.bits = 16;
    // The two entries take 8 bytes between header and pixels and must be stepped over. The pixels
    // are 0x7FFF, white, and 0x0001, whose 5-bit blue of 1 becomes 1 * 255 / 31 = 8.
    rgb16.colors_used = 2;
    rgb16.width = 2;
    rgb16.height = 1;
    rgb16.palette = Bytes(8, 9);
    rgb16.pixels = {0xFF, 0x7F, 0x01, 0x00};
    auto r = dec(rgb16.build());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->image.mode, ImageMode::Rgb8);
    EXPECT_EQ(r->image.pixels, (Bytes{255, 255, 255, 0, 0, 8}));
}

TEST(BmpInspect, ModeTable) {
    Bmp ramp;
    ramp.palette = gray_ramp(256);
    ramp.pixels = Bytes(8, 0);
    auto a = codecs::bmp::inspect::inspect(ramp.build());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->mode, ImageMode::L8);
    EXPECT_FALSE(a->palette);
    // Entries are stored blue, green, red, spare. After the three writes entry 5 is red 1, green
    // 0, blue 0, and this single departure from the ramp turns the mode to P8.
    ramp.palette[4 * 5 + 2] = 1;  // entry 5 becomes (1, 5, 5)... red 1
    ramp.palette[4 * 5 + 1] = 0;
    ramp.palette[4 * 5] = 0;
    auto b = codecs::bmp::inspect::inspect(ramp.build());
    ASSERT_TRUE(b);
    EXPECT_EQ(b->mode, ImageMode::P8);
    ASSERT_TRUE(b->palette);
    EXPECT_EQ(b->palette->entries(), 256u);

    Bmp bw;
    bw.bits = 1;
    bw.palette = {0, 0, 0, 0, 255, 255, 255, 0};
    bw.pixels = Bytes(8, 0);
    EXPECT_EQ(codecs::bmp::inspect::inspect(bw.build())->mode, ImageMode::L1);
    // With the entries swapped, index 0 is white. Treating the file as L1 would drop the palette
    // and invert the image, so the mode must be P8.
    bw.palette = {255, 255, 255, 0, 0, 0, 0, 0};
    EXPECT_EQ(codecs::bmp::inspect::inspect(bw.build())->mode, ImageMode::P8);
    bw.palette = {0, 0, 0, 0, 1, 1, 1, 0};  // a two-entry ramp is not gray
    EXPECT_EQ(codecs::bmp::inspect::inspect(bw.build())->mode, ImageMode::P8);

    // 32-bit bit fields: no alpha mask with a 40-byte header, alpha with a 108-byte one.
    Bmp fields;
    fields.bits = 32;
    fields.compression = 3;
    fields.extra = {0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0};
    fields.pixels = Bytes(32, 0);
    EXPECT_EQ(codecs::bmp::inspect::inspect(fields.build())->mode, ImageMode::Rgb8);
    fields.header_size = 108;
    // A fourth mask, 0xFF000000, lands at byte 52 of the longer header and makes the mode Rgba8;
    // the zero mask tried after it must bring back Rgb8.
    fields.extra.insert(fields.extra.end(), {0, 0, 0, 0xFF});
    EXPECT_EQ(codecs::bmp::inspect::inspect(fields.build())->mode, ImageMode::Rgba8);
    fields.extra.resize(12);
    fields.extra.insert(fields.extra.end(), {0, 0, 0, 0});
    EXPECT_EQ(codecs::bmp::inspect::inspect(fields.build())->mode, ImageMode::Rgb8);

    // An indexed file whose palette would start past the end.
    Bytes cut = bw.build();
    // Fifty bytes keep the header up to the end of colors_used and lose its last four, so the
    // fields that size the palette are readable while its start at 54 lies past the input.
    cut.resize(50);
    const Failure f = failure(codecs::bmp::inspect::inspect(cut));
    expect_failure(f, CodecErrorKind::NeedMore, "BMP palette begins beyond the input", "bmp_palette", 54);
    EXPECT_EQ(f.minimum, 54u);
}

// For narrow masks the expected value is v * 255 / (2^n - 1), where n counts the mask's bits; the
// 10-bit and 32-bit masks expect the top 8 bits instead.
TEST(BmpDecode, ExtractChannel) {
    using bmpd::extract_channel;
    EXPECT_EQ(extract_channel(0x7FFF, 0x7C00), 255);
    EXPECT_EQ(extract_channel(0x0001, 0x001F), 8);  // 1 * 255 / 31
    EXPECT_EQ(extract_channel(0x00AB0000, 0x00FF0000), 0xAB);
    EXPECT_EQ(extract_channel(0x3FC, 0x3FF), 0xFF);  // top 8 of 10 bits
    EXPECT_EQ(extract_channel(0x2AB, 0x3FF), 0xAA);
    // Absurd masks stay defined: all bits, one bit, scattered bits.
    EXPECT_EQ(extract_channel(0xDEADBEEF, 0xFFFFFFFF), 0xDE);
    EXPECT_EQ(extract_channel(0x80000000, 0x80000000), 255);
    // Shifted down to the mask's lowest bit the value stays 0x80000001, and v * 85 ends in 0x55.
    // The product v * 255 needs more than 32 bits: wrapped to 32, the result would be 0xFF.
    EXPECT_EQ(extract_channel(0x80000001, 0x80000001), 0x55);  // n = 2: the low byte of v * 255 / 3
}

TEST(BmpDecode, RowOrder) {
    Bmp b;
    b.bits = 24;
    b.width = 3;
    b.height = 2;
    // Each row is nine bytes plus three of padding, with pixels in blue, green, red order, so 1,
    // 2, 3 comes out as 3, 2, 1. With a positive height the first stored row is the bottom one.
    b.pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0, 0, 0};
    auto up = dec(b.build());
    ASSERT_TRUE(up);
    EXPECT_EQ(up->image.pixels, (Bytes{13, 12, 11, 16, 15, 14, 19, 18, 17, 3, 2, 1, 6, 5, 4, 9, 8, 7}));
    b.height = -2;
    auto down = dec(b.build());
    ASSERT_TRUE(down);
    EXPECT_EQ(down->image.pixels, (Bytes{3, 2, 1, 6, 5, 4, 9, 8, 7, 13, 12, 11, 16, 15, 14, 19, 18, 17}));
}

// ---------------------------------------------------------------------------------------------
// Run-length streams

Result<Bytes> rle(const Bytes& data, std::uint32_t w, std::uint32_t h, bmpd::RleKind kind, std::uint64_t p = 1078) {
    // p is the file offset of the first byte of data; minimums and the literal pad are reckoned
    // from it. The default equals 14 + 40 + 256 * 4, the pixel offset build() gives for a full
    // 8-bit palette.
    return bmpd::decode_rle(data, w, h, kind, p, nullptr);
}

TEST(BmpRle, Commands) {
    using K = bmpd::RleKind;
    // A run of three 7s, a line end and the end marker. The line end adds a 0 to finish a row of
    // four, so the 4x1 canvas is complete and the 4x2 one is half empty.
    const Bytes stream = {3, 7, 0, 0, 0, 1};
    expect_failure(failure(rle(stream, 4, 2, K::Rle8)), CodecErrorKind::Malformed,
                   "BMP RLE stream ended before filling the canvas", "", 0);
    EXPECT_EQ(*rle(stream, 4, 1, K::Rle8), (Bytes{7, 7, 7, 0}));

    // Absolute RLE4 run of 5 with a pad byte, then one more encoded pixel.
    EXPECT_EQ(*rle({0, 5, 0x12, 0x34, 0x50, 0, 1, 0x60}, 6, 1, K::Rle4), (Bytes{1, 2, 3, 4, 5, 6}));
    // The pad depends on the file offset: at an odd pixel offset there is none.
    EXPECT_EQ(*rle({0, 5, 0x12, 0x34, 0x50, 1, 0x60}, 6, 1, K::Rle4, 1077), (Bytes{1, 2, 3, 4, 5, 6}));
    // An encoded run is clipped at the row end; RLE4 runs alternate nibbles.
    EXPECT_EQ(*rle({6, 1, 10, 2, 0, 0, 8, 3}, 8, 2, K::Rle8), (Bytes{1, 1, 1, 1, 1, 1, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3}));
    // 0xAB repeats as high nibble, low nibble, so five pixels end on the high one.
    EXPECT_EQ(*rle({5, 0xAB}, 5, 1, K::Rle4), (Bytes{10, 11, 10, 11, 10}));
    // Delta: dx + w * dy zeros.
    EXPECT_EQ(*rle({1, 9, 0, 2, 1, 1, 1, 8, 0, 0, 3, 5}, 3, 3, K::Rle8), (Bytes{9, 0, 0, 0, 0, 8, 5, 5, 5}));
    // Literal runs are not clipped at the row end: the excess flows into the next row, and a
    // later encoded run finds the column past the row end.
    EXPECT_EQ(*rle({0, 3, 1, 2, 3, 0, 0, 0}, 2, 2, K::Rle8), (Bytes{1, 2, 3, 0}));
    // After the literal run and its pad byte the column is 3 on a row of width 2, so the run of
    // one 4 adds nothing and the stream ends with three of four pixels set.
    EXPECT_EQ(failure(rle({0, 3, 1, 2, 3, 0, 1, 4}, 2, 2, K::Rle8)).message, "truncated BMP RLE command count");
}

TEST(BmpRle, HostileStreams) {
    using K = bmpd::RleKind;
    struct Case {
        Bytes data;
        const char* message;
        std::uint64_t minimum;
    };
    const Case cases[] = {
        {{}, "truncated BMP RLE command count", 1079},
        {{4}, "truncated BMP RLE command value", 1080},
        {{0, 2}, "truncated BMP RLE delta x", 1081},
        {{0, 2, 1}, "truncated BMP RLE delta y", 1082},
        {{0, 200, 1, 2, 3}, "truncated BMP RLE literal run", 1078 + 202},
        {{0, 0, 0, 0, 0, 0}, "truncated BMP RLE command count", 1085},  // line ends on an empty row do nothing
    };
    // minimum is the file offset just past the missing bytes: an absent second byte gives 1078 + 2
    // = 1080, and a literal run of 200 also counts its two command bytes, giving 1280.
    for (const Case& c : cases) {
        const Failure f = failure(rle(c.data, 4, 4, K::Rle8));
        EXPECT_EQ(f.kind, CodecErrorKind::NeedMore) << c.message;
        EXPECT_EQ(f.message, c.message);
        EXPECT_EQ(f.minimum, c.minimum) << c.message;
    }
    // Deltas and runs far past the canvas stop at its end.
    EXPECT_EQ(rle({0, 2, 255, 255}, 16384, 2, K::Rle8)->size(), 32768u);
    // Each run of 255 is clipped to the two columns of its row, and the line end between them
    // opens the next row. The canvas is then full, so no end marker is needed.
    EXPECT_EQ(*rle({255, 5, 0, 0, 255, 6}, 2, 2, K::Rle8), (Bytes{5, 5, 6, 6}));
    // A run at the row end adds nothing until a line end: the stream then runs out.
    EXPECT_EQ(failure(rle({255, 5, 255, 6}, 2, 2, K::Rle8)).message, "truncated BMP RLE command count");
}

TEST(BmpRle, ThroughTheDecoder) {
    Bmp b;
    b.compression = 1;
    b.width = 4;
    b.height = 2;
    b.colors_used = 8;
    // Stored as blue, green, red, spare: entry 1 is blue 3, green 0, red 1. Entries that are not
    // gray keep the mode at P8.
    for (int i = 0; i < 8; ++i) b.palette.insert(b.palette.end(), {std::uint8_t(i * 3), 0, std::uint8_t(i), 0});
    b.pixels = {4, 1, 0, 0, 2, 5, 2, 6};  // stored bottom row first
    auto r = dec(b.build());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->image.mode, ImageMode::P8);
    EXPECT_EQ(r->image.pixels, (Bytes{5, 5, 6, 6, 1, 1, 1, 1}));
    b.height = -2;  // top-down keeps the stored order
    EXPECT_EQ(dec(b.build())->image.pixels, (Bytes{1, 1, 1, 1, 5, 5, 6, 6}));

    // Errors of the stream carry the pixel-data offset.
    b.pixels = {4, 1, 0, 1};
    const Bytes file = b.build();
    // The stream sets four of eight pixels and then ends. The reported offset is the start of the
    // four pixel bytes, not the end marker two bytes later, and it is decode() that supplies it:
    // decode_rle alone reports 0.
    const Failure f = failure(dec(file));
    expect_failure(f, CodecErrorKind::Malformed, "BMP RLE stream ended before filling the canvas", "bmp_rle",
                   file.size() - 4);

    // A 1-bit gray RLE bitmap packs its rows; an index that does not fit one bit is refused.
    Bmp one;
    one.compression = 1;
    one.bits = 1;
    one.width = 10;
    one.height = 1;
    one.palette = {0, 0, 0, 0, 255, 255, 255, 0};
    // Three 1s, five 0s and two 1s pack from the top bit down: 11100000 is 0xE0, and 11 followed
    // by six zero bits is 0xC0.
    one.pixels = {3, 1, 5, 0, 2, 1};
    auto packed = dec(one.build());
    ASSERT_TRUE(packed);
    EXPECT_EQ(packed->image.mode, ImageMode::L1);
    EXPECT_EQ(packed->image.pixels, (Bytes{0xE0, 0xC0}));
    EXPECT_TRUE(packed->image.validate());
    // Index 2 needs two bits. The offset 62 is the pixel start, 14 + 40 + 8 bytes of palette.
    one.pixels = {3, 2, 7, 0};
    expect_failure(failure(dec(one.build())), CodecErrorKind::Malformed, "BMP RLE index does not fit a 1-bit pixel",
                   "bmp_rle", 62);
}

TEST(BmpDecode, WorkToken) {
    const Bytes file = test::read_fixture("bmp/bits24.bmp");
    WorkToken cancelled;
    *cancelled.cancel = true;
    EXPECT_EQ(failure(dec(file, &cancelled)).kind, CodecErrorKind::Cancelled);
    // One checkpoint up front, one per KiB of pixel data (one here) and one per row (7).
    auto budget = work_budget_token(9, types::error::ResourceLimit::DecodeWorkUnits);
    // The work is 1 + 1 + 7 = 9 units, so a budget equal to it must pass and one unit less must
    // fail. An added or lost checkpoint in the decoder shows up here.
    EXPECT_TRUE(dec(file, &*budget));
    auto short_budget = work_budget_token(8, types::error::ResourceLimit::DecodeWorkUnits);
    EXPECT_EQ(failure(dec(file, &*short_budget)).kind, CodecErrorKind::WorkBudgetExceeded);
}

}  // namespace bmp_test

namespace bmp_test {

// Random header and palette corruptions: a value or an error, never a crash or a huge allocation.
TEST(BmpDecode, CorruptedHeadersReturn) {
    // A fixed seed makes each run corrupt the same bytes, so a failure can be repeated. The
    // generator relies on unsigned arithmetic wrapping at 2^32.
    std::uint32_t seed = 12345;
    const auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (const char* name : {"rle8", "rle4", "bits16_565", "bits32_v4_alpha", "core_bits8", "bits1_gray"}) {
        const Bytes file = test::read_fixture(std::string("bmp/") + name + ".bmp");
        ASSERT_FALSE(file.empty());
        for (int i = 0; i < 3000; ++i) {
            Bytes m = file;
            const int edits = 1 + static_cast<int>(next() % 4);
            for (int e = 0; e < edits; ++e) {
                // Mostly the headers, masks and palette; sometimes anywhere.
                const std::size_t limit = next() % 4 == 0 ? m.size() : std::min<std::size_t>(m.size(), 140);
                m[next() % limit] = static_cast<std::uint8_t>(next() >> 24);
            }
            // Success is allowed, since an edit may miss what matters or write back the old value.
            auto r = bmpd::decode(m, nullptr);
            if (r) {
                // Four bytes per pixel at the largest sides, 1 GiB: a corrupted header must not
                // lead to a larger image than the side limits permit.
                EXPECT_LE(r->image.pixels.size(), std::size_t{4} * 16384 * 16384);
            }
            (void)codecs::bmp::inspect::inspect(m);
        }
    }
}

}  // namespace bmp_test
