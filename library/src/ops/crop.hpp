#pragma once
// Crop: boxes are checked and rounded here; a box inside the image becomes a
// Crop record over the evaluated image (a palette image's over the box of its
// indices), a box reaching outside becomes a blank canvas of the box's size
// showing the visible part.

#include <array>
#include <cstdint>
#include <optional>

#include "image/image.hpp"
#include "result.hpp"
#include "decode_policy.hpp"

namespace zarvel::ops::crop {

using tarnwick::decode_policy::MAX_IMAGE_PIXELS;

// Round half to even. NaN is a ValueError, infinities and values outside
// [-2^63, 2^63) OverflowErrors, with Python's messages.
[[nodiscard]] Result<std::int64_t> zarvel_round(double x);

// max(width, 1) x max(height, 1) must not exceed MAX_IMAGE_PIXELS.
[[nodiscard]] Status check_crop_extent(std::int64_t width, std::int64_t height);

// Without a box: a copy without source format. With one (left, upper, right,
// lower): reversed coordinates are ValueErrors, then as crop_signed.
[[nodiscard]] Result<image::Image> crop(const image::Image& image,
                                        std::optional<std::array<std::int32_t, 4>> box);

// A crop by any signed box; the result always has the box's size, and what lies
// outside the image is zero (index 0 for palette images).
[[nodiscard]] Result<image::Image> crop_signed(const image::Image& image, std::array<std::int64_t, 4> box);

// A blank image of the image's mode: index 0 over its palette for "P", zeros otherwise.
[[nodiscard]] Result<image::Image> crop_canvas(const image::Image& image, std::uint32_t width,
                                               std::uint32_t height);

// Evaluates the image and appends a Crop record (over a palette image, over the box of its
// indices, taken at once); the box must lie inside it.
[[nodiscard]] Result<image::Image> crop_box(const image::Image& image, std::uint32_t left, std::uint32_t upper,
                                            std::uint32_t right, std::uint32_t lower);

// The crop of a box given in floats: reversed coordinates are refused before
// rounding, each coordinate is rounded half to even, and a box beyond 32 bits
// takes the signed road.
[[nodiscard]] Result<image::Image> crop_float_box(const image::Image& image,
                                                  std::optional<std::array<double, 4>> box);

}  // namespace zarvel::ops::crop
