// Coverage feedback for g++ builds: g++ emits trace-pc callbacks, which current libFuzzer
// refuses, so the link redirects them here (--wrap) and they feed 8-bit counters instead.
#include <cstddef>
#include <cstdint>

namespace {
std::uint8_t counters[1 << 16];
}

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

__attribute__((constructor)) static void register_counters() {
    __sanitizer_cov_8bit_counters_init(counters, counters + sizeof counters);
}

extern "C" __attribute__((no_sanitize_coverage)) void __wrap___sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    counters[(pc ^ (pc >> 16)) & 0xFFFF]++;
}

// g++ traces floating-point comparisons too; this libFuzzer has no hooks for them.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
