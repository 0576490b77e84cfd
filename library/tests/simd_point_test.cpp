// The SIMD point operations (Invert, InvertChops, Posterize, Solarize, Autocontrast,
// Equalize, RemapPalette, Eval and the batch's folded tail) against the CPU back end.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "compute/pool_cpu/ops/imageops.hpp"
#include "compute/pool_simd/mod.hpp"
#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/pool_simd/ops/kernels.hpp"
#include "compute/pool_simd/ops/rows.hpp"
#include "compute/registry.hpp"
#include "compute/telemetry.hpp"
#include "simd_diff.hpp"

namespace simd_point_test {

namespace cp = zarvel::compute;
namespace ad = zarvel::compute::pool_simd::ops::adapters;
using zarvel::pipeline::PipelineOp;
using zarvel::raster::dynamic::DynamicImage;
using zarvel::test::bytes_of;
using zarvel::test::image8;
using zarvel::test::SimdMode;
using Bytes = std::vector<std::uint8_t>;
using Table = std::shared_ptr<const Bytes>;

// Pinned, the whole list must be admitted.
bool admitted(const DynamicImage& image, const SimdMode& m, std::span<const PipelineOp> ops) {
    // A null result means no op in the list was refused, so one refused op is enough to make the
    // answer false.
    return ad::first_unsupported_simd_op(image, ops, m.mode) == nullptr;
}
// Unpinned, the dispatch runs each admitted stretch on SIMD: the last record decides.
bool last_admitted(const DynamicImage& image, const SimdMode& m, std::span<const PipelineOp> ops) {
    // The CPU runs the ops before the last one, because admission depends on the image and label
    // that the last op would receive. For {Invert, Eval} just Invert is run, and Eval is judged on
    // its output; a one-op list skips the loop. ops must not be empty, since back() needs an
    // element.
    auto current = image;
    auto label = ad::simd_initial_mode(image.variant(), ops, m.mode);
    for (std::size_t i = 0; i + 1 < ops.size(); ++i) {
        // l views the text in label, so it is built afresh on each turn, after label has been
        // replaced.
        const std::optional<std::string_view> l = label ? std::optional<std::string_view>(*label) : std::nullopt;
        // The op runs under the label in force before it, and the label moves on afterwards.
        // value() throws if the CPU refuses the op, so the lists must be runnable there.
        current = cp::registry::execute_cpu(ops[i], current, l).value();
        label = zarvel::pipeline::mode_after_op(ops[i], l);
    }
    const std::optional<std::string_view> l = label ? std::optional<std::string_view>(*label) : std::nullopt;
    // An error from the check counts as not admitted.
    return ad::simd_supports_for_image(current, ops.back(), l).value_or(false);
}

// Entry c * 256 + x holds the output for value x in channel c, so n is 256 times the channel
// count. f is a plain function pointer, so the lambdas given to it cannot capture anything.
Table table_of(std::size_t n, std::uint8_t (*f)(std::size_t)) {
    Bytes t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = f(i);
    return std::make_shared<const Bytes>(std::move(t));
}
std::size_t channels(const SimdMode& m) { return zarvel::raster::dynamic::layout(m.variant).channels; }

using OpsFor = zarvel::test::SimdOpsFor;
// The entries are functions of the mode rather than fixed lists, because an Eval table must have
// 256 entries for each channel of the image it meets.
std::vector<OpsFor> point_lists() {
    // op is captured by copy, since the returned function outlives this call's argument.
    const auto one = [](PipelineOp op) { return OpsFor([op](auto, auto, const auto&) { return std::vector<PipelineOp>{op}; }); };
    return {
        one(PipelineOp::Invert{}),
        one(PipelineOp::InvertChops{}),
        one(PipelineOp::Posterize{.bits = 3}),
        one(PipelineOp::Posterize{.bits = 8}),
        one(PipelineOp::Solarize{.threshold = 100}),
        one(PipelineOp::Autocontrast{.cutoff = 2.0}),
        one(PipelineOp::Equalize{}),
        one(PipelineOp::RemapPalette{.dest_map = std::make_shared<const Bytes>(Bytes{3, 1, 0, 200, 7})}),
        [](auto, auto, const SimdMode& m) {
            // The term i / 256 * 11 is what makes the channels differ: 256 * 37 is a multiple of
            // 256 and vanishes in the cast. Entry 0 gives 0x5A, while entry 256 gives 11 ^ 0x5A =
            // 0x51.
            return std::vector<PipelineOp>{PipelineOp::Eval{.lut = table_of(channels(m) * 256, [](std::size_t i) {
                return static_cast<std::uint8_t>((i * 37 + i / 256 * 11) ^ 0x5A);
            })}};
        },
        // One table shared by every channel (a single stream).
        [](auto, auto, const SimdMode& m) {
            return std::vector<PipelineOp>{PipelineOp::Eval{.lut = table_of(channels(m) * 256, [](std::size_t i) {
                return static_cast<std::uint8_t>((i % 256 * 37) ^ 0x5A);
            })}};
        },
        // Affine in every channel: (5 + 2x) mod 256, then channel-dependent steps.
        [](auto, auto, const SimdMode& m) {
            // The slope is 2, 5, 8 or 11 for channels 0 to 3, and the cast wraps the result. Value
            // 100 in channel 1 gives 5 + 500 = 505, stored as 249.
            return std::vector<PipelineOp>{PipelineOp::Eval{.lut = table_of(channels(m) * 256, [](std::size_t i) {
                return static_cast<std::uint8_t>(5 + (i % 256) * (2 + i / 256 * 3));
            })}};
        },
        // Folded tails.
        [](auto, auto, const SimdMode& m) {
            // 256 * 7 wraps to zero, so the channels share one table here. Folded with Invert,
            // value 0 first becomes 255 and then 1785 mod 256 = 249.
            return std::vector<PipelineOp>{PipelineOp::Invert{}, PipelineOp::Eval{.lut = table_of(channels(m) * 256, [](std::size_t i) {
                                               return static_cast<std::uint8_t>(i * 7);
                                           })}};
        },
        [](auto, auto, const auto&) {
            return std::vector<PipelineOp>{PipelineOp::Invert{}, PipelineOp::Posterize{.bits = 2}, PipelineOp::Solarize{.threshold = 9}};
        },
    };
}

TEST(SimdPoint, MatchesTheCpuOnEveryMode) {
    for (const auto& ops : point_lists()) zarvel::test::expect_simd_matches_cpu(ops, &last_admitted);
}

TEST(SimdPoint, PinnedMatchesTheCpuOrRefuses) {
    for (const auto& ops : point_lists()) zarvel::test::expect_simd_pinned_matches_cpu(ops, &admitted);
}

TEST(SimdPoint, InvertComplementsEveryByteAlphaIncluded) {
    const auto la = zarvel::test::run_simd_adapter(PipelineOp::Invert{}, image8(1, 1, 2, {10, 20}), "LA");
    ASSERT_TRUE(la.image.has_value());
    EXPECT_EQ(bytes_of(*la.image), (Bytes{245, 235}));
    const auto cmyk = zarvel::test::run_simd_adapter(PipelineOp::Invert{}, image8(1, 1, 4, {0, 1, 254, 255}), "CMYK");
    EXPECT_EQ(bytes_of(*cmyk.image), (Bytes{255, 254, 1, 0}));
    // 17 RGB pixels: 51 bytes, three blocks and a tail of three.
    const auto rgb = zarvel::test::run_simd_adapter(PipelineOp::Invert{}, zarvel::test::random_image8(zarvel::raster::dynamic::DynamicVariant::ImageRgb8, 17, 1), "RGB");
    EXPECT_EQ(rgb.record.vector_block_count, 3u);
    // 51 bytes are 3 * 16 + 3, so Invert counts its blocks in bytes over the whole buffer, not in
    // pixels.
    EXPECT_EQ(rgb.record.scalar_tail_count, 3u);
    EXPECT_EQ(rgb.record.path, "vector");
    // An image with no pixels still succeeds, and is recorded as a copy rather than as a vector
    // pass.
    const auto empty = zarvel::test::run_simd_adapter(PipelineOp::Invert{}, image8(0, 3, 1, {}), "L");
    ASSERT_TRUE(empty.image.has_value());
    EXPECT_EQ(empty.record.path, "native-copy");
}

// The row both back ends complement with, at the level in force: every length around the
// 16- and 32-byte blocks, from unaligned starts, into another buffer and in place.
TEST(SimdPoint, InvertRowComplementsEveryLengthAndOffset) {
    // The furthest byte touched is at index 102 (offset 3, length 100), which leaves 97 bytes
    // behind it to show an overrun.
    Bytes src(200), out(200);
    // 37 is odd, so the 200 source bytes are all different and a byte taken from the wrong
    // position shows up.
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 37 + 11);
    for (std::size_t off = 0; off < 4; ++off) {
        for (std::size_t n = 0; n <= 100; ++n) {
            // Refilled on each turn, so that a write outside the range cannot hide behind the
            // output of an earlier length.
            std::fill(out.begin(), out.end(), std::uint8_t{0x5A});
            zarvel::compute::pool_simd::ops::rows::invert_row(src.data() + off, out.data() + off, n);
            Bytes in_place = src;
            // Source and destination are the same pointer here: the row must read a block before
            // it overwrites it.
            zarvel::compute::pool_simd::ops::rows::invert_row(in_place.data() + off, in_place.data() + off, n);
            // The check covers the whole buffer, not just the row, so bytes before off and from
            // off + n onwards are proved untouched. With n = 0 that is all of them.
            for (std::size_t i = 0; i < out.size(); ++i) {
                const bool inside = i >= off && i < off + n;
                // The operand of ~ is promoted to int, so the cast back to a byte is needed: ~11
                // is -12, which becomes 244.
                ASSERT_EQ(out[i], inside ? static_cast<std::uint8_t>(~src[i]) : 0x5A) << off << " " << n << " " << i;
                ASSERT_EQ(in_place[i], inside ? static_cast<std::uint8_t>(~src[i]) : src[i]) << off << " " << n << " " << i;
            }
        }
    }
}

TEST(SimdPoint, PosterizeBitsAndLayouts) {
    // LA is refused by posterize even with valid bits, as the next case shows, so this error about
    // the bits proves that they are checked before the layout.
    const auto nine = zarvel::test::run_simd_adapter(PipelineOp::Posterize{.bits = 9}, image8(1, 1, 2, {1, 2}), "LA");
    ASSERT_FALSE(nine.image.has_value());
    EXPECT_EQ(nine.image.error().kind(), zarvel::error::VekErrorKind::ValueError);
    EXPECT_EQ(nine.image.error().message(), "posterize bits must be at most 8");
    const auto la = zarvel::test::run_simd_adapter(PipelineOp::Posterize{.bits = 4}, image8(1, 1, 2, {1, 2}), "LA");
    EXPECT_EQ(la.image.error().message(), "SIMD posterize requires a validated native L or RGB byte image");
    // One bit keeps just the top bit of each byte: 0x7F drops to 0, while 0x80 and 0xFF both
    // become 0x80.
    const auto l = zarvel::test::run_simd_adapter(PipelineOp::Posterize{.bits = 1}, image8(3, 1, 1, {0x7F, 0x80, 0xFF}), "L");
    EXPECT_EQ(bytes_of(*l.image), (Bytes{0, 0x80, 0x80}));
    // Three pixels do not fill a block of 16, yet they are counted as one vector block.
    EXPECT_EQ(l.record.vector_block_count, 1u);
}

TEST(SimdPoint, EveryByteThroughEveryTableKernel) {
    // 256 pixels holding every value in each channel (rotated per channel) through a
    // table per channel, on every point layout, against the table itself.
    for (std::size_t c = 1; c <= 4; ++c) {
        // i / c is the pixel and i % c the channel. With c = 3, index 4 is pixel 1, channel 1, and
        // holds 1 + 29 = 30. Each channel runs through 256 consecutive values modulo 256, so it
        // holds each byte once.
        Bytes px(256 * c);
        for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i / c + 29 * (i % c));
        // In the first table the channels differ by the i >> 8 term: entry 0 is 3 and entry 256 is
        // 4. In the second they are alike, since 3 * 256 wraps to zero.
        for (const auto& table : {table_of(c * 256, [](std::size_t i) { return static_cast<std::uint8_t>(i * 151 + (i >> 8) + 3); }),
                                  table_of(c * 256, [](std::size_t i) { return static_cast<std::uint8_t>(7 + 3 * i); })}) {
            const auto out = ad::native_point_lut(image8(256, 1, c, px), std::nullopt, *table);
            ASSERT_TRUE(out.has_value()) << c;
            // % and * group from the left, so this is (i % c) * 256 + px[i]. The byte 30 in
            // channel 1 looks up entry 286.
            for (std::size_t i = 0; i < px.size(); ++i) ASSERT_EQ(out->as_bytes()[i], (*table)[i % c * 256 + px[i]]) << c << " " << i;
        }
    }
}

TEST(SimdPoint, EvalIdentityIsACopyAndAffineEqualsLookup) {
    // 768 entries are three channels of 256, and the cast wraps i so that each channel maps a
    // value to itself.
    const auto identity = table_of(768, [](std::size_t i) { return static_cast<std::uint8_t>(i); });
    const auto in = zarvel::test::random_image8(zarvel::raster::dynamic::DynamicVariant::ImageRgb8, 5, 2);
    const auto copy = zarvel::test::run_simd_adapter(PipelineOp::Eval{.lut = identity}, in, "RGB");
    EXPECT_EQ(bytes_of(*copy.image), bytes_of(in));
    EXPECT_EQ(copy.record.path, "native-copy");
    const auto affine = table_of(768, [](std::size_t i) { return static_cast<std::uint8_t>(5 + 2 * (i % 256)); });
    for (std::uint32_t w : {1u, 15u, 16u, 17u, 33u}) {
        const auto img = zarvel::test::random_image8(zarvel::raster::dynamic::DynamicVariant::ImageRgb8, w, 3, w);
        const auto out = zarvel::test::run_simd_adapter(PipelineOp::Eval{.lut = affine}, img, "RGB");
        ASSERT_TRUE(out.image.has_value());
        for (std::size_t i = 0; i < img.as_bytes().size(); ++i)
            ASSERT_EQ(out.image->as_bytes()[i], static_cast<std::uint8_t>(5 + 2 * img.as_bytes()[i])) << w;
        // Blocks are counted in whole groups of 16 pixels for each of the three rows: width 15
        // gives 0, 17 gives 3 and 33 gives 6.
        EXPECT_EQ(out.record.vector_block_count, w / 16 * 3);
    }
    // The table that was accepted for RGB is refused here, because one channel needs 256 entries
    // and not 768.
    const auto wrong = zarvel::test::run_simd_adapter(PipelineOp::Eval{.lut = identity}, image8(1, 1, 1, {4}), "L");
    EXPECT_EQ(wrong.image.error().message(), "SIMD Eval is unsupported for the validated image layout/parameters");
}

TEST(SimdPoint, EqualizeScalarUpTo4096Bytes) {
    for (const auto& [w, path] : {std::pair{4096u, "scalar-lut"}, std::pair{4097u, "vector"}}) {
        Bytes px(w);
        // The values span just 40 to 136, so equalizing has to stretch them and the run cannot end
        // as a plain copy.
        for (std::size_t i = 0; i < w; ++i) px[i] = static_cast<std::uint8_t>(i % 97 + 40);
        const auto out = zarvel::test::run_simd_adapter(PipelineOp::Equalize{}, image8(w, 1, 1, px), "L");
        ASSERT_TRUE(out.image.has_value());
        EXPECT_EQ(out.record.path, path);
        // At 4096 pixels the whole image counts as scalar tail. At 4097 the tail is 0, although
        // 4097 is not a multiple of 16.
        EXPECT_EQ(out.record.scalar_tail_count, w == 4096 ? 4096u : 0u);
        EXPECT_EQ(bytes_of(*out.image), bytes_of(zarvel::test::run_cpu_executor(PipelineOp::Equalize{}, image8(w, 1, 1, px), "L")));
    }
    // Every value once: the table is the identity, and the result a copy.
    Bytes all(256);
    for (std::size_t i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(zarvel::test::run_simd_adapter(PipelineOp::Equalize{}, image8(16, 16, 1, all), "L").record.path, "native-copy");
}

TEST(SimdPoint, RemapPaletteInverseTable) {
    // With the map {1, 0}, indices 0 and 1 change places. Indices 2 and 255 do not occur in the
    // map, so they become 0.
    Bytes px{0, 1, 2, 255, 1, 0};
    const auto out = zarvel::test::run_simd_adapter(PipelineOp::RemapPalette{.dest_map = std::make_shared<const Bytes>(Bytes{1, 0})},
                                 image8(6, 1, 1, px), "P");
    ASSERT_TRUE(out.image.has_value());
    EXPECT_EQ(bytes_of(*out.image), (Bytes{1, 0, 0, 0, 0, 1}));
    // 257 entries are one more than a byte index can address, and the op is refused whatever the
    // entries hold.
    const auto big = zarvel::test::run_simd_adapter(PipelineOp::RemapPalette{.dest_map = std::make_shared<const Bytes>(Bytes(257, 0))},
                                 image8(6, 1, 1, px), "P");
    EXPECT_EQ(big.image.error().message(), "SIMD RemapPalette is unsupported for the validated image layout/parameters");
    // An empty image is recorded as scalar-control here, where Invert records native-copy.
    const auto empty = zarvel::test::run_simd_adapter(PipelineOp::RemapPalette{.dest_map = std::make_shared<const Bytes>(Bytes{1, 0})},
                                   image8(0, 0, 1, {}), "P");
    EXPECT_EQ(empty.record.path, "scalar-control");
}

TEST(SimdPoint, FoldedTailRecordsEveryOperationAsVector) {
    zarvel::test::TelemetryOn on;
    const auto in = zarvel::test::random_image8(zarvel::raster::dynamic::DynamicVariant::ImageRgb8, 17, 2);
    const std::vector<PipelineOp> ops{PipelineOp::Invert{}, PipelineOp::Posterize{.bits = 4}, PipelineOp::Solarize{.threshold = 40}};
    const auto out = cp::pool_simd::SimdPool{}.execute_batch(ops, in, "RGB");
    ASSERT_TRUE(out.has_value());
    auto expect = bytes_of(in);
    // The expected byte applies the three ops in list order. A byte of 10 is inverted to 245 and
    // posterized to 240 before solarizing with threshold 40.
    for (auto& b : expect) b = zarvel::compute::pool_cpu::ops::solarize_byte(static_cast<std::uint8_t>((255 - b) & 0xF0), 40);
    EXPECT_EQ(bytes_of(*out), expect);
    const auto drained = cp::take_pipeline_telemetry();
    ASSERT_EQ(drained.operations.size(), 3u);
    for (const auto& r : drained.operations) EXPECT_EQ(r.path, "vector") << r.operation;
    // The sum over all three records is checked, so the blocks of the single folded pass must not
    // be counted once for each op, which would give 6.
    std::uint64_t blocks = 0;
    for (const auto& r : drained.operations) blocks += r.vector_block_count;
    EXPECT_EQ(blocks, 2u);  // 17 / 16 groups x 2 rows
}

}  // namespace simd_point_test
