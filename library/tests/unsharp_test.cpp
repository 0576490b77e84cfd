// The unsharp-mask blend against its definition.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "compute/pool_cpu/ops/unsharp_blend.hpp"
#include "compute/unsharp.hpp"

namespace unsharp_test {

using zarvel::compute::simd_unsharp_blend_rgb_150;
using zarvel::compute::unsharp_blend_150;

// The scaled difference is cut toward zero before it is added: 101 against 100 gives 101 + 1 (from
// 1.5) = 102, and 100 against 101 gives 100 - 1 = 99. The sum is then clamped, so 200 + 150 ends
// at 255 and 10 - 15 at 0.
TEST(UnsharpBlend, WorkedExamples) {
    EXPECT_EQ(unsharp_blend_150(200, 100, 0), 255);
    EXPECT_EQ(unsharp_blend_150(10, 20, 0), 0);
    EXPECT_EQ(unsharp_blend_150(101, 100, 0), 102);
    EXPECT_EQ(unsharp_blend_150(100, 101, 0), 99);
    EXPECT_EQ(unsharp_blend_150(77, 77, -1), 77);
    EXPECT_EQ(unsharp_blend_150(0, 255, 255), 0);
}

TEST(UnsharpBlend, VectorBytesEqualTheScalarRule) {
    for (std::size_t len : {0u, 1u, 16u, 17u, 100u}) {
        for (int thr : {-5, -1, 0, 1, 3, 40, 254, 255, 1000}) {
            std::vector<std::uint8_t> src(len), blur(len);
            std::uint32_t x = static_cast<std::uint32_t>(len * 31 + thr + 7);
            for (std::size_t i = 0; i < len; ++i) {
                x = x * 1664525u + 1013904223u;
                src[i] = static_cast<std::uint8_t>(x >> 24);
                // Every third blurred byte lies 0 to 7 above its source (wrapping past 255), so
                // small thresholds such as 1 and 3 meet differences on both sides of them.
                blur[i] = static_cast<std::uint8_t>(i % 3 == 0 ? src[i] + (x >> 29) : x >> 16);
            }
            std::vector<std::uint8_t> want(len);
            // The expected bytes are computed first, because the vector call writes its result
            // over blur.
            for (std::size_t i = 0; i < len; ++i) want[i] = unsharp_blend_150(src[i], blur[i], thr);
            ASSERT_TRUE(simd_unsharp_blend_rgb_150(src, blur, thr));
            EXPECT_EQ(blur, want) << len << " " << thr;
            // Two bytes differ by at most 255, so no difference exceeds such a threshold and the
            // source comes back whole.
            if (thr >= 255) {
                EXPECT_EQ(blur, src);
            }
        }
    }
    // Unequal lengths must be refused before any output byte changes.
    std::vector<std::uint8_t> a(5, 1), b(4, 9);
    EXPECT_FALSE(simd_unsharp_blend_rgb_150(a, b, 0));
    EXPECT_EQ(b, std::vector<std::uint8_t>(4, 9));
}

// The blender of any percent and threshold on every (source, blurred) pair, at whatever level
// the suite runs (--cpu-level), in place as the unsharp mask calls it; a tail of 7 bytes
// past the 16-sample steps.
TEST(UnsharpBlend, BlenderEqualsTheRuleOnEveryPair) {
    using zarvel::compute::pool_cpu::ops::unsharp_blend::Blender;
    using zarvel::compute::pool_cpu::ops::unsharp_blend::unsharp_sample;
    constexpr std::int32_t MAX = std::numeric_limits<std::int32_t>::max(), MIN = std::numeric_limits<std::int32_t>::min();
    const std::pair<std::int32_t, std::int32_t> cases[] = {
        {150, 0}, {150, -1}, {100, 3}, {0, 0}, {1, 0}, {-50, 2}, {37, 255}, {199, 300}, {-199, -7},
        {25'499, 0}, {25'500, 1}, {-25'501, 10}, {MAX, -5}, {MIN, 0},
    };
    // The index counts through all 65,536 pairs, source in the high byte and blurred in the low
    // one; the last seven repeat source 0 with blurred 0 to 6.
    std::vector<std::uint8_t> s(65'536 + 7), b(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<std::uint8_t>(i >> 8), b[i] = static_cast<std::uint8_t>(i);
    }
    for (const auto& [percent, threshold] : cases) {
        // The run overwrites its blurred input, so it gets a copy and b stays intact for the
        // expected values.
        std::vector<std::uint8_t> out = b;
        Blender(percent, threshold).run(s.data(), out.data(), out.data(), s.size());
        for (std::size_t i = 0; i < s.size(); ++i) {
            ASSERT_EQ(out[i], unsharp_sample(s[i], b[i], percent, threshold))
                << "percent " << percent << " threshold " << threshold << " s " << int{s[i]} << " b " << int{b[i]};
        }
    }
}

}  // namespace unsharp_test
