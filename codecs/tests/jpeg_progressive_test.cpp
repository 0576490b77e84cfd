// Progressive JPEG scan events: the DC and AC band rules, end-of-band runs, buffered correction
// bits and the limits that force them out; and the progression scripts.

#include <gtest/gtest.h>

#include <vector>

#include "codecs/jpeg/encode/progressive.hpp"
#include "tarnwick.hpp"

namespace jpeg_progressive_test {

using namespace tarnwick::codecs::jpeg::encode;

struct Ev {
    bool symbol;
    std::uint32_t value;
    unsigned count;  // bits events only
    bool operator==(const Ev&) const = default;
};

Ev S(std::uint32_t s) { return {true, s, 0}; }
Ev B(std::uint32_t v, unsigned n) { return {false, v & ((1u << n) - 1), n}; }

std::vector<Ev> plain(const ProgressiveEvents& events) {
    std::vector<Ev> out;
    for (const ProgressiveEvent& e : events) out.push_back(e.symbol ? S(e.value) : B(e.value, e.count));
    return out;
}

// A block with the given coefficients at zigzag positions.
Block zigzag_block(std::initializer_list<std::pair<unsigned, std::int16_t>> values) {
    Block b{};
    for (const auto& [k, v] : values) b[ZIGZAG[k]] = v;
    return b;
}

TEST(JpegProgressiveEvents, DcRules) {
    struct Case {
        std::uint8_t ah, al;
        std::int32_t dc;
        std::vector<Ev> want;
    };
    const Case cases[] = {
        {0, 1, -3, {S(2), B(1, 2)}},  // value -2: symbol 2, bits 01
        {0, 0, 0, {S(0)}},
        {0, 0, 5, {S(3), B(5, 3)}},
        {1, 0, -3, {B(1, 1)}},
        {1, 1, -3, {B(0, 1)}},  // -3 >> 1 = -2, even
    };
    for (const Case& c : cases) {
        ProgressiveEvents events;
        std::int32_t predictor = 0;
        dc_progressive_events(events, {{0}, 0, 0, c.ah, c.al}, predictor, 0, c.dc);
        EXPECT_EQ(plain(events), c.want) << c.dc << " Al " << int(c.al);
    }
}

TEST(JpegProgressiveEvents, AcFirstAndEndOfBandRuns) {
    const ProgressiveScan band{{0}, 1, 63, 0, 0};
    {
        ProgressiveEvents events;
        AcScanState state;
        ac_first_events(events, band, 0, zigzag_block({{1, -5}}), state);
        EXPECT_EQ(plain(events), (std::vector<Ev>{S(0x03), B(0b010, 3)}));
        EXPECT_EQ(state.eob_run, 1u);
        flush_progressive_eob(events, 0, state);
        EXPECT_EQ(plain(events), (std::vector<Ev>{S(0x03), B(0b010, 3), S(0x00)}));
    }
    {
        ProgressiveEvents events;
        AcScanState state;
        ac_first_events(events, {{0}, 1, 63, 0, 2}, 0, zigzag_block({{1, -3}}), state);  // |-3| >> 2 = 0
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(state.eob_run, 1u);
        for (int i = 0; i < 4; ++i) ac_first_events(events, band, 0, Block{}, state);
        flush_progressive_eob(events, 0, state);
        EXPECT_EQ(plain(events), (std::vector<Ev>{S(0x20), B(0b01, 2)}));  // a run of 5
    }
    {
        ProgressiveEvents events;
        AcScanState state;
        for (int i = 0; i < 32766; ++i) ac_first_events(events, band, 0, Block{}, state);
        EXPECT_TRUE(events.empty());
        ac_first_events(events, band, 0, Block{}, state);
        EXPECT_EQ(plain(events), (std::vector<Ev>{S(0xE0), B(0x3FFF, 14)}));
        EXPECT_EQ(state.eob_run, 0u);
    }
}

TEST(JpegProgressiveEvents, AcRefinement) {
    const ProgressiveScan refine{{0}, 1, 63, 1, 0};
    {
        // Twenty zeros, then a new 1: one ZRL, symbol 0x41 and the sign; the zeros after it
        // join the end-of-band run.
        ProgressiveEvents events;
        AcScanState state;
        ac_refine_events(events, refine, 0, zigzag_block({{21, 1}}), state);
        EXPECT_EQ(plain(events), (std::vector<Ev>{S(0xF0), S(0x41), B(1, 1)}));
        EXPECT_EQ(state.eob_run, 1u);
        EXPECT_TRUE(state.be.empty());
    }
    {
        // The last new coefficient, 17 zeros, then an older one of magnitude 3 at the band's end:
        // no ZRL past EOB, the correction bit is buffered and the block joins the run.
        ProgressiveEvents events;
        AcScanState state;
        ac_refine_events(events, refine, 0, zigzag_block({{45, -1}, {63, 3}}), state);
        EXPECT_EQ(plain(events), (std::vector<Ev>{S(0xF0), S(0xF0), S(0xC1), B(0, 1)}));
        EXPECT_EQ(state.eob_run, 1u);
        EXPECT_EQ(state.be, (std::vector<std::uint8_t>{1}));
    }
    {
        // Correction bits only: the run and BE grow until BE passes 937 bits.
        ProgressiveEvents events;
        AcScanState state;
        const Block b = zigzag_block({{1, 3}});
        for (int i = 0; i < 937; ++i) ac_refine_events(events, refine, 0, b, state);
        EXPECT_TRUE(events.empty());
        ac_refine_events(events, refine, 0, b, state);
        ASSERT_EQ(events.size(), 2u + 938u);
        EXPECT_EQ(plain(events)[0], S(0x90));             // run 938: EOB9
        EXPECT_EQ(plain(events)[1], B(938 - 512, 9));
        EXPECT_EQ(plain(events)[2], B(1, 1));
        EXPECT_EQ(state.eob_run, 0u);
        EXPECT_TRUE(state.be.empty());
    }
}

TEST(JpegProgressiveEvents, Scripts) {
    const auto ycc = default_progression_script(3);
    const auto gray = default_progression_script(1);
    ASSERT_EQ(ycc.size(), 10u);
    ASSERT_EQ(gray.size(), 6u);
    EXPECT_EQ(ycc[2].components, std::vector<std::uint8_t>{2});
    EXPECT_EQ(ycc[6].components, (std::vector<std::uint8_t>{0, 1, 2}));
    EXPECT_EQ(ycc[6].ah, 1);
    EXPECT_EQ(gray[3].ss, 1);
    EXPECT_EQ(gray[3].ah, 2);
    EXPECT_EQ(gray[3].al, 1);
}

// The writer's checkpoints: two per scan, one per block row, and one per 1024 blocks, coefficient
// positions examined, events and output bytes, the countdowns running on across scans.
TEST(JpegProgressiveWriter, Checkpoints) {
    // 4 x 4 zero blocks, one component: six scans of four block rows; the AC scans examine
    // 80, 928, 1008 and 1008 positions (crossing 1024 twice); blocks, events and bytes stay low.
    CompData c;
    c.blocks.assign(16, Block{});
    c.blocks_per_row = 4;
    c.block_rows = 4;
    c.component_id = 1;
    const std::vector<CompData> comps{c};
    tarnwick::codecs::error::WorkToken token;
    Bytes with_token, without;
    ASSERT_TRUE(encode_progressive_scans_exact(with_token, comps, 1, &token));
    encode_progressive_without_token(without, comps, 1);
    EXPECT_EQ(with_token, without);
    EXPECT_EQ(*token.progress, 6u * (2 + 4) + 2);

    // 80 x 40 blocks of noise: the 1024 countdowns of blocks, events and bytes all fire; a budget
    // of exactly the checkpoints used passes and one fewer fails.
    CompData n = c;
    n.blocks_per_row = 80;
    n.block_rows = 40;
    n.blocks.assign(3200, Block{});
    std::uint32_t seed = 1;
    for (Block& b : n.blocks)
        for (std::size_t k = 0; k < 64; k += 1 + (seed >> 29)) {
            seed = seed * 1103515245 + 12345;
            b[ZIGZAG[k]] = static_cast<std::int16_t>(static_cast<int>((seed >> 16) % 61) - 30);
        }
    const std::vector<CompData> noisy{n};
    tarnwick::codecs::error::WorkToken count;
    Bytes full;
    ASSERT_TRUE(encode_progressive_scans_exact(full, noisy, 1, &count));
    const std::uint64_t used = *count.progress;
    // Rows, blocks and positions alone; events and bytes add more.
    EXPECT_GT(used, 6u * (2 + 40) + 6u * 3200 / 1024 + 3200u * (5 + 58 + 63 + 63) / 1024);
    auto exact = tarnwick::work_budget_token(used, tarnwick::types::error::ResourceLimit::EncodeWorkUnits);
    Bytes again;
    ASSERT_TRUE(encode_progressive_scans_exact(again, noisy, 1, &*exact));
    EXPECT_EQ(again, full);
    auto short_budget = tarnwick::work_budget_token(used - 1, tarnwick::types::error::ResourceLimit::EncodeWorkUnits);
    Bytes cut;
    const auto r = encode_progressive_scans_exact(cut, noisy, 1, &*short_budget);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, tarnwick::codecs::error::CodecErrorKind::WorkBudgetExceeded);
}

}  // namespace jpeg_progressive_test
