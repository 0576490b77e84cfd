// Resize and reduce: filter selection, box checks, the reducing gap, and the lowering of resize and
// reduce requests into Resize, ResizeBox, Reduce and Crop records.
// The operation spans: the Resize and ResizeBox records (pending_op.hpp), their registry row
// (compute/registry.cpp), the executor (compute/pool_cpu/ops/geometry_resize.cpp), the kernels
// (ops/vek_resize.cpp) and the Python method (python/src/image_geometry.cpp).

#include "ops/resize.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "ops/crop.hpp"
#include "ops/vek_resize.hpp"
#include "pending_op.hpp"
#include "raster/traits/primitive.hpp"

namespace zarvel::ops::resize {

namespace {

using image::Image;
using pipeline::PipelineOp;

// Turns resize, thumbnail and reduce requests into records appended to an image; the resampling
// itself is not done here. resize_with_options settles the filter and sizes, lets reduce_for_gap
// shrink the source and shift the box to match, then has lower_resize choose between the plain and
// the boxed record. The thumbnail and reduce entry points check their own arguments and append
// their own records. Failures come back as error results, and the order of the checks decides
// which error a caller sees when several apply.
constexpr std::uint8_t FILTER_BILINEAR = 1;
constexpr std::uint8_t FILTER_LANCZOS = 3;
constexpr std::uint8_t FILTER_BOX = 4;
constexpr std::uint8_t FILTER_HAMMING = 5;

error::VekError overflow(std::string m) { return {error::VekErrorKind::OverflowError, std::move(m)}; }

float f32(double v) noexcept { return raster::traits::primitive::f64_to_f32(v); }

// A double as u32: truncated toward zero, saturated, NaN to 0.
std::uint32_t saturate_u32(double v) noexcept {
    // Written as a negation so that NaN lands here too; casting NaN or an out-of-range double to
    // an integer is undefined.
    if (!(v > 0.0)) return 0;
    if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

}  // namespace

std::string unknown_filter_message(std::string_view shown) {
    return "Unknown resampling filter (" + std::string(shown) +
           "). Use Image.Resampling.NEAREST (0), Image.Resampling.LANCZOS (1), Image.Resampling.BILINEAR (2), "
           "Image.Resampling.BICUBIC (3), Image.Resampling.BOX (4) or Image.Resampling.HAMMING (5)";
}

Result<std::uint8_t> parse_resample_input(const ResampleInput& input) {
    if (std::holds_alternative<std::monostate>(input)) return FILTER_BICUBIC;
    if (const auto* code = std::get_if<std::int64_t>(&input)) {
        // Python's numbering differs from the record codes.
        constexpr std::array<std::uint8_t, 6> BY_NUMBER{FILTER_NEAREST, FILTER_LANCZOS, FILTER_BILINEAR,
                                                        FILTER_BICUBIC, FILTER_BOX,     FILTER_HAMMING};
        // Number 1 is Lanczos and becomes record code 3, while number 3 is bicubic and becomes
        // code 2.
        if (*code >= 0 && *code < 6) return BY_NUMBER[static_cast<std::size_t>(*code)];
        return std::unexpected(error::value_error(unknown_filter_message(std::to_string(*code))));
    }
    const std::string& name = std::get<std::string>(input);
    struct Named {
        std::string_view upper, lower;
        std::uint8_t code;
    };
    constexpr std::array<Named, 6> NAMES{{{"NEAREST", "nearest", FILTER_NEAREST},
                                          {"BILINEAR", "bilinear", FILTER_BILINEAR},
                                          {"BICUBIC", "bicubic", FILTER_BICUBIC},
                                          {"LANCZOS", "lanczos", FILTER_LANCZOS},
                                          {"BOX", "box", FILTER_BOX},
                                          {"HAMMING", "hamming", FILTER_HAMMING}}};
    for (const auto& n : NAMES) {
        // Only the all-upper and all-lower spellings match; "Nearest" is refused.
        if (name == n.upper || name == n.lower) return n.code;
    }
    return std::unexpected(error::value_error(unknown_filter_message(name)));
}

// False can also mean that the mode is not known yet, which is why resize_with_options reads
// mode() for itself.
bool known_nearest_mode(const Image& image) {
    if (image.has_palette_mode()) return true;
    const auto mode = image.explicit_mode();
    return mode && *mode == "1";
}

Image resize_with_filter(const Image& image, std::uint32_t width, std::uint32_t height, std::uint8_t filter) {
    // Replaces the caller's filter without an error.
    if (known_nearest_mode(image)) filter = FILTER_NEAREST;
    return image.push_op(PipelineOp::Resize{filter, width, height});
}

Result<ResizeBox> validate_resize_box(const ResizeBox& box, std::uint32_t width, std::uint32_t height) {
    // Rounding comes before the checks, so a right edge of 100.000001 becomes 100 and fits a width
    // of 100. Callers that go on with the returned box use the rounded values.
    const float l = f32(box[0]), u = f32(box[1]), r = f32(box[2]), b = f32(box[3]);
    if (l < 0.0f || u < 0.0f) return std::unexpected(error::value_error("box offset can't be negative"));
    if (r > static_cast<float>(width) || b > static_cast<float>(height)) {
        return std::unexpected(error::value_error("box can't exceed original image size"));
    }
    // Only reversed edges are refused; equal ones pass.
    if (r < l || b < u) return std::unexpected(error::value_error("box can't be empty"));
    return ResizeBox{l, u, r, b};
}

bool nearest_box_axis_maps_identity(std::uint32_t in, std::uint32_t out, double start, double end) {
    if (in != out || !std::isfinite(start) || !std::isfinite(end)) return false;
    // For `in` of 0 this divides by zero, and the resulting NaN or infinity is turned away on the
    // next line.
    const double step = static_cast<double>(f32(end) - f32(start)) / static_cast<double>(in);
    if (!std::isfinite(step)) return false;
    // Walks the sample positions by repeated addition, so rounding builds up along the axis;
    // computing i * step could give another answer. With 4 pixels and the box 0.25 to 4, step is
    // 0.9375 and the positions 0.71875, 1.65625, 2.59375 and 3.53125 floor to 0, 1, 2, 3: an
    // identity. From 1 to 4 the first position is 1.375, which already fails.
    double x = step * 0.5 + static_cast<double>(f32(start));
    const double last = static_cast<double>(in) - 1.0;
    for (std::uint32_t i = 0; i < in; ++i) {
        const double j = std::clamp(std::floor(x), 0.0, last);
        if (j != static_cast<double>(i)) return false;
        x = step + x;
    }
    return true;
}

Result<std::uint32_t> reducing_factor(double extent, std::uint32_t out, double gap) {
    // An extent of 1000 shrunk to 100 with a gap of 2 gives 5, leaving 200 pixels for the filter
    // to halve. NaN and infinity are reported here because saturate_u32 would turn them into
    // ordinary numbers.
    const double t = (extent / static_cast<double>(out)) / gap;
    if (std::isnan(t)) return std::unexpected(error::value_error("cannot convert float NaN to integer"));
    if (std::isinf(t)) return std::unexpected(overflow("cannot convert float infinity to integer"));
    return std::max<std::uint32_t>(saturate_u32(std::trunc(t)), 1);
}

namespace {

// The reducing-gap step: a box reduction by whole factors ahead of the filter, cropped first to
// the margin the filter reads around the box. Leaves `working` and `box` alone when no factor
// reaches 2.
Status reduce_for_gap(Image& working, ResizeBox& box, std::uint8_t filter, std::uint32_t w, std::uint32_t h,
                      std::uint32_t in_w, std::uint32_t in_h, const std::string& mode, double gap) {
    const std::uint32_t fx = ZV_TRY(reducing_factor(box[2] - box[0], w, gap));
    const std::uint32_t fy = ZV_TRY(reducing_factor(box[3] - box[1], h, gap));
    // The box has not been checked on this way out; lower_resize does that for both outcomes.
    if (fx < 2 && fy < 2) return {};
    // 16-bit modes are refused only when a reduction is really due; with smaller factors they go
    // on to the filter.
    if (mode.starts_with("I;16")) return std::unexpected(error::value_error("image has wrong mode"));
    // Only the check matters here. The rounded box is dropped, so the margins and the shift below
    // work on the caller's doubles.
    ZV_TRY_VOID(validate_resize_box(box, in_w, in_h));
    // The margin is the filter's support less half a pixel, scaled from output to source pixels.
    // With a support of 2, a box from 200 to 1200 and w of 100, sx is 1000 * 1.5 / 100 = 15, so
    // columns 185 to 1215 are kept.
    const double fs = vek_resize::filter_from_resample(filter).support - 0.5;
    const double sx = ((box[2] - box[0]) * fs) / static_cast<double>(w);
    const double sy = ((box[3] - box[1]) * fs) / static_cast<double>(h);
    // A margin that runs past the left or top edge goes negative and saturates to 0; the right and
    // bottom edges are capped at the source size.
    const std::uint32_t bx0 = saturate_u32(std::trunc(box[0] - sx));
    const std::uint32_t by0 = saturate_u32(std::trunc(box[1] - sy));
    const std::uint32_t bx1 = std::min(saturate_u32(std::ceil(box[2] + sx)), in_w);
    const std::uint32_t by1 = std::min(saturate_u32(std::ceil(box[3] + sy)), in_h);
    if (bx0 != 0 || by0 != 0 || bx1 != in_w || by1 != in_h) {
        constexpr std::uint32_t I32_MAX = std::numeric_limits<std::int32_t>::max();
        // The crop takes signed corners, so they must fit before the casts.
        if (std::max({bx0, by0, bx1, by1}) > I32_MAX) {
            return std::unexpected(overflow("signed integer is greater than maximum"));
        }
        working = ZV_TRY(crop::crop(working, std::array<std::int32_t, 4>{
                                                 static_cast<std::int32_t>(bx0), static_cast<std::int32_t>(by0),
                                                 static_cast<std::int32_t>(bx1), static_cast<std::int32_t>(by1)}));
    }
    working = working.push_op(PipelineOp::Reduce{fx, fy});
    // Moves the box into the coordinates of the cropped and reduced image; without this the filter
    // would read the wrong area. Continuing the example with a factor of 5, 200 to 1200 becomes
    // (200 - 185) / 5 = 3 to (1200 - 185) / 5 = 203.
    box = ResizeBox{(box[0] - bx0) / fx, (box[1] - by0) / fy, (box[2] - bx0) / fx, (box[3] - by0) / fy};
    return {};
}

// The plain record when the whole image is resampled, the boxed one otherwise. A source more
// than a hundred times taller than wide that is shortened takes the boxed road unless its
// width is kept.
Result<Image> lower_resize(const Image& working, const ResizeBox& box, std::uint8_t filter, std::uint32_t w,
                           std::uint32_t h) {
    // Read again from `working`, since the gap step may have cropped and reduced it.
    const auto [cw, ch] = ZV_TRY(working.size());
    const ResizeBox vb = ZV_TRY(validate_resize_box(box, cw, ch));
    const bool full = vb[0] == 0.0 && vb[1] == 0.0 && vb[2] == static_cast<double>(cw) &&
                      vb[3] == static_cast<double>(ch);
    // The 64-bit product can't overflow. A 10 x 2000 source counts as tall when h is below 2000,
    // as 1000 < 2000, and then takes the plain record only for w of 10.
    const bool tall = ch > h && std::uint64_t{cw} * 100 < ch;
    const bool plain = tall ? (full && cw == w) : full;
    if (plain) return resize_with_filter(working, w, h, filter);
    return working.push_op(PipelineOp::ResizeBox{filter, w, h, vb[0], vb[1], vb[2], vb[3]});
}

}  // namespace

Result<Image> resize_with_options(const Image& image, const ResizeRequest& req) {
    std::uint8_t filter = ZV_TRY(parse_resample_input(req.resample));
    // A NaN gap gets past this comparison; reducing_factor refuses it if the gap step runs.
    if (req.reducing_gap && *req.reducing_gap < 1.0) {
        return std::unexpected(error::value_error("reducing_gap must be 1.0 or greater"));
    }
    // Comes before the size checks, so a decoding failure is reported ahead of a bad width or
    // height.
    if (image.state() == image::ImageState::Source) ZV_TRY_VOID(image.materialized_shared());
    if (req.width < 1 || req.height < 1) return std::unexpected(error::value_error("height and width must be > 0"));
    constexpr std::int64_t U32_END = std::int64_t{1} << 32;
    // Guards the narrowing casts below; together with the check above it leaves 1 to 2^32 - 1.
    if (req.width >= U32_END || req.height >= U32_END) {
        return std::unexpected(overflow("signed integer is greater than maximum"));
    }
    const auto w = static_cast<std::uint32_t>(req.width);
    const auto h = static_cast<std::uint32_t>(req.height);

    const auto [in_w, in_h] = ZV_TRY(image.size());
    const ResizeBox whole{0.0, 0.0, static_cast<double>(in_w), static_cast<double>(in_h)};
    ResizeBox box = req.box.value_or(whole);
    // Nothing changes size, so the mode is not read and the gap is ignored, but a Resize record is
    // still appended.
    if (w == in_w && h == in_h && box == whole) return resize_with_filter(image, w, h, filter);

    // Held as a Result: g++ 12 misreads a string moved out of ZV_TRY here.
    const Result<std::string> mode_read = image.mode();
    if (!mode_read) return std::unexpected(mode_read.error());
    const std::string& mode = *mode_read;
    // Set before the tests below, so these modes also skip the gap step.
    if (mode == "P" || mode == "1") filter = FILTER_NEAREST;
    // An "F" image kept at its size may still have a box slightly off the whole. If nearest
    // sampling would pick each pixel for itself on both axes, a copy is returned with no record
    // added.
    if (filter == FILTER_NEAREST && mode == "F" && w == in_w && h == in_h) {
        const ResizeBox vb = ZV_TRY(validate_resize_box(box, in_w, in_h));
        if (nearest_box_axis_maps_identity(in_w, w, vb[0], vb[2]) &&
            nearest_box_axis_maps_identity(in_h, h, vb[1], vb[3])) {
            return image.copy();
        }
    }

    Image working = image;
    // For nearest and for "RGBA" and "LA" the gap has no effect, though a value below 1.0 was
    // still refused above.
    if (req.reducing_gap && filter != FILTER_NEAREST && mode != "RGBA" && mode != "LA")
        ZV_TRY_VOID(reduce_for_gap(working, box, filter, w, h, in_w, in_h, mode, *req.reducing_gap));
    return lower_resize(working, box, filter, w, h);
}

namespace {

// floor(x) or ceil(x), whichever `key` rates lower (floor on ties), at least 1.
template <class Key>
std::uint32_t round_aspect(double x, Key key) {
    const double lo = std::floor(x);
    const double hi = std::ceil(x);
    // `key` is an aspect error, so this is not ordinary rounding. A 2000 x 29 image fitted into
    // 100 x 100 has aspect 68.97 and x = 1.45; height 1 is off by 31.03 and height 2 by 18.97, so
    // 2 is chosen.
    const double chosen = key(lo) > key(hi) ? hi : lo;
    return std::max<std::uint32_t>(saturate_u32(chosen), 1);
}

error::VekError zero_division(std::string m) { return {error::VekErrorKind::ZeroDivisionError, std::move(m)}; }

}  // namespace

Result<std::optional<Image>> thumbnail_with_input(const Image& image, std::int64_t sw, std::int64_t sh,
                                                  const ResampleInput& resample) {
    const image::SharedDynamic px = ZV_TRY(image.materialized_shared());
    const std::int64_t w = px->width();
    const std::int64_t h = px->height();
    // Returns before the filter is parsed, so an unknown filter goes unreported when the image
    // already fits.
    if (sw >= w && sh >= h) return std::optional<Image>{};
    if (h == 0) return std::unexpected(zero_division("division by zero"));
    // Every path for a zero-width image ends in an error; the steps only select which. A zero
    // height comes first, then width and height of opposite signs, then an unknown filter unless
    // the height is negative, and last the size error.
    if (w == 0) {
        if (sh == 0) return std::unexpected(zero_division("division by zero"));
        if (static_cast<double>(sw) / static_cast<double>(sh) < 0.0) {
            return std::unexpected(zero_division("float division by zero"));
        }
        if (sh >= 0) ZV_TRY_VOID(parse_resample_input(resample));
        return std::unexpected(error::value_error("height and width must be > 0"));
    }
    // From here the image sides are positive, sw is about to be limited to positive values and sh
    // is not zero, so the divisions below are defined.
    if (sw == 0 || sh == 0) return std::unexpected(zero_division("division by zero"));
    if (sw < 0) return std::unexpected(error::value_error("scale must be > 0"));

    // Capping at the source size keeps the thumbnail from enlarging a side.
    const double tw = static_cast<double>(std::min(w, sw));
    const double th = static_cast<double>(std::min(h, sh));
    const double aspect = static_cast<double>(w) / static_cast<double>(h);
    const auto key_w = [&](double n) { return std::fabs(aspect - n / th); };
    // floor(x) can be 0 when the height comes out below one pixel. Rating it 0.0 avoids the
    // division and makes round_aspect pick it, then raise it to 1.
    const auto key_h = [&](double n) { return n == 0.0 ? 0.0 : std::fabs(aspect - tw / n); };
    std::uint32_t out_w = 0;
    std::uint32_t out_h = 0;
    // The side that limits the fit is kept and the other follows from the aspect. A negative sh
    // always takes the other branch, where the width alone sets the size.
    if (sh >= 0 && tw / th >= aspect) {
        out_w = round_aspect(th * aspect, key_w);
        out_h = static_cast<std::uint32_t>(th);
    } else {
        out_w = static_cast<std::uint32_t>(tw);
        out_h = round_aspect(tw / aspect, key_h);
    }
    std::uint8_t filter = ZV_TRY(parse_resample_input(resample));
    const auto mode = image.explicit_mode();
    // Overrides the filter only after parsing, so a bad filter is an error for these modes too.
    if (image.has_palette_mode() || (mode && (*mode == "P" || *mode == "PA" || *mode == "1"))) {
        filter = FILTER_NEAREST;
    }
    return std::optional<Image>{image.push_op(PipelineOp::Thumbnail{filter, out_w, out_h})};
}

Result<Image> reduce_with_input(const Image& image, const ReduceFactor& factor, const ReduceBoxInput& box) {
    std::int64_t fx = 0;
    std::int64_t fy = 0;
    if (const auto* n = std::get_if<std::int64_t>(&factor)) {
        fx = fy = *n;
    } else if (std::holds_alternative<ReduceFloatSequence>(factor)) {
        return std::unexpected(error::type_error("'float' object cannot be interpreted as an integer"));
    } else if (const auto* t = std::get_if<ReduceForeignType>(&factor)) {
        return std::unexpected(error::type_error("'" + t->type_name + "' object cannot be interpreted as an integer"));
    } else {
        const auto& v = std::get<std::vector<std::int64_t>>(factor);
        if (v.size() != 2) {
            return std::unexpected(
                error::type_error("argument 1 must be sequence of length 2, not " + std::to_string(v.size())));
        }
        fx = v[0];
        fy = v[1];
    }
    const bool has_box = !std::holds_alternative<std::monostate>(box);
    // Palette images accept only factor 1 on both axes without a box. This precedes the range
    // check, so factor 0 on such an image reports the mode.
    if (image.has_palette_mode() && (has_box || fx != 1 || fy != 1)) {
        return std::unexpected(error::value_error("image has wrong mode"));
    }
    for (const std::int64_t f : {fx, fy}) {
        // Factors too large for the record get the same message as those below 1; what passes can
        // be cast without loss.
        if (f < 1 || f > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
            return std::unexpected(error::value_error("scale must be > 0"));
        }
    }
    const PipelineOp::Reduce record{static_cast<std::uint32_t>(fx), static_cast<std::uint32_t>(fy)};
    // A factor of 1 on both axes still appends a record.
    if (!has_box) return image.push_op(record);

    if (const auto* t = std::get_if<ReduceForeignType>(&box)) {
        return std::unexpected(error::type_error("argument 2 must be 4-item sequence, not " + t->type_name));
    }
    const auto& v = std::get<std::vector<std::int64_t>>(box);
    if (v.size() != 4) {
        return std::unexpected(
            error::type_error("argument 2 must be sequence of length 4, not " + std::to_string(v.size())));
    }
    std::array<std::int32_t, 4> b{};
    for (std::size_t i = 0; i < 4; ++i) {
        // Both ends are tested before the cast, so no corner wraps round; the first bad one in
        // list order is reported.
        if (v[i] > std::numeric_limits<std::int32_t>::max()) {
            return std::unexpected(overflow("signed integer is greater than maximum"));
        }
        if (v[i] < std::numeric_limits<std::int32_t>::min()) {
            return std::unexpected(overflow("signed integer is less than minimum"));
        }
        b[i] = static_cast<std::int32_t>(v[i]);
    }
    if (b[2] < b[0] || b[3] < b[1]) return std::unexpected(error::value_error("box can't be empty"));
    // The corners are not compared with the image size here; they go to the crop as given, and its
    // failure ends the reduce.
    const Image cropped = ZV_TRY(crop::crop(image, b));
    return cropped.push_op(record);
}

}  // namespace zarvel::ops::resize
