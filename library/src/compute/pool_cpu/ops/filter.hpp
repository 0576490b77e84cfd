#pragma once
// The CPU executors of the eight filter operations. Each takes the image, its
// record and the tracked mode name, checks the record's kind, turns the record
// into one kernel call and returns the kernel's result.

#include <optional>
#include <string_view>

#include "compute/pool_cpu/ops/blur.hpp"
#include "compute/pool_cpu/ops/convolve.hpp"
#include "compute/pool_cpu/ops/rank.hpp"
#include "pending_op.hpp"
#include "raster/dynamic.hpp"
#include "result.hpp"

namespace zarvel::compute::pool_cpu::ops::filter {

// The kernels, under the names the other back ends use.
using blur::blur_line;
using blur::blur_rows;
using blur::vek_box_blur_xy;
using convolve::binomial3x3_parameters_match;
using convolve::binomial5x5_parameters_match;
using convolve::uniform_i32_filter5x5_is_identity;
using rank::rank_filter_bytes_extreme;
using rank::rank_filter_impl;

using ExecutorResult = Result<raster::dynamic::DynamicImage>;

// "Filter3x3" / "Filter5x5": the convolution with the record's kernel, scale and offset.
[[nodiscard]] ExecutorResult execute_filter3x3(const raster::dynamic::DynamicImage& image,
                                               const pipeline::PipelineOp& op, std::optional<std::string_view> mode);
[[nodiscard]] ExecutorResult execute_filter5x5(const raster::dynamic::DynamicImage& image,
                                               const pipeline::PipelineOp& op, std::optional<std::string_view> mode);
// "GaussianBlur": three box passes of the extended radius; radius 0 is a copy.
[[nodiscard]] ExecutorResult execute_gaussian_blur(const raster::dynamic::DynamicImage& image,
                                                   const pipeline::PipelineOp& op,
                                                   std::optional<std::string_view> mode);
// "BoxBlur" (both record forms): one pass of the integer radius, or the record's
// passes of its two radii.
[[nodiscard]] ExecutorResult execute_box_blur(const raster::dynamic::DynamicImage& image,
                                              const pipeline::PipelineOp& op, std::optional<std::string_view> mode);
// The rank filters: median rank size^2 / 2, maximum size^2 - 1, minimum 0, or the record's rank.
[[nodiscard]] ExecutorResult execute_median_filter(const raster::dynamic::DynamicImage& image,
                                                   const pipeline::PipelineOp& op,
                                                   std::optional<std::string_view> mode);
[[nodiscard]] ExecutorResult execute_max_filter(const raster::dynamic::DynamicImage& image,
                                                const pipeline::PipelineOp& op, std::optional<std::string_view> mode);
[[nodiscard]] ExecutorResult execute_min_filter(const raster::dynamic::DynamicImage& image,
                                                const pipeline::PipelineOp& op, std::optional<std::string_view> mode);
[[nodiscard]] ExecutorResult execute_rank_filter(const raster::dynamic::DynamicImage& image,
                                                 const pipeline::PipelineOp& op,
                                                 std::optional<std::string_view> mode);

}  // namespace zarvel::compute::pool_cpu::ops::filter
