#include "pending_library.hpp"

namespace zarvel::_core::pending_library {

Result<std::array<std::uint8_t, 4>> parse_color_str(std::string_view) {
    return std::unexpected(error::not_implemented("color::parse_color_str is not implemented yet"));
}

Status verify_format(const image::EncodedSource&) {
    return std::unexpected(error::not_implemented("tarnwick::codecs::verify_format is not implemented yet"));
}

}  // namespace zarvel::_core::pending_library
