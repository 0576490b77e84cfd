#pragma once
// Progressive (SOF2) reconstruction: every scan accumulates quantised coefficients for the whole
// image (DC first and refinement, AC first with end-of-band runs, AC refinement with correction
// bits), then each block is dequantised and transformed into the planes of the general path.
// Files without any AC scan go through DC block smoothing first.
// See also: decode.hpp (planes and output assembly), huffman.hpp, idct.hpp.

#include <cstdint>
#include <span>

#include "codecs/error.hpp"
#include "codecs/jpeg/decode/parser.hpp"
#include "tarnwick_result.hpp"
#include "types.hpp"

namespace tarnwick::codecs::jpeg::decode::progressive {

// L8, Rgb8 or Cmyk8 (inverted only when an Adobe APP14 segment is present). The pixel limit and
// the sampling layout are checked before the coefficient storage is allocated.
[[nodiscard]] Result<types::DecodedImage> progressive_reconstruct(const parser::JpegInfo& info,
                                                                  std::span<const std::uint8_t> data,
                                                                  const error::WorkToken* token);

// AC refinement finds the non-zero coefficients a run passes from one mask of the block and reads
// their correction bits up to 24 at once (Bulk), or tests each coefficient and reads one bit at a
// time (Plain). Same results; forced by tests. Returns the reader now in use.
enum class RefineKernel : std::uint8_t { Plain = 0, Bulk = 1 };
RefineKernel force_refine_kernel(RefineKernel kernel) noexcept;

}  // namespace tarnwick::codecs::jpeg::decode::progressive
