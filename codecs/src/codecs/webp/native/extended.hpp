#pragma once
// The extended format's pieces beside the bitstreams: the ALPH alpha plane and the compositing
// of animation frames onto the canvas.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codecs/webp/native/decoding_error.hpp"

namespace tarnwick::codecs::webp::native::extended {

using decoder::DecodeResult;

struct AlphaChunk {
    std::vector<std::uint8_t> data;  // width x height, still filtered
    bool preprocessing = false;      // level reduction; reported only
    std::uint8_t filtering_method = 0;
};

[[nodiscard]] DecodeResult<AlphaChunk> read_alpha_chunk(std::span<const std::uint8_t> payload, std::uint32_t width,
                                                        std::uint32_t height);

// The prediction for pixel (x, y) from alpha bytes (byte 3 of each pixel) already in rgba.
[[nodiscard]] std::uint8_t get_alpha_predictor(std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                               std::uint8_t method, std::span<const std::uint8_t> rgba) noexcept;

// Writes the reconstructed alpha plane into byte 3 of every pixel of rgba, row by row.
void unfilter_alpha(const AlphaChunk& alpha, std::uint32_t width, std::uint32_t height, std::span<std::uint8_t> rgba);

struct Rect {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

void composite_frame(std::span<std::uint8_t> canvas, std::uint32_t canvas_width, std::uint32_t canvas_height,
                     std::optional<std::array<std::uint8_t, 4>> clear_colour, std::span<const std::uint8_t> frame,
                     Rect frame_rect, bool frame_has_alpha, bool use_blending, Rect previous);

// Source over destination, non-premultiplied, in 32-bit integer arithmetic.
[[nodiscard]] std::array<std::uint8_t, 4> blend(std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst) noexcept;

}  // namespace tarnwick::codecs::webp::native::extended
