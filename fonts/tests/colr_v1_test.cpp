// COLR version 1 paint graphs on crafted tables.

#include <gtest/gtest.h>

#include "ffi/colr_v1.hpp"
#include "test_util.hpp"

namespace glyphmill::test {
namespace colr_v1_test {

using namespace ffi::handles;
using Kind = ColrV1PaintKind;

// A COLR v1 table: header, base glyph list of (glyph, paint position in `paints`), the
// layer list of paint positions, then the paints block and an optional clip list.
struct Colr {
    std::vector<std::pair<std::uint16_t, std::uint32_t>> base;
    std::vector<std::uint32_t> layers;
    Bytes paints;
    Bytes clip;  // the clip list, empty for none
    Bytes build() const {
        const std::uint32_t base_at = 34;
        const std::uint32_t layer_at = base_at + 4 + 6 * static_cast<std::uint32_t>(base.size());
        const std::uint32_t paints_at = layer_at + 4 + 4 * static_cast<std::uint32_t>(layers.size());
        const std::uint32_t clip_at = paints_at + static_cast<std::uint32_t>(paints.size());
        Be b;
        b.u16(1).zeros(12).u32(base_at).u32(layers.empty() ? 0 : layer_at).u32(clip.empty() ? 0 : clip_at).u32(0).u32(0);
        b.u32(static_cast<std::uint32_t>(base.size()));
        for (const auto& [g, p] : base) b.u16(g).u32(p + paints_at - base_at);
        b.u32(static_cast<std::uint32_t>(layers.size()));
        for (const auto p : layers) b.u32(p + paints_at - layer_at);
        return b.bytes(paints).bytes(clip).out;
    }
};

ColrV1Data parse(const Colr& c) {
    auto d = parse_colr_v1_table(c.build(), 0);
    EXPECT_TRUE(d.has_value());
    return d.value_or(ColrV1Data{});
}

TEST(ColrV1, BaseGlyphsAndSimplePaints) {
    Colr c;
    Be p;
    p.u8(2).u16(5).u16(0x4000);                     // 0: solid 5
    p.u8(2).u16(6).u16(0x2000);                     // 5: solid 6
    p.u8(3).u16(1).u16(0).u32(0);                   // 10: variable solid
    p.u8(20).u24(5).u16(0x2000);                    // 19: scale uniform 0.5 of paint 24
    p.u8(11).u16(9);                                // 25: colr glyph 9
    c.paints = p.out;
    c.base = {{7, 0}, {1, 10}, {2, 5000}, {7, 5}, {3, 19}};
    const auto d = parse(c);
    ASSERT_EQ(d.paints.size(), 4U);
    EXPECT_EQ(d.paints.at(7).kind, Kind::Solid);
    EXPECT_EQ(d.paints.at(7).palette_index, 6);  // the later record wins
    EXPECT_EQ(d.paints.at(1).kind, Kind::Unsupported);
    EXPECT_EQ(d.paints.at(1).format, 3);
    EXPECT_EQ(d.paints.at(2).kind, Kind::Unsupported);
    EXPECT_EQ(d.paints.at(2).format, 255);
    // The child offset 5 lands on the scale's own last byte, 0x00: an unsupported child is kept.
    const auto& scale = d.paints.at(3);
    EXPECT_EQ(scale.kind, Kind::Scale);
    ASSERT_EQ(scale.children.size(), 1U);
    EXPECT_EQ(scale.children[0].kind, Kind::Unsupported);
    EXPECT_EQ(scale.children[0].format, 0);
}

TEST(ColrV1, ScaleRadiiAndTransforms) {
    Colr c;
    Be p;
    p.u8(20).u24(6).u16(0x2000).u8(11).u16(9);      // 0: scale uniform 0.5 of a colr glyph at 6
    // 9: radial gradient with colour line at 9 + 16, radii 0x7FFF and 0x8000
    p.u8(6).u24(16).u16(1).u16(2).u16(0x7FFF).u16(3).u16(0xFFFF).u16(0x8000);
    p.u8(1).u16(1).u16(0x4000).u16(3).u16(0);  // colour line: repeat, 1 stop
    // 34: translate of a colr glyph
    p.u8(14).u24(8).u16(10).u16(0xFFF6).u8(11).u16(4);
    // 45: rotate 26 whose centre y is cut off by the end of the table (its child overlaps the centre)
    p.u8(26).u24(6).u16(0x1000).u8(11).u16(2);
    c.paints = p.out;
    c.base = {{1, 0}, {2, 9}, {3, 34}, {4, 45}};
    const auto d = parse(c);
    const auto& s = d.paints.at(1);
    ASSERT_EQ(s.kind, Kind::Scale);
    EXPECT_EQ(s.values[0], 0x8000);
    EXPECT_EQ(s.values[1], 0x8000);
    ASSERT_EQ(s.children.size(), 1U);
    EXPECT_EQ(s.children[0].kind, Kind::ColrGlyph);
    EXPECT_EQ(s.children[0].glyph_id, 9);

    const auto& r = d.paints.at(2);
    ASSERT_EQ(r.kind, Kind::RadialGradient);
    EXPECT_EQ(r.values, (std::array<std::int64_t, 6>{0x10000, 0x20000, 0x30000, -0x10000, 0x7FFF0000, 0x7FFFFFFF}));
    ASSERT_TRUE(r.color_line.has_value());
    EXPECT_EQ(r.color_line->extend, 1);
    EXPECT_EQ(r.color_line->stops, (std::vector<ColrV1ColorStop>{{0x10000, 3, 0, false, 0}}));

    const auto& t = d.paints.at(3);
    ASSERT_EQ(t.kind, Kind::Translate);
    EXPECT_EQ(t.values[0], 10);
    EXPECT_EQ(t.values[1], -10);

    EXPECT_EQ(d.paints.at(4).kind, Kind::UnreadableTransform);
    EXPECT_EQ(d.paints.at(4).format, 26);
}

// Walks single-child or single-layer paints down from `p`, returning the levels of `kind`
// and the first paint of another kind.
std::pair<int, const ColrV1Paint*> walk(const ColrV1Paint& p, Kind kind) {
    int n = 0;
    const ColrV1Paint* at = &p;
    while (at->kind == kind && !at->children.empty()) {
        ++n;
        at = &at->children[0];
    }
    return {n, at};
}

TEST(ColrV1, LayerDepthAndForwardChainLimits) {
    // Layer i is ColrLayers over layer i + 1; the base paint is ColrLayers over layer 0.
    Colr layers;
    Be p;
    p.u8(1).u8(1).u32(0);
    for (std::uint32_t i = 0; i < 40; ++i) {
        layers.layers.push_back(static_cast<std::uint32_t>(p.size()));
        p.u8(1).u8(1).u32(i + 1);
    }
    p.u8(11).u16(0);
    layers.layers.push_back(static_cast<std::uint32_t>(p.size()) - 3);
    layers.paints = p.out;
    layers.base = {{1, 0}};
    const auto d = parse(layers);
    const auto [levels, last] = walk(d.paints.at(1), Kind::ColrLayers);
    EXPECT_EQ(levels, 32);  // depths 0 to 31 keep their layer
    EXPECT_EQ(last->kind, Kind::Unsupported);
    EXPECT_EQ(last->format, 1);

    // 3000 translates, each the parent of the next: the chain stops at the cap instead of
    // recursing once per paint.
    Colr chain;
    Be q;
    for (int i = 0; i < 3000; ++i) q.u8(14).u24(8).u16(1).u16(1);
    q.u8(11).u16(0);
    chain.paints = q.out;
    chain.base = {{1, 0}};
    const auto e = parse(chain);
    const auto [translates, end] = walk(e.paints.at(1), Kind::Translate);
    EXPECT_EQ(translates, static_cast<int>(COLR_MAX_CHAIN));
    EXPECT_EQ(end->kind, Kind::Unsupported);
    EXPECT_EQ(end->format, 14);
}

std::size_t count_paints(const ColrV1Paint& p) {
    std::size_t n = 1;
    for (const auto& c : p.children) n += count_paints(c);
    return n;
}

TEST(ColrV1, SharedLayersCannotExplode) {
    // Level i is ColrLayers over two layers that are both level i + 1: 2^32 paints unbounded.
    Colr c;
    Be p;
    for (std::uint32_t i = 0; i < 32; ++i) {
        c.layers.push_back(static_cast<std::uint32_t>(p.size()) + 6);
        c.layers.push_back(static_cast<std::uint32_t>(p.size()) + 6);
        p.u8(1).u8(2).u32(2 * i);
    }
    p.u8(11).u16(0);
    c.paints = p.out;
    c.base = {{1, 0}};
    const auto d = parse(c);
    EXPECT_LE(count_paints(d.paints.at(1)), std::size_t{COLR_MAX_PAINTS} * 2);
}

TEST(ColrV1, ClipListsAndTableFailures) {
    Colr c;
    c.paints = Be().u8(11).u16(0).out;
    c.base = {{1, 0}};
    // Two boxes: format 1, then format 2 whose index lies past the end of the table.
    c.clip = Be().u8(1).u32(2).u16(1).u16(3).u24(19).u16(4).u16(4).u24(28).u8(1).u16(1).u16(2).u16(3).u16(4)
                 .u8(2).u16(0xFFFF).u16(0).u16(9).u16(9).u16(0).out;
    const auto d = parse(c);
    ASSERT_EQ(d.clip_boxes.size(), 2U);
    EXPECT_EQ(d.clip_boxes[0], (ColrV1ClipBox{1, 3, 1, 2, 3, 4, false, 0, false}));
    EXPECT_EQ(d.clip_boxes[1], (ColrV1ClipBox{4, 4, -1, 0, 9, 9, true, 0, true}));

    Colr bad = c;
    bad.clip[19] = 3;  // clip box format 3
    EXPECT_FALSE(parse_colr_v1_table(bad.build(), 0).has_value());
    Bytes v0 = c.build();
    v0[1] = 0;
    EXPECT_FALSE(parse_colr_v1_table(v0, 0).has_value());
    EXPECT_FALSE(parse_colr_v1_table(Bytes(25, 0), 0).has_value());
    EXPECT_EQ(read_i32_be(Bytes{0xFF, 0xFF, 0xFF, 0xFE}, 0), -2);
    EXPECT_FALSE(read_i32_be(Bytes{0xFF, 0xFF, 0xFF, 0xFE}, 1).has_value());
}

}  // namespace colr_v1_test
}  // namespace glyphmill::test
