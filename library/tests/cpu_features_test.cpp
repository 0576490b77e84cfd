// The CPU-feature module: the chosen level and the test-only cap; the suite's runs by level list.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "compute/cpu_features.hpp"
#include "cpu_level_guard.hpp"

namespace cf = zarvel::compute::cpu_features;

namespace cpu_features_test {

TEST(CpuFeatures, CapNeverRaisesAboveTheProcessor) {
    const zarvel::test::ScopedCpuLevel found;
    for (const cf::CpuLevel cap : {cf::CpuLevel::Plain, cf::CpuLevel::Sse41, cf::CpuLevel::Avx2}) {
        const cf::CpuLevel expect = std::min(cap, cf::detected_level());
        EXPECT_EQ(cf::cap_level_for_testing(cap), expect) << cf::level_name(cap);
        EXPECT_EQ(cf::level(), expect);
        EXPECT_EQ(cf::has_sse41(), expect >= cf::CpuLevel::Sse41);
        EXPECT_EQ(cf::has_avx2_fma(), expect == cf::CpuLevel::Avx2);
    }
}

TEST(CpuFeatures, NamesRoundTrip) {
    for (const cf::CpuLevel l : {cf::CpuLevel::Plain, cf::CpuLevel::Sse41, cf::CpuLevel::Avx2}) {
        cf::CpuLevel back = cf::CpuLevel::Plain;
        ASSERT_TRUE(cf::parse_level(cf::level_name(l), back));
        EXPECT_EQ(back, l);
    }
    cf::CpuLevel out;
    EXPECT_FALSE(cf::parse_level("avx512", out));
    EXPECT_FALSE(cf::parse_level("", out));
}

// A death test a level list chooses runs alone in its child, by the filter the test framework
// gives it: after the listed test that starts the pool, it would count the workers as its own.
TEST(CpuFeatures, ALevelListRunsADeathTestAloneInItsChild) {
    const std::string list = ::testing::TempDir() + "level_list_with_a_death_test.txt";
    std::ofstream(list) << "level sse4.1\n"
                           "Join.RunsBothAndNestsInline sse4.1\n"
                           "Cpus/PoolAffinity.WorkersFollowTheCpuSetAndTheThreadLimit/1cpus_unlimited sse4.1\n";
    const std::string run = std::filesystem::read_symlink("/proc/self/exe").string() +
                            " --cpu-level=plain --only-level-dependent=" + list + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(run.c_str()), 0);
    std::remove(list.c_str());
}

}  // namespace cpu_features_test
