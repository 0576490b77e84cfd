// Throughput of the general raster conversions and geometry (not a test).
// Built with -DZARVEL_BENCH=ON; the program is <build>/bench/raster_bench.

#include <chrono>
#include <cstdio>
#include "raster/dynamic.hpp"
using namespace zarvel::raster;
// Times conversions and geometry on one 4000 x 3000 picture, held as 8-bit RGB and as float RGBA.
// Each lambda builds a fresh result and destroys it before returning, so allocation and release
// are part of the figure.
int main() {
    const uint32_t w = 4000, h = 3000;
    std::vector<uint8_t> s(size_t(w) * h * 3);
    // 31 is odd, so the bytes pass through all 256 values before repeating.
    for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(i * 31);
    dynamic::DynamicImage d(*buffer::Rgb8Buffer::from_raw(w, h, s));
    std::vector<float> f(size_t(w) * h * 4, 0.3f);
    dynamic::DynamicImage df(*buffer::Rgba32FBuffer::from_raw(w, h, f));
    auto t = [&](const char* n, auto fn) {
        auto a = std::chrono::steady_clock::now();
        for (int i = 0; i < 5; ++i) fn();
        auto b = std::chrono::steady_clock::now();
        // Mean over the five runs, divided by 12,000,000 pixels: 12 ms a run prints as 1.00.
        std::printf("%s: %.2f ns/px\n", n, std::chrono::duration<double, std::nano>(b - a).count() / 5 / (double(w) * h));
    };
    // The empty asm takes the pointer as an input, so the compiler must treat the result as used.
    t("rgb8->luma8", [&] { auto r = d.to_luma8(); asm volatile("" ::"r"(r.samples().data())); });
    t("rgb8->rgba8", [&] { auto r = d.to_rgba8(); asm volatile("" ::"r"(r.samples().data())); });
    t("rgba32f->rgba8", [&] { auto r = df.to_rgba8(); asm volatile("" ::"r"(r.samples().data())); });
    t("rgba32f->luma8", [&] { auto r = df.to_luma8(); asm volatile("" ::"r"(r.samples().data())); });
    t("rgb8 fliph", [&] { auto r = d.fliph(); asm volatile("" ::"r"(&r)); });
    t("rgb8 rotate90", [&] { auto r = d.rotate90(); asm volatile("" ::"r"(&r)); });
    t("rgb8 flipv", [&] { auto r = d.flipv(); asm volatile("" ::"r"(&r)); });
}
