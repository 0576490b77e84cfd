// One TIFF strip or tile: decompression (LZW, Deflate, PackBits), the horizontal predictor,
// uncompressed copies, and the conversion of assembled samples into a DecodedImage.

#include "codecs/tiff/strips.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "codecs/compression/deflate.hpp"

namespace tarnwick::codecs::tiff::decode {

using error::CodecError;
using error::WorkToken;
using inspect::Layout;
using types::ImageMode;

namespace {

// Turns the stored bytes of a strip or tile into samples, and assembled samples into the final
// pixel buffer. A compressed block is expanded by the method its tag names, the predictor is then
// undone on whole rows, and uncompressed blocks are copied straight into the image. Once the image
// is assembled, the conversion step unpacks small samples, inverts, reorders bytes or changes
// color space to suit the output mode. Most steps take an optional cancellation token: with one
// they work in short pieces with checkpoints between them, without one they run straight through
// and give the same bytes.
constexpr std::size_t CHECK_SPAN = 1024;

using error::malformed;

// Callers test for a null token first, so a run without one skips the call altogether.
Status checkpoint(const WorkToken* token) { return error::check_cancelled(token); }

// Reads codes most significant bit first through a 64-bit buffer filled a word at a time.
class CodeReader {
public:
    explicit CodeReader(std::span<const std::uint8_t> block) noexcept : at_(block.data()), left_(block.size()) {}

    // The next `width` bits, or false when the block holds fewer.
    bool next(unsigned width, std::uint32_t& code) noexcept {
        // Codes are taken from the top of the buffer, so unread bits stay left-aligned. Bits left
        // over at the end of the block that are too few for a code are never returned.
        if (have_ < width) {
            refill();
            if (have_ < width) return false;
        }
        code = static_cast<std::uint32_t>(acc_ >> (64 - width));
        acc_ <<= width;
        have_ -= width;
        return true;
    }

private:
    // Bits below the counted ones are either zero or the stream's own next bits, so OR-ing
    // a word that overlaps them is harmless.
    void refill() noexcept {
        if (left_ >= 8) {
            std::uint64_t w;
            std::memcpy(&w, at_, 8);
            if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
            acc_ |= w >> have_;
            // Only whole bytes are counted as taken, and at most 63 bits are held, which keeps the
            // shift by `have_` below 64. With 5 bits held, 58 >> 3 takes 7 bytes and leaves 61.
            // The bits of the eighth byte that also landed in the buffer are loaded again by the
            // next refill, at the same place.
            const unsigned take = (63 - have_) >> 3;
            at_ += take;
            left_ -= take;
            have_ += 8 * take;
            return;
        }
        // The last seven bytes or fewer go in one at a time, since an 8-byte load would read past
        // the block.
        while (have_ <= 56 && left_ > 0) {
            acc_ |= std::uint64_t{*at_++} << (56 - have_);
            have_ += 8;
            --left_;
        }
    }

    const std::uint8_t* at_;
    std::size_t left_;
    std::uint64_t acc_ = 0;
    unsigned have_ = 0;
};

// The literal strings: each byte value at its own index, with room to read a word at the last.
constexpr std::array<std::uint8_t, 256 + 16> LITERALS = [] {
    // The extra 16 bytes let copy_string() load two words even from the entry for 255.
    std::array<std::uint8_t, 256 + 16> a{};
    for (std::size_t i = 0; i < 256; ++i) a[i] = static_cast<std::uint8_t>(i);
    return a;
}();

// Copies the `len` bytes at `src` to `dst`, where src + len <= dst or src lies outside the
// output. The caller guarantees room for 16 bytes past the string: small strings are two
// words loaded before either is stored, longer ones go on a word at a time, and every byte
// past the string is rewritten later.
inline void copy_string(std::uint8_t* dst, const std::uint8_t* src, std::size_t len) noexcept {
    // Source and destination may be as little as `len` apart, so a short string's 16-byte load can
    // reach into the destination. Loading both words first keeps the string's own bytes intact.
    std::uint64_t w0, w1;
    std::memcpy(&w0, src, 8);
    std::memcpy(&w1, src + 8, 8);
    std::memcpy(dst, &w0, 8);
    std::memcpy(dst + 8, &w1, 8);
    for (std::size_t i = 16; i < len; i += 8) {
        std::memcpy(&w0, src + i, 8);
        std::memcpy(dst + i, &w0, 8);
    }
}

// Decodes until the output is full and ignores what follows in the block; a stream that ends
// sooner, or holds an end code sooner, is an error. Dictionary strings are not stored separately:
// each entry points at the place in the output where its string was first written, so the output
// must not move or be altered while decoding runs.
Result<std::size_t> lzw(std::span<const std::uint8_t> block, BlockOutput out, const WorkToken* token) {
    // A code needs 9 bits, so a block under two bytes cannot hold one. With a token the loop
    // reports the same error, but only after its first checkpoint.
    if (!token && block.size() < 2) return malformed("TIFF LZW stream ended before the expected output");
    LzwDictionary dict;
    for (std::size_t i = 0; i < 256; ++i) {
        dict.string[i] = LITERALS.data() + i;
        dict.length[i] = 1;
    }
    // Clear and end take the slow path through their zero length.
    dict.length[256] = dict.length[257] = 0;
    std::uint8_t* const base = out.bytes.data();
    const std::size_t size = out.bytes.size();
    std::size_t pos = out.length;
    CodeReader in(block);
    unsigned width = 9;
    std::uint32_t next = 258;
    // The width grows one code earlier than the numbers need: once entry 510 is added, `next` is
    // 511 and the following code has 10 bits. The later steps come at 1023 and 2047, and the width
    // then stays at 12.
    std::uint32_t widen_at = 511;  // width grows when `next` reaches this
    bool after_clear = true;       // no previous code: block start or after a clear
    std::size_t prev_start = 0, prev_len = 0;
    for (;;) {
        if (token) TW_TRY_VOID(checkpoint(token));
        std::uint32_t code = 0;
        if (!in.next(width, code)) return malformed("TIFF LZW stream ended before the expected output");
        const std::size_t start = pos;
        std::size_t len = 0;
        std::size_t copied = 0;  // of an earlier string, for the token's checkpoints
        // The order of the tests matters: entries from `next` on may be left over from before a
        // clear, so the length is looked up only below it.
        if (code < next && dict.length[code] != 0 && !after_clear) [[likely]] {
            len = dict.length[code];
            // copy_string() writes past the string's end, so it runs only with 16 spare bytes.
            // Near the end of the output the exact copy below takes over and cuts the string to
            // the room left.
            if (size - pos >= len + 16) [[likely]] {
                copy_string(base + pos, dict.string[code], len);
                pos += len;
            } else {
                const std::size_t take = std::min(len, size - pos);
                std::memcpy(base + pos, dict.string[code], take);
                pos += take;
            }
            copied = pos - start;
        } else if (code == 256) {
            // Old entries are not erased. Resetting `next` puts them out of reach until they are
            // overwritten.
            width = 9;
            next = 258;
            widen_at = 511;
            after_clear = true;
            continue;
        } else if (code == 257) {
            return malformed("TIFF LZW end code preceded the expected output");
        } else if (after_clear) {
            // The first code after a clear has no previous string to extend, so it must be a
            // literal and adds no entry.
            if (code > 255) return malformed("TIFF LZW stream starts with an invalid code");
            base[pos++] = static_cast<std::uint8_t>(code);
            if (pos == size) return pos;
            after_clear = false;
            prev_start = start;
            prev_len = 1;
            continue;
        } else if (code == next) {
            // The previous string followed by its own first byte.
            len = prev_len + 1;
            // The code names the entry about to be added, whose string starts with the previous
            // one. After a clear, the codes 65, 258 give A and then AA: the copy repeats A, and
            // the byte at prev_start supplies the last letter. The previous string ends exactly at
            // `pos`, so the ranges do not overlap.
            const std::size_t take = std::min(prev_len, size - pos);
            std::memcpy(base + pos, base + prev_start, take);
            pos += take;
            copied = take;
            if (pos < size) base[pos++] = base[prev_start];
        } else {
            return malformed("TIFF LZW code exceeds the current dictionary");
        }
        // A single string can run to several thousand bytes, so long copies get one checkpoint for
        // each full 1,024.
        if (token)
            for (std::size_t k = CHECK_SPAN; k <= copied; k += CHECK_SPAN) TW_TRY_VOID(checkpoint(token));
        if (pos == size) return pos;
        // When the table is full, decoding goes on with the entries it has until a clear arrives.
        if (next < 4096) {
            // The previous string plus this one's first byte, which now follows it in the output.
            dict.string[next] = base + prev_start;
            // Strings grow by at most one byte per entry: entry 258 has 2 bytes, so entry 4095 has
            // at most 3,839, well within 16 bits.
            dict.length[next] = static_cast<std::uint16_t>(prev_len + 1);
            next += 1;
            if (next == widen_at && width < 12) {
                width += 1;
                widen_at = (1u << width) - 1;
            }
        }
        prev_start = start;
        prev_len = len;
    }
}

// Each packet starts with a signed count: 2 copies the next 3 bytes, -3 repeats the next byte 4
// times, and -128 does nothing. Decoding stops when the output is full, and leftover input is
// ignored.
Result<std::size_t> packbits(std::span<const std::uint8_t> block, BlockOutput out, const WorkToken* token) {
    std::size_t i = 0;
    while (i < block.size() && !out.full()) {
        if (token) TW_TRY_VOID(checkpoint(token));
        const auto n = static_cast<std::int8_t>(block[i++]);
        if (n >= 0) {
            const std::size_t len = static_cast<std::size_t>(n) + 1;
            // The whole literal has to be present even when the output has room for only part of
            // it.
            if (block.size() - i < len) return malformed("TIFF PackBits literal packet is truncated");
            const std::size_t take = std::min(len, out.room());
            std::memcpy(out.bytes.data() + out.length, block.data() + i, take);
            out.length += take;
            i += len;
        } else if (n != -128) {
            if (i == block.size()) return malformed("TIFF PackBits repeat packet is truncated");
            const std::size_t take = std::min<std::size_t>(1 - n, out.room());
            std::memset(out.bytes.data() + out.length, block[i++], take);
            out.length += take;
        }
    }
    if (!out.full()) return malformed("TIFF PackBits stream ended before the expected output");
    return out.length;
}

template <class T>
T load(const std::uint8_t* p, bool be) noexcept {
    T v = 0;
    for (std::size_t k = 0; k < sizeof(T); ++k) {
        const std::size_t shift = be ? 8 * (sizeof(T) - 1 - k) : 8 * k;
        // Building the value byte by byte makes the result independent of the host's byte order
        // and of the alignment of `p`.
        v = static_cast<T>(v | (T{p[k]} << shift));
    }
    return v;
}

template <class T>
void store(std::uint8_t* p, T v, bool be) noexcept {
    for (std::size_t k = 0; k < sizeof(T); ++k) {
        const std::size_t shift = be ? 8 * (sizeof(T) - 1 - k) : 8 * k;
        p[k] = static_cast<std::uint8_t>(v >> shift);
    }
}

// 8-bit samples of N per pixel: the running sums stay in registers rather than being read
// back from the bytes just stored.
template <std::size_t N>
void undo_run_8(std::uint8_t* row, std::size_t from, std::size_t to) noexcept {
    std::array<std::uint8_t, N> sum;
    // Seeds the sums with the N bytes before `from`, whether or not a pixel starts there. That
    // lets a run cut at 1,024 bytes go on in the middle of a 3-byte pixel.
    for (std::size_t c = 0; c < N; ++c) sum[c] = row[from - N + c];
    std::size_t i = from;
    for (; i + N <= to; i += N)
        for (std::size_t c = 0; c < N; ++c) row[i + c] = sum[c] = static_cast<std::uint8_t>(sum[c] + row[i + c]);
    // Finishes a trailing part of a pixel, shorter than N bytes.
    for (std::size_t c = 0; i < to; ++i, ++c) row[i] = static_cast<std::uint8_t>(sum[c] + row[i]);
}

// Restores the samples of row bytes [from, to) of one row (from >= one pixel).
template <class T>
void undo_run(std::uint8_t* row, std::size_t from, std::size_t to, std::size_t pixel_bytes, bool be) noexcept {
    if constexpr (sizeof(T) == 1) {
        switch (pixel_bytes) {
            case 1: return undo_run_8<1>(row, from, to);
            case 2: return undo_run_8<2>(row, from, to);
            case 3: return undo_run_8<3>(row, from, to);
            case 4: return undo_run_8<4>(row, from, to);
            default: break;
        }
        // Pixels of more than four bytes read the sum back from the row, so this has to run left
        // to right.
        for (std::size_t i = from; i < to; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - pixel_bytes]);
    } else {
        for (std::size_t i = from; i + sizeof(T) <= to; i += sizeof(T)) {
            // Addition has to happen on whole samples in the file's byte order, because a carry
            // crosses bytes: 0x00FF plus 1 is 0x0100. The sum goes back in the same order, leaving
            // any swap to the conversion step.
            const T sum = static_cast<T>(load<T>(row + i, be) + load<T>(row + i - pixel_bytes, be));
            store<T>(row + i, sum, be);
        }
    }
}

template <class T>
Status undo_rows(std::span<std::uint8_t> bytes, std::size_t row_len, std::size_t samples, bool be,
                 const WorkToken* token) {
    const std::size_t pixel_bytes = samples * sizeof(T);
    if (row_len == 0) return {};
    // Each row starts afresh from its first pixel, which is stored as is. Bytes after the last
    // whole row are left alone.
    const std::size_t rows = bytes.size() / row_len;
    // Whole samples only; a partial sample at a row's end stays as it is.
    const std::size_t usable = row_len - row_len % sizeof(T);
    for (std::size_t r = 0; r < rows; ++r) {
        std::uint8_t* row = bytes.data() + r * row_len;
        if (!token) {
            if (usable > pixel_bytes) undo_run<T>(row, pixel_bytes, usable, pixel_bytes, be);
            continue;
        }
        TW_TRY_VOID(checkpoint(token));
        // Pieces start one pixel in and advance by 1,024, a multiple of each sample size used, so
        // no sample is split between two of them.
        for (std::size_t at = pixel_bytes; at < usable; at += CHECK_SPAN) {
            const std::size_t end = std::min(usable, at + CHECK_SPAN);
            undo_run<T>(row, at, end, pixel_bytes, be);
            if (end - at == CHECK_SPAN) TW_TRY_VOID(checkpoint(token));
        }
    }
    return {};
}

// Runs `step(begin, end)` over [0, n) in pieces of 1,024 with a checkpoint after each full one.
template <class F>
Status in_pieces(std::size_t n, const WorkToken* token, F&& step) {
    // Without a token the step gets the whole range in one call, so it must not depend on the size
    // of its pieces.
    if (!token) {
        step(std::size_t{0}, n);
        return {};
    }
    for (std::size_t at = 0; at < n; at += CHECK_SPAN) {
        const std::size_t end = std::min(n, at + CHECK_SPAN);
        step(at, end);
        if (end - at == CHECK_SPAN) TW_TRY_VOID(checkpoint(token));
    }
    return {};
}

std::uint8_t clamp_round(double v) noexcept {
    if (!(v > 0.0)) return 0;  // NaN included
    if (v >= 255.0) return 255;
    // Rounds half up, so 99.5 gives 100. Anything below 255 plus a half still truncates to at most
    // 255.
    return static_cast<std::uint8_t>(v + 0.5);
}

// Pixels of 3 bytes converted in place from YCbCr to RGB.
Status ycbcr_to_rgb(std::span<std::uint8_t> px, const YCbCrParams& p, const WorkToken* token) {
    const auto& ref = p.reference;
    // `ref` holds a low and a high value each for Y, Cb and Cr. They stretch luma to 0..255 and
    // chroma to 127 on the high side: with 128 and 255 for Cb the factor is 1, and a stored 128
    // means no color.
    const double ys = 255.0 / (ref[1] - ref[0]);
    const double bs = 127.0 / (ref[3] - ref[2]);
    const double rs = 127.0 / (ref[5] - ref[4]);
    // With a red weight of 0.299 and a blue weight of 0.114 these are 1.402 and 1.772.
    const double kr = 2.0 - 2.0 * p.luma_red, kb = 2.0 - 2.0 * p.luma_blue;
    return in_pieces(px.size(), token, [&](std::size_t from, std::size_t to) {
        // Pieces of 1,024 bytes cut pixels; round to whole pixels from the piece's start.
        const std::size_t begin = (from + 2) / 3 * 3;
        for (std::size_t i = begin; i + 3 <= px.size() && i < to; i += 3) {
            const double y = (px[i] - ref[0]) * ys;
            const double cb = (px[i + 1] - ref[2]) * bs;
            const double cr = (px[i + 2] - ref[4]) * rs;
            const double r = cr * kr + y;
            const double b = cb * kb + y;
            // Green is what remains of luma once red and blue are taken out, so it needs their
            // values before clamping. A gray pixel, with both chroma terms at 0, comes out with
            // all three equal to y, provided the weights add up to 1.
            const double g = (y - p.luma_blue * b - p.luma_red * r) / p.luma_green;
            px[i] = clamp_round(r);
            px[i + 1] = clamp_round(g);
            px[i + 2] = clamp_round(b);
        }
    });
}

}  // namespace

// Returns the number of bytes written at the start of `out`. LZW and PackBits either fill it or
// fail, but a Deflate stream that ends sooner gives a smaller count and no error from the check
// here, so callers must compare the count with what they expect.
Result<std::size_t> decode_block_into(std::uint64_t compression, std::span<const std::uint8_t> block,
                                      std::span<std::uint8_t> out, const WorkToken* token) {
    switch (compression) {
        case 5: return lzw(block, BlockOutput{out, 0}, token);
        case 32773: return packbits(block, BlockOutput{out, 0}, token);
        case 8:
        case 32946: {
            auto r = compression::deflate::decompress_zlib_with_limit_and_token(block, out.size(), token);
            if (!r) return std::unexpected(std::move(r).error().context("decode TIFF Deflate stream"));
            // The inflater never exceeds its limit; min() keeps that an invariant of this copy.
            const std::size_t n = std::min(r->bytes.size(), out.size());
            if (n) std::memcpy(out.data(), r->bytes.data(), n);  // an empty stream may hold no buffer
            return n;
        }
        default: return malformed("TIFF compression method is unsupported");
    }
}

Result<std::vector<std::uint8_t>> decode_block(std::uint64_t compression, std::span<const std::uint8_t> block,
                                               std::size_t expected, const WorkToken* token) {
    // Refuses an unknown method before allocating the output. Uncompressed data, method 1, is
    // refused too and goes through the raw copies instead.
    if (compression != 5 && compression != 8 && compression != 32773 && compression != 32946)
        return malformed("TIFF compression method is unsupported");
    std::vector<std::uint8_t> out(expected);
    const std::size_t n = TW_TRY(decode_block_into(compression, block, out, token));
    // Shrinks the buffer to the bytes really produced, so its size carries the count to the
    // caller.
    out.resize(n);
    return out;
}

// Dropping the status is sound because, without a token, each path of the call below returns
// success.
void reverse_horizontal_predictor(std::span<std::uint8_t> bytes, std::size_t row_len, std::size_t samples,
                                  std::uint32_t bits, bool big_endian) noexcept {
    (void)reverse_horizontal_predictor_with_token(bytes, row_len, samples, bits, big_endian, nullptr);
}

Status reverse_horizontal_predictor_with_token(std::span<std::uint8_t> bytes, std::size_t row_len,
                                               std::size_t samples, std::uint32_t bits, bool big_endian,
                                               const WorkToken* token) {
    switch (bits) {
        case 8: return undo_rows<std::uint8_t>(bytes, row_len, samples, big_endian, token);
        case 16: return undo_rows<std::uint16_t>(bytes, row_len, samples, big_endian, token);
        case 32: return undo_rows<std::uint32_t>(bytes, row_len, samples, big_endian, token);
        // Other depths are left unchanged and reported as success.
        default: return {};
    }
}

Status copy_raw_into(std::span<std::uint8_t> out, std::span<const std::uint8_t> strip, const WorkToken* token) {
    // A short strip leaves the rest of `out` as it was, and extra strip bytes are ignored.
    const std::size_t n = std::min(out.size(), strip.size());
    if (!token) {
        if (n) std::memcpy(out.data(), strip.data(), n);  // an empty strip may hold no buffer
        return {};
    }
    for (std::size_t at = 0; at < n; at += CHECK_SPAN) {
        TW_TRY_VOID(checkpoint(token));
        const std::size_t end = std::min(n, at + CHECK_SPAN);
        std::memcpy(out.data() + at, strip.data() + at, end - at);
    }
    return {};
}

Status copy_raw_tile_into(std::span<std::uint8_t> image, std::span<const std::uint8_t> tile, const TileGeometry& g,
                          const WorkToken* token) {
    // Copies the part of tile bytes [from, to) that lies in visible rows.
    const auto copy_range = [&](std::size_t from, std::size_t to) {
        if (g.tile_row_bytes == 0) return;
        // Begins at the row that holds `from`, which may lie partway through it. With 768-byte
        // rows and a piece from 1,024, that is row 1 at 768, and the copy starts 256 bytes into
        // the row.
        for (std::size_t r = from / g.tile_row_bytes; r < g.visible_rows; ++r) {
            const std::size_t row_start = r * g.tile_row_bytes;
            if (row_start >= to) break;
            const std::size_t a = std::max(from, row_start);
            // Ends at the visible part of the row, which drops the padding of tiles at the right
            // edge, and at the end of a tile that came out short.
            const std::size_t b = std::min({to, row_start + g.visible_row_bytes, tile.size()});
            if (a >= b) continue;
            // Row and byte position in the tile, shifted by the tile's origin. With y0 of 16,
            // x0_bytes of 32 and image rows of 100 bytes, the start of tile row 2 goes to 18 * 100
            // + 32 = 1,832.
            const std::size_t dst = (g.y0 + r) * g.image_row_bytes + g.x0_bytes + (a - row_start);
            // Later rows would land further on still, so nothing in this range is left to copy.
            if (dst >= image.size()) return;
            std::memcpy(image.data() + dst, tile.data() + a, std::min(b - a, image.size() - dst));
        }
    };
    if (!token) {
        copy_range(0, tile.size());
        return {};
    }
    for (std::size_t at = 0; at < tile.size(); at += CHECK_SPAN) {
        TW_TRY_VOID(checkpoint(token));
        copy_range(at, std::min(tile.size(), at + CHECK_SPAN));
    }
    return {};
}

Result<std::vector<std::uint8_t>> unpack_indices_with_token(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                                            std::uint32_t height, std::uint32_t bits,
                                                            const WorkToken* token) {
    // Bytes already hold one index each and are passed on in their given number, without being
    // fitted to width times height.
    if (bits == 8) return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    const std::size_t w = width;
    // Rows are padded to whole bytes: 5 pixels of 2 bits take 10 bits, so 2 bytes.
    const std::size_t row_bytes = (w * bits + 7) / 8;
    std::vector<std::uint8_t> out(w * height);
    const unsigned per_byte = 8 / bits;
    const unsigned mask = (1u << bits) - 1;
    std::size_t since = 0;
    for (std::size_t y = 0; y < height; ++y) {
        if (token) TW_TRY_VOID(checkpoint(token));
        // Rows that are missing keep the zeros the buffer was created with.
        if (y * row_bytes + row_bytes > bytes.size()) break;  // the driver always passes whole rows
        const std::uint8_t* row = bytes.data() + y * row_bytes;
        std::uint8_t* dst = out.data() + y * w;
        for (std::size_t x = 0; x < w; ++x) {
            // The first pixel sits in the highest bits. At 2 bits, pixel 1 is shifted down by 8 -
            // 2 * 2 = 4, and pixel 4 starts the next byte with a shift of 6.
            const unsigned shift = 8 - bits * (static_cast<unsigned>(x % per_byte) + 1);
            dst[x] = static_cast<std::uint8_t>((row[x / per_byte] >> shift) & mask);
            // Counts across rows, so many short rows and a few long ones both get a checkpoint for
            // each 1,024 pixels.
            if (token && ++since == CHECK_SPAN) {
                since = 0;
                TW_TRY_VOID(checkpoint(token));
            }
        }
    }
    return out;
}

std::vector<std::uint8_t> unpack_indices(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t bits) {
    // Without a token the call has no failing path, so the result always holds a value.
    return *unpack_indices_with_token(bytes, width, height, bits, nullptr);
}

// Takes ownership of the samples and changes them in place where the layout allows; only the
// unpacked layouts get a new buffer. The predictor must already be undone, since the steps here
// change sample values or their byte order.
Result<types::DecodedImage> convert_pixels_for_token(ConvertInput in, std::vector<std::uint8_t> samples,
                                                     const WorkToken* token) {
    types::DecodedImage img;
    img.width = in.width;
    img.height = in.height;
    img.mode = inspect::layout_mode(in.layout);
    img.color_type = types::required_color_type(img.mode);
    img.source.byte_order = in.big_endian ? types::ByteOrder::BigEndian : types::ByteOrder::LittleEndian;
    img.source.transparency_kind = in.alpha;

    switch (in.layout) {
        case Layout::Bilevel:
            if (in.white_is_zero) {
                const std::size_t row_bytes = (std::size_t{in.width} + 7) / 8;
                const unsigned tail = in.width % 8;
                // Inverting also turns the padding bits of each row into ones, so they are cleared
                // again. At a width of 10 the last byte holds 2 pixels and `keep` is 0xC0.
                const std::uint8_t keep = tail == 0 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - tail));
                TW_TRY_VOID(in_pieces(samples.size(), token, [&](std::size_t from, std::size_t to) {
                    for (std::size_t i = from; i < to; ++i) {
                        samples[i] = static_cast<std::uint8_t>(~samples[i]);
                        if (i % row_bytes == row_bytes - 1) samples[i] &= keep;
                    }
                }));
            }
            break;
        case Layout::Gray2:
        case Layout::Gray4: {
            const std::uint32_t bits = in.layout == Layout::Gray2 ? 2 : 4;
            auto values = TW_TRY(unpack_indices_with_token(samples, in.width, in.height, bits, token));
            const unsigned max = (1u << bits) - 1;
            const std::uint8_t flip = in.white_is_zero ? 0xFF : 0;
            TW_TRY_VOID(in_pieces(values.size(), token, [&](std::size_t from, std::size_t to) {
                // Spreads the values over 0..255: 2-bit steps are 85 apart, 4-bit steps 17. The
                // XOR with 0xFF equals 255 minus the value, so a 2-bit 1 becomes 85, or 170 when
                // white is zero.
                for (std::size_t i = from; i < to; ++i)
                    values[i] = static_cast<std::uint8_t>((values[i] * 255u / max) ^ flip);
            }));
            samples = std::move(values);
            break;
        }
        case Layout::Gray8:
            if (in.white_is_zero) {
                TW_TRY_VOID(in_pieces(samples.size(), token, [&](std::size_t from, std::size_t to) {
                    for (std::size_t i = from; i < to; ++i) samples[i] = static_cast<std::uint8_t>(255 - samples[i]);
                }));
            }
            break;
        case Layout::Gray16:
            // Multi-byte samples leave here in little-endian order, while source.byte_order still
            // records the order of the file. Pieces of 1,024 bytes hold whole 2-byte and 4-byte
            // samples, so no swap is split.
            if (in.big_endian) {
                TW_TRY_VOID(in_pieces(samples.size(), token, [&](std::size_t from, std::size_t to) {
                    for (std::size_t i = from; i + 1 < to; i += 2) std::swap(samples[i], samples[i + 1]);
                }));
            }
            break;
        case Layout::Gray32I:
        case Layout::Gray32F:
            if (in.big_endian) {
                TW_TRY_VOID(in_pieces(samples.size(), token, [&](std::size_t from, std::size_t to) {
                    for (std::size_t i = from; i + 3 < to; i += 4) {
                        std::swap(samples[i], samples[i + 3]);
                        std::swap(samples[i + 1], samples[i + 2]);
                    }
                }));
            }
            break;
        case Layout::Palette:
            // Indices end up one per byte at any depth, and the colors are handed over separately
            // in the palette.
            if (in.index_bits != 8)
                samples = TW_TRY(unpack_indices_with_token(samples, in.width, in.height, in.index_bits, token));
            img.palette = std::move(in.palette);
            break;
        // Works in place because three bytes go in and three come out for each pixel, which also
        // matches the Rgb8 mode set above.
        case Layout::YCbCr: TW_TRY_VOID(ycbcr_to_rgb(samples, in.ycbcr, token)); break;
        case Layout::GrayAlpha:
        case Layout::Rgb:
        case Layout::Rgba:
        case Layout::Cmyk: break;
    }
    img.pixels = std::move(samples);
    return img;
}

}  // namespace tarnwick::codecs::tiff::decode
