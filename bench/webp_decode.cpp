// Decodes one WebP file repeatedly and prints the best decode time in milliseconds; with "tokens"
// after the repeats, alternates the unrolled and the plain VP8 token readers in every round and
// prints both bests.
// Usage: webp_decode <file.webp> [repeats] [tokens]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include <string>

#include "codecs/webp/decode.hpp"
#include "codecs/webp/native/vp8.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <file.webp> [repeats]\n", argv[0]);
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 10;
    namespace vp8 = tarnwick::codecs::webp::native::vp8;
    const bool both = argc > 3 && std::string(argv[3]) == "tokens";
    double best = 1e30, plain = 1e30;
    for (int i = 0; i < repeats * (both ? 2 : 1); ++i) {
        const bool fast = !both || i % 2 == 0;
        vp8::force_token_kernel(fast ? vp8::TokenKernel::Fast : vp8::TokenKernel::Plain);
        const auto t0 = std::chrono::steady_clock::now();
        auto r = tarnwick::codecs::webp::decode::decode(input, nullptr);
        const auto t1 = std::chrono::steady_clock::now();
        if (!r) {
            std::fprintf(stderr, "decode failed: %s\n", r.error().innermost().message.c_str());
            return 1;
        }
        double& slot = fast ? best : plain;
        slot = std::min(slot, std::chrono::duration<double>(t1 - t0).count());
    }
    if (both) std::printf("unrolled %.3f plain %.3f\n", best * 1e3, plain * 1e3);
    else std::printf("%.3f\n", best * 1e3);
    return 0;
}
