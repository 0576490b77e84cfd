// SIMD back end on a 4000 x 3000 RGB image (not a test). Built with -DZARVEL_BENCH=ON.
// Two tables: the byte-image utilities on the SSE4.1 layer against the scalar twin
// ("util name sse_ms scalar_ms"), and every operation the SIMD back end admits on
// that image, run by the SIMD back end, the CPU back end on one thread and the CPU
// back end on all cores ("op name simd_ms cpu1_ms cpuall_ms"); operations join the
// second table as their adapters are registered. With a file argument it reads the
// raw RGB bytes from it, so bench/simd_compare.py can time OpenCV on the same data.
// Two "pool_" rows time the batch walk's fusions with the CPU executors as adapters.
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
#include "raster/buffer.hpp"

using namespace zarvel;
using raster::dynamic::DynamicImage;
using P = pipeline::PipelineOp;
namespace ad = compute::pool_simd::ops::adapters;
namespace cf = compute::cpu_features;

namespace {

bool stand_in_key(std::string_view key) {
    return key == "Transpose" || key == "Invert" || key == "Posterize" || key == "Solarize";
}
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

    auto lut = std::make_shared<std::vector<std::uint8_t>>(768);
    for (std::size_t i = 0; i < lut->size(); ++i) (*lut)[i] = static_cast<std::uint8_t>(255 - i % 256);
    const std::pair<const char*, P> ops[] = {
        {"invert", P::Invert{}},
        {"flip", P::Flip{}},
        {"mirror", P::Mirror{}},
        {"rotate90", P::Transpose{.method = 2}},
        {"posterize", P::Posterize{.bits = 3}},
        {"solarize", P::Solarize{.threshold = 128}},
        {"lut", P::Eval{.lut = lut}},
        {"crop", P::Crop{.left = 100, .upper = 100, .right = 3900, .lower = 2900}},
    };
    const compute::pool_simd::SimdPool simd;
    for (const auto& [name, op] : ops) {
        if (!simd.supports_for_image(op, im, "RGB").value_or(false)) continue;
        const std::span<const P> one_op(&op, 1);
        const double s = millis([&] { (void)simd.execute_batch(one_op, im, "RGB"); });
        const auto cpu_run = [&] { (void)compute::registry::execute_cpu(op, im, "RGB"); };
        // Inside a pool body every nested pool call runs inline: one thread.
        const double one = millis_one_thread(cpu_run);
        const double all = millis(cpu_run);
        std::printf("op %s %.2f %.2f %.2f\n", name, s, one, all);
    }

    // The pool's own work with the CPU executors standing in for the adapters not
    // registered yet: a run of transposes composed into one, and a tail of point
    // operations folded into one table pass, against the records run one by one
    // on the CPU back end.
    const compute::pool_simd::SimdPool pool{{&stand_in_has, &stand_in_find}};
    const std::pair<const char*, std::vector<P>> fused[] = {
        {"pool_transpose_run", {P::Transpose{.method = 0}, P::Transpose{.method = 2}}},
        {"pool_point_fold", {P::Invert{}, P::Posterize{.bits = 3}, P::Solarize{.threshold = 128}}},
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
        std::printf("op %s %.2f %.2f %.2f\n", name, s, one, all);
    }
    return 0;
}
