// The Wgpu layer on a real runtime: a WGSL round trip and a destroyed device.
// Runs where the `wgpu` package and a Vulkan driver (Mesa's lavapipe in CI) are
// installed, and skips otherwise.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <thread>

#include "compute/pool_gpu/mod.hpp"
#include "compute/pool_gpu/device/readback.hpp"
#include "compute/pool_gpu/shaders/shaders.hpp"
#include "compute/pool_gpu/device/transport.hpp"
#include "compute/pool_gpu/device/wgpu_abi.hpp"
#include "compute/registry.hpp"
#include "compute_test_util.hpp"
#include "gpu_diff.hpp"
#include "process_exit.hpp"

namespace zarvel {
namespace gpu_wgpu_test {

using compute::pool_gpu::GpuDevice;
using compute::pool_gpu::SharedInner;
using test::gpu::device_required;
using test::gpu::RealDevice;
using test::gpu::runtime;
using test::gpu::under_address_sanitizer;
using namespace compute::pool_gpu::layer;

constexpr std::string_view DOUBLE_PLUS_ONE = R"(
@group(0) @binding(0) var<storage, read_write> data: array<u32>;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x < arrayLength(&data)) {
        data[id.x] = data[id.x] * 2u + 1u;
    }
}
)";

// A shader of one storage binding over `data`, with the objects that run it; they are
// released with it.
struct OneBufferShader {
    GpuLayer& l;
    ShaderModule module;
    BindGroupLayout bgl{};
    PipelineLayout pl{};
    ComputePipeline pipeline{};
    BindGroup group{};
    OneBufferShader(GpuLayer& layer, Device device, std::string_view label, std::string_view wgsl, Buffer data,
                    std::string_view group_label)
        : l(layer), module(l.create_shader_module(device, label, wgsl).value()) {
        const BindGroupLayoutEntry entry{0, BindingKind::Storage};
        bgl = l.create_bind_group_layout(device, label, std::span(&entry, 1));
        pl = l.create_pipeline_layout(device, label, std::span(&bgl, 1));
        pipeline = l.create_compute_pipeline(device, label, pl, module).value();
        const BindGroupEntry binding{0, data, 0, 0};
        group = l.create_bind_group(device, group_label, bgl, std::span(&binding, 1));
    }
    OneBufferShader(const OneBufferShader&) = delete;
    OneBufferShader& operator=(const OneBufferShader&) = delete;
    ~OneBufferShader() {
        l.release_bind_group(group);
        l.release_compute_pipeline(pipeline);
        l.release_pipeline_layout(pl);
        l.release_bind_group_layout(bgl);
        l.release_shader_module(module);
    }
    // One dispatch of `groups` workgroups, recorded into `encoder`.
    void record(CommandEncoder encoder, std::string_view label, std::uint32_t groups) {
        const ComputePass pass = l.begin_compute_pass(encoder, label);
        l.set_pipeline(pass, pipeline);
        l.set_bind_group(pass, 0, group);
        l.dispatch(pass, groups, 1, 1);
        l.end_compute_pass(pass);
    }
};

// One dispatch of DOUBLE_PLUS_ONE over `data`, recorded into `encoder`; its
// objects are released with it.
struct DoublePlusOne : OneBufferShader {
    DoublePlusOne(GpuLayer& layer, Device device, CommandEncoder encoder, Buffer data, std::string_view group_label,
                  std::uint32_t groups)
        : OneBufferShader(layer, device, "double_plus_one", DOUBLE_PLUS_ONE, data, group_label) {
        record(encoder, "double_plus_one", groups);
    }
};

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
    {
        const CommandEncoder encoder = l.create_command_encoder(device, "gpu_batch_encoder");
        const DoublePlusOne dispatch(l, device, encoder, work, "double_plus_one", (N + 63) / 64);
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
    }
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

// A failed device is given nothing more to run (the runtime ends the process
// on a submission it cannot validate) and reports at the next poll.
TEST(GpuWgpu, AFailedDeviceRunsNothingMoreAndReportsAtTheNextPoll) {
    struct Case {
        const char* failure;
        std::string_view reported;
    };
    for (const Case& c : {Case{"destroyed", "GPU device unavailable during GPU readback: Destroyed: "},
                          // A bind group over a buffer that could not be made.
                          Case{"invalid bind group", "GPU device unavailable during GPU readback: Validation Error"}}) {
        REQUIRE_DEVICE(d);
        GpuLayer& l = d.inner->gpu();
        const Device device = d.inner->device();
        constexpr std::uint64_t BYTES = 256;
        const Buffer staging =
            *l.create_buffer(device, "gpu_readback_staging", BYTES, usage::MAP_READ | usage::COPY_DST, false);
        const CommandEncoder encoder = l.create_command_encoder(device, "gpu_batch_encoder");
        std::optional<DoublePlusOne> dispatch;
        if (c.failure == std::string_view("destroyed")) {
            l.destroy_device(device);
        } else {
            const Buffer missing = *l.create_buffer(device, "gpu_buf_a", d.inner->limits().max_buffer_size + BYTES,
                                                    usage::STORAGE | usage::COPY_SRC, false);
            dispatch.emplace(l, device, encoder, missing, "Transpose", 1);
            l.copy_buffer(encoder, missing, 0, staging, 0, BYTES);
        }
        const CommandBuffer commands = l.finish(encoder, "gpu_batch_encoder");
        l.submit(d.inner->queue(), std::span(&commands, 1));
        const auto r = d.inner->wait_for_buffer_mapping(BYTES, staging, MapMode::Read, "GPU readback");
        ASSERT_FALSE(r) << c.failure;
        EXPECT_TRUE(r.error().message().starts_with(c.reported)) << r.error().message();
        EXPECT_TRUE(d.inner->failure_detail()) << c.failure;
    }
}

// The runtime's error scopes are the device's: an error another thread's call
// reports while a compilation's scope is open must not land in that scope, or the
// compilation fails with it and the thread that made the object never hears of it
// (a buffer it could not make then reached a later batch).
TEST(GpuWgpu, AnErrorReachesTheThreadWhoseCallCausedIt) {
    REQUIRE_DEVICE(d);
    GpuLayer& l = d.inner->gpu();
    const Device device = d.inner->device();
    std::atomic<bool> compiling{true};
    std::atomic<int> failed_creations{0};
    std::thread other([&] {
        while (compiling.load()) {
            auto b =
                l.create_buffer(device, "gpu_buf_a", d.inner->limits().max_buffer_size + 256, usage::STORAGE, false);
            if (b) l.destroy_buffer(*b);
            failed_creations.fetch_add(1);
        }
    });
    while (failed_creations.load() == 0) std::this_thread::yield();
    std::vector<std::string> errors;
    for (int i = 0; i < 20 && errors.empty(); ++i) {
        auto module = l.create_shader_module(device, "double_plus_one", DOUBLE_PLUS_ONE);
        if (!module) {
            errors.push_back(module.error());
            break;
        }
        const BindGroupLayoutEntry entry{0, BindingKind::Storage};
        const BindGroupLayout bgl = l.create_bind_group_layout(device, "double_plus_one", std::span(&entry, 1));
        const PipelineLayout pl = l.create_pipeline_layout(device, "double_plus_one", std::span(&bgl, 1));
        auto pipeline = l.create_compute_pipeline(device, "double_plus_one", pl, *module);
        if (pipeline) l.release_compute_pipeline(*pipeline);
        else errors.push_back(pipeline.error());
        l.release_pipeline_layout(pl);
        l.release_bind_group_layout(bgl);
        l.release_shader_module(*module);
    }
    compiling.store(false);
    other.join();
    EXPECT_EQ(errors, std::vector<std::string>{});
    // The other thread's errors went to the device's health record.
    (void)d.inner->poll_device("GPU batch");
    const std::optional<std::string> failure = d.inner->failure_detail();
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find("gpu_buf_a"), std::string::npos) << *failure;
}

TEST(GpuWgpu, TheDeviceIsLavapipeOnVulkan) {
    REQUIRE_DEVICE(d);
    const AdapterInfo& info = d.inner->adapter_info();
    std::cout << "[GPU adapter] " << describe(info) << "\n";
    EXPECT_EQ(info.backend, BackendKind::Vulkan);
}

// Some 50 ms of work on every core a dispatch: far longer than a submission and a poll take.
constexpr std::string_view SPIN = R"(
@group(0) @binding(0) var<storage, read_write> data: array<u32>;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    var x = id.x;
    for (var i = 0u; i < 3000000u; i = i + 1u) {
        x = x * 1664525u + 1013904223u;
    }
    data[id.x] = x;
}
)";

// SPIN over a buffer of its own on a device, released with it.
struct Spin {
    static constexpr std::uint32_t GROUPS = 64;
    GpuLayer& l;
    Device device;
    Buffer data;
    std::optional<OneBufferShader> shader;
    Spin(GpuLayer& layer, Device d)
        : l(layer), device(d), data(*l.create_buffer(device, "gpu_buf_a", GROUPS * 64 * 4, usage::STORAGE, false)) {
        shader.emplace(l, device, "spin", SPIN, data, "spin");
    }
    Spin(const Spin&) = delete;
    Spin& operator=(const Spin&) = delete;
    ~Spin() {
        shader.reset();
        l.destroy_buffer(data);
    }
    // One submission of `dispatches` runs of SPIN.
    void submit(Queue queue, int dispatches) {
        const CommandEncoder encoder = l.create_command_encoder(device, "gpu_batch_encoder");
        for (int i = 0; i < dispatches; ++i) shader->record(encoder, "spin", GROUPS);
        const CommandBuffer commands = l.finish(encoder, "gpu_batch_encoder");
        l.submit(queue, std::span(&commands, 1));
    }
};

// A poll that waits for nothing tells work still running from an empty queue: the exit's wait for a
// device and the bounded queue of a tiled resize both go by it. The runtime sets only the low byte
// of the truth it returns; read whole, it said "empty" at random while the driver still compiled
// and ran, and an exit ran the driver's exit handlers beside it.
TEST(GpuWgpu, APollTellsWorkStillRunningFromAnEmptyQueue) {
    REQUIRE_DEVICE(d);
    GpuLayer& l = d.inner->gpu();
    const Device device = d.inner->device();
    Spin spin(l, device);
    EXPECT_TRUE(l.poll(device, true));
    for (int round = 0; round < 3; ++round) {
        spin.submit(d.inner->queue(), 1);
        EXPECT_FALSE(l.poll(device, false)) << round;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool empty = false;
        while (!empty && std::chrono::steady_clock::now() < deadline) {
            empty = l.poll(device, false);
            if (!empty) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(empty) << round;
    }
}

// A device on the host's processor shows its work to the bounded waits: the figure
// grows while it runs what it was given and stands still once its queue is empty.
TEST(GpuWgpu, TheHostDeviceShowsItsWorkUntilItsQueueIsEmpty) {
    REQUIRE_DEVICE(d);
    GpuLayer& l = d.inner->gpu();
    const Device device = d.inner->device();
    ASSERT_EQ(d.inner->adapter_info().device_type, DeviceType::Cpu);
    Spin spin(l, device);
    EXPECT_TRUE(l.poll(device, true));
    const std::optional<std::uint64_t> before = l.work_done(device);
    ASSERT_TRUE(before);
    spin.submit(d.inner->queue(), 2);
    EXPECT_TRUE(l.poll(device, true));
    const std::optional<std::uint64_t> after = l.work_done(device);
    ASSERT_TRUE(after);
    EXPECT_GT(*after, *before + 10'000'000);  // some 100 ms of the spin, in nanoseconds
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::uint64_t settled = *l.work_done(device);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LT(*l.work_done(device), settled + 5'000'000);
}

// Whether the device's queue holds no work, asked of the runtime itself past the
// door, which the exit has shut.
bool runtime_queue_is_empty(Device device) {
    void* library = dlopen(wgpu_library_in_package(ZARVEL_TEST_WGPU_PACKAGE).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return false;
    const auto poll = reinterpret_cast<decltype(compute::pool_gpu::wgpu_abi::Functions::DevicePoll)>(
        dlsym(library, "wgpuDevicePoll"));
    return poll != nullptr && poll(reinterpret_cast<void*>(static_cast<std::uintptr_t>(device)), 0, nullptr) != 0;
}

// The exit waits until the device has run what was submitted: once it returns, the
// runtime's queue is empty. Some 200 ms of work at least, and the more the host is
// loaded the longer it takes: an exit that did not wait finds it still queued.
// Run in a fresh child, whose exit it begins.
[[noreturn]] void exit_with_the_device_running() {
    test::gpu::RealDevice d;
    if (!d.inner) std::_Exit(3);
    Spin spin(d.inner->gpu(), d.inner->device());
    spin.submit(d.inner->queue(), 4);
    process_exit::begin_exit();
    std::_Exit(runtime_queue_is_empty(d.inner->device()) ? 0 : 1);
}

TEST(GpuWgpu, AnExitWaitsUntilTheDeviceHasRunItsWork) {
    {
        REQUIRE_DEVICE(d);
    }
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_with_the_device_running(), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

// ---- transports on the device ----

using compute::pool_gpu::BufferPool;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
namespace pg = compute::pool_gpu;

// Copies the first `bytes` of buffer A (rounded up to whole words, as copies and
// mappings must be) into a staging buffer and reads it back with `read`.
template <class Read>
auto read_through_staging(pg::GpuInner& g, BufferPool& set, std::uint64_t bytes, Read read) {
    bytes = (bytes + 3) / 4 * 4;
    auto target = g.prepare_readback(false, bytes);
    EXPECT_TRUE(target && target->staging);
    const Buffer staging = target->staging->buffer.handle();
    GpuLayer& l = g.gpu();
    const CommandEncoder encoder = l.create_command_encoder(g.device(), "gpu_batch_encoder");
    l.copy_buffer(encoder, set.buf_a.handle(), 0, staging, 0, bytes);
    const CommandBuffer commands = l.finish(encoder, "gpu_batch_encoder");
    l.submit(g.queue(), std::span(&commands, 1));
    auto result = read(staging);
    g.recycle_staging(*std::move(target->staging));
    return result;
}

template <class T>
DynamicImage typed_image(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    using Sample = typename T::Subpixel;
    std::vector<Sample> samples(std::size_t{w} * h * T::CHANNELS);
    std::uint32_t state = seed * 2654435761u + 1;
    for (Sample& s : samples) {
        state = state * 1664525u + 1013904223u;
        if constexpr (std::is_floating_point_v<Sample>) {
            s = static_cast<Sample>(state >> 8) / 16777216.0f;
        } else {
            s = static_cast<Sample>(state >> 16);
        }
    }
    return DynamicImage(*T::from_raw(w, h, std::move(samples)));
}

DynamicImage image_of(DynamicVariant v, std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    namespace b = raster::buffer;
    switch (v) {
        case DynamicVariant::ImageLuma8:
        case DynamicVariant::ImageLumaA8:
        case DynamicVariant::ImageRgb8:
        case DynamicVariant::ImageRgba8: return test::random_image8(v, w, h, seed);
        case DynamicVariant::ImageLuma16: return typed_image<b::Luma16Buffer>(w, h, seed);
        case DynamicVariant::ImageLumaA16: return typed_image<b::LumaA16Buffer>(w, h, seed);
        case DynamicVariant::ImageRgb16: return typed_image<b::Rgb16Buffer>(w, h, seed);
        case DynamicVariant::ImageRgba16: return typed_image<b::Rgba16Buffer>(w, h, seed);
        case DynamicVariant::ImageRgb32F: return typed_image<b::Rgb32FBuffer>(w, h, seed);
        case DynamicVariant::ImageRgba32F: return typed_image<b::Rgba32FBuffer>(w, h, seed);
    }
    return {};
}

struct StorageMode {
    DynamicVariant variant;
    std::optional<std::string_view> mode;
};

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

TEST(GpuWgpu, EveryStorageRoundTripsInEachTransport) {
    REQUIRE_DEVICE(d);
    pg::GpuInner& g = *d.inner;
    using V = DynamicVariant;
    const StorageMode table[] = {
        {V::ImageLuma8, "L"},     {V::ImageLuma8, "P"},      {V::ImageLuma8, "1"},      {V::ImageLumaA8, "LA"},
        {V::ImageLumaA8, "PA"},   {V::ImageLumaA8, "La"},    {V::ImageRgb8, "RGB"},     {V::ImageRgb8, "YCbCr"},
        {V::ImageRgb8, "HSV"},    {V::ImageRgb8, "LAB"},     {V::ImageRgba8, "RGBA"},   {V::ImageRgba8, "RGBa"},
        {V::ImageRgba8, "CMYK"},  {V::ImageRgba8, "RGBX"},   {V::ImageRgba8, "I"},      {V::ImageRgba8, "F"},
        {V::ImageLuma16, "I;16"}, {V::ImageLuma16, "I;16L"}, {V::ImageLuma16, "I;16B"}, {V::ImageLuma16, "I;16N"},
        {V::ImageLumaA16, {}},    {V::ImageRgb16, {}},       {V::ImageRgba16, {}},      {V::ImageRgb32F, {}},
        {V::ImageRgba32F, {}}};
    BufferPool set = *g.acquire_buffers(65 * 3);
    std::uint32_t seed = 0;
    for (const StorageMode& row : table) {
        for (const std::uint32_t w : {1u, 3u, 4u, 5u, 7u, 65u}) {
            for (const std::uint32_t h : {1u, 3u}) {
                const DynamicImage image = image_of(row.variant, w, h, ++seed);
                const std::string where = std::string(raster::dynamic::layout(row.variant).name) + " " +
                                          std::string(row.mode.value_or("none")) + " " + std::to_string(w) + "x" +
                                          std::to_string(h);
                const std::uint32_t code = pg::execution_mode_code(row.variant, row.mode);
                // The RGBA transport is the CPU back end's to_rgba8.
                ASSERT_TRUE(pg::upload_standard_image(g, set, image)) << where;
                const auto rgba = read_through_staging(g, set, 4ull * w * h, [&](Buffer b) {
                    return pg::readback_to_image(g, w, h, b, false);
                });
                ASSERT_TRUE(rgba) << where << ": " << rgba.error().message();
                EXPECT_TRUE(same_bytes(rgba->as_bytes(), DynamicImage(image.to_rgba8()).as_bytes())) << where;
                if (row.variant == V::ImageRgb8) {
                    const auto rgb = read_through_staging(g, set, 4ull * w * h, [&](Buffer b) {
                        return pg::readback_to_image(g, w, h, b, true);
                    });
                    EXPECT_TRUE(rgb && same_bytes(rgb->as_bytes(), image.as_bytes())) << where;
                }
                // Packed native bytes keep the storage: the stored bytes come back.
                if (image.sample_bytes() == 1) {
                    const std::uint8_t c = image.channels();
                    ASSERT_TRUE(pg::upload_native_channel_bytes_with_la_patch(g, set, w, h, c, image.as_bytes(), {}))
                        << where;
                    const auto native = read_through_staging(g, set, std::uint64_t{w} * h * c, [&](Buffer b) {
                        return pg::readback_to_native_channels(g, w, h, c, b);
                    });
                    ASSERT_TRUE(native) << where;
                    EXPECT_EQ(native->variant(), row.variant) << where;
                    EXPECT_TRUE(same_bytes(native->as_bytes(), image.as_bytes())) << where;
                    if (c == 2) {  // a patch at an odd offset where the image has room for one
                        std::vector<std::uint8_t> expected(image.as_bytes().begin(), image.as_bytes().end());
                        const std::uint64_t offset = expected.size() > 2 ? 3 : 0;
                        expected[offset] = 0xCD;
                        expected[offset + 1] = 0xAB;
                        ASSERT_TRUE(pg::upload_native_channel_bytes_with_la_patch(
                            g, set, w, h, 2, image.as_bytes(), std::pair{offset, std::uint16_t{0xABCD}}))
                            << where;
                        const auto patched = read_through_staging(g, set, std::uint64_t{w} * h * 2, [&](Buffer b) {
                            return pg::readback_to_native_channels(g, w, h, 2, b);
                        });
                        EXPECT_TRUE(patched && same_bytes(patched->as_bytes(), expected)) << where;
                    }
                }
                if (code == 0) {
                    ASSERT_TRUE(pg::upload_packed_luma8(g, set, *image.as<raster::buffer::Luma8Buffer>())) << where;
                    const auto l = read_through_staging(g, set, std::uint64_t{w} * h, [&](Buffer b) {
                        return pg::readback_to_luma8(g, w, h, b);
                    });
                    EXPECT_TRUE(l && same_bytes(l->as_bytes(), image.as_bytes())) << where;
                }
                if (code == 5) {
                    ASSERT_TRUE(pg::upload_luma16(g, set, *image.as<raster::buffer::Luma16Buffer>(), row.mode)) << where;
                    const auto l16 = read_through_staging(g, set, 4ull * w * h, [&](Buffer b) {
                        return pg::readback_to_luma16(g, w, h, b, row.mode);
                    });
                    ASSERT_TRUE(l16) << where;
                    EXPECT_EQ(l16->variant(), V::ImageLuma16) << where;
                    EXPECT_TRUE(same_bytes(l16->as_bytes(), image.as_bytes())) << where;
                }
            }
        }
    }
    g.recycle_buffers(std::move(set));
    EXPECT_EQ(g.failure_detail(), std::nullopt);
}

// The gate of the shader work: every embedded variant compiles and passes the binding scan.
TEST(GpuWgpu, EveryEmbeddedVariantResolves) {
    REQUIRE_DEVICE(d);
    for (const auto& row : compute::registry::registry_rows()) {
        const std::string_view wgsl = pg::embedded_wgsl(row.shader_file);
        if (wgsl.empty()) continue;
        const auto p = d.inner->resolve_pipeline(row.key, row.shader_file, wgsl);
        EXPECT_TRUE(p) << row.key << ": " << p.error().message();
    }
    for (const pg::ShaderVariant& v : pg::internal_variants()) {
        const auto resolved = pg::internal_variant(v.variant);
        if (!resolved) continue;
        const auto p = d.inner->resolve_pipeline(resolved->variant, resolved->file, resolved->wgsl);
        EXPECT_TRUE(p) << v.variant << ": " << p.error().message();
    }
    for (const std::uint8_t filter : {0, 1, 2}) {
        const auto s = pg::transform_geometry_specialisation(filter);
        const auto p = d.inner->resolve_pipeline(s.shader.variant, s.shader.file, s.shader.wgsl, s.key);
        EXPECT_TRUE(p) << s.key << ": " << p.error().message();
    }
}

constexpr std::string_view FIVE_BINDING_COPY = R"(
@group(0) @binding(0) var<storage, read> a: array<u32>;
@group(0) @binding(1) var<storage, read> b: array<u32>;
@group(0) @binding(2) var<storage, read> c: array<u32>;
@group(0) @binding(3) var<storage, read_write> out: array<u32>;
@group(0) @binding(4) var<storage, read> params: vec4<u32>;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x < params.x) {
        out[id.x] = a[id.x] + b[0] + c[0];
    }
}
)";

TEST(GpuWgpu, TheCacheCompilesAFiveBindingShaderOnce) {
    REQUIRE_DEVICE(d);
    const auto first = d.inner->resolve_pipeline("__internal_test_copy", "test_copy.wgsl", FIVE_BINDING_COPY);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ((*first)->binding_count, 5u);
    const auto second = d.inner->resolve_pipeline("__internal_test_copy", "test_copy.wgsl", FIVE_BINDING_COPY);
    EXPECT_EQ(first->get(), second->get());
    // Valid WGSL whose entry point is not `main` fails at the pipeline, not the module.
    const auto no_main = d.inner->resolve_pipeline(
        "__internal_test_other", "test_other.wgsl",
        "@group(0) @binding(0) var<storage, read_write> a: array<u32>;\n@group(0) @binding(1) var<storage, read> p: "
        "vec4<u32>;\n@compute @workgroup_size(1) fn other() { a[0] = p.x; }\n");
    ASSERT_FALSE(no_main);
    EXPECT_EQ(no_main.error().message(), "GPU operation '__internal_test_other' has no validated executable pipeline");
    EXPECT_EQ(d.inner->failure_detail(), std::nullopt);
}

TEST(GpuWgpu, MappedStorageUploadsAndReadsInPlaceWhereOffered) {
    if (under_address_sanitizer()) GTEST_SKIP() << "the GPU runtime is not run under the address sanitizer";
    if (!runtime() && device_required()) FAIL() << runtime().error();
    if (!runtime()) GTEST_SKIP() << runtime().error();
    GpuDevice gpu(*runtime());
    gpu.request_mappable_storage_for_testing();
    auto started = gpu.ensure_init();
    if (!started && device_required()) FAIL() << started.error().message();
    if (!started) GTEST_SKIP() << started.error().message();
    pg::GpuInner& g = **started;
    if (!g.mappable_storage()) GTEST_SKIP() << "the adapter offers no mappable storage buffers";
    BufferPool set = *g.acquire_buffers(16);
    EXPECT_TRUE(set.mappable);
    const std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5, 6, 7};
    ASSERT_TRUE(pg::upload_native_transpose_mapped(g, bytes, 7, 8, set));
    // The mapped input is bound as storage: a two-binding shader copies it into buffer A.
    const auto copy = g.resolve_pipeline("__internal_test_mapped_copy", "test_mapped_copy.wgsl", R"(
@group(0) @binding(0) var<storage, read> src: array<u32>;
@group(0) @binding(1) var<storage, read_write> dst: array<u32>;
@compute @workgroup_size(2) fn main(@builtin(global_invocation_id) id: vec3<u32>) { dst[id.x] = src[id.x]; }
)");
    ASSERT_TRUE(copy) << copy.error().message();
    GpuLayer& l = g.gpu();
    const BindGroupEntry entries[] = {{0, set.mapped_transpose_input->buffer.handle(), 0, 8}, {1, set.buf_a.handle(), 0, 8}};
    const BindGroup group = l.create_bind_group(g.device(), "test", (*copy)->layout, entries);
    pg::Recording recording(g, "gpu_batch_encoder");
    ASSERT_TRUE(recording.dispatch(**copy, group, 1, 1));
    l.release_bind_group(group);
    ASSERT_TRUE(recording.submit("test"));
    const auto target = g.prepare_readback(true, 8);
    ASSERT_TRUE(target);
    EXPECT_FALSE(target->staging);
    const auto image = pg::readback_to_native_channels(g, 7, 1, 1, set.buf_a.handle());
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_TRUE(same_bytes(image->as_bytes(), bytes));
}

}  // namespace gpu_wgpu_test
}  // namespace zarvel

