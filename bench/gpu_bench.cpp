// GPU host plumbing on a real device (not a test): device start-up, the upload,
// copy and readback round trip of 4000 x 3000 images in the RGBA (RGBA),
// expanded (RGB) and packed (L) transports, a raw 48 MB write, copy and map, and
// the first-use compile of a five-binding shader. Built with -DZARVEL_BENCH=ON;
// bench/gpu_compare.py runs it and times the same raw round trip with the `wgpu`
// package on the same device.
// Usage: gpu_bench <libwgpu_native path>; prints one "name ms" line per case.

#include <cstdio>
#include <fstream>
#include <string>

#include "library_bench.hpp"

#include "compute/pool_gpu/mod.hpp"
#include "compute/pool_gpu/device/readback.hpp"
#include "compute/pool_gpu/device/transport.hpp"

using namespace zarvel;
using raster::dynamic::DynamicImage;
namespace pg = compute::pool_gpu;
namespace gl = compute::pool_gpu::layer;

namespace {

constexpr std::uint32_t W = 4000, H = 3000;

// Peak resident set of the process so far, in MB.
double peak_rss_mb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            double kb = 0;
            status >> kb;
            return kb / 1024.0;
        }
    }
    return 0;
}

void copy_to(pg::GpuInner& g, gl::Buffer from, gl::Buffer to, std::uint64_t bytes) {
    gl::GpuLayer& l = g.gpu();
    const gl::CommandEncoder e = l.create_command_encoder(g.device(), "gpu_batch_encoder");
    l.copy_buffer(e, from, 0, to, 0, bytes);
    const gl::CommandBuffer c = l.finish(e, "gpu_batch_encoder");
    l.submit(g.queue(), std::span(&c, 1));
}

constexpr const char* FIVE_BINDINGS = R"(
@group(0) @binding(0) var<storage, read> a: array<u32>;
@group(0) @binding(1) var<storage, read> b: array<u32>;
@group(0) @binding(2) var<storage, read> c: array<u32>;
@group(0) @binding(3) var<storage, read_write> out: array<u32>;
@group(0) @binding(4) var<storage, read> params: vec4<u32>;
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x < params.x) { out[id.x] = a[id.x] + b[id.x % 7u] * c[id.x % 5u]; }
}
)";

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: gpu_bench <libwgpu_native path>\n");
        return 2;
    }
    auto loaded = gl::load_wgpu_layer(argv[1]);
    if (!loaded) {
        std::fprintf(stderr, "runtime unusable: %s\n", loaded.error().c_str());
        return 1;
    }
    const double rss_before = peak_rss_mb();
    pg::GpuDevice device(*loaded);
    const auto t0 = std::chrono::steady_clock::now();
    const Result<pg::SharedInner> started = device.ensure_init();
    const auto t1 = std::chrono::steady_clock::now();
    if (!started) {
        std::fprintf(stderr, "no device: %s\n", started.error().message().c_str());
        return 1;
    }
    pg::GpuInner& g = **started;
    std::printf("device_start %.2f\n", std::chrono::duration<double, std::milli>(t1 - t0).count());
    std::printf("device_start_peak_rss_mb %.1f\n", peak_rss_mb() - rss_before);

    const std::size_t pixels = std::size_t{W} * H;
    pg::BufferPool set = *g.acquire_buffers(W * H);
    auto staging = *g.prepare_readback(false, 4 * pixels);
    const gl::Buffer out = staging.staging->buffer.handle();
    const DynamicImage rgba(*raster::buffer::Rgba8Buffer::from_raw(W, H, synthetic_bytes(pixels * 4, 1)));
    const DynamicImage rgb(*raster::buffer::Rgb8Buffer::from_raw(W, H, synthetic_bytes(pixels * 3, 2)));
    const DynamicImage l(*raster::buffer::Luma8Buffer::from_raw(W, H, synthetic_bytes(pixels, 3)));
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"round_trip_rgba",
         [&] {
             (void)pg::upload_standard_image(g, set, rgba);
             copy_to(g, set.buf_a.handle(), out, 4 * pixels);
             (void)pg::readback_to_image(g, W, H, out, false);
         }},
        {"round_trip_rgb_expanded",
         [&] {
             (void)pg::upload_standard_image(g, set, rgb);
             copy_to(g, set.buf_a.handle(), out, 4 * pixels);
             (void)pg::readback_to_image(g, W, H, out, true);
         }},
        {"round_trip_l_packed",
         [&] {
             (void)pg::upload_packed_luma8(g, set, *l.as<raster::buffer::Luma8Buffer>());
             copy_to(g, set.buf_a.handle(), out, pixels);
             (void)pg::readback_to_luma8(g, W, H, out);
         }},
        {"raw_write_copy_map_48mb",
         [&] {
             g.gpu().write_buffer(g.queue(), set.buf_a.handle(), 0, rgba.as_bytes());
             copy_to(g, set.buf_a.handle(), out, 4 * pixels);
             (void)pg::readback_bytes(g, 4 * pixels, out);
         }},
    };
    for (const Case& c : cases) std::printf("%s %.2f\n", c.name, millis(c.run));

    // First use of a fresh variant each time: the compile, layouts and pipeline.
    static const char* const NAMES[] = {"__bench_five_0", "__bench_five_1", "__bench_five_2", "__bench_five_3",
                                        "__bench_five_4", "__bench_five_5"};
    int next = 0;
    std::printf("first_use_compile_five_bindings %.2f\n", millis([&] {
                    auto p = g.resolve_pipeline(NAMES[next++], "bench_five.wgsl", FIVE_BINDINGS);
                    if (!p) std::fprintf(stderr, "compile failed: %s\n", p.error().message().c_str());
                }));
    g.recycle_staging(*std::move(staging.staging));
    g.recycle_buffers(std::move(set));
}
