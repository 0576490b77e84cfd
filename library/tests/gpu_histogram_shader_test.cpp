// The autocontrast table shader's binary64 mapping on the real runtime: its own
// functions for every pair lo < hi and every value, against the CPU's double
// arithmetic.

#include <gtest/gtest.h>

#include <string>

#include "compute/pool_cpu/ops/imageops.hpp"
#include "compute/pool_gpu/shaders/shaders.hpp"
#include "gpu_diff.hpp"

namespace zarvel {
namespace gpu_histogram_shader_test {

namespace pg = compute::pool_gpu;
using Words = std::vector<std::uint32_t>;

TEST(GpuAutocontrast, TheTableEqualsTheCpuForEveryRange) {
    REQUIRE_DEVICE(d);
    // The shader's text with a main of our own: invocation (w, pair) writes
    // entries 4w to 4w + 3 of the pair's table.
    std::string text(pg::embedded_wgsl("autocontrast_cutoff.wgsl"));
    text = text.substr(0, text.find("@compute")) + R"(
@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let pair = id.y;
    if (id.x >= 64u || pair >= 32640u) {
        return;
    }
    // Pairs in order: (0, 1) ... (0, 255), (1, 2) ...
    var lo = 0u;
    var first = 0u;
    while (first + 255u - lo <= pair) {
        first = first + 255u - lo;
        lo = lo + 1u;
    }
    let hi = lo + 1u + pair - first;
    let s = scale_of(hi - lo);
    var word = 0u;
    for (var k = 0u; k < 4u; k = k + 1u) {
        word = word | (band_entry(4u * id.x + k, lo, hi, s) << (8u * k));
    }
    table[pair * 64u + id.x] = word;
}
)";
    constexpr std::uint32_t PAIRS = 255 * 256 / 2;
    const Words out = test::gpu::dispatch_words(*d.inner, "autocontrast_every_range", "autocontrast_cutoff.wgsl", text,
                                                {Words(1024), Words(PAIRS * 64)}, 1, {}, 4, PAIRS / 16);
    ASSERT_EQ(out.size(), PAIRS * 64);
    std::uint32_t pair = 0, mismatches = 0;
    for (std::uint32_t lo = 0; lo < 256; ++lo) {
        for (std::uint32_t hi = lo + 1; hi < 256; ++hi, ++pair) {
            const auto want = compute::pool_cpu::ops::imageops::autocontrast_band(lo, hi);
            for (std::uint32_t v = 0; v < 256; ++v) {
                const std::uint32_t got = (out[pair * 64 + v / 4] >> (8 * (v % 4))) & 0xFF;
                if (got != want[v] && ++mismatches <= 5) ADD_FAILURE() << lo << " " << hi << " " << v << ": " << got;
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);
    // lo 0 and hi 25: 25 x fl(255 / 25) rounds just below 255.
    EXPECT_EQ((out[24 * 64 + 6] >> 8) & 0xFF, 254u);
}

}  // namespace gpu_histogram_shader_test
}  // namespace zarvel
