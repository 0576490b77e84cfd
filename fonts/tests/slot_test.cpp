// Glyph slots of the scaled loading paths against the reference's, and the scaler's own rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "api/face.hpp"
#include "font.hpp"
#include "scaler.hpp"
#include "test_util.hpp"

namespace glyphmill::font {
namespace slot_test {

// Replays a fixture of glyph loads and compares the outline or bitmap, the metrics and the advance
// with the recorded ones. A font line selects a file for the lines after it, and each following
// line names a loading path, a size and a glyph. Coordinates or bitmap data are reduced to the low
// 32 bits of a 64-bit FNV-1a hash, so a line stays short. Differences are collected instead of
// failing at once, and the final list must equal the known differences exactly.
std::uint32_t fnv(const std::vector<std::int32_t>& values) {
    std::uint64_t h = 0xCBF29CE484222325ULL;
    for (const std::int32_t v : values) {
        // Shifting the unsigned value feeds the bytes lowest first on every platform, and negative
        // coordinates hash by their two's complement bits.
        const auto u = static_cast<std::uint32_t>(v);
        for (int i = 0; i < 4; ++i) h = (h ^ ((u >> (8 * i)) & 0xFF)) * 0x100000001B3ULL;
    }
    return static_cast<std::uint32_t>(h);
}

Result<GlyphSlotLoad> load_by_path(const Font& f, const std::string& path, std::uint16_t g) {
    if (path == "default") return f.glyph_slot_load_default_with_layout_and_mode_and_hdmx_and_pedantic(g, false, 0, false, false);
    // Differs from the default path in mode 1 and in using the hdmx widths.
    if (path == "mono") return f.glyph_slot_load_default_with_layout_and_mode_and_hdmx_and_pedantic(g, false, 1, true, false);
    if (path == "no_hinting") return f.glyph_slot_load_no_hinting(g);
    if (path == "autohint") return f.glyph_slot_load_force_autohint_with_layout_and_mode(g, false, 0);
    if (path == "no_scale") return f.glyph_slot_load_no_scale_with_layout(g, false);
    if (path == "no_recurse") {
        // The composite record is built on top of an unscaled load, which is handed over; if that
        // load fails, its error is the result.
        auto unscaled = f.glyph_slot_load_no_scale_with_layout(g, false);
        if (!unscaled) return unscaled;
        return f.composite_record_load(g, std::move(*unscaled));
    }
    // A path name not matched above ends up here, so a new name in the fixture needs its own
    // branch.
    return f.glyph_slot_load_target_light(g, false);
}

// Type 1 glyphs go by name.
int glyph_index(const Font& face, const std::string& token) {
    if (!face.type1_programs) return std::stoi(token);
    const auto& glyphs = *face.type1_programs->glyphs;
    for (std::size_t i = 0; i < glyphs.size(); ++i)
        if (glyphs[i].name == token) return static_cast<int>(i);
    // An unknown name gives -1, which the caller's cast to 16 bits turns into glyph 65535.
    return -1;
}

// The reference drops a Type 1 contour's last point where it repeats the first.
LoadedOutline without_closing_points(const LoadedOutline& o) {
    // Only the points are filled in; the contour ends stay empty, which is enough because the
    // caller hashes nothing but points.
    LoadedOutline out;
    std::size_t first = 0;
    for (const std::uint16_t end : o.contours) {
        for (std::size_t i = first; i <= end && i < o.points.size(); ++i) {
            // With points 0 to 3 in a contour, point 3 is dropped if it is on the curve and lies
            // on point 0. A contour of a single point is kept, since its end equals its start.
            const bool repeats = i == end && end > first && o.points[i].on_curve && o.points[i].x == o.points[first].x &&
                                 o.points[i].y == o.points[first].y;
            if (!repeats) out.points.push_back(o.points[i]);
        }
        // Counts in the source outline's indexes, so dropped points do not shift the next contour.
        first = end + 1U;
    }
    return out;
}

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
    std::map<std::string, std::pair<std::size_t, std::size_t>> tally;  // checked, differing
    std::map<std::string, std::vector<std::string>> examples;
    std::vector<std::string> wrong;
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
            // The recorded values hold for one build of the font, and the file size serves as the
            // check for it.
            skip = bytes.size() != size;
            if (skip) std::printf("skipped: %s is not installed or differs\n", file.c_str());
            // Faces are keyed by size alone, so those of the previous font must go before the same
            // size is asked for again.
            faces.clear();
            continue;
        }
        if (skip) continue;
        int ppem = 0, count = 0;
        std::string glyph_token, hash;
        // The eight metrics, then the advance.
        std::array<std::int32_t, 9> want{};
        s >> ppem >> glyph_token >> count >> hash;
        for (auto& v : want) s >> v;
        auto it = faces.find(ppem);
        if (it == faces.end()) {
            auto f = Font::memory_face(bytes, 0, static_cast<float>(ppem));
            // The message is evaluated on failure alone, so error() is not called on a face that
            // opened.
            EXPECT_TRUE(f) << line << ": " << f.error().message;
            if (!f) {
                // One failure is enough: the remaining lines of this font are passed over.
                skip = true;
                continue;
            }
            it = faces.emplace(ppem, std::move(*f)).first;
        }
        const Font& face = it->second;
        const int glyph = glyph_index(face, glyph_token);
        std::vector<std::int32_t> points;
        std::array<std::int32_t, 9> got{};
        if (path.starts_with("render")) {
            // The whole entry: flags to bitmap.
            api::Face api_face{face};
            api::Transform none;
            // Embedded strikes are ruled out, so the bitmap comes from the outline.
            const std::uint32_t flags = api::LOAD_RENDER | api::LOAD_NO_BITMAP | (path == "render_mono" ? api::LOAD_TARGET_MONO : 0);
            const auto slot = api_face.load_glyph_from_font(static_cast<std::uint16_t>(glyph), flags, none);
            if (slot) {
                const render::Bitmap b = slot->bitmap.value_or(render::Bitmap{});
                // Position and dimensions are hashed ahead of the pixels, so an equal bitmap at
                // another offset still counts as different. The fixture's count is not compared on
                // this path.
                points = {slot->bitmap_left, slot->bitmap_top, static_cast<std::int32_t>(b.width),
                          static_cast<std::int32_t>(b.rows), b.pitch};
                points.insert(points.end(), b.buffer.begin(), b.buffer.end());
                std::copy(slot->metrics.begin(), slot->metrics.end(), got.begin());
                // Taken from the slot's own advance, whereas the outline paths below repeat metric
                // 4.
                got[8] = slot->advance[0];
            }
            char text[9];
            std::snprintf(text, sizeof text, "%08x", fnv(points));
            ++tally[font_name + " " + path].first;
            if (!slot || text != hash || got != want) wrong.push_back(font_name + " " + path + " " + std::to_string(ppem) + " " + glyph_token);
            continue;
        }
        auto slot = load_by_path(face, path, static_cast<std::uint16_t>(glyph));
        if (slot) {
            // Has to run before the outline is read; a slot that still has none counts as zero
            // points.
            slot->make_outline();
            const LoadedOutline o = !slot->outline                         ? LoadedOutline{}
                                    : face.kind.tag == FaceKindTag::Type1 ? without_closing_points(*slot->outline)
                                                                          : *slot->outline;
            for (const auto& p : o.points) {
                points.push_back(p.x);
                points.push_back(p.y);
            }
            std::copy(slot->metrics.begin(), slot->metrics.end(), got.begin());
            got[8] = slot->metrics[4];
        }
        // Eight hex digits and the terminating null.
        char text[9];
        std::snprintf(text, sizeof text, "%08x", fnv(points));
        const std::string key = font_name + " " + path;
        auto& t = tally[key + " " + std::to_string(ppem)];
        ++t.first;
        // Two coordinates were pushed per point, so half the length is the point count, taken
        // after any closing points were dropped.
        const bool points_ok = slot && text == hash && static_cast<int>(points.size() / 2) == count;
        if (!points_ok || got != want) {
            ++t.second;
            std::string e = path + " " + std::to_string(ppem) + " " + std::to_string(glyph) + (points_ok ? "" : " POINTS");
            if (!slot) e += " error " + slot.error().message;
            for (std::size_t i = 0; i < 9; ++i)
                if (got[i] != want[i]) e += " m" + std::to_string(i) + "=" + std::to_string(got[i]) + "/" + std::to_string(want[i]);
            wrong.push_back(font_name + " " + path + " " + std::to_string(ppem) + " " + glyph_token);
            // At most six examples are printed per font and path, over all sizes together, while
            // the list of differences stays complete.
            if (examples[key].size() < 6) examples[key].push_back(e);
        }
    }
    std::size_t checked = 0;
    for (const auto& [k, v] : tally) checked += v.first;
    for (const auto& [k, v] : examples)
        for (const auto& e : v) std::printf("  %s\n", e.c_str());
    // Skipped fonts add nothing to the tally, so a run where too few fonts are installed fails
    // here instead of passing on empty ground.
    EXPECT_GT(checked, 1000U);
    // DejaVu Sans's 2600: the composite's phantom point pp1 comes from its last component's box
    // and bearing here; the reference takes the composite's own header, one 26.6 unit away.
    // Noto Serif Bold's hinted composite 1728 at 200 px comes out a pixel wider to the left and
    // two taller than the reference's (its accents' placement; not looked into yet).
    const std::vector<std::string> known{"DejaVuSans.ttf default 24 2600", "DejaVuSans.ttf render 24 2600",
                                         "NotoSerif-Bold.ttf default 200 1728", "NotoSerif-Bold.ttf render 200 1728"};
    // Exact equality in fixture order: a new difference fails, and so does a known one that
    // disappears, which then has to leave the list.
    EXPECT_EQ(wrong, known);
}

}  // namespace slot_test
}  // namespace glyphmill::font
