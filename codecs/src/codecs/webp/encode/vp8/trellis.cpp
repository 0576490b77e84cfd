// Trellis and plain quantisation of a 4x4 block. See also: trellis.hpp.

#include "codecs/webp/encode/vp8/trellis.hpp"

#include <algorithm>
#include <cstdlib>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "codecs/cpu.hpp"
#include "codecs/lazy.hpp"

namespace tarnwick::codecs::webp::encode::vp8::quant {

namespace {

namespace tables = native::vp8;

// Level times step can pass the i16 range by a rounding step; the stored value saturates
// rather than wrapping to the opposite sign.
std::int16_t dequantise(std::int32_t level, std::uint16_t q) noexcept {
    // Level 209 with step 157 gives 32813 and is stored as 32767.
    return static_cast<std::int16_t>(std::clamp<std::int32_t>(level * q, INT16_MIN, INT16_MAX));
}

// One candidate level at one scan position of the trellis. `score` is the cost of the cheapest
// path ending here, `ctx` the context it hands to the next position, and `prev` which of the two
// candidates at the previous position that path came through. `level` is a magnitude; the sign is
// kept apart until the path is traced back.
struct Node {
    std::int64_t score = 0;
    std::int32_t level = 0;
    std::uint8_t ctx = 0;
    std::uint8_t prev = 0;
    bool sign = false;
};

}  // namespace

#if defined(__SSE2__)
namespace {

// Eight positions in raster order: the levels (16-bit), the dequantised coefficients written back.
// |coefficient| + sharpen stays below 2^16 and iq at most 2^15, so the product is exact from two
// 16-bit halves; the step's sum with the bias is shifted as unsigned, as the rule's 64 bits are.
[[gnu::always_inline]] inline __m128i quantize_eight(std::int16_t* coefficients, const encoder::QuantMatrix& m,
                                                      std::size_t at) noexcept {
    const auto load16 = [](const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); };
    const __m128i coef = load16(coefficients + at);
    // All ones for a negative lane, otherwise zero, so xor and subtract give the magnitude. -32768
    // keeps its bit pattern and is read as 32768 by the unsigned steps that follow.
    const __m128i sign = _mm_srai_epi16(coef, 15);
    const __m128i c = _mm_add_epi16(_mm_sub_epi16(_mm_xor_si128(coef, sign), sign), load16(m.sharpen.data() + at));
    const __m128i iq = load16(m.iq.data() + at);
    // Low and high halves of the unsigned 32-bit products, joined again by the unpacks below.
    const __m128i lo = _mm_mullo_epi16(c, iq), hi = _mm_mulhi_epu16(c, iq);
    const __m128i zero = _mm_setzero_si128();
    const __m128i bias0 = load16(m.bias.data() + at), bias1 = load16(m.bias.data() + at + 4);
    const __m128i l0 = _mm_srli_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo, hi), bias0), 17);
    const __m128i l1 = _mm_srli_epi32(_mm_add_epi32(_mm_unpackhi_epi16(lo, hi), bias1), 17);
    const __m128i c0 = _mm_unpacklo_epi16(c, zero), c1 = _mm_unpackhi_epi16(c, zero);
    // The thresholds and biases are 32-bit entries, four to a register, hence the second load at
    // `at + 4`. The magnitudes are zero-extended, so the signed comparison is exact.
    const __m128i keep = _mm_packs_epi32(_mm_cmpgt_epi32(c0, load16(m.zthresh.data() + at)),
                                         _mm_cmpgt_epi32(c1, load16(m.zthresh.data() + at + 4)));
    // Capped first, then cleared where the magnitude does not exceed its threshold, as in the
    // scalar version.
    __m128i level = _mm_and_si128(_mm_min_epi16(_mm_packs_epi32(l0, l1), _mm_set1_epi16(cost::MAX_LEVEL)), keep);
    level = _mm_sub_epi16(_mm_xor_si128(level, sign), sign);
    const __m128i q = load16(m.q.data() + at);
    const __m128i plo = _mm_mullo_epi16(level, q), phi = _mm_mulhi_epi16(level, q);
    // The signed pack saturates to 16 bits, which matches `dequantise`.
    const __m128i dequantised = _mm_packs_epi32(_mm_unpacklo_epi16(plo, phi), _mm_unpackhi_epi16(plo, phi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(coefficients + at), dequantised);
    return level;
}

// Quantises all sixteen positions at once and afterwards puts position 0 back when `first` is 1.
// This avoids a special case in the vector code, but the old DC values must be saved before
// anything is overwritten.
bool quantize_sse2(std::array<std::int16_t, 16>& coefficients, std::array<std::int16_t, 16>& levels,
                   const encoder::QuantMatrix& m, int first) noexcept {
    // Position 0 comes first in both orders; with `first` 1 it is left as it was.
    const std::int16_t dc = coefficients[0], dc_level = levels[0];
    std::array<std::int16_t, 16> raster;
    const __m128i a = quantize_eight(coefficients.data(), m, 0), b = quantize_eight(coefficients.data(), m, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(raster.data()), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(raster.data() + 8), b);
    // The vectors hold raster order while `levels` is in scan order.
    for (std::size_t n = 0; n < 16; ++n) levels[n] = raster[tables::zigzag[n]];
    if (first == 1) {
        coefficients[0] = dc;
        levels[0] = dc_level;
        // Keeps the DC level out of the non-zero result. `levels` has already been filled, so this
        // affects nothing else.
        raster[0] = 0;
    }
    const __m128i any = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(raster.data())),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(raster.data() + 8)));
    // The mask is 0xFFFF exactly when every lane is zero.
    return _mm_movemask_epi8(_mm_cmpeq_epi16(any, _mm_setzero_si128())) != 0xFFFF;
}

// Byte shuffle picking the scan positions 8 * out_half .. + 7 that lie in raster half `in_half`
// (16-bit lanes), zero elsewhere.
constexpr std::array<std::int8_t, 16> scan_shuffle(std::size_t out_half, std::size_t in_half) {
    std::array<std::int8_t, 16> m{};
    for (std::size_t k = 0; k < 8; ++k) {
        const std::size_t s = tables::zigzag[8 * out_half + k];
        const bool here = s / 8 == in_half;
        // A shuffle index with its top bit set writes a zero byte. Each 16-bit lane needs two
        // consecutive byte indices, so raster lane 3 becomes bytes 6 and 7.
        m[2 * k] = static_cast<std::int8_t>(here ? 2 * (s % 8) : -128);
        m[2 * k + 1] = static_cast<std::int8_t>(here ? 2 * (s % 8) + 1 : -128);
    }
    return m;
}
// Ordered by output half, then input half; `quantize_avx2` relies on this when it pairs masks 0
// and 1 for the low half and 2 and 3 for the high half.
constexpr std::array<std::array<std::int8_t, 16>, 4> SCAN_SHUFFLES = {scan_shuffle(0, 0), scan_shuffle(0, 1),
                                                                      scan_shuffle(1, 0), scan_shuffle(1, 1)};
static_assert(SCAN_SHUFFLES[0][6] == -128 && SCAN_SHUFFLES[1][6] == 0);  // scan 3 is raster 8

// Gives the same results as `quantize_sse2` but reorders with byte shuffles instead of a scalar
// loop. The attribute lets this one function use newer instructions than the rest of the build, so
// it must be reached only on a CPU that reports AVX2.
[[gnu::target("avx2")]] bool quantize_avx2(std::array<std::int16_t, 16>& coefficients,
                                           std::array<std::int16_t, 16>& levels, const encoder::QuantMatrix& m,
                                           int first) noexcept {
    const std::int16_t dc = coefficients[0], dc_level = levels[0];
    __m128i a = quantize_eight(coefficients.data(), m, 0);
    const __m128i b = quantize_eight(coefficients.data(), m, 8);
    const auto shuffle = [&](std::size_t k) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(SCAN_SHUFFLES[k].data()));
    };
    // Each scan position comes from exactly one raster half and is zero in the other, so OR merges
    // the two.
    const __m128i lo = _mm_or_si128(_mm_shuffle_epi8(a, shuffle(0)), _mm_shuffle_epi8(b, shuffle(1)));
    const __m128i hi = _mm_or_si128(_mm_shuffle_epi8(a, shuffle(2)), _mm_shuffle_epi8(b, shuffle(3)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(levels.data()), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(levels.data() + 8), hi);
    if (first == 1) {
        coefficients[0] = dc;
        levels[0] = dc_level;
        // Clears the DC lane for the result below, after `levels` has been stored.
        a = _mm_insert_epi16(a, 0, 0);
    }
    // `testz` reports that all bits are zero, so its negation means some level is non-zero.
    return !_mm_testz_si128(_mm_or_si128(a, b), _mm_or_si128(a, b));
}

constinit Lazy<QuantKernel> g_quant_kernel;

// Hands out a reference to the shared choice, which lets `force_quant_kernel` replace it for later
// calls.
QuantKernel& active_kernel() noexcept {
    return g_quant_kernel.get([] { return cpu::has_avx2() ? QuantKernel::Avx2 : QuantKernel::Sse2; });
}

}  // namespace
#endif

// With SSE2 compiled in, AVX2 is the one kernel that depends on the CPU; without it, only the
// plain version exists.
bool quant_kernel_available(QuantKernel kernel) noexcept {
#if defined(__SSE2__)
    return kernel != QuantKernel::Avx2 || cpu::has_avx2();
#else
    return kernel == QuantKernel::Plain;
#endif
}

// An unavailable request leaves the current choice alone. The return value is the kernel actually
// in force, so a caller can tell whether the request took effect.
QuantKernel force_quant_kernel(QuantKernel kernel) noexcept {
#if defined(__SSE2__)
    if (quant_kernel_available(kernel)) active_kernel() = kernel;
    return active_kernel();
#else
    (void)kernel;
    return QuantKernel::Plain;
#endif
}

bool quantize_block(std::array<std::int16_t, 16>& coefficients, std::array<std::int16_t, 16>& levels,
                    const encoder::QuantMatrix& m, int first) noexcept {
#if defined(__SSE2__)
    // The vector kernels can leave out position 0 at most. Other values of `first` go to the
    // scalar loop, which clamps them to 0..16.
    if (first == 0 || first == 1) {
        switch (active_kernel()) {
            case QuantKernel::Avx2: return quantize_avx2(coefficients, levels, m, first);
            case QuantKernel::Sse2: return quantize_sse2(coefficients, levels, m, first);
            case QuantKernel::Plain: break;
        }
    }
#endif
    return quantize_block_scalar(coefficients, levels, m, first);
}

// Walks in scan order: `levels` is indexed by scan position, while coefficients and matrix entries
// use raster positions. Coefficients are replaced by their dequantised values, and positions
// before `first` stay untouched in both arrays.
bool quantize_block_scalar(std::array<std::int16_t, 16>& coefficients, std::array<std::int16_t, 16>& levels,
                           const encoder::QuantMatrix& m, int first) noexcept {
    bool nz = false;
    for (std::size_t n = static_cast<std::size_t>(std::clamp(first, 0, 16)); n < 16; ++n) {
        const std::size_t j = tables::zigzag[n];
        const bool sign = coefficients[j] < 0;
        const std::uint32_t c = static_cast<std::uint32_t>(std::abs(static_cast<int>(coefficients[j]))) + m.sharpen[j];
        if (c > m.zthresh[j]) {
            // With step 4, reciprocal 32768 and bias 49152, magnitude 7 gives 278528 >> 17 = 2,
            // while 6 gives 245760 >> 17 = 1.
            std::int32_t level = static_cast<std::int32_t>(
                std::min<std::uint64_t>((std::uint64_t{c} * m.iq[j] + m.bias[j]) >> 17, cost::MAX_LEVEL));
            if (sign) level = -level;
            coefficients[j] = dequantise(level, m.q[j]);
            levels[n] = static_cast<std::int16_t>(level);
            nz = nz || level != 0;
        } else {
            coefficients[j] = 0;
            levels[n] = 0;
        }
    }
    return nz;
}

// Chooses levels by weighing bit cost against distortion. Each scan position has up to two
// candidates, each keeping only its cheapest predecessor; the best place to end the block is noted
// on the way and its path is traced back at the end. Levels and dequantised coefficients are then
// written in place. A result of false means that coding nothing was cheapest and the block was
// cleared.
Result<bool> trellis_quantize_block_with_control(const TrellisArgs& a) {
    // `ctx0` and `type` index the probability tables directly, so they are checked before any
    // lookup.
    if (a.ctx0 < 0 || a.ctx0 > 2 || a.type < 0 || a.type > 3 || a.lambda < 1 || !a.coefficients || !a.levels ||
        !a.matrix || !a.probs)
        return std::unexpected(error::CodecError::internal("VP8 trellis called out of range"));
    auto& coef = *a.coefficients;
    auto& levels = *a.levels;
    const auto& m = *a.matrix;
    const auto& pt = (*a.probs)[static_cast<std::size_t>(a.type)];
    const auto& bands = tables::coeff_bands;
    const auto rate = [&](std::uint32_t bits) { return static_cast<std::int64_t>(bits) * a.lambda; };
    // Type 0 blocks have their DC coded in the second-order block, so position 0 is neither read
    // nor written here.
    const int first = a.type == 0 ? 1 : 0;

    // Squared form of half an AC step: with step 20 the limit is 100, so magnitude 10 does not
    // count and 11 does.
    const std::int64_t thresh = std::int64_t{m.q[1]} * m.q[1] / 4;
    int last = first - 1;
    for (int n = 15; n >= first; --n) {
        const std::int64_t c = coef[tables::zigzag[static_cast<std::size_t>(n)]];
        if (c * c > thresh) {
            last = n;
            break;
        }
    }
    // Tries one position beyond the last large coefficient. When none is large, `last` goes from
    // `first - 1` to `first`, so one position is still examined.
    if (last < 15) ++last;

    const auto p0 = pt[bands[static_cast<std::size_t>(first)]][static_cast<std::size_t>(a.ctx0)][0];
    // The score to beat is an empty block, which costs just its end-of-block flag. It needs no
    // distortion term because later scores measure distortion relative to all zeros.
    std::int64_t best = rate(cost::bit0(p0));
    int best_n = -1, best_m = 0, best_prev = 0;

    std::array<std::array<Node, 2>, 16> nodes{};
    std::array<Node, 2> state{};
    for (auto& s : state) {
        // The flag saying the block is not empty is charged here for context 0, because the loop
        // adds it only for contexts above 0. Charging it in both places would count it twice.
        s.score = rate(a.ctx0 == 0 ? cost::bit1(p0) : 0);
        s.ctx = static_cast<std::uint8_t>(a.ctx0);
    }

    for (int n = first; n <= last; ++n) {
        const auto un = static_cast<std::size_t>(n);
        const std::size_t j = tables::zigzag[un];
        const std::int64_t q = m.q[j];
        const bool sign = coef[j] < 0;
        const std::int64_t c0 = std::abs(static_cast<int>(coef[j])) + std::int64_t{m.sharpen[j]};
        // Truncates without any bias, whereas `maxlevel` rounds to nearest by adding half of 2^17.
        // Magnitude 7 with step 4 gives 1 and 2, so both are tried; 5 gives 1 and 1, so only level
        // 1 is.
        const std::int32_t level0 = static_cast<std::int32_t>(std::min<std::int64_t>((c0 * m.iq[j]) >> 17, cost::MAX_LEVEL));
        const std::int32_t maxlevel =
            static_cast<std::int32_t>(std::min<std::int64_t>((c0 * m.iq[j] + 0x10000) >> 17, cost::MAX_LEVEL));
        std::array<Node, 2> next{};
        for (int k = 0; k < 2; ++k) {
            Node& node = next[static_cast<std::size_t>(k)];
            const std::int32_t level = level0 + k;
            if (level > maxlevel) {
                // Prices this candidate out for the next position. The test also keeps a level
                // above the cap from indexing the cost table.
                node.score = TRELLIS_SENTINEL;
                node.ctx = 0;
                continue;
            }
            std::array<std::int64_t, 2> cand{};
            for (std::size_t s = 0; s < 2; ++s) {
                const auto& p = pt[bands[un]][state[s].ctx];
                // A previous context of 0 inside the block means the last level was zero, after
                // which no end-of-block flag is coded.
                std::uint32_t bits = cost::LEVEL_FIXED_COSTS[static_cast<std::size_t>(level)] +
                                     (state[s].ctx > 0 ? cost::bit1(p[0]) : 0);
                bits += level == 0 ? cost::bit0(p[1]) : cost::bit1(p[1]) + cost::level_tree_cost(p, level);
                cand[s] = state[s].score + rate(bits);
            }
            cand[0] = std::min(cand[0], TRELLIS_SENTINEL);
            // A tie goes to predecessor 0, the lower of the two candidates.
            const std::uint8_t prev = cand[1] < cand[0] ? 1 : 0;
            const std::int64_t err = c0 - level * q;
            // Change in weighted squared error compared with dropping the coefficient. For
            // magnitude 7 and step 4, level 2 gives 1 - 49 = -48, level 1 gives 9 - 49 = -40, and
            // level 0 gives 0.
            const std::int64_t delta = std::int64_t{cost::TRELLIS_WEIGHTS[j]} * (err * err - c0 * c0) * 256;
            node.score = cand[prev] + delta;
            node.ctx = static_cast<std::uint8_t>(std::min(level, 2));
            node.level = level;
            node.sign = sign;
            node.prev = prev;
            // A block can end only on a non-zero level. The end-of-block flag is added before the
            // final comparison, except at position 15, which has none.
            if (level != 0 && node.score < best) {
                const std::int64_t t =
                    node.score + (n < 15 ? rate(cost::bit0(pt[bands[un + 1]][node.ctx][0])) : 0);
                if (t < best) {
                    best = t;
                    best_n = n;
                    best_m = k;
                    best_prev = prev;
                }
            }
        }
        nodes[un] = next;
        state = next;
    }

    // Clears everything from `first` on, so positions after the chosen end need no further
    // handling. The originals are no longer needed, as the nodes hold levels and signs.
    for (int n = first; n < 16; ++n) {
        levels[static_cast<std::size_t>(n)] = 0;
        coef[tables::zigzag[static_cast<std::size_t>(n)]] = 0;
    }
    if (best_n < 0) return false;
    // `k` selects the candidate at the current position and `prev` the one at the position before.
    int k = best_m;
    int prev = best_prev;
    for (int n = best_n; n >= first; --n) {
        const Node& node = nodes[static_cast<std::size_t>(n)][static_cast<std::size_t>(k)];
        const std::int32_t level = node.sign ? -node.level : node.level;
        const std::size_t j = tables::zigzag[static_cast<std::size_t>(n)];
        levels[static_cast<std::size_t>(n)] = static_cast<std::int16_t>(level);
        coef[j] = dequantise(level, m.q[j]);
        k = prev;
        // Loads the link for the next step back; at `first` there is no earlier node to read.
        if (n > first) prev = nodes[static_cast<std::size_t>(n - 1)][static_cast<std::size_t>(k)].prev;
    }
    return true;
}

}  // namespace tarnwick::codecs::webp::encode::vp8::quant
