// The accurate integer inverse DCT. One butterfly, written once over a lane type, runs as plain
// 32-bit integers (the reference), as 8-lane vectors for the baseline instruction set and as the
// same vectors compiled for AVX2; every lane performs the listed operations in the listed order,
// so all three give the same bytes. Blocks whose values stay small have exact passes: plain
// vector arithmetic, and with AVX2 the same linear forms on 16-bit multiply-adds.
// See also: idct.hpp, decode.cpp.

#include "codecs/jpeg/decode/idct.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

#include "codecs/cpu.hpp"
#include "codecs/lazy.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"  // 32-byte vectors stay inside this file's inlined code

namespace tarnwick::codecs::jpeg::decode::idct {

using error::CodecError;

namespace {

constexpr std::int32_t I32_MAX = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t I32_MIN = std::numeric_limits<std::int32_t>::min();

// --- plain lanes ---------------------------------------------------------------------------

[[gnu::always_inline]] inline std::int32_t add_sat(std::int32_t a, std::int32_t b) noexcept {
    std::int32_t r;
    if (__builtin_add_overflow(a, b, &r)) return a < 0 ? I32_MIN : I32_MAX;
    return r;
}
[[gnu::always_inline]] inline std::int32_t sub_sat(std::int32_t a, std::int32_t b) noexcept {
    std::int32_t r;
    if (__builtin_sub_overflow(a, b, &r)) return a < 0 ? I32_MIN : I32_MAX;
    return r;
}
[[gnu::always_inline]] inline std::int32_t mul_wrap(std::int32_t a, std::int32_t k) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(k));
}
[[gnu::always_inline]] inline std::int32_t shl13_wrap(std::int32_t a) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) << 13);
}

// --- vector lanes --------------------------------------------------------------------------

using V8 = std::int32_t __attribute__((vector_size(32)));
using U8 = std::uint32_t __attribute__((vector_size(32)));

[[gnu::always_inline]] inline V8 add_sat(V8 a, V8 b) noexcept {
    const V8 s = reinterpret_cast<V8>(reinterpret_cast<U8>(a) + reinterpret_cast<U8>(b));
    const V8 overflow = ((a ^ s) & (b ^ s)) >> 31;  // all ones where the signs of a and b flipped
    const V8 bound = (a >> 31) ^ I32_MAX;
    return (s & ~overflow) | (bound & overflow);
}
[[gnu::always_inline]] inline V8 sub_sat(V8 a, V8 b) noexcept {
    const V8 s = reinterpret_cast<V8>(reinterpret_cast<U8>(a) - reinterpret_cast<U8>(b));
    const V8 overflow = ((a ^ b) & (a ^ s)) >> 31;
    const V8 bound = (a >> 31) ^ I32_MAX;
    return (s & ~overflow) | (bound & overflow);
}
[[gnu::always_inline]] inline V8 mul_wrap(V8 a, std::int32_t k) noexcept {
    return reinterpret_cast<V8>(reinterpret_cast<U8>(a) * static_cast<std::uint32_t>(k));
}
[[gnu::always_inline]] inline V8 shl13_wrap(V8 a) noexcept {
    return reinterpret_cast<V8>(reinterpret_cast<U8>(a) << 13);
}

// --- plain vector lanes, for blocks no sum of which can leave 32 bits ------------------------

// Where no sum saturates and no product wraps, every operation is exact, so the plain vector
// arithmetic gives what the saturating one gives.
struct Exact {
    V8 v;
};
[[gnu::always_inline]] inline Exact add_sat(Exact a, Exact b) noexcept { return {a.v + b.v}; }
[[gnu::always_inline]] inline Exact sub_sat(Exact a, Exact b) noexcept { return {a.v - b.v}; }
[[gnu::always_inline]] inline Exact mul_wrap(Exact a, std::int32_t k) noexcept { return {a.v * k}; }
[[gnu::always_inline]] inline Exact shl13_wrap(Exact a) noexcept { return {a.v * 8192}; }

// The bound of every value of the butterfly per unit of its largest input: each operation adds
// or scales bounds, and every intermediate value feeds an output, so the outputs' bound covers all.
struct Bound {
    std::int64_t n;
};
constexpr Bound add_sat(Bound a, Bound b) noexcept { return {a.n + b.n}; }
constexpr Bound sub_sat(Bound a, Bound b) noexcept { return {a.n + b.n}; }
constexpr Bound mul_wrap(Bound a, std::int32_t k) noexcept { return {a.n * (k < 0 ? -std::int64_t{k} : k)}; }
constexpr Bound shl13_wrap(Bound a) noexcept { return {a.n * 8192}; }

// --- the butterfly -------------------------------------------------------------------------

template <class T>
[[gnu::always_inline]] constexpr void butterfly(const T (&d)[8], T (&e)[8]) noexcept {
    // Even part.
    T z1 = mul_wrap(add_sat(d[2], d[6]), 4433);
    const T t2 = add_sat(z1, mul_wrap(d[6], -15137));
    const T t3 = add_sat(z1, mul_wrap(d[2], 6270));
    const T t0 = shl13_wrap(add_sat(d[0], d[4]));
    const T t1 = shl13_wrap(sub_sat(d[0], d[4]));
    const T t10 = add_sat(t0, t3), t13 = sub_sat(t0, t3);
    const T t11 = add_sat(t1, t2), t12 = sub_sat(t1, t2);
    // Odd part.
    z1 = add_sat(d[7], d[1]);
    const T z2 = add_sat(d[5], d[3]);
    const T z3 = add_sat(d[7], d[3]);
    const T z4 = add_sat(d[5], d[1]);
    const T z5 = mul_wrap(add_sat(z3, z4), 9633);
    const T p3 = add_sat(mul_wrap(z3, -16069), z5);
    const T p4 = add_sat(mul_wrap(z4, -3196), z5);
    const T o0 = add_sat(add_sat(mul_wrap(d[7], 2446), mul_wrap(z1, -7373)), p3);
    const T o1 = add_sat(add_sat(mul_wrap(d[5], 16819), mul_wrap(z2, -20995)), p4);
    const T o2 = add_sat(add_sat(mul_wrap(d[3], 25172), mul_wrap(z2, -20995)), p3);
    const T o3 = add_sat(add_sat(mul_wrap(d[1], 12299), mul_wrap(z1, -7373)), p4);
    e[0] = add_sat(t10, o3);
    e[7] = sub_sat(t10, o3);
    e[1] = add_sat(t11, o2);
    e[6] = sub_sat(t11, o2);
    e[2] = add_sat(t12, o1);
    e[5] = sub_sat(t12, o1);
    e[3] = add_sat(t13, o0);
    e[4] = sub_sat(t13, o0);
}

[[gnu::always_inline]] inline std::int32_t sample_of(std::int32_t e) noexcept {
    const std::int32_t v = add_sat(e, 131072) >> 18;
    return std::clamp(v, -128, 127) + 128;
}

constexpr std::int64_t butterfly_bound() {
    const Bound d[8] = {{1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}};
    Bound e[8] = {};
    butterfly(d, e);
    std::int64_t m = 0;
    for (const Bound& b : e) m = std::max(m, b.n);
    return m;
}
// Largest input magnitude for which neither pass can leave 32 bits, rounding term included.
constexpr std::int32_t EXACT_PASS1_LIMIT = static_cast<std::int32_t>((I32_MAX - 1024) / butterfly_bound());
constexpr std::int32_t EXACT_PASS2_LIMIT = static_cast<std::int32_t>((I32_MAX - 131072) / butterfly_bound());
static_assert(EXACT_PASS2_LIMIT > 4096);

// Samples (0..255) of `in`, row r at dst + r * stride.
void transform_plain(const std::int32_t* in, std::int32_t* ws, std::uint8_t* dst, std::size_t stride) noexcept {
    for (int u = 0; u < 8; ++u) {  // pass 1: columns
        std::int32_t d[8], e[8];
        for (int j = 0; j < 8; ++j) d[j] = in[8 * j + u];
        butterfly(d, e);
        for (int k = 0; k < 8; ++k) ws[8 * k + u] = add_sat(e[k], 1024) >> 11;
    }
    for (int r = 0; r < 8; ++r) {  // pass 2: rows
        std::int32_t d[8], e[8];
        for (int j = 0; j < 8; ++j) d[j] = ws[8 * r + j];
        butterfly(d, e);
        for (int k = 0; k < 8; ++k) dst[r * stride + k] = static_cast<std::uint8_t>(sample_of(e[k]));
    }
}

// An 8x8 transpose of 32-bit lanes in three rounds of two-input shuffles.
[[gnu::always_inline]] inline void transpose8(V8 (&a)[8]) noexcept {
    V8 t[8], u[8];
    #pragma GCC unroll 8
    for (int i = 0; i < 8; i += 2) {
        t[i] = __builtin_shuffle(a[i], a[i + 1], V8{0, 8, 1, 9, 4, 12, 5, 13});
        t[i + 1] = __builtin_shuffle(a[i], a[i + 1], V8{2, 10, 3, 11, 6, 14, 7, 15});
    }
    #pragma GCC unroll 8
    for (int i = 0; i < 8; i += 4) {
        u[i] = __builtin_shuffle(t[i], t[i + 2], V8{0, 1, 8, 9, 4, 5, 12, 13});
        u[i + 1] = __builtin_shuffle(t[i], t[i + 2], V8{2, 3, 10, 11, 6, 7, 14, 15});
        u[i + 2] = __builtin_shuffle(t[i + 1], t[i + 3], V8{0, 1, 8, 9, 4, 5, 12, 13});
        u[i + 3] = __builtin_shuffle(t[i + 1], t[i + 3], V8{2, 3, 10, 11, 6, 7, 14, 15});
    }
    #pragma GCC unroll 8
    for (int i = 0; i < 4; ++i) {
        a[i] = __builtin_shuffle(u[i], u[i + 4], V8{0, 1, 2, 3, 8, 9, 10, 11});
        a[i + 4] = __builtin_shuffle(u[i], u[i + 4], V8{4, 5, 6, 7, 12, 13, 14, 15});
    }
}

// True when some lane of the eight vectors lies outside [-limit, limit].
[[gnu::always_inline]] inline bool exceeds(const V8 (&d)[8], std::int32_t limit) noexcept {
    V8 hi = d[0], lo = d[0];
#pragma GCC unroll 8
    for (int j = 1; j < 8; ++j) {
        hi = d[j] > hi ? d[j] : hi;
        lo = d[j] < lo ? d[j] : lo;
    }
    const V8 out = (hi > limit) | (lo < -limit);
    std::uint64_t words[4];
    std::memcpy(words, &out, sizeof(words));
    return (words[0] | words[1] | words[2] | words[3]) != 0;
}

template <class T>
[[gnu::always_inline]] inline void pass(V8 (&d)[8], V8 (&e)[8]) noexcept {
    if constexpr (std::is_same_v<T, Exact>) {
        Exact x[8], y[8];
        #pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) x[j].v = d[j];
        butterfly(x, y);
        #pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) e[j] = y[j].v;
    } else {
        butterfly(d, e);
    }
}

[[gnu::always_inline]] inline void load_block(const std::int32_t* in, V8 (&d)[8]) noexcept {
    #pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) d[j] = *reinterpret_cast<const V8 __attribute__((aligned(4)))*>(in + 8 * j);
}

// Pass 1's outputs descaled and turned so that lane r of d[j] is the value at row r, column j.
[[gnu::always_inline]] inline void between_passes(const V8 (&e)[8], V8 (&d)[8]) noexcept {
    #pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) d[k] = add_sat(e[k], V8{} + 1024) >> 11;
    transpose8(d);
}

// Pass 2's outputs as samples, e[r] row r.
[[gnu::always_inline]] inline void finish(V8 (&e)[8]) noexcept {
    #pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
        V8 v = add_sat(e[k], V8{} + 131072) >> 18;
        v = v < -128 ? V8{} - 128 : v;
        v = v > 127 ? V8{} + 127 : v;
        e[k] = v + 128;
    }
    transpose8(e);
}

// Lanes are columns in pass 1 and rows in pass 2, with a transpose between; a block whose values
// stay small runs both passes on plain vector arithmetic. e[r] holds row r of the samples.
[[gnu::always_inline]] inline void transform_vector_body(const std::int32_t* in, V8 (&e)[8]) noexcept {
    V8 d[8];
    load_block(in, d);
    if (exceeds(d, EXACT_PASS1_LIMIT)) pass<V8>(d, e);
    else pass<Exact>(d, e);
    between_passes(e, d);
    if (exceeds(d, EXACT_PASS2_LIMIT)) pass<V8>(d, e);
    else pass<Exact>(d, e);
    finish(e);
}

// --- the exact pass on 16-bit multiply-adds (AVX2) ------------------------------------------

// Within the exact limits (below 2^14) no value of the butterfly leaves 32 bits, so each output is
// the plain linear form of the eight inputs, whatever the order of the steps. Here every output is
// that form with the butterfly's products gathered per input: two inputs of 16 bits times two
// constants in one multiply-add. The largest sum of an output's gathered constants (about 62000)
// times the limit stays far inside 32 bits.

static_assert(EXACT_PASS1_LIMIT <= 32767 && EXACT_PASS2_LIMIT <= 32767);
static_assert(std::int64_t{62000} * EXACT_PASS1_LIMIT + 131072 < I32_MAX);

// Inputs a and b (lane u: column u) as 16-bit pairs a_u, b_u in lane u's 32 bits.
[[gnu::target("avx2")]] inline __m256i pairs(V8 a, V8 b) noexcept {
    const __m256i p = _mm256_packs_epi32(reinterpret_cast<__m256i>(a), reinterpret_cast<__m256i>(b));
    return _mm256_unpacklo_epi16(p, _mm256_unpackhi_epi64(p, p));
}

// Lane u: a_u * ka + b_u * kb.
[[gnu::target("avx2")]] inline V8 madd(__m256i pair, std::int16_t ka, std::int16_t kb) noexcept {
    const std::uint32_t k = static_cast<std::uint16_t>(ka) | std::uint32_t{static_cast<std::uint16_t>(kb)} << 16;
    return reinterpret_cast<V8>(_mm256_madd_epi16(pair, _mm256_set1_epi32(static_cast<int>(k))));
}

[[gnu::target("avx2")]] inline void madd_pass(const V8 (&d)[8], V8 (&e)[8]) noexcept {
    const __m256i p04 = pairs(d[0], d[4]), p26 = pairs(d[2], d[6]), p13 = pairs(d[1], d[3]), p57 = pairs(d[5], d[7]);
    const V8 t0 = madd(p04, 8192, 8192), t1 = madd(p04, 8192, -8192);
    const V8 t2 = madd(p26, 4433, -10704), t3 = madd(p26, 10703, 4433);
    const V8 o0 = madd(p13, 2260, -6436) + madd(p57, 9633, -11363);
    const V8 o1 = madd(p13, 6437, -11362) + madd(p57, 2261, 9633);
    const V8 o2 = madd(p13, 9633, -2259) + madd(p57, -11362, -6436);
    const V8 o3 = madd(p13, 11363, 9633) + madd(p57, 6437, 2260);
    const V8 t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
    e[0] = t10 + o3;
    e[7] = t10 - o3;
    e[1] = t11 + o2;
    e[6] = t11 - o2;
    e[2] = t12 + o1;
    e[5] = t12 - o1;
    e[3] = t13 + o0;
    e[4] = t13 - o0;
}

void transform_vector(const std::int32_t* in, std::int32_t*, std::uint8_t* dst, std::size_t stride) noexcept {
    V8 e[8];
    transform_vector_body(in, e);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) dst[r * stride + c] = static_cast<std::uint8_t>(e[r][c]);
}

[[gnu::target("avx2")]] void transform_avx2(const std::int32_t* in, std::int32_t*, std::uint8_t* dst,
                                            std::size_t stride) noexcept {
    V8 d[8], e[8];
    load_block(in, d);
    // An exact pass leaves room below the 32-bit limit for its rounding term (the limits allow
    // for it), so its outputs are descaled with plain adds.
    if (exceeds(d, EXACT_PASS1_LIMIT)) {
        pass<V8>(d, e);
        between_passes(e, d);
    } else {
        madd_pass(d, e);
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) d[k] = (e[k] + 1024) >> 11;
        transpose8(d);
    }
    if (exceeds(d, EXACT_PASS2_LIMIT)) {
        pass<V8>(d, e);
        finish(e);
    } else {
        madd_pass(d, e);
        // Samples outside 0..255 are clamped by the packs below.
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) e[k] = ((e[k] + 131072) >> 18) + 128;
        transpose8(e);
    }
    // Rows 0..3 and 4..7 as bytes (values 0..255): two packs interleave 4-sample halves per
    // 128-bit lane, one lane permute puts each row's halves together.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (int q = 0; q < 8; q += 4) {
        const __m256i w01 = _mm256_packs_epi32(reinterpret_cast<__m256i>(e[q]), reinterpret_cast<__m256i>(e[q + 1]));
        const __m256i w23 = _mm256_packs_epi32(reinterpret_cast<__m256i>(e[q + 2]), reinterpret_cast<__m256i>(e[q + 3]));
        const __m256i rows = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(w01, w23), order);
        alignas(32) std::uint8_t b[32];
        _mm256_store_si256(reinterpret_cast<__m256i*>(b), rows);
        for (int r = 0; r < 4; ++r) std::memcpy(dst + (q + r) * stride, b + 8 * r, 8);
    }
}

using Transform = void (*)(const std::int32_t*, std::int32_t*, std::uint8_t*, std::size_t) noexcept;

constinit Lazy<IdctKernel> g_idct_kernel;

IdctKernel& active() noexcept {
    return g_idct_kernel.get([] { return cpu::has_avx2() ? IdctKernel::Avx2 : IdctKernel::Vector; });
}

Transform transform_of(IdctKernel k) noexcept {
    switch (k) {
        case IdctKernel::Plain: return transform_plain;
        case IdctKernel::Vector: return transform_vector;
        case IdctKernel::Avx2: return transform_avx2;
    }
    return transform_plain;
}

// The first byte of row r of the block at (x, y), or none when a row leaves the plane.
bool block_fits(std::size_t plane_len, std::size_t stride, std::size_t x, std::size_t y) noexcept {
    std::size_t last_row, offset, end;
    if (__builtin_add_overflow(y, std::size_t{7}, &last_row) || __builtin_mul_overflow(last_row, stride, &offset) ||
        __builtin_add_overflow(offset, x, &offset) || __builtin_add_overflow(offset, std::size_t{8}, &end))
        return false;
    return end <= plane_len && x + 8 <= stride;
}

CodecError bounds_failure() { return CodecError::internal("internal bounds failure"); }

}  // namespace

bool idct_kernel_available(IdctKernel kernel) noexcept { return kernel != IdctKernel::Avx2 || cpu::has_avx2(); }

IdctKernel force_idct_kernel(IdctKernel kernel) noexcept {
    if (idct_kernel_available(kernel)) active() = kernel;
    return active();
}

IdctKernel active_idct_kernel() noexcept { return active(); }

void jpeg_idct_islow(std::span<std::int32_t, 64> block, std::span<std::int32_t, 64> workspace) noexcept {
    alignas(32) std::uint8_t samples[64];
    transform_of(active())(block.data(), workspace.data(), samples, 8);
    for (std::size_t i = 0; i < 64; ++i) block[i] = samples[i];
}

Status jpeg_idct_islow_to_u8_safe(std::span<const std::int32_t, 64> block, std::span<std::int32_t, 64> workspace,
                                  std::span<std::uint8_t> plane, std::size_t stride, std::size_t x,
                                  std::size_t y) {
    if (!block_fits(plane.size(), stride, x, y)) return std::unexpected(bounds_failure());
    transform_of(active())(block.data(), workspace.data(), plane.data() + y * stride + x, stride);  // fits: checked
    return {};
}

std::uint8_t dc_only_sample(std::int32_t product) noexcept {
    const std::int32_t shifted = static_cast<std::int32_t>(static_cast<std::uint32_t>(product) << 15);
    return static_cast<std::uint8_t>(sample_of(shifted));
}

Status fill_block_safe(std::uint8_t value, std::span<std::uint8_t> plane, std::size_t stride, std::size_t x,
                       std::size_t y) {
    if (!block_fits(plane.size(), stride, x, y)) return std::unexpected(bounds_failure());
    for (std::size_t r = 0; r < 8; ++r) std::memset(plane.data() + (y + r) * stride + x, value, 8);
    return {};
}

}  // namespace tarnwick::codecs::jpeg::decode::idct
