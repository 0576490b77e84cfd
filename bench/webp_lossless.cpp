// WebP lossless encoding: the lossless road of a PPM/PAM image, or the ALPH payload of a PAM
// (RGBA) image. Prints the best time in milliseconds and the output size in bytes.
// Usage: webp_lossless lossless|alpha <file.ppm|file.pam> [repeats] [output file]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "codecs/webp/encode/lossless.hpp"
#include "pnm.hpp"
#include "timing.hpp"

using bench_pnm::Image;
using bench_pnm::read_image;

int main(int argc, char** argv) {
    namespace enc = tarnwick::codecs::webp::encode;
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s lossless|alpha <file.ppm|file.pam> [repeats]\n", argv[0]);
        return 2;
    }
    Image im;
    if (!read_image(argv[2], im)) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    const bool alpha = std::strcmp(argv[1], "alpha") == 0;
    const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
    const enc::PreparedPixels px{std::span<const std::uint8_t>(im.pixels), im.layout};
    std::vector<std::uint8_t> last;
    bool ok = true;
    const double ms = millis(
        [&] {
            enc::WebPEncoder encoder;
            auto r = alpha ? enc::alpha_payload(px, im.width, im.height, encoder, nullptr)
                           : enc::encode_lossless_file(px, im.width, im.height, encoder, nullptr);
            ok = ok && r.has_value();
            if (r) last = std::move(*r);
        },
        repeats);
    if (!ok) {
        std::fprintf(stderr, "encode failed\n");
        return 1;
    }
    if (argc > 4) std::ofstream(argv[4], std::ios::binary).write(reinterpret_cast<const char*>(last.data()),
                                                              static_cast<std::streamsize>(last.size()));
    std::printf("%.3f %zu\n", ms, last.size());
    return 0;
}
