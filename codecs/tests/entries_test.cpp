// The codec library's decode, verify and encode entries and their limits.

#include <gtest/gtest.h>

#include <string>

#include "codecs.hpp"
#include "tarnwick.hpp"
#include "test_util.hpp"

namespace entries_test {

using namespace tarnwick;
using test::Bytes;
using types::ImageFormat;
using types::error::ImageErrorKind;

// Each flag leaves out one chunk, which gives the verifier a file with correct chunks but an
// incomplete structure.
[[gnu::noinline]] Bytes gray_png(bool with_iend = true, bool with_idat = true) {
    test::PngBuilder b;
    b.ihdr(2, 1, 8, 0);
    if (with_idat) b.idat_rows({{10, 20}});
    if (with_iend) b.iend();
    return b.out;
}

// The length field is big-endian and counts its own two bytes but not the marker. The 15-byte
// frame payload below gives 17, written as 00 11. A payload over 65,533 bytes would not fit the
// field.
Bytes segment(std::uint8_t code, const Bytes& payload) {
    Bytes b = {0xFF, code, static_cast<std::uint8_t>((payload.size() + 2) >> 8),
               static_cast<std::uint8_t>(payload.size() + 2)};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// SOI, a baseline frame header of h x w with three components, and a scan header.
Bytes jpeg_header(std::uint16_t h, std::uint16_t w) {
    Bytes b = {0xFF, 0xD8};
    // Sample precision, height, width and component count come first, then three bytes for each
    // component: its id, its sampling factors and its quantisation table number. No table is ever
    // defined, which the tests below rely on.
    Bytes sof = {8, static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(w >> 8),
                 static_cast<std::uint8_t>(w), 3, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0};
    for (const Bytes& s : {segment(0xC0, sof), segment(0xDA, {1, 1, 0, 0, 63, 0})}) b.insert(b.end(), s.begin(), s.end());
    return b;
}

// The image separator 0x2C is at offset 13, the LZW minimum code size at 23, the sub-block length
// at 24 and the trailer at 28. Tests below index and cut the array by these offsets, so inserting
// a byte breaks them.
const Bytes GIF_1X1 = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0,
                       0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x4C, 0x01, 0, 0x3B};

// ---------------------------------------------------------------------------------------------
// Decode

TEST(DecodeEntry, TrailingInputDiagnostic) {
    const Bytes png = gray_png();
    Bytes padded = png;
    // The ten bytes follow the IEND chunk, so the image is complete before them and decoding must
    // still succeed.
    padded.insert(padded.end(), 10, 0xEE);
    auto r = decode(padded);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->format, ImageFormat::Png);
    EXPECT_EQ(r->consumed, png.size());
    ASSERT_EQ(r->diagnostics.size(), 1u);
    // The diagnostic's offset is that of the first surplus byte, the same number as consumed.
    const types::DecodeDiagnostic want{png.size(), "trailing_input", 2, CodecStage::StillDecode, ImageFormat::Png};
    EXPECT_EQ(r->diagnostics[0], want);
    EXPECT_EQ(r->image.pixels, Bytes({10, 20}));
    auto exact = decode(png);
    EXPECT_TRUE(exact->diagnostics.empty());

    Bytes gif = GIF_1X1;
    gif.push_back(0);
    auto g = decode(gif);
    ASSERT_TRUE(g) << g.error().display();
    EXPECT_EQ(g->consumed, GIF_1X1.size());
    // Only the last diagnostic is compared, so others before it would not fail the test.
    EXPECT_EQ(g->diagnostics.back().offset, GIF_1X1.size());
}

TEST(DecodeEntry, ErrorsCarryLabelStageAndFormat) {
    Bytes broken = GIF_1X1;
    broken[23] = 12;  // LZW minimum code size
    auto r = decode(broken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ImageErrorKind::Malformed);
    EXPECT_EQ(r.error().message, "decode: invalid GIF LZW minimum code size");
    EXPECT_EQ(r.error().stage, CodecStage::StillDecode);
    EXPECT_EQ(r.error().format, ImageFormat::Gif);
    EXPECT_EQ(r.error().identity, "gif_image");
    // The reported offset is that of the byte after the image separator at 13, not that of the
    // changed byte at 23.
    EXPECT_EQ(r.error().offset, 14u);

    auto unknown = decode(Bytes{1, 2, 3, 4});
    EXPECT_EQ(unknown.error().kind, ImageErrorKind::UnknownFormat);
    // The input is empty, so the refusal can depend only on the chosen format.
    auto avif = decode_selected_after_policy_checks({}, ImageFormat::Avif, std::nullopt);
    EXPECT_EQ(avif.error().kind, ImageErrorKind::FeatureDisabled);
}

// The JPEG decoder refuses an image over the pixel limit before it allocates anything.
TEST(DecodeEntry, PixelLimitBeforeJpegDecoder) {
    // The header alone ends after the scan header. An end marker completes the marker sequence, so
    // what remains to complain about is the size or the tables.
    const auto with_eoi = [](Bytes b) {
        b.insert(b.end(), {0xFF, 0xD9});
        return b;
    };
    // 32771 x 5461 is 178,962,431 pixels and is refused. The case further down, 32770 x 5461, is
    // 178,956,970 and is let through, so the limit lies between the two.
    auto over = decode(with_eoi(jpeg_header(32771, 5461)));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, ImageErrorKind::Dimensions);
    EXPECT_EQ(over.error().message, "decode: JPEG dimensions exceed Zarvel's decompression-bomb limit");
    EXPECT_EQ(over.error().stage, CodecStage::StillDecode);
    // 65535 x 65535 is 4,294,836,225, the largest size the two 16-bit fields can state. It does
    // not fit a signed 32-bit integer, so the check needs a wider or unsigned product.
    EXPECT_EQ(decode(with_eoi(jpeg_header(65535, 65535))).error().kind, ImageErrorKind::Dimensions);
    // Within the limit the decoder goes on, here to the missing quantisation table.
    auto within = decode(with_eoi(jpeg_header(32770, 5461)));
    ASSERT_FALSE(within);
    EXPECT_EQ(within.error().message, "decode: missing JPEG quantization table");
}

TEST(DecodeEntry, WorkTokenCheckpoints) {
    // Cancelled before anything is read, whatever the format or the bytes.
    for (auto f : {ImageFormat::Jpeg, ImageFormat::Png, ImageFormat::Gif, ImageFormat::Bmp, ImageFormat::WebP,
                   ImageFormat::Tiff, ImageFormat::Ico}) {
        auto token = work_budget_token(100, types::error::ResourceLimit::DecodeWorkUnits);
        *token->cancel = true;
        auto r = codecs::decode_codec(Bytes{}, f, &*token);
        ASSERT_FALSE(r);
        // Empty input would fail in any parser. Getting Cancelled instead shows that the token is
        // checked before the bytes are looked at, and the budget of 100 is far from spent.
        EXPECT_EQ(r.error().kind, codecs::error::CodecErrorKind::Cancelled) << int(f);
    }
    // The dispatcher's checkpoint, the GIF path's own, then one per block and LZW code.
    auto budget = [](std::uint64_t n) { return decode_selected_after_policy_checks(GIF_1X1, ImageFormat::Gif, n); };
    auto short_budget = budget(1);
    ASSERT_FALSE(short_budget);
    // The first checkpoint uses the single unit and the second raises the count to 2. The error
    // carries both numbers: maximum 1 and observed 2.
    EXPECT_EQ(short_budget.error().kind, ImageErrorKind::LimitExceeded);
    EXPECT_EQ(short_budget.error().resource, types::error::ResourceLimit::DecodeWorkUnits);
    EXPECT_EQ(short_budget.error().maximum, 1u);
    EXPECT_EQ(short_budget.error().observed, 2u);
    // 2 + block + code, code (the clear and the literal) + trailer block.
    EXPECT_FALSE(budget(5));
    EXPECT_TRUE(budget(6));
    // The largest 64-bit value must work as an ordinary budget and not wrap round in the
    // comparison.
    EXPECT_TRUE(budget(std::numeric_limits<std::uint64_t>::max()));
}

TEST(DecodeEntry, ProgressiveJpegReachesItsDecoder) {
    // A progressive frame without a DQT: the progressive decoder's own table check answers.
    Bytes progressive = {0xFF, 0xD8};
    // An 8 x 8 frame of 8-bit samples with one component, which names quantisation table 0
    // although none is defined.
    const Bytes sof2 = segment(0xC2, {8, 0, 8, 0, 8, 1, 1, 0x11, 0});
    // The spectral range 0 to 0 makes this a DC-only scan, which is what a progressive file may
    // start with.
    const Bytes scan = segment(0xDA, {1, 1, 0, 0, 0, 0});
    // One zero byte stands as scan data between the scan header and the end marker.
    for (const Bytes& s : {sof2, scan, Bytes{0x00, 0xFF, 0xD9}}) progressive.insert(progressive.end(), s.begin(), s.end());
    auto r = decode_selected_after_policy_checks(progressive, ImageFormat::Jpeg, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().stage, CodecStage::StillDecode);
    EXPECT_EQ(r.error().message, "decode: missing JPEG quantization table");
}

// ---------------------------------------------------------------------------------------------
// Verify

TEST(VerifyEntry, Structure) {
    EXPECT_TRUE(codecs::verify_format(gray_png(), ImageFormat::Png));
    struct Case {
        const char* id;
        Bytes input;
        std::string message;
    };
    Bytes bad_crc = gray_png();
    // An IEND chunk takes 12 bytes: length, type and CRC of four each, with no data. The byte 13
    // from the end is therefore the last one of the IDAT's CRC, and flipping a bit is certain to
    // change it.
    bad_crc[bad_crc.size() - 13] ^= 1;  // inside the IDAT's CRC
    const Case cases[] = {
        {"no IEND", gray_png(false), "verify: PNG is missing its IEND chunk"},
        {"no IDAT", gray_png(true, false), "verify: PNG contains no image-data chunk"},
        {"IDAT CRC", bad_crc, "verify: PNG chunk CRC does not match"},
    };
    for (const Case& c : cases) {
        auto r = codecs::verify_format(c.input, ImageFormat::Png);
        ASSERT_FALSE(r) << c.id;
        EXPECT_EQ(r.error().message, c.message) << c.id;
        // The stage tells a caller that the failure came from verifying, since the same file could
        // also fail in decoding.
        EXPECT_EQ(r.error().stage, CodecStage::Verification) << c.id;
        EXPECT_EQ(r.error().format, ImageFormat::Png) << c.id;
    }
    // GIF, BMP, TIFF and ICO pass without reading; a GIF cut in its image data too.
    for (auto f : {ImageFormat::Gif, ImageFormat::Bmp, ImageFormat::Tiff, ImageFormat::Ico})
        EXPECT_TRUE(codecs::verify_format(Bytes(GIF_1X1.begin(), GIF_1X1.begin() + 25), f));
    // The end marker follows the start marker directly, so no scan is ever opened.
    auto jpeg = codecs::verify_format(Bytes{0xFF, 0xD8, 0xFF, 0xD9}, ImageFormat::Jpeg);
    EXPECT_EQ(jpeg.error().message, "verify: JPEG reached EOI or TEM before a scan");
    // This header has neither tables nor scan data nor an end marker, yet it passes: verification
    // asks for less than decoding does.
    EXPECT_TRUE(codecs::verify_format(jpeg_header(2, 2), ImageFormat::Jpeg));
    EXPECT_EQ(codecs::verify_format({}, ImageFormat::Avif).error().kind, ImageErrorKind::FeatureDisabled);
}

// ---------------------------------------------------------------------------------------------
// Encode

types::DecodedImage gray(std::uint32_t w, std::uint32_t h) {
    types::DecodedImage img;
    img.width = w;
    img.height = h;
    // One byte for each pixel, matching the default mode that this helper leaves in place.
    // Widening w first keeps the product out of 32-bit arithmetic.
    img.pixels.assign(std::size_t{w} * h, 0x80);
    return img;
}

TEST(EncodeEntry, Refusals) {
    // The options are a variant that carries its own format. A caller who pairs it with another
    // format gets a parameter error naming both, and not an encode with default settings.
    auto mismatch = codecs::encode_format_with_token(gray(2, 2), ImageFormat::Jpeg, capabilities::PngEncodeOptions{},
                                                     nullptr);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().kind, ImageErrorKind::Parameter);
    EXPECT_EQ(mismatch.error().format, ImageFormat::Jpeg);
    EXPECT_EQ(mismatch.error().stage, CodecStage::StillEncode);
    EXPECT_EQ(mismatch.error().message, "PNG options cannot be used to encode JPEG");
    auto webp = codecs::encode_format_with_token(gray(2, 2), ImageFormat::Ico, capabilities::WebPEncodeOptions{},
                                                 nullptr);
    EXPECT_EQ(webp.error().message, "WEBP options cannot be used to encode ICO");

    auto empty = encode_default(gray(0, 0), ImageFormat::Png);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind, ImageErrorKind::Dimensions);
    EXPECT_EQ(empty.error().message, "decoded dimensions and pixel byte length do not agree");
    EXPECT_EQ(empty.error().format, ImageFormat::Png);
    // The stage stays empty here, unlike in the mismatch above, while the format is still filled
    // in.
    EXPECT_FALSE(empty.error().stage);

    // The image is as invalid as the one before, but the disabled format is reported first.
    // Swapping the two checks would change this error.
    auto avif = encode_default(gray(0, 0), ImageFormat::Avif);
    EXPECT_EQ(avif.error().kind, ImageErrorKind::FeatureDisabled);

    auto token = work_budget_token(10, types::error::ResourceLimit::EncodeWorkUnits);
    *token->cancel = true;
    auto cancelled = codecs::encode_format_with_token(gray(2, 2), ImageFormat::Png, capabilities::PngEncodeOptions{},
                                                      &*token);
    // The budget of 10 is untouched, so the error comes from the flag and not from the limit.
    EXPECT_EQ(cancelled.error().kind, ImageErrorKind::Cancelled);
}

TEST(EncodeEntry, DefaultOptionsReachEveryEncoderAndItsFileDecodes) {
    for (auto f : {ImageFormat::Jpeg, ImageFormat::Png, ImageFormat::Gif, ImageFormat::Bmp, ImageFormat::WebP,
                   ImageFormat::Tiff, ImageFormat::Ico}) {
        const auto options = capabilities::default_encode_options(f);
        ASSERT_TRUE(options);
        EXPECT_EQ(capabilities::options_format(*options), f);
        auto r = encode_default(gray(2, 2), f);
        ASSERT_TRUE(r) << types::debug_name(f) << ": " << r.error().display();
        // The format is not passed on, so decode has to recognise each file by its own bytes.
        auto back = decode(*r);
        ASSERT_TRUE(back) << types::debug_name(f) << ": " << back.error().display();
        EXPECT_EQ(back->format, f);
        // Only the size is compared, because JPEG does not promise to return the same pixels.
        EXPECT_EQ(std::pair(back->image.width, back->image.height), std::pair(2u, 2u)) << types::debug_name(f);
    }
    // These numbers are pinned because callers who pass no options depend on them.
    const auto gif = std::get<capabilities::GifEncodeOptions>(*capabilities::default_encode_options(ImageFormat::Gif));
    EXPECT_EQ(gif.loop_mode, 2);
    EXPECT_EQ(gif.disposal_mode, 5);
    EXPECT_EQ(std::get<capabilities::TiffEncodeOptions>(*capabilities::default_encode_options(ImageFormat::Tiff)).compression, 4);
    EXPECT_FALSE(capabilities::default_encode_options(ImageFormat::Avif));
}

}  // namespace entries_test
