// Raw 8-bit kernel output to a typed buffer.

#include "raster/image_utils.hpp"

#include <string>

#include "checked_dims.hpp"

namespace zarvel::raster::image_utils {

namespace {

// Checks a raw byte vector against the stated dimensions and moves it into one of four 8-bit
// buffer types chosen by channel count, wrapped in a DynamicImage. The public function settles the
// exact byte count, trims the vector to it and then passes it to this helper, which relies on that
// work. Failures come back as error Results.
template <class B>
Result<raster::dynamic::DynamicImage> wrap(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> bytes) {
    auto buffer = B::from_raw(width, height, std::move(bytes));
    // Length and size were checked by the caller, so this cannot miss.
    if (!buffer) return std::unexpected(error::internal_error("raw_bytes_to_image: buffer shape mismatch"));
    return raster::dynamic::DynamicImage(std::move(*buffer));
}

}  // namespace

Result<raster::dynamic::DynamicImage> raw_bytes_to_image_with_empty(std::uint32_t width, std::uint32_t height,
                                                                    std::vector<std::uint8_t> bytes,
                                                                    std::size_t channels, bool allow_empty) {
    // Must come before the size check below, which narrows the count to 8 bits: 257 would pass
    // there as 1.
    if (channels < 1 || channels > 4) {
        return std::unexpected(
            error::value_error("raw_bytes_to_image: unsupported channel count " + std::to_string(channels)));
    }
    std::uint64_t byte_count = 0;
    if (allow_empty) {
        // The product of two 32-bit sides fits in 64 bits; the pixel cap then bounds it before the
        // multiplication by channels.
        const std::uint64_t pixels = std::uint64_t{width} * height;
        if (pixels > checked_dims::MAX_PIXELS) return std::unexpected(checked_dims::max_pixels_error(pixels));
        byte_count = pixels * channels;
    } else {
        byte_count = ZV_TRY(checked_dims::CheckedDims::new_(width, height, static_cast<std::uint8_t>(channels)))
                         .byte_count;
    }
    if (bytes.size() < byte_count) {
        return std::unexpected(error::value_error(
            "raw_bytes_to_image: expected " + std::to_string(byte_count) + " bytes for " + std::to_string(width) +
            "\u00d7" + std::to_string(height) + "\u00d7" + std::to_string(channels) + ", got " +
            std::to_string(bytes.size())));
    }
    bytes.resize(static_cast<std::size_t>(byte_count));  // shrinking keeps the storage
    using namespace raster::buffer;
    switch (channels) {
        case 1: return wrap<Luma8Buffer>(width, height, std::move(bytes));
        case 2: return wrap<LumaA8Buffer>(width, height, std::move(bytes));
        case 3: return wrap<Rgb8Buffer>(width, height, std::move(bytes));
        // The range check at the top leaves 4 as the one value that reaches the default.
        default: return wrap<Rgba8Buffer>(width, height, std::move(bytes));
    }
}

}  // namespace zarvel::raster::image_utils
