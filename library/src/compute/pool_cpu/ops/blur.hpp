#pragma once
// Box blur of fractional radius in 24-bit fixed point, and the box radius that
// makes three passes of it a Gaussian blur.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "raster/dynamic.hpp"
#include "result.hpp"

namespace zarvel::compute::pool_cpu::ops::blur {

// Per-axis weights of one radius: `ww` for each of the 2 * ri + 1 samples of the
// integer box, `fw` for each of the two samples just outside it; in units of 2^-24.
struct BlurWeights {
    std::uint32_t ww = 0;
    std::uint32_t ri = 0;  // the radius truncated; at most 2^31 - 1
    std::uint32_t fw = 0;
    friend bool operator==(const BlurWeights&, const BlurWeights&) = default;
};

[[nodiscard]] BlurWeights blur_weights(float radius) noexcept;

// The radius of a box that, applied three times, approximates a Gaussian of
// `radius` (its sign ignored); 0 stays 0.
[[nodiscard]] float gaussian_box_radius(float radius) noexcept;

// One pass along a line of `steps` steps of `lanes` interleaved lanes (bytes
// steps * lanes long each); `accumulators` holds at least `lanes` values.
void blur_line(std::span<const std::uint8_t> source, std::span<std::uint8_t> destination, std::size_t steps,
               std::size_t lanes, const BlurWeights& weights, std::span<std::uint32_t> accumulators);

// One horizontal pass over every row of an interleaved image of `channels` (1 to 4).
void blur_rows(std::span<const std::uint8_t> source, std::span<std::uint8_t> destination, std::uint32_t width,
               std::uint32_t height, std::size_t channels, const BlurWeights& weights);

// `passes` horizontal passes of the x radius, then `passes` vertical ones of the y
// radius (radii not negative). Only 8-bit samples are blurred: other storage, and
// the mode names "I" and "F", are a ValueError. Empty images come back unchanged.
[[nodiscard]] Result<raster::dynamic::DynamicImage> vek_box_blur_xy(const raster::dynamic::DynamicImage& image,
                                                                    std::uint32_t passes, float radius_x,
                                                                    float radius_y,
                                                                    std::optional<std::string_view> mode);

}  // namespace zarvel::compute::pool_cpu::ops::blur
