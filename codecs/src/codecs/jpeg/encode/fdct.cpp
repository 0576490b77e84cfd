// Forward DCT of the JPEG encoder. One formula serves the scalar block and the four-lane packed
// group: the passes are written once over a lane type (int or a 128-bit vector of four ints).
// The four-block groups (SSE2, AVX2) and eight-block ones (AVX2) run their products as 16-bit
// multiply-adds instead.
// Integer arithmetic without overflow, so every form gives the same coefficients.

#include "codecs/jpeg/encode/fdct.hpp"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "codecs/cpu.hpp"
#include "codecs/lazy.hpp"

namespace tarnwick::codecs::jpeg::encode::fdct {

namespace {

using i32x4 = std::int32_t __attribute__((vector_size(16)));
using i32x8 = std::int32_t __attribute__((vector_size(32)));
// The groups transformed where they lie, read as lanes: these may alias the int32 array, whose
// alignment is only int32's (a copy in and out measured a quarter of the eight-block transform).
using i32x4_in_place = std::int32_t __attribute__((vector_size(16), may_alias, aligned(4)));
using i32x8_in_place = std::int32_t __attribute__((vector_size(32), may_alias, aligned(4)));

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
    transform(reinterpret_cast<i32x4_in_place*>(group));
}

#if defined(__x86_64__)
// --- the pass on 16-bit multiply-adds (SSE2 and AVX2) -----------------------------------------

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

constexpr int pair_constants(std::int16_t ka, std::int16_t kb) {
    return static_cast<int>(static_cast<std::uint16_t>(ka) | std::uint32_t{static_cast<std::uint16_t>(kb)} << 16);
}

// The four-block pass on SSE2, which every x86-64 processor has.
namespace sse2 {
#include "codecs/jpeg/encode/fdct_pass16.inc"
}  // namespace sse2
void packed_sse2(std::int32_t* group) { sse2::transform16<i32x4_in_place>(group); }

#pragma GCC push_options
#pragma GCC target("avx2")
#define TW_FDCT_WIDE
namespace avx2 {
#include "codecs/jpeg/encode/fdct_pass16.inc"
}  // namespace avx2
#undef TW_FDCT_WIDE
#pragma GCC pop_options
[[gnu::target("avx2")]] void packed_avx2(std::int32_t* group) { avx2::transform16<i32x4_in_place>(group); }
[[gnu::target("avx2")]] void eight_avx2(std::int32_t* group) { avx2::transform16<i32x8_in_place>(group); }
#else
void packed_sse2(std::int32_t* group) { packed_plain(group); }
void packed_avx2(std::int32_t* group) { packed_plain(group); }
void eight_avx2(std::int32_t*) {}
#endif

#if defined(__x86_64__)
constexpr FdctKernel BASELINE = FdctKernel::Sse2;
#else
constexpr FdctKernel BASELINE = FdctKernel::Plain;
#endif

constinit Lazy<FdctKernel> g_fdct_kernel;

FdctKernel& active() noexcept {
    return g_fdct_kernel.get([] { return cpu::has_avx2() ? FdctKernel::Avx2 : BASELINE; });
}

}  // namespace

bool fdct_kernel_available(FdctKernel kernel) noexcept {
    if (kernel == FdctKernel::Avx2) return cpu::has_avx2();
    return kernel == FdctKernel::Plain || BASELINE == FdctKernel::Sse2;
}

FdctKernel force_fdct_kernel(FdctKernel kernel) noexcept {
    const FdctKernel previous = active();
    if (fdct_kernel_available(kernel)) active() = kernel;
    return previous;
}

void fdct_islow(std::span<std::int32_t, 64> block) { transform(block.data()); }

FdctKernel active_fdct_kernel() noexcept { return active(); }

bool eight_block_kernel() noexcept { return active() == FdctKernel::Avx2; }

void fdct_islow_eight_coefficient_major_packed(std::span<std::int32_t, 512> group) { eight_avx2(group.data()); }

void fdct_islow_four_coefficient_major_packed(std::span<std::int32_t, 256> group) {
    switch (active()) {
    case FdctKernel::Avx2: packed_avx2(group.data()); break;
    case FdctKernel::Sse2: packed_sse2(group.data()); break;
    case FdctKernel::Plain: packed_plain(group.data()); break;
    }
}

}  // namespace tarnwick::codecs::jpeg::encode::fdct
