#include "ops/imageops.hpp"

#include <cmath>
#include <string>

#include "pipeline.hpp"

namespace zarvel::ops::imageops {

namespace {

using image::Image;
using pipeline::PipelineOp;

error::VekError zero_division(std::string m) { return {error::VekErrorKind::ZeroDivisionError, std::move(m)}; }

// Round half to even, clamped to the u32 range (NaN to 0).
std::uint32_t round_clamped(double v) {
    const double r = std::nearbyint(v);
    if (!(r > 0.0)) return 0;
    if (r >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(r);
}

enum class FitKind { Contain, Cover };

Result<FitDimensions> fit_dimensions(const Image& image, std::uint32_t w, std::uint32_t h, FitKind kind) {
    const auto [iw, ih] = ZV_TRY(image.size());
    if (h == 0 || ih == 0) return std::unexpected(zero_division("division by zero"));
    const double im_ratio = static_cast<double>(iw) / static_cast<double>(ih);
    const double dest_ratio = static_cast<double>(w) / static_cast<double>(h);
    const FitDimensions same{{iw, ih}, {w, h}};
    if (std::fabs(im_ratio - dest_ratio) < 1e-10) return same;
    const bool match_width = kind == FitKind::Contain ? im_ratio > dest_ratio : im_ratio < dest_ratio;
    if (match_width) {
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
    const FitDimensions d = ZV_TRY(fit_dimensions(image, w, h, kind));
    const std::uint8_t code = ZV_TRY(fit_filter(filter));
    const auto [iw, ih] = d.image;
    const auto [nw, nh] = d.target;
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

double normalize_bleed(double bleed) noexcept { return (bleed >= 0.0 && bleed < 0.5) ? bleed : 0.0; }

Status validate_fit_geometry(const Image& image, std::uint32_t h, double bleed) {
    const auto [iw, ih] = ZV_TRY(image.size());
    (void)iw;
    const double height = static_cast<double>(ih);
    if (ih == 0 || 2.0 * (bleed * height) == height) return std::unexpected(zero_division("float division by zero"));
    if (h == 0) return std::unexpected(zero_division("division by zero"));
    return {};
}

Status validate_fit_resize_dimensions(const Image& image, std::uint32_t w, std::uint32_t h, double bleed) {
    const auto [iw, ih] = ZV_TRY(image.size());
    const bool refused = (w > 0 && iw == 0 && h < ih) || (w == 0 && !(h == ih && bleed == 0.0 && iw == 0));
    if (refused) return std::unexpected(error::value_error("height and width must be > 0"));
    return {};
}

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
    const auto keep = [](double c) { return (std::isfinite(c) && c >= 0.0 && c <= 1.0) ? c : 0.5; };
    return std::pair{keep(v[0]), keep(v[1])};
}

Result<Image> fit(const Image& image, std::uint32_t w, std::uint32_t h, double bleed) {
    bleed = normalize_bleed(bleed);
    ZV_TRY_VOID(validate_fit_geometry(image, h, bleed));
    ZV_TRY_VOID(validate_fit_resize_dimensions(image, w, h, bleed));
    return image.push_op(PipelineOp::Fit{resize::FILTER_BICUBIC, w, h, bleed, 0.5, 0.5});
}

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
    if (border > iw / 2) return std::unexpected(error::value_error("Coordinate 'right' is less than 'left'"));
    if (border > ih / 2) return std::unexpected(error::value_error("Coordinate 'lower' is less than 'upper'"));
    return image.push_op(PipelineOp::CropBorder{border});
}

Image mirror(const Image& image) { return image.push_op(PipelineOp::Mirror{}); }

}  // namespace zarvel::ops::imageops
