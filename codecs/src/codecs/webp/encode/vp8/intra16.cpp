// 16x16 luma and 8x8 chroma candidates. See also: intra16.hpp.

#include "codecs/webp/encode/vp8/intra16.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codecs/webp/encode/vp8/dct.hpp"
#include "codecs/webp/encode/vp8/trellis.hpp"

namespace tarnwick::codecs::webp::encode::vp8 {

namespace {

// Chooses a prediction mode for a macroblock's 16x16 luma and its two 8x8 chroma planes, returning
// levels, reconstruction and score together. Each half predicts from the edges, transforms the
// residual in 4x4 blocks, quantises, rebuilds the samples and weighs distortion against rate. The
// luma half also pulls the sixteen DCs into a second-order block. The full searches pass the best
// score so far down as a bound, so a losing mode stops at the first partial sum that reaches it.
// Contexts and errors from neighbours arrive in Inputs and are copied before being updated, so
// trying one mode leaves nothing behind for the next.
constexpr std::uint32_t sat_add(std::uint32_t a, std::uint64_t b) noexcept {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{a} + b, UINT32_MAX));
}

template <std::size_t N>
std::array<std::uint8_t, N * N> predict_block(int mode, const BlockEdges& e) noexcept {
    // The two availability flags matter to mode 0 alone. Both edge pointers must still have N
    // readable bytes whatever the flags say, since even mode 0 sums them before looking at the
    // flags.
    std::array<std::uint8_t, N * N> p{};
    constexpr int log2n = N == 16 ? 4 : 3;
    switch (mode) {
        case 0: {
            std::int32_t st = 0, sl = 0;
            for (std::size_t i = 0; i < N; ++i) {
                st += e.top[i];
                sl += e.left[i];
            }
            // With no neighbour the block is mid-grey, 128. Otherwise the mean is rounded by
            // adding half the sample count: for N = 16 with top all 100 and left all 110, (1600 +
            // 1760 + 16) >> 5 = 105.
            std::int32_t dc = 128;
            if (e.has_top && e.has_left) dc = (st + sl + static_cast<std::int32_t>(N)) >> (log2n + 1);
            else if (e.has_top) dc = (st + static_cast<std::int32_t>(N / 2)) >> log2n;
            else if (e.has_left) dc = (sl + static_cast<std::int32_t>(N / 2)) >> log2n;
            p.fill(static_cast<std::uint8_t>(dc));
            break;
        }
        case 1:
            true_motion(e.top, e.left, e.corner, N, p.data());
            break;
        case 2:
            for (std::size_t y = 0; y < N; ++y) std::copy_n(e.top, N, p.begin() + static_cast<std::ptrdiff_t>(y * N));
            break;
        default:
            for (std::size_t y = 0; y < N; ++y)
                std::fill_n(p.begin() + static_cast<std::ptrdiff_t>(y * N), N, e.left[y]);
            break;
    }
    return p;
}

// The 4x4 block k (raster order of blocks) of an n-wide area.
template <std::size_t N>
std::array<std::uint8_t, 16> block_of(const std::uint8_t* area, std::size_t k) noexcept {
    constexpr std::size_t per_row = N / 4;
    std::array<std::uint8_t, 16> b;
    // Block 5 of a 16-wide area has x0 = 4 and y0 = 4, so its first sample is at 4 * 16 + 4 = 68;
    // block 3 of an 8-wide area starts at 36.
    const std::size_t x0 = 4 * (k % per_row), y0 = 4 * (k / per_row);
    for (std::size_t r = 0; r < 4; ++r) std::memcpy(&b[4 * r], area + (y0 + r) * N + x0, 4);
    return b;
}

template <std::size_t N>
void put_block(std::uint8_t* area, std::size_t k, const std::array<std::uint8_t, 16>& b) noexcept {
    constexpr std::size_t per_row = N / 4;
    const std::size_t x0 = 4 * (k % per_row), y0 = 4 * (k / per_row);
    // Must mirror block_of's layout exactly, because a block predicted at index k is written back
    // to the same index after reconstruction.
    for (std::size_t r = 0; r < 4; ++r) std::memcpy(area + (y0 + r) * N + x0, &b[4 * r], 4);
}

template <std::size_t N>
std::uint64_t sse(const std::uint8_t* a, const std::uint8_t* b) noexcept {
    return cost::squared_error(a, b, N * N);
}

// The best of modes 0..3, ties keeping the earlier. `evaluate(mode, bound, slot)` fills the slot
// and returns true, or returns false once the mode's score is known to reach `bound`.
template <class Candidate, class Evaluate>
Result<Candidate> best_of_four(Evaluate&& evaluate) {
    std::array<Candidate, 2> slots;  // the best so far and the one being tried
    // The value 2 means that no mode has been accepted yet, and it must have changed by the
    // return, where it indexes the slots.
    std::size_t best = 2;
    for (int mode = 0; mode < 4; ++mode) {
        // The trial goes into the slot that does not hold the best, so a refused or half-filled
        // candidate cannot damage the winner. Scores 900, 700, 700, 800 put mode 0 in slot 0 and
        // mode 1 in slot 1; modes 2 and 3 then reuse slot 0, and mode 1 is returned.
        const std::size_t next = best == 0 ? 1 : 0;
        const std::uint64_t bound = best == 2 ? UINT64_MAX : slots[best].rd.score;
        if (TW_TRY(evaluate(mode, bound, slots[next])) && slots[next].rd.score < bound) best = next;
    }
    return std::move(slots[best]);
}

}  // namespace

void true_motion(const std::uint8_t* top, const std::uint8_t* left, std::uint8_t corner, std::size_t n,
                 std::uint8_t* out) noexcept {
#if defined(__SSE2__)
    // Sums stay within 16 bits; the saturating pack is the clamp.
    const __m128i zero = _mm_setzero_si128();
    // For n = 8 only eight bytes are loaded, as the edge need not be longer. The high half of each
    // row is then meaningless, and the eight-byte store below drops it.
    const __m128i t = n == 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(top))
                              : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(top));
    const __m128i c = _mm_set1_epi16(corner);
    // The corner is subtracted once for all rows, since only left[y] changes from row to row. The
    // differences lie in -255..255, and adding the left sample gives at most 510. With top 200,
    // left 100 and corner 20 the sum is 280, stored as 255.
    const __m128i lo = _mm_sub_epi16(_mm_unpacklo_epi8(t, zero), c), hi = _mm_sub_epi16(_mm_unpackhi_epi8(t, zero), c);
    for (std::size_t y = 0; y < n; ++y) {
        const __m128i l = _mm_set1_epi16(left[y]);
        const __m128i row = _mm_packus_epi16(_mm_add_epi16(lo, l), _mm_add_epi16(hi, l));
        if (n == 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * y), row);
        else _mm_storel_epi64(reinterpret_cast<__m128i*>(out + n * y), row);
    }
#else
    for (std::size_t y = 0; y < n; ++y)
        for (std::size_t x = 0; x < n; ++x)
            out[y * n + x] = static_cast<std::uint8_t>(std::clamp(top[x] + left[y] - corner, 0, 255));
#endif
}

namespace intra16 {

std::array<std::uint8_t, 256> predict(int mode, const BlockEdges& e) noexcept { return predict_block<16>(mode, e); }

std::array<std::int16_t, 16> forward_wht(const std::array<std::int16_t, 16>& d) noexcept {
    // The first pass works along rows and the second down columns, both with 32-bit sums because
    // sixteen 16-bit inputs can add up past 16 bits. Outputs run by rising number of sign changes,
    // ++++, ++--, +--+, +-+-, and inverse_wht relies on that order.
    std::array<std::int32_t, 16> t{};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::int32_t a0 = d[4 * i] + d[4 * i + 2], a1 = d[4 * i + 1] + d[4 * i + 3];
        const std::int32_t a2 = d[4 * i + 1] - d[4 * i + 3], a3 = d[4 * i] - d[4 * i + 2];
        t[4 * i] = a0 + a1;
        t[4 * i + 1] = a3 + a2;
        t[4 * i + 2] = a3 - a2;
        t[4 * i + 3] = a0 - a1;
    }
    std::array<std::int16_t, 16> out{};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::int32_t a0 = t[i] + t[8 + i], a1 = t[4 + i] + t[12 + i];
        const std::int32_t a2 = t[4 + i] - t[12 + i], a3 = t[i] - t[8 + i];
        // Halving happens once, after both passes. Sixteen inputs of 100 give t = 400 at the start
        // of each row, then 1600 >> 1 = 800 in out[0] and zero elsewhere.
        out[i] = static_cast<std::int16_t>((a0 + a1) >> 1);
        out[4 + i] = static_cast<std::int16_t>((a3 + a2) >> 1);
        out[8 + i] = static_cast<std::int16_t>((a3 - a2) >> 1);
        out[12 + i] = static_cast<std::int16_t>((a0 - a1) >> 1);
    }
    return out;
}

std::array<std::int16_t, 16> inverse_wht(const std::array<std::int16_t, 16>& in) noexcept {
    // Columns are undone first and rows second. The pairing of 0 with 3 and 1 with 2 matches the
    // coefficient order forward_wht produces.
    std::array<std::int32_t, 16> t{};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::int32_t a0 = in[i] + in[12 + i], a1 = in[4 + i] + in[8 + i];
        const std::int32_t a2 = in[4 + i] - in[8 + i], a3 = in[i] - in[12 + i];
        t[i] = a0 + a1;
        t[8 + i] = a0 - a1;
        t[4 + i] = a3 + a2;
        t[12 + i] = a3 - a2;
    }
    std::array<std::int16_t, 16> out{};
    for (std::size_t i = 0; i < 4; ++i) {
        // The rounding term goes in before the last pass, and since both a0 and a3 contain dc it
        // reaches all four outputs. A lone 800 in in[0] becomes 803 here and 803 >> 3 = 100 in
        // each position, undoing forward_wht's example.
        const std::int32_t dc = t[4 * i] + 3;
        const std::int32_t a0 = dc + t[4 * i + 3], a1 = t[4 * i + 1] + t[4 * i + 2];
        const std::int32_t a2 = t[4 * i + 1] - t[4 * i + 2], a3 = dc - t[4 * i + 3];
        out[4 * i] = static_cast<std::int16_t>((a0 + a1) >> 3);
        out[4 * i + 1] = static_cast<std::int16_t>((a3 + a2) >> 3);
        out[4 * i + 2] = static_cast<std::int16_t>((a0 - a1) >> 3);
        out[4 * i + 3] = static_cast<std::int16_t>((a3 - a2) >> 3);
    }
    return out;
}

namespace {

// The weighted transforms of the source's sixteen blocks, which every mode's distortion compares.
using SourceTransforms = std::array<std::uint32_t, 16>;
SourceTransforms source_transforms(const std::uint8_t* source) noexcept {
    SourceTransforms t{};
    for (std::size_t k = 0; k < 16; ++k) t[k] = cost::weighted_transform(block_of<16>(source, k));
    return t;
}

// The least any mode's tokens can cost: the second-order block's and sixteen AC blocks' floors.
std::uint32_t residual_floor(const Inputs& in) noexcept {
    std::uint32_t ac = UINT32_MAX;
    // An AC block's context depends on flags that differ between modes, so the cheapest of the
    // three contexts is used to keep the floor valid for each of them. The second-order context is
    // fixed by the caller and needs no such search.
    for (int ctx = 0; ctx < 3; ++ctx) ac = std::min(ac, cost::residual_cost_floor(1, 0, ctx, *in.probs));
    return cost::residual_cost_floor(0, 1, in.dc_ctx, *in.probs) + 16 * ac;
}

// Fills `cand` and returns true, or returns false once the mode's score is known to reach
// `bound`, leaving `cand` incomplete (best_of_four's `evaluate`).
Result<bool> evaluate_with(int mode, const Inputs& in, const SourceTransforms& source_t, std::uint64_t bound,
                           std::uint32_t r_floor, Candidate& cand) {
    const auto& m = *in.matrices;
    // A lower bound on the rate part of the score, using the least possible token cost. The exits
    // below add known distortion to it, so they may drop a mode only because r_floor does not
    // exceed the real bits.
    const std::uint64_t header = static_cast<std::uint64_t>(m.lambda_i16) *
                                 (std::uint64_t{r_floor} + MODE_COSTS[static_cast<std::size_t>(mode)]);
    // Equality also loses, since a tie goes to the earlier mode. This exit comes before any
    // prediction work.
    if (header >= bound) return false;
    // The slot may hold an earlier mode's result, and the nz bits below are only ever ORed in, so
    // they must start from zero.
    cand.rd = {};
    cand.mode = static_cast<std::uint8_t>(mode);
    const auto p = predict(mode, in.edges);
    std::array<std::array<std::int16_t, 16>, 16> coeffs;
    std::array<std::int16_t, 16> dc{};
    for (std::size_t k = 0; k < 16; ++k) {
        // Sample offset of block k in a 16-wide area: k = 6 gives 64 + 8 = 72, which is row 4,
        // column 8.
        const std::size_t at = 64 * (k / 4) + 4 * (k % 4);
        coeffs[k] = dct::fdct_4x4_of(in.source + at, 16, p.data() + at, 16);
        // The DC moves to the second-order block and its place is cleared, so the AC quantisers do
        // not code it a second time.
        dc[k] = coeffs[k][0];
        coeffs[k][0] = 0;
    }
    auto y2 = forward_wht(dc);
    // Bit 24 marks a second-order block with levels; bits 0 to 15 belong to the luma blocks. What
    // quantisation leaves in y2 is what inverse_wht later rebuilds the DCs from.
    if (quant::quantize_block(y2, cand.y2_levels, m.y2)) cand.rd.nz |= 1u << 24;

    auto top = in.top_nz;
    auto left = in.left_nz;
    for (std::size_t k = 0; k < 16; ++k) {
        bool nz = false;
        // The trellis prices its choices by context, so the neighbour flags have to be advanced
        // block by block in raster order here. The plain quantiser takes no context and leaves
        // them alone.
        if (in.trellis) {
            const int ctx = top[k % 4] + left[k / 4];
            auto r = quant::trellis_quantize_block_with_control(
                {&coeffs[k], &cand.y_levels[k], &m.y1, in.probs, ctx, 0, m.lambda_trellis_i16});
            if (!r) return std::unexpected(std::move(r.error()));
            nz = *r;
            top[k % 4] = left[k / 4] = nz ? 1 : 0;
        } else {
            nz = quant::quantize_block(coeffs[k], cand.y_levels[k], m.y1, 1);
        }
        // Index 0 is kept at zero because the DC is carried by y2_levels; the costing below starts
        // these blocks at coefficient 1.
        cand.y_levels[k][0] = 0;
        if (nz) cand.rd.nz |= 1u << k;
    }

    // Reconstruction needs a loop of its own: no block's DC is known until all sixteen have been
    // gathered, quantised as y2 and transformed back.
    const auto dcs = inverse_wht(y2);
    std::uint32_t s = 0;
    for (std::size_t k = 0; k < 16; ++k) {
        coeffs[k][0] = dcs[k];
        const auto rec = dct::idct_add_4x4(block_of<16>(p.data(), k), coeffs[k]);
        put_block<16>(cand.reconstruction.data(), k, rec);
        s = sat_add(s, cost::tdisto_4x4(source_t[k], rec));
    }
    // The cast loses nothing: 256 samples differing by at most 255 add up to no more than
    // 16,646,400.
    cand.rd.distortion = static_cast<std::uint32_t>(sse<16>(in.source, cand.reconstruction.data()));
    // The spectral term and token costs can only raise the score, so a mode already at the bound
    // is dropped before either is worked out.
    if (header + 256 * std::uint64_t{cand.rd.distortion} >= bound) return false;
    cand.rd.spectral_distortion =
        static_cast<std::uint32_t>(std::min<std::uint64_t>((std::uint64_t{static_cast<std::uint32_t>(m.tlambda)} * s + 128) >> 8, UINT32_MAX));
    cand.rd.header_bits = MODE_COSTS[static_cast<std::size_t>(mode)];
    const std::uint32_t d = sat_add(cand.rd.distortion, cand.rd.spectral_distortion);
    if (header + 256 * std::uint64_t{d} >= bound) return false;

    auto r = cost::residual_cost(cand.y2_levels, 0, 1, in.dc_ctx, *in.probs);
    if (!r) return std::unexpected(std::move(r.error()));
    std::uint32_t bits = *r;
    // Contexts restart from the macroblock's neighbours, because the trellis pass may have
    // overwritten these copies with its own flags.
    top = in.top_nz;
    left = in.left_nz;
    for (std::size_t k = 0; k < 16; ++k) {
        auto c = cost::residual_cost(cand.y_levels[k], 1, 0, top[k % 4] + left[k / 4], *in.probs);
        if (!c) return std::unexpected(std::move(c.error()));
        bits = sat_add(bits, *c);
        top[k % 4] = left[k / 4] = (cand.rd.nz >> k) & 1;  // the block's AC levels
    }
    cand.rd.residual_bits = bits;
    // Has the same shape as the bound tests, with real bits in place of the floor. With lambda 10,
    // 2000 token bits, mode 0's 663 and d = 500 it is 26630 + 128000 = 154630.
    cand.rd.score = static_cast<std::uint64_t>(m.lambda_i16) * (std::uint64_t{bits} + cand.rd.header_bits) + 256 * std::uint64_t{d};
    return true;
}

bool valid(const Inputs& in) noexcept {
    // The edge pointers are not tested here; callers must supply both, as prediction reads them
    // unconditionally.
    return in.dc_ctx >= 0 && in.dc_ctx <= 2 && in.matrices && in.probs && in.source;
}

std::unexpected<error::CodecError> out_of_range() {
    return std::unexpected(error::CodecError::internal("VP8 16x16 evaluation called out of range"));
}

}  // namespace

Result<Candidate> evaluate(int mode, const Inputs& in) {
    if (mode < 0 || mode > 3 || !valid(in)) return out_of_range();
    Candidate cand;
    // A bound of UINT64_MAX and a floor of 0 keep the early exits out of play, so the candidate is
    // filled completely and the returned bool carries no news.
    TW_TRY_VOID(evaluate_with(mode, in, source_transforms(in.source), UINT64_MAX, 0, cand));
    return cand;
}

std::uint32_t prepick_score(int mode, std::uint64_t sse_value) noexcept {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(256 * sse_value + 106u * MODE_COSTS[static_cast<std::size_t>(std::clamp(mode, 0, 3))], UINT32_MAX));
}

int prepick(const Inputs& in) noexcept {
    int best = 0;
    std::uint32_t best_score = 0;
    for (int mode = 0; mode < 4; ++mode) {
        // Compares predictions only, without transform or quantisation, and needs a readable
        // source and both edges.
        const auto p = predict(mode, in.edges);
        const std::uint32_t s = prepick_score(mode, sse<16>(in.source, p.data()));
        // Mode 0 is taken unconditionally because best_score has no meaning until then; afterwards
        // a strict comparison keeps the earlier mode on ties.
        if (mode == 0 || s < best_score) {
            best = mode;
            best_score = s;
        }
    }
    return best;
}

Result<Candidate> select(const Inputs& in, std::uint8_t method) {
    if (method <= 1) return evaluate(prepick(in), in);
    if (!valid(in)) return out_of_range();
    // The source transforms and the rate floor do not depend on the mode, so they are computed
    // once and shared by all four trials.
    const SourceTransforms source_t = source_transforms(in.source);
    const std::uint32_t r_floor = residual_floor(in);
    return best_of_four<Candidate>([&](int mode, std::uint64_t bound, Candidate& slot) {
        return evaluate_with(mode, in, source_t, bound, r_floor, slot);
    });
}

}  // namespace intra16

namespace chroma {

std::array<std::uint8_t, 64> predict(int mode, const BlockEdges& e) noexcept { return predict_block<8>(mode, e); }

namespace {

// Quantises one DC coefficient in place; the halved signed error.
std::int8_t quantise_dc(std::int16_t& c, const encoder::QuantMatrix& m) noexcept {
    const bool neg = c < 0;
    const std::int32_t v = neg ? -c : c;
    std::int32_t err = v;
    // At or below the threshold the coefficient becomes zero and its whole value is the error
    // passed on.
    if (static_cast<std::uint32_t>(v) > m.zthresh[0]) {
        // With iq 13107, bias 65536 and q 10, v = 47 gives (616029 + 65536) >> 17 = 5, so qv = 50
        // and err = -3.
        const std::int32_t qv =
            static_cast<std::int32_t>((static_cast<std::uint32_t>(v) * m.iq[0] + m.bias[0]) >> 17) * m.q[0];
        err = v - qv;
        c = static_cast<std::int16_t>(std::clamp(neg ? -qv : qv, INT16_MIN, INT16_MAX));
    } else {
        c = 0;
    }
    // The sign is restored before the shift, which rounds towards minus infinity: in the example
    // above c = 47 returns -2 while c = -47 returns 1.
    return static_cast<std::int8_t>((neg ? -err : err) >> 1);
}

std::int16_t sat16(std::int32_t v) noexcept { return static_cast<std::int16_t>(std::clamp(v, INT16_MIN, INT16_MAX)); }

// The least any mode's tokens can cost: eight blocks' floors.
std::uint32_t residual_floor(const Inputs& in) noexcept {
    std::uint32_t f = UINT32_MAX;
    // Neighbour flags vary with the mode, so the floor takes the cheapest context; all eight
    // blocks share one block type and a single minimum serves them.
    for (int ctx = 0; ctx < 3; ++ctx) f = std::min(f, cost::residual_cost_floor(0, 2, ctx, *in.probs));
    return 8 * f;
}

// As the 16x16 form: false once the score is known to reach `bound`.
Result<bool> evaluate_with(int mode, const Inputs& in, std::uint64_t bound, std::uint32_t r_floor, Candidate& cand) {
    const auto& m = *in.matrices;
    // The flatness penalty is left out of this bound. It can only add to the rate, so the bound
    // stays valid.
    const std::uint64_t header = static_cast<std::uint64_t>(m.lambda_uv) *
                                 (std::uint64_t{r_floor} + MODE_COSTS[static_cast<std::size_t>(mode)]);
    if (header >= bound) return false;
    cand.rd = {};
    cand.mode = static_cast<std::uint8_t>(mode);
    const std::array<std::array<std::uint8_t, 64>, 2> pred = {predict(mode, in.edges_u), predict(mode, in.edges_v)};
    const std::array<const std::uint8_t*, 2> src = {in.source_u, in.source_v};
    std::array<std::array<std::int16_t, 16>, 8> coeffs;
    for (std::size_t b = 0; b < 8; ++b) {
        // Blocks 0 to 3 are U and 4 to 7 are V, each plane 8 wide. Block 7 reads plane 1 at 32 + 4
        // = 36.
        const std::size_t at = 32 * ((b % 4) / 2) + 4 * (b % 2);
        coeffs[b] = dct::fdct_4x4_of(src[b / 4] + at, 8, pred[b / 4].data() + at, 8);
    }

    // Must run before the quantising loop, which works on the DCs changed here. When it is off,
    // diffusion_errors keeps its initial zeros.
    if (in.diffusion) {
        for (std::size_t pl = 0; pl < 2; ++pl) {
            auto* c = &coeffs[4 * pl];
            const std::int32_t t0 = in.top_errors[2 * pl], t1 = in.top_errors[2 * pl + 1];
            const std::int32_t l0 = in.left_errors[2 * pl], l1 = in.left_errors[2 * pl + 1];
            // Each DC takes 7/8 of the stored error above and all of the one to the left; as
            // stored errors are already halved, that is 7/16 and 1/2 of the real ones. With t0 = 4
            // and l0 = -2 the correction is (28 - 16) >> 3 = 1.
            c[0][0] = sat16(c[0][0] + ((7 * t0 + 8 * l0) >> 3));
            const std::int32_t e0 = quantise_dc(c[0][0], m.uv);
            c[1][0] = sat16(c[1][0] + ((7 * t1 + 8 * e0) >> 3));
            const std::int32_t e1 = quantise_dc(c[1][0], m.uv);
            // The order of the four blocks is fixed: this one needs e0 from above, and the last
            // needs e1 from above and e2 from its left.
            c[2][0] = sat16(c[2][0] + ((7 * e0 + 8 * l1) >> 3));
            const std::int32_t e2 = quantise_dc(c[2][0], m.uv);
            c[3][0] = sat16(c[3][0] + ((7 * e1 + 8 * e2) >> 3));
            const std::int32_t e3 = quantise_dc(c[3][0], m.uv);
            // Only the errors of the right and bottom blocks are handed on; e0 has been used up
            // inside the plane.
            cand.diffusion_errors[3 * pl] = static_cast<std::int8_t>(e1);
            cand.diffusion_errors[3 * pl + 1] = static_cast<std::int8_t>(e2);
            cand.diffusion_errors[3 * pl + 2] = static_cast<std::int8_t>(e3);
        }
    }

    std::uint32_t ac_count = 0;
    for (std::size_t b = 0; b < 8; ++b) {
        if (quant::quantize_block(coeffs[b], cand.uv_levels[b], m.uv)) cand.rd.nz |= 1u << (16 + b);
        // Counts AC levels over both planes for the flatness test below; the DC at index 0 is left
        // out.
        for (std::size_t n = 1; n < 16; ++n) ac_count += cand.uv_levels[b][n] != 0;
        const auto rec = dct::idct_add_4x4(block_of<8>(pred[b / 4].data(), b % 4), coeffs[b]);
        put_block<8>(b < 4 ? cand.reconstruction_u.data() : cand.reconstruction_v.data(), b % 4, rec);
    }
    cand.rd.distortion = static_cast<std::uint32_t>(sse<8>(in.source_u, cand.reconstruction_u.data()) +
                                                    sse<8>(in.source_v, cand.reconstruction_v.data()));
    cand.rd.header_bits = MODE_COSTS[static_cast<std::size_t>(mode)];
    if (header + 256 * std::uint64_t{cand.rd.distortion} >= bound) return false;

    auto top = in.top_nz;
    auto left = in.left_nz;
    std::uint32_t bits = 0;
    for (std::size_t b = 0; b < 8; ++b) {
        // U uses context entries 0 and 1 and V uses 2 and 3, so the planes do not affect each
        // other. Block 6 has pl = 1, col = 2 and row = 3.
        const std::size_t pl = b / 4, col = 2 * pl + b % 2, row = 2 * pl + (b % 4) / 2;
        auto c = cost::residual_cost(cand.uv_levels[b], 0, 2, top[col] + left[row], *in.probs);
        if (!c) return std::unexpected(std::move(c.error()));
        bits = sat_add(bits, *c);
        top[col] = left[row] = (cand.rd.nz >> (16 + b)) & 1;
    }
    // The penalty joins the rate and so is weighted by lambda: 3000 bits become 4120. DC
    // prediction is exempt.
    if (mode != 0 && ac_count <= 2) bits = sat_add(bits, FLATNESS_PENALTY);
    cand.rd.residual_bits = bits;
    cand.rd.score = static_cast<std::uint64_t>(m.lambda_uv) * (std::uint64_t{bits} + cand.rd.header_bits) +
                    256 * std::uint64_t{cand.rd.distortion};
    return true;
}

bool valid(int mode, const Inputs& in) noexcept {
    return mode >= 0 && mode <= 3 && in.matrices && in.probs && in.source_u && in.source_v;
}

std::unexpected<error::CodecError> out_of_range() {
    return std::unexpected(error::CodecError::internal("VP8 chroma evaluation called out of range"));
}

}  // namespace

Result<Candidate> evaluate(int mode, const Inputs& in) {
    if (!valid(mode, in)) return out_of_range();
    Candidate cand;
    TW_TRY_VOID(evaluate_with(mode, in, UINT64_MAX, 0, cand));
    return cand;
}

Result<Candidate> select(const Inputs& in, std::uint8_t method, std::uint8_t analysis_mode) {
    // An analysis_mode above 3 is refused by evaluate's own check.
    if (method == 0) return evaluate(analysis_mode, in);
    // The 0 stands in for a mode so that only the pointers are tested; the loop supplies modes 0
    // to 3 itself.
    if (!valid(0, in)) return out_of_range();
    const std::uint32_t r_floor = residual_floor(in);
    return best_of_four<Candidate>(
        [&](int mode, std::uint64_t bound, Candidate& slot) { return evaluate_with(mode, in, bound, r_floor, slot); });
}

}  // namespace chroma

}  // namespace tarnwick::codecs::webp::encode::vp8
