#pragma once
// Images made from parameters: the 256 x 256 linear and radial gradients and the
// Mandelbrot set, computed at once into one buffer.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "image/image.hpp"
#include "result.hpp"

namespace zarvel::ops::module_fns {

// The "L" radial gradient's 65,536 values, row-major, built once.
[[nodiscard]] std::span<const std::uint8_t> radial_gradient_l_template();

// Modes "1", "F", "I", "L" and "P" only ("image has wrong mode").
[[nodiscard]] Result<image::Image> linear_gradient(std::string_view mode);
[[nodiscard]] Result<image::Image> radial_gradient(std::string_view mode);

// One Mandelbrot pixel for c = (cr, ci) at quality q >= 2 with tolerance eps.
[[nodiscard]] std::uint8_t mandelbrot_pixel(double cr, double ci, std::int32_t q, double eps) noexcept;

// An "L" image of w x h over the extent (x0, y0, x1, y1): empty sizes first, then
// q >= 2 and ordered extents ("unrecognized argument value"), then the pixel guard.
[[nodiscard]] Result<image::Image> effect_mandelbrot(std::uint32_t width, std::uint32_t height,
                                                     const std::array<double, 4>& extent, std::int32_t quality);

}  // namespace zarvel::ops::module_fns
