#pragma once
// Library calls the Python layer makes whose library side is not built yet.
// Each stands in for exactly one library function and fails with
// NotImplementedError naming it; replace the body by the call once it exists.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "image.hpp"
#include "image_inputs.hpp"
#include "result.hpp"

namespace zarvel::_core::pending_library {

// color::parse_color_str: (r, g, b, a) of a colour text.
[[nodiscard]] Result<std::array<std::uint8_t, 4>> parse_color_str(std::string_view text);

// image::Image::putdata_value_at: writes one bulk-write item at pixel `index`.
[[nodiscard]] Status putdata_value_at(image::Image& image, std::uint64_t index, const image::PutDataValue& value,
                                      double scale, double offset);

// image::Image::getbands: the band names of the image's mode.
[[nodiscard]] Result<std::vector<std::string>> getbands(const image::Image& image);

// image::Image::materialized_shared_for_ops followed by to_luma8: the pixels
// as operations see them, one byte per pixel in row order.
[[nodiscard]] Result<std::vector<std::uint8_t>> materialized_luma8(const image::Image& image);

// image::Image::frombytes_with_data: an image of `mode` from raw bytes.
[[nodiscard]] Result<image::Image> frombytes_with_data(std::string_view mode, std::uint32_t width,
                                                       std::uint32_t height, std::vector<std::uint8_t> data);

}  // namespace zarvel::_core::pending_library
