// The filter executors: records, modes and refusals.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "compute/pool_cpu/ops/filter.hpp"
#include "filter_test_util.hpp"
#include "ops/filter.hpp"

namespace filter_executor_test {

using namespace zarvel;
using namespace zarvel::test;
namespace fx = compute::pool_cpu::ops::filter;
using P = pipeline::PipelineOp;

using Executor = fx::ExecutorResult (*)(const DynamicImage&, const P&, std::optional<std::string_view>);

// The executors receive a pipeline record of any type, so each has to test the type itself. A
// Reduce record matches none of the eight, and each must answer with a ValueError naming the
// record it wants.
TEST(FilterExecutors, RefuseOtherRecords) {
    const auto im = bytes_image(3, 3, 1, random_samples(9, 1));
    struct Case { Executor run; const char* key; };
    for (const Case& c : {Case{fx::execute_filter3x3, "Filter3x3"}, Case{fx::execute_filter5x5, "Filter5x5"},
                          Case{fx::execute_gaussian_blur, "GaussianBlur"}, Case{fx::execute_box_blur, "BoxBlur"},
                          Case{fx::execute_median_filter, "MedianFilter"}, Case{fx::execute_max_filter, "MaxFilter"},
                          Case{fx::execute_min_filter, "MinFilter"}, Case{fx::execute_rank_filter, "RankFilter"}}) {
        // The image is a valid 3 x 3 byte image, so the record is the thing that can cause the
        // refusal.
        const auto r = c.run(im, P(P::Reduce{2, 2}), std::nullopt);
        // Reading the error of a successful result would be wrong, hence ASSERT rather than
        // EXPECT.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), error::VekErrorKind::ValueError);
        EXPECT_EQ(r.error().message(), std::string("expected ") + c.key + " op");
    }
}

// Checks how size and rank become an index into the sorted window: the median is size * size / 2
// (9 / 2 = 4, 25 / 2 = 12), the maximum size * size - 1 and the minimum 0.
TEST(FilterExecutors, RanksOfTheRankRecords) {
    const std::uint32_t w = 9, h = 7;
    const auto px = random_samples(w * h * 3, 2);
    const auto im = bytes_image(w, h, 3, px);
    namespace rk = compute::pool_cpu::ops::rank;
    // The expected bytes come from the rank kernel called directly, so this test covers the
    // mapping from record to index and not the kernel's own arithmetic.
    auto want = [&](std::uint32_t size, std::uint32_t idx) {
        return rk::rank_bytes(px, w, h, 3, size, idx, rk::ByteStrategy::Select, true);
    };
    EXPECT_EQ(bytes_of(*fx::execute_median_filter(im, P(P::MedianFilter{3}), "RGB")), want(3, 4));
    EXPECT_EQ(bytes_of(*fx::execute_median_filter(im, P(P::MedianFilter{5}), "RGB")), want(5, 12));
    EXPECT_EQ(bytes_of(*fx::execute_max_filter(im, P(P::MaxFilter{3}), "RGB")), want(3, 8));
    EXPECT_EQ(bytes_of(*fx::execute_min_filter(im, P(P::MinFilter{5}), "RGB")), want(5, 0));
    EXPECT_EQ(bytes_of(*fx::execute_rank_filter(im, P(P::RankFilter{3, 2}), "RGB")), want(3, 2));
    // A 3 x 3 window has indices 0 to 8. Rank 9 is clamped to 8 here and gives the maximum, not an
    // error.
    EXPECT_EQ(bytes_of(*fx::execute_rank_filter(im, P(P::RankFilter{3, 9}), "RGB")), want(3, 8));
}

TEST(FilterExecutors, BlursAndCopies) {
    const auto im = bytes_image(6, 5, 2, random_samples(60, 3));
    // -0.0f compares equal to 0.0f, so both signs have to give an unchanged image.
    for (float r : {0.0f, -0.0f}) EXPECT_EQ(*fx::execute_gaussian_blur(im, P(P::GaussianBlur{r}), "LA"), im);
    EXPECT_EQ(*fx::execute_box_blur(im, P(P::BoxBlur{0}), "LA"), im);
    // Three passes with zero radii still leave the samples as they were.
    EXPECT_EQ(*fx::execute_box_blur(im, P(P::BoxBlurXY{0.0f, 0.0f, 3}), "LA"), im);
    // Gaussian radius 2 is three passes of the box radius 1.375; its sign is ignored.
    const auto three = fx::vek_box_blur_xy(im, 3, 1.375f, 1.375f, std::nullopt);
    EXPECT_EQ(*fx::execute_gaussian_blur(im, P(P::GaussianBlur{2.0f}), "LA"), *three);
    EXPECT_EQ(*fx::execute_gaussian_blur(im, P(P::GaussianBlur{-2.0f}), "LA"), *three);
    EXPECT_EQ(*fx::execute_box_blur(im, P(P::BoxBlur{2}), "LA"), *fx::vek_box_blur_xy(im, 1, 2.0f, 2.0f, std::nullopt));
    // The record holds radius x, radius y, passes, while vek_box_blur_xy takes the passes first.
    // The unequal radii would expose a swap of the axes.
    EXPECT_EQ(*fx::execute_box_blur(im, P(P::BoxBlurXY{0.5f, 1.5f, 2}), "LA"),
              *fx::vek_box_blur_xy(im, 2, 0.5f, 1.5f, std::nullopt));
    // Blurs refuse 32-bit samples whatever the radius.
    const auto i = word_image<std::int32_t>(2, 2, {1, 2, 3, 4});
    // Radius 0 on bytes returns a copy, so an error here shows that the sample type is checked
    // even when there is nothing to blur.
    const auto r = fx::execute_gaussian_blur(i, P(P::GaussianBlur{0.0f}), "I");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "image has wrong mode");
}

TEST(FilterExecutors, ConvolutionRecords) {
    const auto im = bytes_image(4, 4, 1, random_samples(16, 4));
    // The sum is divided by the scale: a centre of 2 over a scale of 2 returns each sample, for
    // example 100 * 2 / 2 + 0 = 100. Border pixels must come back unchanged as well.
    P::Filter3x3 f3{{0, 0, 0, 0, 2, 0, 0, 0, 0}, 2, 0};
    EXPECT_EQ(*fx::execute_filter3x3(im, P(f3), "L"), im);
    P::Filter5x5 f5{};
    // Index 12 is row 2, column 2 of the row-major 5 x 5 kernel, its centre.
    f5.kernel[12] = 1;
    f5.scale = 1;
    const auto big = bytes_image(6, 6, 3, random_samples(108, 5));
    EXPECT_EQ(*fx::execute_filter5x5(big, P(f5), "RGB"), big);
}

// Whether a mode is accepted depends on the filter name too, and so does the message: "P" passes
// for "Mode", but is refused in different words for "Kernel" and "UnsharpMask". An unknown name is
// accepted for "L".
TEST(ValidateFilterMode, Table) {
    struct Case { const char* mode; const char* name; const char* error; };
    for (const Case& c : {Case{"RGB", "UnsharpMask", nullptr}, Case{"CMYK", "UnsharpMask", nullptr},
                          Case{"P", "UnsharpMask", "image has wrong mode"}, Case{"I", "UnsharpMask", "image has wrong mode"},
                          Case{"F", "MinFilter", nullptr}, Case{"F", "RankFilter", nullptr},
                          Case{"F", "Kernel", "image has wrong mode"}, Case{"F", "Mode", "image has wrong mode"},
                          Case{"P", "Mode", nullptr}, Case{"P", "Kernel", "cannot filter palette images"},
                          Case{"P", "MinFilter", "cannot filter palette images"},
                          Case{"PA", "GaussianBlur", "image has wrong mode"}, Case{"PA", "BoxBlur", nullptr},
                          Case{"I", "GaussianBlur", nullptr}, Case{"L", "Anything", nullptr}}) {
        const auto r = ops::filter::validate_filter_mode(c.mode, c.name);
        // A null error means the pair must be accepted. It has to be tested first, as a null
        // pointer cannot be compared with the message string.
        if (c.error == nullptr) {
            EXPECT_TRUE(r.has_value()) << c.mode << " " << c.name;
        } else {
            ASSERT_FALSE(r.has_value()) << c.mode << " " << c.name;
            EXPECT_EQ(r.error().kind(), error::VekErrorKind::ValueError);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

}  // namespace filter_executor_test
