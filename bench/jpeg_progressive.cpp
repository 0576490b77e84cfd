// Progressive JPEG throughput next to Debian's cjpeg and djpeg in the same run: a 2000x1500
// photo-like RGB image saved progressive (quality 75, 4:2:0) by us and by `cjpeg -progressive
// -dct int`, then cjpeg's file decoded by us and by `djpeg -dct int` (PNM to /dev/null). The four
// runs alternate in every round, so a shared machine's load falls on both sides alike; MB/s of raw
// pixel bytes from the median wall time; the tools' times include their process start and reading
// the PPM from the page cache. Also says whether both encoders wrote the same bytes.
// Usage: jpeg_progressive <scratch_dir> [repeats]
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

#include "codecs.hpp"
#include "codecs/jpeg/encode/mod.hpp"

namespace {

using tarnwick::types::DecodedImage;
using tarnwick::types::ImageMode;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t W = 2000;
constexpr std::uint32_t H = 1500;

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
    for (std::uint32_t y = 0; y < H; ++y)
        for (std::uint32_t x = 0; x < W; ++x) {
            const double base = 128 + 60 * std::sin(x / 57.0) * std::cos(y / 43.0) + 0.02 * x - 0.01 * y;
            im.pixels[i++] = clamp8(base + noise(rng));
            im.pixels[i++] = clamp8(base * 0.8 + 20 + noise(rng));
            im.pixels[i++] = clamp8(255 - base + noise(rng));
        }
    return im;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Wall time of a shell command, or a negative value when it fails.
double time_command(const std::string& cmd) {
    const auto t = Clock::now();
    if (std::system(cmd.c_str()) != 0) return -1;
    return seconds_since(t);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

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

    tarnwick::capabilities::JpegEncodeOptions options;
    options.progressive = true;
    const std::string ppm = dir + "/jpeg_prog_bench.ppm", jpg = dir + "/jpeg_prog_bench.jpg";
    {
        std::ofstream f(ppm, std::ios::binary);
        f << "P6\n" << W << " " << H << "\n255\n";
        f.write(reinterpret_cast<const char*>(im.pixels.data()), static_cast<std::streamsize>(im.pixels.size()));
    }
    const std::string cjpeg = "cjpeg -dct int -progressive -quality 75 -sample 2x2 -outfile " + jpg + " " + ppm;
    const std::string djpeg = "djpeg -dct int -outfile /dev/null " + jpg;
    if (time_command(cjpeg) < 0) {  // also the warm-up of the tool and the page cache
        std::printf("cjpeg not available (Debian package libjpeg-turbo-progs)\n");
        return 0;
    }
    std::ifstream f(jpg, std::ios::binary);
    const std::vector<std::uint8_t> theirs((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());

    std::vector<std::uint8_t> ours;
    std::vector<double> enc, cenc, dec, ddec;
    for (int r = 0; r < repeats; ++r) {
        auto t = Clock::now();
        auto out = tarnwick::codecs::jpeg::encode::encode_with_token(im, options, nullptr);
        enc.push_back(seconds_since(t));
        if (!out) {
            std::fprintf(stderr, "encode failed: %s\n", out.error().message.c_str());
            return 1;
        }
        ours = std::move(*out);
        cenc.push_back(time_command(cjpeg));
        t = Clock::now();
        auto decoded = tarnwick::codecs::decode_codec(theirs, tarnwick::types::ImageFormat::Jpeg, nullptr);
        dec.push_back(seconds_since(t));
        if (!decoded) {
            std::fprintf(stderr, "decode failed: %s\n", decoded.error().message.c_str());
            return 1;
        }
        ddec.push_back(time_command(djpeg));
    }
    const double e = median(enc), ce = median(cenc), d = median(dec), dd = median(ddec);
    std::printf("progressive encode  ours %7.1f MB/s  cjpeg %7.1f MB/s  ratio cjpeg/ours time %.2f  same bytes: %s\n",
                mb / e, mb / ce, ce / e, ours == theirs ? "yes" : "no");
    if (dd > 0)
        std::printf("progressive decode  ours %7.1f MB/s  djpeg %7.1f MB/s  ratio djpeg/ours time %.2f\n", mb / d,
                    mb / dd, dd / d);
    std::printf("medians of %d alternating rounds\n", repeats);
    std::remove(ppm.c_str());
    std::remove(jpg.c_str());
    return 0;
}
