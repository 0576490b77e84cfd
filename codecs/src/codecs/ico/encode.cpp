// ICO encoder: one directory entry of the image's own size, holding a PNG file (the default) or a
// bitmap with a doubled height field and an AND mask.

#include "codecs/ico/encode.hpp"

#include <string>

#include "codecs/png/encode.hpp"

namespace tarnwick::codecs::ico::encode {
namespace {

using error::CodecError;
using error::WorkToken;
using types::ColorType;
using types::DecodedImage;

// Writes a single-entry icon file into a byte vector. encode_with_token validates the image, lets
// source_entry_size settle the entry's size, builds a PNG or bitmap payload and passes it to
// encode_directory, which puts the header and entry in front. Validation has to come first,
// because the bitmap writer walks the pixels through raw pointers. The image is never scaled: a
// size that differs from it is an error. Cancellation is polled between the stages and once per
// bitmap row.
constexpr std::uint32_t MAX_SIDE = 256;
// 6 bytes of header plus one 16-byte entry; the payload follows directly, so this is also its file
// offset.
constexpr std::size_t DIRECTORY = 22;
constexpr std::uint32_t PIXELS_PER_METRE = 3780;

// A null token means the work cannot be cancelled, and the call succeeds without consulting
// check_cancelled.
Status checkpoint(const WorkToken* token) { return token == nullptr ? Status{} : error::check_cancelled(token); }

// Overwrites bytes in place, low byte first, without growing the vector: it must already reach at
// + 2, or at + 4 for put_u32.
void put_u16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A bitmap entry: 40-byte header, colour rows bottom-up, and for 24 bits an all-opaque AND mask.
Result<std::vector<std::uint8_t>> bitmap_payload(const DecodedImage& image, std::uint32_t width,
                                                 std::uint32_t height, std::uint16_t bits, const WorkToken* token) {
    // The caller passes 24 or 32 bits, so this is 3 or 4 bytes per pixel.
    const std::size_t bpp = bits / 8;
    const std::size_t row_bytes = std::size_t{width} * bpp;
    // Rows are padded to a multiple of four: 5 pixels at 24 bits take 15 bytes, stored as 16.
    const std::size_t stride = (row_bytes + 3) / 4 * 4;
    const std::size_t mask_stride = (std::size_t{width} + 31) / 32 * 4;
    // A 32-bit bitmap carries alpha in its pixels and gets no mask.
    const std::size_t mask_len = bits == 24 ? mask_stride * height : 0;
    // The zero fill does real work: it supplies the row padding, the header fields not set below,
    // and a mask whose clear bits mean opaque.
    std::vector<std::uint8_t> out(40 + stride * height + mask_len, 0);
    put_u32(out, 0, 40);
    put_u32(out, 4, width);
    // The field is doubled for 32 bits too, although no mask rows follow; the icon decoder halves
    // it at any depth.
    put_u32(out, 8, 2 * height);
    put_u16(out, 12, 1);
    put_u16(out, 14, bits);
    // Counts the colour rows with their padding, not the mask.
    put_u32(out, 20, static_cast<std::uint32_t>(stride * height));
    put_u32(out, 24, PIXELS_PER_METRE);
    put_u32(out, 28, PIXELS_PER_METRE);
    for (std::size_t i = 0; i < height; ++i) {
        TW_TRY_VOID(checkpoint(token));
        // Source rows are tightly packed and top-down, so stored row i comes from row height - 1 -
        // i; with 3 rows the first one written is row 2.
        const std::uint8_t* src = image.pixel_bytes().data() + (height - 1 - i) * row_bytes;
        std::uint8_t* dst = out.data() + 40 + i * stride;
        for (std::size_t x = 0; x < width; ++x, src += bpp, dst += bpp) {
            // Swaps red and blue, since bitmap pixels are stored blue first.
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
            if (bpp == 4) dst[3] = src[3];
        }
    }
    return out;
}

}  // namespace

// Returns the image's own size or an error. The 256 limit is tested first, so an oversized image
// is reported as such whatever `sizes` holds. A zero side passes here and is refused by
// encode_directory.
Result<std::pair<std::uint32_t, std::uint32_t>> source_entry_size(
    std::uint32_t width, std::uint32_t height, std::span<const std::pair<std::uint16_t, std::uint16_t>> sizes) {
    if (width > MAX_SIDE || height > MAX_SIDE) {
        return std::unexpected(CodecError::dimensions("ICO entries cannot exceed 256 by 256 pixels"));
    }
    if (sizes.empty()) return std::pair{width, height};
    if (sizes.size() == 1) {
        if (sizes[0].first == width && sizes[0].second == height) return std::pair{width, height};
        return std::unexpected(CodecError::parameter("ICO sizes must contain exactly the source dimensions"));
    }
    return std::unexpected(CodecError::parameter("ICO sizes must contain exactly one width-height pair"));
}

// Accepts any payload bytes and does not compare them with the given size or depth; the caller
// keeps them consistent.
Result<std::vector<std::uint8_t>> encode_directory(std::uint32_t width, std::uint32_t height,
                                                   std::span<const std::uint8_t> payload, std::uint16_t bits_per_pixel,
                                                   const WorkToken* token) {
    TW_TRY_VOID(checkpoint(token));
    if (width < 1 || width > MAX_SIDE || height < 1 || height > MAX_SIDE) {
        return std::unexpected(CodecError::dimensions("ICO entry dimensions must be between 1 and 256"));
    }
    // Starts zeroed, which leaves the reserved fields, the colour count and the planes field at 0.
    std::vector<std::uint8_t> out(DIRECTORY);
    // Reserving the final size lets the payload be appended without a second allocation.
    out.reserve(DIRECTORY + payload.size());
    put_u16(out, 2, 1);  // icon
    put_u16(out, 4, 1);  // one entry
    // The cast drops the high bits of 256, and the directory reader turns the 0 back into 256.
    out[6] = static_cast<std::uint8_t>(width);   // 256 is written as 0
    out[7] = static_cast<std::uint8_t>(height);
    put_u16(out, 12, bits_per_pixel);
    put_u32(out, 14, static_cast<std::uint32_t>(payload.size()));
    put_u32(out, 18, DIRECTORY);
    TW_TRY_VOID(checkpoint(token));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Result<std::vector<std::uint8_t>> encode_with_token(const DecodedImage& image, const IcoEncodeOptions& options,
                                                    const WorkToken* token) {
    TW_TRY_VOID(checkpoint(token));
    if (auto valid = image.validate(); !valid) return std::unexpected(CodecError::from_image_error(valid.error()));
    TW_TRY_VOID(checkpoint(token));
    const auto [width, height] = TW_TRY(source_entry_size(image.width, image.height, options.sizes));
    if (!options.bitmap_entries) {
        std::vector<std::uint8_t> png;
        auto written = png::encode::write_encoded(image, capabilities::PngEncodeOptions{}, token, std::nullopt, png);
        if (!written) return std::unexpected(std::move(written).error().context("embedded ICO PNG encode"));
        TW_TRY_VOID(checkpoint(token));
        // The entry declares 32 bits for a PNG payload whatever the image's colour type is.
        return encode_directory(width, height, png, 32, token);
    }
    TW_TRY_VOID(checkpoint(token));
    std::uint16_t bits = 0;
    // Bitmap entries take 8-bit RGB or RGBA; other colour types fail here, before any buffer is
    // built.
    switch (image.color_type) {
        case ColorType::Rgb8: bits = 24; break;
        case ColorType::Rgba8: bits = 32; break;
        default:
            return std::unexpected(CodecError::unsupported("BMP-backed ICO cannot encode color type " +
                                                           std::string(types::color_type::debug_name(image.color_type))));
    }
    const std::vector<std::uint8_t> bitmap = TW_TRY(bitmap_payload(image, width, height, bits, token));
    TW_TRY_VOID(checkpoint(token));
    return encode_directory(width, height, bitmap, bits, token);
}

}  // namespace tarnwick::codecs::ico::encode
