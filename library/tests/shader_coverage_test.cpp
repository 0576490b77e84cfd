// The GPU shader-coverage collector.

#include <gtest/gtest.h>

#include "compute/shader_coverage.hpp"

namespace shader_coverage_test {

using zarvel::compute::GpuShaderCoverageEntry;
using zarvel::compute::record_gpu_shader_dispatch;
using zarvel::compute::set_gpu_shader_coverage;
using zarvel::compute::take_gpu_shader_coverage;

// The switch and the counts outlive a test, so the test first asserts that collection is off and
// leaves it off at the end. Each call to the switch returns the state it replaced.
TEST(ShaderCoverage, CountsOnlyWhileOnAndDrainsInKeyOrder) {
    ASSERT_FALSE(set_gpu_shader_coverage(false));
    EXPECT_TRUE(take_gpu_shader_coverage().empty());
    record_gpu_shader_dispatch("ignored", "off.wgsl", 4);
    EXPECT_FALSE(set_gpu_shader_coverage(true));
    record_gpu_shader_dispatch("resize", "resize.wgsl", 8);
    record_gpu_shader_dispatch("blur", "blur_v.wgsl", 2);
    record_gpu_shader_dispatch("blur", "blur_h.wgsl", 3);
    record_gpu_shader_dispatch("resize", "resize.wgsl", 8);
    // Switching on again keeps what was collected.
    EXPECT_TRUE(set_gpu_shader_coverage(true));
    // The two resize dispatches merge into one entry with 2 dispatches and 8 + 8 = 16 workgroups.
    // Entries sort by the first name, then by shader file, so blur_h comes before blur_v although
    // it was recorded later.
    const std::vector<GpuShaderCoverageEntry> want{
        {"blur", "blur_h.wgsl", 1, 3},
        {"blur", "blur_v.wgsl", 1, 2},
        {"resize", "resize.wgsl", 2, 16},
    };
    EXPECT_EQ(take_gpu_shader_coverage(), want);
    EXPECT_TRUE(take_gpu_shader_coverage().empty());
    // Switching off discards the counts.
    record_gpu_shader_dispatch("a", "a.wgsl", 1);
    EXPECT_TRUE(set_gpu_shader_coverage(false));
    EXPECT_FALSE(set_gpu_shader_coverage(true));
    // Empty after an off and on cycle, so the dispatch recorded before it is gone.
    EXPECT_TRUE(take_gpu_shader_coverage().empty());
    EXPECT_TRUE(set_gpu_shader_coverage(false));
}

TEST(ShaderCoverage, WorkgroupTotalsSaturate) {
    (void)set_gpu_shader_coverage(true);
    // A plain 64-bit sum would wrap to 4 after adding 5. The total stays at its maximum, while the
    // dispatch count goes on to 2.
    record_gpu_shader_dispatch("big", "big.wgsl", UINT64_MAX);
    record_gpu_shader_dispatch("big", "big.wgsl", 5);
    const auto taken = take_gpu_shader_coverage();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].dispatches, 2u);
    EXPECT_EQ(taken[0].workgroups, UINT64_MAX);
    (void)set_gpu_shader_coverage(false);
}

}  // namespace shader_coverage_test
