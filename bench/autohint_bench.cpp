// The auto-hinter on every glyph of DejaVu Sans and Noto Sans (not a test): the time to compute
// a face's coverage and all 59 styles' metrics, then glyphs per second loading each glyph's
// outline, scaling it and auto-hinting it at 12, 16 and 32 px (normal target). Compare with
// bench/autohint_bench.py, which runs this program and the reference on the same work.
// Built with -DZARVEL_BENCH=ON; the program is <build>/bench/autohint_bench.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "autohint/globals.hpp"
#include "autohint/latin.hpp"
#include "fixed.hpp"
#include "font.hpp"
#include "tables.hpp"

using namespace glyphmill;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

void set_pixel_size(const tables::FontData& fd, int px) {
    font::sync_active_size_metrics(fd, font::SizeMetrics::from_char_size(px * 64, px * 64, fd));
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<const char*> fonts = argc > 1 ? std::vector<const char*>(argv + 1, argv + argc)
                                                    : std::vector<const char*>{
                                                          "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                                          "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf"};
    for (const char* path : fonts) {
        std::ifstream f(path, std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        auto face = font::Font::memory_face(bytes, 0, 12.0F);
        if (!face) {
            std::printf("skip %s\n", path);
            continue;
        }
        const auto fd = face->font_data;
        set_pixel_size(*fd, 16);

        constexpr int ROUNDS = 5;
        auto a = Clock::now();
        for (int r = 0; r < ROUNDS; ++r) autohint::globals::FaceGlobals::new_(fd, false).ensure_coverage();
        const double coverage = seconds_since(a) / ROUNDS;
        a = Clock::now();
        for (int r = 0; r < ROUNDS; ++r) {
            const auto g = autohint::globals::FaceGlobals::new_(fd, false);
            for (std::size_t s = 0; s < autohint::globals::STYLE_SLOTS; ++s) (void)g.get_metrics_for_style(s);
        }
        const double all_metrics = seconds_since(a) / ROUNDS;
        std::printf("coverage %s %.3f ms\nmetrics %s %.3f ms (coverage and 59 styles)\n", path, coverage * 1e3, path,
                    all_metrics * 1e3);

        for (const int px : {12, 16, 32}) {
            set_pixel_size(*fd, px);
            const auto g = autohint::globals::FaceGlobals::new_(fd, false);
            // Warm: coverage and the metrics of the styles in use (timed above).
            for (std::uint32_t glyph = 0; glyph < fd->maxp.num_glyphs; ++glyph)
                (void)g.get_metrics_for_style(g.style_of_glyph(glyph));
            std::size_t hinted = 0;
            std::vector<tt::glyf::GlyphPoint> points;
            a = Clock::now();
            for (std::uint32_t glyph = 0; glyph < fd->maxp.num_glyphs; ++glyph) {
                const auto outline = fd->load_glyph_outline_no_hinting(static_cast<std::uint16_t>(glyph));
                if (!outline || (*outline)->points.empty()) continue;
                const auto metrics = g.get_metrics_for_style(g.style_of_glyph(glyph));
                points = (*outline)->points;
                for (auto& p : points) {
                    p.x = fixed::mul_fix(p.x, metrics->axis[0].scale);
                    p.y = fixed::mul_fix(p.y, metrics->axis[1].scale);
                }
                (void)autohint::latin::apply_hints_with_advance(points, **outline, metrics->axis[0].scale,
                                                                metrics->axis[1].scale, glyph, metrics.get(), false,
                                                                {0, 1, 0, 0}, fd.get(), false, 0, std::nullopt);
                ++hinted;
            }
            const double t = seconds_since(a);
            std::printf("hint %s %d px: %zu glyphs, %.0f glyphs/s\n", path, px, hinted, hinted / t);
        }
    }
    return 0;
}
