#pragma once
// VP8 colour conversion: chroma upsampled with the 9-3-3-1 interpolation, then YUV to RGB in
// fixed point. The 4-byte forms leave the alpha byte of every pixel untouched.

#include <cstdint>
#include <span>

namespace tarnwick::codecs::webp::native::yuv {

// The converted pixel of luma y and chroma u, v.
struct Rgb {
    std::uint8_t r, g, b;
};
[[nodiscard]] Rgb yuv_to_rgb(std::uint8_t y, std::uint8_t u, std::uint8_t v) noexcept;

// One output row from two chroma rows (near, far); the luma row holds out.size() / bpp samples.
void fill_row_fancy_with_2_uv_rows(std::span<std::uint8_t> out, std::span<const std::uint8_t> y,
                                   std::span<const std::uint8_t> u_near, std::span<const std::uint8_t> u_far,
                                   std::span<const std::uint8_t> v_near, std::span<const std::uint8_t> v_far,
                                   unsigned bytes_per_pixel) noexcept;
// One output row from one chroma row.
void fill_row_fancy_with_1_uv_row(std::span<std::uint8_t> out, std::span<const std::uint8_t> y,
                                  std::span<const std::uint8_t> u, std::span<const std::uint8_t> v,
                                  unsigned bytes_per_pixel) noexcept;

}  // namespace tarnwick::codecs::webp::native::yuv
