#pragma once
// Mode conversion: per pair of modes, either a deferred record (Convert, ConvertLab,
// Grayscale) or pixels computed at once, possibly through intermediate conversions.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image/image.hpp"
#include "raster/dynamic.hpp"
#include "result.hpp"

namespace zarvel::ops::convert {

// The target code of a Convert record.
enum class ConvertMode : std::uint8_t { L = 0, LA, RGB, RGBA, CMYK, YCbCr, HSV, I, F, P, Bilevel };
// 0 none, 1 Floyd-Steinberg; a Convert record holds DITHER_NOT_GIVEN.
enum class Dither : std::uint8_t { None = 0, FloydSteinberg = 1 };
inline constexpr std::uint8_t DITHER_NOT_GIVEN = 2;

// ValueError "Unknown mode: {}" for a name outside the eleven codes.
[[nodiscard]] Result<ConvertMode> parse_mode(std::string_view name);
// Absent: Floyd-Steinberg; "NONE"/"none", "FLOYDSTEINBERG"/"floydsteinberg"; others a TypeError.
[[nodiscard]] Result<Dither> parse_dither(std::optional<std::string_view> name);
// The name a result of `target` carries as explicit mode, for the modes that need one.
[[nodiscard]] std::optional<std::string> explicit_mode_for(std::string_view target);
[[nodiscard]] bool is_nonstandard_mode(std::string_view mode) noexcept;
[[nodiscard]] bool is_luma16_mode(std::string_view mode) noexcept;
// The Y byte of every pixel.
[[nodiscard]] raster::buffer::Luma8Buffer ycbcr_luma8(const raster::dynamic::DynamicImage& pixels);

// Image.convert. `matrix` holds 4 or 12 coefficients; `dither` is a dither name.
[[nodiscard]] Result<image::Image> convert(const image::Image& image, std::string_view target,
                                           const std::optional<std::vector<double>>& matrix = std::nullopt,
                                           std::optional<std::string_view> dither = std::nullopt);

// Floyd-Steinberg to 0/255 over one grey byte per pixel, rows top to bottom.
void floyd_steinberg_bilevel(std::span<const std::uint8_t> grey, std::uint32_t width, std::uint32_t height,
                             std::span<std::uint8_t> out);

// ---- conversion to "PA" (quantize_palette_alpha.cpp) ----

// 768 bytes: entry i = (i, i, i).
[[nodiscard]] std::vector<std::uint8_t> identity_grayscale_palette();

// The per-index alpha of a "P" image: a transparent index as a 256-entry table, a
// transparency byte string as it is, else the palette alpha (none when empty).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> palette_alpha_for_convert(const image::Image& image);

// Packed RGBA to (RGB bytes, alpha band).
[[nodiscard]] std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> split_rgba_for_palette(
    std::span<const std::uint8_t> rgba);

// Any image to a finished "PA" image (index and alpha); an absent dither means on.
[[nodiscard]] Result<image::Image> convert_to_palette_alpha(const image::Image& image, std::string_view source_mode,
                                                            std::optional<bool> dither);

}  // namespace zarvel::ops::convert
