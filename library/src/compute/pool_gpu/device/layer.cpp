// The layer's shared pieces: names and descriptions, the real clock, the fork
// generation, the unavailable layer and the choice of the process's layer.

#include "compute/pool_gpu/device/layer.hpp"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <new>

#include "forked_child.hpp"

namespace zarvel::compute::pool_gpu::layer {

// Other and a value outside the enumeration both reach the return below the switch. With no
// default label, a compiler that warns on unhandled enumerators can point at a kind added later.
std::string_view device_type_name(DeviceType t) noexcept {
    switch (t) {
        case DeviceType::DiscreteGpu: return "DiscreteGpu";
        case DeviceType::IntegratedGpu: return "IntegratedGpu";
        case DeviceType::VirtualGpu: return "VirtualGpu";
        case DeviceType::Cpu: return "Cpu";
        case DeviceType::Other: break;
    }
    return "Other";
}

std::string_view backend_kind_name(BackendKind b) noexcept {
    switch (b) {
        case BackendKind::Empty: return "Empty";
        case BackendKind::Vulkan: return "Vulkan";
        case BackendKind::Metal: return "Metal";
        case BackendKind::Dx12: return "Dx12";
        case BackendKind::Gl: return "Gl";
        case BackendKind::BrowserWebGpu: return "BrowserWebGpu";
        case BackendKind::Other: break;
    }
    return "Other";
}

// Reads the numbers of the first workgroup_size attribute and multiplies them: "(8, 4u, 2)" folds
// 8 into the product at the first comma, 4 at the second and 2 at the parenthesis, giving 64. Zero
// means that no count could be read: no attribute, a name or expression in place of a number, or a
// missing closing parenthesis.
std::uint64_t wgsl_workgroup_invocations(std::string_view wgsl) noexcept {
    constexpr std::string_view ATTRIBUTE = "@workgroup_size(";
    const std::size_t at = wgsl.find(ATTRIBUTE);
    if (at == std::string_view::npos) return 0;
    std::uint64_t product = 1, value = 0;
    bool digits = false;
    for (std::size_t i = at + ATTRIBUTE.size(); i < wgsl.size(); ++i) {
        const char c = wgsl[i];
        if (c >= '0' && c <= '9') {
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            digits = true;
            // Tested after each digit, so the value never passes 655369 before the return. Three
            // dimensions of at most 65536 multiply to at most 2^48, which fits the 64-bit product.
            if (value > 65536) return 0;  // beyond any device's workgroup
        } else if (c == ',' || c == ')') {
            if (!digits) return 0;  // a named constant: not counted here
            product *= value;
            value = 0;
            // Cleared so that the next dimension must bring a digit of its own; an empty one then
            // ends in 0 instead of multiplying by zero.
            digits = false;
            if (c == ')') return product;
        } else if (c != ' ' && c != 'u') {
            return 0;
        }
    }
    return 0;
}

std::string_view lost_reason_name(LostReason r) noexcept {
    return r == LostReason::Destroyed ? "Destroyed" : "Unknown";
}

std::string describe(const AdapterInfo& info) {
    std::string s = "AdapterInfo { name: \"" + info.name + "\", vendor: " + std::to_string(info.vendor) +
                    ", device: " + std::to_string(info.device) + ", device_type: ";
    // Appended on its own because the name functions return string views, which the + chain of
    // strings above does not accept.
    s += device_type_name(info.device_type);
    s += ", driver: \"" + info.driver + "\", driver_info: \"" + info.driver_info + "\", backend: ";
    s += backend_kind_name(info.backend);
    s += " }";
    return s;
}

namespace {
// Constant-initialised, so the counter is ready before any dynamic initialiser runs and none can
// reset a count already made.
constinit std::atomic<std::uint64_t> g_device_bytes{0};
}  // namespace

// Relaxed order is enough: the sum stands alone and no other memory is published through it. The
// total only grows, as nothing here takes bytes off again.
void count_device_bytes(std::uint64_t bytes) noexcept { g_device_bytes.fetch_add(bytes, std::memory_order_relaxed); }

std::uint64_t testing::device_bytes() noexcept { return g_device_bytes.load(std::memory_order_relaxed); }

namespace {
constinit std::atomic<testing::RuntimeCallHook> g_runtime_call_hook{nullptr};
}  // namespace

// Hands back the hook that was set before, so a test can restore it when it is done; null removes
// the hook.
testing::RuntimeCallHook testing::set_runtime_call_hook(RuntimeCallHook hook) noexcept {
    return g_runtime_call_hook.exchange(hook);
}

void testing::run_runtime_call_hook() noexcept {
    // Loaded once into a local, so a hook cleared by another thread between the test and the call
    // cannot turn the call into one through null.
    if (const RuntimeCallHook hook = g_runtime_call_hook.load(std::memory_order_acquire)) hook();
}

// The text is searched as well as the kind because a shortage can arrive under another error kind,
// with only its message telling. The match is case-sensitive.
bool is_memory_shortage(ErrorKind kind, std::string_view message) noexcept {
    return kind == ErrorKind::OutOfMemory || message.find("Not enough memory left") != std::string_view::npos;
}

namespace {

// The innermost open capture of this thread; the others hang off it through outer_. Being per
// thread, it sees only the errors reported on the thread that opened it.
thread_local ShortageCapture* t_open_capture = nullptr;

ShortageCapture* open_capture() noexcept { return t_open_capture; }

void set_open_capture(ShortageCapture* capture) noexcept { t_open_capture = capture; }

}  // namespace

// outer_ takes the previous head before the body replaces it, which makes the captures a stack.
// They must therefore end in reverse order of their making, on the thread that made them, as local
// variables do.
ShortageCapture::ShortageCapture() noexcept : outer_(open_capture()) { set_open_capture(this); }

ShortageCapture::~ShortageCapture() { set_open_capture(outer_); }

// True means the open capture took the error, false that the caller still has to deal with it.
// Without a capture, or with an error that is no shortage while none is held yet, the answer is
// false.
bool capture_device_error(ErrorKind kind, std::string_view message) noexcept {
    ShortageCapture* capture = open_capture();
    if (capture == nullptr) return false;
    // Once a shortage is held, every later error on this thread is taken too, whatever its kind,
    // and the first text stays. An out-of-memory error followed by a validation error gives true
    // twice; the validation error alone gives false.
    if (capture->shortage_) return true;
    if (!is_memory_shortage(kind, message)) return false;
    // Called from the runtime's callback, where nothing may unwind: a text that
    // finds no room is left empty.
    try {
        capture->shortage_ = std::string(message);
    } catch (const std::bad_alloc&) {
        // An empty text still engages the optional, so the shortage counts even though its message
        // is lost.
        capture->shortage_.emplace();
    }
    return true;
}

// Null when no capture is open or the innermost one has met nothing; a shortage held by an outer
// capture is not looked for. The pointer leads into the capture itself and is valid only while
// that capture lives.
const std::optional<std::string>* captured_shortage() noexcept {
    const ShortageCapture* capture = open_capture();
    return capture != nullptr && capture->shortage_ ? &capture->shortage_ : nullptr;
}

std::uint64_t fork_generation() noexcept { return forked_child::generation(); }

// The directory has one entry per thread, named by its id. Where it cannot be opened, as on a
// system without /proc, the list is empty.
std::vector<int> process_threads() {
    std::vector<int> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) {
            int id = 0;
            const std::string_view name(entry->d_name);
            const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
            // The whole name must be a number, which drops the "." and ".." entries.
            if (ec == std::errc{} && end == name.data() + name.size()) ids.push_back(id);
        }
        closedir(dir);
    }
    // The directory promises no order; sorted lists from two calls can be compared directly.
    std::ranges::sort(ids);
    return ids;
}

// Sums the first two schedstat fields of each thread, in nanoseconds: time on a processor and time
// spent ready but waiting for one. Counting the second lets a thread starved by a busy host still
// show work.
std::uint64_t threads_scheduled_time(std::span<const int> threads) noexcept {
    std::uint64_t total = 0;
    // The longest path needs 38 bytes: 16 before the id, 11 for a signed 32-bit id, 10 after it
    // and the terminator.
    char path[64];
    for (const int id : threads) {
        std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", id);
        std::FILE* f = std::fopen(path, "r");
        // A thread that has ended has no file any more and adds nothing, so the total over the
        // same ids can fall between two calls.
        if (f == nullptr) continue;
        unsigned long long running = 0, ready = 0;
        if (std::fscanf(f, "%llu %llu", &running, &ready) == 2) total += running + ready;
        std::fclose(f);
    }
    return total;
}

// The steady clock does not jump when the system time is set. Its starting point is arbitrary, so
// only differences between two readings mean anything.
std::chrono::nanoseconds monotonic_now() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

void sleep_monotonic(std::chrono::nanoseconds duration) noexcept {
    if (duration.count() <= 0) return;
    // 1.5 s becomes 1 second and 500,000,000 nanoseconds; the remainder keeps the second field
    // below the 1,000,000,000 that nanosleep refuses. An interrupted nanosleep writes the time
    // left back into ts, which the loop passes in again.
    timespec ts{static_cast<time_t>(duration.count() / 1'000'000'000), static_cast<long>(duration.count() % 1'000'000'000)};
    // A signal cuts the sleep short; the rest is slept again.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

namespace {

// A layer without a device: it offers no instance and no adapter, calls that can report an error
// do so, and the remaining device calls do nothing or return default values. Callers can thus hold
// a layer in every case instead of testing for null.
class UnavailableLayer final : public GpuLayer {
public:
    UnavailableLayer(std::string note, std::optional<std::string> refusal)
        : note_(std::move(note)), refusal_(std::move(refusal)) {}
    std::optional<std::string> start_up_refusal() const override { return refusal_; }
    std::string_view load_note() const override { return note_; }
    std::optional<Instance> create_instance() override { return std::nullopt; }
    std::string requested_backends() const override { return std::string(REQUESTED_BACKENDS); }
    std::string enabled_backends() const override { return "{}"; }
    std::vector<AdapterInfo> enumerate_adapters(Instance) override { return {}; }
    std::optional<Adapter> request_adapter(Instance) override { return std::nullopt; }
    AdapterInfo adapter_info(Adapter) override { return {}; }
    bool adapter_has_mappable_storage(Adapter) override { return false; }
    std::expected<Device, std::string> request_device(Adapter, std::string_view, bool, DeviceEvents) override {
        return std::unexpected(std::string("no adapter"));
    }
    Queue device_queue(Device) override { return {}; }
    Limits device_limits(Device) override { return {}; }
    void destroy_device(Device) override {}
    bool poll(Device, bool) override { return true; }
    std::expected<Buffer, std::string> create_buffer(Device, std::string_view, std::uint64_t, std::uint32_t,
                                                     bool) override {
        return std::unexpected(std::string("no device"));
    }
    void write_buffer(Queue, Buffer, std::uint64_t, std::span<const std::uint8_t>) override {}
    void map_async(Buffer, MapMode, std::uint64_t, std::uint64_t, std::unique_ptr<MapRequest> request) override {
        // The request is answered before map_async returns, on the caller's own thread; dropping
        // it unanswered would leave a waiter with no outcome. The request is owned here and freed
        // on return.
        if (request && request->done) request->done(std::string("no device"));
    }
    std::span<std::uint8_t> mapped_range(Buffer, std::uint64_t, std::uint64_t) override { return {}; }
    void unmap(Buffer) override {}
    void destroy_buffer(Buffer) override {}
    std::expected<ShaderModule, std::string> create_shader_module(Device, std::string_view,
                                                                  std::string_view) override {
        return std::unexpected(std::string("no device"));
    }
    BindGroupLayout create_bind_group_layout(Device, std::string_view, std::span<const BindGroupLayoutEntry>) override {
        return {};
    }
    PipelineLayout create_pipeline_layout(Device, std::string_view, std::span<const BindGroupLayout>) override {
        return {};
    }
    std::expected<ComputePipeline, std::string> create_compute_pipeline(Device, std::string_view, PipelineLayout,
                                                                        ShaderModule) override {
        return std::unexpected(std::string("no device"));
    }
    BindGroup create_bind_group(Device, std::string_view, BindGroupLayout, std::span<const BindGroupEntry>) override {
        return {};
    }
    CommandEncoder create_command_encoder(Device, std::string_view) override { return {}; }
    void clear_buffer(CommandEncoder, Buffer, std::uint64_t, std::uint64_t) override {}
    void copy_buffer(CommandEncoder, Buffer, std::uint64_t, Buffer, std::uint64_t, std::uint64_t) override {}
    ComputePass begin_compute_pass(CommandEncoder, std::string_view) override { return {}; }
    void set_pipeline(ComputePass, ComputePipeline) override {}
    void set_bind_group(ComputePass, std::uint32_t, BindGroup) override {}
    void dispatch(ComputePass, std::uint32_t, std::uint32_t, std::uint32_t) override {}
    void end_compute_pass(ComputePass) override {}
    CommandBuffer finish(CommandEncoder, std::string_view) override { return {}; }
    void submit(Queue, std::span<const CommandBuffer>) override {}
    void release_command_buffer(CommandBuffer) override {}
    void release_shader_module(ShaderModule) override {}
    void release_bind_group_layout(BindGroupLayout) override {}
    void release_pipeline_layout(PipelineLayout) override {}
    void release_compute_pipeline(ComputePipeline) override {}
    void release_bind_group(BindGroup) override {}
    // The clock and the sleep are the real ones, so timed code still works over this layer.
    std::chrono::nanoseconds now() override { return monotonic_now(); }
    void sleep_for(std::chrono::nanoseconds d) override { sleep_monotonic(d); }

private:
    std::string note_;
    std::optional<std::string> refusal_;
};

struct LibraryPath {
    std::mutex mutex;
    std::optional<std::string> path;
    // The path changes only under the interpreter lock, which a fork holds: a child frees the lock
    // of a reader that did not come along.
    forked_child::Renewal renewal{*this, [](LibraryPath& p) noexcept { forked_child::free_lock(p.mutex); }};
};

// Made as the library loads, not behind a function-local static's guard, which a forked child
// would wait on for ever where another thread was making it; never destroyed: read until the end.
LibraryPath& g_library_path = *new LibraryPath;

LibraryPath& library_path() { return g_library_path; }

}  // namespace

// No refusal is set: start-up is not turned away at once but finds no instance, and the note tells
// why.
std::shared_ptr<GpuLayer> make_unavailable_layer(std::string note) {
    return std::make_shared<UnavailableLayer>(std::move(note), std::nullopt);
}

// The counterpart with an empty note: the text is given as the start-up refusal.
std::shared_ptr<GpuLayer> make_refusing_layer(std::string refusal) {
    return std::make_shared<UnavailableLayer>(std::string(), std::move(refusal));
}

// A later call replaces the path, but a layer already made keeps what it was loaded from.
void record_wgpu_library_path(std::string path) {
    LibraryPath& p = library_path();
    std::lock_guard lock(p.mutex);
    p.path = std::move(path);
}

// Returns a copy made under the lock, so the caller can go on reading it while another thread
// records a new path.
std::optional<std::string> recorded_wgpu_library_path() {
    LibraryPath& p = library_path();
    std::lock_guard lock(p.mutex);
    return p.path;
}

// The path stays locked until the returned guard goes. Recording or reading it meanwhile blocks,
// and the thread that holds the guard must do neither.
std::unique_lock<std::mutex> lock_wgpu_library_path_for_testing() { return std::unique_lock(library_path().mutex); }

std::string wgpu_library_in_package(std::string_view package_dir) {
#if defined(__APPLE__)
    constexpr std::string_view file = "libwgpu_native-release.dylib";
#else
    constexpr std::string_view file = "libwgpu_native-release.so";
#endif
    std::string path(package_dir);
    // "/opt/pkg" and "/opt/pkg/" both lead to "/opt/pkg/resources/" and the file name, while an
    // empty directory gives a relative path. Whether the file exists is not checked.
    if (!path.empty() && path.back() != '/') path += '/';
    path += "resources/";
    path += file;
    return path;
}

namespace {

// The fork generation plus one of the process that claimed the runtime's load; 0 before any.
// Claimed before the load, so a child forked while a load was under way refuses too.
std::atomic<std::uint64_t> g_first_load{0};

}  // namespace

// A forked child inherits the value with its parent's memory, so this is true there as well when
// the parent had claimed the load.
bool wgpu_library_load_claimed() noexcept { return g_first_load.load(std::memory_order_acquire) != 0; }

std::shared_ptr<GpuLayer> default_layer() {
    const std::optional<std::string> path = recorded_wgpu_library_path();
    // Checked before the claim, so a process with no path recorded leaves its later children free
    // to load.
    if (!path) return make_unavailable_layer("no GPU runtime library recorded");
    // One is added because generation 0 would otherwise look like the unclaimed value.
    const std::uint64_t here = fork_generation() + 1;
    std::uint64_t first = 0;
    // A failed exchange writes the stored claim into first. A process at generation 0 stores 1;
    // its child at generation 1 arrives with 2, finds 1 and is refused. A second call in the
    // claiming process finds its own 1 and goes on to load.
    if (!g_first_load.compare_exchange_strong(first, here) && first != here) {
        return make_refusing_layer(std::string(PARENT_RUNTIME));
    }
    auto loaded = load_wgpu_layer(*path);
    // The claim is not taken back when the load fails, so children forked afterwards are refused
    // all the same.
    if (!loaded) return make_unavailable_layer("GPU runtime library unusable: " + loaded.error());
    return *std::move(loaded);
}

}  // namespace zarvel::compute::pool_gpu::layer
