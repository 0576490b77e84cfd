// Forward DCT of the JPEG encoder. One formula serves the scalar block and the four-lane packed
// group: the passes are written once over a lane type (int or a 128-bit vector of four ints).
// With AVX2 the four- and eight-block groups run their products as 16-bit multiply-adds instead.
// Integer arithmetic without overflow, so every form gives the same coefficients.

#include "codecs/jpeg/encode/fdct.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "codecs/cpu.hpp"

namespace tarnwick::codecs::jpeg::encode::fdct {

namespace {

using i32x4 = std::int32_t __attribute__((vector_size(16)));
using i32x8 = std::int32_t __attribute__((vector_size(32)));

constexpr int CONST_BITS = 13;
constexpr int PASS1_BITS = 2;

// The 256-bit lane type only ever passes between always-inlined helpers inside AVX2 bodies, so
// the ABI note on vector returns concerns no real call.
#pragma GCC diagnostic ignored "-Wpsabi"

template <class T>
[[gnu::always_inline]] inline T descale(T x, int n) {
    return (x + (1 << (n - 1))) >> n;
}

// The descaling shift of the products of pass 1 or 2.
template <bool Pass1>
constexpr int SHIFT = Pass1 ? CONST_BITS - PASS1_BITS : CONST_BITS + PASS1_BITS;

// The differences an 8-point pass over d[0], d[s], ..., d[7s] multiplies: odd (tmp4 .. tmp7)
// and even (tmp12, tmp13). Outputs 0 and 4 need no product and are stored here; pass 1 keeps
// PASS1_BITS extra fraction bits.
template <class T>
struct Differences {
    T tmp4, tmp5, tmp6, tmp7, tmp12, tmp13;
};
template <class T, bool Pass1>
[[gnu::always_inline]] inline Differences<T> differences_and_dc(T* d, int s) {
    const T tmp0 = d[0] + d[7 * s], tmp7 = d[0] - d[7 * s];
    const T tmp1 = d[s] + d[6 * s], tmp6 = d[s] - d[6 * s];
    const T tmp2 = d[2 * s] + d[5 * s], tmp5 = d[2 * s] - d[5 * s];
    const T tmp3 = d[3 * s] + d[4 * s], tmp4 = d[3 * s] - d[4 * s];

    const T tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
    const T tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
    if constexpr (Pass1) {
        d[0] = (tmp10 + tmp11) * 4;
        d[4 * s] = (tmp10 - tmp11) * 4;
    } else {
        d[0] = descale(tmp10 + tmp11, PASS1_BITS);
        d[4 * s] = descale(tmp10 - tmp11, PASS1_BITS);
    }
    return {tmp4, tmp5, tmp6, tmp7, tmp12, tmp13};
}

// One 8-point pass over d[0], d[s], ..., d[7s].
template <class T, bool Pass1>
[[gnu::always_inline]] inline void pass(T* d, int s) {
    const auto [tmp4, tmp5, tmp6, tmp7, tmp12, tmp13] = differences_and_dc<T, Pass1>(d, s);
    constexpr int shift = SHIFT<Pass1>;
    const T z1e = (tmp12 + tmp13) * 4433;
    d[2 * s] = descale(z1e + tmp13 * 6270, shift);
    d[6 * s] = descale(z1e - tmp12 * 15137, shift);

    T z1 = tmp4 + tmp7, z2 = tmp5 + tmp6, z3 = tmp4 + tmp6, z4 = tmp5 + tmp7;
    const T z5 = (z3 + z4) * 9633;
    z1 = z1 * -7373;
    z2 = z2 * -20995;
    z3 = z3 * -16069 + z5;
    z4 = z4 * -3196 + z5;
    d[7 * s] = descale(tmp4 * 2446 + z1 + z3, shift);
    d[5 * s] = descale(tmp5 * 16819 + z2 + z4, shift);
    d[3 * s] = descale(tmp6 * 25172 + z2 + z3, shift);
    d[s] = descale(tmp7 * 12299 + z1 + z4, shift);
}

template <class T>
[[gnu::always_inline]] inline void transform(T* d) {
    for (int row = 0; row < 8; ++row) pass<T, true>(d + 8 * row, 1);
    for (int col = 0; col < 8; ++col) pass<T, false>(d + col, 8);
}

void packed_plain(std::int32_t* group) {
    i32x4 lanes[64];
    std::memcpy(lanes, group, sizeof lanes);
    transform(lanes);
    std::memcpy(group, lanes, sizeof lanes);
}

#if defined(__x86_64__)
// --- the pass on 16-bit multiply-adds (AVX2) ---------------------------------------------------

// While nothing overflows, each output of a pass is one integer linear form of the pass's
// differences however the butterfly orders its steps, so the butterfly's products gathered per
// input (two 16-bit inputs times two constants in one multiply-add) give the same coefficients.
// Even outputs take (tmp12, tmp13), odd ones (tmp4, tmp5, tmp6, tmp7):
constexpr std::int16_t EVEN[2][2] = {{4433, 4433 + 6270}, {4433 - 15137, 4433}};  // outputs 2, 6
constexpr std::int16_t ODD[4][4] = {
    {-7373 + 9633, -3196 + 9633, 9633, 12299 - 7373 - 3196 + 9633},            // output 1
    {-16069 + 9633, -20995 + 9633, 25172 - 20995 - 16069 + 9633, 9633},         // output 3
    {9633, 16819 - 20995 - 3196 + 9633, -20995 + 9633, -3196 + 9633},           // output 5
    {2446 - 7373 - 16069 + 9633, 9633, -16069 + 9633, -7373 + 9633}};           // output 7

constexpr std::int64_t abs_sum(const std::int16_t* c, int n) {
    std::int64_t s = 0;
    for (int i = 0; i < n; ++i) s += c[i] < 0 ? -c[i] : c[i];
    return s;
}
constexpr std::int64_t EVEN_WEIGHT = std::max(abs_sum(EVEN[0], 2), abs_sum(EVEN[1], 2));
constexpr std::int64_t ODD_WEIGHT = std::max(std::max(abs_sum(ODD[0], 4), abs_sum(ODD[1], 4)),
                                             std::max(abs_sum(ODD[2], 4), abs_sum(ODD[3], 4)));
// Inputs are level-shifted samples, |x| <= 128: the differences of pass 1 reach 2 x 128 (odd) and
// 4 x 128 (even), its outputs at most 8 x 128 x 4 (the DC term) or a descaled form.
constexpr std::int64_t SAMPLE_MAX = 128;
constexpr std::int64_t PASS1_MAX =
    std::max({8 * SAMPLE_MAX * 4, (EVEN_WEIGHT * 4 * SAMPLE_MAX >> (CONST_BITS - PASS1_BITS)) + 1,
              (ODD_WEIGHT * 2 * SAMPLE_MAX >> (CONST_BITS - PASS1_BITS)) + 1});
static_assert(PASS1_MAX == 4096);
// Pass 2's even differences (4 x its inputs) still fit 16-bit lanes, and no form with its rounding
// term leaves 32 bits in either pass.
static_assert(4 * PASS1_MAX <= 32767);
static_assert(EVEN_WEIGHT * 4 * PASS1_MAX + (1 << (CONST_BITS + PASS1_BITS)) < 2147483647);
static_assert(ODD_WEIGHT * 2 * PASS1_MAX + (1 << (CONST_BITS + PASS1_BITS)) < 2147483647);

// Lane u of a and of b as the 16-bit pair (a_u, b_u) in lane u's 32 bits.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i pairs16(i32x8 a, i32x8 b) {
    const __m256i p = _mm256_packs_epi32(reinterpret_cast<__m256i>(a), reinterpret_cast<__m256i>(b));
    return _mm256_unpacklo_epi16(p, _mm256_unpackhi_epi64(p, p));
}
[[gnu::target("avx2"), gnu::always_inline]] inline __m128i pairs16(i32x4 a, i32x4 b) {
    const __m128i p = _mm_packs_epi32(reinterpret_cast<__m128i>(a), reinterpret_cast<__m128i>(b));
    return _mm_unpacklo_epi16(p, _mm_unpackhi_epi64(p, p));
}
constexpr int pair_constants(std::int16_t ka, std::int16_t kb) {
    return static_cast<int>(static_cast<std::uint16_t>(ka) | std::uint32_t{static_cast<std::uint16_t>(kb)} << 16);
}
// Lane u: a_u * ka + b_u * kb.
[[gnu::target("avx2"), gnu::always_inline]] inline i32x8 madd16(__m256i pair, std::int16_t ka, std::int16_t kb) {
    return reinterpret_cast<i32x8>(_mm256_madd_epi16(pair, _mm256_set1_epi32(pair_constants(ka, kb))));
}
[[gnu::target("avx2"), gnu::always_inline]] inline i32x4 madd16(__m128i pair, std::int16_t ka, std::int16_t kb) {
    return reinterpret_cast<i32x4>(_mm_madd_epi16(pair, _mm_set1_epi32(pair_constants(ka, kb))));
}
template <class P>
[[gnu::target("avx2"), gnu::always_inline]] inline auto odd_form(P p45, P p67, const std::int16_t (&c)[4]) {
    return madd16(p45, c[0], c[1]) + madd16(p67, c[2], c[3]);
}

template <class T, bool Pass1>
[[gnu::target("avx2"), gnu::always_inline]] inline void pass16(T* d, int s) {
    const auto [tmp4, tmp5, tmp6, tmp7, tmp12, tmp13] = differences_and_dc<T, Pass1>(d, s);
    constexpr int shift = SHIFT<Pass1>;
    const auto even = pairs16(tmp12, tmp13);
    d[2 * s] = descale(madd16(even, EVEN[0][0], EVEN[0][1]), shift);
    d[6 * s] = descale(madd16(even, EVEN[1][0], EVEN[1][1]), shift);
    const auto p45 = pairs16(tmp4, tmp5), p67 = pairs16(tmp6, tmp7);
    d[s] = descale(odd_form(p45, p67, ODD[0]), shift);
    d[3 * s] = descale(odd_form(p45, p67, ODD[1]), shift);
    d[5 * s] = descale(odd_form(p45, p67, ODD[2]), shift);
    d[7 * s] = descale(odd_form(p45, p67, ODD[3]), shift);
}

template <class T>
[[gnu::target("avx2"), gnu::always_inline]] inline void transform16(std::int32_t* group) {
    T lanes[64];
    std::memcpy(lanes, group, sizeof lanes);
    for (int row = 0; row < 8; ++row) pass16<T, true>(lanes + 8 * row, 1);
    for (int col = 0; col < 8; ++col) pass16<T, false>(lanes + col, 8);
    std::memcpy(group, lanes, sizeof lanes);
}
[[gnu::target("avx2")]] void packed_avx2(std::int32_t* group) { transform16<i32x4>(group); }
[[gnu::target("avx2")]] void eight_avx2(std::int32_t* group) { transform16<i32x8>(group); }
#else
void packed_avx2(std::int32_t* group) { packed_plain(group); }
void eight_avx2(std::int32_t*) {}
#endif

FdctKernel& active() noexcept {
    static FdctKernel k = cpu::has_avx2() ? FdctKernel::Avx2 : FdctKernel::Plain;
    return k;
}

}  // namespace

bool fdct_kernel_available(FdctKernel kernel) noexcept { return kernel != FdctKernel::Avx2 || cpu::has_avx2(); }

FdctKernel force_fdct_kernel(FdctKernel kernel) noexcept {
    const FdctKernel previous = active();
    if (fdct_kernel_available(kernel)) active() = kernel;
    return previous;
}

void fdct_islow(std::span<std::int32_t, 64> block) { transform(block.data()); }

bool eight_block_kernel() noexcept { return active() == FdctKernel::Avx2; }

void fdct_islow_eight_coefficient_major_packed(std::span<std::int32_t, 512> group) { eight_avx2(group.data()); }

void fdct_islow_four_coefficient_major_packed(std::span<std::int32_t, 256> group) {
    if (active() == FdctKernel::Avx2) packed_avx2(group.data());
    else packed_plain(group.data());
}

}  // namespace tarnwick::codecs::jpeg::encode::fdct
