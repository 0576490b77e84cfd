#pragma once
// Point tables: a byte table per band appended as an Eval record, and the affine
// point transform (x * scale + offset) applied at once to wide-sample images.

#include <cstdint>
#include <span>
#include <string_view>

#include "image/image.hpp"
#include "result.hpp"

namespace zarvel::ops::module_fns {

// Appends an Eval record over a copy of `table` (256 entries per band; no mode check).
[[nodiscard]] image::Image eval(const image::Image& image, std::span<const std::uint8_t> table);

// Bands 1..4 ("invalid band count"); a table of bands * 256 entries is used as it
// is, one of 256 is repeated for every band, anything else is "wrong number of
// lut entries: expected 256 or {bands*256} got {length}".
[[nodiscard]] Result<image::Image> eval_replicated(const image::Image& image, std::span<const std::uint8_t> table,
                                                   std::size_t bands);
[[nodiscard]] Result<image::Image> eval_replicated_for_image(const image::Image& image,
                                                             std::span<const std::uint8_t> table);

// y = offset + x * scale in double precision on "I", "F" and the "I;16" family:
// "I" truncates and saturates to 32 bits (NaN 0), "F" rounds to float, "I;16"
// truncates and limits to 0..65535. Returns a Loaded image.
[[nodiscard]] Result<image::Image> eval_point_transform(const image::Image& image, double scale, double offset);

}  // namespace zarvel::ops::module_fns
