// The JPEG encoder entry: optimised tables and symbol counts, quality tables, the choice of route,
// the errors, and the streamed 4:2:0 route against the whole-image path.
// Byte equality with cjpeg: jpeg_encode_cjpeg_test.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codecs.hpp"
#include "codecs/jpeg/encode/fdct.hpp"
#include "codecs/jpeg/encode/huffman.hpp"
#include "codecs/jpeg/encode/mod.hpp"
#include "tarnwick.hpp"
#include "test_util.hpp"

namespace jpeg_encode_entry_test {

namespace enc = tarnwick::codecs::jpeg::encode;
namespace huff = tarnwick::codecs::jpeg::encode::huffman;
using tarnwick::capabilities::JpegEncodeOptions;
using tarnwick::capabilities::JpegRestartInterval;
using tarnwick::capabilities::JpegSubsampling;
using tarnwick::codecs::error::CodecErrorKind;
using tarnwick::codecs::error::WorkToken;
using tarnwick::types::DecodedImage;
using tarnwick::types::ImageMode;
using Bytes = std::vector<std::uint8_t>;
using Counts = std::array<std::uint64_t, 256>;

// Writes the low len bits, highest first, so code 2 of length 3 becomes "010". The loop tests i
// before decrementing it, which lets an unsigned index reach 0 without wrapping; length 0, a
// symbol without a code, gives an empty string.
std::string code_string(std::uint32_t code, unsigned len) {
    std::string s;
    for (unsigned i = len; i-- > 0;) s += ((code >> i) & 1) ? '1' : '0';
    return s;
}

// ---- Optimised tables ----------------------------------------------------------------

TEST(JpegOptimalTable, Vectors) {
    struct Case {
        const char* name;
        std::vector<std::pair<unsigned, std::uint64_t>> counts;
        // bits[i] is the number of codes of length i + 1, so {0, 3, 1} means no 1-bit code, three
        // 2-bit codes and one 3-bit code.
        std::array<std::uint8_t, 16> bits;
        std::vector<std::uint8_t> values;
        std::vector<const char*> codes;  // of the values, in order
    };
    // Expected codes leave the all-ones word of the longest length unused. Four equal counts would
    // fit into four 2-bit codes, but 11 would then be taken, so the last symbol moves to 110 and
    // 111 stays free. For the same reason a lone symbol gets the one-bit code 0, not an empty
    // code.
    const Case cases[] = {
        {"empty", {}, {}, {}, {}},
        {"one symbol", {{7, 12345}}, {1}, {7}, {"0"}},
        {"5 and 3", {{0, 5}, {1, 3}}, {1, 1}, {0, 1}, {"0", "10"}},
        {"four ones", {{0, 1}, {1, 1}, {2, 1}, {3, 1}}, {0, 3, 1}, {0, 1, 2, 3}, {"00", "01", "10", "110"}},
    };
    for (const Case& c : cases) {
        Counts counts{};
        for (auto [s, n] : c.counts) counts[s] = n;
        const huff::OptimalTable t = huff::optimal_table(counts);
        EXPECT_EQ(t.bits, c.bits) << c.name;
        EXPECT_EQ(t.values, c.values) << c.name;
        // Codes are looked up by symbol while the expected strings follow the order of values, so
        // this also ties the order of the value list to the codes that were assigned.
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            EXPECT_EQ(code_string(t.table.code[c.values[i]], t.table.length[c.values[i]]), c.codes[i]) << c.name;
        }
        // A symbol that was not counted must have length 0; a stray length would mean a code that
        // the bits and values lists do not announce to a decoder.
        for (unsigned s = 0; s < 256; ++s) {
            if (counts[s] == 0) {
                EXPECT_EQ(t.table.length[s], 0) << c.name << " " << s;
            }
        }
    }
}

// Fibonacci counts are the worst case for Huffman depth: each merge joins the running subtree with
// just one more symbol, so 20 symbols form a chain deeper than the 16 bits a JPEG table can
// describe, and the lengths have to be cut back.
TEST(JpegOptimalTable, FibonacciCountsAreLimitedTo16Bits) {
    Counts counts{};
    std::uint64_t a = 1, b = 1;
    counts[19] = 1;
    counts[18] = 1;
    // Symbol numbers fall as the counts grow, so symbol 0 is the most frequent and the value list
    // comes out as 0 to 19. The series starts 1, 1 at symbols 19 and 18, then 2, 3, 5, and ends at
    // 6765.
    for (int s = 17; s >= 0; --s) {
        const std::uint64_t n = a + b;
        counts[static_cast<unsigned>(s)] = n;
        a = b;
        b = n;
    }
    ASSERT_EQ(counts[0], 6765u);
    const huff::OptimalTable t = huff::optimal_table(counts);
    // One code for each length from 1 to 13 leaves 2^-13 of the code space, which is eight 16-bit
    // codes. Seven go to the remaining symbols and the eighth, sixteen ones, stays unused: 13 + 7
    // = 20 symbols.
    const std::array<std::uint8_t, 16> bits = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 7};
    EXPECT_EQ(t.bits, bits);
    std::vector<std::uint8_t> values(20);
    for (std::uint8_t i = 0; i < 20; ++i) values[i] = i;
    EXPECT_EQ(t.values, values);
    // Symbol 19 is last in the list and so has the highest code used, one below the all-ones word.
    EXPECT_EQ(code_string(t.table.code[19], t.table.length[19]), "1111111111111110");
    // (1 << length) - 1 is the all-ones word of that length. No symbol may own it, whatever its
    // length.
    for (unsigned s = 0; s < 20; ++s) EXPECT_NE(t.table.code[s], (1u << t.table.length[s]) - 1) << s;
}

// Counts beyond the merge limit are scaled: every counted symbol keeps a code, the set stays prefix-free.
TEST(JpegOptimalTable, HugeCountsKeepEveryCountedSymbol) {
    // The last value is about 2^64 / 300. The loop below sets 67 counts of at most big + 1 each,
    // so their sum stays under a quarter of the 64-bit range and the input itself cannot overflow.
    for (std::uint64_t big : {std::uint64_t{999'999'999}, std::uint64_t{2'000'000'000}, ~std::uint64_t{0} / 300}) {
        Counts counts{};
        for (unsigned s = 0; s < 200; s += 3) counts[s] = big / (s + 1) + 1;
        // A count of 1 beside counts in the billions is the one that scaling could round down to
        // zero, which would leave a symbol of the image without a code.
        counts[250] = 1;
        const huff::OptimalTable t = huff::optimal_table(counts);
        double kraft = 0;
        std::size_t coded = 0;
        for (unsigned s = 0; s < 256; ++s) {
            if (counts[s] == 0) continue;
            ASSERT_GE(t.table.length[s], 1) << big << " " << s;
            ASSERT_LE(t.table.length[s], 16);
            // Kraft sum: a code of length n uses 2^-n of the code space. With lengths capped at 16
            // the terms are multiples of 2^-16, so the double holds the sum exactly and the strict
            // comparison with 1 below is reliable.
            kraft += std::ldexp(1.0, -t.table.length[s]);
            ++coded;
        }
        EXPECT_EQ(t.values.size(), coded);
        EXPECT_LT(kraft, 1.0);  // the all-ones code stays free
    }
}

// ---- Symbol counts ---------------------------------------------------------------------

enc::CompData component(std::vector<enc::Block> blocks, std::size_t bpr, std::size_t rows, std::uint8_t table = 0) {
    enc::CompData c;
    c.blocks = std::move(blocks);
    c.blocks_per_row = bpr;
    c.block_rows = rows;
    c.dc_table = c.ac_table = c.quant_table = table;
    return c;
}

TEST(JpegFrequencies, BlockSymbols) {
    // Blocks are value-initialised, so coefficients not set here are 0. Coefficients sit in
    // natural order and ZIGZAG turns a scan position into that index, which lets the runs below be
    // chosen by scan position.
    enc::Block a{}, b{}, z{};
    a[0] = 5;                       // DC category 3
    a[enc::ZIGZAG[18]] = 1;         // 17 zeros then 1: ZRL and 0x11
    b[0] = 5;                       // difference 0
    b[enc::ZIGZAG[63]] = -200;      // no EOB; run 62 = 3 ZRL + 0xE8
    const enc::CompData comps[] = {component({a, b, z}, 3, 1)};
    // Both sampling maxima are 1, restart interval 0 means no restarts, and no token is passed.
    // The three blocks are coded as three MCUs in one row, so each DC is predicted from the block
    // before it.
    const auto f = enc::baseline_frequencies(comps, 1, 1, 0, nullptr);
    ASSERT_TRUE(f);
    // Hand count. The DC differences are 5, 0 and -5; 5 and -5 both need three bits, so category 3
    // is counted twice. The -200 in b needs eight bits, hence the size nibble 8, and its run of 62
    // is 3 x 16 + 14, hence the run nibble E.
    Counts dc{}, ac{};
    dc[3] = 1;
    dc[0] = 1;
    dc[3] += 1;  // z: difference -5
    ac[0xF0] = 1 + 3;
    ac[0x11] = 1;
    ac[0x00] = 1 + 1;  // a and z
    ac[0xE8] = 1;
    // The histograms put DC table 0 at index 0, DC table 1 at index 1 and AC table 0 at index 2.
    // Nothing here uses table 1, so its DC counts must stay zero.
    EXPECT_EQ(f->counts[0], dc);
    EXPECT_EQ(f->counts[2], ac);
    EXPECT_EQ(f->counts[1], Counts{});
}

TEST(JpegFrequencies, DummyBlocksAndRestarts) {
    // 4:2:0 luma of 13 blocks per row and 2 block rows: the last MCU has two dummy luma blocks.
    std::vector<enc::CompData> comps;
    // 13 blocks at two per MCU need 7 MCUs, and 7 x 4 = 28 luma blocks are coded for 26 real ones.
    // The two dummies fill the missing 14th column, one in each block row.
    std::vector<enc::Block> luma(26);
    for (auto& b : luma) b[1] = 1;  // every real block has an AC symbol, so EOB counts come from all
    comps.push_back(component(luma, 13, 2));
    // The factors must agree with the maxima of 2 passed below; they make an MCU take 2 x 2 luma
    // blocks but one block of each chroma component.
    comps[0].h_factor = comps[0].v_factor = 2;
    comps.push_back(component(std::vector<enc::Block>(7), 7, 1, 1));
    comps.push_back(component(std::vector<enc::Block>(7), 7, 1, 1));
    const auto f = enc::baseline_frequencies(comps, 2, 2, 0, nullptr);
    ASSERT_TRUE(f);
    // A dummy block adds a DC difference of 0 and an EOB and nothing else. That is why the 0x01
    // count below stays at 26 while the other two rise to 28.
    EXPECT_EQ(f->counts[0][0], 26u + 2u);  // real blocks (all DC 0) and two dummies
    EXPECT_EQ(f->counts[2][0x00], 26u + 2u);
    EXPECT_EQ(f->counts[2][0x01], 26u);
    // Both chroma components share table 1: 7 + 7 blocks with DC 0.
    EXPECT_EQ(f->counts[1][0], 14u);

    // Interval 2, one MCU row of four: the predictor resets before MCU 2.
    std::vector<enc::Block> row(4);
    for (auto& b : row) b[0] = 9;  // category 4
    const enc::CompData gray[] = {component(row, 4, 1)};
    const auto r = enc::baseline_frequencies(gray, 1, 1, 2, nullptr);
    // The differences are 9, 0, then 9 again after the reset, then 0. Without the reset category 4
    // would be counted once and category 0 three times.
    EXPECT_EQ(r->counts[0][4], 2u);
    EXPECT_EQ(r->counts[0][0], 2u);

    // Token: one checkpoint per MCU row and one per 1024 AC positions (26 + 14 blocks x 63 here).
    WorkToken token;
    ASSERT_TRUE(enc::baseline_frequencies(comps, 2, 2, 0, &token));
    // 40 x 63 = 2520 AC positions pass 1024 twice, and the single MCU row adds one, so three
    // checkpoints are due. The two dummy blocks do not enter the sum.
    EXPECT_EQ(*token.progress, 1u + (40u * 63u) / 1024u);
}

// ---- Quality, routes, errors -----------------------------------------------------------

TEST(JpegEntry, QualityTables) {
    // Wraps the quality in otherwise default options. An absent value gives the default of 75,
    // while a present 0 is a real request that is clamped to 1.
    const auto q = [](std::optional<std::uint8_t> v) {
        JpegEncodeOptions o;
        o.quality = v;
        return enc::effective_quality(o);
    };
    EXPECT_EQ(q(std::nullopt), 75);
    EXPECT_EQ(q(0), 1);
    EXPECT_EQ(q(101), 100);
    EXPECT_EQ(q(255), 100);
    // At quality 1 the base steps are multiplied by 50, which takes even the small ones past 255,
    // so the whole table is clamped to the largest step 8 bits can hold. Quality 100 scales to 0
    // and is lifted to 1, since a step of 0 could not divide.
    EXPECT_EQ(enc::quality_tables(1, true)[0], enc::QuantTable{} = [] { enc::QuantTable t; t.fill(255); return t; }());
    EXPECT_EQ(enc::quality_tables(100, true)[1], [] { enc::QuantTable t; t.fill(1); return t; }());
    // Quality 50 is a scale of 100 percent, so these entries are the base tables themselves, luma
    // first and chroma second.
    const auto k = enc::quality_tables(50, true);
    EXPECT_EQ(k[0][0], 16);
    EXPECT_EQ(k[0][63], 99);
    EXPECT_EQ(k[1][0], 17);
    EXPECT_EQ(k[1][63], 99);
    // With false as second argument the result holds the luma table alone, so index 1 does not
    // exist. Grayscale and CMYK use this form.
    EXPECT_EQ(enc::quality_tables(75, false).size(), 1u);
    // Quality 75 is a scale of 50 percent: (16 x 50 + 50) / 100 = 8 in integer arithmetic.
    EXPECT_EQ(enc::quality_tables(75, false)[0][0], 8);
    EXPECT_EQ(enc::quality_tables(25, false)[0][0], 32);  // scale 200
    EXPECT_EQ(enc::quality_tables(10, false)[0][0], 80);  // scale 500
}

TEST(JpegEntry, RouteChoice) {
    struct Case {
        const char* name;
        ImageMode mode;
        std::uint32_t w, h;
        JpegSubsampling sub;
        int quality;  // 0: absent
        bool optimize, progressive, token;
        enc::EncodePath want;
    };
    using P = enc::EncodePath;
    using S = JpegSubsampling;
    // Pairs of rows sit on the two sides of a limit. Grayscale 31 x 33 has 1023 pixels and takes
    // the whole-image path, 32 x 32 has 1024 and streams; but 32 x 8 streams with 256, so area
    // alone does not decide. In 4:2:0, quality 25 streams from planes and 26 from RGB. Optimised
    // tables, progressive mode or a token lead to the whole-image path in the rows that set them.
    const Case cases[] = {
        {"gray 32x8", ImageMode::L8, 32, 8, S::Default, 0, false, false, false, P::StreamGrayscale},
        {"gray 31x33", ImageMode::L8, 31, 33, S::Default, 0, false, false, false, P::WholeImage},
        {"gray 32x32", ImageMode::L8, 32, 32, S::Default, 0, false, false, false, P::StreamGrayscale},
        {"gray optimize", ImageMode::L8, 64, 64, S::Default, 0, true, false, false, P::WholeImage},
        {"bilevel 32x32", ImageMode::L1, 32, 32, S::Default, 0, false, false, false, P::StreamGrayscale},
        {"422 64x8", ImageMode::Rgb8, 64, 8, S::Yuv422, 0, false, false, false, P::Stream422},
        {"422 60x16", ImageMode::Rgb8, 60, 16, S::Yuv422, 0, false, false, false, P::WholeImage},
        {"444 33x40", ImageMode::Rgb8, 33, 40, S::Yuv444, 0, false, false, false, P::Stream444},
        {"444 31x31", ImageMode::Rgb8, 31, 31, S::Yuv444, 0, false, false, false, P::WholeImage},
        {"444 32x8", ImageMode::Rgb8, 32, 8, S::Yuv444, 0, false, false, false, P::Stream444},
        {"444 40x40", ImageMode::Rgb8, 40, 40, S::Yuv444, 0, false, false, false, P::Stream444},
        {"420 q25 32x32", ImageMode::Rgb8, 32, 32, S::Yuv420, 25, false, false, false, P::Stream420Planes},
        {"420 q26 32x32", ImageMode::Rgb8, 32, 32, S::Yuv420, 26, false, false, false, P::Stream420Rgb},
        {"default 32x32", ImageMode::Rgb8, 32, 32, S::Default, 0, false, false, false, P::Stream420Rgb},
        {"default 31x33", ImageMode::Rgb8, 31, 33, S::Default, 0, false, false, false, P::WholeImage},
        {"420 progressive", ImageMode::Rgb8, 64, 64, S::Yuv420, 0, false, true, false, P::WholeImage},
        {"420 token", ImageMode::Rgb8, 1000, 1000, S::Yuv420, 0, false, false, true, P::WholeImage},
        {"cmyk 32x8", ImageMode::Cmyk8, 32, 8, S::Default, 0, false, false, false, P::StreamCmyk},
        {"cmyk 30x30", ImageMode::Cmyk8, 30, 30, S::Default, 0, false, false, false, P::WholeImage},
    };
    for (const Case& c : cases) {
        JpegEncodeOptions o;
        o.subsampling = c.sub;
        // A 0 in the table leaves the option unset, so those rows run at the default quality,
        // above the limit of 25 for the planes route.
        if (c.quality) o.quality = static_cast<std::uint8_t>(c.quality);
        o.optimize = c.optimize;
        o.progressive = c.progressive;
        EXPECT_EQ(enc::choose_encode_path(c.mode, c.w, c.h, o, c.token), c.want) << c.name;
    }
}

// Takes over the pixel buffer and derives the colour type from the mode so that the two cannot
// disagree. The buffer size is not checked here; callers must pass the bytes that w, h and the
// mode call for.
DecodedImage image_of(Bytes px, std::uint32_t w, std::uint32_t h, ImageMode mode) {
    DecodedImage im;
    im.pixels = std::move(px);
    im.width = w;
    im.height = h;
    im.mode = mode;
    im.color_type = tarnwick::types::required_color_type(mode);
    return im;
}

// A ramp with a period of 97 bytes plus noise. The top value is 96 x 2 + 39 = 231, so nothing
// wraps, and 97 shares no factor with the block size, so neighbouring blocks differ. The standard
// fixes the output of mt19937, so a seed gives the same bytes on each platform.
Bytes noise(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i % 97) * 2 + rng() % 40);
    return b;
}

TEST(JpegEntry, Errors) {
    const auto rgba = enc::encode_with_token(image_of(Bytes(16, 1), 2, 2, ImageMode::Rgba8), {}, nullptr);
    EXPECT_EQ(rgba.error().kind, CodecErrorKind::Unsupported);
    EXPECT_EQ(rgba.error().message, "JPEG cannot encode mode Rgba8");
    JpegEncodeOptions prog;
    prog.progressive = true;
    const auto cmyk = enc::encode_with_token(image_of(Bytes(16, 1), 2, 2, ImageMode::Cmyk8), prog, nullptr);
    EXPECT_EQ(cmyk.error().kind, CodecErrorKind::Unsupported);
    EXPECT_EQ(cmyk.error().message, "progressive CMYK JPEG encoding is not supported");

    // Through the public entry the message carries the "encode" label.
    tarnwick::capabilities::EncodeOptions opts = JpegEncodeOptions{};
    // The calls above go straight to the JPEG encoder and see its bare message; this entry puts
    // the label in front of the same text.
    const auto pub = tarnwick::codecs::encode_format_with_token(image_of(Bytes(16, 1), 2, 2, ImageMode::Rgba8),
                                                                tarnwick::types::ImageFormat::Jpeg, opts, nullptr);
    EXPECT_EQ(pub.error().message, "encode: JPEG cannot encode mode Rgba8");
    JpegEncodeOptions bad_restart;
    bad_restart.progressive = true;  // checked in progressive mode too
    // The limit applies to the product of rows and MCUs per row. The 48 pixel wide image below has
    // 3 MCUs of 16 pixels per row, so 65535 rows would be 196605 MCUs.
    bad_restart.restart_interval = {JpegRestartInterval::Kind::Rows, 65535};
    struct Public {
        DecodedImage image;
        JpegEncodeOptions options;
        const char* message;
    };
    const Public publics[] = {
        {image_of(Bytes(16, 1), 2, 2, ImageMode::Cmyk8), prog, "encode: progressive CMYK JPEG encoding is not supported"},
        {image_of(Bytes(48 * 8 * 3, 1), 48, 8, ImageMode::Rgb8), bad_restart, "encode: JPEG restart interval exceeds 65535 MCUs"},
    };
    for (const Public& p : publics) {
        const auto r = tarnwick::codecs::encode_format_with_token(p.image, tarnwick::types::ImageFormat::Jpeg,
                                                                  tarnwick::capabilities::EncodeOptions{p.options}, nullptr);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, p.message);
    }

    // Restart: one MCU per row (w <= 16), so the count of rows is the interval.
    for (bool streamed : {true, false}) {
        const std::uint32_t h = streamed ? 64 : 8;  // 16 x 64 streams, 16 x 8 does not
        const Bytes px = noise(16 * h * 3, 3);
        JpegEncodeOptions o;
        o.restart_interval = {JpegRestartInterval::Kind::Rows, 65535};
        const auto ok = enc::encode_with_token(image_of(px, 16, h, ImageMode::Rgb8), o, nullptr);
        ASSERT_TRUE(ok);
        // DRI marker FF DD, segment length 4, then the interval 65535 as two bytes: the largest
        // value the field can carry.
        const std::array<std::uint8_t, 6> dri = {0xFF, 0xDD, 0x00, 0x04, 0xFF, 0xFF};
        EXPECT_NE(std::search(ok->begin(), ok->end(), dri.begin(), dri.end()), ok->end());
        // 32 pixels make two MCUs per row, and 2 x 32768 = 65536 is one more than the field can
        // hold. The check must run on the full product, since its low 16 bits are 0, which would
        // turn restarts off.
        o.restart_interval = {JpegRestartInterval::Kind::Rows, 32768};
        const auto bad = enc::encode_with_token(image_of(noise(32 * h * 3, 3), 32, h, ImageMode::Rgb8), o, nullptr);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().kind, CodecErrorKind::Parameter);
        EXPECT_EQ(bad.error().message, "JPEG restart interval exceeds 65535 MCUs");
    }

    JpegEncodeOptions exif;
    // A segment length has 16 bits and counts its own two bytes, so 65533 payload bytes are the
    // most that fit: 65533 + 2 = 65535. One byte more has to be refused.
    exif.exif = Bytes(65534, 0);
    EXPECT_EQ(enc::encode_with_token(image_of(noise(64 * 64 * 3, 1), 64, 64, ImageMode::Rgb8), exif, nullptr).error().message,
              "JPEG EXIF payload is too large");
    exif.exif = Bytes(65533, 0);
    EXPECT_TRUE(enc::encode_with_token(image_of(noise(64 * 64 * 3, 1), 64, 64, ImageMode::Rgb8), exif, nullptr));

    // Sides above the frame header's 16 bits are refused, not truncated, on every route.
    for (ImageMode mode : {ImageMode::L8, ImageMode::Rgb8}) {
        for (JpegSubsampling sub : {JpegSubsampling::Yuv420, JpegSubsampling::Yuv422, JpegSubsampling::Yuv444}) {
            const std::size_t bpp = mode == ImageMode::Rgb8 ? 3 : 1;
            JpegEncodeOptions o;
            o.subsampling = sub;
            // Each side goes one past the limit in turn, with the other side at 1 so that the
            // buffer stays small.
            for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{65536, 1}, {1, 65536}}) {
                const auto big = enc::encode_with_token(image_of(Bytes(std::size_t{w} * h * bpp, 0), w, h, mode), o, nullptr);
                ASSERT_FALSE(big);
                EXPECT_EQ(big.error().kind, CodecErrorKind::Parameter);
                EXPECT_EQ(big.error().message, "JPEG dimensions exceed 65535");
            }
        }
    }
}

// How the streamed routes run: on the caller or on other threads, with the generic, SSE2 or AVX2
// transform (the colour kernels: AVX2 or the baseline one).
struct RouteSetup {
    bool threads;
    enc::fdct::FdctKernel fdct;
};
// Threads and kernels are varied together instead of crossed in full: the caller alone runs Plain
// and Avx2, other threads run Sse2 and Avx2.
constexpr RouteSetup SETUPS[] = {{false, enc::fdct::FdctKernel::Plain},
                                 {false, enc::fdct::FdctKernel::Avx2},
                                 {true, enc::fdct::FdctKernel::Sse2},
                                 {true, enc::fdct::FdctKernel::Avx2}};

// Pins the runner and both kernel choices for one scope. The force functions return the previous
// choice, which is what the two fields keep for the destructor. It must be a named local, because
// a temporary would undo the setup before the first encode.
struct ScopedSetup {
    tarnwick::test::ScopedRunner runner;
    enc::fdct::FdctKernel fdct;
    tarnwick::codecs::jpeg::kernels::ColorKernel color;
    explicit ScopedSetup(RouteSetup s)
        : runner(s.threads),
          fdct(enc::fdct::force_fdct_kernel(s.fdct)),
          color(tarnwick::codecs::jpeg::kernels::force_color_kernel(
              s.fdct == enc::fdct::FdctKernel::Avx2 ? tarnwick::codecs::jpeg::kernels::ColorKernel::Avx2
                                                    : tarnwick::codecs::jpeg::kernels::ColorKernel::Plain)) {}
    // Puts the kernels back even when a failed ASSERT leaves the test early, so later tests do not
    // inherit them. The runner member is destroyed after this body.
    ~ScopedSetup() {
        enc::fdct::force_fdct_kernel(fdct);
        tarnwick::codecs::jpeg::kernels::force_color_kernel(color);
    }
};

// An unlimited token forces the whole-image path.
tarnwick::Result<Bytes> whole_image(const DecodedImage& im, const JpegEncodeOptions& o) {
    WorkToken token;
    return enc::encode_with_token(im, o, &token);
}

// In every setup (heights past one band of 16 MCU rows).
TEST(JpegEntry, StreamedRoutesEqualTheWholeImagePath) {
    for (const RouteSetup setup : SETUPS) {
        const ScopedSetup pinned(setup);
        for (std::uint32_t w : {64u, 65u, 80u, 96u, 113u}) {
            // The heights cover the cases told apart below: 32 and 48 are whole MCU rows, 33 and
            // 19 are odd, 20 and 290 are even but end inside an MCU row. 290 rows make 19 MCU
            // rows, which is past one band.
            for (std::uint32_t h : {32u, 33u, 19u, 20u, 48u, 290u}) {
                const Bytes px = noise(std::size_t{w} * h * 3, w * h);
                const DecodedImage im = image_of(px, w, h, ImageMode::Rgb8);
                for (int quality : {10, 25, 75}) {
                    JpegEncodeOptions o;
                    o.quality = static_cast<std::uint8_t>(quality);
                    if (w == 80) o.restart_interval = {JpegRestartInterval::Kind::Rows, 1};
                    // Without this check a size that falls back to the whole-image path would be
                    // compared with itself and pass without testing anything.
                    ASSERT_NE(enc::choose_encode_path(ImageMode::Rgb8, w, h, o, false), enc::EncodePath::WholeImage);
                    const auto streamed = enc::encode_with_token(im, o, nullptr);
                    const auto whole = whole_image(im, o);
                    ASSERT_TRUE(streamed && whole);
                    // With an odd height the last chroma row already averages the last image row
                    // with itself, and with a multiple of 16 there are no rows below the image, so
                    // both paths must agree. At quality 25 and below the source is the planes.
                    // That leaves heights 20 and 290 at quality 75 for the second comparison.
                    if (quality <= 25 || h % 2 == 1 || h % 16 == 0) {
                        EXPECT_EQ(*streamed, *whole) << w << "x" << h << " q" << quality;
                        continue;
                    }
                    // The RGB source differs only in the chroma rows below the image, which average the
                    // last image row with itself: planes built that way give its bytes exactly.
                    const std::size_t cw = 8 * ((w + 15) / 16), rows = 8 * ((h + 15) / 16);
                    const auto full = enc::rgb_to_ycbcr(px, w, h, nullptr);
                    const Bytes cb = *enc::downsample(full->cb, w, h, cw, rows, 2, 2, nullptr);
                    const Bytes cr = *enc::downsample(full->cr, w, h, cw, rows, 2, 2, nullptr);
                    const auto tables = enc::quality_tables(static_cast<std::uint8_t>(quality), true);
                    const auto planes = enc::encode_baseline_420_mcu_row_streaming(
                        enc::Plane420Source{full->y, cb, cr, cw, rows}, w, h, tables, enc::make_quant_divisors(tables[0]),
                        enc::make_quant_divisors(tables[1]), o);
                    ASSERT_TRUE(planes);
                    EXPECT_EQ(*streamed, *planes) << w << "x" << h << " q" << quality;
                    // The difference has to be real: if both paths gave the same bytes here, the
                    // condition above would be excluding sizes for no reason.
                    EXPECT_NE(*streamed, *whole) << w << "x" << h << " q" << quality;
                }
            }
        }
    }
}

// The block-row streamers called directly (on the entry's planes, or on the RGB bytes for 4:4:4
// and 4:2:2) equal the whole-image path (forced by a token) over a grid of sizes: edge columns and
// rows, groups of four MCUs cut short, rows ending inside each step of the colour kernels, 4:2:2
// dummy blocks, restarts by rows and by MCUs, EXIF, and coefficients past the ready tables.
TEST(JpegEntry, BlockRowStreamersEqualTheWholeImagePath) {
    enum class L { Gray, Cmyk, S444, S422 };
    // Counts the cells of the grid and picks the options from its remainders by 3, 4 and 5. These
    // share no factor, so 60 cells in a row meet each combination once. It runs on across setups
    // of 392 cells, so a given size keeps its restart choice, as 392 is a multiple of 4, but
    // changes its quality and EXIF choice.
    std::size_t n = 0;
    for (const RouteSetup setup : SETUPS) {
        const ScopedSetup pinned(setup);
        for (L layout : {L::Gray, L::Cmyk, L::S444, L::S422}) {
            for (std::uint32_t w : {1u, 7u, 8u, 9u, 17u, 24u, 31u, 32u, 33u, 40u, 56u, 64u, 65u, 100u}) {
                for (std::uint32_t h : {1u, 7u, 8u, 9u, 17u, 33u, 150u}) {
                    ++n;
                    const std::size_t channels = layout == L::Gray ? 1 : layout == L::Cmyk ? 4 : 3;
                    const ImageMode mode = layout == L::Gray ? ImageMode::L8 : layout == L::Cmyk ? ImageMode::Cmyk8 : ImageMode::Rgb8;
                    const Bytes px = noise(std::size_t{w} * h * channels, static_cast<std::uint32_t>(n));
                    JpegEncodeOptions o;
                    // Quality 100 makes the quantizer steps 1, which leaves the coefficients at
                    // their largest and reaches the values beyond the ready tables.
                    o.quality = static_cast<std::uint8_t>(n % 3 == 0 ? 100 : 75);
                    // The direct calls below fix the layout by their name, but the whole-image
                    // path reads it from the options, so the two must match.
                    o.subsampling = layout == L::S422 ? JpegSubsampling::Yuv422 : JpegSubsampling::Yuv444;
                    if (n % 4 == 1) o.restart_interval = {JpegRestartInterval::Kind::Rows, 1};
                    if (n % 4 == 2) o.restart_interval = {JpegRestartInterval::Kind::Mcus, 3};
                    if (n % 5 == 0) o.exif = Bytes{'E', 'x', 'i', 'f', 0, 0, 1, 2};
                    // Three channels get a luma and a chroma table, the others luma alone;
                    // tables[1] is therefore read just in the 4:4:4 and 4:2:2 cases.
                    const auto tables = enc::quality_tables(*o.quality, channels == 3);
                    const auto luma = enc::make_quant_divisors(tables[0]);
                    tarnwick::Result<Bytes> streamed = Bytes{};
                    switch (layout) {
                        case L::Gray:
                            streamed = enc::encode_baseline_grayscale_block_row_streaming(px, w, h, tables[0], luma, o);
                            break;
                        case L::Cmyk:
                            streamed = enc::encode_baseline_cmyk_block_row_streaming(px, w, h, tables[0], luma, o);
                            break;
                        case L::S444:
                            streamed = enc::encode_baseline_444_block_row_streaming(
                                px, w, h, tables, luma, enc::make_quant_divisors(tables[1]), o);
                            break;
                        case L::S422:
                            streamed = enc::encode_baseline_422_block_row_streaming(
                                px, w, h, tables, luma, enc::make_quant_divisors(tables[1]), o);
                            break;
                    }
                    const auto whole = whole_image(image_of(px, w, h, mode), o);
                    ASSERT_TRUE(streamed && whole) << n;
                    // Finds the first differing byte for the message. If one output is a prefix of
                    // the other, this ends at the shorter length.
                    std::size_t at = 0;
                    while (at < whole->size() && at < streamed->size() && (*whole)[at] == (*streamed)[at]) ++at;
                    ASSERT_EQ(*streamed, *whole) << "layout " << int(layout) << " " << w << "x" << h << " at " << at
                                                 << " of " << whole->size();
                    if (o.exif) {
                        // APP1 right after the application segment, before the first DQT.
                        const std::size_t app1 = 2 + (layout == L::Cmyk ? 16 : 18);
                        EXPECT_EQ((*streamed)[app1 + 1], 0xE1);
                        // APP1 spans its marker, two length bytes and the 8 payload bytes set
                        // above; the byte after the next FF must then be the DQT code.
                        EXPECT_EQ((*streamed)[app1 + 2 + 2 + 8 + 1], 0xDB);
                    }
                }
            }
        }
    }
}

// An image 8 pixels wide has chroma planes as wide as itself in 4:2:2 (and in 4:2:0 when one row
// high); they are still averaged, so the token's route (full-size conversion, then reduction)
// writes what the tokenless one does.
TEST(JpegEntry, NarrowImagesAreDownsampledOnEveryRoute) {
    for (auto sub : {JpegSubsampling::Yuv420, JpegSubsampling::Yuv422, JpegSubsampling::Yuv444}) {
        // Width 8 needs one chroma block, 8 columns, so equal widths must not be taken as a sign
        // that no reduction is due. Widths 16 and 7 are the neighbours where the two widths
        // differ.
        for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{8, 1}, {8, 2}, {8, 9}, {16, 1}, {7, 1}}) {
            const DecodedImage im = image_of(noise(std::size_t{w} * h * 3, w + 10 * h), w, h, ImageMode::Rgb8);
            JpegEncodeOptions o;
            o.subsampling = sub;
            const auto plain = enc::encode_with_token(im, o, nullptr);
            const auto whole = whole_image(im, o);
            ASSERT_TRUE(plain && whole);
            EXPECT_EQ(*plain, *whole) << int(sub) << " " << w << "x" << h;
        }
    }
}

TEST(JpegEntry, TokenCheckpointsAndBudget) {
    const DecodedImage im = image_of(noise(40 * 24 * 3, 2), 40, 24, ImageMode::Rgb8);
    WorkToken token;
    const auto full = enc::encode_with_token(im, {}, &token);
    ASSERT_TRUE(full);
    // The unlimited run measures how many checkpoints this image takes; the budgets below are set
    // from it, so the test does not depend on a fixed number.
    const std::uint64_t used = *token.progress;
    EXPECT_GT(used, 24u);
    // A budget equal to the work must pass, and the bytes must not depend on the limit.
    auto exact = tarnwick::work_budget_token(used, tarnwick::types::error::ResourceLimit::EncodeWorkUnits);
    EXPECT_EQ(*enc::encode_with_token(im, {}, &*exact), *full);
    // One unit less fails at the last checkpoint, so the observed count in the error equals the
    // full amount of work, not the limit.
    auto short_budget = tarnwick::work_budget_token(used - 1, tarnwick::types::error::ResourceLimit::EncodeWorkUnits);
    const auto r = enc::encode_with_token(im, {}, &*short_budget);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CodecErrorKind::WorkBudgetExceeded);
    EXPECT_EQ(r.error().observed, used);
}

TEST(JpegEntry, BilevelAndCmykPlanes) {
    // L1 of width 10: bits past column 9 have no effect; set bits read as 255.
    Bytes bits = {0b10110011, 0b01000000, 0b10110011, 0b01111111};
    Bytes bits_clean = {0b10110011, 0b01000000, 0b10110011, 0b01000000};
    const auto a = enc::encode_with_token(image_of(bits, 10, 2, ImageMode::L1), {}, nullptr);
    const auto b = enc::encode_with_token(image_of(bits_clean, 10, 2, ImageMode::L1), {}, nullptr);
    // The same picture as one byte per pixel. Column 9 is in byte 1 at shift 7 - 1 = 6. Encoding
    // it as L8 must give the same file as the packed form.
    Bytes gray(20);
    for (std::size_t y = 0; y < 2; ++y)
        for (std::size_t x = 0; x < 10; ++x) gray[y * 10 + x] = (bits_clean[y * 2 + x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
    const auto c = enc::encode_with_token(image_of(gray, 10, 2, ImageMode::L8), {}, nullptr);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(*a, *c);

    // CMYK: Adobe APP14, one DQT, components C M Y K on table 0, samples inverted.
    const auto k = enc::encode_with_token(image_of(Bytes(4 * 9 * 9, 0), 9, 9, ImageMode::Cmyk8), {}, nullptr);
    ASSERT_TRUE(k);
    // The Adobe segment must follow SOI at once: marker FF EE, length 14, then the start of its
    // name.
    EXPECT_EQ((Bytes(k->begin() + 2, k->begin() + 9)), (Bytes{0xFF, 0xEE, 0x00, 0x0E, 'A', 'd', 'o'}));
    EXPECT_EQ(std::count(k->begin(), k->end() - 1, 0xFF) >= 1, true);
    // The tail of the frame header: four components, each with its letter as id, sampling 1 x 1
    // and quantization table 0. The closing FF is the start of the next marker and shows that the
    // list ends there.
    const std::array<std::uint8_t, 14> sof_components = {0x04, 'C', 0x11, 0, 'M', 0x11, 0, 'Y', 0x11, 0, 'K', 0x11, 0, 0xFF};
    EXPECT_NE(std::search(k->begin(), k->end(), sof_components.begin(), sof_components.end()), k->end());
    std::size_t dqt = 0;
    // Counts DQT markers by their two bytes. Scan data cannot add a false match, because an FF
    // data byte there is followed by a stuffed 00.
    for (std::size_t i = 0; i + 1 < k->size(); ++i) dqt += (*k)[i] == 0xFF && (*k)[i + 1] == 0xDB;
    EXPECT_EQ(dqt, 1u);
    // The scan: four components from the inverted planes, all on table 0.
    const Bytes px = noise(4 * 20 * 11, 8);
    const auto cmyk = enc::encode_with_token(image_of(px, 20, 11, ImageMode::Cmyk8), {}, nullptr);
    ASSERT_TRUE(cmyk);
    const auto divisors = enc::make_quant_divisors(enc::quality_tables(75, false)[0]);
    std::vector<enc::CompData> comps;
    for (std::size_t c = 0; c < 4; ++c) {
        Bytes plane(20 * 11);
        // Takes channel c out of the interleaved pixels and inverts it, as the encoder is expected
        // to do before its transform.
        for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<std::uint8_t>(255 - px[4 * i + c]);
        auto r = enc::fdct_quantize(plane, 20, 11, divisors, nullptr);
        comps.push_back(component(std::move(r->blocks), r->blocks_per_row, r->block_rows));
    }
    Bytes scan;
    const auto& t = huff::standard_derived_tables();
    // Rebuilds the scan from the lower-level parts with the standard tables. The components keep
    // table number 0 from component(), so table 1 is supplied but not used.
    enc::encode_baseline_without_token(scan, comps, 1, 1, enc::ScanTables{{&t.dc(0), &t.dc(1)}, {&t.ac(0), &t.ac(1)}}, 0);
    scan.insert(scan.end(), {0xFF, 0xD9});
    // Must hold before the next line, which steps back scan.size() bytes from the end of the file.
    ASSERT_GT(cmyk->size(), scan.size());
    // The scan and EOI come last in the file, so comparing the tail avoids having to find the
    // start of the scan.
    EXPECT_EQ(Bytes(cmyk->end() - static_cast<std::ptrdiff_t>(scan.size()), cmyk->end()), scan);
}

// Every progressive scan refines to the baseline coefficients, so our decoder gives the same
// pixels for both saves of an image: a round trip through both progressive directions.
TEST(JpegEncodeEntry, ProgressiveDecodesToTheBaselinePixels) {
    struct Case {
        ImageMode mode;
        std::uint32_t w, h;
        JpegSubsampling sub;
    };
    // Sizes that end inside an MCU, for each subsampling and for grayscale, down to a single
    // pixel.
    const Case cases[] = {{ImageMode::Rgb8, 100, 100, JpegSubsampling::Yuv420}, {ImageMode::Rgb8, 37, 21, JpegSubsampling::Yuv422},
                          {ImageMode::Rgb8, 9, 17, JpegSubsampling::Yuv444},    {ImageMode::L8, 65, 9, JpegSubsampling::Default},
                          {ImageMode::L8, 1, 1, JpegSubsampling::Default}};
    for (const Case& c : cases) {
        const std::size_t channels = c.mode == ImageMode::L8 ? 1 : 3;
        const DecodedImage im = image_of(noise(std::size_t{c.w} * c.h * channels, c.w + c.h), c.w, c.h, c.mode);
        JpegEncodeOptions o;
        o.subsampling = c.sub;
        o.quality = 90;
        WorkToken token;  // the whole-image route: the streamed 4:2:0 one rounds its last rows apart
        const auto base = enc::encode_with_token(im, o, &token);
        o.progressive = true;
        // No token is needed here, since progressive mode takes the whole-image path by itself.
        const auto prog = enc::encode_with_token(im, o, nullptr);
        ASSERT_TRUE(base && prog);
        const auto a = tarnwick::codecs::decode_codec(*base, tarnwick::types::ImageFormat::Jpeg, nullptr);
        const auto b = tarnwick::codecs::decode_codec(*prog, tarnwick::types::ImageFormat::Jpeg, nullptr);
        ASSERT_TRUE(a && b) << c.w << "x" << c.h;
        EXPECT_EQ(b->image.pixels, a->image.pixels) << c.w << "x" << c.h;
        // The decoder must read through the last scan and EOI; stopping after an earlier scan
        // would leave bytes unconsumed.
        EXPECT_EQ(b->consumed, prog->size());
    }
}

}  // namespace jpeg_encode_entry_test
