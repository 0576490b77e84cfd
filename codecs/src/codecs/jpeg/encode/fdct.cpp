// Forward DCT of the JPEG encoder. One formula serves the scalar block and the four-lane packed
// group: the passes are written once over a lane type (int or a 128-bit vector of four ints).
// The packed group is also compiled for AVX2, whose 32-bit lane multiply the x86-64 baseline
// lacks; integer arithmetic, so both give the same coefficients.

#include "codecs/jpeg/encode/fdct.hpp"

#include <cstring>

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

// One 8-point pass over d[0], d[s], ..., d[7s]; pass 1 keeps PASS1_BITS extra fraction bits.
template <class T, bool Pass1>
[[gnu::always_inline]] inline void pass(T* d, int s) {
    const T tmp0 = d[0] + d[7 * s], tmp7 = d[0] - d[7 * s];
    const T tmp1 = d[s] + d[6 * s], tmp6 = d[s] - d[6 * s];
    const T tmp2 = d[2 * s] + d[5 * s], tmp5 = d[2 * s] - d[5 * s];
    const T tmp3 = d[3 * s] + d[4 * s], tmp4 = d[3 * s] - d[4 * s];

    const T tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
    const T tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;

    constexpr int shift = Pass1 ? CONST_BITS - PASS1_BITS : CONST_BITS + PASS1_BITS;
    if constexpr (Pass1) {
        d[0] = (tmp10 + tmp11) * 4;
        d[4 * s] = (tmp10 - tmp11) * 4;
    } else {
        d[0] = descale(tmp10 + tmp11, PASS1_BITS);
        d[4 * s] = descale(tmp10 - tmp11, PASS1_BITS);
    }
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
[[gnu::target("avx2")]] void packed_avx2(std::int32_t* group) {
    i32x4 lanes[64];
    std::memcpy(lanes, group, sizeof lanes);
    transform(lanes);
    std::memcpy(group, lanes, sizeof lanes);
}
[[gnu::target("avx2")]] void eight_avx2(std::int32_t* group) {
    i32x8 lanes[64];
    std::memcpy(lanes, group, sizeof lanes);
    transform(lanes);
    std::memcpy(group, lanes, sizeof lanes);
}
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
