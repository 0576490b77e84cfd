// The filter operations: their checks, and the records they append or the pixels they compute.

#include "ops/filter.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "compute/backend.hpp"
#include "compute/mod.hpp"
#include "compute/pool_cpu/huge_pages.hpp"
#include "compute/pool_cpu/ops/blur.hpp"
#include "compute/pool_cpu/ops/mode_filter.hpp"
#include "compute/pool_cpu/ops/unsharp_blend.hpp"
#include "compute/unsharp.hpp"
#include "raster/image_utils.hpp"
#include "raster/traits/primitive.hpp"

namespace zarvel::ops::filter {

namespace {

using pipeline::PipelineOp;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using raster::traits::primitive::f64_to_f32;

// Checks filter requests, then either appends a record of the work to the image's pipeline or
// computes the pixels at once. Kernels, blurs and rank filters take the first path through
// push_op; mode_filter and unsharp_mask take the second, materialising the source and wrapping new
// bytes in an image. The public filters test the mode before their sizes and radii, so a wrong
// mode is the error reported when several arguments are bad. Separate helpers narrow signed 64-bit
// arguments to the unsigned values the filters accept.
error::VekError wrong_mode() { return error::value_error("image has wrong mode"); }
error::VekError ssize_overflow() {
    return {error::VekErrorKind::OverflowError, "Python int too large to convert to C ssize_t"};
}

// The first value that no longer fits std::uint32_t; the argument helpers refuse it and everything
// above.
constexpr std::int64_t U32_LIMIT = std::int64_t{1} << 32;
// At this size a window holds 65535 * 65535 = 4294836225 samples, still below 2^32, so every rank
// within it fits std::uint32_t.
constexpr std::uint32_t MAX_RANK_SIZE = 65535;

// The built-in kernels, row by row, with their scale and offset.
struct NamedKernel3 {
    std::string_view name;
    pipeline::Kernel3 kernel;
    float scale;
    float offset;
};
struct NamedKernel5 {
    std::string_view name;
    pipeline::Kernel5 kernel;
    float scale;
    float offset;
};

// Each scale equals the sum of its coefficients: BLUR has sixteen ones, and SMOOTH_MORE adds up to
// 16 + 8 * 5 + 44 = 100. A changed coefficient needs a matching scale to keep that balance.
constexpr std::array<NamedKernel5, 2> NAMED_5X5{{
    {"BLUR",
     {1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1},
     16,
     0},
    {"SMOOTH_MORE",
     {1, 1, 1, 1, 1, 1, 5, 5, 5, 1, 1, 5, 44, 5, 1, 1, 5, 5, 5, 1, 1, 1, 1, 1, 1},
     100,
     0},
}};

// Where the coefficients do not cancel out, the scale is again their sum, as in SHARPEN with 32 -
// 8 * 2 = 16. FIND_EDGES, EMBOSS and CONTOUR sum to 0 and use a scale of 1; the last two add an
// offset so that flat areas do not come out as 0.
constexpr std::array<NamedKernel3, 8> NAMED_3X3{{
    {"SMOOTH", {1, 1, 1, 1, 5, 1, 1, 1, 1}, 13, 0},
    {"SHARPEN", {-2, -2, -2, -2, 32, -2, -2, -2, -2}, 16, 0},
    {"FIND_EDGES", {-1, -1, -1, -1, 8, -1, -1, -1, -1}, 1, 0},
    {"EMBOSS", {-1, 0, 0, 0, 1, 0, 0, 0, 0}, 1, 128},
    {"EDGE_ENHANCE_MORE", {-1, -1, -1, -1, 9, -1, -1, -1, -1}, 1, 0},
    {"EDGE_ENHANCE", {-1, -1, -1, -1, 10, -1, -1, -1, -1}, 2, 0},
    {"DETAIL", {0, -1, 0, -1, 10, -1, 0, -1, 0}, 6, 0},
    {"CONTOUR", {-1, -1, -1, -1, 8, -1, -1, -1, -1}, 1, 255},
}};

// The odd size below 65536 every rank filter needs; checked after the mode.
Status check_rank_size(std::uint32_t size) {
    // An even window has no centre pixel. Zero is even too, so the same test refuses it.
    if (size % 2 == 0 || size > MAX_RANK_SIZE) return std::unexpected(error::value_error("bad filter size"));
    return {};
}

// Shared by the rank filters whose record holds nothing but the size. Op is that record type,
// while name only selects the rules in validate_filter_mode, so the two must be passed as a
// matching pair.
template <class Op>
Result<image::Image> push_rank(const image::Image& image, std::string_view name, std::uint32_t size) {
    ZV_TRY_VOID(validate_filter(image, name));
    ZV_TRY_VOID(check_rank_size(size));
    return image.push_op(Op{size});
}

// The 8-bit layouts whose bytes are their samples.
bool is_byte_variant(DynamicVariant v) {
    // There is no default label, so a compiler that checks enum switches can report a new variant
    // that is not listed here.
    switch (v) {
        case DynamicVariant::ImageLuma8:
        case DynamicVariant::ImageLumaA8:
        case DynamicVariant::ImageRgb8:
        case DynamicVariant::ImageRgba8: return true;
        case DynamicVariant::ImageLuma16:
        case DynamicVariant::ImageLumaA16:
        case DynamicVariant::ImageRgb16:
        case DynamicVariant::ImageRgba16:
        case DynamicVariant::ImageRgb32F:
        case DynamicVariant::ImageRgba32F: return false;
    }
    return false;
}

// Whether the SIMD back end would run this image's work: the pinned back end
// when there is one, else the first active one.
bool vector_blend_allowed(const image::Image& image) {
    // A pinned back end settles the question alone, even if another one comes first in the active
    // list.
    if (const auto* p = image.pipeline(); p != nullptr && p->backend_lock != image::BACKEND_LOCK_NONE) {
        return p->backend_lock == static_cast<std::uint8_t>(compute::Backend::Simd);
    }
    const auto active = compute::active_backends();
    // A failed lookup or an empty list counts as no, which leaves unsharp_mask with its ordinary
    // blender.
    return active && !active->empty() && active->front() == compute::Backend::Simd;
}

}  // namespace

// ---- mode checks ----

Status validate_filter_mode(std::string_view mode, std::string_view filter_name) {
    // The order of the tests decides the message. UnsharpMask is settled first by its own list, so
    // "P" gets "image has wrong mode" there, while other filters except Mode answer "P" with the
    // palette message. "F" is accepted for the four rank filters alone. What reaches the end
    // passes, such as "1" with Kernel.
    auto wrong = [] { return std::unexpected(wrong_mode()); };
    if (filter_name == "UnsharpMask") {
        constexpr std::array<std::string_view, 8> OK{"L", "LA", "La", "RGB", "RGBA", "RGBX", "RGBa", "CMYK"};
        if (std::find(OK.begin(), OK.end(), mode) == OK.end()) return wrong();
        return {};
    }
    if (mode == "F") {
        constexpr std::array<std::string_view, 4> RANK{"MedianFilter", "RankFilter", "MaxFilter", "MinFilter"};
        if (std::find(RANK.begin(), RANK.end(), filter_name) == RANK.end()) return wrong();
        return {};
    }
    if (mode == "P") {
        if (filter_name != "Mode") return std::unexpected(error::value_error("cannot filter palette images"));
        return {};
    }
    if (filter_name == "GaussianBlur" && mode == "PA") return wrong();
    return {};
}

// An image whose mode cannot be determined returns that error instead of a verdict on the filter.
Status validate_filter(const image::Image& image, std::string_view filter_name) {
    const std::string mode = ZV_TRY(image.mode());
    return validate_filter_mode(mode, filter_name);
}

// ---- built-in named kernels ----

std::optional<PipelineOp> named_filter_op(std::string_view name) {
    // Names must match exactly, including case. The kernel size follows from the table in which
    // the name is found.
    for (const auto& k : NAMED_5X5) {
        if (k.name == name) return PipelineOp(PipelineOp::Filter5x5{k.kernel, k.scale, k.offset});
    }
    for (const auto& k : NAMED_3X3) {
        if (k.name == name) return PipelineOp(PipelineOp::Filter3x3{k.kernel, k.scale, k.offset});
    }
    return std::nullopt;
}

// Does not check the mode, so a caller that comes here directly must have called validate_filter
// first, as filter does.
Result<image::Image> filter_push(const image::Image& image, std::string_view name) {
    auto op = named_filter_op(name);
    if (!op) return std::unexpected(error::not_implemented("Filter '" + std::string(name) + "' not yet implemented"));
    return image.push_op(std::move(*op));
}

Result<image::Image> filter(const image::Image& image, std::string_view name) {
    // Checked before the name is looked up, so an unknown filter on a "P" image reports the
    // palette error and not the missing implementation.
    ZV_TRY_VOID(validate_filter(image, name));
    return filter_push(image, name);
}

// ---- convolution with a given kernel ----

Status kernel_validate_coefficients(std::optional<std::size_t> kernel_length, std::uint32_t size_x,
                                    std::uint32_t size_y) {
    const std::uint64_t want = std::uint64_t{size_x} * size_y;  // at most (2^32 - 1)^2 < 2^64
    // An absent length passes, because kernel_filter fills in ones when it is given no kernel.
    if (kernel_length && *kernel_length != want) {
        return std::unexpected(error::value_error("not enough coefficients in kernel"));
    }
    return {};
}

Result<image::Image> kernel_filter(const image::Image& image, std::optional<std::span<const double>> kernel,
                                   std::optional<double> scale, double offset, std::uint32_t size_x,
                                   std::uint32_t size_y) {
    ZV_TRY_VOID(validate_filter(image, "Kernel"));
    // Only square kernels of 3 or 5 have a record to hold them. After this check n is 9 or 25.
    if (size_x != size_y || (size_x != 3 && size_x != 5)) {
        return std::unexpected(error::value_error("bad kernel size"));
    }
    const std::size_t n = std::size_t{size_x} * size_x;
    std::vector<double> coefficients;
    if (kernel) coefficients.assign(kernel->begin(), kernel->end());
    else coefficients.assign(n, 1.0);
    // Must precede the copies below: std::transform writes as many values as it reads, and the
    // record's array has room for exactly n.
    if (coefficients.size() != n) return std::unexpected(error::value_error("not enough coefficients in kernel"));
    // The default scale is the coefficient sum, so a 3x3 kernel of ones gets 9. It is added up in
    // double and narrowed once, which avoids a rounding step per coefficient.
    double sum = 0.0;
    for (const double c : coefficients) sum += c;
    const float s = f64_to_f32(scale.value_or(sum));
    const float o = f64_to_f32(offset);
    if (size_x == 3) {
        PipelineOp::Filter3x3 f{{}, s, o};
        std::transform(coefficients.begin(), coefficients.end(), f.kernel.begin(), f64_to_f32);
        return image.push_op(f);
    }
    PipelineOp::Filter5x5 f{{}, s, o};
    std::transform(coefficients.begin(), coefficients.end(), f.kernel.begin(), f64_to_f32);
    return image.push_op(f);
}

// ---- blurs ----

Result<image::Image> gaussian_blur(const image::Image& image, double radius_x, double radius_y) {
    const float rx = f64_to_f32(radius_x);
    const float ry = f64_to_f32(radius_y);
    ZV_TRY_VOID(validate_filter(image, "GaussianBlur"));
    // Equality is also tested after narrowing, so two doubles that round to the same float still
    // use the single-radius record.
    if (radius_x == radius_y || rx == ry) return image.push_op(PipelineOp::GaussianBlur{rx});
    using compute::pool_cpu::ops::blur::gaussian_box_radius;
    // Unequal radii are turned into box radii, one per axis. The last field is 3 here, where
    // box_blur passes 1.
    return image.push_op(PipelineOp::BoxBlurXY{gaussian_box_radius(rx), gaussian_box_radius(ry), 3});
}

Result<image::Image> box_blur(const image::Image& image, double radius_x, double radius_y) {
    ZV_TRY_VOID(validate_filter(image, "BoxBlur"));
    const float rx = f64_to_f32(radius_x);
    const float ry = f64_to_f32(radius_y);
    // NaN compares false with 0, so the isfinite tests are what reject it; they refuse infinities
    // as well.
    if (!std::isfinite(rx) || rx < 0.0f || ry < 0.0f || !std::isfinite(ry)) {
        return std::unexpected(error::value_error("radius must be >= 0"));
    }
    // Equal whole radii take the integer record: 2 and 2 become BoxBlur{2}, while 2.5 and 2.5, or
    // 2 and 3, go to BoxBlurXY. The upper bound matters because casting a float of 2^32 or more to
    // std::uint32_t is undefined.
    if (rx == ry && std::trunc(rx) == rx && rx <= 4294967296.0f) {
        // 2^32 itself saturates to the largest record radius, which the executor
        // turns back into the same single-precision radius.
        const std::uint32_t whole = rx >= 4294967296.0f ? 0xFFFF'FFFFu : static_cast<std::uint32_t>(rx);
        return image.push_op(PipelineOp::BoxBlur{whole});
    }
    return image.push_op(PipelineOp::BoxBlurXY{rx, ry, 1});
}

// ---- rank filters ----

Result<std::uint32_t> rank_size_argument(std::int64_t size) {
    // Tests only the range. A size of 4 passes here and is refused later by check_rank_size, with
    // a different message.
    if (size < 0) return std::unexpected(error::value_error("bad kernel size"));
    if (size >= U32_LIMIT) return std::unexpected(ssize_overflow());
    return static_cast<std::uint32_t>(size);
}

// The upper limit that depends on the window is left to rank_filter, which knows the size.
Result<std::uint32_t> rank_argument(std::int64_t rank) {
    if (rank < 0) return std::unexpected(error::value_error("bad rank value"));
    if (rank >= U32_LIMIT) return std::unexpected(ssize_overflow());
    return static_cast<std::uint32_t>(rank);
}

Result<image::Image> min_filter(const image::Image& image, std::uint32_t size) {
    return push_rank<PipelineOp::MinFilter>(image, "MinFilter", size);
}

Result<image::Image> max_filter(const image::Image& image, std::uint32_t size) {
    return push_rank<PipelineOp::MaxFilter>(image, "MaxFilter", size);
}

Result<image::Image> median_filter(const image::Image& image, std::uint32_t size) {
    return push_rank<PipelineOp::MedianFilter>(image, "MedianFilter", size);
}

Result<image::Image> rank_filter(const image::Image& image, std::uint32_t size, std::uint32_t rank) {
    // Written out instead of using push_rank because this record also carries the rank, which can
    // be judged only once the size is known to be valid.
    ZV_TRY_VOID(validate_filter(image, "RankFilter"));
    ZV_TRY_VOID(check_rank_size(size));
    // Ranks count from 0, so a 3x3 window accepts 0 to 8 and refuses 9. The product is taken in 64
    // bits.
    if (std::uint64_t{rank} >= std::uint64_t{size} * size) return std::unexpected(error::value_error("bad rank value"));
    return image.push_op(PipelineOp::RankFilter{size, rank});
}

// ---- filters computed at once ----

Result<std::uint32_t> mode_filter_radius(std::int64_t size) {
    // Halving rounds down, so sizes 4 and 5 both give radius 2. Negative sizes become 0 before the
    // cast, which would otherwise turn -4 / 2 into a huge radius.
    if (size >= U32_LIMIT) return std::unexpected(ssize_overflow());
    if (size < 0) return 0u;
    return static_cast<std::uint32_t>(size / 2);
}

Result<image::Image> mode_filter(const image::Image& image, std::uint32_t radius) {
    ZV_TRY_VOID(validate_filter(image, "Mode"));
    // A palette image ("P" or "PA", with a palette or without) gives "P": its indices
    // filtered, described as they were; the alpha band of "PA" is dropped.
    const bool indexed = image.is_palette_image();
    // Held apart from the pixels, since the filter returns bare bytes; it is moved into the result
    // once the indices are done.
    image::PaletteState palette = image.palette_state();

    const image::SharedDynamic source = ZV_TRY(image.materialized_shared_for_ops());
    // The bytes of "I" samples and of wider storage are parts of samples; their
    // byte-wise mode would mix pieces of different values.
    const std::string mode = ZV_TRY(image.mode());
    using compute::pool_cpu::ops::mode_filter::mode_filter_image;
    std::vector<std::uint8_t> bytes = ZV_TRY(mode_filter_image(*source, radius, mode));
    const auto [width, height] = source->dimensions();
    DynamicImage output = ZV_TRY(raster::image_utils::raw_bytes_to_image_with_empty(width, height, std::move(bytes),
                                                                            source->channels(), true));
    if (indexed) {
        auto indices = std::move(output).into_luma8();
        image::PalettedData d;
        d.width = width;
        d.height = height;
        d.indices = image::shared_indices(std::move(indices).into_raw());
        image::set_palette_state(d, std::move(palette));
        // The new indices get a cell of their own, so the result does not share the source's.
        d.index_image = std::make_shared<image::DynamicCell>();
        return image::Image(std::move(d));
    }
    // The result keeps the image's mode, which its storage alone may not name (an opened
    // CMYK file has no explicit mode of its own).
    std::optional<std::string> recorded;
    // An explicit mode is carried over as it is. Otherwise the mode is recorded only when the
    // storage would be named differently, so a CMYK image held in storage named "RGBA" does not
    // turn into RGBA.
    if (const auto m = image.explicit_mode()) recorded.emplace(*m);
    else if (mode != image::variant_mode_name(output.variant())) recorded = mode;
    return image::Image::from_dynamic(std::move(output), std::move(recorded));
}

Result<image::Image> unsharp_mask(const image::Image& image, float radius, std::int32_t percent,
                                  std::int32_t threshold) {
    ZV_TRY_VOID(validate_filter(image, "UnsharpMask"));
    const std::string mode = ZV_TRY(image.mode());
    const bool vector_allowed = vector_blend_allowed(image);

    // Gives the unblurred side of the blend.
    const image::SharedDynamic source = ZV_TRY(image.materialized_shared_for_ops());
    // Wider samples would be read as unrelated byte lanes.
    if (!is_byte_variant(source->variant())) return std::unexpected(wrong_mode());

    // The blur is pushed onto a separate image, so the caller's image keeps its own pipeline.
    // Materialising that copy yields the second operand.
    const image::Image pending = image.push_op(PipelineOp::GaussianBlur{radius});
    const image::SharedDynamic blurred = ZV_TRY(pending.materialized_shared());
    const auto in = source->as_bytes();
    const auto blur = blurred->as_bytes();
    // The blend reads both buffers at the same offsets and sizes its output from the source, so a
    // blurred image of another size or sample width would be read out of step or out of bounds.
    if (blurred->sample_bytes() != 1 || blurred->dimensions() != source->dimensions() || blur.size() != in.size()) {
        return std::unexpected(error::internal_error("byte-mode UnsharpMask blur has no mutable byte storage"));
    }
    const bool rgb8 = source->variant() == DynamicVariant::ImageRgb8 && blurred->variant() == DynamicVariant::ImageRgb8;
    // The SIMD routine is built for 150 percent and takes no percent argument, so any other value
    // must go to the general blender. So must modes such as "RGBX" or "L", even when the SIMD back
    // end is allowed.
    const bool vector150 = vector_allowed && mode == "RGB" && rgb8 && percent == 150;
    // One pass over the blurred rows: difference, threshold and sum, each result byte written once.
    const compute::pool_cpu::ops::unsharp_blend::Blender blender(percent, threshold);
    // Each call fills len bytes of the result starting at off, reading the same range from both
    // inputs. No byte depends on its neighbours, so the way the buffer is split does not affect
    // the pixels.
    std::vector<std::uint8_t> bytes = compute::pool_cpu::huge_written_bytes(
        in.size(), 1, [&](std::uint8_t* piece, std::size_t off, std::size_t len) {
            if (vector150) compute::simd_unsharp_blend_150_into(in.data() + off, blur.data() + off, piece, len, threshold);
            else blender.run(in.data() + off, blur.data() + off, piece, len);
        });
    DynamicImage out = ZV_TRY(raster::image_utils::raw_bytes_to_image_with_empty(
        blurred->width(), blurred->height(), std::move(bytes), blurred->channels(), true));
    // The mode is passed on in every case, because several accepted modes, such as "RGBA", "RGBX"
    // and "CMYK", have four bands and the band count alone could not tell them apart.
    return image::Image::from_dynamic(std::move(out), mode);
}

}  // namespace zarvel::ops::filter
