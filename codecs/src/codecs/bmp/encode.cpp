// BMP encoder: one decoded image as an uncompressed bitmap with a 40-byte information header, rows
// bottom-up, each padded to a multiple of 4 bytes.

#include "codecs/bmp/encode.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

namespace tarnwick::codecs::bmp::encode {
namespace {

using error::CodecError;
using error::WorkToken;
using types::DecodedImage;
using types::ImageMode;

// 14 bytes of file header plus the 40-byte information header.
constexpr std::uint64_t HEADERS = 54;
constexpr std::uint32_t PIXELS_PER_METRE = 3780;  // 96 dpi
// The header's sides are signed 32-bit fields, and a height with the top bit set would read as
// negative, meaning top-down rows.
constexpr std::uint64_t SIDE_LIMIT = std::uint64_t{1} << 31;
constexpr std::uint64_t FILE_LIMIT = 0xFFFFFFFF;
constexpr std::size_t CHECK_EVERY = 1024;

// A null token means the work cannot be cancelled, and the check always succeeds.
Status checkpoint(const WorkToken* token) { return token == nullptr ? Status{} : error::check_cancelled(token); }

void put_u16(std::span<std::uint8_t> at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::span<std::uint8_t> at, std::uint64_t v) {
    // Clamps rather than wraps. The values written by write_encoded already fit, because its
    // container check bounds the file size.
    const auto x = static_cast<std::uint32_t>(std::min(v, FILE_LIMIT));
    for (std::size_t i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(x >> (8 * i));
}

// Rounds the row up to whole 32-bit words: 3 pixels at 24 bits are 72 bits, giving (72 + 31) / 32
// * 4 = 12 bytes.
std::uint64_t stride_of(std::uint16_t bits_per_pixel, std::uint64_t width) {
    return (bits_per_pixel * width + 31) / 32 * 4;
}

// Palette bytes the container check counts: P8 without a palette gets the 256-entry ramp.
std::uint64_t palette_bytes(const BmpLayout& layout) {
    return std::uint64_t{4} * layout.palette_entries;
}

}  // namespace

// Single source for depth and palette size: the size check, the header and the choice of row
// writer all follow from it. An empty result means the mode cannot be stored.
std::optional<BmpLayout> BmpLayout::for_image(const DecodedImage& image) noexcept {
    switch (image.mode) {
        case ImageMode::L1: return BmpLayout{1, 2};
        case ImageMode::L8: return BmpLayout{8, 256};
        case ImageMode::P8:
            return BmpLayout{8, image.palette ? static_cast<std::uint32_t>(image.palette->entries()) : 256u};
        case ImageMode::Rgb8: return BmpLayout{24, 0};
        case ImageMode::Rgba8: return BmpLayout{32, 0};
        default: return std::nullopt;
    }
}

// Appends bytes and adds their number to count. Both the checkpoint and the overflow test come
// first, so a failure leaves out and count as they were.
Status emit(std::span<const std::uint8_t> bytes, const WorkToken* token, std::vector<std::uint8_t>& out,
            std::uint64_t& count) {
    TW_TRY_VOID(checkpoint(token));
    if (bytes.size() > std::numeric_limits<std::uint64_t>::max() - count) {
        return std::unexpected(CodecError::dimensions("BMP output length overflows"));
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
    count += bytes.size();
    return {};
}

// Builds each row in one reused buffer and emits it, last image row first. stride must be at least
// width * bytes_per_pixel, or the pixel loop would write past the buffer.
Status write_rows(std::span<const std::uint8_t> pixels, std::uint64_t width, std::uint64_t height,
                  std::size_t bytes_per_pixel, std::uint64_t stride, PixelWriter writer, const WorkToken* token,
                  std::vector<std::uint8_t>& out, std::uint64_t& count) {
    std::vector<std::uint8_t> row(static_cast<std::size_t>(stride));
    const std::uint64_t row_bytes = width * bytes_per_pixel;  // below the stride, which fits
    for (std::uint64_t i = 0; i < height; ++i) {
        TW_TRY_VOID(checkpoint(token));
        const std::uint64_t r = height - 1 - i;
        // Dividing tests the product r * row_bytes without computing it; the row_bytes test avoids
        // division by zero.
        if (row_bytes != 0 && r > std::numeric_limits<std::uint64_t>::max() / row_bytes) {
            return std::unexpected(CodecError::dimensions("BMP row offset overflows"));
        }
        const std::uint64_t start = r * row_bytes;
        if (row_bytes > std::numeric_limits<std::uint64_t>::max() - start) {
            return std::unexpected(CodecError::dimensions("BMP row end overflows"));
        }
        if (start + row_bytes > pixels.size()) {
            return std::unexpected(CodecError::dimensions("BMP pixel buffer is too short"));
        }
        const std::uint8_t* src = pixels.data() + start;
        std::uint8_t* dst = row.data();
        for (std::uint64_t x = 0; x < width; ++x) {
            // Column 0 is skipped because the row has just been checked, so a wide row is checked
            // again at 1024, 2048 and so on.
            if (token != nullptr && x != 0 && x % CHECK_EVERY == 0) TW_TRY_VOID(checkpoint(token));
            switch (writer) {
                case PixelWriter::Copy: dst[0] = src[0]; break;
                case PixelWriter::BgrFromRgb:
                    dst[0] = src[2], dst[1] = src[1], dst[2] = src[0];
                    break;
                case PixelWriter::BgraFromRgba:
                    dst[0] = src[2], dst[1] = src[1], dst[2] = src[0], dst[3] = src[3];
                    break;
            }
            src += bytes_per_pixel;
            dst += bytes_per_pixel;
        }
        // Zeroes only the padding; the pixels before it were just overwritten. A row of 3 RGB
        // pixels fills 9 of 12 bytes, leaving 3 zeros.
        std::fill(row.begin() + static_cast<std::ptrdiff_t>(row_bytes), row.end(), 0);
        TW_TRY_VOID(emit(row, token, out, count));
    }
    return {};
}

Status write_1bit_rows(std::span<const std::uint8_t> pixels, std::uint64_t width, std::uint64_t height,
                       std::uint64_t stride, const WorkToken* token, std::vector<std::uint8_t>& out,
                       std::uint64_t& count) {
    const std::uint64_t packed = (width + 7) / 8;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(stride));
    for (std::uint64_t i = 0; i < height; ++i) {
        TW_TRY_VOID(checkpoint(token));
        const std::uint64_t r = height - 1 - i;
        // Plain multiplication cannot overflow here: write_encoded has already limited both sides
        // to below 2^31.
        if ((r + 1) * packed > pixels.size()) {
            return std::unexpected(CodecError::dimensions("BMP pixel buffer is too short"));
        }
        const auto src = pixels.subspan(static_cast<std::size_t>(r * packed), static_cast<std::size_t>(packed));
        // L1 rows are already packed with the leftmost pixel in the top bit, so whole bytes are
        // copied and no PixelWriter is needed.
        std::copy(src.begin(), src.end(), row.begin());
        std::fill(row.begin() + static_cast<std::ptrdiff_t>(packed), row.end(), 0);
        TW_TRY_VOID(emit(row, token, out, count));
    }
    return {};
}

// Checks everything that depends on size before it appends, then writes header, palette and rows
// in file order. A later failure, such as cancellation during the rows, can leave a partial file
// at the end of out.
Result<std::uint64_t> write_encoded(const DecodedImage& image, const WorkToken* token,
                                    std::optional<EncodedOutputLimit> limit, std::vector<std::uint8_t>& out) {
    TW_TRY_VOID(checkpoint(token));
    const std::uint64_t width = image.width;
    const std::uint64_t height = image.height;
    // Before validation, so an image too large for the container is refused without a pixel scan.
    if (const auto layout = BmpLayout::for_image(image)) {
        const std::uint64_t size_limit = FILE_LIMIT - HEADERS - palette_bytes(*layout);
        if (width >= SIDE_LIMIT || height >= SIDE_LIMIT ||
            (height != 0 && stride_of(layout->bits_per_pixel, width) > size_limit / height)) {
            return std::unexpected(CodecError::dimensions(std::string(CONTAINER_LIMITS_MESSAGE)));
        }
    }
    if (auto valid = image.validate(); !valid) return std::unexpected(CodecError::from_image_error(valid.error()));
    const auto layout = BmpLayout::for_image(image);
    if (!layout) {
        return std::unexpected(CodecError::unsupported("BMP cannot encode mode " +
                                                       std::string(types::debug_name(image.mode))));
    }
    const std::uint64_t stride = stride_of(layout->bits_per_pixel, width);
    const std::uint64_t pixel_len = stride * height;  // bounded by the container check
    const std::uint64_t pal_len = palette_bytes(*layout);
    const std::uint64_t offset = HEADERS + pal_len;
    const std::uint64_t file_size = offset + pixel_len;
    // A file of exactly the maximum size is allowed. The size is exact before encoding, so nothing
    // is appended when the limit is exceeded.
    if (limit && file_size > limit->maximum) {
        types::error::ImageError e;
        e.kind = types::error::ImageErrorKind::LimitExceeded;
        e.format = types::ImageFormat::Bmp;
        e.operation = limit->operation;
        e.resource = types::error::ResourceLimit::EncodedOutputBytes;
        e.maximum = limit->maximum;
        e.observed = file_size;
        return std::unexpected(CodecError::from_image_error(e));
    }

    TW_TRY_VOID(checkpoint(token));
    // Starts zeroed, so fields not set below stay 0, among them the compression field at offset
    // 30, which marks the pixels as uncompressed.
    std::array<std::uint8_t, HEADERS> header{};
    const auto h = std::span(header);
    header[0] = 'B';
    header[1] = 'M';
    put_u32(h.subspan(2), file_size);
    put_u32(h.subspan(10), offset);
    put_u32(h.subspan(14), 40);
    put_u32(h.subspan(18), width);
    // A positive height declares bottom-up rows and must match the reversed loops in write_rows
    // and write_1bit_rows.
    put_u32(h.subspan(22), height);
    put_u16(h.subspan(26), 1);
    put_u16(h.subspan(28), layout->bits_per_pixel);
    put_u32(h.subspan(34), pixel_len);
    put_u32(h.subspan(38), PIXELS_PER_METRE);
    put_u32(h.subspan(42), PIXELS_PER_METRE);
    put_u32(h.subspan(46), layout->palette_entries);
    put_u32(h.subspan(50), layout->palette_entries);
    out.reserve(out.size() + static_cast<std::size_t>(file_size));
    std::uint64_t count = 0;
    out.insert(out.end(), header.begin(), header.end());
    // Counts only this file's bytes; anything already in out is left out of the result.
    count = HEADERS;

    switch (layout->bits_per_pixel) {
        case 32:
            TW_TRY_VOID(write_rows(image.pixel_bytes(), width, height, 4, stride, PixelWriter::BgraFromRgba, token, out,
                                   count));
            break;
        case 24:
            TW_TRY_VOID(write_rows(image.pixel_bytes(), width, height, 3, stride, PixelWriter::BgrFromRgb, token, out,
                                   count));
            break;
        case 8: {
            std::vector<std::uint8_t> palette(static_cast<std::size_t>(pal_len), 0);
            // Entries are blue, green, red and a zero byte. L8, and P8 without a palette, get the
            // ramp (k, k, k), which the decoder recognises as gray.
            for (std::size_t k = 0; k < layout->palette_entries; ++k) {
                if (image.mode == ImageMode::P8 && image.palette) {
                    palette[4 * k] = image.palette->rgb[3 * k + 2];
                    palette[4 * k + 1] = image.palette->rgb[3 * k + 1];
                    palette[4 * k + 2] = image.palette->rgb[3 * k];
                } else {
                    palette[4 * k] = palette[4 * k + 1] = palette[4 * k + 2] = static_cast<std::uint8_t>(k);
                }
            }
            TW_TRY_VOID(emit(palette, token, out, count));
            TW_TRY_VOID(
                write_rows(image.pixel_bytes(), width, height, 1, stride, PixelWriter::Copy, token, out, count));
            break;
        }
        // Only 1-bit layouts remain. The two entries map bit 0 to black and bit 1 to white, as
        // is_gray_palette expects, so the decoder returns the image as L1.
        default: {
            static constexpr std::array<std::uint8_t, 8> BLACK_WHITE = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0};
            TW_TRY_VOID(emit(BLACK_WHITE, token, out, count));
            TW_TRY_VOID(write_1bit_rows(image.pixel_bytes(), width, height, stride, token, out, count));
            break;
        }
    }
    return count;
}

Result<std::vector<std::uint8_t>> encode_with_token(const DecodedImage& image, const WorkToken* token) {
    // The buffer is local, so a partial file left by a failed write is discarded with it.
    std::vector<std::uint8_t> out;
    TW_TRY_VOID(write_encoded(image, token, std::nullopt, out));
    return out;
}

Result<std::vector<std::uint8_t>> encode(const DecodedImage& image) { return encode_with_token(image, nullptr); }

}  // namespace tarnwick::codecs::bmp::encode
