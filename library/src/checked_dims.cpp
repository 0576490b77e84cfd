// The guard every pixel allocation passes: no empty sides, no zero channel count, no image over
// MAX_PIXELS; the byte count is computed here once.

#include "checked_dims.hpp"

#include <string>

#include "compute/telemetry.hpp"

namespace zarvel::checked_dims {

error::VekError max_pixels_error(std::uint64_t pixel_count) {
    return error::dimension_error("image size " + std::to_string(pixel_count) + " exceeds MAX_PIXELS (" +
                                  std::to_string(MAX_PIXELS) +
                                  ") \u2014 increase limit with CheckedDims::set_max_pixels()");
}

Result<CheckedDims> CheckedDims::new_(std::uint32_t width, std::uint32_t height, std::uint8_t channels) {
    if (width == 0 || height == 0) {
        return std::unexpected(error::dimension_error("image dimensions cannot be zero: " + std::to_string(width) +
                                                      "\u00d7" + std::to_string(height)));
    }
    if (channels == 0) return std::unexpected(error::dimension_error("channel count cannot be zero"));
    // Both sides are below 2^32, so the product fits in 64 bits.
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (pixels > MAX_PIXELS) return std::unexpected(max_pixels_error(pixels));
    return CheckedDims{pixels, pixels * channels, width, height, channels};
}

std::vector<std::uint8_t> CheckedDims::alloc_buffer() const {
    std::vector<std::uint8_t> buffer(byte_count);
    compute::record_pipeline_allocation(byte_count);
    return buffer;
}

}  // namespace zarvel::checked_dims
