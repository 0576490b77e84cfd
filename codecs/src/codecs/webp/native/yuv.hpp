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
namespace detail {
inline std::uint8_t clip(std::int32_t sum) noexcept {
    if (sum < 0) return 0;
    return static_cast<std::uint8_t>((sum >> 6) > 255 ? 255 : sum >> 6);
}
}  // namespace detail
[[nodiscard]] inline Rgb yuv_to_rgb(std::uint8_t y, std::uint8_t u, std::uint8_t v) noexcept {
    const std::int32_t yy = (19077 * std::int32_t{y}) >> 8;
    return {detail::clip(yy + ((26149 * std::int32_t{v}) >> 8) - 14234),
            detail::clip(yy - ((6419 * std::int32_t{u}) >> 8) - ((13320 * std::int32_t{v}) >> 8) + 8708),
            detail::clip(yy + ((33050 * std::int32_t{u}) >> 8) - 17685)};
}

// Converts y.size() pixels whose chroma is already upsampled, on the active kernel: plain, SSE2
// (16 pixels a step) or AVX2 (32), all giving the plain kernel's bytes; the fastest the processor
// has is chosen at start-up. The caller gives out room for y.size() pixels of bytes_per_pixel.
void convert_row(std::span<std::uint8_t> out, std::span<const std::uint8_t> y, std::span<const std::uint8_t> u,
                 std::span<const std::uint8_t> v, unsigned bytes_per_pixel) noexcept;

enum class YuvKernel : std::uint8_t { Plain = 0, Vector = 1, Avx2 = 2 };
[[nodiscard]] bool yuv_kernel_available(YuvKernel kernel) noexcept;
// Forces a kernel (tests); an unavailable one is ignored. Returns the kernel now in use.
YuvKernel force_yuv_kernel(YuvKernel kernel) noexcept;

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
