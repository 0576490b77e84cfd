// The GPU back end's entry: the back-end interface, the batch driver and the
// two routes of a refused batch.

#include "compute/pool_gpu/mod.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <string>
#include <utility>

#include "checked_dims.hpp"
#include "compute/pool_cpu/mod.hpp"
#include "compute/pool_cpu/ops/draw.hpp"
#include "compute/pool_gpu/admission/admission.hpp"
#include "compute/pool_gpu/device/arith.hpp"
#include "compute/pool_gpu/device/context.hpp"
#include "compute/pool_gpu/batch/batch.hpp"
#include "compute/pool_gpu/batch/batch_flags.hpp"
#include "compute/pool_gpu/admission/geometry.hpp"
#include "compute/pool_gpu/native/native.hpp"
#include "compute/pool_gpu/admission/planners.hpp"
#include "compute/pool_gpu/device/readback.hpp"
#include "compute/pool_gpu/batch/rewrites.hpp"
#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/registry.hpp"
#include "log.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"

namespace zarvel::compute::pool_gpu {

namespace {

using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;

// Made as the library loads (a function-local static's guard is one a forked child could wait on
// for ever) and never destroyed: calls may still run at exit.
// The pass that takes a host result once through the GPU under the strict policy.
const pipeline::PipelineOp& DUPLICATE_OP = *new pipeline::PipelineOp(pipeline::PipelineOp::Duplicate{});
// A Flip or Mirror of RGB as the transpose method on packed triples.
const pipeline::PipelineOp& MIRROR_AS_TRANSPOSE = *new pipeline::PipelineOp(pipeline::PipelineOp::Transpose{.method = 0});
const pipeline::PipelineOp& FLIP_AS_TRANSPOSE = *new pipeline::PipelineOp(pipeline::PipelineOp::Transpose{.method = 1});

// Set while the strict route's Duplicate pass runs on this thread: a refusal of
// that pass hands its input (the host result) back instead of entering the
// strict route a second time.
thread_local bool in_duplicate_pass = false;


constexpr std::string_view LOGICAL_MODE_REASON = "GPU logical-mode operation contract is not proven";
constexpr std::string_view TABLES_REASON = "resize coefficient tables exceed the working set";
constexpr std::string_view DIMENSIONS_REASON = "unsafe primary image dimensions";
constexpr std::string_view HOST_MEMORY_REASON = "GPU batch out of host memory";
constexpr std::string_view BOUNDED_REASON = "bounded batch costs less on the host than its transfer";

using pipeline::PipelineOp;
using K = pipeline::PipelineOpKind;

bool is_histogram(const PipelineOp& op) {
    return op.kind() == K::Autocontrast || op.kind() == K::Equalize || op.kind() == K::EqualizeMask;
}

// Runs a batch's road on the device, where host memory that cannot be had comes
// back as MemoryError; once the batch was handed to the host, that is the host's
// own shortage and goes on as it came.
template <class F>
Result<DynamicImage> host_memory_as_error(const bool& handed_to_host, F&& road) {
    try {
        return road();
    } catch (const std::bad_alloc&) {
        if (handed_to_host) throw;
        return std::unexpected(error::memory_error(std::string(HOST_MEMORY_REASON)));
    }
}

// Runs `executor` on a working set of `capacity` pixels, which goes back to the pool whatever the outcome.
template <class F>
Result<DynamicImage> with_native_set(GpuInner& gpu, std::uint64_t capacity, F&& executor) {
    BufferPool set = ZV_TRY(gpu.acquire_buffers(static_cast<std::uint32_t>(capacity)));
    Result<DynamicImage> result = executor(set);
    gpu.recycle_buffers(std::move(set));
    return result;
}

// An operand's mode name, or none where it cannot be told.
std::optional<std::string> known_mode(const image::Image& operand) {
    Result<std::string> m = operand.mode();
    return m ? std::optional(*std::move(m)) : std::nullopt;
}

// A bench build times the general path of what the native executors and packed routes take.
#ifdef ZARVEL_GPU_GENERAL_PATH_ONLY
constexpr bool NATIVE = false;
#else
constexpr bool NATIVE = true;
#endif

constexpr std::array<std::string_view, 6> NATIVE_FLIP_LIMIT_REASONS{
    "native byte Flip exceeds adapter or shader limits",  "native L Flip exceeds adapter or shader limits",
    "native palette-index Flip exceeds adapter or shader limits", "native LA Flip exceeds adapter or shader limits",
    "native PA Flip exceeds adapter or shader limits",   "native RGB Flip exceeds adapter or shader limits"};


}  // namespace

namespace detail {

Result<DynamicImage> execute_general_path(GpuInner& gpu, OpSpan ops, std::span<const AuxiliaryImages> aux,
                                          const DynamicImage& image, ModeName mode, std::uint32_t capacity,
                                          const GpuBatchFlags& flags, const FloatFlags& float_flags) {
    const DynamicVariant variant = image.variant();
    const std::uint32_t width = image.width(), height = image.height();
    const GeneralUploadPlan upload = ZV_TRY(gpu_general_upload(flags, mode, variant, width, height));
    const GpuResultShape shape = ZV_TRY(gpu_result_shape(ops));
    // Grayscale, Constant and ExtractBand write packed L, one byte a pixel.
    const bool ends_in_luma = !ops.empty() && (ops.back().kind() == K::Grayscale || ops.back().kind() == K::Constant ||
                                               ops.back().kind() == K::ExtractBand);
    Dims final_dims{width, height};
    for (const auto& op : ops) {
        final_dims = op_output_dims(op, final_dims.first, final_dims.second).value_or(final_dims);
    }
    const GeneralReadbackPlan readback =
        ZV_TRY(gpu_general_readback(flags, mode, ends_in_luma, final_dims.first, final_dims.second));
    BufferPool set = ZV_TRY(gpu.acquire_buffers(capacity));
    const std::uint32_t code = execution_mode_code(variant, mode);
    if (log::enabled(log::Level::Debug)) {
        std::string keys;
        for (const auto& op : ops) keys += (keys.empty() ? "\"" : ", \"") + std::string(registry::variant_key(op)) + "\"";
        ZV_LOG(log::Level::Debug, LOG_TARGET,
               "[GPU] " + std::to_string(ops.size()) + " op(s) " + std::to_string(width) + "x" +
                   std::to_string(height) + " mode=" + std::to_string(code) + ": [" + keys + "]");
    }
    // 16-bit luma storage travels one sample a word. Geometry keeps it so; a
    // conversion writes the RGBA transport, read back as any other; a Paste
    // reads the numeric words back.
    const auto* luma16 = image.as<raster::buffer::Luma16Buffer>();
    const bool luma16_geometry =
        luma16 && gpu_luma16_geometry_is_supported(ops, image, mode, float_flags.wide_resize_f64_exact);
    const bool luma16_paste = luma16 && !luma16_geometry && ops.size() == 1 && ops[0].kind() == K::Paste;
    if (luma16_geometry) {
        ZV_TRY_VOID(upload_luma16(gpu, set, *luma16, mode));
    } else if (luma16) {
        ZV_TRY_VOID(upload_luma16_numeric(gpu, set, *luma16));
    } else {
        switch (upload.kind) {
            case GeneralUpload::None: break;
            case GeneralUpload::PackedLuma8: {
                const auto* luma = image.as<raster::buffer::Luma8Buffer>();
                if (!luma) {
                    return std::unexpected(error::internal_error("packed-luma GPU input requires native L samples"));
                }
                ZV_TRY_VOID(upload_packed_luma8(gpu, set, *luma));
                break;
            }
            case GeneralUpload::NativeChannels: {
                // A PutPixel before an LA Sharpness is written into the upload; the Sharpness runs alone.
                std::optional<std::pair<std::uint64_t, std::uint16_t>> patch;
                if (const auto p = flags.la_sharpness_native ? gpu_native_sharpness_la_putpixel(ops, image, mode)
                                                             : std::nullopt) {
                    patch = std::pair{p->offset, static_cast<std::uint16_t>(p->luma | p->alpha << 8)};
                }
                ZV_TRY_VOID(upload_native_channel_bytes_with_la_patch(gpu, set, width, height, upload.channels,
                                                                      image.as_bytes(), patch));
                if (patch) {
                    ops = ops.last(1);
                    aux = aux.last(1);
                }
                break;
            }
            case GeneralUpload::Standard: ZV_TRY_VOID(upload_standard_image(gpu, set, image)); break;
        }
    }
    const GeneralRoute route{.member = gpu_packed_member(flags, ops, mode, {width, height}),
                             .readback_bytes = readback.kind == GeneralReadback::Transport ? 0 : readback.bytes};
    GpuBatchOutcome outcome =
        ZV_TRY(execute_batch_impl(gpu, ops, aux, {width, height}, code, mode, set, route, float_flags));
    const auto [fw, fh] = outcome.final_dims;
    if (outcome.final_dims != final_dims) {
        return std::unexpected(error::internal_error("GPU batch result size differs from its planned readback"));
    }
    const bool rgb = shape.color_type ? *shape.color_type == OutputColorType::Rgb
                                      : !shape.alpha_target && variant == DynamicVariant::ImageRgb8;
    const layer::Buffer source = outcome.readback.staging ? outcome.readback.staging->buffer.handle()
                                 : outcome.is_a          ? set.buf_a.handle()
                                                         : set.buf_b.handle();
    const bool luma16_result = luma16_geometry || luma16_paste;
    DynamicImage result;
    if (luma16_geometry) {
        result = ZV_TRY(readback_to_luma16(gpu, fw, fh, source, mode));
    } else if (luma16_paste) {
        result = ZV_TRY(readback_to_luma16_numeric(gpu, fw, fh, source));
    } else {
        switch (readback.kind) {
            case GeneralReadback::NativeChannels:
                result = ZV_TRY(readback_to_native_channels(gpu, fw, fh, readback.channels, source));
                break;
            case GeneralReadback::PackedLuma8: result = ZV_TRY(readback_to_luma8(gpu, fw, fh, source)); break;
            case GeneralReadback::LumaAlphaFromTransport:
                result = ZV_TRY(readback_to_luma_alpha_from_rgba_transport(gpu, fw, fh, source));
                break;
            case GeneralReadback::Transport: result = ZV_TRY(readback_to_image(gpu, fw, fh, source, rgb)); break;
            case GeneralReadback::CoverPacked: {
                const std::uint64_t row_words = readback.bytes / 4 / std::max<std::uint32_t>(fh, 1);
                result = ZV_TRY(readback_to_cover_native_bytes(
                    gpu, fw, fh, CoverPackedLayout{readback.bytes, row_words, row_words * fh, readback.channels},
                    source));
                break;
            }
        }
    }
    if (pipeline_telemetry_enabled()) {
        PipelineResourceTelemetry record;
        record.upload_bytes = upload.bytes;
        record.readback_bytes = readback.bytes;
        record.auxiliary_bytes = outcome.arena_bytes;
        record.parameter_bytes = outcome.param_bytes;
        record.fused_operation_count = outcome.fused_ops;
        store_pipeline_resource_telemetry(record);
        store_pipeline_dispatch_count(outcome.dispatches);
    }
    if (outcome.readback.staging) gpu.recycle_staging(*std::move(outcome.readback.staging));
    gpu.recycle_buffers(std::move(set));
    if (luma16_result || readback.kind != GeneralReadback::Transport || rgb) return result;
    return gpu_shape_result(std::move(result), shape, variant);
}

Result<DynamicImage> execute_general_path(GpuInner& gpu, OpSpan ops, std::span<const AuxiliaryImages> aux,
                                          const DynamicImage& image, ModeName mode, std::uint32_t capacity) {
    return execute_general_path(gpu, ops, aux, image, mode, capacity, GpuBatchFlags{}, FloatFlags{});
}

}  // namespace detail

namespace {

}  // namespace

namespace detail {

Result<bool> supports_in(GpuDevice& gpu, const pipeline::PipelineOp& op) {
    if (const Result<SharedInner>* cell = gpu.peek()) {
        if (!*cell || (**cell)->failure_detail()) return false;
    }
    // The per-operation tests run before the device is started, so a list that
    // nothing could run on never pays for a device. The device still answers
    // first whenever the registry does not say no: a failed start-up turns both
    // a yes and the registry's error into false.
    // Transform, the two kernel filters and a boxed Resize have their parameters
    // judged per batch instead.
    using K = pipeline::PipelineOpKind;
    const K k = op.kind();
    const bool judged_per_batch = k == K::ResizeBox || k == K::Filter3x3 || k == K::Filter5x5 || k == K::Transform;
    if (!judged_per_batch && !gpu_operation_is_safe(op)) return false;
    // These reach the device only as what the batch's rewrites lower them to (a
    // resize, a transpose, a nearest or perspective map, a copy), which the
    // batch's own rungs judge; a rotation that stays one is handed to the CPU there.
    const bool lowered =
        k == K::Thumbnail || k == K::Contain || k == K::Cover || k == K::Scale || k == K::Fit || k == K::Rotate;
    Result<bool> admitted = lowered ? registry::gpu_supports(op) : gpu.admit(op);
    if (admitted && !*admitted) return false;
    const Result<SharedInner> started = gpu.ensure_init();
    if (!started || (*started)->failure_detail()) return false;
    return admitted;
}

std::optional<std::string> unavailable_reason_in(const GpuDevice& gpu) {
    const Result<SharedInner>* cell = gpu.peek();
    if (cell == nullptr) return std::nullopt;
    if (!*cell) return std::string(DEVICE_UNAVAILABLE_PREFIX) + cell->error().message();
    const std::optional<std::string> failure = (**cell)->failure_detail();
    if (!failure) return std::nullopt;
    return std::string(DEVICE_UNAVAILABLE_PREFIX) + *failure;
}

namespace {

// The telemetry a split batch leaves on the thread: the override of the last run
// that set one, the resource records added (their peaks kept), the dispatch
// counts added.
struct SplitTelemetry {
    std::optional<PipelineBackendOverride> override_;
    std::optional<PipelineResourceTelemetry> resource;
    std::optional<std::uint64_t> dispatches;

    // Takes what the run that just ended left on the thread.
    void take_run() {
        if (std::optional<PipelineBackendOverride> o = take_pipeline_backend_override()) override_ = std::move(o);
        if (const std::optional<PipelineResourceTelemetry> r = take_pipeline_resource_telemetry()) {
            if (resource) add_resource_telemetry(*resource, *r);
            else resource = r;
        }
        if (const std::optional<std::uint64_t> n = take_pipeline_dispatch_count()) {
            dispatches = sat_add(dispatches.value_or(0), *n);
        }
    }
    void restore() {
        if (override_) restore_pipeline_backend_override(*std::move(override_));
        if (resource) store_pipeline_resource_telemetry(*resource);
        if (dispatches) store_pipeline_dispatch_count(*dispatches);
    }
};

// A batch without a mode change before its last operation: `rewritten` is the
// caller's records after the rewrites.
Result<DynamicImage> execute_unsplit_batch(GpuDevice& gpu, OpSpan caller_ops, const RewrittenBatch& rewritten,
                                           BatchInput input, ModeName mode, std::uint8_t policy) {
    // The device only reads the pixels; whatever the host runs instead is handed them as they came.
    const DynamicImage& image = input.image();
    const OpSpan ops = rewritten.ops;
    // The generator's state before and after the auxiliary images drew from it: the
    // host's run of a refused batch draws the same numbers again.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> drawn;
    // Whatever the host runs instead runs the caller's records.
    bool handed_to_host = false;
    const auto refuse = [&](std::string_view reason, std::string_view log_line = {}) -> Result<DynamicImage> {
        handed_to_host = true;
        if (!log_line.empty()) ZV_LOG(log::Level::Debug, LOG_TARGET, std::string(log_line));
        if (drawn) ZV_TRY_VOID(pool_cpu::ops::effects::rewind_effect_rng(drawn->second, drawn->first));
        return preflight_failure_in(gpu, caller_ops, input, mode, policy, reason);
    };
    const std::uint32_t width = image.width(), height = image.height();
    // Empty input, histogram operations only.
    if ((width == 0 || height == 0) && std::ranges::all_of(ops, [](const PipelineOp& op) { return is_histogram(op); })) {
        store_pipeline_dispatch_count(0);
        return image;
    }
    // The host touches only what a bounded batch reads and writes; the device would move the
    // whole image for it. A pinned batch is the device's whatever it costs.
    if ((policy & POLICY_HANDOFF) != 0 && gpu_batch_work_is_bounded(ops, width, height, mode)) {
        return refuse(BOUNDED_REASON);
    }
    // Before anything builds a resize's tables: those of a long strip would dwarf its image.
    const std::uint32_t code = execution_mode_code(image.variant(), mode);
    if (gpu_tables_exceed_working_set(ops, width, height, mode, code == 5 || code == 7 || code == 8)) {
        return refuse(TABLES_REASON, "[GPU] dispatch preflight routed batch to CPU: resize coefficient tables");
    }
    if (gpu_output_exceeds_pixel_limit(ops, width, height, mode)) {
        return refuse(DIMENSIONS_REASON, "[GPU] dispatch preflight routed batch to CPU: output exceeds MAX_PIXELS");
    }
    const FloatFlags float_flags = gpu_batch_float_flags(ops, image, mode);
    // Geometry the host has not proven exact runs on the host under either policy.
    if (const auto reason = gpu_geometry_host_control_reason(ops, image, mode,
                                                             gpu_resize_verdicts(float_flags, ops, image, mode))) {
        return execute_exact_host_result_in(gpu, caller_ops, input, mode, *reason);
    }
    const LogicalModeFacts facts{.float_constant = float_flags.float_constant_bits.has_value(),
                                 .f_trailing_pad = float_flags.wide_resize_f64_exact && ops.back().kind() == K::Pad,
                                 .luma16_resize_proven = float_flags.wide_resize_f64_exact};
    if (mode && !gpu_logical_mode_is_supported(ops, image, mode, facts)) {
        ZV_LOG(log::Level::Debug, LOG_TARGET,
               "[GPU] dispatch preflight routed batch to exact host semantic control: logical layout");
        return preflight_failure_in(gpu, caller_ops, input, mode, policy, LOGICAL_MODE_REASON);
    }
    // A palette index is written only through the P mode.
    for (const auto& op : ops) {
        const auto* put = op.get_if<PipelineOp::PutPixel>();
        if (put && put->index_write && mode != "P") return refuse("palette index requires P logical mode");
    }
    // Of the wide storage only 16-bit luma has transports, and for these chains alone.
    if (!raster::dynamic::is_byte_layout(image.variant()) &&
        !gpu_luma16_chain_is_supported(ops, image, mode, float_flags.wide_resize_f64_exact)) {
        return refuse("unsupported native pixel layout",
                      "[GPU] dispatch preflight routed batch to CPU: unsupported native pixel layout");
    }
    for (const auto& op : ops) {
        if (ZV_TRY(gpu.admit(op))) continue;
        const bool int_filter = mode == "I" && (op.kind() == K::Filter3x3 || op.kind() == K::Filter5x5) &&
                                (gpu_int_filter_is_supported(ops, image) ||
                                 gpu_int_filter_resize_chain_is_supported(ops, image));
        if (int_filter) continue;
        const std::optional<std::string> inexact = operation_exactness_refusal(op);
        return refuse(inexact ? *inexact : NO_SHADER_CONTRACT_REASON);
    }
    if (const Status safe = validate_gpu_operations(ops, image, mode); !safe) return refuse(safe.error().message());
    const bool primary = (width != 0 && height != 0) ||
                         !std::ranges::all_of(ops, [](const PipelineOp& op) { return gpu_is_two_input(op.kind()); });
    if (primary && gpu_dimensions_require_cpu(ops, image, mode, float_flags.wide_resize_f64_exact)) {
        return refuse(DIMENSIONS_REASON, "[GPU] dispatch preflight routed batch to CPU: unsafe primary image dimensions");
    }
    // A spread by one pixel moves nothing but still draws from the shared generator.
    if (ops.size() == 1 && width != 0 && height != 0) {
        const auto* spread = ops[0].get_if<PipelineOp::EffectSpread>();
        if (spread && spread->distance == 1) {
            ZV_TRY_VOID(pool_cpu::ops::effects::effect_spread_advance_identity_rng(width, height));
            record_pipeline_operation_path("native-identity");
            store_pipeline_dispatch_count(0);
            return image;
        }
    }
    // The host draws only the batch's leading run of drawings, on the batch's input:
    // a drawing after any other record would have no canvas.
    const auto draws = [](const PipelineOp& op) { return pool_cpu::ops::draw::is_draw_op(op.kind()); };
    const std::size_t run = static_cast<std::size_t>(std::ranges::find_if_not(ops, draws) - ops.begin());
    if (std::any_of(ops.begin() + static_cast<std::ptrdiff_t>(run), ops.end(), draws)) {
        return refuse("drawing after another operation has no host canvas");
    }
    const bool draws_random = std::ranges::any_of(
        ops, [](const PipelineOp& op) { return op.kind() == K::EffectSpread || op.kind() == K::EffectNoise; });
    const std::uint32_t rng_before = draws_random ? ZV_TRY(pool_cpu::ops::effects::effect_rng_state()) : 0;
    SharedInner inner;
    // A failed device is retired by its health record. A batch that still reaches
    // it (the rest of a split, a plan made before it failed, a pinned one), and a
    // batch during which it fails (an object it could not make, a loss, a readback
    // that never came), runs on the host under the reason that names the failure.
    const auto retired = [&]() -> std::optional<std::string> {
        std::optional<std::string> failure = inner->failure_detail();
        if (!failure) return std::nullopt;
        inner->invalidate_resource_pools();
        return std::string(DEVICE_UNAVAILABLE_PREFIX) + *failure;
    };
    // Everything from here to the result is the batch's road on the device. The
    // device running short of memory inside the road's calls is the road's alone:
    // the capture keeps it from the device's health.
    const layer::ShortageCapture capture;
    // An unpinned batch runs where it costs less; a pinned one runs on the device.
    const HostCostScope host_cost((policy & POLICY_HANDOFF) != 0 ? gpu_batch_host_pixels(ops, width, height, mode)
                                                                 : std::nullopt);
    Result<DynamicImage> ran = host_memory_as_error(handed_to_host, [&]() -> Result<DynamicImage> {
        std::vector<AuxiliaryImages> aux;
        aux.reserve(ops.size());
        {
            // The batch's leading run of drawings is drawn on the host, on one canvas: each of
            // them copies a canvas over the whole image, so the run's last canvas is the one
            // every copy leaves, and the run's records share it (it is uploaded once).
            std::uint32_t w = width, h = height;
            std::optional<AuxiliaryImages> run_canvas;
            for (std::size_t i = 0; i < ops.size(); ++i) {
                const PipelineOp& op = ops[i];
                if (i < run && !run_canvas) {
                    const DynamicImage canvas =
                        ZV_TRY(pool_cpu::ops::draw::execute_draw_batch(image, ops.first(run), mode));
                    run_canvas = ZV_TRY(extract_auxiliary_images(op, w, h, &canvas));
                }
                aux.push_back(i < run ? *run_canvas : ZV_TRY(extract_auxiliary_images(op, w, h, nullptr)));
                if (draws_random) drawn = std::pair{rng_before, ZV_TRY(pool_cpu::ops::effects::effect_rng_state())};
                // A second image of another size shrinks the result to the common part, which
                // the sizes planned for the records after it do not follow.
                const auto* second = aux.back().second.get();
                if (gpu_is_two_input(op.kind()) && second && &op != &ops.back() &&
                    (second->width() != w || second->height() != h)) {
                    return refuse("two-image operand of another size before further operations");
                }
                if (const auto d = op_output_dims(op, w, h)) std::tie(w, h) = *d;
            }
        }
        // Contrast's table comes from the mean of the image it is applied to, which the
        // host has only for the batch's input.
        if (const auto contrast =
                std::ranges::find_if(ops, [](const PipelineOp& op) { return op.kind() == K::Contrast; });
            primary && contrast != ops.end()) {
            if (contrast != ops.begin()) return refuse("Contrast midpoint requires the current host image");
            Result<image::SharedDynamic> table =
                gpu_contrast_table(ops.front(), image, mode, execution_mode_code(image.variant(), mode));
            if (!table) return refuse("Contrast midpoint is unavailable for this image layout");
            aux.front().second = *std::move(table);
        }
        if (!primary) {
            if (!gpu_empty_two_input_inputs_are_safe(ops, image, aux)) {
                return refuse("unsafe or incomplete empty-image inputs",
                              "[GPU] dispatch preflight routed batch to CPU: unsafe or incomplete empty-image inputs");
            }
            store_pipeline_dispatch_count(0);
            return image;
        }
        if (gpu_pipeline_requires_cpu(ops, image, aux, mode, float_flags.wide_resize_f64_exact)) {
            return refuse("unsafe or incomplete image dimensions",
                          "[GPU] dispatch preflight routed batch to CPU: unsafe or incomplete image dimensions");
        }
        inner = ZV_TRY(gpu.ensure_init());
        if (const std::optional<std::string> reason = retired()) return refuse(*reason);
        const layer::Limits& limits = inner->limits();
        const std::uint32_t max_groups = limits.max_compute_workgroups_per_dimension;
        const bool caller_all_eval =
            std::ranges::all_of(caller_ops, [](const PipelineOp& op) { return op.kind() == K::Eval; });
        const OutputLimits output_limits{max_groups, limits.max_storage_buffer_binding_size, limits.max_buffer_size,
                                         GPU_BATCH_CAPACITY_MAX};
        GpuBatchFlags flags =
            gpu_batch_flags(ops, caller_all_eval, rewritten.autocontrast_table, image, mode, output_limits);
        gpu_set_cover_flags(flags, caller_ops, ops, image, mode, output_limits);
        if (const auto line = gpu_apply_packed_workgroup_limits(flags, ops, width, height, max_groups, mode)) {
            return refuse("adapter workgroup limit", *line);
        }
        // Only the routes whose packed members are built leave the RGBA transport.
        const GpuBatchFlags route = NATIVE ? gpu_general_route_flags(flags, ops, mode, {width, height}) : GpuBatchFlags{};
        ZV_TRY(checked_dims::CheckedDims::new_(width, height, 1));
        // A binding beyond the device's limits would fail the device for the whole
        // process: larger images go on to the general path's refusal.
        const auto fits = [&](std::uint64_t bytes) {
            return bytes <= limits.max_storage_buffer_binding_size && bytes <= limits.max_buffer_size;
        };
        const OutputLimits bounds{max_groups, limits.max_storage_buffer_binding_size, limits.max_buffer_size, 0};
        // The executors below work outside the general path's arena, so they come
        // before its dispatch and capacity checks.
        if (const auto* crop = NATIVE && ops.size() == 1 ? ops[0].get_if<PipelineOp::Crop>() : nullptr;
            crop && image.variant() == DynamicVariant::ImageRgb8 && (!mode || *mode == "RGB")) {
            if (const std::optional<NativeRgbCropPlan> plan = plan_gpu_native_rgb_crop(width, height, *crop, bounds)) {
                return with_native_set(*inner, std::max(plan->source_padded, plan->output_padded) / 4, [&](BufferPool& set) {
                    return execute_native_rgb_crop(*inner, image, crop->left, crop->upper, *plan, set);
                });
            }
        }
        if (gpu_native_rgb_luma_merge_bands(ops, image, mode) && aux[0].second) {
            if (const std::optional<NativeRgbMergePlan> plan =
                    NATIVE ? plan_gpu_native_rgb_merge(width, height, bounds) : std::nullopt) {
                return with_native_set(*inner, plan->output_words, [&](BufferPool& set) {
                    return execute_native_rgb_luma_merge(*inner, image, *aux[0].second, *plan, set);
                });
            }
            // Bands admitted for the native merge alone are too large for the general path's arena.
            if (aux[0].second->width() > GPU_BATCH_CAPACITY_MAX) {
                return refuse("unsafe or incomplete image dimensions",
                              "[GPU] dispatch preflight routed batch to CPU: unsafe or incomplete image dimensions");
            }
        }
        const auto* paste = ops.size() == 1 ? ops[0].get_if<PipelineOp::Paste>() : nullptr;
        const DynamicImage* paste_mask = paste && paste->mask ? aux[0].third.get() : nullptr;
        std::optional<NativePastePlan> paste_plan;
        if (NATIVE && paste && paste->image && aux[0].second && (!paste->mask || paste_mask)) {
            paste_plan = plan_gpu_native_paste(*paste, image, mode, *aux[0].second, known_mode(*paste->image), paste_mask,
                                               paste->mask ? known_mode(*paste->mask) : std::nullopt, bounds);
        }
        const auto run_paste = [&] {
            return with_native_set(*inner, paste_plan->word_count, [&](BufferPool& set) {
                return execute_native_paste(*inner, image, *aux[0].second, paste_mask, *paste_plan, set);
            });
        };
        if (paste_plan && paste_plan->form == NativePasteForm::Masked) return run_paste();
        if (const std::optional<NativeHsvPadPlan> plan =
                NATIVE ? plan_native_hsv_pad_dispatch(ops, image, mode, bounds) : std::nullopt) {
            return with_native_set(*inner, std::max(plan->source_padded, plan->output.padded_bytes) / 4,
                                   [&](BufferPool& set) { return execute_native_hsv_pad(*inner, image, *plan, set); });
        }
        if (!route.luma_order_statistic_packed &&
            gpu_dispatch_dimensions_require_cpu(ops, width, height, max_groups, mode, route.luma_pad_packed)) {
            return refuse("adapter workgroup limit", "[GPU] dispatch preflight routed batch to CPU: adapter workgroup limit");
        }
        std::vector<AuxiliarySizes> sizes;
        sizes.reserve(aux.size());
        for (const AuxiliaryImages& a : aux) sizes.push_back(auxiliary_sizes(a));
        const std::uint32_t capacity = ZV_TRY(gpu_batch_capacity(ops, width, height, sizes, mode));
        if (!fits(4 * std::uint64_t{capacity})) {
            return refuse("image buffer exceeds adapter limits",
                          "[GPU] dispatch preflight routed batch to CPU: image buffer exceeds adapter limits");
        }
        if (paste_plan) return run_paste();
        if (const auto* cm = NATIVE && ops.size() == 1 ? ops[0].get_if<PipelineOp::CompositeModule>() : nullptr;
            cm && cm->image && cm->mask && aux[0].second && aux[0].third) {
            const NativeCompositeLayout layout =
                gpu_native_composite_layout(image, mode, known_mode(*cm->image), *aux[0].second, known_mode(*cm->mask),
                                            *aux[0].third, cm->mask_alpha);
            if (layout.present) {
                const std::uint64_t pixels = std::uint64_t{width} * height;
                const std::uint64_t words = (pixels * layout.channels + 3) / 4;
                if (words >= (std::uint64_t{1} << 32)) return std::unexpected(error::value_error("GPU native composite is too large"));
                // Before the working set exists: its buffers are the image's size.
                if (!fits(4 * words) || !fits((pixels * layout.mask_channels + 3) / 4 * 4)) {
                    return std::unexpected(error::value_error("GPU native composite exceeds adapter buffer limits"));
                }
                return with_native_set(*inner, words, [&](BufferPool& set) {
                    return execute_native_composite(*inner, image, *aux[0].second, *aux[0].third, layout, set);
                });
            }
        }
        // Alpha puts giving RGBA from RGB bytes, or replacing RGBA's alpha by an L mask.
        if (const std::optional<NativeAlphaPut> put =
                NATIVE ? gpu_native_alpha_put(ops, image, mode, aux[0].third.get()) : std::nullopt) {
            const std::uint8_t channels = image.variant() == DynamicVariant::ImageRgba8 ? 4 : 3;
            if (const auto plan = plan_native_put_alpha_dispatch(width, height, channels, put->mask != nullptr, bounds)) {
                return with_native_set(*inner, plan->output_bytes / 4, [&](BufferPool& set) {
                    return execute_native_put_alpha(*inner, image, put->mask, put->alpha, *plan, set);
                });
            }
        }
        // Per-sample operations run on the stored bytes, four samples to a word.
        if (const bool fused = ops.size() == 2 && can_fuse_multiply_screen(ops, 0); NATIVE && (ops.size() == 1 || fused)) {
            const std::optional<std::uint8_t> channels = gpu_native_byte_op_channels(ops[0], image, mode);
            const DynamicImage* second = gpu_is_two_input(ops[0].kind()) ? aux[0].second.get() : nullptr;
            const bool matches = !second || (second->width() == width && second->height() == height &&
                                             second->variant() == image.variant());
            const std::uint64_t bytes =
                channels ? ZV_TRY(checked_dims::CheckedDims::new_(width, height, *channels)).byte_count : 0;
            if (channels && matches && fits((bytes + 3) / 4 * 4)) {
                return with_native_set(*inner, (bytes + 3) / 4, [&](BufferPool& set) {
                    return execute_native_byte_op(*inner, ops[0], image, second, *channels, fused, set);
                });
            }
        }
        // Lone transposes and flips run on the image's own bytes.
        const std::uint8_t flip_format = NATIVE ? gpu_native_flip_format(ops, image.variant(), mode) : NATIVE_FLIP_NONE;
        if (flip_format <= 4) {
            const std::uint8_t bpp = flip_format <= 2 ? 1 : 2;
            const std::optional<NativeFlipPlan> plan = plan_native_byte_flip_dispatch(width, height, bpp, bounds);
            if (!plan) return refuse(NATIVE_FLIP_LIMIT_REASONS[flip_format]);
            return with_native_set(*inner, plan->word_count, [&](BufferPool& set) {
                return execute_native_byte_flip(*inner, image, flip_format, *plan, set);
            });
        }
        const std::uint64_t tile_groups = std::max((std::uint64_t{width} + 15) / 16, (std::uint64_t{height} + 15) / 16);
        if (flip_format == 6) {
            const std::uint64_t bytes = 4 * std::uint64_t{width} * height;
            if (!fits(bytes) || bytes > 4 * std::uint64_t{capacity} || tile_groups > max_groups) {
                return refuse("native RGBA Flip exceeds adapter or shader limits");
            }
            return with_native_set(*inner, std::uint64_t{width} * height, [&](BufferPool& set) {
                return execute_native_rgba_transpose(*inner, 1, image, set, false);
            });
        }
        // A Flip or Mirror of RGB is a transpose method on the packed triples. HSV
        // triples relocate as RGB ones do, but only its Transpose leaves the transport.
        const bool rgb_storage = NATIVE && ops.size() == 1 && image.variant() == DynamicVariant::ImageRgb8;
        const bool rgb_mirror = rgb_storage && ops[0].kind() == K::Mirror && (!mode || *mode == "RGB");
        const bool rgb_transpose =
            rgb_storage && ops[0].kind() == K::Transpose && (!mode || *mode == "RGB" || *mode == "HSV");
        if (rgb_transpose || rgb_mirror || flip_format == 5) {
            std::optional<PackedRgbLayout> layout = packed_rgb_transpose_layout(width, height, max_groups);
            if (layout && !fits(layout->padded)) layout.reset();
            if (!layout && flip_format == 5) return refuse(NATIVE_FLIP_LIMIT_REASONS[5]);
            if (layout) {
                const PipelineOp& op = flip_format == 5 ? FLIP_AS_TRANSPOSE : rgb_mirror ? MIRROR_AS_TRANSPOSE : ops[0];
                return with_native_set(*inner, layout->padded / 4, [&](BufferPool& set) {
                    return execute_native_rgb_transpose(*inner, op, image, *layout, set);
                });
            }
        }
        if (NATIVE && mapped_rgba_transpose_is_supported(ops, image.variant(), mode, inner->mappable_storage())) {
            const std::uint8_t method = ops[0].get_if<PipelineOp::Transpose>()->method;
            // Larger images go on to the general path.
            if (fits(4 * std::uint64_t{width} * height) && tile_groups <= max_groups) {
                return with_native_set(*inner, std::uint64_t{width} * height, [&](BufferPool& set) {
                    return execute_native_rgba_transpose(*inner, method, image, set, true);
                });
            }
        }
        if (HostCostScope::current()) {
            const std::uint64_t invocations =
                ZV_TRY(general_path_invocations(ops, {width, height}, code, mode,
                                                gpu_packed_member(route, ops, mode, {width, height}), limits, capacity));
            // The transport's words, up and back.
            const std::uint64_t transfer = 8 * std::uint64_t{width} * height;
            if (HostCostScope::host_costs_less(*inner, invocations, transfer)) return refuse(DEVICE_SLOWER_REASON);
        }
        return execute_general_path(*inner, ops, aux, image, mode, capacity, route, float_flags);
    });
    if (handed_to_host || (ran && !capture.shortage())) return ran;
    // Nothing a road gives after a shortage is used: its work was never submitted.
    if (const std::optional<std::string>& shortage = capture.shortage()) {
        ZV_LOG(log::Level::Debug, LOG_TARGET, "[GPU] device out of memory in a batch: " + *shortage);
        if (ran || ran.error().kind() != error::VekErrorKind::MemoryError) {
            ran = std::unexpected(error::memory_error(std::string(HOST_MEMORY_REASON)));
        }
    }
    if (inner) {
        // A loss the runtime reported meanwhile reaches the health record at a poll.
        (void)inner->poll_device("GPU batch");
        if (const std::optional<std::string> reason = retired()) return refuse(*reason);
    }
    // A road that could not get the memory it needs, the host's or the device's,
    // leaves the device as it is: what the device keeps pooled is let go, so the
    // host has that room, and the next batch tries the device again.
    if (ran.error().kind() == error::VekErrorKind::MemoryError) {
        if (inner) inner->release_pooled_buffers();
        if (draws_random) drawn = std::pair{rng_before, ZV_TRY(pool_cpu::ops::effects::effect_rng_state())};
        return refuse(HOST_MEMORY_REASON);
    }
    // An unpinned batch whose road on a started device failed otherwise (a
    // pipeline the device could not make, a loss not reported yet) runs on the
    // host, which gives what the plain call gives.
    if (inner && (policy & POLICY_HANDOFF) != 0) return refuse(ran.error().message());
    return ran;
}

}  // namespace

Result<DynamicImage> execute_batch_with_policy_in(GpuDevice& gpu, OpSpan caller_ops, BatchInput input, ModeName mode,
                                                  std::uint8_t policy) {
    const DynamicImage& image = input.image();
    if (caller_ops.empty()) return image;
    // A batch is split at each mode change (one split per change of a long chain),
    // the second half running on the first half's result under the mode that change
    // gives. The halves still to run wait here, the innermost last: a chain of any
    // length costs one frame.
    struct Rest {
        OpSpan ops;
        const PipelineOp* split = nullptr;      // the operation the first half ends with
        std::optional<std::string> mode;        // the first half's mode
        std::shared_ptr<const std::vector<PipelineOp>> rewritten;  // holds `ops` and `split` when rewritten
    };
    std::vector<Rest> rest;
    std::optional<SplitTelemetry> merged;
    std::optional<DynamicImage> result;  // the last run's, the next run's input
    OpSpan ops = caller_ops;
    ModeName run_mode = mode;
    std::optional<std::string> rest_mode;  // `run_mode`'s text once a second half runs
    std::shared_ptr<const std::vector<PipelineOp>> rewritten_ops;
    for (;;) {
        // The first run is handed the pixels as they came, each later one its own input.
        const BatchInput input_now = result ? BatchInput::handed_over(*result) : input;
        const DynamicImage& input_image = input_now.image();
        // Split at the caller's own records, so a half the device refuses runs those
        // records on the host, never the lowered forms the rewrites give.
        std::optional<std::size_t> split = gpu_mode_change_split(ops, run_mode);
        std::optional<RewrittenBatch> rewritten;
        if (!split) {
            rewritten = ZV_TRY(rewrite_gpu_operations(ops, input_image, run_mode));
            if (!rewritten->copy) split = gpu_mode_change_split(rewritten->ops, run_mode);
            if (split) {
                rewritten_ops = std::make_shared<const std::vector<PipelineOp>>(std::move(rewritten->ops));
                ops = *rewritten_ops;
            }
        }
        if (split) {
            if (!merged) merged.emplace();
            rest.push_back(Rest{ops.subspan(*split + 1), &ops[*split],
                                run_mode ? std::optional<std::string>(*run_mode) : std::nullopt, rewritten_ops});
            ops = ops.first(*split + 1);
            continue;
        }
        // Pixels handed over go to the host road of a batch run whole, which writes them where
        // they lie, record by record; a run of a split one (whose records may be rewritten
        // ones) only reads them, so that a later run that fails leaves them as they came.
        const BatchInput run_input = result || rest.empty() ? input_now : input.borrowed();
        if (!rewritten->copy) result = ZV_TRY(execute_unsplit_batch(gpu, ops, *rewritten, run_input, run_mode, policy));
        if (merged) merged->take_run();
        if (rest.empty()) break;
        Rest next = std::move(rest.back());
        rest.pop_back();
        rest_mode = gpu_mode_after_split(*next.split, next.mode ? ModeName(*next.mode) : std::nullopt,
                                         (result ? *result : image).variant());
        run_mode = rest_mode ? ModeName(*rest_mode) : std::nullopt;
        ops = next.ops;
        rewritten_ops = std::move(next.rewritten);
    }
    if (merged) merged->restore();
    // Apart: one conditional over the result and the const input would copy the result.
    if (result) return *std::move(result);
    return image;
}

Result<DynamicImage> preflight_failure_in(GpuDevice& gpu, OpSpan ops, BatchInput image, ModeName mode,
                                          std::uint8_t policy, std::string_view reason) {
    if ((policy & 1) == 0) return execute_exact_host_result_in(gpu, ops, image, mode, reason);
    if (pipeline_telemetry_enabled()) record_pipeline_backend_fallback(std::string(reason));
    return pool_cpu::CpuPool{}.execute_batch(ops, image, mode);
}

Result<DynamicImage> execute_exact_host_result_in(GpuDevice& gpu, OpSpan ops, BatchInput image, ModeName mode,
                                                  std::string_view reason) {
    if (in_duplicate_pass) return image.image();
    if (pipeline_telemetry_enabled()) record_pipeline_backend_fallback(std::string(EXACT_HOST_PREFIX) + std::string(reason));
    DynamicImage ran = ZV_TRY(pool_cpu::CpuPool{}.execute_batch(ops, image, mode));
    // Kept where handed-over pixels lie while the device reads it: they hold it if that fails.
    DynamicImage& host = image.keep(ran, ops);
    const DynamicVariant variant = host.variant();
    if (host.width() == 0 || host.height() == 0 || !raster::dynamic::is_byte_layout(variant)) return std::move(host);
    Result<DynamicImage> passed = [&] {
        in_duplicate_pass = true;
        struct Reset {
            ~Reset() { in_duplicate_pass = false; }
        } reset;
        return execute_batch_with_policy_in(gpu, std::span(&DUPLICATE_OP, 1), std::as_const(host), std::nullopt,
                                            POLICY_STRICT);
    }();
    return image::preserve_mode(variant, passed ? *std::move(passed) : std::move(host));
}

}  // namespace detail

Result<bool> GpuDevice::admit(const pipeline::PipelineOp& op) const {
    return admit_ != nullptr ? admit_(op) : gpu_registry_supports(op);
}

Result<bool> GpuPool::supports(const pipeline::PipelineOp& op) const { return detail::supports_in(process_device(), op); }

Result<DynamicImage> GpuPool::execute_batch(OpSpan ops, BatchInput image, ModeName mode) const {
    return execute_batch_with_policy(ops, image, mode, POLICY_HANDOFF);
}

Result<DynamicImage> GpuPool::execute_batch_strict(OpSpan ops, BatchInput image, ModeName mode) const {
    return execute_batch_with_policy(ops, image, mode, POLICY_STRICT);
}

std::optional<std::string> GpuPool::unavailable_reason() const {
    return detail::unavailable_reason_in(process_device());
}

Result<SharedInner> GpuPool::ensure_init() { return process_device().ensure_init(); }

Result<DynamicImage> GpuPool::execute_batch_with_policy(OpSpan ops, BatchInput image, ModeName mode,
                                                        std::uint8_t policy) {
    return detail::execute_batch_with_policy_in(process_device(), ops, image, mode, policy);
}

Result<DynamicImage> GpuPool::preflight_failure(OpSpan ops, BatchInput image, ModeName mode,
                                                std::uint8_t policy, std::string_view reason) {
    return detail::preflight_failure_in(process_device(), ops, image, mode, policy, reason);
}

Result<DynamicImage> GpuPool::execute_exact_host_result(OpSpan ops, BatchInput image, ModeName mode,
                                                        std::string_view reason) {
    return detail::execute_exact_host_result_in(process_device(), ops, image, mode, reason);
}

}  // namespace zarvel::compute::pool_gpu
