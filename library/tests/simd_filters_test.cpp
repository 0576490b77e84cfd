// The SIMD filters and blurs against the CPU back end, and the telemetry of their paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <cmath>
#include <limits>
#include <vector>

#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/registry.hpp"
#include "compute/telemetry.hpp"
#include "raster/buffer.hpp"
#include "simd_diff.hpp"

namespace simd_filters_test {

namespace cp = zarvel::compute;
using zarvel::pipeline::PipelineOp;
using zarvel::raster::dynamic::DynamicImage;
using zarvel::test::bytes_of;
using zarvel::test::image8;
using zarvel::test::run_simd_adapter;
using zarvel::test::SimdMode;
using Bytes = std::vector<std::uint8_t>;
using V = zarvel::raster::dynamic::DynamicVariant;

// Runs convolutions, sharpening, rank filters and blurs on the SIMD back end and holds their bytes
// to those of the CPU. One list of operations feeds a broad sweep over modes and sizes, where CPU,
// unpinned and pinned runs are compared and a second function says which operations SIMD must
// refuse in that whole sweep. The later tests call the adapter directly on small images, for float
// ordering, integer rounding, recorded path and block counts, and hand-worked values. No state
// passes between tests, and pseudo-random images take their seeds from their sizes, so a failure
// repeats. The constant here is the common ending of the adapter's refusal messages.
constexpr const char* REFUSED_TAIL = " is unsupported for the validated image layout/parameters";

// Entries missing from the list stay 0, so k3({0, 0, 0, 0, 2}) sets just the centre weight and
// k3({}) is an all-zero kernel. The list must hold at most nine values, since the copy does not
// check for the end of the array.
std::array<float, 9> k3(std::initializer_list<float> v) {
    std::array<float, 9> k{};
    std::copy(v.begin(), v.end(), k.begin());
    return k;
}
// Builds a separable kernel as the product of r with itself. For {1, 4, 6, 4, 1}, which sums to
// 16, the corners are 1, the centre is 36 and the whole kernel sums to 256, the scale it is used
// with.
std::array<float, 25> k5_outer(std::array<float, 5> r) {
    std::array<float, 25> k{};
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x) k[5 * y + x] = r[y] * r[x];
    return k;
}

// The operations of the sweep, chosen to reach different arithmetic forms and the edges of the
// parameters. An entry that SIMD refuses for all modes and sizes must also be named in
// declined_everywhere, or the sweep's last check fails.
std::vector<PipelineOp> filter_records() {
    std::vector<PipelineOp> ops;
    ops.push_back(PipelineOp::Filter3x3{.kernel = k3({1, 2, 1, 2, 4, 2, 1, 2, 1}), .scale = 16, .offset = 0});
    ops.push_back(PipelineOp::Filter3x3{.kernel = k3({-1, -1, -1, -1, 9, -1, -1, -1, -1}), .scale = 1, .offset = 0});
    // Fractional weights beside 1e6 and -1e6, which cancel: the small terms lose bits while the
    // large ones are in the sum, so adding in another order than the CPU can change the result.
    ops.push_back(PipelineOp::Filter3x3{.kernel = k3({0.3f, -2.5f, 0.125f, 1e6f, -1e6f, 7, 0, 1, 0}), .scale = 3.7f, .offset = 12.25f});
    // The one weight is off centre, so an interior pixel takes a neighbour's value, and a swapped
    // row or column would show.
    ops.push_back(PipelineOp::Filter3x3{.kernel = k3({0, 1, 0, 0, 0, 0, 0, 0, 0}), .scale = 1, .offset = 0});
    // With no weights just the offset is left. 254.6 lies between two byte values near the top of
    // the range, so the conversion to a byte decides the result.
    ops.push_back(PipelineOp::Filter3x3{.kernel = k3({}), .scale = 1, .offset = 254.6f});
    std::array<float, 25> ones{};
    ones.fill(1.0f);
    ops.push_back(PipelineOp::Filter5x5{.kernel = ones, .scale = 25, .offset = 0});
    ops.push_back(PipelineOp::Filter5x5{.kernel = k5_outer({1, 4, 6, 4, 1}), .scale = 256, .offset = 0});
    std::array<float, 25> general{};
    // Weight 12 becomes -7.5 + 3e7, beyond 2^24, where neighbouring floats are 2 apart. It is
    // stored as 29999992, and smaller products are rounded when added to its own.
    for (std::size_t i = 0; i < 25; ++i) general[i] = (i % 3 == 0 ? -1.5f : 0.75f) * static_cast<float>(i % 7) + (i == 12 ? 3e7f : 0.0f);
    ops.push_back(PipelineOp::Filter5x5{.kernel = general, .scale = -9.5f, .offset = -3.25f});
    // The literal rounds to the next float above 1, so the weights are no longer all equal,
    // although the kernel looks like the plain box above. It must still match the CPU's bytes.
    ones[7] = 1.0000001f;
    ops.push_back(PipelineOp::Filter5x5{.kernel = ones, .scale = 25, .offset = 0});
    // 1.0000000001 differs from 1 as a double but becomes exactly 1 as a float, and 1e39 is beyond
    // the float range. Factor 1.0 itself is the one that SIMD leaves to another operation.
    for (double f : {2.0, 0.0, 0.5, 1.5, -3.25, 1.0000000001, 1e39, 1.0})
        ops.push_back(PipelineOp::Sharpness{.factor = f});
    for (std::uint32_t s : {1u, 3u, 5u, 7u, 9u, 15u, 17u}) ops.push_back(PipelineOp::MedianFilter{.size = s});
    // 101 is wider than the largest side of the sweep, 65, so its window overhangs the image on
    // both sides at each pixel.
    for (std::uint32_t s : {1u, 3u, 4u, 9u, 11u, 101u}) {
        ops.push_back(PipelineOp::MaxFilter{.size = s});
        ops.push_back(PipelineOp::MinFilter{.size = s});
    }
    // Ranks count from 0, so a 3x3 window has ranks 0 to 8: 0 is the minimum, 4 the median, 8 the
    // maximum, and 9 lies past the end.
    for (std::uint32_t r : {0u, 1u, 4u, 8u, 9u}) ops.push_back(PipelineOp::RankFilter{.size = 3, .rank = r});
    for (std::uint32_t r : {0u, 12u, 24u}) ops.push_back(PipelineOp::RankFilter{.size = 5, .rank = r});
    // Rank 30 of 49 samples is neither an extreme nor the median, which would be 24.
    ops.push_back(PipelineOp::RankFilter{.size = 7, .rank = 30});
    // The last two radii probe the window width 2r + 1: for 2147483647 it is 4294967295, the
    // largest 32-bit value, and for 4294967295 it no longer fits in 32 bits.
    for (std::uint32_t r : {0u, 1u, 2u, 5u, 100u, 2147483647u, 4294967295u}) ops.push_back(PipelineOp::BoxBlur{.radius = r});
    // Covers unequal radii, a zero radius on one or both axes, several passes and none. 2147483520
    // is the largest float below 2^31, 3e9 lies above that bound, and from 16777216 on a float
    // cannot hold each odd integer.
    for (auto [x, y, p] : {std::tuple{1.5f, 1.5f, 1u}, {0.0f, 5.0f, 1u}, {1.0f, 1.0f, 2u}, {2.25f, 0.5f, 3u},
                           {0.0f, 0.0f, 1u}, {3.0f, 3.0f, 0u}, {3e9f, 2147483520.0f, 1u}, {16777216.0f, 1.0f, 2u}})
        ops.push_back(PipelineOp::BoxBlurXY{.radius_x = x, .radius_y = y, .passes = p});
    for (float s : {0.0f, -0.0f, 1.0f, 2.0f, -2.0f, 5.0f, 1.7f, 1e-30f}) ops.push_back(PipelineOp::GaussianBlur{.radius = s});
    return ops;
}

// Sharpness 1 (Duplicate's copy), median 17, even extremes, a rank past the window, zero passes,
// a vanishing sigma.
bool declined_everywhere(const PipelineOp& op) {
    // The comparison is made in double, so the factor 1.0000000001 of the list is not caught here
    // and must be admitted somewhere.
    if (const auto* s = op.get_if<PipelineOp::Sharpness>()) return s->factor == 1.0;
    // This describes the sizes in the list rather than a general limit: 17 is its one refused
    // median. A new size in filter_records may need a new condition here.
    if (const auto* m = op.get_if<PipelineOp::MedianFilter>()) return m->size == 17;
    if (const auto* m = op.get_if<PipelineOp::MaxFilter>()) return m->size % 2 == 0;
    if (const auto* m = op.get_if<PipelineOp::MinFilter>()) return m->size % 2 == 0;
    // The valid ranks end at size * size - 1, so for size 3 rank 8 passes and rank 9 is refused.
    if (const auto* r = op.get_if<PipelineOp::RankFilter>()) return r->rank >= r->size * r->size;
    if (const auto* b = op.get_if<PipelineOp::BoxBlurXY>()) return b->passes == 0;
    // Exact equality works because filter_records writes the same float literal.
    if (const auto* g = op.get_if<PipelineOp::GaussianBlur>()) return g->radius == 1e-30f;
    // Convolutions and plain box blurs, huge radii included, end here: SIMD must admit each of
    // them for at least one mode and size.
    return false;
}

// Every record over every mode and the odd sizes around the blocks, unpinned and pinned.
TEST(SimdFilters, MatchTheCpuOnEveryModeAndSize) {
    using cp::Backend;
    // Passed as the last argument of simd_diff_run, this code pins a run to SIMD. Without it the
    // planner chooses among the enabled back ends.
    const auto simd_code = static_cast<std::uint8_t>(Backend::Simd);
    // The index arithmetic below pairs each side with itself and with the one five places on,
    // wrapping round: 1 goes with 1 and 7, and 15 with 15 and 1.
    constexpr std::uint32_t SIDES[] = {1, 2, 3, 4, 5, 7, 15, 17, 31, 33, 65};
    for (const PipelineOp& op : filter_records()) {
        const std::vector<PipelineOp> ops{op};
        // Counted per operation over all modes and sizes, for the check after the loops.
        int admitted = 0;
        for (const SimdMode& m : zarvel::test::simd_modes())
            for (std::size_t i = 0; i < std::size(SIDES); ++i)
                for (std::size_t step : {0, 5}) {
                    // Every side as a width and as a height, twice each.
                    const std::uint32_t w = SIDES[i], h = SIDES[(i + step) % std::size(SIDES)];
                    // The heights stay below 131, so w * 131 + h gives each pair of sides its own
                    // seed.
                    const auto image = zarvel::test::simd_diff_image(m, w, h, w * 131 + h);
                    const std::string where = zarvel::test::simd_diff_label(m, w, h) + " " + std::string(cp::registry::variant_key(op));
                    const auto cpu = zarvel::test::simd_diff_run(cp::backends(), {Backend::Cpu}, ops, image, m.mode);
                    const auto both = zarvel::test::simd_diff_run(cp::backends(), {Backend::Cpu, Backend::Simd}, ops, image, m.mode);
                    const auto pinned = zarvel::test::simd_diff_run(cp::backends(), {Backend::Cpu, Backend::Simd}, ops, image,
                                                                    m.mode, simd_code);
                    // A CPU failure must also be a failure with SIMD enabled. Such a case has no
                    // bytes to compare, so it ends at the next line.
                    ASSERT_EQ(cpu.image.has_value(), both.image.has_value()) << where;
                    if (!cpu.image) continue;
                    ASSERT_TRUE(std::ranges::equal(cpu.image->as_bytes(), both.image->as_bytes())) << where;
                    // What the support rule declines must fail when pinned, with a SIMD error of
                    // the not-implemented kind. The unpinned run has already matched the CPU
                    // above, so a refusal costs the caller nothing but the faster path.
                    if (!zarvel::test::simd_admits_first(image, m, ops)) {
                        ASSERT_FALSE(pinned.image.has_value()) << where;
                        EXPECT_EQ(pinned.image.error().kind(), zarvel::error::VekErrorKind::NotImplementedError) << where;
                        EXPECT_TRUE(pinned.image.error().message().starts_with("SIMD ")) << where;
                        continue;
                    }
                    ++admitted;
                    ASSERT_TRUE(pinned.image.has_value()) << where << ": " << pinned.image.error().message();
                    EXPECT_EQ(pinned.actual, Backend::Simd) << where;
                    // Equal bytes alone would not show a silent fall back to the CPU. An admitted
                    // operation must really have run on SIMD, even when nothing pins it there.
                    EXPECT_EQ(both.actual, Backend::Simd) << where;
                    ASSERT_EQ(cpu.image->variant(), pinned.image->variant()) << where;
                    ASSERT_TRUE(std::ranges::equal(cpu.image->as_bytes(), pinned.image->as_bytes())) << where;
                }
        // Holds in both directions. An operation refused everywhere by mistake would pass the
        // loops through its CPU results and is caught here, as is one admitted although it is
        // listed as declined.
        EXPECT_EQ(admitted == 0, declined_everywhere(op)) << cp::registry::variant_key(op);
    }
}

// Packs each float into the four bytes of one pixel, as mode "F" stores its samples. The copy
// keeps the exact bits, so NaN and -0 survive, and v must hold w * h values.
DynamicImage f_image(std::uint32_t w, std::uint32_t h, const std::vector<float>& v) {
    Bytes b(v.size() * 4);
    std::memcpy(b.data(), v.data(), b.size());
    return image8(w, h, 4, b);
}

TEST(SimdFilters, FloatRanksKeepTheCpuOrderOfNanAndZeros) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // An ascending ramp, a uniform NaN image, and mixtures of NaN, infinities and zeros of both
    // signs, where the order of equal or unordered samples decides which bits come out.
    const std::vector<std::vector<float>> cases = {
        {1, 2, 3, 4, 5, 6, 7, 8, 9},
        {nan, nan, nan, nan, nan, nan, nan, nan, nan},
        {1, nan, 3, -0.0f, 0.0f, -inf, inf, 2, -0.0f},
        {0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f},
        {nan, 5, -inf, 3, nan, -0.0f, 7, 0.0f, inf},
    };
    for (const auto& v : cases) {
        const auto in = f_image(3, 3, v);
        for (std::uint32_t rank = 0; rank < 9; ++rank) {
            const PipelineOp op = PipelineOp::RankFilter{.size = 3, .rank = rank};
            const auto out = run_simd_adapter(op, in, "F");
            ASSERT_TRUE(out.image.has_value());
            // Bytes are compared instead of floats, because -0 == 0 would hide a wrong sign and
            // NaN != NaN would fail a correct result.
            EXPECT_EQ(bytes_of(*out.image), bytes_of(zarvel::test::run_cpu_executor(op, in, "F"))) << rank;
        }
    }
    // The median of 1..9 at the centre is 5; the 3x3 window there holds every sample.
    const auto med = run_simd_adapter(PipelineOp::MedianFilter{.size = 3}, f_image(3, 3, cases[0]), "F");
    float centre = 0;
    // Byte 16 is where pixel 4 starts, the centre of the 3x3 image at four bytes a pixel.
    std::memcpy(&centre, bytes_of(*med.image).data() + 16, 4);
    EXPECT_EQ(centre, 5.0f);
    EXPECT_EQ(med.record.path, "vector");
    // Three rows of three floats, one block a row.
    EXPECT_EQ(med.record.vector_block_count, 3u);
    // A uniform image comes back unchanged even when its value is NaN, so the test for uniformity
    // cannot rest on float equality, which NaN fails against itself.
    const auto same = run_simd_adapter(PipelineOp::MedianFilter{.size = 3}, f_image(3, 3, cases[1]), "F");
    EXPECT_EQ(same.record.path, "native-identity");
    EXPECT_EQ(bytes_of(*same.image), bytes_of(f_image(3, 3, cases[1])));
    // Both are refused for their size: rank 0 is valid among the 16 samples of a 4x4 window. The
    // two operations share one name in the message.
    for (const PipelineOp& op : {PipelineOp{PipelineOp::MedianFilter{.size = 11}}, PipelineOp{PipelineOp::RankFilter{.size = 4, .rank = 0}}})
        EXPECT_EQ(run_simd_adapter(op, f_image(3, 3, cases[0]), "F").image.error().message(),
                  std::string("SIMD MedianFilter/RankFilter") + REFUSED_TAIL);
}

// Spreads a weighted sum S over the window's samples (largest weight first), so that
// sum(weight[i] * sample[i]) == S; the weights' last entries must be 1.
Bytes spread(std::uint32_t total, const std::vector<std::uint32_t>& weight) {
    std::vector<std::size_t> order(weight.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Large weights go first, so that what they leave over can be made up by the smaller ones. The
    // weights must not be 0, as the loop divides by them.
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return weight[a] > weight[b]; });
    Bytes out(weight.size());
    for (std::size_t i : order) {
        // Takes as much as fits in a byte. With the sharpness weights and a total of 1280, the
        // centre gets min(255, 1280 / 5) = 255, which leaves 5, and the first sample of weight 1
        // takes that 5.
        const std::uint32_t v = std::min<std::uint32_t>(255, total / weight[i]);
        out[i] = static_cast<std::uint8_t>(v);
        total -= v * weight[i];
    }
    // Nothing may be left over, which also requires that the total is at most 255 times the sum of
    // the weights.
    EXPECT_EQ(total, 0u);
    return out;
}

// The integer division forms, over every sum they meet: sharpness smoothing by 13 (factor 0
// gives the smooth value), the 5x5 box by 25, the binomials by 256 and 16 with rounding.
TEST(SimdFilters, IntegerDivisionsEveryWindowSum) {
    // Returns the first band of the middle pixel, whose window lies wholly inside the image: pixel
    // 9 / 2 = 4 for side 3 and 25 / 2 = 12 for side 5. The side must be odd and the operation one
    // that SIMD admits.
    const auto centre = [](const PipelineOp& op, std::uint32_t side, std::uint8_t channels, const Bytes& px,
                           std::string_view mode) {
        const auto out = run_simd_adapter(op, image8(side, side, channels, px), mode);
        return bytes_of(*out.image)[(side * side / 2) * channels];
    };
    const std::vector<std::uint32_t> sharp_w = {1, 1, 1, 1, 5, 1, 1, 1, 1};
    // (2s + 13) / 26 is s / 13 rounded to nearest: 6 gives 25 / 26 = 0 and 7 gives 27 / 26 = 1. As
    // 13 is odd, no sum falls on a half.
    for (std::uint32_t s = 0; s <= 13 * 255; ++s)
        ASSERT_EQ(centre(PipelineOp::Sharpness{.factor = 0.0}, 3, 1, spread(s, sharp_w), "L"), (2 * s + 13) / 26) << s;
    std::array<float, 25> ones{};
    ones.fill(1.0f);
    const std::vector<std::uint32_t> box_w(25, 1);
    // Adding 12 before dividing by 25 rounds to nearest: a sum of 12 gives 0 and 13 gives 1. The
    // largest sum is 25 * 255 = 6375.
    for (std::uint32_t s = 0; s <= 25 * 255; ++s)
        ASSERT_EQ(centre(PipelineOp::Filter5x5{.kernel = ones, .scale = 25, .offset = 0}, 5, 1, spread(s, box_w), "L"),
                  (s + 12) / 25) << s;
    const std::array<float, 25> b5 = k5_outer({1, 4, 6, 4, 1});
    const std::vector<std::uint32_t> b5_w(b5.begin(), b5.end());
    // Here halves do occur and go up: 127 gives 0 and 128 gives 1.
    for (std::uint32_t s = 0; s <= 256 * 255; ++s)
        ASSERT_EQ(centre(PipelineOp::Filter5x5{.kernel = b5, .scale = 256, .offset = 0}, 5, 1, spread(s, b5_w), "L"),
                  (s + 128) >> 8) << s;
    // The "LA" binomial 3x3: both bands of the window carry the same sum.
    const std::vector<std::uint32_t> b3_w = {1, 2, 1, 2, 4, 2, 1, 2, 1};
    for (std::uint32_t s = 0; s <= 16 * 255; ++s) {
        const Bytes one = spread(s, b3_w);
        Bytes two(18);
        // Interleaves the window with itself, so pixel i fills bytes 2i and 2i + 1, and centre
        // reads byte 8.
        for (std::size_t i = 0; i < 9; ++i) two[2 * i] = two[2 * i + 1] = one[i];
        ASSERT_EQ(centre(PipelineOp::Filter3x3{.kernel = k3({1, 2, 1, 2, 4, 2, 1, 2, 1}), .scale = 16, .offset = 0}, 3, 2, two,
                         "LA"),
                  (s + 8) >> 4) << s;
    }
}

// One row of the telemetry table: an operation with its input, then the path, block count and tail
// count that its record must show.
struct CountCase {
    const char* name;
    PipelineOp op;
    DynamicImage image;
    std::optional<std::string_view> mode;
    std::string path;
    std::uint64_t blocks, tail;
};

TEST(SimdFilters, TelemetryFollowsThePathsBlocks) {
    // A value of 0 means random content, not a black image, so the all-zero case in the table
    // builds its image itself.
    const auto l = [](std::uint32_t w, std::uint32_t h, std::uint8_t v = 0) {
        return v ? image8(w, h, 1, Bytes(std::size_t{w} * h, v)) : zarvel::test::random_image8(V::ImageLuma8, w, h, w + h);
    };
    const auto rnd = [](V v, std::uint32_t w, std::uint32_t h) { return zarvel::test::random_image8(v, w, h, 3 * w + h); };
    const PipelineOp binomial3 = PipelineOp::Filter3x3{.kernel = k3({1, 2, 1, 2, 4, 2, 1, 2, 1}), .scale = 16, .offset = 0};
    const PipelineOp sharpen = PipelineOp::Filter3x3{.kernel = k3({0, -1, 0, -1, 5, -1, 0, -1, 0}), .scale = 1, .offset = 0};
    std::array<float, 25> ones{};
    ones.fill(1.0f);
    const PipelineOp box5 = PipelineOp::Filter5x5{.kernel = ones, .scale = 25, .offset = 0};
    // The weights of box5 with a scale of 24, so the result is no longer the mean of the window.
    const PipelineOp general5 = PipelineOp::Filter5x5{.kernel = ones, .scale = 24, .offset = 0};
    // For "native-copy" the counts follow from the byte total n: n / 16 rounded up, and n % 16 as
    // the tail. 37 bytes give 3 and 5, 200 give 13 and 8, and 60000 give 3750 and 0. An image
    // narrower or lower than the kernel is such a copy, as it has no interior. In the sharpness
    // rows the tail is the border in bytes: 3x5 RGBX has 12 border pixels of 4 bytes, so 48.
    const std::vector<CountCase> cases = {
        {"37-byte identity copy", sharpen, l(37, 1), "L", "native-copy", 3, 5},
        {"2x100 identity", sharpen, l(2, 100), "L", "native-copy", 13, 8},
        {"uniform 64x64 doubled", PipelineOp::Filter3x3{.kernel = k3({0, 0, 0, 0, 2}), .scale = 1, .offset = 0}, l(64, 64, 10), "L",
         "scalar-control", 0, 0},
        {"uniform 64x64 kept", PipelineOp::Filter3x3{.kernel = k3({0, 0, 0, 0, 1}), .scale = 1, .offset = 0}, l(64, 64, 10), "L",
         "native-copy", 256, 0},
        {"uniform 65x64", PipelineOp::Filter3x3{.kernel = k3({0, 0, 0, 0, 2}), .scale = 1, .offset = 0}, l(65, 64, 10), "L",
         "vector", 62 * 8, 0},
        {"LA binomial 17x5", binomial3, rnd(V::ImageLumaA8, 17, 5), "LA", "vector", 3, 42},
        {"PA binomial 17x5", binomial3, rnd(V::ImageLumaA8, 17, 5), "PA", "vector", 3 * 4, 0},
        {"I 5x4", sharpen, rnd(V::ImageRgba8, 5, 4), "I", "vector", 0, 6},
        {"RGB 3x3", sharpen, rnd(V::ImageRgb8, 3, 3), "RGB", "vector", 1, 0},
        {"5x5 box width 5", box5, l(5, 9), "L", "vector", 0, 5},
        {"5x5 box width 12", box5, l(12, 9), "L", "vector", 5, 0},
        {"5x5 I width 13", general5, rnd(V::ImageRgba8, 13, 7), "I", "vector", 6, 0},
        {"5x5 RGBA width 9", general5, rnd(V::ImageRgba8, 9, 6), "RGBA", "vector", 6, 0},
        {"5x5 4x1000 identity", box5, l(4, 1000), "L", "native-copy", 250, 0},
        {"sharpness 3x3 L", PipelineOp::Sharpness{.factor = 2.0}, l(3, 3), "L", "vector", 1, 8},
        {"sharpness 3x5 RGBX", PipelineOp::Sharpness{.factor = 2.0}, rnd(V::ImageRgba8, 3, 5), "RGBX", "vector", 3, 48},
        {"median 3 RGB 17 wide", PipelineOp::MedianFilter{.size = 3}, rnd(V::ImageRgb8, 17, 4), "RGB", "vector", 3 * 4 * 2, 0},
        {"max 3 L 17 wide", PipelineOp::MaxFilter{.size = 3}, l(17, 4), "L", "vector", 2 * 4 * 2, 0},
        {"median of one pixel", PipelineOp::MedianFilter{.size = 3}, l(1, 1), "L", "native-copy", 1, 1},
        {"box 1 L", PipelineOp::BoxBlur{.radius = 1}, l(20, 3), "L", "vector", 18, 0},
        {"box 1.5 RGBA", PipelineOp::BoxBlurXY{.radius_x = 1.5f, .radius_y = 1.5f, .passes = 1}, rnd(V::ImageRgba8, 10, 3), "RGBA",
         "vector", 12, 18},
        {"box 1 RGB", PipelineOp::BoxBlur{.radius = 1}, rnd(V::ImageRgb8, 10, 3), "RGB", "vector", 9, 42},
        {"box 5 RGB", PipelineOp::BoxBlur{.radius = 5}, rnd(V::ImageRgb8, 20, 7), "RGB", "vector", 81, 0},
        {"box uniform", PipelineOp::BoxBlur{.radius = 5}, l(10, 10, 7), "L", "native-copy", 7, 4},
        {"gaussian LA", PipelineOp::GaussianBlur{.radius = 2.0f}, rnd(V::ImageLumaA8, 13, 4), "LA", "vector", 36, 60},
        {"max of zeros", PipelineOp::MaxFilter{.size = 5}, image8(300, 200, 1, Bytes(60000, 0)), "L", "native-copy", 3750, 0},
    };
    for (const CountCase& c : cases) {
        const auto out = run_simd_adapter(c.op, c.image, c.mode);
        ASSERT_TRUE(out.image.has_value()) << c.name << ": " << out.image.error().message();
        // The bytes are checked before the counts, so the expected telemetry belongs to a correct
        // result.
        EXPECT_EQ(bytes_of(*out.image), bytes_of(zarvel::test::run_cpu_executor(c.op, c.image, c.mode))) << c.name;
        EXPECT_EQ(out.record.path, c.path) << c.name;
        EXPECT_EQ(out.record.vector_block_count, c.blocks) << c.name;
        EXPECT_EQ(out.record.scalar_tail_count, c.tail) << c.name;
    }
}

TEST(SimdFilters, ValuesAndDeclinedCases) {
    // A uniform "L" image of 10 doubled: interior 20, border 10.
    const auto doubled = run_simd_adapter(PipelineOp::Filter3x3{.kernel = k3({0, 0, 0, 0, 2}), .scale = 1, .offset = 0},
                                          image8(64, 64, 1, Bytes(4096, 10)), "L");
    EXPECT_EQ(bytes_of(*doubled.image)[0], 10);
    // Byte 65 is row 1, column 1 of the 64-wide image, the first pixel with a full 3x3 window.
    // Byte 0 is a corner and keeps its 10.
    EXPECT_EQ(bytes_of(*doubled.image)[65], 20);
    // A centre of 255 among zeros sharpened twice over: 255.
    Bytes spot(9, 0);
    // The smoothed centre is 5 * 255 / 13, about 98. Moving away from it by factor 2 gives 98 + 2
    // * (255 - 98) = 412, which must clamp to 255 and not wrap.
    spot[4] = 255;
    EXPECT_EQ(bytes_of(*run_simd_adapter(PipelineOp::Sharpness{.factor = 2.0}, image8(3, 3, 1, spot), "L").image)[4], 255);
    // A factor beyond single precision keeps the edges, as the CPU does.
    Bytes ramp(16);
    for (std::size_t i = 0; i < 16; ++i) ramp[i] = static_cast<std::uint8_t>(i * 15);
    const auto far = bytes_of(*run_simd_adapter(PipelineOp::Sharpness{.factor = 1e39}, image8(4, 4, 1, ramp), "L").image);
    // These twelve indices are the border of the 4x4 image. The interior pixels 5, 6, 9 and 10 are
    // left out of this check.
    for (std::size_t i : {0, 1, 2, 3, 4, 7, 8, 11, 12, 13, 14, 15}) EXPECT_EQ(far[i], ramp[i]) << i;
    // Maximum 101 on 20 x 20: the image's maximum everywhere.
    const auto img = zarvel::test::random_image8(V::ImageLuma8, 20, 20, 9);
    const Bytes samples = bytes_of(img);
    const auto top = *std::ranges::max_element(samples);
    // A window of 101 reaches 50 pixels each way, so from any pixel of a 20x20 image it covers the
    // whole image.
    for (std::uint8_t b : bytes_of(*run_simd_adapter(PipelineOp::MaxFilter{.size = 101}, img, "L").image)) ASSERT_EQ(b, top);
    // Declined: Sharpness of factor 1 (Duplicate's copy), median 17, an even maximum, "I" sharpness,
    // "F" convolution, zero passes, a vanishing Gaussian.
    const auto rgba = zarvel::test::random_image8(V::ImageRgba8, 9, 9, 2);
    const std::vector<std::tuple<PipelineOp, DynamicImage, std::optional<std::string_view>>> refused = {
        {PipelineOp::Sharpness{.factor = 1.0}, img, "L"},
        {PipelineOp::Sharpness{.factor = 2.0}, rgba, "RGBa"},
        {PipelineOp::Sharpness{.factor = 2.0}, rgba, "I"},
        {PipelineOp::MedianFilter{.size = 17}, img, "L"},
        {PipelineOp::MaxFilter{.size = 4}, img, "L"},
        {PipelineOp::Filter3x3{.kernel = k3({1}), .scale = 1, .offset = 0}, rgba, "F"},
        {PipelineOp::BoxBlurXY{.radius_x = 1, .radius_y = 1, .passes = 0}, img, "L"},
        {PipelineOp::GaussianBlur{.radius = 1e-30f}, img, "L"},
    };
    for (const auto& [op, in, mode] : refused) {
        const auto out = run_simd_adapter(op, in, mode);
        ASSERT_FALSE(out.image.has_value()) << cp::registry::variant_key(op);
        // The operation's name stands between the checked start and end of the message, so one
        // pair of checks serves all the rows.
        EXPECT_TRUE(out.image.error().message().starts_with("SIMD ")) << out.image.error().message();
        EXPECT_TRUE(out.image.error().message().ends_with(REFUSED_TAIL));
        // The support query must agree with the adapter. If it said yes here, work could be sent
        // to SIMD only to fail.
        EXPECT_FALSE(cp::pool_simd::ops::adapters::simd_supports_for_image(in, op, mode).value());
    }
    // Gaussian: sigma 0 is a copy, a negative sigma blurs like its magnitude.
    const auto zero = run_simd_adapter(PipelineOp::GaussianBlur{.radius = -0.0f}, img, "L");
    // -0.0 must count as zero and take the copy path, like a sigma of 0.
    EXPECT_EQ(zero.record.path, "native-copy");
    EXPECT_EQ(bytes_of(*zero.image), bytes_of(img));
    EXPECT_EQ(bytes_of(*run_simd_adapter(PipelineOp::GaussianBlur{.radius = -2.0f}, img, "L").image),
              bytes_of(*run_simd_adapter(PipelineOp::GaussianBlur{.radius = 2.0f}, img, "L").image));
    // Unlabelled LumaA8 with a radius-one box gives the "LA" bytes.
    const auto la = zarvel::test::random_image8(V::ImageLumaA8, 13, 11, 4);
    // With no mode given, the storage type alone must select the same handling of the two bands as
    // the "LA" label, for a fractional sigma too.
    EXPECT_EQ(bytes_of(*run_simd_adapter(PipelineOp::GaussianBlur{.radius = 1.7f}, la, std::nullopt).image),
              bytes_of(*run_simd_adapter(PipelineOp::GaussianBlur{.radius = 1.7f}, la, "LA").image));
}

}  // namespace simd_filters_test
