// BMP header inspection: size, mode and palette from the headers, without the pixels and without
// the decoder's side limits.

#include "codecs/bmp/inspect.hpp"

#include <algorithm>
#include <string>

namespace tarnwick::codecs::bmp::inspect {

using error::CodecError;
using types::ImageMode;

namespace {

// Ties an error to a named field and a byte offset. The failures raised directly in this source go
// through here, so a caller can tell which field of the file was at fault.
std::unexpected<CodecError> fail_at(CodecError e, std::string_view identity, std::uint64_t offset) {
    return std::unexpected(CodecError::at(std::move(e), identity, offset));
}

// The first test keeps the subtraction in the second from wrapping. Bytes are joined low byte
// first, so 28 00 00 00 gives 40. A short read reports the total length needed: 4 bytes at offset
// 14 ask for 18.
Result<std::uint32_t> read_le(std::span<const std::uint8_t> input, std::uint64_t offset, unsigned n,
                              const char* message) {
    if (offset > input.size() || input.size() - offset < n)
        return fail_at(CodecError::need_more(message, offset + n), "bmp_field", offset);  // offset < 2^32: no wrap
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= std::uint32_t{input[static_cast<std::size_t>(offset) + i]} << (8 * i);
    return v;
}

}  // namespace

Result<std::uint16_t> le_u16(std::span<const std::uint8_t> input, std::uint64_t offset) {
    return static_cast<std::uint16_t>(TW_TRY(read_le(input, offset, 2, "truncated BMP 16-bit field")));
}
Result<std::uint32_t> le_u32(std::span<const std::uint8_t> input, std::uint64_t offset) {
    return read_le(input, offset, 4, "truncated BMP 32-bit field");
}
Result<std::int32_t> le_i32(std::span<const std::uint8_t> input, std::uint64_t offset) {
    // Only the type changes, not the bits, so FF FF FF FF becomes -1.
    return static_cast<std::int32_t>(TW_TRY(read_le(input, offset, 4, "truncated BMP signed field")));
}

Result<std::vector<Rgb>> read_palette(std::span<const std::uint8_t> input, std::uint64_t start, std::uint64_t count,
                                      unsigned entry_size) {
    if (start > input.size())
        return fail_at(CodecError::need_more("BMP palette begins beyond the input", start), "bmp_palette", start);
    // A count larger than the input can hold is cut down rather than refused, which also bounds
    // the reserve below. With 10 bytes left and 4-byte entries, 2 entries are read.
    const std::uint64_t n = std::min<std::uint64_t>(count, (input.size() - start) / entry_size);
    std::vector<Rgb> palette;
    palette.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto at = static_cast<std::size_t>(start + i * entry_size);
        // Entries are stored blue, green, red. A fourth byte, when entry_size is 4, is skipped.
        palette.push_back(Rgb{input[at + 2], input[at + 1], input[at]});
    }
    return palette;
}

Result<std::optional<std::uint32_t>> bitfield_alpha(std::span<const std::uint8_t> input, std::uint32_t h,
                                                    std::uint16_t bit_count) {
    // Offset 54 is 14 + 40: the masks either follow a 40-byte header or are the next fields inside
    // a longer one, so the same offsets serve both.
    const std::uint32_t red = TW_TRY(le_u32(input, 54));
    const std::uint32_t green = TW_TRY(le_u32(input, 58));
    const std::uint32_t blue = TW_TRY(le_u32(input, 62));
    if (red == 0 || green == 0 || blue == 0)
        return fail_at(CodecError::unsupported("unsupported BMP bitfields layout"), "bmp_bitfields", 54);
    // The alpha mask occupies bytes 66 to 69, so the header must reach byte 70, which is 14 + 56.
    // A shorter header declares no alpha.
    if (h > 55 && bit_count == 32) return std::optional<std::uint32_t>(TW_TRY(le_u32(input, 66)));
    return std::optional<std::uint32_t>();
}

Result<types::ImageInfo> inspect(std::span<const std::uint8_t> input) {
    if (input.size() < 2)
        return fail_at(CodecError::need_more("truncated BMP file signature", 2), "bmp_signature", 0);
    if (input[0] != 'B' || input[1] != 'M')
        return fail_at(CodecError::malformed("invalid BMP file signature"), "bmp_signature", 0);
    // The value is dropped; the read makes input that ends before byte 14 fail here.
    TW_TRY(le_u32(input, 10));  // pixel-data offset
    const std::uint32_t h = TW_TRY(le_u32(input, 14));

    std::int64_t width = 0, height = 0;
    std::uint16_t bit_count = 0;
    std::uint32_t compression = 0, colors_used = 0;
    unsigned entry_size = 4;
    const bool core = h == 12;
    // The 12-byte header has 16-bit dimensions and 3-byte palette entries. It has no compression
    // or colour count, so both stay 0.
    if (core) {
        width = TW_TRY(le_u16(input, 18));
        height = TW_TRY(le_u16(input, 20));
        bit_count = TW_TRY(le_u16(input, 24));
        entry_size = 3;
    } else if (h < 40) {
        return fail_at(CodecError::unsupported("unsupported BMP DIB header size " + std::to_string(h)),
                       "bmp_dib_header", 14);
    } else {
        width = TW_TRY(le_i32(input, 18));
        if (width < 1) return fail_at(CodecError::malformed("BMP width must be positive"), "bmp_dib_header", 18);
        const std::int64_t raw_height = TW_TRY(le_i32(input, 22));
        // A negative height marks rows stored top-down; only its size matters here. Negating in 64
        // bits lets -2^31 become 2^31 without overflow.
        height = raw_height < 0 ? -raw_height : raw_height;
        bit_count = TW_TRY(le_u16(input, 28));
        compression = TW_TRY(le_u32(input, 30));
        colors_used = TW_TRY(le_u32(input, 46));
    }
    if (width == 0 || height == 0)
        return fail_at(CodecError::malformed("BMP dimensions must be nonzero"), "bmp_dib_header", 18);
    const unsigned bits = bit_count;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return fail_at(CodecError::unsupported("unsupported BMP pixel depth " + std::to_string(bits)), "bmp_dib_header",
                       core ? 24 : 28);
    TW_TRY_VOID(validate_compression(input.size(), h, bit_count, compression));

    std::optional<std::uint32_t> alpha;
    if (compression == 3) alpha = TW_TRY(bitfield_alpha(input, h, bit_count));

    // A colour count of 0 means the full palette up to 8 bits, such as 16 entries at 4 bits, and
    // none at greater depths.
    const std::uint64_t count = colors_used != 0 ? colors_used : (bits <= 8 ? std::uint64_t{1} << bits : 0);
    // With a 40-byte header the three masks sit between header and palette, so the palette starts
    // at 14 + 40 + 12 = 66. Longer headers already contain them.
    const std::uint64_t start = 14 + std::uint64_t{h} + (compression == 3 && h == 40 ? 12 : 0);
    // This runs even when count is 0, so input that ends before the palette position is refused at
    // every depth.
    const std::vector<Rgb> palette = TW_TRY(read_palette(input, start, count, entry_size));

    types::ImageInfo info;
    if (bits <= 8) {
        // A 4-bit gray image also reports L8. An empty palette is not taken as gray and gives P8
        // with no colours.
        if (!palette.empty() && is_gray_palette(palette)) {
            info.mode = bits == 1 ? ImageMode::L1 : ImageMode::L8;
        } else {
            info.mode = ImageMode::P8;
            types::ImagePalette p;
            for (const Rgb& e : palette) p.rgb.insert(p.rgb.end(), {e.r, e.g, e.b});
            info.palette = std::move(p);
        }
    } else if (bits == 32 && alpha.value_or(0) != 0) {
        // Alpha needs both 32 bits and a nonzero mask, so a 32-bit file without bit fields is
        // reported as Rgb8.
        info.mode = ImageMode::Rgba8;
    } else {
        info.mode = ImageMode::Rgb8;
    }
    info.width = static_cast<std::uint32_t>(width);    // 1 .. 2^31 - 1
    info.height = static_cast<std::uint32_t>(height);  // 1 .. 2^31
    // This is the depth in the file, not that of the mode: a 4-bit image reports 4 even though its
    // mode is L8 or P8.
    info.bits = static_cast<std::uint8_t>(bits);
    info.frame_count = 1;
    info.complete = true;
    info.animated = false;
    info.format = types::ImageFormat::Bmp;
    return info;
}

}  // namespace tarnwick::codecs::bmp::inspect
