#pragma once
// Baseline reconstruction: MCU geometry, dequantisation tables, restart segments, and the general
// path that decodes every block into whole component planes, then crops, upsamples and converts.
// See also: parser.hpp (the JpegInfo it reads), huffman.hpp, idct.hpp, upsample.hpp,
// ycc_kernels.hpp; ../../../codecs.cpp (the dispatcher that calls it).

#include <cstdint>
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

// A sequential frame into L8 (one component), Rgb8 (three, always from YCbCr) or Cmyk8 (four,
// always inverted). The image's pixel count passes the decode policy's limit before anything is
// allocated.
[[nodiscard]] Result<types::DecodedImage> reconstruct_image(const parser::JpegInfo& info,
                                                            std::span<const std::uint8_t> data,
                                                            const error::WorkToken* token);

}  // namespace tarnwick::codecs::jpeg::decode::implementation
