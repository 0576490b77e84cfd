/*
 * Maps interleaved bytes through one to four 256-entry tables, the table picked by a byte's
 * position modulo the band count. ByteLut's constructor copies the tables and notes whether they
 * are all equal; run then takes the AVX2 shuffles if they are and the CPU has them, and else the
 * eight-byte loop built for its band count. The two functions at the end split a buffer into
 * ranges and hand run each range's phase, so a range that starts inside a pixel still meets the
 * right tables.
 */
#include "compute/pool_cpu/ops/byte_lut.hpp"

#include <algorithm>
#include <cstring>

#include <immintrin.h>

#include "compute/cpu_features.hpp"
#include "compute/prefetch.hpp"
#include "compute/pool_cpu/huge_pages.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/pool_cpu/stream_store.hpp"

namespace zarvel::compute::pool_cpu::ops {

namespace {

using u8 = std::uint8_t;

// Eight bytes a step, byte k of a period of 8 x B bytes through table p[k mod B]: the
// pattern is fixed at compile time, so the B table pointers stay in registers.
template <std::size_t B>
void lut_bands(const u8* src, u8* dst, std::size_t n, const u8* const (&p)[B]) noexcept {
    // With B = 3 a block is 24 bytes: three whole words and eight whole pixels, so byte k of word
    // w meets the same table in each block.
    constexpr std::size_t P = 8 * B;
    std::size_t i = 0;
    for (; i + P <= n; i += P) {
#pragma GCC unroll 4
        for (std::size_t w = 0; w < B; ++w) {
            std::uint64_t v;
            // The whole word is loaded before its result is stored, which lets dst be src.
            std::memcpy(&v, src + i + 8 * w, 8);
            std::uint64_t r = 0;
#pragma GCC unroll 8
            for (std::size_t k = 0; k < 8; ++k) r |= std::uint64_t{p[(8 * w + k) % B][(v >> (8 * k)) & 255]} << (8 * k);
            std::memcpy(dst + i + 8 * w, &r, 8);
        }
    }
    // i is a multiple of P, and so of B, when this tail begins; k can therefore restart at band 0.
    for (std::size_t k = 0; i < n; ++i, ++k) dst[i] = p[k % B][src[i]];
}

// One table: sixteen 16-entry shuffles on the low nibble, narrowed to one by the four high
// bits in turn (bit 4 first), each blend keyed on that bit moved to the byte's top. Depth
// first, so that few partial results are live at once.
struct Keys {
    // A blend reads just the top bit of each key byte, so the other bits of m4 to m7 may hold
    // anything.
    __m256i lo, m4, m5, m6, m7;
};

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i pick2(const __m256i* t, const Keys& k) noexcept {
    return _mm256_blendv_epi8(_mm256_shuffle_epi8(t[0], k.lo), _mm256_shuffle_epi8(t[1], k.lo), k.m4);
}
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i pick4(const __m256i* t, const Keys& k) noexcept {
    return _mm256_blendv_epi8(pick2(t, k), pick2(t + 2, k), k.m5);
}
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i pick8(const __m256i* t, const Keys& k) noexcept {
    return _mm256_blendv_epi8(pick4(t, k), pick4(t + 4, k), k.m6);
}

[[gnu::target("avx2")]] void lut_avx2(const u8* src, u8* dst, std::size_t n, const u8* table) noexcept {
    __m256i t[16];
    // t[k] holds entries 16k to 16k + 15 twice, because the shuffle indexes each 128-bit half
    // separately.
    for (int k = 0; k < 16; ++k) {
        t[k] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16 * k)));
    }
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        prefetch_ahead(src + i);
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        // The shifts are 16 bits wide and carry bits between neighbouring bytes, but those land
        // below the top bit and are ignored. Byte 0x9A has low nibble 10 and bits 4 and 7 set, so
        // the blends end at t[9], entry 10, which is table[154].
        const Keys k{_mm256_and_si256(x, nibble), _mm256_slli_epi16(x, 3), _mm256_slli_epi16(x, 2),
                     _mm256_slli_epi16(x, 1), x};
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_blendv_epi8(pick8(t, k), pick8(t + 8, k), k.m7));
    }
    for (; i < n; ++i) dst[i] = table[src[i]];
}

}  // namespace

ByteLut::ByteLut(std::span<const std::uint8_t> tables, std::size_t bands) noexcept
    : bands_(std::clamp<std::size_t>(bands, 1, 4)), avx2_(cpu_features::has_avx2_fma()) {
    // Bands that `tables` does not cover keep the zeros the array starts with.
    const std::size_t have = std::min(tables.size() / 256, bands_);
    for (std::size_t b = 0; b < have; ++b) std::copy_n(tables.data() + b * 256, 256, tables_.data() + b * 256);
    for (std::size_t b = 1; b < bands_; ++b) {
        single_ = single_ && std::equal(tables_.begin(), tables_.begin() + 256, tables_.begin() + b * 256);
    }
}

void ByteLut::run(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, std::size_t phase) const noexcept {
    if (single_ && avx2_) return lut_avx2(src, dst, n, tables_.data());
    const u8* const t = tables_.data();
    // Turns the table order by the phase: with 3 bands and phase 2, byte 0 uses band 2's table and
    // byte 1 band 0's.
    const auto at = [&](std::size_t k) { return t + (phase + k) % bands_ * 256; };
    if (single_) {
        const u8* const p[1] = {t};
        return lut_bands<1>(src, dst, n, p);
    }
    switch (bands_) {
        case 2: {
            const u8* const p[2] = {at(0), at(1)};
            return lut_bands<2>(src, dst, n, p);
        }
        case 3: {
            const u8* const p[3] = {at(0), at(1), at(2)};
            return lut_bands<3>(src, dst, n, p);
        }
        default: {
            const u8* const p[4] = {at(0), at(1), at(2), at(3)};
            return lut_bands<4>(src, dst, n, p);
        }
    }
}

void run_byte_lut_rows(const ByteLut& lut, const std::uint8_t* src, std::uint8_t* dst, std::size_t row_bytes,
                       std::size_t rows, bool parallel) {
    const std::size_t bands = lut.bands();
    const bool stream = stream_worthwhile(2 * row_bytes * rows);
    const auto run = [&](std::size_t y0, std::size_t y1) {
        const std::size_t from = y0 * row_bytes;
        const u8* s = src + from;
        u8* d = dst + from;
        const std::size_t n = (y1 - y0) * row_bytes;
        if (!stream) return lut.run(s, d, n, 0);
        stream_produce(d, n, [&](u8* piece, std::size_t off, std::size_t len) {
            // A streamed piece may begin inside a pixel: at offset 64 with 3 bands it starts at
            // phase 1.
            lut.run(s + off, piece, len, off % bands);
        });
    };
    if (parallel) parallel_for(rows, 1, run);
    else run(0, rows);
}

std::vector<std::uint8_t> byte_lut_bytes(const ByteLut& lut, std::span<const std::uint8_t> src) {
    // Pieces hold whole periods of the bands, so each starts at phase 0.
    return huge_written_bytes(src.size(), lut.bands(), [&](u8* piece, std::size_t off, std::size_t len) {
        lut.run(src.data() + off, piece, len, 0);
    });
}

}  // namespace zarvel::compute::pool_cpu::ops
