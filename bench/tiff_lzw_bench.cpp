// Decodes one TIFF file repeatedly on one thread and prints the best time in milliseconds.
// Usage: tiff_lzw_bench <file.tif> [repeats]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "codecs/tiff/decode.hpp"
#include "timing.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <file.tif> [repeats]\n", argv[0]);
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
    bool ok = true;
    const double ms = millis(
        [&] {
            auto r = tarnwick::codecs::tiff::decode::decode(input, nullptr);
            if (!r) ok = false;
        },
        repeats);
    if (!ok) {
        std::fprintf(stderr, "decode failed\n");
        return 1;
    }
    std::printf("%.3f\n", ms);
    return 0;
}
