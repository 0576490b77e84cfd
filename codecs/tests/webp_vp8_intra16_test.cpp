// The lossy WebP encoder's 16x16 luma and chroma candidates: predictions, second-order
// transforms, evaluation, pre-pick and the choice among modes.

#include <gtest/gtest.h>

#include <random>

#include "codecs/webp/encode/vp8/intra16.hpp"
#include "codecs/webp/encode/vp8/quant.hpp"
#include "codecs/webp/native/transform.hpp"
#include "codecs/webp/native/vp8.hpp"

namespace tarnwick::test {
namespace webp_vp8_intra16_test {

namespace vp8 = codecs::webp::encode::vp8;
namespace i16 = vp8::intra16;
namespace uv = vp8::chroma;
// Coefficient probabilities indexed by block type, band, context and tree node. The inputs built
// here and the expected bit counts read the same table, so a cost mismatch points at the counting
// and not at differing probabilities.
const auto& PROBS = codecs::webp::native::vp8::default_coeff_probs;
using Levels = std::array<std::int16_t, 16>;

// Owns the samples around a macroblock. Luma reads sixteen from each side; the chroma tests pass
// the same object and compare against its first eight. The defaults describe a block with no
// neighbours.
struct Edges16 {
    std::array<std::uint8_t, 16> top{};
    std::array<std::uint8_t, 16> left{};
    // Hands out pointers into this object's own arrays, so the Edges16 must outlive the returned
    // value and any Inputs built from it. The tests call it again after changing the corner or the
    // flags.
    vp8::BlockEdges e() const { return {top.data(), left.data(), corner, has_top, has_left}; }
    std::uint8_t corner = 127;
    bool has_top = false;
    bool has_left = false;
};

// Border values VP8 prescribes at the picture's top left: 127 above and 129 to the left. Both
// availability flags stay false.
Edges16 first_macroblock() {
    Edges16 e;
    e.top.fill(127);
    e.left.fill(129);
    return e;
}

TEST(Vp8Intra16, FirstMacroblockPredictions) {
    const auto e = first_macroblock();
    // Expected fill per mode, in the order DC, TrueMotion, V, H. DC has no edge to average and
    // gives 128; TrueMotion gives 127 + 129 - 127 = 129; V copies 127 and H copies 129.
    const std::array<std::uint8_t, 4> luma = {128, 129, 127, 129};
    for (int mode = 0; mode < 4; ++mode) {
        const auto p = i16::predict(mode, e.e());
        EXPECT_TRUE(std::all_of(p.begin(), p.end(), [&](auto v) { return v == luma[mode]; })) << mode;
        const auto c = uv::predict(mode, e.e());
        EXPECT_TRUE(std::all_of(c.begin(), c.end(), [&](auto v) { return v == luma[mode]; })) << mode;
    }
    // A mode number outside 0..3 yields the H prediction instead of failing; evaluate, in
    // contrast, rejects such a mode.
    EXPECT_EQ(i16::predict(7, e.e()), i16::predict(3, e.e()));
}

TEST(Vp8Intra16, PredictionsMatchTheirRules) {
    std::mt19937 rng(9);
    Edges16 e;
    for (auto& v : e.top) v = static_cast<std::uint8_t>(rng());
    for (auto& v : e.left) v = static_cast<std::uint8_t>(rng());
    e.corner = 200;
    // With both flags set the predictors must use the random samples above and not the
    // picture-border rules.
    e.has_top = e.has_left = true;
    const auto tm = i16::predict(1, e.e());
    const auto ve = i16::predict(2, e.e());
    const auto he = i16::predict(3, e.e());
    const auto tm8 = uv::predict(1, e.e());
    for (std::size_t y = 0; y < 16; ++y)
        for (std::size_t x = 0; x < 16; ++x) {
            EXPECT_EQ(tm[16 * y + x], std::clamp(e.top[x] + e.left[y] - 200, 0, 255));
            EXPECT_EQ(ve[16 * y + x], e.top[x]);
            EXPECT_EQ(he[16 * y + x], e.left[y]);
            if (x < 8 && y < 8) {
                EXPECT_EQ(tm8[8 * y + x], std::clamp(e.top[x] + e.left[y] - 200, 0, 255));
            }
        }
    // Both ends of the clamp, at the extremes of the edges.
    e.top = {0, 255, 0, 255, 255, 0, 0, 255, 1, 254, 0, 255, 0, 255, 128, 127};
    // Paired with the top row these reach sums outside a byte: 255 + 255 - 0 = 510 must clamp to
    // 255, and 0 + 0 - 255 = -255 to 0. Corner 128 adds results that need no clamp, such as 1 +
    // 255 - 128 = 128.
    e.left = {255, 0, 255, 0, 0, 255, 1, 254, 0, 255, 0, 255, 0, 255, 0, 255};
    for (const std::uint8_t corner : {0, 255, 128}) {
        e.corner = corner;
        const auto t16 = i16::predict(1, e.e());
        const auto t8 = uv::predict(1, e.e());
        for (std::size_t y = 0; y < 16; ++y)
            for (std::size_t x = 0; x < 16; ++x) {
                const int want = std::clamp(e.top[x] + e.left[y] - corner, 0, 255);
                EXPECT_EQ(t16[16 * y + x], want);
                if (x < 8 && y < 8) {
                    EXPECT_EQ(t8[8 * y + x], want);
                }
            }
    }
    e.corner = 200;
    // DC against the decoder's for every edge combination and both sizes.
    for (int k = 0; k < 8; ++k) {
        // The bits of k pick the case: bit 0 the top edge, bit 1 the left edge, bit 2 the size.
        // For example k = 5 is a 16x16 block with only its top edge.
        e.has_top = k & 1;
        e.has_left = k & 2;
        const std::size_t n = k & 4 ? 16 : 8;
        // The decoder predicts in place, so the block gets one border row above and one border
        // column to its left. The stride is n + 1 and the first predicted pixel sits at index n +
        // 2.
        std::vector<std::uint8_t> area((n + 1) * (n + 1));
        for (std::size_t i = 0; i < n; ++i) {
            area[1 + i] = e.top[i];
            area[(1 + i) * (n + 1)] = e.left[i];
        }
        codecs::webp::native::vp8::predict_dcpred(area, n, n + 1, e.has_top, e.has_left);
        // A DC prediction is one value for the whole block, so comparing the first pixel of each
        // is enough.
        const auto got = n == 16 ? i16::predict(0, e.e())[0] : uv::predict(0, e.e())[0];
        EXPECT_EQ(got, area[n + 2]) << k;
    }
}

TEST(Vp8Intra16, InverseWhtIsTheDecoders) {
    std::mt19937 rng(4);
    for (int t = 0; t < 100; ++t) {
        std::array<std::int16_t, 16> in{};
        std::array<std::int32_t, 16> in32{}, out32{};
        // Both arrays receive the same value in -2000..2000; only the width differs, because the
        // decoder's transform takes 32-bit input.
        for (std::size_t i = 0; i < 16; ++i) in32[i] = in[i] = static_cast<std::int16_t>(static_cast<int>(rng() % 4001) - 2000);
        codecs::webp::native::transform::iwht4x4(in32, out32);
        const auto out = i16::inverse_wht(in);
        for (std::size_t i = 0; i < 16; ++i) ASSERT_EQ(out[i], out32[i]) << t;
    }
    std::array<std::int16_t, 16> dc{};
    dc.fill(80);
    const auto f = i16::forward_wht(dc);
    // The forward transform scales the sum by one half: 16 x 80 = 1280 becomes 640. A constant
    // block has no other frequency, so the remaining outputs are zero.
    EXPECT_EQ(f[0], 640);
    EXPECT_TRUE(std::all_of(f.begin() + 1, f.end(), [](auto v) { return v == 0; }));
}

TEST(Vp8Intra16, PrePickScores) {
    // With zero distortion only the mode's own cost is left. 70278 is 106 x 663, where 663 is the
    // header cost that evaluate reports for DC. Modes 1 and 3 cost the same, which is what makes
    // the tie tested further down possible.
    EXPECT_EQ(i16::prepick_score(0, 0), 70278u);
    EXPECT_EQ(i16::prepick_score(1, 0), 97414u);
    EXPECT_EQ(i16::prepick_score(2, 0), 92432u);
    EXPECT_EQ(i16::prepick_score(3, 0), 97414u);
    // A distortion of 2^40 does not fit the 32-bit score, so it must saturate; a wrapped value
    // could look like the best mode.
    EXPECT_EQ(i16::prepick_score(0, std::uint64_t{1} << 40), UINT32_MAX);
}

// Inputs with all neighbour contexts zero and trellis off. The source, the edges and the matrices
// are passed by address, so the caller keeps them alive while the result is in use.
i16::Inputs luma_inputs(const std::uint8_t* src, const Edges16& e, const vp8::encoder::SegmentMatrices& m) {
    return {src, e.e(), &m, &PROBS, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, false};
}

TEST(Vp8Intra16, FlatBlockEqualToItsPrediction) {
    const auto m = vp8::quant::libwebp_segment_matrices(19, -2, 0);
    const auto e = first_macroblock();
    std::array<std::uint8_t, 256> src{};
    src.fill(128);
    // Without edges DC predicts 128, which is the source itself, so the residual and both
    // distortion terms are zero.
    const auto c = *i16::evaluate(0, luma_inputs(src.data(), e, m));
    EXPECT_EQ(c.rd.distortion, 0u);
    EXPECT_EQ(c.rd.spectral_distortion, 0u);
    EXPECT_EQ(c.rd.nz, 0u);
    EXPECT_EQ(c.reconstruction, src);
    // Seventeen empty blocks, every context 0.
    EXPECT_EQ(c.rd.residual_bits, vp8::cost::bit0(PROBS[1][0][0][0]) + 16 * vp8::cost::bit0(PROBS[0][1][0][0]));
    EXPECT_EQ(c.rd.header_bits, 663u);
    // With no distortion the score is the rate alone: lambda times the residual bits plus the 663
    // header bits.
    EXPECT_EQ(c.rd.score, std::uint64_t(m.lambda_i16) * (c.rd.residual_bits + 663));
    EXPECT_EQ(i16::select(luma_inputs(src.data(), e, m), 4)->mode, 0);
    // Only modes 0..3 exist for 16x16 luma; 4 is refused and not mapped to a neighbouring mode.
    EXPECT_FALSE(i16::evaluate(4, luma_inputs(src.data(), e, m)).has_value());
}

// Without a top edge TrueMotion equals H; equal scores keep the earlier mode (TM), both in the
// pre-pick and in the full evaluation.
TEST(Vp8Intra16, TiesKeepTheEarlierMode) {
    const auto m = vp8::quant::libwebp_segment_matrices(30, -2, 0);
    auto e = first_macroblock();
    e.has_left = true;
    // The rows run from 40 to 190, so H differs clearly from DC and V, while TrueMotion without a
    // top edge repeats H exactly.
    for (std::size_t i = 0; i < 16; ++i) e.left[i] = static_cast<std::uint8_t>(40 + 10 * i);
    const auto src = i16::predict(3, e.e());
    EXPECT_EQ(i16::predict(1, e.e()), src);
    const auto in = luma_inputs(src.data(), e, m);
    EXPECT_EQ(i16::prepick(in), 1);
    const auto tm = *i16::evaluate(1, in), he = *i16::evaluate(3, in);
    EXPECT_EQ(tm.rd.score, he.rd.score);
    EXPECT_EQ(i16::select(in, 4)->mode, 1);
    // Method 0 has to break the tie the same way as method 4, so both are checked.
    EXPECT_EQ(i16::select(in, 0)->mode, 1);
}

TEST(Vp8Intra16, ReconstructionAndContexts) {
    const auto m = vp8::quant::libwebp_segment_matrices(19, -2, 0);
    const auto e = first_macroblock();
    std::mt19937 rng(21);
    std::array<std::uint8_t, 256> src{};
    for (auto& v : src) v = static_cast<std::uint8_t>(rng());
    auto in = luma_inputs(src.data(), e, m);
    const auto plain = *i16::evaluate(0, in);
    // Bits 0..15 of nz mark the luma blocks and bit 24 the second-order block. Noise must set both
    // kinds, otherwise the context checks below would prove little.
    EXPECT_NE(plain.rd.nz & 0xFFFF, 0u);
    EXPECT_NE(plain.rd.nz & (1u << 24), 0u);
    // Residual bits: the second-order block then each block with the flags left by the previous ones.
    std::uint32_t bits = *vp8::cost::residual_cost(plain.y2_levels, 0, 1, 0, PROBS);
    std::array<int, 4> top{}, left{};
    for (std::size_t k = 0; k < 16; ++k) {
        // The DC of each luma block travels in the second-order block, so position 0 stays zero
        // here and the cost below starts at position 1.
        EXPECT_EQ(plain.y_levels[k][0], 0);
        // The context is the number of neighbours with levels, 0 to 2. Block k = 6 lies in column
        // 2, row 1, and adds the flags left by blocks 2 and 5.
        bits += *vp8::cost::residual_cost(plain.y_levels[k], 1, 0, top[k % 4] + left[k / 4], PROBS);
        top[k % 4] = left[k / 4] = std::any_of(plain.y_levels[k].begin() + 1, plain.y_levels[k].end(), [](auto v) { return v != 0; });
    }
    EXPECT_EQ(plain.rd.residual_bits, bits);
    in.trellis = true;
    const auto tr = *i16::evaluate(0, in);
    EXPECT_EQ(tr.y2_levels, plain.y2_levels);  // the second-order block is never trellis-quantised
    EXPECT_NE(tr.y_levels, plain.y_levels);
    // Each of the low sixteen bits must agree with the levels after trellis, not with the plain
    // quantiser's result, since later contexts are built from these bits.
    for (std::size_t k = 0; k < 16; ++k)
        EXPECT_EQ((tr.rd.nz >> k) & 1, (tr.y_levels[k] != Levels{}) ? 1u : 0u) << k;
    // A context counts at most two neighbours, so 3 must come back as an error.
    in.dc_ctx = 3;
    EXPECT_FALSE(i16::evaluate(0, in).has_value());
}

uv::Inputs chroma_inputs(const std::uint8_t* u, const std::uint8_t* v, const Edges16& e,
                         const vp8::encoder::SegmentMatrices& m, bool diffusion);

// The searches stop a mode once its score can no longer beat the best; what they choose is what
// evaluating every mode whole chooses (lowest score, ties to the earlier mode), candidate and all.
TEST(Vp8Intra16, SelectEqualsEvaluatingEveryMode) {
    std::mt19937 rng(31);
    for (int trial = 0; trial < 24; ++trial) {
        // The quantiser index runs from 3 to 118 in steps of 5, covering fine and coarse steps.
        const auto m = vp8::quant::libwebp_segment_matrices(static_cast<std::uint8_t>(5 * trial + 3), -2, 0);
        Edges16 e;
        for (auto& v : e.top) v = static_cast<std::uint8_t>(rng());
        for (auto& v : e.left) v = static_cast<std::uint8_t>(rng());
        e.corner = static_cast<std::uint8_t>(rng());
        e.has_top = e.has_left = true;
        std::array<std::uint8_t, 256> src{};
        std::array<std::uint8_t, 64> u{}, v{};
        const int spread = trial % 3 == 0 ? 256 : trial % 3 == 1 ? 12 : 1;  // noise, texture, flat
        // The source is the mean of the two edges plus noise centred on zero. It stays related to
        // the edges, so the modes compete closely when the spread is small; with spread 1 the
        // noise term is exactly 0.
        for (std::size_t i = 0; i < 256; ++i)
            src[i] = static_cast<std::uint8_t>(std::clamp<int>(e.top[i % 16] / 2 + e.left[i / 16] / 2 + static_cast<int>(rng() % spread) - spread / 2, 0, 255));
        for (std::size_t i = 0; i < 64; ++i) {
            u[i] = static_cast<std::uint8_t>(std::clamp<int>(e.top[i % 8] + static_cast<int>(rng() % spread) - spread / 2, 0, 255));
            v[i] = static_cast<std::uint8_t>(std::clamp<int>(e.left[i / 8] + static_cast<int>(rng() % spread) - spread / 2, 0, 255));
        }
        auto in = luma_inputs(src.data(), e, m);
        // Trellis runs on the odd trials and chroma diffusion on the even ones, so each is tested
        // both on and off.
        in.trellis = trial % 2 == 1;
        // Starting at mode 0 and replacing only on a strictly lower score gives ties to the
        // earlier mode, the same rule select has to follow.
        auto best = *i16::evaluate(0, in);
        for (int mode = 1; mode < 4; ++mode)
            if (auto c = *i16::evaluate(mode, in); c.rd.score < best.rd.score) best = c;
        const auto got = *i16::select(in, 4);
        EXPECT_EQ(got.mode, best.mode) << trial;
        EXPECT_EQ(got.rd, best.rd) << trial;
        EXPECT_EQ(got.y_levels, best.y_levels) << trial;
        EXPECT_EQ(got.y2_levels, best.y2_levels) << trial;
        EXPECT_EQ(got.reconstruction, best.reconstruction) << trial;

        const auto cin = chroma_inputs(u.data(), v.data(), e, m, trial % 2 == 0);
        auto best_uv = *uv::evaluate(0, cin);
        for (int mode = 1; mode < 4; ++mode)
            if (auto c = *uv::evaluate(mode, cin); c.rd.score < best_uv.rd.score) best_uv = c;
        // The last argument names the mode to use at method 0, as the flatness test below shows.
        // At method 4 the result must be the best of all four modes whatever is passed there.
        const auto got_uv = *uv::select(cin, 4, 0);
        EXPECT_EQ(got_uv.mode, best_uv.mode) << trial;
        EXPECT_EQ(got_uv.rd, best_uv.rd) << trial;
        EXPECT_EQ(got_uv.uv_levels, best_uv.uv_levels) << trial;
        EXPECT_EQ(got_uv.reconstruction_u, best_uv.reconstruction_u) << trial;
        EXPECT_EQ(got_uv.reconstruction_v, best_uv.reconstruction_v) << trial;
        EXPECT_EQ(got_uv.diffusion_errors, best_uv.diffusion_errors) << trial;
    }
}

uv::Inputs chroma_inputs(const std::uint8_t* u, const std::uint8_t* v, const Edges16& e,
                         const vp8::encoder::SegmentMatrices& m, bool diffusion) {
    // U and V share one set of edges. The empty braces give zero contexts and zero incoming
    // diffusion errors.
    return {u, v, e.e(), e.e(), &m, &PROBS, {}, {}, diffusion, {}, {}};
}

TEST(Vp8Chroma, FlatnessPenaltyAndDiffusion) {
    const auto m = vp8::quant::libwebp_segment_matrices(19, -2, 0);
    const auto e = first_macroblock();
    std::array<std::uint8_t, 64> u{}, v{};
    u.fill(140);
    v.fill(100);
    // V predicts 127 here, leaving residuals of 13 in U and -27 in V; DC predicts 128, leaving 12
    // and -28. Each residual is constant over its plane, so only DC coefficients can appear.
    const auto in = chroma_inputs(u.data(), v.data(), e, m, false);
    const auto dc = *uv::evaluate(0, in);
    const auto ve = *uv::evaluate(2, in);
    // Flat planes leave no AC levels: V pays 1120, DC never does.
    std::uint32_t bits = 0;
    for (const auto& b : ve.uv_levels) EXPECT_TRUE(std::all_of(b.begin() + 1, b.end(), [](auto x) { return x == 0; }));
    std::array<int, 4> top{}, left{};
    for (std::size_t b = 0; b < 8; ++b) {
        // Blocks 0..3 are U and 4..7 are V, with separate context columns and rows for each plane.
        // Block 6 maps to column 2, row 3, the lower left of V.
        const std::size_t col = 2 * (b / 4) + b % 2, row = 2 * (b / 4) + (b % 4) / 2;
        bits += *vp8::cost::residual_cost(ve.uv_levels[b], 0, 2, top[col] + left[row], PROBS);
        top[col] = left[row] = ve.uv_levels[b][0] != 0;
    }
    // The penalty is counted inside the residual bits, so it must be added to the sum of the token
    // costs before comparing.
    EXPECT_EQ(ve.rd.residual_bits, bits + uv::FLATNESS_PENALTY);
    EXPECT_EQ(uv::FLATNESS_PENALTY, 8u * 140);
    EXPECT_EQ(ve.rd.header_bits, 439u);
    EXPECT_EQ(dc.rd.header_bits, 302u);
    // With diffusion off the errors are reported as zero even though quantising loses something.
    EXPECT_EQ(dc.diffusion_errors, (std::array<std::int8_t, 6>{}));
    EXPECT_EQ(ve.diffusion_errors, (std::array<std::int8_t, 6>{}));
    // Method 0 takes the mode passed in and does not search.
    EXPECT_EQ(uv::select(in, 0, 1)->mode, 1);

    // Diffusion on: the DC errors come back halved; with zero incoming errors the first block's
    // coefficient is plain-quantised.
    auto ind = chroma_inputs(u.data(), v.data(), e, m, true);
    const auto d = *uv::evaluate(0, ind);
    EXPECT_NE(d.diffusion_errors, (std::array<std::int8_t, 6>{}));
    // Only the incoming errors differ from the previous evaluation, so changed levels show that
    // they feed into the quantiser.
    ind.top_errors = {40, -40, 10, 0};
    ind.left_errors = {-20, 20, 0, 5};
    EXPECT_NE(uv::evaluate(0, ind)->uv_levels, d.uv_levels);
}

}  // namespace webp_vp8_intra16_test
}  // namespace tarnwick::test
