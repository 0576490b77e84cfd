/*
 * Treats 16 bytes as a typed vector of lanes and supplies loads, stores, arithmetic, compares,
 * table lookups, pixel shuffles, width changes and float conversions on it. Data usually enters
 * through load, splat or load_partial, is widened when products or sums need more bits, and is
 * narrowed again before store or store_partial. Compares yield masks in the lane type of their
 * operands, which select, the bitwise operations and, for bytes, store_masked consume. Vectors are
 * passed by value and no mutable state is shared, so operations can be combined in any order that
 * the data allows. Both namespaces must give the same bits for the same input, so a change to one
 * operation has to be mirrored in its twin.
 */
#pragma once
// The SIMD back end's 128-bit vector layer. Two implementations with one meaning
// per operation: `scalar` (plain lane loops, the reference and the fallback) and
// `sse41`. Kernels are templates over the lane types and find the operations by
// argument-dependent lookup, so one kernel body serves both; the SSE4.1
// instantiation sits in a `#pragma GCC target("sse4.1")` region (or a function
// with that target attribute) and is chosen at run time through `active_isa()`.
//
// Every SSE quirk is absorbed here, never in a kernel: pshufb zeroes only on bit
// 7, packus reads signed input, there is no unsigned byte compare, no 8-bit
// shift, no 64-bit arithmetic shift or compare, cvttps2dq answers 0x80000000 on
// NaN and overflow, minps/maxps are order-sensitive, and there is no FMA.
// MXCSR stays at its defaults (round to nearest, no FTZ/DAZ).

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "compute/cpu_features.hpp"

#if defined(__x86_64__) || defined(__i386__)
// Defined just on x86. Elsewhere the name is undefined, the later #if reads it as 0 and namespace
// sse41 does not exist, so code that names sse41 needs the same guard.
#define ZARVEL_VEC128_SSE41 1
#include <immintrin.h>
#endif

namespace zarvel::compute::pool_simd::vec {

// Both enumerators exist on every platform, while namespace sse41 depends on ZARVEL_VEC128_SSE41.
// A dispatch on this value therefore has to compile its Sse41 branch conditionally.
enum class Isa : std::uint8_t { Scalar, Sse41 };

// The implementation kernels use, asked once per job: SSE4.1 when the CPU level
// allows it (tests cap the level to run the scalar twin).
[[nodiscard]] inline Isa active_isa() noexcept {
    return cpu_features::has_sse41() ? Isa::Sse41 : Isa::Scalar;
}

// ---------------------------------------------------------------------------
// Scalar twin.
// ---------------------------------------------------------------------------
namespace scalar {

// T and N must multiply out to 16 bytes, as in the aliases below, because load, store, bitcast and
// the bitwise operations copy a fixed 16 bytes whatever the lane type.
template <class T, std::size_t N>
struct Lanes {
    using lane_type = T;
    // Carries the same member names as the SSE types, so a kernel template can ask either kind of
    // vector for its lane type and lane count.
    static constexpr std::size_t lanes = N;
    // The zero initialiser is relied on: zero() returns it as is, load_partial leaves its tail
    // untouched, and reverse_pixels and transpose_tile_rgb get their unused bytes from it.
    std::array<T, N> v{};

    static Lanes load(const T* p) noexcept {
        Lanes r;
        // memcpy puts no alignment demand on p, but all 16 bytes must be readable; use
        // load_partial near the end of a buffer.
        std::memcpy(r.v.data(), p, 16);
        return r;
    }
    static Lanes splat(T x) noexcept {
        Lanes r;
        r.v.fill(x);
        return r;
    }
    static Lanes zero() noexcept { return Lanes{}; }
    // k bytes (k < 16) read; the rest are zero.
    static Lanes load_partial(const void* p, std::size_t k) noexcept {
        // k counts bytes, not lanes: 6 bytes into a u16x8 fill lanes 0 to 2, and lanes 3 to 7 stay
        // zero.
        Lanes r;
        if (k) std::memcpy(r.v.data(), p, k);  // p may be null when k is 0
        return r;
    }
};

using u8x16 = Lanes<std::uint8_t, 16>;
using i8x16 = Lanes<std::int8_t, 16>;
using u16x8 = Lanes<std::uint16_t, 8>;
using i16x8 = Lanes<std::int16_t, 8>;
using u32x4 = Lanes<std::uint32_t, 4>;
using i32x4 = Lanes<std::int32_t, 4>;
using i64x2 = Lanes<std::int64_t, 2>;
using f32x4 = Lanes<float, 4>;
using f64x2 = Lanes<double, 2>;

// Writes a full 16 bytes at any alignment. A shorter tail has to go through store_partial.
template <class T, std::size_t N>
inline void store(T* p, Lanes<T, N> a) noexcept {
    std::memcpy(p, a.v.data(), 16);
}
template <class T, std::size_t N>
inline void store_partial(void* p, std::size_t k, Lanes<T, N> a) noexcept {
    // k is a byte count of at most 16. Memory from p + k on is left alone, and p is not used at
    // all when k is 0.
    if (k) std::memcpy(p, a.v.data(), k);
}
// Writes the bytes whose mask lane has bit 7 set; all 16 bytes at p must be addressable.
inline void store_masked(std::uint8_t* p, u8x16 a, u8x16 mask) noexcept {
    for (std::size_t i = 0; i < 16; ++i)
        if (mask.v[i] & 0x80) p[i] = a.v[i];
}

// Reinterpreting casts between lane types (bit patterns unchanged).
template <class To, class T, std::size_t N>
inline To bitcast(Lanes<T, N> a) noexcept {
    // Copying bytes avoids reading one lane type through a pointer to another. How bytes group
    // into wider lanes follows the host's byte order: on little-endian x86, bytes 0x34 0x12 become
    // the u16 lane 0x1234.
    To r;
    std::memcpy(r.v.data(), a.v.data(), 16);
    return r;
}

template <std::size_t I, class T, std::size_t N>
inline T extract(Lanes<T, N> a) noexcept {
    // The index is a template argument because the SSE twin needs it as an instruction immediate.
    // A bad index is thus a compile error, not a run-time check.
    static_assert(I < N);
    return a.v[I];
}
template <std::size_t I, class T, std::size_t N>
inline Lanes<T, N> insert(Lanes<T, N> a, T x) noexcept {
    // a is a copy, so the caller's vector keeps its old lane; the changed vector is the return
    // value.
    static_assert(I < N);
    a.v[I] = x;
    return a;
}

// Bytes I..I+15 of the 32-byte concatenation lo:hi.
template <std::size_t I>
inline u8x16 concat_shift(u8x16 lo, u8x16 hi) noexcept {
    // The two ends are valid: I = 0 returns lo unchanged and I = 16 returns hi. With I = 3, result
    // bytes 0..12 are lo's bytes 3..15 and bytes 13..15 are hi's bytes 0..2.
    static_assert(I <= 16);
    u8x16 r;
    for (std::size_t i = 0; i < 16; ++i) r.v[i] = i + I < 16 ? lo.v[i + I] : hi.v[i + I - 16];
    return r;
}

// Bitwise logic, any lane type.
template <class T, std::size_t N>
inline Lanes<T, N> bit_op(Lanes<T, N> a, Lanes<T, N> b, int op) noexcept {
    // Works on byte copies so that float and double lanes, which have no bitwise operators in C++,
    // take the same path as integers.
    std::array<std::uint8_t, 16> x, y;
    std::memcpy(x.data(), a.v.data(), 16);
    std::memcpy(y.data(), b.v.data(), 16);
    // op is 0 for and, 1 for or, 2 for xor, and anything else for and-not. ~x[i] is computed as an
    // int with its upper bits set, so the cast back to a byte matters: x = 0x0F and y = 0xFF give
    // 0xF0.
    for (std::size_t i = 0; i < 16; ++i)
        x[i] = static_cast<std::uint8_t>(op == 0 ? x[i] & y[i] : op == 1 ? x[i] | y[i] : op == 2 ? x[i] ^ y[i] : ~x[i] & y[i]);
    Lanes<T, N> r;
    std::memcpy(r.v.data(), x.data(), 16);
    return r;
}
template <class T, std::size_t N> inline Lanes<T, N> bit_and(Lanes<T, N> a, Lanes<T, N> b) noexcept { return bit_op(a, b, 0); }
template <class T, std::size_t N> inline Lanes<T, N> bit_or(Lanes<T, N> a, Lanes<T, N> b) noexcept { return bit_op(a, b, 1); }
template <class T, std::size_t N> inline Lanes<T, N> bit_xor(Lanes<T, N> a, Lanes<T, N> b) noexcept { return bit_op(a, b, 2); }
// ~a & b
template <class T, std::size_t N> inline Lanes<T, N> bit_andnot(Lanes<T, N> a, Lanes<T, N> b) noexcept { return bit_op(a, b, 3); }
// Per byte: mask bit 7 set takes a, else b. Masks from compares are all-ones or zero lanes.
template <class T, std::size_t N>
inline Lanes<T, N> select(Lanes<T, N> mask, Lanes<T, N> a, Lanes<T, N> b) noexcept {
    // The choice is made per byte even for wide lanes. A u16 mask lane of 0x8000 on a
    // little-endian host takes the high byte from a but the low byte from b, so masks should be
    // all-ones or zero across the whole lane, as the compares produce.
    std::array<std::uint8_t, 16> m, x, y;
    std::memcpy(m.data(), mask.v.data(), 16);
    std::memcpy(x.data(), a.v.data(), 16);
    std::memcpy(y.data(), b.v.data(), 16);
    for (std::size_t i = 0; i < 16; ++i) x[i] = (m[i] & 0x80) ? x[i] : y[i];
    Lanes<T, N> r;
    std::memcpy(r.v.data(), x.data(), 16);
    return r;
}
// Whether any byte of a is non-zero.
template <class T, std::size_t N>
inline bool any(Lanes<T, N> a) noexcept {
    // Looks at bit patterns, not numeric values: a float lane holding -0.0 has its sign bit set
    // and counts as non-zero.
    std::array<std::uint8_t, 16> x;
    std::memcpy(x.data(), a.v.data(), 16);
    for (auto b : x)
        if (b) return true;
    return false;
}

namespace detail {
// Applies f lane by lane and casts the result back to T. The byte and 16-bit callers take int or
// uint32 parameters, so sums and differences are formed at full width before any clamp or
// truncation. One-operand callers pass a twice and ignore the second argument.
template <class T, std::size_t N, class F>
inline Lanes<T, N> map2(Lanes<T, N> a, Lanes<T, N> b, F f) noexcept {
    Lanes<T, N> r;
    for (std::size_t i = 0; i < N; ++i) r.v[i] = static_cast<T>(f(a.v[i], b.v[i]));
    return r;
}
// Turns a predicate into a lane mask. The bits are copied in rather than assigned because T may be
// floating point: assigning 0xFFFFFFFF to a float would store the number 4294967296, not all-ones.
template <class T, std::size_t N, class F>
inline Lanes<T, N> mask2(Lanes<T, N> a, Lanes<T, N> b, F f) noexcept {
    Lanes<T, N> r;
    for (std::size_t i = 0; i < N; ++i) {
        using U = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                  std::conditional_t<sizeof(T) == 2, std::uint16_t,
                  std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
        // For 8-bit and 16-bit U, ~U{0} is promoted to int and equals -1; the cast brings it back
        // to 0xFF or 0xFFFF.
        const U bits = f(a.v[i], b.v[i]) ? static_cast<U>(~U{0}) : U{0};
        std::memcpy(&r.v[i], &bits, sizeof(T));
    }
    return r;
}
}  // namespace detail

// Wrapping integer add/sub (all integer lane types).
template <class T, std::size_t N>
    requires std::is_integral_v<T>
inline Lanes<T, N> add(Lanes<T, N> a, Lanes<T, N> b) noexcept {
    using U = std::make_unsigned_t<T>;
    // Adding as unsigned gives defined wrap-around where signed overflow would be undefined:
    // INT32_MAX + 1 becomes INT32_MIN, and 250 + 10 in a u8 lane becomes 4.
    return detail::map2(a, b, [](T x, T y) { return static_cast<T>(static_cast<U>(static_cast<U>(x) + static_cast<U>(y))); });
}
template <class T, std::size_t N>
    requires std::is_integral_v<T>
inline Lanes<T, N> sub(Lanes<T, N> a, Lanes<T, N> b) noexcept {
    using U = std::make_unsigned_t<T>;
    // Wraps in the same way as add: 5 - 9 in a u8 lane gives 252. Use subs where the result should
    // stop at 0.
    return detail::map2(a, b, [](T x, T y) { return static_cast<T>(static_cast<U>(static_cast<U>(x) - static_cast<U>(y))); });
}

// u8
inline u8x16 adds(u8x16 a, u8x16 b) noexcept { return detail::map2(a, b, [](int x, int y) { return x + y > 255 ? 255 : x + y; }); }
// Stops at zero: 5 - 9 gives 0. The int parameters of the lambda keep the comparison and the
// difference from wrapping.
inline u8x16 subs(u8x16 a, u8x16 b) noexcept { return detail::map2(a, b, [](int x, int y) { return x > y ? x - y : 0; }); }
inline u8x16 min(u8x16 a, u8x16 b) noexcept { return detail::map2(a, b, [](int x, int y) { return x < y ? x : y; }); }
inline u8x16 max(u8x16 a, u8x16 b) noexcept { return detail::map2(a, b, [](int x, int y) { return x > y ? x : y; }); }
// The larger operand comes first in the subtraction, so 3 and 10 give 7 in either order and the
// result fits a byte.
inline u8x16 absdiff(u8x16 a, u8x16 b) noexcept { return detail::map2(a, b, [](int x, int y) { return x > y ? x - y : y - x; }); }
inline u8x16 cmpeq(u8x16 a, u8x16 b) noexcept { return detail::mask2(a, b, [](int x, int y) { return x == y; }); }
// Lanes compare as unsigned: 200 > 100 holds here, though the same bytes read as signed would be
// -56 and 100. A true lane is 0xFF and a false one 0x00.
inline u8x16 cmpgt(u8x16 a, u8x16 b) noexcept { return detail::mask2(a, b, [](int x, int y) { return x > y; }); }
inline u8x16 cmpge(u8x16 a, u8x16 b) noexcept { return detail::mask2(a, b, [](int x, int y) { return x >= y; }); }
// Bits pushed past bit 7 are lost in the cast back to a byte: 0x1F shifted by 4 gives 0xF0.
template <int S> inline u8x16 shl(u8x16 a) noexcept { static_assert(S >= 0 && S < 8); return detail::map2(a, a, [](int x, int) { return x << S; }); }
template <int S> inline u8x16 shr(u8x16 a) noexcept { static_assert(S >= 0 && S < 8); return detail::map2(a, a, [](int x, int) { return x >> S; }); }

// 16-entry table lookup; an index of 16 or more gives 0.
inline u8x16 lookup16(u8x16 table, u8x16 idx) noexcept {
    u8x16 r;
    // The range test stands in for the array bound as well as the zero rule, since idx lanes can
    // hold anything from 0 to 255.
    for (std::size_t i = 0; i < 16; ++i) r.v[i] = idx.v[i] < 16 ? table.v[idx.v[i]] : 0;
    return r;
}
// 32-entry lookup over t0 (0..15) then t1 (16..31); 32 or more gives 0.
inline u8x16 lookup32(u8x16 t0, u8x16 t1, u8x16 idx) noexcept {
    u8x16 r;
    for (std::size_t i = 0; i < 16; ++i) {
        const unsigned k = idx.v[i];
        // Index 20 reads t1[4], and index 40 falls through both tests and gives 0. There is no
        // wrap-around at 32.
        r.v[i] = k < 16 ? t0.v[k] : k < 32 ? t1.v[k - 16] : 0;
    }
    return r;
}
inline u8x16 lookup256(const std::uint8_t* table, u8x16 idx) noexcept {
    u8x16 r;
    // An index lane can be any byte, so table must have 256 readable entries unless the caller
    // bounds idx.
    for (std::size_t i = 0; i < 16; ++i) r.v[i] = table[idx.v[i]];
    return r;
}
// A 256-entry table loaded once for many lookups (the SSE form keeps it in registers).
struct Table256 {
    std::array<std::uint8_t, 256> t{};
    // Takes its own copy of all 256 bytes, so later changes to the source do not reach lookups
    // made through this object.
    static Table256 load(const std::uint8_t* p) noexcept {
        Table256 r;
        std::memcpy(r.t.data(), p, 256);
        return r;
    }
};
inline u8x16 lookup(const Table256& table, u8x16 idx) noexcept { return lookup256(table.t.data(), idx); }
// Reverses the order of B-byte pixels. B = 3 reverses the five pixels in bytes
// 0..14 and leaves byte 15 zero.
template <std::size_t B>
inline u8x16 reverse_pixels(u8x16 a) noexcept {
    static_assert(B == 1 || B == 2 || B == 3 || B == 4);
    // Whole pixels that fit in 16 bytes; for B = 3 the division gives 5, so a caller walking an
    // RGB row advances 15 bytes per vector, not 16.
    constexpr std::size_t n = 16 / B;
    u8x16 r;
    // Pixels change places but the bytes inside one keep their order. For B = 3, output bytes 0..2
    // come from input bytes 12..14.
    for (std::size_t p = 0; p < n; ++p)
        for (std::size_t c = 0; c < B; ++c) r.v[p * B + c] = a.v[(n - 1 - p) * B + c];
    return r;
}

// Channel interleave: planes[c] holds 16 samples of channel c; out holds 16 C-channel pixels.
template <std::size_t C>
inline void interleave(const u8x16 (&planes)[C], u8x16 (&out)[C]) noexcept {
    static_assert(C >= 2 && C <= 4);
    // i walks the output bytes: its remainder by C picks the plane and its quotient the sample.
    // With C = 3, byte 17 is out[1] byte 1 and comes from planes[2] sample 5. The two arrays must
    // be distinct, as out is written while planes is still being read.
    for (std::size_t i = 0; i < 16 * C; ++i) out[i / 16].v[i % 16] = planes[i % C].v[i / C];
}
template <std::size_t C>
inline void deinterleave(const u8x16 (&in)[C], u8x16 (&planes)[C]) noexcept {
    static_assert(C >= 2 && C <= 4);
    // The exact inverse of interleave, with source and target subscripts exchanged. Here too the
    // arrays must not be the same one.
    for (std::size_t i = 0; i < 16 * C; ++i) planes[i % C].v[i / C] = in[i / 16].v[i % 16];
}

// Zips and unzips of same-typed integer lanes: zip_lo interleaves the low halves
// (a0 b0 a1 b1 ...), zip_hi the high halves; unzip_even takes the even lanes of a
// then of b, unzip_odd the odd ones.
template <class T, std::size_t N>
    requires std::is_integral_v<T>
inline Lanes<T, N> zip_lo(Lanes<T, N> a, Lanes<T, N> b) noexcept {
    Lanes<T, N> r;
    for (std::size_t i = 0; i < N / 2; ++i) r.v[2 * i] = a.v[i], r.v[2 * i + 1] = b.v[i];
    return r;
}
template <class T, std::size_t N>
    requires std::is_integral_v<T>
inline Lanes<T, N> zip_hi(Lanes<T, N> a, Lanes<T, N> b) noexcept {
    Lanes<T, N> r;
    for (std::size_t i = 0; i < N / 2; ++i) r.v[2 * i] = a.v[N / 2 + i], r.v[2 * i + 1] = b.v[N / 2 + i];
    return r;
}
template <class T, std::size_t N>
    requires std::is_integral_v<T>
inline Lanes<T, N> unzip_even(Lanes<T, N> a, Lanes<T, N> b) noexcept {
    // Undoes a zip: with lo = zip_lo(a, b) and hi = zip_hi(a, b), unzip_even(lo, hi) returns a and
    // unzip_odd(lo, hi) returns b.
    Lanes<T, N> r;
    for (std::size_t i = 0; i < N / 2; ++i) r.v[i] = a.v[2 * i], r.v[N / 2 + i] = b.v[2 * i];
    return r;
}
template <class T, std::size_t N>
    requires std::is_integral_v<T>
inline Lanes<T, N> unzip_odd(Lanes<T, N> a, Lanes<T, N> b) noexcept {
    Lanes<T, N> r;
    for (std::size_t i = 0; i < N / 2; ++i) r.v[i] = a.v[2 * i + 1], r.v[N / 2 + i] = b.v[2 * i + 1];
    return r;
}
// Square tiles transposed in place: rows[r] lane c becomes rows[c] lane r
// (16 x 16 bytes, 8 x 8 u16, 4 x 4 u32).
template <class T, std::size_t N>
    requires std::is_integral_v<T>
inline void transpose_tile(Lanes<T, N> (&rows)[N]) noexcept {
    // The inner loop starts past the diagonal so that each pair is swapped once; starting at 0
    // would swap every pair back again.
    for (std::size_t r = 0; r < N; ++r)
        for (std::size_t c = r + 1; c < N; ++c) std::swap(rows[r].v[c], rows[c].v[r]);
}
// A 4 x 4 tile of RGB pixels: each row holds four 3-byte pixels in bytes 0..11;
// pixel (r, c) moves to (c, r). Bytes 12..15 of every row come out zero.
inline void transpose_tile_rgb(u8x16 (&rows)[4]) noexcept {
    // A separate output is needed because an in-place copy would overwrite pixels still to be
    // read. Its lanes start at zero, which is where the zero bytes 12..15 come from. The pixel at
    // row 1, column 2 (bytes 6..8) lands in row 2 at bytes 3..5.
    u8x16 out[4];
    for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t c = 0; c < 4; ++c)
            for (std::size_t k = 0; k < 3; ++k) out[c].v[3 * r + k] = rows[r].v[3 * c + k];
    for (std::size_t r = 0; r < 4; ++r) rows[r] = out[r];
}

// u16 / i16
inline u16x8 widen_lo(u8x16 a) noexcept { u16x8 r; for (std::size_t i = 0; i < 8; ++i) r.v[i] = a.v[i]; return r; }
// Values are zero-extended, so byte 200 becomes 200. Together with widen_lo this covers all 16
// bytes, and narrow_trunc(lo, hi) puts them back in order.
inline u16x8 widen_hi(u8x16 a) noexcept { u16x8 r; for (std::size_t i = 0; i < 8; ++i) r.v[i] = a.v[i + 8]; return r; }
template <class T, std::size_t N>
    requires(std::is_integral_v<T> && sizeof(T) == 2)
inline Lanes<T, N> mullo(Lanes<T, N> a, Lanes<T, N> b) noexcept {
    // The widening to uint32 is needed: two uint16 operands would be promoted to int, and 65535 *
    // 65535 overflows int. The low 16 bits are the same for signed and unsigned lanes, 0xFFFF *
    // 0xFFFF giving 1 in both readings, so one body serves both.
    return detail::map2(a, b, [](T x, T y) { return static_cast<T>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(x)) * static_cast<std::uint16_t>(y)); });
}
inline u16x8 mulhi(u16x8 a, u16x8 b) noexcept {
    // uint32 parameters hold the full product: 65535 * 65535 is 0xFFFE0001, whose upper half is
    // 65534. Combined with mullo this gives the complete 32-bit product.
    return detail::map2(a, b, [](std::uint32_t x, std::uint32_t y) { return (x * y) >> 16; });
}
inline u16x8 min(u16x8 a, u16x8 b) noexcept { return detail::map2(a, b, [](int x, int y) { return x < y ? x : y; }); }
inline u16x8 max(u16x8 a, u16x8 b) noexcept { return detail::map2(a, b, [](int x, int y) { return x > y ? x : y; }); }
inline i16x8 min(i16x8 a, i16x8 b) noexcept { return detail::map2(a, b, [](int x, int y) { return x < y ? x : y; }); }
inline i16x8 max(i16x8 a, i16x8 b) noexcept { return detail::map2(a, b, [](int x, int y) { return x > y ? x : y; }); }
// The mask keeps the signed lane type, so a true lane reads as -1 and can go straight into select
// with i16x8 operands.
inline i16x8 cmpgt(i16x8 a, i16x8 b) noexcept { return detail::mask2(a, b, [](int x, int y) { return x > y; }); }
inline u16x8 cmpeq(u16x8 a, u16x8 b) noexcept { return detail::mask2(a, b, [](int x, int y) { return x == y; }); }
// The shift is done in 32 bits and cut back to 16, so high bits drop out: 0x1234 shifted by 8
// gives 0x3400.
template <int S> inline u16x8 shl(u16x8 a) noexcept { static_assert(S >= 0 && S < 16); return detail::map2(a, a, [](std::uint32_t x, std::uint32_t) { return x << S; }); }
template <int S> inline u16x8 shr(u16x8 a) noexcept { static_assert(S >= 0 && S < 16); return detail::map2(a, a, [](std::uint32_t x, std::uint32_t) { return x >> S; }); }
// Goes through the unsigned form, which also carries the range check on S. The bit pattern is
// right for negative lanes too: -1 shifted by 4 gives -16.
template <int S> inline i16x8 shl(i16x8 a) noexcept { return bitcast<i16x8>(shl<S>(bitcast<u16x8>(a))); }
// An arithmetic shift, so it rounds toward minus infinity and not toward zero: -5 shifted by 1
// gives -3, where -5 / 2 is -2.
template <int S> inline i16x8 shr(i16x8 a) noexcept { static_assert(S >= 0 && S < 16); return detail::map2(a, a, [](int x, int) { return x >> S; }); }
// Low bytes of a's then b's lanes.
inline u8x16 narrow_trunc(u16x8 a, u16x8 b) noexcept {
    u8x16 r;
    // High bytes are discarded without clamping: 0x01FF becomes 0xFF but 0x0100 becomes 0. Use
    // narrow_sat if lanes can exceed 255.
    for (std::size_t i = 0; i < 8; ++i) r.v[i] = static_cast<std::uint8_t>(a.v[i]), r.v[i + 8] = static_cast<std::uint8_t>(b.v[i]);
    return r;
}
// Unsigned lanes clamped to 255.
inline u8x16 narrow_sat(u16x8 a, u16x8 b) noexcept {
    u8x16 r;
    for (std::size_t i = 0; i < 8; ++i)
        r.v[i] = static_cast<std::uint8_t>(a.v[i] > 255 ? 255 : a.v[i]), r.v[i + 8] = static_cast<std::uint8_t>(b.v[i] > 255 ? 255 : b.v[i]);
    return r;
}
// Signed lanes clamped to 0..255.
inline u8x16 narrow_sat(i16x8 a, i16x8 b) noexcept {
    // The overload picked by the lane type decides what a set top bit means. The pattern 0x8000 is
    // -32768 here and clamps to 0, while the u16x8 overload reads it as 32768 and gives 255.
    auto c = [](int x) { return static_cast<std::uint8_t>(x < 0 ? 0 : x > 255 ? 255 : x); };
    u8x16 r;
    for (std::size_t i = 0; i < 8; ++i) r.v[i] = c(a.v[i]), r.v[i + 8] = c(b.v[i]);
    return r;
}

// u32 / i32
inline u32x4 widen_lo(u16x8 a) noexcept { u32x4 r; for (std::size_t i = 0; i < 4; ++i) r.v[i] = a.v[i]; return r; }
inline u32x4 widen_hi(u16x8 a) noexcept { u32x4 r; for (std::size_t i = 0; i < 4; ++i) r.v[i] = a.v[i + 4]; return r; }
// Sign-extends, unlike the u16x8 overload: the pattern 0xFFFE becomes -2 here and 65534 there. A
// bitcast between the two types before widening changes the values.
inline i32x4 widen_lo(i16x8 a) noexcept { i32x4 r; for (std::size_t i = 0; i < 4; ++i) r.v[i] = a.v[i]; return r; }
inline i32x4 widen_hi(i16x8 a) noexcept { i32x4 r; for (std::size_t i = 0; i < 4; ++i) r.v[i] = a.v[i + 4]; return r; }
template <class T, std::size_t N>
    requires(std::is_integral_v<T> && sizeof(T) == 4)
inline Lanes<T, N> mullo(Lanes<T, N> a, Lanes<T, N> b) noexcept {
    // Multiplying as unsigned keeps overflow defined and leaves the product modulo 2^32: 65536 *
    // 65536 gives 0.
    return detail::map2(a, b, [](T x, T y) { return static_cast<T>(static_cast<std::uint32_t>(x) * static_cast<std::uint32_t>(y)); });
}
// Pairwise a[2i]*b[2i] + a[2i+1]*b[2i+1], wrapping (only -32768^2 twice overflows).
inline i32x4 madd(i16x8 a, i16x8 b) noexcept {
    i32x4 r;
    for (std::size_t i = 0; i < 4; ++i) {
        // Each product fits an int32, the largest being 2^30. Just the sum can overflow, so it is
        // taken in unsigned: four lanes of -32768 give 2^30 + 2^30 = 2^31, which reads back as
        // INT32_MIN.
        const std::uint32_t s = static_cast<std::uint32_t>(std::int32_t{a.v[2 * i]} * b.v[2 * i]) +
                                static_cast<std::uint32_t>(std::int32_t{a.v[2 * i + 1]} * b.v[2 * i + 1]);
        r.v[i] = static_cast<std::int32_t>(s);
    }
    return r;
}
// S is held below 32 at compile time because shifting a 32-bit value by its full width is
// undefined in C++. Clearing a lane needs zero(), not a shift.
template <int S> inline u32x4 shl(u32x4 a) noexcept { static_assert(S >= 0 && S < 32); return detail::map2(a, a, [](std::uint32_t x, std::uint32_t) { return x << S; }); }
template <int S> inline u32x4 shr(u32x4 a) noexcept { static_assert(S >= 0 && S < 32); return detail::map2(a, a, [](std::uint32_t x, std::uint32_t) { return x >> S; }); }
template <int S> inline i32x4 shl(i32x4 a) noexcept { return bitcast<i32x4>(shl<S>(bitcast<u32x4>(a))); }
// Copies of the sign bit enter from the top, so negative lanes stay negative; the u32x4 overload
// brings in zeros.
template <int S> inline i32x4 shr(i32x4 a) noexcept { static_assert(S >= 0 && S < 32); return detail::map2(a, a, [](std::int32_t x, std::int32_t) { return x >> S; }); }
inline i32x4 min(i32x4 a, i32x4 b) noexcept { return detail::map2(a, b, [](std::int32_t x, std::int32_t y) { return x < y ? x : y; }); }
inline i32x4 max(i32x4 a, i32x4 b) noexcept { return detail::map2(a, b, [](std::int32_t x, std::int32_t y) { return x > y ? x : y; }); }
inline i32x4 cmpgt(i32x4 a, i32x4 b) noexcept { return detail::mask2(a, b, [](std::int32_t x, std::int32_t y) { return x > y; }); }
inline i32x4 cmpeq(i32x4 a, i32x4 b) noexcept { return detail::mask2(a, b, [](std::int32_t x, std::int32_t y) { return x == y; }); }
// Signed lanes clamped to 0..65535.
inline u16x8 narrow_sat(i32x4 a, i32x4 b) noexcept {
    // Both ends are clamped: -1 gives 0 and 70000 gives 65535. Applying a u8 narrow_sat to the
    // result takes i32 lanes down to bytes in two saturating steps.
    auto c = [](std::int32_t x) { return static_cast<std::uint16_t>(x < 0 ? 0 : x > 65535 ? 65535 : x); };
    u16x8 r;
    for (std::size_t i = 0; i < 4; ++i) r.v[i] = c(a.v[i]), r.v[i + 4] = c(b.v[i]);
    return r;
}

// i64
inline i64x2 mullo(i64x2 a, i64x2 b) noexcept {
    // The unsigned product wraps modulo 2^64, and its low 64 bits are also the correct signed
    // result whenever that fits.
    return detail::map2(a, b, [](std::int64_t x, std::int64_t y) { return static_cast<std::int64_t>(static_cast<std::uint64_t>(x) * static_cast<std::uint64_t>(y)); });
}
// Keeps the sign, so -1 stays -1 for every permitted S and -4 shifted by 1 gives -2.
template <int S> inline i64x2 shr(i64x2 a) noexcept { static_assert(S >= 0 && S < 64); return detail::map2(a, a, [](std::int64_t x, std::int64_t) { return x >> S; }); }
inline i64x2 cmpgt(i64x2 a, i64x2 b) noexcept { return detail::mask2(a, b, [](std::int64_t x, std::int64_t y) { return x > y; }); }

// f32 / f64. min/max mean std::min/std::max: the first operand unless the second
// is strictly less (greater), so a NaN second operand and equal zeros give the first.
template <class T, std::size_t N> requires std::is_floating_point_v<T>
inline Lanes<T, N> add(Lanes<T, N> a, Lanes<T, N> b) noexcept { return detail::map2(a, b, [](T x, T y) { return x + y; }); }
template <class T, std::size_t N> requires std::is_floating_point_v<T>
inline Lanes<T, N> sub(Lanes<T, N> a, Lanes<T, N> b) noexcept { return detail::map2(a, b, [](T x, T y) { return x - y; }); }
template <class T, std::size_t N> requires std::is_floating_point_v<T>
inline Lanes<T, N> mul(Lanes<T, N> a, Lanes<T, N> b) noexcept { return detail::map2(a, b, [](T x, T y) { return x * y; }); }
template <class T, std::size_t N> requires std::is_floating_point_v<T>
inline Lanes<T, N> div(Lanes<T, N> a, Lanes<T, N> b) noexcept { return detail::map2(a, b, [](T x, T y) { return x / y; }); }
// The operand order matters to callers. min(NaN, 1) is NaN because a is kept when the comparison
// fails, while min(1, NaN) is 1; min(0.0, -0.0) returns the first zero.
template <class T, std::size_t N> requires std::is_floating_point_v<T>
inline Lanes<T, N> min(Lanes<T, N> a, Lanes<T, N> b) noexcept { return detail::map2(a, b, [](T x, T y) { return y < x ? y : x; }); }
// Keeps a on a failed comparison, as min does. To clamp x so that a NaN becomes the bound, pass
// the bound first and x second.
template <class T, std::size_t N> requires std::is_floating_point_v<T>
inline Lanes<T, N> max(Lanes<T, N> a, Lanes<T, N> b) noexcept { return detail::map2(a, b, [](T x, T y) { return x < y ? y : x; }); }
// Compares as numbers, so 0.0 equals -0.0 and a NaN lane matches nothing, itself included. A true
// lane is all-ones, which is a NaN when read as a float: feed it to select or the bitwise
// operations, not to arithmetic.
template <class T, std::size_t N> requires std::is_floating_point_v<T>
inline Lanes<T, N> cmpeq(Lanes<T, N> a, Lanes<T, N> b) noexcept { return detail::mask2(a, b, [](T x, T y) { return x == y; }); }
template <class T, std::size_t N> requires std::is_floating_point_v<T>
inline Lanes<T, N> cmplt(Lanes<T, N> a, Lanes<T, N> b) noexcept { return detail::mask2(a, b, [](T x, T y) { return x < y; }); }
template <class T, std::size_t N> requires std::is_floating_point_v<T>
inline Lanes<T, N> cmple(Lanes<T, N> a, Lanes<T, N> b) noexcept { return detail::mask2(a, b, [](T x, T y) { return x <= y; }); }
// True where either operand is NaN. cmpunord(a, a) is therefore a NaN mask for a single vector.
template <class T, std::size_t N> requires std::is_floating_point_v<T>
inline Lanes<T, N> cmpunord(Lanes<T, N> a, Lanes<T, N> b) noexcept { return detail::mask2(a, b, [](T x, T y) { return std::isnan(x) || std::isnan(y); }); }
// Rounds toward minus infinity and stays in floating point, so -0.5 gives -1. Large values need no
// range check, unlike the conversions to i32.
template <class T, std::size_t N> requires std::is_floating_point_v<T>
inline Lanes<T, N> floor(Lanes<T, N> a) noexcept { return detail::map2(a, a, [](T x, T) { return std::floor(x); }); }
// Drops the fraction toward zero: -1.5 gives -1, where floor gives -2.
template <class T, std::size_t N> requires std::is_floating_point_v<T>
inline Lanes<T, N> trunc(Lanes<T, N> a) noexcept { return detail::map2(a, a, [](T x, T) { return std::trunc(x); }); }
// a * b + c with one rounding.
inline f32x4 fma(f32x4 a, f32x4 b, f32x4 c) noexcept {
    f32x4 r;
    // The single rounding is visible. With a = b = 1 + 2^-12 and c = -(1 + 2^-11), a separate
    // float multiply rounds the 2^-24 term away and the sum is 0, while fma returns 2^-24.
    // Replacing this with a * b + c changes results.
    for (std::size_t i = 0; i < 4; ++i) r.v[i] = std::fma(a.v[i], b.v[i], c.v[i]);
    return r;
}
inline f64x2 fma(f64x2 a, f64x2 b, f64x2 c) noexcept {
    f64x2 r;
    for (std::size_t i = 0; i < 2; ++i) r.v[i] = std::fma(a.v[i], b.v[i], c.v[i]);
    return r;
}
// Integers beyond 2^24 may not fit a float's precision and are rounded: 16777217 becomes 16777216.
inline f32x4 to_f32(i32x4 a) noexcept { f32x4 r; for (std::size_t i = 0; i < 4; ++i) r.v[i] = static_cast<float>(a.v[i]); return r; }
// Reads lanes 0 and 1 alone, since two doubles fill the vector. Each float is exactly
// representable as a double, so nothing is rounded; the same holds for the i32x4 overload.
inline f64x2 to_f64_lo(f32x4 a) noexcept { return f64x2{{a.v[0], a.v[1]}}; }
inline f64x2 to_f64_lo(i32x4 a) noexcept { return f64x2{{static_cast<double>(a.v[0]), static_cast<double>(a.v[1])}}; }
// Two doubles rounded to float in lanes 0-1; lanes 2-3 zero.
inline f32x4 to_f32(f64x2 a) noexcept { return f32x4{{static_cast<float>(a.v[0]), static_cast<float>(a.v[1]), 0.0f, 0.0f}}; }

namespace detail {
// Converts one float or double so that the final cast is reached just with values that fit. A cast
// of NaN or of an out-of-range value would be undefined, hence the three tests first.
template <class F>
inline std::int32_t sat_i32(F x) noexcept {
    // NaN has to be caught on its own because it fails both comparisons below and would reach the
    // cast.
    if (std::isnan(x)) return 0;
    // The bound is 2^31, which float and double both hold exactly, and not INT32_MAX, which a
    // float cannot represent. With >= it catches the first value that is too large.
    if (x >= F(2147483648.0)) return std::numeric_limits<std::int32_t>::max();
    if (x < F(-2147483648.0)) return std::numeric_limits<std::int32_t>::min();
    // What remains is cut toward zero: 3.9 gives 3 and -3.9 gives -3.
    return static_cast<std::int32_t>(x);
}
}  // namespace detail
// Toward zero, NaN -> 0, out of range -> INT32_MIN/INT32_MAX.
inline i32x4 to_i32_trunc_sat(f32x4 a) noexcept {
    i32x4 r;
    for (std::size_t i = 0; i < 4; ++i) r.v[i] = detail::sat_i32(a.v[i]);
    return r;
}
// Nearest, ties to even, with the same saturation.
inline i32x4 to_i32_nearest_sat(f32x4 a) noexcept {
    i32x4 r;
    // nearbyint rounds by the current mode, which is nearest-even by default: 2.5 gives 2 and 3.5
    // gives 4. Its result is already whole, so the truncation inside sat_i32 removes nothing. NaN
    // and huge values pass through it and are settled there.
    for (std::size_t i = 0; i < 4; ++i) r.v[i] = detail::sat_i32(std::nearbyint(a.v[i]));
    return r;
}
// Two doubles toward zero, saturating, in lanes 0-1; lanes 2-3 zero.
inline i32x4 to_i32_trunc_sat(f64x2 a) noexcept { return i32x4{{detail::sat_i32(a.v[0]), detail::sat_i32(a.v[1]), 0, 0}}; }

}  // namespace scalar

#if ZARVEL_VEC128_SSE41
// ---------------------------------------------------------------------------
// SSE4.1. Every function carries the target itself, so callers need the target
// too (a `#pragma GCC target("sse4.1")` region is the simplest way).
// ---------------------------------------------------------------------------
#define ZV_SSE [[gnu::target("sse4.1"), gnu::always_inline]] inline

namespace sse41 {

// One __m128i serves all integer lane types. T and N exist just in the type, where sizeof(T)
// selects the instruction width and the signedness selects the overload, for example signed or
// unsigned min.
template <class T, std::size_t N>
struct IntLanes {
    using lane_type = T;
    static constexpr std::size_t lanes = N;
    __m128i v;

    // An unaligned load, so p needs no particular alignment, but 16 bytes must be readable.
    ZV_SSE static IntLanes load(const T* p) noexcept { return {{_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))}}; }
    ZV_SSE static IntLanes zero() noexcept { return {{_mm_setzero_si128()}}; }
    ZV_SSE static IntLanes splat(T x) noexcept {
        // The casts satisfy the intrinsics' signed parameters and keep the bits: a u8 of 200 is
        // passed as -56 and still fills the lanes with 0xC8.
        if constexpr (sizeof(T) == 1) return {{_mm_set1_epi8(static_cast<char>(x))}};
        else if constexpr (sizeof(T) == 2) return {{_mm_set1_epi16(static_cast<short>(x))}};
        else if constexpr (sizeof(T) == 4) return {{_mm_set1_epi32(static_cast<int>(x))}};
        else return {{_mm_set1_epi64x(static_cast<long long>(x))}};
    }
    // Through a zeroed block: never reads past p + k.
    ZV_SSE static IntLanes load_partial(const void* p, std::size_t k) noexcept {
        // The block is aligned because _mm_load_si128 requires it, and zeroed so that bytes k to
        // 15 read as zero. k may not exceed 16, or the copy would run over the block.
        alignas(16) std::uint8_t b[16] = {};
        if (k) std::memcpy(b, p, k);
        return {{_mm_load_si128(reinterpret_cast<const __m128i*>(b))}};
    }
};
// A separate type from IntLanes because the float intrinsics take __m128. Operations that care
// about bits alone cross over through detail::bits and detail::wrap.
struct f32x4 {
    using lane_type = float;
    static constexpr std::size_t lanes = 4;
    __m128 v;

    ZV_SSE static f32x4 load(const float* p) noexcept { return {{_mm_loadu_ps(p)}}; }
    ZV_SSE static f32x4 zero() noexcept { return {{_mm_setzero_ps()}}; }
    ZV_SSE static f32x4 splat(float x) noexcept { return {{_mm_set1_ps(x)}}; }
    ZV_SSE static f32x4 load_partial(const void* p, std::size_t k) noexcept {
        // k is in bytes here too: 8 fills lanes 0 and 1, and the zero bytes left over read as +0.0
        // in lanes 2 and 3.
        alignas(16) std::uint8_t b[16] = {};
        if (k) std::memcpy(b, p, k);
        return {{_mm_castsi128_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(b)))}};
    }
};
// Mirrors f32x4 with a __m128d register, since the double intrinsics have a register type of their
// own.
struct f64x2 {
    using lane_type = double;
    static constexpr std::size_t lanes = 2;
    __m128d v;

    ZV_SSE static f64x2 load(const double* p) noexcept { return {{_mm_loadu_pd(p)}}; }
    ZV_SSE static f64x2 zero() noexcept { return {{_mm_setzero_pd()}}; }
    ZV_SSE static f64x2 splat(double x) noexcept { return {{_mm_set1_pd(x)}}; }
    ZV_SSE static f64x2 load_partial(const void* p, std::size_t k) noexcept {
        // Same zeroed and aligned block as the other partial loads; 8 bytes fill lane 0 and leave
        // lane 1 at +0.0.
        alignas(16) std::uint8_t b[16] = {};
        if (k) std::memcpy(b, p, k);
        return {{_mm_castsi128_pd(_mm_load_si128(reinterpret_cast<const __m128i*>(b)))}};
    }
};

using u8x16 = IntLanes<std::uint8_t, 16>;
using i8x16 = IntLanes<std::int8_t, 16>;
using u16x8 = IntLanes<std::uint16_t, 8>;
using i16x8 = IntLanes<std::int16_t, 8>;
using u32x4 = IntLanes<std::uint32_t, 4>;
using i32x4 = IntLanes<std::int32_t, 4>;
using i64x2 = IntLanes<std::int64_t, 2>;

namespace detail {
// These overloads view any of the three register types as raw integer bits, with no numeric
// conversion: a lane of 1.0f reads as 0x3F800000. They let store, bitcast and the bitwise
// templates have one body for all vector types.
ZV_SSE __m128i bits(__m128i a) noexcept { return a; }
ZV_SSE __m128i bits(__m128 a) noexcept { return _mm_castps_si128(a); }
ZV_SSE __m128i bits(__m128d a) noexcept { return _mm_castpd_si128(a); }
// The way back from bits. V cannot be deduced from a __m128i, so callers name it, and its
// lane_type decides which register type to restore.
template <class V> ZV_SSE V wrap(__m128i a) noexcept {
    V r;
    if constexpr (std::is_same_v<typename V::lane_type, float>) r.v = _mm_castsi128_ps(a);
    else if constexpr (std::is_same_v<typename V::lane_type, double>) r.v = _mm_castsi128_pd(a);
    else r.v = a;
    return r;
}
}  // namespace detail

// V is deduced from the vector alone, as the pointer's type is a dependent member. p may have any
// alignment.
template <class V> ZV_SSE void store(typename V::lane_type* p, V a) noexcept { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), detail::bits(a.v)); }
template <class V> ZV_SSE void store_partial(void* p, std::size_t k, V a) noexcept {
    // Goes through a stack block so that no byte past p + k is written. The block needs no
    // initialiser, as the aligned store fills all of it.
    alignas(16) std::uint8_t b[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(b), detail::bits(a.v));
    if (k) std::memcpy(p, b, k);
}
// maskmovdqu is a non-temporal store; blending keeps the write cached.
ZV_SSE void store_masked(std::uint8_t* p, u8x16 a, u8x16 mask) noexcept {
    // Reads all 16 bytes and writes all 16 back, the unselected ones with their old values.
    // Another thread must not change those bytes in between, or its write would be undone, even
    // though the mask excludes them.
    const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_blendv_epi8(old, a.v, mask.v));
}
template <class To, class V> ZV_SSE To bitcast(V a) noexcept { return detail::wrap<To>(detail::bits(a.v)); }

template <std::size_t I, class V> ZV_SSE typename V::lane_type extract(V a) noexcept {
    using T = typename V::lane_type;
    static_assert(I < V::lanes);
    // _mm_extract_ps returns the lane's bits in an int, not its value, so the bits are cast back
    // to float; an ordinary conversion would turn 1.0f into 1065353216. The integer branches cast
    // to T, which restores the sign of i8 and i16 lanes that arrive zero-extended.
    if constexpr (std::is_same_v<T, float>) { const int b = _mm_extract_ps(a.v, I); return std::bit_cast<float>(b); }
    else if constexpr (std::is_same_v<T, double>) { return _mm_cvtsd_f64(I == 0 ? a.v : _mm_unpackhi_pd(a.v, a.v)); }
    else if constexpr (sizeof(T) == 1) return static_cast<T>(_mm_extract_epi8(a.v, I));
    else if constexpr (sizeof(T) == 2) return static_cast<T>(_mm_extract_epi16(a.v, I));
    else if constexpr (sizeof(T) == 4) return static_cast<T>(_mm_extract_epi32(a.v, I));
    else return static_cast<T>(_mm_extract_epi64(a.v, I));
}
template <std::size_t I, class V> ZV_SSE V insert(V a, typename V::lane_type x) noexcept {
    using T = typename V::lane_type;
    static_assert(I < V::lanes);
    // The immediate of insertps holds the target lane in bits 4 and 5, so I = 2 becomes 0x20. The
    // remaining bits stay zero, meaning source lane 0 and no lanes cleared. For doubles, move_sd
    // replaces the low lane and unpacklo_pd keeps the low lane while putting x above it.
    if constexpr (std::is_same_v<T, float>) a.v = _mm_insert_ps(a.v, _mm_set_ss(x), I << 4);
    else if constexpr (std::is_same_v<T, double>) a.v = I == 0 ? _mm_move_sd(a.v, _mm_set_sd(x)) : _mm_unpacklo_pd(a.v, _mm_set_sd(x));
    else if constexpr (sizeof(T) == 1) a.v = _mm_insert_epi8(a.v, static_cast<int>(x), I);
    else if constexpr (sizeof(T) == 2) a.v = _mm_insert_epi16(a.v, static_cast<int>(x), I);
    else if constexpr (sizeof(T) == 4) a.v = _mm_insert_epi32(a.v, static_cast<int>(x), I);
    else a.v = _mm_insert_epi64(a.v, static_cast<long long>(x), I);
    return a;
}
template <std::size_t I> ZV_SSE u8x16 concat_shift(u8x16 lo, u8x16 hi) noexcept {
    static_assert(I <= 16);
    // palignr takes the high block first, so hi comes before lo here. It shifts the joined 32
    // bytes right by I, which for I = 16 leaves hi alone.
    return {{_mm_alignr_epi8(hi.v, lo.v, I)}};
}

template <class V> ZV_SSE V bit_and(V a, V b) noexcept { return detail::wrap<V>(_mm_and_si128(detail::bits(a.v), detail::bits(b.v))); }
template <class V> ZV_SSE V bit_or(V a, V b) noexcept { return detail::wrap<V>(_mm_or_si128(detail::bits(a.v), detail::bits(b.v))); }
template <class V> ZV_SSE V bit_xor(V a, V b) noexcept { return detail::wrap<V>(_mm_xor_si128(detail::bits(a.v), detail::bits(b.v))); }
// The instruction complements its first operand, which matches ~a & b; swapping the arguments
// would silently give a & ~b.
template <class V> ZV_SSE V bit_andnot(V a, V b) noexcept { return detail::wrap<V>(_mm_andnot_si128(detail::bits(a.v), detail::bits(b.v))); }
template <class V> ZV_SSE V select(V mask, V a, V b) noexcept {
    // blendv takes its second operand where the mask bit is set, so b is passed first and a
    // second.
    return detail::wrap<V>(_mm_blendv_epi8(detail::bits(b.v), detail::bits(a.v), detail::bits(mask.v)));
}
// testz returns 1 when x & x has no bit set, that is when the vector is all zero, hence the
// negation.
template <class V> ZV_SSE bool any(V a) noexcept { const __m128i x = detail::bits(a.v); return !_mm_testz_si128(x, x); }

template <class T, std::size_t N> requires std::is_integral_v<T>
ZV_SSE IntLanes<T, N> add(IntLanes<T, N> a, IntLanes<T, N> b) noexcept {
    // Two's complement addition gives the same bits for signed and unsigned lanes, so the lane
    // width alone picks the instruction. Lanes of every width wrap, like the scalar twin.
    if constexpr (sizeof(T) == 1) return {{_mm_add_epi8(a.v, b.v)}};
    else if constexpr (sizeof(T) == 2) return {{_mm_add_epi16(a.v, b.v)}};
    else if constexpr (sizeof(T) == 4) return {{_mm_add_epi32(a.v, b.v)}};
    else return {{_mm_add_epi64(a.v, b.v)}};
}
template <class T, std::size_t N> requires std::is_integral_v<T>
ZV_SSE IntLanes<T, N> sub(IntLanes<T, N> a, IntLanes<T, N> b) noexcept {
    if constexpr (sizeof(T) == 1) return {{_mm_sub_epi8(a.v, b.v)}};
    else if constexpr (sizeof(T) == 2) return {{_mm_sub_epi16(a.v, b.v)}};
    else if constexpr (sizeof(T) == 4) return {{_mm_sub_epi32(a.v, b.v)}};
    else return {{_mm_sub_epi64(a.v, b.v)}};
}

// u8
ZV_SSE u8x16 adds(u8x16 a, u8x16 b) noexcept { return {{_mm_adds_epu8(a.v, b.v)}}; }
ZV_SSE u8x16 subs(u8x16 a, u8x16 b) noexcept { return {{_mm_subs_epu8(a.v, b.v)}}; }
ZV_SSE u8x16 min(u8x16 a, u8x16 b) noexcept { return {{_mm_min_epu8(a.v, b.v)}}; }
ZV_SSE u8x16 max(u8x16 a, u8x16 b) noexcept { return {{_mm_max_epu8(a.v, b.v)}}; }
// One of the two saturating differences is 0 in each lane, so the OR yields the other. For 3 and
// 10 the halves are 0 and 7.
ZV_SSE u8x16 absdiff(u8x16 a, u8x16 b) noexcept { return {{_mm_or_si128(_mm_subs_epu8(a.v, b.v), _mm_subs_epu8(b.v, a.v))}}; }
ZV_SSE u8x16 cmpeq(u8x16 a, u8x16 b) noexcept { return {{_mm_cmpeq_epi8(a.v, b.v)}}; }
// No unsigned byte compare: a >= b exactly when max(a, b) == a.
ZV_SSE u8x16 cmpge(u8x16 a, u8x16 b) noexcept { return {{_mm_cmpeq_epi8(_mm_max_epu8(a.v, b.v), a.v)}}; }
ZV_SSE u8x16 cmpgt(u8x16 a, u8x16 b) noexcept {
    // max(a, b) == b means a <= b, and the XOR with all-ones inverts that into a > b. For 200 and
    // 100 the maximum is 200, the equality with b fails and the lane becomes 0xFF.
    return {{_mm_xor_si128(_mm_cmpeq_epi8(_mm_max_epu8(a.v, b.v), b.v), _mm_set1_epi8(-1))}};
}
// No 8-bit shift: shift 16-bit lanes and drop the bits that crossed a byte.
template <int S> ZV_SSE u8x16 shl(u8x16 a) noexcept {
    static_assert(S >= 0 && S < 8);
    // After the 16-bit shift, the low S bits of each upper byte hold bits from the byte below. For
    // S = 3 the mask is 0xF8, which clears them.
    return {{_mm_and_si128(_mm_slli_epi16(a.v, S), _mm_set1_epi8(static_cast<char>((0xFF << S) & 0xFF)))}};
}
template <int S> ZV_SSE u8x16 shr(u8x16 a) noexcept {
    static_assert(S >= 0 && S < 8);
    // The mirror case: bits of the upper byte fall into the top of the lower one, and for S = 3
    // the mask 0x1F removes them.
    return {{_mm_and_si128(_mm_srli_epi16(a.v, S), _mm_set1_epi8(static_cast<char>(0xFF >> S)))}};
}

// pshufb zeroes only when bit 7 is set: saturating +0x70 keeps 0..15 below 0x80
// with the low nibble intact and pushes 16..255 to 0x80 or above.
ZV_SSE u8x16 lookup16(u8x16 table, u8x16 idx) noexcept {
    // Index 5 becomes 0x75 and selects entry 5, 16 becomes 0x80 and gives 0, and 200 saturates to
    // 0xFF and gives 0. A wrapping add would turn 200 into 0x38 and return entry 8 instead.
    return {{_mm_shuffle_epi8(table.v, _mm_adds_epu8(idx.v, _mm_set1_epi8(0x70)))}};
}
ZV_SSE u8x16 lookup32(u8x16 t0, u8x16 t1, u8x16 idx) noexcept {
    const u8x16 hi{{_mm_sub_epi8(idx.v, _mm_set1_epi8(16))}};  // 0..15 wrap to 240..255 and miss
    // At most one of the two lookups can hit, so the OR merges them. Index 20 misses t0 and reads
    // t1[4]; index 40 becomes 24 and misses both, giving 0.
    return {{_mm_or_si128(lookup16(t0, idx).v, lookup16(t1, hi).v)}};
}
ZV_SSE u8x16 lookup256(const std::uint8_t* table, u8x16 idx) noexcept {
    // Spills the indices, replaces each with its table byte in scalar code and loads them back. It
    // reads just the entries asked for, whereas Table256::load reads all 256 up front.
    alignas(16) std::uint8_t k[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(k), idx.v);
    for (auto& b : k) b = table[b];
    return {{_mm_load_si128(reinterpret_cast<const __m128i*>(k))}};
}
// row[k] holds entries 16k to 16k + 15, so an index splits into a row number in its high nibble
// and a position in its low one.
struct Table256 {
    __m128i row[16];
    ZV_SSE static Table256 load(const std::uint8_t* p) noexcept {
        Table256 r;
        for (int k = 0; k < 16; ++k) r.row[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        return r;
    }
};
// Sixteen shuffles on the low nibble, narrowed to one by the four high bits in turn,
// each blend keyed on that bit shifted to the top of its byte.
ZV_SSE u8x16 lookup(const Table256& table, u8x16 idx) noexcept {
    // Clearing the high nibble also clears bit 7, so none of the sixteen shuffles zeroes a byte.
    const __m128i lo = _mm_and_si128(idx.v, _mm_set1_epi8(0x0F));
    // Brings index bits 4, 5 and 6 up to bit 7 of their bytes. Bits that cross from the lower byte
    // land in the low end of the upper one, where blendv does not look, so no masking is needed.
    const __m128i m4 = _mm_slli_epi16(idx.v, 3), m5 = _mm_slli_epi16(idx.v, 2), m6 = _mm_slli_epi16(idx.v, 1);
    __m128i q[4];
    for (int j = 0; j < 4; ++j) {
        // j stands for the top two index bits, so each pass covers four rows, or 64 entries.
        const __m128i* t = table.row + 4 * j;
        const __m128i a = _mm_blendv_epi8(_mm_shuffle_epi8(t[0], lo), _mm_shuffle_epi8(t[1], lo), m4);
        const __m128i b = _mm_blendv_epi8(_mm_shuffle_epi8(t[2], lo), _mm_shuffle_epi8(t[3], lo), m4);
        q[j] = _mm_blendv_epi8(a, b, m5);
    }
    // Index 0xB7 shows the path: bits 4 and 5 are set, so the pass j = 2 picks row 11 out of rows
    // 8 to 11; bit 6 is clear, which keeps q[2] over q[3]; bit 7 is set, which takes the second
    // pair. The result is entry 7 of row 11, entry 183.
    return {{_mm_blendv_epi8(_mm_blendv_epi8(q[0], q[1], m6), _mm_blendv_epi8(q[2], q[3], m6), idx.v)}};
}
template <std::size_t B> ZV_SSE u8x16 reverse_pixels(u8x16 a) noexcept {
    static_assert(B == 1 || B == 2 || B == 3 || B == 4);
    // Each mask lists, from output byte 0 upward, the input byte to copy. The -128 in the
    // three-byte case has bit 7 set and so zeroes byte 15, as the scalar twin does.
    __m128i m;
    if constexpr (B == 1) m = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    else if constexpr (B == 2) m = _mm_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1);
    else if constexpr (B == 3) m = _mm_setr_epi8(12, 13, 14, 9, 10, 11, 6, 7, 8, 3, 4, 5, 0, 1, 2, -128);
    else m = _mm_setr_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    return {{_mm_shuffle_epi8(a.v, m)}};
}

namespace detail {
// Three-channel shuffles: each output block is the OR of one pshufb per source
// block; -128 entries give zero. Tables [out][src][byte].
using Shuffle3 = std::array<std::array<std::array<signed char, 16>, 3>, 3>;
// Output byte 16j+i is sample (16j+i)/3 of plane (16j+i)%3.
inline constexpr Shuffle3 kInterleave3 = [] {
    Shuffle3 m{};
    for (int j = 0; j < 3; ++j)
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 16; ++i) {
                // For output block 1, byte 1, k is 17: that is channel 2, sample 5. So m[1][2][1]
                // is 5 and the entries for the other two channels are -128.
                const int k = 16 * j + i;
                m[j][c][i] = static_cast<signed char>(k % 3 == c ? k / 3 : -128);
            }
    return m;
}();
// Plane byte i of channel c is input byte 3i+c, in block (3i+c)/16.
inline constexpr Shuffle3 kDeinterleave3 = [] {
    Shuffle3 m{};
    for (int c = 0; c < 3; ++c)
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 16; ++i) {
                // For channel 1, sample 6, k is 19: block 1, byte 3. So m[1][1][6] is 3 and the
                // entries for blocks 0 and 2 are -128.
                const int k = 3 * i + c;
                m[c][j][i] = static_cast<signed char>(k / 16 == j ? k % 16 : -128);
            }
    return m;
}();
// ORing the three shuffles works because, for each output byte, one source has a real index and
// the other two have -128 and supply zero. The masks are loaded unaligned, as an array of signed
// char promises no 16-byte alignment.
ZV_SSE __m128i gather3(const __m128i (&src)[3], const std::array<std::array<signed char, 16>, 3>& m) noexcept {
    __m128i r = _mm_setzero_si128();
    for (int s = 0; s < 3; ++s)
        r = _mm_or_si128(r, _mm_shuffle_epi8(src[s], _mm_loadu_si128(reinterpret_cast<const __m128i*>(m[s].data()))));
    return r;
}
}  // namespace detail

template <std::size_t C>
ZV_SSE void interleave(const u8x16 (&planes)[C], u8x16 (&out)[C]) noexcept {
    static_assert(C >= 2 && C <= 4);
    if constexpr (C == 2) {
        // out[0] is written before planes is read for out[1], so the two arrays may not overlap
        // here either.
        out[0].v = _mm_unpacklo_epi8(planes[0].v, planes[1].v);
        out[1].v = _mm_unpackhi_epi8(planes[0].v, planes[1].v);
    } else if constexpr (C == 4) {
        // Byte unpacking pairs channels 0 and 1, and channels 2 and 3, sample by sample: the
        // 0-suffixed registers hold samples 0..7 and the 1-suffixed ones 8..15. Unpacking those
        // pairs as 16-bit units then puts the four channels of a sample side by side, four pixels
        // per output.
        const __m128i ab0 = _mm_unpacklo_epi8(planes[0].v, planes[1].v), ab1 = _mm_unpackhi_epi8(planes[0].v, planes[1].v);
        const __m128i cd0 = _mm_unpacklo_epi8(planes[2].v, planes[3].v), cd1 = _mm_unpackhi_epi8(planes[2].v, planes[3].v);
        out[0].v = _mm_unpacklo_epi16(ab0, cd0);
        out[1].v = _mm_unpackhi_epi16(ab0, cd0);
        out[2].v = _mm_unpacklo_epi16(ab1, cd1);
        out[3].v = _mm_unpackhi_epi16(ab1, cd1);
    } else {
        // The sources are gathered first because gather3 needs all three blocks for each output:
        // any 16 output bytes mix all three channels.
        const __m128i src[3] = {planes[0].v, planes[1].v, planes[2].v};
        for (int j = 0; j < 3; ++j) out[j].v = detail::gather3(src, detail::kInterleave3[j]);
    }
}
template <std::size_t C>
ZV_SSE void deinterleave(const u8x16 (&in)[C], u8x16 (&planes)[C]) noexcept {
    static_assert(C >= 2 && C <= 4);
    if constexpr (C == 2) {
        // Channel 0 sits in the low byte of each 16-bit lane and channel 1 in the high one.
        // Masking, or shifting right by 8, leaves values of 0..255, which packus passes through
        // without clamping.
        const __m128i even = _mm_set1_epi16(0x00FF);
        planes[0].v = _mm_packus_epi16(_mm_and_si128(in[0].v, even), _mm_and_si128(in[1].v, even));
        planes[1].v = _mm_packus_epi16(_mm_srli_epi16(in[0].v, 8), _mm_srli_epi16(in[1].v, 8));
    } else if constexpr (C == 4) {
        // Groups the four samples of each channel within a block, so that dword c holds channel c.
        const __m128i g = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
        const __m128i a = _mm_shuffle_epi8(in[0].v, g), b = _mm_shuffle_epi8(in[1].v, g);
        const __m128i c = _mm_shuffle_epi8(in[2].v, g), d = _mm_shuffle_epi8(in[3].v, g);
        // Merging dwords pairs the same channel of two blocks: ab0 holds channels 0 and 1 of
        // blocks 0 and 1, ab1 channels 2 and 3. Joining 64-bit halves with the cd registers then
        // completes each plane in block order.
        const __m128i ab0 = _mm_unpacklo_epi32(a, b), ab1 = _mm_unpackhi_epi32(a, b);
        const __m128i cd0 = _mm_unpacklo_epi32(c, d), cd1 = _mm_unpackhi_epi32(c, d);
        planes[0].v = _mm_unpacklo_epi64(ab0, cd0);
        planes[1].v = _mm_unpackhi_epi64(ab0, cd0);
        planes[2].v = _mm_unpacklo_epi64(ab1, cd1);
        planes[3].v = _mm_unpackhi_epi64(ab1, cd1);
    } else {
        const __m128i src[3] = {in[0].v, in[1].v, in[2].v};
        for (int c = 0; c < 3; ++c) planes[c].v = detail::gather3(src, detail::kDeinterleave3[c]);
    }
}

template <class T, std::size_t N> requires std::is_integral_v<T>
ZV_SSE IntLanes<T, N> zip_lo(IntLanes<T, N> a, IntLanes<T, N> b) noexcept {
    if constexpr (sizeof(T) == 1) return {{_mm_unpacklo_epi8(a.v, b.v)}};
    else if constexpr (sizeof(T) == 2) return {{_mm_unpacklo_epi16(a.v, b.v)}};
    else if constexpr (sizeof(T) == 4) return {{_mm_unpacklo_epi32(a.v, b.v)}};
    else return {{_mm_unpacklo_epi64(a.v, b.v)}};
}
template <class T, std::size_t N> requires std::is_integral_v<T>
ZV_SSE IntLanes<T, N> zip_hi(IntLanes<T, N> a, IntLanes<T, N> b) noexcept {
    if constexpr (sizeof(T) == 1) return {{_mm_unpackhi_epi8(a.v, b.v)}};
    else if constexpr (sizeof(T) == 2) return {{_mm_unpackhi_epi16(a.v, b.v)}};
    else if constexpr (sizeof(T) == 4) return {{_mm_unpackhi_epi32(a.v, b.v)}};
    else return {{_mm_unpackhi_epi64(a.v, b.v)}};
}
namespace detail {
// Gathers the even (O = 0) or odd (O = 1) lanes of each register into its low half.
template <std::size_t S, int O> ZV_SSE __m128i halves(__m128i a) noexcept {
    // The unwanted lanes go to the upper half, which the callers drop. Shuffling is used instead
    // of a pack instruction so that values pass unchanged, with no saturation, whatever their
    // sign. For S = 4 and O = 1 the lane order becomes 1, 3, 0, 2.
    if constexpr (S == 1)
        return _mm_shuffle_epi8(a, _mm_setr_epi8(O, 2 + O, 4 + O, 6 + O, 8 + O, 10 + O, 12 + O, 14 + O, 1 - O, 3 - O, 5 - O, 7 - O, 9 - O, 11 - O, 13 - O, 15 - O));
    else if constexpr (S == 2)
        return _mm_shuffle_epi8(a, _mm_setr_epi8(2 * O, 2 * O + 1, 4 + 2 * O, 5 + 2 * O, 8 + 2 * O, 9 + 2 * O, 12 + 2 * O, 13 + 2 * O, 2 - 2 * O, 3 - 2 * O, 6 - 2 * O, 7 - 2 * O, 10 - 2 * O, 11 - 2 * O, 14 - 2 * O, 15 - 2 * O));
    else
        return _mm_shuffle_epi32(a, O == 0 ? _MM_SHUFFLE(3, 1, 2, 0) : _MM_SHUFFLE(2, 0, 3, 1));
}
}  // namespace detail
template <class T, std::size_t N> requires std::is_integral_v<T>
ZV_SSE IntLanes<T, N> unzip_even(IntLanes<T, N> a, IntLanes<T, N> b) noexcept {
    // With two 64-bit lanes per register, the even lanes are simply the low halves, and one unpack
    // joins them. Narrower lanes are first collected into the low half, then a's half is placed
    // before b's.
    if constexpr (sizeof(T) == 8) return {{_mm_unpacklo_epi64(a.v, b.v)}};
    else return {{_mm_unpacklo_epi64(detail::halves<sizeof(T), 0>(a.v), detail::halves<sizeof(T), 0>(b.v))}};
}
template <class T, std::size_t N> requires std::is_integral_v<T>
ZV_SSE IntLanes<T, N> unzip_odd(IntLanes<T, N> a, IntLanes<T, N> b) noexcept {
    // The same scheme with the odd lanes, which for 64-bit lanes are the high halves.
    if constexpr (sizeof(T) == 8) return {{_mm_unpackhi_epi64(a.v, b.v)}};
    else return {{_mm_unpacklo_epi64(detail::halves<sizeof(T), 1>(a.v), detail::halves<sizeof(T), 1>(b.v))}};
}
// log2(N) rounds of zipping row k with row k + N/2 rotate every element's
// (row, column) index bits by one; after log2(N) rounds row and column swap.
template <class T, std::size_t N> requires std::is_integral_v<T>
ZV_SSE void transpose_tile(IntLanes<T, N> (&rows)[N]) noexcept {
    // The round count relies on N being a power of two, and these are the sizes for which N lanes
    // fill 16 bytes in the u32, u16 and u8 types.
    static_assert(N == 4 || N == 8 || N == 16);
    // N = 4 takes two rounds. Writing rc for row r, column c: zipping rows 0 and 2 gives 00 20 01
    // 21, and rows 1 and 3 give 10 30 11 31 in row 2. The second round zips these two into 00 10
    // 20 30, the first column.
    for (std::size_t round = 0; (std::size_t{1} << round) < N; ++round) {
        // A second array is needed because the pass for k = 0 writes row 1, which the pass for k =
        // 1 still has to read.
        IntLanes<T, N> next[N];
        for (std::size_t k = 0; k < N / 2; ++k) {
            next[2 * k] = zip_lo(rows[k], rows[k + N / 2]);
            next[2 * k + 1] = zip_hi(rows[k], rows[k + N / 2]);
        }
        for (std::size_t k = 0; k < N; ++k) rows[k] = next[k];
    }
}
// RGB pixels widened to four bytes, transposed as 32-bit lanes, packed back.
ZV_SSE void transpose_tile_rgb(u8x16 (&rows)[4]) noexcept {
    // Spreads four 3-byte pixels over four 32-bit lanes, with a zero in each fourth byte, so that
    // a pixel moves as one lane.
    const __m128i widen = _mm_setr_epi8(0, 1, 2, -128, 3, 4, 5, -128, 6, 7, 8, -128, 9, 10, 11, -128);
    // Skips the fourth byte of every lane and zeroes bytes 12..15, matching the scalar twin's
    // output.
    const __m128i pack = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -128, -128, -128, -128);
    // Declared as u32x4 so that the transpose_tile call treats the rows as a 4 x 4 tile of whole
    // pixels.
    u32x4 t[4];
    for (int r = 0; r < 4; ++r) t[r].v = _mm_shuffle_epi8(rows[r].v, widen);
    transpose_tile(t);
    for (int r = 0; r < 4; ++r) rows[r].v = _mm_shuffle_epi8(t[r].v, pack);
}

// u16 / i16
ZV_SSE u16x8 widen_lo(u8x16 a) noexcept { return {{_mm_cvtepu8_epi16(a.v)}}; }
// Interleaving with zero puts each byte in the low half of a 16-bit lane, which is zero extension
// on little-endian x86. The pmovzx form used by widen_lo reads the low half of the register alone.
ZV_SSE u16x8 widen_hi(u8x16 a) noexcept { return {{_mm_unpackhi_epi8(a.v, _mm_setzero_si128())}}; }
template <class T, std::size_t N> requires(std::is_integral_v<T> && sizeof(T) == 2)
ZV_SSE IntLanes<T, N> mullo(IntLanes<T, N> a, IntLanes<T, N> b) noexcept { return {{_mm_mullo_epi16(a.v, b.v)}}; }
ZV_SSE u16x8 mulhi(u16x8 a, u16x8 b) noexcept { return {{_mm_mulhi_epu16(a.v, b.v)}}; }
ZV_SSE u16x8 min(u16x8 a, u16x8 b) noexcept { return {{_mm_min_epu16(a.v, b.v)}}; }
ZV_SSE u16x8 max(u16x8 a, u16x8 b) noexcept { return {{_mm_max_epu16(a.v, b.v)}}; }
ZV_SSE i16x8 min(i16x8 a, i16x8 b) noexcept { return {{_mm_min_epi16(a.v, b.v)}}; }
ZV_SSE i16x8 max(i16x8 a, i16x8 b) noexcept { return {{_mm_max_epi16(a.v, b.v)}}; }
ZV_SSE i16x8 cmpgt(i16x8 a, i16x8 b) noexcept { return {{_mm_cmpgt_epi16(a.v, b.v)}}; }
ZV_SSE u16x8 cmpeq(u16x8 a, u16x8 b) noexcept { return {{_mm_cmpeq_epi16(a.v, b.v)}}; }
template <int S> ZV_SSE u16x8 shl(u16x8 a) noexcept { static_assert(S >= 0 && S < 16); return {{_mm_slli_epi16(a.v, S)}}; }
template <int S> ZV_SSE u16x8 shr(u16x8 a) noexcept { static_assert(S >= 0 && S < 16); return {{_mm_srli_epi16(a.v, S)}}; }
template <int S> ZV_SSE i16x8 shl(i16x8 a) noexcept { static_assert(S >= 0 && S < 16); return {{_mm_slli_epi16(a.v, S)}}; }
// srai copies the sign bit downward, as the scalar twin does for negative lanes; srli here would
// turn them into large positive values.
template <int S> ZV_SSE i16x8 shr(i16x8 a) noexcept { static_assert(S >= 0 && S < 16); return {{_mm_srai_epi16(a.v, S)}}; }
ZV_SSE u8x16 narrow_trunc(u16x8 a, u16x8 b) noexcept {
    // Masking to the low byte first makes the saturating pack truncate. Without it 0x0100 would
    // come out as 255 instead of 0.
    const __m128i m = _mm_set1_epi16(0x00FF);
    return {{_mm_packus_epi16(_mm_and_si128(a.v, m), _mm_and_si128(b.v, m))}};
}
// packus reads signed input: clamp to 255 first so 0x8000.. does not become 0.
ZV_SSE u8x16 narrow_sat(u16x8 a, u16x8 b) noexcept {
    const __m128i m = _mm_set1_epi16(255);
    return {{_mm_packus_epi16(_mm_min_epu16(a.v, m), _mm_min_epu16(b.v, m))}};
}
// No clamp beforehand: the lanes really are signed here, and packus itself maps negatives to 0 and
// values above 255 to 255.
ZV_SSE u8x16 narrow_sat(i16x8 a, i16x8 b) noexcept { return {{_mm_packus_epi16(a.v, b.v)}}; }

// u32 / i32
ZV_SSE u32x4 widen_lo(u16x8 a) noexcept { return {{_mm_cvtepu16_epi32(a.v)}}; }
ZV_SSE u32x4 widen_hi(u16x8 a) noexcept { return {{_mm_unpackhi_epi16(a.v, _mm_setzero_si128())}}; }
ZV_SSE i32x4 widen_lo(i16x8 a) noexcept { return {{_mm_cvtepi16_epi32(a.v)}}; }
// Duplicating each lane puts a copy in the top 16 bits, and the arithmetic shift brings it down
// with its sign. For -2 the steps are 0xFFFE, 0xFFFEFFFE and 0xFFFFFFFE.
ZV_SSE i32x4 widen_hi(i16x8 a) noexcept { return {{_mm_srai_epi32(_mm_unpackhi_epi16(a.v, a.v), 16)}}; }
template <class T, std::size_t N> requires(std::is_integral_v<T> && sizeof(T) == 4)
ZV_SSE IntLanes<T, N> mullo(IntLanes<T, N> a, IntLanes<T, N> b) noexcept { return {{_mm_mullo_epi32(a.v, b.v)}}; }
ZV_SSE i32x4 madd(i16x8 a, i16x8 b) noexcept { return {{_mm_madd_epi16(a.v, b.v)}}; }
template <int S> ZV_SSE u32x4 shl(u32x4 a) noexcept { static_assert(S >= 0 && S < 32); return {{_mm_slli_epi32(a.v, S)}}; }
template <int S> ZV_SSE u32x4 shr(u32x4 a) noexcept { static_assert(S >= 0 && S < 32); return {{_mm_srli_epi32(a.v, S)}}; }
template <int S> ZV_SSE i32x4 shl(i32x4 a) noexcept { static_assert(S >= 0 && S < 32); return {{_mm_slli_epi32(a.v, S)}}; }
template <int S> ZV_SSE i32x4 shr(i32x4 a) noexcept { static_assert(S >= 0 && S < 32); return {{_mm_srai_epi32(a.v, S)}}; }
ZV_SSE i32x4 min(i32x4 a, i32x4 b) noexcept { return {{_mm_min_epi32(a.v, b.v)}}; }
ZV_SSE i32x4 max(i32x4 a, i32x4 b) noexcept { return {{_mm_max_epi32(a.v, b.v)}}; }
ZV_SSE i32x4 cmpgt(i32x4 a, i32x4 b) noexcept { return {{_mm_cmpgt_epi32(a.v, b.v)}}; }
ZV_SSE i32x4 cmpeq(i32x4 a, i32x4 b) noexcept { return {{_mm_cmpeq_epi32(a.v, b.v)}}; }
// packusdw takes signed 32-bit input and clamps to 0..65535, which is the meaning wanted here. A
// u32 vector bitcast to i32x4 would have lanes from 2^31 up turned into 0.
ZV_SSE u16x8 narrow_sat(i32x4 a, i32x4 b) noexcept { return {{_mm_packus_epi32(a.v, b.v)}}; }

// i64: no 64-bit multiply, arithmetic shift or (in SSE4.1) compare.
ZV_SSE i64x2 mullo(i64x2 a, i64x2 b) noexcept {
    // Builds the product from 32-bit halves. _mm_mul_epu32 reads just the low half of each 64-bit
    // lane, so a.v and b.v need no masking.
    const __m128i lo = _mm_mul_epu32(a.v, b.v);
    // The two mixed products of a high and a low half count from bit 32 up, so their own overflow
    // falls off the top; high times high starts at bit 64 and is left out. For -1 * 2, lo and
    // cross are both 0x1FFFFFFFE, and lo plus cross shifted by 32 is 0xFFFFFFFFFFFFFFFE, or -2.
    const __m128i cross = _mm_add_epi64(_mm_mul_epu32(_mm_srli_epi64(a.v, 32), b.v), _mm_mul_epu32(a.v, _mm_srli_epi64(b.v, 32)));
    return {{_mm_add_epi64(lo, _mm_slli_epi64(cross, 32))}};
}
template <int S> ZV_SSE i64x2 shr(i64x2 a) noexcept {
    static_assert(S >= 0 && S < 64);
    if constexpr (S == 0) return a;
    // Logical shift, then set the vacated top bits from the sign: (x ^ m) - m with m = sign bit moved down.
    const __m128i m = _mm_set1_epi64x(static_cast<long long>(std::uint64_t{1} << (63 - S)));
    // For -4 and S = 1, x is 0x7FFFFFFFFFFFFFFE and m is 2^62. The XOR clears the moved sign bit,
    // giving 0x3FFFFFFFFFFFFFFE, and subtracting m borrows through the top to 0xFFFFFFFFFFFFFFFE,
    // or -2. For a non-negative lane the XOR sets that bit and the subtraction removes it.
    const __m128i x = _mm_srli_epi64(a.v, S);
    return {{_mm_sub_epi64(_mm_xor_si128(x, m), m)}};
}
ZV_SSE i64x2 cmpgt(i64x2 a, i64x2 b) noexcept {
    // Same signs: b - a cannot overflow and its sign decides. Different signs: a > b
    // exactly when b is the negative one.
    const __m128i d = _mm_sub_epi64(b.v, a.v);
    const __m128i diff = _mm_xor_si128(a.v, b.v);
    // Bit 63 of diff tells whether the signs differ, and chooses between b's sign and d's. For a =
    // 5, b = 3, d is -2 and the answer is true. For a = INT64_MIN, b = 1, d wraps to a negative
    // value, but diff selects b's clear sign and the answer is false.
    const __m128i pick = _mm_or_si128(_mm_and_si128(diff, b.v), _mm_andnot_si128(diff, d));
    // pick's bit 63 is the answer; spread it over the lane.
    return {{_mm_shuffle_epi32(_mm_srai_epi32(pick, 31), _MM_SHUFFLE(3, 3, 1, 1))}};
}

// f32 / f64
ZV_SSE f32x4 add(f32x4 a, f32x4 b) noexcept { return {{_mm_add_ps(a.v, b.v)}}; }
ZV_SSE f32x4 sub(f32x4 a, f32x4 b) noexcept { return {{_mm_sub_ps(a.v, b.v)}}; }
ZV_SSE f32x4 mul(f32x4 a, f32x4 b) noexcept { return {{_mm_mul_ps(a.v, b.v)}}; }
ZV_SSE f32x4 div(f32x4 a, f32x4 b) noexcept { return {{_mm_div_ps(a.v, b.v)}}; }
// minps(x, y) is x < y ? x : y, so std::min(a, b) is minps(b, a).
ZV_SSE f32x4 min(f32x4 a, f32x4 b) noexcept { return {{_mm_min_ps(b.v, a.v)}}; }
// maxps returns its second operand when the comparison fails, so passing a second keeps a for
// equal zeros and for a NaN on either side, as std::max(a, b) does.
ZV_SSE f32x4 max(f32x4 a, f32x4 b) noexcept { return {{_mm_max_ps(b.v, a.v)}}; }
// The ordered compares answer false for NaN lanes, in line with the C++ operators that the scalar
// twin uses.
ZV_SSE f32x4 cmpeq(f32x4 a, f32x4 b) noexcept { return {{_mm_cmpeq_ps(a.v, b.v)}}; }
ZV_SSE f32x4 cmplt(f32x4 a, f32x4 b) noexcept { return {{_mm_cmplt_ps(a.v, b.v)}}; }
ZV_SSE f32x4 cmple(f32x4 a, f32x4 b) noexcept { return {{_mm_cmple_ps(a.v, b.v)}}; }
ZV_SSE f32x4 cmpunord(f32x4 a, f32x4 b) noexcept { return {{_mm_cmpunord_ps(a.v, b.v)}}; }
// The rounding direction is in the immediate, so this does not depend on the MXCSR mode.
// _MM_FROUND_NO_EXC just keeps the inexact flag from being raised.
ZV_SSE f32x4 floor(f32x4 a) noexcept { return {{_mm_round_ps(a.v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC)}}; }
ZV_SSE f32x4 trunc(f32x4 a) noexcept { return {{_mm_round_ps(a.v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC)}}; }
ZV_SSE f64x2 add(f64x2 a, f64x2 b) noexcept { return {{_mm_add_pd(a.v, b.v)}}; }
ZV_SSE f64x2 sub(f64x2 a, f64x2 b) noexcept { return {{_mm_sub_pd(a.v, b.v)}}; }
ZV_SSE f64x2 mul(f64x2 a, f64x2 b) noexcept { return {{_mm_mul_pd(a.v, b.v)}}; }
ZV_SSE f64x2 div(f64x2 a, f64x2 b) noexcept { return {{_mm_div_pd(a.v, b.v)}}; }
// Operands are swapped for the same reason as in the float version: minpd returns its second
// operand on NaN and on equal zeros, and that has to be a.
ZV_SSE f64x2 min(f64x2 a, f64x2 b) noexcept { return {{_mm_min_pd(b.v, a.v)}}; }
ZV_SSE f64x2 max(f64x2 a, f64x2 b) noexcept { return {{_mm_max_pd(b.v, a.v)}}; }
ZV_SSE f64x2 cmpeq(f64x2 a, f64x2 b) noexcept { return {{_mm_cmpeq_pd(a.v, b.v)}}; }
ZV_SSE f64x2 cmplt(f64x2 a, f64x2 b) noexcept { return {{_mm_cmplt_pd(a.v, b.v)}}; }
ZV_SSE f64x2 cmple(f64x2 a, f64x2 b) noexcept { return {{_mm_cmple_pd(a.v, b.v)}}; }
ZV_SSE f64x2 cmpunord(f64x2 a, f64x2 b) noexcept { return {{_mm_cmpunord_pd(a.v, b.v)}}; }
ZV_SSE f64x2 floor(f64x2 a) noexcept { return {{_mm_round_pd(a.v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC)}}; }
ZV_SSE f64x2 trunc(f64x2 a) noexcept { return {{_mm_round_pd(a.v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC)}}; }

namespace detail {
// Ordinary functions, not always-inline ones: a body built for the fma target cannot be inlined
// into a caller built for SSE4.1 alone. They may be called just after the CPU check that fma
// makes.
[[gnu::target("sse4.1,fma")]] f32x4 fma3(f32x4 a, f32x4 b, f32x4 c) noexcept;
[[gnu::target("sse4.1,fma")]] f64x2 fma3(f64x2 a, f64x2 b, f64x2 c) noexcept;
}  // namespace detail
// No FMA in SSE4.1: FMA3 when the CPU has it (it comes with AVX2), else one
// std::fma per lane; both round once, so the choice never changes a bit.
ZV_SSE f32x4 fma(f32x4 a, f32x4 b, f32x4 c) noexcept {
    // The level is tested on every call, and the fast branch is still a function call. The
    // overloads in sse41_fma avoid both costs for kernels compiled for FMA3.
    if (cpu_features::detected_level() >= cpu_features::CpuLevel::Avx2) return detail::fma3(a, b, c);
    // Aligned to 16 because _mm_store_ps and _mm_load_ps require it. x doubles as the output, each
    // lane being read before it is overwritten.
    alignas(16) float x[4], y[4], z[4];
    _mm_store_ps(x, a.v), _mm_store_ps(y, b.v), _mm_store_ps(z, c.v);
    for (int i = 0; i < 4; ++i) x[i] = std::fma(x[i], y[i], z[i]);
    return {{_mm_load_ps(x)}};
}
ZV_SSE f64x2 fma(f64x2 a, f64x2 b, f64x2 c) noexcept {
    if (cpu_features::detected_level() >= cpu_features::CpuLevel::Avx2) return detail::fma3(a, b, c);
    // The same per-lane fallback for two doubles, with the alignment that the aligned pd store and
    // load need.
    alignas(16) double x[2], y[2], z[2];
    _mm_store_pd(x, a.v), _mm_store_pd(y, b.v), _mm_store_pd(z, c.v);
    for (int i = 0; i < 2; ++i) x[i] = std::fma(x[i], y[i], z[i]);
    return {{_mm_load_pd(x)}};
}
ZV_SSE f32x4 to_f32(i32x4 a) noexcept { return {{_mm_cvtepi32_ps(a.v)}}; }
// cvtps2pd and cvtdq2pd read the two low lanes of their source, which is what the _lo in the name
// stands for.
ZV_SSE f64x2 to_f64_lo(f32x4 a) noexcept { return {{_mm_cvtps_pd(a.v)}}; }
ZV_SSE f64x2 to_f64_lo(i32x4 a) noexcept { return {{_mm_cvtepi32_pd(a.v)}}; }
// cvtpd2ps rounds both doubles into lanes 0 and 1 and zeroes the upper two, so the result matches
// the scalar twin in all four lanes.
ZV_SSE f32x4 to_f32(f64x2 a) noexcept { return {{_mm_cvtpd_ps(a.v)}}; }

namespace detail {
// cvt(t)ps2dq answers 0x80000000 for NaN and for anything out of range: fix NaN to 0
// and positive overflow to INT32_MAX (negative overflow already reads INT32_MIN).
ZV_SSE __m128i fix_f32_to_i32(__m128 x, __m128i r) noexcept {
    // Flipping all bits of 0x80000000 gives 0x7FFFFFFF, so the XOR turns the overflow answer into
    // INT32_MAX. The compare is false for NaN and for values in range, leaving those lanes as they
    // were. For -3e9 it is false too, and INT32_MIN stands.
    const __m128i over = _mm_castps_si128(_mm_cmpge_ps(x, _mm_set1_ps(2147483648.0f)));
    // The ordered compare of x with itself is false just for NaN, so the final AND clears those
    // lanes to 0.
    const __m128i ordered = _mm_castps_si128(_mm_cmpord_ps(x, x));
    return _mm_and_si128(_mm_xor_si128(r, over), ordered);
}
}  // namespace detail
ZV_SSE i32x4 to_i32_trunc_sat(f32x4 a) noexcept { return {{detail::fix_f32_to_i32(a.v, _mm_cvttps_epi32(a.v))}}; }
// cvtps2dq rounds by the MXCSR mode, which at its default is nearest with ties to even. Testing
// the unrounded input against 2^31 is enough, as the largest float below that is the whole number
// 2147483520 and cannot round up past the limit.
ZV_SSE i32x4 to_i32_nearest_sat(f32x4 a) noexcept { return {{detail::fix_f32_to_i32(a.v, _mm_cvtps_epi32(a.v))}}; }
ZV_SSE i32x4 to_i32_trunc_sat(f64x2 a) noexcept {
    const __m128i r = _mm_cvttpd_epi32(a.v);  // lanes 2-3 zero
    // The bound is compared before truncation, so 2147483647.5 is not treated as overflow and
    // correctly truncates to 2147483647.
    const __m128i over = _mm_castpd_si128(_mm_cmpge_pd(a.v, _mm_set1_pd(2147483648.0)));
    const __m128i ordered = _mm_castpd_si128(_mm_cmpord_pd(a.v, a.v));
    // The double compares yield 64-bit masks, while the results are 32-bit. Taking dwords 0 and 2
    // lines up one mask word with each result lane; lanes 2 and 3 receive leftovers of the second
    // mask.
    const __m128i over32 = _mm_shuffle_epi32(over, _MM_SHUFFLE(3, 3, 2, 0));
    const __m128i ord32 = _mm_shuffle_epi32(ordered, _MM_SHUFFLE(3, 3, 2, 0));
    // Without this, the leftovers would show: for the input 0 and 3e9, the XOR yields 0,
    // INT32_MAX, -1, -1. Clearing lanes 2 and 3 gives the promised zeros.
    const __m128i keep = _mm_setr_epi32(-1, -1, 0, 0);
    return {{_mm_and_si128(_mm_and_si128(_mm_xor_si128(r, over32), ord32), keep)}};
}

}  // namespace sse41

// The SSE4.1 layer with the fused multiply-add inline, for kernels compiled for FMA3 and
// chosen at run time on processors that have it (the same bits as `sse41::fma`).
namespace sse41_fma {
using namespace sse41;
// Name it as sse41_fma::fma. The vector types belong to sse41, so argument-dependent lookup on a
// plain fma call reaches sse41::fma, while the qualified name finds this one ahead of the
// using-directive. The caller needs the fma target too, since the function is always inlined.
[[gnu::target("sse4.1,fma"), gnu::always_inline]] inline f32x4 fma(f32x4 a, f32x4 b, f32x4 c) noexcept {
    return {{_mm_fmadd_ps(a.v, b.v, c.v)}};
}
// The double-precision counterpart, with the same rules on the caller's target and on naming it.
// One vfmadd instruction replaces the level test and the call made by sse41::fma.
[[gnu::target("sse4.1,fma"), gnu::always_inline]] inline f64x2 fma(f64x2 a, f64x2 b, f64x2 c) noexcept {
    return {{_mm_fmadd_pd(a.v, b.v, c.v)}};
}
}  // namespace sse41_fma

#undef ZV_SSE
#endif  // ZARVEL_VEC128_SSE41

}  // namespace zarvel::compute::pool_simd::vec
