#pragma once
// Pipeline telemetry: how the last evaluation on a thread was carried out.
//
// Every store is thread-local and the gate is off by default. Each recording
// function first reads the gate (one thread-local bool) and returns at once
// while it is off, so telemetry costs nothing measurable when unused. Texts of
// operation records (keys and path labels) are static strings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compute/backend.hpp"

namespace zarvel::compute {

// ---- allocation store ----

struct PipelineResourceCounters {
    std::uint64_t allocations = 0;
    std::uint64_t allocated_bytes = 0;
};

// Whether the calling thread records pipeline telemetry.
[[nodiscard]] bool pipeline_telemetry_enabled() noexcept;
// The gate switch: stores the flag and returns the old one. Switching off empties
// every store of the thread; switching on changes nothing else.
bool set_pipeline_telemetry(bool enabled);
inline void set_pipeline_telemetry_enabled(bool enabled) { (void)set_pipeline_telemetry(enabled); }

// Counts one allocation of `bytes` bytes (both counters saturate).
void record_pipeline_allocation(std::uint64_t bytes) noexcept;
// The calling thread's allocation counters, which are reset to zero.
[[nodiscard]] PipelineResourceCounters take_pipeline_resource_counters() noexcept;

// ---- records ----

struct PipelineOperationTelemetry {
    std::string_view operation;  // registry key or another fixed name
    std::string_view path = "scalar-control";
    std::uint64_t vector_block_count = 0;
    std::uint64_t scalar_tail_count = 0;
    std::uint64_t mode_conversion_count = 0;
    std::uint64_t handoff_count = 0;
    friend bool operator==(const PipelineOperationTelemetry&, const PipelineOperationTelemetry&) = default;
};

struct PipelineResourceTelemetry {
    std::uint64_t upload_bytes = 0;
    std::uint64_t readback_bytes = 0;
    std::uint64_t auxiliary_bytes = 0;
    std::uint64_t parameter_bytes = 0;
    std::uint64_t retained_cache_bytes = 0;  // totals keep the maximum
    std::uint64_t full_frame_copy_count = 0;
    std::uint64_t mode_conversion_count = 0;
    std::uint64_t host_buffer_count = 0;
    std::uint64_t host_buffer_bytes = 0;
    std::uint64_t peak_live_host_bytes = 0;  // totals keep the maximum
    std::uint64_t fused_operation_count = 0;
    std::uint64_t allocation_count = 0;  // not reported to Python
    std::uint64_t allocation_bytes = 0;
    friend bool operator==(const PipelineResourceTelemetry&, const PipelineResourceTelemetry&) = default;
};

// Adds `other` into `total`: sums saturate, the two peak-like counters keep the maximum.
void add_resource_telemetry(PipelineResourceTelemetry& total, const PipelineResourceTelemetry& other) noexcept;

struct PipelineBackendOverride {
    Backend backend = Backend::Cpu;
    std::string reason;
};

struct PipelineTelemetry {
    std::uint8_t requested_backend = BACKEND_NONE;
    Backend actual_backend = Backend::Cpu;
    std::uint64_t operation_count = 0;
    std::uint64_t route_ns = 0;
    std::uint64_t validation_ns = 0;
    std::uint64_t backend_ns = 0;
    std::optional<std::uint64_t> dispatch_count;
    std::optional<std::string> fallback_reason;
    std::uint64_t resize_coeff_cache_hits = 0;
    std::uint64_t resize_coeff_cache_misses = 0;
    std::optional<PipelineResourceTelemetry> resource;
};

struct ResizeCacheStats {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
};

// ---- operation records (gated) ----

void begin_pipeline_operation_telemetry(std::string_view key);
void finish_pipeline_operation_telemetry();
void record_pipeline_operation_path(std::string_view label) noexcept;
void record_pipeline_operation_vector_blocks(std::uint64_t n) noexcept;
void record_pipeline_operation_scalar_tail(std::uint64_t n) noexcept;
void record_pipeline_operation_handoff() noexcept;
void record_pipeline_operation_unsupported(std::string_view key);
// Not gated: empties the open stack and the finished list, zeroes the pending hand-offs.
void reset_pipeline_operation_telemetry() noexcept;

// ---- per-batch stores ----

// Works on the caller's total whatever the gate; only the operation record's
// conversion count is gated. Variants are raster::dynamic::DynamicVariant codes.
void account_host_buffer_boundary(PipelineResourceTelemetry& total, std::uint8_t from_variant,
                                  std::uint64_t from_bytes, std::uint8_t to_variant, std::uint64_t to_bytes) noexcept;

void store_pipeline_resource_telemetry(const PipelineResourceTelemetry& record) noexcept;  // gated

// What a batch leaves on the thread, so a batch that is run again elsewhere can be
// taken back: its finished operation records, allocations, resource record and
// resize-cache counts (open records are dropped too).
struct PipelineAttemptMark {
    std::size_t finished = 0;
    PipelineResourceCounters allocation;
    ResizeCacheStats resize;
};
[[nodiscard]] PipelineAttemptMark pipeline_attempt_mark() noexcept;
void discard_pipeline_attempt(const PipelineAttemptMark& mark) noexcept;
[[nodiscard]] std::optional<PipelineResourceTelemetry> take_pipeline_resource_telemetry() noexcept;
void restore_pipeline_backend_override(PipelineBackendOverride o);  // gated
[[nodiscard]] std::optional<PipelineBackendOverride> take_pipeline_backend_override() noexcept;
// Stores the override {CPU, reason} and records one hand-off (gated).
void record_pipeline_backend_fallback(std::string reason);
void store_pipeline_dispatch_count(std::uint64_t count) noexcept;  // gated
[[nodiscard]] std::optional<std::uint64_t> take_pipeline_dispatch_count() noexcept;
void record_resize_coeff_cache_hit() noexcept;   // gated
void record_resize_coeff_cache_miss() noexcept;  // gated
[[nodiscard]] ResizeCacheStats take_resize_coeff_cache_stats() noexcept;
void record_pipeline_telemetry(PipelineTelemetry record);  // gated

// Clears the per-batch stores at the start of an evaluation: allocation counters,
// resource record, override, dispatch count and resize-cache counters.
void clear_pipeline_batch_stores() noexcept;

// Everything the thread's telemetry holds between an evaluation's start and the drain.
struct TelemetryStores {
    std::vector<PipelineOperationTelemetry> active;    // open operation records
    std::vector<PipelineOperationTelemetry> finished;  // closed, in closing order
    std::uint64_t pending_handoffs = 0;
    std::optional<PipelineTelemetry> last;
    std::optional<PipelineResourceTelemetry> resource;
    PipelineResourceCounters allocation;
    std::optional<std::uint64_t> dispatch_count;
    std::optional<PipelineBackendOverride> override_;
    ResizeCacheStats resize;
};

// One evaluation's telemetry, open while the gate was on as it began. The outermost
// starts with empty operation records and batch stores. One inside another
// evaluation's batch (an operand an executor evaluates) starts with stores of its
// own and puts the outer one's back as it found them when it ends, so the outer
// batch's override, resource record and operation records describe that batch alone.
class EvaluationTelemetry {
public:
    explicit EvaluationTelemetry(bool gate_on) noexcept {
        if (gate_on) begin();
    }
    ~EvaluationTelemetry() {
        if (open_) end();
    }
    EvaluationTelemetry(const EvaluationTelemetry&) = delete;
    EvaluationTelemetry& operator=(const EvaluationTelemetry&) = delete;

private:
    void begin() noexcept;
    void end() noexcept;

    bool open_ = false;
    bool nested_ = false;
    // Made only for a nested evaluation: an evaluation without telemetry pays nothing for it.
    union {
        TelemetryStores outer_;
    };
};

// ---- eager generators ----

struct EagerTelemetryState {
    std::optional<std::string> reason;
    std::optional<std::uint64_t> start_ns;  // monotonic clock, when telemetry was on
    bool enabled = false;
    std::uint8_t requested_backend = BACKEND_NONE;
};
// Monotonic clock in nanoseconds.
[[nodiscard]] std::uint64_t monotonic_ns() noexcept;
void finish_eager_cpu_mandelbrot_telemetry(EagerTelemetryState state, std::uint32_t width, std::uint32_t height);

// ---- drain ----

struct PipelineTelemetryDrain {
    std::vector<PipelineOperationTelemetry> operations;
    std::optional<PipelineTelemetry> pipeline;
};
// Takes the finished operation list and the last pipeline record, leaving both empty.
[[nodiscard]] PipelineTelemetryDrain take_pipeline_telemetry();

}  // namespace zarvel::compute
