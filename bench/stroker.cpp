// Glyphs per second of the outline stroker: every glyph of DejaVu Sans, scaled unhinted to
// 24 px, stroked at radius 96 (1.5 px) with round joins, counted and exported as the text
// front end does (not a test). Compare with bench/stroker.py, which times the reference
// stroker on the same outlines. Both print a digest of every exported outline, and with
// --list one line per glyph (digests of the outline and of its stroke) to find where they
// differ: at 24 px a few glyphs load differently, and some strokes differ by the rule for a
// border line that adds nothing (stroker_test.cpp, ZeroLengthLineStillSetsMovable).
// Built with -DZARVEL_BENCH=ON; the program is <build>/bench/stroker.

#include <chrono>
#include <cstdio>
#include <string_view>
#include <vector>

#include "dejavu_glyphs.hpp"
#include "ffi/stroker.hpp"

using namespace glyphmill;
using namespace glyphmill::ffi::handles;

namespace {

// FNV-1a over each outline's point count, contour ends, points and tags (64-bit values,
// little-endian), as bench/stroker.py computes it.
struct Digest {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    void add(std::int64_t v) {
        for (int i = 0; i < 8; ++i) {
            h ^= static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
            h *= 0x100000001b3ULL;
        }
    }
    void add(const FT_Outline& o) {
        add(static_cast<std::int64_t>(o.points.size()));
        for (const auto c : o.contours) add(c);
        for (std::size_t i = 0; i < o.points.size(); ++i) {
            add(o.points[i].x);
            add(o.points[i].y);
            add(o.tags[i]);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    // --list: one line per glyph, the digests of its outline and its stroke, to find where
    // two runs differ.
    const bool list = argc > 1 && std::string_view(argv[1]) == "--list";
    const auto dejavu = DejaVuGlyphs::open();
    if (!dejavu) return 1;
    const auto opt = dejavu->scaled(24);
    std::vector<FT_Outline> outlines;
    for (std::uint16_t g = 0; g < dejavu->num_glyphs(); ++g) {
        const auto o = dejavu->load(g, opt);
        FT_Outline out;
        if (o) {
            for (const auto& p : o->points) {
                out.points.push_back({p.x, p.y});
                out.tags.push_back(p.on_curve ? 1 : 0);
            }
            out.contours = o->contour_ends;
        }
        outlines.push_back(std::move(out));
    }
    const StrokerGuard stroker(stroker_new(96));
    std::vector<FT_Outline> stroked(outlines.size());
    for (int round = 0; round < 3; ++round) {
        const auto a = std::chrono::steady_clock::now();
        for (std::size_t g = 0; g < outlines.size(); ++g) {
            FT_Outline& out = stroked[g];
            out = {};
            if (FT_Stroker_ParseOutline(stroker.get(), outlines[g]) == 0) {
                const auto counts = stroker_count_borders(stroker.get());
                out.points.reserve(counts->points);
                out.tags.reserve(counts->points);
                out.contours.reserve(counts->contours);
                FT_Stroker_ExportBorder(stroker.get(), 0, out);
                FT_Stroker_ExportBorder(stroker.get(), 1, out);
            }
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
        Digest digest;
        std::size_t points = 0;
        for (const auto& out : stroked) {
            points += out.points.size();
            digest.add(out);
        }
        if (list) {
            for (std::size_t g = 0; g < outlines.size(); ++g) {
                Digest in, out;
                in.add(outlines[g]);
                out.add(stroked[g]);
                std::printf("%zu %016llx %016llx\n", g, static_cast<unsigned long long>(in.h),
                            static_cast<unsigned long long>(out.h));
            }
            return 0;
        }
        std::printf("stroke 24 px radius 96: %.0f glyphs/s (%zu glyphs, %zu points, digest %016llx)\n",
                    static_cast<double>(outlines.size()) / s, outlines.size(), points,
                    static_cast<unsigned long long>(digest.h));
    }
}
