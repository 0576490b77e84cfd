// Mode conversion: the decision table, the conversion executors, LAB nodes and the LAB profile.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "compute/pool_cpu/ops/color.hpp"
#include "compute_test_util.hpp"
#include "image/image.hpp"
#include "lab.hpp"
#include "ops/convert.hpp"

namespace convert_test {

using namespace zarvel;
namespace cops = compute::pool_cpu::ops;
namespace rb = raster::buffer;
using image::Image;
using raster::dynamic::DynamicImage;
using P = pipeline::PipelineOp;
using Bytes = std::vector<std::uint8_t>;
using test::image8;
using test::bytes_of;

// Uses EXPECT because ASSERT cannot return from a function with a value. A failed conversion
// yields empty bytes, so the caller's comparison fails too and no missing image is dereferenced.
Bytes run_convert(const DynamicImage& im, std::uint8_t target, std::optional<std::string_view> mode = std::nullopt) {
    auto r = cops::cpu_execute_convert(im, P::Convert{target, ops::convert::DITHER_NOT_GIVEN, {}}, mode);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? bytes_of(*r) : Bytes{};
}

// ---- YCbCr tables ----

TEST(YCbCrTables, EntriesTruncateTowardZero) {
    using namespace cops::color;
    // The entries fit weight * 255 * 64 + 0.5, cut to an integer: 0.299 gives 4879.68, then
    // 4880.18, then 4880. The three Y entries add up to 16320, which is exactly 255 * 64, so white
    // keeps a Y of 255.
    EXPECT_EQ(rgb_to_ycbcr_table(Y_R)[255], 4880);
    EXPECT_EQ(rgb_to_ycbcr_table(Y_G)[255], 9580);
    EXPECT_EQ(rgb_to_ycbcr_table(Y_B)[255], 1860);
    // Flooring would give -2754 here, so the cut toward zero matters for the negative weights.
    EXPECT_EQ(rgb_to_ycbcr_table(CB_R)[255], -2753);  // -2753.84 + 0.5 truncates to -2753
    EXPECT_EQ(rgb_to_ycbcr_table(HALF)[255], 8160);
    EXPECT_EQ(rgb_to_ycbcr_table(CR_B)[0], 0);
}

// ---- Convert executor ----

struct ExecCase {
    // Becomes the suffix of the test's name through exec_name, so it must be unique in the suite
    // and hold only characters that GoogleTest accepts.
    const char* name;
    // Selects the storage in image8, which throws outside one to four. Four bands alone do not
    // tell RGBA, RGBX and CMYK apart; the mode does that.
    std::size_t channels;
    Bytes input;
    std::uint8_t target;
    std::optional<std::string_view> mode;
    Bytes expected;
};

class ConvertExecutor : public ::testing::TestWithParam<ExecCase> {};

TEST_P(ConvertExecutor, PixelRule) {
    const auto& c = GetParam();
    // The input is laid out as one row, so its length must be a multiple of the band count: nine
    // bytes in three bands make three pixels.
    const auto n = static_cast<std::uint32_t>(c.input.size() / c.channels);
    EXPECT_EQ(run_convert(image8(n, 1, c.channels, c.input), c.target, c.mode), c.expected);
}

std::string exec_name(const ::testing::TestParamInfo<ExecCase>& i) { return i.param.name; }

// Copies the values in the machine's own byte order, so the expected bytes match samples stored
// natively on any host.
Bytes i32_bytes(std::vector<std::int32_t> v) {
    Bytes b(v.size() * 4);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}
Bytes f32_bytes(std::vector<float> v) {
    Bytes b(v.size() * 4);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Targets, ConvertExecutor,
    ::testing::Values(
        ExecCase{"YCbCrWhiteBlackRed", 3, {255, 255, 255, 0, 0, 0, 255, 0, 0}, 5, {}, {255, 128, 128, 0, 128, 128, 76, 84, 255}},
        ExecCase{"YCbCrOfL", 1, {7, 200}, 5, {}, {7, 128, 128, 200, 128, 128}},
        ExecCase{"HsvRedGreyBlue", 3, {255, 0, 0, 90, 90, 90, 0, 0, 255}, 6, {}, {0, 255, 255, 0, 0, 90, 170, 255, 255}},
        ExecCase{"LaOfRgbxIsOpaque", 4, {10, 20, 30, 7}, 1, "RGBX", {18, 255}},
        ExecCase{"LaOfRgbaKeepsAlpha", 4, {10, 20, 30, 7}, 1, "RGBA", {18, 7}},
        ExecCase{"RgbaOfRgbxSetsX", 4, {10, 20, 30, 7}, 3, "RGBX", {10, 20, 30, 255}},
        ExecCase{"CmykOfL", 1, {0, 200}, 4, {}, {0, 0, 0, 255, 0, 0, 0, 55}},
        ExecCase{"CmykOfRgb", 3, {10, 20, 30}, 4, {}, {245, 235, 225, 0}},
        ExecCase{"RgbOfCmyk", 4, {255, 0, 0, 0}, 2, "CMYK", {0, 255, 255}},
        ExecCase{"IOfRgb", 3, {255, 255, 255, 10, 20, 30}, 7, {}, i32_bytes({255, 18})},
        ExecCase{"FOfRgb", 3, {10, 20, 30}, 8, {}, f32_bytes({static_cast<float>(299 * 10 + 587 * 20 + 114 * 30) / 1000.0f})}),
    exec_name);

TEST(ConvertExecutor, RefusesPaletteAndBilevelAndOtherRecords) {
    const DynamicImage im = image8(1, 1, 3, {1, 2, 3});
    // Targets 9 and 10 are refused by the executor even though their records can be built; they
    // have to be resolved before they reach it.
    for (std::uint8_t t : {9, 10}) {
        auto r = cops::cpu_execute_convert(im, P::Convert{t, 2, {}}, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "deferred conversion mode must be materialized first");
    }
    EXPECT_EQ(cops::cpu_execute_convert(im, P::Invert{}, std::nullopt).error().message(), "expected Convert op");
    EXPECT_EQ(cops::cpu_execute_convert_lab(im, P::Invert{}, std::nullopt).error().message(), "expected ConvertLab op");
    EXPECT_EQ(cops::cpu_execute_remap_palette(im, P::Invert{}, std::nullopt).error().message(),
              "expected RemapPalette op");
}

TEST(RemapPaletteExecutor, SwapsNamedIndicesAndZeroesTheRest) {
    const DynamicImage im = image8(4, 1, 1, {0, 1, 2, 200});
    // Each sample indexes the map, so 0 gives 1 and 1 gives 0. The samples 2 and 200 lie past its
    // two entries and become 0, which is also why an empty map clears the whole image.
    auto swap = cops::cpu_execute_remap_palette(im, P::RemapPalette{std::make_shared<const Bytes>(Bytes{1, 0})}, "P");
    ASSERT_TRUE(swap);
    EXPECT_EQ(bytes_of(*swap), (Bytes{1, 0, 0, 0}));
    auto empty = cops::cpu_execute_remap_palette(im, P::RemapPalette{std::make_shared<const Bytes>()}, "P");
    ASSERT_TRUE(empty);
    EXPECT_EQ(bytes_of(*empty), (Bytes{0, 0, 0, 0}));
    // A four-channel input comes back four-channel, its fourth byte opaque.
    auto rgba = cops::cpu_execute_remap_palette(image8(1, 1, 4, {0, 1, 5, 9}),
                                                P::RemapPalette{std::make_shared<const Bytes>(Bytes{1, 0})}, "RGBA");
    ASSERT_TRUE(rgba);
    EXPECT_EQ(bytes_of(*rgba), (Bytes{1, 0, 0, 255}));
}

// ---- LAB ----

TEST(Lab, GridNodesAndAxisTable) {
    // Reads one 16-bit little-endian value from a 33 x 33 x 33 grid with three channels per node.
    // The first index moves slowest, as 1089 is 33 * 33. Node (32, 0, 0), channel 1, starts at
    // byte 2 * (3 * 34848 + 1) = 209090. Indices must stay within 0 to 32 and c within 0 to 2, as
    // nothing here checks them.
    auto node = [](std::size_t i, std::size_t j, std::size_t k, std::size_t c) {
        const std::size_t o = 2 * (3 * (1089 * i + 33 * j + k) + c);
        return lab::LUT_BYTES_LE[o] | (lab::LUT_BYTES_LE[o + 1] << 8);
    };
    EXPECT_EQ(node(0, 0, 0, 0), 0);
    // The a and b channels are stored with an offset: 32896 is 128 * 257, the neutral value.
    EXPECT_EQ(node(0, 0, 0, 1), 32896);
    EXPECT_EQ(node(32, 32, 32, 0), 65535);
    // This is the pure red corner. Divided by 257, its values round to 138, 209 and 198; taking
    // 128 off the last two gives the pixel 138, 81, 70 expected in the tests below.
    EXPECT_EQ(node(32, 0, 0, 0), 35579);
    EXPECT_EQ(node(32, 0, 0, 1), 53665);
    EXPECT_EQ(node(32, 0, 0, 2), 50858);
    EXPECT_EQ(node(6, 32, 15, 0), 58112);
    // A byte v lands at v * 32 / 255 on the axis, split into a node index and a 16-bit fraction.
    // For 1 that is 0.1255, or 8224 of 65536; for 8 it is 1.0039, so index 1 and fraction 257. At
    // 255 the step is 0, because node 32 has no upper neighbour to blend with.
    const std::pair<std::uint8_t, lab::AxisEntry> axes[] = {
        {0, {0, 0, 1}}, {1, {0, 8224, 1}}, {8, {1, 257, 1}}, {255, {32, 0, 0}}};
    for (const auto& [v, e] : axes) {
        const auto a = lab::axis_entry(v);
        EXPECT_EQ(a.index, e.index);
        EXPECT_EQ(a.fraction, e.fraction);
        EXPECT_EQ(a.step, e.step);
    }
}

TEST(Lab, PixelsConvert) {
    const Bytes in{0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 255, 0, 128, 128, 128, 77, 77, 77};
    auto r = lab::convert_rgb_image(image8(6, 1, 3, in));
    ASSERT_TRUE(r);
    // The a and b bytes are signed with neutral at 0, so greys end in 0, 0 and green's 177 stands
    // for -79.
    EXPECT_EQ(bytes_of(*r), (Bytes{0, 0, 0, 255, 0, 0, 138, 81, 70, 224, 177, 81, 137, 0, 0, bytes_of(*r)[15], 0, 0}));
    auto empty = lab::convert_rgb_bytes({}, 0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // One pixel needs three bytes, so two are refused; zero pixels with no bytes are valid and
    // give an empty result.
    auto bad = lab::convert_rgb_bytes(Bytes{1, 2}, 1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "LAB conversion requires tightly packed RGB8 input");
}

TEST(Lab, ProfileBytesAndDate) {
    // 2000-02-29 13:05:09 UTC
    const auto p = lab::zarvel_lab_icc_profile_at(951829509);
    ASSERT_EQ(p.size(), 572u);
    // The date is six big-endian 16-bit numbers from year to second: 0x07D0 is 2000 and 0x1D is
    // day 29. The leap day exercises the calendar arithmetic.
    EXPECT_EQ(Bytes(p.begin() + 24, p.begin() + 36),
              (Bytes{0x07, 0xD0, 0x00, 0x02, 0x00, 0x1D, 0x00, 0x0D, 0x00, 0x05, 0x00, 0x09}));
    EXPECT_EQ(std::string(p.begin() + 36, p.begin() + 40), "acsp");
    EXPECT_EQ(std::string(p.begin() + 204, p.begin() + 225), "Lab identity built-in");
    EXPECT_EQ(std::string(p.begin() + 356, p.begin() + 380), "No copyright, use freely");
    // Times before 1970 are clamped to the epoch; without that, -5 would fall on the last day of
    // 1969.
    const auto epoch = lab::zarvel_lab_icc_profile_at(-5);
    EXPECT_EQ(Bytes(epoch.begin() + 24, epoch.begin() + 30), (Bytes{0x07, 0xB2, 0, 1, 0, 1}));
    // Only the date differs between two calls.
    auto later = lab::zarvel_lab_icc_profile_at(951829509 + 86400 * 400 + 7);
    // Overwriting the twelve date bytes must make the profiles equal, so no other field may depend
    // on the time.
    for (std::size_t i = 24; i < 36; ++i) later[i] = p[i];
    EXPECT_EQ(later, p);
}

// ---- the library entry ----

Image loaded(std::size_t channels, Bytes s, std::optional<std::string> mode = std::nullopt) {
    // The width is taken before the samples are moved away, since size() could no longer be relied
    // on afterwards.
    const auto n = static_cast<std::uint32_t>(s.size() / channels);
    return Image::from_dynamic(image8(n, 1, channels, std::move(s)), std::move(mode));
}

// Checks both stages, the conversion and then the deferred pipeline that materialized_shared runs,
// and returns empty bytes if either fails.
Bytes pixels_of(const Result<Image>& r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return {};
    auto px = r->materialized_shared();
    EXPECT_TRUE(px);
    return px ? bytes_of(**px) : Bytes{};
}

TEST(ConvertEntry, DeferredRecords) {
    const Image rgb = loaded(3, {255, 0, 0});
    auto l = ops::convert::convert(rgb, "L");
    ASSERT_TRUE(l);
    ASSERT_NE(l->pipeline(), nullptr);
    // Converting to "L" appends a Grayscale record rather than a Convert one, and the pixels are
    // not needed to see it.
    EXPECT_NE(l->pipeline()->ops.as_slice().back().get_if<P::Grayscale>(), nullptr);
    auto ycc = ops::convert::convert(rgb, "YCbCr");
    ASSERT_TRUE(ycc);
    EXPECT_EQ(*ycc->mode(), "YCbCr");
    EXPECT_EQ(pixels_of(ycc), (Bytes{76, 84, 255}));
    // A grey value survives the trip through RGB because the luma weights add up to 1000: 9 * 1000
    // / 1000 is 9.
    auto back = ops::convert::convert(*ops::convert::convert(loaded(1, {9}), "RGB"), "L");
    EXPECT_EQ(pixels_of(back), (Bytes{9}));
    auto lab = ops::convert::convert(rgb, "LAB");
    ASSERT_TRUE(lab);
    EXPECT_EQ(*lab->mode(), "LAB");
    EXPECT_EQ(pixels_of(lab), (Bytes{138, 81, 70}));
    ASSERT_TRUE(lab->pipeline_lab_icc_profile());
    EXPECT_EQ(lab->pipeline_lab_icc_profile()->size(), 572u);
}

TEST(ConvertEntry, Errors) {
    struct Case {
        Image im;
        const char* target;
        std::optional<std::vector<double>> matrix;
        const char* message;
    };
    // The mode tag decides, not only the storage: two bands tagged "La" are refused. The message
    // can name another pair than the one requested, as La to RGB reports L as its target. Twelve
    // matrix elements are refused for "L", which takes four.
    const Case cases[] = {
        {loaded(2, {10, 20}, "La"), "RGB", std::nullopt, "conversion from La to L not supported"},
        {loaded(3, {1, 2, 3}), "XYZ", std::nullopt, "image has wrong mode"},
        {loaded(3, {1, 2, 3}), "L", std::vector<double>(5, 1.0), "Matrix must be 4 or 12 elements, got 5"},
        {loaded(3, {1, 2, 3}), "L", std::vector<double>(12, 1.0), "Matrix must be 4 or 12 elements, got 12"},
        {loaded(1, {1}), "La", std::nullopt, "conversion from L to La not supported"},
        {loaded(2, {1, 2}), "RGBa", std::nullopt, "conversion from L to RGBa not supported"},
    };
    for (const auto& c : cases) {
        auto r = ops::convert::convert(c.im, c.target, c.matrix);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }
    // An unknown dither name is reported as a value that is not an integer, so the message does
    // not mention dithering.
    auto d = ops::convert::convert(loaded(3, {1, 2, 3}), "1", std::nullopt, "bogus");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "'str' object cannot be interpreted as an integer");
}

TEST(ConvertEntry, MatrixRoundsHalfAwayAndClamps) {
    const Image rgb = loaded(3, {1, 0, 0, 255, 255, 255});
    // The first pixel gives exactly 127.5, which rounds up to 128; the second gives 32512.5 and
    // clamps to 255.
    EXPECT_EQ(pixels_of(ops::convert::convert(rgb, "L", std::vector<double>{127.5, 0, 0, 0})), (Bytes{128, 255}));
    // Four elements with an "RGB" target fill only the first band and leave the others 0. Here 0.5
    // rounds to 1 and 254.5 to 255.
    EXPECT_EQ(pixels_of(ops::convert::convert(rgb, "RGB", std::vector<double>{1, 0, 0, -0.5})), (Bytes{1, 0, 0, 255, 0, 0}));
}

TEST(ConvertEntry, SixteenBitTargetsKeepValues) {
    // "I" clamps, "L" widens, and the 16-bit modes copy their samples.
    auto i = Image::from_dynamic(image8(2, 1, 4, [] {
        Bytes b(8);
        const std::int32_t v[2] = {-5, 70000};
        std::memcpy(b.data(), v, 8);
        return b;
    }()), std::string("I"));
    auto i16 = ops::convert::convert(i, "I;16");
    ASSERT_TRUE(i16);
    EXPECT_EQ(i16->materialized_shared().value()->as<rb::Luma16Buffer>()->samples()[1], 65535);
    EXPECT_EQ(i16->materialized_shared().value()->as<rb::Luma16Buffer>()->samples()[0], 0);
    auto big = Image::from_dynamic(DynamicImage(*rb::Luma16Buffer::from_raw(1, 1, {1000})), std::string("I;16"));
    // Only the mode tag changes between these targets: the sample reads 1000 each time, so no byte
    // swap may be applied to the storage, even for "I;16B".
    for (const char* t : {"I;16B", "I;16L", "I;16N"}) {
        auto r = ops::convert::convert(big, t);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r->mode(), t);
        EXPECT_EQ(r->materialized_shared().value()->as<rb::Luma16Buffer>()->samples()[0], 1000);
    }
    auto l = ops::convert::convert(loaded(1, {200}), "I;16");
    // The value is widened and not rescaled; scaling to the full 16-bit range would give 51400.
    EXPECT_EQ(l->materialized_shared().value()->as<rb::Luma16Buffer>()->samples()[0], 200);
}

TEST(ConvertEntry, Bilevel) {
    // Without dither the threshold is >= 128; a dithered single pixel compares v > 128.
    const Image l = loaded(1, {127, 128, 129});
    EXPECT_EQ(pixels_of(ops::convert::convert(l, "1", std::nullopt, "NONE")), (Bytes{0, 255, 255}));
    // Leaving the dither out selects dithering. A single pixel receives no error from neighbours,
    // so the comparison alone decides, and 128 is not above 128.
    EXPECT_EQ(pixels_of(ops::convert::convert(loaded(1, {128}), "1")), (Bytes{0}));
    // A "1" source goes through L with levels 0 and 255.
    const Image one = Image::from_dynamic(image8(2, 1, 1, {0, 1}), std::string("1"));
    // The stored byte 1 counts as set and comes out as 255, not as grey level 1.
    EXPECT_EQ(pixels_of(ops::convert::convert(one, "L")), (Bytes{0, 255}));
}

}  // namespace convert_test
