#pragma once
// Quantiser tables and the per-segment quantisation matrices with their rate-distortion lambdas.
// See also: encoder.hpp (SegmentMatrices), dct.* (the transforms the matrices quantise).

#include <array>
#include <cstdint>

#include "codecs/webp/encode/vp8/encoder.hpp"

namespace tarnwick::codecs::webp::encode::vp8::quant {

// RFC 6386 dc_qlookup and ac_qlookup, by quantiser index 0..127.
extern const std::array<std::uint16_t, 128> DC_TABLE;
extern const std::array<std::uint16_t, 128> AC_TABLE;
// Second-order AC steps: max(8, ac * 155 / 100).
extern const std::array<std::uint16_t, 128> AC_TABLE2;

// The three matrices and seven lambdas of one segment. `quant` must be below 128.
[[nodiscard]] encoder::SegmentMatrices libwebp_segment_matrices(std::uint8_t quant, std::int8_t dq_uv_dc,
                                                                std::int8_t dq_uv_ac);

}  // namespace tarnwick::codecs::webp::encode::vp8::quant
