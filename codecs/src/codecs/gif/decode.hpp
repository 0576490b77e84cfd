#pragma once
// GIF decoder: walks the whole block stream, decodes and checks every frame, and returns the
// first image placed on the canvas inspection reports (the screen grown to hold every frame) with the file's extensions as metadata and opaque blocks.
// Later frames are checked without keeping their pixels, so memory stays at one frame and the
// work stays linear in the input.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codecs.hpp"
#include "codecs/error.hpp"
#include "codecs/gif/inspect.hpp"
#include "decode_policy.hpp"
#include "tarnwick_result.hpp"
#include "types.hpp"

namespace tarnwick::codecs::gif::decode {

using Input = inspect::Input;
using inspect::GraphicControl;
using inspect::read_graphic_control;

inline constexpr std::size_t LZW_TABLE_SIZE = 4096;

struct DecodedFrameImage {
    types::DecodedImage image;
    std::uint16_t left = 0;
    std::uint16_t top = 0;
    std::uint8_t interlace = 0;
};

// The stream walk; `budget` is charged for every frame after the first.
[[nodiscard]] Result<DecodeOutcome> decode_sequence(std::span<const std::uint8_t> input,
                                                    decode_policy::SequenceDecodeBudget& budget,
                                                    const error::WorkToken* token);

// The dispatcher's entry: an unlimited sequence budget, one checkpoint, then the walk.
[[nodiscard]] Result<DecodeOutcome> decode(std::span<const std::uint8_t> input, const error::WorkToken* token);

// Called just after the 0x2C separator.
[[nodiscard]] Result<DecodedFrameImage> decode_image(Input& in, const std::optional<types::Bytes>& global_table,
                                                     bool transparent, std::uint8_t transparent_index,
                                                     decode_policy::SequenceDecodeBudget* budget,
                                                     const error::WorkToken* token);

// Exactly `expected` index bytes from LZW data with minimum code size 2..8.
[[nodiscard]] Result<types::Bytes> decode_lzw(std::span<const std::uint8_t> data, std::uint8_t min_code_size,
                                              std::uint64_t expected);
[[nodiscard]] Result<types::Bytes> decode_lzw_with_token(std::span<const std::uint8_t> data,
                                                         std::uint8_t min_code_size, std::uint64_t expected,
                                                         const error::WorkToken* token);
// The same checks without an output buffer: the stream must fill `expected` bytes exactly as
// decode_lzw would, in time linear in the data and with no allocation.
[[nodiscard]] Status check_lzw(std::span<const std::uint8_t> data, std::uint8_t min_code_size, std::uint64_t expected,
                               const error::WorkToken* token);

// Rows of an interlaced w x h index image back in display order.
[[nodiscard]] types::Bytes deinterlace(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                       std::uint32_t height);

}  // namespace tarnwick::codecs::gif::decode
