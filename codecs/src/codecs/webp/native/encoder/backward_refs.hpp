#pragma once
// Entropy estimates of the lossless encoder in fixed point (units of 2^-23 bit), the colour-cache
// filler and the mapping of pixel distances to distance codes.

#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/webp/native/encoder/mod.hpp"

namespace tarnwick::codecs::webp::native::encoder::backward_refs {

// One element of a token stream: a literal pixel (ARGB), a copy of `length` pixels from
// `distance` pixels back (a plain pixel distance), or a colour-cache slot.
struct StreamToken {
    enum class Kind : std::uint8_t { Literal = 0, Copy = 1, CacheIndex = 2 };
    // 16 bytes: token streams are as long as the image, and several are alive at once. A copy
    // reaches at most 2^28 pixels back (16384 x 16384) and is at most 4095 long; a cache has at
    // most 2^11 slots.
    Kind kind = Kind::Literal;
    std::uint32_t argb = 0;      // Literal
    std::uint32_t distance = 0;  // Copy
    std::uint16_t length = 0;    // Copy
    std::uint16_t slot = 0;      // CacheIndex

    [[nodiscard]] static StreamToken literal(std::uint32_t argb) noexcept { return {Kind::Literal, argb, 0, 0, 0}; }
    [[nodiscard]] static StreamToken copy(std::uint64_t distance, std::uint64_t length) noexcept {
        return {Kind::Copy, 0, static_cast<std::uint32_t>(distance), static_cast<std::uint16_t>(length), 0};
    }
    [[nodiscard]] static StreamToken cache_index(std::uint64_t slot) noexcept {
        return {Kind::CacheIndex, 0, 0, 0, static_cast<std::uint16_t>(slot)};
    }
    [[nodiscard]] std::uint64_t pixels() const noexcept { return kind == Kind::Copy ? length : 1; }
    bool operator==(const StreamToken&) const = default;
};

// The colour-cache slot of an ARGB pixel.
[[nodiscard]] inline std::uint32_t cache_slot(std::uint32_t argb, unsigned bits) noexcept {
    return (0x1E35A7BDu * argb) >> (32 - bits);
}

namespace detail {
// fixed_slog2 of 0..255, filled at load time (nothing calls it from a static initialiser).
extern const std::array<std::uint64_t, 256> SLOG_SMALL;
[[nodiscard]] std::uint64_t fixed_slog2_large(std::uint32_t v) noexcept;
}  // namespace detail

// v * log2(v) and log2(v) in units of 2^-23, from double-precision log2 and log. Small counts
// inline: the entropy walks call it once per run of equal counts.
[[nodiscard]] inline std::uint64_t fixed_slog2(std::uint32_t v) noexcept {
    return v < 256 ? detail::SLOG_SMALL[v] : detail::fixed_slog2_large(v);
}
[[nodiscard]] std::uint32_t fixed_log2(std::uint32_t v) noexcept;

// Prefix coding of a value v >= 1 (lengths, distances, distance codes).
struct PrefixCode {
    std::uint32_t code = 0;
    std::uint32_t extra_bits = 0;
    std::uint32_t extra_value = 0;
};
// Inline: every token of every parse and histogram takes one or two.
[[nodiscard]] inline PrefixCode prefix_encode(std::uint32_t v) noexcept {
    if (v <= 4) return {v - 1, 0, 0};
    const std::uint32_t d = v - 1;
    const auto h = static_cast<std::uint32_t>(std::bit_width(d)) - 1;
    const std::uint32_t second = (d >> (h - 1)) & 1;
    const std::uint32_t extra_bits = h - 1;
    return {2 * h + second, extra_bits, d & ((1u << extra_bits) - 1)};
}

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

// The estimated size of a stream coded with a cache of cache_bits: the five populations plus
// the extra bits of lengths and distances (distances counted as plain pixel distances).
[[nodiscard]] EncodeResult<std::uint64_t> estimated_bits_with_checkpoint(std::span<const StreamToken> tokens,
                                                                         unsigned cache_bits,
                                                                         const error::WorkToken* token);

struct CacheChoice {
    std::vector<StreamToken> tokens;
    unsigned cache_bits = 0;
    std::uint64_t estimate = 0;
};

// Tries cache sizes 0..cache_bits_max (0 only for sub-images) and keeps the stream whose
// literal, red, blue and alpha populations score lowest; the smallest size wins a tie. Without a
// token and with keep_tokens false only the size and the estimate are returned: with_cache makes
// the stream when it is wanted.
[[nodiscard]] EncodeResult<CacheChoice> choose_color_cache(std::span<const StreamToken> tokens, bool main_image,
                                                           unsigned cache_bits_max, std::span<const std::uint32_t> argb,
                                                           const error::WorkToken* token, bool keep_tokens = true);
// The stream with literals found in a cache of 2^cache_bits slots (none for 0) replaced by slots.
void with_cache(std::span<const StreamToken> tokens, unsigned cache_bits, std::span<const std::uint32_t> argb,
                std::vector<StreamToken>& out);

}  // namespace tarnwick::codecs::webp::native::encoder::backward_refs
