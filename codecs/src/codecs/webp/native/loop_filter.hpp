#pragma once
// The per-sample arithmetic of the VP8 loop filter. "Vertical" filters work on samples of one
// column (a horizontal edge, neighbours `step` bytes apart); "horizontal" ones on eight
// consecutive bytes p3 p2 p1 p0 q0 q1 q2 q3 of a row. The choice of edges is in vp8.cpp.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnwick::codecs::webp::native::loop_filter {

[[nodiscard]] bool should_filter_vertical(std::uint8_t interior_limit, std::uint8_t edge_limit,
                                          std::span<const std::uint8_t> pixels, std::size_t q0,
                                          std::size_t step) noexcept;
// 2|p0 - q0| + |p1 - q1| / 2 <= edge limit: the simple filter's test.
[[nodiscard]] bool simple_threshold(std::uint8_t edge_limit, std::span<const std::uint8_t> pixels, std::size_t q0,
                                    std::size_t step) noexcept;
// Adjusts p0 and q0; returns a.
std::int32_t common_adjust_vertical(bool use_outer_taps, std::span<std::uint8_t> pixels, std::size_t q0,
                                    std::size_t step) noexcept;

void macroblock_filter_vertical(std::uint8_t hev, std::uint8_t interior_limit, std::uint8_t edge_limit,
                                std::span<std::uint8_t> pixels, std::size_t q0, std::size_t step) noexcept;
void subblock_filter_vertical(std::uint8_t hev, std::uint8_t interior_limit, std::uint8_t edge_limit,
                              std::span<std::uint8_t> pixels, std::size_t q0, std::size_t step) noexcept;
void macroblock_filter_horizontal(std::uint8_t hev, std::uint8_t interior_limit, std::uint8_t edge_limit,
                                  std::span<std::uint8_t, 8> pixels) noexcept;
void subblock_filter_horizontal(std::uint8_t hev, std::uint8_t interior_limit, std::uint8_t edge_limit,
                                std::span<std::uint8_t, 8> pixels) noexcept;
// The simple filter across one edge.
void simple_filter(std::uint8_t edge_limit, std::span<std::uint8_t> pixels, std::size_t q0, std::size_t step) noexcept;

}  // namespace tarnwick::codecs::webp::native::loop_filter
