#pragma once
// The 'gvar' table: per glyph, the point movements from the default outline to any
// location of the design space, summed over the tuples that apply there.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "../glyphmill_result.hpp"

namespace glyphmill::tt::gvar {

using Delta = std::pair<std::int32_t, std::int32_t>;  // (dx, dy), 16.16 font units

struct TupleHeader {
    std::vector<std::int16_t> peak;  // F2Dot14, one per axis
    std::optional<std::pair<std::vector<std::int16_t>, std::vector<std::int16_t>>> intermediate;  // (start, end)
    std::uint16_t data_size = 0;
    std::uint16_t tuple_index = 0;
};

// The outline before variation: points as (x, y) in 16.16 and the contour end indices.
struct GvarOutline {
    std::span<const std::pair<std::int32_t, std::int32_t>> points;
    std::span<const std::uint16_t> contour_ends;
};

struct GvarTable {
    std::vector<std::vector<std::int16_t>> shared_tuples;
    std::vector<std::uint32_t> glyph_offsets;  // glyphCount + 1, non-decreasing, inside the table
    std::vector<std::uint8_t> data;            // the whole table
    std::uint16_t axis_count = 0;
    std::size_t data_offset = 0;

    // The summed deltas of a glyph's point_count points (outline points, then the four
    // phantom points) at 16.16 normalized coordinates; none when the glyph has no variation
    // data. Without an outline nothing is interpolated.
    [[nodiscard]] static Result<std::optional<std::vector<Delta>>> glyph_deltas_fixed_inner(
        const GvarTable& gvar, std::uint16_t glyph_index, std::size_t point_count,
        std::span<const std::int32_t> coordinates, const GvarOutline* outline);
};

[[nodiscard]] Result<GvarTable> parse_gvar(std::span<const std::uint8_t> bytes, std::uint16_t glyph_count);

// axis_count F2Dot14 values at offset.
[[nodiscard]] Result<std::vector<std::int16_t>> read_tuple(std::span<const std::uint8_t> bytes, std::size_t offset,
                                                           std::uint16_t axis_count);
// Packed point numbers for a glyph of point_count points: the numbers and the bytes consumed.
[[nodiscard]] Result<std::pair<std::vector<std::uint32_t>, std::size_t>> read_point_numbers(
    std::span<const std::uint8_t> bytes, std::size_t point_count);
// count packed deltas and the bytes consumed.
[[nodiscard]] Result<std::pair<std::vector<std::int32_t>, std::size_t>> read_packed_deltas(
    std::span<const std::uint8_t> bytes, std::size_t count);

// Moves the untouched points of each contour after the touched ones (non-zero in `touched`),
// over the first `limit` points.
void interpolate_gvar_deltas(std::span<const std::pair<std::int32_t, std::int32_t>> original,
                             std::span<const std::uint16_t> contour_ends, std::span<const std::uint8_t> touched,
                             std::span<Delta> deltas, std::size_t limit);
// Interpolates points first..last (inclusive) between the references r1 and r2.
void interpolate_gvar_segment(std::span<const std::pair<std::int32_t, std::int32_t>> original, std::span<Delta> deltas,
                              std::size_t first, std::size_t last, std::size_t r1, std::size_t r2);

}  // namespace glyphmill::tt::gvar
