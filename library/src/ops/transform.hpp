#pragma once
// Transform: fill colours for rotations and transforms, and the lowering of
// transform requests into Transform records (affine, extent, perspective,
// quad, mesh).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "image/image.hpp"
#include "ops/resize.hpp"
#include "result.hpp"

namespace zarvel::ops::transform {

using ReduceFactor = resize::ReduceFactor;

// A fill colour as received: absent, an integer, a float, a colour text, a list
// of integers, a list of floats, or any other object.
struct FillText {
    std::string text;
};
struct FillIntSequence {
    std::vector<std::int64_t> values;
};
struct FillFloatSequence {
    std::vector<double> values;
};
struct FillOther {};
using TransformFillInput =
    std::variant<std::monostate, std::int64_t, double, FillText, FillIntSequence, FillFloatSequence, FillOther>;

// A resolved fill: the packed colour (channel bytes from the least significant,
// or the bits of a float for "F"), and a palette index when the fill is one.
struct TransformFill {
    std::uint32_t value = 0;
    bool palette_index = false;
    std::uint8_t index = 0;
};

// The packed colour of a palette-index fill: the index in byte 0, 255 in byte 3.
[[nodiscard]] constexpr std::uint32_t palette_fill_value(std::uint8_t index) noexcept {
    return std::uint32_t{index} | 0xFF000000u;
}

// The fill of a Transform or Rotate record for the image's mode (read first).
[[nodiscard]] Result<TransformFill> public_transform_fill(const image::Image& image, const TransformFillInput& fill);
// The TypeError of a fill tuple of the wrong length for `mode`.
[[nodiscard]] error::VekError transform_fill_arity_error(std::string_view mode);
// A colour component below 256, else ValueError "bytes must be in range(0, 256)".
[[nodiscard]] Result<std::uint8_t> transform_component(std::uint64_t value);
// The packed fill of a colour of 1 to 4 components for `mode`.
[[nodiscard]] std::uint32_t transform_color_value_fill(std::string_view mode, const std::vector<std::int64_t>& colour);

// Record builders. Coefficients are shared by the record, never copied again.
[[nodiscard]] Result<image::Image> transform_affine_with_palette_fill(
    const image::Image& image, std::uint32_t width, std::uint32_t height, const std::vector<double>& coefficients,
    std::uint32_t fill, bool palette_fill, std::uint8_t palette_index, std::uint8_t filter, bool fillcolor_absent);
[[nodiscard]] Result<image::Image> transform_affine_palette_index_with_filter(
    const image::Image& image, std::uint32_t width, std::uint32_t height, const std::vector<double>& coefficients,
    std::uint8_t palette_index, std::uint8_t filter, bool fillcolor_absent);
// The first eight values of `data` (at least eight) are taken.
[[nodiscard]] image::Image transform_perspective_with_palette_fill(
    const image::Image& image, std::uint32_t width, std::uint32_t height, const std::vector<double>& data,
    std::uint32_t fill, bool palette_fill, std::uint8_t palette_index, std::uint8_t filter, bool fillcolor_absent);
[[nodiscard]] image::Image transform_quad_with_palette_fill(
    const image::Image& image, std::uint32_t width, std::uint32_t height, const std::vector<double>& data,
    std::uint32_t fill, bool palette_fill, std::uint8_t palette_index, std::uint8_t filter, bool fillcolor_absent);
[[nodiscard]] image::Image transform_mesh_with_filter(const image::Image& image, std::uint32_t width,
                                                      std::uint32_t height, std::vector<double> mesh,
                                                      std::uint32_t fill, std::uint8_t filter, bool fillcolor_absent);

// A mesh as (box, quad) pairs, or as items of parts, flattened to 12 values a cell.
using MeshPair = std::pair<std::vector<double>, std::vector<double>>;
[[nodiscard]] Result<std::vector<double>> flatten_mesh_data(const std::vector<MeshPair>& pairs);
[[nodiscard]] Result<std::vector<double>> flatten_raw_mesh_data(
    const std::vector<std::vector<std::vector<double>>>& items);

// The data argument of a transform as received.
struct DataFlat {
    std::vector<double> values;
};
struct DataPairs {
    std::vector<MeshPair> pairs;
};
struct DataNested {
    std::vector<std::vector<std::vector<double>>> items;
};
struct DataDict {};
struct DataText {};
struct DataOther {
    std::string type_name;
};
using TransformData = std::variant<DataFlat, DataPairs, DataNested, DataDict, DataText, DataOther>;

struct TransformRequest {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t method = 0;  // 0 affine, 1 extent, 2 perspective, 3 quad, 4 mesh
    std::optional<TransformData> data;
    std::int32_t resample = 0;  // Python's filter numbers; only 0, 2 and 3 are taken
    TransformFillInput fillcolor;
};

// The filter code of a rotation or transform filter number (0, 2 or 3).
[[nodiscard]] Result<std::uint8_t> three_filter_code(std::int64_t resample);
// The unknown-filter message of the three-filter family, with `shown` in the braces.
[[nodiscard]] std::string unknown_three_filter_message(std::string_view shown);

// The lowering of a transform: one Transform record, or for a mesh without
// cells an image filled with the fill colour.
[[nodiscard]] Result<image::Image> transform_with_input(const image::Image& image, const TransformRequest& request);

}  // namespace zarvel::ops::transform
