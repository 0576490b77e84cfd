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

#include <array>
#include <optional>
#include <span>
#include <string_view>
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

// ---- scale, pad and expand ----

// The contained size of w x h inside tw x th, as contain computes it; no zero checks
// (callers pass non-zero heights).
[[nodiscard]] Size pad_containment_dimensions(std::uint32_t w, std::uint32_t h, std::uint32_t tw,
                                              std::uint32_t th) noexcept;

// One side times the factor, rounded half to even; NaN, infinity and results above
// 32 bits are refused with the texts of an integer conversion.
[[nodiscard]] Result<std::uint32_t> scale_side(double factor, std::uint32_t side);
// A Scale record, or a copy when the factor is 1 (the filter is then not examined).
[[nodiscard]] Result<image::Image> scale_with_input(const image::Image& image, double factor,
                                                    const resize::ResampleInput& filter);

// The centering of pad: absent, one number, a list of numbers or anything else. Only the
// components of the axes that need padding are read.
using PadCenteringInput = std::variant<std::monostate, double, std::vector<double>, CenteringOther>;
[[nodiscard]] Result<std::pair<double, double>> resolve_pad_centering(const PadCenteringInput& centering,
                                                                      bool x_needed, bool y_needed);

// A fill colour resolved for a mode: the channel bytes in mode order, byte 0 lowest
// ("I": the integer, "F": the float's bits), or none.
using ImageOpsColor = std::optional<std::uint32_t>;
[[nodiscard]] Result<ImageOpsColor> resolve_imageops_color(const ImageopsColorInput& color, std::string_view mode);
// One integer (or one-item list) for a mode.
[[nodiscard]] std::uint32_t resolve_imageops_color_scalar(std::int64_t value, std::string_view mode);
// "1", "I", "L" and the "I;16" family.
[[nodiscard]] bool is_luma_mode(std::string_view mode) noexcept;

// A Pad record with bicubic and centre (0.5, 0.5), or a copy when the size is the image's.
[[nodiscard]] Result<image::Image> pad(const image::Image& image, std::uint32_t w, std::uint32_t h,
                                       ImageOpsColor color);
// The lowering of ops_pad: the filter is a number or absent, the centering and colour
// are examined only when an axis needs padding.
[[nodiscard]] Result<image::Image> pad_with_input(const image::Image& image, std::uint32_t w, std::uint32_t h,
                                                  const resize::ResampleInput& filter,
                                                  const ImageopsColorInput& color,
                                                  const PadCenteringInput& centering);

// Left, top, right and bottom.
using ExpandBorders = std::array<std::uint32_t, 4>;
// An Expand record with the fill resolved for the image's mode (0 when none).
[[nodiscard]] Result<image::Image> expand_with_input(const image::Image& image, const ExpandBorders& borders,
                                                     const ImageopsColorInput& fill);

// ---- mode and mask checks, the per-pixel lowerings ----

// The mask of autocontrast and equalize: absent, an image, or the type name of
// something that is not one.
struct MaskForeign {
    std::string type_name;
};
using ImageopsMask = std::variant<std::monostate, image::Image, MaskForeign>;
[[nodiscard]] Status validate_imageops_mask(const image::Image& image, const ImageopsMask& mask);
[[nodiscard]] Status validate_autocontrast_mode(const image::Image& image);

// A Flip record; an Invert record ("P", "LA", "PA", "RGBA" and "CMYK" refused); an
// Equalize record, masked when a mask is given (only "L", "P" and "RGB").
[[nodiscard]] image::Image flip(const image::Image& image);
[[nodiscard]] Result<image::Image> invert(const image::Image& image);
[[nodiscard]] Result<image::Image> equalize(const image::Image& image, const ImageopsMask& mask);

// The entries of one EXIF directory (12 bytes each, in the block's order) with
// Orientation dropped and a one-value SHORT ImageWidth widened to LONG, written in
// the output order. A trailing partial entry is dropped.
[[nodiscard]] std::vector<std::vector<std::uint8_t>> exif_transpose_entries(std::span<const std::uint8_t> entries,
                                                                           bool little_endian_in,
                                                                           bool little_endian_out);

// A CropBorder record; a border above half a side is refused.
[[nodiscard]] Result<image::Image> crop_border(const image::Image& image, std::uint32_t border);
// A Mirror record.
[[nodiscard]] image::Image mirror(const image::Image& image);

}  // namespace zarvel::ops::imageops
