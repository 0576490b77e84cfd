// TIFF encoder: a classic little-endian file with one IFD and the whole image in one strip, stored
// as is or compressed with LZW, Adobe Deflate or PackBits, optionally with horizontal differencing.

#include "codecs/tiff/encode.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "codecs/compression/zlib_ng.hpp"

namespace tarnwick::codecs::tiff::encode {
namespace {

using error::CodecError;
using error::WorkToken;
using types::DecodedImage;
using types::ImageMode;

// Turns one decoded image into a complete TIFF page held in memory. The page builder validates the
// image, maps its mode to sample parameters, optionally differences a copy of the pixels,
// compresses them, and then computes every offset before it appends a byte. Compressed strips go
// ahead of the directory and raw strips go after it, so offsets and write order both follow the
// same flag. The public entry points wrap that builder and keep just the bytes. A cancellation
// token passes down through each stage, and a null one disables the checks.
constexpr std::uint16_t SHORT = 3;
constexpr std::uint16_t LONG = 4;
constexpr std::size_t DEFLATE_BLOCK_TOKENS = 16383;
constexpr std::uint64_t CLASSIC_LIMIT = std::uint64_t{1} << 32;

Status checkpoint(const WorkToken* token) { return token == nullptr ? Status{} : error::check_cancelled(token); }

// The directory values that depend on the image mode. bits is per sample, and samples already
// includes the alpha channel when extra_alpha is set, so Rgba8 has 4 samples and not 3 plus one.
struct Layout {
    std::uint16_t bits;
    std::uint16_t samples;
    std::uint16_t photometric;
    bool extra_alpha;
    std::uint16_t sample_format;  // 0: not written
};

// A mode not listed here yields nullopt, which the page builder reports as unsupported.
// Photometric 1 means zero is black, 2 is RGB and 5 is separated inks; sample format 2 is signed
// integer and 3 is IEEE float.
std::optional<Layout> layout_of(ImageMode mode) {
    switch (mode) {
        case ImageMode::L1: return Layout{1, 1, 1, false, 0};
        case ImageMode::L8: return Layout{8, 1, 1, false, 0};
        case ImageMode::La8: return Layout{8, 2, 1, true, 0};
        case ImageMode::Rgb8: return Layout{8, 3, 2, false, 0};
        case ImageMode::Rgba8: return Layout{8, 4, 2, true, 0};
        case ImageMode::Cmyk8: return Layout{8, 4, 5, false, 0};
        case ImageMode::L16: return Layout{16, 1, 1, false, 0};
        case ImageMode::F32: return Layout{32, 1, 1, false, 3};
        case ImageMode::I32: return Layout{32, 1, 1, false, 2};
        default: return std::nullopt;
    }
}

// Assembles the value byte by byte, low byte first, so the result depends neither on host byte
// order nor on the alignment of p.
template <class T>
T load_le(const std::uint8_t* p) {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v | static_cast<T>(T{p[i]} << (8 * i)));
    return v;
}

template <class T>
void store_le(std::uint8_t* p, T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Each sample from the second pixel on minus its left neighbour, right to left
// so every difference sees the original neighbour.
template <class T>
void difference_row(std::uint8_t* row, std::size_t row_bytes, std::size_t samples) {
    const std::size_t step = samples * sizeof(T);
    // at is the exclusive end of the current sample. The loop stops once the left neighbour would
    // fall before the row, so the first pixel keeps its values and a one-pixel row is untouched.
    // With one 8-bit sample, 10 12 11 becomes 10 2 255, because the subtraction wraps modulo the
    // sample size.
    for (std::size_t at = row_bytes; at >= step + sizeof(T); at -= sizeof(T)) {
        std::uint8_t* p = row + at - sizeof(T);
        store_le<T>(p, static_cast<T>(load_le<T>(p) - load_le<T>(p - step)));
    }
}

// Differences each row in place and independently, so no row depends on the one above. A cancelled
// call leaves the earlier rows already changed, which is why the caller hands in its own copy.
Status apply_predictor(std::vector<std::uint8_t>& data, std::size_t row_bytes, std::size_t rows, const Layout& l,
                       const WorkToken* token) {
    for (std::size_t y = 0; y < rows; ++y) {
        TW_TRY_VOID(checkpoint(token));
        std::uint8_t* row = data.data() + y * row_bytes;
        switch (l.bits) {
            case 8: difference_row<std::uint8_t>(row, row_bytes, l.samples); break;
            case 16: difference_row<std::uint16_t>(row, row_bytes, l.samples); break;
            // Covers 32-bit samples, since the caller turns away 1-bit images first. F32 samples
            // are differenced as 32-bit integers over their bit patterns, not as floating-point
            // numbers.
            default: difference_row<std::uint32_t>(row, row_bytes, l.samples); break;
        }
    }
    return {};
}

// MSB-first code packer for LZW.
class MsbWriter {
public:
    // The code must fit in width bits, or it would overwrite bits still waiting in the
    // accumulator. Fewer than 8 bits remain between calls: a first put(256, 9) emits 0x80 and
    // keeps one zero bit.
    void put(std::uint32_t code, unsigned width) {
        acc_ = (acc_ << width) | code;
        bits_ += width;
        while (bits_ >= 8) {
            bits_ -= 8;
            out.push_back(static_cast<std::uint8_t>(acc_ >> bits_));
        }
        acc_ &= (std::uint64_t{1} << bits_) - 1;
    }
    void finish() {
        // Left-aligns the leftover bits and fills the rest of the last byte with zeros.
        if (bits_ != 0) out.push_back(static_cast<std::uint8_t>(acc_ << (8 - bits_)));
        bits_ = 0;
        acc_ = 0;
    }
    std::vector<std::uint8_t> out;

private:
    std::uint64_t acc_ = 0;
    unsigned bits_ = 0;
};

// (prefix, byte) -> code, open addressing; a reset empties it by moving to a new generation.
class LzwTable {
public:
    // Generations start at 0 and the current one at 1, so a new table reads as empty.
    LzwTable() : keys_(SIZE, 0), codes_(SIZE, 0), gens_(SIZE, 0) {}
    void clear() noexcept { ++generation_; }
    // Returns the slot holding the key or, failing that, the first free slot on its probe path;
    // holds() tells the two apart. The multiplication wraps at 32 bits and its top 14 bits choose
    // the start. Probing ends because the encoder clears the table long before the slots run out.
    [[nodiscard]] std::size_t slot(std::uint32_t key) const noexcept {
        std::size_t i = (key * 2654435761u) >> (32 - BITS);
        while (gens_[i] == generation_ && keys_[i] != key) i = (i + 1) & (SIZE - 1);
        return i;
    }
    [[nodiscard]] bool holds(std::size_t s) const noexcept { return gens_[s] == generation_; }
    [[nodiscard]] std::uint16_t code(std::size_t s) const noexcept { return codes_[s]; }
    // s must come from slot() for the same key with no clear() in between, otherwise later lookups
    // could miss the entry.
    void put(std::size_t s, std::uint32_t key, std::uint16_t code) noexcept {
        keys_[s] = key;
        codes_[s] = code;
        gens_[s] = generation_;
    }

private:
    static constexpr unsigned BITS = 14;  // 16384 slots for at most 3836 entries
    static constexpr std::size_t SIZE = std::size_t{1} << BITS;
    std::vector<std::uint32_t> keys_;
    std::vector<std::uint16_t> codes_;
    std::vector<std::uint32_t> gens_;
    std::uint32_t generation_ = 1;
};

}  // namespace

void Endian::push_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void Endian::push_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Appends exactly 12 bytes, with the value field starting at byte 8. The page builder relies on
// both facts when it computes offsets.
void write_entry(std::vector<std::uint8_t>& out, std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                 std::uint32_t value) {
    Endian::push_u16(out, tag);
    Endian::push_u16(out, type);
    Endian::push_u32(out, count);
    Endian::push_u32(out, value);
}

void write_short_entry(std::vector<std::uint8_t>& out, std::uint16_t tag, std::uint16_t value) {
    // Little-endian order puts the 16-bit value in the first two bytes of the four-byte field,
    // where TIFF expects a short value to sit.
    write_entry(out, tag, SHORT, 1, value);
}

Result<std::vector<std::uint8_t>> encode_lzw(std::span<const std::uint8_t> data, const WorkToken* token) {
    constexpr std::uint32_t CLEAR = 256;
    constexpr std::uint32_t END = 257;
    constexpr std::uint32_t FIRST_FREE = 258;
    // Codes 258 to 4093 are assigned before a clear, so next stays below the 12-bit limit and
    // width cannot grow to 13.
    constexpr std::uint32_t TABLE_FULL = 4094;
    if (data.empty()) return std::vector<std::uint8_t>{};
    MsbWriter w;
    w.out.reserve(data.size() / 2 + 16);
    LzwTable table;
    unsigned width = 9;
    std::uint32_t max_code = 511;
    std::uint32_t next = FIRST_FREE;
    std::uint64_t incount = 1;
    std::uint64_t outcount = 9;
    // Not restored by reset, although incount restarts at 0; the next ratio test therefore waits
    // until the new count reaches the stored threshold.
    std::uint64_t ratio_check = 10000;
    std::uint64_t best_ratio = 0;
    const auto reset = [&] {
        table.clear();
        incount = 0;
        // Must run before width returns to 9, because the clear code was written at the old width.
        outcount = width;  // the clear code just written
        best_ratio = 0;
        next = FIRST_FREE;
        width = 9;
        max_code = 511;
    };
    w.put(CLEAR, 9);
    std::uint32_t prefix = data[0];
    for (std::size_t i = 1; i < data.size(); ++i) {
        const std::uint8_t b = data[i];
        ++incount;
        if (token != nullptr && incount % 4096 == 0) TW_TRY_VOID(checkpoint(token));
        // Prefix codes stay below 4096, so the pair fits in 20 bits and distinct pairs give
        // distinct keys.
        const std::uint32_t key = (prefix << 8) | b;
        const std::size_t s = table.slot(key);
        if (table.holds(s)) {
            // The longer string is already known, so nothing is written and matching continues
            // from its code.
            prefix = table.code(s);
            continue;
        }
        w.put(prefix, width);
        table.put(s, key, static_cast<std::uint16_t>(next));
        ++next;
        if (next == TABLE_FULL) {
            // Written at the current width, before reset, since the reader switches back to 9 bits
            // only after seeing it. The pending byte b is not lost: it becomes the first prefix of
            // the new table.
            w.put(CLEAR, width);
            reset();
        } else {
            outcount += width;
            // Adding entry 511 makes next 512, so the following code already uses 10 bits. The
            // reader's table lags one entry behind, which is the early change TIFF expects.
            if (next > max_code) {
                ++width;
                max_code = (1u << width) - 1;
            } else if (incount >= ratio_check) {
                ratio_check = incount + 10000;
                // Input bytes times 256 over output bits, in integers: 10000 bytes in 40000 bits
                // gives 64. Unless a later check beats the best value since the last clear, the
                // table is dropped to adapt to the new data.
                const std::uint64_t r = incount * 256 / outcount;
                if (r > best_ratio) {
                    best_ratio = r;
                } else {
                    w.put(CLEAR, width);
                    reset();
                }
            }
        }
        prefix = b;
    }
    w.put(prefix, width);
    // The final prefix adds no entry here, but the reader still counts one, so the end code is
    // sized as if next had advanced. With next at 511 it takes 10 bits; with next at 4093 a clear
    // code comes first and the end code takes 9. A single input byte gives three 9-bit codes,
    // padded to 4 bytes.
    if (next + 1 == TABLE_FULL) {
        w.put(CLEAR, width);
        w.put(END, 9);
    } else {
        w.put(END, next + 1 > max_code ? width + 1 : width);
    }
    w.finish();
    TW_TRY_VOID(checkpoint(token));
    return std::move(w.out);
}

Result<std::vector<std::uint8_t>> encode_packbits(std::span<const std::uint8_t> data, std::size_t bytes_per_row,
                                                  const WorkToken* token) {
    // Literal means the last packet can still grow. LiteralThenRun remembers a literal directly
    // followed by a run, which may yet be merged. Base and Run act alike: the next item starts a
    // new packet.
    enum class State { Base, Literal, Run, LiteralThenRun };
    std::vector<std::uint8_t> out;
    if (bytes_per_row == 0) return out;
    out.reserve(data.size() + data.size() / 128 + 16);
    // Only whole rows are coded; a trailing partial row is left out. State restarts with each row,
    // so no packet crosses a row boundary.
    for (std::size_t row = 0; row + bytes_per_row <= data.size(); row += bytes_per_row) {
        TW_TRY_VOID(checkpoint(token));
        State state = State::Base;
        std::size_t literal_header = 0;
        std::size_t run_header = 0;
        const auto run_item = [&](std::uint8_t b, std::size_t& n) {
            const std::size_t k = std::min<std::size_t>(n, 128);
            run_header = out.size();
            // A run of k bytes has header 1 - k modulo 256: 2 gives 0xFF and 128 gives 0x81.
            // Anything beyond 128 stays in n for another pass of the loop.
            out.push_back(static_cast<std::uint8_t>(1 - static_cast<int>(k)));
            out.push_back(b);
            n -= k;
        };
        const auto open_literal = [&](std::uint8_t b) {
            literal_header = out.size();
            // A literal header is its length minus one, so 0 stands for one byte and 127 for the
            // maximum of 128.
            out.push_back(0);
            out.push_back(b);
            state = State::Literal;
        };
        const std::uint8_t* p = data.data() + row;
        std::size_t x = 0;
        while (x < bytes_per_row) {
            const std::uint8_t b = p[x];
            std::size_t n = 1;
            while (x + n < bytes_per_row && p[x + n] == b) ++n;
            x += n;
            while (n != 0) {
                switch (state) {
                    case State::Base:
                    case State::Run:
                        if (n == 1) {
                            open_literal(b);
                            n = 0;
                        } else {
                            run_item(b, n);
                            state = State::Run;
                        }
                        break;
                    case State::Literal:
                        if (n == 1) {
                            out[literal_header] += 1;
                            out.push_back(b);
                            // A full literal cannot take another byte, so the next item opens a
                            // new packet.
                            state = out[literal_header] == 127 ? State::Base : State::Literal;
                            n = 0;
                        } else {
                            run_item(b, n);
                            state = State::LiteralThenRun;
                        }
                        break;
                    case State::LiteralThenRun:
                        // Merging saves a header. For A B B C, the packets 0 A and FF B become 2 A
                        // B B, and C then extends them to 3 A B B C: five bytes in place of six.
                        // The limit of 125 leaves room for the two added bytes. n is unchanged in
                        // either branch, so the loop handles the current byte again in the new
                        // state.
                        if (n == 1 && out[run_header] == 0xFF && out[literal_header] <= 125) {
                            // The run of two joins the open literal.
                            out[literal_header] += 2;
                            // The run's header byte becomes the first copy of the value and the
                            // byte after it the second, so nothing has to move.
                            out[run_header] = out[run_header + 1];
                            state = out[literal_header] == 127 ? State::Base : State::Literal;
                        } else {
                            state = State::Run;
                        }
                        break;
                }
            }
        }
    }
    TW_TRY_VOID(checkpoint(token));
    return out;
}

// Steps run in a fixed order: validate, difference, compress, compute sizes, write. Validation
// comes first because the row arithmetic and the pixel span rely on it.
Result<TiffPage> encode_page_with_token(const DecodedImage& image, std::optional<bool> predictor,
                                        std::uint8_t compression, const WorkToken* token) {
    TW_TRY_VOID(checkpoint(token));
    if (auto valid = image.validate(); !valid) return std::unexpected(CodecError::from_image_error(valid.error()));
    TW_TRY_VOID(checkpoint(token));
    const std::optional<Layout> layout = layout_of(image.mode);
    if (!layout) return std::unexpected(CodecError::unsupported("TIFF cannot encode this image mode"));
    if (compression > COMPRESS_PACKBITS) compression = COMPRESS_NONE;
    const bool wants_predictor = predictor.value_or(false);
    // Of the modes in the layout table this rejects just L1, and it does so whatever the
    // compression. For other depths, a predictor asked for with PackBits or raw output is silently
    // ignored.
    if (wants_predictor && layout->bits != 8 && layout->bits != 16 && layout->bits != 32) {
        return std::unexpected(
            CodecError::unsupported("TIFF horizontal prediction is incompatible with this bit depth"));
    }
    TW_TRY_VOID(checkpoint(token));

    const std::size_t width = image.width;
    const std::size_t height = image.height;
    // A validated image holds exactly height rows of this length.
    const std::size_t row_bytes = layout->bits == 1 ? (width + 7) / 8 : width * layout->samples * (layout->bits / 8);
    const bool differenced =
        wants_predictor && (compression == COMPRESS_LZW || compression == COMPRESS_DEFLATE);
    std::vector<std::uint8_t> differences;
    std::span<const std::uint8_t> pixels = image.pixel_bytes();
    if (differenced) {
        // Works on a copy so the caller's image stays unchanged. pixels then points into this
        // vector, which has to outlive the compression below.
        differences.assign(pixels.begin(), pixels.end());
        TW_TRY_VOID(apply_predictor(differences, row_bytes, height, *layout, token));
        pixels = differences;
    }

    std::vector<std::uint8_t> compressed;
    // The number stored in the file, distinct from the option values: 1 is uncompressed, 5 LZW, 8
    // Adobe Deflate and 32773 PackBits.
    std::uint16_t compression_tag = 1;
    switch (compression) {
        case COMPRESS_LZW:
            compressed = TW_TRY(encode_lzw(pixels, token));
            TW_TRY_VOID(checkpoint(token));
            compression_tag = 5;
            break;
        case COMPRESS_DEFLATE:
            TW_TRY_VOID(checkpoint(token));
            // Both variants get the same row and block arguments; just the one with a token can
            // end the encode early through TW_TRY.
            compressed = token == nullptr
                             ? compression::zlib_ng::compress_level6_repeated(pixels, row_bytes, height,
                                                                              DEFLATE_BLOCK_TOKENS)
                             : TW_TRY(compression::zlib_ng::compress_level6_repeated_with(
                                   pixels, row_bytes, height, DEFLATE_BLOCK_TOKENS, token));
            TW_TRY_VOID(checkpoint(token));
            compression_tag = 8;
            break;
        case COMPRESS_PACKBITS:
            compressed = TW_TRY(encode_packbits(pixels, row_bytes, token));
            TW_TRY_VOID(checkpoint(token));
            compression_tag = 32773;
            break;
        default:
            TW_TRY_VOID(checkpoint(token));
            TW_TRY_VOID(checkpoint(token));
            break;
    }
    const bool is_compressed = compression_tag != 1;
    const std::span<const std::uint8_t> strip = is_compressed ? std::span<const std::uint8_t>(compressed) : pixels;

    const bool has_bps = layout->bits != 1;
    // Must equal the number of entries written below, since the directory length and the offsets
    // after it derive from it. Eight are unconditional, and BitsPerSample makes nine.
    const std::size_t entries = (has_bps ? 9 : 8) + (layout->samples >= 2 ? 1 : 0) + (differenced ? 1 : 0) +
                                (layout->extra_alpha ? 1 : 0) + (layout->sample_format != 0 ? 1 : 0);
    // Twelve bytes per entry, plus a two-byte count and a four-byte link to the next directory.
    const std::uint64_t ifd_len = 12 * entries + 6;
    // Three or more 16-bit values exceed the four-byte value field, so they are stored after the
    // directory.
    const bool bps_out_of_line = has_bps && layout->samples > 2;
    const std::uint64_t bps_len = bps_out_of_line ? 2u * layout->samples : 0;
    // Compressed pages store width and height as SHORT, so larger values would be truncated.
    if (is_compressed && width > 65535) {
        return std::unexpected(CodecError::dimensions("compressed TIFF width exceeds format limits"));
    }
    if (is_compressed && height > 65535) {
        return std::unexpected(CodecError::dimensions("compressed TIFF height exceeds format limits"));
    }
    const std::uint64_t data_len = strip.size();
    // An odd-length strip gets one zero byte so that the directory after it starts on an even
    // offset.
    const std::uint64_t padded = data_len + (data_len & 1);
    const std::uint64_t file_len = 8 + ifd_len + bps_len + (is_compressed ? padded : data_len);
    // Checked before the narrowing casts below, so every offset and the strip length fit in 32
    // bits.
    if (file_len >= CLASSIC_LIMIT) {
        return std::unexpected(CodecError::dimensions("TIFF output exceeds classic format limits"));
    }
    // Raw Rgb8 has 10 entries and a 126-byte directory: it starts at 8, the bit depths at 134 and
    // the strip at 140. A compressed strip of 5 bytes puts the directory at 14.
    const auto ifd_offset = static_cast<std::uint32_t>(is_compressed ? 8 + padded : 8);
    const auto bps_offset = static_cast<std::uint32_t>(ifd_offset + ifd_len);
    const auto strip_offset = static_cast<std::uint32_t>(is_compressed ? 8 : 8 + ifd_len + bps_len);

    TiffPage page;
    auto& out = page.bytes;
    out.reserve(static_cast<std::size_t>(file_len));
    out.push_back('I');
    out.push_back('I');
    Endian::push_u16(out, 42);
    Endian::push_u32(out, ifd_offset);
    if (is_compressed) {
        out.insert(out.end(), strip.begin(), strip.end());
        if (data_len & 1) out.push_back(0);
    }
    page.ifd_offset = out.size();
    Endian::push_u16(out, static_cast<std::uint16_t>(entries));
    const auto size_entry = [&](std::uint16_t tag, std::size_t v) {
        if (is_compressed) {
            write_short_entry(out, tag, static_cast<std::uint16_t>(v));
        } else {
            write_entry(out, tag, LONG, 1, static_cast<std::uint32_t>(v));
        }
    };
    // Entries must follow in ascending tag order, as TIFF requires, so a new tag belongs at its
    // sorted place.
    size_entry(256, width);
    size_entry(257, height);
    if (has_bps) {
        if (bps_out_of_line) {
            // Recorded before the entry is appended, so adding 8 lands on its value field.
            page.offset_fields.push_back(out.size() + 8);
            write_entry(out, 258, SHORT, layout->samples, bps_offset);
        } else {
            // Two depths fit inline, the first in the low half: La8 gives the bytes 8 0 8 0.
            const std::uint32_t value = layout->samples == 2 ? (std::uint32_t{layout->bits} << 16) | layout->bits
                                                             : layout->bits;
            write_entry(out, 258, SHORT, layout->samples, value);
        }
    }
    write_short_entry(out, 259, compression_tag);
    write_short_entry(out, 262, layout->photometric);
    page.offset_fields.push_back(out.size() + 8);
    write_entry(out, 273, LONG, 1, strip_offset);
    if (layout->samples >= 2) write_short_entry(out, 277, layout->samples);
    // Rows per strip equals the height, which makes the whole image one strip.
    size_entry(278, height);
    // The length without the padding byte.
    write_entry(out, 279, LONG, 1, static_cast<std::uint32_t>(data_len));
    write_short_entry(out, 284, 1);
    if (differenced) write_short_entry(out, 317, 2);
    // Value 2 marks the extra sample as unassociated alpha, meaning the colours are not
    // premultiplied.
    if (layout->extra_alpha) write_short_entry(out, 338, 2);
    if (layout->sample_format != 0) write_short_entry(out, 339, layout->sample_format);
    page.next_ifd_field = out.size();
    // Zero ends the directory chain; next_ifd_field keeps the position so that another page can be
    // linked in.
    Endian::push_u32(out, 0);
    if (bps_out_of_line) {
        for (std::uint16_t i = 0; i < layout->samples; ++i) Endian::push_u16(out, layout->bits);
    }
    if (!is_compressed) out.insert(out.end(), strip.begin(), strip.end());
    return page;
}

// Adds a checkpoint before any work and drops the relocation positions, which matter only when
// pages are combined.
Result<std::vector<std::uint8_t>> encode_with_token(const DecodedImage& image, std::optional<bool> predictor,
                                                    std::uint8_t compression, const WorkToken* token) {
    TW_TRY_VOID(checkpoint(token));
    return std::move(TW_TRY(encode_page_with_token(image, predictor, compression, token)).bytes);
}

Result<std::vector<std::uint8_t>> encode(const DecodedImage& image, std::optional<bool> predictor,
                                         std::uint8_t compression) {
    // Passing a null token means the encode cannot be cancelled, but validation, mode and size
    // errors still come back.
    return std::move(TW_TRY(encode_page_with_token(image, predictor, compression, nullptr)).bytes);
}

}  // namespace tarnwick::codecs::tiff::encode
