// Planning and recording of the streaming executor's graphs. A graph starts
// from the image's decoded (or decodable) source in a native 8-bit layout and
// runs its pending operations as stages on native bytes, four to a word: byte
// stages rewrite each byte in place, relocation stages move bytes (mirror,
// flip, transposes, crops, equal-border expands). Anything else is refused,
// never approximated.

#include <algorithm>
#include <cstring>

#include "checked_dims.hpp"
#include "compute/pool_gpu/admission.hpp"
#include "compute/pool_gpu/estimates.hpp"
#include "compute/pool_gpu/planners.hpp"
#include "compute/pool_gpu/shaders.hpp"
#include "compute/pool_gpu/stream.hpp"
#include "compute/registry.hpp"
#include "compute/shader_coverage.hpp"

namespace zarvel::compute::pool_gpu::stream {

namespace {

using P = pipeline::PipelineOp;
using K = pipeline::PipelineOpKind;

// Applied twice: pending_graph counts the operations gathered over the whole chain of bases, and
// plan checks the number of stages it has already admitted.
constexpr std::size_t MAX_PENDING_OPERATIONS = 256;
constexpr std::uint32_t MAX_SOURCE_LEVELS = 64;
// 2^24 pixels, for example 4096 x 4096, which is still admitted. At four bytes per pixel this
// keeps a working buffer at or below 64 MiB and lets the byte estimates in plan stay far inside 64
// bits.
constexpr std::uint64_t MAX_NATIVE_PIXELS = 16'777'216;
// Ceiling on the summed work items of a whole graph, not of one stage; a total of exactly 2^31
// still passes.
constexpr std::uint64_t MAX_SUBMISSION_WORK = 2'147'483'648;
// The four byte constants below are allowances for the estimates in plan. The two stage allowances
// are multiplied by the number of stages; the fixed one is added once per graph.
constexpr std::uint64_t STAGE_GPU_BYTES = 131'072;
constexpr std::uint64_t STAGE_HOST_BYTES = 65'600;
constexpr std::uint64_t FIXED_GPU_BYTES = 5'128;
constexpr std::uint64_t BASE_METADATA_BYTES = 4'096;
constexpr std::uint32_t PACKED_NATIVE_BYTES = 9;  // the shaders' mode code of packed native bytes

// Stages hold pointers to their operations, so the stand-alone copy needs static storage: its
// address must stay valid from plan through encode.
const P COPY_OP = P::Duplicate{};

// Refusals are value errors, while states that plan should already have excluded are reported as
// internal errors.
error::VekError refused(std::string text) { return error::value_error(std::move(text)); }

// ---- the pending graph of an image ----

struct PendingGraph {
    // Mode and size here describe the source before any of ops has run; plan carries its own
    // running copies forward from them.
    std::string mode;
    // Either pixels or decode_later is set, never both. Pixels are used when a decoded buffer
    // exists; otherwise the image is kept and encode materializes it.
    image::SharedDynamic pixels;
    std::optional<image::Image> decode_later;
    // Borrowed pointers into the operation lists of the image and its bases, in execution order.
    // That storage must stay alive for as long as the plan made from them is used.
    std::vector<const P*> ops;
    std::uint32_t width = 0, height = 0;
};

Result<PendingGraph> from_pixels(image::SharedDynamic pixels, std::string mode) {
    PendingGraph g;
    // The size is read before pixels is moved into the graph; after the move the pointer can no
    // longer be used.
    g.width = pixels->width();
    g.height = pixels->height();
    g.pixels = std::move(pixels);
    g.mode = std::move(mode);
    return g;
}

// Walks down the chain of lazy images to the nearest available pixels or decodable source, then
// appends each level's operations on the way back up. The innermost operations therefore come
// first. Depth starts at 0 and 64 is still accepted, so a chain is cut off at depth 65.
Result<PendingGraph> pending_graph(const image::Image& im, std::uint32_t depth) {
    if (depth > MAX_SOURCE_LEVELS) return std::unexpected(refused("GPU graph exceeds 64 source levels"));
    constexpr std::string_view NO_HEADER = "GPU source has no proven native byte header/layout";
    switch (im.state()) {
        case image::ImageState::Loaded: return from_pixels(im.loaded()->pixels, ZV_TRY(im.mode()));
        case image::ImageState::Paletted: return std::unexpected(refused(std::string(NO_HEADER)));
        case image::ImageState::Source: {
            const image::SourceData& src = *im.source();
            // Without header information the mode and size would be known only after a decode,
            // which planning avoids, so such a source is refused.
            if (!src.info) return std::unexpected(refused(std::string(NO_HEADER)));
            // A finished decode is reused, and a failed one returns its stored error instead of
            // being planned a second time.
            if (const auto* cached = src.decoded->get()) {
                if (!*cached) return std::unexpected(cached->error());
                return from_pixels(**cached, ZV_TRY(im.mode()));
            }
            PendingGraph g;
            g.mode = ZV_TRY(im.mode());
            std::tie(g.width, g.height) = ZV_TRY(im.size());
            // Only size and mode are read here. The copy of the image lets encode do the decode
            // later, after the plan has been accepted.
            g.decode_later = im;
            return g;
        }
        case image::ImageState::Pipeline: break;
    }
    const image::PipelineData& p = *im.pipeline();
    // A pipeline may be unlocked or locked to the GPU. Any other lock is refused so that its
    // operations do not end up on a backend they were not bound to.
    if (p.backend_lock != image::BACKEND_LOCK_NONE && p.backend_lock != static_cast<std::uint8_t>(Backend::Gpu)) {
        return std::unexpected(refused("GPU batch graph is locked to another backend"));
    }
    // This test stands before the cache lookups, so a pipeline with a pending palette is refused
    // even when its result has already been computed.
    if (p.pending_palette || (p.pending_mode && (*p.pending_mode == "P" || *p.pending_mode == "PA"))) {
        return std::unexpected(refused("GPU graph palette boundary is not yet represented by a native plan"));
    }
    const std::span<const P> ops = p.ops.as_slice();
    // A finished pipeline acts as a plain source: its cached pixels are taken and none of its
    // operations are returned as pending.
    if (const auto* cached = p.result_cache->get()) {
        if (!*cached) return std::unexpected(cached->error());
        // The mode comes from the first source that has one: the pending mode, then a successful
        // and non-empty cached mode, then the mode derived from the pixel variant. The chained
        // tests on the cached mode have to pass before it is dereferenced three deep.
        std::string mode;
        if (p.pending_mode) {
            mode = *p.pending_mode;
        } else if (const auto* m = p.mode_cache->get(); m && *m && **m) {
            mode = ***m;
        } else {
            mode = im.mode_from_materialized((**cached)->variant());
        }
        return from_pixels(**cached, std::move(mode));
    }
    PendingGraph g;
    std::size_t skipped = 0;
    // The prefix is an already computed result covering the first prefix_length operations. Its
    // stored error ends planning at once, because the remaining operations would build on it.
    const auto* prefix = p.ops.prefix ? p.ops.prefix->get() : nullptr;
    if (prefix && !*prefix) return std::unexpected(prefix->error());
    // With five operations and a prefix of length 3, the graph starts from the prefix pixels and
    // only operations 3 and 4, counted from 0, remain. A prefix longer than the current list is
    // ignored and the walk continues into the base.
    if (prefix && p.ops.prefix_length <= ops.size()) {
        g = ZV_TRY(from_pixels(**prefix, p.pending_mode ? *p.pending_mode
                                                         : im.mode_from_materialized((**prefix)->variant())));
        skipped = p.ops.prefix_length;
    } else {
        g = ZV_TRY(pending_graph(*p.base, depth + 1));
    }
    // Counts what the base levels contributed plus this level's remainder. The subtraction cannot
    // wrap, since skipped is either 0 or a prefix length already known to be within ops.
    if (g.ops.size() + (ops.size() - skipped) > MAX_PENDING_OPERATIONS) {
        return std::unexpected(refused("GPU batch graph exceeds 256 pending operations"));
    }
    // Appending after the base's operations preserves execution order. Only addresses are stored,
    // so no operation is copied.
    for (std::size_t i = skipped; i < ops.size(); ++i) g.ops.push_back(&ops[i]);
    return g;
}

// What the image's own metadata may cost the host while its result is built:
// a base for the record, the EXIF block and a base for the inspection record.
std::uint64_t metadata_bytes(const image::Image& im) {
    const image::Image* base = &im;
    while (const image::PipelineData* p = base->pipeline()) base = p->base.get();
    // The walk above ends at the innermost base, whose metadata is what gets counted. The result
    // is 4,096 bytes at least, 8,192 with an inspection record, and the EXIF size comes on top.
    std::uint64_t m = BASE_METADATA_BYTES;
    if (base->image_info()) m += BASE_METADATA_BYTES;
    if (const image::SharedBytes exif = base->getexif()) m += exif->size();
    return m;
}

// ---- stage classification ----

bool is_relocation(K kind) {
    // These kinds move pixels, and some change the image size. The plan therefore insists on a
    // resolved output shape for them, while a byte stage may fall back to its input size.
    return kind == K::Crop || kind == K::Transpose || kind == K::Flip || kind == K::Mirror || kind == K::Expand ||
           kind == K::CropBorder;
}

// The stage an operation runs as on `mode`, or none when it has no native form there.
std::optional<StageKind> classify(const P& op, std::string_view mode) {
    // Relocations are accepted whatever the mode, because whole pixels move and the channel count
    // is passed to the shader. The caller has already checked that the mode has a native layout.
    if (is_relocation(op.kind())) return StageKind::Relocation;
    // Byte stage parameters carry no channel count, so each byte of a pixel is treated alike.
    // Solarize and Posterize are therefore tied to the two listed modes.
    const bool l_or_rgb = mode == "L" || mode == "RGB";
    switch (op.kind()) {
        case K::Invert:
        case K::InvertChops:
        case K::Duplicate: return StageKind::Byte;
        case K::Solarize: return l_or_rgb ? std::optional(StageKind::Byte) : std::nullopt;
        case K::Posterize: {
            const std::uint8_t bits = op.get_if<P::Posterize>()->bits;
            // A bit count outside 1 to 8 yields no stage, so the plan refuses the operation
            // instead of clamping the count.
            return l_or_rgb && bits >= 1 && bits <= 8 ? std::optional(StageKind::Byte) : std::nullopt;
        }
        default: return std::nullopt;
    }
}

// Registry, safety and exactness; the relocation shader moves whole pixels of
// equal Expand borders only.
Result<bool> bounded_exact(const P& op) {
    // For these kinds the registry is queried even when the operation is already known to be
    // unsafe. The answer is still false, but an error raised by the registry reaches the caller
    // instead of being hidden by it.
    const bool registry_always = op.kind() == K::Filter3x3 || op.kind() == K::Filter5x5 || op.kind() == K::Transform ||
                                 op.kind() == K::ResizeBox;
    const bool safe = gpu_operation_is_safe(op) && !operation_exactness_refusal(op);
    if (!safe && !registry_always) return false;
    if (!ZV_TRY(gpu_registry_supports(op)) || !safe) return false;
    // The relocation parameters have a single offset per axis, both taken from left, so an Expand
    // with differing borders cannot be expressed and is turned down here.
    if (const auto* e = op.get_if<P::Expand>()) return e->left == e->top && e->left == e->right && e->left == e->bottom;
    return true;
}

// ---- recording ----

struct Recorder {
    // Records stages into one encoder while two working buffers trade places. Each run reads
    // current and writes other, then swaps them, so current names the latest pixels once a stage
    // is recorded.
    GpuInner& gpu;
    layer::CommandEncoder encoder;
    layer::Buffer current, other;
    // Owned by the EncodedGraph. Parameter buffers are moved here because the recorded commands
    // refer to them until the GPU has executed the graph.
    std::vector<GpuBuffer>& keep_alive;
    std::uint64_t dispatches = 0;

    // Creates a fresh buffer for each stage. Queue writes happen apart from the passes, which are
    // only being recorded, so one shared buffer rewritten per stage would show the last stage's
    // words to all of them.
    Result<layer::Buffer> params(std::string_view label, std::span<const std::uint32_t> words) {
        const std::uint64_t size = std::max<std::uint64_t>(4, 4 * words.size());
        GpuBuffer b = ZV_TRY(create_gpu_buffer(gpu.gpu_shared(), gpu.device(), label, size, PARAMS_USAGE));
        gpu.gpu().write_buffer(gpu.queue(), b.handle(), 0,
                               std::span(reinterpret_cast<const std::uint8_t*>(words.data()), 4 * words.size()));
        // The handle is copied out before the owner moves into keep_alive.
        const layer::Buffer handle = b.handle();
        keep_alive.push_back(std::move(b));
        return handle;
    }

    Status run(std::string_view variant, std::string_view file, std::string_view bind_label, layer::Buffer params,
               Grid grid) {
        const std::string_view wgsl = embedded_wgsl(file);
        // Resolved before a pass is opened, so a pipeline failure leaves the encoder without a
        // half-recorded pass and the two buffers unswapped.
        const PipelineHandle pipeline = ZV_TRY(gpu.resolve_pipeline(variant, file, wgsl));
        layer::GpuLayer& l = gpu.gpu();
        // Binding numbers are a contract with the shaders: 0 is the input, 1 the output and 2 the
        // parameters.
        const layer::BindGroupEntry entries[] = {{0, current, 0, 0}, {1, other, 0, 0}, {2, params, 0, 0}};
        const layer::BindGroup group = l.create_bind_group(gpu.device(), bind_label, pipeline->layout, entries);
        const layer::ComputePass pass = l.begin_compute_pass(encoder, variant);
        l.set_pipeline(pass, pipeline->pipeline);
        l.set_bind_group(pass, 0, group);
        record_gpu_shader_dispatch(variant, file, std::uint64_t{grid.x} * grid.y);
        l.dispatch(pass, grid.x, grid.y, 1);
        l.end_compute_pass(pass);
        l.release_bind_group(group);
        // Makes this stage's output the next stage's input. Starting with a as current, three
        // stages run a to b, b to a and a to b, leaving the result in b.
        std::swap(current, other);
        ++dispatches;
        return {};
    }

    // Spreads the packed words over a grid of up to 1024 columns. A 100 x 50 RGB image has 15,000
    // bytes or 3,750 words, giving g = 1024 and r = 4, then 64 x 1 workgroups of 16 x 16.
    Status byte_stage(const Stage& s, std::uint8_t channels) {
        const std::uint64_t bytes = ZV_TRY(checked_dims::CheckedDims::new_(s.input_width, s.input_height, channels)).byte_count;
        const std::uint64_t words = (bytes + 3) / 4;
        if (words > UINT32_MAX) return std::unexpected(refused("native shader index overflow"));
        // The plan refuses zero-sized images, so there is at least one word and g can serve as a
        // divisor in the next step.
        const std::uint32_t g = static_cast<std::uint32_t>(std::min<std::uint64_t>(words, 1024));
        const std::uint32_t r = static_cast<std::uint32_t>((words + g - 1) / g);
        // The first four words are common to the byte shaders. Solarize and Posterize append one
        // more for their operand; Duplicate adds nothing.
        std::vector<std::uint32_t> words_of{g, r, PACKED_NATIVE_BYTES, static_cast<std::uint32_t>(words)};
        std::string_view variant, file;
        switch (s.op->kind()) {
            case K::Invert:
            case K::InvertChops:
            case K::Solarize:
                variant = "__internal_solarize_native_bytes";
                file = "solarize.wgsl";
                // Inversion is solarizing with threshold 0: every byte reaches the threshold and
                // so gets inverted. This lets both invert kinds share the solarize shader.
                words_of.push_back(s.op->kind() == K::Solarize ? s.op->get_if<P::Solarize>()->threshold : 0);
                break;
            case K::Posterize:
                variant = "__internal_posterize_native_bytes";
                file = "posterize.wgsl";
                words_of.push_back(s.op->get_if<P::Posterize>()->bits);
                break;
            case K::Duplicate:
                variant = "__internal_duplicate_native_bytes";
                file = "duplicate.wgsl";
                break;
            default: return std::unexpected(error::internal_error("unrecognized native byte stage"));
        }
        // Rounds both sides up to whole workgroups of 16, so a partly filled last group is still
        // dispatched.
        const Grid grid{(g + 15) / 16, (r + 15) / 16};
        const std::uint32_t limit = gpu.limits().max_compute_workgroups_per_dimension;
        if (grid.x > limit || grid.y > limit) return std::unexpected(refused("native byte dispatch exceeds device limit"));
        const layer::Buffer p = ZV_TRY(params("gpu_stream_byte_params", words_of));
        return run(variant, file, "gpu_stream_byte_bind", p, grid);
    }

    // Turns mirror, flip, transpose, crop and expand into one shader call told apart by opcode,
    // offsets and fill. The dispatch is sized by the output bytes, since those are what the shader
    // has to produce.
    Status relocation_stage(const Stage& s, std::uint8_t channels) {
        const P& op = *s.op;
        const Dims out = op_output_dims(op, s.input_width, s.input_height).value_or(Dims{s.input_width, s.input_height});
        std::uint32_t opcode = 0, dx = 0, dy = 0, fill = 0;
        switch (op.kind()) {
            case K::Mirror: opcode = 0; break;
            case K::Flip: opcode = 1; break;
            // The transpose method goes through unchanged and shares its number space with mirror
            // 0 and flip 1. Codes 7 and 8 must stay clear of the method numbers.
            case K::Transpose: opcode = op.get_if<P::Transpose>()->method; break;
            case K::Crop:
                opcode = 7;
                dx = op.get_if<P::Crop>()->left;
                dy = op.get_if<P::Crop>()->upper;
                break;
            case K::CropBorder:
                opcode = 7;
                // A border crop is an ordinary crop that starts at (border, border); its extent
                // comes from the output size computed above.
                dx = dy = op.get_if<P::CropBorder>()->border;
                break;
            case K::Expand:
                opcode = 8;
                // Reading left alone is enough, because bounded_exact admits only an Expand whose
                // four borders are equal.
                dx = dy = op.get_if<P::Expand>()->left;
                fill = op.get_if<P::Expand>()->fill;
                break;
            default: return std::unexpected(error::internal_error("unrecognized native relocation"));
        }
        // The order of these nine words is fixed by what the shader reads; a field added or moved
        // here needs the same change there.
        const std::uint32_t words_of[] = {s.input_width, s.input_height, out.first, out.second, channels,
                                          opcode,        dx,             dy,        fill};
        const std::uint64_t bytes = ZV_TRY(checked_dims::CheckedDims::new_(out.first, out.second, channels)).byte_count;
        // The shader addresses output bytes with 32-bit indices, and the cast in the dispatch
        // planning below relies on this check.
        if (bytes > UINT32_MAX) return std::unexpected(refused("relocation native byte indexing overflow"));
        const Grid grid = ZV_TRY(plan_extract_band_dispatch(static_cast<std::uint32_t>(bytes), 1,
                                                            gpu.limits().max_compute_workgroups_per_dimension));
        const layer::Buffer p = ZV_TRY(params("gpu_stream_relocation_params", words_of));
        return run("__internal_relocate_native_bytes", "relocate_native_bytes.wgsl", "gpu_stream_relocation_bind", p,
                   grid);
    }
};

class NativeGraphCompiler final : public GraphCompiler {
public:
    // Decides whether the whole graph can run natively and what it costs, without decoding or
    // recording anything. Mode and size are simulated operation by operation, and the first one
    // that cannot be admitted rejects the entire graph.
    Result<GraphPlan> plan(const image::Image& image, GpuInner& gpu) override {
        PendingGraph g = ZV_TRY(pending_graph(image, 0));
        const auto source_channels = native_channels(g.mode);
        if (!source_channels) return std::unexpected(refused("no native GPU graph layout for " + g.mode));
        const std::uint64_t source_bytes =
            ZV_TRY(checked_dims::CheckedDims::new_(g.width, g.height, *source_channels)).byte_count;
        const layer::Limits& limits = gpu.limits();
        // An image with no pending work still gets one copying stage, so the plan and the recorded
        // graph are never empty.
        if (g.ops.empty()) g.ops.push_back(&COPY_OP);

        GraphPlan plan;
        std::string mode = g.mode;
        std::uint32_t w = g.width, h = g.height;
        std::uint64_t largest = 0;
        for (const P* op : g.ops) {
            const std::string key(registry::variant_key(*op));
            if (!ZV_TRY(bounded_exact(*op))) {
                return std::unexpected(refused("operation " + key + " has no bounded exact GPU descriptor"));
            }
            // Repeated per operation because mode advances at the end of each round; the check
            // before the loop covers only the source.
            if (!native_channels(mode)) return std::unexpected(refused("unproven mode transition"));
            const auto kind = classify(*op, mode);
            if (!kind) return std::unexpected(refused("operation " + key + " has no composed native " + mode + " layout"));
            const auto out = op_output_dims(*op, w, h);
            // A missing output shape means "unchanged" for a byte stage, but for a relocation it
            // would leave the later stages with a wrong size.
            if (!out && is_relocation(op->kind())) {
                return std::unexpected(refused("GPU graph has an unresolved output shape"));
            }
            const auto [ow, oh] = out.value_or(Dims{w, h});
            std::uint64_t peak = 0;
            // Input and output are both tested since the same pair of working buffers has to hold
            // either. Expanding 100 x 100 to 120 x 120 gives a peak of 14,400 pixels, and cropping
            // back again has the same peak.
            for (const Dims& d : {Dims{w, h}, Dims{ow, oh}}) {
                if (d.first == 0 || d.second == 0) {
                    return std::unexpected(error::dimension_error("image dimensions cannot be zero: " +
                                                                  std::to_string(d.first) + "×" + std::to_string(d.second)));
                }
                const std::uint64_t n = std::uint64_t{d.first} * d.second;
                if (n > checked_dims::MAX_PIXELS) return std::unexpected(checked_dims::max_pixels_error(n));
                peak = std::max(peak, n);
            }
            if (peak > MAX_NATIVE_PIXELS) return std::unexpected(refused("GPU graph dimensions exceed native bounds"));
            if (gpu_dispatch_dimensions_require_cpu(std::span(op, 1), w, h,
                                                    limits.max_compute_workgroups_per_dimension, mode, false)) {
                return std::unexpected(refused("GPU dispatch dimensions exceed device limits"));
            }
            const auto work = gpu_shader_work_items(*op, w, h, ow, oh, mode);
            std::uint64_t total = 0;
            // The test for a missing work count comes first, so the addition never reads an empty
            // optional. The new total is stored in the plan only after the limits below have
            // passed.
            if (!work || __builtin_add_overflow(plan.work_items, *work, &total)) {
                return std::unexpected(refused("GPU work arithmetic overflow"));
            }
            if (total > MAX_SUBMISSION_WORK || plan.operation_count >= MAX_PENDING_OPERATIONS) {
                return std::unexpected(refused("GPU graph exceeds cumulative submission work/operation bounds"));
            }
            plan.work_items = total;
            ++plan.operation_count;
            largest = std::max(largest, peak);
            auto next = image::known_pipeline_op_mode(*op, mode);
            if (!next) return std::unexpected(refused("GPU mode transition cannot be determined without host execution"));
            // Recorded before mode, w and h advance, because a stage must carry the layout of its
            // input.
            plan.stages.push_back(Stage{mode, op, w, h, *kind});
            mode = std::move(*next);
            w = ow;
            h = oh;
        }
        // Four bytes per pixel are counted whatever the mode. This has to match the working size
        // that encode allocates, or an admitted plan could ask for a buffer the device rejects.
        if (4 * largest > limits.max_storage_buffer_binding_size || 4 * largest > limits.max_buffer_size) {
            return std::unexpected(refused("GPU graph storage exceeds device binding limit"));
        }
        const auto channels = native_channels(mode);
        if (!channels) {
            return std::unexpected(error::internal_error("GPU plan has no native channel layout for " + mode));
        }
        const std::uint64_t output_bytes = ZV_TRY(checked_dims::CheckedDims::new_(w, h, *channels)).byte_count;
        // Below 2^24 pixels of at most 4 bytes and 256 stages nothing here overflows.
        const std::uint64_t s = plan.stages.size();
        const std::uint64_t m = metadata_bytes(image);
        // The term 8 * largest stands for the two working buffers of four bytes per pixel. One
        // mirror of a 100 x 100 RGB image comes to 30,000 + 80,000 + 131,072 + 30,000 + 5,128 =
        // 276,200 bytes.
        plan.gpu_bytes = source_bytes + 8 * largest + STAGE_GPU_BYTES * s + round8(output_bytes) + FIXED_GPU_BYTES;
        // For the same mirror with no inspection record and no EXIF block, the host estimate is
        // 90,000 + 65,600 + 60,000 + 4,096 = 219,696 bytes.
        plan.host_bytes = 3 * source_bytes + STAGE_HOST_BYTES * s + 2 * round8(output_bytes) + m;
        plan.metadata_bytes = m;
        plan.source_mode = g.mode;
        plan.source = std::move(g.pixels);
        plan.decode_later = std::move(g.decode_later);
        plan.source_width = g.width;
        plan.source_height = g.height;
        plan.final_mode = mode;
        plan.final_width = w;
        plan.final_height = h;
        plan.largest_pixel_count = static_cast<std::uint32_t>(largest);
        return plan;
    }

    // Uploads the source and records the planned stages into one command buffer without submitting
    // it. The returned graph owns the buffers its commands use, so it has to be kept until they
    // have finished.
    Result<EncodedGraph> encode(const GraphPlan& plan, GpuInner& gpu) override {
        image::SharedDynamic source = plan.source;
        // The plan sets decode_later exactly when it has no pixels, so the dereference is valid
        // whenever this branch runs.
        if (!source) source = ZV_TRY(plan.decode_later->materialized_shared());
        const auto channels = native_channels(plan.source_mode);
        if (!channels) {
            return std::unexpected(
                error::internal_error("GPU plan has no native channel layout for " + plan.source_mode));
        }
        const std::span<const std::uint8_t> bytes = source->as_bytes();
        const std::uint64_t expected =
            ZV_TRY(checked_dims::CheckedDims::new_(plan.source_width, plan.source_height, *channels)).byte_count;
        // For a deferred source the plan knew only the header. The decoded pixels must agree in
        // sample width, channels and length before they are copied into buffers sized from that
        // plan.
        if (source->sample_bytes() != 1 || source->channels() != *channels || bytes.size() != expected) {
            return std::unexpected(refused("decoded source does not match the admitted native layout"));
        }
        EncodedGraph out;
        const std::uint64_t working = std::max<std::uint64_t>(4, 4 * std::uint64_t{plan.largest_pixel_count});
        GpuBuffer a = ZV_TRY(create_gpu_buffer(gpu.gpu_shared(), gpu.device(), "gpu_buf_a", working, WORKING_USAGE));
        GpuBuffer b = ZV_TRY(create_gpu_buffer(gpu.gpu_shared(), gpu.device(), "gpu_buf_b", working, WORKING_USAGE));
        layer::GpuLayer& l = gpu.gpu();
        // Pads the upload to whole words with zeros. Five one-byte pixels become eight bytes,
        // while upload_bytes still reports the five real ones.
        std::vector<std::uint8_t> upload(round4(bytes.size()), 0);
        std::memcpy(upload.data(), bytes.data(), bytes.size());
        l.write_buffer(gpu.queue(), a.handle(), 0, upload);
        out.upload_bytes = bytes.size();

        Recorder rec{gpu, l.create_command_encoder(gpu.device(), "gpu_stream_graph"), a.handle(), b.handle(),
                     out.keep_alive};
        for (const Stage& s : plan.stages) {
            const std::uint8_t c = native_channels(s.input_mode).value_or(0);
            const Status done = s.kind == StageKind::Relocation ? rec.relocation_stage(s, c) : rec.byte_stage(s, c);
            // The encoder is finished even on failure, and the resulting commands are dropped, so
            // it is not left open.
            if (!done) {
                (void)l.finish(rec.encoder, "gpu_stream_graph");
                return std::unexpected(done.error());
            }
        }
        out.commands = l.finish(rec.encoder, "gpu_stream_graph");
        out.dispatches = rec.dispatches;
        // Compared before either buffer is moved, while a still has its handle. After an even
        // number of stages the result is in a, after an odd number in b.
        const bool a_is_terminal = rec.current == a.handle();
        out.terminal = std::move(a_is_terminal ? a : b);
        // The buffer without the result is kept too, since the recorded passes still read from and
        // write to it.
        out.keep_alive.push_back(std::move(a_is_terminal ? b : a));
        return out;
    }
};

}  // namespace

std::unique_ptr<GraphCompiler> native_graph_compiler() { return std::make_unique<NativeGraphCompiler>(); }

}  // namespace zarvel::compute::pool_gpu::stream
