// Pipeline telemetry: how the last evaluation on a thread was carried out.

#include "compute/telemetry.hpp"
#include "per_thread.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <new>
#include <utility>

namespace zarvel::compute {

namespace {

// The gate is a plain bool; the stores below are made as a thread turns it on and are written
// only while it is on, so recording allocates nothing. While no thread has it on, testing it is
// one load of a global instead of a thread-local read.
std::atomic<std::uint32_t> g_threads_on{0};  // a thread that ends with it on stays counted
// Changed by set_pipeline_telemetry alone, which makes the stores before setting it. That is why
// code behind a true gate() uses stores() without a null check.
thread_local bool t_gate = false;

[[gnu::always_inline]] inline bool gate() noexcept {
    // Relaxed order is enough: a thread whose flag is set has already added itself to the count,
    // so it cannot read zero here. A count raised by other threads merely leads on to the thread's
    // own flag, which decides.
    return g_threads_on.load(std::memory_order_relaxed) != 0 && t_gate;
}

using Stores = TelemetryStores;

constinit per_thread::PerThread<Stores> g_stores;

// This thread's stores, which exist while its gate is on; null where it never was.
Stores* stores() noexcept { return g_stores.find(); }

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// Bytes per sample of each raster variant, in variant order.
constexpr std::array<std::uint8_t, 10> VARIANT_SAMPLE_BYTES{1, 1, 1, 1, 2, 2, 2, 2, 4, 4};

}  // namespace

bool pipeline_telemetry_enabled() noexcept { return gate(); }

bool set_pipeline_telemetry(bool enabled) {
    const bool old = t_gate;
    if (enabled) (void)g_stores.get();  // before the gate opens: std::bad_alloc leaves it shut
    // The global count moves on a real change alone, so switching on twice adds one and a single
    // switch-off takes it away again.
    if (enabled != old) {
        t_gate = enabled;
        if (enabled) g_threads_on.fetch_add(1, std::memory_order_relaxed);
        else g_threads_on.fetch_sub(1, std::memory_order_relaxed);
    }
    // The stores object itself remains and is merely emptied, so later calls on this thread still
    // find it, with nothing in it. Anything worth keeping has to be drained before the switch-off.
    if (Stores* s = stores(); s != nullptr && !enabled) *s = Stores{};
    return old;
}

void record_pipeline_allocation(std::uint64_t bytes) noexcept {
    if (!gate()) return;
    auto& a = stores()->allocation;
    a.allocations = add_sat(a.allocations, 1);
    a.allocated_bytes = add_sat(a.allocated_bytes, bytes);
}

// Not gated, like the other take functions: it depends on the stores existing, and a thread that
// never had them gets zeros.
PipelineResourceCounters take_pipeline_resource_counters() noexcept {
    Stores* s = stores();
    return s != nullptr ? std::exchange(s->allocation, PipelineResourceCounters{}) : PipelineResourceCounters{};
}

void add_resource_telemetry(PipelineResourceTelemetry& t, const PipelineResourceTelemetry& o) noexcept {
    t.upload_bytes = add_sat(t.upload_bytes, o.upload_bytes);
    t.readback_bytes = add_sat(t.readback_bytes, o.readback_bytes);
    t.auxiliary_bytes = add_sat(t.auxiliary_bytes, o.auxiliary_bytes);
    t.parameter_bytes = add_sat(t.parameter_bytes, o.parameter_bytes);
    // A level, not a flow: batches that retained 100 and 60 bytes total 100, where a sum would
    // claim 160. peak_live_host_bytes below is treated alike.
    t.retained_cache_bytes = std::max(t.retained_cache_bytes, o.retained_cache_bytes);
    t.full_frame_copy_count = add_sat(t.full_frame_copy_count, o.full_frame_copy_count);
    t.mode_conversion_count = add_sat(t.mode_conversion_count, o.mode_conversion_count);
    t.host_buffer_count = add_sat(t.host_buffer_count, o.host_buffer_count);
    t.host_buffer_bytes = add_sat(t.host_buffer_bytes, o.host_buffer_bytes);
    t.peak_live_host_bytes = std::max(t.peak_live_host_bytes, o.peak_live_host_bytes);
    t.fused_operation_count = add_sat(t.fused_operation_count, o.fused_operation_count);
    t.allocation_count = add_sat(t.allocation_count, o.allocation_count);
    t.allocation_bytes = add_sat(t.allocation_bytes, o.allocation_bytes);
}

// ---- operation records ----

void begin_pipeline_operation_telemetry(std::string_view key) {
    if (!gate()) return;
    auto& s = *stores();
    PipelineOperationTelemetry r;
    r.operation = key;
    // Hand-offs noted while no record was open are charged to this one. The exchange zeroes them,
    // so the next record does not count them again.
    r.handoff_count = std::exchange(s.pending_handoffs, 0);
    // Open records form a stack. The recording functions write to the top one, so an operation
    // begun inside another collects its own counts until it is finished.
    s.active.push_back(r);
}

void finish_pipeline_operation_telemetry() {
    if (!gate()) return;
    auto& s = *stores();
    // A finish without an open record is ignored, as happens when discard_pipeline_attempt has
    // cleared the stack in between.
    if (s.active.empty()) return;
    s.finished.push_back(s.active.back());
    s.active.pop_back();
}

void record_pipeline_operation_path(std::string_view label) noexcept {
    if (!gate()) return;
    auto& s = *stores();
    if (!s.active.empty()) s.active.back().path = label;
}

void record_pipeline_operation_vector_blocks(std::uint64_t n) noexcept {
    // Zero blocks must not touch the record, or an operation that ran no vector code would have
    // its path changed to "vector".
    if (!gate() || n == 0) return;
    auto& s = *stores();
    if (s.active.empty()) return;
    auto& r = s.active.back();
    // A path already set to "native-copy" is kept, though its blocks are still counted. Any other
    // label is replaced, so a path recorded after this call wins over "vector".
    if (r.path != "native-copy") r.path = "vector";
    r.vector_block_count = add_sat(r.vector_block_count, n);
}

void record_pipeline_operation_scalar_tail(std::uint64_t n) noexcept {
    if (!gate()) return;
    auto& s = *stores();
    if (!s.active.empty()) s.active.back().scalar_tail_count = add_sat(s.active.back().scalar_tail_count, n);
}

void record_pipeline_operation_handoff() noexcept {
    if (!gate()) return;
    auto& s = *stores();
    // With no record open the hand-off waits for the next begin: two hand-offs between operations
    // make the following record start at 2.
    if (!s.active.empty()) s.active.back().handoff_count = add_sat(s.active.back().handoff_count, 1);
    else s.pending_handoffs = add_sat(s.pending_handoffs, 1);
}

void record_pipeline_operation_unsupported(std::string_view key) {
    if (!gate()) return;
    PipelineOperationTelemetry r;
    r.operation = key;
    r.path = "unsupported";
    // Goes straight to the finished list without passing through the stack, so open records and
    // pending hand-offs are unaffected.
    stores()->finished.push_back(r);
}

PipelineAttemptMark pipeline_attempt_mark() noexcept {
    const Stores* found = stores();
    if (found == nullptr) return {};
    const auto& s = *found;
    // The finished list is marked by its length, since records are appended to it; the counters
    // are copied by value so they can be put back.
    return {s.finished.size(), s.allocation, s.resize};
}

void discard_pipeline_attempt(const PipelineAttemptMark& mark) noexcept {
    Stores* found = stores();
    if (found == nullptr) return;
    auto& s = *found;
    s.active.clear();
    // With a mark of 3 and five finished records, the first three stay. The test matters when the
    // list has been drained since the mark, because resize would then grow it with blank records.
    if (mark.finished < s.finished.size()) s.finished.resize(mark.finished);
    s.allocation = mark.allocation;
    s.resize = mark.resize;
    // The resource record is dropped, not put back, as the mark holds no copy. The override,
    // dispatch count and pending hand-offs are left alone, so a fallback reason recorded for the
    // rerun survives.
    s.resource.reset();
}

void reset_pipeline_operation_telemetry() noexcept {
    Stores* found = stores();
    if (found == nullptr) return;
    auto& s = *found;
    s.active.clear();
    s.finished.clear();
    s.pending_handoffs = 0;
}

// ---- per-batch stores ----

void account_host_buffer_boundary(PipelineResourceTelemetry& t, std::uint8_t from_variant, std::uint64_t from_bytes,
                                  std::uint8_t to_variant, std::uint64_t to_bytes) noexcept {
    t.host_buffer_count = add_sat(t.host_buffer_count, 1);
    t.host_buffer_bytes = add_sat(t.host_buffer_bytes, to_bytes);
    // Source and destination exist together during the step, so going from 100 to 400 bytes makes
    // a peak of 500, while host_buffer_bytes grows by the new 400 alone.
    t.peak_live_host_bytes = std::max(t.peak_live_host_bytes, add_sat(from_bytes, to_bytes));
    if (from_variant == to_variant) return;
    t.mode_conversion_count = add_sat(t.mode_conversion_count, 1);
    if (!gate()) return;
    auto& s = *stores();
    // The conversion belongs to the innermost open operation or, between operations, to the one
    // closed last. With neither, the caller's total alone shows it.
    PipelineOperationTelemetry* r = !s.active.empty() ? &s.active.back()
                                    : !s.finished.empty() ? &s.finished.back()
                                                          : nullptr;
    if (r != nullptr) r->mode_conversion_count = add_sat(r->mode_conversion_count, 1);
}

void store_pipeline_resource_telemetry(const PipelineResourceTelemetry& record) noexcept {
    if (gate()) stores()->resource = record;
}

std::optional<PipelineResourceTelemetry> take_pipeline_resource_telemetry() noexcept {
    Stores* s = stores();
    return s != nullptr ? std::exchange(s->resource, std::nullopt) : std::nullopt;
}

void restore_pipeline_backend_override(PipelineBackendOverride o) {
    if (gate()) stores()->override_ = std::move(o);
}

std::optional<PipelineBackendOverride> take_pipeline_backend_override() noexcept {
    Stores* s = stores();
    return s != nullptr ? std::exchange(s->override_, std::nullopt) : std::nullopt;
}

void record_pipeline_backend_fallback(std::string reason) {
    if (!gate()) return;
    // Replaces an override already stored, so the latest reason is the one taken later.
    stores()->override_ = PipelineBackendOverride{Backend::Cpu, std::move(reason)};
    record_pipeline_operation_handoff();
}

void store_pipeline_dispatch_count(std::uint64_t count) noexcept {
    if (gate()) stores()->dispatch_count = count;
}

std::optional<std::uint64_t> take_pipeline_dispatch_count() noexcept {
    Stores* s = stores();
    return s != nullptr ? std::exchange(s->dispatch_count, std::nullopt) : std::nullopt;
}

void record_resize_coeff_cache_hit() noexcept {
    if (gate()) stores()->resize.hits = add_sat(stores()->resize.hits, 1);
}

void record_resize_coeff_cache_miss() noexcept {
    if (gate()) stores()->resize.misses = add_sat(stores()->resize.misses, 1);
}

ResizeCacheStats take_resize_coeff_cache_stats() noexcept {
    Stores* s = stores();
    return s != nullptr ? std::exchange(s->resize, ResizeCacheStats{}) : ResizeCacheStats{};
}

void record_pipeline_telemetry(PipelineTelemetry record) {
    // One slot, not a list: a second evaluation before the drain overwrites the record of the
    // first.
    if (gate()) stores()->last = std::move(record);
}

// Leaves the last pipeline record and the operation records alone, so a result not yet drained
// outlives the start of the next evaluation.
void clear_pipeline_batch_stores() noexcept {
    Stores* found = stores();
    if (found == nullptr) return;
    auto& s = *found;
    s.allocation = {};
    s.resource.reset();
    s.override_.reset();
    s.dispatch_count.reset();
    s.resize = {};
}

namespace {
// Evaluations open on this thread with the gate on.
thread_local std::uint32_t evaluation_depth = 0;
}  // namespace

void EvaluationTelemetry::begin() noexcept {
    open_ = true;
    // Tests the depth before raising it: the first evaluation sees 0 and is outermost, one opened
    // inside it sees 1 and is nested.
    nested_ = evaluation_depth++ != 0;
    // outer_ is a union member, so it has no lifetime until it is constructed here in place. The
    // exchange also hands the nested evaluation empty stores.
    if (nested_) {
        ::new (static_cast<void*>(&outer_)) Stores(std::exchange(*stores(), Stores{}));  // made as the gate opened
        return;
    }
    reset_pipeline_operation_telemetry();
    clear_pipeline_batch_stores();
}

void EvaluationTelemetry::end() noexcept {
    --evaluation_depth;
    // The outermost evaluation leaves its stores filled for take_pipeline_telemetry. A nested one
    // has them overwritten with the outer set, so whatever it recorded and did not drain is gone.
    if (!nested_) return;
    *stores() = std::move(outer_);
    // The union does not destroy its member, so this must match the construction in begin(), which
    // happens for nested evaluations alone.
    outer_.~Stores();
}

// ---- eager generators ----

std::uint64_t monotonic_ns() noexcept {
    const auto d = std::chrono::steady_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

void finish_eager_cpu_mandelbrot_telemetry(EagerTelemetryState state, std::uint32_t width, std::uint32_t height) {
    if (!state.enabled) return;
    // The path has to be set before the finish, which moves the record off the stack where the
    // label could still reach it.
    record_pipeline_operation_path("cpu");
    finish_pipeline_operation_telemetry();
    const PipelineResourceCounters alloc = take_pipeline_resource_counters();
    if (gate()) {
        PipelineResourceTelemetry r;
        r.host_buffer_count = 1;
        // One byte per pixel. Widening first matters: 65536 x 65536 is 2^32, which would wrap to 0
        // in 32-bit arithmetic.
        r.host_buffer_bytes = r.peak_live_host_bytes = std::uint64_t{width} * height;
        r.allocation_count = alloc.allocations;
        r.allocation_bytes = alloc.allocated_bytes;
        stores()->resource = r;
    }
    PipelineTelemetry p;
    // Taking empties each store as it is read. The override and resize-cache counts are taken and
    // dropped, so they cannot turn up in a later record.
    p.resource = take_pipeline_resource_telemetry();
    (void)take_pipeline_backend_override();
    p.dispatch_count = take_pipeline_dispatch_count();
    (void)take_resize_coeff_cache_stats();
    p.requested_backend = state.requested_backend;
    p.actual_backend = Backend::Cpu;
    p.operation_count = 1;
    if (state.start_ns) {
        const std::uint64_t now = monotonic_ns();
        // Guards the unsigned subtraction: a start not earlier than now gives 0, not a huge
        // duration.
        p.backend_ns = now > *state.start_ns ? now - *state.start_ns : 0;
    }
    p.fallback_reason = std::move(state.reason);
    record_pipeline_telemetry(std::move(p));
}

PipelineTelemetryDrain take_pipeline_telemetry() {
    PipelineTelemetryDrain d;
    Stores* s = stores();
    if (s == nullptr) return d;
    // Open records stay on the stack, and the batch stores are not touched. A second drain with
    // nothing recorded in between returns an empty list and no pipeline record.
    d.operations = std::exchange(s->finished, {});
    d.pipeline = std::exchange(s->last, std::nullopt);
    return d;
}

}  // namespace zarvel::compute
