// The lossless bitstream layer by layer: bit reader, prefix codes, entropy-coded images,
// transforms and the alpha plane, on hand-written streams.

#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "codecs/webp/native/extended.hpp"
#include "codecs/webp/native/huffman.hpp"
#include "codecs/webp/native/lossless.hpp"
#include "test_util.hpp"
#include "webp_test_util.hpp"

namespace webp_lossless_test {

using namespace tarnwick;
using namespace test::webp;
using codecs::webp::native::BitReader;
using codecs::webp::native::decoder::DecodingError;
using codecs::webp::native::huffman::HuffmanTree;
using codecs::webp::native::lossless::LosslessDecoder;
using codecs::webp::native::lossless::Transform;
using test::BitWriter;
using test::Bytes;
namespace lossless = codecs::webp::native::lossless;
namespace ext = codecs::webp::native::extended;

using Lengths = std::vector<std::uint16_t>;

std::array<std::uint8_t, 4> px(const Bytes& b, std::size_t i) { return {b[4 * i], b[4 * i + 1], b[4 * i + 2], b[4 * i + 3]}; }

// ---------------------------------------------------------------------------------------------
// Bit reader and prefix codes

TEST(WebPBits, FieldsAndTheEndOfData) {
    const Bytes bytes = {0xB5, 0x01, 0xFF};
    BitReader br(bytes);
    EXPECT_EQ(br.read(3).value(), 5u);
    EXPECT_EQ(br.read(6).value(), 0x36u);
    EXPECT_EQ(br.read(15).value(), 0x7F80u);
    // A field past the end is a bitstream error, not an I/O error.
    EXPECT_EQ(br.read(1).error(), DecodingError::BitStreamError);
}

TEST(WebPHuffman, BuildForms) {
    struct Case {
        const char* id;
        Lengths lengths;
        std::optional<HuffmanTree::Form> form;  // absent: HuffmanError
    };
    const Case cases[] = {
        {"one symbol", {0, 0, 7}, HuffmanTree::Form::Single},
        {"two of length 1", {0, 1, 0, 1}, HuffmanTree::Form::Two},
        {"1,2,2", {1, 2, 2}, HuffmanTree::Form::Table4},
        {"1,2,3,3", {1, 2, 3, 3}, HuffmanTree::Form::Table8},
        {"four of 2 bits and 4 bits", {2, 2, 2, 3, 4, 4}, HuffmanTree::Form::Table16},
        {"1,2,2,2 over-full", {1, 2, 2, 2}, std::nullopt},
        {"six 1s and a 15 over-full", {1, 1, 1, 1, 1, 1, 15}, std::nullopt},
        {"incomplete", {1, 2}, std::nullopt},
        {"empty", {0, 0, 0}, std::nullopt},
    };
    for (const Case& c : cases) {
        auto t = HuffmanTree::build_implicit(c.lengths);
        if (!c.form) {
            ASSERT_FALSE(t) << c.id;
            EXPECT_EQ(t.error(), DecodingError::HuffmanError) << c.id;
        } else {
            ASSERT_TRUE(t) << c.id;
            EXPECT_EQ(t->form(), *c.form) << c.id;
        }
    }
}

TEST(WebPHuffman, DecodesCanonicalCodes) {
    // Lengths {1, 1} for symbols 5 and 3: bit 0 is the smaller symbol.
    Lengths two(6, 0);
    two[5] = 1;
    two[3] = 1;
    const Bytes zero_one = {0b10};
    BitReader br(zero_one);
    br.fill();
    auto t = HuffmanTree::build_implicit(two).value();
    EXPECT_EQ(t.read_symbol(br).value(), 3u);
    EXPECT_EQ(t.read_symbol(br).value(), 5u);

    // A single-symbol code decodes forever without bits, even from an empty buffer.
    BitReader empty(std::span<const std::uint8_t>{});
    EXPECT_EQ(HuffmanTree::single(9).read_symbol(empty).value(), 9u);
    EXPECT_EQ(HuffmanTree::two(1, 2).read_symbol(empty).error(), DecodingError::BitStreamError);

    // A chain 1, 2, ..., 14, 15, 15: the last symbol's 15-bit code goes through the secondary tree.
    std::vector<unsigned> chain;
    for (unsigned l = 1; l <= 14; ++l) chain.push_back(l);
    chain.push_back(15);
    chain.push_back(15);
    const auto codes = canonical(chain);
    BitWriter w;
    for (unsigned s : {15u, 2u, 14u, 0u, 11u}) w.code(codes[s], chain[s]);
    w.bits(0, 32);
    const Lengths lengths(chain.begin(), chain.end());
    auto tree = HuffmanTree::build_implicit(lengths).value();
    EXPECT_EQ(tree.form(), HuffmanTree::Form::Lookup);
    BitReader r(w.out);
    r.fill();
    const unsigned before = r.count;
    EXPECT_EQ(tree.read_symbol(r).value(), 15u);
    EXPECT_EQ(before - r.count, 15u);
    for (unsigned s : {2u, 14u, 0u, 11u}) {
        r.fill();
        EXPECT_EQ(tree.read_symbol(r).value(), s);
    }
    // Too few bits left for the code word.
    const Bytes ones = {0xFF};
    BitReader cut(ones);
    cut.fill();
    EXPECT_EQ(tree.read_symbol(cut).error(), DecodingError::BitStreamError);
}

TEST(WebPHuffman, SimpleCodes) {
    struct Case {
        const char* id;
        unsigned alphabet;
        bool two;
        unsigned first, second;
        std::optional<std::array<unsigned, 2>> decodes;  // for bit 0 and bit 1; absent: BitStreamError
    };
    const Case cases[] = {
        {"200 then 10", 256, true, 200, 10, std::array<unsigned, 2>{200, 10}},
        {"equal symbols", 256, true, 7, 7, std::array<unsigned, 2>{7, 7}},
        {"one symbol", 40, false, 39, 0, std::array<unsigned, 2>{39, 39}},
        {"first beyond the alphabet", 40, false, 45, 0, std::nullopt},
        {"second beyond the alphabet", 40, true, 3, 40, std::nullopt},
    };
    for (const Case& c : cases) {
        BitWriter w;
        if (c.two) simple2(w, c.first, c.second);
        else simple1(w, c.first);
        w.bits(0b10, 2);
        LosslessDecoder dec(w.out);
        auto t = dec.read_huffman_code(c.alphabet);
        if (!c.decodes) {
            ASSERT_FALSE(t) << c.id;
            EXPECT_EQ(t.error(), DecodingError::BitStreamError) << c.id;
            continue;
        }
        ASSERT_TRUE(t) << c.id;
        auto& br = dec.bit_reader();
        br.fill();
        EXPECT_EQ(t->read_symbol(br).value(), (*c.decodes)[0]) << c.id;
        EXPECT_EQ(t->read_symbol(br).value(), (*c.decodes)[1]) << c.id;
    }
}

TEST(WebPHuffman, CodeLengthLists) {
    // Code-length code: symbols 0, 1 and 16 of two bits... here 16 and 0 of one bit each.
    std::array<std::uint16_t, 19> cl{};
    cl[0] = 1;
    cl[16] = 1;
    struct Case {
        const char* id;
        std::vector<std::pair<unsigned, unsigned>> fields;  // (value, bits), written in order
        unsigned symbols;
        std::optional<Lengths> lengths;
    };
    const Case cases[] = {
        // 16 first repeats the length 8 (x = 3: six times).
        {"16 first", {{0, 1}, {1, 1}, {3, 2}}, 6, Lengths{8, 8, 8, 8, 8, 8}},
        // max_symbol 2 (e = 0, m = 0): two symbols read, the rest stays 0.
        {"max_symbol", {{1, 1}, {0, 3}, {0, 2}, {1, 1}, {0, 2}, {0, 1}}, 8, Lengths{8, 8, 8, 0, 0, 0, 0, 0}},
        {"max_symbol beyond the alphabet", {{1, 1}, {1, 3}, {15, 4}}, 8, std::nullopt},
        {"repeat past the alphabet", {{0, 1}, {1, 1}, {3, 2}}, 5, std::nullopt},
    };
    for (const Case& c : cases) {
        BitWriter w;
        for (auto [v, n] : c.fields) w.bits(v, n);
        w.bits(0, 16);
        LosslessDecoder dec(w.out);
        Lengths out(c.symbols, 0);
        auto r = dec.read_huffman_code_lengths(cl, c.symbols, out);
        if (!c.lengths) {
            ASSERT_FALSE(r) << c.id;
            EXPECT_EQ(r.error(), DecodingError::BitStreamError) << c.id;
        } else {
            ASSERT_TRUE(r) << c.id;
            EXPECT_EQ(out, *c.lengths) << c.id;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Entropy-coded images

// Green: literal 7 (bit 0) or the length prefix `prefix` (bit 1); red: 10 or 20; blue 2, alpha 255;
// distance prefix `dist`.
void two_way_codes(BitWriter& w, unsigned prefix, unsigned dist) {
    std::vector<unsigned> green(280, 0);
    green[7] = 1;
    green[256 + prefix] = 1;
    normal(w, green);
    simple2(w, 10, 20);
    simple1(w, 2);
    simple1(w, 255);
    simple1(w, dist);
}

TEST(WebPImage, BackwardReferences) {
    // Length 4096 (prefix 23, extra 1023) at distance 1 (distance code 2 = map (1, 0)) at j = 1.
    {
        BitWriter w;
        w.bits(0, 1);  // no cache
        two_way_codes(w, 23, 1);
        w.bits(0, 1);  // literal 7, red 10
        w.bits(0, 1);
        w.bits(1, 1);  // reference
        w.bits(1023, 10);
        LosslessDecoder dec(w.out);
        Bytes out(4097 * 4);
        ASSERT_TRUE(dec.decode_image_stream(4097, 1, false, out));
        for (std::size_t i = 0; i < 4097; ++i) ASSERT_EQ(px(out, i), (std::array<std::uint8_t, 4>{10, 7, 2, 255})) << i;
    }
    // Distance code 122 (prefix 13, extra 25) is 2 pixels: exactly pixel 0 from j = 2; code 123
    // reaches before it.
    for (unsigned extra : {25u, 26u}) {
        BitWriter w;
        w.bits(0, 1);
        two_way_codes(w, 0, 13);
        w.bits(0, 1);
        w.bits(0, 1);  // (10, 7, 2, 255)
        w.bits(0, 1);
        w.bits(1, 1);  // (20, 7, 2, 255)
        w.bits(1, 1);  // reference of length 1
        w.bits(extra, 5);
        LosslessDecoder dec(w.out);
        Bytes out(3 * 4);
        auto r = dec.decode_image_stream(3, 1, false, out);
        if (extra == 26) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), DecodingError::BitStreamError);
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(px(out, 2), (std::array<std::uint8_t, 4>{10, 7, 2, 255}));
        }
    }
}

TEST(WebPImage, DistanceMapEntries) {
    // Width 5: code 1 (0, 1) is the pixel above, code 2 (1, 0) the left one; width 1 makes
    // (-1, 1) zero, read as distance 1.
    EXPECT_EQ(lossless::DISTANCE_MAP[0], (std::array<std::int8_t, 2>{0, 1}));
    EXPECT_EQ(lossless::DISTANCE_MAP[1], (std::array<std::int8_t, 2>{1, 0}));
    EXPECT_EQ(lossless::DISTANCE_MAP[3], (std::array<std::int8_t, 2>{-1, 1}));
    EXPECT_EQ(lossless::DISTANCE_MAP[96], (std::array<std::int8_t, 2>{8, 0}));
    EXPECT_EQ(lossless::DISTANCE_MAP[119], (std::array<std::int8_t, 2>{8, 7}));
    // Code 4 is (-1, 1); on a 1-wide image that is distance 0, taken as 1.
    BitWriter w;
    w.bits(0, 1);
    two_way_codes(w, 0, 3);  // distance prefix 3: code 4
    w.bits(0, 1);
    w.bits(1, 1);  // (20, 7, 2, 255)
    w.bits(1, 1);  // reference of length 1
    LosslessDecoder dec(w.out);
    Bytes out(2 * 4);
    ASSERT_TRUE(dec.decode_image_stream(1, 2, false, out));
    EXPECT_EQ(px(out, 1), (std::array<std::uint8_t, 4>{20, 7, 2, 255}));
}

// The step that needs 15 + 10 + 15 + 18 = 58 bits starts with exactly 56 in the buffer.
TEST(WebPImage, ReferenceNeedingMoreBitsThanOneRefill) {
    std::vector<unsigned> green(280, 0), dist(40, 0);
    for (unsigned l = 1; l <= 14; ++l) green[l - 1] = dist[l - 1] = l;
    green[278] = green[279] = 15;
    dist[38] = dist[39] = 15;
    const auto gc = canonical(green), dc = canonical(dist);
    const std::uint32_t width = 1000, height = 790, total = width * height;
    BitWriter w;
    w.bits(0, 1);
    normal(w, green);
    simple1(w, 1);
    simple1(w, 2);
    simple1(w, 255);
    normal(w, dist);
    std::uint32_t j = 0;
    const auto literal = [&] {
        w.code(gc[0], green[0]);
        ++j;
    };
    literal();
    while (j < 786433) {  // runs of 4096 at distance 1 (distance prefix 1: code 2)
        w.code(gc[279], 15);
        w.bits(1023, 10);
        w.code(dc[1], dist[1]);
        j += 4096;
    }
    while (w.nbits % 8 != 0) literal();
    const std::uint32_t length = total - j;
    ASSERT_GE(length, 3073u);
    ASSERT_LE(length, 4096u);
    w.code(gc[279], 15);
    w.bits(length - 3073, 10);
    w.code(dc[39], 15);  // distance code (3 << 18) + 0 + 1, minus 120 pixels
    w.bits(0, 18);
    w.bits(0, 32);
    w.bits(0, 32);
    LosslessDecoder dec(w.out);
    Bytes out(std::size_t{total} * 4);
    auto r = dec.decode_image_stream(width, height, false, out);
    ASSERT_TRUE(r) << static_cast<int>(r.error());
    EXPECT_EQ(px(out, total - 1), (std::array<std::uint8_t, 4>{1, 0, 2, 255}));
}

TEST(WebPImage, ColourCache) {
    // Cache bits 11: the green alphabet has 280 + 2048 = 2328 symbols, so the last one is a
    // valid cache index; a literal enters the cache at its hash slot.
    BitWriter w;
    w.bits(1, 1);
    w.bits(11, 4);
    std::vector<unsigned> green(2328, 0);
    green[40] = 1;
    green[2327] = 1;
    normal(w, green);
    simple1(w, 50);
    simple1(w, 60);
    simple1(w, 70);
    simple1(w, 0);
    w.bits(0, 1);  // literal (50, 40, 60, 70)
    w.bits(1, 1);  // cache slot 2047
    LosslessDecoder dec(w.out);
    Bytes out(2 * 4);
    ASSERT_TRUE(dec.decode_image_stream(2, 1, false, out));
    const std::uint32_t argb = (70u << 24) | (50u << 16) | (40u << 8) | 60u;
    const std::uint32_t slot = (0x1E35A7BDu * argb) >> 21;
    EXPECT_EQ(px(out, 1), slot == 2047 ? px(out, 0) : (std::array<std::uint8_t, 4>{0, 0, 0, 0}));

    for (unsigned bits : {0u, 12u}) {
        BitWriter bad;
        bad.bits(1, 1);
        bad.bits(bits, 4);
        LosslessDecoder d(bad.out);
        EXPECT_EQ(d.read_color_cache().error(), DecodingError::InvalidColorCacheBits);
    }
    // A reference as the very first pixel reaches before the image.
    BitWriter none;
    none.bits(0, 1);
    std::vector<unsigned> g(280, 0);
    g[0] = 1;
    g[279] = 1;
    normal(none, g);
    for (int i = 0; i < 4; ++i) simple1(none, 0);
    none.bits(1, 1);
    LosslessDecoder d(none.out);
    Bytes o(4);
    EXPECT_EQ(d.decode_image_stream(1, 1, false, o).error(), DecodingError::BitStreamError);
}

TEST(WebPImage, OnePixelWithoutSymbolBits) {
    const Bytes file = solid_vp8l(1, 1, {1, 2, 3, 4}, true);
    LosslessDecoder dec(file);
    Bytes out(4);
    ASSERT_TRUE(dec.decode_frame(1, 1, out));
    EXPECT_EQ(out, (Bytes{1, 2, 3, 4}));
    LosslessDecoder wrong(file);
    EXPECT_EQ(wrong.decode_frame(2, 1, out).error(), DecodingError::InconsistentImageSizes);
}

// ---------------------------------------------------------------------------------------------
// Transforms

TEST(WebPTransforms, RepeatedTypeAndOrder) {
    BitWriter w;
    vp8l_header(w, 2, 1, true);
    w.bits(1, 1);
    w.bits(2, 2);  // subtract green
    w.bits(1, 1);
    w.bits(2, 2);  // again
    LosslessDecoder dec(w.out);
    ASSERT_TRUE(dec.read_frame_header(2, 1));
    EXPECT_EQ(dec.read_transforms().error(), DecodingError::TransformError);

    // Subtract green alone: red and blue gain green modulo 256.
    BitWriter sg;
    vp8l_header(sg, 1, 1, true);
    sg.bits(1, 1);
    sg.bits(2, 2);
    sg.bits(0, 1);
    sg.bits(0, 1);
    sg.bits(0, 1);
    for (unsigned v : {200u, 100u, 90u, 7u, 0u}) simple1(sg, v);
    LosslessDecoder g(sg.out);
    Bytes out(4);
    ASSERT_TRUE(g.decode_frame(1, 1, out));
    EXPECT_EQ(out, (Bytes{44, 200, 34, 7}));
}

TEST(WebPTransforms, PredictorModes) {
    // 3 x 3 residuals, one 4 x 4 block in the given mode.
    Bytes base(9 * 4);
    std::iota(base.begin(), base.end(), 1);
    struct Case {
        unsigned mode;
        std::array<std::uint8_t, 4> centre;  // pixel (1, 1)
    };
    Transform t;
    t.size_bits = 2;
    t.width = 3;
    // After rows 0 and the first pixel of row 1: (0,0) = 1,2,3,4+255; row 0 accumulates left.
    for (const Case& c : {Case{14, {17, 18, 19, 20}}, Case{255, {17, 18, 19, 20}}, Case{0, {17, 18, 19, 20 + 255 - 256}}}) {
        Bytes buf = base;
        t.data = {c.mode << 8};
        lossless::inverse_predictor(buf, 3, 3, t);
        EXPECT_EQ(px(buf, 0), (std::array<std::uint8_t, 4>{1, 2, 3, 3})) << c.mode;  // alpha 4 + 255
        EXPECT_EQ(px(buf, 4), c.centre) << c.mode;
    }
    // A 1-wide image takes every pixel after the first from above, whatever the mode.
    Bytes column = {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};
    t.width = 1;
    t.data = {5u << 8};
    lossless::inverse_predictor(column, 1, 3, t);
    EXPECT_EQ(column, (Bytes{1, 1, 1, 0, 3, 3, 3, 2, 6, 6, 6, 5}));
}

TEST(WebPTransforms, ColourIndexExpansion) {
    std::array<std::uint32_t, 256> table{};
    for (unsigned i = 0; i < 10; ++i) table[i] = 0xFF000000u | (i * 0x010101u);
    // 10 colours: two 4-bit indices per coded pixel; width 3 uses 2 coded pixels a row; 12 is
    // past the table.
    Bytes buf(3 * 2 * 4, 0);
    const std::uint8_t coded[4] = {0x21, 0x0C, 0x93, 0x05};
    for (int i = 0; i < 4; ++i) buf[4 * i + 1] = coded[i];
    lossless::expand_color_index(buf, 3, 2, 10, table);
    const std::array<std::uint32_t, 6> want = {table[1], table[2], 0, table[3], table[9], table[5]};
    for (int i = 0; i < 6; ++i) {
        std::uint32_t v;
        std::memcpy(&v, buf.data() + 4 * i, 4);
        EXPECT_EQ(v, want[i]) << i;
    }
    // 2 colours pack 8 pixels a coded pixel: width 9 codes as 2.
    EXPECT_EQ(lossless::bundling_bits(2), 3u);
    EXPECT_EQ(lossless::bundling_bits(17), 0u);
}

// A whole-image transform of a copy of buf, in vector lanes or pinned to the per-pixel word rules.
using WholeTransform = void (*)(std::span<std::uint8_t>, std::uint32_t, std::uint32_t, const Transform&);
Bytes transformed(bool words, WholeTransform f, Bytes buf, std::uint32_t w, std::uint32_t h, const Transform& t) {
    lossless::force_plain_transforms(words);
    f(buf, w, h, t);
    lossless::force_plain_transforms(false);
    return buf;
}
Bytes in_lanes(WholeTransform f, const Bytes& buf, std::uint32_t w, std::uint32_t h, const Transform& t) {
    return transformed(false, f, buf, w, h, t);
}
Bytes in_words(WholeTransform f, const Bytes& buf, std::uint32_t w, std::uint32_t h, const Transform& t) {
    return transformed(true, f, buf, w, h, t);
}

TEST(WebPTransforms, PredictorLanesEqualWords) {
    // Every mode (and one past the last) over random residuals with byte extremes, rows long
    // enough for several blocks, the last pixel's top-right included.
    std::mt19937 rng(3);
    for (const unsigned bits : {2u, 3u})
        for (const std::uint32_t width : {1u, 2u, 5u, 31u, 64u}) {
            const std::uint32_t height = 9, cols = (width + (1u << bits) - 1) >> bits,
                                rows = (height + (1u << bits) - 1) >> bits;
            Transform t;
            t.size_bits = static_cast<std::uint8_t>(bits);
            t.width = width;
            for (std::uint32_t i = 0; i < cols * rows; ++i) t.data.push_back((i % 15) << 8);
            Bytes buf(std::size_t{width} * height * 4);
            for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i % 5 == 0 ? (i % 2) * 255 : rng());
            EXPECT_EQ(in_lanes(lossless::inverse_predictor, buf, width, height, t),
                      in_words(lossless::inverse_predictor, buf, width, height, t))
                << "bits " << bits << " width " << width;
        }
}

TEST(WebPTransforms, CrossColourFourAtATimeEqualsOneByOne) {
    // Random pixels and multipliers, with the extremes of both signs planted in each.
    std::mt19937 rng(11);
    const auto byte = [&] { return static_cast<std::uint8_t>(rng()); };
    const std::uint8_t extremes[] = {0x00, 0x01, 0x7F, 0x80, 0x81, 0xFF};
    for (const unsigned bits : {2u, 3u, 5u})
        for (const std::uint32_t width : {1u, 3u, 4u, 5u, 9u, 33u, 130u}) {
            const std::uint32_t height = 3, cols = (width + (1u << bits) - 1) >> bits;
            Transform t;
            t.size_bits = static_cast<std::uint8_t>(bits);
            t.width = width;
            for (std::uint32_t i = 0; i < cols * height; ++i)
                t.data.push_back(i < 6 ? extremes[i] * 0x010101u : (rng() & 0xFFFFFFu));
            Bytes buf(std::size_t{width} * height * 4);
            for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = i < 6 * 4 ? extremes[(i / 4 + i) % 6] : byte();
            EXPECT_EQ(in_lanes(lossless::inverse_cross_color, buf, width, height, t),
                      in_words(lossless::inverse_cross_color, buf, width, height, t))
                << "bits " << bits << " width " << width;
        }
    // One pixel by hand: green -128 and every multiplier -128 add 512 to red (no change) and
    // 512 - 40 to blue, the last from red 10 ((10 * -128) >> 5).
    Transform t;
    t.size_bits = 2;
    t.width = 1;
    t.data = {0x00808080u};
    Bytes one = {10, 0x80, 20, 30};
    lossless::inverse_cross_color(one, 1, 1, t);
    EXPECT_EQ(one, (Bytes{10, 0x80, 236, 30}));
}

// ---------------------------------------------------------------------------------------------
// Alpha plane

TEST(WebPAlpha, HeaderAndFilters) {
    struct Case {
        const char* id;
        Bytes payload;
        std::optional<DecodingError> error;
    };
    Bytes raw = {0x00};
    for (int i = 0; i < 6; ++i) raw.push_back(static_cast<std::uint8_t>(10 * i));
    Bytes level = raw;
    level[0] = 0x10;
    const Case cases[] = {
        {"raw", raw, std::nullopt},
        {"level reduction", level, std::nullopt},
        {"pre-processing 3 before compression 3", {0x33, 0, 0, 0, 0, 0, 0}, DecodingError::InvalidAlphaPreprocessing},
        {"compression 2", {0x02, 0, 0, 0, 0, 0, 0}, DecodingError::InvalidCompressionMethod},
        {"one byte short", Bytes(raw.begin(), raw.end() - 1), DecodingError::IoError},
        {"empty", {}, DecodingError::IoError},
    };
    for (const Case& c : cases) {
        auto a = ext::read_alpha_chunk(c.payload, 3, 2);
        if (c.error) {
            ASSERT_FALSE(a) << c.id;
            EXPECT_EQ(a.error(), *c.error) << c.id;
            continue;
        }
        ASSERT_TRUE(a) << c.id;
        Bytes rgba(24, 0);
        ext::unfilter_alpha(*a, 3, 2, rgba);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(rgba[4 * i + 3], 10 * i) << c.id;
    }
    // Gradient: first row from the left, first column from above, the rest clamped A + B - C.
    Bytes rgba(4 * 4, 0);
    const auto set = [&](int i, int v) { rgba[4 * i + 3] = static_cast<std::uint8_t>(v); };
    set(0, 200);
    set(1, 250);
    set(2, 10);
    EXPECT_EQ(ext::get_alpha_predictor(0, 0, 2, 3, rgba), 0);
    EXPECT_EQ(ext::get_alpha_predictor(1, 0, 2, 3, rgba), 200);
    EXPECT_EQ(ext::get_alpha_predictor(0, 1, 2, 3, rgba), 200);
    EXPECT_EQ(ext::get_alpha_predictor(1, 1, 2, 3, rgba), 60);
    set(2, 255);
    set(0, 0);
    EXPECT_EQ(ext::get_alpha_predictor(1, 1, 2, 3, rgba), 255);
    set(2, 0);
    set(0, 255);
    set(1, 10);
    EXPECT_EQ(ext::get_alpha_predictor(1, 1, 2, 3, rgba), 0);
    EXPECT_EQ(ext::get_alpha_predictor(1, 1, 2, 1, rgba), 0);   // left
    EXPECT_EQ(ext::get_alpha_predictor(1, 1, 2, 2, rgba), 10);  // above
}

TEST(WebPAlpha, LosslessPlaneUsesGreen) {
    BitWriter w;
    w.bits(0, 1);  // no transform
    w.bits(0, 1);  // no cache
    w.bits(0, 1);  // no meta codes
    for (unsigned v : {77u, 1u, 2u, 3u, 0u}) simple1(w, v);
    Bytes payload = {0x01};
    payload.insert(payload.end(), w.out.begin(), w.out.end());
    auto a = ext::read_alpha_chunk(payload, 2, 2);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->data, (Bytes{77, 77, 77, 77}));
}

}  // namespace webp_lossless_test
