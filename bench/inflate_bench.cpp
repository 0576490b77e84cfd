// Inflates one zlib file repeatedly and prints the output throughput in MB/s.
// Usage: inflate_bench <file.zz> <expected output length> [repeats]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "codecs/compression/deflate.hpp"

// Reads the whole compressed file into memory first, so that only decompression is timed, then
// reports the fastest repeat. Each run must succeed and yield exactly the given length; otherwise
// the program exits with 1 and prints no rate.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <file.zz> <output length> [repeats]\n", argv[0]);
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::uint64_t expected = std::strtoull(argv[2], nullptr, 10);
    const int repeats = argc > 3 ? std::atoi(argv[3]) : 10;
    // Larger than any real run, so the first time replaces it; with zero repeats it stays and the
    // output is 0.0.
    double best = 1e30;
    for (int i = 0; i < repeats; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = tarnwick::codecs::compression::deflate::decompress_zlib_with_limit_and_token(input, expected, nullptr);
        const auto t1 = std::chrono::steady_clock::now();
        if (!r || r->bytes.size() != expected) {
            std::fprintf(stderr, "inflate failed: %s\n", r ? "wrong length" : r.error().innermost().message.c_str());
            return 1;
        }
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    // Decimal megabytes of inflated output, not of compressed input.
    std::printf("%.1f\n", static_cast<double>(expected) / best / 1e6);
    return 0;
}
