#pragma once
// The lossless (VP8L) bitstream decoder: frame header, transforms, entropy-coded images and
// the two output forms. Pixels are 4 bytes R, G, B, A; where one is a 32-bit number in code
// below it is the little-endian load of those bytes (R in the low byte).

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "codecs/webp/native/bit_reader.hpp"
#include "codecs/webp/native/decoding_error.hpp"
#include "codecs/webp/native/huffman.hpp"

namespace tarnwick::codecs::webp::native::lossless {

using decoder::DecodeResult;
using decoder::DecodingError;
using huffman::HuffmanTree;

// Green (with length prefixes and cache indices), red, blue, alpha, distance prefixes.
struct HuffmanCodeGroup {
    std::array<HuffmanTree, 5> trees;
    bool constant = false;      // all four colour codes single-symbol, green a literal
    std::uint32_t colour = 0;   // the constant colour
};

struct ColorCache {
    unsigned bits = 0;
    std::vector<std::uint32_t> entries;
};

struct HuffmanInfo {
    std::uint8_t bits = 0;  // 0: no meta prefix image
    std::uint32_t columns = 1;
    std::uint32_t rows = 1;
    std::uint32_t mask = 0xFFFF;
    std::vector<std::uint16_t> meta_codes;  // one per block
    std::vector<HuffmanCodeGroup> groups;
};

enum class TransformType : std::uint8_t { Predictor = 0, CrossColor = 1, SubtractGreen = 2, ColorIndexing = 3 };

struct Transform {
    std::uint8_t size_bits = 0;          // predictor and cross-colour
    std::uint32_t width = 0;             // the width the transform works at
    std::vector<std::uint32_t> data;     // predictor and cross-colour sub-image
    std::uint16_t table_size = 0;        // colour indexing
};

// The 120 (dx, dy) pairs of the distance map, entry c - 1 for distance code c.
extern const std::array<std::array<std::int8_t, 2>, 120> DISTANCE_MAP;

class LosslessDecoder {
public:
    explicit LosslessDecoder(std::span<const std::uint8_t> bytes) noexcept : br_(bytes) {}

    // For an alpha plane, which has no header.
    void set_size(std::uint32_t width, std::uint32_t height) noexcept {
        width_ = width;
        height_ = height;
    }
    [[nodiscard]] std::uint32_t width() const noexcept { return width_; }
    [[nodiscard]] std::uint32_t height() const noexcept { return height_; }

    // Returns the alpha hint.
    [[nodiscard]] DecodeResult<bool> read_frame_header(std::uint32_t expected_width, std::uint32_t expected_height);
    // Returns the coded width of the main image.
    [[nodiscard]] DecodeResult<std::uint32_t> read_transforms();
    // Hands over the bytes an image is decoded into. It is called only once the image's
    // prefix codes are read, so a stream whose codes are broken costs no buffer of the
    // size its header claims.
    using Output = std::function<std::span<std::uint8_t>()>;

    // Told, as decoding goes on, how many whole rows are decoded: each call a larger count, the
    // last (after success) the height.
    using RowsDone = std::function<void(std::uint32_t)>;

    // Decodes width x height pixels into the first 4 * width * height bytes of out.
    [[nodiscard]] DecodeResult<void> decode_image_stream(std::uint32_t width, std::uint32_t height, bool is_main,
                                                         const Output& out, const RowsDone& rows_done = {});
    [[nodiscard]] DecodeResult<void> decode_image_stream(std::uint32_t width, std::uint32_t height, bool is_main,
                                                         std::span<std::uint8_t> out) {
        return decode_image_stream(width, height, is_main, [out] { return out; });
    }
    // Undoes the transforms in place; buf holds at least 4 * width * height bytes.
    void apply_transforms(std::span<std::uint8_t> buf, std::uint32_t coded_width) const;
    // The same for frames without a colour index, rows [from, to) one at a time through every
    // transform while it is in cache: in place, or, given `rgb`, on a copy written there without
    // alpha, leaving buf as decoded (backward references of rows still to come read it).
    struct RowScratch {
        std::vector<std::uint8_t> top;  // the row above as the predictor left it, and one pixel more
        std::vector<std::uint8_t> row;
    };
    void transform_rows(std::span<std::uint8_t> buf, std::span<std::uint8_t> rgb, std::uint32_t from,
                        std::uint32_t to, RowScratch& scratch) const;

    // The whole frame as RGBA, or as RGB (out then holds 3 bytes a pixel).
    [[nodiscard]] DecodeResult<void> decode_frame(std::uint32_t width, std::uint32_t height, const Output& out);
    [[nodiscard]] DecodeResult<void> decode_frame_rgb(std::uint32_t width, std::uint32_t height, const Output& out);
    [[nodiscard]] DecodeResult<void> decode_frame(std::uint32_t width, std::uint32_t height,
                                                  std::span<std::uint8_t> out) {
        return decode_frame(width, height, [out] { return out; });
    }

    // The header pieces of an entropy-coded image, public for tests.
    [[nodiscard]] DecodeResult<std::optional<std::uint8_t>> read_color_cache();
    [[nodiscard]] DecodeResult<HuffmanInfo> read_huffman_codes(bool read_meta, std::uint32_t width,
                                                               std::uint32_t height, unsigned cache_bits);
    [[nodiscard]] DecodeResult<HuffmanTree> read_huffman_code(std::uint32_t alphabet_size);
    [[nodiscard]] DecodeResult<void> read_huffman_code_lengths(std::span<const std::uint16_t, 19> code_length_lengths,
                                                               std::uint32_t num_symbols,
                                                               std::span<std::uint16_t> lengths);

    [[nodiscard]] BitReader& bit_reader() noexcept { return br_; }

private:
    BitReader br_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::array<std::optional<Transform>, 4> transforms_;
    std::array<TransformType, 4> order_{};
    unsigned transform_count_ = 0;
    std::array<std::uint32_t, 256> color_table_{};
};

// The inverse transforms, each over a buffer of width x height pixels (lossless_transform.cpp).
void inverse_predictor(std::span<std::uint8_t> buf, std::uint32_t width, std::uint32_t height,
                       const Transform& t);
void inverse_cross_color(std::span<std::uint8_t> buf, std::uint32_t width, std::uint32_t height,
                         const Transform& t);
// Takes the inverse cross-colour transform pixel by pixel instead of four at a time, and the
// averaging predictors on 32-bit words instead of vector lanes (tests).
void force_plain_transforms(bool plain) noexcept;
void add_green(std::span<std::uint8_t> buf, std::uint64_t pixels);
// The same one row at a time. The predictor's `top` is row y - 1 as the predictor left it, with
// room for one more pixel, where it puts the row's first pixel (the last pixel's top-right).
void inverse_predictor_row(std::uint8_t* row, std::uint8_t* top, std::uint32_t y, std::uint32_t width,
                           const Transform& t) noexcept;
void inverse_cross_color_row(std::uint8_t* row, std::uint32_t y, std::uint32_t width, const Transform& t) noexcept;
void add_green_run(std::uint8_t* p, std::size_t pixels) noexcept;
void expand_color_index(std::span<std::uint8_t> buf, std::uint32_t width, std::uint32_t height,
                        std::uint16_t table_size, const std::array<std::uint32_t, 256>& table);

// Bundling exponent of a colour table: 3 for up to 2 colours, 2 up to 4, 1 up to 16, else 0.
[[nodiscard]] constexpr unsigned bundling_bits(unsigned table_size) noexcept {
    return table_size <= 2 ? 3 : table_size <= 4 ? 2 : table_size <= 16 ? 1 : 0;
}

}  // namespace tarnwick::codecs::webp::native::lossless
