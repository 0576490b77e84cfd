// Quantisation divisors and the forward DCT of whole planes into coefficient blocks.
// See also: fdct.cpp (the transform), entropy.cpp (the coder that reads the blocks).

#include "codecs/jpeg/encode/mod.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "codecs/jpeg/encode/fdct.hpp"

namespace tarnwick::codecs::jpeg::encode {

QuantDivisors make_quant_divisors(std::span<const std::uint16_t, 64> quantisers) {
    QuantDivisors q;
    bool fits16 = true;
    for (std::size_t k = 0; k < 64; ++k) {
        const std::uint64_t d = std::uint64_t{quantisers[k]} * 8;
        q.divisors[k] = static_cast<std::uint32_t>(d);
        q.reciprocals[k] = static_cast<std::uint32_t>((d + (std::uint64_t{1} << 32) - 1) / d);
        // floor(a / d) = floor(a x mul / 2^(16 + t)) with mul = ceil(2^(16 + t) / d), t = floor(log2 d):
        // the error term a (mul d - 2^(16 + t)) / 2^(16 + t) stays below a d / 2^(17 + t) < a / 2^16,
        // under 1/d for a < 2^15. A power of two takes mul = 2^15 and t - 1 (mul must fit 16 bits).
        auto t = static_cast<unsigned>(std::bit_width(d) - 1);
        std::uint64_t mul = ((std::uint64_t{1} << (16 + t)) + d - 1) / d;
        if (mul == std::uint64_t{1} << 16) {
            mul = std::uint64_t{1} << 15;
            --t;
        }
        q.half16[k].fill(static_cast<std::uint16_t>(std::min<std::uint64_t>(d >> 1, 0xFFFF)));
        q.mul16[k].fill(static_cast<std::uint16_t>(mul));
        q.post16[k].fill(static_cast<std::uint16_t>(std::uint32_t{1} << (16 - std::min(t, 15u))));
        fits16 = fits16 && COEFFICIENT_MAX + (d >> 1) < (std::uint64_t{1} << 15) && t >= 1;
    }
    q.fits16 = fits16;
    return q;
}

void load_fdct_samples(std::span<std::int32_t, 64> out, std::span<const std::uint8_t> plane, std::size_t width,
                       std::size_t height, std::size_t bx, std::size_t by) {
    const std::size_t x0 = 8 * bx, y0 = 8 * by;
    if (x0 + 8 <= width && y0 + 8 <= height) {
        for (std::size_t j = 0; j < 8; ++j) {
            const auto row = plane.subspan((y0 + j) * width + x0, 8);
            for (std::size_t i = 0; i < 8; ++i) out[8 * j + i] = std::int32_t{row[i]} - 128;
        }
        return;
    }
    for (std::size_t j = 0; j < 8; ++j) {
        const std::size_t y = std::min(y0 + j, height - 1);
        for (std::size_t i = 0; i < 8; ++i) {
            const std::size_t x = std::min(x0 + i, width - 1);
            out[8 * j + i] = std::int32_t{plane[y * width + x]} - 128;
        }
    }
}

namespace {

void quantize_block(Block& out, std::span<const std::int32_t, 64> coefficients, const QuantDivisors& q) {
    for (std::size_t k = 0; k < 64; ++k) {
        out[k] = quantize_coefficient(coefficients[k], q.divisors[k], q.reciprocals[k]);
    }
}

}  // namespace

namespace {

// Level-shifted samples of four blocks, packed coefficient-major: position k of lane b at
// dst[lanes x k + b], `lanes` being 4, or 8 for half of an eight-block group.
void load_group(std::int32_t* dst, std::size_t lanes, std::span<const std::uint8_t> plane, std::size_t width,
                std::size_t height, std::size_t first, std::size_t count, std::size_t by) {
#if defined(__SSE2__)
    if (8 * (first + 4) <= width && 8 * by + 8 <= height) {
        // Interior: one 32-byte row of the four blocks per step, bytes regrouped by column.
        const __m128i zero = _mm_setzero_si128(), shift = _mm_set1_epi32(128);
        for (std::size_t j = 0; j < 8; ++j) {
            const std::uint8_t* row = plane.subspan((8 * by + j) * width + 8 * first, 32).data();
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16));
            const __m128i x = _mm_unpacklo_epi8(a, _mm_srli_si128(a, 8));  // lanes 0, 1 by column
            const __m128i y = _mm_unpacklo_epi8(b, _mm_srli_si128(b, 8));  // lanes 2, 3 by column
            const __m128i cols[2] = {_mm_unpacklo_epi16(x, y), _mm_unpackhi_epi16(x, y)};  // columns 0-3, 4-7
            for (std::size_t h = 0; h < 2; ++h) {
                const __m128i w16[2] = {_mm_unpacklo_epi8(cols[h], zero), _mm_unpackhi_epi8(cols[h], zero)};
                for (std::size_t q = 0; q < 2; ++q) {
                    const std::size_t i = 4 * h + 2 * q;
                    const __m128i c0 = _mm_sub_epi32(_mm_unpacklo_epi16(w16[q], zero), shift);
                    const __m128i c1 = _mm_sub_epi32(_mm_unpackhi_epi16(w16[q], zero), shift);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + lanes * (8 * j + i)), c0);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + lanes * (8 * j + i + 1)), c1);
                }
            }
        }
        return;
    }
#endif
    std::array<std::int32_t, 64> one;
    for (std::size_t lane = 0; lane < 4; ++lane) {
        load_fdct_samples(one, plane, width, height, std::min(first + lane, count - 1), by);
        for (std::size_t k = 0; k < 64; ++k) dst[lanes * k + lane] = one[k];
    }
}

#if defined(__x86_64__)
// Eight whole blocks side by side (rows of 64 bytes from `at`, `stride` apart), level-shifted
// and packed coefficient-major as load_group packs them: the bytes of each row regrouped by
// column in three rounds of interleaving, made signed by flipping their top bit (v - 128), then
// widened eight at a time.
[[gnu::target("avx2")]] void load_eight(std::int32_t* dst, std::span<const std::uint8_t> at, std::size_t stride) {
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
    for (std::size_t j = 0; j < 8; ++j) {
        const std::uint8_t* row = at.subspan(j * stride, 64).data();
        __m128i pairs[4];  // blocks 2p and 2p + 1 by column
        for (std::size_t p = 0; p < 4; ++p) {
            const __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16 * p)), flip);
            pairs[p] = _mm_unpacklo_epi8(v, _mm_srli_si128(v, 8));
        }
        // Columns 0-3 and 4-7 of blocks 0-3, then of blocks 4-7.
        const __m128i quads[4] = {_mm_unpacklo_epi16(pairs[0], pairs[1]), _mm_unpackhi_epi16(pairs[0], pairs[1]),
                                  _mm_unpacklo_epi16(pairs[2], pairs[3]), _mm_unpackhi_epi16(pairs[2], pairs[3])};
        for (std::size_t h = 0; h < 2; ++h) {
            // Two columns of all eight blocks per register.
            const __m128i cols[2] = {_mm_unpacklo_epi32(quads[h], quads[h + 2]),
                                     _mm_unpackhi_epi32(quads[h], quads[h + 2])};
            for (std::size_t c = 0; c < 2; ++c) {
                const std::size_t i = 4 * h + 2 * c;
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 8 * (8 * j + i)), _mm256_cvtepi8_epi32(cols[c]));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 8 * (8 * j + i + 1)),
                                    _mm256_cvtepi8_epi32(_mm_unpackhi_epi64(cols[c], cols[c])));
            }
        }
    }
}
#else
void load_eight(std::int32_t*, std::span<const std::uint8_t>, std::size_t) {}
#endif

// Where each natural position goes: itself, or its zigzag position.
constexpr std::array<std::uint8_t, 64> NATURAL_ORDER = [] {
    std::array<std::uint8_t, 64> t{};
    for (std::size_t k = 0; k < 64; ++k) t[k] = static_cast<std::uint8_t>(k);
    return t;
}();
constexpr std::array<std::uint8_t, 64> ZIGZAG_POSITION = [] {
    std::array<std::uint8_t, 64> t{};
    for (std::size_t z = 0; z < 64; ++z) t[ZIGZAG[z]] = static_cast<std::uint8_t>(z);
    return t;
}();

// Quantises a transformed group (laid out as load_group's) into the coefficient-major layout,
// natural position k going to position to[k].
void quantize_group(const std::int32_t* group, std::size_t lanes, PackedBlocks& out, const QuantDivisors& q,
                    const std::array<std::uint8_t, 64>& to) {
#if defined(__SSE2__)
    // a x reciprocal >> 32 is already floor(a / d) for every |c| below 2^16 (a x d < 2^32), so the
    // corrections of the scalar form never fire here.
    const __m128i high = _mm_set_epi32(-1, 0, -1, 0);
    for (std::size_t k = 0; k < 64; ++k) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + lanes * k));
        const __m128i sign = _mm_srai_epi32(c, 31);
        const __m128i a = _mm_add_epi32(_mm_sub_epi32(_mm_xor_si128(c, sign), sign),
                                        _mm_set1_epi32(static_cast<std::int32_t>(q.divisors[k] >> 1)));
        const __m128i r = _mm_set1_epi32(static_cast<std::int32_t>(q.reciprocals[k]));
        const __m128i even = _mm_srli_epi64(_mm_mul_epu32(a, r), 32);
        const __m128i odd = _mm_and_si128(_mm_mul_epu32(_mm_srli_epi64(a, 32), r), high);
        const __m128i v = _mm_sub_epi32(_mm_xor_si128(_mm_or_si128(even, odd), sign), sign);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out.data() + 4 * to[k]), _mm_packs_epi32(v, v));
    }
#else
    for (std::size_t k = 0; k < 64; ++k) {
        for (std::size_t b = 0; b < 4; ++b) {
            out[4 * to[k] + b] = quantize_coefficient(group[lanes * k + b], q.divisors[k], q.reciprocals[k]);
        }
    }
#endif
}

// quantize_group for a four-block group in 16-bit lanes (only where q.fits16): positions k and
// k + 1 a step, as quantize_eight takes them; SSE2 has no abs or sign step, so the sign is
// taken off and put back by hand. With `nonzero`, each block's mask as quantize_eight gives it.
void quantize_four16(const std::int32_t* group, PackedBlocks& out, const QuantDivisors& q,
                     const std::array<std::uint8_t, 64>& to, std::uint64_t* nonzero) {
#if defined(__SSE2__)
    const auto four_each = [&](const std::array<std::array<std::uint16_t, 8>, 64>& table, std::size_t k) {
        return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(table[k].data())),
                                  _mm_loadl_epi64(reinterpret_cast<const __m128i*>(table[k + 1].data())));
    };
    // Byte to[k]: bit b set when block b's coefficient k is not zero.
    alignas(16) std::array<std::uint8_t, 64> set;
    for (std::size_t k = 0; k < 64; k += 2) {
        const __m128i c = _mm_packs_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(group + 4 * k)),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + 4 * k + 4)));
        const __m128i sign = _mm_srai_epi16(c, 15);
        const __m128i a = _mm_add_epi16(_mm_sub_epi16(_mm_xor_si128(c, sign), sign), four_each(q.half16, k));
        const __m128i m = _mm_mulhi_epu16(_mm_mulhi_epu16(a, four_each(q.mul16, k)), four_each(q.post16, k));
        const __m128i v = _mm_sub_epi16(_mm_xor_si128(m, sign), sign);
        const __m128i zero = _mm_cmpeq_epi16(v, _mm_setzero_si128());
        const auto set_bits = static_cast<std::uint32_t>(~_mm_movemask_epi8(_mm_packs_epi16(zero, zero)));
        const std::size_t zk = to[k], zk1 = to[k + 1];
        set[zk] = static_cast<std::uint8_t>(set_bits & 0xF);
        set[zk1] = static_cast<std::uint8_t>((set_bits >> 4) & 0xF);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out.data() + 4 * zk), v);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out.data() + 4 * zk1), _mm_unpackhi_epi64(v, v));
    }
    if (nonzero == nullptr) return;
    __m128i bytes[4];
    for (std::size_t i = 0; i < 4; ++i) bytes[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(set.data() + 16 * i));
    for (int b = 0; b < 4; ++b) {
        // Bit b of every byte to the byte's top (a 16-bit shift moves both bytes' bit b there).
        const __m128i shift = _mm_cvtsi32_si128(7 - b);
        std::uint64_t mask = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            mask |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_sll_epi16(bytes[i], shift)))}
                    << (16 * i);
        }
        nonzero[b] = mask & ~std::uint64_t{1};
    }
#else
    quantize_group(group, 4, out, q, to);
    if (nonzero == nullptr) return;
    for (std::size_t b = 0; b < 4; ++b) {
        nonzero[b] = 0;
        for (std::size_t z = 1; z < 64; ++z) nonzero[b] |= std::uint64_t{out[4 * z + b] != 0} << z;
    }
#endif
}

#if defined(__x86_64__)
// Positions k and k + 1 of a QuantDivisors table, eight copies each.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i pair_constants(
    const std::array<std::array<std::uint16_t, 8>, 64>& table, std::size_t k) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(table[k].data()));
}

// quantize_group over both halves of an eight-block group in 16-bit lanes (only where q.fits16);
// with `nonzero`, each block's mask of non-zero positions past the first, by output position.
[[gnu::target("avx2")]] void quantize_eight(const std::int32_t* group, PackedBlocks& out, PackedBlocks& next,
                                            const QuantDivisors& q, const std::array<std::uint8_t, 64>& to,
                                            std::uint64_t* nonzero) {
    // Byte to[k]: bit b set when block b's coefficient k is not zero.
    alignas(32) std::array<std::uint8_t, 64> set;
    // Two positions a step in 16-bit lanes, k in the low lane and k + 1 in the high one; the
    // transform's outputs fit 16 bits, and q.fits16 says the sums with half a divisor do too.
    for (std::size_t k = 0; k < 64; k += 2) {
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group + 8 * k));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group + 8 * k + 8));
        const __m256i c = _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), _MM_SHUFFLE(3, 1, 2, 0));
        const __m256i a = _mm256_add_epi16(_mm256_abs_epi16(c), pair_constants(q.half16, k));
        const __m256i m = _mm256_mulhi_epu16(_mm256_mulhi_epu16(a, pair_constants(q.mul16, k)),
                                             pair_constants(q.post16, k));
        const __m256i v = _mm256_sign_epi16(m, c);
        const __m256i zero = _mm256_cmpeq_epi16(v, _mm256_setzero_si256());
        const auto zeros = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(zero, zero)));
        // Read once: a store through the outputs could otherwise change the byte table.
        const std::size_t zk = to[k], zk1 = to[k + 1];
        set[zk] = static_cast<std::uint8_t>(~zeros);
        set[zk1] = static_cast<std::uint8_t>(~zeros >> 16);
        const __m128i vk = _mm256_castsi256_si128(v), vk1 = _mm256_extracti128_si256(v, 1);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out.data() + 4 * zk), vk);
        _mm_storeh_pd(reinterpret_cast<double*>(next.data() + 4 * zk), _mm_castsi128_pd(vk));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out.data() + 4 * zk1), vk1);
        _mm_storeh_pd(reinterpret_cast<double*>(next.data() + 4 * zk1), _mm_castsi128_pd(vk1));
    }
    if (nonzero == nullptr) return;
    // Bit b of every byte to the byte's top (a 16-bit shift moves both bytes' bit b there).
    const __m256i lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(set.data()));
    const __m256i hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(set.data() + 32));
    for (int b = 0; b < 8; ++b) {
        const __m128i shift = _mm_cvtsi32_si128(7 - b);
        const auto low = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_sll_epi16(lo, shift)));
        const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_sll_epi16(hi, shift)));
        nonzero[b] = ((std::uint64_t{high} << 32) | low) & ~std::uint64_t{1};
    }
}
#else
void quantize_eight(const std::int32_t*, PackedBlocks&, PackedBlocks&, const QuantDivisors&,
                    const std::array<std::uint8_t, 64>&, std::uint64_t*) {}
#endif

// Whether four-block groups take the 16-bit quantiser (which also gives their masks): the
// generic transform, when pinned, keeps the 32-bit one.
bool sixteen_bit_four(const QuantDivisors& q) {
    return q.fits16 && fdct::active_fdct_kernel() != fdct::FdctKernel::Plain;
}

// Blocks first .. first + 3 of block row `by` into `out`, and with `next` the four after them
// into it, through the eight-block transform (lanes past `count` repeat block count - 1), giving
// the blocks' masks of non-zero AC positions when asked (four blocks: only where
// sixteen_bit_four).
void transform_group(std::span<const std::uint8_t> plane, std::size_t width, std::size_t height, std::size_t first,
                     std::size_t count, std::size_t by, const QuantDivisors& q, PackedBlocks& out,
                     const std::array<std::uint8_t, 64>& to, PackedBlocks* next = nullptr,
                     std::uint64_t* nonzero = nullptr) {
    if (next != nullptr) {
        alignas(32) std::array<std::int32_t, 512> eight;
        if (8 * (first + 8) <= width && 8 * by + 8 <= height) {
            load_eight(eight.data(), plane.subspan(8 * by * width + 8 * first), width);
        } else {
            load_group(eight.data(), 8, plane, width, height, first, count, by);
            load_group(eight.data() + 4, 8, plane, width, height, first + 4, count, by);
        }
        fdct::fdct_islow_eight_coefficient_major_packed(eight);
        quantize_eight(eight.data(), out, *next, q, to, nonzero);
        return;
    }
    alignas(16) std::array<std::int32_t, 256> group;
    load_group(group.data(), 4, plane, width, height, first, count, by);
    fdct::fdct_islow_four_coefficient_major_packed(group);
    if (sixteen_bit_four(q)) {
        quantize_four16(group.data(), out, q, to, nonzero);
    } else {
        quantize_group(group.data(), 4, out, q, to);
    }
}

// Each block's mask of non-zero AC positions of a zigzag-ordered group.
void nonzero_masks(StreamGroup& g) {
    g.nonzero = {};
#if defined(__SSE2__)
    // Four positions of the four blocks per step: byte 4 (z - z0) + b of the compared pair is
    // position z of block b; each block's four bits are gathered by one multiply.
    const __m128i zero = _mm_setzero_si128();
    for (std::size_t z = 0; z < 64; z += 4) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g.zigzag.data() + 4 * z));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g.zigzag.data() + 4 * z + 8));
        const auto set = static_cast<std::uint32_t>(
            ~_mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero))) & 0xFFFF);
        for (std::size_t lane = 0; lane < 4; ++lane) {
            const std::uint32_t four = ((((set >> lane) & 0x1111u) * 0x1248u) >> 12) & 0xFu;
            g.nonzero[lane] |= std::uint64_t{four} << z;
        }
    }
#else
    for (std::size_t z = 0; z < 64; ++z)
        for (std::size_t lane = 0; lane < 4; ++lane)
            g.nonzero[lane] |= std::uint64_t{g.zigzag[4 * z + lane] != 0} << z;
#endif
    for (std::uint64_t& m : g.nonzero) m &= ~std::uint64_t{1};
}

}  // namespace

void fdct_quantize_stream_row(std::span<StreamGroup> out, std::span<const std::uint8_t> plane, std::size_t width,
                              std::size_t height, std::size_t by, std::size_t count, const QuantDivisors& q) {
    const std::size_t groups = (count + 3) / 4;
    std::size_t g = 0;
    if (fdct::eight_block_kernel() && q.fits16) {
        for (; g + 2 <= groups; g += 2) {
            std::array<std::uint64_t, 8> nonzero;
            transform_group(plane, width, height, 4 * g, count, by, q, out[g].zigzag, ZIGZAG_POSITION,
                            &out[g + 1].zigzag, nonzero.data());
            std::copy_n(nonzero.begin(), 4, out[g].nonzero.begin());
            std::copy_n(nonzero.begin() + 4, 4, out[g + 1].nonzero.begin());
        }
    }
    const std::size_t paired = g;
    const bool masked = sixteen_bit_four(q);
    for (; g < groups; ++g) {
        transform_group(plane, width, height, 4 * g, count, by, q, out[g].zigzag, ZIGZAG_POSITION, nullptr,
                        masked ? out[g].nonzero.data() : nullptr);
    }
    if (masked) return;
    // Once the row's stores are done: their values read back in vectors.
    for (g = paired; g < groups; ++g) nonzero_masks(out[g]);
}

void fdct_quantize_block_row(std::span<Block> out, std::span<const std::uint8_t> plane, std::size_t width,
                             std::size_t height, std::size_t by, const QuantDivisors& q) {
    const std::size_t count = out.size();
    std::array<PackedBlocks, 2> packed;
    const bool eight = fdct::eight_block_kernel() && q.fits16;
    for (std::size_t g = 0; g < count;) {
        const bool pair = eight && g + 4 < count;
        transform_group(plane, width, height, g, count, by, q, packed[0], NATURAL_ORDER, pair ? &packed[1] : nullptr);
        for (std::size_t h = 0; h < (pair ? 2u : 1u); ++h, g += 4) {
            for (std::size_t lane = 0; lane < std::min<std::size_t>(4, count - g); ++lane) {
                for (std::size_t k = 0; k < 64; ++k) out[g + lane][k] = packed[h][4 * k + lane];
            }
        }
    }
}

Result<FdctBlocks> fdct_quantize(std::span<const std::uint8_t> plane, std::size_t width, std::size_t height,
                                 const QuantDivisors& divisors, const error::WorkToken* token) {
    FdctBlocks r;
    r.blocks_per_row = (width + 7) / 8;
    r.block_rows = (height + 7) / 8;
    r.blocks.resize(r.blocks_per_row * r.block_rows);
    if (token == nullptr) {
        for (std::size_t by = 0; by < r.block_rows; ++by) {
            fdct_quantize_block_row(std::span(r.blocks).subspan(by * r.blocks_per_row, r.blocks_per_row), plane,
                                    width, height, by, divisors);
        }
        return r;
    }
    std::array<std::int32_t, 64> samples;
    for (std::size_t by = 0; by < r.block_rows; ++by) {
        TW_TRY_VOID(error::check_cancelled(token));
        for (std::size_t bx = 0; bx < r.blocks_per_row; ++bx) {
            load_fdct_samples(samples, plane, width, height, bx, by);
            fdct::fdct_islow(samples);
            quantize_block(r.blocks[by * r.blocks_per_row + bx], samples, divisors);
            TW_TRY_VOID(error::check_cancelled(token));
        }
    }
    return r;
}

}  // namespace tarnwick::codecs::jpeg::encode
