// The fake GPU layer (see layer_fake.hpp).

#include "compute/pool_gpu/device/layer_fake.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace zarvel::compute::pool_gpu::layer {

namespace {
// Unwraps an opaque handle into the number used as key in the fake's maps. Handles other than the
// adapter's take their number from the shared counter `next_id_`, so a module, a pipeline and a
// pass can sit in the same map without clashing.
template <class H>
std::uint64_t raw(H h) {
    return static_cast<std::uint64_t>(h);
}
}  // namespace

// Starts with one adapter, so a plain fake gets through acquisition. The list is read on each
// call, so clearing it before a request makes the layer behave as one without adapters.
FakeLayer::FakeLayer() {
    adapters.push_back(AdapterInfo{.name = "fake adapter",
                                   .vendor = 0,
                                   .device = 0,
                                   .device_type = DeviceType::Cpu,
                                   .driver = "fake",
                                   .driver_info = "host arrays",
                                   .backend = BackendKind::Empty});
}

// Appends without locking: the caller already holds `mutex_`, so the order of the log is the order
// in which calls took the lock.
void FakeLayer::log(std::string call) { calls_.push_back(std::move(call)); }

// Scripts a device shortage for the object with the chosen label. It returns normally, so the
// caller still makes the object and hands out a handle; the shortage shows only through the
// capture or a queued event. Called with `mutex_` held.
void FakeLayer::run_out_of_memory_for(std::string_view label) {
    if (!out_of_memory_label || *out_of_memory_label != label) return;
    // As the runtime does, inside the call: a batch's capture keeps it.
    if (capture_device_error(ErrorKind::OutOfMemory, "Not enough memory left.")) {
        log("shortage captured");
        return;
    }
    // Set at once, while the event waits for the next `poll`: a `submit` in between is already
    // dropped.
    reported_ = true;
    events_.push_back(Event{.lost = false, .kind = ErrorKind::OutOfMemory, .message = "Not enough memory left."});
}

// Sends a misuse error the way a runtime would: to the thread's open capture if it keeps it, else
// to the event queue. A capture keeps a plain validation error only after a shortage, so without
// one this marks the device as failed. Called with `mutex_` held.
void FakeLayer::report_validation_error(std::string message) {
    if (capture_device_error(ErrorKind::Validation, message)) {
        log("error captured");
        return;
    }
    reported_ = true;
    // The move comes last because the capture above still had to read the text.
    events_.push_back(Event{.lost = false, .kind = ErrorKind::Validation, .message = std::move(message)});
}

// Looks up a buffer that can still be used: null both for an unknown handle and for a destroyed
// one, whose record stays in the map. The pointer is used under `mutex_`, which the caller holds.
FakeLayer::FakeBuffer* FakeLayer::find(Buffer b) {
    auto it = buffers_.find(raw(b));
    return it == buffers_.end() || it->second.destroyed ? nullptr : &it->second;
}

// Queues a loss for the next `poll` and stops later submissions at once. It leaves `destroyed_`
// alone, so `device_destroyed` tells only of an explicit `destroy_device`.
void FakeLayer::lose_device(LostReason reason, std::string message) {
    std::lock_guard lock(mutex_);
    reported_ = true;
    events_.push_back(Event{.lost = true, .reason = reason, .message = std::move(message)});
}

// Queues the error directly, without offering it to a capture, unlike the errors the fake's own
// calls report. It therefore reaches the device's handler even while a batch has a capture open.
void FakeLayer::raise_uncaptured_error(ErrorKind kind, std::string message) {
    std::lock_guard lock(mutex_);
    reported_ = true;
    events_.push_back(Event{.lost = false, .kind = kind, .message = std::move(message)});
}

std::vector<std::string> FakeLayer::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// Counts entries equal to the whole text. Calls logged with a label need it too: after
// `create_buffer a`, counting `create_buffer` gives 0 and counting `create_buffer a` gives 1.
std::size_t FakeLayer::count(std::string_view call) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
}

std::vector<std::chrono::nanoseconds> FakeLayer::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

// Returns a copy taken under the lock, so later device calls do not change it. A destroyed buffer
// is still found, with its label and `destroyed` set but its bytes gone; none means the handle was
// never a buffer.
std::optional<FakeLayer::FakeBuffer> FakeLayer::buffer(Buffer b) const {
    std::lock_guard lock(mutex_);
    auto it = buffers_.find(raw(b));
    if (it == buffers_.end()) return std::nullopt;
    return it->second;
}

// Destroyed buffers keep their records, so the map's size would count them too; only those not yet
// destroyed are counted here.
std::size_t FakeLayer::live_buffer_count() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(buffers_.begin(), buffers_.end(), [](const auto& b) { return !b.second.destroyed; }));
}

bool FakeLayer::device_destroyed() const {
    std::lock_guard lock(mutex_);
    return destroyed_;
}

std::string FakeLayer::last_device_label() const {
    std::lock_guard lock(mutex_);
    return device_label_;
}

bool FakeLayer::last_device_mappable_storage() const {
    std::lock_guard lock(mutex_);
    return device_mappable_;
}

// Sets the virtual time directly, backwards too, and records no sleep. It can make a mapping's
// `not_before` come due at the next `poll`.
void FakeLayer::set_clock(std::chrono::nanoseconds t) {
    std::lock_guard lock(mutex_);
    clock_ = t;
}

std::optional<Instance> FakeLayer::create_instance() {
    std::lock_guard lock(mutex_);
    log("create_instance");
    return Instance{next_id_++};
}

std::vector<AdapterInfo> FakeLayer::enumerate_adapters(Instance) {
    std::lock_guard lock(mutex_);
    log("enumerate_adapters");
    return adapters;
}

std::optional<Adapter> FakeLayer::request_adapter(Instance) {
    std::lock_guard lock(mutex_);
    log("request_adapter");
    if (adapters.empty() || adapter_request_fails) return std::nullopt;
    // Handle 1 stands for the first entry of `adapters`; `adapter_info` subtracts one to get the
    // index.
    return Adapter{1};
}

AdapterInfo FakeLayer::adapter_info(Adapter a) {
    std::lock_guard lock(mutex_);
    log("adapter_info");
    // Handle 1 gives index 0. Handle 0 wraps to the largest value, fails the bounds test below and
    // yields an empty description.
    const std::size_t i = static_cast<std::size_t>(raw(a)) - 1;
    return i < adapters.size() ? adapters[i] : AdapterInfo{};
}

bool FakeLayer::adapter_has_mappable_storage(Adapter) {
    std::lock_guard lock(mutex_);
    log("adapter_has_mappable_storage");
    return offers_mappable_storage;
}

std::expected<Device, std::string> FakeLayer::request_device(Adapter, std::string_view label, bool mappable_storage,
                                                             DeviceEvents events) {
    std::lock_guard lock(mutex_);
    log("request_device");
    // Recorded before the scripted failure, so a test can see what was asked for even when the
    // request is refused. The callbacks are kept only on success.
    device_label_ = std::string(label);
    device_mappable_ = mappable_storage;
    if (device_error) return std::unexpected(*device_error);
    device_events_ = std::move(events);
    return Device{next_id_++};
}

Queue FakeLayer::device_queue(Device) {
    std::lock_guard lock(mutex_);
    return Queue{next_id_++};
}

Limits FakeLayer::device_limits(Device) {
    std::lock_guard lock(mutex_);
    return limits;
}

// Queues the loss callback as a real device would, with the reason `Destroyed`, for a later `poll`
// to deliver. A second call is logged but queues nothing, so the loss is reported once.
void FakeLayer::destroy_device(Device) {
    std::lock_guard lock(mutex_);
    log("destroy_device");
    if (destroyed_) return;
    destroyed_ = true;
    reported_ = true;
    events_.push_back(Event{.lost = true, .reason = LostReason::Destroyed, .message = "Device destroyed"});
}

// Delivers what earlier calls queued: under the lock it takes the events and the mappings that are
// due, then releases the lock and runs the callbacks, device events first and mapping outcomes
// after. The result comes from `busy_polls`, not from the mappings still pending.
bool FakeLayer::poll(Device, bool wait) {
    // Thrown before anything is taken from the queues, so events and mappings wait intact for a
    // later poll.
    if (host_out_of_memory_polling) throw std::bad_alloc();
    std::vector<Event> events;
    // The two optionals separate three outcomes: outer empty means the callback is dropped
    // uncalled, inner empty means success, and an inner string is the mapping error.
    std::vector<std::pair<MapCallback, std::optional<std::optional<std::string>>>> finished;
    DeviceEvents handlers;
    {
        std::lock_guard lock(mutex_);
        log(wait ? "poll_wait" : "poll");
        events.swap(events_);
        // Copied, not moved: the handlers stay installed for later polls while this call uses its
        // own copy without the lock.
        handlers = device_events_;
        auto it = pending_maps_.begin();
        while (it != pending_maps_.end()) {
            ++it->polls_seen;
            // With `polls` at 2, the first plain poll sees 1 and leaves the mapping, and the
            // second delivers it. A waiting poll skips that count but not `not_before`, so a
            // mapping can stay pending even through a wait. `Never` stays pending until `unmap`
            // replaces its script.
            const bool due = it->script.outcome != MapOutcome::Never &&
                             (wait || it->polls_seen >= it->script.polls) &&
                             (!it->script.not_before || clock_ >= *it->script.not_before);
            if (!due) {
                ++it;
                continue;
            }
            switch (it->script.outcome) {
                case MapOutcome::Success:
                    // The buffer becomes mapped here, before its callback runs, so the callback
                    // can already ask for the mapped range. One destroyed since the request is not
                    // found, and its callback still reports success.
                    if (FakeBuffer* b = find(it->buffer)) b->mapped = true;
                    // The explicit inner optional matters: a bare `nullopt` would empty the outer
                    // one and turn success into a dropped callback.
                    finished.emplace_back(std::move(it->done), std::optional<std::string>());
                    break;
                case MapOutcome::Error:
                    finished.emplace_back(std::move(it->done), std::optional<std::string>(it->script.error));
                    break;
                case MapOutcome::DropCallback:
                case MapOutcome::Never:
                    finished.emplace_back(std::move(it->done), std::nullopt);
                    break;
            }
            it = pending_maps_.erase(it);
        }
    }
    // Callbacks run outside the fake's lock, as a real layer runs them.
    for (const Event& e : events) {
        if (e.lost) {
            if (handlers.lost) handlers.lost(e.reason, e.message);
        } else if (handlers.uncaptured_error) {
            handlers.uncaptured_error(e.kind, e.message);
        }
    }
    for (auto& [done, outcome] : finished) {
        if (outcome && done) done(std::move(*outcome));
        // A dropped callback is destroyed uncalled here.
        done = nullptr;
    }
    std::lock_guard lock(mutex_);
    // With `busy_polls` at 2, two plain polls report work in flight and the third reports none.
    // `SIZE_MAX` is not counted down, so the device stays busy for every plain poll; a waiting
    // poll returns true regardless and uses up no count.
    if (wait || busy_polls == 0) return true;
    if (busy_polls != SIZE_MAX) --busy_polls;
    return false;
}

std::expected<Buffer, std::string> FakeLayer::create_buffer(Device, std::string_view label, std::uint64_t size,
                                                            std::uint32_t usages, bool mapped_at_creation) {
    std::lock_guard lock(mutex_);
    log("create_buffer " + std::string(label));
    // Host memory failure, as opposed to the device shortage below: it throws before a handle is
    // taken or a record made, so no buffer is left behind. The call is already in the log.
    if (host_out_of_memory_making_label && label == *host_out_of_memory_making_label) throw std::bad_alloc();
    run_out_of_memory_for(label);
    const std::uint64_t id = next_id_++;
    // The bytes start at zero, since the vector value-initialises them. A buffer mapped at
    // creation can be written through `mapped_range` without any `map_async`.
    buffers_[id] = FakeBuffer{.label = std::string(label),
                              .bytes = std::vector<std::uint8_t>(static_cast<std::size_t>(size)),
                              .usages = usages,
                              .mapped = mapped_at_creation,
                              .destroyed = false};
    return Buffer{id};
}

void FakeLayer::write_buffer(Queue, Buffer buffer, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    log("write_buffer");
    FakeBuffer* b = find(buffer);
    // Comparing against the space left avoids an `offset + size` that could overflow. For 16 bytes
    // and offset 12, 4 bytes fit and 8 are ignored without an error.
    if (b == nullptr || offset > b->bytes.size() || bytes.size() > b->bytes.size() - offset) return;
    std::copy(bytes.begin(), bytes.end(), b->bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Queues the request with the script in force now, so changing `map_script` later does not affect
// it; nothing completes before a `poll`. The range is ignored: success maps the whole buffer.
void FakeLayer::map_async(Buffer buffer, MapMode mode, std::uint64_t, std::uint64_t,
                          std::unique_ptr<MapRequest> request) {
    std::lock_guard lock(mutex_);
    log(mode == MapMode::Read ? "map_async read" : "map_async write");
    MapScript script = map_script;
    // As the runtime: a buffer mapped, or with a mapping pending, is not mapped again.
    const FakeBuffer* b = find(buffer);
    // An aborted request does not count as pending, so a buffer can be mapped again right after
    // `unmap`, before the poll that delivers the abort.
    if ((b != nullptr && b->mapped) ||
        std::ranges::any_of(pending_maps_, [&](const PendingMap& m) { return m.buffer == buffer && !m.aborted; })) {
        report_validation_error("Buffer is already mapped");
        // The refused request still gets an answer: besides the device error, its own callback
        // receives this text at the next poll, whatever the test's script says.
        script = MapScript{
            .outcome = MapOutcome::Error, .polls = 1, .not_before = std::nullopt, .error = "MapAlreadyPending"};
    }
    pending_maps_.push_back(
        PendingMap{.buffer = buffer, .script = script, .polls_seen = 0, .done = std::move(request->done)});
}

// The span points straight into the fake's bytes, so writes through it change the buffer at once.
// It must not be used after `destroy_buffer`, which clears those bytes.
std::span<std::uint8_t> FakeLayer::mapped_range(Buffer buffer, std::uint64_t offset, std::uint64_t size) {
    std::lock_guard lock(mutex_);
    log("mapped_range");
    FakeBuffer* b = find(buffer);
    if (b == nullptr || !b->mapped || offset > b->bytes.size() || size > b->bytes.size() - offset) return {};
    if (host_out_of_memory_label && b->label == *host_out_of_memory_label) throw std::bad_alloc();
    // Scripts a mapping shorter than asked for. The `min` keeps the subtraction from wrapping:
    // with a shortfall of 4, a size of 16 becomes 12 and a size of 3 becomes 0.
    size -= std::min(size, mapped_range_shortfall);
    return std::span(b->bytes).subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
}

void FakeLayer::unmap(Buffer buffer) {
    std::lock_guard lock(mutex_);
    log("unmap");
    FakeBuffer* b = find(buffer);
    if (b == nullptr) return;
    // As the runtime: a pending mapping is aborted, and unmapping a buffer that is
    // neither mapped nor being mapped is a device error.
    const auto pending =
        std::ranges::find_if(pending_maps_, [&](const PendingMap& m) { return m.buffer == buffer && !m.aborted; });
    if (pending != pending_maps_.end()) {
        // The request stays queued with a new script, so its callback runs from the next `poll`,
        // not from inside this call. Zero polls and no `not_before` make it due there even if the
        // test had scripted `Never`.
        pending->script =
            MapScript{.outcome = MapOutcome::Error, .polls = 0, .not_before = std::nullopt, .error = "Aborted"};
        pending->aborted = true;
    } else if (!b->mapped) {
        report_validation_error("Buffer is not mapped");
    }
    b->mapped = false;
}

// Keeps the record so that tests can still inspect the buffer, but `find` no longer returns it:
// later writes, mappings and copies skip it. A second call only adds to the log.
void FakeLayer::destroy_buffer(Buffer buffer) {
    std::lock_guard lock(mutex_);
    log("destroy_buffer");
    if (FakeBuffer* b = find(buffer)) {
        b->destroyed = true;
        b->bytes.clear();
    }
}

std::expected<ShaderModule, std::string> FakeLayer::create_shader_module(Device, std::string_view label,
                                                                         std::string_view wgsl) {
    std::lock_guard lock(mutex_);
    log("create_shader_module " + std::string(label));
    if (shader_error) return std::unexpected(*shader_error);
    const std::uint64_t id = next_id_++;
    // Starts the chain by which invocations are counted: the figure is copied from module to
    // pipeline to pass, and `dispatch` multiplies by it. Text without a literal workgroup size
    // gives 0.
    workgroups_[id] = wgsl_workgroup_invocations(wgsl);
    return ShaderModule{id};
}

BindGroupLayout FakeLayer::create_bind_group_layout(Device, std::string_view, std::span<const BindGroupLayoutEntry>) {
    std::lock_guard lock(mutex_);
    log("create_bind_group_layout");
    return BindGroupLayout{next_id_++};
}

PipelineLayout FakeLayer::create_pipeline_layout(Device, std::string_view, std::span<const BindGroupLayout>) {
    std::lock_guard lock(mutex_);
    log("create_pipeline_layout");
    return PipelineLayout{next_id_++};
}

std::expected<ComputePipeline, std::string> FakeLayer::create_compute_pipeline(Device, std::string_view,
                                                                               PipelineLayout, ShaderModule module) {
    std::lock_guard lock(mutex_);
    log("create_compute_pipeline");
    if (pipeline_error) return std::unexpected(*pipeline_error);
    const std::uint64_t id = next_id_++;
    workgroups_[id] = workgroups_[raw(module)];
    return ComputePipeline{id};
}

BindGroup FakeLayer::create_bind_group(Device, std::string_view label, BindGroupLayout,
                                       std::span<const BindGroupEntry>) {
    std::lock_guard lock(mutex_);
    log("create_bind_group");
    // The bind group shares the label script with buffers, so a shortage can be placed at this
    // step too; the handle is returned either way.
    run_out_of_memory_for(label);
    return BindGroup{next_id_++};
}

CommandEncoder FakeLayer::create_command_encoder(Device, std::string_view label) {
    std::lock_guard lock(mutex_);
    log("create_command_encoder " + std::string(label));
    const std::uint64_t id = next_id_++;
    // Naming the key is enough to create the empty command list that clears and copies append to.
    encoders_[id];
    return CommandEncoder{id};
}

void FakeLayer::clear_buffer(CommandEncoder encoder, Buffer buffer, std::uint64_t offset, std::uint64_t size) {
    std::lock_guard lock(mutex_);
    log("clear_buffer");
    // Only recorded: ranges are checked and bytes changed in `submit`, against the buffers as they
    // are then.
    encoders_[raw(encoder)].push_back(Command{.clear = true, .destination = buffer, .destination_offset = offset,
                                              .size = size});
}

void FakeLayer::copy_buffer(CommandEncoder encoder, Buffer source, std::uint64_t source_offset, Buffer destination,
                            std::uint64_t destination_offset, std::uint64_t size) {
    std::lock_guard lock(mutex_);
    log("copy_buffer");
    encoders_[raw(encoder)].push_back(Command{.clear = false,
                                              .source = source,
                                              .destination = destination,
                                              .source_offset = source_offset,
                                              .destination_offset = destination_offset,
                                              .size = size});
}

// The encoder gets no command for the pass, because no shader runs: a pass leaves only log entries
// and the invocation count.
ComputePass FakeLayer::begin_compute_pass(CommandEncoder, std::string_view label) {
    std::lock_guard lock(mutex_);
    log("begin_compute_pass " + std::string(label));
    return ComputePass{next_id_++};
}

void FakeLayer::set_pipeline(ComputePass pass, ComputePipeline pipeline) {
    std::lock_guard lock(mutex_);
    log("set_pipeline");
    workgroups_[raw(pass)] = workgroups_[raw(pipeline)];
}

void FakeLayer::set_bind_group(ComputePass, std::uint32_t index, BindGroup) {
    std::lock_guard lock(mutex_);
    log("set_bind_group " + std::to_string(index));
}

void FakeLayer::dispatch(ComputePass pass, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    std::lock_guard lock(mutex_);
    log("dispatch " + std::to_string(x) + "x" + std::to_string(y) + "x" + std::to_string(z));
    // Widening `x` first makes the whole product 64 bits. A 4x2x1 dispatch of a 64-invocation
    // workgroup adds 512; a pass with no pipeline set adds 0. Counted here, so work whose
    // submission is later dropped is included.
    invocations_ += std::uint64_t{x} * y * z * workgroups_[raw(pass)];
}

std::uint64_t FakeLayer::invocations() const {
    std::lock_guard lock(mutex_);
    return invocations_;
}

void FakeLayer::end_compute_pass(ComputePass) {
    std::lock_guard lock(mutex_);
    log("end_compute_pass");
}

CommandBuffer FakeLayer::finish(CommandEncoder encoder, std::string_view) {
    std::lock_guard lock(mutex_);
    log("finish");
    const std::uint64_t id = next_id_++;
    // Moves the recorded commands out and then drops the encoder's entry, so the commands now
    // belong to the command buffer alone.
    command_buffers_[id] = std::move(encoders_[raw(encoder)]);
    encoders_.erase(raw(encoder));
    return CommandBuffer{id};
}

void FakeLayer::release_command_buffer(CommandBuffer buffer) {
    std::lock_guard lock(mutex_);
    log("release_command_buffer");
    command_buffers_.erase(raw(buffer));
}

// Runs the recorded clears and copies on the host arrays before returning, in the order recorded,
// so their results are there without a poll. The command buffers are released whether they ran or
// not.
void FakeLayer::submit(Queue, std::span<const CommandBuffer> buffers) {
    std::lock_guard lock(mutex_);
    // Two reasons to run nothing: an error or loss already reported, even if not delivered, or a
    // shortage held by this thread's open capture. The second lasts only as long as that capture,
    // so later batches can still run.
    if (reported_ || captured_shortage() != nullptr) {
        log("submit dropped");
        for (CommandBuffer cb : buffers) command_buffers_.erase(raw(cb));
        return;
    }
    log("submit");
    for (CommandBuffer cb : buffers) {
        auto it = command_buffers_.find(raw(cb));
        // A handle already released or submitted, or listed twice in one call, is skipped.
        if (it == command_buffers_.end()) continue;
        for (const Command& c : it->second) {
            FakeBuffer* dst = find(c.destination);
            // A command whose destination is gone or whose range does not fit is skipped whole,
            // with no error, and the rest still run.
            if (dst == nullptr || c.destination_offset > dst->bytes.size() ||
                c.size > dst->bytes.size() - c.destination_offset) {
                continue;
            }
            auto out = dst->bytes.begin() + static_cast<std::ptrdiff_t>(c.destination_offset);
            if (c.clear) {
                std::fill_n(out, static_cast<std::size_t>(c.size), std::uint8_t{0});
                continue;
            }
            FakeBuffer* src = find(c.source);
            if (src == nullptr || c.source_offset > src->bytes.size() || c.size > src->bytes.size() - c.source_offset) {
                continue;
            }
            // `memmove` because source and destination may be overlapping ranges of the same
            // buffer.
            std::memmove(&*out, src->bytes.data() + c.source_offset, static_cast<std::size_t>(c.size));
        }
        command_buffers_.erase(it);
    }
}

void FakeLayer::release_shader_module(ShaderModule) {
    std::lock_guard lock(mutex_);
    log("release_shader_module");
}
void FakeLayer::release_bind_group_layout(BindGroupLayout) {
    std::lock_guard lock(mutex_);
    log("release_bind_group_layout");
}
void FakeLayer::release_pipeline_layout(PipelineLayout) {
    std::lock_guard lock(mutex_);
    log("release_pipeline_layout");
}
void FakeLayer::release_compute_pipeline(ComputePipeline) {
    std::lock_guard lock(mutex_);
    log("release_compute_pipeline");
}
void FakeLayer::release_bind_group(BindGroup) {
    std::lock_guard lock(mutex_);
    log("release_bind_group");
}

// Progress follows the virtual clock up to `works_until` and then stands still, like a device that
// has stopped. With a limit of 5 ms, a clock at 3 ms gives 3000000 and one at 9 ms gives 5000000.
// Without a limit the layer cannot tell.
std::optional<std::uint64_t> FakeLayer::work_done(Device) {
    std::lock_guard lock(mutex_);
    if (!works_until) return std::nullopt;
    return static_cast<std::uint64_t>(std::min(clock_, *works_until).count());
}

std::chrono::nanoseconds FakeLayer::now() {
    std::lock_guard lock(mutex_);
    return clock_;
}

// Does not block: it records the duration and moves the virtual clock on, so a bounded wait
// reaches its deadline at once in real time.
void FakeLayer::sleep_for(std::chrono::nanoseconds duration) {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
    clock_ += duration;
}

}  // namespace zarvel::compute::pool_gpu::layer
