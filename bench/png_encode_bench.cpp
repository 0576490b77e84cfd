// PNG encode throughput on two synthetic 4000x3000 RGB images, in MB/s of raw
// pixel bytes: a photo-like picture (smooth shading plus sensor-like noise)
// and a flat graphic (a few solid shapes and thin lines). Writes the files to
// <out_dir> so bench/png_encode_bench.py can time Python's zlib on the same
// filtered bytes.
// Usage: png_encode_bench <out_dir> [repeats]
//
// With --calls it instead encodes (or decodes) one small image `count` times, for
// instruction counts under valgrind (a run of N calls less a run of none) and for
// timing one build against another (bench/png_encode_bench.py --revisions):
//        png_encode_bench --calls <mode> <content> <width> <height> <level> <encode|decode> <count>
// mode: 1, L, LA, P, RGB, RGBA or I;16; content: zero, gradient or random. Prints the
// file's length and FNV-1a hash (the same on every build) and the best seconds per call.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "codecs/compression/deflate.hpp"
#include "codecs/png/decode.hpp"
#include "codecs/png/encode.hpp"

namespace {

using tarnwick::types::DecodedImage;
using tarnwick::types::ImageMode;

constexpr std::uint32_t W = 4000;
constexpr std::uint32_t H = 3000;

DecodedImage rgb_image() {
    DecodedImage im;
    im.width = W;
    im.height = H;
    im.mode = ImageMode::Rgb8;
    im.color_type = tarnwick::types::ColorType::Rgb8;
    im.pixels.resize(std::size_t{W} * H * 3);
    return im;
}

std::uint8_t clamp8(double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0)); }

DecodedImage photo() {
    DecodedImage im = rgb_image();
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

DecodedImage flat() {
    DecodedImage im = rgb_image();
    auto fill = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, std::uint8_t r,
                    std::uint8_t g, std::uint8_t b) {
        for (std::uint32_t y = y0; y < y1; ++y) {
            for (std::uint32_t x = x0; x < x1; ++x) {
                const std::size_t at = (std::size_t{y} * W + x) * 3;
                im.pixels[at] = r;
                im.pixels[at + 1] = g;
                im.pixels[at + 2] = b;
            }
        }
    };
    fill(0, 0, W, H, 245, 245, 240);
    fill(200, 300, 1800, 1400, 30, 90, 200);
    fill(2100, 500, 3800, 2600, 220, 60, 40);
    fill(600, 1800, 1900, 2800, 40, 160, 70);
    for (std::uint32_t k = 0; k < 60; ++k) fill(0, 50 * k, W, 50 * k + 2, 90, 90, 90);   // rules
    for (std::uint32_t k = 0; k < 80; ++k) fill(50 * k, 0, 50 * k + 1, H, 200, 200, 200);  // grid
    return im;
}

// One image of the --calls table: every sample byte of a mode from one rule.
DecodedImage small_image(const std::string& mode, const std::string& content, std::uint32_t w, std::uint32_t h) {
    struct Mode {
        const char* name;
        ImageMode mode;
        tarnwick::types::ColorType color;
    };
    using tarnwick::types::ColorType;
    static constexpr Mode MODES[] = {
        {"1", ImageMode::L1, ColorType::L8},       {"L", ImageMode::L8, ColorType::L8},
        {"LA", ImageMode::La8, ColorType::La8},    {"P", ImageMode::P8, ColorType::L8},
        {"RGB", ImageMode::Rgb8, ColorType::Rgb8}, {"RGBA", ImageMode::Rgba8, ColorType::Rgba8},
        {"I;16", ImageMode::L16, ColorType::L16},
    };
    const auto* m = std::find_if(std::begin(MODES), std::end(MODES), [&](const Mode& x) { return mode == x.name; });
    if (m == std::end(MODES) || (content != "zero" && content != "gradient" && content != "random")) {
        std::fprintf(stderr, "unknown mode %s or content %s\n", mode.c_str(), content.c_str());
        std::exit(2);
    }
    DecodedImage im;
    im.width = w;
    im.height = h;
    im.mode = m->mode;
    im.color_type = m->color;
    const std::size_t row = m->mode == ImageMode::L1 ? (std::size_t{w} + 7) / 8
                                                     : std::size_t{w} * tarnwick::types::bytes_per_pixel(m->mode);
    im.pixels.assign(row * h, 0);
    std::mt19937 rng(5);
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t i = 0; i < row; ++i) {
            std::uint8_t& b = im.pixels[y * row + i];
            if (content == "random") {
                b = static_cast<std::uint8_t>(rng());
            } else if (content == "gradient") {
                // 16-bit samples, least significant byte first: a ramp across, the high byte down.
                b = static_cast<std::uint8_t>(m->mode == ImageMode::L16 ? (i % 2 == 0 ? i / 2 + y : y / 2) : i + 2 * y);
            }
        }
    }
    return im;
}

std::uint64_t fnv1a(std::span<const std::uint8_t> bytes) {
    std::uint64_t h = 0xcbf29ce484222325;
    for (const std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3;
    return h;
}

template <class F>
double best_seconds(int repeats, F&& f) {
    double best = 1e30;
    for (int r = 0; r < repeats; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int calls(int argc, char** argv) {
    if (argc != 9) {
        std::fprintf(stderr, "usage: %s --calls <mode> <content> <width> <height> <level> <encode|decode> <count>\n",
                     argv[0]);
        return 2;
    }
    const DecodedImage image = small_image(argv[2], argv[3], static_cast<std::uint32_t>(std::atoi(argv[4])),
                                           static_cast<std::uint32_t>(std::atoi(argv[5])));
    tarnwick::codecs::png::encode::PngEncodeOptions options;
    options.compression = tarnwick::codecs::png::encode::PngCompression::Explicit;
    options.compression_level = static_cast<std::uint8_t>(std::atoi(argv[6]));
    const bool decode = std::string(argv[7]) == "decode";
    const int count = std::atoi(argv[8]);
    const auto encode = [&] {
        auto r = tarnwick::codecs::png::encode::encode(image, options);
        if (!r) {
            std::fprintf(stderr, "encode failed: %s\n", r.error().innermost().message.c_str());
            std::exit(1);
        }
        return std::move(*r);
    };
    // A decode run encodes once ahead, which its run of no calls does as well.
    std::vector<std::uint8_t> png;
    if (decode) png = encode();
    const double seconds = best_seconds(count, [&] {
        if (!decode) {
            png = encode();
        } else if (auto r = tarnwick::codecs::png::decode::decode(png, nullptr); !r) {
            std::fprintf(stderr, "decode failed: %s\n", r.error().innermost().message.c_str());
            std::exit(1);
        }
    });
    std::printf("%zu %016llx %.9f\n", png.size(), static_cast<unsigned long long>(fnv1a(png)), count > 0 ? seconds : 0.0);
    return 0;
}

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--calls") return calls(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <out_dir> [repeats]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::printf("%-6s %10s %12s %14s\n", "image", "png bytes", "encode MB/s", "level-6 MB/s");
    for (const auto& [name, image] : {std::pair{"photo", photo()}, std::pair{"flat", flat()}}) {
        std::vector<std::uint8_t> png;
        const double enc = best_seconds(repeats, [&] {
            auto r = tarnwick::codecs::png::encode::encode(image, {});
            if (!r) {
                std::fprintf(stderr, "encode failed: %s\n", r.error().innermost().message.c_str());
                std::exit(1);
            }
            png = std::move(*r);
        });
        // The deflate engine alone, on rows of the same length (filter byte 0 + raw row).
        const std::size_t stride = std::size_t{W} * 3 + 1;
        std::vector<std::uint8_t> rows(stride * H, 0);
        for (std::size_t y = 0; y < H; ++y)
            std::copy_n(image.pixels.begin() + static_cast<std::ptrdiff_t>(y * (stride - 1)), stride - 1,
                        rows.begin() + static_cast<std::ptrdiff_t>(y * stride + 1));
        const double engine = best_seconds(repeats, [&] {
            (void)tarnwick::codecs::compression::deflate::compress_zlib_png_repeated(rows, stride, H, 6);
        });
        const double raw = static_cast<double>(image.pixels.size());
        std::printf("%-6s %10zu %12.1f %14.1f\n", name, png.size(), raw / enc / 1e6, raw / engine / 1e6);
        std::ofstream(dir + "/" + name + ".png", std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    }
    return 0;
}
