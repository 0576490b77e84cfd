#pragma once
// The one place that asks the processor which instruction sets it has.
//
// Kernels with a run-time-chosen fast path ask `level()` when they start a job
// (never per pixel) and take the widest path the level allows. Every path gives
// the same bits; the level changes speed only. Tests cap the level to run the
// narrower paths on a processor that has the wider ones.

#include <cstdint>

namespace zarvel::compute::cpu_features {

enum class CpuLevel : std::uint8_t {
    Plain = 0,  // x86-64 baseline
    Sse41 = 1,  // SSE4.1
    Avx2 = 2,   // AVX2 and FMA together
};

// What the processor has, read once.
[[nodiscard]] CpuLevel detected_level() noexcept;

// The level the kernels use: the detected one, or lower while a test caps it.
[[nodiscard]] CpuLevel level() noexcept;

[[nodiscard]] bool has_sse41() noexcept;
// FMA kernels are chosen with AVX2: every processor with AVX2 also has FMA.
[[nodiscard]] bool has_avx2_fma() noexcept;

// Test only: caps `level()` at `cap` (a cap above the detected level has no
// effect) and returns the level now in force. Not for use while kernels run.
CpuLevel cap_level_for_testing(CpuLevel cap) noexcept;
// Test only: the level in force, read without counting as a question (below), for
// the suite's own bookkeeping around its tests.
[[nodiscard]] CpuLevel level_in_force_for_testing() noexcept;

// Test only: while counting is on, each of the two questions a kernel can ask
// is counted apart (`level()` asks both), so a suite can tell which of its tests
// reach a kernel chosen by level, and which levels give them different answers:
// a test that asked only `has_avx2_fma()` runs the same code at SSE4.1 and at
// plain. Off, a question costs one more relaxed load.
struct LevelQueries {
    std::uint64_t sse41 = 0;
    std::uint64_t avx2_fma = 0;
};
void count_level_queries_for_testing(bool on) noexcept;
[[nodiscard]] LevelQueries level_queries_for_testing() noexcept;

// Test only: the name a command line uses for a level ("avx2", "sse4.1",
// "plain"), and back; false for an unknown name.
[[nodiscard]] const char* level_name(CpuLevel level) noexcept;
[[nodiscard]] bool parse_level(const char* name, CpuLevel& out) noexcept;

}  // namespace zarvel::compute::cpu_features
