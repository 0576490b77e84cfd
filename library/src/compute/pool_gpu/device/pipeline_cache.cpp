// The compiled-pipeline cache and the binding scan of WGSL texts.

#include "compute/pool_gpu/device/pipeline_cache.hpp"

#include <charconv>
#include <optional>
#include <string>

#include "compute/pool_gpu/device/context.hpp"
#include "log.hpp"

namespace zarvel::compute::pool_gpu {

namespace {

template <class F>
void for_each_line(std::string_view text, F&& body) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        body(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

std::optional<std::uint32_t> binding_number(std::string_view line) {
    constexpr std::string_view MARK = "@binding(";
    const std::size_t at = line.find(MARK);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at + MARK.size());
    const std::size_t close = rest.find(')');
    if (close == std::string_view::npos) return std::nullopt;
    rest = rest.substr(0, close);
    constexpr std::string_view SPACE = " \t\r\n\f\v";
    const std::size_t first = rest.find_first_not_of(SPACE);
    if (first == std::string_view::npos) return std::nullopt;
    rest = rest.substr(first, rest.find_last_not_of(SPACE) - first + 1);
    if (rest.starts_with('+')) rest.remove_prefix(1);
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec != std::errc{} || end != rest.data() + rest.size() || rest.empty()) return std::nullopt;
    return n;
}

error::VekError no_pipeline(std::string_view variant) {
    return error::value_error("GPU operation '" + std::string(variant) + "' has no validated executable pipeline");
}

error::VekError short_of_memory(std::string_view variant, std::string_view why) {
    return error::memory_error("GPU device out of memory compiling '" + std::string(variant) + "': " + std::string(why));
}

// Why a compilation failed: the device's shortage, or a pipeline it cannot make.
error::VekError compile_failure(std::string_view variant, const std::string& why) {
    if (const std::optional<std::string>* shortage = layer::captured_shortage()) return short_of_memory(variant, **shortage);
    if (layer::is_memory_shortage(layer::ErrorKind::Validation, why)) return short_of_memory(variant, why);
    return no_pipeline(variant);
}

}  // namespace

CachedPipeline::~CachedPipeline() {
    if (!owner) return;
    if (pipeline != layer::ComputePipeline{}) owner->release_compute_pipeline(pipeline);
    if (pipeline_layout != layer::PipelineLayout{}) owner->release_pipeline_layout(pipeline_layout);
    if (layout != layer::BindGroupLayout{}) owner->release_bind_group_layout(layout);
    if (module != layer::ShaderModule{}) owner->release_shader_module(module);
}

std::uint32_t wgsl_binding_count(std::string_view wgsl) noexcept {
    std::optional<std::uint32_t> highest;
    for_each_line(wgsl, [&](std::string_view line) {
        if (const auto n = binding_number(line); n && (!highest || *n > *highest)) highest = n;
    });
    // 2^32 - 1 plus one does not fit: such a text is rejected like any count above 5.
    if (!highest) return 0;
    return *highest == UINT32_MAX ? UINT32_MAX : *highest + 1;
}

BindingShape wgsl_binding_shape(std::string_view wgsl) noexcept {
    BindingShape shape{.count = wgsl_binding_count(wgsl)};
    bool seen1 = false;
    for_each_line(wgsl, [&](std::string_view line) {
        if (!seen1 && line.find("@binding(1)") != std::string_view::npos) {
            seen1 = true;
            shape.binding1_read_write = line.find("read_write") != std::string_view::npos;
        }
        if (line.find("@binding(0)") != std::string_view::npos &&
            line.find("var<storage, read_write>") != std::string_view::npos) {
            shape.binding0_read_write = true;
        }
    });
    return shape;
}

std::vector<layer::BindGroupLayoutEntry> binding_layout_entries(const BindingShape& shape) {
    using K = layer::BindingKind;
    // The parameter block (P) is read-only storage, never a uniform buffer:
    // lavapipe recompiles a shader whose branches or loops read a uniform buffer
    // for the values of each dispatch and keeps every copy (megabytes a call).
    constexpr K R = K::ReadOnlyStorage, W = K::Storage, P = K::ReadOnlyStorage;
    std::vector<K> kinds;
    switch (shape.count) {
        case 2: kinds = shape.binding0_read_write ? std::vector{W, P} : std::vector{R, W}; break;
        case 3: kinds = {R, W, P}; break;
        case 4: kinds = shape.binding1_read_write ? std::vector{R, W, P, R} : std::vector{R, R, W, P}; break;
        case 5: kinds = {R, R, R, W, P}; break;
        default: break;
    }
    std::vector<layer::BindGroupLayoutEntry> entries;
    for (std::uint32_t i = 0; i < kinds.size(); ++i) entries.push_back({.binding = i, .kind = kinds[i]});
    return entries;
}

Result<PipelineHandle> GpuInner::resolve_pipeline(std::string_view variant, std::string_view file,
                                                  std::string_view wgsl, std::string_view cache_key) {
    const std::string_view key = cache_key.empty() ? variant : cache_key;
    Result<PipelineHandle> out = std::unexpected(error::internal_error("GPU pipeline-cache lock is poisoned"));
    layer::GpuLayer& l = *layer_;
    const std::string names = "variant=" + std::string(variant) + " file=" + std::string(file);
    // Held through the compilation: a first use excludes every other resolution.
    pipeline_cache_.with([&](PipelineCache& cache) {
        if (const auto it = cache.find(key); it != cache.end()) {
            out = it->second;
            return;
        }
        ZV_LOG(log::Level::Debug, LOG_TARGET, "[GPU] compiling shader on first use: " + std::string(key));
        auto p = std::make_shared<CachedPipeline>();
        p->variant = variant;
        p->file = file;
        p->owner = layer_;
        auto module = l.create_shader_module(device_, variant, wgsl);
        if (!module) {
            ZV_LOG(log::Level::Debug, LOG_TARGET, "[GPU] shader module validation failed: " + names + ": " + module.error());
            out = std::unexpected(compile_failure(variant, module.error()));
            return;
        }
        p->module = *module;
        const BindingShape shape = wgsl_binding_shape(wgsl);
        if (shape.count < 2 || shape.count > 5) {
            ZV_LOG(log::Level::Debug, LOG_TARGET,
                   "[GPU] shader rejected: " + names + ": bindings=" + std::to_string(shape.count));
            out = std::unexpected(no_pipeline(variant));
            return;
        }
        p->binding_count = shape.count;
        p->binding1_read_write = shape.binding1_read_write;
        p->binding0_read_write = shape.binding0_read_write;
        p->in_place_overlay = variant == "AlphaComposite";
        const std::vector<layer::BindGroupLayoutEntry> entries = binding_layout_entries(shape);
        p->layout = l.create_bind_group_layout(device_, variant, entries);
        p->pipeline_layout = l.create_pipeline_layout(device_, variant, std::span(&p->layout, 1));
        auto pipeline = l.create_compute_pipeline(device_, variant, p->pipeline_layout, p->module);
        if (!pipeline) {
            ZV_LOG(log::Level::Debug, LOG_TARGET, "[GPU] shader validation failed: " + names + ": " + pipeline.error());
            out = std::unexpected(compile_failure(variant, pipeline.error()));
            return;
        }
        p->pipeline = *pipeline;
        // An object of it the device could not make is reported to the capture
        // alone: such a pipeline is never cached.
        if (const std::optional<std::string>* shortage = layer::captured_shortage()) {
            out = std::unexpected(short_of_memory(variant, **shortage));
            return;
        }
        ZV_LOG(log::Level::Debug, LOG_TARGET,
               "[GPU] compiled shader on first use: " + std::string(variant) + " (" + std::to_string(shape.count) +
                   " bindings)");
        cache.emplace(std::string(key), p);
        out = PipelineHandle(std::move(p));
    });
    return out;
}

}  // namespace zarvel::compute::pool_gpu
