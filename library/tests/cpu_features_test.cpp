// The CPU-feature module: the chosen level and the test-only cap.

#include <gtest/gtest.h>

#include <algorithm>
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

}  // namespace cpu_features_test
