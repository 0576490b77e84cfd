// Bit-cost tables, token costs and the weighted Hadamard measure. See also: cost.hpp.

#include "codecs/webp/encode/vp8/cost.hpp"
#include "codecs/lazy.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdlib>
#include <utility>

namespace tarnwick::codecs::webp::encode::vp8::cost {

namespace {

namespace tables = native::vp8;

// Approximately 256 x log2(256 / p), hand-tuned: not reproducible by a formula.
constexpr std::array<std::uint16_t, 256> ENTROPY = {
    1792, 1792, 1792, 1536, 1536, 1408, 1366, 1280, 1280, 1216, 1178, 1152, 1110, 1076, 1061, 1024,
    1024, 992, 968, 951, 939, 911, 896, 878, 871, 854, 838, 820, 811, 794, 786, 768,
    768, 752, 740, 732, 720, 709, 704, 690, 683, 672, 666, 655, 647, 640, 631, 622,
    615, 607, 598, 592, 586, 576, 572, 564, 559, 555, 547, 541, 534, 528, 522, 512,
    512, 504, 500, 494, 488, 483, 477, 473, 467, 461, 458, 452, 448, 443, 438, 434,
    427, 424, 419, 415, 410, 406, 403, 399, 394, 390, 384, 384, 377, 374, 370, 366,
    362, 359, 355, 351, 347, 342, 342, 336, 333, 330, 326, 323, 320, 316, 312, 308,
    305, 302, 299, 296, 293, 288, 287, 283, 280, 277, 274, 272, 268, 266, 262, 256,
    256, 256, 251, 248, 245, 242, 240, 237, 234, 232, 228, 226, 223, 221, 218, 216,
    214, 211, 208, 205, 203, 201, 198, 196, 192, 191, 188, 187, 183, 181, 179, 176,
    175, 171, 171, 168, 165, 163, 160, 159, 156, 154, 152, 150, 148, 146, 144, 142,
    139, 138, 135, 133, 131, 128, 128, 125, 123, 121, 119, 117, 115, 113, 111, 110,
    107, 105, 103, 102, 100, 98, 96, 94, 92, 91, 89, 86, 86, 83, 82, 80,
    77, 76, 74, 73, 71, 69, 67, 66, 64, 63, 61, 59, 57, 55, 54, 52,
    51, 49, 47, 46, 44, 43, 41, 40, 38, 36, 35, 33, 32, 30, 29, 27,
    25, 24, 22, 21, 19, 18, 16, 15, 13, 12, 10, 9, 7, 6, 4, 3,
};

// The constexpr counterpart of bit0 and bit1, reading the local table so it can run while the
// other tables are built. A 1 has probability 256 - p, looked up as 255 - p. At p = 128 both
// outcomes cost 256, which is one whole bit.
constexpr std::uint32_t cbit(std::uint8_t p, int bit) { return bit ? ENTROPY[255 - p] : ENTROPY[p]; }

// Sign bit plus the category's extra bits, most significant first.
template <std::size_t N>
constexpr std::uint32_t extra_bits(const std::array<std::uint8_t, N>& pcat, std::int32_t offset) {
    std::uint32_t c = 0;
    // Index 0 of pcat prices the highest bit, so N has to equal the category's number of extra
    // bits. With N = 2 and offset 1 the bits priced are 0, then 1.
    for (std::size_t i = 0; i < N; ++i) c += cbit(pcat[i], (offset >> (N - 1 - i)) & 1);
    return c;
}

constexpr std::array<std::uint16_t, 2048> make_level_fixed_costs() {
    std::array<std::uint16_t, 2048> t{};
    // Entry 0 stays 0, because a zero coefficient has no sign and no extra bits; residual_cost
    // looks up non-zero levels here.
    for (std::int32_t v = 1; v < 2048; ++v) {
        // The sign is priced as an even choice: 256 units, one bit.
        std::uint32_t c = 256;
        // Tested from the largest category down, so each branch needs just its lower bound. Level
        // 20 lands in Pcat4 with offset 1, and levels 1 to 4 keep the bare sign cost. The bounds
        // must match the ranges in level_tree_cost, which prices the other half of the same token.
        if (v >= 67) c += extra_bits(tables::Pcat6, v - 67);
        else if (v >= 35) c += extra_bits(tables::Pcat5, v - 35);
        else if (v >= 19) c += extra_bits(tables::Pcat4, v - 19);
        else if (v >= 11) c += extra_bits(tables::Pcat3, v - 11);
        else if (v >= 7) c += extra_bits(tables::Pcat2, v - 7);
        else if (v >= 5) c += extra_bits(tables::Pcat1, v - 5);
        t[static_cast<std::size_t>(v)] = static_cast<std::uint16_t>(c);
    }
    // The reference's table holds 640 for both; its output depends on it.
    t[9] = 640;
    // Both levels fall in the Pcat2 range, at offsets 2 and 3, so these writes replace values the
    // loop has computed and must stay after it.
    t[10] = 640;
    return t;
}

// Encoder mode order (DC, TM, VE, HE, RD, VR, LD, VL, HD, HU) to the RFC's.
constexpr std::array<std::size_t, 10> TO_RFC = {0, 1, 2, 3, 5, 6, 4, 7, 8, 9};

// One decision in the mode tree: `node` picks the probability, `bit` the branch taken.
struct Step {
    std::uint8_t node;
    std::uint8_t bit;
};
// Only the first `len` steps count. The rest are zero-filled, and {0, 0} is itself a valid step,
// so reading past `len` would add a false cost.
struct Path {
    std::array<Step, 6> steps;
    std::size_t len;
};
// Paths through the sub-block mode tree, encoder numbering.
constexpr std::array<Path, 10> MODE_PATHS = {{
    {{{{0, 0}}}, 1},
    {{{{0, 1}, {1, 0}}}, 2},
    {{{{0, 1}, {1, 1}, {2, 0}}}, 3},
    {{{{0, 1}, {1, 1}, {2, 1}, {3, 0}, {4, 0}}}, 5},
    {{{{0, 1}, {1, 1}, {2, 1}, {3, 0}, {4, 1}, {5, 0}}}, 6},
    {{{{0, 1}, {1, 1}, {2, 1}, {3, 0}, {4, 1}, {5, 1}}}, 6},
    {{{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {6, 0}}}, 5},
    {{{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {6, 1}, {7, 0}}}, 6},
    {{{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {6, 1}, {7, 1}}}, 6},  // HD: one more step below
    {{{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {6, 1}, {7, 1}}}, 6},  // HU likewise
}};

constexpr Intra4ModeCosts make_intra4_mode_costs() {
    Intra4ModeCosts t{};
    for (std::size_t a = 0; a < 10; ++a)
        for (std::size_t l = 0; l < 10; ++l) {
            // The two neighbour modes are renumbered because the probability table is in RFC
            // order. The coded mode m is not, since MODE_PATHS already uses the encoder's order.
            const auto& p = tables::kf_bmode_probs[TO_RFC[a]][TO_RFC[l]];
            for (std::size_t m = 0; m < 10; ++m) {
                std::uint32_t c = 0;
                for (std::size_t i = 0; i < MODE_PATHS[m].len; ++i)
                    c += cbit(p[MODE_PATHS[m].steps[i].node], MODE_PATHS[m].steps[i].bit);
                // Modes 8 and 9 share the six stored steps and part at node 8, a seventh step that
                // Path has no room for.
                if (m == 8) c += cbit(p[8], 0);
                if (m == 9) c += cbit(p[8], 1);
                t[a][l][m] = static_cast<std::uint16_t>(c);
            }
        }
    return t;
}

// One row or column of the Hadamard butterflies.
struct Quad {
    std::int32_t v[4];
};
// Unnormalised 4-point Hadamard transform. The inputs 1, 2, 3, 4 give 10, -4, 0, -2. The output
// order decides which weight each coefficient meets, so it must agree with TDISTO_WEIGHTS and with
// the SSE2 butterflies.
constexpr Quad butterfly(std::int32_t s0, std::int32_t s1, std::int32_t s2, std::int32_t s3) {
    const std::int32_t a0 = s0 + s2, a1 = s1 + s3, a2 = s1 - s3, a3 = s0 - s2;
    return {{a0 + a1, a3 + a2, a3 - a2, a0 - a1}};
}

template <class Check>
Result<std::uint32_t> weighted_sum(const std::array<std::uint8_t, 16>& b, Check&& check) {
    std::array<std::int32_t, 16> t{};
    for (std::size_t r = 0; r < 4; ++r) {
        // The check runs before each row here and before each column below, eight times per block;
        // a failure passes its error on and drops the partial result.
        if (auto c = check(); !c) return std::unexpected(std::move(c.error()));
        const Quad q = butterfly(b[4 * r], b[4 * r + 1], b[4 * r + 2], b[4 * r + 3]);
        for (std::size_t i = 0; i < 4; ++i) t[4 * r + i] = q.v[i];
    }
    std::uint32_t sum = 0;
    for (std::size_t c = 0; c < 4; ++c) {
        if (auto k = check(); !k) return std::unexpected(std::move(k.error()));
        const Quad q = butterfly(t[c], t[4 + c], t[8 + c], t[12 + c]);
        // i is the vertical frequency and c the horizontal one. Signs are dropped before weighting
        // so that opposite coefficients cannot cancel. A flat block of 255 leaves just the first
        // coefficient, 4080, and sums to 38 x 4080 = 155040.
        for (std::size_t i = 0; i < 4; ++i)
            sum += TDISTO_WEIGHTS[4 * i + c] * static_cast<std::uint32_t>(std::abs(q.v[i]));
    }
    return sum;
}

}  // namespace

const std::array<std::uint16_t, 256> ENTROPY_COST = ENTROPY;
const std::array<std::uint16_t, 2048> LEVEL_FIXED_COSTS = make_level_fixed_costs();
const Intra4ModeCosts INTRA4_MODE_COSTS = make_intra4_mode_costs();
const std::array<std::uint16_t, 16> TRELLIS_WEIGHTS = {30, 27, 19, 11, 27, 24, 17, 10,
                                                       19, 17, 12, 8,  11, 10, 8,  6};
// The weights add up to 256 and no coefficient exceeds 4080 in magnitude, so a weighted sum stays
// below 2^21.
const std::array<std::uint16_t, 16> TDISTO_WEIGHTS = {38, 32, 20, 9, 32, 28, 17, 7, 20, 17, 10, 4, 9, 7, 4, 2};

// Walks the token tree from node 2 and adds one cost per decision; sign and extra bits come from
// LEVEL_FIXED_COSTS. Level 8 costs bit1(p[2]) + bit1(p[3]) + bit0(p[6]) + bit1(p[7]). A v of 0 has
// no token here and would be priced as a 4.
std::uint32_t level_tree_cost(const std::array<std::uint8_t, 11>& p, std::int32_t v) noexcept {
    if (v == 1) return bit0(p[2]);
    std::uint32_t c = bit1(p[2]);
    if (v <= 4) {
        c += bit0(p[3]);
        if (v == 2) return c + bit0(p[4]);
        return c + bit1(p[4]) + (v == 3 ? bit0(p[5]) : bit1(p[5]));
    }
    c += bit1(p[3]);
    if (v <= 10) return c + bit0(p[6]) + (v <= 6 ? bit0(p[7]) : bit1(p[7]));
    c += bit1(p[6]);
    // Above 10, node 8 separates 11..34 from the larger levels. Node 9 then splits the lower pair
    // of categories and node 10 the upper pair.
    if (v <= 18) return c + bit0(p[8]) + bit0(p[9]);
    if (v <= 34) return c + bit0(p[8]) + bit1(p[9]);
    if (v <= 66) return c + bit1(p[8]) + bit0(p[10]);
    return c + bit1(p[8]) + bit1(p[10]);
}

namespace {

// One past the last position, so it cannot be mistaken for a position or for -1.
constexpr int OUT_OF_RANGE = 16;

// The last position from `first` on holding a non-zero level, -1 for none, OUT_OF_RANGE when one
// of them lies beyond MAX_LEVEL.
int last_nonzero(const std::array<std::int16_t, 16>& levels, int first) noexcept {
#if defined(__SSE2__)
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(levels.data()));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(levels.data() + 8));
    const __m128i zero = _mm_setzero_si128(), limit = _mm_set1_epi16(MAX_LEVEL);
    // -32768 has no 16-bit magnitude; it is beyond the limit either way.
    const auto beyond = [&](__m128i v) {
        return _mm_or_si128(_mm_cmpgt_epi16(v, limit), _mm_cmplt_epi16(v, _mm_sub_epi16(zero, limit)));
    };
    // Comparison results are 0 or -1 per lane and survive the saturating pack, so the byte mask
    // holds one bit per scan position.
    const auto mask = [](__m128i lo, __m128i hi) {
        return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(lo, hi)));
    };
    // Clears the bits below `first`: 0xFFFF for 0, 0xFFFE for 1. An ignored position can then
    // neither count as non-zero nor trip the range test.
    const std::uint32_t from = ~((1u << first) - 1) & 0xFFFFu;
    if (mask(beyond(a), beyond(b)) & from) return OUT_OF_RANGE;
    const std::uint32_t nonzero = ~mask(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero)) & from;
    // The highest set bit is the last position: a mask of 0b1001 gives 3. __builtin_clz is
    // undefined for 0, hence the test first.
    return nonzero ? 31 - __builtin_clz(nonzero) : -1;
#else
    int last = -1;
    // Carries on down to `first` after the last non-zero level is found, because an earlier level
    // may still be out of range.
    for (int n = 15; n >= first; --n) {
        const int v = std::abs(static_cast<int>(levels[static_cast<std::size_t>(n)]));
        if (v > MAX_LEVEL) return OUT_OF_RANGE;
        if (v != 0 && last < 0) last = n;
    }
    return last;
#endif
}

}  // namespace

Result<std::uint32_t> residual_cost(const std::array<std::int16_t, 16>& levels, int first, int type, int ctx0,
                                    const CoeffProbs& probs) {
    // These values index the probability arrays below, so the test has to come before the first
    // lookup.
    if (first < 0 || first > 1 || type < 0 || type > 3 || ctx0 < 0 || ctx0 > 2)
        return std::unexpected(error::CodecError::internal("VP8 residual cost called out of range"));
    const auto& bands = tables::coeff_bands;
    const auto& pt = probs[static_cast<std::size_t>(type)];
    const int last = last_nonzero(levels, first);
    if (last == OUT_OF_RANGE) return std::unexpected(error::CodecError::internal("VP8 level out of range"));
    const auto p0 = pt[bands[static_cast<std::size_t>(first)]][static_cast<std::size_t>(ctx0)][0];
    // An empty block is a single end-of-block decision.
    if (last < 0) return bit0(p0);
    std::uint32_t cost = bit1(p0);
    std::size_t ctx = static_cast<std::size_t>(ctx0);
    // Each turn prices the token at n; the "more follows" decision for n has been paid beforehand.
    // For levels 3, 0, 1 and then zeros, the 3 is followed by a bit1, the 0 by nothing, and the 1
    // by the closing bit0.
    for (int n = first;; ++n) {
        const auto un = static_cast<std::size_t>(n);
        const auto& p = pt[bands[un]][ctx];
        const int v = std::abs(static_cast<int>(levels[un]));
        if (v == 0) {
            cost += bit0(p[1]);
            // An end of block cannot follow a zero, so the next position starts at node 1 and no
            // node 0 cost is added.
            ctx = 0;
        } else {
            cost += bit1(p[1]) + LEVEL_FIXED_COSTS[static_cast<std::size_t>(v)] + level_tree_cost(p, v);
            // The context for the next position is 0 after a zero, 1 after a magnitude of 1 and 2
            // after anything larger.
            ctx = v == 1 ? 1 : 2;
        }
        // Nothing is coded after position 15, and leaving here also keeps bands[un + 1] within the
        // 16 positions.
        if (n == 15) break;
        if (v != 0) {
            const auto pn = pt[bands[un + 1]][ctx][0];
            if (n == last) return cost + bit0(pn);
            cost += bit1(pn);
        }
    }
    return cost;
}

#if defined(__SSE2__)
namespace {

// Both butterfly passes over 16-bit lanes (8-bit samples stay within 4080). `rows01` and `rows23`
// hold four 4-lane vectors; returns [b0 | b3] and [b1 | b2], the butterflies across them.
struct Halves {
    __m128i b03, b12;
};
Halves butterflies(__m128i rows01, __m128i rows23) noexcept {
    const __m128i s = _mm_add_epi16(rows01, rows23), d = _mm_sub_epi16(rows01, rows23);  // [a0|a1], [a3|a2]
    const __m128i s_sw = _mm_shuffle_epi32(s, 0x4E), d_sw = _mm_shuffle_epi32(d, 0x4E);
    // The low half of s + s_sw is a0 + a1 and that of s - s_sw is a0 - a1, giving [b0 | b3]; the
    // differences give [b1 | b2] in the same way.
    return {_mm_unpacklo_epi64(_mm_add_epi16(s, s_sw), _mm_sub_epi16(s, s_sw)),
            _mm_unpacklo_epi64(_mm_add_epi16(d, d_sw), _mm_sub_epi16(d, d_sw))};
}

// Weights laid out in the lane order of Halves, so each product is a straight lane-by-lane
// multiply.
struct WeightColumns {
    __m128i w03, w12;
};
constinit Lazy<WeightColumns> g_weight_columns;

__m128i weight_columns(std::size_t j, std::size_t k) noexcept {
    const auto& w = TDISTO_WEIGHTS;
    // _mm_set_epi16 takes the highest lane first. Lanes 0..3 therefore hold column j from the top
    // row down, and lanes 4..7 column k.
    return _mm_set_epi16(static_cast<std::int16_t>(w[12 + k]), static_cast<std::int16_t>(w[8 + k]),
                         static_cast<std::int16_t>(w[4 + k]), static_cast<std::int16_t>(w[k]),
                         static_cast<std::int16_t>(w[12 + j]), static_cast<std::int16_t>(w[8 + j]),
                         static_cast<std::int16_t>(w[4 + j]), static_cast<std::int16_t>(w[j]));
}

__m128i abs16(__m128i v) noexcept { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

}  // namespace
#endif

std::uint32_t weighted_transform(const std::array<std::uint8_t, 16>& block) noexcept {
#if defined(__SSE2__)
    // The passes are exact integer sums, so the vertical one may go first; lanes are columns.
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block.data()));
    const __m128i zero = _mm_setzero_si128();
    const Halves v = butterflies(_mm_unpacklo_epi8(px, zero), _mm_unpackhi_epi8(px, zero));
    // Rows 0..3 of the vertical pass are [v0|v3] and [v1|v2]; transpose to one lane per row.
    const __m128i v01 = _mm_unpacklo_epi64(v.b03, v.b12), v23 = _mm_unpackhi_epi64(v.b12, v.b03);
    // Interleaves rows 0 and 1, then 2 and 3; the 32-bit unpacks that follow complete the
    // transpose, so the second call works across columns.
    const __m128i t01 = _mm_unpacklo_epi16(v01, _mm_unpackhi_epi64(v01, v01));
    const __m128i t23 = _mm_unpacklo_epi16(v23, _mm_unpackhi_epi64(v23, v23));
    const __m128i c01 = _mm_unpacklo_epi32(t01, t23), c23 = _mm_unpackhi_epi32(t01, t23);
    const Halves h = butterflies(c01, c23);  // lane i of output j: vertical i, horizontal j
    const auto& w = g_weight_columns.get([] { return WeightColumns{weight_columns(0, 3), weight_columns(1, 2)}; });
    // Each madd lane adds two products of at most 4080 x 38, far inside 32 bits.
    const __m128i sums = _mm_add_epi32(_mm_madd_epi16(abs16(h.b03), w.w03), _mm_madd_epi16(abs16(h.b12), w.w12));
    const __m128i pairs = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, 0x4E));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_add_epi32(pairs, _mm_shuffle_epi32(pairs, 0xB1))));
#else
    // This check cannot fail, so the result holds a value and the dereference is valid.
    return *weighted_sum(block, [] { return std::expected<void, error::CodecError>{}; });
#endif
}

std::uint32_t squared_error(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept {
#if defined(__SSE2__)
    // Per lane at most 2 x 255^2 per step and 16 steps: no lane passes 2^23.
    const __m128i zero = _mm_setzero_si128();
    __m128i sum = zero;
    // Each step reads 16 bytes from both runs, so an n that is not a multiple of 16 would read
    // past their ends.
    for (std::size_t i = 0; i < n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        const __m128i lo = _mm_sub_epi16(_mm_unpacklo_epi8(x, zero), _mm_unpacklo_epi8(y, zero));
        const __m128i hi = _mm_sub_epi16(_mm_unpackhi_epi8(x, zero), _mm_unpackhi_epi8(y, zero));
        // Multiplying a vector by itself with madd squares the signed differences and adds
        // neighbouring pairs into 32-bit lanes.
        sum = _mm_add_epi32(sum, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
    }
    const __m128i pairs = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_add_epi32(pairs, _mm_shuffle_epi32(pairs, 0xB1))));
#else
    return squared_error_scalar(a, b, n);
#endif
}

std::uint32_t squared_error_scalar(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept {
    std::uint32_t s = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // The operands are promoted to int, so 3 - 5 is -2 and not a wrapped byte.
        const std::int32_t d = a[i] - b[i];
        s += static_cast<std::uint32_t>(d * d);
    }
    return s;
}

Result<std::uint32_t> weighted_transform_with_control(const std::array<std::uint8_t, 16>& block,
                                                      const error::WorkToken* token) {
    return weighted_sum(block, [token] { return error::check_cancelled(token); });
}

std::uint32_t tdisto_4x4(std::uint32_t source_transform, const std::array<std::uint8_t, 16>& reconstruction) noexcept {
    // Widened to signed 64 bits because the reconstruction's sum may be the smaller one. Sums of
    // 1000 and 1100 give 100 >> 5 = 3, and a gap under 32 gives 0.
    const auto a = static_cast<std::int64_t>(weighted_transform(reconstruction));
    const auto b = static_cast<std::int64_t>(source_transform);
    return static_cast<std::uint32_t>(std::llabs(a - b) >> 5);
}

}  // namespace tarnwick::codecs::webp::encode::vp8::cost
