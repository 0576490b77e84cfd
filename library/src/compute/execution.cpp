// Running a plan: one back end, or SIMD and CPU runs for an unpinned SIMD plan.
#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "compute/mod.hpp"
#include "compute/pool_cpu/huge_pages.hpp"
#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_simd/mod.hpp"
#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/registry.hpp"
#include "compute/telemetry.hpp"
#include "held_alone.hpp"
#include "raster/image_utils.hpp"

namespace zarvel::compute {

namespace {

using raster::dynamic::DynamicImage;
namespace adapters = pool_simd::ops::adapters;

constinit std::atomic<std::uint64_t> g_writable_copies{0};

std::uint64_t since(std::uint64_t t0) {
    const std::uint64_t now = monotonic_ns();
    return now > t0 ? now - t0 : 0;
}

// The pipeline record common to both roads; the caller fills the back ends,
// reason, dispatch count and resource record.
PipelineTelemetry base_record(const ExecutionPlan& plan, std::size_t op_count, std::uint64_t t0) {
    PipelineTelemetry r;
    r.requested_backend = plan.requested_backend;
    r.operation_count = op_count;
    r.route_ns = plan.route_ns;
    r.validation_ns = plan.validation_ns;
    r.backend_ns = since(t0);
    return r;
}

// Takes the allocation store into the resource record (when there is one) and the
// resize-cache counters into the pipeline record.
void close_stores_into(PipelineTelemetry& r, std::optional<PipelineResourceTelemetry> resource) {
    const PipelineResourceCounters alloc = take_pipeline_resource_counters();
    if (resource) {
        resource->allocation_count = alloc.allocations;
        resource->allocation_bytes = alloc.allocated_bytes;
    }
    r.resource = resource;
    const ResizeCacheStats rs = take_resize_coeff_cache_stats();
    r.resize_coeff_cache_hits = rs.hits;
    r.resize_coeff_cache_misses = rs.misses;
}

Result<DynamicImage> execute_runs(BackendList list, const ExecutionPlan& plan, OpSpan ops, BatchInput input,
                                  ModeName mode, bool telemetry, std::uint64_t t0) {
    const BackendImpl* simd = find_backend(list, Backend::Simd);
    if (simd == nullptr) return std::unexpected(error::value_error("SIMD backend not available"));
    const BackendImpl* cpu = find_backend(list, Backend::Cpu);
    if (cpu == nullptr) return std::unexpected(error::value_error("CPU backend not available"));

    std::optional<std::string> tracked = adapters::simd_initial_mode(input.image().variant(), ops, mode);
    // Each run after the first starts from the last one's result: for handed-over pixels, kept
    // where they lie (so a run that fails leaves them holding the runs before it), else the
    // batch's own, which it hands over.
    DynamicImage* const handed = input.writable();
    std::optional<DynamicImage> owned;
    std::optional<std::string> hybrid_reason;
    std::optional<PipelineResourceTelemetry> total;
    const BackendImpl* last = nullptr;
    std::size_t s = 0;
    while (s < ops.size()) {
        const BatchInput run_input = owned ? BatchInput::handed_over(*owned) : input;
        const DynamicImage& current = run_input.image();
        const ModeName tm = tracked ? ModeName(*tracked) : std::nullopt;
        const bool on_simd = ZV_TRY(simd->supports_for_image(ops[s], current, tm));
        std::size_t j = s + 1;
        if (on_simd) {
            while (j < ops.size() && is_layout_preserving(ops[j - 1].kind()) &&
                   ZV_TRY(simd->supports_for_image(ops[j], current, tm))) {
                ++j;
            }
        } else {
            if (!hybrid_reason) {
                hybrid_reason = "exact host semantic control: SIMD image-layout guard for " +
                                std::string(registry::variant_key(ops[s]));
            }
            while (j < ops.size() && is_layout_preserving(ops[j - 1].kind()) &&
                   !ZV_TRY(simd->supports_for_image(ops[j], current, tm)) && ZV_TRY(cpu->supports(ops[j]))) {
                ++j;
            }
        }
        const BackendImpl* runner = on_simd ? simd : cpu;
        if (last != nullptr && last != runner) record_pipeline_operation_handoff();
        const OpSpan batch = ops.subspan(s, j - s);
        const PipelineAttemptMark mark = pipeline_attempt_mark();
        auto attempt = runner->execute_batch(batch, run_input, tm);
        if (!attempt && runner == simd && pool_simd::hands_back(attempt.error())) {
            // The SIMD back end declined what it cannot compute exactly: the CPU
            // back end runs the batch, and the first refused operation is named.
            const auto* refused = adapters::first_unsupported_simd_op(current, batch, tm);
            std::string reason = refused ? "exact host semantic control: SIMD image-layout guard for " +
                                               std::string(registry::variant_key(*refused))
                                         : std::string("exact host semantic control: SIMD runtime capability boundary");
            discard_pipeline_attempt(mark);
            if (!hybrid_reason) hybrid_reason = std::move(reason);
            record_pipeline_operation_handoff();
            runner = cpu;
            // A SIMD batch hands back only pixels it left as they were.
            attempt = cpu->execute_batch(batch, run_input, tm);
        }
        DynamicImage ran = ZV_TRY(std::move(attempt));
        if (handed != nullptr) (void)input.keep(ran, batch);
        else owned = std::move(ran);
        if (auto r = take_pipeline_resource_telemetry()) {
            if (total) add_resource_telemetry(*total, *r);
            else total = *r;
        }
        for (std::size_t k = s; k < j; ++k) tracked = pipeline::mode_after_op(ops[k], tracked);
        last = runner;
        s = j;
    }
    if (telemetry) {
        PipelineTelemetry r = base_record(plan, ops.size(), t0);
        r.requested_backend = BACKEND_NONE;
        r.actual_backend = last != nullptr ? last->name() : Backend::Simd;
        r.fallback_reason = hybrid_reason ? hybrid_reason : plan.fallback_reason;
        close_stores_into(r, total);
        (void)take_pipeline_backend_override();
        record_pipeline_telemetry(std::move(r));
    }
    if (handed != nullptr) return input.unchanged();
    if (!owned) return input.image();
    return std::move(*owned);
}

Result<DynamicImage> execute_single(BackendList list, const ExecutionPlan& plan, OpSpan ops, BatchInput input,
                                    ModeName mode, bool telemetry, std::uint64_t t0) {
    if (plan.backend == Backend::Simd && plan.requested_backend == static_cast<std::uint8_t>(Backend::Simd)) {
        if (const auto* op = adapters::first_unsupported_simd_op(input.image(), ops, mode)) {
            const std::string_view key = registry::variant_key(*op);
            record_pipeline_operation_unsupported(key);
            return std::unexpected(error::not_implemented("SIMD does not support " + std::string(key) +
                                                          " for the current image layout/mode"));
        }
    }
    const BackendImpl* impl = find_backend(list, plan.backend);
    if (impl == nullptr) {
        return std::unexpected(
            error::value_error("Backend " + std::string(display_name(plan.backend)) + " not available"));
    }
    const std::optional<std::uint64_t> own_count = telemetry ? impl->dispatch_count(ops) : std::nullopt;
    auto result = plan.requested_backend == static_cast<std::uint8_t>(Backend::Gpu)
                      ? impl->execute_batch_strict(ops, input, mode)
                      : impl->execute_batch(ops, input, mode);
    if (!result) {
        if (telemetry) {
            (void)take_pipeline_resource_telemetry();
            (void)take_pipeline_backend_override();
            (void)take_pipeline_dispatch_count();
            (void)take_resize_coeff_cache_stats();
        }
        return std::unexpected(std::move(result).error());
    }
    // Kept where handed-over pixels lie before the telemetry, which may fail: they hold it then.
    DynamicImage& out = input.keep(*result, ops);
    if (telemetry) {
        PipelineTelemetry r = base_record(plan, ops.size(), t0);
        auto over = take_pipeline_backend_override();
        r.actual_backend = over ? over->backend : plan.backend;
        r.fallback_reason = over ? std::optional(std::move(over->reason)) : plan.fallback_reason;
        const auto stored = take_pipeline_dispatch_count();
        if (r.actual_backend == plan.backend) r.dispatch_count = stored ? stored : own_count;
        close_stores_into(r, take_pipeline_resource_telemetry());
        record_pipeline_telemetry(std::move(r));
    }
    return std::move(out);
}

// A single 3x3 filter that cannot change a uniform "I" image: the value it would
// compute for every pixel, when the shortcut applies.
std::optional<std::int32_t> uniform_filter_value(const ExecutionPlan& plan, OpSpan ops, const DynamicImage& image,
                                                 ModeName mode) {
    if (mode != ModeName("I") || plan.backend == Backend::Gpu || ops.size() != 1) return std::nullopt;
    const auto* f = ops[0].get_if<pipeline::PipelineOp::Filter3x3>();
    if (f == nullptr || image.variant() != raster::dynamic::DynamicVariant::ImageRgba8) return std::nullopt;
    const std::uint64_t w = image.width(), h = image.height();
    if (w < 3 || h < 3 || w * h > 1'048'576) return std::nullopt;
    const auto bytes = image.as_bytes();
    if (bytes.size() != w * h * 4) return std::nullopt;
    for (std::size_t i = 4; i < bytes.size(); i += 4) {
        if (std::memcmp(bytes.data(), bytes.data() + i, 4) != 0) return std::nullopt;
    }
    std::int32_t iv = 0;
    std::memcpy(&iv, bytes.data(), 4);
    const float v = static_cast<float>(iv);
    const auto& k = f->kernel;
    const float s = f->scale;
    // Fused multiply-adds in this order: the reference computes exactly this.
    const float row0 = std::fma(v, k[2] / s, std::fma(v, k[0] / s, (k[1] / s) * v));
    const float row1 = std::fma(v, k[5] / s, std::fma(v, k[3] / s, (k[4] / s) * v));
    const float row2 = std::fma(v, k[8] / s, std::fma(v, k[6] / s, (k[7] / s) * v));
    const float total = row2 + (row1 + ((f->offset + 0.5f) + row0));
    std::int32_t out = 0;
    if (!(total < 0.0f)) {
        if (std::isnan(total)) out = 0;
        else if (total >= 2147483648.0f) out = 2147483647;
        else out = static_cast<std::int32_t>(total);
    }
    return out == iv ? std::optional(out) : std::nullopt;
}

// Size-only operations, after which the input's mode still holds.
bool keeps_mode(pipeline::PipelineOpKind kind) noexcept {
    using K = pipeline::PipelineOpKind;
    return kind == K::Crop || kind == K::Resize || kind == K::ResizeBox;
}

}  // namespace

std::optional<raster::dynamic::DynamicVariant> mode_storage(std::string_view mode) noexcept {
    using V = raster::dynamic::DynamicVariant;
    if (mode == "1" || mode == "L" || mode == "P") return V::ImageLuma8;
    if (mode == "LA" || mode == "La" || mode == "PA") return V::ImageLumaA8;
    if (mode == "RGB" || mode == "YCbCr" || mode == "HSV" || mode == "LAB") return V::ImageRgb8;
    if (mode == "RGBA" || mode == "RGBa" || mode == "RGBX" || mode == "CMYK" || mode == "I" || mode == "F") {
        return V::ImageRgba8;
    }
    if (mode == "I;16" || mode == "I;16L" || mode == "I;16B" || mode == "I;16N") return V::ImageLuma16;
    return std::nullopt;
}

Status check_layout(const pipeline::PipelineOp& op, ModeName mode, const DynamicImage& pixels) {
    const auto want = mode ? mode_storage(*mode) : std::nullopt;
    if (!want || *want == pixels.variant()) return {};
    const auto& layout = raster::dynamic::VARIANT_LAYOUTS[static_cast<std::size_t>(pixels.variant())];
    return std::unexpected(error::internal_error(std::string(registry::variant_key(op)) + " left " +
                                                 std::string(layout.name) + " pixels under the mode " +
                                                 std::string(*mode)));
}

RotationCoefficients expanded_rotation_coefficients(std::uint32_t width, std::uint32_t height,
                                                    const pipeline::PipelineOp::Rotate& r) {
    const auto m = pool_cpu::ops::geometry::rotation_matrix(width, height, r.angle, true, r.center, r.translate);
    return {m.a, m.b, m.d};
}

namespace detail {

Result<DynamicImage> execute_prepared_in(BackendList list, const ExecutionPlan& plan, OpSpan ops, BatchInput image,
                                         ModeName mode) {
    if (ops.empty()) return image.unchanged();
    const bool telemetry = pipeline_telemetry_enabled();
    const EvaluationTelemetry scope(telemetry);
    const std::uint64_t t0 = telemetry ? monotonic_ns() : 0;
    DynamicImage ran = ZV_TRY(plan.backend == Backend::Simd && plan.requested_backend == BACKEND_NONE
                                  ? execute_runs(list, plan, ops, image, mode, telemetry, t0)
                                  : execute_single(list, plan, ops, image, mode, telemetry, t0));
    DynamicImage& out = image.keep(ran, ops);
    std::optional<std::string> label = mode ? std::optional<std::string>(*mode) : std::nullopt;
    for (const pipeline::PipelineOp& op : ops) label = pipeline::mode_after_op(op, label);
    ZV_TRY_VOID(check_layout(ops.back(), label, out));
    return std::move(out);
}

}  // namespace detail

Result<DynamicImage> execute_prepared(const ExecutionPlan& plan, OpSpan ops, BatchInput image, ModeName mode) {
    return detail::execute_prepared_in(backends(), plan, ops, image, mode);
}

DynamicImage writable_copy(const DynamicImage& image) {
    count_writable_copy();
    const auto src = image.as_bytes();
    // A large byte image is copied over the pool onto huge pages its threads fault in: a
    // fresh copy on small pages spends most of its time in page faults.
    if (!raster::dynamic::is_byte_layout(image.variant()) || src.size() < pool_cpu::HUGE_PAGE_MIN_BYTES ||
        src.size() != std::size_t{image.width()} * image.height() * image.channels()) {
        return image;
    }
    std::vector<std::uint8_t> bytes = pool_cpu::huge_written_bytes(
        src.size(), image.channels(),
        [&](std::uint8_t* at, std::size_t offset, std::size_t len) { std::memcpy(at, src.data() + offset, len); });
    auto copy = raster::image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(), std::move(bytes),
                                                                   image.channels(), true);
    return copy ? *std::move(copy) : image;
}

void count_writable_copy() noexcept { g_writable_copies.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t testing::writable_copies() noexcept { return g_writable_copies.load(std::memory_order_relaxed); }

Result<SharedDynamic> execute_prepared_shared(const ExecutionPlan& plan, OpSpan ops, SharedDynamic image,
                                              ModeName mode) {
    const std::uint64_t t0 = pipeline_telemetry_enabled() ? monotonic_ns() : 0;
    if (uniform_filter_value(plan, ops, *image, mode)) {
        if (pipeline_telemetry_enabled()) {
            const EvaluationTelemetry scope(true);
            begin_pipeline_operation_telemetry("Filter3x3");
            if (plan.backend == Backend::Simd) {
                const std::uint64_t n = image->as_bytes().size();
                record_pipeline_operation_path("scalar-control");
                record_pipeline_operation_vector_blocks(n / 16);
                record_pipeline_operation_scalar_tail(n % 16);
            } else {
                record_pipeline_operation_path("cpu");
            }
            finish_pipeline_operation_telemetry();
            PipelineTelemetry r = base_record(plan, 1, t0);
            r.actual_backend = plan.backend;
            r.fallback_reason = plan.fallback_reason;
            r.resource = PipelineResourceTelemetry{};
            record_pipeline_telemetry(std::move(r));
        }
        return image;
    }
    if (held_alone(image) && ops.size() > 1 && !pipeline_telemetry_enabled() && keeps_mode(ops[0].kind())) {
        // The input is ours alone: it goes as soon as the first operation has read it,
        // and so does each size-only result after it once the next has read that.
        // The rest runs as one batch; a batch equals its operations run one by one.
        std::optional<DynamicImage> held;
        do {
            DynamicImage next = ZV_TRY(execute_prepared(plan, ops.first(1), held ? *held : *image, mode));
            image.reset();
            held = std::move(next);
            ops = ops.subspan(1);
        } while (ops.size() > 1 && keeps_mode(ops[0].kind()));
        DynamicImage out = ZV_TRY(execute_prepared(plan, ops, BatchInput::handed_over(*held), mode));
        return std::make_shared<DynamicImage>(std::move(out));
    }
    if (held_alone(image)) {
        // Held nowhere else (a result just made, or one its only holder gave up), so the records
        // that write into their input write into it where it lies. Every buffer an evaluation
        // holds alone was made non-const (as this function's results are), so writing is sound.
        DynamicImage out = ZV_TRY(
            execute_prepared(plan, ops, BatchInput::handed_over(const_cast<DynamicImage&>(*image)), mode));
        return std::make_shared<DynamicImage>(std::move(out));
    }
    DynamicImage out = ZV_TRY(execute_prepared(plan, ops, *image, mode));
    return std::make_shared<DynamicImage>(std::move(out));
}

}  // namespace zarvel::compute
