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

// tarnwick::codecs::verify_format over an opened file's bytes and format, with its
// codec error turned into the library's (UnknownFormat: UnidentifiedImageError
// "memory"; any other: ImageError).
[[nodiscard]] Status verify_format(const image::EncodedSource& source);

}  // namespace zarvel::_core::pending_library
