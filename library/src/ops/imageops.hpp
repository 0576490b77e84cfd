#pragma once
// Colour inputs of the imageops family as received from callers, before they
// are resolved for an image's mode.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace zarvel::ops::imageops {

struct ImageopsColorUnconvertible {};

// Absent, a colour text, an integer, a list of integers, or something else.
using ImageopsColorInput =
    std::variant<std::monostate, std::string, std::int64_t, std::vector<std::int64_t>, ImageopsColorUnconvertible>;

}  // namespace zarvel::ops::imageops

// ---- the fit family, crop border and mirror ----

#include <utility>

#include "image/image.hpp"
#include "ops/resize.hpp"
#include "result.hpp"

namespace zarvel::ops::imageops {

using Size = std::pair<std::uint32_t, std::uint32_t>;

// The image's size and the size that keeps its aspect inside (contain) or
// around (cover) w x h. ZeroDivisionError "division by zero" for a zero height.
struct FitDimensions {
    Size image;
    Size target;
};
[[nodiscard]] Result<FitDimensions> contain_dimensions(const image::Image& image, std::uint32_t w, std::uint32_t h);
[[nodiscard]] Result<FitDimensions> cover_dimensions(const image::Image& image, std::uint32_t w, std::uint32_t h);

// A bleed in [0, 0.5) is kept; anything else (NaN included) becomes 0.
[[nodiscard]] double normalize_bleed(double bleed) noexcept;
// ZeroDivisionErrors of a fit whose cropped height or requested height is zero.
[[nodiscard]] Status validate_fit_geometry(const image::Image& image, std::uint32_t h, double bleed);
// ValueError "height and width must be > 0" for sizes the fit cannot produce.
[[nodiscard]] Status validate_fit_resize_dimensions(const image::Image& image, std::uint32_t w, std::uint32_t h,
                                                    double bleed);

// The centering argument of a fit: one number, a list of numbers, or anything else.
struct CenteringOther {};
using CenteringInput = std::variant<double, std::vector<double>, CenteringOther>;
// (cx, cy) of a two-number list, each outside [0, 1] (or NaN) replaced by 0.5.
[[nodiscard]] Result<std::pair<double, double>> resolve_fit_centering(const CenteringInput& centering);

// A Fit record with bicubic and centre (0.5, 0.5).
[[nodiscard]] Result<image::Image> fit(const image::Image& image, std::uint32_t w, std::uint32_t h, double bleed);
// The lowerings of ops_fit, ops_contain and ops_cover: Fit, Contain and Cover records.
[[nodiscard]] Result<image::Image> fit_with_input(const image::Image& image, std::uint32_t w, std::uint32_t h,
                                                  const resize::ResampleInput& filter, double bleed,
                                                  const CenteringInput& centering);
[[nodiscard]] Result<image::Image> contain_with_input(const image::Image& image, std::uint32_t w, std::uint32_t h,
                                                      const resize::ResampleInput& filter);
[[nodiscard]] Result<image::Image> cover_with_input(const image::Image& image, std::uint32_t w, std::uint32_t h,
                                                    const resize::ResampleInput& filter);

// A CropBorder record; a border above half a side is refused.
[[nodiscard]] Result<image::Image> crop_border(const image::Image& image, std::uint32_t border);
// A Mirror record.
[[nodiscard]] image::Image mirror(const image::Image& image);

}  // namespace zarvel::ops::imageops
