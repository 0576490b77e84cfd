#pragma once
// What the BMP decoder and the BMP inspector share: the accepted compressions, the gray
// palette rule and the limits on decoded size.

#include <cstdint>
#include <span>

#include "tarnwick_result.hpp"
#include "decode_policy.hpp"

namespace tarnwick::codecs::bmp {

inline constexpr std::uint32_t MAX_SIDE = 16384;

// Compressions 0 to 3 pass (bar the OS/2 Huffman case); the rest are refused by name.
[[nodiscard]] Status validate_compression(std::uint64_t input_len, std::uint32_t header_size, std::uint16_t bit_count,
                                          std::uint32_t compression);

// Palette entries as (red, green, blue) triples.
struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

// Exactly black then white for two entries, otherwise entry i is (i, i, i).
[[nodiscard]] bool is_gray_palette(std::span<const Rgb> palette) noexcept;

}  // namespace tarnwick::codecs::bmp
