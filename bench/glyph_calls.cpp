// The per-character calls of the text front end through the handle interface (not a test):
// over a 10,000-character DejaVu Sans text at 24 px, FT_Get_Char_Index, FT_Load_Glyph with
// render and FT_Get_Kerning per character; then FT_Set_Var_Design_Coordinates on a
// variable TrueType font (the copy path), alternating two locations. Compare with
// bench/glyph_calls.py, which makes the same calls through freetype-py in the same run.
// Built with -DZARVEL_BENCH=ON; the program is <build>/bench/glyph_calls.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "ffi/glyph_calls.hpp"
#include "ffi/variations.hpp"

using namespace glyphmill::ffi::handles;

namespace {

glyphmill::FileBytes::Shared read(const char* path) {
    std::ifstream f(path, std::ios::binary);
    return glyphmill::FileBytes::of({std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()});
}

double seconds_since(std::chrono::steady_clock::time_point a) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

}  // namespace

int main(int argc, char** argv) {
    const FT_Library library;
    auto face = FT_New_Memory_Face_Owned(library, read("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"), 0, 24);
    if (!face) return 1;
    (void)(*face)->face->font.request_size({0, 24 * 64, 0, 0, glyphmill::font::SizeRequestType::Nominal});
    sync_active_size_state(**face);
    const std::string line = "The quick brown fox jumps over the lazy dog. AVATAR Wave To 0123456789; ";
    std::u32string text;
    while (text.size() < 10000) text.push_back(static_cast<unsigned char>(line[text.size() % line.size()]));
    std::int64_t pen = 0;
    const auto a = std::chrono::steady_clock::now();
    std::uint32_t previous = 0;
    for (const char32_t c : text) {
        const std::uint32_t g = FT_Get_Char_Index((*face)->face->font, c);
        if (previous != 0) pen += FT_Get_Kerning(**face, previous, g).x;
        const auto slot = FT_Load_Glyph(**face, g, 0x4 /* RENDER */);
        if (slot) pen += (*slot)->advance[0];
        previous = g;
    }
    const double t = seconds_since(a);
    std::printf("text: %zu characters in %.2f ms, %.0f chars/s (pen %lld)\n", text.size(), t * 1e3, text.size() / t,
                static_cast<long long>(pen));

    const char* variable = argc > 1 ? argv[1] : "fonts/tests/fixtures/tiny_gvar.ttf";
    auto var = FT_New_Memory_Face_Owned(library, read(variable), 0, 24);
    if (!var) return 1;
    const std::int64_t at[2][2] = {{650 * 0x10000, 150 * 0x10000}, {250 * 0x10000, 100 * 0x10000}};
    const int n = 2000;
    const auto b = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        if (FT_Set_Var_Design_Coordinates(*var, 2, std::span<const std::int64_t>(at[i & 1], 2)) != 0) return 1;
    }
    const double u = seconds_since(b);
    std::printf("FT_Set_Var_Design_Coordinates: %d calls in %.2f ms, %.1f us/call\n", n, u * 1e3, u * 1e6 / n);
    return 0;
}
