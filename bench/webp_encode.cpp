// Encodes one PPM (RGB) or PAM (RGBA) picture as lossy WebP through the codec's entry, repeatedly;
// prints the best time in milliseconds and writes the file. An RGBA picture with transparency gets
// its lossless ALPH chunk, as Image.save makes it.
// Usage: webp_encode <in.ppm|in.pam> <out.webp> <quality> <method> [repeats]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "codecs/webp/encode/mod.hpp"
#include "pnm.hpp"

namespace types = tarnwick::types;

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <in.ppm|in.pam> <out.webp> <quality> <method> [repeats]\n", argv[0]);
        return 2;
    }
    bench_pnm::Image pnm;
    if (!bench_pnm::read_image(argv[1], pnm)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    types::DecodedImage im;
    im.width = pnm.width;
    im.height = pnm.height;
    im.mode = pnm.layout ? types::ImageMode::Rgba8 : types::ImageMode::Rgb8;
    im.color_type = pnm.layout ? types::ColorType::Rgba8 : types::ColorType::Rgb8;
    im.pixels = std::move(pnm.pixels);
    tarnwick::capabilities::WebPEncodeOptions options;
    options.quality = static_cast<std::uint8_t>(std::atoi(argv[3]));
    options.method = static_cast<std::uint8_t>(std::atoi(argv[4]));
    const int repeats = argc > 5 ? std::atoi(argv[5]) : 3;
    double best = 1e30;
    std::vector<std::uint8_t> file;
    for (int i = 0; i < repeats; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = tarnwick::codecs::webp::encode::encode_with_token(im, options, nullptr);
        const auto t1 = std::chrono::steady_clock::now();
        if (!r) {
            std::fprintf(stderr, "encode failed: %s\n", r.error().message.c_str());
            return 1;
        }
        file = std::move(*r);
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    FILE* out = std::fopen(argv[2], "wb");
    if (!out || std::fwrite(file.data(), 1, file.size(), out) != file.size()) return 1;
    std::fclose(out);
    std::printf("%.3f\n", best * 1e3);
    return 0;
}
