// Face opening of the non-sfnt formats (not a test): each URW Type 1 font opened and every
// glyph program run, each of a few xfonts-base PCF fonts and its BDF twin opened. The files
// are read (and decompressed, and converted by pcf2bdf) before timing. Compare with
// bench/font_formats.py, which runs this program and times freetype-py on the same work.
// Built with -DZARVEL_BENCH=ON; the program is <build>/bench/font_formats.
// Usage: font_formats [repeats]; prints one "name milliseconds" line per file and format.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "font.hpp"

using glyphmill::font::Font;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes command_output(const std::string& cmd) {
    Bytes out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    std::uint8_t buf[65536];
    std::size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
    pclose(p);
    return out;
}

template <typename F>
double best_ms(int repeats, F&& f) {
    double best = 1e30;
    for (int i = 0; i < repeats; ++i) {
        const auto a = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
    std::vector<std::string> type1;
    for (const auto& e : std::filesystem::directory_iterator("/usr/share/fonts/X11/Type1"))
        if (e.path().extension() == ".pfb") type1.push_back(e.path().string());
    std::sort(type1.begin(), type1.end());
    double total = 0;
    for (const auto& path : type1) {
        std::ifstream f(path, std::ios::binary);
        const Bytes bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::size_t points = 0;
        total += best_ms(repeats, [&] {
            const auto face = Font::memory_face(bytes, 0, 12.0F).value();
            for (std::size_t g = 0; g < face.type1_programs->glyphs->size(); ++g)
                points += face.type1_glyph_program(static_cast<std::uint16_t>(g)).value().points.size();
        });
    }
    std::printf("type1 %.3f\n", total);
    const char* pcfs[] = {"6x13-ISO8859-1", "9x15", "10x20-ISO8859-2", "12x24", "18x18ja"};
    double pcf_total = 0, bdf_total = 0;
    for (const char* name : pcfs) {
        const std::string gz = std::string("/usr/share/fonts/X11/misc/") + name + ".pcf.gz";
        const Bytes pcf = command_output("gzip -dc " + gz);
        const Bytes bdf = command_output("gzip -dc " + gz + " | pcf2bdf");
        pcf_total += best_ms(repeats, [&] { (void)Font::memory_face(pcf, 0, 12.0F).value(); });
        bdf_total += best_ms(repeats, [&] { (void)Font::memory_face(bdf, 0, 12.0F).value(); });
    }
    std::printf("pcf %.3f\nbdf %.3f\n", pcf_total, bdf_total);
}
