#pragma once
// A test that runs kernels at another CPU level holds one of these: it gives back
// the level it found however the test ends, an ASSERT's early return included.
// The suite stops at a test that ends at another level than the run's
// (tests/main.cpp), since every test after it would run the wrong paths.

#include "compute/cpu_features.hpp"

namespace zarvel::test {

class ScopedCpuLevel {
public:
    ScopedCpuLevel() noexcept : found_(compute::cpu_features::level_in_force_for_testing()) {}
    // Caps the level at `cap` until the scope ends.
    explicit ScopedCpuLevel(compute::cpu_features::CpuLevel cap) noexcept : ScopedCpuLevel() {
        compute::cpu_features::cap_level_for_testing(cap);
    }
    ~ScopedCpuLevel() { compute::cpu_features::cap_level_for_testing(found_); }
    ScopedCpuLevel(const ScopedCpuLevel&) = delete;
    ScopedCpuLevel& operator=(const ScopedCpuLevel&) = delete;

private:
    compute::cpu_features::CpuLevel found_;
};

}  // namespace zarvel::test
