#pragma once
// TIFF header inspection: size, mode, palette and page count of a classic TIFF without decoding.
// The decoder shares the dimension and layout checks, so the two never disagree.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "codecs/tiff/ifd.hpp"
#include "tarnwick_result.hpp"
#include "types.hpp"

namespace tarnwick::codecs::tiff::inspect {

// Sample layouts the decoder converts; each maps to one ImageMode.
enum class Layout : std::uint8_t {
    Bilevel,   // 1 sample, 1 bit
    Gray2,     // 1 sample, 2 bits
    Gray4,     // 1 sample, 4 bits
    Gray8,     // 1 sample, 8 bits
    Gray16,    // 1 sample, 16 bits
    Gray32I,   // 1 sample, 32-bit integer
    Gray32F,   // 1 sample, 32-bit float
    Palette,   // 1 sample, 1/2/4/8-bit indices
    GrayAlpha, // 2 samples, 8 bits
    Rgb,       // 3 samples, 8 bits
    YCbCr,     // 3 samples, 8 bits, photometric 6
    Rgba,      // 4 samples, 8 bits
    Cmyk,      // 4 samples, 8 bits, photometric 5
};

[[nodiscard]] types::ImageMode layout_mode(Layout l) noexcept;

struct LayoutAndPalette {
    Layout layout = Layout::Gray8;
    std::optional<types::ImagePalette> palette;
    bool white_is_zero = false;    // gray layouts with photometric 0
    std::uint8_t index_bits = 0;   // palette layout: bits per index
};

// Width and height from ImageWidth/ImageLength, non-zero and within the decompression-bomb limit.
[[nodiscard]] Result<std::pair<std::uint32_t, std::uint32_t>> validate_primary_dimensions(
    const decode::Directory& dir);

[[nodiscard]] Result<LayoutAndPalette> layout_and_palette(std::uint64_t photometric, std::uint64_t samples,
                                                          std::uint64_t bits, std::uint64_t sample_format,
                                                          const std::optional<std::vector<std::uint64_t>>& color_map);

struct DirectoryCount {
    std::uint32_t count = 0;
    bool complete = false;
};

// Walks the directory chain from the first directory (counted as parsed already).
[[nodiscard]] DirectoryCount count_directories(std::span<const std::uint8_t> input, const decode::Directory& first,
                                               std::uint32_t first_offset);

// ExtraSamples 1 associated, 2 unassociated, otherwise none.
[[nodiscard]] std::optional<types::TransparencyKind> alpha_kind(const decode::Directory& dir) noexcept;

[[nodiscard]] Result<types::ImageInfo> inspect(std::span<const std::uint8_t> input);

// Bytes of the file that are not strip or tile data, up to the end of its last directory or
// block: the TIFF measure of the metadata-byte limit.
[[nodiscard]] Result<std::uint64_t> metadata_bytes(std::span<const std::uint8_t> input);

}  // namespace tarnwick::codecs::tiff::inspect
