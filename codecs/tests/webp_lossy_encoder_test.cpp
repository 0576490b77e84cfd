// The lossy WebP writer's foundations: the boolean encoder (against an RFC 6386 decoder kept
// here), the key-frame header, quantisation matrices, 4x4 transforms, colour conversion and
// smoothing, and the RIFF container with its metadata chunks.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>

#include "codecs/webp/encode/mod.hpp"
#include "codecs/webp/encode/vp8/bool_enc.hpp"
#include "codecs/webp/encode/vp8/dct.hpp"
#include "codecs/webp/encode/vp8/encoder.hpp"
#include "codecs/webp/encode/vp8/frame.hpp"
#include "codecs/webp/encode/vp8/quant.hpp"
#include "test_util.hpp"
#include "webp_test_util.hpp"

namespace tarnwick::test {
namespace webp_lossy_encoder_test {

namespace enc = codecs::webp::encode;
using enc::vp8::bool_enc::BoolEncoder;

using webp::RfcBoolDecoder;

// Each pair is a bit and the probability, out of 256, that the bit is zero. `finish` is called on
// an rvalue, so an encoder is used up by handing over its bytes.
Bytes encode_bits(const std::vector<std::pair<int, int>>& bits) {
    BoolEncoder e;
    for (auto [b, p] : bits) e.encode_bool(b != 0, static_cast<std::uint8_t>(p));
    return std::move(e).finish();
}

// By the RFC's arithmetic the range starts at 255 and the split is 1 + ((range - 1) * p >> 8).
// With p = 128 that is 1 + (254 * 128 >> 8) = 128, so a single one bit adds 128 to the low end and
// the first byte is 0x80. An empty stream still yields two bytes of padding.
TEST(Vp8BoolEncoder, KnownByteVectors) {
    EXPECT_EQ(encode_bits({}), (Bytes{0x00, 0x00}));
    EXPECT_EQ(encode_bits({{1, 128}}), (Bytes{0x80, 0x00, 0x00}));
    std::vector<std::pair<int, int>> ab;
    // The bits go in from the top: 1 0 1 0 1 0 1 1. They do not come out as 0xAB because the split
    // is not exactly half of the range, so even p = 128 is not a plain bit copy.
    for (int i = 7; i >= 0; --i) ab.push_back({(0xAB >> i) & 1, 128});
    EXPECT_EQ(encode_bits(ab), (Bytes{0xAA, 0xAA, 0x00}));
}

// A carry that reaches a held-back 0xFF byte: the byte before it is incremented (0x96 -> 0x97) and
// the held byte comes out as 0x00 (…FD 97 00 1F…).
TEST(Vp8BoolEncoder, CarryThroughHeldFFBytes) {
    // The mix of very likely and very unlikely bits is tuned to one output, so neither the order
    // nor a single probability can change without a new byte vector below.
    const std::vector<std::pair<int, int>> bits = {
    {1, 180}, {0, 146}, {1, 146}, {0, 213}, {1, 8}, {1, 254}, {1, 255}, {1, 231}, {1, 14}, {1, 250},
    {1, 200}, {1, 255}, {0, 24}, {1, 255}, {1, 255}, {1, 60}, {1, 31}, {1, 200}, {0, 10}, {1, 254},
    {0, 1}, {0, 32}, {1, 254}, {1, 250}, {1, 250}, {1, 254}, {1, 245}, {1, 250}, {1, 82}, {1, 250},
    {0, 212}, {0, 185}, {1, 254}, {1, 108}, {1, 200}, {0, 197}, {0, 78}, {0, 42}, {0, 204}, {1, 250},
    {1, 255}, {1, 254}, {1, 203}, {1, 250}, {0, 174}, {1, 254}, {1, 250}, {1, 200}, {1, 200}, {1, 254},
    {1, 254}, {1, 45}, {1, 254}, {1, 200}, {1, 200}, {1, 200}, {1, 255}, {1, 37}, {1, 200}, {1, 250},
    {0, 205}, {1, 250}, {0, 28}, {0, 112}, {1, 122}, {1, 69}, {0, 45}, {0, 8}, {0, 147}, {0, 232},
    {1, 200}, {0, 220}, {1, 254}, {0, 235}, {1, 254}, {1, 112}, {0, 84}, {1, 250}, {1, 250}, {0, 167},
    {1, 200}, {1, 250}, {1, 255}, {1, 255}, {1, 100}, {1, 254}, {0, 155}, {0, 233}, {1, 247}, {1, 200},
    {1, 254}, {1, 250}, {1, 254}, {0, 177}, {1, 254}, {1, 13}, {1, 25}, {1, 118}, {0, 218}, {1, 255},
    {1, 255}, {1, 200}, {1, 7}, {1, 200}, {1, 236}, {1, 250}, {1, 13}, {1, 254}, {1, 255}, {1, 223},
    {1, 148}, {0, 177},
    };
    const Bytes want = {0xDB, 0x3F, 0xFF, 0xFF, 0xF1, 0x7F, 0xFF, 0x6D, 0xF0, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD,
                        0x97, 0x00, 0x1F, 0xFF, 0xFF, 0x83, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEE, 0x8B, 0x85,
                        0x05, 0xD2, 0x7B, 0xF4, 0xBF, 0xFF, 0xFF, 0x8B, 0xFF, 0xFF, 0xEB, 0xF7, 0x3F, 0xFF, 0xFF,
                        0xFF, 0xFF, 0x1C, 0x00};
    // The exact bytes come first, since a decoder alone could accept a different but equivalent
    // tail. The read-back then shows that the bytes still carry the input bits. It asserts rather
    // than expects, as one wrong bit puts the decoder out of step for the rest.
    const Bytes got = encode_bits(bits);
    EXPECT_EQ(got, want);
    RfcBoolDecoder d(got);
    for (auto [b, p] : bits) ASSERT_EQ(d.read(static_cast<std::uint8_t>(p)), b != 0);
}

// Lengths run from 0 to 2999, so empty and very short streams come up as well as long ones. The
// generator has a fixed seed, and the round and index in the message are enough to find a failing
// case again.
TEST(Vp8BoolEncoder, RandomSequencesRoundTripThroughTheRfcDecoder) {
    std::mt19937 rng(27);
    for (int round = 0; round < 300; ++round) {
        const int n = static_cast<int>(rng() % 3000);
        std::vector<std::pair<int, int>> bits;
        // Four kinds of stream: 0 codes all bits at p = 128, 1 and 2 pair random probabilities
        // with fair coin bits, and 3 draws each bit to suit its probability.
        const int skew = static_cast<int>(rng() % 4);
        for (int i = 0; i < n; ++i) {
            // Zero is a legal probability here: the split is at least 1 whatever p is, so a zero
            // bit can still be coded.
            const int p = skew == 0 ? 128 : static_cast<int>(rng() % 256);
            // Bits that mostly follow their probability make long 0xFF runs and carries likely.
            const int b = skew == 3 ? static_cast<int>(rng() % 256 >= static_cast<unsigned>(p)) : static_cast<int>(rng() & 1);
            bits.push_back({b, p});
        }
        const Bytes out = encode_bits(bits);
        RfcBoolDecoder d(out);
        for (std::size_t i = 0; i < bits.size(); ++i)
            ASSERT_EQ(d.read(static_cast<std::uint8_t>(bits[i].second)), bits[i].first != 0) << round << " " << i;
    }
}

// The checkpointed calls must differ from the plain ones in nothing but their progress counts and
// their early stop. The first half compares bytes with `encode_bits`, the second sets the cancel
// flag before any work is done.
TEST(Vp8BoolEncoder, CheckpointedCodingWritesTheSameBytesAndStopsWhenCancelled) {
    std::mt19937 rng(5);
    std::vector<std::pair<int, int>> bits;
    for (int i = 0; i < 5000; ++i) bits.push_back({static_cast<int>(rng() & 1), static_cast<int>(rng() % 256)});
    codecs::error::WorkToken token;
    enc::vp8::bool_enc::TokenPartitionCheckpoint c{&token};
    BoolEncoder e;
    for (auto [b, p] : bits) ASSERT_TRUE(e.encode_bool_with_checkpoint(b != 0, static_cast<std::uint8_t>(p), c));
    // Finishing codes padding through the same checkpoint, so it can fail like any other step and
    // returns a result that has to be unwrapped.
    EXPECT_EQ(*std::move(e).finish_with_checkpoint(c), encode_bits(bits));
    // 5000 booleans plus the finish's padding: one check per multiple of 8, more at higher powers of two.
    EXPECT_GT(*token.progress, 5000u / 8);

    codecs::error::WorkToken cancelled;
    *cancelled.cancel = true;
    enc::vp8::bool_enc::TokenPartitionCheckpoint cc{&cancelled};
    BoolEncoder e2;
    Status s;
    // Eight calls are enough: the first check falls on the eighth boolean, so seven succeed and
    // the last reports the cancellation. The loop also ends at the first failure, which keeps that
    // error in `s`.
    for (int i = 0; i < 8 && s; ++i) s = e2.encode_bool_with_checkpoint(true, 128, cc);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, codecs::error::CodecErrorKind::Cancelled);
}

// The number of checks at a count grows with the power of two that divides it. 8 = 2^3 gives one;
// 2^18 is divisible by the sixteen powers 2^3 to 2^18 and gives 16; 2^20 would give 18 by the same
// rule and is held at 16.
TEST(Vp8BoolEncoder, CheckpointCountsPerBooleanFollowThePowersOfTwo) {
    codecs::error::WorkToken token;
    enc::vp8::bool_enc::TokenPartitionCheckpoint c{&token};
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(c.after_bool());
    EXPECT_EQ(*token.progress, 0u);
    ASSERT_TRUE(c.after_bool());  // 8
    EXPECT_EQ(*token.progress, 1u);
    // Setting the counter one short of the target reaches 2^18 with a single call instead of a
    // quarter of a million.
    c.bools = (1u << 18) - 1;
    *token.progress = 0;
    ASSERT_TRUE(c.after_bool());  // 2^18: the cap of 16
    EXPECT_EQ(*token.progress, 16u);
    c.bools = (1u << 20) - 1;
    *token.progress = 0;
    ASSERT_TRUE(c.after_bool());
    EXPECT_EQ(*token.progress, 16u);
}

// The first three bytes are a little-endian tag: the partition size shifted left by 5, with 0x10
// for a shown frame and a zero low bit for a key frame. A size of 5 gives 5 << 5 | 0x10 = 0xB0.
// The start code 9D 01 2A and two 16-bit sizes follow.
TEST(Vp8FrameHeader, KnownBytesAndRefusedSizes) {
    EXPECT_EQ(*enc::vp8::encoder::build_frame_header(1, 1, 5),
              (Bytes{0xB0, 0x00, 0x00, 0x9D, 0x01, 0x2A, 0x01, 0x00, 0x01, 0x00}));
    // The largest values that fit: width 16383 fills its 14 bits (FF 3F), and 2^19 - 1 fills the
    // partition size. The height 300 = 0x012C shows the byte order.
    EXPECT_EQ(*enc::vp8::encoder::build_frame_header(16383, 300, (1u << 19) - 1),
              (Bytes{0xF0, 0xFF, 0xFF, 0x9D, 0x01, 0x2A, 0xFF, 0x3F, 0x2C, 0x01}));
    const auto header = enc::vp8::encoder::build_frame_header(2, 2, 0, 64);
    // The last argument only reserves room for what the caller appends after the header, so the
    // check is on capacity and not on size.
    EXPECT_GE(header->capacity(), 64u);
    // Each case is one past a field's limit while the other two are valid: 16384 needs a fifteenth
    // bit, 1 << 19 a twentieth. An oversized partition is reported with the same dimension error
    // as an oversized side.
    for (auto [w, h, part] : {std::tuple{16384u, 1u, 0u}, std::tuple{1u, 16384u, 0u}, std::tuple{1u, 1u, 1u << 19}}) {
        const auto r = enc::vp8::encoder::build_frame_header(w, h, part);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, codecs::error::CodecErrorKind::Dimensions);
        EXPECT_EQ(r.error().message, "WebP lossy dimensions are invalid");
    }
}

// Chroma sides round up, (17 + 1) / 2 = 9 and (3 + 1) / 2 = 2, and luma sides go up to the next
// multiple of 16. 17 x 3 is therefore padded to 32 x 16, which is two macroblocks. A zero side
// pads to zero and leaves no macroblocks.
TEST(Vp8Records, PlaneGeometry) {
    const auto g = enc::vp8::encoder::PlaneGeometry::of(17, 3);
    EXPECT_EQ(g.uv_width, 9u);
    EXPECT_EQ(g.uv_height, 2u);
    EXPECT_EQ(g.padded_width, 32u);
    EXPECT_EQ(g.padded_height, 16u);
    EXPECT_EQ(g.n_mb, 2u);
    const auto z = enc::vp8::encoder::PlaneGeometry::of(0, 16);
    EXPECT_EQ(z.padded_width, 0u);
    EXPECT_EQ(z.n_mb, 0u);
}

TEST(Vp8Quant, TablesMatchTheirDefinitions) {
    namespace q = enc::vp8::quant;
    // Spot values pin the ends of both tables, and entry 117, the highest that chroma DC may use;
    // the matrix test below meets the same 132 through that cap.
    EXPECT_EQ(q::DC_TABLE[0], 4);
    EXPECT_EQ(q::DC_TABLE[117], 132);
    EXPECT_EQ(q::DC_TABLE[127], 157);
    EXPECT_EQ(q::AC_TABLE[127], 284);
    // The second-order AC steps are the plain AC steps times 155 / 100, rounded down and never
    // below 8. The first step, 4, gives 6 and is raised to 8; the last, 284, gives 440.
    const std::array<std::uint16_t, 128> ac2 = {
        8,   8,   9,   10,  12,  13,  15,  17,  18,  20,  21,  23,  24,  26,  27,  29,  31,  32,  34,  35,  37,  38,
        40,  41,  43,  44,  46,  48,  49,  51,  52,  54,  55,  57,  58,  60,  62,  63,  65,  66,  68,  69,  71,  72,
        74,  75,  77,  79,  80,  82,  83,  85,  86,  88,  89,  93,  96,  99,  102, 105, 108, 111, 114, 117, 120, 124,
        127, 130, 133, 136, 139, 142, 145, 148, 151, 155, 158, 161, 164, 167, 170, 173, 176, 179, 184, 189, 193, 198,
        203, 207, 212, 217, 221, 226, 230, 235, 240, 244, 249, 254, 258, 263, 268, 274, 280, 286, 292, 299, 305, 311,
        317, 323, 330, 336, 342, 348, 354, 362, 370, 379, 385, 393, 401, 409, 416, 424, 432, 440};
    EXPECT_EQ(q::AC_TABLE2, ac2);  // also pins AC_TABLE, from which it is derived
    // Neighbouring DC steps may be equal, so the order is checked as non-decreasing and not as
    // strictly rising.
    for (std::size_t i = 1; i < 128; ++i) EXPECT_LE(q::DC_TABLE[i - 1], q::DC_TABLE[i]) << i;
}

// The last two arguments are offsets on the chroma DC and AC indices. Both ends of the quantiser
// scale are taken because there the index plus offset leaves the table and must be clamped: 0 - 2
// becomes 0, and 127 + 6 becomes 127.
TEST(Vp8Quant, SegmentMatricesAtTheEnds) {
    const auto s = enc::vp8::quant::libwebp_segment_matrices(0, -2, 0);
    EXPECT_EQ(s.y1.q[0], 4);
    EXPECT_EQ(s.y1.q[5], 4);
    // The reciprocal is in 17-bit fixed point: 2^17 / 4 = 32768. The zero threshold follows from
    // it and the bias: (131071 - 96 * 512) / 32768 = 2 rounded down, so a coefficient of magnitude
    // 2 still quantises to zero.
    EXPECT_EQ(s.y1.iq[0], 32768);
    EXPECT_EQ(s.y1.zthresh[0], 2u);
    EXPECT_EQ(s.y1.zthresh[1], 2u);
    EXPECT_EQ(s.y1.bias[0], 96u << 9);
    EXPECT_EQ(s.y1.bias[1], 110u << 9);
    EXPECT_EQ(s.y2.q[0], 8);
    EXPECT_EQ(s.y2.q[1], 8);
    EXPECT_EQ(s.uv.q[0], 4);
    // With steps this small the scaled squares shift down to zero (3 * 4 * 4 >> 7 = 0) and are
    // raised to 1, so that distortion keeps some weight in the mode choice.
    EXPECT_EQ(s.lambda_i4, 1);
    EXPECT_EQ(s.lambda_i16, 192);
    EXPECT_EQ(s.tlambda, 6);
    EXPECT_EQ(s.lambda_uv, 1);
    EXPECT_EQ(s.lambda_mode, 1);
    EXPECT_EQ(s.lambda_trellis_i4, 14);
    EXPECT_EQ(s.lambda_trellis_i16, 16);
    // Sharpening belongs to the luma matrix. The second-order one keeps zeros here, and the luma
    // DC entry is zero even at the strongest quantiser below.
    EXPECT_EQ(s.y2.sharpen, (std::array<std::uint16_t, 16>{}));

    const auto t = enc::vp8::quant::libwebp_segment_matrices(127, -2, 6);
    EXPECT_EQ(t.uv.q[0], 132);  // chroma DC index min(125, 117)
    EXPECT_EQ(t.uv.q[1], 284);  // chroma AC index min(133, 127)
    EXPECT_EQ(t.y1.q[1], 284);
    EXPECT_EQ(t.y1.sharpen[3], 12);
    EXPECT_EQ(t.y1.sharpen[0], 0);
    EXPECT_EQ(t.y2.q[1], 440);
}

// A zero residual does not transform to zero: the rounding constant of the horizontal pass leaves
// a 1 at index 1. That is part of the transform's definition, so an "all zero" shortcut in the
// forward transform would change the files.
TEST(Vp8Dct, ForwardAndInverseKnownValues) {
    using enc::vp8::dct::fdct_4x4;
    using enc::vp8::dct::idct_add_4x4;
    std::array<std::int16_t, 16> zero_out{};
    zero_out[1] = 1;
    EXPECT_EQ(fdct_4x4({}), zero_out);
    std::array<std::int16_t, 16> flat;
    flat.fill(10);
    std::array<std::int16_t, 16> flat_out{};
    flat_out[0] = 80;
    flat_out[1] = 1;
    // Sixteen samples of 10 sum to 160 and the transform scales the sum by one half, hence the DC
    // of 80, beside the same stray 1.
    const auto f = *enc::vp8::dct::vp8_fdct_4x4_with_control(flat);
    EXPECT_EQ(f, flat_out);

    std::array<std::uint8_t, 16> pred;
    // A ramp in which sample 5 is replaced by 255. A DC of 8 adds (8 + 4) >> 3 = 1 to each sample,
    // so fifteen samples go up by one and the one at 255 shows the clamp.
    for (int i = 0; i < 16; ++i) pred[i] = static_cast<std::uint8_t>(i == 5 ? 255 : 15 * i);
    std::array<std::int16_t, 16> dc{};
    dc[0] = 8;
    const auto r = idct_add_4x4(pred, dc);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(r[i], i == 5 ? 255 : 15 * i + 1) << i;
    std::array<std::uint8_t, 16> tens;
    tens.fill(10);
    // The round trip gives back 10 everywhere: (80 + 4) >> 3 = 10, and the stray coefficient moves
    // the sum by at most 1 before the shift, which is too little to reach 9 or 11.
    EXPECT_EQ(*enc::vp8::dct::vp8_idct_add_4x4_with_control({}, f), tens);
}

// The gamma-to-linear table is generated and checked against mpmath by tests/test_webp_pow_tables.py.
TEST(Vp8Colour, GammaTables) {
    // Linear light has 12 bits, 0 to 4095. The way back is a coarse table with one entry for each
    // 128 linear steps, so it has 33 entries, 0 to 32, and the last stands for 4096, just above
    // the largest input.
    const auto& t = enc::vp8::frame::gamma_tables();
    EXPECT_EQ(t.gamma_to_linear[0], 0);
    EXPECT_EQ(t.gamma_to_linear[1], 49);
    EXPECT_EQ(t.gamma_to_linear[255], 4095);
    for (int v = 1; v < 256; ++v) EXPECT_LT(t.gamma_to_linear[v - 1], t.gamma_to_linear[v]) << v;
    for (int k = 0; k <= 32; ++k)
        EXPECT_EQ(t.linear_to_gamma[k],
                  static_cast<std::int32_t>(std::floor(255.0 * std::pow(128.0 * k / 4095.0, 1.0 / 0.8) + 0.5)))
            << k;
}

// An RGB colour with the Y, U and V it must become, on the video range where black is 16 and white
// 235.
struct Pixel {
    std::uint8_t r, g, b;
    std::uint8_t y, u, v;
};

TEST(Vp8Colour, SolidColoursOpaqueAndRgba) {
    for (const Pixel p : {Pixel{255, 255, 255, 235, 128, 128}, Pixel{0, 0, 0, 16, 128, 128},
                          Pixel{255, 0, 0, 82, 90, 240}}) {
        // 3x3: odd width and height repeat the last column and row.
        Bytes rgb, rgba;
        for (int i = 0; i < 9; ++i) {
            rgb.insert(rgb.end(), {p.r, p.g, p.b});
            // Opaque and invisible pixels alternate. As the colour is the same everywhere,
            // weighting by alpha must not move the average, and both converters must give the same
            // planes.
            rgba.insert(rgba.end(), {p.r, p.g, p.b, static_cast<std::uint8_t>(i % 2 ? 0 : 255)});
        }
        for (const auto& planes : {*enc::vp8::frame::rgb_to_yuv_planes(rgb, 3, 3),
                                   *enc::vp8::frame::rgba_to_yuv_planes_internal(rgba, 3, 3)}) {
            EXPECT_EQ(planes.y, Bytes(9, p.y));
            // Chroma sides round up, so a 3 x 3 image has 2 x 2 chroma samples beside its 9 luma
            // samples.
            EXPECT_EQ(planes.u, Bytes(4, p.u));
            EXPECT_EQ(planes.v, Bytes(4, p.v));
        }
    }
}

TEST(Vp8Colour, OddEdgesRepeatTheLastColumnAndRow) {
    // 3 x 1: the second chroma sample sees the last pixel four times, like a 1 x 1 image of it.
    const Bytes rgb = {10, 200, 30, 250, 5, 60, 40, 90, 220};
    const auto wide = *enc::vp8::frame::rgb_to_yuv_planes(rgb, 3, 1);
    // The last pixel alone as a 1 x 1 image. Its single chroma sample also sees one pixel four
    // times, so the two must agree exactly, without any knowledge of the rounding.
    const auto single = *enc::vp8::frame::rgb_to_yuv_planes(Bytes(rgb.begin() + 6, rgb.end()), 1, 1);
    ASSERT_EQ(wide.u.size(), 2u);
    EXPECT_EQ(wide.u[1], single.u[0]);
    EXPECT_EQ(wide.v[1], single.v[0]);
    EXPECT_EQ(single.y, Bytes{enc::vp8::frame::rgb_to_y(40, 90, 220)});
    EXPECT_EQ(wide.y[2], single.y[0]);
}

TEST(Vp8Colour, AlphaWeightedChroma) {
    // Red, green, blue, white with alphas 255, 255, 255, 0: the white pixel does not count.
    const Bytes rgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 0};
    const auto& g = enc::vp8::frame::gamma_tables().gamma_to_linear;
    // The alphas sum to 765, and the weighted sum is scaled to look like four pixels: 524288 / 765
    // = 685, times 4095 * 255, shifted right by 17, gives 5457. That is about 4095 * 4 / 3, the
    // one full pixel of each channel spread over three visible ones.
    const std::uint32_t s = ((524288 / 765) * (g[255] * 255)) >> 17;  // each channel: one full pixel
    const std::int32_t gs = enc::vp8::frame::linear_to_gamma_sum(s);
    const auto planes = *enc::vp8::frame::rgba_to_yuv_planes_internal(rgba, 2, 2);
    EXPECT_EQ(planes.u[0], enc::vp8::frame::gamma_sums_to_u(gs, gs, gs));
    EXPECT_EQ(planes.v[0], enc::vp8::frame::gamma_sums_to_v(gs, gs, gs));
    // Equal sums in the three channels are a grey, so chroma is neutral. Luma is not weighted: the
    // invisible white pixel still gets 235.
    EXPECT_EQ(planes.u[0], 128);
    EXPECT_EQ(planes.y, (Bytes{82, 145, 41, 235}));
    // All alpha 0: the plain sum of the invisible colours, as if opaque.
    Bytes clear = rgba;
    // With a total alpha of zero there is nothing to divide by, so this case must take the
    // unweighted path.
    for (std::size_t i = 3; i < clear.size(); i += 4) clear[i] = 0;
    Bytes rgb;
    for (std::size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
    const auto a = *enc::vp8::frame::rgba_to_yuv_planes_internal(clear, 2, 2);
    const auto b = *enc::vp8::frame::rgb_to_yuv_planes(rgb, 2, 2);
    EXPECT_EQ(a.u, b.u);
    EXPECT_EQ(a.v, b.v);
}

TEST(Vp8Colour, TokenAndTokenlessBytesAreEqual) {
    std::mt19937 rng(3);
    const std::uint32_t w = 37, h = 29;
    Bytes rgba(std::size_t{w} * h * 4);
    for (auto& b : rgba) b = static_cast<std::uint8_t>(rng());
    // Roughly a third of the pixels become fully transparent, so that blocks of 2 x 2 with mixed,
    // full and zero weight all have a chance to appear.
    for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = rng() % 3 == 0 ? 0 : rgba[i];
    Bytes rgb;
    for (std::size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
    codecs::error::WorkToken token;
    const auto a = *enc::vp8::frame::rgb_to_yuv_planes(rgb, w, h);
    const auto b = *enc::vp8::frame::rgb_to_yuv_planes(rgb, w, h, &token);
    EXPECT_EQ(a.y, b.y);
    EXPECT_EQ(a.u, b.u);
    EXPECT_EQ(a.v, b.v);
    // One step of progress per 1024 samples written: 37 * 29 = 1073 luma and 19 * 15 = 285 chroma
    // positions make 1358, which is one step.
    EXPECT_EQ(*token.progress, (w * h + 19u * 15u) / 1024);
    auto c = *enc::vp8::frame::rgba_to_yuv_planes_internal(rgba, w, h);
    auto d = *enc::vp8::frame::rgba_to_yuv_planes_internal(rgba, w, h, &token);
    // Smoothing works in place, so each conversion result gets its own pass, one without a token
    // and one with.
    ASSERT_TRUE(enc::vp8::frame::smoothen_transparent_blocks(rgba, w, h, c));
    ASSERT_TRUE(enc::vp8::frame::smoothen_transparent_blocks(rgba, w, h, d, &token));
    EXPECT_EQ(c.y, d.y);
    EXPECT_EQ(c.u, d.u);
    EXPECT_EQ(c.v, d.v);

    codecs::error::WorkToken cancelled;
    *cancelled.cancel = true;
    const auto e = enc::vp8::frame::rgb_to_yuv_planes(rgb, w, h, &cancelled);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, codecs::error::CodecErrorKind::Cancelled);
}

// Blocks are 8 x 8 in luma and 4 x 4 in chroma. A fully transparent block takes one value per
// plane, copied from the block that starts its run; a block with some visible pixels only has its
// hidden luma replaced.
TEST(Vp8Smoothing, OneVisiblePixelAndFlattenedRuns) {
    // 24 x 16: band 0 blocks transparent, opaque, transparent; band 1 all transparent.
    const std::uint32_t w = 24, h = 16;
    Bytes rgba(std::size_t{w} * h * 4, 0);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &rgba[(y * w + x) * 4];
            p[0] = static_cast<std::uint8_t>(x * 10);
            p[1] = static_cast<std::uint8_t>(y * 15);
            p[2] = 90;
            // Pixel (9, 2) is the only one with any alpha. The colours under the transparent
            // pixels still vary with x and y, so flattening is visible in the planes.
            if (x >= 8 && x < 16 && y < 8) p[3] = (x == 9 && y == 2) ? 255 : 0;
        }
    auto planes = *enc::vp8::frame::rgba_to_yuv_planes_internal(rgba, w, h);
    const auto before = planes;
    ASSERT_TRUE(enc::vp8::frame::smoothen_transparent_blocks(rgba, w, h, planes));
    // The average over the visible pixels of the block is this one pixel's luma, so all 64
    // positions end up with it.
    const std::uint8_t visible = before.y[2 * w + 9];
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 8; x < 16; ++x) EXPECT_EQ(planes.y[y * w + x], visible);
    // The third block of band 0 takes its own top-left values, not the first block's.
    const std::size_t cw = 12;
    // The block between them is not fully transparent, so it ends the first run and the third
    // block starts a new one from its own corner.
    for (std::uint32_t y = 0; y < 8; ++y) {
        for (std::uint32_t x = 0; x < 8; ++x) EXPECT_EQ(planes.y[y * w + x], before.y[0]);
        for (std::uint32_t x = 16; x < 24; ++x) EXPECT_EQ(planes.y[y * w + x], before.y[16]);
    }
    for (std::uint32_t y = 0; y < 4; ++y) {
        EXPECT_EQ(planes.u[y * cw + 1], before.u[0]);
        EXPECT_EQ(planes.u[y * cw + 9], before.u[8]);
        EXPECT_EQ(planes.v[y * cw + 5], before.v[5 + y * cw]);  // the visible block's chroma is unchanged
    }
    // Band 1 is one run: every block takes the values at (0, 8).
    for (std::uint32_t y = 8; y < 16; ++y)
        for (std::uint32_t x = 0; x < 24; ++x) EXPECT_EQ(planes.y[y * w + x], before.y[8 * w]);
    // The last chroma sample of the band, at (11, 7), takes the value at (0, 4), so chroma runs
    // across the blocks just as luma does.
    EXPECT_EQ(planes.u[7 * cw + 11], before.u[4 * cw]);
}

// 12 columns are one whole block and a strip of four. All pixels are transparent, so the strip has
// no visible pixel to average and its luma stays, while the whole block is flattened to its
// corner.
TEST(Vp8Smoothing, PartialColumnsAreSmoothedNotFlattened) {
    const std::uint32_t w = 12, h = 8;
    Bytes rgba(std::size_t{w} * h * 4, 0);
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) rgba[4 * i] = static_cast<std::uint8_t>(i * 2);
    auto planes = *enc::vp8::frame::rgba_to_yuv_planes_internal(rgba, w, h);
    const auto before = planes;
    ASSERT_TRUE(enc::vp8::frame::smoothen_transparent_blocks(rgba, w, h, planes));
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 8; x < w; ++x) EXPECT_EQ(planes.y[y * w + x], before.y[y * w + x]);
    EXPECT_EQ(planes.y[7 * w + 7], before.y[0]);
}

// ---- container ----

std::uint32_t le32_at(const Bytes& b, std::size_t at) {
    // The top byte is widened to unsigned before its shift, since a byte of 0x80 or more shifted
    // by 24 does not fit in an int. Callers mask the result to read the 24-bit canvas fields.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}
std::string tag_at(const Bytes& b, std::size_t at) { return std::string(b.begin() + at, b.begin() + at + 4); }

// A real 10-byte frame header followed by filler up to `n` bytes, so `n` must be at least 10 to
// keep the header whole. It is enough for the container functions but is not a decodable frame.
Bytes lossy_file(std::size_t n) {
    Bytes frame = *enc::vp8::encoder::build_frame_header(1, 1, 1);
    frame.resize(n, 0x5A);
    return *enc::simple_lossy_file(frame);
}

TEST(WebPWriterContainer, SimpleLossyFormPadsOnlyTheVp8Size) {
    for (std::size_t n : {11u, 12u}) {
        const Bytes f = lossy_file(n);
        // 12 bytes of RIFF header and 8 of chunk header come before the frame. For n = 11 the file
        // has 32 bytes, and the chunk declares 12: the pad byte is counted in this size field.
        EXPECT_EQ(f.size(), 20 + n + n % 2);
        EXPECT_EQ(le32_at(f, 4), f.size() - 8);
        EXPECT_EQ(tag_at(f, 12), "VP8 ");
        EXPECT_EQ(le32_at(f, 16), n + n % 2);
    }
    const Bytes alph = {1, 2, 3};
    const Bytes frame(13, 7);
    const Bytes f = *enc::lossy_file_with_alpha(300, 2, alph, frame);
    // The fixed part is 12 + 18 + 8 + 8 = 46 bytes: RIFF header, the whole VP8X chunk, and the
    // headers of ALPH and "VP8 ". Both payloads are odd and get a pad byte each.
    EXPECT_EQ(f.size(), 46 + 3 + 1 + 13 + 1);
    EXPECT_EQ(f[20], 0x10);
    // Canvas sides are stored less one in 24 bits, so 300 reads as 299. Below, ALPH declares its
    // true length of 3 although a pad follows, whereas "VP8 " declares 14 for 13 bytes.
    EXPECT_EQ(le32_at(f, 24) & 0xFFFFFF, 299u);
    EXPECT_EQ(tag_at(f, 30), "ALPH");
    EXPECT_EQ(le32_at(f, 34), 3u);
    EXPECT_EQ(tag_at(f, 42), "VP8 ");
    EXPECT_EQ(le32_at(f, 46), 14u);
}

// An absent value and an empty one are different requests: `{}` means no chunk, while `Bytes{}`
// asks for a chunk with an empty payload.
capabilities::WebPEncodeOptions with(std::optional<Bytes> icc, std::optional<Bytes> exif, std::optional<Bytes> xmp) {
    capabilities::WebPEncodeOptions o;
    o.icc_profile = std::move(icc);
    o.exif = std::move(exif);
    o.xmp = std::move(xmp);
    return o;
}

// Both roads of the metadata stage, which must agree byte for byte.
Bytes with_metadata(const Bytes& file, bool alpha, const capabilities::WebPEncodeOptions& o) {
    // The null token selects the plain road and the second call the checkpointed one. The size
    // check at the end covers the RIFF field, which must be rewritten when chunks are added.
    const Bytes plain = *enc::add_metadata_chunks(file, 1, 1, alpha, o, nullptr);
    codecs::error::WorkToken token;
    const Bytes checked = *enc::add_metadata_chunks(file, 1, 1, alpha, o, &token);
    EXPECT_EQ(plain, checked);
    EXPECT_EQ(le32_at(plain, 4), plain.size() - 8);
    return plain;
}

TEST(WebPWriterContainer, MetadataChunksInTheirPlaces) {
    const Bytes lossy = lossy_file(11);  // "VP8 " chunk of 20 bytes
    const Bytes image(lossy.begin() + 12, lossy.end());

    const Bytes x = with_metadata(lossy, false, with({}, {}, Bytes{'<', 'x', '/', '>', 0}));
    EXPECT_EQ(tag_at(x, 12), "VP8X");
    EXPECT_EQ(le32_at(x, 16), 10u);
    EXPECT_EQ(x[20], 0x04);
    EXPECT_EQ(le32_at(x, 24) & 0xFFFFFF, 0u);
    // The height field starts at 27, so this read takes in the first byte of the next chunk, and
    // the mask drops it again.
    EXPECT_EQ(le32_at(x, 27) & 0xFFFFFF, 0u);
    EXPECT_EQ(Bytes(x.begin() + 30, x.begin() + 30 + static_cast<std::ptrdiff_t>(image.size())), image);
    EXPECT_EQ(tag_at(x, 30 + image.size()), "XMP ");
    EXPECT_EQ(le32_at(x, 34 + image.size()), 5u);
    // The trailing chunk takes 14 bytes: 8 of header, 5 of payload and one pad, and its size field
    // still says 5.
    EXPECT_EQ(x.size(), 30 + image.size() + 14);

    // The colour profile goes in front of the image and the other two kinds after it. Three bytes
    // end at offset 41, the pad fills it, and the image starts at 42.
    const Bytes i = with_metadata(lossy, false, with(Bytes{1, 2, 3}, {}, {}));
    EXPECT_EQ(i[20], 0x20);
    EXPECT_EQ(tag_at(i, 30), "ICCP");
    EXPECT_EQ(le32_at(i, 34), 3u);
    EXPECT_EQ(i[41], 0);
    EXPECT_EQ(tag_at(i, 42), "VP8 ");

    // The six-byte prefix "Exif" with two zeros is stripped, here leaving nothing, yet the chunk
    // and its flag are still written.
    const Bytes e = with_metadata(lossy, false, with({}, Bytes{'E', 'x', 'i', 'f', 0, 0}, {}));
    EXPECT_EQ(e[20], 0x08);
    EXPECT_EQ(tag_at(e, 30 + image.size()), "EXIF");
    EXPECT_EQ(le32_at(e, 34 + image.size()), 0u);
    EXPECT_EQ(e.size(), 30 + image.size() + 8);
    // A prefix that is cut short or ends in something other than two zeros is not a prefix, so the
    // payload is kept whole.
    for (const Bytes& whole : {Bytes{'E', 'x', 'i', 'f', 0}, Bytes{'E', 'x', 'i', 'f', 0, 1}}) {
        const Bytes w = with_metadata(lossy, false, with({}, whole, {}));
        EXPECT_EQ(le32_at(w, 34 + image.size()), whole.size());
    }

    const Bytes empty = with_metadata(lossy, false, with(Bytes{}, {}, {}));
    EXPECT_EQ(empty[20], 0x20);
    EXPECT_EQ(le32_at(empty, 34), 0u);
    EXPECT_EQ(tag_at(empty, 38), "VP8 ");

    // The encoder's own VP8X is replaced; ALPH and "VP8 " follow unchanged.
    const Bytes alpha_file = *enc::lossy_file_with_alpha(1, 1, Bytes{0, 9}, Bytes(11, 3));
    const Bytes a = with_metadata(alpha_file, true, with({}, Bytes{7, 7, 7}, {}));
    // 0x18 joins the alpha flag 0x10 and the EXIF flag 0x08. The new VP8X has the size of the old
    // one, so the image chunks keep their offsets and EXIF begins where the old file ended.
    EXPECT_EQ(a[20], 0x18);
    EXPECT_EQ(Bytes(a.begin() + 30, a.begin() + static_cast<std::ptrdiff_t>(alpha_file.size())),
              Bytes(alpha_file.begin() + 30, alpha_file.end()));
    EXPECT_EQ(tag_at(a, alpha_file.size()), "EXIF");
    EXPECT_EQ(le32_at(a, alpha_file.size() + 4), 3u);
}

TEST(WebPWriterContainer, Errors) {
    // Eleven bytes are one short of a RIFF header, and an unusable input must give an error before
    // anything is read from it.
    const auto short_file = enc::add_metadata_chunks(Bytes(11, 0), 1, 1, false, with({}, {}, Bytes{}), nullptr);
    ASSERT_FALSE(short_file);
    EXPECT_EQ(short_file.error().message, "WebP encoded chunks are missing their RIFF header");
    // Both calls sit at the point of overflow: SIZE_MAX - 29 plus 30 wraps to 0, and so does
    // SIZE_MAX plus 1.
    EXPECT_EQ(enc::webp_metadata_start(SIZE_MAX - 29).error().message, "WebP metadata exceeds addressable size");
    EXPECT_EQ(enc::webp_chunk_payload_len(SIZE_MAX, 1).error().message, "WebP chunk payload exceeds addressable size");
    Bytes small(20, 0);
    std::size_t cursor = 10;
    // From offset 10 the chunk needs 8 + 3 + 1 = 12 bytes, and the buffer has 10 left. A refused
    // write leaves the cursor where it was, so a caller can still tell how much was written.
    const auto r = enc::write_chunk_in_place(small, cursor, enc::fourcc("XMP "), Bytes{1, 2, 3});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "WebP output buffer is too short for its metadata");
    EXPECT_EQ(cursor, 10u);
}

TEST(WebPWriterContainer, CheckpointsAndAlphaScan) {
    // Copying 2048 bytes makes two checkpoints; 1023 bytes none.
    codecs::error::WorkToken token;
    Bytes out;
    ASSERT_TRUE(enc::extend_with_output_checkpoint(out, Bytes(2048, 1), &token));
    ASSERT_TRUE(enc::extend_with_output_checkpoint(out, Bytes(1023, 1), &token));
    EXPECT_EQ(*token.progress, 2u);
    EXPECT_EQ(out.size(), 3071u);

    codecs::error::WorkToken cancelled;
    *cancelled.cancel = true;
    const auto stopped = enc::add_metadata_chunks(lossy_file(11), 1, 1, false, with({}, {}, Bytes{}), &cancelled);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, codecs::error::CodecErrorKind::Cancelled);

    // 1024 whole RGBA pixels and three loose bytes. The zero among the loose bytes would look like
    // transparency if the scan did not stop at the last whole pixel.
    Bytes px(1024 * 4 + 3, 255);
    px[px.size() - 1] = 0;  // a trailing partial pixel is ignored
    enc::PreparedPixels view{std::span<const std::uint8_t>(px), 1};
    codecs::error::WorkToken t2;
    EXPECT_FALSE(*view.has_nonopaque_alpha_with_token(&t2));
    EXPECT_EQ(*t2.progress, 1u);
    px[4 * 7 + 3] = 254;
    EXPECT_TRUE(*view.has_nonopaque_alpha_with_token(nullptr));
    // The same bytes with layout 0 are RGB and have no alpha to find, whatever values they hold.
    // The view borrows its pixels and `owned` holds a copy, and the scan must treat both alike.
    const enc::PreparedPixels rgb_view{std::span<const std::uint8_t>(px), 0};
    const enc::PreparedPixels owned{Bytes(px), 1};
    EXPECT_TRUE(*owned.has_nonopaque_alpha_with_token(nullptr));
    EXPECT_FALSE(*rgb_view.has_nonopaque_alpha_with_token(nullptr));
}

// webpinfo (Debian's webp package) accepts a real frame header in our containers.
TEST(WebPWriterContainer, WebpinfoReadsTheChunks) {
    if (std::system("command -v webpinfo >/dev/null 2>&1") != 0) GTEST_SKIP() << "webpinfo is not installed";
    // A 1x1 frame: header, a first partition and a token partition from the boolean encoder.
    BoolEncoder first;
    for (int i = 0; i < 40; ++i) first.encode_bool(false, 128);
    const Bytes p1 = std::move(first).finish();
    Bytes frame = *enc::vp8::encoder::build_frame_header(1, 1, static_cast<std::uint32_t>(p1.size()));
    frame.insert(frame.end(), p1.begin(), p1.end());
    // An encoder that was given nothing still finishes with two bytes, which serve as the token
    // partition.
    const Bytes tail = BoolEncoder().finish();
    frame.insert(frame.end(), tail.begin(), tail.end());
    // One payload of each kind, all of which need different padding: 3 bytes, 1 byte and 2 bytes.
    const Bytes file = with_metadata(*enc::simple_lossy_file(frame), false, with(Bytes{1, 2, 3}, Bytes{5}, Bytes{6, 6}));
    const std::string path = ::testing::TempDir() + "vp8enc_container.webp";
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    const std::string cmd = "webpinfo " + path + " 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string report;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe)) report += buf;
    EXPECT_EQ(pclose(pipe), 0) << report;
    // The lengths in the report include header and padding: ICCP has 8 + 3 + 1 = 12 bytes from 30,
    // which puts the image at 42, and its 28 bytes put EXIF at 70. EXIF takes 8 + 1 + 1, so XMP is
    // at 80.
    for (const char* line : {"Chunk ICCP at offset     30, length     12", "Chunk VP8  at offset     42, length     28",
                             "Chunk EXIF at offset     70", "Chunk XMP  at offset     80", "Format: Lossy (1)",
                             "No error detected."})
        EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
}

}  // namespace webp_lossy_encoder_test
}  // namespace tarnwick::test
