// Header inspection of every format: sizes, modes, frame counts and refusals.

#include <gtest/gtest.h>

#include <fstream>

#include "codecs.hpp"
#include "codecs/gif/inspect.hpp"
#include "codecs/jpeg/inspect.hpp"
#include "codecs/png/decode.hpp"
#include "codecs/png/inspect.hpp"
#include "tarnwick.hpp"
#include "test_util.hpp"

namespace inspect_test {

using namespace tarnwick;
using codecs::error::CodecErrorKind;
using test::Bytes;
using test::PngBuilder;
using types::ImageFormat;
using types::ImageMode;
using types::error::ImageErrorKind;

// Checks what header inspection reports for PNG, JPEG and GIF, mostly on small files that the
// builders here assemble in memory, and that AVIF is refused. Tests that use this helper take the
// public route, where messages gain an "inspect: " prefix and truncation appears as malformed
// data. Tests that call a format's own inspector see the bare message and, for truncated input,
// the length needed to go on. One further test compares inspection with full decoding on the PNG
// fixtures.
auto inspect(const Bytes& b, ImageFormat f) { return codecs::inspect_format(b, f); }

// Big-endian, as PNG stores its integers; the chunk payloads below are started or extended with
// the same put32.
Bytes be32(std::uint32_t v) {
    Bytes b;
    test::put32(b, v);
    return b;
}

// ---------------------------------------------------------------------------------------------
// PNG

TEST(InspectPng, BombLimitEdge) {
    // 16384 * 10922 is 178946048 pixels and one more row makes 178962432, so the limit lies
    // between them. The files have no image data, so the size is judged from the header alone.
    auto ok = inspect(PngBuilder().ihdr(16384, 10922, 8, 0).iend().out, ImageFormat::Png);
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(ok->width, 16384u);
    EXPECT_EQ(ok->height, 10922u);
    auto over = inspect(PngBuilder().ihdr(16384, 10923, 8, 0).iend().out, ImageFormat::Png);
    ASSERT_FALSE(over);
    // An oversized image is a Dimensions error and not Malformed, so callers can tell a refused
    // size from broken data.
    EXPECT_EQ(over.error().kind, ImageErrorKind::Dimensions);
    EXPECT_EQ(over.error().stage, CodecStage::Inspection);
    EXPECT_EQ(over.error().display(),
              "invalid Png dimensions: inspect: PNG dimensions exceed Zarvel's decompression-bomb limit");
}

TEST(InspectPng, ModesAndBits) {
    struct Case {
        std::uint8_t ct, depth;
        ImageMode mode;
    };
    // The mode is the one decoding would give, so 16-bit RGB and gray with alpha map to 8-bit
    // modes while plain 16-bit gray stays L16. Gray of 2 bits becomes L8, but 1 bit keeps its own
    // mode.
    for (const Case& c : {Case{4, 16, ImageMode::Rgba8}, Case{0, 2, ImageMode::L8}, Case{2, 16, ImageMode::Rgb8},
                          Case{0, 1, ImageMode::L1}, Case{0, 16, ImageMode::L16}, Case{3, 4, ImageMode::P8},
                          Case{4, 8, ImageMode::La8}}) {
        auto r = inspect(PngBuilder().ihdr(3, 3, c.depth, c.ct).iend().out, ImageFormat::Png);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->mode, c.mode) << int(c.ct) << "/" << int(c.depth);
        // The bits field is the depth stored in the file, not that of the mode: 16-bit gray with
        // alpha reports Rgba8 and 16.
        EXPECT_EQ(r->bits, c.depth);
        EXPECT_EQ(r->frame_count, 1u);
        EXPECT_TRUE(r->complete);
    }
    // Colour type 2 allows depths 8 and 16, so 4 is refused although it is valid for a palette.
    auto bad = inspect(PngBuilder().ihdr(3, 3, 4, 2).iend().out, ImageFormat::Png);
    EXPECT_EQ(bad.error().display(),
              "malformed Png image data: inspect: invalid PNG color type and bit-depth combination");
}

TEST(InspectPng, AnimationFrameCounts) {
    // Three frames and a play count of 0 make the eight bytes that an acTL chunk must have.
    const Bytes actl3 = [] {
        Bytes d = be32(3);
        test::put32(d, 0);
        return d;
    }();
    Bytes fctl;
    // Sequence number 0, a 3x3 frame and offset 0,0. The six bytes added next are a delay of 1/10
    // and zero for disposal and blending, 26 bytes in all.
    for (std::uint32_t v : {0u, 3u, 3u, 0u, 0u}) test::put32(fctl, v);
    fctl.insert(fctl.end(), {0, 1, 0, 10, 0, 0});
    const Bytes idat = {1};  // IDAT's CRC and content are not read by inspection

    // An fcTL before IDAT makes the default image the first animation frame, so the count stays at
    // 3. The number comes from acTL: the file holds no further frames.
    auto with_fctl = inspect(PngBuilder().ihdr(3, 3, 8, 0).chunk("acTL", actl3).chunk("fcTL", fctl)
                                 .chunk("IDAT", idat).out, ImageFormat::Png);
    ASSERT_TRUE(with_fctl);
    EXPECT_EQ(with_fctl->frame_count, 3u);
    EXPECT_TRUE(with_fctl->animated);
    // Without that fcTL the default image stands outside the animation and is counted in addition:
    // 3 + 1 = 4.
    auto default_extra =
        inspect(PngBuilder().ihdr(3, 3, 8, 0).chunk("acTL", actl3).chunk("IDAT", idat).out, ImageFormat::Png);
    EXPECT_EQ(default_extra->frame_count, 4u);
    // A second acTL does not fail the file; the animation is dropped and it counts as a still
    // image.
    auto twice = inspect(PngBuilder().ihdr(3, 3, 8, 0).chunk("acTL", actl3).chunk("acTL", actl3).chunk("IDAT", idat).out,
                         ImageFormat::Png);
    EXPECT_EQ(twice->frame_count, 1u);
    EXPECT_FALSE(twice->animated);

    Bytes seq1 = fctl;
    // Byte 3 is the low byte of the sequence number, which has to start at 0.
    seq1[3] = 1;
    auto bad_seq = inspect(PngBuilder().ihdr(3, 3, 8, 0).chunk("acTL", actl3).chunk("fcTL", seq1).chunk("IDAT", idat).out,
                           ImageFormat::Png);
    EXPECT_EQ(bad_seq.error().message, "inspect: PNG animation frame sequence is invalid");
    Bytes wide = fctl;
    // Byte 7 is the low byte of the width, so the frame is 4 wide on a canvas of 3. The file has
    // no acTL, which shows that the rectangle is checked even then.
    wide[7] = 4;
    auto bad_rect = inspect(PngBuilder().ihdr(3, 3, 8, 0).chunk("fcTL", wide).chunk("IDAT", idat).out, ImageFormat::Png);
    EXPECT_EQ(bad_rect.error().message, "inspect: PNG animation frame rectangle is invalid");
    // Seven bytes are one short of the two 32-bit fields.
    auto short_actl = inspect(PngBuilder().ihdr(3, 3, 8, 0).chunk("acTL", Bytes(7)).out, ImageFormat::Png);
    EXPECT_EQ(short_actl.error().message, "inspect: invalid PNG animation control chunk");
}

// A 3x3 PNG of the colour type, with an optional PLTE and tRNS.
Bytes palette_png(bool with_plte, std::uint8_t color_type, Bytes trns) {
    PngBuilder b;
    b.ihdr(3, 3, 8, color_type);
    // Six bytes are two RGB entries, which fixes the palette size the alpha list is checked
    // against.
    if (with_plte) b.chunk("PLTE", Bytes(6, 1));
    // An empty argument leaves the chunk out; it does not write an empty tRNS.
    if (!trns.empty()) b.chunk("tRNS", trns);
    return b.chunk("IDAT", {0}).out;
}

TEST(InspectPng, PaletteAndTransparency) {
    // 300 alpha values for two colours are cut to two instead of failing the file.
    auto r = inspect(palette_png(true, 3, Bytes(300, 9)), ImageFormat::Png);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->palette);
    EXPECT_EQ(r->palette->rgb.size(), 6u);
    EXPECT_EQ(r->palette->alpha.size(), 2u);
    EXPECT_EQ(r->source.transparency_kind, types::TransparencyKind::UnassociatedAlpha);
    // On gray, tRNS names one sample value and not alpha per entry; inspection then reports no
    // transparency kind.
    auto gray_trns = inspect(palette_png(false, 0, {0, 1}), ImageFormat::Png);
    EXPECT_FALSE(gray_trns->source.transparency_kind);
    // A palette image without PLTE passes inspection, and the missing palette is all that shows
    // it.
    auto no_plte = inspect(palette_png(false, 3, {}), ImageFormat::Png);
    EXPECT_FALSE(no_plte->palette);
}

TEST(InspectPng, TruncationAndLabels) {
    // Called below the public route, so the error still carries the minimum, here the full
    // signature of 8 bytes.
    auto sig = codecs::png::inspect::inspect(Bytes{0x89, 'P'});
    EXPECT_EQ(sig.error().message, "truncated PNG signature");
    EXPECT_EQ(sig.error().minimum, 8u);

    // A file that stops cleanly after IHDR has its own message, apart from the one for a chunk
    // header cut short.
    auto only_ihdr = inspect(PngBuilder().ihdr(3, 3, 8, 0).out, ImageFormat::Png);
    EXPECT_EQ(only_ihdr.error().kind, ImageErrorKind::Malformed);
    EXPECT_EQ(only_ihdr.error().display(), "malformed Png image data: inspect: PNG ends immediately after its IHDR chunk");

    Bytes cut = PngBuilder().ihdr(3, 3, 8, 0).out;
    // Three bytes are too few for a chunk's length and type, which need eight.
    cut.insert(cut.end(), {0, 0, 0});
    auto header = inspect(cut, ImageFormat::Png);
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().kind, ImageErrorKind::Malformed);
    EXPECT_EQ(header.error().message, "inspect: truncated PNG chunk header");
    EXPECT_EQ(header.error().identity, "png_chunk");
    // The offset is where the broken chunk starts: 8 signature bytes plus 25 for IHDR, which are 4
    // length, 4 type, 13 data and 4 CRC.
    EXPECT_EQ(header.error().offset, 33u);
    EXPECT_EQ(header.error().format, ImageFormat::Png);
    EXPECT_EQ(header.error().display(), "malformed Png image data: inspect: truncated PNG chunk header");

    // The last argument spoils the CRC. Unlike IDAT, a tEXt chunk ahead of it has its checksum
    // verified.
    auto crc = inspect(PngBuilder().ihdr(3, 3, 8, 0).chunk("tEXt", {1}, true).out, ImageFormat::Png);
    EXPECT_EQ(crc.error().message, "inspect: PNG chunk CRC mismatch");
    EXPECT_EQ(crc.error().offset, 33u);
    // The payload has the right 13 bytes, so the refusal rests on the chunk type.
    auto first = inspect(PngBuilder().chunk("IHDX", Bytes(13)).iend().out, ImageFormat::Png);
    EXPECT_EQ(first.error().message, "inspect: PNG must begin with a 13-byte IHDR chunk");
    auto zero = inspect(PngBuilder().ihdr(0, 3, 8, 0).iend().out, ImageFormat::Png);
    EXPECT_EQ(zero.error().message, "inspect: PNG dimensions must be nonzero");
    // The two added arguments are the compression and filter methods; the second is 1 where PNG
    // defines just 0.
    auto filter = inspect(PngBuilder().ihdr(3, 3, 8, 0, 0, 1).iend().out, ImageFormat::Png);
    EXPECT_EQ(filter.error().message, "inspect: invalid PNG filter method");
}

// Inspection and decoding agree on every golden fixture.
TEST(InspectPng, AgreesWithTheDecoder) {
    std::ifstream f(test::fixture_path("png/manifest.txt"));
    std::string name, mode;
    std::uint32_t w, h;
    int n = 0;
    // A missing manifest would end the loop at once with nothing compared; the count checked at
    // the end catches that.
    while (f >> name >> w >> h >> mode) {
        const Bytes file = test::read_fixture("png/" + name + ".png");
        auto info = inspect(file, ImageFormat::Png);
        auto img = decode(file);
        ASSERT_TRUE(info) << name;
        ASSERT_TRUE(img) << name;
        EXPECT_EQ(info->width, img->image.width) << name;
        EXPECT_EQ(info->height, img->image.height) << name;
        EXPECT_EQ(info->mode, img->image.mode) << name;
        EXPECT_EQ(info->palette, img->image.palette) << name;
        EXPECT_EQ(info->source, img->image.source) << name;
        ++n;
    }
    EXPECT_GT(n, 30);
}

// ---------------------------------------------------------------------------------------------
// JPEG

Bytes segment(std::uint8_t code, const Bytes& payload) {
    // The length field covers its own two bytes but not the marker, so a payload of 6 is written
    // as 8. It has 16 bits, so payloads must stay at or below 65533 bytes.
    Bytes b = {0xFF, code, static_cast<std::uint8_t>((payload.size() + 2) >> 8),
               static_cast<std::uint8_t>(payload.size() + 2)};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Adds the start marker and nothing at the end, so a case can stop wherever it needs to.
Bytes jpeg(std::initializer_list<Bytes> parts) {
    Bytes b = {0xFF, 0xD8};
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

Bytes sof(std::uint8_t precision, std::uint16_t h, std::uint16_t w, std::uint8_t comps) {
    // Height comes before width in a JPEG frame header, the reverse of the PNG builder's order.
    Bytes p = {precision, static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h),
               static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w), comps};
    // Three bytes per component: an id counted from 1, sampling 1x1 and quantisation table 0. One
    // component gives a payload of 6 + 3 = 9 bytes.
    for (std::uint8_t i = 0; i < comps; ++i) p.insert(p.end(), {static_cast<std::uint8_t>(i + 1), 0x11, 0});
    return p;
}

// A scan header for one component. No scan data follows it in these files, because inspection ends
// at this marker.
const Bytes SOS = segment(0xDA, {1, 1, 0, 0, 63, 0});

TEST(InspectJpeg, FrameHeaders) {
    // An empty error string marks a file that must pass. The mode is compared just for those, so
    // L8 in the refused rows is a filler.
    struct Case {
        const char* id;
        Bytes file;
        ImageMode mode;
        std::string error;
    };
    // SOF0 and SOF2 count as frame headers, while SOF1 is passed over and so leads to the
    // missing-header error. Stray bytes, stuffed zeros, fill bytes and a restart marker without a
    // length may come between segments.
    const std::vector<Case> cases = {
        {"SOF2 after APP1", jpeg({segment(0xE1, {'E', 'x', 'i', 'f', 0, 0}), segment(0xC2, sof(8, 7, 9, 3)), SOS}),
         ImageMode::Rgb8, ""},
        {"gray", jpeg({segment(0xC0, sof(8, 7, 9, 1)), SOS}), ImageMode::L8, ""},
        {"cmyk", jpeg({segment(0xC0, sof(8, 7, 9, 4)), SOS}), ImageMode::Cmyk8, ""},
        {"stuffed and fill", jpeg({{0x12, 0xFF, 0x00, 0xFF, 0xFF}, segment(0xC0, sof(8, 7, 9, 1)), {0xFF, 0xD0}, SOS}),
         ImageMode::L8, ""},
        {"SOF1 only", jpeg({segment(0xC1, sof(8, 7, 9, 3)), SOS}), ImageMode::L8,
         "JPEG reached SOS before a frame header"},
        {"two components", jpeg({segment(0xC0, sof(8, 7, 9, 2)), SOS}), ImageMode::L8,
         "unsupported JPEG frame component count"},
        {"12-bit", jpeg({segment(0xC0, sof(12, 7, 9, 3)), SOS}), ImageMode::L8, "unsupported JPEG sample precision"},
        {"zero width", jpeg({segment(0xC0, sof(8, 7, 0, 3)), SOS}), ImageMode::L8, "JPEG frame dimensions must be nonzero"},
        {"empty frame", jpeg({segment(0xC0, {}), SOS}), ImageMode::L8, "truncated JPEG frame header"},
        {"no count", jpeg({segment(0xC0, {8, 0, 7, 0, 9}), SOS}), ImageMode::L8, "truncated JPEG component count"},
        {"EOI first", jpeg({{0xFF, 0xD9}}), ImageMode::L8, "JPEG reached EOI or TEM before a scan"},
        {"bad SOS length", jpeg({segment(0xC0, sof(8, 7, 9, 1)), {0xFF, 0xDA, 0x00, 0x01}}), ImageMode::L8,
         "JPEG SOS marker has an invalid length"},
        {"signature", Bytes{0xFF, 0xD9, 0xFF}, ImageMode::L8, "invalid JPEG signature"},
    };
    for (const Case& c : cases) {
        auto r = codecs::jpeg::inspect::inspect(c.file);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.id << ": " << r.error().message;
            EXPECT_EQ(r->mode, c.mode) << c.id;
            // The accepted files are all 9 wide and 7 high; unequal sides reveal swapped fields.
            EXPECT_EQ(r->width, 9u);
            EXPECT_EQ(r->height, 7u);
            EXPECT_EQ(r->frame_count, 1u);
            EXPECT_EQ(r->bits, 8);
        } else {
            ASSERT_FALSE(r) << c.id;
            EXPECT_EQ(r.error().message, c.error) << c.id;
            // A frame segment that is present in full but too short is Malformed and not NeedMore,
            // since further input could not repair it.
            EXPECT_EQ(r.error().kind, CodecErrorKind::Malformed) << c.id;
        }
    }
}

TEST(InspectJpeg, Truncation) {
    struct Case {
        Bytes file;
        std::string message;
        std::uint64_t minimum;
    };
    // 2 bytes for the start marker, 13 for the frame segment and 10 for the scan header make 25.
    const Bytes full = jpeg({segment(0xC0, sof(8, 7, 9, 1)), SOS});
    // The minimum is the total length at which the failed read could succeed. With 10 bytes
    // present, the frame payload ends at 2 + 2 + 2 + 9 = 15.
    const std::vector<Case> cases = {
        {{0xFF}, "truncated JPEG signature", 2},
        {{0xFF, 0xD8}, "truncated JPEG marker stream", 3},
        {{0xFF, 0xD8, 0x00, 0xFF}, "truncated JPEG marker code", 5},
        {{0xFF, 0xD8, 0xFF, 0xFF}, "truncated JPEG fill marker", 5},
        {{0xFF, 0xD8, 0xFF, 0xC0, 0x00}, "truncated JPEG 16-bit field", 6},
        {Bytes(full.begin(), full.begin() + 10), "truncated JPEG marker payload", 2 + 2 + 2 + 6 + 3},
    };
    for (const Case& c : cases) {
        auto r = codecs::jpeg::inspect::verify_header(c.file);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().kind, CodecErrorKind::NeedMore);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(r.error().minimum, c.minimum) << c.message;
    }
    // Each shorter prefix must be refused, including the one that lacks just the last byte of the
    // scan header; the whole file is the first length to pass.
    for (std::size_t n = 0; n <= full.size(); ++n) {
        auto r = inspect(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n)), ImageFormat::Jpeg);
        EXPECT_EQ(r.has_value(), n == full.size()) << n;
    }
}

// ---------------------------------------------------------------------------------------------
// GIF

struct GifBuilder {
    Bytes out = {'G', 'I', 'F', '8', '9', 'a'};
    // GIF integers are little-endian. The table is written as given, so its size must match
    // packed: 0x80 announces 2 colours or 6 bytes, 0x81 announces 4 colours or 12 bytes.
    GifBuilder& screen(std::uint16_t w, std::uint16_t h, std::uint8_t packed, const Bytes& table = {}) {
        out.insert(out.end(), {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
                               static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8), packed, 0, 0});
        out.insert(out.end(), table.begin(), table.end());
        return *this;
    }
    // Flag bit 0 says whether the index is transparent. A nonzero terminator does not end the
    // block but reads as the length of another sub-block, which one test relies on.
    GifBuilder& gce(bool transparent, std::uint8_t index, std::uint8_t terminator = 0) {
        out.insert(out.end(), {0x21, 0xF9, 4, static_cast<std::uint8_t>(transparent ? 1 : 0), 0, 0, index, terminator});
        return *this;
    }
    GifBuilder& image(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, std::uint8_t packed = 0,
                      const Bytes& table = {}, bool data = true) {
        out.insert(out.end(), {0x2C, static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(x >> 8),
                               static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(y >> 8),
                               static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
                               static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8), packed});
        out.insert(out.end(), table.begin(), table.end());
        // The LZW minimum code size, which stands before the data sub-blocks.
        out.push_back(2);
        // One sub-block of two bytes and the zero that ends the list. With data false the file
        // stops after the code size, so a caller can append a broken sub-block.
        if (data) out.insert(out.end(), {2, 0x4C, 0x01, 0});
        return *this;
    }
    GifBuilder& raw(const Bytes& b) {
        out.insert(out.end(), b.begin(), b.end());
        return *this;
    }
    GifBuilder& trailer() { return raw({0x3B}); }
};

TEST(InspectGif, LocalTableWithTransparency) {
    // The screen has no global table, so the colours and the depth have to come from the image's
    // own table, whose two entries give 1 bit.
    auto r = inspect(GifBuilder().screen(4, 4, 0).gce(true, 1).image(0, 0, 4, 4, 0x80, Bytes(6, 5)).trailer().out,
                     ImageFormat::Gif);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->mode, ImageMode::P8);
    EXPECT_EQ(r->bits, 1);
    ASSERT_TRUE(r->palette);
    // The transparent index becomes alpha 0 and the entry before it stays opaque.
    EXPECT_EQ(r->palette->alpha, Bytes({255, 0}));
    EXPECT_EQ(r->source.transparency_kind, types::TransparencyKind::TransparentIndex);
    EXPECT_EQ(r->frame_count, 1u);
    EXPECT_TRUE(r->complete);
    EXPECT_FALSE(r->animated);
}

TEST(InspectGif, FramesCanvasAndIncompleteFiles) {
    // The second frame reaches 3 + 5 = 8 across and 2 + 6 = 8 down, past the 4x4 screen, so the
    // reported canvas grows to 8x8. The global table of four colours gives 2 bits.
    auto two = inspect(GifBuilder().screen(4, 4, 0x81, Bytes(12, 1)).image(0, 0, 4, 4).image(3, 2, 5, 6).trailer().out,
                       ImageFormat::Gif);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->width, 8u);
    EXPECT_EQ(two->height, 8u);
    EXPECT_EQ(two->frame_count, 2u);
    EXPECT_TRUE(two->animated);
    EXPECT_EQ(two->bits, 2);
    EXPECT_EQ(two->palette->alpha.size(), 0u);
    EXPECT_FALSE(two->source.transparency_kind);

    Bytes cut = GifBuilder().screen(4, 4, 0).image(0, 0, 4, 4).image(0, 0, 4, 4, 0, {}, false).out;
    // A sub-block that promises 5 bytes and holds 2 cuts the second frame short.
    cut.insert(cut.end(), {5, 1, 2});
    auto incomplete = inspect(cut, ImageFormat::Gif);
    ASSERT_TRUE(incomplete);
    // The total is unknown, so the count is left unset rather than given as 1 or 2. The start of a
    // second frame is enough for animated, and the file still passes.
    EXPECT_FALSE(incomplete->frame_count);
    EXPECT_TRUE(incomplete->animated);
    EXPECT_FALSE(incomplete->complete);
    // With neither a global nor a local colour table the mode is gray.
    EXPECT_EQ(incomplete->mode, ImageMode::L8);

    auto none = codecs::gif::inspect::inspect(GifBuilder().screen(4, 4, 0).out);
    EXPECT_EQ(none.error().message, "GIF contains no image frame");
    // Signature and screen descriptor are 6 + 7 = 13 bytes, so at least one more is needed.
    EXPECT_EQ(none.error().minimum, 14u);

    // The terminator 1 reads as a sub-block holding the 9, and the 0 ends the list. The 0x55 after
    // it is tolerated here, whereas the next case refuses the same byte right after the screen
    // descriptor.
    auto stray = inspect(GifBuilder().screen(4, 4, 0).gce(false, 0, 1).raw({9, 0, 0x55}).image(0, 0, 4, 4).trailer().out,
                         ImageFormat::Gif);
    EXPECT_TRUE(stray) << stray.error().display();
    auto unknown = inspect(GifBuilder().screen(4, 4, 0).raw({0x55}).image(0, 0, 4, 4).trailer().out, ImageFormat::Gif);
    EXPECT_EQ(unknown.error().display(), "malformed Gif image data: inspect: unknown GIF block marker");

    // The frame itself is one pixel; the declared screen is what exceeds the limit.
    auto bomb = inspect(GifBuilder().screen(65535, 65535, 0).image(0, 0, 1, 1).trailer().out, ImageFormat::Gif);
    EXPECT_EQ(bomb.error().kind, ImageErrorKind::Dimensions);
    EXPECT_EQ(bomb.error().message, "inspect: GIF frame expands beyond Zarvel's decompression-bomb limit");
}

TEST(InspectGif, HeaderTruncation) {
    // The table ends at byte 19: 6 for the signature, 7 for the screen descriptor and 6 for two
    // colours.
    const Bytes full = GifBuilder().screen(4, 4, 0x80, Bytes(6, 0)).image(0, 0, 4, 4).trailer().out;
    struct Case {
        std::size_t len;
        std::string message;
        std::uint64_t minimum;
    };
    // The minimum is the end of the field being read. Width ends at 8, height at 10, the packed
    // byte at 11, the two bytes after it at 13 and the colour table at 19.
    for (const Case& c : {Case{7, "truncated GIF field", 8}, Case{9, "truncated GIF field", 10},
                          Case{10, "truncated GIF byte field", 11}, Case{12, "truncated GIF field", 13},
                          Case{15, "truncated GIF field", 19}}) {
        auto r = codecs::gif::inspect::inspect(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(c.len)));
        ASSERT_FALSE(r) << c.len;
        EXPECT_EQ(r.error().message, c.message) << c.len;
        EXPECT_EQ(r.error().minimum, c.minimum) << c.len;
    }
    // Results are ignored on purpose: cuts late in the file may pass as incomplete, so this loop
    // asks just that inspection returns for every length from the bare signature on.
    for (std::size_t n = 6; n <= full.size(); ++n)
        (void)inspect(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n)), ImageFormat::Gif);
}

TEST(InspectFormat, Avif) {
    // Empty input still gets the disabled-feature error, not one about truncation.
    auto avif = inspect({}, ImageFormat::Avif);
    EXPECT_EQ(avif.error().display(), "codec feature `avif` is disabled for Avif");
}

}  // namespace inspect_test
