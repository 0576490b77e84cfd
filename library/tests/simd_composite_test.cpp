// The SIMD compositing adapters against the CPU back end: every layout pinned, the byte
// tables of each rule, the worked values and the block counts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/pool_simd/ops/kernels.hpp"
#include "compute/registry.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "simd_diff.hpp"

namespace {

using zarvel::pipeline::PipelineOp;
using zarvel::raster::dynamic::DynamicImage;
using zarvel::test::bytes_of;
using zarvel::test::image8;
using zarvel::test::SimdMode;
using Bytes = std::vector<std::uint8_t>;
using V = zarvel::raster::dynamic::DynamicVariant;

constexpr std::string_view UNSUPPORTED = " is unsupported for the validated image layout/parameters";

zarvel::pipeline::SharedImage shared(DynamicImage px, std::optional<std::string_view> mode) {
    return std::make_shared<const zarvel::image::Image>(zarvel::image::Image::from_dynamic(
        std::move(px), mode ? std::optional<std::string>(std::string(*mode)) : std::nullopt));
}

// A second operand like the image under test: same layout and size, other samples.
zarvel::pipeline::SharedImage partner(std::uint32_t w, std::uint32_t h, const SimdMode& m, std::uint32_t seed = 77) {
    return shared(zarvel::test::simd_diff_image(m, w, h, seed), m.mode);
}

// Two 256 x 256 images of `c` channels holding every byte pair (a, b) once per channel.
std::pair<DynamicImage, DynamicImage> all_pairs(std::size_t c) {
    Bytes x(65'536 * c), y(65'536 * c);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const std::size_t p = i / c;
        x[i] = static_cast<std::uint8_t>(p >> 8), y[i] = static_cast<std::uint8_t>(p + 37 * (i % c));
    }
    return {image8(256, 256, c, std::move(x)), image8(256, 256, c, std::move(y))};
}

std::string refused(std::string_view key) { return "SIMD " + std::string(key) + std::string(UNSUPPORTED); }

// ---- BlendModule ----

TEST(SimdBlendModule, PinnedMatchesTheCpuOnEveryLayout) {
    for (double alpha : {0.5, 0.0, 1.0, 2.0, -1.0, 1.0 / 3.0, 0.7071, 1e300, std::numeric_limits<double>::infinity()}) {
        const zarvel::test::SimdOpsFor ops = [alpha](std::uint32_t w, std::uint32_t h, const SimdMode& m) {
            return std::vector<PipelineOp>{PipelineOp::BlendModule{.alpha = alpha, .image = partner(w, h, m)}};
        };
        zarvel::test::expect_simd_matches_cpu(ops, &zarvel::test::simd_admits_first);
        zarvel::test::expect_simd_pinned_matches_cpu(ops, &zarvel::test::simd_admits_first);
    }
}

TEST(SimdBlendModule, EveryBytePairAtEveryFactor) {
    for (std::size_t c : {1, 3, 4}) {
        const auto [a, b] = all_pairs(c);
        const auto second = shared(b, std::nullopt);
        for (double alpha : {0.5, 0.25, 1.0 / 3.0, 2.0 / 3.0, 0.1, 0.9, 1.5, -0.5, 3.7, 1e-8, -1e30}) {
            const PipelineOp op = PipelineOp::BlendModule{.alpha = alpha, .image = second};
            const auto out = zarvel::test::run_simd_adapter(op, a, std::nullopt);
            ASSERT_TRUE(out.image.has_value()) << alpha;
            EXPECT_EQ(bytes_of(*out.image), bytes_of(zarvel::test::run_cpu_executor(op, a, std::nullopt))) << c << " " << alpha;
            EXPECT_EQ(out.record.vector_block_count, 65'536u * c / 16);
        }
    }
}

TEST(SimdBlendModule, WorkedValuesBlocksAndRefusals) {
    const auto one = [](double alpha, std::uint8_t a, std::uint8_t b) {
        const auto x = image8(8, 1, 1, Bytes(8, a));
        const PipelineOp op = PipelineOp::BlendModule{.alpha = alpha, .image = shared(image8(8, 1, 1, Bytes(8, b)), "L")};
        return bytes_of(*zarvel::test::run_simd_adapter(op, x, "L").image)[0];
    };
    EXPECT_EQ(one(0.5, 10, 21), 15);
    EXPECT_EQ(one(2.0, 100, 200), 255);
    EXPECT_EQ(one(-1.0, 100, 200), 0);
    struct Case {
        std::uint32_t w, h;
        std::size_t c;
        std::uint64_t blocks, tail;
    };
    for (const Case& k : {Case{3, 2, 3, 1, 2}, Case{2, 2, 3, 1, 0}, Case{4, 5, 1, 1, 4}, Case{5, 5, 1, 2, 0}, Case{0, 0, 3, 0, 0}}) {
        const auto a = image8(k.w, k.h, k.c, Bytes(std::size_t{k.w} * k.h * k.c, 3));
        const PipelineOp op = PipelineOp::BlendModule{
            .alpha = 0.25, .image = shared(image8(k.w, k.h, k.c, Bytes(std::size_t{k.w} * k.h * k.c, 200)), std::nullopt)};
        const auto out = zarvel::test::run_simd_adapter(op, a, std::nullopt);
        ASSERT_TRUE(out.image.has_value()) << k.w << "x" << k.h;
        EXPECT_EQ(bytes_of(*out.image), bytes_of(zarvel::test::run_cpu_executor(op, a, std::nullopt)));
        if (k.w == 0) {
            EXPECT_EQ(out.record.path, "native-copy");
            continue;
        }
        EXPECT_EQ(out.record.vector_block_count, k.blocks) << k.w << "x" << k.h;
        EXPECT_EQ(out.record.scalar_tail_count, k.tail) << k.w << "x" << k.h;
    }
    const auto l2 = image8(1, 2, 1, Bytes{1, 2});
    const PipelineOp tiny = PipelineOp::BlendModule{.alpha = 0.5, .image = shared(l2, "L")};
    EXPECT_EQ(zarvel::test::run_simd_adapter(tiny, l2, "L").image.error().message(), refused("BlendModule"));
    const auto rgb = image8(3, 3, 3, Bytes(27, 1));
    const PipelineOp huge = PipelineOp::BlendModule{.alpha = 1e300, .image = shared(rgb, "RGB")};
    EXPECT_EQ(zarvel::test::run_simd_adapter(huge, rgb, "RGB").image.error().message(), refused("BlendModule"));
    // A second image of another channel count, or a label of another one, goes to the CPU.
    const PipelineOp other = PipelineOp::BlendModule{.alpha = 0.5, .image = shared(image8(9, 1, 3, Bytes(27, 1)), "RGB")};
    EXPECT_EQ(zarvel::test::run_simd_adapter(other, image8(27, 1, 1, Bytes(27, 1)), "L").image.error().message(),
              refused("BlendModule"));
    EXPECT_EQ(zarvel::test::run_simd_adapter(huge, rgb, "LAB").image.error().message(), refused("BlendModule"));
}

// ---- AlphaComposite ----

TEST(SimdAlphaComposite, PinnedMatchesTheCpuOnEveryLayout) {
    const zarvel::test::SimdOpsFor ops = [](std::uint32_t w, std::uint32_t h, const SimdMode& m) {
        return std::vector<PipelineOp>{PipelineOp::AlphaComposite{.image = partner(w, h, m)}};
    };
    zarvel::test::expect_simd_matches_cpu(ops, &zarvel::test::simd_admits_first);
    zarvel::test::expect_simd_pinned_matches_cpu(ops, &zarvel::test::simd_admits_first);
}

TEST(SimdAlphaComposite, EveryAlphaPairOnBothLayouts) {
    // Source alpha by row, destination alpha by column, colours spread over the bytes.
    for (std::size_t c : {4, 2}) {
        Bytes src(65'536 * c), dst(65'536 * c);
        for (std::size_t p = 0; p < 65'536; ++p)
            for (std::size_t k = 0; k + 1 < c; ++k) {
                src[p * c + k] = static_cast<std::uint8_t>(p * 7 + k * 91 + (p >> 9));
                dst[p * c + k] = static_cast<std::uint8_t>(p * 13 + k * 29 + (p >> 11));
            }
        for (std::size_t p = 0; p < 65'536; ++p) src[p * c + c - 1] = static_cast<std::uint8_t>(p >> 8), dst[p * c + c - 1] = static_cast<std::uint8_t>(p);
        const auto d = image8(256, 256, c, dst);
        const PipelineOp op = PipelineOp::AlphaComposite{.image = shared(image8(256, 256, c, src), std::nullopt)};
        const auto out = zarvel::test::run_simd_adapter(op, d, std::nullopt);
        ASSERT_TRUE(out.image.has_value());
        EXPECT_EQ(bytes_of(*out.image), bytes_of(zarvel::test::run_cpu_executor(op, d, std::nullopt))) << c;
        EXPECT_EQ(out.record.path, "vector");
        EXPECT_EQ(out.record.vector_block_count, 8192u);
        EXPECT_EQ(out.record.scalar_tail_count, 0u);
    }
}

TEST(SimdAlphaComposite, WorkedValuesCountsAndRefusals) {
    // (200, 128) over (100, 255) and a transparent source over a transparent destination.
    Bytes dst(9 * 4, 0), src(9 * 4, 0);
    for (std::size_t p = 0; p < 9; ++p) dst[4 * p] = 100, dst[4 * p + 3] = 255, src[4 * p] = 200, src[4 * p + 3] = 128;
    dst[4 * 8 + 0] = 33, dst[4 * 8 + 3] = 0, src[4 * 8 + 3] = 0;
    const PipelineOp op = PipelineOp::AlphaComposite{.image = shared(image8(9, 1, 4, src), "RGBA")};
    const auto out = zarvel::test::run_simd_adapter(op, image8(9, 1, 4, dst), "RGBA");
    ASSERT_TRUE(out.image.has_value());
    const Bytes got = bytes_of(*out.image);
    EXPECT_EQ((Bytes{got[0], got[3]}), (Bytes{150, 255}));
    EXPECT_EQ((Bytes{got[32], got[35]}), (Bytes{33, 0}));
    EXPECT_EQ(out.record.vector_block_count, 1u);
    EXPECT_EQ(out.record.scalar_tail_count, 1u);
    const auto empty = image8(0, 0, 4, Bytes{});
    const auto none = zarvel::test::run_simd_adapter(PipelineOp::AlphaComposite{.image = shared(empty, "RGBA")}, empty, "RGBA");
    ASSERT_TRUE(none.image.has_value());
    EXPECT_EQ(none.image->width(), 0u);
    EXPECT_EQ(none.record.path, "scalar-control");
    const auto small = image8(1, 5, 4, Bytes(20, 9));
    EXPECT_EQ(zarvel::test::run_simd_adapter(PipelineOp::AlphaComposite{.image = shared(small, "RGBA")}, small, "RGBA")
                  .image.error().message(),
              refused("AlphaComposite"));
    const auto big = image8(3, 3, 4, Bytes(36, 9));
    for (const auto& [label, other, placement] :
         {std::tuple<std::string_view, std::string_view, zarvel::pipeline::Placement>{"RGBa", "RGBA", {}},
          {"RGBA", "RGBX", {}}, {"RGBA", "RGBA", {0, 1, 0, 0}}}) {
        const PipelineOp refused_op = PipelineOp::AlphaComposite{.placement = placement, .image = shared(big, other)};
        EXPECT_EQ(zarvel::test::run_simd_adapter(refused_op, big, label).image.error().message(), refused("AlphaComposite"))
            << label << " " << other;
    }
}

}  // namespace
