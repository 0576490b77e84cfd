#pragma once
// Entropy estimates of the lossless encoder in fixed point (units of 2^-23 bit), the colour-cache
// filler and the mapping of pixel distances to distance codes.

#include <cstdint>
#include <span>

#include "codecs/webp/native/encoder/mod.hpp"

namespace tarnwick::codecs::webp::native::encoder::backward_refs {

// v * log2(v) and log2(v) in units of 2^-23, from double-precision log2 and log.
[[nodiscard]] std::uint64_t fixed_slog2(std::uint32_t v) noexcept;
[[nodiscard]] std::uint32_t fixed_log2(std::uint32_t v) noexcept;

// Prefix coding of a value v >= 1 (lengths, distances, distance codes).
struct PrefixCode {
    std::uint32_t code = 0;
    std::uint32_t extra_bits = 0;
    std::uint32_t extra_value = 0;
};
[[nodiscard]] PrefixCode prefix_encode(std::uint32_t v) noexcept;

[[nodiscard]] std::uint64_t population_estimate_fixed(std::span<const std::uint32_t> counts) noexcept;
[[nodiscard]] EncodeResult<std::uint64_t> population_estimate_fixed_with_checkpoint(std::span<const std::uint32_t> counts,
                                                                                    const error::WorkToken* token);
void population_cost_in_place(std::span<std::uint32_t> counts) noexcept;
[[nodiscard]] EncodeResult<void> population_cost_in_place_with_checkpoint(std::span<std::uint32_t> counts,
                                                                          const error::WorkToken* token);

// The distance code (1..120) of a pixel distance, or distance + 120.
[[nodiscard]] std::uint64_t plane_code(std::uint32_t width, std::uint64_t distance) noexcept;

// Writes argb[start, start + length) into the cache of 2^bits slots; nothing when bits is 0.
[[nodiscard]] EncodeResult<void> populate_cache(std::span<const std::uint32_t> argb, std::size_t start,
                                                std::size_t length, unsigned bits, std::span<std::uint32_t> cache,
                                                const error::WorkToken* token);

}  // namespace tarnwick::codecs::webp::native::encoder::backward_refs
