// Filters and blurs on the SIMD back end: kernel filters, sharpness, the order-statistic
// filters and the box and Gaussian blurs. Their arithmetic is the CPU back end's row kernels
// (vectorised for each processor level through compute/cpu_features and run over the CPU
// pool), so both back ends give the same bytes by construction; what differs is what the
// support rows admit and the telemetry, which follows the SIMD paths' block counts.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "compute/pool_cpu/ops/blur.hpp"
#include "compute/pool_cpu/ops/enhance.hpp"
#include "compute/pool_cpu/ops/filter.hpp"
#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/pool_simd/ops/kernels.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "raster/image_utils.hpp"

namespace zarvel::compute::pool_simd::ops::adapters {

namespace {

using pipeline::PipelineOp;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using u64 = std::uint64_t;

namespace cpu_filter = pool_cpu::ops::filter;

// (a + b - 1) / b, wrapping modulo 2^64 (unlike ceil_div).
u64 wrapping_ceil_div(u64 a, u64 b) noexcept { return (a + b - 1) / b; }

// A zero count makes no recorder call at all. The functions that call the recorders directly do
// report zeros, so the two ways of recording are not interchangeable.
void record_counts(u64 blocks, u64 tail) {
    if (blocks != 0) record_pipeline_operation_vector_blocks(blocks);
    if (tail != 0) record_pipeline_operation_scalar_tail(tail);
}

// A byte copy of an image whose filter leaves every pixel as it is: 16-byte blocks and a tail.
Result<DynamicImage> identity_copy(const DynamicImage& image, std::size_t channels, std::string_view key) {
    const auto src = image.as_bytes();
    std::vector<std::uint8_t> out(src.size());
    // An empty result means the copy was refused. It is turned into an unsupported error under the
    // caller's key, so the same helper reports for whichever filter or blur used it.
    const auto counts = copy_native_bytes(src, out);
    if (!counts) return std::unexpected(unsupported(key));
    auto built = ZV_TRY(raster::image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(), std::move(out),
                                                                           channels, true));
    // Telemetry comes after the image is built, so a failed build returns without this function
    // having recorded a copy.
    record_pipeline_operation_path("native-copy");
    record_pipeline_operation_vector_blocks(counts->first);
    record_pipeline_operation_scalar_tail(counts->second);
    return image::preserve_mode(image.variant(), std::move(built));
}

// Bytes per pixel of a filter image: the filter byte layouts, and "I" as four.
std::optional<std::size_t> filter_channels(const DynamicImage& image, OptMode mode) noexcept {
    // "I" keeps one 32-bit sample in the four bytes of an RGBA pixel; with another variant there
    // is no answer. The filters dereference this result unchecked, so simd_layout_admits must have
    // accepted the image first.
    if (is_mode(mode, "I")) return image.variant() == DynamicVariant::ImageRgba8 ? std::optional<std::size_t>(4) : std::nullopt;
    return native_filter_byte_layout(image.variant(), mode);
}

// The sizes are compared first, so memcmp never reads past the shorter image. Variant and
// dimensions are not compared.
bool same_bytes(const DynamicImage& a, const DynamicImage& b) {
    const auto x = a.as_bytes(), y = b.as_bytes();
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size()) == 0;
}

// A uniform byte image of at most `uniform_limit` pixels whose filtered pixel equals its own
// is copied ("native-copy"); under a 3x3 kernel one that changes is written by the scalar
// control ("scalar-control"). Answers the finished result when one of them applies.
std::optional<Result<DynamicImage>> uniform_shortcut(const DynamicImage& image, std::size_t c, std::string_view key,
                                                     std::uint64_t uniform_limit, const DynamicImage& cpu) {
    // The CPU result is already computed when this runs, so the shortcut saves no filtering. It
    // decides which path and counts are reported. A uniform image that changes under a 5x5 kernel
    // falls through to the caller's vector counts.
    if (native_uniform_byte_image_up_to(image, c, uniform_limit)) {
        if (same_bytes(image, cpu)) return identity_copy(image, c, key);
        if (key == "Filter3x3") {
            record_pipeline_operation_path("scalar-control");
            return cpu;
        }
    }
    return std::nullopt;
}

}  // namespace

Result<DynamicImage> simd_filter_3x3(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto* f = ZV_TRY(expect_record<PipelineOp::Filter3x3>(op, "Filter3x3"));
    if (!simd_layout_admits(image, op, mode)) return std::unexpected(unsupported("Filter3x3"));
    // Tested before the CPU filter runs, so a kernel that leaves the image alone costs one copy
    // and no filtering.
    if (native_filter_identity_supported_for_image(image, mode, 1))
        return identity_copy(image, *filter_channels(image, mode), "Filter3x3");
    auto out = cpu_filter::execute_filter3x3(image, op, mode);
    if (!out) return out;
    // Here n is the width and m the height. The counts cover the interior without its one-pixel
    // border, and the subtractions are unsigned, so both sides must be at least 2 or they wrap.
    const u64 n = image.width(), m = image.height();
    const std::size_t c = *filter_channels(image, mode);
    if (is_mode(mode, "I")) {
        record_pipeline_operation_path("vector");
        // Four 32-bit samples a block, the remainder of each row going to the tail. At 11 x 5
        // there are 3 interior rows of 9 samples: 3 * 2 = 6 blocks and 3 * 1 = 3 tail samples.
        record_counts((m - 2) * ((n - 2) / 4), (m - 2) * ((n - 2) % 4));
        return out;
    }
    if (is_mode(mode, "LA") && cpu_filter::binomial3x3_parameters_match(f->kernel, f->scale, f->offset)) {
        // Blocks of 8 pixels per row, none below width 16; the guard also keeps n - 16 from
        // wrapping. The tail counts both bytes of each pixel left over. At 24 x 10, kb is 8 / 8 +
        // 1 = 2, which leaves 22 - 16 = 6 pixels a row: 8 * 2 = 16 blocks and 2 * 8 * 6 = 96 tail
        // bytes.
        const u64 kb = n >= 16 ? (n - 16) / 8 + 1 : 0;
        record_pipeline_operation_path("vector");
        record_counts((m - 2) * kb, 2 * (m - 2) * (n - 2 - 8 * kb));
        return out;
    }
    // Comes after the "I" and "LA" binomial branches, which therefore report vector counts even
    // for a uniform image.
    if (auto done = uniform_shortcut(image, c, "Filter3x3", 4096, *out)) return std::move(*done);
    if (c == 3) {
        // Three channels do not divide a block of 8, so the row is counted as a run of samples:
        // width 10 has 3 * 10 - 6 = 24, or 3 blocks. This branch sets no path of its own.
        record_counts((m - 2) * wrapping_ceil_div(3 * n - 6, 8), 0);
    } else {
        record_pipeline_operation_path("vector");
        // With 9 interior pixels (width 11) a row takes 2 blocks for one channel, 3 for two and 5
        // for four, a partial block counting as a whole one.
        record_counts((m - 2) * wrapping_ceil_div(n - 2, 8 / c), 0);  // planar (one channel) or 8 / c pixels
    }
    return out;
}

Result<DynamicImage> simd_filter_5x5(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto* f = ZV_TRY(expect_record<PipelineOp::Filter5x5>(op, "Filter5x5"));
    if (!simd_layout_admits(image, op, mode)) return std::unexpected(unsupported("Filter5x5"));
    if (native_filter_identity_supported_for_image(image, mode, 2))
        return identity_copy(image, *filter_channels(image, mode), "Filter5x5");
    auto out = cpu_filter::execute_filter5x5(image, op, mode);
    if (!out) return out;
    const u64 w = image.width(), h = image.height();
    const std::size_t c = *filter_channels(image, mode);
    if (is_mode(mode, "I")) {
        // The weights are divided by the scale here because the identity check takes no separate
        // scale. If it holds, the CPU result is returned under the scalar path with no block
        // counts.
        std::array<float, 25> k{};
        for (std::size_t i = 0; i < 25; ++i) k[i] = f->kernel[i] / f->scale;
        if (cpu_filter::uniform_i32_filter5x5_is_identity(image.as_bytes(), image.width(), image.height(), k,
                                                          f->offset + 0.5f)) {
            record_pipeline_operation_path("scalar-control");
            return out;
        }
        record_pipeline_operation_path("vector");
        // The two-pixel border on each side is left out and part blocks round up: 20 x 10 gives 2
        // * 6 = 12.
        record_counts(wrapping_ceil_div(w - 4, 8) * (h - 4), 0);
        return out;
    }
    // The limit is 65,536 pixels here against 4,096 for the 3x3 filter.
    if (auto done = uniform_shortcut(image, c, "Filter5x5", 65536, *out)) return std::move(*done);
    // The integer rows of the box kernel ("L") and the binomial kernel ("L", "LA").
    const bool l = image.variant() == DynamicVariant::ImageLuma8 && (!mode || *mode == "L");
    const bool la = image.variant() == DynamicVariant::ImageLumaA8 && (!mode || *mode == "LA");
    // The match is exact: 25 weights of 1 over a scale of 25. The same mean written as twos over
    // 50 does not match and is counted by the general rule.
    const bool box = l && f->scale == 25.0f && f->offset == 0.0f &&
                     std::all_of(f->kernel.begin(), f->kernel.end(), [](float x) { return x == 1.0f; });
    const bool binomial = (l || la) && cpu_filter::binomial5x5_parameters_match(f->kernel, f->scale, f->offset);
    record_pipeline_operation_path("vector");
    // The integer rows split into whole blocks and a tail, while the general rule rounds up and
    // has no tail. For one channel at width 21, 17 interior columns make 2 blocks and 1 tail pixel
    // per row in the first case, 3 blocks in the second. The general rule works per plane for one
    // and three channels, and in blocks of 8 / c pixels for two and four.
    if (box || binomial) record_counts((h - 4) * ((w - 4) / 8), (h - 4) * ((w - 4) % 8));
    else record_counts(c == 1 || c == 3 ? wrapping_ceil_div(w - 4, 8) * c * (h - 4) : wrapping_ceil_div(w - 4, 8 / c) * (h - 4), 0);
    return out;
}

Result<DynamicImage> simd_sharpness(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const double factor = ZV_TRY(expect_record<PipelineOp::Sharpness>(op, "Sharpness"))->factor;
    const auto layout = native_sharpness_layout(image.variant(), mode);
    if (!layout || !simd_layout_admits(image, op, mode)) return std::unexpected(unsupported("Sharpness"));
    // c is the bytes per pixel of the source and the built image; filtered is the channel number
    // the counts below are scaled by. The two can differ, so they must not be swapped.
    const auto [c, filtered] = *layout;
    const u64 w = image.width(), h = image.height();
    auto bytes = pool_cpu::ops::enhance::sharpness_native_bytes(image.as_bytes(), image.width(), image.height(), c, filtered,
                                                                static_cast<float>(factor));
    if (!bytes) return std::unexpected(unsupported("Sharpness"));
    auto built = ZV_TRY(raster::image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(), std::move(*bytes),
                                                                           c, false));
    // Tested after narrowing, since a finite double such as 1e39 becomes infinite as a float. The
    // result affects the counts alone; the bytes are already made.
    const bool finite = std::isfinite(static_cast<float>(factor));
    // Three ways to count the same interior. At width 12, which has 10 interior pixels, a row
    // takes 4 blocks as 30 interleaved RGB samples, 5 as pairs of "RGBX" pixels, and 2 per
    // filtered channel otherwise.
    if (finite && c == 3 && filtered == 3) record_counts(wrapping_ceil_div(3 * (w - 2), 8) * (h - 2), 0);
    else if (finite && is_mode(mode, "RGBX")) record_counts(wrapping_ceil_div(w - 2, 2) * (h - 2), 0);
    else record_counts(wrapping_ceil_div(w - 2, 8) * filtered * (h - 2), 0);
    // The tail is the one-pixel border, with each corner counted once: 5 x 4 has 2 * 9 - 4 = 14
    // border pixels around 3 * 2 = 6 interior ones.
    record_pipeline_operation_scalar_tail((2 * (w + h) - 4) * filtered);
    record_pipeline_operation_path("vector");
    return image::preserve_mode(image.variant(), std::move(built));
}

namespace {

using CpuExecutor = Result<DynamicImage> (*)(const DynamicImage&, const PipelineOp&, std::optional<std::string_view>);

// The order-statistic filters. "F" images go through the float engine: one 8-pixel block
// per step, every 4-byte sample alike giving the image itself. Byte images: a uniform
// image (or, for the extremes, an all-zero one) is copied; the rest records 16-pixel blocks
// per channel, twice for the extremes' two passes.
Result<DynamicImage> rank_adapter(const DynamicImage& image, const PipelineOp& op, OptMode mode, std::string_view key,
                                  bool extreme, CpuExecutor cpu) {
    // This check must stay first: the layout lookup further down is dereferenced without a test.
    if (!simd_layout_admits(image, op, mode)) return std::unexpected(unsupported(key));
    const u64 w = image.width(), h = image.height();
    if (is_mode(mode, "F")) {
        const auto s = image.as_bytes();
        std::uint32_t size = 0;
        if (const auto* r = op.get_if<PipelineOp::MedianFilter>()) size = r->size;
        else if (const auto* r = op.get_if<PipelineOp::MaxFilter>()) size = r->size;
        else if (const auto* r = op.get_if<PipelineOp::MinFilter>()) size = r->size;
        else if (const auto* r = op.get_if<PipelineOp::RankFilter>()) size = r->size;
        // The search for a uniform image is made only for a window larger than 1; otherwise the
        // image goes straight to the CPU engine.
        bool uniform = size > 1;
        // Samples are compared as bits, not as floats, so 0.0 and -0.0 count as different and
        // identical NaN patterns as alike. An image of one sample, or none, stays uniform because
        // the loop never runs.
        for (std::size_t i = 4; uniform && i < s.size(); i += 4) uniform = std::memcmp(s.data(), s.data() + i, 4) == 0;
        if (uniform) {
            record_pipeline_operation_path("native-identity");
            return image;
        }
        auto out = cpu(image, op, mode);
        if (!out) return out;
        record_pipeline_operation_path("vector");
        record_counts(h * wrapping_ceil_div(w, 8), 0);
        return out;
    }
    const std::size_t c = *native_filter_byte_layout(image.variant(), mode);
    // The all-zero test has no pixel limit here, so a large black image is also copied by the
    // extremes. Median and rank skip it.
    if (native_uniform_byte_image_up_to(image, c, 4096) || (extreme && native_zero_byte_image(image, c))) {
        // Two layers are unwrapped: an error is passed on by ZV_TRY, and an empty optional becomes
        // an unsupported error.
        auto copy = ZV_TRY(native_copy_image_bytes(image, mode));
        if (!copy) return std::unexpected(unsupported(key));
        return std::move(*copy);
    }
    auto out = cpu(image, op, mode);
    if (!out) return out;
    record_pipeline_operation_path("vector");
    // At 20 x 10 with three channels a row takes 2 blocks, giving 3 * 10 * 2 = 60 for median and
    // rank and 120 for the extremes.
    record_counts((extreme ? 2 : 1) * c * h * wrapping_ceil_div(w, 16), 0);
    return out;
}

}  // namespace

Result<DynamicImage> simd_median_filter(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    // The record itself is not needed here. The call rejects an operation of another kind before
    // the executor sees it.
    ZV_TRY(expect_record<PipelineOp::MedianFilter>(op, "MedianFilter"));
    return rank_adapter(image, op, mode, "MedianFilter/RankFilter", false, cpu_filter::execute_median_filter);
}
Result<DynamicImage> simd_max_filter(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    // Passing true for the extreme flag turns on the all-zero copy and doubles the block count;
    // the minimum filter does the same.
    ZV_TRY(expect_record<PipelineOp::MaxFilter>(op, "MaxFilter"));
    return rank_adapter(image, op, mode, "MaxFilter", true, cpu_filter::execute_max_filter);
}
Result<DynamicImage> simd_min_filter(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    ZV_TRY(expect_record<PipelineOp::MinFilter>(op, "MinFilter"));
    return rank_adapter(image, op, mode, "MinFilter", true, cpu_filter::execute_min_filter);
}
Result<DynamicImage> simd_rank_filter(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    // Shares its error key with the median filter, so an unsupported error under that key does not
    // tell which of the two failed.
    ZV_TRY(expect_record<PipelineOp::RankFilter>(op, "RankFilter"));
    return rank_adapter(image, op, mode, "MedianFilter/RankFilter", false, cpu_filter::execute_rank_filter);
}

namespace {

// Blocks of one horizontal pass over `height` rows of `width` pixels at integer radius r: the
// line splits where the window stops touching the left edge and starts touching the right.
u64 blur_rows_blocks(u64 width, u64 height, u64 r) noexcept {
    // The line falls into left edge, middle and right edge, each rounded up to blocks of 8. For
    // width 20 and r = 1 the splits are at 2 and 18, so a row takes 1 + 2 + 1 = 4 blocks. On a
    // line too narrow for a middle free of both edges the split points cross, and min and max put
    // them back in order: width 3 with r = 2 gives splits 0 and 3 and 1 block. The test on b keeps
    // the unsigned subtraction from wrapping.
    const u64 a = std::min(r + 1, width), b = width > r + 1 ? width - r - 1 : 0;
    const u64 lo = std::min(a, b), hi = std::max(a, b);
    return height * (wrapping_ceil_div(lo, 8) + wrapping_ceil_div(hi - lo, 8) + wrapping_ceil_div(width - hi, 8));
}

// The RGB radius-one rows: a horizontal pass and a vertical one.
void record_rgb_radius_one(u64 w, u64 h) {
    // Counts are in bytes. At width 20, inner is 54 and edge is 6, so f = 48 / 16 = 3 blocks per
    // row with 60 - 48 = 12 tail bytes. The vertical pass has no tail and takes 60 / 16 rounded
    // up, 4 blocks per row.
    const u64 inner = 3 * (w > 2 ? w - 2 : 0), edge = 3 * std::min<u64>(w, 2);
    const u64 f = (inner > edge ? inner - edge : 0) / 16;
    record_counts(h * f, h * (3 * w - 16 * f));
    record_counts(h * wrapping_ceil_div(3 * w, 16), 0);
}

// A missing mode matches any name, so callers must test the variant as well.
bool labelled(OptMode mode, std::string_view name) noexcept { return !mode || *mode == name; }

// The box-blur engine's telemetry for `passes` passes of the two radii; the bytes are the CPU's.
void record_box_engine(const DynamicImage& image, OptMode mode, std::size_t c, std::uint32_t passes, float rx, float ry) {
    const u64 w = image.width(), h = image.height();
    // The integer radii choose the "RGBA" branch, so a fractional radius whose integer part is 1
    // takes it too. The "RGB" and "L" branches instead ask for a radius of exactly 1 and a single
    // pass.
    const u64 ix = pool_cpu::ops::blur::blur_weights(rx).ri, iy = pool_cpu::ops::blur::blur_weights(ry).ri;
    const auto v = image.variant();
    const bool rgba = c == 4 && v == DynamicVariant::ImageRgba8 && labelled(mode, "RGBA");
    record_pipeline_operation_path("vector");
    if (c == 3 && v == DynamicVariant::ImageRgb8 && labelled(mode, "RGB") && rx == 1.0f && ry == 1.0f && passes == 1) {
        record_rgb_radius_one(w, h);
    } else if (rgba && ix == 1 && iy == 1) {
        // Four pixels a block. At width 18, q = 14 / 4 = 3, leaving 18 - 12 = 6 tail pixels per
        // row, and the vertical pass takes 5 blocks per row.
        const u64 q = (w > 4 ? w - 4 : 0) / 4;
        record_counts(passes * h * q, passes * h * (w - 4 * q));
        record_counts(passes * h * wrapping_ceil_div(w, 4), 0);
    } else if (c == 1 && v == DynamicVariant::ImageLuma8 && labelled(mode, "L") && rx == 1.0f && ry == 1.0f && passes == 1) {
        // At 20 x 10 the horizontal pass takes 10 * 4 = 40 blocks and the vertical one, 16 pixels
        // at a time, 10 * 2 = 20.
        record_counts(blur_rows_blocks(w, h, 1) + h * wrapping_ceil_div(w, 16), 0);
    } else {
        record_counts(passes * blur_rows_blocks(w, h, ix), 0);
        // The vertical pass is counted as a horizontal one over swapped sides, each column being a
        // line of h pixels. "RGBA" at integer radius 1 is counted along rows, four pixels a block.
        record_counts(rgba && iy == 1 ? passes * h * wrapping_ceil_div(w, 4) : passes * blur_rows_blocks(h, w, iy), 0);
    }
}

// A uniform image of at most 4,096 pixels blurs to itself: its copy.
std::optional<Result<DynamicImage>> uniform_blur(const DynamicImage& image, OptMode mode, std::size_t c,
                                                 std::string_view key) {
    // No value means the caller should go on and blur; a value is the final answer, be it a copy
    // or an error. Unlike uniform_shortcut, this runs before the CPU engine and so spares the
    // blur.
    if (!native_uniform_byte_image_up_to(image, c, 4096)) return std::nullopt;
    auto copy = native_copy_image_bytes(image, mode);
    if (!copy) return Result<DynamicImage>(std::unexpected(copy.error()));
    if (!*copy) return Result<DynamicImage>(std::unexpected(unsupported(key)));
    return Result<DynamicImage>(std::move(**copy));
}

}  // namespace

// The blurs: the CPU engine's passes; radius 0 (both radii 0) is a copy.
Result<DynamicImage> simd_box_blur(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    if (!simd_layout_admits(image, op, mode)) return std::unexpected(unsupported("BoxBlur"));
    const std::size_t c = *native_byte_layout(image.variant(), mode);
    // A plain box blur has one radius for both axes and makes a single pass; the XY record
    // overrides all three values.
    std::uint32_t passes = 1;
    float rx = 0, ry = 0;
    if (const auto* b = op.get_if<PipelineOp::BoxBlur>()) {
        rx = ry = static_cast<float>(b->radius);
    } else if (const auto* xy = op.get_if<PipelineOp::BoxBlurXY>()) {
        rx = xy->radius_x, ry = xy->radius_y, passes = xy->passes;
    } else {
        return std::unexpected(wrong_record("BoxBlur"));
    }
    // Both radii must be zero for the copy. With one of them above zero, the other axis still goes
    // through the engine.
    if (rx == 0.0f && ry == 0.0f) return identity_copy(image, c, "BoxBlur");
    if (auto done = uniform_blur(image, mode, c, "BoxBlur")) return std::move(*done);
    auto out = cpu_filter::execute_box_blur(image, op, mode);
    // A failed blur records nothing and its error is returned as it came.
    if (out) record_box_engine(image, mode, c, passes, rx, ry);
    return out;
}

Result<DynamicImage> simd_gaussian_blur(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const float sigma = ZV_TRY(expect_record<PipelineOp::GaussianBlur>(op, "GaussianBlur"))->radius;
    if (!simd_layout_admits(image, op, mode)) return std::unexpected(unsupported("GaussianBlur"));
    const std::size_t c = *native_byte_layout(image.variant(), mode);
    // Zero is settled before the box radius is worked out, so gaussian_blur_radius is never asked
    // about it.
    if (sigma == 0.0f) return identity_copy(image, c, "GaussianBlur");
    // r is the box radius derived from the size of sigma, its sign dropped. It serves the
    // telemetry alone; the CPU engine gets the unchanged operation. The dereference relies on the
    // layout check having refused any sigma without a radius.
    const float r = *gaussian_blur_radius(std::fabs(sigma));
    if (auto done = uniform_blur(image, mode, c, "GaussianBlur")) return std::move(*done);
    auto out = cpu_filter::execute_gaussian_blur(image, op, mode);
    if (!out) return out;
    const u64 w = image.width(), h = image.height();
    const auto v = image.variant();
    // From 1 up to but not including 2, the integer radius is 1, and the counts are those of a
    // radius-one box blur times three passes: 3 * 60 = 180 blocks for a 20 x 10 image.
    if (r >= 1.0f && r < 2.0f && c == 1 && v == DynamicVariant::ImageLuma8 && labelled(mode, "L")) {
        record_pipeline_operation_path("vector");
        record_counts(3 * (blur_rows_blocks(w, h, 1) + h * wrapping_ceil_div(w, 16)), 0);
    } else if (r >= 1.0f && r < 2.0f && v == DynamicVariant::ImageLumaA8 && is_mode(mode, "LA")) {
        // Eight two-byte pixels a block. At width 30, q = 26 / 8 = 3 with 6 tail pixels per row,
        // and the vertical pass takes 4 blocks per row, all of it three times over.
        const u64 q = (w > 4 ? w - 4 : 0) / 8;
        record_pipeline_operation_path("vector");
        record_counts(3 * h * q, 3 * h * (w - 8 * q));
        record_counts(3 * h * wrapping_ceil_div(w, 8), 0);
    } else if (r >= 1.0f && r < 2.0f && c == 3 && v == DynamicVariant::ImageRgb8 && labelled(mode, "RGB")) {
        record_pipeline_operation_path("vector");
        for (int pass = 0; pass < 3; ++pass) record_rgb_radius_one(w, h);
    } else {
        // All other radii and layouts are counted as three box passes with the same radius on both
        // axes.
        record_box_engine(image, mode, c, 3, r, r);
    }
    return out;
}

}  // namespace zarvel::compute::pool_simd::ops::adapters
