// The text front end's masks and measures (not a test). Built with -DZARVEL_BENCH=ON; the
// program is <build>/bench/text_masks.
//
//   text_masks [FONT]            a 60-character line at 12, 24 and 48 px through
//                                FreeTypeFont::getmask2_with_options, plain and with a 1.5 px
//                                stroke, and getbbox and getlength of the same line;
//   text_masks --glyphs FONT...  per font: the line's characters masked one call each (layout,
//                                loads and the mask of one glyph) at 12, 24 and 48 px, in
//                                microseconds a character, then font loading (file read, open at
//                                24 px, the first glyph's mask) and the opening alone (file read,
//                                open at 24 px) in microseconds;
//   text_masks --open-once FONT  the same font loading once, in a fresh process;
//   text_masks --phases FONT     the same, with each phase's time and page faults (read, open, mask);
//   text_masks --open-loop FONT N  the opening alone N times (for a profiler);
//   text_masks --first-glyph-loop FONT N  the opening and the first glyph's mask N times (for a
//                                profiler);
//   text_masks --glyph-loop FONT SIZE N  the line's one-character masks N times (for a profiler).
// bench/text_masks.py runs the program and freetype-py on the same work in the same run.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string_view>

#include "font.hpp"
#include "font/mod.hpp"
#include "image/io.hpp"
#include "timing.hpp"

using namespace zarvel::font;

namespace {

const std::string LINE = "The quick brown fox jumps over the lazy dog; AVATAR Wave 123";
static_assert(sizeof("The quick brown fox jumps over the lazy dog; AVATAR Wave 123") == 61);

// As ImageFont.truetype reads a path: the same reader, prefix check and limit.
imagingft::SharedBytes read_bytes(const char* path) {
    auto bytes = zarvel::image::read_font_file(path, std::uint64_t{512} << 20, &glyphmill::font::Font::may_open_as_face,
                                               &glyphmill::font::Font::may_read_on_demand);
    if (!bytes) {
        std::fprintf(stderr, "%s: %s\n", path, bytes.error().display().c_str());
        std::exit(1);
    }
    return std::move(*bytes);
}

// Read and open at 24 px.
FreeTypeFont open_at_24(const char* path) {
    auto font = imagingft::load_truetype_with_index(read_bytes(path), 0, std::nullopt, std::nullopt, nullptr, 24.0F);
    if (!font) {
        std::fprintf(stderr, "%s: %s\n", path, font.error().display().c_str());
        std::exit(1);
    }
    return std::move(*font);
}

// Read, open at 24 px and mask the first glyph: what a program pays before its first text.
std::size_t open_and_mask(const char* path) {
    auto font = open_at_24(path);
    return font.getmask2_with_options("A", ImageFontTextOptions{})->bytes.size();
}

int lines(const char* path) {
    const auto bytes = read_bytes(path);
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
        const double mask = per_line([&] { sink += font->getmask2_with_options(LINE, plain)->bytes.size(); });
        const double stroke = per_line([&] { sink += font->getmask2_with_options(LINE, stroked)->bytes.size(); });
        const double bbox = per_line([&] { sink += static_cast<std::size_t>((*imagingft::getbbox(*font, LINE))[2]); });
        const double length = per_line([&] { sink += static_cast<std::size_t>(*imagingft::getlength(*font, LINE)); });
        std::printf("%2.0f px: mask %8.1f us  stroked %8.1f us  getbbox %7.1f us  getlength %6.2f us  (%zu)\n", size,
                    mask, stroke, bbox, length, sink);
    }
    return 0;
}

// One line per font: "glyphs <font> <us at 12> <us at 24> <us at 48> <open and mask us> <open us>".
int glyphs(int count, char** paths) {
    constexpr int N = 20;  // lines per timing
    for (int p = 0; p < count; ++p) {
        const auto bytes = read_bytes(paths[p]);
        std::printf("glyphs %s", paths[p]);
        std::size_t sink = 0;
        for (const float size : {12.0F, 24.0F, 48.0F}) {
            auto font = imagingft::load_truetype_with_index(bytes, 0, std::nullopt, std::nullopt, nullptr, size);
            if (!font) {
                std::fprintf(stderr, "%s\n", font.error().display().c_str());
                return 1;
            }
            const ImageFontTextOptions plain;
            const double ms = millis([&] {
                for (int i = 0; i < N; ++i)
                    for (const char c : LINE) sink += font->getmask2_with_options(std::string_view(&c, 1), plain)->bytes.size();
            });
            std::printf(" %.3f", ms * 1e3 / (N * static_cast<double>(LINE.size())));
        }
        constexpr int OPENS = 20;
        const double open = millis([&] { for (int i = 0; i < OPENS; ++i) sink += open_and_mask(paths[p]); });
        const double open_only = millis([&] { for (int i = 0; i < OPENS; ++i) sink += open_at_24(paths[p]).face ? 1 : 0; });
        std::printf(" %.1f %.1f\n", open * 1e3 / OPENS, open_only * 1e3 / OPENS);
        if (sink == 0) std::printf("(no pixels)\n");
    }
    return 0;
}

// Font loading once in a fresh process, phase by phase: "read <us> open <us> mask <us> total <us>
// faults <read> <open> <mask>" (minor page faults of each phase).
int phases(const char* path) {
    using us = std::chrono::duration<double, std::micro>;
    const auto faults = [] {
        rusage r{};
        getrusage(RUSAGE_SELF, &r);
        return r.ru_minflt;
    };
    const long f0 = faults();
    const auto t0 = std::chrono::steady_clock::now();
    const auto bytes = read_bytes(path);
    const auto t1 = std::chrono::steady_clock::now();
    const long f1 = faults();
    auto font = imagingft::load_truetype_with_index(bytes, 0, std::nullopt, std::nullopt, nullptr, 24.0F);
    if (!font) return 1;
    const auto t2 = std::chrono::steady_clock::now();
    const long f2 = faults();
    const std::size_t sink = font->getmask2_with_options("A", ImageFontTextOptions{})->bytes.size();
    const auto t3 = std::chrono::steady_clock::now();
    const long f3 = faults();
    std::printf("read %.1f open %.1f mask %.1f total %.1f faults %ld %ld %ld\n", us(t1 - t0).count(), us(t2 - t1).count(),
                us(t3 - t2).count(), us(t3 - t0).count(), f1 - f0, f2 - f1, f3 - f2);
    return sink == 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "--open-once") == 0) {
        // The font and its mask outlive the timing, as the peer's face does in its fresh run.
        const auto a = std::chrono::steady_clock::now();
        auto font = open_at_24(argv[2]);
        const auto mask = font.getmask2_with_options("A", ImageFontTextOptions{});
        const auto b = std::chrono::steady_clock::now();
        std::printf("%.1f %zu\n", std::chrono::duration<double, std::micro>(b - a).count(), mask->bytes.size());
        return 0;
    }
    if (argc > 2 && std::strcmp(argv[1], "--phases") == 0) return phases(argv[2]);
    if (argc > 3 && std::strcmp(argv[1], "--open-loop") == 0) {
        std::size_t sink = 0;
        for (int i = std::atoi(argv[3]); i > 0; --i) sink += open_at_24(argv[2]).face ? 1 : 0;
        std::printf("%zu\n", sink);
        return 0;
    }
    if (argc > 3 && std::strcmp(argv[1], "--first-glyph-loop") == 0) {
        std::size_t sink = 0;
        for (int i = std::atoi(argv[3]); i > 0; --i) sink += open_and_mask(argv[2]);
        std::printf("%zu\n", sink);
        return 0;
    }
    if (argc > 4 && std::strcmp(argv[1], "--glyph-loop") == 0) {
        auto font = imagingft::load_truetype_with_index(read_bytes(argv[2]), 0, std::nullopt, std::nullopt, nullptr,
                                                        std::strtof(argv[3], nullptr));
        if (!font) return 1;
        std::size_t sink = 0;
        for (int i = std::atoi(argv[4]); i > 0; --i)
            for (const char c : LINE) sink += font->getmask2_with_options(std::string_view(&c, 1), ImageFontTextOptions{})->bytes.size();
        return sink == 0 ? 1 : 0;
    }
    if (argc > 2 && std::strcmp(argv[1], "--glyphs") == 0) return glyphs(argc - 2, argv + 2);
    return lines(argc > 1 ? argv[1] : "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
}
