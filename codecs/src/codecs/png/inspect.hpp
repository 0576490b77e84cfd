#pragma once
// PNG header inspection: size, mode, palette and APNG frame count from the chunks before IDAT.

#include <cstdint>
#include <span>

#include "tarnwick_result.hpp"
#include "types.hpp"

namespace tarnwick::codecs::png::inspect {

struct ChunkRef {
    std::span<const std::uint8_t> data;
    std::uint32_t length = 0;
    std::array<std::uint8_t, 4> type{};
    std::size_t next = 0;
};

[[nodiscard]] Result<types::ImageInfo> inspect(std::span<const std::uint8_t> input);
// Reads the chunk at `position`; the CRC of every chunk but IDAT must match.
[[nodiscard]] Result<ChunkRef> read_chunk(std::span<const std::uint8_t> input, std::size_t position);
[[nodiscard]] Result<types::ImageMode> png_mode(std::uint8_t color_type, std::uint8_t bit_depth);
[[nodiscard]] Status consume_sequence(std::uint32_t sequence, std::uint32_t& expected);

}  // namespace tarnwick::codecs::png::inspect
