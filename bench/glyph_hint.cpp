// Glyphs per second of the TrueType bytecode hinter: every simple glyph of DejaVu Sans
// loaded, scaled and hinted with the font's own programs at 9, 12, 16, 24, 48 and 72 ppem,
// the context prepared once per size (not a test). Compare with bench/glyph_hint.py, which
// times the reference loading the same glyphs hinted, without rendering.
// Built with -DZARVEL_BENCH=ON; the program is <build>/bench/glyph_hint.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "../fonts/tests/hint_inputs.hpp"
#include "font.hpp"
#include "timing.hpp"

using namespace glyphmill;

int main() {
    std::ifstream f("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (bytes.empty()) return 1;
    for (const int ppem : {9, 12, 16, 24, 48, 72}) {
        const font::Font face = font::Font::memory_face(bytes, 0, static_cast<float>(ppem)).value();
        const tables::FontData& fd = *face.font_data;
        const auto params = font::hinter_params_for_active_size(fd, 0, false);
        const double prepare_ms = millis([&] {
            (void)tt::hinter::prepare_context(*fd.cvt, *fd.fpgm, *fd.prep, params).value();
        });
        std::vector<std::uint16_t> simple;  // the reference's script loads the same glyphs
        for (std::uint32_t g = 0; g < fd.maxp.num_glyphs; ++g) {
            const auto o = fd.load_glyph_outline(static_cast<std::uint16_t>(g));
            if (o && *o && (*o)->is_composite == 0 && (*o)->n_contours > 0) simple.push_back(static_cast<std::uint16_t>(g));
        }
        std::optional<tt::hinter::exec::ExecContext> scratch;
        const auto* context = face.bytecode_context_for_mode_with_pedantic(0, false, {}, {}, scratch).value();
        std::size_t glyphs = 0;
        std::int64_t sum = 0;
        const double ms = millis([&] {
            fd.outline_cache.clear();  // parse every glyph again, as the reference does
            glyphs = 0;
            for (const std::uint16_t g : simple) {
                auto in = test::simple_glyph_inputs(fd, g, params.scale.x_scale, params.scale.y_scale);
                if (!in) continue;
                const auto hinted = in->hint(params, *context);
                if (hinted) sum += hinted->advance + in->points[0].x;
                ++glyphs;
            }
        });
        // The hinting alone, on inputs loaded beforehand.
        std::vector<test::SimpleGlyphInputs> inputs;
        for (const std::uint16_t g : simple) inputs.push_back(*test::simple_glyph_inputs(fd, g, params.scale.x_scale, params.scale.y_scale));
        std::vector<font::LoadedPoint> points;
        std::vector<std::uint8_t> tags;
        const double hint_ms = millis([&] {
            for (const test::SimpleGlyphInputs& in : inputs) {
                points = in.points;
                tags = in.tags;
                const auto hinted = tt::hinter::hint_glyph(points, in.unscaled, tags, in.contours, in.advance_fu,
                                                           {in.pp1_x, in.pp1_x_fu}, {in.pp3_y_fu, in.pp4_y_fu}, params,
                                                           in.instructions, *context);
                if (hinted) sum += hinted->advance;
            }
        });
        const double n = static_cast<double>(glyphs);
        std::printf("%2d ppem: %zu simple glyphs, %.0f glyphs/s loaded and hinted (%.2f us/glyph, hinting %.2f us), "
                    "context %.3f ms [%lld]\n",
                    ppem, glyphs, n / ms * 1000.0, ms * 1000.0 / n, hint_ms * 1000.0 / n, prepare_ms,
                    static_cast<long long>(sum));
    }
}
