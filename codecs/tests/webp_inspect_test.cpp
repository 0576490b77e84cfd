// WebP header inspection: the RIFF container, simple and extended headers.

#include <gtest/gtest.h>

#include <string>

#include "codecs/webp/decode.hpp"
#include "codecs/webp/inspect.hpp"
#include "test_util.hpp"
#include "webp_test_util.hpp"

namespace webp_inspect_test {

using namespace tarnwick;
using codecs::error::CodecError;
using codecs::error::CodecErrorKind;
using test::Bytes;
using test::failure;
using test::Failure;
using types::ImageMode;
using namespace test::webp;
namespace wi = codecs::webp::inspect;

// Builds a 8 by 8 canvas with three 4 by 4 frames. Only the animation bit, 0x02, is set in VP8X,
// so the alpha bit stays clear even though each frame carries an ALPH chunk. Passing false leaves
// out ANIM and keeps the frames, which gives the error tests an animation that lacks its control
// chunk.
Bytes animated(bool with_anim) {
    std::vector<Bytes> chunks = {chunk("VP8X", vp8x(8, 8, 0x02))};
    if (with_anim) chunks.push_back(chunk("ANIM", Bytes(6, 0)));
    // Each ALPH payload is one header byte plus 16 samples for the 4 by 4 frame. Those 17 bytes
    // are odd, so a walker that forgets the RIFF pad byte would misread the VP8 header that
    // follows.
    for (int i = 0; i < 3; ++i)
        chunks.push_back(chunk("ANMF", anmf(0, 2, 4, 4, {chunk("ALPH", Bytes(17, 0)), chunk("VP8 ", vp8(4, 4))})));
    return riff(chunks);
}

// ---------------------------------------------------------------------------------------------

TEST(WebPInspect, SimpleFiles) {
    // The third argument sets the alpha bit in the VP8L header. With no VP8X chunk present, that
    // bit alone decides between Rgba8 here and Rgb8 for the 3 by 2 file below.
    auto lossless = wi::inspect(riff({chunk("VP8L", vp8l(300, 20, true))}));
    ASSERT_TRUE(lossless);
    EXPECT_EQ(lossless->width, 300u);
    EXPECT_EQ(lossless->height, 20u);
    EXPECT_EQ(lossless->mode, ImageMode::Rgba8);
    EXPECT_EQ(lossless->source.transparency_kind, types::TransparencyKind::UnassociatedAlpha);
    EXPECT_EQ(lossless->format, types::ImageFormat::WebP);
    EXPECT_EQ(lossless->frame_count, 1u);
    EXPECT_EQ(lossless->bits, 8);
    EXPECT_EQ(wi::inspect(riff({chunk("VP8L", vp8l(3, 2))}))->mode, ImageMode::Rgb8);

    auto lossy = wi::inspect(riff({chunk("VP8 ", vp8(640, 480))}));
    ASSERT_TRUE(lossy);
    EXPECT_EQ(lossy->width, 640u);
    EXPECT_EQ(lossy->mode, ImageMode::Rgb8);
    // A plain VP8 chunk has no alpha, so the optional stays empty rather than holding some opaque
    // value.
    EXPECT_FALSE(lossy->source.transparency_kind);
}

TEST(WebPInspect, Errors) {
    struct Case {
        // Printed when an expectation fails, since the loop runs every row inside one test.
        const char* id;
        Bytes data;
        CodecErrorKind kind;
        const char* message;
        const char* identity;
        // Byte position of the outer chunk header in the file, or 0 when the RIFF header itself is
        // at fault.
        std::uint64_t offset;
    };
    Bytes bad_sig = riff({chunk("VP8L", vp8l(1, 1))});
    // Bytes 8 to 11 hold the WEBP tag, so this spoils the tag and leaves RIFF and the size intact.
    bad_sig[9] = 'X';
    Bytes keyframe = vp8(4, 4);
    // Bit 0 of the first VP8 byte is clear for a key frame, so setting it turns the header into
    // that of an inter frame.
    keyframe[0] |= 1;
    Bytes short_chunk = riff({chunk("VP8L", vp8l(1, 1))});
    // Leaves 25 bytes, one less than the 26 that the minimum check after the loop expects, so the
    // chunk header is readable but its body is not complete.
    short_chunk.resize(25);
    Bytes cut_partition = vp8(4, 4, 50);
    // The header declares a first partition of 50 bytes, but 30 bytes remain for header and
    // partition together. The chunk made from it is itself complete, so the result is Malformed
    // and not NeedMore.
    cut_partition.resize(30);
    // NeedMore marks input that stops too early; Malformed marks a complete chunk with bad or too
    // little content. Offsets add up from the chunks: the first starts at 12, and one after VP8X
    // at 12 + 8 + 10 = 30. A missing chunk is reported where it would start: after a 3-byte EXIF
    // that is 12 + 18 + 12 = 42, as the payload is padded to 4. Faults inside a frame are reported
    // at the ANMF chunk, and even a cut inner header is Malformed, because more input cannot
    // lengthen a finished ANMF payload.
    const Case cases[] = {
        {"short", {'R', 'I', 'F', 'F'}, CodecErrorKind::NeedMore, "truncated WebP RIFF header", "webp_header", 0},
        {"signature", bad_sig, CodecErrorKind::Malformed, "invalid WebP signature", "webp_header", 0},
        {"chunk header", Bytes(short_chunk.begin(), short_chunk.begin() + 16), CodecErrorKind::NeedMore,
         "truncated WebP chunk header", "webp_chunk", 12},
        {"chunk payload", short_chunk, CodecErrorKind::NeedMore, "truncated WebP chunk payload", "webp_chunk", 12},
        {"unknown", riff({chunk("ICCP", Bytes(4, 0))}), CodecErrorKind::Malformed,
         "WebP contains no recognized image header", "webp_chunk", 12},
        {"vp8l version", riff({chunk("VP8L", vp8l(1, 1, false, 1))}), CodecErrorKind::Malformed,
         "invalid WebP VP8L version", "webp_chunk", 12},
        {"vp8l signature", riff({chunk("VP8L", {0x2E, 0, 0, 0, 0})}), CodecErrorKind::Malformed,
         "invalid WebP VP8L signature", "webp_chunk", 12},
        {"vp8l short", riff({chunk("VP8L", {0x2F, 0, 0, 0})}), CodecErrorKind::Malformed,
         "truncated WebP VP8L header", "webp_chunk", 12},
        {"vp8 keyframe", riff({chunk("VP8 ", keyframe)}), CodecErrorKind::Malformed, "invalid WebP VP8 keyframe",
         "webp_chunk", 12},
        {"vp8 partition", riff({chunk("VP8 ", cut_partition)}),
         CodecErrorKind::Malformed, "truncated WebP VP8 first partition", "webp_chunk", 12},
        {"vp8 zero", riff({chunk("VP8 ", vp8(0, 4))}), CodecErrorKind::Malformed, "WebP dimensions must be nonzero",
         "webp_chunk", 12},
        {"vp8x short", riff({chunk("VP8X", Bytes(9, 0))}), CodecErrorKind::Malformed,
         "truncated WebP VP8X header", "webp_chunk", 12},
        {"no image", riff({chunk("VP8X", vp8x(4, 4, 0)), chunk("EXIF", Bytes(3, 0))}), CodecErrorKind::NeedMore,
         "extended WebP contains no image chunk", "webp_chunk", 12 + 18 + 12},
        {"mismatch", riff({chunk("VP8X", vp8x(4, 4, 0)), chunk("VP8L", vp8l(4, 5))}), CodecErrorKind::Malformed,
         "WebP VP8L dimensions disagree with the canvas", "webp_chunk", 30},
        {"vp8 mismatch", riff({chunk("VP8X", vp8x(4, 4, 0)), chunk("VP8 ", vp8(5, 4))}), CodecErrorKind::Malformed,
         "WebP VP8 dimensions disagree with the canvas", "webp_chunk", 30},
        {"no anim", animated(false), CodecErrorKind::NeedMore, "animated WebP lacks animation control or frames",
         "webp_chunk", animated(false).size()},
        {"anim short", riff({chunk("VP8X", vp8x(4, 4, 2)), chunk("ANIM", Bytes(5, 0))}), CodecErrorKind::Malformed,
         "invalid WebP animation control chunk", "webp_chunk", 30},
        {"anmf short", riff({chunk("VP8X", vp8x(4, 4, 2)), chunk("ANMF", Bytes(15, 0))}), CodecErrorKind::Malformed,
         "truncated WebP animation-frame header", "webp_chunk", 30},
        {"anmf outside", riff({chunk("VP8X", vp8x(8, 8, 2)), chunk("ANMF", anmf(6, 0, 3, 3, {chunk("VP8 ", vp8(3, 3))}))}),
         CodecErrorKind::Malformed, "WebP animation frame lies outside the canvas", "webp_chunk", 30},
        {"anmf inner cut", riff({chunk("VP8X", vp8x(8, 8, 2)), chunk("ANMF", anmf(0, 0, 3, 3, {{'V', 'P', '8'}}))}),
         CodecErrorKind::Malformed, "truncated WebP chunk header", "webp_chunk", 30},
        {"anmf vp8", riff({chunk("VP8X", vp8x(8, 8, 2)), chunk("ANMF", anmf(0, 0, 3, 3, {chunk("VP8 ", Bytes(9, 0))}))}),
         CodecErrorKind::Malformed, "truncated animated WebP VP8 header", "webp_chunk", 30},
        {"anmf vp8l", riff({chunk("VP8X", vp8x(8, 8, 2)), chunk("ANMF", anmf(0, 0, 3, 3, {chunk("VP8L", {0x2F, 0, 0, 0, 0x20})}))}),
         CodecErrorKind::Malformed, "invalid animated WebP VP8L header", "webp_chunk", 30},
    };
    for (const Case& c : cases) {
        const Failure f = failure(wi::inspect(c.data));
        EXPECT_EQ(f.kind, c.kind) << c.id;
        EXPECT_EQ(f.message, c.message) << c.id;
        EXPECT_EQ(f.identity, c.identity) << c.id;
        EXPECT_EQ(f.offset, c.offset) << c.id;
    }
    // Short reads name the length that would let them go on.
    EXPECT_EQ(failure(wi::inspect(short_chunk)).minimum, 12 + 8 + 6u);
    // A chunk header takes 8 bytes, so reading one at offset 12 needs 20 bytes in total.
    EXPECT_EQ(failure(wi::read_chunk(Bytes(15, 0), 12)).minimum, 20u);
    // The missing ANIM could still follow, so the minimum asks for one more chunk header past the
    // end.
    EXPECT_EQ(failure(wi::inspect(animated(false))).minimum, animated(false).size() + 8);
}

TEST(WebPInspect, ExtendedFiles) {
    // The decompression-bomb limit on the canvas: 16384 x 10922 passes, one more row fails.
    auto edge = wi::inspect(riff({chunk("VP8X", vp8x(16384, 10922, 0x10)), chunk("VP8L", vp8l(16384, 10922))}));
    // The VP8L header here has no alpha bit; Rgba8 comes from flag 0x10 in VP8X. The canvas holds
    // 178,946,048 pixels, and the extra row below makes 178,962,432, so the limit lies between the
    // two.
    ASSERT_TRUE(edge);
    EXPECT_EQ(edge->mode, ImageMode::Rgba8);
    EXPECT_EQ(edge->source.transparency_kind, types::TransparencyKind::UnassociatedAlpha);
    const Failure over = failure(wi::inspect(riff({chunk("VP8X", vp8x(16384, 10923, 0)), chunk("VP8L", vp8l(16384, 10923))})));
    EXPECT_EQ(over.message, "WebP dimensions exceed decoder limits");
    EXPECT_EQ(over.identity, "webp_chunk");
    // Offset 12 is the VP8X chunk, so the canvas is refused there and not at the VP8L chunk that
    // repeats its size.
    EXPECT_EQ(over.offset, 12u);
    // The simple lossless header tops out at 16384 x 16384, beyond the limit.
    EXPECT_EQ(failure(wi::inspect(riff({chunk("VP8L", vp8l(16384, 16384))}))).message,
              "WebP dimensions exceed decoder limits");

    // Three frames whose first inner chunk is ALPH, then VP8.
    auto anim = wi::inspect(animated(true));
    ASSERT_TRUE(anim);
    EXPECT_EQ(anim->frame_count, 3u);
    EXPECT_TRUE(anim->animated);
    // The ALPH chunks in the frames do not make the mode Rgba8, since the alpha flag in VP8X is
    // clear.
    EXPECT_EQ(anim->mode, ImageMode::Rgb8);
    // A frame whose first inner chunk is neither image kind is not counted.
    auto uncounted = wi::inspect(riff({chunk("VP8X", vp8x(8, 8, 2)), chunk("ANIM", Bytes(6, 0)),
                                       chunk("ANMF", anmf(0, 0, 4, 4, {chunk("VP8 ", vp8(4, 4))})),
                                       chunk("ANMF", anmf(0, 0, 4, 4, {chunk("XYZW", Bytes(2, 0))}))}));
    ASSERT_TRUE(uncounted);
    EXPECT_EQ(uncounted->frame_count, 1u);
    // The animation flag and ANIM are both present, yet a single counted frame is not reported as
    // animated.
    EXPECT_FALSE(uncounted->animated);
    // Other chunks between are passed over.
    auto still = wi::inspect(riff({chunk("VP8X", vp8x(4, 4, 0)), chunk("ICCP", Bytes(7, 1)), chunk("VP8 ", vp8(4, 4)),
                                   chunk("EXIF", Bytes(2, 0))}));
    // The 7-byte ICCP payload is odd, so VP8 is found only if its pad byte is skipped too.
    ASSERT_TRUE(still);
    EXPECT_EQ(still->frame_count, 1u);
}

TEST(WebPInspect, EveryPrefixReturns) {
    for (const Bytes& file : {animated(true), riff({chunk("VP8X", vp8x(4, 4, 0x10)), chunk("VP8 ", vp8(4, 4))})}) {
        // Starts at zero, so empty input is covered, and stops before the full length.
        for (std::size_t n = 0; n < file.size(); ++n) {
            // A separate buffer of exactly n bytes, so a read past the prefix leaves the buffer
            // instead of landing in the rest of the file.
            const Bytes prefix(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
            (void)wi::inspect(prefix);  // a prefix ending at a chunk boundary may be a whole file
            // Holds even where inspection accepts the prefix, because the VP8 payloads are too
            // short to decode.
            EXPECT_FALSE(codecs::webp::decode::decode(prefix, nullptr)) << n;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Decode driver

TEST(WebPDriver, LossyBitstreamFailuresAreLocatedAtThePayload) {
    struct Case {
        Bytes file;
        std::uint64_t location;
    };
    // Two zero bytes of first partition run out inside the frame header.
    const Bytes anim = animated(true);
    // The first location is 12 + 8 = 20, the first payload byte, and the second likewise steps
    // over VP8X, ICCP and the VP8 chunk header to reach 48. For the animation it is 12 + 18 + 14 =
    // 44, which is the header of the first ANMF chunk and not the VP8 payload nested in it.
    for (const Case& c : {Case{riff({chunk("VP8 ", vp8(4, 4))}), 20},
                          Case{riff({chunk("VP8X", vp8x(4, 4, 0)), chunk("ICCP", Bytes(2, 0)), chunk("VP8 ", vp8(4, 4))}),
                               12 + 18 + 10 + 8},
                          Case{anim, 12 + 18 + 14}}) {
        auto r = codecs::webp::decode::decode(c.file, nullptr);
        ASSERT_FALSE(r);
        // The outer error carries the location and wraps the decoder's own, which innermost()
        // reaches.
        EXPECT_EQ(r.error().kind, CodecErrorKind::At);
        EXPECT_EQ(r.error().identity, "webp_bitstream");
        EXPECT_EQ(r.error().offset, c.location);
        EXPECT_EQ(r.error().innermost().kind, CodecErrorKind::Malformed);
        EXPECT_EQ(r.error().innermost().message, "WebP decoder failure: BitStreamError");
        const auto shown = r.error().context("decode").into_image_error_with_mode(types::ImageFormat::WebP,
                                                                                  CodecStage::StillDecode);
        // The context word comes before the innermost message, and the byte location is not part
        // of this text.
        EXPECT_EQ(shown.display(), "malformed WebP image data: decode: WebP decoder failure: BitStreamError");
    }
    // A canvas over the pixel limit is refused before the output is allocated.
    const Failure over = failure(codecs::webp::decode::decode(
        riff({chunk("VP8X", vp8x(20000, 10000, 0)), chunk("VP8L", vp8l(16384, 10))}), nullptr));
    // The canvas has 200,000,000 pixels and also disagrees with the 16384 by 10 image. Getting
    // Dimensions shows that the limit is checked before the mismatch.
    EXPECT_EQ(over.kind, CodecErrorKind::Dimensions);
    EXPECT_EQ(over.message, "WebP dimensions exceed Zarvel's decompression-bomb limit");
    // Then the driver's checkpoint.
    codecs::error::WorkToken cancelled;
    *cancelled.cancel = true;
    // Without a token this same file fails in the bitstream, so Cancelled shows that the token is
    // looked at before that failure can occur.
    EXPECT_EQ(failure(codecs::webp::decode::decode(anim, &cancelled)).kind, CodecErrorKind::Cancelled);
}

TEST(WebPDriver, ConsumedLength) {
    Bytes file = riff({chunk("VP8L", vp8l(3, 3))});
    // Byte 4 is the low byte of the little-endian RIFF size. The upper bytes are zero for so small
    // a file, so the size becomes 100.
    file[4] = 100;
    file.resize(120, 0);
    // The RIFF size leaves out the 8 bytes of tag and size, so 100 + 8 = 108, and the last 12 of
    // the 120 bytes are trailing data.
    EXPECT_EQ(codecs::webp::decode::consumed_length(file), 108u);
    // Input too short to hold the size field counts as wholly consumed.
    EXPECT_EQ(codecs::webp::decode::consumed_length(Bytes(7, 0)), 7u);
    file[4] = 200;  // a RIFF size past the input counts only the input
    EXPECT_EQ(codecs::webp::decode::consumed_length(file), 120u);
}

}  // namespace webp_inspect_test
