#pragma once
// The guard every pixel allocation passes: no empty sides, no zero channel
// count, no image over MAX_PIXELS; the byte count is computed here once.

#include <cstdint>
#include <vector>

#include "result.hpp"

namespace zarvel::checked_dims {

inline constexpr std::uint64_t MAX_PIXELS = 268'435'456;  // 2^28

struct CheckedDims {
    std::uint64_t pixel_count = 0;
    std::uint64_t byte_count = 0;  // <= 2^28 * 255: fits easily in 64 bits
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t channels = 0;

    [[nodiscard]] static Result<CheckedDims> new_(std::uint32_t width, std::uint32_t height, std::uint8_t channels);

    // A zero-filled buffer of exactly byte_count bytes.
    [[nodiscard]] std::vector<std::uint8_t> alloc_buffer() const;
};

// The MAX_PIXELS refusal, shared with callers that accept empty sides.
[[nodiscard]] error::VekError max_pixels_error(std::uint64_t pixel_count);

}  // namespace zarvel::checked_dims
