#pragma once
// The GPU compute layer: the small WebGPU surface the GPU back end calls,
// behind one interface with three implementations.
//
// - Unavailable: every acquisition finds no adapter (the production default
//   while no runtime library has been located).
// - Fake: host arrays, scripted mapping and device loss, a virtual clock and a
//   call log, for host-logic tests; it runs no shaders.
// - Wgpu: the WebGPU C API of a runtime library loaded with dlopen on first use.
//
// Handles are opaque numbers, 0 for none. Device callbacks (uncaptured errors,
// device loss, mapping completion) never run inside the call that caused them:
// a layer queues them and delivers them from the next `poll` on the polling
// thread, so they always run under no lock of the caller's.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarvel::compute::pool_gpu::layer {

enum class Instance : std::uint64_t {};
enum class Adapter : std::uint64_t {};
enum class Device : std::uint64_t {};
enum class Queue : std::uint64_t {};
enum class Buffer : std::uint64_t {};
enum class ShaderModule : std::uint64_t {};
enum class BindGroupLayout : std::uint64_t {};
enum class PipelineLayout : std::uint64_t {};
enum class ComputePipeline : std::uint64_t {};
enum class BindGroup : std::uint64_t {};
enum class CommandEncoder : std::uint64_t {};
enum class ComputePass : std::uint64_t {};
enum class CommandBuffer : std::uint64_t {};

enum class DeviceType : std::uint8_t { DiscreteGpu, IntegratedGpu, VirtualGpu, Cpu, Other };
enum class BackendKind : std::uint8_t { Empty, Vulkan, Metal, Dx12, Gl, BrowserWebGpu, Other };

[[nodiscard]] std::string_view device_type_name(DeviceType t) noexcept;
[[nodiscard]] std::string_view backend_kind_name(BackendKind b) noexcept;

// The invocations of one workgroup of a shader text's entry point, as its
// `@workgroup_size` declares them in literals; 0 without such a declaration.
[[nodiscard]] std::uint64_t wgsl_workgroup_invocations(std::string_view wgsl) noexcept;

struct AdapterInfo {
    std::string name;
    std::uint32_t vendor = 0;
    std::uint32_t device = 0;
    DeviceType device_type = DeviceType::Other;
    std::string driver;
    std::string driver_info;
    BackendKind backend = BackendKind::Other;
};
// "AdapterInfo { name: \"…\", vendor: …, device: …, device_type: …, driver: \"…\", driver_info: \"…\", backend: … }"
[[nodiscard]] std::string describe(const AdapterInfo& info);

// Buffer usages, with the WebGPU bit values.
namespace usage {
inline constexpr std::uint32_t MAP_READ = 0x1;
inline constexpr std::uint32_t MAP_WRITE = 0x2;
inline constexpr std::uint32_t COPY_SRC = 0x4;
inline constexpr std::uint32_t COPY_DST = 0x8;
inline constexpr std::uint32_t UNIFORM = 0x40;
inline constexpr std::uint32_t STORAGE = 0x80;
}  // namespace usage

enum class MapMode : std::uint8_t { Read, Write };
enum class BindingKind : std::uint8_t { Uniform, Storage, ReadOnlyStorage };

struct BindGroupLayoutEntry {
    std::uint32_t binding = 0;
    BindingKind kind = BindingKind::Storage;
};

// A buffer binding; a size of 0 binds from the offset to the buffer's end.
struct BindGroupEntry {
    std::uint32_t binding = 0;
    Buffer buffer{};
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// The device limits the back end reads or requests.
struct Limits {
    std::uint64_t max_buffer_size = 0;
    std::uint64_t max_storage_buffer_binding_size = 0;
    std::uint64_t max_uniform_buffer_binding_size = 0;
    std::uint32_t min_uniform_buffer_offset_alignment = 0;
    std::uint32_t min_storage_buffer_offset_alignment = 0;
    std::uint32_t max_storage_buffers_per_shader_stage = 0;
    std::uint32_t max_uniform_buffers_per_shader_stage = 0;
    std::uint32_t max_bind_groups = 0;
    std::uint32_t max_bindings_per_bind_group = 0;
    std::uint32_t max_compute_workgroup_storage_size = 0;
    std::uint32_t max_compute_invocations_per_workgroup = 0;
    std::uint32_t max_compute_workgroup_size_x = 0;
    std::uint32_t max_compute_workgroup_size_y = 0;
    std::uint32_t max_compute_workgroup_size_z = 0;
    std::uint32_t max_compute_workgroups_per_dimension = 0;
    friend bool operator==(const Limits&, const Limits&) = default;
};

// The WebGPU default limits, which every device is requested with.
inline constexpr Limits WEBGPU_DEFAULT_LIMITS{
    .max_buffer_size = 268'435'456,
    .max_storage_buffer_binding_size = 134'217'728,
    .max_uniform_buffer_binding_size = 65'536,
    .min_uniform_buffer_offset_alignment = 256,
    .min_storage_buffer_offset_alignment = 256,
    .max_storage_buffers_per_shader_stage = 8,
    .max_uniform_buffers_per_shader_stage = 12,
    .max_bind_groups = 4,
    .max_bindings_per_bind_group = 1000,
    .max_compute_workgroup_storage_size = 16'384,
    .max_compute_invocations_per_workgroup = 256,
    .max_compute_workgroup_size_x = 256,
    .max_compute_workgroup_size_y = 256,
    .max_compute_workgroup_size_z = 64,
    .max_compute_workgroups_per_dimension = 65'535,
};

enum class ErrorKind : std::uint8_t { Validation, OutOfMemory, Internal, Unknown };
// Whether a device error is the device running short of memory: the runtime
// reports some as out-of-memory errors and others as validation errors whose text
// says so (a buffer, a queue write, a mapping).
[[nodiscard]] bool is_memory_shortage(ErrorKind kind, std::string_view message) noexcept;

// The memory shortages the device reports inside the calls of one thread while a
// capture is open there: a batch opens one, and a shortage is then that batch's
// to meet alone (it runs elsewhere), never the device's failure. Captures nest;
// the innermost open one is the thread's.
class ShortageCapture {
public:
    ShortageCapture() noexcept;
    ~ShortageCapture();
    ShortageCapture(const ShortageCapture&) = delete;
    ShortageCapture& operator=(const ShortageCapture&) = delete;
    // The first shortage met, if any.
    [[nodiscard]] const std::optional<std::string>& shortage() const noexcept { return shortage_; }

private:
    friend bool capture_device_error(ErrorKind, std::string_view) noexcept;
    friend const std::optional<std::string>* captured_shortage() noexcept;
    ShortageCapture* outer_;
    std::optional<std::string> shortage_;
};

// Offers an error the device reported inside a call of this thread (the runtime's
// error callback runs inside the call that caused it) to the thread's open
// capture, which keeps a memory shortage and any error after one (an object made
// from one that could not be made); true when kept. A layer reports to the
// device's health only what no capture keeps.
[[nodiscard]] bool capture_device_error(ErrorKind kind, std::string_view message) noexcept;
// The shortage the thread's open capture met; null when none (or none open).
[[nodiscard]] const std::optional<std::string>* captured_shortage() noexcept;

enum class LostReason : std::uint8_t { Destroyed, Unknown };
// "Destroyed", "Unknown".
[[nodiscard]] std::string_view lost_reason_name(LostReason r) noexcept;

// The two device callbacks, installed when the device is requested and run
// only from `poll`. One that fails for want of memory (its exception goes on to
// the poll's caller) is run again with the same report at the next poll.
struct DeviceEvents {
    std::function<void(ErrorKind, std::string_view message)> uncaptured_error;
    std::function<void(LostReason, std::string_view message)> lost;
};

// The outcome of a mapping request: nothing on success, else the layer's debug
// text of the mapping error. A layer may also drop the callback uncalled (the
// buffer went away, or the request was never made): the waiter then sees its
// channel closed. A callback that fails for want of memory is called again with
// the same outcome at the next poll.
using MapCallback = std::function<void(std::optional<std::string> error)>;

// A mapping request's record, holding its callback, made before the mapping is
// asked for: making it is the one step of a mapping that may fail for want of
// memory, so a caller that may not fail once its work is submitted makes it
// first. A layer takes only the records it made itself (`prepare_map`).
class MapRequest {
public:
    explicit MapRequest(MapCallback d) noexcept : done(std::move(d)) {}
    virtual ~MapRequest() = default;
    MapRequest(const MapRequest&) = delete;
    MapRequest& operator=(const MapRequest&) = delete;

    MapCallback done;
};

// The back ends an instance is asked for: only the platform's own, since probing
// the others (a GL driver) can end the process.
#if defined(__APPLE__)
inline constexpr std::string_view REQUESTED_BACKENDS = "{metal}";
#elif defined(_WIN32)
inline constexpr std::string_view REQUESTED_BACKENDS = "{vulkan, dx12}";
#else
inline constexpr std::string_view REQUESTED_BACKENDS = "{vulkan}";
#endif

class GpuLayer {
public:
    virtual ~GpuLayer() = default;

    // Why no device may be started through this layer now, asked before the
    // instance is made; none when one may.
    [[nodiscard]] virtual std::optional<std::string> start_up_refusal() const { return std::nullopt; }

    // ---- instance and adapters ----
    // The instance with the layer's own default options; none when the layer has
    // no runtime (then there are no adapters).
    [[nodiscard]] virtual std::optional<Instance> create_instance() = 0;
    // The back-end sets of the "adapter not available" message: what the instance
    // was asked to use and what this layer can run.
    [[nodiscard]] virtual std::string requested_backends() const = 0;
    [[nodiscard]] virtual std::string enabled_backends() const = 0;
    [[nodiscard]] virtual std::vector<AdapterInfo> enumerate_adapters(Instance instance) = 0;
    // High-performance preference, no surface, no forced fallback adapter.
    [[nodiscard]] virtual std::optional<Adapter> request_adapter(Instance instance) = 0;
    [[nodiscard]] virtual AdapterInfo adapter_info(Adapter adapter) = 0;
    // Whether the adapter offers the optional feature that lets storage buffers be mapped.
    [[nodiscard]] virtual bool adapter_has_mappable_storage(Adapter adapter) = 0;

    // ---- device ----
    // The device with the label, the mappable-storage feature when asked, and the
    // WebGPU default limits; the error is the layer's text.
    [[nodiscard]] virtual std::expected<Device, std::string> request_device(Adapter adapter, std::string_view label,
                                                                            bool mappable_storage,
                                                                            DeviceEvents events) = 0;
    [[nodiscard]] virtual Queue device_queue(Device device) = 0;
    [[nodiscard]] virtual Limits device_limits(Device device) = 0;
    virtual void destroy_device(Device device) = 0;
    // Processes finished work and delivers queued callbacks. `wait` blocks until
    // every submission has completed. True when no submission is left in flight.
    virtual bool poll(Device device, bool wait) = 0;

    // ---- buffers ----
    [[nodiscard]] virtual std::expected<Buffer, std::string> create_buffer(Device device, std::string_view label,
                                                                           std::uint64_t size, std::uint32_t usages,
                                                                           bool mapped_at_creation) = 0;
    virtual void write_buffer(Queue queue, Buffer buffer, std::uint64_t offset,
                              std::span<const std::uint8_t> bytes) = 0;
    // The record of a mapping request whose outcome goes to `done`.
    [[nodiscard]] virtual std::unique_ptr<MapRequest> prepare_map(MapCallback done) {
        return std::make_unique<MapRequest>(std::move(done));
    }
    // Asks for the mapping of [offset, offset + size) of the buffer; the request
    // comes from this layer's `prepare_map`. The product's layers allocate nothing
    // here.
    virtual void map_async(Buffer buffer, MapMode mode, std::uint64_t offset, std::uint64_t size,
                           std::unique_ptr<MapRequest> request) = 0;
    // The mapped bytes, or an empty span when the range is not mapped.
    [[nodiscard]] virtual std::span<std::uint8_t> mapped_range(Buffer buffer, std::uint64_t offset,
                                                               std::uint64_t size) = 0;
    virtual void unmap(Buffer buffer) = 0;
    // Destroys the buffer's storage and releases the handle.
    virtual void destroy_buffer(Buffer buffer) = 0;

    // ---- shaders and pipelines ----
    // Compiles WGSL inside a validation error scope; the error is the scope's text.
    [[nodiscard]] virtual std::expected<ShaderModule, std::string> create_shader_module(Device device,
                                                                                        std::string_view label,
                                                                                        std::string_view wgsl) = 0;
    [[nodiscard]] virtual BindGroupLayout create_bind_group_layout(Device device, std::string_view label,
                                                                   std::span<const BindGroupLayoutEntry> entries) = 0;
    [[nodiscard]] virtual PipelineLayout create_pipeline_layout(Device device, std::string_view label,
                                                                std::span<const BindGroupLayout> layouts) = 0;
    // Entry point `main`, inside a validation error scope; the error is the scope's text.
    [[nodiscard]] virtual std::expected<ComputePipeline, std::string> create_compute_pipeline(
        Device device, std::string_view label, PipelineLayout layout, ShaderModule module) = 0;
    [[nodiscard]] virtual BindGroup create_bind_group(Device device, std::string_view label, BindGroupLayout layout,
                                                      std::span<const BindGroupEntry> entries) = 0;

    // ---- commands ----
    [[nodiscard]] virtual CommandEncoder create_command_encoder(Device device, std::string_view label) = 0;
    virtual void clear_buffer(CommandEncoder encoder, Buffer buffer, std::uint64_t offset, std::uint64_t size) = 0;
    virtual void copy_buffer(CommandEncoder encoder, Buffer source, std::uint64_t source_offset, Buffer destination,
                             std::uint64_t destination_offset, std::uint64_t size) = 0;
    [[nodiscard]] virtual ComputePass begin_compute_pass(CommandEncoder encoder, std::string_view label) = 0;
    virtual void set_pipeline(ComputePass pass, ComputePipeline pipeline) = 0;
    virtual void set_bind_group(ComputePass pass, std::uint32_t index, BindGroup group) = 0;
    virtual void dispatch(ComputePass pass, std::uint32_t x, std::uint32_t y, std::uint32_t z) = 0;
    // Ends the pass and releases it.
    virtual void end_compute_pass(ComputePass pass) = 0;
    // Finishes the encoder (released) into a command buffer.
    [[nodiscard]] virtual CommandBuffer finish(CommandEncoder encoder, std::string_view label) = 0;
    // Submits and releases the command buffers. A device that has reported an
    // error or its loss (delivered yet or not) is given nothing more to run: an
    // object whose creation failed may be in the buffers, and the runtime ends
    // the process on a submission it cannot validate. They are released unsubmitted.
    virtual void submit(Queue queue, std::span<const CommandBuffer> buffers) = 0;
    // Releases a command buffer never submitted, and what its commands hold.
    virtual void release_command_buffer(CommandBuffer buffer) = 0;

    // ---- releases ----
    virtual void release_shader_module(ShaderModule module) = 0;
    virtual void release_bind_group_layout(BindGroupLayout layout) = 0;
    virtual void release_pipeline_layout(PipelineLayout layout) = 0;
    virtual void release_compute_pipeline(ComputePipeline pipeline) = 0;
    virtual void release_bind_group(BindGroup group) = 0;

    // Why this layer has no runtime (added to the start-up warning); empty when
    // it has one.
    [[nodiscard]] virtual std::string_view load_note() const { return {}; }

    // How much the device has worked so far, in a unit of the layer's own: a figure
    // that grows while the device runs (or waits for a processor to run) the work
    // it was given, and stands still once it has stopped. None where the layer
    // cannot tell; the bounded waits then go by the clock alone.
    [[nodiscard]] virtual std::optional<std::uint64_t> work_done(Device) { return std::nullopt; }

    // ---- the clock of the bounded waits ----
    [[nodiscard]] virtual std::chrono::nanoseconds now() = 0;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// How many forks separate this process from the one that loaded us (counted by
// a fork handler in each child). A device belongs to the generation that started
// it: a forked child has none of its runtime's threads, so it never calls into a
// device of an earlier generation, not even to release it.
[[nodiscard]] std::uint64_t fork_generation() noexcept;

// Counts bytes a real layer moved between the host and a device (written into a buffer, or
// handed out as a mapped range), so that a test can tell what a call moved (`testing::device_bytes`).
void count_device_bytes(std::uint64_t bytes) noexcept;

namespace testing {
// Bytes moved between the host and a device so far in this process (`count_device_bytes`).
[[nodiscard]] std::uint64_t device_bytes() noexcept;

// Test only: a hook every call into a runtime runs once its door has let it in,
// before the runtime is called (one that sleeps holds device calls open, so that
// an exit finds them under way). Returns the hook it replaces; null for none.
using RuntimeCallHook = void (*)() noexcept;
RuntimeCallHook set_runtime_call_hook(RuntimeCallHook hook) noexcept;
void run_runtime_call_hook() noexcept;
}  // namespace testing

// The threads of this process, by id; empty where they cannot be listed.
[[nodiscard]] std::vector<int> process_threads();
// The nanoseconds `threads` have spent on a processor or ready for one, summed;
// a thread that has ended counts nothing.
[[nodiscard]] std::uint64_t threads_scheduled_time(std::span<const int> threads) noexcept;

// The monotonic clock and a sleep that resumes after a signal, for real layers.
[[nodiscard]] std::chrono::nanoseconds monotonic_now() noexcept;
void sleep_monotonic(std::chrono::nanoseconds duration) noexcept;

// A layer that finds no adapter; `note` says why there is no runtime.
[[nodiscard]] std::shared_ptr<GpuLayer> make_unavailable_layer(std::string note = {});
// A layer without a runtime that refuses every start-up with `refusal`.
[[nodiscard]] std::shared_ptr<GpuLayer> make_refusing_layer(std::string refusal);

// ---- the runtime library ----

// Records where the runtime library lives (Python does so when "gpu" is
// enabled); the first device acquisition after it loads that file. A later call
// replaces a path that has not been loaded yet.
void record_wgpu_library_path(std::string path);
[[nodiscard]] std::optional<std::string> recorded_wgpu_library_path();
// Whether this process or its parent began to load the runtime: a path recorded after that is
// never loaded.
[[nodiscard]] bool wgpu_library_load_claimed() noexcept;
// Test only: holds the recorded path's lock, as a reader does.
[[nodiscard]] std::unique_lock<std::mutex> lock_wgpu_library_path_for_testing();

// The runtime library inside the installed `wgpu` Python package's folder.
[[nodiscard]] std::string wgpu_library_in_package(std::string_view package_dir);

// A layer over the runtime library at `path`, or the reason it cannot be used
// (missing file, missing symbols, a version whose ABI we do not know).
[[nodiscard]] std::expected<std::shared_ptr<GpuLayer>, std::string> load_wgpu_layer(const std::string& path);

// Why a process refuses a runtime an earlier fork generation loaded: the runtime
// and its drivers keep state, threads and exit handlers that do not survive a
// fork (a child's exit could wait for ever on a thread it does not have).
inline constexpr std::string_view PARENT_RUNTIME = "GPU runtime loaded by the parent process";

// The layer of the process's device: the runtime library at the recorded path
// when it loads, else the unavailable layer noting why. A forked child whose
// parent (or an earlier ancestor) tried to load the runtime gets a layer that
// refuses every start-up with PARENT_RUNTIME.
[[nodiscard]] std::shared_ptr<GpuLayer> default_layer();

}  // namespace zarvel::compute::pool_gpu::layer
