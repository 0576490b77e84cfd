// Progressive JPEG scan events: the DC and AC band rules, end-of-band runs, buffered correction
// bits and the limits that force them out; and the progression scripts.

#include <gtest/gtest.h>

#include <vector>

#include "codecs/jpeg/encode/progressive.hpp"

namespace {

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

}  // namespace
