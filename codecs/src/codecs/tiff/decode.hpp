#pragma once
// TIFF decoder: the first image directory of a classic TIFF, in strips or tiles, to one still.
// Later directories are only counted by inspection.

#include <cstdint>
#include <span>
#include <utility>

#include "codecs.hpp"
#include "codecs/error.hpp"
#include "codecs/tiff/ifd.hpp"
#include "codecs/tiff/strips.hpp"
#include "tarnwick_result.hpp"
#include "types.hpp"

namespace tarnwick::codecs::tiff::decode {

// The decoded image and the input length up to the end of the first directory.
[[nodiscard]] Result<std::pair<types::DecodedImage, std::uint64_t>> decode_ifd(std::span<const std::uint8_t> input,
                                                                             const error::WorkToken* token);

// Dispatcher entry: one checkpoint, then decode_ifd; no diagnostics.
[[nodiscard]] Result<DecodeOutcome> decode(std::span<const std::uint8_t> input, const error::WorkToken* token);

}  // namespace tarnwick::codecs::tiff::decode
