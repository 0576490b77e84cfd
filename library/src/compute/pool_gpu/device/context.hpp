#pragma once
// The GPU device context (GpuInner): the device, its health record shared with
// the device's callbacks, the bounded waits, the pipeline cache and the buffer
// and staging pools. Every layer above this one reaches the device through it.
//
// The device is started once, on the first call that needs it, through the GPU
// layer (layer.hpp); a failed start-up is kept and handed out again, never
// retried.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compute/pool_gpu/device/buffers.hpp"
#include "compute/pool_gpu/device/layer.hpp"
#include "compute/pool_gpu/device/pipeline_cache.hpp"
#include "once_cell.hpp"
#include "pending_op.hpp"
#include "result.hpp"

namespace zarvel::compute::pool_gpu {

inline constexpr std::string_view DEVICE_LABEL = "zarvel-rs-gpu";
// The logger target of the GPU back end's messages.
inline constexpr std::string_view LOG_TARGET = "compute::gpu";
// How long a wait gives a device that shows no sign of work.
inline constexpr std::chrono::seconds MAPPING_TIMEOUT{30};
// How often a wait asks the device for signs of work, and how long it waits at
// most for one that keeps showing them (a shader that never ends on a device
// that is the host's processor).
inline constexpr std::chrono::seconds WORK_LOOK_INTERVAL{1};
inline constexpr std::chrono::seconds LONG_WORK_MAX{600};

// What a bounded wait knows of the device's work: it asks the layer for its
// figure (`layer::GpuLayer::work_done`) once a second at most, so that a short
// wait never asks.
class WorkWatch {
public:
    WorkWatch(layer::GpuLayer& gpu, layer::Device device, std::chrono::nanoseconds start) noexcept
        : gpu_(gpu), device_(device), next_look_(start + WORK_LOOK_INTERVAL) {}
    // Whether the device showed work since the last look; looks only when a second
    // has passed since then, or when `now_or_never` (the wait is about to give up).
    [[nodiscard]] bool worked(std::chrono::nanoseconds now, bool now_or_never = false);

private:
    layer::GpuLayer& gpu_;
    layer::Device device_;
    std::chrono::nanoseconds next_look_;
    std::optional<std::uint64_t> seen_;
};

// A value behind a mutex that an exception escaping a holder poisons.
template <class T>
class Locked {
public:
    // Runs body(value) under the lock; false (body not run) when poisoned. An
    // exception from the body poisons the lock and propagates; running out of
    // host memory does not, since every holder leaves the value whole when an
    // allocation fails, and the batch that met it runs on the host.
    template <class F>
    bool with(F&& body) {
        std::lock_guard lock(mutex_);
        if (poisoned_) return false;
        try {
            body(value_);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            poisoned_ = true;
            throw;
        }
        return true;
    }
    void poison_for_testing() {
        std::lock_guard lock(mutex_);
        poisoned_ = true;
    }

private:
    std::mutex mutex_;
    T value_{};
    bool poisoned_ = false;
};

// What the device's callbacks and the waits record. Neither text is ever cleared.
struct DeviceHealth {
    std::optional<std::string> failure;
    std::optional<std::string> last_uncaptured_error;
};

// How fast a device runs shader invocations and moves bytes between host and
// device, as the admission weighs it against the host's run of a batch. One
// figure per device, kept on its context, known from the adapter's kind: a CPU
// adapter is a software device, which runs the same processor's cores through a
// shader compiler and is far slower than the host back end at every kind.
struct DeviceSpeed {
    double invocations_per_second = 0;
    double bytes_per_second = 0;
    // A device that always costs less than the host (tests of the device's own road).
    static constexpr DeviceSpeed unbounded() noexcept { return {1e300, 1e300}; }
    // Whether the host's run, touching `host_pixels`, costs less than this device's
    // `invocations` and the `transfer_bytes` it moves.
    [[nodiscard]] bool host_costs_less(std::uint64_t host_pixels, std::uint64_t invocations,
                                       std::uint64_t transfer_bytes) const noexcept;
};
// The host back end's pixels a second over the pixels a batch touches: it runs an
// 8-bit per-sample pass over a few megapixels at about this rate (a 2048 x 2048
// inversion in 3 to 4 ms on the development machines), heavier kinds slower.
inline constexpr double HOST_PIXELS_PER_SECOND = 1e9;
[[nodiscard]] DeviceSpeed device_speed_of(layer::DeviceType type) noexcept;

class GpuInner {
public:
    // Start-up through `gpu` (run once by the start-up cell); the layer's refusal,
    // if it has one, is the start-up's error.
    // `any_mappable` (tests only) asks for mappable storage wherever the adapter
    // offers it; the product asks for it on integrated Metal alone.
    [[nodiscard]] static Result<std::shared_ptr<GpuInner>> new_(std::shared_ptr<layer::GpuLayer> gpu,
                                                                bool any_mappable = false);

    GpuInner(const GpuInner&) = delete;
    GpuInner& operator=(const GpuInner&) = delete;
    ~GpuInner();

    // Whether a failure or an uncaptured error is recorded (or the health record is
    // poisoned, or the device is a parent's): `failure_detail` without its text.
    [[nodiscard]] bool failed() const noexcept;
    // The recorded failure, else the last uncaptured error, else none. A poisoned
    // health lock reads as a failure, never as healthy, and so does the device in
    // a forked child (`layer::fork_generation`).
    [[nodiscard]] std::optional<std::string> failure_detail() const;
    // Keeps the first failure recorded; empties the pools in every case.
    void mark_failed(std::string text);
    void invalidate_resource_pools();
    // Lets the pooled working sets and staging buffers go, keeping the compiled
    // pipelines (a batch short of memory leaves the device in use: recompiling
    // every variant under the same shortage would only add to it).
    void release_pooled_buffers();
    // ValueError "GPU device unavailable during {stage}: {detail}" when a failure is
    // recorded, or "...: the process is exiting" once the exit has begun (no call
    // reaches the device then); else MemoryError "GPU device out of memory during
    // {stage}: {detail}" when the thread's shortage capture met one
    // (`layer::ShortageCapture`).
    [[nodiscard]] Status ensure_healthy(std::string_view stage);
    // The health check, one non-blocking poll, the health check again.
    [[nodiscard]] Status poll_device(std::string_view stage);
    // Maps [0, byte_length) of `buffer` and waits for it, at most 30 s past the
    // device's last sign of work (`layer::GpuLayer::work_done`); a wait that fails
    // leaves the buffer unmapped, with no mapping pending.
    [[nodiscard]] Status wait_for_buffer_mapping(std::uint64_t byte_length, layer::Buffer buffer, layer::MapMode mode,
                                                 std::string_view label);
    // Non-blocking polls until no submission is in flight, bounded as the mapping wait; then
    // ValueError "{label} timed out after 30s: device did not complete the
    // submission", with the device marked failed and destroyed.
    [[nodiscard]] Status wait_for_submitted_work(std::string_view label);

    // ---- the working-buffer and staging pools ----
    // A set of at least `capacity` pixels: the smallest pooled set within
    // [capacity, 4 x capacity], else a new one.
    [[nodiscard]] Result<BufferPool> acquire_buffers(std::uint32_t capacity);
    // Keeps the set unless the device failed or the pool's bounds say otherwise.
    // Allocates nothing (the pools have room for one more than they keep from the
    // start), so a destructor may give back.
    void recycle_buffers(BufferPool set) noexcept;
    // None when `mappable` (the caller maps its own result buffer), else a
    // staging buffer of at least `bytes` bytes.
    [[nodiscard]] Result<ReadbackTarget> prepare_readback(bool mappable, std::uint64_t bytes);
    void recycle_staging(StagingBuffer staging) noexcept;

    // The compiled variant, compiled now on its first use; ValueError "GPU
    // operation '{}' has no validated executable pipeline" when it cannot be, or
    // MemoryError when the device ran short of memory making it.
    // The shader text lives as long as the process; the names are copied.
    // `cache_key` (the variant when empty) names a specialised build of the
    // variant in the cache.
    [[nodiscard]] Result<PipelineHandle> resolve_pipeline(std::string_view variant, std::string_view file,
                                                          std::string_view wgsl, std::string_view cache_key = {});

    [[nodiscard]] layer::GpuLayer& gpu() const noexcept { return *layer_; }
    [[nodiscard]] const std::shared_ptr<layer::GpuLayer>& gpu_shared() const noexcept { return layer_; }
    [[nodiscard]] layer::Device device() const noexcept { return device_; }
    [[nodiscard]] layer::Queue queue() const noexcept { return queue_; }
    [[nodiscard]] const layer::Limits& limits() const noexcept { return limits_; }
    [[nodiscard]] bool mappable_storage() const noexcept { return mappable_storage_; }
    [[nodiscard]] const layer::AdapterInfo& adapter_info() const noexcept { return adapter_info_; }
    // The admission's figure for this device (from its adapter's kind).
    [[nodiscard]] const DeviceSpeed& speed() const noexcept { return speed_; }
    void set_speed_for_testing(DeviceSpeed speed) noexcept { speed_ = speed; }
    // Bind group 1 of every pipeline (`banded_wgsl`): its layout, and the group of a
    // dispatch run whole (made with the device).
    [[nodiscard]] layer::BindGroupLayout band_layout() const noexcept { return band_layout_; }
    [[nodiscard]] layer::BindGroup whole_band() const noexcept { return whole_band_; }

    // The collections the failure path empties (filled by the pipeline cache and
    // the buffer pools); exposed for them and for tests.
    Locked<PipelineCache>& pipeline_cache() noexcept { return pipeline_cache_; }
    Locked<std::vector<BufferPool>>& buffer_pools() noexcept { return buffer_pools_; }
    Locked<std::vector<StagingBuffer>>& staging_pool() noexcept { return staging_pool_; }
    Locked<DeviceHealth>& health_for_testing() noexcept { return *health_; }

private:
    GpuInner() = default;
    // Runs `step` (true: done) with 50 us, then 1 ms, pauses, for at most 30 s past
    // the device's last sign of work.
    [[nodiscard]] Status wait_bounded(std::string_view label, const std::function<Result<bool>()>& step);

    std::shared_ptr<layer::GpuLayer> layer_;
    layer::Device device_{};
    layer::Queue queue_{};
    layer::Limits limits_{};
    layer::AdapterInfo adapter_info_;
    DeviceSpeed speed_{};
    std::shared_ptr<Locked<DeviceHealth>> health_;
    layer::BindGroupLayout band_layout_{};
    std::unique_ptr<GpuBuffer> whole_band_words_;  // zeros: from workgroup (0, 0, 0), the dispatch's own grid
    layer::BindGroup whole_band_{};
    Locked<PipelineCache> pipeline_cache_;
    Locked<std::vector<BufferPool>> buffer_pools_;
    Locked<std::vector<StagingBuffer>> staging_pool_;
    bool mappable_storage_ = false;
    std::uint64_t generation_ = layer::fork_generation();
};

using SharedInner = std::shared_ptr<GpuInner>;

// The once-only start-up cell with the layer it starts the device on. The
// process has one (`process_device`); tests make their own over a fake layer.
class GpuDevice {
public:
    using LayerFactory = std::shared_ptr<layer::GpuLayer> (*)();
    using Admission = Result<bool> (*)(const pipeline::PipelineOp& op);

    // `admit` is the registry test of the driver and of `supports`; without one
    // it is the admission layer's registry rung (`admit` is defined by the
    // entry, which alone sees that layer).
    explicit GpuDevice(std::shared_ptr<layer::GpuLayer> gpu, Admission admit = nullptr);
    explicit GpuDevice(LayerFactory factory, Admission admit = nullptr);

    // Starts the device when the cell is empty; the context or a clone of the start-up error.
    [[nodiscard]] Result<SharedInner> ensure_init();
    // The cell's content without starting anything (null while empty).
    [[nodiscard]] const Result<SharedInner>* peek() const noexcept { return cell_.get(); }
    [[nodiscard]] Result<bool> admit(const pipeline::PipelineOp& op) const;
    // Tests only, before the start: request mappable storage wherever offered.
    void request_mappable_storage_for_testing() noexcept { any_mappable_ = true; }
    // Tests only, before the start: the device weighs batches at `speed`.
    void set_speed_for_testing(DeviceSpeed speed) noexcept { speed_ = speed; }

private:
    std::shared_ptr<layer::GpuLayer> layer_;
    LayerFactory factory_ = nullptr;
    Admission admit_ = nullptr;
    bool any_mappable_ = false;
    std::optional<DeviceSpeed> speed_;
    once_cell::OnceCell<Result<SharedInner>> cell_;
};

// The memory error of a call `stage` the device had no room for (`detail` says what it met).
[[nodiscard]] error::VekError out_of_memory(std::string_view stage, std::string_view detail);

// The process's device, over `layer::default_layer()`; never destroyed. A forked
// child gets a cell of its own, which starts a device only where no earlier
// generation loaded the runtime.
[[nodiscard]] GpuDevice& process_device();

}  // namespace zarvel::compute::pool_gpu
