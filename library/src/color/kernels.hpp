#pragma once
// Pixel kernels between the colour layouts: the 32-bit "I" and "F" samples to and from
// bytes, CMYK, grey, HSV and YCbCr to RGB. Their integer and single-precision arithmetic is
// the reference every back end meets bit for bit. (Colour texts live in color.hpp.)

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "raster/buffer.hpp"
#include "raster/dynamic.hpp"
#include "result.hpp"

namespace zarvel::color {

// ---- "I" and "F" samples (four little-endian bytes per pixel in Rgba8 storage) ----

// Float to integer by truncation, saturating; NaN gives 0.
[[nodiscard]] raster::dynamic::DynamicImage f_to_i(const raster::dynamic::DynamicImage& image);
// Integer to the nearest float (ties to even).
[[nodiscard]] raster::dynamic::DynamicImage i_to_f(const raster::dynamic::DynamicImage& image);
// Samples clamped to 0..255 (floats truncated, NaN 0), written to R, G and B.
[[nodiscard]] raster::dynamic::DynamicImage f_to_rgb(const raster::dynamic::DynamicImage& image);
[[nodiscard]] raster::dynamic::DynamicImage i_to_rgb(const raster::dynamic::DynamicImage& image);
// The same clamp, one byte per sample.
[[nodiscard]] raster::dynamic::DynamicImage f_to_l(const raster::dynamic::DynamicImage& image);
[[nodiscard]] raster::dynamic::DynamicImage i_to_l(const raster::dynamic::DynamicImage& image);

// The per-sample rules, exposed for the tests and the other back ends.
[[nodiscard]] std::int32_t f_to_i_sample(float v) noexcept;
[[nodiscard]] std::uint8_t f_to_byte(float v) noexcept;
[[nodiscard]] std::uint8_t i_to_byte(std::int32_t v) noexcept;

// ---- CMYK ----

// floor((299 R + 587 G + 114 B) / 1000) of the CMYK pixel's RGB, and that grey thresholded at
// 128. Both refuse sizes the guard refuses and a buffer of other than 4 x pixels bytes.
[[nodiscard]] Result<raster::dynamic::DynamicImage> cmyk_to_grayscale_truncate(
    const raster::dynamic::DynamicImage& image);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cmyk_to_binary_truncate(
    const raster::dynamic::DynamicImage& image);

// One CMYK band x under black k: nk - round(nk * x / 255) with nk = 255 - k, in integers.
[[nodiscard]] constexpr std::uint8_t cmyk_band(std::uint8_t x, std::uint8_t k) noexcept {
    const unsigned nk = 255u - k;
    const unsigned t = nk * x + 128u;
    return static_cast<std::uint8_t>(nk - ((t + (t >> 8)) >> 8));
}

[[nodiscard]] raster::dynamic::DynamicImage cmyk_to_rgb(const raster::dynamic::DynamicImage& image);
// (255 - R, 255 - G, 255 - B, 0) for every pixel.
[[nodiscard]] raster::buffer::Rgba8Buffer rgb_to_cmyk_inverse(const raster::buffer::Rgb8Buffer& rgb);

// ---- grey ----

// (19595 R + 38470 G + 7471 B + add) >> 16, add 32768 when rounding.
[[nodiscard]] constexpr std::uint8_t grey_of(std::uint32_t r, std::uint32_t g, std::uint32_t b,
                                             std::uint32_t add) noexcept {
    return static_cast<std::uint8_t>((19595u * r + 38470u * g + 7471u * b + add) >> 16);
}

// Grey of any image: Luma8 copied, the first byte of LumaA8, the weighted sum otherwise.
[[nodiscard]] Result<raster::buffer::Luma8Buffer> vek_grayscale_inner(const raster::dynamic::DynamicImage& image,
                                                                      bool rounding);
// Rounded grey with an alpha of 255 on every pixel.
[[nodiscard]] Result<raster::buffer::LumaA8Buffer> vek_grayscale_alpha(const raster::dynamic::DynamicImage& image);
// Grey of `count` pixels of `stride` bytes (RGB first) into dst, sixteen a step under AVX2, in
// blocks over the pool for large images; every pixel is computed alone, so the split cannot
// change a byte.
void grey_pixels(const std::uint8_t* src, std::size_t stride, std::uint8_t* dst, std::size_t count, std::uint32_t add);
// pixel_count grey bytes of packed RGB; pixels the bytes do not reach stay 0.
[[nodiscard]] std::vector<std::uint8_t> grayscale_rgb_bytes(std::span<const std::uint8_t> rgb, std::size_t pixel_count,
                                                            std::uint32_t add);

// ---- HSV and YCbCr ----

namespace hsv_to_rgb_detail {
// Entry H * 256 + S: the R, G and B factors that multiply V.
using Factors = std::array<std::array<float, 3>, 65'536>;
[[nodiscard]] const Factors& factors();
}  // namespace hsv_to_rgb_detail

[[nodiscard]] std::array<std::uint8_t, 3> hsv_pixel_to_rgb(std::uint8_t h, std::uint8_t s, std::uint8_t v);
[[nodiscard]] raster::dynamic::DynamicImage hsv_to_rgb(const raster::dynamic::DynamicImage& image);

// The four chroma tables (Cr to R, Cb to G, Cr to G, Cb to B) with 6 fraction bits.
struct YCbCrTables {
    std::array<std::int32_t, 256> cr_r, cb_g, cr_g, cb_b;
};
[[nodiscard]] const YCbCrTables& ycbcr_tables() noexcept;
[[nodiscard]] std::array<std::uint8_t, 3> ycbcr_pixel_to_rgb(std::uint8_t y, std::uint8_t cb, std::uint8_t cr) noexcept;

// F, I, P, PA, HSV, CMYK and YCbCr sources to RGB; none for any other mode.
[[nodiscard]] std::optional<raster::dynamic::DynamicImage> convert_from_nonstandard(
    std::string_view mode, const raster::dynamic::DynamicImage& image,
    std::optional<std::span<const std::uint8_t>> palette);

}  // namespace zarvel::color
