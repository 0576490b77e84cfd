#pragma once
// Process-wide GPU shader coverage: while switched on, every GPU compute
// dispatch adds to a count per (variant name, shader file). Off at start.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zarvel::compute {

struct GpuShaderCoverageEntry {
    std::string variant_name;
    std::string shader_file;
    std::uint64_t dispatches = 0;
    std::uint64_t workgroups = 0;
    friend bool operator==(const GpuShaderCoverageEntry&, const GpuShaderCoverageEntry&) = default;
};

// Counts one dispatch of `workgroups` workgroups; nothing while coverage is off.
void record_gpu_shader_dispatch(std::string_view variant_name, std::string_view shader_file,
                                std::uint64_t workgroups);
// Switches coverage on or off and returns the previous state; off discards the counts.
bool set_gpu_shader_coverage(bool enabled);
// Drains the counts in key order (variant name, then shader file, as bytes).
[[nodiscard]] std::vector<GpuShaderCoverageEntry> take_gpu_shader_coverage();
// Test only: holds the counts' lock, as a dispatch being counted does.
[[nodiscard]] std::unique_lock<std::mutex> lock_gpu_shader_coverage_for_testing();

}  // namespace zarvel::compute
