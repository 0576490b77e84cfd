// The operation registry: its rows, support answers and the executors it reaches.

#include <gtest/gtest.h>

#include <set>

#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"
#include "compute/registry.hpp"
#include "compute_test_util.hpp"

namespace compute_registry_test {

using namespace zarvel;
using compute::registry::registry_rows;
using pipeline::PipelineOp;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
namespace reg = compute::registry;
namespace cops = compute::pool_cpu::ops;

// The rows are walked as well as the map because a map holds a key only once, so a duplicated row
// would show only in the list.
TEST(Registry, OneRowPerKeyWithItsShader) {
    const auto map = reg::registry();
    ASSERT_TRUE(map);
    // Adding or dropping an operation changes this count, so it has to move together with the
    // rows.
    EXPECT_EQ((*map)->size(), 81u);
    std::set<std::string_view> seen;
    for (const auto& row : registry_rows()) {
        EXPECT_TRUE(seen.insert(row.key).second) << row.key;
        EXPECT_TRUE(row.shader_file.ends_with(".wgsl")) << row.key;
    }
    // The shader name is not derived from the key, and three draw keys share one file, so shader
    // files are not unique per row.
    EXPECT_EQ((*map)->at("Resize").shader_file, "resize_nearest.wgsl");
    EXPECT_EQ((*map)->at("ConvertLab").shader_file, "rgb_to_lab.wgsl");
    for (std::string_view draw : {"DrawLine", "DrawArc", "DrawPoint"}) {
        EXPECT_EQ((*map)->at(draw).shader_file, "draw.wgsl");
    }
}

TEST(Registry, SupportAndMissingExecutors) {
    EXPECT_TRUE(*reg::cpu_supports(PipelineOp::Invert{}));
    EXPECT_TRUE(*reg::cpu_supports(PipelineOp::Eval{}));
    EXPECT_TRUE(*reg::cpu_supports(PipelineOp::DrawArc{}));
    EXPECT_TRUE(*reg::simd_supports(PipelineOp::Invert{}));
    EXPECT_TRUE(*reg::simd_supports(PipelineOp::DrawPoint{}));
    {
        // The guard must be a named local: a temporary would end its scope at once. Only the SIMD
        // side is hidden, so the CPU answer stays true.
        const test::NoSimdDrawPoint no_simd;
        EXPECT_FALSE(*reg::simd_supports(PipelineOp::DrawPoint{}));
        EXPECT_TRUE(*reg::cpu_supports(PipelineOp::DrawPoint{}));
    }
    const DynamicImage img = test::random_image8(DynamicVariant::ImageRgb8, 2, 2);
    {
        const test::UnwiredOp unwired;
        EXPECT_FALSE(*reg::cpu_supports(unwired.op));
        // Execution has to agree with the support answer: with the executor hidden, the call
        // returns a ValueError instead of an image.
        const auto r = reg::execute_cpu(unwired.op, img, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), error::VekErrorKind::ValueError);
        EXPECT_EQ(r.error().message(), "CPU: no impl for " + unwired.name());
    }
    // The scope ends: the row answers with its executor again.
    EXPECT_TRUE(*reg::cpu_supports(PipelineOp::Sharpness{}));
    EXPECT_TRUE(reg::execute_cpu(PipelineOp::Sharpness{}, img, std::nullopt));

    reg::Registry empty;
    // The setter needs an existing row. An empty registry has none for Invert, so the error
    // carries the key.
    const auto s = reg::register_all::simd_set(empty, "Invert", nullptr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), error::VekErrorKind::InternalError);
    EXPECT_EQ(s.error().message(), "SIMD key not registered: Invert");
}

TEST(Executors, RejectRecordsOfAnotherKind) {
    const DynamicImage img = test::random_image8(DynamicVariant::ImageLuma8, 2, 2);
    const PipelineOp crop = PipelineOp::Crop{};
    struct Case { reg::CpuExecutor fn; const char* text; };
    for (const Case c : {Case{cops::cpu_execute_invert, "expected Invert op"},
                         Case{cops::cpu_execute_flip, "expected Flip op"},
                         Case{cops::cpu_execute_mirror, "expected Mirror op"},
                         Case{cops::cpu_execute_posterize, "expected Posterize op"},
                         Case{cops::cpu_execute_solarize, "expected Solarize op"},
                         Case{cops::cpu_execute_eval, "expected Eval op"}}) {
        // The executors share one signature, so a wrong record kind can only be found at run time.
        // Crop matches none of the six.
        const auto r = c.fn(img, crop, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), error::VekErrorKind::ValueError);
        EXPECT_EQ(r.error().message(), c.text);
    }
}

// The iterators come from two calls, so as_bytes has to view the same storage both times.
std::vector<std::uint8_t> bytes_of(const DynamicImage& d) { return {d.as_bytes().begin(), d.as_bytes().end()}; }

TEST(Executors, PointOperationsOnSmallImages) {
    const DynamicImage l = *raster::buffer::Luma8Buffer::from_raw(4, 1, {0, 100, 128, 255});
    EXPECT_EQ(bytes_of(*cops::cpu_execute_invert(l, PipelineOp::Invert{}, std::nullopt)),
              (std::vector<std::uint8_t>{255, 155, 127, 0}));
    // One bit keeps only the top bit of a sample: 100 becomes 0, while 128 and 255 become 128.
    // Eight bits keep the sample whole.
    EXPECT_EQ(bytes_of(*cops::cpu_execute_posterize(l, PipelineOp::Posterize{.bits = 1}, std::nullopt)),
              (std::vector<std::uint8_t>{0, 0, 128, 128}));
    EXPECT_EQ(bytes_of(*cops::cpu_execute_posterize(l, PipelineOp::Posterize{.bits = 8}, std::nullopt)), bytes_of(l));
    // Samples at or above the threshold are inverted. Threshold 0 therefore inverts everything,
    // and 255 still turns a sample of 255 into 0.
    EXPECT_EQ(bytes_of(*cops::cpu_execute_solarize(l, PipelineOp::Solarize{.threshold = 0}, std::nullopt)),
              (std::vector<std::uint8_t>{255, 155, 127, 0}));
    EXPECT_EQ(bytes_of(*cops::cpu_execute_solarize(l, PipelineOp::Solarize{.threshold = 255}, std::nullopt)),
              (std::vector<std::uint8_t>{0, 100, 128, 0}));

    // Posterize and solarize of an LA image run through RGB and come back opaque.
    const DynamicImage la = *raster::buffer::LumaA8Buffer::from_raw(2, 1, {200, 7, 10, 9});
    // The L of 200 reaches 128 and becomes 55, while 10 stays. The alphas 7 and 9 are lost to 255.
    const auto sol = cops::cpu_execute_solarize(la, PipelineOp::Solarize{.threshold = 128}, std::nullopt);
    EXPECT_EQ(sol->variant(), DynamicVariant::ImageLumaA8);
    EXPECT_EQ(bytes_of(*sol), (std::vector<std::uint8_t>{55, 255, 10, 255}));

    // An LA table maps L through entries 0..255 and A through 256..511.
    std::vector<std::uint8_t> table(512);
    for (int v = 0; v < 256; ++v) {
        // The two halves differ so that a band looked up in the wrong half would show: L 200 gives
        // 201, alpha 7 gives 248. The cast wraps 256 to 0.
        table[v] = static_cast<std::uint8_t>(v + 1);
        table[256 + v] = static_cast<std::uint8_t>(255 - v);
    }
    EXPECT_EQ(bytes_of(*cops::op_eval(la, table)), (std::vector<std::uint8_t>{201, 248, 11, 246}));
    // A table too short for the storage is refused, not read past its end.
    EXPECT_EQ(cops::op_eval(la, std::span(table).first(256)).error().kind(), error::VekErrorKind::InternalError);
    // Wider storage goes through RGBA and comes back as four 8-bit bands.
    const DynamicImage rgb16 = *raster::buffer::Rgb16Buffer::from_raw(1, 1, {257 * 3, 257 * 4, 257 * 5});
    std::vector<std::uint8_t> t768(768);
    for (int i = 0; i < 768; ++i) t768[i] = static_cast<std::uint8_t>(i / 256 * 10 + (i % 256));
    // Band b adds 10 * b, giving 3, 14 and 25. The opaque alpha of 255 goes through the third
    // band's table, where 275 wraps to 19.
    EXPECT_EQ(bytes_of(*cops::op_eval(rgb16, t768)), (std::vector<std::uint8_t>{3, 14, 25, static_cast<std::uint8_t>(2 * 10 + 255)}));
}

TEST(Executors, FlipMirrorAndParallelRowsMatchSerial) {
    const DynamicImage big = test::random_image8(DynamicVariant::ImageRgb8, 512, 513, 7);  // parallel path
    const auto post = cops::cpu_execute_posterize(big, PipelineOp::Posterize{.bits = 3}, std::nullopt);
    ASSERT_TRUE(post);
    const auto in = big.as_bytes();
    const auto out = post->as_bytes();
    // Three bits keep the mask 0xE0, so 90 becomes 64. ASSERT stops at the first mismatch instead
    // of reporting up to 787968 bytes.
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], in[i] & 0xE0) << i;

    const DynamicImage img = test::random_image8(DynamicVariant::ImageLumaA8, 3, 2, 3);
    // The "PA" mode must not change the result: flipping moves whole pixels, whatever the bands
    // mean.
    EXPECT_EQ(*cops::cpu_execute_flip(img, PipelineOp::Flip{}, "PA"), img.flipv());
    EXPECT_EQ(*cops::cpu_execute_mirror(img, PipelineOp::Mirror{}, std::nullopt), img.fliph());
}

}  // namespace compute_registry_test
