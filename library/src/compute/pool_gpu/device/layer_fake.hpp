#pragma once
// The fake GPU layer for host-logic tests: buffers are host arrays, mappings
// complete when the script says, the device is lost when a test says, time is a
// virtual clock that only sleeps move, and every call is logged. It runs no
// shaders: a dispatch is only logged.

#include <map>
#include <mutex>

#include "compute/pool_gpu/device/layer.hpp"

namespace zarvel::compute::pool_gpu::layer {

class FakeLayer final : public GpuLayer {
public:
    // How the next mapping requests complete.
    enum class MapOutcome : std::uint8_t { Success, Error, DropCallback, Never };
    struct MapScript {
        MapOutcome outcome = MapOutcome::Success;
        std::uint32_t polls = 1;  // completes at this many polls after the request
        std::optional<std::chrono::nanoseconds> not_before;  // and not before this clock time
        std::string error = "BufferAsyncError";
    };

    struct FakeBuffer {
        std::string label;
        std::vector<std::uint8_t> bytes;
        std::uint32_t usages = 0;
        bool mapped = false;
        bool destroyed = false;
    };

    FakeLayer();

    // ---- the script (set before the calls they affect) ----
    std::vector<AdapterInfo> adapters;           // default: one CPU adapter
    bool adapter_request_fails = false;          // request_adapter finds none although some are listed
    bool offers_mappable_storage = false;
    std::optional<std::string> device_error;     // request_device fails with this text
    std::optional<std::string> shader_error;     // create_shader_module fails with this text
    std::optional<std::string> pipeline_error;   // create_compute_pipeline fails with this text
    // Making a buffer or bind group of this label runs out of memory: the object is
    // invalid and the error is reported, to the thread's open shortage capture or
    // else to the device (delivered at the next poll).
    std::optional<std::string> out_of_memory_label;
    // Mapping a buffer of this label throws std::bad_alloc, as a host copy of its
    // bytes does when the host has no room for it.
    std::optional<std::string> host_out_of_memory_label;
    // Making a buffer of this label throws std::bad_alloc, as the host memory that
    // goes with it does.
    std::optional<std::string> host_out_of_memory_making_label;
    // A poll throws std::bad_alloc before it delivers anything, as handing on what
    // the runtime reported does when the host has no room for it.
    bool host_out_of_memory_polling = false;
    MapScript map_script;
    std::uint64_t mapped_range_shortfall = 0;  // mapped ranges end this many bytes early
    Limits limits = WEBGPU_DEFAULT_LIMITS;
    // Non-blocking polls that still report submissions in flight (SIZE_MAX: the queue never drains).
    std::size_t busy_polls = 0;
    // The device shows work (`work_done` grows with the clock) until this clock
    // time and stands still after it; none: it cannot tell.
    std::optional<std::chrono::nanoseconds> works_until;

    // Queues a device loss / an uncaptured error for the next poll; either ends submissions.
    void lose_device(LostReason reason, std::string message);
    void raise_uncaptured_error(ErrorKind kind, std::string message);

    // ---- what happened ----
    [[nodiscard]] std::vector<std::string> calls() const;
    [[nodiscard]] std::size_t count(std::string_view call) const;
    // The shader invocations dispatched so far: each dispatch's workgroups times
    // the workgroup its pipeline's text declares.
    [[nodiscard]] std::uint64_t invocations() const;
    [[nodiscard]] std::vector<std::chrono::nanoseconds> sleeps() const;
    [[nodiscard]] std::optional<FakeBuffer> buffer(Buffer b) const;
    [[nodiscard]] std::size_t live_buffer_count() const;
    [[nodiscard]] bool device_destroyed() const;
    [[nodiscard]] std::string last_device_label() const;
    [[nodiscard]] bool last_device_mappable_storage() const;
    void set_clock(std::chrono::nanoseconds t);

    // ---- GpuLayer ----
    std::optional<Instance> create_instance() override;
    std::string requested_backends() const override { return "{empty}"; }
    std::string enabled_backends() const override { return "{empty}"; }
    std::vector<AdapterInfo> enumerate_adapters(Instance instance) override;
    std::optional<Adapter> request_adapter(Instance instance) override;
    AdapterInfo adapter_info(Adapter adapter) override;
    bool adapter_has_mappable_storage(Adapter adapter) override;
    std::expected<Device, std::string> request_device(Adapter adapter, std::string_view label, bool mappable_storage,
                                                      DeviceEvents events) override;
    Queue device_queue(Device device) override;
    Limits device_limits(Device device) override;
    void destroy_device(Device device) override;
    bool poll(Device device, bool wait) override;
    std::expected<Buffer, std::string> create_buffer(Device device, std::string_view label, std::uint64_t size,
                                                     std::uint32_t usages, bool mapped_at_creation) override;
    void write_buffer(Queue queue, Buffer buffer, std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
    void map_async(Buffer buffer, MapMode mode, std::uint64_t offset, std::uint64_t size,
                   std::unique_ptr<MapRequest> request) override;
    std::span<std::uint8_t> mapped_range(Buffer buffer, std::uint64_t offset, std::uint64_t size) override;
    void unmap(Buffer buffer) override;
    void destroy_buffer(Buffer buffer) override;
    std::expected<ShaderModule, std::string> create_shader_module(Device device, std::string_view label,
                                                                  std::string_view wgsl) override;
    BindGroupLayout create_bind_group_layout(Device device, std::string_view label,
                                             std::span<const BindGroupLayoutEntry> entries) override;
    PipelineLayout create_pipeline_layout(Device device, std::string_view label,
                                          std::span<const BindGroupLayout> layouts) override;
    std::expected<ComputePipeline, std::string> create_compute_pipeline(Device device, std::string_view label,
                                                                        PipelineLayout layout,
                                                                        ShaderModule module) override;
    BindGroup create_bind_group(Device device, std::string_view label, BindGroupLayout layout,
                                std::span<const BindGroupEntry> entries) override;
    CommandEncoder create_command_encoder(Device device, std::string_view label) override;
    void clear_buffer(CommandEncoder encoder, Buffer buffer, std::uint64_t offset, std::uint64_t size) override;
    void copy_buffer(CommandEncoder encoder, Buffer source, std::uint64_t source_offset, Buffer destination,
                     std::uint64_t destination_offset, std::uint64_t size) override;
    ComputePass begin_compute_pass(CommandEncoder encoder, std::string_view label) override;
    void set_pipeline(ComputePass pass, ComputePipeline pipeline) override;
    void set_bind_group(ComputePass pass, std::uint32_t index, BindGroup group) override;
    void dispatch(ComputePass pass, std::uint32_t x, std::uint32_t y, std::uint32_t z) override;
    void end_compute_pass(ComputePass pass) override;
    CommandBuffer finish(CommandEncoder encoder, std::string_view label) override;
    void submit(Queue queue, std::span<const CommandBuffer> buffers) override;
    void release_command_buffer(CommandBuffer buffer) override;
    void release_shader_module(ShaderModule module) override;
    void release_bind_group_layout(BindGroupLayout layout) override;
    void release_pipeline_layout(PipelineLayout layout) override;
    void release_compute_pipeline(ComputePipeline pipeline) override;
    void release_bind_group(BindGroup group) override;
    std::optional<std::uint64_t> work_done(Device device) override;
    std::chrono::nanoseconds now() override;
    void sleep_for(std::chrono::nanoseconds duration) override;

private:
    struct PendingMap {
        Buffer buffer{};
        MapScript script;
        std::uint32_t polls_seen = 0;
        MapCallback done;
        bool aborted = false;  // unmapped while pending: its error is still to be delivered
    };
    struct Event {
        bool lost = false;
        LostReason reason = LostReason::Unknown;
        ErrorKind kind = ErrorKind::Unknown;
        std::string message;
    };
    // Encoded commands run at submission, in order, on the host arrays.
    struct Command {
        bool clear = false;
        Buffer source{}, destination{};
        std::uint64_t source_offset = 0, destination_offset = 0, size = 0;
    };

    void log(std::string call);
    void run_out_of_memory_for(std::string_view label);  // under the lock
    // A validation error inside the call, as the runtime reports it (under the lock).
    void report_validation_error(std::string message);
    FakeBuffer* find(Buffer b);

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::chrono::nanoseconds> sleeps_;
    std::chrono::nanoseconds clock_{1'000'000'000};
    std::uint64_t next_id_ = 1;
    // The declared workgroup invocations of each shader module, pipeline and pass (by id).
    std::map<std::uint64_t, std::uint64_t> workgroups_;
    std::uint64_t invocations_ = 0;
    std::map<std::uint64_t, FakeBuffer> buffers_;
    std::map<std::uint64_t, std::vector<Command>> encoders_;
    std::map<std::uint64_t, std::vector<Command>> command_buffers_;
    std::vector<PendingMap> pending_maps_;
    std::vector<Event> events_;
    DeviceEvents device_events_;
    bool destroyed_ = false;
    bool reported_ = false;  // an error or loss was reported: nothing more is submitted
    std::string device_label_;
    bool device_mappable_ = false;
};

}  // namespace zarvel::compute::pool_gpu::layer
