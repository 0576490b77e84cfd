// The lossy WebP encoder's macroblock analysis: edges, the two analysis predictions, the
// coefficient histogram, clustering, segment parameters and segment merging.

#include <gtest/gtest.h>

#include <random>

#include "codecs/webp/encode/vp8/analysis.hpp"
#include "codecs/webp/native/vp8.hpp"

namespace tarnwick::test {
namespace webp_vp8_analysis_test {

namespace an = codecs::webp::encode::vp8::analysis;
namespace enc = codecs::webp::encode::vp8::encoder;
using codecs::webp::encode::vp8::frame::YuvPlanes;

// Chroma is quarter size (half the width, half the height), so w * h / 4 is exact only for even
// sizes; a 16 x 16 picture gets 256 luma and 64 + 64 chroma samples.
YuvPlanes flat_planes(std::size_t w, std::size_t h, std::uint8_t v) {
    YuvPlanes p;
    p.y.assign(w * h, v);
    p.u.assign(w * h / 4, v);
    p.v.assign(w * h / 4, v);
    return p;
}

TEST(Vp8Analysis, AllMidGreyMacroblock) {
    // One macroblock has neither a row above nor a column to its left, so both predictions fall
    // back to constants: 128 for DC and 129 for TrueMotion.
    const auto planes = flat_planes(16, 16, 128);
    for (std::uint8_t method : {0, 4}) {
        const auto a = an::analyze(planes, 16, 16, 80, method);
        ASSERT_TRUE(a.has_value());
        ASSERT_EQ(a->macroblocks.size(), 1u);
        // Luma alphas 0 (DC) and 2 (TrueMotion predicts 129); chroma 0 and 4; method 0 skips luma.
        EXPECT_EQ(a->macroblocks[0].alpha, method == 0 ? 254 : 252);
        // Mode and alpha are chosen in opposite directions: the mode is the prediction with the
        // smaller alpha (DC, 0), while uv_alpha keeps the larger one (4). With luma 2 and chroma
        // 4, the expected 252 equals 255 - ((3 x 2 + 4 + 2) >> 2); with luma 0 the same sum gives
        // 254.
        EXPECT_EQ(a->macroblocks[0].chroma_mode, 0);
        EXPECT_EQ(a->uv_alpha, 4);
        // A single macroblock leaves no spread between cluster centres, so the segments do not
        // differ and simplify_segments can fold all four into one.
        EXPECT_EQ(a->segment_alpha, (std::array<std::int32_t, 4>{}));
        EXPECT_EQ(a->segment_beta, (std::array<std::int32_t, 4>{}));
        auto params = an::segment_params(*a, 80);
        EXPECT_EQ(params.segments[0], (enc::SegmentQuant{19, 5}));
        EXPECT_EQ(an::simplify_segments(params), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
        EXPECT_EQ(params.count, 1u);
    }
}

TEST(Vp8Analysis, HistogramOfFlatResidual) {
    std::array<std::uint8_t, 256> src{}, dc{}, tm{};
    src.fill(128);
    dc.fill(128);
    tm.fill(129);
    an::CheckpointCounter counter;
    const an::HistogramJob j0{src.data(), dc.data(), 16}, j1{src.data(), tm.data(), 16};
    const auto h0 = *an::collect_histogram({&j0, 1}, counter);
    // A zero residual puts all 256 coefficients in bin 0, hence a largest count of 256 and a
    // highest occupied bin of 0.
    EXPECT_EQ(h0, (an::HistogramResult{256, 0}));
    EXPECT_EQ(an::histogram_alpha(h0), 0);
    const auto h1 = *an::collect_histogram({&j1, 1}, counter);
    // A residual of -1 everywhere leaves one small DC coefficient in each of the 16 blocks: 240
    // counts in bin 0 and 16 in bin 1. The expected 2 is 510 x 1 / 240 rounded down.
    EXPECT_EQ(an::histogram_alpha(h1), 2);
    // No jobs is valid input and gives the result {0, 1}, unlike the unsupported job size 4 below,
    // which gives no result.
    EXPECT_EQ(*an::collect_histogram({}, counter), (an::HistogramResult{0, 1}));
    const an::HistogramJob bad{src.data(), dc.data(), 4};
    EXPECT_FALSE(an::collect_histogram({&bad, 1}, counter).has_value());
}

TEST(Vp8Analysis, BoundaryAndPredictions) {
    // 32 x 32 plane, value 2 x row + column.
    std::vector<std::uint8_t> plane(32 * 32);
    // The largest sample is 2 x 31 + 31 = 93, so the cast never wraps.
    for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<std::uint8_t>(2 * (i / 32) + i % 32);
    std::array<std::uint8_t, 16> top{}, left{};
    const auto b00 = *an::fill_boundary({plane, 32, 32, 0, 0, 16}, top, left);
    EXPECT_EQ(b00, (an::Boundary{false, false, 127}));
    const auto p_dc = an::predict_luma(nullptr, nullptr, 127, 0);
    const auto p_tm = an::predict_luma(nullptr, nullptr, 127, 1);
    EXPECT_TRUE(std::all_of(p_dc.begin(), p_dc.end(), [](auto v) { return v == 128; }));
    EXPECT_TRUE(std::all_of(p_tm.begin(), p_tm.end(), [](auto v) { return v == 129; }));

    // First row, second column: only the left edge; TrueMotion is the horizontal prediction.
    const auto b10 = *an::fill_boundary({plane, 32, 32, 16, 0, 16}, top, left);
    EXPECT_EQ(b10, (an::Boundary{false, true, 127}));
    // The left edge comes from column 15, just before the block at x = 16; row 5 holds 25.
    EXPECT_EQ(left[5], 2 * 5 + 15);
    const auto h = an::predict_luma(nullptr, left.data(), b10.corner, 1);
    for (std::size_t r = 0; r < 16; ++r)
        for (std::size_t c = 0; c < 16; ++c) EXPECT_EQ(h[16 * r + c], left[r]);

    // Second row, first column: corner 129; the top row is clamped at the plane's right edge.
    const auto b01 = *an::fill_boundary({plane, 24, 32, 16, 16, 16}, top, left);
    // The same buffer is read here as a plane 24 wide, so the block at x = 16 has only 8 columns
    // inside it. top[7] is column 23, the last one, and top[8] to top[15] repeat it.
    EXPECT_EQ(b01, (an::Boundary{true, true, static_cast<std::uint8_t>(plane[15 * 24 + 15])}));
    EXPECT_EQ(top[7], plane[15 * 24 + 23]);
    EXPECT_EQ(top[15], plane[15 * 24 + 23]);
    const auto b_c = *an::fill_boundary({plane, 32, 32, 0, 16, 16}, top, left);
    EXPECT_EQ(b_c.corner, 129);
    const auto tm = an::predict_chroma_tm(top.data(), top.data(), 250);
    // top[0] is row 15, column 0, which is 30, so 2 x 30 - 250 = -190 must clamp to 0 instead of
    // wrapping in a byte.
    EXPECT_EQ(tm[0], std::clamp(2 * top[0] - 250, 0, 255));

    // x = 32 is the first position past the plane, and 17 is no supported block size.
    EXPECT_FALSE(an::fill_boundary({plane, 32, 32, 32, 0, 16}, top, left).has_value());
    EXPECT_FALSE(an::fill_boundary({plane, 32, 32, 0, 0, 17}, top, left).has_value());
}

// The analysis DC prediction agrees with the decoder's for every edge combination.
TEST(Vp8Analysis, DcEqualsDecoderPrediction) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 200; ++trial) {
        // The low three bits of the trial number choose the edges and the block size, so the 200
        // trials visit each of the 8 combinations 25 times.
        const bool above = trial & 1, has_left = trial & 2;
        const std::size_t n = trial & 4 ? 16 : 8;
        std::array<std::uint8_t, 16> top{}, left{};
        for (auto& v : top) v = static_cast<std::uint8_t>(rng());
        for (auto& v : left) v = static_cast<std::uint8_t>(rng());
        // The decoder predicts in place, so the area has an extra row 0 for the top edge and
        // column 0 for the left one, with a stride of n + 1. The block itself starts at (n + 1) +
        // 1.
        std::vector<std::uint8_t> area((n + 1) * (n + 1));
        for (std::size_t i = 0; i < n; ++i) {
            area[1 + i] = top[i];
            area[(1 + i) * (n + 1)] = left[i];
        }
        codecs::webp::native::vp8::predict_dcpred(area, n, n + 1, above, has_left);
        // DC prediction fills the block with one value, so comparing the first sample is enough.
        const std::uint8_t expect = area[(n + 1) + 1];
        const auto* t = above ? top.data() : nullptr;
        const auto* l = has_left ? left.data() : nullptr;
        const std::uint8_t got = n == 16 ? an::predict_luma(t, l, 0, 0)[0] : an::predict_chroma_dc(t, l)[0];
        ASSERT_EQ(got, expect) << trial;
    }
}

TEST(Vp8Analysis, FastAnalysisThreshold) {
    // A flat macroblock: m2 x T >= m^2 needs T >= 16, so only high qualities flag intra4.
    const auto planes = flat_planes(16, 16, 200);
    // With 16 equal block means d, m2 is 16 d^2 and m^2 is 256 d^2, which is where the limit of 16
    // comes from.
    EXPECT_EQ(an::analyze(planes, 16, 16, 100, 1)->macroblocks[0].intra4, 1);  // T = 17
    EXPECT_EQ(an::analyze(planes, 16, 16, 0, 1)->macroblocks[0].intra4, 0);    // T = 8
    EXPECT_EQ(an::analyze(planes, 16, 16, 100, 2)->macroblocks[0].intra4, 0);
    EXPECT_FALSE(an::analyze(planes, 16, 32, 80, 4).has_value());
    // 8 x 32 needs as many samples as the 16 x 16 planes hold, so it is the dimensions that are
    // refused, not the buffer sizes.
    EXPECT_FALSE(an::analyze(planes, 8, 32, 80, 4).has_value());
}

TEST(Vp8Analysis, ClusteringSeparatesBusyFromFlat) {
    // Left half flat, right half noise.
    const std::size_t w = 64, h = 32;
    auto planes = flat_planes(w, h, 100);
    // The standard fixes the output of mt19937 for a given seed, so the exact alphas below are
    // repeatable.
    std::mt19937 rng(5);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 32; x < w; ++x) planes.y[y * w + x] = static_cast<std::uint8_t>(rng());
    codecs::error::WorkToken token;
    const auto a = an::analyze(planes, w, h, 80, 4, &token);
    ASSERT_TRUE(a.has_value());
    const auto& mbs = a->macroblocks;
    ASSERT_EQ(mbs.size(), 8u);
    // Alphas 0 (x4), 178 (the flat top-left block against TrueMotion's 129) and 255 (x3): centres
    // start at 31, 95, 159, 223, move to 0, 95 (no members), 178, 255 and stay; mid 118.
    const std::array<int, 8> alpha = {178, 255, 0, 0, 255, 255, 0, 0}, segment = {2, 3, 0, 0, 3, 3, 0, 0};
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(mbs[i].alpha, alpha[i]) << i;
        EXPECT_EQ(mbs[i].segment, segment[i]) << i;
    }
    // Each value is the centre minus the mid, scaled by 255 / (255 - 0): 0 - 118 = -118, and 255 -
    // 118 = 137 is clamped to 127. The betas measure from the lowest centre instead, so here they
    // equal the centres.
    EXPECT_EQ(a->segment_alpha, (std::array<std::int32_t, 4>{-118, -23, 60, 127}));
    EXPECT_EQ(a->segment_beta, (std::array<std::int32_t, 4>{0, 95, 178, 255}));
    *token.cancel = true;
    // A cancelled token makes the analysis return no result, even though the same input succeeded
    // above.
    EXPECT_FALSE(an::analyze(planes, w, h, 80, 4, &token).has_value());
}

TEST(Vp8Segments, Params) {
    enc::AnalysisResult a;
    a.segment_alpha = {0, -127, 127, 0};
    a.segment_beta = {0, 0, 0, 255};
    a.uv_alpha = 64;
    auto p = an::segment_params(a, 80);
    // Quality 80 gives lin 0.6, and 127 x (1 - cube root of 0.6) = 19.9 truncates to 19. A
    // negative alpha raises the quantizer (27) and a positive one lowers it (11), while a high
    // beta weakens only the filter (5 to 2).
    EXPECT_EQ(p.segments[0], (enc::SegmentQuant{19, 5}));
    EXPECT_EQ(p.segments[1].quant, 27);
    EXPECT_EQ(p.segments[2].quant, 11);
    EXPECT_EQ(p.segments[3], (enc::SegmentQuant{19, 2}));
    EXPECT_EQ(p.dq_uv_dc, -2);
    EXPECT_EQ(p.dq_uv_ac, 0);
    a.uv_alpha = 0;
    p = an::segment_params(a, 0);
    EXPECT_EQ(p.segments[0], (enc::SegmentQuant{127, 63}));
    EXPECT_EQ(p.segments[3], (enc::SegmentQuant{127, 41}));
    EXPECT_EQ(p.dq_uv_ac, -4);
    a.uv_alpha = 200;
    p = an::segment_params(a, 100);
    // At quality 100 the base is 1, and any power of 1 is 1, so the alphas of -127 and 127 no
    // longer move the quantizer from 0.
    for (const auto& s : p.segments) EXPECT_EQ(s, (enc::SegmentQuant{0, 0}));
    EXPECT_EQ(p.dq_uv_ac, 6);
    // Quality 75 takes the second branch: lin 0.5.
    a.segment_alpha = {};
    EXPECT_EQ(an::segment_params(a, 75).segments[0].quant,
              static_cast<int>(127.0 * (1.0 - std::pow(0.5, 1.0 / 3.0))));
}

TEST(Vp8Segments, Simplify) {
    enc::SegmentParams p;
    p.segments = {{{10, 20}, {12, 22}, {10, 20}, {12, 22}}};
    // The returned map sends each old segment index to its new one; macroblock segment numbers
    // must go through it, because the table is compacted in place.
    EXPECT_EQ(an::simplify_segments(p), (std::array<std::uint8_t, 4>{0, 1, 0, 1}));
    EXPECT_EQ(p.count, 2u);
    // Slots past count repeat the last distinct entry.
    EXPECT_EQ(p.segments, (std::array<enc::SegmentQuant, 4>{{{10, 20}, {12, 22}, {12, 22}, {12, 22}}}));
    p = {};
    p.segments = {{{10, 20}, {10, 21}, {10, 20}, {9, 20}}};
    // Both fields must match for a merge: {10, 21} stays apart from {10, 20}, and old segment 3
    // moves down to slot 2.
    EXPECT_EQ(an::simplify_segments(p), (std::array<std::uint8_t, 4>{0, 1, 0, 2}));
    EXPECT_EQ(p.count, 3u);
    EXPECT_EQ(p.segments[2], (enc::SegmentQuant{9, 20}));
}

}  // namespace webp_vp8_analysis_test
}  // namespace tarnwick::test
