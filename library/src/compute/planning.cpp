// Choosing the back end that runs a pending list.
#include <algorithm>
#include <string>

#include "compute/mod.hpp"
#include "compute/registry.hpp"
#include "compute/telemetry.hpp"

namespace zarvel::compute {

namespace {

std::string does_not_support(Backend b, const pipeline::PipelineOp& op) {
    return std::string(planning_label(b)) + " does not support " + std::string(registry::variant_key(op));
}

// Nanoseconds since t0; 0 when telemetry is off (the clock is then never read).
std::uint64_t elapsed(bool telemetry, std::uint64_t t0) {
    if (!telemetry) return 0;
    const std::uint64_t now = monotonic_ns();
    // A reading at or below t0 gives 0, as the unsigned subtraction would otherwise wrap round to
    // a huge duration.
    return now > t0 ? now - t0 : 0;
}

// Checks every operation against the chosen back end (a pinned one or the CPU fallback).
Status validate(BackendList list, Backend chosen, OpSpan ops) {
    // Looked up before the loop, so a back end absent from the list is an error even when there
    // are no operations.
    const BackendImpl* impl = find_backend(list, chosen);
    if (impl == nullptr) {
        return std::unexpected(error::value_error("Backend " + std::string(display_name(chosen)) + " not available"));
    }
    for (const auto& op : ops) {
        if (ZV_TRY(impl->supports(op))) continue;
        switch (chosen) {
            case Backend::Simd:
                record_pipeline_operation_unsupported(registry::variant_key(op));
                return std::unexpected(error::not_implemented(does_not_support(chosen, op)));
            case Backend::Gpu:
                // The GPU back end hands what it refuses to the CPU back end itself.
                if (ZV_TRY(registry::cpu_supports(op))) continue;
                // These two kinds pass planning even when both support tests refuse them, so the
                // plan alone does not prove that they can run.
                if (op.kind() == pipeline::PipelineOpKind::Filter3x3 ||
                    op.kind() == pipeline::PipelineOpKind::Filter5x5) {
                    continue;
                }
                record_pipeline_operation_unsupported(registry::variant_key(op));
                return std::unexpected(error::not_implemented(does_not_support(chosen, op)));
            case Backend::Cpu:
                return std::unexpected(error::value_error("CPU: no native impl for " +
                                                          std::string(registry::variant_key(op))));
        }
    }
    return {};
}

}  // namespace

namespace detail {

Result<ExecutionPlan> prepare_execution_in(BackendList list, OpSpan ops, std::uint8_t pinned) {
    const bool telemetry = pipeline_telemetry_enabled();
    const std::uint64_t t0 = telemetry ? monotonic_ns() : 0;
    ExecutionPlan plan;
    plan.requested_backend = pinned;
    // Stays true for a pinned back end and for the CPU fallback, which no support test has covered
    // yet.
    bool validate_list = true;

    // A pin is taken without consulting the active set; validate only requires it to be in the
    // list.
    if (const auto pin = backend_from_byte(pinned)) {
        plan.backend = *pin;
    } else {
        std::vector<Backend> active;
        {
            // The guard lives just for this copy, so the support tests below run without the lock.
            ActiveGuard g = ZV_TRY(active_lock());
            active.assign(g.set->begin(), g.set->end());
        }
        const auto is_active = [&](Backend b) { return std::find(active.begin(), active.end(), b) != active.end(); };
        std::optional<Backend> chosen;
        for (const BackendImpl* impl : list) {
            if (!is_active(impl->name())) continue;
            // Without this case an empty list would pass over SIMD, whose `any` would stay false.
            if (ops.empty()) {
                chosen = impl->name();
                break;
            }
            const bool simd = impl->name() == Backend::Simd;
            bool all = true;
            bool any = false;
            for (const auto& op : ops) {
                if (ZV_TRY(impl->supports(op))) {
                    any = true;
                    continue;
                }
                all = false;
                // The first refusal is kept even if a later back end is chosen: when GPU refuses
                // and SIMD accepts, the plan names SIMD and carries the GPU's reason.
                if (impl->name() != Backend::Cpu && !plan.fallback_reason) {
                    plan.fallback_reason = impl->unavailable_reason();
                    if (!plan.fallback_reason) plan.fallback_reason = does_not_support(impl->name(), op);
                }
                if (!simd) break;  // only SIMD looks past its first refusal
            }
            // SIMD needs one accepted operation, the others need all. With answers yes, no, yes,
            // SIMD is chosen with its refusal of the second as the reason, unless an earlier one
            // was kept, while GPU stops at the second and is passed over.
            if (simd ? any : all) {
                chosen = impl->name();
                break;
            }
        }
        if (chosen) {
            plan.backend = *chosen;
            validate_list = false;
        } else {
            // A refusal in the loop always leaves a reason, so this text is reached only when an
            // active non-CPU back end is not in the list.
            const bool non_cpu = std::any_of(active.begin(), active.end(), [](Backend b) { return b != Backend::Cpu; });
            if (!plan.fallback_reason && non_cpu) {
                plan.fallback_reason = "no active non-CPU backend supports the complete pipeline";
            }
            // CPU is the fallback even when it is not in the active set; validate then checks it
            // against the list and the operations.
            plan.backend = Backend::Cpu;
        }
    }

    plan.route_ns = elapsed(telemetry, t0);
    const std::uint64_t t1 = telemetry ? monotonic_ns() : 0;
    if (validate_list) ZV_TRY_VOID(validate(list, plan.backend, ops));
    plan.validation_ns = elapsed(telemetry, t1);
    return plan;
}

}  // namespace detail

Result<ExecutionPlan> prepare_execution(OpSpan ops, std::uint8_t pinned) {
    return detail::prepare_execution_in(backends(), ops, pinned);
}

}  // namespace zarvel::compute
