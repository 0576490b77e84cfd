#pragma once
// The two-image operations of the library side: checks of blend, merge and the
// channel operations, lowered into BlendModule, Merge and channel records.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "image/image.hpp"
#include "result.hpp"

namespace zarvel::ops::chops {

// The band class of a mode for channel operations (1 to 4), or none.
[[nodiscard]] std::optional<int> binary_mode_class(std::string_view mode) noexcept;
// "image has wrong mode" when the first has no class, "images do not match" when
// the second's class differs; sizes are not compared.
[[nodiscard]] Status validate_binary_operands(const image::Image& image1, const image::Image& image2);
// Both modes exactly "1", the first checked first.
[[nodiscard]] Status validate_logical_operands(const image::Image& image1, const image::Image& image2);

}  // namespace zarvel::ops::chops

namespace zarvel::ops::module_fns {

// image1 mixed towards image2 by alpha (stored unchanged), as a BlendModule record.
[[nodiscard]] Result<image::Image> blend(const image::Image& image1, const image::Image& image2, double alpha);
// KeyError with the mode name for an unknown target; "wrong number of bands".
[[nodiscard]] Status validate_merge_shape(std::string_view mode, std::size_t bands);
// The bands interleaved into `mode`, as a Merge record on a copy of the first band.
[[nodiscard]] Result<image::Image> merge(std::string_view mode, std::span<const image::Image> bands);

}  // namespace zarvel::ops::module_fns
