// The VP8 pipeline's plane geometry and the key-frame header. See also: encoder.hpp.

#include "codecs/webp/encode/vp8/encoder.hpp"

namespace tarnwick::codecs::webp::encode::vp8::encoder {

PlaneGeometry PlaneGeometry::of(std::uint32_t width, std::uint32_t height) noexcept {
    PlaneGeometry g;
    g.width = width;
    g.height = height;
    g.uv_width = g.width - g.width / 2;
    g.uv_height = g.height - g.height / 2;
    g.padded_width = (g.width + 15) / 16 * 16;
    g.padded_height = (g.height + 15) / 16 * 16;
    g.mb_w = g.padded_width / 16;
    g.mb_h = g.padded_height / 16;
    g.n_mb = g.mb_w * g.mb_h;
    return g;
}

Result<Bytes> build_frame_header(std::uint32_t width, std::uint32_t height, std::uint32_t first_partition_size,
                                 std::optional<std::size_t> capacity) {
    // Truncated fields would describe another picture, so a frame that cannot be described is refused.
    if (width > MAX_DIMENSION || height > MAX_DIMENSION || first_partition_size > MAX_FIRST_PARTITION)
        return std::unexpected(error::CodecError::dimensions("WebP lossy dimensions are invalid"));
    Bytes out;
    if (capacity) out.reserve(*capacity);
    const std::uint32_t tag = (first_partition_size << 5) | 0x10;  // key frame, version 0, shown
    out.push_back(static_cast<std::uint8_t>(tag & 0xFF));
    out.push_back(static_cast<std::uint8_t>((first_partition_size >> 3) & 0xFF));
    out.push_back(static_cast<std::uint8_t>((first_partition_size >> 11) & 0xFF));
    out.insert(out.end(), {0x9D, 0x01, 0x2A});
    out.push_back(static_cast<std::uint8_t>(width & 0xFF));
    out.push_back(static_cast<std::uint8_t>((width >> 8) & 0x3F));
    out.push_back(static_cast<std::uint8_t>(height & 0xFF));
    out.push_back(static_cast<std::uint8_t>((height >> 8) & 0x3F));
    return out;
}

}  // namespace tarnwick::codecs::webp::encode::vp8::encoder
