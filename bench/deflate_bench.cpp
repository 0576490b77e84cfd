// zlib writer throughput at one level on rows read from a file.
// Usage: deflate_bench <input> <row_len> <level> <output> [repeats]
// Writes the stream to <output> and prints "level N: X MB/s, Y bytes" (MB/s of
// input bytes, best of the repeats). bench/deflate_bench.py makes the filtered
// photo and graphic rows and times Python's zlib on the same bytes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codecs/compression/deflate.hpp"

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <input> <row_len> <level> <output> [repeats]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t row_len = std::strtoull(argv[2], nullptr, 10);
    const auto level = static_cast<std::uint8_t>(std::atoi(argv[3]));
    const int repeats = argc > 5 ? std::atoi(argv[5]) : 3;
    if (row_len == 0 || data.size() % row_len != 0) {
        std::fprintf(stderr, "input length %zu is not a multiple of %zu\n", data.size(), row_len);
        return 2;
    }
    std::vector<std::uint8_t> stream;
    double best = 1e30;
    for (int r = 0; r < std::max(repeats, 1); ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        auto z = tarnwick::codecs::compression::deflate::compress_zlib_png_repeated(data, row_len,
                                                                                    data.size() / row_len, level);
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!z) {
            std::fprintf(stderr, "compression failed: %s\n", z.error().message.c_str());
            return 1;
        }
        best = std::min(best, t);
        stream = std::move(*z);
    }
    std::ofstream(argv[4], std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    std::printf("level %d: %.1f MB/s, %zu bytes\n", int{level}, static_cast<double>(data.size()) / best / 1e6,
                stream.size());
    return 0;
}
