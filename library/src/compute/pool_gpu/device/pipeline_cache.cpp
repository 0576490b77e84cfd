// The compiled-pipeline cache and the binding scan of WGSL texts.

#include "compute/pool_gpu/device/pipeline_cache.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>

#include "compute/pool_gpu/device/context.hpp"
#include "log.hpp"

namespace zarvel::compute::pool_gpu {

namespace {

// Turns WGSL texts into compiled compute pipelines and keeps the successful ones by key. On a
// cache miss the entry point is rewritten so that a dispatch can run in bands, the rewritten text
// is compiled, and the bind group layout is derived by scanning the original text line by line.
// The scans are plain text searches and not a parser, so they take a narrow set of shader forms
// and turn others away. The cache stays locked from lookup to insertion, and a pipeline object
// releases its GPU objects when destroyed, even when compilation stopped halfway.
template <class F>
void for_each_line(std::string_view text, F&& body) {
    // A final newline gives no empty last line, because removing it leaves nothing for another
    // round; empty lines in between are passed on. "a\r\n\nb" yields "a", "" and "b".
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        body(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

// A number that is missing, malformed or too large for 32 bits gives none, and the count then
// treats the line as if it had no binding.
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
    // std::from_chars takes no leading plus, so one is removed first: " +3 " reads as 3, while
    // "++3" still fails.
    if (rest.starts_with('+')) rest.remove_prefix(1);
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // The end check refuses trailing characters: "1u" parses as 1 but stops before the "u".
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
    // A captured shortage takes precedence over the compiler's message, which is examined only
    // when nothing was captured. The outcome decides whether the caller gets a memory error or a
    // value error.
    if (const std::optional<std::string>* shortage = layer::captured_shortage()) return short_of_memory(variant, **shortage);
    if (layer::is_memory_shortage(layer::ErrorKind::Validation, why)) return short_of_memory(variant, why);
    return no_pipeline(variant);
}

}  // namespace

// Releases in the reverse of the order in which resolve_pipeline creates, so the pipeline goes
// before the layouts and the module it was made from. A handle still at its default value is
// skipped, which lets a half-filled object from a failed compilation be destroyed. The band layout
// of group 1 belongs to GpuInner and is not released here.
CachedPipeline::~CachedPipeline() {
    if (!owner) return;
    if (pipeline != layer::ComputePipeline{}) owner->release_compute_pipeline(pipeline);
    if (pipeline_layout != layer::PipelineLayout{}) owner->release_pipeline_layout(pipeline_layout);
    if (layout != layer::BindGroupLayout{}) owner->release_bind_group_layout(layout);
    if (module != layer::ShaderModule{}) owner->release_shader_module(module);
}

namespace {

std::string_view trimmed(std::string_view s) {
    constexpr std::string_view SPACE = " \t\r\n\f\v";
    // Blank input returns early, so that npos never enters the length computed below.
    const std::size_t first = s.find_first_not_of(SPACE);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(SPACE) - first + 1);
}

// What the banded entry point passes for a builtin of the original's.
std::optional<std::string_view> banded_argument(std::string_view builtin) {
    // Only positions in the whole grid are shifted. With band_origin (0, 4, 0) and band_size (8,
    // 8, 1), invocation (3, 5, 0) becomes (3, 37, 0), as it would be in an uncut dispatch. Local
    // ids do not depend on the band and pass through.
    if (builtin == "global_invocation_id") return "band_invocation + band_origin * band_size";
    if (builtin == "workgroup_id") return "band_group + band_origin";
    if (builtin == "num_workgroups") return "band_grid";
    if (builtin == "local_invocation_id") return "band_local";
    if (builtin == "local_invocation_index") return "band_lane";
    return std::nullopt;
}

}  // namespace

// Cuts the text at fixed marks: what stands before "@compute" is kept, the attributes are dropped,
// the parameter list is rewritten, and the rest, body included, is copied unchanged. A none from
// here makes resolve_pipeline report that the variant has no pipeline.
std::optional<std::string> banded_wgsl(std::string_view wgsl) {
    constexpr std::string_view ENTRY = "fn main(", COMPUTE = "@compute", SIZE = "@workgroup_size(";
    const std::size_t entry = wgsl.find(ENTRY);
    // A text without the entry point is the device's to refuse.
    if (entry == std::string_view::npos) return std::string(wgsl);
    // A second match, even one inside a comment, leaves it open which is the entry point, so the
    // text is refused.
    if (wgsl.find(ENTRY, entry + 1) != std::string_view::npos) return std::nullopt;
    const std::size_t compute = wgsl.rfind(COMPUTE, entry);
    if (compute == std::string_view::npos) return std::nullopt;
    // The attributes alone stand between "@compute" and the entry point.
    const std::string_view attributes = wgsl.substr(compute, entry - compute);
    const std::size_t size_at = attributes.find(SIZE);
    if (size_at == std::string_view::npos) return std::nullopt;
    const std::size_t size_end = attributes.find(')', size_at);
    // Only white space may stand around the size attribute; another attribute or a comment there
    // gives none, since it would be lost in the rewrite.
    if (size_end == std::string_view::npos || trimmed(attributes.substr(size_end + 1)) != "" ||
        trimmed(attributes.substr(COMPUTE.size(), size_at - COMPUTE.size())) != "") {
        return std::nullopt;
    }
    const std::string_view size_list = attributes.substr(size_at + SIZE.size(), size_end - size_at - SIZE.size());
    // The size was taken up to the first ")", so an expression with parentheses of its own would
    // have been cut short.
    if (size_list.find('(') != std::string_view::npos) return std::nullopt;
    std::vector<std::string> dims;
    for (std::string_view rest = size_list;;) {
        const std::size_t comma = rest.find(',');
        const std::string_view d = trimmed(rest.substr(0, comma));
        // Skipping empty pieces admits a trailing comma: "8, 8," gives two sizes, and the third is
        // filled in as "1". Sizes stay text, so a named constant works as well as a number.
        if (!d.empty()) dims.emplace_back(d);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (dims.empty() || dims.size() > 3) return std::nullopt;
    while (dims.size() < 3) dims.emplace_back("1");

    // The parameters, up to the parenthesis that closes the list.
    const std::size_t open = entry + ENTRY.size();
    std::size_t close = open;
    // The list ends at the ")" met at depth 0. In "@builtin(workgroup_id) g: vec3<u32>)" the first
    // ")" is met at depth 1 and only brings the depth back to 0; the last one stops the loop.
    for (int depth = 0; close < wgsl.size(); ++close) {
        if (wgsl[close] == '(') ++depth;
        if (wgsl[close] == ')' && depth-- == 0) break;
    }
    if (close >= wgsl.size()) return std::nullopt;
    std::string inner_parameters, arguments;
    for (std::string_view rest = wgsl.substr(open, close - open);;) {
        std::size_t comma = 0;
        // A comma inside parentheses or angle brackets belongs to an attribute or a type, so only
        // one at depth 0 separates parameters.
        for (int depth = 0; comma < rest.size(); ++comma) {
            const char c = rest[comma];
            if (c == '(' || c == '<') ++depth;
            if (c == ')' || c == '>') --depth;
            if (c == ',' && depth == 0) break;
        }
        const std::string_view parameter = trimmed(rest.substr(0, comma));
        if (!parameter.empty()) {
            constexpr std::string_view BUILTIN = "@builtin(";
            // Each parameter must carry its own builtin; a struct that gathers several has no
            // single argument to pass and is refused.
            if (!parameter.starts_with(BUILTIN)) return std::nullopt;
            const std::size_t name_end = parameter.find(')');
            if (name_end == std::string_view::npos) return std::nullopt;
            const auto argument = banded_argument(trimmed(parameter.substr(BUILTIN.size(), name_end - BUILTIN.size())));
            const std::string_view declaration = trimmed(parameter.substr(name_end + 1));
            if (!argument || declaration.find(':') == std::string_view::npos) return std::nullopt;
            // The declaration keeps its name, so the body needs no change. "@builtin(workgroup_id)
            // g: vec3<u32>" adds "g: vec3<u32>" here and "band_group + band_origin" to the
            // arguments. Both lists grow in step because the call matches them by position.
            inner_parameters += (inner_parameters.empty() ? "" : ", ") + std::string(declaration);
            arguments += (arguments.empty() ? "" : ", ") + std::string(*argument);
        }
        if (comma >= rest.size()) break;
        rest.remove_prefix(comma + 1);
    }
    // Anything between the parameter list and the body, such as a return type, is refused.
    if (!trimmed(wgsl.substr(close + 1)).starts_with("{")) return std::nullopt;

    std::string out;
    out.reserve(wgsl.size() + 1024);
    out += wgsl.substr(0, compute);
    out += "fn unbanded_main(" + inner_parameters + ")";
    out += wgsl.substr(close + 1);
    const std::string size = dims[0] + ", " + dims[1] + ", " + dims[2];
    // The band sits in group 1, which leaves the binding numbers of group 0 to the shader. WGSL's
    // select returns its second argument when the condition holds, so a zero word 3 keeps the
    // dispatch's own workgroup count. The same size text goes into the attribute and into
    // band_size, so the two agree. The shader must not declare dispatch_band or unbanded_main
    // itself.
    out += "\n@group(1) @binding(0) var<storage, read> dispatch_band: array<u32, 8>;\n\n"
           "@compute @workgroup_size(" + size + ")\n"
           "fn main(@builtin(global_invocation_id) band_invocation: vec3<u32>,\n"
           "        @builtin(workgroup_id) band_group: vec3<u32>,\n"
           "        @builtin(num_workgroups) band_groups: vec3<u32>,\n"
           "        @builtin(local_invocation_id) band_local: vec3<u32>,\n"
           "        @builtin(local_invocation_index) band_lane: u32) {\n"
           "    let band_origin = vec3<u32>(dispatch_band[0], dispatch_band[1], dispatch_band[2]);\n"
           "    let band_grid = select(band_groups, vec3<u32>(dispatch_band[4], dispatch_band[5], dispatch_band[6]),\n"
           "                           dispatch_band[3] != 0u);\n"
           "    let band_size = vec3<u32>(" + size + ");\n"
           "    unbanded_main(" + arguments + ");\n"
           "}\n";
    return out;
}

// The highest number counts, not how many there are: bindings 0, 1 and 3 give 4.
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
        // The first line with this mark settles the flag, even when it is read-only, whereas any
        // matching line can set the flag for binding 0. Both tests want the mark spelled without
        // inner spaces, unlike binding_number.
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
    // The kinds follow from the count and one flag, not from each declaration, so a shader must
    // order its bindings to match. Four bindings with a writable binding 1 mean input, output,
    // parameters, input; otherwise two inputs come first, then output and parameters. Other counts
    // give no entries, and resolve_pipeline refuses them beforehand.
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
    // The key alone decides a hit and the text is not compared, so different texts of one variant
    // need different cache keys.
    const std::string_view key = cache_key.empty() ? variant : cache_key;
    // Every path through the callback below replaces this value, so it is returned only if the
    // callback does not run.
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
        // Set before the first GPU object is made, so that each early return below releases
        // whatever exists by then.
        p->owner = layer_;
        const std::optional<std::string> banded = banded_wgsl(wgsl);
        if (!banded) {
            ZV_LOG(log::Level::Debug, LOG_TARGET, "[GPU] shader rejected: " + names + ": no banded entry point");
            out = std::unexpected(no_pipeline(variant));
            return;
        }
        auto module = l.create_shader_module(device_, variant, *banded);
        if (!module) {
            ZV_LOG(log::Level::Debug, LOG_TARGET, "[GPU] shader module validation failed: " + names + ": " + module.error());
            out = std::unexpected(compile_failure(variant, module.error()));
            return;
        }
        p->module = *module;
        // The original text is scanned, which keeps the added band binding out of the count.
        const BindingShape shape = wgsl_binding_shape(wgsl);
        if (shape.count < 2 || shape.count > 5) {
            ZV_LOG(log::Level::Debug, LOG_TARGET,
                   "[GPU] shader rejected: " + names + ": bindings=" + std::to_string(shape.count));
            out = std::unexpected(no_pipeline(variant));
            return;
        }
        // At least 1, so that a result of zero never reaches users of the field.
        p->workgroup_invocations = std::max<std::uint64_t>(layer::wgsl_workgroup_invocations(wgsl), 1);
        p->binding_count = shape.count;
        p->binding1_read_write = shape.binding1_read_write;
        p->binding0_read_write = shape.binding0_read_write;
        p->in_place_overlay = variant == "AlphaComposite";
        const std::vector<layer::BindGroupLayoutEntry> entries = binding_layout_entries(shape);
        p->layout = l.create_bind_group_layout(device_, variant, entries);
        // The position in this array is the group number: the variant's own layout is group 0, and
        // the band layout must be second to match "@group(1)" in the rewritten text.
        const std::array<layer::BindGroupLayout, 2> groups{p->layout, band_layout_};
        p->pipeline_layout = l.create_pipeline_layout(device_, variant, groups);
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
        // The map takes its copy of the handle before p is moved from; in the other order it would
        // store an empty one.
        cache.emplace(std::string(key), p);
        out = PipelineHandle(std::move(p));
    });
    return out;
}

}  // namespace zarvel::compute::pool_gpu
