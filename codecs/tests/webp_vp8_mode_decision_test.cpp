// The lossy WebP encoder's macroblock mode decision: the loop, the luma choice, the contexts carried
// between macroblocks and the chroma error diffusion.

#include <gtest/gtest.h>

#include <random>

#include "codecs/webp/encode/vp8/analysis.hpp"
#include "codecs/webp/encode/vp8/mode_decision.hpp"

namespace tarnwick::test {
namespace webp_vp8_mode_decision_test {

namespace vp8 = codecs::webp::encode::vp8;
namespace fr = vp8::frame;
using fr::YuvPlanes;

// Builds planes that are the same on each run for a given seed. Width and height must be even for
// the quarter-size chroma to fit. The luma ramp stays within a byte for the widths used: at 64 the
// largest value is 63 x 3 + 39 = 228.
YuvPlanes noisy_planes(std::size_t w, std::size_t h, unsigned seed) {
    std::mt19937 rng(seed);
    YuvPlanes p;
    p.y.resize(w * h);
    p.u.resize(w * h / 4);
    p.v.resize(w * h / 4);
    for (std::size_t i = 0; i < p.y.size(); ++i) p.y[i] = static_cast<std::uint8_t>((i % w) * 3 + rng() % 40);
    for (std::size_t i = 0; i < p.u.size(); ++i) p.u[i] = static_cast<std::uint8_t>(90 + (i % 7) * 5 + rng() % 9);
    for (std::size_t i = 0; i < p.v.size(); ++i) p.v[i] = static_cast<std::uint8_t>(160 - (i % 5) * 6 + rng() % 9);
    return p;
}

// Runs the analysis first, because its segments and mode flags are input to the decision, and
// passes its error on. The analysis gets the quality cut to a whole number, the decision gets it
// as given. The token reaches only the decision.
Result<std::vector<fr::MacroblockResult>> run(const YuvPlanes& p, std::size_t w, std::size_t h, std::uint8_t method,
                                              double quality, const codecs::error::WorkToken* token = nullptr) {
    auto a = vp8::analysis::analyze(p, w, h, static_cast<std::uint8_t>(quality), method);
    if (!a) return std::unexpected(a.error());
    fr::ModeDecisionOptions o;
    o.quality = quality;
    o.method = method;
    o.token = token;
    return fr::select_frame(p, w, h, *a, o);
}

TEST(Vp8ModeDecision, CarryNz) {
    // An intra4 macroblock passes the second-order bit from above on and keeps left_dc_nz.
    const auto c4 = fr::carry_nz(0x0000'8008u, 1u << 24, 1, true);
    // Bits 3 and 15 are the macroblock's own; bit 24 comes from the word above.
    EXPECT_EQ(c4.nz, (1u << 24) | 0x8008u);
    EXPECT_EQ(c4.left_dc_nz, 1);
    const auto c16 = fr::carry_nz(0x01FF'FFFFu, 0, 0, false);
    // Only blocks that border a later macroblock survive: the right column and bottom row of luma
    // (bits 3, 7, 11 and 12..15) and three of the four blocks in each chroma plane. Bits 16 and
    // 20, the upper left chroma blocks, are dropped.
    EXPECT_EQ(c16.nz, 0x01EE'F888u);
    EXPECT_EQ(c16.left_dc_nz, 1);
    // An intra4 macroblock's own bit 24 is ignored. The bit is replaced by the one from above,
    // which is clear here.
    EXPECT_EQ(fr::carry_nz(0x0100'0000u, 0, 1, true).nz, 0u);
}

TEST(Vp8ModeDecision, RecordsAndLumaChoice) {
    const auto p = noisy_planes(48, 32, 1);
    for (std::uint8_t method : {0, 1, 2, 4}) {
        const auto r = run(p, 48, 32, method, 75);
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->size(), 6u);
        // Repeats the analysis with the arguments run used, so its segments and flags can be
        // compared with the records.
        auto a = *vp8::analysis::analyze(p, 48, 32, 75, method);
        for (std::size_t i = 0; i < 6; ++i) {
            const auto& mb = (*r)[i];
            EXPECT_EQ(mb.x, i % 3);
            EXPECT_EQ(mb.y, i / 3);
            EXPECT_EQ(mb.segment, a.macroblocks[i].segment);
            // Values 0..3 are the 16x16 modes and 4 stands for intra4.
            EXPECT_LE(mb.luma_mode, 4);
            // Methods 0 and 1 follow the analysis' intra4 flag, whatever the scores.
            if (method <= 1) {
                EXPECT_EQ(mb.luma_mode == 4, a.macroblocks[i].intra4 == 1) << i;
            }
            if (method == 0) {
                EXPECT_EQ(mb.chroma_mode, a.macroblocks[i].chroma_mode) << i;
            }
            if (mb.luma_mode == 4) {
                // Intra4 has no second-order block, so nothing may be set from bit 24 up.
                EXPECT_EQ(mb.nz >> 24, 0u);
            }
        }
        // Forcing the flags flips the type.
        for (auto& mb : a.macroblocks) mb.intra4 = 1;
        // Method 0 obeys the flags without weighing scores, so setting them all must make each
        // macroblock intra4.
        fr::ModeDecisionOptions o;
        o.quality = 75;
        o.method = 0;
        const auto forced = *fr::select_frame(p, 48, 32, a, o);
        for (const auto& mb : forced) EXPECT_EQ(mb.luma_mode, 4);
    }
}

TEST(Vp8ModeDecision, ErrorDiffusionOnlyForMethods3To6BelowQuality98) {
    const auto p = noisy_planes(64, 32, 2);
    const auto any_errors = [](const std::vector<fr::MacroblockResult>& r) {
        return std::any_of(r.begin(), r.end(), [](const auto& mb) { return mb.diffusion_errors != std::array<std::int8_t, 6>{}; });
    };
    const auto q98 = *run(p, 64, 32, 4, 98);
    EXPECT_FALSE(any_errors(q98));
    const auto m2 = *run(p, 64, 32, 2, 90);
    const auto m3 = *run(p, 64, 32, 3, 90);
    EXPECT_TRUE(any_errors(m2));  // computed, but not carried
    // The first macroblock sees no incoming errors either way; later ones differ once carried.
    EXPECT_EQ(m2[0].uv_levels, m3[0].uv_levels);
    EXPECT_EQ(m2[0].diffusion_errors, m3[0].diffusion_errors);
    bool differs = false;
    // Starts at 1 because the first macroblock was just shown to be equal.
    for (std::size_t i = 1; i < m2.size(); ++i)
        differs = differs || m2[i].uv_levels != m3[i].uv_levels || m2[i].diffusion_errors != m3[i].diffusion_errors;
    EXPECT_TRUE(differs);
}

TEST(Vp8ModeDecision, EdgesAndErrors) {
    const YuvPlanes empty;
    // A frame of no size is a success with no records, not an error.
    EXPECT_TRUE(fr::select_frame(empty, 0, 0, {}, {})->empty());
    const auto p = noisy_planes(16, 16, 3);
    auto a = *vp8::analysis::analyze(p, 16, 16, 80, 4);
    // The planes and the analysis cover 16x16 only, so a height of 32 must be refused before
    // anything is read past their end.
    EXPECT_FALSE(fr::select_frame(p, 16, 32, a, {}).has_value());
    // There are four segments, 0..3, so 4 would index past the last one's matrices.
    a.macroblocks[0].segment = 4;
    EXPECT_FALSE(fr::select_frame(p, 16, 16, a, {}).has_value());
    codecs::error::WorkToken token;
    *token.cancel = true;
    EXPECT_FALSE(run(p, 16, 16, 4, 80, &token).has_value());
    // The chroma block extraction.
    std::vector<std::uint8_t> plane(16 * 16);
    // Each pixel holds its own index, so a wrong offset or stride shows up directly in the values.
    for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<std::uint8_t>(i);
    const auto b = fr::extract_8(plane, 16, 1, 1);
    // Chroma block (1, 1) starts at row 8, column 8, which is index 136, and ends at the plane's
    // last pixel.
    EXPECT_EQ(b[0], 8 * 16 + 8);
    EXPECT_EQ(b[63], 255);
}

}  // namespace webp_vp8_mode_decision_test
}  // namespace tarnwick::test
