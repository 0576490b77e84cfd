#pragma once
// Images from arrays: the shape and element type of an array decide the mode and
// raw layout; element types without an image layout are converted to 32-bit samples.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/image.hpp"
#include "result.hpp"

namespace zarvel::ops::array {

struct ResolvedArrayLayout {
    std::string mode;
    std::string rawmode;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t ndim = 0;
};

[[nodiscard]] Result<ResolvedArrayLayout> resolve_array_layout(std::span<const std::uint64_t> shape,
                                                               std::string_view typestr,
                                                               std::optional<std::string_view> mode);
// A Loaded image of the layout over `data` (bytes past the image are ignored).
[[nodiscard]] Result<image::Image> from_resolved_array_interface(const ResolvedArrayLayout& layout,
                                                                 std::span<const std::uint8_t> data);

}  // namespace zarvel::ops::array
