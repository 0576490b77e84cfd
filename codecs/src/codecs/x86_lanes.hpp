#pragma once
// The x86 integer steps that vector kernels write once over a register width: SSE2 (128 bits) and
// AVX2 (256 bits, whose unpacks and packs work within each 128-bit half, so a pack undoes an
// unpack's order and a transpose runs on both halves at once). A template over them runs as AVX2
// when inlined into an AVX2 function. Only for builds with __SSE2__.
// See also: webp/native/loop_filter.cpp, webp/native/yuv.cpp.

#include <immintrin.h>

#include <cstdint>

namespace tarnwick::codecs::x86 {

struct Sse2 {
    using R = __m128i;
    static R load(const std::uint8_t* p) noexcept { return _mm_loadu_si128(reinterpret_cast<const R*>(p)); }
    static R zero() noexcept { return _mm_setzero_si128(); }
    static R set16(int v) noexcept { return _mm_set1_epi16(static_cast<short>(v)); }
    static R lo8(R a, R b) noexcept { return _mm_unpacklo_epi8(a, b); }
    static R hi8(R a, R b) noexcept { return _mm_unpackhi_epi8(a, b); }
    static R lo16(R a, R b) noexcept { return _mm_unpacklo_epi16(a, b); }
    static R hi16(R a, R b) noexcept { return _mm_unpackhi_epi16(a, b); }
    static R lo32(R a, R b) noexcept { return _mm_unpacklo_epi32(a, b); }
    static R hi32(R a, R b) noexcept { return _mm_unpackhi_epi32(a, b); }
    static R lo64(R a, R b) noexcept { return _mm_unpacklo_epi64(a, b); }
    static R hi64(R a, R b) noexcept { return _mm_unpackhi_epi64(a, b); }
    static R mulhi_u16(R a, R b) noexcept { return _mm_mulhi_epu16(a, b); }
    static R add16(R a, R b) noexcept { return _mm_add_epi16(a, b); }
    static R adds16(R a, R b) noexcept { return _mm_adds_epi16(a, b); }
    static R sub16(R a, R b) noexcept { return _mm_sub_epi16(a, b); }
    template <int N>
    static R sra16(R a) noexcept { return _mm_srai_epi16(a, N); }
    static R pack_u8(R a, R b) noexcept { return _mm_packus_epi16(a, b); }
};

struct Avx2 {
    using R = __m256i;
    [[gnu::target("avx2")]] static R load(const std::uint8_t* p) noexcept {
        return _mm256_loadu_si256(reinterpret_cast<const R*>(p));
    }
    [[gnu::target("avx2")]] static R zero() noexcept { return _mm256_setzero_si256(); }
    [[gnu::target("avx2")]] static R set16(int v) noexcept { return _mm256_set1_epi16(static_cast<short>(v)); }
    [[gnu::target("avx2")]] static R lo8(R a, R b) noexcept { return _mm256_unpacklo_epi8(a, b); }
    [[gnu::target("avx2")]] static R hi8(R a, R b) noexcept { return _mm256_unpackhi_epi8(a, b); }
    [[gnu::target("avx2")]] static R lo16(R a, R b) noexcept { return _mm256_unpacklo_epi16(a, b); }
    [[gnu::target("avx2")]] static R hi16(R a, R b) noexcept { return _mm256_unpackhi_epi16(a, b); }
    [[gnu::target("avx2")]] static R lo32(R a, R b) noexcept { return _mm256_unpacklo_epi32(a, b); }
    [[gnu::target("avx2")]] static R hi32(R a, R b) noexcept { return _mm256_unpackhi_epi32(a, b); }
    [[gnu::target("avx2")]] static R lo64(R a, R b) noexcept { return _mm256_unpacklo_epi64(a, b); }
    [[gnu::target("avx2")]] static R hi64(R a, R b) noexcept { return _mm256_unpackhi_epi64(a, b); }
    [[gnu::target("avx2")]] static R mulhi_u16(R a, R b) noexcept { return _mm256_mulhi_epu16(a, b); }
    [[gnu::target("avx2")]] static R add16(R a, R b) noexcept { return _mm256_add_epi16(a, b); }
    [[gnu::target("avx2")]] static R adds16(R a, R b) noexcept { return _mm256_adds_epi16(a, b); }
    [[gnu::target("avx2")]] static R sub16(R a, R b) noexcept { return _mm256_sub_epi16(a, b); }
    template <int N>
    [[gnu::target("avx2")]] static R sra16(R a) noexcept { return _mm256_srai_epi16(a, N); }
    [[gnu::target("avx2")]] static R pack_u8(R a, R b) noexcept { return _mm256_packus_epi16(a, b); }
};

}  // namespace tarnwick::codecs::x86
