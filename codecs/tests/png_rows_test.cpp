// PNG image data taken in pieces: the row filters against a byte-by-byte reference, and
// pixels that do not depend on where the inflated bytes were split.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <span>

#include "codecs/compression/deflate.hpp"
#include "codecs/png/decode.hpp"
#include "test_util.hpp"

namespace png_rows_test {

using namespace tarnwick;
using codecs::png::decode::Ihdr;
using test::Bytes;
namespace png = codecs::png::decode;

Bytes noise(std::size_t n, std::uint32_t seed) {
    Bytes b(n);
    for (auto& x : b) {
        seed = seed * 1664525u + 1013904223u;
        x = static_cast<std::uint8_t>(seed >> 24);
    }
    return b;
}

// The filters as written, one byte at a time, reading the bytes already restored.
Bytes reference_unfilter(std::uint8_t filter, const Bytes& src, const Bytes* up, std::size_t unit) {
    Bytes out(src.size());
    for (std::size_t i = 0; i < src.size(); ++i) {
        const int a = i >= unit ? out[i - unit] : 0;
        const int b = up ? (*up)[i] : 0;
        const int c = up && i >= unit ? (*up)[i - unit] : 0;
        int pred = 0;
        if (filter == 1) pred = a;
        if (filter == 2) pred = b;
        if (filter == 3) pred = (a + b) / 2;
        if (filter == 4) {
            const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        }
        out[i] = static_cast<std::uint8_t>(src[i] + pred);
    }
    return out;
}

TEST(PngUnfilterRow, MatchesTheByteReference) {
    for (std::size_t unit : {1u, 2u, 3u, 4u, 6u, 8u})
        for (std::size_t pixels : {1u, 2u, 5u, 37u})
            for (std::uint8_t filter = 0; filter < 5; ++filter)
                for (bool has_up : {false, true}) {
                    const std::size_t n = unit * pixels;
                    const Bytes src = noise(n, static_cast<std::uint32_t>(unit * 1000 + pixels * 10 + filter));
                    const Bytes up = noise(n, static_cast<std::uint32_t>(n + 77));
                    const Bytes want = reference_unfilter(filter, src, has_up ? &up : nullptr, unit);
                    Bytes out(n, 0xEE);
                    png::unfilter_row(filter, src.data(), out.data(), has_up ? up.data() : nullptr, n, unit);
                    EXPECT_EQ(out, want) << "unit " << unit << " pixels " << pixels << " filter " << int{filter};
                    Bytes in_place = src;
                    png::unfilter_row(filter, in_place.data(), in_place.data(), has_up ? up.data() : nullptr, n,
                                      unit);
                    EXPECT_EQ(in_place, want) << "in place: unit " << unit << " filter " << int{filter};
                }
}

Ihdr header(std::uint32_t w, std::uint32_t h, std::uint8_t color_type, std::uint8_t depth, bool interlaced) {
    Ihdr ihdr;
    ihdr.width = w;
    ihdr.height = h;
    ihdr.bit_depth = depth;
    ihdr.color_type = color_type;
    ihdr.interlace = interlaced ? 1 : 0;
    const auto layout = png::ihdr_layout(color_type, depth);
    ihdr.channels = layout->first;
    ihdr.code = layout->second;
    return ihdr;
}

// Filtered rows of every pass, each with a filter byte cycling through the five.
Bytes raw_rows(const Ihdr& h, std::uint32_t seed) {
    Bytes raw;
    std::uint8_t filter = 0;
    for (const auto& p : png::passes(h.width, h.height, h.interlace == 1)) {
        if (p.columns == 0 || p.rows == 0) continue;
        const std::size_t n = png::row_bytes(p.columns, unsigned{h.channels} * h.bit_depth);
        for (std::uint32_t r = 0; r < p.rows; ++r) {
            raw.push_back(filter);
            filter = static_cast<std::uint8_t>((filter + 1) % 5);
            const Bytes row = noise(n, seed++);
            raw.insert(raw.end(), row.begin(), row.end());
        }
    }
    return raw;
}

Result<types::DecodedImage> in_pieces_of(const Ihdr& h, const Bytes& raw, std::size_t size) {
    std::vector<std::span<const std::uint8_t>> pieces;
    for (std::size_t at = 0; at < raw.size(); at += size)
        pieces.emplace_back(raw.data() + at, std::min(size, raw.size() - at));
    return png::decode_inflated_pieces(h, pieces, nullptr);
}

struct Layout {
    std::uint8_t color_type, depth;
};
constexpr Layout LAYOUTS[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                              {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};

// A band of B rows handed over whole, a byte short or a byte long, for heights around B,
// plain and interlaced: every split gives the pixels of the whole data taken at once.
TEST(PngImageDataPieces, SplitsGiveTheWholeResult) {
    constexpr std::uint32_t B = 4;
    for (const Layout l : LAYOUTS)
        for (bool interlaced : {false, true})
            for (std::uint32_t height : {1u, B - 1, B, B + 1, 3 * B + 2}) {
                const Ihdr h = header(13, height, l.color_type, l.depth, interlaced);
                const Bytes raw = raw_rows(h, height * 100 + l.depth);
                const auto whole = in_pieces_of(h, raw, raw.size());
                ASSERT_TRUE(whole) << whole.error().message;
                const std::size_t row = png::row_bytes(13, unsigned{h.channels} * l.depth) + 1;
                for (std::size_t size : {std::size_t{1}, row - 1, row, row + 1, B * row - 1, B * row, B * row + 1}) {
                    const auto split = in_pieces_of(h, raw, size);
                    ASSERT_TRUE(split) << split.error().message;
                    EXPECT_TRUE(split->pixels == whole->pixels)
                        << "type " << int{l.color_type} << " depth " << int{l.depth} << " interlaced " << interlaced
                        << " height " << height << " pieces of " << size;
                }
            }
}

// Plain 8-bit rows go straight into the image, which is not zeroed first: check them against
// the reference filters, for every 8-bit layout and rows split anywhere, after freeing blocks of
// the image's size that hold the complement of the wanted bytes (a byte left unwritten in such
// a block cannot match by chance).
TEST(PngImageDataPieces, PlainRowsAreTheUnfilteredBytes) {
    for (const std::uint8_t color_type : {0, 2, 3, 4, 6}) {
        const Ihdr h = header(29, 9, color_type, 8, false);
        const std::size_t unit = h.channels, n = 29 * unit;
        const Bytes raw = raw_rows(h, 5 + color_type);
        Bytes want, up;
        for (std::size_t r = 0; r < 9; ++r) {
            const Bytes src(raw.begin() + static_cast<std::ptrdiff_t>(r * (n + 1) + 1),
                            raw.begin() + static_cast<std::ptrdiff_t>((r + 1) * (n + 1)));
            up = reference_unfilter(raw[r * (n + 1)], src, r ? &up : nullptr, unit);
            want.insert(want.end(), up.begin(), up.end());
        }
        for (const std::size_t size : {std::size_t{1}, std::size_t{50}, n, n + 1, n + 2, raw.size()}) {
            {
                std::array<Bytes, 4> freed;
                for (Bytes& f : freed) {
                    f.resize(want.size());
                    for (std::size_t i = 0; i < want.size(); ++i) f[i] = static_cast<std::uint8_t>(~want[i]);
                    asm volatile("" : : "r"(f.data()) : "memory");
                }
            }
            const auto img = in_pieces_of(h, raw, size);
            ASSERT_TRUE(img);
            EXPECT_EQ(img->pixels, want) << "type " << int{color_type} << " pieces of " << size;
        }
    }
}

// The stream path: small pieces slide the window many times and agree with one large piece;
// a bad filter byte yields to a wrong length and to a bad checksum, as before streaming.
TEST(PngImageDataPieces, StreamedDecodeAndErrorOrder) {
    using codecs::compression::deflate::compress_zlib_png_repeated;
    for (bool interlaced : {false, true}) {
        const Ihdr h = header(301, 157, 6, 16, interlaced);
        const Bytes raw = raw_rows(h, 9);
        const auto z = compress_zlib_png_repeated(raw, raw.size(), 1, 6);
        ASSERT_TRUE(z);
        const auto want = in_pieces_of(h, raw, raw.size());
        ASSERT_TRUE(want);
        for (std::size_t piece : {std::size_t{512}, std::size_t{5000}, png::IMAGE_DATA_PIECE}) {
            const std::span<const std::uint8_t> stream(*z);
            auto r = png::decode_image_data_in_pieces(h, {&stream, 1}, std::nullopt, {}, piece, nullptr);
            ASSERT_TRUE(r) << r.error().innermost().message;
            EXPECT_TRUE(r->first.pixels == want->pixels) << piece;
            EXPECT_FALSE(r->second);
        }
    }
    const Ihdr h = header(40, 30, 0, 8, false);
    Bytes raw = raw_rows(h, 3);
    raw[41 * 7] = 9;  // row 7's filter
    const auto message = [&](const Bytes& data) {
        const auto z = compress_zlib_png_repeated(data, data.size(), 1, 6);
        const std::span<const std::uint8_t> stream(*z);
        auto r = png::decode_image_data_in_pieces(h, {&stream, 1}, std::nullopt, {}, 512, nullptr);
        return r ? std::string("<success>") : r.error().innermost().message;
    };
    EXPECT_EQ(message(raw), "PNG scanline uses an invalid filter");
    EXPECT_EQ(message(Bytes(raw.begin(), raw.end() - 1)), "PNG image data has an unexpected decompressed length");
    auto z = *compress_zlib_png_repeated(raw, raw.size(), 1, 6);
    z.back() ^= 1;
    const std::span<const std::uint8_t> stream(z);
    auto r = png::decode_image_data_in_pieces(h, {&stream, 1}, std::nullopt, {}, 512, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().innermost().message,
              "decode PNG zlib stream: invalid compressed stream: zlib Adler-32 checksum does not match");
}

}  // namespace png_rows_test
