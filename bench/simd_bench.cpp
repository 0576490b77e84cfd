// SIMD back end: the byte-image utilities on the SSE4.1 layer against the scalar
// twin on the same 4096 x 4096 RGB bytes (best of five, MB/s of input bytes).
// Operations admitted by the SIMD back end join this harness as their adapters land.
// Usage: simd_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "compute/cpu_features.hpp"
#include "compute/pool_simd/ops/layouts.hpp"
#include "raster/image_utils.hpp"

namespace ad = zarvel::compute::pool_simd::ops::adapters;
namespace cf = zarvel::compute::cpu_features;

template <class F>
double best_seconds(F f) {
    double best = 1e30;
    for (int r = 0; r < 5; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

int main() {
    constexpr std::uint32_t w = 4096, h = 4096;
    std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    std::vector<std::uint8_t> uniform(rgb.size(), 77);
    const auto img = zarvel::raster::image_utils::raw_bytes_to_image_with_empty(w, h, uniform, 3, false).value();
    std::vector<std::uint8_t> copy(rgb.size()), rgba(std::size_t{w} * h * 4);
    volatile std::size_t sink = 0;
    const double mb = static_cast<double>(rgb.size()) / 1e6;
    struct Case {
        const char* name;
        void (*run)(const std::vector<std::uint8_t>&, std::vector<std::uint8_t>&, std::vector<std::uint8_t>&,
                    const zarvel::raster::dynamic::DynamicImage&, volatile std::size_t&);
    };
    const Case cases[] = {
        {"copy_native_bytes", [](const auto& s, auto& d, auto&, const auto&, volatile std::size_t& k) {
             k = k + ad::copy_native_bytes(s, d)->first;
         }},
        {"gather band 1", [](const auto& s, auto&, auto&, const auto&, volatile std::size_t& k) {
             k = k + ad::gather_rgb_channel_neon(s, 1).bytes.size();
         }},
        {"put alpha rows", [](const auto& s, auto&, auto& o, const auto&, volatile std::size_t&) {
             ad::simd_put_alpha_rgb_row(s, o, s.size() / 3, 200);
         }},
        {"uniform test", [](const auto&, auto&, auto&, const auto& im, volatile std::size_t& k) {
             k = k + ad::native_uniform_byte_image_up_to(im, 3, UINT64_MAX);
         }},
    };
    for (const auto& c : cases) {
        cf::cap_level_for_testing(cf::CpuLevel::Plain);
        const double scalar = best_seconds([&] { c.run(rgb, copy, rgba, img, sink); });
        cf::cap_level_for_testing(cf::CpuLevel::Avx2);
        const double sse = best_seconds([&] { c.run(rgb, copy, rgba, img, sink); });
        std::printf("%-18s scalar %8.0f MB/s  sse4.1 %8.0f MB/s  ratio %.2f\n", c.name, mb / scalar, mb / sse, scalar / sse);
    }
    return 0;
}
