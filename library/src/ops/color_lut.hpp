#pragma once
// 3D colour tables: validation and flattening of the table a caller gives, the
// splice the table generators use for each callback answer, and the filter
// entry that appends the Color3DLut record.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "image/image.hpp"
#include "pending_op.hpp"
#include "result.hpp"

namespace zarvel::ops::param_filters {

// Sizes each 2..65 ("Size should be in [2, 65] range."), then channels 3 or 4
// ("Only 3 or 4 output channels are supported").
[[nodiscard]] Status color3dlut_check_sizes(const pipeline::Size3& size, std::uint32_t channels);

// The table as one flat run of channels * size1 * size2 * size3 values, the
// channels varying fastest. Tuples must each hold `channels` values.
[[nodiscard]] Result<std::vector<double>> color3dlut_prepare_table(std::span<const double> flat,
                                                                   const pipeline::Size3& size,
                                                                   std::uint32_t channels);
[[nodiscard]] Result<std::vector<double>> color3dlut_prepare_table(std::span<const std::vector<double>> tuples,
                                                                   const pipeline::Size3& size,
                                                                   std::uint32_t channels);

// Replaces table[start, start + count) by `values` like a slice assignment: the
// table grows or shrinks when the counts differ; the range is clipped to the table.
void color3dlut_assign_callback_values(std::vector<double>& table, std::size_t start, std::size_t count,
                                       std::span<const double> values);

// The filter on an "RGB", "RGBA" or "CMYK" image towards `target_mode` (the
// image's own mode when absent).
[[nodiscard]] Result<image::Image> color3dlut(const image::Image& image, const pipeline::Size3& size,
                                              std::span<const double> table, std::uint32_t channels,
                                              std::optional<std::string_view> target_mode);

}  // namespace zarvel::ops::param_filters
