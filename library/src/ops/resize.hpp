#pragma once
// Resize and reduce: filter selection, box checks, the reducing gap, and the
// lowering of resize and reduce requests into Resize, ResizeBox, Reduce and
// Crop records.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "image/image.hpp"
#include "result.hpp"

namespace zarvel::ops::resize {

// A resampling filter: absent, a filter number, or a filter name.
using ResampleInput = std::variant<std::monostate, std::int64_t, std::string>;

// Filter codes of the records: 0 nearest, 1 bilinear, 2 bicubic, 3 lanczos, 4 box, 5 hamming.
inline constexpr std::uint8_t FILTER_NEAREST = 0;
inline constexpr std::uint8_t FILTER_BICUBIC = 2;

// (left, upper, right, lower) in source pixels, right and lower exclusive.
using ResizeBox = std::array<double, 4>;

// The unknown-filter ValueError text of the six filters, with `shown` in the braces.
[[nodiscard]] std::string unknown_filter_message(std::string_view shown);

// The filter code of a Python filter number or name (absent: bicubic); anything
// else is the unknown-filter ValueError.
[[nodiscard]] Result<std::uint8_t> parse_resample_input(const ResampleInput& input);

// Whether the image is "P" or "1" as far as its held state tells without evaluation.
[[nodiscard]] bool known_nearest_mode(const image::Image& image);

// Appends Resize (nearest for images known to be "P" or "1"); never fails.
[[nodiscard]] image::Image resize_with_filter(const image::Image& image, std::uint32_t width, std::uint32_t height,
                                              std::uint8_t filter);

// The box checked against a source size, each value rounded to single precision.
[[nodiscard]] Result<ResizeBox> validate_resize_box(const ResizeBox& box, std::uint32_t width, std::uint32_t height);

// Whether nearest sampling of [start, end) onto `out` pixels maps every output
// index to the same source index.
[[nodiscard]] bool nearest_box_axis_maps_identity(std::uint32_t in, std::uint32_t out, double start, double end);

// The reduction factor of one axis for a reducing gap: at least 1.
[[nodiscard]] Result<std::uint32_t> reducing_factor(double extent, std::uint32_t out, double gap);

// What a resize is asked for, as the caller received it.
struct ResizeRequest {
    std::int64_t width = 0;
    std::int64_t height = 0;
    ResampleInput resample;
    std::optional<ResizeBox> box;
    std::optional<double> reducing_gap;
};

// The lowering of a resize: checks, an optional Reduce (with a crop to the
// rows and columns the filter reads) and a Resize or ResizeBox record. A Source
// image is decoded first (its pixels stay cached in `image`).
[[nodiscard]] Result<image::Image> resize_with_options(const image::Image& image, const ResizeRequest& request);

// The lowering of a thumbnail: evaluates the image, then appends a Thumbnail
// record of the largest size within (width, height) that keeps the aspect;
// absent when the image already fits.
[[nodiscard]] Result<std::optional<image::Image>> thumbnail_with_input(const image::Image& image, std::int64_t width,
                                                                      std::int64_t height,
                                                                      const ResampleInput& resample);

// The factor argument of a reduce: one number for both axes, a list of integers,
// a list of numbers not all integers, or the type name of anything else.
struct ReduceFloatSequence {};
struct ReduceForeignType {
    std::string type_name;
};
using ReduceFactor = std::variant<std::int64_t, std::vector<std::int64_t>, ReduceFloatSequence, ReduceForeignType>;
// The box argument of a reduce: absent, a list of integers, or the type name of anything else.
using ReduceBoxInput = std::variant<std::monostate, std::vector<std::int64_t>, ReduceForeignType>;

// The lowering of a reduce: a Reduce record, after a crop when a box is given.
[[nodiscard]] Result<image::Image> reduce_with_input(const image::Image& image, const ReduceFactor& factor,
                                                     const ReduceBoxInput& box);

}  // namespace zarvel::ops::resize
