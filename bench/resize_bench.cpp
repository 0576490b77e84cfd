// The CPU resize of every storage kind at ordinary sizes: 4000 x 3000 down to 1000 x 750 and
// 1000 x 750 up to 4000 x 3000, plain, with a source box, as a fit and as a reduce by 2, on one
// thread and on all cores (not a test). Built with -DZARVEL_BENCH=ON; run <build>/bench/resize_bench [repeats]
// [filter: name substring]. Prints one "name one_ms all_ms" line per case.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library_bench.hpp"

#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"
#include "raster/buffer.hpp"

using namespace zarvel;
using raster::dynamic::DynamicImage;
using P = pipeline::PipelineOp;
namespace cops = compute::pool_cpu::ops;
namespace geo = compute::pool_cpu::ops::geometry;

namespace {

// A w x h image of one storage kind from seeded bytes; "I" and "F" hold moderate values, so no
// constant shortcut applies and sums stay ordinary numbers.
DynamicImage sample_image(std::string_view kind, std::uint32_t w, std::uint32_t h) {
    const std::size_t n = std::size_t{w} * h;
    if (kind == "RGB") return DynamicImage(*raster::buffer::Rgb8Buffer::from_raw(w, h, synthetic_bytes(n * 3)));
    if (kind == "RGBA") return DynamicImage(*raster::buffer::Rgba8Buffer::from_raw(w, h, synthetic_bytes(n * 4)));
    if (kind == "I;16") {
        const auto b = synthetic_bytes(n * 2);
        std::vector<std::uint16_t> s(n);
        std::memcpy(s.data(), b.data(), n * 2);
        return DynamicImage(*raster::buffer::Luma16Buffer::from_raw(w, h, std::move(s)));
    }
    const auto b = synthetic_bytes(n);
    std::vector<std::uint8_t> out(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
        if (kind == "F") {
            const float f = b[i] * 0.5f - 7.25f;
            std::memcpy(&out[i * 4], &f, 4);
        } else {
            const std::int32_t v = b[i] * 1000 - 100000;
            std::memcpy(&out[i * 4], &v, 4);
        }
    }
    return DynamicImage(*raster::buffer::Rgba8Buffer::from_raw(w, h, std::move(out)));
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string only = argc > 2 ? argv[2] : "";
    struct Kind {
        const char* name;
        std::optional<std::string_view> mode;
    };
    const Kind kinds[] = {{"RGB", std::nullopt}, {"RGBA", std::nullopt}, {"I", "I"}, {"F", "F"}, {"I;16", "I;16"}};
    for (const Kind& k : kinds) {
        const DynamicImage big = sample_image(k.name, 4000, 3000), small = sample_image(k.name, 1000, 750);
        struct Case {
            const char* name;
            const DynamicImage* src;
            P op;
            bool fit = false;
            bool reduce = false;
        };
        const Case cases[] = {
            {"down lanczos", &big, P(P::Resize{3, 1000, 750})},
            {"down bilinear", &big, P(P::Resize{1, 1000, 750})},
            {"down nearest", &big, P(P::Resize{0, 1000, 750})},
            {"down box lanczos", &big, P(P::ResizeBox{3, 1000, 750, 10.5, 20.25, 3990.0, 2980.5})},
            {"down fit bicubic", &big, P(P::Fit{2, 1000, 1000, 0.0, 0.5, 0.5}), true},
            {"down reduce 2", &big, P(P::Reduce{2, 2}), false, true},
            {"up lanczos", &small, P(P::Resize{3, 4000, 3000})},
            {"up bicubic", &small, P(P::Resize{2, 4000, 3000})},
            {"up box bicubic", &small, P(P::ResizeBox{2, 4000, 3000, 5.5, 3.25, 990.0, 740.5})},
        };
        for (const Case& c : cases) {
            const std::string name = std::string(k.name) + " " + c.name;
            if (!only.empty() && name.find(only) == std::string::npos) continue;
            auto once = [&] {
                auto r = c.fit      ? cops::cpu_execute_fit(*c.src, c.op, k.mode)
                         : c.reduce ? geo::execute_reduce(*c.src, c.op, k.mode)
                                    : geo::execute_resize(*c.src, c.op, k.mode);
                if (!r) {
                    std::fprintf(stderr, "%s: %s\n", name.c_str(), r.error().message().c_str());
                    std::exit(1);
                }
            };
            const double one = millis_one_thread(once, repeats);
            const double all = millis(once, repeats);
            std::printf("%-28s %9.2f %9.2f\n", name.c_str(), one, all);
            std::fflush(stdout);
        }
    }
}
