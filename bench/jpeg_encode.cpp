// JPEG encode throughput: the default save (quality 75, 4:2:0) of a 4000x3000 photo-like RGB image,
// in MB/s of raw pixel bytes, next to Debian's cjpeg on the same PPM in the same run (cjpeg's time
// includes its process start and reading the PPM from the page cache; its output must be ours).
// Usage: jpeg_encode <scratch_dir> [repeats]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tarnwick.hpp"

namespace {

using tarnwick::types::DecodedImage;
using tarnwick::types::ImageMode;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t W = 4000;
constexpr std::uint32_t H = 3000;

std::uint8_t clamp8(double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0)); }

DecodedImage photo() {
    DecodedImage im;
    im.width = W;
    im.height = H;
    im.mode = ImageMode::Rgb8;
    im.color_type = tarnwick::types::ColorType::Rgb8;
    im.pixels.resize(std::size_t{W} * H * 3);
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 2.0);
    std::size_t i = 0;
    for (std::uint32_t y = 0; y < H; ++y) {
        for (std::uint32_t x = 0; x < W; ++x) {
            const double base = 128 + 60 * std::sin(x / 57.0) * std::cos(y / 43.0) + 0.02 * x - 0.01 * y;
            im.pixels[i++] = clamp8(base + noise(rng));
            im.pixels[i++] = clamp8(base * 0.8 + 20 + noise(rng));
            im.pixels[i++] = clamp8(255 - base + noise(rng));
        }
    }
    return im;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <scratch_dir> [repeats]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const DecodedImage im = photo();
    const double mb = static_cast<double>(im.pixels.size()) / 1e6;

    std::vector<std::uint8_t> ours;
    double best = 1e9;
    for (int r = 0; r < repeats; ++r) {
        const auto t = Clock::now();
        auto out = tarnwick::encode_default(im, tarnwick::types::ImageFormat::Jpeg);
        best = std::min(best, seconds_since(t));
        if (!out) {
            std::fprintf(stderr, "encode failed: %s\n", out.error().message.c_str());
            return 1;
        }
        ours = std::move(*out);
    }
    std::printf("ours   default save: %8.1f ms  %7.1f MB/s  (%zu bytes)\n", best * 1e3, mb / best, ours.size());

    const std::string ppm = dir + "/jpeg_bench.ppm", jpg = dir + "/jpeg_bench.jpg";
    {
        std::ofstream f(ppm, std::ios::binary);
        f << "P6\n" << W << " " << H << "\n255\n";
        f.write(reinterpret_cast<const char*>(im.pixels.data()), static_cast<std::streamsize>(im.pixels.size()));
    }
    const std::string cmd = "cjpeg -dct int -quality 75 -sample 2x2 -outfile " + jpg + " " + ppm;
    double cbest = 1e9;
    for (int r = 0; r < repeats; ++r) {
        const auto t = Clock::now();
        if (std::system(cmd.c_str()) != 0) {
            std::printf("cjpeg not available (Debian package libjpeg-turbo-progs)\n");
            return 0;
        }
        cbest = std::min(cbest, seconds_since(t));
    }
    std::ifstream f(jpg, std::ios::binary);
    const std::vector<std::uint8_t> theirs((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::printf("cjpeg  same options: %8.1f ms  %7.1f MB/s  (%zu bytes)\n", cbest * 1e3, mb / cbest, theirs.size());
    std::printf("throughput ratio ours/cjpeg: %.2f   identical output: %s\n", cbest / best, ours == theirs ? "yes" : "no");
    std::remove(ppm.c_str());
    std::remove(jpg.c_str());
    return 0;
}
