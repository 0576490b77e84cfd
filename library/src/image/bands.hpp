#pragma once
// Band names and counts of the modes, and the modes that cannot take an alpha band.

#include <optional>
#include <span>
#include <string_view>

namespace zarvel::image {

// The band names of a mode, compared exactly; an unknown mode has none.
[[nodiscard]] std::span<const std::string_view> band_names(std::string_view mode) noexcept;

// The band count of a mode; 4 for an unknown mode.
[[nodiscard]] unsigned zarvel_band_count(std::string_view mode) noexcept;

// The mode an image would first have to be converted to before taking an alpha band.
[[nodiscard]] std::optional<std::string_view> putalpha_conversion_target(std::string_view mode) noexcept;

}  // namespace zarvel::image
