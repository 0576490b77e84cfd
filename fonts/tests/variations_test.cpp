// Variation axes, avar, coordinate conversion and the PostScript names of named instances.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "be_reader.hpp"
#include "font.hpp"
#include "test_util.hpp"
#include "tt/avar.hpp"
#include "tt/fvar.hpp"
#include "tt/mod.hpp"

namespace glyphmill::font {
namespace variations_test {

using test::Be;
using test::Bytes;
using tt::avar::AvarTable;
using tt::fvar::FvarTable;

// Checks how variation tables turn a chosen design location into normalized coordinates and into
// an instance name. Two builders write small fvar and avar tables as bytes; the tests parse them,
// or first damage a byte at a fixed offset, so those offsets hold just as long as the builders
// keep their layout. Design values are in 16.16 units, with ONE as 1.0, and are scaled against the
// fvar axes before an avar map bends them. The last test follows the same path, names included,
// against stored results for two fixture fonts.
constexpr std::int32_t ONE = 0x10000;

// An fvar with the axes (min, default, max in whole units) and instances of whole units.
Bytes fvar_bytes(const std::vector<std::array<std::int32_t, 3>>& axes, const std::vector<std::vector<std::int32_t>>& instances,
                 bool ps_ids, std::uint16_t ps_id = 0x0101) {
    Be b;
    // An instance record is 4 bytes of ids and flags, 4 per axis and 2 more for a PostScript name
    // id: one axis without the id gives 8.
    const std::uint16_t size = static_cast<std::uint16_t>(4 * axes.size() + (ps_ids ? 6 : 4));
    // Eight 16-bit fields make a 16-byte header, which is why the axis offset is 16. The failure
    // cases patch it by position: axis count in bytes 8-9, axis size in 10-11, instance count in
    // 12-13, instance size in 14-15.
    b.u16(1).u16(0).u16(16).u16(2).u16(axes.size()).u16(20).u16(instances.size()).u16(size);
    // Each axis takes 20 bytes, matching the size in the header. All axes share one tag and name
    // id, so tests tell them apart by position.
    for (const auto& a : axes) b.tag("wght").u32(a[0] * ONE).u32(a[1] * ONE).u32(a[2] * ONE).u16(0).u16(256);
    for (const auto& inst : instances) {
        // Name id 257 is what the naming test later supplies a "Bold" record for.
        b.u16(257).u16(0);
        for (std::int32_t c : inst) b.u32(static_cast<std::uint32_t>(c * ONE));
        if (ps_ids) b.u16(ps_id);
    }
    return b.out;
}

TEST(Fvar, ChecksAndRecords) {
    const auto t = tt::fvar::parse_fvar(fvar_bytes({{100, 400, 900}, {50, 100, 200}}, {{700, 100}}, true)).value();
    EXPECT_EQ(t.axis_count, 2);
    EXPECT_EQ(t.instance_count, 1);
    EXPECT_EQ(t.axes[0], (tt::fvar::FvarAxis{0x77676874, 100 * ONE, 400 * ONE, 900 * ONE, 0, 256}));
    EXPECT_EQ(t.instances[0].coordinates, (std::vector<std::int32_t>{700 * ONE, 100 * ONE}));
    EXPECT_EQ(t.instances[0].postscript_name_id, 0x0101);
    EXPECT_EQ(t.instances[0].subfamily_name_id, 257);
    // Two ways to have no PostScript name id: the record is too short to hold one, or it holds
    // 0xFFFF.
    EXPECT_EQ(tt::fvar::parse_fvar(fvar_bytes({{0, 1, 2}}, {{1}}, false)).value().instances[0].postscript_name_id,
              std::nullopt);
    EXPECT_EQ(tt::fvar::parse_fvar(fvar_bytes({{0, 1, 2}}, {{1}}, true, 0xFFFF)).value().instances[0].postscript_name_id,
              std::nullopt);
    // One way to damage a valid table, with the exact message the parser must give for it.
    struct Case {
        const char* name;
        std::function<void(Bytes&)> patch;
        const char* message;
    };
    // The table being patched is 16 + 20 + 8 = 44 bytes long, so dropping one byte cuts into the
    // instance. With 0x3FFF axes an instance record would need 4 * 16383 + 4 = 65536 bytes, one
    // more than its 16-bit size field can express.
    const std::vector<Case> cases = {
        {"short", [](Bytes& b) { b.resize(19); }, "fvar table too short (need 20 bytes)"},
        {"version", [](Bytes& b) { b[3] = 1; }, "unsupported fvar version"},
        {"no_axes", [](Bytes& b) { b[9] = 0; }, "invalid fvar axis count"},
        {"axis_size", [](Bytes& b) { b[11] = 24; }, "invalid fvar axis size"},
        {"instance_size", [](Bytes& b) { b[15] = 9; }, "invalid fvar instance size"},
        {"instance_count", [](Bytes& b) { b[12] = 0x7F; b[13] = 0; }, "invalid fvar instance count"},
        {"instances_short", [](Bytes& b) { b.pop_back(); }, "fvar instance array too short"},
        {"axis_count_3fff", [](Bytes& b) { b[8] = 0x3F; b[9] = 0xFF; }, "invalid fvar axis count"},
    };
    for (const auto& c : cases) {
        // Built anew for each case so that one patch does not carry over into the next.
        Bytes b = fvar_bytes({{0, 1, 2}}, {{1}}, false);
        c.patch(b);
        EXPECT_EQ(tt::fvar::parse_fvar(b).error(), FontError::invalid_truetype_font(c.message)) << c.name;
    }
}

// Writes an 8-byte header, then for each axis a pair count and its pairs. The axis count is the
// number of maps, so a mismatch is tested by passing another count to the parser.
Bytes avar_bytes(const std::vector<std::vector<std::pair<std::int16_t, std::int16_t>>>& maps, std::uint32_t version = 0x10000) {
    Be b;
    b.u32(version).u16(0).u16(maps.size());
    for (const auto& m : maps) {
        b.u16(m.size());
        for (auto [from, to] : m) b.u16(static_cast<std::uint16_t>(from)).u16(static_cast<std::uint16_t>(to));
    }
    return b.out;
}

TEST(Avar, ChecksAndMapping) {
    // Reads the error directly, so it may be given just tables that the parser refuses.
    const auto fail = [](const Bytes& b, std::uint16_t axes) { return tt::avar::parse_avar(b, axes).error().message; };
    EXPECT_EQ(fail(Bytes(7, 0), 1), "avar table too short");
    EXPECT_EQ(fail(avar_bytes({{}}, 0x30000), 1), "unsupported avar version");
    EXPECT_EQ(fail(avar_bytes({{}}), 2), "avar and fvar axis counts differ");
    Bytes reserved = avar_bytes({{}});
    reserved[5] = 1;  // reserved non-zero, axisCount matching
    EXPECT_EQ(fail(reserved, 1), "avar and fvar axis counts differ");
    Bytes cut = avar_bytes({{{0, 0}}});
    // The table is 8 + 2 + 4 = 14 bytes; losing the last one cuts the single pair.
    cut.pop_back();
    EXPECT_EQ(fail(cut, 1), "avar segment map truncated");
    // A bare header that promises one axis: the pair count itself is missing, which gives a
    // different message from a cut pair.
    EXPECT_EQ(fail(Bytes{0, 1, 0, 0, 0, 0, 0, 1}, 1), "avar u16 out of range");
    EXPECT_TRUE(tt::avar::parse_avar(avar_bytes({{}}, 0x20000), 1).has_value());

    // -1 -> -1, 0 -> 0, 0.5 -> 0.75 (as F2Dot14: 0x2000 -> 0x3000), 1 -> 1.
    const AvarTable avar = tt::avar::parse_avar(avar_bytes({{{-0x4000, -0x4000}, {0, 0}, {0x2000, 0x3000}, {0x4000, 0x4000}}}), 1).value();
    // Parsed pairs are widened from F2Dot14 to 16.16, a factor of four: 0x2000 becomes 0x8000.
    EXPECT_EQ(avar.maps[0][2], (std::pair<std::int32_t, std::int32_t>{0x8000, 0xC000}));
    // 0.25 lies halfway along the segment from 0 to 0.5, so it maps halfway from 0 to 0.75: 0.375,
    // or 0x1800.
    std::vector<std::int16_t> f2 = {0x1000};
    AvarTable::map_normalized(avar.maps, f2);
    EXPECT_EQ(f2[0], 0x1800);
    f2 = {0x4000};  // at the last from value: unchanged
    AvarTable::map_normalized(avar.maps, f2);
    EXPECT_EQ(f2[0], 0x4000);
    // to values beyond 1.0: F2Dot14 may pass +1.0, the 16.16 form is clamped.
    const AvarTable wide = tt::avar::parse_avar(avar_bytes({{{-0x4000, -0x4000}, {0, 0}, {0x4000, 0x7FFF}}}), 1).value();
    f2 = {0x3FFF};
    AvarTable::map_normalized(wide.maps, f2);
    EXPECT_EQ(f2[0], 0x7FFD);
    // The same position as 0x3FFF above, times four. It maps to just under 2.0 and is cut to 1.0.
    std::vector<std::int32_t> f16 = {0xFFFC};
    AvarTable::map_normalized_16_16(wide.maps, f16);
    EXPECT_EQ(f16[0], ONE);
    // A map of fewer than two pairs leaves the value alone (16.16 still clamped).
    const AvarTable single = tt::avar::parse_avar(avar_bytes({{{0, 0x2000}}}), 1).value();
    f2 = {0x1234};
    AvarTable::map_normalized(single.maps, f2);
    EXPECT_EQ(f2[0], 0x1234);
}

TEST(Coordinates, DesignToNormalized) {
    // The first axis spans 300 units below its default and 500 above, so each side needs its own
    // scale. The second instance puts 50 on it, below the minimum of 100.
    const FvarTable fvar = tt::fvar::parse_fvar(fvar_bytes({{100, 400, 900}, {0, 1, 2}}, {{700, 2}, {50, 1}}, false)).value();
    // No avar is passed, so the results show the fvar scaling alone.
    const auto norm = [&](std::vector<std::int32_t> design) {
        return normalized_variation_coords_for_design_coords(&fvar, nullptr, design);
    };
    const auto norm16 = [&](std::vector<std::int32_t> design) {
        return normalized_variation_coords_16_16_for_design_coords(&fvar, nullptr, design);
    };
    using V16 = std::vector<std::int16_t>;
    using V32 = std::vector<std::int32_t>;
    EXPECT_EQ(norm({100 * ONE, 0}), (V16{-0x4000, -0x4000}));
    // 700 is 300 of the 500 units above the default: 0.6 rounds to 0x999A in 16.16, and dropping
    // two bits gives the F2Dot14 value. The axis left out takes its default, hence 0.
    EXPECT_EQ(norm({700 * ONE}), (V16{static_cast<std::int16_t>(0x999A >> 2), 0}));
    EXPECT_EQ(norm16({700 * ONE}), (V32{0x999A, 0}));
    // One 16.16 unit above the default on an axis of range 1.0: 1 in 16.16, 0 in F2Dot14.
    EXPECT_EQ(norm16({400 * ONE, ONE + 1}), (V32{0, 1}));
    EXPECT_EQ(norm({400 * ONE, ONE + 1}), (V16{0, 0}));
    // Values far outside an axis are clamped to its ends before scaling.
    EXPECT_EQ(norm16({-5000 * ONE, 99 * ONE}), (V32{-ONE, ONE}));
    EXPECT_TRUE(norm({}).size() == 2);
    // Design coordinates given by the caller are not clamped: the raw value 5 stays, though far
    // below the minimum. Just the missing axis is filled in.
    EXPECT_EQ(design_variation_coords_for_design_coords(&fvar, V32{5}), (V32{5, ONE}));
    EXPECT_TRUE(design_variation_coords_for_design_coords(nullptr, V32{5}).empty());
    EXPECT_TRUE(norm16({}).size() == 2);
    // Named instances: coordinates clamped to the axes; 0 and past the end give the defaults.
    EXPECT_EQ(design_variation_coords_for_named_instance(&fvar, 1), (V32{700 * ONE, 2 * ONE}));
    EXPECT_EQ(design_variation_coords_for_named_instance(&fvar, 2), (V32{100 * ONE, ONE}));
    EXPECT_EQ(design_variation_coords_for_named_instance(&fvar, 0), (V32{400 * ONE, ONE}));
    EXPECT_EQ(design_variation_coords_for_named_instance(&fvar, 3), (V32{400 * ONE, ONE}));
    EXPECT_EQ(normalized_variation_coords_for_named_instance(&fvar, nullptr, 2), (V16{-0x4000, 0}));
    // Unlike the design form above, which falls back to the defaults, the normalized form is empty
    // for index 0, an index past the end or no fvar.
    EXPECT_TRUE(normalized_variation_coords_for_named_instance(&fvar, nullptr, 0).empty());
    EXPECT_TRUE(normalized_variation_coords_for_named_instance(&fvar, nullptr, 3).empty());
    EXPECT_TRUE(normalized_variation_coords_for_named_instance(nullptr, nullptr, 1).empty());
}

// The decimal form drops a leading zero and needless digits: 0x199A is 0.100006 and prints as
// ".1", while the smallest step, 1/65536, prints as ".00002".
TEST(InstanceNames, DecimalFormAndLengthLimit) {
    const std::vector<std::pair<std::int32_t, const char*>> cases = {
        {0x02BC0000, "700"}, {0x00008000, ".5"}, {0x00014000, "1.25"}, {-0x8000, "-.5"}, {0, "0"},
        {0x00010001, "1.00002"}, {-0x10000, "-1"}, {0x0000199A, ".1"}, {0x7FFFFFFF, "32767.99998"},
        {static_cast<std::int32_t>(0x80000000), "-32768"}, {0x00000001, ".00002"},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(detail::variation_decimal(v), want) << std::hex << v;
    // 126 characters is the longest name kept as it is; one more triggers the shortened form.
    const std::string n126(126, 'a');
    EXPECT_EQ(limit_variation_postscript_name(n126, "P"), n126);
    const std::string limited = limit_variation_postscript_name(std::string(127, 'a'), "Pre");
    // Prefix, dash, 32 characters and three dots, 39 in all; 32 is the length of a 128-bit value
    // in hex.
    EXPECT_EQ(limited.size(), 3 + 1 + 32 + 3);
    EXPECT_EQ(limited.substr(0, 4), "Pre-");
    EXPECT_EQ(limited.substr(36), "...");
    // MurmurHash3 x86 128: an empty key with seed 0 hashes to zero; other keys do not.
    EXPECT_EQ(detail::murmur3_x86_128({}, 0), (std::array<std::uint32_t, 4>{0, 0, 0, 0}));
}

TEST(InstanceNames, PrefixFallsBackToMacintosh) {
    FvarTable fvar = tt::fvar::parse_fvar(fvar_bytes({{0, 1, 2}}, {{2}}, false)).value();
    // Platform 3 records get encoding 1 and the given language; others get 0 for both.
    const auto rec = [](std::uint16_t platform, std::uint16_t id, test::Bytes bytes, std::uint16_t lang = 0x409) {
        return tt::name::NameRecord{BufferView::copy_of(bytes), platform, static_cast<std::uint16_t>(platform == 3 ? 1 : 0),
                                    static_cast<std::uint16_t>(platform == 3 ? lang : 0), id};
    };
    // The steps below replace entry 0 in place and pop from the back, so the order of these
    // records matters.
    std::vector<tt::name::NameRecord> records = {
        rec(3, 16, {0, 'A', 0}),               // odd length
        rec(1, 16, {'M', 'a', 'c', ' ', '!'}),
        rec(3, 257, {0, 'B', 0, 'o', 0, 'l', 0, 'd'}),
    };
    // The odd-length string cannot be whole 16-bit units, so the Macintosh record supplies the
    // prefix, without its space and "!".
    EXPECT_EQ(named_instance_postscript_name(records, &fvar, 1), "Mac-Bold");
    records[0] = rec(3, 16, {0, '-', 0, ' '});  // no letters or digits
    EXPECT_EQ(named_instance_postscript_name(records, &fvar, 1), "Mac-Bold");
    records[0] = rec(3, 16, {0, 'W', 0, 'i', 0, 'n'});
    EXPECT_EQ(named_instance_postscript_name(records, &fvar, 1), "Win-Bold");
    // Name id 25 comes first.
    records.push_back(rec(3, 25, {0, 'V', 0, 'a', 0, 'r'}));
    EXPECT_EQ(named_instance_postscript_name(records, &fvar, 1), "Var-Bold");
    // Without the subfamily string: the coordinates.
    records.pop_back();
    // The first pop took the id 25 record and this one takes "Bold", so the prefix is "Win" again.
    records.pop_back();
    // With no subfamily text the name is built from the coordinate in decimal form followed by the
    // axis tag.
    EXPECT_EQ(named_instance_postscript_name(records, &fvar, 1), "Win_2wght");
    // Index 0 and an index past the end name no instance, and without name records there is no
    // prefix to build on.
    EXPECT_EQ(named_instance_postscript_name(records, &fvar, 0), std::nullopt);
    EXPECT_EQ(named_instance_postscript_name(records, &fvar, 2), std::nullopt);
    EXPECT_EQ(named_instance_postscript_name({}, &fvar, 1), std::nullopt);
}

// Values missing from the line stay 0, so a short line shows up as a failed comparison.
std::vector<std::int32_t> ints(std::istream& in, std::size_t n) {
    std::vector<std::int32_t> v(n);
    for (auto& x : v) in >> x;
    return v;
}

// Named instances and design locations of generated variable fonts, as the reference
// rasteriser reads them.
TEST(InstanceNames, EqualTheReferenceOnGeneratedFonts) {
    for (const char* name : {"tiny_var", "tiny_var_long"}) {
        const Bytes font = test::read_fixture(std::string(name) + ".ttf");
        const auto fd = test::font_data_from_sfnt(font);
        const auto records = tt::parse_table_directory_at(font, 0).value();
        // The dereferences here and below require that the fixture contains both tables.
        const FvarTable fvar = tt::fvar::parse_fvar(*tt::find_table_bytes(font, records, tag("fvar"))).value();
        const AvarTable avar = tt::avar::parse_avar(*tt::find_table_bytes(font, records, tag("avar")), fvar.axis_count).value();
        std::ifstream golden(test::fixture_path(std::string(name) + ".expected"));
        std::string line;
        int instances = 0, designs = 0;
        while (std::getline(golden, line)) {
            std::istringstream in(line);
            std::string kind;
            in >> kind;
            // An instance line holds its one-based index, the expected name and three normalized
            // coordinates.
            if (kind == "instance") {
                std::size_t n = 0;
                std::string ps;
                in >> n >> ps;
                const auto want = ints(in, 3);
                EXPECT_EQ(named_instance_postscript_name(fd->name.records, &fvar, n), ps) << name << " " << n;
                // The design location is not in the line: it comes from fvar and then goes through
                // the avar maps.
                const auto design = design_variation_coords_for_named_instance(&fvar, n);
                EXPECT_EQ(normalized_variation_coords_16_16_for_design_coords(&fvar, &avar, design), want) << name << " " << n;
                ++instances;
            } else {
                // Other lines hold three design values, a word that is read and ignored, and three
                // expected results.
                const auto design = ints(in, 3);
                in >> kind;
                const auto want = ints(in, 3);
                EXPECT_EQ(normalized_variation_coords_16_16_for_design_coords(&fvar, &avar, design), want)
                    << name << " " << line;
                ++designs;
            }
        }
        // Without these counts a missing or cut expectation file would pass, since the loop would
        // compare nothing.
        EXPECT_EQ(instances, 7) << name;
        EXPECT_EQ(designs, 6) << name;
    }
}

}  // namespace variations_test
}  // namespace glyphmill::font
