// Palette quantisers on a 2000 x 1500 photo-like image (smooth gradients with a little
// noise), each on the calling thread as the library runs them (not a test). Built with
// -DZARVEL_BENCH=ON; prints one "name ms" line per quantiser.

#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "timing.hpp"

#include "image/image.hpp"
#include "ops/quantize.hpp"

using namespace zarvel::ops::quantize;

// Times each quantiser on one synthetic picture, held both as RGB and as RGBA with the same
// colours. All inputs, including the palette image that the last two rows map onto, are built
// before their rows are timed. Each lambda adds one value from its result to a shared total, and
// printing that total at the end keeps the results in use.
int main() {
    const std::uint32_t w = 2000, h = 1500;
    std::vector<std::uint8_t> rgb(3 * std::size_t{w} * h), rgba(4 * std::size_t{w} * h);
    std::uint32_t x = 12345;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t c = 0; c < w; ++c) {
            // The unsigned product wraps modulo 2^32. Noise comes from bits 24 to 26 because the
            // low bits of such a generator repeat after short periods.
            x = x * 1103515245u + 12345u;
            const int noise = static_cast<int>((x >> 24) & 7) - 3;
            const std::size_t i = std::size_t{y} * w + c;
            const int v[4] = {static_cast<int>(c * 255 / w) + noise, static_cast<int>(y * 255 / h) - noise,
                              static_cast<int>((c + y) * 255 / (w + h)) + noise, static_cast<int>(c % 256)};
            for (int k = 0; k < 4; ++k) {
                // Noise runs from -3 to 4 and can leave the byte range: in row 0 the second
                // channel may be 0 - 4 = -4, stored as 0.
                const auto b = static_cast<std::uint8_t>(std::clamp(v[k], 0, 255));
                if (k < 3) rgb[3 * i + k] = b;
                rgba[4 * i + k] = b;
            }
        }
    }
    std::size_t sink = 0;
    const auto run = [&](const char* name, const std::function<void()>& f) { std::printf("%-22s %9.1f\n", name, millis(f, 3)); };
    run("median_cut_256", [&] { sink += median_cut_quantize_rgb(rgb, 256).indices[7]; });
    run("median_cut_16", [&] { sink += median_cut_quantize_rgb(rgb, 16).indices[7]; });
    run("maxcoverage_256", [&] { sink += maxcoverage_quantize_rgb(rgb, 256, 0).indices[7]; });
    run("octree_rgb_256", [&] { sink += quantize_octree_rgb(rgb, w, h, 256)->indices[7]; });
    run("octree_rgba_256", [&] { sink += quantize_octree_rgba(rgba, w, h, 256, true)->indices[7]; });
    run("web", [&] { sink += web_palette_quantize(rgb, w, h, false)->indices[7]; });
    run("web_dither", [&] { sink += web_palette_quantize(rgb, w, h, true)->indices[7]; });
    const auto image = zarvel::image::Image::frombytes_with_data("RGB", w, h, rgb).value();
    const auto palette_image = quantize(image, 256, 0, 0).value();
    run("to_palette_256", [&] { sink += quantize_to_palette(image, palette_image, false)->paletted()->width; });
    run("to_palette_256_dither", [&] { sink += quantize_to_palette(image, palette_image, true)->paletted()->width; });
    std::printf("# %zu\n", sink);
}
