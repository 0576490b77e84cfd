#pragma once
// One TIFF strip or tile: decompression (LZW, Deflate, PackBits), the horizontal predictor,
// uncompressed copies, and the conversion of assembled samples into a DecodedImage.
// Every routine takes an optional work token; with or without one the bytes are the same.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/tiff/inspect.hpp"
#include "tarnwick_result.hpp"
#include "types.hpp"

namespace tarnwick::codecs::tiff::decode {

// Per-block LZW state: fixed arrays, no allocation. Every entry past the literals is a string
// already written to the block's output, so it is kept as where it starts there and its length:
// a code is then one forward copy from earlier output.
struct LzwDictionary {
    std::array<const std::uint8_t*, 4096> string;
    std::array<std::uint16_t, 4096> length;
};

// A caller-owned output of exactly the expected size, filled from the front.
struct BlockOutput {
    std::span<std::uint8_t> bytes;
    std::size_t length = 0;
    [[nodiscard]] bool full() const noexcept { return length == bytes.size(); }
    [[nodiscard]] std::size_t room() const noexcept { return bytes.size() - length; }
};

// Decompresses one block into `out` (its size is the expected size) and returns the bytes
// written: always all of them for LZW and PackBits, possibly fewer for Deflate.
[[nodiscard]] Result<std::size_t> decode_block_into(std::uint64_t compression, std::span<const std::uint8_t> block,
                                                    std::span<std::uint8_t> out, const error::WorkToken* token);
[[nodiscard]] Result<std::vector<std::uint8_t>> decode_block(std::uint64_t compression,
                                                             std::span<const std::uint8_t> block,
                                                             std::size_t expected, const error::WorkToken* token);

// Undoes horizontal differencing in place over the complete rows of `bytes`.
void reverse_horizontal_predictor(std::span<std::uint8_t> bytes, std::size_t row_len, std::size_t samples,
                                  std::uint32_t bits, bool big_endian) noexcept;
[[nodiscard]] Status reverse_horizontal_predictor_with_token(std::span<std::uint8_t> bytes, std::size_t row_len,
                                                             std::size_t samples, std::uint32_t bits, bool big_endian,
                                                             const error::WorkToken* token);

// Copies an uncompressed strip to the front of `out` (which is at least as long).
[[nodiscard]] Status copy_raw_into(std::span<std::uint8_t> out, std::span<const std::uint8_t> strip,
                                   const error::WorkToken* token);

struct TileGeometry {
    std::size_t tile_row_bytes = 0;
    std::size_t image_row_bytes = 0;
    std::size_t y0 = 0;
    std::size_t x0_bytes = 0;
    std::size_t visible_rows = 0;
    std::size_t visible_row_bytes = 0;
};

// Writes a tile's visible rows into the image; rows the tile bytes do not fully hold are
// copied as far as they go (the rest of the image stays as it was).
[[nodiscard]] Status copy_raw_tile_into(std::span<std::uint8_t> image, std::span<const std::uint8_t> tile,
                                        const TileGeometry& g, const error::WorkToken* token);

// One byte per pixel from 1-, 2-, 4- or 8-bit rows (each row padded to a whole byte).
[[nodiscard]] Result<std::vector<std::uint8_t>> unpack_indices_with_token(std::span<const std::uint8_t> bytes,
                                                                          std::uint32_t width, std::uint32_t height,
                                                                          std::uint32_t bits,
                                                                          const error::WorkToken* token);
[[nodiscard]] std::vector<std::uint8_t> unpack_indices(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                                       std::uint32_t height, std::uint32_t bits);

// Colour conversion of a non-subsampled YCbCr image (BT.601 weights and the default ranges
// unless the directory gives its own).
struct YCbCrParams {
    double luma_red = 0.299, luma_green = 0.587, luma_blue = 0.114;
    std::array<double, 6> reference = {0, 255, 128, 255, 128, 255};
};

struct ConvertInput {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    inspect::Layout layout = inspect::Layout::Gray8;
    bool white_is_zero = false;
    std::uint8_t index_bits = 8;  // palette layout
    bool big_endian = false;
    std::optional<types::ImagePalette> palette;
    std::optional<types::TransparencyKind> alpha;
    YCbCrParams ycbcr;
};

// `samples` holds exactly height x image row bytes of the layout.
[[nodiscard]] Result<types::DecodedImage> convert_pixels_for_token(ConvertInput in, std::vector<std::uint8_t> samples,
                                                                   const error::WorkToken* token);

}  // namespace tarnwick::codecs::tiff::decode
