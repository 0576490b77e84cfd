// The GPU back end's device context and entry over the unavailable and fake layers.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <numeric>
#include <thread>

#include "compute/pool_cpu/mod.hpp"
#include "compute/pool_gpu/device/layer_fake.hpp"
#include "compute/pool_gpu/mod.hpp"
#include "compute_test_util.hpp"
#include "log_capture.hpp"
#include "process_exit.hpp"

namespace zarvel {
namespace gpu_device_test {

using compute::pool_gpu::GpuDevice;
using compute::pool_gpu::GpuInner;
using compute::pool_gpu::SharedInner;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using namespace compute::pool_gpu::layer;
using namespace std::chrono_literals;
using P = pipeline::PipelineOp;

Result<bool> admit_all(const P&) { return true; }
Result<bool> admit_duplicate(const P& op) { return op.kind() == pipeline::PipelineOpKind::Duplicate; }
Result<bool> admit_none(const P&) { return false; }

struct FakeDevice {
    std::shared_ptr<FakeLayer> fake = std::make_shared<FakeLayer>();
    GpuDevice gpu;
    explicit FakeDevice(GpuDevice::Admission admit = nullptr) : gpu(fake, admit) {}
    SharedInner start() {
        auto r = gpu.ensure_init();
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        return r ? *r : nullptr;
    }
};

const std::string NO_ADAPTERS = "enumerated=0 adapters=[]";

TEST(GpuStartUp, TheUnavailableLayerFindsNoAdapterAndTheErrorIsKept) {
    GpuDevice gpu(make_unavailable_layer());
    const auto first = gpu.ensure_init();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), error::VekErrorKind::ValueError);
    EXPECT_EQ(first.error().message(),
              "GPU adapter not available: requested={vulkan}, enabled={}, " + NO_ADAPTERS);
    const auto second = gpu.ensure_init();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), first.error().message());
    EXPECT_FALSE(*compute::pool_gpu::detail::supports_in(gpu, P::Invert{}));
}

TEST(GpuStartUp, IsTriedOnceWhateverAsksForIt) {
    FakeDevice d(admit_all);
    d.fake->adapters.clear();
    EXPECT_FALSE(*compute::pool_gpu::detail::supports_in(d.gpu, P::Invert{}));
    EXPECT_FALSE(*compute::pool_gpu::detail::supports_in(d.gpu, P::Duplicate{}));
    const DynamicImage in = test::random_image8(DynamicVariant::ImageRgb8, 2, 2);
    const P ops[] = {P::Invert{}};
    for (int i = 0; i < 2; ++i) {
        // An admitted batch reaches the device step and returns the stored error.
        const auto r = compute::pool_gpu::detail::execute_batch_with_policy_in(d.gpu, ops, in, std::nullopt, 1);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with("GPU adapter not available: requested="));
        EXPECT_TRUE(r.error().message().ends_with(NO_ADAPTERS));
    }
    EXPECT_EQ(d.fake->count("create_instance"), 1u);
    EXPECT_EQ(d.fake->count("request_adapter"), 1u);
    // A plan names the failed start-up, as it names a device that failed later.
    EXPECT_EQ(compute::pool_gpu::detail::unavailable_reason_in(d.gpu),
              "GPU device unavailable: GPU adapter not available: requested={empty}, enabled={empty}, " + NO_ADAPTERS);
}

TEST(GpuStartUp, ListsTheEnumeratedAdaptersWhenNoneIsGranted) {
    FakeDevice d;
    d.fake->adapter_request_fails = true;
    const auto r = d.gpu.ensure_init();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "GPU adapter not available: requested={empty}, enabled={empty}, enumerated=1 adapters=[AdapterInfo { "
              "name: \"fake adapter\", vendor: 0, device: 0, device_type: Cpu, driver: \"fake\", driver_info: \"host "
              "arrays\", backend: Empty }]");
}

TEST(GpuStartUp, ADeviceRequestErrorFailsTheStartUp) {
    FakeDevice d;
    d.fake->device_error = "out of device slots";
    const auto r = d.gpu.ensure_init();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::VekErrorKind::ValueError);
    EXPECT_EQ(r.error().message(), "GPU device initialization failed: out of device slots");
    EXPECT_EQ(d.fake->last_device_label(), "zarvel-rs-gpu");
}

TEST(GpuStartUp, RequestsTheLabelledDeviceWithDefaultLimits) {
    FakeDevice d;
    const SharedInner inner = d.start();
    ASSERT_TRUE(inner);
    EXPECT_EQ(d.fake->last_device_label(), "zarvel-rs-gpu");
    EXPECT_EQ(inner->limits(), WEBGPU_DEFAULT_LIMITS);
    EXPECT_EQ(inner->failure_detail(), std::nullopt);
    EXPECT_TRUE(inner->ensure_healthy("upload"));
}

struct MappableCase {
    DeviceType type;
    BackendKind backend;
    bool offered;
    bool expected;
};

TEST(GpuStartUp, OnlyAnIntegratedMetalAdapterGetsMappableStorage) {
    const MappableCase cases[] = {
        {DeviceType::IntegratedGpu, BackendKind::Metal, true, true},
        {DeviceType::IntegratedGpu, BackendKind::Metal, false, false},
        {DeviceType::DiscreteGpu, BackendKind::Metal, true, false},
        {DeviceType::IntegratedGpu, BackendKind::Vulkan, true, false},
        {DeviceType::Cpu, BackendKind::Vulkan, true, false},
    };
    for (const MappableCase& c : cases) {
        FakeDevice d;
        d.fake->adapters[0].device_type = c.type;
        d.fake->adapters[0].backend = c.backend;
        d.fake->offers_mappable_storage = c.offered;
        const SharedInner inner = d.start();
        ASSERT_TRUE(inner);
        EXPECT_EQ(inner->mappable_storage(), c.expected) << describe(d.fake->adapters[0]);
        EXPECT_EQ(d.fake->last_device_mappable_storage(), c.expected);
    }
}

TEST(GpuHealth, TheFirstRecordedFailureStaysUntilTheDeviceIsLost) {
    FakeDevice d;
    const SharedInner inner = d.start();
    ASSERT_TRUE(inner);
    inner->mark_failed("a");
    inner->mark_failed("b");
    EXPECT_EQ(inner->failure_detail(), "a");
    d.fake->lose_device(LostReason::Unknown, "driver reset");
    // A failed device is not polled by the health-checked poll...
    const auto r = inner->poll_device("submit");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "GPU device unavailable during submit: a");
    // ...but a loss delivered by any later poll replaces the failure.
    (void)d.fake->poll(inner->device(), false);
    EXPECT_EQ(inner->failure_detail(), "Unknown: driver reset");
}

TEST(GpuHealth, AnUncapturedErrorAloneFailsEveryLaterCheck) {
    FakeDevice d;
    const SharedInner inner = d.start();
    ASSERT_TRUE(inner);
    d.fake->raise_uncaptured_error(ErrorKind::Validation, "Buffer size 7 is not aligned");
    // Callbacks run only inside a poll; the check after the poll sees the error.
    EXPECT_TRUE(inner->ensure_healthy("upload"));
    const auto polled = inner->poll_device("upload");
    ASSERT_FALSE(polled);
    EXPECT_EQ(polled.error().message(), "GPU device unavailable during upload: Buffer size 7 is not aligned");
    d.fake->raise_uncaptured_error(ErrorKind::OutOfMemory, "allocation failed");
    (void)d.fake->poll(inner->device(), false);
    const auto r = inner->ensure_healthy("upload");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::VekErrorKind::ValueError);
    EXPECT_EQ(r.error().message(), "GPU device unavailable during upload: Out of Memory");
    // A recorded failure outranks the uncaptured error.
    inner->mark_failed("readback failed");
    EXPECT_EQ(inner->failure_detail(), "readback failed");
}

TEST(GpuHealth, FailuresEmptyThePoolsAndTheCache) {
    FakeDevice d;
    const SharedInner inner = d.start();
    ASSERT_TRUE(inner);
    GpuInner& g = *inner;
    auto set = g.acquire_buffers(4);
    ASSERT_TRUE(set);
    g.recycle_buffers(*std::move(set));
    auto staging = g.prepare_readback(false, 16);
    ASSERT_TRUE(staging && staging->staging);
    g.recycle_staging(*std::move(staging->staging));
    EXPECT_GT(d.fake->live_buffer_count(), 0u);
    {
        auto p = std::make_shared<compute::pool_gpu::CachedPipeline>();
        p->owner = d.fake;
        p->pipeline = ComputePipeline{99};
        g.pipeline_cache().with([&](auto& cache) { cache["Invert"] = std::move(p); });
    }
    g.mark_failed("lost");
    EXPECT_EQ(d.fake->live_buffer_count(), 1u);  // the device's whole band
    std::size_t left = 1;
    g.pipeline_cache().with([&](auto& cache) { left = cache.size(); });
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(d.fake->count("release_compute_pipeline"), 1u);
}

TEST(GpuHealth, APoisonedHealthLockNeverReadsAsHealthy) {
    FakeDevice d(admit_all);
    const SharedInner inner = d.start();
    ASSERT_TRUE(inner);
    EXPECT_TRUE(*compute::pool_gpu::detail::supports_in(d.gpu, P::Invert{}));
    inner->health_for_testing().poison_for_testing();
    EXPECT_EQ(inner->failure_detail(), "device health record is poisoned");
    const auto r = inner->ensure_healthy("GPU batch start");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "GPU device unavailable during GPU batch start: device health record is poisoned");
    EXPECT_FALSE(*compute::pool_gpu::detail::supports_in(d.gpu, P::Invert{}));
    inner->mark_failed("ignored");  // stores nothing, still empties the pools
    EXPECT_EQ(inner->failure_detail(), "device health record is poisoned");
}

TEST(GpuHealth, ADeviceFailureTurnsSupportsOff) {
    FakeDevice d(admit_all);
    EXPECT_TRUE(*compute::pool_gpu::detail::supports_in(d.gpu, P::Invert{}));
    const SharedInner inner = d.start();
    d.fake->lose_device(LostReason::Unknown, "gone");
    (void)inner->poll_device("probe");
    EXPECT_FALSE(*compute::pool_gpu::detail::supports_in(d.gpu, P::Invert{}));
    const DynamicImage in = test::random_image8(DynamicVariant::ImageLuma8, 2, 2);
    const P ops[] = {P::Invert{}};
    // A plan the device can no longer take names it, not the operation; a batch
    // that still reaches it (a pinned one, the rest of a split) runs on the host.
    EXPECT_EQ(compute::pool_gpu::detail::unavailable_reason_in(d.gpu), "GPU device unavailable: Unknown: gone");
    for (const std::uint8_t policy : {0, 1}) {
        test::TelemetryOn on;
        const auto r = compute::pool_gpu::detail::execute_batch_with_policy_in(d.gpu, ops, in, std::nullopt, policy);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, *compute::pool_cpu::CpuPool{}.execute_batch(ops, in, std::nullopt));
        const auto o = compute::take_pipeline_backend_override();
        ASSERT_TRUE(o);
        EXPECT_EQ(o->reason, std::string(policy == 0 ? "exact host semantic control: " : "") +
                                 "GPU device unavailable: Unknown: gone");
    }
    EXPECT_EQ(d.fake->count("submit"), 0u);
}

// ---- the mapping wait ----

struct MapFixture {
    FakeDevice d;
    SharedInner inner = d.start();
    Buffer buffer = *d.fake->create_buffer(inner->device(), "gpu_readback_staging", 64,
                                           usage::MAP_READ | usage::COPY_DST, false);
    Status wait() { return inner->wait_for_buffer_mapping(64, buffer, MapMode::Read, "GPU readback"); }
};

TEST(GpuMappingWait, AQuickMappingReturnsAfterAFewShortSleeps) {
    MapFixture f;
    f.d.fake->map_script.polls = 3;
    ASSERT_TRUE(f.wait());
    EXPECT_EQ(f.d.fake->sleeps(), (std::vector<std::chrono::nanoseconds>{50us, 50us}));
    EXPECT_EQ(f.d.fake->mapped_range(f.buffer, 0, 64).size(), 64u);
}

TEST(GpuMappingWait, ASlowMappingTimesOutAfterThirtySecondsAndDestroysTheDevice) {
    MapFixture f;
    f.d.fake->map_script.not_before = f.d.fake->now() + 31s;
    const auto r = f.wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::VekErrorKind::ValueError);
    EXPECT_EQ(r.error().message(), "GPU readback timed out after 30s: device did not complete the submission");
    const auto sleeps = f.d.fake->sleeps();
    ASSERT_GT(sleeps.size(), 33u);
    // 32 short sleeps, then 1 ms ones; the last sleeps only what is left.
    for (std::size_t i = 0; i + 1 < sleeps.size(); ++i) {
        EXPECT_EQ(sleeps[i], i < 32 ? 50us : 1ms) << i;
        if (sleeps[i] != (i < 32 ? 50us : 1ms)) break;
    }
    EXPECT_EQ(sleeps.back(), 400us);
    EXPECT_EQ(std::accumulate(sleeps.begin(), sleeps.end(), std::chrono::nanoseconds{0}), 30s);
    EXPECT_TRUE(f.d.fake->device_destroyed());
    EXPECT_EQ(f.inner->failure_detail(), r.error().message());
    const auto later = f.inner->ensure_healthy("GPU batch start");
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message(), "GPU device unavailable during GPU batch start: " + r.error().message());
    // The destroyed device reports itself lost at the next poll.
    (void)f.d.fake->poll(f.inner->device(), false);
    EXPECT_EQ(f.inner->failure_detail(), "Destroyed: Device destroyed");
}

// The bound runs from the device's last sign of work: one still running long work
// (or a compilation, or starved of processor time) is waited for; one that stopped
// is retired 30 s after it stopped; one that never stops showing work, at 10 minutes.
TEST(GpuMappingWait, TheBoundRunsFromTheDevicesLastSignOfWork) {
    struct Row {
        std::chrono::seconds works_for;
        std::optional<std::chrono::seconds> mapped_at;  // none: never
        std::chrono::seconds waited;
    };
    for (const Row row : {Row{50s, 70s, 70s}, Row{10s, std::nullopt, 40s}, Row{1000s, std::nullopt, 600s}}) {
        MapFixture f;
        const auto start = f.d.fake->now();
        f.d.fake->works_until = start + row.works_for;
        if (row.mapped_at) {
            f.d.fake->map_script.not_before = start + *row.mapped_at;
        } else {
            f.d.fake->map_script.outcome = FakeLayer::MapOutcome::Never;
        }
        const auto r = f.wait();
        const auto waited = f.d.fake->now() - start;
        EXPECT_GE(waited, row.waited) << row.works_for.count();
        EXPECT_LT(waited, row.waited + 1s) << row.works_for.count();
        EXPECT_EQ(r.has_value(), row.mapped_at.has_value()) << row.works_for.count();
        EXPECT_EQ(f.d.fake->device_destroyed(), !row.mapped_at) << row.works_for.count();
        if (!r) {
            EXPECT_EQ(r.error().message(), "GPU readback timed out after 30s: device did not complete the submission");
        }
    }
}

TEST(GpuMappingWait, ATimeoutNamesARecordedFailure) {
    MapFixture f;
    f.d.fake->map_script.outcome = FakeLayer::MapOutcome::Never;
    f.inner->health_for_testing().with([](auto& h) { h.last_uncaptured_error = "queue stalled"; });
    const auto r = f.wait();
    ASSERT_FALSE(r);
    // The health check before the first poll already fails.
    EXPECT_EQ(r.error().message(), "GPU device unavailable during GPU readback: queue stalled");
}

TEST(GpuMappingWait, MappingErrorsAndAClosedChannelAreValueErrors) {
    {
        MapFixture f;
        f.d.fake->map_script.outcome = FakeLayer::MapOutcome::Error;
        f.d.fake->map_script.error = "BufferAsyncError";
        const auto r = f.wait();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "GPU readback map_async failed: BufferAsyncError");
        EXPECT_EQ(f.inner->failure_detail(), std::nullopt);
    }
    {
        MapFixture f;
        f.d.fake->map_script.outcome = FakeLayer::MapOutcome::DropCallback;
        const auto r = f.wait();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "GPU readback channel closed before completion");
    }
}

TEST(GpuFakeLayer, BuffersRoundTripThroughCopiesAndMapping) {
    FakeDevice d;
    const SharedInner inner = d.start();
    ASSERT_TRUE(inner);
    FakeLayer& l = *d.fake;
    const Buffer src = *l.create_buffer(inner->device(), "gpu_buf_a", 8, usage::STORAGE | usage::COPY_SRC, false);
    const Buffer dst = *l.create_buffer(inner->device(), "gpu_readback_staging", 8, usage::MAP_READ, false);
    const std::uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
    l.write_buffer(inner->queue(), src, 0, bytes);
    const CommandEncoder e = l.create_command_encoder(inner->device(), "gpu_batch_encoder");
    l.copy_buffer(e, src, 2, dst, 0, 6);
    l.clear_buffer(e, dst, 4, 2);
    const CommandBuffer cb = l.finish(e, "gpu_batch_encoder");
    l.submit(inner->queue(), std::span(&cb, 1));
    ASSERT_TRUE(inner->wait_for_buffer_mapping(8, dst, MapMode::Read, "GPU readback"));
    const auto mapped = l.mapped_range(dst, 0, 8);
    EXPECT_EQ(std::vector<std::uint8_t>(mapped.begin(), mapped.end()),
              (std::vector<std::uint8_t>{3, 4, 5, 6, 0, 0, 0, 0}));
    l.unmap(dst);
    EXPECT_TRUE(l.mapped_range(dst, 0, 8).empty());
}

// ---- the entry and its routes ----

TEST(GpuEntry, NameAndPriorityHoldWithoutADevice) {
    const compute::pool_gpu::GpuPool gpu;
    EXPECT_EQ(gpu.name(), compute::Backend::Gpu);
    EXPECT_EQ(static_cast<int>(compute::Backend::Gpu), 1);
    EXPECT_EQ(gpu.priority(), 100);
}

TEST(GpuEntry, AnEmptyBatchIsACopyAndStartsNothing) {
    FakeDevice d(admit_all);
    const DynamicImage in = test::random_image8(DynamicVariant::ImageRgba8, 3, 2);
    for (std::uint8_t policy : {0, 1}) {
        const auto r = compute::pool_gpu::detail::execute_batch_with_policy_in(d.gpu, {}, in, std::nullopt, policy);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, in);
    }
    EXPECT_EQ(d.gpu.peek(), nullptr);
}

TEST(GpuEntry, RefusedBatchesRecordTheBareOrThePrefixedReason) {
    const DynamicImage in = test::random_image8(DynamicVariant::ImageRgb8, 3, 2);
    const P ops[] = {P::Invert{}};
    const auto cpu = compute::pool_cpu::CpuPool{}.execute_batch(ops, in, std::nullopt);
    ASSERT_TRUE(cpu);
    const std::string HOST = "GPU batch out of host memory";
    const std::string NO_PIPELINE = "GPU operation 'InvertNativeBytes' has no validated executable pipeline";
    struct Case {
        GpuDevice::Admission admit;
        std::optional<std::string> out_of_memory;  // the object the device runs out of memory making
        std::uint8_t policy;
        std::string reason;
        std::optional<std::string> host_out_of_memory = std::nullopt;  // the buffer whose host side finds no room
        unsigned submits = 0;  // by the batch that ran out of memory
        bool making = false;   // its host side runs out as it is made, not as it is read
        std::optional<std::string> shader_error = std::nullopt;  // no pipeline can be made
    };
    // A refusal; the strict route's Duplicate pass is refused too, so the host
    // result comes back. A batch whose bind group (or working buffer) the device
    // cannot make for want of memory submits nothing and runs on the host; so
    // does one whose readback finds no host memory (nor does the strict route's
    // Duplicate pass), or whose working set does; and an unpinned one whose
    // pipeline cannot be made. Each leaves the device as it was.
    for (const Case& c : {Case{admit_none, std::nullopt, 1, "no valid single-dispatch shader contract"},
                          Case{admit_none, std::nullopt, 3, "no valid single-dispatch shader contract"},
                          Case{admit_none, std::nullopt, 0,
                               "exact host semantic control: no valid single-dispatch shader contract"},
                          Case{admit_all, "gpu_native_byte_op", 1, HOST},
                          Case{admit_all, "gpu_buf_a", 1, HOST},
                          Case{admit_all, "gpu_native_byte_op", 0, "exact host semantic control: " + HOST},
                          Case{admit_all, std::nullopt, 1, HOST, "gpu_readback_staging", 1},
                          Case{admit_all, std::nullopt, 0, "exact host semantic control: " + HOST,
                               "gpu_readback_staging", 2},
                          Case{admit_all, std::nullopt, 1, HOST, "gpu_buf_a", 0, true},
                          Case{admit_all, std::nullopt, 1, NO_PIPELINE, std::nullopt, 0, false, "bad token"}}) {
        FakeDevice d(c.admit);
        // A device faster than the host, so an unpinned batch takes its road.
        d.gpu.set_speed_for_testing(compute::pool_gpu::DeviceSpeed::unbounded());
        d.fake->out_of_memory_label = c.out_of_memory;
        (c.making ? d.fake->host_out_of_memory_making_label : d.fake->host_out_of_memory_label) = c.host_out_of_memory;
        d.fake->shader_error = c.shader_error;
        test::TelemetryOn on;
        const auto r = compute::pool_gpu::detail::execute_batch_with_policy_in(d.gpu, ops, in, std::nullopt, c.policy);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, *cpu);
        const auto o = compute::take_pipeline_backend_override();
        ASSERT_TRUE(o);
        EXPECT_EQ(o->backend, compute::Backend::Cpu);
        EXPECT_EQ(o->reason, c.reason);
        EXPECT_EQ(d.fake->count("submit"), c.submits);
        EXPECT_EQ(d.fake->count("shortage captured") != 0, c.out_of_memory.has_value());
        // Later plans find the device in use.
        EXPECT_EQ(compute::pool_gpu::detail::unavailable_reason_in(d.gpu), std::nullopt);
        if (c.host_out_of_memory || c.out_of_memory || c.shader_error) {
            // After a shortage nothing the device pooled is kept; the next batch runs on it.
            if (!c.shader_error) {
                EXPECT_EQ(d.fake->live_buffer_count(), 1u);  // the device's whole band
            }
            d.fake->host_out_of_memory_label.reset();
            d.fake->host_out_of_memory_making_label.reset();
            d.fake->out_of_memory_label.reset();
            d.fake->shader_error.reset();
            ASSERT_TRUE(compute::pool_gpu::detail::execute_batch_with_policy_in(d.gpu, ops, in, std::nullopt, 1));
            EXPECT_FALSE(compute::take_pipeline_backend_override());
            EXPECT_EQ(d.fake->count("submit"), c.submits + 1);
        }
    }
    // With telemetry off nothing is recorded and the result is the same.
    FakeDevice d(admit_none);
    const auto r = compute::pool_gpu::detail::execute_batch_with_policy_in(d.gpu, ops, in, std::nullopt, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, *cpu);
    EXPECT_FALSE(compute::take_pipeline_backend_override());
}

TEST(GpuEntry, TheStrictRoutePassesOnlyEightBitResultsThroughTheGpu) {
    const P ops[] = {P::Invert{}};
    {
        // 8-bit: the Duplicate pass runs on the device (the fake one only logs the
        // dispatch, so only the shape of the result is checked here).
        FakeDevice d(admit_duplicate);
        const DynamicImage in = test::random_image8(DynamicVariant::ImageRgba8, 4, 3);
        test::TelemetryOn on;
        const auto r = compute::pool_gpu::detail::execute_exact_host_result_in(d.gpu, ops, in, std::nullopt,
                                                                              "unsafe primary image dimensions");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->variant(), DynamicVariant::ImageRgba8);
        EXPECT_EQ(r->dimensions(), in.dimensions());
        EXPECT_EQ(d.fake->count("create_instance"), 1u);
        EXPECT_EQ(d.fake->count("dispatch 1x1x1"), 1u);
        const auto o = compute::take_pipeline_backend_override();
        ASSERT_TRUE(o);
        EXPECT_EQ(o->reason, "exact host semantic control: unsafe primary image dimensions");
    }
    {
        // 16-bit: returned without the pass.
        FakeDevice d(admit_duplicate);
        auto buf = raster::buffer::Luma16Buffer::from_raw(2, 2, std::vector<std::uint16_t>{1, 2, 300, 40000});
        const DynamicImage in(std::move(*buf));
        const P dup[] = {P::Duplicate{}};
        const auto r = compute::pool_gpu::detail::execute_exact_host_result_in(d.gpu, dup, in, std::nullopt, "x");
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, in);
        EXPECT_EQ(d.fake->count("create_instance"), 0u);
    }
}

TEST(GpuEntry, TheProcessBackEndRefusesEverythingWithoutADevice) {
    // No runtime library is recorded in this process: the unavailable layer.
    const compute::pool_gpu::GpuPool gpu;
    for (const P& op : {P(P::Invert{}), P(P::Duplicate{}), P(P::Resize{})}) EXPECT_FALSE(*gpu.supports(op));
    const auto e = compute::pool_gpu::GpuPool::ensure_init();
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().message().starts_with("GPU adapter not available: requested="));
}

}  // namespace gpu_device_test
}  // namespace zarvel

namespace zarvel {
namespace gpu_device_test {

using namespace compute::pool_gpu::layer;

TEST(GpuRuntimeLoad, AMissingOrForeignLibraryIsRefusedWithoutHarm) {
    const auto missing = load_wgpu_layer("/nonexistent/libwgpu_native-release.so");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("cannot load /nonexistent/libwgpu_native-release.so: ")) << missing.error();

    // Not a shared object at all.
    const std::string junk = ::testing::TempDir() + "zarvel_junk_runtime.so";
    {
        std::FILE* f = std::fopen(junk.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("\x7f" "ELF but not really", f);
        std::fclose(f);
    }
    const auto broken = load_wgpu_layer(junk);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("cannot load ")) << broken.error();
    std::remove(junk.c_str());

    // A real library without the entry points.
    const auto foreign = load_wgpu_layer("libm.so.6");
    ASSERT_FALSE(foreign);
    EXPECT_TRUE(foreign.error().starts_with("libm.so.6 lacks wgpuGetVersion, wgpuCreateInstance")) << foreign.error();
}

TEST(GpuRuntimeLoad, AnUnusableRecordedLibraryLeavesTheUnavailableLayer) {
    // Only a bad path is recorded here: the process device must stay the unavailable one.
    record_wgpu_library_path("/nonexistent/wgpu/resources/libwgpu_native-release.so");
    EXPECT_EQ(recorded_wgpu_library_path(), "/nonexistent/wgpu/resources/libwgpu_native-release.so");
    const std::shared_ptr<GpuLayer> l = default_layer();
    ASSERT_TRUE(l);
    EXPECT_EQ(l->create_instance(), std::nullopt);
    EXPECT_EQ(l->enabled_backends(), "{}");
}

TEST(GpuRuntimeLoad, ThePackageKeepsTheLibraryInItsResources) {
    EXPECT_EQ(wgpu_library_in_package("/site/wgpu"), "/site/wgpu/resources/libwgpu_native-release.so");
    EXPECT_EQ(wgpu_library_in_package("/site/wgpu/"), "/site/wgpu/resources/libwgpu_native-release.so");
}

// The records of the "compute::gpu" target, at warning level or above when `warnings_only`.
std::vector<std::string> gpu_records(const std::vector<std::string>& lines, bool warnings_only) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
        if (l.find(" compute::gpu ") == std::string::npos) continue;
        if (warnings_only && !(l.starts_with("1 ") || l.starts_with("2 "))) continue;
        out.push_back(l);
    }
    return out;
}

TEST(GpuStartUp, AFailedStartUpWarnsOnceWithTheLoadNote) {
    test::LogCapture* capture = test::log_capture();
    if (capture == nullptr) GTEST_SKIP() << "another log sink is installed";
    const test::LogLevelScope level(log::Level::Warn);
    (void)capture->take();
    GpuDevice gpu(make_unavailable_layer("no GPU runtime library recorded"), admit_all);
    EXPECT_FALSE(*compute::pool_gpu::detail::supports_in(gpu, P::Invert{}));
    EXPECT_FALSE(gpu.ensure_init());
    EXPECT_FALSE(*compute::pool_gpu::detail::supports_in(gpu, P::Duplicate{}));
    const std::vector<std::string> lines = gpu_records(capture->take(), true);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "2 compute::gpu [GPU] start-up failed: GPU adapter not available: requested={vulkan}, enabled={}, " +
                  NO_ADAPTERS + " (no GPU runtime library recorded)");

    // A layer with no note (one that loaded) adds nothing after the error text.
    FakeDevice d(admit_all);
    d.fake->device_error = "no device today";
    EXPECT_FALSE(d.gpu.ensure_init());
    const std::vector<std::string> fake_lines = gpu_records(capture->take(), true);
    ASSERT_EQ(fake_lines.size(), 1u);
    EXPECT_EQ(fake_lines[0], "2 compute::gpu [GPU] start-up failed: GPU device initialization failed: no device today");
}

TEST(GpuStartUp, SupportsStartsNoDeviceForWhatTheRegistryRefuses) {
    FakeDevice d(admit_duplicate);
    EXPECT_FALSE(*compute::pool_gpu::detail::supports_in(d.gpu, P::Invert{}));
    EXPECT_EQ(d.gpu.peek(), nullptr);
    EXPECT_EQ(d.fake->count("create_instance"), 0u);
    const P ops[] = {P::Invert{}};
    const DynamicImage in = test::random_image8(DynamicVariant::ImageLuma8, 2, 2);
    ASSERT_TRUE(compute::pool_gpu::detail::execute_batch_with_policy_in(d.gpu, ops, in, std::nullopt, 1));
    EXPECT_EQ(d.fake->count("create_instance"), 0u);
    // A yes is only given by a device that started.
    EXPECT_TRUE(*compute::pool_gpu::detail::supports_in(d.gpu, P::Duplicate{}));
    EXPECT_EQ(d.fake->count("create_instance"), 1u);
}

TEST(GpuStartUp, SupportsLeavesWhatTheBatchLowersToTheRegistry) {
    // The device's own test refuses everything; these are judged by what the batch makes of them.
    FakeDevice d(admit_none);
    for (const P& op : {P(P::Rotate{.filter = 2, .angle = 30.0}), P(P::Rotate{.filter = 3, .angle = 90.0}),
                        P(P::Rotate{.filter = 0, .expand = true, .angle = 17.5}), P(P::Fit{.width = 4, .height = 4}),
                        P(P::Thumbnail{.filter = 1, .width = 4, .height = 4}), P(P::Scale{.filter = 1, .factor = 0.5})}) {
        EXPECT_TRUE(*compute::pool_gpu::detail::supports_in(d.gpu, op)) << op.name();
    }
    EXPECT_FALSE(*compute::pool_gpu::detail::supports_in(d.gpu, P::Invert{}));
    // Unsafe parameters still end there.
    EXPECT_FALSE(*compute::pool_gpu::detail::supports_in(
        d.gpu, P::Rotate{.filter = 2, .angle = std::numeric_limits<double>::infinity()}));
}

Result<bool> admit_fails(const P&) { return std::unexpected(error::value_error("registry says no")); }

TEST(GpuStartUp, ARegistryErrorYieldsToAFailedDevice) {
    FakeDevice broken(admit_fails);
    broken.fake->adapters.clear();
    EXPECT_FALSE(*compute::pool_gpu::detail::supports_in(broken.gpu, P::Invert{}));
    FakeDevice working(admit_fails);
    const auto r = compute::pool_gpu::detail::supports_in(working.gpu, P::Invert{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "registry says no");
}

TEST(GpuStartUp, SupportsLeavesPerBatchParametersToTheRegistry) {
    FakeDevice d(admit_all);
    auto data = std::make_shared<const std::vector<double>>(8, 1.0);
    // Unsafe parameters, but judged per batch: the registry decides.
    for (const P& op : {P(P::Transform{.method = 1, .width = 2'000, .height = 2'000, .data = data}),
                        P(P::Filter3x3{.kernel = {1, 1, 1, 1, 1, 1, 1, 1, 1}, .scale = 9.0f, .offset = 0.5f}),
                        P(P::Filter5x5{.scale = 0.0f}),
                        P(P::ResizeBox{.filter = 1, .width = 0, .height = 1})}) {
        EXPECT_TRUE(*compute::pool_gpu::detail::supports_in(d.gpu, op)) << op.name();
    }
    EXPECT_FALSE(*compute::pool_gpu::detail::supports_in(d.gpu, P::Resize{.filter = 1, .width = 0, .height = 1}));
    EXPECT_FALSE(*compute::pool_gpu::detail::supports_in(d.gpu, P::Reduce{.x_factor = 0, .y_factor = 1}));
    EXPECT_TRUE(*compute::pool_gpu::detail::supports_in(d.gpu, P::Reduce{.x_factor = 2, .y_factor = 2}));
}

// An exit never overlaps a device start: one begun while a load is under way waits for it, and a
// start begun after it loads nothing. Run in a child, whose exit it begins.
std::atomic<bool> g_loading{false};
std::atomic<bool> g_exit_returned{false};
std::atomic<bool> g_load_overlapped{false};
std::atomic<int> g_late_loads{0};

std::shared_ptr<GpuLayer> load_across_the_exit() {
    g_loading = true;
    while (!process_exit::exit_begun()) std::this_thread::sleep_for(1ms);
    // The load goes on after the exit began: an exit that did not wait has returned by now.
    std::this_thread::sleep_for(50ms);
    g_load_overlapped = g_exit_returned.load();
    return std::make_shared<FakeLayer>();
}

std::shared_ptr<GpuLayer> load_late() {
    ++g_late_loads;
    return std::make_shared<FakeLayer>();
}

[[noreturn]] void exit_during_a_start() {
    GpuDevice starting(&load_across_the_exit);
    std::thread start([&] { (void)starting.ensure_init(); });
    while (!g_loading) std::this_thread::sleep_for(1ms);
    process_exit::begin_exit();
    g_exit_returned = true;
    start.join();
    GpuDevice late(&load_late);
    const auto refused = late.ensure_init();
    const bool ok = starting.peek() != nullptr && *starting.peek() && !g_load_overlapped && !refused &&
                    refused.error().kind() == error::VekErrorKind::ValueError &&
                    refused.error().message() == "the process is exiting" && g_late_loads == 0;
    std::_Exit(ok ? 0 : 1);
}

TEST(GpuStartUp, AnExitWaitsForAStartUnderWayAndRefusesLaterOnes) {
    EXPECT_EXIT(exit_during_a_start(), ::testing::ExitedWithCode(0), "");
}

// Work handed to a driver's threads runs on after the call that handed it over: once the calls are
// done the exit asks each device of this process until it has none left, and asks no device of
// another generation, whose driver threads did not come along. Run in a child, whose exit it begins.
std::atomic<bool> g_call_ended{false};
std::atomic<int> g_asked{0};
std::atomic<bool> g_asked_during_a_call{false};
std::atomic<int> g_foreign_asked{0};

[[noreturn]] void exit_with_work_submitted() {
    process_exit::Idler busy;
    busy.idle = [](const process_exit::Idler&) noexcept {
        if (!g_call_ended) g_asked_during_a_call = true;
        return ++g_asked > 20;  // the queue drains after some 20 ms
    };
    process_exit::Idler foreign;
    foreign.generation = busy.generation + 1;
    foreign.idle = [](const process_exit::Idler&) noexcept {
        ++g_foreign_asked;
        return false;
    };
    process_exit::add_idler(busy);
    process_exit::add_idler(foreign);
    std::atomic<bool> calling{false};
    std::thread call([&] {
        const process_exit::RuntimeCall hold;
        calling = true;
        while (!process_exit::exit_begun()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(30ms);
        g_call_ended = true;
    });
    while (!calling) std::this_thread::sleep_for(1ms);
    process_exit::begin_exit();
    const bool ok = g_asked == 21 && !g_asked_during_a_call && g_foreign_asked == 0;
    call.join();
    std::_Exit(ok ? 0 : 1);
}

TEST(GpuStartUp, AnExitWaitsUntilItsDevicesHaveNoWorkLeft) {
    EXPECT_EXIT(exit_with_work_submitted(), ::testing::ExitedWithCode(0), "");
}

}  // namespace gpu_device_test
}  // namespace zarvel
