// Preparation, encoding and chunked submission of the general GPU path.

#include "compute/pool_gpu/batch/batch.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "checked_dims.hpp"
#include "compute/pool_gpu/device/arith.hpp"
#include "compute/pool_gpu/words/coeffs.hpp"
#include "compute/pool_gpu/batch/f_resize_tiles.hpp"
#include "compute/pool_gpu/device/context.hpp"
#include "compute/pool_gpu/device/recording.hpp"
#include "compute/pool_gpu/device/transport.hpp"
#include "compute/pool_gpu/words/params.hpp"
#include "compute/pool_gpu/admission/placement.hpp"
#include "compute/pool_gpu/admission/planners.hpp"
#include "compute/pool_gpu/shaders/shaders.hpp"
#include "compute/pool_gpu/words/tables.hpp"
#include "compute/registry.hpp"
#include "compute/shader_coverage.hpp"
#include "log.hpp"

namespace zarvel::compute::pool_gpu {

namespace {

using P = pipeline::PipelineOp;
using K = pipeline::PipelineOpKind;
using raster::dynamic::DynamicImage;

// The name doubles as a tag. is_fused compares compiled pipelines with it and is_fused_shader
// compares planned names, so a renamed shader has to change here for both tests to keep
// recognising a pair.
constexpr std::string_view MULTIPLY_SCREEN = "__internal_multiply_screen";
constexpr std::string_view ALPHA_COMPOSITE_MIRROR = "__internal_alpha_composite_mirror";
// One name covers several builds of the geometry shader, told apart by
// StepShader::transform_filter. prepare_batch compares the pipeline's variant with this name to
// decide that img2 carries geometry instead of a second image.
constexpr std::string_view TRANSFORM_GEOMETRY = "__internal_transform_geometry";
constexpr std::string_view PAD_RESIZE_H_LUMA_PACKED = "__internal_resize_h_pad_luma_packed";
// Word 3 of a resize pass whose input and output are native packed bytes.
constexpr std::uint32_t NATIVE_PACKED_OUTPUT = 0xFFFFFFFEu;
// Marks a resize pass that reads stored bytes but does not write packed output. block_word3 gives
// it to the CoverRgb member, while CoverPacked and the L Pad's resize passes get
// NATIVE_PACKED_OUTPUT.
constexpr std::uint32_t NATIVE_PACKED_INPUT = 0xFFFFFFFFu;
// dispatch_grid has no rule for this name or the vertical one and returns an error for both. Their
// grids come from MemberGrids::cover through planned_grid, so a plan that uses them needs that
// field filled.
constexpr std::string_view COVER_RESIZE_H = "__internal_resize_h_cover_native_packed";
constexpr std::string_view COVER_RESIZE_V = "__internal_resize_v_cover_native_packed";

// The compiled-pipeline twin of is_fused_shader. prepare_batch uses this one to skip a pair's
// second operation and plan_steps uses the other, so both must list the same names or the two
// would disagree about which operation is consumed.
bool is_fused(const CachedPipeline& p) { return p.variant == MULTIPLY_SCREEN || p.variant == ALPHA_COMPOSITE_MIRROR; }

// The arenas are vectors of 32-bit words, so a slice may not start off a word boundary even if the
// device would accept less: a reported 1 becomes 4, while 256 stays 256.
std::uint64_t alignment_of(std::uint32_t a) { return std::max<std::uint64_t>(a, 4); }

std::string key_of(const P& op) { return std::string(registry::variant_key(op)); }

// Turns an internal variant name into a compiled pipeline. An unknown name is an error, a variant
// with embedded text goes through resolve_pipeline, and one without text can only be found among
// the pipelines already in the cache.
Result<PipelineHandle> resolve_internal(GpuInner& gpu, std::string_view name) {
    const std::optional<ShaderVariant> v = known_internal_variant(name);
    auto no_source = [&] {
        return std::unexpected(error::value_error("GPU operation '" + std::string(name) +
                                                  "' has no registered shader source"));
    };
    if (!v) return no_source();
    if (!v->wgsl.empty()) return gpu.resolve_pipeline(v->variant, v->file, v->wgsl);
    // A variant whose shader family is not embedded runs only where it was compiled already (tests).
    PipelineHandle cached;
    // The handle is copied out inside the callback, so nothing keeps a reference into the cache
    // once the callback has returned.
    gpu.pipeline_cache().with([&](const auto& cache) {
        if (const auto it = cache.find(v->variant); it != cache.end()) cached = it->second;
    });
    if (!cached) return no_source();
    return cached;
}

// Looks the operation up by its variant key and compiles the registry's own shader text. A missing
// entry and an entry without text give the same error about the source; text without a file name
// is reported apart, because resolve_pipeline is given both.
Result<PipelineHandle> registry_pipeline(GpuInner& gpu, const P& op) {
    const registry::Registry* map = ZV_TRY(registry::registry());
    const std::string_view key = registry::variant_key(op);
    const auto it = map->find(key);
    auto fail = [&](std::string_view what) {
        return std::unexpected(error::value_error("GPU operation '" + std::string(key) + "' has no registered shader " +
                                                  std::string(what)));
    };
    if (it == map->end() || it->second.shader_source.empty()) return fail("source");
    if (it->second.shader_file.empty()) return fail("name");
    return gpu.resolve_pipeline(key, it->second.shader_file, it->second.shader_source);
}

// How an operation is encoded: one dispatch, none (fused into the previous
// step), a blur's repeated pass pair, a resize pass pair, a pad's passes and
// placement, or the four stages of a histogram chain.
enum class StepKind : std::uint8_t { Single, Consumed, Blur, Resize, Pad, Histogram };

// The shader of one slot of a step, by name: an internal variant, the
// operation's registry member, or a Transform's build for its record kind.
struct StepShader {
    // None marks an unused slot. It converts to false, resolves to an empty handle and counts zero
    // invocations, so slots that a step does not use need no special treatment when a plan is
    // resolved.
    enum class Source : std::uint8_t { None, Internal, Registry, Transform };
    Source source = Source::None;
    // This is a view, not a copy: internal names point at string literals and registry names at
    // what variant_key returns. The estimate passes it to planned_grid, so it must equal the
    // variant name the compiled pipeline carries, or the estimate and the encoder would pick
    // different grids.
    std::string_view name{};  // the variant (the registry key of a registry member)
    // Read for Source::Transform alone, where it selects the specialised build. The other sources
    // leave it at 0.
    std::uint8_t transform_filter = 0;
    explicit operator bool() const noexcept { return source != Source::None; }
};

// What a step runs, named before anything is compiled: the encoder resolves the
// names, the cost estimate reads the shaders' workgroups, so both count the same
// dispatches.
struct StepPlan {
    StepKind kind = StepKind::Single;
    // The meaning of a slot depends on the kind. Single uses slot 0; Blur and Resize hold the
    // horizontal pass in 0 and the vertical in 1; Histogram holds clear, gather, table and remap
    // in 0 to 3; Pad holds the resize pair in 0 and 1, the placement in 2 and an optional vertical
    // pass that writes the canvas in 3.
    std::array<StepShader, 4> shaders{};
    // How often each of the two passes of a Blur runs. step_dispatches reads it for that kind
    // alone; a Consumed step sets it to 0 because it records nothing.
    std::uint64_t count = 1;
};

// A StepPlan after its names have been resolved, with the same slot numbering. record_step needs
// both: the plan decides which dispatches happen and this supplies the pipeline for each slot, so
// an index has to mean the same thing in the two arrays.
struct Step {
    StepKind kind = StepKind::Single;
    std::array<PipelineHandle, 4> pipelines{};
    std::uint64_t count = 1;
};

StepShader internal_shader(std::string_view name) { return {StepShader::Source::Internal, name, 0}; }

StepPlan single_plan(StepShader shader) {
    StepPlan s;
    s.shaders[0] = shader;
    return s;
}

// Fills the slots in argument order, so the order of the names is the meaning of the slots. At
// most four names may be given, the size of the shader array; slots past the last name stay at
// Source::None.
template <class... Names>
StepPlan internal_plan(StepKind kind, std::uint64_t count, Names... names) {
    StepPlan s{.kind = kind, .shaders = {}, .count = count};
    std::size_t i = 0;
    for (const std::string_view name : {std::string_view(names)...}) s.shaders[i++] = internal_shader(name);
    return s;
}

// The packed member's step for the batch's one operation on a `size` input, or
// none: a blur's pass pair, a pad's placement (after its packed resize passes),
// a histogram chain, or one pipeline.
Result<std::optional<StepPlan>> packed_member_plan(PackedMember member, const P& op, Dims size) {
    const bool la = member == PackedMember::LaFilter;
    // Stays empty when the member has no shader for the operation, which ends in the error at the
    // bottom. Returning nullopt is a different answer: it tells plan_step_shaders to choose by its
    // ordinary rules.
    std::string_view name;
    // Sets the name for the three order filters and leaves it alone for other kinds, so the
    // callers can go on testing further kinds after it without losing an earlier result.
    const auto order_filter = [&](std::string_view median, std::string_view max, std::string_view min) {
        switch (op.kind()) {
            case K::MedianFilter: name = median; break;
            case K::MaxFilter: name = max; break;
            case K::MinFilter: name = min; break;
            default: return;
        }
    };
    switch (member) {
        case PackedMember::None: return std::nullopt;
        case PackedMember::LumaPutData:
            if (op.kind() == K::PutData) name = "__internal_put_data_luma_packed";
            break;
        case PackedMember::LumaTransform:
            if (op.kind() == K::Transform) name = "__internal_transform_l_nearest_packed";
            break;
        case PackedMember::LumaTransformInput: return std::nullopt;  // the geometry member, told by word 3
        case PackedMember::LaTransform:
            if (op.kind() == K::Transform) name = "__internal_transform_la_nearest_packed";
            break;
        case PackedMember::RgbTransform:
            if (op.kind() == K::Transform) name = "__internal_transform_rgb_nearest_packed";
            break;
        case PackedMember::LumaPoint:
            if (op.kind() == K::Eval) name = "__internal_point_luma_packed";
            if (op.kind() == K::Equalize) {
                // The gather and the remap are specific to packed L, since they touch the image
                // bytes. The clear and the table stages work on the histogram and the table, so
                // they are the same shaders as in the ordinary Equalize chain.
                return internal_plan(StepKind::Histogram, 1, "__internal_histogram_clear",
                                     "__internal_equalize_histogram_l_packed", "__internal_equalize_lut",
                                     "__internal_equalize_remap_l_packed");
            }
            break;
        case PackedMember::LumaPad:
        case PackedMember::LaPad:
            if (op.kind() == K::Pad) {
                StepPlan s{.kind = StepKind::Pad, .shaders = {}, .count = 1};
                s.shaders[2] = internal_shader(member == PackedMember::LumaPad ? "__internal_pad_luma_packed"
                                                                                : "__internal_pad_la_packed");
                const std::optional<PadGeometry> g = gpu_pad_geometry(op, size.first, size.second);
                // When the contained image differs in size from the input, slot 0 holds the
                // horizontal resize; otherwise it repeats the placement shader. The repeat matters
                // because prepare_batch takes slot 0 as the operation's pipeline when it fills
                // word 3 and picks bindings, although step_dispatches records the placement from
                // slot 2.
                if (member == PackedMember::LumaPad && g && Dims{g->contain_width, g->contain_height} != size) {
                    // The pass pair resizes packed L into packed L (word 3 of the block says so).
                    s.shaders[0] = internal_shader(PAD_RESIZE_H_LUMA_PACKED);
                    s.shaders[1] = internal_shader("__internal_resize_v_pad_luma_packed");
                } else {
                    // Only the placement runs: the contained image has the input's size.
                    s.shaders[0] = s.shaders[2];
                }
                return s;
            }
            break;
        case PackedMember::LumaSharpness:
            if (op.kind() == K::Sharpness) name = "__internal_sharpness_l_native";
            break;
        case PackedMember::LaSharpness:
            if (op.kind() == K::Sharpness) name = "__internal_sharpness_la_native";
            break;
        case PackedMember::RgbSharpness:
            if (op.kind() == K::Sharpness) name = "__internal_sharpness_rgb_native";
            break;
        case PackedMember::ExtractBand:
        case PackedMember::RgbGrayscale:
        case PackedMember::LumaConvert:
        case PackedMember::RgbConvert:
        case PackedMember::LumaColorize:
        case PackedMember::RgbReduce:
        case PackedMember::Expand:
        case PackedMember::CoverRgb:
            // The registry's member (the ordinary resize pair), told by word 3 to read the stored bytes.
            return std::nullopt;
        case PackedMember::CoverPacked:
            if (op.kind() == K::Resize) return internal_plan(StepKind::Resize, 1, COVER_RESIZE_H, COVER_RESIZE_V);
            break;
        case PackedMember::LumaFilter:
        case PackedMember::LaFilter: {
            const std::string_view h = la ? "__internal_blur_h_la_packed" : "__internal_blur_h_luma_packed";
            const std::string_view v = la ? "__internal_blur_v_la_packed" : "__internal_blur_v_luma_packed";
            // A Gaussian blur is run as three box passes along each axis and a box blur as one.
            // The same two shaders serve both; only the count differs.
            if (op.kind() == K::GaussianBlur) return internal_plan(StepKind::Blur, 3, h, v);
            if (op.kind() == K::BoxBlur) return internal_plan(StepKind::Blur, 1, h, v);
            if (la) {
                order_filter("__internal_median_filter_3x3_la_packed", "__internal_max_filter_3x3_la_packed",
                             "__internal_min_filter_3x3_la_packed");
            } else {
                order_filter("__internal_median_filter_3x3_luma_packed", "__internal_max_filter_3x3_luma_packed",
                             "__internal_min_filter_3x3_luma_packed");
            }
            if (op.kind() == K::Filter5x5) {
                name = la ? "__internal_filter_5x5_la_packed" : "__internal_filter_5x5_luma_packed";
            }
            // The 3x3 kernel has a packed build for LA and none for L here, so Filter3x3 under
            // LumaFilter leaves the name empty and is refused as a mismatch.
            if (op.kind() == K::Filter3x3 && la) name = "__internal_filter_3x3_la_binomial_packed";
            if (const auto* r = op.get_if<P::RankFilter>()) {
                // LA takes its 3x3 shader whatever the size. For L, a size other than 9 takes the
                // 3x3 shader, and a 9x9 filter depends on the width: 640 is a multiple of 4, so
                // its rows fill whole words and the row variant runs, while 641 leaves a remainder
                // of 1 and takes the general one.
                name = la               ? "__internal_rank_filter_3x3_la_packed"
                       : r->size != 9   ? "__internal_rank_filter_3x3_luma_packed"
                       : size.first % 4 ? "__internal_rank_filter_9x9_luma_packed"
                                        : "__internal_rank_filter_9x9_luma_row_packed";
            }
            break;
        }
        case PackedMember::RgbPoint:
            if (op.kind() == K::Eval) name = "__internal_point_rgb_packed";
            if (op.kind() == K::Equalize) {
                return internal_plan(StepKind::Histogram, 1, "__internal_histogram_clear",
                                     "__internal_equalize_histogram_rgb_packed", "__internal_equalize_lut",
                                     "__internal_histogram_remap_rgb_packed");
            }
            if (op.kind() == K::BoxBlur) {
                return internal_plan(StepKind::Blur, 1, "__internal_blur_h_rgb_packed", "__internal_blur_v_rgb_packed");
            }
            order_filter("__internal_median_filter_3x3_rgb_packed", "__internal_max_filter_3x3_rgb_packed",
                         "__internal_min_filter_3x3_rgb_packed");
            break;
    }
    // A member with no shader for its operation, such as LumaPutData chosen for a Resize, is an
    // error. It does not fall through to the ordinary shader, because the member also decides how
    // the stored data is laid out.
    if (name.empty()) return std::unexpected(error::internal_error("GPU packed member does not match its operation"));
    return single_plan(internal_shader(name));
}

// The step of operation k (a one-operation chunk's packed member, the fused
// pairs, then by kind).
Result<StepPlan> plan_step_shaders(std::span<const P> ops, std::size_t k, ModeText mode, Dims size,
                                   PackedMember member) {
    const P& op = ops[k];
    // A packed member applies to a batch of one operation. In a longer chunk the member is ignored
    // here, and prepare_batch likewise passes None to block_word3, so the shaders and their blocks
    // agree that the data is not packed.
    if (ops.size() == 1) {
        if (std::optional<StepPlan> packed = ZV_TRY(packed_member_plan(member, op, size))) return *std::move(packed);
    }
    // The pair tests come before the switch on the kind. Otherwise the first operation of a pair
    // would get its own shader and the second would run separately.
    if (can_fuse_multiply_screen(ops, k)) return single_plan(internal_shader(MULTIPLY_SCREEN));
    if (can_fuse_gpu_alpha_composite_mirror(ops, k, mode, size.first, size.second)) {
        return single_plan(internal_shader(ALPHA_COMPOSITE_MIRROR));
    }
    switch (op.kind()) {
        case K::Resize:
            // A nearest resize that needs no coefficient tables leaves the switch and runs as the
            // registry's single shader. The other resizes fall through to the two-pass plan, which
            // requires the tables that prepare_batch builds under the same condition.
            if (op.get_if<P::Resize>()->filter == 0 && !gpu_resize_nearest_uses_coefficients(mode)) break;
            [[fallthrough]];
        case K::ResizeBox:
        case K::Fit: return internal_plan(StepKind::Resize, 1, "__internal_resize_h", "__internal_resize_v");
        case K::GaussianBlur: return internal_plan(StepKind::Blur, 3, "__internal_blur_h", "__internal_blur_v");
        case K::BoxBlur: return internal_plan(StepKind::Blur, 1, "__internal_blur_h", "__internal_blur_v");
        case K::BoxBlurXY:
            // A pass count of 0 is raised to 1, so the step records a horizontal and a vertical
            // dispatch even then. A count of 3 gives three of each.
            return internal_plan(StepKind::Blur, std::max<std::uint32_t>(op.get_if<P::BoxBlurXY>()->passes, 1),
                                 "__internal_blur_h", "__internal_blur_v");
        case K::MedianFilter:
            // The dedicated 3x3 shader is taken for size 3 outside modes F and I. Other sizes, and
            // these two modes at any size, use the registry's shader.
            if (op.get_if<P::MedianFilter>()->size != 3 || mode == "F" || mode == "I") break;
            return single_plan(internal_shader("__internal_median_filter_3x3"));
        case K::Autocontrast:
            return internal_plan(StepKind::Histogram, 1, "__internal_histogram_clear", "__internal_equalize_histogram",
                                 "__internal_autocontrast_lut", "__internal_histogram_remap");
        case K::Equalize:
        case K::EqualizeMask:
            return internal_plan(StepKind::Histogram, 1, "__internal_histogram_clear", "__internal_equalize_histogram",
                                 "__internal_equalize_lut", "__internal_histogram_remap");
        case K::Pad: {
            StepPlan s = internal_plan(StepKind::Pad, 1, "__internal_resize_h", "__internal_resize_v",
                                       "__internal_pad_place");
            // Its last slot: the vertical pass that writes the canvas itself.
            if (gpu_pad_rgbx_fused_vertical_geometry(op, size.first, size.second, mode)) {
                // Once slot 3 is filled, step_dispatches runs it after the horizontal pass in
                // place of both the vertical pass and the placement. Slots 1 and 2 stay filled,
                // since a contained image of the input's size still goes through the placement
                // alone.
                s.shaders[3] = internal_shader("__internal_resize_v_pad_rgbx");
            }
            return s;
        }
        case K::Transform: {
            const auto& t = *op.get_if<P::Transform>();
            // Method 0 has no geometry record and uses the registry's shader. The remaining
            // methods share the geometry member, for which prepare_batch writes a record or
            // coefficients into the img2 arena.
            if (t.method == 0) break;
            // The build of the member for this record kind alone.
            const std::uint8_t filter = gpu_transform_geometry_is_nearest(t, mode) ? 0 : t.filter;
            // A record of the nearest kind uses build 0 even when the operation asks for another
            // filter. The filter is stored in the plan so that compiling the shader and reading
            // its workgroup size pick the same build.
            return single_plan({StepShader::Source::Transform, TRANSFORM_GEOMETRY, filter});
        }
        default: break;
    }
    // The key is stored for the grid rule and for error messages. registry_pipeline works the key
    // out again from the operation, so both lookups depend on variant_key giving the same answer
    // for the same operation.
    return single_plan({StepShader::Source::Registry, registry::variant_key(op), 0});
}

Result<PipelineHandle> resolve_step_shader(GpuInner& gpu, const P& op, const StepShader& shader) {
    // Slots marked None become empty handles without an error. encode_dispatch dereferences its
    // pipeline, so step_dispatches may only name slots that the plan has filled.
    switch (shader.source) {
        case StepShader::Source::None: return PipelineHandle{};
        case StepShader::Source::Internal: return resolve_internal(gpu, shader.name);
        case StepShader::Source::Registry: return registry_pipeline(gpu, op);
        case StepShader::Source::Transform: {
            const auto s = transform_geometry_specialisation(shader.transform_filter);
            return gpu.resolve_pipeline(s.shader.variant, s.shader.file, s.shader.wgsl, s.key);
        }
    }
    return PipelineHandle{};
}

// The invocations of one workgroup of a slot's shader, as its text declares them.
Result<std::uint64_t> step_shader_workgroup(const P& op, const StepShader& shader) {
    // Finds the same text that resolve_step_shader would compile, without touching the device. A
    // lookup that fails leaves the view empty.
    std::string_view wgsl;
    switch (shader.source) {
        case StepShader::Source::None: return 0;
        case StepShader::Source::Internal:
            if (const std::optional<ShaderVariant> v = known_internal_variant(shader.name)) wgsl = v->wgsl;
            break;
        case StepShader::Source::Registry: {
            const registry::Registry* map = ZV_TRY(registry::registry());
            if (const auto it = map->find(registry::variant_key(op)); it != map->end()) wgsl = it->second.shader_source;
            break;
        }
        case StepShader::Source::Transform:
            wgsl = transform_geometry_specialisation(shader.transform_filter).shader.wgsl;
            break;
    }
    // The count is the product of the declared workgroup dimensions: a workgroup of 8 by 8 by 1
    // has 64 invocations. Zero means that no size could be read, and it is turned into an error so
    // that a shader with unknown cost is not counted as free.
    const std::uint64_t n = layer::wgsl_workgroup_invocations(wgsl);
    if (n == 0) {
        return std::unexpected(error::value_error("GPU operation '" + std::string(shader.name) +
                                                  "' has no registered shader source"));
    }
    return n;
}

bool is_fused_shader(const StepShader& s) { return s.name == MULTIPLY_SCREEN || s.name == ALPHA_COMPOSITE_MIRROR; }

// The steps of a chunk whose operations run over `inputs`; the operation after a
// fused pair's first runs inside the pair's dispatch.
Result<std::vector<StepPlan>> plan_steps(std::span<const P> ops, ModeText mode, std::span<const Dims> inputs,
                                         PackedMember member) {
    std::vector<StepPlan> plans;
    plans.reserve(ops.size());
    for (std::size_t k = 0; k < ops.size(); ++k) {
        // The test looks at the step just before this one and needs its kind to be Single. A
        // consumed step has another kind, so consumption cannot chain: four operations forming two
        // pairs give Single, Consumed, Single, Consumed.
        if (k > 0 && plans.back().kind == StepKind::Single && is_fused_shader(plans.back().shaders[0])) {
            plans.push_back(StepPlan{.kind = StepKind::Consumed, .shaders = {}, .count = 0});
            continue;
        }
        plans.push_back(ZV_TRY(plan_step_shaders(ops, k, mode, inputs[k], member)));
        // A fused shader does the work of two operations. If it were planned for the last one, its
        // dispatch would apply an operation that the batch does not contain, so the plan is
        // refused.
        if (is_fused_shader(plans.back().shaders[0]) && k + 1 >= ops.size()) {
            return std::unexpected(error::internal_error("GPU " + std::string(plans.back().shaders[0].name) +
                                                         " has no operation to fuse with"));
        }
    }
    return plans;
}

Result<Step> plan_step(GpuInner& gpu, std::span<const P> ops, std::size_t k, ModeText mode, Dims size,
                       PackedMember member) {
    // Plans and resolves one operation. prepare_batch keeps just slot 0 of the result, but the
    // loop resolves all four, so a missing shader in a later slot already fails here, before that
    // chunk's buffers are written.
    const StepPlan plan = ZV_TRY(plan_step_shaders(ops, k, mode, size, member));
    Step s{.kind = plan.kind, .pipelines = {}, .count = plan.count};
    for (std::size_t i = 0; i < plan.shaders.size(); ++i) {
        s.pipelines[i] = ZV_TRY(resolve_step_shader(gpu, ops[k], plan.shaders[i]));
    }
    return s;
}

// put_data_luma_packed.wgsl's block: the word count, two zero words, the
// image's and the data's sample counts and a zero word.
Result<std::vector<std::uint32_t>> packed_luma_put_data_block(const P& op, Dims size) {
    const auto* put = op.get_if<P::PutData>();
    const std::uint64_t pixels = ZV_TRY(checked_pixels(size.first, size.second));
    const std::size_t n = put && put->data ? put->data->size() : 0;
    // The data may be shorter than the image but not longer. A missing operand counts as zero
    // bytes, while an operation that is not a PutData is refused.
    if (!put || n > pixels) return std::unexpected(error::internal_error("GPU packed-luma putdata was not admitted"));
    // For a 10 by 3 image and 7 data bytes the block is 8, 0, 0, 30, 7, 0: thirty one-byte pixels
    // round up to eight words of four bytes.
    return std::vector<std::uint32_t>{static_cast<std::uint32_t>((pixels + 3) / 4), 0, 0,
                                      static_cast<std::uint32_t>(pixels), static_cast<std::uint32_t>(n), 0};
}

// Word 3 of a block: a boxed resize's first row, the packed output of the L
// Pad's resize passes, a lone Cover's stored-byte input (and packed output), the row-tiled mapping of the L Sharpness member, or where
// a one-operation batch's registry member reads stored bytes: 1 for ExtractBand,
// Grayscale of RGB triples, Convert and Colorize of packed L and Reduce of RGB
// triples, 2 for Grayscale of YCbCr triples and Convert of RGB triples, and the
// packed-L bit of a Transform's geometry member (its other bits are the block's).
Result<std::uint32_t> block_word3(GpuInner& gpu, const CachedPipeline& pipeline, PackedMember member, const P& op,
                                  ModeText mode, const RowWindow& window, Dims out) {
    // The order of the tests is the priority. A row window comes first because a trimmed vertical
    // table needs the first row, then the variants that are recognised by name, and last the
    // packed member.
    if (window.present) return window.first_row;
    // Tested on the pipeline and not on the member, because LumaPad also covers the case with no
    // resize. There slot 0 is the placement shader, the switch below has no case for the member,
    // and word 3 is 0.
    if (pipeline.variant == PAD_RESIZE_H_LUMA_PACKED) return NATIVE_PACKED_OUTPUT;
    if (pipeline.variant == "__internal_sharpness_l_native") {
        const std::uint32_t limit = gpu.limits().max_compute_workgroups_per_dimension;
        // The flag comes from the same call, with the same output size and limit, from which
        // dispatch_grid takes the grid. Changing one call without the other would let the shader
        // number its invocations by a different layout than the one dispatched.
        return ZV_TRY(plan_sharpness_l_dispatch(out.first, out.second, limit)).second ? 1u : 0u;
    }
    // Each listed member checks the kind of the operation as well, and a mismatch gives 0. The
    // caller passes None for a chunk of several operations, which ends in the default.
    switch (member) {
        case PackedMember::ExtractBand: return op.kind() == K::ExtractBand ? 1u : 0u;
        case PackedMember::RgbGrayscale: return op.kind() != K::Grayscale ? 0u : mode == "YCbCr" ? 2u : 1u;
        case PackedMember::LumaConvert: return op.kind() == K::Convert ? 1u : 0u;
        case PackedMember::LumaColorize: return op.kind() == K::Colorize ? 1u : 0u;
        case PackedMember::RgbReduce: return op.kind() == K::Reduce ? 1u : 0u;
        case PackedMember::RgbConvert: return op.kind() == K::Convert ? 2u : 0u;
        case PackedMember::LumaTransformInput: return op.kind() == K::Transform ? TRANSFORM_PACKED_LUMA_INPUT : 0u;
        case PackedMember::CoverPacked: return op.kind() == K::Resize ? NATIVE_PACKED_OUTPUT : 0u;
        case PackedMember::CoverRgb: return op.kind() == K::Resize ? NATIVE_PACKED_INPUT : 0u;
        default: return 0;
    }
}

// point_luma_packed.wgsl's block: the word count and three zero words.
Result<std::vector<std::uint32_t>> packed_luma_point_block(Dims size) {
    const std::uint64_t pixels = ZV_TRY(checked_pixels(size.first, size.second));
    // The largest count whose word total still fits 32 bits is 0x3FFFFFFFC: adding 3 and dividing
    // by 4 gives 0xFFFFFFFF. One pixel more gives 0x100000000, which the cast below would cut to
    // 0.
    if (pixels >= 0x3FFFFFFFD) {
        return std::unexpected(error::value_error("GPU Point dimensions exceed shader indexing limits"));
    }
    return std::vector<std::uint32_t>{static_cast<std::uint32_t>((pixels + 3) / 4), 0, 0, 0};
}

// The data bytes four to a word, the last word zero-filled (one word when empty).
Result<std::vector<std::uint32_t>> packed_luma_put_data_words(const P& op, std::uint32_t capacity) {
    const auto* put = op.get_if<P::PutData>();
    std::span<const std::uint8_t> data;
    if (put && put->data) data = *put->data;
    // Rounds up to whole words with a minimum of one: 5 bytes need 2 words, and no bytes still
    // give 1, so the slice placed in the arena is not empty.
    const std::uint64_t words = std::max<std::uint64_t>((data.size() + 3) / 4, 1);
    if (words > capacity) {
        return std::unexpected(error::value_error("GPU buffer capacity " + std::to_string(capacity) +
                                                  " < packed-luma putdata size " + std::to_string(words)));
    }
    std::vector<std::uint32_t> packed(words, 0);
    // The vector was zeroed first, so bytes after the end of the data within the last word read as
    // 0. The test keeps an empty span, whose pointer may be null, away from memcpy.
    if (!data.empty()) std::memcpy(packed.data(), data.data(), data.size());
    return packed;
}

// Places `image` in a chunk arena after the cached part, once per chunk.
Result<ByteRange> place_image(const image::SharedDynamic& image,
                              const std::map<const DynamicImage*, ByteRange>& cached,
                              std::map<const DynamicImage*, ByteRange>& placed, std::vector<std::uint32_t>& arena,
                              std::uint64_t base_bytes, std::uint64_t capacity, std::uint64_t alignment) {
    // Images are recognised by address, not by content. Two operations that share one image object
    // share its range, while equal pixels in separate objects are placed twice.
    if (const auto it = cached.find(image.get()); it != cached.end()) return it->second;
    if (const auto it = placed.find(image.get()); it != placed.end()) return it->second;
    ByteRange r = ZV_TRY(append_dynamic_rgba(arena, *image, capacity, alignment));
    // The chunk vector starts at 0 but is uploaded behind the cached words. With 256 cached words
    // the base is 1024 bytes, so an image at byte 512 of the vector is bound at byte 1536. The
    // shifted range is the one remembered, so a later hit needs no second shift.
    r.first += base_bytes;
    placed.emplace(image.get(), r);
    return r;
}

// Grows `slot` to hold the cached and chunk words and writes both; none when both are empty.
Result<std::optional<layer::Buffer>> upload_arena(GpuInner& gpu, ReusableGpuBuffer& slot, std::string_view label,
                                                  std::span<const std::uint32_t> cached,
                                                  std::span<const std::uint32_t> chunk, std::uint64_t alignment) {
    // With nothing to upload there is no arena, and encode_dispatch has the default buffer at hand
    // for the binding. The word total is widened to 64 bits before it becomes a byte count.
    if (cached.empty() && chunk.empty()) return std::optional<layer::Buffer>{};
    const std::uint64_t bytes = 4 * std::uint64_t{cached.size() + chunk.size()};
    ZV_TRY_VOID(slot.ensure_capacity(gpu.gpu_shared(), gpu.device(), label, STORAGE_INPUT_USAGE, bytes, alignment));
    // The handle is read after ensure_capacity, which may have grown the slot. One taken earlier
    // could name the buffer from before the growth.
    const layer::Buffer b = slot.buffer.handle();
    if (!cached.empty()) gpu.gpu().write_buffer(gpu.queue(), b, 0, word_bytes(cached));
    // The chunk's words start right after the cached ones. prepare_batch adds the same distance to
    // its ranges as base2, base3 and base_lut, so this offset and those bases must change
    // together.
    if (!chunk.empty()) gpu.gpu().write_buffer(gpu.queue(), b, cached.size_bytes(), word_bytes(chunk));
    return std::optional<layer::Buffer>{b};
}

// Divides rounding up without adding 15 first, which would wrap for values close to the 32-bit
// maximum. 16 gives 1, 17 gives 2 and 0 gives 0.
std::uint32_t ceil16(std::uint32_t a) { return a / 16 + (a % 16 != 0 ? 1 : 0); }

bool named(std::string_view v, std::initializer_list<std::string_view> names) {
    return std::ranges::find(names, v) != names.end();
}

}  // namespace

// Chooses the workgroup counts for a variant name. The rules differ in which size they follow:
// passes that write the result use the output, the histogram gather uses the input, and a
// horizontal resize mixes the output width with the source rows. A new shader whose workgroup does
// not cover 16 by 16 pixels needs a rule of its own, because unknown names reach the last line.
Result<Grid> dispatch_grid(std::string_view v, Dims in, Dims out, std::uint32_t source_rows, std::uint32_t limit) {
    const auto [sw, sh] = in;
    const auto [ow, oh] = out;
    if (named(v, {"Constant", "Grayscale", "ExtractBand"})) return plan_extract_band_dispatch(ow, oh, limit);
    if (named(v, {"__internal_blur_h", "__internal_blur_v"})) return plan_blur_dispatch(ow, oh, limit);
    // The horizontal pass narrows the image but keeps its rows, so the height comes from the
    // source. Shrinking 4000 by 3000 to 1000 by 750 needs 63 by 188 groups here; using the output
    // height would leave most rows unprocessed.
    if (v == "__internal_resize_h") return Grid{ceil16(ow), ceil16(source_rows)};
    if (named(v, {"__internal_histogram_clear", "__internal_equalize_lut", "__internal_autocontrast_lut"})) {
        return Grid{1, 1};
    }
    if (named(v, {"__internal_equalize_histogram", "__internal_equalize_histogram_l_packed",
                  "__internal_equalize_histogram_rgb_packed"})) {
        const std::uint64_t n = std::uint64_t{sw} * sh;
        // One group for each 4096 pixels, at least 1 and at most 256. A 1000 by 1000 image gets
        // 245 groups, and a 2000 by 2000 image would need 977 and is held at 256. The product is
        // formed in 64 bits so that large sizes do not wrap.
        return Grid{n == 0 ? 1u : static_cast<std::uint32_t>(std::min<std::uint64_t>((n + 4095) / 4096, 256)), 1};
    }
    if (named(v, {"__internal_pad_luma_packed", "__internal_blur_h_luma_packed", "__internal_blur_v_luma_packed"})) {
        return plan_packed_luma_dispatch(ow, oh, limit);
    }
    if (named(v, {"__internal_pad_la_packed", "__internal_blur_h_la_packed", "__internal_blur_v_la_packed"})) {
        return plan_packed_la_dispatch(ow, oh, limit);
    }
    if (named(v, {"__internal_point_luma_packed", "__internal_put_data_luma_packed", "__internal_filter_5x5_luma_packed",
                  "__internal_equalize_remap_l_packed", "__internal_median_filter_3x3_luma_packed",
                  "__internal_max_filter_3x3_luma_packed", "__internal_min_filter_3x3_luma_packed",
                  "__internal_rank_filter_3x3_luma_packed", "__internal_rank_filter_9x9_luma_packed",
                  "__internal_rank_filter_9x9_luma_row_packed"})) {
        return plan_packed_luma_dispatch(sw, sh, limit);
    }
    if (named(v, {"__internal_filter_3x3_la_binomial_packed", "__internal_filter_5x5_la_packed",
                  "__internal_median_filter_3x3_la_packed", "__internal_max_filter_3x3_la_packed",
                  "__internal_min_filter_3x3_la_packed", "__internal_rank_filter_3x3_la_packed"})) {
        return plan_packed_la_dispatch(sw, sh, limit);
    }
    // The packed L form of the horizontal rule: the output width with the source rows. The
    // vertical pass on the next line follows the output in both directions.
    if (v == "__internal_resize_h_pad_luma_packed") return plan_packed_luma_resize_dispatch(ow, sh, limit);
    if (v == "__internal_resize_v_pad_luma_packed") return plan_packed_luma_resize_dispatch(ow, oh, limit);
    // Only the grid is used here. The second part of the plan, whether rows are tiled, reaches the
    // shader through word 3 of its block.
    if (v == "__internal_sharpness_l_native") return ZV_TRY(plan_sharpness_l_dispatch(ow, oh, limit)).first;
    // The packed output plans join with their shaders; until then a step that
    // needs one has none.
    auto no_plan = [](std::string_view what) {
        return std::unexpected(error::internal_error(std::string(what) + " has no checked output plan"));
    };
    if (named(v, {"__internal_point_rgb_packed", "__internal_histogram_remap_rgb_packed", "__internal_blur_h_rgb_packed",
                  "__internal_blur_v_rgb_packed", "__internal_median_filter_3x3_rgb_packed",
                  "__internal_max_filter_3x3_rgb_packed", "__internal_min_filter_3x3_rgb_packed"})) {
        // planned_grid answers for these shaders from the batch's packed-RGB plan before it asks
        // here. Reaching this line means the batch carries no such plan, and guessing a grid could
        // leave part of the output unwritten.
        return no_plan("packed-RGB point shader");
    }
    // The packed Transform members: 64 invocations a workgroup, each owning four
    // output pixels (two of LA), numbered across the rows of the grid.
    if (named(v, {"__internal_transform_l_nearest_packed", "__internal_transform_la_nearest_packed",
                  "__internal_transform_rgb_nearest_packed"})) {
        const std::uint8_t channels = v == "__internal_transform_l_nearest_packed"    ? 1
                                      : v == "__internal_transform_la_nearest_packed" ? 2
                                                                                     : 3;
        return plan_packed_transform_grid(ow, oh, channels, limit);
    }
    if (v == COVER_RESIZE_H) {
        return std::unexpected(error::internal_error("packed native-L Cover intermediate has no dispatch plan"));
    }
    if (v == COVER_RESIZE_V) {
        return std::unexpected(error::internal_error("packed native-L Cover output has no dispatch plan"));
    }
    // The general rule is one group for each 16 by 16 block of output pixels, with partial blocks
    // rounded up: 100 by 50 pixels need 7 by 4 groups.
    return Grid{ceil16(ow), ceil16(oh)};
}

namespace {

// The grid of a dispatch of `v`: a one-operation batch's member plan where it grids
// that member, else the variant's own rule.
Result<Grid> planned_grid(std::string_view v, const MemberGrids& plans, Dims in, Dims out, std::uint32_t rows,
                          std::uint32_t limit) {
    // The packed-RGB plan grids the members that write pixel groups; the RGB gather strides its own grid.
    const bool rgb_groups =
        plans.packed_rgb && v.ends_with("_rgb_packed") && v != "__internal_equalize_histogram_rgb_packed";
    // expand_words is filled for the Expand member alone. An Expand in an ordinary batch therefore
    // goes on to dispatch_grid and is gridded by pixels instead of output words.
    if (plans.expand_words && v == "Expand") return Grid{plans.expand_words->x, plans.expand_words->y};
    if (rgb_groups) return Grid{plans.packed_rgb->x, plans.packed_rgb->y};
    if (plans.cover && v == COVER_RESIZE_H) return plans.cover->horizontal;
    if (plans.cover && v == COVER_RESIZE_V) return plans.cover->vertical;
    return dispatch_grid(v, in, out, rows, limit);
}

// These stages write the histogram or the table and leave the two working buffers alone. If they
// swapped the buffers, the next stage would read the image from the one that does not hold it. In
// a histogram chain only the remap swaps.
bool keeps_parity(std::string_view v) {
    return named(v, {"__internal_histogram_clear", "__internal_equalize_histogram", "__internal_equalize_histogram_l_packed",
                     "__internal_equalize_histogram_rgb_packed", "__internal_equalize_lut", "__internal_autocontrast_lut"});
}

// One dispatch of `pipeline` for operation k over `in` -> `out` (`rows`: the
// source rows of a horizontal resize pass), recorded into `pass`; the new parity.
Result<bool> encode_dispatch(GpuInner& gpu, Recording& recording, const PreparedGpuBatch& b, std::size_t k,
                             const CachedPipeline& pipeline, bool is_a, Dims in_dims, Dims out_dims,
                             std::uint32_t rows) {
    const ByteRange params = b.params[k];
    // The working-buffer entries below use a size of 0 for the whole buffer. An empty parameter
    // range would therefore not bind nothing but could expose the entire parameter arena, so it is
    // refused.
    if (params.second == 0) return std::unexpected(error::internal_error("GPU buffer binding range cannot be empty"));
    layer::BindGroupEntry img2 = ZV_TRY(auxiliary_binding(b.img2_arena, b.default_img2, b.img2[k]));
    layer::BindGroupEntry img3 = ZV_TRY(auxiliary_binding(b.img3_arena, b.default_img3, b.img3[k]));
    layer::BindGroupEntry lut = ZV_TRY(auxiliary_binding(b.lut_arena, b.default_lut, b.lut[k]));
    // A shader that guards its own sizes would leave stale working-buffer bytes as
    // the result; the host refuses that dispatch instead.
    if (pipeline.variant == ALPHA_COMPOSITE_MIRROR && b.second_dims[k] != b.input_dims[k]) {
        // An operation without a second image has no size in second_dims, which also compares as
        // different, so a missing operand is refused in the same way as one of the wrong size.
        return std::unexpected(error::internal_error("GPU " + std::string(pipeline.variant) +
                                                     " dispatch would leave its output unwritten"));
    }
    // is_a tells which working buffer holds the current image: true means buf_a is read and buf_b
    // written. The two trade places after a dispatch that writes the other buffer.
    const layer::BindGroupEntry in{0, is_a ? b.buf_a : b.buf_b, 0, 0};
    const layer::BindGroupEntry out{0, is_a ? b.buf_b : b.buf_a, 0, 0};
    const layer::BindGroupEntry par{0, b.params_buffer, params.first, params.second};
    const layer::BindGroupEntry histogram{0, b.histogram, 0, 0};
    const layer::BindGroupEntry whole_lut{0, b.default_lut, 0, 0};
    const std::string_view v = pipeline.variant;
    std::vector<layer::BindGroupEntry> entries;
    // Resize passes are recognised by prefix, because their fourth binding is a coefficient table
    // from the img2 arena. Judged by the number of bindings alone, they would be given a point
    // table there.
    if (v.starts_with("__internal_resize_")) {
        const std::optional<CoeffRanges>& tables = b.coefficients[k];
        if (!tables) return std::unexpected(error::internal_error("GPU resize pipeline is missing its coefficient ranges"));
        // A resize variant that is not in this list is treated as vertical and gets the y table. A
        // new horizontal shader has to be added here, or it would sample columns with the weights
        // meant for rows.
        const bool horizontal = named(v, {"__internal_resize_h", "__internal_resize_h_pad_luma_packed", COVER_RESIZE_H});
        const layer::BindGroupEntry table =
            ZV_TRY(auxiliary_binding(b.img2_arena, b.default_img2, horizontal ? tables->x : tables->y));
        entries = {in, out, par, table};
    } else if (named(v, {"__internal_equalize_lut", "__internal_autocontrast_lut"})) {
        // The table is computed on the GPU from the histogram and written into the default table
        // buffer. The remap stage binds the same buffer to read it, which is why neither uses the
        // uploaded table arena.
        entries = {histogram, whole_lut, par};
    } else if (named(v, {"__internal_histogram_clear", "__internal_equalize_histogram_l_packed"})) {
        entries = {in, histogram, par};
    } else if (named(v, {"__internal_histogram_remap", "__internal_histogram_remap_rgb_packed",
                         "__internal_equalize_remap_l_packed"})) {
        entries = {in, out, par, whole_lut};
    } else if (named(v, {"__internal_equalize_histogram", "__internal_equalize_histogram_rgb_packed"})) {
        entries = {in, img3, histogram, par};
    } else {
        switch (pipeline.binding_count) {
            case 5: entries = {in, img2, img3, out, par}; break;
            // Four bindings come in two layouts. If binding 1 is writable it is the output, and
            // the point table comes last; otherwise binding 1 is the second image and the output
            // follows it.
            case 4: entries = pipeline.binding1_read_write ? std::vector{in, out, par, lut} : std::vector{in, img2, out, par}; break;
            // An in-place overlay draws the second image into the buffer that already holds the
            // picture. It binds no output buffer, and the return at the end leaves is_a unchanged
            // for it.
            case 3: entries = pipeline.in_place_overlay ? std::vector{img2, in, par} : std::vector{in, out, par}; break;
            // A shader whose first binding is writable does not read the current image: it gets
            // the output and its parameters. Otherwise the two bindings are input and output
            // without a parameter block.
            case 2: entries = pipeline.binding0_read_write ? std::vector{out, par} : std::vector{in, out}; break;
            default:
                return std::unexpected(error::internal_error("GPU " + std::string(v) + " has an unsupported binding layout"));
        }
    }
    // The binding number is the position in the list, so the order in which the lists above are
    // written is the layout the shader has to declare.
    for (std::uint32_t i = 0; i < entries.size(); ++i) entries[i].binding = i;
    const std::uint32_t limit = gpu.limits().max_compute_workgroups_per_dimension;
    const Grid grid = ZV_TRY(planned_grid(v, b.grids, in_dims, out_dims, rows, limit));
    // A grid beyond the device's limit would be a validation error at submission.
    if (grid.x > limit || grid.y > limit) {
        return std::unexpected(error::internal_error("GPU " + std::string(v) + " dispatch exceeds the adapter workgroup limit"));
    }
    layer::GpuLayer& l = gpu.gpu();
    const layer::BindGroup group = l.create_bind_group(gpu.device(), v, pipeline.layout, entries);
    const Status recorded = recording.dispatch(pipeline, group, grid.x, grid.y);
    // The group is released before the status is looked at, so a dispatch that could not be
    // recorded does not leak it.
    l.release_bind_group(group);
    ZV_TRY_VOID(recorded);
    // The returned value names the buffer that holds the image from now on, and the caller has to
    // hand it to the next dispatch.
    return pipeline.in_place_overlay || keeps_parity(v) ? is_a : !is_a;
}

// One dispatch of a step: its slot, the sizes it runs over (`rows`: the source
// rows of a horizontal resize pass), and the label of the pass it opens (empty:
// it joins the open one) after clearing the histogram when asked.
struct StepDispatch {
    // Index into StepPlan::shaders and Step::pipelines. The value 4, one past both arrays, stands
    // for a pass that is opened without a dispatch; the estimate and the recorder both skip it.
    std::uint8_t slot = 0;
    // Usually the sizes of the operation, but not for a Pad: its resize passes run from the input
    // to the contained size and its placement from there to the canvas.
    Dims from{}, to{};
    std::uint32_t rows = 0;
    std::string_view open{};
    bool clear_histogram = false;
};

// The dispatches a step records for operation `op` over `in` -> `out`, in order.
// `window_rows`: the rows a boxed resize's horizontal pass covers, else the input's.
Result<std::vector<StepDispatch>> step_dispatches(const P& op, const StepPlan& step, Dims in, Dims out,
                                                  std::uint32_t window_rows, ModeText mode, bool alone) {
    // The single list of what a step runs. record_step turns it into commands and
    // general_path_invocations adds up its cost, so a dispatch added or dropped here changes both
    // together.
    std::vector<StepDispatch> d;
    constexpr std::string_view COMPUTE = "gpu_batch_compute";
    switch (step.kind) {
        case StepKind::Consumed: break;
        case StepKind::Single: d.push_back({0, in, out, in.second, COMPUTE}); break;
        case StepKind::Blur:
            // The horizontal passes run first and then the vertical ones, in one compute pass. A
            // count of 3 gives six dispatches. An even number of swaps means that a blur ends in
            // the same working buffer it started from.
            for (std::uint64_t i = 0; i < step.count; ++i) d.push_back({0, in, out, in.second, i == 0 ? COMPUTE : ""});
            for (std::uint64_t i = 0; i < step.count; ++i) d.push_back({1, in, out, in.second, {}});
            break;
        case StepKind::Resize: {
            const bool resize = op.kind() == K::Resize || op.kind() == K::ResizeBox;
            const auto* fit = op.get_if<P::Fit>();
            // True for the float and integer resizes that run each direction in a pass with a
            // label of its own. The others record both dispatches in one pass, where the second
            // has an empty label and joins the open one.
            const bool typed = (mode == "F" && (resize || (fit && fit->filter == 0))) ||
                               ((mode == "I" || mode == "I;16" || mode == "I;16L" || mode == "I;16B" ||
                                 mode == "I;16N") && resize);
            const auto* r = op.get_if<P::Resize>();
            // A lone F resize with filter 4 that keeps the width and reduces the height by a
            // compact box has nothing to do horizontally, so that pass is left out. The vertical
            // pass then has to open a compute pass itself, and the working buffers swap once
            // instead of twice.
            const bool vertical_only = alone && mode == "F" && r && r->filter == 4 && out.first == in.first &&
                                       in.first == r->width && out.second == r->height &&
                                       compact_box_reduction(in.second, out.second);
            if (!vertical_only) d.push_back({0, in, out, window_rows, typed ? "gpu_batch_compute_resize_h" : COMPUTE});
            d.push_back({1, in, out, in.second, typed || vertical_only ? "gpu_batch_compute_resize_v" : ""});
            break;
        }
        case StepKind::Histogram:
            // Autocontrast clears the histogram with the shader in slot 0, which also opens the
            // pass, and so records four dispatches.
            if (op.kind() == K::Autocontrast) d.push_back({0, in, out, in.second, COMPUTE});
            for (std::uint8_t i = 1; i < 4; ++i) {
                // For the Equalize kinds the list is still empty at slot 1, so the gather opens
                // the pass and asks the recorder to clear the histogram beforehand; three
                // dispatches follow. Without one of the two clears, the counts of an earlier chain
                // would be added to this one.
                d.push_back({i, in, out, in.second, d.empty() ? COMPUTE : "", d.empty()});
            }
            break;
        case StepKind::Pad: {
            const auto* pad = op.get_if<P::Pad>();
            const bool typed = (mode == "F" && pad->filter != 0) || (mode == "I" && pad->filter == 0);
            const auto geometry = gpu_pad_geometry(op, in.first, in.second);
            if (!geometry) {
                return std::unexpected(error::internal_error(typed ? "GPU I Pad is missing its contain dimensions"
                                                                   : "GPU Pad is missing its contain dimensions"));
            }
            const Dims contain{geometry->contain_width, geometry->contain_height};
            // Untyped, every pass shares one, opened first.
            std::string_view untyped = typed ? "" : COMPUTE;
            // Gives the label for the next dispatch. A typed Pad gets the label passed in, so each
            // dispatch opens a pass. An untyped one gets the common label once and an empty one
            // after that, whichever dispatch happens to come first.
            auto first = [&](std::string_view typed_label) {
                const std::string_view label = typed ? typed_label : untyped;
                untyped = {};
                return label;
            };
            if (contain != in) {
                d.push_back({0, in, contain, in.second, first("gpu_batch_compute_typed_pad_resize_h")});
                // The fused vertical pass writes the canvas directly, so the break leaves the case
                // before the ordinary vertical pass and the placement are added.
                if (step.shaders[3]) {
                    d.push_back({3, in, out, in.second, first("")});
                    break;
                }
                d.push_back({1, in, contain, in.second, first("gpu_batch_compute_typed_pad_resize_v")});
            }
            // The placement is needed only if the contained image does not fill the canvas. A 400
            // by 200 image on a 300 by 300 canvas is contained as 300 by 150 and takes three
            // dispatches; a 300 by 150 image takes the placement alone.
            if (contain != out) d.push_back({2, contain, out, contain.second, first("gpu_batch_compute_typed_pad_place")});
            // An untyped Pad that dispatches nothing still opens (and ends) its pass.
            if (!untyped.empty()) d.push_back({4, in, out, 0, untyped});
            break;
        }
    }
    return d;
}

// Records one step in its pass or passes; the new parity.
Result<bool> record_step(GpuInner& gpu, Recording& recording, const P& op, const Step& step,
                         const StepPlan& plan, const PreparedGpuBatch& b, std::size_t k, bool is_a, ModeText mode,
                         bool alone) {
    layer::GpuLayer& l = gpu.gpu();
    const Dims in = b.input_dims[k], out = b.output_dims[k];
    // A boxed resize that reads only part of the input runs its horizontal pass over those rows.
    // The vertical table was trimmed to match, so the row count must come from the stored window.
    const std::uint32_t rows = b.row_windows[k].present ? b.row_windows[k].rows : in.second;
    const std::vector<StepDispatch> dispatches = ZV_TRY(step_dispatches(op, plan, in, out, rows, mode, alone));
    auto run = [&]() -> Status {
        for (const StepDispatch& d : dispatches) {
            if (d.clear_histogram) {
                // A buffer clear is a command of the encoder and may not be recorded inside a
                // compute pass. The open pass is ended first, and the dispatch that asked for the
                // clear then opens a new one.
                recording.end_pass();
                l.clear_buffer(recording.encoder(), b.histogram, 0, b.histogram_bytes);
            }
            if (!d.open.empty()) recording.begin_pass(d.open);
            if (d.slot >= step.pipelines.size()) continue;  // a pass opened for nothing
            // is_a is captured by reference, so the result of one dispatch selects the input of
            // the next within the step.
            is_a = ZV_TRY(encode_dispatch(gpu, recording, b, k, *step.pipelines[d.slot], is_a, d.from, d.to, d.rows));
        }
        return {};
    };
    // The loop sits in a lambda so that an error from a dispatch returns to this point and the
    // pass is ended before the error goes on to the caller.
    const Status done = run();
    recording.end_pass();
    ZV_TRY_VOID(done);
    return is_a;
}

// A boxed resize's tables, its vertical one trimmed to the rows of the input its
// window reads: the estimate and the preparation count and bind the same rows.
struct BoxedTables {
    CoeffTable x;
    CoeffTable y;
    // The rows of the input the vertical table refers to after trimming. The first row goes into
    // word 3 of the parameter block and the row count sizes the horizontal grid.
    RowWindow window;
};
Result<BoxedTables> boxed_tables(const P::ResizeBox& box, Dims in, Dims out) {
    const auto [x, y] = gpu_resize_boxed_coefficients(in.first, in.second, out.first, out.second,
                                                      {box.left, box.upper, box.right, box.lower}, box.filter);
    if (!x || !y) return std::unexpected(error::internal_error("GPU ResizeBoxed coefficients were not prepared"));
    // The trim changes the table it is given, and the one returned above is held through a shared
    // pointer. Working on a copy leaves the full table intact for other holders.
    auto vertical = std::make_shared<ops::vek_resize::FilterCoeffs>(*y);
    const RowWindow window = resize_row_window(*vertical, in.second);
    return BoxedTables{x, std::move(vertical), window};
}

}  // namespace

Result<std::size_t> chunk_end(std::span<const std::uint64_t> resources, std::span<const std::uint64_t> work,
                              std::size_t first, std::uint64_t work_max) {
    // Takes operations from `first` on until a limit is reached and returns the index after the
    // last one taken. With a work limit of 100 and costs of 60, 30 and 20, the sums 60 and 90 pass
    // and 110 stops, so the chunk holds two. The saturating sums keep a huge estimate from
    // wrapping to a small one.
    std::uint64_t r = 0, w = 0;
    std::size_t e = first;
    for (std::size_t i = first; i < resources.size(); ++i) {
        r = sat_add(r, resources[i]);
        w = sat_add(w, work[i]);
        // The first operation is taken whatever it costs. An operation larger than the budget thus
        // gets a chunk of its own, where a strict check would make no progress.
        if (i > first && (r > CHUNK_RESOURCE_BYTES_MAX || w > work_max)) break;
        e = i + 1;
        if (e - first == CHUNK_OPERATIONS_MAX) break;
    }
    if (e == first) {
        return std::unexpected(
            error::internal_error("GPU chunk scheduling made no progress because its estimates are inconsistent"));
    }
    return e;
}

Result<MemberGrids> plan_member_grids(std::span<const P> ops, Dims size, std::uint32_t m, ModeText mode,
                                      PackedMember member, const OutputLimits& limits) {
    // Works out the grids that depend on the member and the device limits, leaving the others
    // unset for dispatch_grid. The estimate and prepare_batch both call it, so a batch with no
    // valid plan fails before it is encoded.
    MemberGrids g;
    if (member == PackedMember::RgbPoint) {
        if (ops.size() == 1) g.packed_rgb = plan_native_rgb_point_output(size.first, size.second, limits);
        if (!g.packed_rgb) {
            return std::unexpected(error::internal_error("GPU packed-RGB operation lost its checked output plan"));
        }
    }
    if (member == PackedMember::CoverPacked) {
        // A mode code one below the channel count is turned into channels, capped at 4: code 2
        // gives 3, and code 3 or more gives 4.
        const auto channels = static_cast<std::uint8_t>(std::min<std::uint32_t>(m + 1, 4));
        g.cover = gpu_native_cover_packed_output_dispatch(ops, true, channels, mode, size.second, limits);
        if (!g.cover) return std::unexpected(error::internal_error("packed native-L Cover output has no dispatch plan"));
    }
    if (member == PackedMember::Expand) {
        // Follows the image size and mode code through the operations, because the byte count
        // depends on both at the Expand itself. If the size cannot be derived, the current one is
        // kept.
        for (const P& op : ops) {
            const Dims out = op_output_dims(op, size.first, size.second).value_or(size);
            if (op.kind() == K::Expand) {
                // An output of 120 by 80 with mode code 2 has 120 * 80 * 3 = 28800 bytes. The
                // first factor is widened so that the product is formed in 64 bits.
                const std::uint64_t bytes = std::uint64_t{out.first} * out.second * std::min<std::uint32_t>(m + 1, 4);
                g.expand_words = plan_native_expand_output_dispatch(bytes, limits.workgroups);
                if (!g.expand_words) {
                    return std::unexpected(error::internal_error("GPU native Expand output has no dispatch plan"));
                }
            }
            size = out;
            m = mode_code_after(op, m);
        }
    }
    return g;
}

Result<std::uint64_t> general_path_invocations(std::span<const P> ops, Dims size, std::uint32_t m, ModeText mode,
                                               PackedMember member, const layer::Limits& limits,
                                               std::uint32_t capacity) {
    // Counts the shader invocations of the general path without compiling or recording anything.
    // It follows the same steps as the encoder: member grids, step plans, the dispatch list, and
    // then the grid of each dispatch.
    const std::uint32_t limit = limits.max_compute_workgroups_per_dimension;
    const MemberGrids grids = ZV_TRY(plan_member_grids(
        ops, size, m, mode, member,
        OutputLimits{limit, limits.max_storage_buffer_binding_size, limits.max_buffer_size, capacity}));
    // The input size of each operation is gathered first, because plan_steps needs the sizes for
    // the whole batch to recognise pairs and packed variants.
    std::vector<Dims> inputs;
    inputs.reserve(ops.size());
    for (const P& op : ops) {
        inputs.push_back(size);
        size = op_output_dims(op, size.first, size.second).value_or(size);
    }
    const std::vector<StepPlan> plans = ZV_TRY(plan_steps(ops, mode, inputs, member));
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < ops.size(); ++k) {
        const P& op = ops[k];
        const Dims in = inputs[k];
        const Dims out = op_output_dims(op, in.first, in.second).value_or(in);
        std::uint32_t rows = in.second;
        if (const auto* box = op.get_if<P::ResizeBox>()) {
            // The tables are built just to learn how many rows the vertical pass reads. Using the
            // full input height would count horizontal groups that the recorder does not dispatch.
            const BoxedTables tables = ZV_TRY(boxed_tables(*box, in, out));
            if (tables.window.present) rows = tables.window.rows;
        }
        for (const StepDispatch& d : ZV_TRY(step_dispatches(op, plans[k], in, out, rows, mode, ops.size() == 1))) {
            if (d.slot >= plans[k].shaders.size()) continue;
            const StepShader& shader = plans[k].shaders[d.slot];
            const Grid grid = ZV_TRY(planned_grid(shader.name, grids, d.from, d.to, d.rows, limit));
            // Groups across, times groups down, times the invocations in one group: a 7 by 4 grid
            // of 64 adds 1792. Each step saturates, so an extreme size gives the largest value
            // instead of a small wrapped one.
            total = sat_add(total, sat_mul(sat_mul(grid.x, grid.y), ZV_TRY(step_shader_workgroup(op, shader))));
        }
    }
    return total;
}

Result<PreparedGpuBatch> prepare_batch(GpuInner& gpu, std::span<const P> ops, std::span<const AuxiliaryImages> aux,
                                       Dims size, std::uint32_t m, ModeText mode, BufferPool& set,
                                       const GpuAuxiliaryCache& cache, PackedMember member,
                                       const FloatFlags& float_flags) {
    // Both spans are read with the same index below, so an unequal length has to stop here.
    if (ops.size() != aux.size()) {
        return std::unexpected(error::internal_error("GPU operation and auxiliary-image counts differ"));
    }
    const std::uint64_t storage_alignment = alignment_of(gpu.limits().min_storage_buffer_offset_alignment);
    PreparedGpuBatch b;
    const layer::Limits& l = gpu.limits();
    b.grids = ZV_TRY(plan_member_grids(ops, size, m, mode, member,
                                       OutputLimits{l.max_compute_workgroups_per_dimension,
                                                    l.max_storage_buffer_binding_size, l.max_buffer_size,
                                                    set.capacity}));
    // The data of all operations is collected in these vectors and uploaded after the loop, one
    // buffer per vector. Until then the ranges stored in the batch are just offsets, which lets
    // the vectors grow freely.
    std::vector<std::uint32_t> params, img2, img3, lut;
    std::map<const DynamicImage*, ByteRange> placed2, placed3;
    std::map<PackedLut, ByteRange> placed_luts;
    // Where the chunk's own data starts in the uploaded buffer, in bytes after the cached words.
    // Offsets into the local vectors need it added before they can be bound.
    const std::uint64_t base2 = 4 * std::uint64_t{cache.img2.size()};
    const std::uint64_t base3 = 4 * std::uint64_t{cache.img3.size()};
    const std::uint64_t base_lut = 4 * std::uint64_t{cache.lut.size()};
    bool pair_open = false;
    for (std::size_t k = 0; k < ops.size(); ++k) {
        const P& op = ops[k];
        // The second operation of a fused pair runs inside the pair's dispatch; the
        // one after it starts afresh, though its predecessor holds the pair's pipeline.
        const bool consumed = pair_open;
        // A consumed operation borrows the pipeline of its predecessor instead of being planned,
        // since planning it might pair it with the operation after it. It still gets an entry in
        // each list, so index k means operation k throughout the batch.
        PipelineHandle pipeline =
            consumed ? b.pipelines[k - 1] : ZV_TRY(plan_step(gpu, ops, k, mode, size, member)).pipelines[0];
        pair_open = !consumed && is_fused(*pipeline);
        const Dims out = op_output_dims(op, size.first, size.second).value_or(size);
        const std::uint64_t out_pixels = ZV_TRY(checked_pixels(out.first, out.second));
        // The limit is tested for the output of each operation, not just the last, because
        // intermediate images live in the same two working buffers.
        if (out_pixels > set.capacity) {
            return std::unexpected(error::value_error("GPU buffer capacity " + std::to_string(set.capacity) +
                                                      " < output image size " + std::to_string(out_pixels)));
        }
        b.input_dims.push_back(size);
        b.output_dims.push_back(out);

        // Resize coefficient tables, in the img2 arena after the cached part.
        RowWindow window{.present = false, .first_row = 0, .rows = size.second};
        std::optional<CoeffRanges> coefficients;
        auto place_tables = [&](const CoeffTable& x, const CoeffTable& y) -> Status {
            if (!x || !y) return std::unexpected(error::internal_error("GPU ResizeBoxed coefficients were not prepared"));
            // The number of cached words is passed along so that the ranges come back already
            // shifted past them. base2 must not be added to these, unlike the ranges of appended
            // slices.
            coefficients = ZV_TRY(append_resize_coeff_ranges(img2, cache.img2.size(), *x, *y, storage_alignment));
            return {};
        };
        if (const auto* box = op.get_if<P::ResizeBox>()) {
            BoxedTables tables = ZV_TRY(boxed_tables(*box, size, out));
            window = tables.window;
            ZV_TRY_VOID(place_tables(tables.x, std::move(tables.y)));
        } else if (const auto* r = op.get_if<P::Resize>()) {
            if (r->filter != 0 || gpu_resize_nearest_uses_coefficients(mode)) {
                const std::uint8_t filter = gpu_resize_table_filter(*r, size);
                // Selects how the shader reads its weights. Nearest gets 0; the other filters ask
                // gpu_filtered_resize_marker, whose answer decides between the binary64 tables and
                // the ordinary ones.
                const std::uint32_t marker =
                    filter == 0 ? 0 : gpu_filtered_resize_marker(float_flags, m, mode, filter, size, out);
                if (gpu_resize_marker_reads_f64(marker)) {
                    // The proved routes read the CPU's binary64 weights; a compact Box axis its one weight.
                    const bool compact = marker == resize_marker::F_COMPACT;
                    auto axis = [&](std::uint32_t to, std::uint32_t from) {
                        // Decided for each axis apart. A reduction that is a compact box in one
                        // direction can store its short form there while the other axis keeps a
                        // full weight table.
                        return compact && gpu_resize_axis_is_compact_box(from, to)
                                   ? encode_resize_compact_box_axis(from, to)
                                   : encode_resize_coeffs_f64(*gpu_resize_coefficients_f64(to, from, filter, m));
                    };
                    coefficients = ZV_TRY(append_resize_coeff_word_ranges(img2, cache.img2.size(), axis(out.first, size.first),
                                                                          axis(out.second, size.second),
                                                                          storage_alignment));
                } else {
                    ZV_TRY_VOID(place_tables(gpu_resize_coefficients(out.first, size.first, filter, mode == "I"),
                                             gpu_resize_coefficients(out.second, size.second, filter, mode == "I")));
                }
            }
        } else if (const auto* fit = op.get_if<P::Fit>()) {
            const auto tables = gpu_fit_coefficients(size.first, size.second, out.first, out.second, fit->filter,
                                                     fit->bleed, fit->centering_x, fit->centering_y);
            if (!tables) return std::unexpected(error::value_error("GPU Fit has no safe crop geometry"));
            ZV_TRY_VOID(place_tables(tables->first, tables->second));
        } else if (const auto* pad = op.get_if<P::Pad>()) {
            const auto g = gpu_pad_geometry(op, size.first, size.second);
            // A contained image of the input's size needs no tables. step_dispatches leaves out
            // the resize passes under the same comparison, so no dispatch then looks for the
            // missing ranges.
            if (g && Dims{g->contain_width, g->contain_height} != size) {
                if (mode == "F" && pad->filter != 0 && float_flags.wide_resize_f64_exact &&
                    !float_flags.float_constant_bits) {
                    coefficients = ZV_TRY(append_resize_f64_coeff_ranges(
                        img2, cache.img2.size(), *gpu_resize_coefficients_f64(g->contain_width, size.first, pad->filter, m),
                        *gpu_resize_coefficients_f64(g->contain_height, size.second, pad->filter, m), storage_alignment));
                } else {
                    ZV_TRY_VOID(place_tables(
                        gpu_resize_coefficients(g->contain_width, size.first, pad->filter, mode == "I"),
                        gpu_resize_coefficients(g->contain_height, size.second, pad->filter, mode == "I")));
                }
            }
        }
        b.row_windows.push_back(window);
        b.coefficients.push_back(coefficients);
        const AuxiliaryImages& a = aux[k];
        // Word 3, or the row-aligned grid of the packed-RGB plan (bit 4).
        std::uint32_t word3 =
            ZV_TRY(block_word3(gpu, *pipeline, ops.size() == 1 ? member : PackedMember::None, op, mode, window, out));
        // Overwriting loses nothing: the packed-RGB plan exists for the RgbPoint member alone, for
        // which block_word3 has no case and returns 0.
        if (b.grids.packed_rgb && b.grids.packed_rgb->tiled) word3 = 16;
        // A lone Expand on stored bytes: its block's last two words are the word grid's.
        Dims block_out = out;
        if (member == PackedMember::Expand && op.kind() == K::Expand) {
            word3 = 3;  // stored bytes in, compact stored bytes out
            block_out = {b.grids.expand_words->row_invocations, b.grids.expand_words->words};
        }
        const bool packed_put = pipeline->variant == "__internal_put_data_luma_packed";
        // The two packed L members have short blocks with layouts of their own, into which word 3
        // and the float flags do not enter. The remaining operations share the general block.
        const std::vector<std::uint32_t> block =
            packed_put                                                ? ZV_TRY(packed_luma_put_data_block(op, size))
            : pipeline->variant == "__internal_point_luma_packed" ? ZV_TRY(packed_luma_point_block(size))
                                                                      : ZV_TRY(gpu_parameter_block(
            op, BlockInput{.in = size,
                           .out = block_out,
                           // A YCbCr pixel's grey is its Y, the first channel.
                           .mode_code = op.kind() == K::Grayscale && mode == "YCbCr" ? 0 : m,
                           .mode = mode,
                           .header_is_output = pipeline->binding0_read_write,
                           .word3 = word3,
                           .third = a.third.get(),
                           .float_flags = float_flags}));
        // Each operation gets an aligned slice, because encode_dispatch binds the parameter buffer
        // at that slice's offset and storage bindings must start on the device's alignment.
        b.params.push_back(ZV_TRY(append_arena_slice(params, block, storage_alignment)));

        b.second_dims.push_back(a.second ? std::optional(Dims{a.second->width(), a.second->height()}) : std::nullopt);
        std::optional<ByteRange> r2, r3, rl;
        if (packed_put) {
            // The data bytes four to a word, in place of one word a pixel.
            const std::vector<std::uint32_t> words = ZV_TRY(packed_luma_put_data_words(op, set.capacity));
            r2 = ZV_TRY(append_arena_slice(img2, words, storage_alignment));
            r2->first += base2;
        } else if (a.second) {
            r2 = ZV_TRY(place_image(a.second, cache.img2_ranges, placed2, img2, base2, set.capacity, storage_alignment));
        }
        if (a.third) {
            r3 = ZV_TRY(place_image(a.third, cache.img3_ranges, placed3, img3, base3, set.capacity, storage_alignment));
        }
        // Binding 3 of a resize pass is its coefficient table, not a point table.
        if (pipeline->binding_count == 4 && pipeline->binding1_read_write && !pipeline->variant.starts_with("__internal_resize_")) {
            // Point operations need a table that fits the channels of the current mode, so the
            // running mode code is passed and not the one the batch began with. An operation whose
            // table does not fit is refused.
            const std::optional<PackedLut> table = extract_lut(op, m);
            if (!table) {
                return std::unexpected(error::value_error("GPU LUT length does not match source mode for '" +
                                                          key_of(op) + "'"));
            }
            // Tables are looked up by content: first among those shared by the whole batch, then
            // among those of this chunk. Only a table found in neither is appended, so repeating
            // the same point operation costs one slice.
            if (const auto it = cache.lut_ranges.find(*table); it != cache.lut_ranges.end()) {
                rl = it->second;
            } else if (const auto jt = placed_luts.find(*table); jt != placed_luts.end()) {
                rl = jt->second;
            } else {
                ByteRange r = ZV_TRY(append_arena_slice(lut, *table, storage_alignment));
                r.first += base_lut;
                placed_luts.emplace(*table, r);
                rl = r;
            }
        }
        // A projective Transform reads its host-computed geometry in place of a second image.
        // It is written once, straight into the arena; a map whose positions the
        // shader computes needs only its coefficients.
        if (pipeline->variant == TRANSFORM_GEOMETRY &&
            gpu_transform_geometry_computes_positions(op, mode, size.first, size.second)) {
            // Here the img2 slot carries coefficients from which the shader works out the
            // positions, so their size does not grow with the image.
            r2 = ZV_TRY(append_arena_slice(img2, gpu_transform_position_coefficients(*op.get_if<P::Transform>()),
                                           storage_alignment));
            r2->first += base2;
        } else if (pipeline->variant == TRANSFORM_GEOMETRY) {
            const std::size_t words = ZV_TRY(gpu_transform_geometry_record_words(op, mode, size.first, size.second));
            r2 = ZV_TRY(append_arena_space(img2, words, storage_alignment));
            // The offset is in bytes and the vector holds words, hence the division by 4. This has
            // to happen before base2 is added, because the vector does not contain the cached part
            // and a shifted offset would point past the reserved space.
            ZV_TRY_VOID(gpu_transform_geometry_record_into(std::span(img2).subspan(r2->first / 4, words), op, mode,
                                                           size.first, size.second));
            r2->first += base2;
        }
        b.img2.push_back(r2);
        b.img3.push_back(r3);
        b.lut.push_back(rl);
        b.pipelines.push_back(std::move(pipeline));
        // The output becomes the input of the next operation, and the mode code follows in the
        // same way. Tables, blocks and capacity checks of later operations rely on both being
        // current.
        size = out;
        m = mode_code_after(op, m);
    }

    const std::uint64_t param_bytes = 4 * std::uint64_t{params.size()};
    ZV_TRY_VOID(set.batch_params.ensure_capacity(gpu.gpu_shared(), gpu.device(), "gpu_batch_params", PARAMS_USAGE,
                                                 param_bytes, storage_alignment));
    if (!params.empty()) gpu.gpu().write_buffer(gpu.queue(), set.batch_params.buffer.handle(), 0, word_bytes(params));
    // The arenas are uploaded once no more slices will be added. The cached words are written
    // again for each chunk, because the same reusable buffers serve them all.
    b.img2_arena = ZV_TRY(upload_arena(gpu, set.batch_img2, "gpu_batch_img2", cache.img2, img2, storage_alignment));
    b.img3_arena = ZV_TRY(upload_arena(gpu, set.batch_img3, "gpu_batch_img3", cache.img3, img3, storage_alignment));
    b.lut_arena = ZV_TRY(upload_arena(gpu, set.batch_lut, "gpu_batch_lut", cache.lut, lut, storage_alignment));

    b.buf_a = set.buf_a.handle();
    b.buf_b = set.buf_b.handle();
    b.default_img2 = set.img2.handle();
    b.default_img3 = set.img3.handle();
    b.default_lut = set.lut.handle();
    b.histogram = set.histogram.handle();
    b.histogram_bytes = set.histogram.size();
    b.params_buffer = set.batch_params.buffer.handle();
    b.final_dims = size;
    // Counts the words added for this chunk alone. execute_batch_impl adds the cached part once at
    // the start, so counting it here would repeat it for each chunk.
    b.auxiliary_bytes = 4 * std::uint64_t{img2.size() + img3.size() + lut.size()};
    b.parameter_bytes = param_bytes;
    return b;
}

Result<bool> encode_batch(GpuInner& gpu, Recording& recording, std::span<const P> ops,
                          const PreparedGpuBatch& b, bool is_a, ModeText mode, PackedMember member) {
    // Every step is planned before anything is recorded.
    const std::vector<StepPlan> plans = ZV_TRY(plan_steps(ops, mode, b.input_dims, member));
    // Resolving every pipeline before the first dispatch means that a missing shader returns an
    // error while the recording is untouched, not halfway through a chunk.
    std::vector<Step> steps;
    steps.reserve(ops.size());
    for (std::size_t k = 0; k < ops.size(); ++k) {
        Step s{.kind = plans[k].kind, .pipelines = {}, .count = plans[k].count};
        for (std::size_t i = 0; i < s.pipelines.size(); ++i) {
            s.pipelines[i] = ZV_TRY(resolve_step_shader(gpu, ops[k], plans[k].shaders[i]));
        }
        steps.push_back(std::move(s));
    }
    for (std::size_t k = 0; k < ops.size(); ++k) {
        // The parity returned by one step is the input of the next. The last argument says whether
        // the chunk has a single operation, which permits the resize that runs its vertical pass
        // alone.
        is_a = ZV_TRY(record_step(gpu, recording, ops[k], steps[k], plans[k], b, k, is_a, mode, ops.size() == 1));
    }
    return is_a;
}

// Runs a whole batch: it estimates the cost of each operation, builds the data shared between
// chunks, then prepares, records and submits one chunk after another. The working buffers carry
// the image from chunk to chunk. The last chunk also copies the result to the readback buffer, and
// the outcome reports the final size, the counters and which buffer holds the image.
Result<GpuBatchOutcome> execute_batch_impl(GpuInner& gpu, std::span<const P> ops, std::span<const AuxiliaryImages> aux,
                                           Dims size, std::uint32_t mode_code, ModeText mode, BufferPool& set,
                                           const GeneralRoute& route, const FloatFlags& float_flags) {
    ZV_LOG(log::Level::Debug, LOG_TARGET,
           "[GPU] batch_impl: " + std::to_string(ops.size()) + " ops, start dims " + std::to_string(size.first) + "x" +
               std::to_string(size.second));
    if (ops.size() != aux.size()) {
        return std::unexpected(error::internal_error("GPU operation and auxiliary-image counts differ"));
    }
    // A lone F resize whose tables are too long for one dispatch runs as tiles.
    if (const auto* r = ops.size() == 1 ? ops[0].get_if<P::Resize>() : nullptr;
        r && mode == "F" && (float_flags.wide_resize_f64_exact || float_flags.float_resize_ordered_bounded) &&
        gpu_f_resize_needs_tiles(*r, size.first, size.second)) {
        // This route has its own preparation and submission, so it returns before the estimates
        // and the chunk loop. It applies to a batch of one operation, which leaves no other work
        // to combine with it.
        const PipelineHandle pipeline = ZV_TRY(resolve_internal(gpu, "__internal_resize_h"));
        return execute_tiled_f_resize(gpu, pipeline, *r, size, set);
    }
    const std::size_t n = ops.size();
    const std::uint64_t storage_alignment = alignment_of(gpu.limits().min_storage_buffer_offset_alignment);

    // Per-operation estimates, walked with the running size and mode code.
    std::vector<std::uint64_t> resources(n), work(n);
    {
        Dims d = size;
        std::uint32_t code = mode_code;
        for (std::size_t i = 0; i < n; ++i) {
            const P& op = ops[i];
            const auto next = op_output_dims(op, d.first, d.second);
            // An operation that names its output size must yield one. For the other kinds a
            // missing size means that the image keeps its dimensions, as the fallback below
            // assumes.
            if (!next && op_has_explicit_output_dimensions(op.kind())) {
                return std::unexpected(error::value_error("GPU operation '" + key_of(op) +
                                                          "' has no safe source dimensions"));
            }
            const AuxiliarySizes sizes = auxiliary_sizes(aux[i]);
            ResourceEstimateInput in{.operand = sizes.operand,
                                     .mask = sizes.mask,
                                     .pixel_capacity = set.capacity,
                                     .storage_alignment = storage_alignment,
                                     .width = d.first,
                                     .height = d.second,
                                     .mode_code = code,
                                     .l_put_data_packed = route.member == PackedMember::LumaPutData,
                                     .mode = mode,
                                     .wide_resize_f64_exact = float_flags.wide_resize_f64_exact,
                                     .float_resize_ordered_bounded = float_flags.float_resize_ordered_bounded};
            resources[i] = ZV_TRY(estimate_resource_bytes(op, in));
            const Dims out = next.value_or(d);
            // An operation without a work estimate cannot be weighed against the chunk budget, so
            // the batch is refused instead of being submitted with an unknown cost.
            const auto items = gpu_shader_work_items(op, d.first, d.second, out.first, out.second, mode);
            if (!items) {
                return std::unexpected(error::value_error("GPU operation '" + key_of(op) +
                                                          "' has no bounded shader work estimate"));
            }
            work[i] = *items;
            d = out;
            code = mode_code_after(op, code);
        }
    }
    // Built from the whole batch before it is split, so auxiliary data shared between operations
    // in different chunks can be found in one place. Each chunk's arenas begin with this data.
    const GpuAuxiliaryCache cache =
        ZV_TRY(GpuAuxiliaryCache::from_batch(ops, aux, mode_code, set.capacity, storage_alignment));
    GpuBatchOutcome outcome;
    outcome.arena_bytes = 4 * std::uint64_t{cache.img2.size() + cache.img3.size() + cache.lut.size()};
    if (n == 0) return std::unexpected(error::internal_error("GPU batch produced no readback target"));

    std::optional<ReadbackTarget> target;
    // The loop starts by reading buf_a, so the input image has to be there before this function is
    // called.
    bool is_a = true;
    std::size_t chunk = 0;
    Recording recording(gpu, "gpu_batch_encoder");
    const std::uint64_t work_budget = recording.budget();
    for (std::size_t s = 0; s < n;) {
        // Checked before each chunk, so a device lost after an earlier submission stops the batch.
        // The resource pools are invalidated first, because their buffers belong to that device.
        if (const auto failure = gpu.failure_detail()) {
            gpu.invalidate_resource_pools();
            return std::unexpected(error::value_error("GPU device unavailable during GPU batch submission: " + *failure));
        }
        const std::size_t e = ZV_TRY(chunk_end(resources, work, s, work_budget));
        // From here on the functions see just this part. A pair split between two chunks therefore
        // finds no partner and its operations run separately, with the same answer in planning,
        // preparation and encoding.
        const std::span<const P> part = ops.subspan(s, e - s);
        const std::span<const AuxiliaryImages> part_aux = aux.subspan(s, e - s);
        outcome.dispatches = sat_add(outcome.dispatches, gpu_dispatch_count(part, mode, size.first, size.second));
        {
            Dims d = size;
            for (std::size_t j = 0; j < part.size(); ++j) {
                // Repeats the pair tests on the running size to count fused operations. A pair
                // adds 2 and moves j past its second half, so that operation is not tested as the
                // start of another pair.
                const bool pair = can_fuse_multiply_screen(part, j) ||
                                  can_fuse_gpu_alpha_composite_mirror(part, j, mode, d.first, d.second);
                d = op_output_dims(part[j], d.first, d.second).value_or(d);
                if (pair) {
                    outcome.fused_ops = sat_add(outcome.fused_ops, 2);
                    d = op_output_dims(part[j + 1], d.first, d.second).value_or(d);
                    ++j;
                }
            }
        }
        std::uint64_t r = 0, w = 0;
        for (std::size_t i = s; i < e; ++i) {
            r = sat_add(r, resources[i]);
            w = sat_add(w, work[i]);
        }
        const PreparedGpuBatch prepared =
            ZV_TRY(prepare_batch(gpu, part, part_aux, size, mode_code, mode, set, cache, route.member, float_flags));
        outcome.arena_bytes = sat_add(outcome.arena_bytes, prepared.auxiliary_bytes);
        outcome.param_bytes = sat_add(outcome.param_bytes, prepared.parameter_bytes);

        layer::GpuLayer& l = gpu.gpu();
        // The parity continues from the chunk before, because that one left the image in either
        // buffer. Starting again from buf_a would read an old image whenever the number of swaps
        // was odd.
        is_a = ZV_TRY(encode_batch(gpu, recording, part, prepared, is_a, mode, route.member));
        if (e == n) {
            const auto [fw, fh] = prepared.final_dims;
            // A route that reads back packed bytes gives the length itself. Otherwise it is four
            // bytes a pixel, so 640 by 480 needs 1,228,800 bytes, computed with an overflow check.
            const std::uint64_t length = route.readback_bytes != 0
                                             ? route.readback_bytes
                                             : ZV_TRY(checked_dims::CheckedDims::new_(fw, fh, 4)).byte_count;
            target = ZV_TRY(gpu.prepare_readback(set.mappable, length));
            if (target->staging) {
                // The copy goes into the last chunk's encoder after its dispatches, so the same
                // submission produces the result and copies it out. It reads the buffer named by
                // the final parity.
                l.copy_buffer(recording.encoder(), is_a ? prepared.buf_a : prepared.buf_b, 0,
                              target->staging->buffer.handle(), 0, length);
            }
        }
        // Each chunk has to be submitted before the next is prepared. prepare_batch writes
        // parameters and arenas into the same buffers through the queue, and such writes take
        // effect ahead of a later submission, so two chunks submitted together would both see the
        // second one's data.
        ZV_TRY_VOID(recording.submit("GPU batch submission"));
        ++chunk;
        ZV_LOG(log::Level::Debug, LOG_TARGET,
               "[GPU] submitted chunk=" + std::to_string(chunk) + " ops=" + std::to_string(s) + ".." +
                   std::to_string(e) + " resources=" + std::to_string(r) + " bytes work=" + std::to_string(w));
        // The next chunk starts from this one's final size and mode code. The estimates made at
        // the start are not recomputed; chunk_end goes on reading them by position.
        size = prepared.final_dims;
        for (const P& op : part) mode_code = mode_code_after(op, mode_code);
        s = e;
    }
    if (!target) return std::unexpected(error::internal_error("GPU batch produced no readback target"));
    outcome.readback = *std::move(target);
    outcome.final_dims = size;
    outcome.is_a = is_a;
    return outcome;
}

}  // namespace zarvel::compute::pool_gpu
