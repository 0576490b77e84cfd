// The kernel filter shaders on the real runtime: I samples through the general
// path against the CPU back end (saturating at 2^31 - 1 and 0), and the exact
// rational byte path over raw words; the packed order statistics and box passes
// on native L and LA bytes against the CPU's filters.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <random>

#include "compute/pool_cpu/mod.hpp"
#include "compute/pool_gpu/admission/admission.hpp"
#include "compute/pool_gpu/admission/placement.hpp"
#include "compute/pool_gpu/shaders/shaders.hpp"
#include "compute/shader_coverage.hpp"
#include "compute/telemetry.hpp"
#include "compute_test_util.hpp"
#include "gpu_diff.hpp"

namespace zarvel {
namespace gpu_filter_shader_test {

namespace pg = compute::pool_gpu;
using P = pipeline::PipelineOp;
using raster::dynamic::DynamicImage;
using Words = std::vector<std::uint32_t>;

// Copies the samples' bytes in host order, so four 8-bit channels of one pixel hold one 32-bit
// sample. The caller keeps v.size() equal to w * h, and the "I" mode travels separately, as an
// argument of each run.
DynamicImage i_samples(std::uint32_t w, std::uint32_t h, const std::vector<std::int32_t>& v) {
    std::vector<std::uint8_t> bytes(4 * v.size());
    std::memcpy(bytes.data(), v.data(), bytes.size());
    return test::image8(w, h, 4, std::move(bytes));
}

TEST(GpuKernelFilters, ISamplesEqualTheCpuAndSaturate) {
    REQUIRE_DEVICE(d);
    constexpr std::uint32_t W = 17, H = 9;
    // The fixed seed gives the same samples on each run, so a mismatch can be reproduced.
    std::mt19937 rng(75);
    std::vector<std::int32_t> v(W * H);
    for (std::size_t i = 0; i < v.size(); ++i) {
        // Small, large and extreme samples, so sums pass 2^31 - 1 and go negative.
        switch (i % 4) {
            case 0: v[i] = static_cast<std::int32_t>(rng() % 2001) - 1000; break;
            // A draw of 2^31 or more wraps to a negative sample in the cast, so this class covers
            // both signs.
            case 1: v[i] = static_cast<std::int32_t>(rng()); break;
            case 2: v[i] = std::numeric_limits<std::int32_t>::max() - static_cast<std::int32_t>(rng() % 100); break;
            default: v[i] = std::numeric_limits<std::int32_t>::min() + static_cast<std::int32_t>(rng() % 100); break;
        }
    }
    const DynamicImage in = i_samples(W, H, v);
    std::array<float, 25> k5{};
    // The remainder becomes an int before 2 is taken off, because the unsigned index would wrap
    // below zero. The weights run from -2/3 to 4/3.
    for (std::size_t i = 0; i < k5.size(); ++i) k5[i] = static_cast<float>(static_cast<int>(i % 7) - 2) / 3.0f;
    // The first kernel's weights sum to its scale of 16, so its gain is one. The all-ones kernel
    // adds nine samples without dividing. As a row of 17 shifts the sample class by one, a full 3
    // x 3 window holds the centre's class three times and the others twice: around a near-maximum
    // centre, three large positives meet two large negatives.
    const std::vector<P> filters = {
        P::Filter3x3{.kernel = {1, 2, 1, 2, 4, 2, 1, 2, 1}, .scale = 16, .offset = 0},
        P::Filter3x3{.kernel = {0.3f, -0.7f, 0.11f, 1.3f, 2.2f, -0.9f, 0.05f, 0.4f, -1.1f}, .scale = 1.7f, .offset = 3},
        P::Filter3x3{.kernel = {1, 1, 1, 1, 1, 1, 1, 1, 1}, .scale = 1, .offset = 0},
        P::Filter5x5{.kernel = k5, .scale = 1.3f, .offset = -7},
    };
    // Both flags gather over all the filters. They show that the extreme inputs really produced
    // the two limits, which equal bytes alone would not prove.
    bool saturated = false, zeroed = false;
    for (const P& op : filters) {
        const std::vector<P> chain{op};
        const auto want = compute::pool_cpu::CpuPool{}.execute_batch(chain, in, "I");
        ASSERT_TRUE(want) << want.error().message();
        const auto got = test::gpu::run_general(*d.inner, chain, in, "I");
        ASSERT_TRUE(got) << got.error().message();
        // The comparison is on raw bytes, so one unit of difference in a sample fails. The
        // assertion stops the test at the first filter that differs.
        ASSERT_EQ(test::bytes_of(*got), test::bytes_of(*want)) << op.name();
        const auto out = test::bytes_of(*got);
        for (std::size_t i = 0; i + 4 <= out.size(); i += 4) {
            std::int32_t s;
            std::memcpy(&s, out.data() + i, 4);
            // Here i is a byte offset, so i / 4 is the sample's index. A pixel that already held
            // the maximum is left out, since it could have been copied rather than clamped.
            saturated = saturated || (s == std::numeric_limits<std::int32_t>::max() && v[i / 4] != s);
            zeroed = zeroed || (s == 0 && v[i / 4] != 0);
        }
    }
    EXPECT_TRUE(saturated);
    EXPECT_TRUE(zeroed);
}

TEST(GpuKernelFilters, TheRationalPathIsExactForOddDenominators) {
    REQUIRE_DEVICE(d);
    // A 3 x 3 L image; kernel values k x d are whole: sevenths and ninths.
    const Words image{10, 200, 30, 40, 250, 60, 70, 80, 90};
    // The sum is 830. All nine weights are equal within a case, so the centre's weighted sum is a
    // whole multiple of 830 over d.
    const int sum = 10 + 200 + 30 + 40 + 250 + 60 + 70 + 80 + 90;
    struct Case {
        float k;
        std::uint32_t d;
        std::int32_t offset;
    };
    for (const Case c : {Case{1.0f / 9.0f, 9, 0}, Case{1.0f / 7.0f, 7, 3}, Case{-1.0f / 9.0f, 9, 5},
                         Case{2.0f / 7.0f, 7, -1}}) {
        // The block is positional: width, height, two zero words, nine kernel floats as raw bits,
        // the offset as a two's complement word, then the denominator. Changing the order of the
        // pushes would make the shader read the wrong fields.
        Words params{3, 3, 0, 0};
        for (int i = 0; i < 9; ++i) params.push_back(std::bit_cast<std::uint32_t>(c.k));
        params.push_back(static_cast<std::uint32_t>(c.offset));
        params.push_back(c.d);
        const std::string_view file = "filter_3x3.wgsl";
        // Storage buffer 0 is the image with one sample per word, and buffer 1 receives the
        // result. The 1 after the list selects the buffer that is read back.
        const Words out = test::gpu::dispatch_words(*d.inner, "Filter3x3", file, pg::embedded_wgsl(file),
                                                    {image, Words(9)}, 1, params, 1, 1);
        // trunc(S / d + offset + 0.5) from whole numbers, clipped to [0, 255].
        const std::int64_t s = static_cast<std::int64_t>(std::lround(c.k * static_cast<float>(c.d))) * sum;
        // Doubling each term turns the added half into a whole d, so no fraction is rounded. For
        // 1/9 with offset 0 this is 1660 + 0 + 9 = 1669, and 1669 / 18 truncates to 92. For 2/7
        // with offset -1 it is 3320 - 14 + 7 = 3313, and 3313 / 14 gives 236.
        const std::int64_t twice = 2 * s + 2 * std::int64_t{c.offset} * c.d + c.d;
        // Nonpositive values are clipped before the division, as in the -1/9 case, where -1660 +
        // 90 + 9 = -1561 gives 0.
        const std::int64_t want = twice <= 0 ? 0 : std::min<std::int64_t>(twice / (2 * std::int64_t{c.d}), 255);
        ASSERT_EQ(out.size(), 9u);
        // Word 4 is the centre, the one pixel of a 3 x 3 image with a full neighbourhood.
        EXPECT_EQ(out[4] & 0xFF, static_cast<std::uint32_t>(want)) << c.d << " " << c.offset;
        EXPECT_EQ(out[0], image[0]);  // borders copy
    }
}

// Packs four bytes to a word, the first in the low bits on a little-endian host. The size rounds
// up and the vector starts zeroed, so a partial last word ends in zero bytes: 17 x 9 L is 153
// bytes, 39 words and 3 bytes of padding.
Words packed_words(const DynamicImage& im) {
    const auto bytes = test::bytes_of(im);
    Words w((bytes.size() + 3) / 4);
    std::memcpy(w.data(), bytes.data(), bytes.size());
    return w;
}

// Runs `stems` in turn (each over the previous output) with the host's parameter
// block of `op`, and compares the native bytes with the CPU's result.
void expect_packed_equal(pg::GpuInner& gpu, std::initializer_list<const char*> stems, const P& op,
                         const DynamicImage& in) {
    // The single operation is viewed as a chain of length one, so op must outlive the call.
    const auto want = compute::pool_cpu::CpuPool{}.execute_batch(std::span(&op, 1), in, std::nullopt);
    ASSERT_TRUE(want) << want.error().message();
    const pg::Dims size{in.width(), in.height()};
    // Only L and LA images reach this helper, so each other variant would wrongly share code 0
    // with L.
    const std::uint32_t code = in.variant() == raster::dynamic::DynamicVariant::ImageLumaA8 ? 1 : 0;
    const auto block = pg::gpu_parameter_block(op, {.in = size, .out = size, .mode_code = code});
    // A failed assertion returns from this helper only; the calling test goes on to its next
    // comparison.
    ASSERT_TRUE(block);
    Words words = packed_words(in);
    for (const char* stem : stems) {
        const std::string file = std::string(stem) + ".wgsl";
        // Input and output have the same word count because these filters keep the image size,
        // which lets one pass's result feed the next with the same parameter block. The group
        // count is one per 256 words, rounded up: 39 words take one group.
        words = test::gpu::dispatch_words(gpu, stem, file, pg::embedded_wgsl(file), {words, Words(words.size())}, 1,
                                          *block, static_cast<std::uint32_t>((words.size() + 255) / 256), 1);
    }
    const auto expected = test::bytes_of(*want);
    std::vector<std::uint8_t> got(4 * words.size());
    std::memcpy(got.data(), words.data(), got.size());
    // The word buffer may be longer than the image but not shorter, or the comparison below would
    // read past its end.
    ASSERT_GE(got.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()))
        << *stems.begin() << " " << in.width() << "x" << in.height();
    // The padding after the last pixel must come back zero, so a shader that filters the unused
    // bytes of the last word fails even when each pixel is right.
    EXPECT_TRUE(std::all_of(got.begin() + static_cast<std::ptrdiff_t>(expected.size()), got.end(),
                            [](std::uint8_t b) { return b == 0; }));
}

TEST(GpuPackedFilters, OrderStatisticsAndBoxPassesEqualTheCpu) {
    REQUIRE_DEVICE(d);
    using raster::dynamic::DynamicVariant;
    // The sizes include a single pixel, a single row, and widths whose rows begin in the middle of
    // a word. Only 8 x 9 has an L row that fills whole words.
    const std::uint32_t sizes[][2] = {{1, 1}, {7, 3}, {17, 9}, {8, 9}, {13, 1}};
    for (const auto& [w, h] : sizes) {
        for (const auto v : {DynamicVariant::ImageLuma8, DynamicVariant::ImageLumaA8}) {
            const bool la = v == DynamicVariant::ImageLumaA8;
            const DynamicImage in = test::random_image8(v, w, h, w * 7 + h);
            // L and LA members differ only in the suffix of their file name.
            auto stem = [&](std::string_view name) { return std::string(name) + (la ? "_la_packed" : "_luma_packed"); };
            const std::string median = stem("median_filter_3x3"), max = stem("max_filter_3x3"),
                              min = stem("min_filter_3x3"), rank = stem("rank_filter_3x3"),
                              blur_h = stem("box_blur_h"), blur_v = stem("box_blur_v");
            expect_packed_equal(*d.inner, {median.c_str()}, P::MedianFilter{.size = 3}, in);
            expect_packed_equal(*d.inner, {max.c_str()}, P::MaxFilter{.size = 3}, in);
            expect_packed_equal(*d.inner, {min.c_str()}, P::MinFilter{.size = 3}, in);
            for (const std::uint32_t r : {1u, 6u}) {
                expect_packed_equal(*d.inner, {rank.c_str()}, P::RankFilter{.size = 3, .rank = r}, in);
            }
            // The horizontal pass runs first and the vertical pass reads its output. Radius 7
            // spans 15 samples, more than a 7 x 3 image has either way, so windows cross both
            // opposite edges at once.
            for (const std::uint32_t radius : {1u, 2u, 7u}) {
                expect_packed_equal(*d.inner, {blur_h.c_str(), blur_v.c_str()}, P::BoxBlur{.radius = radius}, in);
            }
            // The 9 x 9 members below take L bytes only.
            if (la) continue;
            expect_packed_equal(*d.inner, {"rank_filter_9x9_luma_packed"}, P::RankFilter{.size = 9, .rank = 40}, in);
            // The row member equals the general one where words stay within rows.
            if (w % 4 == 0) {
                expect_packed_equal(*d.inner, {"rank_filter_9x9_luma_row_packed"}, P::RankFilter{.size = 9, .rank = 70},
                                    in);
            }
        }
    }
}

TEST(GpuPackedFilters, NativeSharpnessEqualsTheCpu) {
    REQUIRE_DEVICE(d);
    using raster::dynamic::DynamicVariant;
    const std::uint32_t sizes[][2] = {{2, 2}, {3, 3}, {7, 5}, {8, 9}, {17, 9}};
    for (const auto& [w, h] : sizes) {
        for (const float factor : {0.0f, 2.0f, 1.0f}) {
            const P op = P::Sharpness{.factor = factor};
            // One block with mode code 0 serves the L, LA and RGB members alike; the layout comes
            // from the chosen shader, not from this code.
            const auto block = pg::gpu_parameter_block(op, {.in = {w, h}, .out = {w, h}, .mode_code = 0});
            ASSERT_TRUE(block);
            for (const auto v : {DynamicVariant::ImageLuma8, DynamicVariant::ImageLumaA8, DynamicVariant::ImageRgb8}) {
                const DynamicImage in = test::random_image8(v, w, h, w + 5 * h);
                const auto want = compute::pool_cpu::CpuPool{}.execute_batch(std::span(&op, 1), in, std::nullopt);
                ASSERT_TRUE(want) << want.error().message();
                const auto expected = test::bytes_of(*want);
                const std::size_t ch = in.channels();
                std::vector<std::uint8_t> got;
                if (v == DynamicVariant::ImageLuma8) {
                    // Both word mappings: linear, and row-aligned where the width allows.
                    for (const std::uint32_t aligned : {0u, w % 4 == 0 ? 1u : 0u}) {
                        Words params = *block;
                        // The flag is set in a copy, so the shared block stays unchanged for the
                        // LA and RGB runs that follow.
                        params[3] = aligned;
                        const std::string_view file = "sharpness_l_native.wgsl";
                        const Words out =
                            test::gpu::dispatch_words(*d.inner, "__internal_sharpness_l_native", file, pg::embedded_wgsl(file),
                                                      {packed_words(in), Words((w * h + 3) / 4)}, 1, params, 1, 1);
                        got.assign(4 * out.size(), 0);
                        std::memcpy(got.data(), out.data(), got.size());
                        // Cuts the padding off before comparing: 3 x 3 comes back as 12 bytes and
                        // keeps 9.
                        got.resize(expected.size());
                        EXPECT_EQ(got, expected) << w << "x" << h << " factor " << factor << " aligned " << aligned;
                    }
                    // The L result is already compared, and it is packed, so it must not enter the
                    // unpacking below, which expects one word per pixel.
                    continue;
                }
                const bool la = v == DynamicVariant::ImageLumaA8;
                const std::string file = la ? "sharpness_la_native.wgsl" : "sharpness_rgb_native.wgsl";
                const std::string_view variant = la ? "__internal_sharpness_la_native" : "__internal_sharpness_rgb_native";
                // The input is packed bytes but the output has one word per pixel, hence w * h
                // words. The grid has one group per 16 columns and rows, rounded up: 17 x 9 takes
                // 2 x 1.
                const Words out = test::gpu::dispatch_words(*d.inner, variant, file, pg::embedded_wgsl(file),
                                                            {packed_words(in), Words(w * h)}, 1, *block, (w + 15) / 16,
                                                            (h + 15) / 16);
                // Transport words: (L, L, L, A) or (R, G, B, 255).
                got.clear();
                for (const std::uint32_t word : out) {
                    got.push_back(static_cast<std::uint8_t>(word));
                    if (la) {
                        // Multiplying by 0x101 repeats a byte, so L = 0x5A must be followed by
                        // 0x5A5A. Only the low byte and the alpha are kept, which restores the
                        // two-byte LA layout of the CPU's result.
                        EXPECT_EQ((word >> 8) & 0xFFFF, (word & 0xFF) * 0x101);
                        got.push_back(static_cast<std::uint8_t>(word >> 24));
                    } else {
                        got.push_back(static_cast<std::uint8_t>(word >> 8));
                        got.push_back(static_cast<std::uint8_t>(word >> 16));
                        EXPECT_EQ(word >> 24, 255u);
                    }
                }
                EXPECT_EQ(got.size(), w * h * ch);
                EXPECT_EQ(got, expected) << file << " " << w << "x" << h << " factor " << factor;
            }
        }
    }
}

TEST(GpuPackedFilters, PackedPointTablesMapEveryByte) {
    REQUIRE_DEVICE(d);
    const DynamicImage in = test::random_image8(raster::dynamic::DynamicVariant::ImageLuma8, 17, 9, 4);
    Words table(256);
    // As 37 is odd, the 256 entries have distinct low bytes, so a wrong index cannot give the
    // right value. The upper 24 bits are filled to show that the shader masks each entry before it
    // packs four results into a word.
    for (std::uint32_t i = 0; i < 256; ++i) table[i] = ((i * 37 + 11) & 0xFF) | 0xABCDEF00u;
    const Words words = packed_words(in);
    const auto bytes = test::bytes_of(in);
    for (const char* stem : {"point_luma_packed", "equalize_remap_l_packed"}) {
        const std::string file = std::string(stem) + ".wgsl";
        const bool point = std::string_view(stem) == "point_luma_packed";
        // The point member takes a word count, the remap member the width and height.
        const Words params = point ? Words{static_cast<std::uint32_t>(words.size()), 0, 0, 0} : Words{17, 9, 0, 0};
        const Words out = test::gpu::dispatch_words(*d.inner, std::string("__internal_") + stem, file,
                                                    pg::embedded_wgsl(file), {words, Words(words.size()), table}, 1,
                                                    params, 1, 1, 2);
        for (std::size_t i = 0; i < 4 * words.size(); ++i) {
            // The whole last word goes through the table, padding included. Bytes 153 to 155 count
            // as source 0 and must come back as 11, not 0.
            const std::uint32_t source = i < bytes.size() ? bytes[i] : 0;
            ASSERT_EQ((out[i / 4] >> (8 * (i % 4))) & 0xFF, (source * 37 + 11) & 0xFF) << stem << " byte " << i;
        }
    }
}

// The registry blur members batches never choose, against a host model: the
// integer box mean exactly, and the f32 Gaussian where its result is known. At
// radius 64 on four channels one window walk per channel would pass a software
// device's 65,535 loop iterations and leave the last channel's sum short.
TEST(GpuRegistryBlurs, BoxMeanAndGaussianFollowTheirArithmetic) {
    REQUIRE_DEVICE(d);
    constexpr std::uint32_t W = 17, H = 9;
    Words in(W * H);
    for (std::uint32_t i = 0; i < in.size(); ++i) in[i] = (i * 2654435761u) ^ (i >> 3);
    // Coordinates outside the image repeat the nearest edge pixel. The clamp is done on signed
    // values before the multiplication by the unsigned W, so no negative index can wrap.
    auto at = [&](int x, int y, std::uint32_t c) {
        return (in[std::clamp(y, 0, int{H} - 1) * W + std::clamp(x, 0, int{W} - 1)] >> (8 * c)) & 0xFF;
    };
    auto run = [&](std::string_view file, Words params) {
        return test::gpu::dispatch_words(*d.inner, file, file, pg::embedded_wgsl(file), {in, Words(W * H)}, 1,
                                         std::move(params), 2, 1);
    };
    for (const std::uint32_t code : {0u, 1u, 2u, 3u}) {
        for (const std::uint32_t radius : {0u, 1u, 3u, 9u, 40u, 64u}) {
            const Words out = run("box_blur.wgsl", {W, H, code, 0, radius});
            const int r = static_cast<int>(std::min(radius, 64u));
            const std::uint32_t side = 2 * static_cast<std::uint32_t>(r) + 1;
            for (std::uint32_t y = 0; y < H; ++y) {
                for (std::uint32_t x = 0; x < W; ++x) {
                    // Starts from the input word, so channels that the code does not select must
                    // come back unchanged.
                    std::uint32_t want = in[y * W + x];
                    for (std::uint32_t c = 0; c < 4; ++c) {
                        // Code 0 blurs channel 0, code 1 channels 0 and 3, code 2 channels 0 to 2,
                        // and code 3 all four.
                        if (!(c == 0 || (c < 3 && code >= 2) || (c == 3 && (code == 1 || code == 3)))) continue;
                        std::uint32_t sum = 0;
                        for (int dy = -r; dy <= r; ++dy) {
                            for (int dx = -r; dx <= r; ++dx) sum += at(int(x) + dx, int(y) + dy, c);
                        }
                        // The reciprocal is truncated to a whole number of 65536ths, and that loss
                        // is part of the expected result. At radius 1 it is 65536 / 9 = 7281, and
                        // a flat 255 stays 255. At radius 64 it is 65536 / 16641 = 3, and a flat
                        // 200 becomes 152. The product stays below 2^24, so the 32-bit sum cannot
                        // overflow.
                        const std::uint32_t v = std::min((sum * (65536 / (side * side)) + 32768) >> 16, 255u);
                        want = (want & ~(0xFFu << (8 * c))) | v << (8 * c);
                    }
                    ASSERT_EQ(out[y * W + x], want) << "radius " << radius << " code " << code << " at " << x << "," << y;
                }
            }
        }
        // Sigma 0 or NaN copies; a constant image stays constant.
        for (const float sigma : {0.0f, std::numeric_limits<float>::quiet_NaN()}) {
            EXPECT_EQ(run("gaussian_blur.wgsl", {W, H, code, 0, std::bit_cast<std::uint32_t>(sigma)}), in);
        }
    }
    // The four channels hold different values, so a swapped or dropped channel shows. Weights that
    // sum to one leave each of them as it was.
    const Words constant(W * H, 0x80402010u);
    const Words out = test::gpu::dispatch_words(*d.inner, "gaussian_blur.wgsl", "gaussian_blur.wgsl",
                                                pg::embedded_wgsl("gaussian_blur.wgsl"), {constant, Words(W * H)}, 1,
                                                {W, H, 3, 0, std::bit_cast<std::uint32_t>(1.7f)}, 2, 1);
    EXPECT_EQ(out, constant);
    // The widest Gaussian (radius 64): each channel of an RGBA run equals the
    // member's own L run of that channel alone.
    constexpr std::uint32_t GW = 65, GH = 3;
    Words wide(GW * GH);
    for (std::uint32_t i = 0; i < wide.size(); ++i) wide[i] = (i * 2654435761u) ^ (i << 7);
    // Sigma stays at 30 for both codes, so the RGBA and single-channel runs differ only in the
    // channels they process.
    const auto gaussian = [&](const Words& image, std::uint32_t code) {
        return test::gpu::dispatch_words(*d.inner, "gaussian_blur.wgsl", "gaussian_blur.wgsl",
                                         pg::embedded_wgsl("gaussian_blur.wgsl"), {image, Words(GW * GH)}, 1,
                                         {GW, GH, code, 0, std::bit_cast<std::uint32_t>(30.0f)}, 5, 1);
    };
    const Words rgba = gaussian(wide, 3);
    for (std::uint32_t c = 0; c < 4; ++c) {
        Words band(wide.size());
        // The band moves to the low byte with the other bytes zero, as an L run expects. The
        // member is compared with itself here, so this proves that channels are independent, not
        // that the weights are right.
        for (std::size_t i = 0; i < wide.size(); ++i) band[i] = (wide[i] >> (8 * c)) & 0xFF;
        const Words l = gaussian(band, 0);
        for (std::size_t i = 0; i < wide.size(); ++i) {
            ASSERT_EQ((rgba[i] >> (8 * c)) & 0xFF, l[i] & 0xFF) << "channel " << c << " at " << i;
        }
    }
}

// A software device ends an invocation's loops after 65,535 iterations in all.
// The widest windows admission lets each looping member take stay well inside
// (an order statistic of 15: 8 x 240 iterations, a Reduce of 64 x 64: 4,160, a
// blur pass of radius 64: 129), so four channels come back whole.
TEST(GpuLoopBounds, TheWidestAdmittedWindowsEqualTheCpu) {
    REQUIRE_DEVICE(d);
    // The image is just wider than the 129 samples of a radius 64 window and much lower, so
    // vertical windows run past both edges. For the 64 x 64 Reduce, 131 = 2 x 64 + 3 and 67 = 64 +
    // 3 leave partial blocks on the right and at the bottom.
    const DynamicImage in = test::random_image8(raster::dynamic::DynamicVariant::ImageRgba8, 131, 67, 75);
    for (const P& op : std::vector<P>{P::GaussianBlur{.radius = 63.5f}, P::BoxBlur{.radius = 64},
                                      P::MedianFilter{.size = 15}, P::RankFilter{.size = 15, .rank = 200},
                                      P::Reduce{.x_factor = 64, .y_factor = 64}}) {
        // Ties the list to admission: if a limit is lowered below one of these windows, the test
        // stops here instead of measuring an operation that batches would refuse.
        ASSERT_TRUE(pg::gpu_operation_is_safe(op)) << op.name();
        const std::vector<P> chain{op};
        const auto want = compute::pool_cpu::CpuPool{}.execute_batch(chain, in, std::nullopt);
        ASSERT_TRUE(want) << want.error().message();
        const auto got = test::gpu::run_general(*d.inner, chain, in, std::nullopt);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(test::bytes_of(*got), test::bytes_of(*want)) << op.name();
    }
}

// A 5 x 5 kernel of uneven weights and a fractional scale, and the binomial 3 x 3.
P irregular_5x5() {
    std::array<float, 25> k5{};
    // The step of 37 modulo 11 orders the weights as -4/3, 0, 4/3, -1, 1/3 and so on, without
    // symmetry, so a flipped or transposed kernel gives other pixels.
    for (std::size_t i = 0; i < k5.size(); ++i) k5[i] = static_cast<float>(static_cast<int>(i * 37 % 11) - 4) / 3.0f;
    return P::Filter5x5{.kernel = k5, .scale = 1.3f, .offset = 9};
}

// The weights sum to the scale of 16, so a flat area keeps its value.
P binomial_3x3() { return P::Filter3x3{.kernel = {1, 2, 1, 2, 4, 2, 1, 2, 1}, .scale = 16, .offset = 0}; }

TEST(GpuPackedFilters, KernelMembersEqualTheCpu) {
    REQUIRE_DEVICE(d);
    using raster::dynamic::DynamicVariant;
    const P irregular = irregular_5x5();
    const P binomial = binomial_3x3();
    // No pixel of 4 x 4 or 7 x 3 has a full 5 x 5 neighbourhood, so these two sizes test the
    // border rule alone; 5 x 5 has exactly one such pixel.
    const std::uint32_t sizes[][2] = {{4, 4}, {5, 5}, {7, 3}, {17, 9}, {13, 6}};
    for (const auto& [w, h] : sizes) {
        const DynamicImage l = test::random_image8(DynamicVariant::ImageLuma8, w, h, w + h);
        const DynamicImage la = test::random_image8(DynamicVariant::ImageLumaA8, w, h, w * h);
        expect_packed_equal(*d.inner, {"filter_5x5_luma_packed"}, irregular, l);
        expect_packed_equal(*d.inner, {"filter_5x5_la_packed"}, irregular, la);
        expect_packed_equal(*d.inner, {"filter_3x3_la_binomial_packed"}, binomial, la);
    }
}

// The same members chosen by the batch flags and encoded by the driver (its own
// parameter blocks, grids and pass counts): the stored bytes go up and come back.
TEST(GpuPackedFilters, TheDriverRunsTheFlaggedMembersOnStoredBytes) {
    REQUIRE_DEVICE(d);
    using raster::dynamic::DynamicVariant;
    const P irregular = irregular_5x5();
    const P binomial = binomial_3x3();
    const P rank9 = P::RankFilter{.size = 9, .rank = 40};
    struct Case {
        P op;
        bool la;
        std::uint32_t w, h;
        std::vector<std::pair<std::string, std::uint64_t>> coverage;  // variant, dispatches
    };
    // Expected coverage of a blur: the horizontal member is listed before the vertical one, each
    // with the same number of dispatches.
    const auto blur = [](std::string_view layout, std::uint64_t passes) {
        return std::vector<std::pair<std::string, std::uint64_t>>{
            {"__internal_blur_h_" + std::string(layout) + "_packed", passes},
            {"__internal_blur_v_" + std::string(layout) + "_packed", passes}};
    };
    // The 9 x 9 rank cases pin the choice by width: 16 and 4 are multiples of four and take the
    // row member, 17 takes the general one.
    const Case cases[] = {
        {P::GaussianBlur{.radius = 2}, false, 17, 9, blur("luma", 3)},
        {P::GaussianBlur{.radius = 0.6f}, false, 13, 1, blur("luma", 3)},
        {P::GaussianBlur{.radius = 1.5f}, true, 7, 5, blur("la", 3)},
        {irregular, false, 8, 5, {{"__internal_filter_5x5_luma_packed", 1}}},
        {irregular, false, 16, 9, {{"__internal_filter_5x5_luma_packed", 1}}},
        {irregular, true, 13, 6, {{"__internal_filter_5x5_la_packed", 1}}},
        {binomial, true, 7, 3, {{"__internal_filter_3x3_la_binomial_packed", 1}}},
        {binomial, true, 1, 1, {{"__internal_filter_3x3_la_binomial_packed", 1}}},
        {rank9, false, 16, 11, {{"__internal_rank_filter_9x9_luma_row_packed", 1}}},
        {rank9, false, 4, 3, {{"__internal_rank_filter_9x9_luma_row_packed", 1}}},
        {rank9, false, 17, 9, {{"__internal_rank_filter_9x9_luma_packed", 1}}},
    };
    for (const Case& c : cases) {
        const DynamicImage in = test::random_image8(c.la ? DynamicVariant::ImageLumaA8 : DynamicVariant::ImageLuma8,
                                                    c.w, c.h, c.w * 3 + c.h);
        const std::optional<std::string_view> mode = c.la ? std::optional<std::string_view>("LA") : std::nullopt;
        SCOPED_TRACE(c.coverage.front().first + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
        const auto want = compute::pool_cpu::CpuPool{}.execute_batch(std::span(&c.op, 1), in, mode);
        ASSERT_TRUE(want) << want.error().message();
        test::TelemetryOn on;
        // The setter returns the earlier state, which is put back after the counts are taken and
        // before the next assertion can leave the test.
        const bool coverage_was = compute::set_gpu_shader_coverage(true);
        const auto got = pg::detail::execute_batch_with_policy_in(*d.gpu, std::span(&c.op, 1), in, mode,
                                                                  pg::POLICY_STRICT);
        const auto coverage = compute::take_gpu_shader_coverage();
        compute::set_gpu_shader_coverage(coverage_was);
        ASSERT_TRUE(got) << got.error().message();
        // Equal pixels could also come from another route, so the test also wants no backend
        // override and exactly the listed members.
        EXPECT_FALSE(compute::take_pipeline_backend_override());
        EXPECT_EQ(*got, *want);
        std::vector<std::pair<std::string, std::uint64_t>> ran;
        for (const auto& e : coverage) ran.emplace_back(e.variant_name, e.dispatches);
        // Order counts as well as names and dispatches, because the two lists are compared element
        // by element.
        EXPECT_EQ(ran, c.coverage);
        const auto record = compute::take_pipeline_resource_telemetry();
        ASSERT_TRUE(record);
        // One byte per channel, rounded up to whole words: 17 x 9 L is 153 bytes and moves 156, 7
        // x 5 LA is 70 and moves 72. Four bytes per pixel would be 612 for the first, so an
        // unpacked transfer fails the checks below.
        const std::uint64_t stored = (std::uint64_t{c.w} * c.h * (c.la ? 2 : 1) + 3) / 4 * 4;
        EXPECT_EQ(record->upload_bytes, stored);
        EXPECT_EQ(record->readback_bytes, stored);
    }
}

TEST(GpuPackedFilters, PackedHistogramsCountEveryPixelOnce) {
    REQUIRE_DEVICE(d);
    using raster::dynamic::DynamicVariant;
    constexpr std::uint32_t W = 257, H = 65;  // several workgroups; a last partial word
    for (const auto v : {DynamicVariant::ImageLuma8, DynamicVariant::ImageRgb8}) {
        const bool rgb = v == DynamicVariant::ImageRgb8;
        const DynamicImage in = test::random_image8(v, W, H, 7);
        const auto bytes = test::bytes_of(in);
        Words mask(W * H);
        // Pixels 0, 3, 6 and so on are masked out, which leaves 11,136 of the 16,705 to count.
        for (std::uint32_t i = 0; i < mask.size(); ++i) mask[i] = i % 3 == 0 ? 0 : 255;
        // Only the RGB member has a masked form; for L both entries are false and the same run is
        // repeated.
        for (const bool masked : {false, rgb}) {
            // Four banks of 256 bins. L fills the first and RGB the first three, and the rest must
            // stay zero, since all 1024 words are compared.
            Words want(1024);
            for (std::uint32_t i = 0; i < W * H; ++i) {
                if (masked && mask[i] == 0) continue;
                for (std::uint32_t b = 0; b < (rgb ? 3u : 1u); ++b) ++want[256 * b + bytes[(rgb ? 3 : 1) * i + b]];
            }
            const std::string file = rgb ? "equalize_histogram_rgb_packed.wgsl" : "equalize_histogram_l_packed.wgsl";
            std::vector<Words> storage{packed_words(in)};
            // The RGB member gets the mask buffer in the unmasked run too, where the flag in the
            // last parameter word must make it count each pixel.
            if (rgb) storage.push_back(mask);
            storage.push_back(Words(1024));
            // The histogram is pushed last, so its index is 1 for L and 2 for RGB.
            const Words got = test::gpu::dispatch_words(*d.inner, file, file, pg::embedded_wgsl(file), storage,
                                                        storage.size() - 1, {W, H, rgb ? 2u : 0u, masked ? 1u : 0u}, 3, 1);
            EXPECT_EQ(got, want) << file << " masked " << masked;
        }
    }
}

}  // namespace gpu_filter_shader_test
}  // namespace zarvel
