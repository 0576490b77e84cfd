// The SIMD pixel moves against the CPU back end: every transpose method and the pool's
// composed runs, flips, crops, constant and duplicate images, expansion, offsets and the
// spread effect, over every mode and odd sizes, with the block counts and allocation
// records of each path.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/pool_simd/ops/moves.hpp"
#include "compute/registry.hpp"
#include "compute/telemetry.hpp"
#include "simd_diff.hpp"

namespace simd_moves_test {

namespace cp = zarvel::compute;
namespace ad = zarvel::compute::pool_simd::ops::adapters;
using zarvel::pipeline::PipelineOp;
using zarvel::raster::dynamic::DynamicImage;
using zarvel::test::image8;
using zarvel::test::random_image8;
using zarvel::test::run_cpu_executor;
using zarvel::test::run_simd_adapter;
using zarvel::test::SimdMode;
using Bytes = std::vector<std::uint8_t>;
using V = zarvel::raster::dynamic::DynamicVariant;
using Ops = std::vector<PipelineOp>;

// Copies the bytes into a vector so that two images can be compared by value after they are gone.
Bytes bytes_of(const DynamicImage& i) { return {i.as_bytes().begin(), i.as_bytes().end()}; }

// The image is built under the "I;16" label, but callers may run it as "I;16B". The moves shift
// whole two-byte pixels, so both labels can use the same data.
DynamicImage luma16(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1) {
    return zarvel::test::simd_diff_image({V::ImageLuma16, "I;16"}, w, h, seed);
}

// One record (or list) per case, built from the image's size.
struct MoveCase {
    // name goes into the trace message. ops is called with the size of the image under test,
    // because the crops depend on it.
    const char* name;
    std::function<Ops(std::uint32_t w, std::uint32_t h)> ops;
};

// The fill 0x11223344 has four different bytes, so it shows which of them are painted for a given
// pixel size. "crop outside" asks for one column more than the image has, and a border of 4
// exceeds what small images can give up.
const MoveCase CASES[] = {
    {"flip", [](auto, auto) { return Ops{PipelineOp::Flip{}}; }},
    {"mirror", [](auto, auto) { return Ops{PipelineOp::Mirror{}}; }},
    {"crop inside", [](auto w, auto h) { return Ops{PipelineOp::Crop{.left = w / 3, .upper = h / 2, .right = w, .lower = h}}; }},
    {"crop rows", [](auto w, auto h) { return Ops{PipelineOp::Crop{.left = 0, .upper = h / 3, .right = w, .lower = h}}; }},
    {"crop outside", [](auto w, auto h) { return Ops{PipelineOp::Crop{.left = 0, .upper = 0, .right = w + 1, .lower = h}}; }},
    {"crop border 1", [](auto, auto) { return Ops{PipelineOp::CropBorder{.border = 1}}; }},
    {"crop border 4", [](auto, auto) { return Ops{PipelineOp::CropBorder{.border = 4}}; }},
    {"constant", [](auto, auto) { return Ops{PipelineOp::Constant{.value = 77}}; }},
    {"duplicate", [](auto, auto) { return Ops{PipelineOp::Duplicate{}}; }},
    {"expand 0", [](auto, auto) { return Ops{PipelineOp::Expand{.fill = 0x11223344}}; }},
    {"expand 3", [](auto, auto) {
         return Ops{PipelineOp::Expand{.left = 3, .top = 3, .right = 3, .bottom = 3, .fill = 0x11223344}};
     }},
    {"expand uneven", [](auto, auto) {
         // Top is 2 where the other sides are 1. DeclinedAndErrors has an expansion with unequal
         // sides refused, so this case exercises the refusal as well as the comparison with the
         // CPU.
         return Ops{PipelineOp::Expand{.left = 1, .top = 2, .right = 1, .bottom = 1, .fill = 0x11223344}};
     }},
    {"offset", [](auto, auto) { return Ops{PipelineOp::Offset{.x_offset = 7, .y_offset = -3}}; }},
    {"offset far", [](auto, auto) { return Ops{PipelineOp::Offset{.x_offset = -100, .y_offset = 1'000'001}}; }},
    {"spread 0", [](auto, auto) { return Ops{PipelineOp::EffectSpread{.distance = 0}}; }},
    {"spread 1", [](auto, auto) { return Ops{PipelineOp::EffectSpread{.distance = 1}}; }},
};

// The image test and the planner's shape walk ("RGBX" passes the first only for a spread).
bool planned_on_simd(const DynamicImage& image, const SimdMode& m, std::span<const PipelineOp> ops) {
    // first_unsupported_simd_op returns null when it finds nothing to refuse in the list. Both
    // tests must pass, since the first looks at the image and the second follows its shape through
    // the whole run.
    return zarvel::test::simd_admits_first(image, m, ops) && ad::first_unsupported_simd_op(image, ops, m.mode) == nullptr;
}

TEST(SimdMoves, PinnedRecordsGiveTheCpuBytes) {
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // The helper also passes the mode, which these cases don't need; one case therefore yields
        // the same operations for all labels at a given size.
        zarvel::test::expect_simd_pinned_matches_cpu([&](auto w, auto h, const SimdMode&) { return c.ops(w, h); },
                                                     planned_on_simd);
    }
}

// Every method, and every pair and some triples through the pool's composition.
TEST(SimdMoves, TransposesAndTheirRunsGiveTheCpuBytes) {
    // The methods are numbered 0 to 6. A single transpose is checked first, so a failure in a run
    // below can be told apart from a failure in one method.
    for (std::uint8_t a = 0; a < 7; ++a) {
        zarvel::test::expect_simd_pinned_matches_cpu(
            [&](auto, auto, const SimdMode&) { return Ops{PipelineOp::Transpose{.method = a}}; }, planned_on_simd);
        for (std::uint8_t b = 0; b < 7; ++b) {
            // An odd first method gives a pair and an even one a triple whose third method is (a +
            // b) % 7; a = 2 and b = 6 end with method 1. That makes 21 pairs and 28 triples.
            const Ops ops = a % 2 ? Ops{PipelineOp::Transpose{.method = a}, PipelineOp::Transpose{.method = b}}
                                  : Ops{PipelineOp::Transpose{.method = a}, PipelineOp::Transpose{.method = b},
                                        PipelineOp::Transpose{.method = static_cast<std::uint8_t>((a + b) % 7)}};
            zarvel::test::expect_simd_matches_cpu([&](auto, auto, const SimdMode&) { return ops; }, planned_on_simd);
        }
    }
}

// Sizes around the tiles, bands, chunks and the row-group paths, each method and pixel size.
TEST(SimdMoves, LargeTransposesGiveTheCpuBytes) {
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{257, 255}, {516, 512}, {1001, 999}, {2049, 33}, {31, 2047}};
    for (const auto& [w, h] : sizes)
        for (V v : {V::ImageLuma8, V::ImageLumaA8, V::ImageRgb8, V::ImageRgba8, V::ImageLuma16}) {
            // This keeps the run time down: 1001 x 999 is the only listed size above 600,000
            // pixels, so it runs for RGBA alone. The product is taken in 64 bits so that larger
            // sizes could be added without wrapping.
            if (v != V::ImageRgba8 && std::uint64_t{w} * h > 600'000) continue;
            const auto img = v == V::ImageLuma16 ? luma16(w, h) : random_image8(v, w, h, w + h);
            // The 16-bit image needs a label to be recognised by its mode, while the 8-bit ones
            // run unlabelled.
            const std::optional<std::string_view> mode = v == V::ImageLuma16 ? std::optional<std::string_view>("I;16B") : std::nullopt;
            for (std::uint8_t m = 0; m < 7; ++m) {
                const PipelineOp op = PipelineOp::Transpose{.method = m};
                const auto simd = run_simd_adapter(op, img, mode);
                // The assertion stops the test before the image is read below, since a declined
                // transpose has no image to compare.
                ASSERT_TRUE(simd.image.has_value()) << w << "x" << h << " method " << int(m);
                EXPECT_EQ(bytes_of(*simd.image), bytes_of(run_cpu_executor(op, img, mode)))
                    << w << "x" << h << " variant " << int(v) << " method " << int(m);
                EXPECT_EQ(simd.record.path, "native-copy");
            }
        }
}

// What one transpose reported. allocations always has two entries, the number of allocations and
// then their total in bytes, so a row compares both at once.
struct Telemetry {
    cp::PipelineOperationTelemetry record;
    std::vector<std::uint64_t> allocations;
};
// The adapter's record and each allocation it recorded (one call per recorded byte count).
Telemetry transpose_telemetry(const DynamicImage& img, std::optional<std::string_view> mode, std::uint8_t method) {
    // Switches telemetry on for the length of this function. The counters are then taken once and
    // thrown away, so amounts left by earlier work are not charged to this transpose.
    zarvel::test::TelemetryOn on;
    (void)cp::take_pipeline_resource_counters();
    cp::begin_pipeline_operation_telemetry("Transpose");
    const auto r = ad::native_transpose(img, mode, method);
    // The counters are read straight after the transpose and before the operation is finished, so
    // they cover nothing but the adapter's own work.
    const auto counters = cp::take_pipeline_resource_counters();
    EXPECT_TRUE(r.has_value());
    cp::finish_pipeline_operation_telemetry();
    (void)cp::take_pipeline_telemetry();
    // The operation and path are filled in by hand. The block and tail counts come from the
    // adapter's return value and not from the drained telemetry, so this helper does not test the
    // recorded label.
    return {{.operation = "Transpose", .path = "native-copy", .vector_block_count = r->vector_blocks,
             .scalar_tail_count = r->scalar_tail},
            {counters.allocations, counters.allocated_bytes}};
}

TEST(SimdMoves, TransposeCountsFollowTheirPath) {
    struct Row {
        std::uint32_t w, h, c;
        std::uint8_t method;
        std::uint64_t blocks, tail, allocations, allocated;
    };
    // For 15 x 40 the output has 15 rows of 40 bytes: 2 blocks and 8 left over per row give 30 and
    // 120. For 40 x 40 four 16 x 16 tiles are 1024 bytes, so 64 blocks, and the other 576 bytes
    // are tail. For 516 x 512 the second allocation, 8192 bytes, is four rows of 512 four-byte
    // pixels.
    const Row rows[] = {
        {15, 40, 1, 5, 30, 120, 1, 600},                   // gathered rows
        {40, 40, 1, 2, 64, 576, 1, 1600},                  // four whole tiles
        {512, 512, 4, 5, 65'536, 0, 1, 1'048'576},         // tiled: not above 1 MiB
        {516, 512, 4, 5, 66'048, 0, 2, 1'056'768 + 8'192},  // row groups of four
        {1001, 999, 4, 4, 249'000, 250 * 48 + 3'996, 2, 4'000'000 + 15'984},  // row groups, short last group
        {17, 2, 3, 0, 12, 2, 1, 102},                      // FLIP_LEFT_RIGHT: 6 blocks, tail 1 a row
        {5, 3, 3, 1, 3, 45, 1, 45},                        // FLIP_TOP_BOTTOM: one short copy a row
        {0, 3, 4, 2, 0, 0, 1, 0},
    };
    for (const Row& r : rows) {
        // The cast relies on the 8-bit variants being numbered 0 to 3 in order of channel count,
        // so c = 3 gives ImageRgb8. The zero-width row gets its image separately, from an empty
        // buffer.
        const auto img = r.w ? random_image8(static_cast<V>(r.c - 1), r.w, r.h) : image8(0, 3, 4, {});
        const auto t = transpose_telemetry(img, std::nullopt, r.method);
        EXPECT_EQ(t.record.vector_block_count, r.blocks) << r.w << "x" << r.h;
        EXPECT_EQ(t.record.scalar_tail_count, r.tail) << r.w << "x" << r.h;
        // The count matters as well as the total: 512 x 512 RGBA is exactly 1 MiB and makes one
        // allocation, while four more columns bring in a second one.
        EXPECT_EQ(t.allocations, (std::vector<std::uint64_t>{r.allocations, r.allocated})) << r.w << "x" << r.h;
    }
    const auto empty = run_simd_adapter(PipelineOp::Transpose{.method = 2}, image8(0, 3, 4, {}), "RGBA");
    ASSERT_TRUE(empty.image.has_value());
    // Method 2 swaps the sides even when there are no pixels, so 0 x 3 becomes 3 x 0, and the path
    // is still recorded.
    EXPECT_EQ(empty.image->width(), 3u);
    EXPECT_EQ(empty.image->height(), 0u);
    EXPECT_EQ(empty.record.path, "native-copy");
}

TEST(SimdMoves, KernelsOfOtherAdapters) {
    Bytes row(20, 0);
    // The low byte of the fill comes first, so 0x11CCBBAA paints AA, BB, CC, and the top byte 0x11
    // is dropped for three-byte pixels. 20 bytes are six pixels and two bytes of a seventh, so the
    // row may end inside a pixel.
    const auto fill = ad::native_fill_row(row, 20, 0x11CCBBAA, 3);
    ASSERT_TRUE(fill.has_value());
    // The counts are in bytes: 20 is one full block and 4 more bytes, which gives 2 blocks and a
    // tail of 4.
    EXPECT_EQ(*fill, (std::pair<std::uint64_t, std::uint64_t>{2, 4}));
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(row[i], (Bytes{0xAA, 0xBB, 0xCC})[i % 3]) << i;
    // Five bytes per pixel is more than the 32-bit fill can supply, and it is refused.
    EXPECT_FALSE(ad::native_fill_row(row, 20, 0, 5).has_value());
    const Bytes rgb{1, 2, 3, 4, 5, 6, 7, 8, 9};
    Bytes out(9);
    // Pixels change places but the bytes inside a pixel keep their order. The tail is counted in
    // pixels here: 3 are left over, and a partial group costs one block per channel.
    EXPECT_EQ(ad::mirror_native_row(rgb, out, 3, 3), (std::pair<std::uint64_t, std::uint64_t>{3, 3}));
    EXPECT_EQ(out, (Bytes{7, 8, 9, 4, 5, 6, 1, 2, 3}));
    // Four pixels of three bytes need 12 bytes and the rows have 9, so the call fails instead of
    // running past them.
    EXPECT_FALSE(ad::mirror_native_row(rgb, out, 4, 3).has_value());
}

// Counts and labels of the flips, crops, constant, duplicate, expansion and offset.
TEST(SimdMoves, CountsAndLabels) {
    // The operation, image and label a case runs with, then the path and the two counts it must
    // report. The image is held by value, so the rows can be built in place and reused after the
    // loop.
    struct Row {
        const char* what;
        PipelineOp op;
        DynamicImage image;
        std::optional<std::string_view> mode;
        std::string_view path;
        std::uint64_t blocks, tail;
    };
    // The unit depends on the path. "flip I;16 7x3" counts bytes: 14 per row give 1 block and a
    // tail of 14, so 3 and 42. "constant" counts pixels: 35 give 3 and 3. "duplicate" takes
    // 64-byte steps: 256 of 300 bytes are 16 blocks and 44 remain. "offset RGB 20x4" splits a row
    // into 21 and 39 bytes, which hold 1 and 2 full blocks with 5 and 7 left, so 12 and 48 over
    // four rows.
    const Row rows[] = {
        {"flip L", PipelineOp::Flip{}, random_image8(V::ImageLuma8, 19, 5), "L", "native-copy", 0, 0},
        {"flip I;16 7x3", PipelineOp::Flip{}, luma16(7, 3), "I;16", "native-copy", 3, 42},
        {"mirror I;16 9 wide", PipelineOp::Mirror{}, luma16(9, 2), "I;16B", "native-copy", 4, 2},
        {"mirror RGB 17 wide", PipelineOp::Mirror{}, random_image8(V::ImageRgb8, 17, 2), "RGB", "native-copy", 12, 2},
        {"crop RGB rows", PipelineOp::Crop{.left = 0, .upper = 10, .right = 9, .lower = 20},
         random_image8(V::ImageRgb8, 9, 30), "RGB", "native-copy", 0, 0},
        {"crop I;16 9 wide", PipelineOp::Crop{.left = 1, .upper = 1, .right = 10, .lower = 3}, luma16(12, 4), "I;16",
         "native-copy", 4, 4},
        {"constant", PipelineOp::Constant{.value = 0}, random_image8(V::ImageRgba8, 5, 7), "RGBA", "vector", 3, 3},
        {"duplicate", PipelineOp::Duplicate{}, random_image8(V::ImageRgb8, 10, 10), "RGB", "neon-copy", 16, 44},
        {"expand LA", PipelineOp::Expand{.left = 1, .top = 1, .right = 1, .bottom = 1, .fill = 0x11223344},
         random_image8(V::ImageLumaA8, 3, 2), "LA", "native-copy", 2 * 1 + 2 * 3, 2 * 10 + 2 * 10},
        {"expand RGB", PipelineOp::Expand{.left = 2, .top = 2, .right = 2, .bottom = 2, .fill = 0xCCBBAA},
         random_image8(V::ImageRgb8, 3, 2), "RGB", "native-copy", 0, 0},
        {"expand L", PipelineOp::Expand{.left = 3, .top = 3, .right = 3, .bottom = 3}, random_image8(V::ImageLuma8, 20, 9),
         "L", "native-copy", 3, 13},
        {"expand 0", PipelineOp::Expand{}, random_image8(V::ImageRgb8, 7, 3), "RGB", "native-copy", 4, 15},
        {"offset RGB 20x4", PipelineOp::Offset{.x_offset = 7, .y_offset = 1}, random_image8(V::ImageRgb8, 20, 4), "RGB",
         "native-copy", 12, 48},
        {"offset L 5x5", PipelineOp::Offset{.x_offset = 2, .y_offset = 9}, random_image8(V::ImageLuma8, 5, 5), "L",
         "native-copy", 2, 9},
        {"offset I;16 3x2", PipelineOp::Offset{.x_offset = 1, .y_offset = 1}, luma16(3, 2), "I;16", "native-copy", 1, 12},
        {"offset I;16 20 wide", PipelineOp::Offset{.x_offset = -3, .y_offset = 0}, luma16(20, 3), "I;16B", "native-copy", 6,
         24},
        {"offset I;16 8 wide", PipelineOp::Offset{.x_offset = 3, .y_offset = 0}, luma16(8, 3), "I;16", "native-copy", 3, 0},
    };
    for (const Row& r : rows) {
        const auto simd = run_simd_adapter(r.op, r.image, r.mode);
        ASSERT_TRUE(simd.image.has_value()) << r.what << ": " << simd.image.error().message();
        // The bytes are checked along with the counts, so a count can't be adjusted to fit a
        // kernel that gives a wrong image.
        EXPECT_EQ(bytes_of(*simd.image), bytes_of(run_cpu_executor(r.op, r.image, r.mode))) << r.what;
        EXPECT_EQ(simd.record.path, r.path) << r.what;
        EXPECT_EQ(simd.record.vector_block_count, r.blocks) << r.what;
        EXPECT_EQ(simd.record.scalar_tail_count, r.tail) << r.what;
    }
    // Expand paints (b0, b3) on two-byte pixels.
    const auto la = run_simd_adapter(rows[8].op, rows[8].image, "LA");
    // This reads the "expand LA" case through index 8, so a row added before it would shift the
    // index. The first pixel lies in the border and takes the lowest and highest bytes of
    // 0x11223344; the two middle ones are unused.
    EXPECT_EQ(la.image->as_bytes()[0], 0x44);
    EXPECT_EQ(la.image->as_bytes()[1], 0x11);
}

TEST(SimdMoves, DeclinedAndErrors) {
    const auto* map = cp::registry::registry().value();
    const auto simd = [&](std::string_view key, const PipelineOp& op, const DynamicImage& img,
                          std::optional<std::string_view> mode) { return map->at(key).simd(img, op, mode); };
    // A refusal has to show in two places: calling the registry entry directly gives the message,
    // and simd_layout_admits says no beforehand. Checking both keeps the planner and the adapter
    // in agreement.
    const auto declined = [&](std::string_view key, const PipelineOp& op, const DynamicImage& img,
                              std::optional<std::string_view> mode) {
        const auto r = simd(key, op, img, mode);
        ASSERT_FALSE(r.has_value()) << key;
        EXPECT_EQ(r.error().message(), "SIMD " + std::string(key) + " is unsupported for the validated image layout/parameters");
        EXPECT_FALSE(ad::simd_layout_admits(img, op, mode)) << key;
    };
    const auto l4x10 = random_image8(V::ImageLuma8, 4, 10);
    // A border of 2 takes all 4 columns and leaves a 0 x 6 image, which is a valid result. With a
    // border of 3 the right edge is at 1 and the left at 3, so the coordinate error is given
    // instead.
    const auto two = simd("CropBorder", PipelineOp::CropBorder{.border = 2}, l4x10, "L");
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->width(), 0u);
    EXPECT_EQ(two->height(), 6u);
    EXPECT_EQ(simd("CropBorder", PipelineOp::CropBorder{.border = 3}, l4x10, "L").error().message(),
              "Coordinate 'right' is less than 'left'");
    // The border is also far too large for a 4 x 4 image, yet the expected message is the layout
    // one, so that refusal takes precedence over the coordinate error.
    declined("CropBorder", PipelineOp::CropBorder{.border = 30}, luma16(4, 4), "I;16");
    declined("Duplicate", PipelineOp::Duplicate{}, luma16(4, 4), "I;16");
    declined("Offset", PipelineOp::Offset{.x_offset = 1}, random_image8(V::ImageLuma8, 3, 3), "L");
    // The first expansion has one unequal side. The second has equal sides, but left + right is
    // 2^32, which wraps to 0 in 32 bits and would make the new width look like 4 if it were not
    // caught.
    for (auto e : {PipelineOp::Expand{.left = 1, .top = 1, .right = 1, .bottom = 2},
                   PipelineOp::Expand{.left = 1u << 31, .top = 1u << 31, .right = 1u << 31, .bottom = 1u << 31}})
        declined("Expand", e, random_image8(V::ImageRgb8, 4, 4), "RGB");
    // These labels share the four-byte layout of RGBA and can be copied, but they are not accepted
    // for an expansion.
    for (const char* m : {"I", "F"})
        declined("Expand", PipelineOp::Expand{.left = 1, .top = 1, .right = 1, .bottom = 1}, random_image8(V::ImageRgba8, 4, 4), m);
    // 2^31 is one more than a signed 32-bit integer can hold.
    declined("EffectSpread", PipelineOp::EffectSpread{.distance = 1u << 31}, random_image8(V::ImageRgb8, 4, 4), "RGB");
    // Left and right are both 2, so the crop is empty. A direct crop of no width is declined,
    // whereas the border crop above returns one.
    declined("Crop", PipelineOp::Crop{.left = 2, .upper = 0, .right = 2, .lower = 3}, random_image8(V::ImageRgb8, 4, 4), "RGB");
    declined("Constant", PipelineOp::Constant{.value = 1}, image8(0, 4, 1, {}), "L");
    // The "Flip" entry runs a Mirror operation too, so the key alone does not fix which move is
    // made. The "Offset" entry accepts just its own operation and names it in the error.
    EXPECT_EQ(simd("Flip", PipelineOp::Mirror{}, random_image8(V::ImageRgb8, 4, 4), "RGB").has_value(), true);
    EXPECT_EQ(simd("Offset", PipelineOp::Flip{}, random_image8(V::ImageRgb8, 4, 4), "RGB").error().message(),
              "expected Offset op");
}

// The shared generator: the SIMD spread draws what the CPU's would, in the same order.
TEST(SimdMoves, SpreadDrawsLikeTheCpu) {
    // The generator is shared by the whole process, so this test reads and sets its state around
    // the runs. The two helpers below take the lock for a moment each and hold it across no
    // operation.
    auto& rng = cp::pool_cpu::ops::effects::PROCESS_RNG;
    const auto* map = cp::registry::registry().value();
    const auto state = [&] {
        std::lock_guard lock(rng.mutex);
        return rng.state;
    };
    const auto set = [&](std::uint32_t s) {
        std::lock_guard lock(rng.mutex);
        rng.state = s;
    };
    for (const SimdMode& m : zarvel::test::simd_modes())
        for (std::uint32_t d : {0u, 1u, 2u, 3u, 8u})
            for (const auto& [w, h] : {std::pair{1u, 1u}, {7u, 3u}, {17u, 9u}, {0u, 4u}}) {
                const auto img = zarvel::test::simd_diff_image(m, w, h, d + w);
                const PipelineOp op = PipelineOp::EffectSpread{.distance = d};
                const std::string where = zarvel::test::simd_diff_label(m, w, h) + " d " + std::to_string(d);
                // Asked before either run, so the expected outcome comes from the admission test
                // and not from what the adapter happened to do.
                const bool admitted = ad::simd_layout_admits(img, op, m.mode);
                // The order matters: note the state, run the CPU, note where it ended, rewind,
                // then run the SIMD side from the same start.
                const std::uint32_t before = state();
                const auto cpu = map->at("EffectSpread").cpu(img, op, m.mode);
                const std::uint32_t after = state();
                set(before);
                const auto simd = zarvel::test::run_simd_adapter(op, img, m.mode);
                // A declined case must give no image. The state was rewound for it, so it is moved
                // on to where the CPU left it, and the next case does not repeat the same draws.
                if (!admitted) {
                    EXPECT_FALSE(simd.image.has_value()) << where;
                    set(after);
                    continue;
                }
                ASSERT_TRUE(simd.image.has_value()) << where;
                // Same final state means the same number of draws, so work that follows a spread
                // sees the same sequence whichever back end ran it.
                EXPECT_EQ(state(), after) << where;
                EXPECT_EQ(bytes_of(*simd.image), bytes_of(*cpu)) << where;
                EXPECT_EQ(simd.image->variant(), cpu->variant()) << where;
                if (w != 0) {
                    // Distance 0 is a plain copy, distance 1 has its own path, and 2, 3 and 8 use
                    // the vector one. The label is not checked for images of zero width.
                    EXPECT_EQ(simd.record.path, d == 0 ? "native-copy" : d == 1 ? "native-identity" : "vector") << where;
                }
                // Compares two truth values: the state stays put exactly when the distance is 0 or
                // there are no pixels. Distance 1 must therefore still advance the generator,
                // although it does not take the vector path.
                EXPECT_EQ(before == after, d == 0 || w == 0) << where;
            }
}

}  // namespace simd_moves_test
