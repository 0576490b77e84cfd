// BMP decoder: core and info headers, uncompressed and bit-field pixels of every depth, and
// RLE8/RLE4.

#include "codecs/bmp/decode.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

#include "byte_cursor.hpp"

namespace tarnwick::codecs::bmp::decode {

using error::CodecError;
using types::ImageMode;

namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Clamps instead of wrapping, so an end offset built from file values stays huge and fails the
// bounds check or is reported as is.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) noexcept { return a > U64_MAX - b ? U64_MAX : a + b; }

std::unexpected<CodecError> fail_at(CodecError e, std::string_view identity, std::uint64_t offset) {
    return std::unexpected(CodecError::at(std::move(e), identity, offset));
}

// Appends up to `n` copies of a value, never past `total` (indices past the canvas are dropped).
void append(std::vector<std::uint8_t>& out, std::uint64_t total, std::uint64_t n, std::uint8_t value) {
    // Relies on out.size() never exceeding total, since the subtraction is unsigned; every push in
    // decode_rle keeps to that bound.
    const std::uint64_t room = total - out.size();
    out.insert(out.end(), static_cast<std::size_t>(std::min(n, room)), value);
}

// Packs 0/1 indices into rows of ceil(width / 8) bytes, leftmost pixel in the top bit.
Result<types::Bytes> pack_bits(std::span<const std::uint8_t> indices, std::uint32_t width, std::uint32_t height) {
    const std::size_t stride = (std::size_t{width} + 7) / 8;
    types::Bytes out(stride * height, 0);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t v = indices[std::size_t{y} * width + x];
            // The RLE kind is chosen by the compression field, not the depth, so a 1-bit image can
            // carry run values up to 255. They are refused here rather than cut down to one bit.
            if (v > 1)
                return std::unexpected(CodecError::malformed("BMP RLE index does not fit a 1-bit pixel"));
            // With width 10 the stride is 2 bytes, and pixel 9 sets 0x80 >> 1 = 0x40 in the second
            // byte. Unused low bits at the end of a row stay 0.
            if (v) out[std::size_t{y} * stride + x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
        }
    }
    return out;
}

}  // namespace

// The error carries no position; decode adds the offset of the depth field, which differs between
// the two header families.
Result<BmpBitDepth> bmp_bit_depth_from_raw(std::uint16_t bits) {
    switch (bits) {
        case 1: return BmpBitDepth::Bits1;
        case 4: return BmpBitDepth::Bits4;
        case 8: return BmpBitDepth::Bits8;
        case 16: return BmpBitDepth::Bits16;
        case 24: return BmpBitDepth::Bits24;
        case 32: return BmpBitDepth::Bits32;
        default: break;
    }
    return std::unexpected(CodecError::unsupported("unsupported BMP pixel depth " + std::to_string(bits)));
}

Result<std::uint32_t> Reader::read(unsigned n, const char* message) {
    // seek accepts any position, so this is where one past the end is caught. Testing pos_ first
    // keeps the subtraction from wrapping, and a failed read leaves the position unchanged.
    if (pos_ > data_.size() || data_.size() - pos_ < n)
        return fail_at(CodecError::need_more(message, add_sat(pos_, n)), "bmp_field", pos_);
    std::uint32_t v = 0;
    // The lowest byte comes first: 0x36 0x00 reads as 54. n is at most 4, so the shift stays below
    // 32.
    for (unsigned i = 0; i < n; ++i) v |= std::uint32_t{data_[static_cast<std::size_t>(pos_) + i]} << (8 * i);
    pos_ += n;
    return v;
}

Result<std::uint16_t> Reader::read_u16_le() {
    return static_cast<std::uint16_t>(TW_TRY(read(2, "truncated BMP 16-bit field")));
}
Result<std::uint32_t> Reader::read_u32_le() { return read(4, "truncated BMP 32-bit field"); }
Result<std::int32_t> Reader::read_i32_le() {
    return static_cast<std::int32_t>(TW_TRY(read(4, "truncated BMP signed field")));
}

Result<std::vector<Rgb>> read_palette(Reader& reader, std::uint64_t count, unsigned entry_size) {
    const auto data = reader.data();
    std::vector<Rgb> palette;
    // The count comes from the file: reserve only what the input can hold.
    const std::uint64_t pos0 = reader.position();
    // With 10 bytes left and 4-byte entries, fit is 2, whatever count claims. The loop below still
    // demands all count entries and reports the first one that is missing.
    const std::uint64_t fit = pos0 < data.size() ? (data.size() - pos0) / entry_size : 0;
    palette.reserve(static_cast<std::size_t>(std::min(count, fit)));
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t pos = reader.position();
        if (pos > data.size() || data.size() - pos < entry_size)
            return fail_at(CodecError::need_more("truncated BMP palette", add_sat(pos, entry_size)), "bmp_palette",
                           pos);
        const auto at = static_cast<std::size_t>(pos);
        // The file stores blue, green, red, so the triple is reversed here. The fourth byte of a
        // 4-byte entry is stepped over unread.
        palette.push_back(Rgb{data[at + 2], data[at + 1], data[at]});
        reader.seek(pos + entry_size);
    }
    return palette;
}

// Returns a view into input, not a copy, so the result is valid only as long as the input is.
Result<std::span<const std::uint8_t>> read_raw_pixels(std::span<const std::uint8_t> input, std::uint64_t position,
                                                      std::uint64_t byte_count, const error::WorkToken* token) {
    // A saturated end is larger than the input, so an overflowing request fails as truncated
    // instead of wrapping into range.
    const std::uint64_t end = add_sat(position, byte_count);
    if (end > input.size())
        return fail_at(CodecError::need_more("truncated BMP pixel data", end), "bmp_pixels", position);
    if (token) {
        for (std::uint64_t done = 0; done < byte_count; done += 1024) TW_TRY_VOID(error::check_cancelled(token));
    }
    return input.subspan(static_cast<std::size_t>(position), static_cast<std::size_t>(byte_count));
}

// Turns the command stream into one index byte per pixel, appended in file order. out.size() is
// the write position on the canvas, while column counts pixels on the current row so that runs can
// be clipped at its right edge. Decoding stops once the canvas is full, so an end marker is not
// required, and data after that point is not read.
Result<std::vector<std::uint8_t>> decode_rle(std::span<const std::uint8_t> data, std::uint32_t width,
                                             std::uint32_t height, RleKind kind, std::uint64_t pixel_offset,
                                             const error::WorkToken* token) {
    const std::uint64_t total = std::uint64_t{width} * height;  // both sides were bounded by the caller
    const std::uint64_t w = width;
    std::vector<std::uint8_t> out;
    std::uint64_t column = 0;
    std::size_t i = 0;
    // end counts from the start of data; adding pixel_offset turns it into the file length that
    // would be needed to go on. The caller attaches the label and offset.
    const auto need = [&](const char* message, std::uint64_t end) {
        return std::unexpected(CodecError::need_more(message, add_sat(pixel_offset, end)));
    };
    while (out.size() < total) {
        TW_TRY_VOID(error::check_cancelled(token));
        if (i >= data.size()) return need("truncated BMP RLE command count", std::uint64_t{i} + 1);
        if (i + 1 >= data.size()) return need("truncated BMP RLE command value", std::uint64_t{i} + 2);
        const std::uint8_t n = data[i];
        const std::uint8_t value = data[i + 1];
        if (n > 0) {
            // A run stops at the right edge instead of spilling into the next row. With w = 10 and
            // column = 8, a run of 5 writes 2 pixels, and once column reaches w further runs write
            // nothing until the row is ended.
            const std::uint64_t k = std::min<std::uint64_t>(n, w > column ? w - column : 0);
            if (kind == RleKind::Rle8) {
                append(out, total, k, value);
            } else {
                // An RLE4 run alternates the two nibbles, high one first: count 5 with value 0x12
                // gives 1, 2, 1, 2, 1.
                for (std::uint64_t j = 0; j < k && out.size() < total; ++j)
                    out.push_back(j % 2 == 0 ? static_cast<std::uint8_t>(value >> 4) : value & 0x0F);
            }
            column = add_sat(column, k);
            i += 2;
        } else if (value == 0) {
            // End of line fills the rest of the row with index 0. A row that is already full
            // leaves no remainder, so nothing is added and no blank row appears.
            if (out.size() % w != 0) append(out, total, w - out.size() % w, 0);
            column = 0;
            i += 2;
        } else if (value == 1) {
            // Reached only while pixels are still missing, since a full canvas has already ended
            // the loop.
            return std::unexpected(CodecError::malformed("BMP RLE stream ended before filling the canvas"));
        } else if (value == 2) {
            // The two delta bytes are checked one at a time so that each error states the exact
            // length needed.
            if (i + 2 >= data.size()) return need("truncated BMP RLE delta x", std::uint64_t{i} + 3);
            if (i + 3 >= data.size()) return need("truncated BMP RLE delta y", std::uint64_t{i} + 4);
            // dx, dy < 256 and w <= 16384: no overflow.
            append(out, total, data[i + 2] + w * data[i + 3], 0);
            // Skipped pixels are written as index 0 in row order, so the new column follows from
            // the output length. With w = 10, a delta of (3, 1) from the start of a row writes 13
            // zeros and leaves column at 3.
            column = out.size() % w;
            i += 4;
        } else {
            // Values from 3 up are literal runs, and value counts pixels, not bytes: 5 pixels take
            // 5 bytes in RLE8 but 3 in RLE4, where the last nibble goes unused.
            const std::size_t bytes = kind == RleKind::Rle8 ? value : (value + 1u) / 2;
            const std::size_t end = i + 2 + bytes;
            if (end > data.size()) return need("truncated BMP RLE literal run", end);
            for (std::size_t j = 0; j < value && out.size() < total; ++j) {
                if (kind == RleKind::Rle8) {
                    out.push_back(data[i + 2 + j]);
                } else {
                    const std::uint8_t b = data[i + 2 + j / 2];
                    out.push_back(j % 2 == 0 ? static_cast<std::uint8_t>(b >> 4) : b & 0x0F);
                }
            }
            column = add_sat(column, value);
            i = end;
            // Parity is taken from the file offset, not the index in data, so an odd pixel_offset
            // matters. With pixel_offset 54 and i = 0, a 3-byte RLE8 literal ends at 5; offset 59
            // is odd, so the next command is read at 6.
            if ((pixel_offset + i) % 2 != 0) ++i;  // commands start at even file offsets
        }
    }
    return out;
}

void orient_index_rows(std::span<std::uint8_t> rows, std::uint32_t width, bool top_down) {
    if (top_down || width == 0) return;
    const std::size_t height = rows.size() / width;
    // b is one past the lower row of the pair, so a middle row stays in place: with 5 rows, 0
    // swaps with 4 and 1 with 3. The width test above keeps the division from failing.
    for (std::size_t a = 0, b = height; a + 1 < b; ++a, --b)
        std::swap_ranges(rows.begin() + static_cast<std::ptrdiff_t>(a * width),
                         rows.begin() + static_cast<std::ptrdiff_t>((a + 1) * width),
                         rows.begin() + static_cast<std::ptrdiff_t>((b - 1) * width));
}

std::uint8_t extract_channel(std::uint32_t value, std::uint32_t mask) noexcept {
    // A zero mask has no lowest set bit: countr_zero would return 32, and shifting a 32-bit value
    // by that is undefined.
    if (mask == 0) return 0;
    const int shift = std::countr_zero(mask);
    const int n = std::popcount(mask >> shift);
    const std::uint64_t v = (value & mask) >> shift;
    // Channels of eight bits or more keep their top eight, so 1023 in ten bits becomes 1023 >> 2 =
    // 255.
    if (n >= 8) return static_cast<std::uint8_t>(v >> (n - 8));
    // Narrower channels are stretched so that their maximum maps to 255: for mask 0x7C00, n is 5,
    // 31 becomes 255 and 16 becomes 16 * 255 / 31 = 131. The product is 64-bit and rounds down.
    return static_cast<std::uint8_t>(v * 255 / ((std::uint64_t{1} << n) - 1));
}

// Works in a fixed order: signature, header fields, size limits, depth and compression, masks,
// palette, then pixels. Each step relies on the checks before it, and pixel memory is allocated
// only after the sides and the total are bounded. Errors name the field group and its file offset.
Result<DecodeOutcome> decode(std::span<const std::uint8_t> input, const error::WorkToken* token) {
    TW_TRY_VOID(error::check_cancelled(token));
    if (input.size() < 2)
        return fail_at(CodecError::need_more("truncated BMP file signature", 2), "bmp_signature", 0);
    if (input[0] != 'B' || input[1] != 'M')
        return fail_at(CodecError::malformed("invalid BMP file signature"), "bmp_signature", 0);

    Reader r(input, 2);
    TW_TRY(r.read_u32_le());  // file size, not trusted
    // Skips the four bytes at offsets 6 to 9, which are not used.
    r.seek(10);
    const std::uint32_t pixel_offset = TW_TRY(r.read_u32_le());
    const std::uint32_t h = TW_TRY(r.read_u32_le());

    std::int64_t width = 0, height = 0;
    std::uint16_t bit_count = 0;
    std::uint32_t compression = 0, colors_used = 0;
    unsigned entry_size = 4;
    bool top_down = false;
    // The 12-byte core header has unsigned 16-bit sides, no compression field and 3-byte palette
    // entries. Its height cannot be negative, so its rows are always bottom-up, and the defaults
    // above stand for the fields it lacks.
    const bool core = h == 12;
    if (core) {
        width = TW_TRY(r.read_u16_le());
        height = TW_TRY(r.read_u16_le());
        TW_TRY(r.read_u16_le());  // planes
        bit_count = TW_TRY(r.read_u16_le());
        entry_size = 3;
    } else if (h < 40) {
        return fail_at(CodecError::unsupported("unsupported BMP DIB header size " + std::to_string(h)),
                       "bmp_dib_header", 14);
    } else {
        width = TW_TRY(r.read_i32_le());
        const std::int64_t raw_height = TW_TRY(r.read_i32_le());
        TW_TRY(r.read_u16_le());  // planes
        bit_count = TW_TRY(r.read_u16_le());
        compression = TW_TRY(r.read_u32_le());
        TW_TRY(r.read_u32_le());  // image size
        TW_TRY(r.read_i32_le());  // resolution
        TW_TRY(r.read_i32_le());
        colors_used = TW_TRY(r.read_u32_le());
        TW_TRY(r.read_u32_le());  // important colours
        // A negative height marks rows stored top to bottom; only its magnitude is used as the
        // size.
        top_down = raw_height < 0;
        height = raw_height < 0 ? -raw_height : raw_height;  // 64-bit: -INT32_MIN fits
    }

    // Unlike height, a negative width has no meaning here and is refused along with zero.
    if (width < 1) return fail_at(CodecError::malformed("BMP width must be positive"), "bmp_dib_header", 18);
    if (width > MAX_SIDE || height == 0 || height > MAX_SIDE)
        return fail_at(CodecError::malformed("BMP dimensions are empty or exceed the supported bounds"),
                       "bmp_dib_header", 18);
    // Both sides now lie between 1 and 16384, so narrowing to 32 bits loses nothing.
    const auto w = static_cast<std::uint32_t>(width);
    const auto ht = static_cast<std::uint32_t>(height);
    // Sides <= 2^14: the product fits easily.
    if (std::uint64_t{w} * ht > decode_policy::MAX_IMAGE_PIXELS)
        return fail_at(CodecError::dimensions("BMP dimensions exceed Zarvel's decompression-bomb limit"),
                       "bmp_dib_header", 18);

    auto depth_r = bmp_bit_depth_from_raw(bit_count);
    // The depth field sits at 14 + 4 + 2 + 2 + 2 = 24 after a core header, and at 28 after the
    // others, whose sides take four bytes each.
    if (!depth_r) return fail_at(std::move(depth_r).error(), "bmp_dib_header", core ? 24 : 28);
    const BmpBitDepth depth = *depth_r;
    const unsigned bits = bit_count;

    TW_TRY_VOID(validate_compression(input.size(), h, bit_count, compression));
    const bool rle = compression == 1 || compression == 2;
    // Leaves only depths up to 8 for RLE, which is why the RLE branch below can treat its output
    // as palette indices.
    if (rle && bits >= 16)
        return fail_at(CodecError::malformed("BMP RLE compression requires indexed pixels"), "bmp_dib_header", 30);

    std::uint32_t red = 0, green = 0, blue = 0, alpha = 0;
    if (compression == 3) {
        // The masks start at 54, straight after the first 40 header bytes, whether they belong to
        // a longer header or follow a 40-byte one.
        r.seek(54);
        red = TW_TRY(r.read_u32_le());
        green = TW_TRY(r.read_u32_le());
        blue = TW_TRY(r.read_u32_le());
        // Alpha stays 0 unless the header is long enough to include a fourth mask and pixels have
        // 32 bits. Zero means no alpha channel, and the output becomes RGB.
        if (h >= 56 && bits == 32) alpha = TW_TRY(r.read_u32_le());
        if (red == 0 || green == 0 || blue == 0)
            return fail_at(CodecError::unsupported("unsupported BMP bitfields layout"), "bmp_bitfields", 54);
    } else if (bits == 16) {
        // Without masks, 16-bit pixels are 5-5-5 with the top bit ignored.
        red = 0x7C00;
        green = 0x03E0;
        blue = 0x001F;
    }

    // A 40-byte header with bit fields ends at 54, but its three masks run to 66, so the palette
    // starts at the reader's position. A 124-byte header already contains the masks, and there 14
    // + 124 = 138 is the larger value.
    const std::uint64_t palette_start = std::max<std::uint64_t>(14 + std::uint64_t{h}, r.position());
    // A count of 0 means the full palette for indexed depths, such as 16 entries at 4 bits, and
    // none for the deeper ones. A stated count is read at any depth.
    const std::uint64_t count = colors_used != 0 ? colors_used : (bits <= 8 ? std::uint64_t{1} << bits : 0);
    r.seek(palette_start);
    const std::vector<Rgb> palette = TW_TRY(read_palette(r, count, entry_size));
    const bool indexed = bits <= 8;
    const bool gray = indexed && is_gray_palette(palette);
    if (gray && depth == BmpBitDepth::Bits4)
        return fail_at(CodecError::malformed("Zarvel rejects four-bit BMP grayscale palettes"), "bmp_palette",
                       r.position());

    types::DecodedImage img;
    img.width = w;
    img.height = ht;
    if (rle) {
        // The offset comes from the file and may lie past the end. Clamping it gives empty data,
        // which decode_rle reports as truncated, instead of an invalid subspan.
        const auto data = input.subspan(std::min<std::size_t>(pixel_offset, input.size()));
        auto indices_r = decode_rle(data, w, ht, compression == 1 ? RleKind::Rle8 : RleKind::Rle4, pixel_offset, token);
        if (!indices_r) return fail_at(std::move(indices_r).error(), "bmp_rle", pixel_offset);
        std::vector<std::uint8_t> indices = std::move(*indices_r);
        // decode_rle emits rows in file order, so they are flipped before any packing, while each
        // row is still exactly w bytes.
        orient_index_rows(indices, w, top_down);
        if (gray && depth == BmpBitDepth::Bits1) {
            // L1 rows are packed bits, so one index byte per pixel cannot stand as they are.
            auto packed = pack_bits(indices, w, ht);
            if (!packed) return fail_at(std::move(packed).error(), "bmp_rle", pixel_offset);
            img.pixels = std::move(*packed);
        } else {
            img.pixels = std::move(indices);
        }
    } else {
        // bits * w <= 32 * 2^14: the stride and stride * height fit in 64 bits.
        const std::uint64_t stride = (std::uint64_t{bits} * w + 31) / 32 * 4;
        // Must come before the output is allocated, so that a short file fails without reserving
        // memory for pixels it does not hold. It also makes every row subspan below valid.
        const auto raw = TW_TRY(read_raw_pixels(input, pixel_offset, stride * ht, token));
        // 0 marks packed 1-bit output, which has no whole number of bytes per pixel. Other indexed
        // images take one byte, and four are used only when an alpha mask exists.
        const std::size_t out_bpp = gray && bits == 1 ? 0 : (indexed ? 1 : (bits == 32 && alpha != 0 ? 4 : 3));
        const std::size_t out_stride = out_bpp == 0 ? (std::size_t{w} + 7) / 8 : std::size_t{w} * out_bpp;
        img.pixels.assign(out_stride * ht, 0);
        for (std::uint32_t y = 0; y < ht; ++y) {
            TW_TRY_VOID(error::check_cancelled(token));
            // Output is always top-down. In a bottom-up file of 4 rows, output row 0 comes from
            // file row 3.
            const std::uint32_t file_row = top_down ? y : ht - 1 - y;
            const auto src = raw.subspan(static_cast<std::size_t>(stride * file_row), static_cast<std::size_t>(stride));
            const auto dst = std::span<std::uint8_t>(img.pixels).subspan(std::size_t{y} * out_stride, out_stride);
            switch (depth) {
                case BmpBitDepth::Bits1:
                    if (out_bpp == 0) {
                        // File and output both keep the leftmost pixel in the top bit, so bytes
                        // are copied as they are and only the row padding is dropped.
                        std::copy_n(src.begin(), out_stride, dst.begin());
                    } else {
                        // A 1-bit image with a coloured palette is unpacked to one index byte per
                        // pixel, as P8 needs.
                        for (std::uint32_t x = 0; x < w; ++x) dst[x] = (src[x / 8] >> (7 - x % 8)) & 1;
                    }
                    break;
                case BmpBitDepth::Bits4:
                    for (std::uint32_t x = 0; x < w; ++x)
                        dst[x] = x % 2 == 0 ? static_cast<std::uint8_t>(src[x / 2] >> 4) : src[x / 2] & 0x0F;
                    break;
                case BmpBitDepth::Bits8: std::copy_n(src.begin(), w, dst.begin()); break;
                case BmpBitDepth::Bits16:
                    for (std::uint32_t x = 0; x < w; ++x) {
                        const std::uint32_t v = src[2 * x] | (std::uint32_t{src[2 * x + 1]} << 8);
                        dst[3 * x] = extract_channel(v, red);
                        dst[3 * x + 1] = extract_channel(v, green);
                        dst[3 * x + 2] = extract_channel(v, blue);
                    }
                    break;
                case BmpBitDepth::Bits24:
                    for (std::uint32_t x = 0; x < w; ++x) {
                        dst[3 * x] = src[3 * x + 2];
                        dst[3 * x + 1] = src[3 * x + 1];
                        dst[3 * x + 2] = src[3 * x];
                    }
                    break;
                case BmpBitDepth::Bits32:
                    // Without bit fields the fourth byte is ignored. Alpha is then 0, so out_bpp
                    // is 3 and matches the fixed step of the second loop.
                    if (compression == 3) {
                        for (std::uint32_t x = 0; x < w; ++x) {
                            const std::uint32_t v = ByteCursor::load_u32le(src.subspan(4 * x).first<4>());
                            std::uint8_t* p = &dst[out_bpp * x];
                            p[0] = extract_channel(v, red);
                            p[1] = extract_channel(v, green);
                            p[2] = extract_channel(v, blue);
                            if (out_bpp == 4) p[3] = extract_channel(v, alpha);
                        }
                    } else {
                        for (std::uint32_t x = 0; x < w; ++x) {
                            dst[3 * x] = src[4 * x + 2];
                            dst[3 * x + 1] = src[4 * x + 1];
                            dst[3 * x + 2] = src[4 * x];
                        }
                    }
                    break;
            }
        }
    }

    if (indexed) {
        img.color_type = types::ColorType::L8;
        if (gray) {
            // This must agree with the pixel layout chosen above: L1 goes with packed rows, L8
            // with one byte per pixel. The file's palette can be dropped because each index
            // already equals its gray level.
            img.mode = depth == BmpBitDepth::Bits1 ? ImageMode::L1 : ImageMode::L8;
        } else {
            if (palette.size() > 256)
                return fail_at(CodecError::malformed("BMP indexed palette contains more than 256 entries"),
                               "bmp_palette", palette_start);
            img.mode = ImageMode::P8;
            types::ImagePalette p;
            p.rgb.reserve(palette.size() * 3);
            for (const Rgb& e : palette) p.rgb.insert(p.rgb.end(), {e.r, e.g, e.b});
            img.palette = std::move(p);
        }
    } else if (bits == 32 && alpha != 0) {
        img.mode = ImageMode::Rgba8;
        img.color_type = types::ColorType::Rgba8;
    } else {
        img.mode = ImageMode::Rgb8;
        img.color_type = types::ColorType::Rgb8;
    }
    // consumed is left empty, so no claim is made about how much of the input the file covers.
    return DecodeOutcome{std::nullopt, std::move(img), {}};
}

}  // namespace tarnwick::codecs::bmp::decode
