// The CPU executors of the eight filter operations.

#include "compute/pool_cpu/ops/filter.hpp"

#include <string>

#include "compute/pool_cpu/ops/filter_common.hpp"
#include "compute/pool_cpu/ops/internal.hpp"

namespace zarvel::compute::pool_cpu::ops::filter {

namespace {

using raster::dynamic::DynamicImage;
using P = pipeline::PipelineOp;


// Blurs refuse before any shortcut, so a mode is refused whatever the radius.
Result<void> blur_mode(const DynamicImage& image, std::optional<std::string_view> mode) {
    // Only the refusal counts here: the view is dropped, and the caller goes on with the image
    // itself.
    ZV_TRY_VOID(detail::byte_view(image, mode));
    return {};
}

}  // namespace

ExecutorResult execute_filter3x3(const DynamicImage& image, const P& op, std::optional<std::string_view> mode) {
    const auto* f = ZV_TRY(expect_record<P::Filter3x3>(op, "Filter3x3"));
    return convolve::filter_3x3(image, f->kernel, f->scale, f->offset, mode);
}

ExecutorResult execute_filter5x5(const DynamicImage& image, const P& op, std::optional<std::string_view> mode) {
    const auto* f = ZV_TRY(expect_record<P::Filter5x5>(op, "Filter5x5"));
    return convolve::filter_5x5(image, f->kernel, f->scale, f->offset, mode);
}

ExecutorResult execute_gaussian_blur(const DynamicImage& image, const P& op, std::optional<std::string_view> mode) {
    const auto* g = ZV_TRY(expect_record<P::GaussianBlur>(op, "GaussianBlur"));
    ZV_TRY_VOID(blur_mode(image, mode));
    // The test stands after the mode check, so an "I" image is refused even at radius 0, where
    // nothing would be blurred.
    if (g->radius == 0.0f) return image;
    // The box radius worked out here belongs to the three passes requested on the next line. The
    // pass count is not an argument of the conversion, so the two must change together.
    const float r = blur::gaussian_box_radius(g->radius);
    return blur::vek_box_blur_xy(image, 3, r, r, mode);
}

// The two record forms are tried in turn. A record of neither kind falls through to the error at
// the end, which names "BoxBlur" for both.
ExecutorResult execute_box_blur(const DynamicImage& image, const P& op, std::optional<std::string_view> mode) {
    if (const auto* b = op.get_if<P::BoxBlur>()) {
        ZV_TRY_VOID(blur_mode(image, mode));
        if (b->radius == 0) return image;
        const auto r = static_cast<float>(b->radius);
        return blur::vek_box_blur_xy(image, 1, r, r, mode);
    }
    if (const auto* b = op.get_if<P::BoxBlurXY>()) {
        ZV_TRY_VOID(blur_mode(image, mode));
        // Both radii must be 0 for the copy: radii 0 and 2 still run the kernel and blur one axis.
        if (b->radius_x == 0.0f && b->radius_y == 0.0f) return image;
        return blur::vek_box_blur_xy(image, b->passes, b->radius_x, b->radius_y, mode);
    }
    return std::unexpected(wrong_record("BoxBlur"));
}

ExecutorResult execute_median_filter(const DynamicImage& image, const P& op, std::optional<std::string_view> mode) {
    const auto* m = ZV_TRY(expect_record<P::MedianFilter>(op, "MedianFilter"));
    // Ranks count from 0 in ascending order. Size 3 gives 9 >> 1 = 4, the middle of ranks 0 to 8;
    // an even size such as 4 gives 8, the upper of the two middle ranks.
    return rank::rank_filter_impl(image, m->size, (m->size * m->size) >> 1, mode);  // 32-bit, as recorded
}

ExecutorResult execute_max_filter(const DynamicImage& image, const P& op, std::optional<std::string_view> mode) {
    const auto* m = ZV_TRY(expect_record<P::MaxFilter>(op, "MaxFilter"));
    // The last rank of the window, 8 for size 3.
    return rank::rank_filter_impl(image, m->size, m->size * m->size - 1, mode);
}

ExecutorResult execute_min_filter(const DynamicImage& image, const P& op, std::optional<std::string_view> mode) {
    const auto* m = ZV_TRY(expect_record<P::MinFilter>(op, "MinFilter"));
    return rank::rank_filter_impl(image, m->size, 0, mode);
}

ExecutorResult execute_rank_filter(const DynamicImage& image, const P& op, std::optional<std::string_view> mode) {
    const auto* m = ZV_TRY(expect_record<P::RankFilter>(op, "RankFilter"));
    // The recorded rank is passed on unchanged, on the scale of the filters above: at size 3, rank
    // 0 equals the minimum, 4 the median and 8 the maximum.
    return rank::rank_filter_impl(image, m->size, m->rank, mode);
}

}  // namespace zarvel::compute::pool_cpu::ops::filter
