#pragma once
// 3 x 3 and 5 x 5 convolution in single precision with fused multiply-adds, in
// the order of operations the other back ends reproduce bit for bit.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "raster/dynamic.hpp"
#include "result.hpp"

namespace zarvel::compute::pool_cpu::ops::convolve {

// The convolution of an image. The mode name "I" selects the 32-bit integer path
// (samples in 4-byte RGBA storage); anything else the byte path, which refuses
// 16-bit and float storage and "F" images with ValueError "image has wrong mode".
// Only interior pixels are written; the outer `size / 2` rows and columns stay.
[[nodiscard]] Result<raster::dynamic::DynamicImage> filter_3x3(const raster::dynamic::DynamicImage& image,
                                                               const std::array<float, 9>& kernel, float scale,
                                                               float offset, std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> filter_5x5(const raster::dynamic::DynamicImage& image,
                                                               const std::array<float, 25>& kernel, float scale,
                                                               float offset, std::optional<std::string_view> mode);

// True when every sample of a w x h "I" image (w, h >= 5, at most 2^20 pixels,
// `samples` exactly w * h * 4 bytes) is the same and the 5 x 5 filter with the
// normalised coefficients `k` and start value `a0` maps that value to itself.
[[nodiscard]] bool uniform_i32_filter5x5_is_identity(std::span<const std::uint8_t> samples, std::uint32_t width,
                                                     std::uint32_t height, std::span<const float, 25> k, float a0);
// Scale 256, offset 0 and the outer product of [1, 4, 6, 4, 1], exactly.
[[nodiscard]] bool binomial5x5_parameters_match(std::span<const float, 25> kernel, float scale, float offset);
// Scale 16, offset 0 and [1, 2, 1, 2, 4, 2, 1, 2, 1], exactly.
[[nodiscard]] bool binomial3x3_parameters_match(std::span<const float, 9> kernel, float scale, float offset);

// The general computations without any shortcut, on interleaved bytes of
// `channels` or on 32-bit samples; `k` holds the normalised size x size
// coefficients and `a0` the start value offset + 0.5. `serial` keeps the work on
// the calling thread. The fast paths are tested against these.
[[nodiscard]] std::vector<std::uint8_t> general_bytes(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                                      std::uint32_t height, std::size_t channels, std::size_t size,
                                                      std::span<const float> k, float a0, bool serial = false);
[[nodiscard]] std::vector<std::int32_t> general_i32(std::span<const std::int32_t> samples, std::uint32_t width,
                                                    std::uint32_t height, std::size_t size, std::span<const float> k,
                                                    float a0, bool serial = false);

}  // namespace zarvel::compute::pool_cpu::ops::convolve
