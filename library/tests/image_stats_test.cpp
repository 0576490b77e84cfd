// Statistics of images: histograms, extrema, entropy and colour counts.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "image/image.hpp"
#include "image_model_test_util.hpp"
#include "image/stats.hpp"

namespace image_stats_test {

using namespace zarvel;
using image::ColorSlot;
using image::Image;
using Bytes = std::vector<std::uint8_t>;

// Builds a histogram of n bins that are zero except for the listed index and weight pairs. An
// index must be below n, since h[i] is not checked, and a repeated index keeps its last weight.
std::vector<double> bins(std::initializer_list<std::pair<std::size_t, double>> set, std::size_t n = 256) {
    std::vector<double> h(n, 0.0);
    for (const auto& [i, v] : set) h[i] = v;
    return h;
}

TEST(ImageStats, TwoPixelExample) {
    const auto s = image::stat_from_histogram(bins({{0, 1.0}, {255, 1.0}}));
    ASSERT_EQ(s.count.size(), 1u);
    EXPECT_EQ(s.count[0], 2);
    EXPECT_EQ(s.sum[0], 255.0);
    EXPECT_EQ(s.sum2[0], 65025.0);
    EXPECT_EQ(s.mean[0], 127.5);
    // Half the count is 1 and bin 0 brings the running total to just 1. The median is the first
    // bin whose running total exceeds half, so it moves on to 255.
    EXPECT_EQ(s.median[0], 255);
    EXPECT_EQ(s.rms[0], 180.31222920256963);
    EXPECT_EQ(s.var[0], 16256.25);
    EXPECT_EQ(s.stddev[0], 127.5);
    EXPECT_EQ(s.extrema[0], (std::pair<std::int64_t, std::int64_t>{0, 255}));
}

TEST(ImageStats, EdgeHistograms) {
    // With no pixels the averages are 0.0 rather than the NaN of 0 / 0, the median runs through to
    // the last bin, and the extrema keep their inverted start values, minimum 255 and maximum 0.
    const auto empty = image::stat_from_histogram(bins({}));
    EXPECT_EQ(empty.count[0], 0);
    EXPECT_EQ(empty.mean[0], 0.0);
    EXPECT_EQ(empty.rms[0], 0.0);
    EXPECT_EQ(empty.var[0], 0.0);
    EXPECT_EQ(empty.stddev[0], 0.0);
    EXPECT_EQ(empty.median[0], 255);
    EXPECT_EQ(empty.extrema[0], (std::pair<std::int64_t, std::int64_t>{255, 0}));
    // Sums start from -0.0, so terms that are all -0.0 keep the sign.
    EXPECT_TRUE(std::signbit(image::stat_from_histogram(std::vector<double>(256, -0.0)).sum[0]));
    EXPECT_FALSE(std::signbit(empty.sum[0]));

    // A tie goes up: 2 of 4 pixels is not more than half, so the median is bin 1. With 3 of 4 in
    // bin 0 the total passes half at once.
    EXPECT_EQ(image::stat_from_histogram(bins({{0, 2.0}, {1, 2.0}})).median[0], 1);
    EXPECT_EQ(image::stat_from_histogram(bins({{0, 3.0}, {1, 1.0}})).median[0], 0);
    EXPECT_EQ(image::stat_from_histogram(bins({{3, 2.5}})).count[0], 2);

    // A band takes 256 bins, so 600 bins split into 256 + 256 + 88, and bin 599 is level 599 - 512
    // = 87 of the third band. The band before it is empty and keeps the inverted extrema.
    const auto three = image::stat_from_histogram(bins({{599, 4.0}}, 600));
    ASSERT_EQ(three.count.size(), 3u);
    EXPECT_EQ(three.count[2], 4);
    EXPECT_EQ(three.median[2], 87);  // the last band has 88 bins
    EXPECT_EQ(three.extrema[1], (std::pair<std::int64_t, std::int64_t>{255, 0}));
    EXPECT_TRUE(image::stat_from_histogram({}).count.empty());

    // A variance that rounds below zero is clamped.
    EXPECT_EQ(image::stat_from_histogram(bins({{7, 3.0}})).var[0], 0.0);
}

TEST(ImageStats, Entropy) {
    const Image one = *Image::new_(3, 2, "L", 9);
    // A single level has probability 1 and log2(1) = 0, and negating that sum gives -0.0. Since
    // -0.0 == 0.0, the equality check cannot see the sign and signbit has to test it.
    const double e = *one.entropy_with_mask(nullptr);
    EXPECT_EQ(e, 0.0);
    EXPECT_TRUE(std::signbit(e));

    const Image halves = *Image::frombytes_with_data("L", 2, 1, Bytes{0, 255});
    EXPECT_EQ(*halves.entropy_with_mask(nullptr), 1.0);
    const Image zero_mask = *Image::new_(2, 1, "1", 0);
    EXPECT_TRUE(std::signbit(*halves.entropy_with_mask(&zero_mask)));
    // A mask selects pixels by being nonzero, not by weight: 3 counts its pixel once, leaving one
    // level and again -0.0.
    const Image half_mask = *Image::frombytes_with_data("L", 2, 1, Bytes{0, 3});
    EXPECT_TRUE(std::signbit(*halves.entropy_with_mask(&half_mask)));  // one pixel counted

    const Image p_mask = *Image::new_(2, 1, "P", 0);
    test::expect_value_error(halves.entropy_with_mask(&p_mask), "bad transparency mask");
    // This mask is wrong in both size and mode, and the size error is the one reported, which
    // fixes the order of the two checks.
    const Image p_other = *Image::new_(3, 1, "P", 0);
    test::expect_value_error(halves.entropy_with_mask(&p_other), "images do not match");

    // "I" images count their four raw bytes as four bands: bins 1, 1, 2, 2, 2 of 8.
    const Image i = *Image::frombytes_with_data("I", 2, 1, Bytes{1, 0, 0, 0, 2, 0, 0, 0});
    // By hand the sum is 2 * (1/8 * 3) + 3 * (2/8 * 2) = 2.25; the expected value sits just below
    // it because of rounding, and the comparison is exact.
    EXPECT_EQ(*i.entropy_with_mask(nullptr), 2.2499999999999996);  // the fused steps' exact value
}

TEST(ImageStats, ExtremaFolds) {
    // Writes floats as bytes by shifting from the low end, so the input is little-endian whatever
    // the host's byte order.
    const auto f32 = [](std::initializer_list<float> v) {
        Bytes out;
        for (float f : v) {
            std::uint32_t b = std::bit_cast<std::uint32_t>(f);
            for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(b >> (8 * k)));
        }
        return out;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(image::extrema_f32_le(f32({1.0f, nan, -2.0f})), (std::pair<double, double>{-2.0, 1.0}));
    // A leading NaN must not become the starting value, because later comparisons with it would
    // all be false and 3.0 would be lost.
    EXPECT_EQ(image::extrema_f32_le(f32({nan, 3.0f})), (std::pair<double, double>{3.0, 3.0}));
    // Input holding nothing but NaN still gives a result, a NaN pair. No result at all is kept for
    // input shorter than one sample, as with the three bytes below.
    const auto all_nan = image::extrema_f32_le(f32({nan}));
    ASSERT_TRUE(all_nan.has_value());
    EXPECT_TRUE(std::isnan(all_nan->first));
    EXPECT_EQ(image::extrema_f32_le(Bytes{1, 2, 3}), std::nullopt);
    // Nine bytes hold two whole samples, 0xFFFFFFFF read as signed -1 and then 5; the odd ninth
    // byte is ignored.
    EXPECT_EQ(image::extrema_i32_le(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0, 9}),
              (std::pair<std::int32_t, std::int32_t>{-1, 5}));
}

TEST(ImageColorCounts, TableParameters) {
    using P = image::ColorTableParameters;
    // The first value is a mask of the form 2^k - 1, at least 3 and not below the colour limit. A
    // limit of 255 fits mask 255, or 256 slots, while 256 needs mask 511. From a limit of 2^30 on
    // there is no table.
    EXPECT_EQ(image::zarvel_color_table_parameters(255), (P{255, 29}));
    EXPECT_EQ(image::zarvel_color_table_parameters(256), (P{511, 17}));
    EXPECT_EQ(image::zarvel_color_table_parameters(0), (P{3, 3}));
    EXPECT_EQ(image::zarvel_color_table_parameters((1u << 30) - 1), (P{(1u << 30) - 1, 83}));
    EXPECT_EQ(image::zarvel_color_table_parameters(1u << 30), std::nullopt);
    // The representation follows from the table size and the expected pixel count: a large table
    // for 100 pixels is not dense, while a small one is dense even when no pixels are announced.
    EXPECT_FALSE(image::ZarvelColorCounts::new_(1048575, 16, 100).is_dense());
    EXPECT_TRUE(image::ZarvelColorCounts::new_(1023, 16, 0).is_dense());
    EXPECT_TRUE(image::ZarvelColorCounts::new_(65535, 16, 40000).is_dense());
}

struct OracleCase {
    const char* name;
    std::uint32_t maxcolors;
    std::vector<std::uint32_t> keys;
    // Index of the first key the table turns away, or -1 when all are taken.
    int refused;
    std::vector<ColorSlot> slots;
};

const std::vector<OracleCase>& oracle_cases() {
    // Built on the first call and returned by reference, so separate calls give iterators into the
    // same vector. The included text sits inside the braces and must therefore be a list of
    // OracleCase initialisers.
    static const std::vector<OracleCase> cases = {
#include "colour_slot_cases.inc"
    };
    return cases;
}

// Runs the keys through a table in one representation: (first refused index or -1, slots).
std::pair<int, std::vector<ColorSlot>> count_all(const OracleCase& c, std::size_t pixel_count) {
    // The result is dereferenced unchecked, so a case's maxcolors must be below 2^30.
    const auto [mask, poly] = *image::zarvel_color_table_parameters(c.maxcolors);
    auto table = image::ZarvelColorCounts::new_(mask, 64, pixel_count);
    std::uint32_t colours = 0;
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
        if (!table.count(colours, c.keys[i], c.maxcolors, mask, poly)) {
            // A refusal still returns the slots filled so far, which lets a case check the table's
            // state at that point. into_slot_order uses up the table, hence the move.
            return {static_cast<int>(i), std::move(table).into_slot_order()};
        }
    }
    return {-1, std::move(table).into_slot_order()};
}

TEST(ImageColorCounts, SlotOrderMatchesTheOracle) {
    for (const auto& c : oracle_cases()) {
        SCOPED_TRACE(c.name);
        // Both representations give the same slots.
        for (const std::size_t pixels : {std::size_t{0}, std::size_t{1} << 24}) {
            // The pixel count is just a figure given to the constructor to choose a
            // representation; it need not match the number of keys.
            const auto [refused, slots] = count_all(c, pixels);
            EXPECT_EQ(refused, c.refused);
            EXPECT_EQ(slots, c.slots);
        }
    }
}

TEST(ImageColorCounts, GreyFastPathEqualsTheTable) {
    // The name is compared as a string, not as a pointer, and the found iterator is dereferenced
    // without an end check, so the included cases must contain this one.
    const auto& grey = *std::find_if(oracle_cases().begin(), oracle_cases().end(),
                                     [](const OracleCase& c) { return std::string(c.name) == "grey_2000"; });
    Bytes rgb;
    for (const std::uint32_t k : grey.keys) rgb.insert(rgb.end(), 3, static_cast<std::uint8_t>(k));
    rgb.insert(rgb.end(), {7, 7, 7});  // a second pixel of one level
    const auto [mask, poly] = *image::zarvel_color_table_parameters(2000);
    const auto fast = image::getcolors_rgb8_grayscale(rgb, 2000, mask, poly);
    ASSERT_EQ(fast.kind, image::GreyColorCounts::Kind::Counts);

    auto table = image::ZarvelColorCounts::new_(mask, 64, rgb.size() / 3);
    std::uint32_t colours = 0;
    // Multiplying by 65793 = 0x010101 copies a grey level into three bytes: 7 becomes 0x070707,
    // the key the general table expects.
    for (std::size_t i = 0; i < rgb.size(); i += 3) ASSERT_TRUE(table.count(colours, rgb[i] * 65793u, 2000, mask, poly));
    const auto slots = std::move(table).into_slot_order();
    EXPECT_EQ(fast.counts, *image::collect_color_counts(slots, 3));
    // The extra pixel of level 7 raises a count without adding a colour, so the size still equals
    // the number of keys.
    EXPECT_EQ(fast.counts.size(), grey.keys.size());

    EXPECT_EQ(image::getcolors_rgb8_grayscale(Bytes{1, 1, 2}, 2000, mask, poly).kind,
              image::GreyColorCounts::Kind::NotGrey);
    EXPECT_EQ(image::getcolors_rgb8_grayscale(Bytes{1, 1, 1, 2, 2, 2}, 1, mask, poly).kind,
              image::GreyColorCounts::Kind::TooMany);
}

TEST(ImageColorCounts, CollectByBands) {
    // The colour is packed with its first byte lowest. Two bands take the lowest and the highest
    // byte, 0x11 and 0x44, where three bands take the lower three; unused places stay zero.
    const std::vector<ColorSlot> e{{5, 0x44332211u, 3}};
    EXPECT_EQ(image::collect_color_counts(e, 2)->front().colour, (std::array<std::uint8_t, 4>{0x11, 0x44, 0, 0}));
    EXPECT_EQ(image::collect_color_counts(e, 3)->front().colour, (std::array<std::uint8_t, 4>{0x11, 0x22, 0x33, 0}));
    EXPECT_EQ(image::collect_color_counts(e, 4)->front().colour,
              (std::array<std::uint8_t, 4>{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(image::collect_color_counts(e, 4)->front().count, 3u);
    test::expect_error(image::collect_color_counts(e, 1), error::VekErrorKind::InternalError,
                       "entered unreachable code: getcolors only supports one through four bands");
}

TEST(ImageBbox, RowScans) {
    // 3 x 3, set pixels at (1, 1) and (2, 1); the buffer is one byte short of the last row.
    Bytes rgb(27, 0);
    rgb[3 * 4 + 2] = 1;
    rgb[3 * 5] = 9;
    // The first pixel is set in its third channel alone and the second in its first, so a nonzero
    // byte in either place marks a pixel. The result is row 1 with columns 1 to 2, both inclusive.
    EXPECT_EQ(image::bbox_row_scan(rgb, 3, 3), (image::BboxRow{1, 1, 2}));
    EXPECT_EQ(image::bbox_last_row_scan(rgb, 3, 3), 1u);
    rgb.pop_back();
    rgb[3 * 7] = 1;  // in the incomplete last row: not read
    EXPECT_EQ(image::bbox_last_row_scan(rgb, 3, 3), 1u);
    EXPECT_EQ(image::bbox_row_scan(Bytes(9, 0), 3, 1), std::nullopt);
    EXPECT_EQ(image::bbox_last_row_scan(Bytes{}, 0, 5), std::nullopt);
}

}  // namespace image_stats_test
