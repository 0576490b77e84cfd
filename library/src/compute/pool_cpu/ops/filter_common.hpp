#pragma once
// Helpers shared by the filter kernels of this folder (not a public header).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "compute/pool_cpu/parallel.hpp"
#include "raster/dynamic.hpp"
#include "result.hpp"

namespace zarvel::compute::pool_cpu::ops::detail {

// The refusal of an image whose samples a kernel cannot read with meaning.
[[nodiscard]] inline error::VekError wrong_mode() { return error::value_error("image has wrong mode"); }

// An image seen as interleaved 8-bit samples.
struct ByteView {
    std::span<const std::uint8_t> bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t channels = 0;
};

// The 8-bit view of an image whose samples are bytes. 16-bit and float storage,
// and the 32-bit samples of "I" and "F" images, would be read as unrelated byte
// lanes, so they are refused.
[[nodiscard]] inline Result<ByteView> byte_view(const raster::dynamic::DynamicImage& image,
                                                std::optional<std::string_view> mode) {
    if (image.sample_bytes() != 1 || mode == "I" || mode == "F") return std::unexpected(wrong_mode());
    return ByteView{image.as_bytes(), image.width(), image.height(), image.channels()};
}

// The 32-bit samples of an "I" or "F" image, held one per pixel in 4-byte RGBA storage.
[[nodiscard]] inline Result<std::span<const std::uint8_t>> word_bytes(const raster::dynamic::DynamicImage& image) {
    if (image.variant() != raster::dynamic::DynamicVariant::ImageRgba8) return std::unexpected(wrong_mode());
    return image.as_bytes();
}

// True when the image has at most 4096 pixels, all equal to the first one.
[[nodiscard]] inline bool small_uniform(std::span<const std::uint8_t> bytes, std::size_t pixels, std::size_t c) {
    if (pixels == 0 || pixels > 4096 || c == 0 || bytes.size() != pixels * c) return false;
    for (std::size_t i = c; i < bytes.size(); ++i) {
        if (bytes[i] != bytes[i % c]) return false;
    }
    return true;
}

// body(begin, end) over [0, rows): inline when `serial`, else on the pool.
template <class F>
void for_rows(std::size_t rows, bool serial, F&& body) {
    if (serial) {
        if (rows != 0) body(std::size_t{0}, rows);
    } else {
        parallel_for(rows, 1, body);
    }
}

}  // namespace zarvel::compute::pool_cpu::ops::detail
