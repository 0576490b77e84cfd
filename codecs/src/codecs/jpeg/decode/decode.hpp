#pragma once
// Baseline reconstruction: MCU geometry, dequantisation tables, restart segments, the fused
// one-pass decoders for common layouts (fused.cpp) and the general path that decodes every block
// into whole component planes, then crops, upsamples and converts (decode.cpp).
// See also: parser.hpp (the JpegInfo it reads), huffman.hpp, idct.hpp, upsample.hpp,
// ycc_kernels.hpp; ../../../codecs.cpp (the dispatcher that calls it).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/jpeg/decode/parser.hpp"
#include "tarnwick_result.hpp"
#include "types.hpp"

namespace tarnwick::codecs::jpeg::decode::implementation {

struct EntropySegments {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> segments;  // [start, end) byte ranges
    std::uint64_t eoi = 0;  // offset of an EOI inside the range, 0 when none
};

// The restart segments of start..end; empty when a marker other than RSTn, EOI or stuffing
// lies inside the range.
[[nodiscard]] EntropySegments extract_entropy_segments(std::span<const std::uint8_t> data, std::uint64_t start,
                                                       std::uint64_t end);

using DequantTable = std::array<std::int32_t, 64>;  // natural order, 0..65535
using Segments = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// What every baseline decoder is handed: the MCU grid, one dequantisation table per frame
// component, the entropy segments.
struct BaselinePlan {
    std::uint32_t mcus_per_row = 0;
    std::uint32_t mcu_rows = 0;
    std::vector<DequantTable> dequant;
    EntropySegments segments;
};

// The checks and preparation that precede every decoder (pixel limit, sampling layout, tables,
// segments); no checkpoint.
[[nodiscard]] Result<BaselinePlan> prepare_baseline(const parser::JpegInfo& info, std::span<const std::uint8_t> data);

// A fused decoder's answer: the image, an error (final), or none (not applicable: its layout
// test failed or its data ran short; nothing of it survives and the next decoder starts over).
using FusedOutcome = Result<std::optional<types::DecodedImage>>;

#define TW_JPEG_FUSED_DECODER(name)                                                                        \
    [[nodiscard]] FusedOutcome name(const parser::JpegInfo& info, const Segments& segments,                 \
                                    std::span<const std::uint8_t> data, const error::WorkToken* token,     \
                                    std::uint32_t mcus_per_row, std::uint32_t mcu_rows,                     \
                                    std::span<const DequantTable> dequant)
TW_JPEG_FUSED_DECODER(reconstruct_baseline_grayscale_direct_safe);
TW_JPEG_FUSED_DECODER(reconstruct_baseline_cmyk_direct_safe);  // admitted by the caller's test below
TW_JPEG_FUSED_DECODER(reconstruct_baseline_420_direct_safe);
TW_JPEG_FUSED_DECODER(reconstruct_baseline_422_direct_safe);
TW_JPEG_FUSED_DECODER(reconstruct_baseline_444_direct_safe);
#undef TW_JPEG_FUSED_DECODER

// The fused CMYK decoder's admission, made by reconstruct_image.
[[nodiscard]] bool baseline_cmyk_is_compatible(const parser::JpegInfo& info, std::size_t segment_count,
                                               std::size_t dequant_count) noexcept;

// Row filters of the fused decoders over the margin layout (column 0 a copy of the row's first
// sample, the columns after its last sample copies of it); they give the bytes of the whole-plane
// triangle filters. h2v1: the 2 * 8 * ceil(width / 8) outputs of chroma row `row`. h2v2: the two
// output rows of row `row` of `current` (above: row 7 of `previous` when row is 0; below: row 0 of
// `next` when row + 1 reaches valid_rows), the upper in out[0, split), the lower from split on.
// An internal bounds failure when a buffer is smaller than that.
[[nodiscard]] Status fancy_upsample_h2v1_row_safe(std::span<const std::uint8_t> rows, std::size_t width,
                                                  std::size_t stride, std::size_t row, std::span<std::uint8_t> out);
[[nodiscard]] Status fancy_upsample_h2v2_row_pair_safe(std::span<const std::uint8_t> previous,
                                                       std::span<const std::uint8_t> current,
                                                       std::span<const std::uint8_t> next, std::size_t width,
                                                       std::size_t stride, std::size_t row, std::size_t valid_rows,
                                                       std::size_t split, std::span<std::uint8_t> out);
// The 8-sample step: centre, above and below point at the left-neighbour column of each row.
void fancy_upsample_h2v2_eight_pair_safe(std::span<std::uint8_t, 32> out, const std::uint8_t* centre,
                                         const std::uint8_t* above, const std::uint8_t* below) noexcept;

// The component planes every whole-plane path fills: MCUs per row * 8 * h by MCU rows * 8 * v.
struct Geometry {
    std::uint32_t mcus_per_row = 0;  // <= 8192 (65535 / 8)
    std::uint32_t mcu_rows = 0;
    std::vector<std::size_t> plane_width;
    std::vector<std::size_t> plane_height;
};
[[nodiscard]] Geometry geometry_of(const parser::JpegInfo& info);
// Output assembly from filled planes (the layout check has passed): L8 crop; Rgb8 through crop,
// fancy upsampling and YCbCr conversion (2x1 and 2x2 chroma row by row through the fused row
// filters, rows on the pool); Cmyk8 by integer sampling ratios, inverted on request.
[[nodiscard]] Result<types::Bytes> output_gray(const parser::JpegInfo& info, const Geometry& g,
                                               const types::Bytes& plane);
[[nodiscard]] Result<types::Bytes> output_rgb(const parser::JpegInfo& info, const Geometry& g,
                                              const std::vector<types::Bytes>& planes);
[[nodiscard]] Result<types::Bytes> output_cmyk(const parser::JpegInfo& info, const Geometry& g,
                                               const std::vector<types::Bytes>& planes, bool invert);
// The pixel limit and the sampling layout, checked before any plane is allocated.
[[nodiscard]] Status check_decode_layout(const parser::JpegInfo& info);

// Which route reconstruct_image takes: the fused decoders first (the default), or the general
// path alone. A switch for tests, which compare the two byte for byte; returns the previous one.
enum class BaselineRoute : std::uint8_t { Fused = 0, General = 1 };
BaselineRoute force_baseline_route(BaselineRoute route) noexcept;

// A sequential frame into L8 (one component), Rgb8 (three, always from YCbCr) or Cmyk8 (four,
// always inverted). The image's pixel count passes the decode policy's limit before anything is
// allocated.
[[nodiscard]] Result<types::DecodedImage> reconstruct_image(const parser::JpegInfo& info,
                                                            std::span<const std::uint8_t> data,
                                                            const error::WorkToken* token);

}  // namespace tarnwick::codecs::jpeg::decode::implementation
