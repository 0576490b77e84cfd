// What the BMP decoder and the BMP inspector share: the accepted compressions, the gray palette
// rule and the limits on decoded size.

#include "codecs/bmp/bmp.hpp"

#include <string>

namespace tarnwick::codecs::bmp {

using error::CodecError;

namespace {

// These lengths read compressions 4 and 5 as embedded JPEG and PNG; 64 is left out because its
// value 4 means RLE24.
bool info_header(std::uint32_t h) noexcept { return h == 40 || h == 52 || h == 56 || h == 108 || h == 124; }

// A file too short to hold the header it declares is reported as truncated first, so missing bytes
// are never mistaken for an unsupported format. With h = 40 the header ends at byte 54. The sum is
// 64-bit, so a huge h cannot wrap.
Status refuse(std::uint64_t input_len, std::uint32_t h, std::uint32_t compression, const char* name,
              std::string_view identity) {
    const std::uint64_t header_end = 14 + std::uint64_t{h};
    if (input_len < header_end)
        return std::unexpected(
            CodecError::at(CodecError::need_more("truncated BMP DIB header", header_end), "bmp_dib_header", 14));
    return std::unexpected(CodecError::at(CodecError::unsupported("unsupported BMP " + std::string(name) +
                                                                  " (compression " + std::to_string(compression) +
                                                                  ", DIB header " + std::to_string(h) + ")"),
                                          identity, 30));
}

}  // namespace

Status validate_compression(std::uint64_t input_len, std::uint32_t h, std::uint16_t bit_count,
                            std::uint32_t compression) {
    // Must come before the general pass for values up to 3, which would otherwise accept this case
    // as bit fields.
    if (h == 64 && compression == 3 && (bit_count == 1 || bit_count == 4 || bit_count == 8))
        return refuse(input_len, h, compression, "OS/2 Huffman 1D", "bmp_compression_os2_huffman_1d");
    if (compression <= 3) return {};
    if (h == 64 && compression == 4) return refuse(input_len, h, compression, "OS/2 RLE24", "bmp_compression_os2_rle24");
    if (compression == 4 && info_header(h))
        return refuse(input_len, h, compression, "embedded JPEG", "bmp_compression_jpeg");
    if (compression == 5 && info_header(h))
        return refuse(input_len, h, compression, "embedded PNG", "bmp_compression_png");
    return refuse(input_len, h, compression, "unknown compression", "bmp_compression_unknown");
}

bool is_gray_palette(std::span<const Rgb> palette) noexcept {
    // Two entries need their own rule, since the ramp below would ask for (1, 1, 1) rather than
    // white as the second entry.
    if (palette.size() == 2) return palette[0] == Rgb{0, 0, 0} && palette[1] == Rgb{255, 255, 255};
    for (std::size_t i = 0; i < palette.size(); ++i) {
        // Entry 256 would wrap to 0 in the cast, so longer palettes are never gray. An empty
        // palette passes.
        if (i > 255) return false;
        const auto v = static_cast<std::uint8_t>(i);
        if (!(palette[i] == Rgb{v, v, v})) return false;
    }
    return true;
}

}  // namespace tarnwick::codecs::bmp
