// Back-end list, active set and the interface's defaults.
#include <algorithm>
#include <array>

#include "compute/mod.hpp"
#include "compute/pool_cpu/mod.hpp"
#include "compute/pool_gpu/mod.hpp"
#include "compute/pool_simd/mod.hpp"
#include "forked_child.hpp"
#include "once_cell.hpp"

namespace zarvel::compute {

Result<bool> BackendImpl::supports_for_image(const pipeline::PipelineOp& op, const raster::dynamic::DynamicImage&,
                                             ModeName) const {
    return supports(op);
}

Result<raster::dynamic::DynamicImage> BackendImpl::execute_batch_strict(OpSpan ops, BatchInput image,
                                                                        ModeName mode) const {
    return execute_batch(ops, image, mode);
}

std::optional<std::uint64_t> BackendImpl::dispatch_count(OpSpan) const { return std::nullopt; }

namespace {
constinit once_cell::Lazy<std::array<const BackendImpl*, 3>> g_backends;
}  // namespace

BackendList backends() {
    // Never destroyed, nor is anything else a call may reach: a daemon thread can be inside a
    // call while the process exits and runs static destructors.
    return g_backends.get([] {
        std::array<const BackendImpl*, 3> l{new pool_gpu::GpuPool, new pool_cpu::CpuPool, new pool_simd::SimdPool};
        std::stable_sort(l.begin(), l.end(), [](const BackendImpl* a, const BackendImpl* b) {
            return a->priority() > b->priority();
        });
        return l;
    });
}

const BackendImpl* find_backend(BackendList list, Backend b) noexcept {
    for (const BackendImpl* impl : list) {
        if (impl->name() == b) return impl;
    }
    return nullptr;
}

namespace {
struct ActiveState {
    std::mutex mutex;
    std::unordered_set<Backend> set{Backend::Cpu};
    // The set changes only under the interpreter's lock, which the thread that forks holds,
    // so a forked child keeps it whole.
    forked_child::Renewal renewal{*this, [](ActiveState& s) noexcept { forked_child::free_lock(s.mutex); }};
};
constinit once_cell::Lazy<ActiveState*> g_active_state;
ActiveState& active_state() {
    return *g_active_state.get([] { return new ActiveState; });  // never destroyed: calls may still run at exit
}
}  // namespace

Result<ActiveGuard> active_lock() {
    // Nothing runs while the lock is held, so it cannot be left behind by a
    // failing holder: the "poisoned" state of the set never arises.
    ActiveState& s = active_state();
    return ActiveGuard{std::unique_lock(s.mutex), &s.set};
}

Result<std::vector<Backend>> active_backends() {
    std::vector<Backend> out;
    {
        ActiveGuard g = ZV_TRY(active_lock());
        out.assign(g.set->begin(), g.set->end());
    }
    std::sort(out.begin(), out.end(), [](Backend a, Backend b) { return a > b; });
    return out;
}

Result<bool> activate_backend(Backend b) {
    ActiveGuard g = ZV_TRY(active_lock());
    return g.set->insert(b).second;
}

Result<bool> deactivate_backend(Backend b) {
    ActiveGuard g = ZV_TRY(active_lock());
    return g.set->erase(b) != 0;
}

Result<bool> backend_active(Backend b) {
    ActiveGuard g = ZV_TRY(active_lock());
    return g.set->contains(b);
}

bool is_layout_preserving(pipeline::PipelineOpKind kind) noexcept {
    const auto t = static_cast<std::uint8_t>(kind);
    return (t >= 9 && t <= 26) || (t >= 36 && t <= 50) || (t >= 52 && t <= 61) || t == 63 || t == 65 || t == 69 ||
           t == 70 || (t >= 74 && t <= 83);
}

}  // namespace zarvel::compute
