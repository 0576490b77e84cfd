#pragma once
// Whole-plane chroma cropping and upsampling for the general path: the triangle filters for
// 2x1 and 2x2 with their alternating rounding and edge rules, replication for every other pair.
// See also: ycc_kernels.hpp (the colour conversion after it), decode.cpp (the caller).

#include <cstdint>
#include <span>

#include "tarnwick_result.hpp"
#include "types.hpp"

namespace tarnwick::codecs::jpeg::decode::upsample {

// The first `width` bytes of each of the first `height` rows (row stride `stride`) as a tight
// plane; an internal bounds failure when a row reaches past the plane.
[[nodiscard]] Result<types::Bytes> crop_component(std::span<const std::uint8_t> plane, std::size_t stride,
                                                  std::size_t width, std::size_t height);

// A tight width x height plane brought to (width * hf) x (height * vf). The caller has bounded
// the sizes by the image's (at most 65535 x 65535, factors at most 4).
[[nodiscard]] Result<types::Bytes> fancy_upsample(std::span<const std::uint8_t> plane, std::size_t width,
                                                  std::size_t height, std::size_t hf, std::size_t vf);

}  // namespace tarnwick::codecs::jpeg::decode::upsample
