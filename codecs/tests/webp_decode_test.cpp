// The WebP container reader, the decode driver and the animation reader, on hand-made files and
// on files written by the Debian WebP tools (tools/make_webp_fixtures.py).

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "codecs.hpp"
#include "tarnwick.hpp"
#include "codecs/webp/decode.hpp"
#include "codecs/webp/native/decoder.hpp"
#include "codecs/webp/native/extended.hpp"
#include "codecs/webp/native/loop_filter.hpp"
#include "codecs/webp/native/vp8.hpp"
#include "codecs/webp/native/yuv.hpp"
#include "test_util.hpp"
#include "webp_test_util.hpp"

namespace webp_decode_test {

using namespace tarnwick;
using namespace test::webp;
using codecs::error::CodecErrorKind;
using codecs::webp::native::decoder::DecodingError;
using codecs::webp::native::decoder::WebPDecoder;
using test::Bytes;
using test::failure;
using Kind = codecs::webp::native::decoder::WebPRiffChunk::Kind;
namespace ext = codecs::webp::native::extended;

// When a file opens after all, the EXPECT_FALSE has already failed the test, so the IoError
// returned in that branch only fills the return value and cannot make a case that expects IoError
// pass.
DecodingError open_error(const Bytes& file) {
    auto d = WebPDecoder::create(file);
    EXPECT_FALSE(d);
    return d ? DecodingError::IoError : d.error();
}

// Puts together an animated file in the order VP8X, ANIM, then one ANMF chunk for each payload in
// frames. The default flags mark the file as animated without alpha; callers that want an RGBA
// canvas pass 0x12, which adds the alpha bit 0x10.
Bytes anim(const std::vector<Bytes>& frames, std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> bgra,
           std::uint8_t flags = 0x02) {
    std::vector<Bytes> chunks = {chunk("VP8X", vp8x(w, h, flags))};
    Bytes a(bgra.begin(), bgra.end());
    // The ANIM payload is the four colour bytes and two more, six in all. One byte fewer is
    // refused, as the "ANIM too short" case shows with five.
    a.insert(a.end(), {0, 0});
    chunks.push_back(chunk("ANIM", a));
    for (const Bytes& f : frames) chunks.push_back(chunk("ANMF", f));
    return riff(chunks);
}

// ---------------------------------------------------------------------------------------------
// Container

TEST(WebPContainer, RefusesWithTheVariantOfTheFault) {
    // Bit 0 of the first byte of a VP8 frame is clear for a key frame, so setting it turns the
    // valid header into that of an interframe.
    Bytes keyframe = vp8(4, 4);
    keyframe[0] |= 1;
    Bytes magic = vp8(4, 4);
    // The first three bytes are the frame tag and the start code follows, so index 4 is the middle
    // byte of the code. Tag and size stay valid, which leaves the magic as the one thing to
    // refuse.
    magic[4] = 0x02;
    const Bytes no_anim = riff({chunk("VP8X", vp8x(8, 8, 0x02)), chunk("ANMF", anmf(0, 0, 8, 8, {chunk("VP8L", vp8l(8, 8))}))});
    struct Case {
        const char* id;
        Bytes file;
        DecodingError error;
    };
    Bytes riff_x = riff({chunk("VP8L", vp8l(1, 1))});
    // Offset 3 is the last letter of RIFF and offset 11 the last letter of WEBP. Each copy spoils
    // one of the two signatures, so each error can be told from the other.
    riff_x[3] = 'X';
    Bytes webq = riff({chunk("VP8L", vp8l(1, 1))});
    webq[11] = 'Q';
    // Some cases sit right at a limit. Fifteen bytes leave three of the four letters of the first
    // chunk name, which starts at 12. 65536 squared is 2^32, one more than 32 bits hold. An ANMF
    // payload of 23 bytes has room for the 16-byte frame header but only seven of the eight bytes
    // of a sub-chunk header.
    const Case cases[] = {
        {"fifteen bytes", [] { Bytes f = riff({chunk("VP8L", vp8l(1, 1))}); f.resize(15); return f; }(),
         DecodingError::IoError},
        {"not RIFF", riff_x, DecodingError::ChunkHeaderInvalid},
        {"not WEBP", webq, DecodingError::WebpSignatureInvalid},
        {"first chunk ALPH", riff({chunk("ALPH", Bytes(4, 0))}), DecodingError::ChunkHeaderInvalid},
        {"lossless signature", riff({chunk("VP8L", [] { Bytes p = vp8l(1, 1); p[0] = 0x2E; return p; }())}),
         DecodingError::LosslessSignatureInvalid},
        {"lossless version", riff({chunk("VP8L", vp8l(1, 1, false, 1))}), DecodingError::VersionNumberInvalid},
        {"not a key frame", riff({chunk("VP8 ", keyframe)}), DecodingError::UnsupportedFeature},
        {"VP8 magic", riff({chunk("VP8 ", magic)}), DecodingError::Vp8MagicInvalid},
        {"zero lossy size", riff({chunk("VP8 ", vp8(0, 4))}), DecodingError::InconsistentImageSizes},
        {"65536 squared", riff({chunk("VP8X", vp8x(65536, 65536, 0)), chunk("VP8L", vp8l(1, 1))}),
         DecodingError::ImageTooLarge},
        {"both image chunks", riff({chunk("VP8X", vp8x(4, 4, 0)), chunk("VP8 ", vp8(4, 4)), chunk("VP8L", vp8l(4, 4))}),
         DecodingError::ChunkMissing},
        {"no image chunk", riff({chunk("VP8X", vp8x(4, 4, 0)), chunk("ICCP", Bytes(3, 1))}), DecodingError::ChunkMissing},
        {"animation without ANIM", no_anim, DecodingError::ChunkMissing},
        {"ANIM too short", riff({chunk("VP8X", vp8x(8, 8, 0x02)), chunk("ANIM", Bytes(5, 0)),
                                 chunk("ANMF", anmf(0, 0, 8, 8, {chunk("VP8L", vp8l(8, 8))}))}),
         DecodingError::InvalidChunkSize},
        {"ANMF too short", riff({chunk("VP8X", vp8x(8, 8, 0x02)), chunk("ANIM", Bytes(6, 0)), chunk("ANMF", Bytes(23, 0))}),
         DecodingError::InvalidChunkSize},
        {"no frame with a picture", anim({anmf(0, 0, 8, 8, {chunk("ICCP", Bytes(4, 0))})}, 8, 8, {}),
         DecodingError::ChunkMissing},
    };
    for (const Case& c : cases) EXPECT_EQ(open_error(c.file), c.error) << c.id;
}

TEST(WebPContainer, ErrorsMapOnceIntoCodecErrors) {
    // Through verify(): unlabelled, NeedMore for running out, Malformed naming the variant.
    const Bytes file = riff({chunk("VP8L", vp8l(1, 1))});
    // The same file passes verify() whole a few lines below, so the missing bytes alone cause this
    // error. The minimum of 16 is one more than the 15 bytes given.
    const auto short_one = failure(codecs::webp::decode::verify(Bytes(file.begin(), file.begin() + 15)));
    EXPECT_EQ(short_one.kind, CodecErrorKind::NeedMore);
    EXPECT_EQ(short_one.message, "WebP decoder failure: IoError");
    EXPECT_EQ(short_one.minimum, 16u);
    EXPECT_EQ(short_one.identity, "");
    // This file is complete, and more input would not change its first chunk. The kind is
    // therefore Malformed and not NeedMore, which would ask the caller to wait for data.
    const auto bad = failure(codecs::webp::decode::verify(riff({chunk("ALPH", Bytes(4, 0))})));
    EXPECT_EQ(bad.kind, CodecErrorKind::Malformed);
    EXPECT_EQ(bad.message, "WebP decoder failure: ChunkHeaderInvalid");
    EXPECT_TRUE(codecs::webp::decode::verify(file));

    // The general entry point adds the verification stage and a "verify: " prefix around the same
    // message. The text is searched for rather than compared whole, so display() may put more
    // around it.
    const auto shown = codecs::verify_format(riff({chunk("ALPH", Bytes(4, 0))}), types::ImageFormat::WebP);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().stage, CodecStage::Verification);
    EXPECT_NE(shown.error().display().find("verify: WebP decoder failure: ChunkHeaderInvalid"), std::string::npos);
    EXPECT_TRUE(codecs::verify_format(file, types::ImageFormat::WebP));
}

TEST(WebPContainer, SizesAndIndex) {
    // VP8L stores the width less one in 14 bits, so 16384 is the widest such image. A reader that
    // forgot to add the one back, or masked a bit too few, would fail here.
    auto big = WebPDecoder::create(riff({chunk("VP8L", vp8l(16384, 2, true))}));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->width(), 16384u);
    EXPECT_TRUE(big->has_alpha());
    // 2^32 - 1 pixels are a valid canvas; the pixel limit refuses them later, before allocating.
    const Bytes huge = riff({chunk("VP8X", vp8x(65535, 65537, 0)), chunk("VP8L", vp8l(1, 1))});
    ASSERT_TRUE(WebPDecoder::create(huge));
    // The 1 by 1 stream also disagrees with this canvas, which would be a Malformed error. Getting
    // Dimensions instead shows that the pixel limit is checked before the sizes are compared.
    EXPECT_EQ(failure(codecs::webp::decode::decode(huge, nullptr)).kind, CodecErrorKind::Dimensions);

    // Two EXIF chunks are two metadata blocks, the first is the one in the map; an odd size is
    // followed by its pad byte; an unknown chunk is kept as an opaque block.
    const Bytes file = riff({chunk("VP8X", vp8x(2, 2, 0)), chunk("EXIF", {1, 2, 3}), chunk("abcd", {9}),
                             chunk("EXIF", {4, 5}), chunk("VP8L", vp8l(2, 2))});
    auto d = WebPDecoder::create(file);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->metadata().size(), 2u);
    EXPECT_EQ(d->metadata()[0].payload, (Bytes{1, 2, 3}));
    EXPECT_EQ(d->metadata()[1].payload, (Bytes{4, 5}));
    // The range covers the payload and not the chunk header: 12 bytes of RIFF header and 18 of
    // VP8X chunk make 30, and the EXIF header takes 8 more.
    EXPECT_EQ(d->chunk(Kind::Exif)->start, 30u + 8);
    // The end is exclusive and leaves out the pad byte, so three bytes of payload end at 41
    // although the next chunk starts at 42.
    EXPECT_EQ(d->chunk(Kind::Exif)->end, 30u + 8 + 3);
    ASSERT_EQ(d->opaque().size(), 1u);
    EXPECT_EQ(d->opaque()[0].payload, Bytes{9});
    // After the 30 bytes come an EXIF chunk of 8 + 3 + 1 = 12, the unknown one of 8 + 1 + 1 = 10,
    // the second EXIF of 8 + 2 = 10, and the VP8L header. The payload starts at 70 only if both
    // pad bytes are skipped.
    EXPECT_EQ(d->chunk(Kind::Vp8l)->start, 30u + 12 + 10 + 10 + 8);
    // A truncated last chunk header ends the scan quietly.
    Bytes cut = riff({chunk("VP8X", vp8x(2, 2, 0)), chunk("VP8L", vp8l(2, 2)), chunk("XMP ", Bytes(8, 0))});
    // The XMP chunk takes 8 + 8 = 16 bytes, so cutting 12 leaves its four-letter name without a
    // size. The image chunk before it stays whole.
    cut.resize(cut.size() - 12);
    EXPECT_TRUE(WebPDecoder::create(cut));
}

// ---------------------------------------------------------------------------------------------
// Driver

TEST(WebPDriver, BuildsTheImageAndLabelsBitstreamFailures) {
    // Holds a colour profile, an unknown chunk and an image with alpha, so one decode shows where
    // each goes: the profile into the metadata, the unknown chunk into the opaque blocks and the
    // image into the pixels. The odd payload of zzzz also puts a pad byte in the count of consumed
    // bytes.
    const Bytes file = riff({chunk("VP8X", vp8x(3, 2, 0x10)), chunk("ICCP", {7, 7}), chunk("zzzz", {1}),
                             chunk("VP8L", solid_vp8l(3, 2, {10, 20, 30, 40}, true))});
    auto r = codecs::webp::decode::decode(file, nullptr);
    ASSERT_TRUE(r) << r.error().innermost().message;
    const auto& img = r->image;
    EXPECT_EQ(img.mode, types::ImageMode::Rgba8);
    EXPECT_EQ(img.color_type, types::ColorType::Rgba8);
    EXPECT_EQ(img.source.transparency_kind, types::TransparencyKind::UnassociatedAlpha);
    Bytes expect;
    for (int i = 0; i < 6; ++i) expect.insert(expect.end(), {10, 20, 30, 40});
    EXPECT_EQ(img.pixels, expect);
    ASSERT_EQ(img.metadata.size(), 1u);
    EXPECT_EQ(img.metadata[0].name, (Bytes{'I', 'C', 'C', 'P'}));
    ASSERT_EQ(img.opaque_blocks.size(), 1u);
    EXPECT_EQ(img.opaque_blocks[0].key, (Bytes{'z', 'z', 'z', 'z'}));
    EXPECT_TRUE(img.opaque_blocks[0].safe_to_copy);
    EXPECT_EQ(r->consumed, file.size());

    // Without the alpha flag the same stream gives RGB.
    auto rgb = codecs::webp::decode::decode(riff({chunk("VP8L", solid_vp8l(2, 1, {1, 2, 3, 4}, false))}), nullptr);
    ASSERT_TRUE(rgb);
    EXPECT_EQ(rgb->image.mode, types::ImageMode::Rgb8);
    EXPECT_EQ(rgb->image.pixels, (Bytes{1, 2, 3, 1, 2, 3}));

    struct Case {
        const char* id;
        Bytes file;
        CodecErrorKind kind;
        const char* message;
        std::uint64_t offset;
    };
    // The stream is cut before chunk() wraps it, so the container is complete and the chunk header
    // states the shorter length. The container reader finds nothing missing, and the failure comes
    // from the bitstream.
    Bytes cut = solid_vp8l(3, 2, {1, 2, 3, 4}, true);
    cut.resize(cut.size() - 3);
    // The expected offset is where the image payload starts: 12 + 8 = 20 for a bare VP8L file, and
    // 12 + 18 + 8 = 38 when a VP8X chunk comes first.
    const Case cases[] = {
        // A payload cut short is a bitstream error, never NeedMore.
        {"cut lossless", riff({chunk("VP8L", cut)}), CodecErrorKind::Malformed, "WebP decoder failure: BitStreamError", 20},
        {"size differs from canvas", riff({chunk("VP8X", vp8x(4, 2, 0)), chunk("VP8L", solid_vp8l(3, 2, {}, false))}),
         CodecErrorKind::Malformed, "WebP decoder failure: InconsistentImageSizes", 38},
    };
    for (const Case& c : cases) {
        const auto f = failure(codecs::webp::decode::decode(c.file, nullptr));
        EXPECT_EQ(f.kind, c.kind) << c.id;
        EXPECT_EQ(f.message, c.message) << c.id;
        // decode() labels bitstream failures, while verify() above leaves the identity empty.
        // Callers can tell the two paths apart by it.
        EXPECT_EQ(f.identity, "webp_bitstream") << c.id;
        EXPECT_EQ(f.offset, c.offset) << c.id;
    }
    // Through the dispatcher and the public entry: trailing input is reported.
    Bytes trailing = riff({chunk("VP8L", solid_vp8l(2, 1, {1, 2, 3, 4}, false))});
    // The five bytes are added after riff() has built the file, so they lie behind the last chunk.
    // They must not fail the decode; they give one diagnostic beside the image.
    trailing.resize(trailing.size() + 5, 0xEE);
    auto shown = decode_selected_after_policy_checks(trailing, types::ImageFormat::WebP, std::nullopt);
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->diagnostics.size(), 1u);
    EXPECT_EQ(shown->diagnostics[0].name, "trailing_input");
}

// ---------------------------------------------------------------------------------------------
// Files from the Debian tools: byte equality with dwebp

// Each loop-filter and colour kernel forced in turn, on the caller alone and on threads.
TEST(WebPFixtures, DecodeLikeTheReference) {
    namespace lf = codecs::webp::native::loop_filter;
    namespace yuv = codecs::webp::native::yuv;
    namespace vp8 = codecs::webp::native::vp8;
    const lf::FilterKernel start_up = lf::force_filter_kernel(lf::FilterKernel::Plain);
    const yuv::YuvKernel yuv_start_up = yuv::force_yuv_kernel(yuv::YuvKernel::Plain);
    // Each pair is one full pass over the fixtures. The round with threads uses the Vector kernel,
    // so its result can be held against the round before it, which differs in the threads alone.
    for (const auto& [kernel, threads] : {std::pair{lf::FilterKernel::Plain, false}, {lf::FilterKernel::Vector, false},
                                          {lf::FilterKernel::Vector, true}, {lf::FilterKernel::Avx2, false}}) {
        // A kernel that is not available here is passed over and not counted as a failure, so the
        // test can pass on a machine that lacks it.
        if (!lf::filter_kernel_available(kernel)) continue;
        ASSERT_EQ(lf::force_filter_kernel(kernel), kernel);
        // The colour conversion of the same level: plain, SSE2 or AVX2; tokens plain or unrolled.
        yuv::force_yuv_kernel(static_cast<yuv::YuvKernel>(kernel));
        vp8::force_token_kernel(kernel == lf::FilterKernel::Plain ? vp8::TokenKernel::Plain : vp8::TokenKernel::Fast);
        const test::ScopedRunner runner(threads);
        // Opened again in each round, so that every kernel reads the list from its first line.
        std::ifstream manifest(test::fixture_path("webp/manifest.txt"));
        ASSERT_TRUE(manifest) << "run tools/make_webp_fixtures.py";
        std::string line;
        int n = 0;
        while (std::getline(manifest, line)) {
            std::istringstream in(line);
            std::string name;
            std::uint32_t w = 0, h = 0, channels = 0;
            in >> name >> w >> h >> channels;
            const Bytes file = test::read_fixture("webp/" + name + ".webp");
            const Bytes expect = test::read_fixture("webp/" + name + ".out");
            auto r = codecs::decode_codec(file, types::ImageFormat::WebP, nullptr);
            ASSERT_TRUE(r) << name << ": " << r.error().innermost().message;
            EXPECT_EQ(r->image.width, w) << name;
            EXPECT_EQ(r->image.height, h) << name;
            EXPECT_EQ(r->image.mode, channels == 4 ? types::ImageMode::Rgba8 : types::ImageMode::Rgb8) << name;
            // Compared inside EXPECT_TRUE so that a mismatch reports the file, the kernel and the
            // threads in place of pixel values.
            EXPECT_TRUE(r->image.pixels == expect) << name << " kernel " << int(kernel) << " threads " << threads;
            ++n;
        }
        // An empty or shortened manifest would run the loop a few times or not at all and pass
        // without testing much. The floor of 50 files turns that into a failure.
        EXPECT_GE(n, 50);
    }
    lf::force_filter_kernel(start_up);
    yuv::force_yuv_kernel(yuv_start_up);
    vp8::force_token_kernel(vp8::TokenKernel::Fast);
}

// Every truncation and a spread of bit flips of real files end in a value, never a crash. A
// still file needs all of its image chunk but the pad byte; an animation only its first frame.
TEST(WebPFixtures, DamagedFilesFailCleanly) {
    for (const char* name : {"graphic_z9", "palette_17", "anim_quarter", "alpha_z3"}) {
        const Bytes file = test::read_fixture(std::string("webp/") + name + ".webp");
        const bool still = std::string(name) != "anim_quarter";
        for (std::size_t n = 0; n < file.size(); ++n) {
            const Bytes prefix(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
            const bool ok = codecs::webp::decode::decode(prefix, nullptr).has_value();
            // A prefix one byte short may have lost just the pad byte, so its result is left open.
            // For the animation no prefix is judged; there the loop asks only that the decoder
            // returns.
            if (still && n + 1 < file.size()) {
                EXPECT_FALSE(ok) << name << " " << n;
            }
        }
        // A fixed seed gives the same 400 damaged copies in each run and for each file length, so
        // a crash can be repeated.
        std::uint32_t seed = 12345;
        for (int i = 0; i < 400; ++i) {
            Bytes bad = file;
            seed = seed * 1103515245 + 12345;
            // Positions start at 20, after the RIFF header and the first chunk header, so the
            // damage falls on payloads and later chunks. The shift drops the low bits, which
            // repeat quickly in a generator of this kind. The file must be longer than 20 bytes,
            // or the modulus would be zero or wrap.
            const std::size_t at = 20 + (seed >> 8) % (file.size() - 20);
            // The low three bits of this generator step through all eight values in every eight
            // rounds, so each bit position gets its share of flips.
            bad[at] ^= static_cast<std::uint8_t>(1u << (seed % 8));
            (void)codecs::webp::decode::decode(bad, nullptr);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Animation

TEST(WebPAnimation, FirstFrameOnTheBackground) {
    // Background (0, 0, 255, 128) stored as B, G, R, A; the first frame covers the top-left quarter.
    const Bytes quarter = anim({anmf(0, 0, 2, 2, {chunk("VP8L", solid_vp8l(2, 2, {9, 8, 7, 255}, true))}),
                                anmf(0, 0, 4, 4, {chunk("VP8L", solid_vp8l(4, 4, {1, 1, 1, 255}, true))})},
                               4, 4, {255, 0, 0, 128}, 0x12);
    // Only the first frame may show. The second would cover the whole canvas with (1, 1, 1, 255),
    // so reading one frame too many would change every pixel.
    auto r = codecs::webp::decode::decode(quarter, nullptr);
    ASSERT_TRUE(r) << r.error().innermost().message;
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 4; ++x) {
            const std::uint8_t* p = r->image.pixels.data() + 4 * (y * 4 + x);
            const std::array<std::uint8_t, 4> want =
                x < 2 && y < 2 ? std::array<std::uint8_t, 4>{9, 8, 7, 255} : std::array<std::uint8_t, 4>{0, 0, 255, 128};
            EXPECT_EQ((std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]}), want) << x << "," << y;
        }

    // A full-size frame that does not blend replaces the canvas, alpha included; without the
    // alpha flag the canvas is RGB.
    const Bytes full = anim({anmf(0, 0, 2, 1, {chunk("VP8L", solid_vp8l(2, 1, {5, 6, 7, 0}, true))}, 0x02)}, 2, 1,
                            {1, 2, 3, 4}, 0x12);
    // Blending a source with alpha 0 would keep the background, as the Blend test shows. Getting
    // 5, 6, 7, 0 back therefore proves that the frame flag 0x02 turned blending off.
    auto f = codecs::webp::decode::decode(full, nullptr);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->image.pixels, (Bytes{5, 6, 7, 0, 5, 6, 7, 0}));
    // This frame does blend, but its stream declares no alpha, so the 0 in the colour must not
    // make it transparent. If it did, the background would show through as 3, 2, 1.
    const Bytes opaque = anim({anmf(0, 0, 2, 1, {chunk("VP8L", solid_vp8l(2, 1, {5, 6, 7, 0}, false))})}, 2, 1,
                              {1, 2, 3, 4});
    auto o = codecs::webp::decode::decode(opaque, nullptr);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->image.mode, types::ImageMode::Rgb8);
    EXPECT_EQ(o->image.pixels, (Bytes{5, 6, 7, 5, 6, 7}));
}

TEST(WebPAnimation, FrameRulesAndTheReader) {
    const auto frame = [](std::uint32_t x, std::uint32_t w) {
        return anmf(x, 0, w, 1, {chunk("VP8L", solid_vp8l(w, 1, {1, 2, 3, 255}, false))});
    };
    EXPECT_TRUE(codecs::webp::decode::decode(anim({frame(20, 10)}, 30, 1, {}), nullptr));
    // 20 + 11 = 31 runs one pixel past the canvas of 30, while the frame above ends exactly on its
    // edge and is accepted.
    const auto outside = failure(codecs::webp::decode::decode(anim({frame(20, 11)}, 30, 1, {}), nullptr));
    EXPECT_EQ(outside.message, "WebP decoder failure: FrameOutsideImage");
    EXPECT_EQ(outside.identity, "webp_bitstream");
    // The offset is that of the ANMF chunk itself: RIFF header 12, VP8X chunk 18, ANIM chunk 8 + 6
    // = 14.
    EXPECT_EQ(outside.offset, 12u + 18 + 14);

    // An ANMF chunk whose first sub-chunk is ICCP is skipped; the next one is the frame.
    const Bytes skipped = anim({anmf(0, 0, 1, 1, {chunk("ICCP", Bytes(16, 0))}),
                                anmf(0, 0, 1, 1, {chunk("VP8L", solid_vp8l(1, 1, {4, 5, 6, 255}, false))})},
                               1, 1, {});
    // Unlike the container case where no frame has a picture, a later frame does have one here, so
    // the file opens and the decode succeeds.
    auto s = codecs::webp::decode::decode(skipped, nullptr);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->image.pixels, (Bytes{4, 5, 6}));

    // The reader goes on frame by frame and then reports NoMoreFrames.
    const Bytes two = anim({frame(0, 3), anmf(1, 0, 1, 1, {chunk("VP8L", solid_vp8l(1, 1, {9, 9, 9, 255}, false))})},
                           3, 1, {});
    auto d = WebPDecoder::create(two);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->frame_count(), 2u);
    // The caller provides the buffer: 3 by 1 pixels of three bytes, as the file has no alpha flag.
    Bytes out(9);
    ASSERT_TRUE(d->read_frame(out));
    EXPECT_EQ(out, (Bytes{1, 2, 3, 1, 2, 3, 1, 2, 3}));
    auto second = d->read_frame(out);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->x, 0u);  // x is stored halved: 1 / 2 = 0
    // Running out of frames comes back as an error value and not as an empty frame, so a loop over
    // the reader must tell NoMoreFrames from a real failure.
    auto third = d->read_frame(out);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error(), DecodingError::NoMoreFrames);
}

TEST(WebPAnimation, Blend) {
    struct Case {
        std::array<std::uint8_t, 4> src, dst, want;
    };
    // Multiplying by 65793 and shifting right by 24 divides by 255. For red, 128 * 200 + 127 * 10
    // = 26870 gives 105, the fraction dropped; green gives 60 and blue 40. The largest sum, 255 *
    // 255, still fits 32 bits after the multiplication, so the factor must stay unsigned.
    const Case cases[] = {
        {{200, 100, 50, 128}, {10, 20, 30, 255}, {static_cast<std::uint8_t>((65793u * (128 * 200 + 127 * 10)) >> 24),
                                                  static_cast<std::uint8_t>((65793u * (128 * 100 + 127 * 20)) >> 24),
                                                  static_cast<std::uint8_t>((65793u * (128 * 50 + 127 * 30)) >> 24), 255}},
        {{200, 100, 50, 0}, {10, 20, 30, 77}, {10, 20, 30, 77}},     // transparent source: canvas kept
        {{200, 100, 50, 60}, {10, 20, 30, 0}, {200, 100, 50, 60}},   // over transparent: copied
        {{200, 100, 50, 255}, {10, 20, 30, 99}, {200, 100, 50, 255}},
    };
    for (const Case& c : cases) EXPECT_EQ(ext::blend(c.src, c.dst), c.want);
}

}  // namespace webp_decode_test
