// Process-wide GPU shader coverage: while switched on, every GPU compute dispatch adds to a count
// per (variant name, shader file).

#include "compute/shader_coverage.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "forked_child.hpp"
#include "once_cell.hpp"

namespace zarvel::compute {

namespace {

using Key = std::pair<std::string, std::string>;
struct Counts {
    std::uint64_t dispatches = 0;
    std::uint64_t workgroups = 0;
};

std::atomic<bool> g_enabled{false};
// Stays false until the collector has been built, so draining or switching off coverage that was
// never used builds nothing.
std::atomic<bool> g_created{false};

struct Collector {
    std::mutex mutex;
    std::map<Key, Counts> map;
    // A child forked while another thread counted starts its counts afresh.
    forked_child::Renewal renewal{*this, [](Collector& c) noexcept {
        // The empty map is constructed over the old one without destroying it, since the fork may
        // have copied its nodes in the middle of a change by another thread.
        if (forked_child::free_lock(c.mutex)) ::new (static_cast<void*>(&c.map)) std::map<Key, Counts>;
    }};
};

constinit once_cell::Lazy<Collector*> g_collector;

// The flag is stored after the collector exists, with release order, so a thread that reads true
// with acquire order also sees the finished collector.
Collector& collector() {
    Collector& c = *g_collector.get([] { return new Collector; });  // never destroyed: calls may still run at exit
    g_created.store(true, std::memory_order_release);
    return c;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    const std::uint64_t s = a + b;
    // An unsigned sum that wraps is smaller than either operand: UINT64_MAX + 1 gives 0, which is
    // below a, so the result stays at UINT64_MAX.
    return s < a ? UINT64_MAX : s;
}

}  // namespace

void record_gpu_shader_dispatch(std::string_view variant_name, std::string_view shader_file,
                                std::uint64_t workgroups) {
    if (!g_enabled.load(std::memory_order_acquire)) return;
    Collector& c = collector();
    std::lock_guard lock(c.mutex);
    // A key seen for the first time is inserted with zero counts, so its first dispatch leaves
    // dispatches at 1.
    Counts& n = c.map[Key{std::string(variant_name), std::string(shader_file)}];
    n.dispatches = saturating_add(n.dispatches, 1);
    n.workgroups = saturating_add(n.workgroups, workgroups);
}

bool set_gpu_shader_coverage(bool enabled) {
    const bool previous = g_enabled.exchange(enabled, std::memory_order_acq_rel);
    if (!enabled && g_created.load(std::memory_order_acquire)) {
        // Declared outside the locked block, so the discarded nodes are freed after the mutex is
        // released and a dispatch waits for the swap alone.
        std::map<Key, Counts> old;
        {
            Collector& c = collector();
            std::lock_guard lock(c.mutex);
            old.swap(c.map);
        }
    }
    return previous;
}

std::unique_lock<std::mutex> lock_gpu_shader_coverage_for_testing() { return std::unique_lock(collector().mutex); }

// Leaves the switch as it is: counting goes on into the emptied map, and the next drain reports
// what came after this one.
std::vector<GpuShaderCoverageEntry> take_gpu_shader_coverage() {
    std::vector<GpuShaderCoverageEntry> out;
    if (!g_created.load(std::memory_order_acquire)) return out;
    std::map<Key, Counts> taken;
    {
        Collector& c = collector();
        std::lock_guard lock(c.mutex);
        taken.swap(c.map);
    }
    out.reserve(taken.size());
    for (auto& [key, n] : taken) {
        out.push_back({key.first, key.second, n.dispatches, n.workgroups});
    }
    return out;
}

}  // namespace zarvel::compute
