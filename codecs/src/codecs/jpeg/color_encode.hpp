#pragma once
// Encoder-side colour kernels: RGB to YCbCr with 16 fraction bits and the 2 x 2 chroma average
// with its alternating bias. Every path here and in encode/color.cpp uses these per-sample rules.
// (The decoder's kernels of the same namespace live beside the decoder.)

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick::codecs::jpeg::kernels {

[[nodiscard]] constexpr std::uint8_t rgb_to_y(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return static_cast<std::uint8_t>((19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
}
// The negative weights as 2^24 - c in unsigned arithmetic; the low 8 bits of the shift are the value.
[[nodiscard]] constexpr std::uint8_t rgb_to_cb(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return static_cast<std::uint8_t>((16766157u * r + 16755507u * g + 32768u * b + 8421375u) >> 16);
}
[[nodiscard]] constexpr std::uint8_t rgb_to_cr(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return static_cast<std::uint8_t>((32768u * r + 16749777u * g + 16771887u * b + 8421375u) >> 16);
}
static_assert(rgb_to_y(255, 0, 0) == 76 && rgb_to_cb(255, 0, 0) == 85 && rgb_to_cr(255, 0, 0) == 255);
static_assert(rgb_to_y(1, 2, 3) == 2 && rgb_to_cb(1, 2, 3) == 129 && rgb_to_cr(1, 2, 3) == 127);

// 2 x 2 average of output column j: bias 1 at even j, 2 at odd j.
[[nodiscard]] constexpr std::uint8_t average_2x2(unsigned a, unsigned b, unsigned c, unsigned d, std::size_t j) {
    return static_cast<std::uint8_t>((a + b + c + d + 1 + (j & 1)) >> 2);
}

struct YCbCrPlanes {
    std::vector<std::uint8_t> y, cb, cr;
};

// Three zero-filled width x height planes; the first min(len / 3, width x height) pixels converted.
[[nodiscard]] YCbCrPlanes rgb_to_ycbcr_batch(std::span<const std::uint8_t> rgb, std::size_t width,
                                             std::size_t height);

// One 4:2:0 chroma row: 8 x ceil(n / 8) samples written from out[offset]; sample j averages
// columns 2j and 2j + 1 of both rows, clamped to the row's last sample. An odd last row is
// passed as both rows. `out` must have room for every sample written.
void downsample_420_rows(std::span<const std::uint8_t> row0, std::span<const std::uint8_t> row1, std::size_t n,
                         std::span<std::uint8_t> out, std::size_t offset);

// One row of n pixels (3n bytes) to n Y, Cb and Cr samples.
void rgb_to_ycbcr_row(std::span<const std::uint8_t> rgb, std::size_t n, std::span<std::uint8_t> y,
                      std::span<std::uint8_t> cb, std::span<std::uint8_t> cr);

// One row of n pixels to n Y samples and 8 ceil(n / 16) Cb and Cr samples (4:2:2): sample j
// averages the chroma of columns 2j and 2j + 1, clamped to the last pixel, with bias j & 1.
void rgb_to_ycbcr_422_row(std::span<const std::uint8_t> rgb, std::size_t n, std::span<std::uint8_t> y,
                          std::span<std::uint8_t> cb, std::span<std::uint8_t> cr);

// One row of n CMYK pixels (4n bytes) to n samples of each channel, inverted (255 - v), as
// the Adobe-marked files store them.
void cmyk_to_inverted_row(std::span<const std::uint8_t> cmyk, std::size_t n,
                          std::span<const std::span<std::uint8_t>, 4> out);

// The kernel of the packet, the rows and whole-plane conversion (the batches): the baseline vector one,
// or an AVX2 one, chosen once at start-up. Tests pin one (an unavailable kernel is ignored);
// returns the previous choice.
enum class ColorKernel : std::uint8_t { Plain = 0, Avx2 = 1 };
[[nodiscard]] bool color_kernel_available(ColorKernel kernel) noexcept;
ColorKernel force_color_kernel(ColorKernel kernel) noexcept;

// `count` packets of 16 x 2 RGB pixels (packet c: bytes 48c .. 48c + 47 of `top` and of `bottom`)
// to 16 Y of each row (at 16c of y_top and y_bottom) and 8 Cb and 8 Cr (at 8c).
void rgb_to_ycbcr_420_packets(std::span<const std::uint8_t> top, std::span<const std::uint8_t> bottom,
                              std::size_t count, std::span<std::uint8_t> y_top, std::span<std::uint8_t> y_bottom,
                              std::span<std::uint8_t> cb, std::span<std::uint8_t> cr);

// Y of width x height and Cb, Cr of 8 ceil(width / 16) x ceil(height / 2) in one pass.
[[nodiscard]] YCbCrPlanes rgb_to_ycbcr_420_batch(std::span<const std::uint8_t> rgb, std::size_t width,
                                                 std::size_t height);

}  // namespace tarnwick::codecs::jpeg::kernels
