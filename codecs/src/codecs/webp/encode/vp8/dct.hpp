#pragma once
// The VP8 encoder's forward 4x4 transform and the RFC 6386 inverse transform added to a
// prediction. Both are raster order (index 4 x row + column). See also: quant.*.

#include <array>
#include <cstddef>
#include <cstdint>

#include "tarnwick_result.hpp"

namespace tarnwick::codecs::webp::encode::vp8::dct {

// Pure forms; they never fail.
[[nodiscard]] std::array<std::int16_t, 16> fdct_4x4(const std::array<std::int16_t, 16>& residual) noexcept;
// The rule itself, one value at a time: what the SSE2 form (taken for residuals within +-255)
// must equal.
[[nodiscard]] std::array<std::int16_t, 16> fdct_4x4_scalar(const std::array<std::int16_t, 16>& residual) noexcept;
// The forward transform of a source block less its prediction, both 4x4 blocks of 8-bit samples
// read in rows `source_stride` and `prediction_stride` apart: fdct_4x4 of that residual, without
// building it.
[[nodiscard]] std::array<std::int16_t, 16> fdct_4x4_of(const std::uint8_t* source, std::size_t source_stride,
                                                       const std::uint8_t* prediction,
                                                       std::size_t prediction_stride) noexcept;
// Blocks whose coefficients stay within the decoder's 16-bit lane bound take its vector rounds
// (native::transform::force_plain_idct pins the 32-bit rule for tests).
[[nodiscard]] std::array<std::uint8_t, 16> idct_add_4x4(const std::array<std::uint8_t, 16>& prediction,
                                                        const std::array<std::int16_t, 16>& coefficients) noexcept;

// The stage interfaces: the same transforms behind a Result.
[[nodiscard]] inline Result<std::array<std::int16_t, 16>> vp8_fdct_4x4_with_control(
    const std::array<std::int16_t, 16>& residual) {
    return fdct_4x4(residual);
}
[[nodiscard]] inline Result<std::array<std::uint8_t, 16>> vp8_idct_add_4x4_with_control(
    const std::array<std::uint8_t, 16>& prediction, const std::array<std::int16_t, 16>& coefficients) {
    return idct_add_4x4(prediction, coefficients);
}

}  // namespace tarnwick::codecs::webp::encode::vp8::dct
