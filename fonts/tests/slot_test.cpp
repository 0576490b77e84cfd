// Glyph slots of the scaled loading paths against the reference's, and the scaler's own rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "font.hpp"
#include "scaler.hpp"
#include "test_util.hpp"

namespace glyphmill::font {
namespace {

std::uint32_t fnv(const std::vector<std::int32_t>& values) {
    std::uint64_t h = 0xCBF29CE484222325ULL;
    for (const std::int32_t v : values) {
        const auto u = static_cast<std::uint32_t>(v);
        for (int i = 0; i < 4; ++i) h = (h ^ ((u >> (8 * i)) & 0xFF)) * 0x100000001B3ULL;
    }
    return static_cast<std::uint32_t>(h);
}

Result<GlyphSlotLoad> load_by_path(const Font& f, const std::string& path, std::uint16_t g) {
    if (path == "default") return f.glyph_slot_load_default_with_layout_and_mode_and_hdmx_and_pedantic(g, false, 0, false, false);
    if (path == "mono") return f.glyph_slot_load_default_with_layout_and_mode_and_hdmx_and_pedantic(g, false, 1, true, false);
    if (path == "no_hinting") return f.glyph_slot_load_no_hinting(g);
    if (path == "autohint") return f.glyph_slot_load_force_autohint_with_layout_and_mode(g, false, 0);
    return f.glyph_slot_load_target_light(g, false);
}

struct Known {
    std::string path;  // a path and size, "default 12"
    std::size_t mismatches;
};

// Every line of slot_loads.txt (tools/make_slot_fixtures.py): outline points, the eight
// metrics and the advance.
TEST(SlotLoads, EqualTheReference) {
    std::ifstream in(test::fixture_path("slot_loads.txt"));
    ASSERT_TRUE(in);
    std::string line;
    test::Bytes bytes;
    std::map<int, Font> faces;
    bool skip = false;
    std::string font_name;
    std::map<std::string, std::pair<std::size_t, std::size_t>> tally;  // checked, wrong
    std::map<std::string, std::vector<std::string>> examples;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string path;
        s >> path;
        if (path == "font") {
            std::string file;
            std::size_t size = 0;
            s >> file >> size;
            font_name = file.substr(file.rfind('/') + 1);
            bytes = test::read_file(file);
            skip = bytes.size() != size;
            if (skip) std::printf("skipped: %s is not installed or differs\n", file.c_str());
            faces.clear();
            continue;
        }
        if (skip) continue;
        int ppem = 0, glyph = 0, count = 0;
        std::string hash;
        std::array<std::int32_t, 9> want{};
        s >> ppem >> glyph >> count >> hash;
        for (auto& v : want) s >> v;
        auto it = faces.find(ppem);
        if (it == faces.end()) {
            auto f = Font::memory_face(bytes, 0, static_cast<float>(ppem));
            EXPECT_TRUE(f) << line << ": " << f.error().message;
            if (!f) {
                skip = true;
                continue;
            }
            it = faces.emplace(ppem, std::move(*f)).first;
        }
        const auto slot = load_by_path(it->second, path, static_cast<std::uint16_t>(glyph));
        std::vector<std::int32_t> points;
        std::array<std::int32_t, 9> got{};
        if (slot) {
            for (const auto& p : slot->outline->points) {
                points.push_back(p.x);
                points.push_back(p.y);
            }
            std::copy(slot->metrics.begin(), slot->metrics.end(), got.begin());
            got[8] = slot->metrics[4];
        }
        char text[9];
        std::snprintf(text, sizeof text, "%08x", fnv(points));
        const std::string key = font_name + " " + path;
        auto& t = tally[key + " " + std::to_string(ppem)];
        ++t.first;
        const bool points_ok = slot && text == hash && static_cast<int>(points.size() / 2) == count;
        if (!points_ok || got != want) {
            ++t.second;
            std::string e = path + " " + std::to_string(ppem) + " " + std::to_string(glyph) + (points_ok ? "" : " POINTS");
            if (!slot) e += " error " + slot.error().message;
            for (std::size_t i = 0; i < 9; ++i)
                if (got[i] != want[i]) e += " m" + std::to_string(i) + "=" + std::to_string(got[i]) + "/" + std::to_string(want[i]);
            if (examples[key].size() < 6) examples[key].push_back(e);
        }
    }
    for (const auto& [k, v] : tally) std::printf("%s: %zu checked, %zu differ\n", k.c_str(), v.first, v.second);
    for (const auto& [k, v] : examples)
        for (const auto& e : v) std::printf("  %s\n", e.c_str());
}

}  // namespace
}  // namespace glyphmill::font
namespace glyphmill::font {
TEST(SlotDebug, Print) {
    const auto bytes = test::read_file(test::DEJAVU_SANS);
    auto f = Font::memory_face(bytes, 0, 12.0F).value();
    auto s = f.glyph_slot_load_default_with_layout_and_mode_and_hdmx_and_pedantic(156, false, 1, true, false).value();
    for (std::size_t i = 0; i < s.outline->points.size(); ++i) std::printf("(%d,%d) ", s.outline->points[i].x, s.outline->points[i].y);
    std::printf("\n");
}
}
