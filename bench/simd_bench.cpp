// SIMD back end on a 4000 x 3000 RGB image, and the geometry rows also on "RGBA" and "F" (not a test). Built with -DZARVEL_BENCH=ON.
// Two tables: the byte-image utilities on the SSE4.1 layer against the scalar twin
// ("util name sse_ms scalar_ms"), and every operation the SIMD back end admits on
// that image on the SIMD and CPU back ends, each on one thread and on all cores
// ("op name simd1_ms simdall_ms cpu1_ms cpuall_ms"), since the SIMD back end splits
// large images over the CPU pool too; operations join the second table as their
// adapters are registered. With a file argument it reads the raw RGB bytes from it,
// so bench/simd_compare.py can time OpenCV on the same data. A "pool_" row times the
// batch walk's transpose fusion with the CPU executor as its adapter.
// Usage: simd_bench [rgb-file]
#include <cstdio>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "library_bench.hpp"

#include "compute/cpu_features.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/pool_simd/mod.hpp"
#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/pool_simd/ops/layouts.hpp"
#include "compute/registry.hpp"
#include "compute/pool_simd/ops/kernels.hpp"
#include "image/image.hpp"
#include "ops/generated.hpp"
#include "raster/buffer.hpp"

using namespace zarvel;
using raster::dynamic::DynamicImage;
using P = pipeline::PipelineOp;
namespace ad = compute::pool_simd::ops::adapters;
namespace cf = compute::cpu_features;

namespace {

bool stand_in_key(std::string_view key) { return key == "Transpose"; }
Result<bool> stand_in_has(const P& op) { return stand_in_key(compute::registry::variant_key(op)); }
Result<compute::registry::SimdAdapter> stand_in_find(std::string_view key) {
    return (*compute::registry::registry())->at(key).cpu;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint32_t w = 4000, h = 3000;
    const std::vector<std::uint8_t> rgb = input_bytes(argc > 1 ? argv[1] : nullptr, std::size_t{w} * h * 3);
    const DynamicImage im(*raster::buffer::Rgb8Buffer::from_raw(w, h, rgb));
    const DynamicImage uniform(*raster::buffer::Rgb8Buffer::from_raw(w, h, std::vector<std::uint8_t>(rgb.size(), 77)));
    std::vector<std::uint8_t> copy(rgb.size()), rgba(std::size_t{w} * h * 4);
    volatile std::size_t sink = 0;

    const std::pair<const char*, std::function<void()>> utils[] = {
        {"copy", [&] { sink = sink + ad::copy_native_bytes(rgb, copy)->first; }},
        {"gather_band1", [&] { sink = sink + ad::gather_rgb_channel_neon(rgb, 1).bytes.size(); }},
        {"put_alpha", [&] { ad::simd_put_alpha_rgb_row(rgb, rgba, rgb.size() / 3, 200); }},
        {"uniform_test", [&] { sink = sink + ad::native_uniform_byte_image_up_to(uniform, 3, UINT64_MAX); }},
    };
    for (const auto& [name, run] : utils) {
        cf::cap_level_for_testing(cf::CpuLevel::Plain);
        const double scalar = millis(run);
        cf::cap_level_for_testing(cf::CpuLevel::Avx2);  // no cap
        const double sse = millis(run);
        std::printf("util %s %.2f %.2f\n", name, sse, scalar);
    }

    // Every admitted operation: the SIMD back end on one thread and on all cores, the
    // CPU back end likewise ("op name simd1_ms simdall_ms cpu1_ms cpuall_ms").
    auto lut = std::make_shared<std::vector<std::uint8_t>>(768);
    for (std::size_t i = 0; i < lut->size(); ++i) (*lut)[i] = static_cast<std::uint8_t>(255 - i % 256);
    auto lut3 = std::make_shared<std::vector<std::uint8_t>>(768);
    for (std::size_t i = 0; i < lut3->size(); ++i) (*lut3)[i] = static_cast<std::uint8_t>((i % 256) * (i / 256 + 1) ^ 0x35);
    auto lut_affine = std::make_shared<std::vector<std::uint8_t>>(768);
    for (std::size_t i = 0; i < lut_affine->size(); ++i) (*lut_affine)[i] = static_cast<std::uint8_t>(5 + 2 * (i % 256));
    std::vector<double> cube(3 * 17 * 17 * 17);
    for (std::size_t i = 0; i < cube.size(); ++i) cube[i] = static_cast<double>((i * 7919) % 1000) / 1000.0;
    const P lut3d = P::Color3DLut{.size = {17, 17, 17}, .channels = 3, .source_mode = pipeline::PixelMode::RGB,
                                  .target_mode = pipeline::PixelMode::RGB,
                                  .table = std::make_shared<const std::vector<double>>(std::move(cube))};
    // Transforms to the image's own size; the mesh is 4 x 4 boxes each reading a slightly larger quad.
    const auto transform = [&](std::uint8_t method, std::uint8_t filter, std::vector<double> data) {
        return P::Transform{.filter = filter, .method = method, .fill = 0x00102030u, .width = w, .height = h,
                            .data = std::make_shared<const std::vector<double>>(std::move(data))};
    };
    std::vector<double> mesh;
    for (std::uint32_t j = 0; j < 4; ++j)
        for (std::uint32_t i = 0; i < 4; ++i) {
            const double x0 = i * w / 4.0, y0 = j * h / 4.0, x1 = (i + 1) * w / 4.0, y1 = (j + 1) * h / 4.0;
            mesh.insert(mesh.end(), {x0, y0, x1, y1, x0 - 20, y0 - 10, x0 + 10, y1 + 20, x1 + 20, y1 + 10, x1 - 10, y0 - 20});
        }
    const auto second = std::make_shared<const image::Image>(image::Image::from_dynamic(
        DynamicImage(*raster::buffer::Rgb8Buffer::from_raw(w, h, input_bytes(nullptr, rgb.size(), 777)))));
    const std::pair<const char*, std::vector<P>> ops[] = {
        {"invert", {P::Invert{}}},
        {"flip", {P::Flip{}}},
        {"mirror", {P::Mirror{}}},
        {"rotate90", {P::Transpose{.method = 2}}},
        {"crop", {P::Crop{.left = 100, .upper = 100, .right = 3900, .lower = 2900}}},
        {"posterize", {P::Posterize{.bits = 3}}},
        {"solarize", {P::Solarize{.threshold = 128}}},
        {"lut", {P::Eval{.lut = lut}}},
        {"lut3", {P::Eval{.lut = lut3}}},
        {"lut_affine", {P::Eval{.lut = lut_affine}}},
        {"autocontrast", {P::Autocontrast{.cutoff = 2.0}}},
        {"equalize", {P::Equalize{}}},
        {"point_fold", {P::Invert{}, P::Posterize{.bits = 3}, P::Solarize{.threshold = 128}}},
        {"brightness", {P::Brightness{.factor = 1.3}}},
        {"contrast", {P::Contrast{.factor = 1.3}}},
        {"saturation", {P::ColorSaturation{.factor = 1.3}}},
        {"convert_l", {P::Convert{.target = 0}}},
        {"convert_rgba", {P::Convert{.target = 3}}},
        {"convert_ycbcr", {P::Convert{.target = 5}}},
        {"convert_hsv", {P::Convert{.target = 6}}},
        {"convert_cmyk", {P::Convert{.target = 4}}},
        {"convert_f", {P::Convert{.target = 8}}},
        {"grayscale", {P::Grayscale{}}},
        {"color3dlut", {lut3d}},
        {"add", {P::Add{.scale = 1.0, .offset = 0.0, .image = second}}},
        {"add_scaled", {P::Add{.scale = 2.0, .offset = 3.0, .image = second}}},
        {"subtract", {P::Subtract{.scale = 1.0, .offset = 0.0, .image = second}}},
        {"multiply", {P::Multiply{.image = second}}},
        {"screen", {P::Screen{.image = second}}},
        {"darker", {P::Darker{.image = second}}},
        {"lighter", {P::Lighter{.image = second}}},
        {"difference", {P::Difference{.image = second}}},
        {"overlay", {P::Overlay{.image = second}}},
        {"hard_light", {P::HardLight{.image = second}}},
        {"soft_light", {P::SoftLight{.image = second}}},
        {"add_modulo", {P::AddModulo{.image = second}}},
        {"subtract_modulo", {P::SubtractModulo{.image = second}}},
        {"logical_and", {P::LogicalAnd{.image = second}}},
        {"logical_or", {P::LogicalOr{.image = second}}},
        {"logical_xor", {P::LogicalXor{.image = second}}},
        {"rotate30_nearest", {P::Rotate{.nearest_only = true, .angle = 30.0}}},
        {"rotate30_nearest_expand", {P::Rotate{.expand = true, .nearest_only = true, .angle = 30.0}}},
        {"rotate30_bilinear", {P::Rotate{.filter = 1, .angle = 30.0}}},
        {"rotate30_bilinear_expand", {P::Rotate{.filter = 1, .expand = true, .angle = 30.0}}},
        {"affine_fixed", {transform(0, 0, {0.9, 0.1, 10.0, -0.1, 0.9, 20.0})}},
        {"affine_f64", {transform(0, 0, {1.1, 0.0, 5.0, 0.0, 1.1, 5.0})}},
        {"affine_bilinear", {transform(0, 1, {0.9, 0.1, 10.0, -0.1, 0.9, 20.0})}},
        {"perspective", {transform(1, 0, {1.0, 0.05, 0.0, 0.02, 1.0, 0.0, 1e-5, 1e-5})}},
        {"quad", {transform(2, 0, {0.0, 0.0, 100.0, 3000.0, 4000.0, 2900.0, 3900.0, 100.0})}},
        {"mesh4x4", {transform(3, 0, mesh)}},
    };
    const compute::pool_simd::SimdPool simd;
    for (const auto& [name, list] : ops) {
        if (ad::first_unsupported_simd_op(im, list, "RGB") != nullptr) continue;
        const auto simd_run = [&] { (void)simd.execute_batch(list, im, "RGB"); };
        const auto cpu_run = [&] {
            DynamicImage cur = im;
            for (const P& op : list) cur = *compute::registry::execute_cpu(op, cur, "RGB");
        };
        std::printf("op %s %.2f %.2f %.2f %.2f\n", name, millis_one_thread(simd_run), millis(simd_run),
                    millis_one_thread(cpu_run), millis(cpu_run));
    }

    // The sampling rows on four-byte pixels: "RGBA" (alpha premultiplied around bilinear
    // sampling) and "F" (one float a pixel, small finite values).
    {
        std::vector<std::uint8_t> four(std::size_t{w} * h * 4), floats(four.size());
        for (std::size_t i = 0; i < four.size(); ++i) four[i] = rgb[i % rgb.size()];
        for (std::size_t i = 0; i < floats.size(); ++i) floats[i] = static_cast<std::uint8_t>(four[i] & 0x3F);
        const DynamicImage rgba_im(*raster::buffer::Rgba8Buffer::from_raw(w, h, std::move(four)));
        const DynamicImage f_im(*raster::buffer::Rgba8Buffer::from_raw(w, h, std::move(floats)));
        const std::pair<const char*, P> four_ops[] = {
            {"rotate30_nearest", P::Rotate{.nearest_only = true, .angle = 30.0}},
            {"rotate30_bilinear", P::Rotate{.filter = 1, .angle = 30.0}},
            {"rotate30_bilinear_expand", P::Rotate{.filter = 1, .expand = true, .angle = 30.0}},
            {"affine_fixed", transform(0, 0, {0.9, 0.1, 10.0, -0.1, 0.9, 20.0})},
            {"affine_bilinear", transform(0, 1, {0.9, 0.1, 10.0, -0.1, 0.9, 20.0})},
            {"perspective", transform(1, 0, {1.0, 0.05, 0.0, 0.02, 1.0, 0.0, 1e-5, 1e-5})},
        };
        for (const auto& [image, mode] : {std::pair{&rgba_im, "RGBA"}, std::pair{&f_im, "F"}})
            for (const auto& [name, op] : four_ops) {
                const std::vector<P> list{op};
                if (ad::first_unsupported_simd_op(*image, list, mode) != nullptr) continue;
                const auto simd_run = [&] { (void)simd.execute_batch(list, *image, mode); };
                const auto cpu_run = [&] { (void)compute::registry::execute_cpu(op, *image, mode); };
                std::printf("op %s_%s %.2f %.2f %.2f %.2f\n", name, mode, millis_one_thread(simd_run), millis(simd_run),
                            millis_one_thread(cpu_run), millis(cpu_run));
            }
    }

    // The generators: an "L" image of the bench's size through the SIMD and CPU Mandelbrot.
    {
        const std::array<double, 4> extent{-2.0, -1.5, 1.0, 1.5};
        const auto simd_run = [&] { (void)ad::simd_mandelbrot_generate(w, h / 4, extent, 100); };
        const auto cpu_run = [&] { (void)ops::module_fns::effect_mandelbrot(w, h / 4, extent, 100); };
        std::printf("op mandelbrot %.2f %.2f %.2f %.2f\n", millis_one_thread(simd_run, 1), millis(simd_run, 1),
                    millis_one_thread(cpu_run, 1), millis(cpu_run, 1));
    }

    // The pool's own work with the CPU executor standing in for the adapter not
    // registered yet: a run of transposes composed into one, against the records run
    // one by one on the CPU back end.
    const compute::pool_simd::SimdPool pool{{&stand_in_has, &stand_in_find}};
    const std::pair<const char*, std::vector<P>> fused[] = {
        {"pool_transpose_run", {P::Transpose{.method = 0}, P::Transpose{.method = 2}}},
    };
    for (const auto& [name, list] : fused) {
        // The SIMD back end runs on the calling thread: so do its stand-ins here.
        const double s = millis([&] {
            compute::pool_cpu::parallel_for(1, 1, [&](std::size_t, std::size_t) {
                (void)pool.execute_batch(list, im, std::nullopt);
            });
        });
        const auto cpu_run = [&] {
            DynamicImage cur = im;
            for (const P& op : list) cur = *compute::registry::execute_cpu(op, cur, std::nullopt);
        };
        const double one = millis_one_thread(cpu_run);
        const double all = millis(cpu_run);
        std::printf("op %s %.2f %.2f %.2f %.2f\n", name, s, s, one, all);
    }
    return 0;
}
