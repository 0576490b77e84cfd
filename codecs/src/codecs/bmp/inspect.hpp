#pragma once
// BMP header inspection: size, mode and palette from the headers, without the pixels and
// without the decoder's side limits.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codecs/bmp/bmp.hpp"
#include "tarnwick_result.hpp"
#include "types.hpp"

namespace tarnwick::codecs::bmp::inspect {

[[nodiscard]] Result<types::ImageInfo> inspect(std::span<const std::uint8_t> input);

// Field reads at a file offset; short input is NeedMore wrapped in "bmp_field" at the offset.
[[nodiscard]] Result<std::uint16_t> le_u16(std::span<const std::uint8_t> input, std::uint64_t offset);
[[nodiscard]] Result<std::uint32_t> le_u32(std::span<const std::uint8_t> input, std::uint64_t offset);
[[nodiscard]] Result<std::int32_t> le_i32(std::span<const std::uint8_t> input, std::uint64_t offset);

// Up to `count` whole entries from `start`, as many as the input holds.
[[nodiscard]] Result<std::vector<Rgb>> read_palette(std::span<const std::uint8_t> input, std::uint64_t start,
                                                    std::uint64_t count, unsigned entry_size);

// The alpha mask of a bit-field bitmap (absent when none is declared); checks the colour masks.
[[nodiscard]] Result<std::optional<std::uint32_t>> bitfield_alpha(std::span<const std::uint8_t> input,
                                                                  std::uint32_t header_size, std::uint16_t bit_count);

}  // namespace tarnwick::codecs::bmp::inspect
