// The decode policy: metadata-byte measures, the pixel limit and the sequence budget.

#include <gtest/gtest.h>

#include <string>

#include "decode_policy.hpp"
#include "test_util.hpp"

namespace policy_test {

using namespace tarnwick;
using decode_policy::DecodePolicy;
using decode_policy::SequenceDecodeBudget;
using test::Bytes;
using types::ImageFormat;
using types::error::ImageErrorKind;
using types::error::ResourceLimit;
using Op = capabilities::CodecOperation;

Bytes le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// The size is written as given and not derived from the body, so a test can declare too much or
// too little. It counts from after the size field and includes the 4 bytes of WEBP, so 4 is right
// for an empty body.
Bytes riff(std::uint32_t size, const Bytes& body) {
    Bytes b = {'R', 'I', 'F', 'F'};
    const Bytes s = le32(size);
    b.insert(b.end(), s.begin(), s.end());
    b.insert(b.end(), {'W', 'E', 'B', 'P'});
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// The size field holds the unpadded length, while the payload is padded to an even length as RIFF
// requires: size 3 takes 8 + 4 = 12 bytes.
Bytes webp_chunk(const char* id, std::uint32_t size) {
    Bytes b(id, id + 4);
    const Bytes s = le32(size);
    b.insert(b.end(), s.begin(), s.end());
    b.insert(b.end(), size + (size & 1), 0);
    return b;
}

// A 1 x 1 gray PNG header followed by chunks of the given types and payload lengths.
[[gnu::noinline]] Bytes png_with(std::initializer_list<std::pair<const char*, std::size_t>> chunks) {
    // Nothing is added behind the listed chunks, so a caller that wants an IEND has to name it.
    test::PngBuilder b;
    b.ihdr(1, 1, 8, 0);
    for (auto [type, len] : chunks) b.chunk(type, Bytes(len, 7));
    return b.out;
}

TEST(MetadataMeasure, PerFormat) {
    struct Case {
        const char* id;
        ImageFormat format;
        Bytes input;
        std::uint64_t want;
    };
    // The pixel offset at byte 10 is the result as it stands, so this 14-byte input measures 54.
    Bytes bmp = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0};
    // The count field says 3, and each directory entry takes 16 bytes, so the result is 6 + 48
    // although no entry follows.
    Bytes ico = {0, 0, 1, 0, 3, 0};
    // IHDR, one 100-byte IDAT and IEND: 8 + 25 + 112 + 12 - 100.
    const Bytes png = png_with({{"IDAT", 100}, {"IEND", 0}});
    // acTL-free APNG pieces: an fdAT's sequence number counts as metadata, its data does not.
    const Bytes apng = png_with({{"fdAT", 10}, {"fdAT", 2}});
    // Header, a 6-byte global table, a comment, an image with 2 + 1 data bytes, trailer.
    const Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 1, 2, 3, 4, 5, 6,
                       0x21, 0xFE, 1, 'x', 0, 0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x4C, 0x01, 1, 0x99, 0, 0x3B};
    // For the APNG case the chunks take 10 + 12 = 22 and 2 + 12 = 14 bytes. The first holds 6 data
    // bytes behind its 4-byte sequence number; the second is shorter than the number, so nothing
    // is taken off for it. In the GIF just the 2 + 1 data bytes are taken off: sub-block lengths
    // and the code size byte still count.
    const Case cases[] = {
        {"bmp pixel offset", ImageFormat::Bmp, bmp, 54},
        {"ico directory", ImageFormat::Ico, ico, 6 + 48},
        {"png", ImageFormat::Png, png, 57},
        {"apng fdAT", ImageFormat::Png, apng, 8 + 25 + 22 + 14 - 6},
        {"gif", ImageFormat::Gif, gif, gif.size() - 3},
        {"webp only WEBP", ImageFormat::WebP, riff(4, {}), 12},
        {"webp chunks", ImageFormat::WebP,
         riff(4 + 18 + 12 + 13, [] {
             // The chunks take 18 + 12 + 14 bytes, but the RIFF size above says 13 for the last,
             // leaving its pad byte outside. The measure accepts that and does not count the byte,
             // hence the final - 1. The - 8 is the image data, 3 bytes of ALPH and 5 of VP8L; the
             // pad byte of ALPH remains counted.
             Bytes b = webp_chunk("VP8X", 10);
             const Bytes a = webp_chunk("ALPH", 3), v = webp_chunk("VP8L", 5);
             b.insert(b.end(), a.begin(), a.end());
             b.insert(b.end(), v.begin(), v.end());
             return b;
         }()),
         12 + 18 + 12 + 14 - 8 - 1},
    };
    for (const Case& c : cases) {
        auto m = decode_policy::measure_metadata_bytes(c.input, c.format);
        ASSERT_TRUE(m) << c.id << ": " << m.error().innermost().message;
        EXPECT_EQ(*m, c.want) << c.id;
    }
}

TEST(MetadataMeasure, LimitChecks) {
    const Bytes bmp = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0};
    auto over = DecodePolicy::check_metadata_bytes(0, bmp, ImageFormat::Bmp, Op::Inspection);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, ImageErrorKind::LimitExceeded);
    EXPECT_EQ(over.error().resource, ResourceLimit::MetadataBytes);
    EXPECT_EQ(over.error().operation, Op::Inspection);
    EXPECT_EQ(over.error().maximum, 0u);
    EXPECT_EQ(over.error().observed, 54u);
    EXPECT_EQ(over.error().format, ImageFormat::Bmp);
    // The limit is inclusive: 54 measured bytes pass a limit of 54.
    EXPECT_TRUE(DecodePolicy::check_metadata_bytes(54, bmp, ImageFormat::Bmp, Op::StillDecode));
    EXPECT_TRUE(DecodePolicy{54}.check(bmp, ImageFormat::Bmp, Op::StillDecode));

    // No limit: nothing is read, so even garbage and AVIF pass.
    EXPECT_TRUE(DecodePolicy::check_metadata_bytes(std::nullopt, Bytes{1, 2}, ImageFormat::Png, Op::StillDecode));
    EXPECT_TRUE(DecodePolicy::check_metadata_bytes(std::nullopt, {}, ImageFormat::Avif, Op::StillDecode));
    // With a limit set the input has to be measured, which needs the AVIF codec, so the same empty
    // input that passed without a limit now reports the disabled feature.
    auto avif = DecodePolicy::check_metadata_bytes(10, {}, ImageFormat::Avif, Op::StillDecode);
    EXPECT_EQ(avif.error().kind, ImageErrorKind::FeatureDisabled);
    EXPECT_EQ(avif.error().display(), "codec feature `avif` is disabled for Avif");
}

TEST(MetadataMeasure, Errors) {
    struct Case {
        const char* id;
        ImageFormat format;
        Bytes input;
        std::string message;
        std::string_view identity;
        std::optional<std::uint64_t> offset;
    };
    // Thirteen bytes with no global colour table, so the tail given to the lambda below starts at
    // offset 13 and the byte behind a block marker is at 14.
    const Bytes gif_head = {'G', 'I', 'F', '8', '7', 'a', 1, 0, 1, 0, 0, 0, 0};
    auto gif = [&](const Bytes& tail) {
        Bytes b = gif_head;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    // Offsets name the start of the piece being read, not the byte where input ran out. For the
    // GIF data case that is 13 + 10 = 23, the code size byte, though the sub-block length claiming
    // 5 bytes is at 24. The last WebP chunk needs 8 + 6 = 14 bytes and is fully present, but the
    // RIFF size leaves 12 for it.
    const Case cases[] = {
        {"ico short", ImageFormat::Ico, Bytes(5, 0), "metadata measure: truncated ICO header", "ico_header", 0},
        {"bmp signature", ImageFormat::Bmp, Bytes{'B', 'N'}, "metadata measure: invalid BMP file signature",
         "bmp_signature", 0},
        {"bmp short", ImageFormat::Bmp, Bytes{'B'}, "metadata measure: truncated BMP file signature", "bmp_signature", 0},
        {"bmp field", ImageFormat::Bmp, Bytes{'B', 'M', 0}, "metadata measure: truncated BMP 32-bit field", "bmp_field",
         10},
        {"png signature", ImageFormat::Png, Bytes(8, 0), "metadata measure: PNG signature is missing or invalid", "", {}},
        {"gif signature", ImageFormat::Gif, Bytes{'G', 'I', 'F', '8', '8', 'a'}, "metadata measure: invalid GIF signature",
         "", {}},
        {"gif short", ImageFormat::Gif, Bytes{'G', 'I', 'F'}, "metadata measure: truncated GIF field", "", {}},
        {"gif no trailer", ImageFormat::Gif, gif_head, "metadata measure: truncated GIF byte field", "gif_block", 13},
        {"gif marker", ImageFormat::Gif, gif({0x00}), "metadata measure: unknown GIF block marker", "", {}},
        {"gif extension", ImageFormat::Gif, gif({0x21, 0xFE, 4, 1}), "metadata measure: truncated GIF field",
         "gif_extension", 14},
        {"gif descriptor", ImageFormat::Gif, gif({0x2C, 0, 0}), "metadata measure: truncated GIF field", "gif_image", 14},
        {"gif data", ImageFormat::Gif, gif({0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 5}),
         "metadata measure: truncated GIF field", "gif_image_data", 23},
        {"webp riff", ImageFormat::WebP, Bytes{'R', 'I', 'F'}, "metadata measure: invalid WebP RIFF signature", "", {}},
        {"webp size", ImageFormat::WebP, riff(20, {}), "metadata measure: WebP RIFF size exceeds the input length", "",
         {}},
        {"webp chunk", ImageFormat::WebP, riff(4 + 8 + 4, webp_chunk("VP8 ", 6)),
         "metadata measure: WebP chunk exceeds the RIFF size", "webp_chunk", 12},
    };
    for (const Case& c : cases) {
        // A limit must be given, or the input would not be read at all. It is larger than these
        // tiny inputs need, so each failure comes from the measuring and not from the limit.
        auto r = DecodePolicy::check_metadata_bytes(1000, c.input, c.format, Op::Inspection);
        ASSERT_FALSE(r) << c.id;
        EXPECT_EQ(r.error().kind, ImageErrorKind::Malformed) << c.id;  // truncation too
        EXPECT_EQ(r.error().message, c.message) << c.id;
        EXPECT_EQ(r.error().stage, CodecStage::Inspection) << c.id;
        EXPECT_EQ(r.error().identity, c.identity) << c.id;
        EXPECT_EQ(r.error().offset, c.offset) << c.id;
    }
    // JPEG measures with the marker parser; its errors keep their label and offset.
    auto jpeg = DecodePolicy::check_metadata_bytes(10, Bytes{0xFF, 0xD8}, ImageFormat::Jpeg, Op::Inspection);
    ASSERT_FALSE(jpeg);
    EXPECT_EQ(jpeg.error().kind, ImageErrorKind::Malformed);
    EXPECT_EQ(jpeg.error().message, "metadata measure: JPEG marker stream ended unexpectedly");
    EXPECT_EQ(jpeg.error().identity, "jpeg_marker");
    // The two bytes of the start marker are read, and the stream ends where the next marker should
    // begin.
    EXPECT_EQ(jpeg.error().offset, 2u);
}

TEST(SequenceBudget, ChargesAndRefusals) {
    SequenceDecodeBudget b;
    b.remaining = 100;
    b.total = 100;
    // A frame is charged width x height, so 10 x 10 uses up the 100 exactly, which is still
    // allowed.
    ASSERT_TRUE(b.reserve_later_frame(10, 10));
    EXPECT_EQ(b.remaining, 0u);
    auto r = b.reserve_later_frame(1, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().resource, ResourceLimit::SequenceDecodedBytes);
    EXPECT_EQ(r.error().operation, Op::SequenceDecode);
    EXPECT_EQ(r.error().maximum, 100u);
    // The observed value is what was already used plus the refused frame: (100 - 0) + 1 = 101.
    EXPECT_EQ(r.error().observed, 101u);
    EXPECT_EQ(b.remaining, 0u);

    SequenceDecodeBudget frame;
    frame.max_frame_bytes = 99;
    frame.remaining = 1000;
    // The frame's 100 bytes would fit the remaining 1000, so the refusal comes from the per-frame
    // limit of 99 alone.
    auto f = frame.reserve_later_frame(10, 10);
    EXPECT_EQ(f.error().resource, ResourceLimit::FrameDecodedBytes);
    EXPECT_EQ(f.error().observed, 100u);
    EXPECT_EQ(frame.remaining, 1000u);  // a refusal charges nothing

    // Remaining above total (or no total) reports only the refused frame.
    SequenceDecodeBudget odd;
    odd.remaining = 5;
    auto o = odd.reserve_later_frame(3, 3);
    EXPECT_EQ(o.error().maximum, 0u);
    EXPECT_EQ(o.error().observed, 9u);
    // 65535 x 65535 is 4,294,836,225, just below 2^32, and an unlimited budget must still cover
    // it.
    EXPECT_TRUE(SequenceDecodeBudget::unlimited(ImageFormat::Gif).reserve_later_frame(65535, 65535));
}

TEST(PixelLimit, Edge) {
    // 5461 x 32770 is 178,956,970 pixels, the same edge that the PNG header test uses, and it
    // passes. One more row adds 5461 pixels and is refused.
    EXPECT_TRUE(decode_policy::check_image_pixels(5461, 32770, "GIF"));
    auto over = decode_policy::check_image_pixels(5461, 32771, "JPEG");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, codecs::error::CodecErrorKind::Dimensions);
    EXPECT_EQ(over.error().message, "JPEG dimensions exceed Zarvel's decompression-bomb limit");
    // The product has to be formed in 64 bits. In 32 bits it would wrap to 1 and pass the limit.
    EXPECT_FALSE(decode_policy::check_image_pixels(0xFFFFFFFF, 0xFFFFFFFF, "WebP"));
}

}  // namespace policy_test
