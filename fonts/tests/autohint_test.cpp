// The auto-hinter: style table and coverage, glyph-style maps, style metrics, the analysis
// rules, and hinted outlines against the reference rasteriser's (tools/make_autohint_fixtures.py).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "autohint/cjk.hpp"
#include "autohint/globals.hpp"
#include "autohint/latin.hpp"
#include "autohint/loader.hpp"
#include "autohint/styles.hpp"
#include "fixed.hpp"
#include "test_util.hpp"

namespace glyphmill {
namespace {

using namespace autohint;
using namespace autohint::types;
using globals::FaceGlobals;
using tt::glyf::GlyphOutline;
using tt::glyf::GlyphPoint;

constexpr const char* NOTO_SANS = "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf";
constexpr const char* DROID_FALLBACK = "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf";

constexpr latin::HintModes NORMAL{0, 1, 0, 0};
constexpr latin::HintModes LIGHT{1, 0, 0, 0};

std::shared_ptr<tables::FontData> open_font(const std::string& path) {
    if (!std::filesystem::exists(path)) return nullptr;
    return test::font_data_from_sfnt(test::read_file(path));
}

void set_scales(const tables::FontData& fd, std::int32_t x_scale, std::int32_t y_scale) {
    auto s = fd.working.get();
    s.x_scale = x_scale;
    s.y_scale = y_scale;
    fd.working.set(s);
}

struct Hinted {
    std::vector<GlyphPoint> points;
    latin::HintResult result;
};

// What the glyph scaler does for an auto-hinted glyph: the unscaled points scaled by the
// style's (possibly x-height adjusted) scales, then hinted.
Hinted hint_glyph(const FaceGlobals& g, std::uint32_t glyph, latin::HintModes modes) {
    const auto& fd = *g.font_data;
    const auto metrics = g.get_metrics_for_style(g.style_of_glyph(glyph));
    const auto outline = fd.load_glyph_outline(static_cast<std::uint16_t>(glyph)).value();
    Hinted h;
    h.points = outline->points;
    for (auto& p : h.points) {
        p.x = fixed::mul_fix(p.x, metrics->axis[0].scale);
        p.y = fixed::mul_fix(p.y, metrics->axis[1].scale);
    }
    h.result = latin::apply_hints_with_advance(h.points, *outline, metrics->axis[0].scale, metrics->axis[1].scale,
                                               glyph, metrics.get(), false, modes, &fd, false, 0, std::nullopt);
    return h;
}

// ----- hinted outlines against the reference --------------------------------------------------

TEST(AutohintOutlines, MatchTheReferenceWhereTheRulesAgree) {
    std::ifstream in(test::fixture_path("autohint_outlines.txt"));
    ASSERT_TRUE(in) << "missing fixture";
    std::shared_ptr<tables::FontData> fd;
    std::optional<FaceGlobals> g;
    std::string line;
    std::size_t checked = 0;
    std::size_t mismatched = 0;
    bool skip_font = false;
    std::string font;
    std::int32_t px = 0;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string kind;
        s >> kind;
        if (kind == "font") {
            std::uintmax_t size = 0;
            s >> font >> size;
            skip_font = !std::filesystem::exists(font) || std::filesystem::file_size(font) != size;
            if (!skip_font) fd = open_font(font);
            continue;
        }
        if (skip_font) continue;
        if (kind == "size") {
            std::int32_t xs = 0;
            std::int32_t ys = 0;
            s >> px >> xs >> ys;
            set_scales(*fd, xs, ys);
            g = FaceGlobals::new_(fd, false);
            continue;
        }
        std::string code;
        std::string target;
        std::uint32_t glyph = 0;
        std::int32_t advance = 0;
        s >> code >> glyph >> target >> advance;
        std::vector<std::pair<std::int32_t, std::int32_t>> expected;
        std::string pt;
        while (s >> pt) {
            const auto comma = pt.find(',');
            expected.emplace_back(std::stoi(pt.substr(0, comma)), std::stoi(pt.substr(comma + 1)));
        }
        auto h = hint_glyph(*g, glyph, target == "light" ? LIGHT : NORMAL);
        // A glyph the hinter leaves alone keeps the scaler's rounded advance.
        if (!h.result.has_advance)
            h.result.advance = fixed::pix_round(fixed::mul_fix(tt::glyf::advance_of(fd->hmtx, static_cast<std::uint16_t>(glyph)),
                                                               g->get_metrics_for_style(32)->axis[0].scale));
        std::vector<std::pair<std::int32_t, std::int32_t>> got;
        for (const auto& p : h.points) got.emplace_back(p.x, p.y);
        ++checked;
        if (got != expected || h.result.advance != advance) {
            ++mismatched;
            std::ostringstream msg;
            msg << font << " " << px << "px U+" << code << " " << target << ": advance " << h.result.advance
                << " want " << advance;
            for (std::size_t i = 0; i < std::max(got.size(), expected.size()); ++i) {
                const auto a = i < got.size() ? got[i] : std::pair{-1, -1};
                const auto b = i < expected.size() ? expected[i] : std::pair{-1, -1};
                if (a != b) msg << " [" << i << "] " << a.first << "," << a.second << " want " << b.first << "," << b.second;
            }
            ADD_FAILURE() << msg.str();
        }
    }
    if (checked == 0) GTEST_SKIP() << "fonts of the fixture not installed";
    EXPECT_EQ(mismatched, 0U) << "of " << checked;
}

}  // namespace
}  // namespace glyphmill
namespace glyphmill {
TEST(AutohintDebug, DumpNoto) {
    using namespace autohint;
    auto fd = test::font_data_from_sfnt(test::read_file("/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf"));
    auto s = fd->working.get(); s.x_scale = 24576 * 2048 / 1000; s.y_scale = s.x_scale; fd->working.set(s);
    auto g = globals::FaceGlobals::new_(fd, false);
    auto gi = fd->cmap.char_index('o');
    printf("o -> %d\n", gi ? (int)*gi : -1);
    if (gi) { auto o = fd->load_glyph_outline(*gi); printf("load %d %s\n", (int)o.has_value(), o ? "" : o.error().message.c_str()); }
    auto m = g.get_metrics_for_style(32);
    for (const auto& z : m->axis[1].zones) printf("zone ref %d shoot %d flags %x fitted %d %d\n", z.ref.org, z.shoot.org, z.flags, z.ref.fitted, z.shoot.fitted);
    for (int d = 0; d < 2; ++d) printf("axis %d scale %d sw %d thr %d wc %zu w0 %d\n", d, m->axis[d].scale, m->axis[d].standard_width, m->axis[d].edge_distance_threshold, m->axis[d].width_count, m->axis[d].widths[0].org);
}
}
