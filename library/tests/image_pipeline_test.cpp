// Pending lists: appended records, pending modes and sizes, evaluation.

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "compute/mod.hpp"
#include "compute/telemetry.hpp"
#include "compute_test_util.hpp"
#include "format.hpp"
#include "image/image.hpp"
#include "image/source.hpp"
#include "pending_op.hpp"

namespace image_pipeline_test {

using namespace zarvel;
using image::Image;
using image::ImageState;
using image::Size;
using pipeline::PipelineOp;
using pipeline::PixelMode;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;

Image rgb(std::uint32_t w = 4, std::uint32_t h = 3, std::uint32_t seed = 1) {
    return Image::from_dynamic(test::random_image8(DynamicVariant::ImageRgb8, w, h, seed));
}

Image paletted(std::uint32_t w, std::uint32_t h) {
    Image p = *Image::new_palette_index(w, h, 0);
    auto& d = std::get<image::PalettedData>(p.data_mut());
    auto idx = std::make_shared<std::vector<std::uint8_t>>(std::size_t{w} * h);
    for (std::size_t i = 0; i < idx->size(); ++i) (*idx)[i] = static_cast<std::uint8_t>(i % 3);
    d.indices = std::move(idx);
    d.palette = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    return p;
}

std::vector<std::uint8_t> bytes_of(const DynamicImage& d) { return {d.as_bytes().begin(), d.as_bytes().end()}; }

TEST(PendingList, ModePreservingFlagAndFlattening) {
    const auto one = image::PipelineOps::one(PipelineOp::Invert{});
    EXPECT_TRUE(one.mode_preserving());
    const auto two = one.append(PipelineOp::Convert{.target = 0});
    EXPECT_FALSE(two.mode_preserving());
    const auto three = two.append(PipelineOp::Flip{});
    EXPECT_FALSE(three.mode_preserving());
    ASSERT_EQ(three.as_slice().size(), 3u);
    EXPECT_EQ(three.as_slice()[0].kind(), pipeline::PipelineOpKind::Invert);
    EXPECT_EQ(three.as_slice()[2].kind(), pipeline::PipelineOpKind::Flip);
    EXPECT_EQ(one.as_slice().size(), 1u);  // the older list is unchanged
    EXPECT_EQ(image::PipelineOps::empty().chain_length(), 0u);
}

// A list without its first records (what a pass in place that stopped leaves pending) answers
// every question about its own records alone, flattened or walked from its nodes.
TEST(PendingList, AListWithoutItsFirstRecordsIsItsOwnRecords) {
    const auto put = [](std::uint32_t x) { return PipelineOp::PutPixel{.x = x}; };
    const auto xs = [](std::span<const PipelineOp> ops) {
        std::vector<std::uint32_t> out;
        for (const PipelineOp& op : ops) out.push_back(op.get_if<PipelineOp::PutPixel>()->x);
        return out;
    };
    image::PipelineOps list = image::PipelineOps::one(put(0));
    for (std::uint32_t x = 1; x < 6; ++x) list = list.append(put(x));
    const auto walked = list.without_first(2);  // no flattened records yet
    std::vector<PipelineOp> scratch;
    EXPECT_EQ(xs(walked.tail(1, scratch)), (std::vector<std::uint32_t>{3, 4, 5}));
    const auto cut = list.without_first(2);
    EXPECT_EQ(cut.chain_length(), 4u);
    EXPECT_EQ(xs(cut.as_slice()), (std::vector<std::uint32_t>{2, 3, 4, 5}));
    EXPECT_EQ(xs(cut.tail(3, scratch)), (std::vector<std::uint32_t>{5}));
    EXPECT_EQ(cut.back()->get_if<PipelineOp::PutPixel>()->x, 5u);
    EXPECT_EQ(xs(cut.first(2).as_slice()), (std::vector<std::uint32_t>{2, 3}));
    EXPECT_EQ(cut.first(0).chain_length(), 0u);
    EXPECT_EQ(cut.first(0).back(), nullptr);
    const auto longer = cut.append(put(6));
    EXPECT_EQ(xs(longer.as_slice()), (std::vector<std::uint32_t>{2, 3, 4, 5, 6}));
    EXPECT_EQ(longer.shared_length(cut), 4u);
    EXPECT_EQ(longer.shared_length(list), 0u);
    const auto is = [](std::uint32_t x) {
        return [x](const PipelineOp& op) { return op.get_if<PipelineOp::PutPixel>()->x == x; };
    };
    EXPECT_TRUE(cut.any_from_newest(is(2)));
    EXPECT_FALSE(cut.any_from_newest(is(1)));
}

TEST(PendingList, EvaluatedPrefixIsReused) {
    const Image base = rgb();
    const Image first = base.push_op(PipelineOp::Invert{});
    EXPECT_FALSE(first.push_op(PipelineOp::Flip{}).pipeline()->ops.prefix);  // nothing evaluated yet
    ASSERT_TRUE(first.materialized_shared());
    const Image second = first.push_op(PipelineOp::Flip{});
    const auto& ops = second.pipeline()->ops;
    EXPECT_EQ(ops.chain_length(), 2u);
    ASSERT_TRUE(ops.prefix);
    EXPECT_EQ(ops.prefix->pipeline()->result_cache, first.pipeline()->result_cache);
    EXPECT_EQ(ops.prefix->pipeline()->ops.chain_length(), 1u);
    EXPECT_EQ(second.pipeline()->base, first.pipeline()->base);
    // The prefix is carried over by a further append, and never holds one itself.
    const Image third = second.push_op(PipelineOp::Mirror{});
    EXPECT_EQ(third.pipeline()->ops.prefix, ops.prefix);
    ASSERT_TRUE(second.materialized_shared());
    EXPECT_EQ(second.push_op(PipelineOp::Mirror{}).pipeline()->ops.prefix->pipeline()->ops.prefix, nullptr);

    // Evaluating runs only the new operation, from the cached prefix.
    const Image fresh = first.push_op(PipelineOp::Flip{});
    test::TelemetryOn on;
    const auto px = fresh.materialized_shared();
    ASSERT_TRUE(px);
    const auto d = compute::take_pipeline_telemetry();
    ASSERT_TRUE(d.pipeline);
    EXPECT_EQ(d.pipeline->operation_count, 1u);
    DynamicImage expected = (*base.materialized_shared())->flipv();
    const auto raw = *expected.as_bytes_mut();
    for (auto& b : raw) b = static_cast<std::uint8_t>(255 - b);
    EXPECT_EQ(**px, expected);
}

TEST(PendingList, LaterImageFillsTheEarlierCell) {
    const Image first = rgb().push_op(PipelineOp::Invert{});
    const Image evaluated = first.push_op(PipelineOp::Flip{});
    ASSERT_TRUE(evaluated.materialized_shared());
    // Give a third image the prefix of an unevaluated earlier image through a
    // second image that was evaluated before the first.
    image::PipelineData d = *evaluated.pipeline();
    d.ops = first.pipeline()->ops.append(PipelineOp::Mirror{});
    d.ops.prefix = std::make_shared<const Image>(first);
    d.result_cache = std::make_shared<image::DynamicCell>();
    const Image third{d};
    ASSERT_TRUE(third.materialized_shared());
    EXPECT_TRUE(first.pipeline()->result_cache->is_initialized());  // filled through the prefix
}

struct PrefixCase {
    const char* name;
    Image earlier;  // evaluated, then `next` appended
    PipelineOp next;
    std::optional<image::PrefixStart> start;  // absent: evaluated afresh
};

class PendingPrefix : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(PendingPrefix, ServesTheListsThatReachItsRecordsByItsRoad) {
    const auto& c = GetParam();
    ASSERT_TRUE(c.earlier.materialized_shared());
    const Image next = c.earlier.push_op(c.next);
    const image::PipelineData& d = *next.pipeline();
    const auto start = image::prefix_start(d);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->has_value(), c.start.has_value());
    if (*start && c.start) {
        EXPECT_EQ((*start)->length, c.start->length);
        EXPECT_EQ((*start)->label, c.start->label);
    }
    test::TelemetryOn on;
    const auto px = next.materialized_shared();
    ASSERT_TRUE(px) << px.error().message();
    const auto ran = compute::take_pipeline_telemetry();
    ASSERT_TRUE(ran.pipeline);
    EXPECT_EQ(ran.pipeline->operation_count, c.start ? 1u : d.ops.chain_length());
    const auto fresh = Image::evaluate_pipeline_uncached(*d.base, d.ops.as_slice(), d.pending_mode, d.backend_lock);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(**px, **fresh);
}

const auto AFFINE = std::make_shared<const std::vector<double>>(std::vector<double>{1.0, 0.3, -0.5, 0.2, 0.9, 1.0});

INSTANTIATE_TEST_SUITE_P(
    Roads, PendingPrefix,
    ::testing::Values(
        PrefixCase{"StoredAfterAMap",
                   rgb().push_op(PipelineOp::Transform{.filter = 2, .width = 5, .height = 4, .data = AFFINE}),
                   PipelineOp::Flip{}, image::PrefixStart{1, "RGB"}},
        PrefixCase{"StoredLabelledAsTracked", rgb().push_op(PipelineOp::Grayscale{}),
                   PipelineOp::Resize{.width = 2, .height = 5}, image::PrefixStart{1, "L"}},
        PrefixCase{"StoredIntoANewMode", rgb().push_op(PipelineOp::Invert{}), PipelineOp::Convert{.target = 1},
                   image::PrefixStart{1, "RGB"}},
        PrefixCase{"PaletteIndices", paletted(4, 3).push_op(PipelineOp::Transpose{.method = 2}), PipelineOp::Mirror{},
                   image::PrefixStart{1, "P"}},
        PrefixCase{"PaletteColours", paletted(4, 3).push_op(PipelineOp::Resize{.filter = 2, .width = 3, .height = 2}),
                   PipelineOp::Flip{}, image::PrefixStart{1, "RGB"}},
        // The indices stay "P" until the alpha put gives them their alpha band.
        PrefixCase{"PaletteIndicesThenAlpha", paletted(4, 3).push_op(PipelineOp::Flip{}),
                   PipelineOp::PutAlpha{.alpha = 9, .source_mode = PixelMode::PA}, image::PrefixStart{1, "P"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PendingList, PaletteRules) {
    const Image p = paletted(4, 2);
    const Image nearest = p.push_op(PipelineOp::Resize{.filter = 0, .width = 2, .height = 2});
    EXPECT_EQ(nearest.pipeline()->pending_mode, "P");
    EXPECT_EQ(nearest.pipeline()->pending_palette, p.extract_palette());
    const Image bilinear = p.push_op(PipelineOp::Resize{.filter = 1, .width = 2, .height = 2});
    EXPECT_EQ(bilinear.pipeline()->pending_mode, std::nullopt);
    EXPECT_EQ(bilinear.pipeline()->pending_palette, std::nullopt);

    const Image add = p.push_op(PipelineOp::Add{});
    EXPECT_EQ(add.pipeline()->pending_mode, "P");
    EXPECT_EQ(add.pipeline()->pending_palette, std::vector<std::uint8_t>{});
    EXPECT_EQ(add.pipeline()->pending_palette_alpha, std::nullopt);

    // PutAlpha from P on a plain P Pipeline starts a new list on top of it.
    const Image flipped = p.push_op(PipelineOp::Flip{});
    const Image pa = flipped.push_op(PipelineOp::PutAlpha{.alpha = 9, .source_mode = PixelMode::P});
    EXPECT_EQ(pa.pipeline()->pending_mode, "PA");
    EXPECT_EQ(pa.pipeline()->ops.chain_length(), 1u);
    EXPECT_EQ(pa.pipeline()->base->pipeline()->ops.chain_length(), 1u);
    // A safe operation on a "PA" Pipeline starts a new list as well.
    const Image over_pa = pa.push_op(PipelineOp::Mirror{});
    EXPECT_EQ(over_pa.pipeline()->pending_mode, "PA");
    EXPECT_EQ(over_pa.pipeline()->ops.chain_length(), 1u);
    EXPECT_EQ(over_pa.pipeline()->base->pipeline()->pending_mode, "PA");
    // A safe operation on a "P" Pipeline extends its list.
    EXPECT_EQ(flipped.push_op(PipelineOp::Mirror{}).pipeline()->ops.chain_length(), 2u);

    for (const PipelineOp& op : {PipelineOp(PipelineOp::Merge{}), PipelineOp(PipelineOp::ExtractBand{})}) {
        const Image m = p.push_op(op);
        EXPECT_EQ(m.pipeline()->pending_mode, std::nullopt);
        EXPECT_EQ(m.pipeline()->pending_palette, std::nullopt);
    }
    EXPECT_TRUE(p.is_palette_safe_op_for_source(PipelineOp::Rotate{.filter = 2, .fill = 5}));  // Paletted decides
    EXPECT_FALSE(rgb().is_palette_safe_op_for_source(PipelineOp::Rotate{.fill = 5}));
    EXPECT_TRUE(p.is_palette_safe_op_for_source(PipelineOp::Transpose{}));
    EXPECT_FALSE(p.is_palette_safe_op_for_source(PipelineOp::Equalize{}));
}

TEST(PendingList, PinningCopiesSharedOperands) {
    const auto pasted = std::make_shared<const Image>(rgb(2, 2).push_op(PipelineOp::Invert{}));
    Image x = rgb().push_op(PipelineOp::Paste{.image = pasted}).push_op(PipelineOp::Flip{});
    const auto old_cache = x.pipeline()->result_cache;
    x.lock_backend_recursive(0);
    EXPECT_EQ(x.pipeline()->backend_lock, 0);
    EXPECT_NE(x.pipeline()->result_cache, old_cache);
    EXPECT_EQ(x.pipeline()->ops.chain_length(), 2u);
    const auto& pinned = x.pipeline()->ops.as_slice()[0].get_if<PipelineOp::Paste>()->image;
    EXPECT_NE(pinned, pasted);
    EXPECT_EQ(pinned->pipeline()->backend_lock, 0);
    EXPECT_EQ(pasted->pipeline()->backend_lock, compute::BACKEND_NONE);  // the other holder keeps its own
    // Images appended afterwards keep the pin; the pin is used alone by planning.
    const Image next = x.push_op(PipelineOp::Mirror{});
    EXPECT_EQ(next.pipeline()->backend_lock, 0);
    const test::NoSimdDrawPoint no_simd;
    Image simd = rgb().push_op(PipelineOp::DrawPoint{});
    simd.lock_backend_recursive(2);
    EXPECT_EQ(simd.materialized_shared().error().message(), "SIMD does not support DrawPoint");
}

// The images a pinned record names: the operand of each of `y`'s records.
std::vector<const Image*> operands(const Image& y) {
    std::vector<const Image*> out;
    for (const PipelineOp& op : y.pipeline()->ops.as_slice()) out.push_back(op.get_if<PipelineOp::Add>()->image.get());
    return out;
}

TEST(PendingList, PinningPinsEachImageOnceAndKeepsWhatIsShared) {
    // y + y, twenty times: a million paths down to the first image, one pinned copy of each.
    // The lists are over a pending base (a list that draws is never extended), pinned too.
    Image y = rgb(3, 2).push_op(PipelineOp::EffectSpread{.distance = 1});
    for (int i = 0; i < 20; ++i) {
        y = y.push_op(PipelineOp::Add{.scale = 2.0, .offset = 0.0, .image = std::make_shared<const Image>(y)});
    }
    const std::vector<std::uint8_t> unpinned = bytes_of(**y.materialized_shared());
    Image pinned = y;
    pinned.lock_backend_recursive(0);
    const auto* top = pinned.pipeline();
    const std::vector<const Image*> held = operands(pinned);
    const std::vector<const Image*> unpinned_held = operands(y);
    ASSERT_EQ(held.size(), 20u);
    EXPECT_EQ(top->base.get(), held[0]);
    EXPECT_EQ(top->base->pipeline()->backend_lock, 0);
    for (std::size_t k = 1; k < held.size(); ++k) {
        const auto* p = held[k]->pipeline();
        ASSERT_NE(p, nullptr);
        EXPECT_NE(held[k], unpinned_held[k]);
        EXPECT_EQ(p->backend_lock, 0);
        EXPECT_EQ(p->base.get(), top->base.get());
        // The same pinned operands and the same list nodes.
        const std::vector<const Image*> own = operands(*held[k]);
        EXPECT_TRUE(std::equal(own.begin(), own.end(), held.begin())) << k;
        EXPECT_EQ(p->ops.shared_length(top->ops), k);
        // Each list goes on from the one before (the first has none).
        EXPECT_EQ(p->ops.prefix.get(), k > 1 ? held[k - 1] : nullptr);
    }
    EXPECT_EQ(top->ops.prefix.get(), held.back());
    EXPECT_EQ(bytes_of(**pinned.materialized_shared()), unpinned);

    // Nested to a depth whose pin by recursion overflows the stack.
    const auto a = std::make_shared<const Image>(rgb(2, 1, 7));
    Image x = rgb(2, 1, 3);
    for (int i = 0; i < 40'000; ++i) {
        x = a->push_op(PipelineOp::BlendModule{.alpha = 0.5, .image = std::make_shared<const Image>(std::move(x))});
    }
    const std::vector<std::uint8_t> want = bytes_of(**x.materialized_shared());
    x.lock_backend_recursive(0);
    EXPECT_EQ(bytes_of(**x.materialized_shared()), want);
}

struct SizeCase {
    const char* name;
    Size before;
    PipelineOp op;
    std::optional<Size> after;
};

class PendingSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PendingSize, FromTheRecordAlone) {
    const auto& c = GetParam();
    EXPECT_EQ(image::known_pipeline_op_size(c.op, c.before), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, PendingSize,
    ::testing::Values(
        SizeCase{"ContainWide", {100, 50}, PipelineOp::Contain{.width = 40, .height = 40}, Size{40, 20}},
        SizeCase{"ContainSameRatio", {100, 50}, PipelineOp::Contain{.width = 200, .height = 100}, Size{200, 100}},
        SizeCase{"ContainToZero", {1000, 1}, PipelineOp::Contain{.width = 10, .height = 10}, Size{10, 0}},
        SizeCase{"CoverNeverZero", {1000, 1}, PipelineOp::Cover{.width = 10, .height = 10}, Size{10000, 10}},
        SizeCase{"CoverTall", {1, 1000}, PipelineOp::Cover{.width = 10, .height = 10}, Size{10, 10000}},
        SizeCase{"ContainEmpty", {0, 5}, PipelineOp::Contain{.width = 10, .height = 10}, std::nullopt},
        SizeCase{"ReduceCeil", {10, 10}, PipelineOp::Reduce{.x_factor = 3, .y_factor = 4}, Size{4, 3}},
        SizeCase{"ReduceByOne", {10, 10}, PipelineOp::Reduce{.x_factor = 0, .y_factor = 1}, Size{10, 10}},
        SizeCase{"ScaleHalfEven", {3, 3}, PipelineOp::Scale{.factor = 0.5}, Size{2, 2}},
        SizeCase{"ScaleAtLeastOne", {3, 3}, PipelineOp::Scale{.factor = 0.1}, Size{1, 1}},
        SizeCase{"ScaleNegative", {3, 3}, PipelineOp::Scale{.factor = -1}, std::nullopt},
        SizeCase{"ScaleTooLarge", {3, 3}, PipelineOp::Scale{.factor = 2e9}, std::nullopt},
        SizeCase{"CropBorderHalf", {10, 6}, PipelineOp::CropBorder{.border = 3}, Size{4, 0}},
        SizeCase{"CropBorderTooWide", {10, 6}, PipelineOp::CropBorder{.border = 4}, std::nullopt},
        SizeCase{"ExpandBorderTooLarge", {10, 6}, PipelineOp::Expand{.left = 1, .top = 0x80000000u}, std::nullopt},
        SizeCase{"Expand", {10, 6}, PipelineOp::Expand{.left = 2, .top = 2, .right = 2, .bottom = 2}, Size{14, 10}},
        SizeCase{"ExpandFourBorders", {10, 6}, PipelineOp::Expand{.left = 1, .top = 5, .right = 2, .bottom = 3},
                 Size{13, 14}},
        SizeCase{"CropBox", {10, 6}, PipelineOp::Crop{.left = 1, .upper = 2, .right = 4, .lower = 6}, Size{3, 4}},
        SizeCase{"CropInverted", {10, 6}, PipelineOp::Crop{.left = 5, .right = 4}, std::nullopt},
        SizeCase{"Rotate90Swaps", {30, 20}, PipelineOp::Rotate{.expand = true, .angle = 90}, Size{20, 30}},
        SizeCase{"Rotate90WithCentre", {30, 20},
                 PipelineOp::Rotate{.expand = true, .angle = 90, .center = std::pair{15.0, 10.0}}, Size{20, 30}},
        SizeCase{"Rotate45", {10, 10}, PipelineOp::Rotate{.expand = true, .angle = 45}, Size{16, 16}},
        SizeCase{"RotateNoExpand", {30, 20}, PipelineOp::Rotate{.angle = 90}, Size{30, 20}},
        SizeCase{"Transverse", {30, 20}, PipelineOp::Transpose{.method = 6}, Size{20, 30}},
        SizeCase{"Flip", {30, 20}, PipelineOp::Transpose{.method = 1}, Size{30, 20}},
        SizeCase{"FitUnknown", {30, 20}, PipelineOp::Fit{}, std::nullopt},
        SizeCase{"AddUnknown", {30, 20}, PipelineOp::Add{}, std::nullopt},
        SizeCase{"InvertKeeps", {30, 20}, PipelineOp::Invert{}, Size{30, 20}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PendingModeAndSize, AnsweredWithoutEvaluating) {
    const Image p = *Image::new_(5, 5, "P", 0);
    EXPECT_EQ(*p.push_op(PipelineOp::Equalize{}).mode(), "RGB");
    const Image cmyk = *Image::new_(6, 4, "CMYK", 0);
    EXPECT_EQ(*cmyk.push_op(PipelineOp::Convert{.target = 0}).mode(), "L");
    // The record names its target, so the four-channel result reads as CMYK, not as its storage.
    EXPECT_EQ(*cmyk.push_op(PipelineOp::Convert{.target = 4}).mode(), "CMYK");
    EXPECT_EQ(*rgb().push_op(PipelineOp::PutAlpha{.source_mode = PixelMode::RGB}).mode(), "RGBA");
    const Image chain = cmyk.push_op(PipelineOp::Resize{.width = 3, .height = 2})
                            .push_op(PipelineOp::Crop{.right = 2, .lower = 1})
                            .push_op(PipelineOp::Filter3x3{});
    EXPECT_EQ(*chain.mode(), "CMYK");
    EXPECT_EQ(*chain.size(), (Size{2, 1}));
    EXPECT_EQ(*rgb().push_op(PipelineOp::Resize{.width = 3, .height = 2}).mode(), "RGB");
    const Image turned = rgb(8, 5).push_op(PipelineOp::Resize{.width = 9, .height = 4})
                             .push_op(PipelineOp::Rotate{.expand = true, .angle = 90});
    EXPECT_EQ(*turned.size(), (Size{4, 9}));
    EXPECT_FALSE(turned.pipeline()->result_cache->is_initialized());
    // A two-image operation makes the size depend on evaluation.
    const Image sum =
        rgb(8, 5).push_op(PipelineOp::Add{.scale = 1.0, .image = std::make_shared<const Image>(rgb(4, 8))});
    EXPECT_EQ(*sum.size(), (Size{4, 5}));
    EXPECT_TRUE(sum.pipeline()->result_cache->is_initialized());
}

TEST(Evaluation, RunsOnceAndSharesTheResult) {
    const Image base = rgb(64, 64);
    const Image inv = base.push_op(PipelineOp::Invert{});
    std::vector<image::SharedDynamic> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i, copy = inv] { seen[i] = *copy.materialized_shared(); });
    }
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s.get(), seen[0].get());
    EXPECT_EQ(inv.materialized_shared()->get(), seen[0].get());
    const auto in = (*base.materialized_shared())->as_bytes();
    const auto out = seen[0]->as_bytes();
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], 255 - in[i]);
}

TEST(Evaluation, FailureIsStoredAndPlanningComesFirst) {
    // The base is an undecodable source: planning fails before it is asked for pixels.
    image::SourceData s;
    s.info = std::make_shared<const image::SourceInfo>();
    s.source = std::make_shared<image::EncodedSource>();
    s.decoded = std::make_shared<image::DynamicCell>();
    const Image src{s};
    const test::UnwiredOp unwired;
    const Image bad = src.push_op(unwired.op);
    const auto e1 = bad.materialized_shared();
    ASSERT_FALSE(e1);
    EXPECT_EQ(e1.error().message(), "CPU: no native impl for " + unwired.name());
    const Image clone = bad;
    EXPECT_EQ(clone.materialized_shared().error().message(), e1.error().message());
    EXPECT_TRUE(bad.pipeline()->result_cache->is_initialized());
}

TEST(Evaluation, PaletteImagesRunOnIndicesOrOnColours) {
    const Image p = paletted(3, 2);  // indices 0 1 2 / 0 1 2
    const Image flipped = p.push_op(PipelineOp::Mirror{});
    const auto idx = flipped.materialized_shared();
    ASSERT_TRUE(idx);
    EXPECT_EQ((*idx)->variant(), DynamicVariant::ImageLuma8);
    EXPECT_EQ(bytes_of(**idx), (std::vector<std::uint8_t>{2, 1, 0, 2, 1, 0}));
    EXPECT_EQ(*flipped.mode(), "P");
    EXPECT_EQ(flipped.palette(), p.extract_palette());

    const Image inverted = p.push_op(PipelineOp::Invert{});  // not palette safe: runs on colours
    EXPECT_EQ(inverted.pipeline()->pending_mode, std::nullopt);
    const auto colours = inverted.materialized_shared();
    ASSERT_TRUE(colours);
    EXPECT_EQ((*colours)->variant(), DynamicVariant::ImageRgb8);
    EXPECT_EQ(bytes_of(**colours).front(), 245);

    const auto ops_view = p.materialize_for_ops();
    EXPECT_EQ(bytes_of(*ops_view), (std::vector<std::uint8_t>{10, 20, 30, 40, 50, 60, 70, 80, 90,
                                                              10, 20, 30, 40, 50, 60, 70, 80, 90}));
}

TEST(Evaluation, PaletteExpansionAndModeHandBack) {
    const auto idx = *raster::buffer::Luma8Buffer::from_raw(3, 1, {0, 1, 5});
    const std::vector<std::uint8_t> pal{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(bytes_of(*image::expand_palette(idx, pal, {})), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 0, 0, 0}));
    const std::vector<std::uint8_t> alpha{7};
    const auto rgba = image::expand_palette(idx, pal, alpha);
    EXPECT_EQ(rgba->variant(), DynamicVariant::ImageRgba8);
    EXPECT_EQ(bytes_of(*rgba), (std::vector<std::uint8_t>{1, 2, 3, 7, 4, 5, 6, 255, 0, 0, 0, 255}));
    const auto pa = *raster::buffer::LumaA8Buffer::from_raw(2, 1, {1, 9, 200, 8});
    EXPECT_EQ(bytes_of(*image::expand_palette_alpha(pa, pal)), (std::vector<std::uint8_t>{4, 5, 6, 9, 0, 0, 0, 8}));

    const DynamicImage rgb_px = *raster::buffer::Rgb8Buffer::from_raw(1, 1, {10, 200, 30});
    EXPECT_EQ(bytes_of(image::preserve_mode(DynamicVariant::ImageLuma8, rgb_px)), std::vector<std::uint8_t>{10});
    EXPECT_EQ(bytes_of(image::preserve_mode(DynamicVariant::ImageLumaA8, rgb_px)),
              (std::vector<std::uint8_t>{10, 255}));
    EXPECT_EQ(image::preserve_mode(DynamicVariant::ImageRgba8, rgb_px).variant(), DynamicVariant::ImageRgba8);
    EXPECT_EQ(image::preserve_mode(DynamicVariant::ImageLuma16, rgb_px), rgb_px);
}

TEST(Evaluation, ScalarStorageIsChecked) {
    const Image i = Image::from_dynamic(*raster::buffer::Rgba8Buffer::new_(2, 2), "I");
    EXPECT_TRUE(i.materialized_shared_for_ops());
    const Image bad = Image::from_dynamic(*raster::buffer::Rgb8Buffer::new_(2, 2), "I");
    const auto r = bad.materialized_shared_for_ops();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::VekErrorKind::InternalError);
    EXPECT_EQ(r.error().message(), "I image has invalid scalar storage");
}

TEST(Telemetry, GateAndRecords) {
    compute::set_pipeline_telemetry(false);
    ASSERT_TRUE(rgb().push_op(PipelineOp::Invert{}).materialized_shared());
    auto d = compute::take_pipeline_telemetry();
    EXPECT_TRUE(d.operations.empty());
    EXPECT_FALSE(d.pipeline);
    EXPECT_FALSE(compute::set_pipeline_telemetry(true));
    EXPECT_TRUE(compute::set_pipeline_telemetry(true));

    compute::record_pipeline_operation_handoff();  // no open record: pending
    compute::begin_pipeline_operation_telemetry("Invert");
    compute::record_pipeline_operation_path("native-copy");
    compute::record_pipeline_operation_vector_blocks(3);
    compute::record_pipeline_operation_scalar_tail(5);
    compute::finish_pipeline_operation_telemetry();
    compute::begin_pipeline_operation_telemetry("Flip");
    compute::record_pipeline_operation_vector_blocks(0);  // no change
    compute::record_pipeline_operation_vector_blocks(2);
    compute::finish_pipeline_operation_telemetry();
    compute::PipelineResourceTelemetry total;
    compute::account_host_buffer_boundary(total, 2, 30, 3, 40);  // closes onto the last finished record
    EXPECT_EQ(total.mode_conversion_count, 1u);
    EXPECT_EQ(total.peak_live_host_bytes, 70u);
    d = compute::take_pipeline_telemetry();
    ASSERT_EQ(d.operations.size(), 2u);
    EXPECT_EQ(d.operations[0], (compute::PipelineOperationTelemetry{"Invert", "native-copy", 3, 5, 0, 1}));
    EXPECT_EQ(d.operations[1], (compute::PipelineOperationTelemetry{"Flip", "vector", 2, 0, 1, 0}));

    // Switching off empties every store; switching on again finds them empty.
    compute::begin_pipeline_operation_telemetry("Eval");
    compute::finish_pipeline_operation_telemetry();
    compute::record_pipeline_allocation(10);
    compute::set_pipeline_telemetry(false);
    compute::set_pipeline_telemetry(true);
    EXPECT_TRUE(compute::take_pipeline_telemetry().operations.empty());
    EXPECT_EQ(compute::take_pipeline_resource_counters().allocations, 0u);
    compute::set_pipeline_telemetry(false);

    // Per thread: another thread's gate stays off.
    compute::set_pipeline_telemetry(true);
    bool other = true;
    std::thread([&other] { other = compute::pipeline_telemetry_enabled(); }).join();
    EXPECT_FALSE(other);
    compute::set_pipeline_telemetry(false);
}

TEST(Load, PipelinesBecomeConcreteImages) {
    const Image p = paletted(3, 2);
    Image flipped = p.push_op(PipelineOp::Mirror{});
    ASSERT_TRUE(flipped.load());
    ASSERT_EQ(flipped.state(), ImageState::Paletted);
    EXPECT_EQ(*flipped.paletted()->indices, (std::vector<std::uint8_t>{2, 1, 0, 2, 1, 0}));
    EXPECT_EQ(flipped.paletted()->palette, *p.extract_palette());

    // A "P" pending mode without a retained palette fails and leaves the image alone.
    image::PipelineData d = *p.push_op(PipelineOp::Flip{}).pipeline();
    d.pending_palette.reset();
    Image orphan{d};
    const auto e = orphan.load();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), error::VekErrorKind::PaletteError);
    EXPECT_EQ(e.error().message(), "P-mode pipeline has no retained palette");
    EXPECT_EQ(orphan.state(), ImageState::Pipeline);

    Image cmyk = Image::new_(2, 2, "CMYK", 0x01020304)->push_op(PipelineOp::Invert{});
    const auto branch = cmyk.materialized_branch();
    ASSERT_TRUE(branch);
    EXPECT_EQ(cmyk.state(), ImageState::Pipeline);
    EXPECT_EQ(*branch->mode(), "CMYK");
    ASSERT_TRUE(cmyk.load());
    EXPECT_EQ(cmyk.state(), ImageState::Loaded);
    EXPECT_EQ(*cmyk.mode(), "CMYK");
    EXPECT_EQ(bytes_of(**cmyk.materialized_shared())[0], 251);
}

TEST(Load, DecodedPalettesArePaddedTo256Entries) {
    auto info = std::make_shared<image::SourceInfo>();
    info->mode = tarnwick::types::ImageMode::P8;
    info->palette = tarnwick::types::ImagePalette{std::vector<std::uint8_t>(48, 7), {}};
    const auto px = std::make_shared<const DynamicImage>(*raster::buffer::Luma8Buffer::new_(2, 2));
    const auto im = image::image_from_materialized(px, std::nullopt, info, nullptr);
    ASSERT_TRUE(im);
    ASSERT_EQ(im->state(), ImageState::Paletted);
    ASSERT_EQ(im->paletted()->palette.size(), 768u);
    EXPECT_EQ(im->paletted()->palette[47], 7);
    EXPECT_EQ(im->paletted()->palette[48], 0);
    info->palette.reset();
    EXPECT_EQ(image::image_from_materialized(px, std::nullopt, info, nullptr).error().message(),
              "decoded P-mode image has no retained palette");
    info->mode = tarnwick::types::ImageMode::F32;
    EXPECT_EQ(*image::image_from_materialized(px, std::nullopt, info, nullptr)->mode(), "F");
}

TEST(Load, UncachedEvaluationStoresNothing) {
    const Image inv = rgb().push_op(PipelineOp::Invert{});
    const auto& d = *inv.pipeline();
    const auto fresh = Image::evaluate_pipeline_uncached(*d.base, d.ops.as_slice(), std::nullopt, d.backend_lock);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(d.result_cache->is_initialized());
    EXPECT_EQ(**fresh, **inv.materialized_shared());
    EXPECT_EQ(image::take_cached_materialization(std::make_shared<image::DynamicCell>()).error().message(),
              "materialized image cache was unexpectedly empty");
    EXPECT_EQ(image::take_cached_materialization(d.result_cache)->get(), inv.materialized_shared()->get());
}

// An opened PNG file of a random RGB image.
Image opened_png(std::uint32_t w, std::uint32_t h) {
    auto bytes = format::encode_default(*rgb(w, h, 7).decoded_for_encoding(), tarnwick::types::ImageFormat::Png);
    return *Image::open_bytes_with_formats(std::move(*bytes), std::nullopt);
}

TEST(Evaluation, AnOpenedFileOnlyThePipelineHoldsIsDecodedWithoutCaching) {
    const std::vector<PipelineOp> ops = {PipelineOp::Crop{2, 1, 30, 20}, PipelineOp::Invert{}};
    const auto run = [&](const Image& base) {
        Image im = base;
        for (const auto& op : ops) im = im.push_op(op);
        return im;
    };
    const Image loaded = rgb(40, 24, 7);
    const auto want = bytes_of(**run(loaded).materialized_shared());
    // Still held by the caller: the file's decode is stored for every holder.
    {
        const Image src = opened_png(40, 24);
        const Image im = run(src);
        EXPECT_EQ(bytes_of(**im.materialized_shared()), want);
        EXPECT_NE(src.source()->source->decoded->get(), nullptr);
    }
    // Held by the pipeline alone: decoded for this evaluation only, and the result is the same.
    const Image im = run(opened_png(40, 24));
    EXPECT_EQ(bytes_of(**im.materialized_shared()), want);
    const image::SourceData* s = im.pipeline()->base->source();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->source->decoded->get(), nullptr);
    EXPECT_EQ(s->decoded->get(), nullptr);
    EXPECT_EQ(bytes_of(**im.materialized_shared()), want);
}

// Records that write into their input, appended by the image's own calls and evaluated: a write
// copies pixels another image holds, once, and writes into pixels the evaluation holds alone.
TEST(PendingWrites, CostWhatTheyWrite) {
    const auto copies = [] { return compute::testing::writable_copies(); };
    const Image base = rgb(64, 48, 5);
    const std::vector<std::uint8_t> base_bytes = bytes_of(**base.materialized_shared());
    const auto put = [](Image& im, std::uint32_t i) {
        ASSERT_TRUE(im.putpixel(i * 7 % 64, i * 5 % 48, static_cast<std::uint8_t>(i), 1, 2, 255));
    };
    // Appending never evaluates the records before (no evaluated prefix appears), and the
    // pixels are copied once for all of them, the base keeping its own.
    Image x = base.push_op(PipelineOp::Invert{});
    for (std::uint32_t i = 0; i < 5; ++i) put(x, i);
    EXPECT_FALSE(x.pipeline()->ops.prefix);
    EXPECT_EQ(x.pipeline()->ops.chain_length(), 6u);
    std::uint64_t before = copies();
    ASSERT_TRUE(x.materialized_shared());
    EXPECT_EQ(copies() - before, 0u);  // the Invert's own result, written in place
    Image direct = base;
    for (std::uint32_t i = 0; i < 5; ++i) put(direct, i);
    before = copies();
    ASSERT_TRUE(direct.materialized_shared());
    EXPECT_EQ(copies() - before, 1u);
    EXPECT_EQ(bytes_of(**base.materialized_shared()), base_bytes);

    // A write appended to an evaluated list takes its pixels where only the list reaches them,
    // and gives the same bytes as the records evaluated afresh.
    put(direct, 9);
    before = copies();
    ASSERT_TRUE(direct.materialized_shared());
    EXPECT_EQ(copies() - before, 0u);
    EXPECT_FALSE(direct.pipeline()->ops.prefix->pipeline()->result_cache->is_initialized());
    Image replay = base;
    for (std::uint32_t i : {0u, 1u, 2u, 3u, 4u, 9u}) put(replay, i);
    EXPECT_EQ(**direct.materialized_shared(),
              **Image::evaluate_pipeline_uncached(*replay.pipeline()->base, replay.pipeline()->ops.as_slice(),
                                                  std::nullopt, compute::BACKEND_NONE));

    // Where another image still holds the earlier pixels, they are copied once and stay.
    const Image holder = direct;
    const std::vector<std::uint8_t> held = bytes_of(**holder.materialized_shared());
    put(direct, 11);
    before = copies();
    ASSERT_TRUE(direct.materialized_shared());
    EXPECT_EQ(copies() - before, 1u);
    EXPECT_EQ(bytes_of(**holder.materialized_shared()), held);
}

TEST(PendingWrites, LoadedAsideForWritingHoldTheirPixelsAlone) {
    Image x = Image::from_dynamic(test::random_image8(DynamicVariant::ImageRgba8, 9, 7, 3), std::string("F"))
                  .push_op(PipelineOp::Transpose{.method = 0});
    const auto want = bytes_of(**x.materialized_shared());
    Image w = *x.load_aside_for_writing();
    EXPECT_EQ(w.loaded()->pixels.use_count(), 1);
    EXPECT_EQ(bytes_of(*w.loaded()->pixels), want);
    // The pending image stays whole: it evaluates to the same pixels again.
    EXPECT_FALSE(x.pipeline()->result_cache->is_initialized());
    EXPECT_EQ(bytes_of(**x.materialized_shared()), want);
    // A result another image shares, or one drawn at random, stays where it is.
    const Image other = x;
    (void)*x.load_aside_for_writing();
    EXPECT_TRUE(x.pipeline()->result_cache->is_initialized());
    Image noise = rgb(8, 8).push_op(PipelineOp::EffectSpread{.distance = 3});
    const auto drawn = bytes_of(**noise.materialized_shared());
    (void)*noise.load_aside_for_writing();
    EXPECT_TRUE(noise.pipeline()->result_cache->is_initialized());
    EXPECT_EQ(bytes_of(**noise.materialized_shared()), drawn);

    // An opened file's frame leaves its cells where only the image reaches them, and stays in
    // them for a copy that shares them, which reads it without decoding again.
    Image file = opened_png(9, 7);
    const auto decoded = bytes_of(**file.materialized_shared());
    Image alone = *file.load_aside_for_writing();
    EXPECT_EQ(alone.loaded()->pixels.use_count(), 1);
    EXPECT_EQ(bytes_of(*alone.loaded()->pixels), decoded);
    EXPECT_EQ(alone.format_name(), "PNG");
    const Image copy = file;
    const Image aside = *file.load_aside_for_writing();
    ASSERT_TRUE(copy.source()->decoded->is_initialized());
    EXPECT_EQ(copy.source()->decoded->get()->value().get(), aside.loaded()->pixels.get());
    EXPECT_EQ(bytes_of(**copy.materialized_shared()), decoded);

    // The result's pixels held by an image loaded from the list stay in the cell as well.
    Image y = rgb(9, 7, 2).push_op(PipelineOp::Transpose{.method = 0});
    ASSERT_TRUE(y.materialized_shared());
    Image from_y = y;
    ASSERT_TRUE(from_y.load());
    const Image aside_y = *y.load_aside_for_writing();
    EXPECT_TRUE(y.pipeline()->result_cache->is_initialized());
    EXPECT_EQ(y.pipeline()->result_cache->get()->value().get(), from_y.loaded()->pixels.get());
}

// A write appended to an evaluated list takes the list's pixels only where nothing else holds
// them: an image loaded from the list keeps its bytes, and the list its result, read by load() or
// by a read.
TEST(PendingWrites, AWriteAfterAnEvaluatedListLeavesAnImageLoadedFromIt) {
    for (const bool load : {false, true}) {
        Image x = rgb(16, 12, 3).push_op(PipelineOp::Invert{});
        const auto evaluated = bytes_of(**x.materialized_shared());
        Image from = x;
        ASSERT_TRUE(from.load());
        ASSERT_TRUE(x.putpixel(1, 2, 9, 8, 7, 255));
        ASSERT_TRUE(x.pipeline()->ops.prefix);
        const Image replay = rgb(16, 12, 3).push_op(PipelineOp::Invert{});
        Image want = replay;
        ASSERT_TRUE(want.putpixel(1, 2, 9, 8, 7, 255));
        if (load) { ASSERT_TRUE(x.load()); }
        EXPECT_EQ(bytes_of(**x.materialized_shared()), bytes_of(**want.materialized_shared())) << load;
        EXPECT_EQ(bytes_of(*from.loaded()->pixels), evaluated) << load;
        if (!load) {
            const auto* kept = x.pipeline()->ops.prefix->pipeline()->result_cache->get();
            ASSERT_NE(kept, nullptr);
            EXPECT_EQ(kept->value().get(), from.loaded()->pixels.get());
        }
    }
}

// Writes into a palette image go where its indices lie ("P": the index vector, "PA": the index
// and alpha plane), evaluated by load() or by a read: the pixels are neither copied nor converted
// and back, and the image keeps its mode, palette and bytes.
TEST(PendingWrites, PaletteWritesGoWhereTheIndicesLie) {
    const auto at = [](const Image& im) -> const std::uint8_t* {
        if (const auto* p = im.paletted()) return p->indices->data();
        return im.loaded()->pixels->as_bytes().data();
    };
    // What the image holds where a write would go, read where it lies.
    const auto stored = [](const Image& im) {
        if (const auto* p = im.paletted()) return *p->indices;
        return bytes_of(*im.loaded()->pixels);
    };
    for (const bool pa : {false, true}) {
        const auto make = [pa] {
            if (!pa) return paletted(9, 7);
            return Image::from_dynamic(test::random_image8(DynamicVariant::ImageLumaA8, 9, 7, 4), std::string("PA"));
        };
        Image x = make();
        Image want = make();
        const std::string mode = *x.mode();
        const std::uint8_t* pixels = at(x);
        for (std::uint32_t i = 0; i < 6; ++i) {
            const Image holder = want;  // so each write evaluated alone copies
            const auto held = stored(holder);
            ASSERT_TRUE(want.putpixel_mode(i, i % 7, static_cast<std::uint8_t>(40 * i), mode));
            ASSERT_TRUE(want.load());
            EXPECT_EQ(stored(holder), held) << mode << " write " << i;
        }
        for (std::uint32_t i = 0; i < 6; ++i) {
            ASSERT_TRUE(x.putpixel_mode(i, i % 7, static_cast<std::uint8_t>(40 * i), mode));
            ASSERT_TRUE(x.load());
            EXPECT_EQ(at(x), pixels) << mode << " write " << i;
        }
        EXPECT_EQ(x.state(), want.state());
        EXPECT_EQ(*x.mode(), mode);
        EXPECT_EQ(x.palette(), want.palette());
        EXPECT_EQ(bytes_of(**x.materialized_shared()), bytes_of(**want.materialized_shared()));
    }
}

// The walks count their steps (`image::testing`), so one that repeats, follows each copy of an
// image apart or walks a list record by record shows as a count, not as time.
TEST(Walks, VisitEachImageOnceAndFindSharedRecordsByJumps) {
    namespace t = image::testing;
    // Each level holds the one below twice, through two copies (as every record holds its own):
    // one walk visits each pending image once, and each is evaluated once, from the bottom up.
    const Image a = rgb(4, 3);
    constexpr std::size_t LEVELS = 100;
    Image level = a.push_op(PipelineOp::Invert{});
    for (std::size_t i = 0; i < LEVELS; ++i) {
        level = a.push_op(PipelineOp::Difference{.image = std::make_shared<const Image>(level)})
                    .push_op(PipelineOp::Difference{.image = std::make_shared<const Image>(level)});
    }
    const std::uint64_t steps = t::walk_steps(), evaluations = t::evaluations();
    ASSERT_TRUE(level.materialized_shared());
    EXPECT_EQ(t::walk_steps() - steps, LEVELS);
    EXPECT_EQ(t::evaluations() - evaluations, LEVELS + 1);

    // Appending to a list a record that holds another list over the same base finds the records
    // they share (here the first) by the nodes' jumps: a few steps per append whatever the
    // lengths, where a walk record by record would take as many steps as the lists are long.
    constexpr std::size_t LENGTH = 1000;
    const Image first = a.push_op(PipelineOp::Flip{});
    Image other = first;
    for (std::size_t i = 1; i < LENGTH; ++i) other = other.push_op(PipelineOp::Flip{});
    const auto held = std::make_shared<const Image>(other);
    const std::uint64_t before = t::walk_steps();
    Image x = first.push_op(PipelineOp::Mirror{});
    for (std::size_t i = 2; i < LENGTH; ++i) x = x.push_op(PipelineOp::Add{.scale = 1.0, .image = held});
    ASSERT_EQ(x.pipeline()->ops.prefix->pipeline()->ops.chain_length(), 1u);
    // About 35 steps an append here (a walk by parents takes 500 and more).
    EXPECT_LT(t::walk_steps() - before, 80 * LENGTH);
}

// A chain whose every step was read (a blend with the step before reads both sizes) keeps an
// evaluated prefix per step. Pinned, it still runs each step once, from the step below, and its
// size, which only the results told, is asked without evaluating.
TEST(Walks, APinnedChainReadAtEveryStepRunsEachStepOnce) {
    namespace t = image::testing;
    constexpr std::size_t LEVELS = 200;
    for (const std::uint8_t backend : {std::uint8_t{0}, std::uint8_t{2}}) {
        Image before = rgb(4, 3);
        Image x = before.push_op(PipelineOp::Invert{});
        ASSERT_TRUE(x.materialized_shared());
        for (std::size_t i = 0; i < LEVELS; ++i) {
            Image next = x.push_op(PipelineOp::BlendModule{.alpha = 0.5, .image = std::make_shared<const Image>(before)});
            ASSERT_TRUE(next.materialized_shared());
            before = std::exchange(x, std::move(next));
        }
        Image asked = x;
        asked.lock_backend_recursive(backend);
        std::uint64_t evaluations = t::evaluations();
        EXPECT_EQ(*asked.size(), (Size{4, 3}));
        EXPECT_EQ(t::evaluations(), evaluations);
        Image pinned = x;
        pinned.lock_backend_recursive(backend);
        const std::uint64_t steps = t::walk_steps();
        evaluations = t::evaluations();
        // Each step once (and the first), from the bottom up; the last runs its own record alone,
        // where each pinned step ran its whole list.
        const bool telemetry = compute::set_pipeline_telemetry(true);
        ASSERT_TRUE(pinned.materialized_shared());
        const std::size_t ran = compute::take_pipeline_telemetry().operations.size();
        compute::set_pipeline_telemetry(telemetry);
        EXPECT_EQ(ran, 1u) << int(backend);
        EXPECT_LE(t::evaluations() - evaluations, LEVELS + 2) << int(backend);
        EXPECT_LT(t::walk_steps() - steps, 10 * LEVELS) << int(backend);
        EXPECT_EQ(bytes_of(**pinned.materialized_shared()), bytes_of(**x.materialized_shared()));
    }
}

// Runs f on a thread of `stack` bytes of stack.
template <class F>
void on_small_stack(std::size_t stack, F f) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack), 0);
    pthread_t thread;
    const int made = pthread_create(
        &thread, &attr, [](void* p) -> void* { (*static_cast<F*>(p))(); return nullptr; }, &f);
    pthread_attr_destroy(&attr);
    ASSERT_EQ(made, 0);
    pthread_join(thread, nullptr);
}

// Pinned graphs whose steps read images made two and four steps before: a blend of each (read at
// every step, as a blend reads the sizes of its images), the same never read, channel operations,
// and a blend of two turns of the image before. Pinned, their size is asked without evaluating,
// and their evaluation runs from the bottom up, each image once, on a small stack: asking the
// size evaluated the pinned graph, and evaluating it nested an evaluation per level.
TEST(Walks, APinnedGraphThatReadsEarlierImagesIsAskedAndEvaluatedByLoops) {
    namespace t = image::testing;
    constexpr std::size_t LEVELS = 300;
    struct Shape {
        const char* name;
        bool read;
        PipelineOp (*first)(std::shared_ptr<const Image>);
        PipelineOp (*second)(std::shared_ptr<const Image>);
    };
    const Shape shapes[] = {
        {"blends, read", true, [](auto im) { return PipelineOp(PipelineOp::BlendModule{.alpha = 0.3, .image = im}); },
         [](auto im) { return PipelineOp(PipelineOp::BlendModule{.alpha = 0.6, .image = im}); }},
        {"blends", false, [](auto im) { return PipelineOp(PipelineOp::BlendModule{.alpha = 0.3, .image = im}); },
         [](auto im) { return PipelineOp(PipelineOp::BlendModule{.alpha = 0.6, .image = im}); }},
        {"darker, lighter", false, [](auto im) { return PipelineOp(PipelineOp::Darker{.image = im}); },
         [](auto im) { return PipelineOp(PipelineOp::Lighter{.image = im}); }},
    };
    for (const std::uint8_t backend : {std::uint8_t{0}, std::uint8_t{2}}) {
        for (const Shape& shape : shapes) {
            SCOPED_TRACE(std::string(shape.name) + " on " + std::to_string(backend));
            std::vector<std::shared_ptr<const Image>> made(5, std::make_shared<const Image>(rgb(6, 4)));
            for (std::size_t i = 0; i < LEVELS; ++i) {
                const Image y = made.back()->push_op(shape.first(made[made.size() - 2]));
                if (shape.read) {
                    ASSERT_TRUE(y.materialized_shared());
                }
                made.push_back(std::make_shared<const Image>(y.push_op(shape.second(made[made.size() - 4]))));
                if (shape.read) {
                    ASSERT_TRUE(made.back()->materialized_shared());
                }
            }
            Image pinned = *made.back();
            pinned.lock_backend_recursive(backend);
            std::uint64_t evaluations = t::evaluations(), steps = t::walk_steps();
            std::optional<Size> size;
            on_small_stack(128 << 10, [&] { size = *pinned.size(); });
            EXPECT_EQ(size, (Size{6, 4}));
            EXPECT_EQ(t::evaluations(), evaluations);
            bool evaluated = false;
            on_small_stack(128 << 10, [&] { evaluated = pinned.materialized_shared().has_value(); });
            ASSERT_TRUE(evaluated);
            EXPECT_LE(t::evaluations() - evaluations, 2 * LEVELS + 1);
            EXPECT_LT(t::walk_steps() - steps, 10 * LEVELS);
            EXPECT_EQ(bytes_of(**pinned.materialized_shared()), bytes_of(**made.back()->materialized_shared()));
        }
    }
}

// A graph whose every level blends two turns of the level below, as a blend checks both sizes
// first (so each turn is evaluated, and the level below is held only as the first records of
// both). Pinned, each level goes on from the pinned turn below, so the read runs the same records
// per level at any depth: the last level its own record alone, and two evaluations a level, where
// each pinned turn ran its whole list from the base.
TEST(Walks, APinnedGraphOfTurnsOfEachLevelRunsEachLevelOnce) {
    namespace t = image::testing;
    for (const std::uint8_t backend : {std::uint8_t{0}, std::uint8_t{2}}) {
        for (const std::size_t levels : {std::size_t{40}, std::size_t{160}}) {
            SCOPED_TRACE(std::to_string(levels) + " levels on " + std::to_string(backend));
            Image x = rgb(6, 4);
            for (std::size_t i = 0; i < levels; ++i) {
                const Image one = x.push_op(PipelineOp::Transpose{.method = 1});
                const auto three = std::make_shared<const Image>(x.push_op(PipelineOp::Transpose{.method = 3}));
                ASSERT_EQ(*one.size(), *three->size());
                x = one.push_op(PipelineOp::BlendModule{.alpha = 0.5, .image = three});
            }
            Image pinned = x;
            pinned.lock_backend_recursive(backend);
            const std::uint64_t evaluations = t::evaluations();
            const bool telemetry = compute::set_pipeline_telemetry(true);
            ASSERT_TRUE(pinned.materialized_shared());
            const std::size_t ran = compute::take_pipeline_telemetry().operations.size();
            compute::set_pipeline_telemetry(telemetry);
            EXPECT_EQ(ran, 1u);
            EXPECT_LE(t::evaluations() - evaluations, 2 * levels + 1);
            EXPECT_EQ(bytes_of(**pinned.materialized_shared()), bytes_of(**x.materialized_shared()));
        }
    }
}

// A read between writes into a pending palette image ("P" or "PA", held by another image, so the
// list grows) runs the records appended since the last read, and asks the mode the list works out
// of the one before: it never walks the list, whose length grows with the loop.
TEST(Walks, ReadsBetweenPaletteWritesWalkNoRecords) {
    namespace t = image::testing;
    const Image pa = Image::from_dynamic(test::random_image8(DynamicVariant::ImageLumaA8, 16, 16, 2), std::string("PA"));
    for (const Image& start : {paletted(16, 16), pa}) {
        const std::string mode = *start.mode();
        Image x = start;
        std::uint64_t most = 0;
        for (std::uint32_t i = 0; i < 200; ++i) {
            ASSERT_TRUE(x.putpixel_mode(i % 16, i / 16, static_cast<std::uint8_t>(i), mode));
            const std::uint64_t before = t::walk_steps();
            ASSERT_TRUE(x.materialized_shared());
            most = std::max(most, t::walk_steps() - before);
        }
        ASSERT_EQ(x.pipeline()->ops.chain_length(), 200u);
        EXPECT_LE(most, 2u) << mode;
    }
}

// One more step after a long chain of point tables (a transpose, which has none) is read as one
// batch: each back end asks each record for its table once, where a fold tried from every record
// to the end of the batch walked the rest of the chain at every record. The bytes are those of
// the chain read alone, then transposed.
TEST(Walks, OneMoreStepAfterALongPointChainAsksEachRecordOnce) {
    namespace t = image::testing;
    constexpr std::size_t LENGTH = 2000;
    std::vector<std::uint8_t> table(3 * 256);
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint8_t>((i * 7 + i / 256) % 256);
    const auto lut = std::make_shared<const std::vector<std::uint8_t>>(table);
    // Made anew for each read: a chain read once serves the step appended to it.
    const auto chain = [&] {
        Image x = rgb(16, 16);
        for (std::size_t i = 0; i < LENGTH; ++i) {
            x = i % 2 == 0 ? x.push_op(PipelineOp::Eval{.lut = lut}) : x.push_op(PipelineOp::Invert{});
        }
        return x;
    };
    const Image alone = Image::from_dynamic(**chain().materialized_shared());
    const auto want = bytes_of(**alone.push_op(PipelineOp::Transpose{.method = 2}).materialized_shared());
    for (const std::uint8_t backend : {std::uint8_t{0}, std::uint8_t{2}}) {
        Image x = chain().push_op(PipelineOp::Transpose{.method = 2});
        x.lock_backend_recursive(backend);
        const std::uint64_t steps = t::walk_steps();
        ASSERT_TRUE(x.materialized_shared()) << int(backend);
        EXPECT_LT(t::walk_steps() - steps, 3 * LENGTH) << int(backend);
        EXPECT_EQ(bytes_of(**x.materialized_shared()), want) << int(backend);
    }
}

}  // namespace image_pipeline_test
