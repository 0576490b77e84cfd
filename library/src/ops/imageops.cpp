// Colour inputs of the imageops family as received from callers, before they are resolved for an
// image's mode.

#include "ops/imageops.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <string>

#include "color.hpp"
#include "pending_op.hpp"

namespace zarvel::ops::imageops {

namespace {

using image::Image;
using pipeline::PipelineOp;

error::VekError zero_division(std::string m) { return {error::VekErrorKind::ZeroDivisionError, std::move(m)}; }
error::VekError index_error(std::string m) { return {error::VekErrorKind::IndexError, std::move(m)}; }
error::VekError os_error(std::string m) { return {error::VekErrorKind::OsError, std::move(m)}; }
error::VekError empty_size() { return error::value_error("height and width must be > 0"); }

// Round half to even, clamped to the u32 range (NaN to 0).
std::uint32_t round_clamped(double v) {
    const double r = std::nearbyint(v);
    // Written as a negated comparison so that NaN takes this branch along with negative values.
    // The upper limit is tested before the cast because converting an out-of-range double to an
    // integer is undefined.
    if (!(r > 0.0)) return 0;
    if (r >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(r);
}

// Contain asks for the largest size of the image's proportions that fits inside the box, Cover for
// the smallest that fills it.
enum class FitKind { Contain, Cover };

// Compares width-to-height ratios, keeps one side of the box and derives the other from the image.
// 400 x 200 into 100 x 100 has ratios 2 and 1: Contain keeps the width and gives 100 x 50, Cover
// keeps the height and gives 200 x 100. A zero height of image or box is refused before it can
// divide; a zero box width goes through.
Result<FitDimensions> fit_dimensions(const Image& image, std::uint32_t w, std::uint32_t h, FitKind kind) {
    const auto [iw, ih] = ZV_TRY(image.size());
    if (h == 0 || ih == 0) return std::unexpected(zero_division("division by zero"));
    const double im_ratio = static_cast<double>(iw) / static_cast<double>(ih);
    const double dest_ratio = static_cast<double>(w) / static_cast<double>(h);
    const FitDimensions same{{iw, ih}, {w, h}};
    // Nearly equal ratios return the box itself, so rounding cannot move a side by one.
    if (std::fabs(im_ratio - dest_ratio) < 1e-10) return same;
    const bool match_width = kind == FitKind::Contain ? im_ratio > dest_ratio : im_ratio < dest_ratio;
    if (match_width) {
        // Reached with Cover: under Contain an image ratio of 0 cannot exceed the box's.
        if (iw == 0) return std::unexpected(zero_division("division by zero"));
        return FitDimensions{{iw, ih}, {w, round_clamped(static_cast<double>(ih) / static_cast<double>(iw) * w)}};
    }
    return FitDimensions{{iw, ih}, {round_clamped(static_cast<double>(iw) / static_cast<double>(ih) * h), h}};
}

// The fit family takes filter numbers and absence; any text, a valid name
// included, is refused.
Result<std::uint8_t> fit_filter(const resize::ResampleInput& filter) {
    if (const auto* text = std::get_if<std::string>(&filter)) {
        return std::unexpected(error::value_error(resize::unknown_filter_message(*text)));
    }
    return resize::parse_resample_input(filter);
}

Result<Image> contain_or_cover(const Image& image, std::uint32_t w, std::uint32_t h,
                               const resize::ResampleInput& filter, FitKind kind) {
    // The computed size serves the checks below; the op itself carries the requested box. Size
    // errors are reported before a refused filter.
    const FitDimensions d = ZV_TRY(fit_dimensions(image, w, h, kind));
    const std::uint8_t code = ZV_TRY(fit_filter(filter));
    const auto [iw, ih] = d.image;
    const auto [nw, nh] = d.target;
    // One empty result is let through: an image of zero width whose height already equals the
    // computed one.
    const bool empty_accepted = nw == 0 && iw == 0 && nh == ih;
    if ((nw == 0 || nh == 0) && !empty_accepted) {
        return std::unexpected(error::value_error("height and width must be > 0"));
    }
    if (kind == FitKind::Contain) return image.push_op(PipelineOp::Contain{code, w, h});
    return image.push_op(PipelineOp::Cover{code, w, h});
}

}  // namespace

Result<FitDimensions> contain_dimensions(const Image& image, std::uint32_t w, std::uint32_t h) {
    return fit_dimensions(image, w, h, FitKind::Contain);
}

Result<FitDimensions> cover_dimensions(const Image& image, std::uint32_t w, std::uint32_t h) {
    return fit_dimensions(image, w, h, FitKind::Cover);
}

// Anything outside the range from 0 up to but not including 0.5, NaN among it, counts as no bleed.
double normalize_bleed(double bleed) noexcept { return (bleed >= 0.0 && bleed < 0.5) ? bleed : 0.0; }

Status validate_fit_geometry(const Image& image, std::uint32_t h, double bleed) {
    const auto [iw, ih] = ZV_TRY(image.size());
    (void)iw;
    const double height = static_cast<double>(ih);
    // A bleed of exactly 0.5 takes the whole height from the two sides together and leaves nothing
    // to divide by. fit and fit_with_input pass the bleed through normalize_bleed first, which
    // turns 0.5 into 0.
    if (ih == 0 || 2.0 * (bleed * height) == height) return std::unexpected(zero_division("float division by zero"));
    if (h == 0) return std::unexpected(zero_division("division by zero"));
    return {};
}

Status validate_fit_resize_dimensions(const Image& image, std::uint32_t w, std::uint32_t h, double bleed) {
    const auto [iw, ih] = ZV_TRY(image.size());
    (void)h;
    (void)bleed;
    // A fit from or to zero width has no pixels to produce.
    if (w == 0 || iw == 0) return std::unexpected(empty_size());
    return {};
}

// Answers as a Python unpacking into two names would: a lone number, a value that is no sequence
// and a sequence of the wrong length are each refused with the matching message.
Result<std::pair<double, double>> resolve_fit_centering(const CenteringInput& centering) {
    if (std::holds_alternative<double>(centering)) {
        return std::unexpected(error::type_error("cannot unpack non-iterable float object"));
    }
    if (std::holds_alternative<CenteringOther>(centering)) {
        return std::unexpected(error::type_error("cannot unpack non-iterable NoneType object"));
    }
    const auto& v = std::get<std::vector<double>>(centering);
    if (v.size() < 2) {
        return std::unexpected(
            error::value_error("not enough values to unpack (expected 2, got " + std::to_string(v.size()) + ")"));
    }
    if (v.size() > 2) return std::unexpected(error::value_error("too many values to unpack (expected 2)"));
    // Each coordinate is judged alone: (2.0, 0.25) becomes (0.5, 0.25).
    const auto keep = [](double c) { return (std::isfinite(c) && c >= 0.0 && c <= 1.0) ? c : 0.5; };
    return std::pair{keep(v[0]), keep(v[1])};
}

// The short form, bicubic and centred. The bleed is normalised first, so that the checks and the
// op see the same value.
Result<Image> fit(const Image& image, std::uint32_t w, std::uint32_t h, double bleed) {
    bleed = normalize_bleed(bleed);
    ZV_TRY_VOID(validate_fit_geometry(image, h, bleed));
    ZV_TRY_VOID(validate_fit_resize_dimensions(image, w, h, bleed));
    return image.push_op(PipelineOp::Fit{resize::FILTER_BICUBIC, w, h, bleed, 0.5, 0.5});
}

// The order decides which error a call with several bad arguments reports: centering, then zero
// heights, then the filter, then zero widths.
Result<Image> fit_with_input(const Image& image, std::uint32_t w, std::uint32_t h, const resize::ResampleInput& filter,
                             double bleed, const CenteringInput& centering) {
    const auto [cx, cy] = ZV_TRY(resolve_fit_centering(centering));
    bleed = normalize_bleed(bleed);
    ZV_TRY_VOID(validate_fit_geometry(image, h, bleed));
    const std::uint8_t code = ZV_TRY(fit_filter(filter));
    ZV_TRY_VOID(validate_fit_resize_dimensions(image, w, h, bleed));
    return image.push_op(PipelineOp::Fit{code, w, h, bleed, cx, cy});
}

Result<Image> contain_with_input(const Image& image, std::uint32_t w, std::uint32_t h,
                                 const resize::ResampleInput& filter) {
    return contain_or_cover(image, w, h, filter, FitKind::Contain);
}

Result<Image> cover_with_input(const Image& image, std::uint32_t w, std::uint32_t h,
                               const resize::ResampleInput& filter) {
    return contain_or_cover(image, w, h, filter, FitKind::Cover);
}

Result<Image> crop_border(const Image& image, std::uint32_t border) {
    const auto [iw, ih] = ZV_TRY(image.size());
    // Compared with half the side, since doubling the border could overflow. A 5-pixel side takes
    // a border of up to 2, which leaves 1 pixel; a 4-pixel side takes 2 as well, which leaves
    // none.
    if (border > iw / 2) return std::unexpected(error::value_error("Coordinate 'right' is less than 'left'"));
    if (border > ih / 2) return std::unexpected(error::value_error("Coordinate 'lower' is less than 'upper'"));
    return image.push_op(PipelineOp::CropBorder{border});
}

Image mirror(const Image& image) { return image.push_op(PipelineOp::Mirror{}); }

// ---- scale, pad and expand ----

namespace {

bool is_i16_mode(std::string_view m) { return m == "I;16" || m == "I;16L" || m == "I;16B" || m == "I;16N"; }

// The fill-colour rules group the modes by what one integer and a list mean.
enum class ColorGroup { Luma, I16, I, F, LA, PA, P, Rgb, Rgba };

ColorGroup color_group(std::string_view m) {
    if (m == "1" || m == "L") return ColorGroup::Luma;
    if (is_i16_mode(m)) return ColorGroup::I16;
    if (m == "I") return ColorGroup::I;
    if (m == "F") return ColorGroup::F;
    if (m == "LA") return ColorGroup::LA;
    if (m == "PA") return ColorGroup::PA;
    if (m == "P") return ColorGroup::P;
    if (m == "RGBA" || m == "RGBa" || m == "RGBX" || m == "CMYK") return ColorGroup::Rgba;
    // Modes not named above land here, "RGB" among them.
    return ColorGroup::Rgb;
}

std::uint32_t clamp_byte(std::int64_t v) { return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, 255)); }

// The first component goes into the lowest byte: pack(1, 2, 3, 255) is 0xFF030201.
std::uint32_t pack(std::uint32_t b0, std::uint32_t b1, std::uint32_t b2, std::uint32_t b3) {
    return b0 | (b1 << 8) | (b2 << 16) | (b3 << 24);
}

error::VekError color_arity_error(ColorGroup g) {
    switch (g) {
        case ColorGroup::Luma:
        case ColorGroup::I16:
        case ColorGroup::I: return error::type_error("color must be int or single-element tuple");
        case ColorGroup::F: return error::type_error("must be real number, not tuple");
        case ColorGroup::LA: return error::type_error("color must be int, or tuple of one or two elements");
        default: return error::type_error("color must be int, or tuple of one, three or four elements");
    }
}

// A one-element list means the same as the bare integer. Longer lists are clamped to bytes and
// packed by the layout of their group. A length the group has no case for, an empty list included,
// falls out of the switch to the arity error.
Result<std::uint32_t> color_from_list(const std::vector<std::int64_t>& v, std::string_view mode) {
    const ColorGroup g = color_group(mode);
    const std::size_t n = v.size();
    if (n == 1) return resolve_imageops_color_scalar(v[0], mode);
    // Reads v[i] without a bounds check, so a case may ask just for indexes below the n it has
    // tested.
    const auto c = [&](std::size_t i) { return clamp_byte(v[i]); };
    switch (g) {
        case ColorGroup::LA:
            // The grey fills the three colour bytes and the alpha the fourth: (10, 200) packs to
            // 0xC80A0A0A.
            if (n == 2) return pack(c(0), c(0), c(0), c(1));
            break;
        case ColorGroup::PA:
            if (n == 2) return pack(c(0), c(0), c(0), c(1));
            if (n == 3 || n == 4) return pack(c(0), c(1), c(2), 255);
            break;
        case ColorGroup::P:
            // The palette receives the colour; the canvas holds index 0.
            if (n == 3) return pack(0, 0, 0, 255);
            if (n == 4) {
                if (v[3] != 255) return std::unexpected(error::value_error("cannot add non-opaque RGBA color to RGB palette"));
                return pack(0, 0, 0, 255);
            }
            break;
        case ColorGroup::Rgb:
            // A fourth element is accepted and dropped; the last byte is 255 either way.
            if (n == 3 || n == 4) return pack(c(0), c(1), c(2), 255);
            break;
        case ColorGroup::Rgba:
            if (n == 3) return pack(c(0), c(1), c(2), 255);
            if (n == 4) return pack(c(0), c(1), c(2), c(3));
            break;
        default: break;
    }
    return std::unexpected(color_arity_error(g));
}

Result<std::uint32_t> color_from_text(const std::string& text, std::string_view mode) {
    // Parsed before the mode is looked at, so a malformed colour is reported as such even in "F",
    // which refuses text.
    const color::Rgba8 rgba = ZV_TRY(color::parse_color_str(text));
    const ColorGroup g = color_group(mode);
    if (g == ColorGroup::F) return std::unexpected(error::VekError(error::VekErrorKind::KeyError, std::string(mode)));
    if (g == ColorGroup::P) return pack(0, 0, 0, 255);
    if (g == ColorGroup::Luma || g == ColorGroup::I) {
        // Weighted grey in 16-bit fixed point: the weights add up to 65536, and 32768 is the half
        // that rounds to nearest. Pure red gives 5029493 >> 16 = 76.
        const std::int64_t grey = (19595 * std::int64_t{rgba[0]} + 38470 * std::int64_t{rgba[1]} +
                                   7471 * std::int64_t{rgba[2]} + 32768) >> 16;
        return resolve_imageops_color_scalar(grey, mode);
    }
    const color::ModeColor mc = ZV_TRY(color::getcolor(rgba[0], rgba[1], rgba[2], rgba[3], mode));
    // Flattens the colour variant into plain components, so that text ends in the same packing
    // rules as a list. The last branch takes the form with hue, saturation and value.
    const std::vector<std::int64_t> parts = std::visit(
        [](const auto& v) -> std::vector<std::int64_t> {
            using T = std::remove_cvref_t<decltype(v)>;
            if constexpr (std::is_same_v<T, color::Grey>) return {v.value};
            else if constexpr (std::is_same_v<T, color::GreyAlpha>) return {v.grey, v.alpha};
            else if constexpr (std::is_same_v<T, color::Rgb>) return {v.red, v.green, v.blue};
            else if constexpr (std::is_same_v<T, color::Rgba>) return {v.red, v.green, v.blue, v.alpha};
            else return {v.hue, v.saturation, v.value};
        },
        mc);
    std::vector<std::int64_t> clamped(parts.size());
    std::ranges::transform(parts, clamped.begin(), [](std::int64_t p) { return std::clamp<std::int64_t>(p, 0, 255); });
    return color_from_list(clamped, mode);
}

// Which axes of a pad need an offset: the contained size differs from the target there.
std::pair<bool, bool> pad_axes(std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th) {
    const Size c = pad_containment_dimensions(w, h, tw, th);
    return {c.first != tw, c.second != th};
}

// Zero heights divide; a contained size with a zero side cannot be produced.
Status check_pad_size(std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th) {
    // Has to come before the containment below, which divides by both heights.
    if (th == 0 || h == 0) return std::unexpected(zero_division("division by zero"));
    const Size c = pad_containment_dimensions(w, h, tw, th);
    if (c.first == 0 || c.second == 0) return std::unexpected(empty_size());
    return {};
}

}  // namespace

// Callers must rule out zero heights first, as check_pad_size does. 300 x 200 into 100 x 100 gives
// 100 x 67, from 200 / 300 * 100 = 66.67. A zero image width stays zero, since its ratio of 0
// cannot take the branch that divides by w.
Size pad_containment_dimensions(std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th) noexcept {
    const double im_ratio = static_cast<double>(w) / static_cast<double>(h);
    const double dest_ratio = static_cast<double>(tw) / static_cast<double>(th);
    if (std::fabs(im_ratio - dest_ratio) < 1e-10) return {tw, th};
    if (im_ratio > dest_ratio) return {tw, round_clamped(static_cast<double>(h) / static_cast<double>(w) * tw)};
    return {round_clamped(im_ratio * th), th};
}

// Rounds half to even: a factor of 0.5 turns 5 into 2 and 7 into 4. NaN and infinity are sorted
// out first, because rounding would pass them on to the cast. A result beyond the u32 range is an
// error, and a negative one becomes 0.
Result<std::uint32_t> scale_side(double factor, std::uint32_t side) {
    const double v = factor * static_cast<double>(side);
    if (std::isnan(v)) return std::unexpected(error::value_error("cannot convert float NaN to integer"));
    if (std::isinf(v)) {
        return std::unexpected(error::VekError(error::VekErrorKind::OverflowError,
                                               "cannot convert float infinity to integer"));
    }
    const double r = std::nearbyint(v);
    if (r > 4294967295.0) {
        return std::unexpected(
            error::VekError(error::VekErrorKind::OverflowError, "signed integer is greater than maximum"));
    }
    return r > 0.0 ? static_cast<std::uint32_t>(r) : 0u;
}

Result<Image> scale_with_input(const Image& image, double factor, const resize::ResampleInput& filter) {
    // NaN is tested by itself because both comparisons below are false for it.
    if (std::isnan(factor)) return std::unexpected(error::value_error("cannot convert float NaN to integer"));
    // Returns before the filter is parsed, so an unknown filter goes unreported at a factor of 1.
    if (factor == 1.0) return image.copy();
    if (factor <= 0.0) return std::unexpected(error::value_error("the factor must be greater than 0"));
    const auto [w, h] = ZV_TRY(image.size());
    const std::uint32_t nw = ZV_TRY(scale_side(factor, w));
    const std::uint32_t nh = ZV_TRY(scale_side(factor, h));
    const std::uint8_t code = ZV_TRY(resize::parse_resample_input(filter));
    // The op takes the factor rather than the sizes; nw and nh serve the check for an empty
    // result.
    if (nw != 0 && nh != 0) return image.push_op(PipelineOp::Scale{code, factor});
    // A 0 x 0 image comes back as a copy. One empty side, or a side that rounds to 0, is an error:
    // 10 x 1 at a factor of 0.5 fails, because 0.5 rounds to 0.
    if (w == 0 && h == 0) return image.copy();
    return std::unexpected(empty_size());
}

Result<std::pair<double, double>> resolve_pad_centering(const PadCenteringInput& centering, bool x_needed,
                                                        bool y_needed) {
    if (std::holds_alternative<std::monostate>(centering)) return std::pair{0.5, 0.5};
    if (std::holds_alternative<double>(centering)) {
        return std::unexpected(error::type_error("'float' object is not subscriptable"));
    }
    if (std::holds_alternative<CenteringOther>(centering)) {
        return std::unexpected(error::type_error("'NoneType' object is not subscriptable"));
    }
    const auto& v = std::get<std::vector<double>>(centering);
    // Reads a coordinate just for an axis that needs an offset and gives 0.5 for the other. A
    // one-element list therefore works while x alone is needed and is an index error once y is.
    // Unlike resolve_fit_centering, this passes values on without a range check.
    const auto item = [&](std::size_t i, bool needed) -> Result<double> {
        if (!needed) return 0.5;
        if (i >= v.size()) return std::unexpected(index_error("tuple index out of range"));
        return v[i];
    };
    const double x = ZV_TRY(item(0, x_needed));
    const double y = ZV_TRY(item(1, y_needed));
    return std::pair{x, y};
}

bool is_luma_mode(std::string_view mode) noexcept { return mode == "1" || mode == "I" || mode == "L" || is_i16_mode(mode); }

std::uint32_t resolve_imageops_color_scalar(std::int64_t value, std::string_view mode) {
    const std::uint32_t c = clamp_byte(value);
    switch (color_group(mode)) {
        case ColorGroup::Luma:
        case ColorGroup::I16: return pack(c, c, c, 255);
        // Not clamped: the low 32 bits are kept, so -1 becomes 0xFFFFFFFF.
        case ColorGroup::I: return static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
        // The bit pattern of the float travels in the same 32 bits: 1 becomes 0x3F800000.
        case ColorGroup::F: return std::bit_cast<std::uint32_t>(static_cast<float>(value));
        case ColorGroup::LA: return pack(c, c, c, 0);
        case ColorGroup::PA: return pack(c, 0, 0, 0);
        // The number lands in the first byte alone: 300 in "RGB" is clamped to 255 and packs to
        // 0xFF0000FF.
        case ColorGroup::P:
        case ColorGroup::Rgb: return pack(c, 0, 0, 255);
        case ColorGroup::Rgba: return pack(c, 0, 0, 0);
    }
    return 0;
}

Result<ImageOpsColor> resolve_imageops_color(const ImageopsColorInput& color, std::string_view mode) {
    // A colour that was not given stays absent here instead of turning into a number;
    // expand_with_input reads that absence as 0.
    if (std::holds_alternative<std::monostate>(color)) return ImageOpsColor{};
    if (const auto* n = std::get_if<std::int64_t>(&color)) return ImageOpsColor{resolve_imageops_color_scalar(*n, mode)};
    if (const auto* v = std::get_if<std::vector<std::int64_t>>(&color)) {
        return ImageOpsColor{ZV_TRY(color_from_list(*v, mode))};
    }
    if (const auto* text = std::get_if<std::string>(&color)) return ImageOpsColor{ZV_TRY(color_from_text(*text, mode))};
    return std::unexpected(error::type_error("color must be int or tuple"));
}

Result<Image> pad(const Image& image, std::uint32_t w, std::uint32_t h, ImageOpsColor color) {
    const auto [iw, ih] = ZV_TRY(image.size());
    // Tested before the size check, so an image of zero height but some width, padded to its own
    // size, is copied instead of refused.
    if (w != 0 && w == iw && h == ih) return image.copy();
    ZV_TRY_VOID(check_pad_size(iw, ih, w, h));
    return image.push_op(PipelineOp::Pad{resize::FILTER_BICUBIC, color, w, h, 0.5, 0.5});
}

Result<Image> pad_with_input(const Image& image, std::uint32_t w, std::uint32_t h, const resize::ResampleInput& filter,
                             const ImageopsColorInput& color, const PadCenteringInput& centering) {
    const std::uint8_t code = ZV_TRY(fit_filter(filter));
    const auto [iw, ih] = ZV_TRY(image.size());
    ZV_TRY_VOID(check_pad_size(iw, ih, w, h));
    const auto [x_needed, y_needed] = pad_axes(iw, ih, w, h);
    // The contained image covers the whole target here, so neither the colour nor the centering
    // has a use. Both are left unread, and a malformed one is not reported.
    if (!x_needed && !y_needed) {
        if (iw == w && ih == h) return image.copy();
        return image.push_op(PipelineOp::Pad{code, std::nullopt, w, h, 0.5, 0.5});
    }
    const auto [cx, cy] = ZV_TRY(resolve_pad_centering(centering, x_needed, y_needed));
    // The result is kept in a named variable because `mode` below refers to the string inside it.
    const Result<std::string> mode_read = image.mode();
    if (!mode_read) return std::unexpected(mode_read.error());
    const std::string& mode = *mode_read;
    const ImageOpsColor fill = ZV_TRY(resolve_imageops_color(color, mode));
    return image.push_op(PipelineOp::Pad{code, fill, w, h, cx, cy});
}

Result<Image> expand_with_input(const Image& image, const ExpandBorders& borders, const ImageopsColorInput& fill) {
    const Result<std::string> mode_read = image.mode();
    if (!mode_read) return std::unexpected(mode_read.error());
    const std::string& mode = *mode_read;
    const ImageOpsColor c = ZV_TRY(resolve_imageops_color(fill, mode));
    // The borders go into the op in the order they were given, and an absent fill becomes 0.
    return image.copy().push_op(PipelineOp::Expand{borders[0], borders[1], borders[2], borders[3], c.value_or(0)});
}

// ---- mode and mask checks, the per-pixel lowerings ----

Status validate_imageops_mask(const Image& image, const ImageopsMask& mask) {
    // An object that is not an image is refused by its type name, while no mask at all passes. For
    // an image mask the mode is tested before the size.
    if (const auto* other = std::get_if<MaskForeign>(&mask)) {
        return std::unexpected(
            error::VekError(error::VekErrorKind::AttributeError, "'" + other->type_name + "' object has no attribute 'load'"));
    }
    const auto* m = std::get_if<Image>(&mask);
    if (!m) return {};
    const Result<std::string> mode_read = m->mode();
    if (!mode_read) return std::unexpected(mode_read.error());
    const std::string& mode = *mode_read;
    if (mode != "1" && mode != "L") return std::unexpected(error::value_error("bad transparency mask"));
    if (ZV_TRY(m->size()) != ZV_TRY(image.size())) return std::unexpected(error::value_error("images do not match"));
    return {};
}

Status validate_autocontrast_mode(const Image& image) {
    const Result<std::string> mode_read = image.mode();
    if (!mode_read) return std::unexpected(mode_read.error());
    const std::string& mode = *mode_read;
    // "P" and the remaining modes differ in the kind of error: not implemented for "P", an OS
    // error naming the mode for the others.
    if (mode == "L" || mode == "RGB") return {};
    if (mode == "P") return std::unexpected(error::not_implemented("mode P support coming soon"));
    return std::unexpected(os_error("not supported for mode " + mode));
}

Image flip(const Image& image) { return image.push_op(PipelineOp::Flip{}); }

Result<Image> invert(const Image& image) {
    const Result<std::string> mode_read = image.mode();
    if (!mode_read) return std::unexpected(mode_read.error());
    const std::string& mode = *mode_read;
    if (mode == "P") return std::unexpected(error::not_implemented("mode P support coming soon"));
    // This lists the refusals, not the accepted modes: a mode not named here gets the op appended.
    if (mode == "LA" || mode == "PA" || mode == "RGBA" || mode == "CMYK") {
        return std::unexpected(os_error("not supported for mode " + mode));
    }
    return image.push_op(PipelineOp::Invert{});
}

Result<Image> equalize(const Image& image, const ImageopsMask& mask) {
    // Runs first, so a bad mask is reported even for an image whose mode is refused below.
    ZV_TRY_VOID(validate_imageops_mask(image, mask));
    const Result<std::string> mode_read = image.mode();
    if (!mode_read) return std::unexpected(mode_read.error());
    const std::string& mode = *mode_read;
    if (mode != "L" && mode != "P" && mode != "RGB") return std::unexpected(os_error("not supported for mode " + mode));
    if (const auto* m = std::get_if<Image>(&mask)) {
        // The op shares ownership of its own Image object, so the pending step does not depend on
        // the caller's mask variable staying alive.
        return image.push_op(PipelineOp::EqualizeMask{std::make_shared<const Image>(*m)});
    }
    return image.push_op(PipelineOp::Equalize{});
}

// Walks 12-byte entries: the tag in bytes 0 and 1, the type in 2 and 3, the count in 4 to 7 and
// the value in 8 to 11. Entries with tag 274 are left out, and the others keep their order.
std::vector<std::vector<std::uint8_t>> exif_transpose_entries(std::span<const std::uint8_t> entries,
                                                             bool little_endian_in, bool little_endian_out) {
    const auto read16 = [&](const std::uint8_t* p) -> std::uint32_t {
        return little_endian_in ? (p[0] | (p[1] << 8)) : ((p[0] << 8) | p[1]);
    };
    const auto write = [&](std::uint8_t* p, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            const int shift = little_endian_out ? 8 * i : 8 * (bytes - 1 - i);
            p[i] = static_cast<std::uint8_t>(v >> shift);
        }
    };
    std::vector<std::vector<std::uint8_t>> out;
    // A tail shorter than 12 bytes is ignored: 30 bytes give two entries.
    for (std::size_t at = 0; at + 12 <= entries.size(); at += 12) {
        const std::uint8_t* e = entries.data() + at;
        const std::uint32_t tag = read16(e);
        if (tag == 274) continue;
        std::vector<std::uint8_t> entry(e, e + 12);
        const std::uint32_t type = read16(e + 2);
        // The byte shifted by 24 is widened to unsigned first, as it could otherwise run into the
        // sign bit of int.
        const std::uint32_t count = little_endian_in ? (e[4] | (e[5] << 8) | (e[6] << 16) | (std::uint32_t{e[7]} << 24))
                                                     : ((std::uint32_t{e[4]} << 24) | (e[5] << 16) | (e[6] << 8) | e[7]);
        // A single 16-bit value under tag 256 is widened to 32 bits, and the type changes from 3
        // to 4 to match. In big-endian order 640 is stored as 02 80 00 00 and becomes 00 00 02 80;
        // with the type changed alone, a 32-bit read would give a far larger number.
        if (tag == 256 && type == 3 && count == 1) {
            write(entry.data() + 2, 4, 2);
            write(entry.data() + 8, read16(e + 8), 4);
        }
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace zarvel::ops::imageops
