// Decodes one JPEG file repeatedly and prints the decoded-pixel throughput in MB/s (best run).
// Usage: jpeg_decode <file.jpg> [repeats] [general]; "general" forces the general baseline path
// instead of the fused decoders. The files and the comparison with djpeg come from
// bench/jpeg_decode.py.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "codecs.hpp"
#include "codecs/jpeg/decode/decode.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <file.jpg> [repeats]\n", argv[0]);
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 10;
    if (argc > 3 && std::string_view(argv[3]) == "general")
        tarnwick::codecs::jpeg::decode::implementation::force_baseline_route(
            tarnwick::codecs::jpeg::decode::implementation::BaselineRoute::General);
    double best = 1e30;
    std::size_t bytes = 0;
    for (int i = 0; i < repeats; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = tarnwick::codecs::decode_codec(input, tarnwick::types::ImageFormat::Jpeg, nullptr);
        const auto t1 = std::chrono::steady_clock::now();
        if (!r) {
            std::fprintf(stderr, "decode failed: %s\n", r.error().innermost().message.c_str());
            return 1;
        }
        bytes = r->image.pixels.size();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    std::printf("%.1f\n", static_cast<double>(bytes) / best / 1e6);
    return 0;
}
