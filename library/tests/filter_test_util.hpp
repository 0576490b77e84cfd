#pragma once
// Helpers of the filter tests: images from plain bytes or 32-bit samples, random
// samples, and a serial run of any kernel.

#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "compute/pool_cpu/parallel.hpp"
#include "compute_test_util.hpp"
#include "raster/dynamic.hpp"

namespace zarvel::test {

using raster::dynamic::DynamicImage;

inline DynamicImage bytes_image(std::uint32_t w, std::uint32_t h, std::size_t c, std::vector<std::uint8_t> s) {
    using namespace raster::buffer;
    auto wrap = [&](auto b) -> DynamicImage {
        if (!b) throw std::runtime_error("test image has the wrong length");
        return DynamicImage(std::move(*b));
    };
    switch (c) {
        case 1: return wrap(Luma8Buffer::from_raw(w, h, std::move(s)));
        case 2: return wrap(LumaA8Buffer::from_raw(w, h, std::move(s)));
        case 3: return wrap(Rgb8Buffer::from_raw(w, h, std::move(s)));
        default: return wrap(Rgba8Buffer::from_raw(w, h, std::move(s)));
    }
}

// An "I" or "F" image: one 32-bit sample per pixel in 4-byte RGBA storage.
template <class T>
DynamicImage word_image(std::uint32_t w, std::uint32_t h, const std::vector<T>& v) {
    std::vector<std::uint8_t> b(v.size() * 4);
    std::memcpy(b.data(), v.data(), b.size());
    return bytes_image(w, h, 4, std::move(b));
}

template <class T>
std::vector<T> words(const DynamicImage& im) {
    const auto b = im.as_bytes();
    std::vector<T> v(b.size() / 4);
    std::memcpy(v.data(), b.data(), v.size() * 4);
    return v;
}

// n seeded random samples in [0, hi].
inline std::vector<std::uint8_t> random_samples(std::size_t n, unsigned seed, int hi = 255) {
    std::mt19937 g(seed);
    std::uniform_int_distribution<int> d(0, hi);
    std::vector<std::uint8_t> v(n);
    for (auto& x : v) x = static_cast<std::uint8_t>(d(g));
    return v;
}

// Runs f() with every pool call inside it inline on this thread.
template <class F>
auto serially(F&& f) {
    std::optional<decltype(f())> out;
    compute::pool_cpu::parallel_for(1, 1, [&](std::size_t, std::size_t) { out.emplace(f()); });
    return std::move(*out);
}

}  // namespace zarvel::test
