// Macroblock analysis, segmentation and segment parameters. See also: analysis.hpp.

#include "codecs/webp/encode/vp8/analysis.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codecs/webp/encode/vp8/dct.hpp"
#include "codecs/webp/encode/vp8/intra16.hpp"
#include "codecs/webp/encode/vp8/quant.hpp"

namespace tarnwick::codecs::webp::encode::vp8::analysis {

namespace {

std::uint8_t clamp255(std::int32_t v) noexcept { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// A null pointer stands for a missing edge. With only the top row, that row repeats downwards;
// with only the left column, each row is filled with its left sample; with neither, the block is a
// flat 129. The corner counts only when both edges exist.
template <std::size_t N>
std::array<std::uint8_t, N * N> predict_tm(const std::uint8_t* top, const std::uint8_t* left, std::uint8_t corner) {
    std::array<std::uint8_t, N * N> p;
    if (top && left) {
        true_motion(top, left, corner, N, p.data());
        return p;
    }
    for (std::size_t r = 0; r < N; ++r)
        for (std::size_t c = 0; c < N; ++c) {
            std::int32_t v = 129;
            if (top) v = top[c];
            else if (left) v = left[r];
            p[r * N + c] = clamp255(v);
        }
    return p;
}

// The rounded mean of the 2N edge samples. A lone edge is counted twice so that the same rounding
// and shift still fit: for N = 8 and a top row of 100s, (2 * 800 + 8) >> 4 = 100. Without edges
// the block is 128.
template <std::size_t N>
std::array<std::uint8_t, N * N> predict_dc(const std::uint8_t* top, const std::uint8_t* left) {
    constexpr int shift = N == 16 ? 5 : 4;
    std::int32_t st = 0, sl = 0;
    for (std::size_t i = 0; i < N; ++i) {
        if (top) st += top[i];
        if (left) sl += left[i];
    }
    std::int32_t dc = 128;
    if (top && left) dc = (st + sl + static_cast<std::int32_t>(N)) >> shift;
    else if (top || left) dc = (2 * (st + sl) + static_cast<std::int32_t>(N)) >> shift;
    std::array<std::uint8_t, N * N> p{};
    p.fill(clamp255(dc));
    return p;
}

// Owns the edge samples of one block; chroma uses the first 8 entries. t() and l() return null for
// a missing edge, which is how the predictors learn of it. They point into this object, so it must
// outlive their use.
struct Edges {
    std::array<std::uint8_t, 16> top{};
    std::array<std::uint8_t, 16> left{};
    Boundary b;
    const std::uint8_t* t() const { return b.has_top ? top.data() : nullptr; }
    const std::uint8_t* l() const { return b.has_left ? left.data() : nullptr; }
};

Result<Edges> edges(std::span<const std::uint8_t> plane, std::size_t w, std::size_t h, std::size_t x, std::size_t y,
                    std::size_t n) {
    Edges e;
    auto r = fill_boundary({plane, w, h, x, y, n}, e.top, e.left);
    if (!r) return std::unexpected(std::move(r.error()));
    e.b = *r;
    return e;
}

// Has no bounds check: the whole N x N block must lie inside the plane, which analyze ensures by
// checking the plane sizes first.
template <std::size_t N>
std::array<std::uint8_t, N * N> copy_block(std::span<const std::uint8_t> plane, std::size_t stride, std::size_t x,
                                           std::size_t y) {
    std::array<std::uint8_t, N * N> b{};
    for (std::size_t r = 0; r < N; ++r)
        std::copy_n(plane.begin() + static_cast<std::ptrdiff_t>((y + r) * stride + x), N, b.begin() + static_cast<std::ptrdiff_t>(r * N));
    return b;
}

// Each coefficient's bin: its magnitude over 8, at most 31.
std::array<std::uint8_t, 16> histogram_bins(const std::array<std::int16_t, 16>& c) noexcept {
    std::array<std::uint8_t, 16> out;
#if defined(__SSE2__)
    const auto bins = [](__m128i v) {
        // The magnitude of -32768 wraps to 0x8000, which the unsigned shift reads as 32768.
        const __m128i magnitude = _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
        // After the shift the largest value is 4096, so the signed minimum is valid, and the cap
        // of 31 lets the later pack to bytes lose nothing.
        return _mm_min_epi16(_mm_srli_epi16(magnitude, 3), _mm_set1_epi16(31));
    };
    const __m128i lo = bins(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c.data())));
    const __m128i hi = bins(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c.data() + 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data()), _mm_packus_epi16(lo, hi));
#else
    for (std::size_t k = 0; k < 16; ++k)
        out[k] = static_cast<std::uint8_t>(std::min(std::abs(static_cast<int>(c[k])) >> 3, 31));
#endif
    return out;
}

// Adds one block's bins. Most coefficients land in bin 0; counted at once, its increments do
// not queue one behind another on the same counter.
void add_bins(std::array<std::int32_t, 32>& counts, const std::array<std::uint8_t, 16>& bins) noexcept {
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bins.data()));
    const __m128i zero = _mm_setzero_si128(), is_zero = _mm_cmpeq_epi8(v, zero);
    // Each zero bin contributes 1, and the sum against zero adds them per 8-byte half, leaving the
    // counts in 16-bit words 0 and 4. Halves with 7 and 5 zeros add 12 to counts[0].
    const __m128i n = _mm_sad_epu8(_mm_and_si128(is_zero, _mm_set1_epi8(1)), zero);  // a count per half
    counts[0] += _mm_cvtsi128_si32(n) + _mm_extract_epi16(n, 4);
    const auto zeros = static_cast<std::uint32_t>(_mm_movemask_epi8(is_zero));
    // The mask drops the upper 16 bits that the complement sets, which would index past the 16
    // bins. Each turn clears the lowest set bit, so the loop runs once per nonzero bin.
    for (std::uint32_t rest = ~zeros & 0xFFFFu; rest != 0; rest &= rest - 1)
        ++counts[bins[static_cast<std::size_t>(__builtin_ctz(rest))]];
#else
    for (const std::uint8_t bin : bins) ++counts[bin];
#endif
}

}  // namespace

// Only the block's origin must lie inside the plane; samples past the right or bottom border
// repeat the last one. In a plane 20 wide, a 16-sample block at x = 16 takes columns 16 to 19 and
// then column 19 twelve more times. The output of a missing edge is left untouched.
Result<Boundary> fill_boundary(const BlockGeometry& g, std::span<std::uint8_t> top_out,
                               std::span<std::uint8_t> left_out) {
    if (g.n == 0 || g.n > 16 || top_out.size() < g.n || left_out.size() < g.n || g.x >= g.width ||
        g.y >= g.height || g.plane.size() < g.width * g.height)
        return std::unexpected(error::CodecError::internal("VP8 analysis block outside its plane"));
    const auto at = [&](std::size_t row, std::size_t col) { return g.plane[row * g.width + col]; };
    Boundary b;
    b.has_top = g.y > 0;
    b.has_left = g.x > 0;
    if (b.has_top)
        for (std::size_t i = 0; i < g.n; ++i) top_out[i] = at(g.y - 1, std::min(g.x + i, g.width - 1));
    if (b.has_left)
        for (std::size_t i = 0; i < g.n; ++i) left_out[i] = at(std::min(g.y + i, g.height - 1), g.x - 1);
    // The order of the tests matters: the first row gives 127 even at x = 0, and 129 applies only
    // to the left column below it.
    b.corner = g.y == 0 ? 127 : g.x == 0 ? 129 : at(g.y - 1, g.x - 1);
    return b;
}

std::array<std::uint8_t, 256> predict_luma(const std::uint8_t* top, const std::uint8_t* left, std::uint8_t corner,
                                           int mode) noexcept {
    return mode == 1 ? predict_tm<16>(top, left, corner) : predict_dc<16>(top, left);
}
std::array<std::uint8_t, 64> predict_chroma_dc(const std::uint8_t* top, const std::uint8_t* left) noexcept {
    return predict_dc<8>(top, left);
}
std::array<std::uint8_t, 64> predict_chroma_tm(const std::uint8_t* top, const std::uint8_t* left,
                                               std::uint8_t corner) noexcept {
    return predict_tm<8>(top, left, corner);
}

// All jobs share one set of bins, so U and V are measured together. Only the tallest bin's count
// and the highest occupied bin survive: with 170 coefficients in the tallest bin and bin 10 the
// highest, histogram_alpha gives 510 * 10 / 170 = 30. A wide spread therefore scores high, a flat
// residual low.
Result<HistogramResult> collect_histogram(std::span<const HistogramJob> jobs, CheckpointCounter& counter) {
    std::array<std::int32_t, 32> bins{};
    for (const auto& job : jobs) {
        if (job.size != 8 && job.size != 16)
            return std::unexpected(error::CodecError::internal("VP8 analysis block size out of range"));
        const std::size_t s = job.size;
        for (std::size_t by = 0; by < s; by += 4)
            for (std::size_t bx = 0; bx < s; bx += 4) {
                const std::size_t at = by * s + bx;
                add_bins(bins, histogram_bins(dct::fdct_4x4_of(job.source + at, s, job.prediction + at, s)));
                // The count must outlive the call: one chroma pair has just 8 blocks and would
                // never reach 64 by itself. Without a token nothing is counted.
                if (counter.token && ++counter.blocks % 64 == 0)
                    if (auto ok = error::check_cancelled(counter.token); !ok) return std::unexpected(std::move(ok.error()));
            }
    }
    HistogramResult h;
    // Any occupied bin overwrites this, bin 0 included, so a residual that falls wholly into bin 0
    // ends with 0 and an alpha of 0.
    h.last_non_zero = 1;
    for (std::int32_t k = 0; k < 32; ++k) {
        const std::int32_t c = bins[static_cast<std::size_t>(k)];
        if (c > 0) {
            h.max_value = std::max(h.max_value, c);
            h.last_non_zero = k;
        }
    }
    return h;
}

// First measures each macroblock in row order and counts the alphas in a 256-entry histogram, then
// clusters that histogram instead of the macroblocks, so a clustering pass costs the same for any
// picture size. Segments are assigned only at the end, through a table from alpha to cluster.
Result<encoder::AnalysisResult> analyze(const frame::YuvPlanes& planes, std::size_t w16, std::size_t h16,
                                        std::uint8_t quality, std::uint8_t method, const error::WorkToken* token) {
    if (w16 % 16 != 0 || h16 % 16 != 0 || planes.y.size() != w16 * h16 || planes.u.size() != w16 * h16 / 4 ||
        planes.v.size() != w16 * h16 / 4)
        return std::unexpected(error::CodecError::internal("VP8 analysis planes do not match their size"));
    const std::size_t mb_w = w16 / 16, mb_h = h16 / 16, cw = w16 / 2, ch = h16 / 2;
    encoder::AnalysisResult out;
    out.macroblocks.reserve(mb_w * mb_h);
    std::array<std::int32_t, 256> hist{};
    std::int32_t uv_sum = 0;
    CheckpointCounter counter{token};
    // Integer arithmetic: quality 80 gives 8 + 720 / 100 = 15.
    const std::uint32_t t_fast = 8 + 9u * quality / 100;

    for (std::size_t mby = 0; mby < mb_h; ++mby)
        for (std::size_t mbx = 0; mbx < mb_w; ++mbx) {
            encoder::MacroblockInfo info;
            const auto ysrc = copy_block<16>(planes.y, w16, 16 * mbx, 16 * mby);
            const auto usrc = copy_block<8>(planes.u, cw, 8 * mbx, 8 * mby);
            const auto vsrc = copy_block<8>(planes.v, cw, 8 * mbx, 8 * mby);
            // Neighbours come from the source planes, not from reconstructed pixels, so no
            // macroblock's measure depends on how an earlier one was coded.
            auto ye = edges(planes.y, w16, h16, 16 * mbx, 16 * mby, 16);
            if (!ye) return std::unexpected(std::move(ye.error()));
            std::int32_t best_y = 0;
            // The fast methods skip luma prediction: best_y stays 0 and the alpha rests on chroma
            // alone. The sums of the sixteen 4x4 sub-blocks decide intra4 instead.
            if (method <= 1) {
                std::uint32_t m = 0, m2 = 0;
                for (std::size_t k = 0; k < 16; ++k) {
                    std::uint32_t dc = 0;
                    for (std::size_t r = 0; r < 4; ++r)
                        for (std::size_t c = 0; c < 4; ++c) dc += ysrc[(4 * (k / 4) + r) * 16 + 4 * (k % 4) + c];
                    m += dc;
                    m2 += dc * dc;
                }
                // Compares the spread of the sub-block sums with their mean. At t_fast 15, sixteen
                // equal sums d give 240d² against 256d², so intra4 is 0; eight sums of d and eight
                // of 0 give 120d² against 64d², so it is 1.
                info.intra4 = t_fast * m2 >= m * m ? 1 : 0;
            } else {
                std::array<std::int32_t, 2> a{};
                for (int mode = 0; mode < 2; ++mode) {
                    const auto pred = predict_luma(ye->t(), ye->l(), ye->b.corner, mode);
                    const HistogramJob job{ysrc.data(), pred.data(), 16};
                    auto h = collect_histogram({&job, 1}, counter);
                    if (!h) return std::unexpected(std::move(h.error()));
                    a[static_cast<std::size_t>(mode)] = histogram_alpha(*h);
                }
                best_y = std::max({-1, a[0], a[1]});
            }
            auto ue = edges(planes.u, cw, ch, 8 * mbx, 8 * mby, 8);
            auto ve = edges(planes.v, cw, ch, 8 * mbx, 8 * mby, 8);
            if (!ue) return std::unexpected(std::move(ue.error()));
            if (!ve) return std::unexpected(std::move(ve.error()));
            std::array<std::int32_t, 2> ca{};
            for (int mode = 0; mode < 2; ++mode) {
                const auto up = mode == 0 ? predict_chroma_dc(ue->t(), ue->l()) : predict_chroma_tm(ue->t(), ue->l(), ue->b.corner);
                const auto vp = mode == 0 ? predict_chroma_dc(ve->t(), ve->l()) : predict_chroma_tm(ve->t(), ve->l(), ve->b.corner);
                const std::array<HistogramJob, 2> jobs = {{{usrc.data(), up.data(), 8}, {vsrc.data(), vp.data(), 8}}};
                auto h = collect_histogram(jobs, counter);
                if (!h) return std::unexpected(std::move(h.error()));
                ca[static_cast<std::size_t>(mode)] = histogram_alpha(*h);
            }
            const std::int32_t best_uv = std::max({-1, ca[0], ca[1]});
            // The mode with the lower measure wins and a tie keeps DC, while best_uv above takes
            // the higher measure of the two.
            info.chroma_mode = ca[1] < ca[0] ? 1 : 0;
            // Luma weighs three times as much as chroma, and the scale is inverted: flat
            // macroblocks end near 255, busy ones near 0. With best_y 40 and best_uv 20 the alpha
            // is 255 - (142 >> 2) = 220. The measures can exceed 255, so the clamp is what keeps
            // the histogram index valid.
            const std::int32_t alpha = std::clamp(255 - ((3 * best_y + best_uv + 2) >> 2), 0, 255);
            info.alpha = static_cast<std::uint8_t>(alpha);
            ++hist[static_cast<std::size_t>(alpha)];
            out.macroblocks.push_back(info);
            uv_sum += best_uv;
            if (token && out.macroblocks.size() % 1024 == 0)
                if (auto ok = error::check_cancelled(token); !ok) return std::unexpected(std::move(ok.error()));
        }
    const auto n_mb = static_cast<std::int32_t>(out.macroblocks.size());
    out.uv_alpha = n_mb > 0 ? uv_sum / n_mb : 0;

    // Clustering of the alphas into four segments.
    std::int32_t min_a = 0, max_a = -1;
    for (std::int32_t a = 0; a < 256; ++a)
        if (hist[static_cast<std::size_t>(a)] > 0) {
            if (max_a < 0) min_a = a;
            max_a = a;
        }
    // Without macroblocks the range collapses to the single value 0, and the weight checks below
    // prevent a division by zero.
    if (max_a < 0) max_a = min_a;
    const std::int32_t range = max_a - min_a;
    std::array<std::int32_t, 4> centre{};
    // Centres start in the middle of four equal parts of the range: alphas from 0 to 255 give 31,
    // 95, 159 and 223.
    for (std::int32_t k = 0; k < 4; ++k) centre[static_cast<std::size_t>(k)] = min_a + (2 * k + 1) * range / 8;
    std::array<std::uint8_t, 256> map{};
    std::int32_t mid = 0;
    for (int pass = 0; pass < 6; ++pass) {
        std::array<std::int32_t, 4> w{}, d{};
        // Alphas are visited in ascending order, so the nearest centre only ever moves up within a
        // pass. The strict comparison leaves a tie in the lower cluster.
        std::size_t n = 0;
        for (std::int32_t a = min_a; a <= max_a; ++a) {
            const std::int32_t c = hist[static_cast<std::size_t>(a)];
            if (c == 0) continue;
            while (n + 1 < 4 && std::abs(a - centre[n + 1]) < std::abs(a - centre[n])) ++n;
            map[static_cast<std::size_t>(a)] = static_cast<std::uint8_t>(n);
            d[n] += a * c;
            w[n] += c;
        }
        std::int32_t displaced = 0, sum = 0, total = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            // An empty cluster keeps its old centre, which still counts towards lo and hi below.
            if (w[k] == 0) continue;
            const std::int32_t moved = (d[k] + w[k] / 2) / w[k];
            displaced += std::abs(centre[k] - moved);
            centre[k] = moved;
            sum += moved * w[k];
            total += w[k];
        }
        mid = total > 0 ? (sum + total / 2) / total : 0;
        // Stops once the centres together moved by less than 5. The map then holds the assignment
        // made before that last move.
        if (displaced < 5) break;
    }
    for (auto& mb : out.macroblocks) mb.segment = map[mb.alpha];
    const std::int32_t lo = *std::min_element(centre.begin(), centre.end());
    std::int32_t hi = *std::max_element(centre.begin(), centre.end());
    // Equal centres would divide by zero; with a span of 1 their numerators are 0, and so are the
    // results.
    if (hi == lo) hi = lo + 1;
    for (std::size_t k = 0; k < 4; ++k) {
        // Alpha is the signed distance from the weighted mean, beta the distance from the lowest
        // centre. Centres 31, 95, 159, 223 with mid 127 give the second segment 255 * -32 / 192 =
        // -42 and 255 * 64 / 192 = 85.
        out.segment_alpha[k] = std::clamp(255 * (centre[k] - mid) / (hi - lo), -127, 127);
        out.segment_beta[k] = std::clamp(255 * (centre[k] - lo) / (hi - lo), 0, 255);
    }
    return out;
}

encoder::SegmentParams segment_params(const encoder::AnalysisResult& analysis, double quality) {
    const double c = quality / 100.0;
    // The two slopes meet at quality 75, where both give 0.5; above it the value climbs faster,
    // reaching 1 at quality 100.
    const double lin = c < 0.75 ? c * (2.0 / 3.0) : 2.0 * c - 1.0;
    const double base = std::pow(lin, 1.0 / 3.0);
    encoder::SegmentParams p;
    for (std::size_t k = 0; k < 4; ++k) {
        // 0.9 x 50 / 100 / 128: the fixed spatial noise-shaping strength of 50.
        const double e = analysis.segment_alpha[k] * -0.003515625 + 1.0;
        // The base is at most 1, so a smaller exponent gives a larger v and a finer quantiser. At
        // quality 75, segment alphas of -127, 0 and 127 give q 36, 26 and 15: flat segments are
        // quantised more finely than busy ones.
        const double v = std::pow(base, e);
        const auto q = static_cast<std::uint8_t>(std::clamp(std::trunc(127.0 * (1.0 - v)), 0.0, 127.0));
        const std::int32_t qstep = quant::AC_TABLE[q] >> 2;
        const std::int32_t div = 256 + analysis.segment_beta[k];
        // A higher beta weakens the filter: a qstep of 20 gives 6000 / 256 = 23 at beta 0 and 6000
        // / 511 = 11 at beta 255. Levels below 2 become 0.
        const std::int32_t f = div != 0 ? qstep * 300 / div : 0;  // 300: five times a filter strength of 60
        p.segments[k] = {q, static_cast<std::uint8_t>(f < 2 ? 0 : std::min(f, 63))};
    }
    p.count = 4;
    p.dq_uv_dc = -2;
    // Division truncates towards zero, so a uv_alpha from 51 to 77 gives 0; 30 gives -2 and 150
    // gives 6.
    p.dq_uv_ac = static_cast<std::int8_t>(std::clamp((analysis.uv_alpha * 10 - 640) / 140, -4, 6));
    return p;
}

// Compacts distinct segments to the front in first-seen order. Segments A, B, A, C become A, B, C
// with count 3 and remap {0, 1, 0, 2}. The macroblocks are not touched here, so the caller must
// apply the remap to their segment numbers.
std::array<std::uint8_t, 4> simplify_segments(encoder::SegmentParams& params) noexcept {
    std::array<std::uint8_t, 4> remap = {0, 1, 2, 3};
    const std::size_t count = std::clamp<std::size_t>(params.count, 1, 4);
    std::size_t kept = 1;
    for (std::size_t s = 1; s < count; ++s) {
        std::size_t j = 0;
        while (j < kept && params.segments[j] != params.segments[s]) ++j;
        if (j < kept) {
            remap[s] = static_cast<std::uint8_t>(j);
        } else {
            remap[s] = static_cast<std::uint8_t>(kept);
            // kept never exceeds s, so this overwrites no entry that is still to be compared.
            if (kept != s) params.segments[kept] = params.segments[s];
            ++kept;
        }
    }
    params.count = kept;
    // Unused slots repeat the last kept segment, so all four entries stay defined.
    for (std::size_t i = kept; i < 4; ++i) params.segments[i] = params.segments[kept - 1];
    return remap;
}

}  // namespace tarnwick::codecs::webp::encode::vp8::analysis
