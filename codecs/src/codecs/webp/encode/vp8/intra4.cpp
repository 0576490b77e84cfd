// 4x4 predictions and mode search. See also: intra4.hpp.

#include "codecs/webp/encode/vp8/intra4.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codecs/webp/encode/vp8/dct.hpp"
#include "codecs/webp/encode/vp8/trellis.hpp"

namespace tarnwick::codecs::webp::encode::vp8::intra4 {

namespace {

// Finds a 4x4 prediction mode for each of a macroblock's sixteen luma blocks and builds the
// levels, reconstruction and score as it goes. The edge of a block is averaged once, and each
// directional mode just places those averages. The search runs in raster order because a block
// predicts from samples already reconstructed, and takes its contexts and mode costs from the
// blocks above and to the left. Candidates within a block compete under one lambda, and the winner
// is added to the macroblock total under another. Given a token, the work passes through
// cancellation checkpoints.
constexpr std::uint8_t avg2(std::uint32_t a, std::uint32_t b) { return static_cast<std::uint8_t>((a + b + 1) >> 1); }
// The centre counts twice and the 2 rounds to nearest: 10, 20, 40 give (10 + 40 + 40 + 2) >> 2 =
// 23.
constexpr std::uint8_t avg3(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    return static_cast<std::uint8_t>((a + 2 * b + c + 2) >> 2);
}

// One checkpoint step per call when a token is present.
struct Steps {
    const error::WorkToken* token;
    [[nodiscard]] Status step(int n = 1) const {
        if (!token) return {};
        // Checks n times rather than once, so n sets how many checkpoints a piece of work
        // consumes; the first refusal ends the loop and is passed up.
        for (int i = 0; i < n; ++i)
            if (auto r = error::check_cancelled(token); !r) return std::unexpected(std::move(r.error()));
        return {};
    }
};

}  // namespace

namespace {

// A block's edge from the bottom-left sample up through the corner to the above-right ones, with
// its two- and three-tap averages, made once: the directional modes only place them.
struct EdgeAverages {
    std::array<std::uint8_t, 4> left;
    std::uint8_t dc;
    std::array<std::uint8_t, 4> tm_top;  // TrueMotion: above less the corner, per column
    // Left less the corner, per row, in -255..255 and therefore signed. Adding tm_top[c], the
    // plain sample above, gives the unclamped TrueMotion value.
    std::array<std::int32_t, 4> tm_offset;
    // Entries outside the stated ranges may hold leftovers from the vector path and must not be
    // read.
    std::array<std::uint8_t, 16> e2;  // e2[i] averages E[i], E[i + 1] (i < 12)
    std::array<std::uint8_t, 16> e3;  // e3[i] is centred on E[i] (0 < i < 12)
    // The two ends of the edge have no outer neighbour, so the last sample is repeated in the
    // average. They are kept apart because e3 does not cover them.
    std::uint8_t bottom, far_right;
};

EdgeAverages edge_averages(const std::array<std::uint8_t, 8>& A, const std::array<std::uint8_t, 4>& L,
                           std::uint8_t M) noexcept {
    EdgeAverages a;
    a.left = L;
#if defined(__SSE2__)
    // E in byte lanes 0..12. The rounded mean of bytes is the two-tap average; the three-tap one
    // is the two-tap average of the centre and the outer pair's mean rounded down, which is
    // exact: (a + 2b + c + 2) >> 2 = (((a + c) >> 1) + b + 1) >> 1.
    std::uint32_t l;
    // The byte swap reverses the left samples so the edge runs upwards: L = {1, 2, 3, 4} with M =
    // 5 fills lanes 0 to 4 with 4, 3, 2, 1, 5. The eight samples above then occupy lanes 5 to 12.
    std::memcpy(&l, L.data(), 4);
    const __m128i E = _mm_or_si128(
        _mm_cvtsi64_si128(static_cast<long long>(__builtin_bswap32(l) | (std::uint64_t{M} << 32))),
        _mm_slli_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(A.data())), 5));
    const __m128i next = _mm_srli_si128(E, 1), after = _mm_srli_si128(E, 2);
    // The byte average rounds up, so one is taken off where the pair's sum is odd. For samples 0,
    // 0, 1 the outer mean must be 0 to give a final 0; rounded up to 1, it would make the result
    // 1.
    const __m128i outer = _mm_sub_epi8(_mm_avg_epu8(E, after), _mm_and_si128(_mm_xor_si128(E, after), _mm_set1_epi8(1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(a.e2.data()), _mm_avg_epu8(E, next));
    // Lane i holds the average centred on E[i + 1], and the shift by one byte moves it to the
    // index of its centre.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(a.e3.data()), _mm_slli_si128(_mm_avg_epu8(outer, next), 1));
#else
    const std::array<std::uint32_t, 13> E = {L[3], L[2], L[1], L[0], M, A[0], A[1], A[2], A[3], A[4], A[5], A[6], A[7]};
    // Cleared because the loops leave e3[0] and the tail of both arrays unwritten.
    a.e2 = {};
    a.e3 = {};
    for (std::size_t i = 0; i < 12; ++i) a.e2[i] = avg2(E[i], E[i + 1]);
    for (std::size_t i = 1; i < 12; ++i) a.e3[i] = avg3(E[i - 1], E[i], E[i + 1]);
#endif
    a.bottom = avg3(L[2], L[3], L[3]);
    a.far_right = avg3(A[6], A[7], A[7]);
    // Starts at 4 to round the mean of eight samples, the four directly above and the four at the
    // left: 100s above and 50s at the left give 604 >> 3 = 75. There are no availability flags, so
    // both edges must be filled in beforehand.
    std::uint32_t s = 4;
    for (int i = 0; i < 4; ++i) s += A[i] + L[i];
    a.dc = static_cast<std::uint8_t>(s >> 3);
    for (std::size_t i = 0; i < 4; ++i) {
        a.tm_top[i] = A[i];
        a.tm_offset[i] = L[i] - M;
    }
    return a;
}

// Each case writes all sixteen samples, which lets callers pass an uninitialised block. Positions
// given the same value lie along the mode's direction.
void predict_into(std::uint8_t mode, const EdgeAverages& a, std::array<std::uint8_t, 16>& out) noexcept {
    const auto& e2 = a.e2;
    const auto& e3 = a.e3;
    const auto B = [&out](int r, int c) -> std::uint8_t& { return out[static_cast<std::size_t>(4 * r + c)]; };
    switch (mode) {
        case 1:
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c)
                    B(r, c) = static_cast<std::uint8_t>(std::clamp(a.tm_top[static_cast<std::size_t>(c)] + a.tm_offset[static_cast<std::size_t>(r)], 0, 255));
            return;
        case 2:
            // Rows repeat the smoothed samples above, not the raw ones: e3[5] also draws on the
            // corner and e3[8] on the first above-right sample.
            for (int r = 0; r < 4; ++r) std::memcpy(&B(r, 0), &e3[5], 4);
            return;
        case 3:
            // Row r takes the average centred on L[r]. Row 3 has no sample below it on the edge,
            // so it uses the end value.
            for (int r = 0; r < 4; ++r) std::memset(&B(r, 0), r == 3 ? a.bottom : e3[static_cast<std::size_t>(3 - r)], 4);
            return;
        case 4:
            // Each row starts one entry earlier than the row above, which keeps the down-right
            // diagonals constant: B(0, 0) and B(3, 3) are both e3[4], centred on the corner.
            for (int r = 0; r < 4; ++r) std::memcpy(&B(r, 0), &e3[static_cast<std::size_t>(4 - r)], 4);
            return;
        case 5:
            // A steep slope to the right: a value recurs two rows down and one column right, as
            // B(2, 1) repeats B(0, 0). Rows 0 and 1 read the two-tap and three-tap averages from
            // the top edge, and B(2, 0) and B(3, 0) continue down the left edge.
            B(3, 0) = e3[2];
            B(2, 0) = e3[3];
            B(3, 1) = B(1, 0) = e3[4];
            B(2, 1) = B(0, 0) = e2[4];
            B(3, 2) = B(1, 1) = e3[5];
            B(2, 2) = B(0, 1) = e2[5];
            B(3, 3) = B(1, 2) = e3[6];
            B(2, 3) = B(0, 2) = e2[6];
            B(1, 3) = e3[7];
            B(0, 3) = e2[7];
            return;
        case 6:
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c) B(r, c) = r + c == 6 ? a.far_right : e3[static_cast<std::size_t>(r + c + 6)];
            return;
        case 7:
            // A steep slope to the left, where a value recurs two rows down and one column left.
            // B(2, 3) and B(3, 3) break the two-tap and three-tap pattern and take the next
            // smoothed samples along the top.
            B(0, 0) = e2[5];
            B(1, 0) = e3[6];
            B(2, 0) = B(0, 1) = e2[6];
            B(1, 1) = B(3, 0) = e3[7];
            B(2, 1) = B(0, 2) = e2[7];
            B(3, 1) = B(1, 2) = e3[8];
            B(2, 2) = B(0, 3) = e2[8];
            B(3, 2) = B(1, 3) = e3[9];
            B(2, 3) = e3[10];
            B(3, 3) = e3[11];
            return;
        case 8:
            // A shallow slope to the right: a value recurs one row down and two columns right, as
            // B(1, 2) repeats B(0, 0).
            B(3, 0) = e2[0];
            B(3, 1) = e3[1];
            B(2, 0) = B(3, 2) = e2[1];
            B(2, 1) = B(3, 3) = e3[2];
            B(2, 2) = B(1, 0) = e2[2];
            B(2, 3) = B(1, 1) = e3[3];
            B(1, 2) = B(0, 0) = e2[3];
            B(1, 3) = B(0, 1) = e3[4];
            B(0, 2) = e3[5];
            B(0, 3) = e3[6];
            return;
        case 9:
            // Uses the left edge alone, with values recurring one row down and two columns left.
            // Past the bottom of the edge there is nothing to average, so the remaining samples
            // repeat L[3].
            B(0, 0) = e2[2];
            B(0, 1) = e3[2];
            B(0, 2) = B(1, 0) = e2[1];
            B(0, 3) = B(1, 1) = e3[1];
            B(1, 2) = B(2, 0) = e2[0];
            B(1, 3) = B(2, 1) = a.bottom;
            B(2, 2) = B(2, 3) = B(3, 0) = B(3, 1) = B(3, 2) = B(3, 3) = a.left[3];
            return;
        default:
            out.fill(a.dc);
            return;
    }
}

}  // namespace

Predictions predict_all(const std::array<std::uint8_t, 8>& top, const std::array<std::uint8_t, 4>& left,
                        std::uint8_t corner) noexcept {
    const EdgeAverages a = edge_averages(top, left, corner);
    Predictions out;
    for (std::uint8_t m = 0; m < NUM_MODES; ++m) predict_into(m, a, out[m]);
    return out;
}

std::array<std::uint8_t, 16> predict(std::uint8_t mode, const std::array<std::uint8_t, 8>& A,
                                     const std::array<std::uint8_t, 4>& L, std::uint8_t M) noexcept {
    std::array<std::uint8_t, 16> out;
    // A mode outside the table falls back to 0, the DC prediction.
    predict_into(mode < NUM_MODES ? mode : 0, edge_averages(A, L, M), out);
    return out;
}

Result<Candidate> search(const Inputs& in) {
    // Neighbour modes index the cost table and each pair of flags is summed into a context, so a
    // mode past the table or a flag above 1 would read outside the tables.
    if (!in.source || !in.matrices || !in.probs || in.method > 6 ||
        std::any_of(in.top_modes.begin(), in.top_modes.end(), [](auto m) { return m >= NUM_MODES; }) ||
        std::any_of(in.left_modes.begin(), in.left_modes.end(), [](auto m) { return m >= NUM_MODES; }) ||
        std::any_of(in.top_nz.begin(), in.top_nz.end(), [](auto f) { return f > 1; }) ||
        std::any_of(in.left_nz.begin(), in.left_nz.end(), [](auto f) { return f > 1; }))
        return std::unexpected(error::CodecError::internal("VP8 4x4 search called out of range"));
    const auto& mx = *in.matrices;
    const Steps steps{in.token};
    const auto sse = [](const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b) {
        return cost::squared_error(a.data(), b.data(), 16);
    };
    const auto rd_score = [](std::int32_t lambda, std::uint32_t r, std::uint32_t h, std::uint32_t d, std::uint32_t sd) {
        return static_cast<std::uint64_t>(lambda) * (std::uint64_t{r} + h) + 256 * (std::uint64_t{d} + sd);
    };

    Candidate out;
    out.rd.header_bits = SIGNALLING_COST;
    // The total starts with the price of signalling 4x4 coding, weighted by lambda_mode like the
    // block sums added later.
    out.rd.score = std::uint64_t{SIGNALLING_COST} * static_cast<std::uint64_t>(mx.lambda_mode);
    auto top_nz = in.top_nz;
    auto left_nz = in.left_nz;
    auto top_modes = in.top_modes;
    auto left_modes = in.left_modes;

    for (std::size_t b = 0; b < 16; ++b) {
        const std::size_t i = b / 4, j = b % 4;
        std::array<std::uint8_t, 16> src;
        for (std::size_t r = 0; r < 4; ++r) std::memcpy(&src[4 * r], in.source + (4 * i + r) * 16 + 4 * j, 4);
        // Edges from the macroblock's borders or the blocks reconstructed so far; the right column
        // takes its above-right samples from the row above the macroblock.
        const auto rec = [&](std::size_t y, std::size_t x) { return out.reconstruction[y * 16 + x]; };
        std::array<std::uint8_t, 8> top{};
        std::array<std::uint8_t, 4> left{};
        for (std::size_t k = 0; k < 4; ++k) {
            top[k] = i == 0 ? in.top[4 * j + k] : rec(4 * i - 1, 4 * j + k);
            // Below the first row, columns 0 to 2 read the block above and to the right, which
            // raster order has already rebuilt. For block 7 the index is in.top[16 + k], so in.top
            // needs 20 samples.
            top[4 + k] = i == 0 || j == 3 ? in.top[4 * j + 4 + k] : rec(4 * i - 1, 4 * j + 4 + k);
            left[k] = j == 0 ? in.left[4 * i + k] : rec(4 * i + k, 4 * j - 1);
        }
        // The corner comes from whichever border or rebuilt block covers it: block 2 uses
        // in.top[7], block 8 uses in.left[7] and block 5 uses rec(3, 3).
        const std::uint8_t corner = i == 0 && j == 0 ? in.corner
                                    : i == 0         ? in.top[4 * j - 1]
                                    : j == 0         ? in.left[4 * i - 1]
                                                     : rec(4 * i - 1, 4 * j - 1);
        const auto& mode_costs = cost::INTRA4_MODE_COSTS[top_modes[j]][left_modes[i]];
        const int ctx = top_nz[j] + left_nz[i];

        // Each candidate's prediction is placed only when the candidate is tried.
        const EdgeAverages edges = edge_averages(top, left, corner);

        // The candidate range covers every mode unless the pre-pick below narrows it to one, so
        // the same loop serves both kinds of search.
        std::uint8_t first_mode = 0, last_mode = NUM_MODES - 1;
        if (in.method <= 1) {
            std::uint32_t best_pre = 0;
            for (std::uint8_t m = 0; m < NUM_MODES; ++m) {
                std::array<std::uint8_t, 16> p;
                predict_into(m, edges, p);
                if (auto s = steps.step(17); !s) return std::unexpected(std::move(s.error()));
                // Weighs plain prediction error against the mode's cost with a fixed factor of 11,
                // independent of the segment's lambdas.
                const std::uint64_t s = 256 * std::uint64_t{sse(src, p)} + 11u * mode_costs[m];
                const auto s32 = static_cast<std::uint32_t>(std::min<std::uint64_t>(s, UINT32_MAX));
                if (m == 0 || s32 < best_pre) {
                    best_pre = s32;
                    first_mode = m;
                }
            }
            last_mode = first_mode;
        }

        struct Best {
            // False until a candidate has been fully scored; the other fields mean nothing before
            // that, so each comparison with best.score tests this first or sets it.
            bool some = false;
            std::uint8_t mode = 0;
            std::array<std::int16_t, 16> levels{};
            std::array<std::uint8_t, 16> rec{};
            std::uint32_t d = 0, sd = 0, h = 0, r = 0;
            std::uint64_t score = 0;
        } best;
        std::uint32_t src_t = 0;
        // Without a token the source is transformed once per block. With one, the transform is
        // repeated for each candidate through the cancellable call below.
        if (!in.token) src_t = cost::weighted_transform(src);
        // A candidate scores at least its header, the least its tokens can cost and whatever
        // distortion is known: once that reaches the best score it cannot win, and its remaining
        // work is skipped. With a token every candidate runs, so the checkpoint counts stay.
        const bool prune = in.method >= 2 && !in.token;
        // The context is fixed by neighbouring blocks before any mode is tried, so a single floor
        // holds for all candidates here.
        const std::uint32_t r_floor = cost::residual_cost_floor(0, 3, ctx, *in.probs);
        const auto beaten = [&](std::uint32_t h, std::uint32_t d) {
            // Spectral distortion is taken as 0, its least value. Equality counts as beaten
            // because ties keep the earlier mode.
            return prune && best.some && rd_score(mx.lambda_i4, r_floor, h, d, 0) >= best.score;
        };
        // The next candidate's prediction is placed while this one is tried, so its bytes are in
        // place, not still being stored, when the transform reads them.
        std::array<std::array<std::uint8_t, 16>, 2> placed;
        // Records which mode was placed ahead in each slot. If mode 3 is skipped, mode 4 was not
        // placed ahead; slot 0 still carries an older number, and the mismatch makes the loop
        // predict it then.
        int placed_mode[2] = {-1, -1};
        for (std::uint8_t m = first_mode; m <= last_mode; ++m) {
            if (beaten(mode_costs[m], 0)) continue;
            if (placed_mode[m & 1] != m) predict_into(m, edges, placed[m & 1]);
            if (m < last_mode) {
                // Neighbouring modes differ in their lowest bit, so this write goes to the other
                // slot and leaves the prediction in use untouched.
                predict_into(static_cast<std::uint8_t>(m + 1), edges, placed[(m + 1) & 1]);
                placed_mode[(m + 1) & 1] = m + 1;
            }
            const auto& p = placed[m & 1];
            if (auto s = steps.step(); !s) return std::unexpected(std::move(s.error()));
            auto coeffs = dct::fdct_4x4_of(src.data(), 4, p.data(), 4);
            if (auto s = steps.step(8); !s) return std::unexpected(std::move(s.error()));
            std::array<std::int16_t, 16> levels{};
            if (in.trellis) {
                auto r = quant::trellis_quantize_block_with_control(
                    {&coeffs, &levels, &mx.y1, in.probs, ctx, 3, mx.lambda_trellis_i4});
                if (!r) return std::unexpected(std::move(r.error()));
            } else {
                (void)quant::quantize_block(coeffs, levels, mx.y1);
            }
            if (auto s = steps.step(16); !s) return std::unexpected(std::move(s.error()));
            // Rebuilds from coeffs as quantisation left them, so d measures the coded result and
            // not the prediction.
            const auto recon = dct::idct_add_4x4(p, coeffs);
            if (auto s = steps.step(8 + 16); !s) return std::unexpected(std::move(s.error()));
            const std::uint32_t d = sse(src, recon);
            if (beaten(mode_costs[m], d)) continue;
            std::uint32_t t_src = src_t, t_rec = 0;
            if (in.token) {
                auto ts = cost::weighted_transform_with_control(src, in.token);
                if (!ts) return std::unexpected(std::move(ts.error()));
                auto tr = cost::weighted_transform_with_control(recon, in.token);
                if (!tr) return std::unexpected(std::move(tr.error()));
                t_src = *ts;
                t_rec = *tr;
            } else {
                t_rec = cost::weighted_transform(recon);
            }
            // The larger value comes first because the operands are unsigned and the difference
            // would otherwise wrap. Transforms of 1000 and 1100 give 100 >> 5 = 3.
            const auto tdisto = static_cast<std::uint32_t>(
                (t_rec > t_src ? t_rec - t_src : t_src - t_rec) >> 5);
            const std::uint32_t sd = cost::spectral_distortion(mx.tlambda, tdisto);
            const std::uint32_t h = mode_costs[m];
            // Starts with only the flatness penalty, paid by modes other than DC with at most
            // three non-zero AC levels. The token bits join it after the next test.
            std::uint32_t r = 0;
            if (m != 0 && std::count_if(levels.begin() + 1, levels.end(), [](auto v) { return v != 0; }) <= 3)
                r = FLATNESS_PENALTY;
            // A last exit before the tokens are costed, comparing a score that still lacks their
            // bits. Unlike the earlier tests it also applies when there is a token.
            if (in.method >= 2 && best.some && rd_score(mx.lambda_i4, r, h, d, sd) >= best.score) continue;
            auto rc = cost::residual_cost(levels, 0, 3, ctx, *in.probs);
            if (!rc) return std::unexpected(std::move(rc.error()));
            if (auto s = steps.step(16); !s) return std::unexpected(std::move(s.error()));
            r += *rc;
            const std::uint64_t score = rd_score(mx.lambda_i4, r, h, d, sd);
            if (!best.some || score < best.score) best = {true, m, levels, recon, d, sd, h, r, score};
        }

        // Later blocks read the samples, flag and mode stored from here on, so the winner has to
        // be committed before the loop moves on.
        out.sub_modes[b] = best.mode;
        out.y_levels[b] = best.levels;
        for (std::size_t r = 0; r < 4; ++r)
            std::memcpy(&out.reconstruction[(4 * i + r) * 16 + 4 * j], &best.rec[4 * r], 4);
        // Looks at all sixteen levels, the DC included, as these blocks have no second-order block
        // to carry it.
        const bool f = std::any_of(best.levels.begin(), best.levels.end(), [](auto v) { return v != 0; });
        top_nz[j] = left_nz[i] = f ? 1 : 0;
        if (f) out.rd.nz |= 1u << b;
        top_modes[j] = left_modes[i] = best.mode;
        out.rd.distortion += best.d;
        out.rd.spectral_distortion += best.sd;
        out.rd.header_bits += best.h;
        out.rd.residual_bits += best.r;
        // The winner was picked with lambda_i4, but its contribution is recomputed with
        // lambda_mode, so best.score itself must not be added to the total.
        out.rd.score += rd_score(mx.lambda_mode, best.r, best.h, best.d, best.sd);
        // Every block adds to the score, so it can only grow past the caller's bound.
        if (out.rd.score >= in.give_up_at) return out;
    }
    return out;
}

}  // namespace tarnwick::codecs::webp::encode::vp8::intra4
