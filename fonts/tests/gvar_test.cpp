// Glyph variation deltas.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "be_reader.hpp"
#include "font.hpp"
#include "test_util.hpp"
#include "tt/fvar.hpp"
#include "tt/gvar.hpp"
#include "tt/mod.hpp"

namespace glyphmill::tt::gvar {
namespace gvar_test {

using test::Be;
using test::Bytes;
using Points = std::vector<std::pair<std::int32_t, std::int32_t>>;

// Outlines at several locations equal fontTools' instancer, advances included.
TEST(Gvar, EqualsTheInstancerOnAGeneratedFont) {
    const Bytes font = test::read_fixture("tiny_gvar.ttf");
    const auto records = parse_table_directory_at(font, 0).value();
    const auto fvar = fvar::parse_fvar(*find_table_bytes(font, records, tag("fvar"))).value();
    const auto fd = test::font_data_from_sfnt(font);
    const auto gvar = parse_gvar(*find_table_bytes(font, records, tag("gvar")), fd->maxp.num_glyphs);
    ASSERT_TRUE(gvar.has_value()) << gvar.error().display();
    EXPECT_EQ(gvar->axis_count, 2);
    std::ifstream golden(test::fixture_path("tiny_gvar.expected"));
    std::map<int, Points> outlines;
    std::map<int, std::vector<std::uint16_t>> ends;
    std::string line;
    int locations = 0;
    while (std::getline(golden, line)) {
        std::istringstream in(line);
        std::string kind, word;
        int gid = 0;
        in >> kind;
        if (kind == "glyph") {
            in >> gid;
            bool in_ends = false;
            while (in >> word) {
                if (word == "ends") {
                    in_ends = true;
                } else if (in_ends) {
                    ends[gid].push_back(static_cast<std::uint16_t>(std::stoi(word)));
                } else {
                    int x = 0, y = 0;
                    std::sscanf(word.c_str(), "%d,%d", &x, &y);
                    outlines[gid].emplace_back(x * 65536, y * 65536);
                }
            }
            continue;
        }
        std::int32_t wght = 0, wdth = 0, advance = 0;
        in >> wght >> wdth >> gid >> advance;
        Points want;
        while (in >> word) {
            long long x = 0, y = 0;
            std::sscanf(word.c_str(), "%lld,%lld", &x, &y);
            want.emplace_back(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y));
        }
        const std::vector<std::int32_t> design = {wght * 65536, wdth * 65536};
        const auto coords = font::normalized_variation_coords_16_16_for_design_coords(&fvar, nullptr, design);
        const Points& original = outlines[gid];
        const GvarOutline outline{original, ends[gid]};
        const std::size_t count = original.size() + 4;
        const auto deltas = GvarTable::glyph_deltas_fixed_inner(*gvar, static_cast<std::uint16_t>(gid), count, coords, &outline);
        ASSERT_TRUE(deltas.has_value()) << line << ": " << deltas.error().display();
        Points have = original;
        std::int64_t phantom = 0;
        if (deltas->has_value()) {
            for (std::size_t i = 0; i < original.size(); ++i) {
                have[i].first += (**deltas)[i].first;
                have[i].second += (**deltas)[i].second;
            }
            phantom = std::int64_t{(**deltas)[original.size() + 1].first} - (**deltas)[original.size()].first;
        }
        EXPECT_EQ(have, want) << line;
        EXPECT_EQ(static_cast<std::int32_t>(std::floor(600.0 + static_cast<double>(phantom) / 65536.0 + 0.5)), advance) << line;
        ++locations;
    }
    EXPECT_EQ(locations, 6 * 4);
    // A glyph without variation data has none; so has a glyph index past the table.
    EXPECT_EQ(GvarTable::glyph_deltas_fixed_inner(*gvar, 3, 7, std::vector<std::int32_t>{0x8000, 0}, nullptr).value(),
              std::nullopt);
}

TEST(Gvar, ParseChecks) {
    const auto header = [](std::uint16_t major, std::uint16_t glyphs, std::uint16_t flags, std::uint32_t shared_offset,
                           std::uint16_t shared_count) {
        Be b;
        b.u16(major).u16(0).u16(1).u16(shared_count).u32(shared_offset).u16(glyphs).u16(flags).u32(0);
        return b;
    };
    EXPECT_EQ(parse_gvar(Bytes(19, 0), 0).error(), FontError::invalid_truetype_font("gvar table too short"));
    EXPECT_EQ(parse_gvar(header(2, 0, 0, 0, 0).zeros(2).out, 0).error(), FontError::invalid_table("unsupported gvar version"));
    EXPECT_EQ(parse_gvar(header(1, 1, 0, 0, 0).zeros(4).out, 2).error(), FontError::invalid_table("gvar glyph count mismatch"));
    EXPECT_EQ(parse_gvar(header(1, 0, 0, 22, 1).zeros(2).out, 0).error(), FontError::invalid_truetype_font("gvar i16 out of range"));
    EXPECT_EQ(parse_gvar(header(1, 1, 1, 0, 0).zeros(7).out, 1).error(),
              FontError::invalid_truetype_font("gvar offset array out of range"));
    // Offsets that go down are raised to the highest so far, and capped at the table end.
    Be b = header(1, 3, 0, 0, 0);
    b.u16(0).u16(4).u16(2).u16(500).zeros(8);
    const auto t = parse_gvar(b.out, 3).value();
    EXPECT_EQ(t.data_offset, 0u);  // the data array offset 0
    EXPECT_EQ(t.glyph_offsets, (std::vector<std::uint32_t>{0, 8, 8, static_cast<std::uint32_t>(b.size())}));
}

TEST(Gvar, PointNumbersAndPackedDeltas) {
    using P = std::vector<std::uint32_t>;
    EXPECT_EQ(read_point_numbers(Bytes{0}, 3).value(), (std::pair{P{0, 1, 2}, std::size_t{1}}));
    EXPECT_EQ(read_point_numbers(Bytes{0x80, 0}, 3).value(), (std::pair{P{}, std::size_t{2}}));
    // Two runs: bytes 2, 1 then words 300; the running sum carries over.
    EXPECT_EQ(read_point_numbers(Bytes{3, 1, 2, 1, 0x80, 0x01, 0x2C, 9}, 500).value(),
              (std::pair{P{2, 3, 303}, std::size_t{7}}));
    EXPECT_EQ(read_point_numbers(Bytes{}, 3).error().message, "gvar point run missing count");
    EXPECT_EQ(read_point_numbers(Bytes{0x81}, 3).error().message, "gvar point count truncated");
    EXPECT_EQ(read_point_numbers(Bytes{2}, 3).error().message, "gvar point run truncated");
    EXPECT_EQ(read_point_numbers(Bytes{2, 1, 5}, 3).error().message, "gvar point byte truncated");
    EXPECT_EQ(read_point_numbers(Bytes{1, 0x80, 0}, 3).error().message, "gvar u16 out of range");
    // The sum does not wrap at 16 bits.
    EXPECT_EQ(read_point_numbers(Bytes{2, 0x81, 0xFF, 0xFF, 0x00, 0x02}, 3).value().first, (P{0xFFFF, 0x10001}));

    using V = std::vector<std::int32_t>;
    EXPECT_EQ(read_packed_deltas(Bytes{}, 0).value(), (std::pair{V{}, std::size_t{0}}));
    EXPECT_EQ(read_packed_deltas(Bytes{0x81, 0x40, 0xFF, 0xFE, 0x01, 0x05, 0xFB}, 5).value(),
              (std::pair{V{0, 0, -2, 5, -5}, std::size_t{7}}));
    // A run longer than needed is cut without reading its remaining values.
    EXPECT_EQ(read_packed_deltas(Bytes{0x03, 7}, 1).value(), (std::pair{V{7}, std::size_t{2}}));
    EXPECT_EQ(read_packed_deltas(Bytes{}, 1).error().message, "gvar delta run truncated");
    EXPECT_EQ(read_packed_deltas(Bytes{0x40, 1}, 1).error().message, "gvar i16 out of range");
    EXPECT_EQ(read_packed_deltas(Bytes{0x01, 1}, 2).error().message, "gvar delta byte truncated");
}

TEST(Gvar, InterpolationRules) {
    // A square contour and a lone point; contour ends 3 and 4.
    const Points o = {{0, 0}, {0, 100 << 16}, {100 << 16, 100 << 16}, {100 << 16, 0}, {5 << 16, 5 << 16}};
    const std::vector<std::uint16_t> ends = {3, 4};
    std::vector<Delta> d(5, Delta{0, 0});
    // One touched point moves its whole contour.
    d[1] = {7 << 16, -3 << 16};
    interpolate_gvar_deltas(o, ends, std::vector<std::uint8_t>{0, 1, 0, 0, 0}, d, 5);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(d[i], (Delta{7 << 16, -3 << 16})) << i;
    EXPECT_EQ(d[4], (Delta{0, 0}));  // a contour without touched points stays
    // Two references at the same x with different x deltas leave x alone between them; y is
    // interpolated by position (point 1 lies between references 0 and 2 in y), with the
    // scale rounded to 16.16 first: 110/100 is 72090/65536, so 55.00305 rather than 55.
    std::vector<Delta> e(5, Delta{0, 0});
    const Points column = {{0, 0}, {0, 50 << 16}, {0, 100 << 16}, {9 << 16, 0}, {0, 0}};
    e[0] = {1 << 16, 0};
    e[2] = {3 << 16, 10 << 16};
    interpolate_gvar_segment(column, e, 1, 1, 0, 2);
    EXPECT_EQ(e[1], (Delta{0, 327700}));
    // Points outside the references' range take the nearer reference's delta.
    std::vector<Delta> f(5, Delta{0, 0});
    f[0] = {2 << 16, 0};
    f[1] = {4 << 16, 0};
    const Points row = {{10 << 16, 0}, {20 << 16, 0}, {5 << 16, 0}, {30 << 16, 0}, {15 << 16, 0}};
    interpolate_gvar_segment(row, f, 2, 4, 0, 1);
    EXPECT_EQ(f[2].first, 2 << 16);
    EXPECT_EQ(f[3].first, 4 << 16);
    EXPECT_EQ(f[4].first, (3 << 16) - 1);  // 12 + 0.2 x 10 at a scale of 13107/65536
    // Contour ends past the points, and references outside the lists, are cut rather than read.
    std::vector<Delta> g(2, Delta{0, 0});
    interpolate_gvar_deltas(Points{{0, 0}, {1, 1}}, std::vector<std::uint16_t>{60000}, std::vector<std::uint8_t>{1, 0}, g, 9);
    interpolate_gvar_segment(Points{{0, 0}}, g, 0, 5, 0, 7);
    EXPECT_EQ(g[1], g[0]);
}

// A hand-made glyph: header checks, the scalar's edges and damaged tuples.
Bytes gvar_one_glyph(const Bytes& glyph_data, std::uint16_t shared_count = 0, const Bytes& shared = {}) {
    Be b;
    const std::uint32_t shared_offset = 20 + 8;
    const std::uint32_t array = shared_offset + static_cast<std::uint32_t>(shared.size());
    b.u16(1).u16(0).u16(1).u16(shared_count).u32(shared_offset).u16(1).u16(1).u32(array);
    b.u32(0).u32(glyph_data.size());
    b.bytes(shared).bytes(glyph_data);
    return b.out;
}

TEST(Gvar, TuplesAndScalars) {
    // One tuple, embedded peak +1, intermediate absent; all points; deltas x = 10, y = -4 for 2 points.
    Be glyph;
    glyph.u16(1).u16(10).u16(6).u16(0x8000).u16(0x4000);
    glyph.u8(0x01).u8(10).u8(10).u8(0x01).u8(0xFC).u8(0xFC);
    const auto table = parse_gvar(gvar_one_glyph(glyph.out), 1).value();
    const auto at = [&](std::int32_t c) {
        return GvarTable::glyph_deltas_fixed_inner(table, 0, 2, std::vector<std::int32_t>{c}, nullptr).value();
    };
    EXPECT_EQ(at(0x10000)->at(0), (Delta{10 << 16, -4 << 16}));  // at the peak: factor 1
    EXPECT_EQ(at(0x8000)->at(1), (Delta{5 << 16, -2 << 16}));
    EXPECT_EQ(at(0)->at(0), (Delta{0, 0}));                        // coordinate 0: scalar 0
    EXPECT_EQ(at(-0x8000)->at(0), (Delta{0, 0}));                  // the other side of the peak
    EXPECT_EQ(at(0x3)->at(0), (Delta{30, -12}));                   // deltas stay in 16.16
    // Header errors.
    const auto fails = [](const Bytes& g, std::uint16_t shared = 0, const Bytes& tuples = {}) {
        const auto t = parse_gvar(gvar_one_glyph(g, shared, tuples), 1).value();
        return GvarTable::glyph_deltas_fixed_inner(t, 0, 2, std::vector<std::int32_t>{0x10000}, nullptr).error().message;
    };
    EXPECT_EQ(fails(Bytes{0, 2, 0, 4}), "gvar tuple headers out of range");
    EXPECT_EQ(fails(Bytes{0, 1, 0, 9, 0, 0, 0, 0}), "gvar tuple headers out of range");
    EXPECT_EQ(fails(Bytes{0, 1, 0, 8, 0, 0, 0x80, 0}), "gvar embedded peak tuple out of range");
    EXPECT_EQ(fails(Bytes{0, 1, 0, 8, 0, 0, 0x00, 1}, 1, Bytes{0x40, 0}), "gvar shared tuple index out of range");
    EXPECT_EQ(fails(Bytes{0, 1, 0, 8, 0, 0, 0x40, 0, 0, 0}, 1, Bytes{0x40, 0}), "gvar intermediate tuple out of range");
    // A tuple whose data runs past the glyph is skipped; the glyph still has its (zero) list.
    Be damaged;
    damaged.u16(1).u16(10).u16(60).u16(0x8000).u16(0x4000).u8(0x01).u8(10).u8(10);
    const auto t = parse_gvar(gvar_one_glyph(damaged.out), 1).value();
    EXPECT_EQ(GvarTable::glyph_deltas_fixed_inner(t, 0, 2, std::vector<std::int32_t>{0x10000}, nullptr).value(),
              (std::vector<Delta>{{0, 0}, {0, 0}}));
    // Short glyph data: none.
    const auto tiny = parse_gvar(gvar_one_glyph(Bytes{0, 0, 0}), 1).value();
    EXPECT_EQ(GvarTable::glyph_deltas_fixed_inner(tiny, 0, 2, std::vector<std::int32_t>{0x10000}, nullptr).value(),
              std::nullopt);
}

}  // namespace gvar_test
}  // namespace glyphmill::tt::gvar
