// Encodes synthetic stills as GIF and prints the input throughput in MB/s per kind:
// a few-colour RGB image (exact palette), a smooth RGB gradient (nearest path), an RGBA image
// (octree) and a P8 image (LZW only). Usage: gif_encode_bench [side] [repeats]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "codecs/gif/encode.hpp"

namespace {

using tarnwick::types::DecodedImage;
using tarnwick::types::ImageMode;

// Times GIF encoding of four synthetic square images and prints the best rate for each. Pixels
// come from a formula over position and kind, so runs with the same side encode the same input.
// The program builds each image once, outside the timed loop, and stops at the first failed
// encode.
DecodedImage make(ImageMode mode, std::uint32_t side, int kind) {
    DecodedImage im;
    im.mode = mode;
    im.color_type = tarnwick::types::required_color_type(mode);
    im.width = im.height = side;
    const std::size_t channels = tarnwick::types::bytes_per_pixel(mode);
    im.pixels.resize(std::size_t{side} * side * channels);
    for (std::uint32_t y = 0; y < side; ++y) {
        for (std::uint32_t x = 0; x < side; ++x) {
            std::uint8_t* p = &im.pixels[(std::size_t{y} * side + x) * channels];
            // Kind 0 gives 64-pixel tiles whose value steps by 6 from 0 to 234 and then restarts;
            // other kinds give a left-to-right ramp.
            const std::uint32_t v = kind == 0 ? (x / 64 + y / 64) % 40 * 6 : (x * 255 / side);
            // The cast keeps the low eight bits. For kind 1, side 1024 and x = y = 512, v is 127
            // and the channels get 127, 169 and 211.
            for (std::size_t c = 0; c < channels; ++c) p[c] = static_cast<std::uint8_t>(v + c * (y * 255 / side) / 3);
            // Overwrites the alpha set by the channel loop, so every fifth diagonal is fully
            // transparent.
            if (mode == ImageMode::Rgba8) p[3] = static_cast<std::uint8_t>((x + y) % 5 == 0 ? 0 : 255);
        }
    }
    if (mode == ImageMode::P8) {
        tarnwick::types::ImagePalette pal;
        pal.rgb.resize(768);
        // Wraps past 255: entry 85 is 255, 0, 1.
        for (int i = 0; i < 768; ++i) pal.rgb[i] = static_cast<std::uint8_t>(i);
        im.palette = pal;
    }
    return im;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint32_t side = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 1024;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
    const struct {
        const char* name;
        ImageMode mode;
        int kind;
    } cases[] = {{"rgb-exact", ImageMode::Rgb8, 0}, {"rgb-nearest", ImageMode::Rgb8, 1},
                 {"rgba-octree", ImageMode::Rgba8, 1}, {"p8-lzw", ImageMode::P8, 1}};
    for (const auto& c : cases) {
        const DecodedImage im = make(c.mode, side, c.kind);
        double best = 1e30;
        for (int i = 0; i < repeats; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            auto r = tarnwick::codecs::gif::encode::encode(im, {});
            const auto t1 = std::chrono::steady_clock::now();
            if (!r) {
                std::fprintf(stderr, "%s failed: %s\n", c.name, r.error().message.c_str());
                return 1;
            }
            best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
        }
        // Counts raw pixel bytes, not GIF output.
        std::printf("%-12s %8.1f MB/s\n", c.name, static_cast<double>(im.pixels.size()) / best / 1e6);
    }
    return 0;
}
