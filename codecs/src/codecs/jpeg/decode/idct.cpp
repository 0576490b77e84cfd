// The accurate integer inverse DCT. One butterfly, written once over a lane type, runs as plain
// 32-bit integers (the reference), as 8-lane vectors for the baseline instruction set and as the
// same vectors compiled for AVX2; every lane performs the listed operations in the listed order,
// so all three give the same bytes. See also: idct.hpp, decode.cpp.

#include "codecs/jpeg/decode/idct.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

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

// --- the butterfly -------------------------------------------------------------------------

template <class T>
[[gnu::always_inline]] inline void butterfly(const T (&d)[8], T (&e)[8]) noexcept {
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

// Samples (0..255) of `in` into `out` (both row-major; they may be the same array).
void transform_plain(const std::int32_t* in, std::int32_t* out, std::int32_t* ws) noexcept {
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
        for (int k = 0; k < 8; ++k) out[8 * r + k] = sample_of(e[k]);
    }
}

// Lanes are columns in pass 1 and rows in pass 2; the workspace holds the transposed result of
// pass 1 so that pass 2 loads whole vectors.
[[gnu::always_inline]] inline void transform_vector_body(const std::int32_t* in, std::int32_t* out,
                                                         std::int32_t* ws) noexcept {
    V8 d[8], e[8];
    for (int j = 0; j < 8; ++j) std::memcpy(&d[j], in + 8 * j, sizeof(V8));
    butterfly(d, e);
    for (int k = 0; k < 8; ++k) {
        const V8 w = add_sat(e[k], V8{} + 1024) >> 11;
        for (int u = 0; u < 8; ++u) ws[8 * u + k] = w[u];  // transposed: ws[u][k] = row k, column u
    }
    // Lane r of d[j] is the pass-1 value at row r, column j: ws[8j + r] after the store above.
    for (int j = 0; j < 8; ++j) std::memcpy(&d[j], ws + 8 * j, sizeof(V8));
    butterfly(d, e);
    for (int k = 0; k < 8; ++k) {
        V8 v = add_sat(e[k], V8{} + 131072) >> 18;
        v = v < -128 ? V8{} - 128 : v;
        v = v > 127 ? V8{} + 127 : v;
        v += 128;
        for (int r = 0; r < 8; ++r) out[8 * r + k] = v[r];
    }
}

void transform_vector(const std::int32_t* in, std::int32_t* out, std::int32_t* ws) noexcept {
    transform_vector_body(in, out, ws);
}

[[gnu::target("avx2")]] void transform_avx2(const std::int32_t* in, std::int32_t* out, std::int32_t* ws) noexcept {
    transform_vector_body(in, out, ws);
}

using Transform = void (*)(const std::int32_t*, std::int32_t*, std::int32_t*) noexcept;

bool has_avx2() noexcept {
    static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return has;
}

IdctKernel& active() noexcept {
    static IdctKernel k = has_avx2() ? IdctKernel::Avx2 : IdctKernel::Vector;
    return k;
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

bool idct_kernel_available(IdctKernel kernel) noexcept { return kernel != IdctKernel::Avx2 || has_avx2(); }

IdctKernel force_idct_kernel(IdctKernel kernel) noexcept {
    if (idct_kernel_available(kernel)) active() = kernel;
    return active();
}

IdctKernel active_idct_kernel() noexcept { return active(); }

void jpeg_idct_islow(std::span<std::int32_t, 64> block, std::span<std::int32_t, 64> workspace) noexcept {
    alignas(32) std::int32_t out[64];
    transform_of(active())(block.data(), out, workspace.data());
    std::memcpy(block.data(), out, sizeof(out));
}

Status jpeg_idct_islow_to_u8_safe(std::span<const std::int32_t, 64> block, std::span<std::int32_t, 64> workspace,
                                  std::span<std::uint8_t> plane, std::size_t stride, std::size_t x,
                                  std::size_t y) noexcept {
    if (!block_fits(plane.size(), stride, x, y)) return std::unexpected(bounds_failure());
    alignas(32) std::int32_t out[64];
    transform_of(active())(block.data(), out, workspace.data());
    for (std::size_t r = 0; r < 8; ++r) {
        std::uint8_t* row = plane.data() + (y + r) * stride + x;  // inside the plane: block_fits
        for (std::size_t c = 0; c < 8; ++c) row[c] = static_cast<std::uint8_t>(out[8 * r + c]);
    }
    return {};
}

std::uint8_t dc_only_sample(std::int32_t product) noexcept {
    const std::int32_t shifted = static_cast<std::int32_t>(static_cast<std::uint32_t>(product) << 15);
    return static_cast<std::uint8_t>(sample_of(shifted));
}

Status fill_block_safe(std::uint8_t value, std::span<std::uint8_t> plane, std::size_t stride, std::size_t x,
                       std::size_t y) noexcept {
    if (!block_fits(plane.size(), stride, x, y)) return std::unexpected(bounds_failure());
    for (std::size_t r = 0; r < 8; ++r) std::memset(plane.data() + (y + r) * stride + x, value, 8);
    return {};
}

}  // namespace tarnwick::codecs::jpeg::decode::idct
