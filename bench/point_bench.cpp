// Point operations (invert, table lookup, grayscale, posterize, autocontrast, equalize, the
// histogram, a 17^3 colour table and the "F" point transform) on a 4000 x 3000 RGB image, one thread and all cores (not a test). Built with -DZARVEL_BENCH=ON.
// With a file argument it reads the raw RGB bytes from it, so bench/point_compare.py can time
// OpenCV on the same data; it then prints one "name one_ms all_ms" line per case.

#include <chrono>
#include <cstring>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include "library_bench.hpp"

#include "compute/cpu_features.hpp"
#include "compute/pool_cpu/ops/color_lut.hpp"
#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "image/image.hpp"
#include "ops/analysis.hpp"
#include "ops/point.hpp"

using namespace zarvel;
using raster::dynamic::DynamicImage;
using P = pipeline::PipelineOp;
namespace cops = compute::pool_cpu::ops;

namespace {

}  // namespace

int main(int argc, char** argv) {
    const std::uint32_t w = 4000, h = 3000;
    const std::vector<std::uint8_t> s = input_bytes(argc > 1 ? argv[1] : nullptr, std::size_t{w} * h * 3);
    const DynamicImage im(*raster::buffer::Rgb8Buffer::from_raw(w, h, s));

    auto lut = std::make_shared<const std::vector<std::uint8_t>>(768);
    {
        auto& t = const_cast<std::vector<std::uint8_t>&>(*lut);
        for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(255 - i % 256);
    }
    struct Case {
        const char* name;
        P op;
        Result<DynamicImage> (*run)(const DynamicImage&, const P&, std::optional<std::string_view>);
    };
    const Case cases[] = {
        {"invert", P(P::Invert{}), cops::cpu_execute_invert},
        {"lut", P(P::Eval{lut}), cops::cpu_execute_eval},
        {"grayscale", P(P::Grayscale{}), cops::cpu_execute_grayscale},
        {"posterize", P(P::Posterize{3}), cops::cpu_execute_posterize},
        {"autocontrast", P(P::Autocontrast{2.0, nullptr}), cops::cpu_execute_autocontrast},
        {"equalize", P(P::Equalize{}), cops::cpu_execute_equalize},
    };
    std::vector<double> cube(17 * 17 * 17 * 3);
    for (std::size_t i = 0; i < cube.size(); ++i) cube[i] = static_cast<double>((i * 7919) % 1000) / 1000.0;
    const P color3d(P::Color3DLut{{17, 17, 17}, 3, pipeline::PixelMode::RGB, pipeline::PixelMode::RGB,
                                  std::make_shared<const std::vector<double>>(cube)});
    const image::Image loaded = image::Image::from_dynamic(im, "RGB");
    std::vector<std::uint8_t> fbytes(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
        const float f = static_cast<float>(s[3 * i]) * 0.25f;
        std::memcpy(fbytes.data() + 4 * i, &f, 4);
    }
    const image::Image fimage = *image::Image::frombytes_with_data("F", w, h, std::move(fbytes));
    std::vector<std::pair<const char*, std::function<void()>>> extra = {
        {"histogram", [&] { (void)ops::analysis::histogram_with_mask(loaded, nullptr); }},
        {"color3dlut", [&] { (void)cops::cpu_execute_color_3dlut(im, color3d, "RGB"); }},
        {"point_f", [&] { (void)ops::module_fns::eval_point_transform(fimage, 2.0, 1.0); }},
    };
    for (auto& [name, once] : extra) {
        const double one = millis_one_thread(once);
        const double all = millis(once);
        std::printf("%s %.2f %.2f\n", name, one, all);
    }
    for (const Case& c : cases) {
        auto once = [&] {
            auto r = c.run(im, c.op, "RGB");
            if (!r) std::printf("error: %s\n", r.error().message().c_str());
        };
        // Inside a pool body every nested pool call runs inline: one thread.
        const double one = millis_one_thread(once);
        const double all = millis(once);
        std::printf("%s %.2f %.2f\n", c.name, one, all);
    }
    // The byte maps with their bodies at each level, on this image and on one of 400 x 300
    // that stays in the caches (100 calls a round), to weigh the AVX2 bodies.
    if (argc <= 1) {
        namespace cf = compute::cpu_features;
        const DynamicImage small(*raster::buffer::Rgb8Buffer::from_raw(
            400, 300, std::vector<std::uint8_t>(s.begin(), s.begin() + 400 * 300 * 3)));
        for (const cf::CpuLevel level : {cf::CpuLevel::Sse41, cf::CpuLevel::Avx2}) {
            cf::cap_level_for_testing(level);
            const char* suffix = level == cf::CpuLevel::Avx2 ? "avx2" : "sse41";
            for (const Case& c : {cases[0], cases[1]}) {
                auto once = [&] { (void)c.run(im, c.op, "RGB"); };
                auto hundred = [&] {
                    for (int k = 0; k < 100; ++k) (void)c.run(small, c.op, "RGB");
                };
                std::printf("%s_%s %.2f %.2f small_x100 %.2f\n", c.name, suffix, millis_one_thread(once), millis(once),
                            millis_one_thread(hundred));
            }
        }
    }
}
