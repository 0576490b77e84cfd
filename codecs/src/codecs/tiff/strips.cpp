// One TIFF strip or tile: decompression (LZW, Deflate, PackBits), the horizontal predictor,
// uncompressed copies, and the conversion of assembled samples into a DecodedImage.

#include "codecs/tiff/strips.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "codecs/compression/deflate.hpp"

namespace tarnwick::codecs::tiff::decode {

using error::CodecError;
using error::WorkToken;
using inspect::Layout;
using types::ImageMode;

namespace {

constexpr std::size_t CHECK_SPAN = 1024;

std::unexpected<CodecError> malformed(const char* msg) { return std::unexpected(CodecError::malformed(msg)); }

Status checkpoint(const WorkToken* token) { return error::check_cancelled(token); }

// Reads `width` bits most significant first at `bit`; the caller has checked they are present.
std::uint16_t read_code(std::span<const std::uint8_t> block, std::uint64_t bit, unsigned width) noexcept {
    const std::size_t at = static_cast<std::size_t>(bit >> 3);
    const unsigned shift = static_cast<unsigned>(bit & 7);
    std::uint32_t w = std::uint32_t{block[at]} << 16;
    if (at + 1 < block.size()) w |= std::uint32_t{block[at + 1]} << 8;
    if (at + 2 < block.size()) w |= block[at + 2];
    return static_cast<std::uint16_t>((w >> (24 - shift - width)) & ((1u << width) - 1));
}

// Spells the string of `code` backwards into scratch; returns its length (first byte last).
std::size_t spell(std::uint16_t code, LzwDictionary& dict) noexcept {
    std::size_t n = 0;
    // Every entry's prefix is a smaller code, so the chain ends within 4,096 steps.
    while (code >= 258 && n < dict.scratch.size() - 1) {
        dict.scratch[n++] = dict.suffix[code];
        code = dict.prefix[code];
    }
    dict.scratch[n++] = static_cast<std::uint8_t>(code);
    return n;
}

Result<std::size_t> lzw(std::span<const std::uint8_t> block, BlockOutput out, const WorkToken* token) {
    if (!token && block.size() < 2) return malformed("TIFF LZW stream ended before the expected output");
    LzwDictionary dict;
    const std::uint64_t total_bits = std::uint64_t{block.size()} * 8;
    std::uint64_t bit = 0;
    unsigned width = 9;
    std::uint32_t next = 258;
    constexpr std::uint32_t NONE = 0xFFFF;  // no previous code: block start or after a clear
    std::uint32_t prev = NONE;
    for (;;) {
        if (token) TW_TRY_VOID(checkpoint(token));
        if (total_bits - bit < width) return malformed("TIFF LZW stream ended before the expected output");
        const std::uint16_t code = read_code(block, bit, width);
        bit += width;
        if (code == 256) {
            width = 9;
            next = 258;
            prev = NONE;
            continue;
        }
        if (code == 257) return malformed("TIFF LZW end code preceded the expected output");
        if (prev == NONE) {
            if (code > 255) return malformed("TIFF LZW stream starts with an invalid code");
            out.bytes[out.length++] = static_cast<std::uint8_t>(code);
            if (out.full()) return out.length;
            prev = code;
            continue;
        }
        std::uint8_t first = 0;
        if (code < next) {
            first = token ? TW_TRY(append_lzw_with_token(code, dict, out, token)) : append_lzw(code, dict, out);
        } else if (code == next) {
            first = token ? TW_TRY(append_lzw_with_token(static_cast<std::uint16_t>(prev), dict, out, token))
                          : append_lzw(static_cast<std::uint16_t>(prev), dict, out);
            if (!out.full()) out.bytes[out.length++] = first;
        } else {
            return malformed("TIFF LZW code exceeds the current dictionary");
        }
        if (out.full()) return out.length;
        if (next < 4096) {
            dict.prefix[next] = static_cast<std::uint16_t>(prev);
            dict.suffix[next] = first;
            next += 1;
            if (width <= 11 && next == (1u << width) - 1) width += 1;
        }
        prev = code;
    }
}

Result<std::size_t> packbits(std::span<const std::uint8_t> block, BlockOutput out, const WorkToken* token) {
    std::size_t i = 0;
    while (i < block.size() && !out.full()) {
        if (token) TW_TRY_VOID(checkpoint(token));
        const auto n = static_cast<std::int8_t>(block[i++]);
        if (n >= 0) {
            const std::size_t len = static_cast<std::size_t>(n) + 1;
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

// Restores the samples of row bytes [from, to) of one row (from >= one pixel).
template <class T>
void undo_run(std::uint8_t* row, std::size_t from, std::size_t to, std::size_t pixel_bytes, bool be) noexcept {
    if constexpr (sizeof(T) == 1) {
        for (std::size_t i = from; i < to; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - pixel_bytes]);
    } else {
        for (std::size_t i = from; i + sizeof(T) <= to; i += sizeof(T)) {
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
    return static_cast<std::uint8_t>(v + 0.5);
}

// Pixels of 3 bytes converted in place from YCbCr to RGB.
Status ycbcr_to_rgb(std::span<std::uint8_t> px, const YCbCrParams& p, const WorkToken* token) {
    const auto& ref = p.reference;
    const double ys = 255.0 / (ref[1] - ref[0]);
    const double bs = 127.0 / (ref[3] - ref[2]);
    const double rs = 127.0 / (ref[5] - ref[4]);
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
            const double g = (y - p.luma_blue * b - p.luma_red * r) / p.luma_green;
            px[i] = clamp_round(r);
            px[i + 1] = clamp_round(g);
            px[i + 2] = clamp_round(b);
        }
    });
}

}  // namespace

std::uint8_t append_lzw(std::uint16_t code, LzwDictionary& dict, BlockOutput& out) noexcept {
    const std::size_t n = spell(code, dict);
    const std::size_t take = std::min(n, out.room());
    for (std::size_t k = 0; k < take; ++k) out.bytes[out.length + k] = dict.scratch[n - 1 - k];
    out.length += take;
    return dict.scratch[n - 1];
}

Result<std::uint8_t> append_lzw_with_token(std::uint16_t code, LzwDictionary& dict, BlockOutput& out,
                                           const WorkToken* token) {
    const std::size_t n = spell(code, dict);
    const std::size_t take = std::min(n, out.room());
    for (std::size_t k = 0; k < take; ++k) {
        out.bytes[out.length + k] = dict.scratch[n - 1 - k];
        if ((k + 1) % CHECK_SPAN == 0) TW_TRY_VOID(checkpoint(token));
    }
    out.length += take;
    return dict.scratch[n - 1];
}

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
            std::memcpy(out.data(), r->bytes.data(), n);
            return n;
        }
        default: return malformed("TIFF compression method is unsupported");
    }
}

Result<std::vector<std::uint8_t>> decode_block(std::uint64_t compression, std::span<const std::uint8_t> block,
                                               std::size_t expected, const WorkToken* token) {
    if (compression != 5 && compression != 8 && compression != 32773 && compression != 32946)
        return malformed("TIFF compression method is unsupported");
    std::vector<std::uint8_t> out(expected);
    const std::size_t n = TW_TRY(decode_block_into(compression, block, out, token));
    out.resize(n);
    return out;
}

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
        default: return {};
    }
}

Status copy_raw_into(std::span<std::uint8_t> out, std::span<const std::uint8_t> strip, const WorkToken* token) {
    const std::size_t n = std::min(out.size(), strip.size());
    if (!token) {
        std::memcpy(out.data(), strip.data(), n);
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
        for (std::size_t r = from / g.tile_row_bytes; r < g.visible_rows; ++r) {
            const std::size_t row_start = r * g.tile_row_bytes;
            if (row_start >= to) break;
            const std::size_t a = std::max(from, row_start);
            const std::size_t b = std::min({to, row_start + g.visible_row_bytes, tile.size()});
            if (a >= b) continue;
            const std::size_t dst = (g.y0 + r) * g.image_row_bytes + g.x0_bytes + (a - row_start);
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
    if (bits == 8) return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    const std::size_t w = width;
    const std::size_t row_bytes = (w * bits + 7) / 8;
    std::vector<std::uint8_t> out(w * height);
    const unsigned per_byte = 8 / bits;
    const unsigned mask = (1u << bits) - 1;
    std::size_t since = 0;
    for (std::size_t y = 0; y < height; ++y) {
        if (token) TW_TRY_VOID(checkpoint(token));
        if (y * row_bytes + row_bytes > bytes.size()) break;  // the driver always passes whole rows
        const std::uint8_t* row = bytes.data() + y * row_bytes;
        std::uint8_t* dst = out.data() + y * w;
        for (std::size_t x = 0; x < w; ++x) {
            const unsigned shift = 8 - bits * (static_cast<unsigned>(x % per_byte) + 1);
            dst[x] = static_cast<std::uint8_t>((row[x / per_byte] >> shift) & mask);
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
    return *unpack_indices_with_token(bytes, width, height, bits, nullptr);
}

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
            if (in.index_bits != 8)
                samples = TW_TRY(unpack_indices_with_token(samples, in.width, in.height, in.index_bits, token));
            img.palette = std::move(in.palette);
            break;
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
