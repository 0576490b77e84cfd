// The lossy WebP encoder's rate-distortion pieces: cost tables, token costs, trellis and plain
// quantisation, the weighted Hadamard measure and the score record.

#include <gtest/gtest.h>

#include <random>

#include "codecs/webp/encode/vp8/cost.hpp"
#include "codecs/webp/encode/vp8/quant.hpp"
#include "codecs/webp/encode/vp8/trellis.hpp"
#include "codecs/webp/native/vp8_tables.hpp"

namespace tarnwick::test {
namespace webp_vp8_rd_test {

namespace cost = codecs::webp::encode::vp8::cost;
namespace quant = codecs::webp::encode::vp8::quant;
using Levels = std::array<std::int16_t, 16>;
// The default probabilities, indexed by block type, band, context and tree node. The code under
// test and the independent count below both use them.
const auto& PROBS = codecs::webp::native::vp8::default_coeff_probs;

TEST(Vp8Cost, EntropyCostLiteral) {
    // Costs are in 1/256 of a bit: an even chance costs 256, one whole bit, and the entry for
    // probability 0 is held at 1792, seven bits, where the true cost would have no limit.
    EXPECT_EQ(cost::ENTROPY_COST[0], 1792);
    EXPECT_EQ(cost::ENTROPY_COST[6], 1366);
    EXPECT_EQ(cost::ENTROPY_COST[127], 256);
    EXPECT_EQ(cost::ENTROPY_COST[128], 256);
    EXPECT_EQ(cost::ENTROPY_COST[159], 176);
    EXPECT_EQ(cost::ENTROPY_COST[255], 3);
    std::uint64_t sum = 0;
    for (auto v : cost::ENTROPY_COST) sum += v;
    // The sum guards the entries that are not spelled out above.
    EXPECT_EQ(sum, 94256u);
    // A likelier bit must not cost more than a less likely one.
    for (std::size_t p = 1; p < 256; ++p) EXPECT_LE(cost::ENTROPY_COST[p], cost::ENTROPY_COST[p - 1]) << p;
}

TEST(Vp8Cost, LevelFixedCosts) {
    // The part of a level's cost that does not depend on the adaptive probabilities: the sign and
    // the extra bits. Levels 1..4 pay only the sign, 256. Level 5 adds one extra bit of cost 176,
    // the entropy entry for 159, giving 432.
    const std::array<std::uint16_t, 16> head = {0,   256, 256, 256, 256, 432,  618,  630,
                                                731, 640, 640, 828, 901, 948, 1021, 1101};
    for (std::size_t v = 0; v < 16; ++v) EXPECT_EQ(cost::LEVEL_FIXED_COSTS[v], head[v]) << v;
    EXPECT_EQ(cost::LEVEL_FIXED_COSTS[67], 1727);
    EXPECT_EQ(cost::LEVEL_FIXED_COSTS[68], 1733);
    EXPECT_EQ(cost::LEVEL_FIXED_COSTS[69], 1742);
    EXPECT_EQ(cost::LEVEL_FIXED_COSTS[70], 1748);
    // 2047 is the largest codable level and the table's last index that the cost code may read.
    EXPECT_EQ(cost::LEVEL_FIXED_COSTS[2047], 7761);
}

TEST(Vp8Cost, Intra4ModeCosts) {
    // With DC both above and to the left, another DC costs only 40, while the other modes cost
    // over 1100.
    const std::array<std::uint16_t, 10> dcdc = {40, 1151, 1723, 1874, 2103, 2019, 1628, 1777, 2226, 2137};
    EXPECT_EQ(cost::INTRA4_MODE_COSTS[0][0], dcdc);
    std::uint16_t mx = 0;
    for (const auto& t : cost::INTRA4_MODE_COSTS)
        for (const auto& l : t)
            for (auto v : l) mx = std::max(mx, v);
    EXPECT_EQ(mx, 3672);
}

// Independent of the tree walk: emits the RFC 6386 token bits one by one and sums their costs.
std::uint32_t token_bits_cost(const Levels& lv, int first, int type, int ctx0) {
    const auto& bands = codecs::webp::native::vp8::coeff_bands;
    std::uint32_t c = 0;
    int ctx = ctx0;
    bool prev_zero = false;
    int last = -1;
    // Finds the last non-zero position, which decides where the end-of-block token goes.
    for (int n = first; n < 16; ++n)
        if (lv[static_cast<std::size_t>(n)] != 0) last = n;
    for (int n = first; n < 16; ++n) {
        const auto& p = PROBS[static_cast<std::size_t>(type)][bands[static_cast<std::size_t>(n)]]
                             [static_cast<std::size_t>(ctx)];
        // Charges one binary decision at a tree node, with the probabilities of the current
        // position and context.
        const auto b = [&](int node, int bit) { c += bit ? cost::bit1(p[node]) : cost::bit0(p[node]); };
        // An end-of-block cannot follow a zero token, so the bitstream leaves that decision out
        // and nothing may be charged for it.
        if (!prev_zero) {
            if (n > last) {
                b(0, 0);
                return c;
            }
            b(0, 1);
        }
        // The sign does not affect the tree path; its cost is part of the fixed cost added below.
        const int v = std::abs(lv[static_cast<std::size_t>(n)]);
        if (v == 0) {
            b(1, 0);
            prev_zero = true;
            ctx = 0;
            continue;
        }
        prev_zero = false;
        b(1, 1);
        if (v == 1) b(2, 0);
        else {
            b(2, 1);
            // Levels 2..4 have tokens of their own. Level 3 takes node 3 as 0, node 4 as 1 and
            // node 5 as 0; level 4 differs only in the last decision.
            if (v <= 4) {
                b(3, 0);
                if (v == 2) b(4, 0);
                else { b(4, 1); b(5, v == 4); }
            } else if (v <= 10) {
                // Two categories share this branch, 5..6 and 7..10, and node 7 separates them.
                b(3, 1); b(6, 0); b(7, v > 6);
            } else {
                b(3, 1); b(6, 1);
                // The four large categories are 11..18, 19..34, 35..66 and 67 upward. A level of
                // 40 takes node 8 as 1 and node 10 as 0.
                if (v <= 34) { b(8, 0); b(9, v > 18); }
                else { b(8, 1); b(10, v > 66); }
            }
        }
        c += cost::LEVEL_FIXED_COSTS[static_cast<std::size_t>(v)];
        // The next position's context depends on this magnitude: 0 after a zero, 1 after a one, 2
        // after anything larger.
        ctx = v == 1 ? 1 : 2;
    }
    // Reached when position 15 holds a level; the block is then full and needs no end-of-block.
    return c;
}

TEST(Vp8Cost, ResidualCostEdges) {
    Levels z{};
    // All zero: one end-of-block lookup, default type-3 probability of band 0, context 0.
    EXPECT_EQ(*cost::residual_cost(z, 0, 3, 0, PROBS), cost::bit0(PROBS[3][0][0][0]));
    Levels last{};
    last[15] = 1;  // no end-of-block after position 15
    EXPECT_EQ(*cost::residual_cost(last, 0, 3, 0, PROBS), token_bits_cost(last, 0, 3, 0));
    Levels a{}, b{};
    a[0] = 67;
    b[0] = -2047;
    const auto ca = *cost::residual_cost(a, 0, 2, 1, PROBS);
    const auto cb = *cost::residual_cost(b, 0, 2, 1, PROBS);
    // Both levels fall in the top category, so their tokens, contexts and end-of-block cost the
    // same. Only the fixed parts differ, 7761 - 1727 = 6034, and the sign of -2047 makes no
    // difference.
    EXPECT_EQ(cb - ca, cost::LEVEL_FIXED_COSTS[2047] - cost::LEVEL_FIXED_COSTS[67]);
}

TEST(Vp8Cost, ResidualCostMatchesTokenBits) {
    std::mt19937 rng(7);
    // Zero is listed three times so that runs of zeros are common; one draw in fifty is replaced
    // by anything up to 2047.
    const std::array<int, 9> mags = {0, 0, 0, 1, 2, 3, 4, 9, 40};
    for (int trial = 0; trial < 2000; ++trial) {
        Levels lv{};
        // Only the first 1 to 16 positions are filled, which covers both early ends of block and
        // full blocks.
        const int spread = 1 + trial % 16;
        for (int n = 0; n < spread; ++n) {
            int v = mags[rng() % mags.size()];
            if (rng() % 50 == 0) v = static_cast<int>(rng() % 2048);
            lv[static_cast<std::size_t>(n)] = static_cast<std::int16_t>(rng() & 1 ? -v : v);
        }
        const int type = trial % 4;
        // Type 0 is luma whose DC is coded elsewhere, so counting starts at position 1 and a level
        // drawn for position 0 must be ignored.
        const int first = type == 0 ? 1 : 0;
        const int ctx = (trial / 4) % 3;
        ASSERT_EQ(*cost::residual_cost(lv, first, type, ctx, PROBS), token_bits_cost(lv, first, type, ctx)) << trial;
    }
}

TEST(Vp8Cost, OutOfRangeArgumentsAreInternalErrors) {
    Levels lv{};
    // The valid ranges are types 0..3, contexts 0..2 and a first position of 0 or 1. Each call
    // breaks one of them.
    EXPECT_FALSE(cost::residual_cost(lv, 0, 4, 0, PROBS).has_value());
    EXPECT_FALSE(cost::residual_cost(lv, 0, 3, 3, PROBS).has_value());
    EXPECT_FALSE(cost::residual_cost(lv, 2, 3, 0, PROBS).has_value());
    // One past the largest codable level, which would read beyond the fixed-cost table.
    lv[3] = 2048;
    const auto r = cost::residual_cost(lv, 0, 3, 0, PROBS);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, codecs::error::CodecErrorKind::Internal);
}

TEST(Vp8Trellis, AllZeroBlockAndSentinel) {
    // This is 2^61 - 1, far enough below the 64-bit limit that costs can be added to it without
    // overflow.
    EXPECT_EQ(quant::TRELLIS_SENTINEL, 2305843009213693951);
    const auto mats = quant::libwebp_segment_matrices(19, -2, 0);
    Levels coef{}, levels{};
    // Stale levels must be overwritten even when the block turns out empty.
    levels.fill(5);
    const auto r = quant::trellis_quantize_block_with_control({&coef, &levels, &mats.y1, &PROBS, 0, 3, mats.lambda_trellis_i4});
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
    EXPECT_EQ(levels, Levels{});
    EXPECT_EQ(coef, Levels{});
    // A context of 3 is out of range, and the next call checks that a lambda of 0 is refused too.
    EXPECT_FALSE(quant::trellis_quantize_block_with_control({&coef, &levels, &mats.y1, &PROBS, 3, 3, 10}).has_value());
    EXPECT_FALSE(quant::trellis_quantize_block_with_control({&coef, &levels, &mats.y1, &PROBS, 0, 3, 0}).has_value());
}

TEST(Vp8Trellis, TypeZeroKeepsDc) {
    const auto mats = quant::libwebp_segment_matrices(30, -2, 0);
    Levels coef = {-777, 300, -200, 90, 60, 0, 0, 0, 45, 0, 0, 0, 0, 0, 0, 20};
    Levels levels{};
    // A marker value: for type 0 the quantiser must leave both the coefficient and the level at
    // position 0 untouched.
    levels[0] = 9;
    ASSERT_TRUE(*quant::trellis_quantize_block_with_control({&coef, &levels, &mats.y1, &PROBS, 1, 0, mats.lambda_trellis_i16}));
    EXPECT_EQ(coef[0], -777);
    EXPECT_EQ(levels[0], 9);
    EXPECT_NE(levels[1], 0);
    for (std::size_t n = 1; n < 16; ++n)
        EXPECT_EQ(coef[codecs::webp::native::vp8::zigzag[n]], levels[n] * mats.y1.q[codecs::webp::native::vp8::zigzag[n]]);
}

// Exhaustive over level choices of {level0, level0 + 1} per position and every early end: the
// trellis finds the cheapest path by the score it optimises.
TEST(Vp8Trellis, FindsTheBestPath) {
    const auto mats = quant::libwebp_segment_matrices(40, -2, 0);
    const auto& m = mats.y1;
    const auto& zz = codecs::webp::native::vp8::zigzag;
    const std::int32_t lambda = mats.lambda_trellis_i4;
    std::mt19937 rng(3);
    for (int trial = 0; trial < 40; ++trial) {
        Levels coef{};
        for (std::size_t n = 0; n < 5; ++n)
            coef[zz[n]] = static_cast<std::int16_t>(static_cast<int>(rng() % 200) - 100);
        // The quantiser overwrites its coefficients with dequantised values, so it works on a copy
        // and the scoring below still sees the originals.
        Levels work = coef, levels{};
        const bool nz = *quant::trellis_quantize_block_with_control({&work, &levels, &m, &PROBS, 0, 3, lambda});
        const auto score_of = [&](const Levels& lv) {
            std::int64_t d = 0;
            for (std::size_t n = 0; n < 16; ++n) {
                const std::size_t j = zz[n];
                const std::int64_t c0 = std::abs(coef[j]) + m.sharpen[j];
                // The distortion is measured against zeroing the coefficient, so a zero level adds
                // nothing. With c0 = 50 and a step of 20, level 2 leaves an error of 10 and
                // contributes 100 - 2500 = -2400 before weighting.
                const std::int64_t e = c0 - std::abs(lv[n]) * std::int64_t{m.q[j]};
                d += cost::TRELLIS_WEIGHTS[j] * (e * e - c0 * c0) * 256;
            }
            // The rate comes from residual_cost, which the token count above confirms
            // independently.
            return std::int64_t{*cost::residual_cost(lv, 0, 3, 0, PROBS)} * lambda + d;
        };
        // Positions past the threshold's last (+1) always end zero, so only the first six vary.
        std::int64_t best = score_of(Levels{});
        // Bit n of the mask chooses between the truncated level and the next one up at position n,
        // giving 64 combinations.
        for (int mask = 0; mask < 64; ++mask) {
            Levels lv{};
            bool ok = true;
            for (std::size_t n = 0; n < 6; ++n) {
                const std::size_t j = zz[n];
                const std::int64_t c0 = std::abs(coef[j]) + m.sharpen[j];
                const std::int32_t l0 = static_cast<std::int32_t>((c0 * m.iq[j]) >> 17);
                // Adding 0x10000, half of 2^17, rounds to nearest. A candidate above this is not
                // open to the trellis, so the combination is skipped.
                const std::int32_t mx = static_cast<std::int32_t>((c0 * m.iq[j] + 0x10000) >> 17);
                const std::int32_t l = l0 + ((mask >> n) & 1);
                if (l > mx) ok = false;
                lv[n] = static_cast<std::int16_t>(coef[j] < 0 ? -l : l);
            }
            // The trellis may also end early, zeroing the rest.
            for (std::size_t end = 0; ok && end <= 6; ++end) {
                // Keeps the first end levels and clears the rest; end = 0 is the empty block.
                Levels cut = lv;
                for (std::size_t n = end; n < 16; ++n) cut[n] = 0;
                best = std::min(best, score_of(cut));
            }
        }
        // Compares scores and not levels, because two different paths may cost the same.
        EXPECT_EQ(score_of(levels), best) << trial;
        EXPECT_EQ(nz, levels != Levels{}) << trial;
    }
}

TEST(Vp8Quantize, PlainRounding) {
    const auto mats = quant::libwebp_segment_matrices(19, -2, 0);
    Levels coef{}, levels{};
    coef[0] = 100;    // DC step 20: (100 x 6553 + 96 x 512) >> 17 = 5
    coef[1] = -10;    // AC step 23: at most zthresh 13, zeroed
    coef[4] = 32767;  // (32767 x 5698 + 110 x 512) >> 17 = 1424
    EXPECT_TRUE(quant::quantize_block(coef, levels, mats.y1));
    EXPECT_EQ(levels[0], 5);
    EXPECT_EQ(coef[0], 5 * mats.y1.q[0]);
    EXPECT_EQ(levels[1], 0);
    EXPECT_EQ(coef[1], 0);
    // Levels are stored in zigzag order and coefficients in raster order, so coefficient 4 appears
    // as level 2.
    EXPECT_EQ(levels[2], 1424);
    // The coefficient is replaced by its dequantised value, 32752, which still fits 16 bits.
    EXPECT_EQ(coef[4], 1424 * 23);
}

TEST(Vp8Cost, WeightedTransformAndScore) {
    std::array<std::uint8_t, 16> flat{}, ramp{};
    flat.fill(10);
    for (std::size_t i = 0; i < 16; ++i) ramp[i] = static_cast<std::uint8_t>(16 * (i % 4) + i / 4);
    // The sum of the sixteen pixels is 160 and the DC weight is 38.
    EXPECT_EQ(cost::weighted_transform(flat), 38u * 160);  // only the DC term
    EXPECT_EQ(*cost::weighted_transform_with_control(ramp, nullptr), cost::weighted_transform(ramp));
    EXPECT_EQ(cost::tdisto_4x4(cost::weighted_transform(flat), flat), 0u);
    // The measure is a difference of magnitudes, so swapping source and reconstruction must not
    // change it.
    EXPECT_EQ(cost::tdisto_4x4(cost::weighted_transform(ramp), flat),
              cost::tdisto_4x4(cost::weighted_transform(flat), ramp));
    codecs::error::WorkToken token;
    *token.cancel = true;
    EXPECT_FALSE(cost::weighted_transform_with_control(ramp, &token).has_value());

    cost::RdScore a{1, 2, 3, 4, 0, 0x1};
    a.set_score(5);
    // Rate is residual plus header bits, 3 + 4, times lambda 5; distortion is 1 + 2, times 256.
    // Together that is 35 + 768 = 803.
    EXPECT_EQ(a.score, (4u + 3u) * 5u + 256u * 3u);
    cost::RdScore b{10, 20, 30, 40, 100, 0x100};
    a += b;
    // Adding sums the scores as they stand, 803 + 100, without recomputing them from the totals,
    // and merges the nz bits.
    EXPECT_EQ(a, (cost::RdScore{11, 22, 33, 44, 35 + 768 + 100, 0x101}));
}

}  // namespace webp_vp8_rd_test
}  // namespace tarnwick::test
