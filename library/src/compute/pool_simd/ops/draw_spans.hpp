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

// The writer of one ink's spans on pixels of `channels` bytes (1 to 4). The packed ink's
// bytes 0 to 3 are taken least significant first: byte 0 for one channel, bytes 0 and 3
// for two, bytes 0 to channels - 1 otherwise. With `blend`, three-channel pixels are
// mixed toward ink bytes 0 to 2 by ink byte 3: ((255 - a) d + a s + 127) / 255.
// Its pattern and kernel are chosen once, so a shape's many spans cost only their bytes;
// the CPU level in force at construction picks the kernel.
class SpanInk {
public:
    SpanInk() noexcept : SpanInk(1, 0, false) {}
    SpanInk(unsigned channels, std::uint32_t ink, bool blend) noexcept;
    // Writes n pixels at p.
    void write(std::uint8_t* p, std::size_t n) const noexcept;

    using Kernel = void (*)(std::uint8_t*, std::size_t, const std::uint8_t*, std::uint8_t) noexcept;

private:
    // Whole pixels of every channel count: 48 bytes, then the same again for the kernels'
    // loads that start past its first byte.
    alignas(16) std::uint8_t pattern_[96] = {};
    Kernel kernel_ = nullptr;
    unsigned channels_ = 1;
    std::uint8_t alpha_ = 0;
    bool blend_ = false;
    bool inert_ = false;  // a blend by alpha 0 changes nothing
};

}  // namespace zarvel::compute::pool_simd::ops
