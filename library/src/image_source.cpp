/*
 * Turns a codec mode byte into a mode name by indexed lookup.
 */
#include "image_source.hpp"

#include <array>

namespace zarvel::image::codec_mode {

std::string_view mode_name(std::uint8_t mode) noexcept {
    // Order must match the codec_mode constants: F32 is 13, so NAMES[13] is "F".
    static constexpr std::array<std::string_view, 15> NAMES{
        "1", "P", "L", "LA", "RGB", "RGBA", "CMYK", "I;16", "LA", "RGB", "RGBA", "RGB", "RGBA", "F", "I"};
    return mode < NAMES.size() ? NAMES[mode] : std::string_view{};
}

}  // namespace zarvel::image::codec_mode
