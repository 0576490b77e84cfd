#pragma once
// Draw spans: pixels of one ink written along a row in the layout's own bytes. Both
// back ends draw through this writer: the CPU canvas and the SIMD drawing adapters.

#include <cstddef>
#include <cstdint>

namespace zarvel::compute::pool_simd::ops {

// The work of one span of `bytes` bytes: its whole 16-byte vector blocks and the bytes
// after them written one at a time; below 16 bytes, one masked block.
struct SpanCounts {
    std::uint64_t blocks = 0, tail = 0;
};
[[nodiscard]] constexpr SpanCounts draw_span_counts(std::size_t bytes) noexcept {
    if (bytes == 0) return {};
    if (bytes < 16) return {1, 0};
    return {bytes / 16, bytes % 16};
}

// Writes n pixels of `channels` bytes (1 to 4) at p from the packed ink, whose bytes
// 0 to 3 are taken least significant first: byte 0 for one channel, bytes 0 and 3 for
// two, bytes 0 to channels - 1 otherwise. With `blend`, three-channel pixels are mixed
// toward ink bytes 0 to 2 by ink byte 3: ((255 - a) d + a s + 127) / 255.
void draw_span(std::uint8_t* p, std::size_t n, unsigned channels, std::uint32_t ink, bool blend) noexcept;

}  // namespace zarvel::compute::pool_simd::ops
