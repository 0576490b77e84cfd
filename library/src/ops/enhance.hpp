#pragma once
// The enhancers' shared pieces: the mode check, the contrast mean and table, the
// grey base of the colour enhancer, and the degenerate images that the enhancers
// blend with where no deferred record covers the mode.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "image/image.hpp"
#include "raster/dynamic.hpp"
#include "result.hpp"

namespace zarvel::ops::enhance {

// "image has wrong mode" for "1" and "PA", and for "P" unless palette_message asks
// for "cannot filter palette images"; every other mode passes.
[[nodiscard]] Status validate_mode(const image::Image& image, bool palette_message);

// The grey a pixel of 1 to 4 bytes is blended with by the colour enhancer; bytes
// past the pixel's length are 0.
[[nodiscard]] std::array<std::uint8_t, 4> color_pixel_base(std::span<const std::uint8_t> pixel,
                                                           std::optional<std::string_view> mode) noexcept;

struct ContrastBase {
    std::optional<std::uint8_t> alpha_band;
    std::uint8_t band_count = 1;
    std::array<std::uint8_t, 4> base_pixel{};
    std::uint8_t mean = 0;
};

// Absent for the layouts and modes the contrast table does not cover.
[[nodiscard]] std::optional<ContrastBase> contrast_base(const raster::dynamic::DynamicImage& pixels,
                                                        std::optional<std::string_view> mode);
// 256 entries per band, in band order.
[[nodiscard]] std::vector<std::uint8_t> contrast_lut(const ContrastBase& base, double factor);

// The enhancers' degenerate images, materialised.
[[nodiscard]] Result<image::Image> contrast_degenerate(const image::Image& image);
[[nodiscard]] Result<image::Image> color_degenerate(const image::Image& image);

}  // namespace zarvel::ops::enhance
