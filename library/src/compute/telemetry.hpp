#pragma once
// Per-thread pipeline resource counters. Recording costs one thread-local test
// when telemetry is off, which is the default.

#include <cstdint>

namespace zarvel::compute {

struct PipelineResourceCounters {
    std::uint64_t allocations = 0;
    std::uint64_t allocated_bytes = 0;
};

// Whether the calling thread records pipeline telemetry.
[[nodiscard]] bool pipeline_telemetry_enabled() noexcept;
void set_pipeline_telemetry_enabled(bool enabled) noexcept;

// Counts one allocation of `bytes` bytes for the calling thread when its telemetry
// is on (both counters saturate); does nothing otherwise.
void record_pipeline_allocation(std::uint64_t bytes) noexcept;

// The calling thread's counters, which are reset to zero.
[[nodiscard]] PipelineResourceCounters take_pipeline_resource_counters() noexcept;

}  // namespace zarvel::compute
