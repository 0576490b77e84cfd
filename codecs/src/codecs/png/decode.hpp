#pragma once
// PNG and APNG decoder: the chunk walk, its diagnostics, and the image data to pixels.
// An APNG decodes to its default image.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "codecs.hpp"
#include "codecs/error.hpp"
#include "tarnwick_result.hpp"
#include "types.hpp"
#include "decode_policy.hpp"

namespace tarnwick::codecs::png::decode {

inline constexpr std::array<std::uint8_t, 8> SIGNATURE = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

using ChunkType = std::array<std::uint8_t, 4>;
[[nodiscard]] constexpr ChunkType chunk_type(const char (&s)[5]) {
    return {static_cast<std::uint8_t>(s[0]), static_cast<std::uint8_t>(s[1]), static_cast<std::uint8_t>(s[2]),
            static_cast<std::uint8_t>(s[3])};
}

struct Chunk {
    std::span<const std::uint8_t> data;
    std::uint64_t offset = 0;  // of the length field
    ChunkType type{};
    bool crc_ok = true;
};

// Yields chunks from an offset; after its first error it yields nothing.
class Chunks {
public:
    Chunks(std::span<const std::uint8_t> input, std::size_t offset, bool strict) noexcept
        : input_(input), offset_(offset), strict_(strict) {}

    // A chunk, nothing at the end of the input, or the error (wrapped in At "png_chunk").
    [[nodiscard]] Result<std::optional<Chunk>> next();
    [[nodiscard]] std::size_t offset() const noexcept { return offset_; }
    [[nodiscard]] bool seen_image_data() const noexcept { return seen_image_data_; }

private:
    [[nodiscard]] Result<std::optional<Chunk>> read();

    std::span<const std::uint8_t> input_;
    std::size_t offset_;
    bool strict_;
    bool done_ = false;
    bool seen_image_data_ = false;
};

struct Ihdr {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t bit_depth = 0;
    std::uint8_t color_type = 0;
    std::uint8_t interlace = 0;
    std::uint8_t channels = 0;
    types::ColorType code = types::ColorType::L8;
};

// The five fields of an IHDR payload as stored (the caller has checked its 13-byte length);
// validation differs between inspection and decoding, so it stays with each.
struct IhdrFields {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t bit_depth = 0;
    std::uint8_t color_type = 0;
    std::uint8_t compression = 0;
    std::uint8_t filter = 0;
    std::uint8_t interlace = 0;
};
[[nodiscard]] Result<IhdrFields> read_ihdr_fields(std::span<const std::uint8_t> data);

// The leading fields of an fcTL payload: sequence number and frame rectangle.
struct FrameControlFields {
    std::uint32_t sequence = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
};
[[nodiscard]] Result<FrameControlFields> read_frame_control_fields(std::span<const std::uint8_t> data);

// Channel count and colour type code of a colour type and depth, absent for invalid pairs.
[[nodiscard]] std::optional<std::pair<std::uint8_t, types::ColorType>> ihdr_layout(std::uint8_t color_type,
                                                                                   std::uint8_t bit_depth);

[[nodiscard]] Result<DecodeOutcome> decode(std::span<const std::uint8_t> input, const error::WorkToken* token);

[[nodiscard]] Status parse_frame_control(std::span<const std::uint8_t> data, std::uint32_t canvas_width,
                                         std::uint32_t canvas_height, std::uint32_t& next_sequence);

// For zTXt, iCCP and iTXt: whether the chunk's compressed payload inflates (keep) or was
// recorded as a dropped chunk; a non-zero zTXt/iCCP method is an error.
[[nodiscard]] Result<bool> record_invalid_compressed_metadata(const Chunk& chunk,
                                                              std::vector<types::DecodeDiagnostic>& diagnostics);

void retain_color_chunk(const ChunkType& type, std::span<const std::uint8_t> data, types::SourceColor& color,
                        std::vector<types::MetadataBlock>& metadata);

struct PaletteFacts {
    std::optional<std::span<const std::uint8_t>> plte;
    std::uint64_t plte_offset = 0;
    std::optional<std::span<const std::uint8_t>> trns;
    std::uint64_t trns_offset = 0;
    std::optional<std::uint64_t> first_idat;
};
void record_palette_shape_diagnostics(const Ihdr& ihdr, const PaletteFacts& facts,
                                      std::vector<types::DecodeDiagnostic>& diagnostics);
void record_oversized_scanline_diagnostic(std::optional<std::uint64_t> first_idat,
                                          std::vector<types::DecodeDiagnostic>& diagnostics);

// The pixels of the concatenated image data and whether the stream held more than needed.
// `data` is the zlib stream in the pieces the file holds it in.
[[nodiscard]] Result<std::pair<types::DecodedImage, bool>> decode_image_data_with_status(
    const Ihdr& ihdr, std::span<const std::span<const std::uint8_t>> data,
    std::optional<std::span<const std::uint8_t>> plte,
    std::span<const std::uint8_t> trns, const error::WorkToken* token);

// Image data is inflated and turned into pixels in pieces of about this many bytes.
inline constexpr std::size_t IMAGE_DATA_PIECE = 256 * 1024;
// The same as decode_image_data_with_status with pieces of about `piece` bytes.
[[nodiscard]] Result<std::pair<types::DecodedImage, bool>> decode_image_data_in_pieces(
    const Ihdr& ihdr, std::span<const std::span<const std::uint8_t>> data,
    std::optional<std::span<const std::uint8_t>> plte,
    std::span<const std::uint8_t> trns, std::size_t piece, const error::WorkToken* token);

// Pixels from image data already inflated and split into the given pieces anywhere; the
// same errors as decoding it from the stream, less the stream's own.
[[nodiscard]] Result<types::DecodedImage> decode_inflated_pieces(const Ihdr& ihdr,
                                                                 std::span<const std::span<const std::uint8_t>> pieces,
                                                                 const error::WorkToken* token);

struct Pass {
    std::uint32_t x_start, y_start, x_step, y_step;
    std::uint32_t columns, rows;
};
// The seven Adam7 passes of an image, or the one pass of a plain image; empty passes included.
[[nodiscard]] std::vector<Pass> passes(std::uint32_t width, std::uint32_t height, bool interlaced);
[[nodiscard]] std::uint64_t row_bytes(std::uint32_t columns, std::uint32_t bits_per_pixel) noexcept;

// Undoes filter `filter` (0..4) of one row of `n` bytes from `src` into `dst` (which may be
// `src`), given the unfiltered row above (null for a pass's first row) and the filter unit.
void unfilter_row(std::uint8_t filter, const std::uint8_t* src, std::uint8_t* dst, const std::uint8_t* up,
                  std::size_t n, std::size_t unit) noexcept;

// Reverses the filters of one pass in place: `data` at `pos` holds rows of one filter byte and
// row bytes; afterwards each row's bytes are unfiltered (the filter bytes are left as they were).
[[nodiscard]] Status unfilter_rows(std::span<std::uint8_t> data, std::size_t& pos, std::uint32_t columns,
                                   std::uint32_t rows, std::uint8_t channels, std::uint8_t bit_depth,
                                   const error::WorkToken* token);

}  // namespace tarnwick::codecs::png::decode
