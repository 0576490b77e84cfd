// The Wgpu layer on a real runtime: a WGSL round trip and a destroyed device.
// Runs where the `wgpu` package and a Vulkan driver (Mesa's lavapipe in CI) are
// installed, and skips otherwise.

#include <gtest/gtest.h>

#include <cstring>

#include "compute/pool_gpu/mod.hpp"

namespace zarvel {
namespace {

using compute::pool_gpu::GpuDevice;
using compute::pool_gpu::SharedInner;
using namespace compute::pool_gpu::layer;

// The runtime, loaded once for the whole binary; the reason when it cannot be.
const std::expected<std::shared_ptr<GpuLayer>, std::string>& runtime() {
    static const auto loaded = []() -> std::expected<std::shared_ptr<GpuLayer>, std::string> {
        const std::string package = ZARVEL_TEST_WGPU_PACKAGE;
        if (package.empty()) return std::unexpected(std::string("the wgpu Python package is not installed"));
        return load_wgpu_layer(wgpu_library_in_package(package));
    }();
    return loaded;
}

// A device of its own for each test; null (and the test skipped) without one.
struct RealDevice {
    std::unique_ptr<GpuDevice> gpu;
    SharedInner inner;
    std::string skip;
    RealDevice() {
#if defined(__SANITIZE_ADDRESS__)
        // The runtime and its device live until the process ends by design, and
        // its uninstrumented code would only show up here as leaks.
        skip = "the GPU runtime is not run under the address sanitizer";
        return;
#endif
        if (!runtime()) {
            skip = runtime().error();
            return;
        }
        gpu = std::make_unique<GpuDevice>(*runtime());
        auto r = gpu->ensure_init();
        if (!r) {
            skip = r.error().message();
            return;
        }
        inner = *r;
    }
};

#define REQUIRE_DEVICE(d)                       \
    RealDevice d;                               \
    if (!d.inner) GTEST_SKIP() << d.skip

constexpr std::string_view DOUBLE_PLUS_ONE = R"(
@group(0) @binding(0) var<storage, read_write> data: array<u32>;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x < arrayLength(&data)) {
        data[id.x] = data[id.x] * 2u + 1u;
    }
}
)";

TEST(GpuWgpu, AWgslShaderRoundTripsThroughTheDevice) {
    REQUIRE_DEVICE(d);
    GpuLayer& l = d.inner->gpu();
    const Device device = d.inner->device();
    EXPECT_EQ(d.inner->limits().max_compute_workgroups_per_dimension, 65'535u);
    EXPECT_EQ(d.inner->limits().max_storage_buffer_binding_size, 134'217'728u);

    constexpr std::uint32_t N = 300;
    std::vector<std::uint32_t> values(N);
    for (std::uint32_t i = 0; i < N; ++i) values[i] = i * 7919u;
    const std::uint64_t bytes = N * 4;
    const Buffer work = *l.create_buffer(device, "gpu_buf_a", bytes, usage::STORAGE | usage::COPY_SRC | usage::COPY_DST,
                                         false);
    const Buffer staging = *l.create_buffer(device, "gpu_readback_staging", bytes, usage::MAP_READ | usage::COPY_DST,
                                            false);
    l.write_buffer(d.inner->queue(), work, 0,
                   std::span(reinterpret_cast<const std::uint8_t*>(values.data()), bytes));

    auto module = l.create_shader_module(device, "double_plus_one", DOUBLE_PLUS_ONE);
    ASSERT_TRUE(module) << module.error();
    const BindGroupLayoutEntry entry{0, BindingKind::Storage};
    const BindGroupLayout bgl = l.create_bind_group_layout(device, "double_plus_one", std::span(&entry, 1));
    const PipelineLayout pl = l.create_pipeline_layout(device, "double_plus_one", std::span(&bgl, 1));
    const ComputePipeline pipeline = *l.create_compute_pipeline(device, "double_plus_one", pl, *module);
    const BindGroupEntry binding{0, work, 0, 0};
    const BindGroup group = l.create_bind_group(device, "double_plus_one", bgl, std::span(&binding, 1));

    const CommandEncoder encoder = l.create_command_encoder(device, "gpu_batch_encoder");
    const ComputePass pass = l.begin_compute_pass(encoder, "double_plus_one");
    l.set_pipeline(pass, pipeline);
    l.set_bind_group(pass, 0, group);
    l.dispatch(pass, (N + 63) / 64, 1, 1);
    l.end_compute_pass(pass);
    l.copy_buffer(encoder, work, 0, staging, 0, bytes);
    const CommandBuffer commands = l.finish(encoder, "gpu_batch_encoder");
    l.submit(d.inner->queue(), std::span(&commands, 1));

    ASSERT_TRUE(d.inner->wait_for_buffer_mapping(bytes, staging, MapMode::Read, "GPU readback"));
    const std::span<std::uint8_t> mapped = l.mapped_range(staging, 0, bytes);
    ASSERT_EQ(mapped.size(), bytes);
    std::vector<std::uint32_t> out(N);
    std::memcpy(out.data(), mapped.data(), bytes);
    l.unmap(staging);
    for (std::uint32_t i = 0; i < N; ++i) ASSERT_EQ(out[i], values[i] * 2u + 1u) << i;

    l.release_bind_group(group);
    l.release_compute_pipeline(pipeline);
    l.release_pipeline_layout(pl);
    l.release_bind_group_layout(bgl);
    l.release_shader_module(*module);
    l.destroy_buffer(work);
    l.destroy_buffer(staging);
    EXPECT_TRUE(d.inner->poll_device("GPU batch start"));
}

TEST(GpuWgpu, InvalidWgslIsCaughtByTheErrorScope) {
    REQUIRE_DEVICE(d);
    auto module = d.inner->gpu().create_shader_module(d.inner->device(), "broken", "fn main( {");
    ASSERT_FALSE(module);
    EXPECT_FALSE(module.error().empty());
    // The scope captured it: the device stays healthy.
    EXPECT_TRUE(d.inner->poll_device("GPU pipeline compile"));
    EXPECT_EQ(d.inner->failure_detail(), std::nullopt);
}

TEST(GpuWgpu, ADestroyedDeviceIsReportedLostAtTheNextPoll) {
    REQUIRE_DEVICE(d);
    d.inner->gpu().destroy_device(d.inner->device());
    const auto r = d.inner->poll_device("GPU readback");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("GPU device unavailable during GPU readback: Destroyed: "))
        << r.error().message();
    EXPECT_TRUE(d.inner->failure_detail()->starts_with("Destroyed: "));
}

}  // namespace
}  // namespace zarvel
