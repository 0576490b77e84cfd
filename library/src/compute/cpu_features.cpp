// The one place that asks the processor which instruction sets it has.

#include "compute/cpu_features.hpp"
#include "once_cell.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace zarvel::compute::cpu_features {
namespace {

// Asks for the widest set first. AVX2 without FMA falls through to the SSE4.1 test, since Avx2
// promises both.
CpuLevel probe() noexcept {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return CpuLevel::Avx2;
    if (__builtin_cpu_supports("sse4.1")) return CpuLevel::Sse41;
    return CpuLevel::Plain;
}

// 0xff lies above every level, so the minimum in capped() leaves the detected level alone until a
// test stores a cap.
std::atomic<std::uint8_t> g_cap{0xff};
std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_sse41_queries{0};
std::atomic<std::uint64_t> g_avx2_fma_queries{0};

void count_query(std::atomic<std::uint64_t>& queries) noexcept {
    if (g_counting.load(std::memory_order_relaxed)) queries.fetch_add(1, std::memory_order_relaxed);
}

// Relies on the enumerators rising with width: detected Avx2 (2) under a cap of Sse41 (1) gives 1,
// under 0xff stays 2.
CpuLevel capped() noexcept {
    const auto cap = g_cap.load(std::memory_order_relaxed);
    return static_cast<CpuLevel>(std::min(static_cast<std::uint8_t>(detected_level()), cap));
}

}  // namespace

namespace {
// Constant-initialised, so a static initialiser in another file can already ask for the level.
constinit once_cell::Lazy<CpuLevel> g_detected;
}  // namespace

CpuLevel detected_level() noexcept { return g_detected.get(probe); }

CpuLevel level() noexcept {
    count_query(g_sse41_queries);
    count_query(g_avx2_fma_queries);
    return capped();
}

bool has_sse41() noexcept {
    count_query(g_sse41_queries);
    return capped() >= CpuLevel::Sse41;
}

bool has_avx2_fma() noexcept {
    count_query(g_avx2_fma_queries);
    return capped() >= CpuLevel::Avx2;
}

// A new cap replaces the last, so passing Avx2 lifts it. The answer comes through level(), so
// while counting is on this call adds one to both counters.
CpuLevel cap_level_for_testing(CpuLevel cap) noexcept {
    g_cap.store(static_cast<std::uint8_t>(cap), std::memory_order_relaxed);
    return level();
}

CpuLevel level_in_force_for_testing() noexcept { return capped(); }

// Switching leaves the totals standing; compare two readings to count a stretch.
void count_level_queries_for_testing(bool on) noexcept { g_counting.store(on, std::memory_order_relaxed); }

LevelQueries level_queries_for_testing() noexcept {
    return {g_sse41_queries.load(std::memory_order_relaxed), g_avx2_fma_queries.load(std::memory_order_relaxed)};
}

const char* level_name(CpuLevel level) noexcept {
    switch (level) {
        case CpuLevel::Avx2: return "avx2";
        case CpuLevel::Sse41: return "sse4.1";
        case CpuLevel::Plain: return "plain";
    }
    // Reached only by a value outside the enumerators.
    return "plain";
}

// Matches exactly, case included, against level_name(), so both directions share one spelling.
// `out` is untouched on false.
bool parse_level(const char* name, CpuLevel& out) noexcept {
    for (const CpuLevel l : {CpuLevel::Avx2, CpuLevel::Sse41, CpuLevel::Plain}) {
        if (std::strcmp(name, level_name(l)) == 0) {
            out = l;
            return true;
        }
    }
    return false;
}

}  // namespace zarvel::compute::cpu_features
