#pragma once
// The filter operations: their checks, and the records they append or the
// pixels they compute. Every entry asks `validate_filter` first, under the
// name of its filter.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "image/image.hpp"
#include "pending_op.hpp"
#include "result.hpp"

namespace zarvel::ops::filter {

// Whether a filter named `filter_name` ("Kernel", "GaussianBlur", "BoxBlur",
// "MinFilter", "MedianFilter", "MaxFilter", "RankFilter", "Mode", "UnsharpMask",
// or any name a Python filter object gives) accepts an image of `mode`.
// Failures are ValueError "image has wrong mode" or "cannot filter palette images".
[[nodiscard]] Status validate_filter_mode(std::string_view mode, std::string_view filter_name);

// validate_filter_mode with the image's mode (reading it may evaluate the image;
// that error comes back unchanged).
[[nodiscard]] Status validate_filter(const image::Image& image, std::string_view filter_name);

// ---- built-in named kernels ----

// The record of a built-in filter name ("BLUR", "SMOOTH_MORE", "CONTOUR",
// "DETAIL", "EDGE_ENHANCE", "EDGE_ENHANCE_MORE", "EMBOSS", "FIND_EDGES",
// "SHARPEN", "SMOOTH"; exact spelling), or absent.
[[nodiscard]] std::optional<pipeline::PipelineOp> named_filter_op(std::string_view name);
// The image with the named kernel appended; NotImplementedError "Filter '{}' not
// yet implemented" for any other name. No mode check.
[[nodiscard]] Result<image::Image> filter_push(const image::Image& image, std::string_view name);
// validate_filter with the name, then filter_push.
[[nodiscard]] Result<image::Image> filter(const image::Image& image, std::string_view name);

// ---- convolution with a given kernel ----

// `kernel` given with a length other than size_x * size_y: ValueError "not
// enough coefficients in kernel". Any sizes are accepted.
[[nodiscard]] Status kernel_validate_coefficients(std::optional<std::size_t> kernel_length, std::uint32_t size_x,
                                                  std::uint32_t size_y);
// A Filter3x3 or Filter5x5 record. Checks in order: the mode ("Kernel"), equal
// sizes of 3 or 5 ("bad kernel size"), size^2 coefficients ("not enough
// coefficients in kernel"). No kernel means all ones; no scale the sum of the
// coefficients (in order, in double precision); a scale of 0 is kept.
[[nodiscard]] Result<image::Image> kernel_filter(const image::Image& image, std::optional<std::span<const double>> kernel,
                                                 std::optional<double> scale, double offset, std::uint32_t size_x,
                                                 std::uint32_t size_y);

// ---- blurs ----

// GaussianBlur when the radii are equal as single-precision values, else three
// passes of BoxBlurXY with each radius turned into its box radius.
[[nodiscard]] Result<image::Image> gaussian_blur(const image::Image& image, double radius_x, double radius_y);
// BoxBlur of a whole radius when both are equal and whole, else one pass of
// BoxBlurXY. Negative or non-finite radii: ValueError "radius must be >= 0".
[[nodiscard]] Result<image::Image> box_blur(const image::Image& image, double radius_x, double radius_y);

// ---- rank filters ----

// The size argument of the rank filters as given: negative is ValueError "bad
// kernel size", 2^32 or more OverflowError "Python int too large to convert to C
// ssize_t". Checked before the image is looked at.
[[nodiscard]] Result<std::uint32_t> rank_size_argument(std::int64_t size);
// The rank argument: negative is ValueError "bad rank value", 2^32 or more the
// same OverflowError.
[[nodiscard]] Result<std::uint32_t> rank_argument(std::int64_t rank);

// The mode check under the filter's name, then an odd size below 65536 ("bad
// filter size"), then (rank_filter) a rank below size^2 ("bad rank value").
[[nodiscard]] Result<image::Image> min_filter(const image::Image& image, std::uint32_t size);
[[nodiscard]] Result<image::Image> max_filter(const image::Image& image, std::uint32_t size);
[[nodiscard]] Result<image::Image> median_filter(const image::Image& image, std::uint32_t size);
[[nodiscard]] Result<image::Image> rank_filter(const image::Image& image, std::uint32_t size, std::uint32_t rank);

// ---- filters computed at once ----

// The window radius of a mode-filter size: negative sizes give 0, others size / 2
// (even sizes included); 2^32 or more is the OverflowError above.
[[nodiscard]] Result<std::uint32_t> mode_filter_radius(std::int64_t size);
// The most frequent value of each channel around each pixel, when it occurs more
// than twice. A palette image keeps its palette and comes back as "P". Images
// whose samples are not bytes ("I", the "I;16" family, 16-bit and float storage)
// are refused with ValueError "image has wrong mode".
[[nodiscard]] Result<image::Image> mode_filter(const image::Image& image, std::uint32_t radius);
// The image sharpened against its Gaussian blur of `radius`: each byte moves by
// percent / 100 of its difference from the blur where that exceeds the
// threshold. Images held in 16-bit or float storage are refused with ValueError
// "image has wrong mode".
[[nodiscard]] Result<image::Image> unsharp_mask(const image::Image& image, float radius, std::int32_t percent,
                                                std::int32_t threshold);

}  // namespace zarvel::ops::filter
