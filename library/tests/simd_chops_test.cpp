// The SIMD channel operations against the CPU back end: every operand pair, the
// single-precision Add and Subtract, the operand checks and the block counts.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/pool_simd/ops/kernels.hpp"
#include "compute/registry.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "simd_diff.hpp"

namespace simd_chops_test {

namespace cp = zarvel::compute;
namespace ad = zarvel::compute::pool_simd::ops::adapters;
using zarvel::pipeline::PipelineOp;
using zarvel::raster::dynamic::DynamicImage;
using zarvel::test::bytes_of;
using zarvel::test::image8;
using zarvel::test::SimdMode;
using Bytes = std::vector<std::uint8_t>;
using V = zarvel::raster::dynamic::DynamicVariant;

using zarvel::test::simd_shared_image;
constexpr auto shared = &simd_shared_image;

// The record of kind `kind` with `second` as its operand (Add and Subtract with the given parameters).
PipelineOp chops_op(std::string_view kind, zarvel::pipeline::SharedImage second, double scale = 1.0, double offset = 0.0) {
    // Scale and offset reach only Add and Subtract; the other kinds ignore them. Both branches
    // must come before the macro ones, which set nothing but the operand.
    if (kind == "Add") return PipelineOp::Add{.scale = scale, .offset = offset, .image = second};
    if (kind == "Subtract") return PipelineOp::Subtract{.scale = scale, .offset = offset, .image = second};
// The macro turns its argument into both the compared string and the record type, so the two can't
// drift apart. A name matching none of them falls through to the exception.
#define ZV_KIND(K) \
    if (kind == #K) return PipelineOp::K{.image = second};
    ZV_KIND(Multiply) ZV_KIND(Screen) ZV_KIND(Darker) ZV_KIND(Lighter) ZV_KIND(Difference) ZV_KIND(Overlay)
    ZV_KIND(HardLight) ZV_KIND(SoftLight) ZV_KIND(AddModulo) ZV_KIND(SubtractModulo) ZV_KIND(LogicalAnd)
    ZV_KIND(LogicalOr) ZV_KIND(LogicalXor)
#undef ZV_KIND
    throw std::invalid_argument("not a channel operation");
}

// Each name has to be one that chops_op knows, or building the operation throws.
constexpr std::string_view KINDS[] = {"Add", "Subtract", "Multiply", "Screen", "Darker", "Lighter", "Difference", "Overlay",
                                      "HardLight", "SoftLight", "AddModulo", "SubtractModulo", "LogicalAnd", "LogicalOr",
                                      "LogicalXor"};


// Two 256 x 256 "L" images holding every pair (a, b) once: a = row, b = column.
struct AllPairs {
    DynamicImage a, b;
    AllPairs() {
        Bytes x(65'536), y(65'536);
        // The high byte of the index is the row and the low byte the column: index 0x1234 gives a
        // = 0x12 and b = 0x34.
        for (std::size_t i = 0; i < 65'536; ++i) x[i] = static_cast<std::uint8_t>(i >> 8), y[i] = static_cast<std::uint8_t>(i);
        a = image8(256, 256, 1, std::move(x));
        b = image8(256, 256, 1, std::move(y));
    }
};

TEST(SimdChops, EveryPairEqualsTheCpu) {
    const AllPairs p;
    for (std::string_view kind : KINDS) {
        const PipelineOp op = chops_op(kind, shared(p.b, "L"));
        const auto simd = zarvel::test::run_simd_adapter(op, p.a, "L");
        ASSERT_TRUE(simd.image.has_value()) << kind;
        EXPECT_EQ(bytes_of(*simd.image), bytes_of(zarvel::test::run_cpu_executor(op, p.a, "L"))) << kind;
        // 65,536 bytes in blocks of sixteen are 4096, with no remainder to hide a fault in the
        // block loop.
        EXPECT_EQ(simd.record.vector_block_count, 4096u) << kind;
        EXPECT_EQ(simd.record.path, "vector") << kind;
    }
    // Covers ordinary scaling, a fractional offset, division by zero, a negative scale and an
    // offset large enough to push each result past 255.
    for (const auto& [scale, offset] : {std::pair{2.0, 0.0}, {1.0, 128.0}, {0.5, -3.25}, {0.0, 0.0}, {-1.5, 7.0}, {3.0, 1e9}}) {
        for (std::string_view kind : {"Add", "Subtract"}) {
            const PipelineOp op = chops_op(kind, shared(p.b, "L"), scale, offset);
            const auto simd = zarvel::test::run_simd_adapter(op, p.a, "L");
            ASSERT_TRUE(simd.image.has_value()) << kind << scale;
            EXPECT_EQ(bytes_of(*simd.image), bytes_of(zarvel::test::run_cpu_executor(op, p.a, "L"))) << kind << " " << scale << " " << offset;
            // The scaled form works through eight pixels per block, row by row: 32 blocks in each
            // of 256 rows, twice the count of the unscaled form.
            EXPECT_EQ(simd.record.vector_block_count, 256u / 8 * 256) << kind;
        }
    }
}

TEST(SimdChops, NamedValues) {
    struct Case {
        std::string_view kind;
        std::uint8_t a, b, out;
        // Only the Add and Subtract rows of the table override these; the defaults leave the sum
        // or difference unscaled.
        double scale = 1.0, offset = 0.0;
    };
    // Some rows traced: Add of 1 and 2 at scale 2 is 1.5, cut to 1; Subtract of 10 and 20 with
    // offset 128 is 118; AddModulo of 200 and 100 is 300 - 256 = 44. The logical kinds treat any
    // nonzero byte as true and give 0 or 255. At scale 0, Add of 0 and 0 must give 0, but 0 and 1
    // must give 255.
    const Case cases[] = {
        {"Multiply", 255, 255, 255}, {"Multiply", 128, 128, 64},   {"Screen", 0, 0, 0},         {"Screen", 128, 128, 192},
        {"Overlay", 127, 255, 255},  {"Overlay", 128, 0, 0},       {"Overlay", 200, 100, 188},  {"Overlay", 64, 64, 32},
        {"HardLight", 255, 127, 255}, {"HardLight", 0, 128, 0},    {"HardLight", 100, 200, 188}, {"SoftLight", 255, 255, 255},
        {"SoftLight", 128, 128, 127}, {"SoftLight", 255, 0, 255},  {"SoftLight", 100, 50, 62},  {"Difference", 10, 250, 240},
        {"SubtractModulo", 0, 1, 255}, {"AddModulo", 200, 100, 44}, {"LogicalXor", 0, 7, 255},   {"LogicalXor", 7, 9, 0},
        {"LogicalAnd", 1, 255, 255}, {"Add", 255, 255, 255, 2.0},  {"Add", 1, 2, 1, 2.0},       {"Subtract", 10, 20, 118, 1.0, 128.0},
        {"Add", 100, 30, 255, 0.5},  {"Add", 0, 0, 0, 0.0},        {"Add", 0, 1, 255, 0.0},
    };
    for (const Case& c : cases) {
        // Eight pixels, so the single-precision rows are long enough.
        const auto op = chops_op(c.kind, shared(image8(8, 1, 1, Bytes(8, c.b)), "L"), c.scale, c.offset);
        const auto out = zarvel::test::run_simd_adapter(op, image8(8, 1, 1, Bytes(8, c.a)), "L");
        ASSERT_TRUE(out.image.has_value()) << c.kind;
        // Reads the last of the eight equal pixels, so the end of the block is checked rather than
        // its start.
        EXPECT_EQ(out.image->as_bytes()[7], c.out) << c.kind << "(" << int(c.a) << ", " << int(c.b) << ")";
    }
}

TEST(SimdChops, ShortRowsAndRefusals) {
    // Rows of three pixels, fifteen bytes altogether: enough for a block when the image is taken
    // as one run, too few when each row stands alone.
    const auto a = zarvel::test::random_image8(V::ImageLuma8, 3, 5, 1), b = zarvel::test::random_image8(V::ImageLuma8, 3, 5, 2);
    // Scale 1, offset 0: the saturating path whatever the row length.
    const auto sat = zarvel::test::run_simd_adapter(chops_op("Add", shared(b, "L")), a, "L");
    ASSERT_TRUE(sat.image.has_value());
    EXPECT_EQ(sat.record.vector_block_count, 1u);
    EXPECT_EQ(bytes_of(*sat.image), bytes_of(zarvel::test::run_cpu_executor(chops_op("Add", shared(b, "L")), a, "L")));
    const auto scaled = zarvel::test::run_simd_adapter(chops_op("Add", shared(b, "L"), 2.0), a, "L");
    // The same images with scale 2 are refused, because this form needs rows of at least eight
    // pixels.
    EXPECT_EQ(scaled.image.error().message(), "SIMD Add is unsupported for the validated image layout/parameters");
    // The row is long enough here, so it is the NaN scale that leads to the refusal.
    const auto nan = zarvel::test::run_simd_adapter(chops_op("Subtract", shared(b, "L"), std::nan(""), 0.0), image8(8, 1, 1, Bytes(8)), "L");
    EXPECT_EQ(nan.image.error().message(), "SIMD Subtract is unsupported for the validated image layout/parameters");
    // Another size, another channel count.
    const auto other = zarvel::test::run_simd_adapter(chops_op("Multiply", shared(zarvel::test::random_image8(V::ImageLuma8, 3, 4), "L")), a, "L");
    // Mismatched operands get a message of their own, different from the one for unsupported
    // parameters.
    EXPECT_EQ(other.image.error().message(), "SIMD Chops requires matching native byte layouts");
    const auto rgb = zarvel::test::run_simd_adapter(chops_op("Darker", shared(zarvel::test::random_image8(V::ImageRgb8, 3, 5), "RGB")), a, "L");
    EXPECT_EQ(rgb.image.error().message(), "SIMD Chops requires matching native byte layouts");
    // "RGBA" against "RGBX": both four bytes, the fourth combined like the others.
    const auto x = zarvel::test::random_image8(V::ImageRgba8, 5, 1, 3), y = zarvel::test::random_image8(V::ImageRgba8, 5, 1, 4);
    const auto mixed = zarvel::test::run_simd_adapter(chops_op("Lighter", shared(y, "RGBX")), x, "RGBA");
    ASSERT_TRUE(mixed.image.has_value());
    // Five pixels of four bytes; checking all 20 includes the fourth channel, which gets the
    // larger value like the colours.
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(mixed.image->as_bytes()[i], std::max(x.as_bytes()[i], y.as_bytes()[i]));
    // Empty operands: a copy.
    const auto empty = zarvel::test::run_simd_adapter(chops_op("Screen", shared(image8(0, 2, 1, {}), "L")), image8(0, 2, 1, {}), "L");
    ASSERT_TRUE(empty.image.has_value());
    EXPECT_EQ(empty.record.path, "native-copy");
}

// Every mode and width through the dispatch, the operand built for each case with the
// same storage and the same label.
std::vector<zarvel::test::SimdOpsFor> chops_lists() {
    std::vector<zarvel::test::SimdOpsFor> lists;
    for (std::string_view kind : KINDS)
        for (double scale : {1.0, 2.0}) {
            // Only Add and Subtract use the scale, so the other kinds would just repeat the same
            // run. That leaves 17 generators for the 15 kinds.
            if (scale != 1.0 && kind != "Add" && kind != "Subtract") continue;
            // Captured by value because the generators are returned and outlive the loop
            // variables.
            lists.push_back([kind, scale](std::uint32_t w, std::uint32_t h, const SimdMode& m) {
                const auto second = zarvel::test::simd_diff_image(m, w, h, w + 7 * h);
                // The offset is 0 at scale 1, which keeps the saturating form, and 3 at scale 2,
                // which exercises both parameters together.
                return std::vector<PipelineOp>{chops_op(kind, shared(second, m.mode), scale, 3.0 * (scale - 1.0))};
            });
        }
    return lists;
}


// Unlike the pair tables above, this goes through the shared comparison helpers, so layouts the
// adapters decline are covered as well.
TEST(SimdChops, MatchesTheCpuOnEveryMode) {
    for (const auto& ops : chops_lists()) {
        zarvel::test::expect_simd_matches_cpu(ops, &zarvel::test::simd_admits_first);
        zarvel::test::expect_simd_pinned_matches_cpu(ops, &zarvel::test::simd_admits_first);
    }
}

}  // namespace simd_chops_test
