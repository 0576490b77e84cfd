#pragma once
// Bytes through 256-entry tables, one table per band of interleaved samples: the lookup
// shared by the point tables and the enhancers. One table for every band runs 32 bytes at
// a time under AVX2; several run eight bytes at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zarvel::compute::pool_cpu::ops {

class ByteLut {
public:
    // `tables` holds bands x 256 entries, band b's at [b * 256, b * 256 + 256); bands 1..4.
    ByteLut(std::span<const std::uint8_t> tables, std::size_t bands) noexcept;

    // dst[i] = table of band (phase + i) mod bands at src[i], for i < n; dst may be src.
    void run(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, std::size_t phase) const noexcept;

    [[nodiscard]] std::size_t bands() const noexcept { return bands_; }

private:
    std::array<std::uint8_t, 4 * 256> tables_{};
    std::size_t bands_ = 1;
    bool single_ = true;  // every band's table the same
    bool avx2_ = false;
};

// dst[0, n) = lut over src[0, n) (phase 0 at src[0]), over the pool from `parallel_rows`
// rows of `row_bytes` (a multiple of the bands) and past the caches when the result is
// far larger than they are. dst may be src.
void run_byte_lut_rows(const ByteLut& lut, const std::uint8_t* src, std::uint8_t* dst, std::size_t row_bytes,
                       std::size_t rows, bool parallel);

// A new buffer of `src` (phase 0 at src[0]) through lut, each result byte written once,
// pieces over the pool.
[[nodiscard]] std::vector<std::uint8_t> byte_lut_bytes(const ByteLut& lut, std::span<const std::uint8_t> src);

}  // namespace zarvel::compute::pool_cpu::ops
