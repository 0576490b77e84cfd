#pragma once
// The operation registry: every kind of pending operation by its key, with the
// code that runs it on each back end. The table in registry.cpp has one row per
// key (key, shader file, shader source, CPU executor, SIMD adapter); wiring an
// executor means filling its row. The map is built once per process from it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "once_cell.hpp"
#include "pending_op.hpp"
#include "raster/dynamic.hpp"
#include "result.hpp"

namespace zarvel::compute::registry {

inline constexpr std::size_t REGISTRY_KEY_COUNT = 81;

// The 81 keys in tag order of their first record kind.
[[nodiscard]] const std::array<std::string_view, REGISTRY_KEY_COUNT>& registry_keys() noexcept;

// The registry key of a record kind: its name, except that ResizeBox, BoxBlurXY and
// EqualizeMask share the key of their first form ("Resize", "BoxBlur", "Equalize").
[[nodiscard]] std::string_view variant_key(pipeline::PipelineOpKind kind) noexcept;
[[nodiscard]] inline std::string_view variant_key(const pipeline::PipelineOp& op) noexcept {
    return variant_key(op.kind());
}
// By raw tag; absent for the placeholder tag 84 and above.
[[nodiscard]] std::optional<std::string_view> variant_key_for_tag(std::uint8_t tag) noexcept;

// An executor reads its input and returns a new image; a record of another kind
// is a ValueError "expected {key} op". The mode is the image's explicit mode name.
using CpuExecutor = Result<raster::dynamic::DynamicImage> (*)(const raster::dynamic::DynamicImage& image,
                                                              const pipeline::PipelineOp& op,
                                                              std::optional<std::string_view> mode);
using SimdAdapter = Result<raster::dynamic::DynamicImage> (*)(const raster::dynamic::DynamicImage& image,
                                                              const pipeline::PipelineOp& op,
                                                              std::optional<std::string_view> mode);

// One row of the table; null executors are not built yet.
struct RegistryRow {
    std::string_view key;
    std::string_view shader_file;
    std::string_view shader_source;  // the embedded WGSL text (empty until the GPU back end lands)
    CpuExecutor cpu = nullptr;
    SimdAdapter simd = nullptr;
};
[[nodiscard]] const std::array<RegistryRow, REGISTRY_KEY_COUNT>& registry_rows() noexcept;

struct RegistryEntry {
    std::string_view shader_file;
    std::string_view shader_source;
    CpuExecutor cpu = nullptr;
    SimdAdapter simd = nullptr;
};
using Registry = std::unordered_map<std::string_view, RegistryEntry>;

// The map, built on first use; a build error is stored and returned as a copy.
[[nodiscard]] Result<const Registry*> registry();

// Runs op's CPU executor: "CPU: unknown op {}" / "CPU: no impl for {}" (ValueError)
// when the key or the executor is missing; the executor's own errors pass through.
[[nodiscard]] Result<raster::dynamic::DynamicImage> execute_cpu(const pipeline::PipelineOp& op,
                                                                const raster::dynamic::DynamicImage& image,
                                                                std::optional<std::string_view> mode);
[[nodiscard]] Result<bool> cpu_supports(const pipeline::PipelineOp& op);
[[nodiscard]] Result<bool> simd_supports(const pipeline::PipelineOp& op);
// Whether the GPU back end has a shader for op: its key carries WGSL source.
// (The per-key shader contracts join with the admission tests.)
[[nodiscard]] Result<bool> gpu_supports(const pipeline::PipelineOp& op);

namespace testing {
enum class Side : std::uint8_t { Cpu, Simd };
// While alive, the registry answers for `key` as for a row without a CPU executor (or,
// with Side::Simd, without a SIMD adapter), so the tests of that path need no unwired
// row. Scopes may nest and overlap across threads.
class ScopedUnwired {
public:
    explicit ScopedUnwired(std::string_view key, Side side = Side::Cpu);
    ~ScopedUnwired();
    ScopedUnwired(const ScopedUnwired&) = delete;
    ScopedUnwired& operator=(const ScopedUnwired&) = delete;

private:
    std::string_view key_;
    Side side_;
};
// Whether a live scope unwires `key` on that side.
[[nodiscard]] bool unwired(std::string_view key, Side side);
// The cell `registry()` builds the map in, for a test that forks while another thread builds it.
[[nodiscard]] once_cell::OnceCell<Result<Registry>>& registry_cell();
}  // namespace testing

namespace register_all {
// Stores an adapter into the existing entry of `key`; "SIMD key not registered: {}" otherwise.
[[nodiscard]] Status simd_set(Registry& map, std::string_view key, SimdAdapter adapter);
// Builds the map from the table.
[[nodiscard]] Result<Registry> build();
}  // namespace register_all

}  // namespace zarvel::compute::registry
