// The shared byte lookup (one table and several, any phase, in place, streamed, over the
// pool), the contrast mean of RGB, and the prefaulted result buffers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "compute/pool_cpu/huge_pages.hpp"
#include "compute/pool_cpu/ops/byte_lut.hpp"
#include "compute/pool_cpu/stream_store.hpp"
#include "compute_test_util.hpp"
#include "ops/enhance.hpp"
#include "raster/traits/primitive.hpp"

namespace byte_lut_test {

using namespace zarvel;
namespace cops = compute::pool_cpu::ops;
using Bytes = std::vector<std::uint8_t>;
using test::random_bytes;

// The setter hands back the earlier threshold and the destructor restores it, so a failed ASSERT
// that leaves the test early still doesn't carry the forced value into later tests.
struct StreamThreshold {
    std::size_t saved;
    explicit StreamThreshold(std::size_t t) : saved(compute::pool_cpu::set_stream_threshold_for_testing(t)) {}
    ~StreamThreshold() { compute::pool_cpu::set_stream_threshold_for_testing(saved); }
};

TEST(ByteLut, EveryBandTableAtEveryPhase) {
    // One table repeated (the vector path where the processor has it) and distinct tables.
    const Bytes distinct = random_bytes(4 * 256, 1);
    Bytes same(4 * 256);
    // Copies the first 256 entries of the distinct set into all four bands, so the band chosen
    // makes no difference to the result here.
    for (std::size_t i = 0; i < same.size(); ++i) same[i] = distinct[i % 256];
    // Every byte value, in lengths that leave every tail.
    Bytes src(1000);
    // Since 7 is odd, 256 consecutive steps reach every byte value once. Adding i / 256 stops the
    // sequence from repeating with period 256: index 0 holds 0, but index 256 holds 1793 mod 256 =
    // 1.
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    for (const Bytes* tables : {&distinct, static_cast<const Bytes*>(&same)}) {
        for (std::size_t bands = 1; bands <= 4; ++bands) {
            const cops::ByteLut lut(std::span<const std::uint8_t>(*tables).first(bands * 256), bands);
            for (std::size_t phase = 0; phase < bands; ++phase) {
                for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{31}, std::size_t{32},
                                            std::size_t{95}, std::size_t{1000}}) {
                    Bytes out(n), in_place(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(n));
                    lut.run(src.data(), out.data(), n, phase);
                    lut.run(in_place.data(), in_place.data(), n, phase);
                    for (std::size_t i = 0; i < n; ++i) {
                        // The band follows the phase plus the position in the run, not the
                        // position alone. With 3 bands and phase 2, byte 2 belongs to band (2 + 2)
                        // % 3 = 1, whose table starts at entry 256.
                        ASSERT_EQ(out[i], (*tables)[(phase + i) % bands * 256 + src[i]])
                            << bands << " bands, phase " << phase << ", n " << n << ", at " << i;
                    }
                    EXPECT_EQ(in_place, out);
                }
            }
        }
    }
}

TEST(ByteLut, RowsStreamedAndOverThePool) {
    const Bytes tables = random_bytes(3 * 256, 2);
    const cops::ByteLut lut(tables, 3);
    // A row is 4095 bytes, a multiple of 3, so each row starts again at band 0. That's why the
    // model can use i % 3 over the whole buffer without looking at row ends.
    const std::size_t row = 3 * 1365, rows = 301;  // rows of odd length: unaligned pieces
    const Bytes src = random_bytes(row * rows, 3);
    Bytes want(src.size());
    for (std::size_t i = 0; i < src.size(); ++i) want[i] = tables[i % 3 * 256 + src[i]];
    for (const std::size_t threshold : {std::size_t{1}, SIZE_MAX}) {
        const StreamThreshold force(threshold);
        for (const bool parallel : {false, true}) {
            Bytes out(src.size());
            cops::run_byte_lut_rows(lut, src.data(), out.data(), row, rows, parallel);
            EXPECT_EQ(out, want) << threshold << " " << parallel;
            Bytes in_place = src;
            cops::run_byte_lut_rows(lut, in_place.data(), in_place.data(), row, rows, parallel);
            EXPECT_EQ(in_place, want) << threshold << " " << parallel;
        }
    }
}

TEST(ByteLut, ContrastMeanOfRgbIsTheRoundedMeanGrey) {
    // Widths leaving every tail of the four-pixel steps, serial and over the pool.
    for (const std::uint32_t w : {1u, 5u, 6u, 7u, 8u, 1001u}) {
        // Only the widest case is tall, giving 600,600 pixels of work; the others have 3 rows and
        // at most 24 pixels.
        const std::uint32_t h = w == 1001 ? 600 : 3;
        const auto im = test::random_image8(raster::dynamic::DynamicVariant::ImageRgb8, w, h, w);
        const auto px = im.as_bytes();
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < px.size(); i += 3) sum += raster::traits::primitive::luma8(px[i], px[i + 1], px[i + 2]);
        const auto base = ops::enhance::contrast_base(im, "RGB");
        ASSERT_TRUE(base);
        const double count = double(w) * h;
        // Halves round up: over 3 pixels a sum of 301 gives 100.33 + 0.5, truncated to 100, while
        // 302 gives 101.
        EXPECT_EQ(base->mean, static_cast<std::uint8_t>(std::trunc(double(sum) / count + 0.5))) << w;
    }
}

TEST(ByteLut, PrefaultedBuffersAreZeroed) {
    // Covers no bytes at all, a few bytes, and 9 MiB plus 5, a length that ends off any page
    // boundary.
    for (const std::size_t n : {std::size_t{0}, std::size_t{3}, (std::size_t{9} << 20) + 5}) {
        const auto v = compute::pool_cpu::huge_zeroed_bytes_prefaulted(n);
        ASSERT_EQ(v.size(), n);
        EXPECT_EQ(std::count(v.begin(), v.end(), 0), static_cast<std::ptrdiff_t>(n));
    }
}

}  // namespace byte_lut_test
