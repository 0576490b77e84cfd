// The SIMD compositing adapters against the CPU back end: every layout pinned, the byte
// tables of each rule, the worked values and the block counts.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/pool_simd/ops/kernels.hpp"
#include "compute/registry.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "simd_diff.hpp"

namespace simd_composite_test {

using zarvel::pipeline::PipelineOp;
using zarvel::raster::dynamic::DynamicImage;
using zarvel::test::bytes_of;
using zarvel::test::image8;
using zarvel::test::SimdMode;
using Bytes = std::vector<std::uint8_t>;
using V = zarvel::raster::dynamic::DynamicVariant;

// Starts with a space because the operation name is placed directly before it.
constexpr std::string_view UNSUPPORTED = " is unsupported for the validated image layout/parameters";

constexpr auto shared = &zarvel::test::simd_shared_image;

// A second operand like the image under test: same layout and size, other samples.
zarvel::pipeline::SharedImage partner(std::uint32_t w, std::uint32_t h, const SimdMode& m, std::uint32_t seed = 77) {
    // The seed gives the operand its own samples. Tests that chain two operations pass different
    // seeds, so that their operands differ as well.
    return shared(zarvel::test::simd_diff_image(m, w, h, seed), m.mode);
}

// Two 256 x 256 images of `c` channels holding every byte pair (a, b) once per channel.
std::pair<DynamicImage, DynamicImage> all_pairs(std::size_t c) {
    Bytes x(65'536 * c), y(65'536 * c);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const std::size_t p = i / c;
        // The row is the first byte and the column the second, shifted by 37 for each channel. The
        // shift only rotates the values within a row, so each channel still holds every pair, but
        // in another order. Pixel 0x1234 in channel 1 gives a = 0x12 and b = 0x34 + 37 = 0x59. A
        // kernel that mixes up channels then gives visibly different bytes.
        x[i] = static_cast<std::uint8_t>(p >> 8), y[i] = static_cast<std::uint8_t>(p + 37 * (i % c));
    }
    return {image8(256, 256, c, std::move(x)), image8(256, 256, c, std::move(y))};
}

std::string refused(std::string_view key) { return "SIMD " + std::string(key) + std::string(UNSUPPORTED); }

// ---- BlendModule ----

TEST(SimdBlendModule, PinnedMatchesTheCpuOnEveryLayout) {
    // Includes both end points, factors outside 0 to 1, and values that are huge or infinite.
    // Where the SIMD side declines a factor, the admission rule passed below has to say so too.
    for (double alpha : {0.5, 0.0, 1.0, 2.0, -1.0, 1.0 / 3.0, 0.7071, 1e300, std::numeric_limits<double>::infinity()}) {
        // The factor is captured by value; width, height and mode arrive per case, so the partner
        // always matches the image under test.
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
        // No label is given, so the adapter has only the storage layout to go by.
        const auto second = shared(b, std::nullopt);
        // Factors between 0 and 1 mix the two images, and the others extrapolate and must clamp.
        // Thirds and tenths have no exact binary form, so they bring out rounding differences
        // between the back ends.
        for (double alpha : {0.5, 0.25, 1.0 / 3.0, 2.0 / 3.0, 0.1, 0.9, 1.5, -0.5, 3.7, 1e-8, -1e30}) {
            const PipelineOp op = PipelineOp::BlendModule{.alpha = alpha, .image = second};
            const auto out = zarvel::test::run_simd_adapter(op, a, std::nullopt);
            ASSERT_TRUE(out.image.has_value()) << alpha;
            EXPECT_EQ(bytes_of(*out.image), bytes_of(zarvel::test::run_cpu_executor(op, a, std::nullopt))) << c << " " << alpha;
            // Blocks are sixteen bytes whatever the channel count: for three channels, 196,608
            // bytes make 12,288 blocks.
            EXPECT_EQ(out.record.vector_block_count, 65'536u * c / 16);
        }
    }
}

TEST(SimdBlendModule, WorkedValuesBlocksAndRefusals) {
    // Blends two flat eight-pixel images and returns the first byte. Two pixels are refused
    // further down, so a single-pixel image would not do here.
    const auto one = [](double alpha, std::uint8_t a, std::uint8_t b) {
        const auto x = image8(8, 1, 1, Bytes(8, a));
        const PipelineOp op = PipelineOp::BlendModule{.alpha = alpha, .image = shared(image8(8, 1, 1, Bytes(8, b)), "L")};
        return bytes_of(*zarvel::test::run_simd_adapter(op, x, "L").image)[0];
    };
    // 10 + 0.5 * 11 is 15.5, which is cut to 15 rather than rounded to 16.
    EXPECT_EQ(one(0.5, 10, 21), 15);
    // 100 + 2 * 100 is 300, clamped to 255.
    EXPECT_EQ(one(2.0, 100, 200), 255);
    // 100 - 100 is 0, so stepping away from the second image reaches the lower end exactly.
    EXPECT_EQ(one(-1.0, 100, 200), 0);
    struct Case {
        std::uint32_t w, h;
        std::size_t c;
        std::uint64_t blocks, tail;
    };
    // The counts follow the total bytes, not the rows. 18 bytes are one block and 2 left, and 20
    // are one block and 4 left. A remainder of 9, as in 25 bytes, counts as a second block with no
    // tail, and 12 bytes alone count as one block.
    for (const Case& k : {Case{3, 2, 3, 1, 2}, Case{2, 2, 3, 1, 0}, Case{4, 5, 1, 1, 4}, Case{5, 5, 1, 2, 0}, Case{0, 0, 3, 0, 0}}) {
        const auto a = image8(k.w, k.h, k.c, Bytes(std::size_t{k.w} * k.h * k.c, 3));
        const PipelineOp op = PipelineOp::BlendModule{
            .alpha = 0.25, .image = shared(image8(k.w, k.h, k.c, Bytes(std::size_t{k.w} * k.h * k.c, 200)), std::nullopt)};
        const auto out = zarvel::test::run_simd_adapter(op, a, std::nullopt);
        ASSERT_TRUE(out.image.has_value()) << k.w << "x" << k.h;
        EXPECT_EQ(bytes_of(*out.image), bytes_of(zarvel::test::run_cpu_executor(op, a, std::nullopt)));
        // The empty image is reported as a plain copy, so the block counts are not compared for
        // it.
        if (k.w == 0) {
            EXPECT_EQ(out.record.path, "native-copy");
            continue;
        }
        EXPECT_EQ(out.record.vector_block_count, k.blocks) << k.w << "x" << k.h;
        EXPECT_EQ(out.record.scalar_tail_count, k.tail) << k.w << "x" << k.h;
    }
    const auto l2 = image8(1, 2, 1, Bytes{1, 2});
    const PipelineOp tiny = PipelineOp::BlendModule{.alpha = 0.5, .image = shared(l2, "L")};
    // Two bytes are too few for the adapter, which refuses rather than running a scalar loop.
    EXPECT_EQ(zarvel::test::run_simd_adapter(tiny, l2, "L").image.error().message(), refused("BlendModule"));
    const auto rgb = image8(3, 3, 3, Bytes(27, 1));
    // 27 bytes are long enough, so the factor is what counts: 1e300 is finite as a double but
    // beyond the range of a float.
    const PipelineOp huge = PipelineOp::BlendModule{.alpha = 1e300, .image = shared(rgb, "RGB")};
    EXPECT_EQ(zarvel::test::run_simd_adapter(huge, rgb, "RGB").image.error().message(), refused("BlendModule"));
    // A second image of another channel count, or a label of another one, goes to the CPU.
    const PipelineOp other = PipelineOp::BlendModule{.alpha = 0.5, .image = shared(image8(9, 1, 3, Bytes(27, 1)), "RGB")};
    // Both images hold 27 bytes, so an equal byte count is not enough to be accepted; the channel
    // counts have to agree too.
    EXPECT_EQ(zarvel::test::run_simd_adapter(other, image8(27, 1, 1, Bytes(27, 1)), "L").image.error().message(),
              refused("BlendModule"));
    EXPECT_EQ(zarvel::test::run_simd_adapter(huge, rgb, "LAB").image.error().message(), refused("BlendModule"));
}

// ---- AlphaComposite ----

TEST(SimdAlphaComposite, PinnedMatchesTheCpuOnEveryLayout) {
    const zarvel::test::SimdOpsFor ops = [](std::uint32_t w, std::uint32_t h, const SimdMode& m) {
        // The operand takes the default placement; another placement is tried among the refusals
        // below.
        return std::vector<PipelineOp>{PipelineOp::AlphaComposite{.image = partner(w, h, m)}};
    };
    zarvel::test::expect_simd_matches_cpu(ops, &zarvel::test::simd_admits_first);
    zarvel::test::expect_simd_pinned_matches_cpu(ops, &zarvel::test::simd_admits_first);
}

TEST(SimdAlphaComposite, EveryAlphaPairOnBothLayouts) {
    // Source alpha by row, destination alpha by column, colours spread over the bytes.
    for (std::size_t c : {4, 2}) {
        Bytes src(65'536 * c), dst(65'536 * c);
        // The inner loop stops before the last channel, leaving alpha to the loop that follows.
        for (std::size_t p = 0; p < 65'536; ++p)
            for (std::size_t k = 0; k + 1 < c; ++k) {
                // The shifted term changes the colours from one stretch of rows to the next, so
                // the same alpha pair position doesn't always meet the same column pattern.
                src[p * c + k] = static_cast<std::uint8_t>(p * 7 + k * 91 + (p >> 9));
                dst[p * c + k] = static_cast<std::uint8_t>(p * 13 + k * 29 + (p >> 11));
            }
        // Pixel 0x80FF gets source alpha 0x80 and destination alpha 0xFF, so the 65,536 pixels
        // cover each alpha pair once.
        for (std::size_t p = 0; p < 65'536; ++p) src[p * c + c - 1] = static_cast<std::uint8_t>(p >> 8), dst[p * c + c - 1] = static_cast<std::uint8_t>(p);
        const auto d = image8(256, 256, c, dst);
        // The operand is the source laid on top; the image the adapter runs on is the destination.
        const PipelineOp op = PipelineOp::AlphaComposite{.image = shared(image8(256, 256, c, src), std::nullopt)};
        const auto out = zarvel::test::run_simd_adapter(op, d, std::nullopt);
        ASSERT_TRUE(out.image.has_value());
        EXPECT_EQ(bytes_of(*out.image), bytes_of(zarvel::test::run_cpu_executor(op, d, std::nullopt))) << c;
        EXPECT_EQ(out.record.path, "vector");
        // Eight pixels a block for both layouts, so the count is 65,536 / 8 whether a pixel has
        // two bytes or four.
        EXPECT_EQ(out.record.vector_block_count, 8192u);
        EXPECT_EQ(out.record.scalar_tail_count, 0u);
    }
}

TEST(SimdAlphaComposite, WorkedValuesCountsAndRefusals) {
    // (200, 128) over (100, 255) and a transparent source over a transparent destination.
    Bytes dst(9 * 4, 0), src(9 * 4, 0);
    // Nine pixels: eight fill a block and the ninth lands in the scalar tail, so one run checks
    // both code paths.
    for (std::size_t p = 0; p < 9; ++p) dst[4 * p] = 100, dst[4 * p + 3] = 255, src[4 * p] = 200, src[4 * p + 3] = 128;
    // Turns the ninth pixel into the fully transparent case. Its source red is still 200, so a
    // result of 33 shows that the destination colour is kept.
    dst[4 * 8 + 0] = 33, dst[4 * 8 + 3] = 0, src[4 * 8 + 3] = 0;
    const PipelineOp op = PipelineOp::AlphaComposite{.image = shared(image8(9, 1, 4, src), "RGBA")};
    const auto out = zarvel::test::run_simd_adapter(op, image8(9, 1, 4, dst), "RGBA");
    ASSERT_TRUE(out.image.has_value());
    const Bytes got = bytes_of(*out.image);
    // 200 * 128/255 + 100 * 127/255 is about 150.2, giving 150; over an opaque destination the
    // result stays opaque.
    EXPECT_EQ((Bytes{got[0], got[3]}), (Bytes{150, 255}));
    // Byte 32 is where the ninth pixel starts, 8 * 4.
    EXPECT_EQ((Bytes{got[32], got[35]}), (Bytes{33, 0}));
    EXPECT_EQ(out.record.vector_block_count, 1u);
    EXPECT_EQ(out.record.scalar_tail_count, 1u);
    const auto empty = image8(0, 0, 4, Bytes{});
    const auto none = zarvel::test::run_simd_adapter(PipelineOp::AlphaComposite{.image = shared(empty, "RGBA")}, empty, "RGBA");
    ASSERT_TRUE(none.image.has_value());
    EXPECT_EQ(none.image->width(), 0u);
    // An empty image succeeds here under the scalar label, whereas BlendModule reports its empty
    // case as a copy.
    EXPECT_EQ(none.record.path, "scalar-control");
    // Five pixels don't fill a block of eight, and the adapter refuses them.
    const auto small = image8(1, 5, 4, Bytes(20, 9));
    EXPECT_EQ(zarvel::test::run_simd_adapter(PipelineOp::AlphaComposite{.image = shared(small, "RGBA")}, small, "RGBA")
                  .image.error().message(),
              refused("AlphaComposite"));
    // Nine pixels are enough for a block, as shown above, so the refusals that follow come from
    // the labels or the placement and not from the size.
    const auto big = image8(3, 3, 4, Bytes(36, 9));
    // In turn: an image label other than "RGBA", an operand label other than "RGBA", and a
    // placement that is not all zero. The bytes and sizes are the same in each.
    for (const auto& [label, other, placement] :
         {std::tuple<std::string_view, std::string_view, zarvel::pipeline::Placement>{"RGBa", "RGBA", {}},
          {"RGBA", "RGBX", {}}, {"RGBA", "RGBA", {0, 1, 0, 0}}}) {
        const PipelineOp refused_op = PipelineOp::AlphaComposite{.placement = placement, .image = shared(big, other)};
        EXPECT_EQ(zarvel::test::run_simd_adapter(refused_op, big, label).image.error().message(), refused("AlphaComposite"))
            << label << " " << other;
    }
}

// ---- Paste and CompositeModule ----

// A mask of `mode` over w x h pixels ("1" holds 0 and 255).
zarvel::pipeline::SharedImage mask_of(std::string_view mode, std::uint32_t w, std::uint32_t h) {
    // "1" and "L" share one-byte storage and differ only in the label. Any mode not named here
    // gets four-byte storage, so a new mask mode with another layout needs its own branch.
    const SimdMode m = mode == "1" || mode == "L" ? SimdMode{V::ImageLuma8, mode}
                     : mode == "LA"               ? SimdMode{V::ImageLumaA8, mode}
                                                  : SimdMode{V::ImageRgba8, mode};
    // The seed depends on the size, so masks of different sizes don't share a pattern.
    return shared(zarvel::test::simd_diff_image(m, w, h, 3 * w + h), mode);
}

struct MaskCase {
    const char* mode;  // nullptr: no mask
    // Passed on as mask_alpha: whether the weight is read from the mask's alpha channel.
    bool alpha;
};
// The order matters: another test takes the first two entries by index, for no mask and a plain
// "L" mask. The last two set the flag against the layout, an "LA" mask without it and an "L" mask
// with it.
constexpr MaskCase MASKS[] = {{nullptr, false}, {"L", false}, {"1", false}, {"LA", true},
                              {"RGBA", true},   {"RGBa", true}, {"LA", false}, {"L", true}};

TEST(SimdPaste, PinnedMatchesTheCpuOnEveryLayoutMaskAndPlace) {
    // Four placements per mask: exact fit, a larger source hanging over the top-left corner, a
    // smaller one moved inwards, and one shifted 70 columns, which misses any destination up to 70
    // wide.
    for (const MaskCase& mk : MASKS)
        for (const auto& [dx, dy, grow] : {std::tuple{0, 0, 0}, {-3, -2, 2}, {2, 1, -1}, {70, 0, 0}}) {
            const zarvel::test::SimdOpsFor ops = [&](std::uint32_t w, std::uint32_t h, const SimdMode& m) {
                // Computed in signed 64 bits so that a negative grow can't wrap around; a width of
                // 1 with grow -1 gives 0 and is raised to 1.
                const std::uint32_t sw = std::max<std::int64_t>(1, std::int64_t{w} + grow);
                const std::uint32_t sh = std::max<std::int64_t>(1, std::int64_t{h} + grow);
                return std::vector<PipelineOp>{PipelineOp::Paste{
                    .mask_alpha = mk.alpha, .left = dx, .upper = dy, .width = sw, .height = sh,
                    .mask = mk.mode ? mask_of(mk.mode, sw, sh) : nullptr,
                    .image = shared(zarvel::test::simd_diff_image(m, sw, sh, 41), m.mode)}};
            };
            zarvel::test::expect_simd_matches_cpu(ops, &zarvel::test::simd_admits_first);
            zarvel::test::expect_simd_pinned_matches_cpu(ops, &zarvel::test::simd_admits_first);
        }
}

TEST(SimdPaste, RgbaIntoRgbAndRgbIntoRgba) {
    // No mask and an "L" mask are enough here, because the subject is the channel conversion and
    // not the mask layouts.
    for (const MaskCase& mk : {MASKS[0], MASKS[1]}) {
        const zarvel::test::SimdOpsFor ops = [&](std::uint32_t w, std::uint32_t h, const SimdMode& m) {
            // RGB images get an RGBA source and all others an RGB one. That also pairs RGB with
            // one- and two-channel destinations, where the admission rule decides what is
            // expected.
            const bool into_rgb = m.variant == V::ImageRgb8;
            const SimdMode other = into_rgb ? SimdMode{V::ImageRgba8, "RGBA"} : SimdMode{V::ImageRgb8, "RGB"};
            return std::vector<PipelineOp>{PipelineOp::Paste{
                .left = -1, .upper = 1, .width = w, .height = h, .mask = mk.mode ? mask_of(mk.mode, w, h) : nullptr,
                .image = shared(zarvel::test::simd_diff_image(other, w, h, 5), other.mode)}};
        };
        zarvel::test::expect_simd_matches_cpu(ops, &zarvel::test::simd_admits_first);
        zarvel::test::expect_simd_pinned_matches_cpu(ops, &zarvel::test::simd_admits_first);
    }
}

TEST(SimdPaste, EveryBlendByteTable) {
    // Every (s, d) pair under every weight, through an "L" mask and an "RGBa" one.
    const auto [d, s] = all_pairs(1);
    // Source and destination stay fixed through the loops and only the mask changes, so a failure
    // points to one weight.
    const auto source = shared(s, "L");
    for (const char* mode : {"L", "RGBa"}) {
        // Each mask is flat: 256 weights times 65,536 pairs, for both ways of blending.
        for (std::uint32_t m = 0; m < 256; ++m) {
            const bool rgba = std::string_view(mode) == "RGBa";
            // In the four-channel mask each byte is m, so the weight is m whichever channel is
            // read.
            const auto mask = shared(rgba ? image8(256, 256, 4, Bytes(65'536 * 4, static_cast<std::uint8_t>(m)))
                                          : image8(256, 256, 1, Bytes(65'536, static_cast<std::uint8_t>(m))),
                                     mode);
            const PipelineOp op = PipelineOp::Paste{
                .mask_alpha = rgba, .width = 256, .height = 256, .mask = mask, .image = source};
            const auto out = zarvel::test::run_simd_adapter(op, d, "L");
            ASSERT_TRUE(out.image.has_value());
            // A fatal check, so the test ends at the first wrong weight and doesn't go on to
            // compare the rest.
            ASSERT_EQ(bytes_of(*out.image), bytes_of(zarvel::test::run_cpu_executor(op, d, "L"))) << mode << " " << m;
        }
    }
}

TEST(SimdPaste, WorkedValuesCountsAndRefusals) {
    // A 10 x 10 source at (-3, -2) writes its columns 3..9 and rows 2..9 at the top-left.
    Bytes src(100);
    // Each byte is its own index, row * 10 + column, so a misplaced pixel shows where it came
    // from.
    for (std::size_t i = 0; i < 100; ++i) src[i] = static_cast<std::uint8_t>(i);
    const auto dst = image8(12, 12, 1, Bytes(144, 200));
    // The clipped part is 10 - 3 = 7 columns and 10 - 2 = 8 rows. The top-left output pixel is
    // source column 3 of row 2, value 23.
    const PipelineOp moved = PipelineOp::Paste{.left = -3, .upper = -2, .width = 10, .height = 10, .image = shared(image8(10, 10, 1, src), "L")};
    const auto out = zarvel::test::run_simd_adapter(moved, dst, "L");
    ASSERT_TRUE(out.image.has_value());
    const Bytes got = bytes_of(*out.image);
    // Goes over the whole destination, so a write outside the 7 x 8 area is caught as well as a
    // wrong value inside it.
    for (std::size_t y = 0; y < 12; ++y)
        for (std::size_t x = 0; x < 12; ++x)
            EXPECT_EQ(got[y * 12 + x], x < 7 && y < 8 ? src[(y + 2) * 10 + x + 3] : 200) << x << "," << y;
    // Single pixels through masks: "L" 255 copies, 0 keeps, 128 of (255 over 0) is 128;
    // "RGBa" 254 of (0 over 127) is 0, and 0 of (200 over 100) wraps to 44.
    const auto one = [](const char* mask_mode, std::uint8_t m, std::uint8_t s, std::uint8_t d) {
        const bool rgba = std::string_view(mask_mode) == "RGBa";
        // The three colour bytes of the "RGBa" mask are 9 and only the fourth is the weight, so
        // reading another channel would change the result.
        const auto mask = shared(rgba ? image8(1, 1, 4, Bytes{9, 9, 9, m}) : image8(1, 1, 1, Bytes{m}), mask_mode);
        const PipelineOp op = PipelineOp::Paste{
            .mask_alpha = rgba, .width = 1, .height = 1, .mask = mask, .image = shared(image8(1, 1, 1, Bytes{s}), "L")};
        return bytes_of(*zarvel::test::run_simd_adapter(op, image8(1, 1, 1, Bytes{d}), "L").image)[0];
    };
    EXPECT_EQ(one("L", 255, 7, 99), 7);
    EXPECT_EQ(one("L", 0, 7, 99), 99);
    EXPECT_EQ(one("L", 128, 255, 0), 128);
    // The destination's share is 127 * 1/255, about 0.5, and comes out as 0.
    EXPECT_EQ(one("RGBa", 254, 0, 127), 0);
    // With weight 0 the destination is kept in full and the source is still added: 200 + 100 =
    // 300, and 300 - 256 = 44. The sum wraps instead of clamping, and the vector code has to do
    // the same.
    EXPECT_EQ(one("RGBa", 0, 200, 100), 44);
    // A 20 x 3 "L" paste through an "L" mask.
    const PipelineOp wide = PipelineOp::Paste{
        .width = 20, .height = 3, .mask = mask_of("L", 20, 3), .image = shared(zarvel::test::random_image8(V::ImageLuma8, 20, 3, 2), "L")};
    const auto blended = zarvel::test::run_simd_adapter(wide, zarvel::test::random_image8(V::ImageLuma8, 20, 3, 3), "L");
    EXPECT_EQ(blended.record.path, "neon-blend");
    // Each 20-byte row is one block of sixteen and 4 bytes left; over three rows that makes 3
    // blocks and a tail of 12.
    EXPECT_EQ(blended.record.vector_block_count, 3u);
    EXPECT_EQ(blended.record.scalar_tail_count, 12u);
    // "RGBA" into "RGB" through a mask, and an "LA" mask without the flag: the CPU's.
    const auto rgb = zarvel::test::random_image8(V::ImageRgb8, 4, 4, 1);
    const PipelineOp masked = PipelineOp::Paste{
        .width = 4, .height = 4, .mask = mask_of("L", 4, 4), .image = shared(zarvel::test::random_image8(V::ImageRgba8, 4, 4, 2), "RGBA")};
    EXPECT_EQ(zarvel::test::run_simd_adapter(masked, rgb, "RGB").image.error().message(), refused("Paste"));
    // mask_alpha keeps its default of false, and a two-channel mask without it is refused.
    const PipelineOp la = PipelineOp::Paste{
        .width = 4, .height = 4, .mask = mask_of("LA", 4, 4), .image = shared(zarvel::test::random_image8(V::ImageRgb8, 4, 4, 2), "RGB")};
    EXPECT_EQ(zarvel::test::run_simd_adapter(la, rgb, "RGB").image.error().message(), refused("Paste"));
    // A destination with a zero side comes back unchanged.
    const auto empty = image8(0, 3, 3, Bytes{});
    const auto none = zarvel::test::run_simd_adapter(
        PipelineOp::Paste{.width = 4, .height = 4, .image = shared(zarvel::test::random_image8(V::ImageRgb8, 4, 4, 2), "RGB")}, empty, "RGB");
    ASSERT_TRUE(none.image.has_value());
    // The empty destination keeps its height of 3, although the source is 4 x 4.
    EXPECT_EQ(none.image->height(), 3u);
}

TEST(SimdCompositeModule, PinnedMatchesTheCpu) {
    for (const MaskCase& mk : MASKS) {
        // This operation is only tried with a mask, so the entry without one is skipped.
        if (mk.mode == nullptr) continue;
        for (int grow : {0, 3, -2}) {
            const zarvel::test::SimdOpsFor ops = [&](std::uint32_t w, std::uint32_t h, const SimdMode& m) {
                // The second image is one row taller than the first and as wide, wider or
                // narrower, while the mask keeps the first one's size. This checks how the sizes
                // are reconciled; the width never drops below 1.
                const std::uint32_t w2 = std::max<std::int64_t>(1, std::int64_t{w} + grow);
                return std::vector<PipelineOp>{PipelineOp::CompositeModule{
                    .mask_alpha = mk.alpha, .image = shared(zarvel::test::simd_diff_image(m, w2, h + 1, 8), m.mode),
                    .mask = mask_of(mk.mode, w, h)}};
            };
            zarvel::test::expect_simd_matches_cpu(ops, &zarvel::test::simd_admits_first);
            zarvel::test::expect_simd_pinned_matches_cpu(ops, &zarvel::test::simd_admits_first);
        }
    }
}

// The kernel labels and counts of "L"-mask pastes by layout and row length O (bytes):
// B(O) = O / 16 + (O % 16 >= 8) + (O % 8 != 0) blocks a row.
TEST(SimdPaste, LabelsOfTheLMaskRows) {
    struct Case {
        V variant;
        const char* mode;
        std::uint32_t w;
        std::string_view path;
        std::uint64_t blocks, tail;
    };
    // Counts cover two rows. A 15-pixel CMYK row is 60 bytes: 3 full blocks, one for the 12 left
    // since that is at least 8, and one because 60 is not a multiple of 8, so 5 a row and 10 in
    // all. Where the row is a multiple of 16 bytes the layout's own kernel runs; one pixel fewer
    // changes the label.
    const Case cases[] = {
        {V::ImageLuma8, "L", 16, "neon-blend", 2, 0},          {V::ImageLuma8, "L", 15, "vector", 4, 0},
        {V::ImageLumaA8, "LA", 8, "neon-la-l-blend", 2, 0},    {V::ImageLumaA8, "LA", 7, "vector", 4, 0},
        {V::ImageRgb8, "RGB", 6, "vector", 4, 0},              {V::ImageRgba8, "CMYK", 16, "neon-cmyk-l-blend", 8, 0},
        {V::ImageRgba8, "CMYK", 15, "vector", 10, 0},          {V::ImageRgba8, "RGBA", 4, "neon-rgba-l-blend", 2, 0},
        {V::ImageRgba8, "RGBA", 3, "rgba-l-mask-vector", 4, 0},
    };
    for (const Case& k : cases) {
        // Mask and source cover the whole destination at offset 0, so the row length is simply the
        // width times the bytes per pixel.
        const PipelineOp op = PipelineOp::Paste{
            .width = k.w, .height = 2, .mask = mask_of("L", k.w, 2), .image = shared(zarvel::test::random_image8(k.variant, k.w, 2, 2), k.mode)};
        const auto out = zarvel::test::run_simd_adapter(op, zarvel::test::random_image8(k.variant, k.w, 2, 3), k.mode);
        ASSERT_TRUE(out.image.has_value()) << k.mode << " " << k.w;
        EXPECT_EQ(out.record.path, k.path) << k.mode << " " << k.w;
        EXPECT_EQ(out.record.vector_block_count, k.blocks) << k.mode << " " << k.w;
        // Zero in each case, because the formula counts a partial end of a row as further blocks.
        EXPECT_EQ(out.record.scalar_tail_count, k.tail) << k.mode << " " << k.w;
    }
}

// The copy of the second image counts as a block copy before the paste's own counts,
// except on "L".
TEST(SimdCompositeModule, CopyAndPasteCounts) {
    struct Case {
        V variant;
        const char* mode;
        std::uint32_t w;
        std::uint64_t blocks, tail;
        std::string_view path;
    };
    // RGB 5 x 2: 30 copied bytes (2 blocks, 14 tail), then B(15) = 2 blocks a row.
    // L 20 x 2: the paste's 1 block and 4 tail a row alone.
    for (const Case& k : {Case{V::ImageRgb8, "RGB", 5, 6, 14, "vector"}, Case{V::ImageLuma8, "L", 20, 2, 8, "neon-blend"}}) {
        const auto first = zarvel::test::random_image8(k.variant, k.w, 2, 1);
        const PipelineOp op = PipelineOp::CompositeModule{
            .image = shared(zarvel::test::random_image8(k.variant, k.w, 2, 2), k.mode), .mask = mask_of("L", k.w, 2)};
        const auto out = zarvel::test::run_simd_adapter(op, first, k.mode);
        ASSERT_TRUE(out.image.has_value()) << k.mode;
        // For RGB the copy gives 2 blocks and the paste 2 rows of 2, together 6. For "L" only the
        // paste's one block in each of two rows is counted.
        EXPECT_EQ(out.record.vector_block_count, k.blocks) << k.mode;
        // RGB's 14 come from the copy alone, as its paste leaves no tail; for "L" it is 4 bytes in
        // each of two rows.
        EXPECT_EQ(out.record.scalar_tail_count, k.tail) << k.mode;
        EXPECT_EQ(out.record.path, k.path) << k.mode;
    }
}

// ---- Multiply then Screen by one operand ----

struct FusedRun {
    DynamicImage image;
    // Number of operations that ran as part of a fused pass, so one fused pair counts as 2.
    std::uint64_t fused = 0;
    // Holds the operation names in the order of the records, not the kernel path labels.
    std::vector<std::string> paths;
    // Compared between runs to show that a later step needed no buffer of its own.
    std::uint64_t host_buffers = 0;
};
FusedRun run_batch(std::initializer_list<zarvel::compute::Backend> active, std::span<const PipelineOp> ops,
                   const DynamicImage& in, std::optional<std::string_view> mode) {
    // Both objects live until the function returns, so planning, execution and the draining of
    // telemetry happen under the same back ends.
    zarvel::test::ActiveBackends on(active);
    zarvel::test::TelemetryOn telemetry;
    // Planning and execution use this one list, so the plan is carried out on the back ends it was
    // made for.
    const auto list = zarvel::compute::backends();
    auto plan = zarvel::compute::detail::prepare_execution_in(list, ops, zarvel::compute::BACKEND_NONE);
    FusedRun r{zarvel::compute::detail::execute_prepared_in(list, plan.value(), ops, in, mode).value(), 0, {}, 0};
    // Drained after the run and within this call, so the numbers don't mix with those of a later
    // batch.
    const auto drained = zarvel::compute::take_pipeline_telemetry();
    // Pipeline and resource data are both optional; without them the two counters stay at 0.
    if (drained.pipeline && drained.pipeline->resource) {
        r.fused = drained.pipeline->resource->fused_operation_count;
        r.host_buffers = drained.pipeline->resource->host_buffer_count;
    }
    for (const auto& op : drained.operations) r.paths.emplace_back(op.operation);
    return r;
}

TEST(SimdFusedMultiplyScreen, OnePassForOneOperandWithTheCpuBytes) {
    using zarvel::compute::Backend;
    // Every (a, b) pair, on each byte layout.
    for (std::size_t c : {1, 2, 3, 4}) {
        const auto [a, b] = all_pairs(c);
        const auto operand = shared(b, std::nullopt);
        // Both steps hold the same operand object, which is what allows them to be fused.
        const std::vector<PipelineOp> ops{PipelineOp::Multiply{.image = operand}, PipelineOp::Screen{.image = operand}};
        // The CPU result is the reference for the fused, separate and labelled runs below.
        const auto cpu = run_batch({Backend::Cpu}, ops, a, std::nullopt);
        const auto simd = run_batch({Backend::Cpu, Backend::Simd}, ops, a, std::nullopt);
        EXPECT_EQ(bytes_of(simd.image), bytes_of(cpu.image)) << c;
        EXPECT_EQ(simd.fused, 2u) << c;
        // Fusing doesn't hide a step: the telemetry still has a record for each.
        EXPECT_EQ(simd.paths.size(), 2u);
        // An operand of equal pixels in another object, or a tracked mode: two passes, the same bytes.
        const std::vector<PipelineOp> apart{PipelineOp::Multiply{.image = operand}, PipelineOp::Screen{.image = shared(b, std::nullopt)}};
        const auto two = run_batch({Backend::Cpu, Backend::Simd}, apart, a, std::nullopt);
        EXPECT_EQ(bytes_of(two.image), bytes_of(cpu.image));
        // The operand's identity decides, not its contents, so the equal copy is not fused.
        EXPECT_EQ(two.fused, 0u);
        const std::string_view label = c == 1 ? "L" : c == 2 ? "LA" : c == 3 ? "RGB" : "RGBA";
        const auto labelled = run_batch({Backend::Cpu, Backend::Simd}, ops, a, label);
        EXPECT_EQ(bytes_of(labelled.image), bytes_of(cpu.image));
        // Same operand and same bytes as the fused run; merely giving the mode label prevents
        // fusing.
        EXPECT_EQ(labelled.fused, 0u);
    }
    // Either side of 4 MiB: the same bytes whole or in pieces.
    for (std::uint32_t n : {4'194'303u, 4'194'304u}) {
        // A single row of 4,194,303 or 4,194,304 one-byte samples puts the total just below or
        // exactly at 4 MiB.
        const auto a = zarvel::test::random_image8(V::ImageLuma8, n, 1, 1), b = zarvel::test::random_image8(V::ImageLuma8, n, 1, 2);
        const auto operand = shared(b, std::nullopt);
        const std::vector<PipelineOp> ops{PipelineOp::Multiply{.image = operand}, PipelineOp::Screen{.image = operand}};
        const auto simd = run_batch({Backend::Cpu, Backend::Simd}, ops, a, std::nullopt);
        EXPECT_EQ(bytes_of(simd.image), bytes_of(run_batch({Backend::Cpu}, ops, a, std::nullopt).image)) << n;
        EXPECT_EQ(simd.fused, 2u);
    }
}

// ---- In place ----

TEST(SimdInPlace, AfterAnAdapterThePointStepsChangeTheBatchImage) {
    using zarvel::compute::Backend;
    namespace ad = zarvel::compute::pool_simd::ops::adapters;
    std::vector<std::uint8_t> lut(1024);
    // The difference between output and index is 28 * i + 3, which is odd, so no byte maps to
    // itself. A skipped lookup therefore changes the result of every sample.
    for (std::size_t i = 0; i < lut.size(); ++i) lut[i] = static_cast<std::uint8_t>(i * 29 + 3);
    const auto table = std::make_shared<const std::vector<std::uint8_t>>(lut);
    // Point operations that can overwrite their input, with Posterize at 0 bits as the lower
    // limit.
    for (const PipelineOp& second : {PipelineOp{PipelineOp::Invert{}}, PipelineOp{PipelineOp::InvertChops{}},
                                     PipelineOp{PipelineOp::Posterize{.bits = 3}}, PipelineOp{PipelineOp::Posterize{.bits = 0}},
                                     PipelineOp{PipelineOp::Solarize{.threshold = 100}}, PipelineOp{PipelineOp::Eval{.lut = table}}}) {
        const zarvel::test::SimdOpsFor ops = [&](std::uint32_t w, std::uint32_t h, const SimdMode& m) {
            // The Add comes first so that the second step finds an image the batch already owns
            // and may change.
            std::vector<PipelineOp> list{PipelineOp::Add{.scale = 1.0, .offset = 0.0, .image = partner(w, h, m)}, second};
            if (second.kind() == zarvel::pipeline::PipelineOpKind::Eval) {
                // An Eval table needs 256 entries per channel, so it is cut to the case's layout:
                // 768 for three channels. Layouts without a native channel count get a single
                // table.
                const auto c = ad::native_point_channels(m.variant, m.mode).value_or(1);
                list.back() = PipelineOp::Eval{.lut = std::make_shared<const std::vector<std::uint8_t>>(lut.begin(), lut.begin() + 256 * c)};
            }
            return list;
        };
        // Two operations are listed, so acceptance is judged over the whole list; checking the
        // first alone would miss a second step that is declined.
        const zarvel::test::SimdExpected whole = [](const DynamicImage& image, const SimdMode& m, std::span<const PipelineOp> list) {
            return ad::first_unsupported_simd_op(image, list, m.mode) == nullptr;
        };
        zarvel::test::expect_simd_matches_cpu(ops, whole);
        zarvel::test::expect_simd_pinned_matches_cpu(ops, whole);
    }
    // [Add, Invert] on "RGB": the Add by its adapter, the Invert over its result.
    const auto a = zarvel::test::random_image8(V::ImageRgb8, 7, 3, 1);
    const auto b = shared(zarvel::test::random_image8(V::ImageRgb8, 7, 3, 2), "RGB");
    const std::vector<PipelineOp> ops{PipelineOp::Add{.scale = 1.0, .offset = 0.0, .image = b}, PipelineOp::Invert{}};
    const auto simd = run_batch({Backend::Cpu, Backend::Simd}, ops, a, "RGB");
    EXPECT_EQ(bytes_of(simd.image), bytes_of(run_batch({Backend::Cpu}, ops, a, "RGB").image));
    // The in-place step still leaves its own record, after the Add's.
    EXPECT_EQ(simd.paths, (std::vector<std::string>{"Add", "Invert"}));
    // No buffer beyond the Add's: the Invert changed it.
    EXPECT_EQ(simd.host_buffers, run_batch({Backend::Cpu, Backend::Simd}, std::span(ops).first(1), a, "RGB").host_buffers);
    // Posterize above 8 bits in place is the adapter's error.
    zarvel::test::ActiveBackends on({Backend::Cpu, Backend::Simd});
    const std::vector<PipelineOp> bad{PipelineOp::Add{.scale = 1.0, .offset = 0.0, .image = b}, PipelineOp::Posterize{.bits = 9}};
    // The in-place call needs an image it may change, and a is const.
    DynamicImage owned = a;
    ad::DrawCanvasSlot canvas;
    // Runs only the Posterize step and calls the adapter directly, so the error is seen as the
    // adapter returns it.
    const auto err = ad::simd_execute_in_place(owned, bad[1], "RGB", canvas);
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().message(), "posterize bits must be at most 8");
}

// Brightness, RemapPalette, Add, Subtract and Paste after an adapter: the batch's own image
// changed, with the CPU's bytes and each adapter's counts.
TEST(SimdInPlace, TablesChopsAndPaste) {
    using zarvel::compute::Backend;
    namespace ad = zarvel::compute::pool_simd::ops::adapters;
    // Four entries, far fewer than the 256 values a byte can hold, so samples beyond the map's end
    // are compared as well.
    const auto map = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 0, 5, 1});
    using Second = std::function<PipelineOp(std::uint32_t, std::uint32_t, const SimdMode&)>;
    // Each entry builds the second operation for a given size and mode. The operands use seeds 5
    // to 10, so none repeats the first Add's operand, which has the default seed.
    const std::vector<Second> seconds{
        [](auto, auto, const auto&) { return PipelineOp{PipelineOp::Brightness{.factor = 0.7}}; },
        [](auto, auto, const auto&) { return PipelineOp{PipelineOp::Brightness{.factor = 1.0}}; },
        [](auto, auto, const auto&) { return PipelineOp{PipelineOp::Brightness{.factor = -1.0}}; },
        [&](auto, auto, const auto&) { return PipelineOp{PipelineOp::RemapPalette{.dest_map = map}}; },
        [](auto w, auto h, const auto& m) { return PipelineOp{PipelineOp::Add{.scale = 1.0, .offset = 0.0, .image = partner(w, h, m, 5)}}; },
        [](auto w, auto h, const auto& m) { return PipelineOp{PipelineOp::Subtract{.scale = 1.0, .offset = 0.0, .image = partner(w, h, m, 6)}}; },
        [](auto w, auto h, const auto& m) { return PipelineOp{PipelineOp::Add{.scale = 2.0, .offset = 3.0, .image = partner(w, h, m, 7)}}; },
        [](auto w, auto h, const auto& m) { return PipelineOp{PipelineOp::Subtract{.scale = 0.5, .offset = -4.0, .image = partner(w, h, m, 8)}}; },
        [](auto w, auto h, const auto& m) {
            // The source has the image's size but is moved one column left and one row down, so
            // part of it is clipped and part of the destination stays as the Add left it.
            return PipelineOp{PipelineOp::Paste{.left = -1, .upper = 1, .width = w, .height = h, .image = partner(w, h, m, 9)}};
        },
        [](auto w, auto h, const auto& m) {
            return PipelineOp{PipelineOp::Paste{.left = 2, .upper = -1, .width = w, .height = h, .mask = mask_of("L", w, h),
                                                .image = partner(w, h, m, 10)}};
        },
    };
    // Expects SIMD only when neither step is unsupported; one declined step is enough for the list
    // to count as declined.
    const zarvel::test::SimdExpected whole = [](const DynamicImage& image, const SimdMode& m, std::span<const PipelineOp> list) {
        return ad::first_unsupported_simd_op(image, list, m.mode) == nullptr;
    };
    for (const Second& second : seconds) {
        const zarvel::test::SimdOpsFor ops = [&](std::uint32_t w, std::uint32_t h, const SimdMode& m) {
            return std::vector<PipelineOp>{PipelineOp::Add{.scale = 1.0, .offset = 0.0, .image = partner(w, h, m)}, second(w, h, m)};
        };
        // Pinned: the whole list on SIMD with the CPU's bytes, or declined.
        zarvel::test::expect_simd_pinned_matches_cpu(ops, whole);
        // In place: no buffer beyond the first record's, and the adapter's counts on the image before.
        const SimdMode l{V::ImageLuma8, "L"};
        // Rows of 21 bytes are no multiple of 8 or 16, so the partial end of a row plays a part in
        // the counts compared below.
        const auto a = zarvel::test::random_image8(V::ImageLuma8, 21, 3, 1);
        const auto list = ops(21, 3, l);
        const auto simd = run_batch({Backend::Cpu, Backend::Simd}, list, a, "L");
        EXPECT_EQ(bytes_of(simd.image), bytes_of(run_batch({Backend::Cpu}, list, a, "L").image));
        // The reference is the first operation run alone, so equality means that the second step
        // added no host buffer.
        EXPECT_EQ(simd.host_buffers, run_batch({Backend::Cpu, Backend::Simd}, std::span(list).first(1), a, "L").host_buffers);
        // The batch is run again because run_batch drains the telemetry and keeps only the
        // operation names, while the checks below need the path and block counts.
        zarvel::test::TelemetryOn on;
        zarvel::test::ActiveBackends active({Backend::Cpu, Backend::Simd});
        const auto plan = zarvel::compute::detail::prepare_execution_in(zarvel::compute::backends(), list, zarvel::compute::BACKEND_NONE);
        (void)zarvel::compute::detail::execute_prepared_in(zarvel::compute::backends(), plan.value(), list, a, "L").value();
        const auto records = zarvel::compute::take_pipeline_telemetry().operations;
        // A fatal check, since the second record is read by index afterwards.
        ASSERT_EQ(records.size(), 2u);
        // Runs the two adapters one after the other outside a batch, the second on the first one's
        // output. It therefore sees the same image as the in-place step, and its record is the
        // reference.
        const auto alone = zarvel::test::run_simd_adapter(list[1], *zarvel::test::run_simd_adapter(list[0], a, "L").image, "L");
        EXPECT_EQ(records[1].path, alone.record.path) << list[1].name();
        // Working in place must not change how the work is split, only where the result is
        // written.
        EXPECT_EQ(records[1].vector_block_count, alone.record.vector_block_count) << list[1].name();
        EXPECT_EQ(records[1].scalar_tail_count, alone.record.scalar_tail_count) << list[1].name();
    }
}

}  // namespace simd_composite_test
