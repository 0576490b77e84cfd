#pragma once
// PNG encoder: one decoded image to a complete non-interlaced PNG file in memory.
// Each row gets the filter with the lowest sum-of-absolute-values score; the
// zlib writer is fed one filtered row at a time.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "capabilities.hpp"
#include "codecs/error.hpp"
#include "tarnwick_result.hpp"
#include "types.hpp"
#include "types/error.hpp"

namespace tarnwick::codecs::png::encode {

using capabilities::PngCompression;
using capabilities::PngEncodeOptions;

// An optional cap on the encoded file size (also meant for the BMP encoder).
struct EncodedOutputLimit {
    std::uint64_t maximum = 0;
    capabilities::CodecOperation operation = capabilities::CodecOperation::StillEncode;
};

enum class FilterType : std::uint8_t { None = 0, Sub = 1, Up = 2, Average = 3, Paeth = 4 };

inline constexpr std::string_view UNSUPPORTED_MODE_MESSAGE = "PNG cannot encode this image mode";
inline constexpr std::string_view OUTPUT_LENGTH_OVERFLOW_MESSAGE = "PNG output length overflows";
inline constexpr std::string_view DIMENSIONS_TOO_LARGE_MESSAGE = "PNG width and height must not exceed 2147483647";

// The whole file, or the error; nothing is returned on error.
[[nodiscard]] Result<std::vector<std::uint8_t>> encode(const types::DecodedImage& image,
                                                       const PngEncodeOptions& options);
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_with_token(const types::DecodedImage& image,
                                                                  const PngEncodeOptions& options,
                                                                  const error::WorkToken* token);

// Appends one PNG file to `out` and returns the number of bytes appended. On
// error `out` is left as it was. Rows are filtered in bands of BAND_ROWS (over
// the installed threads when there is no token); at level 6 each band goes
// straight into the compressor, which writes into `out`.
inline constexpr std::size_t BAND_ROWS = 64;
[[nodiscard]] Result<std::uint64_t> write_encoded(const types::DecodedImage& image, const PngEncodeOptions& options,
                                                  const error::WorkToken* token,
                                                  std::optional<EncodedOutputLimit> limit,
                                                  std::vector<std::uint8_t>& out);

namespace detail {
// write_encoded with the band height and the longest IDAT chunk chosen by the
// caller; every choice writes the same file but for the IDAT cuts.
[[nodiscard]] Result<std::uint64_t> write_encoded_in_bands(const types::DecodedImage& image,
                                                           const PngEncodeOptions& options,
                                                           const error::WorkToken* token,
                                                           std::optional<EncodedOutputLimit> limit,
                                                           std::vector<std::uint8_t>& out, std::size_t band_rows,
                                                           std::uint64_t max_idat);
}  // namespace detail

// The file size write_encoded produces around a zlib stream of zlib_len bytes.
[[nodiscard]] Result<std::uint64_t> png_output_len(const types::DecodedImage& image, const PngEncodeOptions& options,
                                                   std::uint64_t zlib_len);

// Sum over the row of |filtered byte as i8|, saturating. `previous` is absent
// for the first row; `unit` is the distance back to the left neighbour byte.
[[nodiscard]] Result<std::uint64_t> filter_score(std::span<const std::uint8_t> row,
                                                 std::optional<std::span<const std::uint8_t>> previous,
                                                 std::size_t unit, FilterType filter, const error::WorkToken* token);

// Writes the row under one filter into out (out.size() == row.size()).
[[nodiscard]] Status filter_row(std::span<const std::uint8_t> row,
                                std::optional<std::span<const std::uint8_t>> previous, std::size_t unit,
                                FilterType filter, std::span<std::uint8_t> out, const error::WorkToken* token);

// count + len, or the Dimensions error when the sum leaves u64.
[[nodiscard]] Result<std::uint64_t> add_chunk_len(std::uint64_t count, std::uint64_t len);

// One checkpoint, then appends the bytes and adds their length to count.
[[nodiscard]] Status emit(std::span<const std::uint8_t> bytes, const error::WorkToken* token,
                          std::vector<std::uint8_t>& out, std::uint64_t& count);

// Length, type, data and the CRC-32 over type and data.
[[nodiscard]] Status write_chunk(std::span<const std::uint8_t, 4> type, std::span<const std::uint8_t> data,
                                 const error::WorkToken* token, std::vector<std::uint8_t>& out,
                                 std::uint64_t& count);

// gAMA and sRGB go before the palette chunks, pHYs, tEXt and tIME after them.
enum class AncillaryGroup : std::uint8_t { BeforePalette = 0, AfterPalette = 1 };

// The requested chunks of one group, in file order.
[[nodiscard]] Status write_requested_ancillary_chunks(const PngEncodeOptions& options, AncillaryGroup group,
                                                      const error::WorkToken* token, std::vector<std::uint8_t>& out,
                                                      std::uint64_t& count);

// The zlib stream as IDAT chunks of at most 0xFFFFFFFF bytes each.
[[nodiscard]] Status write_idat_chunks(std::span<const std::uint8_t> stream, const error::WorkToken* token,
                                       std::vector<std::uint8_t>& out, std::uint64_t& count);

}  // namespace tarnwick::codecs::png::encode
