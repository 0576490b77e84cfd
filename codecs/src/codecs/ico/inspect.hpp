#pragma once
// ICO and CUR header inspection: the entry the decoder would choose, inspected as PNG, as a
// cursor bitmap (BMP rules) or as an icon bitmap (always Rgba8).

#include <cstdint>
#include <span>

#include "tarnwick_result.hpp"
#include "types.hpp"

namespace tarnwick::codecs::ico::inspect {

[[nodiscard]] Result<types::ImageInfo> inspect(std::span<const std::uint8_t> input);
[[nodiscard]] Result<types::ImageInfo> inspect_icon_dib(std::span<const std::uint8_t> payload);
[[nodiscard]] Result<types::ImageInfo> inspect_cursor_dib(std::span<const std::uint8_t> payload);

}  // namespace tarnwick::codecs::ico::inspect
