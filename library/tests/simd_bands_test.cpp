// The SIMD Merge, PutAlpha, PutAlphaData, PutData and ExtractBand against the CPU back end:
// every record pinned on every layout, the worked values and the block counts.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "compute/pool_cpu/ops/pixels.hpp"
#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/pool_simd/ops/kernels.hpp"
#include "compute/registry.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "simd_diff.hpp"

namespace simd_bands_test {

using zarvel::pipeline::PipelineOp;
using zarvel::pipeline::PixelMode;
using zarvel::raster::dynamic::DynamicImage;
using zarvel::test::bytes_of;
using zarvel::test::image8;
using zarvel::test::SimdMode;
using Bytes = std::vector<std::uint8_t>;
using V = zarvel::raster::dynamic::DynamicVariant;

// A pointer to the helper, so the tests can call it by a short name.
constexpr auto shared = &zarvel::test::simd_shared_image;

DynamicImage grey(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    return zarvel::test::simd_diff_image({V::ImageLuma8, "L"}, w, h, seed);
}

// Runs one generator of operations through both comparisons, with the same rule for which cases
// the SIMD back end is expected to accept. The generator gets each case's width, height and mode,
// so operands can be sized to fit.
void pinned(const zarvel::test::SimdOpsFor& ops) {
    zarvel::test::expect_simd_matches_cpu(ops, &zarvel::test::simd_admits_first);
    zarvel::test::expect_simd_pinned_matches_cpu(ops, &zarvel::test::simd_admits_first);
}

// The tests compare the whole message, so a change to the adapter's wording has to be made here
// too.
std::string refused(std::string_view key) {
    return "SIMD " + std::string(key) + " is unsupported for the validated image layout/parameters";
}

// These are combined with the image layouts regardless of whether the two belong together, so a
// source mode that disagrees with the storage is covered as well.
constexpr PixelMode BASES[] = {PixelMode::L, PixelMode::LA, PixelMode::RGB, PixelMode::RGBA, PixelMode::P, PixelMode::PA,
                               PixelMode::CMYK, PixelMode::One, PixelMode::YCbCr, PixelMode::HSV, PixelMode::I, PixelMode::F};

TEST(SimdBands, MergePinned) {
    // Each row is the target code, the mode name and the number of bands. Code 2 appears with both
    // "RGB" and "LAB", so the name has to travel with the code.
    for (const auto& [target, name, c] : {std::tuple<std::uint8_t, const char*, std::size_t>{0, "L", 1}, {1, "LA", 2},
                                          {2, "RGB", 3}, {3, "RGBA", 4}, {4, "CMYK", 4}, {2, "LAB", 3}, {5, "YCbCr", 3}}) {
        pinned([&](std::uint32_t w, std::uint32_t h, const SimdMode& m) {
            auto bands = std::make_shared<std::vector<zarvel::pipeline::SharedImage>>();
            // The first band comes from the case's own layout, which need not be a single channel.
            // The remaining bands are grey, hence the loop from 1; "L" with one band skips it.
            bands->push_back(shared(zarvel::test::simd_diff_image(m, w, h, w * 131 + h), m.mode));
            for (std::size_t k = 1; k < c; ++k) bands->push_back(shared(grey(w, h, 9 + k), "L"));
            return std::vector<PipelineOp>{PipelineOp::Merge{.target = target, .bands = bands, .mode = name}};
        });
    }
}

TEST(SimdBands, PutAlphaAndPutAlphaDataPinned) {
    for (PixelMode base : BASES) {
        pinned([&](std::uint32_t, std::uint32_t, const SimdMode&) {
            return std::vector<PipelineOp>{PipelineOp::PutAlpha{.alpha = 77, .source_mode = base}};
        });
        // With dw at 1 the alpha plane is one column wider than the image, which checks that both
        // back ends treat a size mismatch alike.
        for (std::uint32_t dw : {0u, 1u})
            pinned([&](std::uint32_t w, std::uint32_t h, const SimdMode&) {
                const auto plane = std::make_shared<const DynamicImage>(grey(w + dw, h, 5));
                return std::vector<PipelineOp>{PipelineOp::PutAlphaData{.source_mode = base, .alpha = plane}};
            });
    }
}

TEST(SimdBands, PutDataAndExtractBandPinned) {
    for (PixelMode code : BASES)
        for (int part : {0, 1, 2, 3})
            pinned([&](std::uint32_t w, std::uint32_t h, const SimdMode&) {
                const std::size_t n = std::size_t{w} * h * zarvel::compute::pool_cpu::ops::put_data_pixel_bytes(code);
                // Four lengths: empty, a little over half, exact and five bytes too long. For n =
                // 12 these are 0, 7, 12 and 17, so missing and surplus data are both compared.
                const std::size_t len = part == 0 ? 0 : part == 1 ? n / 2 + 1 : part == 2 ? n : n + 5;
                Bytes data(len);
                // The step 7 is odd, so the bytes repeat only after 256 positions and a shifted
                // copy shows up.
                for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
                return std::vector<PipelineOp>{
                    PipelineOp::PutData{.source_mode = code, .data = std::make_shared<const Bytes>(std::move(data))}};
            });
    // Band 4 lies past the last channel of even a four-channel image.
    for (std::uint8_t band : {0, 1, 2, 3, 4})
        pinned([&](std::uint32_t, std::uint32_t, const SimdMode&) {
            return std::vector<PipelineOp>{PipelineOp::ExtractBand{.band = band}};
        });
}

TEST(SimdBands, WorkedValuesAndCounts) {
    // Three 3 x 3 bands into "RGB": blocks of four pixels; 4 x 4 ones: one block of sixteen.
    for (const auto& [side, blocks, tail] : {std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>{3, 2, 3}, {4, 1, 0}}) {
        auto bands = std::make_shared<std::vector<zarvel::pipeline::SharedImage>>();
        // Seed 1 is also the seed of the first band below, so the input image and band 0 hold the
        // same samples.
        const auto r = grey(side, side, 1);
        for (std::uint32_t k = 0; k < 3; ++k) bands->push_back(shared(grey(side, side, 1 + k), "L"));
        const PipelineOp op = PipelineOp::Merge{.target = 2, .bands = bands, .mode = "RGB"};
        const auto out = zarvel::test::run_simd_adapter(op, r, "L");
        ASSERT_TRUE(out.image.has_value());
        EXPECT_EQ(bytes_of(*out.image), bytes_of(zarvel::test::run_cpu_executor(op, r, "L")));
        EXPECT_EQ(out.record.path, "native-copy");
        EXPECT_EQ(out.record.vector_block_count, blocks);
        EXPECT_EQ(out.record.scalar_tail_count, tail);
    }
    const PipelineOp cmyk = PipelineOp::PutAlpha{.alpha = 128, .source_mode = PixelMode::CMYK};
    const auto px = zarvel::test::run_simd_adapter(cmyk, image8(1, 2, 4, Bytes{255, 0, 0, 0, 0, 0, 0, 0}), "CMYK");
    ASSERT_TRUE(px.image.has_value());
    // The colour bytes come out as 255 minus the ink: (255, 0, 0) becomes (0, 255, 255) and no ink
    // becomes white. The fourth byte is then the new alpha, 128.
    EXPECT_EQ(bytes_of(*px.image), (Bytes{0, 255, 255, 128, 255, 255, 255, 128}));
    const auto la = zarvel::test::run_simd_adapter(PipelineOp::PutAlpha{.alpha = 9, .source_mode = PixelMode::LA},
                                                   image8(3, 1, 2, Bytes{1, 2, 3, 4, 5, 6}), "LA");
    // Only the second byte of each pair changes. The result is right but comes from a scalar path,
    // so no vector blocks are counted.
    EXPECT_EQ(bytes_of(*la.image), (Bytes{1, 9, 3, 9, 5, 9}));
    EXPECT_EQ(la.record.path, "scalar-control");
    EXPECT_EQ(la.record.vector_block_count, 0u);
    struct Count {
        PixelMode base;
        std::uint32_t w, h;
        std::size_t c;
        std::uint64_t blocks, tail;
    };
    // Block size depends on the layout. Nine "L" pixels are one block of eight plus 1, and nine
    // RGB pixels are two blocks of four plus 1. Three RGBA pixels still count as one block with no
    // tail. The tail is in pixels here, unlike the byte tail of Merge above.
    for (const Count& k : {Count{PixelMode::RGBA, 2, 2, 4, 1, 0}, Count{PixelMode::RGBA, 3, 1, 4, 1, 0},
                           Count{PixelMode::L, 2, 4, 1, 1, 0}, Count{PixelMode::L, 3, 3, 1, 1, 1},
                           Count{PixelMode::RGB, 3, 3, 3, 2, 1}}) {
        const auto in = zarvel::test::random_image8(k.c == 1 ? V::ImageLuma8 : k.c == 3 ? V::ImageRgb8 : V::ImageRgba8, k.w, k.h, 3);
        const PipelineOp op = PipelineOp::PutAlpha{.alpha = 200, .source_mode = k.base};
        const auto out = zarvel::test::run_simd_adapter(op, in, std::nullopt);
        ASSERT_TRUE(out.image.has_value());
        EXPECT_EQ(bytes_of(*out.image), bytes_of(zarvel::test::run_cpu_executor(op, in, std::nullopt)));
        EXPECT_EQ(out.record.vector_block_count, k.blocks) << k.w << "x" << k.h;
        EXPECT_EQ(out.record.scalar_tail_count, k.tail) << k.w << "x" << k.h;
    }
    // Ten RGB pixels: one band, all in the tail; an index past the bands is the CPU's.
    const auto rgb = zarvel::test::random_image8(V::ImageRgb8, 10, 1, 4);
    const auto band = zarvel::test::run_simd_adapter(PipelineOp::ExtractBand{.band = 1}, rgb, "RGB");
    ASSERT_TRUE(band.image.has_value());
    // Channel 1 of pixel i sits at byte 3 * i + 1 of the interleaved input.
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(bytes_of(*band.image)[i], rgb.as_bytes()[3 * i + 1]);
    EXPECT_EQ(band.record.path, "scalar-gather");
    EXPECT_EQ(band.record.scalar_tail_count, 10u);
    // RGB has bands 0 to 2, so band 3 is the first one refused.
    EXPECT_EQ(zarvel::test::run_simd_adapter(PipelineOp::ExtractBand{.band = 3}, rgb, "RGB").image.error().message(),
              refused("ExtractBand"));
    // 33 pixels are two blocks of sixteen and one left over, the smallest size above 32 that shows
    // both counts.
    const auto big = zarvel::test::random_image8(V::ImageRgba8, 33, 1, 4);
    const auto alpha = zarvel::test::run_simd_adapter(PipelineOp::ExtractBand{.band = 3}, big, "RGBA");
    EXPECT_EQ(alpha.record.path, "vector-gather");
    EXPECT_EQ(alpha.record.vector_block_count, 2u);
    EXPECT_EQ(alpha.record.scalar_tail_count, 1u);
}

TEST(SimdBands, PutPixelPinned) {
    // The last position is outside any image at most 64 wide or at most 8 high, so writes that
    // miss the image are compared too.
    for (const auto& [x, y] : {std::pair<std::uint32_t, std::uint32_t>{0, 0}, {6, 2}, {64, 8}})
        pinned([&](std::uint32_t, std::uint32_t, const SimdMode&) {
            return std::vector<PipelineOp>{PipelineOp::PutPixel{.x = x, .y = y, .value = 0x11223344}};
        });
    const auto l = image8(4, 1, 1, Bytes{1, 2, 3, 4});
    const auto one = zarvel::test::run_simd_adapter(PipelineOp::PutPixel{.x = 2, .y = 0, .value = 0x1FF}, l, "L");
    // Only the low byte of 0x1FF reaches an "L" sample, and the neighbours keep their values.
    EXPECT_EQ(bytes_of(*one.image), (Bytes{1, 2, 0xFF, 4}));
    const auto la = zarvel::test::run_simd_adapter(PipelineOp::PutPixel{.x = 0, .y = 0, .value = 0x44332211}, image8(1, 1, 2, Bytes{0, 0}), "LA");
    // Grey takes the lowest byte, 0x11, and alpha takes the highest, 0x44; the two bytes between
    // them are ignored, as if the value were packed RGBA.
    EXPECT_EQ(bytes_of(*la.image), (Bytes{0x11, 0x44}));
    // A 16-bit grey pixel takes the value's low 16 bits as its sample.
    const DynamicImage l16 = *zarvel::raster::buffer::Luma16Buffer::from_raw(2, 1, std::vector<std::uint16_t>{1, 2});
    const auto sample = zarvel::test::run_simd_adapter(PipelineOp::PutPixel{.x = 1, .y = 0, .value = 0x1ABCD}, l16, "I;16B");
    ASSERT_TRUE(sample.image.has_value()) << sample.image.error().message();
    // The typed view is null when the result has another storage type, so it is checked before the
    // samples are read.
    const auto* samples = sample.image->as<zarvel::raster::buffer::Luma16Buffer>();
    ASSERT_NE(samples, nullptr);
    EXPECT_EQ(std::vector<std::uint16_t>(samples->samples().begin(), samples->samples().end()),
              (std::vector<std::uint16_t>{1, 0xABCD}));
}

}  // namespace simd_bands_test
