#pragma once
// Helpers shared by the pixel, palette and band operations of the image.

#include "image/image.hpp"
#include "pending_op.hpp"
#include "result.hpp"

namespace zarvel::image::detail {

// Shared helpers of these operations.
[[nodiscard]] bool starts_with(std::string_view s, std::string_view prefix) noexcept;
[[nodiscard]] bool is_i16_mode(std::string_view mode) noexcept;
// The concrete image a Pipeline chain rests on (the image itself otherwise).
[[nodiscard]] const Image& innermost_base(const Image& im) noexcept;

}  // namespace zarvel::image::detail
