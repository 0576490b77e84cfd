// The text front end's masks and measures (not a test): a 60-character DejaVu Sans line at
// 12, 24 and 48 px through FreeTypeFont::getmask2_with_options, plain and with a 1.5 px
// stroke, and getbbox and getlength of the same line. Compare with bench/text_masks.py,
// which renders the same glyphs through freetype-py (and pyvips text, when installed) in
// the same run. Built with -DZARVEL_BENCH=ON; the program is <build>/bench/text_masks.

#include <cstdio>
#include <fstream>
#include <iterator>

#include "font/mod.hpp"
#include "timing.hpp"

using namespace zarvel::font;

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    std::ifstream f(path, std::ios::binary);
    const auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::istreambuf_iterator<char>(f),
                                                                         std::istreambuf_iterator<char>());
    const std::string line = "The quick brown fox jumps over the lazy dog; AVATAR Wave 123";
    static_assert(sizeof("The quick brown fox jumps over the lazy dog; AVATAR Wave 123") == 61);
    constexpr int N = 20;  // lines per timing
    for (const float size : {12.0F, 24.0F, 48.0F}) {
        auto font = imagingft::load_truetype_with_index(bytes, 0, std::nullopt, std::nullopt, nullptr, size);
        if (!font) {
            std::fprintf(stderr, "%s\n", font.error().display().c_str());
            return 1;
        }
        ImageFontTextOptions plain;
        ImageFontTextOptions stroked;
        stroked.stroke_width = 1.5F;
        std::size_t sink = 0;
        const auto per_line = [&](auto&& call) { return millis([&] { for (int i = 0; i < N; ++i) call(); }) * 1e3 / N; };
        const double mask = per_line([&] { sink += font->getmask2_with_options(line, plain)->bytes.size(); });
        const double stroke = per_line([&] { sink += font->getmask2_with_options(line, stroked)->bytes.size(); });
        const double bbox = per_line([&] { sink += static_cast<std::size_t>((*imagingft::getbbox(*font, line))[2]); });
        const double length = per_line([&] { sink += static_cast<std::size_t>(*imagingft::getlength(*font, line)); });
        std::printf("%2.0f px: mask %8.1f us  stroked %8.1f us  getbbox %7.1f us  getlength %6.2f us  (%zu)\n", size,
                    mask, stroke, bbox, length, sink);
    }
    return 0;
}
