#pragma once
// RGB and RGBA pixels to the Y plane and the two half-size chroma planes (chroma averaged in
// linear light through the gamma tables), and the smoothing of transparent areas that makes
// invisible pixels cheap to code. See also: encoder.hpp (plane geometry).

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/error.hpp"
#include "tarnwick_result.hpp"

namespace tarnwick::codecs::webp::encode::vp8::frame {

using Bytes = std::vector<std::uint8_t>;

struct GammaTables {
    std::array<std::uint16_t, 256> gamma_to_linear;  // floor((v / 255)^0.8 x 4095 + 0.5)
    std::array<std::int32_t, 33> linear_to_gamma;    // floor(255 x (128 k / 4095)^(1 / 0.8) + 0.5)
};
// Read-only, shared by every thread.
[[nodiscard]] const GammaTables& gamma_tables() noexcept;

// Y is W x H, U and V ceil(W/2) x ceil(H/2), each with stride equal to its width.
struct YuvPlanes {
    Bytes y;
    Bytes u;
    Bytes v;
};

// The per-sample rules.
[[nodiscard]] inline std::uint8_t rgb_to_y(std::uint32_t r, std::uint32_t g, std::uint32_t b) noexcept {
    return static_cast<std::uint8_t>((16839 * r + 33059 * g + 6420 * b + 1081344) >> 16);
}
// From gamma-space sums g_R, g_G, g_B (four times a colour value each).
[[nodiscard]] std::uint8_t gamma_sums_to_u(std::int32_t gr, std::int32_t gg, std::int32_t gb) noexcept;
[[nodiscard]] std::uint8_t gamma_sums_to_v(std::int32_t gr, std::int32_t gg, std::int32_t gb) noexcept;
// A linear sum 0..16380 of four samples back to four times a gamma value (0..1020).
[[nodiscard]] std::int32_t linear_to_gamma_sum(std::uint32_t s) noexcept;

// `pixels` holds width x height pixels of 3 (rgb) or 4 (rgba) bytes. With a token, one
// checkpoint per 1024 samples (luma pixels, then chroma samples).
[[nodiscard]] Result<YuvPlanes> rgb_to_yuv_planes(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                  std::uint32_t height, const error::WorkToken* token = nullptr);
[[nodiscard]] Result<YuvPlanes> rgba_to_yuv_planes_internal(std::span<const std::uint8_t> rgba,
                                                            std::uint32_t width, std::uint32_t height,
                                                            const error::WorkToken* token = nullptr);

// A countdown shared by every smoothing and flattening step of one image: a checkpoint each
// time 1024 steps have run out.
struct SmoothingCountdown {
    const error::WorkToken* token = nullptr;
    std::uint32_t left = 1024;
    [[nodiscard]] Status step(std::uint64_t n = 1);
};

// Gives the transparent pixels of a partly transparent rectangle the mean luma of its visible
// ones; true when every pixel of the rectangle has alpha 0 (then nothing changes).
[[nodiscard]] Result<bool> smoothen_transparent_luma(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                     std::span<std::uint8_t> y_plane, std::uint32_t x0,
                                                     std::uint32_t y0, std::uint32_t block_width,
                                                     std::uint32_t block_height, SmoothingCountdown& countdown);

// The block loop: 8x8 luma blocks smoothed; in whole bands, runs of wholly transparent blocks
// flattened to the first block's top-left Y, U and V.
[[nodiscard]] Status smoothen_transparent_blocks(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                 std::uint32_t height, YuvPlanes& planes,
                                                 const error::WorkToken* token = nullptr);

}  // namespace tarnwick::codecs::webp::encode::vp8::frame
