// Vectors for the JPEG encoder's building blocks: forward DCT and quantiser, colour kernels,
// Huffman tables and bit writers, marker writers and the baseline entropy coder.
// Whole files against cjpeg: jpeg_encode_cjpeg_test.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codecs/jpeg/color_encode.hpp"
#include "codecs/jpeg/encode/fdct.hpp"
#include "codecs/jpeg/encode/huffman.hpp"
#include "codecs/jpeg/encode/marker.hpp"
#include "codecs/jpeg/encode/mod.hpp"
#include "test_util.hpp"

namespace jpeg_encode_blocks_test {

namespace enc = tarnwick::codecs::jpeg::encode;
namespace huff = tarnwick::codecs::jpeg::encode::huffman;
namespace mk = tarnwick::codecs::jpeg::encode::marker;
namespace kern = tarnwick::codecs::jpeg::kernels;
using tarnwick::codecs::error::CodecErrorKind;
using tarnwick::codecs::error::WorkToken;
using tarnwick::types::error::ResourceLimit;
using Bytes = std::vector<std::uint8_t>;

// With one value in all 64 places, the tests can read entry 0 of a derived table and speak for the
// whole table, whatever coefficient order it uses.
std::array<std::uint16_t, 64> flat_table(std::uint16_t q) {
    std::array<std::uint16_t, 64> t;
    t.fill(q);
    return t;
}

// The standard fixes the sequence of mt19937 for a given seed, so a failing case comes back with
// the same bytes on any platform. The cast keeps the low 8 bits of each draw.
Bytes random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& v : b) v = static_cast<std::uint8_t>(rng());
    return b;
}

// ---- Forward DCT and quantisation ---------------------------------------------------

TEST(JpegFdct, ConstantBlockQuantisedDc) {
    // Quantiser 16 gives a divisor of 8 x 16 = 128, because the transform's output carries an
    // extra factor of 8.
    const auto q16 = enc::make_quant_divisors(flat_table(16));
    struct Case {
        std::uint8_t p;
        std::int16_t dc;
    };
    // Worked through the rounding: 255 shifts to 127, DC is 64 x 127 = 8128, and (8128 + 64) / 128
    // = 64. 127 gives DC -64, exactly half the divisor, which rounds away from zero to -1. 0 gives
    // -8192, so -64.
    for (const Case c : {Case{255, 64}, Case{127, -1}, Case{128, 0}, Case{0, -64}}) {
        const Bytes plane(64, c.p);
        std::array<std::int32_t, 64> s;
        enc::load_fdct_samples(s, plane, 8, 8, 0, 0);
        enc::fdct::fdct_islow(s);
        // DC is the plain sum of the 64 level-shifted samples, 8 times the orthonormal value. A
        // flat block has no other frequency, so the remaining 63 terms must be exactly 0, with no
        // rounding residue.
        EXPECT_EQ(s[0], 64 * (c.p - 128)) << int(c.p);
        for (std::size_t k = 1; k < 64; ++k) EXPECT_EQ(s[k], 0);
        const auto r = enc::fdct_quantize(plane, 8, 8, q16, nullptr);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->blocks[0][0], c.dc) << int(c.p);
    }
}

// The divisor is 8q, so 4q is the exact tie. For q = 16 the divisor is 128: (64 + 64) / 128 = 1,
// while (63 + 64) / 128 = 0. The negative pair must mirror this, which fails if the half is added
// before the sign is taken off.
TEST(JpegFdct, QuantiserRoundsHalvesAwayFromZero) {
    for (std::uint16_t q : {1, 2, 16, 99, 255}) {
        const auto d = enc::make_quant_divisors(flat_table(q));
        const std::int32_t four_q = 4 * q;
        EXPECT_EQ(enc::quantize_coefficient(four_q, d.divisors[0], d.reciprocals[0]), 1);
        EXPECT_EQ(enc::quantize_coefficient(-four_q, d.divisors[0], d.reciprocals[0]), -1);
        EXPECT_EQ(enc::quantize_coefficient(four_q - 1, d.divisors[0], d.reciprocals[0]), 0);
        EXPECT_EQ(enc::quantize_coefficient(1 - four_q, d.divisors[0], d.reciprocals[0]), 0);
    }
}

TEST(JpegFdct, ReciprocalEqualsDivisionForEveryQuantiser) {
    // 1 to 255 is the full range of an 8-bit table entry, so the reciprocal is proved against real
    // division for the quantisers a baseline table can hold.
    for (std::uint32_t q = 1; q <= 255; ++q) {
        std::array<std::uint16_t, 64> t = flat_table(static_cast<std::uint16_t>(q));
        const auto d = enc::make_quant_divisors(t);
        const std::uint32_t div = 8 * q;
        ASSERT_EQ(d.divisors[0], div);
        // The reciprocal is 2^32 / div rounded up. For q = 1 that is 2^32 / 8 = 536870912. The
        // smallest divisor is 8, so the value fits in 32 bits.
        ASSERT_EQ(d.reciprocals[0], static_cast<std::uint32_t>(((std::uint64_t{1} << 32) + div - 1) / div));
        // |c| <= 8 x 64 x 128: every coefficient of 8-bit samples.
        for (std::int32_t c = -65536; c <= 65536; c += (q < 16 ? 1 : 7)) {
            // The half is added to the magnitude and the sign is put back afterwards. C++ division
            // truncates towards zero, so dividing the signed value plus a half would round
            // negative ties the wrong way.
            const std::int32_t a = (c < 0 ? -c : c) + static_cast<std::int32_t>(div / 2);
            const std::int32_t want = (c < 0 ? -1 : 1) * (a / static_cast<std::int32_t>(div));
            ASSERT_EQ(enc::quantize_coefficient(c, d.divisors[0], d.reciprocals[0]), want) << q << " " << c;
        }
        // The 16-bit form over every sum of a coefficient and half the divisor.
        ASSERT_TRUE(d.fits16);
        ASSERT_EQ(d.half16[0][0], div / 2);
        // Here a already includes the rounding half, so the target is the plain quotient a / div.
        // The range ends at the largest coefficient plus that half, the biggest sum the 16-bit
        // form has to divide correctly.
        for (std::uint32_t a = 0; a <= enc::COEFFICIENT_MAX + div / 2; ++a) {
            // Two multiply-high steps in a row: the upper 16 bits of the first product go into the
            // second multiplication, whose upper 16 bits are the quotient. The masks and shifts of
            // a 16-bit vector lane are modelled with plain 32-bit arithmetic.
            const std::uint32_t once = (a * d.mul16[0][0]) >> 16;
            ASSERT_EQ((once * d.post16[0][0]) >> 16, a / div) << q << " " << a;
        }
    }
    // A divisor of 8 x 32767 = 262136 does not fit in 16 bits, so the table must report that the
    // 16-bit form cannot be used.
    EXPECT_FALSE(enc::make_quant_divisors(flat_table(32767)).fits16);
}

// The transform against 8 x the orthonormal DCT-II in double precision: within rounding.
TEST(JpegFdct, CloseToTheExactTransform) {
    std::mt19937 rng(3);
    for (int trial = 0; trial < 50; ++trial) {
        std::array<std::int32_t, 64> s;
        for (auto& v : s) v = static_cast<std::int32_t>(rng() % 256) - 128;
        // The transform works in place, so the input has to be copied before the call for the
        // reference sum to read it.
        const auto in = s;
        enc::fdct::fdct_islow(s);
        for (int u = 0; u < 8; ++u) {
            for (int v = 0; v < 8; ++v) {
                // The reference is the direct double sum over all 64 samples. u is the vertical
                // frequency and picks the output row, v the horizontal one and picks the column,
                // which also pins the order of the output array.
                double sum = 0;
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x)
                        sum += in[8 * y + x] * std::cos((2 * x + 1) * v * M_PI / 16) *
                               std::cos((2 * y + 1) * u * M_PI / 16);
                // sqrt(1/8) for frequency 0 and 1/2 for the rest are the factors that make the
                // 8-point DCT orthonormal; the further factor 8 below matches the scale of the
                // integer transform.
                const double cu = u == 0 ? std::sqrt(0.125) : 0.5, cv = v == 0 ? std::sqrt(0.125) : 0.5;
                // The output is scaled by 8, so a tolerance of 2 is a quarter of a unit in an
                // orthonormal coefficient.
                EXPECT_NEAR(s[8 * u + v], 8 * cu * cv * sum, 2.0) << u << "," << v;
            }
        }
    }
}

TEST(JpegFdct, PackedGroupsEqualSingleBlocks) {
    for (auto kernel : {enc::fdct::FdctKernel::Plain, enc::fdct::FdctKernel::Sse2, enc::fdct::FdctKernel::Avx2}) {
        // A kernel the machine cannot run is skipped, so the set of kernels covered depends on the
        // processor.
        if (!enc::fdct::fdct_kernel_available(kernel)) continue;
        // The forced kernel is process-wide state that later tests would inherit, so the previous
        // choice is kept and put back once the trials are done.
        const auto previous = enc::fdct::force_fdct_kernel(kernel);
        std::mt19937 rng(7);
        for (int trial = 0; trial < 200; ++trial) {
            // Four blocks are interleaved by coefficient: coefficient k of block b sits at 4k + b,
            // so the four lanes of one coefficient lie side by side for a vector load.
            std::array<std::int32_t, 256> group;
            std::array<std::array<std::int32_t, 64>, 4> single;
            // Extremes too: all -128 or all 127 in some lanes, and the sign pattern of one basis
            // function, which drives its coefficient (and the sums before it) to the largest size.
            for (std::size_t b = 0; b < 4; ++b) {
                // Modes 0 and 3 leave the noise as drawn, 1 is a checkerboard, 2 is all -128, and
                // 4 and 5 follow the signs of a basis function.
                const int mode = static_cast<int>(rng() % 6);
                const int u = static_cast<int>(rng() % 8), w = static_cast<int>(rng() % 8);
                for (std::size_t k = 0; k < 64; ++k) {
                    // The random sample is drawn even when a mode replaces it, so the generator
                    // advances by the same amount per block whatever the mode.
                    std::int32_t v = static_cast<std::int32_t>(rng() % 256) - 128;
                    // With k = 8y + x, k + k / 8 = 9y + x has the parity of x + y, so the sign
                    // flips between neighbours in both directions.
                    if (mode == 1) v = (k + (k / 8)) % 2 ? 127 : -128;
                    if (mode == 2) v = -128;
                    if (mode >= 4) {
                        const double basis = std::cos((2.0 * static_cast<double>(k / 8) + 1) * u * M_PI / 16) *
                                             std::cos((2.0 * static_cast<double>(k % 8) + 1) * w * M_PI / 16);
                        // Mode 4 puts 127 where the basis function is not negative and -128
                        // elsewhere; mode 5 swaps the two. Both ends of the coefficient's range
                        // are reached this way.
                        v = (basis >= 0) == (mode == 4) ? 127 : -128;
                    }
                    single[b][k] = v;
                    group[4 * k + b] = v;
                }
                enc::fdct::fdct_islow(single[b]);
            }
            // The eight-lane input reuses the four blocks, lane b holding block (b + trial) % 4,
            // so blocks change lanes from trial to trial. It has to be filled before the next
            // call, which overwrites group with its transform.
            std::array<std::int32_t, 512> eight;
            for (std::size_t k = 0; k < 64; ++k)
                for (std::size_t b = 0; b < 8; ++b) eight[8 * k + b] = group[4 * k + (b + trial) % 4];
            enc::fdct::fdct_islow_four_coefficient_major_packed(group);
            for (std::size_t b = 0; b < 4; ++b)
                for (std::size_t k = 0; k < 64; ++k)
                    ASSERT_EQ(group[4 * k + b], single[b][k]) << b << " " << k << " kernel " << int(kernel);
            // An eight-block transform exists for some kernels and not for others; without one,
            // the trial ends with the four-lane check.
            if (!enc::fdct::eight_block_kernel()) continue;
            enc::fdct::fdct_islow_eight_coefficient_major_packed(eight);
            for (std::size_t b = 0; b < 8; ++b)
                for (std::size_t k = 0; k < 64; ++k)
                    ASSERT_EQ(eight[8 * k + b], single[(b + trial) % 4][k]) << "eight " << b << " " << k;
        }
        enc::fdct::force_fdct_kernel(previous);
    }
}

TEST(JpegFdct, EdgeBlocksRepeatTheLastColumnAndRow) {
    // 9 x 9: sample (x, y) = 10 y + x; blocks to the right and below repeat column 8 and row 8.
    Bytes plane(81);
    // The largest sample is 10 x 8 + 8 = 88, so nothing wraps in a byte, and the value alone tells
    // which row and column a loaded sample came from.
    for (std::size_t y = 0; y < 9; ++y)
        for (std::size_t x = 0; x < 9; ++x) plane[9 * y + x] = static_cast<std::uint8_t>(10 * y + x);
    std::array<std::int32_t, 64> s;
    // Block (1, 1) starts at sample (8, 8), the last one in the plane, so all 64 loaded samples
    // are copies of 88.
    enc::load_fdct_samples(s, plane, 9, 9, 1, 1);
    for (auto v : s) EXPECT_EQ(v, 88 - 128);
    // The block column is passed before the block row. Block column 1 of row 0 has real rows but a
    // single real column, hence 10j + 8 across the whole of row j. Swapped arguments would give
    // values that vary along the row instead.
    enc::load_fdct_samples(s, plane, 9, 9, 1, 0);
    for (std::size_t j = 0; j < 8; ++j)
        for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(s[8 * j + i], std::int32_t(10 * j + 8) - 128);
    // A 1 x 1 plane is the smallest source: its one sample fills the block, 200 - 128 = 72.
    enc::load_fdct_samples(s, Bytes{200}, 1, 1, 0, 0);
    for (auto v : s) EXPECT_EQ(v, 72);

    const auto d = enc::make_quant_divisors(flat_table(1));
    struct Grid {
        std::size_t w, h, bpr, rows;
    };
    // Both counts round up to whole blocks: width 20 gives 3, width 9 gives 2. Height 0 gives no
    // rows and no blocks, yet blocks_per_row still follows from the width and stays 2.
    for (const Grid g : {Grid{9, 9, 2, 2}, Grid{20, 8, 3, 1}, Grid{1, 1, 1, 1}, Grid{16, 0, 2, 0}}) {
        const auto r = enc::fdct_quantize(random_bytes(g.w * g.h, 1), g.w, g.h, d, nullptr);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->blocks_per_row, g.bpr);
        EXPECT_EQ(r->block_rows, g.rows);
        EXPECT_EQ(r->blocks.size(), g.bpr * g.rows);
    }
}

// The tokenless form (four or eight blocks per transform, vector loads and quantisers) under each
// kernel against the token form (one block at a time, the scalar quantiser): noise, extreme
// patterns and varied tables, every quantiser 1-255 among them.
TEST(JpegFdct, TokenAndTokenlessFormsAgree) {
    for (auto kernel : {enc::fdct::FdctKernel::Plain, enc::fdct::FdctKernel::Sse2, enc::fdct::FdctKernel::Avx2}) {
        if (!enc::fdct::fdct_kernel_available(kernel)) continue;
        const auto previous = enc::fdct::force_fdct_kernel(kernel);
        std::mt19937 rng(17);
        for (int table = 0; table < 8; ++table) {
            std::array<std::uint16_t, 64> qt;
            for (std::size_t k = 0; k < 64; ++k) {
                // Table 0 has the smallest divisor and table 1 the largest 8-bit one, 2 and 3 are
                // random. Tables 4 to 7 count on through 4 x 64 = 256 entries: k = 63 of table 7
                // gives 1 + 255 % 255 = 1, so 1 to 255 all occur and 1 comes twice.
                qt[k] = table == 0   ? 1
                        : table == 1 ? 255
                        : table < 4  ? static_cast<std::uint16_t>(1 + rng() % 255)
                                     : static_cast<std::uint16_t>(1 + (k + 64 * (table - 4)) % 255);
            }
            const auto d = enc::make_quant_divisors(qt);
            // The widths make 1, 1, 5, 5, 8 and 8 blocks per row: less than a group of four, a
            // group with one block left over, and whole groups. 7, 37 and 61 also end inside a
            // block, so the last column is repeated there.
            for (std::size_t w : {1u, 7u, 37u, 40u, 61u, 64u}) {
                // 19 rows make three block rows, the last with 3 real rows and 5 repeated ones.
                const std::size_t h = 19;
                // Noise, two checkerboards, and black (the largest DC term).
                for (int pattern = 0; pattern < 4; ++pattern) {
                    // Pattern 0 keeps this noise, since the loop below does not run for it; the
                    // others overwrite the whole plane.
                    Bytes plane = random_bytes(w * h, static_cast<std::uint32_t>(w + pattern));
                    for (std::size_t i = 0; i < plane.size() && pattern > 0; ++i) {
                        const std::size_t x = i % w, y = i / w;
                        // Pattern 1 alternates single pixels, pattern 2 tiles of 4 x 4 pixels, and
                        // pattern 3 is all black.
                        plane[i] = pattern == 1 ? ((x + y) % 2 ? 255 : 0) : pattern == 2 ? ((x / 4 + y / 4) % 2 ? 0 : 255) : 0;
                    }
                    // The token has no limit and is not cancelled; passing it serves to select the
                    // form that works block by block.
                    WorkToken token;
                    const auto a = enc::fdct_quantize(plane, w, h, d, nullptr);
                    const auto b = enc::fdct_quantize(plane, w, h, d, &token);
                    ASSERT_TRUE(a && b);
                    EXPECT_EQ(a->blocks, b->blocks)
                        << w << " pattern " << pattern << " table " << table << " kernel " << int(kernel);
                }
            }
        }
        enc::fdct::force_fdct_kernel(previous);
    }
}

TEST(JpegFdct, CheckpointsPerBlockRowAndBlock) {
    // The checkpoint count depends on the geometry and not on the samples, so a flat plane and
    // quantiser 1 are enough.
    const auto d = enc::make_quant_divisors(flat_table(1));
    WorkToken token;
    ASSERT_TRUE(enc::fdct_quantize(Bytes(24 * 16, 9), 24, 16, d, &token));
    EXPECT_EQ(*token.progress, 8u);  // 3 x 2 blocks: 2 rows + 6 blocks

    // A budget of 5 lets five checkpoints pass and fails at the sixth. The error reports the limit
    // as maximum and the count that crossed it as observed, so observed is one more than maximum.
    auto limited = tarnwick::work_budget_token(5, ResourceLimit::EncodeWorkUnits);
    const auto r = enc::fdct_quantize(Bytes(24 * 16, 9), 24, 16, d, &*limited);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CodecErrorKind::WorkBudgetExceeded);
    EXPECT_EQ(r.error().maximum, 5u);
    EXPECT_EQ(r.error().observed, 6u);
}

// ---- Colour conversion and downsampling ---------------------------------------------

TEST(JpegEncodeColor, PerPixelRule) {
    struct Case {
        std::uint8_t r, g, b, y, cb, cr;
    };
    // Pure red traced for Cb: -11059 x 255 + 8421375 = 5601330, and shifting right by 16 gives 85.
    // Its Cr reaches the top of the range, 255.
    const Case cases[] = {{255, 255, 255, 255, 128, 128}, {0, 0, 0, 0, 128, 128},   {128, 128, 128, 128, 128, 128},
                          {255, 0, 0, 76, 85, 255},       {0, 255, 0, 150, 44, 21}, {0, 0, 255, 29, 255, 107},
                          {1, 2, 3, 2, 129, 127}};
    Bytes rgb;
    for (const Case& c : cases) rgb.insert(rgb.end(), {c.r, c.g, c.b});
    // The seven colours go through as one row of seven pixels, so the batch form is what gets
    // checked against the table, not the per-pixel functions.
    const auto p = kern::rgb_to_ycbcr_batch(rgb, std::size(cases), 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(p.y[i], cases[i].y) << i;
        EXPECT_EQ(p.cb[i], cases[i].cb) << i;
        EXPECT_EQ(p.cr[i], cases[i].cr) << i;
    }
    // Every grey level keeps its value and neutral chroma; the formula over all inputs stays in range
    // (checked against a signed model on a lattice of colours).
    for (std::uint32_t v = 0; v < 256; ++v) {
        // The three weights of a chroma formula add up to 0 (-11059 - 21709 + 32768), so a grey
        // input leaves just the constant, and 8421375 >> 16 is 128.
        EXPECT_EQ(kern::rgb_to_y(v, v, v), v);
        EXPECT_EQ(kern::rgb_to_cb(v, v, v), 128);
        EXPECT_EQ(kern::rgb_to_cr(v, v, v), 128);
    }
    for (std::int32_t r = 0; r < 256; r += 5)
        for (std::int32_t g = 0; g < 256; g += 3)
            for (std::int32_t b = 0; b < 256; b += 7) {
                // The constant is 128 x 65536 + 32767, one less than a full half. Pure blue shows
                // why: 32768 x 255 + 8421375 = 16777215, which shifts to 255; with 32768 as the
                // half it would be 256 and wrap to 0 in a byte. The lowest sum is 65535, which
                // shifts to 0.
                ASSERT_EQ(kern::rgb_to_cb(r, g, b), (-11059 * r - 21709 * g + 32768 * b + 8421375) >> 16);
                ASSERT_EQ(kern::rgb_to_cr(r, g, b), (32768 * r - 27439 * g - 5329 * b + 8421375) >> 16);
            }
}

// Each kernel of the batch against the per-pixel rule on every colour there is.
TEST(JpegEncodeColor, EveryColourEqualsThePerPixelRule) {
    // 2^24 colours of three bytes each, about 50 MB. Pixel i holds the colour whose 24-bit value
    // is i, so the expected result can be computed from the index alone.
    Bytes rgb(3u << 24);
    for (std::uint32_t i = 0; i < (1u << 24); ++i) {
        rgb[3 * i] = static_cast<std::uint8_t>(i >> 16);
        rgb[3 * i + 1] = static_cast<std::uint8_t>(i >> 8);
        rgb[3 * i + 2] = static_cast<std::uint8_t>(i);
    }
    for (auto kernel : {kern::ColorKernel::Plain, kern::ColorKernel::Avx2}) {
        if (!kern::color_kernel_available(kernel)) continue;
        const auto previous = kern::force_color_kernel(kernel);
        // 4096 x 4096 is exactly 2^24 pixels, so the buffer is used up with no padding and no
        // short input.
        const auto p = kern::rgb_to_ycbcr_batch(rgb, 4096, 4096);
        // The kernel is needed for the conversion alone, so it is restored here, before the
        // comparison, which may leave the test early through FAIL.
        kern::force_color_kernel(previous);
        for (std::uint32_t i = 0; i < (1u << 24); ++i) {
            const std::uint32_t r = i >> 16, g = (i >> 8) & 0xFF, b = i & 0xFF;
            // One plain comparison per colour and a stop at the first mismatch: assertion macros
            // for three channels would run some 50 million times per kernel.
            if (p.y[i] != kern::rgb_to_y(r, g, b) || p.cb[i] != kern::rgb_to_cb(r, g, b) ||
                p.cr[i] != kern::rgb_to_cr(r, g, b))
                FAIL() << "kernel " << int(kernel) << " colour " << r << " " << g << " " << b;
        }
    }
}

// The vector paths of the batch against the per-pixel rule: random pixels, extremes and every
// grey, over a row whose length leaves a tail for each step width.
TEST(JpegEncodeColor, BatchEqualsThePerPixelRule) {
    // 4127 = 4096 + 31 pixels, the longest of the row lengths used below.
    Bytes rgb = random_bytes(3 * 4127, 21);
    const std::uint8_t corners[] = {0, 255};
    // The eight corners of the colour cube take pixels 0 to 7 and the greys pixels 100 to 355, so
    // both lie inside the first 4096 pixels, away from the tail.
    std::size_t at = 0;
    for (auto r : corners)
        for (auto g : corners)
            for (auto b : corners) {
                rgb[at++] = r;
                rgb[at++] = g;
                rgb[at++] = b;
            }
    for (std::size_t v = 0; v < 256; ++v) rgb[3 * (100 + v)] = rgb[3 * (100 + v) + 1] = rgb[3 * (100 + v) + 2] = static_cast<std::uint8_t>(v);
    for (auto kernel : {kern::ColorKernel::Plain, kern::ColorKernel::Avx2}) {
        if (!kern::color_kernel_available(kernel)) continue;
        const auto previous = kern::force_color_kernel(kernel);
        // 4096 is a multiple of 32, so the tails after the last 32-pixel step are 3, 31 and 24
        // pixels long.
        for (std::size_t n : {4099u, 4096u + 31u, 4096u + 24u}) {
            const auto p = kern::rgb_to_ycbcr_batch(std::span(rgb).first(3 * n), n, 1);
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint32_t r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
                ASSERT_EQ(p.y[i], kern::rgb_to_y(r, g, b)) << i << " kernel " << int(kernel);
                ASSERT_EQ(p.cb[i], kern::rgb_to_cb(r, g, b)) << i << " kernel " << int(kernel);
                ASSERT_EQ(p.cr[i], kern::rgb_to_cr(r, g, b)) << i << " kernel " << int(kernel);
            }
        }
        kern::force_color_kernel(previous);
    }
}

// The row kernels of the streamed 4:4:4 and 4:2:2 routes against the checkpointed whole-plane
// forms (per pixel, then the 2 x 1 reduction) at every kernel, over rows ending inside every step
// width, extremes side by side; nothing is written past a row's samples.
TEST(JpegEncodeColor, RowKernelsEqualTheCheckpointedForms) {
    Bytes rgb = random_bytes(3 * 4127, 22);
    const std::uint8_t corners[8][3] = {{0, 0, 0},     {255, 255, 255}, {255, 0, 0}, {0, 255, 255},
                                        {0, 255, 0},   {255, 0, 255},   {0, 0, 255}, {255, 255, 0}};
    // 5 and 8 have no common factor, so i x 5 % 8 visits all eight colours in each run of eight
    // pixels, in the order 0, 5, 2, 7, 4, 1, 6, 3, and neighbours always differ.
    for (std::size_t i = 0; i < 96; ++i) std::copy_n(corners[(i * 5) % 8], 3, rgb.begin() + static_cast<std::ptrdiff_t>(3 * i));
    WorkToken token;
    // Output rows are filled with this value first; a byte beyond the row's samples that no longer
    // holds it shows a write past the end.
    constexpr std::uint8_t GUARD = 0xEE;
    for (auto kernel : {kern::ColorKernel::Plain, kern::ColorKernel::Avx2}) {
        if (!kern::color_kernel_available(kernel)) continue;
        const auto previous = kern::force_color_kernel(kernel);
        // Lengths sit one below, at and one above multiples of 16, plus rows shorter than one
        // vector step, so both the vector loop and its tail are entered with many remainders.
        for (std::size_t n : {1u, 2u, 3u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 48u, 49u, 64u, 65u, 100u, 4127u}) {
            const auto px = std::span<const std::uint8_t>(rgb).first(3 * n);
            // The token selects the checkpointed conversion, used here as the reference for the
            // row kernels.
            const auto full = enc::rgb_to_ycbcr(px, n, 1, &token);
            // Chroma rows are padded to whole blocks of 8 samples: 8 for up to 16 pixels, 16 for n
            // = 17. The 4:2:2 row kernel must write this padding as well, not just the (n + 1) / 2
            // real samples.
            const std::size_t cw = 8 * ((n + 15) / 16);
            const Bytes cb = *enc::downsample(full->cb, n, 1, cw, 1, 2, 1, &token);
            const Bytes cr = *enc::downsample(full->cr, n, 1, cw, 1, 2, 1, &token);
            // got is longer than want. The first part must match the reference and all that
            // follows must still be the guard.
            const auto expect_row = [&](const Bytes& got, const Bytes& want, const char* what) {
                EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << what << " n " << n << " kernel " << int(kernel);
                EXPECT_TRUE(std::all_of(got.begin() + static_cast<std::ptrdiff_t>(want.size()), got.end(),
                                        [](std::uint8_t v) { return v == GUARD; }))
                    << what << " past the row, n " << n;
            };
            Bytes y(n + 40, GUARD), u(n + 40, GUARD), v(n + 40, GUARD);
            kern::rgb_to_ycbcr_row(px, n, y, u, v);
            expect_row(y, full->y, "4:4:4 Y");
            expect_row(u, full->cb, "4:4:4 Cb");
            expect_row(v, full->cr, "4:4:4 Cr");
            // Luma is as long as the pixel row, while the chroma rows are sized by cw, which
            // exceeds n for very short rows: n = 1 gives 8 chroma samples.
            Bytes y2(n + 40, GUARD), u2(cw + 40, GUARD), v2(cw + 40, GUARD);
            kern::rgb_to_ycbcr_422_row(px, n, y2, u2, v2);
            expect_row(y2, full->y, "4:2:2 Y");
            expect_row(u2, cb, "4:2:2 Cb");
            expect_row(v2, cr, "4:2:2 Cr");
        }
        kern::force_color_kernel(previous);
    }
}

// Each channel's bytes, flipped, land in its own row and nowhere past it, for rows ending inside
// and at the end of a 16-pixel step.
TEST(JpegEncodeColor, CmykRowsAreInvertedPerChannel) {
    const Bytes px = random_bytes(4 * 100, 23);
    constexpr std::uint8_t GUARD = 0xEE;
    for (std::size_t n : {1u, 15u, 16u, 17u, 32u, 33u, 100u}) {
        std::array<Bytes, 4> rows;
        for (Bytes& r : rows) r.assign(n + 20, GUARD);
        // The spans point into the vectors' storage, so they are taken after assign has given the
        // rows their final size.
        const std::array<std::span<std::uint8_t>, 4> out{rows[0], rows[1], rows[2], rows[3]};
        kern::cmyk_to_inverted_row(std::span(px).first(4 * n), n, out);
        for (std::size_t c = 0; c < 4; ++c) {
            for (std::size_t i = 0; i < n + 20; ++i) {
                // The input is interleaved four bytes to a pixel, so channel c of pixel i is at 4i
                // + c and goes to position i of row c as 255 minus the byte.
                const int want = i < n ? 255 - px[4 * i + c] : GUARD;
                ASSERT_EQ(rows[c][i], want) << "channel " << c << " at " << i << " of " << n;
            }
        }
    }
}

TEST(JpegEncodeColor, ShortInputLeavesTheRestZero) {
    const Bytes rgb = {255, 0, 0, 0, 0, 255, 7, 7};  // two pixels and two stray bytes
    // The call asks for four pixels but the input holds two whole ones. The incomplete third pixel
    // is dropped, not read past the end, and the missing pixels stay 0 in all planes, chroma
    // included, rather than the neutral 128.
    const auto p = kern::rgb_to_ycbcr_batch(rgb, 2, 2);
    EXPECT_EQ(p.y, (Bytes{76, 29, 0, 0}));
    EXPECT_EQ(p.cb, (Bytes{85, 255, 0, 0}));
    EXPECT_EQ(p.cr, (Bytes{255, 107, 0, 0}));
}

TEST(JpegEncodeColor, AlternatingBias) {
    // Sums 42 and 2 at even and odd outputs.
    const Bytes row0 = {10, 11, 10, 11, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    // Even outputs add 1 and odd outputs add 2 before the shift by 2. For the sum 42 that gives 43
    // >> 2 = 10 and 44 >> 2 = 11; for the sum 2 it gives 0 and 1. A constant bias would push all
    // ties the same way.
    const Bytes row1 = {10, 11, 10, 11, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes out(8, 0xEE);
    kern::downsample_420_rows(row0, row1, 8, out, 0);
    EXPECT_EQ(out, (Bytes{10, 11, 0, 1, 0, 0, 0, 0}));
}

TEST(JpegEncodeColor, RowReductionWritesWholeGroupsAndRepeatsTheLastSample) {
    Bytes row0(10), row1(10);
    // Different slopes in the two rows make a mix-up of rows visible: output 3 is (120 + 140 + 60
    // + 70 + 2) >> 2 = 98.
    for (std::size_t i = 0; i < 10; ++i) row0[i] = static_cast<std::uint8_t>(20 * i), row1[i] = static_cast<std::uint8_t>(10 * i);
    Bytes out(12, 0xEE);
    // Ten source samples make 5 real outputs, rounded up to a whole group of 8, written from
    // offset 2. The destination needs room for the rounded-up count, not for 5.
    kern::downsample_420_rows(row0, row1, 5, out, 2);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(out[1], 0xEE);
    for (std::size_t j = 0; j < 8; ++j) {
        // The model clamps both source columns to 9, the last sample, which is what repeating the
        // edge amounts to.
        const std::size_t c0 = std::min<std::size_t>(2 * j, 9), c1 = std::min<std::size_t>(2 * j + 1, 9);
        EXPECT_EQ(out[2 + j], (row0[c0] + row0[c1] + row1[c0] + row1[c1] + 1 + j % 2) >> 2) << j;
    }
    EXPECT_EQ(out[2 + 5], (180 + 180 + 90 + 90 + 2) >> 2);  // outputs 5..7 average copies of sample 9
    EXPECT_EQ(out[2 + 6], (180 + 180 + 90 + 90 + 1) >> 2);
}

// A plain model of the 4:2:0 planes: every chroma sample from its clamped 2 x 2 source.
kern::YCbCrPlanes model_420(const Bytes& rgb, std::size_t w, std::size_t h) {
    const auto full = kern::rgb_to_ycbcr_batch(rgb, w, h);
    // Chroma width is padded to whole blocks of 8 (w = 17 gives 16), while the height is just
    // halved and rounded up (h = 3 gives 2). Padding below is left to the block loader, which
    // repeats the last row.
    const std::size_t cw = 8 * ((w + 15) / 16), ch = (h + 1) / 2;
    kern::YCbCrPlanes p{full.y, Bytes(cw * ch), Bytes(cw * ch)};
    for (std::size_t i = 0; i < ch; ++i)
        for (std::size_t j = 0; j < cw; ++j) {
            // Both indices are clamped, so an odd last row or column is averaged with itself: for
            // h = 3, output row 1 reads source row 2 twice.
            const std::size_t r0 = std::min(2 * i, h - 1), r1 = std::min(2 * i + 1, h - 1);
            const std::size_t c0 = std::min(2 * j, w - 1), c1 = std::min(2 * j + 1, w - 1);
            // Pointers to source and destination are paired so that Cb and Cr go through the same
            // formula; the bias 1 + j % 2 restarts with each output row.
            for (auto [src, dst] : {std::pair{&full.cb, &p.cb}, std::pair{&full.cr, &p.cr}}) {
                (*dst)[i * cw + j] = static_cast<std::uint8_t>(
                    ((*src)[r0 * w + c0] + (*src)[r0 * w + c1] + (*src)[r1 * w + c0] + (*src)[r1 * w + c1] + 1 + j % 2) >> 2);
            }
        }
    return p;
}

TEST(JpegEncodeColor, OnePass420EqualsTheModelAndTheTokenForm) {
    for (std::size_t w : {1u, 2u, 15u, 16u, 17u, 18u, 34u, 48u}) {
        for (std::size_t h : {1u, 2u, 3u, 16u, 17u}) {
            // The seed mixes both dimensions, so each size gets its own pixels.
            const Bytes rgb = random_bytes(3 * w * h, static_cast<std::uint32_t>(w * 100 + h));
            // Three routes must agree: conversion and reduction in one pass, the plain model, and
            // full conversion followed by a separate downsample, with and without a token.
            const auto got = kern::rgb_to_ycbcr_420_batch(rgb, w, h);
            const auto want = model_420(rgb, w, h);
            ASSERT_EQ(got.cb.size(), 8 * ((w + 15) / 16) * ((h + 1) / 2));
            EXPECT_EQ(got.y, want.y) << w << "x" << h;
            EXPECT_EQ(got.cb, want.cb) << w << "x" << h;
            EXPECT_EQ(got.cr, want.cr) << w << "x" << h;

            WorkToken token;
            const auto full = enc::rgb_to_ycbcr(rgb, w, h, &token);
            ASSERT_TRUE(full);
            const std::size_t cw = 8 * ((w + 15) / 16), ch = (h + 1) / 2;
            const auto cb = enc::downsample(full->cb, w, h, cw, ch, 2, 2, &token);
            ASSERT_TRUE(cb);
            EXPECT_EQ(*cb, want.cb) << w << "x" << h;
            const auto cb_fast = enc::downsample(full->cb, w, h, cw, ch, 2, 2, nullptr);
            EXPECT_EQ(*cb_fast, want.cb);
        }
    }
}

TEST(JpegEncodeColor, OnePixelImageAndOddLastRow) {
    // One red pixel is repeated over a whole chroma group: Cb sums to 340, and 341 >> 2 and 342 >>
    // 2 are both 85, so the alternating bias leaves no trace.
    const auto p = kern::rgb_to_ycbcr_420_batch(Bytes{255, 0, 0}, 1, 1);
    EXPECT_EQ(p.cb, Bytes(8, 85));
    EXPECT_EQ(p.cr, Bytes(8, 255));
    // Width 17: chroma width 16; column 8 averages source column 16 with itself, 9..15 repeat it.
    Bytes rgb(3 * 17, 0);
    // Only the last pixel is red, so its Cr of 255 shows which outputs drew on column 16.
    rgb[3 * 16] = 255;
    const auto q = kern::rgb_to_ycbcr_420_batch(rgb, 17, 1);
    ASSERT_EQ(q.cr.size(), 16u);
    for (std::size_t j = 8; j < 16; ++j) EXPECT_EQ(q.cr[j], 255) << j;
    // Output 7 averages columns 14 and 15, which are black, so it keeps the neutral 128: the
    // repeated edge must not reach back into real samples.
    EXPECT_EQ(q.cr[7], 128);
}

TEST(JpegEncodeColor, PacketsEqualThePlanes) {
    for (auto kernel : {kern::ColorKernel::Plain, kern::ColorKernel::Avx2}) {
        if (!kern::color_kernel_available(kernel)) continue;
        const auto previous = kern::force_color_kernel(kernel);
        for (std::uint32_t seed = 0; seed < 50; ++seed) {
            // Three packets of a 48-pixel row pair; the outputs sit in larger rows, whose other
            // bytes must stay as they were.
            Bytes rgb = random_bytes(3 * 48 * 2, seed);
            // Two of the seeds are replaced by all white and all black, to reach the ends of the
            // range in all vector lanes.
            if (seed == 1) std::fill(rgb.begin(), rgb.end(), 255);
            if (seed == 2) std::fill(rgb.begin(), rgb.end(), 0);
            // Each Y row has 64 bytes of which 48 are written, and each chroma row 32 of which 24
            // are written. The value 7 marks the slack that must survive.
            Bytes y(2 * 64, 7), cb(32, 7), cr(32, 7);
            const std::span<const std::uint8_t> top(rgb.data(), 144), bottom(rgb.data() + 144, 144);
            // A packet covers 16 pixels of both rows and yields 2 x 16 luma, 8 Cb and 8 Cr
            // samples, so 3 packets take 144 input bytes per row.
            kern::rgb_to_ycbcr_420_packets(top, bottom, 3, std::span(y).subspan(0, 48), std::span(y).subspan(64, 48),
                                           cb, cr);
            // The width 48 is a multiple of 16, so the planes have no padded chroma and can be
            // compared with the packets in full.
            const auto p = kern::rgb_to_ycbcr_420_batch(rgb, 48, 2);
            const Bytes y_top(y.begin(), y.begin() + 48), y_bottom(y.begin() + 64, y.begin() + 112);
            EXPECT_EQ(y_top, Bytes(p.y.begin(), p.y.begin() + 48)) << seed << " kernel " << int(kernel);
            EXPECT_EQ(y_bottom, Bytes(p.y.begin() + 48, p.y.end())) << seed << " kernel " << int(kernel);
            EXPECT_EQ(Bytes(cb.begin(), cb.begin() + 24), p.cb) << seed << " kernel " << int(kernel);
            EXPECT_EQ(Bytes(cr.begin(), cr.begin() + 24), p.cr) << seed << " kernel " << int(kernel);
            // The gap between the two Y rows, the bytes after the second and the ends of the
            // chroma rows must be untouched, since the caller may keep other data there.
            EXPECT_EQ(Bytes(y.begin() + 48, y.begin() + 64), Bytes(16, 7));
            EXPECT_EQ(Bytes(y.begin() + 112, y.end()), Bytes(16, 7));
            EXPECT_EQ(Bytes(cb.begin() + 24, cb.end()), Bytes(8, 7));
            EXPECT_EQ(Bytes(cr.begin() + 24, cr.end()), Bytes(8, 7));
        }
        kern::force_color_kernel(previous);
    }
}

TEST(JpegEncodeColor, DownsampleRules) {
    // 2 x 1 with bias 0, 1; 1 x 1 pads a 9-wide plane to 16 by repeating column 8.
    const Bytes plane = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The sums halve as (1 + 2) >> 1 = 1, (3 + 4 + 1) >> 1 = 4, (5 + 6) >> 1 = 5, (7 + 8 + 1) >> 1
    // = 8; from output 4 on, both sources clamp to the last sample, 9.
    const auto h2 = enc::downsample(plane, 9, 1, 8, 1, 2, 1, nullptr);
    EXPECT_EQ(*h2, (Bytes{1, 4, 5, 8, 9, 9, 9, 9}));
    const auto pad = enc::downsample(plane, 9, 1, 16, 1, 1, 1, nullptr);
    EXPECT_EQ(*pad, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9, 9, 9, 9, 9}));
    // Two rows reduce to one: (1 + 4) >> 1 = 2, as output 0 has bias 0.
    const auto v2 = enc::downsample(Bytes{1, 4}, 1, 2, 1, 1, 1, 2, nullptr);
    EXPECT_EQ(*v2, (Bytes{2}));
    // With no source sample to repeat, the output still has the requested 8 x 2 size and is filled
    // with 0.
    EXPECT_EQ(*enc::downsample({}, 0, 0, 8, 2, 2, 2, nullptr), Bytes(16, 0));

    // Token form: same values; a checkpoint before each row and after every 1024 samples.
    const Bytes big = random_bytes(100 * 30, 2);
    // Chroma width 56 comes from 100 / 2 = 50 padded to whole blocks. The count below is in output
    // samples: 30 rows plus 1680 / 1024 = 1 mark, so samples are counted across rows.
    WorkToken token;
    const auto a = enc::downsample(big, 100, 30, 56, 30, 2, 1, &token);
    EXPECT_EQ(*a, *enc::downsample(big, 100, 30, 56, 30, 2, 1, nullptr));
    EXPECT_EQ(*token.progress, 30u + (56u * 30u) / 1024u);
}

TEST(JpegEncodeColor, ConversionCheckpoints) {
    // 600 x 3 = 1800 pixels pass the 1024 mark once, and they do so inside the second row, so the
    // count runs on over the row ends.
    const Bytes rgb = random_bytes(3 * 600 * 3, 4);
    WorkToken token;
    const auto p = enc::rgb_to_ycbcr(rgb, 600, 3, &token);
    ASSERT_TRUE(p);
    EXPECT_EQ(*token.progress, 3u + 1u);  // three rows, one 1024-pixel mark
    const auto q = kern::rgb_to_ycbcr_batch(rgb, 600, 3);
    EXPECT_EQ(p->y, q.y);
    EXPECT_EQ(p->cb, q.cb);
    EXPECT_EQ(p->cr, q.cr);
    // The flag is set before the call, so an early checkpoint must see it and return the error in
    // place of planes.
    WorkToken cancelled;
    *cancelled.cancel = true;
    EXPECT_EQ(enc::rgb_to_ycbcr(rgb, 600, 3, &cancelled).error().kind, CodecErrorKind::Cancelled);
}

// ---- Huffman tables and bit writers --------------------------------------------------

std::string code_string(std::uint32_t code, unsigned len) {
    // Writes the low len bits, highest first, and ignores anything above them. Callers rely on
    // that when they pass a negative value cast to unsigned. A length of 0 gives an empty string.
    std::string s;
    for (unsigned i = len; i-- > 0;) s += ((code >> i) & 1) ? '1' : '0';
    return s;
}

TEST(JpegHuffman, StandardCodes) {
    const auto& t = huff::standard_derived_tables();
    struct Case {
        const huff::DerivedHuffmanTable* table;
        unsigned symbol;
        const char* code;
    };
    const Case cases[] = {{&t.dc(0), 0, "00"},         {&t.dc(0), 11, "111111110"}, {&t.ac(0), 0x00, "1010"},
                          {&t.ac(0), 0xF0, "11111111001"}, {&t.ac(1), 0x00, "00"},    {&t.ac(1), 0xF0, "1111111010"},
                          {&t.ac(0), 0x01, "00"},       {&t.dc(1), 0, "00"},          {&t.dc(1), 11, "11111111110"}};
    for (const Case& c : cases) {
        EXPECT_EQ(code_string(c.table->code[c.symbol], c.table->length[c.symbol]), c.code) << c.symbol;
    }
    // Length 0 marks a symbol that has no code in the table; its code entry is 0 as well, so the
    // length is what must be tested.
    EXPECT_EQ(t.ac(0).length[0x0B], 0);  // size 11 is no AC symbol
    EXPECT_EQ(t.ac(0).code[0x0B], 0u);
    // The tables are one shared object, so pointers taken from one call remain good after others;
    // standard_scan_tables below depends on it.
    EXPECT_EQ(&huff::standard_derived_tables(), &t);
}

TEST(JpegHuffman, ReadyTablesFollowTheRule) {
    const auto& t = huff::standard_derived_tables();
    for (auto [ready, table] : {std::pair{&huff::STANDARD_AC_LUMA_COEFFICIENT_READY, &t.ac(0)},
                                std::pair{&huff::STANDARD_AC_CHROMA_COEFFICIENT_READY, &t.ac(1)}}) {
        for (unsigned run = 0; run < 16; ++run) {
            for (int v = -127; v <= 127; ++v) {
                // Each run has 255 entries for the values -127 to 127, offset by 127. The low byte
                // of an entry is the bit count and the bits start at bit 8. A code of up to 16
                // bits plus 7 value bits makes 23, which fits in the 24 bits above.
                const std::uint32_t e = (*ready)[run * 255 + static_cast<unsigned>(v + 127)];
                if (v == 0) {
                    // A zero coefficient is part of a run and has no code of its own, so its entry
                    // is 0, which also means zero bits.
                    EXPECT_EQ(e, 0u);
                    continue;
                }
                const unsigned s = std::bit_width(static_cast<unsigned>(std::abs(v)));
                const unsigned sym = run * 16 + s;
                // The Huffman code is followed by s value bits. Negative values use the low s bits
                // of v - 1: for v = -3, s = 2 and -4 ends in 00.
                const std::string want = code_string(table->code[sym], table->length[sym]) +
                                         code_string(static_cast<std::uint32_t>(v < 0 ? v - 1 : v), s);
                ASSERT_EQ(code_string(e >> 8, e & 0xFF), want) << run << " " << v;
            }
        }
    }
    // Index 128 is run 0, value 1: code 00 and value bit 1 make 001 in 3 bits, stored as 1 << 8 |
    // 3. Index 126 is value -1, whose bits are 000, leaving just the length 3.
    EXPECT_EQ(huff::STANDARD_AC_LUMA_COEFFICIENT_READY[128], 0x103u);
    EXPECT_EQ(huff::STANDARD_AC_LUMA_COEFFICIENT_READY[126], 0x3u);
}

// Bits as text, cut into bytes with stuffing: the model of both writers.
Bytes model_stream(const std::string& bits) {
    // An incomplete last byte is filled with 1-bits, as JPEG requires, so 1010 becomes AF.
    // Stuffing comes after padding: seven ones pad to FF and therefore also get a 00.
    std::string b = bits;
    while (b.size() % 8) b += '1';
    Bytes out;
    for (std::size_t i = 0; i < b.size(); i += 8) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(b.substr(i, 8), nullptr, 2)));
        if (out.back() == 0xFF) out.push_back(0);
    }
    return out;
}

TEST(JpegHuffman, BitWriterVectors) {
    struct Put {
        std::uint64_t v;
        unsigned n;
    };
    struct Case {
        const char* name;
        std::vector<Put> puts;
        Bytes want;
    };
    // The last two cases add up to exactly 64 bits, so they check what a 64-bit accumulator does
    // when it fills to the brim; the run of eight FF bytes also needs a stuffed 00 after each one.
    const Case cases[] = {
        {"nothing", {}, {}},
        {"1010", {{0b1010, 4}}, {0xAF}},
        {"seven ones", {{0x7F, 7}}, {0xFF, 0x00}},
        {"FF12", {{0xFF12, 16}}, {0xFF, 0x00, 0x12}},
        {"eight FF", {{~0ull >> 8, 56}, {0xFF, 8}}, {0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0}},
        {"full word", {{0x0123456789ABCull, 52}, {0xDEF, 12}}, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
    };
    for (const Case& c : cases) {
        // Both writers start with a byte already in the buffer, which must be kept and not counted
        // into the bit alignment.
        huff::BitWriter w(Bytes{0x55});
        Bytes raw{0x55};
        {
            // RawScanWriter writes into the caller's vector, so it gets its own scope and is
            // finished before raw is read.
            enc::RawScanWriter r(raw);
            for (const Put& p : c.puts) {
                w.put_bits(p.v, p.n);
                r.put_bits(p.v, p.n);
            }
            std::move(r).finish();
        }
        w.flush();
        w.flush();  // nothing pending: writes nothing
        Bytes want{0x55};
        want.insert(want.end(), c.want.begin(), c.want.end());
        EXPECT_EQ(std::move(w).into_output(), want) << c.name;
        EXPECT_EQ(raw, want) << c.name;
    }
}

TEST(JpegHuffman, BitWriterEqualsBitByBitModel) {
    std::mt19937_64 rng(11);
    for (int trial = 0; trial < 200; ++trial) {
        huff::BitWriter w(Bytes{});
        std::string bits;
        const int puts = static_cast<int>(rng() % 300);
        for (int i = 0; i < puts; ++i) {
            // Widths run from 1 to 57. The shift that builds the mask is therefore always defined,
            // and bit 60, set on purpose below, always lies above the value.
            const unsigned n = 1 + static_cast<unsigned>(rng() % 57);
            // Mostly ones, so FF bytes are common.
            std::uint64_t v = rng() | (rng() % 2 ? rng() : ~0ull);
            v &= (std::uint64_t{1} << n) - 1;
            w.put_bits(v | (rng() % 4 == 0 ? (std::uint64_t{1} << 60) : 0), n);  // bits above n are ignored
            // code_string takes 32 bits, so wider values are written in two parts, the upper n -
            // 32 bits first. For n = 57 that is 25 bits and then 32.
            bits += code_string(static_cast<std::uint32_t>(v >> 32), n > 32 ? n - 32 : 0) +
                    code_string(static_cast<std::uint32_t>(v), n > 32 ? 32 : n);
        }
        w.flush();
        ASSERT_EQ(std::move(w).into_output(), model_stream(bits)) << trial;
    }
}

// ---- Marker writers ------------------------------------------------------------------

TEST(JpegMarkers, FixedSegments) {
    Bytes out;
    mk::write_soi(out);
    mk::write_jfif_app0(out);
    mk::write_adobe_app14(out);
    mk::write_dri(out, 0x1234);
    mk::write_eoi(out);
    // The segment lengths count their own two bytes but not the marker: 0x0010 covers 16 bytes,
    // 0x000E covers 14. SOI and EOI have no length at all. The restart interval 0x1234 goes out
    // high byte first.
    const Bytes want = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00,
                        0x01, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xEE, 0x00, 0x0E, 0x41, 0x64, 0x6F, 0x62, 0x65, 0x00,
                        0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xDD, 0x00, 0x04, 0x12, 0x34, 0xFF, 0xD9};
    EXPECT_EQ(out, want);
}

TEST(JpegMarkers, ExifPayloadLimit) {
    Bytes out;
    // An empty payload still makes a valid segment, whose length of 2 is the length field itself.
    ASSERT_TRUE(mk::write_exif_app1(out, {}));
    EXPECT_EQ(out, (Bytes{0xFF, 0xE1, 0x00, 0x02}));

    out = {0xAA};
    // The largest payload: 65533 bytes plus the 2 of the length field is 65535, the most that 16
    // bits can hold.
    ASSERT_TRUE(mk::write_exif_app1(out, Bytes(65533, 7)));
    EXPECT_EQ(out.size(), 1u + 4u + 65533u);
    EXPECT_EQ((Bytes(out.begin(), out.begin() + 5)), (Bytes{0xAA, 0xFF, 0xE1, 0xFF, 0xFF}));

    out = {0xAA};
    // One byte more would need a length of 65536. The size must be checked before the marker is
    // written, because the buffer has to come back unchanged.
    const auto r = mk::write_exif_app1(out, Bytes(65534, 7));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CodecErrorKind::Parameter);
    EXPECT_EQ(r.error().message, "JPEG EXIF payload is too large");
    EXPECT_EQ(out, Bytes{0xAA});
}

TEST(JpegMarkers, FrameAndScanHeaders) {
    Bytes out;
    // The fields are the component id, the horizontal and vertical sampling factors and the
    // quantisation table.
    const mk::FrameComponent gray[] = {{1, 1, 1, 0}};
    // Width is passed first, but the segment stores height first: 01 E0 is 480 and 02 80 is 640.
    // The length is 8 plus 3 per component, here 11.
    ASSERT_TRUE(mk::write_sof(out, mk::SOF_BASELINE, 640, 480, gray));
    EXPECT_EQ(out, (Bytes{0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x01, 0xE0, 0x02, 0x80, 0x01, 0x01, 0x11, 0x00}));

    out.clear();
    const mk::FrameComponent ycc[] = {{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}};
    // 65535 is the largest size the 16-bit fields hold and is accepted. The two factors share a
    // byte, so 2 x 2 is written as 0x22.
    ASSERT_TRUE(mk::write_sof(out, mk::SOF_PROGRESSIVE, 65535, 1, ycc));
    EXPECT_EQ(out, (Bytes{0xFF, 0xC2, 0x00, 0x11, 0x08, 0x00, 0x01, 0xFF, 0xFF, 0x03, 0x01, 0x22, 0x00, 0x02, 0x11,
                          0x01, 0x03, 0x11, 0x01}));

    out.clear();
    // The fields are the component id, the DC table and the AC table; the tables share a byte,
    // hence 0x11 for chroma. The length is 6 plus 2 per component, here 12, and 0x3F is the last
    // coefficient, 63.
    const mk::ScanComponent scan[] = {{1, 0, 0}, {2, 1, 1}, {3, 1, 1}};
    mk::write_sos(out, scan, 0, 63, 0, 0);
    EXPECT_EQ(out, (Bytes{0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00}));
}

TEST(JpegMarkers, FrameSizeAbove65535IsRefused) {
    const mk::FrameComponent gray[] = {{1, 1, 1, 0}};
    // Too wide, too high and both, so a check of just one dimension would be noticed. The byte
    // already in the buffer proves that nothing was written before the refusal.
    for (auto [w, h] : {std::pair{65536u, 1u}, std::pair{1u, 65536u}, std::pair{70000u, 70000u}}) {
        Bytes out{0x11};
        const auto r = mk::write_sof(out, mk::SOF_BASELINE, w, h, gray);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, CodecErrorKind::Parameter);
        EXPECT_EQ(r.error().message, "JPEG dimensions exceed 65535");
        EXPECT_EQ(out, Bytes{0x11});
    }
}

TEST(JpegMarkers, QuantisationAndHuffmanTables) {
    std::array<std::uint16_t, 64> q;
    // The low byte equals the index k in natural order, so each byte written shows which entry it
    // came from. The high byte must vanish, since the segment stores 8-bit entries.
    for (std::size_t k = 0; k < 64; ++k) q[k] = static_cast<std::uint16_t>(k + 0x100);  // low byte kept
    Bytes out;
    mk::write_dqt(out, 1, q);
    // Marker 2, length field 2, one byte for the table id and 64 entries make 69; the length 0x43
    // = 67 leaves out the marker. The entries 0, 1, 8, 16, 9, 2 show the zigzag order.
    ASSERT_EQ(out.size(), 69u);
    EXPECT_EQ((Bytes(out.begin(), out.begin() + 11)), (Bytes{0xFF, 0xDB, 0x00, 0x43, 0x01, 0, 1, 8, 16, 9, 2}));
    EXPECT_EQ(out.back(), 63);

    out.clear();
    mk::write_dht(out, 1, 0, huff::STANDARD_AC_LUMA.bits, huff::STANDARD_AC_LUMA.values);
    // The length 181 is 2 for itself, 1 for class and id, 16 code counts and 162 symbols.
    EXPECT_EQ(out.size(), 2u + 181u);
    // 0x10 packs the class in the upper half (1 for AC) and the table id in the lower.
    EXPECT_EQ((Bytes(out.begin(), out.begin() + 5)), (Bytes{0xFF, 0xC4, 0x00, 181, 0x10}));
    out.clear();
    mk::write_dht(out, 0, 1, huff::STANDARD_DC_CHROMA.bits, huff::STANDARD_DC_CHROMA.values);
    // A DC table has 12 symbols, so the length is 2 + 1 + 16 + 12 = 31. The last byte compared is
    // the number of 1-bit codes, 0.
    EXPECT_EQ((Bytes(out.begin(), out.begin() + 6)), (Bytes{0xFF, 0xC4, 0x00, 31, 0x01, 0x00}));
}

// ---- Baseline entropy coder ----------------------------------------------------------

enc::ScanTables standard_scan_tables() {
    const auto& t = huff::standard_derived_tables();
    // Index 0 holds the luma tables and index 1 the chroma tables, the numbers that dc_table and
    // ac_table refer to. The pointers lead into the shared standard tables, so they outlive this
    // function.
    return enc::ScanTables{{&t.dc(0), &t.dc(1)}, {&t.ac(0), &t.ac(1)}};
}

// The block count should equal bpr x rows, as the coder finds a block at row x bpr + column.
// Sampling factors and table numbers keep the defaults of CompData; callers with several
// components set them afterwards.
enc::CompData gray_component(std::vector<enc::Block> blocks, std::size_t bpr, std::size_t rows) {
    enc::CompData c;
    c.blocks = std::move(blocks);
    c.blocks_per_row = bpr;
    c.block_rows = rows;
    c.component_id = 1;
    return c;
}

// The bits of one luma block coded after a predictor of 0.
std::string dc_bits(unsigned s, const char* value) {
    // s is the size category and value its s value bits as text, so the caller has to pass exactly
    // s characters, none for category 0.
    const auto& t = huff::standard_derived_tables().dc(0);
    return code_string(t.code[s], t.length[s]) + value;
}
std::string ac_bits(unsigned symbol, const char* value = "") {
    // The symbol packs the zero run in its upper four bits and the size category in the lower
    // four. End of block (0x00) and the run of 16 zeros (0xF0) carry no value bits.
    const auto& t = huff::standard_derived_tables().ac(0);
    return code_string(t.code[symbol], t.length[symbol]) + value;
}

TEST(JpegEntropy, BlockCodingVectors) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, std::int16_t>> zigzag_values;  // zigzag position, value
        std::string bits;
    };
    const std::string eob = ac_bits(0x00);
    // Position 16 leaves 15 zeros, the longest run one symbol holds (0xF3 for the value 5).
    // Position 41 leaves 40 = 16 + 16 + 8, so two 0xF0 and then 0x82. Position 63 leaves 62 = 3 x
    // 16 + 14, and no end-of-block follows because the block is full. For -2047 the value bits are
    // those of -2048, eleven zeros.
    const Case cases[] = {
        {"all zero", {}, dc_bits(0, "") + eob},
        {"dc 1", {{0, 1}}, dc_bits(1, "1") + eob},
        {"dc -1", {{0, -1}}, dc_bits(1, "0") + eob},
        {"dc -3", {{0, -3}}, dc_bits(2, "00") + eob},
        {"15 zeros then 5", {{16, 5}}, dc_bits(0, "") + ac_bits(0xF3, "101") + eob},
        {"16 zeros then 1", {{17, 1}}, dc_bits(0, "") + ac_bits(0xF0) + ac_bits(0x01, "1") + eob},
        {"40 zeros then -2", {{41, -2}}, dc_bits(0, "") + ac_bits(0xF0) + ac_bits(0xF0) + ac_bits(0x82, "01") + eob},
        {"last position", {{63, 1}}, dc_bits(0, "") + ac_bits(0xF0) + ac_bits(0xF0) + ac_bits(0xF0) + ac_bits(0xE1, "1")},
        {"largest", {{0, -2047}, {1, 1023}}, dc_bits(11, "00000000000") + ac_bits(0x0A, "1111111111") + eob},
    };
    for (const Case& c : cases) {
        enc::Block b{};
        // The table lists zigzag positions while blocks are stored in natural order, so the
        // position is mapped through ZIGZAG.
        for (auto [pos, v] : c.zigzag_values) b[enc::ZIGZAG[pos]] = v;
        const enc::CompData comp[] = {gray_component({b}, 1, 1)};
        // The coder must append to these two bytes, and must not treat their FF as scan data to be
        // stuffed.
        Bytes out{0xFF, 0xDA};
        enc::encode_baseline_without_token(out, comp, 1, 1, standard_scan_tables(), 0);
        Bytes want{0xFF, 0xDA};
        const Bytes body = model_stream(c.bits);
        want.insert(want.end(), body.begin(), body.end());
        EXPECT_EQ(out, want) << c.name;
    }
}

// Walks a scan's bytes: the restart markers in order, and the stuffing checked.
std::vector<std::uint8_t> restart_markers(const Bytes& scan) {
    std::vector<std::uint8_t> markers;
    for (std::size_t i = 0; i + 1 < scan.size(); ++i) {
        if (scan[i] != 0xFF) continue;
        // Inside a scan an FF may be followed by a stuffed 00 or by one of the restart markers D0
        // to D7, nothing else.
        EXPECT_TRUE(scan[i + 1] == 0 || (scan[i + 1] >= 0xD0 && scan[i + 1] <= 0xD7)) << i;
        if (scan[i + 1] != 0) markers.push_back(scan[i + 1]);
        // The second byte belongs to the pair, so it is skipped and not looked at as the start of
        // another.
        ++i;
    }
    return markers;
}

TEST(JpegEntropy, RestartMarkersResetThePredictors) {
    // Ten flat blocks of DC 5: each restart codes category 3 "101" again instead of a zero difference.
    enc::Block b{};
    b[0] = 5;
    const enc::CompData comp[] = {gray_component(std::vector<enc::Block>(10, b), 10, 1)};
    Bytes out;
    // Interval 1 makes each block its own restart segment. Ten segments need nine markers, and the
    // ninth wraps from D7 back to D0.
    enc::encode_baseline_without_token(out, comp, 1, 1, standard_scan_tables(), 1);
    EXPECT_EQ(restart_markers(out), (std::vector<std::uint8_t>{0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD0}));
    // Each segment is padded to a whole byte by itself, so the expected stream is the same bytes
    // ten times, with markers between them.
    const Bytes one = model_stream(dc_bits(3, "101") + ac_bits(0x00));
    Bytes want;
    for (int i = 0; i < 10; ++i) {
        // Markers stand between segments: the one before block i has the number (i - 1) % 8, and
        // none follows the last block.
        if (i > 0) want.insert(want.end(), {0xFF, static_cast<std::uint8_t>(0xD0 + (i - 1) % 8)});
        want.insert(want.end(), one.begin(), one.end());
    }
    EXPECT_EQ(out, want);

    // An interval of at least the MCU count writes no marker.
    Bytes none;
    enc::encode_baseline_without_token(none, comp, 1, 1, standard_scan_tables(), 10);
    EXPECT_TRUE(restart_markers(none).empty());
}

TEST(JpegEntropy, PaddingByteFFIsStuffedBeforeMarkersAndAtTheEnd) {
    // A block whose bits end in four 1-bits at a half byte: the padding completes an FF byte.
    // Position 63 holds 2^s - 1 (value bits all ones) after three ZRL codes and run 14.
    std::string block;
    enc::Block b{};
    // The total length depends on the code lengths in the table, so the size s is searched for
    // rather than fixed. Starting at 4 makes sure the last four bits are value bits and thus ones;
    // 10 is the largest AC size that has a code.
    for (unsigned s = 4; s <= 10 && block.empty(); ++s) {
        const std::string bits = dc_bits(0, "") + ac_bits(0xF0) + ac_bits(0xF0) + ac_bits(0xF0) +
                                 ac_bits(0xE0 | s, std::string(s, '1').c_str());
        // Four bits into the last byte, all ones, and four padding ones after them give FF.
        if (bits.size() % 8 == 4) {
            block = bits;
            b[enc::ZIGZAG[63]] = static_cast<std::int16_t>((1 << s) - 1);
        }
    }
    ASSERT_FALSE(block.empty());
    const enc::CompData comp[] = {gray_component({b, b}, 2, 1)};
    Bytes out;
    enc::encode_baseline_without_token(out, comp, 1, 1, standard_scan_tables(), 1);
    Bytes want = model_stream(block);
    // Confirms that the model itself ends in FF 00, so that the comparison below really covers the
    // case.
    EXPECT_EQ((Bytes(want.end() - 2, want.end())), (Bytes{0xFF, 0x00}));
    // The stuffed 00 has to come before the marker. Without it the bytes would read FF FF D0 and
    // the data byte would be lost as marker fill.
    want.insert(want.end(), {0xFF, 0xD0});
    const Bytes second = model_stream(block);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(out, want);
}

TEST(JpegEntropy, DummyBlocksOfAnIncomplete420Frame) {
    // Luma 3 x 3 blocks, chroma 2 x 2: 2 x 2 MCUs; luma positions in column or row 3 are dummies.
    std::mt19937 rng(9);
    const auto rand_blocks = [&](std::size_t n) {
        std::vector<enc::Block> v(n);
        for (auto& b : v)
            for (std::size_t k = 0; k < 64; k += 1 + rng() % 9) b[k] = static_cast<std::int16_t>(int(rng() % 41) - 20);
        return v;
    };
    std::vector<enc::CompData> comps(3);
    comps[0] = gray_component(rand_blocks(9), 3, 3);
    // With factors 2 x 2, the 2 x 2 MCUs cover 16 luma positions for 9 real blocks, so 7 are
    // dummies. Chroma has one block per MCU and needs none.
    comps[0].h_factor = comps[0].v_factor = 2;
    for (int c = 1; c < 3; ++c) {
        comps[c] = gray_component(rand_blocks(4), 2, 2);
        comps[c].component_id = static_cast<std::uint8_t>(c + 1);
        comps[c].dc_table = comps[c].ac_table = 1;
    }
    Bytes out;
    enc::encode_baseline_without_token(out, comps, 2, 2, standard_scan_tables(), 0);

    // Model: the same walk written out with bit strings.
    const auto& t = huff::standard_derived_tables();
    std::string bits;
    std::array<int, 3> pred{};
    // Appends the code of a symbol and then s value bits. With s = 0 there are no value bits,
    // which is how dummies, end of block and long zero runs are written.
    const auto put = [&](const huff::DerivedHuffmanTable& tab, unsigned sym, int v, unsigned s) {
        bits += code_string(tab.code[sym], tab.length[sym]) + code_string(static_cast<std::uint32_t>(v < 0 ? v - 1 : v), s);
    };
    for (std::size_t my = 0; my < 2; ++my)
        for (std::size_t mx = 0; mx < 2; ++mx)
            for (int c = 0; c < 3; ++c) {
                const auto& comp = comps[c];
                for (std::size_t by = 0; by < comp.v_factor; ++by)
                    for (std::size_t bx = 0; bx < comp.h_factor; ++bx) {
                        // The position comes from the MCU and the place inside it, so a luma
                        // block's neighbour in the stream may lie in another block row.
                        const std::size_t row = my * comp.v_factor + by, col = mx * comp.h_factor + bx;
                        const auto& dc = t.dc(comp.dc_table);
                        const auto& ac = t.ac(comp.ac_table);
                        // A dummy is coded as a zero DC difference and an end of block. The
                        // predictor stays as it was, so the next real block is predicted from the
                        // last real one.
                        if (row >= comp.block_rows || col >= comp.blocks_per_row) {
                            put(dc, 0, 0, 0);
                            put(ac, 0, 0, 0);
                            continue;
                        }
                        const auto& b = comp.blocks[row * comp.blocks_per_row + col];
                        // The prediction is kept per component and follows coding order, not the
                        // order of the blocks in memory.
                        const int diff = b[0] - pred[c];
                        pred[c] = b[0];
                        const unsigned s = std::bit_width(static_cast<unsigned>(std::abs(diff)));
                        put(dc, s, diff, s);
                        unsigned run = 0;
                        for (std::size_t k = 1; k < 64; ++k) {
                            const int v = b[enc::ZIGZAG[k]];
                            if (v == 0) {
                                ++run;
                                continue;
                            }
                            // Runs of 16 are written once a non-zero value turns up. Written
                            // earlier, they would also appear in front of an end of block, where
                            // they are wasted.
                            for (; run >= 16; run -= 16) put(ac, 0xF0, 0, 0);
                            const unsigned sv = std::bit_width(static_cast<unsigned>(std::abs(v)));
                            put(ac, run * 16 + sv, v, sv);
                            run = 0;
                        }
                        // A run still open here means trailing zeros. If position 63 was non-zero,
                        // run is 0 and no end of block is written.
                        if (run) put(ac, 0, 0, 0);
                    }
            }
    EXPECT_EQ(out, model_stream(bits));
}

TEST(JpegEntropy, EmptyFrameWritesNothing) {
    // No block rows means no MCUs. Even with a restart interval set, there must be no marker and
    // no padding byte.
    const enc::CompData comp[] = {gray_component({}, 2, 0)};
    Bytes out{1, 2};
    enc::encode_baseline_without_token(out, comp, 1, 1, standard_scan_tables(), 3);
    EXPECT_EQ(out, (Bytes{1, 2}));
}

TEST(JpegEntropy, TokenFormCheckpointsAndBudget) {
    // 3 MCU rows of 4 gray blocks, a short scan: one checkpoint per MCU row.
    const enc::CompData comp[] = {gray_component(std::vector<enc::Block>(12), 4, 3)};
    // The form without a token gives the reference bytes, including the markers of a restart
    // interval of 2.
    Bytes untokened{0xFF, 0xDA};
    enc::encode_baseline_without_token(untokened, comp, 1, 1, standard_scan_tables(), 2);
    WorkToken token;
    enc::ScanCheckpoint cp{&token};
    Bytes out{0xFF, 0xDA};
    ASSERT_TRUE(enc::encode_baseline_entropy(out, comp, 1, 1, standard_scan_tables(), 2, cp));
    // One unit per MCU row. With 12 MCUs and a few dozen bytes, neither the 1024-MCU mark nor the
    // KiB mark is reached.
    EXPECT_EQ(*token.progress, 3u);
    EXPECT_EQ(out, untokened);

    // A budget of 2 covers the first two MCU rows and fails at the third checkpoint.
    auto limited = tarnwick::work_budget_token(2, ResourceLimit::EncodeWorkUnits);
    enc::ScanCheckpoint cp2{&*limited};
    Bytes failed{0xFF, 0xD8, 0xFF, 0xDA};
    const auto r = enc::encode_baseline_entropy(failed, comp, 1, 1, standard_scan_tables(), 2, cp2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CodecErrorKind::WorkBudgetExceeded);
    EXPECT_EQ(r.error().maximum, 2u);
    EXPECT_EQ(r.error().observed, 3u);
    // On failure the whole buffer is emptied, the bytes that were there before the scan included.
    // A caller cannot go on with headers it had already written.
    EXPECT_TRUE(failed.empty());
}

TEST(JpegEntropy, TokenFormCountsBytesAndMcus) {
    // 2048 noisy blocks: byte checkpoints per KiB written and one after the 1024th and 2048th MCU.
    std::mt19937 rng(1);
    std::vector<enc::Block> blocks(2048);
    // Values from -10 to 10 in nearly all positions produce many KiB of entropy data, so the byte
    // checkpoints are reached often.
    for (auto& b : blocks)
        for (auto& v : b) v = static_cast<std::int16_t>(int(rng() % 21) - 10);
    const enc::CompData comp[] = {gray_component(blocks, 64, 32)};
    for (std::uint16_t restart : {0, 5}) {
        Bytes plain;
        enc::encode_baseline_without_token(plain, comp, 1, 1, standard_scan_tables(), restart);
        WorkToken token;
        enc::ScanCheckpoint cp{&token};
        Bytes out;
        ASSERT_TRUE(enc::encode_baseline_entropy(out, comp, 1, 1, standard_scan_tables(), restart, cp));
        EXPECT_EQ(out, plain);
        // A marker follows each full interval except one that ends the scan, so one is taken off
        // when the interval divides 2048 evenly. For 5 that is 409, with 3 blocks left for the
        // last segment.
        const std::size_t markers = restart ? 2048 / restart - (2048 % restart == 0) : 0;
        // Each marker is two bytes. Stuffed zeros stay in the count, as they are part of the
        // entropy data.
        const std::uint64_t counted = plain.size() - 2 * markers;
        // 32 MCU rows, 2 MCU marks, and one per whole KiB of entropy bytes (markers not counted).
        EXPECT_EQ(*token.progress, 32 + 2 + counted / 1024) << restart;
    }
}

// ---- Specialised 4:2:0, 4:2:2 and 4:4:4 coders ----------------------------------------

// A YCbCr record list: Y of yw x yh blocks at h x v, Cb and Cr of cw x ch (Cr one narrower when
// asked), blocks filled from the generator.
std::vector<enc::CompData> ycc_records(std::size_t yw, std::size_t yh, std::uint8_t h, std::uint8_t v, std::size_t cw,
                                       std::size_t ch, std::mt19937* rng = nullptr, std::size_t cr_narrower = 0) {
    const auto blocks = [&](std::size_t n) {
        std::vector<enc::Block> b(n);
        // Without a generator the blocks stay zero, which is enough for tests that look at the
        // layout alone.
        if (rng == nullptr) return b;
        for (enc::Block& blk : b) {
            // Mostly small values with long zero runs, some past the ready tables (|v| >= 128),
            // the extremes of 8-bit samples at quantiser 1, and all-zero blocks.
            const unsigned kind = (*rng)() % 5;
            // DC runs from -1023 to 1023, so the difference of two blocks can reach 2046, which
            // needs category 11, the top one in the DC tables.
            blk[0] = static_cast<std::int16_t>(static_cast<int>((*rng)() % 2047) - 1023);
            for (std::size_t k = 1; k < 64; ++k) {
                const unsigned r = (*rng)() % 100;
                // Kind 0 has no AC values, kind 1 stays within the ready tables, and kind 2 goes
                // up to 1023. Kind 3 sits on both sides of the limit, 127 and 128, and kind 4 has
                // small values with few zeros.
                int value = 0;
                if (kind == 0) value = 0;
                else if (kind == 1) value = r < 30 ? static_cast<int>((*rng)() % 255) - 127 : 0;
                else if (kind == 2) value = r < 8 ? static_cast<int>((*rng)() % 2047) - 1023 : 0;
                else if (kind == 3) value = r < 3 ? ((*rng)() % 2 ? 128 : -128) : r < 6 ? ((*rng)() % 2 ? 127 : -127) : 0;
                else value = static_cast<int>((*rng)() % 7) - 3;
                blk[enc::ZIGZAG[k]] = static_cast<std::int16_t>(value);
            }
        }
        return b;
    };
    std::vector<enc::CompData> c(3);
    c[0] = gray_component(blocks(yw * yh), yw, yh);
    c[0].h_factor = h;
    c[0].v_factor = v;
    for (std::size_t i = 1; i < 3; ++i) {
        // Just the third record can be made narrower, to give a frame whose Cb and Cr differ in
        // size.
        const std::size_t w = i == 2 ? cw - cr_narrower : cw;
        c[i] = gray_component(blocks(w * ch), w, ch);
        c[i].component_id = static_cast<std::uint8_t>(i + 1);
        // Both chroma records use table number 1 for all three kinds of table, luma keeps the
        // defaults.
        c[i].quant_table = c[i].dc_table = c[i].ac_table = 1;
    }
    return c;
}

TEST(JpegIndependentCoders, CompatibilityTests) {
    struct Case {
        const char* name;
        std::vector<enc::CompData> comps;
        std::uint8_t h_max, v_max;
        bool want420, want422, want444;
    };
    auto gray = std::vector<enc::CompData>{gray_component(std::vector<enc::Block>(4), 2, 2)};
    auto cmyk = std::vector<enc::CompData>(4, gray_component(std::vector<enc::Block>(4), 2, 2));
    // A specialised coder accepts a frame whose luma is exactly the chroma size times the sampling
    // factors, so there are no dummy blocks. Width 3 over chroma 2 fails at 4:2:0, as 2 x 2 = 4.
    // Factors that disagree with the MCU size, unequal chroma, an empty frame and any count other
    // than three components are refused too.
    const Case cases[] = {
        {"420 Y 4x4, C 2x2", ycc_records(4, 4, 2, 2, 2, 2), 2, 2, true, false, false},
        {"420 Y 3x4 (odd width)", ycc_records(3, 4, 2, 2, 2, 2), 2, 2, false, false, false},
        {"420 Y 4x4, Cb 2x3", ycc_records(4, 4, 2, 2, 2, 3), 2, 2, false, false, false},
        {"420 Y 2x2, C 1x1", ycc_records(2, 2, 2, 2, 1, 1), 2, 2, true, false, false},
        {"420 Y 4x4 at MCU 2x1", ycc_records(4, 4, 2, 2, 2, 2), 2, 1, false, false, false},
        {"422 Y 4x3, C 2x3", ycc_records(4, 3, 2, 1, 2, 3), 2, 1, false, true, false},
        {"422 Y 4x3, C 2x2", ycc_records(4, 3, 2, 1, 2, 2), 2, 1, false, false, false},
        {"422 Y 5x3", ycc_records(5, 3, 2, 1, 2, 3), 2, 1, false, false, false},
        {"444 5x3", ycc_records(5, 3, 1, 1, 5, 3), 1, 1, false, false, true},
        {"444 Cr narrower", ycc_records(5, 3, 1, 1, 5, 3, nullptr, 1), 1, 1, false, false, false},
        {"444 no blocks", ycc_records(0, 0, 1, 1, 0, 0), 1, 1, false, false, false},
        {"gray", gray, 1, 1, false, false, false},
        {"cmyk", cmyk, 1, 1, false, false, false},
    };
    for (const Case& c : cases) {
        // All three checks run on each frame, so a layout taken by one must also be refused by the
        // other two.
        EXPECT_EQ(enc::baseline_420_independent_entropy_is_compatible(c.comps, c.h_max, c.v_max), c.want420) << c.name;
        EXPECT_EQ(enc::baseline_422_independent_entropy_is_compatible(c.comps, c.h_max, c.v_max), c.want422) << c.name;
        EXPECT_EQ(enc::baseline_444_independent_entropy_is_compatible(c.comps, c.h_max, c.v_max), c.want444) << c.name;
    }
}

// Each specialised coder writes the general coder's bytes on random records, FF bytes stuffed
// and the last byte padded alike.
TEST(JpegIndependentCoders, EqualTheGeneralCoder) {
    using Coder = void (*)(Bytes&, std::span<const enc::CompData>, const huff::DerivedHuffmanTable&,
                           const huff::DerivedHuffmanTable&, const huff::DerivedHuffmanTable&,
                           const huff::DerivedHuffmanTable&);
    // The coder takes the tables as DC luma, DC chroma, AC luma, AC chroma, and has no restart
    // interval, so it is compared with the general coder at interval 0.
    struct Layout {
        std::uint8_t h, v;
        Coder coder;
    };
    const Layout layouts[] = {{2, 2, enc::encode_baseline_420_independent_entropy},
                              {2, 1, enc::encode_baseline_422_independent_entropy},
                              {1, 1, enc::encode_baseline_444_independent_entropy}};
    const auto& t = huff::standard_derived_tables();
    std::mt19937 rng(77);
    std::size_t stuffed = 0;
    for (const Layout& l : layouts) {
        // These are chroma sizes in blocks; luma is scaled up by the factors, so no frame has
        // dummies. The odd sizes end the rows at uneven MCU counts.
        for (auto [cw, ch] : {std::pair<std::size_t, std::size_t>{1, 1}, {3, 2}, {7, 5}, {16, 9}}) {
            const auto comps = ycc_records(cw * l.h, ch * l.v, l.h, l.v, cw, ch, &rng);
            // Confirms that the generated frame meets the condition of one of the coders before it
            // is handed over.
            ASSERT_TRUE(enc::baseline_420_independent_entropy_is_compatible(comps, l.h, l.v) ||
                        enc::baseline_422_independent_entropy_is_compatible(comps, l.h, l.v) ||
                        enc::baseline_444_independent_entropy_is_compatible(comps, l.h, l.v));
            Bytes general = {0xAB}, special = {0xAB};  // appended after what is there
            enc::encode_baseline_without_token(general, comps, l.h, l.v, standard_scan_tables(), 0);
            l.coder(special, comps, t.dc(0), t.dc(1), t.ac(0), t.ac(1));
            EXPECT_EQ(special, general) << int(l.h) << "x" << int(l.v) << " " << cw << "x" << ch;
            // Counts FF 00 pairs over all layouts. The check at the end makes sure that the random
            // data did exercise the stuffing path.
            for (std::size_t i = 0; i + 1 < general.size(); ++i) stuffed += general[i] == 0xFF && general[i + 1] == 0;
        }
        // A record count other than three writes nothing.
        Bytes none;
        // Two of the three records are passed. The coder must notice the count and leave the
        // output alone, not read a third record.
        const auto two = ycc_records(2, 2, l.h, l.v, 1, 1);
        l.coder(none, std::span(two).first(2), t.dc(0), t.dc(1), t.ac(0), t.ac(1));
        EXPECT_TRUE(none.empty());
    }
    EXPECT_GT(stuffed, 10u);
}

}  // namespace jpeg_encode_blocks_test
