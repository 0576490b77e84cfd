// The geometry shaders on the device, one dispatch over raw words: the nearest
// affine walk at the edges of the source and the fill of each mode, and the
// transpose coordinate map.

#include <gtest/gtest.h>

#include "compute/pool_gpu/shaders.hpp"
#include "gpu_diff.hpp"

namespace zarvel {
namespace {

namespace pg = compute::pool_gpu;
using Words = std::vector<std::uint32_t>;

std::uint32_t bits(std::int32_t v) { return static_cast<std::uint32_t>(v); }

// Output w x h of the walk (x0 + a x + b y, y0 + d x + e y) over a 3 x 2 source.
Words walk(pg::GpuInner& gpu, std::uint32_t mode, std::uint32_t w, std::uint32_t h, std::array<std::int32_t, 6> plan,
           std::uint32_t fill) {
    const Words source{10, 11, 12, 20, 21, 22};
    Words params{3, 2, mode, 0, w, h};
    for (const std::int32_t v : plan) params.push_back(bits(v));
    params.insert(params.end(), {fill, 0, w, h});
    return test::gpu::dispatch_words(gpu, "Transform", "transform.wgsl", pg::embedded_wgsl("transform.wgsl"),
                                     {source, Words(w * h, 0xDEADBEEF)}, 1, params, 1, 1);
}

TEST(GpuGeometryShaders, NearestWalkEdgesAndFill) {
    REQUIRE_DEVICE(d);
    constexpr std::int32_t ONE = 65536;
    // A 16.16 coordinate of -1 is outside (the fill); 0 reads pixel 0; 3.0 is past the last column.
    EXPECT_EQ(walk(*d.inner, 3, 1, 1, {ONE, 0, -1, 0, ONE, 0}, 0x01020304u), (Words{0x01020304u}));
    EXPECT_EQ(walk(*d.inner, 3, 1, 1, {ONE, 0, 0, 0, ONE, 0}, 7), (Words{10}));
    EXPECT_EQ(walk(*d.inner, 3, 4, 2, {ONE, 0, 0, 0, ONE, 0}, 7), (Words{10, 11, 12, 7, 20, 21, 22, 7}));
    // Columns walk the rows and rows walk the columns: a transpose through the plan.
    EXPECT_EQ(walk(*d.inner, 3, 2, 3, {0, ONE, ONE / 2, ONE, 0, ONE / 2}, 7), (Words{10, 20, 11, 21, 12, 22}));
    // The fill as the CPU writes the pixel's first bytes: L and LA repeat the luma.
    const std::array<std::int32_t, 6> outside{ONE, 0, -ONE, 0, ONE, 0};
    EXPECT_EQ(walk(*d.inner, 0, 1, 1, outside, 0x00000A09u), (Words{0xFF090909u}));
    EXPECT_EQ(walk(*d.inner, 1, 1, 1, outside, 0x00000A09u), (Words{0x0A090909u}));
    EXPECT_EQ(walk(*d.inner, 2, 1, 1, outside, 0x44030201u), (Words{0xFF030201u}));
    EXPECT_EQ(walk(*d.inner, 8, 1, 1, outside, 0x7FC00001u), (Words{0x7FC00001u}));
}

TEST(GpuGeometryShaders, TransposeMapsEveryMethod) {
    REQUIRE_DEVICE(d);
    // A 3 x 2 source; the swapping methods write 2 x 3.
    const Words source{0, 1, 2, 3, 4, 5};
    const Words expected[7] = {{2, 1, 0, 5, 4, 3}, {3, 4, 5, 0, 1, 2}, {2, 5, 1, 4, 0, 3}, {5, 4, 3, 2, 1, 0},
                               {3, 0, 4, 1, 5, 2}, {0, 3, 1, 4, 2, 5}, {5, 2, 4, 1, 3, 0}};
    for (std::uint32_t m = 0; m < 7; ++m) {
        const bool swap = m == 2 || m == 4 || m == 5 || m == 6;
        const Words got = test::gpu::dispatch_words(*d.inner, "Transpose", "transpose.wgsl",
                                                    pg::embedded_wgsl("transpose.wgsl"), {source, Words(6)}, 1,
                                                    {3, 2, 3, 0, m, swap ? 2u : 3u, swap ? 3u : 2u}, 1, 1);
        EXPECT_EQ(got, expected[m]) << m;
    }
}

}  // namespace
}  // namespace zarvel
