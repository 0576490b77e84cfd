#pragma once
// TIFF encoder: a classic little-endian file with one IFD and the whole image
// in one strip, stored as is or compressed with LZW, Adobe Deflate or PackBits,
// optionally with horizontal differencing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codecs/error.hpp"
#include "tarnwick_result.hpp"
#include "types.hpp"

namespace tarnwick::codecs::tiff::encode {

// The compression option's values; anything else writes the pixels as they are.
inline constexpr std::uint8_t COMPRESS_NONE = 0;
inline constexpr std::uint8_t COMPRESS_LZW = 1;
inline constexpr std::uint8_t COMPRESS_DEFLATE = 2;
inline constexpr std::uint8_t COMPRESS_PACKBITS = 3;

// One page and what a writer of several pages would need to move it.
struct TiffPage {
    std::vector<std::uint8_t> bytes;
    // Positions of the value fields holding absolute offsets: the out-of-line
    // BitsPerSample array's (when there is one), then StripOffsets'.
    std::vector<std::size_t> offset_fields;
    std::size_t ifd_offset = 0;
    std::size_t next_ifd_field = 0;
};

struct Endian {
    static void push_u16(std::vector<std::uint8_t>& out, std::uint16_t v);
    static void push_u32(std::vector<std::uint8_t>& out, std::uint32_t v);
};

[[nodiscard]] Result<std::vector<std::uint8_t>> encode(const types::DecodedImage& image,
                                                       std::optional<bool> predictor, std::uint8_t compression);
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_with_token(const types::DecodedImage& image,
                                                                  std::optional<bool> predictor,
                                                                  std::uint8_t compression,
                                                                  const error::WorkToken* token);
[[nodiscard]] Result<TiffPage> encode_page_with_token(const types::DecodedImage& image, std::optional<bool> predictor,
                                                      std::uint8_t compression, const error::WorkToken* token);

// TIFF LZW: codes most significant bit first, 9 to 12 bits with the early
// width change, a clear code when the table fills or the ratio stops improving.
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_lzw(std::span<const std::uint8_t> data,
                                                           const error::WorkToken* token);
// PackBits, each row coded on its own.
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_packbits(std::span<const std::uint8_t> data,
                                                                std::size_t bytes_per_row,
                                                                const error::WorkToken* token);

// Tag, SHORT, count 1, the value and two zero bytes.
void write_short_entry(std::vector<std::uint8_t>& out, std::uint16_t tag, std::uint16_t value);
void write_entry(std::vector<std::uint8_t>& out, std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                 std::uint32_t value);

}  // namespace tarnwick::codecs::tiff::encode
