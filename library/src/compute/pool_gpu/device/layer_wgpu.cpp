// The Wgpu layer: the WebGPU C API of the runtime library, loaded with dlopen.
//
// The library is never unloaded, and its objects that the device context holds
// live until the process ends. Every callback of the runtime only fills a record
// made before the request and queues it, allocating nothing (nothing may unwind
// into the runtime); `poll` delivers the queue on the polling thread.
//
// Every call into the runtime passes one door (`WgpuLayer::Door`), which holds the
// process's exit off while the call runs and refuses calls once the exit has begun;
// the exit then waits for each device's submitted work (`DeviceState`'s idler).
//
// Loading the library, and the calls from the instance to the device and the
// device's destruction, are sections no fork splits (`forked_child::HoldForks`):
// inside them the runtime and the Vulkan loader hold locks that the loader's exit
// handler takes, which a child forked there would wait on for ever as it exits.

#include <dlfcn.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "compute/pool_cpu/parallel.hpp"
#include "compute/pool_gpu/device/layer.hpp"
#include "compute/pool_gpu/device/wgpu_abi.hpp"
#include "forked_child.hpp"
#include "process_exit.hpp"

namespace zarvel::compute::pool_gpu::layer {

namespace {

namespace abi = wgpu_abi;

abi::StringView view(std::string_view s) { return {s.data(), s.size()}; }

std::string_view text_view(abi::StringView s) noexcept {
    if (s.data == nullptr) return {};
    if (s.length == SIZE_MAX) return std::string_view(s.data);
    return std::string_view(s.data, s.length);
}

std::string text(abi::StringView s) { return std::string(text_view(s)); }

template <class H>
H handle(void* p) {
    return static_cast<H>(reinterpret_cast<std::uintptr_t>(p));
}

template <class H>
void* ptr(H h) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(h));
}

// A copy of a text the runtime hands a callback, made where nothing may unwind
// (inside the runtime); none when there is no room for it.
std::optional<std::string> copy_text(std::string_view s) noexcept {
    try {
        return std::string(s);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// An outcome a callback of the runtime left for the next poll to hand on. The
// callback runs inside the runtime, where nothing may unwind, so it only fills
// the record it was given (made before the request) and links it into the queue,
// allocating nothing; what may fail for want of memory (texts, the handlers the
// outcome goes to) runs at delivery, on the polling thread.
struct Delivery {
    Delivery* next = nullptr;
    // Hands the outcome on; one that fails (for want of memory) leaves the record
    // as it was, to be delivered again.
    virtual void deliver() = 0;

protected:
    ~Delivery() = default;
};

// Outcomes waiting for the next poll, in the order they came. Never freed: the
// runtime may still call into it while the process shuts down.
class CallbackQueue {
public:
    void push(Delivery* d) noexcept {
        std::lock_guard lock(mutex_);
        d->next = nullptr;
        (tail_ != nullptr ? tail_->next : head_) = d;
        tail_ = d;
    }

    // Delivers what is queued, in order. A delivery that fails stays first in the
    // queue with those after it, ahead of whatever came meanwhile, for the next
    // poll, and its failure goes on to the poll's caller: an outcome is never lost.
    void deliver() {
        Delivery* ready = nullptr;
        Delivery* ready_tail = nullptr;
        {
            std::lock_guard lock(mutex_);
            ready = std::exchange(head_, nullptr);
            ready_tail = std::exchange(tail_, nullptr);
        }
        while (ready != nullptr) {
            Delivery* d = ready;
            ready = std::exchange(d->next, nullptr);
            try {
                d->deliver();  // a delivered request may free its record
            } catch (...) {
                d->next = ready;
                if (ready == nullptr) ready_tail = d;
                std::lock_guard lock(mutex_);
                ready_tail->next = head_;
                if (head_ == nullptr) tail_ = ready_tail;
                head_ = d;
                throw;
            }
        }
    }

private:
    std::mutex mutex_;
    Delivery* head_ = nullptr;
    Delivery* tail_ = nullptr;
};

// A mapping request's record: made before the request, filled by the runtime's
// callback, freed once delivered.
struct QueuedMapRequest final : Delivery, MapRequest {
    QueuedMapRequest(CallbackQueue& q, MapCallback d) noexcept : MapRequest(std::move(d)), queue(q) {}
    CallbackQueue& queue;
    abi::Enum status = abi::REQUEST_STATUS_SUCCESS;
    std::optional<std::string> message;  // none when the runtime's text found no room

    void deliver() override;
};

// A device event (its loss, or an error no capture kept) left for the next poll.
// The runtime may report errors again before then: the record keeps the latest,
// as the health record does, and is queued once.
class DeviceEvent final : public Delivery {
public:
    enum class Kind : std::uint8_t { Lost, Error };
    DeviceEvent(CallbackQueue& queue, const DeviceEvents& events, Kind kind) noexcept
        : queue_(queue), events_(events), kind_(kind) {}

    // Called from the runtime's callback: allocates nothing that can unwind.
    void record(std::uint8_t code, std::string_view message) noexcept {
        std::optional<std::string> text = copy_text(message);
        std::lock_guard lock(mutex_);
        code_ = code;
        text_.swap(text);
        ++version_;
        if (!queued_) {
            queued_ = true;
            queue_.push(this);
        }
    }

    void deliver() override {
        std::uint8_t code = 0;
        std::string text;
        std::uint64_t version = 0;
        {
            std::lock_guard lock(mutex_);
            code = code_;
            text = text_ ? *text_ : std::string(NO_ROOM);
            version = version_;
        }
        if (kind_ == Kind::Lost) {
            if (events_.lost) events_.lost(static_cast<LostReason>(code), text);
        } else if (events_.uncaptured_error) {
            events_.uncaptured_error(static_cast<ErrorKind>(code), text);
        }
        std::lock_guard lock(mutex_);
        // A report that came meanwhile goes out at the next poll.
        if (version_ != version) {
            queue_.push(this);
        } else {
            queued_ = false;
        }
    }

private:
    // What a report says whose text found no room when it came.
    static constexpr std::string_view NO_ROOM = "(the device's message found no memory)";

    CallbackQueue& queue_;
    const DeviceEvents& events_;
    const Kind kind_;
    std::mutex mutex_;
    bool queued_ = false;
    std::uint8_t code_ = 0;
    std::optional<std::string> text_;
    std::uint64_t version_ = 0;
};

// Also the exit's question whether the device's queue still has work under way.
struct DeviceState : process_exit::Idler {
    DeviceState(CallbackQueue& q, DeviceEvents e, decltype(abi::Functions::DevicePoll) poll_fn)
        : events(std::move(e)), loss(q, events, DeviceEvent::Kind::Lost), error(q, events, DeviceEvent::Kind::Error),
          poll(poll_fn) {
        idle = [](const process_exit::Idler& i) noexcept {
            const auto& s = static_cast<const DeviceState&>(i);
            // The exit's one call past the door, made once every call through it has ended: a
            // poll that waits for nothing, which only queues what its callbacks report.
            return s.lost.load() || s.poll(s.device, 0, nullptr) != 0;
        };
    }
    const DeviceEvents events;
    DeviceEvent loss;
    DeviceEvent error;
    void* device = nullptr;
    void* device_queue = nullptr;
    std::atomic<bool> lost{false};  // the loss is reported once
    // Set inside the call whose error the runtime reports (its callback runs
    // there), long before the poll delivers it: a command buffer that may hold
    // an object whose creation failed is never submitted, since the runtime
    // aborts the process on a submission it cannot validate.
    std::atomic<bool> errored{false};
    const decltype(abi::Functions::DevicePoll) poll;
    // Where the device is the host's processor: the threads its start-up began,
    // which run the work submitted to it.
    std::vector<int> runtime_threads;

    // Whether the calling thread may hand the device work to run.
    [[nodiscard]] bool runs_work() const noexcept {
        return captured_shortage() == nullptr && !errored.load() && !lost.load();
    }

    void report_lost(LostReason r, std::string_view message) noexcept {
        if (lost.exchange(true)) return;
        loss.record(static_cast<std::uint8_t>(r), message);
    }
    void report_error(ErrorKind k, std::string_view message) noexcept {
        errored.store(true);
        error.record(static_cast<std::uint8_t>(k), message);
    }
};

ErrorKind error_kind(abi::Enum type) {
    switch (type) {
        case abi::ERROR_TYPE_VALIDATION: return ErrorKind::Validation;
        case abi::ERROR_TYPE_OUT_OF_MEMORY: return ErrorKind::OutOfMemory;
        case abi::ERROR_TYPE_INTERNAL: return ErrorKind::Internal;
        default: return ErrorKind::Unknown;
    }
}

DeviceType device_type(abi::Enum t) {
    switch (t) {
        case abi::ADAPTER_TYPE_DISCRETE: return DeviceType::DiscreteGpu;
        case abi::ADAPTER_TYPE_INTEGRATED: return DeviceType::IntegratedGpu;
        case abi::ADAPTER_TYPE_CPU: return DeviceType::Cpu;
        default: return DeviceType::Other;
    }
}

BackendKind backend_kind(abi::Enum b) {
    switch (b) {
        case abi::BACKEND_NULL: return BackendKind::Empty;
        case abi::BACKEND_WEBGPU: return BackendKind::BrowserWebGpu;
        case abi::BACKEND_D3D12: return BackendKind::Dx12;
        case abi::BACKEND_METAL: return BackendKind::Metal;
        case abi::BACKEND_VULKAN: return BackendKind::Vulkan;
        case abi::BACKEND_OPENGL:
        case abi::BACKEND_OPENGLES: return BackendKind::Gl;
        default: return BackendKind::Other;
    }
}

std::string_view map_status_name(abi::Enum status) {
    switch (status) {
        case 0x2: return "CallbackCancelled";
        case 0x3: return "Error";
        case 0x4: return "Aborted";
        default: return "Unknown";
    }
}

void QueuedMapRequest::deliver() {
    std::optional<std::string> error;
    if (status != abi::REQUEST_STATUS_SUCCESS) {
        error = "MapAsyncError { status: " + std::string(map_status_name(status)) + ", message: \"" +
                message.value_or("(its text found no memory)") + "\" }";
    }
    done(std::move(error));
    delete this;
}

// The instance's back ends, as REQUESTED_BACKENDS names them.
#if defined(__APPLE__)
constexpr abi::Flags REQUESTED_BACKEND_BITS = abi::INSTANCE_BACKEND_METAL;
#elif defined(_WIN32)
constexpr abi::Flags REQUESTED_BACKEND_BITS = abi::INSTANCE_BACKEND_VULKAN | abi::INSTANCE_BACKEND_DX12;
#else
constexpr abi::Flags REQUESTED_BACKEND_BITS = abi::INSTANCE_BACKEND_VULKAN;
#endif

constexpr std::uint64_t MIB = std::uint64_t{1} << 20;

// The address space a device start-up reserves, estimated from the largest we
// measured, Mesa's software device: its instance (the Vulkan drivers, some 250 MB),
// then 2 threads a CPU and 3 more, each with its stack and a heap arena of 64 MiB.
// Allowing 384 MiB, and a thread's stack and 96 MiB for each, puts the estimate a
// third above what start-ups under a limit needed (2.4 GB on 8 CPUs with 8 MiB
// stacks, where 1.8 GB was enough). Below the room it asks for, the runtime and
// the driver crash in several places.
std::uint64_t start_up_address_space() {
    const std::uint64_t cpus = pool_cpu::hardware_threads();
    std::size_t stack = 8 * MIB;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
        (void)pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    }
    return 384 * MIB + (2 * cpus + 3) * (stack + 96 * MIB);
}

// The address space left below the soft limit; none without a limit. A size that
// cannot be read leaves no room.
std::optional<std::uint64_t> address_space_room() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    std::uint64_t used = limit.rlim_cur;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        unsigned long long pages = 0;
        const long page = sysconf(_SC_PAGESIZE);
        if (std::fscanf(f, "%llu", &pages) == 1 && page > 0) used = pages * static_cast<std::uint64_t>(page);
        std::fclose(f);
    }
    return limit.rlim_cur > used ? limit.rlim_cur - used : 0;
}

// Why the address space left cannot hold the `need` bytes `what` takes; none where it can.
std::optional<std::string> address_space_refusal(std::uint64_t need, std::string_view what) {
    const std::optional<std::uint64_t> room = address_space_room();
    if (!room || *room >= need) return std::nullopt;
    return "address-space limit leaves " + std::to_string(*room / MIB) + " MiB, " + std::string(what) + " takes " +
           std::to_string(need / MIB) + " MiB";
}

// The address space a pipeline compilation may map: Mesa's software device ends
// the process when its compiler runs out of room (a rotation's and a resize's
// pipelines crashed it with 40 MiB left and compiled with 48).
constexpr std::uint64_t COMPILE_ADDRESS_SPACE = 64 * MIB;

// What a call into a device of an earlier fork generation fails with.
constexpr std::string_view FOREIGN = "device of the process that started it";
// What a call after the thread's batch met a memory shortage fails with.
constexpr std::string_view SHORT = "device out of memory earlier in the batch";
// What a call once the process has begun to exit fails with.
constexpr std::string_view EXITING = "the process is exiting";

class WgpuLayer final : public GpuLayer {
public:
    WgpuLayer(void* library, abi::Functions fns) : library_(library), f_(fns), queue_(new CallbackQueue) {}

    std::optional<std::string> start_up_refusal() const override {
        if (foreign()) return std::string(PARENT_RUNTIME);
        return address_space_refusal(start_up_address_space(), "a GPU start-up");
    }

    std::optional<Instance> create_instance() override {
        const Door door(*this);
        if (!door) return std::nullopt;
        const forked_child::HoldForks hold;
        abi::InstanceExtras extras{};
        extras.chain.s_type = abi::STYPE_INSTANCE_EXTRAS;
        extras.backends = REQUESTED_BACKEND_BITS;
        abi::InstanceDescriptor d{};
        d.next_in_chain = &extras.chain;
        threads_before_ = process_threads();
        void* instance = f_.CreateInstance(&d);
        if (instance == nullptr) return std::nullopt;
        instance_ = instance;
        return handle<Instance>(instance);
    }

    std::string requested_backends() const override { return std::string(REQUESTED_BACKENDS); }

    std::string enabled_backends() const override {
#if defined(__APPLE__)
        return "{metal}";
#elif defined(_WIN32)
        return "{vulkan, dx12, gl}";
#else
        return "{vulkan, gl}";
#endif
    }

    std::vector<AdapterInfo> enumerate_adapters(Instance instance) override {
        const Door door(*this);
        if (!door) return {};
        const forked_child::HoldForks hold;
        const std::size_t n = f_.InstanceEnumerateAdapters(ptr(instance), nullptr, nullptr);
        std::vector<void*> adapters(n);
        const std::size_t got = n == 0 ? 0 : f_.InstanceEnumerateAdapters(ptr(instance), nullptr, adapters.data());
        std::vector<AdapterInfo> out;
        for (std::size_t i = 0; i < std::min(n, got); ++i) {
            out.push_back(info_of(adapters[i]));
            f_.AdapterRelease(adapters[i]);
        }
        return out;
    }

    std::optional<Adapter> request_adapter(Instance instance) override {
        const Door door(*this);
        if (!door) return std::nullopt;
        const forked_child::HoldForks hold;
        struct Outcome {
            std::atomic<bool> done{false};  // set last: the callback may run on another thread
            void* adapter = nullptr;
        };
        auto* outcome = new Outcome;  // leaked if the runtime never answers
        abi::RequestAdapterOptions options{};
        options.power_preference = abi::POWER_PREFERENCE_HIGH_PERFORMANCE;
        abi::CallbackInfo<abi::RequestAdapterCallback> info{};
        info.mode = abi::CALLBACK_MODE_ALLOW_PROCESS_EVENTS;
        info.callback = [](abi::Enum status, void* adapter, abi::StringView, void* u1, void*) noexcept {
            auto* o = static_cast<Outcome*>(u1);
            o->adapter = status == abi::REQUEST_STATUS_SUCCESS ? adapter : nullptr;
            o->done.store(true, std::memory_order_release);
        };
        info.userdata1 = outcome;
        (void)f_.InstanceRequestAdapter(ptr(instance), &options, info);
        if (!wait_for([&] { return outcome->done.load(std::memory_order_acquire); })) return std::nullopt;
        void* adapter = outcome->adapter;
        delete outcome;
        if (adapter == nullptr) return std::nullopt;
        return handle<Adapter>(adapter);
    }

    AdapterInfo adapter_info(Adapter adapter) override {
        const Door door(*this);
        if (!door) return {};
        const forked_child::HoldForks hold;
        return info_of(ptr(adapter));
    }

    bool adapter_has_mappable_storage(Adapter adapter) override {
        const Door door(*this);
        if (!door) return false;
        const forked_child::HoldForks hold;
        return f_.AdapterHasFeature(ptr(adapter), abi::FEATURE_MAPPABLE_PRIMARY_BUFFERS) != 0;
    }

    std::expected<Device, std::string> request_device(Adapter adapter, std::string_view label, bool mappable_storage,
                                                      DeviceEvents events) override {
        const Door door(*this);
        if (!door) return std::unexpected(std::string(door.refusal()));
        const forked_child::HoldForks hold;
        auto* state = new DeviceState(*queue_, std::move(events), f_.DevicePoll);  // lives as long as the device
        const abi::Enum features[] = {abi::FEATURE_MAPPABLE_PRIMARY_BUFFERS};
        abi::DeviceDescriptor d{};
        d.label = view(label);
        d.required_feature_count = mappable_storage ? 1 : 0;
        d.required_features = mappable_storage ? features : nullptr;
        d.required_limits = nullptr;  // the WebGPU defaults
        d.default_queue.label = view(label);
        d.device_lost_callback_info.mode = abi::CALLBACK_MODE_ALLOW_SPONTANEOUS;
        d.device_lost_callback_info.callback = [](void* const*, abi::Enum reason, abi::StringView message,
                                                  void* u1, void*) noexcept {
            if (reason == abi::DEVICE_LOST_CALLBACK_CANCELLED) return;
            const LostReason r = reason == abi::DEVICE_LOST_DESTROYED ? LostReason::Destroyed : LostReason::Unknown;
            static_cast<DeviceState*>(u1)->report_lost(r, text_view(message));
        };
        d.device_lost_callback_info.userdata1 = state;
        d.uncaptured_error_callback_info.callback = [](void* const*, abi::Enum type, abi::StringView message,
                                                       void* u1, void*) noexcept {
            if (type == abi::ERROR_TYPE_NO_ERROR) return;
            // A shortage met inside a batch's call is that batch's alone.
            if (capture_device_error(error_kind(type), text_view(message))) return;
            static_cast<DeviceState*>(u1)->report_error(error_kind(type), text_view(message));
        };
        d.uncaptured_error_callback_info.userdata1 = state;

        struct Outcome {
            std::atomic<bool> done{false};  // set last: the callback may run on another thread
            void* device = nullptr;
            std::optional<std::string> message;
        };
        auto* outcome = new Outcome;
        abi::CallbackInfo<abi::RequestDeviceCallback> info{};
        info.mode = abi::CALLBACK_MODE_ALLOW_PROCESS_EVENTS;
        info.callback = [](abi::Enum status, void* device, abi::StringView message, void* u1, void*) noexcept {
            auto* o = static_cast<Outcome*>(u1);
            o->device = status == abi::REQUEST_STATUS_SUCCESS ? device : nullptr;
            o->message = copy_text(text_view(message));
            o->done.store(true, std::memory_order_release);
        };
        info.userdata1 = outcome;
        (void)f_.AdapterRequestDevice(ptr(adapter), &d, info);
        if (!wait_for([&] { return outcome->done.load(std::memory_order_acquire); })) {
            return std::unexpected(std::string("device request never completed"));
        }
        void* device = outcome->device;
        std::string message = std::move(outcome->message).value_or("");
        delete outcome;
        if (device == nullptr) {
            delete state;
            return std::unexpected(message.empty() ? std::string("device request failed") : message);
        }
        state->device = device;
        state->device_queue = f_.DeviceGetQueue(device);
        if (info_of(ptr(adapter)).device_type == DeviceType::Cpu) {
            std::ranges::set_difference(process_threads(), threads_before_, std::back_inserter(state->runtime_threads));
        }
        std::lock_guard lock(devices_mutex_);
        devices_.emplace_back(device, state);
        process_exit::add_idler(*state);
        return handle<Device>(device);
    }

    Queue device_queue(Device device) override {
        const Door door(*this);
        if (!door) return {};
        const DeviceState* state = state_of(device);
        return handle<Queue>(state != nullptr ? state->device_queue : f_.DeviceGetQueue(ptr(device)));
    }

    Limits device_limits(Device device) override {
        const Door door(*this);
        if (!door) return {};
        abi::Limits l{};
        if (f_.DeviceGetLimits(ptr(device), &l) != abi::STATUS_SUCCESS) return {};
        return Limits{
            .max_buffer_size = l.max_buffer_size,
            .max_storage_buffer_binding_size = l.max_storage_buffer_binding_size,
            .max_uniform_buffer_binding_size = l.max_uniform_buffer_binding_size,
            .min_uniform_buffer_offset_alignment = l.min_uniform_buffer_offset_alignment,
            .min_storage_buffer_offset_alignment = l.min_storage_buffer_offset_alignment,
            .max_storage_buffers_per_shader_stage = l.max_storage_buffers_per_shader_stage,
            .max_uniform_buffers_per_shader_stage = l.max_uniform_buffers_per_shader_stage,
            .max_bind_groups = l.max_bind_groups,
            .max_bindings_per_bind_group = l.max_bindings_per_bind_group,
            .max_compute_workgroup_storage_size = l.max_compute_workgroup_storage_size,
            .max_compute_invocations_per_workgroup = l.max_compute_invocations_per_workgroup,
            .max_compute_workgroup_size_x = l.max_compute_workgroup_size_x,
            .max_compute_workgroup_size_y = l.max_compute_workgroup_size_y,
            .max_compute_workgroup_size_z = l.max_compute_workgroup_size_z,
            .max_compute_workgroups_per_dimension = l.max_compute_workgroups_per_dimension,
        };
    }

    // The runtime reports a destroyed device lost only once its queue has
    // drained inside some later maintenance; the layer reports it at the next
    // poll itself (the runtime's own report, if it comes, is then dropped).
    void destroy_device(Device device) override {
        const Door door(*this);
        if (!door) return;
        const forked_child::HoldForks hold;
        f_.DeviceDestroy(ptr(device));
        if (DeviceState* state = state_of(device)) state->report_lost(LostReason::Destroyed, "Device destroyed");
    }

    bool poll(Device device, bool wait) override {
        const Door door(*this);
        if (!door) return true;
        const bool empty = f_.DevicePoll(ptr(device), wait ? 1 : 0, nullptr) != 0;
        if (instance_ != nullptr) f_.InstanceProcessEvents(instance_);
        queue_->deliver();
        return empty;
    }

    std::expected<Buffer, std::string> create_buffer(Device device, std::string_view label, std::uint64_t size,
                                                     std::uint32_t usages, bool mapped_at_creation) override {
        const Door door(*this);
        if (const std::optional<std::string_view> why = halted(door)) return std::unexpected(std::string(*why));
        abi::BufferDescriptor d{};
        d.label = view(label);
        d.usage = usages;
        d.size = size;
        d.mapped_at_creation = mapped_at_creation ? 1 : 0;
        const std::shared_lock calls(scopes_);
        void* b = f_.DeviceCreateBuffer(ptr(device), &d);
        if (b == nullptr) return std::unexpected("buffer '" + std::string(label) + "' could not be created");
        return handle<Buffer>(b);
    }

    // The runtime loses the whole device when it cannot stage a queue write for
    // want of memory, while a buffer it cannot make is an error the thread's
    // capture meets. So the bytes go through a mapped buffer of our own, copied
    // by a submission of their own, which keeps a queue write's order.
    void write_buffer(Queue queue, Buffer buffer, std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        const Door door(*this);
        if (halted(door) || bytes.empty()) return;
        DeviceState* state = state_of_queue(queue);
        if (state == nullptr) return;
        const std::shared_lock calls(scopes_);
        abi::BufferDescriptor d{};
        d.label = view("gpu_upload");
        d.usage = usage::MAP_WRITE | usage::COPY_SRC;
        d.size = (bytes.size() + 3) / 4 * 4;
        d.mapped_at_creation = 1;
        void* staging = f_.DeviceCreateBuffer(state->device, &d);
        if (staging == nullptr) return;
        void* mapped =
            state->runs_work() ? f_.BufferGetMappedRange(staging, 0, static_cast<std::size_t>(d.size)) : nullptr;
        if (mapped != nullptr) {
            count_device_bytes(bytes.size());
            std::memcpy(mapped, bytes.data(), bytes.size());
            f_.BufferUnmap(staging);
            abi::LabelDescriptor label{nullptr, view("gpu_upload")};
            if (void* encoder = f_.DeviceCreateCommandEncoder(state->device, &label)) {
                f_.CommandEncoderCopyBufferToBuffer(encoder, staging, 0, ptr(buffer), offset, bytes.size());
                void* cb = f_.CommandEncoderFinish(encoder, &label);
                f_.CommandEncoderRelease(encoder);
                if (cb != nullptr) {
                    if (state->runs_work()) f_.QueueSubmit(ptr(queue), 1, &cb);
                    f_.CommandBufferRelease(cb);
                }
            }
        }
        // The submitted copy keeps it alive until it has run.
        f_.BufferRelease(staging);
    }

    std::unique_ptr<MapRequest> prepare_map(MapCallback done) override {
        return std::make_unique<QueuedMapRequest>(*queue_, std::move(done));
    }

    // A request this layer did not make, or one not asked for (the door shut,
    // the thread's capture met a shortage), goes uncalled.
    void map_async(Buffer buffer, MapMode mode, std::uint64_t offset, std::uint64_t size,
                   std::unique_ptr<MapRequest> made) override {
        const Door door(*this);
        auto* request = dynamic_cast<QueuedMapRequest*>(made.get());
        if (halted(door) || request == nullptr) return;
        (void)made.release();  // freed once delivered
        abi::CallbackInfo<abi::BufferMapCallback> info{};
        info.mode = abi::CALLBACK_MODE_ALLOW_PROCESS_EVENTS;
        // Run by whichever thread's call processes the runtime's events, even a submission.
        info.callback = [](abi::Enum status, abi::StringView message, void* u1, void*) noexcept {
            auto* r = static_cast<QueuedMapRequest*>(u1);
            r->status = status;
            if (status != abi::REQUEST_STATUS_SUCCESS) r->message = copy_text(text_view(message));
            r->queue.push(r);
        };
        info.userdata1 = request;
        const std::shared_lock calls(scopes_);
        (void)f_.BufferMapAsync(ptr(buffer), mode == MapMode::Read ? abi::MAP_MODE_READ : abi::MAP_MODE_WRITE,
                                static_cast<std::size_t>(offset), static_cast<std::size_t>(size), info);
    }

    std::span<std::uint8_t> mapped_range(Buffer buffer, std::uint64_t offset, std::uint64_t size) override {
        const Door door(*this);
        if (!door) return {};
        void* p = f_.BufferGetMappedRange(ptr(buffer), static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
        if (p == nullptr) {
            // A buffer mapped for reading hands out its range read-only; the span
            // is only read then.
            p = const_cast<void*>(f_.BufferGetConstMappedRange(ptr(buffer), static_cast<std::size_t>(offset),
                                                              static_cast<std::size_t>(size)));
        }
        if (p == nullptr) return {};
        count_device_bytes(size);
        return {static_cast<std::uint8_t*>(p), static_cast<std::size_t>(size)};
    }

    void unmap(Buffer buffer) override {
        const Door door(*this);
        if (!door) return;
        const std::shared_lock calls(scopes_);
        f_.BufferUnmap(ptr(buffer));
    }

    void destroy_buffer(Buffer buffer) override {
        const Door door(*this);
        if (!door) return;
        f_.BufferDestroy(ptr(buffer));
        f_.BufferRelease(ptr(buffer));
    }

    // Pops the validation scope pushed before a creation: its error text, if any.
    // A text that found no room is the thread's shortage (the caller's batch meets it).
    std::optional<std::string> pop_validation_scope(Device device) {
        struct Outcome {
            std::atomic<bool> done{false};  // set last: the callback may run on another thread
            abi::Enum status = abi::REQUEST_STATUS_SUCCESS;
            abi::Enum type = abi::ERROR_TYPE_NO_ERROR;
            std::optional<std::string> message;
        };
        auto* outcome = new Outcome;
        abi::CallbackInfo<abi::PopErrorScopeCallback> info{};
        info.mode = abi::CALLBACK_MODE_ALLOW_PROCESS_EVENTS;
        info.callback = [](abi::Enum status, abi::Enum type, abi::StringView message, void* u1, void*) noexcept {
            auto* o = static_cast<Outcome*>(u1);
            o->status = status;
            o->type = type;
            if (status != abi::REQUEST_STATUS_SUCCESS || type != abi::ERROR_TYPE_NO_ERROR) {
                o->message = copy_text(text_view(message));
            }
            o->done.store(true, std::memory_order_release);
        };
        info.userdata1 = outcome;
        (void)f_.DevicePopErrorScope(ptr(device), info);
        // A scope that never completes keeps its record: the callback may still run.
        if (!wait_for([&] { return outcome->done.load(std::memory_order_acquire); })) {
            return std::string("validation never completed");
        }
        const std::unique_ptr<Outcome> o(outcome);
        if (o->status == abi::REQUEST_STATUS_SUCCESS && o->type == abi::ERROR_TYPE_NO_ERROR) return std::nullopt;
        if (!o->message) {
            constexpr std::string_view NO_ROOM = "no memory left for the device's validation message";
            (void)capture_device_error(ErrorKind::OutOfMemory, NO_ROOM);
            return std::string(NO_ROOM);
        }
        if (o->status != abi::REQUEST_STATUS_SUCCESS) return "error scope could not be read: " + *o->message;
        return std::move(o->message);
    }

    std::expected<ShaderModule, std::string> create_shader_module(Device device, std::string_view label,
                                                                  std::string_view wgsl) override {
        const Door door(*this);
        if (const std::optional<std::string_view> why = halted(door)) return std::unexpected(std::string(*why));
        abi::ShaderSourceWgsl source{};
        source.chain.s_type = abi::STYPE_SHADER_SOURCE_WGSL;
        source.code = view(wgsl);
        abi::ShaderModuleDescriptor d{};
        d.next_in_chain = &source.chain;
        d.label = view(label);
        const std::unique_lock scope(scopes_);
        f_.DevicePushErrorScope(ptr(device), abi::ERROR_FILTER_VALIDATION);
        void* module = f_.DeviceCreateShaderModule(ptr(device), &d);
        std::optional<std::string> error = pop_validation_scope(device);
        if (error || module == nullptr) {
            if (module != nullptr) f_.ShaderModuleRelease(module);
            return std::unexpected(error.value_or("shader module could not be created"));
        }
        return handle<ShaderModule>(module);
    }

    BindGroupLayout create_bind_group_layout(Device device, std::string_view label,
                                             std::span<const BindGroupLayoutEntry> entries) override {
        const Door door(*this);
        if (halted(door)) return {};
        std::vector<abi::BindGroupLayoutEntry> es(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            es[i].binding = entries[i].binding;
            es[i].visibility = abi::SHADER_STAGE_COMPUTE;
            es[i].buffer.type = entries[i].kind == BindingKind::Uniform   ? abi::BUFFER_BINDING_UNIFORM
                                : entries[i].kind == BindingKind::Storage ? abi::BUFFER_BINDING_STORAGE
                                                                          : abi::BUFFER_BINDING_READ_ONLY_STORAGE;
        }
        abi::BindGroupLayoutDescriptor d{};
        d.label = view(label);
        d.entry_count = es.size();
        d.entries = es.data();
        const std::shared_lock calls(scopes_);
        return handle<BindGroupLayout>(f_.DeviceCreateBindGroupLayout(ptr(device), &d));
    }

    PipelineLayout create_pipeline_layout(Device device, std::string_view label,
                                          std::span<const BindGroupLayout> layouts) override {
        const Door door(*this);
        if (halted(door)) return {};
        std::vector<void*> ls;
        for (BindGroupLayout l : layouts) ls.push_back(ptr(l));
        abi::PipelineLayoutDescriptor d{};
        d.label = view(label);
        d.bind_group_layout_count = ls.size();
        d.bind_group_layouts = ls.data();
        const std::shared_lock calls(scopes_);
        return handle<PipelineLayout>(f_.DeviceCreatePipelineLayout(ptr(device), &d));
    }

    std::expected<ComputePipeline, std::string> create_compute_pipeline(Device device, std::string_view label,
                                                                        PipelineLayout layout,
                                                                        ShaderModule module) override {
        const Door door(*this);
        if (const std::optional<std::string_view> why = halted(door)) return std::unexpected(std::string(*why));
        abi::ComputePipelineDescriptor d{};
        d.label = view(label);
        d.layout = ptr(layout);
        d.compute.module = ptr(module);
        d.compute.entry_point = view("main");
        const std::unique_lock scope(scopes_);
        // A compilation without the room is the thread's shortage, as a buffer
        // the device could not make would be, never the end of the process. The
        // room is measured once the scope is held, so that no call of another
        // thread on the device (a buffer it makes) spends it before the compiler runs.
        if (auto why = address_space_refusal(COMPILE_ADDRESS_SPACE, "a GPU pipeline compilation")) {
            (void)capture_device_error(ErrorKind::OutOfMemory, *why);
            return std::unexpected(std::move(*why));
        }
        f_.DevicePushErrorScope(ptr(device), abi::ERROR_FILTER_VALIDATION);
        void* pipeline = f_.DeviceCreateComputePipeline(ptr(device), &d);
        std::optional<std::string> error = pop_validation_scope(device);
        if (error || pipeline == nullptr) {
            if (pipeline != nullptr) f_.ComputePipelineRelease(pipeline);
            return std::unexpected(error.value_or("compute pipeline could not be created"));
        }
        return handle<ComputePipeline>(pipeline);
    }

    BindGroup create_bind_group(Device device, std::string_view label, BindGroupLayout layout,
                                std::span<const BindGroupEntry> entries) override {
        const Door door(*this);
        if (halted(door)) return {};
        std::vector<abi::BindGroupEntry> es(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            es[i].binding = entries[i].binding;
            es[i].buffer = ptr(entries[i].buffer);
            es[i].offset = entries[i].offset;
            es[i].size = entries[i].size == 0 ? abi::WHOLE_SIZE : entries[i].size;
        }
        abi::BindGroupDescriptor d{};
        d.label = view(label);
        d.layout = ptr(layout);
        d.entry_count = es.size();
        d.entries = es.data();
        const std::shared_lock calls(scopes_);
        return handle<BindGroup>(f_.DeviceCreateBindGroup(ptr(device), &d));
    }

    CommandEncoder create_command_encoder(Device device, std::string_view label) override {
        const Door door(*this);
        if (halted(door)) return {};
        abi::LabelDescriptor d{nullptr, view(label)};
        const std::shared_lock calls(scopes_);
        return handle<CommandEncoder>(f_.DeviceCreateCommandEncoder(ptr(device), &d));
    }

    void clear_buffer(CommandEncoder encoder, Buffer buffer, std::uint64_t offset, std::uint64_t size) override {
        const Door door(*this);
        if (halted(door)) return;
        f_.CommandEncoderClearBuffer(ptr(encoder), ptr(buffer), offset, size);
    }

    void copy_buffer(CommandEncoder encoder, Buffer source, std::uint64_t source_offset, Buffer destination,
                     std::uint64_t destination_offset, std::uint64_t size) override {
        const Door door(*this);
        if (halted(door)) return;
        f_.CommandEncoderCopyBufferToBuffer(ptr(encoder), ptr(source), source_offset, ptr(destination),
                                            destination_offset, size);
    }

    ComputePass begin_compute_pass(CommandEncoder encoder, std::string_view label) override {
        const Door door(*this);
        if (halted(door)) return {};
        abi::ComputePassDescriptor d{nullptr, view(label), nullptr};
        return handle<ComputePass>(f_.CommandEncoderBeginComputePass(ptr(encoder), &d));
    }

    void set_pipeline(ComputePass pass, ComputePipeline pipeline) override {
        const Door door(*this);
        if (halted(door)) return;
        f_.ComputePassEncoderSetPipeline(ptr(pass), ptr(pipeline));
    }

    void set_bind_group(ComputePass pass, std::uint32_t index, BindGroup group) override {
        const Door door(*this);
        if (halted(door)) return;
        f_.ComputePassEncoderSetBindGroup(ptr(pass), index, ptr(group), 0, nullptr);
    }

    void dispatch(ComputePass pass, std::uint32_t x, std::uint32_t y, std::uint32_t z) override {
        const Door door(*this);
        if (halted(door)) return;
        f_.ComputePassEncoderDispatchWorkgroups(ptr(pass), x, y, z);
    }

    void end_compute_pass(ComputePass pass) override {
        // A pass begun before a shortage is still ended; one never begun is none.
        const Door door(*this);
        if (!door || pass == ComputePass{}) return;
        const std::shared_lock calls(scopes_);
        f_.ComputePassEncoderEnd(ptr(pass));
        f_.ComputePassEncoderRelease(ptr(pass));
    }

    CommandBuffer finish(CommandEncoder encoder, std::string_view label) override {
        const Door door(*this);
        if (!door || encoder == CommandEncoder{}) return {};
        abi::LabelDescriptor d{nullptr, view(label)};
        const std::shared_lock calls(scopes_);
        void* cb = f_.CommandEncoderFinish(ptr(encoder), &d);
        f_.CommandEncoderRelease(ptr(encoder));
        return handle<CommandBuffer>(cb);
    }

    // A device that reported an error or its loss gets nothing more to run: the
    // work is dropped, and the next poll delivers the report to its health. So is
    // the work of a thread whose capture met a shortage. Nothing is allocated, so
    // the buffers are submitted or released whatever the host's memory: they go in
    // pieces converted on the stack, which run in order as one submission's do.
    void submit(Queue queue, std::span<const CommandBuffer> buffers) override {
        const Door door(*this);
        if (!door) return;
        const DeviceState* state = state_of_queue(queue);
        const std::shared_lock calls(scopes_);
        std::array<void*, 64> piece;
        std::size_t count = 0;
        bool sent = false;
        const auto send = [&] {
            if (state == nullptr ? captured_shortage() == nullptr : state->runs_work()) {
                f_.QueueSubmit(ptr(queue), count, piece.data());
            }
            for (std::size_t i = 0; i < count; ++i) f_.CommandBufferRelease(piece[i]);
            count = 0;
            sent = true;
        };
        for (CommandBuffer b : buffers) {
            if (b == CommandBuffer{}) continue;  // never finished (its batch halted)
            piece[count++] = ptr(b);
            if (count == piece.size()) send();
        }
        if (count != 0 || !sent) send();  // an empty submission completes the queued writes
    }

    void release_command_buffer(CommandBuffer b) override {
        const Door door(*this);
        if (!door || b == CommandBuffer{}) return;
        f_.CommandBufferRelease(ptr(b));
    }

    void release_shader_module(ShaderModule m) override {
        const Door door(*this);
        if (!door) return;
        if (m != ShaderModule{}) f_.ShaderModuleRelease(ptr(m));
    }
    void release_bind_group_layout(BindGroupLayout l) override {
        const Door door(*this);
        if (!door) return;
        if (l != BindGroupLayout{}) f_.BindGroupLayoutRelease(ptr(l));
    }
    void release_pipeline_layout(PipelineLayout l) override {
        const Door door(*this);
        if (!door) return;
        if (l != PipelineLayout{}) f_.PipelineLayoutRelease(ptr(l));
    }
    void release_compute_pipeline(ComputePipeline p) override {
        const Door door(*this);
        if (!door) return;
        if (p != ComputePipeline{}) f_.ComputePipelineRelease(ptr(p));
    }
    void release_bind_group(BindGroup g) override {
        const Door door(*this);
        if (!door) return;
        if (g != BindGroup{}) f_.BindGroupRelease(ptr(g));
    }

    // A device on the host's processor has worked while the threads its runtime
    // began there ran or were ready to run: one that stopped sleeps in them. A
    // loaded host keeps them waiting for a processor, which is not stopping.
    std::optional<std::uint64_t> work_done(Device device) override {
        const DeviceState* state = foreign() ? nullptr : state_of(device);
        if (state == nullptr || state->runtime_threads.empty()) return std::nullopt;
        return threads_scheduled_time(state->runtime_threads);
    }

    std::chrono::nanoseconds now() override { return monotonic_now(); }
    void sleep_for(std::chrono::nanoseconds d) override { sleep_monotonic(d); }

private:
    AdapterInfo info_of(void* adapter) {
        abi::AdapterInfo i{};
        if (f_.AdapterGetInfo(adapter, &i) != abi::STATUS_SUCCESS) return {};
        AdapterInfo out{.name = text(i.device),
                        .vendor = i.vendor_id,
                        .device = i.device_id,
                        .device_type = device_type(i.adapter_type),
                        .driver = text(i.vendor),
                        .driver_info = text(i.description),
                        .backend = backend_kind(i.backend_type)};
        f_.AdapterInfoFreeMembers(i);
        return out;
    }

    // Runs the runtime's event processing until `done` holds, for at most 10 s
    // (the runtime normally answers inside the request).
    template <class Done>
    bool wait_for(Done done) {
        const auto deadline = monotonic_now() + std::chrono::seconds(10);
        while (!done()) {
            if (monotonic_now() >= deadline) return false;
            if (instance_ != nullptr) f_.InstanceProcessEvents(instance_);
            if (!done()) sleep_monotonic(std::chrono::microseconds(100));
        }
        return true;
    }

    // The record of the device `matches(device, state)` picks, or none. Records live as long as
    // the process, so they are used outside the lock.
    template <class Matches>
    DeviceState* state_where(Matches matches) {
        std::lock_guard lock(devices_mutex_);
        for (auto& [d, state] : devices_) {
            if (matches(d, *state)) return state;
        }
        return nullptr;
    }
    DeviceState* state_of(Device device) {
        return state_where([&](void* d, const DeviceState&) { return d == ptr(device); });
    }
    DeviceState* state_of_queue(Queue queue) {
        return state_where([q = ptr(queue)](void*, const DeviceState& s) { return s.device_queue == q; });
    }

    // Started in an earlier fork generation: nothing is called, nothing released.
    [[nodiscard]] bool foreign() const noexcept { return fork_generation() != generation_; }

    // The one door of every call into the runtime, taken before anything else the
    // call does. While a call is inside, the process's exit waits for it
    // (`process_exit::RuntimeCall`), and once the exit has begun no call comes in:
    // the runtime's and the driver's exit handlers would run beside it (a compiler
    // torn down under a compilation). Nor does a call into the runtime of an
    // earlier fork generation, which has none of its threads here.
    class Door {
    public:
        explicit Door(const WgpuLayer& layer) noexcept : open_(hold_.admitted() && !layer.foreign()) {
            if (open_) testing::run_runtime_call_hook();
        }
        Door(const Door&) = delete;
        Door& operator=(const Door&) = delete;
        explicit operator bool() const noexcept { return open_; }
        // Why the door is shut.
        [[nodiscard]] std::string_view refusal() const noexcept { return hold_.admitted() ? FOREIGN : EXITING; }

    private:
        const process_exit::RuntimeCall hold_;
        const bool open_;
    };

    // Why nothing more is made or recorded: the door is shut, or the thread's
    // capture met a shortage (the batch's work is never submitted); what exists
    // is still ended, finished and released. None when the call goes on.
    [[nodiscard]] static std::optional<std::string_view> halted(const Door& door) noexcept {
        if (!door) return door.refusal();
        if (captured_shortage() != nullptr) return SHORT;
        return std::nullopt;
    }

    const std::uint64_t generation_ = fork_generation();
    void* library_;
    abi::Functions f_;
    CallbackQueue* queue_;
    void* instance_ = nullptr;
    // The process's threads before the runtime began any of its own.
    std::vector<int> threads_before_;
    std::mutex devices_mutex_;
    std::vector<std::pair<void*, DeviceState*>> devices_;
    // An error scope is the device's, not a thread's: an error another thread's
    // call reports while one is open lands in it, and that thread never learns
    // its object could not be made (a buffer of it then reaches another batch).
    // A scope is held alone; the calls that may report an error share it
    // (commands report theirs at the encoder's finish; destruction and releases,
    // which a Python object's deallocation makes, report none).
    std::shared_mutex scopes_;
};

}  // namespace

std::expected<std::shared_ptr<GpuLayer>, std::string> load_wgpu_layer(const std::string& path) {
    const forked_child::HoldForks hold;
    // Kept loaded for the life of the process: objects it made may outlive any caller.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* e = dlerror();
        return std::unexpected("cannot load " + path + ": " + (e != nullptr ? e : "unknown error"));
    }
    abi::Functions f;
    std::string missing;
#define ZV_WGPU_RESOLVE(name, ret, args)                                                 \
    f.name = reinterpret_cast<decltype(f.name)>(dlsym(library, "wgpu" #name));                \
    if (f.name == nullptr) missing += (missing.empty() ? "" : ", ") + std::string("wgpu" #name);
    ZV_WGPU_FUNCTIONS(ZV_WGPU_RESOLVE)
#undef ZV_WGPU_RESOLVE
    if (!missing.empty()) {
        dlclose(library);
        return std::unexpected(path + " lacks " + missing);
    }
    const std::uint32_t v = f.GetVersion();
    const std::uint32_t major = v >> 24, minor = (v >> 16) & 0xFF;
    if (major != abi::TESTED_MAJOR || minor != abi::TESTED_MINOR) {
        dlclose(library);
        return std::unexpected("wgpu-native " + std::to_string(major) + "." + std::to_string(minor) + "." +
                               std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF) +
                               " is not the tested " + std::to_string(abi::TESTED_MAJOR) + "." +
                               std::to_string(abi::TESTED_MINOR) + " release");
    }
    return std::make_shared<WgpuLayer>(library, f);
}

}  // namespace zarvel::compute::pool_gpu::layer
