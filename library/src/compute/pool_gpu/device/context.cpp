// The GPU device context: start-up, the health record and the bounded waits.

#include <algorithm>
#include <atomic>

#include "compute/pool_gpu/device/context.hpp"
#include "log.hpp"
#include "process_exit.hpp"

namespace zarvel::compute::pool_gpu {

namespace {

// What a poisoned health lock reports instead of "healthy".
constexpr std::string_view HEALTH_POISONED = "device health record is poisoned";
// What a device started before a fork reports in the child.
constexpr std::string_view STARTED_BEFORE_FORK = "device started by the parent process";
// Why no device starts once the process has begun to exit.
constexpr std::string_view EXITING = "the process is exiting";

std::string adapter_list(const std::vector<layer::AdapterInfo>& adapters) {
    std::string s = "enumerated=" + std::to_string(adapters.size()) + " adapters=[";
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        if (i != 0) s += ", ";
        s += layer::describe(adapters[i]);
    }
    s += "]";
    return s;
}

error::VekError unavailable(std::string_view stage, std::string_view detail) {
    return error::value_error("GPU device unavailable during " + std::string(stage) + ": " + std::string(detail));
}

// A one-shot channel for a mapping outcome. The callback holds the sending side;
// when the layer drops the callback uncalled, the channel reads as closed.
struct MapChannel {
    std::mutex mutex;
    std::optional<std::optional<std::string>> outcome;
    bool sender_alive = true;
};

struct MapSender {
    std::weak_ptr<MapChannel> channel;
    explicit MapSender(std::weak_ptr<MapChannel> c) : channel(std::move(c)) {}
    MapSender(const MapSender&) = delete;
    MapSender& operator=(const MapSender&) = delete;
    ~MapSender() {
        if (auto c = channel.lock()) {
            std::lock_guard lock(c->mutex);
            c->sender_alive = false;
        }
    }
    void send(std::optional<std::string> error) {
        auto c = channel.lock();
        if (!c) return;  // the waiter is gone: the outcome is dropped
        std::lock_guard lock(c->mutex);
        if (!c->outcome) c->outcome = std::move(error);
    }
};

}  // namespace

error::VekError out_of_memory(std::string_view stage, std::string_view detail) {
    return error::memory_error("GPU device out of memory during " + std::string(stage) + ": " + std::string(detail));
}

Result<std::shared_ptr<GpuInner>> GpuInner::new_(std::shared_ptr<layer::GpuLayer> gpu, bool any_mappable) {
    layer::GpuLayer& l = *gpu;
    if (std::optional<std::string> refusal = l.start_up_refusal()) {
        return std::unexpected(error::value_error(std::move(*refusal)));
    }
    const std::optional<layer::Instance> instance = l.create_instance();
    const std::vector<layer::AdapterInfo> adapters =
        instance ? l.enumerate_adapters(*instance) : std::vector<layer::AdapterInfo>{};
    const std::optional<layer::Adapter> adapter = instance ? l.request_adapter(*instance) : std::nullopt;
    if (!adapter) {
        return std::unexpected(error::value_error("GPU adapter not available: requested=" + l.requested_backends() +
                                                  ", enabled=" + l.enabled_backends() + ", " +
                                                  adapter_list(adapters)));
    }
    const layer::AdapterInfo info = l.adapter_info(*adapter);
    ZV_LOG(log::Level::Debug, LOG_TARGET, "[GPU] adapter selected: " + layer::describe(info));

    // Only an integrated Metal GPU shares memory in a way that makes mapped
    // storage buffers worth having.
    const bool shared_memory =
        info.device_type == layer::DeviceType::IntegratedGpu && info.backend == layer::BackendKind::Metal;
    const bool mappable = (shared_memory || any_mappable) && l.adapter_has_mappable_storage(*adapter);

    auto health = std::make_shared<Locked<DeviceHealth>>();
    layer::DeviceEvents events;
    events.uncaptured_error = [weak = std::weak_ptr(health)](layer::ErrorKind kind, std::string_view message) {
        const std::string text = kind == layer::ErrorKind::OutOfMemory ? "Out of Memory" : std::string(message);
        if (auto h = weak.lock()) h->with([&](DeviceHealth& d) { d.last_uncaptured_error = text; });
        ZV_LOG(log::Level::Error, LOG_TARGET, "[GPU] uncaptured device error: " + text);
    };
    events.lost = [weak = std::weak_ptr(health)](layer::LostReason reason, std::string_view message) {
        const std::string text = std::string(layer::lost_reason_name(reason)) + ": " + std::string(message);
        if (auto h = weak.lock()) h->with([&](DeviceHealth& d) { d.failure = text; });
        ZV_LOG(log::Level::Error, LOG_TARGET, "[GPU] device lost: " + text);
    };
    auto device = l.request_device(*adapter, DEVICE_LABEL, mappable, std::move(events));
    if (!device) return std::unexpected(error::value_error("GPU device initialization failed: " + device.error()));

    std::shared_ptr<GpuInner> inner(new GpuInner());
    inner->layer_ = std::move(gpu);
    inner->device_ = *device;
    inner->queue_ = l.device_queue(*device);
    inner->limits_ = l.device_limits(*device);
    inner->health_ = std::move(health);
    inner->mappable_storage_ = mappable;
    inner->adapter_info_ = info;
    inner->speed_ = device_speed_of(info.device_type);
    {
        const layer::BindGroupLayoutEntry band{.binding = 0, .kind = layer::BindingKind::ReadOnlyStorage};
        inner->band_layout_ = l.create_bind_group_layout(*device, "gpu_dispatch_band", std::span(&band, 1));
        // A new buffer holds zeros.
        inner->whole_band_words_ = std::make_unique<GpuBuffer>(ZV_TRY(
            create_gpu_buffer(inner->layer_, *device, "gpu_dispatch_band_whole", DISPATCH_BAND_BYTES, PARAMS_USAGE)));
        const layer::BindGroupEntry words{0, inner->whole_band_words_->handle(), 0, DISPATCH_BAND_BYTES};
        inner->whole_band_ = l.create_bind_group(*device, "gpu_dispatch_band_whole", inner->band_layout_,
                                                 std::span(&words, 1));
    }
    // Room for one more than the pools keep, so that giving back allocates nothing.
    inner->buffer_pools_.with([](std::vector<BufferPool>& pools) { pools.reserve(POOL_SETS_MAX + 1); });
    inner->staging_pool_.with([](std::vector<StagingBuffer>& staging) { staging.reserve(STAGING_BUFFERS_MAX + 1); });
    return inner;
}

DeviceSpeed device_speed_of(layer::DeviceType type) noexcept {
    switch (type) {
        // Lavapipe runs a 3 x 3 median of a 2048 x 2048 L image (a million packed
        // invocations) in seconds and a per-sample table in a tenth of one.
        case layer::DeviceType::Cpu: return {.invocations_per_second = 1e7, .bytes_per_second = 2e9};
        // A GPU's figures are of its class (shared memory, or a bus of a few tens of GB/s).
        case layer::DeviceType::IntegratedGpu: return {.invocations_per_second = 2e10, .bytes_per_second = 4e10};
        case layer::DeviceType::DiscreteGpu: return {.invocations_per_second = 1e11, .bytes_per_second = 2e10};
        case layer::DeviceType::VirtualGpu:
        case layer::DeviceType::Other: break;
    }
    return {.invocations_per_second = 1e10, .bytes_per_second = 4e9};
}

bool DeviceSpeed::host_costs_less(std::uint64_t host_pixels, std::uint64_t invocations,
                                  std::uint64_t transfer_bytes) const noexcept {
    const double host = static_cast<double>(host_pixels) / HOST_PIXELS_PER_SECOND;
    const double device = static_cast<double>(invocations) / invocations_per_second +
                          static_cast<double>(transfer_bytes) / bytes_per_second;
    return host < device;
}

GpuInner::~GpuInner() {
    invalidate_resource_pools();
    if (generation_ != layer::fork_generation()) {
        (void)whole_band_words_.release();  // a parent's, never released here
        return;
    }
    if (whole_band_ != layer::BindGroup{}) layer_->release_bind_group(whole_band_);
    whole_band_words_.reset();
    if (band_layout_ != layer::BindGroupLayout{}) layer_->release_bind_group_layout(band_layout_);
}

bool GpuInner::failed() const noexcept {
    if (generation_ != layer::fork_generation()) return true;
    bool failed = false;
    return !health_->with([&](DeviceHealth& d) { failed = d.failure || d.last_uncaptured_error; }) || failed;
}

std::optional<std::string> GpuInner::failure_detail() const {
    if (generation_ != layer::fork_generation()) return std::string(STARTED_BEFORE_FORK);
    std::optional<std::string> detail;
    const bool read = health_->with([&](DeviceHealth& d) { detail = d.failure ? d.failure : d.last_uncaptured_error; });
    if (!read) return std::string(HEALTH_POISONED);
    return detail;
}

void GpuInner::mark_failed(std::string text) {
    health_->with([&](DeviceHealth& d) {
        if (!d.failure) d.failure = std::move(text);
    });
    invalidate_resource_pools();
}

void GpuInner::invalidate_resource_pools() {
    // A parent's pools are left as they are (their locks may be held by a thread
    // that did not come along), and their buffers are never released.
    if (generation_ != layer::fork_generation()) return;
    pipeline_cache_.with([](auto& cache) { cache.clear(); });
    release_pooled_buffers();
}

void GpuInner::release_pooled_buffers() {
    if (generation_ != layer::fork_generation()) return;
    buffer_pools_.with([](std::vector<BufferPool>& pools) { pools.clear(); });
    staging_pool_.with([](std::vector<StagingBuffer>& staging) { staging.clear(); });
}

Status GpuInner::ensure_healthy(std::string_view stage) {
    if (auto detail = failure_detail()) {
        invalidate_resource_pools();
        return std::unexpected(unavailable(stage, *detail));
    }
    // The device is as it was, but no call reaches it any more: a wait ends here
    // instead of polling a device that no longer answers.
    if (process_exit::exit_begun()) return std::unexpected(unavailable(stage, EXITING));
    if (const std::optional<std::string>* shortage = layer::captured_shortage()) {
        return std::unexpected(out_of_memory(stage, **shortage));
    }
    return {};
}

Status GpuInner::poll_device(std::string_view stage) {
    ZV_TRY_VOID(ensure_healthy(stage));
    (void)layer_->poll(device_, false);
    return ensure_healthy(stage);
}

bool WorkWatch::worked(std::chrono::nanoseconds now, bool now_or_never) {
    if (now < next_look_ && !now_or_never) return false;
    next_look_ = now + WORK_LOOK_INTERVAL;
    const std::optional<std::uint64_t> seen = gpu_.work_done(device_);
    const bool worked = seen && seen_ && *seen != *seen_;
    seen_ = seen;
    return worked;
}

Status GpuInner::wait_bounded(std::string_view label, const std::function<Result<bool>()>& step) {
    using std::chrono::nanoseconds;
    const nanoseconds start = layer_->now();
    nanoseconds deadline = start + MAPPING_TIMEOUT;
    // The bound runs from the device's last sign of work: one still at what it was
    // given (a long submission, a compilation, a host that lends it little time)
    // is waited for, up to LONG_WORK_MAX in all.
    WorkWatch watch(*layer_, device_, start);
    std::uint32_t empty_checks = 0;
    for (;;) {
        if (ZV_TRY(step())) return {};
        if (empty_checks != UINT32_MAX) ++empty_checks;
        const nanoseconds now = layer_->now();
        if (watch.worked(now, now >= deadline)) deadline = std::min(now + MAPPING_TIMEOUT, start + LONG_WORK_MAX);
        if (now >= deadline) break;
        const nanoseconds remaining = deadline - now;
        const nanoseconds step_time = empty_checks < 33 ? nanoseconds(50'000) : nanoseconds(1'000'000);
        layer_->sleep_for(std::min(step_time, remaining));
    }
    const std::string detail = failure_detail().value_or("device did not complete the submission");
    const std::string message = std::string(label) + " timed out after " + std::to_string(MAPPING_TIMEOUT.count()) +
                                "s: " + detail;
    mark_failed(message);
    layer_->destroy_device(device_);
    return std::unexpected(error::value_error(message));
}

Status GpuInner::wait_for_buffer_mapping(std::uint64_t byte_length, layer::Buffer buffer, layer::MapMode mode,
                                         std::string_view label) {
    auto channel = std::make_shared<MapChannel>();
    {
        auto sender = std::make_shared<MapSender>(channel);
        std::unique_ptr<layer::MapRequest> request =
            layer_->prepare_map([sender](std::optional<std::string> error) { sender->send(std::move(error)); });
        layer_->map_async(buffer, mode, 0, byte_length, std::move(request));
    }
    // A wait that fails, however (a failed mapping, a device failure, a shortage
    // that unwinds), leaves the buffer unmapped with no mapping pending, so that
    // no caller unmaps a buffer that is not mapped (a device error) or hands on
    // one whose mapping is still to come. A request the layer dropped uncalled
    // (never made) has nothing to end, nor has one that failed.
    struct EndOnFailure {
        GpuInner& gpu;
        layer::Buffer buffer;
        MapChannel& channel;
        bool succeeded = false;
        ~EndOnFailure() {
            if (succeeded) return;
            bool mapped_or_pending = false;
            {
                std::lock_guard lock(channel.mutex);
                mapped_or_pending = channel.outcome ? !*channel.outcome : channel.sender_alive;
            }
            if (mapped_or_pending) gpu.gpu().unmap(buffer);
        }
    } end{*this, buffer, *channel};
    Status waited = wait_bounded(label, [&]() -> Result<bool> {
        ZV_TRY_VOID(poll_device(label));
        std::lock_guard lock(channel->mutex);
        if (channel->outcome) {
            if (!*channel->outcome) return true;
            const std::string& why = **channel->outcome;
            if (layer::is_memory_shortage(layer::ErrorKind::Validation, why)) {
                return std::unexpected(out_of_memory(label, why));
            }
            return std::unexpected(error::value_error(std::string(label) + " map_async failed: " + why));
        }
        if (!channel->sender_alive) {
            return std::unexpected(error::value_error(std::string(label) + " channel closed before completion"));
        }
        return false;
    });
    end.succeeded = waited.has_value();
    return waited;
}

Status GpuInner::wait_for_submitted_work(std::string_view label) {
    return wait_bounded(label, [&]() -> Result<bool> {
        ZV_TRY_VOID(ensure_healthy(label));
        const bool idle = layer_->poll(device_, false);
        ZV_TRY_VOID(ensure_healthy(label));
        return idle;
    });
}

// ---- the start-up cell ----

GpuDevice::GpuDevice(std::shared_ptr<layer::GpuLayer> gpu, Admission admit) : layer_(std::move(gpu)), admit_(admit) {}

GpuDevice::GpuDevice(LayerFactory factory, Admission admit) : factory_(factory), admit_(admit) {}

Result<SharedInner> GpuDevice::ensure_init() {
    return cell_.get_or_init([&]() -> Result<SharedInner> {
        // Loading the runtime and its drivers must not overlap the process's exit.
        const process_exit::RuntimeCall hold;
        std::shared_ptr<layer::GpuLayer> l = !hold.admitted() ? layer::make_refusing_layer(std::string(EXITING))
                                             : layer_           ? layer_
                                                                : factory_();
        const std::string note(l->load_note());
        Result<SharedInner> started = GpuInner::new_(std::move(l), any_mappable_);
        if (started && speed_) (*started)->set_speed_for_testing(*speed_);
        // The one attempt of the process: a user who enabled "gpu" learns why
        // nothing runs on it.
        if (!started) {
            std::string text = "[GPU] start-up failed: " + started.error().message();
            if (!note.empty()) text += " (" + note + ")";
            ZV_LOG(log::Level::Warn, LOG_TARGET, text);
        }
        return started;
    });
}

namespace {
// Never destroyed: the device outlives every caller, including exit handlers.
// A forked child finds its parent's cell, whose device (and any lock held by
// a thread that did not come along) it leaves untouched, and puts its own in.
// Not a function-local static, whose guard a child would wait on for ever
// where another thread was making the first cell at the fork.
struct DeviceCell {
    std::uint64_t generation;
    GpuDevice device{&layer::default_layer};
};
constinit std::atomic<DeviceCell*> g_device_cell{nullptr};
}  // namespace

GpuDevice& process_device() {
    const std::uint64_t generation = layer::fork_generation();
    DeviceCell* cell = g_device_cell.load(std::memory_order_acquire);
    while (cell == nullptr || cell->generation != generation) {
        auto* own = new DeviceCell{generation};
        if (g_device_cell.compare_exchange_strong(cell, own, std::memory_order_acq_rel)) return own->device;
        delete own;  // another thread of this process put its cell in first
    }
    return cell->device;
}

}  // namespace zarvel::compute::pool_gpu
