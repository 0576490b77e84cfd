// Encodes one PPM picture as lossy WebP repeatedly, prints the best time in milliseconds and
// writes the file. Usage: webp_encode <in.ppm> <out.webp> <quality> <method> [repeats]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "codecs/webp/encode/vp8/encoder.hpp"

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <in.ppm> <out.webp> <quality> <method> [repeats]\n", argv[0]);
        return 2;
    }
    FILE* in = std::fopen(argv[1], "rb");
    unsigned w = 0, h = 0, max = 0;
    if (!in || std::fscanf(in, "P6 %u %u %u", &w, &h, &max) != 3 || std::fgetc(in) == EOF) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<std::uint8_t> rgb(3ull * w * h);
    const bool read = std::fread(rgb.data(), 1, rgb.size(), in) == rgb.size();
    std::fclose(in);
    if (!read) return 1;
    tarnwick::codecs::webp::encode::vp8::encoder::Vp8FrameOptions options;
    options.quality = static_cast<std::uint8_t>(std::atoi(argv[3]));
    options.method = static_cast<std::uint8_t>(std::atoi(argv[4]));
    const int repeats = argc > 5 ? std::atoi(argv[5]) : 3;
    double best = 1e30;
    std::vector<std::uint8_t> file;
    for (int i = 0; i < repeats; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = tarnwick::codecs::webp::encode::vp8::encoder::encode_vp8_lossy(rgb, w, h, options);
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
