// The vector layer: the SSE4.1 implementation against the scalar twin, and the
// scalar twin against each operation's plain meaning, lane by lane (every input
// pair for the 8-bit operations).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "compute/pool_simd/vec128.hpp"
#include "cpu_level_guard.hpp"

namespace vec = zarvel::compute::pool_simd::vec;
namespace cpu_features = zarvel::compute::cpu_features;
namespace sc = vec::scalar;

#if ZARVEL_VEC128_SSE41
#pragma GCC push_options
#pragma GCC target("sse4.1")
namespace ss = vec::sse41;

namespace simd_vec128_test {

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test itself. It must precede the first ss:: call: this section is compiled for SSE4.1,
// and a CPU without it would fault on such an instruction.
#define NEED_SSE41() \
    if (cpu_features::detected_level() < cpu_features::CpuLevel::Sse41) GTEST_SKIP() << "no SSE4.1"

// Copies a vector of either implementation into a plain array of its lane type, so that results
// from the two can be compared with each other and with values computed by hand.
template <class V>
auto lanes(V a) {
    std::array<typename V::lane_type, V::lanes> r{};
    // Tells the implementations apart by their storage: the scalar twin keeps an array, which has
    // data(), and the SSE type keeps a register, which has no members. With if constexpr only the
    // matching store is compiled, so neither has to accept the other's type.
    if constexpr (requires { a.v.data(); }) {
        sc::store(r.data(), a);
    } else {
        ss::store(r.data(), a);
    }
    return r;
}
// Reinterprets a lane array as its 16 bytes. This lets results with different lane types share one
// comparison, and it compares floats by bits, so 0.0 and -0.0 differ and identical NaNs are equal.
// The array must be exactly 16 bytes, as a 128-bit vector's lanes are.
template <class T, std::size_t N>
auto bytes(const std::array<T, N>& a) {
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), a.data(), 16);
    return b;
}

// Every (a, b) byte pair: a fixed per vector, b = 16 consecutive values.
template <class Op, class Ref>
void all_byte_pairs(Op op, Ref ref) {
    // For each a, 16 vectors cover the 256 values of b, which makes 4096 calls for the 65536
    // pairs.
    for (int a = 0; a < 256; ++a)
        for (int b0 = 0; b0 < 256; b0 += 16) {
            std::array<std::uint8_t, 16> x, y;
            for (int i = 0; i < 16; ++i) x[i] = static_cast<std::uint8_t>(a), y[i] = static_cast<std::uint8_t>(b0 + i);
            // The same generic op runs on both types; argument-dependent lookup picks the sc or ss
            // function from the operand.
            const auto s = lanes(op(sc::u8x16::load(x.data()), sc::u8x16::load(y.data())));
            const auto v = lanes(op(ss::u8x16::load(x.data()), ss::u8x16::load(y.data())));
            // Fatal, because a broken operation would otherwise report thousands of pairs. It
            // returns from this helper only, so the test continues with its next operation.
            ASSERT_EQ(s, v) << "a=" << a << " b0=" << b0;
            // The reference is computed in int and then cut to a byte, which gives wrapping for
            // free: 200 + 100 = 300 becomes 44, and 3 - 5 = -2 becomes 254. References for
            // saturating operations clamp before the cut.
            for (int i = 0; i < 16; ++i) ASSERT_EQ(s[i], static_cast<std::uint8_t>(ref(x[i], y[i]))) << a << "," << int(y[i]);
        }
}

// The reference expression must use the names a and b, which are ints in its lambda. The operation
// name is left unqualified so that one lambda serves both namespaces.
#define U8_PAIR_CASE(name, ref)                                                                      \
    all_byte_pairs([](auto a, auto b) { return name(a, b); }, [](int a, int b) { return (ref); })

// Comparison results are full masks, 255 for true and 0 for false, the form that select and the
// bitwise operations expect.
TEST(SimdVec128, U8BinaryEveryPair) {
    NEED_SSE41();
    U8_PAIR_CASE(add, a + b);
    U8_PAIR_CASE(sub, a - b);
    // Saturating instead of wrapping: 200 + 100 gives 255 here, and in the next case 5 - 9 gives
    // 0.
    U8_PAIR_CASE(adds, std::min(a + b, 255));
    U8_PAIR_CASE(subs, std::max(a - b, 0));
    U8_PAIR_CASE(min, std::min(a, b));
    U8_PAIR_CASE(max, std::max(a, b));
    U8_PAIR_CASE(absdiff, a > b ? a - b : b - a);
    U8_PAIR_CASE(cmpeq, a == b ? 255 : 0);
    // The order is unsigned. SSE compares bytes only as signed, where 200 counts as -56 and would
    // be less than 100, so pairs on either side of 128 are the critical ones.
    U8_PAIR_CASE(cmpgt, a > b ? 255 : 0);
    U8_PAIR_CASE(cmpge, a >= b ? 255 : 0);
    U8_PAIR_CASE(bit_and, a & b);
    U8_PAIR_CASE(bit_or, a | b);
    U8_PAIR_CASE(bit_xor, a ^ b);
    // The first operand is the inverted one, so swapping the arguments changes the result.
    U8_PAIR_CASE(bit_andnot, ~a & b);
    // select takes a where the mask byte has bit 7 set: use a as its own mask.
    all_byte_pairs([](auto a, auto b) { return select(a, a, b); }, [](int a, int b) { return (a & 0x80) ? a : b; });
}

// Shift counts are template arguments, so a run-time loop cannot supply them. The pack S is
// expanded by a fold that calls the lambda once per count.
template <int... S>
void shifts_every_byte(std::integer_sequence<int, S...>) {
    std::array<std::uint8_t, 16> x;
    for (int b0 = 0; b0 < 256; b0 += 16) {
        for (int i = 0; i < 16; ++i) x[i] = static_cast<std::uint8_t>(b0 + i);
        (
            [&] {
                // SSE has no shift for byte lanes. A wider shift carries bits across from the
                // neighbouring byte, and these must be masked away; consecutive values in the
                // lanes make such a leak visible.
                const auto l = lanes(sc::shl<S>(sc::u8x16::load(x.data())));
                const auto r = lanes(sc::shr<S>(sc::u8x16::load(x.data())));
                EXPECT_EQ(l, lanes(ss::shl<S>(ss::u8x16::load(x.data())))) << S;
                EXPECT_EQ(r, lanes(ss::shr<S>(ss::u8x16::load(x.data())))) << S;
                for (int i = 0; i < 16; ++i) {
                    // x[i] is promoted to int, so the high bits have to be cut off: 200 << 1 is
                    // 400, which becomes 144. The right shift needs no cut.
                    EXPECT_EQ(l[i], static_cast<std::uint8_t>(x[i] << S));
                    EXPECT_EQ(r[i], x[i] >> S);
                }
            }(),
            ...);
    }
}

TEST(SimdVec128, U8ShiftsEveryByteAndCount) {
    NEED_SSE41();
    // Counts 0 to 7, where 0 must leave the input unchanged.
    shifts_every_byte(std::make_integer_sequence<int, 8>{});
}

TEST(SimdVec128, TableLookupsEveryIndex) {
    NEED_SSE41();
    std::array<std::uint8_t, 256> table;
    // Multiplying by an odd number modulo 256 makes the entries a permutation, so two different
    // indices cannot give the same value. Entry 7, for example, is 259 + 11 = 270, stored as 14.
    for (int i = 0; i < 256; ++i) table[i] = static_cast<std::uint8_t>(i * 37 + 11);
    for (int b0 = 0; b0 < 256; b0 += 16) {
        std::array<std::uint8_t, 16> idx;
        for (int i = 0; i < 16; ++i) idx[i] = static_cast<std::uint8_t>(b0 + i);
        // The underlying byte shuffle uses only the low four bits of an index below 128, so index
        // 20 would return entry 4 unless out-of-range indices are handled separately.
        const auto s16 = lanes(sc::lookup16(sc::u8x16::load(table.data()), sc::u8x16::load(idx.data())));
        const auto s32 = lanes(sc::lookup32(sc::u8x16::load(table.data()), sc::u8x16::load(table.data() + 16),
                                            sc::u8x16::load(idx.data())));
        const auto s256 = lanes(sc::lookup256(table.data(), sc::u8x16::load(idx.data())));
        EXPECT_EQ(s16, lanes(ss::lookup16(ss::u8x16::load(table.data()), ss::u8x16::load(idx.data()))));
        EXPECT_EQ(s32, lanes(ss::lookup32(ss::u8x16::load(table.data()), ss::u8x16::load(table.data() + 16),
                                          ss::u8x16::load(idx.data()))));
        EXPECT_EQ(s256, lanes(ss::lookup256(table.data(), ss::u8x16::load(idx.data()))));
        // A preloaded table must give the same answers as reading through the pointer.
        EXPECT_EQ(s256, lanes(ss::lookup(ss::Table256::load(table.data()), ss::u8x16::load(idx.data()))));
        EXPECT_EQ(s256, lanes(sc::lookup(sc::Table256::load(table.data()), sc::u8x16::load(idx.data()))));
        for (int i = 0; i < 16; ++i) {
            // Indices beyond the short tables give 0. The 256-entry table has no such case, since
            // a byte cannot exceed it.
            EXPECT_EQ(s16[i], idx[i] < 16 ? table[idx[i]] : 0);
            EXPECT_EQ(s32[i], idx[i] < 32 ? table[idx[i]] : 0);
            EXPECT_EQ(s256[i], table[idx[i]]);
        }
    }
}

// Reverses the order of B-byte pixels while the bytes inside a pixel keep theirs. Only whole
// pixels take part: with B = 3 there are five, so pixel 0 of the result comes from bytes 12 to 14.
template <std::size_t B>
void check_reverse(const std::array<std::uint8_t, 16>& x) {
    const auto s = lanes(sc::reverse_pixels<B>(sc::u8x16::load(x.data())));
    EXPECT_EQ(s, lanes(ss::reverse_pixels<B>(ss::u8x16::load(x.data())))) << B;
    constexpr std::size_t n = 16 / B;
    for (std::size_t p = 0; p < n; ++p)
        for (std::size_t c = 0; c < B; ++c) EXPECT_EQ(s[p * B + c], x[(n - 1 - p) * B + c]);
    // Runs only for B = 3, where byte 15 belongs to no pixel and must come out as 0.
    for (std::size_t i = n * B; i < 16; ++i) EXPECT_EQ(s[i], 0);
}

// Treats two vectors as 32 consecutive bytes and takes 16 of them starting at offset I. The offset
// is a template argument, hence the index sequence.
template <std::size_t... I>
void check_concat(const std::array<std::uint8_t, 32>& x, std::index_sequence<I...>) {
    (
        [&] {
            const auto s = lanes(sc::concat_shift<I>(sc::u8x16::load(x.data()), sc::u8x16::load(x.data() + 16)));
            EXPECT_EQ(s, lanes(ss::concat_shift<I>(ss::u8x16::load(x.data()), ss::u8x16::load(x.data() + 16)))) << I;
            for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(s[i], x[i + I]);
        }(),
        ...);
}

TEST(SimdVec128, PermutesAndLaneAccess) {
    NEED_SSE41();
    std::array<std::uint8_t, 32> x;
    for (int i = 0; i < 32; ++i) x[i] = static_cast<std::uint8_t>(100 + i);
    std::array<std::uint8_t, 16> lo;
    std::copy_n(x.begin(), 16, lo.begin());
    check_reverse<1>(lo), check_reverse<2>(lo), check_reverse<3>(lo), check_reverse<4>(lo);
    // 17 offsets, 0 to 16 inclusive. Offset 0 returns the first vector and offset 16 the second,
    // and the highest byte read is 15 + 16 = 31, the last one.
    check_concat(x, std::make_index_sequence<17>{});

    EXPECT_EQ((ss::extract<5>(ss::u8x16::load(x.data()))), 105);
    EXPECT_EQ((lanes(ss::insert<15>(ss::u8x16::load(x.data()), std::uint8_t{7}))),
              (lanes(sc::insert<15>(sc::u8x16::load(x.data()), std::uint8_t{7}))));
    const float f[4] = {1.5f, -0.0f, 3.25f, NAN};
    // Compared as bits because -0.0f == 0.0f holds, so a lost sign would go unnoticed.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(ss::extract<1>(ss::f32x4::load(f))), 0x80000000u);
    EXPECT_EQ(ss::extract<2>(ss::insert<2>(ss::f32x4::load(f), 9.0f)), 9.0f);
    const double d[2] = {1.25, -7.5};
    EXPECT_EQ(ss::extract<1>(ss::f64x2::load(d)), -7.5);
    EXPECT_EQ(ss::extract<1>(ss::insert<1>(ss::f64x2::load(d), 2.0)), 2.0);
    EXPECT_EQ(ss::extract<0>(ss::insert<0>(ss::f64x2::load(d), 3.0)), 3.0);
    // Inserting into lane 0 must leave lane 1 as it was.
    EXPECT_EQ(ss::extract<1>(ss::insert<0>(ss::f64x2::load(d), 3.0)), -7.5);
    const std::int64_t q[2] = {-5, std::numeric_limits<std::int64_t>::min()};
    EXPECT_EQ(ss::extract<1>(ss::i64x2::load(q)), q[1]);
    // The top bit of 0xBEEF is set, so an extraction that extended the sign would give a negative
    // number.
    EXPECT_EQ(ss::extract<3>(ss::u16x8::splat(std::uint16_t{0xBEEF})), 0xBEEF);
}

// Splits 16 pixels of C channels into C planes and joins them again, checking both directions
// against the original bytes.
template <std::size_t C>
void check_interleave() {
    std::array<std::uint8_t, 16 * C> px;
    // Seven is odd and there are at most 64 bytes, so the values are distinct and a misplaced byte
    // cannot pass.
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7 + 3);
    sc::u8x16 si[C], sp[C], so[C];
    ss::u8x16 vi[C], vp[C], vo[C];
    for (std::size_t j = 0; j < C; ++j) si[j] = sc::u8x16::load(px.data() + 16 * j), vi[j] = ss::u8x16::load(px.data() + 16 * j);
    sc::deinterleave<C>(si, sp);
    ss::deinterleave<C>(vi, vp);
    for (std::size_t c = 0; c < C; ++c) {
        const auto p = lanes(sp[c]);
        EXPECT_EQ(p, lanes(vp[c])) << C << " plane " << c;
        // With C = 3, lane 2 of plane 1 is px[7].
        for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(p[i], px[i * C + c]);
    }
    // Each implementation joins the planes it split itself, so the result must be the input again.
    sc::interleave<C>(sp, so);
    ss::interleave<C>(vp, vo);
    for (std::size_t j = 0; j < C; ++j) {
        const auto o = lanes(so[j]);
        EXPECT_EQ(o, lanes(vo[j])) << C << " block " << j;
        for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(o[i], px[16 * j + i]);
    }
}

TEST(SimdVec128, ChannelInterleaveRoundTrips) {
    NEED_SSE41();
    // Three channels are the awkward case, because pixels straddle the vectors: pixel 5 has one
    // byte in the first block and two in the second.
    check_interleave<2>(), check_interleave<3>(), check_interleave<4>();
}

// The generator is taken by reference so that successive calls continue one stream instead of
// repeating the same lanes.
template <class SV, class VV>
void check_zips(std::mt19937& rng) {
    using T = typename SV::lane_type;
    constexpr std::size_t N = SV::lanes;
    std::array<T, N> a, b;
    for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<T>(rng()), b[i] = static_cast<T>(rng());
    const SV sa = SV::load(a.data()), sb = SV::load(b.data());
    const VV va = VV::load(a.data()), vb = VV::load(b.data());
    const auto zl = lanes(sc::zip_lo(sa, sb)), zh = lanes(sc::zip_hi(sa, sb));
    const auto ue = lanes(sc::unzip_even(sa, sb)), uo = lanes(sc::unzip_odd(sa, sb));
    EXPECT_EQ(zl, lanes(ss::zip_lo(va, vb))) << N;
    EXPECT_EQ(zh, lanes(ss::zip_hi(va, vb))) << N;
    EXPECT_EQ(ue, lanes(ss::unzip_even(va, vb))) << N;
    EXPECT_EQ(uo, lanes(ss::unzip_odd(va, vb))) << N;
    // For N = 4 the results are: zip_lo a0 b0 a1 b1, zip_hi a2 b2 a3 b3, unzip_even a0 a2 b0 b2
    // and unzip_odd a1 a3 b1 b3.
    for (std::size_t i = 0; i < N; ++i) {
        EXPECT_EQ(zl[i], i % 2 ? b[i / 2] : a[i / 2]);
        EXPECT_EQ(zh[i], i % 2 ? b[N / 2 + i / 2] : a[N / 2 + i / 2]);
        EXPECT_EQ(ue[i], i < N / 2 ? a[2 * i] : b[2 * (i - N / 2)]);
        EXPECT_EQ(uo[i], i < N / 2 ? a[2 * i + 1] : b[2 * (i - N / 2) + 1]);
    }
}

TEST(SimdVec128, ZipAndUnzip) {
    NEED_SSE41();
    // A fixed seed makes a failure repeatable.
    std::mt19937 rng(44);
    for (int r = 0; r < 64; ++r) {
        check_zips<sc::u8x16, ss::u8x16>(rng);
        check_zips<sc::u16x8, ss::u16x8>(rng);
        check_zips<sc::u32x4, ss::u32x4>(rng);
        check_zips<sc::i64x2, ss::i64x2>(rng);
    }
}

// Transposes a square of N rows with N lanes each. The tile functions work in place, so m keeps
// the original for the comparison.
template <class SV, class VV>
void check_tile(std::mt19937& rng) {
    using T = typename SV::lane_type;
    constexpr std::size_t N = SV::lanes;
    std::array<std::array<T, N>, N> m;
    SV s[N];
    VV v[N];
    for (std::size_t r = 0; r < N; ++r) {
        for (auto& x : m[r]) x = static_cast<T>(rng());
        s[r] = SV::load(m[r].data()), v[r] = VV::load(m[r].data());
    }
    sc::transpose_tile(s);
    ss::transpose_tile(v);
    for (std::size_t r = 0; r < N; ++r) {
        const auto row = lanes(s[r]);
        EXPECT_EQ(row, lanes(v[r])) << N << " row " << r;
        for (std::size_t c = 0; c < N; ++c) EXPECT_EQ(row[c], m[c][r]);
    }
}

TEST(SimdVec128, TransposeTiles) {
    NEED_SSE41();
    std::mt19937 rng(7);
    for (int r = 0; r < 16; ++r) {
        check_tile<sc::u8x16, ss::u8x16>(rng);
        check_tile<sc::u16x8, ss::u16x8>(rng);
        check_tile<sc::u32x4, ss::u32x4>(rng);
        // RGB: four 3-byte pixels a row; the unused bytes 12..15 hold junk on input.
        std::array<std::array<std::uint8_t, 16>, 4> m;
        sc::u8x16 s[4];
        ss::u8x16 v[4];
        for (std::size_t k = 0; k < 4; ++k) {
            // Fills the whole row, including the four bytes that belong to no pixel.
            for (auto& x : m[k]) x = static_cast<std::uint8_t>(rng());
            s[k] = sc::u8x16::load(m[k].data()), v[k] = ss::u8x16::load(m[k].data());
        }
        sc::transpose_tile_rgb(s);
        ss::transpose_tile_rgb(v);
        for (std::size_t row = 0; row < 4; ++row) {
            const auto o = lanes(s[row]);
            EXPECT_EQ(o, lanes(v[row]));
            // Pixel c of output row `row` must be pixel `row` of input row c, with its three bytes
            // in the original order.
            for (std::size_t c = 0; c < 4; ++c)
                for (std::size_t b = 0; b < 3; ++b) EXPECT_EQ(o[3 * c + b], m[c][3 * row + b]);
            // The junk must be cleared, not carried through.
            for (std::size_t b = 12; b < 16; ++b) EXPECT_EQ(o[b], 0);
        }
    }
}

TEST(SimdVec128, PartialAndMaskedMemory) {
    NEED_SSE41();
    std::array<std::uint8_t, 16> src;
    for (int i = 0; i < 16; ++i) src[i] = static_cast<std::uint8_t>(200 + i);
    // Stops at 15, since 16 bytes would be a full vector. With k = 0 the vector is empty, so the
    // load has to return zeros without touching the pointer.
    for (std::size_t k = 0; k < 16; ++k) {
        // Exactly k bytes exist: the load must not read past them (sanitizers check).
        std::vector<std::uint8_t> in(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(k));
        const auto s = lanes(sc::u8x16::load_partial(in.data(), k));
        EXPECT_EQ(s, lanes(ss::u8x16::load_partial(in.data(), k)));
        for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(s[i], i < k ? src[i] : 0);
        // One guard byte follows the k bytes that may be written. The source holds 200 to 215, so
        // 0xEE (238) cannot come from it, and the guard shows any write past the end.
        std::vector<std::uint8_t> a(k + 1, 0xEE), b(k + 1, 0xEE);
        sc::store_partial(a.data(), k, sc::u8x16::load(src.data()));
        ss::store_partial(b.data(), k, ss::u8x16::load(src.data()));
        EXPECT_EQ(a, b);
        EXPECT_EQ(a[k], 0xEE);
    }
    std::array<std::uint8_t, 16> mask, a, b;
    // Only bit 7 of a mask byte counts. 0x80 sets that bit alone and selects; 0x7F sets the other
    // seven and must not.
    for (int i = 0; i < 16; ++i) mask[i] = static_cast<std::uint8_t>(i % 3 == 0 ? 0x80 : 0x7F);
    // Bytes that are not selected must keep this 1.
    a.fill(1), b.fill(1);
    sc::store_masked(a.data(), sc::u8x16::load(src.data()), sc::u8x16::load(mask.data()));
    ss::store_masked(b.data(), ss::u8x16::load(src.data()), ss::u8x16::load(mask.data()));
    EXPECT_EQ(a, b);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(a[i], i % 3 == 0 ? src[i] : 1);
}

// Every 16-bit value, eight lanes at a time.
TEST(SimdVec128, SixteenBitNarrowingEveryValue) {
    NEED_SSE41();
    // Sixteen values at a time fill the two eight-lane inputs; the result holds the lanes of a
    // first, then those of b.
    for (std::uint32_t v0 = 0; v0 < 65536; v0 += 16) {
        std::array<std::uint16_t, 16> x;
        for (int i = 0; i < 16; ++i) x[i] = static_cast<std::uint16_t>(v0 + i);
        const auto a = sc::u16x8::load(x.data()), b = sc::u16x8::load(x.data() + 8);
        const auto va = ss::u16x8::load(x.data()), vb = ss::u16x8::load(x.data() + 8);
        // Truncation keeps the low byte, so 0x1234 becomes 0x34, whereas saturation turns 300 into
        // 255. The SSE packing instruction reads its input as signed, so unsigned values from
        // 0x8000 up would become 0 without extra care.
        const auto t = lanes(sc::narrow_trunc(a, b)), su = lanes(sc::narrow_sat(a, b));
        // The same bits read as signed: 0x8000 is now -32768 and becomes 0, while 0x7FFF still
        // becomes 255.
        const auto si = lanes(sc::narrow_sat(sc::bitcast<sc::i16x8>(a), sc::bitcast<sc::i16x8>(b)));
        ASSERT_EQ(t, lanes(ss::narrow_trunc(va, vb)));
        ASSERT_EQ(su, lanes(ss::narrow_sat(va, vb)));
        ASSERT_EQ(si, lanes(ss::narrow_sat(ss::bitcast<ss::i16x8>(va), ss::bitcast<ss::i16x8>(vb))));
        for (int i = 0; i < 16; ++i) {
            ASSERT_EQ(t[i], x[i] & 0xFF);
            ASSERT_EQ(su[i], std::min<int>(x[i], 255));
            ASSERT_EQ(si[i], std::clamp<int>(static_cast<std::int16_t>(x[i]), 0, 255));
        }
    }
}

// Integer lane operations on edge values and a fixed random stream.
template <class T>
std::vector<T> samples(std::size_t n) {
    // Edge values first: zero, the ends of the range, and the step from 255 to 256 where the low
    // byte overflows. For unsigned types some coincide, as -1 is the maximum.
    std::vector<T> v = {0, 1, static_cast<T>(-1), std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                        static_cast<T>(std::numeric_limits<T>::max() / 2 + 1), 255, 256};
    // A 64-bit generator, so that 64-bit lanes get random upper halves too.
    std::mt19937_64 rng(1234);
    while (v.size() < n) v.push_back(static_cast<T>(rng()));
    return v;
}

template <class SV, class VV, class Fs, class Fv>
void compare_int(Fs fs, Fv fv, const char* what) {
    using T = typename SV::lane_type;
    // 256 is a multiple of each lane count, so the loads never run past the end.
    const auto xs = samples<T>(256);
    for (std::size_t i = 0; i < xs.size(); i += SV::lanes)
        for (std::size_t j = 0; j < xs.size(); j += SV::lanes) {
            std::array<T, SV::lanes> y;
            // Lane k of b takes sample j + 7k, wrapped around, so b is not just another
            // consecutive run. With j = 0 and eight lanes it reads samples 0, 7, 14 and on to 49.
            for (std::size_t k = 0; k < SV::lanes; ++k) y[k] = xs[(j + k * 7) % xs.size()];
            // Compared as bytes because the result may have other lanes than the input: madd and
            // the widening operations return 32-bit lanes for 16-bit inputs.
            const auto s = bytes(lanes(fs(SV::load(xs.data() + i), SV::load(y.data()))));
            const auto v = bytes(lanes(fv(VV::load(xs.data() + i), VV::load(y.data()))));
            ASSERT_EQ(s, v) << what << " i=" << i << " j=" << j;
        }
}
// The expression is pasted into two lambdas, one for each implementation, and its text becomes the
// failure message. Parameters are marked as possibly unused because some expressions read only one
// of them. A comma has to stand inside parentheses, since angle brackets do not protect it from
// the preprocessor.
#define INT_CASE(S, expr) \
    compare_int<sc::S, ss::S>([]([[maybe_unused]] auto a, [[maybe_unused]] auto b) { return (expr); }, []([[maybe_unused]] auto a, [[maybe_unused]] auto b) { return (expr); }, #S ": " #expr)

// Compares the implementations with each other only; ScalarIntegerMeanings fixes what selected
// results should be.
TEST(SimdVec128, WideIntegerLanesMatchScalar) {
    NEED_SSE41();
    INT_CASE(u16x8, add(a, b));
    INT_CASE(u16x8, sub(a, b));
    INT_CASE(u16x8, mullo(a, b));
    // The upper half of the unsigned product: 0xFFFF times 0xFFFF is 0xFFFE0001, giving 0xFFFE.
    INT_CASE(u16x8, mulhi(a, b));
    INT_CASE(u16x8, min(a, b));
    INT_CASE(u16x8, max(a, b));
    INT_CASE(u16x8, cmpeq(a, b));
    // Tests two shifts in one case without one hiding the other: the left shift leaves the low 3
    // bits empty, and those are the only bits a right shift by 13 can fill.
    INT_CASE(u16x8, bit_or(shl<3>(a), shr<13>(b)));
    INT_CASE(u16x8, widen_lo(narrow_trunc(a, b)));
    INT_CASE(u16x8, widen_hi(narrow_trunc(a, b)));
    INT_CASE(i16x8, mullo(a, b));
    INT_CASE(i16x8, min(a, b));
    INT_CASE(i16x8, max(a, b));
    INT_CASE(i16x8, cmpgt(a, b));
    INT_CASE(i16x8, bit_xor(shr<5>(a), shl<1>(b)));
    INT_CASE(i16x8, madd(a, b));
    INT_CASE(i16x8, widen_lo(a));
    INT_CASE(i16x8, widen_hi(b));
    INT_CASE(u16x8, widen_lo(a));
    INT_CASE(u16x8, widen_hi(b));
    INT_CASE(u32x4, add(a, b));
    INT_CASE(u32x4, mullo(a, b));
    INT_CASE(u32x4, bit_or(shl<9>(a), shr<31>(b)));
    INT_CASE(i32x4, sub(a, b));
    INT_CASE(i32x4, mullo(a, b));
    INT_CASE(i32x4, min(a, b));
    INT_CASE(i32x4, max(a, b));
    INT_CASE(i32x4, cmpgt(a, b));
    // Random 32-bit samples are seldom equal, so comparing a with itself makes sure the true
    // result occurs.
    INT_CASE(i32x4, cmpeq(a, a));
    INT_CASE(i32x4, shr<7>(a));
    INT_CASE(i32x4, narrow_sat(a, b));
    INT_CASE(i32x4, select(cmpgt(a, b), a, b));
    INT_CASE(i64x2, add(a, b));
    INT_CASE(i64x2, sub(a, b));
    // SSE4.1 has no 64-bit multiplication, so the product must be assembled from 32-bit halves,
    // including the carries into the upper one.
    INT_CASE(i64x2, mullo(a, b));
    // SSE has no arithmetic right shift for 64-bit lanes either. The counts 22, 1 and 63 lie on
    // both sides of 32, and 63 leaves only the sign, 0 or -1.
    INT_CASE(i64x2, shr<22>(a));
    INT_CASE(i64x2, shr<1>(b));
    INT_CASE(i64x2, shr<63>(b));
    // The 64-bit comparison instruction arrived with SSE4.2, so at this level it has to be built
    // from other operations. The next case checks that equal lanes give false.
    INT_CASE(i64x2, cmpgt(a, b));
    INT_CASE(i64x2, cmpgt(a, a));
}

TEST(SimdVec128, ScalarIntegerMeanings) {
    // The twin's meanings at the values where SSE goes wrong unaided.
    const std::int16_t m[8] = {-32768, -32768, 1, 2, 3, 4, -1, 0};
    // Adjacent products are summed in pairs, so eight lanes become four.
    const auto md = lanes(sc::madd(sc::i16x8::load(m), sc::i16x8::load(m)));
    EXPECT_EQ(md[0], std::numeric_limits<std::int32_t>::min());  // 2^31 wraps
    EXPECT_EQ(md[1], 1 + 4);
    const std::int64_t q[2] = {std::numeric_limits<std::int64_t>::min(), -(std::int64_t{1} << 40) - 1};
    const auto sh = lanes(sc::shr<22>(sc::i64x2::load(q)));
    EXPECT_EQ(sh[0], -(std::int64_t{1} << 41));
    // The shift rounds down: the exact quotient lies just below -2^18, so the result is one less,
    // where a division would give -2^18.
    EXPECT_EQ(sh[1], -(std::int64_t{1} << 18) - 1);
    const std::int64_t p[2] = {std::numeric_limits<std::int64_t>::max(), -1};
    // The first pair is the maximum against the minimum, whose difference overflows. Judging by
    // the sign of a subtraction would give the wrong answer there.
    const auto gt = lanes(sc::cmpgt(sc::i64x2::load(p), sc::i64x2::load(q)));
    EXPECT_EQ(gt[0], -1);
    EXPECT_EQ(gt[1], -1);
    const std::uint16_t big[8] = {0x8000, 0xFFFF, 256, 255, 0, 1, 0x7FFF, 300};
    const auto n = lanes(sc::narrow_sat(sc::u16x8::load(big), sc::u16x8::load(big)));
    // 0x8000 is large when unsigned and must saturate upwards, although the same bits are negative
    // when signed.
    EXPECT_EQ(n[0], 255);
    EXPECT_EQ(n[1], 255);
}

// Float lanes: every pair from a list of special values, compared bit for bit.
const std::vector<float>& float_specials() {
    // Chosen for the places where conversions and rounding change. 2147483520 is the largest float
    // below 2^31, 2147483648 the first that does not fit an int32, and -2147483904 the first below
    // its minimum. Values ending in .5 test ties. Two literals are themselves rounded on the way
    // in: 16777217 becomes 16777216 and 8388608.5 becomes 8388608. 1e-40 is subnormal, so a flush
    // to zero would show.
    static const std::vector<float> v = {
        0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 1.5f, 2.5f, -2.5f, -0.5f, 3.7f, -3.7f,
        std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
        std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
        std::numeric_limits<float>::min(), std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
        2147483648.0f, -2147483648.0f, 2147483520.0f, -2147483904.0f, 16777217.0f, 1e-40f, 8388608.5f, 0.1f};
    return v;
}

template <class T, std::size_t N>
auto fbits(const std::array<T, N>& a) {
    std::array<std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>, N> r;
    std::memcpy(r.data(), a.data(), sizeof a);
    return r;
}

// Bytes equal, or (with nan_any) both lanes NaN: a fused multiply-add's NaN sign and
// payload follow whichever operand the hardware or libm picks, which nothing fixes.
template <class T, std::size_t N>
bool same_lanes(const std::array<T, N>& a, const std::array<T, N>& b, bool nan_any) {
    for (std::size_t i = 0; i < N; ++i) {
        // Bytes first: this keeps 0.0 and -0.0 apart and lets identical NaNs pass, which == would
        // not do.
        if (std::memcmp(&a[i], &b[i], sizeof(T)) == 0) continue;
        // Integer results come through here as well, and for them the NaN exception is not
        // compiled.
        if constexpr (std::is_floating_point_v<T>) {
            if (nan_any && std::isnan(a[i]) && std::isnan(b[i])) continue;
        }
        return false;
    }
    return true;
}

// A sum or product of two NaNs may be either one: the compiler may swap the operands
// of a commutative operation, scalar or vector, so with `either_nan` such a lane only
// has to be a NaN on both sides.
template <class SV, class VV, class F>
void compare_float(F f, const char* what, bool nan_any = false, bool either_nan = false) {
    using T = typename SV::lane_type;
    std::vector<T> xs;
    for (float x : float_specials()) xs.push_back(static_cast<T>(x));
    // Values that only a double can hold: 1e300 overflows in to_f32, and the other two sit right
    // at the int32 limits, one outside and one that truncates to the maximum.
    if constexpr (sizeof(T) == 8) xs.push_back(1e300), xs.push_back(-2147483649.0), xs.push_back(2147483647.9);
    while (xs.size() % SV::lanes) xs.push_back(T(1));
    for (std::size_t i = 0; i < xs.size(); i += SV::lanes)
        for (T y0 : xs) {
            for (std::size_t k = 0; k < SV::lanes; ++k) {
                std::array<T, SV::lanes> a, b;
                // The offset k rotates the list through the lanes, so each value appears in each
                // lane position against each b.
                for (std::size_t l = 0; l < SV::lanes; ++l) a[l] = xs[(i + l + k) % xs.size()], b[l] = y0;
                auto s = lanes(f(SV::load(a.data()), SV::load(b.data())));
                const auto v = lanes(f(VV::load(a.data()), VV::load(b.data())));
                // Only a result with the input's lane type can carry an input NaN onwards in this
                // sense; for others the exception is skipped.
                if constexpr (std::is_same_v<typename decltype(s)::value_type, T>) {
                    for (std::size_t l = 0; l < SV::lanes; ++l)
                        if (either_nan && std::isnan(a[l]) && std::isnan(b[l]) && std::isnan(s[l]) && std::isnan(v[l]))
                            s[l] = v[l];
                }
                // Passes when the bytes are identical, and otherwise only when the lanes differ
                // solely by NaNs that nan_any excuses.
                ASSERT_TRUE(same_lanes(bytes(s), bytes(v), false) || same_lanes(s, v, nan_any))
                    << what << " a0=" << a[0] << " b=" << y0;
            }
        }
}
// The strict form: even the sign and payload of a NaN must match.
#define FLOAT_CASE(S, expr) compare_float<sc::S, ss::S>([]([[maybe_unused]] auto a, [[maybe_unused]] auto b) { return (expr); }, #S ": " #expr)
// Excuses a lane only when both inputs and both results are NaN. A NaN that meets a number must
// still match bit for bit.
#define COMMUTATIVE_CASE(S, expr) \
    compare_float<sc::S, ss::S>([]([[maybe_unused]] auto a, [[maybe_unused]] auto b) { return (expr); }, #S ": " #expr, false, true)
// Excuses any lane in which both results are NaN.
#define FMA_CASE(S, expr) \
    compare_float<sc::S, ss::S>([]([[maybe_unused]] auto a, [[maybe_unused]] auto b) { return (expr); }, #S ": " #expr, true)

TEST(SimdVec128, FloatLanesMatchScalarBitForBit) {
    NEED_SSE41();
    COMMUTATIVE_CASE(f32x4, add(a, b));
    FLOAT_CASE(f32x4, sub(a, b));
    COMMUTATIVE_CASE(f32x4, mul(a, b));
    FLOAT_CASE(f32x4, div(a, b));
    // Kept strict although it looks symmetric: with a NaN or two zeros of opposite sign, the
    // result depends on the operand order.
    FLOAT_CASE(f32x4, min(a, b));
    FLOAT_CASE(f32x4, max(a, b));
    FLOAT_CASE(f32x4, cmpeq(a, b));
    FLOAT_CASE(f32x4, cmplt(a, b));
    FLOAT_CASE(f32x4, cmple(a, b));
    FLOAT_CASE(f32x4, cmpunord(a, b));
    FLOAT_CASE(f32x4, floor(a));
    FLOAT_CASE(f32x4, trunc(b));
    // The two cases place b first in the product and then in the sum.
    FMA_CASE(f32x4, fma(a, b, a));
    FMA_CASE(f32x4, fma(a, a, b));
    // The SSE conversion returns 0x80000000 for NaN and for any value out of range, so zero for
    // NaN and the positive limit need separate handling.
    FLOAT_CASE(f32x4, to_i32_trunc_sat(a));
    // Ties go to the even neighbour: 2.5 becomes 2 and 1.5 also becomes 2.
    FLOAT_CASE(f32x4, to_i32_nearest_sat(a));
    FLOAT_CASE(f32x4, to_f32(to_i32_nearest_sat(b)));
    FLOAT_CASE(f32x4, to_f64_lo(a));
    FLOAT_CASE(f32x4, to_f64_lo(to_i32_trunc_sat(a)));
    COMMUTATIVE_CASE(f64x2, add(a, b));
    FLOAT_CASE(f64x2, sub(a, b));
    COMMUTATIVE_CASE(f64x2, mul(a, b));
    FLOAT_CASE(f64x2, div(a, b));
    FLOAT_CASE(f64x2, min(a, b));
    FLOAT_CASE(f64x2, max(a, b));
    FLOAT_CASE(f64x2, cmplt(a, b));
    FLOAT_CASE(f64x2, cmpeq(a, b));
    FLOAT_CASE(f64x2, cmple(a, b));
    FLOAT_CASE(f64x2, cmpunord(a, b));
    FLOAT_CASE(f64x2, floor(b));
    FLOAT_CASE(f64x2, trunc(a));
    FMA_CASE(f64x2, fma(a, b, b));
    // Two doubles fill only half of a float vector; the other two lanes are compared too, so they
    // must agree as well.
    FLOAT_CASE(f64x2, to_f32(a));
    FLOAT_CASE(f64x2, to_i32_trunc_sat(a));
    FLOAT_CASE(f32x4, any(cmplt(a, b)) ? a : b);
}

// Ties the scalar twin to definite results, so that agreement between the two implementations also
// means correct values.
TEST(SimdVec128, ScalarFloatMeanings) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    const float a[4] = {nan, 1.0f, -0.0f, 0.0f}, b[4] = {1.0f, nan, 0.0f, -0.0f};
    const auto lo = lanes(sc::min(sc::f32x4::load(a), sc::f32x4::load(b)));
    for (int i = 0; i < 4; ++i) {
        // std::min returns its first argument unless the second is smaller. So min(NaN, 1) is NaN,
        // min(1, NaN) is 1, and of two zeros the first wins. The SSE instruction returns its
        // second operand in these cases, which is why argument order matters. Bits are compared to
        // see the sign of zero.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(lo[i]), std::bit_cast<std::uint32_t>(std::min(a[i], b[i]))) << i;
    }
    const float c[4] = {nan, 3e9f, -3e9f, -2.5f};
    const auto t = lanes(sc::to_i32_trunc_sat(sc::f32x4::load(c)));
    const auto n = lanes(sc::to_i32_nearest_sat(sc::f32x4::load(c)));
    // NaN gives 0, and plus or minus 3e9 stops at the int32 limits.
    EXPECT_EQ(t, (std::array<std::int32_t, 4>{0, INT32_MAX, INT32_MIN, -2}));
    // -2.5 is a tie and goes to the even -2, the same result as truncation.
    EXPECT_EQ(n, (std::array<std::int32_t, 4>{0, INT32_MAX, INT32_MIN, -2}));
    // One rounding: 1 + 2^-23 squared minus its rounded square keeps the 2^-46 term.
    const float e = 1.0f + 0x1p-23f;
    const float x[4] = {e, e, e, e}, y[4] = {-(1.0f + 0x1p-22f), 0, 0, 0};
    // The exact square is 1 + 2^-22 + 2^-46. Rounding it before the addition would drop the last
    // term and leave 0.
    EXPECT_EQ(lanes(sc::fma(sc::f32x4::load(x), sc::f32x4::load(x), sc::f32x4::load(y)))[0], 0x1p-46f);
}

}  // namespace simd_vec128_test
#pragma GCC pop_options
#endif

// Stands outside the SSE4.1 section, so it is built on targets without that implementation too.
TEST(SimdVec128, CappedLevelChoosesScalar) {
    using cpu_features::CpuLevel;
    // The guard is a named object so that it lives until the test ends; a temporary would be
    // destroyed at once.
    const zarvel::test::ScopedCpuLevel found(CpuLevel::Plain);
    // Plain lies below Sse41, so the scalar twin must be chosen whatever the hardware offers.
    EXPECT_EQ(vec::active_isa(), vec::Isa::Scalar);
    cpu_features::cap_level_for_testing(CpuLevel::Avx2);  // no cap
    // Without a cap the choice depends on the machine, so the expected value is worked out from
    // the detected level at run time.
    EXPECT_EQ(vec::active_isa(), cpu_features::detected_level() >= CpuLevel::Sse41 ? vec::Isa::Sse41 : vec::Isa::Scalar);
}
