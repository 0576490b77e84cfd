#include "compute/telemetry.hpp"

#include <limits>

namespace zarvel::compute {

namespace {

thread_local bool PIPELINE_TELEMETRY_ENABLED = false;
thread_local PipelineResourceCounters RESOURCE_COUNTERS{};

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

}  // namespace

bool pipeline_telemetry_enabled() noexcept { return PIPELINE_TELEMETRY_ENABLED; }

void set_pipeline_telemetry_enabled(bool enabled) noexcept { PIPELINE_TELEMETRY_ENABLED = enabled; }

void record_pipeline_allocation(std::uint64_t bytes) noexcept {
    if (!PIPELINE_TELEMETRY_ENABLED) return;
    RESOURCE_COUNTERS.allocations = add_sat(RESOURCE_COUNTERS.allocations, 1);
    RESOURCE_COUNTERS.allocated_bytes = add_sat(RESOURCE_COUNTERS.allocated_bytes, bytes);
}

PipelineResourceCounters take_pipeline_resource_counters() noexcept {
    const PipelineResourceCounters out = RESOURCE_COUNTERS;
    RESOURCE_COUNTERS = {};
    return out;
}

}  // namespace zarvel::compute
