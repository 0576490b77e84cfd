// The image library's suite. `--cpu-level=avx2|sse4.1|plain` caps the fast paths
// chosen at run time, so one processor runs every path's kernels through the
// same tables (ctest runs the suite once per level).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "compute/cpu_features.hpp"

namespace cf = zarvel::compute::cpu_features;

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    constexpr const char* flag = "--cpu-level=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], flag, std::strlen(flag)) != 0) {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
        cf::CpuLevel cap;
        if (!cf::parse_level(argv[i] + std::strlen(flag), cap)) {
            std::fprintf(stderr, "unknown CPU level %s (avx2, sse4.1, plain)\n", argv[i] + std::strlen(flag));
            return 2;
        }
        const cf::CpuLevel in_force = cf::cap_level_for_testing(cap);
        std::printf("CPU level %s (asked %s, processor has %s)\n", cf::level_name(in_force), cf::level_name(cap),
                    cf::level_name(cf::detected_level()));
    }
    return RUN_ALL_TESTS();
}
