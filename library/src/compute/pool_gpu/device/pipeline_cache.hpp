#pragma once
// Compiled shader variants. A variant (a registry key or "__internal_<stem>")
// compiles once per device on first use; its one bind group's shape is read
// from the WGSL text. Failures are not cached, so a variant that failed is
// compiled again on its next use.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "compute/pool_gpu/device/layer.hpp"

namespace zarvel::compute::pool_gpu {

// A compiled variant; its GPU objects are released with the last handle.
struct CachedPipeline {
    std::string variant;
    std::string file;
    std::shared_ptr<layer::GpuLayer> owner;  // none: nothing to release
    layer::ShaderModule module{};
    layer::BindGroupLayout layout{};
    layer::PipelineLayout pipeline_layout{};
    layer::ComputePipeline pipeline{};
    std::uint64_t workgroup_invocations = 1;  // of its declared workgroup (1 when named by a constant)
    std::uint32_t binding_count = 0;
    bool binding1_read_write = false;  // meaningful for 4 bindings
    bool binding0_read_write = false;  // meaningful for 2 bindings
    bool in_place_overlay = false;     // "AlphaComposite" only

    CachedPipeline() = default;
    CachedPipeline(const CachedPipeline&) = delete;
    CachedPipeline& operator=(const CachedPipeline&) = delete;
    ~CachedPipeline();
};

using PipelineHandle = std::shared_ptr<const CachedPipeline>;

// Compiled variants by name. The cache owns its names: a caller's text may be
// a temporary, and a key left pointing at freed bytes would be compared on
// every later lookup.
struct VariantNameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};
using PipelineCache = std::unordered_map<std::string, PipelineHandle, VariantNameHash, std::equal_to<>>;

// The largest "@binding(N)" of the text plus one (0 when none): the first
// "@binding(" of each line, up to its ")", trimmed, an unsigned decimal with an
// optional "+". Comments count like code.
[[nodiscard]] std::uint32_t wgsl_binding_count(std::string_view wgsl) noexcept;

// The text a variant compiles to: its entry point `main` becomes `unbanded_main`,
// called by a new `main` that moves the builtins by the band of workgroups a
// dispatch runs (`dispatch_band`, bind group 1: the first workgroup in words 0
// to 2, and in 4 to 6 the whole grid, which stands for `num_workgroups` where
// word 3 is set). A dispatch cut into bands so makes the invocations of one
// whole. A text without `main` is kept as it is (the device refuses it); none
// for an entry point of another shape.
[[nodiscard]] std::optional<std::string> banded_wgsl(std::string_view wgsl);

// The layout entries of a 2 to 5 binding shape, in binding order.
struct BindingShape {
    std::uint32_t count = 0;
    bool binding1_read_write = false;
    bool binding0_read_write = false;
};
[[nodiscard]] BindingShape wgsl_binding_shape(std::string_view wgsl) noexcept;
[[nodiscard]] std::vector<layer::BindGroupLayoutEntry> binding_layout_entries(const BindingShape& shape);

}  // namespace zarvel::compute::pool_gpu
