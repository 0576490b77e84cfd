// The lossy WebP encoder's 4x4 predictions and mode search.

#include <gtest/gtest.h>

#include <random>

#include "codecs/webp/encode/vp8/intra4.hpp"
#include "codecs/webp/encode/vp8/quant.hpp"
#include "codecs/webp/native/vp8.hpp"

namespace tarnwick::test {
namespace webp_vp8_intra4_test {

namespace vp8 = codecs::webp::encode::vp8;
namespace i4 = vp8::intra4;
namespace dec = codecs::webp::native::vp8;
const auto& PROBS = dec::default_coeff_probs;

// Encoder mode numbers to the decoder's.
constexpr std::array<dec::SubBlockMode, 10> TO_DECODER = {
    dec::SubBlockMode::B_DC_PRED, dec::SubBlockMode::B_TM_PRED, dec::SubBlockMode::B_VE_PRED,
    dec::SubBlockMode::B_HE_PRED, dec::SubBlockMode::B_RD_PRED, dec::SubBlockMode::B_VR_PRED,
    dec::SubBlockMode::B_LD_PRED, dec::SubBlockMode::B_VL_PRED, dec::SubBlockMode::B_HD_PRED,
    dec::SubBlockMode::B_HU_PRED};

TEST(Vp8Intra4, PredictionsEqualTheDecoders) {
    std::mt19937 rng(17);
    for (int trial = 0; trial < 300; ++trial) {
        std::array<std::uint8_t, 8> top{};
        std::array<std::uint8_t, 4> left{};
        for (auto& v : top) v = static_cast<std::uint8_t>(trial < 20 ? 255 * (rng() & 1) : rng());
        for (auto& v : left) v = static_cast<std::uint8_t>(trial < 20 ? 255 * (rng() & 1) : rng());
        const auto corner = static_cast<std::uint8_t>(rng());
        for (std::uint8_t m = 0; m < 10; ++m) {
            constexpr std::size_t S = dec::LUMA_WORK_STRIDE;
            std::array<std::uint8_t, 6 * S> area{};
            std::uint8_t* at = area.data() + S + 1;
            for (std::size_t k = 0; k < 8; ++k) at[k - S] = top[k];
            for (std::size_t k = 0; k < 4; ++k) at[k * S - 1] = left[k];
            at[-static_cast<std::ptrdiff_t>(S) - 1] = corner;
            dec::predict_luma_subblock(at, TO_DECODER[m]);
            const auto p = i4::predict(m, top, left, corner);
            for (std::size_t r = 0; r < 4; ++r)
                for (std::size_t c = 0; c < 4; ++c) ASSERT_EQ(p[4 * r + c], at[r * S + c]) << trial << " mode " << int(m);
        }
    }
}

TEST(Vp8Intra4, FirstBlockDefaults) {
    std::array<std::uint8_t, 8> top{};
    std::array<std::uint8_t, 4> left{};
    top.fill(127);
    left.fill(129);
    const auto dc = i4::predict(0, top, left, 127);
    const auto ve = i4::predict(2, top, left, 127);
    EXPECT_TRUE(std::all_of(dc.begin(), dc.end(), [](auto v) { return v == 128; }));
    EXPECT_TRUE(std::all_of(ve.begin(), ve.end(), [](auto v) { return v == 127; }));
    EXPECT_EQ(i4::predict(10, top, left, 127), dc);
}

i4::Inputs inputs(const std::uint8_t* src, const vp8::encoder::SegmentMatrices& m, std::uint8_t method) {
    i4::Inputs in{};
    in.source = src;
    in.top.fill(127);
    in.left.fill(129);
    in.corner = 127;
    in.matrices = &m;
    in.probs = &PROBS;
    in.method = method;
    return in;
}

// The candidate's totals follow from its blocks: header bits are 211 plus each block's mode cost in
// the context of the modes chosen above and to the left; nz bits mark blocks with levels.
TEST(Vp8Intra4, SearchTotalsAndContexts) {
    const auto m = vp8::quant::libwebp_segment_matrices(25, -2, 0);
    std::mt19937 rng(8);
    std::array<std::uint8_t, 256> src{};
    for (std::size_t i = 0; i < 256; ++i) src[i] = static_cast<std::uint8_t>((i % 16) * 9 + (rng() % 24));
    for (std::uint8_t method : {0, 4}) {
        for (bool trellis : {false, true}) {
            auto in = inputs(src.data(), m, method);
            in.trellis = trellis;
            in.top_modes = {1, 2, 3, 4};
            const auto c = *i4::search(in);
            std::uint32_t h = i4::SIGNALLING_COST, nz = 0;
            for (std::size_t b = 0; b < 16; ++b) {
                const std::size_t i = b / 4, j = b % 4;
                const std::uint8_t above = i == 0 ? in.top_modes[j] : c.sub_modes[b - 4];
                const std::uint8_t left = j == 0 ? in.left_modes[i] : c.sub_modes[b - 1];
                h += vp8::cost::INTRA4_MODE_COSTS[above][left][c.sub_modes[b]];
                if (c.y_levels[b] != std::array<std::int16_t, 16>{}) nz |= 1u << b;
            }
            EXPECT_EQ(c.rd.header_bits, h) << int(method);
            EXPECT_EQ(c.rd.nz, nz);
            EXPECT_GT(c.rd.distortion, 0u);
            const std::uint64_t score = std::uint64_t(m.lambda_mode) * (c.rd.residual_bits + c.rd.header_bits) +
                                        256 * std::uint64_t(c.rd.distortion + c.rd.spectral_distortion);
            EXPECT_EQ(c.rd.score, score);
            // With a token the checkpointed steps give the same candidate.
            codecs::error::WorkToken token;
            in.token = &token;
            const auto t = *i4::search(in);
            EXPECT_EQ(t.sub_modes, c.sub_modes);
            EXPECT_EQ(t.rd, c.rd);
            *token.cancel = true;
            EXPECT_FALSE(i4::search(in).has_value());
        }
    }
}

// Without a token the search skips a mode once its score can no longer beat the block's best;
// with one every mode runs whole. Both choose the same candidate, over sources from flat to noise,
// quantisers from fine to coarse, with and without trellis quantisation.
TEST(Vp8Intra4, PruningKeepsTheCandidate) {
    std::mt19937 rng(12);
    for (int trial = 0; trial < 18; ++trial) {
        const auto m = vp8::quant::libwebp_segment_matrices(static_cast<std::uint8_t>(7 * trial + 2), -2, 0);
        const int spread = trial % 3 == 0 ? 256 : trial % 3 == 1 ? 16 : 2;
        std::array<std::uint8_t, 256> src{};
        for (std::size_t i = 0; i < 256; ++i)
            src[i] = static_cast<std::uint8_t>((i % 16) * 7 + (i / 16) * 3 + static_cast<int>(rng() % spread));
        auto in = inputs(src.data(), m, 4);
        in.trellis = trial % 2 == 1;
        in.top_nz = {1, 0, 1, 0};
        in.left_modes = {2, 0, 9, 4};
        const auto pruned = *i4::search(in);
        codecs::error::WorkToken token;
        in.token = &token;
        const auto whole = *i4::search(in);
        EXPECT_EQ(pruned.sub_modes, whole.sub_modes) << trial;
        EXPECT_EQ(pruned.y_levels, whole.y_levels) << trial;
        EXPECT_EQ(pruned.reconstruction, whole.reconstruction) << trial;
        EXPECT_EQ(pruned.rd, whole.rd) << trial;
    }
}

// A bound above the whole score changes nothing; one at or below it stops the search with a
// score that has reached it, after fewer blocks when the bound is low.
TEST(Vp8Intra4, SearchGivesUpAtTheBound) {
    const auto m = vp8::quant::libwebp_segment_matrices(25, -2, 0);
    std::mt19937 rng(9);
    std::array<std::uint8_t, 256> src{};
    for (auto& v : src) v = static_cast<std::uint8_t>(rng() % 256);
    auto in = inputs(src.data(), m, 4);
    const auto whole = *i4::search(in);
    in.give_up_at = whole.rd.score + 1;
    const auto above = *i4::search(in);
    EXPECT_EQ(above.sub_modes, whole.sub_modes);
    EXPECT_EQ(above.rd, whole.rd);
    for (const std::uint64_t bound : {whole.rd.score, whole.rd.score / 4}) {
        in.give_up_at = bound;
        const auto stopped = *i4::search(in);
        EXPECT_GE(stopped.rd.score, bound);
        EXPECT_LE(stopped.rd.score, whole.rd.score);
    }
    in.give_up_at = whole.rd.score / 4;
    EXPECT_LT(i4::search(in)->rd.header_bits, whole.rd.header_bits);  // stopped before the last block
}

TEST(Vp8Intra4, FlatSourceAndPenalty) {
    EXPECT_EQ(i4::SIGNALLING_COST, 211u);
    EXPECT_EQ(i4::FLATNESS_PENALTY, 140u);
    const auto m = vp8::quant::libwebp_segment_matrices(19, -2, 0);
    std::array<std::uint8_t, 256> src{};
    src.fill(128);
    // DC everywhere: row 0 predicts 128 exactly; block (1, 0) sees 128 above and the default 129 to
    // its left, predicts 129, and the error of 1 (too small to code) spreads along rows 1..3 through
    // the reconstructions: 12 blocks x 16 pixels.
    const auto c = *i4::search(inputs(src.data(), m, 4));
    EXPECT_EQ(c.sub_modes, (std::array<std::uint8_t, 16>{}));
    EXPECT_EQ(c.rd.distortion, 192u);
    EXPECT_EQ(c.reconstruction[16 * 4], 129);
    EXPECT_EQ(c.reconstruction[16 * 3 + 15], 128);
    EXPECT_EQ(c.rd.header_bits, 211u + 16 * vp8::cost::INTRA4_MODE_COSTS[0][0][0]);
    EXPECT_EQ(c.rd.residual_bits, 16 * vp8::cost::bit0(PROBS[3][0][0][0]));
    auto bad = inputs(src.data(), m, 4);
    bad.top_modes[0] = 10;
    EXPECT_FALSE(i4::search(bad).has_value());
}

}  // namespace webp_vp8_intra4_test
}  // namespace tarnwick::test
