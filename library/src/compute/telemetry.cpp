// Pipeline telemetry: how the last evaluation on a thread was carried out.

#include "compute/telemetry.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <new>
#include <utility>

namespace zarvel::compute {

namespace {

// The gate is a plain bool so that testing it never runs thread-local
// construction; the stores below are touched only while it is on, or when drained.
// The initial-exec model turns each test into one load instead of a call to the
// TLS resolver (the library is position independent); one byte of static TLS
// is well within what the loader keeps for modules opened later.
__attribute__((tls_model("initial-exec"))) thread_local bool PIPELINE_TELEMETRY_ENABLED = false;

using Stores = TelemetryStores;

Stores& stores() {
    thread_local Stores s;
    return s;
}

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// Bytes per sample of each raster variant, in variant order.
constexpr std::array<std::uint8_t, 10> VARIANT_SAMPLE_BYTES{1, 1, 1, 1, 2, 2, 2, 2, 4, 4};

}  // namespace

bool pipeline_telemetry_enabled() noexcept { return PIPELINE_TELEMETRY_ENABLED; }

bool set_pipeline_telemetry(bool enabled) {
    const bool old = PIPELINE_TELEMETRY_ENABLED;
    PIPELINE_TELEMETRY_ENABLED = enabled;
    if (!enabled) stores() = Stores{};
    return old;
}

void record_pipeline_allocation(std::uint64_t bytes) noexcept {
    if (!PIPELINE_TELEMETRY_ENABLED) return;
    auto& a = stores().allocation;
    a.allocations = add_sat(a.allocations, 1);
    a.allocated_bytes = add_sat(a.allocated_bytes, bytes);
}

PipelineResourceCounters take_pipeline_resource_counters() noexcept {
    return std::exchange(stores().allocation, PipelineResourceCounters{});
}

void add_resource_telemetry(PipelineResourceTelemetry& t, const PipelineResourceTelemetry& o) noexcept {
    t.upload_bytes = add_sat(t.upload_bytes, o.upload_bytes);
    t.readback_bytes = add_sat(t.readback_bytes, o.readback_bytes);
    t.auxiliary_bytes = add_sat(t.auxiliary_bytes, o.auxiliary_bytes);
    t.parameter_bytes = add_sat(t.parameter_bytes, o.parameter_bytes);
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
    if (!PIPELINE_TELEMETRY_ENABLED) return;
    auto& s = stores();
    PipelineOperationTelemetry r;
    r.operation = key;
    r.handoff_count = std::exchange(s.pending_handoffs, 0);
    s.active.push_back(r);
}

void finish_pipeline_operation_telemetry() {
    if (!PIPELINE_TELEMETRY_ENABLED) return;
    auto& s = stores();
    if (s.active.empty()) return;
    s.finished.push_back(s.active.back());
    s.active.pop_back();
}

void record_pipeline_operation_path(std::string_view label) noexcept {
    if (!PIPELINE_TELEMETRY_ENABLED) return;
    auto& s = stores();
    if (!s.active.empty()) s.active.back().path = label;
}

void record_pipeline_operation_vector_blocks(std::uint64_t n) noexcept {
    if (!PIPELINE_TELEMETRY_ENABLED || n == 0) return;
    auto& s = stores();
    if (s.active.empty()) return;
    auto& r = s.active.back();
    if (r.path != "native-copy") r.path = "vector";
    r.vector_block_count = add_sat(r.vector_block_count, n);
}

void record_pipeline_operation_scalar_tail(std::uint64_t n) noexcept {
    if (!PIPELINE_TELEMETRY_ENABLED) return;
    auto& s = stores();
    if (!s.active.empty()) s.active.back().scalar_tail_count = add_sat(s.active.back().scalar_tail_count, n);
}

void record_pipeline_operation_handoff() noexcept {
    if (!PIPELINE_TELEMETRY_ENABLED) return;
    auto& s = stores();
    if (!s.active.empty()) s.active.back().handoff_count = add_sat(s.active.back().handoff_count, 1);
    else s.pending_handoffs = add_sat(s.pending_handoffs, 1);
}

void record_pipeline_operation_unsupported(std::string_view key) {
    if (!PIPELINE_TELEMETRY_ENABLED) return;
    PipelineOperationTelemetry r;
    r.operation = key;
    r.path = "unsupported";
    stores().finished.push_back(r);
}

PipelineAttemptMark pipeline_attempt_mark() noexcept {
    const auto& s = stores();
    return {s.finished.size(), s.allocation, s.resize};
}

void discard_pipeline_attempt(const PipelineAttemptMark& mark) noexcept {
    auto& s = stores();
    s.active.clear();
    if (mark.finished < s.finished.size()) s.finished.resize(mark.finished);
    s.allocation = mark.allocation;
    s.resize = mark.resize;
    s.resource.reset();
}

void reset_pipeline_operation_telemetry() noexcept {
    auto& s = stores();
    s.active.clear();
    s.finished.clear();
    s.pending_handoffs = 0;
}

// ---- per-batch stores ----

void account_host_buffer_boundary(PipelineResourceTelemetry& t, std::uint8_t from_variant, std::uint64_t from_bytes,
                                  std::uint8_t to_variant, std::uint64_t to_bytes) noexcept {
    t.host_buffer_count = add_sat(t.host_buffer_count, 1);
    t.host_buffer_bytes = add_sat(t.host_buffer_bytes, to_bytes);
    t.peak_live_host_bytes = std::max(t.peak_live_host_bytes, add_sat(from_bytes, to_bytes));
    if (from_variant == to_variant) return;
    t.mode_conversion_count = add_sat(t.mode_conversion_count, 1);
    if (!PIPELINE_TELEMETRY_ENABLED) return;
    auto& s = stores();
    PipelineOperationTelemetry* r = !s.active.empty() ? &s.active.back()
                                    : !s.finished.empty() ? &s.finished.back()
                                                          : nullptr;
    if (r != nullptr) r->mode_conversion_count = add_sat(r->mode_conversion_count, 1);
}

void store_pipeline_resource_telemetry(const PipelineResourceTelemetry& record) noexcept {
    if (PIPELINE_TELEMETRY_ENABLED) stores().resource = record;
}

std::optional<PipelineResourceTelemetry> take_pipeline_resource_telemetry() noexcept {
    return std::exchange(stores().resource, std::nullopt);
}

void restore_pipeline_backend_override(PipelineBackendOverride o) {
    if (PIPELINE_TELEMETRY_ENABLED) stores().override_ = std::move(o);
}

std::optional<PipelineBackendOverride> take_pipeline_backend_override() noexcept {
    return std::exchange(stores().override_, std::nullopt);
}

void record_pipeline_backend_fallback(std::string reason) {
    if (!PIPELINE_TELEMETRY_ENABLED) return;
    stores().override_ = PipelineBackendOverride{Backend::Cpu, std::move(reason)};
    record_pipeline_operation_handoff();
}

void store_pipeline_dispatch_count(std::uint64_t count) noexcept {
    if (PIPELINE_TELEMETRY_ENABLED) stores().dispatch_count = count;
}

std::optional<std::uint64_t> take_pipeline_dispatch_count() noexcept {
    return std::exchange(stores().dispatch_count, std::nullopt);
}

void record_resize_coeff_cache_hit() noexcept {
    if (PIPELINE_TELEMETRY_ENABLED) stores().resize.hits = add_sat(stores().resize.hits, 1);
}

void record_resize_coeff_cache_miss() noexcept {
    if (PIPELINE_TELEMETRY_ENABLED) stores().resize.misses = add_sat(stores().resize.misses, 1);
}

ResizeCacheStats take_resize_coeff_cache_stats() noexcept { return std::exchange(stores().resize, ResizeCacheStats{}); }

void record_pipeline_telemetry(PipelineTelemetry record) {
    if (PIPELINE_TELEMETRY_ENABLED) stores().last = std::move(record);
}

void clear_pipeline_batch_stores() noexcept {
    auto& s = stores();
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
    nested_ = evaluation_depth++ != 0;
    if (nested_) {
        ::new (static_cast<void*>(&outer_)) Stores(std::exchange(stores(), Stores{}));
        return;
    }
    reset_pipeline_operation_telemetry();
    clear_pipeline_batch_stores();
}

void EvaluationTelemetry::end() noexcept {
    --evaluation_depth;
    if (!nested_) return;
    stores() = std::move(outer_);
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
    record_pipeline_operation_path("cpu");
    finish_pipeline_operation_telemetry();
    const PipelineResourceCounters alloc = take_pipeline_resource_counters();
    if (PIPELINE_TELEMETRY_ENABLED) {
        PipelineResourceTelemetry r;
        r.host_buffer_count = 1;
        r.host_buffer_bytes = r.peak_live_host_bytes = std::uint64_t{width} * height;
        r.allocation_count = alloc.allocations;
        r.allocation_bytes = alloc.allocated_bytes;
        stores().resource = r;
    }
    PipelineTelemetry p;
    p.resource = take_pipeline_resource_telemetry();
    (void)take_pipeline_backend_override();
    p.dispatch_count = take_pipeline_dispatch_count();
    (void)take_resize_coeff_cache_stats();
    p.requested_backend = state.requested_backend;
    p.actual_backend = Backend::Cpu;
    p.operation_count = 1;
    if (state.start_ns) {
        const std::uint64_t now = monotonic_ns();
        p.backend_ns = now > *state.start_ns ? now - *state.start_ns : 0;
    }
    p.fallback_reason = std::move(state.reason);
    record_pipeline_telemetry(std::move(p));
}

PipelineTelemetryDrain take_pipeline_telemetry() {
    auto& s = stores();
    PipelineTelemetryDrain d;
    d.operations = std::exchange(s.finished, {});
    d.pipeline = std::exchange(s.last, std::nullopt);
    return d;
}

}  // namespace zarvel::compute
