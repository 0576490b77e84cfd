// The GPU back end's entry: the back-end interface, the batch driver and the
// two routes of a refused batch.

#include "compute/pool_gpu/mod.hpp"

#include <string>

#include "compute/pool_cpu/mod.hpp"
#include "compute/pool_gpu/admission.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"

namespace zarvel::compute::pool_gpu {

namespace {

using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;

// The pass that takes a host result once through the GPU under the strict policy.
const pipeline::PipelineOp& duplicate_op() {
    static const pipeline::PipelineOp op = pipeline::PipelineOp::Duplicate{};
    return op;
}

// Set while the strict route's Duplicate pass runs on this thread: a refusal of
// that pass hands its input (the host result) back instead of entering the
// strict route a second time.
thread_local bool in_duplicate_pass = false;

bool is_8bit(DynamicVariant v) { return static_cast<std::uint8_t>(v) <= static_cast<std::uint8_t>(DynamicVariant::ImageRgba8); }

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
    const pipeline::PipelineOpKind k = op.kind();
    const bool judged_per_batch = k == pipeline::PipelineOpKind::ResizeBox || k == pipeline::PipelineOpKind::Filter3x3 ||
                                  k == pipeline::PipelineOpKind::Filter5x5 || k == pipeline::PipelineOpKind::Transform;
    if (!judged_per_batch && !gpu_operation_is_safe(op)) return false;
    Result<bool> admitted = gpu.admit(op);
    if (admitted && !*admitted) return false;
    const Result<SharedInner> started = gpu.ensure_init();
    if (!started || (*started)->failure_detail()) return false;
    return admitted;
}

Result<DynamicImage> execute_batch_with_policy_in(GpuDevice& gpu, OpSpan ops, const DynamicImage& image,
                                                  ModeName mode, std::uint8_t policy) {
    if (ops.empty()) return image;
    for (const auto& op : ops) {
        if (ZV_TRY(gpu.admit(op))) continue;
        const std::optional<std::string> inexact = operation_exactness_refusal(op);
        return preflight_failure_in(gpu, ops, image, mode, policy, inexact ? *inexact : NO_SHADER_CONTRACT_REASON);
    }
    SharedInner inner = ZV_TRY(gpu.ensure_init());
    ZV_TRY_VOID(inner->ensure_healthy("GPU batch start"));
    // No executor runs a batch on the device yet: an admitted batch is refused
    // like one without a shader.
    return preflight_failure_in(gpu, ops, image, mode, policy, NO_SHADER_CONTRACT_REASON);
}

Result<DynamicImage> preflight_failure_in(GpuDevice& gpu, OpSpan ops, const DynamicImage& image, ModeName mode,
                                          std::uint8_t policy, std::string_view reason) {
    if ((policy & 1) == 0) return execute_exact_host_result_in(gpu, ops, image, mode, reason);
    if (pipeline_telemetry_enabled()) record_pipeline_backend_fallback(std::string(reason));
    return pool_cpu::CpuPool{}.execute_batch(ops, image, mode);
}

Result<DynamicImage> execute_exact_host_result_in(GpuDevice& gpu, OpSpan ops, const DynamicImage& image,
                                                  ModeName mode, std::string_view reason) {
    if (in_duplicate_pass) return image;
    if (pipeline_telemetry_enabled()) record_pipeline_backend_fallback(std::string(EXACT_HOST_PREFIX) + std::string(reason));
    DynamicImage host = ZV_TRY(pool_cpu::CpuPool{}.execute_batch(ops, image, mode));
    const DynamicVariant variant = host.variant();
    if (host.width() == 0 || host.height() == 0 || !is_8bit(variant)) return host;
    Result<DynamicImage> passed = [&] {
        in_duplicate_pass = true;
        struct Reset {
            ~Reset() { in_duplicate_pass = false; }
        } reset;
        return execute_batch_with_policy_in(gpu, std::span(&duplicate_op(), 1), host, std::nullopt, POLICY_STRICT);
    }();
    return image::preserve_mode(variant, passed ? *std::move(passed) : std::move(host));
}

}  // namespace detail

Result<bool> GpuPool::supports(const pipeline::PipelineOp& op) const { return detail::supports_in(process_device(), op); }

Result<DynamicImage> GpuPool::execute_batch(OpSpan ops, const DynamicImage& image, ModeName mode) const {
    return execute_batch_with_policy(ops, image, mode, POLICY_HANDOFF);
}

Result<DynamicImage> GpuPool::execute_batch_strict(OpSpan ops, const DynamicImage& image, ModeName mode) const {
    return execute_batch_with_policy(ops, image, mode, POLICY_STRICT);
}

Result<SharedInner> GpuPool::ensure_init() { return process_device().ensure_init(); }

Result<DynamicImage> GpuPool::execute_batch_with_policy(OpSpan ops, const DynamicImage& image, ModeName mode,
                                                        std::uint8_t policy) {
    return detail::execute_batch_with_policy_in(process_device(), ops, image, mode, policy);
}

Result<DynamicImage> GpuPool::preflight_failure(OpSpan ops, const DynamicImage& image, ModeName mode,
                                                std::uint8_t policy, std::string_view reason) {
    return detail::preflight_failure_in(process_device(), ops, image, mode, policy, reason);
}

Result<DynamicImage> GpuPool::execute_exact_host_result(OpSpan ops, const DynamicImage& image, ModeName mode,
                                                        std::string_view reason) {
    return detail::execute_exact_host_result_in(process_device(), ops, image, mode, reason);
}

}  // namespace zarvel::compute::pool_gpu
