// Measuring a 60-character DejaVu Sans line with the text front end (not a test): getbbox
// (every glyph loaded, kerned and boxed) and getlength (cached advances, so a font's first
// call and later ones are timed apart) at 12, 24 and 48 px, 200 calls each. Compare with
// bench/text_measure.py, which does the same work through freetype-py in the same run.
// Built with -DZARVEL_BENCH=ON; the program is <build>/bench/text_measure.

#include <cstdio>
#include <fstream>
#include <iterator>

#include "font/mod.hpp"
#include "timing.hpp"

using namespace zarvel::font;

int main() {
    std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
    const auto bytes = glyphmill::FileBytes::of({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
    const std::string line = "The quick brown fox jumps over the lazy dog. AVATAR To 12345";
    constexpr int CALLS = 200;
    for (const float size : {12.0F, 24.0F, 48.0F}) {
        auto font = imagingft::load_truetype_with_index(bytes, 0, std::nullopt, std::nullopt, nullptr, size);
        if (!font) return 1;
        double sink = 0;
        const double bbox = millis([&] {
            for (int i = 0; i < CALLS; ++i) sink += imagingft::getbbox(*font, line).value()[2];
        });
        const double cold = millis([&] {
            for (int i = 0; i < CALLS; ++i) {
                font->layout_cache = imagingft::BasicLayoutCache{};
                sink += imagingft::getlength(*font, line).value();
            }
        });
        const double warm = millis([&] {
            for (int i = 0; i < CALLS; ++i) sink += imagingft::getlength(*font, line).value();
        });
        std::printf("%2.0f px: getbbox %.1f us, getlength %.1f us (empty cache) %.2f us (cached)  [%g]\n", size,
                    bbox * 1e3 / CALLS, cold * 1e3 / CALLS, warm * 1e3 / CALLS, sink);
    }
    return 0;
}
