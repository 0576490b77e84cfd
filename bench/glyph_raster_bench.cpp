// Glyphs per second of the TrueType loader with the gray and monochrome rasterisers: every
// glyph of DejaVu Sans, scaled and rendered unhinted; then full loads through the glyph
// entry (default path with bytecode, forced auto-hint, no hinting) rendered gray at 12, 24
// and 48 px, and the default path of a copy without bytecode (fpgm, prep and cvt dropped),
// which the auto-hinter serves, over every glyph and over glyph 0 repeated (not a test). Compare with bench/glyph_raster_bench.py, which times the reference
// on the same work in the same run.
// Built with -DZARVEL_BENCH=ON; the program is <build>/bench/glyph_raster_bench.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "api/face.hpp"
#include "dejavu_glyphs.hpp"
#include "render.hpp"

using namespace glyphmill;

int main() {
    const auto dejavu = DejaVuGlyphs::open();
    if (!dejavu) return 1;
    grays::RasterScratch scratch;
    for (const int ppem : {16, 64}) {
        for (const auto mode : {render::RenderMode::Gray, render::RenderMode::Mono}) {
            const auto opt = dejavu->scaled(ppem);
            std::size_t bytes = 0;
            const auto a = std::chrono::steady_clock::now();
            for (std::uint16_t g = 0; g < dejavu->num_glyphs(); ++g) {
                const auto o = dejavu->load(g, opt);
                if (!o || o->points.empty()) continue;
                font::LoadedOutline lo;
                lo.contours = o->contour_ends;
                lo.n_contours = o->n_contours;
                lo.flags = ppem < 24 ? 0x100 : 0;
                std::int32_t x0 = o->points[0].x, y0 = o->points[0].y, x1 = x0, y1 = y0;
                for (const auto& p : o->points) {
                    lo.points.push_back({p.x, p.y, p.on_curve});
                    lo.tags.push_back(p.on_curve);
                    x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
                }
                const std::int32_t l = x0 >> 6, b = y0 >> 6, t = (y1 + 63) >> 6;
                for (auto& p : lo.points) p.x -= l * 64, p.y -= b * 64;
                lo.bounds = {0, 0, ((x1 + 63) >> 6) - l, t - b};
                const auto bm = render::render_loaded_outline(std::move(lo), {l, b, t}, mode, std::nullopt, scratch);
                if (bm) bytes += bm->buffer.size();
            }
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
            std::printf("%s %d px: %.0f glyphs/s (%zu bytes)\n", mode == render::RenderMode::Gray ? "gray" : "mono", ppem,
                        dejavu->num_glyphs() / s, bytes);
        }
    }
    const std::vector<std::uint8_t>& bytes = dejavu->bytes();
    for (const int ppem : {12, 24, 48}) {
        for (const auto& [name, flags] : {std::pair{"default", api::LOAD_RENDER},
                                          std::pair{"autohint", api::LOAD_RENDER | api::LOAD_FORCE_AUTOHINT},
                                          std::pair{"no_hinting", api::LOAD_RENDER | api::LOAD_NO_HINTING}}) {
            api::Face face{font::Font::memory_face(bytes, 0, static_cast<float>(ppem)).value()};
            std::size_t loaded = 0;
            const auto a = std::chrono::steady_clock::now();
            for (std::uint16_t g = 0; g < dejavu->num_glyphs(); ++g) {
                api::Transform none;
                if (face.load_glyph_from_font(g, flags, none)) ++loaded;
            }
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
            std::printf("load %s %d px: %.0f glyphs/s (%zu loaded)\n", name, ppem, dejavu->num_glyphs() / s, loaded);
        }
    }
    for (const int ppem : {12, 24, 48}) {
        api::Face face{font::Font::memory_face(bytes, 0, static_cast<float>(ppem)).value()};
        auto data = std::make_shared<tables::FontData>(*face.font.font_data);
        data->fpgm.reset();
        data->prep.reset();
        data->cvt.reset();
        data->self = data;
        face.font.font_data = data;
        face.font.hinter_globals = autohint::globals::FaceGlobals::new_(data, face.font.italic);
        std::size_t loaded = 0;
        const auto a = std::chrono::steady_clock::now();
        for (std::uint16_t g = 0; g < dejavu->num_glyphs(); ++g) {
            api::Transform none;
            if (face.load_glyph_from_font(g, api::LOAD_RENDER, none)) ++loaded;
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
        std::printf("load no_bytecode %d px: %.0f glyphs/s (%zu loaded)\n", ppem, dejavu->num_glyphs() / s, loaded);
        // Glyph 0, the glyph of every missing character, takes the auto-hinter's fallback style.
        const auto b = std::chrono::steady_clock::now();
        for (int i = 0; i < 1000; ++i) {
            api::Transform none;
            (void)face.load_glyph_from_font(0, api::LOAD_RENDER, none);
        }
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - b).count();
        std::printf("load no_bytecode glyph 0 %d px: %.0f glyphs/s\n", ppem, 1000 / t);
    }
}
