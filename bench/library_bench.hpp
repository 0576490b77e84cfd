#pragma once
// What the image-library benchmarks share: seeded input bytes, an input file in their place,
// and the one-thread time beside the all-core one.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "compute/pool_cpu/parallel.hpp"
#include "timing.hpp"

// n bytes of a fixed linear congruential sequence from `seed`.
inline std::vector<std::uint8_t> synthetic_bytes(std::size_t n, std::uint32_t seed = 12345) {
    std::vector<std::uint8_t> s(n);
    for (auto& v : s) {
        seed = seed * 1103515245u + 12345u;
        v = static_cast<std::uint8_t>(seed >> 23);
    }
    return s;
}

// The bytes of `path` when it holds exactly n of them (a real photo), else synthetic ones.
inline std::vector<std::uint8_t> input_bytes(const char* path, std::size_t n, std::uint32_t seed = 12345) {
    std::vector<std::uint8_t> s;
    if (path != nullptr) {
        std::ifstream in(path, std::ios::binary);
        s.assign(std::istreambuf_iterator<char>(in), {});
    }
    return s.size() == n ? s : synthetic_bytes(n, seed);
}

// millis() of f run inside a pool body, where every nested pool call runs inline: one thread.
inline double millis_one_thread(const std::function<void()>& f, int repeats = 5) {
    return millis([&] { zarvel::compute::pool_cpu::parallel_for(1, 1, [&](std::size_t, std::size_t) { f(); }); },
                  repeats);
}

// millis_pair() with both inside a pool body: one thread.
inline std::pair<double, double> millis_pair_one_thread(const std::function<void()>& f, const std::function<void()>& g,
                                                        int repeats = 5) {
    const auto one = [](const std::function<void()>& h) {
        return [&h] { zarvel::compute::pool_cpu::parallel_for(1, 1, [&](std::size_t, std::size_t) { h(); }); };
    };
    return millis_pair(one(f), one(g), repeats);
}
