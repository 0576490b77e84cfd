#pragma once
// The three steps the pixel, palette and band operations take through the
// evaluation machinery: append a pending record, make an image concrete in place,
// and read pixels in the form operations consume. They are forwarded from one
// place so those operations do not depend on how evaluation is arranged.

#include "image.hpp"
#include "pipeline.hpp"
#include "result.hpp"

namespace zarvel::image::detail {

// A Pipeline image over `im` ending in `op`.
[[nodiscard]] Image append_op(const Image& im, pipeline::PipelineOp op);

// Replaces a Source or Pipeline image by its concrete Loaded or Paletted form.
[[nodiscard]] Status load_in_place(Image& im);

// The pixels, with the storage of "I" and "F" images checked (four bytes per pixel).
[[nodiscard]] Result<SharedDynamic> materialized_for_ops(const Image& im);

// Shared helpers of these operations.
[[nodiscard]] bool starts_with(std::string_view s, std::string_view prefix) noexcept;
[[nodiscard]] bool is_i16_mode(std::string_view mode) noexcept;
// The concrete image a Pipeline chain rests on (the image itself otherwise).
[[nodiscard]] const Image& innermost_base(const Image& im) noexcept;

}  // namespace zarvel::image::detail
